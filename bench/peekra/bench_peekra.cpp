// Benchmark: peekra against bare loops of the same libraries and against
// mediainfo, each run as a process with its output thrown away:
//   1. -show_format -show_streams  vs  open + stream info + print  vs  mediainfo
//   2. -show_packets -of compact   vs  a read loop that counts packets (a file of
//      many small packets: 64x48 video at 100 fps and audio)
//   3. -show_frames                vs  a read and decode loop
// over files written by the tests' fixture writer. Not a test; run by hand:
//   bench_peekra [seconds=60] [runs=5] [workdir=.]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "tests/support/fixture_writer.h"

extern char **environ;

namespace {

// Wall time of one run in seconds (stdout and stderr to /dev/null); -1 on failure.
double run_once(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

// The machine is shared: the commands of one comparison run in turn, and
// each one's fastest run is kept (the least disturbed one).
std::vector<double> fastest_of(const std::vector<std::vector<std::string>> &commands, int runs)
{
    std::vector<double> best(commands.size(), 1e9);
    for (int i = 0; i < runs; i++)
        for (size_t c = 0; c < commands.size(); c++) {
            double s = run_once(commands[c]);
            if (s < 0) {
                std::fprintf(stderr, "failed: %s\n", commands[c][0].c_str());
                std::exit(1);
            }
            best[c] = std::min(best[c], s);
        }
    return best;
}

long count_packets(const std::string &file)
{
    std::string cmd = std::string(BARE_EXE) + " count '" + file + "'";
    FILE *p = popen(cmd.c_str(), "r");
    long n = 0;
    if (p && std::fscanf(p, "%ld", &n) != 1)
        n = 0;
    if (p)
        pclose(p);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string dir = argc > 3 ? argv[3] : ".";
    const std::string file = dir + "/bench_720p.mkv";

    test_support::FixtureSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.fps = 25;
    spec.frames = seconds * 25;
    spec.vcodec = "mpeg4";
    spec.acodec = "mp2";
    std::fprintf(stderr, "writing %s (%d s of 720p mpeg4 + mp2)\n", file.c_str(), seconds);
    std::string err = test_support::write_fixture(file, spec);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    // Many small packets, so that the formatting cost per packet stands out.
    const std::string small = dir + "/bench_packets.mkv";
    test_support::FixtureSpec many;
    many.fps = 100;
    many.frames = seconds * 1000;
    err = test_support::write_fixture(small, many);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const long packets = count_packets(small);
    const std::string P = PEEKRA_EXE, B = BARE_EXE;

    auto t = fastest_of({{P, "-v", "quiet", "-show_format", "-show_streams", file},
                         {B, "probe", file},
                         {"mediainfo", "--Output=JSON", file},
                         {P, "-hide_banner", "-version"}},
                        runs);
    double probe = t[0], bare_probe = t[1], mediainfo = t[2];
    std::printf("start-up: peekra -version %.4f s\n", t[3]);
    std::printf("probe: peekra %.4f s, bare %.4f s (ratio %.3f), mediainfo %.4f s\n", probe, bare_probe,
                probe / bare_probe, mediainfo);

    t = fastest_of({{P, "-v", "quiet", "-show_packets", "-of", "compact", small}, {B, "count", small}}, runs);
    double list = t[0], bare_count = t[1];
    std::printf("packets: %ld; peekra -show_packets -of compact %.4f s, bare count %.4f s (ratio %.3f), "
                "%.3f us per packet of formatting\n",
                packets, list, bare_count, list / bare_count, (list - bare_count) * 1e6 / packets);

    t = fastest_of({{P, "-v", "quiet", "-show_frames", file}, {B, "decode", file}}, runs);
    double frames = t[0], bare_decode = t[1];
    std::printf("frames: peekra -show_frames %.4f s, bare decode %.4f s (ratio %.3f, +%.1f%%)\n", frames,
                bare_decode, frames / bare_decode, (frames / bare_decode - 1) * 100);
    std::remove(file.c_str());
    std::remove(small.c_str());
    return 0;
}
