#pragma once
#include <string>

namespace clikit_test {
// "topic|argument" of the last call of the test program's help printer.
extern std::string last_tool_help;
}
