// The status line and the -progress blocks.
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include "clikit/opt_common.h"

namespace {

// Builds one report's input, leaving fields such as dup, drop and copyts at zero. The clock starts
// at 1000 and not 0, so code that used the current time in place of the difference would show a
// wrong elapsed time. The streams are borrowed and must outlive the call.
ProgressInput input(int64_t pts, int64_t elapsed_us, const ProgressStream *streams, int nb,
                    int64_t size, int is_last = 0)
{
    ProgressInput in{};
    in.is_last = is_last;
    in.start_time_us = 1000;
    in.cur_time_us = 1000 + elapsed_us;
    in.pts = pts;
    in.streams = streams;
    in.nb_streams = nb;
    in.total_size = size;
    return in;
}

TEST(Progress, UnknownTimeAndSize)
{
    ProgressState st;
    std::string line, block;
    // An unset pts and a size of -1 mean unknown. Bitrate and speed depend on them and become N/A
    // too, while the elapsed time is still shown.
    progress_format(st, input(AV_NOPTS_VALUE, 500000, nullptr, 0, -1), line, block);
    EXPECT_EQ(line, "size=N/A time=N/A bitrate=N/A speed=N/A elapsed=0:00:00.50");
    EXPECT_EQ(block, "bitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\n"
                     "out_time=N/A\ndup_frames=0\ndrop_frames=0\nspeed=N/A\n");
}

TEST(Progress, VideoStreamsSizeTimeAndSpeed)
{
    // The last number is the frame count and the one before it the quality in lambda units, so 2 *
    // FF_QP2LAMBDA prints as 2.0. The first video stream supplies frame and fps, 250 / 5 s = 50;
    // the second adds just another q, and audio adds nothing.
    const ProgressStream streams[] = {
        {0, 0, AVMEDIA_TYPE_VIDEO, 1, 2 * FF_QP2LAMBDA, 250},
        {0, 1, AVMEDIA_TYPE_AUDIO, 0, -1, 400},
        {0, 2, AVMEDIA_TYPE_VIDEO, 0, -1, 3},
    };
    ProgressState st;
    std::string line, block;
    // 3723.45 s is 01:02:03.45. The size is 2048000 / 1024 = 2000 KiB, the bitrate 2048000 * 8 /
    // 3723.45 s, about 4.4 kbit/s, and the speed 3723.45 / 5, rounded to 745.
    ProgressInput in = input(3723450000LL, 5000000, streams, 3, 2048000);
    // With either counter above zero the line shows both; with both at zero it shows neither,
    // though the block lists them in either case.
    in.dup = 2;
    progress_format(st, in, line, block);
    EXPECT_EQ(line, "frame=  250 fps= 50 q=2.0 q=-1.0 size=    2000KiB time=01:02:03.45 "
                    "bitrate=   4.4kbits/s dup=2 drop=0 speed= 745x elapsed=0:00:05.00");
    EXPECT_EQ(block, "frame=250\nfps=50.00\nstream_0_0_q=2.0\nstream_0_2_q=-1.0\n"
                     "bitrate=   4.4kbits/s\ntotal_size=2048000\nout_time_us=3723450000\n"
                     "out_time_ms=3723450000\nout_time=01:02:03.450000\ndup_frames=2\n"
                     "drop_frames=0\nspeed= 745x\n");
}

TEST(Progress, NegativeTimeLastReportAndCopyts)
{
    const ProgressStream v[] = {{0, 0, AVMEDIA_TYPE_VIDEO, 0, -1, 5}};
    ProgressState st;
    std::string line, block;
    // The last report prints Lsize in place of size. A negative time gets one minus sign before
    // the hours and has no bitrate or speed, and fps stays 0.0 this early, at 0.8 s.
    progress_format(st, input(-1500000, 800000, v, 1, 100, 1), line, block);
    EXPECT_EQ(line.rfind("frame=    5 fps=0.0 q=-1.0 Lsize=       0KiB time=-00:00:01.50 "
                         "bitrate=N/A speed=N/A",
                         0),
              0u)
        << line;
    EXPECT_NE(block.find("out_time=-00:00:01.500000\n"), std::string::npos);

    // With copyts the first timestamp above 1 becomes zero.
    ProgressState cs;
    // The state keeps the first timestamp as an offset, so both calls must use the same object: 7
    // s shows as 0, and 9 s then shows as 2 s, which over 2 s elapsed is a speed of 1x.
    ProgressInput in = input(7000000, 2000000, nullptr, 0, 0);
    in.copyts = 1;
    progress_format(cs, in, line, block);
    EXPECT_NE(line.find("time=00:00:00.00 "), std::string::npos) << line;
    in.pts = 9000000;
    progress_format(cs, in, line, block);
    EXPECT_NE(line.find("time=00:00:02.00 "), std::string::npos) << line;
    EXPECT_NE(line.find("speed=   1x"), std::string::npos) << line;
}

TEST(Progress, WhenReportsAreDue)
{
    const int64_t period = 500000;
    {
        ProgressState st;
        // -nostats and no progress output: nothing until the last report.
        EXPECT_FALSE(progress_due(st, 0, 0, 0, 10, period, 1));
        EXPECT_TRUE(progress_due(st, 1, 0, 0, 10, period, 1));
    }
    {
        ProgressState st;
        // The first report waits for every header, whatever the time.
        EXPECT_FALSE(progress_due(st, 0, -1, 0, 0, period, 0));
        EXPECT_FALSE(progress_due(st, 0, -1, 0, 5 * period, period, 0));
        EXPECT_TRUE(progress_due(st, 0, -1, 0, 5 * period + 1, period, 1));
        // Cleared by hand here, as progress_due leaves the flag to its caller.
        st.first_report = 0;
        // The report at 5 * period + 1 restarted the interval, so the next one is due at 6 *
        // period + 1 and not one microsecond later.
        EXPECT_FALSE(progress_due(st, 0, -1, 0, 5 * period + 2, period, 1));
        EXPECT_TRUE(progress_due(st, 0, -1, 0, 6 * period + 1, period, 1));
    }
}

TEST(Progress, EmitLineAndBlock)
{
    AVIOContext *pb = nullptr;
    ASSERT_GE(avio_open_dyn_buf(&pb), 0);
    // A dynamic buffer cannot be closed with avio_closep, so the last report
    // is checked through a file below; here the block of a running report.
    {
        test_support::LogCapture log(AV_LOG_INFO);
        // The -1 stands for no explicit choice about the status line, which is then logged at info
        // level. The padding covers the tail of a longer previous line after the carriage return.
        progress_emit("frame=1", "a=1\n", 0, -1, &pb);
        EXPECT_EQ(log.text(), "frame=1    \r");
    }
    {
        // -nostats prints nothing while running.
        test_support::LogCapture log(AV_LOG_INFO);
        progress_emit("frame=2", "a=2\n", 0, 0, &pb);
        EXPECT_EQ(log.text(), "");
    }
    uint8_t *buf = nullptr;
    // Closing hands the collected bytes to the caller, who frees them. Both blocks are there, so
    // -nostats silences the line but not the block output.
    int n = avio_close_dyn_buf(pb, &buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size_t(n)),
              "a=1\nprogress=continue\na=2\nprogress=continue\n");
    av_free(buf);

    char path[] = "/tmp/vidra_progress_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used just to reserve a unique name; avio_open opens the path again by itself.
    close(fd);
    ASSERT_GE(avio_open(&pb, path, AVIO_FLAG_WRITE), 0);
    {
        test_support::LogCapture log(AV_LOG_INFO);
        progress_emit("frame=3", "a=3\n", 1, 0, &pb);
        // The last line is printed even with -nostats.
        EXPECT_EQ(log.text(), "frame=3    \n");
    }
    // The last report closes the output and clears the pointer, so the file is complete before it
    // is read below.
    EXPECT_EQ(pb, nullptr);
    FILE *f = fopen(path, "rb");
    char text[64] = {};
    size_t got = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(text, got), "a=3\nprogress=end\n");
}

} // namespace
