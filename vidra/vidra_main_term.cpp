// vidra: signals, the interrupt callback of library I/O, the terminal and
// the keyboard commands read while the scheduler runs.
#define VD_SOURCE_PATH "clikit/vidra_main_term"
#include "vidra/vidra_core.h"
#include "vidra/vidra_main_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

std::atomic<int> received_sigterm{0};
std::atomic<int> received_nb_signals{0};
std::atomic<int> transcode_init_done{0};
std::atomic<int> main_finished{0};

int decode_interrupt_cb(void *)
{
    return received_nb_signals.load() > transcode_init_done.load();
}

const AVIOInterruptCB int_cb = {decode_interrupt_cb, nullptr};

// ---- terminal ----------------------------------------------------------------

namespace {

// The terminal settings before the keyboard reader changed them; restored
// by term_exit, at exit, on the hard exit and on a crash signal.
struct termios saved_tty;
std::atomic<int> tty_changed{0};
static_assert(std::atomic<int>::is_always_lock_free);

void restore_tty()
{
    if (tty_changed.exchange(0))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);  // async-signal-safe
}

void sigterm_handler(int sig)
{
    received_sigterm.store(sig);
    int n = received_nb_signals.fetch_add(1) + 1;
    if (n > 3) {
        static const char msg[] = "Received > 3 system signals, hard exiting\n";
        restore_tty();
        ssize_t written = write(STDERR_FILENO, msg, sizeof(msg) - 1);
        (void)written;
        _exit(123);
    }
}

// A crash or an abort leaves the terminal as the user had it.
void crash_handler(int sig)
{
    restore_tty();
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void install(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

} // namespace

void term_init()
{
    install(SIGINT, sigterm_handler, SA_RESTART);
    install(SIGTERM, sigterm_handler, SA_RESTART);
    // The terminal was closed; under nohup (SIGHUP ignored) it stays ignored.
    struct sigaction old {};
    if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        install(SIGHUP, sigterm_handler, SA_RESTART);
    install(SIGPIPE, SIG_IGN, 0);                  // a closed pipe gives EPIPE instead
}

void term_exit()
{
    restore_tty();
}

// ---- keyboard ----------------------------------------------------------------

namespace {

enum class StdinKind { UNKNOWN, TTY, PIPE, NONE };
StdinKind stdin_kind = StdinKind::UNKNOWN;
int64_t last_poll_time = 0;

// Sets the terminal to single keys without echo (signals kept), once.
void tty_setup()
{
    struct termios tty {};
    if (tcgetattr(STDIN_FILENO, &tty) < 0)
        return;
    saved_tty = tty;
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &tty) == 0) {
        tty_changed.store(1);
        std::atexit(term_exit);
        install(SIGABRT, crash_handler, 0);
        install(SIGSEGV, crash_handler, 0);
        install(SIGBUS, crash_handler, 0);
        install(SIGILL, crash_handler, 0);
        install(SIGFPE, crash_handler, 0);
    }
}

void detect_stdin()
{
    if (isatty(STDIN_FILENO)) {
        // A terminal of which we are in the background would stop us.
        if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
            stdin_kind = StdinKind::TTY;
            tty_setup();
        } else {
            stdin_kind = StdinKind::NONE;
        }
        return;
    }
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        stdin_kind = StdinKind::PIPE;
    else
        stdin_kind = StdinKind::NONE;
}

// One byte within timeout_ms (-1: wait); -1 for none, -2 at end of input or
// on a read error.
int read_byte(int timeout_ms)
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    int n = poll(&pfd, 1, timeout_ms);
    if (n < 0)
        return errno == EINTR ? -1 : -2;
    if (n == 0)
        return -1;
    unsigned char c = 0;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r == 1)
        return c;
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return -1;
    return -2;
}

// A pending key, without waiting; -1 for none.
int read_key()
{
    if (stdin_kind == StdinKind::UNKNOWN)
        detect_stdin();
    if (stdin_kind == StdinKind::TTY) {
        int c = read_byte(0);
        return c >= 0 ? c : -1;
    }
    if (stdin_kind == StdinKind::PIPE) {
        int avail = 0;
        if (ioctl(STDIN_FILENO, FIONREAD, &avail) < 0 || avail <= 0)
            return -1;
        int c = read_byte(0);
        return c >= 0 ? c : -1;
    }
    return -1;
}

// Reads the command line after "c"/"C": up to "\n", "\r", 4095 characters,
// the end of input or a read error; waits in poll, gives up once a signal
// arrived.
std::string read_command_line()
{
    std::string line;
    while (line.size() < 4095) {
        if (received_nb_signals.load())
            break;
        int c = read_byte(100);
        if (c == -1)
            continue;
        if (c == -2 || c == '\n' || c == '\r')
            break;
        line.push_back(static_cast<char>(c));
    }
    std::fprintf(stderr, "\n");
    return line;
}

void send_command_line(const std::string &line, int all)
{
    char target[64] = "", command[256] = "", arg[256] = "";
    double time = 0;
    int n = std::sscanf(line.c_str(), "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
    if (n < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n < 0 ? 0 : n, line.c_str());
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target,
           time, command, arg);
    for (OutputStream *ost = ost_iter(nullptr); ost; ost = ost_iter(ost)) {
        FilterGraph *fg = output_stream_filtergraph(ost);
        if (fg)
            filtergraph_send_command(fg, time, target, command, arg, all);
    }
    for (int i = 0; i < nb_filtergraphs; i++)
        filtergraph_send_command(filtergraphs[i], time, target, command, arg, all);
}

} // namespace

int check_keyboard_interaction(int64_t cur_time)
{
    if (cur_time - last_poll_time < 100000)
        return 0;
    int key = read_key();
    last_poll_time = cur_time;

    switch (key) {
    case 'q':
        av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
        return AVERROR_EXIT;
    case '+':
        av_log_set_level(av_log_get_level() + 10);
        break;
    case '-':
        av_log_set_level(av_log_get_level() - 10);
        break;
    case 'c':
    case 'C':
        std::fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
        send_command_line(read_command_line(), key == 'C');
        break;
    case '?':
        std::fprintf(stderr, "key    function\n"
                             "?      show this help\n"
                             "+      increase verbosity\n"
                             "-      decrease verbosity\n"
                             "c      Send command to first matching filter supporting it\n"
                             "C      Send/Queue command to all matching filters\n"
                             "h      dump packets/hex press to cycle through the 3 states\n"
                             "q      quit\n"
                             "s      Show QP histogram\n");
        break;
    default:
        break;
    }
    return 0;
}

void keyboard_reset_for_tests()
{
    stdin_kind = StdinKind::UNKNOWN;
    last_poll_time = 0;
}
