// The converter's command line on the decoder side: loopback-decoder
// arguments and the errors of filtergraph outputs nothing can encode yet.
#include "vidra_demux/fixture_suite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DecFiltCli : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("v.mkv", {"v=mpeg4", "d=0.5"});
    }
    static test_support::ToolResult vidra(std::vector<std::string> args)
    {
        args.insert(args.begin(), {VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-i", dir->file("v.mkv"), "-c",
                                   "copy", dir->file("o.mkv")});
        return test_support::run_tool(args);
    }
};

TEST_F(DecFiltCli, LoopbackDecoderArguments)
{
    struct Case {
        const char *arg;
        const char *message;
    } cases[] = {
        {"0", "Invalid output stream index"},  // no separator: nothing read past the end
        {"0:", "Invalid output stream index"},
        {"0:7", "Invalid output stream index '7' in 0:7"},
        {"5:0", "Invalid output file index '5' in 5:0"},
        {"4294967296:0", "Invalid output file index"},
        {"0:0", "Output stream vost#0:0/copy has no encoder"},
    };
    for (const auto &c : cases) {
        auto r = vidra({"-dec", c.arg});
        EXPECT_NE(r.status, 0) << c.arg;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arg << ": " << r.err;
    }
}

} // namespace
