/*
 * Starts a program with fork and execv, collects its two output streams through pipes and folds
 * its wait status into one number. In run_tool the child ties its pipe ends to descriptors 1 and 2
 * and hands over to exec_in_child, which does not return, while the parent reads until both pipes
 * end and only then waits. shell_output takes the shorter way through popen, and tool_path builds
 * on it.
 */
#include "tests/support/run_tool.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

void exec_in_child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd)
{
    // The split is at the first '=', so "A=b=c" sets A to "b=c".
    for (const auto &e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()))
        _exit(126);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from its parent.
    _exit(127);
}

ToolResult run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &cwd)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        exec_in_child(argv, env, cwd);
    }
    // The parent's copies of the write ends must go, or read would never report the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ToolResult r;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds) {
        // Waiting on both pipes at once keeps the child from blocking on a full one while the
        // parent reads the other.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe keeps its slot.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 11 gives 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\n\nb\n" gives "a", "", "b": empty lines stay, but the final newline adds none.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string shell_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string tool_path(const std::string &name)
{
    std::string p = shell_output("command -v '" + name + "' 2>/dev/null");
    while (!p.empty() && (p.back() == '\n' || p.back() == ' '))
        p.pop_back();
    return p;
}

} // namespace test_support
