// Benchmark: `vidra -i in.mkv -map 0 -c copy out.{mp4,mkv}` against a bare
// single-threaded libavformat remux loop doing the same work (run as a
// process of its own, like vidra). Not a test;
// run by hand:
//   bench_remux [seconds=180] [runs=3] [input.mkv]
// Without an input it synthesises `seconds` of 1280x720 H.264 with AAC audio
// (this takes a while once; the file is kept in the temporary folder).
#include "clikit/media_libs.h"
#include "bench/support/bench_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::median;
using test_support::run;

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

} // namespace

int main(int argc, char **argv)
{
    // Child mode: the bare loop in a process of its own, so that both sides
    // pay for process start and library loading.
    if (argc == 4 && !strcmp(argv[1], "--bare")) {
        int ret = bare_remux(argv[2], argv[3]);
        if (ret < 0)
            std::fprintf(stderr, "bare loop failed: %s\n", vd::err_text(ret).c_str());
        return ret < 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 180;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    char self_buf[4096] = {};
    if (readlink("/proc/self/exe", self_buf, sizeof(self_buf) - 1) <= 0)
        return 1;
    const std::string self = self_buf;
    const std::string tmp = test_support::temp_dir();
    const std::string input = argc > 3 ? argv[3] : test_support::fixture_720p(TESTMEDIA_EXE, "bench_remux", seconds);
    if (input.empty())
        return 2;
    for (const char *ext : {"mp4", "mkv"}) {
        const std::string out = tmp + "/bench_remux_out." + ext;
        std::vector<double> bare, vidra;
        long rss = 0;
        for (int r = 0; r < runs; r++) {
            double w;
            long m;
            if (run({self, "--bare", input, out}, &w, &m) != 0)
                return 1;
            bare.push_back(w);
            int st = run({VIDRA_EXE, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
                          "-i", input, "-map", "0", "-c", "copy", out},
                         &w, &m);
            if (st != 0) {
                std::fprintf(stderr, "vidra failed with status %d\n", st);
                return 1;
            }
            vidra.push_back(w);
            rss = std::max(rss, m);
        }
        const double b = median(bare), v = median(vidra);
        const double bmin = *std::min_element(bare.begin(), bare.end());
        const double vmin = *std::min_element(vidra.begin(), vidra.end());
        std::printf("mkv->%s: median bare loop %.3f s, vidra %.3f s (%.3fx); best %.3f s vs %.3f s (%.3fx); "
                    "aim <= 1.05x; vidra peak RSS %ld KiB\n",
                    ext, b, v, v / b, bmin, vmin, vmin / bmin, rss);
        unlink(out.c_str());
    }
    return 0;
}
