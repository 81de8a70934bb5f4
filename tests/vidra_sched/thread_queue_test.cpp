// Thread queue: order, per-stream ends, refusals, choking and bounds.
#include "sched_harness.h"

namespace {

using namespace test_support;

struct QueueFree {
    void operator()(TaskQueue *q) const { taskq_free(&q); }
};
using QueuePtr = std::unique_ptr<TaskQueue, QueueFree>;

QueuePtr make_queue(unsigned streams, unsigned cap, TaskQueueKind kind = TASKQ_PACKETS)
{
    QueuePtr q(taskq_create(streams, cap, kind));
    if (!q)
        throw std::bad_alloc();
    return q;
}

int push_seq(TaskQueue *q, unsigned stream, int64_t seq)
{
    PacketPtr p = new_packet();
    fill_packet(p.get(), 0, seq, seq, 1);
    return taskq_push(q, stream, p.get());
}

TEST(ThreadQueue, ItemsInOrderThenEachEndOnceThenTheQueueEnd)
{
    QueuePtr q = make_queue(3, 8);
    ASSERT_EQ(push_seq(q.get(), 2, 10), 0);
    ASSERT_EQ(push_seq(q.get(), 0, 11), 0);
    ASSERT_EQ(push_seq(q.get(), 2, 12), 0);
    taskq_close_send(q.get(), 2);
    taskq_close_send(q.get(), 0);

    PacketPtr p = new_packet();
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
    taskq_close_send(q.get(), 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
}

TEST(ThreadQueue, QueueWithoutStreamsHasEnded)
{
    QueuePtr q = make_queue(0, 1);
    PacketPtr p = new_packet();
    int stream = 5;
    EXPECT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
}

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
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), 0);
    EXPECT_EQ(stream, 1);
    EXPECT_EQ(packet_seq(p.get()), 2);
    av_packet_unref(p.get());
    taskq_close_send(q.get(), 1);
    ASSERT_EQ(taskq_pop(q.get(), &stream, p.get()), AVERROR_EOF);
    EXPECT_EQ(stream, 1);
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
    EXPECT_EQ(taskq_try_push(q.get(), 0, f.get()), AVERROR(EAGAIN));
    EXPECT_EQ(frame_seq(f.get()), 2);

    std::atomic<int> pushed{0};
    std::atomic<pid_t> tid{0};
    std::thread sender([&] {
        tid = test_support::this_thread_tid();
        pushed = taskq_push(q.get(), 0, f.get()) == 0 ? 1 : -1;
    });
    EXPECT_TRUE(test_support::wait_thread_asleep(tid)) << "the sender waits";
    EXPECT_EQ(pushed.load(), 0) << "a full queue holds the sender";

    FramePtr out = new_frame();
    int stream;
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
    for (bool by_close : {false, true}) {
        QueuePtr q = make_queue(1, 8);
        ASSERT_EQ(push_seq(q.get(), 0, 7), 0);
        taskq_set_choked(q.get(), 1);

        std::atomic<int> popped{0};
        std::atomic<pid_t> tid{0};
        std::thread receiver([&] {
            PacketPtr p = new_packet();
            int stream;
            tid = test_support::this_thread_tid();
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
    TaskQueue *raw = q.release();
    taskq_free(&raw);
    EXPECT_EQ(raw, nullptr);
    taskq_free(&raw);
    taskq_free(nullptr);
}

TEST(ThreadQueueDeathTest, StreamOutOfRangeAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

struct QueueFreeLocal {
    TaskQueue *q;
    ~QueueFreeLocal() { taskq_free(&q); }
};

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
