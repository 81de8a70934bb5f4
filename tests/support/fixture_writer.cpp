// Writes the prober's test media through the encoders and muxers of the
// media libraries.
#include "tests/support/fixture_writer.h"

#include <cstring>
#include <vector>

#include "clikit/media_libs.h"

extern "C" {
#include <libavutil/iamf.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace test_support {

namespace {

// Owns what write_fixture allocates, so each early return there releases it all. The stream
// pointers are only borrowed: they belong to `oc` and go with it. The free functions used accept
// null, so a half-built writer can be destroyed.
struct Writer {
    AVFormatContext *oc = nullptr;
    AVCodecContext *venc = nullptr, *aenc = nullptr, *senc = nullptr;
    AVStream *vst = nullptr, *ast = nullptr, *sst = nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    ~Writer()
    {
        avcodec_free_context(&venc);
        avcodec_free_context(&aenc);
        avcodec_free_context(&senc);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        // The I/O handle hangs off `oc`, so it is closed before the context is freed. Formats
        // flagged NOFILE do not use that handle.
        if (oc && !(oc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};

// One channel-based audio element over the audio stream and one mix
// presentation that plays it on a stereo layout.
std::string add_iamf_groups(AVFormatContext *oc, AVStream *st, int mix_subblocks)
{
    // Returns an empty string on success, otherwise what could not be made. The groups belong to
    // `oc`, so an early return has nothing to free.
    AVStreamGroup *element_group =
        avformat_stream_group_create(oc, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    if (!element_group || avformat_stream_group_add_stream(element_group, st) < 0)
        return "no audio element group";
    element_group->id = 1;
    AVIAMFAudioElement *element = element_group->params.iamf_audio_element;
    element->audio_element_type = AV_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL;
    AVIAMFLayer *layer = av_iamf_audio_element_add_layer(element);
    if (!layer)
        return "no layer";
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&layer->ch_layout, &stereo);

    AVStreamGroup *mix_group =
        avformat_stream_group_create(oc, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    if (!mix_group || avformat_stream_group_add_stream(mix_group, st) < 0)
        return "no mix presentation group";
    mix_group->id = 2;
    AVIAMFMixPresentation *mix = mix_group->params.iamf_mix_presentation;
    av_dict_set(&mix->annotations, "en-us", "Test mix", 0);
    AVIAMFSubmix *submix = av_iamf_mix_presentation_add_submix(mix);
    if (!submix)
        return "no submix";
    AVIAMFSubmixElement *sub_element = av_iamf_submix_add_element(submix);
    if (!sub_element)
        return "no submix element";
    // The submix finds its audio element by this id, so the element group's id must be set first.
    sub_element->audio_element_id = element_group->id;
    av_dict_set(&sub_element->annotations, "en-us", "Test element", 0);
    // With 0 subblocks the definition carries no gain changes over time and the default gain
    // applies.
    sub_element->element_mix_config =
        av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, mix_subblocks, nullptr);
    sub_element->element_mix_config->parameter_id = 100;
    sub_element->element_mix_config->parameter_rate = 48000;
    if (mix_subblocks) {
        // The subblocks have to add up to the duration: 3 of them give 3 * 1024 = 3072 ticks, or
        // 64 ms at the 48000 rate.
        sub_element->element_mix_config->duration = 1024 * mix_subblocks;
        for (int i = 0; i < mix_subblocks; i++) {
            auto *gain = static_cast<AVIAMFMixGain *>(
                av_iamf_param_definition_get_subblock(sub_element->element_mix_config, i));
            gain->subblock_duration = 1024;
        }
    }
    submix->output_mix_config =
        av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 0, nullptr);
    // Differs from the element's parameter id of 100, so that the two gain parameters stay
    // distinct.
    submix->output_mix_config->parameter_id = 101;
    submix->output_mix_config->parameter_rate = 48000;
    AVIAMFSubmixLayout *layout = av_iamf_submix_add_layout(submix);
    if (!layout)
        return "no layout";
    layout->layout_type = AV_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS;
    av_channel_layout_copy(&layout->sound_system, &stereo);
    return {};
}

std::string fail(const std::string &what, int err)
{
    return what + ": " + vd::err_text(err);
}

// Sends one frame and writes out all packets the encoder has ready for it; a null frame starts the
// final flush. Running dry (EAGAIN) and the end of the flush (EOF) both count as success. Emptying
// the encoder on each call keeps it ready to accept the next frame.
int drain(Writer &w, AVCodecContext *enc, AVStream *st, const AVFrame *frame)
{
    int ret = avcodec_send_frame(enc, frame);
    if (ret < 0)
        return ret;
    for (;;) {
        ret = avcodec_receive_packet(enc, w.pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        // Writing the header may have changed the stream's time base, so packets are converted
        // from the encoder's: pts 3 in 1/25 becomes 120 in 1/1000.
        av_packet_rescale_ts(w.pkt, enc->time_base, st->time_base);
        w.pkt->stream_index = st->index;
        // Takes over the packet's reference and leaves `pkt` blank, so the same packet serves the
        // next round.
        ret = av_interleaved_write_frame(w.oc, w.pkt);
        if (ret < 0)
            return ret;
    }
}

// The first value in the encoder's own list, or `fallback` when the query fails or gives no list,
// which is how an encoder says it has no restriction. T must be the element type that belongs to
// `cfg`, because the list arrives as an untyped pointer and the cast checks nothing.
template <typename T>
T first_supported(const AVCodecContext *enc, const AVCodec *codec, AVCodecConfig cfg, T fallback)
{
    const void *list = nullptr;
    int n = 0;
    if (avcodec_get_supported_config(enc, codec, cfg, 0, &list, &n) >= 0 && list && n > 0)
        return static_cast<const T *>(list)[0];
    return fallback;
}

// Attaches rotation, mastering display and light level data to the stream parameters, which own
// the memory. It has to run before the header is written, since muxers take stream-level data from
// there. An entry that cannot be allocated is left out without an error.
void add_stream_side_data(AVCodecParameters *par)
{
    AVPacketSideData *sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
    if (sd)
        av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), 90);
    sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                 AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                 sizeof(AVMasteringDisplayMetadata), 0);
    if (sd) {
        auto *m = reinterpret_cast<AVMasteringDisplayMetadata *>(sd->data);
        std::memset(m, 0, sizeof(*m));
        // Indexed by primary (red, green, blue), then by x and y. The denominators all differ, so
        // a reader that mixes up two fields gives a visibly wrong value.
        m->display_primaries[0][0] = {1, 50};
        m->display_primaries[0][1] = {1, 60};
        m->display_primaries[1][0] = {1, 70};
        m->display_primaries[1][1] = {1, 80};
        m->display_primaries[2][0] = {1, 90};
        m->display_primaries[2][1] = {1, 100};
        m->white_point[0] = {1, 110};
        m->white_point[1] = {1, 120};
        m->min_luminance = {1, 1000};
        m->max_luminance = {1000, 1};
        // Readers look at these two flags first; without them the values above count as absent.
        m->has_primaries = 1;
        m->has_luminance = 1;
    }
    sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                 AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata), 0);
    if (sd) {
        auto *c = reinterpret_cast<AVContentLightMetadata *>(sd->data);
        c->MaxCLL = 1000;
        c->MaxFALL = 400;
    }
}

} // namespace

// Returns an empty string on success, otherwise the first step that failed. The order matters:
// streams, groups, programs and chapters are all described before the header is written, then come
// the frames, the encoder flushes and the trailer. A failure after the file is opened can leave a
// partial file behind.
std::string write_fixture(const std::string &path, const FixtureSpec &spec)
{
    Writer w;
    int ret = avformat_alloc_output_context2(&w.oc, nullptr, spec.format.c_str(), path.c_str());
    if (ret < 0)
        return fail("output " + spec.format, ret);
    if (!spec.title.empty())
        av_dict_set(&w.oc->metadata, "title", spec.title.c_str(), 0);

    if (!spec.vcodec.empty()) {
        const AVCodec *c = avcodec_find_encoder_by_name(spec.vcodec.c_str());
        if (!c)
            return "no encoder " + spec.vcodec;
        w.vst = avformat_new_stream(w.oc, nullptr);
        w.venc = avcodec_alloc_context3(c);
        w.venc->width = spec.width;
        w.venc->height = spec.height;
        // One tick per picture, so the frame index itself serves as the timestamp below.
        w.venc->time_base = {1, spec.fps};
        w.venc->framerate = {spec.fps, 1};
        w.venc->gop_size = 10;
        w.venc->pix_fmt = first_supported(w.venc, c, AV_CODEC_CONFIG_PIX_FORMAT, AV_PIX_FMT_YUV420P);
        if (w.venc->pix_fmt != AV_PIX_FMT_YUV420P && c->id != AV_CODEC_ID_FFV1)
            w.venc->pix_fmt = first_supported(w.venc, c, AV_CODEC_CONFIG_PIX_FORMAT, AV_PIX_FMT_YUV420P);
        // FFV1 supports many pixel formats, and its first need not be this one. The drawing loop
        // below writes 8-bit planes with half-size chroma, so the format is fixed here.
        if (c->id == AV_CODEC_ID_FFV1)
            w.venc->pix_fmt = AV_PIX_FMT_YUV420P;
        // Such containers keep the codec headers in the stream description instead of in the
        // packets. The encoder must know this before it is opened.
        if (w.oc->oformat->flags & AVFMT_GLOBALHEADER)
            w.venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary *opts = nullptr;
        // Options are written as key=value pairs joined by colons.
        if (!spec.vcodec_opts.empty() && (ret = av_dict_parse_string(&opts, spec.vcodec_opts.c_str(), "=", ":", 0)) < 0)
            return fail("options " + spec.vcodec_opts, ret);
        ret = avcodec_open2(w.venc, c, &opts);
        av_dict_free(&opts);
        if (ret < 0)
            return fail("open " + spec.vcodec, ret);
        // Copied only after opening, because the encoder fills in its extradata at that point.
        avcodec_parameters_from_context(w.vst->codecpar, w.venc);
        w.vst->time_base = w.venc->time_base;
        av_dict_set(&w.vst->metadata, "language", "eng", 0);
        w.vst->disposition = AV_DISPOSITION_DEFAULT;
        if (spec.stream_side_data)
            add_stream_side_data(w.vst->codecpar);
    }
    if (!spec.acodec.empty()) {
        const AVCodec *c = avcodec_find_encoder_by_name(spec.acodec.c_str());
        if (!c)
            return "no encoder " + spec.acodec;
        w.ast = avformat_new_stream(w.oc, nullptr);
        w.aenc = avcodec_alloc_context3(c);
        w.aenc->sample_rate = 48000;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&w.aenc->ch_layout, &stereo);
        // Encoders differ here, and some take only planar float, so the sample loop below has to
        // cope with more than 16-bit samples.
        w.aenc->sample_fmt = first_supported(w.aenc, c, AV_CODEC_CONFIG_SAMPLE_FORMAT, AV_SAMPLE_FMT_S16);
        w.aenc->time_base = {1, 48000};
        w.aenc->bit_rate = 128000;
        // Lets encoders marked experimental open as well.
        w.aenc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        if (w.oc->oformat->flags & AVFMT_GLOBALHEADER)
            w.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((ret = avcodec_open2(w.aenc, c, nullptr)) < 0)
            return fail("open " + spec.acodec, ret);
        avcodec_parameters_from_context(w.ast->codecpar, w.aenc);
        w.ast->time_base = w.aenc->time_base;
        av_dict_set(&w.ast->metadata, "language", "fre", 0);
        w.ast->disposition = AV_DISPOSITION_FORCED;
    }
    if (!spec.scodec.empty()) {
        const AVCodec *c = avcodec_find_encoder_by_name(spec.scodec.c_str());
        if (!c)
            return "no encoder " + spec.scodec;
        w.sst = avformat_new_stream(w.oc, nullptr);
        w.senc = avcodec_alloc_context3(c);
        w.senc->time_base = {1, 1000};
        static const char header[] = "[Script Info]\r\nScriptType: v4.00+\r\n\r\n[Events]\r\n"
                                     "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                                     "Effect, Text\r\n";
        // Must come from FFmpeg's allocator, because the codec context frees it. The size leaves
        // out the terminating zero.
        w.senc->subtitle_header = reinterpret_cast<uint8_t *>(av_strdup(header));
        w.senc->subtitle_header_size = sizeof(header) - 1;
        if ((ret = avcodec_open2(w.senc, c, nullptr)) < 0)
            return fail("open " + spec.scodec, ret);
        avcodec_parameters_from_context(w.sst->codecpar, w.senc);
        w.sst->time_base = {1, 1000};
    }
    // Without an audio stream the request is ignored, as there is nothing to group.
    if (spec.iamf && w.ast) {
        std::string err = add_iamf_groups(w.oc, w.ast, spec.iamf_mix_subblocks);
        if (!err.empty())
            return err;
    }
    for (int p = 0; p < spec.programs; p++) {
        AVProgram *prog = av_new_program(w.oc, p + 1);
        if (!prog)
            return "no program";
        av_dict_set(&prog->metadata, "service_name", ("Service " + std::to_string(p + 1)).c_str(), 0);
        // Program p + 1 gets stream p. With 3 programs and 2 streams, the third program stays
        // empty.
        if (static_cast<unsigned>(p) < w.oc->nb_streams)
            av_program_add_stream_index(w.oc, p + 1, p);
    }
    // `fps` must not be zero. Chapters share this length without gaps: 1000 ms in 3 chapters gives
    // 0-333, 333-666 and 666-1000, so rounding never loses the end.
    const int64_t duration_ms = int64_t(spec.frames) * 1000 / spec.fps;
    for (int i = 0; i < spec.chapters; i++) {
        // Allocated with FFmpeg's allocator because freeing the format context also frees its
        // chapters.
        auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        ch->id = i + 1;
        ch->time_base = {1, 1000};
        ch->start = duration_ms * i / spec.chapters;
        ch->end = duration_ms * (i + 1) / spec.chapters;
        av_dict_set(&ch->metadata, "title", ("Chapter " + std::to_string(i + 1)).c_str(), 0);
        // The array helper wants an int counter while the context holds an unsigned one, so the
        // count is copied out and back.
        int n = static_cast<int>(w.oc->nb_chapters);
        av_dynarray_add(&w.oc->chapters, &n, ch);
        w.oc->nb_chapters = static_cast<unsigned>(n);
    }

    if (!(w.oc->oformat->flags & AVFMT_NOFILE) &&
        (ret = avio_open(&w.oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return fail("open " + path, ret);
    if ((ret = avformat_write_header(w.oc, nullptr)) < 0)
        return fail("header", ret);

    // Start of the next audio frame, counted in samples per channel; it runs on across pictures.
    int64_t audio_pts = 0;
    for (int i = 0; i < spec.frames; i++) {
        if (w.venc) {
            // The one frame serves video and audio in turn. Dropping the old reference and taking
            // a new buffer keeps this loop from writing over data the encoder may still hold.
            av_frame_unref(w.frame);
            w.frame->format = w.venc->pix_fmt;
            w.frame->width = spec.width;
            w.frame->height = spec.height;
            if ((ret = av_frame_get_buffer(w.frame, 0)) < 0)
                return fail("frame", ret);
            // A diagonal gradient that moves with each picture and wraps at 256: x 10, y 4 in
            // picture 2 gives 30 + 8 + 10 = 48. Rows are stepped by linesize, which can exceed the
            // width.
            for (int y = 0; y < spec.height; y++)
                for (int x = 0; x < spec.width; x++)
                    w.frame->data[0][y * w.frame->linesize[0] + x] = uint8_t(x * 3 + y * 2 + i * 5);
            // Chroma planes are half the size both ways, and their level cycles from 128 to 143.
            // The loop stops at a missing plane.
            for (int p = 1; p < 3 && w.frame->data[p]; p++)
                for (int y = 0; y < spec.height / 2; y++)
                    std::memset(w.frame->data[p] + y * w.frame->linesize[p], 128 + (i & 15),
                                spec.width / 2);
            w.frame->pts = i;
            if (spec.closed_captions) {
                // One caption triplet: field 1, the bytes of "Hi" with odd parity.
                static const uint8_t cc[3] = {0xfc, 0xc8, 0xe9};
                AVFrameSideData *sd = av_frame_new_side_data(w.frame, AV_FRAME_DATA_A53_CC, sizeof(cc));
                if (sd)
                    std::memcpy(sd->data, cc, sizeof(cc));
            }
            if ((ret = drain(w, w.venc, w.vst, w.frame)) < 0)
                return fail("encode video", ret);
        }
        if (w.aenc) {
            // Sound is written up to the end of the current picture, which keeps the streams close
            // together for interleaving. At 25 fps the first limit is 1920, so two frames of 1024
            // bring the position to 2048, and the next picture goes on from there to 3840.
            const int64_t until = int64_t(i + 1) * 48000 / spec.fps;
            // Encoders that take any number of samples, such as PCM, report 0 here.
            int frame_size = w.aenc->frame_size > 0 ? w.aenc->frame_size : 1024;
            while (audio_pts < until) {
                av_frame_unref(w.frame);
                w.frame->format = w.aenc->sample_fmt;
                w.frame->nb_samples = frame_size;
                w.frame->sample_rate = 48000;
                av_channel_layout_copy(&w.frame->ch_layout, &w.aenc->ch_layout);
                if ((ret = av_frame_get_buffer(w.frame, 0)) < 0)
                    return fail("audio frame", ret);
                // Silence suits any sample format; only 16-bit interleaved sound then gets a tone
                // over it.
                av_samples_set_silence(w.frame->extended_data, 0, frame_size, 2, w.aenc->sample_fmt);
                if (w.aenc->sample_fmt == AV_SAMPLE_FMT_S16) {
                    auto *s = reinterpret_cast<int16_t *>(w.frame->data[0]);
                    // A 440 Hz sawtooth. The phase runs from -24000 to 23999, which fits 16 bits,
                    // and the division brings it to about 6000 either way. k / 2 gives both
                    // channels of a frame the same value.
                    for (int k = 0; k < frame_size * 2; k++)
                        s[k] = int16_t(((audio_pts + k / 2) * 440 % 48000) - 24000) / 4;
                }
                w.frame->pts = audio_pts;
                audio_pts += frame_size;
                if ((ret = drain(w, w.aenc, w.ast, w.frame)) < 0)
                    return fail("encode audio", ret);
            }
        }
    }
    if (w.senc) {
        // The rectangle and its list live on the stack, so only the duplicated text is freed by
        // hand.
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_ASS;
        rect.ass = av_strdup("0,0,Default,,0,0,0,,Hello");
        AVSubtitleRect *rects[] = {&rect};
        AVSubtitle sub{};
        sub.num_rects = 1;
        sub.rects = rects;
        // In microseconds, so 200 ms, the same moment as the packet's timestamp below.
        sub.pts = 200000;
        sub.end_display_time = 400;
        uint8_t buf[1024];
        int n = avcodec_encode_subtitle(w.senc, buf, sizeof(buf), &sub);
        av_free(rect.ass);
        if (n < 0)
            return fail("encode subtitle", n);
        av_packet_unref(w.pkt);
        if ((ret = av_new_packet(w.pkt, n)) < 0)
            return fail("subtitle packet", ret);
        std::memcpy(w.pkt->data, buf, n);
        // The subtitle encoder returns bare bytes, so the packet's timing is set by hand: shown at
        // 200 ms for 400 ms, converted to the time base the stream has after the header.
        w.pkt->pts = w.pkt->dts = av_rescale_q(200, {1, 1000}, w.sst->time_base);
        w.pkt->duration = av_rescale_q(400, {1, 1000}, w.sst->time_base);
        w.pkt->stream_index = w.sst->index;
        if ((ret = av_interleaved_write_frame(w.oc, w.pkt)) < 0)
            return fail("write subtitle", ret);
    }
    // Encoders can hold pictures and sound back, so both are flushed before the trailer; packets
    // cannot be added after it.
    if (w.venc && (ret = drain(w, w.venc, w.vst, nullptr)) < 0)
        return fail("flush video", ret);
    if (w.aenc && (ret = drain(w, w.aenc, w.ast, nullptr)) < 0)
        return fail("flush audio", ret);
    // Also writes out packets still waiting in the interleaving queue. The file itself is closed
    // when `w` goes out of scope.
    if ((ret = av_write_trailer(w.oc)) < 0)
        return fail("trailer", ret);
    return {};
}

} // namespace test_support
