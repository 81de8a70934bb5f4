// The media libraries: a device source decodes, and a file is encoded,
// muxed and read back.
#include <gtest/gtest.h>

#include <memory>

#include "clikit/media_libs.h"
#include "support/temp_dir.h"

namespace {

// These small owners release their object on scope exit, which matters because a failing ASSERT
// returns from the middle of a function. The free functions accept a pointer to null, so an owner
// that was never filled is fine.
struct FormatInput {
    AVFormatContext *ctx = nullptr;
    ~FormatInput() { avformat_close_input(&ctx); }
};
struct CodecCtx {
    AVCodecContext *ctx = nullptr;
    ~CodecCtx() { avcodec_free_context(&ctx); }
};
struct Packet {
    AVPacket *pkt = av_packet_alloc();
    ~Packet() { av_packet_free(&pkt); }
};
struct Frame {
    AVFrame *frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct FormatOutput {
    AVFormatContext *ctx = nullptr;
    ~FormatOutput()
    {
        // avformat_free_context does not close the I/O context, so it is closed first, while ctx
        // still holds it. Formats flagged AVFMT_NOFILE have no file opened by the caller.
        if (ctx && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};

// Decodes every packet of one stream; returns the number of frames.
int decode_all(AVFormatContext *ic, int stream_index)
{
    const AVStream *st = ic->streams[stream_index];
    const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
    // -1 means that the decoder could not be set up; it fails both callers' checks, as no frame
    // count can be negative.
    if (!dec) return -1;
    CodecCtx c;
    c.ctx = avcodec_alloc_context3(dec);
    if (avcodec_parameters_to_context(c.ctx, st->codecpar) < 0) return -1;
    if (avcodec_open2(c.ctx, dec, nullptr) < 0) return -1;
    Packet p;
    Frame f;
    int frames = 0;
    auto drain = [&] {
        // One packet may give no frame or several, so this receives until an error code comes.
        // That code is also the normal end: the decoder wants more input or is fully drained.
        while (avcodec_receive_frame(c.ctx, f.frame) >= 0) {
            ++frames;
            av_frame_unref(f.frame);
        }
    };
    while (av_read_frame(ic, p.pkt) >= 0) {
        if (p.pkt->stream_index == stream_index && avcodec_send_packet(c.ctx, p.pkt) >= 0) drain();
        // av_read_frame hands over a new reference each time, so packets of other streams must be
        // released too.
        av_packet_unref(p.pkt);
    }
    // A null packet marks the end of the stream. The decoder then gives out frames it was holding
    // back, which would otherwise be missing from the count.
    avcodec_send_packet(c.ctx, nullptr);
    drain();
    return frames;
}

TEST(SmokeMedia, LavfiDeviceDecodesTestPattern)
{
    // lavfi is a device format, so the lookup by name finds it only after the devices are
    // registered.
    avdevice_register_all();
    const AVInputFormat *lavfi = av_find_input_format("lavfi");
    ASSERT_NE(lavfi, nullptr) << "libavdevice has no lavfi input device";
    FormatInput in;
    // For lavfi the "file name" is a filter graph. d=1 limits the source to one second, without
    // which the read loop in decode_all would not end.
    ASSERT_GE(avformat_open_input(&in.ctx, "testsrc2=s=64x48:d=1", lavfi, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.ctx, nullptr), 0);
    ASSERT_EQ(in.ctx->nb_streams, 1u);
    EXPECT_EQ(in.ctx->streams[0]->codecpar->width, 64);
    EXPECT_EQ(in.ctx->streams[0]->codecpar->height, 48);
    EXPECT_GT(decode_all(in.ctx, 0), 0);
}

// Encodes one second of a moving picture and a tone into a Matroska file.
void write_av_file(const std::string &path)
{
    FormatOutput out;
    ASSERT_GE(avformat_alloc_output_context2(&out.ctx, nullptr, "matroska", path.c_str()), 0);

    const AVCodec *venc = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    const AVCodec *aenc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    ASSERT_NE(venc, nullptr);
    ASSERT_NE(aenc, nullptr);

    CodecCtx v, a;
    v.ctx = avcodec_alloc_context3(venc);
    v.ctx->width = 64;
    v.ctx->height = 48;
    v.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // With this time base a pts is simply the picture's number: picture 24 starts at 24/25 = 0.96
    // s.
    v.ctx->time_base = {1, 25};
    v.ctx->framerate = {25, 1};
    // Tells the encoder to put its headers in extradata instead of in the packets. It has to be
    // set before avcodec_open2, which produces them.
    if (out.ctx->oformat->flags & AVFMT_GLOBALHEADER) v.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_GE(avcodec_open2(v.ctx, venc, nullptr), 0);

    a.ctx = avcodec_alloc_context3(aenc);
    a.ctx->sample_rate = 8000;
    a.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&a.ctx->ch_layout, 1);
    a.ctx->time_base = {1, 8000};
    ASSERT_GE(avcodec_open2(a.ctx, aenc, nullptr), 0);

    AVStream *vs = avformat_new_stream(out.ctx, nullptr);
    AVStream *as = avformat_new_stream(out.ctx, nullptr);
    ASSERT_TRUE(vs && as);
    // Copied only after the encoders are open, because extradata and other final values exist only
    // then and the muxer writes them into the header.
    ASSERT_GE(avcodec_parameters_from_context(vs->codecpar, v.ctx), 0);
    ASSERT_GE(avcodec_parameters_from_context(as->codecpar, a.ctx), 0);
    // Only a request: avformat_write_header may pick another time base for the stream. That is why
    // flush rescales every packet; in milliseconds, for example, pts 1 of the video becomes 40.
    vs->time_base = v.ctx->time_base;
    as->time_base = a.ctx->time_base;
    ASSERT_GE(avio_open(&out.ctx->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.ctx, nullptr), 0);

    Packet p;
    auto flush = [&](AVCodecContext *c, AVStream *st) {
        while (avcodec_receive_packet(c, p.pkt) >= 0) {
            av_packet_rescale_ts(p.pkt, c->time_base, st->time_base);
            p.pkt->stream_index = st->index;
            // The interleaving writer queues packets and orders them by time across the streams,
            // which lets all the video be sent before any audio.
            ASSERT_GE(av_interleaved_write_frame(out.ctx, p.pkt), 0);
        }
    };
    Frame f;
    for (int i = 0; i < 25; i++) {
        f.frame->format = AV_PIX_FMT_YUV420P;
        f.frame->width = 64;
        f.frame->height = 48;
        // A fresh buffer for each picture, since the encoder may still hold a reference to the
        // previous one.
        ASSERT_GE(av_frame_get_buffer(f.frame, 0), 0);
        // Rows are addressed through linesize, which may exceed 64 because of alignment. The
        // brightest value is 63 + 47 + 72 = 182, so the moving gradient never wraps around in a
        // byte.
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) f.frame->data[0][y * f.frame->linesize[0] + x] = uint8_t(x + y + i * 3);
        // In 4:2:0 the two chroma planes have half the width and half the height, 32x24.
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++) {
                f.frame->data[1][y * f.frame->linesize[1] + x] = 128;
                f.frame->data[2][y * f.frame->linesize[2] + x] = 64;
            }
        f.frame->pts = i;
        ASSERT_GE(avcodec_send_frame(v.ctx, f.frame), 0);
        // Unref also resets the frame's fields, so format and size are set again on each pass.
        av_frame_unref(f.frame);
        flush(v.ctx, vs);
    }
    // A null frame starts draining; the following flush collects the packets still inside the
    // encoder.
    ASSERT_GE(avcodec_send_frame(v.ctx, nullptr), 0);
    flush(v.ctx, vs);

    // 8 frames of 1000 samples at 8000 Hz last one second, as long as the 25 pictures.
    for (int i = 0; i < 8; i++) {
        f.frame->format = AV_SAMPLE_FMT_S16;
        f.frame->sample_rate = 8000;
        av_channel_layout_default(&f.frame->ch_layout, 1);
        f.frame->nb_samples = 1000;
        ASSERT_GE(av_frame_get_buffer(f.frame, 0), 0);
        auto *s = reinterpret_cast<int16_t *>(f.frame->data[0]);
        // A sawtooth with a period of 40 samples, which is 200 Hz, running from -10000 to 9500.
        for (int k = 0; k < 1000; k++) s[k] = int16_t((k % 40) * 500 - 10000);
        f.frame->pts = i * 1000;
        ASSERT_GE(avcodec_send_frame(a.ctx, f.frame), 0);
        av_frame_unref(f.frame);
        flush(a.ctx, as);
    }
    ASSERT_GE(avcodec_send_frame(a.ctx, nullptr), 0);
    flush(a.ctx, as);
    // Comes after both encoders are drained, as no packet may follow the trailer. The file itself
    // is closed when `out` goes out of scope, before the caller reads it.
    ASSERT_GE(av_write_trailer(out.ctx), 0);
}

TEST(SmokeMedia, EncodeMuxAndReadBack)
{
    test_support::TempDir dir;
    const std::string path = dir.file("av.mkv");
    write_av_file(path);
    // A failed ASSERT in write_av_file returns only from that function, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;

    FormatInput in;
    ASSERT_GE(avformat_open_input(&in.ctx, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in.ctx, nullptr), 0);
    ASSERT_EQ(in.ctx->nb_streams, 2u);
    EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(in.ctx->streams[1]->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
    // The container's duration is in units of 1/AV_TIME_BASE second, hence the division.
    EXPECT_NEAR(double(in.ctx->duration) / AV_TIME_BASE, 1.0, 0.1);
    EXPECT_EQ(decode_all(in.ctx, 0), 25);
}

} // namespace
