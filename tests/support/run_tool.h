// Runs a program of the suite as a child process and collects what it prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] (a path) with the arguments; env entries "NAME=value" are
// added to the environment, "NAME" alone removes NAME. cwd empty: unchanged.
ToolResult run_tool(const std::vector<std::string> &argv,
                    const std::vector<std::string> &env = {}, const std::string &cwd = {});

// In a forked child: applies the environment entries ("NAME=value" sets,
// "NAME" alone removes), changes to cwd (unless empty) and runs argv[0];
// exits 126 or 127 when that fails.
[[noreturn]] void exec_in_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                                const std::string &cwd);

// Lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string &text);

// Standard output of a shell command (for pkg-config).
std::string shell_output(const std::string &command);

// The path of an installed program looked up in PATH (an independent reader
// such as mkvinfo or mediainfo), empty when it is missing.
std::string tool_path(const std::string &name);
inline bool have_tool(const std::string &name) { return !tool_path(name).empty(); }

} // namespace test_support
