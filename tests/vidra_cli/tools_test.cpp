// vidra as a user meets it: help texts, listings, usage and exit statuses.
#include "tests/support/run_tool.h"

#include "clikit/media_libs.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

using test_support::run_tool;

namespace {

// Expected texts are stored whole under GOLDEN_DIR and compared character for character, so a
// changed help text, even in its spacing, needs its stored file changed with it. Where only one
// message matters, the tests look for a fragment with has() and accept whatever surrounds it.
std::string golden(const std::string &name)
{
    return test_support::read_file(std::string(GOLDEN_DIR) + "/" + name);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(VidraTool, NoArgumentsPrintsTheUsage)
{
    auto r = run_tool({VIDRA_PATH, "-hide_banner"});
    // Running without arguments counts as a failure: the status is 1 and the usage goes to
    // standard error, while help that was asked for goes to standard output with status 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Universal media converter\n"
                           "usage: vidra [options] [[infile options] -i infile]... {[outfile "
                           "options] outfile}...\n\n"));
    EXPECT_TRUE(has(r.err, "Use -h to get full help or, even better, run 'man vidra'\n"));
}

TEST(VidraTool, HelpSections)
{
    auto basic = run_tool({VIDRA_PATH, "-hide_banner", "-h"});
    EXPECT_EQ(basic.status, 0);
    EXPECT_EQ(basic.out, golden("help_basic.txt"));
    // The comparison above already implies this, but only while the stored text is right: a stored
    // file replaced by output with the advanced options in it would still fail here.
    EXPECT_FALSE(has(basic.out, "Advanced global options:"));

    auto full_long = run_tool({VIDRA_PATH, "-hide_banner", "-h", "long"});
    EXPECT_EQ(full_long.status, 0);
    EXPECT_EQ(full_long.out, golden("help_long.txt"));
    EXPECT_TRUE(has(full_long.out, "Advanced global options:"));

    auto full = run_tool({VIDRA_PATH, "-hide_banner", "-h", "full"});
    EXPECT_EQ(full.status, 0);
    // The full help must begin with exactly what "long" prints; compare() looks at that many
    // leading characters, so a shorter or differing text gives a nonzero result. The library
    // options follow after it.
    EXPECT_EQ(full.out.compare(0, full_long.out.size(), full_long.out), 0);
    for (const char *cls : {"AVCodecContext AVOptions:", "AVFormatContext AVOptions:",
                            "SWScaler AVOptions:", "SWResampler AVOptions:",
                            "AVFilter AVOptions:"})
        EXPECT_TRUE(has(full.out, cls)) << cls;
    EXPECT_TRUE(has(full.out, "....B.. "));  // bitstream-filter options

    // An unknown topic is no error. The notice may come on either stream, so both are joined for
    // the search, but the help that follows it must be on standard output.
    auto unknown = run_tool({VIDRA_PATH, "-hide_banner", "-h", "bogus"});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_TRUE(has(unknown.out + unknown.err, "Unknown help option 'bogus'.\n"));
    EXPECT_TRUE(has(unknown.out, "Per-stream options:"));
}

TEST(VidraTool, HardwareListings)
{
    // The expected names come from the libavutil this test is linked with, so the list follows the
    // build instead of being fixed here. It holds as long as vidra uses a libavutil with the same
    // device types, in the same order.
    std::string types;
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
         t != AV_HWDEVICE_TYPE_NONE; t = av_hwdevice_iterate_types(t))
        types += std::string(av_hwdevice_get_type_name(t)) + "\n";

    auto list = run_tool({VIDRA_PATH, "-hide_banner", "-init_hw_device", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "Supported hardware device types:\n" + types + "\n");
    EXPECT_EQ(list.err, "");

    auto accels = run_tool({VIDRA_PATH, "-hide_banner", "-hwaccels"});
    EXPECT_EQ(accels.status, 0);
    EXPECT_EQ(accels.out, "Hardware acceleration methods:\n" + types + "\n");

    // No accelerator on this machine: creation fails and the run with it.
    auto fail = run_tool({VIDRA_PATH, "-hide_banner", "-init_hw_device", "vulkan=gpu:99", "out.nut"});
    // Only a nonzero status is required, and the fragments below stop at the colon, because the
    // reason for the failure depends on the machine and its drivers.
    EXPECT_NE(fail.status, 0);
    EXPECT_TRUE(has(fail.err, "Device creation failed: ")) << fail.err;
    EXPECT_TRUE(has(fail.err, "Error parsing global options: ")) << fail.err;
}

TEST(VidraTool, ExitStatuses)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // An exit status keeps only the low eight bits, so an error code of -22 (EINVAL) arrives as
    // 256 - 22 = 234.
    const Case cases[] = {
        {{"-stats_period", "0", "o.nut"}, 256 - 22, "stats_period 0 must be positive.\n"},
        {{"-i"}, 256 - 22, "Error splitting the argument list: Invalid argument\n"},
        {{"-version"}, 0, ""},
        {{"-target", "vcd", "o.mpg"}, 256 - 22, "Error parsing options for output file o.mpg.\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {VIDRA_PATH, "-hide_banner"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args);
        // The program and -hide_banner take places 0 and 1, so args[2] is the first argument of
        // the case and names it in a failure.
        EXPECT_EQ(r.status, c.status) << args[2] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << args[2] << "\n" << r.err;
    }

    auto unknown = run_tool({VIDRA_PATH, "-hide_banner", "-nosuchoption", "1", "o.nut"});
    EXPECT_NE(unknown.status, 0);

    // Opening files reaches the openers; a failing opener ends the run with
    // its error, never 0.
    auto open = run_tool({VIDRA_PATH, "-hide_banner", "-i", "in.nut", "out.nut"});
    EXPECT_NE(open.status, 0);
    // The two messages come from different levels: one names the file, the other reports that
    // opening the inputs as a whole failed.
    EXPECT_TRUE(has(open.err, "Error opening input file in.nut.\n")) << open.err;
    EXPECT_TRUE(has(open.err, "Error opening input files: ")) << open.err;
}
