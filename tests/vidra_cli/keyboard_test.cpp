// Keyboard commands read from standard input: a pipe (with bytes, at end of
// input) and a pseudo-terminal (single keys, no echo, the terminal restored
// afterwards, also after an abort).
#include "cli_helpers.h"
#include "tests/support/log_capture.h"
#include "vidra/vidra_main_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using test_support::LogCapture;

namespace {

// Standard input replaced by another descriptor while an instance lives.
class StdinSwap {
public:
    // Keeps a duplicate of the real standard input for the destructor. dup2 makes descriptor 0
    // independent of fd, so the caller may close fd while the swap is alive.
    explicit StdinSwap(int fd) : saved_(dup(STDIN_FILENO))
    {
        dup2(fd, STDIN_FILENO);
        // The reset follows the change of descriptor 0, here and in the destructor, so that the
        // keyboard code starts afresh on the new input.
        keyboard_reset_for_tests();
    }
    ~StdinSwap()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        keyboard_reset_for_tests();
    }

private:
    int saved_;
};

// Closes both ends when it goes out of scope. Tests declare it before StdinSwap, so it is
// destroyed after standard input has been put back.
struct Pipe {
    int fd[2] = {-1, -1};
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which GoogleTest
    // does not support in a constructor.
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        close_write();
        if (fd[0] >= 0)
            close(fd[0]);
    }
    void write_text(const std::string &s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
    void close_write()
    {
        if (fd[1] >= 0)
            close(fd[1]);
        // The -1 marks the end as closed, so the destructor does not close the same number again
        // after a test has called this.
        fd[1] = -1;
    }
};

// Longest wait for a sign of a child or of the reader; far beyond any run on
// a loaded machine.
constexpr std::chrono::seconds kLimit{60};

// Monotonic-clock stamps far enough apart for every poll.
int64_t next_poll()
{
    // Shared by all tests, so the stamps keep growing from one test to the next. A step of 200 ms
    // is twice the shortest interval between two polls.
    static int64_t t = 1000000;
    return t += 200000;
}

} // namespace

TEST(Keyboard, QuitFromAPipe)
{
    Pipe p;
    StdinSwap swap(p.fd[0]);
    LogCapture log(AV_LOG_INFO);
    EXPECT_EQ(check_keyboard_interaction(next_poll()), 0);  // nothing waiting
    // Each poll takes one key: the first consumes the x and ignores it, and the q is left for the
    // second.
    p.write_text("xq");
    EXPECT_EQ(check_keyboard_interaction(next_poll()), 0);  // unknown key
    int64_t t = next_poll();
    EXPECT_EQ(check_keyboard_interaction(t), AVERROR_EXIT);
    EXPECT_TRUE(log.contains("\n\n[q] command received. Exiting.\n\n"));
}

TEST(Keyboard, AtMostOnePollPer100ms)
{
    Pipe p;
    StdinSwap swap(p.fd[0]);
    p.write_text("qq");
    int64_t t = next_poll();
    EXPECT_EQ(check_keyboard_interaction(t), AVERROR_EXIT);
    // The refused poll neither reads a key nor restarts the interval: the limit still counts from
    // t, so the poll at t + 100000 gets the second q.
    EXPECT_EQ(check_keyboard_interaction(t + 99999), 0);  // too early: the second q waits
    EXPECT_EQ(check_keyboard_interaction(t + 100000), AVERROR_EXIT);
}

TEST(Keyboard, VerbosityKeys)
{
    Pipe p;
    StdinSwap swap(p.fd[0]);
    int level = av_log_get_level();
    // One key for each poll: level + 10, back to level, then level + 10 again.
    p.write_text("+-+");
    check_keyboard_interaction(next_poll());
    EXPECT_EQ(av_log_get_level(), level + 10);
    check_keyboard_interaction(next_poll());
    check_keyboard_interaction(next_poll());
    EXPECT_EQ(av_log_get_level(), level + 10);
    // The log level is global to the process, so it is put back for the tests that follow.
    av_log_set_level(level);
}

TEST(Keyboard, CommandLines)
{
    struct Case {
        std::string input;
        bool close_after;
        const char *message;
    };
    const Case cases[] = {
        {"call 5\n", false,
         "Parse error, at least 3 arguments were expected, only 2 given in string 'all 5'\n"},
        {"c", true, "only 0 given in string ''\n"},  // end of input at once
        {"call", true, "only 1 given in string 'all'\n"},
        {"Call -1 ping\r", false, "Processing command target:all time:-1.000000 command:ping arg:"},
        {"c" + std::string(5000, 'x'), true, "only 1 given in string 'xxxx"},
    };
    for (const Case &c : cases) {
        Pipe p;
        StdinSwap swap(p.fd[0]);
        LogCapture log(AV_LOG_DEBUG);
        std::thread writer([&] {
            p.write_text(c.input);
            if (c.close_after)
                p.close_write();
        });
        // Poll as the main loop would until the command was handled; the
        // limit only bounds a reader that hangs.
        const auto end = std::chrono::steady_clock::now() + kLimit;
        int ret = 0;
        while (!log.contains("given") && !log.contains("Processing") &&
               std::chrono::steady_clock::now() < end) {
            ret = check_keyboard_interaction(next_poll());
            usleep(2000);
        }
        writer.join();
        EXPECT_EQ(ret, 0);
        EXPECT_TRUE(log.contains(c.message)) << c.input.substr(0, 20) << ": " << log.text().substr(0, 200);
    }
}

TEST(Keyboard, FileOrNothingOnStdinGivesNoKeys)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reading /dev/null gives end of input at once, which must count as no key and not as an
    // error.
    StdinSwap swap(fd);
    close(fd);
    EXPECT_EQ(check_keyboard_interaction(next_poll()), 0);
}

namespace {

// Runs body in a child whose controlling terminal is the pty's slave; the
// parent gets the master. Returns the child's pid.
pid_t fork_on_pty(int *master, void (*body)())
{
    // forkpty makes the slave the child's controlling terminal and its standard input, output and
    // error, so what the child prints can be read from the master.
    pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        keyboard_reset_for_tests();
        body();
        // _exit ends the child without running the exit handlers and the remaining tests copied
        // from the parent.
        _exit(0);
    }
    return pid;
}

bool canonical_echo(int master)
{
    struct termios t {};
    // On Linux, asking the master gives the settings of the slave, so the parent can watch the
    // mode the child has set.
    tcgetattr(master, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Reads the master until text appears (false when the limit passes).
bool wait_for(int master, const std::string &text)
{
    std::string seen;
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            seen.append(buf, n);
            if (seen.find(text) != std::string::npos)
                return true;
        }
    }
    return false;
}

// In the child: waits until the parent has looked at the terminal and
// sends a byte (read in raw mode, no newline needed).
void wait_for_parent()
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count()));
    char c;
    (void)!read(STDIN_FILENO, &c, 1);
}

void quit_on_key()
{
    // Poll like the main loop until q arrives; report the terminal mode.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
        if (check_keyboard_interaction(av_gettime_relative() + i * 200000) == AVERROR_EXIT) {
            struct termios t {};
            tcgetattr(STDIN_FILENO, &t);
            bool raw = !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO) && (t.c_lflag & ISIG);
            term_exit();
            _exit(raw ? 0 : 2);
        }
        if (i == 0)
            fprintf(stdout, "READY\n"), fflush(stdout);
        usleep(10000);
    }
    _exit(3);
}

void abort_in_raw_mode()
{
    check_keyboard_interaction(av_gettime_relative());
    fprintf(stdout, "READY\n");
    fflush(stdout);
    wait_for_parent();
    abort();
}

void hard_exit_in_raw_mode()
{
    term_init();
    check_keyboard_interaction(av_gettime_relative());
    fprintf(stdout, "READY\n");
    fflush(stdout);
    wait_for_parent();
    for (int i = 0; i < 4; i++)
        raise(SIGINT);
    _exit(0);
}

} // namespace

TEST(Keyboard, TerminalRestoredOnTheHardExit)
{
    int master = -1;
    pid_t pid = fork_on_pty(&master, hard_exit_in_raw_mode);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(master, "READY"));
    EXPECT_FALSE(canonical_echo(master));
    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(wait_for(master, "Received > 3 system signals, hard exiting"));
    int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 123) << status;
    EXPECT_TRUE(canonical_echo(master));
    close(master);
}

TEST(Keyboard, PseudoTerminalSingleKeysAndRestore)
{
    int master = -1;
    pid_t pid = fork_on_pty(&master, quit_on_key);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(master, "READY"));
    EXPECT_FALSE(canonical_echo(master));  // keys one by one while it runs
    ASSERT_EQ(write(master, "q", 1), 1);    // no newline needed
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(canonical_echo(master));
    close(master);
}

TEST(Keyboard, TerminalRestoredAfterAnAbort)
{
    int master = -1;
    pid_t pid = fork_on_pty(&master, abort_in_raw_mode);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(master, "READY"));
    EXPECT_FALSE(canonical_echo(master));
    ASSERT_EQ(write(master, "x", 1), 1);
    int status = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_TRUE(canonical_echo(master));
    close(master);
}

TEST(Signals, CountAndInterruptCallback)
{
    // term_init replaces the handlers for these signals, so the old ones are saved first and put
    // back at the end.
    struct sigaction saved_int {}, saved_term {};
    sigaction(SIGINT, nullptr, &saved_int);
    sigaction(SIGTERM, nullptr, &saved_term);
    term_init();
    received_nb_signals = 0;
    received_sigterm = 0;
    transcode_init_done = 0;
    EXPECT_EQ(int_cb.callback(int_cb.opaque), 0);
    raise(SIGTERM);
    EXPECT_EQ(received_nb_signals.load(), 1);
    EXPECT_EQ(received_sigterm.load(), SIGTERM);
    // The callback interrupts once the signal count exceeds transcode_init_done: 1 > 0 here, not 1
    // > 1 after the launch, and again 2 > 1 after the second signal.
    EXPECT_EQ(int_cb.callback(nullptr), 1);  // before the launch one signal interrupts I/O
    transcode_init_done = 1;
    EXPECT_EQ(int_cb.callback(nullptr), 0);  // after it, two are needed
    raise(SIGINT);
    // Despite its name, the variable holds the number of the latest signal, whichever it was.
    EXPECT_EQ(received_sigterm.load(), SIGINT);
    EXPECT_EQ(int_cb.callback(nullptr), 1);
    received_nb_signals = 0;
    received_sigterm = 0;
    transcode_init_done = 0;
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

TEST(SignalsDeathTest, FourthSignalExitsAt123)
{
    // The statement runs in a child process, so its exit does not end the test program. The
    // pattern is anchored at both ends, so nothing else may appear on standard error.
    EXPECT_EXIT(
        {
            term_init();
            for (int i = 0; i < 4; i++)
                raise(SIGINT);
            _exit(0);
        },
        ::testing::ExitedWithCode(123), "^Received > 3 system signals, hard exiting\n$");
}
