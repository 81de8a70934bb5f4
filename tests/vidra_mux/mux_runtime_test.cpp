// Timestamp repair before writing, and the final statistics text.
#include "mux_fixture.h"
#include "tests/support/log_capture.h"
#include "vidra/vidra_mux_internal.h"

#include <gtest/gtest.h>

using namespace test_support;

namespace {

// FFmpeg's mark for an unset timestamp has the value INT64_MIN, so INT64_MIN + 1 in the table is
// the lowest real timestamp.
constexpr int64_t NOPTS = AV_NOPTS_VALUE;

// last is the dts of the previous packet, or NOPTS for the first one. The want values are compared
// just when ret is 0.
struct TsCase {
    const char *name;
    int type;
    int nonstrict;
    int xerror;
    int64_t pts, dts, last;
    int ret;
    int64_t want_pts, want_dts;
    int level;            // level of the message expected, -1 = none
    const char *message;
};

TEST(MuxTimestamps, RepairTable)
{
    // The smallest allowed dts is last + 1, or last itself with nonstrict. With pts 3, dts 8 and
    // last 5, both become 6, the median of 3, 8 and 6. When dts alone is too low it is raised, and
    // pts follows if it would end up below dts: audio 7/7 after 9 becomes 10/10. At INT64_MAX
    // there is no next value, so the result stays there.
    const TsCase cases[] = {
        {"monotonic", AVMEDIA_TYPE_VIDEO, 0, 0, 10, 5, 4, 0, 10, 5, -1, nullptr},
        {"pts before dts", AVMEDIA_TYPE_VIDEO, 0, 0, 3, 8, 5, 0, 6, 6, AV_LOG_WARNING,
         "Invalid DTS: 8 PTS: 3, replacing by guess\n"},
        // Without a previous dts the median must not overflow.
        {"pts before dts, first", AVMEDIA_TYPE_VIDEO, 0, 0, 3, 8, NOPTS, 0, 3, 3, AV_LOG_WARNING,
         "Invalid DTS"},
        {"video back by one", AVMEDIA_TYPE_VIDEO, 0, 0, 20, 9, 9, 0, 20, 10, AV_LOG_WARNING,
         "Non-monotonic DTS; previous: 9, current: 9; changing to 10."},
        {"audio back by one", AVMEDIA_TYPE_AUDIO, 0, 0, 9, 9, 9, 0, 10, 10, AV_LOG_DEBUG,
         "Non-monotonic DTS; previous: 9, current: 9; "},
        {"audio back by three", AVMEDIA_TYPE_AUDIO, 0, 0, 7, 7, 9, 0, 10, 10, AV_LOG_WARNING,
         "changing to 10"},
        {"nonstrict equal", AVMEDIA_TYPE_VIDEO, 1, 0, 9, 9, 9, 0, 9, 9, -1, nullptr},
        {"xerror", AVMEDIA_TYPE_VIDEO, 0, 1, 20, 5, 9, AVERROR(EINVAL), 20, 5, AV_LOG_ERROR,
         "Non-monotonic DTS"},
        {"data stream not checked", AVMEDIA_TYPE_DATA, 0, 0, 5, 5, 9, 0, 5, 5, -1, nullptr},
        {"unset dts", AVMEDIA_TYPE_VIDEO, 0, 0, 5, NOPTS, 9, 0, 5, NOPTS, -1, nullptr},
        {"extreme values", AVMEDIA_TYPE_VIDEO, 0, 0, INT64_MIN + 1, INT64_MAX, INT64_MAX, 0,
         INT64_MAX, INT64_MAX, AV_LOG_WARNING, "Invalid DTS"},
    };
    for (const TsCase &c : cases) {
        test_support::LogCapture log(AV_LOG_DEBUG);
        MuxTsFix cfg{c.type, 0, c.nonstrict, c.xerror};
        // mux_fix_ts rewrites both values in place, so it gets copies and the table stays
        // constant.
        int64_t pts = c.pts, dts = c.dts;
        EXPECT_EQ(mux_fix_ts(nullptr, cfg, &pts, &dts, c.last), c.ret) << c.name;
        if (c.ret == 0) {
            EXPECT_EQ(pts, c.want_pts) << c.name;
            EXPECT_EQ(dts, c.want_dts) << c.name;
        }
        // A row without a message demands an empty log even at debug level, so packets that need
        // no repair must pass silently.
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        else
            EXPECT_EQ(log.text(), "") << c.name;
    }
}

TEST(MuxTimestamps, MessageLevels)
{
    // The audio case of one tick goes to the debug level only.
    test_support::LogCapture log(AV_LOG_VERBOSE);
    // The same input as the "audio back by one" row, captured one level above debug, so the
    // message must not appear.
    MuxTsFix cfg{AVMEDIA_TYPE_AUDIO, 0, 0, 0};
    int64_t pts = 9, dts = 9;
    ASSERT_EQ(mux_fix_ts(nullptr, cfg, &pts, &dts, 9), 0);
    EXPECT_EQ(log.text(), "");
}

TEST(MuxStatistics, OverheadText)
{
    // The arguments are the file size and the payload size: (1100 - 1000) / 1000 is 10%. A
    // negative file size, a payload of 0, which would be a division by zero, and a file smaller
    // than its payload all give "unknown".
    EXPECT_EQ(mux_overhead_text(1100, 1000), "10.000000%");
    EXPECT_EQ(mux_overhead_text(-1, 1000), "unknown");
    EXPECT_EQ(mux_overhead_text(1000, 0), "unknown");
    EXPECT_EQ(mux_overhead_text(900, 1000), "unknown");
}

TEST(MuxStatistics, TrailerWithoutHeaderRefuses)
{
    // The fixture allocates the output but writes no header, and a trailer may not be written
    // without one.
    OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_VIDEO});
    test_support::LogCapture log(AV_LOG_ERROR);
    EXPECT_EQ(of_write_trailer(of.get()), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Nothing was written into output file, because at least one of its "
                             "streams received no packets.\n"));
}

} // namespace

namespace {

TEST(MuxStatistics, LatencyText)
{
    // One stamp per probe point, in microseconds. All start unset, which has to give "N/A" and not
    // figures computed from the unset mark.
    int64_t stamps[LATENCY_PROBE_NB];
    for (int64_t &s : stamps)
        s = AV_NOPTS_VALUE;
    EXPECT_EQ(mux_latency_text(stamps, 5), "N/A");
    stamps[LATENCY_PROBE_DEMUX] = 0;
    stamps[LATENCY_PROBE_DEC_PRE] = 1000;
    stamps[LATENCY_PROBE_DEC_POST] = 50000;
    // The total is 100000 - 0 us. Decoding takes 50000 - 1000 = 49 ms, and the rest runs from the
    // end of decoding to the mux time, 100000 - 50000 = 50 ms. Percentages are shares of the
    // total.
    EXPECT_EQ(mux_latency_text(stamps, 100000), "total:100ms, decode 49ms/49%, decode-mux: 50ms/50%");
}

} // namespace
