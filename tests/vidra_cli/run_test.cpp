// vidra while it converts: q on the keyboard, interrupts (one ends the run
// with the outputs finished, four end it at once), an interrupt while the
// inputs are still being opened, and a command line cut by the end of
// input. These need the input and output stages; until they exist the tests
// are skipped.
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A child vidra with its standard input on a pipe and its standard error
// collected.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        // args is a by-value copy, so the program path and -hide_banner can be put in front
        // without touching the caller's list, such as the shared endless one.
        args.insert(args.begin(), {VIDRA_PATH, "-hide_banner"});
        int in[2], err[2];
        if (pipe(in) || pipe(err))
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child's three standard streams are replaced before exec: input and errors go
            // through the pipes, and normal output is thrown away.
            dup2(in[0], 0);
            dup2(err[1], 2);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            // The child has to drop its copy of the write end. If it kept it, its own standard
            // input would stay open and close_stdin() in the parent could not produce an end of
            // input.
            close(in[1]);
            close(err[0]);
            // These pointers refer to the strings in args, which stay in place until execv takes
            // over. The list must end with a null pointer.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // inherited from the test process; 127 is the shell's status for a command that cannot
            // be run.
            _exit(127);
        }
        // With the parent's copy of the stderr write end closed, read() reports the end once the
        // child side has closed it. finish() depends on that.
        close(in[0]);
        close(err[1]);
        stdin_ = in[1];
        stderr_ = err[0];
    }
    ~Child()
    {
        // After finish() the process is already reaped and its number may belong to another one,
        // so it must not be signalled again.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        if (stderr_ >= 0)
            close(stderr_);
    }

    // The "(void)!" quiets the compiler's warning about an ignored result of write().
    void send(const std::string &keys) { (void)!write(stdin_, keys.data(), keys.size()); }
    void close_stdin()
    {
        if (stdin_ >= 0)
            close(stdin_);
        // Marks the descriptor as closed, so the destructor's later call does not close a number
        // that may have been reused.
        stdin_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }

    // Reads standard error until text appears; false after timeout.
    bool wait_for(const std::string &text, int timeout_ms = 10000)
    {
        // A steady clock, so that a change of the system time neither shortens nor extends the
        // wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The search covers all output collected so far, so text split over two reads is found,
        // and so is text that arrived during an earlier wait.
        while (err_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Waits in slices of 50 ms to look at the deadline regularly. At the end of the stream
            // no more can come, so the last search decides.
            if (!read_some(50))
                return err_.find(text) != std::string::npos;
        }
        return true;
    }

    // Exit status (128 + signal when killed), stderr read to its end.
    int finish(int timeout_ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Stderr is drained before waiting: a child blocked on a full pipe would not exit, and
        // waitpid would then wait for it.
        while (read_some(50) && std::chrono::steady_clock::now() < end) {
        }
        int status = 0;
        // A child that outlives the deadline is killed, so the wait below ends. The test then sees
        // 128 + 9 = 137, which none of them expects.
        if (std::chrono::steady_clock::now() >= end)
            kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &err() const { return err_; }

private:
    // false at the end of standard error
    bool read_some(int timeout_ms)
    {
        struct pollfd pfd = {stderr_, POLLIN, 0};
        // A timeout counts as "not at the end yet" and returns true; the deadlines in the callers
        // bound the loop.
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(stderr_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        err_.append(buf, n);
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stderr_ = -1;
    // Set once finish() has collected the status; from then on the destructor leaves pid_ alone.
    bool waited_ = false;
    std::string err_;
};

// A conversion that runs until stopped: a paced test source copied to the
// null muxer.
const std::vector<std::string> endless = {"-re", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=25",
                                          "-c", "copy", "-f", "null", "-"};

// Runs a short copy, 0.2 s at 25 frames per second, without the keyboard, and tells whether plain
// conversion works at all.
bool converter_runs()
{
    // -1 means not tried yet. The answer is kept, so the probe runs once per test process however
    // many tests ask.
    static int known = -1;
    if (known < 0) {
        auto r = test_support::run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                         "testsrc=size=32x32:rate=25:duration=0.2", "-c", "copy",
                                         "-f", "null", "-"});
        known = r.status == 0;
    }
    return known == 1;
}

// A macro, because a failed ASSERT returns from the function it stands in: inside a helper it
// would leave just the helper and the test would go on. The do-while makes it one statement that
// takes a semicolon.
#define REQUIRE_CONVERTER()                                                                        \
    do {                                                                                           \
        ASSERT_TRUE(converter_runs()) << "a plain stream copy must run first";                     \
    } while (0)

// A local TCP port nobody listens on.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the system to pick a free one; getsockname
    // then tells which.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

} // namespace

TEST(VidraRun, QuitKeyEndsWithStatusZero)
{
    REQUIRE_CONVERTER();
    Child c(endless);
    // The prompt shows that the run has started; the key is sent only after it.
    ASSERT_TRUE(c.wait_for("Press [q] to stop, [?] for help\n")) << c.err();
    c.send("q");
    EXPECT_EQ(c.finish(), 0) << c.err();
    EXPECT_NE(c.err().find("\n\n[q] command received. Exiting.\n\n"), std::string::npos);
}

TEST(VidraRun, OneInterruptFinishesTheOutputsWith255)
{
    REQUIRE_CONVERTER();
    Child c(endless);
    ASSERT_TRUE(c.wait_for("Press [q] to stop")) << c.err();
    c.signal(SIGINT);
    // One interrupt still closes the outputs in order, but the status is 255 and not 0, so a
    // script can tell it from the q key.
    EXPECT_EQ(c.finish(), 255) << c.err();
    EXPECT_NE(c.err().find("Exiting normally, received signal 2.\n"), std::string::npos) << c.err();
}

TEST(VidraRun, InterruptWhileOpeningIsNoSuccess)
{
    REQUIRE_CONVERTER();
    // With listen=1 the input waits for a connection that nobody makes, which holds the program in
    // the opening stage.
    std::string url = "tcp://127.0.0.1:" + std::to_string(free_port()) + "?listen=1";
    Child c({"-i", url, "-f", "null", "-"});
    // The test has no message to wait for at this stage, so a fixed pause gives the child time to
    // reach the blocking open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(), 255) << c.err();
    EXPECT_NE(c.err().find("Exiting normally, received signal 15.\n"), std::string::npos) << c.err();
}

TEST(VidraRun, FourInterruptsExitAtOnce)
{
    REQUIRE_CONVERTER();
    // The output is a FIFO nobody reads: opening it blocks whatever the
    // interrupts say, so every signal is counted.
    test_support::TempDir dir;
    const std::string fifo = dir.file("out.nut");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // -y is needed because the FIFO already exists at the output path.
    Child c({"-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=25", "-c", "copy", "-f", "nut",
             fifo});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The message says "> 3", so the fourth signal is the one that exits. The pauses matter: equal
    // signals still pending are merged into one, and four sent in a burst could count as fewer.
    for (int i = 0; i < 4; i++) {
        c.signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(c.finish(), 123) << c.err();
    EXPECT_NE(c.err().find("Received > 3 system signals, hard exiting\n"), std::string::npos)
        << c.err();
}

TEST(VidraRun, CommandCutByTheEndOfInputDoesNotHang)
{
    REQUIRE_CONVERTER();
    // The source ends by itself after 1.5 s, so the run can finish normally once the cut command
    // has been dealt with.
    Child c({"-re", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=1.5", "-c", "copy",
             "-f", "null", "-"});
    ASSERT_TRUE(c.wait_for("Press [q] to stop")) << c.err();
    // "c" starts the entry of a command, and closing the input right after it leaves that command
    // empty. This is why the message reports 0 arguments in the string ''.
    c.send("c");
    c.close_stdin();
    // A hang would run into the deadline in finish() and give 137 instead of 0.
    EXPECT_EQ(c.finish(), 0) << c.err();
    EXPECT_NE(c.err().find("Parse error, at least 3 arguments were expected, only 0 given in "
                           "string ''\n"),
              std::string::npos)
        << c.err();
}

TEST(VidraRun, TerminalKeysAndRestoredTerminal)
{
    REQUIRE_CONVERTER();
    int master = -1;
    // The child gets a pseudo-terminal as its controlling terminal and for all three standard
    // streams, so messages and keys share the master descriptor. Child cannot be used here, since
    // it offers pipes.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> args = {VIDRA_PATH, "-hide_banner"};
        args.insert(args.end(), endless.begin(), endless.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Asks the master side for the terminal's settings and keeps two bits: line buffering and
    // echo. 0 means both are off.
    auto mode = [&] {
        struct termios t {};
        tcgetattr(master, &t);
        return t.c_lflag & (ICANON | ECHO);
    };
    std::string seen;
    // The prompt and the switch of the terminal mode may come in either order, so the loop waits
    // for both, at most 10 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keys are read one by one (no echo) once the first poll has run.
    while (std::chrono::steady_clock::now() < end &&
           (seen.find("Press [q]") == std::string::npos || mode() != 0)) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            seen.append(buf, n);
        }
    }
    EXPECT_EQ(mode(), 0u) << seen;
    // A lone "q" without a newline reaches the program only because line buffering is off, as just
    // checked.
    ASSERT_EQ(write(master, "q", 1), 1);
    int status = 0;
    // Drain the terminal so the child never blocks writing to it.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            char buf[512];
            if (read(master, buf, sizeof(buf)) <= 0)
                break;
        }
    }
    if (!WIFEXITED(status))
        waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // After the exit both bits must be on again, or the user's shell would be left without echo.
    // The master has to stay open until this is read.
    EXPECT_EQ(mode(), static_cast<tcflag_t>(ICANON | ECHO));
    close(master);
}

// Needs a source that opens, so that the run gets as far as noticing that no output was named.
TEST(VidraRun, InputWithoutOutput)
{
    REQUIRE_CONVERTER();
    auto r = test_support::run_tool({VIDRA_PATH, "-hide_banner", "-f", "lavfi", "-i", "testsrc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("At least one output file must be specified\n"), std::string::npos) << r.err;
}
