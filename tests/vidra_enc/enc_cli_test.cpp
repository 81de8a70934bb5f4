// vidra encoding end to end on fixtures the tests make themselves, read back
// through the libraries.
#include "clikit/media_libs.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vidra_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::make_fixture;
using test_support::vidra;
using test_support::read_file;
using test_support::have_tool;

namespace {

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
    // The decoder's style header reaches the encoder (the track's private data).
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
    const std::string header(reinterpret_cast<const char *>(fc->streams[0]->codecpar->extradata),
                             size_t(std::max(0, fc->streams[0]->codecpar->extradata_size)));
    EXPECT_NE(header.find("[Script Info]"), std::string::npos) << header;
    avformat_close_input(&fc);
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

// mkvinfo -v: the block timestamps (ms) of track 1, key flags and frame sizes.
struct Block {
    int64_t ms;
    bool key;
    int size;
};
std::vector<Block> mkvinfo_blocks(const std::string &path)
{
    std::vector<Block> out;
    const std::string text = test_support::shell_output("mkvinfo -v -v '" + path + "'");
    std::istringstream in(text);
    std::string line;
    const std::regex block(R"(Simple block: (key, )?track number 1, .*timestamp (\d+):(\d+):(\d+)\.(\d{9}))");
    const std::regex frame(R"(Frame with size (\d+))");
    std::smatch m;
    bool in_track1 = false;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, block)) {
            const int64_t ms = (std::stoll(m[2]) * 3600 + std::stoll(m[3]) * 60 + std::stoll(m[4])) * 1000 +
                               std::stoll(m[5]) / 1000000;
            out.push_back({ms, m[1].matched, 0});
            in_track1 = true;
        } else if (line.find("Simple block:") != std::string::npos || line.find("Block group") != std::string::npos) {
            in_track1 = false;
        } else if (in_track1 && std::regex_search(line, m, frame)) {
            out.back().size = std::stoi(m[1]);
            in_track1 = false;
        }
    }
    return out;
}

// mediainfo's JSON, one map of fields per track type ("General", "Video", "Audio").
std::map<std::string, std::string> mediainfo_track(const std::string &path, const std::string &type)
{
    std::map<std::string, std::string> fields;
    const std::string json = test_support::shell_output("mediainfo --Output=JSON '" + path + "'");
    const size_t at = json.find("\"@type\":\"" + type + "\"");
    if (at == std::string::npos)
        return fields;
    const size_t end = json.find("\"@type\"", at + 8);
    const std::string part = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::regex kv(R"re("([A-Za-z_]+)":"([^"]*)")re");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), kv); it != std::sregex_iterator(); ++it)
        if (!fields.count((*it)[1]))
            fields[(*it)[1]] = (*it)[2];
    return fields;
}

TEST(Transcode, LavfiSourceToMpeg4)
{
    TempDir dir;
    const std::string out = dir.file("out.mkv");
    ToolResult r = vidra({"-f", "lavfi", "-i", "testsrc2=d=1", "-c:v", "mpeg4", out});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID codec;
    EXPECT_EQ(read_packets(out, &codec).size(), 25u);
    EXPECT_EQ(codec, AV_CODEC_ID_MPEG4);
}

TEST(Transcode, H264AacAndFfv1FlacReadBack)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "in.mkv", {"d=3", "v=libx264", "s=320x240", "a=aac", "ac=2"});
    const std::string h264 = dir.file("h264.mp4"), ffv1 = dir.file("ffv1.mkv");
    ToolResult r = vidra({"-i", in, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", h264});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vidra({"-i", in, "-c:v", "ffv1", "-c:a", "flac", ffv1});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is not installed";
    auto v = mediainfo_track(h264, "Video");
    EXPECT_EQ(v["Format"], "AVC");
    EXPECT_EQ(v["FrameCount"], "75");
    EXPECT_EQ(v["FrameRate"], "25.000");
    EXPECT_NEAR(std::atof(v["Duration"].c_str()), 3.0, 0.05);
    EXPECT_EQ(v["Encoded_Library_Name"], "x264");
    auto a = mediainfo_track(h264, "Audio");
    EXPECT_EQ(a["Format"], "AAC");
    EXPECT_EQ(a["Channels"], "2");
    EXPECT_NEAR(std::atof(a["Duration"].c_str()), 3.0, 0.1);

    v = mediainfo_track(ffv1, "Video");
    EXPECT_EQ(v["Format"], "FFV1");
    EXPECT_EQ(v["FrameCount"], "75");
    EXPECT_EQ(v["FrameRate"], "25.000");
    EXPECT_EQ(v["Encoded_Library"], std::string(LIBAVCODEC_IDENT) + " ffv1");
    a = mediainfo_track(ffv1, "Audio");
    EXPECT_EQ(a["Format"], "FLAC");
    EXPECT_EQ(a["Encoded_Library"], std::string(LIBAVCODEC_IDENT) + " flac");
    EXPECT_NEAR(std::atof(a["Duration"].c_str()), 3.0, 0.1);
}

TEST(Transcode, ForcedKeyFramesAtTheListedTimes)
{
    if (!have_tool("mkvinfo"))
        GTEST_SKIP() << "mkvinfo is not installed";
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=2"});
    const std::string out = dir.file("kf.mkv");
    ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-g", "1000", "-force_key_frames", "0,0,0.48,1.2,1.2,1.6",
                          out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int64_t> keys;
    for (const Block &b : mkvinfo_blocks(out))
        if (b.key)
            keys.push_back(b.ms);
    // Each listed time is used once, on the first frame at or after it.
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 40, 480, 1200, 1240, 1600}));

    // Chapter starts (0 and 1 s) with an offset, beside a listed time.
    const std::string ch = make_fixture(dir, "ch.mkv", {"d=2", "chapters=2"});
    r = vidra({"-i", ch, "-c:v", "mpeg4", "-g", "1000", "-force_key_frames", "chapters+0.2,0.6", dir.file("ch_out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    keys.clear();
    for (const Block &b : mkvinfo_blocks(dir.file("ch_out.mkv")))
        if (b.key)
            keys.push_back(b.ms);
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 200, 600, 1200}));
}

TEST(Transcode, StatisticsLinesPreAndPostIntoOneFile)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=2"});
    const std::string out = dir.file("st.mkv");
    const std::string stats = dir.file("s.txt"), stats2 = dir.path() + "/./s.txt";
    ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-stats_enc_pre", stats, "-stats_enc_post", stats2,
                          "-stats_enc_post_fmt", "{fidx} {sidx} {n} {key} {size}", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream text(read_file(stats));
    std::string line;
    int pre = 0, post = 0;
    int64_t post_bytes = 0;
    std::vector<int> post_sizes;
    while (std::getline(text, line)) {
        int f, s;
        unsigned long long n;
        char key;
        int size;
        double t;
        if (sscanf(line.c_str(), "%d %d %llu %c %d", &f, &s, &n, &key, &size) == 5 && (key == 'K' || key == 'N')) {
            EXPECT_EQ(n, unsigned(post));
            post++;
            post_bytes += size;
            post_sizes.push_back(size);
        } else {
            ASSERT_EQ(sscanf(line.c_str(), "%d %d %llu %lf", &f, &s, &n, &t), 4) << line;
            EXPECT_EQ(n, unsigned(pre));
            EXPECT_NEAR(t, pre * 0.04, 1e-9);
            pre++;
        }
    }
    EXPECT_EQ(pre, 50);
    EXPECT_EQ(post, 50);
    if (!have_tool("mkvinfo"))
        GTEST_SKIP() << "mkvinfo is not installed";
    int64_t muxed = 0;
    for (const Block &b : mkvinfo_blocks(out))
        muxed += b.size;
    EXPECT_EQ(post_bytes, muxed);
}

TEST(Transcode, TwoPassMpeg4AndLibx264)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=2", "s=320x240"});
    const std::string prefix = dir.file("pl");
    ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-b:v", "300k", "-fps_mode", "cfr", "-pass", "1",
                          "-passlogfile", prefix, "-f", "null", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(prefix + "-0.log");
    EXPECT_NE(log.find("in:0 out:0 type:1"), std::string::npos);
    r = vidra({"-i", in, "-c:v", "mpeg4", "-b:v", "300k", "-fps_mode", "cfr", "-pass", "2", "-passlogfile",
               prefix, dir.file("p2.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID codec;
    EXPECT_EQ(read_packets(dir.file("p2.mkv"), &codec).size(), 50u);

    // libx264 writes its own statistics, to the name vidra hands it.
    const std::string x264 = dir.file("x");
    r = vidra({"-i", in, "-c:v", "libx264", "-b:v", "300k", "-pass", "1", "-passlogfile", x264, "-f", "null",
               "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(x264 + "-0.log").rfind("#options:", 0), 0u);
    r = vidra({"-i", in, "-c:v", "libx264", "-b:v", "300k", "-pass", "2", "-passlogfile", x264,
               dir.file("x2.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_packets(dir.file("x2.mkv"), &codec).size(), 50u);
}

// On the default variable-rate path the encoder still learns the input's
// frame rate: a 1/25 time base, not 1/1000 with no rate.
TEST(Transcode, VariableRateOutputKeepsInputFrameRate)
{
    TempDir dir;
    const std::string file = make_fixture(dir, "v.mkv", {"d=1", "s=320x240"});
    const std::vector<std::vector<std::string>> inputs = {{"-f", "lavfi", "-i", "testsrc2=d=1:r=25"},
                                                          {"-i", file}};
    for (const auto &input : inputs) {
        const std::string stats = dir.file("tb.txt");
        std::vector<std::string> args = input;
        args.insert(args.end(), {"-c:v", "mpeg4", "-stats_enc_pre", stats, "-stats_enc_pre_fmt", "{tb}",
                                 dir.file("out.mkv")});
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << input.back() << r.err;
        const std::string tbs = read_file(stats);
        EXPECT_EQ(tbs.substr(0, tbs.find('\n')), "1/25") << input.back();
        AVFormatContext *fc = nullptr;
        ASSERT_GE(avformat_open_input(&fc, dir.file("out.mkv").c_str(), nullptr, nullptr), 0);
        avformat_find_stream_info(fc, nullptr);
        EXPECT_EQ(av_cmp_q(fc->streams[0]->avg_frame_rate, AVRational{25, 1}), 0) << input.back();
        avformat_close_input(&fc);
    }

    // Two-pass mpeg4 without -fps_mode cfr, and x264 told 25 fps.
    const std::string prefix = dir.file("pl");
    ToolResult r = vidra({"-i", file, "-c:v", "mpeg4", "-b:v", "300k", "-pass", "1", "-passlogfile", prefix, "-f",
                          "null", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vidra({"-i", file, "-c:v", "mpeg4", "-b:v", "300k", "-pass", "2", "-passlogfile", prefix,
               dir.file("p2.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID codec;
    EXPECT_EQ(read_packets(dir.file("p2.mkv"), &codec).size(), 25u);
    const std::string x264 = dir.file("x");
    r = vidra({"-i", file, "-c:v", "libx264", "-b:v", "300k", "-pass", "1", "-passlogfile", x264, "-f", "null",
               "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(x264 + "-0.log").find(" fps=25/1 "), std::string::npos);
}

// Without -pix_fmt/-sample_fmt the graph's output is held to what the encoder
// lists: rgb24 reaches mpeg4 (yuv420p only) as yuv420p, s16 reaches aac as fltp.
TEST(Transcode, EncoderFormatListsReachTheGraph)
{
    TempDir dir;
    const std::string out = dir.file("f.mkv");
    ToolResult r = vidra({"-f", "lavfi", "-i", "testsrc2=d=1:r=25,format=rgb24", "-f", "lavfi", "-i",
                          "sine=d=1:sample_rate=44100", "-c:v", "mpeg4", "-c:a", "aac", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Incompatible pixel format"), std::string::npos) << r.err;
    AVFormatContext *fc = nullptr;
    ASSERT_GE(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(fc, nullptr);
    ASSERT_EQ(fc->nb_streams, 2u);
    EXPECT_EQ(fc->streams[0]->codecpar->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(fc->streams[1]->codecpar->format, AV_SAMPLE_FMT_FLTP);
    avformat_close_input(&fc);
}

TEST(Transcode, PixelFormatChoiceAndWarnings)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=1"});
    ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-pix_fmt", "rgb24", dir.file("a.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Incompatible pixel format 'rgb24' for codec 'mpeg4', auto-selecting format 'yuv420p'"),
              std::string::npos)
        << r.err;
    r = vidra({"-i", in, "-c:v", "ffv1", "-pix_fmt", "yuv444p", dir.file("b.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, dir.file("b.mkv").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
    EXPECT_EQ(fc->streams[0]->codecpar->format, AV_PIX_FMT_YUV444P);
    avformat_close_input(&fc);

    // The encoder tag: with the library version, or without it when bit-exact
    // (by the file's -bitexact or the encoder's own flag).
    for (const char *flag : {"", "-bitexact", "+bitexact"}) {
        std::vector<std::string> args{"-i", in, "-c:v", "mpeg4"};
        if (*flag == '-')
            args.push_back(flag);
        else if (*flag == '+')
            args.insert(args.end(), {"-flags", flag});
        args.push_back(dir.file("tag.mkv"));
        r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(avformat_open_input(&fc, dir.file("tag.mkv").c_str(), nullptr, nullptr), 0);
        const AVDictionaryEntry *e = av_dict_get(fc->streams[0]->metadata, "ENCODER", nullptr, 0);
        ASSERT_TRUE(e) << flag;
        EXPECT_STREQ(e->value, *flag ? "Lavc mpeg4" : LIBAVCODEC_IDENT " mpeg4") << flag;
        avformat_close_input(&fc);
    }

    r = vidra({"-i", in, "-c:v", "mpeg4", "-b:v", "64", dir.file("c.mkv")});
    EXPECT_NE(r.err.find("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s"),
              std::string::npos)
        << r.err;
}

TEST(Transcode, VstatsLines)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=1"});
    for (int version : {1, 2}) {
        const std::string vs = dir.file("vstats" + std::to_string(version) + ".log");
        ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-vstats_file", vs, "-vstats_version",
                              std::to_string(version), dir.file("out.mkv")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream text(read_file(vs));
        std::string line;
        int n = 0;
        while (std::getline(text, line)) {
            EXPECT_EQ(line.rfind(version == 1 ? "frame= " : "out=  0 st=  0 frame= ", 0), 0u) << line;
            EXPECT_NE(line.find(" type= "), std::string::npos);
            n++;
        }
        EXPECT_EQ(n, 25);
    }
}

TEST(Transcode, PresetsQualityMuxStatsAndLimits)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "in.mkv", {"d=2", "s=160x120", "a=aac", "ac=2"});
    dir.write("libx264-mine.avpreset", "crf=20\r\npreset=ultrafast\n");
    // The preset's crf does not override the command line's; x264 records its settings in the stream.
    const std::string x = dir.file("x.mkv");
    ToolResult r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-i", in, "-an", "-c:v", "libx264",
                             "-pre", "mine", "-crf", "30", x},
                            {"KANVO_DATADIR=" + dir.path(), "HOME"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = read_file(x);
    EXPECT_NE(data.find("crf=30.0"), std::string::npos);
    EXPECT_NE(data.find("cabac=0 ref=1"), std::string::npos);  // ultrafast from the preset

    // -q 2.5 gives the fixed quality 295 (2.5 in the vstats line), and the
    // muxer's statistics count the packets it writes.
    const std::string vs = dir.file("vs.log"), mux = dir.file("mux.txt");
    r = vidra({"-i", in, "-c:v", "mpeg4", "-q:v", "2.5", "-vstats_file", vs, "-c:a", "aac", "-stats_mux_pre:a",
               mux, "-stats_mux_pre_fmt:a", "{sidx} {n} {size}", "-frames:v", "10", dir.file("q.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(vs).find(" q= 2.5 "), std::string::npos) << read_file(vs);
    std::istringstream lines(read_file(mux));
    std::string line;
    unsigned n = 0;
    while (std::getline(lines, line)) {
        int sidx, size;
        unsigned k;
        ASSERT_EQ(sscanf(line.c_str(), "%d %u %d", &sidx, &k, &size), 3) << line;
        EXPECT_EQ(sidx, 1);
        EXPECT_EQ(k, n++);
    }
    EXPECT_GT(n, 5u);
    AVCodecID codec;
    size_t video = 0;
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, dir.file("q.mkv").c_str(), nullptr, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        video += pkt->stream_index == 0;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    EXPECT_EQ(video, 10u);  // -frames:v through the encoders' sync group
    (void)codec;

    // -enc_time_base -1 is the deprecated spelling of "demux".
    r = vidra({"-i", in, "-an", "-c:v", "mpeg4", "-enc_time_base", "-1:1", dir.file("tb.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-enc_time_base -1 is deprecated, use -enc_time_base demux"), std::string::npos);
}

TEST(Transcode, ComplexGraphOutputsAndOutputTrim)
{
    TempDir dir;
    const std::string out = dir.file("fc.mkv");
    ToolResult r = vidra({"-f", "lavfi", "-i", "testsrc2=d=1", "-filter_complex", "[0:v]scale=160:120[out]", "-map",
                          "[out]", "-c:v", "mpeg4", out});
    ASSERT_EQ(r.status, 0) << r.err;
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(fc->streams[0]->codecpar->width, 160);
    avformat_close_input(&fc);
    r = vidra({"-f", "lavfi", "-i", "testsrc2=d=1", "-filter_complex", "[0:v]null[out]", "-map", "[out]", "-c:v",
               "mpeg4", "-vf", "null", dir.file("bad.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Filtergraph 'null' was specified for a stream fed from a complex filtergraph"),
              std::string::npos)
        << r.err;

    const std::string in = make_fixture(dir, "in.mkv", {"d=3", "a=aac", "ac=2"});
    r = vidra({"-i", in, "-ss", "1", "-t", "1", "-c:v", "mpeg4", "-c:a", "aac", dir.file("t.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    AVCodecID codec;
    size_t video = 0;
    int64_t first = AV_NOPTS_VALUE;
    for (const SubPacket &p : read_packets(dir.file("t.mkv"), &codec))
        if (first == AV_NOPTS_VALUE)
            first = p.pts_ms;
    ASSERT_EQ(avformat_open_input(&fc, dir.file("t.mkv").c_str(), nullptr, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        video += pkt->stream_index == 0;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    EXPECT_EQ(video, 25u);
    EXPECT_LE(std::abs(first), 40);
}

// Matrices with 64 coefficients (text after the 64th ignored), rate-control
// overrides, -top and -noautoscale are accepted.
TEST(Settings, AcceptedForms)
{
    TempDir dir;
    const std::string in = make_fixture(dir, "v.mkv", {"d=1"});
    std::string m65;
    for (int i = 0; i < 65; i++)
        m65 += (i ? "," : "") + std::to_string(8 + i);
    ToolResult r = vidra({"-i", in, "-c:v", "mpeg4", "-mpeg_quant", "1", "-intra_matrix", m65, "-inter_matrix", m65,
                          "-rc_override", "0,10,-50/11,20,4", "-top", "1", "-noautoscale", dir.file("out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("-top is deprecated, use the setfield filter instead"), std::string::npos) << r.err;
    AVCodecID codec;
    EXPECT_EQ(read_packets(dir.file("out.mkv"), &codec).size(), 25u);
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

// What the encoder asks of its graph output: colour values fixed by the
// user or limited by the encoder's lists, 24-bit samples, the scaler's
// options, padding; read back by mediainfo and the graph's own log.
TEST(GraphOutput, ColourReachesTheEncoder)
{
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is not installed";
    TempDir dir;
    struct Case {
        std::vector<std::string> opts;
        const char *range, *matrix;  // mediainfo's words, "" = not written
    } cases[] = {
        // MJPEG takes full range only: the graph converts (it refuses
        // limited-range input otherwise).
        {{"-c:v", "mjpeg"}, "Full", ""},
        // Values set on the output stream are what the frames carry.
        {{"-c:v", "ffv1", "-color_range", "pc", "-colorspace", "bt709"}, "Full", "BT.709"},
        {{"-c:v", "mpeg4", "-color_range", "pc"}, "Full", ""},
    };
    for (const Case &c : cases) {
        const std::string out = dir.file("c.mkv");
        std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=d=0.4:s=64x48"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(out);
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << c.opts[1] << ": " << r.err;
        auto v = mediainfo_track(out, "Video");
        EXPECT_EQ(v["FrameCount"], "10") << c.opts[1];
        EXPECT_EQ(v["colour_range"], c.range) << c.opts[1];
        EXPECT_EQ(v["matrix_coefficients"], c.matrix) << c.opts[1];
    }
}

TEST(GraphOutput, TwentyFourBitSamplesAndScalerOptions)
{
    TempDir dir;
    // An encoder of exactly 24 bits per sample: the resampler is told so.
    const std::string wav = dir.file("s24.wav");
    ToolResult r = vidra({"-v", "debug", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "pcm_s24le", wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Setting 'output_sample_bits' to value '24'"), std::string::npos);
    if (have_tool("mediainfo")) {
        EXPECT_EQ(mediainfo_track(wav, "Audio")["BitDepth"], "24");
        // FLAC of 32-bit samples comes out as 24 bits.
        const std::string flac = dir.file("s24.flac");
        r = vidra({"-f", "lavfi", "-i", "sine=d=0.5", "-sample_fmt", "s32", "-c:a", "flac", flac});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mediainfo_track(flac, "Audio")["BitDepth"], "24");
    }

    // -s scales at the output with the scaler options; without a size the
    // graph's own conversions get them.
    const std::string out = dir.file("s.mkv");
    r = vidra({"-v", "debug", "-f", "lavfi", "-i", "testsrc2=d=0.2:s=64x48", "-s", "32x24", "-sws_flags", "neighbor",
               "-c:v", "ffv1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[scaler_out_#0:0 @"), std::string::npos) << r.err;
    const std::regex scaler(R"(\[scaler_out_#0:0 @ [^\]]*\] Setting 'sws_flags' to value 'neighbor')");
    EXPECT_TRUE(std::regex_search(r.err, scaler)) << r.err;
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(fc->streams[0]->codecpar->width, 32);
    EXPECT_EQ(fc->streams[0]->codecpar->height, 24);
    avformat_close_input(&fc);
    r = vidra({"-v", "debug", "-f", "lavfi", "-i", "testsrc2=d=0.2:s=64x48", "-sws_flags", "neighbor", "-pix_fmt",
               "yuv444p", "-c:v", "ffv1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex auto_scaler(R"(\[auto_scale_0 @ [^\]]*\] Setting 'sws_flags' to value 'neighbor')");
    EXPECT_TRUE(std::regex_search(r.err, auto_scaler)) << r.err;
    // -noautoscale: no scaler at the output, the encoder gets the graph's size.
    r = vidra({"-v", "debug", "-f", "lavfi", "-i", "testsrc2=d=0.2:s=64x48", "-s", "32x24", "-noautoscale", "-c:v",
               "ffv1", out});
    EXPECT_EQ(r.err.find("[scaler_out_#0:0 @"), std::string::npos);
}

// The layout asked with -ch_layout is the one delivered (not the default of
// its channel count); a count alone takes the default layout.
TEST(GraphOutput, ChannelLayoutReachesTheEncoder)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> opts;
        const char *layout;
    } cases[] = {
        {{"-ch_layout", "5.1(side)"}, "5.1(side)"},
        {{"-ch_layout", "5.1"}, "5.1"},
        {{"-ac", "3"}, "2.1"},
    };
    for (const Case &c : cases) {
        const std::string out = dir.file("l.wav");
        std::vector<std::string> args{"-f", "lavfi", "-i", "sine=d=0.2"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {"-c:a", "pcm_s16le", out});
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        AVFormatContext *fc = nullptr;
        ASSERT_EQ(avformat_open_input(&fc, out.c_str(), nullptr, nullptr), 0);
        char desc[64] = "";
        av_channel_layout_describe(&fc->streams[0]->codecpar->ch_layout, desc, sizeof(desc));
        avformat_close_input(&fc);
        EXPECT_STREQ(desc, c.layout) << c.opts[1];
    }
}

// With -shortest, -apad pads the audio up to the video's end and no further,
// with an encoder that takes whole frames or one that takes any; without
// -shortest it does nothing.
TEST(GraphOutput, ApadPadsAudioToTheVideoWithShortest)
{
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is not installed";
    TempDir dir;
    // flac takes whole frames of 4608 samples, pcm any size
    struct Case {
        std::vector<std::string> opts;
        const char *acodec;
        bool message;
        double audio_s;
    } cases[] = {
        {{"-shortest", "-apad", "packet_size=4096"}, "flac", true, 2.0},
        {{"-shortest", "-apad", "packet_size=4096"}, "pcm_s16le", true, 2.0},
        {{"-apad", "packet_size=4096"}, "flac", false, 0.5},  // only with -shortest
        {{"-shortest"}, "flac", false, 0.5},
    };
    for (const Case &c : cases) {
        const std::string out = dir.file("p.mkv");
        std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=d=2:s=64x48", "-f", "lavfi", "-i", "sine=d=0.5"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {"-c:v", "ffv1", "-c:a", c.acodec, out});
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << c.opts[0] << " " << c.acodec << "\n" << r.err;
        EXPECT_EQ(r.err.find("-apad is forwarded to lavfi similarly to -af apad=packet_size=4096.") != std::string::npos,
                  c.message)
            << r.err;
        EXPECT_NEAR(std::atof(mediainfo_track(out, "Audio")["Duration"].c_str()), c.audio_s, 0.05)
            << c.opts[0] << " " << c.acodec;
    }
}

// An input's -t and -ss cut the decoded streams exactly, audio too.
TEST(GraphOutput, InputLimitsTrimDecodedStreams)
{
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is not installed";
    TempDir dir;
    const std::string in = make_fixture(dir, "in10.mkv", {"d=10", "v=libx264", "s=64x48", "a=aac", "g=50"});
    struct Case {
        std::vector<std::string> opts;
    } cases[] = {{{"-t", "1"}}, {{"-ss", "3.3", "-t", "1"}}};
    for (const Case &c : cases) {
        const std::string out = dir.file("t.mkv");
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-i", in, "-c:v", "ffv1", "-c:a", "flac", out});
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto v = mediainfo_track(out, "Video");
        EXPECT_EQ(v["FrameCount"], "25") << c.opts[0];
        EXPECT_NEAR(std::atof(v["Duration"].c_str()), 1.0, 0.05) << c.opts[0];
        EXPECT_NEAR(std::atof(mediainfo_track(out, "Audio")["Duration"].c_str()), 1.0, 0.03) << c.opts[0];
    }
}

// Filters run on the filter device; with none here only the refusal of an
// unknown one can be seen, and graphs without hardware filters are unaffected.
TEST(GraphOutput, FilterDeviceMustExist)
{
    TempDir dir;
    ToolResult r = vidra({"-filter_hw_device", "nosuchdev", "-f", "lavfi", "-i", "testsrc2=d=0.2", "-vf", "scale=32:24",
                          "-c:v", "ffv1", dir.file("o.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Invalid filter device nosuchdev."), std::string::npos) << r.err;
}

// The encoder's list of frame rates: a 17 fps input comes out at the nearest
// rate the encoder takes (mpeg1video's list holds 15 only when non-standard
// rates are allowed).
TEST(Transcode, SupportedFrameRateList)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> opts;
        const char *file;
        AVRational rate;
    } cases[] = {
        {{"-c:v", "mpeg2video"}, "m2.mkv", {16, 1}},
        {{"-c:v", "mpeg1video", "-strict", "unofficial"}, "m1.mpg", {15, 1}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=17:duration=2"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir.file(c.file));
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;

        AVFormatContext *fc = nullptr;
        ASSERT_EQ(avformat_open_input(&fc, dir.file(c.file).c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
        const AVStream *st = fc->streams[0];
        // The rate in the codec's own header, as a decoder reads it.
        const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext *ctx = avcodec_alloc_context3(dec);
        ASSERT_GE(avcodec_parameters_to_context(ctx, st->codecpar), 0);
        ASSERT_GE(avcodec_open2(ctx, dec, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        int frames = 0;
        while (av_read_frame(fc, pkt) >= 0) {
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                frames++;
                av_frame_unref(frame);
            }
        }
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) >= 0)
            frames++;
        EXPECT_EQ(av_cmp_q(ctx->framerate, c.rate), 0)
            << c.file << ": " << ctx->framerate.num << "/" << ctx->framerate.den;
        // About two seconds at the new rate (the converter drops frames to fit).
        EXPECT_GE(frames, 2 * c.rate.num - 1) << c.file;
        EXPECT_LE(frames, 2 * c.rate.num + 2) << c.file;
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fc);
    }
}

} // namespace
