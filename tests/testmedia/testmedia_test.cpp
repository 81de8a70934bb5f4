// The fixture writer: each kind of fixture reads back through the libraries
// with what it promises, and the same arguments give the same bytes.
#include "clikit/media_libs.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::read_file;

namespace {

// Opens a media file and reads its stream information for as long as the object lives. A failed
// open leaves fc null, so a test has to assert on fc before it reads through it, and the
// destructor accepts that null. The object owns the context: a copy would close the same one
// twice.
struct Probe {
    AVFormatContext *fc = nullptr;
    explicit Probe(const std::string &path)
    {
        if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) == 0)
            avformat_find_stream_info(fc, nullptr);
    }
    ~Probe() { avformat_close_input(&fc); }
};

// Runs the tool with the output path first and the options after it. The status is returned as
// well as expected, because a gtest ASSERT cannot stand in a function that returns a value;
// callers wrap the call in ASSERT_EQ to stop before they open a missing file.
int make(const TempDir &dir, const std::string &name, std::vector<std::string> args)
{
    // The vector is the function's own copy, so the caller's list stays unchanged: {"v=mpeg4"}
    // becomes the tool, dir/name, "v=mpeg4".
    args.insert(args.begin(), {TESTMEDIA_PATH, dir.file(name)});
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status;
}

} // namespace

TEST(TestMedia, FixturesReadBack)
{
    TempDir dir;
    // The stream count covers attachments too: a.mkv has video, audio, subtitle and two fonts,
    // which makes 5. With v=none only the audio stream is left. Rows without d= that check a
    // duration expect 2 seconds.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        unsigned streams;
        double duration;  // seconds, 0 = not checked
    } cases[] = {
        {"a.mkv", {"v=mpeg4", "a=flac", "sub=subrip", "attach=font.ttf,com7.ttf", "rotate=90", "chapters=2"}, 5, 2},
        {"b.mp4", {"v=libx264", "bf=2", "a=aac", "sub=mov_text", "d=1"}, 3, 1},
        {"c.ts", {"v=mpeg2video", "a=mp2", "sub=dvbsub", "programs=2"}, 3, 0},
        {"tone.flac", {"v=none", "a=flac", "d=10"}, 1, 10},
        {"tone.wav", {"v=none", "a=pcm_s16le", "ar=8000", "d=3"}, 1, 3},
        {"raw.h264", {"v=libx264", "bf=2", "d=1"}, 1, 0},
        {"d.nut", {"v=ffv1", "a=pcm_s16le", "sub=dvdsub"}, 3, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(make(dir, c.name, c.args), 0);
        Probe p(dir.file(c.name));
        ASSERT_NE(p.fc, nullptr);
        EXPECT_EQ(p.fc->nb_streams, c.streams);
        if (c.duration > 0) {
            // The container duration is in microseconds, hence the division by 1e6.
            EXPECT_NEAR(p.fc->duration / 1e6, c.duration, 0.1);
        }
    }
    // The loop's probes are closed by now, but the files stay in the directory, so the details are
    // checked on a fresh open.
    Probe mkv(dir.file("a.mkv"));
    ASSERT_EQ(mkv.fc->nb_chapters, 2u);
    // Video, audio and subtitle take indexes 0 to 2 and the attachments 3 and 4, so this is the
    // second font. Attachments are numbered from 0, which is why its content says 1.
    const AVStream *att = mkv.fc->streams[4];
    EXPECT_EQ(att->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_STREQ(av_dict_get(att->metadata, "filename", nullptr, 0)->value, "com7.ttf");
    std::string expected;
    for (int i = 0; i < 16; i++)
        expected += "testmedia attachment 1\n";
    // Extradata carries no terminating zero to rely on, so its size bounds the string: 16 lines of
    // 23 bytes, 368 in all.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(att->codecpar->extradata), att->codecpar->extradata_size),
              expected);
    const AVPacketSideData *sd = av_packet_side_data_get(mkv.fc->streams[0]->codecpar->coded_side_data,
                                                         mkv.fc->streams[0]->codecpar->nb_coded_side_data,
                                                         AV_PKT_DATA_DISPLAYMATRIX);
    ASSERT_NE(sd, nullptr);
    // Matroska keeps the angle with its own sign convention.
    EXPECT_NEAR(std::fabs(av_display_rotation_get(reinterpret_cast<const int32_t *>(sd->data))), 90, 0.01);
    Probe ts(dir.file("c.ts"));
    EXPECT_EQ(ts.fc->nb_programs, 2u);
}

// The two runs differ only in the output name, so a clock value, a random id or the name itself
// leaking into the file would show up here.
TEST(TestMedia, SameArgumentsSameBytes)
{
    TempDir dir;
    ASSERT_EQ(make(dir, "1.mkv", {"v=mpeg4", "a=flac", "d=1"}), 0);
    ASSERT_EQ(make(dir, "2.mkv", {"v=mpeg4", "a=flac", "d=1"}), 0);
    EXPECT_EQ(read_file(dir.file("1.mkv")), read_file(dir.file("2.mkv")));
}

TEST(TestMedia, TimestampsStartJumpAndEdits)
{
    TempDir dir;
    // Crosses 2^33 ticks of 90 kHz after about 3.7 s.
    ASSERT_EQ(make(dir, "wrap.ts", {"v=mpeg2video", "d=6", "start=95440"}), 0);
    ASSERT_EQ(make(dir, "jump.nut", {"v=mpeg4", "d=2", "jump=1:200000"}), 0);
    Probe j(dir.file("jump.nut"));
    ASSERT_NE(j.fc, nullptr);
    AVPacket *pkt = av_packet_alloc();
    // If no packet is read, this stays the lowest 64-bit value and the comparison after the loop
    // fails.
    int64_t last = AV_NOPTS_VALUE;
    while (av_read_frame(j.fc, pkt) >= 0) {
        last = pkt->dts;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // The dts counts ticks of the stream's time base; the product is in seconds and must lie
    // beyond the 200000 given in the jump argument.
    EXPECT_GT(last * av_q2d(j.fc->streams[0]->time_base), 200000);

    auto r = run_tool({TESTMEDIA_PATH, "--cat", dir.file("joined.ts"), dir.file("wrap.ts"), dir.file("wrap.ts")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("joined.ts")).size(), 2 * read_file(dir.file("wrap.ts")).size());
    // Transport stream packets are 188 bytes long. Offset 1880 is ten packets in, so the eleventh
    // is dropped whole and the rest stays aligned.
    r = run_tool({TESTMEDIA_PATH, "--cut", dir.file("cut.ts"), dir.file("wrap.ts"), "1880", "188"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("cut.ts")).size() + 188, read_file(dir.file("wrap.ts")).size());
    r = run_tool({TESTMEDIA_PATH, "--zero", dir.file("zero.ts"), dir.file("wrap.ts"), "1880", "188"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("zero.ts")).substr(1880, 188), std::string(188, '\0'));
    // Called directly, since make() would record the expected failure as an error.
    EXPECT_NE(run_tool({TESTMEDIA_PATH, dir.file("x.mkv"), "v=nosuchcodec"}).status, 0);
}

TEST(TestMedia, SecondStreamsDispositionsLanguages)
{
    TempDir dir;
    ASSERT_EQ(make(dir, "auto.mkv",
                   {"v=ffv1", "s=320x240", "vdisp=default", "vlang=eng", "v2=ffv1", "s2=640x480", "v2disp=0",
                    "a=flac", "ac=2", "adisp=default", "alang=fra", "a2=flac", "ac2=6", "a2disp=0", "sub=subrip",
                    "slang=deu", "sdisp=forced", "d=0.2"}),
              0);
    Probe p(dir.file("auto.mkv"));
    ASSERT_NE(p.fc, nullptr);
    ASSERT_EQ(p.fc->nb_streams, 5u);
    // A missing language tag reads as an empty string, so the comparison fails instead of
    // dereferencing null.
    auto lang = [](const AVStream *st) {
        const AVDictionaryEntry *e = av_dict_get(st->metadata, "language", nullptr, 0);
        return std::string(e ? e->value : "");
    };
    EXPECT_EQ(p.fc->streams[0]->codecpar->width, 320);
    EXPECT_EQ(p.fc->streams[1]->codecpar->width, 640);
    EXPECT_TRUE(p.fc->streams[0]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_FALSE(p.fc->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_EQ(lang(p.fc->streams[0]), "eng");
    EXPECT_EQ(p.fc->streams[2]->codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(p.fc->streams[3]->codecpar->ch_layout.nb_channels, 6);
    EXPECT_EQ(lang(p.fc->streams[2]), "fra");
    EXPECT_FALSE(p.fc->streams[3]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_EQ(lang(p.fc->streams[4]), "deu");
    EXPECT_TRUE(p.fc->streams[4]->disposition & AV_DISPOSITION_FORCED);
}

TEST(TestMedia, FrameNumbersAndGaps)
{
    TempDir dir;
    ASSERT_EQ(make(dir, "vfr.mkv", {"v=ffv1", "d=1", "gaps=4"}), 0);
    Probe p(dir.file("vfr.mkv"));
    ASSERT_NE(p.fc, nullptr);
    const AVCodec *codec = avcodec_find_decoder(p.fc->streams[0]->codecpar->codec_id);
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, p.fc->streams[0]->codecpar);
    ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<int64_t> pts_ms;
    int decoded = 0;
    while (av_read_frame(p.fc, pkt) >= 0) {
        // Milliseconds keep the expectations below independent of the time base the container
        // chose.
        pts_ms.push_back(av_rescale_q(pkt->pts, p.fc->streams[0]->time_base, AVRational{1, 1000}));
        ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(dec, frame) == 0) {
            // The picture carries its own number as eight squares, read at row 4 and columns 4,
            // 12, up to 60, highest bit first; a luma above 128 is a 1. Frame 5 is 00000101, so
            // only columns 44 and 60 are bright. The number counts frames, not time slots, so a
            // gap in the timestamps does not skip one.
            int n = 0;
            for (int b = 0; b < 8; b++)
                n = n << 1 | (frame->data[0][4 * frame->linesize[0] + 8 * b + 4] > 128);
            EXPECT_EQ(n, decoded);
            decoded++;
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&dec);
    // Four frames at 40 ms steps, then a step of three periods.
    ASSERT_GE(pts_ms.size(), 6u);
    EXPECT_EQ(pts_ms[1] - pts_ms[0], 40);
    // Relative to the first frame the times run 0, 40, 80, 120, 240, 280, so the gap falls between
    // the fourth and fifth frames. Index 5 is the highest used, hence the check for six entries.
    EXPECT_EQ(pts_ms[4] - pts_ms[3], 120);
    EXPECT_EQ(pts_ms[5] - pts_ms[4], 40);
    EXPECT_GT(decoded, 5);
}
