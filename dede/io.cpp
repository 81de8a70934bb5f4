// Raw console input on a POSIX terminal (see io.h).
#include "dede/io.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int32_t mode = 0;

namespace {

struct termios oldtty;
// Set only after oldtty is filled, and read by term_exit inside a signal handler, hence the
// volatile signal-safe type.
volatile sig_atomic_t oldtty_saved = 0;
bool exit_registered = false;

void sleep_40ms()
{
    struct timespec ts = {0, 40 * 1000 * 1000};
    // An interrupted nanosleep leaves the remaining time in ts, so a signal does not shorten the
    // wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One pending byte from standard input: 1 and the byte, or 0 when nothing is
// pending (or input ended or failed).
int read_pending_byte(unsigned char *byte)
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    // A hang-up counts as readable so that bytes left in a closed pipe are still taken; once it is
    // drained, read gives 0 and the caller sees nothing pending.
    if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP)))
        return 0;
    return read(STDIN_FILENO, byte, 1) == 1 ? 1 : 0;
}

void enter_raw_mode()
{
    struct termios tty;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &tty) == 0) {
        oldtty = tty;
        oldtty_saved = 1;
        tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &tty);
    }
    mode = 1;
}

} // namespace

void term_init()
{
    enter_raw_mode();
    if (!exit_registered) {
        exit_registered = true;
        std::atexit(term_exit);
    }
}

int term_read()
{
    unsigned char byte = 0;
    if (read_pending_byte(&byte))
        return static_cast<signed char>(byte);
    sleep_40ms();
    return 0;
}

void term_exit()
{
    // Both flags are cleared on the way, so the call at program exit changes nothing after an
    // explicit one. Without a terminal only mode is reset.
    if (mode == 1) {
        if (oldtty_saved) {
            tcsetattr(STDIN_FILENO, TCSANOW, &oldtty);
            oldtty_saved = 0;
        }
        mode = 0;
    }
}

extern "C" void abnormal_exit_handler(int sig)
{
    term_exit();
    // Must come before raise, or the signal would reach this handler again instead of ending the
    // program.
    signal(sig, SIG_DFL);
    raise(sig);
}

int get_keypress()
{
    std::fflush(stdout);
    enter_raw_mode();
    int key = 0;
    unsigned char byte = 0;
    for (;;) {
        if (!read_pending_byte(&byte)) {
            sleep_40ms();
            key = 0;
            break;
        }
        if (byte != 255) {
            key = static_cast<signed char>(byte);
            break;
        }
    }
    term_exit();
    return key;
}

void wait_for_any_key(const char *message)
{
    std::printf("%s", message ? message : "Press any key to continue: ");
    std::fflush(stdout);
    // A key pressed within the wait ends it; nothing pending keeps waiting.
    while (get_keypress() == 0) {
    }
    std::printf("\n\n");
}

void beep()
{
    std::putc(7, stdout);
    std::fflush(stdout);
}

char *chomp(char *input)
{
    if (input) {
        // Measured once, before any cut: for "ab\r\n" n is 4, so index 3 and then index 2 are
        // cleared.
        const size_t n = std::strlen(input);
        if (n > 0 && input[n - 1] == '\n')
            input[n - 1] = '\0';
        if (n > 1 && input[n - 2] == '\r')
            input[n - 2] = '\0';
    }
    return input;
}

char *trim(char *input)
{
    if (input && *input) {
        size_t n = std::strlen(input);
        while (n > 0 && std::isspace(static_cast<unsigned char>(input[n - 1])))
            input[--n] = '\0';
        size_t lead = 0;
        while (lead < n && std::isspace(static_cast<unsigned char>(input[lead])))
            lead++;
        // The extra byte moves the terminator too: "  ab " is cut to n = 4 with lead = 2, and 3
        // bytes move. Text of white space alone already ended with n = 0.
        if (lead > 0)
            std::memmove(input, input + lead, n - lead + 1);
    }
    return input;
}

char *strip_quotes(char *input)
{
    if (input) {
        char *last = std::strrchr(input, '"');
        if (last)
            *last = '\0';
        // The length is taken after the cut above, and moving that many bytes from the second
        // character includes the terminator.
        if (input[0] == '"')
            std::memmove(input, input + 1, std::strlen(input));
    }
    return input;
}

int *get_int(int *output, int use)
{
    *output = use;
    char temp[132];
    if (!std::fgets(temp, sizeof(temp), stdin))
        return nullptr;
    // A line of white space alone keeps the default, while text that does not start with a number
    // stores 0.
    if (std::strcmp(trim(chomp(temp)), "") != 0)
        *output = std::atoi(temp);
    return output;
}
