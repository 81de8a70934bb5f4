// What the option code does with the opened inputs: -map, the -target norm
// guess, the overwrite check against the inputs, the start-time correction
// and -isync. The inputs are in-memory format contexts behind a test view.
#include "cli_helpers.h"
#include "vidra/vidra_opt_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using test_support::LogCapture;
using test_support::TempDir;
using test_support::ParsedLine;

namespace {

// Owns the contexts, and the position in the vector is the input's file index. It is at file scope
// because the view consists of plain functions without a data pointer.
std::vector<AVFormatContext *> fake_inputs;
// Keyed by file and stream index. A stream without an entry counts as not discarded.
std::map<std::pair<int, int>, int> fake_discard;

int fake_count() { return static_cast<int>(fake_inputs.size()); }
AVFormatContext *fake_context(int i) { return fake_inputs[i]; }
int fake_user_discard(int f, int s)
{
    auto it = fake_discard.find({f, s});
    return it == fake_discard.end() ? AVDISCARD_NONE : it->second;
}

// An input with streams of the given media types ('v', 'a', 's', 'd').
AVFormatContext *add_input(const std::string &types, const char *format = "matroska",
                           const std::string &url = "")
{
    AVFormatContext *fc = avformat_alloc_context();
    fc->iformat = av_find_input_format(format);
    // avformat_free_context releases the URL, so it must be a copy from the library's allocator
    // and not a pointer into the string.
    fc->url = av_strdup(url.c_str());
    for (char t : types) {
        AVStream *st = avformat_new_stream(fc, nullptr);
        // Any letter other than v, a and s gives a data stream.
        st->codecpar->codec_type = t == 'v'   ? AVMEDIA_TYPE_VIDEO
                                   : t == 'a' ? AVMEDIA_TYPE_AUDIO
                                   : t == 's' ? AVMEDIA_TYPE_SUBTITLE
                                              : AVMEDIA_TYPE_DATA;
        // Stream times in these tests are therefore milliseconds, while the start time of the
        // whole context is in microseconds.
        st->time_base = AVRational{1, 1000};
    }
    // The list keeps ownership; the returned pointer only lets the test adjust the context.
    fake_inputs.push_back(fc);
    return fc;
}

class Inputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::reset_program_options();
        // The view is a global, so the previous one is kept and put back afterwards.
        saved_ = input_files_view;
        input_files_view = {fake_count, fake_context, fake_user_discard};
    }
    void TearDown() override
    {
        // The old view returns before the contexts are freed, so nothing can reach a freed input
        // through the fake functions.
        input_files_view = saved_;
        for (AVFormatContext *fc : fake_inputs)
            avformat_free_context(fc);
        fake_inputs.clear();
        // An entry left here would disable the stream with the same indices in the next test.
        fake_discard.clear();
        test_support::reset_program_options();
    }
    InputFilesView saved_{};
};

// A plain copy of the compared fields of a StreamMap. An empty label stands for a null one, so
// rows can be compared by value.
struct MapRow {
    int disabled, file, stream, group;
    std::string label;
};

std::vector<MapRow> maps(const FileOptionContext &o)
{
    std::vector<MapRow> v;
    for (int i = 0; i < o.nb_stream_maps; i++) {
        const StreamMap &m = o.stream_maps[i];
        v.push_back({m.disabled, m.file_index, m.stream_index, m.group_index,
                     m.linklabel ? m.linklabel : ""});
    }
    return v;
}

bool operator==(const MapRow &a, const MapRow &b)
{
    return a.disabled == b.disabled && a.file == b.file && a.stream == b.stream &&
           a.group == b.group && a.label == b.label;
}

// Lets a failed comparison print readable rows: a disabled map of stream 1 in file 0 appears as
// {1,0:1,g-1,}.
std::ostream &operator<<(std::ostream &os, const MapRow &m)
{
    return os << "{" << m.disabled << "," << m.file << ":" << m.stream << ",g" << m.group << ","
              << m.label << "}";
}

} // namespace

TEST_F(Inputs, MapsSelectStreams)
{
    add_input("vaas");
    add_input("a");
    ParsedLine p({"-map", "0", "-map", "-0:a", "-map", "1:a:0", "-map", "[out]", "-map",
                  "[0:v:0]", "out.mkv"});
    ASSERT_EQ(p.group_ret, 0);
    // "0" adds the four streams of the first input. "-0:a" then adds no row but marks the existing
    // rows of streams 1 and 2 as disabled, so they keep their places. The other three maps append
    // one row each, which makes seven.
    const std::vector<MapRow> want = {
        {0, 0, 0, -1, ""}, {1, 0, 1, -1, ""}, {1, 0, 2, -1, ""}, {0, 0, 3, -1, ""},
        {0, 1, 0, -1, ""}, {0, 0, 0, -1, "out"}, {0, 0, 0, -1, "0:v:0"},
    };
    EXPECT_EQ(maps(p.o), want);
    // "[0:v:0]" names an input stream: file and stream are filled in.
    EXPECT_EQ(p.o.stream_maps[6].file_index, 0);
}

TEST_F(Inputs, MapViewsAndTrailingMarks)
{
    add_input("v");
    // The view part follows the stream specifier within the same map. The '?' of the second map
    // belongs to neither, so its view selection stays empty.
    ParsedLine p({"-map", "0:v:vpos:left", "-map", "0:v?", "out.mkv"});
    ASSERT_EQ(p.group_ret, 0);
    ASSERT_EQ(p.o.nb_stream_maps, 2);
    EXPECT_EQ(p.o.stream_maps[0].vs.kind, VIEW_BY_POSITION);
    EXPECT_EQ(p.o.stream_maps[0].vs.value, 1u);
    EXPECT_EQ(p.o.stream_maps[1].vs.kind, VIEW_NONE);
}

TEST_F(Inputs, MapsThatMatchNothing)
{
    add_input("a");
    // The only stream of input 0 is discarded by the user, so "0:a" does find a match, but none
    // that can be used. That case has a message of its own.
    fake_discard[{0, 0}] = AVDISCARD_ALL;
    add_input("as");
    struct Case {
        const char *map;
        int ret;
        const char *message;
    };
    // A trailing '?' turns a map without a match into a success, but it must be the last
    // character: "1:a?x" is refused. The "-1:a" row fails although input 1 has audio, because no
    // earlier map exists for it to disable.
    const Case cases[] = {
        {"1:v?", 0, "Stream map '1:v?' matches no streams; ignoring.\n"},
        {"1:v", AVERROR(EINVAL),
         "Stream map '1:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {"0:a", AVERROR(EINVAL),
         "Stream map '0:a' matches disabled streams.\nTo ignore this, add a trailing '?' to the "
         "map.\n"},
        {"-1:a", AVERROR(EINVAL), "Stream map '-1:a' matches no streams."},  // nothing to disable
        {"2", AVERROR(EINVAL), "Invalid input file index: 2.\n"},
        {"1:a:x", AVERROR(EINVAL), "Trailing garbage after stream specifier: x\n"},
        {"1:a?x", AVERROR(EINVAL), "Trailing garbage after stream specifier: ?x\n"},
        {"1:vidx:q", AVERROR(EINVAL), "Invalid view index: q\n"},
        {"[unterminated", AVERROR(EINVAL), "Invalid output link label: [unterminated.\n"},
    };
    for (const Case &c : cases) {
        LogCapture log(AV_LOG_VERBOSE);
        ParsedLine p({"-map", c.map, "out.mkv"});
        EXPECT_EQ(p.group_ret, c.ret) << c.map;
        EXPECT_TRUE(log.contains(c.message)) << c.map << ": " << log.text();
        // A failed map must leave no entry behind.
        if (c.ret < 0) {
            EXPECT_EQ(p.o.nb_stream_maps, 0) << c.map;
        }
    }
}

TEST_F(Inputs, TargetNormFromTheInputs)
{
    // An input without video comes first, so the guess has to go on to the next input to find a
    // frame rate.
    add_input("a");
    AVFormatContext *fc = add_input("v");
    // The rate is the inverse of the time base: 1/25 gives 25 frames per second and so PAL, and
    // 1001/30000 below gives about 29.97 and so NTSC.
    fc->streams[0]->time_base = AVRational{1, 25};
    LogCapture log(AV_LOG_INFO);
    ParsedLine pal({"-target", "dvd", "out.mpg"});
    ASSERT_EQ(pal.group_ret, 0);
    EXPECT_TRUE(log.contains("Assuming PAL for target.\n"));
    EXPECT_STREQ(pal.o.s.opt[0].u.str, "720x576");
    fc->streams[0]->time_base = AVRational{1001, 30000};
    ParsedLine ntsc({"-target", "vcd", "out.mpg"});
    ASSERT_EQ(ntsc.group_ret, 0);
    EXPECT_TRUE(log.contains("Assuming NTSC for target.\n"));
    EXPECT_STREQ(ntsc.o.s.opt[0].u.str, "352x240");
}

TEST_F(Inputs, OutputThatIsAnInputIsRefused)
{
    TempDir dir;
    const std::string in = dir.file("a.mkv");
    dir.write("a.mkv", "input bytes that must survive");
    dir.write("other.mkv", "x");
    // Both links reach the same file under another name, so comparing the text of paths cannot
    // detect them; the files themselves must be compared.
    std::filesystem::create_symlink(in, dir.file("link.mkv"));
    std::filesystem::create_hard_link(in, dir.file("hard.mkv"));
    add_input("v", "matroska", in);
    add_input("v", "lavfi", "testsrc");  // no file behind it

    // Permission to overwrite is given, so the refusals below can come only from the comparison
    // with the inputs.
    opt_y = 1;
    LogCapture log(AV_LOG_WARNING);
    const std::string refused[] = {in, dir.path() + "/./a.mkv", "file:" + in,
                                   dir.file("link.mkv"), dir.file("hard.mkv")};
    for (const std::string &out : refused) {
        EXPECT_EQ(assert_file_overwrite(out.c_str()), AVERROR(EINVAL)) << out;
        EXPECT_TRUE(log.contains("Output " + out + " same as Input #0 - exiting\n")) << out;
    }
    EXPECT_TRUE(log.contains("Vidra cannot edit existing files in-place.\n"));
    // This file exists too but is no input, so the overwrite permission applies.
    EXPECT_EQ(assert_file_overwrite(dir.file("other.mkv").c_str()), 0);
    EXPECT_EQ(assert_file_overwrite(dir.file("new.mkv").c_str()), 0);
    // A relative spelling, from the input's folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The working folder belongs to the whole process. A failure here does not end the test, so
    // the line below still restores it.
    EXPECT_EQ(assert_file_overwrite("a.mkv"), AVERROR(EINVAL));
    ASSERT_EQ(chdir(cwd), 0);

    std::ifstream f(in, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // The refusal has to come before the output is opened, since opening it for writing would
    // already have emptied the input.
    EXPECT_EQ(s.str(), "input bytes that must survive");
}

TEST_F(Inputs, StartTimeCorrection)
{
    AVFormatContext *ts = add_input("va", "mpegts");
    ts->start_time = 1000000;
    ts->streams[0]->start_time = 1500;  // 1.5 s in 1/1000
    ts->streams[1]->start_time = 1200;
    AVFormatContext *mkv = add_input("v", "matroska");
    mkv->start_time = 1000000;
    mkv->streams[0]->start_time = 3000;  // no discontinuous timestamps: left alone
    AVFormatContext *none = add_input("a", "mpegts");
    none->start_time = 500000;           // no stream knows its start

    // The second field is the -ss start, the third the user's offset and the last the resulting
    // offset. It starts at 7, so an entry that the correction leaves alone can be recognised.
    InputTiming t[3] = {{ts, 300000, 40000, -1, 0, 7}, {mkv, AV_NOPTS_VALUE, 0, -1, 0, 7},
                        {none, AV_NOPTS_VALUE, 0, -1, 0, 7}};
    LogCapture log(AV_LOG_VERBOSE);
    input_timing_correct(t, 3);
    // The earliest stream start, min(1.5 s, 1.2 s), replaces the container's 1.0 s, which is the
    // 200000 us in the message.
    EXPECT_EQ(t[0].effective_start, 1200000);
    // max(1.2 s, 1.0 s + -ss 0.3 s) = 1.3 s
    EXPECT_EQ(t[0].timestamp_offset, 40000 - 1300000);
    EXPECT_TRUE(log.contains("Correcting start time of Input #0 by 200000 us.\n"));
    EXPECT_EQ(t[1].effective_start, 1000000);
    EXPECT_EQ(t[1].timestamp_offset, 7);
    EXPECT_EQ(t[2].effective_start, 500000);
    EXPECT_EQ(t[2].timestamp_offset, 7);

    opt_copyts = 1;
    opt_start_at_zero = 1;
    t[0].timestamp_offset = 0;
    // With the 1.2 s stream out of use, 1.5 s is the earliest start. The effective start must be
    // worked out anew and not kept from the first call, and the offset becomes 40000 - 1500000 =
    // -1460000.
    ts->streams[1]->discard = AVDISCARD_ALL;  // only streams in use count
    input_timing_correct(t, 1);
    EXPECT_EQ(t[0].effective_start, 1500000);
    EXPECT_EQ(t[0].timestamp_offset, 40000 - 1500000);
}

TEST_F(Inputs, InputSync)
{
    AVFormatContext *a = add_input("v");
    AVFormatContext *b = add_input("v");
    AVFormatContext *c = add_input("v");
    (void)a;
    (void)b;
    (void)c;
    // Input 1 is synced to input 0, and input 2 names input 1 as its reference.
    InputTiming t[3] = {{a, AV_NOPTS_VALUE, 100, -1, 2000000, 0},
                        {b, 500000, 0, 0, 2500000, 10},
                        {c, AV_NOPTS_VALUE, 0, 1, 1000000, 0}};
    LogCapture log(AV_LOG_INFO);
    ASSERT_EQ(input_timing_sync(t, 3), 0);
    // (2.5 s - 2.0 s) + the reference's 100 us + (0.5 s - 0)
    EXPECT_EQ(t[1].timestamp_offset, 10 + 500000 + 100 + 500000);
    // The message gives only the adjustment, 1000100 us, and leaves out the 10 us that the offset
    // already had.
    EXPECT_TRUE(log.contains("Adjusted ts offset for Input #1 by 1000100 us to sync with Input #0.\n"));
    EXPECT_TRUE(log.contains("-isync for input 2 references a resynced input 1. Sync not set.\n"));
    // References are not followed in a chain: input 2 keeps its offset, and the call as a whole
    // still succeeds.
    EXPECT_EQ(t[2].timestamp_offset, 0);

    t[1].effective_start = AV_NOPTS_VALUE;
    t[1].timestamp_offset = 0;
    // Takes input 2 out of the sync, so that only the pair with the unknown start time is left.
    t[2].sync_reference = -1;
    ASSERT_EQ(input_timing_sync(t, 3), 0);
    EXPECT_EQ(t[1].timestamp_offset, 0);
    EXPECT_TRUE(log.contains("Unable to identify start times for Inputs #1 and 0 both. No sync "
                             "adjustment made.\n"));

    // Valid indices are 0 to 2, so 3 is just past the end. Unlike the chained reference, this
    // fails the call.
    t[2].sync_reference = 3;
    EXPECT_EQ(input_timing_sync(t, 3), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("-isync for input 2 references non-existent input 3.\n"));
    t[2].sync_reference = -1;
    // Input 1 still has a reference and the reset left opt_start_at_zero at 0, so copyts alone is
    // enough to make the call fail.
    opt_copyts = 1;
    EXPECT_EQ(input_timing_sync(t, 3), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Use of -isync requires that start_at_zero be set if copyts is set.\n"));
}
