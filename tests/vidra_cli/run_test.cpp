// vidra while it converts: q on the keyboard, interrupts (one ends the run
// with the outputs finished, four end it at once), an interrupt while the
// inputs are still being opened, and a command line cut by the end of
// input. Every step waits for a sign of the child (a line on its standard
// error, its handlers or a listening socket in /proc), never for a time.
#include "tests/support/run_tool.h"
#include "tests/support/vidra_run.h"
#include "vidra_child.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::Child;
using test_support::kChildLimit;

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

// Someone listens on the local TCP port (a LISTEN row of /proc/net/tcp).
bool port_listening(int port)
{
    char want[16];
    std::snprintf(want, sizeof(want), ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string sl, local, remote, state;
    std::string line;
    std::getline(in, line);  // the heading
    while (in >> sl >> local >> remote >> state) {
        std::getline(in, line);
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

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
    const int port = free_port();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?listen=1";
    Child c({"-i", url, "-f", "null", "-"});
    // The handlers are in place before the inputs open; the open waits for
    // a caller on the port.
    ASSERT_TRUE(c.wait_until([&] { return c.catches(SIGTERM) && port_listening(port); })) << c.err();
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
    Child c({"-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=25", "-c", "copy", "-f", "nut",
             fifo});
    // The input is described once it is open (the handlers were installed
    // before it); then the open of the FIFO waits, and no interrupt ends it.
    ASSERT_TRUE(c.wait_for("Input #0, lavfi")) << c.err();
    ASSERT_TRUE(c.catches(SIGINT));
    ASSERT_TRUE(c.wait_until([&] { return c.syscall_waiting() == SYS_openat; })) << c.err();
    // Each signal is taken before the next is sent: two pending ones of a
    // kind would count once.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.signal_and_wait(SIGINT)) << i;
    c.signal(SIGINT);
    EXPECT_EQ(c.finish(), 123) << c.err();
    EXPECT_NE(c.err().find("Received > 3 system signals, hard exiting\n"), std::string::npos)
        << c.err();
}

TEST(VidraRun, CommandCutByTheEndOfInputDoesNotHang)
{
    REQUIRE_CONVERTER();
    // The input comes through a FIFO that stays open until the command was
    // read, so the conversion cannot end before the keyboard is polled; its
    // end of file then ends the conversion.
    test_support::TempDir dir;
    const std::string media = test_support::make_fixture(dir, "in.nut", {"d=8"});
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child c({"-i", fifo, "-c", "copy", "-f", "null", "-"});
    c.send("c");
    c.close_stdin();

    int fd = -1;  // no reader yet: ENXIO
    ASSERT_TRUE(c.wait_until([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << c.err();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);  // a reader gone gives EPIPE
    const std::string bytes = test_support::read_file(media);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    const bool parsed = c.wait_for("Parse error");
    close(fd);
    EXPECT_TRUE(parsed) << c.err();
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
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> args = {VIDRA_PATH, "-hide_banner"};
        args.insert(args.end(), endless.begin(), endless.end());
        test_support::exec_in_child(args, {}, {});
    }
    auto mode = [&] {
        struct termios t {};
        tcgetattr(master, &t);
        return t.c_lflag & (ICANON | ECHO);
    };
    std::string seen;
    auto end = std::chrono::steady_clock::now() + kChildLimit;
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
