// Raw console input on a pseudo-terminal: keys arrive one at a time and
// unechoed, and the terminal gets its mode back at exit and after a crash
// signal. Also the console's small text helpers.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dede/io.h"

namespace {

// A child whose standard input is the slave side of a fresh pty. The parent
// keeps both sides to look at the terminal mode; the child writes one byte
// on the ready pipe once it is in raw mode.
class PtyChild {
public:
    template <class Body> explicit PtyChild(Body body)
    {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(tcgetattr(slave_, &before_), 0);
        EXPECT_EQ(pipe(ready_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(slave_, 0);
            close(master_);
            close(ready_[0]);
            body(ready_[1]);
            _exit(5);
        }
        close(ready_[1]);
    }
    ~PtyChild()
    {
        close(ready_[0]);
        close(master_);
        close(slave_);
    }
    bool wait_ready() const
    {
        char byte;
        return read(ready_[0], &byte, 1) == 1;
    }
    int wait() const
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        return status;
    }
    struct termios now() const
    {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }
    bool restored() const
    {
        const struct termios t = now();
        return t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag
               && t.c_cc[VMIN] == before_.c_cc[VMIN] && t.c_cc[VTIME] == before_.c_cc[VTIME];
    }
    const struct termios &before() const { return before_; }
    int master() const { return master_; }
    pid_t pid() const { return pid_; }

private:
    int master_ = -1, slave_ = -1, ready_[2] = {-1, -1};
    pid_t pid_ = -1;
    struct termios before_ {};
};

void signal_ready(int fd)
{
    if (write(fd, "r", 1) != 1)
        _exit(3);
}

TEST(Console, RawModeReadsSingleKeysAndExitRestoresTheTerminal)
{
    PtyChild child([](int ready) {
        term_init();
        signal_ready(ready);
        int keys[2] = {0, 0};
        for (int n = 0, tries = 0; n < 2 && tries < 250; tries++) {
            const int k = term_read();
            if (k != 0)
                keys[n++] = k;
        }
        std::exit(keys[0] == 'a' && keys[1] == 'b' && mode == 1 ? 0 : 4);
    });
    ASSERT_TRUE(child.before().c_lflag & ICANON);
    ASSERT_TRUE(child.wait_ready());
    const struct termios raw = child.now();
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    EXPECT_TRUE(raw.c_lflag & ISIG);  // Ctrl-C still interrupts
    EXPECT_EQ(raw.c_iflag, child.before().c_iflag);
    ASSERT_EQ(write(child.master(), "ab", 2), 2);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(child.restored());
}

TEST(Console, CrashSignalRestoresTheTerminalAndStillKills)
{
    for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
        PtyChild child([sig](int ready) {
            signal(sig, abnormal_exit_handler);
            term_init();
            signal_ready(ready);
            for (;;)
                pause();
        });
        ASSERT_TRUE(child.wait_ready());
        EXPECT_FALSE(child.now().c_lflag & ICANON);
        kill(child.pid(), sig);
        const int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(child.restored()) << sig;
    }
}

TEST(Console, WithoutATerminalRawModeIsOnlyRecorded)
{
    // Standard input from a pipe with nothing in it: no key, a 0 after the wait.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        term_init();
        const int k = term_read();
        const int recorded = mode;
        term_exit();
        _exit(k == 0 && recorded == 1 && mode == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Console, TextHelpers)
{
    struct Case {
        const char *in;
        std::string chomped, trimmed, unquoted;
    };
    const Case cases[] = {
        {"line\r\n", "line", "line", "line\r\n"},
        {"  padded \t\n", "  padded \t", "padded", "  padded \t\n"},
        {"\"quoted\" tail", "\"quoted\" tail", "\"quoted\" tail", "quoted"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        std::string a = c.in, b = c.in, d = c.in;
        EXPECT_EQ(chomp(a.data()), c.chomped) << c.in;
        EXPECT_EQ(trim(b.data()), c.trimmed) << c.in;
        EXPECT_EQ(strip_quotes(d.data()), c.unquoted) << c.in;
    }
}

} // namespace
