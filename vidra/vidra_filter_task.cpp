// vidra: the filtergraph task. The graph's thread configures the graph once
// every input's format is known and again when an input's parameters change,
// feeds it frames, subtitles (sub2video), EOF and keyboard commands, and
// drains it into its outputs.
#include "vidra/vidra_core.h"
#include "vidra/vidra_filter_internal.h"
#include "vidra/vidra_sched.h"

extern "C" {
#include <libavutil/fifo.h>
}

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// A keyboard command on its way to the graph's thread.
struct GraphCommand {
    // The three strings belong to the command and are never null once it is sent:
    // filtergraph_send_command stores "" for a missing one and gives up if a copy fails.
    char *target;
    char *command;
    char *arg;
    // Negative means at once; otherwise the command is queued in the graph to run when the stream
    // reaches this time in seconds.
    double time;
    int all_filters;
};

// Free callback of the buffer that carries the command between threads, so it runs when the last
// reference goes. filtergraph_send_command also calls it directly on a partly filled command,
// which works because av_freep accepts null strings.
void graph_command_free(void *, uint8_t *data)
{
    auto *cmd = reinterpret_cast<GraphCommand *>(data);
    av_freep(&cmd->target);
    av_freep(&cmd->command);
    av_freep(&cmd->arg);
    av_free(cmd);
}

void filtergraph_run_command(FilterGraph *fg, AVFilterGraph *graph, const GraphCommand *cmd)
{
    if (!graph)
        return;
    if (cmd->time < 0) {
        char response[4096] = "";
        const int ret = avfilter_graph_send_command(graph, cmd->target, cmd->command, cmd->arg, response,
                                                    sizeof(response), cmd->all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
    } else if (!cmd->all_filters) {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
        const int ret = avfilter_graph_queue_command(graph, cmd->target, cmd->command, cmd->arg, 0, cmd->time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", vd::err_text(ret).c_str());
    }
}

// Runtime of one graph thread.
struct GraphThread {
    AVFilterGraph *graph = nullptr;
    AVFrame *frame = nullptr;
    // The input the scheduler is asked to deliver from next. The value nb_inputs means that the
    // graph can run on without a particular input.
    unsigned next_in = 0;
    // Set by the first successful send of an output and not cleared by a reconfiguration. While it
    // is false, frames carry the output's side data, and an output that ends sends an empty frame
    // with the negotiated parameters.
    bool got_frame = false;
};

bool all_inputs_known(const FilterGraph *fg)
{
    // A graph without inputs passes at once, which lets filtergraph_task configure a source-only
    // graph before its first receive.
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return false;
    return true;
}

// Rewrites the input's record from a frame; the running graph does not change until
// filtergraph_setup builds a new one from the records. An error can leave the record partly
// updated.
int ifilter_parameters_from_frame(InputFilter *ifp, const AVFrame *frame)
{
    int ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
    if (ret < 0)
        return ret;
    // push_queued rescales timestamps to this base before they reach the buffer source. Audio at
    // 48000 Hz counts in 1/48000, a sample per tick; video with a constant 25 fps gets 1/25.
    if (ifp->type == AVMEDIA_TYPE_AUDIO)
        ifp->time_base = AVRational{1, frame->sample_rate};
    else if ((ifp->flags & IFILTER_FLAG_CONSTANT_RATE) && ifp->frame_rate.num > 0)
        ifp->time_base = av_inv_q(ifp->frame_rate);
    else
        ifp->time_base = frame->time_base;
    ifp->format = frame->format;
    ifp->width = frame->width;
    ifp->height = frame->height;
    ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifp->color_space = vd::enum_value(frame->colorspace);
    ifp->color_range = vd::enum_value(frame->color_range);
    ifp->alpha_mode = vd::enum_value(frame->alpha_mode);
    ifp->sample_rate = frame->sample_rate;
    ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;

    // Only the stream-wide side data describes the input; the display
    // matrix is kept apart (rotation may apply it).
    av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData *sd = frame->side_data[i];
        const AVSideDataDescriptor *desc = av_frame_side_data_desc(sd->type);
        if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL) || sd->type == AV_FRAME_DATA_DISPLAYMATRIX)
            continue;
        ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, 0);
        if (ret < 0)
            return ret;
    }
    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // A payload shorter than the matrix counts as absent. send_frame applies the same size test,
    // otherwise a short one would look like a change on each frame.
    ifp->have_display_matrix = sd && sd->size >= sizeof(ifp->display_matrix);
    if (ifp->have_display_matrix)
        memcpy(ifp->display_matrix, sd->data, sizeof(ifp->display_matrix));
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    ifp->have_downmix = sd && sd->size >= sizeof(ifp->downmix);
    if (ifp->have_downmix) {
        ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, AV_FRAME_SIDE_DATA_FLAG_REPLACE);
        if (ret < 0)
            return ret;
        memcpy(&ifp->downmix, sd->data, sizeof(ifp->downmix));
    }

    // Fed by another graph: its output's rate and side data.
    if (const OutputFilter *src = ifp->ofp_src) {
        if (ifp->frame_rate.num <= 0 || ifp->frame_rate.den <= 0) {
            ifp->frame_rate = src->fps.framerate;
            if (ifp->frame_rate.num > 0 && ifp->frame_rate.den > 0)
                ifp->flags |= IFILTER_FLAG_CONSTANT_RATE;
        }
        // The source graph runs on its own thread and adds to this list in filtergraph_setup under
        // the same lock.
        std::lock_guard<std::mutex> lock(const_cast<OutputFilter *>(src)->side_data_lock);
        for (int i = 0; i < src->nb_side_data; i++) {
            ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, src->side_data[i],
                                           AV_FRAME_SIDE_DATA_FLAG_REPLACE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int push_queued(FilterGraph *fg, InputFilter *ifp, AVFrame *frame);

// Pushes the canvas (painted with sub, or cleared) at pts (µs).
int sub2video_push(FilterGraph *fg, InputFilter *ifp, int64_t pts, const AVSubtitle *sub)
{
    AVFrame *canvas = ifp->canvas;
    // Each push gets a fresh buffer: filters may still hold a reference to the last canvas (an
    // overlay keeps its picture), and painting into it would change what they show.
    av_frame_unref(canvas);
    canvas->format = AV_PIX_FMT_RGB32;
    canvas->width = ifp->width;
    canvas->height = ifp->height;
    int ret = av_frame_get_buffer(canvas, 0);
    if (ret < 0)
        return ret;
    // Zero in RGB32 is a fully transparent pixel. Rows are cleared one by one at 4 bytes a pixel,
    // since linesize may include padding.
    for (int y = 0; y < canvas->height; y++)
        memset(canvas->data[0] + static_cast<ptrdiff_t>(y) * canvas->linesize[0], 0, 4 * static_cast<size_t>(canvas->width));
    if (sub)
        sub2video_paint(fg, canvas, sub);
    canvas->pts = pts;
    canvas->time_base = AVRational{1, AV_TIME_BASE};
    canvas->sample_aspect_ratio = AVRational{0, 1};
    ifp->sub2video_last_pts = pts;
    if (!ifp->filter)
        return 0;
    // KEEP_REF makes the source take its own reference, so ifp->canvas keeps its own; PUSH runs
    // the frame into the graph right away.
    ret = av_buffersrc_add_frame_flags(ifp->filter, canvas, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(fg, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", vd::err_text(ret).c_str());
    return ret == AVERROR_EOF ? 0 : ret;
}

// One subtitle frame (or a heartbeat / the end) on a sub2video input.
int sub2video_feed(FilterGraph *fg, InputFilter *ifp, AVFrame *frame)
{
    if (!ifp->filter) {
        // No graph yet: subtitles and heartbeats wait in the input's queue
        // and are fed again once the graph is configured (the end is kept
        // by the caller's eof flag).
        if (!frame)
            return 0;
        AVFrame *tmp = av_frame_alloc();  // heartbeats have no data to reference
        if (!tmp)
            return AVERROR(ENOMEM);
        // The move empties the caller's frame, so its later unref does nothing. After a successful
        // write the queue owns tmp until filtergraph_setup reads it back.
        av_frame_move_ref(tmp, frame);
        int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
        if (ret < 0)
            av_frame_free(&tmp);
        return ret;
    }
    // An empty canvas at 0 gives the graph a picture to work with before the first subtitle
    // appears.
    if (ifp->sub2video_initialize) {
        ifp->sub2video_initialize = 0;
        int ret = sub2video_push(fg, ifp, 0, nullptr);
        if (ret < 0)
            return ret;
    }
    if (!frame) {
        // End: clear what is still shown, then close.
        if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && ifp->sub2video_end_pts > ifp->sub2video_last_pts) {
            int ret = sub2video_push(fg, ifp, ifp->sub2video_end_pts, nullptr);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    if (!frame->buf[0]) {
        // Heartbeat: clear an expired subtitle; older heartbeats are ignored.
        const int64_t pts = av_rescale_q(frame->pts, frame->time_base, AVRational{1, AV_TIME_BASE});
        // Dropping the end time after the clear keeps later heartbeats from pushing further empty
        // canvases. The comparison with the last pts keeps the pushed timestamps increasing.
        if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && pts >= ifp->sub2video_end_pts &&
            pts > ifp->sub2video_last_pts) {
            ifp->sub2video_end_pts = AV_NOPTS_VALUE;
            return sub2video_push(fg, ifp, pts, nullptr);
        }
        return 0;
    }
    const auto *sub = reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data);
    // Display times are milliseconds relative to pts, which is in microseconds. With pts 2000000,
    // a start of 500 and an end of 1500 the canvas is shown from 2500000 to 3500000. UINT32_MAX
    // means that no end is known.
    const int64_t start = sub->pts + static_cast<int64_t>(sub->start_display_time) * 1000;
    const int64_t end = sub->end_display_time == UINT32_MAX
                            ? AV_NOPTS_VALUE
                            : sub->pts + static_cast<int64_t>(sub->end_display_time) * 1000;
    // The last subtitle ran out before this one starts, so an empty canvas goes in at its end.
    // With an end of 3500000 and a start of 5000000 the picture is blank in between.
    if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && ifp->sub2video_end_pts < start &&
        ifp->sub2video_end_pts > ifp->sub2video_last_pts) {
        int ret = sub2video_push(fg, ifp, ifp->sub2video_end_pts, nullptr);
        if (ret < 0)
            return ret;
    }
    // The test of last_pts against 0 lets a subtitle that starts at 0 follow the empty canvas
    // pushed at 0.
    if (start <= ifp->sub2video_last_pts && ifp->sub2video_last_pts > 0)
        return 0;  // not after what was shown last
    ifp->sub2video_end_pts = end;
    return sub2video_push(fg, ifp, start, sub);
}

// Builds a new graph from the input records and the description, then replays what had to wait.
// The order is: drop the old graph, parse, attach sources and sinks, configure, copy the
// negotiated values to the outputs, feed queued frames, pass on the ends. Queued frames come
// before the ends because a closed source takes no more.
int filtergraph_setup(FilterGraph *fg, GraphThread *t)
{
    avfilter_graph_free(&t->graph);
    // These pointers lead into the graph just freed. Null also tells sub2video_feed and send_eof
    // that there is no source to feed.
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;

    AVFilterGraph *g = avfilter_graph_alloc();
    if (!g)
        return AVERROR(ENOMEM);
    int ret = 0;
    if (fg->is_simple) {
        if (opt_filter_nbthreads)
            ret = av_opt_set(g, "threads", opt_filter_nbthreads, 0);
        else if (fg->nb_threads >= 0)
            ret = av_opt_set_int(g, "threads", fg->nb_threads, 0);
        // The consumer's scaler and resampler options apply to the
        // conversions the graph inserts.
        const OutputFilter *ofp = fg->nb_outputs ? fg->outputs[0] : nullptr;
        char *args = nullptr;
        if (ret >= 0 && ofp && ofp->sws_opts) {
            ret = av_dict_get_string(ofp->sws_opts, &args, '=', ':');
            if (ret >= 0) {
                // The graph takes over the string and frees it with itself, so the old value goes
                // first and args is reset.
                av_freep(&g->scale_sws_opts);
                g->scale_sws_opts = args;
                args = nullptr;
            }
        }
        if (ret >= 0 && ofp && ofp->swr_opts) {
            ret = av_dict_get_string(ofp->swr_opts, &args, '=', ':');
            if (ret >= 0)
                ret = av_opt_set(g, "aresample_swr_opts", args, 0);
            av_freep(&args);
        }
    } else {
        ret = av_opt_set_int(g, "threads", opt_filter_complex_threads, 0);
    }
    if (ret >= 0 && opt_filter_buffered_frames)
        g->max_buffered_frames = static_cast<unsigned>(opt_filter_buffered_frames);

    AVFilterInOutList io;
    if (ret >= 0)
        ret = graph_parse(g, fg->graph_desc, &io.ins, &io.outs, hwdev_pick_for_filters());
    AVFilterInOut *cur = io.ins;
    // Open pads and inputs pair up by position: the first open input of the description belongs to
    // inputs[0], and so on. Outputs follow the same rule below. The loop ends at the first error.
    for (int i = 0; ret >= 0 && i < fg->nb_inputs && cur; i++, cur = cur->next) {
        InputFilter *ifp = fg->inputs[i];
        ret = ifp->type == AVMEDIA_TYPE_VIDEO ? video_source_build(fg, g, ifp, cur) : audio_source_build(fg, g, ifp, cur);
    }
    cur = io.outs;
    for (int i = 0; ret >= 0 && i < fg->nb_outputs && cur; i++, cur = cur->next)
        ret = fg->outputs[i]->type == AVMEDIA_TYPE_VIDEO ? video_sink_chain_build(fg, g, fg->outputs[i], cur)
                                                         : audio_sink_chain_build(fg, g, fg->outputs[i], cur);
    if (ret >= 0) {
        // Without automatic conversion a format mismatch between two filters makes
        // avfilter_graph_config fail instead of inserting a scaler or resampler. This has to be
        // set before the configuration.
        if (fg->disable_conversions || !opt_auto_conversion_filters)
            avfilter_graph_set_auto_convert(g, AVFILTER_AUTO_CONVERT_NONE);
        ret = avfilter_graph_config(g, nullptr);
    }
    if (ret < 0) {
        avfilter_graph_free(&g);
        for (int i = 0; i < fg->nb_inputs; i++)
            fg->inputs[i]->filter = nullptr;
        for (int i = 0; i < fg->nb_outputs; i++)
            fg->outputs[i]->filter = nullptr;
        return ret;
    }
    // From here the thread owns g. Later errors return without freeing it; the next setup or the
    // end of filtergraph_task does.
    t->graph = g;

    // One filter that may change the data clears the flag. Sinks (no outputs) and the buffer
    // sources are passed over, since they just carry frames in and out. filtergraph_drain_outputs
    // uses the flag to decide whether bits_per_raw_sample still holds.
    fg->metadata_only = 1;
    for (unsigned i = 0; i < g->nb_filters; i++) {
        const AVFilterContext *f = g->filters[i];
        const bool source = !f->nb_inputs && (!strcmp(f->filter->name, "buffer") || !strcmp(f->filter->name, "abuffer"));
        if (!(f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) && f->nb_outputs && !source) {
            fg->metadata_only = 0;
            break;
        }
    }

    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter *ofp = fg->outputs[i];
        AVFilterContext *sink = ofp->filter;
        ofp->format = av_buffersink_get_format(sink);
        ofp->width = av_buffersink_get_w(sink);
        ofp->height = av_buffersink_get_h(sink);
        ofp->color_space = av_buffersink_get_colorspace(sink);
        ofp->color_range = av_buffersink_get_color_range(sink);
        ofp->alpha_mode = av_buffersink_get_alpha_mode(sink);
        {
            int nb = 0;
            const AVFrameSideData *const *sd = av_buffersink_get_side_data(sink, &nb);
            // A graph fed by this output reads the list from its own thread in
            // ifilter_parameters_from_frame.
            std::lock_guard<std::mutex> lock(ofp->side_data_lock);
            for (int j = 0; j < nb; j++) {
                ret = av_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data, sd[j],
                                               AV_FRAME_SIDE_DATA_FLAG_REPLACE);
                if (ret < 0)
                    return ret;
            }
        }
        ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
        ofp->sample_rate = av_buffersink_get_sample_rate(sink);
        av_channel_layout_uninit(&ofp->ch_layout);
        ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
        if (ret < 0)
            return ret;
        // Provisional values, so that an output which ends without a frame still has a time base.
        // choose_timebase fixes them on the first frame, and a later reconfiguration then leaves
        // them alone, which keeps the output's timestamps in one unit.
        if (!ofp->tb_locked) {
            const AVRational fr = av_buffersink_get_frame_rate(sink);
            if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
                ofp->fps.framerate = fr;
            ofp->out_tb = av_buffersink_get_time_base(sink);
        }
    }

    // Frames that waited for this configuration.
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        AVFrame *f;
        while (av_fifo_read(ifp->frame_queue, &f, 1) >= 0) {
            ret = ifp->type_src == AVMEDIA_TYPE_SUBTITLE ? sub2video_feed(fg, ifp, f)
                                                           : push_queued(fg, ifp, f);
            av_frame_free(&f);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
        }
    }
    bool closed = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        // These inputs ended before there was a source to close; send_eof and the subtitle branch
        // of filtergraph_task could just record the flag.
        if (ifp->eof) {
            ret = av_buffersrc_add_frame(ifp->filter, nullptr);
            if (ret < 0)
                return ret;
            closed = true;
        }
    }
    if (closed) {
        // One request carries the ends through towards the sinks. EAGAIN and EOF are ordinary
        // answers at this point.
        ret = avfilter_graph_request_oldest(g);
        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            return ret;
    }
    return 0;
}

// Hands one frame to the buffer source in the input's time base. On success the source takes over
// the reference and leaves frame empty; the callers still release it for the failure case.
// AVERROR_EOF means that the source is closed and is passed up without an error message.
int push_queued(FilterGraph *fg, InputFilter *ifp, AVFrame *frame)
{
    frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    frame->duration = av_rescale_q(frame->duration, frame->time_base, ifp->time_base);
    frame->time_base = ifp->time_base;
    // A matrix that the graph applies itself must not stay on the frame, or a consumer would
    // rotate the picture a second time.
    if (ifp->display_matrix_applied)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (FrameData *fd = frame_data(frame))
        fd->wallclock[LATENCY_PROBE_FILTER_PRE] = av_gettime_relative();
    int ret = av_buffersrc_add_frame_flags(ifp->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", vd::err_text(ret).c_str());
    return ret;
}

int send_to_sched(void *ctx, AVFrame *frame);

// Copies of the output's side data appended to the list sd.
int output_side_data_to(OutputFilter *ofp, AVFrameSideData ***sd, int *nb_sd)
{
    std::lock_guard<std::mutex> lock(ofp->side_data_lock);
    for (int i = 0; i < ofp->nb_side_data; i++) {
        int ret = av_frame_side_data_clone(sd, nb_sd, ofp->side_data[i], AV_FRAME_SIDE_DATA_FLAG_REPLACE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

struct SendCtx {
    FilterGraph *fg;
    OutputFilter *ofp;
    GraphThread *t;
};

// Send callback for both media types. A refusal marks the output as ended and counts it in
// nb_outputs_done; the eof test prevents a second count, which would end filtergraph_drain_outputs
// while another output is still open.
int send_to_sched(void *arg, AVFrame *frame)
{
    auto *c = static_cast<SendCtx *>(arg);
    int ret = sched_filtergraph_send(c->fg->sch, c->fg->sch_idx, c->ofp->index, frame);
    if (ret < 0) {
        av_frame_unref(frame);
        if (!c->ofp->eof) {
            c->ofp->eof = 1;
            c->fg->nb_outputs_done++;
        }
        return ret;
    }
    c->t->got_frame = true;
    return 0;
}

// Takes one frame of an output, or null for its end, and passes on what results. A given frame is
// empty on return, whatever the result. A consumer that has ended gives 0, not an error, since
// send_to_sched has already recorded it.
int output_filter_emit(FilterGraph *fg, OutputFilter *ofp, GraphThread *t, AVFrame *frame)
{
    SendCtx ctx{fg, ofp, t};
    int ret = 0;
    if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        // Without a first frame there is no chosen time base and nothing to repeat, so the end
        // then skips the rate conversion.
        if (frame || ofp->tb_locked)
            ret = rate_conv_emit(fg, &ofp->fps, frame, fg->frame_enc, ofp->out_tb, ofp->opts.ts_offset,
                                 &ofp->next_pts, &ofp->counters, send_to_sched, &ctx);
    } else if (frame) {
        // An audio frame without a pts continues where the last one ended. 1024 samples at 48000
        // Hz in 1/48000 last 1024 ticks, so after pts 2048 next_pts is 3072.
        if (frame->pts == AV_NOPTS_VALUE)
            frame->pts = ofp->next_pts;
        else
            frame->pts = av_rescale_q(frame->pts, frame->time_base, ofp->out_tb) -
                         av_rescale_q(ofp->opts.ts_offset, AV_TIME_BASE_Q, ofp->out_tb);
        frame->time_base = ofp->out_tb;
        frame->duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, ofp->out_tb);
        ofp->next_pts = frame->pts + frame->duration;
        ret = send_to_sched(&ctx, frame);
    }
    if (frame)
        av_frame_unref(frame);
    if (ret < 0)
        return ret == AVERROR_EOF ? 0 : ret;

    if (!frame && !ofp->eof) {
        if (!t->got_frame) {
            // No frame ever: one empty frame with the negotiated parameters
            // lets the consumer open.
            av_log(fg, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
            // The frame has no data buffers here; the parameters and the side data in its
            // FrameData are the whole message.
            AVFrame *f = fg->frame_enc;
            av_frame_unref(f);
            f->time_base = ofp->out_tb;
            f->format = ofp->format;
            f->width = ofp->width;
            f->height = ofp->height;
            f->sample_aspect_ratio = ofp->sample_aspect_ratio;
            f->sample_rate = ofp->sample_rate;
            ret = av_channel_layout_copy(&f->ch_layout, &ofp->ch_layout);
            if (ret < 0)
                return ret;
            vd::set_enum(f->colorspace, ofp->color_space);
            vd::set_enum(f->color_range, ofp->color_range);
            vd::set_enum(f->alpha_mode, ofp->alpha_mode);
            if (FrameData *fd = frame_data(f)) {
                fd->frame_rate_filter = ofp->fps.framerate;
                av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
                ret = output_side_data_to(ofp, &fd->side_data, &fd->nb_side_data);
                if (ret < 0) {
                    av_frame_unref(f);
                    return ret;
                }
            }
            ret = sched_filtergraph_send(fg->sch, fg->sch_idx, ofp->index, f);
            av_frame_unref(f);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
        }
        ofp->eof = 1;
        fg->nb_outputs_done++;
        ret = sched_filtergraph_send(fg->sch, fg->sch_idx, ofp->index, nullptr);
        return ret == AVERROR_EOF ? 0 : ret;
    }
    return 0;
}

int choose_timebase(FilterGraph *fg, OutputFilter *ofp, AVFrame *frame)
{
    AVRational tb{};
    int ret = output_choose_timebase(fg, ofp->type, ofp->opts.enc_tb, frame, av_buffersink_get_frame_rate(ofp->filter),
                                     &ofp->fps, &tb);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Could not choose an output time base\n");
        return ret;
    }
    ofp->out_tb = tb;
    ofp->tb_locked = 1;
    return 0;
}

// Empties the sinks, then asks the graph for more, until it needs input. Returns 0 with next_in
// set to the input to wait for, AVERROR_EOF once all outputs are done or the graph has ended, or
// another error.
int filtergraph_drain_outputs(FilterGraph *fg, GraphThread *t, AVFrame *frame)
{
    bool requested = false;
    for (;;) {
        if (fg->nb_outputs_done >= fg->nb_outputs)
            return AVERROR_EOF;
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter *ofp = fg->outputs[i];
            for (;;) {
                // NO_REQUEST takes what the sink already holds and does not run the graph; that is
                // left to avfilter_graph_request_oldest below.
                int ret = av_buffersink_get_frame_flags(ofp->filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
                if (ret == AVERROR_EOF && !ofp->eof) {
                    ret = output_filter_emit(fg, ofp, t, nullptr);
                    if (ret < 0)
                        return ret;
                    break;
                }
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                    break;
                if (ret < 0) {
                    av_log(fg, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
                           vd::err_text(ret).c_str());
                    return ret;
                }
                // The consumer has gone, but the sink is still emptied so that its frames do not
                // pile up.
                if (ofp->eof) {
                    av_frame_unref(frame);
                    continue;
                }
                frame->time_base = av_buffersink_get_time_base(ofp->filter);
                if (opt_debug_ts)
                    av_log(fg, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
                           vd::ts_text(frame->pts).c_str(), vd::ts_time_text(frame->pts, frame->time_base).c_str(),
                           frame->time_base.num, frame->time_base.den);
                if (!ofp->tb_locked && (ret = choose_timebase(fg, ofp, frame)) < 0) {
                    av_frame_unref(frame);
                    return ret;
                }
                FrameData *fd = frame_data(frame);
                if (!fd) {
                    av_frame_unref(frame);
                    return AVERROR(ENOMEM);
                }
                // The output's side data reaches the consumer with the
                // first frames (the encoder opens on the first one).
                av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
                if (!t->got_frame && (ret = output_side_data_to(ofp, &fd->side_data, &fd->nb_side_data)) < 0) {
                    av_frame_unref(frame);
                    return ret;
                }
                fd->wallclock[LATENCY_PROBE_FILTER_POST] = av_gettime_relative();
                // The raw bit depth describes the samples before filtering; a filter that may have
                // altered them makes it meaningless.
                if (!fg->metadata_only)
                    fd->bits_per_raw_sample = 0;
                if (ofp->type == AVMEDIA_TYPE_VIDEO) {
                    const AVRational fr = av_buffersink_get_frame_rate(ofp->filter);
                    // A missing duration becomes one frame at the sink's rate: 25 fps in 1/12800
                    // gives 512. The rate conversion needs it, as it decides by the frame's end.
                    if (!frame->duration && fr.num > 0 && fr.den > 0)
                        frame->duration = av_rescale_q(1, av_inv_q(fr), frame->time_base);
                    fd->frame_rate_filter = ofp->fps.framerate;
                }
                ret = output_filter_emit(fg, ofp, t, frame);
                if (ret < 0)
                    return ret;
            }
        }
        // Sources inside the graph could deliver without end, so after one step control returns to
        // filtergraph_task, which can then receive commands and input.
        if (requested && fg->have_sources)
            return 0;
        int ret = avfilter_graph_request_oldest(t->graph);
        if (ret == AVERROR(EAGAIN)) {
            int best = -1;
            unsigned best_failed = 0;
            for (int i = 0; i < fg->nb_inputs; i++) {
                InputFilter *ifp = fg->inputs[i];
                if (ifp->eof)
                    continue;
                const unsigned failed = av_buffersrc_get_nb_failed_requests(ifp->filter);
                // The input whose source has failed the most requests is holding the graph up.
                // Counts of 2, 5 and 5 choose index 1: the first of equals wins. Ended inputs are
                // left out.
                if (best < 0 || failed > best_failed) {
                    best = i;
                    best_failed = failed;
                }
            }
            if (best < 0)
                best = fg->nb_inputs;  // nothing to ask for: run on
            t->next_in = static_cast<unsigned>(best);
            return 0;
        }
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
            // Let every sink report its end.
            for (int i = 0; i < fg->nb_outputs; i++) {
                int r = output_filter_emit(fg, fg->outputs[i], t, nullptr);
                if (r < 0)
                    return r;
            }
            return AVERROR_EOF;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", vd::err_text(ret).c_str());
            return ret;
        }
        requested = true;
        t->next_in = static_cast<unsigned>(fg->nb_inputs);
    }
}

// The bits of changes are set in send_frame: 1 video, 2 audio, 4 display matrix, 8 downmix, 16
// hardware frames. The record has been updated by then, so the text shows the new values. Each
// part ends in a comma and a space, which are cut off after the last one.
std::string reinit_reason(const InputFilter *ifp, int changes)
{
    std::string r;
    char buf[256];
    if (changes & 2) {
        char layout[128] = "unknown";
        av_channel_layout_describe(&ifp->ch_layout, layout, sizeof(layout));
        const char *fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
        snprintf(buf, sizeof(buf), "audio parameters changed to %d Hz, %s, %s, ", ifp->sample_rate, layout,
                 fmt ? fmt : "unknown");
        r += buf;
    }
    if (changes & 1) {
        const char *pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(ifp->format));
        const char *cr = vd::color_range_name(ifp->color_range);
        const char *cs = vd::color_space_name(ifp->color_space);
        const char *am = vd::alpha_mode_name(ifp->alpha_mode);
        snprintf(buf, sizeof(buf), "video parameters changed to %s(%s, %s), %dx%d, %s alpha, ", pf ? pf : "unknown",
                 cr ? cr : "unknown", cs ? cs : "unknown", ifp->width, ifp->height, am ? am : "unknown");
        r += buf;
    }
    if (changes & 4)
        r += "display matrix changed, ";
    if (changes & 8)
        r += "downmix medatata changed, ";
    if (changes & 16)
        r += "hwaccel changed, ";
    if (r.size() >= 2)
        r.resize(r.size() - 2);
    return r;
}

// Feeds one data frame, building the graph first where needed. Unless an error occurs, the frame
// is dropped, queued until the other inputs' formats are known, or pushed to the source.
int send_frame(FilterGraph *fg, GraphThread *t, InputFilter *ifp, AVFrame *frame)
{
    int changes = 0;
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        if (ifp->format != frame->format || ifp->width != frame->width || ifp->height != frame->height ||
            ifp->color_space != vd::enum_value(frame->colorspace) ||
            ifp->color_range != vd::enum_value(frame->color_range) ||
            ifp->alpha_mode != vd::enum_value(frame->alpha_mode))
            changes |= 1;
    } else {
        if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
            av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
            changes |= 2;
    }
    // Display matrix and downmix information: present now and not before,
    // with other values, or gone.
    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (sd && sd->size < sizeof(ifp->display_matrix))
        sd = nullptr;
    if (sd ? !ifp->have_display_matrix || memcmp(sd->data, ifp->display_matrix, sizeof(ifp->display_matrix))
           : ifp->have_display_matrix)
        changes |= 4;
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    if (sd && sd->size < sizeof(ifp->downmix))
        sd = nullptr;
    if (sd ? !ifp->have_downmix || memcmp(sd->data, &ifp->downmix, sizeof(ifp->downmix)) : ifp->have_downmix)
        changes |= 8;
    if (t->graph && changes) {
        // The test precedes the update of the record, so later frames are compared with the
        // configuration still running, and a return to the old parameters is accepted again.
        if (ifp->flags & IFILTER_FLAG_DROP_CHANGED) {
            ifp->nb_dropped++;
            av_log(fg, ifp->drop_warned ? AV_LOG_DEBUG : AV_LOG_WARNING,
                   "Avoiding reinit; dropping frame pts: %s bound for %s\n", vd::ts_text(frame->pts).c_str(),
                   ifp->name);
            ifp->drop_warned = 1;
            av_frame_unref(frame);
            return 0;
        }
        // Without this flag the graph and the record stay as they are, and the frame goes in with
        // its new parameters. A change of hardware frames is tested after this and forces a
        // rebuild regardless.
        if (!(ifp->flags & IFILTER_FLAG_RECONFIGURE))
            changes = 0;
    }
    if (!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx ||
        (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
        changes |= 16;

    if (changes) {
        int ret = ifilter_parameters_from_frame(ifp, frame);
        if (ret < 0)
            return ret;
    }
    if (changes || !t->graph) {
        if (!all_inputs_known(fg)) {
            AVFrame *tmp = av_frame_clone(frame);
            av_frame_unref(frame);
            if (!tmp)
                return AVERROR(ENOMEM);
            int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
            if (ret < 0) {
                av_frame_free(&tmp);
                return ret;
            }
            return 0;
        }
        if (t->graph) {
            int ret = filtergraph_drain_outputs(fg, t, frame);
            if (ret < 0)
                return ret;
            const std::string reason = reinit_reason(ifp, changes);
            av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph%s%s\n", reason.empty() ? "" : " because ",
                   reason.c_str());
        } else {
            sched_filtergraph_no_input_wanted(fg->sch, fg->sch_idx);
        }
        int ret = filtergraph_setup(fg, t);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
            av_frame_unref(frame);
            return ret;
        }
    }
    int ret = push_queued(fg, ifp, frame);
    av_frame_unref(frame);
    return ret;
}

// Ends one input. If it has a source, that is closed; if not, the eof flag is kept for
// filtergraph_setup. An input that never had a frame takes its parameters from fallback, so that
// the others need not wait for it; without those it fails with AVERROR_INVALIDDATA.
int send_eof(FilterGraph *fg, GraphThread *t, InputFilter *ifp, int64_t pts, AVRational tb)
{
    if (ifp->eof)
        return 0;
    ifp->eof = 1;
    if (ifp->filter) {
        // PASS_MINMAX leaves INT64_MIN and INT64_MAX as they are, so a special value is not scaled
        // into an ordinary time.
        if (pts != AV_NOPTS_VALUE && tb.num > 0 && tb.den > 0)
            pts = av_rescale_q_rnd(pts, tb, ifp->time_base,
                                   static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        return av_buffersrc_close(ifp->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    }
    if (ifp->format < 0) {
        const AVFrame *fb = ifp->fallback;
        if (fb && fb->format >= 0) {
            ifp->format = fb->format;
            ifp->sample_rate = fb->sample_rate;
            ifp->width = fb->width;
            ifp->height = fb->height;
            ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
            ifp->color_space = vd::enum_value(fb->colorspace);
            ifp->color_range = vd::enum_value(fb->color_range);
            ifp->alpha_mode = vd::enum_value(fb->alpha_mode);
            ifp->time_base = fb->time_base.num > 0 ? fb->time_base : AVRational{1, AV_TIME_BASE};
            if (ifp->type == AVMEDIA_TYPE_AUDIO && fb->sample_rate > 0)
                ifp->time_base = AVRational{1, fb->sample_rate};
            int ret = av_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
            if (ret < 0)
                return ret;
            // This may have been the last format missing. The setup then feeds the frames queued
            // by the other inputs, which might have no later frame of their own to trigger it.
            if (all_inputs_known(fg)) {
                ret = filtergraph_setup(fg, t);
                if (ret < 0) {
                    av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
                    return ret;
                }
            }
        }
        if (ifp->format < 0) {
            av_log(fg, AV_LOG_ERROR, "Cannot determine format of input %s after EOF\n", ifp->name);
            return AVERROR_INVALIDDATA;
        }
    }
    return 0;
}

// This graph's part of the execution graph (-print_graphs*), printed when
// its thread ends; a failure is only logged.
static void fg_print_graph(const FilterGraph *fg, const AVFilterGraph *graph)
{
    // One spare element keeps the size above zero for a graph without inputs or outputs. The
    // entries borrow their strings from the records, so just the two arrays are freed.
    GraphPrintInput *in = static_cast<GraphPrintInput *>(av_calloc(fg->nb_inputs + 1, sizeof(*in)));
    GraphPrintOutput *out = static_cast<GraphPrintOutput *>(av_calloc(fg->nb_outputs + 1, sizeof(*out)));
    int ret = AVERROR(ENOMEM);
    if (in && out) {
        for (int i = 0; i < fg->nb_inputs; i++) {
            const InputFilter *ifp = fg->inputs[i];
            in[i] = {ifp->index, ifp->linklabel, ifp->name, ifp->type, ifp->filter};
        }
        for (int i = 0; i < fg->nb_outputs; i++) {
            const OutputFilter *ofp = fg->outputs[i];
            out[i] = {ofp->index, ofp->name, ofp->linklabel, ofp->type, ofp->filter};
        }
        const GraphPrintView view{fg, fg->index, fg->graph_desc, in, fg->nb_inputs, out, fg->nb_outputs};
        ret = graph_print_one_graph(&view, graph);
    }
    if (ret < 0)
        av_log(const_cast<FilterGraph *>(fg), AV_LOG_ERROR, "Error printing filter graph: %s\n", vd::err_text(ret).c_str());
    av_free(in);
    av_free(out);
}

} // namespace

int filtergraph_task(void *arg)
{
    auto *fg = static_cast<FilterGraph *>(arg);
    GraphThread t;
    t.frame = av_frame_alloc();
    if (!t.frame)
        return AVERROR(ENOMEM);
    {
        // Linux limits a thread name to 15 characters and the terminator; snprintf cuts longer
        // ones. A simple video graph gets "vf" and the output's name, a complex one with index 2
        // gets "fc2".
        char name[16];
        if (fg->is_simple && fg->nb_outputs)
            snprintf(name, sizeof(name), "%cf%s", av_get_media_type_string(static_cast<AVMediaType>(fg->outputs[0]->type))[0],
                     fg->outputs[0]->name);
        else
            snprintf(name, sizeof(name), "fc%d", fg->index);
        pthread_setname_np(pthread_self(), name);
    }

    int ret = 0;
    // True here for graphs without inputs or with parameters known beforehand; otherwise the first
    // setup comes from send_frame or send_eof.
    if (all_inputs_known(fg)) {
        ret = filtergraph_setup(fg, &t);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", vd::err_text(ret).c_str());
            goto finish;
        }
    }
    for (;;) {
        // Goes in as the wanted input and comes back as the one the frame belongs to; nb_inputs
        // comes back for a command.
        unsigned in_idx = t.next_in;
        ret = sched_filtergraph_receive(fg->sch, fg->sch_idx, &in_idx, t.frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
            ret = 0;
            break;
        }
        InputFilter *ifp = nullptr;
        if (ret == AVERROR(EAGAIN)) {
            ret = 0;
        } else if (ret < 0) {
            break;
        } else if (in_idx == static_cast<unsigned>(fg->nb_inputs)) {
            if (reinterpret_cast<intptr_t>(t.frame->opaque) != FRAME_OPAQUE_SEND_COMMAND || !t.frame->buf[0])
                vd::assert_failed("o == FRAME_OPAQUE_SEND_COMMAND && fgt.frame->buf[0]", "clikit/vidra_filter.cpp", __LINE__);
            filtergraph_run_command(fg, t.graph, reinterpret_cast<const GraphCommand *>(t.frame->buf[0]->data));
            av_frame_unref(t.frame);
            continue;
        } else {
            ifp = fg->inputs[in_idx];
            const intptr_t mark = reinterpret_cast<intptr_t>(t.frame->opaque);
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
                // A subtitle input has three kinds of frame: with a buffer it is a subtitle,
                // without one but marked a heartbeat, and with neither the end.
                const bool end = !t.frame->buf[0] && mark != FRAME_OPAQUE_HEARTBEAT;
                ret = sub2video_feed(fg, ifp, end ? nullptr : t.frame);
                av_frame_unref(t.frame);
                if (ret >= 0 && end) {
                    ret = AVERROR_EOF;
                    if (ifp->filter && !ifp->eof && av_buffersrc_add_frame(ifp->filter, nullptr) < 0)
                        ret = AVERROR_EOF;  // closed either way
                    ifp->eof = 1;
                }
            } else if (t.frame->buf[0]) {
                ret = send_frame(fg, &t, ifp, t.frame);
            } else if (mark == FRAME_OPAQUE_HEARTBEAT) {
                av_frame_unref(t.frame);
                ret = 0;
            } else {
                const int64_t pts = t.frame->pts;
                const AVRational tb = t.frame->time_base;
                av_frame_unref(t.frame);
                ret = send_eof(fg, &t, ifp, pts, tb);
            }
            if (ret == AVERROR_EOF) {
                av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", in_idx);
                if (!ifp->eof)
                    ifp->eof = 1;
                // The scheduler learns that this input takes nothing more, and ret is cleared
                // because the graph goes on with its other inputs.
                sched_filtergraph_input_done(fg->sch, fg->sch_idx, in_idx);
                ret = 0;
                // The end of an input can complete frames (an overlay that
                // held its last picture until its other input ended): they
                // are read now, or the end of the graph would drop them.
                if (!t.graph)
                    continue;
            }
            if (ret < 0)
                break;
        }

        if (!t.graph) {
            int next = -1;
            // Without a graph the first open input of unknown format is asked for, as its frame is
            // what holds up the configuration. With formats known, unknown and unknown that is
            // index 1.
            for (int i = 0; i < fg->nb_inputs; i++)
                if (fg->inputs[i]->format < 0 && !fg->inputs[i]->eof) {
                    next = i;
                    break;
                }
            if (next < 0)
                vd::assert_failed("0", "clikit/vidra_filter.cpp", __LINE__);
            t.next_in = static_cast<unsigned>(next);
            continue;
        }
        ret = filtergraph_drain_outputs(fg, &t, t.frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
            ret = 0;
            break;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", vd::err_text(ret).c_str());
            break;
        }
        for (int i = 0; i < fg->nb_inputs; i++) {
            InputFilter *in = fg->inputs[i];
            // A filter can close its input early, as a trim does at its end time. The scheduler is
            // told, so the input counts as finished though its stream may go on.
            if (!in->eof && in->filter && av_buffersrc_get_status(in->filter)) {
                in->eof = 1;
                sched_filtergraph_input_done(fg->sch, fg->sch_idx, static_cast<unsigned>(i));
            }
        }
    }

    // Outputs still open get their end here, which also sends the last repeats of the rate
    // conversion. An earlier error in ret is kept over a later one.
    if (t.graph) {
        for (int i = 0; i < fg->nb_outputs; i++) {
            if (fg->outputs[i]->eof)
                continue;
            int err = output_filter_emit(fg, fg->outputs[i], &t, nullptr);
            if (err < 0 && ret >= 0)
                ret = err;
        }
    }
finish:
    // Printing reads the filter pointers, so it comes before they are cleared and the graph is
    // freed.
    if (opt_print_graphs || opt_print_graphs_file)
        fg_print_graph(fg, t.graph);
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->flags & IFILTER_FLAG_DROP_CHANGED)
            av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %" PRId64 "\n", fg->inputs[i]->nb_dropped);
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    avfilter_graph_free(&t.graph);
    av_frame_free(&t.frame);
    return ret == AVERROR_EOF ? 0 : ret;
}

int sub2video_paint(void *logctx, AVFrame *canvas, const AVSubtitle *sub)
{
    int painted = 0;
    for (unsigned r = 0; r < sub->num_rects; r++) {
        const AVSubtitleRect *rect = sub->rects[r];
        if (rect->type != SUBTITLE_BITMAP)
            continue;
        // Bounds in 64 bits; a rectangle needs its pixels and its palette.
        const int64_t x = rect->x, y = rect->y, w = rect->w, h = rect->h;
        // x 1900 and w 100 give 2000, past a 1920 canvas, so the rectangle is skipped whole, not
        // cropped. linesize must cover a row of w bytes. A pixel is a one-byte palette index,
        // hence the limit of 256 colours.
        if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > canvas->width || y + h > canvas->height ||
            !rect->data[0] || !rect->data[1] || rect->linesize[0] < w || rect->nb_colors < 0 ||
            rect->nb_colors > 256) {
            av_log(logctx, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", rect->x,
                   rect->y, rect->w, rect->h, canvas->width, canvas->height);
            continue;
        }
        const auto *pal = reinterpret_cast<const uint32_t *>(rect->data[1]);
        const int colors = rect->nb_colors;
        for (int64_t j = 0; j < h; j++) {
            // linesize counts bytes, so the row offset is added before the cast, while x counts
            // pixels and is added after it.
            auto *dst = reinterpret_cast<uint32_t *>(canvas->data[0] + (y + j) * canvas->linesize[0]) + x;
            const uint8_t *src = rect->data[0] + j * rect->linesize[0];
            // An index past the palette gives a transparent pixel. Pixels are copied without
            // blending, so a later rectangle covers an earlier one where they overlap.
            for (int64_t i = 0; i < w; i++)
                dst[i] = src[i] < colors ? pal[src[i]] : 0;
        }
        painted++;
    }
    return painted;
}

// Hands a command to the graph's thread. It travels as the data buffer of an otherwise empty
// frame, which filtergraph_task recognises by its opaque mark. The strings are copied, so the
// arguments need to live just for the call. The caller is not told of a failure.
void filtergraph_send_command(FilterGraph *fg, double time, const char *target, const char *command, const char *arg,
                              int all_filters)
{
    auto *cmd = static_cast<GraphCommand *>(av_mallocz(sizeof(GraphCommand)));
    if (!cmd)
        return;
    cmd->target = av_strdup(target ? target : "");
    cmd->command = av_strdup(command ? command : "");
    cmd->arg = av_strdup(arg ? arg : "");
    cmd->time = time;
    cmd->all_filters = all_filters;
    AVBufferRef *buf = nullptr;
    // Once the buffer exists it owns cmd, and graph_command_free runs with its last reference. If
    // buf stays null, cmd still belongs to this function and is freed by hand.
    if (cmd->target && cmd->command && cmd->arg)
        buf = av_buffer_create(reinterpret_cast<uint8_t *>(cmd), sizeof(*cmd), graph_command_free, nullptr, 0);
    if (!buf) {
        graph_command_free(nullptr, reinterpret_cast<uint8_t *>(cmd));
        return;  // allocation failures drop the command
    }
    // The command has a frame of its own because the graph's thread may be sending with frame_enc
    // at the same moment.
    AVFrame *f = fg->frame_cmd;
    av_frame_unref(f);
    f->buf[0] = buf;
    f->data[0] = buf->data;
    f->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_SEND_COMMAND);
    if (sched_filtergraph_command(fg->sch, static_cast<unsigned>(fg->sch_idx), f) < 0)
        av_frame_unref(f);
}
