// showra: the playback clocks, the master clock and the rules that steer the
// outputs towards it.
#include "showra/showra_core.h"

#include <cmath>

namespace {

double library_time()
{
    return av_gettime_relative() / 1000000.0;
}

} // namespace

// Can be pointed at another time source. The audio callback stamps its clock directly from
// av_gettime_relative(), so a replacement must use the same scale for that clock to read
// correctly.
double (*player_time_source)() = library_time;

double player_now()
{
    return player_time_source();
}

// Extrapolates from the last set value at the clock's speed. A value of 10 set at time 100 with
// speed 1.01 reads 12.02 at time 102. Returns NAN when the queue's serial has moved on, so callers
// must test for it.
double clock_read_at(const PlaybackClock *c, double now)
{
    std::lock_guard lock(c->lock);
    if (c->source_serial && c->serial != c->source_serial->load(std::memory_order_acquire))
        return NAN;
    if (c->paused)
        return c->value;
    return c->drift + now - (now - c->updated_at) * (1.0 - c->speed);
}

double clock_read(const PlaybackClock *c)
{
    return clock_read_at(c, player_now());
}

void clock_set_at(PlaybackClock *c, double value, int serial, double time)
{
    std::lock_guard lock(c->lock);
    c->value = value;
    c->updated_at = time;
    c->drift = value - time;
    c->serial = serial;
}

void clock_set(PlaybackClock *c, double value, int serial)
{
    clock_set_at(c, value, serial, player_now());
}

// Rebases the clock on its present reading before changing speed, so the reading doesn't jump.
// Without this, the new speed would also apply to the time already passed.
void clock_set_speed(PlaybackClock *c, double speed)
{
    double now = player_now();
    std::lock_guard lock(c->lock);
    // The clock's own reading, taken and stored under one lock.
    double v = NAN;
    if (!c->source_serial || c->serial == c->source_serial->load(std::memory_order_acquire))
        v = c->paused ? c->value : c->drift + now - (now - c->updated_at) * (1.0 - c->speed);
    c->value = v;
    c->updated_at = now;
    c->drift = v - now;
    c->speed = speed;
}

double clock_speed(const PlaybackClock *c)
{
    std::lock_guard lock(c->lock);
    return c->speed;
}

// Only sets the flag. A paused clock reads the value last set, not the time reached, and after
// resuming the paused time counts unless the clock is set again.
void clock_set_paused(PlaybackClock *c, int paused)
{
    std::lock_guard lock(c->lock);
    c->paused = paused;
}

double clock_updated_at(const PlaybackClock *c)
{
    std::lock_guard lock(c->lock);
    return c->updated_at;
}

int clock_serial(const PlaybackClock *c)
{
    std::lock_guard lock(c->lock);
    return c->serial;
}

// The clock reads NAN until it is first set. A null source_serial turns the serial check off;
// otherwise the counter must outlive the clock. The inner block releases the lock before clock_set
// takes it again.
void clock_init(PlaybackClock *c, const std::atomic<int32_t> *source_serial)
{
    {
        std::lock_guard lock(c->lock);
        c->speed = 1.0;
        c->paused = 0;
        c->source_serial = source_serial;
    }
    clock_set(c, NAN, -1);
}

// Copies the other clock only when this one has no valid reading or is too far off, so small
// differences don't cause jumps. An invalid other clock is ignored.
void clock_follow(PlaybackClock *c, const PlaybackClock *other)
{
    double own = clock_read(c);
    double theirs = clock_read(other);
    if (!std::isnan(theirs) && (std::isnan(own) || std::fabs(own - theirs) > AV_NOSYNC_THRESHOLD))
        clock_set(c, theirs, clock_serial(other));
}

// The chosen type holds only while its stream exists. Video falls back to audio without checking
// for an audio stream, and audio falls back to the external clock.
int master_sync_type(const VideoState *is)
{
    if (is->sync_type == AV_SYNC_VIDEO_MASTER)
        return is->video_stream ? AV_SYNC_VIDEO_MASTER : AV_SYNC_AUDIO_MASTER;
    if (is->sync_type == AV_SYNC_AUDIO_MASTER)
        return is->audio_stream ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    return AV_SYNC_EXTERNAL_CLOCK;
}

double master_clock_value(const VideoState *is)
{
    switch (master_sync_type(is)) {
    case AV_SYNC_VIDEO_MASTER: return clock_read(&is->clock_video);
    case AV_SYNC_AUDIO_MASTER: return clock_read(&is->clock_audio);
    default: return clock_read(&is->clock_external);
    }
}

// Matches the external clock to the supply of packets. One stream with 2 or fewer slows it a step,
// while speeding up needs more than 10 in each stream present. In between, it moves a step towards
// 1.0.
void tune_external_clock(VideoState *is)
{
    // The counts are read without the queue locks' help beyond one read each.
    auto packets = [](PlayerPacketQueue *q) {
        int n = 0;
        pktq_sizes(q, &n, nullptr, nullptr);
        return n;
    };
    bool video = is->video_index >= 0, audio = is->audio_index >= 0;
    int nv = video ? packets(&is->packets_video) : 0;
    int na = audio ? packets(&is->packets_audio) : 0;
    double speed = clock_speed(&is->clock_external);
    if ((video && nv <= 2) || (audio && na <= 2)) {
        clock_set_speed(&is->clock_external, FFMAX(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP));
    } else if ((!video || nv > 10) && (!audio || na > 10)) {
        clock_set_speed(&is->clock_external, FFMIN(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP));
    } else if (speed != 1.0) {
        // The quotient is just the sign, +1 below normal speed and -1 above it. The test for 1.0
        // above prevents a division of zero by zero.
        clock_set_speed(&is->clock_external,
                        speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed));
    }
}

// Uses the distance between timestamps: 1.00 and 1.04 give 0.04 s. A missing, backward or overly
// large step falls back to the frame's own duration, and a change of serial gives 0 so the new
// frame isn't held up.
double frame_display_duration(const VideoState *is, const QueuedFrame *vp, const QueuedFrame *nextvp)
{
    if (vp->serial != nextvp->serial)
        return 0.0;
    double d = nextvp->pts - vp->pts;
    if (std::isnan(d) || d <= 0 || d > is->max_frame_gap)
        return vp->duration;
    return d;
}

// Adjusts the delay so that video approaches the master clock. With a delay and threshold of 0.04,
// video 0.1 s late gets 0. If it is 0.05 s early, a delay above the duplication limit grows to
// 0.09, and a shorter one is doubled instead.
double target_frame_delay(const VideoState *is, double delay)
{
    double diff = 0;
    if (master_sync_type(is) != AV_SYNC_VIDEO_MASTER) {
        diff = clock_read(&is->clock_video) - master_clock_value(is);
        double threshold = FFMAX(AV_SYNC_THRESHOLD_MIN, FFMIN(AV_SYNC_THRESHOLD_MAX, delay));
        if (!std::isnan(diff) && std::fabs(diff) < is->max_frame_gap) {
            if (diff <= -threshold)
                delay = FFMAX(0, delay + diff);
            else if (diff >= threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD)
                delay = delay + diff;
            else if (diff >= threshold)
                delay = 2 * delay;
        }
    }
    av_log(nullptr, AV_LOG_TRACE, "video: delay=%0.3f A-V=%f\n", delay, -diff);
    return delay;
}

// Returns how many samples the frame should be stretched or shrunk to so that audio follows
// another master. An invalid or very large difference clears the history and leaves the count
// alone.
int adjust_sample_count(VideoState *is, int nb_samples)
{
    int wanted = nb_samples;
    if (master_sync_type(is) == AV_SYNC_AUDIO_MASTER)
        return wanted;
    double diff = clock_read(&is->clock_audio) - master_clock_value(is);
    if (std::isnan(diff) || std::fabs(diff) >= AV_NOSYNC_THRESHOLD) {
        is->av_diff_count = 0;
        is->av_diff_sum = 0;
        return wanted;
    }
    is->av_diff_sum = diff + is->av_diff_coef * is->av_diff_sum;
    // No correction is made until enough differences have been gathered for the average to mean
    // something.
    if (is->av_diff_count < AUDIO_DIFF_AVG_NB) {
        is->av_diff_count++;
        return wanted;
    }
    // The factor turns the weighted sum into an average: a constant difference d sums towards d /
    // (1 - coef).
    double avg = is->av_diff_sum * (1.0 - is->av_diff_coef);
    if (std::fabs(avg) >= is->av_diff_threshold) {
        // The average decides whether to correct, the latest difference by how much. At 48000 Hz,
        // 0.01 s ahead asks for 480 more samples, so 1024 becomes 1504; a 10 percent limit would
        // cut that to 1126.
        int64_t w = int64_t(nb_samples) + int64_t(diff * is->audio_source_format.rate);
        int64_t lo = int64_t(nb_samples) * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        int64_t hi = int64_t(nb_samples) * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        wanted = int(av_clip64(w, lo, hi));
    }
    av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg,
           wanted - nb_samples, is->audio_end_time, is->av_diff_threshold);
    return wanted;
}
