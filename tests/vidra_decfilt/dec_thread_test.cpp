// Decoder threads under the real scheduler: an input opened by the input
// side, its streams claimed for decoding, and a collecting task in place of
// an encoder that records every frame. Fixtures come from tests/testmedia.
#include "tests/support/fixture_suite.h"
#include "tests/support/graph_harness.h"
#include "vidra/vidra_dec_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

using test_support::FixtureSuite;
using test_support::FrameSink;
using test_support::GotFrame;
using test_support::GraphRun;
using test_support::LogCapture;

namespace {

// The fields are filled in the order of a run: open_ret from opening the input, use_ret from
// claiming the stream, result from the scheduler, then the counters and frames. A negative value
// at one stage leaves the later ones at zero or empty, so a result of 0 means success only when
// open_ret and use_ret are not negative. The log is filled in every case.
struct Outcome {
    int open_ret = 0, use_ret = 0, result = 0;
    std::vector<GotFrame> frames;  // data frames, then the end marker
    uint64_t nb_frames = 0, nb_errors = 0;
    std::string log;
};

// Decodes the first stream of the type straight into a collecting encoder.
Outcome decode(const std::string &path, AVMediaType type, const std::vector<std::pair<std::string, std::string>> &opts)
{
    Outcome r;
    // The graph lives only as long as this call, so everything a test looks at later has to be put
    // into r before the return.
    GraphRun run(opts);
    r.open_ret = run.open(path);
    if (r.open_ret >= 0) {
        InputStream *ist = run.stream(0, type);
        SchNodeRef src{};
        // An input without a stream of this type is reported through use_ret like a failed claim,
        // so the null stream is never used below.
        r.use_ret = ist ? input_stream_use(ist, 1, nullptr, &src) : AVERROR_STREAM_NOT_FOUND;
        if (r.use_ret >= 0) {
            unsigned e;
            FrameSink *sink = run.encoder(&e);
            // The claim filled src with the node that delivers the decoded frames. The link to the
            // collecting encoder has to exist before run() starts the graph.
            sched_link(run.sch, src, sch_enc(e));
            r.result = run.run();
            uint64_t samples;
            decoder_counts(ist->decoder, &r.nb_frames, &samples, &r.nb_errors);
            // The frame list is shared with the collecting task, so it is copied under the sink's
            // lock.
            std::lock_guard g(sink->lock);
            r.frames = sink->frames;
        }
    }
    // Taken after every outcome, so that assertions on an early failure can print the log too.
    r.log = run.log->text();
    return r;
}

class DecoderThread : public FixtureSuite {
protected:
    // The files are made once for the whole suite and shared by its tests, which must therefore
    // only read them.
    static void SetUpTestSuite()
    {
        open_dir();
        make("raw.h264", {"v=libx264", "d=2", "g=10"});
        make("tone.flac", {"v=none", "a=flac", "d=1"});
        make("subs.mkv", {"v=mpeg4", "sub=subrip", "d=2"});
        // Serves as the source of damaged.mp4 below and so has to be made before it.
        make("clean.mp4", {"v=libx264", "d=2", "g=10"});
        // Used by the view tests, which open the input and request outputs but never run the
        // graph, so a very short clip is enough.
        make("hevc.mkv", {"v=libx265", "d=0.2"});
        // Zeroed NAL lengths and slices: packets the decoder refuses.
        std::vector<std::string> args = {TESTMEDIA_PATH, "--zero", dir->file("damaged.mp4"), dir->file("clean.mp4"),
                                         "6000", "3000"};
        auto r = test_support::run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The limit is a global that some tests change. Without this reset, a limit of -1 left behind
    // would make later runs in the same process fail even on clean input.
    void TearDown() override { opt_max_error_rate = 2.0f / 3.0f; }
};

// Leaves out entries without data, such as the end marker, and keeps the order of arrival.
std::vector<GotFrame> data_frames(const Outcome &r)
{
    std::vector<GotFrame> out;
    for (const auto &g : r.frames)
        if (g.has_data)
            out.push_back(g);
    return out;
}

TEST_F(DecoderThread, RawH264WithoutTimestampsGetsContinuousPts)
{
    Outcome r = decode(dir->file("raw.h264"), AVMEDIA_TYPE_VIDEO, {});
    ASSERT_GE(r.open_ret, 0) << r.log;
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    auto frames = data_frames(r);
    // This has to stop the test on a mismatch: frames.back() below is undefined for an empty list.
    ASSERT_EQ(frames.size(), 50u) << r.log;
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_GT(frames[i].pts, frames[i - 1].pts) << i;
        EXPECT_GT(frames[i].duration, 0) << i;
        // Each frame must start exactly where the one before it ended: after a frame at pts 3
        // lasting 2, the next has to be at 5. This also covers the duration of frame 0, which the
        // loop does not check by itself.
        EXPECT_EQ(frames[i].pts - frames[i - 1].pts, frames[i - 1].duration) << i;
    }
    // The end marker comes last and carries the end of the last frame.
    ASSERT_FALSE(r.frames.back().has_data);
    EXPECT_EQ(r.frames.back().opaque, FRAME_OPAQUE_END_MARKER);
    EXPECT_EQ(r.frames.back().pts, frames.back().pts + frames.back().duration);
    EXPECT_EQ(r.nb_frames, 50u);
    EXPECT_EQ(r.nb_errors, 0u);
}

TEST_F(DecoderThread, DamagedInputOverTheErrorLimitExitsWithTheRateCode)
{
    // Below the default limit the run succeeds.
    Outcome ok = decode(dir->file("damaged.mp4"), AVMEDIA_TYPE_VIDEO, {});
    // Shows that the file really causes errors; otherwise the success below would say nothing
    // about the limit.
    EXPECT_GT(ok.nb_errors, 0u) << ok.log;
    EXPECT_EQ(ok.result, 0) << ok.log;

    // With a limit of 0 a single error is too much, so the same file that just passed must now
    // fail.
    opt_max_error_rate = 0;
    Outcome r = decode(dir->file("damaged.mp4"), AVMEDIA_TYPE_VIDEO, {});
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_GT(r.nb_errors, 0u) << r.log;
    EXPECT_EQ(r.result, VIDRA_ERROR_RATE_EXCEEDED) << r.log;
    EXPECT_NE(r.log.find("Decode error rate"), std::string::npos);
    // Every decoded frame was still delivered before the failure.
    EXPECT_EQ(data_frames(r).size(), r.nb_frames);
    EXPECT_GT(r.nb_frames, 0u);
}

TEST_F(DecoderThread, NegativeErrorLimitFailsACleanInput)
{
    // An error rate cannot fall below 0, so even a run without errors exceeds this limit. All 50
    // frames still have to arrive, which shows that the verdict does not cut decoding short.
    opt_max_error_rate = -1;
    Outcome r = decode(dir->file("raw.h264"), AVMEDIA_TYPE_VIDEO, {});
    EXPECT_EQ(r.result, VIDRA_ERROR_RATE_EXCEEDED) << r.log;
    EXPECT_EQ(data_frames(r).size(), 50u);
}

TEST_F(DecoderThread, AutoHwaccelWithoutDeviceDecodesInSoftware)
{
    // With "auto" a missing device is only logged, and the software decoder must yield the same 50
    // frames as a run without the option. The expected log line appears only on a machine where no
    // device is found.
    Outcome r = decode(dir->file("raw.h264"), AVMEDIA_TYPE_VIDEO, {{"hwaccel", "auto"}});
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_NE(r.log.find("Auto hwaccel disabled: no device found."), std::string::npos) << r.log;
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(data_frames(r).size(), 50u);
}

TEST_F(DecoderThread, AudioFramesAreContiguousInSampleRate)
{
    Outcome r = decode(dir->file("tone.flac"), AVMEDIA_TYPE_AUDIO, {});
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    auto frames = data_frames(r);
    ASSERT_FALSE(frames.empty());
    // The pts expected next; starting from 0 also requires the first frame to begin at 0. One tick
    // of 1/44100 is one sample, so durations equal sample counts: a frame of 4096 samples at 0
    // puts the next at 4096.
    int64_t next = 0, total = 0;
    for (const auto &g : frames) {
        EXPECT_EQ(av_cmp_q(g.tb, AVRational{1, 44100}), 0);
        EXPECT_EQ(g.pts, next);
        EXPECT_EQ(g.duration, g.nb_samples);
        next = g.pts + g.nb_samples;
        total += g.nb_samples;
    }
    EXPECT_GE(total, 44100);
    EXPECT_EQ(static_cast<uint64_t>(frames.size()), r.nb_frames);
    // The last entry has to be the end marker, at the end of the audio. A data frame in its place
    // would carry its own start and fail here.
    EXPECT_EQ(r.frames.back().pts, next);
}

TEST_F(DecoderThread, SubtitlesBecomeFramesWithTheirTimes)
{
    Outcome r = decode(dir->file("subs.mkv"), AVMEDIA_TYPE_SUBTITLE, {});
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    auto frames = data_frames(r);
    ASSERT_EQ(frames.size(), 3u) << r.log;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(av_cmp_q(frames[i].tb, AV_TIME_BASE_Q), 0);
        // In microseconds, the three subtitles start at 0.1, 0.6 and 1.1 seconds.
        EXPECT_EQ(frames[i].pts, 100000 + static_cast<int64_t>(i) * 500000) << i;
    }
}

TEST_F(DecoderThread, FixSubDurationDelaysByOne)
{
    // This is the file that gives three frames without the option, so a count of two comes from
    // the holding back alone.
    Outcome r = decode(dir->file("subs.mkv"), AVMEDIA_TYPE_SUBTITLE, {{"fix_sub_duration", "1"}});
    ASSERT_EQ(r.use_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    // Each subtitle leaves once its successor is known; the last one waits
    // for a successor that never comes.
    EXPECT_EQ(data_frames(r).size(), 2u) << r.log;
}

// Requests for views: each distinct one gets its own decoder output, the
// same one again gets the same output, at most 64.
TEST_F(DecoderThread, ViewRequestsMapToDecoderOutputs)
{
    GraphRun run;
    ASSERT_GE(run.open(dir->file("hevc.mkv")), 0) << run.log->text();
    InputStream *ist = run.stream(0, AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(ist, nullptr);
    // Outputs are numbered in the order in which distinct selections first appear. No selection,
    // VIEW_NONE and index 0 all mean output 0. Kind and value both count, so index 1, id 1 and
    // position 1 get outputs 1, 3 and 4, but VIEW_ALL ignores its value: 0 and 9 share output 2.
    // The order of the rows therefore matters.
    struct Case {
        ViewSelection vs;
        bool none;  // pass no selection at all
        uint32_t out;
    } cases[] = {
        {{VIEW_NONE, 0}, true, 0},         {{VIEW_BY_INDEX, 0}, false, 0}, {{VIEW_NONE, 0}, false, 0},
        {{VIEW_BY_INDEX, 1}, false, 1},    {{VIEW_BY_INDEX, 1}, false, 1}, {{VIEW_ALL, 0}, false, 2},
        {{VIEW_ALL, 9}, false, 2},         {{VIEW_BY_ID, 1}, false, 3},    {{VIEW_BY_POSITION, 1}, false, 4},
        {{VIEW_BY_POSITION, 2}, false, 5}, {{VIEW_BY_ID, 1}, false, 3},
    };
    SchNodeRef first{};
    for (const auto &c : cases) {
        SchNodeRef src{};
        ASSERT_EQ(input_stream_decoder_use(ist, c.none ? nullptr : &c.vs, &src), 0) << c.vs.kind << ":" << c.vs.value;
        // Only the first row passes no selection, and its node becomes the reference: each later
        // request has to reach the same decoder and differ only in its output. That row must stay
        // first.
        if (c.none)
            first = src;
        EXPECT_EQ(src.type, NODE_DECODER);
        EXPECT_EQ(src.idx, first.idx);
        EXPECT_EQ(src.idx_stream, c.out) << c.vs.kind << ":" << c.vs.value;
    }
    // Six requests so far; up to 64 in all.
    for (uint32_t id = 100; id < 158; id++) {
        ViewSelection vs{VIEW_BY_ID, id};
        SchNodeRef src{};
        ASSERT_EQ(decoder_request_view(ist->decoder, &vs, &src), 0) << id;
        // The ids start at 100 to stay clear of id 1, requested above. The 58 new ones take
        // outputs 6 (id 100) to 63 (id 157), which fills all 64.
        EXPECT_EQ(src.idx_stream, id - 100 + 6);
    }
    // A 65th distinct selection is refused.
    ViewSelection more{VIEW_BY_ID, 7};
    SchNodeRef src{};
    EXPECT_EQ(decoder_request_view(ist->decoder, &more, &src), AVERROR(ENOSYS));
    EXPECT_NE(run.log->text().find("Too many view specifiers"), std::string::npos);
    // A full table still answers for a selection it already knows: id 157 gets output 63 again.
    ViewSelection again{VIEW_BY_ID, 157};
    EXPECT_EQ(decoder_request_view(ist->decoder, &again, &src), 0);
    EXPECT_EQ(src.idx_stream, 63u);
}

TEST_F(DecoderThread, ManualViewIdsTakeOnlyTheDefaultView)
{
    GraphRun run;
    // The option has to be in the group before the input is opened and its decoder is set up.
    av_dict_set(&run.group.codec_opts, "view_ids", "0", 0);
    ASSERT_GE(run.open(dir->file("hevc.mkv")), 0) << run.log->text();
    InputStream *ist = run.stream(0, AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(ist, nullptr);
    SchNodeRef src{};
    // The manual option alone is accepted with a warning, as no view is requested here.
    ASSERT_EQ(input_stream_decoder_use(ist, nullptr, &src), 0) << run.log->text();
    EXPECT_NE(run.log->text().find("Manually selecting views with -view_ids is not recommended, use view specifiers "
                                   "instead"),
              std::string::npos)
        << run.log->text();
    const ViewSelection none{VIEW_NONE, 0};
    EXPECT_EQ(decoder_request_view(ist->decoder, &none, &src), 0);
    EXPECT_EQ(src.idx_stream, 0u);
    // Index 0 maps to the default output when view_ids is not set, but with it even this explicit
    // selection is refused; only VIEW_NONE or no selection goes through.
    const ViewSelection idx0{VIEW_BY_INDEX, 0};
    EXPECT_EQ(decoder_request_view(ist->decoder, &idx0, &src), AVERROR(EINVAL));
    EXPECT_NE(run.log->text().find("cannot be combined with view selection via stream specifiers"), std::string::npos);
}

} // namespace
