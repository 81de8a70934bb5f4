// The media libraries: a device source decodes, and a file is encoded,
// muxed and read back.
#include <gtest/gtest.h>

#include <memory>

#include "clikit/media_libs.h"
#include "clikit/media_owners.h"
#include "tests/support/temp_dir.h"

namespace {

// Decodes every packet of one stream; returns the number of frames.
int decode_all(AVFormatContext *ic, int stream_index)
{
    // Returns -1 when no decoder is found or it can't be set up, so callers can tell that from a
    // stream with 0 frames.
    const AVStream *st = ic->streams[stream_index];
    const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) return -1;
    vd::CodecContextPtr c(avcodec_alloc_context3(dec));
    if (avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return -1;
    if (avcodec_open2(c.get(), dec, nullptr) < 0) return -1;
    vd::PacketPtr p = vd::make_packet();
    vd::FramePtr f = vd::make_frame();
    int frames = 0;
    // One packet may yield no frame or several, so this takes frames until the decoder reports an
    // error, wants more input or has ended.
    auto drain = [&] {
        while (avcodec_receive_frame(c.get(), f.get()) >= 0) {
            ++frames;
            av_frame_unref(f.get());
        }
    };
    while (av_read_frame(ic, p.get()) >= 0) {
        // Draining after each accepted packet keeps the decoder ready for the next one. Packets of
        // other streams are skipped, but still unreferenced below before the next read.
        if (p->stream_index == stream_index && avcodec_send_packet(c.get(), p.get()) >= 0) drain();
        av_packet_unref(p.get());
    }
    // A null packet marks the end of input and makes the decoder release the frames it still
    // holds; without it the count could fall short.
    avcodec_send_packet(c.get(), nullptr);
    drain();
    return frames;
}

TEST(SmokeMedia, LavfiDeviceDecodesTestPattern)
{
    // Device formats such as lavfi can be found by name only after this registration.
    avdevice_register_all();
    const AVInputFormat *lavfi = av_find_input_format("lavfi");
    ASSERT_NE(lavfi, nullptr) << "libavdevice has no lavfi input device";
    AVFormatContext *opened = nullptr;
    // d=1 ends the pattern after one second; without it the source would go on and the read loop
    // in decode_all would not finish.
    ASSERT_GE(avformat_open_input(&opened, "testsrc2=s=64x48:d=1", lavfi, nullptr), 0);
    vd::InputFormatPtr in(opened);
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    ASSERT_EQ(in->nb_streams, 1u);
    EXPECT_EQ(in->streams[0]->codecpar->width, 64);
    EXPECT_EQ(in->streams[0]->codecpar->height, 48);
    EXPECT_GT(decode_all(in.get(), 0), 0);
}

// Encodes one second of a moving picture and a tone into a Matroska file.
void write_av_file(const std::string &path)
{
    // A failed ASSERT leaves only this function, so the caller has to check HasFatalFailure()
    // before it uses the file.
    AVFormatContext *made = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&made, nullptr, "matroska", path.c_str()), 0);
    vd::OutputFormatPtr out(made);

    const AVCodec *venc = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    const AVCodec *aenc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    ASSERT_NE(venc, nullptr);
    ASSERT_NE(aenc, nullptr);

    vd::CodecContextPtr v(avcodec_alloc_context3(venc));
    v->width = 64;
    v->height = 48;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->time_base = {1, 25};
    v->framerate = {25, 1};
    // Must be set before avcodec_open2: such a container keeps the codec headers in its own
    // header, and the encoder has to supply them as extradata.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_GE(avcodec_open2(v.get(), venc, nullptr), 0);

    vd::CodecContextPtr a(avcodec_alloc_context3(aenc));
    a->sample_rate = 8000;
    a->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&a->ch_layout, 1);
    a->time_base = {1, 8000};
    ASSERT_GE(avcodec_open2(a.get(), aenc, nullptr), 0);

    AVStream *vs = avformat_new_stream(out.get(), nullptr);
    AVStream *as = avformat_new_stream(out.get(), nullptr);
    ASSERT_TRUE(vs && as);
    ASSERT_GE(avcodec_parameters_from_context(vs->codecpar, v.get()), 0);
    ASSERT_GE(avcodec_parameters_from_context(as->codecpar, a.get()), 0);
    // Only a request: avformat_write_header may choose another time base, so flush reads
    // st->time_base afresh for each packet.
    vs->time_base = v->time_base;
    as->time_base = a->time_base;
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);

    vd::PacketPtr p = vd::make_packet();
    auto flush = [&](AVCodecContext *c, AVStream *st) {
        while (avcodec_receive_packet(c, p.get()) >= 0) {
            // Encoder ticks become stream ticks: with a stream base of 1/1000, video pts 1 at 1/25
            // becomes 40.
            av_packet_rescale_ts(p.get(), c->time_base, st->time_base);
            p->stream_index = st->index;
            // Takes over the packet's reference and leaves p blank for the next receive. It also
            // orders packets by time across streams, so the audio can be sent after all the video.
            ASSERT_GE(av_interleaved_write_frame(out.get(), p.get()), 0);
        }
    };
    vd::FramePtr f = vd::make_frame();
    for (int i = 0; i < 25; i++) {
        f->format = AV_PIX_FMT_YUV420P;
        f->width = 64;
        f->height = 48;
        // Needs the format and size set above, which av_frame_unref resets on every pass. Fresh
        // buffers also leave alone any picture the encoder still references.
        ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
        // Rows are linesize bytes apart, which padding can make more than 64. The gradient shifts
        // by 3 per frame and peaks at 63 + 47 + 72 = 182, so it doesn't wrap.
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + i * 3);
        // In YUV420P the chroma planes have half the width and height, 32x24.
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++) {
                f->data[1][y * f->linesize[1] + x] = 128;
                f->data[2][y * f->linesize[2] + x] = 64;
            }
        f->pts = i;
        ASSERT_GE(avcodec_send_frame(v.get(), f.get()), 0);
        av_frame_unref(f.get());
        flush(v.get(), vs);
    }
    // A null frame ends the input, so the flush below gets the packets the encoder has held back.
    ASSERT_GE(avcodec_send_frame(v.get(), nullptr), 0);
    flush(v.get(), vs);

    // 8 frames of 1000 samples at 8000 Hz make one second, matching the 25 pictures.
    for (int i = 0; i < 8; i++) {
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = 8000;
        av_channel_layout_default(&f->ch_layout, 1);
        f->nb_samples = 1000;
        ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
        auto *s = reinterpret_cast<int16_t *>(f->data[0]);
        // A sawtooth from -10000 to 9500 that repeats every 40 samples, so 200 Hz.
        for (int k = 0; k < 1000; k++) s[k] = int16_t((k % 40) * 500 - 10000);
        // The time base is 1/8000, so pts counts samples: 0, 1000, up to 7000.
        f->pts = i * 1000;
        ASSERT_GE(avcodec_send_frame(a.get(), f.get()), 0);
        av_frame_unref(f.get());
        flush(a.get(), as);
    }
    ASSERT_GE(avcodec_send_frame(a.get(), nullptr), 0);
    flush(a.get(), as);
    // Comes after both encoders are flushed, since it writes out packets still queued for
    // interleaving and completes the file.
    ASSERT_GE(av_write_trailer(out.get()), 0);
}

TEST(SmokeMedia, EncodeMuxAndReadBack)
{
    test_support::TempDir dir;
    const std::string path = dir.file("av.mkv");
    write_av_file(path);
    if (HasFatalFailure()) return;

    AVFormatContext *opened = nullptr;
    ASSERT_GE(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
    vd::InputFormatPtr in(opened);
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    ASSERT_EQ(in->nb_streams, 2u);
    EXPECT_EQ(in->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(in->streams[1]->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
    EXPECT_NEAR(double(in->duration) / AV_TIME_BASE, 1.0, 0.1);
    // All 25 pictures come back only if both the encoder and the decoder were drained at their
    // ends.
    EXPECT_EQ(decode_all(in.get(), 0), 25);
}

} // namespace
