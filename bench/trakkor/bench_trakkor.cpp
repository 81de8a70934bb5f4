// Benchmark: trakkor end to end over a long synthesised recording (hours of
// 18 Hz GPS in several chapters). Not a test; run by hand:
//   bench_trakkor [hours=3] [chapters=6] [runs=5]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/gps_payload.h"
#include "tests/support/mp4_writer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

// Writes the chapters as MP4 files into a temporary folder, then times the program on the first of
// them, run after run, through the shell. The GPX is read from the same folder after the last run,
// and its points are counted for the report.
int main(int argc, char **argv)
{
    const double hours = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int chapters = argc > 2 ? std::atoi(argv[2]) : 6;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    // The negated test also turns away NaN, and text that atof reads as 0. The file names have two
    // digits for the chapter, hence 99.
    if (!(hours > 0) || chapters < 1 || chapters > 99 || runs < 1) {
        std::fprintf(stderr, "usage: bench_trakkor [hours] [chapters 1-99] [runs]\n");
        return 2;
    }
    constexpr int kRate = 18;           // rows per payload
    constexpr double kPayload = 1.001;  // seconds per payload
    const int payloads_total = int(hours * 3600 / kPayload);
    // Rounded up so that chapters are equally long: 3 h make 10789 payloads, so 6 chapters get
    // 1799 each, 10794 in all.
    const int per_chapter = (payloads_total + chapters - 1) / chapters;

    test_support::TempDir dir;
    long long rows = 0;
    size_t bytes = 0;
    for (int c = 0; c < chapters; ++c) {
        std::vector<test_support::Bytes> data;
        for (int p = 0; p < per_chapter; ++p) {
            test_support::GpsStream s;
            for (int j = 0; j < kRate; ++j) {
                // Row number over the whole recording, so the track runs on across chapters: the
                // second one starts at row 1799 * 18 = 32382. Only the height starts again with
                // each payload.
                const double k = double((c * per_chapter + p) * kRate + j);
                s.rows.push_back({47.0 + 1e-6 * k, 8.0 + 1.5e-6 * k, 400 + 0.01 * j});
            }
            rows += kRate;
            data.push_back(test_support::gps_payload(s));
        }
        test_support::Mp4Options o;
        // Each chapter starts when the one before it ends, cut to whole seconds: 1799 * 1.001
        // gives 1800 for the second.
        o.creation = test_support::kEpoch1904 + 1714558830 + uint64_t(c * per_chapter * kPayload);
        o.samples_per_chunk = 4;
        const auto f = test_support::build_mp4(data, o);
        bytes += f.bytes.size();
        char name[32];
        std::snprintf(name, sizeof name, "GH%02d0042.MP4", c + 1);
        if (!test_support::write_file(dir.file(name), f.bytes))
            return 1;
    }

    // The quotes keep a path with spaces in one piece.
    const std::string cmd = std::string("'") + TRAKKOR_EXE + "' '" + dir.file("GH010042.MP4") + "' >/dev/null";
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        // The time includes starting the shell and the program.
        const int rc = std::system(cmd.c_str());
        const auto t1 = std::chrono::steady_clock::now();
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
            std::fprintf(stderr, "trakkor failed\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const std::string gpx = test_support::read_file(dir.file("GH010042.gpx"));
    size_t points = 0;
    // Stepping one character on keeps find from returning the same match again.
    for (size_t at = 0; (at = gpx.find("<trkpt ", at)) != std::string::npos; ++at)
        ++points;
    std::sort(ms.begin(), ms.end());
    std::printf("recording: %.2f h, %d chapters, %d payloads, %lld rows, %.1f MB of MP4\n", hours, chapters,
                per_chapter * chapters, rows, bytes / 1e6);
    std::printf("output: %zu points, %.1f MB of GPX\n", points, gpx.size() / 1e6);
    // With an even number of runs the median is the upper of the middle two. The rate rests on it:
    // 194292 rows in 100 ms are 1.94 M rows/s.
    std::printf("trakkor end to end: best %.1f ms, median %.1f ms over %d runs (%.2f M rows/s)\n", ms.front(),
                ms[ms.size() / 2], runs, rows / (ms[ms.size() / 2] / 1000) / 1e6);
    return 0;
}
