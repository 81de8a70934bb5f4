// Benchmark: the cost of formatting one packet record, in process. Reads
// every packet of a file into memory, then prints them all through the
// prober's packet writer with a formatter into standard output (send it to
// /dev/null) and reports CPU microseconds per packet.
//   bench_peekra_format FILE [formatter=compact] [rounds=5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "peekra/peekra_core.h"

namespace {

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *format = argc > 2 ? argv[2] : "compact";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0)
        return 1;
    std::vector<AVPacket *> packets;
    for (AVPacket *pkt = av_packet_alloc(); av_read_frame(ic, pkt) >= 0; pkt = av_packet_alloc())
        packets.push_back(pkt);

    opt_show_packets(nullptr, "show_packets", nullptr);
    compute_print_switches();
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    AVTextOptions options{};
    options.key_filter = key_is_shown;
    options.show_optional_fields = -1;
    if (avtextwriter_create_stdout(&wctx) < 0 ||
        avtext_open_context(&tctx, avtext_find_formatter(format), wctx, nullptr, peekra_sections,
                            PEEKRA_NB_SECTIONS, &options, nullptr) < 0)
        return 1;
    double best = 1e9;
    avtext_section_header(tctx, nullptr, SECTION_ID_ROOT);
    avtext_section_header(tctx, nullptr, SECTION_ID_PACKETS);
    for (int r = 0; r < rounds; r++) {
        double t0 = cpu_seconds();
        for (AVPacket *pkt : packets)
            write_packet(tctx, ic, pkt, pkt->stream_index);
        best = std::min(best, cpu_seconds() - t0);
    }
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
    avtext_close_context(&tctx);
    avtextwriter_close_context(&wctx);
    std::fprintf(stderr, "%zu packets, %s: %.3f us per packet (fastest of %d rounds)\n", packets.size(),
                 format, best * 1e6 / packets.size(), rounds);
    for (AVPacket *&pkt : packets)
        av_packet_free(&pkt);
    avformat_close_input(&ic);
    free_section_selection();
    return 0;
}
