// Helpers of the benchmarks: wall time, running a program as a child
// process (exit status, wall time, peak RSS) and medians.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a program (a bare name is looked up in PATH); returns its exit status,
// the wall time, the peak RSS (KiB) and, when asked, the CPU time (user +
// system, seconds).
inline int run(const std::vector<std::string> &args, double *wall, long *maxrss_kib, double *cpu_s = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    *wall = now_s() - t0;
    *maxrss_kib = ru.ru_maxrss;
    if (cpu_s)
        *cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The temporary folder ($TMPDIR unless empty, else /tmp).
inline std::string temp_dir()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A fixture of `seconds` of 1280x720 30 fps H.264 with 48 kHz stereo AAC,
// made once by the test-media tool into the temporary folder as
// <stem>_<seconds>s.mkv and kept. "" when it cannot be made.
inline std::string fixture_720p(const char *testmedia, const std::string &stem, double seconds)
{
    const std::string path = temp_dir() + "/" + stem + "_" + std::to_string(int(seconds)) + "s.mkv";
    if (access(path.c_str(), R_OK) == 0)
        return path;
    if (!testmedia || !*testmedia) {
        std::fprintf(stderr, "no test-media tool in this build: give an input file\n");
        return {};
    }
    std::fprintf(stderr, "synthesising %s ...\n", path.c_str());
    double w;
    long rss;
    if (run({testmedia, path, "d=" + std::to_string(seconds), "v=libx264", "s=1280x720", "r=30", "g=60", "a=aac",
             "ar=48000", "ac=2"},
            &w, &rss) != 0) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return {};
    }
    return path;
}

} // namespace test_support
