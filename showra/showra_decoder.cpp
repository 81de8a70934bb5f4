// showra: the stream decoders, their threads, and the audio and video filter
// graphs between the decoders and the frame queues.
#include "showra/showra_core.h"

#include <cmath>
#include <cstring>

// Pairs of formats that share one memory layout on a little-endian machine. The library names the
// bytes in memory order, while SDL's 8888 names run from the highest bits down, so bytes B, G, R,
// A are SDL's ARGB8888. A wrong pairing would not fail, it would swap colours on the screen.
const PixelFormatMapRow pixel_format_map[19] = {
    {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},
    {AV_PIX_FMT_RGB444LE, SDL_PIXELFORMAT_RGB444},
    {AV_PIX_FMT_RGB555LE, SDL_PIXELFORMAT_RGB555},
    {AV_PIX_FMT_BGR555LE, SDL_PIXELFORMAT_BGR555},
    {AV_PIX_FMT_RGB565LE, SDL_PIXELFORMAT_RGB565},
    {AV_PIX_FMT_BGR565LE, SDL_PIXELFORMAT_BGR565},
    {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},
    {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},
    {AV_PIX_FMT_BGR0, SDL_PIXELFORMAT_RGB888},
    {AV_PIX_FMT_RGB0, SDL_PIXELFORMAT_BGR888},
    {AV_PIX_FMT_0BGR, SDL_PIXELFORMAT_RGBX8888},
    {AV_PIX_FMT_0RGB, SDL_PIXELFORMAT_BGRX8888},
    {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_ARGB8888},
    {AV_PIX_FMT_ABGR, SDL_PIXELFORMAT_RGBA8888},
    {AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_ABGR8888},
    {AV_PIX_FMT_ARGB, SDL_PIXELFORMAT_BGRA8888},
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},
    {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},
};

// Identical receive errors in a row after which the decoder stops asking.
static constexpr int MAX_REPEATED_RECEIVE_ERRORS = 4;

// Can be called from a decoder thread: SDL_PushEvent copies the event into SDL's own locked queue,
// so the local variable may go out of scope at once. The main thread then does the actual exit.
void push_quit_event(VideoState *is, int status)
{
    SDL_Event event = {};
    event.type = PLAYER_QUIT_EVENT;
    event.user.data1 = is;
    event.user.code = status;
    SDL_PushEvent(&event);
}

std::string channel_layout_text(const AVChannelLayout *layout)
{
    AVBPrint bp;
    // An unlimited buffer grows with the text, so layouts with many channels are not cut off.
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    av_channel_layout_describe_bprint(layout, &bp);
    // The buffer is incomplete if it could not grow; the result is then an empty string rather
    // than half a description.
    std::string text = av_bprint_is_complete(&bp) ? std::string(bp.str, bp.len) : std::string();
    av_bprint_finalize(&bp, nullptr);
    return text;
}

// ---------------------------------------------------------------------------
// Decoder

int decoder_init(StreamDecoder *d, AVCodecContext *avctx, PlayerPacketQueue *queue, SDL_cond *empty_cond)
{
    // The packet is allocated before anything is stored, so on failure the decoder has not taken
    // over avctx and the caller still has to free it. After success decoder_release frees both.
    d->packet = av_packet_alloc();
    if (!d->packet)
        return AVERROR(ENOMEM);
    d->codec = avctx;
    d->queue = queue;
    d->queue_empty_cond = empty_cond;
    d->start_pts = AV_NOPTS_VALUE;
    d->start_time_base = {0, 1};
    d->next_pts = AV_NOPTS_VALUE;
    d->next_time_base = {0, 1};
    // No packet has been taken yet. The first packet's serial will differ from -1, which makes
    // decoder_next_frame go through its new-serial branch and load next_pts from start_pts. A
    // caller that wants another start_pts has to set it after this call, as it is reset here.
    d->packet_serial = -1;
    d->finished = 0;
    d->holds_packet = 0;
    d->thread = nullptr;
    return 0;
}

int decoder_start(StreamDecoder *d, int (*fn)(void *), const char *thread_name, void *arg)
{
    // A queue begins in the aborted state, and decoder_next_frame gives up as soon as it sees that
    // flag, so the queue has to be started before the thread exists.
    pktq_start(d->queue);
    d->thread = SDL_CreateThread(fn, thread_name, arg);
    if (!d->thread) {
        av_log(nullptr, AV_LOG_ERROR, "SDL_CreateThread(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Ends the decoder thread and empties its packet queue. The order matters: the abort flag is
// raised first, then the thread is woken in case it waits for a free frame slot, then it is
// joined. Waiting without the wake-up could block for good.
void decoder_stop(StreamDecoder *d, PlayerFrameQueue *fq)
{
    pktq_abort(d->queue);
    frameq_signal(fq);
    SDL_WaitThread(d->thread, nullptr);
    d->thread = nullptr;
    // Flushed after the join, when the decoder thread can no longer take packets from the queue.
    pktq_flush(d->queue);
}

void decoder_release(StreamDecoder *d)
{
    av_packet_free(&d->packet);
    avcodec_free_context(&d->codec);
}

// Reads back the file position that decoder_next_frame attached to the packet, for codecs that
// pass opaque_ref on to their frames. Gives -1 when there is no such buffer or it is too small to
// hold the value.
static int64_t frame_position(const AVFrame *frame)
{
    if (frame->opaque_ref && frame->opaque_ref->size >= int(sizeof(int64_t))) {
        int64_t pos;
        std::memcpy(&pos, frame->opaque_ref->data, sizeof(pos));
        return pos;
    }
    return -1;
}

// Returns 1 with a frame or subtitle, 0 when the stream has been drained, and a negative value
// when the thread should stop. Each turn first asks the codec for output that is already waiting,
// and feeds it one more packet when there is none. Subtitles skip the first half, as their
// decoding call takes a packet and gives the result at once.
int decoder_next_frame(StreamDecoder *d, AVFrame *frame, AVSubtitle *sub)
{
    int ret = AVERROR(EAGAIN);
    const int media = d->codec->codec_type;
    for (;;) {
        // Output is taken while the codec still works on the queue's current serial. After a flush
        // of the queue the serials differ, and frames left in the codec belong to the old
        // position, so they are skipped.
        if (d->queue->serial == d->packet_serial) {
            int last_error = 0, repeats = 0;
            do {
                if (d->queue->aborted)
                    return -1;
                switch (media) {
                case AVMEDIA_TYPE_VIDEO:
                    ret = avcodec_receive_frame(d->codec, frame);
                    if (ret >= 0) {
                        // With -1 the library's best guess is used, with 0 the timestamp of the
                        // packet, and with another value the codec's own pts stays as it is.
                        if (player.decoder_reorder_pts == -1)
                            frame->pts = frame->best_effort_timestamp;
                        else if (!player.decoder_reorder_pts)
                            frame->pts = frame->pkt_dts;
                    }
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ret = avcodec_receive_frame(d->codec, frame);
                    if (ret >= 0) {
                        // Audio times are counted in samples from here on, so a frame's end is its
                        // pts plus its sample count. For example, 500 ms at 48000 Hz becomes
                        // 24000, and with 1024 samples next_pts is 25024. A following frame
                        // without a timestamp gets that value, so gaps in the timestamps do not
                        // break the timeline.
                        AVRational tb = {1, frame->sample_rate};
                        if (frame->pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(frame->pts, d->codec->pkt_timebase, tb);
                        else if (d->next_pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(d->next_pts, d->next_time_base, tb);
                        // With neither a timestamp nor a prediction, pts stays unset and next_pts
                        // is left alone.
                        if (frame->pts != AV_NOPTS_VALUE) {
                            d->next_pts = frame->pts + frame->nb_samples;
                            d->next_time_base = tb;
                        }
                    }
                    break;
                default:
                    break;
                }
                if (ret == AVERROR_EOF) {
                    // Records which serial has ended, not just that something ended, so an end
                    // reached before a seek is not taken for the end of the new position.
                    d->finished = d->packet_serial;
                    // A drained codec accepts no more packets until it is flushed; this makes it
                    // usable again after a seek or a loop.
                    avcodec_flush_buffers(d->codec);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
                // Any other error is retried right away. The count restarts at 1 when the error
                // code changes, so the fourth identical error in a row is turned into EAGAIN,
                // which ends this loop.
                if (ret != AVERROR(EAGAIN)) {
                    // The same error again and again: stop asking and take
                    // the next packet.
                    repeats = ret == last_error ? repeats + 1 : 1;
                    last_error = ret;
                    if (repeats >= MAX_REPEATED_RECEIVE_ERRORS)
                        ret = AVERROR(EAGAIN);
                }
            } while (ret != AVERROR(EAGAIN));
        }

        do {
            int count = 0;
            // An empty queue is announced before the blocking read below, so that whoever fills it
            // can wake up and deliver packets.
            pktq_sizes(d->queue, &count, nullptr, nullptr);
            if (count == 0)
                SDL_CondSignal(d->queue_empty_cond);
            // A held packet goes in again before a new one is read. Its serial is still in
            // packet_serial, so the check below can still discard it if the queue was flushed in
            // the meantime.
            if (d->holds_packet) {
                d->holds_packet = 0;
            } else {
                int old_serial = d->packet_serial;
                // Blocks until a packet arrives and stores that packet's serial. A negative result
                // means the queue was aborted.
                if (pktq_get(d->queue, d->packet, 1, &d->packet_serial) < 0)
                    return -1;
                // The first packet of a new serial does not continue the previous ones, so the
                // codec's reference frames, the end mark and the predicted audio time are all
                // reset before it is sent.
                if (old_serial != d->packet_serial) {
                    avcodec_flush_buffers(d->codec);
                    d->finished = 0;
                    d->next_pts = d->start_pts;
                    d->next_time_base = d->start_time_base;
                }
            }
            // A packet from before the latest flush is dropped here, and the loop goes on until
            // one of the current serial turns up.
            if (d->queue->serial == d->packet_serial)
                break;
            av_packet_unref(d->packet);
        } while (true);

        if (media == AVMEDIA_TYPE_SUBTITLE) {
            int got = 0;
            ret = avcodec_decode_subtitle2(d->codec, sub, &got, d->packet);
            if (ret < 0) {
                ret = AVERROR(EAGAIN);
            } else {
                // A packet without data asks the decoder to drain, and one call gives at most one
                // subtitle. The empty packet is therefore used again until nothing comes out,
                // which then counts as the end of the stream. The unref below does not disturb
                // this, since the packet stays without data.
                if (got && !d->packet->data)
                    d->holds_packet = 1;
                ret = got ? 0 : (d->packet->data ? AVERROR(EAGAIN) : AVERROR_EOF);
            }
            av_packet_unref(d->packet);
            if (ret == 0)
                return 1;
            if (ret == AVERROR_EOF) {
                d->finished = d->packet_serial;
                return 0;
            }
        } else {
            // The packet's position travels with it as a small buffer, to be read later by
            // frame_position. Packets without a buffer, such as the empty one that starts
            // draining, are left alone.
            if (d->packet->buf && !d->packet->opaque_ref) {
                d->packet->opaque_ref = av_buffer_allocz(sizeof(int64_t));
                if (!d->packet->opaque_ref)
                    return AVERROR(ENOMEM);
                std::memcpy(d->packet->opaque_ref->data, &d->packet->pos, sizeof(int64_t));
            }
            // Results other than EAGAIN are not looked at: the packet is released, and a damaged
            // one costs its own content while decoding goes on with the next.
            if (avcodec_send_packet(d->codec, d->packet) == AVERROR(EAGAIN)) {
                av_log(d->codec, AV_LOG_ERROR,
                       "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
                // The codec did not take the packet, so it is kept and sent again on the next
                // turn, after another attempt to receive frames.
                d->holds_packet = 1;
            } else {
                av_packet_unref(d->packet);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Filter graphs

int link_filter_chain(AVFilterGraph *graph, const char *filtergraph, AVFilterContext *source, AVFilterContext *sink)
{
    int ret;
    // The number of filters before the text is parsed. The loop below uses it to move the new ones
    // to the front: with four filters a b c d and two parsed ones x y, the order becomes x y c d a
    // b. Only the array order changes, not the links.
    unsigned nb_filters = graph->nb_filters;
    AVFilterInOut *outputs = nullptr, *inputs = nullptr;
    if (filtergraph) {
        outputs = avfilter_inout_alloc();
        inputs = avfilter_inout_alloc();
        if (!outputs || !inputs) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        // The names are seen from the text: its open input is called "in" and is fed by an output
        // of the graph, the source. That is why "in" belongs to outputs and "out" to inputs.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        // Parsing takes both lists by address and updates them to what is still unconnected, so
        // the cleanup at the end frees whatever remains, on success as well.
        if ((ret = avfilter_graph_parse_ptr(graph, filtergraph, &inputs, &outputs, nullptr)) < 0)
            goto fail;
    } else {
        // Without a filter text the source feeds the sink directly.
        if ((ret = avfilter_link(source, 0, sink, 0)) < 0)
            goto fail;
    }
    // The filters of the text come first.
    for (unsigned i = 0; i < graph->nb_filters - nb_filters; i++)
        FFSWAP(AVFilterContext *, graph->filters[i], graph->filters[i + nb_filters]);
    // Checks the finished graph and negotiates the formats of all links, so every filter must be
    // in place and linked by now.
    ret = avfilter_graph_config(graph, nullptr);
fail:
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return ret;
}

std::vector<AVPixelFormat> sink_pixel_formats(const uint32_t *texture_formats, int nb)
{
    std::vector<AVPixelFormat> out;
    for (int i = 0; i < nb; i++)
        for (const auto &row : pixel_format_map)
            if (texture_formats[i] == row.texture_format) {
                // The first matching row is enough. Texture formats with no row are left out, so
                // the result may be shorter than the input or empty, a case setup_video_filters
                // handles.
                out.push_back(row.format);
                break;
            }
    return out;
}

// Chooses filters from the rotation angle, with one degree of tolerance, and from the signs of the
// matrix, which reveal mirroring. Quarter and half turns use transpose and flips, which only move
// pixels; the general rotate filter is left for other angles.
std::vector<InsertedFilter> autorotate_filters(const int32_t *matrix)
{
    std::vector<InsertedFilter> out;
    double theta = display_rotation_degrees(matrix);
    if (std::fabs(theta - 90) < 1.0) {
        // A quarter turn with or without mirroring has the same angle, so the sign of matrix[3]
        // picks between the two transposes.
        out.push_back({"transpose", "showra_transpose", matrix[3] > 0 ? "cclock_flip" : "clock"});
    } else if (std::fabs(theta - 180) < 1.0) {
        // Half a turn is a flip on both axes, each added if its scale entry is negative. With both
        // negative the list is hflip, vflip; as each new filter feeds the previous one, pictures
        // pass through vflip first, which gives the same result.
        if (matrix[0] < 0)
            out.push_back({"hflip", "showra_hflip", ""});
        if (matrix[4] < 0)
            out.push_back({"vflip", "showra_vflip", ""});
    } else if (std::fabs(theta - 270) < 1.0) {
        out.push_back({"transpose", "showra_transpose", matrix[3] < 0 ? "clock_flip" : "cclock"});
    } else if (std::fabs(theta) > 1.0) {
        char buf[64];
        // The filter wants radians and evaluates the expression itself: 45 degrees is passed as
        // "45.000000*PI/180".
        snprintf(buf, sizeof(buf), "%f*PI/180", theta);
        out.push_back({"rotate", "showra_rotate", buf});
    } else if (matrix && matrix[4] < 0) {
        // No rotation, yet a negative vertical scale: the picture is stored upside down.
        out.push_back({"vflip", "showra_vflip", ""});
    }
    return out;
}

// "key=value:key=value" of a dictionary, with one key renamed.
static std::string dict_option_text(const AVDictionary *dict, const char *rename_from, const char *rename_to)
{
    // For example, sws_flags=bicubic and threads=2, with sws_flags renamed to flags, give
    // "flags=bicubic:threads=2". An empty dictionary gives an empty string.
    std::string text;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(dict, e))) {
        text += rename_from && !strcmp(e->key, rename_from) ? rename_to : e->key;
        text += '=';
        text += e->value;
        text += ':';
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// Builds and configures buffer source, user filters, rotation filters and buffer sink in the given
// graph. The graph stays the caller's, also on failure, and the two end points are stored in the
// state only once everything has worked.
int setup_video_filters(AVFilterGraph *graph, VideoState *is, const char *vfilters, AVFrame *frame)
{
    AVStream *st = is->video_stream;
    AVCodecParameters *codecpar = st->codecpar;
    AVRational fr = av_guess_frame_rate(is->format_ctx, st, nullptr);
    AVFilterContext *filt_src = nullptr, *filt_out = nullptr, *last_filter = nullptr;
    AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
    int ret;
    if (!par)
        return AVERROR(ENOMEM);

    // The sink may produce only what the renderer can show as a texture, so any conversion happens
    // inside the graph.
    std::vector<AVPixelFormat> formats = sink_pixel_formats(player.renderer_info.texture_formats,
                                                            int(player.renderer_info.num_texture_formats));
    if (formats.empty()) {
        // No renderer (the display is off): any mapped format will do.
        for (const auto &row : pixel_format_map)
            formats.push_back(row.format);
    }
    std::string sws_flags = dict_option_text(lib_scale_opts, "sws_flags", "flags");
    graph->scale_sws_opts = av_strdup(sws_flags.c_str());

    filt_src = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffer"), "showra_buffer");
    if (!filt_src) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    par->format = frame->format;
    par->time_base = st->time_base;
    par->width = frame->width;
    par->height = frame->height;
    par->sample_aspect_ratio = codecpar->sample_aspect_ratio;
    // Copied as ints: a file can set values outside these enums.
    vd::copy_enum(par->color_space, frame->colorspace);
    vd::copy_enum(par->color_range, frame->color_range);
    vd::copy_enum(par->alpha_mode, frame->alpha_mode);
    par->frame_rate = fr;
    // Borrowed from the frame: setting the parameters makes the source take its own reference, and
    // freeing par later releases just the struct.
    par->hw_frames_ctx = frame->hw_frames_ctx;
    if ((ret = av_buffersrc_parameters_set(filt_src, par)) < 0)
        goto fail;
    if ((ret = avfilter_init_dict(filt_src, nullptr)) < 0)
        goto fail;

    filt_out = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffersink"), "showra_buffersink");
    if (!filt_out) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    {
        static const int colorspaces[] = {AVCOL_SPC_BT709, AVCOL_SPC_BT470BG, AVCOL_SPC_SMPTE170M};
        static const int alphamodes[] = {AVALPHA_MODE_UNSPECIFIED, AVALPHA_MODE_STRAIGHT};
        if ((ret = av_opt_set_array(filt_out, "pixel_formats", AV_OPT_SEARCH_CHILDREN, 0, unsigned(formats.size()),
                                    AV_OPT_TYPE_PIXEL_FMT, formats.data())) < 0)
            goto fail;
        // The SDL textures know these colour spaces only; a renderer object takes any.
        if (!player.vk_renderer && (ret = av_opt_set_array(filt_out, "colorspaces", AV_OPT_SEARCH_CHILDREN, 0, 3,
                                                           AV_OPT_TYPE_INT, colorspaces)) < 0)
            goto fail;
        if ((ret = av_opt_set_array(filt_out, "alphamodes", AV_OPT_SEARCH_CHILDREN, 0, 2, AV_OPT_TYPE_INT,
                                    alphamodes)) < 0)
            goto fail;
    }
    if ((ret = avfilter_init_dict(filt_out, nullptr)) < 0)
        goto fail;

    // The chain is built backwards from the sink: last_filter is the filter whose input is still
    // open, and it ends up as the target of the user's filters. Rotation therefore comes after
    // them.
    last_filter = filt_out;
    if (player.autorotate) {
        const int32_t *matrix = nullptr;
        // A matrix on the frame itself wins over the one stored for the whole stream.
        if (AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX))
            matrix = reinterpret_cast<const int32_t *>(sd->data);
        if (!matrix)
            if (const AVPacketSideData *psd = av_packet_side_data_get(
                    codecpar->coded_side_data, codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX))
                matrix = reinterpret_cast<const int32_t *>(psd->data);
        for (const InsertedFilter &f : autorotate_filters(matrix)) {
            AVFilterContext *ctx = nullptr;
            ret = avfilter_graph_create_filter(&ctx, avfilter_get_by_name(f.filter), f.name,
                                               f.args.empty() ? nullptr : f.args.c_str(), nullptr, graph);
            if (ret < 0)
                goto fail;
            if ((ret = avfilter_link(ctx, 0, last_filter, 0)) < 0)
                goto fail;
            last_filter = ctx;
        }
    }
    if ((ret = link_filter_chain(graph, vfilters, filt_src, last_filter)) < 0)
        goto fail;
    is->video_filter_in = filt_src;
    is->video_filter_out = filt_out;
fail:
    av_freep(&par);
    return ret;
}

// Replaces the state's audio graph with a new one for the format in audio_filter_input, which must
// be filled in beforehand. With force_output the sink is also tied to the device's rate and
// layout, so the graph does the conversion.
int setup_audio_filters(VideoState *is, const char *afilters, int force_output)
{
    int ret;
    AVFilterContext *filt_asrc = nullptr, *filt_asink = nullptr;
    AVBufferSrcParameters *par = nullptr;
    std::string swr_opts;
    // This also frees the filters inside, so the old audio_filter_in and audio_filter_out must not
    // be used until they are set again below.
    avfilter_graph_free(&is->audio_graph);
    if (!(is->audio_graph = avfilter_graph_alloc()))
        return AVERROR(ENOMEM);
    is->audio_graph->nb_threads = player.filter_nbthreads;

    swr_opts = dict_option_text(lib_resample_opts, nullptr, nullptr);
    av_opt_set(is->audio_graph, "aresample_swr_opts", swr_opts.c_str(), 0);

    // The layout goes to the source as a layout, never as cut text.
    filt_asrc = avfilter_graph_alloc_filter(is->audio_graph, avfilter_get_by_name("abuffer"), "showra_abuffer");
    par = av_buffersrc_parameters_alloc();
    if (!filt_asrc || !par) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    par->format = is->audio_filter_input.sample_format;
    par->sample_rate = is->audio_filter_input.rate;
    par->time_base = {1, is->audio_filter_input.rate};
    if ((ret = av_channel_layout_copy(&par->ch_layout, &is->audio_filter_input.layout)) < 0)
        goto end;
    ret = av_buffersrc_parameters_set(filt_asrc, par);
    // The copied layout may own memory, and freeing par does not release it. It is dropped here,
    // before the result is checked, so that both outcomes are covered.
    av_channel_layout_uninit(&par->ch_layout);
    if (ret < 0)
        goto end;
    if ((ret = avfilter_init_dict(filt_asrc, nullptr)) < 0)
        goto end;

    filt_asink = avfilter_graph_alloc_filter(is->audio_graph, avfilter_get_by_name("abuffersink"),
                                             "showra_abuffersink");
    if (!filt_asink) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    {
        // Interleaved 16-bit samples are required whether or not the output is forced.
        static const AVSampleFormat s16[] = {AV_SAMPLE_FMT_S16};
        if ((ret = av_opt_set_array(filt_asink, "sample_formats", AV_OPT_SEARCH_CHILDREN, 0, 1,
                                    AV_OPT_TYPE_SAMPLE_FMT, s16)) < 0)
            goto end;
        if (force_output) {
            int rate = is->audio_device_format.rate;
            if ((ret = av_opt_set_array(filt_asink, "channel_layouts", AV_OPT_SEARCH_CHILDREN, 0, 1,
                                        AV_OPT_TYPE_CHLAYOUT, &is->audio_device_format.layout)) < 0)
                goto end;
            if ((ret = av_opt_set_array(filt_asink, "samplerates", AV_OPT_SEARCH_CHILDREN, 0, 1, AV_OPT_TYPE_INT,
                                        &rate)) < 0)
                goto end;
        }
    }
    if ((ret = avfilter_init_dict(filt_asink, nullptr)) < 0)
        goto end;
    if ((ret = link_filter_chain(is->audio_graph, afilters, filt_asrc, filt_asink)) < 0)
        goto end;
    is->audio_filter_in = filt_asrc;
    is->audio_filter_out = filt_asink;
end:
    av_freep(&par);
    // On failure the state is left with no graph rather than a half-built one.
    if (ret < 0)
        avfilter_graph_free(&is->audio_graph);
    return ret;
}

// Besides a real format change, a new serial also asks for a rebuild, which throws away samples
// the old filters still held from before a seek. For mono, packed and planar samples lie in memory
// the same way, so S16 and S16P count as equal there; with two channels they differ.
bool audio_graph_needs_rebuild(const AudioFormatParams &in, const AVFrame *frame, int last_serial, int serial)
{
    const int frame_ch = frame->ch_layout.nb_channels;
    const int in_ch = in.layout.nb_channels;
    bool format_differs;
    if (in_ch == 1 && frame_ch == 1)
        format_differs = av_get_packed_sample_fmt(AVSampleFormat(in.sample_format)) !=
                         av_get_packed_sample_fmt(AVSampleFormat(frame->format));
    else
        format_differs = in_ch != frame_ch || in.sample_format != frame->format;
    return format_differs || av_channel_layout_compare(&in.layout, &frame->ch_layout) ||
           in.rate != frame->sample_rate || last_serial != serial;
}

// ---------------------------------------------------------------------------
// Decoder threads

static int audio_decoder_loop(VideoState *is)
{
    AVFrame *frame = av_frame_alloc();
    int last_serial = -1, ret = 0;
    if (!frame)
        return AVERROR(ENOMEM);
    // Each turn decodes one frame, rebuilds the graph if needed, pushes the frame in and moves all
    // finished output to the frame queue. A negative result from the decoder or an aborted frame
    // queue ends the thread.
    do {
        int got = decoder_next_frame(&is->decoder_audio, frame, nullptr);
        if (got < 0)
            break;
        if (got) {
            if (audio_graph_needs_rebuild(is->audio_filter_input, frame, last_serial, is->decoder_audio.packet_serial)) {
                std::string old_layout = channel_layout_text(&is->audio_filter_input.layout);
                std::string new_layout = channel_layout_text(&frame->ch_layout);
                av_log(nullptr, AV_LOG_DEBUG,
                       "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s "
                       "layout:%s serial:%d\n",
                       is->audio_filter_input.rate, is->audio_filter_input.layout.nb_channels,
                       name_or_none(av_get_sample_fmt_name(AVSampleFormat(is->audio_filter_input.sample_format))),
                       old_layout.c_str(), last_serial, frame->sample_rate, frame->ch_layout.nb_channels,
                       name_or_none(av_get_sample_fmt_name(AVSampleFormat(frame->format))), new_layout.c_str(),
                       is->decoder_audio.packet_serial);
                // The new input format is stored before the graph is built, because
                // setup_audio_filters reads it from there.
                is->audio_filter_input.sample_format = frame->format;
                if ((ret = av_channel_layout_copy(&is->audio_filter_input.layout, &frame->ch_layout)) < 0)
                    break;
                is->audio_filter_input.rate = frame->sample_rate;
                last_serial = is->decoder_audio.packet_serial;
                if ((ret = setup_audio_filters(is, player.audio_filters, 1)) < 0)
                    break;
            }
            // The source takes over the frame's data and leaves the frame empty, so the same
            // object can receive the output below.
            if ((ret = av_buffersrc_add_frame(is->audio_filter_in, frame)) < 0)
                break;
            // One input frame can give none, one or several output frames. EAGAIN ends this loop
            // normally: the graph wants more input, and the outer condition lets it pass.
            while ((ret = av_buffersink_get_frame_flags(is->audio_filter_out, frame, 0)) >= 0) {
                AVRational tb = av_buffersink_get_time_base(is->audio_filter_out);
                QueuedFrame *af = frameq_wait_writable(&is->frames_audio);
                if (!af)
                    goto the_end;
                // The sink has its own time base, which can differ from the decoder's, so seconds
                // are computed from that one. A missing timestamp becomes NAN.
                af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
                af->position = frame_position(frame);
                af->serial = is->decoder_audio.packet_serial;
                af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});
                av_frame_move_ref(af->frame, frame);
                frameq_push(&is->frames_audio);
                // The queue was flushed while these samples were being filtered; the rest of the
                // output belongs to the old position and is not worth queuing.
                if (is->packets_audio.serial != is->decoder_audio.packet_serial)
                    break;
            }
            if (ret == AVERROR_EOF)
                is->decoder_audio.finished = is->decoder_audio.packet_serial;
        }
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
the_end:
    avfilter_graph_free(&is->audio_graph);
    av_frame_free(&frame);
    return ret;
}

// Waits for a free slot, fills it and publishes it. Returns -1 when the wait is cut short because
// playback stops. The picture's data moves into the slot, so src is empty after success.
static int queue_decoded_picture(VideoState *is, AVFrame *src, double pts, double duration, int64_t pos, int serial)
{
    QueuedFrame *vp = frameq_wait_writable(&is->frames_video);
    if (!vp)
        return -1;
    vp->sample_aspect = src->sample_aspect_ratio;
    vp->uploaded = 0;
    vp->width = src->width;
    vp->height = src->height;
    vp->format = src->format;
    vp->pts = pts;
    vp->duration = duration;
    vp->position = pos;
    vp->serial = serial;
    update_default_window_size(vp->width, vp->height, vp->sample_aspect);
    // Comes after the size, format and aspect were read, since the move resets src. The push
    // follows last, so the reader never sees a half-filled slot.
    av_frame_move_ref(vp->frame, src);
    frameq_push(&is->frames_video);
    return 0;
}

// 1 a picture to show, 0 none (dropped or end), -1 stop.
static int decode_video_frame(VideoState *is, AVFrame *frame)
{
    int got = decoder_next_frame(&is->decoder_video, frame, nullptr);
    if (got < 0)
        return -1;
    if (got) {
        double dpts = NAN;
        if (frame->pts != AV_NOPTS_VALUE)
            dpts = av_q2d(is->video_stream.load()->time_base) * frame->pts;
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->format_ctx, is->video_stream, frame);
        // A positive setting allows drops in every sync mode, a negative one unless video is the
        // master clock, and zero never.
        if (player.framedrop > 0 || (player.framedrop && master_sync_type(is) != AV_SYNC_VIDEO_MASTER)) {
            if (frame->pts != AV_NOPTS_VALUE) {
                double diff = dpts - master_clock_value(is);
                int queued = 0;
                pktq_sizes(&is->packets_video, &queued, nullptr, nullptr);
                // Drops a picture that is already late before filtering time is spent on it. With
                // a pts of 10.01 s, a master clock at 10.00 s and a filter delay of 0.02 s, the
                // sum is -0.01, so it goes. It is kept if the clocks are unusably far apart, if
                // the video clock has not yet reached this serial, as just after a seek, or if no
                // packet is waiting to replace it.
                if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD && diff - is->filter_delay < 0 &&
                    is->decoder_video.packet_serial == clock_serial(&is->clock_video) && queued) {
                    is->early_drops++;
                    av_frame_unref(frame);
                    got = 0;
                }
            }
        }
    }
    return got;
}

static int video_decoder_loop(VideoState *is)
{
    AVFrame *frame = av_frame_alloc();
    AVRational tb = is->video_stream.load()->time_base;
    AVRational frame_rate = av_guess_frame_rate(is->format_ctx, is->video_stream, nullptr);
    AVFilterGraph *graph = nullptr;
    AVFilterContext *filt_out = nullptr, *filt_in = nullptr;
    int last_w = 0, last_h = 0, last_serial = -1, last_vfilter_idx = 0;
    // Matches no pixel format, not even the library's "none" value of -1, so the first picture
    // always builds a graph.
    int last_format = -2;
    int ret = 0;
    if (!frame)
        return AVERROR(ENOMEM);
    for (;;) {
        ret = decode_video_frame(is, frame);
        if (ret < 0)
            goto the_end;
        if (!ret)
            continue;
        if (last_w != frame->width || last_h != frame->height || last_format != frame->format ||
            last_serial != is->decoder_video.packet_serial || last_vfilter_idx != is->video_filter_index) {
            av_log(nullptr, AV_LOG_DEBUG,
                   "Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d\n",
                   last_w, last_h, name_or_none(av_get_pix_fmt_name(AVPixelFormat(last_format))), last_serial,
                   frame->width, frame->height, name_or_none(av_get_pix_fmt_name(AVPixelFormat(frame->format))),
                   is->decoder_video.packet_serial);
            avfilter_graph_free(&graph);
            graph = avfilter_graph_alloc();
            if (!graph) {
                ret = AVERROR(ENOMEM);
                goto the_end;
            }
            graph->nb_threads = player.filter_nbthreads;
            // Read once, so that the filter used and the index remembered below agree even if the
            // main thread switches filters in between.
            int idx = is->video_filter_index;
            if ((ret = setup_video_filters(graph, is, player.video_filters ? player.video_filters[idx] : nullptr,
                                           frame)) < 0) {
                // A filter text that does not work ends the whole program with status 1, not just
                // this thread.
                push_quit_event(is, 1);
                goto the_end;
            }
            filt_in = is->video_filter_in;
            filt_out = is->video_filter_out;
            last_w = frame->width;
            last_h = frame->height;
            last_format = frame->format;
            last_serial = is->decoder_video.packet_serial;
            last_vfilter_idx = idx;
            // Filters may change the frame rate, so the durations below follow the sink's rate.
            frame_rate = av_buffersink_get_frame_rate(filt_out);
        }
        ret = av_buffersrc_add_frame(filt_in, frame);
        if (ret < 0)
            goto the_end;
        while (ret >= 0) {
            is->filter_pull_time = player_now();
            ret = av_buffersink_get_frame_flags(filt_out, frame, 0);
            if (ret < 0) {
                if (ret == AVERROR_EOF)
                    is->decoder_video.finished = is->decoder_video.packet_serial;
                // Needing more input and reaching the end are both normal here; clearing ret keeps
                // the outer loop running, so the thread is still there after a seek.
                ret = 0;
                break;
            }
            // The time the graph took for this picture, used by decode_video_frame to judge
            // lateness. More than one second is treated as a disturbance and counts as zero.
            is->filter_delay = player_now() - is->filter_pull_time;
            if (std::fabs(is->filter_delay) > AV_NOSYNC_THRESHOLD / 10.0)
                is->filter_delay = 0;
            tb = av_buffersink_get_time_base(filt_out);
            // The inverse of the rate: 25/1 gives 0.04 s. An unknown rate gives 0.
            double duration = (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
            double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
            ret = queue_decoded_picture(is, frame, pts, duration, frame_position(frame), is->decoder_video.packet_serial);
            // Already empty after a successful hand-over; if queuing failed, this releases the
            // picture.
            av_frame_unref(frame);
            if (is->packets_video.serial != is->decoder_video.packet_serial)
                break;
        }
        if (ret < 0)
            goto the_end;
    }
the_end:
    avfilter_graph_free(&graph);
    av_frame_free(&frame);
    return 0;
}

// The thread bodies: nothing thrown inside (allocation failures of the
// texts and lists) leaves the thread.
int audio_decoder_main(void *arg)
{
    try {
        return audio_decoder_loop(static_cast<VideoState *>(arg));
    } catch (...) {
        return AVERROR(ENOMEM);
    }
}

int video_decoder_main(void *arg)
{
    auto *is = static_cast<VideoState *>(arg);
    try {
        return video_decoder_loop(is);
    } catch (...) {
        // A video thread that dies this way takes the program with it, whereas the audio thread
        // above simply ends.
        push_quit_event(is, 1);
        return AVERROR(ENOMEM);
    }
}

int subtitle_decoder_main(void *arg)
{
    auto *is = static_cast<VideoState *>(arg);
    for (;;) {
        // The slot is obtained before decoding because the subtitle is written straight into it.
        // If nothing comes out, the slot is not pushed and the next turn uses it again.
        QueuedFrame *sp = frameq_wait_writable(&is->frames_subtitle);
        if (!sp)
            return 0;
        int got = decoder_next_frame(&is->decoder_subtitle, nullptr, &sp->subtitle);
        if (got < 0)
            break;
        // Format 0 marks bitmap subtitles, the kind that is queued. Text subtitles are freed at
        // once in the other branch, otherwise the next decode would overwrite the slot and leak
        // them.
        if (got && sp->subtitle.format == 0) {
            // Subtitle times come in microseconds, so 2500000 becomes 2.5 s; a missing time counts
            // as 0.
            sp->pts = sp->subtitle.pts != AV_NOPTS_VALUE ? sp->subtitle.pts / double(AV_TIME_BASE) : 0;
            sp->serial = is->decoder_subtitle.packet_serial;
            sp->width = is->decoder_subtitle.codec->width;
            sp->height = is->decoder_subtitle.codec->height;
            sp->uploaded = 0;
            frameq_push(&is->frames_subtitle);
        } else if (got) {
            avsubtitle_free(&sp->subtitle);
        }
    }
    return 0;
}
