// One interrupt or terminate signal during a paced read (-re) ends the
// reading: copy and encode, with the input looped 0, 100 and endless times.
// The output, read back by mkvmerge, ends about where the reading was when
// the signal came, and the status is 255.
#include "tests/support/run_tool.h"
#include "tests/support/vidra_run.h"
#include "vidra_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::Child;

// The container duration mkvmerge reads from a Matroska file, in seconds;
// -1 when it reads none.
double mkv_duration(const std::string &path)
{
    const std::string json = test_support::shell_output("mkvmerge -J '" + path + "'");
    const std::string key = "\"duration\": ";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return -1;
    return std::stod(json.substr(at + key.size())) / 1e9;
}

// out_time_us of the last complete block of a -progress file; -1 before
// the first block with a time.
long long last_out_time_us(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    long long block = -1, last = -1;
    while (std::getline(in, line)) {
        if (line.rfind("out_time_us=", 0) == 0 && line != "out_time_us=N/A")
            block = std::stoll(line.substr(12));
        else if (line.rfind("progress=", 0) == 0)
            last = block;
    }
    return last;
}

// The pacing never lets the reading run further ahead of the wall clock
// since its start than this initial burst (-readrate_initial_burst).
constexpr double kBurst = 0.5;
// What may lie beyond the last packet read: its duration, rounding.
constexpr double kMargin = 0.25;

} // namespace

TEST(VidraInterrupt, OneSignalEndsAPacedReading)
{
    if (!test_support::have_tool("mkvmerge"))
        GTEST_SKIP() << "mkvmerge is not installed";
    test_support::TempDir dir;
    // 20 s: far longer than the reading before a signal, even when a loaded
    // machine starts the child slowly.
    const std::string in =
        test_support::make_fixture(dir, "in.mkv", {"d=20", "s=64x48", "r=25", "a=aac"});

    struct Case {
        const char *loop;
        std::vector<std::string> codecs;
        int sig;
    } cases[] = {
        {"0", {"-c", "copy"}, SIGINT},
        {"100", {"-c", "copy"}, SIGTERM},
        {"-1", {"-c", "copy"}, SIGINT},
        {"0", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy"}, SIGTERM},
        {"100", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy"}, SIGINT},
        {"-1", {"-c:v", "mpeg4", "-c:a", "copy"}, SIGTERM},
    };
    for (const Case &tc : cases) {
        const std::string what = std::string("-stream_loop ") + tc.loop + " " + tc.codecs[1] +
                                 (tc.sig == SIGINT ? " SIGINT" : " SIGTERM");
        const std::string out = dir.file("out.mkv");
        const std::string progress = dir.file("progress.txt");
        std::remove(progress.c_str());
        std::vector<std::string> args = {"-nostdin", "-y", "-stream_loop", tc.loop, "-re", "-i", in,
                                         "-map", "0"};
        args.insert(args.end(), tc.codecs.begin(), tc.codecs.end());
        args.insert(args.end(), {"-progress", progress, "-stats_period", "0.1", out});

        const auto spawned = std::chrono::steady_clock::now();
        Child c(args);
        // The sign that the reading runs: a progress block with packets
        // muxed. The time it gives is reached at the latest by the signal.
        long long at_us = -1;
        ASSERT_TRUE(c.wait_until([&] { return (at_us = last_out_time_us(progress)) > 0; }))
            << what << "\n" << c.err();
        c.signal(tc.sig);
        const double since_spawn =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();

        EXPECT_EQ(c.finish(), 255) << what << "\n" << c.err();
        EXPECT_NE(c.err().find("Exiting normally, received signal " + std::to_string(tc.sig) + ".\n"),
                  std::string::npos)
            << what << "\n" << c.err();

        // At the signal the reading stood between the time last reported and
        // the pacing's limit (the burst plus the wall time since the start,
        // at rate 1); the outputs hold all of that and nothing read later.
        const double at = at_us / 1e6;
        const double limit = kBurst + since_spawn + kMargin;
        const double got = mkv_duration(out);
        EXPECT_GE(got, at - 0.05) << what << ": the output lost what was muxed\n" << c.err();
        EXPECT_LE(got, limit) << what << ": the reading went on after the signal\n" << c.err();
    }
}
