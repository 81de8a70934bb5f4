// Input options as a user meets them on vidra's command line: the messages
// of the recording limits, seeking, forced formats, channel layouts, read
// rates, hardware acceleration and stream options.
#include "tests/support/files.h"
#include "tests/support/fixture_suite.h"
#include "tests/support/run_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using test_support::FixtureSuite;
using test_support::run_tool;

namespace {

class DemuxTools : public FixtureSuite {
protected:
    // raw.pcm has no header, so rate and channel count must come from the options. tone.flac has
    // one channel, which the channel layout mismatch case depends on.
    static void SetUpTestSuite()
    {
        open_dir();
        make("tone.flac", {"v=none", "a=flac", "d=10"});
        make("av.mkv", {"v=mpeg4", "a=flac", "d=1"});
        make("att.mkv", {"v=mpeg4", "d=0.2", "attach=font.ttf,com7.ttf"});
        make("raw.pcm", {"format=s16le", "v=none", "a=pcm_s16le", "ar=8000", "ac=2", "d=1"});
    }
};

// No row names an output, so every run fails, and the exit status shows how far it got: 1 when
// only the output was missing, another non-zero value when the input was rejected.
TEST_F(DemuxTools, InputOptionMessages)
{
    const std::string tone = dir->file("tone.flac"), av = dir->file("av.mkv"), raw = dir->file("raw.pcm");
    const struct {
        std::vector<std::string> args;
        const char *expect;  // text on standard error
        bool opens;          // the input opens (then the missing output ends the run with 1)
    } cases[] = {
        {{"-ss", "10", "-to", "5", "-i", tone}, "-to value smaller than -ss; aborting.", false},
        {{"-t", "3", "-to", "5", "-i", tone}, "-t and -to cannot be used together; using -t.", true},
        {{"-sseof", "5", "-i", tone}, "-sseof value must be negative; aborting", false},
        {{"-sseof", "-100", "-i", tone}, "-sseof value seeks to before start of file; ignored", true},
        {{"-ss", "1", "-sseof", "-1", "-i", tone}, "Cannot use -ss and -sseof both, using -ss", true},
        {{"-f", "lavfi", "-sseof", "-1", "-i", "sine=d=1"}, "Cannot use -sseof, file duration not known", true},
        {{"-f", "s16le", "-ar", "8000", "-ac", "2", "-i", raw}, "Guessed Channel Layout: stereo", true},
        {{"-i", "nosuchproto:x"}, "Did you mean file:nosuchproto:x?", false},
        {{"-f", "nosuchfmt", "-i", tone}, "Unknown input format: 'nosuchfmt'", false},
        {{"-hwaccel", "bogus", "-i", av}, "Unrecognized hwaccel: bogus.", false},
        {{"-hwaccel", "bogus", "-i", av}, "Supported hwaccels: ", false},
        {{"-hwaccel", "cuvid", "-i", av}, "WARNING: defaulting hwaccel_output_format to cuda", true},
        {{"-drop_changed", "1", "-reinit_filter", "1", "-i", av},
         "drop_changed and reinit_filters both enabled. These are mutually exclusive.", false},
        {{"-apply_cropping", "bogus", "-i", av}, "Invalid apply_cropping value 'bogus'.", false},
        {{"-readrate", "-1", "-i", tone}, "Option -readrate is -1.000; it must be non-negative.", false},
        {{"-re", "-readrate", "2", "-i", tone}, "Both -readrate and -re set. Using -readrate 2.000.", true},
        {{"-readrate", "2", "-readrate_catchup", "1", "-i", tone},
         "Option -readrate_catchup is 1.000; it must be at least equal to 2.000.", false},
        {{"-readrate_initial_burst", "1", "-i", tone},
         "Option -readrate_initial_burst ignored since neither -readrate nor -re were given", true},
        {{"-ch_layout", "5.1", "-i", tone}, "Specified channel layout '5.1' has 6 channels, but input has 1 channels.",
         false},
        {{"-c:v", "nosuchdecoder", "-i", av}, "Unknown decoder 'nosuchdecoder'", false},
        {{"-bsf:v", "nosuchbsf", "-i", av}, "Error parsing bitstream filter sequence 'nosuchbsf'", false},
        {{"-discard:v", "bogus", "-i", av}, "Error parsing discard bogus.", false},
        {{"-r", "x", "-i", av}, "Error parsing framerate x.", false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VIDRA_PATH, "-hide_banner", "-nostdin"};
        // The row's arguments follow the common ones. -nostdin keeps vidra from reading keys from
        // the terminal that runs the tests.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_tool(argv);
        // Two rows share the same arguments and differ only in the message, so the trace shows the
        // expected text.
        SCOPED_TRACE(c.expect);
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        if (c.opens) {
            EXPECT_EQ(r.status, 1) << r.err;
            // Status 1 alone could have another cause; this message confirms that the run got past
            // the input.
            EXPECT_NE(r.err.find("At least one output file must be specified"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.status, 0);
            // Excluding 1 shows that the input options stopped the run, before the missing output
            // was noticed.
            EXPECT_NE(r.status, 1) << r.err;
        }
    }
}

// Compares vidra's dump byte for byte with the copy made by another program, so an error in
// vidra's own reading of the file cannot hide. The first attachment is number 1 for mkvextract and
// t:0 for vidra.
TEST_F(DemuxTools, AttachmentDumpMatchesAnIndependentReader)
{
    test_support::TempDir out;
    // mkvextract (MKVToolNix) writes the reference copy; attachment ids count from 1.
    auto ref = run_tool({"/usr/bin/mkvextract", dir->file("att.mkv"), "attachments", "1:" + out.file("ref.ttf")});
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    // The empty value keeps the attachment's stored name, and the last argument makes out the
    // working directory, so font.ttf lands beside ref.ttf.
    auto r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-dump_attachment:t:0", "", "-i", dir->file("att.mkv")},
                      {}, out.path());
    EXPECT_EQ(r.status, 1) << r.err;  // no output file named
    EXPECT_NE(r.err.find("Wrote attachment (368 bytes) to 'font.ttf'"), std::string::npos) << r.err;
    auto slurp = [](const std::string &p) {
        return test_support::read_file(p);
    };
    EXPECT_EQ(slurp(out.file("font.ttf")), slurp(out.file("ref.ttf")));

    r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-dump_attachment:t:1", "", "-i", dir->file("att.mkv")},
                 {}, out.path());
    EXPECT_NE(r.status, 0);
    // Together with the line above this means the refused name ended the run while the input was
    // opened; a run that only lacked an output would give 1.
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.err.find("Filename com7.ttf is unsafe"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out.file("com7.ttf")));
}

// With a forced raw format -ac describes the input to the demuxer. flac is detected here, and
// passing the channel count on to it would end in an option "not found" error.
TEST_F(DemuxTools, ChannelCountWithoutForcedFormatSetsNoDemuxerOption)
{
    auto r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-ac", "2", "-i", dir->file("tone.flac")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
}

// The shell is needed for the redirection. Unlike the other vidra runs of this suite this one
// leaves out -nostdin, so reading the media from "-" must itself turn the keyboard off.
TEST_F(DemuxTools, StandardInputTurnsOffTheKeyboard)
{
    // "-" reads the media from standard input; the run must not wait for keys.
    auto r = run_tool({"/bin/sh", "-c",
                       std::string(VIDRA_PATH) + " -hide_banner -f flac -i - < " + dir->file("tone.flac")});
    EXPECT_EQ(r.status, 1) << r.err;
    // "-" is opened through the fd protocol, so the input is reported under the name 'fd:'.
    EXPECT_NE(r.err.find("Input #0, flac, from 'fd:'"), std::string::npos) << r.err;
}

} // namespace
