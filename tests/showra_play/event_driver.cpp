// Runs the player with a script of events pushed into its real event loop:
//   showra_event_driver SCRIPT showra-arguments...
// SCRIPT is a comma-separated list of steps, taken one after the other on the
// main thread at the event loop's idle turns:
//   shown          wait until the first frame is saved (a .bmp in the working folder)
//   sleep:MS       wait MS milliseconds
//   key:NAME       key press (SDL key name: Right, p, q, PageUp, Keypad *, ...)
//   rclick:X       right button press at x = X
//   lclick         left button press
//   quit           the window manager's quit request
#include "clikit/showra_core.h"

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

bool frame_saved()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(".", ec))
        if (e.path().extension() == ".bmp")
            return true;
    return false;
}

// Takes the steps that are due; returns at the first one that must wait.
void run_due_steps()
{
    while (next_step < steps.size()) {
        const Step &s = steps[next_step];
        SDL_Event ev = {};
        if (s.name == "shown") {
            if (!frame_saved())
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
