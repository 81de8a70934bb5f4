// vidra encoding end to end on fixtures the tests make themselves, read back
// through the libraries.
#include "clikit/media_libs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;

namespace {

std::string make_fixture(TempDir &dir, const std::string &name, std::vector<std::string> args)
{
    const std::string path = dir.file(name);
    args.insert(args.begin(), {TESTMEDIA_PATH, path});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

ToolResult vidra(std::vector<std::string> args)
{
    args.insert(args.begin(), {VIDRA_PATH, "-hide_banner", "-nostdin", "-y"});
    return run_tool(args);
}

struct SubPacket {
    int64_t pts_ms;
    int64_t duration_ms;
    int size;
};

// Packets of the first stream, with the codec id.
std::vector<SubPacket> read_packets(const std::string &path, AVCodecID *codec)
{
    std::vector<SubPacket> out;
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(fc, nullptr);
    *codec = fc->streams[0]->codecpar->codec_id;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        const AVRational tb = fc->streams[pkt->stream_index]->time_base;
        out.push_back({av_rescale_q(pkt->pts, tb, AVRational{1, 1000}),
                       av_rescale_q(pkt->duration, tb, AVRational{1, 1000}), pkt->size});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return out;
}

TEST(Subtitles, TextToTextKeepsEveryEvent)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "sub.mkv", {"v=none", "sub=subrip", "d=3"});
    const std::string out = dir.file("out.mkv");
    ToolResult r = vidra({"-i", in, "-c:s", "ass", out});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID in_codec, out_codec;
    const auto src = read_packets(in, &in_codec);
    const auto dst = read_packets(out, &out_codec);
    EXPECT_EQ(out_codec, AV_CODEC_ID_ASS);
    ASSERT_EQ(src.size(), dst.size());
    for (size_t i = 0; i < src.size(); i++) {
        EXPECT_EQ(dst[i].pts_ms, src[i].pts_ms) << i;
        EXPECT_EQ(dst[i].duration_ms, src[i].duration_ms) << i;
    }
    EXPECT_NE(r.err.find("Lavc"), std::string::npos);
}

TEST(Subtitles, DvbGivesTwoPacketsPerEvent)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "dvb.mkv", {"v=none", "sub=dvbsub", "d=2"});
    const std::string out = dir.file("out.mkv");
    ToolResult r = vidra({"-i", in, "-c:s", "dvbsub", out});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID in_codec, out_codec;
    const auto src = read_packets(in, &in_codec);
    const auto dst = read_packets(out, &out_codec);
    EXPECT_EQ(out_codec, AV_CODEC_ID_DVB_SUBTITLE);
    EXPECT_EQ(dst.size(), 2 * src.size());
}

TEST(Subtitles, TextToBitmapRefused)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "dvb.mkv", {"v=none", "sub=dvbsub", "d=1"});
    ToolResult r = vidra({"-i", in, "-c:s", "subrip", dir.file("out.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Subtitle encoding currently only possible from text to text or bitmap to bitmap"),
              std::string::npos)
        << r.err;
}

// Settings refused while the output is opened.
TEST(Settings, ErrorsTable)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=1"});
    std::string m63, m64_big;
    for (int i = 0; i < 63; i++)
        m63 += (i ? "," : "") + std::to_string(16);
    m64_big = m63 + ",70000";
    struct Case {
        std::vector<std::string> opts;
        const char *message;
    } cases[] = {
        {{"-intra_matrix", m63}, "Syntax error in matrix"},
        {{"-inter_matrix", m64_big}, "out of range 1..65535"},
        {{"-rc_override", "0,10"}, "error parsing rc_override"},
        {{"-enc_time_base", "1:0"}, "Invalid time base: 1:0"},
        {{"-enc_time_base", "abc"}, "Invalid time base: abc"},
        {{"-pix_fmt", "nosuchfmt"}, "Unknown pixel format requested: nosuchfmt."},
        {{"-r", "25", "-fps_mode", "vfr"}, "One of -r/-fpsmax was specified together a non-CFR"},
        {{"-r", "25", "-fpsmax", "30"}, "Only one of -fpsmax and -r can be set for a stream."},
        {{"-fpsmax", "x"}, "Invalid maximum framerate value: x"},
        {{"-s", "axb"}, "Invalid frame size: axb."},
        {{"-pre", "nosuchpreset"}, "Preset nosuchpreset specified, but could not be opened."},
        {{"-pass", "2", "-passlogfile", dir.file("nolog")}, "Error reading log file"},
        {{"-stats_enc_pre", dir.file("s.txt"), "-stats_enc_pre_fmt", "{dts}"},
         "Format directive 'dts' may only be used post-encoding"},
        {{"-stats_mux_pre", dir.file("s.txt"), "-stats_mux_pre_fmt", "{sn}"},
         "Format directive 'sn' may only be used pre-encoding"},
        {{"-stats_enc_post", dir.file("s.txt"), "-stats_enc_post_fmt", "{n"}, "Missing closing brace in: {n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"-i", in, "-c:v", "mpeg4"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir.file("out.mkv"));
        ToolResult r = vidra(args);
        EXPECT_NE(r.status, 0) << c.opts[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.opts[0] << ": " << r.err;
    }
    // Audio settings.
    const std::string ain = make_fixture(dir, "a.mkv", {"v=none", "a=flac", "d=1"});
    struct ACase {
        std::vector<std::string> opts;
        const char *message;
    } acases[] = {
        {{"-ch_layout", "nolayout"}, "Unknown channel layout: nolayout"},
        {{"-sample_fmt", "nofmt"}, "Invalid sample format 'nofmt'"},
    };
    for (const ACase &c : acases) {
        std::vector<std::string> args{"-i", ain, "-c:a", "flac"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir.file("out.mkv"));
        ToolResult r = vidra(args);
        EXPECT_NE(r.status, 0) << c.opts[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.opts[0] << ": " << r.err;
    }
}

} // namespace
