// Filtergraphs end to end under the real scheduler: inputs opened and
// decoded by the converter's own stages, simple and complex graphs built,
// bound and run, and a collecting task in place of each encoder.
#include "clikit/vidra_core.h"
#include "clikit/vidra_sched.h"
#include "support/log_capture.h"
#include "vidra_demux/fixture_suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

using test_support::LogCapture;

namespace {

struct Got {
    int64_t pts;
    AVRational tb;
    int width, height, nb_samples, format;
    int number;  // frame number painted by testmedia, -1 when unreadable
};

// The 8-bit frame number testmedia paints into the top rows.
int painted_number(const AVFrame *f)
{
    if (f->format != AV_PIX_FMT_YUV420P || f->width < 64 || f->height < 8)
        return -1;
    int n = 0;
    for (int b = 0; b < 8; b++)
        n = n << 1 | (f->data[0][4 * f->linesize[0] + 8 * b + 4] > 128);
    return n;
}

const AVClass sink_class = vd::make_av_class("FrameSink");
struct FrameSink {
    const AVClass *cls = &sink_class;
    Scheduler *sch = nullptr;
    unsigned enc = 0;
    std::mutex lock;
    std::vector<Got> frames;
};

int sink_thread(void *arg)
{
    auto *s = static_cast<FrameSink *>(arg);
    AVFrame *f = av_frame_alloc();
    while (sched_encoder_receive(s->sch, s->enc, f) >= 0) {
        std::lock_guard g(s->lock);
        if (f->buf[0])
            s->frames.push_back({f->pts, f->time_base, f->width, f->height, f->nb_samples, f->format, painted_number(f)});
        av_frame_unref(f);
    }
    av_frame_free(&f);
    return 0;
}
int sink_open(void *, const AVFrame *) { return 0; }

const AVClass mux_class = vd::make_av_class("NullMux");
struct NullMux {
    const AVClass *cls = &mux_class;
    Scheduler *sch = nullptr;
    unsigned idx = 0;
};
int null_mux_thread(void *arg)
{
    auto *m = static_cast<NullMux *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
        int ret = sched_muxer_receive(m->sch, m->idx, pkt);
        if ((ret == AVERROR_EOF && pkt->stream_index < 0) || (ret < 0 && ret != AVERROR_EOF))
            break;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
}
int null_mux_begin(void *) { return 0; }

// Inputs, a scheduler, collecting encoders; releases everything at the end.
struct GraphRun {
    Scheduler *sch = sched_create();
    FileOptionContext o;
    ParsedGroup group{};
    NullMux mux;
    std::vector<std::unique_ptr<FrameSink>> sinks;
    std::vector<FilterGraph *> simple;
    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>(AV_LOG_VERBOSE);

    explicit GraphRun(const std::vector<std::pair<std::string, std::string>> &opts = {})
    {
        file_option_context_init(&o, &group);
        for (const auto &[k, v] : opts)
            EXPECT_GE(parse_one_option(&o, k.c_str(), v.c_str(), vidra_options), 0) << k;
        mux.sch = sch;
        mux.idx = static_cast<unsigned>(sched_register_muxer(sch, null_mux_thread, null_mux_begin, &mux, 0, 0));
    }
    ~GraphRun()
    {
        for (FilterGraph *&fg : simple)
            filtergraph_free(&fg);
        for (int i = 0; i < nb_filtergraphs; i++)
            filtergraph_free(&filtergraphs[i]);
        av_freep(&filtergraphs);
        nb_filtergraphs = 0;
        file_option_context_release(&o);
        av_dict_free(&group.format_opts);
        av_dict_free(&group.codec_opts);
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        av_freep(&input_files);
        nb_input_files = 0;
        sched_destroy(&sch);
    }
    int open(const std::string &path) { return input_file_open(&o, path.c_str(), sch); }
    // A collecting encoder: its index and sink.
    FrameSink *encoder(unsigned *idx)
    {
        auto s = std::make_unique<FrameSink>();
        s->sch = sch;
        s->enc = static_cast<unsigned>(sched_register_encoder(sch, sink_thread, s.get(), sink_open));
        int ms = sched_register_muxer_stream(sch, mux.idx);
        sched_link(sch, sch_enc(s->enc), sch_mux_stream(mux.idx, static_cast<unsigned>(ms)));
        sched_muxer_stream_ready(sch, mux.idx, static_cast<unsigned>(ms));
        *idx = s->enc;
        sinks.push_back(std::move(s));
        return sinks.back().get();
    }
    int run()
    {
        int ret = sched_launch(sch);
        if (ret < 0)
            return ret;
        int64_t ts;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sched_wait_period(sch, 20000, &ts) && std::chrono::steady_clock::now() < until) {
        }
        return sched_halt(sch, nullptr);
    }
    InputStream *stream(int file, AVMediaType type)
    {
        InputFile *f = input_files[file];
        for (int i = 0; i < f->nb_streams; i++)
            if (f->streams[i]->params->codec_type == type)
                return f->streams[i];
        return nullptr;
    }
};

OutputFilterOptions out_opts(int fps_mode = FPS_MODE_VFR, AVRational rate = {0, 0})
{
    OutputFilterOptions o{};
    o.name = "0:0";
    o.format = -1;
    o.fps_mode = fps_mode;
    o.frame_rate = rate;
    return o;
}

class FilterGraphRun : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("v.mkv", {"v=mpeg4", "d=2", "s=64x48"});
        make("a.mkv", {"v=none", "a=flac", "d=2"});
        make("p1.h264", {"v=libx264", "d=1", "s=64x48"});
        make("p2.h264", {"v=libx264", "d=1", "s=96x64"});
        cat("change.h264", {"p1.h264", "p2.h264"});
    }
};

TEST_F(FilterGraphRun, ComplexGraphScalesVideoAndFiltersAudio)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    ASSERT_GE(r.open(dir->file("a.mkv")), 0);
    char *desc = av_strdup("[0:v]scale=32:24[v];[1:a]volume=0.5[a]");
    ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    ASSERT_EQ(nb_filtergraphs, 1);
    FilterGraph *fg = filtergraphs[0];
    ASSERT_EQ(filtergraph_nb_inputs(fg), 2);
    ASSERT_EQ(filtergraph_nb_outputs(fg), 2);
    EXPECT_STREQ(output_filter_label(filtergraph_output(fg, 0)), "v");
    EXPECT_EQ(output_filter_type(filtergraph_output(fg, 1)), AVMEDIA_TYPE_AUDIO);
    unsigned ev, ea;
    FrameSink *sv = r.encoder(&ev);
    FrameSink *sa = r.encoder(&ea);
    OutputFilterOptions ov = out_opts(), oa = out_opts();
    ASSERT_EQ(output_filter_bind_encoder(filtergraph_output(fg, 0), ev, &ov), 0);
    ASSERT_EQ(output_filter_bind_encoder(filtergraph_output(fg, 1), ea, &oa), 0);
    ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();

    ASSERT_EQ(sv->frames.size(), 50u) << r.log->text();
    for (size_t i = 0; i < sv->frames.size(); i++) {
        EXPECT_EQ(sv->frames[i].width, 32);
        EXPECT_EQ(sv->frames[i].height, 24);
        if (i) {
            EXPECT_GT(sv->frames[i].pts, sv->frames[i - 1].pts);
        }
    }
    ASSERT_FALSE(sa->frames.empty());
    int64_t next = 0, samples = 0;
    for (const auto &g : sa->frames) {
        EXPECT_EQ(g.pts, next);
        next += av_rescale_q(g.nb_samples, AVRational{1, 44100}, g.tb);
        samples += g.nb_samples;
    }
    EXPECT_NEAR(static_cast<double>(samples) / 44100, 2.0, 0.11);
}

TEST_F(FilterGraphRun, Rate50On25fpsSendsEveryFrameTwice)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    unsigned e;
    FrameSink *s = r.encoder(&e);
    FilterGraph *fg = nullptr;
    OutputFilterOptions o = out_opts(FPS_MODE_CFR, {50, 1});
    ASSERT_EQ(filtergraph_create_simple(&fg, r.stream(0, AVMEDIA_TYPE_VIDEO), av_strdup("null"), r.sch, e, &o), 0)
        << r.log->text();
    r.simple.push_back(fg);
    EXPECT_EQ(r.run(), 0) << r.log->text();
    ASSERT_EQ(s->frames.size(), 100u) << r.log->text();
    for (size_t i = 0; i < s->frames.size(); i++) {
        EXPECT_EQ(s->frames[i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(av_cmp_q(s->frames[i].tb, AVRational{1, 50}), 0);
        EXPECT_EQ(s->frames[i].number, static_cast<int>(i / 2)) << i;
    }
    EXPECT_EQ(output_filter_counters(filtergraph_output(fg, 0))->dup.load(), 50);
    EXPECT_EQ(output_filter_counters(filtergraph_output(fg, 0))->drop.load(), 0);
}

TEST_F(FilterGraphRun, ResolutionChangeReconfiguresTheGraph)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("change.h264")), 0);
    unsigned e;
    FrameSink *s = r.encoder(&e);
    FilterGraph *fg = nullptr;
    OutputFilterOptions o = out_opts();
    ASSERT_EQ(filtergraph_create_simple(&fg, r.stream(0, AVMEDIA_TYPE_VIDEO), av_strdup("null"), r.sch, e, &o), 0);
    r.simple.push_back(fg);
    EXPECT_EQ(r.run(), 0) << r.log->text();
    ASSERT_EQ(s->frames.size(), 50u);
    EXPECT_EQ(s->frames.front().width, 64);
    EXPECT_EQ(s->frames.back().width, 96);
    EXPECT_NE(r.log->text().find("Reconfiguring filter graph because video parameters changed to yuv420p("),
              std::string::npos)
        << r.log->text();
    EXPECT_NE(r.log->text().find("96x64"), std::string::npos);
}

TEST_F(FilterGraphRun, DropChangedCountsTheDroppedFrames)
{
    GraphRun r({{"drop_changed", "1"}});
    ASSERT_GE(r.open(dir->file("change.h264")), 0);
    unsigned e;
    FrameSink *s = r.encoder(&e);
    FilterGraph *fg = nullptr;
    OutputFilterOptions o = out_opts();
    ASSERT_EQ(filtergraph_create_simple(&fg, r.stream(0, AVMEDIA_TYPE_VIDEO), av_strdup("null"), r.sch, e, &o), 0);
    r.simple.push_back(fg);
    EXPECT_EQ(r.run(), 0) << r.log->text();
    EXPECT_EQ(s->frames.size(), 25u);
    EXPECT_EQ(filtergraph_nb_dropped_changed(fg), 25);
    EXPECT_NE(r.log->text().find("Total changed input frames dropped : 25"), std::string::npos) << r.log->text();
    EXPECT_NE(r.log->text().find("Avoiding reinit; dropping frame pts:"), std::string::npos);
}

TEST_F(FilterGraphRun, BindingErrors)
{
    struct Case {
        const char *desc;
        bool bind_outputs;
        const char *message;
    } cases[] = {
        {"anullsrc,volume=0.5[a];[a]anull", false, "Filter '"},
        {"[0:a]anull[a]", true, "matches no streams"},
        {"[5:v]null[v]", true, "Invalid file index 5 in filtergraph description"},
        {"anull", true, "Cannot find an unused audio input stream to feed the unlabeled input pad anull."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        char *desc = av_strdup(c.desc);
        ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
        if (c.bind_outputs) {
            unsigned e;
            r.encoder(&e);
            OutputFilterOptions o = out_opts();
            ASSERT_EQ(output_filter_bind_encoder(filtergraph_output(filtergraphs[0], 0), e, &o), 0);
        }
        EXPECT_EQ(filtergraphs_bind_all(), AVERROR(EINVAL));
        EXPECT_NE(r.log->text().find(c.message), std::string::npos) << r.log->text();
    }
}

TEST_F(FilterGraphRun, SimpleGraphNeedsOneInputAndOneOutput)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    unsigned e;
    r.encoder(&e);
    FilterGraph *fg = nullptr;
    OutputFilterOptions o = out_opts();
    EXPECT_EQ(filtergraph_create_simple(&fg, r.stream(0, AVMEDIA_TYPE_VIDEO), av_strdup("split[a][b]"), r.sch, e, &o),
              AVERROR(EINVAL));
    EXPECT_NE(r.log->text().find("was expected to have exactly 1 input and 1 output. However, it had 1 input(s) and 2 "
                                 "output(s)."),
              std::string::npos);
    EXPECT_EQ(fg, nullptr);
    EXPECT_EQ(filtergraph_create_simple(&fg, r.stream(0, AVMEDIA_TYPE_VIDEO), av_strdup("anull"), r.sch, e, &o),
              AVERROR(EINVAL));
}

} // namespace

namespace {

class Sub2Video : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("dvd.mkv", {"v=mpeg4", "sub=dvdsub", "d=2", "s=64x48"});
    }
};

// Luma at (10, 8): inside the subtitle's rectangle, below the painted rows.
struct Probe {
    int64_t pts;
    int luma;
};
std::mutex probe_lock;
std::vector<Probe> probes;
const AVClass probe_class = vd::make_av_class("Probe");
struct ProbeSink {
    const AVClass *cls = &probe_class;
    Scheduler *sch = nullptr;
    unsigned enc = 0;
};
int probe_thread(void *arg)
{
    auto *s = static_cast<ProbeSink *>(arg);
    AVFrame *f = av_frame_alloc();
    while (sched_encoder_receive(s->sch, s->enc, f) >= 0) {
        if (f->buf[0] && f->format == AV_PIX_FMT_YUV420P) {
            std::lock_guard g(probe_lock);
            probes.push_back({av_rescale_q(f->pts, f->time_base, AVRational{1, 1000}), f->data[0][8 * f->linesize[0] + 10]});
        }
        av_frame_unref(f);
    }
    av_frame_free(&f);
    return 0;
}

TEST_F(Sub2Video, OverlayShowsTheSubtitleOnlyInItsTimeRange)
{
    probes.clear();
    GraphRun r;
    ASSERT_GE(r.open(dir->file("dvd.mkv")), 0);
    char *desc = av_strdup("[0:v][0:s]overlay[v]");
    ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    ProbeSink ps;
    ps.sch = r.sch;
    ps.enc = static_cast<unsigned>(sched_register_encoder(r.sch, probe_thread, &ps, sink_open));
    int ms = sched_register_muxer_stream(r.sch, r.mux.idx);
    sched_link(r.sch, sch_enc(ps.enc), sch_mux_stream(r.mux.idx, static_cast<unsigned>(ms)));
    sched_muxer_stream_ready(r.sch, r.mux.idx, static_cast<unsigned>(ms));
    OutputFilterOptions o = out_opts();
    ASSERT_EQ(output_filter_bind_encoder(filtergraph_output(filtergraphs[0], 0), ps.enc, &o), 0);
    ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
    EXPECT_NE(r.log->text().find("sub2video: using 64x48 canvas"), std::string::npos) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    ASSERT_EQ(probes.size(), 50u) << r.log->text();
    const int background = probes[0].luma;
    std::string pattern;
    for (const auto &p : probes)
        pattern += std::abs(p.luma - background) > 20 ? '#' : '.';
    // Frames before the first subtitle (0.1 s) and after the last one
    // ends (1.9 s) are clean; the overlapping subtitles show in between.
    EXPECT_EQ(pattern.substr(0, 3), "...") << pattern;
    EXPECT_EQ(pattern.substr(8, 38), std::string(38, '#')) << pattern;
    EXPECT_EQ(pattern.substr(48), "..") << pattern;
}

TEST(Sub2VideoPaint, RectanglesAreBoundsChecked)
{
    AVFrame *canvas = av_frame_alloc();
    canvas->format = AV_PIX_FMT_RGB32;
    canvas->width = 32;
    canvas->height = 16;
    ASSERT_EQ(av_frame_get_buffer(canvas, 0), 0);
    uint8_t pixels[16 * 8];
    memset(pixels, 1, sizeof(pixels));
    uint32_t palette[256] = {0, 0xffff0000};
    struct Case {
        int x, y, w, h;
        bool with_palette;
        int painted;
    } cases[] = {
        {4, 4, 16, 8, true, 1},
        {16, 8, 16, 8, true, 1},           // touches the far corner
        {17, 8, 16, 8, true, 0},           // one column outside
        {INT_MAX - 8, 0, 16, 8, true, 0},  // x + w overflows in 32 bits
        {0, 0, 0, 8, true, 0},
        {0, 0, 16, -1, true, 0},
        {4, 4, 16, 8, false, 0},           // no palette
    };
    for (const auto &c : cases) {
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.x = c.x;
        rect.y = c.y;
        rect.w = c.w;
        rect.h = c.h;
        rect.nb_colors = 2;
        rect.data[0] = pixels;
        rect.linesize[0] = 16;
        rect.data[1] = c.with_palette ? reinterpret_cast<uint8_t *>(palette) : nullptr;
        AVSubtitleRect *rects[] = {&rect};
        AVSubtitle sub{};
        sub.num_rects = 1;
        sub.rects = rects;
        LogCapture log(AV_LOG_WARNING);
        EXPECT_EQ(sub2video_paint(nullptr, canvas, &sub), c.painted) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    const auto *px = reinterpret_cast<const uint32_t *>(canvas->data[0] + 4 * canvas->linesize[0]);
    EXPECT_EQ(px[4], 0xffff0000u);
    av_frame_free(&canvas);
}

} // namespace
