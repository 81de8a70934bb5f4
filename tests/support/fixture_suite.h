// A test suite whose fixtures tests/testmedia writes once into a folder
// that lives as long as the suite.
#pragma once

#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_support {

class FixtureSuite : public ::testing::Test {
protected:
    // testmedia OUT ARGS... with OUT in the suite's folder.
    static void make(const std::string &name, std::vector<std::string> args)
    {
        args.insert(args.begin(), {TESTMEDIA_PATH, dir->file(name)});
        auto r = test_support::run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The named fixtures joined byte by byte.
    static void cat(const std::string &name, const std::vector<std::string> &parts)
    {
        std::vector<std::string> args = {TESTMEDIA_PATH, "--cat", dir->file(name)};
        for (const auto &p : parts)
            args.push_back(dir->file(p));
        auto r = test_support::run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void open_dir() { dir = new test_support::TempDir; }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static inline test_support::TempDir *dir = nullptr;
};

} // namespace test_support
