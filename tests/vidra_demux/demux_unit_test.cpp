// The input side's pure helpers and the timestamp fix-up of demuxed packets
// on synthetic input records: names of attachments, -tag, -apply_cropping,
// tile-grid layouts, timestamp scale, discontinuities, wraps, prediction
// and read-rate pacing on an injected clock.
#include "vidra/vidra_demux_internal.h"
#include "vidra/vidra_sched.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using test_support::LogCapture;

namespace {

TEST(DemuxHelpers, AttachmentNames)
{
    const struct {
        const char *name;
        int safe;
    } cases[] = {
        {"font.ttf", 1},
        {"Font-1_b.otf", 1},
        {"a.b.c", 1},
        {"", 0},
        {".hidden", 0},          // leading dot
        {"../evil.bin", 0},      // path up
        {"dir/file", 0},         // '/' is outside the safe set
        {"com7.ttf", 0},         // COM1..COM9 with any extension
        {"COM9", 0},
        {"lpt3.txt", 0},
        {"con", 0},
        {"Aux.dat", 0},
        {"nul", 0},
        {"prn.x", 0},
        {"console.txt", 1},      // only the first five characters up to '.' count
        {"com10.ttf", 1},        // "COM10" is not a reserved name
        {"caf\xc3\xa9.ttf", 0},  // non-ASCII letters are not letters here
        {"a b", 0},
        {"a\\b", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(attachment_name_is_safe(c.name), c.safe) << c.name;
}

TEST(DemuxHelpers, CodecTag)
{
    EXPECT_EQ(parse_codec_tag("0x31637661"), 0x31637661u);
    EXPECT_EQ(parse_codec_tag("10"), 10u);
    EXPECT_EQ(parse_codec_tag("avc1"), MKTAG('a', 'v', 'c', '1'));
    EXPECT_EQ(parse_codec_tag("avc1xyz"), MKTAG('a', 'v', 'c', '1'));
    // Shorter than four characters: zero-filled, nothing read past the text.
    const char *two = "ab";
    char *heap = av_strdup(two);
    EXPECT_EQ(parse_codec_tag(heap), MKTAG('a', 'b', 0, 0));
    av_free(heap);
}

TEST(DemuxHelpers, ApplyCropping)
{
    const struct {
        const char *text;
        int ret_ok;
        int value;
    } cases[] = {
        {"none", 1, 0}, {"all", 1, 1}, {"codec", 1, 2}, {"container", 1, 3},
        {"2", 1, 2},    {"codec+1", 1, 3}, {"4", 0, 0}, {"-1", 0, 0}, {"bogus", 0, 0},
    };
    for (const auto &c : cases) {
        LogCapture log(AV_LOG_ERROR);
        int v = -5;
        int ret = parse_apply_cropping(nullptr, c.text, &v);
        EXPECT_EQ(ret >= 0, c.ret_ok != 0) << c.text;
        if (c.ret_ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_TRUE(log.contains("Invalid apply_cropping value '" + std::string(c.text) + "'.")) << log.text();
    }
}

struct GridFile {
    AVFormatContext *fc = avformat_alloc_context();
    AVStreamGroup *stg = nullptr;
    // lead: streams of the file before the tiles (a thumbnail, say).
    GridFile(int tiles, int coded_w, int coded_h, int w, int h, int hoff, int voff, int lead = 0)
    {
        for (int i = 0; i < lead; i++)
            avformat_new_stream(fc, nullptr);
        stg = avformat_stream_group_create(fc, AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
        AVStreamGroupTileGrid *tg = stg->params.tile_grid;
        tg->nb_tiles = static_cast<unsigned>(tiles);
        tg->offsets = static_cast<decltype(tg->offsets)>(av_calloc(tiles, sizeof(*tg->offsets)));
        for (int i = 0; i < tiles; i++) {
            AVStream *st = avformat_new_stream(fc, nullptr);
            avformat_stream_group_add_stream(stg, st);
            tg->offsets[i].idx = static_cast<unsigned>(i);
            tg->offsets[i].horizontal = (i % 2) * 256;
            tg->offsets[i].vertical = (i / 2) * 256;
        }
        tg->coded_width = coded_w;
        tg->coded_height = coded_h;
        tg->width = w;
        tg->height = h;
        tg->horizontal_offset = hoff;
        tg->vertical_offset = voff;
        tg->background[0] = 0x10;
        tg->background[1] = 0x20;
        tg->background[2] = 0xAB;
        tg->background[3] = 0xFF;
    }
    ~GridFile() { avformat_free_context(fc); }
};

TEST(DemuxHelpers, TileGridDescription)
{
    GridFile g(4, 512, 512, 500, 480, 4, 8);
    std::string desc;
    int64_t crop[4];
    ASSERT_EQ(tile_grid_describe(1, g.stg, &desc, crop), 0);
    EXPECT_EQ(desc, "[1:g:0:0][1:g:0:1][1:g:0:2][1:g:0:3]xstack=inputs=4:layout=0_0|256_0|0_256|256_256"
                    ":fill=0x1020AB@0xFF[1:g:0]");
    EXPECT_EQ(crop[0], 8);   // top
    EXPECT_EQ(crop[1], 24);  // bottom = 512 - 480 - 8
    EXPECT_EQ(crop[2], 4);   // left
    EXPECT_EQ(crop[3], 8);   // right = 512 - 500 - 4

    GridFile same(2, 512, 256, 512, 256, 0, 0);
    ASSERT_EQ(tile_grid_describe(0, same.stg, &desc, crop), 0);
    EXPECT_EQ(crop[0] | crop[1] | crop[2] | crop[3], 0);

    // The labels name a tile by its place in the group ("g:G:N" selects the
    // group's N-th stream), not by its index in the file.
    GridFile after_thumb(2, 512, 256, 512, 256, 0, 0, 2);
    after_thumb.stg->params.tile_grid->offsets[0].idx = 1;
    after_thumb.stg->params.tile_grid->offsets[1].idx = 0;
    ASSERT_EQ(tile_grid_describe(0, after_thumb.stg, &desc, crop), 0);
    EXPECT_EQ(desc.substr(0, 18), "[0:g:0:1][0:g:0:0]");
}

TEST(DemuxHelpers, TileGridRefusesNegativeCrop)
{
    const struct {
        int cw, ch, w, h, hoff, voff;
    } bad[] = {
        {512, 512, 600, 480, 0, 0},   // size wider than coded
        {512, 512, 500, 480, 20, 0},  // right = 512 - 500 - 20 < 0
        {512, 512, 500, 480, 0, 600}, // offset beyond the coded height
        {512, 512, 500, 480, -1, 0},  // negative offset
    };
    for (const auto &b : bad) {
        GridFile g(2, b.cw, b.ch, b.w, b.h, b.hoff, b.voff);
        std::string desc = "unchanged";
        int64_t crop[4] = {7, 7, 7, 7};
        EXPECT_EQ(tile_grid_describe(0, g.stg, &desc, crop), AVERROR_INVALIDDATA);
        EXPECT_EQ(desc, "unchanged");
        EXPECT_EQ(crop[0], 7);
    }
}

TEST(DemuxHelpers, UrlPasswordsStayOutOfLogs)
{
    const struct {
        const char *url, *shown;
    } cases[] = {
        {"rtsp://user:secret@cam.local:554/live", "rtsp://user:***@cam.local:554/live"},
        {"http://u:p%40ss@h/x?a=b@c", "http://u:***@h/x?a=b@c"},
        {"srt://host:9000?passphrase=x", "srt://host:9000?passphrase=x"},
        {"ftp://user@host/file", "ftp://user@host/file"},
        {"/media/a@b:c.mkv", "/media/a@b:c.mkv"},
        {"file:name.mkv", "file:name.mkv"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_for_log(c.url), c.shown) << c.url;
}

TEST(DemuxHelpers, TimestampScaleRange)
{
    LogCapture log(AV_LOG_WARNING);
    EXPECT_EQ(ts_scaled(nullptr, 1000, 2.0), 2000);
    EXPECT_EQ(ts_scaled(nullptr, -1000, 0.5), -500);
    EXPECT_EQ(ts_scaled(nullptr, AV_NOPTS_VALUE, 2.0), AV_NOPTS_VALUE);
    EXPECT_EQ(ts_scaled(nullptr, 7, 0.3), 2);  // truncated toward zero
    EXPECT_FALSE(log.contains("out of range"));
    EXPECT_EQ(ts_scaled(nullptr, INT64_MAX / 2, 4.0), AV_NOPTS_VALUE);
    EXPECT_EQ(ts_scaled(nullptr, INT64_MIN / 2, 3.0), AV_NOPTS_VALUE);
    EXPECT_EQ(ts_scaled(nullptr, 5, 1e300), AV_NOPTS_VALUE);
    EXPECT_TRUE(log.contains("out of range"));
}

// An input file with one stream of a given demuxer's kind, set up as the
// opener leaves it, with the stream in use.
struct SyntheticInput {
    AVFormatContext *fc = avformat_alloc_context();
    InputFile f{};
    InputStream ist{};
    InputStream *streams[1] = {&ist};
    AVPacket *pkt = av_packet_alloc();

    SyntheticInput(const char *demuxer, AVMediaType type, AVRational tb = {1, 90000}, int wrap_bits = 33)
    {
        fc->iformat = av_find_input_format(demuxer);
        AVStream *st = avformat_new_stream(fc, nullptr);
        st->time_base = tb;
        st->pts_wrap_bits = wrap_bits;
        st->codecpar->codec_type = type;
        if (type == AVMEDIA_TYPE_AUDIO) {
            st->codecpar->sample_rate = 48000;
            st->codecpar->frame_size = 1152;
        }
        f.ctx = fc;
        f.nb_streams = 1;
        f.streams = streams;
        f.start_time = f.effective_start = AV_NOPTS_VALUE;
        f.duration_limit = INT64_MAX;
        f.loop_duration_tb = f.lowest_pts_tb = f.highest_pts_tb = AVRational{1, 1};
        f.lowest_pts = f.highest_pts = f.last_dts = AV_NOPTS_VALUE;
        ist.file = &f;
        ist.container_stream = st;
        ist.params = avcodec_parameters_alloc();
        avcodec_parameters_copy(ist.params, st->codecpar);
        ist.timestamp_scale = 1.0;
        ist.initial_dts = ist.predicted_dts = AV_NOPTS_VALUE;
        ist.unused = 0;
    }
    ~SyntheticInput()
    {
        avcodec_parameters_free(&ist.params);
        av_packet_free(&pkt);
        avformat_free_context(fc);
    }
    // Paced reading at wall-clock speed (-re) from wall time 0.
    void pace()
    {
        f.readrate = 1.0f;
        f.readrate_initial_burst = 0.5;
        f.readrate_catchup = 1.05f;
        f.wallclock_start = 0;
        ist.initial_dts = 0;
    }
    // Fix-up of one packet; returns its dts and pts after it.
    std::pair<int64_t, int64_t> feed(int64_t dts, int64_t pts, int64_t duration = 0)
    {
        av_packet_unref(pkt);
        pkt->dts = dts;
        pkt->pts = pts;
        pkt->duration = duration;
        pkt->time_base = ist.container_stream->time_base;
        ts_fixup(&f, &ist, pkt);
        return {pkt->dts, pkt->pts};
    }
};

struct GlobalTsOptions {
    int copyts = opt_copyts;
    ~GlobalTsOptions() { opt_copyts = copyts; }
};

TEST(DemuxTimestamps, DiscontinuityInTransportStreamKeepsTimestampsGoing)
{
    GlobalTsOptions keep;
    opt_copyts = 0;
    SyntheticInput in("mpegts", AVMEDIA_TYPE_VIDEO);
    LogCapture log(AV_LOG_WARNING);
    int64_t last = AV_NOPTS_VALUE;
    for (int i = 0; i < 10; i++) {
        auto [dts, pts] = in.feed(i * 3600, i * 3600, 3600);
        EXPECT_EQ(dts, i * 3600);
        last = dts;
    }
    // A jump of 20 s forward: the file offset takes it away.
    auto [dts, pts] = in.feed(10 * 3600 + 20 * 90000, 10 * 3600 + 20 * 90000, 3600);
    EXPECT_TRUE(log.contains("timestamp discontinuity (stream id=0): 20000000, new offset= -20000000")) << log.text();
    EXPECT_EQ(dts, last + 3600);
    EXPECT_EQ(pts, last + 3600);
    for (int i = 11; i < 20; i++) {
        auto r = in.feed(i * 3600 + 20 * 90000, i * 3600 + 20 * 90000, 3600);
        EXPECT_EQ(r.first, i * 3600);
    }
    // A jump back of 0.2 s behind the current dts is corrected too.
    const int64_t before = in.f.discontinuity_offset;
    auto back = in.feed(19 * 3600 + 20 * 90000 - 18000, AV_NOPTS_VALUE, 3600);
    EXPECT_NE(in.f.discontinuity_offset, before);
    EXPECT_EQ(back.first, 20 * 3600);
}

TEST(DemuxTimestamps, FarTimestampsDroppedWhereTheFormatPromisesContinuity)
{
    GlobalTsOptions keep;
    opt_copyts = 0;
    SyntheticInput in("nut", AVMEDIA_TYPE_VIDEO, AVRational{1, 1000});
    LogCapture log(AV_LOG_WARNING);
    in.feed(0, 0, 40);
    in.feed(40, 40, 40);
    auto [dts, pts] = in.feed(200000000LL, 200000000LL, 40);  // 200,000 s
    EXPECT_EQ(dts, AV_NOPTS_VALUE);
    EXPECT_EQ(pts, AV_NOPTS_VALUE);
    EXPECT_TRUE(log.contains("DTS 200000000, next:80000 st:0 invalid dropping")) << log.text();
    EXPECT_TRUE(log.contains("PTS 200000000, next:80000 invalid dropping st:0")) << log.text();
    // A jump below the limit passes unchanged.
    auto near = in.feed(3600000, 3600000, 40);
    EXPECT_EQ(near.first, 3600000);
}

TEST(DemuxTimestamps, CopytsCorrectsOnlyWraps)
{
    GlobalTsOptions keep;
    opt_copyts = 1;
    SyntheticInput in("mpegts", AVMEDIA_TYPE_VIDEO);
    LogCapture log(AV_LOG_WARNING);
    in.feed(0, 0, 3600);
    auto [dts, pts] = in.feed(3600 + 20 * 90000, 3600 + 20 * 90000, 3600);
    EXPECT_EQ(dts, 3600 + 20 * 90000);
    EXPECT_FALSE(log.contains("discontinuity"));

    // Near the end of the 33-bit range the next packet restarts at 0: a wrap.
    SyntheticInput w("mpegts", AVMEDIA_TYPE_VIDEO);
    const int64_t top = (int64_t(1) << 33) - 7200;
    w.feed(top, top, 3600);
    w.feed(top + 3600, top + 3600, 3600);
    auto after = w.feed(0, 0, 3600);
    EXPECT_TRUE(log.contains("timestamp discontinuity")) << log.text();
    EXPECT_EQ(after.first, top + 7200);
}

TEST(DemuxTimestamps, WrapCorrectionBeforeTheStart)
{
    GlobalTsOptions keep;
    opt_copyts = 0;
    SyntheticInput in("mpegts", AVMEDIA_TYPE_VIDEO);
    in.f.effective_start = 1000000;  // 1 s
    const int64_t span = int64_t(1) << 33;
    // Written just before the counter wrapped: far above the start.
    auto [dts, pts] = in.feed(span - 90000, span - 45000, 3600);
    EXPECT_EQ(dts, -90000);
    EXPECT_EQ(pts, -45000);
    EXPECT_EQ(in.ist.wrap_correction_done, 0);  // checked again on the next packet
    auto next = in.feed(3600, 3600, 3600);
    EXPECT_EQ(next.first, 3600);
    EXPECT_EQ(in.ist.wrap_correction_done, 1);
}

TEST(DemuxTimestamps, OffsetThenScale)
{
    GlobalTsOptions keep;
    opt_copyts = 0;
    SyntheticInput in("matroska", AVMEDIA_TYPE_VIDEO, AVRational{1, 1000});
    in.f.timestamp_offset = 1000000;  // -itsoffset 1
    in.ist.timestamp_scale = 2.0;     // -itsscale 2
    auto [dts, pts] = in.feed(500, 540, 40);
    EXPECT_EQ(dts, 3000);
    EXPECT_EQ(pts, 3080);
    LogCapture log(AV_LOG_WARNING);
    in.ist.timestamp_scale = 1e19;
    auto big = in.feed(600, 640, 40);
    EXPECT_EQ(big.first, AV_NOPTS_VALUE);
    EXPECT_EQ(big.second, AV_NOPTS_VALUE);
    EXPECT_TRUE(log.contains("out of range"));
}

TEST(DemuxTimestamps, PredictionAndLoopOffset)
{
    GlobalTsOptions keep;
    opt_copyts = 0;
    SyntheticInput in("mp3", AVMEDIA_TYPE_AUDIO, AVRational{1, 48000});
    in.feed(0, 0, 1152);
    EXPECT_EQ(in.ist.current_dts, 0);
    EXPECT_EQ(in.ist.predicted_dts, 24000);  // 1152 / 48000 s
    in.feed(AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1152);
    EXPECT_EQ(in.ist.current_dts, 24000);
    EXPECT_EQ(in.ist.predicted_dts, 48000);
    EXPECT_EQ(in.f.highest_pts, 1152);
    EXPECT_EQ(in.f.lowest_pts, 0);

    in.f.loop_duration = 10;
    in.f.loop_duration_tb = AVRational{1, 1};
    auto [dts, pts] = in.feed(0, 0, 1152);
    EXPECT_EQ(dts, 480000);
    EXPECT_EQ(pts, 480000);

    // A forced input frame rate steps the video prediction by whole frames.
    SyntheticInput v("matroska", AVMEDIA_TYPE_VIDEO, AVRational{1, 1000});
    v.ist.framerate = AVRational{25, 1};
    v.feed(0, 0, 0);
    EXPECT_EQ(v.ist.predicted_dts, 40000);
}

// ---- read-rate pacing on an injected clock --------------------------------

int64_t fake_now = 0;
std::vector<int64_t> sleeps;
int64_t fake_clock() { return fake_now; }
void fake_sleep(int64_t us)
{
    sleeps.push_back(us);
    fake_now += us;
}

struct FakeClock {
    FakeClock()
    {
        fake_now = 0;
        sleeps.clear();
        demux_set_clock(fake_clock, fake_sleep);
    }
    ~FakeClock() { demux_set_clock(nullptr, nullptr); }
};

TEST(DemuxReadRate, BurstThenWallClockSpeedInSlices)
{
    FakeClock clock;
    SyntheticInput in("matroska", AVMEDIA_TYPE_AUDIO, AVRational{1, 1000});
    in.pace();

    in.ist.current_dts = 400000;  // within the burst: no wait
    readrate_pace(&in.f);
    EXPECT_TRUE(sleeps.empty());

    in.ist.current_dts = 850000;  // 0.35 s ahead of 0.5 s burst at wall time 0
    readrate_pace(&in.f);
    int64_t total = 0;
    for (int64_t s : sleeps) {
        EXPECT_LE(s, 100000);
        total += s;
    }
    EXPECT_EQ(total, 350000);
    EXPECT_EQ(fake_now, 350000);

    // A stall of one second: the lag is noticed and caught up at 1.05x.
    LogCapture log(AV_LOG_WARNING);
    fake_now = 1850000;
    in.ist.current_dts = 900000;
    sleeps.clear();
    readrate_pace(&in.f);
    EXPECT_TRUE(log.contains("Resumed reading at pts 0.900 with rate 1.050 after a lag of 1.450s")) << log.text();
    EXPECT_GT(in.ist.lag, 300000);
    EXPECT_TRUE(sleeps.empty());
    fake_now += 100000;  // 0.1 s later the catch-up limit is 0.9 + 0.105 s
    in.ist.current_dts = 1105000;
    readrate_pace(&in.f);
    total = 0;
    for (int64_t s : sleeps)
        total += s;
    EXPECT_NEAR(total, 100000, 1);  // the catch-up rate is a single-precision product
}

TEST(DemuxReadRate, HugeJumpDoesNotBlockAStop)
{
    FakeClock clock;
    SyntheticInput in("matroska", AVMEDIA_TYPE_VIDEO, AVRational{1, 1000});
    in.pace();
    in.ist.current_dts = int64_t(3600) * 30 * 1000000;  // 30 hours ahead
    // The scheduler's stop flag (a signal, in the converter) is raised by the
    // sleeper after a few slices.
    static std::atomic<int> stop;
    static int slices;
    stop = 0;
    slices = 0;
    Scheduler *sch = sched_create();
    ASSERT_NE(sch, nullptr);
    sched_set_stop_flag(sch, &stop);
    in.f.sch = sch;
    demux_set_clock(fake_clock, [](int64_t us) {
        fake_now += us;
        if (++slices == 3)
            stop = 1;
    });
    readrate_pace(&in.f);
    EXPECT_EQ(slices, 3);
    EXPECT_TRUE(demux_stopping(&in.f));
    sched_destroy(&sch);
}

} // namespace
