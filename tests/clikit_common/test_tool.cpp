// What a program supplies to the command-line core, for the in-process tests.
#include "clikit/opt_common.h"
#include "test_tool.h"

const char *const tool_name = "clikit-test";
const int tool_first_year = 2001;

namespace test_support {
std::string last_tool_help;
}

void print_tool_help(const char *topic, const char *arg)
{
    test_support::last_tool_help = std::string(topic ? topic : "(null)") + "|" + (arg ? arg : "(null)");
}

namespace {
// Capture and playback devices are visible to the listings as in the programs.
const int devices_registered = (avdevice_register_all(), 0);
} // namespace
