// Flow control: which sources run, against the 100 ms lead over the slowest
// unfinished output stream, the wanted input of a filtergraph, and the
// fallback when no output stream releases anything.
//
// A source runs when a probe packet (without dts, so that it moves nothing)
// goes through within seconds; it is choked when the probe is still held
// after 50 ms (a choked source never gets through, so this cannot pass by
// luck when the scheduler is slow).
#include "sched_harness.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Posts a probe and tells whether it went through.
bool probe_runs(Remote &r, Scheduler *sch, unsigned demux)
{
    const size_t n = r.done();
    r.post(send_job(sch, demux, 0, 999, AV_NOPTS_VALUE));
    return r.wait_done(n + 1, kLongWait);
}
bool probe_held(Remote &r, Scheduler *sch, unsigned demux)
{
    const size_t n = r.done();
    r.post(send_job(sch, demux, 0, 999, AV_NOPTS_VALUE));
    return !r.wait_done(n + 1, 50ms);
}

// Ends the remote bodies and halts the scheduler when it goes out of scope:
// declared after everything the stage threads use, so that a test that
// stops at a failed assertion fails instead of hanging at its end.
struct HaltAtExit {
    Scheduler *sch;
    Remote *remotes;
    size_t nb;
    ~HaltAtExit()
    {
        for (size_t i = 0; i < nb; i++)
            remotes[i].finish();
        sched_halt(sch, nullptr);
    }
};

// Two demuxers, each copying one stream into one muxer.
struct TwoCopies {
    Graph g;
    MuxRecord rec{2};
    Remote r[2];
    int d[2], m;
    std::function<int()> mux_body; // set before launch to replace the recording muxer

    TwoCopies()
    {
        Scheduler *sch = g.sch;
        Stage &ms = g.stage("mux");
        m = g.muxer(ms);
        for (int i = 0; i < 2; i++) {
            Stage &ds = g.stage("demux" + std::to_string(i));
            d[i] = g.demuxer(ds);
            sched_register_demuxer_stream(sch, d[i]);
            sched_register_muxer_stream(sch, m);
            sched_link(sch, sch_demux_stream(d[i], 0), sch_mux_stream(m, i));
            sched_muxer_stream_ready(sch, m, i);
            ds.body = r[i].body();
        }
        mux_body = recording_muxer(sch, m, &rec);
        ms.body = [this] { return mux_body(); };
    }
    ~TwoCopies()
    {
        r[0].finish();
        r[1].finish();
        sched_halt(g.sch, nullptr);
    }
};

// Stream end times (µs) -> which demuxer runs.
TEST(SchedFlow, LeadOverTheSlowestStream)
{
    struct Case {
        int64_t end0, end1;
        bool runs0, runs1;
    } cases[] = {
        {0, 99999, true, true},        // 99,999 µs ahead still runs
        {0, 100000, true, false},      // 100 ms ahead is held
        {100000, 0, false, true},
        {250000, 150001, true, true},
        {250000, 150000, false, true},
        {5000000, 5000000, true, true},
        {-300000, -200000, true, false}, // negative times compare the same way
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE("case " + std::to_string(&tc - cases));
        TwoCopies t;
        Scheduler *sch = t.g.sch;
        ASSERT_EQ(sched_launch(sch), 0);
        // stream 0 first; then, with stream 1 not timed yet, only its source may run
        t.r[0].post(send_job(sch, t.d[0], 0, 0, tc.end0));
        ASSERT_TRUE(t.r[0].wait_done(1));
        EXPECT_TRUE(probe_held(t.r[0], sch, t.d[0])) << "an untimed stream holds the timed ones";
        t.r[1].post(send_job(sch, t.d[1], 0, 0, tc.end1));
        ASSERT_TRUE(t.r[1].wait_done(1));
        if (tc.runs0) {
            EXPECT_TRUE(t.r[0].wait_done(2, kLongWait)) << "demuxer 0 runs";
        } else {
            EXPECT_FALSE(t.r[0].wait_done(2, 50ms)) << "demuxer 0 is held";
        }
        if (tc.runs1)
            EXPECT_TRUE(probe_runs(t.r[1], sch, t.d[1])) << "demuxer 1 runs";
        else
            EXPECT_TRUE(probe_held(t.r[1], sch, t.d[1])) << "demuxer 1 is held";
        int64_t trailing = 0;
        sched_wait_period(sch, 0, &trailing);
        EXPECT_EQ(trailing, std::min(tc.end0, tc.end1)) << "the progress time is the trailing one";
    }
}

TEST(SchedFlow, SlowerStreamCatchingUpReleasesTheLeader)
{
    TwoCopies t;
    Scheduler *sch = t.g.sch;
    ASSERT_EQ(sched_launch(sch), 0);
    t.r[1].post(send_job(sch, t.d[1], 0, 0, 0));
    t.r[0].post(send_job(sch, t.d[0], 0, 0, 200000));
    ASSERT_TRUE(t.r[0].wait_done(1));
    ASSERT_TRUE(t.r[1].wait_done(1));
    EXPECT_TRUE(probe_held(t.r[0], sch, t.d[0]));
    t.r[1].post(send_job(sch, t.d[1], 0, 1, 100000)); // 100 ms behind: still held
    ASSERT_TRUE(t.r[1].wait_done(2));
    EXPECT_FALSE(t.r[0].wait_done(2, 50ms));
    t.r[1].post(send_job(sch, t.d[1], 0, 2, 100001));
    EXPECT_TRUE(t.r[0].wait_done(2, kLongWait)) << "99,999 µs behind: the leader runs again";
}

// With no output stream left to release a source (here the muxer takes
// nothing from either stream), the first demuxer that has not ended runs;
// once every demuxer has ended, the first filtergraph that has not.
TEST(SchedFlow, FallbackToTheFirstLiveDemuxerThenFiltergraph)
{
    // (what the stage threads use outlives `t`, whose end stops them)
    std::atomic<bool> refused{false};
    std::atomic<int> runs[2] = {0, 0};
    std::atomic<bool> stop[2] = {false, false};
    TwoCopies t;
    Scheduler *sch = t.g.sch;
    for (int i = 0; i < 2; i++) {
        Stage &fs = t.g.stage("source" + std::to_string(i));
        int f = t.g.filtergraph(fs, 0, 0);
        fs.body = [&, f, i] {
            FramePtr frame = new_frame();
            while (!stop[i]) {
                unsigned in = 0;
                int ret = sched_filtergraph_receive(sch, f, &in, frame.get());
                if (ret == AVERROR_EOF)
                    return 0;
                if (ret == AVERROR(EAGAIN))
                    runs[i]++;
                std::this_thread::sleep_for(1ms);
            }
            return 0;
        };
    }
    t.mux_body = [&, record = recording_muxer(sch, t.m, &t.rec)] {
        sched_muxer_stream_done(sch, t.m, 0);
        sched_muxer_stream_done(sch, t.m, 1);
        refused = true;
        return record();
    };
    ASSERT_EQ(sched_launch(sch), 0);
    ASSERT_TRUE(wait_for([&] { return refused.load(); }));
    EXPECT_TRUE(probe_runs(t.r[0], sch, t.d[0]));
    EXPECT_TRUE(probe_held(t.r[1], sch, t.d[1]));
    // (a graph may have run once before the launch's first update choked it)
    const int before[2] = {runs[0].load(), runs[1].load()};
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs[0].load(), before[0]) << "graphs wait while a demuxer is live";
    EXPECT_EQ(runs[1].load(), before[1]);

    t.r[0].finish();
    EXPECT_TRUE(t.r[1].wait_done(1, kLongWait)) << "the first demuxer ended: the next one runs";
    t.r[1].finish();
    EXPECT_TRUE(wait_for([&] { return runs[0].load() > before[0] + 3; })) << "no demuxer left: the first graph runs";
    EXPECT_EQ(runs[1].load(), before[1]);
    stop[0] = true;
    EXPECT_TRUE(wait_for([&] { return runs[1].load() > before[1]; })) << "then the next live graph";
    stop[1] = true;
}

// A filtergraph passes the release on to the source of the input it asks
// for; an input it no longer reads lets its source run into the end.
TEST(SchedFlow, FiltergraphReleasesTheSourceOfItsWantedInput)
{
    Graph g;
    Scheduler *sch = g.sch;
    Remote r[2];
    int d[2];
    Stage &fs = g.stage("fg"), &es = g.stage("enc"), &ms = g.stage("mux");
    int f = g.filtergraph(fs, 2, 1);
    int e = g.encoder(es), m = g.muxer(ms);
    MuxRecord rec(1);
    sched_register_muxer_stream(sch, m);
    sched_link(sch, sch_filter_out(f, 0), sch_enc(e));
    sched_link(sch, sch_enc(e), sch_mux_stream(m, 0));
    sched_muxer_stream_ready(sch, m, 0);
    for (int i = 0; i < 2; i++) {
        Stage &ds = g.stage("demux" + std::to_string(i)), &xs = g.stage("dec");
        d[i] = g.demuxer(ds);
        sched_register_demuxer_stream(sch, d[i]);
        int x = g.decoder(xs);
        sched_link(sch, sch_demux_stream(d[i], 0), sch_dec_in(x));
        sched_link(sch, sch_dec_out(x, 0), sch_filter_in(f, i));
        ds.body = r[i].body();
        xs.body = passthrough_decoder(sch, x);
    }
    std::atomic<int> want{1};
    std::atomic<int> received[2] = {0, 0};
    std::atomic<bool> drop0{false};
    std::atomic<int> reads{0}; // receives whose `want` and `drop0` are read
    fs.body = [&] {
        FramePtr frame = new_frame();
        for (;;) {
            unsigned in = want;
            const bool drop = drop0.exchange(false);
            reads++;
            if (drop)
                sched_filtergraph_input_done(sch, f, 0);
            int ret = sched_filtergraph_receive(sch, f, &in, frame.get());
            if (ret == AVERROR_EOF)
                return 0;
            if (ret < 0)
                continue;
            if (in < 2)
                received[in]++;
            av_frame_unref(frame.get());
        }
    };
    es.body = passthrough_encoder(sch, e);
    ms.body = recording_muxer(sch, m, &rec);
    HaltAtExit halt{sch, r, 2};
    ASSERT_EQ(sched_launch(sch), 0);

    EXPECT_TRUE(probe_runs(r[1], sch, d[1])) << "the wanted input's source runs";
    // the frame reached the graph and the graph is back at its receive, still
    // wanting input 1 (it must have read `want` there before the test changes it,
    // or it would want input 0 before the next frame, however slow the machine)
    ASSERT_TRUE(wait_for([&] { return received[1].load() == 1 && reads.load() == 2; }));
    EXPECT_TRUE(probe_held(r[0], sch, d[0])) << "the other one is held";

    want = 0; // takes effect at the graph's next receive, after the next frame
    r[1].post(send_job(sch, d[1], 0, 1, AV_NOPTS_VALUE));
    EXPECT_TRUE(r[0].wait_done(1, kLongWait)) << "now input 0 is wanted: its source runs";
    ASSERT_TRUE(r[1].wait_done(2)); // (its send may return after the graph has the frame)
    EXPECT_TRUE(probe_held(r[1], sch, d[1])) << "and input 1's is held";

    // the graph has the probe from input 0 and waits at its next receive
    // (wanting input 0): the changes below take effect after the next frame
    ASSERT_TRUE(wait_for([&] { return received[0].load() == 1 && reads.load() == 4; }));
    // input 0 is no longer read, while input 1 is wanted again: both run
    drop0 = true;
    want = 1;
    r[0].post(send_job(sch, d[0], 0, 2, AV_NOPTS_VALUE));
    EXPECT_TRUE(r[1].wait_done(3, kLongWait));
    ASSERT_TRUE(r[0].wait_done(2));
    EXPECT_TRUE(probe_runs(r[0], sch, d[0])) << "a source whose input is done runs into its end";

    r[0].finish();
    r[1].finish();
    EXPECT_EQ(run_to_end(sch), 0);
}

} // namespace
