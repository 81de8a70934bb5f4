/*
 * Builds media files for tests by transcoding a lavfi filter graph, and reads BMP pictures back
 * into packed RGB. make_graph_fixture opens the graph as an input, gives each of its streams a
 * Lane with a decoder, an encoder and an output stream, and then adds the optional subtitle,
 * cover, chapters and programs. The streams have to exist before the header is written, and
 * packets may follow only after it. Frames then run from decoder to encoder to muxer through
 * encode_and_write, and the encoders are drained before the trailer. A failing step records a
 * message and jumps to one shared cleanup block.
 */
#include "tests/support/showra_fixture.h"

#include "clikit/media_libs.h"
#include "tests/support/files.h"

#include <cstring>
#include <fstream>
#include <memory>

extern "C" {
#include <libavutil/display.h>
}

namespace test_support {

namespace {

// The transcoding state of one input stream; lanes are indexed by input stream number. The lane
// owns both codec contexts, which the cleanup block frees, while the output stream belongs to the
// output context. next_audio_pts counts the samples sent so far.
struct Lane {
    AVCodecContext *dec = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *out = nullptr;
    int64_t next_audio_pts = 0;
};

// Sends one frame, or null to start draining, and writes the packets the encoder has ready.
// Running out of packets is the normal end of the loop, so EAGAIN and EOF become 0.
int encode_and_write(AVFormatContext *oc, Lane &lane, AVFrame *frame, AVPacket *pkt)
{
    int ret = avcodec_send_frame(lane.enc, frame);
    if (ret < 0)
        return ret;
    while ((ret = avcodec_receive_packet(lane.enc, pkt)) >= 0) {
        // The muxer may change a stream's time base when it writes the header, so timestamps are
        // converted from the encoder's units to the stream's current ones.
        av_packet_rescale_ts(pkt, lane.enc->time_base, lane.out->time_base);
        pkt->stream_index = lane.out->index;
        // The interleaving writer takes over the packet's reference and leaves it blank, so the
        // same pkt can receive the next one.
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            return ret;
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

// One dvdsub packet with a white box.
int write_subtitle(AVFormatContext *oc, AVStream *st, AVCodecContext *enc, const GraphFixtureSpec::Box &box)
{
    AVSubtitle sub = {};
    AVSubtitleRect rect = {};
    AVSubtitleRect *rects[1] = {&rect};
    // Each pixel holds palette index 1, which is the opaque white entry below (0xffffffff, alpha
    // in the top byte).
    std::vector<uint8_t> pixels(size_t(box.w) * size_t(box.h), 1);
    uint32_t palette[4] = {0x00000000, 0xffffffff, 0xff000000, 0xff808080};
    rect.type = SUBTITLE_BITMAP;
    rect.x = box.x;
    rect.y = box.y;
    rect.w = box.w;
    rect.h = box.h;
    rect.nb_colors = 4;
    rect.data[0] = pixels.data();
    rect.linesize[0] = box.w;
    rect.data[1] = reinterpret_cast<uint8_t *>(palette);
    rect.linesize[1] = 4 * 4;
    sub.format = 0;
    sub.start_display_time = 0;
    // The display time is in milliseconds relative to pts: a box from 1.0 to 3.5 seconds gets pts
    // 1000000 in AV_TIME_BASE units and an end time of 2500.
    sub.end_display_time = uint32_t((box.end - box.start) * 1000);
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = int64_t(box.start * AV_TIME_BASE);
    // The subtitle encoder writes into a buffer supplied by its caller, here 1 MiB, and returns
    // the number of bytes used or a negative error.
    std::vector<uint8_t> buf(1 << 20);
    int size = avcodec_encode_subtitle(enc, buf.data(), int(buf.size()), &sub);
    if (size < 0)
        return size;
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    std::memcpy(pkt->data, buf.data(), size_t(size));
    pkt->stream_index = st->index;
    // With a stream time base of 1/1000, a pts of 1500000 becomes 1500.
    pkt->pts = pkt->dts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, st->time_base);
    pkt->duration = av_rescale_q(int64_t(sub.end_display_time), {1, 1000}, st->time_base);
    int ret = av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
    return ret;
}

// A red square as one PNG packet.
int encode_cover(int size, AVPacket *out)
{
    // Runs a one-picture encoder whose packet ends up in the caller's `out`. Each step is guarded
    // by ret, so a failure falls through to the two frees and is returned.
    const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext *enc = avcodec_alloc_context3(png);
    enc->width = enc->height = size;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->time_base = {1, 1};
    int ret = avcodec_open2(enc, png, nullptr);
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_RGB24;
    f->width = f->height = size;
    if (ret >= 0)
        ret = av_frame_get_buffer(f, 0);
    if (ret >= 0) {
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                // Rows are addressed through linesize because the allocated row may be longer than
                // 3 * size bytes.
                uint8_t *p = f->data[0] + y * f->linesize[0] + 3 * x;
                p[0] = 255;
                p[1] = p[2] = 0;
            }
        f->pts = 0;
        ret = avcodec_send_frame(enc, f);
    }
    if (ret >= 0) {
        // The null frame tells the encoder that no more input follows, so it releases the picture
        // even if it had held it back.
        avcodec_send_frame(enc, nullptr);
        ret = avcodec_receive_packet(enc, out);
    }
    av_frame_free(&f);
    avcodec_free_context(&enc);
    return ret;
}

} // namespace

// Returns an empty string on success, otherwise the failed step, in most cases followed by the
// library's error text.
std::string make_graph_fixture(const std::string &path, const GraphFixtureSpec &spec)
{
    // The lavfi input is part of libavdevice, so it has to be registered before
    // av_find_input_format can find it.
    avdevice_register_all();
    AVFormatContext *ic = nullptr, *oc = nullptr;
    std::vector<Lane> lanes;
    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::string error;
    int ret;
    // Declared up here because C++ forbids a goto past an initialised variable that is still in
    // scope at the label. The null values also let the cleanup run after a failure at any step.
    AVStream *sub_stream = nullptr, *cover_stream = nullptr;
    AVCodecContext *sub_enc = nullptr;
    AVPacket *cover = av_packet_alloc();
    auto fail = [&](const std::string &what, int code) {
        error = what + ": " + vd::err_text(code);
    };

    if ((ret = avformat_open_input(&ic, spec.graph.c_str(), av_find_input_format("lavfi"), nullptr)) < 0) {
        fail("open graph", ret);
        goto end;
    }
    if ((ret = avformat_find_stream_info(ic, nullptr)) < 0) {
        fail("stream info", ret);
        goto end;
    }
    // With no format named, the library picks one from the extension of the path.
    if ((ret = avformat_alloc_output_context2(&oc, nullptr, spec.format.empty() ? nullptr : spec.format.c_str(),
                                              path.c_str())) < 0) {
        fail("output", ret);
        goto end;
    }
    lanes.resize(ic->nb_streams);
    // Output streams are created in input order and before the subtitle and cover, so an input
    // stream and its output share an index.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        Lane &lane = lanes[i];
        const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
        lane.dec = avcodec_alloc_context3(dec);
        avcodec_parameters_to_context(lane.dec, st->codecpar);
        lane.dec->pkt_timebase = st->time_base;
        if ((ret = avcodec_open2(lane.dec, dec, nullptr)) < 0) {
            fail("decoder", ret);
            goto end;
        }
        bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const AVCodec *enc = avcodec_find_encoder_by_name(video ? spec.video_codec.c_str() : spec.audio_codec.c_str());
        if (!enc) {
            error = "no encoder";
            goto end;
        }
        lane.enc = avcodec_alloc_context3(enc);
        if (video) {
            lane.enc->width = lane.dec->width;
            lane.enc->height = lane.dec->height;
            lane.enc->pix_fmt = lane.dec->pix_fmt;
            lane.enc->sample_aspect_ratio = lane.dec->sample_aspect_ratio;
            AVRational fr = av_guess_frame_rate(ic, st, nullptr);
            // One tick lasts one frame: 25/1 frames per second gives a time base of 1/25.
            lane.enc->time_base = av_inv_q(fr);
            lane.enc->framerate = fr;
            lane.enc->gop_size = 12;
            if (spec.video_bit_rate)
                lane.enc->bit_rate = spec.video_bit_rate;
        } else {
            lane.enc->sample_rate = lane.dec->sample_rate;
            av_channel_layout_copy(&lane.enc->ch_layout, &lane.dec->ch_layout);
            lane.enc->sample_fmt = lane.dec->sample_fmt;
            // One tick is one sample, which is what lets next_audio_pts serve directly as a
            // timestamp.
            lane.enc->time_base = {1, lane.dec->sample_rate};
        }
        // Such containers keep the codec headers in the file header instead of the packets. The
        // flag must be set before the encoder opens, and the parameters are copied to the stream
        // afterwards so that they include the headers.
        if (oc->oformat->flags & AVFMT_GLOBALHEADER)
            lane.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((ret = avcodec_open2(lane.enc, enc, nullptr)) < 0) {
            fail("encoder", ret);
            goto end;
        }
        lane.out = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(lane.out->codecpar, lane.enc);
        lane.out->time_base = lane.enc->time_base;
        if (video && spec.rotation != 0) {
            // The rotation travels as a 3x3 matrix of 32-bit integers in the stream's side data,
            // attached before the header is written.
            AVPacketSideData *sd = av_packet_side_data_new(&lane.out->codecpar->coded_side_data,
                                                           &lane.out->codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
            if (sd)
                av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), spec.rotation);
        }
    }
    // A width of 0 or less means no subtitle track.
    if (spec.subtitle.w > 0) {
        const AVCodec *dvd = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
        sub_enc = avcodec_alloc_context3(dvd);
        // The canvas is 320x240 unless there is a video lane; with several, the size of the last
        // one is used.
        sub_enc->width = 320;
        sub_enc->height = 240;
        for (const Lane &lane : lanes)
            if (lane.enc->codec_type == AVMEDIA_TYPE_VIDEO) {
                sub_enc->width = lane.enc->width;
                sub_enc->height = lane.enc->height;
            }
        sub_enc->time_base = {1, 1000};
        if ((ret = avcodec_open2(sub_enc, dvd, nullptr)) < 0) {
            fail("subtitle encoder", ret);
            goto end;
        }
        sub_stream = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(sub_stream->codecpar, sub_enc);
        sub_stream->time_base = {1, 1000};
    }
    if (spec.cover_size > 0) {
        if ((ret = encode_cover(spec.cover_size, cover)) < 0) {
            fail("cover", ret);
            goto end;
        }
        cover_stream = avformat_new_stream(oc, nullptr);
        cover_stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        cover_stream->codecpar->codec_id = AV_CODEC_ID_PNG;
        cover_stream->codecpar->width = cover_stream->codecpar->height = spec.cover_size;
        cover_stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
        cover_stream->time_base = {1, 1000};
        av_dict_set(&cover_stream->metadata, "filename", "cover.png", 0);
        av_dict_set(&cover_stream->metadata, "mimetype", "image/png", 0);
    }
    // Chapter times go from seconds to milliseconds, and each chapter ends where the next begins.
    // The last one lasts 1000 seconds: {0, 2.5} gives 0 to 2500 and 2500 to 1002500. The array and
    // its entries come from the library's allocator because avformat_free_context releases them.
    for (size_t c = 0; c < spec.chapters.size(); c++) {
        AVChapter **chs = static_cast<AVChapter **>(av_realloc_array(oc->chapters, c + 1, sizeof(AVChapter *)));
        oc->chapters = chs;
        AVChapter *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        ch->id = int64_t(c + 1);
        ch->time_base = {1, 1000};
        ch->start = int64_t(spec.chapters[c] * 1000);
        ch->end = c + 1 < spec.chapters.size() ? int64_t(spec.chapters[c + 1] * 1000) : ch->start + 1000000;
        oc->chapters[c] = ch;
        oc->nb_chapters = unsigned(c + 1);
    }
    if (spec.programs > 0) {
        // Streams are dealt out in equal consecutive runs, and a remainder joins no program: with
        // 5 streams and 2 programs, the first gets 0 and 1, the second 2 and 3, and stream 4 stays
        // outside.
        int per = int(oc->nb_streams) / spec.programs;
        for (int p = 0; p < spec.programs; p++) {
            AVProgram *prog = av_new_program(oc, p + 1);
            for (int s = p * per; s < (p + 1) * per; s++)
                av_program_add_stream_index(oc, prog->id, unsigned(s));
        }
    }
    // Formats flagged AVFMT_NOFILE do their own output, so no file is opened for them here or
    // closed in the cleanup.
    if (!(oc->oformat->flags & AVFMT_NOFILE) && (ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        fail("open file", ret);
        goto end;
    }
    if ((ret = avformat_write_header(oc, nullptr)) < 0) {
        fail("header", ret);
        goto end;
    }
    if (sub_stream && (ret = write_subtitle(oc, sub_stream, sub_enc, spec.subtitle)) < 0) {
        fail("subtitle", ret);
        goto end;
    }
    if (cover_stream) {
        cover->stream_index = cover_stream->index;
        cover->pts = cover->dts = 0;
        cover->flags |= AV_PKT_FLAG_KEY;
        // Unlike the interleaving call, av_write_frame leaves the packet with the caller, so
        // `cover` is still freed at the end.
        if ((ret = av_write_frame(oc, cover)) < 0) {
            fail("cover packet", ret);
            goto end;
        }
    }
    while (av_read_frame(ic, pkt) >= 0) {
        Lane &lane = lanes[size_t(pkt->stream_index)];
        ret = avcodec_send_packet(lane.dec, pkt);
        av_packet_unref(pkt);
        while (ret >= 0 && (ret = avcodec_receive_frame(lane.dec, frame)) >= 0) {
            if (lane.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
                frame->pts = av_rescale_q(frame->best_effort_timestamp, ic->streams[pkt->stream_index]->time_base,
                                          lane.enc->time_base);
                // Clears the picture type set by the decoder, which the encoder could otherwise
                // take as a request for that type and so override its own gop_size pattern.
                frame->pict_type = AV_PICTURE_TYPE_NONE;
            } else {
                // Audio timestamps are counted instead of copied: frames of 1024 samples get 0,
                // 1024, 2048 and so on.
                frame->pts = lane.next_audio_pts;
                lane.next_audio_pts += frame->nb_samples;
            }
            ret = encode_and_write(oc, lane, frame, opkt);
            av_frame_unref(frame);
        }
        // EAGAIN only means that the decoder wants its next packet. Errors from encode_and_write
        // also end up here, since they stop the inner loop.
        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
            fail("transcode", ret);
            goto end;
        }
    }
    // A null frame makes each encoder hand out the packets it still holds, which must reach the
    // muxer before the trailer.
    for (Lane &lane : lanes)
        encode_and_write(oc, lane, nullptr, opkt);
    if ((ret = av_write_trailer(oc)) < 0)
        fail("trailer", ret);
// Success and failure both pass through here. The file is closed before the output context is
// freed, because closing needs its oformat and pb.
end:
    avcodec_free_context(&sub_enc);
    av_packet_free(&cover);
    for (Lane &lane : lanes) {
        avcodec_free_context(&lane.dec);
        avcodec_free_context(&lane.enc);
    }
    if (oc && !(oc->oformat->flags & AVFMT_NOFILE))
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    avformat_close_input(&ic);
    av_packet_free(&pkt);
    av_packet_free(&opkt);
    av_frame_free(&frame);
    return error;
}

bool read_bmp(const std::string &path, Bitmap &out)
{
    std::string data = test_support::read_file(path);
    // 54 bytes are the 14-byte file header plus the 40-byte info header, which covers the fields
    // read below.
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M')
        return false;
    // memcpy is used because the fields may lie at unaligned addresses: the pixel offset is at
    // byte 10.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, data.data() + at, 2);
        return v;
    };
    uint32_t offset = u32(10);
    int32_t w = int32_t(u32(18)), h = int32_t(u32(22));
    int bpp = u16(28);
    if (w <= 0 || h == 0 || (bpp != 24 && bpp != 32))
        return false;
    // A positive height means the bottom row is stored first, a negative one the top row. With
    // height 4, output row 0 is then read from stored row 3.
    bool bottom_up = h > 0;
    h = h < 0 ? -h : h;
    // Stored rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and
    // occupy 16.
    size_t stride = ((size_t(w) * size_t(bpp / 8)) + 3) & ~size_t(3);
    if (data.size() < offset + stride * size_t(h))
        return false;
    // `out` is changed only from here on, after the size check, so a rejected file leaves it as it
    // was.
    out.width = w;
    out.height = h;
    out.pixels.assign(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; y++) {
        const auto *row = reinterpret_cast<const uint8_t *>(data.data() + offset + stride * size_t(bottom_up ? h - 1 - y : y));
        for (int x = 0; x < w; x++) {
            const uint8_t *p = row + size_t(x) * size_t(bpp / 8);
            // The file stores blue, green, red; the result is 0xRRGGBB, top row first. A fourth
            // byte in 32-bit files is dropped.
            out.pixels[size_t(y) * size_t(w) + size_t(x)] = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    return true;
}

} // namespace test_support
