/*
 * Renders a lavfi filter graph into a media file for the tests and reads BMP pictures back into
 * plain pixels. Packets from the graph are decoded, given fresh timestamps, encoded and
 * interleaved into the output, with one lane of codec state per input stream, while rotation,
 * chapters and programs are set up before the header is written. Failures on the way leave a text
 * in one error string and jump to a shared cleanup, so an empty result means success. The BMP
 * reader stands apart and shares no state with the rest.
 */
#include "fixture.h"

#include "clikit/media_libs.h"

#include <cstring>
#include <fstream>
#include <memory>

extern "C" {
#include <libavutil/display.h>
}

namespace showra_test {

namespace {

// One per input stream, at the same index as the stream. The pointers start null, so cleanup can
// run over lanes that were not fully set up.
struct Lane {
    AVCodecContext *dec = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *out = nullptr;
    // Counts samples, because the audio encoder's time base is one over the sample rate.
    int64_t next_audio_pts = 0;
};

// Sends one frame and writes whatever packets the encoder has ready, which may be none. A null
// frame starts draining the encoder, so its held-back packets come out. The muxer takes over the
// packet's reference, which leaves pkt blank for the next turn.
int encode_and_write(AVFormatContext *oc, Lane &lane, AVFrame *frame, AVPacket *pkt)
{
    int ret = avcodec_send_frame(lane.enc, frame);
    if (ret < 0)
        return ret;
    while ((ret = avcodec_receive_packet(lane.enc, pkt)) >= 0) {
        // The muxer may replace the stream's time base while writing the header, so the conversion
        // uses the value in force at this moment.
        av_packet_rescale_ts(pkt, lane.enc->time_base, lane.out->time_base);
        pkt->stream_index = lane.out->index;
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            return ret;
    }
    // Both codes are the normal end of the loop: the encoder wants more input, or it is drained.
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

} // namespace

std::string make_fixture(const std::string &path, const FixtureSpec &spec)
{
    avdevice_register_all();
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialisation in
    // the same scope.
    AVFormatContext *ic = nullptr, *oc = nullptr;
    std::vector<Lane> lanes;
    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::string error;
    int ret;
    // Only records the text; the caller still has to jump to the cleanup.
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
    if ((ret = avformat_alloc_output_context2(&oc, nullptr, spec.format.empty() ? nullptr : spec.format.c_str(),
                                              path.c_str())) < 0) {
        fail("output", ret);
        goto end;
    }
    lanes.resize(ic->nb_streams);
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
            // One tick is one frame: at 25 fps the time base is 1/25 and the picture at 0.4 s gets
            // timestamp 10.
            lane.enc->time_base = av_inv_q(fr);
            lane.enc->framerate = fr;
            lane.enc->gop_size = 12;
            if (spec.video_bit_rate)
                lane.enc->bit_rate = spec.video_bit_rate;
        } else {
            lane.enc->sample_rate = lane.dec->sample_rate;
            av_channel_layout_copy(&lane.enc->ch_layout, &lane.dec->ch_layout);
            // Samples are not converted, so the graph must deliver a format the chosen encoder
            // takes; otherwise opening the encoder fails below.
            lane.enc->sample_fmt = lane.dec->sample_fmt;
            lane.enc->time_base = {1, lane.dec->sample_rate};
        }
        // Must be set before the encoder is opened, because that is when it decides where its
        // headers go.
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
            AVPacketSideData *sd = av_packet_side_data_new(&lane.out->codecpar->coded_side_data,
                                                           &lane.out->codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
            if (sd)
                av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), spec.rotation);
        }
    }
    // The count is raised after the slot is filled, so freeing the context meets complete entries
    // only.
    for (size_t c = 0; c < spec.chapters.size(); c++) {
        AVChapter **chs = static_cast<AVChapter **>(av_realloc_array(oc->chapters, c + 1, sizeof(AVChapter *)));
        oc->chapters = chs;
        AVChapter *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        ch->id = int64_t(c + 1);
        ch->time_base = {1, 1000};
        ch->start = int64_t(spec.chapters[c] * 1000);
        // A chapter ends where the next begins and the last one runs for 1000 s. Starts of 0, 3, 6
        // and 8 s give 0-3000, 3000-6000, 6000-8000 and 8000-1008000 ms.
        ch->end = c + 1 < spec.chapters.size() ? int64_t(spec.chapters[c + 1] * 1000) : ch->start + 1000000;
        oc->chapters[c] = ch;
        oc->nb_chapters = unsigned(c + 1);
    }
    if (spec.programs > 0) {
        // Streams are dealt out in consecutive blocks: six streams in two programs give 0-2 and
        // 3-5. A remainder belongs to no program.
        int per = int(oc->nb_streams) / spec.programs;
        for (int p = 0; p < spec.programs; p++) {
            AVProgram *prog = av_new_program(oc, p + 1);
            for (int s = p * per; s < (p + 1) * per; s++)
                av_program_add_stream_index(oc, prog->id, unsigned(s));
        }
    }
    if (!(oc->oformat->flags & AVFMT_NOFILE) && (ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        fail("open file", ret);
        goto end;
    }
    if ((ret = avformat_write_header(oc, nullptr)) < 0) {
        fail("header", ret);
        goto end;
    }
    while (av_read_frame(ic, pkt) >= 0) {
        Lane &lane = lanes[size_t(pkt->stream_index)];
        ret = avcodec_send_packet(lane.dec, pkt);
        av_packet_unref(pkt);
        while (ret >= 0 && (ret = avcodec_receive_frame(lane.dec, frame)) >= 0) {
            if (lane.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
                frame->pts = av_rescale_q(frame->best_effort_timestamp, ic->streams[pkt->stream_index]->time_base,
                                          lane.enc->time_base);
                // A type left over from decoding would be read by the encoder as a request for
                // that type.
                frame->pict_type = AV_PICTURE_TYPE_NONE;
            } else {
                frame->pts = lane.next_audio_pts;
                lane.next_audio_pts += frame->nb_samples;
            }
            ret = encode_and_write(oc, lane, frame, opkt);
            av_frame_unref(frame);
        }
        // Needing more input is the usual way out of the inner loop; an encoding or writing error
        // also arrives here through ret.
        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
            fail("transcode", ret);
            goto end;
        }
    }
    // Encoders may hold back frames, so they are drained before the trailer closes the file.
    for (Lane &lane : lanes)
        encode_and_write(oc, lane, nullptr, opkt);
    if ((ret = av_write_trailer(oc)) < 0)
        fail("trailer", ret);
// Success falls through to here too. The free functions accept null, and the output file is closed
// while its context still exists.
end:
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

// Accepts 24 and 32 bit pictures and yields 0xRRGGBB pixels, top row first. On false, out is left
// as it was.
bool read_bmp(const std::string &path, Bitmap &out)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 54 || data[0] != 'B' || data[1] != 'M')
        return false;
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
    // A positive height means that the bottom row is stored first; a negative one means top first.
    bool bottom_up = h > 0;
    h = h < 0 ? -h : h;
    // Rows are padded to a multiple of four bytes: 10 pixels of 24 bits take 30 bytes and are
    // stored in 32.
    size_t stride = ((size_t(w) * size_t(bpp / 8)) + 3) & ~size_t(3);
    if (data.size() < offset + stride * size_t(h))
        return false;
    out.width = w;
    out.height = h;
    out.pixels.assign(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; y++) {
        const auto *row = reinterpret_cast<const uint8_t *>(data.data() + offset + stride * size_t(bottom_up ? h - 1 - y : y));
        for (int x = 0; x < w; x++) {
            const uint8_t *p = row + size_t(x) * size_t(bpp / 8);
            // Bytes lie in the order blue, green, red; a fourth byte is dropped.
            out.pixels[size_t(y) * size_t(w) + size_t(x)] = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    return true;
}

} // namespace showra_test
