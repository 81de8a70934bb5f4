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
        make("av.mkv", {"v=mpeg4", "a=flac", "ar=8000", "d=0.5"});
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

TEST_F(DecFiltCli, InputStatisticsCountDecodedFramesAndSamples)
{
    // Video decoded, audio copied: only the decoded stream has the decoder's
    // figures.
    auto r = test_support::run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-v", "verbose", "-i",
                                     dir->file("av.mkv"), "-c:v", "rawvideo", "-c:a", "copy", "-f", "nut",
                                     dir->file("stats.nut")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Input stream #0:0 (video): 13 packets read ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes); 13 frames decoded; 0 decode errors; \n"), std::string::npos) << r.err;
    const size_t audio = r.err.find("  Input stream #0:1 (audio): ");
    ASSERT_NE(audio, std::string::npos) << r.err;
    const std::string line = r.err.substr(audio, r.err.find('\n', audio) - audio);
    EXPECT_EQ(line.find("frames decoded"), std::string::npos) << line;

    // Audio decoded: the samples too.
    r = test_support::run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-v", "verbose", "-i",
                                dir->file("av.mkv"), "-vn", "-c:a", "pcm_s16le", dir->file("stats.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("7 frames decoded; 0 decode errors (4032 samples); \n"), std::string::npos) << r.err;
}

// A display matrix or downmix information that changes within the stream
// reconfigures the graph with its reason: H.264 with a display-orientation
// message joined to the same stream without, and AC-3 with two centre mix
// levels (the decoder exports the downmix information).
TEST_F(DecFiltCli, SideDataChangesReconfigureTheGraph)
{
    auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), {VIDRA_PATH, "-hide_banner", "-nostdin", "-y"});
        return test_support::run_tool(args);
    };
    make("p.h264", {"v=libx264", "d=1", "s=64x48"});
    auto r = run({"-i", dir->file("p.h264"), "-c", "copy", "-bsf:v",
                  "h264_metadata=display_orientation=insert:rotate=90", dir->file("r.h264")});
    ASSERT_EQ(r.status, 0) << r.err;
    cat("rp.h264", {"r.h264", "p.h264"});
    r = run({"-i", dir->file("rp.h264"), "-c:v", "ffv1", dir->file("rp.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Reconfiguring filter graph because display matrix changed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame=   50"), std::string::npos) << r.err;

    for (const char *level : {"0.5", "0.707"}) {
        r = run({"-f", "lavfi", "-i", "sine=d=0.5", "-ac", "6", "-c:a", "ac3", "-center_mixlev", level,
                 dir->file(std::string("m") + level + ".ac3")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    cat("m.ac3", {"m0.5.ac3", "m0.707.ac3"});
    r = run({"-i", dir->file("m.ac3"), "-c:a", "flac", dir->file("m.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Reconfiguring filter graph because downmix medatata changed\n"), std::string::npos) << r.err;
    // The same stream twice changes nothing.
    cat("mm.ac3", {"m0.5.ac3", "m0.5.ac3"});
    r = run({"-i", dir->file("mm.ac3"), "-c:a", "flac", dir->file("mm.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Reconfiguring"), std::string::npos) << r.err;
}

} // namespace
