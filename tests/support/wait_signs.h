// Waiting for a sign instead of for a time: a condition that comes true, a
// thread of this process asleep in a wait, a child process that has set up
// its handler of a signal, a file that has reached a size. Every wait has a
// time limit, only as a generous upper bound for a loaded machine.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <filesystem>

namespace test_support {

constexpr std::chrono::milliseconds kSignWait{30000};

// Waits until cond() holds or the limit passes. -> cond().
inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = kSignWait)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The kernel's id of the calling thread.
inline pid_t this_thread_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The state letter of thread `tid` of this process (R, S, D, ...), 0 when unknown.
inline char thread_state(pid_t tid)
{
    FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char line[512] = {};
    const bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    const char *paren = got ? strrchr(line, ')') : nullptr; // the name may hold spaces
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

// Waits until the thread whose id `tid` receives (0 until the thread has
// stored it) is asleep in the kernel: the sign that it reached the wait the
// test expects it to block in. -> whether it did in time.
inline bool wait_thread_asleep(const std::atomic<pid_t> &tid, std::chrono::milliseconds limit = kSignWait)
{
    return wait_until([&] { return tid.load() && thread_state(tid.load()) == 'S'; }, limit);
}

// A hexadecimal mask of process `pid`'s /proc status ("SigCgt:", "ShdPnd:"
// ...), 0 when not found.
inline unsigned long long proc_status_mask(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size()), nullptr, 16);
    return 0;
}

// Whether process `pid` has a handler of `sig` installed (SigCgt in /proc).
inline bool catches_signal(pid_t pid, int sig)
{
    return proc_status_mask(pid, "SigCgt:") >> (sig - 1) & 1;
}

// Whether `sig`, sent to process `pid`, is still pending (ShdPnd in /proc):
// no thread has taken it yet.
inline bool signal_pending(pid_t pid, int sig)
{
    return proc_status_mask(pid, "ShdPnd:") >> (sig - 1) & 1;
}

// Waits until process `pid` catches `sig`. -> whether it did in time.
inline bool wait_catches_signal(pid_t pid, int sig, std::chrono::milliseconds limit = kSignWait)
{
    return wait_until([&] { return catches_signal(pid, sig); }, limit);
}

// The size of a file, -1 when it is missing.
inline int64_t file_size(const std::string &path)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

} // namespace test_support
