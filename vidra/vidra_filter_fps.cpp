// vidra: filtergraph outputs: the output time base of a stream and the
// video frame-rate conversion (cfr, vfr, passthrough, drop) with its
// duplicate and drop counters.
#include "clikit/saturating.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_filter_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

bool q_valid(AVRational q)
{
    return q.num > 0 && q.den > 0;
}

// The frame's pts in out_tb as an exact double (a few extra bits of
// precision, nudged away from zero when not whole); the frame itself gets
// the integer value and out_tb.
double frame_pts_to_out_tb(void *logctx, AVFrame *frame, AVRational out_tb, int64_t ts_offset_us)
{
    // With no pts the frame stays untouched and the lowest int64 value comes back. Against an
    // ordinary next_pts that makes delta hugely negative, so cfr and vfr drop the frame.
    if (frame->pts == AV_NOPTS_VALUE)
        return static_cast<double>(INT64_MIN);
    const AVRational filter_tb = frame->time_base;
    AVRational tb = out_tb;
    // For 1/25, av_log2(25) is 4, and the 25 spare bits are clipped to 16: the rescale runs in
    // units of 1/1638400, and the division by 65536 below turns the result into a fraction of a
    // 1/25 tick. The shifted den stays under 2^30 and so fits an int.
    const int extra_bits = av_clip(29 - av_log2(static_cast<unsigned>(tb.den)), 0, 16);
    tb.den <<= extra_bits;
    double float_pts = static_cast<double>(
        vd::sub_sat(av_rescale_q(frame->pts, filter_tb, tb), av_rescale_q(ts_offset_us, AV_TIME_BASE_Q, tb)));
    float_pts /= static_cast<double>(1 << extra_bits);
    // llrint sends ties to the even neighbour in the default rounding mode. The nudge of 1/131072
    // makes 2.5 round to 3 just as 1.5 rounds to 2, so half ticks do not alternate between up and
    // down.
    if (float_pts != std::nearbyint(float_pts))
        float_pts += (float_pts > 0 ? 1.0 : -1.0) / static_cast<double>(1 << 17);

    frame->pts = vd::sub_sat(av_rescale_q(frame->pts, filter_tb, out_tb),
                         av_rescale_q(ts_offset_us, AV_TIME_BASE_Q, out_tb));
    frame->time_base = out_tb;
    if (opt_debug_ts)
        av_log(logctx, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
               vd::ts_text(frame->pts).c_str(), vd::ts_time_text(frame->pts, out_tb).c_str(), float_pts,
               out_tb.num, out_tb.den);
    return float_pts;
}

int64_t median3(const int64_t *v)
{
    int64_t a[3] = {v[0], v[1], v[2]};
    std::sort(a, a + 3);
    return a[1];
}

// Rounded frame count of a delta, clamped first so that the conversion
// stays defined for any input timestamps.
int64_t round_count(double delta)
{
    constexpr double kMax = 1e15;
    // The negated test also sends NaN to 0.
    if (!(delta > 0))
        return 0;
    return llrintf(static_cast<float>(std::min(delta, kMax)));
}

int64_t round_ts(double ts)
{
    constexpr double kLim = 9.0e18;
    // std::clamp would not stop NaN, and llrint has no defined result for it. The limit of 9.0e18
    // sits a little below INT64_MAX, about 9.22e18.
    if (std::isnan(ts))
        return 0;
    return llrint(std::clamp(ts, -kLim, kLim));
}

} // namespace

int rate_conv_init(RateConvState *fps, int fps_mode)
{
    *fps = RateConvState{};
    fps->fps_mode = fps_mode;
    fps->dup_warning = 1000;
    fps->last_frame = av_frame_alloc();
    return fps->last_frame ? 0 : AVERROR(ENOMEM);
}

void rate_conv_uninit(RateConvState *fps)
{
    av_frame_free(&fps->last_frame);
}

int output_choose_timebase(void *logctx, int media_type, AVRational enc_tb, const AVFrame *frame,
                           AVRational sink_rate, RateConvState *fps, AVRational *out_tb)
{
    AVRational tb{0, 0};
    if (enc_tb.den == 0 && enc_tb.num == ENC_TB_FROM_DEMUXER) {
        const FrameData *fd =
            frame->opaque_ref ? reinterpret_cast<const FrameData *>(frame->opaque_ref->data) : nullptr;
        if (!fd || !q_valid(fd->dec_tb)) {
            av_log(logctx, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
            return AVERROR(EINVAL);
        }
        tb = fd->dec_tb;
    } else if (enc_tb.den == 0 && enc_tb.num == ENC_TB_FROM_FILTER) {
        tb = frame->time_base;
    } else if (q_valid(enc_tb)) {
        tb = enc_tb;
    }

    if (media_type == AVMEDIA_TYPE_AUDIO) {
        if (tb.num > 0)
            *out_tb = tb;
        else if (frame->sample_rate > 0)
            *out_tb = AVRational{1, frame->sample_rate};
        else
            return AVERROR(EINVAL);
        return 0;
    }

    AVRational fr = fps->framerate;
    if (!fr.num && q_valid(sink_rate))
        fr = sink_rate;
    if (fps->fps_mode == FPS_MODE_CFR || fps->fps_mode == FPS_MODE_CFR_FROM_FIRST) {
        if (!fr.num && !fps->framerate_max.num) {
            fr = AVRational{25, 1};
            av_log(logctx, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value "
                   "of 25fps. Use the -r option if you want a different framerate.\n");
        }
        // av_q2d of {0,0} is NaN and compares false, so the test of fr.den is what picks the
        // maximum when no rate is known. With a known 60/1 and a maximum of 30/1 the comparison
        // picks 30/1.
        if (fps->framerate_max.num && (av_q2d(fr) > av_q2d(fps->framerate_max) || !fr.den))
            fr = fps->framerate_max;
    }
    if (fr.num > 0) {
        if (fps->framerate_supported && fps->framerate_supported[0].num) {
            const int idx = av_find_nearest_q_idx(fr, fps->framerate_supported);
            fr = fps->framerate_supported[idx];
        }
        if (fps->framerate_clip > 0)
            av_reduce(&fr.num, &fr.den, fr.num, fr.den, fps->framerate_clip);
    }
    // A requested time base wins over the rate; otherwise one tick is one frame, so 30000/1001 fps
    // gives 1001/30000. The frame's own time base remains for streams without a usable rate.
    if (q_valid(tb))
        *out_tb = tb;
    else if (q_valid(fr))
        *out_tb = av_inv_q(fr);
    else
        *out_tb = frame->time_base;
    fps->framerate = fr;
    return 0;
}

void rate_conv_process(void *logctx, RateConvState *fps, AVFrame *frame, AVRational out_tb,
                       int64_t ts_offset_us, int64_t *next_pts, RateConvCounters *counters,
                       int64_t *nb_frames_out, int64_t *nb_prev_out)
{
    int64_t nb_frames = 1, nb_prev = 0;

    if (!frame) {
        // At the end the last frame is repeated by the median of the last three counts, so a
        // single odd gap does not matter: {3,0,0} gives 0 and {2,2,0} gives 2.
        nb_frames = nb_prev = median3(fps->frames_prev_hist);
    } else {
        double duration = 0;
        if (frame->time_base.num > 0 && frame->time_base.den > 0)
            duration = static_cast<double>(frame->duration) * av_q2d(frame->time_base) / av_q2d(out_tb);
        double sync_ipts = frame_pts_to_out_tb(logctx, frame, out_tb, ts_offset_us);
        double delta0 = sync_ipts - static_cast<double>(*next_pts);
        double delta = delta0 + duration;

        // The frame begins before next_pts but ends after it. With next_pts 10, a frame at 9.7
        // lasting 1 moves to 10 and keeps 0.7 of its duration; delta is 0.7 before and after.
        if (delta0 < 0 && delta > 0 && fps->fps_mode != FPS_MODE_PASSTHROUGH && fps->fps_mode != FPS_MODE_DROP) {
            if (delta0 < -0.6)
                av_log(logctx, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
            else
                av_log(logctx, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
            sync_ipts = static_cast<double>(*next_pts);
            duration += delta0;
            delta0 = 0;
        }

        switch (fps->fps_mode) {
        case FPS_MODE_CFR_FROM_FIRST:
            if (fps->frame_number == 0 && delta0 >= 0.5) {
                av_log(logctx, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                       static_cast<int>(std::min(std::lrint(delta0), static_cast<long>(INT_MAX))));
                delta = duration;
                delta0 = 0;
                *next_pts = round_ts(sync_ipts);
            }
            [[fallthrough]];
        case FPS_MODE_CFR:
            if (opt_frame_drop_threshold && delta < opt_frame_drop_threshold && fps->frame_number) {
                nb_frames = 0;
            } else if (delta < -1.1) {
                nb_frames = 0;
            } else if (delta > 1.1) {
                // With next_pts 10, a frame at 13 lasting 1 has delta0 3 and delta 4: four sends,
                // of which the first two (2.4 rounded) repeat the previous frame, so the new one
                // appears at 12 and 13.
                nb_frames = round_count(delta);
                if (delta0 > 1.1)
                    nb_prev = round_count(delta0 - 0.6);
            }
            frame->duration = 1;
            break;
        case FPS_MODE_VFR:
            // delta measures the frame's end against next_pts. Within 0.6 of it next_pts stays and
            // the frame takes the next free tick; beyond that next_pts jumps to the frame's time,
            // which keeps the gap.
            if (delta <= -0.6)
                nb_frames = 0;
            else if (delta > 0.6)
                *next_pts = round_ts(sync_ipts);
            frame->duration = round_ts(duration);
            break;
        case FPS_MODE_DROP:
        case FPS_MODE_PASSTHROUGH:
            *next_pts = round_ts(sync_ipts);
            frame->duration = round_ts(duration);
            break;
        default:
            vd::assert_failed("0", "clikit/vidra_filter_fps.cpp", __LINE__);
        }
    }

    fps->frames_prev_hist[2] = fps->frames_prev_hist[1];
    fps->frames_prev_hist[1] = fps->frames_prev_hist[0];
    fps->frames_prev_hist[0] = nb_prev;

    // A drop is counted one step late, since the frame left out last time may still be shown now
    // as a repeat of last_frame (nb_prev above 0).
    if (nb_prev == 0 && fps->last_dropped) {
        counters->drop.fetch_add(1, std::memory_order_relaxed);
        av_log(logctx, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps->frame_number,
               fps->last_frame ? fps->last_frame->pts : AV_NOPTS_VALUE);
    }
    // Sends that are not duplicates: the first showing of a frame left out last time, and the
    // first showing of the new one. With nb_frames 4 and nb_prev 2 that is 1, or 2 after a
    // left-out frame, so dup grows by 3 or by 2.
    const int64_t not_dup = (nb_prev && fps->last_dropped ? 1 : 0) + (nb_frames > nb_prev ? 1 : 0);
    if (nb_frames > not_dup) {
        const double limit = static_cast<double>(30.0f * opt_dts_error_threshold);
        if (static_cast<double>(nb_frames) > limit) {
            av_log(logctx, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", nb_frames - 1);
            counters->drop.fetch_add(1, std::memory_order_relaxed);
            *nb_frames_out = 0;
            *nb_prev_out = 0;
            return;
        }
        const int64_t before = counters->dup.fetch_add(nb_frames - not_dup, std::memory_order_relaxed);
        av_log(logctx, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", nb_frames - 1);
        if (before > 0 && static_cast<uint64_t>(before) > fps->dup_warning) {
            av_log(logctx, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", fps->dup_warning);
            fps->dup_warning *= 10;
        }
    }
    // Equal counts mean that no send was left for the new frame itself, and 0 == 0 is the plain
    // drop. If it was a key frame, dropped_keyframe hands the flag to the next frame sent.
    fps->last_dropped = nb_frames == nb_prev && frame;
    fps->dropped_keyframe |= fps->last_dropped && (frame->flags & AV_FRAME_FLAG_KEY);

    *nb_frames_out = nb_frames;
    *nb_prev_out = nb_prev;
}

int rate_conv_emit(void *logctx, RateConvState *fps, AVFrame *frame, AVFrame *scratch, AVRational out_tb,
                   int64_t ts_offset_us, int64_t *next_pts, RateConvCounters *counters, RateConvSendFn send,
                   void *sendctx)
{
    int64_t nb_frames = 0, nb_prev = 0;
    if (frame || fps->frame_number > 0)
        rate_conv_process(logctx, fps, frame, out_tb, ts_offset_us, next_pts, counters, &nb_frames, &nb_prev);

    for (int64_t i = 0; i < nb_frames; i++) {
        AVFrame *src = i < nb_prev && fps->last_frame->buf[0] ? fps->last_frame : frame;
        if (!src)
            break;
        int ret = av_frame_ref(scratch, src);
        if (ret < 0)
            return ret;
        scratch->pts = *next_pts;
        scratch->time_base = out_tb;
        if (fps->dropped_keyframe) {
            scratch->flags |= AV_FRAME_FLAG_KEY;
            fps->dropped_keyframe = 0;
        }
        ret = send(sendctx, scratch);
        if (ret < 0) {
            av_frame_unref(scratch);
            return ret;
        }
        fps->frame_number++;
        (*next_pts)++;
        // After its first own send the frame loses the key flag, so neither further copies nor
        // later repeats from last_frame carry it.
        if (i == nb_prev && frame)
            frame->flags &= ~AV_FRAME_FLAG_KEY;
    }
    // The move empties frame and must come after the sends, which still needed the previous
    // picture in last_frame.
    if (frame) {
        av_frame_unref(fps->last_frame);
        av_frame_move_ref(fps->last_frame, frame);
    }
    return 0;
}
