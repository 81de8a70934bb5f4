// The player end to end under SDL's dummy video and disk audio drivers:
// played samples, shown frames, keys and mouse through the real event loop,
// geometry and rotation, looping, and the exit statuses.
#include "tests/support/av_sync.h"
#include "tests/support/showra_fixture.h"
#include "tests/support/colour_finding.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_signs.h"

#include "clikit/media_libs.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::Bitmap;
using test_support::GraphFixtureSpec;
using test_support::make_graph_fixture;
using test_support::read_bmp;
using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;

// 320x240 at 25 fps: 16 columns of 20 pixels show the frame index in binary
// (bit 0 at the left); stereo 48 kHz sound.
const char *const barcode_graph =
    "color=black:s=320x240:r=25:d=%g,format=yuv420p,"
    "geq=lum='if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)':cb=128:cr=128[out0];"
    "aevalsrc='0.2*sin(2*PI*440*t)|0.2*sin(2*PI*660*t)':s=48000:d=%g,aformat=sample_fmts=s16[out1]";

// Puts the same duration into both %g places of the format, so picture and sound end together.
std::string graph_text(const char *fmt, double d)
{
    char buf[1024];
    snprintf(buf, sizeof(buf), fmt, d, d);
    return buf;
}

// Runs the player as a child process in a temporary folder that belongs to one test, where the
// saved pictures and the audio file land. The media files are shared by the tests and only read by
// them.
class Play : public ::testing::Test {
protected:
    struct FixtureDir {
        std::string dir = FIXTURE_DIR;
        std::string file(const std::string &name) const { return dir + "/" + name; }
    };
    // Made and deleted once per suite. Sync inherits the set-up, so it runs there again and finds
    // the files already in place.
    static FixtureDir *fixtures;
    // Gathers one line per fixture that failed, so a single run names them together.
    static std::string fixture_error;
    // A fixture that could not be made fails every test (not a skip).
    void SetUp() override { ASSERT_EQ(fixture_error, ""); }
    // Fixtures are made once per build folder, each written under a
    // temporary name and renamed, so that parallel test processes share them.
    static void ensure(const std::string &name, const GraphFixtureSpec &spec)
    {
        std::string path = fixtures->file(name);
        // An existing file is taken as it is. After a change to a spec the old file must be
        // removed, or the change has no effect.
        if (std::filesystem::exists(path))
            return;
        // The process id keeps parallel writers apart, and the extension is repeated at the end so
        // that the name still tells the container: barcode.mkv.part123.mkv.
        std::string tmp = path + ".part" + std::to_string(getpid()) + std::filesystem::path(name).extension().string();
        if (std::string err = make_graph_fixture(tmp, spec); !err.empty()) {
            fixture_error += name + ": " + err + "\n";
            return;
        }
        std::filesystem::rename(tmp, path);
    }
    static void SetUpTestSuite()
    {
        fixtures = new FixtureDir();
        std::filesystem::create_directories(fixtures->dir);
        GraphFixtureSpec bar;
        // 20 s at 25 fps are frames 0 to 499, which fit in nine bits; the columns of bits 9 to 15
        // stay black throughout.
        bar.graph = graph_text(barcode_graph, 20);
        // The PageUp seek test counts on the second chapter starting at 3 s, which is frame 75.
        bar.chapters = {0, 3, 6, 8};
        ensure("barcode.mkv", bar);
        GraphFixtureSpec tone;
        // Noise does not repeat like a tone, so a short run of its samples marks one place in the
        // recorded output.
        tone.graph = "aevalsrc='random(0)*2-1|random(1)*2-1':s=48000:d=2,aformat=sample_fmts=s16[out0]";
        ensure("tone48k.wav", tone);
        GraphFixtureSpec shorty;
        shorty.graph = "aevalsrc='random(0)*2-1|random(1)*2-1':s=48000:d=0.5,aformat=sample_fmts=s16[out0]";
        ensure("short-noise.wav", shorty);
        GraphFixtureSpec rot;
        // Left half white, right half black.
        rot.graph = "color=black:s=320x240:r=25:d=0.6,format=yuv420p,geq=lum='if(lt(X\\,160)\\,235\\,16)':cb=128:cr=128[out0]";
        rot.rotation = 90;
        rot.video_codec = "mpeg4";
        ensure("rot90.mp4", rot);
        GraphFixtureSpec subs;
        subs.graph = graph_text(barcode_graph, 3);
        // The subtitle test samples pixel (170, 180) and expects the box from 1 s to 2 s; keep
        // both in step.
        subs.subtitle = {1.0, 2.0, 100, 150, 120, 60};
        ensure("subs.mkv", subs);
        GraphFixtureSpec cover;
        cover.graph = "aevalsrc='0.2*sin(2*PI*440*t)|0.2*sin(2*PI*440*t)':s=48000:d=3,aformat=sample_fmts=s16[out0]";
        cover.cover_size = 64;
        ensure("cover.mkv", cover);
        GraphFixtureSpec progs;
        const char *v = "testsrc2=s=160x120:r=25:d=3,format=yuv420p";
        const char *a = "aevalsrc='0.1*sin(2*PI*440*t)|0.1*sin(2*PI*550*t)':s=48000:d=3:n=1152,aformat=sample_fmts=s16";
        // The order gives streams #0 to #2 to the first program and #3 to #5 to the second, each a
        // picture and two sounds. The program test looks for these numbers in the log. Sound comes
        // in frames of 1152 samples, the frame size of MP2.
        progs.graph = std::string(v) + "[out0];" + a + "[out1];" + a + "[out2];" + v + "[out3];" + a + "[out4];" + a +
                      "[out5]";
        progs.video_codec = "mpeg4";
        progs.audio_codec = "mp2";
        progs.programs = 2;
        ensure("progs.ts", progs);
        GraphFixtureSpec bar_ts;
        // Keeps the picture chain, which ends at the first semicolon, and replaces the sound chain
        // with one that delivers 1152 samples per frame for MP2.
        bar_ts.graph = std::string(graph_text(barcode_graph, 20)).substr(0, graph_text(barcode_graph, 20).find(";")) +
                       ";aevalsrc='0.2*sin(2*PI*440*t)|0.2*sin(2*PI*660*t)':s=48000:d=20:n=1152,"
                       "aformat=sample_fmts=s16[out1]";
        bar_ts.video_codec = "mpeg4";
        // The byte seek test steps by an amount derived from the bit rate, so the rate is set here
        // and not left to the encoder's default.
        bar_ts.video_bit_rate = 1000000;
        bar_ts.audio_codec = "mp2";
        ensure("barcode.ts", bar_ts);
        GraphFixtureSpec sync;
        sync.graph = test_support::sync_graph(6);
        ensure("sync.mkv", sync);
    }
    static void TearDownTestSuite()
    {
        delete fixtures;
        fixtures = nullptr;
    }

    TempDir work;

    // Pictures are saved as files and sound is written raw to a.raw. The path goes out under two
    // names: the event driver's audio steps read the first, and SDL 2's disk driver reads the
    // second.
    std::vector<std::string> env() const
    {
        return {"SDL_VIDEODRIVER=dummy", "SDL_VIDEO_DUMMY_SAVE_FRAMES=1", "SDL_AUDIODRIVER=disk",
                "SDL_AUDIO_DISK_OUTPUT_FILE=" + work.file("a.raw"), "SDL_DISKAUDIOFILE=" + work.file("a.raw"),
                "SDL_AUDIO_CHANNELS"};
    }
    // Without a script the player is started directly; with one, the event driver runs it and
    // takes the script as its first argument. The child works in the test's folder, so a bare file
    // name in args is looked up there.
    ToolResult play(std::vector<std::string> args, const std::string &script = {}) const
    {
        std::vector<std::string> argv;
        if (script.empty()) {
            argv.push_back(SHOWRA_PATH);
        } else {
            argv.push_back(DRIVER_PATH);
            argv.push_back(script);
        }
        argv.push_back("-hide_banner");
        argv.push_back("-nostats");
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv, env(), work.path());
    }
    // Saved frames in presentation order.
    std::vector<std::string> frames() const
    {
        std::vector<std::string> names;
        for (const auto &n : work.files())
            if (n.size() > 4 && n.substr(n.size() - 4) == ".bmp")
                names.push_back(n);
        // Relies on file names that sort in the order of saving. Pictures of an earlier run in the
        // same test are included unless they were removed.
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            n = work.file(n);
        return names;
    }
    // The tests' byte counts take this as 16 bit stereo at 48 kHz: four bytes per sample pair,
    // 192000 bytes per second.
    std::string audio() const
    {
        return test_support::read_file(work.file("a.raw"));
    }
};
Play::FixtureDir *Play::fixtures = nullptr;
std::string Play::fixture_error;

// Under ThreadSanitizer the player runs many times slower than real time, so
// checks of timing and of pictures shown within a wait are left out.
bool slowed_by_sanitizer()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// The frame index a saved barcode frame shows, -1 when unreadable.
int barcode_of(const std::string &bmp)
{
    Bitmap b;
    if (!read_bmp(bmp, b) || b.width != 320 || b.height != 240)
        return -1;
    int code = 0;
    for (int bit = 0; bit < 16; bit++) {
        // Samples the middle of each 20 pixel column, away from its edges. Frame 37 is 32 + 4 + 1,
        // so bits 0, 2 and 5 are bright, at x = 10, 50 and 110.
        uint32_t px = b.at(bit * 20 + 10, 120);
        if (((px >> 8) & 0xff) > 128)
            code |= 1 << bit;
    }
    return code;
}

// An unreadable picture stays in the list as -1, so it also breaks a check for rising order: 3,
// -1, 5 is not sorted.
std::vector<int> barcodes(const std::vector<std::string> &files)
{
    std::vector<int> codes;
    for (const auto &f : files)
        codes.push_back(barcode_of(f));
    return codes;
}

// Samples of a WAV file's data chunk.
std::string wav_data(const std::string &path)
{
    std::string d = test_support::read_file(path);
    // Chunks start after the 12 byte RIFF header, each with a four byte name and a four byte size.
    // With a 16 byte format chunk first, the data chunk starts at 36 and its samples at 44.
    // Without a data chunk the result is empty.
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        uint32_t size;
        std::memcpy(&size, d.data() + pos + 4, 4);
        if (d.compare(pos, 4, "data") == 0)
            return d.substr(pos + 8, size);
        pos += 8 + size;
    }
    return {};
}

// Decodes a file to s16 stereo 48 kHz through GStreamer, as an independent
// reader; empty when GStreamer is not there.
std::string gstreamer_pcm(const std::string &path, const std::string &out)
{
    std::string cmd = "gst-launch-1.0 -q filesrc location='" + path +
                      "' ! decodebin ! audioconvert ! audio/x-raw,format=S16LE,channels=2,rate=48000 ! "
                      "filesink location='" + out + "' >/dev/null 2>&1";
    // A missing program and a failed pipeline both end here; the caller then falls back to its own
    // WAV reader.
    if (std::system(cmd.c_str()) != 0)
        return {};
    return test_support::read_file(out);
}

// Noise goes through the player at full volume and is compared byte for byte with the source.
// Silence may surround it, but nothing may be changed, dropped or repeated inside it.
TEST_F(Play, AudioReachesTheDeviceBitExact)
{
    std::string ref = gstreamer_pcm(fixtures->file("tone48k.wav"), work.file("ref.raw"));
    if (ref.empty())
        ref = wav_data(fixtures->file("tone48k.wav"));
    // 2 s at 48000 sample pairs of four bytes are 384000 bytes.
    ASSERT_EQ(ref.size(), size_t(2 * 48000 * 4));
    ASSERT_EQ(ref, wav_data(fixtures->file("tone48k.wav"))) << "the two readers agree";

    ToolResult r = play({"-nodisp", "-autoexit", fixtures->file("tone48k.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = audio();
    // 4096 bytes are 1024 sample pairs of noise, enough to find where playback begins after the
    // leading silence.
    size_t start = out.find(ref.substr(0, 4096));
    ASSERT_NE(start, std::string::npos) << "the first samples reach the device";
    // Works because the first byte of the noise is not zero; otherwise the first non-zero byte
    // would lie behind start.
    EXPECT_EQ(out.find_first_not_of('\0'), start) << "only silence before the samples";
    size_t n = std::min(ref.size(), out.size() - start);
    // The device may be closed before the last buffers are written; 100 ms are 19200 bytes.
    EXPECT_GE(n, ref.size() - 48000 * 4 / 10) << "at most the last 100 ms cut";
    EXPECT_EQ(out.compare(start, n, ref, 0, n), 0) << "one contiguous bit-exact run";
}

// Builds the expected samples from the source and then looks for them as one unbroken run, like
// the test at full volume.
TEST_F(Play, VolumeMixesAtTheReducedLevel)
{
    std::string ref = wav_data(fixtures->file("tone48k.wav"));
    ToolResult r = play({"-nodisp", "-autoexit", "-volume", "50", fixtures->file("tone48k.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = audio();
    // Volume 50 % is SDL's mixing level 64: each sample s becomes s * 64 / 128.
    std::string expected(ref.size(), '\0');
    for (size_t i = 0; i + 1 < ref.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, ref.data() + i, 2);
        // The division cuts towards zero: 3 becomes 1 and -3 becomes -1. Rounding in another way
        // would break the exact comparison.
        int16_t m = int16_t(s * 64 / 128);
        std::memcpy(expected.data() + i, &m, 2);
    }
    size_t start = out.find(expected.substr(0, 4096));
    ASSERT_NE(start, std::string::npos);
    size_t n = std::min(expected.size(), out.size() - start);
    EXPECT_GE(n, expected.size() - 48000 * 4 / 10);
    EXPECT_EQ(out.compare(start, n, expected, 0, n), 0);
}

TEST_F(Play, LoopThreeTimesThenExit)
{
    ToolResult r = play({"-nodisp", "-autoexit", "-loop", "3", fixtures->file("short-noise.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ref = wav_data(fixtures->file("short-noise.wav"));
    std::string out = audio();
    size_t first = out.find(ref.substr(0, 2048));
    ASSERT_NE(first, std::string::npos);
    size_t count = 0;
    // After each hit the search moves on by half a file, 48000 of 96000 bytes. That is past the
    // start just found and before the next one, so each pass is counted once.
    for (size_t at = first; (at = out.find(ref.substr(0, 2048), at)) != std::string::npos; at += ref.size() / 2)
        count++;
    EXPECT_EQ(count, 3u) << "the start of the file is played three times";
}

// Repeated pictures are allowed, as equal neighbours still count as sorted; going backwards is
// not.
TEST_F(Play, FramesRiseInOrder)
{
    ToolResult r = play({"-autoexit", "-t", "1.5", fixtures->file("barcode.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_GE(codes.size(), 20u);
    EXPECT_EQ(codes.front(), 0);
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << testing::PrintToString(codes);
    // 1.5 s at 25 fps reach frame 37; the bounds leave a little room for pictures dropped at the
    // end.
    EXPECT_GE(codes.back(), 34);
    EXPECT_LE(codes.back(), 38) << "-t 1.5 ends near frame 37";
    std::vector<int> distinct = codes;
    // Removing neighbours suffices because the codes were just checked to be sorted.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 25u) << "few pictures dropped";
}

TEST_F(Play, ByteSeekingOnATransportStream)
{
    // MPEG-TS seeks by bytes by default; the Right key steps 10 s worth of
    // the container's bit rate.
    ToolResult r = play({"-v", "info", fixtures->file("barcode.ts")}, "shown,sleep:300,key:Right,more:20,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_FALSE(codes.empty());
    // 10 s are 250 frames, but a byte position meets a time only roughly, so landing anywhere from
    // 6 s to 16 s is accepted. Without the seek the last picture would be near the start.
    EXPECT_GE(codes.back(), 150) << testing::PrintToString(codes);
    EXPECT_LT(codes.back(), 400);
    EXPECT_EQ(r.err.find("error while seeking"), std::string::npos) << r.err;
}

TEST_F(Play, StartPositionAndDuration)
{
    ToolResult r = play({"-autoexit", "-ss", "5", "-t", "0.6", fixtures->file("barcode.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_FALSE(codes.empty());
    // The seek lands on the key frame at or before 5 s (one every 12 frames).
    EXPECT_GE(codes.front(), 125 - 12);
    EXPECT_LE(codes.front(), 125);
    // 5 s plus 0.6 s end at frame 140, with two frames to spare.
    EXPECT_LE(codes.back(), 142);
}

TEST_F(Play, FiltersAndTheFilterKey)
{
    // Two chains: hflip first; "w" switches to the second (a negated picture).
    ToolResult r = play({"-vf", "hflip", "-vf", "negate", "-af", "volume=0.5", fixtures->file("barcode.mkv")},
                        "shown,sleep:300,key:w,more:8,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = frames();
    ASSERT_GE(files.size(), 5u);
    Bitmap first, last;
    ASSERT_TRUE(read_bmp(files.front(), first));
    ASSERT_TRUE(read_bmp(files.back(), last));
    // Frame 0 is all black; flipped it stays black, negated it turns white.
    EXPECT_LT(first.at(10, 120) & 0xff, 60u);
    // x = 300 lies in the column of bit 15, which stays black in this clip, so the negated picture
    // is bright there whichever frame comes last.
    EXPECT_GT(last.at(300, 200) & 0xff, 120u) << "the second chain is active";
}

TEST_F(Play, SeeksLandNearTheirTargets)
{
    if (slowed_by_sanitizer())
        GTEST_SKIP() << "timing under ThreadSanitizer";
    // At 25 fps, 10 s is frame 250 and chapter 2 starts at frame 75. A click at 160 of 320 pixels
    // asks for half of 20 s, again frame 250. The ranges leave room for the pictures played after
    // the seek; hi itself is excluded.
    struct Row {
        const char *script;
        int lo, hi;  // frame range of the last picture
        const char *what;
    } rows[] = {
        {"shown,sleep:300,key:Right,more:20,key:q", 250, 300, "Right: +10 s"},
        {"shown,sleep:200,key:PageUp,more:18,key:q", 75, 125, "PageUp: chapter 2 starts at 3 s"},
        {"shown,sleep:200,rclick:160,more:18,key:q", 250, 300, "right click in the middle of 20 s"},
    };
    for (const Row &row : rows) {
        // Old pictures would satisfy the step that waits for the first one at once, and would mix
        // with the new run's codes.
        for (const auto &f : frames())
            std::filesystem::remove(f);
        ToolResult r = play({fixtures->file("barcode.mkv")}, row.script);
        ASSERT_EQ(r.status, 0) << row.what << r.err;
        std::vector<int> codes = barcodes(frames());
        ASSERT_FALSE(codes.empty()) << row.what;
        EXPECT_GE(codes.back(), row.lo) << row.what << testing::PrintToString(codes);
        EXPECT_LT(codes.back(), row.hi) << row.what;
    }
}
TEST_F(Play, KeysBeforeTheFirstPictureAreIgnored)
{
    ToolResult r = play({fixtures->file("barcode.mkv")}, "key:p,key:Right,shown,more:10,key:Escape");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_FALSE(codes.empty());
    // Had the pause been taken, the ten further pictures would not have come.
    EXPECT_GE(codes.back(), 8) << "still playing: the pause was ignored";
    // The Right key would have led to about frame 250.
    EXPECT_LT(codes.back(), 100) << "the seek was ignored";
}

TEST_F(Play, PauseHoldsThePictureAndPlaysSilence)
{
    // The script waits for another 192000 bytes, one second of sound, after the pause, so the end
    // of the file was surely written while paused.
    ToolResult r = play({fixtures->file("barcode.mkv")}, "shown,sleep:300,key:p,sleep:300,audio:+192000,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_FALSE(codes.empty());
    // The pause comes about 0.3 s after the first picture, near frame 8; frame 20 would be 0.8 s.
    EXPECT_LT(codes.back(), 20) << "no pictures after the pause";
    std::string out = audio();
    ASSERT_GT(out.size(), size_t(48000 * 4));
    // Looks at the last 48000 bytes, a quarter of a second, well inside the paused stretch.
    std::string tail = out.substr(out.size() - 48000 * 4 / 4);
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string::npos) << "the device keeps running on silence";
}

// The wait after the step gives an unwanted second picture time to appear; it would make the last
// frame rise further than expected.
TEST_F(Play, StepShowsExactlyOneNewPicture)
{
    if (slowed_by_sanitizer())
        GTEST_SKIP() << "timing under ThreadSanitizer";
    ToolResult r = play({fixtures->file("barcode.mkv")}, "shown,sleep:300,key:p,sleep:300,key:s,more:1,sleep:300,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> codes = barcodes(frames());
    ASSERT_GE(codes.size(), 2u);
    int last = codes.back();
    // The last picture shown before the step, that is, the one held by the pause.
    int before = codes[codes.size() - 2];
    EXPECT_EQ(last, before + 1) << testing::PrintToString(codes);
    EXPECT_LT(last, 20);
}

// 1920x1080 scaled to a width of 800 is 450 high, which leaves bars of (600 - 450) / 2 = 75 rows.
// Rows 75 to 524 hold the picture, and the probes sit on both sides of each edge.
TEST_F(Play, PictureIsLetterboxedInTheRequestedWindow)
{
    ToolResult r = play({"-autoexit", "-x", "800", "-y", "600", "-f", "lavfi", "color=white:s=1920x1080:d=0.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = frames();
    ASSERT_FALSE(files.empty());
    Bitmap b;
    ASSERT_TRUE(read_bmp(files.back(), b));
    ASSERT_EQ(b.width, 800);
    ASSERT_EQ(b.height, 600);
    for (int y : {0, 74, 525, 599})
        EXPECT_EQ(b.at(400, y), 0u) << y;
    for (int y : {75, 300, 524})
        EXPECT_GT(b.at(400, y) & 0xff, 200u) << y;
}

TEST_F(Play, RotatedVideoIsShownUpright)
{
    ToolResult r = play({"-autoexit", fixtures->file("rot90.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = frames();
    ASSERT_FALSE(files.empty());
    Bitmap b;
    ASSERT_TRUE(read_bmp(files.back(), b));
    // The stored 320x240 picture is turned by a quarter, so the window swaps width and height.
    EXPECT_EQ(b.width, 240);
    EXPECT_EQ(b.height, 320);
    // Turned a quarter clockwise, the white left half is on top.
    EXPECT_GT(b.at(120, 40) & 0xff, 200u);
    EXPECT_LT(b.at(120, 280) & 0xff, 60u);

    // A second folder keeps the pictures of the unrotated run apart from those above. With
    // rotation switched off the window has the stored size.
    TempDir again;
    ToolResult r2 = run_tool({SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit", "-noautorotate",
                              fixtures->file("rot90.mp4")},
                             env(), again.path());
    ASSERT_EQ(r2.status, 0) << r2.err;
    std::vector<std::string> names;
    for (const auto &n : again.files())
        if (n.find(".bmp") != std::string::npos)
            names.push_back(n);
    ASSERT_FALSE(names.empty());
    ASSERT_TRUE(read_bmp(again.file(names.front()), b));
    EXPECT_EQ(b.width, 320);
    EXPECT_EQ(b.height, 240);
}

TEST_F(Play, SubtitleBoxShownOnlyBetweenItsTimes)
{
    ToolResult r = play({"-autoexit", "-an", fixtures->file("subs.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    int inside = 0, outside = 0, wrong = 0;
    for (const auto &f : frames()) {
        int code = barcode_of(f);
        Bitmap b;
        ASSERT_TRUE(read_bmp(f, b));
        // Column 160..179 is bit 8 of the code: black for the first 256 frames.
        bool white = (b.at(170, 180) & 0xff) > 200;
        // The box should show from frame 25 to about frame 50. Frames 24 to 26 and 49 to 51 are
        // not judged, since a picture at the edge may fall on either side.
        if (code >= 27 && code <= 48) {
            inside++;
            wrong += !white;
        } else if (code <= 23 || code >= 52) {
            outside++;
            wrong += white;
        }
    }
    // These counts make sure that enough pictures were judged; with none saved, zero wrong ones
    // would prove nothing.
    EXPECT_GT(inside, 10);
    EXPECT_GT(outside, 20);
    EXPECT_EQ(wrong, 0) << "the box shows from 1 s to 2 s only";
}

// A cover is a single picture and brings no further frames by itself. The script therefore waits
// for one more saved picture after the seek; if none comes, the wait runs out and the count below
// fails.
TEST_F(Play, CoverArtIsShownAgainAfterASeek)
{
    ToolResult r = play({fixtures->file("cover.mkv")}, "shown,sleep:400,key:Left,more:1,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = frames();
    ASSERT_GE(files.size(), 2u) << "the cover is queued again after the seek";
    Bitmap b;
    ASSERT_TRUE(read_bmp(files.back(), b));
    // The middle of the window lies on the cover, which is plain red.
    EXPECT_EQ(b.at(b.width / 2, b.height / 2), 0xff0000u);
}

TEST_F(Play, SubtitleCyclingTurnsSubtitlesOffThenOnAgain)
{
    ToolResult r = play({"-v", "info", fixtures->file("subs.mkv")}, "shown,sleep:200,key:t,sleep:200,key:t,sleep:200,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    // The subtitle is stream #2, after picture and sound, and -1 stands for none.
    size_t off = r.err.find("Switch subtitle stream from #2 to #-1");
    ASSERT_NE(off, std::string::npos) << r.err;
    // Searching from the first message onwards proves the order: off first, then on again.
    EXPECT_NE(r.err.find("Switch subtitle stream from #-1 to #2", off), std::string::npos) << r.err;
}

TEST_F(Play, WithoutAutoexitThePlayerStaysOpenAtTheEnd)
{
    // The clip lasts 0.4 s, but the script waits for 288000 bytes, 1.5 s of sound, so the player
    // must outlive its input to get there.
    ToolResult r = play({"-f", "lavfi", graph_text(barcode_graph, 0.4)}, "shown,audio:288000,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(audio().size(), size_t(48000 * 4)) << "the device kept running for over a second";
    std::vector<int> codes = barcodes(frames());
    ASSERT_FALSE(codes.empty());
    // 0.4 s at 25 fps are ten pictures, 0 to 9.
    EXPECT_EQ(codes.back(), 9) << "the last picture stays";
}

TEST_F(Play, CycleProgramOnATwoProgramTransportStream)
{
    // The order of the keys matters: "a" moves the sound from #1 to #2 inside the first program,
    // so the later change of program starts from #2 and goes to the second program's first sound,
    // #4.
    ToolResult r = play({"-v", "info", fixtures->file("progs.ts")}, "shown,sleep:300,key:a,sleep:300,key:c,sleep:500,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Switch audio stream from #1 to #2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Switch video stream from #0 to #3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Switch audio stream from #2 to #4"), std::string::npos) << r.err;
}

// The parameter is the value given to -sync. Everything else, the fixtures included, comes from
// Play.
class Sync : public Play, public ::testing::WithParamInterface<const char *> {};

// The offset of each flash against its beep over 6 s: a steady lead of the
// sound (the disk driver has no output latency while the audio clock counts
// two device buffers) with a small spread. With the external clock as master
// the sound drifts towards the correction threshold (one device buffer)
// before it is corrected, so its spread may be larger.
//
// The offsets are wall-clock measurements of a real-time player: on a busy
// machine a run may miss its deadlines through no fault of the player (one
// late picture is an outlier of 100 ms). So the player gets up to three runs
// and the best one is judged: a fault of the synchronisation shows in every
// run, a moment of load only in one.
TEST_P(Sync, FlashesMeetTheirBeeps)
{
    if (slowed_by_sanitizer())
        GTEST_SKIP() << "timing under ThreadSanitizer";
    const char *sync = GetParam();
    const double max_spread = std::string(sync) == "ext" ? 0.1 : 0.06;
    std::vector<std::string> e = {"SDL_VIDEODRIVER=dummy", "SDL_VIDEO_DUMMY_SAVE_FRAMES=1", "SDL_AUDIODRIVER=disk",
                                  "SDL_AUDIO_DISK_OUTPUT_FILE=" + work.file("a.raw"),
                                  "SDL_DISKAUDIOFILE=" + work.file("a.raw")};
    // Applies the same limits as the checks after the loop. Keep the two in step, or a run
    // accepted here could fail there.
    auto holds = [&](const test_support::SyncRun &run) {
        if (run.status != 0 || run.missing_marks > 1 || run.offsets.size() < 4)
            return false;
        // The size check above ensures that there is a smallest and a largest offset to point to.
        auto [lo, hi] = std::minmax_element(run.offsets.begin(), run.offsets.end());
        return *hi - *lo <= max_spread && *lo > -0.1 && *hi < 0.2;
    };
    test_support::SyncRun run;
    std::string tries;
    for (int attempt = 0; attempt < 3; attempt++) {
        // Each attempt starts in an empty folder, so marks of an earlier run are not measured
        // again.
        for (const auto &n : work.files())
            std::filesystem::remove(work.file(n));
        run = test_support::measure_av_sync(
            {SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit", "-sync", sync, fixtures->file("sync.mkv")}, e,
            work.path(), 5);
        tries += testing::PrintToString(run.offsets) + " ";
        // A failed exit is not put down to load: it ends the test at once without another try.
        ASSERT_EQ(run.status, 0);
        if (holds(run))
            break;
    }
    // At this point run holds the first attempt that met the limits, or else the third. The
    // offsets of every attempt go into the test report.
    RecordProperty("offsets", tries);
    EXPECT_LE(run.missing_marks, 1) << "a flash picture may be dropped late";
    ASSERT_GE(run.offsets.size(), 4u);
    auto [lo, hi] = std::minmax_element(run.offsets.begin(), run.offsets.end());
    EXPECT_LE(*hi - *lo, max_spread) << "every run: " << tries;
    EXPECT_GT(*lo, -0.1) << tries;
    EXPECT_LT(*hi, 0.2) << tries;
}

INSTANTIATE_TEST_SUITE_P(Master, Sync, ::testing::Values("audio", "video", "ext"));

TEST_F(Play, TransparentPictureOverTheBackground)
{
    // The source is red at half opacity. Over blue this gives about 127 of red and 128 of blue,
    // 0x7f0080. Over the tiles, a green of 0x76 (118) fits a light grey near 235 and 0x6f (111) a
    // dark one near 221. Without a background the red stays unmixed.
    struct Row {
        std::vector<std::string> extra;
        uint32_t light, dark;  // the pixel over a light and over a dark square of the tiles
    } rows[] = {
        {{}, 0xf67676, 0xee6f6f},
        {{"-video_bg", "none"}, 0xff0000, 0xff0000},
        {{"-video_bg", "blue"}, 0x7f0080, 0x7f0080},
    };
    for (const Row &r : rows) {
        TempDir dir;
        std::vector<std::string> argv = {SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit"};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        for (const char *a : {"-f", "lavfi", "color=c=red@0.5:s=320x240:d=0.3,format=rgba"})
            argv.push_back(a);
        std::vector<std::string> e = env();
        ToolResult res = run_tool(argv, e, dir.path());
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::string> names;
        for (const auto &n : dir.files())
            if (n.find(".bmp") != std::string::npos)
                names.push_back(n);
        ASSERT_FALSE(names.empty());
        Bitmap b;
        ASSERT_TRUE(read_bmp(dir.file(names.front()), b));
        // Compares each colour channel with a tolerance of 3, because blending may round
        // differently: 0xf57575 passes for 0xf67676.
        auto near = [](uint32_t a, uint32_t b) {
            for (int sh : {0, 8, 16})
                if (std::abs(int((a >> sh) & 0xff) - int((b >> sh) & 0xff)) > 3)
                    return false;
            return true;
        };
        // x = 10 and x = 70 lie on different squares of the tile pattern; with a plain background
        // both give the same colour.
        EXPECT_TRUE(near(b.at(10, 10), r.light)) << testing::PrintToString(r.extra) << std::hex << " " << b.at(10, 10);
        EXPECT_TRUE(near(b.at(70, 10), r.dark)) << testing::PrintToString(r.extra) << std::hex << " " << b.at(70, 10);
    }
}

TEST_F(Play, AudioVisualisations)
{
    for (const char *mode : {"waves", "rdft"}) {
        TempDir dir;
        ToolResult res = run_tool({SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit", "-showmode", mode,
                                   fixtures->file("short-noise.wav")},
                                  env(), dir.path());
        ASSERT_EQ(res.status, 0) << mode << res.err;
        size_t shown = 0, lit = 0;
        for (const auto &n : dir.files()) {
            Bitmap b;
            if (n.find(".bmp") == std::string::npos || !read_bmp(dir.file(n), b))
                continue;
            shown++;
            // Adds one for a picture with more than 100 pixels that are not black. Fewer lit
            // pictures than shown ones are required, as the first may be drawn before there is
            // sound to show.
            lit += std::count_if(b.pixels.begin(), b.pixels.end(), [](uint32_t p) { return p != 0; }) > 100;
        }
        EXPECT_GE(shown, 5u) << mode << ": redrawn at the visualisation interval";
        EXPECT_GE(lit, 3u) << mode << ": something drawn";
    }
}

TEST_F(Play, DoubleClickTogglesFullScreen)
{
    // A third click right after the double click does not toggle back.
    ToolResult r = play({fixtures->file("barcode.mkv")}, "shown,sleep:200,lclick,lclick,lclick,more:3,key:q");
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = frames();
    ASSERT_FALSE(files.empty());
    Bitmap first, last;
    ASSERT_TRUE(read_bmp(files.front(), first));
    ASSERT_TRUE(read_bmp(files.back(), last));
    EXPECT_EQ(first.width, 320);
    // Had the third click paired with the second as a new double click, the window would have gone
    // back to 320 wide. The wait for three more pictures ensures that the last one was drawn after
    // the clicks.
    EXPECT_GT(last.width, 320) << "the desktop's size";
    EXPECT_GT(last.height, 240);
}

TEST_F(Play, QuitPaths)
{
    // The last row sends its key without waiting for a picture: quitting has to work even while
    // other keys are still ignored.
    struct Row {
        std::vector<std::string> extra;
        std::string script;
    } rows[] = {
        {{}, "shown,quit"},
        {{"-exitonkeydown"}, "shown,key:x"},
        {{"-exitonmousedown"}, "shown,lclick"},
        {{}, "key:q"},
    };
    for (const Row &r : rows) {
        // Pictures left by the row before would make the "shown" step pass before this player has
        // drawn anything.
        for (const auto &f : frames())
            std::filesystem::remove(f);
        std::vector<std::string> args = r.extra;
        args.push_back(fixtures->file("barcode.mkv"));
        ToolResult res = play(args, r.script);
        EXPECT_EQ(res.status, 0) << r.script << res.err;
    }
}

// The GL renderer of the offscreen driver takes planar YUV textures: pictures
// go up as they are, also with negative line strides (a flipped picture).
TEST_F(Play, PlanarYuvTexturesOnTheGlRenderer)
{
    std::vector<std::string> e = env();
    // Follows the dummy driver's entry from env(); the test counts on the later entry taking
    // effect.
    e.push_back("SDL_VIDEODRIVER=offscreen");
    // The GL driver is loaded and unloaded by SDL; what it keeps cannot be
    // told apart by module in a leak report, so leak checks stay with the
    // other runs.
    e.push_back("ASAN_OPTIONS=detect_leaks=0");
    // "null" passes pictures on unchanged, while "vflip" turns them over by negative line strides,
    // so both upload paths are taken.
    for (const char *vf : {"null", "vflip"}) {
        ToolResult r = run_tool({SHOWRA_PATH, "-hide_banner", "-nostats", "-v", "verbose", "-autoexit", "-vf", vf, "-f",
                                 "lavfi", "testsrc2=d=0.4"},
                                e, work.path());
        // The renderer's name appears in the verbose log only, hence the -v option. Without OpenGL
        // there is nothing to check, so the test is skipped.
        if (r.err.find("Initialized opengl") == std::string::npos)
            GTEST_SKIP() << "no GL renderer here: " << r.err;
        EXPECT_EQ(r.status, 0) << vf << r.err;
        EXPECT_NE(r.err.find("Created 320x240 texture with SDL_PIXELFORMAT_IYUV"), std::string::npos) << vf << r.err;
        EXPECT_EQ(r.err.find("Mixed negative and positive linesizes"), std::string::npos) << vf;
    }
}

// Each row is one run of the player: its arguments, the expected status, a text to find in the
// output, and extra environment entries. A null message leaves the text unchecked.
TEST_F(Play, ExitStatuses)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *message;
        std::vector<std::string> extra_env;
    } rows[] = {
        {{}, 1, "An input file must be specified", {}},
        {{"-sync", "bogus", "x.mkv"}, 1, "Unknown value for sync: bogus", {}},
        {{"-x", "0", "x.mkv"}, 1, nullptr, {}},
        {{"-h"}, 0, "While playing:", {}},
        {{"-version"}, 0, nullptr, {}},
        {{"-autoexit", "missing-file.mkv"}, 1, "missing-file.mkv: No such file or directory", {}},
        {{"-autoexit", "-video_bg", "notacolour", "-f", "lavfi", "testsrc2=d=0.2"}, 1, "Failed to initialize VideoState!", {}},
        {{"-autoexit", "-vf", "nosuchfilter", "-f", "lavfi", "testsrc2=d=0.2"}, 1, nullptr, {}},
        {{"-autoexit", "-an", "-hwaccel", "vaapi", "-f", "lavfi", "testsrc2=d=0.2"}, 1,
         "Vulkan renderer is not available", {}},
        {{"-autoexit", "-f", "lavfi", "testsrc2=d=0.3"}, 0, nullptr, {}},
        {{"-autoexit", "-enable_vulkan", "-f", "lavfi", "testsrc2=d=0.3"}, 0,
         "Doesn't support vulkan renderer, fallback to SDL renderer", {}},
        {{"-autoexit", "-f", "lavfi", "testsrc2=d=0.3"}, 1, "Could not initialize SDL", {"SDL_VIDEODRIVER=bogus"}},
        {{"-codec", "x", "x.mkv"}, 1, "No media specifier was specified in 'x' in option 'codec'", {}},
        {{"-codec:q", "x", "x.mkv"}, 1, "Invalid media specifier 'q' in option 'codec:q'", {}},
        {{"-f", "nosuchformat", "x.mkv"}, 1, "Unknown input format: nosuchformat", {}},
        {{"a.mkv", "b.mkv"}, 1, "Argument 'b.mkv' provided as input filename, but 'a.mkv' was already specified.", {}},
        {{"-showmode", "3", "x.mkv"}, 1, nullptr, {}},
        {{"-autoexit", "-ast", "9", "-f", "lavfi", "testsrc2=d=0.2"}, 0,
         "Stream specifier 9 does not match any audio stream", {}},
        {{"-autoexit", "-nodisp", "-acodec", "nosuch", "-f", "lavfi", "sine=d=0.2"}, 1,
         "No codec could be found with name 'nosuch'", {}},
        {{"-autoexit", "-nodisp", "-volume", "150", "-f", "lavfi", "sine=d=0.2"}, 0, "-volume=150 > 100, setting to 100", {}},
        {{"-autoexit", "-nodisp", "-volume", "-5", "-f", "lavfi", "sine=d=0.2"}, 0, "-volume=-5 < 0, setting to 0", {}},
        {{"-autoexit", "-nodisp", "-i", "-f", "lavfi", "sine=d=0.2"}, 0, nullptr, {}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> argv = {SHOWRA_PATH, "-hide_banner", "-nostats"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::vector<std::string> e = env();
        // Appended after the common entries, so that a row can replace one of them, such as the
        // video driver.
        e.insert(e.end(), r.extra_env.begin(), r.extra_env.end());
        ToolResult res = run_tool(argv, e, work.path());
        std::string what = testing::PrintToString(r.args);
        EXPECT_EQ(res.status, r.status) << what << "\n" << res.err;
        if (r.message) {
            // Both streams are searched, so a row need not say where its text is printed. The
            // checks do not stop the loop, and one run reports every failing row.
            EXPECT_NE((res.out + res.err).find(r.message), std::string::npos) << what << "\n" << res.err;
        }
    }
}

TEST_F(Play, DashReadsStandardInput)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child makes the WAV file its standard input before it becomes the player, so "-" has
    // something to read.
    if (pid == 0) {
        int in = open(fixtures->file("short-noise.wav").c_str(), O_RDONLY);
        int devnull = open("/dev/null", O_WRONLY);
        // Leaves with _exit, which skips the exit handlers and buffered output copied from the
        // test process. Status 125 marks a failed set-up and fails the check below.
        if (in < 0 || dup2(in, 0) < 0 || dup2(devnull, 2) < 0)
            _exit(125);
        test_support::exec_in_child({SHOWRA_PATH, "-hide_banner", "-nostats", "-nodisp", "-autoexit", "-"}, env(),
                                    work.path());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string ref = wav_data(fixtures->file("short-noise.wav"));
    // The first 4096 bytes of noise in the recording show that the input really was read and
    // decoded.
    EXPECT_NE(audio().find(ref.substr(0, 4096)), std::string::npos) << "the samples came through fd:";
}

TEST_F(Play, StopSignalExits123)
{
    // Without -autoexit the player would not end by itself, so it is the signal that ends this
    // run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        test_support::exec_in_child({SHOWRA_PATH, "-hide_banner", "-nostats", "-f", "lavfi", "testsrc2=d=20"}, env(),
                                    work.path());
    }
    // Signal once the first picture is shown.
    EXPECT_TRUE(test_support::wait_until([&] { return !frames().empty(); }));
    // Sent even when no picture came in time, as the check before does not leave the test;
    // otherwise waitpid could block.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The player must catch the signal and exit by itself; a process killed by SIGTERM would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 123);
}

// A file can set colour values outside the libraries' enums (a fuzzing
// finding: colour space 216 in an MPEG-4 visual object); the player hands
// them on as ints up to the filters, which cannot negotiate the value; the
// ASan+UBSan build reaches that refusal too.
TEST_F(Play, ColourSpaceOutsideItsEnum)
{
    GraphFixtureSpec spec;
    spec.graph = "testsrc2=s=160x120:r=25:d=0.4,format=yuv420p[out0]";
    spec.video_codec = "mpeg4";
    spec.format = "m4v";
    // Written to the test's own folder and not to the shared one, since no other test uses it.
    const std::string plain = work.file("plain.m4v");
    ASSERT_EQ(make_graph_fixture(plain, spec), "");
    std::ifstream in(plain, std::ios::binary);
    std::string data = test_support::splice_colour_finding(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // An empty result means that the value could not be spliced in, and playing the file would
    // test nothing.
    ASSERT_NE(data, "");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the player opens it.
    std::ofstream(work.file("colour.m4v"), std::ios::binary) << data;
    ToolResult r = play({"-autoexit", "-an", "colour.m4v"});
    // UBSan prints this phrase with each finding. The exit status is not checked here; the log
    // decides.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Impossible to convert between the formats"), std::string::npos) << r.err;
}

} // namespace
