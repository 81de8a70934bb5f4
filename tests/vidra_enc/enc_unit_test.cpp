// vidra encoders as units: pixel-format choice, frame-rate mode decision,
// presets, statistics formats and lines, key-frame forcing, quality/PSNR and
// the vstats line.
#include "vidra/vidra_core.h"
#include "vidra/vidra_enc_internal.h"
#include "vidra/vidra_mux_internal.h"
#include "clikit/opt_common.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using test_support::LogCapture;
using test_support::TempDir;

namespace {

TEST(PixFmtChoice, Table)
{
    const AVPixelFormat only_yuv420[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    // Offers yuv420p and the RGB48 variant in the byte order the host does not use.
    // AV_PIX_FMT_RGB48 always names the host's own order, so the wanted format is never in this
    // list and the choice has to cross byte orders to reach entry 1.
    const AVPixelFormat rgb48_other[] = {AV_PIX_FMT_YUV420P,
#if AV_HAVE_BIGENDIAN
                                         AV_PIX_FMT_RGB48LE,
#else
                                         AV_PIX_FMT_RGB48BE,
#endif
                                         AV_PIX_FMT_NONE};
    const AVCodec *mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    // A null list stands for an encoder that states no formats, and the target must then come back
    // unchanged. A null message means the log must stay empty.
    struct Case {
        AVPixelFormat target;
        const char *name;
        const AVPixelFormat *list;
        AVPixelFormat expect;
        const char *message;
    } cases[] = {
        {AV_PIX_FMT_RGB24, "rgb24", nullptr, AV_PIX_FMT_RGB24, nullptr},
        {AV_PIX_FMT_YUV420P, "yuv420p", only_yuv420, AV_PIX_FMT_YUV420P, nullptr},
        {AV_PIX_FMT_RGB24, "rgb24", only_yuv420, AV_PIX_FMT_YUV420P,
         "Incompatible pixel format 'rgb24' for codec 'mpeg4', auto-selecting format 'yuv420p'"},
        {AV_PIX_FMT_RGB48, "rgb48", rgb48_other, rgb48_other[1], "Mapping pixel format rgb48->rgb48"},
        // Given by its canonical name, no byte-order mapping is tried.
        {AV_PIX_FMT_RGB48, av_get_pix_fmt_name(AV_PIX_FMT_RGB48), only_yuv420, AV_PIX_FMT_YUV420P,
         "auto-selecting"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each row keeps a message logged for one case from satisfying the
        // next.
        LogCapture log(AV_LOG_VERBOSE);
        EXPECT_EQ(choose_pixel_fmt(nullptr, mpeg4, c.target, c.name, c.list), c.expect) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << c.name;
        }
    }
}

TEST(FpsModeDecision, Table)
{
    // The fields follow the order of the FpsModeInput initialiser below. In the rows with a rate
    // and automatic mode, one stream at offset 0 gives CFR_FROM_FIRST, an offset of 500000 turns
    // that into CFR, and copyts gives CFR_FROM_FIRST even with two streams. The avi and mpeg rows
    // both have flags 0 yet differ, so the format name matters too.
    struct Case {
        int mode, have_rate;
        const char *format;
        int flags, nb_streams;
        int64_t offset;
        int copyts;
        int expect;
    } cases[] = {
        {FPS_MODE_AUTO, 1, "matroska", AVFMT_VARIABLE_FPS, 2, 0, 0, FPS_MODE_CFR},
        {FPS_MODE_AUTO, 1, "matroska", AVFMT_VARIABLE_FPS, 1, 0, 0, FPS_MODE_CFR_FROM_FIRST},
        {FPS_MODE_AUTO, 1, "matroska", AVFMT_VARIABLE_FPS, 1, 500000, 0, FPS_MODE_CFR},
        {FPS_MODE_AUTO, 1, "matroska", AVFMT_VARIABLE_FPS, 2, 0, 1, FPS_MODE_CFR_FROM_FIRST},
        {FPS_MODE_AUTO, 0, "avi", 0, 2, 0, 0, FPS_MODE_VFR},
        {FPS_MODE_AUTO, 0, "matroska", AVFMT_VARIABLE_FPS, 2, 0, 0, FPS_MODE_VFR},
        {FPS_MODE_AUTO, 0, "null", AVFMT_VARIABLE_FPS | AVFMT_NOTIMESTAMPS, 2, 0, 0, FPS_MODE_PASSTHROUGH},
        {FPS_MODE_AUTO, 0, "mpeg", 0, 2, 0, 0, FPS_MODE_CFR},
        {FPS_MODE_AUTO, 0, "mpeg", 0, 1, 0, 0, FPS_MODE_CFR_FROM_FIRST},
        {FPS_MODE_VFR, 0, "mpeg", 0, 1, 0, 0, FPS_MODE_VFR},
        {FPS_MODE_CFR, 1, "matroska", 0, 1, 0, 0, FPS_MODE_CFR},
        {FPS_MODE_DROP, 0, "matroska", 0, 1, 0, 0, FPS_MODE_DROP},
        {FPS_MODE_VFR, 1, "matroska", 0, 1, 0, 0, AVERROR(EINVAL)},
        {FPS_MODE_PASSTHROUGH, 1, "matroska", 0, 1, 0, 0, AVERROR(EINVAL)},
    };
    for (const Case &c : cases) {
        LogCapture log;
        FpsModeInput in{c.mode, c.have_rate, c.format, c.flags, c.nb_streams, c.offset, c.copyts};
        EXPECT_EQ(fps_mode_decide(nullptr, in), c.expect) << c.format << " mode " << c.mode;
        // expect holds either a resolved mode or a negative AVERROR, so its sign tells the
        // rejected combinations apart. Only those rows check the log.
        if (c.expect < 0) {
            EXPECT_TRUE(log.contains("One of -r/-fpsmax was specified together a non-CFR")) << log.text();
        }
    }
}

// Owns what the parser allocates inside a StatsWriter that itself lives on the stack. It also runs
// after a failed parse, so components added before the error are released as well.
struct Writer {
    StatsWriter w{};
    ~Writer()
    {
        // The array holds the pointers to the texts, so the texts must go before the array does.
        for (int i = 0; i < w.nb_components; i++)
            av_freep(&w.components[i].text);
        av_freep(&w.components);
    }
};

struct Stream {
    // Declared before ost because members are initialised in that order and the constructor body
    // needs the file to add a stream to. The destructor frees only the file and does not touch
    // ost.
    OutputFile *of = output_file_alloc(0);
    OutputStream *ost = nullptr;
    explicit Stream(int type = AVMEDIA_TYPE_VIDEO) { ost = output_stream_alloc(of, type); }
    ~Stream() { of_free(&of); }
};

TEST(StatsFormat, FailuresAndWarnings)
{
    // pre selects a format for use before encoding (1) or after it (0). An unavailable input
    // directive only warns and still parses, while a directive for the wrong stage fails. In
    // "\\{n}" the format is \{n}, where the backslash makes the brace plain text.
    struct Case {
        const char *fmt;
        int pre;
        int ok;
        const char *message;
    } cases[] = {
        {"{", 1, 0, "Missing closing brace in: {"},
        {"a {n", 1, 0, "Missing closing brace in: a {n"},
        {"{}", 1, 0, "Empty formatting directive in: {}"},
        {"{dts}", 1, 0, "Format directive 'dts' may only be used post-encoding"},
        {"{size}", 1, 0, "Format directive 'size' may only be used post-encoding"},
        {"{sn}", 0, 0, "Format directive 'sn' may only be used pre-encoding"},
        {"{nope}", 0, 0, "Invalid format directive: nope"},
        {"{ni} {ptsi}", 0, 1, "Format directive 'ni' is unavailable, because this output stream has no associated input stream"},
        {"\\{n}", 1, 1, nullptr},
        {"{fidx} {sidx} {n} {t}", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log(AV_LOG_WARNING);
        Writer w;
        const int ret = stats_format_parse(nullptr, &w.w, c.pre, 0, c.fmt);
        // Any non-negative result counts as success, but a failure has to be exactly EINVAL.
        EXPECT_EQ(ret >= 0, bool(c.ok)) << c.fmt;
        if (!c.ok) {
            EXPECT_EQ(ret, AVERROR(EINVAL)) << c.fmt;
        }
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.fmt << ": " << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << c.fmt;
        }
    }
}

TEST(StatsFormat, LineTexts)
{
    Stream s;
    AVFrame *frame = av_frame_alloc();
    frame->pts = 0;
    frame->time_base = AVRational{1, 25};
    frame->nb_samples = 0;
    AVPacket *pkt = av_packet_alloc();
    // The 100-byte payload feeds both size and bitrate: 800 bits over a duration of 1/25 s is
    // 20000 bit/s. With the same time base, pts 50 prints as 2 s and dts 25 as 1 s.
    ASSERT_EQ(av_new_packet(pkt, 100), 0);
    pkt->pts = 50;
    pkt->dts = 25;
    pkt->duration = 1;
    pkt->time_base = AVRational{1, 25};
    pkt->flags |= AV_PKT_FLAG_KEY;

    // C++ doubles each backslash, so "a\\\\b{n}" is the format a\\b{n} and prints one backslash; a
    // lone backslash at the end is kept. The frame carries no input data, so ni prints as the
    // largest unsigned 64-bit value, ptsi as the largest signed one and ti as inf.
    struct Case {
        const char *fmt;
        int pre;
        const char *expect;
    } cases[] = {
        {"{fidx} {sidx} {n} {t}", 1, "0 0 0 0"},
        {"\\{n}", 1, "{n}"},
        {"a\\\\b{n}", 1, "a\\b7"},
        {"end\\", 1, "end\\"},
        {"{tb} {pts} {ni} {tbi} {ptsi} {ti}", 1, "1/25 0 18446744073709551615 0/1 9223372036854775807 inf"},
        {"{pts} {dts} {t} {dt} {size} {br} {key}", 0, "50 25 2 1 100 20000 K"},
    };
    for (const Case &c : cases) {
        Writer w;
        ASSERT_GE(stats_format_parse(nullptr, &w.w, c.pre, 1, c.fmt), 0) << c.fmt;
        // Just one of frame and packet is passed, matching the stage the format was parsed for.
        // The final 7 is what {n} prints.
        const std::string line =
            stats_line_text(s.ost, &w.w, c.pre ? frame : nullptr, c.pre ? nullptr : pkt, 7);
        // This row expects number 0, so it is rendered again; the line made above with 7 would
        // read "0 0 7 0".
        if (std::string(c.fmt) == "{fidx} {sidx} {n} {t}")
            EXPECT_EQ(stats_line_text(s.ost, &w.w, frame, nullptr, 0), c.expect);
        else
            EXPECT_EQ(line, c.expect) << c.fmt;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

// Two spellings of one path share a writer file, and lines from two threads
// stay whole.
TEST(StatsFile, SharedByPathSpellingsWithWholeLines)
{
    TempDir dir;
    Stream a, b;
    const std::string p1 = dir.file("s.txt"), p2 = dir.path() + "/./s.txt";
    // Allocated on the heap because stats_writer_free takes the address of the pointer, and zeroed
    // so that init starts from an empty writer.
    StatsWriter *w1 = static_cast<StatsWriter *>(av_mallocz(sizeof(StatsWriter)));
    StatsWriter *w2 = static_cast<StatsWriter *>(av_mallocz(sizeof(StatsWriter)));
    ASSERT_EQ(stats_writer_init(a.ost, w1, 0, p1.c_str(), "{fidx} {sidx} {n} {size} {key} filler text"), 0);
    ASSERT_EQ(stats_writer_init(b.ost, w2, 0, p2.c_str(), "{fidx} {sidx} {n} {size} {key} filler text"), 0);
    EXPECT_EQ(w1->file, w2->file);
    // Changed after the formats were parsed, so {sidx} has to be read when a line is written.
    // Without it the reader below could not tell the two threads' lines apart.
    b.ost->index = 1;
    constexpr int N = 2000;
    // Each thread has its own packet and writer, leaving the file as the thing they share. Ten
    // bytes and no key flag give the fixed "10 N" in each line.
    auto run = [&](OutputStream *ost, StatsWriter *w) {
        AVPacket *pkt = av_packet_alloc();
        av_new_packet(pkt, 10);
        pkt->time_base = AVRational{1, 25};
        for (int i = 0; i < N; i++)
            stats_line_write(ost, w, nullptr, pkt, uint64_t(i));
        av_packet_free(&pkt);
    };
    std::thread t1(run, a.ost, w1), t2(run, b.ost, w2);
    t1.join();
    t2.join();
    // Both threads must have finished before the files close, and the files must close before the
    // text is read back, or buffered lines could be absent.
    stats_files_close();
    std::ifstream in(p1);
    std::string line;
    // n[st] is both the count of lines seen for stream st and the number its next line must carry.
    int n[2] = {0, 0};
    while (std::getline(in, line)) {
        int f, st;
        unsigned long long k;
        char tail[64];
        // All four conversions succeed only if the literal text between them matched too, so a
        // line broken or mixed with another fails here or in the check of the tail. The width 63
        // leaves room for the terminator.
        ASSERT_EQ(sscanf(line.c_str(), "%d %d %llu 10 N filler %63s", &f, &st, &k, tail), 4) << line;
        ASSERT_STREQ(tail, "text");
        // Must come before st is used as an index into n.
        ASSERT_TRUE(st == 0 || st == 1);
        // Checks order within a stream only; lines of the two streams may interleave freely.
        EXPECT_EQ(k, uint64_t(n[st]));
        n[st]++;
    }
    EXPECT_EQ(n[0], N);
    EXPECT_EQ(n[1], N);
    stats_writer_free(&w1);
    stats_writer_free(&w2);
}

// Sets timing and flags but allocates no picture data. The caller frees the frame.
AVFrame *video_frame(int64_t pts, AVRational tb, int key = 0)
{
    AVFrame *f = av_frame_alloc();
    f->pts = pts;
    f->time_base = tb;
    if (key)
        f->flags |= AV_FRAME_FLAG_KEY;
    return f;
}

TEST(KeyframeForcing, ListTimesUsedOncePerFrame)
{
    KeyframeForcing kf{};
    // Zero is a valid timestamp, so a zeroed struct is not enough to say that no reference frame
    // has been seen.
    kf.ref_pts = AV_NOPTS_VALUE;
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "0,0,1", nullptr), 0);
    const AVRational tb{1, 25};
    std::vector<int> forced;
    for (int i = 0; i < 50; i++) {
        AVFrame *f = video_frame(i, tb);
        if (forced_kf_apply(nullptr, &kf, f) == AV_PICTURE_TYPE_I)
            forced.push_back(i);
        av_frame_free(&f);
    }
    // Frame 0 uses up the first 0, frame 1 at 0.04 s takes the second, and frame 25 is the first
    // to reach 1 s. One frame never consumes two list entries.
    EXPECT_EQ(forced, (std::vector<int>{0, 1, 25}));
    av_freep(&kf.pts);
}

TEST(KeyframeForcing, ExpressionSourceAndScene)
{
    KeyframeForcing kf{};
    kf.ref_pts = AV_NOPTS_VALUE;
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "expr:gte(t,n_forced*0.5)", nullptr), 0);
    std::vector<int> forced;
    for (int i = 0; i < 30; i++) {
        AVFrame *f = video_frame(1000 + i, AVRational{1, 10});  // relative to the first frame
        if (forced_kf_apply(nullptr, &kf, f) == AV_PICTURE_TYPE_I)
            forced.push_back(i);
        av_frame_free(&f);
    }
    // Each forced frame raises n_forced and moves the threshold by 0.5 s, which is five frames
    // here. If t were not relative it would start at 100 s and all 30 frames would be forced.
    EXPECT_EQ(forced, (std::vector<int>{0, 5, 10, 15, 20, 25}));
    av_expr_free(kf.pexpr);

    // Source mode follows the key flag of the incoming frame, so the two frames differ only in
    // what matters here.
    KeyframeForcing src{};
    src.ref_pts = AV_NOPTS_VALUE;
    src.mode = KF_MODE_SOURCE;
    AVFrame *k = video_frame(0, AVRational{1, 25}, 1), *nk = video_frame(1, AVRational{1, 25});
    EXPECT_EQ(forced_kf_apply(nullptr, &src, k), AV_PICTURE_TYPE_I);
    EXPECT_EQ(forced_kf_apply(nullptr, &src, nk), AV_PICTURE_TYPE_NONE);
    KeyframeForcing scd{};
    scd.ref_pts = AV_NOPTS_VALUE;
    scd.mode = KF_MODE_SCENE;
    EXPECT_EQ(forced_kf_apply(nullptr, &scd, nk), AV_PICTURE_TYPE_NONE);
    // The same non-key frame changes its result once this entry exists, which shows that scene
    // mode looks at the metadata and not at the key flag.
    av_dict_set(&nk->metadata, "lavfi.scd.time", "0.04", 0);
    EXPECT_EQ(forced_kf_apply(nullptr, &scd, nk), AV_PICTURE_TYPE_I);
    av_frame_free(&k);
    av_frame_free(&nk);
}

// Builds a 1000-byte packet with one 16-byte quality record: quality in 4 bytes, type, error
// count, 2 unused bytes, then a 64-bit error. There is room for one error value, so nb_errors
// should be 0 or 1. The caller frees the packet.
AVPacket *packet_with_quality(int quality, int type, uint64_t error, int nb_errors)
{
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, 1000);
    uint8_t *sd = av_packet_new_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, 4 + 1 + 1 + 2 + 8);
    memset(sd, 0, 16);
    // Values are written byte by byte, low byte first, whatever the host order. Only two bytes of
    // quality are stored, which limits it to 65535; the memset leaves the upper two at zero.
    sd[0] = uint8_t(quality);
    sd[1] = uint8_t(quality >> 8);
    sd[4] = uint8_t(type);
    sd[5] = uint8_t(nb_errors);
    for (int i = 0; i < 8; i++)
        sd[8 + i] = uint8_t(error >> (8 * i));
    return pkt;
}

TEST(Quality, PsnrOfLargeFramesAndVstatsLines)
{
    // 1920x1080: the pixel count times 255² is far beyond 32 bits.
    const double scale = 1920.0 * 1080.0 * 255.0 * 255.0;
    // The error is a thousandth of the scale, 134835840, and 10 * log10(1000) gives the 30 dB
    // expected below.
    AVPacket *pkt = packet_with_quality(2 * FF_QP2LAMBDA, AV_PICTURE_TYPE_I, uint64_t(scale / 1000.0), 1);
    PacketQuality q = packet_quality(pkt, 1920, 1080, 1);
    EXPECT_EQ(q.quality, 2 * FF_QP2LAMBDA);
    EXPECT_EQ(q.pict_type, AV_PICTURE_TYPE_I);
    EXPECT_NEAR(q.psnr, 30.0, 1e-6);
    // A negative PSNR means none is available.
    EXPECT_LT(packet_quality(pkt, 1920, 1080, 0).psnr, 0);  // no PSNR flag

    // At dts 50 the time is 2 s. The 1000-byte frame at 25 per second gives 200.0 kbits/s, and the
    // 2048 bytes in total over 2 s give 8.2 kbits/s.
    pkt->dts = 50;
    pkt->time_base = AVRational{1, 25};
    const std::string v1 = vstats_line(1, 0, 0, 3, q, pkt, AVRational{1, 25}, 2048);
    const std::string v2 = vstats_line(2, 1, 2, 3, q, pkt, AVRational{1, 25}, 2048);
    EXPECT_EQ(v1, "frame=     3 q= 2.0 PSNR=  30.00 f_size=   1000 s_size=        2KiB time= 2.000 "
                  "br=   200.0kbits/s avg_br=     8.2kbits/s type= I\n");
    // With start position 0, rfind can match only at the beginning, so this tests the prefix that
    // version 2 puts before the frame number.
    EXPECT_EQ(v2.rfind("out=  1 st=  2 frame=     3 q= 2.0 ", 0), 0u) << v2;
    av_packet_free(&pkt);

    AVPacket *plain = av_packet_alloc();
    q = packet_quality(plain, 64, 48, 1);
    EXPECT_EQ(q.quality, -1);
    EXPECT_LT(q.psnr, 0);
    av_packet_free(&plain);
}

TEST(Presets, SearchPrecedenceAndLines)
{
    TempDir dir;
    // Mixes CRLF and LF endings with a comment and a blank line. The comparison with "slow" below
    // holds only if the carriage return is stripped from the value.
    dir.write("libx264-fast.avpreset", "crf=20\r\n# comment\n\npreset=slow\r\n");
    dir.write("fast.avpreset", "tune=film\n");
    dir.write("bad.avpreset", "crf=20\nnoequals\n");
    setenv("KANVO_DATADIR", dir.path().c_str(), 1);
    setenv("HOME", "", 1);

    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "crf", "23", 0);  // from the command line
    // crf is already set to 23, so the file's 20 must not replace it, while preset is new and gets
    // added.
    ASSERT_EQ(preset_apply(nullptr, "fast", "libx264", &opts), 0);
    EXPECT_STREQ(av_dict_get(opts, "crf", nullptr, 0)->value, "23");
    EXPECT_STREQ(av_dict_get(opts, "preset", nullptr, 0)->value, "slow");
    EXPECT_EQ(av_dict_get(opts, "tune", nullptr, 0), nullptr);  // the encoder's file wins
    av_dict_free(&opts);

    // No mpeg4-fast file exists, so the search falls back to the plain fast.avpreset. av_dict_free
    // has reset opts to null, which lets the same variable be reused.
    ASSERT_EQ(preset_apply(nullptr, "fast", "mpeg4", &opts), 0);
    EXPECT_STREQ(av_dict_get(opts, "tune", nullptr, 0)->value, "film");
    av_dict_free(&opts);

    {
        LogCapture log;
        // The first line of this file is valid and the second has no equals sign; one bad line
        // makes the whole call fail.
        EXPECT_EQ(preset_apply(nullptr, "bad", "mpeg4", &opts), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Invalid line found in the preset file."));
        EXPECT_TRUE(log.contains("Preset bad specified, but could not be opened."));
        av_dict_free(&opts);
    }
    // The first three names contain a slash or start with a dot, and the last is well formed but
    // has no file. All must fail with the same message.
    for (const char *name : {"../fast", ".hidden", "a/fast", "missing"}) {
        LogCapture log;
        EXPECT_LT(preset_apply(nullptr, name, "mpeg4", &opts), 0) << name;
        EXPECT_TRUE(log.contains(std::string("Preset ") + name + " specified, but could not be opened."));
        av_dict_free(&opts);
    }
    // The environment belongs to the whole process, so later tests would otherwise keep searching
    // this temporary directory.
    unsetenv("KANVO_DATADIR");
}

} // namespace
