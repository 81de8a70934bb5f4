// Filtergraphs end to end under the real scheduler: inputs opened and
// decoded by the converter's own stages, simple and complex graphs built,
// bound and run, and a collecting task in place of each encoder.
#include "tests/support/fixture_suite.h"
#include "tests/support/graph_harness.h"
#include "tests/support/wait_signs.h"
#include "vidra/vidra_filter_internal.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using test_support::FixtureSuite;
using test_support::FrameSink;
using test_support::GotFrame;
using test_support::GraphRun;
using test_support::LogCapture;
using test_support::got_frame;
using test_support::out_opts;

namespace {

// The media files are made once for the suite and shared by its tests, so a change to a length,
// size or key frame interval here shifts the frame counts expected below. Video runs at 25 frames
// per second: 2 s give 50 frames, 0.4 s give 10.
class FilterGraphRun : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("v.mkv", {"v=mpeg4", "d=2", "s=64x48"});
        make("a.mkv", {"v=none", "a=flac", "d=2"});
        make("p1.h264", {"v=libx264", "d=1", "s=64x48"});
        make("p2.h264", {"v=libx264", "d=1", "s=96x64"});
        // The joined stream changes its picture size half way: 25 frames of 64x48, then 25 of
        // 96x64. Both the reconfiguring and the frame dropping test depend on that even split.
        cat("change.h264", {"p1.h264", "p2.h264"});
        make("rot90.mkv", {"v=mpeg4", "d=0.4", "rotate=90"});
        make("rot180.mkv", {"v=mpeg4", "d=0.4", "rotate=180"});
        // The first two numbers come off the height and the last two off the width: 64 - 4 - 12 =
        // 48 and 48 - 2 - 6 = 40, the cropped size the test expects.
        make("crop.mkv", {"v=mpeg4", "d=0.4", "crop=2:6:4:12"});
        // With g=10 the key frames lie 0.4 s apart, which decides where the seeks of the input
        // trim test land.
        make("av.mkv", {"v=mpeg4", "a=flac", "d=2", "s=64x48", "g=10"});
    }
};

// Shows the full order for a complex graph: create it from the description, bind each output to an
// encoder, let filtergraphs_bind_all connect the labelled inputs to the open files, then run. File
// 0 feeds [0:v] and file 1 feeds [1:a], so the order of the two open calls matters.
TEST_F(FilterGraphRun, ComplexGraphScalesVideoAndFiltersAudio)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    ASSERT_GE(r.open(dir->file("a.mkv")), 0);
    char *desc = av_strdup("[0:v]scale=32:24[v];[1:a]volume=0.5[a]");
    // With a null first argument the new graph is reached through the global filtergraphs array,
    // which is why the next lines look it up there.
    ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    ASSERT_EQ(nb_filtergraphs, 1);
    FilterGraph *fg = filtergraphs[0];
    ASSERT_EQ(filtergraph_nb_inputs(fg), 2);
    ASSERT_EQ(filtergraph_nb_outputs(fg), 2);
    EXPECT_STREQ(output_filter_label(filtergraph_output(fg, 0)), "v");
    EXPECT_EQ(output_filter_type(filtergraph_output(fg, 1)), AVMEDIA_TYPE_AUDIO);
    // Binding takes the scheduler's index of the encoder, so the collecting encoders have to be
    // registered before the outputs are bound.
    unsigned ev, ea;
    FrameSink *sv = r.encoder(&ev);
    FrameSink *sa = r.encoder(&ea);
    FilterOutputSettings ov = out_opts(), oa = out_opts();
    ASSERT_EQ(output_filter_bind_stream(filtergraph_output(fg, 0), ev, &ov), 0);
    ASSERT_EQ(output_filter_bind_stream(filtergraph_output(fg, 1), ea, &oa), 0);
    ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto svf = sv->data_frames(), saf = sa->data_frames();

    ASSERT_EQ(svf.size(), 50u) << r.log->text();
    for (size_t i = 0; i < svf.size(); i++) {
        EXPECT_EQ(svf[i].width, 32);
        EXPECT_EQ(svf[i].height, 24);
        if (i) {
            EXPECT_GT(svf[i].pts, svf[i - 1].pts);
        }
    }
    ASSERT_FALSE(saf.empty());
    // next is the end of the previous audio frame in the frame's own time base. Comparing it with
    // each pts demands that the audio starts at 0 and runs on with neither gap nor overlap.
    int64_t next = 0, samples = 0;
    for (const auto &g : saf) {
        EXPECT_EQ(g.pts, next);
        next += av_rescale_q(g.nb_samples, AVRational{1, 44100}, g.tb);
        samples += g.nb_samples;
    }
    // The tolerance is wide because the encoded audio track is longer than the 2 s asked for,
    // about 2.089 s.
    EXPECT_NEAR(static_cast<double>(samples) / 44100, 2.0, 0.11);
}

// Constant rate output at twice the source rate has to fill each second slot with a repeat. Source
// frame 7 must come out as frames 14 and 15, and the 50 repeats must show up in the dup counter
// while drop stays at 0.
TEST_F(FilterGraphRun, Rate50On25fpsSendsEveryFrameTwice)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    FrameSink *s = nullptr;
    FilterGraph *fg = r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(FPS_MODE_CFR, {50, 1}), &s);
    ASSERT_NE(fg, nullptr) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto sf = s->data_frames();
    ASSERT_EQ(sf.size(), 100u) << r.log->text();
    for (size_t i = 0; i < sf.size(); i++) {
        EXPECT_EQ(sf[i].pts, static_cast<int64_t>(i));
        // av_cmp_q compares the values of the fractions, so a time base written as 2/100 would
        // pass as well.
        EXPECT_EQ(av_cmp_q(sf[i].tb, AVRational{1, 50}), 0);
        EXPECT_EQ(sf[i].number, static_cast<int>(i / 2)) << i;
    }
    EXPECT_EQ(output_filter_counters(filtergraph_output(fg, 0))->dup.load(), 50);
    EXPECT_EQ(output_filter_counters(filtergraph_output(fg, 0))->drop.load(), 0);
}

// The graph has no scaler, so the size of the output follows the input. All 50 frames must arrive,
// which shows that the rebuild at the size change loses none on either side of it.
TEST_F(FilterGraphRun, ResolutionChangeReconfiguresTheGraph)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("change.h264")), 0);
    FrameSink *s = nullptr;
    FilterGraph *fg = r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(), &s);
    ASSERT_NE(fg, nullptr) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto sf = s->data_frames();
    ASSERT_EQ(sf.size(), 50u);
    EXPECT_EQ(sf.front().width, 64);
    EXPECT_EQ(sf.back().width, 96);
    EXPECT_NE(r.log->text().find("Reconfiguring filter graph because video parameters changed to yuv420p("),
              std::string::npos)
        << r.log->text();
    EXPECT_NE(r.log->text().find("96x64"), std::string::npos);
}

// The same input as in the previous test, but drop_changed forbids the rebuild: the 25 frames of
// 64x48 pass, and the 25 of 96x64 are discarded and counted, both in the graph's counter and in
// the closing log line.
TEST_F(FilterGraphRun, DropChangedCountsTheDroppedFrames)
{
    GraphRun r({{"drop_changed", "1"}});
    ASSERT_GE(r.open(dir->file("change.h264")), 0);
    FrameSink *s = nullptr;
    FilterGraph *fg = r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(), &s);
    ASSERT_NE(fg, nullptr) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto sf = s->data_frames();
    EXPECT_EQ(sf.size(), 25u);
    EXPECT_EQ(filtergraph_nb_dropped_changed(fg), 25);
    EXPECT_NE(r.log->text().find("Total changed input frames dropped : 25"), std::string::npos) << r.log->text();
    EXPECT_NE(r.log->text().find("Avoiding reinit; dropping frame pts:"), std::string::npos);
}

// The limits are in microseconds and belong to the output settings, so the cut happens in the
// graph and not in the demuxer.
TEST_F(FilterGraphRun, OutputTrimLimitsTheFrames)
{
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        FilterOutputSettings o = out_opts();
        // One second at 25 frames per second leaves frames 0 to 24.
        o.trim_duration_us = 1000000;
        FrameSink *s = nullptr;
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", o, &s), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        EXPECT_EQ(s->data_frames().size(), 25u);
    }
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("a.mkv")), 0);
        FilterOutputSettings o = out_opts();
        // Half a second starting at 0.5 s must give exactly 0.5 * 44100 = 22050 samples. An exact
        // count is possible because audio is cut inside a frame and not at frame borders.
        o.trim_start_us = 500000;
        o.trim_duration_us = 500000;
        FrameSink *s = nullptr;
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_AUDIO, "anull", o, &s), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        int64_t samples = 0;
        for (const auto &g : s->data_frames())
            samples += g.nb_samples;
        EXPECT_EQ(samples, 22050);
    }
}

// A slash before an option name means that its value is the content of the named file. The three
// blocks cover a good file, an option the filter doesn't have, and a file that doesn't exist.
TEST_F(FilterGraphRun, OptionValuesFromFiles)
{
    const std::string wfile = dir->file("w.txt");
    {
        // The file is closed before the graph is built, as the buffered text might not be on disk
        // until then.
        FILE *f = fopen(wfile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("32", f);
        fclose(f);
    }
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        FrameSink *s = nullptr;
        // The path goes into the description unescaped, so it must not hold characters that the
        // filtergraph syntax treats as special; a colon, for instance, would end the value.
        const std::string desc = "scale=/w=" + wfile + ":h=24";
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, desc.c_str(), out_opts(), &s), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        const auto frames = s->data_frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].width, 32);
    }
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        FrameSink *s = nullptr;
        int ret = 0;
        // The file named here exists, so the failure can come only from the unknown option. The
        // message keeps the slash in the name, while the one for an unreadable file further down
        // gives the bare option name.
        const std::string desc = "scale=/bogus=" + wfile;
        EXPECT_EQ(r.simple_graph(AVMEDIA_TYPE_VIDEO, desc.c_str(), out_opts(), &s, &ret), nullptr);
        EXPECT_EQ(ret, AVERROR_OPTION_NOT_FOUND);
        EXPECT_NE(r.log->text().find("Error applying option '/bogus' to filter 'scale'"), std::string::npos)
            << r.log->text();
    }
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        FrameSink *s = nullptr;
        const std::string desc = "scale=/w=" + dir->file("missing.txt");
        EXPECT_EQ(r.simple_graph(AVMEDIA_TYPE_VIDEO, desc.c_str(), out_opts(), &s), nullptr);
        EXPECT_NE(r.log->text().find("Error loading value for option 'w' from file"), std::string::npos)
            << r.log->text();
    }
}

// No file is opened: both chains begin with a source filter, so binding has no input to resolve
// and the graph has to run without frames from a decoder. The d=1 in each source ends the run.
TEST_F(FilterGraphRun, SourceGraphsRunWithoutInputs)
{
    GraphRun r;
    char *desc = av_strdup("testsrc=d=1:r=25:s=64x48[v];sine=d=1[a]");
    ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    unsigned ev, ea;
    FrameSink *sv = r.encoder(&ev);
    FrameSink *sa = r.encoder(&ea);
    FilterOutputSettings o = out_opts(FPS_MODE_CFR);
    ASSERT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), ev, &o), 0);
    FilterOutputSettings oa = out_opts();
    ASSERT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 1), ea, &oa), 0);
    ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto v = sv->data_frames();
    ASSERT_EQ(v.size(), 25u);
    // Nothing sets a frame rate in the output settings, so the 1/25 time base has to come from the
    // rate of testsrc.
    EXPECT_EQ(av_cmp_q(v[0].tb, AVRational{1, 25}), 0);
    int64_t samples = 0;
    for (const auto &g : sa->data_frames())
        samples += g.nb_samples;
    // One second of sine at its default rate of 44100 Hz.
    EXPECT_EQ(samples, 44100);
}

TEST_F(FilterGraphRun, AnOutputWithoutFramesStillCarriesItsParameters)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    FilterOutputSettings o = out_opts();
    // The start is 100 s into an input of 2 s, so the trim discards each decoded frame and the
    // graph reaches its end without output.
    o.trim_start_us = 100000000;  // after the end
    FrameSink *s = nullptr;
    ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, "scale=32:24", o, &s), nullptr) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    EXPECT_NE(r.log->text().find("No filtered frames for output stream, trying to initialize anyway."),
              std::string::npos);
    // The encoder opens from the empty frame; nothing else arrives.
    std::lock_guard g(s->lock);
    EXPECT_TRUE(s->frames.empty());
    EXPECT_FALSE(s->open_frame.has_data);
    EXPECT_EQ(s->open_frame.width, 32);
    EXPECT_EQ(s->open_frame.height, 24);
    EXPECT_EQ(s->open_frame.format, AV_PIX_FMT_YUV420P);
}

// A quarter turn swaps the sides, 64x48 to 48x64, while a half turn keeps them. The case with
// autorotation off shows that the matrix alone doesn't change the picture.
TEST_F(FilterGraphRun, DisplayMatrixRotatesTheInput)
{
    struct Case {
        const char *file;
        const char *autorotate;
        int width, height;
    } cases[] = {
        {"rot90.mkv", "1", 48, 64},
        {"rot90.mkv", "0", 64, 48},
        {"rot180.mkv", "1", 64, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " autorotate " + c.autorotate);
        // A boolean option is switched off by giving its "no" form the value 1, so the option name
        // changes here and the value doesn't.
        GraphRun r({{std::string(c.autorotate) == "0" ? "noautorotate" : "autorotate", "1"}});
        ASSERT_GE(r.open(dir->file(c.file)), 0);
        FrameSink *s = nullptr;
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(), &s), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        const auto frames = s->data_frames();
        ASSERT_EQ(frames.size(), 10u);
        EXPECT_EQ(frames[0].width, c.width);
        EXPECT_EQ(frames[0].height, c.height);
    }
}

// A graph created with settings (as an input's tile grid is): every output
// crops and turns its picture by the settings, and carries their side data
// to the encoder without the display matrix it applied.
TEST_F(FilterGraphRun, CreationSettingsCropAndRotateTheOutput)
{
    // The crop comes before the turn: 64 - 4 - 12 by 48 - 2 - 6 gives 48x40, and a quarter turn
    // makes that 40x48. matrix_left is true where the rotation was not applied, because the
    // encoder then still needs the matrix to describe the picture.
    struct Case {
        int flags;
        int width, height;
        bool matrix_left;
    } cases[] = {
        {OFILTER_FLAG_APPLY_CROP | OFILTER_FLAG_APPLY_ROTATION, 40, 48, false},
        {OFILTER_FLAG_APPLY_CROP, 48, 40, true},
        {0, 64, 48, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        AVFrameSideData **sd = nullptr;
        int nb_sd = 0;
        AVFrameSideData *m = av_frame_side_data_new(&sd, &nb_sd, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
        ASSERT_NE(m, nullptr);
        av_display_rotation_set(reinterpret_cast<int32_t *>(m->data), 90);
        // The light level entry has nothing to do with geometry. It must reach the encoder in all
        // three cases, which shows that the display matrix is taken out by itself and not along
        // with the other side data.
        ASSERT_NE(av_frame_side_data_new(&sd, &nb_sd, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata),
                                         0),
                  nullptr);
        FilterOutputSettings cs{};
        cs.flags = c.flags;
        cs.side_data = sd;
        cs.nb_side_data = nb_sd;
        cs.crop_left = 4;
        cs.crop_right = 12;
        cs.crop_top = 2;
        cs.crop_bottom = 6;
        char *desc = av_strdup("[0:v]null");
        // The result is kept and checked after the side data is freed, because a failing ASSERT
        // returns from the test at once and would skip the free.
        const int ret = filtergraph_create(nullptr, &desc, r.sch, &cs);
        av_frame_side_data_free(&sd, &nb_sd);  // the graph keeps copies
        ASSERT_EQ(ret, 0);
        unsigned e;
        FrameSink *s = r.encoder(&e);
        FilterOutputSettings o = out_opts();
        ASSERT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), e, &o), 0);
        ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        const auto frames = s->data_frames();
        ASSERT_EQ(frames.size(), 50u);
        EXPECT_EQ(frames[0].width, c.width);
        EXPECT_EQ(frames[0].height, c.height);
        std::lock_guard g(s->lock);
        auto has = [&](int type) {
            return std::find(s->open_side_data.begin(), s->open_side_data.end(), type) != s->open_side_data.end();
        };
        EXPECT_TRUE(has(AV_FRAME_DATA_CONTENT_LIGHT_LEVEL));
        EXPECT_EQ(has(AV_FRAME_DATA_DISPLAYMATRIX), c.matrix_left);
    }
}

// Trims of the input file: -t ends every input stream of the file, -ss
// with accurate seeking cuts what the seek brought before the start.
TEST_F(FilterGraphRun, InputTrimFromTheFileLimits)
{
    // With -ss 0.5 and -t 1 the output covers 0.5 to 1.5 s: frame 13 at 0.52 s up to frame 37 at
    // 1.48 s, 25 in all. With -ss 0.48 alone it is frames 12 to 49, which is 38. In the last case
    // frames 10 to 34 are read, 10 gives way to 11 before time zero, and 24 remain.
    struct Case {
        std::vector<std::pair<std::string, std::string>> opts;
        size_t frames;
        int first_number;
        double audio_s;
    } cases[] = {
        // the seek lands on the key frame at 0.4 s (g=10)
        {{{"t", "1"}}, 25, 0, 1.0},
        {{{"ss", "0.5"}, {"t", "1"}}, 25, 13, 1.0},   // frame 12 starts at 0.48
        {{{"ss", "0.48"}}, 38, 12, 2.089 - 0.48},     // the FLAC track is 2.089 s
        // Not accurate: the second counts from the key frame at 0.4 s; of
        // the frames before 0 the rate conversion keeps the last (clipped).
        {{{"noaccurate_seek", "1"}, {"ss", "0.48"}, {"t", "1"}}, 24, 11, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts.back().first);
        GraphRun r(c.opts);
        ASSERT_GE(r.open(dir->file("av.mkv")), 0);
        FrameSink *sv = nullptr, *sa = nullptr;
        // Both graphs read from the same file, so a single run checks that the limits hold for the
        // video and the audio stream alike.
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(), &sv), nullptr) << r.log->text();
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_AUDIO, "anull", out_opts(), &sa), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        const auto v = sv->data_frames();
        ASSERT_EQ(v.size(), c.frames);
        EXPECT_EQ(v[0].number, c.first_number);
        int64_t samples = 0;
        for (const auto &f : sa->data_frames())
            samples += f.nb_samples;
        EXPECT_NEAR(static_cast<double>(samples) / 44100, c.audio_s, 0.03);
    }
}

// The cropping is stored in the container, so "container" and "all" both apply it and "none"
// leaves the full 64x48 picture.
TEST_F(FilterGraphRun, ContainerCroppingIsApplied)
{
    struct Case {
        const char *apply_cropping;
        int width, height;
    } cases[] = {{"container", 48, 40}, {"all", 48, 40}, {"none", 64, 48}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.apply_cropping);
        GraphRun r({{"apply_cropping", c.apply_cropping}});
        ASSERT_GE(r.open(dir->file("crop.mkv")), 0);
        FrameSink *s = nullptr;
        ASSERT_NE(r.simple_graph(AVMEDIA_TYPE_VIDEO, "null", out_opts(), &s), nullptr) << r.log->text();
        EXPECT_EQ(r.run(), 0) << r.log->text();
        const auto frames = s->data_frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].width, c.width);
        EXPECT_EQ(frames[0].height, c.height);
    }
}

// Creating the graph succeeds in each case; the faults come to light when filtergraphs_bind_all
// looks for streams and finds an output without an encoder. The last three cases bind their output
// first, so that only the input can be at fault. The one open file has no audio, which is what the
// second and fourth cases rely on.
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
            FilterOutputSettings o = out_opts();
            ASSERT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), e, &o), 0);
        }
        EXPECT_EQ(filtergraphs_bind_all(), AVERROR(EINVAL));
        EXPECT_NE(r.log->text().find(c.message), std::string::npos) << r.log->text();
    }
}

// The first description fails on its pad count, as split has two outputs. The second has one of
// each, but anull takes audio and the stream is video. After the first failure fg must still be
// null.
TEST_F(FilterGraphRun, SimpleGraphNeedsOneInputAndOneOutput)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("v.mkv")), 0);
    unsigned e;
    r.encoder(&e);
    FilterGraph *fg = nullptr;
    FilterOutputSettings o = out_opts();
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

// In dvd.mkv the subtitles overlap and cover the picture without a break; in gaps.mkv each is
// short enough to leave the canvas empty before the next one.
class Sub2Video : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("dvd.mkv", {"v=mpeg4", "sub=dvdsub", "d=2", "s=64x48"});
        make("gaps.mkv", {"v=mpeg4", "sub=dvdsub", "sublen=200", "d=2", "s=64x48"});
    }
};

// A bitmap subtitle stream is fed to a video input of the graph, so its rectangles have to be
// painted on a canvas that overlay can use as a picture.
TEST_F(Sub2Video, OverlayShowsTheSubtitleOnlyInItsTimeRange)
{
    GraphRun r;
    ASSERT_GE(r.open(dir->file("dvd.mkv")), 0);
    char *desc = av_strdup("[0:v][0:s]overlay[v]");
    ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    unsigned e;
    FrameSink *s = r.encoder(&e);
    FilterOutputSettings o = out_opts();
    ASSERT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), e, &o), 0);
    ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
    // The message is expected before the run, since the canvas size is settled while the inputs
    // are bound.
    EXPECT_NE(r.log->text().find("sub2video: using 64x48 canvas"), std::string::npos) << r.log->text();
    EXPECT_EQ(r.run(), 0) << r.log->text();
    const auto probes = s->data_frames();
    ASSERT_EQ(probes.size(), 50u) << r.log->text();
    // Frame 0 comes before the first subtitle, so its luma serves as the picture without overlay.
    // A difference of more than 20 counts as covered.
    const int background = probes[0].luma;
    std::string pattern;
    for (const auto &p : probes)
        pattern += std::abs(p.luma - background) > 20 ? '#' : '.';
    // Frames before the first subtitle (0.1 s) and after the last one
    // ends (1.9 s) are clean; the overlapping subtitles show in between.
    EXPECT_EQ(pattern.substr(0, 3), "...") << pattern;
    // Frames 8 to 45, from 0.32 to 1.80 s, must all be covered. Frames 3 to 7 and 46 to 47 lie
    // close to the start and the end of the subtitles and are left out of the checks.
    EXPECT_EQ(pattern.substr(8, 38), std::string(38, '#')) << pattern;
    EXPECT_EQ(pattern.substr(48), "..") << pattern;
}

TEST_F(Sub2Video, CanvasIsClearedWhenTheSubtitleEndsBeforeTheNext)
{
    // Subtitles at 0.1, 0.6, 1.1, 1.6 s, each shown for about 0.2 s, with
    // heartbeats from the video in between; the
    // picture under them changes, so each frame is compared with the same
    // frame without the overlay.
    auto lumas = [](const std::string &path, const char *graph, bool canvas) {
        std::vector<int> out;
        GraphRun r;
        EXPECT_GE(r.open(path), 0);
        char *desc = av_strdup(graph);
        EXPECT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
        unsigned e;
        FrameSink *s = r.encoder(&e);
        FilterOutputSettings o = out_opts();
        EXPECT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), e, &o), 0);
        EXPECT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
        // Stream 1 is the subtitle stream. Once it is bound to a video input it must be marked for
        // painting and have a heartbeat packet, which lets the progress of the video move the
        // canvas on while no subtitle arrives.
        if (canvas) {
            EXPECT_EQ(input_files[0]->streams[1]->have_sub2video, 1);
            EXPECT_NE(input_files[0]->pkt_heartbeat, nullptr);
        }
        EXPECT_EQ(r.run(), 0) << r.log->text();
        for (const auto &p : s->data_frames())
            out.push_back(p.luma);
        return out;
    };
    const std::vector<int> plain = lumas(dir->file("gaps.mkv"), "[0:v]null[v]", false);
    const std::vector<int> shown = lumas(dir->file("gaps.mkv"), "[0:v][0:s]overlay[v]", true);
    ASSERT_EQ(plain.size(), 50u);
    ASSERT_EQ(shown.size(), 50u);
    std::string pattern, expected;
    for (size_t i = 0; i < shown.size(); i++) {
        pattern += std::abs(shown[i] - plain[i]) > 20 ? '#' : '.';
        // in is the time since the latest subtitle began, as they start every 0.5 s from 0.1 s.
        // Frame 16 at 0.64 s gives 0.04, so it is covered; frame 21 at 0.84 s gives 0.24, so it is
        // clear; frame 20 at 0.80 s falls on the end and gets '?'. The 1e-9 keeps rounding from
        // turning an exact start into nearly 0.5.
        const double t = 0.04 * double(i), in = std::fmod(t - 0.1 + 1e-9, 0.5);
        expected += t < 0.1 - 1e-9 ? '.' : std::abs(in) < 0.01 || std::abs(in - 0.2) < 0.01 ? '?' : in < 0.2 ? '#' : '.';
    }
    // The first subtitle comes before the graph is configured and the last
    // one is not shown either: only the two in the middle are checked.
    for (size_t i = 8; i < 40; i++) {
        if (expected[i] != '?') {
            EXPECT_EQ(pattern[i], expected[i]) << i << "\n" << pattern << "\n" << expected;
        }
    }
}

// Calls the painting function directly on a 32x16 canvas. A rectangle that doesn't fit entirely,
// is empty or lacks a palette must be skipped as a whole, not clipped, and the return value is the
// number painted.
TEST(Sub2VideoPaint, RectanglesAreBoundsChecked)
{
    AVFrame *canvas = av_frame_alloc();
    canvas->format = AV_PIX_FMT_RGB32;
    canvas->width = 32;
    canvas->height = 16;
    ASSERT_EQ(av_frame_get_buffer(canvas, 0), 0);
    uint8_t pixels[16 * 8];
    memset(pixels, 1, sizeof(pixels));
    // Each bitmap byte is 1, so a painted pixel takes the second palette entry, opaque red.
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
    // Linesize counts bytes, so the row is found before the cast to pixels. Row 4, column 4 is the
    // top left corner of the first case; the later cases must leave it as it is.
    const auto *px = reinterpret_cast<const uint32_t *>(canvas->data[0] + 4 * canvas->linesize[0]);
    EXPECT_EQ(px[4], 0xffff0000u);
    av_frame_free(&canvas);
}

// A collecting encoder that stops taking frames after the first few until
// released, so that the graph is mid-stream, built and waiting, while the
// test sends it a command.
struct GatedSink {
    FrameSink sink;
    // m guards held and released, while the collected frames have the sink's own lock. The thread
    // lets go of one before it takes the other, so the two can't deadlock.
    std::mutex m;
    std::condition_variable cv;
    size_t hold_at = 5;
    bool held = false, released = false;

    static int thread(void *arg)
    {
        auto *g = static_cast<GatedSink *>(arg);
        AVFrame *f = av_frame_alloc();
        while (sched_encoder_receive(g->sink.sch, g->sink.enc, f) >= 0) {
            size_t n;
            {
                std::lock_guard l(g->sink.lock);
                g->sink.frames.push_back(got_frame(f));
                n = g->sink.frames.size();
            }
            av_frame_unref(f);
            if (n == g->hold_at) {
                std::unique_lock l(g->m);
                g->held = true;
                g->cv.notify_all();
                g->cv.wait_for(l, std::chrono::seconds(120), [g] { return g->released; });
            }
        }
        av_frame_free(&f);
        return 0;
    }
    static int open(void *, const AVFrame *) { return 0; }
};

struct CommandRun {
    std::vector<GotFrame> frames;
    std::string err;  // what the graph thread wrote to standard error
    int result = -1;
    // The command was in the graph's queue while the sink still held the
    // graph up after five frames (so before the graph took its tenth).
    bool queued_while_held = false;
};

// Runs 2 s of decoded video through eq and sends one command once five
// frames have come out.
CommandRun run_command(const std::string &input, double time, const char *target, const char *cmd, const char *arg,
                       int all_filters)
{
    CommandRun out;
    GraphRun r;
    EXPECT_GE(r.open(input), 0);
    char *desc = av_strdup("[0:v]format=yuv420p,eq=brightness=0[v]");
    EXPECT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
    GatedSink gate;
    gate.sink.sch = r.sch;
    gate.sink.enc = static_cast<unsigned>(sched_register_encoder(r.sch, GatedSink::thread, &gate, GatedSink::open));
    const int ms = sched_register_muxer_stream(r.sch, r.mux.idx);
    sched_link(r.sch, sch_enc(gate.sink.enc), sch_mux_stream(r.mux.idx, static_cast<unsigned>(ms)));
    sched_muxer_stream_ready(r.sch, r.mux.idx, static_cast<unsigned>(ms));
    FilterOutputSettings o = out_opts();
    EXPECT_EQ(output_filter_bind_stream(filtergraph_output(filtergraphs[0], 0), gate.sink.enc, &o), 0);
    EXPECT_EQ(filtergraphs_bind_all(), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(sched_launch(r.sch), 0);
    {
        std::unique_lock l(gate.m);
        EXPECT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(120), [&] { return gate.held; }));
    }
    // The command goes into the graph's queue, which may be full while the
    // sink holds the graph up: it is sent from a thread of its own, and the
    // sink released once the command is queued or its sender waits for room.
    std::atomic<pid_t> sender_tid{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        sender_tid = test_support::this_thread_tid();
        filtergraph_send_command(filtergraphs[0], time, target, cmd, arg, all_filters);
        sent = true;
    });
    EXPECT_TRUE(test_support::wait_until([&] {
        return sent.load() || (sender_tid.load() && test_support::thread_state(sender_tid.load()) == 'S');
    }));
    out.queued_while_held = sent.load();
    {
        std::lock_guard l(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    }
    sender.join();
    int64_t ts;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    while (!(ended = sched_wait_period(r.sch, 20000, &ts)) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(ended) << "the run did not end within 120 s";
    out.result = sched_halt(r.sch, nullptr);
    out.err = testing::internal::GetCapturedStderr();
    out.frames = gate.sink.data_frames();
    return out;
}

// The fixture's luma ramps up, so brightness +0.5 saturates at the top.
bool brighter_than(const GotFrame &a, const GotFrame &b)
{
    // Half the brightness range is a little over 100 steps, which leaves room for rounding: luma
    // 60 must become at least 160, while 200 needs the full 255.
    return a.luma >= std::min(b.luma + 100, 255);
}

TEST_F(FilterGraphRun, CommandsReachTheRunningGraph)
{
    const std::string in = dir->file("v.mkv");
    // A target that does not exist: the library's answer in the reply, and
    // the pictures as they are.
    CommandRun base = run_command(in, -1, "nosuchfilter", "brightness", "0.5", 0);
    EXPECT_EQ(base.result, 0);
    ASSERT_EQ(base.frames.size(), 50u);
    EXPECT_NE(base.err.find("Command reply for stream 0: ret:" + std::to_string(AVERROR(ENOSYS)) + " res:\n"),
              std::string::npos)
        << base.err;

    // Now, to the first filter that takes it: the pictures are brighter from
    // then on, and the reply is written out.
    CommandRun now = run_command(in, -1, "eq", "brightness", "0.5", 0);
    EXPECT_EQ(now.result, 0);
    ASSERT_EQ(now.frames.size(), 50u);
    EXPECT_NE(now.err.find("Command reply for stream 0: ret:0 res:\n"), std::string::npos) << now.err;
    size_t first_changed = now.frames.size();
    for (size_t i = 0; i < now.frames.size(); i++) {
        const bool brighter = now.frames[i].luma != base.frames[i].luma;
        if (brighter && first_changed == now.frames.size())
            first_changed = i;
        if (i >= first_changed) {
            EXPECT_TRUE(brighter_than(now.frames[i], base.frames[i])) << i;
        } else {
            EXPECT_EQ(now.frames[i].luma, base.frames[i].luma) << i;
        }
    }
    // Not before the sink let the graph go on; how many frames pass before
    // the command gets a place in the graph's queue is up to the threads
    // (blocked senders are not woken in order), only that it does while the
    // graph runs.
    EXPECT_GE(first_changed, 5u);
    EXPECT_LT(first_changed, now.frames.size());

    // At a time, on every filter: queued, and applied from that time exactly
    // when it reached the graph in time (it was queued while the sink held
    // the graph at its first frames); never before that time, and from the
    // frame after its arrival when the frames won the places in the graph's
    // queue until past that time.
    CommandRun queued = run_command(in, 1.0, "eq", "brightness", "0.5", 1);
    EXPECT_EQ(queued.result, 0);
    ASSERT_EQ(queued.frames.size(), 50u);
    size_t applied = queued.frames.size();
    for (size_t i = 0; i < queued.frames.size(); i++) {
        if (queued.frames[i].luma != base.frames[i].luma) {
            applied = i;
            break;
        }
    }
    if (queued.queued_while_held)
        EXPECT_EQ(applied, 25u);
    EXPECT_GE(applied, 25u);
    EXPECT_LT(applied, queued.frames.size());
    for (size_t i = applied; i < queued.frames.size(); i++)
        EXPECT_TRUE(brighter_than(queued.frames[i], base.frames[i])) << i;

    // At a time, but only on filters that take it: refused, nothing changes.
    CommandRun refused = run_command(in, 1.0, "eq", "brightness", "0.5", 0);
    EXPECT_EQ(refused.result, 0);
    EXPECT_NE(refused.err.find("Queuing commands only on filters supporting the specific command is unsupported\n"),
              std::string::npos)
        << refused.err;
    ASSERT_EQ(refused.frames.size(), 50u);
    for (size_t i = 0; i < refused.frames.size(); i++)
        EXPECT_EQ(refused.frames[i].luma, base.frames[i].luma) << i;
}

} // namespace
