// The player's engine: queue and clock tables, synchronisation rules, the
// filter choices, the audio device fallback chain, volume and geometry.
#include "showra/showra_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_signs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <tuple>

namespace {

using test_support::LogCapture;

// A state with queues, clocks and the wake-up condition, and no threads.
struct StateOwner {
    // The destructor hands this pointer to close_player_state, so a test must not use it after the
    // owner's scope ends. Anything a test lends to the state has to be taken out again before
    // then.
    VideoState *is = new VideoState();
    StateOwner()
    {
        SDL_Init(SDL_INIT_TIMER);
        EXPECT_EQ(init_player_state(is), 0);
        // Gaps in time stamps above 3600 s count as unbelievable. The synchronisation tests go
        // past this limit on purpose with differences of 4000 s and more.
        is->max_frame_gap = 3600.0;
    }
    ~StateOwner() { close_player_state(is); }
};

// A stand-in stream pointer: the rules only ask whether a stream is open.
AVStream *open_stream_marker()
{
    // One zeroed object serves every call, so the address is stable and never null. Nobody may
    // free it, which is why the tests set the stream pointers back to null before StateOwner
    // closes the state.
    static AVStream marker{};
    return &marker;
}

// Global because player_time_source takes a plain function without captures. Tests move time by
// assigning to it; it never advances by itself.
double fake_now = 100.0;
double fake_time() { return fake_now; }

// Puts the fake clock in place for one scope. The tests declare it before StateOwner, so the state
// is set up under fake time and is also closed before the real clock returns.
struct FakeTime {
    FakeTime(double t)
    {
        fake_now = t;
        player_time_source = fake_time;
    }
    // av_gettime_relative counts microseconds, while the player's time source answers in seconds.
    ~FakeTime() { player_time_source = [] { return av_gettime_relative() / 1000000.0; }; }
};

// The caller owns the returned packet and frees it even after a put: the queue takes the contents
// and leaves the empty shell behind. The payload bytes are not filled in, since the tests only
// look at sizes and time stamps.
AVPacket *packet_of(int size, int64_t duration)
{
    AVPacket *p = av_packet_alloc();
    if (size)
        av_new_packet(p, size);
    p->duration = duration;
    return p;
}

TEST(PacketQueue, PutGetFlushAbortWithSerials)
{
    PlayerPacketQueue q;
    ASSERT_EQ(pktq_init(&q), 0);
    EXPECT_EQ(q.aborted, 1);
    AVPacket *p = packet_of(100, 3);
    EXPECT_EQ(pktq_put(&q, p), -1) << "a new queue is aborted";
    EXPECT_EQ(p->size, 0) << "the refused packet is released";

    pktq_start(&q);
    EXPECT_EQ(q.serial, 1);
    av_packet_free(&p);
    p = packet_of(100, 3);
    ASSERT_EQ(pktq_put(&q, p), 0);
    AVPacket *marker = av_packet_alloc();
    // The marker carries no data but counts as an entry, so a reader meets it in order behind the
    // real packets.
    ASSERT_EQ(pktq_put_end_marker(&q, marker, 4), 0);
    int count;
    int64_t bytes, duration;
    pktq_sizes(&q, &count, &bytes, &duration);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bytes, 100 + 16 + 0 + 16) << "each entry adds 16 bytes, also the empty end marker";
    EXPECT_EQ(duration, 3);

    int serial = -1;
    AVPacket *out = av_packet_alloc();
    EXPECT_EQ(pktq_get(&q, out, 1, &serial), 1);
    EXPECT_EQ(out->size, 100);
    EXPECT_EQ(serial, 1);
    av_packet_unref(out);
    // The end marker is still queued here. The flush drops it and raises the serial from 1 to 2,
    // which is how readers recognise data from before the flush.
    pktq_flush(&q);
    EXPECT_EQ(q.serial, 2);
    pktq_sizes(&q, &count, &bytes, &duration);
    EXPECT_EQ(std::make_tuple(count, bytes, duration), std::make_tuple(0, int64_t(0), int64_t(0)));
    // The three results of a get: 1 for a packet, 0 for an empty queue when not blocking, -1 once
    // the queue is aborted.
    EXPECT_EQ(pktq_get(&q, out, 0, &serial), 0) << "empty, not blocking";

    // A blocked get ends when the queue is aborted.
    std::atomic<pid_t> tid{0};
    // The thread publishes its id before it enters the get, so the main thread can watch it fall
    // asleep. It shares out and serial by reference, so the main thread leaves both alone until
    // the join.
    std::thread waiter([&] {
        tid = test_support::this_thread_tid();
        EXPECT_EQ(pktq_get(&q, out, 1, &serial), -1);
    });
    // Without this wait the abort could come before the get had started, and the test would no
    // longer show that a sleeping reader is woken.
    EXPECT_TRUE(test_support::wait_thread_asleep(tid)) << "the get waits";
    pktq_abort(&q);
    waiter.join();
    // Asking to block on an aborted queue returns at once instead of hanging.
    EXPECT_EQ(pktq_get(&q, out, 1, &serial), -1);
    av_packet_free(&out);
    av_packet_free(&p);
    av_packet_free(&marker);
    pktq_destroy(&q);
}

TEST(PacketQueue, ThreadedProducerConsumerKeepsOrderAndCounts)
{
    PlayerPacketQueue q;
    ASSERT_EQ(pktq_init(&q), 0);
    pktq_start(&q);
    constexpr int N = 5000;
    std::thread producer([&] {
        for (int i = 0; i < N; i++) {
            AVPacket *p = packet_of(8, 1);
            // The time stamp carries the running number, so the consumer can notice a lost,
            // doubled or swapped packet.
            p->pts = i;
            pktq_put(&q, p);
            av_packet_free(&p);
        }
    });
    AVPacket *out = av_packet_alloc();
    int serial;
    for (int i = 0; i < N; i++) {
        // The blocking get lets the consumer run ahead of the producer: on an empty queue it
        // sleeps until the next put.
        ASSERT_EQ(pktq_get(&q, out, 1, &serial), 1);
        ASSERT_EQ(out->pts, i);
        av_packet_unref(out);
    }
    producer.join();
    int count;
    int64_t bytes;
    // The duration is passed as null because this test does not need it.
    pktq_sizes(&q, &count, &bytes, nullptr);
    EXPECT_EQ(count, 0);
    // Each packet added 8 + 16 bytes, so a total of zero shows that the get subtracts the same
    // overhead the put added.
    EXPECT_EQ(bytes, 0);
    av_packet_free(&out);
    pktq_destroy(&q);
}

TEST(FrameQueue, KeepLastShownAndLastPosition)
{
    PlayerPacketQueue pq;
    PlayerFrameQueue f;
    ASSERT_EQ(pktq_init(&pq), 0);
    pktq_start(&pq);
    // The frame queue stays tied to the packet queue: it compares serials with it and ends its
    // waits when it is aborted. The packet queue must therefore outlive it, hence the order of the
    // destroy calls at the end.
    ASSERT_EQ(frameq_init(&f, &pq, 3, 1), 0);
    for (int i = 0; i < 2; i++) {
        QueuedFrame *slot = frameq_wait_writable(&f);
        ASSERT_NE(slot, nullptr);
        slot->position = 1000 + i;
        // The slot takes the current serial of the packet queue, without which its position would
        // count as outdated.
        slot->serial = pq.serial;
        frameq_push(&f);
    }
    EXPECT_EQ(frameq_remaining(&f), 2);
    EXPECT_EQ(frameq_last_position(&f), -1) << "nothing shown yet";
    frameq_advance(&f);
    EXPECT_EQ(frameq_remaining(&f), 1) << "the first advance only marks the slot shown";
    // The shown frame stays in the queue so that it can be drawn again. It still counts as an
    // entry but not as remaining: 2 entries less 1 shown leaves 1.
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(frameq_last_position(&f), 1000);
    frameq_advance(&f);
    // Only now is the first slot released. The second takes its place as the shown frame, so the
    // last position moves from 1000 to 1001.
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(frameq_last_position(&f), 1001);
    pktq_flush(&pq);
    EXPECT_EQ(frameq_last_position(&f), -1) << "a frame of an old serial has no position";

    pktq_abort(&pq);
    // The one frame left has already been shown, so a reader would wait for another. The abort
    // makes it return null instead.
    EXPECT_EQ(frameq_wait_readable(&f), nullptr);
    frameq_destroy(&f);
    pktq_destroy(&pq);
}

TEST(Clock, ReadSetPauseStaleAndFollow)
{
    FakeTime t(100.0);
    StateOwner s;
    VideoState *is = s.is;
    pktq_start(&is->packets_video);
    int serial = is->packets_video.serial;
    EXPECT_TRUE(std::isnan(clock_read(&is->clock_video))) << "a fresh clock has no value";
    // The clock stores the value with the moment it was set. Set to 5.0 at time 100, it reads 5.0
    // + 1.5 = 6.5 at time 101.5.
    clock_set(&is->clock_video, 5.0, serial);
    fake_now = 101.5;
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_video), 6.5);
    clock_set_paused(&is->clock_video, 1);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_video), 5.0) << "a paused clock shows the value it was set to";
    clock_set_paused(&is->clock_video, 0);
    // The clock compares its own serial with that of the packet queue. The flush changes only the
    // queue's side, which is enough to make the old value unreadable.
    pktq_flush(&is->packets_video);
    EXPECT_TRUE(std::isnan(clock_read(&is->clock_video))) << "stale after a flush";
    // Setting the clock with the new serial makes it readable again.
    clock_set(&is->clock_video, 7.0, is->packets_video.serial);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_video), 7.0);

    // follow: copies into a clock without value, ignores a source without
    // one, and copies only beyond 10 s of difference.
    clock_follow(&is->clock_external, &is->clock_video);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_external), 7.0);
    // The difference is 12.0 - 7.0 = 5 s, which is tolerated, so the external clock keeps its
    // value.
    clock_set(&is->clock_external, 12.0, 0);
    clock_follow(&is->clock_external, &is->clock_video);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_external), 12.0);
    // Now 17.5 - 7.0 = 10.5 s is beyond the limit and the video clock's value is taken over.
    clock_set(&is->clock_external, 17.5, 0);
    clock_follow(&is->clock_external, &is->clock_video);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_external), 7.0);
    clock_set(&is->clock_external, 30.0, 0);
    // The flush leaves the source without a value. Were NaN copied, the external clock would be
    // lost as well.
    pktq_flush(&is->packets_video);
    clock_follow(&is->clock_external, &is->clock_video);
    EXPECT_DOUBLE_EQ(clock_read(&is->clock_external), 30.0);

    // Speed: the reading runs at the speed from the moment it was set.
    clock_set_speed(&is->clock_external, 0.9);
    // Ten seconds after the speed was set, 30.0 + 10 * 0.9 = 39.0. The time before the change is
    // not scaled again.
    fake_now = 111.5;
    EXPECT_NEAR(clock_read(&is->clock_external), 39.0, 1e-9);
}

// Each call of tune_external_clock moves the speed by at most 0.001, so the loops run long enough
// to reach a bound and then show that it holds.
TEST(Clock, ExternalSpeedStaysInBoundsAndReturnsToOne)
{
    FakeTime t(50.0);
    StateOwner s;
    VideoState *is = s.is;
    // With a video stream index set, the fill level of the video queue steers the speed.
    is->video_index = 0;
    pktq_start(&is->packets_video);
    clock_set(&is->clock_external, 1.0, 0);
    // From 1.0 down to 0.9 takes 100 steps; the other 100 calls must change nothing.
    for (int i = 0; i < 200; i++)
        tune_external_clock(is);
    EXPECT_DOUBLE_EQ(clock_speed(&is->clock_external), 0.9) << "an empty queue slows the clock down to 0.900";
    // Eleven packets are enough to count as a full queue. Going from 0.9 up to 1.01 then takes 110
    // of the 300 calls.
    for (int i = 0; i < 11; i++) {
        AVPacket *p = packet_of(1, 1);
        pktq_put(&is->packets_video, p);
        av_packet_free(&p);
    }
    for (int i = 0; i < 300; i++)
        tune_external_clock(is);
    EXPECT_NEAR(clock_speed(&is->clock_external), 1.01, 1e-12) << "a full queue speeds it up to 1.010";
    AVPacket *out = av_packet_alloc();
    // Taking 6 of the 11 packets leaves 5, neither nearly empty nor full. In that range the speed
    // goes back towards 1.0.
    for (int i = 0; i < 6; i++) {
        pktq_get(&is->packets_video, out, 0, nullptr);
        av_packet_unref(out);
    }
    // Nine steps bring 1.010 to 1.001 and the tenth reaches 1.0, so the return is gradual and not
    // a jump.
    for (int i = 0; i < 9; i++)
        tune_external_clock(is);
    EXPECT_NEAR(clock_speed(&is->clock_external), 1.001, 1e-9);
    tune_external_clock(is);
    EXPECT_NEAR(clock_speed(&is->clock_external), 1.0, 1e-9);
    av_packet_free(&out);
}

TEST(Sync, MasterTypeByOpenStreams)
{
    StateOwner s;
    VideoState *is = s.is;
    // The wanted type holds only if its stream is open. Without audio, an audio master falls back
    // to the external clock even when video is open; without video, a video master falls back to
    // audio.
    struct Row {
        int sync;
        bool audio, video;
        int master;
    } rows[] = {
        {AV_SYNC_AUDIO_MASTER, true, true, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_AUDIO_MASTER, false, true, AV_SYNC_EXTERNAL_CLOCK},
        {AV_SYNC_VIDEO_MASTER, true, true, AV_SYNC_VIDEO_MASTER},
        {AV_SYNC_VIDEO_MASTER, true, false, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_EXTERNAL_CLOCK, true, true, AV_SYNC_EXTERNAL_CLOCK},
    };
    for (const Row &r : rows) {
        is->sync_type = r.sync;
        is->audio_stream = r.audio ? open_stream_marker() : nullptr;
        is->video_stream = r.video ? open_stream_marker() : nullptr;
        EXPECT_EQ(master_sync_type(is), r.master) << r.sync << r.audio << r.video;
    }
    is->audio_stream = nullptr;
    is->video_stream = nullptr;
}

TEST(Sync, FrameDelayAndDisplayDuration)
{
    FakeTime t(10.0);
    StateOwner s;
    VideoState *is = s.is;
    // The open audio stream makes the audio clock the master that the video is measured against.
    is->audio_stream = open_stream_marker();
    pktq_start(&is->packets_audio);
    pktq_start(&is->packets_video);
    // With the difference taken as video minus audio, the first row gives 0.04 - 0.1, which is
    // below zero and becomes 0. The third gives 0.2 + 0.2 = 0.4, while the short picture of the
    // second is only doubled to 0.08.
    struct Row {
        double video, audio, delay, expected;
    } rows[] = {
        {1.0, 1.1, 0.04, 0.0},    // audio 100 ms ahead: show at once
        {1.2, 1.0, 0.04, 0.08},   // video 200 ms ahead: the delay doubles
        {1.2, 1.0, 0.2, 0.4},     // long pictures: the difference is added
        {1.0, 1.02, 0.04, 0.04},  // inside the threshold: unchanged
        {1.0, 5000.0, 0.04, 0.04} // beyond the largest believable gap: unchanged
    };
    for (const Row &r : rows) {
        // Both clocks are set at the same frozen moment, so their difference is exactly the one in
        // the row.
        clock_set(&is->clock_video, r.video, is->packets_video.serial);
        clock_set(&is->clock_audio, r.audio, is->packets_audio.serial);
        EXPECT_NEAR(target_frame_delay(is, r.delay), r.expected, 1e-9) << r.video << " " << r.audio;
    }
    is->audio_stream = nullptr;

    QueuedFrame a, b;
    // The two frames are compared with each other, not with a queue, so any equal pair of serials
    // will do.
    a.serial = b.serial = 1;
    a.pts = 1.0;
    a.duration = 0.04;
    // The distance between the time stamps, 0.08, wins over the frame's own duration of 0.04. The
    // duration is only the fallback when the distance cannot be used.
    b.pts = 1.08;
    EXPECT_NEAR(frame_display_duration(is, &a, &b), 0.08, 1e-9);
    b.pts = 1.0 + 4000;
    EXPECT_DOUBLE_EQ(frame_display_duration(is, &a, &b), 0.04) << "a gap above max_frame_gap";
    b.pts = NAN;
    EXPECT_DOUBLE_EQ(frame_display_duration(is, &a, &b), 0.04);
    // The serial is looked at before the time stamps: with b.pts still NaN, the answer is 0 and
    // not the fallback duration.
    b.serial = 2;
    EXPECT_DOUBLE_EQ(frame_display_duration(is, &a, &b), 0.0);
}

TEST(Sync, AudioCorrectionStartsAfterTwentyAndStaysWithinTenPercent)
{
    FakeTime t(10.0);
    StateOwner s;
    VideoState *is = s.is;
    is->audio_stream = open_stream_marker();
    // With the external clock as master, audio is the side that has to be corrected.
    is->sync_type = AV_SYNC_EXTERNAL_CLOCK;
    // The twentieth root of 0.01, about 0.794. Applied once a round, it leaves a measurement 1 %
    // of its weight after 20 rounds.
    is->av_diff_coef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
    is->av_diff_threshold = 0.05;
    is->audio_source_format.rate = 48000;
    pktq_start(&is->packets_audio);
    clock_set(&is->clock_audio, 3.0, is->packets_audio.serial);
    clock_set(&is->clock_external, 2.0, 0);
    // The first 20 calls only collect measurements and leave the count alone. The next one is the
    // first that may correct.
    for (int i = 0; i < AUDIO_DIFF_AVG_NB; i++)
        EXPECT_EQ(adjust_sample_count(is, 1024), 1024) << i;
    // One second at 48000 Hz would ask for 48000 extra samples. The limit allows 1024 * 110 / 100
    // = 1126.
    EXPECT_EQ(adjust_sample_count(is, 1024), 1024 * 110 / 100) << "audio 1 s ahead: clamped to +10 %";
    clock_set(&is->clock_audio, 1.0, is->packets_audio.serial);
    int n = 0;
    // Audio is now 1 s behind the master. Only the last answer counts: the lower limit of 1024 *
    // 90 / 100 = 921 samples.
    for (int i = 0; i < 40; i++)
        n = adjust_sample_count(is, 1024);
    EXPECT_EQ(n, 1024 * 90 / 100);
    // Audio at 100 s against 2 s looks like a jump and not like drift. The history is dropped, so
    // 20 new measurements are needed before the next correction.
    clock_set(&is->clock_audio, 100.0, is->packets_audio.serial);
    EXPECT_EQ(adjust_sample_count(is, 1024), 1024) << "beyond 10 s: reset";
    EXPECT_EQ(is->av_diff_count, 0);
    is->audio_stream = nullptr;
}

TEST(ReadRules, QueueHasEnough)
{
    PlayerPacketQueue q;
    ASSERT_EQ(pktq_init(&q), 0);
    AVStream st{};
    // Durations are in milliseconds with this time base, so 26 packets of 100 make 2.6 s.
    st.time_base = {1, 1000};
    EXPECT_EQ(queue_has_enough(&st, -1, &q), 1) << "no stream";
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 1) << "aborted";
    pktq_start(&q);
    // Adds to what the queue already holds: fill(25, 100) followed by fill(1, 100) gives 26
    // packets. A flush is needed wherever a case has to start from empty.
    auto fill = [&](int n, int64_t dur) {
        for (int i = 0; i < n; i++) {
            AVPacket *p = packet_of(1, dur);
            pktq_put(&q, p);
            av_packet_free(&p);
        }
    };
    fill(25, 100);
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 0) << "25 packets are not more than 25";
    fill(1, 100);
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 1) << "26 packets of 2.6 s";
    pktq_flush(&q);
    fill(30, 10);
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 0) << "30 packets of 0.3 s";
    pktq_flush(&q);
    // With a total duration of zero the length in seconds is unknown, and the packet count alone
    // decides.
    fill(30, 0);
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 1) << "no durations";
    pktq_flush(&q);
    // Set last, because the flag decides on its own: the queue is empty here and still counts as
    // filled. An attached picture brings a single packet, so waiting for more would never end.
    st.disposition = AV_DISPOSITION_ATTACHED_PIC;
    EXPECT_EQ(queue_has_enough(&st, 0, &q), 1) << "attached picture";
    pktq_destroy(&q);
}

TEST(Audio, VolumeSteps)
{
    int v = 128;
    std::vector<int> down;
    // Every step starts from the rounded result of the one before. The drops are 11, 10, 9, 8 and
    // 7, so a step is a nearly constant ratio of about 8 % and not a fixed amount.
    for (int i = 0; i < 5; i++)
        down.push_back(v = volume_after_step(v, -1));
    EXPECT_EQ(down, (std::vector<int>{117, 107, 98, 90, 83}));
    // A ratio cannot leave 0, and 8 % of 1 rounds away to nothing. A step therefore moves by at
    // least one unit, and the result is kept within 0 and 128.
    EXPECT_EQ(volume_after_step(0, 1), 1);
    EXPECT_EQ(volume_after_step(128, 1), 128);
    EXPECT_EQ(volume_after_step(1, -1), 0);
    EXPECT_EQ(volume_after_step(0, -1), 0);
}

TEST(Audio, BufferSizePerRate)
{
    // The sizes are powers of two that last roughly 43 to 64 ms: 2048 / 48000 is 43 ms and 512 /
    // 8000 is 64 ms.
    struct Row {
        int rate, frames;
    } rows[] = {{48000, 2048}, {44100, 2048}, {96000, 4096}, {8000, 512}, {16000, 1024}, {22050, 1024}};
    for (const Row &r : rows)
        EXPECT_EQ(audio_buffer_frames(r.rate), r.frames) << r.rate;
}

// Channels and rate of each attempt, in order. Global because the opener is a plain function
// pointer and cannot carry state of its own.
std::vector<std::pair<int, int>> open_attempts;
int accept_channels = 0;

// Follows SDL's convention that device id 0 means failure. The attempt is recorded before the
// decision, so refused ones show up too.
SDL_AudioDeviceID fake_opener(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained)
{
    open_attempts.emplace_back(wanted->channels, wanted->freq);
    if (wanted->channels != accept_channels)
        return 0;
    *obtained = *wanted;
    // SDL would fill in the buffer size in bytes; here it is computed for 16-bit samples.
    obtained->size = uint32_t(wanted->samples) * wanted->channels * 2;
    return 77;
}

// Starts with an empty list of attempts. At the end it restores the real opener and removes the
// environment variable, so a channel count set by one case cannot leak into the next.
struct FakeOpener {
    FakeOpener(int accept)
    {
        open_attempts.clear();
        accept_channels = accept;
        audio_device_opener = fake_opener;
    }
    ~FakeOpener()
    {
        audio_device_opener = sdl_audio_device_opener;
        unsetenv("SDL_AUDIO_CHANNELS");
    }
};

TEST(Audio, DeviceFallbackChain)
{
    StateOwner s;
    {
        // No attempt asks for 0 channels, so every one is refused and the whole chain is walked.
        FakeOpener opener(0);
        LogCapture log(AV_LOG_WARNING);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, 6);
        AudioFormatParams out;
        EXPECT_EQ(open_audio_output(s.is, &layout, 48000, &out), -1);
        // The channel count falls 6, 4, 2, 1 at the wanted rate. Then the next lower rate starts
        // again from the full 6 channels.
        std::vector<std::pair<int, int>> expected = {{6, 48000}, {4, 48000}, {2, 48000}, {1, 48000},
                                                     {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}};
        EXPECT_EQ(open_attempts, expected);
        EXPECT_TRUE(log.contains("No more combinations to try, audio open failed"));
        EXPECT_TRUE(log.contains("SDL_OpenAudio (6 channels, 48000 Hz)"));
        av_channel_layout_uninit(&layout);
    }
    {
        // The attempts with 6 and 4 channels fail and the one with 2 succeeds. From there on
        // everything follows the device and not the request.
        FakeOpener opener(2);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, 6);
        AudioFormatParams out;
        // The result is the device buffer in bytes: 2048 frames of 2 channels at 2 bytes each,
        // 8192.
        EXPECT_EQ(open_audio_output(s.is, &layout, 48000, &out), 2048 * 2 * 2);
        EXPECT_EQ(out.rate, 48000);
        EXPECT_EQ(out.layout.nb_channels, 2);
        EXPECT_EQ(out.bytes_per_frame, 4);
        EXPECT_EQ(out.bytes_per_second, 48000 * 4);
        av_channel_layout_uninit(&layout);
        av_channel_layout_uninit(&out.layout);
    }
}

TEST(Audio, ChannelCountFromEnvironmentIsCheckedAsANumber)
{
    StateOwner s;
    // The count ends up in SDL's 8-bit channel field: 256 becomes 0 and is refused, while -2
    // becomes 254 and is tried. Text that is no number, such as abc, counts as 0.
    struct Row {
        const char *value;
        int first_attempt;  // 0: refused before any attempt
    } rows[] = {{"0", 0}, {"abc", 0}, {"", 0}, {"256", 0}, {"2", 2}, {"-2", 254}};
    for (const Row &r : rows) {
        // No row asks for 99 channels, so each open fails in the end. What differs is whether an
        // attempt was made before that.
        FakeOpener opener(99);
        setenv("SDL_AUDIO_CHANNELS", r.value, 1);
        LogCapture log(AV_LOG_ERROR);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, 2);
        AudioFormatParams out;
        EXPECT_EQ(open_audio_output(s.is, &layout, 48000, &out), -1) << r.value;
        if (!r.first_attempt) {
            EXPECT_TRUE(open_attempts.empty()) << r.value;
            EXPECT_TRUE(log.contains("Invalid sample rate or channel count!")) << r.value;
        } else {
            ASSERT_FALSE(open_attempts.empty()) << r.value;
            EXPECT_EQ(open_attempts.front().first, r.first_attempt) << r.value;
        }
        av_channel_layout_uninit(&layout);
    }
}

TEST(Geometry, FitDisplayRect)
{
    // The picture is scaled to fit and centred: 1920x1080 in 800x600 becomes 800x450 with (600 -
    // 450) / 2 = 75 above. An aspect ratio of 0/1 means unknown and counts as square. For 640x480
    // at height 500 the width 666.67 is cut to 666. No side falls below 1.
    struct Row {
        int bw, bh, pw, ph;
        AVRational sar;
        SDL_Rect expected;
    } rows[] = {
        {800, 600, 1920, 1080, {1, 1}, {0, 75, 800, 450}},
        {800, 600, 1920, 1080, {0, 1}, {0, 75, 800, 450}},
        {1000, 500, 640, 480, {1, 1}, {167, 0, 666, 500}},
        {720, 576, 720, 576, {16, 15}, {0, 18, 720, 540}},
        {1, 1, 1920, 1080, {1, 1}, {0, 0, 1, 1}},
    };
    for (const Row &r : rows) {
        SDL_Rect out;
        fit_display_rect(&out, 0, 0, r.bw, r.bh, r.pw, r.ph, r.sar);
        EXPECT_EQ(std::make_tuple(out.x, out.y, out.w, out.h),
                  std::make_tuple(r.expected.x, r.expected.y, r.expected.w, r.expected.h))
            << r.bw << "x" << r.bh << " " << r.pw << "x" << r.ph;
    }
}

TEST(Geometry, DefaultWindowSizeFollowsPictureAndRequest)
{
    // Zero means that no size was requested, so the window takes the picture's size.
    player.requested_width = 0;
    player.requested_height = 0;
    update_default_window_size(1920, 1080, {1, 1});
    EXPECT_EQ(std::make_pair(player.default_width.load(), player.default_height.load()), std::make_pair(1920, 1080));
    // Pixels wider than high stretch the width: 720 * 16 / 15 = 768. The height stays as it is.
    update_default_window_size(720, 576, {16, 15});
    EXPECT_EQ(std::make_pair(player.default_width.load(), player.default_height.load()), std::make_pair(768, 576));
    // With only the width requested, the height follows from the picture: 640 * 1080 / 1920 = 360.
    player.requested_width = 640;
    update_default_window_size(1920, 1080, {1, 1});
    EXPECT_EQ(std::make_pair(player.default_width.load(), player.default_height.load()), std::make_pair(640, 360));
    // The player object is shared by all tests, so the request must not stay behind.
    player.requested_width = 0;
}

// Writes each filter the way a filter graph text would, name=args or just the name, so that a
// whole list can be compared at once.
std::vector<std::string> filter_names(const std::vector<InsertedFilter> &fs)
{
    std::vector<std::string> out;
    for (const auto &f : fs)
        out.push_back(std::string(f.filter) + (f.args.empty() ? "" : "=" + f.args));
    return out;
}

TEST(Filters, RotationMatrixGivesInsertedFilters)
{
    // A quarter turn becomes one transpose, and a mirror on top of it only selects another variant
    // instead of adding a filter. Half a turn is done with two flips. Other angles need the rotate
    // filter, which takes radians, so the conversion is left in the expression.
    struct Row {
        double rotation;  // clockwise degrees as stored by the muxer
        bool hflip, vflip;
        std::vector<std::string> expected;
    } rows[] = {
        {0, false, false, {}},
        {90, false, false, {"transpose=clock"}},
        {90, true, false, {"transpose=cclock_flip"}},
        {180, false, false, {"hflip", "vflip"}},
        {270, false, false, {"transpose=cclock"}},
        {270, true, false, {"transpose=clock_flip"}},
        {45, false, false, {"rotate=45.000000*PI/180"}},
        {0, false, true, {"vflip"}},
    };
    for (const Row &r : rows) {
        int32_t m[9];
        av_display_rotation_set(m, r.rotation);
        // The flip changes the matrix already holding the rotation, so it must come after
        // av_display_rotation_set, which writes the matrix anew.
        av_display_matrix_flip(m, r.hflip, r.vflip);
        EXPECT_EQ(filter_names(autorotate_filters(m)), r.expected) << r.rotation << r.hflip << r.vflip;
    }
    // A stream without a display matrix gets no extra filters.
    EXPECT_TRUE(autorotate_filters(nullptr).empty());
}

TEST(Filters, RendererFormatsGiveSinkList)
{
    // SDL names the 32-bit word and FFmpeg the byte order, so on a little-endian machine RGB888 is
    // BGR0 and ARGB8888 is BGRA. The palette format has no counterpart in the list and is left
    // out.
    const uint32_t software[] = {SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_INDEX8};
    EXPECT_EQ(sink_pixel_formats(software, 3), (std::vector<AVPixelFormat>{AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA}));
    // YV12 and NV12 are dropped here although the renderer offers them. The others keep the
    // renderer's order.
    const uint32_t gl[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_IYUV, SDL_PIXELFORMAT_YV12,
                           SDL_PIXELFORMAT_NV12, SDL_PIXELFORMAT_YUY2};
    EXPECT_EQ(sink_pixel_formats(gl, 5),
              (std::vector<AVPixelFormat>{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUYV422}));
    SDL_BlendMode blend;
    EXPECT_EQ(texture_format_for(AV_PIX_FMT_RGBA, &blend), uint32_t(SDL_PIXELFORMAT_ABGR8888));
    // Formats with an alpha channel are blended; those without one are copied as they are.
    EXPECT_EQ(blend, SDL_BLENDMODE_BLEND);
    EXPECT_EQ(texture_format_for(AV_PIX_FMT_YUV420P, &blend), uint32_t(SDL_PIXELFORMAT_IYUV));
    EXPECT_EQ(blend, SDL_BLENDMODE_NONE);
    // A format without a matching texture falls back to ARGB8888, so such a frame has to be
    // converted before it is shown.
    EXPECT_EQ(texture_format_for(AV_PIX_FMT_NV12, &blend), uint32_t(SDL_PIXELFORMAT_ARGB8888));
}

TEST(Filters, VideoGraphRotatesAndConvertsForTheRenderer)
{
    StateOwner s;
    VideoState *is = s.is;
    AVFormatContext *fc = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fc, nullptr);
    st->time_base = {1, 25};
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->width = 64;
    st->codecpar->height = 32;
    is->format_ctx = fc;
    is->video_stream = st;
    const uint32_t software[] = {SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_ARGB8888};
    // The sink's format list is taken from this global record, so the test fills it as a software
    // renderer would and sets the count back to 0 at the end.
    player.renderer_info.num_texture_formats = 2;
    player.renderer_info.texture_formats[0] = software[0];
    player.renderer_info.texture_formats[1] = software[1];

    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 32;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    // A display matrix is nine 32-bit integers. Attached to the frame, it is what makes the graph
    // rotate.
    AVFrameSideData *sd = av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), 90);

    AVFilterGraph *graph = avfilter_graph_alloc();
    ASSERT_EQ(setup_video_filters(graph, is, "null", frame), 0);
    // The transpose can only come from the matrix, since the filter text asks for nothing but
    // null.
    EXPECT_NE(avfilter_graph_get_filter(graph, "showra_transpose"), nullptr);
    std::vector<std::string> order;
    for (unsigned i = 0; i < graph->nb_filters; i++)
        order.push_back(graph->filters[i]->filter->name);
    EXPECT_EQ(order.front(), "null") << "the filters of the text come first";
    frame->pts = 0;
    // On success the graph takes over the frame's reference and leaves the frame blank. Its fields
    // must not be read after this; only the shell is still to be freed.
    ASSERT_EQ(av_buffersrc_add_frame(is->video_filter_in, frame), 0);
    AVFrame *out = av_frame_alloc();
    ASSERT_EQ(av_buffersink_get_frame(is->video_filter_out, out), 0);
    // The quarter turn swaps the sides, 64x32 to 32x64.
    EXPECT_EQ(out->width, 32);
    EXPECT_EQ(out->height, 64);
    // The renderer offers no YUV format, so the graph has to convert. The source has no alpha,
    // which makes BGR0 the fitting one of the two.
    EXPECT_EQ(out->format, AV_PIX_FMT_BGR0);
    av_frame_free(&out);
    av_frame_free(&frame);
    avfilter_graph_free(&graph);
    player.renderer_info.num_texture_formats = 0;
    // The stream belongs to fc, which is freed here by the test. Both pointers must be gone before
    // StateOwner closes the state.
    is->video_stream = nullptr;
    is->format_ctx = nullptr;
    avformat_free_context(fc);
}

TEST(Filters, AudioRebuildRule)
{
    // Describes the input the graph was built for. The last two arguments of the rule are serials:
    // equal ones mean the same run of packets.
    AudioFormatParams in;
    in.rate = 48000;
    in.sample_format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&in.layout, 1);
    AVFrame *f = av_frame_alloc();
    f->sample_rate = 48000;
    f->format = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&f->ch_layout, 1);
    // With one channel there is a single plane, so planar and packed samples lie the same way in
    // memory.
    EXPECT_FALSE(audio_graph_needs_rebuild(in, f, 3, 3)) << "mono planar and packed are one format";
    EXPECT_TRUE(audio_graph_needs_rebuild(in, f, 3, 4)) << "a new serial";
    f->sample_rate = 44100;
    EXPECT_TRUE(audio_graph_needs_rebuild(in, f, 3, 3)) << "a new rate";
    // The old rate is restored so that each check differs from the graph's input in one respect
    // only.
    f->sample_rate = 48000;
    // A layout may own memory, so it is released before a new one is written over it.
    av_channel_layout_uninit(&in.layout);
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&in.layout, 2);
    av_channel_layout_default(&f->ch_layout, 2);
    // Planar stereo keeps one plane per channel while packed stereo interleaves them, so the same
    // sample type is not enough.
    EXPECT_TRUE(audio_graph_needs_rebuild(in, f, 3, 3)) << "stereo planar and packed differ";
    f->format = AV_SAMPLE_FMT_FLTP;
    EXPECT_FALSE(audio_graph_needs_rebuild(in, f, 3, 3));
    av_channel_layout_uninit(&in.layout);
    av_frame_free(&f);
}

TEST(Filters, AudioGraphTakesLongCustomLayouts)
{
    StateOwner s;
    VideoState *is = s.is;
    is->audio_filter_input.rate = 48000;
    is->audio_filter_input.sample_format = AV_SAMPLE_FMT_FLTP;
    // A custom layout whose description is longer than any fixed text buffer.
    ASSERT_EQ(av_channel_layout_custom_init(&is->audio_filter_input.layout, 40), 0);
    // Forty ambisonic channels do not make a complete order, as 36 or 49 would. The description
    // therefore has to name the channels one by one, which makes it long.
    for (int i = 0; i < 40; i++)
        is->audio_filter_input.layout.u.map[i].id = AVChannel(AV_CHAN_AMBISONIC_BASE + i);
    EXPECT_GT(channel_layout_text(&is->audio_filter_input.layout).size(), 256u);
    // No filter text is given, so the result depends on the source accepting the long layout text.
    EXPECT_EQ(setup_audio_filters(is, nullptr, 0), 0);
    EXPECT_NE(is->audio_graph, nullptr);
}

} // namespace

namespace {

// An input record with chapters at the given seconds and no I/O context.
AVFormatContext *input_with_chapters(std::vector<int> starts)
{
    AVFormatContext *fc = avformat_alloc_context();
    // The array and its entries come from FFmpeg's allocator because avformat_free_context
    // releases them along with the record.
    fc->chapters = static_cast<AVChapter **>(av_calloc(starts.size(), sizeof(AVChapter *)));
    for (size_t i = 0; i < starts.size(); i++) {
        auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        // With a time base of one second, start and end are plain seconds.
        ch->time_base = {1, 1};
        ch->start = starts[i];
        // A chapter ends where the next one starts; the last one lasts 5 s.
        ch->end = i + 1 < starts.size() ? starts[i + 1] : starts[i] + 5;
        fc->chapters[i] = ch;
    }
    fc->nb_chapters = unsigned(starts.size());
    fc->start_time = 0;
    return fc;
}

TEST(Seeking, ChapterStepsFromTheMasterClockOrTheSeekTarget)
{
    FakeTime t(10.0);
    StateOwner s;
    VideoState *is = s.is;
    is->format_ctx = input_with_chapters({0, 10, 20, 30});
    is->sync_type = AV_SYNC_EXTERNAL_CLOCK;
    // Targets are in microseconds. At 12 s the current chapter starts at 10, so the steps lead to
    // 20 and 0. Without a clock value the pending target stands in: 21 s lies in the chapter from
    // 20, which gives 30 and 10.
    struct Row {
        double position;  // master clock; NaN: right after a seek
        int64_t pending_target;
        int step;
        int64_t expected;  // -1: no request
    } rows[] = {
        {12.0, 0, 1, 20000000},
        {12.0, 0, -1, 0},
        {35.0, 0, 1, -1},        // in the last chapter: nothing further
        {35.0, 0, -1, 30000000}, // ... and back to the start of the same one
        {NAN, 21000000, 1, 30000000},
        {NAN, 21000000, -1, 10000000},
    };
    for (const Row &r : rows) {
        // A request still pending would block the next one, so each row starts without one.
        is->seek_pending = 0;
        is->seek_target = r.pending_target;
        clock_set(&is->clock_external, r.position, 0);
        seek_to_chapter(is, r.step);
        if (r.expected < 0) {
            EXPECT_EQ(is->seek_pending, 0) << r.position;
        } else {
            EXPECT_EQ(is->seek_pending, 1) << r.position;
            EXPECT_EQ(is->seek_target, r.expected) << r.position << " " << r.step;
            EXPECT_EQ(is->seek_mode & AVSEEK_FLAG_BYTE, 0);
        }
    }
    avformat_free_context(is->format_ctx);
    is->format_ctx = nullptr;
}

TEST(Seeking, ByteSeekWithoutAnIoContextSeeksByTime)
{
    FakeTime t(10.0);
    StateOwner s;
    VideoState *is = s.is;
    is->format_ctx = input_with_chapters({});
    is->sync_type = AV_SYNC_EXTERNAL_CLOCK;
    clock_set(&is->clock_external, 4.0, 0);
    // The setting is global. It is put back right after the call, before any check.
    int saved = player.seek_by_bytes;
    player.seek_by_bytes = 1;
    seek_by_increment(is, 10.0);
    player.seek_by_bytes = saved;
    EXPECT_EQ(is->seek_pending, 1);
    EXPECT_EQ(is->seek_mode & AVSEEK_FLAG_BYTE, 0);
    // The position of 4 s plus the step of 10 s gives 14 s, in microseconds.
    EXPECT_EQ(is->seek_target, 14000000);
    EXPECT_EQ(is->seek_delta, 10000000);

    // A pending request is not replaced.
    seek_by_increment(is, 60.0);
    EXPECT_EQ(is->seek_target, 14000000);
    avformat_free_context(is->format_ctx);
    is->format_ctx = nullptr;
}

TEST(ReadRules, RealtimeInputs)
{
    // The formats rtp, rtsp and sdp are realtime by name alone. For others the address decides,
    // but only when an I/O context is present: the same udp address gives 1 with it and 0 without.
    struct Row {
        const char *format;
        const char *url;
        bool with_io;
        int expected;
    } rows[] = {
        {"rtp", "x", false, 1},     {"rtsp", "x", false, 1},       {"sdp", "x", false, 1},
        {"mpegts", "udp://h:1", true, 1}, {"mpegts", "rtp://h:1", true, 1}, {"mpegts", "udp://h:1", false, 0},
        {"matroska", "file.mkv", true, 0},
    };
    for (const Row &r : rows) {
        AVFormatContext *fc = avformat_alloc_context();
        fc->iformat = av_find_input_format(r.format);
        ASSERT_NE(fc->iformat, nullptr) << r.format;
        // The record frees its address with FFmpeg's allocator, so a literal must be copied first.
        fc->url = av_strdup(r.url);
        // Only the presence of the context matters, so it gets no buffer and no callbacks.
        AVIOContext *pb = r.with_io ? avio_alloc_context(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr) : nullptr;
        fc->pb = pb;
        EXPECT_EQ(is_realtime_input(fc), r.expected) << r.format << " " << r.url;
        // The I/O context belongs to the test and is freed separately. The format is detached too,
        // because no demuxer was ever opened on this record.
        fc->pb = nullptr;
        avio_context_free(&pb);
        fc->iformat = nullptr;
        avformat_free_context(fc);
    }
}

} // namespace

namespace {

// Puts one frame straight into the audio queue, as a decoder would. The sample values are left
// unset, since only counts, formats and times are checked. It returns void because ASSERT macros
// need that.
void push_sample_frame(VideoState *is, int format, int channels, int rate, int samples)
{
    QueuedFrame *slot = frameq_wait_writable(&is->frames_audio);
    ASSERT_NE(slot, nullptr);
    AVFrame *f = slot->frame;
    f->format = format;
    f->sample_rate = rate;
    f->nb_samples = samples;
    av_channel_layout_default(&f->ch_layout, channels);
    // The buffer size is worked out from the format, sample count and layout, so these must be set
    // first.
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // A frame whose serial differs from the queue's counts as outdated and would not be played.
    slot->serial = is->packets_audio.serial;
    slot->pts = 1.0;
    frameq_push(&is->frames_audio);
}

TEST(Audio, FailedConverterIsBuiltAgainForTheNextFrame)
{
    StateOwner s;
    VideoState *is = s.is;
    pktq_start(&is->packets_audio);
    AudioFormatParams &dev = is->audio_device_format;
    dev.rate = 48000;
    dev.sample_format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&dev.layout, 2);
    dev.bytes_per_frame = 4;
    dev.bytes_per_second = 48000 * 4;
    is->device_buffer_bytes = 8192;
    // At the start the source format equals the device format. The planar float frames differ from
    // it, so the first one already calls for a converter.
    is->audio_source_format.rate = 48000;
    is->audio_source_format.sample_format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&is->audio_source_format.layout, 2);

    // A frame the converter cannot take (a rate it refuses).
    push_sample_frame(is, AV_SAMPLE_FMT_FLTP, 2, 0, 64);
    player.audio_callback_time = av_gettime_relative();
    {
        LogCapture log(AV_LOG_ERROR);
        EXPECT_LT(decode_audio_frame(is), 0);
        EXPECT_TRUE(log.contains("Cannot create sample rate converter"));
    }
    // The failed converter must not stay behind, or the next frame would be sent through it.
    EXPECT_EQ(is->resampler, nullptr);
    // The value -1 matches no real sample format, so the next frame is sure to differ and a
    // converter is built again.
    EXPECT_EQ(is->audio_source_format.sample_format, -1) << "the source format is forgotten";

    // The next frame, in the format the source had before, gets a converter.
    push_sample_frame(is, AV_SAMPLE_FMT_FLTP, 2, 48000, 64);
    player.audio_callback_time = av_gettime_relative();
    // The rates are equal, so 64 samples stay 64. At 4 bytes per stereo frame of 16-bit samples
    // that is 256 bytes.
    EXPECT_EQ(decode_audio_frame(is), 64 * 4);
    EXPECT_NE(is->resampler, nullptr);
    EXPECT_EQ(is->audio_source_format.sample_format, AV_SAMPLE_FMT_FLTP);
    // The end time is the frame's own time stamp plus its length, 1.0 + 64 / 48000, about 1.00133
    // s.
    EXPECT_DOUBLE_EQ(is->audio_end_time, 1.0 + 64.0 / 48000);
}

} // namespace
