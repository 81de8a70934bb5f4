// Thread queue: order, per-stream ends, refusals, choking and bounds.
#include "sched_harness.h"

namespace {

using namespace test_support;

// Drives the TaskQueue hand-off between senders and a receiver by pushing packets or frames tagged
// with a sequence number, then comparing the number, stream and return code that come out. A pop
// that returns 0 delivers an item; AVERROR_EOF with a stream index ends that one stream, and
// AVERROR_EOF with -1 ends the whole queue. The threaded tests first get a peer to sleep inside
// the queue, then act from the test thread and check that the peer returns. A small owner type
// holds the queue in nearly all tests, because a failed ASSERT returns early and the queue must
// still be freed.
struct QueueFree {
    // taskq_free takes the address of a pointer and clears it; here that is the by-value
    // parameter, so only this copy becomes null.
    void operator()(TaskQueue *q) const { taskq_free(&q); }
};
using QueuePtr = std::unique_ptr<TaskQueue, QueueFree>;

// Throws instead of asserting, since ASSERT macros need a function returning void. Callers can
// therefore use the result without a null check.
QueuePtr make_queue(unsigned streams, unsigned cap, TaskQueueKind kind = TASKQ_PACKETS)
{
    QueuePtr q(taskq_create(streams, cap, kind));
    if (!q)
        throw std::bad_alloc();
    return q;
}

// The packet belongs to this call, and whatever a refused push leaves in it is freed on return. A
// test that wants to look at a refused item has to push a packet of its own.
int push_seq(TaskQueue *q, unsigned stream, int64_t seq)
{
    PacketPtr p = new_packet();
    fill_packet(p.get(), 0, seq, seq, 1);
    return taskq_push(q, stream, p.get());
}

// Stream 2 is closed before stream 0, yet the ends are expected as 0 then 2, which tells index
// order apart from closing order.
TEST(ThreadQueue, ItemsInOrderThenEachEndOnceThenTheQueueEnd)
{
    QueuePtr q = make_queue(3, 8);
    ASSERT_EQ(push_seq(q.get(), 2, 10), 0);
    ASSERT_EQ(push_seq(q.get(), 0, 11), 0);
    ASSERT_EQ(push_seq(q.get(), 2, 12), 0);
    taskq_close_send(q.get(), 2);
    taskq_close_send(q.get(), 0);

    PacketPtr p = new_packet();
    // No stream of this queue has index 99, so a pop that failed to set the index would show up in
    // the comparison.
    int stream = 99;
    std::vector<std::pair<int, int64_t>> got;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), 0);
        got.emplace_back(stream, packet_seq(p.get()));
        av_packet_unref(p.get());
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{2, 10}, {0, 11}, {2, 12}}));

    // ends in stream order, once each; stream 1 is still open
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 0);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 2);
    // The last open stream is closed before the next pop; with a stream open and nothing left to
    // report, that pop would sleep forever on this single thread.
    taskq_close_send(q.get(), 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
    // The queue end is not used up by reporting it: a further pop gives the same answer, unlike a
    // stream's end, which comes once.
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
}

TEST(ThreadQueue, QueueWithoutStreamsHasEnded)
{
    // With no stream that could ever deliver or end, the first pop has to return the queue end at
    // once instead of waiting.
    QueuePtr q = make_queue(0, 1);
    PacketPtr p = new_packet();
    int stream = 5;
    EXPECT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
}

// After the receiver closes stream 0, the first push reports AVERROR_EOF and also finishes the
// sender's side, so pushing again is a misuse answered with EINVAL.
TEST(ThreadQueue, ReceiverDoneRefusesThenInvalid)
{
    QueuePtr q = make_queue(2, 4);
    ASSERT_EQ(push_seq(q.get(), 0, 1), 0); // queued before the receiver gave up: dropped
    ASSERT_EQ(push_seq(q.get(), 1, 2), 0);
    taskq_close_recv(q.get(), 0);

    PacketPtr p = new_packet();
    fill_packet(p.get(), 0, 3, 3, 1);
    EXPECT_EQ(taskq_push(q.get(), 0, p.get()), AVERROR_EOF);
    EXPECT_EQ(packet_seq(p.get()), 3) << "a refused item stays with the caller";
    EXPECT_EQ(taskq_push(q.get(), 0, p.get()), AVERROR(EINVAL));
    av_packet_unref(p.get());

    int stream;
    // Packet 1 was queued first but belonged to the closed stream, so the first item out is packet
    // 2 of stream 1.
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), 0);
    EXPECT_EQ(stream, 1);
    EXPECT_EQ(packet_seq(p.get()), 2);
    av_packet_unref(p.get());
    taskq_close_send(q.get(), 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 1);
    // Stream 0 gets no end of its own here, because the receiver itself gave it up; after stream
    // 1's end comes the queue end.
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
}

TEST(ThreadQueue, FullQueueBlocksSendersAndTryPushRefuses)
{
    QueuePtr q = make_queue(1, 2, TASKQ_FRAMES);
    FramePtr f = new_frame();
    for (int i = 0; i < 2; i++) {
        fill_frame(f.get(), i, i, 1);
        ASSERT_EQ(taskq_push(q.get(), 0, f.get()), 0);
        EXPECT_FALSE(f->buf[0]) << "the frame's reference moved into the queue";
    }
    fill_frame(f.get(), 2, 2, 1);
    // Both places are taken, so the non-blocking push returns EAGAIN and leaves frame 2 in f,
    // ready for the blocking push below.
    EXPECT_EQ(taskq_try_push(q.get(), 0, f.get()), AVERROR(EAGAIN));
    EXPECT_EQ(frame_seq(f.get()), 2);

    // 0 means the push has not returned yet, 1 that it succeeded and -1 that it failed.
    std::atomic<int> pushed{0};
    std::atomic<pid_t> tid{0};
    // From here until the join, f belongs to the sender thread and must not be touched by the test
    // thread.
    std::thread sender([&] {
        tid = test_support::this_thread_tid();
        pushed = taskq_push(q.get(), 0, f.get()) == 0 ? 1 : -1;
    });
    EXPECT_TRUE(test_support::wait_thread_asleep(tid)) << "the sender waits";
    EXPECT_EQ(pushed.load(), 0) << "a full queue holds the sender";

    FramePtr out = new_frame();
    int stream;
    // Taking frame 0 frees one of the two places, which lets the sleeping push complete with frame
    // 2.
    ASSERT_EQ(taskq_pop(q.get(), &stream, out.get()), 0);
    EXPECT_EQ(frame_seq(out.get()), 0);
    sender.join();
    EXPECT_EQ(pushed.load(), 1);
    for (int want = 1; want <= 2; want++) {
        av_frame_unref(out.get());
        ASSERT_EQ(taskq_pop(q.get(), &stream, out.get()), 0);
        EXPECT_EQ(frame_seq(out.get()), want);
    }
}

TEST(ThreadQueue, ChokedQueueHoldsTheReceiverUntilReleasedOrClosed)
{
    // Runs the same scenario twice, as there are two ways out of the choked state: lifting it
    // explicitly, or closing the sending side.
    for (bool by_close : {false, true}) {
        QueuePtr q = make_queue(1, 8);
        ASSERT_EQ(push_seq(q.get(), 0, 7), 0);
        // Choked before the receiver starts; otherwise the receiver could take packet 7 before the
        // choke applied.
        taskq_set_choked(q.get(), 1);

        std::atomic<int> popped{0};
        std::atomic<pid_t> tid{0};
        std::thread receiver([&] {
            PacketPtr p = new_packet();
            int stream;
            tid = test_support::this_thread_tid();
            // The whole && expression is the condition of the ?:, and packet_seq is read only
            // after a successful pop.
            popped = taskq_pop(q.get(), &stream, p.get()) == 0 && packet_seq(p.get()) == 7 ? 1 : -1;
        });
        EXPECT_TRUE(test_support::wait_thread_asleep(tid)) << "the receiver waits";
        EXPECT_EQ(popped.load(), 0) << "choked: the queued packet is held back";
        if (by_close)
            taskq_close_send(q.get(), 0);
        else
            taskq_set_choked(q.get(), 0);
        receiver.join();
        EXPECT_EQ(popped.load(), 1) << (by_close ? "closing the sending side unchokes" : "released");
    }
}

TEST(ThreadQueue, FreeReleasesQueuedItems)
{
    // Run under the leak checker: queued items go with the queue.
    QueuePtr q = make_queue(2, 4, TASKQ_FRAMES);
    FramePtr f = new_frame();
    fill_frame(f.get(), 1, 1, 1);
    ASSERT_EQ(taskq_push(q.get(), 1, f.get()), 0);
    // Ownership leaves the unique_ptr, so the explicit frees below are the only ones.
    TaskQueue *raw = q.release();
    taskq_free(&raw);
    EXPECT_EQ(raw, nullptr);
    // Freeing an already cleared pointer, and passing no pointer at all, must both do nothing.
    taskq_free(&raw);
    taskq_free(nullptr);
}

TEST(ThreadQueueDeathTest, StreamOutOfRangeAsserts)
{
    // The threadsafe style runs the test binary again for the child process rather than carrying
    // on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A queue of one stream has only index 0, so 1 is the first index out of range. The queue is
    // built inside the statement and thus lives in the dying child.
    EXPECT_DEATH(
        {
            QueuePtr q = make_queue(1, 1);
            taskq_close_send(q.get(), 1);
        },
        "Assertion stream < tq->nb_streams failed at clikit/thread_queue:");
}

} // namespace

namespace {

using namespace test_support;

// Owner used as a plain aggregate around a fresh taskq_create result. If creation failed, q is
// null and the destructor's taskq_free does nothing. It must not be copied, since both copies
// would free the same queue.
struct QueueFreeLocal {
    TaskQueue *q;
    ~QueueFreeLocal() { taskq_free(&q); }
};

// taskq_try_push reports the end without recording that the sender has seen it. The blocking push
// still gets its one AVERROR_EOF, and only the push after that gets EINVAL.
TEST(ThreadQueue, TryPushToAFinishedReceiverLeavesTheSenderItsEnd)
{
    QueueFreeLocal q{taskq_create(1, 4, TASKQ_PACKETS)};
    ASSERT_TRUE(q.q);
    taskq_close_recv(q.q, 0);
    PacketPtr p = new_packet();
    fill_packet(p.get(), 0, 1, 1, 1);
    EXPECT_EQ(taskq_try_push(q.q, 0, p.get()), AVERROR_EOF);
    EXPECT_EQ(taskq_push(q.q, 0, p.get()), AVERROR_EOF) << "the stream's own sender still sees the end";
    EXPECT_EQ(taskq_push(q.q, 0, p.get()), AVERROR(EINVAL));
}

} // namespace

namespace {

using namespace test_support;

// Runs `blocked` on a thread of its own, waits until that thread sleeps,
// then runs `wake` here; `blocked` must return within the long bound.
void expect_woken(const std::function<void()> &blocked, const std::function<void()> &wake, const char *what)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = test_support::this_thread_tid();
        blocked();
        done = true;
    });
    // EXPECT lets the function go on after a failure, so that the wake and the join still happen.
    EXPECT_TRUE(test_support::wait_thread_asleep(tid)) << what;
    wake();
    // Waits with a bound before joining, as a join on a thread that was never woken would hang the
    // whole run.
    EXPECT_TRUE(wait_for([&] { return done.load(); })) << what << ": the sleeping thread was not woken";
    if (!done.load())
        std::abort(); // a thread stuck in the queue cannot be joined
    t.join();
}

TEST(ThreadQueue, SleepingPeersAreWokenByEndsAndCloses)
{
    {
        QueueFreeLocal q{taskq_create(2, 8, TASKQ_PACKETS)};
        // -2 is neither a stream index nor the -1 of the queue end, so an index that was never
        // written is noticed. The thread writes both variables and they are read only after
        // expect_woken has joined it.
        int ret = 0, stream = -2;
        expect_woken(
            [&] {
                PacketPtr p = new_packet();
                ret = taskq_pop(q.q, &stream, p.get());
            },
            [&] { taskq_close_send(q.q, 1); }, "receiver on an empty queue, end of a stream");
        // Stream 0 stays open, so the sleeper must be told of the end of stream 1 and not of the
        // whole queue.
        EXPECT_EQ(ret, AVERROR_EOF);
        EXPECT_EQ(stream, 1);
    }
    {
        QueueFreeLocal q{taskq_create(1, 8, TASKQ_PACKETS)};
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(push_seq(q.q, 0, i), 0);
        int ret = 0;
        // Created outside the lambda so that the refused packet can be examined after the thread
        // is gone.
        PacketPtr p = new_packet();
        fill_packet(p.get(), 0, 8, 8, 1);
        expect_woken([&] { ret = taskq_push(q.q, 0, p.get()); }, [&] { taskq_close_recv(q.q, 0); },
                     "sender on a full queue, receiver done");
        EXPECT_EQ(ret, AVERROR_EOF);
        EXPECT_EQ(packet_seq(p.get()), 8) << "the refused item stays with the sender";
    }
    {
        // The receiver gave up the stream; the sender learns of it by its
        // push, which finishes the stream's last side: the sleeping
        // receiver must then see the end of the whole queue.
        QueueFreeLocal q{taskq_create(1, 8, TASKQ_PACKETS)};
        // Closing the receiving side alone does not finish the stream: the pop still sleeps until
        // the sender's side is done too.
        taskq_close_recv(q.q, 0);
        int ret = 0, stream = -2;
        expect_woken(
            [&] {
                PacketPtr p = new_packet();
                ret = taskq_pop(q.q, &stream, p.get());
            },
            [&] { EXPECT_EQ(push_seq(q.q, 0, 1), AVERROR_EOF); }, "receiver, last side finished by a refused push");
        EXPECT_EQ(ret, AVERROR_EOF);
        EXPECT_EQ(stream, -1);
    }
}

// Several senders on streams of one queue against one receiver, with either
// side the slower one and with senders that pause now and then: every item
// arrives once, and each stream's in the order sent.
TEST(ThreadQueue, BatchedHandOffLosesAndReordersNothing)
{
    struct Case {
        const char *name;
        unsigned capacity;
        int items;        // per sender
        int sender_pause; // a sender pauses after every n items (0: never)
        int receiver_pause;
        // Length of one pause; zero yields the processor instead of sleeping.
        std::chrono::microseconds pause;
    };
    // The cases that sleep use 300 items to stay short: a sender pausing after every 5 items
    // sleeps 60 times for 3 ms, about 180 ms.
    const Case cases[] = {
        {"senders faster", 8, 5000, 0, 3, std::chrono::microseconds(0)},
        {"receiver faster", 8, 5000, 3, 0, std::chrono::microseconds(0)},
        {"senders stall within bursts", 8, 300, 5, 0, std::chrono::microseconds(3000)},
        {"receiver stalls", 8, 300, 0, 7, std::chrono::microseconds(3000)},
        {"capacity 2", 2, 5000, 0, 0, std::chrono::microseconds(0)},
        {"capacity 1", 1, 2000, 0, 0, std::chrono::microseconds(0)},
    };
    constexpr unsigned kSenders = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueueFreeLocal q{taskq_create(kSenders, c.capacity, TASKQ_PACKETS)};
        ASSERT_TRUE(q.q);
        auto pause = [&c](int i, int every) {
            // The zero test comes first because it guards the modulo. With every = 5 the pause
            // falls after items 4, 9, 14 and so on.
            if (!every || i % every != every - 1)
                return;
            if (c.pause.count())
                std::this_thread::sleep_for(c.pause);
            else
                std::this_thread::yield();
        };
        std::vector<std::thread> senders;
        std::atomic<int> failures{0};
        // The stream index is captured by value, as the loop variable changes while the threads
        // run.
        for (unsigned s = 0; s < kSenders; s++)
            senders.emplace_back([&, s] {
                for (int i = 0; i < c.items; i++) {
                    if (push_seq(q.q, s, i) != 0)
                        failures++;
                    pause(i, c.sender_pause);
                }
                // Each sender ends its own stream; the receiving loop below leaves only once all
                // of them have.
                taskq_close_send(q.q, s);
            });
        std::vector<std::vector<int64_t>> got(kSenders);
        std::vector<int> ends(kSenders);
        PacketPtr p = new_packet();
        for (int n = 0;; n++) {
            int stream;
            const int ret = taskq_pop(q.q, &stream, p.get());
            // The queue end is handled before stream is used as an index, since it is -1 here.
            if (ret == AVERROR_EOF && stream < 0)
                break;
            ASSERT_GE(stream, 0);
            if (ret == AVERROR_EOF) {
                ends[size_t(stream)]++;
                continue;
            }
            ASSERT_EQ(ret, 0);
            got[size_t(stream)].push_back(packet_seq(p.get()));
            av_packet_unref(p.get());
            pause(n, c.receiver_pause);
        }
        for (std::thread &t : senders)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        for (unsigned s = 0; s < kSenders; s++) {
            EXPECT_EQ(ends[s], 1) << "stream " << s;
            ASSERT_EQ(got[s].size(), size_t(c.items)) << "stream " << s;
            // Item i must carry number i, so a loss, a duplicate or a swap within a stream fails.
            // The size check above keeps the index in range.
            for (int i = 0; i < c.items; i++)
                ASSERT_EQ(got[s][size_t(i)], i) << "stream " << s;
        }
    }
}

// Requests and answers through two queues: each side sends a short burst
// (fewer items than would wake its peer at once) and then waits for the
// answers, so a wake put off during the burst must still reach the peer.
TEST(ThreadQueue, PutOffWakeReachesAPeerTheSenderWaitsFor)
{
    // At most 3 packets are under way at a time against a capacity of 8, so no push here waits for
    // room and only the delivery of wakes is tested.
    QueueFreeLocal to{taskq_create(1, 8, TASKQ_PACKETS)}, back{taskq_create(1, 8, TASKQ_PACKETS)};
    ASSERT_TRUE(to.q && back.q);
    std::thread echo([&] {
        PacketPtr p = new_packet();
        int stream;
        // The same packet is reused without an unref, because a successful push moves its
        // reference into the other queue. The loop ends when the test closes `to`.
        while (taskq_pop(to.q, &stream, p.get()) == 0) {
            if (taskq_push(back.q, 0, p.get()) != 0)
                break;
        }
        taskq_close_send(back.q, 0);
    });
    PacketPtr p = new_packet();
    int64_t seq = 0;
    for (int round = 0; round < 500; round++) {
        // Bursts run 1, 2, 3, 1 and so on, which makes 999 packets over the 500 rounds.
        const int burst = 1 + round % 3;
        for (int i = 0; i < burst; i++)
            ASSERT_EQ(push_seq(to.q, 0, seq + i), 0);
        for (int i = 0; i < burst; i++) {
            int stream;
            ASSERT_EQ(taskq_pop(back.q, &stream, p.get()), 0);
            ASSERT_EQ(packet_seq(p.get()), seq + i);
            av_packet_unref(p.get());
        }
        seq += burst;
    }
    taskq_close_send(to.q, 0);
    echo.join();
}

} // namespace
