// showra: the read thread that owns the input, stream opening and closing,
// seek requests, stream cycling and chapters, and the state's teardown.
#include "showra/showra_core.h"

#include <climits>
#include <cmath>
#include <cstring>

// Drives playback input from one thread: it opens the file, picks and opens streams, then loops
// over pause changes, seeks, buffer limits and packet reads. Packets go to the queue of their
// stream, where the decoders started by open_stream_component fetch them. Other code asks for a
// seek through request_seek, and the read thread carries it out, since it alone moves the demuxer.
// Changing streams closes the old decoder before the new one opens, because each media type has
// one decoder and one queue. Teardown raises abort_requested, which also interrupts blocking
// input, and joins the thread before anything it uses is freed.
int read_interrupt_callback(void *arg)
{
    return static_cast<VideoState *>(arg)->abort_requested;
}

// The format name settles it for the session protocols; otherwise the start of the URL does. A
// realtime input turns on infinite_buffer when that was left at automatic.
int is_realtime_input(const AVFormatContext *s)
{
    const char *name = s->iformat ? s->iformat->name : "";
    if (!strcmp(name, "rtp") || !strcmp(name, "rtsp") || !strcmp(name, "sdp"))
        return 1;
    if (s->pb && s->url && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4)))
        return 1;
    return 0;
}

int queue_has_enough(const AVStream *st, int stream_id, PlayerPacketQueue *queue)
{
    // A closed or aborted stream counts as satisfied, or it would keep the reader filling the
    // others for ever. The same goes for cover art, which has just one picture to offer.
    if (stream_id < 0 || queue->aborted || (st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)))
        return 1;
    int count = 0;
    int64_t duration = 0;
    pktq_sizes(queue, &count, nullptr, &duration);
    // Enough means more than MIN_FRAMES packets and over one second of material. At a time base of
    // 1/90000, a duration of 90000 is exactly 1.0 and not yet enough, while 93600 is 1.04 and
    // passes. A total duration of 0 means the packets carry none, so the count decides alone.
    return count > MIN_FRAMES && (!duration || av_q2d(st->time_base) * double(duration) > 1.0);
}

void request_seek(VideoState *is, int64_t pos, int64_t rel, int by_bytes)
{
    // One request at a time: while a seek is outstanding further ones are dropped, so holding a
    // key down doesn't pile them up.
    if (is->seek_pending)
        return;
    is->seek_target = pos;
    is->seek_delta = rel;
    int mode = is->seek_mode & ~AVSEEK_FLAG_BYTE;
    if (by_bytes)
        mode |= AVSEEK_FLAG_BYTE;
    is->seek_mode = mode;
    // Stored last, with release order, so that the read thread's acquire load sees the target,
    // delta and mode that belong to this request. Moving it up would let the thread seek with old
    // values.
    is->seek_pending.store(1, std::memory_order_release);
    SDL_CondSignal(is->read_wakeup);
}

// Opens the decoder for one stream and starts its thread. A negative result means failure, and
// callers may carry on with the other streams.
int open_stream_component(VideoState *is, int stream_index)
{
    AVFormatContext *ic = is->format_ctx;
    AVCodecContext *avctx = nullptr;
    const AVCodec *codec;
    const char *forced_codec_name = nullptr;
    AVDictionary *opts = nullptr;
    AVChannelLayout ch_layout = {};
    int ret = 0;
    int stream_lowres = player.lowres;

    // cycle_stream passes -1 to switch subtitles off, and this test turns that call into a no-op.
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams)
        return -1;
    avctx = avcodec_alloc_context3(nullptr);
    if (!avctx)
        return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_to_context(avctx, ic->streams[stream_index]->codecpar)) < 0)
        goto fail;
    avctx->pkt_timebase = ic->streams[stream_index]->time_base;
    codec = avcodec_find_decoder(avctx->codec_id);
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // Recorded before the decoder is known to open, so after a failure cycle_stream goes on
        // from this stream and doesn't start over.
        is->last_audio_index = stream_index;
        forced_codec_name = player.audio_codec_name;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->last_subtitle_index = stream_index;
        forced_codec_name = player.subtitle_codec_name;
        break;
    case AVMEDIA_TYPE_VIDEO:
        is->last_video_index = stream_index;
        forced_codec_name = player.video_codec_name;
        break;
    default: break;
    }
    // A decoder forced by name replaces the default one, and a name that isn't found is an error,
    // without a fall back to the default.
    if (forced_codec_name)
        codec = avcodec_find_decoder_by_name(forced_codec_name);
    if (!codec) {
        if (forced_codec_name)
            av_log(nullptr, AV_LOG_WARNING, "No codec could be found with name '%s'\n", forced_codec_name);
        else
            av_log(nullptr, AV_LOG_WARNING, "No decoder could be found for codec %s\n",
                   avcodec_get_name(avctx->codec_id));
        ret = AVERROR(EINVAL);
        goto fail;
    }
    // A forced decoder may have another id than the stream states, so the context takes the
    // decoder's.
    avctx->codec_id = codec->id;
    // Asking for 3 from a decoder that supports 2 gives a warning and uses 2; a decoder without
    // lowres support has a maximum of 0.
    if (stream_lowres > codec->max_lowres) {
        av_log(avctx, AV_LOG_WARNING, "The maximum value for lowres supported by the decoder is %d\n",
               codec->max_lowres);
        stream_lowres = codec->max_lowres;
    }
    avctx->lowres = stream_lowres;
    if (player.fast)
        avctx->flags2 |= AV_CODEC_FLAG2_FAST;

    if ((ret = select_stream_avopts(lib_codec_opts, avctx->codec_id, ic, ic->streams[stream_index], codec, &opts,
                                    nullptr)) < 0)
        goto fail;
    // A thread count given by the user stays; otherwise libavcodec chooses one.
    if (!av_dict_get(opts, "threads", nullptr, 0))
        av_dict_set(&opts, "threads", "auto", 0);
    if (stream_lowres)
        av_dict_set_int(&opts, "lowres", stream_lowres, 0);
    // AV_DICT_MULTIKEY adds a second "flags" entry and keeps any the user set, and the plus sign
    // adds the flag to the rest. It makes the decoder carry a packet's opaque data over to its
    // frames.
    av_dict_set(&opts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);

    if (avctx->codec_type == AVMEDIA_TYPE_VIDEO && player.hwaccel) {
        enum AVHWDeviceType type = av_hwdevice_find_type_by_name(player.hwaccel);
        if (type == AV_HWDEVICE_TYPE_NONE) {
            ret = AVERROR(ENOTSUP);
            goto fail;
        }
        // Hardware frames need a renderer that shows them; the device is
        // derived from the renderer's own.
        if (!player.vk_renderer) {
            av_log(nullptr, AV_LOG_ERROR, "Vulkan renderer is not available\n");
            ret = AVERROR(ENOTSUP);
            goto fail;
        }
        AVBufferRef *vk_dev = nullptr;
        if ((ret = player.vk_renderer->renderer_get_hw_device(player.vk_renderer, &vk_dev)) < 0)
            goto fail;
        ret = av_hwdevice_ctx_create_derived(&avctx->hw_device_ctx, type, vk_dev, 0);
        // ENOSYS says that this device type can't be derived from Vulkan, so a separate device is
        // tried. Other errors end the opening.
        if (ret == AVERROR(ENOSYS)) {
            av_log(nullptr, AV_LOG_WARNING, "Derive %s from vulkan not supported.\n", player.hwaccel);
            ret = av_hwdevice_ctx_create(&avctx->hw_device_ctx, type, nullptr, nullptr, 0);
        }
        if (ret < 0)
            goto fail;
    }

    if ((ret = avcodec_open2(avctx, codec, &opts)) < 0)
        goto fail;
    // avcodec_open2 takes the options it knows out of the dictionary, so what is left was
    // recognised by nobody and is reported as an error.
    if ((ret = check_lib_opts_consumed(opts)) < 0)
        goto fail;

    // If the input had already reached its end, clearing this makes the read loop send end markers
    // again, so the newly opened decoder gets one too.
    is->input_ended = 0;
    // The read thread sets AVDISCARD_ALL on each stream at the start, and without this change the
    // demuxer would hold back the packets.
    ic->streams[stream_index]->discard = AVDISCARD_DEFAULT;
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        is->audio_filter_input.rate = avctx->sample_rate;
        if ((ret = av_channel_layout_copy(&is->audio_filter_input.layout, &avctx->ch_layout)) < 0)
            goto fail;
        is->audio_filter_input.sample_format = avctx->sample_fmt;
        // The filter graph is built from the decoder's format first, because its output rate and
        // layout are what the audio device is then asked for.
        if ((ret = setup_audio_filters(is, player.audio_filters, 0)) < 0)
            goto fail;
        AVFilterContext *sink = is->audio_filter_out;
        int sample_rate = av_buffersink_get_sample_rate(sink);
        if ((ret = av_buffersink_get_ch_layout(sink, &ch_layout)) < 0)
            goto fail;
        if ((ret = open_audio_output(is, &ch_layout, sample_rate, &is->audio_device_format)) < 0)
            goto fail;
        // A non-negative result of open_audio_output is the size of the device buffer in bytes.
        is->device_buffer_bytes = ret;
        av_channel_layout_uninit(&is->audio_source_format.layout);
        // The source format starts out equal to the device format, so no conversion is called for
        // until a frame turns up that differs.
        is->audio_source_format.rate = is->audio_device_format.rate;
        is->audio_source_format.sample_format = is->audio_device_format.sample_format;
        is->audio_source_format.bytes_per_frame = is->audio_device_format.bytes_per_frame;
        is->audio_source_format.bytes_per_second = is->audio_device_format.bytes_per_second;
        av_channel_layout_copy(&is->audio_source_format.layout, &is->audio_device_format.layout);
        is->audio_out_size = 0;
        is->audio_out_offset = 0;
        // Raised to the power AUDIO_DIFF_AVG_NB, the coefficient gives 0.01, so in a running
        // average a difference that many steps old weighs one percent. For a count of 20 it would
        // be about 0.794.
        is->av_diff_coef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
        is->av_diff_count = 0;
        // The threshold is the playing time of one device buffer: 8192 bytes at 192000 bytes per
        // second are about 0.043 seconds. Clock differences below that can't be told from the
        // buffer's own granularity.
        is->av_diff_threshold = double(is->device_buffer_bytes) / is->audio_device_format.bytes_per_second;
        is->audio_index = stream_index;
        is->audio_stream = ic->streams[stream_index];
        if ((ret = decoder_init(&is->decoder_audio, avctx, &is->packets_audio, is->read_wakeup)) < 0)
            goto fail;
        // The decoder owns the context now. Clearing the pointer keeps the cleanup from freeing
        // it, and a failed start therefore jumps to out, not to fail.
        avctx = nullptr;
        // Formats without timestamps give the decoder nothing to count from, so it gets the
        // stream's start time.
        if (ic->iformat->flags & AVFMT_NOTIMESTAMPS) {
            is->decoder_audio.start_pts = is->audio_stream.load()->start_time;
            is->decoder_audio.start_time_base = is->audio_stream.load()->time_base;
        }
        if ((ret = decoder_start(&is->decoder_audio, audio_decoder_main, "audio_decoder", is)) < 0)
            goto out;
        // SDL opens audio devices paused. Sound starts here, after the decoder that feeds it is
        // running.
        SDL_PauseAudioDevice(player.audio_device, 0);
        break;
    }
    case AVMEDIA_TYPE_VIDEO:
        is->video_index = stream_index;
        is->video_stream = ic->streams[stream_index];
        if ((ret = decoder_init(&is->decoder_video, avctx, &is->packets_video, is->read_wakeup)) < 0)
            goto fail;
        avctx = nullptr;
        if ((ret = decoder_start(&is->decoder_video, video_decoder_main, "video_decoder", is)) < 0)
            goto out;
        // Makes the read loop queue the cover picture if this stream is one.
        is->attachments_wanted = 1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_index = stream_index;
        is->subtitle_stream = ic->streams[stream_index];
        if ((ret = decoder_init(&is->decoder_subtitle, avctx, &is->packets_subtitle, is->read_wakeup)) < 0)
            goto fail;
        avctx = nullptr;
        if ((ret = decoder_start(&is->decoder_subtitle, subtitle_decoder_main, "subtitle_decoder", is)) < 0)
            goto out;
        break;
    default: break;
    }
    goto out;
fail:
    // Reached with avctx either owned here or null, and avcodec_free_context accepts both.
    avcodec_free_context(&avctx);
out:
    av_channel_layout_uninit(&ch_layout);
    av_dict_free(&opts);
    return ret;
}

// The inverse of open_stream_component. An index of -1, as for a type that isn't open, does
// nothing.
void close_stream_component(VideoState *is, int stream_index)
{
    AVFormatContext *ic = is->format_ctx;
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams)
        return;
    AVCodecParameters *codecpar = ic->streams[stream_index]->codecpar;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // The decoder thread stops first and the device closes next, so no audio callback is
        // running when the resampler and the buffers go.
        decoder_stop(&is->decoder_audio, &is->frames_audio);
        SDL_CloseAudioDevice(player.audio_device);
        player.audio_device = 0;
        decoder_release(&is->decoder_audio);
        swr_free(&is->resampler);
        av_freep(&is->resample_buffer);
        // Reset along with the buffer, since a size left standing would suggest that memory is
        // still there.
        is->resample_buffer_size = 0;
        is->audio_out_data = nullptr;
        av_tx_uninit(&is->rdft_ctx);
        av_freep(&is->rdft_input);
        av_freep(&is->rdft_output);
        is->rdft_size_log2 = 0;
        break;
    case AVMEDIA_TYPE_VIDEO:
        decoder_stop(&is->decoder_video, &is->frames_video);
        decoder_release(&is->decoder_video);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        decoder_stop(&is->decoder_subtitle, &is->frames_subtitle);
        decoder_release(&is->decoder_subtitle);
        break;
    default: break;
    }
    // The demuxer stops delivering packets for this stream, which nobody would take out of the
    // queue any more.
    ic->streams[stream_index]->discard = AVDISCARD_ALL;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // A null stream counts as done in decoder_done and an index of -1 as full in
        // queue_has_enough, so a closed stream holds up neither the end test nor the buffer limit.
        is->audio_stream = nullptr;
        is->audio_index = -1;
        break;
    case AVMEDIA_TYPE_VIDEO:
        is->video_stream = nullptr;
        is->video_index = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_stream = nullptr;
        is->subtitle_index = -1;
        break;
    default: break;
    }
}

void close_player_state(VideoState *is)
{
    // The flag ends the read loop and, through read_interrupt_callback, a blocking network read,
    // so the join below doesn't wait for a slow server.
    is->abort_requested = 1;
    if (is->read_thread_handle)
        SDL_WaitThread(is->read_thread_handle, nullptr);
    // Stays null when opening the input failed, in which case no stream was opened either.
    if (is->format_ctx) {
        if (is->audio_index >= 0)
            close_stream_component(is, is->audio_index);
        if (is->video_index >= 0)
            close_stream_component(is, is->video_index);
        if (is->subtitle_index >= 0)
            close_stream_component(is, is->subtitle_index);
    }
    // The streams had to be closed first, since closing them reads their parameters from this
    // context. The queues follow once no decoder thread uses them.
    avformat_close_input(&is->format_ctx);
    pktq_destroy(&is->packets_video);
    pktq_destroy(&is->packets_audio);
    pktq_destroy(&is->packets_subtitle);
    frameq_destroy(&is->frames_video);
    frameq_destroy(&is->frames_audio);
    frameq_destroy(&is->frames_subtitle);
    if (is->read_wakeup)
        SDL_DestroyCond(is->read_wakeup);
    sws_freeContext(is->subtitle_scaler);
    av_free(is->input_name);
    if (is->visual_texture)
        SDL_DestroyTexture(is->visual_texture);
    if (is->picture_texture)
        SDL_DestroyTexture(is->picture_texture);
    if (is->subtitle_texture)
        SDL_DestroyTexture(is->subtitle_texture);
    av_channel_layout_uninit(&is->audio_source_format.layout);
    av_channel_layout_uninit(&is->audio_filter_input.layout);
    av_channel_layout_uninit(&is->audio_device_format.layout);
    avfilter_graph_free(&is->audio_graph);
    // close_stream_component may have released these already; each of these calls leaves its
    // pointer null, so repeating it does no harm.
    swr_free(&is->resampler);
    av_freep(&is->resample_buffer);
    av_tx_uninit(&is->rdft_ctx);
    av_freep(&is->rdft_input);
    av_freep(&is->rdft_output);
    delete is;
}

// Looks for the next usable stream of the given type, starting after the last one tried, and
// switches to it. If the search comes round to its starting point, the current stream is kept.
void cycle_stream(VideoState *is, int codec_type)
{
    AVFormatContext *ic = is->format_ctx;
    int start_index, stream_index, old_index;
    int nb_streams = int(ic->nb_streams);
    AVProgram *p = nullptr;
    if (codec_type == AVMEDIA_TYPE_VIDEO) {
        start_index = is->last_video_index;
        old_index = is->video_index;
    } else if (codec_type == AVMEDIA_TYPE_AUDIO) {
        start_index = is->last_audio_index;
        old_index = is->audio_index;
    } else {
        start_index = is->last_subtitle_index;
        old_index = is->subtitle_index;
    }
    stream_index = start_index;
    // Audio and subtitles stay within the program of the current video, so a broadcast with
    // several channels doesn't mix them. From here on the indexes are positions in the program's
    // list: with streams 4, 5 and 7 and audio stream 5 last, the search starts at position 1 and
    // next tries position 2, stream 7.
    if (codec_type != AVMEDIA_TYPE_VIDEO && is->video_index != -1) {
        p = av_find_program_from_stream(ic, nullptr, is->video_index);
        if (p) {
            nb_streams = int(p->nb_stream_indexes);
            for (start_index = 0; start_index < nb_streams; start_index++)
                if (int(p->stream_index[start_index]) == stream_index)
                    break;
            // The last stream belongs to another program, so the search starts before the first
            // position and runs through the list once.
            if (start_index == nb_streams)
                start_index = -1;
            stream_index = start_index;
        }
    }
    for (;;) {
        if (++stream_index >= nb_streams) {
            // Subtitles have an off state after the last stream. Storing -1 makes the next call
            // start again at the first one.
            if (codec_type == AVMEDIA_TYPE_SUBTITLE) {
                stream_index = -1;
                is->last_subtitle_index = -1;
                goto the_end;
            }
            // With a start of -1 the comparison below could never match, so wrapping around would
            // loop for ever when there is no suitable stream.
            if (start_index == -1)
                return;
            stream_index = 0;
        }
        if (stream_index == start_index)
            return;
        AVStream *st = ic->streams[p ? p->stream_index[stream_index] : unsigned(stream_index)];
        if (st->codecpar->codec_type == codec_type) {
            // Audio streams for which probing found no sample rate or channels are passed over, as
            // no output could be opened for them.
            if (codec_type != AVMEDIA_TYPE_AUDIO ||
                (st->codecpar->sample_rate != 0 && st->codecpar->ch_layout.nb_channels != 0))
                goto the_end;
        }
    }
the_end:
    // Turns the position in the program back into a stream index of the file.
    if (p && stream_index != -1)
        stream_index = int(p->stream_index[stream_index]);
    av_log(nullptr, AV_LOG_INFO, "Switch %s stream from #%d to #%d\n",
           av_get_media_type_string(AVMediaType(codec_type)), old_index, stream_index);
    // The old stream must be gone first, because both would use the same decoder slot and packet
    // queue.
    close_stream_component(is, old_index);
    open_stream_component(is, stream_index);
}

// step counts chapters relative to the one playing. A target before the first chapter is raised to
// 0, and one past the last is ignored.
void seek_to_chapter(VideoState *is, int step)
{
    AVFormatContext *ic = is->format_ctx;
    if (!ic->nb_chapters)
        return;
    double master = master_clock_value(is);
    // Right after a seek the master clock has no value yet: start from the
    // seek's target.
    int64_t pos = std::isnan(master) ? is->seek_target.load() : int64_t(master * AV_TIME_BASE);
    int i;
    for (i = 0; i < int(ic->nb_chapters); i++) {
        AVChapter *ch = ic->chapters[i];
        // The first chapter that starts after pos lies one beyond the current one. With starts at
        // 0, 60 and 120 seconds and pos at 70, the loop stops at 2 and i becomes 1, so a step of 1
        // goes to 120 and -1 to 0.
        if (av_compare_ts(pos, AV_TIME_BASE_Q, ch->start, ch->time_base) < 0) {
            i--;
            break;
        }
    }
    i = FFMAX(i + step, 0);
    if (i >= int(ic->nb_chapters))
        return;
    av_log(nullptr, AV_LOG_VERBOSE, "Seeking to chapter %d.\n", i);
    request_seek(is, av_rescale_q(ic->chapters[i]->start, ic->chapters[i]->time_base, AV_TIME_BASE_Q), 0, 0);
}

namespace {

bool decoder_done(const AVStream *st, StreamDecoder *d, PlayerPacketQueue *q, PlayerFrameQueue *f)
{
    // finished holds the serial whose end the decoder has reached. A flush raises the queue's
    // serial, so an end reached before a seek no longer counts. The decoder being through isn't
    // enough: the last frames must have left the frame queue as well.
    return !st || (d->finished == q->serial && frameq_remaining(f) == 0);
}

// Each queue is locked on its own, so the sum may be slightly off while decoders are taking
// packets, which is good enough for a limit.
int64_t queued_bytes(VideoState *is)
{
    int64_t a = 0, v = 0, s = 0;
    pktq_sizes(&is->packets_audio, nullptr, &a, nullptr);
    pktq_sizes(&is->packets_video, nullptr, &v, nullptr);
    pktq_sizes(&is->packets_subtitle, nullptr, &s, nullptr);
    return a + v + s;
}

} // namespace

// Ends at fail on errors and on normal exit alike; ret tells the two apart, and a non-zero value
// there sends the quit event.
int read_thread_main(void *arg)
{
    auto *is = static_cast<VideoState *>(arg);
    AVFormatContext *ic = nullptr;
    int err, ret;
    int st_index[AVMEDIA_TYPE_NB];
    AVPacket *pkt = nullptr;
    int64_t stream_start_time;
    int pkt_in_play_range = 0;
    bool scan_all_pmts_set = false;
    int64_t pkt_ts;
    int status = 1;  // exit status of the quit event on a fatal end
    SDL_mutex *wait_mutex = SDL_CreateMutex();

    if (!wait_mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    std::fill(std::begin(st_index), std::end(st_index), -1);
    is->input_ended = 0;

    pkt = av_packet_alloc();
    if (!pkt) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate packet.\n");
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    ic = avformat_alloc_context();
    if (!ic) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate context.\n");
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // Set before the input is opened, so that closing the player can also interrupt a connection
    // attempt that hangs.
    ic->interrupt_callback.callback = read_interrupt_callback;
    ic->interrupt_callback.opaque = is;
    // This entry is a default and not the user's. It is taken out again after opening, as a
    // demuxer that doesn't know it would leave it behind and the check for unused options would
    // report it.
    if (!av_dict_get(lib_format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&lib_format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }
    // On failure avformat_open_input frees the context and sets ic to null, so the cleanup has
    // nothing to close. On success the dictionary holds the options nobody used.
    err = avformat_open_input(&ic, is->input_name, is->forced_format, &lib_format_opts);
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", is->input_name, vd::err_text(err).c_str());
        ret = -1;
        goto fail;
    }
    if (scan_all_pmts_set)
        av_dict_set(&lib_format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    remove_dict_keys(&lib_format_opts, lib_codec_opts);
    if ((ret = check_lib_opts_consumed(lib_format_opts)) < 0)
        goto fail;
    // From here the state owns the context and close_player_state closes it; the cleanup below
    // closes ic only while this is still null.
    is->format_ctx = ic;

    if (player.genpts)
        ic->flags |= AVFMT_FLAG_GENPTS;

    if (player.find_stream_info) {
        AVDictionary **opts = nullptr;
        // Probing can discover further streams, but the options array was sized before that. With
        // 2 streams before and 3 after, just 2 entries may be freed.
        unsigned orig_nb_streams = ic->nb_streams;
        if (probe_avopts_per_stream(ic, lib_codec_opts, &opts) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting up avformat_find_stream_info() options\n");
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        err = avformat_find_stream_info(ic, opts);
        for (unsigned i = 0; i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
        if (err < 0) {
            av_log(nullptr, AV_LOG_WARNING, "%s: could not find codec parameters\n", is->input_name);
            ret = -1;
            goto fail;
        }
    }
    // Probing a short file can run to its end. The mark is cleared so that the avio_feof test in
    // the loop doesn't take it for the end of playback.
    if (ic->pb)
        ic->pb->eof_reached = 0;

    // A negative value means automatic: byte seeking is used for formats whose timestamps may
    // jump, unless they forbid it or are ogg.
    if (player.seek_by_bytes < 0)
        player.seek_by_bytes = !(ic->iformat->flags & AVFMT_NO_BYTE_SEEK) && !!(ic->iformat->flags & AVFMT_TS_DISCONT) &&
                               strcmp("ogg", ic->iformat->name) != 0;
    // Where timestamps may jump, a gap over 10 seconds already counts as too large; elsewhere up
    // to an hour is accepted.
    is->max_frame_gap = (ic->iformat->flags & AVFMT_TS_DISCONT) ? 10.0 : 3600.0;

    if (!player.window_title) {
        if (const AVDictionaryEntry *t = av_dict_get(ic->metadata, "title", nullptr, 0))
            player.window_title = av_asprintf("%s - %s", t->value, is->input_name);
    }

    if (player.start_time != AV_NOPTS_VALUE) {
        // The position asked for counts from the beginning of the content: for a file starting at
        // 1.4 seconds, -ss 10 becomes 11.4. If the seek fails, playback still goes ahead after a
        // warning.
        int64_t timestamp = player.start_time;
        if (ic->start_time != AV_NOPTS_VALUE)
            timestamp += ic->start_time;
        ret = avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0);
        if (ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", is->input_name,
                   double(timestamp) / AV_TIME_BASE);
    }
    is->is_realtime = is_realtime_input(ic);
    if (player.show_status) {
        fprintf(stderr, "\x1b[2K\r");
        av_dump_format(ic, 0, is->input_name, 0);
    }

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        enum AVMediaType type = st->codecpar->codec_type;
        // Nothing is delivered until open_stream_component turns a stream on, so unused streams
        // cost no queue space.
        st->discard = AVDISCARD_ALL;
        st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
        // The first stream that matches the specifier is kept; later matches are not considered.
        if (type >= 0 && player.wanted_stream_spec[type] && st_index[type] == -1)
            if (avformat_match_stream_specifier(ic, st, player.wanted_stream_spec[type]) > 0)
                st_index[type] = int(i);
    }
    for (int i = 0; i < AVMEDIA_TYPE_NB; i++) {
        if (player.wanted_stream_spec[i] && st_index[i] == -1) {
            av_log(nullptr, AV_LOG_ERROR, "Stream specifier %s does not match any %s stream\n",
                   player.wanted_stream_spec[i], av_get_media_type_string(AVMediaType(i)));
            // No stream has this index, so av_find_best_stream finds nothing and the type stays
            // closed. Leaving -1 would let it choose freely and ignore what the user asked for.
            st_index[i] = INT_MAX;
        }
    }
    if (!player.video_disable)
        st_index[AVMEDIA_TYPE_VIDEO] =
            av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
    // The chosen video is passed as the related stream, so audio from the same program is
    // preferred. Subtitles follow the audio in the same way, or the video without audio, which
    // fixes the order of the three searches.
    if (!player.audio_disable)
        st_index[AVMEDIA_TYPE_AUDIO] = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                           st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
    if (!player.video_disable && !player.subtitle_disable)
        st_index[AVMEDIA_TYPE_SUBTITLE] =
            av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
                                st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO]
                                                                  : st_index[AVMEDIA_TYPE_VIDEO],
                                nullptr, 0);

    is->show_mode = player.show_mode;
    // The window size comes from the stream's parameters before the decoder opens, corrected by
    // the pixel aspect ratio. A width of 0 means the size is still unknown.
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) {
        AVStream *st = ic->streams[st_index[AVMEDIA_TYPE_VIDEO]];
        AVRational sar = av_guess_sample_aspect_ratio(ic, st, nullptr);
        if (st->codecpar->width)
            update_default_window_size(st->codecpar->width, st->codecpar->height, sar);
    }
    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0)
        open_stream_component(is, st_index[AVMEDIA_TYPE_AUDIO]);
    // Stays -1 without a video stream, so an unset show mode becomes the RDFT display for audio
    // files and for video that fails to open.
    ret = -1;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
        ret = open_stream_component(is, st_index[AVMEDIA_TYPE_VIDEO]);
    if (is->show_mode == SHOW_MODE_NONE)
        is->show_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_RDFT;
    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
        open_stream_component(is, st_index[AVMEDIA_TYPE_SUBTITLE]);

    // One working stream of audio or video is enough to go on; subtitles alone are not.
    if (is->video_index < 0 && is->audio_index < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to open file '%s' or configure filtergraph\n", is->input_name);
        ret = -1;
        goto fail;
    }
    if (player.infinite_buffer < 0 && is->is_realtime)
        player.infinite_buffer = 1;

    for (;;) {
        if (is->abort_requested)
            break;
        // The demuxer is told about a pause just once per change, which matters for network
        // protocols that send a command to the server.
        if (is->is_paused != is->was_paused) {
            is->was_paused = is->is_paused;
            if (is->is_paused)
                is->pause_result = av_read_pause(ic);
            else
                av_read_play(ic);
        }
        // These paused network inputs aren't read, so the loop only naps for 10 ms. As this comes
        // before the seek test, a seek made during the pause waits until playback resumes.
        if (is->is_paused && (!strcmp(ic->iformat->name, "rtsp") || (ic->pb && !strncmp(is->input_name, "mmsh:", 5)))) {
            SDL_Delay(10);
            continue;
        }
        // The acquire load pairs with the release store in request_seek, so the three values read
        // next belong together.
        if (is->seek_pending.load(std::memory_order_acquire)) {
            int64_t seek_target = is->seek_target;
            int64_t delta = is->seek_delta;
            int mode = is->seek_mode;
            // The bounds keep a relative seek from landing on the wrong side of where it began.
            // Going 10 seconds forward to 60000000 sets the minimum to 50000002, just past the old
            // position 50000000; going back 10 seconds to 40000000 sets the maximum to 49999998. A
            // delta of 0 leaves both ends open.
            int64_t seek_min = delta > 0 ? seek_target - delta + 2 : INT64_MIN;
            int64_t seek_max = delta < 0 ? seek_target - delta - 2 : INT64_MAX;
            ret = avformat_seek_file(ic, -1, seek_min, seek_target, seek_max, mode);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "%s: error while seeking\n", ic->url);
            } else {
                // Flushing drops the packets from before the seek and raises the serial, by which
                // the frames already decoded from them are recognised as old.
                if (is->audio_index >= 0)
                    pktq_flush(&is->packets_audio);
                if (is->subtitle_index >= 0)
                    pktq_flush(&is->packets_subtitle);
                if (is->video_index >= 0)
                    pktq_flush(&is->packets_video);
                // A byte position says nothing about time, so the external clock is left
                // undefined.
                if (mode & AVSEEK_FLAG_BYTE)
                    clock_set(&is->clock_external, NAN, 0);
                else
                    clock_set(&is->clock_external, seek_target / double(AV_TIME_BASE), 0);
            }
            // Cleared after the seek is done, since request_seek overwrites its values as soon as
            // it sees 0 here.
            is->seek_pending = 0;
            // The flush removed the cover picture too, so it has to be queued again.
            is->attachments_wanted = 1;
            is->input_ended = 0;
            // While paused nothing would be redrawn, so one frame is stepped to show the new
            // position.
            if (is->is_paused)
                step_one_frame(is);
        }
        if (is->attachments_wanted) {
            AVStream *vst = is->video_stream;
            if (vst && (vst->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                // Takes a new reference, as the picture stays with the stream for later seeks. The
                // end marker after it makes the decoder give out this single frame without waiting
                // for more.
                if ((ret = av_packet_ref(pkt, &vst->attached_pic)) < 0)
                    goto fail;
                pktq_put(&is->packets_video, pkt);
                pktq_put_end_marker(&is->packets_video, pkt, is->video_index);
            }
            is->attachments_wanted = 0;
        }
        {
            int64_t total = queued_bytes(is);
            // Reading pauses when the queues together exceed MAX_QUEUE_SIZE or when each stream
            // has enough. One starved stream keeps the reader going until the size limit steps in.
            bool full = total > MAX_QUEUE_SIZE ||
                        (queue_has_enough(is->audio_stream, is->audio_index, &is->packets_audio) &&
                         queue_has_enough(is->video_stream, is->video_index, &is->packets_video) &&
                         queue_has_enough(is->subtitle_stream, is->subtitle_index, &is->packets_subtitle));
            if (player.infinite_buffer >= 1) {
                // Unlimited buffering still stops at a hard cap.
                full = total > HARD_QUEUE_CAP;
                // exchange returns the previous value, so the warning appears once and not on each
                // pass.
                if (full && !is->queue_cap_warned.exchange(1))
                    av_log(nullptr, AV_LOG_WARNING, "Input buffer reached %" PRId64 " bytes; reading waits\n", total);
            }
            if (full) {
                SDL_LockMutex(wait_mutex);
                // Decoders and request_seek signal read_wakeup without holding this mutex, so a
                // signal can arrive just before the wait. The timeout limits such a delay to 10
                // ms.
                SDL_CondWaitTimeout(is->read_wakeup, wait_mutex, 10);
                SDL_UnlockMutex(wait_mutex);
                continue;
            }
        }
        if (!is->is_paused &&
            decoder_done(is->audio_stream, &is->decoder_audio, &is->packets_audio, &is->frames_audio) &&
            decoder_done(is->video_stream, &is->decoder_video, &is->packets_video, &is->frames_video)) {
            int loop = player.loop;
            // 1 means that this was the last pass, 0 and negative values repeat without end. A
            // loop of 3 goes to 2 and seeks, then to 1 and seeks, then stops: three plays in all.
            if (loop != 1 && (!loop || (loop > 0 ? --loop : loop))) {
                player.loop = loop;
                request_seek(is, player.start_time != AV_NOPTS_VALUE ? player.start_time : 0, 0, 0);
            } else if (player.autoexit) {
                // The non-zero ret triggers the quit event, while status 0 marks it as a normal
                // end.
                ret = AVERROR_EOF;
                status = 0;
                goto fail;
            }
        }
        ret = av_read_frame(ic, pkt);
        if (ret < 0) {
            // av_read_frame leaves pkt blank on failure, so it can serve as the marker, and each
            // put blanks it again. input_ended makes sure that the markers go out once per end,
            // although the loop keeps coming back here.
            if ((ret == AVERROR_EOF || (ic->pb && avio_feof(ic->pb))) && !is->input_ended) {
                if (is->video_index >= 0)
                    pktq_put_end_marker(&is->packets_video, pkt, is->video_index);
                if (is->audio_index >= 0)
                    pktq_put_end_marker(&is->packets_audio, pkt, is->audio_index);
                if (is->subtitle_index >= 0)
                    pktq_put_end_marker(&is->packets_subtitle, pkt, is->subtitle_index);
                is->input_ended = 1;
            }
            // After an input error the thread either quits with status 1 under -autoexit, or
            // leaves the loop with ret set to 0, so the player stays open for what is still
            // queued.
            if (ic->pb && ic->pb->error) {
                if (player.autoexit)
                    goto fail;
                break;
            }
            // At the end of the input the thread stays alive, as a seek or a newly opened stream
            // can give it work again.
            SDL_LockMutex(wait_mutex);
            SDL_CondWaitTimeout(is->read_wakeup, wait_mutex, 10);
            SDL_UnlockMutex(wait_mutex);
            continue;
        }
        is->input_ended = 0;
        if (player.show_status && (ic->streams[pkt->stream_index]->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED)) {
            char title[96];
            fprintf(stderr, "\x1b[2K\r");
            snprintf(title, sizeof(title), "\r  New metadata for stream %d", pkt->stream_index);
            log_dictionary(nullptr, ic->streams[pkt->stream_index]->metadata, title, "    ", AV_LOG_INFO);
        }
        ic->streams[pkt->stream_index]->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
        stream_start_time = ic->streams[pkt->stream_index]->start_time;
        pkt_ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        // Tests whether the packet lies within -t, counted from the -ss position. With a time base
        // of 1/90000, a stream start of 90000 and a timestamp of 1170000, the packet is 12 seconds
        // in; less a start of 5 that gives 7, which fits a duration of 10. Later packets are
        // dropped while reading goes on.
        pkt_in_play_range =
            player.play_duration == AV_NOPTS_VALUE ||
            (pkt_ts - (stream_start_time != AV_NOPTS_VALUE ? stream_start_time : 0)) *
                        av_q2d(ic->streams[pkt->stream_index]->time_base) -
                    double(player.start_time != AV_NOPTS_VALUE ? player.start_time : 0) / 1000000 <=
                 double(player.play_duration) / 1000000;
        if (pkt->stream_index == is->audio_index && pkt_in_play_range) {
            pktq_put(&is->packets_audio, pkt);
        } else if (pkt->stream_index == is->video_index && pkt_in_play_range &&
                   !(is->video_stream.load()->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            pktq_put(&is->packets_video, pkt);
        } else if (pkt->stream_index == is->subtitle_index && pkt_in_play_range) {
            pktq_put(&is->packets_subtitle, pkt);
        } else {
            // A packet nobody takes must be released here, since the next read fills the same pkt.
            av_packet_unref(pkt);
        }
    }
    ret = 0;
fail:
    // Closes the context only if it was never handed to the state, so it is not closed twice.
    if (ic && !is->format_ctx)
        avformat_close_input(&ic);
    av_packet_free(&pkt);
    // A plain abort gets here with ret 0 and sends no event, because the player is already being
    // closed.
    if (ret != 0)
        push_quit_event(is, status);
    if (wait_mutex)
        SDL_DestroyMutex(wait_mutex);
    return 0;
}
