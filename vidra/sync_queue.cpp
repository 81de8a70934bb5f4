// Sync queue: release of packets or frames of several streams in step with
// the slowest limiting stream, stream ends, frame limits and the fixed-size
// re-cut of audio frames.
#define VD_SOURCE_PATH "clikit/sync_queue"

#include "vidra/sync_queue.h"

#include "clikit/media_libs.h"
#include "clikit/saturating.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>
#include <vector>

namespace vd {

// Owns a library container FIFO (with the items in it); reads as the plain
// pointer the library functions take.
class ContainerFifo {
public:
    ContainerFifo() = default;
    explicit ContainerFifo(AVContainerFifo *f) : f_(f) {}
    // The source is left with null, so the FIFO has one owner and is freed once. Being noexcept,
    // this move lets the stream vector grow without copies.
    ContainerFifo(ContainerFifo &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    ContainerFifo &operator=(ContainerFifo &&o) noexcept
    {
        // Without this check a self-move would free the FIFO and then keep only the null left
        // behind.
        if (this != &o) {
            av_container_fifo_free(&f_);
            f_ = std::exchange(o.f_, nullptr);
        }
        return *this;
    }
    ContainerFifo(const ContainerFifo &) = delete;
    ContainerFifo &operator=(const ContainerFifo &) = delete;
    ~ContainerFifo() { av_container_fifo_free(&f_); }

    operator AVContainerFifo *() const { return f_; }

private:
    AVContainerFifo *f_ = nullptr;
};

// State of one stream. Pushing raises head_ts and fills the FIFO, pulling empties it; head_ts
// stays when items leave, because it tells how far the input has come, not the output.
struct SyncQueueStream {
    ContainerFifo fifo;             // the queued items, by reference
    AVRational tb{1, 1};            // time base of the queued items and of head_ts
    uint64_t samples_queued = 0;    // audio samples in the fifo
    // Only moves forward, apart from being rescaled to a new time base. overflow_heartbeat() can
    // also raise it without an item.
    int64_t head_ts = AV_NOPTS_VALUE; // end time of the latest item pushed
    int limiting = 0;
    // Stops further pushes; items already queued can still be pulled if the head stream's time
    // allows it.
    int finished = 0;
    // With a fixed frame size this counts the whole frames that the pushed samples make up, not
    // the frames pushed.
    uint64_t frames_sent = 0;
    uint64_t samples_sent = 0;
    uint64_t frames_max = UINT64_MAX;
    int frame_samples = 0;          // fixed size of released audio frames, 0 = as pushed
};

} // namespace vd

using vd::ContainerFifo;
using vd::SyncQueueStream;

// The queue compares heads across streams: an item with a timestamp leaves once its end is no
// later than the head of head_stream. head_finished_stream plays the matching part for stream
// ends, as the point where the other streams stop.
struct StreamSyncQueue {
    SyncQueueType type = SYNC_QUEUE_PACKETS;
    void *logctx = nullptr;
    int finished = 0;               // every stream has finished
    // Stays -1 until every limiting stream has a head; until then, items with timestamps are held
    // back.
    int head_stream = -1;           // limiting stream with the earliest head
    int head_finished_stream = -1;  // finished limiting stream with the earliest head
    // Span in microseconds between a stream's oldest and newest queued end times from which
    // overflow_heartbeat() steps in.
    int64_t buf_size_us = 0;
    std::vector<SyncQueueStream> streams;
    unsigned nb_streams = 0;
    int have_limiting = 0;
    // Set along with a fixed frame size, and required to be nonzero by receive_samples().
    uint64_t align_mask = 0;
};

namespace {

// ts + d without overflow; an unset ts stays unset and the sum never turns
// into the unset value.
int64_t ts_add(int64_t ts, int64_t d)
{
    if (ts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    const int64_t r = vd::add_sat(ts, d);
    // AV_NOPTS_VALUE is INT64_MIN, the very value that saturation at the lower end gives, so such
    // a sum is moved up by one.
    return r == AV_NOPTS_VALUE ? INT64_MIN + 1 : r;
}

int64_t samples_duration(int64_t nb_samples, int sample_rate, AVRational tb)
{
    // Rounds to the nearest tick: 1024 samples at 48000 Hz in a 1/1000 time base are 21.33 ticks,
    // giving 21.
    return av_rescale_q(nb_samples, AVRational{1, sample_rate}, tb);
}

std::string ts_str(int64_t ts, AVRational tb)
{
    return vd::ts_time_text(ts, tb);
}

bool is_null(const StreamSyncQueue *sq, SyncQueueFrame frame)
{
    return sq->type == SYNC_QUEUE_FRAMES ? !frame.f : !frame.p;
}

void *item_ptr(const StreamSyncQueue *sq, SyncQueueFrame frame)
{
    if (sq->type == SYNC_QUEUE_FRAMES)
        return frame.f;
    return frame.p;
}

SyncQueueFrame item_from(const StreamSyncQueue *sq, void *obj)
{
    return sq->type == SYNC_QUEUE_FRAMES ? sq_frame(static_cast<AVFrame *>(obj))
                                         : sq_packet(static_cast<AVPacket *>(obj));
}

AVRational frame_tb(const StreamSyncQueue *sq, SyncQueueFrame frame)
{
    return sq->type == SYNC_QUEUE_FRAMES ? frame.f->time_base : frame.p->time_base;
}

uint64_t frame_samples(const StreamSyncQueue *sq, SyncQueueFrame frame)
{
    // Packets and frames without samples count as 0, which leaves the sample counters unchanged
    // for them.
    if (sq->type != SYNC_QUEUE_FRAMES || frame.f->nb_samples <= 0)
        return 0;
    return static_cast<uint64_t>(frame.f->nb_samples);
}

// End time of an item in its own time base. For audio frames the duration
// is first set from the sample count; nb_samples > 0 asks for the end of
// the first nb_samples samples instead.
int64_t frame_end(const StreamSyncQueue *sq, SyncQueueFrame frame, int nb_samples)
{
    if (sq->type == SYNC_QUEUE_FRAMES) {
        AVFrame *f = frame.f;
        // Used when a frame is to be re-cut: with pts 0, 1024 samples at 48000 Hz, time base
        // 1/48000 and nb_samples 480, the end is 480 instead of 1024. The frame's own duration is
        // left alone here.
        if (nb_samples)
            return ts_add(f->pts, samples_duration(nb_samples, f->sample_rate, f->time_base));
        if (f->nb_samples > 0)
            f->duration = samples_duration(f->nb_samples, f->sample_rate, f->time_base);
        return ts_add(f->pts, f->duration);
    }
    return ts_add(frame.p->pts, frame.p->duration);
}

// Looks at an item without removing it, so a change made through the result changes the queued
// item itself; offset_audio() relies on that. The offset must be below the number of readable
// items.
SyncQueueFrame peek_item(const StreamSyncQueue *sq, const SyncQueueStream *st, size_t offset)
{
    void *obj = nullptr;
    int ret = av_container_fifo_peek(st->fifo, &obj, offset);
    VD_ASSERT(ret >= 0);
    return item_from(sq, obj);
}

// Marks a stream as ended and works out which others end with it. Reached from an explicit end,
// from a frame limit and from stream_update_ts(), possibly more than once for a stream, so each
// step here can be repeated without harm.
void finish_stream(StreamSyncQueue *sq, unsigned int stream_idx)
{
    SyncQueueStream *st = &sq->streams[stream_idx];

    if (!st->finished)
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", stream_idx,
               ts_str(st->head_ts, st->tb).c_str());
    st->finished = 1;

    // Only a limiting stream that has a head can bound the others. If one ends at 5 s, a stream
    // with its head at 7 s ends now, while one at 3 s goes on until stream_update_ts() sees it
    // reach 5 s.
    if (st->limiting && st->head_ts != AV_NOPTS_VALUE) {
        if (sq->head_finished_stream < 0 ||
            av_compare_ts(st->head_ts, st->tb,
                          sq->streams[sq->head_finished_stream].head_ts,
                          sq->streams[sq->head_finished_stream].tb) < 0)
            sq->head_finished_stream = static_cast<int>(stream_idx);

        // every stream that got as far as the earliest finished limiting
        // stream ends too
        const SyncQueueStream *hfs = &sq->streams[sq->head_finished_stream];
        for (unsigned int i = 0; i < sq->nb_streams; i++) {
            SyncQueueStream *other = &sq->streams[i];
            if (i == stream_idx || other->head_ts == AV_NOPTS_VALUE)
                continue;
            if (av_compare_ts(other->head_ts, other->tb, hfs->head_ts, hfs->tb) >= 0) {
                if (!other->finished)
                    av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                           ts_str(other->head_ts, other->tb).c_str());
                other->finished = 1;
            }
        }
    }

    // The queue ends only with its last stream. From then on, an item that ends after the head
    // stream's head gives AVERROR_EOF instead of AVERROR(EAGAIN), as that head can no longer
    // advance.
    for (const SyncQueueStream &s : sq->streams)
        if (!s.finished)
            return;
    if (!sq->finished)
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish queue\n");
    sq->finished = 1;
}

// Makes the limiting stream with the earliest head the head stream; ties
// keep the current one.
void choose_head_stream(StreamSyncQueue *sq)
{
    // Needs a head stream that already has a head, since its time is the first one compared
    // against.
    int best = sq->head_stream;
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        const SyncQueueStream *st = &sq->streams[i];
        const SyncQueueStream *cur = &sq->streams[best];
        if (st->limiting && st->head_ts != AV_NOPTS_VALUE &&
            av_compare_ts(st->head_ts, st->tb, cur->head_ts, cur->tb) < 0)
            best = static_cast<int>(i);
    }
    sq->head_stream = best;
}

// Raises a stream's head and applies what follows from it: the end of the stream, the first choice
// of a head stream or a new choice. Called for pushed items and for heartbeats alike.
void stream_update_ts(StreamSyncQueue *sq, unsigned int stream_idx, int64_t ts)
{
    SyncQueueStream *st = &sq->streams[stream_idx];

    // Heads do not go back: packets in decoding order with ends 40, 160 and 80 leave the head at
    // 160. An unset time changes nothing.
    if (ts == AV_NOPTS_VALUE || (st->head_ts != AV_NOPTS_VALUE && st->head_ts >= ts))
        return;
    st->head_ts = ts;

    // reached the end of the shortest finished limiting stream
    if (sq->head_finished_stream >= 0) {
        // This stands before the test for limiting because streams that do not limit have to stop
        // at the earliest finished end too.
        const SyncQueueStream *hfs = &sq->streams[sq->head_finished_stream];
        if (av_compare_ts(hfs->head_ts, hfs->tb, ts, st->tb) <= 0)
            finish_stream(sq, stream_idx);
    }

    if (!st->limiting)
        return;

    // Runs until the first head stream is chosen. Choosing before all limiting streams have a head
    // could release items past the start of one that is still silent.
    if (sq->head_stream < 0) {
        unsigned int first_limiting = UINT_MAX;

        VD_ASSERT(sq->have_limiting);
        // wait until every limiting stream has a head
        for (unsigned int i = 0; i < sq->nb_streams; i++) {
            const SyncQueueStream *s = &sq->streams[i];
            if (!s->limiting)
                continue;
            if (s->head_ts == AV_NOPTS_VALUE)
                return;
            if (first_limiting == UINT_MAX)
                first_limiting = i;
        }
        VD_ASSERT(first_limiting < (0x7fffffff * 2U + 1U));
        sq->head_stream = static_cast<int>(first_limiting);
        // the first choice already has to be the earliest limiting stream,
        // whichever stream completed the set
        choose_head_stream(sq);
        return;
    }

    // only the head stream's advance can change which stream is earliest
    if (sq->head_stream == static_cast<int>(stream_idx))
        choose_head_stream(sq);
}

// Moves the queued frame on by nb_samples samples (the first ones were
// passed on or copied out).
void offset_audio(AVFrame *f, int nb_samples)
{
    // Only pointers and counts change; no samples are moved and the frame's buffer references
    // stay. Planar audio has one plane per channel, interleaved audio a single one: 480 stereo
    // 16-bit samples shift two planes by 960 bytes each, or one plane by 1920.
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int planar = av_sample_fmt_is_planar(fmt);
    const int channels = f->ch_layout.nb_channels;
    const int planes = planar ? channels : 1;
    const size_t offset = static_cast<size_t>(nb_samples) * av_get_bytes_per_sample(fmt) *
                          (planar ? 1 : channels);

    // extended_data is often the same array as data, and then one addition moves both. With a
    // separate array, data holds copies of the first pointers, which must be moved as well; doing
    // so for a shared array would shift the planes twice.
    for (int i = 0; i < planes; i++) {
        f->extended_data[i] += offset;
        if (f->extended_data != f->data && i < AV_NUM_DATA_POINTERS)
            f->data[i] += offset;
    }
    f->linesize[0] -= static_cast<int>(offset);
    // The count has to shrink before the duration is computed from it; the start then moves on by
    // the samples taken.
    f->nb_samples -= nb_samples;
    f->duration = samples_duration(f->nb_samples, f->sample_rate, f->time_base);
    f->pts = ts_add(f->pts, samples_duration(nb_samples, f->sample_rate, f->time_base));
}

// Tells whether a frame may be passed on by reference. With a mask of 63 both the address of the
// first plane and the line size must be multiples of 64, and the line must be at least 64 bytes. A
// cut of 1920 bytes keeps an aligned address aligned, one of 1764 does not and leads to a copy.
bool frame_aligned(const StreamSyncQueue *sq, const AVFrame *f)
{
    const auto data = reinterpret_cast<uintptr_t>(f->data[0]);
    const auto linesize = static_cast<uint64_t>(static_cast<int64_t>(f->linesize[0]));
    return !(data & sq->align_mask) && !(linesize & sq->align_mask) &&
           f->linesize[0] > 0 && linesize > sq->align_mask;
}

// Fills dst with nb_samples samples copied from the queued frames, in order.
int receive_samples_copy(StreamSyncQueue *sq, SyncQueueStream *st, AVFrame *dst,
                         int nb_samples)
{
    AVFrame *src = peek_item(sq, st, 0).f;
    const int channels = src->ch_layout.nb_channels;

    // every frame drawn from must match the first one, or the copy would
    // run outside the buffers
    {
        // The scan stops as soon as enough samples are found, so a format change further back does
        // not matter yet. It comes before any write to dst or to the queue, which leaves both as
        // they were on an error.
        int64_t found = 0;
        const size_t n = av_container_fifo_can_read(st->fifo);
        for (size_t i = 0; i < n && found < nb_samples; i++) {
            const AVFrame *f = peek_item(sq, st, i).f;
            if (f->format != src->format || f->ch_layout.nb_channels != channels) {
                av_log(sq->logctx, AV_LOG_ERROR,
                       "sq: audio format changed within a stream, cannot join frames\n");
                return AVERROR(EINVAL);
            }
            found += std::max(f->nb_samples, 0);
        }
        VD_ASSERT(found >= nb_samples);
    }

    int ret;
    // av_frame_get_buffer() sizes its allocation by format, sample count and channel layout, so
    // these are set first. The copied properties give dst the timestamp and time base of the first
    // frame.
    dst->format = src->format;
    dst->nb_samples = nb_samples;
    ret = av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        goto fail;
    ret = av_frame_copy_props(dst, src);
    if (ret < 0)
        goto fail;
    dst->sample_rate = src->sample_rate;
    ret = av_frame_get_buffer(dst, 0);
    if (ret < 0)
        goto fail;

    // The front is looked up again in each round because used-up frames are drained. For 1600
    // samples from frames of 1024, the first is copied whole and drained; the second gives 576 and
    // stays queued with 448, its pts moved on to match. A frame without samples is simply drained.
    for (int written = 0; written < nb_samples;) {
        src = peek_item(sq, st, 0).f;
        const int to_copy = std::min(nb_samples - written, std::max(src->nb_samples, 0));

        av_samples_copy(dst->extended_data, src->extended_data, written, 0, to_copy, channels,
                        static_cast<AVSampleFormat>(src->format));
        if (to_copy < src->nb_samples)
            offset_audio(src, to_copy);
        else
            av_container_fifo_drain(st->fifo, 1);
        written += to_copy;
    }
    return 0;

// Reached only before the copy loop, so the queued frames are still complete and only dst has to
// be emptied.
fail:
    av_frame_unref(dst);
    return ret;
}

// Releases exactly nb_samples samples of the stream into dst.
int receive_samples(StreamSyncQueue *sq, SyncQueueStream *st, AVFrame *dst,
                    unsigned int nb_samples)
{
    // Takes the cheapest way that fits: hand over the front frame, reference its first part, or
    // copy. An unaligned front frame, or one that is too short, has to be copied. The caller makes
    // sure that enough samples are queued.
    AVFrame *frame = peek_item(sq, st, 0).f;
    const int n = static_cast<int>(nb_samples);
    int ret;

    VD_ASSERT(frame->nb_samples > 0);
    VD_ASSERT(sq->align_mask);
    VD_ASSERT(st->samples_queued >= nb_samples);

    const bool aligned = frame_aligned(sq, frame);
    // The front frame has exactly the wanted size, so it leaves the FIFO and nothing is copied.
    if (frame->nb_samples == n && aligned) {
        ret = av_container_fifo_read(st->fifo, dst, 0);
        VD_ASSERT(ret >= 0);
    } else if (frame->nb_samples > n && aligned) {
        // pass the first n samples on by reference
        ret = av_frame_ref(dst, frame);
        if (ret < 0)
            return ret;
        // Comes after the reference is taken, so dst keeps the old start while the queued frame
        // begins n samples later. Both share one buffer.
        offset_audio(frame, n);
    } else {
        ret = receive_samples_copy(sq, st, dst, n);
        if (ret < 0)
            return ret;
    }

    // A reference still carries the full count of the source frame, so the count and duration are
    // cut to what was released.
    dst->nb_samples = n;
    dst->duration = samples_duration(n, dst->sample_rate, dst->time_base);
    st->samples_queued -= nb_samples;
    return 0;
}

// Tries to release one item of one stream: 0 when the frame was filled, AVERROR(EAGAIN) when it
// must wait, AVERROR_EOF when nothing more will come, or another error. It does not move any head.
int receive_for_stream(StreamSyncQueue *sq, unsigned int stream_idx, SyncQueueFrame frame)
{
    SyncQueueStream *st = &sq->streams[stream_idx];

    if (av_container_fifo_can_read(st->fifo)) {
        unsigned int nb_samples = st->frame_samples > 0 ? static_cast<unsigned>(st->frame_samples) : 0;

        // With 1024 samples per frame and 700 queued, an open stream waits for more, while a
        // finished one gives a last frame of 700. Should the count be 0 here, the front item is
        // released whole further down.
        if (nb_samples && st->samples_queued < nb_samples) {
            // a short frame only at the end of the stream
            if (!st->finished)
                return sq->finished ? AVERROR_EOF : AVERROR(EAGAIN);
            nb_samples = static_cast<unsigned int>(st->samples_queued);
        }

        SyncQueueFrame peek = peek_item(sq, st, 0);
        // The end of what would be released, not of the queued frame: a long frame can leave in
        // parts as the head advances.
        const int64_t ts = frame_end(sq, peek, static_cast<int>(nb_samples));

        const SyncQueueStream *head =
            sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;
        // Three cases let an item go: it has no time to compare, no stream limits the queue, or it
        // ends no later than the head. An item ending exactly at the head may leave; while no head
        // stream is chosen, timed items wait.
        if (ts == AV_NOPTS_VALUE || !sq->have_limiting ||
            (head && av_compare_ts(ts, st->tb, head->head_ts, head->tb) <= 0)) {
            if (nb_samples) {
                int ret = receive_samples(sq, st, frame.f, nb_samples);
                if (ret < 0)
                    return ret;
            } else {
                int ret = av_container_fifo_read(st->fifo, item_ptr(sq, frame), 0);
                VD_ASSERT(ret >= 0);
                // receive_samples() keeps the counter itself, so only this path for whole frames
                // has to subtract.
                if (sq->type == SYNC_QUEUE_FRAMES) {
                    VD_ASSERT(st->samples_queued >= frame_samples(sq, frame));
                    st->samples_queued -= frame_samples(sq, frame);
                }
            }

            av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n",
                   stream_idx, ts_str(ts, st->tb).c_str(), sq->head_stream,
                   head ? ts_str(head->head_ts, head->tb).c_str() : "N/A");
            return 0;
        }
    }

    // Reached with nothing released. A finished stream that still holds items reports
    // AVERROR(EAGAIN) while the queue is open, because the head may yet advance far enough for
    // them.
    return (sq->finished || (st->finished && !av_container_fifo_can_read(st->fifo)))
               ? AVERROR_EOF
               : AVERROR(EAGAIN);
}

// A stream index asks that stream alone; -1 takes the first stream, in index order, that can give
// an item. Success returns the stream's index, which is how a caller passing -1 learns where the
// item came from.
int receive_internal(StreamSyncQueue *sq, int stream_idx, SyncQueueFrame frame)
{
    if (stream_idx >= 0) {
        int ret = receive_for_stream(sq, static_cast<unsigned>(stream_idx), frame);
        return ret < 0 ? ret : stream_idx;
    }

    if (!sq->nb_streams)
        return AVERROR_EOF;

    // AVERROR_EOF needs every stream to be at its end; a single waiting stream makes the answer
    // AVERROR(EAGAIN).
    unsigned int nb_eof = 0;
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        int ret = receive_for_stream(sq, i, frame);
        if (ret == AVERROR_EOF)
            nb_eof++;
        else if (ret == AVERROR(EAGAIN))
            continue;
        else if (ret < 0)
            return ret;
        else
            return static_cast<int>(i);
    }
    return nb_eof == sq->nb_streams ? AVERROR_EOF : AVERROR(EAGAIN);
}

// When the stream furthest ahead holds more than the buffering limit and
// nothing can leave, the other streams are taken to have reached its oldest
// item. Returns whether any head was moved.
bool overflow_heartbeat(StreamSyncQueue *sq)
{
    int idx = -1;
    // Finds the stream with the latest head. Streams without one are skipped here but can still
    // receive one below.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        const SyncQueueStream *st = &sq->streams[i];
        if (st->head_ts == AV_NOPTS_VALUE)
            continue;
        if (idx < 0 || av_compare_ts(st->head_ts, st->tb, sq->streams[idx].head_ts,
                                     sq->streams[idx].tb) > 0)
            idx = static_cast<int>(i);
    }
    if (idx < 0)
        return false;

    const SyncQueueStream *st = &sq->streams[idx];
    // The oldest queued item with a timestamp sets the point the others are moved to; items
    // without one say nothing about time. With a single timed item its end normally equals the
    // head, so there is no span to measure.
    int64_t tail_ts = AV_NOPTS_VALUE;
    const size_t queued = av_container_fifo_can_read(st->fifo);
    for (size_t i = 0; i < queued && tail_ts == AV_NOPTS_VALUE; i++)
        tail_ts = frame_end(sq, peek_item(sq, st, i), 0);
    if (tail_ts == AV_NOPTS_VALUE || tail_ts >= st->head_ts)
        return false;

    int64_t buffered;
    // A difference too large for 64 bits counts as over the limit. With the head at 10 s, the
    // oldest end at 2 s and a limit of 5 s, the span of 8 s leads to a heartbeat.
    if (!__builtin_sub_overflow(st->head_ts, tail_ts, &buffered) &&
        av_rescale_q(buffered, st->tb, AV_TIME_BASE_Q) < sq->buf_size_us)
        return false;

    bool moved = false;
    // One tick past the oldest end, so that the test above, which passes over heads later than
    // tail_ts, does not pick the same stream again for the same item.
    const int64_t target = ts_add(tail_ts, 1);
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *other = &sq->streams[i];
        if (static_cast<int>(i) == idx || other->finished)
            continue;
        if (other->head_ts != AV_NOPTS_VALUE &&
            av_compare_ts(other->head_ts, other->tb, tail_ts, st->tb) > 0)
            continue;

        // Rounding down could land before the item in a coarser time base: a target of 1002 in
        // 1/1000 is 25.05 in 1/25, where 25 is only 1.000 s but 26 is 1.040 s. The extra flag
        // passes the extreme 64-bit values through unscaled.
        int64_t ts = av_rescale_q_rnd(target, st->tb, other->tb,
                                      static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
        // stream_update_ts() ignores a time that is not later than the head, so at least one tick
        // of progress is asked for.
        if (other->head_ts != AV_NOPTS_VALUE)
            ts = std::max(ts, ts_add(other->head_ts, 1));

        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
               ts_str(other->head_ts, other->tb).c_str(), ts_str(ts, other->tb).c_str());
        // For a limiting stream that was silent so far this sets its first head, which may
        // complete the set needed to choose a head stream.
        stream_update_ts(sq, i, ts);
        moved = true;
    }
    return moved;
}

} // namespace

StreamSyncQueue *ssq_create(SyncQueueType type, int64_t buf_size_us, void *logctx)
{
    auto *sq = new (std::nothrow) StreamSyncQueue;
    if (!sq)
        return nullptr;
    sq->type = type;
    sq->buf_size_us = buf_size_us;
    sq->logctx = logctx;
    return sq;
}

// Items still queued are released with their FIFOs by the stream destructors. The caller's pointer
// becomes null.
void ssq_free(StreamSyncQueue **psq)
{
    if (!psq)
        return;
    delete *psq;
    *psq = nullptr;
}

// Gives the new stream's index, or AVERROR(ENOMEM). Adding can move the stream array, so a pointer
// to a SyncQueueStream must not be kept across this call.
int ssq_add_stream(StreamSyncQueue *sq, int limiting)
{
    if (sq->nb_streams >= static_cast<unsigned>(INT_MAX))
        return AVERROR(ENOMEM);

    SyncQueueStream st;
    st.fifo = ContainerFifo(sq->type == SYNC_QUEUE_FRAMES ? av_container_fifo_alloc_avframe(0)
                                                          : av_container_fifo_alloc_avpacket(0));
    if (!st.fifo)
        return AVERROR(ENOMEM);
    st.limiting = limiting;

    try {
        // nb_streams is raised only after the push has succeeded, so it stays equal to the size of
        // the array; after a failure the FIFO is freed with st.
        sq->streams.push_back(std::move(st));
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    sq->have_limiting |= limiting;
    return static_cast<int>(sq->nb_streams++);
}

void ssq_set_frame_limit(StreamSyncQueue *sq, unsigned int stream_idx, uint64_t max_frames)
{
    VD_ASSERT(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];
    // The limit is also tested at once: a value at or below the count so far, such as 0, ends the
    // stream without another push.
    st->frames_max = max_frames;
    if (st->frames_sent >= st->frames_max)
        finish_stream(sq, stream_idx);
}

void ssq_set_frame_samples(StreamSyncQueue *sq, unsigned int stream_idx, int frame_samples)
{
    VD_ASSERT(sq->type == SYNC_QUEUE_FRAMES);
    VD_ASSERT(stream_idx < sq->nb_streams);
    VD_ASSERT(frame_samples >= 0);
    sq->streams[stream_idx].frame_samples = frame_samples;
    // The alignment is a power of two, so one less gives a mask of its low bits: 64 becomes 63.
    // The mask is shared by all streams of the queue.
    sq->align_mask = av_cpu_max_align() - 1;
}

// Takes one item, or a null item as the end of the stream. The order matters: times and counts are
// read first, then the item is stored, then the head moves, and last the frame limit is tested.
int ssq_push(StreamSyncQueue *sq, unsigned int stream_idx, SyncQueueFrame frame)
{
    VD_ASSERT(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];

    // Tested before the finished flag, so ending a stream twice still gives 0, while an item for a
    // finished stream gives AVERROR_EOF.
    if (is_null(sq, frame)) {
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
        finish_stream(sq, stream_idx);
        return 0;
    }
    if (st->finished)
        return AVERROR_EOF;

    const AVRational tb = frame_tb(sq, frame);
    VD_ASSERT(tb.num > 0 && tb.den > 0);
    // Queued items are compared in the stream's time base, so it may change only while none are
    // queued. A head of 100 in 1/100 becomes 48000 in 1/48000, the same moment.
    if (av_cmp_q(tb, st->tb)) {
        VD_ASSERT(!av_container_fifo_can_read(st->fifo));
        if (st->head_ts != AV_NOPTS_VALUE)
            st->head_ts = av_rescale_q(st->head_ts, st->tb, tb);
        st->tb = tb;
    }

    if (sq->type == SYNC_QUEUE_FRAMES && frame.f->nb_samples > 0)
        VD_ASSERT(frame.f->sample_rate > 0);
    // Has to come before the write, which moves the contents out of the caller's item; the same
    // goes for the sample count below.
    const int64_t ts = frame_end(sq, frame, 0);

    av_log(sq->logctx, AV_LOG_DEBUG, "sq: send %u ts %s\n", stream_idx, ts_str(ts, st->tb).c_str());

    const uint64_t nb_samples = frame_samples(sq, frame);
    int ret = av_container_fifo_write(st->fifo, item_ptr(sq, frame), 0);
    // No head or counter has changed yet, so a failed write leaves the stream's progress as it
    // was.
    if (ret < 0)
        return ret;

    stream_update_ts(sq, stream_idx, ts);

    st->samples_queued += nb_samples;
    st->samples_sent += nb_samples;
    // Three pushes of 700 samples with a frame size of 1024 make 2100 samples, which count as 2
    // frames; the remainder is kept in samples_sent for later pushes.
    if (st->frame_samples > 0)
        st->frames_sent = st->samples_sent / static_cast<uint64_t>(st->frame_samples);
    else
        st->frames_sent++;

    // The item that reaches the limit is already queued and can still be pulled; only later pushes
    // are refused.
    if (st->frames_sent >= st->frames_max) {
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u frames_max %llu reached\n", stream_idx,
               static_cast<unsigned long long>(st->frames_max));
        finish_stream(sq, stream_idx);
    }
    return 0;
}

int ssq_pull(StreamSyncQueue *sq, int stream_idx, SyncQueueFrame frame)
{
    VD_ASSERT(stream_idx == -1 ||
              (stream_idx >= 0 && static_cast<unsigned>(stream_idx) < sq->nb_streams));

    int ret = receive_internal(sq, stream_idx, frame);
    // Heads are moved only when nothing could leave, and then there is one more try. If that fails
    // too, the caller gets AVERROR(EAGAIN) and has to push more.
    if (ret == AVERROR(EAGAIN) && overflow_heartbeat(sq))
        ret = receive_internal(sq, stream_idx, frame);
    return ret;
}
