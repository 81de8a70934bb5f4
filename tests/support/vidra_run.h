// Runs vidra and the test-media tool as child processes, for the test groups
// whose targets define VIDRA_PATH and TESTMEDIA_PATH.
#pragma once

#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_support {

// Writes the fixture NAME in DIR with the test-media tool's key=value ARGS.
inline std::string make_fixture(TempDir &dir, const std::string &name, std::vector<std::string> args)
{
    const std::string path = dir.file(name);
    args.insert(args.begin(), {TESTMEDIA_PATH, path});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// vidra with the given arguments, quiet banner, no keyboard, overwriting.
inline ToolResult vidra(std::vector<std::string> args)
{
    args.insert(args.begin(), {VIDRA_PATH, "-hide_banner", "-nostdin", "-y"});
    return run_tool(args);
}

} // namespace test_support
