// Scheduler throughput and cost per hop: packets through a demux -> mux
// chain (stream copy, one hop) and a demux -> decoder -> filtergraph ->
// encoder -> mux chain of trivial tasks (four hops), against a plain
// single-threaded loop that makes, converts and drops the same packets and
// frames. The difference in CPU time per item and hop is what the scheduler
// adds (locks, queues, wake-ups, flow control). Peak memory is printed after
// a short and a long run, so that growth with run length shows.
//
//   bench_vidra_sched [packets=1000000] [runs=3]
#include "clikit/media_libs.h"
#include "vidra/vidra_mux_internal.h"
#include "vidra/vidra_sched.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One node of a chain, passed to its task as the opaque argument. All five live in an array local
// to run_sched, so the scheduler must be destroyed before that function returns. The AVClass
// pointer stays the first member because av_log expects that layout of any context it is given.
struct Stage {
    const AVClass *cls;
    Scheduler *sch;
    int idx;
    // For the demuxer the number of packets to send; mux_task overwrites its own copy with the
    // number it received.
    int64_t packets;
    AVPacket *tmpl; // a packet whose buffer every demuxed packet references
};

const AVClass bench_class = vd::make_av_class("Bench");

struct Usage {
    double wall, cpu; // seconds
    // Peak of the whole process so far, not of one measured run: it never falls, so later rows
    // include the peaks of earlier ones.
    long maxrss_kib;
    long switches;    // voluntary context switches (sleeps) of all threads
};

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // RUSAGE_SELF adds up the threads of the process, so CPU time can exceed wall time. For
    // example, 1 s + 0 s and 500000 us + 250000 us give 1.75.
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
long voluntary_switches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}
long maxrss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

template <typename F>
Usage measure(F &&f)
{
    // The clock is read last before f and first after it, which keeps the getrusage calls out of
    // the wall time.
    const double c0 = cpu_seconds();
    const long s0 = voluntary_switches();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {wall, cpu_seconds() - c0, maxrss_kib(), voluntary_switches() - s0};
}

// The work of each stage, shared by the scheduled and the plain version.
void make_packet(AVPacket *pkt, const AVPacket *tmpl, int64_t i)
{
    // Takes a new reference to the template's buffer, so no payload is allocated or copied per
    // packet. pkt must be blank here, as its old contents are overwritten without being released.
    av_packet_ref(pkt, tmpl);
    pkt->stream_index = 0;
    // In the 1/1000 time base packets lie 40 ms apart: packet 25 gets pts 1000, which is one
    // second.
    pkt->pts = pkt->dts = i * 40;
    pkt->duration = 40;
    pkt->time_base = AVRational{1, 1000};
}
void packet_to_frame(AVFrame *frame, AVPacket *pkt)
{
    // The frame takes its own reference before the packet drops its one at the end. That unref
    // must stay last, because it also resets the timestamps copied above it.
    frame->buf[0] = av_buffer_ref(pkt->buf);
    frame->data[0] = frame->buf[0]->data;
    frame->format = AV_PIX_FMT_GRAY8;
    // 8x1 pixels at one byte each match the 8 bytes of the template packet.
    frame->width = 8;
    frame->height = 1;
    frame->pts = pkt->pts;
    frame->duration = pkt->duration;
    frame->time_base = pkt->time_base;
    av_packet_unref(pkt);
}
void frame_to_packet(AVPacket *pkt, AVFrame *frame)
{
    pkt->buf = av_buffer_ref(frame->buf[0]);
    pkt->data = pkt->buf->data;
    pkt->size = 8;
    // Nothing in this chain reorders frames, so dts can equal pts.
    pkt->pts = pkt->dts = frame->pts;
    pkt->duration = frame->duration;
    pkt->time_base = frame->time_base;
    av_frame_unref(frame);
}

int demux_task(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (int64_t i = 0; i < s->packets && ret >= 0; i++) {
        make_packet(pkt, s->tmpl, i);
        // pkt is not unreferenced between rounds, so the next make_packet relies on the send
        // having emptied it.
        ret = sched_demuxer_send(s->sch, s->idx, pkt, 0);
    }
    av_packet_free(&pkt);
    // AVERROR_EOF from the send counts as a normal end, not as a failed run.
    return ret == AVERROR_EOF ? 0 : ret;
}
int dec_task(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret = 0;
    // A nonzero receive ends the loop without touching ret, so the task's result comes from its
    // last send alone.
    while (ret >= 0 && sched_decoder_receive(s->sch, s->idx, pkt) == 0) {
        packet_to_frame(frame, pkt);
        ret = sched_decoder_send(s->sch, s->idx, 0, frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret == AVERROR_EOF ? 0 : ret;
}
int fg_task(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    AVFrame *frame = av_frame_alloc();
    int ret = 0;
    for (;;) {
        unsigned in = 0;
        if (sched_filtergraph_receive(s->sch, s->idx, &in, frame) < 0)
            break;
        ret = sched_filtergraph_send(s->sch, s->idx, 0, frame);
        // Runs before the check of ret, so the frame is blank on both paths; unreferencing an
        // already blank frame does no harm.
        av_frame_unref(frame);
        if (ret < 0)
            break;
    }
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
}
int enc_task(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    while (ret >= 0 && sched_encoder_receive(s->sch, s->idx, frame) == 0) {
        frame_to_packet(pkt, frame);
        ret = sched_encoder_send(s->sch, s->idx, pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret;
}
int mux_task(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int64_t n = 0;
    while (sched_muxer_receive(s->sch, s->idx, pkt) == 0) {
        n++;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Counted in a local and stored once at the end; run_sched reads it after the scheduler is
    // gone.
    s->packets = n;
    return 0;
}

// Runs one scheduled chain; -> packets the muxer received.
int64_t run_sched(bool transcode, int64_t packets, AVPacket *tmpl)
{
    Scheduler *sch = sched_create();
    Stage st[5];
    // The copy chain uses entries 0 and 4 only, but filling all five keeps the indices the same
    // for both chains.
    for (Stage &s : st)
        s = Stage{&bench_class, sch, 0, packets, tmpl};
    st[0].idx = sched_register_demuxer(sch, demux_task, &st[0]);
    sched_register_demuxer_stream(sch, st[0].idx);
    st[4].idx = sched_register_muxer(sch, mux_task, nullptr, &st[4], 0, 0);
    sched_register_muxer_stream(sch, st[4].idx);
    sched_set_muxer_stream_buffering(sch, st[4].idx, 0, 50 << 20, 1024);
    if (transcode) {
        st[1].idx = sched_register_decoder(sch, dec_task, &st[1], 0);
        st[2].idx = sched_register_filtergraph(sch, 1, 1, fg_task, &st[2]);
        st[3].idx = sched_register_encoder(sch, enc_task, &st[3], nullptr);
        // Each link is one hop: four here and one in the copy branch. main divides by these same
        // numbers, so a change to a chain must be made there too.
        sched_link(sch, sch_demux_stream(st[0].idx, 0), sch_dec_in(st[1].idx));
        sched_link(sch, sch_dec_out(st[1].idx, 0), sch_filter_in(st[2].idx, 0));
        sched_link(sch, sch_filter_out(st[2].idx, 0), sch_enc(st[3].idx));
        sched_link(sch, sch_enc(st[3].idx), sch_mux_stream(st[4].idx, 0));
    } else {
        sched_link(sch, sch_demux_stream(st[0].idx, 0), sch_mux_stream(st[4].idx, 0));
    }
    sched_muxer_stream_ready(sch, st[4].idx, 0);
    if (sched_launch(sch) < 0) {
        fprintf(stderr, "launch failed\n");
        exit(1);
    }
    int64_t ts;
    while (!sched_wait_period(sch, 500000, &ts)) {
    }
    // The result is kept and checked after sched_destroy, so the scheduler is released on failure
    // as well.
    int ret = sched_halt(sch, nullptr);
    sched_destroy(&sch);
    if (ret < 0) {
        fprintf(stderr, "run failed: %d\n", ret);
        exit(1);
    }
    return st[4].packets;
}

// The same work in one loop.
int64_t run_plain(bool transcode, int64_t packets, AVPacket *tmpl)
{
    AVPacket *pkt = av_packet_alloc(), *out = av_packet_alloc();
    AVFrame *frame = av_frame_alloc(), *filtered = av_frame_alloc();
    int64_t n = 0;
    for (int64_t i = 0; i < packets; i++) {
        make_packet(pkt, tmpl, i);
        if (transcode) {
            packet_to_frame(frame, pkt);
            // Stands in for the filtergraph's pass-through: the reference moves and no pixels are
            // copied.
            av_frame_move_ref(filtered, frame);
            frame_to_packet(out, filtered);
            // Moving the result back into pkt lets the one unref below serve both chains.
            av_packet_move_ref(pkt, out);
        }
        n++;
        av_packet_unref(pkt);
    }
    av_frame_free(&filtered);
    av_frame_free(&frame);
    av_packet_free(&out);
    av_packet_free(&pkt);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t packets = argc > 1 ? atoll(argv[1]) : 1000000;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    av_log_set_level(AV_LOG_ERROR);

    AVPacket *tmpl = av_packet_alloc();
    av_new_packet(tmpl, 8);
    // av_new_packet leaves the payload uninitialised.
    memset(tmpl->data, 0, 8);

    printf("%lld packets per run, best of %d runs\n", static_cast<long long>(packets), runs);
    printf("%-26s %8s %8s %10s %13s %10s %11s\n", "chain", "wall s", "cpu s", "packets/s", "cost/pkt/hop",
           "sleeps/pkt", "maxrss KiB");
    for (bool transcode : {false, true}) {
        const int hops = transcode ? 4 : 1;
        // The huge start values make the first real run replace them.
        Usage best_plain{1e9, 1e9, 0, 0}, best_sched{1e9, 1e9, 0, 0};
        for (int r = 0; r < runs; r++) {
            // Plain and scheduled runs alternate, so a slow drift of the machine's speed affects
            // both.
            Usage p = measure([&] { run_plain(transcode, packets, tmpl); });
            Usage s = measure([&] {
                if (run_sched(transcode, packets, tmpl) != packets) {
                    fprintf(stderr, "packets lost\n");
                    exit(1);
                }
            });
            // The best run is picked by CPU time, and its other figures come along with it; they
            // are not separate minima.
            if (p.cpu < best_plain.cpu)
                best_plain = p;
            if (s.cpu < best_sched.cpu)
                best_sched = s;
        }
        // With 1,000,000 packets, four hops, 3.0 s scheduled and 1.0 s plain, this is 2.0 /
        // 4,000,000 * 1e6 = 0.5 us.
        const double cost_us = (best_sched.cpu - best_plain.cpu) / (static_cast<double>(packets) * hops) * 1e6;
        const char *name = transcode ? "demux-dec-fg-enc-mux" : "demux-mux";
        printf("%-26s %8.3f %8.3f %10.0f %13s %10s %11ld\n", (std::string(name) + " plain").c_str(), best_plain.wall,
               best_plain.cpu, packets / best_plain.wall, "-", "-", best_plain.maxrss_kib);
        char cost[32];
        snprintf(cost, sizeof(cost), "%.3f us", cost_us);
        printf("%-26s %8.3f %8.3f %10.0f %13s %10.2f %11ld\n", (std::string(name) + " sched").c_str(),
               best_sched.wall, best_sched.cpu, packets / best_sched.wall, cost,
               static_cast<double>(best_sched.switches) / packets, best_sched.maxrss_kib);
    }

    // Memory against run length: the peak after a run of 4x the packets.
    const long before = maxrss_kib();
    // As the peak never falls, an unchanged figure afterwards means this run needed no more memory
    // than the earlier ones.
    run_sched(true, packets * 4, tmpl);
    printf("peak memory after a %lld-packet transcode run: %ld KiB (before: %ld KiB)\n",
           static_cast<long long>(packets * 4), maxrss_kib(), before);
    av_packet_free(&tmpl);
    return 0;
}
