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


// Two encoders kept in step by a sync group (as -shortest makes them), one
// fed by a demuxer through a decoder, the other by a graph without inputs
// (like a padding filter whose input has ended). Frames that the group holds
// back until the other stream catches up count for their stream: the padding
// graph is held once it is 100 ms ahead in the group, while the stream it
// waits for runs, although no packet of the padding has reached the muxer
// (judged by muxed packets alone, the padding would trail for ever, run on
// into the group, and the demuxer would stay held). The progress time stays
// that of the muxed packets, and the group ends the padding at the other
// stream's end.
TEST(SchedFlow, FramesHeldInASyncGroupCountForTheirStream)
{
    Graph g;
    Scheduler *sch = g.sch;
    Remote r[2];
    Remote &rd = r[0], &rf = r[1];
    Stage &ds = g.stage("demux"), &xs = g.stage("dec"), &fs = g.stage("pad");
    Stage &es0 = g.stage("enc0"), &es1 = g.stage("enc1"), &ms = g.stage("mux");
    MuxRecord rec(2);
    const int d = g.demuxer(ds), x = g.decoder(xs), f = g.filtergraph(fs, 0, 1);
    const int e0 = g.encoder(es0), e1 = g.encoder(es1), m = g.muxer(ms);
    sched_register_demuxer_stream(sch, d);
    sched_register_muxer_stream(sch, m);
    sched_register_muxer_stream(sch, m);
    sched_link(sch, sch_demux_stream(d, 0), sch_dec_in(x));
    sched_link(sch, sch_dec_out(x, 0), sch_enc(e0));
    sched_link(sch, sch_enc(e0), sch_mux_stream(m, 0));
    sched_link(sch, sch_filter_out(f, 0), sch_enc(e1));
    sched_link(sch, sch_enc(e1), sch_mux_stream(m, 1));
    sched_muxer_stream_ready(sch, m, 0);
    sched_muxer_stream_ready(sch, m, 1);
    const int sq = sched_register_encoder_sync_group(sch, 10000000, nullptr);
    ASSERT_EQ(sched_join_encoder_sync_group(sch, sq, e0, 1, INT64_MAX), 0);
    ASSERT_EQ(sched_join_encoder_sync_group(sch, sq, e1, 1, INT64_MAX), 0);
    ds.body = rd.body();
    xs.body = passthrough_decoder(sch, x);
    fs.body = rf.body();
    es0.body = passthrough_encoder(sch, e0);
    es1.body = passthrough_encoder(sch, e1);
    ms.body = recording_muxer(sch, m, &rec);

    // Job of the graph: one frame [pts, pts + 100 ms), once the graph may run.
    auto pad = [sch, f](int64_t seq, int64_t pts) {
        return [=] {
            FramePtr frame = new_frame();
            unsigned in = 0; // no input wanted: waits while the graph is held
            int ret = sched_filtergraph_receive(sch, f, &in, frame.get());
            if (ret != AVERROR(EAGAIN))
                return ret < 0 ? ret : AVERROR_BUG;
            fill_frame(frame.get(), seq, pts, 100000);
            return sched_filtergraph_send(sch, f, 0, frame.get());
        };
    };
    // Muxed packets of a stream, the probes left out.
    auto muxed = [&rec](int stream) {
        std::lock_guard lk(rec.lock);
        std::vector<int64_t> seqs;
        for (int64_t s : rec.seqs[stream])
            if (s != 999)
                seqs.push_back(s);
        return seqs;
    };
    auto progress = [sch] {
        int64_t ts = 0;
        sched_wait_period(sch, 0, &ts);
        return ts;
    };
    HaltAtExit halt{sch, r, 2};
    ASSERT_EQ(sched_launch(sch), 0);

    // 0-40 ms of the demuxed stream waits in the group for the padding's first frame
    rd.post(send_job(sch, d, 0, 0, 0, 40000));
    ASSERT_TRUE(rd.wait_done(1));
    rf.post(pad(100, 0));
    ASSERT_TRUE(rf.wait_done(1));
    EXPECT_EQ(rf.result(0), 0);
    // then leaves for the muxer, while the padding (to 100 ms) waits for it
    ASSERT_TRUE(wait_for([&] { return muxed(0).size() == 1; }));
    EXPECT_TRUE(probe_runs(rd, sch, d)) << "the stream the group waits for runs";
    rf.post(pad(101, 100000));
    ASSERT_TRUE(rf.wait_done(2));
    EXPECT_EQ(rf.result(1), 0);

    // the padding is 200 ms into the group, 160 ms ahead: held
    rf.post(pad(102, 200000));
    EXPECT_FALSE(rf.wait_done(3, 50ms)) << "the padding runs 160 ms ahead in the group";
    EXPECT_TRUE(probe_runs(rd, sch, d)) << "while the stream it waits for runs";
    EXPECT_TRUE(muxed(1).empty());
    rd.post(send_job(sch, d, 0, 1, 40000, 40000)); // to 80 ms: 120 ms behind
    ASSERT_TRUE(rd.wait_done(4));
    EXPECT_FALSE(rf.wait_done(3, 50ms));
    rd.post(send_job(sch, d, 0, 2, 80000, 40000)); // to 120 ms: the padding's first frame leaves
    ASSERT_TRUE(rd.wait_done(5));
    EXPECT_TRUE(rf.wait_done(3)) << "80 ms ahead: the padding runs again";
    EXPECT_EQ(rf.result(2), 0);
    EXPECT_TRUE(wait_for([&] { return progress() == 100000; }))
        << "the progress time is that of the muxed packets (not 120 ms)";

    // to 200 ms, the padding 100 ms ahead (to 300 ms): held; then the
    // demuxed stream ends, and with it the padding
    rd.post(send_job(sch, d, 0, 3, 120000, 80000));
    ASSERT_TRUE(rd.wait_done(6));
    rf.post(pad(103, 300000));
    EXPECT_FALSE(rf.wait_done(4, 50ms)) << "the padding runs 100 ms ahead in the group";
    rd.finish();
    ASSERT_TRUE(rf.wait_done(4));
    EXPECT_EQ(rf.result(3), AVERROR_EOF) << "the group ended with the demuxed stream";
    rf.finish();
    EXPECT_EQ(run_to_end(sch), 0);
    EXPECT_EQ(muxed(0), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(muxed(1), (std::vector<int64_t>{100, 101})) << "padding only up to the other stream's end";
}

} // namespace
