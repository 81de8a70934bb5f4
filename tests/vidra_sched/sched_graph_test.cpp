// Scheduler graph: link checks, launch validation, start order, stop and the
// merged result.
#include "sched_harness.h"

#include "tests/support/log_capture.h"


namespace {

using namespace test_support;
using test_support::LogCapture;

// demux stream -> decoder -> filtergraph -> encoder -> muxer stream, every
// stage a pass-through; `fail` gives each stage's result at its end.
struct Chain {
    Graph g;
    MuxRecord rec{1};
    Stage *demux, *dec, *fg, *enc, *mux;
    int d = -1, x = -1, f = -1, e = -1, m = -1;

    // The bodies hold their own copies of the packet count, the results and the node indices, so
    // they outlive this call, and a test may still replace one before launch. The recording muxer
    // is given the address of `rec`, so a chain has to stay where it was built.
    explicit Chain(int packets = 20, std::vector<int> fail = {0, 0, 0, 0, 0})
    {
        demux = &g.stage("demux");
        dec = &g.stage("dec");
        fg = &g.stage("fg");
        enc = &g.stage("enc");
        mux = &g.stage("mux");
        Scheduler *sch = g.sch;
        d = g.demuxer(*demux);
        EXPECT_EQ(sched_register_demuxer_stream(sch, d), 0);
        x = g.decoder(*dec);
        f = g.filtergraph(*fg, 1, 1);
        e = g.encoder(*enc);
        m = g.muxer(*mux);
        EXPECT_EQ(sched_register_muxer_stream(sch, m), 0);
        // Four links join the five stages end to end; launch refuses a node left unconnected.
        // Nodes and streams are registered first, because linking an index that does not exist
        // aborts.
        EXPECT_EQ(sched_link(sch, sch_demux_stream(d, 0), sch_dec_in(x)), 0);
        EXPECT_EQ(sched_link(sch, sch_dec_out(x, 0), sch_filter_in(f, 0)), 0);
        EXPECT_EQ(sched_link(sch, sch_filter_out(f, 0), sch_enc(e)), 0);
        EXPECT_EQ(sched_link(sch, sch_enc(e), sch_mux_stream(m, 0)), 0);
        // One stream is registered, so it is reported ready once; a second report would abort.
        EXPECT_EQ(sched_muxer_stream_ready(sch, m, 0), 0);

        const unsigned du = d;
        demux->body = [=] {
            PacketPtr pkt = new_packet();
            for (int i = 0; i < packets; i++) {
                // Packet i covers i * 1000 to (i + 1) * 1000 µs. With 50 packets the last is
                // number 49 and ends at 50,000, the finish time the delivery test expects.
                fill_packet(pkt.get(), 0, i, i * 1000, 1000);
                int ret = sched_demuxer_send(sch, du, pkt.get(), 0);
                // A send refused with end of file or exit is a normal way to stop, so the stage
                // still gives its configured result; another error is returned as it is, so that
                // an unexpected failure shows in the merged result.
                if (ret < 0)
                    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? fail[0] : ret;
            }
            return fail[0];
        };
        // Runs the real body to its end and then substitutes the configured result. An error of
        // the body itself wins: a body returning 0 with r = -5 gives -5, while a body returning -1
        // gives -1 whatever r is.
        auto with_result = [](std::function<int()> body, int r) {
            return [=] {
                int ret = body();
                return ret < 0 ? ret : r;
            };
        };
        dec->body = with_result(passthrough_decoder(sch, x), fail[1]);
        fg->body = with_result(passthrough_filter(sch, f), fail[2]);
        enc->body = with_result(passthrough_encoder(sch, e), fail[3]);
        mux->body = with_result(recording_muxer(sch, m, &rec), fail[4]);
    }
};

TEST(SchedGraph, ChainDeliversEverythingInOrderAndEnds)
{
    Chain c(50);
    ASSERT_EQ(sched_launch(c.g.sch), 0);
    int64_t finish = 0;
    EXPECT_EQ(run_to_end(c.g.sch, &finish), 0);
    // Comparing the whole list of sequence numbers, 0 to 49, catches a lost, repeated or reordered
    // packet in one check.
    std::vector<int64_t> want(50);
    for (int i = 0; i < 50; i++)
        want[i] = i;
    EXPECT_EQ(c.rec.seqs[0], want);
    // The end must be reported exactly once, for the stream and for the muxer as a whole; a count
    // of 2 would be as wrong as 0.
    EXPECT_EQ(c.rec.ends[0], 1);
    EXPECT_EQ(c.rec.all_ended, 1);
    EXPECT_EQ(finish, 50 * 1000) << "end of the last packet, in microseconds";
    EXPECT_EQ(sched_halt(c.g.sch, &finish), 0) << "a halted scheduler halts no more";
}

// Which stage fails with what, and the merged result of the stop: the first
// error in join order (demuxers, decoders, filtergraphs, encoders, muxers)
// that is not the end of file.
TEST(SchedGraph, StopMergesTheFirstErrorInJoinOrder)
{
    struct Case {
        // The position in the list is the stage's place in the chain, which is also the join
        // order: in {0, 0, -3, AVERROR(ENOMEM), 0} the filtergraph comes before the encoder, so -3
        // is the result.
        std::vector<int> fail; // demux, dec, fg, enc, mux
        int want;
    } cases[] = {
        {{0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, -7}, -7},
        {{0, -5, 0, 0, -7}, -5},                // the decoder joins before the muxer
        {{0, 0, 0, -9, 0}, -9},
        {{AVERROR_EOF, 0, 0, 0, 0}, 0},         // a task's end of file is success
        {{-2, 0, -3, 0, 0}, -2},
        {{0, 0, -3, AVERROR(ENOMEM), 0}, -3},
    };
    for (const Case &tc : cases) {
        // Declared before the chain, so that it is destroyed after it and each case starts with a
        // capture of its own.
        LogCapture log(AV_LOG_ERROR);
        Chain c(10, tc.fail);
        ASSERT_EQ(sched_launch(c.g.sch), 0);
        EXPECT_EQ(run_to_end(c.g.sch), tc.want) << "case " << (&tc - cases);
        // Cases that want 0 are not searched for messages, which includes the one whose demuxer
        // returns end of file. Where two stages fail, the search is for the line with the merged
        // value, whatever else was logged.
        if (tc.want < 0) {
            EXPECT_TRUE(log.contains("Task finished with error code: " + std::to_string(tc.want)));
            EXPECT_TRUE(log.contains("Terminating thread with return code " + std::to_string(tc.want)));
        }
    }
}

TEST(SchedGraph, FailedTaskWakesTheTimedWaitAtOnce)
{
    // A demuxer that sends until stopped keeps the muxer busy; the encoder fails.
    CopyAndEncode c(1);
    Scheduler *sch = c.sch;
    MuxRecord &rec = c.rec;
    Stage &ds = *c.demux, &xs = *c.dec, &es = *c.enc, &ms = *c.mux;
    const int d = c.d, x = c.x, m = c.m;
    ds.body = [&] {
        PacketPtr pkt = new_packet();
        for (int i = 0;; i++) {
            // Packets alternate between streams 0 and 1 and carry no timestamp, so they do not
            // move the flow control and neither stream can get a lead that holds the demuxer.
            fill_packet(pkt.get(), i % 2, i, AV_NOPTS_VALUE, 0);
            int ret = sched_demuxer_send(sch, d, pkt.get(), 0);
            // The stop becomes 0 because demuxers are joined first: a negative result here would
            // hide the encoder's EIO in the merged result.
            if (ret == AVERROR_EXIT)
                return 0;
            // End of file does not leave the loop. Once the failed encoder's branch takes nothing
            // more, the demuxer goes on with the other stream until the scheduler stops it.
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
            // Paces the loop, which would otherwise spin at full speed while sends are refused at
            // once.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    xs.body = passthrough_decoder(sch, x);
    // Fails without receiving a single frame, so the error can come as soon as the encoder's
    // thread runs.
    es.body = [] { return AVERROR(EIO); };
    ms.body = recording_muxer(sch, m, &rec);

    ASSERT_EQ(sched_launch(sch), 0);
    const auto t0 = std::chrono::steady_clock::now();
    int64_t ts;
    int done = 0;
    // a period far longer than any run under load: a wait the failure does not
    // wake lasts all of it
    while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
        done = sched_wait_period(sch, 60 * 1000000, &ts);
    // A wait that returns 0 early is repeated, for up to 20 s. One wait that lasted its full 60 s
    // would break the 30 s bound below, even if it then returned 1.
    EXPECT_EQ(done, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30))
        << "the failure ends the wait, not the 60 s period";
    EXPECT_EQ(sched_halt(sch, nullptr), AVERROR(EIO));
}

// A stop in the middle of a run (the user's q) with every queue full and a
// slow muxer joins everything; the demuxer's stop is no error.
TEST(SchedGraph, HaltWithFullQueuesJoinsEverything)
{
    Watchdog watchdog(std::chrono::seconds(30));
    // At 1 ms or more per packet the muxer would need over 1000 s for a million packets, so the
    // halt is sure to come in the middle of the run.
    Chain c(1000000);
    std::atomic<int> got{0};
    c.mux->body = [&] {
        PacketPtr pkt = new_packet();
        // Whatever ends the receiving, the body returns 0, so the halt's result shows whether
        // another stage took the stop for an error.
        while (sched_muxer_receive(c.g.sch, c.m, pkt.get()) == 0) {
            got++;
            av_packet_unref(pkt.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    };
    ASSERT_EQ(sched_launch(c.g.sch), 0);
    // Waiting for 20 packets proves that the whole chain is running and gives the final check on
    // the finish time its lower bound.
    ASSERT_TRUE(wait_for([&] { return got.load() >= 20; }));
    int64_t finish = 0;
    EXPECT_EQ(sched_halt(c.g.sch, &finish), 0);
    EXPECT_LT(got.load(), 1000000);
    // Packet 19, the twentieth, ends at 19 * 1000 + 1000 = 20,000 µs. More packets may arrive
    // before the halt takes effect, hence a lower bound and no exact value.
    EXPECT_GE(finish, 20 * 1000) << "the end of the last packet the muxer stream got";
}

// The program's stop flag (a signal) with every queue full: the demuxer's
// next send is refused, what it sent before still reaches the muxer, and the
// run ends by itself, without a halt.
TEST(SchedGraph, StopFlagEndsTheReadingWhileTheRestDrains)
{
    Watchdog watchdog(std::chrono::seconds(60));
    Chain c;
    std::atomic<int> stop{0};
    // The scheduler reads the flag through this pointer during the run, as the change from 0 to 1
    // below shows, so the variable has to last until the scheduler has stopped.
    sched_set_stop_flag(c.g.sch, &stop);
    std::atomic<int> sent{0}, refused{0}, got{0};
    c.demux->body = [&] {
        PacketPtr pkt = new_packet();
        // The loop has no limit of its own; a refused send is its one way out, so the run could
        // not end if the flag were ignored.
        for (int i = 0;; i++) {
            fill_packet(pkt.get(), 0, i, i * 1000, 1000);
            int ret = sched_demuxer_send(c.g.sch, c.d, pkt.get(), 0);
            if (ret < 0) {
                // Keeps the error for the check below but returns 0, so that the final halt
                // reports success.
                refused = ret;
                return 0;
            }
            // Counted after the send has succeeded, so the refused packet is left out and the
            // total can be compared with what the muxer recorded.
            sent++;
        }
    };
    // The delay for each packet makes the muxer the slowest stage, so packets are still queued
    // along the chain when the flag is set.
    c.mux->body = recording_muxer(c.g.sch, c.m, &c.rec, [&](const AVPacket *) {
        got++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    });
    ASSERT_EQ(sched_launch(c.g.sch), 0);
    ASSERT_TRUE(wait_for([&] { return got.load() >= 20; }));
    EXPECT_EQ(sched_demuxer_stopping(c.g.sch), 0);
    stop = 1;
    EXPECT_EQ(sched_demuxer_stopping(c.g.sch), 1);
    int64_t ts;
    // Each wait lasts up to 100 ms and is repeated until it reports the end. No halt is called
    // before that, because a halt would stop the stages and hide a run that cannot end by itself.
    ASSERT_TRUE(wait_for([&] { return sched_wait_period(c.g.sch, 100000, &ts) == 1; }))
        << "the muxer finishes once the demuxer has stopped";
    EXPECT_EQ(refused.load(), AVERROR_EXIT);
    EXPECT_EQ(c.rec.seqs[0].size(), size_t(sent.load())) << "every packet sent reaches the muxer";
    EXPECT_EQ(c.rec.ends[0], 1);
    EXPECT_EQ(sched_halt(c.g.sch, nullptr), 0);
}

TEST(SchedGraph, StartsMuxersEncodersFiltergraphsDecodersDemuxersInOrder)
{
    // The start messages are below the error level that the other tests capture, so the level
    // itself is raised here.
    LogCapture log(AV_LOG_VERBOSE, LogCapture::kSetLevel);
    {
        Chain c(5);
        Stage &idle = c.g.stage("demux-without-streams");
        c.g.demuxer(idle);
        Stage &empty_mux = c.g.stage("mux-without-streams");
        int begun = 0;
        // The comma expression counts the call and returns 0 for success.
        empty_mux.begin = [&] { return ++begun, 0; };
        c.g.muxer(empty_mux);
        ASSERT_EQ(sched_launch(c.g.sch), 0);
        EXPECT_EQ(run_to_end(c.g.sch), 0);
        EXPECT_EQ(idle.ran.load(), 0) << "a demuxer without streams never starts";
        EXPECT_EQ(begun, 1) << "a muxer without streams begins at launch";
        EXPECT_EQ(empty_mux.ran.load(), 1);
    }
    // Capturing stops once the chain is gone, so the list of lines is complete and no longer
    // changes while it is read.
    log.stop();
    std::vector<std::string> started;
    // Matching the class and the exact text keeps the start lines of the stages and drops all
    // other verbose output; the order of the log is the order of starting.
    for (const test_support::LogLine &l : log.lines())
        if (l.avclass == &stage_class && l.text == "Starting thread...\n")
            started.push_back(l.item);
    // Consumers start before the stages that feed them. Within a kind the order is that of
    // creation: "mux" was made by the chain, "mux-without-streams" after it.
    EXPECT_EQ(started, (std::vector<std::string>{"mux", "mux-without-streams", "enc", "fg", "dec", "demux"}));
}

// Launch refuses graphs with a node left unconnected, or a cycle, before any
// thread starts.
TEST(SchedGraph, LaunchValidation)
{
    struct Case {
        const char *message;
        std::function<void(Graph &, Stage &)> build;
    } cases[] = {
        {"Demuxer stream 1 not connected to any sink",
         [](Graph &g, Stage &s) {
             int d = g.demuxer(s), m = g.muxer(s);
             sched_register_demuxer_stream(g.sch, d);
             sched_register_demuxer_stream(g.sch, d);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_demux_stream(d, 0), sch_mux_stream(m, 0));
         }},
        {"Decoder not connected to a source",
         [](Graph &g, Stage &s) {
             int x = g.decoder(s), e = g.encoder(s), m = g.muxer(s);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_dec_out(x, 0), sch_enc(e));
             sched_link(g.sch, sch_enc(e), sch_mux_stream(m, 0));
         }},
        {"Decoder output 1 not connected to any sink",
         [](Graph &g, Stage &s) {
             int d = g.demuxer(s), x = g.decoder(s), e = g.encoder(s), m = g.muxer(s);
             sched_register_demuxer_stream(g.sch, d);
             // A decoder comes with output 0, which other cases link without registering it. This
             // adds output 1, which stays unlinked.
             sched_register_decoder_output(g.sch, x);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_demux_stream(d, 0), sch_dec_in(x));
             sched_link(g.sch, sch_dec_out(x, 0), sch_enc(e));
             sched_link(g.sch, sch_enc(e), sch_mux_stream(m, 0));
         }},
        {"Encoder not connected to a source",
         [](Graph &g, Stage &s) {
             int e = g.encoder(s), m = g.muxer(s);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_enc(e), sch_mux_stream(m, 0));
         }},
        {"Encoder not connected to any sink",
         [](Graph &g, Stage &s) {
             int f = g.filtergraph(s, 0, 1), e = g.encoder(s);
             sched_link(g.sch, sch_filter_out(f, 0), sch_enc(e));
         }},
        {"Muxer stream #1 not connected to a source",
         [](Graph &g, Stage &s) {
             int d = g.demuxer(s), m = g.muxer(s);
             sched_register_demuxer_stream(g.sch, d);
             sched_register_muxer_stream(g.sch, m);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_demux_stream(d, 0), sch_mux_stream(m, 0));
         }},
        {"Filtergraph input 1 not connected to a source",
         [](Graph &g, Stage &s) {
             int d = g.demuxer(s), x = g.decoder(s), f = g.filtergraph(s, 2, 0);
             sched_register_demuxer_stream(g.sch, d);
             sched_link(g.sch, sch_demux_stream(d, 0), sch_dec_in(x));
             sched_link(g.sch, sch_dec_out(x, 0), sch_filter_in(f, 0));
         }},
        {"Filtergraph 1 output 0 not connected to a sink",
         [](Graph &g, Stage &s) {
             int f0 = g.filtergraph(s, 0, 1), f1 = g.filtergraph(s, 1, 1);
             sched_link(g.sch, sch_filter_out(f0, 0), sch_filter_in(f1, 0));
         }},
        // A graph whose output feeds, through an encoder and a loopback
        // decoder, one of its own inputs.
        {"Transcoding graph has a cycle",
         [](Graph &g, Stage &s) {
             // Every input and output is connected here, so the loop is the one reason to refuse:
             // graph to encoder, encoder to the loopback decoder, and from there into input 1 of
             // the same graph.
             int d = g.demuxer(s), x = g.decoder(s), f = g.filtergraph(s, 2, 1), e = g.encoder(s);
             int loop = g.decoder(s), m = g.muxer(s);
             sched_register_demuxer_stream(g.sch, d);
             sched_register_muxer_stream(g.sch, m);
             sched_link(g.sch, sch_demux_stream(d, 0), sch_dec_in(x));
             sched_link(g.sch, sch_dec_out(x, 0), sch_filter_in(f, 0));
             sched_link(g.sch, sch_filter_out(f, 0), sch_enc(e));
             sched_link(g.sch, sch_enc(e), sch_mux_stream(m, 0));
             sched_link(g.sch, sch_enc(e), sch_dec_in(loop));
             sched_link(g.sch, sch_dec_out(loop, 0), sch_filter_in(f, 1));
         }},
        // Two graphs feeding each other.
        {"Transcoding graph has a cycle",
         [](Graph &g, Stage &s) {
             int f0 = g.filtergraph(s, 1, 1), f1 = g.filtergraph(s, 1, 1);
             sched_link(g.sch, sch_filter_out(f0, 0), sch_filter_in(f1, 0));
             sched_link(g.sch, sch_filter_out(f1, 0), sch_filter_in(f0, 0));
         }},
    };
    for (const Case &tc : cases) {
        Graph g;
        // All nodes of a case share this stage, so a single run count of 0 shows that none of them
        // started.
        Stage &s = g.stage("node");
        tc.build(g, s);
        // Created after the graph is built, so it holds what launch logs and nothing from the
        // building.
        LogCapture log(AV_LOG_ERROR);
        EXPECT_EQ(sched_launch(g.sch), AVERROR(EINVAL)) << tc.message;
        EXPECT_TRUE(log.contains(std::string(tc.message) + "\n")) << tc.message << "; got: " << log.text();
        EXPECT_EQ(s.ran.load(), 0) << tc.message;
    }
}

TEST(SchedGraph, AcyclicGraphOfGraphsLaunches)
{
    // f0 feeds f1 and f2, both feed f3: reached twice, but no cycle.
    Graph g;
    Stage &s = g.stage("node");
    int f0 = g.filtergraph(s, 0, 2), f1 = g.filtergraph(s, 1, 1), f2 = g.filtergraph(s, 1, 1);
    int f3 = g.filtergraph(s, 2, 0);
    sched_link(g.sch, sch_filter_out(f0, 0), sch_filter_in(f1, 0));
    sched_link(g.sch, sch_filter_out(f0, 1), sch_filter_in(f2, 0));
    sched_link(g.sch, sch_filter_out(f1, 0), sch_filter_in(f3, 0));
    sched_link(g.sch, sch_filter_out(f2, 0), sch_filter_in(f3, 1));
    // A check that took a second visit to f3 for a cycle would refuse this graph, since f3 is
    // reached through f1 and again through f2.
    EXPECT_EQ(sched_launch(g.sch), 0);
    EXPECT_EQ(sched_halt(g.sch, nullptr), 0);
}

TEST(SchedGraph, DroppedFiltergraphNeverRuns)
{
    Graph g;
    Stage &s = g.stage("fg");
    // If the graph did run, its EIO would turn up in the halt's result as well as in the run
    // count.
    s.body = [] { return AVERROR(EIO); };
    int f = g.filtergraph(s, 1, 1);
    EXPECT_EQ(sched_drop_filtergraph(g.sch, f), 0);
    ASSERT_EQ(sched_launch(g.sch), 0) << "its unconnected input and output are forgotten";
    EXPECT_EQ(sched_halt(g.sch, nullptr), 0);
    EXPECT_EQ(s.ran.load(), 0);
}

TEST(SchedGraph, CreateDestroyAndSdpPath)
{
    // Works on a bare scheduler instead of the harness's graph, because the test destroys it
    // itself.
    Scheduler *sch = sched_create();
    ASSERT_NE(sch, nullptr);
    EXPECT_EQ(sched_set_sdp_path(sch, "a.sdp"), 0);
    EXPECT_EQ(sched_set_sdp_path(sch, "b.sdp"), 0);
    EXPECT_EQ(sched_halt(sch, nullptr), 0) << "not launched: nothing to stop";
    sched_destroy(&sch);
    EXPECT_EQ(sch, nullptr);
    // Destroying clears the caller's pointer, so a second call finds null and does nothing; a null
    // argument is accepted too.
    sched_destroy(&sch);
    sched_destroy(nullptr);
}

// Misuse is a programming error: the scheduler logs the condition with its
// source path and aborts.
TEST(SchedGraphDeathTest, MisuseAsserts)
{
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a plain fork, which matters where threads may exist. It has to be set before the first
    // check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *where = "Assertion .* failed at clikit/vidra_sched:[0-9]+";
    // Builds a new graph for each check. The statement runs in the child process, so the abort
    // ends the child and the test carries on.
    auto with_graph = [](std::function<void(Graph &, Stage &)> f) {
        Graph g;
        Stage &s = g.stage("node");
        f(g, s);
    };
    // A second source for one muxer stream.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     int d = g.demuxer(s), m = g.muxer(s);
                     sched_register_demuxer_stream(g.sch, d);
                     sched_register_demuxer_stream(g.sch, d);
                     sched_register_muxer_stream(g.sch, m);
                     sched_link(g.sch, sch_demux_stream(d, 0), sch_mux_stream(m, 0));
                     // The link before this one is valid; this one aborts because stream 0 of the
                     // muxer already has its source.
                     sched_link(g.sch, sch_demux_stream(d, 1), sch_mux_stream(m, 0));
                 }),
                 where);
    // A stream index out of range.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     int d = g.demuxer(s), x = g.decoder(s);
                     // No stream was registered on the demuxer, so index 3 is out of range, as 0
                     // would be.
                     sched_link(g.sch, sch_demux_stream(d, 3), sch_dec_in(x));
                 }),
                 where);
    // A node index out of range.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &) { sched_register_demuxer_stream(g.sch, 0); }), where);
    // A pairing that does not exist: demuxer straight into an encoder.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     int d = g.demuxer(s), e = g.encoder(s);
                     sched_register_demuxer_stream(g.sch, d);
                     sched_link(g.sch, sch_demux_stream(d, 0), sch_enc(e));
                 }),
                 where);
    // A filtergraph output with two destinations.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     int f = g.filtergraph(s, 0, 1), e0 = g.encoder(s), e1 = g.encoder(s);
                     sched_link(g.sch, sch_filter_out(f, 0), sch_enc(e0));
                     sched_link(g.sch, sch_filter_out(f, 0), sch_enc(e1));
                 }),
                 where);
    // More streams reported ready than the muxer has.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     int m = g.muxer(s);
                     sched_register_muxer_stream(g.sch, m);
                     sched_muxer_stream_ready(g.sch, m, 0);
                     // The muxer has one stream: the first report makes one ready of one, this one
                     // would make two.
                     sched_muxer_stream_ready(g.sch, m, 0);
                 }),
                 where);
    // Registration after launch.
    EXPECT_DEATH(with_graph([](Graph &g, Stage &s) {
                     // The graph is still empty here; what counts is that the scheduler has been
                     // launched when the demuxer is added.
                     sched_launch(g.sch);
                     g.demuxer(s);
                 }),
                 where);
}

} // namespace
