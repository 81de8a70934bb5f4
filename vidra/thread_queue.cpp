// Thread queue: a bounded multi-stream queue of frames or packets between
// the converter's tasks.
//
// Hand-off. A sleeping peer is woken only when it has something to do, and
// in batches where that is safe:
// - a sender blocked on a full queue is woken once the queue has drained to
//   half its capacity (or when its stream's receiver finishes), not at every
//   pop, so that it refills half the queue per wake-up; while woken senders
//   come back with items to spare, the wake moves later (down to one item
//   left), and earlier again (up to half) when the receiver runs dry;
// - a receiver is woken when an item arrives, unless the sender is in a
//   burst (its pushes come less than kBurstGap apart) and the receiver
//   sleeps in a burst wait: then the sender runs ahead and wakes it once
//   half the queue is filled. A burst wait lasts at most kBurstWait, so an
//   item waits at most that long when its sender stalls after it (a
//   blocking read, a long encode); ends, closes and choke changes wake at
//   once, and taskq_flush() delivers a put-off wake before the sender
//   sleeps elsewhere;
// - nobody spins: a waiter sleeps on its condition at once.
// Every waiter counts itself in (under the lock) before it sleeps; a
// notifier that finds no one counted does not touch the condition.
#define VD_SOURCE_PATH "clikit/thread_queue"

#include "vidra/thread_queue.h"

#include "clikit/media_libs.h"

extern "C" {
#include <libavutil/fifo.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace {

enum : uint32_t {
    FINISHED_SEND = 1u << 0,
    FINISHED_RECV = 1u << 1,
};

using Clock = std::chrono::steady_clock;

// Pushes less than this far apart make a burst, in which the receiver's wake
// may be put off until half the queue is filled. Stream copy pushes every
// few microseconds; a real-time encoder or a paced input every few
// milliseconds, and is woken for at once.
constexpr auto kBurstGap = std::chrono::microseconds(200);
// The longest a burst wait lasts: the bound on how long a put-off wake can
// leave an item unseen when its sender stalls.
constexpr auto kBurstWait = std::chrono::milliseconds(1);

} // namespace

struct TaskQueue {
    int choked = 0;                 // while non-zero, receivers wait even if items are queued
    std::vector<uint32_t> finished; // per stream: FINISHED_SEND | FINISHED_RECV
    unsigned nb_streams = 0;
    TaskQueueKind kind = TASKQ_FRAMES;
    AVContainerFifo *items = nullptr; // the queued frames or packets, by reference
    AVFifo *index_fifo = nullptr;     // the stream index of every queued item; fixed capacity
    std::mutex lock;                  // guards every field above and below, unless marked
    std::condition_variable cond;     // receivers wait here for an item, an end or the release of a choke

    // Senders wait here for room.
    std::condition_variable send_cond;
    size_t capacity = 1;
    // Half the capacity (at least 1): a receiver in a burst wait is woken
    // once this many items are queued, and the senders' wake-up point below
    // starts here and never rises above it.
    size_t half = 1;
    // A blocked sender is woken once no more than this many items are
    // queued: half the capacity at first, lower (down to 1) while woken
    // senders come back with items to spare, higher again (up to half) when
    // the receiver runs dry waiting for one.
    size_t send_low = 1;
    bool send_wake_out = false; // senders were woken and none has pushed since
    bool ran_dry = false;       // meanwhile the receiver found nothing to take
    // Sleepers counted in; a wake clears the count and bumps the generation,
    // by which a sleeper knows it was woken.
    unsigned recv_sleeping = 0;
    unsigned recv_sleeping_plain = 0; // of those, in a plain (not burst) wait
    uint64_t recv_wakes = 0;
    unsigned send_sleeping = 0;
    uint64_t send_wakes = 0;
    // Sender timing: the last push and whether it followed the one before
    // within kBurstGap.
    Clock::time_point last_push{};
    bool bursting = false;
    // A receiver's wake was put off (read without the lock by taskq_flush).
    std::atomic<bool> wake_put_off{false};

    ~TaskQueue()
    {
        av_container_fifo_free(&items);
        av_fifo_freep2(&index_fifo);
    }
};

namespace {

// Wakes of the queue's sleepers decided under its lock and carried out once
// it is released (declared before the lock, so that it runs after the
// unlock): a woken thread then finds the lock free instead of blocking on it
// at once.
struct Wakes {
    TaskQueue *tq;
    bool recv = false;
    bool send = false;
    ~Wakes()
    {
        if (recv)
            tq->cond.notify_all();
        if (send)
            tq->send_cond.notify_all();
    }
};

size_t queued(const TaskQueue *tq) { return av_fifo_can_read(tq->index_fifo); }

// Under the lock: every sleeping receiver is to be woken.
void wake_recv(TaskQueue *tq, Wakes &w)
{
    tq->wake_put_off.store(false, std::memory_order_relaxed);
    if (!tq->recv_sleeping)
        return;
    tq->recv_sleeping = tq->recv_sleeping_plain = 0;
    tq->recv_wakes++;
    w.recv = true;
}

// Under the lock: every sleeping sender is to be woken.
void wake_send(TaskQueue *tq, Wakes &w)
{
    if (!tq->send_sleeping)
        return;
    tq->send_sleeping = 0;
    tq->send_wakes++;
    w.send = true;
}

// Under the lock, after an item was queued: wakes the receivers, or puts the
// wake off while the sender runs ahead of a receiver in a burst wait.
void item_queued(TaskQueue *tq, Wakes &w)
{
    const Clock::time_point now = Clock::now();
    tq->bursting = now - tq->last_push < kBurstGap;
    tq->last_push = now;
    if (!tq->recv_sleeping || tq->choked)
        return; // nobody to wake, or nobody may take it yet
    if (tq->recv_sleeping_plain || queued(tq) >= tq->half || !tq->bursting) {
        wake_recv(tq, w);
        return;
    }
    tq->wake_put_off.store(true, std::memory_order_relaxed);
}

// Under the lock, at the first push after senders were woken: moves the
// point of the next wake so that a woken sender comes back just before the
// receiver runs out. Waking later saves sleeps: each wake-up of the sender
// then refills more of the queue.
void sender_back(TaskQueue *tq)
{
    tq->send_wake_out = false;
    if (tq->ran_dry)
        tq->send_low = std::min(tq->send_low + 1, tq->half);
    else if (queued(tq) > 2 && tq->send_low > 1) // two or more were left when it came
        tq->send_low--;
}

// Under the lock, after items were taken: wakes blocked senders once the
// queue has drained to their wake-up point.
void items_taken(TaskQueue *tq, Wakes &w)
{
    if (tq->send_sleeping && queued(tq) <= tq->send_low) {
        wake_send(tq, w);
        tq->send_wake_out = true;
        tq->ran_dry = false;
    }
}

// The receiver sleeps until it is woken; a burst wait (while the sender is in
// a burst) also ends after kBurstWait. Pending wakes go out before it sleeps.
void recv_sleep(TaskQueue *tq, std::unique_lock<std::mutex> &lk, Wakes &w)
{
    const uint64_t gen = tq->recv_wakes;
    const Clock::time_point now = Clock::now();
    const bool burst = !tq->choked && tq->bursting && now - tq->last_push < kBurstGap;
    tq->recv_sleeping++;
    if (!burst)
        tq->recv_sleeping_plain++;
    if (w.send || w.recv) {
        lk.unlock();
        if (w.send)
            tq->send_cond.notify_all();
        if (w.recv)
            tq->cond.notify_all();
        w.send = w.recv = false;
        lk.lock();
    }
    if (!burst) {
        while (tq->recv_wakes == gen)
            tq->cond.wait(lk);
        return;
    }
    const Clock::time_point deadline = now + kBurstWait;
    while (tq->recv_wakes == gen) {
        if (tq->cond.wait_until(lk, deadline) == std::cv_status::timeout && tq->recv_wakes == gen) {
            tq->recv_sleeping--; // not woken: count out
            tq->wake_put_off.store(false, std::memory_order_relaxed);
            return;
        }
    }
}

// A sender sleeps until the queue has drained to its wake-up point (or its
// stream ended).
void send_sleep(TaskQueue *tq, std::unique_lock<std::mutex> &lk, Wakes &w)
{
    const uint64_t gen = tq->send_wakes;
    tq->send_sleeping++;
    if (w.recv) {
        lk.unlock();
        tq->cond.notify_all();
        w.recv = false;
        lk.lock();
    }
    while (tq->send_wakes == gen)
        tq->send_cond.wait(lk);
}

void item_unref(const TaskQueue *tq, void *item)
{
    if (tq->kind == TASKQ_FRAMES)
        av_frame_unref(static_cast<AVFrame *>(item));
    else
        av_packet_unref(static_cast<AVPacket *>(item));
}

// Pushes with the lock held; waits for room only when `wait`.
int push_locked(TaskQueue *tq, std::unique_lock<std::mutex> &lk, Wakes &w, unsigned stream, void *item, bool wait)
{
    if (tq->finished[stream] & FINISHED_SEND)
        return AVERROR(EINVAL);

    for (;;) {
        if (tq->finished[stream] & FINISHED_RECV) {
            if (!wait) // a secondary sender: the stream's own sender learns of the end itself
                return AVERROR_EOF;
            tq->finished[stream] |= FINISHED_SEND;
            wake_recv(tq, w); // the receiver may now see the end of every stream
            return AVERROR_EOF;
        }
        if (av_fifo_can_write(tq->index_fifo)) {
            // The item first: when it fails, no index is left without its item.
            int ret = av_container_fifo_write(tq->items, item, 0);
            if (ret < 0)
                return ret;
            uint32_t idx = stream;
            ret = av_fifo_write(tq->index_fifo, &idx, 1);
            VD_ASSERT(ret >= 0);
            if (tq->send_wake_out)
                sender_back(tq);
            item_queued(tq, w);
            return 0;
        }
        if (!wait)
            return AVERROR(EAGAIN);
        // A full queue holds at least `half` items, so its receiver has
        // been woken already.
        send_sleep(tq, lk, w);
    }
}

} // namespace

TaskQueue *taskq_create(unsigned nb_streams, unsigned capacity, TaskQueueKind kind)
{
    TaskQueue *tq = new (std::nothrow) TaskQueue;
    if (!tq)
        return nullptr;
    try {
        tq->finished.assign(nb_streams, 0);
    } catch (...) {
        delete tq;
        return nullptr;
    }
    tq->nb_streams = nb_streams;
    tq->kind = kind;
    tq->capacity = capacity ? capacity : 1;
    tq->half = tq->capacity / 2 ? tq->capacity / 2 : 1;
    tq->send_low = tq->half;
    tq->items = kind == TASKQ_FRAMES ? av_container_fifo_alloc_avframe(0)
                                     : av_container_fifo_alloc_avpacket(0);
    tq->index_fifo = av_fifo_alloc2(tq->capacity, sizeof(uint32_t), 0);
    if (!tq->items || !tq->index_fifo) {
        delete tq;
        return nullptr;
    }
    return tq;
}

void taskq_free(TaskQueue **ptq)
{
    if (!ptq)
        return;
    delete *ptq;
    *ptq = nullptr;
}

int taskq_push(TaskQueue *tq, unsigned stream, void *item)
{
    VD_ASSERT(stream < tq->nb_streams);
    Wakes w{tq};
    std::unique_lock lk(tq->lock);
    return push_locked(tq, lk, w, stream, item, true);
}

int taskq_try_push(TaskQueue *tq, unsigned stream, void *item)
{
    VD_ASSERT(stream < tq->nb_streams);
    Wakes w{tq};
    std::unique_lock lk(tq->lock);
    return push_locked(tq, lk, w, stream, item, false);
}

int taskq_pop(TaskQueue *tq, int *stream, void *item)
{
    *stream = -1;
    Wakes w{tq};
    std::unique_lock lk(tq->lock);
    int ret = 0;

    for (;;) {
        if (!tq->choked) {
            const size_t before = queued(tq);
            bool got = false;
            while (av_container_fifo_can_read(tq->items)) {
                uint32_t idx = 0;
                ret = av_fifo_read(tq->index_fifo, &idx, 1);
                VD_ASSERT(ret >= 0);
                ret = av_container_fifo_read(tq->items, item, 0);
                VD_ASSERT(ret >= 0);
                if (tq->finished[idx] & FINISHED_RECV) {
                    item_unref(tq, item);
                    continue;
                }
                *stream = static_cast<int>(idx);
                ret = 0;
                got = true;
                break;
            }
            if (queued(tq) != before)
                items_taken(tq, w);
            if (!got) {
                bool all_done = true;
                ret = 1; // nothing decided yet
                for (unsigned i = 0; i < tq->nb_streams; i++) {
                    const uint32_t f = tq->finished[i];
                    if ((f & FINISHED_SEND) && !(f & FINISHED_RECV)) {
                        tq->finished[i] |= FINISHED_RECV;
                        *stream = static_cast<int>(i);
                        ret = AVERROR_EOF;
                        break;
                    }
                    if (f != (FINISHED_SEND | FINISHED_RECV))
                        all_done = false;
                }
                if (ret == 1 && all_done)
                    ret = AVERROR_EOF; // also for a queue without streams
            }
            if (ret != 1)
                return ret;
            if (tq->send_wake_out)
                tq->ran_dry = true;
        }
        recv_sleep(tq, lk, w);
    }
}

void taskq_close_send(TaskQueue *tq, unsigned stream)
{
    VD_ASSERT(stream < tq->nb_streams);
    Wakes w{tq};
    std::lock_guard lk(tq->lock);
    tq->finished[stream] |= FINISHED_SEND;
    tq->choked = 0;
    wake_recv(tq, w);
}

void taskq_close_recv(TaskQueue *tq, unsigned stream)
{
    VD_ASSERT(stream < tq->nb_streams);
    Wakes w{tq};
    std::lock_guard lk(tq->lock);
    tq->finished[stream] |= FINISHED_RECV;
    wake_send(tq, w); // a sender waiting for room in that stream gets its end
    wake_recv(tq, w);
}

void taskq_set_choked(TaskQueue *tq, int choked)
{
    Wakes w{tq};
    std::lock_guard lk(tq->lock);
    if (tq->choked != choked) {
        tq->choked = choked;
        wake_recv(tq, w);
    }
}

void taskq_flush(TaskQueue *tq)
{
    if (!tq || !tq->wake_put_off.load(std::memory_order_relaxed))
        return;
    Wakes w{tq};
    std::lock_guard lk(tq->lock);
    wake_recv(tq, w);
}
