// Benchmark: `vidra -i IN -map 0 -c copy OUT` for mkv->mkv, mkv->mp4 and
// ts->mp4 against a bare single-threaded libavformat remux loop doing the
// same work (run as a process of its own and linked against the same
// libraries as vidra), and against GStreamer's `gst-launch-1.0` demux ! mux
// pipelines as an independent peer when its elements are installed.
// Not a test; run by hand:
//   bench_remux [seconds=90] [runs=15] [input.mkv|-] [cases=mkv-mkv,mkv-mp4,ts-mp4]
// Without an input (or with "-") it synthesises `seconds` of 1280x720 30 fps
// H.264 with two 48 kHz stereo AAC tracks once (kept in the temporary
// folder); the transport stream input is the bare loop's remux of the
// Matroska one, also kept. The audio starts 0.1 s after the video, so that
// the transport stream begins with the video PID, which carries the clock
// reference: GStreamer's tsdemux leaves audio that comes before the first
// clock reference without timestamps, and its MP4 muxer then refuses it.
// The programs take turns, the order rotating from run to run; every run's
// wall time, CPU time (user + system, all threads) and context switches
// (voluntary + involuntary) are printed with the medians and the medians of
// the paired ratios (each run against the others of its own round).
// BENCH_VIDRA=path times another vidra build in place of this one.
//   bench_remux --bare IN OUT   the bare loop alone (for a profiler)
//   bench_remux --bare          start-up only (loads the libraries, returns)
#include "clikit/media_libs.h"
#include "bench/support/bench_process.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::median;

// The bare loop: read, rescale, interleaved write. -> 0 or an error.
int bare_remux(const char *in, const char *out)
{
    AVFormatContext *ic = nullptr, *oc = nullptr;
    AVPacket *pkt = av_packet_alloc();
    std::vector<int> map;
    int ret = avformat_open_input(&ic, in, nullptr, nullptr);
    if (ret < 0)
        goto end;
    if ((ret = avformat_find_stream_info(ic, nullptr)) < 0)
        goto end;
    if ((ret = avformat_alloc_output_context2(&oc, nullptr, nullptr, out)) < 0)
        goto end;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *ist = ic->streams[i];
        AVStream *ost = avformat_new_stream(oc, nullptr);
        if (!ost) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        if ((ret = avcodec_parameters_copy(ost->codecpar, ist->codecpar)) < 0)
            goto end;
        ost->codecpar->codec_tag = 0;
        ost->time_base = ist->time_base;
        map.push_back(ost->index);
    }
    if ((ret = avio_open(&oc->pb, out, AVIO_FLAG_WRITE)) < 0)
        goto end;
    if ((ret = avformat_write_header(oc, nullptr)) < 0)
        goto end;
    while ((ret = av_read_frame(ic, pkt)) >= 0) {
        const int si = pkt->stream_index;
        av_packet_rescale_ts(pkt, ic->streams[si]->time_base, oc->streams[map[size_t(si)]]->time_base);
        pkt->stream_index = map[size_t(si)];
        pkt->pos = -1;
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            goto end;
    }
    ret = av_write_trailer(oc);
end:
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    if (oc) {
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    return ret;
}

// What a file holds, for checking that every program did the same work:
// per stream its codec and packet count. Empty when it cannot be read.
struct StreamCount {
    AVMediaType type;
    AVCodecID codec;
    long packets;
};

std::vector<StreamCount> count_packets(const std::string &path)
{
    std::vector<StreamCount> out;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        for (unsigned i = 0; i < ic->nb_streams; i++)
            out.push_back({ic->streams[i]->codecpar->codec_type, ic->streams[i]->codecpar->codec_id, 0});
        AVPacket *pkt = av_packet_alloc();
        while (pkt && av_read_frame(ic, pkt) >= 0) {
            if (size_t(pkt->stream_index) < out.size())
                out[size_t(pkt->stream_index)].packets++;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ic);
    return out;
}

std::string describe(const std::vector<StreamCount> &streams)
{
    std::string s;
    for (const StreamCount &c : streams)
        s += std::string(s.empty() ? "" : ", ") + avcodec_get_name(c.codec) + " " + std::to_string(c.packets);
    return s.empty() ? "(unreadable)" : s;
}

// Stream counts sorted by kind and codec: GStreamer's muxers may order the
// tracks differently.
std::vector<std::pair<int, long>> sorted_counts(const std::vector<StreamCount> &streams)
{
    std::vector<std::pair<int, long>> v;
    for (const StreamCount &c : streams)
        v.emplace_back(int(c.type) * 100000 + int(c.codec), c.packets);
    std::sort(v.begin(), v.end());
    return v;
}

bool have_elements(const std::vector<std::string> &elements)
{
    for (const std::string &e : elements) {
        double w;
        long rss;
        if (test_support::run({"gst-inspect-1.0", "--exists", e}, &w, &rss) != 0) {
            std::fprintf(stderr, "GStreamer peer skipped: no element %s (gst-inspect-1.0 --exists)\n", e.c_str());
            return false;
        }
    }
    return true;
}

// GStreamer's copy of the input: its demuxer, one queue per stream, its
// muxer. A Matroska input's pads are named by kind and number, so the
// branches link to them directly and need no parser; a transport stream's
// pads carry their PIDs, so there each branch starts with its parser
// (h264parse, aacparse), which also picks the pad by its caps and turns the
// byte streams (Annex B, ADTS) into what the MP4 muxer takes. Empty (with the
// reason) when the input holds other than H.264 and AAC or the elements are
// missing.
std::vector<std::string> gst_command(const std::string &input, bool ts_input, const std::string &out)
{
    const std::vector<StreamCount> streams = count_packets(input);
    if (streams.empty())
        return {};
    const bool mp4 = out.size() > 4 && out.compare(out.size() - 4, 4, ".mp4") == 0;
    const std::string demux = ts_input ? "tsdemux" : "matroskademux";
    const std::string mux = mp4 ? "mp4mux" : "matroskamux";
    std::vector<std::string> elements = {"filesrc", "filesink", "queue", demux, mux};
    if (ts_input)
        elements.insert(elements.end(), {"h264parse", "aacparse"});
    if (input.find('"') != std::string::npos || out.find('"') != std::string::npos) {
        std::fprintf(stderr, "GStreamer peer skipped: a path holds a double quote\n");
        return {};
    }
    std::vector<std::string> cmd = {"gst-launch-1.0", "-q", "filesrc", "location=\"" + input + "\"", "!", demux,
                                    "name=d", mux, "name=m", "!", "filesink", "location=\"" + out + "\""};
    int nv = 0, na = 0;
    for (const StreamCount &c : streams) {
        std::string kind, parser;
        int n;
        if (c.type == AVMEDIA_TYPE_VIDEO && c.codec == AV_CODEC_ID_H264) {
            kind = "video_";
            parser = "h264parse";
            n = nv++;
        } else if (c.type == AVMEDIA_TYPE_AUDIO && c.codec == AV_CODEC_ID_AAC) {
            kind = "audio_";
            parser = "aacparse";
            n = na++;
        } else {
            std::fprintf(stderr, "GStreamer peer skipped: the pipelines copy H.264 and AAC only (stream of %s)\n",
                         avcodec_get_name(c.codec));
            return {};
        }
        const std::string pad = kind + std::to_string(n);
        if (ts_input)
            cmd.insert(cmd.end(), {"d.", "!", parser, "!", "queue", "!", "m." + pad});
        else
            cmd.insert(cmd.end(), {"d." + pad, "!", "queue", "!", "m." + pad});
    }
    return have_elements(elements) ? cmd : std::vector<std::string>{};
}

struct Side {
    Side(const char *n, std::vector<std::string> c, std::string o) : name(n), cmd(std::move(c)), out(std::move(o)) {}
    const char *name;
    std::vector<std::string> cmd;
    std::string out;
    std::vector<double> wall, cpu;
    std::vector<long> csw;
    long rss = 0;
};

std::string series(const std::vector<double> &v, const char *fmt = "%.3f")
{
    std::string s;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof(buf), fmt, x);
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

std::vector<double> as_double(const std::vector<long> &v) { return {v.begin(), v.end()}; }

// Median over the rounds of a / b.
double paired(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r.empty() ? 0 : median(r);
}

struct Case {
    const char *name; // "mkv->mkv"
    const char *key;  // "mkv-mkv"
    bool ts_input;
    const char *ext;
};

// Runs one case; false when a program failed.
bool run_case(const Case &c, const std::string &self, const std::string &input, int runs)
{
    const std::string dir = test_support::temp_dir();
    const std::string stem = dir + "/bench_remux_out_";
    std::vector<Side> sides;
    using Args = std::vector<std::string>;
    const std::string bare_out = stem + "bare." + c.ext, vidra_out = stem + "vidra." + c.ext;
    sides.emplace_back("bare", Args{self, "--bare", input, bare_out}, bare_out);
    sides.emplace_back("vidra",
                       Args{test_support::vidra_exe(VIDRA_EXE), "-hide_banner", "-nostdin", "-nostats", "-loglevel",
                            "error", "-y", "-i", input, "-map", "0", "-c", "copy", vidra_out},
                       vidra_out);
    std::vector<std::string> gst = gst_command(input, c.ts_input, stem + "gst." + c.ext);
    if (!gst.empty())
        sides.emplace_back("GStreamer", std::move(gst), stem + "gst." + c.ext);
    const size_t n = sides.size();

    for (int r = 0; r < runs; r++) {
        std::fprintf(stderr, "%s run %d:", c.name, r + 1);
        for (size_t k = 0; k < n; k++) {
            Side &s = sides[(size_t(r) + k) % n];
            double w, cpu;
            long rss, csw;
            const int st = test_support::run(s.cmd, &w, &rss, &cpu, &csw);
            if (st != 0) {
                std::fprintf(stderr, "\n%s failed with status %d\n", s.name, st);
                return false;
            }
            s.wall.push_back(w);
            s.cpu.push_back(cpu);
            s.csw.push_back(csw);
            s.rss = std::max(s.rss, rss);
            std::fprintf(stderr, " %s %.3f s (CPU %.3f s, %ld cs)", s.name, w, cpu, csw);
        }
        std::fprintf(stderr, "\n");
    }

    const Side &bare = sides[0];
    std::printf("%s, %d runs (medians; x = against the bare loop, paired = median of the per-round ratios):\n",
                c.name, runs);
    for (const Side &s : sides) {
        const double w = median(s.wall), cpu = median(s.cpu), csw = median(as_double(s.csw));
        std::printf("  %-9s wall %.3f s (%.3fx, paired %.3fx)  CPU %.3f s (%.3fx, paired %.3fx)  "
                    "context switches %.0f  peak RSS %ld KiB\n",
                    s.name, w, w / median(bare.wall), paired(s.wall, bare.wall), cpu, cpu / median(bare.cpu),
                    paired(s.cpu, bare.cpu), csw, s.rss);
    }
    if (n == 3) {
        const Side &v = sides[1], &g = sides[2];
        std::printf("  vidra/GStreamer: wall %.3fx (paired %.3fx), CPU %.3fx (paired %.3fx)\n",
                    median(v.wall) / median(g.wall), paired(v.wall, g.wall), median(v.cpu) / median(g.cpu),
                    paired(v.cpu, g.cpu));
    }
    std::printf("  aims: vidra wall <= 1.00x and CPU <= 1.15x the bare loop, faster than GStreamer\n");
    for (const Side &s : sides)
        std::printf("  runs, %s: wall %s; CPU %s; context switches %s\n", s.name, series(s.wall).c_str(),
                    series(s.cpu).c_str(), series(as_double(s.csw), "%.0f").c_str());
    // The same streams and packets in every output.
    const std::vector<StreamCount> ref = count_packets(bare.out);
    for (const Side &s : sides) {
        const std::vector<StreamCount> got = count_packets(s.out);
        const bool same = sorted_counts(got) == sorted_counts(ref);
        std::printf("  output, %s: %s%s\n", s.name, describe(got).c_str(),
                    same ? "" : "  <- differs from the bare loop's");
        unlink(s.out.c_str());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Child mode: the bare loop in a process of its own, so that both sides
    // pay for process start and library loading.
    if (argc == 2 && !strcmp(argv[1], "--bare"))
        return 0;
    if (argc == 4 && !strcmp(argv[1], "--bare")) {
        int ret = bare_remux(argv[2], argv[3]);
        if (ret < 0)
            std::fprintf(stderr, "bare loop failed: %s\n", vd::err_text(ret).c_str());
        return ret < 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 90;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const std::string cases = argc > 4 ? argv[4] : "mkv-mkv,mkv-mp4,ts-mp4";
    char self_buf[4096] = {};
    if (readlink("/proc/self/exe", self_buf, sizeof(self_buf) - 1) <= 0)
        return 1;
    const std::string self = self_buf;
    const std::string mkv = argc > 3 && strcmp(argv[3], "-") != 0
                                ? argv[3]
                                : test_support::fixture_720p(TESTMEDIA_EXE, "bench_remux_2a", seconds,
                                                      {"a2=aac", "ac2=2", "ar2=48000", "astart=0.1"});
    if (mkv.empty())
        return 2;
    const std::string ts = mkv.substr(0, mkv.rfind('.')) + ".ts";
    if (cases.find("ts-") != std::string::npos && access(ts.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "remuxing %s ...\n", ts.c_str());
        if (bare_remux(mkv.c_str(), ts.c_str()) < 0) {
            std::fprintf(stderr, "cannot make the transport stream input\n");
            return 2;
        }
    }

    // Start-up alone: both programs load their libraries and return.
    {
        std::vector<double> vs, bs;
        for (int r = 0; r < std::max(runs, 5); r++) {
            double w;
            long rss;
            test_support::run({self, "--bare"}, &w, &rss, nullptr, nullptr, true);
            bs.push_back(w);
            test_support::run({test_support::vidra_exe(VIDRA_EXE), "-hide_banner", "-version"}, &w, &rss, nullptr, nullptr, true);
            vs.push_back(w);
        }
        std::printf("start-up: bare loop %.4f s, vidra -version %.4f s (medians)\n", median(bs), median(vs));
    }
    const std::vector<StreamCount> in_streams = count_packets(mkv);
    std::printf("input %s: %s\n", mkv.c_str(), describe(in_streams).c_str());

    const Case all[] = {{"mkv->mkv", "mkv-mkv", false, "mkv"},
                        {"mkv->mp4", "mkv-mp4", false, "mp4"},
                        {"ts->mp4", "ts-mp4", true, "mp4"}};
    for (const Case &c : all) {
        if (cases.find(c.key) == std::string::npos)
            continue;
        if (!run_case(c, self, c.ts_input ? ts : mkv, runs))
            return 1;
        std::fflush(stdout);
    }
    return 0;
}
