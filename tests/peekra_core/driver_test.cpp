// peekra as a user meets it: the command line, the exit status, the
// messages, and reports of files written by the fixture writer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clikit/media_libs.h"
#include "tests/support/fixture_writer.h"
#include "tests/support/colour_finding.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

using test_support::read_file;

namespace {

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;

// Takes `args` by value so that the two leading entries can be inserted without changing the
// caller's list. `peekra({"-h"})` therefore runs `PEEKRA_PATH -hide_banner -h`. The program path
// has to come first, because `run_tool` gets the whole command as one list.
ToolResult peekra(std::vector<std::string> args, const std::string &cwd = {})
{
    args.insert(args.begin(), {PEEKRA_PATH, "-hide_banner"});
    return run_tool(args, {}, cwd);
}

// Plain substring search, case-sensitive and with no pattern syntax. An empty `part` is found in
// any text, so an expectation needs a non-empty string to mean anything.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// One small Matroska file (video and audio, two chapters) per test run.
const std::string &fixture_mkv()
{
    // `dir` is declared before `path` because the initialiser of `path` calls `dir.file`. Both are
    // function-local statics: they are built on the first call and live until the process exits,
    // so the returned reference stays valid for each later test.
    static TempDir dir;
    static std::string path = [] {
        std::string p = dir.file("a.mkv");
        test_support::FixtureSpec spec;
        spec.chapters = 2;
        spec.title = "Hello";
        std::string err = test_support::write_fixture(p, spec);
        // EXPECT rather than ASSERT, since an ASSERT needs a function returning void and this
        // lambda returns the path. A failed write is reported in whichever test calls the fixture
        // first.
        EXPECT_EQ(err, "");
        return p;
    }();
    return path;
}

TEST(PeekraDriver, SectionsGolden)
{
    ToolResult r = peekra({"-sections"});
    EXPECT_EQ(r.status, 0);
    // Compares the whole output byte for byte, so a change to the section tree needs the golden
    // file updated with it. The path is joined by literal concatenation, which requires
    // `PEEKRA_GOLDEN_DIR` to be a string literal.
    EXPECT_EQ(r.out, read_file(PEEKRA_GOLDEN_DIR "/sections.txt"));
}

TEST(PeekraDriver, UsageErrors)
{
    // `message` is looked for as a substring of standard error, so a row may hold just the start
    // of a longer message. Where a row ends in `\n`, the line end is checked as well.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "You have to specify one input file.\n"},
        {{"-show_frames", "-show_error"}, "You have to specify one input file."},
        {{"a", "b"}, "Argument 'b' provided as input filename, but 'a' was already specified."},
        {{"a", "-i", "b"}, "Argument 'b' provided as input filename, but 'a' was already specified."},
        {{"-o", "x", "-o", "y", "a"}, "Argument 'y' provided as output filename, but 'x' was already"},
        {{"-bitexact", "-show_program_version"},
         "-bitexact and -show_program_version or -show_library_versions options are incompatible"},
        {{"-of", "nosuch", "a"}, "Unknown output format with name 'nosuch'"},
        {{"-of", "==", "a"}, "No name specified for the output format"},
        {{"-of", "", "a"}, "No name specified for the output format"},
        {{"-data_dump_format", "hex", "a"}, "Unknown data dump format with name 'hex'"},
        {{"-c:x", "h264", "a"}, "Invalid media specifier 'x' in option 'c:x'."},
        {{"-c", "h264", "a"}, "No media specifier was specified for 'h264' in option 'c'."},
        {{"-c:v", "nosuchdec", "a"}, "No codec could be found with name 'nosuchdec'"},
        {{"-f", "nosuchfmt", "a"}, "Unknown input format: nosuchfmt"},
        {{"-show_entries", "bogus", "a"}, "No match for section 'bogus'"},
        {{"-read_intervals", "1,,2", "a"}, "Invalid empty interval specification"},
    };
    for (const Case &c : cases) {
        // The joined arguments name the row in failure output. Without the trace, a failure inside
        // the loop would not tell which command line caused it.
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        ToolResult r = peekra(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Failures before the writer opens print nothing.
        if (c.args.size() != 0 && c.args[0] != "-show_frames") {
            // Reached by each row except the empty one and the one starting with `-show_frames`.
            // The size test comes first in the condition because `c.args[0]` must not be evaluated
            // on an empty list.
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(PeekraDriver, VersionsWithoutInput)
{
    ToolResult r = peekra({"-of", "compact", "-show_versions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "program_version|version=")) << r.out;
    // The expected number comes from the libavcodec headers this test is compiled with, so the
    // test and the tool have to be built against the same major version. With major 61 the text
    // ends in `major=61`.
    EXPECT_TRUE(contains(r.out, "library_version|name=libavcodec|major=" +
                                    std::to_string(LIBAVCODEC_VERSION_MAJOR)));
    EXPECT_TRUE(contains(r.out, "|ident=" LIBAVCODEC_IDENT));
    ToolResult both = peekra({"-of", "compact", "-show_program_version", "-show_library_versions"});
    // The combined option must equal the two separate ones exactly, which fixes the order of the
    // sections as well as their content.
    EXPECT_EQ(both.out, r.out);

    // A frames request alone does not ask for the usage.
    ToolResult frames = peekra({"-show_frames", "-show_program_version"});
    // Contrast with the row in `UsageErrors` that pairs `-show_frames` with `-show_error`: that
    // one lacks an input and fails, while this pair exits with 0.
    EXPECT_EQ(frames.status, 0);

    ToolResult pix = peekra({"-of", "compact", "-show_pixel_formats"});
    EXPECT_EQ(pix.status, 0);
    // The 12 bits per pixel follow from the subsampling: 8 bits of luma, plus two chroma planes of
    // 8 bits whose samples are each shared by 2 x 2 pixels, so 8 + 2 * 8 / 4 = 12. The text stops
    // after the second of the three components.
    EXPECT_TRUE(contains(pix.out, "pixel_format|name=yuv420p|nb_components=3|log2_chroma_w=1|log2_chroma_h=1|"
                                  "bits_per_pixel=12|flags:big_endian=0|flags:palette=0|"
                                  "flags:bitstream=0|flags:hwaccel=0|flags:planar=1|flags:rgb=0|flags:alpha=0|"
                                  "component|index=1|bit_depth=8\ncomponent|index=2|bit_depth=8\n"))
        << pix.out.substr(0, 2000);
}

TEST(PeekraDriver, HelpOnStandardOutput)
{
    ToolResult r = peekra({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Simple multimedia streams analyzer"));
    EXPECT_TRUE(contains(r.out, "-show_entries <entry_list>"));
    // This heading is what the library's option printer emits for the format context class, so it
    // shows that the help goes on past the tool's own options into those of the libraries.
    EXPECT_TRUE(contains(r.out, "AVFormatContext AVOptions:"));
}

TEST(PeekraDriver, MissingInputError)
{
    ToolResult r = peekra({"-of", "json", "-show_error", "/nonexistent/missing.mkv"});
    // The exit status stays 1 even though `-show_error` produces a well-formed report. The failure
    // is expected in two places, as a message on standard error and as an object on standard
    // output.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/nonexistent/missing.mkv: No such file or directory"));
    // The code is a negated errno value: ENOENT is 2 on Linux, so the library reports -2. The
    // newline and eight spaces in the text tie the check to the indentation of the JSON writer.
    EXPECT_TRUE(contains(r.out, "\"code\": -2,\n        \"string\": \"No such file or directory\""))
        << r.out;
}

TEST(PeekraDriver, FormatAndChapters)
{
    ToolResult r = peekra({"-v", "error", "-of", "compact", "-show_format", "-show_chapters",
                           "-print_filename", "shown.mkv", fixture_mkv()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Chapter times count in units of the time base: 500000000 * 1/1000000000 gives the 0.500000
    // seconds shown as `end_time`.
    EXPECT_TRUE(contains(r.out, "chapter|id=1|time_base=1/1000000000|start=0|start_time=0.000000|"
                                "end=500000000|end_time=0.500000|tag:title=Chapter 1\n"))
        << r.out;
    // `-print_filename` replaces the real path in the report. The fixture sits in a temporary
    // directory, so its own path could not be written into an expected string.
    EXPECT_TRUE(contains(r.out, "format|filename=shown.mkv|nb_streams=2|nb_programs=0|"
                                "nb_stream_groups=0|format_name=matroska,webm|"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "|tag:title=Hello|"));

    // -bitexact drops the long name; -show_entries narrows to named keys.
    ToolResult b = peekra({"-v", "error", "-bitexact", "-of", "compact", "-show_format", fixture_mkv()});
    EXPECT_FALSE(contains(b.out, "format_long_name"));
    ToolResult e = peekra({"-v", "error", "-of", "compact", "-show_entries",
                           "format=nb_streams,probe_score", fixture_mkv()});
    // An exact comparison, so any further key or section would fail it. The score of 100 is the
    // library's maximum for format detection.
    EXPECT_EQ(e.out, "format|nb_streams=2|probe_score=100\n");
}

TEST(PeekraDriver, IntervalsAndSelection)
{
    // The first five selected packets, all from the video stream.
    ToolResult r = peekra({"-v", "error", "-of", "csv", "-select_streams", "v", "-show_entries",
                           "packet=stream_index,pts", "-read_intervals", "%+#5", fixture_mkv()});
    EXPECT_EQ(r.status, 0) << r.err;
    // `%+#5` leaves the start open and ends after five packets. The timestamps are in
    // milliseconds, so steps of 40 mean 25 frames per second, and the fifth packet is at 4 * 40 =
    // 160.
    EXPECT_EQ(r.out, "packet,0,0\npacket,0,40\npacket,0,80\npacket,0,120\npacket,0,160\n");

    // A time window after a seek: every packet inside it.
    ToolResult w = peekra({"-v", "error", "-of", "csv", "-select_streams", "v", "-show_entries",
                           "packet=pts", "-read_intervals", "0.4%+0.2", fixture_mkv()});
    EXPECT_EQ(w.status, 0) << w.err;
    for (const std::string &line : test_support::split_lines(w.out)) {
        // Takes the number after the first comma: for `packet,440` the comma is at index 6, so the
        // text from index 7 gives 440. `std::stoi` throws if a line holds no number there, which
        // also fails the test.
        int pts = std::stoi(line.substr(line.find(',') + 1));
        // The window ends at 0.4 + 0.2 seconds, or 600 in milliseconds, and a packet at exactly
        // 600 is accepted. The lower end is left open because a seek goes to a key frame, which
        // may lie before 0.4 seconds.
        EXPECT_LT(pts, 600 + 1) << w.out;
    }
    // The loop above checks nothing when there are no lines, so empty output has to be ruled out
    // separately.
    EXPECT_FALSE(w.out.empty());

    // A relative start needs a current timestamp: here it has one (start 0).
    ToolResult rel = peekra({"-v", "error", "-of", "csv", "-show_entries", "packet=pts",
                             "-select_streams", "v", "-read_intervals", "+0.8%+#1", fixture_mkv()});
    EXPECT_EQ(rel.status, 0) << rel.err;
    // Starts 0.8 seconds after the current position and ends after one packet, hence a single
    // line.
    EXPECT_EQ(test_support::split_lines(rel.out).size(), 1u) << rel.out;

    // Counting without printing; unselected streams are not counted.
    ToolResult c = peekra({"-v", "error", "-of", "csv", "-count_packets", "-count_frames",
                           "-select_streams", "a", "-show_entries",
                           "stream=index,nb_read_packets,nb_read_frames", fixture_mkv()});
    EXPECT_EQ(c.status, 0) << c.err;
    // `rfind` with position 0 can match just at the beginning, which makes this a test for a
    // prefix. Index 1 is the audio stream. The counts after it are not compared.
    EXPECT_EQ(c.out.rfind("stream,1,", 0), 0u) << c.out;
    EXPECT_EQ(test_support::split_lines(c.out).size(), 1u) << c.out;
}

// The command runs through a shell because the `<` redirection needs one, so the banner option is
// repeated here instead of coming from `peekra`. The single quotes keep the fixture path one word,
// which holds as long as the path contains no single quote itself.
TEST(PeekraDriver, DashMeansStandardInputAndOutput)
{
    // "-" as input reads standard input, "-" as -o writes standard output
    // through the library I/O layer.
    ToolResult r = run_tool({"/bin/sh", "-c",
                             std::string(PEEKRA_PATH) + " -hide_banner -v error -of compact -show_entries "
                                                        "format=filename,nb_streams -o - - < '" +
                                 fixture_mkv() + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The reported name is `fd:` and not `-`, since the dash is turned into a URL of the library's
    // file descriptor protocol before the input is opened.
    EXPECT_EQ(r.out, "format|filename=fd:|nb_streams=2\n");
}

TEST(PeekraDriver, DataDumpsHashesAndPrettyValues)
{
    ToolResult r = peekra({"-v", "error", "-of", "compact", "-pretty", "-show_data_hash", "SHA256", "-show_data",
                           "-data_dump_format", "base64", "-read_intervals", "%+#1", "-select_streams", "v",
                           "-show_packets", "-show_format", fixture_mkv()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact size of the first video packet depends on the encoder and on the fixture's
    // settings. A change to either may need a new number here, with the unit text after it left as
    // it is.
    EXPECT_TRUE(contains(r.out, "|size=424 byte|")) << r.out;
    // The bytes 00 00 01 split into the four 6-bit values 0, 0, 0, 1, which base64 writes as
    // `AAAB`. The `\\n` matches a backslash followed by an n, as the compact writer escapes the
    // line break before the dump.
    EXPECT_TRUE(contains(r.out, "|data=\\nAAAB")) << r.out;  // base64 of a start code
    EXPECT_TRUE(contains(r.out, "|data_hash=SHA256:")) << r.out;
    // With `-pretty` a time is shown as hours, minutes and seconds, so 1.008 seconds becomes
    // `0:00:01.008000`.
    EXPECT_TRUE(contains(r.out, "|duration=0:00:01.008000|")) << r.out;
    // Sizes are scaled in steps of 1024 under `-pretty`, while the 424 bytes above fall below the
    // first step and keep the plain unit.
    EXPECT_TRUE(contains(r.out, " Kibyte|bit_rate=")) << r.out;
}

TEST(PeekraDriver, DemuxerOptionsAndSpecifiers)
{
    ToolResult r = peekra({"-scan_all_pmts", "1", "-of", "compact", "-show_entries", "format=nb_streams",
                           fixture_mkv()});
    EXPECT_EQ(r.status, 0);
    // `scan_all_pmts` belongs to the MPEG-TS demuxer and means nothing to the Matroska one. An
    // option the opened demuxer does not take is reported and passed over, and the report still
    // comes out in full.
    EXPECT_TRUE(contains(r.err, "Option scan_all_pmts skipped - not known to demuxer.")) << r.err;
    EXPECT_EQ(r.out, "format|nb_streams=2\n");

    ToolResult bad = peekra({"-v", "error", "-select_streams", "x:y:z", "-show_streams", fixture_mkv()});
    // Unlike the unused demuxer option above, a stream specifier that cannot be parsed ends the
    // run with a failure.
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "Invalid stream specifier")) << bad.err;
}

TEST(PeekraDriver, OutputFileAndMixedArray)
{
    TempDir dir;
    ToolResult r = peekra({"-v", "error", "-of", "json", "-o", dir.file("out.json"), "-show_format",
                           fixture_mkv()});
    EXPECT_EQ(r.status, 0) << r.err;
    // With `-o` naming a file the report must go there and nowhere else, so standard output stays
    // empty.
    EXPECT_EQ(r.out, "");
    std::string text = read_file(dir.file("out.json"));
    EXPECT_TRUE(contains(text, "\"format_name\": \"matroska,webm\"")) << text;

    ToolResult m = peekra({"-v", "error", "-of", "json", "-show_packets", "-show_frames",
                           "-read_intervals", "%+#2", fixture_mkv()});
    // When packets and frames are both requested, they share one array under a joint name instead
    // of getting one array each.
    EXPECT_TRUE(contains(m.out, "\"packets_and_frames\": [")) << m.out.substr(0, 300);
}

TEST(PeekraDriver, DamagedInputsNeverCrash)
{
    TempDir dir;
    std::string whole = read_file(fixture_mkv());
    std::vector<std::string> variants;
    // A cut of 0 gives an empty file and the last one keeps half of the data. The `std::min` caps
    // a fixed cut at the file's length.
    for (size_t cut : {size_t(0), size_t(100), size_t(2000), whole.size() / 2})
        variants.push_back(whole.substr(0, std::min(cut, whole.size())));
    // Overwrite bytes through the file with a fixed pattern.
    for (size_t step : {size_t(97), size_t(13)}) {
        std::string damaged = whole;
        // The first 200 bytes stay intact, so the damage begins after the start of the file. Step
        // 97 changes about 1 byte in 100, step 13 about 1 in 13. XOR with a non-zero value changes
        // each byte it touches.
        for (size_t i = 200; i < damaged.size(); i += step)
            damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
        variants.push_back(damaged);
    }
    for (size_t i = 0; i < variants.size(); i++) {
        std::string path = dir.file("d" + std::to_string(i) + ".mkv");
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the tool opens it; a named stream would need an explicit close
        // here.
        std::ofstream(path, std::ios::binary) << variants[i];
        ToolResult r = peekra({"-v", "quiet", "-of", "json", "-show_error", "-show_format", "-show_packets",
                               "-count_frames", "-show_streams", path});
        // Both 0 and 1 are accepted, because some variants may still be readable while others are
        // not.
        EXPECT_LE(r.status, 1) << "variant " << i << " " << r.err;
        // The document is complete whatever happened.
        ASSERT_FALSE(r.out.empty()) << i;
        // The JSON document has to be closed by its last brace and a newline. The ASSERT before
        // this line matters: on empty output `size() - 2` would wrap around and `substr` would
        // throw.
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << i;
    }
}

TEST(PeekraDriver, ReadErrorFailsTheRun)
{
    // Reading the process's own memory from offset 0 fails with an I/O
    // error once the read starts.
    ToolResult r = peekra({"-v", "error", "-of", "json", "-show_error", "-f", "data", "-show_packets",
                           "/proc/self/mem"});
    // This prefix on standard error means that the file could not even be opened, as may happen
    // under a restricted environment. The read error under test cannot occur then, so the test is
    // skipped. The `data` demuxer is forced because it accepts arbitrary bytes.
    if (contains(r.err, "/proc/self/mem: "))
        GTEST_SKIP() << "cannot open: " << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The error arrives in the middle of the packet loop, after the report has begun. It must
    // still reach standard error, the exit status and an error object in the JSON.
    EXPECT_TRUE(contains(r.err, "Error reading input: ")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"error\": {")) << r.out;
}

} // namespace

namespace {

// IAMF files from the libraries' own muxer: an audio element and a mix
// presentation; with one mix-gain subblock on the element's mix
// configuration the report would nest one level too deep.
TEST(PeekraStreamGroups, IamfFromOwnMuxer)
{
    TempDir dir;
    // The value serves three purposes: the number of mix-gain subblocks, the file name (`h0.iamf`,
    // `h1.iamf`) and the expected result of the last check.
    for (int subblocks : {0, 1}) {
        SCOPED_TRACE(subblocks);
        test_support::FixtureSpec spec;
        spec.format = "iamf";
        spec.vcodec = "";
        spec.acodec = "flac";
        spec.iamf = true;
        spec.iamf_mix_subblocks = subblocks;
        std::string path = dir.file("h" + std::to_string(subblocks) + ".iamf");
        ASSERT_EQ(test_support::write_fixture(path, spec), "");
        // The level is `warning` and not `error` as in most tests here, so that the message about
        // subblocks that were not printed can appear on standard error.
        ToolResult r = peekra({"-v", "warning", "-of", "xml", "-show_stream_groups", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "type=\"IAMF Audio Element\"")) << r.out;
        EXPECT_TRUE(contains(r.out, "<subcomponent type=\"IAMF Audio Layer\">"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "type=\"IAMF Mix Presentation\"")) << r.out;
        EXPECT_TRUE(contains(r.out, "<piece type=\"IAMF Submix Layout\">")) << r.out;
        EXPECT_TRUE(contains(r.out, "</stream_groups>")) << r.out;
        // Compares two booleans, so the message must be present with one subblock and absent with
        // none. In both cases the run itself succeeds.
        EXPECT_EQ(contains(r.err, "Subblocks of IAMF parameter definition 'element_mix_config' not printed"),
                  subblocks == 1)
            << r.err;
    }
}

TEST(PeekraStreams, SelectionAndLogs)
{
    // Named stream entries leave the side-data list sections, empty.
    TempDir dir;
    test_support::FixtureSpec spec;
    spec.stream_side_data = true;
    spec.frames = 3;
    std::string path = dir.file("s.mkv");
    ASSERT_EQ(test_support::write_fixture(path, spec), "");
    ToolResult r = peekra({"-v", "error", "-of", "json=c=1", "-select_streams", "v", "-show_entries",
                           "stream=index", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Three side data entries were written to the stream, and each appears as an empty object
    // because `stream=index` names none of their keys. The spacing is that of the JSON writer's
    // compact mode, `c=1`.
    EXPECT_TRUE(contains(r.out, "{ \"index\": 0,\n            \"side_data_list\": [\n                {  },\n"
                                "                {  },\n                {  }\n            ] }"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "side_data_type")) << r.out;
    EXPECT_FALSE(contains(r.out, "disposition")) << r.out;

    // -show_log keeps only lines at or under its level in each frame's logs.
    ToolResult l = peekra({"-v", "error", "-of", "json", "-select_streams", "v", "-show_frames",
                           "-show_log", "56", "-show_entries", "log=level", path});
    EXPECT_EQ(l.status, 0) << l.err;
    // Level 56 is the library's trace level, its most detailed, so decoding a frame leaves
    // entries. The second run lowers the limit to 8, the fatal level, which a healthy stream does
    // not reach.
    EXPECT_TRUE(contains(l.out, "\"level\": ")) << l.out.substr(0, 2000);
    ToolResult q = peekra({"-v", "error", "-of", "json", "-select_streams", "v", "-show_frames",
                           "-show_log", "8", "-show_entries", "log=level", path});
    EXPECT_FALSE(contains(q.out, "\"level\": ")) << q.out.substr(0, 2000);

    // -bitexact: no long names, the profile as a number.
    ToolResult b = peekra({"-v", "error", "-bitexact", "-of", "compact", "-show_streams", path});
    EXPECT_FALSE(contains(b.out, "codec_long_name"));
    // Here the profile is the bare number 0, while the H.264 test further down, run without
    // `-bitexact`, expects the name `High`.
    EXPECT_TRUE(contains(b.out, "|profile=0|")) << b.out;
}

} // namespace

namespace {

TEST(PeekraFrames, SubtitlesAndH264Streams)
{
    TempDir dir;
    test_support::FixtureSpec spec;
    spec.vcodec = "libx264";
    spec.acodec = "aac";
    spec.scodec = "subrip";
    spec.closed_captions = true;
    spec.frames = 30;
    std::string path = dir.file("x.mkv");
    ASSERT_EQ(test_support::write_fixture(path, spec), "");

    ToolResult s = peekra({"-v", "error", "-of", "compact", "-show_frames", "-select_streams", "s", path});
    EXPECT_EQ(s.status, 0) << s.err;
    // Subtitle timestamps are in microseconds, so 200000 is 0.2 seconds. The display times are
    // milliseconds relative to that, so the text disappears at 0.2 + 0.4 = 0.6 seconds.
    EXPECT_EQ(s.out, "subtitle|media_type=subtitle|pts=200000|pts_time=0.200000|format=1|"
                     "start_display_time=0|end_display_time=400|num_rects=1\n");

    ToolResult v = peekra({"-v", "error", "-of", "json", "-analyze_frames", "-count_frames", "-show_streams",
                           "-select_streams", "v", path});
    EXPECT_EQ(v.status, 0) << v.err;
    // The codec string encodes the profile and level in hexadecimal: 64 is 100, the High profile,
    // then 00 for the constraint flags, and 0a is 10, meaning level 1.0. The frame count is quoted
    // in the JSON and matches the 30 frames of the fixture.
    for (const char *part : {"\"profile\": \"High\"", "\"mime_codec_string\": \"avc1.64000a\"",
                             "\"has_b_frames\": 2", "\"closed_captions\": 1", "\"film_grain\": 0",
                             "\"refs\": ", "\"nb_read_frames\": \"30\""})
        EXPECT_TRUE(contains(v.out, part)) << part << "\n" << v.out;

    // Without -analyze_frames the closed-caption entries are absent.
    ToolResult n = peekra({"-v", "error", "-of", "json", "-show_streams", "-select_streams", "v", path});
    EXPECT_FALSE(contains(n.out, "closed_captions")) << n.out;
    // The decoded frames carry the captions as side data.
    ToolResult f = peekra({"-v", "error", "-of", "json", "-show_frames", "-select_streams", "v",
                           "-read_intervals", "%+#1", path});
    // The captions are stored in the frames, not in the stream header. That is why the stream
    // entry needs `-analyze_frames`, while a single decoded frame is enough to show them here.
    EXPECT_TRUE(contains(f.out, "\"side_data_type\": \"ATSC A53 Part 4 Closed Captions\"")) << f.out;
}

} // namespace

namespace {

// AV1 with the encoder's test grain, decoded with the grain exported.
TEST(PeekraFrames, Av1FilmGrain)
{
    TempDir dir;
    test_support::FixtureSpec spec;
    spec.vcodec = "libaom-av1";
    spec.vcodec_opts = "aom-params=film-grain-test=1:cpu-used=8";
    spec.acodec = "";
    spec.frames = 3;
    std::string path = dir.file("fg.mkv");
    std::string err = test_support::write_fixture(path, spec);
    // This check has to come before the ASSERT below: a build without the AV1 encoder skips the
    // test, while any other error from the writer fails it.
    if (err.rfind("no encoder", 0) == 0)
        GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    ToolResult f = peekra({"-v", "error", "-of", "json", "-c:v", "libdav1d", "-export_side_data", "film_grain",
                           "-show_frames", "-read_intervals", "%+#1", path});
    EXPECT_EQ(f.status, 0) << f.err;
    // Exporting makes the decoder hand over the grain parameters as side data instead of applying
    // them to the picture. Each part ends before its value, except for the two types, as the
    // numbers depend on the encoder.
    for (const char *part : {"\"side_data_type\": \"Film grain parameters\",", "\"type\": \"av1\",",
                             "\"ar_coeff_lag\": ", "\"y_points_value\": \"", "\"ar_coeffs_y\": \"",
                             "\"ar_coeffs_uv\": \""})
        EXPECT_TRUE(contains(f.out, part)) << part << "\n" << f.out;
    ToolResult s = peekra({"-v", "error", "-of", "compact", "-c:v", "libdav1d", "-export_side_data",
                           "film_grain", "-analyze_frames", "-show_entries", "stream=film_grain", path});
    // The flag is found by looking at decoded frames, so it needs both the analysis and the
    // exported side data. The H.264 test above expects 0 for the same field.
    EXPECT_EQ(s.out, "stream|film_grain=1\n") << s.err;
}

} // namespace

namespace {

// A fuzzing finding: a 20-byte MPEG-4 visual-object header whose colour
// description gives matrix coefficients of 216. The library keeps that as
// the colour space (whose names end at 17); the prober names it from the
// int, and the ASan+UBSan build runs through. The same header spliced into
// a stream from the libraries' own encoder carries it into every decoded
// frame.
TEST(PeekraStreams, ColourSpaceOutsideItsEnum)
{
    const std::string vos = test_support::colour_finding_header();
    TempDir dir;
    std::string path = dir.file("vos.m4v");
    std::ofstream(path, std::ios::binary) << vos;
    ToolResult r = peekra({"-v", "quiet", "-of", "json", "-show_streams", "-show_frames", "-show_entries",
                           "stream=codec_name,color_range,color_space,color_transfer,color_primaries", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The codec name and the colour range must follow each other directly, which also shows that
    // the rest of the colour description was read despite the odd matrix value.
    EXPECT_TRUE(contains(r.out, "\"codec_name\": \"mpeg4\",\n            \"color_range\": \"pc\",\n")) << r.out;
    // No name: the optional "unknown", left out of json.
    EXPECT_FALSE(contains(r.out, "color_space")) << r.out;
    // Forced optional fields show the "unknown" that stands for no name.
    ToolResult o = peekra({"-v", "quiet", "-of", "compact", "-show_optional_fields", "always", "-show_entries",
                           "stream=color_space", path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "stream|color_space=unknown\n");

    test_support::FixtureSpec spec;
    spec.format = "m4v";
    spec.acodec = "";
    spec.frames = 3;
    std::string plain = dir.file("plain.m4v");
    ASSERT_EQ(test_support::write_fixture(plain, spec), "");
    std::string data = test_support::splice_colour_finding(read_file(plain));
    // An empty result from the splice means there is no stream to test, so the test stops here
    // instead of running the tool on an empty file.
    ASSERT_NE(data, "");
    std::string spliced = dir.file("colour.m4v");
    std::ofstream(spliced, std::ios::binary) << data;
    ToolResult f = peekra({"-v", "quiet", "-of", "compact", "-show_optional_fields", "always", "-show_frames",
                           "-show_entries", "frame=pict_type,color_range,color_space", spliced});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "frame|pict_type=I|color_range=pc|color_space=unknown\n"
                     "frame|pict_type=P|color_range=pc|color_space=unknown\n"
                     "frame|pict_type=P|color_range=pc|color_space=unknown\n");
}

} // namespace
