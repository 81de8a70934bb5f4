// A vidra child process for the tests that talk to it while it converts:
// its standard input on a pipe, its standard error collected, and the signs
// that it has got somewhere (a line on standard error, its signal handlers
// in /proc/PID/status, a delivered signal). Time limits are upper bounds.
#pragma once

#include "tests/support/run_tool.h"
#include "tests/support/wait_signs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_support {

// Longest wait for anything a child should do; far beyond any run on a
// loaded machine.
constexpr std::chrono::seconds kChildLimit{60};

class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        args.insert(args.begin(), {VIDRA_PATH, "-hide_banner"});
        int in[2], err[2];
        if (pipe(in) || pipe(err))
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            close(in[1]);
            close(err[0]);
            test_support::exec_in_child(args, {}, {});
        }
        close(in[0]);
        close(err[1]);
        stdin_ = in[1];
        stderr_ = err[0];
    }
    ~Child()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        if (stderr_ >= 0)
            close(stderr_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string &keys) { (void)!write(stdin_, keys.data(), keys.size()); }
    void close_stdin()
    {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }

    // Collects standard error until cond holds; false when the child closed
    // its standard error (it ends) first or the limit passed.
    bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = kChildLimit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (err_eof_ || std::chrono::steady_clock::now() > end)
                return cond();
            read_some(10);
        }
        return true;
    }

    // Reads standard error until text appears.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = kChildLimit)
    {
        return wait_until([&] { return err_.find(text) != std::string::npos; }, limit);
    }

    // The child has a handler for sig (its SigCgt mask in /proc/PID/status).
    bool catches(int sig) const { return test_support::catches_signal(pid_, sig); }
    // sig, sent to the process, is no longer pending: a thread has taken it.
    bool delivered(int sig) const { return !test_support::signal_pending(pid_, sig); }

    // The system call the child's main thread waits in (/proc/PID/syscall),
    // -1 while it runs or when unknown.
    long syscall_waiting() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        long nr = -1;
        return in >> nr ? nr : -1;
    }

    // Sends sig and waits until the child has taken it, so that a second
    // one of the same kind is not merged with it.
    bool signal_and_wait(int sig)
    {
        signal(sig);
        return wait_until([&] { return delivered(sig); });
    }

    // Exit status (128 + signal when killed), standard error read to its end.
    int finish(std::chrono::milliseconds limit = kChildLimit)
    {
        const bool ended = wait_until([&] { return err_eof_; }, limit);
        if (!ended) {
            ADD_FAILURE() << "the child did not end in time; killed";
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &err() const { return err_; }

private:
    // Waits up to timeout_ms for standard error; sets err_eof_ at its end.
    void read_some(int timeout_ms)
    {
        struct pollfd pfd = {stderr_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return;
        char buf[4096];
        ssize_t n = read(stderr_, buf, sizeof(buf));
        if (n <= 0)
            err_eof_ = true;
        else
            err_.append(buf, n);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stderr_ = -1;
    bool err_eof_ = false;
    bool waited_ = false;
    std::string err_;
};

} // namespace test_support
