// Runs the player with a script of events pushed into its real event loop:
//   showra_event_driver SCRIPT showra-arguments...
// SCRIPT is a comma-separated list of steps, taken one after the other on the
// main thread at the event loop's idle turns:
//   shown          wait until the first frame is saved (a .bmp in the working folder)
//   more:N         wait until N more frames are saved than when the step began
//   audio:BYTES    wait until the disk audio file holds at least BYTES
//   audio:+BYTES   wait until it has grown by BYTES since the step began
//   sleep:MS       wait MS milliseconds
// A step that waits for a sign gives up after 60 s (the test then fails on
// what it finds), so that a player that never shows the sign still ends.
//   key:NAME       key press (SDL key name: Right, p, q, PageUp, Keypad *, ...)
//   rclick:X       right button press at x = X
//   lclick         left button press
//   quit           the window manager's quit request
#include "showra/showra_core.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Step {
    std::string name, arg;
};
std::vector<Step> steps;
size_t next_step = 0;
int64_t sleep_until = -1;
int64_t sign_deadline = -1; // of the step waiting for a sign
int frames_at_start = 0;    // of a more:N step
int64_t audio_at_start = 0; // of an audio:+BYTES step

int frames_saved()
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(".", ec))
        if (e.path().extension() == ".bmp")
            n++;
    return n;
}

int64_t audio_bytes()
{
    const char *path = getenv("SDL_AUDIO_DISK_OUTPUT_FILE");
    std::error_code ec;
    const auto n = path ? std::filesystem::file_size(path, ec) : 0;
    return ec ? 0 : int64_t(n);
}

// Whether a step waiting for a sign is done: the sign came, or its time ran out.
bool sign_seen(bool seen)
{
    if (sign_deadline < 0)
        sign_deadline = av_gettime_relative() + 60 * 1000000LL;
    if (!seen && av_gettime_relative() < sign_deadline)
        return false;
    sign_deadline = -1;
    return true;
}

// Takes the steps that are due; returns at the first one that must wait.
void run_due_steps()
{
    while (next_step < steps.size()) {
        const Step &s = steps[next_step];
        SDL_Event ev = {};
        if (s.name == "shown") {
            if (!sign_seen(frames_saved() > 0))
                return;
        } else if (s.name == "more") {
            if (sign_deadline < 0)
                frames_at_start = frames_saved();
            if (!sign_seen(frames_saved() >= frames_at_start + std::stoi(s.arg)))
                return;
        } else if (s.name == "audio") {
            if (sign_deadline < 0)
                audio_at_start = s.arg[0] == '+' ? audio_bytes() : 0;
            if (!sign_seen(audio_bytes() >= audio_at_start + std::stoll(s.arg)))
                return;
        } else if (s.name == "sleep") {
            if (sleep_until < 0)
                sleep_until = av_gettime_relative() + int64_t(std::stoi(s.arg)) * 1000;
            if (av_gettime_relative() < sleep_until)
                return;
            sleep_until = -1;
        } else if (s.name == "key") {
            ev.type = SDL_KEYDOWN;
            ev.key.state = SDL_PRESSED;
            ev.key.keysym.sym = SDL_GetKeyFromName(s.arg.c_str());
            SDL_PushEvent(&ev);
        } else if (s.name == "rclick" || s.name == "lclick") {
            ev.type = SDL_MOUSEBUTTONDOWN;
            ev.button.button = s.name == "rclick" ? SDL_BUTTON_RIGHT : SDL_BUTTON_LEFT;
            ev.button.state = SDL_PRESSED;
            ev.button.x = s.arg.empty() ? 0 : std::stoi(s.arg);
            SDL_PushEvent(&ev);
        } else if (s.name == "quit") {
            ev.type = SDL_QUIT;
            SDL_PushEvent(&ev);
        }
        next_step++;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::stringstream ss(argv[1]);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos)
            steps.push_back({item, ""});
        else
            steps.push_back({item.substr(0, colon), item.substr(colon + 1)});
    }
    event_loop_idle_hook = run_due_steps;
    argv[1] = argv[0];
    return showra_main(argc - 1, argv + 1);
}
