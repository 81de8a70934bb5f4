// Scheduler data path: fan-out, ends, parameter-only frames, the stream-copy
// end flag, the end-timestamp query, pre-start buffering, the joint start
// behind an SDP, sync groups and the subtitle heartbeat.
#include "sched_harness.h"

#include "tests/support/log_capture.h"

#include <cstdlib>

namespace {

using namespace test_support;
using test_support::LogCapture;

std::vector<int64_t> iota_seq(int n)
{
    std::vector<int64_t> v(n);
    for (int i = 0; i < n; i++)
        v[i] = i;
    return v;
}

// One demuxer stream copied to M0 s0 and decoded; the decoder's output 0 goes
// through a filtergraph to encoder E1, which feeds M0 s1 and M1 s1; its
// output 1 goes straight to encoder E2 -> M1 s0.
TEST(SchedData, FanOutDeliversEveryItemOnceInOrderEverywhere)
{
    constexpr int N = 300;
    Graph g;
    Scheduler *sch = g.sch;
    Stage &ds = g.stage("demux"), &xs = g.stage("dec"), &fs = g.stage("fg");
    Stage &e1s = g.stage("enc1"), &e2s = g.stage("enc2"), &m0s = g.stage("mux0"), &m1s = g.stage("mux1");
    MuxRecord r0(2), r1(2);
    int d = g.demuxer(ds);
    sched_register_demuxer_stream(sch, d);
    int x = g.decoder(xs);
    ASSERT_EQ(sched_register_decoder_output(sch, x), 1);
    int f = g.filtergraph(fs, 1, 1);
    int e1 = g.encoder(e1s), e2 = g.encoder(e2s);
    int m0 = g.muxer(m0s), m1 = g.muxer(m1s);
    for (int m : {m0, m1})
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(sched_register_muxer_stream(sch, m), i);
    ASSERT_EQ(sched_link(sch, sch_demux_stream(d, 0), sch_mux_stream(m0, 0)), 0);
    ASSERT_EQ(sched_link(sch, sch_demux_stream(d, 0), sch_dec_in(x)), 0);
    ASSERT_EQ(sched_link(sch, sch_dec_out(x, 0), sch_filter_in(f, 0)), 0);
    ASSERT_EQ(sched_link(sch, sch_dec_out(x, 1), sch_enc(e2)), 0);
    ASSERT_EQ(sched_link(sch, sch_filter_out(f, 0), sch_enc(e1)), 0);
    ASSERT_EQ(sched_link(sch, sch_enc(e1), sch_mux_stream(m0, 1)), 0);
    ASSERT_EQ(sched_link(sch, sch_enc(e1), sch_mux_stream(m1, 1)), 0);
    ASSERT_EQ(sched_link(sch, sch_enc(e2), sch_mux_stream(m1, 0)), 0);
    for (int m : {m0, m1})
        for (int i = 0; i < 2; i++)
            sched_muxer_stream_ready(sch, m, i);

    ds.body = [&] {
        PacketPtr pkt = new_packet();
        for (int i = 0; i < N; i++) {
            fill_packet(pkt.get(), 0, i, i * 100, 100, kUs, 64 + i % 50);
            int ret = sched_demuxer_send(sch, d, pkt.get(), 0);
            if (ret < 0)
                return ret;
            EXPECT_FALSE(pkt->buf) << "the packet was taken";
        }
        return 0;
    };
    xs.body = passthrough_decoder(sch, x, 2);
    fs.body = passthrough_filter(sch, f);
    e1s.body = passthrough_encoder(sch, e1);
    e2s.body = passthrough_encoder(sch, e2);
    m0s.body = recording_muxer(sch, m0, &r0);
    m1s.body = recording_muxer(sch, m1, &r1);

    ASSERT_EQ(sched_launch(sch), 0);
    int64_t finish;
    EXPECT_EQ(run_to_end(sch, &finish), 0);
    for (MuxRecord *r : {&r0, &r1}) {
        for (int s = 0; s < 2; s++) {
            EXPECT_EQ(r->seqs[s], iota_seq(N)) << "muxer stream " << s;
            EXPECT_EQ(r->ends[s], 1);
        }
        EXPECT_EQ(r->all_ended, 1);
    }
    EXPECT_EQ(finish, N * 100);
}

// A frame that carries only parameters (no data buffers) opens every encoder
// it reaches, also through a fan-out copy, and is queued nowhere.
TEST(SchedData, ParameterOnlyFrameOpensEveryEncoder)
{
    Graph g;
    Scheduler *sch = g.sch;
    Stage &ds = g.stage("demux"), &xs = g.stage("dec"), &m0s = g.stage("mux");
    Stage *es[2] = {&g.stage("enc0"), &g.stage("enc1")};
    MuxRecord rec(2);
    int d = g.demuxer(ds);
    sched_register_demuxer_stream(sch, d);
    int x = g.decoder(xs);
    int m = g.muxer(m0s);
    sched_link(sch, sch_demux_stream(d, 0), sch_dec_in(x));
    std::mutex lock;
    std::vector<std::string> opened;
    std::atomic<int> frames_seen{0};
    for (int i = 0; i < 2; i++) {
        int e = g.encoder(*es[i]);
        sched_register_muxer_stream(sch, m);
        sched_link(sch, sch_dec_out(x, 0), sch_enc(e));
        sched_link(sch, sch_enc(e), sch_mux_stream(m, i));
        es[i]->open = [&, i](const AVFrame *f) {
            std::lock_guard lk(lock);
            opened.push_back(std::to_string(i) + ":" + std::to_string(f->format) + ":" + std::to_string(f->width) +
                             "x" + std::to_string(f->height) + ":" + std::to_string(f->pts));
            return sched_muxer_stream_ready(sch, m, i);
        };
        es[i]->body = [&, e] {
            FramePtr frame = new_frame();
            while (sched_encoder_receive(sch, e, frame.get()) == 0) {
                frames_seen++;
                av_frame_unref(frame.get());
            }
            return 0;
        };
    }
    ds.body = [&] {
        PacketPtr pkt = new_packet();
        fill_packet(pkt.get(), 0, 0, 0, 1);
        return sched_demuxer_send(sch, d, pkt.get(), 0);
    };
    xs.body = [&] {
        PacketPtr pkt = new_packet();
        if (sched_decoder_receive(sch, x, pkt.get()) < 0)
            return AVERROR(EIO);
        FramePtr frame = new_frame();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 320;
        frame->height = 240;
        frame->pts = 77;
        return sched_decoder_send(sch, x, 0, frame.get()) < 0 ? AVERROR(EIO) : 0;
    };
    m0s.body = recording_muxer(sch, m, &rec);

    ASSERT_EQ(sched_launch(sch), 0);
    EXPECT_EQ(run_to_end(sch), 0);
    std::sort(opened.begin(), opened.end());
    const std::string p = ":" + std::to_string(AV_PIX_FMT_YUV420P) + ":320x240:77";
    EXPECT_EQ(opened, (std::vector<std::string>{"0" + p, "1" + p}));
    EXPECT_EQ(frames_seen.load(), 0);
    EXPECT_EQ(rec.all_ended, 1);
}

// The stream-copy end flag: decoders still get the packet, the muxer stream
// is finished instead, and the send reports 0 while the decoder is open.
TEST(SchedData, StreamCopyEndFlagFinishesOnlyTheMuxerStream)
{
    CopyAndEncode c(0);
    Scheduler *sch = c.sch;
    MuxRecord &rec = c.rec;
    Stage &ds = *c.demux, &xs = *c.dec, &es = *c.enc, &ms = *c.mux;
    const int d = c.d, x = c.x, e = c.e, m = c.m;
    std::vector<int> results;
    ds.body = [&] {
        PacketPtr pkt = new_packet();
        for (int i = 0; i < 4; i++) {
            fill_packet(pkt.get(), 0, i, i, 1);
            results.push_back(sched_demuxer_send(sch, d, pkt.get(), i == 2 ? DEMUX_SEND_STREAMCOPY_EOF : 0));
        }
        return 0;
    };
    xs.body = passthrough_decoder(sch, x);
    es.body = passthrough_encoder(sch, e);
    ms.body = recording_muxer(sch, m, &rec);
    ASSERT_EQ(sched_launch(sch), 0);
    EXPECT_EQ(run_to_end(sch), 0);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(rec.seqs[0], (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(rec.seqs[1], (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(rec.ends[0], 1);
}

// The end-timestamp query reaches every decoder; those registered to answer
// do, and the latest answer comes back. A decoder that ends instead of
// answering makes the query fail with the end of file.
TEST(SchedData, EndTimestampQuery)
{
    for (bool dies : {false, true}) {
        Graph g;
        Scheduler *sch = g.sch;
        Stage &ds = g.stage("demux"), &ms = g.stage("mux");
        Stage *xs[3] = {&g.stage("dec0"), &g.stage("dec1"), &g.stage("dec2")};
        MuxRecord rec(3);
        int d = g.demuxer(ds);
        int m = g.muxer(ms);
        // dec0 answers 0.5 s, dec1 0.444 s, dec2 is not registered to answer
        const int64_t answer_ts[2] = {500, 40000};
        const AVRational answer_tb[2] = {{1, 1000}, {1, 90000}};
        std::atomic<int> queries_seen{0};
        for (int i = 0; i < 3; i++) {
            sched_register_demuxer_stream(sch, d);
            int x = g.decoder(*xs[i], i < 2);
            Stage &es = g.stage("enc");
            int e = g.encoder(es);
            sched_register_muxer_stream(sch, m);
            sched_link(sch, sch_demux_stream(d, i), sch_dec_in(x));
            sched_link(sch, sch_dec_out(x, 0), sch_enc(e));
            sched_link(sch, sch_enc(e), sch_mux_stream(m, i));
            sched_muxer_stream_ready(sch, m, i);
            es.body = passthrough_encoder(sch, e);
            xs[i]->body = [&, i, x] {
                PacketPtr pkt = new_packet();
                for (;;) {
                    int ret = sched_decoder_receive(sch, x, pkt.get());
                    if (ret < 0)
                        return 0;
                    if (!pkt->data) {
                        queries_seen++;
                        if (dies && i == 1)
                            return 0;
                        if (i < 2) { // the answer rides on the next receive
                            pkt->pts = answer_ts[i];
                            pkt->time_base = answer_tb[i];
                        }
                        continue;
                    }
                    av_packet_unref(pkt.get());
                }
            };
        }
        int query_ret = 1;
        int64_t got_pts = 0;
        AVRational got_tb{0, 0};
        ds.body = [&] {
            PacketPtr pkt = new_packet();
            for (int i = 0; i < 3; i++) {
                fill_packet(pkt.get(), i, i, i, 1);
                if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
                    return AVERROR(EIO);
            }
            PacketPtr q = new_packet();
            q->stream_index = -1;
            query_ret = sched_demuxer_send(sch, d, q.get(), 0);
            got_pts = q->pts;
            got_tb = q->time_base;
            return 0;
        };
        ms.body = recording_muxer(sch, m, &rec);
        ASSERT_EQ(sched_launch(sch), 0);
        EXPECT_EQ(run_to_end(sch), 0);
        if (!dies) {
            EXPECT_EQ(query_ret, 0);
            EXPECT_EQ(got_pts, 500);
            EXPECT_EQ(av_cmp_q(got_tb, AVRational{1, 1000}), 0);
            EXPECT_EQ(queries_seen.load(), 3) << "every decoder sees the query";
        } else {
            EXPECT_EQ(query_ret, AVERROR_EOF);
        }
    }
}

// Packets sent before their muxer started wait in its pre-start FIFOs and are
// handed on in dts order (ties to the lower stream) once the last stream is
// ready; the begin step runs exactly then.
TEST(SchedData, PrestartPacketsAreFlushedInDtsOrder)
{
    Graph g;
    Scheduler *sch = g.sch;
    Stage &ds = g.stage("demux"), &ms = g.stage("mux");
    MuxRecord rec(2);
    std::atomic<int> begun{0};
    ms.begin = [&] { return ++begun, 0; };
    int d = g.demuxer(ds);
    int m = g.muxer(ms);
    for (int i = 0; i < 2; i++) {
        sched_register_demuxer_stream(sch, d);
        sched_register_muxer_stream(sch, m);
        sched_link(sch, sch_demux_stream(d, i), sch_mux_stream(m, i));
        sched_set_muxer_stream_buffering(sch, m, i, 1 << 20, 4);
    }
    sched_muxer_stream_ready(sch, m, 0);
    std::atomic<int> sent{0};
    ds.body = [&] {
        PacketPtr pkt = new_packet();
        // stream 0: dts 0, 10, ... 190 ms; then stream 1: 5, 15, ... 195 ms
        // (stream 1 comes later but interleaves by dts)
        for (int s = 0; s < 2; s++)
            for (int i = 0; i < 20; i++) {
                fill_packet(pkt.get(), s, s * 100 + i, i * 10000 + s * 5000, 0);
                if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
                    return AVERROR(EIO);
                sent++;
            }
        return 0;
    };
    ms.body = recording_muxer(sch, m, &rec);
    ASSERT_EQ(sched_launch(sch), 0);
    ASSERT_TRUE(wait_for([&] { return sent.load() == 40; }));
    EXPECT_EQ(begun.load(), 0);
    EXPECT_EQ(ms.ran.load(), 0) << "the muxer waits for its last stream";
    EXPECT_EQ(sched_muxer_stream_ready(sch, m, 1), 0);
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(run_to_end(sch), 0);
    std::vector<int> want_order;
    for (int i = 0; i < 20; i++)
        want_order.insert(want_order.end(), {0, 1});
    EXPECT_EQ(rec.order, want_order);
    EXPECT_EQ(rec.ends[0], 1);
    EXPECT_EQ(rec.ends[1], 1);
}

// The pre-start FIFO doubles while the queued bytes stay within the
// threshold; beyond it, at most packet_cap packets may wait.
TEST(SchedData, PrestartBufferingLimits)
{
    struct Case {
        uint64_t byte_threshold;
        int packet_cap;
        int packets;
        int first_failure; // index of the refused packet, -1 for none
    } cases[] = {
        {1 << 20, 4, 200, -1},  // 200 x 16 bytes below the threshold: keeps doubling
        {100, 10, 20, 10},      // 8 fit, grows to the cap of 10, the 11th is refused
        {100, 4, 20, 8},        // a cap below the initial room: the 9th is refused
        {100, 64, 100, 64},
        {0, 0, 8, -1},          // the initial room of 8 needs no growth
    };
    for (const Case &tc : cases) {
        Graph g;
        Scheduler *sch = g.sch;
        Stage &ds = g.stage("demux"), &ms = g.stage("mux");
        int d = g.demuxer(ds), m = g.muxer(ms);
        for (int i = 0; i < 2; i++) {
            sched_register_demuxer_stream(sch, d);
            sched_register_muxer_stream(sch, m);
            sched_link(sch, sch_demux_stream(d, i), sch_mux_stream(m, i));
        }
        sched_set_muxer_stream_buffering(sch, m, 0, tc.byte_threshold, tc.packet_cap);
        int failed_at = -1, failure = 0;
        std::atomic<bool> through{false};
        ds.body = [&] {
            struct Through {
                std::atomic<bool> &flag;
                ~Through() { flag = true; }
            } mark{through};
            PacketPtr pkt = new_packet();
            for (int i = 0; i < tc.packets; i++) {
                fill_packet(pkt.get(), 0, i, AV_NOPTS_VALUE, 0, kUs, 16);
                int ret = sched_demuxer_send(sch, d, pkt.get(), 0);
                if (ret < 0) {
                    failed_at = i;
                    failure = ret;
                    return ret;
                }
            }
            return 0;
        };
        LogCapture log(AV_LOG_ERROR);
        ASSERT_EQ(sched_launch(sch), 0);
        // the muxer never starts: stop once the demuxer is through
        ASSERT_TRUE(wait_for([&] { return through.load(); }));
        int ret = sched_halt(sch, nullptr);
        EXPECT_EQ(failed_at, tc.first_failure) << "case " << (&tc - cases);
        if (tc.first_failure >= 0) {
            EXPECT_EQ(failure, AVERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(ret, AVERROR_BUFFER_TOO_SMALL);
            EXPECT_TRUE(log.contains("Too many packets buffered for output stream.\n"));
        } else {
            EXPECT_EQ(ret, 0);
        }
    }
}

// With an SDP to write (a path, or every output RTP) no muxer thread starts
// before every muxer has begun; the SDP is written once, then all start.
TEST(SchedData, JointStartBehindTheSdp)
{
    struct Case {
        const char *path;
        int rtp;
        int writer_result;
    } cases[] = {{"out.sdp", 0, 0}, {nullptr, 1, 0}, {"out.sdp", 1, AVERROR(EIO)}};
    for (const Case &tc : cases) {
        Graph g;
        Scheduler *sch = g.sch;
        if (tc.path)
            sched_set_sdp_path(sch, tc.path);
        struct Hook {
            std::atomic<int> calls{0};
            std::string path = "-";
            int result = 0;
            Stage *muxers[2];
        } hook;
        hook.result = tc.writer_result;
        sched_set_sdp_writer(
            sch,
            [](void *opaque, const char *path) {
                Hook *h = static_cast<Hook *>(opaque);
                h->calls++;
                h->path = path ? path : "(stdout)";
                for (Stage *m : h->muxers)
                    EXPECT_EQ(m->ran.load(), 0) << "no muxer thread before the SDP";
                return h->result;
            },
            &hook);
        Stage &ds = g.stage("demux");
        MuxRecord rec[2] = {MuxRecord(1), MuxRecord(1)};
        int begun[2] = {0, 0};
        int d = g.demuxer(ds);
        int m[2];
        for (int i = 0; i < 2; i++) {
            Stage &ms = g.stage("mux" + std::to_string(i));
            hook.muxers[i] = &ms;
            ms.begin = [&begun, i] { return ++begun[i], 0; };
            m[i] = g.muxer(ms, tc.rtp);
            sched_register_demuxer_stream(sch, d);
            sched_register_muxer_stream(sch, m[i]);
            sched_link(sch, sch_demux_stream(d, i), sch_mux_stream(m[i], 0));
            sched_set_muxer_stream_buffering(sch, m[i], 0, 1 << 20, 1024);
            ms.body = recording_muxer(sch, m[i], &rec[i]);
        }
        ds.body = [&] {
            PacketPtr pkt = new_packet();
            for (int i = 0; i < 10; i++) {
                fill_packet(pkt.get(), i % 2, i, i * 1000, 1000);
                if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
                    return 0;
            }
            return 0;
        };
        sched_muxer_stream_ready(sch, m[0], 0);
        LogCapture log(AV_LOG_ERROR);
        ASSERT_EQ(sched_launch(sch), 0);
        EXPECT_EQ(begun[0], 1);
        EXPECT_EQ(hook.calls.load(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(hook.muxers[0]->ran.load(), 0) << "the first muxer waits for the second";
        EXPECT_EQ(sched_muxer_stream_ready(sch, m[1], 0), tc.writer_result);
        EXPECT_EQ(begun[1], 1);
        EXPECT_EQ(hook.calls.load(), 1);
        EXPECT_EQ(hook.path, tc.path ? tc.path : "(stdout)");
        if (tc.writer_result < 0) {
            EXPECT_TRUE(log.contains("Error writing the SDP.\n"));
            EXPECT_EQ(sched_halt(sch, nullptr), 0) << "the failure goes to the caller of the ready report";
            continue;
        }
        EXPECT_EQ(run_to_end(sch), 0);
        EXPECT_EQ(rec[0].seqs[0], (std::vector<int64_t>{0, 2, 4, 6, 8}));
        EXPECT_EQ(rec[1].seqs[0], (std::vector<int64_t>{1, 3, 5, 7, 9}));
    }
}

// An encoder of a sync group whose stream has reached its frame limit
// refuses the filtergraph's frames with the end of file.
TEST(SchedData, EndedSyncGroupRefusesTheFiltergraph)
{
    Graph g;
    Scheduler *sch = g.sch;
    Stage &fs = g.stage("fg"), &es = g.stage("enc"), &ms = g.stage("mux");
    MuxRecord rec(1);
    int f = g.filtergraph(fs, 0, 1);
    int e = g.encoder(es), m = g.muxer(ms);
    sched_register_muxer_stream(sch, m);
    sched_link(sch, sch_filter_out(f, 0), sch_enc(e));
    sched_link(sch, sch_enc(e), sch_mux_stream(m, 0));
    sched_muxer_stream_ready(sch, m, 0);
    int sq = sched_register_encoder_sync_group(sch, 1000000, nullptr);
    ASSERT_EQ(sq, 0);
    ASSERT_EQ(sched_join_encoder_sync_group(sch, sq, e, 1, 2), 0);
    std::vector<int> results;
    fs.body = [&] {
        FramePtr frame = new_frame();
        for (int i = 0; i < 5; i++) {
            fill_frame(frame.get(), i, i * 40000, 40000);
            int ret = sched_filtergraph_send(sch, f, 0, frame.get());
            av_frame_unref(frame.get());
            results.push_back(ret);
            if (ret < 0)
                break;
        }
        return 0;
    };
    es.body = passthrough_encoder(sch, e);
    ms.body = recording_muxer(sch, m, &rec);
    ASSERT_EQ(sched_launch(sch), 0);
    EXPECT_EQ(run_to_end(sch), 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), AVERROR_EOF);
    EXPECT_LE(results.size(), 3u);
    EXPECT_EQ(rec.seqs[0], (std::vector<int64_t>{0, 1}));
}

// The muxer announces key packets of a stream to a subtitle decoder as
// heartbeats. When that decoder's thread makes the muxer's last stream ready
// (its encoder opens on the first subtitle), it flushes the buffered packets
// into the muxer queue while the muxer sends heartbeats to its full queue:
// the heartbeat must not wait there.
TEST(SchedData, HeartbeatsNeverDeadlockThePrestartFlush)
{
    for (int round = 0; round < 5; round++) {
        Watchdog watchdog(std::chrono::seconds(30));
        // stream 0: video, copied; stream 1: subtitles, decoded and encoded
        CopyAndEncode c(1, false);
        Scheduler *sch = c.sch;
        MuxRecord &rec = c.rec;
        Stage &ds = *c.demux, &ss = *c.dec, &ts = *c.enc, &ms = *c.mux;
        const int d = c.d, sd = c.x, te = c.e, m = c.m;
        sched_link_subtitle_heartbeat(sch, m, 0, sd);
        for (int i = 0; i < 2; i++)
            sched_set_muxer_stream_buffering(sch, m, i, 1 << 20, 4096);
        ts.open = [&](const AVFrame *) { return sched_muxer_stream_ready(sch, m, 1); };

        constexpr int kVideo = 200;
        ds.body = [&] {
            PacketPtr pkt = new_packet();
            for (int i = 0; i < kVideo; i++) {
                fill_packet(pkt.get(), 0, i, i * 1000, 1000);
                pkt->flags |= AV_PKT_FLAG_KEY;
                if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
                    return AVERROR(EIO);
                if (i == kVideo / 2) {
                    fill_packet(pkt.get(), 1, 0, 0, 1000);
                    if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
                        return AVERROR(EIO);
                }
            }
            return 0;
        };
        ss.body = passthrough_decoder(sch, sd);
        ts.body = passthrough_encoder(sch, te);
        ms.body = recording_muxer(sch, m, &rec, [&](const AVPacket *pkt) {
            if (pkt->stream_index == 0 && (pkt->flags & AV_PKT_FLAG_KEY))
                return sched_muxer_send_heartbeat(sch, m, 0, pkt);
            return 0;
        });
        ASSERT_EQ(sched_launch(sch), 0);
        EXPECT_EQ(run_to_end(sch), 0);
        EXPECT_EQ(rec.seqs[0], iota_seq(kVideo));
        EXPECT_EQ(rec.seqs[1], (std::vector<int64_t>{0}));
    }
}

} // namespace

namespace {

using namespace test_support;

// A heartbeat for a subtitle decoder that has already ended leaves its queue
// to the demuxer, which then learns of the end as usual (the end of file,
// not an invalid push).
TEST(SchedData, HeartbeatToAnEndedDecoderLeavesTheDemuxerItsEnd)
{
    CopyAndEncode c(1);
    Scheduler *sch = c.sch;
    MuxRecord &rec = c.rec;
    Stage &ds = *c.demux, &ss = *c.dec, &ts = *c.enc, &ms = *c.mux;
    const int d = c.d, sd = c.x, te = c.e, m = c.m;
    sched_link_subtitle_heartbeat(sch, m, 0, sd);
    ss.body = [] { return 0; }; // ends at once
    ts.body = passthrough_encoder(sch, te);
    ms.body = recording_muxer(sch, m, &rec, [&](const AVPacket *pkt) {
        return pkt->stream_index == 0 ? sched_muxer_send_heartbeat(sch, m, 0, pkt) : 0;
    });
    auto recorded = [&](auto f) {
        return wait_for([&] {
            std::lock_guard lk(rec.lock);
            return f();
        });
    };
    int sub_ret = 1;
    ds.body = [&] {
        if (!recorded([&] { return rec.ends[1] == 1; }))
            return AVERROR(ETIMEDOUT);
        PacketPtr pkt = new_packet();
        fill_packet(pkt.get(), 0, 0, 0, 1000);
        if (sched_demuxer_send(sch, d, pkt.get(), 0) < 0)
            return AVERROR(EIO);
        if (!recorded([&] { return rec.seqs[0].size() == 1; }))
            return AVERROR(ETIMEDOUT);
        fill_packet(pkt.get(), 1, 0, 0, 1000);
        sub_ret = sched_demuxer_send(sch, d, pkt.get(), 0);
        fill_packet(pkt.get(), 0, 1, 1000, 1000);
        return sched_demuxer_send(sch, d, pkt.get(), 0);
    };
    ASSERT_EQ(sched_launch(sch), 0);
    EXPECT_EQ(run_to_end(sch), 0);
    EXPECT_EQ(sub_ret, AVERROR_EOF);
    EXPECT_EQ(rec.seqs[0], (std::vector<int64_t>{0, 1}));
}

} // namespace
