// vidra demuxer: the timestamps of demuxed packets (wrap correction,
// offsets, scale, loop offset, discontinuities, dts prediction) and the
// read-rate pacing. Every function here runs on the file's demuxer thread.
// Timestamps come from the file: all sums wrap instead of overflowing, and
// no product leaves the 64-bit range.
#define VD_SOURCE_PATH "clikit/vidra_demux_ts"
#include "vidra/vidra_demux_internal.h"

#include "vidra/vidra_sched.h"

#include <cmath>

extern "C" {
#include <libavutil/time.h>
}

namespace {

// Both hooks start null, which selects the libavutil clock and sleep. demux_set_clock installs
// replacements, and demux_now and demux_sleep read them.
std::atomic<DemuxClockFn> clock_fn{nullptr};
std::atomic<DemuxSleepFn> sleep_fn{nullptr};

// a + b as the hardware adds them (no undefined behaviour on hostile input).
int64_t add_wrap(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Converts to microseconds, rounding to nearest. PASS_MINMAX returns INT64_MIN and INT64_MAX
// unscaled, so AV_NOPTS_VALUE stays AV_NOPTS_VALUE; discontinuity_check relies on this when it
// stores last_dts for a packet whose dts it dropped.
int64_t to_us(int64_t ts, AVRational tb)
{
    return av_rescale_q_rnd(ts, tb, AV_TIME_BASE_Q,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

int64_t from_us(int64_t us, AVRational tb)
{
    return av_rescale_q(us, AV_TIME_BASE_Q, tb);
}

int64_t sub_wrap(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Converts before taking the magnitude, because the integer absolute value of INT64_MIN does not
// fit. The result carries only float precision, which is enough to compare against thresholds in
// seconds.
float abs_f(int64_t v)
{
    return std::fabs(static_cast<float>(v));
}

// Moves timestamps from just before a counter wrap below the start time. With 33 bits and a start
// of 0, a dts of 2^33 - 3000 lies above 2^32 and becomes -3000.
void wrap_correction(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    const int bits = ist->container_stream->pts_wrap_bits;
    // 2^63 itself does not fit: such a counter never needs the correction.
    if (ist->wrap_correction_done || f->effective_start == AV_NOPTS_VALUE || bits >= 63 || bits <= 0)
        return;
    const int64_t stime = from_us(f->effective_start, pkt->time_base);
    const int64_t span = int64_t(1) << bits;
    // Assume this packet ends the correction; either branch below clears the flag again when it
    // had to subtract the span. The first packet that needs no change therefore switches the
    // correction off for this stream.
    ist->wrap_correction_done = 1;
    int64_t stime2;
    // Once start plus a full span is known to fit, start plus half a span fits too, so the sum
    // below is plain.
    if (__builtin_add_overflow(stime, span, &stime2))
        return;
    const int64_t half = stime + (span >> 1);
    if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > half) {
        pkt->dts = sub_wrap(pkt->dts, span);
        ist->wrap_correction_done = 0;
    }
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > half) {
        pkt->pts = sub_wrap(pkt->pts, span);
        ist->wrap_correction_done = 0;
    }
}

// The packet's set timestamps moved by offset_us.
void shift_packet_ts(AVPacket *pkt, int64_t offset_us)
{
    const int64_t offset = from_us(offset_us, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = add_wrap(pkt->dts, offset);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts = add_wrap(pkt->pts, offset);
}

// The duration of the loops done so far added to the packet's timestamps,
// and the file's lowest pts and highest end, which give the length of a loop.
void add_loop_offset(InputFile *f, AVPacket *pkt)
{
    // The loop duration has its own time base, so it is rescaled for each packet before being
    // added.
    const int64_t loop = av_rescale_q(f->loop_duration, f->loop_duration_tb, pkt->time_base);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts = add_wrap(pkt->pts, loop);
        // With an audio decoder present, the packet duration is left out of the end, so the
        // highest end is then simply the highest pts.
        const int64_t end = add_wrap(pkt->pts, f->have_audio_decoder ? 0 : pkt->duration);
        // The stored extreme may come from a stream with another time base, so value and base are
        // compared and saved as a pair. An unset extreme takes the first pts seen.
        if (f->highest_pts == AV_NOPTS_VALUE ||
            av_compare_ts(f->highest_pts, f->highest_pts_tb, end, pkt->time_base) < 0) {
            f->highest_pts = end;
            f->highest_pts_tb = pkt->time_base;
        }
        if (f->lowest_pts == AV_NOPTS_VALUE ||
            av_compare_ts(f->lowest_pts, f->lowest_pts_tb, pkt->pts, pkt->time_base) > 0) {
            f->lowest_pts = pkt->pts;
            f->lowest_pts_tb = pkt->time_base;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = add_wrap(pkt->dts, loop);
}

// Compares the packet's dts with the stream's prediction. Formats flagged AVFMT_TS_DISCONT get the
// jump absorbed into the file-wide offset, while others lose the implausible timestamp. The caller
// must pass a packet with a dts and have applied the current discontinuity_offset already.
void discontinuity_check(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    const AVStream *st = ist->container_stream;
    const bool discont = f->ctx->iformat && (f->ctx->iformat->flags & AVFMT_TS_DISCONT);
    const int64_t pkt_dts = to_us(pkt->dts, pkt->time_base);
    const float delta_limit = opt_dts_delta_threshold * AV_TIME_BASE;
    const float error_limit = opt_dts_error_threshold * AV_TIME_BASE;

    bool fix = !opt_copyts;
    // Copied timestamps are normally left alone, except when a counter wrap explains the jump. A
    // 33-bit counter at 90 kHz wraps after about 95443.7 s: if that is the prediction and the
    // packet says 0.02 s, adding one span brings it within 0.02 s, far below a tenth of the
    // original distance.
    if (opt_copyts && ist->predicted_dts != AV_NOPTS_VALUE && discont && st->pts_wrap_bits < 60) {
        const int64_t wrap_dts = to_us(add_wrap(pkt->dts, int64_t(1) << st->pts_wrap_bits), pkt->time_base);
        const int64_t d_wrap = sub_wrap(wrap_dts, ist->predicted_dts);
        const int64_t d_pkt = sub_wrap(pkt_dts, ist->predicted_dts);
        if (std::fabs(double(d_wrap)) < std::fabs(double(d_pkt)) / 10)
            fix = true;
    }

    if (ist->predicted_dts != AV_NOPTS_VALUE && fix) {
        const int64_t delta = sub_wrap(pkt_dts, ist->predicted_dts);
        if (discont) {
            // A backward step is judged more strictly than the delta limit: with current_dts at 10
            // s, a dts of 9.85 s is corrected, because even 9.95 s is still behind.
            if (abs_f(delta) > delta_limit || add_wrap(pkt_dts, 100000) < ist->current_dts) {
                // The offset accumulates for the whole file, so later packets of every stream are
                // shifted by it in ts_fixup. If 10 s was predicted and 50 s arrived, the offset
                // falls by 40 s.
                f->discontinuity_offset = sub_wrap(f->discontinuity_offset, delta);
                av_log(ist, AV_LOG_WARNING, "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64 "\n",
                       st->id, delta, f->discontinuity_offset);
                // This packet was shifted before the new offset existed, so the same delta is
                // taken from it here. Using one delta for both timestamps keeps the distance
                // between pts and dts.
                const int64_t d = from_us(delta, pkt->time_base);
                pkt->dts = sub_wrap(pkt->dts, d);
                if (pkt->pts != AV_NOPTS_VALUE)
                    pkt->pts = sub_wrap(pkt->pts, d);
            }
        } else {
            if (abs_f(delta) > error_limit) {
                av_log(ist, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
                       ist->predicted_dts, pkt->stream_index);
                pkt->dts = AV_NOPTS_VALUE;
            }
            // The pts is tested separately against the same prediction, so either timestamp can be
            // dropped while the other survives.
            if (pkt->pts != AV_NOPTS_VALUE) {
                const int64_t pkt_pts = to_us(pkt->pts, pkt->time_base);
                if (abs_f(sub_wrap(pkt_pts, ist->predicted_dts)) > error_limit) {
                    av_log(ist, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                           ist->predicted_dts, pkt->stream_index);
                    pkt->pts = AV_NOPTS_VALUE;
                }
            }
        }
    } else if (ist->predicted_dts == AV_NOPTS_VALUE && !opt_copyts && discont && f->last_dts != AV_NOPTS_VALUE) {
        const int64_t delta = sub_wrap(pkt_dts, f->last_dts);
        if (abs_f(delta) > delta_limit) {
            f->discontinuity_offset = sub_wrap(f->discontinuity_offset, delta);
            av_log(ist, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   delta, f->discontinuity_offset);
            const int64_t d = from_us(delta, pkt->time_base);
            pkt->dts = sub_wrap(pkt->dts, d);
            if (pkt->pts != AV_NOPTS_VALUE)
                pkt->pts = sub_wrap(pkt->pts, d);
        }
    }
    // Stored after correction, so the next comparison across streams uses the adjusted timeline.
    // It becomes AV_NOPTS_VALUE if the dts was dropped above.
    f->last_dts = to_us(pkt->dts, pkt->time_base);
}

// Sets current_dts to this packet's time and predicted_dts to the expected time of the next one.
// It must run after discontinuity_check, which still needs the prediction left by the previous
// packet.
void predict_dts(InputStream *ist, const AVPacket *pkt)
{
    const AVStream *st = ist->container_stream;
    const AVCodecParameters *par = ist->params;
    if (!ist->saw_first_ts) {
        const AVRational avg = st->avg_frame_rate;
        int64_t first = 0;
        if (avg.num && avg.den) {
            // Decoding starts ahead of presentation by the reorder delay: a video_delay of 2 at 25
            // fps gives -80000 us, to which the first pts is added. Values that are not finite or
            // too large for the integer conversion fall back to 0.
            double v = -double(par->video_delay) * AV_TIME_BASE / av_q2d(avg);
            first = std::isfinite(v) && std::fabs(v) < 9e18 ? static_cast<int64_t>(v) : 0;
        }
        ist->initial_dts = ist->current_dts = first;
        if (pkt->pts != AV_NOPTS_VALUE) {
            const int64_t p = to_us(pkt->pts, pkt->time_base);
            ist->initial_dts = add_wrap(ist->initial_dts, p);
            ist->current_dts = add_wrap(ist->current_dts, p);
        }
        ist->saw_first_ts = 1;
    }
    // Without a dts, the packet keeps the earlier prediction as its time; the initial estimate is
    // used only when there is no prediction at all.
    if (ist->predicted_dts == AV_NOPTS_VALUE)
        ist->predicted_dts = ist->current_dts;
    if (pkt->dts != AV_NOPTS_VALUE)
        ist->predicted_dts = ist->current_dts = to_us(pkt->dts, pkt->time_base);
    ist->current_dts = ist->predicted_dts;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // A frame of 1024 samples at 48000 Hz advances the prediction by 21333 us. The positive
        // sample rate test also prevents a division by zero.
        if (par->sample_rate > 0)
            ist->predicted_dts = add_wrap(ist->predicted_dts, int64_t(AV_TIME_BASE) * par->frame_size / par->sample_rate);
        else
            ist->predicted_dts = add_wrap(ist->predicted_dts, to_us(pkt->duration, pkt->time_base));
        break;
    case AVMEDIA_TYPE_VIDEO:
        if (ist->framerate.num > 0 && ist->framerate.den > 0) {
            const AVRational frame_tb = av_inv_q(ist->framerate);
            // Snaps the prediction to the nearest frame number and steps one frame from there, so
            // small timestamp errors do not build up. At 25 fps, 1000010 us is frame 25, and the
            // next is expected at 1040000 us.
            const int64_t n = av_rescale_q(ist->predicted_dts, AV_TIME_BASE_Q, frame_tb);
            ist->predicted_dts = av_rescale_q(add_wrap(n, 1), frame_tb, AV_TIME_BASE_Q);
        } else if (pkt->duration) {
            ist->predicted_dts = add_wrap(ist->predicted_dts, to_us(pkt->duration, pkt->time_base));
        } else if (par->framerate.num > 0 && par->framerate.den > 0) {
            // Counts in fields, at twice the frame rate: two fields at 25 fps last 40000 us. For
            // codecs with field support, the parser's repeat_pict can change the count; 0 means
            // one field, or 20000 us.
            int fields = 2;
            AVCodecParserContext *parser = av_stream_get_parser(st);
            if (ist->codec_desc && (ist->codec_desc->props & AV_CODEC_PROP_FIELDS) && parser)
                fields = 1 + parser->repeat_pict;
            ist->predicted_dts = add_wrap(
                ist->predicted_dts,
                av_rescale_q(fields, av_inv_q(av_mul_q(par->framerate, AVRational{2, 1})), AV_TIME_BASE_Q));
        }
        break;
    default:
        break;
    }
}

void debug_ts_line(InputFile *f, InputStream *ist, const AVPacket *pkt, const char *who)
{
    const AVRational tb = pkt->time_base;
    av_log(nullptr, AV_LOG_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
           "duration:%s duration_time:%s\n",
           who, f->index, ist->index, av_get_media_type_string(ist->container_stream->codecpar->codec_type),
           vd::ts_text(pkt->pts).c_str(), vd::ts_time_text(pkt->pts, tb).c_str(), vd::ts_text(pkt->dts).c_str(),
           vd::ts_time_text(pkt->dts, tb).c_str(), vd::ts_text(pkt->duration).c_str(),
           vd::ts_time_text(pkt->duration, tb).c_str());
}

} // namespace

int64_t ts_scaled(void *logctx, int64_t ts, double scale)
{
    // Scaling by 1.0 bypasses the double, which would round timestamps beyond 2^53.
    if (ts == AV_NOPTS_VALUE || scale == 1.0)
        return ts;
    const double v = static_cast<double>(ts) * scale;
    // 2^63 is exact in a double; anything at or past it does not fit.
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) {
        av_log(logctx, AV_LOG_WARNING, "Timestamp %" PRId64 " scaled by %g is out of range; dropped\n", ts, scale);
        return AV_NOPTS_VALUE;
    }
    const int64_t r = static_cast<int64_t>(v);
    return r == AV_NOPTS_VALUE ? AV_NOPTS_VALUE + 1 : r;
}

// Corrects one packet in place. The order matters: the wrap is undone in the container's own
// units, scaling covers the file offset but not the loop offset, and the loop extremes are
// recorded before any discontinuity shift. Prediction comes last so that it uses the final dts.
void ts_fixup(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    wrap_correction(f, ist, pkt);
    shift_packet_ts(pkt, f->timestamp_offset);
    pkt->pts = ts_scaled(ist, pkt->pts, ist->timestamp_scale);
    pkt->dts = ts_scaled(ist, pkt->dts, ist->timestamp_scale);
    add_loop_offset(f, pkt);
    if (opt_debug_ts)
        debug_ts_line(f, ist, pkt, "demuxer+tsfixup");

    // The discontinuities found so far, then the check for a new one.
    shift_packet_ts(pkt, f->discontinuity_offset);
    const AVMediaType type = ist->params->codec_type;
    // Other stream types still receive the accumulated offset but can never create or change it.
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE)
        discontinuity_check(f, ist, pkt);

    predict_dts(ist, pkt);
}

void demux_set_clock(DemuxClockFn now, DemuxSleepFn sleep)
{
    clock_fn = now;
    sleep_fn = sleep;
}

int64_t demux_now()
{
    // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
    // in between.
    DemuxClockFn fn = clock_fn;
    return fn ? fn() : av_gettime_relative();
}

void demux_sleep(int64_t us)
{
    DemuxSleepFn fn = sleep_fn;
    if (fn)
        fn(us);
    else
        av_usleep(static_cast<unsigned>(us));
}

bool demux_stopping(const InputFile *f)
{
    // Without a scheduler the demuxer never counts as stopping, and a sliced sleep runs to its
    // end.
    return f->sch && sched_demuxer_stopping(f->sch);
}

// Sleeps at most 100 ms at a time and checks for a stop before each slice, so a long wait cannot
// hold up shutdown much longer than that. Zero or negative times return at once.
void demux_sleep_sliced(const InputFile *f, int64_t us)
{
    while (us > 0 && !demux_stopping(f)) {
        const int64_t slice = us < 100000 ? us : 100000;
        demux_sleep(slice);
        us -= slice;
    }
}

// Holds reading back while a used stream is ahead of its allowed position. Streams are handled in
// turn, and the clock is read anew for each, so time slept for one counts for the next.
void readrate_pace(InputFile *f)
{
    // Copied timestamps keep the file's original position, so the pacing origin must include it;
    // otherwise a file starting at one hour would look an hour ahead.
    int64_t file_start = 0;
    if (opt_copyts) {
        if (!opt_start_at_zero && f->effective_start != AV_NOPTS_VALUE)
            file_start += f->effective_start;
        if (f->start_time != AV_NOPTS_VALUE)
            file_start += f->start_time;
    }
    bool resumed_logged = false;
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (ist->unused)
            continue;
        const int64_t stream_start =
            std::max(ist->initial_dts == AV_NOPTS_VALUE ? 0 : ist->initial_dts, file_start);
        const int64_t burst = static_cast<int64_t>(f->readrate_initial_burst * AV_TIME_BASE);
        const int64_t pts = ist->current_dts;
        const int64_t now = demux_now();
        // Content within the initial burst is never delayed.
        if (pts <= add_wrap(stream_start, burst))
            continue;
        // Position allowed by the elapsed time: with start 0, a burst of 0.5 s, rate 1 and 2 s
        // elapsed it is 2.5 s, so a stream at 3 s waits 0.5 s.
        const int64_t max_pts =
            add_wrap(add_wrap(stream_start, burst), static_cast<int64_t>(static_cast<float>(now - f->wallclock_start) * f->readrate));
        const int64_t lag = std::max<int64_t>(sub_wrap(max_pts, pts), 0);
        // A new lag above 0.3 s, or one grown by more than 0.3 s since it was recorded, restarts
        // the catch-up from the present time and pts. Smaller changes leave the running catch-up
        // untouched.
        if ((!ist->lag && lag > 300000) || lag > add_wrap(ist->lag, 300000)) {
            ist->lag = lag;
            ist->resume_wallclock = now;
            ist->resume_pts = pts;
            av_log(ist, resumed_logged ? AV_LOG_DEBUG : AV_LOG_WARNING,
                   "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
                   static_cast<double>(pts) / AV_TIME_BASE, f->readrate_catchup,
                   static_cast<double>(lag) / AV_TIME_BASE);
            resumed_logged = true;
        }
        int64_t limit;
        // The stream has reached the normal schedule again, so the catch-up state is cleared and
        // the ordinary limit applies.
        if (ist->lag && sub_wrap(max_pts, pts) <= 0) {
            ist->lag = ist->resume_wallclock = ist->resume_pts = 0;
            limit = max_pts;
        } else if (ist->resume_wallclock) {
            // Catch-up is measured from the resume point, which stops the stream from covering the
            // whole lag in one burst. Resumed at 5 s with a catch-up rate of 1.05, it may reach
            // 7.1 s after 2 s.
            limit = add_wrap(ist->resume_pts,
                             static_cast<int64_t>(static_cast<float>(now - ist->resume_wallclock) * f->readrate_catchup));
        } else {
            limit = max_pts;
        }
        if (pts > limit)
            demux_sleep_sliced(f, sub_wrap(pts, limit));
    }
}
