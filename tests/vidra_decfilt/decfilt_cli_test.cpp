// The converter's command line on the decoder side: loopback decoders
// (arguments, decoding an encoder's output into a complex graph, errors) and
// view selections of multi-view decoding.
#include "tests/support/colour_finding.h"
#include "tests/support/fixture_suite.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using test_support::FixtureSuite;

namespace {

class DecFiltCli : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("v.mkv", {"v=mpeg4", "d=0.5"});
        make("av.mkv", {"v=mpeg4", "a=flac", "ar=8000", "d=0.5"});
        make("hevc.mkv", {"v=libx265", "d=0.5"});
        make("h264.mkv", {"v=libx264", "d=0.5"});
        make("flac.mkv", {"v=none", "a=flac", "ar=8000", "d=0.5"});
    }
    static test_support::ToolResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {VIDRA_PATH, "-hide_banner", "-nostdin", "-y"});
        return test_support::run_tool(args);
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

// The mapping lines of a complex graph name its input and output pads; an
// output nobody takes is named the same way; a disabled stream cannot feed
// a graph.
TEST_F(DecFiltCli, ComplexGraphBinding)
{
    auto r = run({"-i", dir->file("v.mkv"), "-filter_complex", "[0:v]scale=32:24[v]", "-map", "[v]", "-c:v", "ffv1",
                  dir->file("map.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Stream #0:0 (mpeg4) -> Parsed_scale_0:default\n"
                         "  Parsed_scale_0:default -> Stream #0:0 (ffv1)\n"),
              std::string::npos)
        << r.err;
    r = run({"-i", dir->file("v.mkv"), "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-c:v", "ffv1",
             dir->file("map.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Filter 'Parsed_split_0' has output 1 (b) unconnected\n"), std::string::npos) << r.err;
    r = run({"-vn", "-i", dir->file("v.mkv"), "-filter_complex", "[0:v]scale=32:24[v]", "-map", "[v]", "-c:v", "ffv1",
             dir->file("map.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Cannot decode a disabled input stream\n"), std::string::npos) << r.err;
}

// A decoded audio stream of a looping input: the decoder tells the demuxer
// where its last frame ended, so the next pass follows without a gap or an
// overlap (the packets alone do not carry the last frame's end).
TEST_F(DecFiltCli, LoopedDecodedAudioIsContiguous)
{
    const std::string out = dir->file("loop.nut");
    auto r = run({"-stream_loop", "2", "-i", dir->file("flac.mkv"), "-c:a", "pcm_s16le", "-f", "nut", out});
    ASSERT_EQ(r.status, 0) << r.err;
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    int64_t next = 0, samples = 0;
    int packets = 0;
    while (av_read_frame(fc, pkt) >= 0) {
        const AVRational tb = fc->streams[pkt->stream_index]->time_base;
        const int64_t pts = av_rescale_q(pkt->pts, tb, AVRational{1, 8000});
        EXPECT_EQ(pts, next) << "packet " << packets;
        const int64_t n = pkt->size / 2;  // mono 16-bit
        next = pts + n;
        samples += n;
        packets++;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    EXPECT_EQ(samples, 3 * 4032);  // the fixture's 0.5 s in whole FLAC frames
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

constexpr const char *kSrc = "testsrc=size=64x48:rate=25:duration=1";

TEST_F(DecFiltCli, LoopbackDecoderDecodesTheEncodersOutputIntoAGraph)
{
    // Encode to mpeg4, decode that encoder's packets again and compare them
    // with the source in the graph: the pictures must be close.
    auto r = run({"-f", "lavfi", "-i", kSrc, "-f", "lavfi", "-i", kSrc, "-map", "0:v", "-c:v", "mpeg4", "-q:v", "2",
                  "-f", "null", "-", "-dec", "0:0", "-filter_complex",
                  "[dec:0]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr[v]", "-map", "[v]", "-c:v", "ffv1",
                  "-v", "verbose", dir->file("lb.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find(" average:");
    ASSERT_NE(at, std::string::npos) << r.err;
    const double psnr = std::strtod(r.err.c_str() + at + 9, nullptr);
    EXPECT_GT(psnr, 35.0) << r.err;
    EXPECT_LT(psnr, 99.0) << r.err;  // really decoded from the lossy stream
    EXPECT_NE(r.err.find("Output stream #1:0 (video): 25 frames encoded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("input from stream dec0"), std::string::npos) << r.err;

    // An audio encoder loops back too; -c in the group picks the decoder.
    r = run({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-map", "0:a", "-c:a", "flac",
             "-f", "null", "-", "-c", "flac", "-dec", "0:0", "-filter_complex", "[dec:0]volume=0.5[a]", "-map", "[a]",
             "-c:a", "pcm_s16le", dir->file("lb.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::filesystem::file_size(dir->file("lb.wav")), 16000u);
}

TEST_F(DecFiltCli, LoopbackDecoderErrors)
{
    struct Case {
        std::vector<std::string> dec;  // the -dec group and what follows
        const char *message;
    } cases[] = {
        {{"-c", "nosuch", "-dec", "0:0", "-filter_complex", "[dec:0]null[v]"}, "No such decoder: nosuch"},
        {{"-dec", "0:0", "-filter_complex", "[dec:3]null[v]"},
         "Invalid decoder index 3 in filtergraph description [dec:3]null[v]"},
        {{"-dec", "0:0", "-filter_complex", "[dec:0]anull[v]"},
         "Tried to connect video decoder to audio filtergraph input"},
        {{"-dec", "0:0", "-filter_complex", "[dec:0]anull[v]"}, "Error binding a decoder to filtergraph input dec:0"},
        {{"-nosuch_decoder_option", "1", "-dec", "0:0", "-filter_complex", "[dec:0]null[v]"}, "nosuch_decoder_option"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", kSrc, "-map", "0:v", "-c:v", "mpeg4", "-f", "null", "-"};
        args.insert(args.end(), c.dec.begin(), c.dec.end());
        args.insert(args.end(), {"-map", "[v]", "-c:v", "ffv1", "-c:a", "pcm_s16le", "-f", "null", "-"});
        auto r = run(args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
    }
    // An encoder that never sends a packet: the decoder cannot open.
    auto r = run({"-f", "lavfi", "-i", kSrc, "-map", "0:v", "-c:v", "mpeg4", "-frames:v", "0", "-f", "null", "-",
                  "-dec", "0:0", "-filter_complex", "[dec:0]null[v]", "-map", "[v]", "-c:v", "ffv1", "-f", "null",
                  "-"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Cannot initialize a standalone decoder"), std::string::npos) << r.err;
}

TEST_F(DecFiltCli, ViewSelections)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> messages;
    } cases[] = {
        {{"-i", "hevc.mkv", "-map", "0:v:vidx:1"},
         false,
         {"View with index 1 requested, but only 1 views available in current video sequence (more views may or may "
          "not be available in later sequences).",
          "No views were selected for decoding"}},
        {{"-xerror", "-i", "hevc.mkv", "-map", "0:v:vidx:1"},
         false,
         {"View with index 1 requested", "Error setting up multiview decoding: Invalid argument"}},
        {{"-i", "hevc.mkv", "-map", "0:v:view:5"},
         false,
         {"View with ID 5 requested, but is not available in the video sequence"}},
        {{"-i", "hevc.mkv", "-map", "0:v:vpos:right"},
         false,
         {"View position 'right' requested, but is not available in the video sequence"}},
        {{"-i", "h264.mkv", "-map", "0:v:vidx:1"},
         false,
         {"Multiview decoding requested, but decoder 'h264' does not support it"}},
        // All views of a one-view stream: view 0; the same view reaches two outputs.
        {{"-i", "hevc.mkv", "-map", "0:v:view:all", "-map", "0:v:view:0"},
         true,
         {"Output stream #0:0 (video): 13 frames encoded", "Output stream #0:1 (video): 13 frames encoded"}},
        {{"-i", "hevc.mkv", "-filter_complex", "[0:v:view:all]null[v]", "-map", "[v]"},
         true,
         {"Output stream #0:0 (video): 13 frames encoded"}},
        {{"-view_ids", "0", "-i", "hevc.mkv", "-map", "0:v"},
         true,
         {"Manually selecting views with -view_ids is not recommended, use view specifiers instead"}},
        {{"-view_ids", "0", "-i", "hevc.mkv", "-map", "0:v:vidx:0"},
         false,
         {"Manually selecting views with -view_ids cannot be combined with view selection via stream specifiers."}},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-v", "verbose"};
        for (const auto &a : c.args)
            args.push_back(a.find(".mkv") != std::string::npos ? dir->file(a) : a);
        args.insert(args.end(), {"-c:v", "ffv1", dir->file("views.mkv")});
        auto r = run(args);
        const std::string what = c.args[c.args.size() - 1];
        if (c.ok)
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        else
            EXPECT_NE(r.status, 0) << what << ": " << r.err;
        for (const auto &m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << what << ": " << m << "\n" << r.err;
    }
}

// A decoder keeps what the bitstream says: an MPEG-4 visual-object header
// whose colour description gives matrix coefficients of 216 (the colour
// space's names end at 17) puts that into the decoder's parameters and
// every frame. The converter carries it as an int up to the filters, which
// cannot negotiate it; the ASan+UBSan build reaches that refusal too.
TEST_F(DecFiltCli, ColourSpaceOutsideItsEnumReachesTheFilters)
{
    make("plain.m4v", {"format=m4v", "v=mpeg4", "d=0.2"});
    std::ifstream in(dir->file("plain.m4v"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = test_support::splice_colour_finding(ss.str());
    ASSERT_NE(data, "");
    const std::string path = dir->file("colour.m4v");
    std::ofstream(path, std::ios::binary) << data;

    test_support::ToolResult r = run({"-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Impossible to convert between the formats"), std::string::npos) << r.err;
    // Without decoding the value only passes through.
    test_support::ToolResult c = run({"-v", "error", "-i", path, "-c", "copy", "-f", "null", "-"});
    EXPECT_EQ(c.status, 0) << c.err;
}

} // namespace
