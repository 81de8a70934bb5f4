// Decoder timestamp repair, the error-rate limit, the "-dec" argument, the
// multi-view request mapping, and the filtergraph outputs' time base and
// frame-rate conversion, as tables.
#include "vidra/vidra_core.h"
#include "vidra/vidra_dec_internal.h"
#include "vidra/vidra_filter_internal.h"
#include "tests/support/log_capture.h"

extern "C" {
#include <libavutil/stereo3d.h>
}

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using test_support::LogCapture;

namespace {

// ---- frame-rate conversion --------------------------------------------------

struct Sent {
    int64_t pts;
    int64_t src;  // the input frame's index (carried in best_effort_timestamp)
};

int collect(void *ctx, AVFrame *frame)
{
    static_cast<std::vector<Sent> *>(ctx)->push_back({frame->pts, frame->best_effort_timestamp});
    av_frame_unref(frame);
    return 0;
}

struct FpsCase {
    const char *name;
    int mode;
    AVRational in_tb, out_tb;
    std::vector<int64_t> pts;  // input pts, one frame each (duration 1 in in_tb unless dur set)
    int64_t dur;
    std::vector<Sent> want;
    int64_t dup, drop;
};

class RateConv : public ::testing::TestWithParam<FpsCase> {};

TEST_P(RateConv, EmitsThePlannedFrames)
{
    const FpsCase &c = GetParam();
    RateConvState fps;
    ASSERT_EQ(rate_conv_init(&fps, c.mode), 0);
    RateConvCounters counters;
    AVFrame *scratch = av_frame_alloc();
    AVFrame *in = av_frame_alloc();
    // Frames need data to be referenced: one small buffer shared by all.
    AVBufferRef *buf = av_buffer_alloc(16);
    std::vector<Sent> sent;
    int64_t next_pts = 0;
    for (size_t i = 0; i < c.pts.size(); i++) {
        in->buf[0] = av_buffer_ref(buf);
        in->data[0] = in->buf[0]->data;
        in->pts = c.pts[i];
        in->best_effort_timestamp = static_cast<int64_t>(i);
        in->duration = c.dur;
        in->time_base = c.in_tb;
        ASSERT_EQ(rate_conv_emit(nullptr, &fps, in, scratch, c.out_tb, 0, &next_pts, &counters, collect, &sent), 0);
        av_frame_unref(in);
    }
    ASSERT_EQ(rate_conv_emit(nullptr, &fps, nullptr, scratch, c.out_tb, 0, &next_pts, &counters, collect, &sent), 0);
    ASSERT_EQ(sent.size(), c.want.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].pts, c.want[i].pts) << "send " << i;
        EXPECT_EQ(sent[i].src, c.want[i].src) << "send " << i;
    }
    EXPECT_EQ(counters.dup.load(), c.dup);
    EXPECT_EQ(counters.drop.load(), c.drop);
    av_buffer_unref(&buf);
    av_frame_free(&in);
    av_frame_free(&scratch);
    rate_conv_uninit(&fps);
}

const AVRational tb25{1, 25}, tb50{1, 50};

INSTANTIATE_TEST_SUITE_P(
    Cases, RateConv,
    ::testing::Values(
        // -r 50 on 25 fps: every frame twice, one counted duplicate each.
        FpsCase{"cfr_double", FPS_MODE_CFR, tb25, tb50, {0, 1, 2, 3}, 1,
                {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}}, 4, 0},
        // A frame far behind is not sent; the next frame reports the drop.
        FpsCase{"cfr_drop", FPS_MODE_CFR, tb25, tb25, {0, 1, 2, 0, 3}, 1,
                {{0, 0}, {1, 1}, {2, 2}, {3, 4}}, 0, 1},
        // A gap of two periods: the previous frame once, the current twice.
        FpsCase{"cfr_gap", FPS_MODE_CFR, tb25, tb25, {0, 1, 4, 5}, 1,
                {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}}, 2, 0},
        // vfr moves over the gap without duplicates.
        FpsCase{"vfr_gap", FPS_MODE_VFR, tb25, tb25, {0, 1, 4, 5}, 1, {{0, 0}, {1, 1}, {4, 2}, {5, 3}}, 0, 0},
        // vfr drops a frame that comes too late.
        FpsCase{"vfr_late", FPS_MODE_VFR, tb25, tb25, {0, 1, 2, 0, 3}, 1,
                {{0, 0}, {1, 1}, {2, 2}, {3, 4}}, 0, 1},
        // cfr from the first frame: no 250 initial duplicates for a start at 10 s.
        FpsCase{"cfr_first_late_start", FPS_MODE_CFR_FROM_FIRST, tb25, tb25, {250, 251}, 1,
                {{250, 0}, {251, 1}}, 0, 0},
        // passthrough keeps every timestamp, even out of order.
        FpsCase{"passthrough", FPS_MODE_PASSTHROUGH, tb25, tb25, {0, 2, 1}, 1, {{0, 0}, {2, 1}, {1, 2}}, 0, 0},
        // 50 fps into 25 fps: frames are sent while they lag less than 1.1
        // periods; the first one further behind is dropped.
        FpsCase{"cfr_halve", FPS_MODE_CFR, tb50, tb25, {0, 1, 2, 3, 4, 5}, 1,
                {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}}, 0, 1},
        // A jump of 10^15 periods is not turned into duplicates.
        FpsCase{"cfr_huge_jump", FPS_MODE_CFR, tb25, tb25, {0, 1000000000000000LL}, 1, {{0, 0}}, 0, 1},
        // Timestamps at the end of the range saturate instead of wrapping.
        FpsCase{"cfr_extreme", FPS_MODE_CFR, AVRational{1, 1}, tb25, {INT64_MAX / 2}, 1, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RateConvTimebase, ChoosesRateAndTimeBase)
{
    RateConvState fps;
    ASSERT_EQ(rate_conv_init(&fps, FPS_MODE_CFR), 0);
    AVFrame *f = av_frame_alloc();
    f->time_base = AVRational{1, 1000};
    AVRational out{};
    {
        LogCapture log(AV_LOG_WARNING);
        ASSERT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_VIDEO, {0, 0}, f, {0, 0}, &fps, &out), 0);
        EXPECT_NE(log.text().find("No information about the input framerate is available. Falling back to a "
                                  "default value of 25fps."),
                  std::string::npos);
    }
    EXPECT_EQ(av_cmp_q(out, AVRational{1, 25}), 0);
    EXPECT_EQ(av_cmp_q(fps.framerate, AVRational{25, 1}), 0);

    // The sink's rate, moved to the nearest supported one.
    const AVRational supported[] = {{24000, 1001}, {30, 1}, {0, 0}};
    fps.framerate = {0, 0};
    fps.framerate_supported = supported;
    ASSERT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_VIDEO, {0, 0}, f, {25, 1}, &fps, &out), 0);
    EXPECT_EQ(av_cmp_q(fps.framerate, AVRational{24000, 1001}), 0);
    EXPECT_EQ(av_cmp_q(out, AVRational{1001, 24000}), 0);

    // A maximum rate caps it; -enc_time_base filter takes the frame's.
    fps.framerate_supported = nullptr;
    fps.framerate = {60, 1};
    fps.framerate_max = {30, 1};
    ASSERT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_VIDEO, {ENC_TB_FROM_FILTER, 0}, f, {0, 0}, &fps, &out), 0);
    EXPECT_EQ(av_cmp_q(fps.framerate, AVRational{30, 1}), 0);
    EXPECT_EQ(av_cmp_q(out, AVRational{1, 1000}), 0);

    // -enc_time_base demux without a decoder time base fails.
    {
        LogCapture log(AV_LOG_ERROR);
        EXPECT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_VIDEO, {ENC_TB_FROM_DEMUXER, 0}, f, {0, 0}, &fps, &out),
                  AVERROR(EINVAL));
        EXPECT_NE(log.text().find("Demuxing timebase not available - cannot use it for encoding"), std::string::npos);
    }

    // Audio: 1/sample rate unless asked otherwise.
    f->sample_rate = 48000;
    ASSERT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_AUDIO, {0, 0}, f, {0, 0}, &fps, &out), 0);
    EXPECT_EQ(av_cmp_q(out, AVRational{1, 48000}), 0);
    ASSERT_EQ(output_choose_timebase(nullptr, AVMEDIA_TYPE_AUDIO, {1, 90000}, f, {0, 0}, &fps, &out), 0);
    EXPECT_EQ(av_cmp_q(out, AVRational{1, 90000}), 0);
    av_frame_free(&f);
    rate_conv_uninit(&fps);
}

// ---- decoder timestamps ---------------------------------------------------------

TEST(DecoderTs, AudioTimestampsAreContinuous)
{
    DecoderTsState ts;
    decoder_ts_state_init(&ts);
    AVFrame *f = av_frame_alloc();
    // Millisecond container timestamps of 1024-sample frames: the rounding
    // of the container is undone.
    const int64_t ms[] = {0, 23, 46, 70};
    for (int i = 0; i < 4; i++) {
        f->sample_rate = 44100;
        f->nb_samples = 1024;
        f->pts = ms[i];
        f->time_base = {1, 1000};
        ASSERT_EQ(decoder_audio_ts_process(nullptr, &ts, f), 0);
        EXPECT_EQ(f->pts, 1024 * i);
        EXPECT_EQ(f->duration, 1024);
        EXPECT_EQ(av_cmp_q(f->time_base, AVRational{1, 44100}), 0);
    }
    // A frame without pts continues where the last one ended.
    f->pts = AV_NOPTS_VALUE;
    f->time_base = {1, 1000};
    ASSERT_EQ(decoder_audio_ts_process(nullptr, &ts, f), 0);
    EXPECT_EQ(f->pts, 4096);
    // A sample-rate change keeps the time line: 5120 samples at 44.1 kHz
    // are 5573.877 samples at 48 kHz.
    f->pts = AV_NOPTS_VALUE;
    f->sample_rate = 48000;
    ASSERT_EQ(decoder_audio_ts_process(nullptr, &ts, f), 0);
    EXPECT_NEAR(static_cast<double>(f->pts), 5120.0 * 48000 / 44100, 1.0);
    EXPECT_EQ(av_cmp_q(f->time_base, AVRational{1, 48000}), 0);
    // No sample rate: refused, not divided by.
    f->sample_rate = 0;
    EXPECT_EQ(decoder_audio_ts_process(nullptr, &ts, f), AVERROR(EINVAL));
    av_frame_free(&f);
}

TEST(DecoderTs, VideoPtsAndDurationEstimate)
{
    struct Step {
        int64_t best_effort, duration;
        int64_t want_pts, want_dur;
    };
    struct Case {
        const char *name;
        int flags;
        AVRational input_rate, codec_rate, tb;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // Raw streams without timestamps: predicted from the average rate.
        {"no_pts_avg_rate", DECFLAG_UNRELIABLE_TIMESTAMPS, {25, 1}, {0, 0}, {1, 25},
         {{AV_NOPTS_VALUE, 0, 0, 1}, {AV_NOPTS_VALUE, 0, 1, 1}, {AV_NOPTS_VALUE, 0, 2, 1}}},
        // Unreliable timestamps use the codec's field rate first.
        {"codec_rate", DECFLAG_UNRELIABLE_TIMESTAMPS, {0, 0}, {25, 1}, {1, 1200000},
         {{AV_NOPTS_VALUE, 0, 0, 48000}, {AV_NOPTS_VALUE, 0, 48000, 48000}}},
        // Reliable timestamps: the frame's own duration, else the pts step.
        {"pts_step", 0, {0, 0}, {0, 0}, {1, 1000},
         {{0, 40, 0, 40}, {40, 0, 40, 40}, {100, 0, 100, 60}}},
        // Duration 1 with a larger pts step is not trusted.
        {"duration_one", 0, {0, 0}, {0, 0}, {1, 1000}, {{0, 1, 0, 1}, {40, 1, 40, 40}}},
        // Nothing known: at least 1.
        {"nothing", 0, {0, 0}, {0, 0}, {1, 90000}, {{AV_NOPTS_VALUE, 0, 0, 1}, {AV_NOPTS_VALUE, 0, 1, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DecoderTsState ts;
        decoder_ts_state_init(&ts);
        AVFrame *f = av_frame_alloc();
        for (const auto &s : c.steps) {
            f->best_effort_timestamp = s.best_effort;
            f->duration = s.duration;
            f->time_base = c.tb;
            decoder_video_ts_process(&ts, c.flags, c.input_rate, c.codec_rate, f);
            EXPECT_EQ(f->pts, s.want_pts);
            EXPECT_EQ(f->duration, s.want_dur);
        }
        av_frame_free(&f);
    }
    // A forced input rate: 1/rate time base, consecutive pts.
    DecoderTsState ts;
    decoder_ts_state_init(&ts);
    AVFrame *f = av_frame_alloc();
    for (int i = 0; i < 3; i++) {
        f->best_effort_timestamp = 1000 * i;
        f->time_base = {1, 1000};
        decoder_video_ts_process(&ts, DECFLAG_FORCED_FRAME_RATE, {30, 1}, {0, 0}, f);
        EXPECT_EQ(f->pts, i);
        EXPECT_EQ(f->duration, 1);
        EXPECT_EQ(av_cmp_q(f->time_base, AVRational{1, 30}), 0);
    }
    av_frame_free(&f);
}

TEST(DecoderErrorRate, LimitTable)
{
    struct Case {
        uint64_t frames, errors;
        float max;
        int want;
    } cases[] = {
        {10, 0, -1.0f, VIDRA_ERROR_RATE_EXCEEDED},  // a negative maximum fails a clean run
        {0, 0, -1.0f, VIDRA_ERROR_RATE_EXCEEDED},
        {10, 0, 0.0f, 0},
        {9, 1, 0.0f, VIDRA_ERROR_RATE_EXCEEDED},
        {1, 100, 1.0f, 0},                           // a maximum of 1 never fails
        {2, 1, 2.0f / 3.0f, 0},
        {1, 3, 2.0f / 3.0f, VIDRA_ERROR_RATE_EXCEEDED},
    };
    for (const auto &c : cases) {
        LogCapture log(AV_LOG_FATAL);
        EXPECT_EQ(decoder_check_error_rate(nullptr, c.frames, c.errors, c.max), c.want)
            << c.frames << "/" << c.errors << " max " << c.max;
        if (c.want) {
            EXPECT_NE(log.text().find("Decode error rate"), std::string::npos);
        }
    }
}

TEST(LoopbackDecoder, ArgumentNeedsExactlyOneSeparator)
{
    struct Case {
        const char *arg;
        bool ok;
        int file, stream;
    } cases[] = {
        {"0:0", true, 0, 0},   {"1:2", true, 1, 2},       {"0x1:010", true, 1, 8}, {"0", false, 0, 0},
        {"0:", false, 0, 0},   {":0", false, 0, 0},       {"0:1x", false, 0, 0},   {"4294967296:0", false, 0, 0},
        {"0:99999999999", false, 0, 0}, {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        int f = -7, s = -7;
        EXPECT_EQ(loopback_decoder_parse_arg(c.arg, &f, &s), c.ok) << c.arg;
        if (c.ok) {
            EXPECT_EQ(f, c.file) << c.arg;
            EXPECT_EQ(s, c.stream) << c.arg;
        }
    }
}

// Multi-view: requests onto the views of a two-view (stereo) sequence, as
// the library lists them; such streams cannot be made here, so the mapping
// is checked on its own.
TEST(DecoderViews, RequestsMapOntoTheViewsOfASequence)
{
    const unsigned ids[] = {0, 1};
    const unsigned pos[] = {AV_STEREO3D_VIEW_LEFT, AV_STEREO3D_VIEW_RIGHT};
    struct Case {
        std::vector<ViewSelection> req;
        bool with_pos;
        int xerror;
        int ret;
        uint64_t mask0, mask1;
        std::vector<int> enabled;
        const char *message;
    } cases[] = {
        {{{VIEW_BY_INDEX, 1}}, true, 0, 0, 0, 1, {1}, nullptr},
        {{{VIEW_BY_INDEX, 1}, {VIEW_ALL, 0}, {VIEW_BY_POSITION, 2}, {VIEW_BY_ID, 0}}, true, 0, 0, 0xa, 0x7, {0, 1},
         nullptr},
        {{{VIEW_BY_POSITION, 1}}, true, 0, 0, 1, 0, {0}, nullptr},
        // No positions listed: a position matches nothing.
        {{{VIEW_BY_POSITION, 1}, {VIEW_BY_INDEX, 0}}, false, 0, 0, 2, 0, {0},
         "View position 'left' requested, but is not available in the video sequence"},
        {{{VIEW_BY_ID, 7}, {VIEW_BY_INDEX, 1}}, true, 0, 0, 0, 2, {1},
         "View with ID 7 requested, but is not available in the video sequence"},
        {{{VIEW_BY_ID, 7}, {VIEW_BY_INDEX, 1}}, true, 1, AVERROR(EINVAL), 0, 0, {}, "View with ID 7 requested"},
        {{{VIEW_BY_INDEX, 2}}, true, 0, AVERROR(EINVAL), 0, 0, {},
         "View with index 2 requested, but only 2 views available"},
        {{{VIEW_BY_INDEX, 2}}, true, 0, AVERROR(EINVAL), 0, 0, {}, "No views were selected for decoding"},
    };
    for (const auto &c : cases) {
        LogCapture log(AV_LOG_WARNING);
        uint64_t masks[2] = {99, 99};
        int enabled[2] = {-1, -1};
        unsigned nb_enabled = 99;
        const int ret = decoder_map_views(nullptr, c.req.data(), static_cast<int>(c.req.size()), ids,
                                          c.with_pos ? pos : nullptr, 2, c.xerror, masks, enabled, &nb_enabled);
        const std::string what = std::to_string(c.req.size()) + " requests, first kind " +
                                 std::to_string(c.req[0].kind) + ", xerror " + std::to_string(c.xerror);
        EXPECT_EQ(ret, c.ret) << what;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << what << ": " << log.text();
        }
        if (ret < 0)
            continue;
        EXPECT_EQ(masks[0], c.mask0) << what;
        EXPECT_EQ(masks[1], c.mask1) << what;
        ASSERT_EQ(nb_enabled, c.enabled.size()) << what;
        for (size_t i = 0; i < c.enabled.size(); i++)
            EXPECT_EQ(enabled[i], c.enabled[i]) << what;
    }
}

} // namespace

// The "format" filter before a video sink: fixed values win over lists, an
// unspecified colour counts as not fixed, each section ends with ":".
TEST(OutputFormatArgs, FixedValuesAndLists)
{
    static const int pix[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NONE};
    static const int spaces[] = {AVCOL_SPC_BT709, AVCOL_SPC_BT470BG, AVCOL_SPC_UNSPECIFIED};
    static const int ranges[] = {AVCOL_RANGE_JPEG, AVCOL_RANGE_UNSPECIFIED};
    static const int alphas[] = {AVALPHA_MODE_PREMULTIPLIED, AVALPHA_MODE_STRAIGHT, AVALPHA_MODE_UNSPECIFIED};
    struct Case {
        int format;
        const int *formats;
        int space;
        const int *space_list;
        int range;
        const int *range_list;
        int alpha;
        const int *alpha_list;
        const char *want;
    } cases[] = {
        {-1, nullptr, AVCOL_SPC_UNSPECIFIED, nullptr, AVCOL_RANGE_UNSPECIFIED, nullptr, AVALPHA_MODE_UNSPECIFIED,
         nullptr, ""},
        {AV_PIX_FMT_YUV420P, pix, AVCOL_SPC_UNSPECIFIED, nullptr, AVCOL_RANGE_UNSPECIFIED, nullptr,
         AVALPHA_MODE_UNSPECIFIED, nullptr, "pix_fmts=yuv420p:"},
        {-1, pix, AVCOL_SPC_UNSPECIFIED, spaces, AVCOL_RANGE_UNSPECIFIED, ranges, AVALPHA_MODE_UNSPECIFIED, alphas,
         "pix_fmts=yuv420p|yuv444p:color_spaces=bt709|bt470bg:color_ranges=pc:alpha_modes=premultiplied|straight:"},
        {-1, nullptr, AVCOL_SPC_SMPTE170M, spaces, AVCOL_RANGE_MPEG, ranges, AVALPHA_MODE_STRAIGHT, alphas,
         "color_spaces=smpte170m:color_ranges=tv:alpha_modes=straight:"},
        {AV_PIX_FMT_RGB24, nullptr, AVCOL_SPC_UNSPECIFIED, nullptr, AVCOL_RANGE_JPEG, nullptr,
         AVALPHA_MODE_UNSPECIFIED, nullptr, "pix_fmts=rgb24:color_ranges=pc:"},
    };
    for (const auto &c : cases) {
        FilterOutputSettings s{};
        s.format = c.format;
        s.formats = c.formats;
        s.color_space = c.space;
        s.color_spaces = c.space_list;
        s.color_range = c.range;
        s.color_ranges = c.range_list;
        s.alpha_mode = c.alpha;
        s.alpha_modes = c.alpha_list;
        EXPECT_EQ(output_format_args(&s), c.want);
    }
}
