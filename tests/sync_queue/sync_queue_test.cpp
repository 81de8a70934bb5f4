// Tests of the sync queue with synthetic packets and frames.
#include "vidra/sync_queue.h"

#include "clikit/media_libs.h"
#include "clikit/media_owners.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::LogCapture;

struct QueueFree {
    void operator()(StreamSyncQueue *q) const { ssq_free(&q); }
};
using vd::FramePtr;
using vd::PacketPtr;
using BufferPtr = vd::BufferRefPtr;
using QueuePtr = std::unique_ptr<StreamSyncQueue, QueueFree>;

constexpr int EAGAIN_ERR = AVERROR(EAGAIN);

QueuePtr make_queue(SyncQueueType type, int64_t buf_size_us = 10 * AV_TIME_BASE)
{
    QueuePtr q(ssq_create(type, buf_size_us, nullptr));
    if (!q)
        throw std::bad_alloc();
    return q;
}

// One pushed item of a script: stream, pts, duration, time base; the
// duration END marks the end of the stream instead.
struct Step {
    unsigned stream;
    int64_t pts;
    int64_t duration;
    AVRational tb;
};
constexpr int64_t END = -1;

struct Released {
    int stream;
    int64_t pts;
    int64_t end;
    AVRational tb;
};

// Feeds packets or data-less video frames into a queue.
class ItemFeeder {
public:
    explicit ItemFeeder(SyncQueueType type) : type_(type) {}

    // The item's reference moves into the queue on success; on refusal the
    // item stays with the caller, whose pts is reported in *refused_pts.
    int push(StreamSyncQueue *q, const Step &s, int64_t *refused_pts = nullptr)
    {
        if (s.duration == END)
            return ssq_push(q, s.stream, type_ == SYNC_QUEUE_FRAMES ? sq_frame(nullptr)
                                                                    : sq_packet(nullptr));
        if (type_ == SYNC_QUEUE_FRAMES) {
            FramePtr f(av_frame_alloc());
            f->pts = s.pts;
            f->duration = s.duration;
            f->time_base = s.tb;
            int ret = ssq_push(q, s.stream, sq_frame(f.get()));
            if (ret >= 0)
                EXPECT_EQ(f->pts, AV_NOPTS_VALUE) << "the queue takes the reference";
            else if (refused_pts)
                *refused_pts = f->pts;
            return ret;
        }
        PacketPtr p(av_packet_alloc());
        p->pts = p->dts = s.pts;
        p->duration = s.duration;
        p->time_base = s.tb;
        int ret = ssq_push(q, s.stream, sq_packet(p.get()));
        if (ret >= 0)
            EXPECT_EQ(p->pts, AV_NOPTS_VALUE) << "the queue takes the reference";
        else if (refused_pts)
            *refused_pts = p->pts;
        return ret;
    }

    // Pulls once; on success appends to out.
    int pull(StreamSyncQueue *q, int stream, std::vector<Released> &out)
    {
        if (type_ == SYNC_QUEUE_FRAMES) {
            FramePtr f(av_frame_alloc());
            int ret = ssq_pull(q, stream, sq_frame(f.get()));
            if (ret >= 0)
                out.push_back({ret, f->pts, f->pts + f->duration, f->time_base});
            return ret;
        }
        PacketPtr p(av_packet_alloc());
        int ret = ssq_pull(q, stream, sq_packet(p.get()));
        if (ret >= 0)
            out.push_back({ret, p->pts, p->pts + p->duration, p->time_base});
        return ret;
    }

    // Pulls from any stream until nothing more comes out; returns the last
    // result (EAGAIN or EOF).
    int drain(StreamSyncQueue *q, std::vector<Released> &out)
    {
        int ret;
        while ((ret = pull(q, -1, out)) >= 0) {
        }
        return ret;
    }

private:
    SyncQueueType type_;
};

const AVRational TB_MS{1, 1000};
const AVRational TB_90K{1, 90000};
const AVRational TB_48K{1, 48000};
const AVRational TB_25{1, 25};

// ---------------------------------------------------------------------------
// Release order across streams

struct OrderCase {
    const char *name;
    std::vector<int> limiting;   // per stream
    std::vector<Step> script;    // pushed in order, pulling after every push
    // expected releases as (stream, pts), in order
    std::vector<std::pair<int, int64_t>> expected;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class SyncQueueOrder : public ::testing::TestWithParam<std::tuple<OrderCase, SyncQueueType>> {};

TEST_P(SyncQueueOrder, ReleasesBehindSlowestLimitingStream)
{
    const OrderCase &c = std::get<0>(GetParam());
    const SyncQueueType type = std::get<1>(GetParam());
    QueuePtr q = make_queue(type);
    for (int l : c.limiting)
        ASSERT_GE(ssq_add_stream(q.get(), l), 0);

    ItemFeeder feed(type);
    std::vector<Released> out;
    for (const Step &s : c.script) {
        ASSERT_EQ(feed.push(q.get(), s), 0);
        int ret = feed.drain(q.get(), out);
        ASSERT_TRUE(ret == EAGAIN_ERR || ret == AVERROR_EOF) << vd::err_text(ret);
    }
    EXPECT_EQ(feed.drain(q.get(), out), AVERROR_EOF);

    std::vector<std::pair<int, int64_t>> got;
    for (const Released &r : out)
        got.emplace_back(r.stream, r.pts);
    EXPECT_EQ(got, c.expected) << c.name;
}

const OrderCase order_cases[] = {
    {"different time bases, both limiting",
     {1, 1},
     {{0, 0, 3600, TB_90K},       // video 0-40 ms
      {1, 0, 1024, TB_48K},       // audio 0-21.3 ms: released
      {1, 1024, 1024, TB_48K},    // 21.3-42.7 ms: releases video 0
      {0, 3600, 3600, TB_90K},    // 40-80 ms: releases audio 1
      {1, 2048, 1024, TB_48K},    // 42.7-64 ms: released
      {1, 3072, 1024, TB_48K},    // 64-85.3 ms: releases video 1
      {0, 7200, END, TB_90K},     // video ends at 80 ms: audio 3 is past it
      {1, 4096, END, TB_48K}},
     {{1, 0}, {0, 0}, {1, 1024}, {1, 2048}, {0, 3600}}},
    {"earliest limiting stream leads even when it completes the set",
     {1, 1},
     {{0, 0, 100, TB_MS},         // stream 0 at 100 ms
      {1, 0, 50, TB_MS},          // stream 1 at 50 ms: stream 0 must wait
      {1, 50, 60, TB_MS},         // 110 ms: releases stream 0
      {0, 100, END, TB_MS},       // ends at 100 ms, before stream 1's last
      {1, 110, END, TB_MS}},
     {{1, 0}, {0, 0}}},
    {"secondary stream waits for the limiting one",
     {0, 1},
     {{0, 0, 10, TB_MS},
      {0, 10, 10, TB_MS},
      {0, 20, 10, TB_MS},
      {1, 0, 15, TB_MS},          // head 15 ms releases the first secondary item
      {1, 15, 15, TB_MS},         // head 30 ms releases two more
      {0, 30, END, TB_MS},
      {1, 30, END, TB_MS}},
     {{0, 0}, {1, 0}, {0, 10}, {0, 20}, {1, 15}}},
    {"time base change of a drained stream",
     {1, 1},
     {{0, 0, 40, TB_MS},
      {1, 0, 1000, TB_48K},       // releases audio 0
      {1, 1000, 1000, TB_48K},    // 41.7 ms: releases video 0
      {0, 3600, 3600, TB_90K},    // same stream, now 90 kHz: 40-80 ms
      {1, 2000, 2000, TB_48K},    // 83.3 ms: releases video 1
      {0, 7200, END, TB_90K},     // video ends at 80 ms
      {1, 4000, END, TB_48K}},
     {{1, 0}, {0, 0}, {1, 1000}, {0, 3600}}},
    {"items without timestamps pass at once",
     {1, 1},
     {{0, AV_NOPTS_VALUE, 10, TB_MS},
      {1, 0, 10, TB_MS},          // waits: stream 0 has no timed item yet
      {0, 0, END, TB_MS},         // and never gets one: nothing is after it
      {1, 10, END, TB_MS}},
     {{0, AV_NOPTS_VALUE}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyncQueueOrder,
                         ::testing::Combine(::testing::ValuesIn(order_cases),
                                            ::testing::Values(SYNC_QUEUE_PACKETS,
                                                              SYNC_QUEUE_FRAMES)));

// A long random interleaving of three streams (two limiting): nothing leaves
// ahead of a limiting stream's pushed end, every item leaves at most once and
// in order per stream, and after the ends exactly the items up to the
// shortest limiting stream's end have come out.
TEST(SyncQueue, LongInterleavingNeverRunsAhead)
{
    QueuePtr q = make_queue(SYNC_QUEUE_PACKETS, std::numeric_limits<int64_t>::max());
    const AVRational tbs[3] = {TB_90K, TB_48K, TB_MS};
    const int64_t durs[3] = {3003, 1024, 33};
    const int limiting[3] = {1, 1, 0};
    for (int l : limiting)
        ASSERT_GE(ssq_add_stream(q.get(), l), 0);

    ItemFeeder feed(SYNC_QUEUE_PACKETS);
    int64_t next[3] = {0, 0, 0};
    std::vector<Released> out;
    size_t checked = 0;
    unsigned seed = 12345;
    std::printf("seed %u\n", seed);

    auto check_new = [&]() {
        for (; checked < out.size(); checked++) {
            const Released &r = out[checked];
            for (int l = 0; l < 3; l++)
                if (limiting[l]) {
                    EXPECT_LE(av_compare_ts(r.end, r.tb, next[l], tbs[l]), 0)
                        << "stream " << r.stream << " pts " << r.pts << " ran ahead of stream " << l;
                }
        }
    };

    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245u + 12345u;
        const unsigned s = (seed >> 16) % 3;
        ASSERT_EQ(feed.push(q.get(), {s, next[s], durs[s], tbs[s]}), 0);
        next[s] += durs[s];
        ASSERT_EQ(feed.drain(q.get(), out), EAGAIN_ERR);
        check_new();
    }
    for (unsigned s = 0; s < 3; s++)
        ASSERT_EQ(feed.push(q.get(), {s, next[s], END, tbs[s]}), 0);
    EXPECT_EQ(feed.drain(q.get(), out), AVERROR_EOF);
    check_new();

    // the shortest limiting stream's end
    int shortest = av_compare_ts(next[0], tbs[0], next[1], tbs[1]) <= 0 ? 0 : 1;
    int64_t expect_pts[3] = {0, 0, 0};
    for (const Released &r : out) {
        EXPECT_EQ(r.pts, expect_pts[r.stream]);
        expect_pts[r.stream] += durs[r.stream];
    }
    for (int s = 0; s < 3; s++) {
        // every item ending by then, and no other
        const int64_t end_pts = expect_pts[s];
        EXPECT_LE(av_compare_ts(end_pts, tbs[s], next[shortest], tbs[shortest]), 0) << s;
        EXPECT_GT(av_compare_ts(end_pts + durs[s], tbs[s], next[shortest], tbs[shortest]), 0) << s;
    }
}

// ---------------------------------------------------------------------------
// Ends of limiting and secondary streams

TEST(SyncQueue, ShortestLimitingStreamEndsTheOthers)
{
    LogCapture log(AV_LOG_DEBUG, LogCapture::kSetLevel);
    QueuePtr q = make_queue(SYNC_QUEUE_PACKETS);
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 0); // audio, 20 ms packets, ends at 10 s
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 1); // video, 25 fps, would end at 12 s
    ASSERT_EQ(ssq_add_stream(q.get(), 0), 2); // secondary, 1 s items, 12 s

    ItemFeeder feed(SYNC_QUEUE_PACKETS);
    std::vector<Released> out;
    int64_t a = 0, v = 0, t = 0;
    bool audio_ended = false;
    int refused_video = 0, refused_text = 0;
    while (v < 300 || t < 12) {
        // push in end-time order
        if (a == 480000 && !audio_ended && v >= 255) {
            // the end of audio comes late, when video is at 10.2 s
            ASSERT_EQ(feed.push(q.get(), {0, a, END, TB_48K}), 0);
            audio_ended = true;
        }
        const double ta = a == 480000 ? 1e9 : (a + 960) / 48000.0;
        const double tv = v < 300 ? (v + 1) / 25.0 : 1e9;
        const double tt = t < 12 ? t + 1.0 : 1e9;
        if (ta <= tv && ta <= tt) {
            ASSERT_EQ(feed.push(q.get(), {0, a, 960, TB_48K}), 0);
            a += 960;
        } else if (tv <= tt) {
            int64_t refused_pts = -1;
            int ret = feed.push(q.get(), {1, v, 1, TB_25}, &refused_pts);
            if (ret == AVERROR_EOF) {
                EXPECT_EQ(refused_pts, v) << "a refused item stays with the caller";
                refused_video++;
            } else {
                ASSERT_EQ(ret, 0);
            }
            v++;
        } else {
            int ret = feed.push(q.get(), {2, t * 1000, 1000, TB_MS});
            if (ret == AVERROR_EOF)
                refused_text++;
            t++;
        }
        int ret = feed.drain(q.get(), out);
        ASSERT_TRUE(ret == EAGAIN_ERR || ret == AVERROR_EOF);
    }
    EXPECT_EQ(feed.drain(q.get(), out), AVERROR_EOF);

    int count[3] = {0, 0, 0};
    for (const Released &r : out) {
        count[r.stream]++;
        EXPECT_LE(av_compare_ts(r.end, r.tb, 10, AVRational{1, 1}), 0)
            << "stream " << r.stream << " item at " << r.pts << " is after the end";
    }
    EXPECT_EQ(count[0], 500);
    EXPECT_EQ(count[1], 250); // frames ending by 10 s
    EXPECT_EQ(count[2], 10);
    EXPECT_EQ(refused_video, 45); // frames after 10.2 s
    EXPECT_EQ(refused_text, 2);

    EXPECT_TRUE(log.has_line("sq: finish 0; head ts 10\n"));
    EXPECT_TRUE(log.has_line("sq: finish secondary 1; head ts 10.2\n"));
    EXPECT_TRUE(log.has_line("sq: finish secondary 2; head ts 10\n"));
    EXPECT_TRUE(log.has_line("sq: finish queue\n"));

    // pushing the end of an ended stream again is harmless
    EXPECT_EQ(feed.push(q.get(), {1, 0, END, TB_25}), 0);
    EXPECT_EQ(feed.drain(q.get(), out), AVERROR_EOF);
}

TEST(SyncQueue, QueueWithoutLimitingStreamReleasesAtOnce)
{
    for (SyncQueueType type : {SYNC_QUEUE_PACKETS, SYNC_QUEUE_FRAMES}) {
        SCOPED_TRACE(type);
        QueuePtr q = make_queue(type);
        ASSERT_EQ(ssq_add_stream(q.get(), 0), 0);
        ASSERT_EQ(ssq_add_stream(q.get(), 0), 1);
        ItemFeeder feed(type);
        std::vector<Released> out;

        ASSERT_EQ(feed.push(q.get(), {1, 500000, 10, TB_MS}), 0);
        ASSERT_EQ(feed.push(q.get(), {0, 0, 3600, TB_90K}), 0);
        ASSERT_EQ(feed.push(q.get(), {0, 3600, 3600, TB_90K}), 0);

        // one given stream, then any stream in index order
        ASSERT_EQ(feed.pull(q.get(), 1, out), 1);
        EXPECT_EQ(feed.pull(q.get(), 1, out), EAGAIN_ERR);
        ASSERT_EQ(feed.pull(q.get(), -1, out), 0);
        ASSERT_EQ(feed.pull(q.get(), -1, out), 0);
        EXPECT_EQ(feed.pull(q.get(), -1, out), EAGAIN_ERR);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].pts, 500000);
        EXPECT_EQ(out[1].pts, 0);
        EXPECT_EQ(out[2].pts, 3600);

        ASSERT_EQ(feed.push(q.get(), {0, 0, END, TB_90K}), 0);
        EXPECT_EQ(feed.pull(q.get(), 0, out), AVERROR_EOF);
        EXPECT_EQ(feed.pull(q.get(), -1, out), EAGAIN_ERR);
        ASSERT_EQ(feed.push(q.get(), {1, 0, END, TB_MS}), 0);
        EXPECT_EQ(feed.pull(q.get(), -1, out), AVERROR_EOF);
        EXPECT_EQ(feed.pull(q.get(), 1, out), AVERROR_EOF);
    }

    QueuePtr empty = make_queue(SYNC_QUEUE_PACKETS);
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(ssq_pull(empty.get(), -1, sq_packet(p.get())), AVERROR_EOF);
}

// ---------------------------------------------------------------------------
// Frame limits

struct LimitCase {
    const char *name;
    int frame_samples;      // 0: video frames of 40 ms, else 1000-sample audio frames
    int set_after;          // frames pushed before the limit is set
    uint64_t limit;
    int accepted;           // pushes accepted out of 6
    std::vector<int> released_samples; // audio: sizes released; video: count only
    int released_frames;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class SyncQueueLimit : public ::testing::TestWithParam<LimitCase> {};

FramePtr make_audio_frame(AVSampleFormat fmt, int channels, int nb_samples, int64_t first,
                          int misalign = 0);

TEST_P(SyncQueueLimit, StreamEndsAtLimit)
{
    const LimitCase &c = GetParam();
    QueuePtr q = make_queue(SYNC_QUEUE_FRAMES);
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 0);
    if (c.frame_samples)
        ssq_set_frame_samples(q.get(), 0, c.frame_samples);

    int accepted = 0;
    for (int i = 0; i < 6; i++) {
        if (i == c.set_after)
            ssq_set_frame_limit(q.get(), 0, c.limit);
        FramePtr f;
        if (c.frame_samples) {
            f = make_audio_frame(AV_SAMPLE_FMT_S16, 1, 1000, i * 1000);
        } else {
            f.reset(av_frame_alloc());
            f->pts = i * 40;
            f->duration = 40;
            f->time_base = TB_MS;
        }
        int ret = ssq_push(q.get(), 0, sq_frame(f.get()));
        if (ret == 0)
            accepted++;
        else
            EXPECT_EQ(ret, AVERROR_EOF) << c.name;
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;

    std::vector<int> sizes;
    int frames = 0, ret;
    for (;;) {
        FramePtr f(av_frame_alloc());
        ret = ssq_pull(q.get(), -1, sq_frame(f.get()));
        if (ret < 0)
            break;
        frames++;
        sizes.push_back(f->nb_samples);
    }
    EXPECT_EQ(ret, AVERROR_EOF) << c.name;
    EXPECT_EQ(frames, c.released_frames) << c.name;
    if (c.frame_samples) {
        EXPECT_EQ(sizes, c.released_samples) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncQueueLimit,
    ::testing::Values(
        LimitCase{"limit 0 after 3 frames finishes at once", 0, 3, 0, 3, {}, 3},
        LimitCase{"limit 2 set first", 0, 0, 2, 2, {}, 2},
        LimitCase{"limit 0 before any frame", 0, 0, 0, 0, {}, 0},
        LimitCase{"limit reached exactly when set", 0, 4, 4, 4, {}, 4},
        LimitCase{"limit counts re-cut frames", 1024, 0, 2, 3, {1024, 1024, 952}, 3}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return "case" + std::to_string(i.index); });

// ---------------------------------------------------------------------------
// Fixed-size audio frames

const int SAMPLE_RATE = 48000;

double sample_value(int64_t index, int channel)
{
    return static_cast<double>((index * 7 + channel * 1001) % 30011) - 15000.0;
}

void write_sample(uint8_t *p, AVSampleFormat fmt, double v)
{
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16: *reinterpret_cast<int16_t *>(p) = static_cast<int16_t>(v); break;
    case AV_SAMPLE_FMT_S32: *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(v); break;
    case AV_SAMPLE_FMT_FLT: *reinterpret_cast<float *>(p) = static_cast<float>(v); break;
    case AV_SAMPLE_FMT_DBL: *reinterpret_cast<double *>(p) = v; break;
    default: FAIL() << "format not covered";
    }
}

double read_sample(const uint8_t *p, AVSampleFormat fmt)
{
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16: return *reinterpret_cast<const int16_t *>(p);
    case AV_SAMPLE_FMT_S32: return *reinterpret_cast<const int32_t *>(p);
    case AV_SAMPLE_FMT_FLT: return *reinterpret_cast<const float *>(p);
    case AV_SAMPLE_FMT_DBL: return *reinterpret_cast<const double *>(p);
    default: return 0;
    }
}

const uint8_t *sample_ptr(const AVFrame *f, int i, int ch)
{
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int bps = av_get_bytes_per_sample(fmt);
    if (av_sample_fmt_is_planar(fmt))
        return f->extended_data[ch] + static_cast<size_t>(i) * bps;
    return f->extended_data[0] + (static_cast<size_t>(i) * f->ch_layout.nb_channels + ch) * bps;
}

// An audio frame whose samples continue the stream at sample index first.
// With misalign > 0 the data start that many bytes past an aligned address.
FramePtr make_audio_frame(AVSampleFormat fmt, int channels, int nb_samples, int64_t first,
                          int misalign)
{
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->nb_samples = nb_samples;
    f->sample_rate = SAMPLE_RATE;
    f->time_base = AVRational{1, SAMPLE_RATE};
    f->pts = first;
    av_channel_layout_default(&f->ch_layout, channels);
    if (!misalign) {
        if (av_frame_get_buffer(f.get(), 0) < 0)
            throw std::bad_alloc();
    } else {
        // one buffer holding every plane, shifted off the alignment
        const int planar = av_sample_fmt_is_planar(fmt);
        const int planes = planar ? channels : 1;
        EXPECT_LE(planes, AV_NUM_DATA_POINTERS);
        const int plane_size =
            nb_samples * av_get_bytes_per_sample(fmt) * (planar ? 1 : channels);
        f->buf[0] = av_buffer_alloc(static_cast<size_t>(plane_size) * planes + misalign);
        if (!f->buf[0])
            throw std::bad_alloc();
        for (int i = 0; i < planes; i++)
            f->data[i] = f->buf[0]->data + misalign + static_cast<size_t>(i) * plane_size;
        f->extended_data = f->data;
        f->linesize[0] = plane_size;
    }
    for (int i = 0; i < nb_samples; i++)
        for (int ch = 0; ch < channels; ch++)
            write_sample(const_cast<uint8_t *>(sample_ptr(f.get(), i, ch)), fmt,
                         sample_value(first + i, ch));
    return f;
}

struct RecutCase {
    const char *name;
    AVSampleFormat fmt;
    int channels;
    int in_samples;       // size of every pushed frame
    int in_frames;
    int frame_samples;    // fixed size asked for
    int misalign;         // bytes
    const char *paths;    // per released frame: R by reference, C copied
};

void PrintTo(const RecutCase &c, std::ostream *os) { *os << c.name; }

class SyncQueueRecut : public ::testing::TestWithParam<RecutCase> {};

TEST_P(SyncQueueRecut, FixedSizeFramesKeepEverySample)
{
    const RecutCase &c = GetParam();
    const size_t align = av_cpu_max_align();
    ASSERT_GE(align, 16u);

    QueuePtr q = make_queue(SYNC_QUEUE_FRAMES);
    ASSERT_EQ(ssq_add_stream(q.get(), 0), 0);
    ssq_set_frame_samples(q.get(), 0, c.frame_samples);

    std::vector<BufferPtr> pushed_bufs;
    std::vector<FramePtr> out;
    auto pull_all = [&]() {
        for (;;) {
            FramePtr f(av_frame_alloc());
            int ret = ssq_pull(q.get(), 0, sq_frame(f.get()));
            if (ret < 0)
                return ret;
            EXPECT_EQ(ret, 0);
            out.push_back(std::move(f));
        }
    };

    for (int i = 0; i < c.in_frames; i++) {
        FramePtr f = make_audio_frame(c.fmt, c.channels, c.in_samples,
                                      static_cast<int64_t>(i) * c.in_samples, c.misalign);
        if (c.misalign) {
            ASSERT_NE(reinterpret_cast<uintptr_t>(f->data[0]) % align, 0u);
        }
        pushed_bufs.emplace_back(av_buffer_ref(f->buf[0]));
        ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(f.get())), 0);
        ASSERT_EQ(pull_all(), EAGAIN_ERR);
    }
    ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(nullptr)), 0);
    ASSERT_EQ(pull_all(), AVERROR_EOF);

    const int64_t total = static_cast<int64_t>(c.in_samples) * c.in_frames;
    const size_t expect_frames = (total + c.frame_samples - 1) / c.frame_samples;
    ASSERT_EQ(out.size(), expect_frames);
    ASSERT_EQ(std::strlen(c.paths), expect_frames);

    int64_t index = 0;
    for (size_t k = 0; k < out.size(); k++) {
        const AVFrame *f = out[k].get();
        SCOPED_TRACE("released frame " + std::to_string(k));
        const int expect_n =
            static_cast<int>(std::min<int64_t>(c.frame_samples, total - index));
        ASSERT_EQ(f->nb_samples, expect_n);
        EXPECT_EQ(f->pts, index);
        EXPECT_EQ(f->duration, expect_n);
        EXPECT_EQ(f->format, c.fmt);
        EXPECT_EQ(f->ch_layout.nb_channels, c.channels);
        EXPECT_EQ(f->sample_rate, SAMPLE_RATE);
        EXPECT_EQ(av_cmp_q(f->time_base, AVRational{1, SAMPLE_RATE}), 0);

        bool shares = false;
        for (const BufferPtr &b : pushed_bufs)
            if (f->data[0] >= b->data && f->data[0] < b->data + b->size)
                shares = true;
        EXPECT_EQ(shares ? 'R' : 'C', c.paths[k]);
        for (int i = 0; i < std::min(c.channels, AV_NUM_DATA_POINTERS); i++)
            EXPECT_EQ(f->data[i], f->extended_data[i]) << "plane " << i;

        bool values_ok = true;
        for (int i = 0; i < f->nb_samples && values_ok; i++)
            for (int ch = 0; ch < c.channels; ch++)
                if (read_sample(sample_ptr(f, i, ch), c.fmt) != sample_value(index + i, ch)) {
                    ADD_FAILURE() << "sample " << index + i << " channel " << ch;
                    values_ok = false;
                    break;
                }
        index += f->nb_samples;
    }
    EXPECT_EQ(index, total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncQueueRecut,
    ::testing::Values(
        // 1000-sample frames never hold 1024 samples: each release joins
        // two pushed frames, leaving the second advanced; the last rest
        // happens to be aligned and goes whole
        RecutCase{"1000 to 1024, planar float", AV_SAMPLE_FMT_FLTP, 2, 1000, 5, 1024, 0, "CCCCR"},
        RecutCase{"1000 to 1024, packed s16", AV_SAMPLE_FMT_S16, 4, 1000, 5, 1024, 0, "CCCCR"},
        RecutCase{"1000 to 1024, misaligned", AV_SAMPLE_FMT_S16, 2, 1000, 5, 1024, 2, "CCCCC"},
        // large aligned frames are cut by reference
        RecutCase{"4096 to 1024, packed s16", AV_SAMPLE_FMT_S16, 2, 4096, 2, 1024, 0, "RRRRRRRR"},
        RecutCase{"4096 to 1024, planar s32", AV_SAMPLE_FMT_S32P, 3, 4096, 2, 1024, 0, "RRRRRRRR"},
        RecutCase{"4096 to 1024, 12 planes", AV_SAMPLE_FMT_FLTP, 12, 4096, 2, 1024, 0, "RRRRRRRR"},
        RecutCase{"1024 to 1024, whole frames", AV_SAMPLE_FMT_DBL, 1, 1024, 3, 1024, 0, "RRR"},
        // misaligned data are copied even when the frame is large enough
        RecutCase{"2048 to 1024, misaligned", AV_SAMPLE_FMT_S16, 1, 2048, 2, 1024, 2, "CCCC"},
        RecutCase{"1024 to 1024, misaligned", AV_SAMPLE_FMT_FLTP, 2, 1024, 2, 1024, 4, "CC"},
        // a cut that leaves the rest misaligned switches to copying
        RecutCase{"1500 to 1000, mono float", AV_SAMPLE_FMT_FLT, 1, 1500, 4, 1000, 0, "RCCRCC"}),
    [](const ::testing::TestParamInfo<RecutCase> &i) { return "case" + std::to_string(i.index); });

// The first release of 1000-sample frames re-cut to 1024: 1000 + 24 samples
// copied into a new frame, the second pushed frame left with 976 samples.
TEST(SyncQueue, RecutJoinsTwoFramesAndAdvancesTheSecond)
{
    QueuePtr q = make_queue(SYNC_QUEUE_FRAMES);
    ASSERT_EQ(ssq_add_stream(q.get(), 0), 0);
    ssq_set_frame_samples(q.get(), 0, 1024);

    FramePtr a = make_audio_frame(AV_SAMPLE_FMT_FLTP, 2, 1000, 0);
    FramePtr b = make_audio_frame(AV_SAMPLE_FMT_FLTP, 2, 1000, 1000);
    BufferPtr a_buf(av_buffer_ref(a->buf[0])), b_buf(av_buffer_ref(b->buf[0]));
    ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(a.get())), 0);

    FramePtr out(av_frame_alloc());
    EXPECT_EQ(ssq_pull(q.get(), 0, sq_frame(out.get())), EAGAIN_ERR) << "1000 < 1024 samples";
    ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(b.get())), 0);
    ASSERT_EQ(ssq_pull(q.get(), 0, sq_frame(out.get())), 0);
    EXPECT_EQ(out->nb_samples, 1024);
    EXPECT_NE(out->buf[0]->data, a_buf->data);
    EXPECT_NE(out->buf[0]->data, b_buf->data);
    EXPECT_EQ(read_sample(sample_ptr(out.get(), 1023, 1), AV_SAMPLE_FMT_FLTP),
              sample_value(1023, 1));

    // what is left of the second frame: 976 samples from sample 1024 on
    ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(nullptr)), 0);
    FramePtr rest(av_frame_alloc());
    ASSERT_EQ(ssq_pull(q.get(), 0, sq_frame(rest.get())), 0);
    EXPECT_EQ(rest->nb_samples, 976);
    EXPECT_EQ(rest->pts, 1024);
    EXPECT_EQ(rest->duration, 976);
    EXPECT_EQ(read_sample(sample_ptr(rest.get(), 0, 1), AV_SAMPLE_FMT_FLTP), sample_value(1024, 1));
}

// With a fixed frame size a cut leaves as soon as its own end, not the end
// of the pushed frame, is behind the other limiting streams.
TEST(SyncQueue, RecutLeavesByTheEndOfTheCut)
{
    QueuePtr q = make_queue(SYNC_QUEUE_FRAMES);
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 0); // audio, one 4096-sample frame (85.3 ms)
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 1); // video, 40 ms frames
    ssq_set_frame_samples(q.get(), 0, 1024);

    FramePtr a = make_audio_frame(AV_SAMPLE_FMT_S16, 2, 4096, 0);
    ASSERT_EQ(ssq_push(q.get(), 0, sq_frame(a.get())), 0);

    int released = 0;
    auto pull_audio = [&]() {
        int n = 0;
        for (;;) {
            FramePtr f(av_frame_alloc());
            if (ssq_pull(q.get(), 0, sq_frame(f.get())) < 0)
                return n;
            EXPECT_EQ(f->pts, (released + n) * 1024);
            n++;
        }
    };
    for (int64_t v = 0; v < 3; v++) {
        FramePtr f(av_frame_alloc());
        f->pts = v * 40;
        f->duration = 40;
        f->time_base = TB_MS;
        ASSERT_EQ(ssq_push(q.get(), 1, sq_frame(f.get())), 0);
        const int n = pull_audio();
        released += n;
        // cuts end at 21.3, 42.7, 64 and 85.3 ms
        static const int expect_total[] = {1, 3, 4};
        EXPECT_EQ(released, expect_total[v]) << "video at " << (v + 1) * 40 << " ms";
    }
}

// ---------------------------------------------------------------------------
// Overflow heartbeat

TEST(SyncQueue, OverflowReleasesWhenLimitingStreamHasNoHead)
{
    LogCapture log(AV_LOG_DEBUG, LogCapture::kSetLevel);
    QueuePtr q = make_queue(SYNC_QUEUE_PACKETS, AV_TIME_BASE); // 1 s
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 0);                  // never sends
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 1);
    ItemFeeder feed(SYNC_QUEUE_PACKETS);
    std::vector<Released> out;

    // 100 ms items: held until the stream buffers 1 s beyond its oldest item
    int first_release = -1;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(feed.push(q.get(), {1, i * 100, 100, TB_MS}), 0);
        ASSERT_EQ(feed.drain(q.get(), out), EAGAIN_ERR);
        if (!out.empty() && first_release < 0)
            first_release = i;
    }
    EXPECT_EQ(first_release, 10); // head 1.1 s, oldest ends 0.1 s
    EXPECT_TRUE(log.has_line_starting("sq: 0 overflow heardbeat NOPTS -> "));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].pts, 0);
    for (size_t i = 1; i < out.size(); i++)
        EXPECT_EQ(out[i].pts, out[i - 1].pts + 100);
}

TEST(SyncQueue, OverflowReleasesPastAStalledLimitingStream)
{
    for (int given_stream : {-1, 1}) {
        SCOPED_TRACE(given_stream);
        LogCapture log(AV_LOG_DEBUG, LogCapture::kSetLevel);
        QueuePtr q = make_queue(SYNC_QUEUE_PACKETS, AV_TIME_BASE / 2); // 0.5 s
        ASSERT_EQ(ssq_add_stream(q.get(), 1), 0);
        ASSERT_EQ(ssq_add_stream(q.get(), 1), 1);
        ItemFeeder feed(SYNC_QUEUE_PACKETS);
        std::vector<Released> out;

        ASSERT_EQ(feed.push(q.get(), {0, 0, 1000, TB_MS}), 0);  // then stalls at 1 s
        ASSERT_EQ(feed.push(q.get(), {1, 0, 3600, TB_90K}), 0); // 40 ms video frames
        ASSERT_EQ(feed.drain(q.get(), out), EAGAIN_ERR);
        ASSERT_EQ(out.size(), 1u); // video up to its head at 40 ms
        out.clear();

        // video runs on to 2 s; items beyond 1 s wait until they are 0.5 s
        // behind the video head, then leave one by one
        for (int i = 1; i < 50; i++) {
            ASSERT_EQ(feed.push(q.get(), {1, i * 3600, 3600, TB_90K}), 0);
            int ret;
            while ((ret = feed.pull(q.get(), given_stream, out)) >= 0) {
            }
            ASSERT_EQ(ret, EAGAIN_ERR);
            const int64_t head_ms = (i + 1) * 40;
            const int64_t released_to_ms =
                out.empty() ? 40 : av_rescale_q(out.back().end, out.back().tb, TB_MS);
            if (head_ms <= 1500) {
                EXPECT_EQ(released_to_ms, std::min<int64_t>(head_ms, 1000)) << "head " << head_ms;
            } else {
                // the oldest queued item ends less than 0.5 s before the head
                EXPECT_GT(released_to_ms + 40, head_ms - 500) << "head " << head_ms;
                EXPECT_LE(released_to_ms, head_ms - 500) << "head " << head_ms;
            }
        }
        EXPECT_TRUE(log.has_line_starting("sq: 0 overflow heardbeat 1 -> 1.04"));
    }
}

// ---------------------------------------------------------------------------
// Use from several threads under the owner's lock

// Two encoder threads share one frame queue, as a sync group does: each
// pushes its own stream and pulls its own stream under one mutex. Every
// frame and sample arrives intact on its thread.
TEST(SyncQueue, SharedBetweenThreadsUnderOwnersLock)
{
    QueuePtr q = make_queue(SYNC_QUEUE_FRAMES);
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 0); // audio, re-cut to 1024
    ASSERT_EQ(ssq_add_stream(q.get(), 1), 1); // video, 40 ms
    ssq_set_frame_samples(q.get(), 0, 1024);
    std::mutex lock;

    constexpr int64_t total_samples = 480000; // 10 s
    constexpr int video_frames = 250;         // 10 s
    int64_t audio_got = 0;
    int video_got = 0;
    bool audio_ok = true, video_ok = true;

    // pulls what may leave; with wait_end until the stream ended
    auto pull_own = [&](int stream, bool wait_end, const std::function<void(AVFrame *)> &take) {
        for (;;) {
            FramePtr f(av_frame_alloc());
            int ret;
            {
                std::lock_guard<std::mutex> g(lock);
                ret = ssq_pull(q.get(), stream, sq_frame(f.get()));
            }
            if (ret >= 0) {
                take(f.get());
                continue;
            }
            if (ret == AVERROR_EOF || !wait_end)
                return;
            std::this_thread::yield();
        }
    };

    std::thread audio([&] {
        auto take = [&](AVFrame *f) {
            if (f->pts != audio_got)
                audio_ok = false;
            for (int i = 0; i < f->nb_samples; i++)
                if (read_sample(sample_ptr(f, i, 1), AV_SAMPLE_FMT_S16) !=
                    sample_value(audio_got + i, 1))
                    audio_ok = false;
            audio_got += f->nb_samples;
        };
        for (int64_t pos = 0; pos < total_samples; pos += 1000) {
            FramePtr f = make_audio_frame(AV_SAMPLE_FMT_S16, 2, 1000, pos);
            {
                std::lock_guard<std::mutex> g(lock);
                if (ssq_push(q.get(), 0, sq_frame(f.get())) < 0)
                    audio_ok = false;
            }
            pull_own(0, false, take);
        }
        {
            std::lock_guard<std::mutex> g(lock);
            ssq_push(q.get(), 0, sq_frame(nullptr));
        }
        pull_own(0, true, take);
    });
    std::thread video([&] {
        auto take = [&](AVFrame *f) {
            if (f->pts != video_got * 40)
                video_ok = false;
            video_got++;
        };
        for (int i = 0; i < video_frames; i++) {
            FramePtr f(av_frame_alloc());
            f->pts = i * 40;
            f->duration = 40;
            f->time_base = TB_MS;
            {
                std::lock_guard<std::mutex> g(lock);
                if (ssq_push(q.get(), 1, sq_frame(f.get())) < 0)
                    video_ok = false;
            }
            pull_own(1, false, take);
        }
        {
            std::lock_guard<std::mutex> g(lock);
            ssq_push(q.get(), 1, sq_frame(nullptr));
        }
        pull_own(1, true, take);
    });
    audio.join();
    video.join();

    EXPECT_TRUE(audio_ok);
    EXPECT_TRUE(video_ok);
    EXPECT_EQ(audio_got, total_samples);
    EXPECT_EQ(video_got, video_frames);
}

// ---------------------------------------------------------------------------
// Misuse aborts with the source path

TEST(SyncQueueDeathTest, MisuseAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Misuse {
        const char *pattern;
        std::function<void()> run;
    };
    const Misuse cases[] = {
        {"Assertion sq->type == SYNC_QUEUE_FRAMES failed at clikit/sync_queue:",
         [] {
             QueuePtr q = make_queue(SYNC_QUEUE_PACKETS);
             ssq_add_stream(q.get(), 1);
             ssq_set_frame_samples(q.get(), 0, 1024);
         }},
        {"Assertion stream_idx < sq->nb_streams failed at clikit/sync_queue:",
         [] {
             QueuePtr q = make_queue(SYNC_QUEUE_PACKETS);
             ssq_push(q.get(), 0, sq_packet(nullptr));
         }},
        {"Assertion tb.num > 0 && tb.den > 0 failed at clikit/sync_queue:",
         [] {
             QueuePtr q = make_queue(SYNC_QUEUE_PACKETS);
             ssq_add_stream(q.get(), 1);
             PacketPtr p(av_packet_alloc());
             p->pts = 0;
             ssq_push(q.get(), 0, sq_packet(p.get()));
         }},
        {"Assertion !av_container_fifo_can_read\\(st->fifo\\) failed at clikit/sync_queue:",
         [] {
             QueuePtr q = make_queue(SYNC_QUEUE_PACKETS);
             ssq_add_stream(q.get(), 1);
             ssq_add_stream(q.get(), 1);
             ItemFeeder feed(SYNC_QUEUE_PACKETS);
             feed.push(q.get(), {0, 0, 10, TB_MS});
             feed.push(q.get(), {0, 10, 10, TB_90K});
         }},
    };
    for (const Misuse &m : cases)
        EXPECT_DEATH(m.run(), m.pattern);
}

} // namespace
