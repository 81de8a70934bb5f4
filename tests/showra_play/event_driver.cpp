// Runs the player with a script of events pushed into its real event loop:
//   showra_event_driver SCRIPT showra-arguments...
// SCRIPT is a comma-separated list of steps, run on a helper thread:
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
#include <thread>
#include <vector>

namespace {

bool frame_saved()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(".", ec))
        if (e.path().extension() == ".bmp")
            return true;
    return false;
}

// Events pushed before SDL has started are lost: wait for its video part.
void push(SDL_Event &ev)
{
    while (!SDL_WasInit(SDL_INIT_VIDEO))
        SDL_Delay(5);
    while (SDL_PushEvent(&ev) <= 0)
        SDL_Delay(5);
}

void run_script(std::string script)
{
    std::stringstream ss(script);
    std::string step;
    while (std::getline(ss, step, ',')) {
        std::string arg;
        if (auto colon = step.find(':'); colon != std::string::npos) {
            arg = step.substr(colon + 1);
            step = step.substr(0, colon);
        }
        SDL_Event ev = {};
        if (step == "shown") {
            while (!frame_saved())
                SDL_Delay(5);
        } else if (step == "sleep") {
            SDL_Delay(Uint32(std::stoi(arg)));
        } else if (step == "key") {
            ev.type = SDL_KEYDOWN;
            ev.key.state = SDL_PRESSED;
            ev.key.keysym.sym = SDL_GetKeyFromName(arg.c_str());
            push(ev);
        } else if (step == "rclick" || step == "lclick") {
            ev.type = SDL_MOUSEBUTTONDOWN;
            ev.button.button = step == "rclick" ? SDL_BUTTON_RIGHT : SDL_BUTTON_LEFT;
            ev.button.state = SDL_PRESSED;
            ev.button.x = arg.empty() ? 0 : std::stoi(arg);
            push(ev);
        } else if (step == "quit") {
            ev.type = SDL_QUIT;
            push(ev);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::thread(run_script, std::string(argv[1])).detach();
    argv[1] = argv[0];
    return showra_main(argc - 1, argv + 1);
}
