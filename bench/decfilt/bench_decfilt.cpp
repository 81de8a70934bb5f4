// bench_decfilt [seconds=120] [runs=3] [input] [both|bare|vidra]: decode + scale=640:360 +
// discard of 720p H.264, through vidra's stages (input side, decoder task,
// filtergraph task, a consumer task that drops the frames) against a bare
// loop (libavformat read, libavcodec decode with the same threads, one
// libavfilter graph). Median wall time of the runs and the ratio.
#include "clikit/opt_common.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_sched.h"
#include "bench/support/bench_process.h"
#include "tests/support/graph_harness.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using test_support::FrameSink;
using test_support::GraphRun;

namespace {

using test_support::median;
using test_support::now_s;

// Used by both sides and in the report, so the two filter workloads cannot drift apart.
const char *const kGraph = "scale=640:360";

// The bare loop. -> frames out, or a negative error.
long bare_loop(const char *path)
{
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path, nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0)
        return -1;
    const int si = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream *st = ic->streams[si];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    // Codec parameters do not carry the unit of the packet timestamps, so it is handed to the
    // decoder separately.
    dec->pkt_timebase = st->time_base;
    AVDictionary *opts = nullptr;
    // libavcodec uses one thread unless told otherwise; auto lets it choose the number from the
    // CPUs.
    av_dict_set(&opts, "threads", "auto", 0);
    avcodec_open2(dec, codec, &opts);
    av_dict_free(&opts);

    AVFilterGraph *g = avfilter_graph_alloc();
    AVFilterContext *src = nullptr, *sink = nullptr;
    char args[256];
    // The buffer source must know size, pixel format and time base before the first frame arrives,
    // so they come from the stream parameters. With the stream's own time base, timestamps enter
    // the graph without rescaling.
    snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", dec->width,
             dec->height, dec->pix_fmt, st->time_base.num, st->time_base.den);
    avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, g);
    avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g);
    AVFilterInOut *outs = avfilter_inout_alloc(), *ins = avfilter_inout_alloc();
    // The names are seen from the graph text: its unlabelled first input connects to "in" and its
    // unlabelled last output to "out". So outs holds the source and ins the sink.
    outs->name = av_strdup("in");
    outs->filter_ctx = src;
    ins->name = av_strdup("out");
    ins->filter_ctx = sink;
    avfilter_graph_parse_ptr(g, kGraph, &ins, &outs, nullptr);
    avfilter_inout_free(&ins);
    avfilter_inout_free(&outs);
    if (avfilter_graph_config(g, nullptr) < 0)
        return -1;

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc(), *out = av_frame_alloc();
    long n = 0;
    // Empties the decoder and then the graph after each packet, because a decoder whose output is
    // not collected refuses further packets. It stops when the decoder wants more input or has
    // reached its end.
    auto drain = [&]() {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            frame->pts = frame->best_effort_timestamp;
            // PUSH runs the graph at once, so the sink loop below can already fetch the result. On
            // success the graph takes over the frame's references; on failure they stay here and
            // must be dropped.
            if (av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_PUSH) < 0)
                av_frame_unref(frame);
            while (av_buffersink_get_frame(sink, out) >= 0) {
                n++;
                av_frame_unref(out);
            }
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == si) {
            avcodec_send_packet(dec, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    // A null packet starts draining: frames held back for reordering or by decoder threads come
    // out only now.
    avcodec_send_packet(dec, nullptr);
    drain();
    // A null frame tells the graph that its input has ended; the loop below takes what it still
    // holds.
    if (av_buffersrc_add_frame(src, nullptr) < 0)
        n = -1;
    while (av_buffersink_get_frame(sink, out) >= 0) {
        n++;
        av_frame_unref(out);
    }
    av_frame_free(&frame);
    av_frame_free(&out);
    av_packet_free(&pkt);
    avfilter_graph_free(&g);
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    return n;
}

// vidra's stages, as the tests run them (tests/support/graph_harness.h) with
// the log left to the libraries. -> frames out, or a negative error.
long vidra_stages(const char *path)
{
    GraphRun run;
    run.log.reset();
    if (run.open(path) < 0)
        return -1;
    const FilterOutputSettings opts = test_support::out_opts(FPS_MODE_PASSTHROUGH);
    FrameSink *sink = nullptr;
    if (!run.stream(0, AVMEDIA_TYPE_VIDEO) || !run.simple_graph(AVMEDIA_TYPE_VIDEO, kGraph, opts, &sink) ||
        sched_launch(run.sch) < 0)
        return -1;
    int64_t ts;
    while (!sched_wait_period(run.sch, 100000, &ts)) {
    }
    if (sched_halt(run.sch, nullptr) < 0)
        return -1;
    return static_cast<long>(sink->data_frames().size());
}

// User + system CPU time of the whole process (every thread), in seconds.
double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string input = argc > 3 ? argv[3] : "";
    if (input.empty()) {
        // The length in whole seconds is part of the name, so a later start with the same length
        // reuses the file: 120 gives bench_decfilt_120s.mp4.
        input = std::string(tmp) + "/bench_decfilt_" + std::to_string(int(seconds)) + "s.mp4";
        if (access(input.c_str(), R_OK) != 0) {
            if (!*TESTMEDIA_EXE) {
                std::fprintf(stderr, "no test-media tool in this build: give an input file\n");
                return 2;
            }
            std::fprintf(stderr, "synthesising %s ...\n", input.c_str());
            const std::string cmd = std::string(TESTMEDIA_EXE) + " '" + input + "' d=" + std::to_string(seconds) +
                                    " v=libx264 s=1280x720 r=30 g=60";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "cannot make the fixture\n");
                return 1;
            }
        }
    }
    av_log_set_level(AV_LOG_ERROR);
    // side: "bare" or "vidra" runs only that one (for a profiler); both otherwise.
    const std::string side = argc > 4 ? argv[4] : "both";
    // Any word other than these two runs both sides.
    const bool run_bare = side != "vidra", run_vidra = side != "bare";
    std::vector<double> bare, stages, bare_cpu, stages_cpu;
    long nb = 0, nv = 0;
    for (int r = 0; r < runs; r++) {
        // One side's run: its frames out into n, its wall and CPU time appended.
        auto time_side = [&](const char *name, long (*side_fn)(const char *), long &n, std::vector<double> &wall,
                             std::vector<double> &cpu) {
            const double t0 = now_s(), c0 = cpu_s();
            n = side_fn(input.c_str());
            wall.push_back(now_s() - t0);
            cpu.push_back(cpu_s() - c0);
            std::printf("run %d: %-5s %8.3f s wall %8.3f s CPU\n", r + 1, name, wall.back(), cpu.back());
        };
        // The order alternates, so that neither side always runs on a
        // machine the other has just warmed (or heated).
        for (int turn = 0; turn < 2; turn++) {
            // Run 0 has sums 0 and 1, so bare goes first; run 1 has sums 1 and 2, so vidra goes
            // first.
            if ((r + turn) % 2 == 0) {
                if (run_bare)
                    time_side("bare", bare_loop, nb, bare, bare_cpu);
            } else if (run_vidra) {
                time_side("vidra", vidra_stages, nv, stages, stages_cpu);
            }
        }
        std::fflush(stdout);
    }
    // One side alone has no ratio; the exit status just tells whether its last run produced
    // frames.
    if (!run_bare || !run_vidra)
        return (run_bare ? nb : nv) > 0 ? 0 : 1;
    // Times are comparable only if both sides did the same work. nb and nv hold the counts of the
    // last run.
    if (nb <= 0 || nv != nb) {
        std::fprintf(stderr, "frame counts differ: bare %ld, vidra %ld\n", nb, nv);
        return 1;
    }
    const double mb = median(bare), mv = median(stages), cb = median(bare_cpu), cv = median(stages_cpu);
    std::printf("decode + %s + discard of %ld frames (%s), median of %d runs:\n", kGraph, nb, input.c_str(), runs);
    // A ratio above 1 means vidra took longer: 10.3 s against 10 s gives 1.030.
    std::printf("  bare loop   %8.3f s wall %8.3f s CPU\n  vidra       %8.3f s wall %8.3f s CPU\n"
                "  ratio       %8.3f wall (aim <= 1.03) %8.3f CPU\n",
                mb, cb, mv, cv, mv / mb, cv / cb);
    return 0;
}
