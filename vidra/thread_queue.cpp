// Thread queue: a bounded multi-stream queue of frames or packets between
// the converter's tasks.
#define VD_SOURCE_PATH "clikit/thread_queue"

#include "vidra/thread_queue.h"

#include "clikit/media_libs.h"

extern "C" {
#include <libavutil/fifo.h>
}

#include <algorithm>
#include <atomic>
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

// How long a thread watches the queue before it sleeps: some 15
// microseconds. Items pass between busy tasks much faster than a sleep and a
// wake-up take; in a five-task chain this cuts the sleeps per item about
// eightfold. Where the peer is slow (a decoder feeding a consumer that waits
// for each frame) the watch ends in a sleep all the same and its CPU time is
// lost on every item: each side of a queue keeps a score of how often
// watching paid, and while it has not paid lately watches only briefly, with
// a full watch now and then to notice when it pays again.
constexpr int kSpinRounds = 500;
constexpr int kSpinRoundsBrief = 16;
constexpr int kSpinScoreMax = 16;
constexpr unsigned kSpinProbeEvery = 8;

// One side's record of its watches (a guess: no lock needed).
struct SpinScore {
    std::atomic<int> score{kSpinScoreMax};
    std::atomic<unsigned> brief{0};
};

} // namespace

struct TaskQueue {
    int choked = 0;                 // while non-zero, receivers wait even if items are queued
    std::vector<uint32_t> finished; // per stream: FINISHED_SEND | FINISHED_RECV
    unsigned nb_streams = 0;
    TaskQueueKind kind = TASKQ_FRAMES;
    AVContainerFifo *items = nullptr; // the queued frames or packets, by reference
    AVFifo *index_fifo = nullptr;     // the stream index of every queued item; fixed capacity
    std::mutex lock;                  // guards every field above
    std::condition_variable cond;     // one condition for both directions; always broadcast
    // Bumped (under the lock) on every change, so that a thread about to
    // sleep can first watch it for a moment without the lock.
    std::atomic<uint32_t> changes{0};
    // How often watching paid for the waiting receivers and senders.
    SpinScore spin_recv;
    SpinScore spin_send;

    ~TaskQueue()
    {
        av_container_fifo_free(&items);
        av_fifo_freep2(&index_fifo);
    }
};

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Wakes the queue's waiters once its lock is released (declared before the
// lock, so that it runs after the unlock): a woken thread then finds the lock
// free instead of blocking on it at once.
struct Notify {
    TaskQueue *tq;
    bool pending = false;
    ~Notify()
    {
        if (pending)
            tq->cond.notify_all();
    }
};

// Under the lock: the queue changed; waiters are woken by `n`.
void changed(TaskQueue *tq, Notify &n)
{
    tq->changes.store(tq->changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    n.pending = true;
}

// Waits for a change: first watches the change counter for a few
// microseconds without the lock (a busy peer usually answers within that,
// which saves both threads a sleep and a wake-up), then sleeps. `spin` is the
// waiting side's score, which decides how long it watches.
void wait_change(TaskQueue *tq, std::unique_lock<std::mutex> &lk, Notify &n, SpinScore &spin)
{
    const uint32_t seen = tq->changes.load(std::memory_order_relaxed);
    lk.unlock();
    if (n.pending) {
        n.pending = false;
        tq->cond.notify_all();
    }
    const int score = spin.score.load(std::memory_order_relaxed);
    bool full = score > 0;
    if (!full) {
        const unsigned brief = spin.brief.load(std::memory_order_relaxed) + 1;
        spin.brief.store(brief, std::memory_order_relaxed);
        full = brief % kSpinProbeEvery == 0;
    }
    const int rounds = full ? kSpinRounds : kSpinRoundsBrief;
    for (int i = 0; i < rounds; i++) {
        if (tq->changes.load(std::memory_order_acquire) != seen)
            break;
        cpu_relax();
    }
    lk.lock();
    const bool paid = tq->changes.load(std::memory_order_relaxed) != seen;
    spin.score.store(paid ? std::min(kSpinScoreMax, score + 2) : std::max(0, score - 1), std::memory_order_relaxed);
    if (!paid)
        tq->cond.wait(lk);
}

void item_unref(const TaskQueue *tq, void *item)
{
    if (tq->kind == TASKQ_FRAMES)
        av_frame_unref(static_cast<AVFrame *>(item));
    else
        av_packet_unref(static_cast<AVPacket *>(item));
}

// Pushes with the lock held; waits for room only when `wait`.
int push_locked(TaskQueue *tq, std::unique_lock<std::mutex> &lk, Notify &n, unsigned stream, void *item,
                bool wait)
{
    if (tq->finished[stream] & FINISHED_SEND)
        return AVERROR(EINVAL);

    for (;;) {
        if (tq->finished[stream] & FINISHED_RECV) {
            if (!wait) // a secondary sender: the stream's own sender learns of the end itself
                return AVERROR_EOF;
            tq->finished[stream] |= FINISHED_SEND;
            changed(tq, n);
            return AVERROR_EOF;
        }
        if (av_fifo_can_write(tq->index_fifo)) {
            // The item first: when it fails, no index is left without its item.
            int ret = av_container_fifo_write(tq->items, item, 0);
            if (ret >= 0) {
                uint32_t idx = stream;
                ret = av_fifo_write(tq->index_fifo, &idx, 1);
                VD_ASSERT(ret >= 0);
            }
            changed(tq, n);
            return ret < 0 ? ret : 0;
        }
        if (!wait)
            return AVERROR(EAGAIN);
        wait_change(tq, lk, n, tq->spin_send);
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
    tq->items = kind == TASKQ_FRAMES ? av_container_fifo_alloc_avframe(0)
                                     : av_container_fifo_alloc_avpacket(0);
    tq->index_fifo = av_fifo_alloc2(capacity ? capacity : 1, sizeof(uint32_t), 0);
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
    Notify n{tq};
    std::unique_lock lk(tq->lock);
    return push_locked(tq, lk, n, stream, item, true);
}

int taskq_try_push(TaskQueue *tq, unsigned stream, void *item)
{
    VD_ASSERT(stream < tq->nb_streams);
    Notify n{tq};
    std::unique_lock lk(tq->lock);
    return push_locked(tq, lk, n, stream, item, false);
}

int taskq_pop(TaskQueue *tq, int *stream, void *item)
{
    *stream = -1;
    Notify n{tq};
    std::unique_lock lk(tq->lock);
    int ret = 0;

    for (;;) {
        const size_t queued = av_fifo_can_read(tq->index_fifo);

        if (!tq->choked) {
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
            if (ret != 1) {
                if (av_fifo_can_read(tq->index_fifo) != queued)
                    changed(tq, n);
                return ret;
            }
        }
        if (av_fifo_can_read(tq->index_fifo) != queued)
            changed(tq, n);
        wait_change(tq, lk, n, tq->spin_recv);
    }
}

void taskq_close_send(TaskQueue *tq, unsigned stream)
{
    VD_ASSERT(stream < tq->nb_streams);
    Notify n{tq};
    std::lock_guard lk(tq->lock);
    tq->finished[stream] |= FINISHED_SEND;
    tq->choked = 0;
    changed(tq, n);
}

void taskq_close_recv(TaskQueue *tq, unsigned stream)
{
    VD_ASSERT(stream < tq->nb_streams);
    Notify n{tq};
    std::lock_guard lk(tq->lock);
    tq->finished[stream] |= FINISHED_RECV;
    changed(tq, n);
}

void taskq_set_choked(TaskQueue *tq, int choked)
{
    Notify n{tq};
    std::lock_guard lk(tq->lock);
    if (tq->choked != choked) {
        tq->choked = choked;
        changed(tq, n);
    }
}
