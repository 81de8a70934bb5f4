// Helpers of the benchmarks: wall time, running a program as a child
// process (exit status, wall time, peak RSS, CPU time, context switches) and
// medians.
#pragma once

#include <fcntl.h>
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
// system, seconds) and the context switches (voluntary + involuntary) of all
// its threads; `quiet` sends its standard output to /dev/null.
inline int run(const std::vector<std::string> &args, double *wall, long *maxrss_kib, double *cpu_s = nullptr,
               long *switches = nullptr, bool quiet = false)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int fd = open("/dev/null", O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(127);
            close(fd);
        }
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
    if (switches)
        *switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The vidra to time: $BENCH_VIDRA when set (to compare two builds), else
// the one built with the benchmark.
inline std::string vidra_exe(const char *built)
{
    const char *v = getenv("BENCH_VIDRA");
    return v && *v ? v : built;
}

// The temporary folder ($TMPDIR unless empty, else /tmp).
inline std::string temp_dir()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A fixture of `seconds` of 1280x720 30 fps H.264 with 48 kHz stereo AAC,
// made once by the test-media tool into the temporary folder as
// <stem>_<seconds>s.mkv and kept; `extra` are more test-media settings (e.g.
// a second audio stream). "" when it cannot be made.
inline std::string fixture_720p(const char *testmedia, const std::string &stem, double seconds,
                                const std::vector<std::string> &extra = {})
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
    std::vector<std::string> args = {testmedia, path, "d=" + std::to_string(seconds), "v=libx264", "s=1280x720",
                                     "r=30", "g=60", "a=aac", "ar=48000", "ac=2"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (run(args, &w, &rss) != 0) {
        std::fprintf(stderr, "cannot make the fixture\n");
        return {};
    }
    return path;
}

} // namespace test_support
