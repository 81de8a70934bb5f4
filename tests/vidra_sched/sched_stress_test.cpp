// Seeded random graphs and timings: demuxers with several streams, each
// stream copied and/or decoded (through a filtergraph or not) and encoded
// into one of several muxers, some of which start late (their encoded
// streams become ready when the encoder opens). Every run checks that each
// muxer stream gets every packet exactly once and in order, and that no
// demuxer gets further ahead of the slowest unfinished output stream than
// the 100 ms lead plus what the queues between them can hold.
//
// Bounded in time: VIDRA_SCHED_STRESS_RUNS (default 200) runs, stopped early
// after VIDRA_SCHED_STRESS_SECONDS (default 10); VIDRA_SCHED_STRESS_SEED sets
// the first seed (printed on failure).
#include "sched_harness.h"

#include <cstdlib>
#include <random>

namespace {

using namespace test_support;

int64_t env_int(const char *name, int64_t def)
{
    const char *v = getenv(name);
    return v && *v ? strtoll(v, nullptr, 10) : def;
}

// Items that may sit between a demuxer's send and the muxer-stream push that
// moves the stream's time: decoder queue 8, filtergraph queue 2, encoder
// queue 2, one item in the hands of each of the three tasks, one packet.
constexpr int kPipelineItems = 8 + 2 + 2 + 3 + 1;

struct StreamPlan {
    int64_t dur;   // µs
    int packets;
    bool copy;     // copied to a muxer stream
    bool decode;   // decoded and encoded into a muxer stream
    bool filter;   // with a filtergraph between decoder and encoder
};

struct StressRun {
    std::mt19937 rng;
    Graph g;
    std::vector<std::unique_ptr<MuxRecord>> recs;
    std::vector<std::vector<std::pair<int, int>>> expect; // per muxer: (stream, packets)
    std::atomic<int64_t> max_lead{0};
    std::atomic<int> bound_violations{0};
    int64_t bound = 0;
    std::string failure;

    explicit StressRun(uint32_t seed) : rng(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    static void jitter(std::minstd_rand &r)
    {
        if (r() % 20 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
    }

    void build()
    {
        Scheduler *sch = g.sch;
        const int nb_mux = pick(1, 3);
        std::vector<int> mux_idx;
        std::vector<Stage *> mux_stage;
        for (int i = 0; i < nb_mux; i++) {
            Stage &ms = g.stage("mux" + std::to_string(i));
            mux_idx.push_back(g.muxer(ms, 0, pick(0, 1) ? 0 : pick(1, 16)));
            mux_stage.push_back(&ms);
            recs.push_back(std::make_unique<MuxRecord>());
            expect.emplace_back();
        }
        auto new_mux_stream = [&](int packets, int *mux_out) {
            int mi = pick(0, nb_mux - 1);
            int s = sched_register_muxer_stream(sch, mux_idx[mi]);
            sched_set_muxer_stream_buffering(sch, mux_idx[mi], s, 1 << 30, 1 << 20);
            expect[mi].emplace_back(s, packets);
            recs[mi]->resize(s + 1);
            *mux_out = mi;
            return s;
        };

        int64_t max_dur = 0;
        const int nb_demux = pick(1, 3);
        for (int di = 0; di < nb_demux; di++) {
            Stage &ds = g.stage("demux" + std::to_string(di));
            const int d = g.demuxer(ds);
            const int nb_streams = pick(1, 2);
            // The streams of one input last about as long: a stream that has
            // ended early keeps the trailing time back until its input ends
            // (the scheduler learns of an input stream's end only then).
            const int64_t total = pick(300, 600) * 1000;
            std::vector<StreamPlan> plan;
            for (int si = 0; si < nb_streams; si++) {
                StreamPlan p;
                p.dur = pick(2, 5) * 1000;
                p.packets = static_cast<int>(total / p.dur);
                p.copy = chance(0.6);
                p.decode = !p.copy || chance(0.5);
                p.filter = chance(0.5);
                max_dur = std::max(max_dur, p.dur);
                plan.push_back(p);
                sched_register_demuxer_stream(sch, d);
                int mi;
                if (p.copy) {
                    int s = new_mux_stream(p.packets, &mi);
                    sched_link(sch, sch_demux_stream(d, si), sch_mux_stream(mux_idx[mi], s));
                    sched_muxer_stream_ready(sch, mux_idx[mi], s);
                }
                if (p.decode) {
                    Stage &xs = g.stage("dec"), &es = g.stage("enc");
                    const int x = g.decoder(xs), e = g.encoder(es);
                    sched_link(sch, sch_demux_stream(d, si), sch_dec_in(x));
                    if (p.filter) {
                        Stage &fs = g.stage("fg");
                        const int f = g.filtergraph(fs, 1, 1);
                        sched_link(sch, sch_dec_out(x, 0), sch_filter_in(f, 0));
                        sched_link(sch, sch_filter_out(f, 0), sch_enc(e));
                        fs.body = passthrough_filter(sch, f);
                    } else {
                        sched_link(sch, sch_dec_out(x, 0), sch_enc(e));
                    }
                    const int s = new_mux_stream(p.packets, &mi);
                    const unsigned mux = mux_idx[mi];
                    sched_link(sch, sch_enc(e), sch_mux_stream(mux, s));
                    if (chance(0.5))
                        es.open = [sch, mux, s](const AVFrame *) { return sched_muxer_stream_ready(sch, mux, s); };
                    else
                        sched_muxer_stream_ready(sch, mux, s);
                    xs.body = passthrough_decoder(sch, x);
                    auto enc_body = passthrough_encoder(sch, e);
                    const uint32_t es_seed = rng();
                    es.body = [enc_body, es_seed] {
                        std::minstd_rand r(es_seed);
                        jitter(r);
                        return enc_body();
                    };
                }
            }

            const uint32_t d_seed = rng();
            ds.body = [this, sch, d, plan, d_seed] {
                std::minstd_rand r(d_seed);
                PacketPtr pkt = new_packet();
                std::vector<int> next(plan.size(), 0);
                for (;;) {
                    // in dts order, like a file's interleaving
                    int s = -1;
                    for (size_t i = 0; i < plan.size(); i++)
                        if (next[i] < plan[i].packets &&
                            (s < 0 || next[i] * plan[i].dur < next[s] * plan[s].dur))
                            s = static_cast<int>(i);
                    if (s < 0)
                        return 0;
                    const int64_t end = (next[s] + 1) * plan[s].dur;
                    fill_packet(pkt.get(), s, next[s], next[s] * plan[s].dur, plan[s].dur, kUs,
                                16 + static_cast<int>(r() % 200));
                    next[s]++;
                    jitter(r);
                    int ret = sched_demuxer_send(sch, d, pkt.get(), 0);
                    if (ret == AVERROR_EXIT)
                        return 0;
                    if (ret < 0 && ret != AVERROR_EOF)
                        return ret;
                    int64_t trailing;
                    sched_wait_period(sch, 0, &trailing);
                    if (trailing != AV_NOPTS_VALUE) {
                        const int64_t lead = end - trailing;
                        int64_t seen = max_lead.load();
                        while (lead > seen && !max_lead.compare_exchange_weak(seen, lead)) {
                        }
                        if (lead > bound)
                            bound_violations++;
                    }
                }
            };
        }
        bound = 99999 + kPipelineItems * max_dur;

        for (int i = 0; i < nb_mux; i++) {
            const uint32_t m_seed = rng();
            auto body = recording_muxer(sch, mux_idx[i], recs[i].get(), [m_seed](const AVPacket *) {
                thread_local std::minstd_rand r(m_seed);
                jitter(r);
                return 0;
            });
            mux_stage[i]->body = body;
        }
    }

    // -> empty when every check held, else what failed.
    std::string check()
    {
        for (size_t mi = 0; mi < recs.size(); mi++)
            for (auto [s, n] : expect[mi]) {
                const auto &got = recs[mi]->seqs.at(s);
                bool ok = static_cast<int>(got.size()) == n;
                for (int i = 0; ok && i < n; i++)
                    ok = got[i] == i;
                if (!ok)
                    return "muxer " + std::to_string(mi) + " stream " + std::to_string(s) + ": got " +
                           std::to_string(got.size()) + " packets of " + std::to_string(n) +
                           " (lost, duplicated or out of order)";
                if (recs[mi]->ends.at(s) != 1)
                    return "muxer " + std::to_string(mi) + " stream " + std::to_string(s) + ": end reported " +
                           std::to_string(recs[mi]->ends.at(s)) + " times";
            }
        if (bound_violations.load())
            return "lead bound exceeded " + std::to_string(bound_violations.load()) + " times (max lead " +
                   std::to_string(max_lead.load()) + " us, bound " + std::to_string(bound) + " us)";
        return {};
    }
};

TEST(SchedStress, RandomGraphsDeliverEverythingWithinTheLead)
{
    const int64_t runs = env_int("VIDRA_SCHED_STRESS_RUNS", 200);
    const int64_t seconds = env_int("VIDRA_SCHED_STRESS_SECONDS", 10);
    const uint32_t seed0 = static_cast<uint32_t>(env_int("VIDRA_SCHED_STRESS_SEED", 20261226));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int64_t done = 0, max_lead = 0;
    for (int64_t i = 0; i < runs && std::chrono::steady_clock::now() < until; i++, done++) {
        const uint32_t seed = seed0 + static_cast<uint32_t>(i);
        StressRun run(seed);
        run.build();
        ASSERT_EQ(sched_launch(run.g.sch), 0) << "seed " << seed;
        ASSERT_EQ(run_to_end(run.g.sch, nullptr, std::chrono::seconds(60)), 0) << "seed " << seed;
        const std::string failure = run.check();
        ASSERT_TRUE(failure.empty()) << "seed " << seed << ": " << failure;
        max_lead = std::max(max_lead, run.max_lead.load());
    }
    EXPECT_GT(done, 0);
    printf("stress: %lld runs from seed %u, largest lead %lld us\n", static_cast<long long>(done), seed0,
           static_cast<long long>(max_lead));
}

} // namespace
