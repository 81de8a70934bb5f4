#pragma once
#include <string>

namespace test_support {
// "topic|argument" of the last call of the test program's help printer.
extern std::string last_tool_help;
}
