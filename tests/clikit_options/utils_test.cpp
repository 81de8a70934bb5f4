// UTF-8 text and paths, environment, preset search, whole-file reads, the
// yes/no prompt and the display-matrix rotation.
#include "clikit/cmdutils.h"
#include "clikit/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using test_support::LogCapture;
using test_support::TempDir;

namespace fs = std::filesystem;
using namespace vd;

namespace {

// Fails the test when the text is refused, so it suits well-formed input only; checks of malformed
// input call the conversion directly.
std::u16string u16(const std::string &s)
{
    std::u16string r;
    EXPECT_TRUE(utf8_to_utf16(s, r));
    return r;
}

std::string u8(const std::u16string &s)
{
    std::string r;
    EXPECT_TRUE(utf16_to_utf8(s, r));
    return r;
}

TEST(Platform, Utf8Validation)
{
    // The valid row mixes sequences of one to four bytes. Of the bad ones, C0 AF would decode to
    // 2F, ED A0 80 to D800, and F4 90 80 80 to 110000, one past the last code point. E2 82 is the
    // euro sign without its third byte.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain ascii", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac", true},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"abc\xe2\x82", false},       // cut short
        {"\x80", false},              // lone continuation byte
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;

    std::string emoji = "x\xf0\x9f\x8e\xac\xc3\xa9";
    std::u16string w = u16(emoji);
    // x takes one unit, the emoji two and the accented letter one, from 7 bytes in all.
    EXPECT_EQ(w.size(), 4u);  // one surrogate pair
    EXPECT_EQ(u8(w), emoji);
    std::string out;
    // A high surrogate with nothing after it, then a low one with nothing before it: neither
    // stands for a character, so there is no UTF-8 to produce.
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800)), out));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xDC00)), out));
}

TEST(Platform, ExtendedLengthPrefix)
{
    std::string drive = "C:\\" + std::string(297, 'a');  // 300 characters
    // The server and share part has 15 characters, so this path is 300 long as well.
    std::string unc = "\\\\server\\share\\" + std::string(285, 'b');
    // The prefix starts at 260 units: 3 + 256 = 259 stays as it is, 3 + 257 = 260 gets it. A
    // network path loses its two leading backslashes before the UNC form goes in front. Paths that
    // already begin with one of the three device prefixes stay unchanged however long they are,
    // because a second prefix would break them.
    struct Case {
        std::string in, out;
    } cases[] = {
        {drive, "\\\\?\\" + drive},
        {unc, "\\\\?\\UNC\\" + unc.substr(2)},
        {"C:\\short\\path.txt", "C:\\short\\path.txt"},
        {"C:\\" + std::string(256, 'c'), "C:\\" + std::string(256, 'c')},             // 259
        {"C:\\" + std::string(257, 'c'), "\\\\?\\C:\\" + std::string(257, 'c')},      // 260
        {"\\\\?\\" + drive, "\\\\?\\" + drive},
        {"\\??\\" + drive, "\\??\\" + drive},
        {"\\\\.\\" + drive, "\\\\.\\" + drive},
    };
    for (const Case &c : cases)
        EXPECT_EQ(u8(extended_length_path(u16(c.in))), c.out) << c.in.substr(0, 20);

    // The limit counts UTF-16 units, not bytes.
    std::string wide = "C:\\";
    // This makes 203 units but 403 bytes, so counting bytes would wrongly add the prefix.
    for (int i = 0; i < 200; i++)
        wide += "\xc3\xa9";  // 2 bytes, 1 unit
    EXPECT_EQ(u8(extended_length_path(u16(wide))), wide);
}


// Takes over the stream and closes it, so callers must not use f afterwards.
std::string read_all(FILE *f)
{
    std::string r;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        r.append(buf, n);
    std::fclose(f);
    return r;
}

TEST(Paths, OpenUtf8PathRefusesMalformedNames)
{
    TempDir dir;
    std::string name = "caf\xc3\xa9.txt";
    dir.write(name, "content");
    FILE *f = open_utf8_path_read(dir.file(name).c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "content");

    // errno is reset before each call because a successful or silent call may leave an old value
    // in place.
    errno = 0;
    EXPECT_EQ(open_utf8_path_read(dir.file("bad\xff.txt").c_str()), nullptr);
    // No such file exists either, so EINVAL instead of ENOENT shows that the name was refused
    // before any lookup.
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(open_utf8_path_read(dir.file("missing.txt").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);

    FILE *w = open_utf8_path(dir.file("out.log").c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs("x", w);
    std::fclose(w);
    EXPECT_TRUE(fs::exists(dir.file("out.log")));
}

TEST(Paths, ReadEnvUtf8)
{
    setenv("CLIKIT_TEST_VAR", "valu\xc3\xa9", 1);
    char *v = read_env_utf8("CLIKIT_TEST_VAR");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "valu\xc3\xa9");
    // The returned text belongs to the caller and comes from the av_malloc family, hence av_free.
    av_free(v);

    setenv("CLIKIT_TEST_VAR", "bad\xfe", 1);
    errno = 0;
    EXPECT_EQ(read_env_utf8("CLIKIT_TEST_VAR"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    unsetenv("CLIKIT_TEST_VAR");
    EXPECT_EQ(read_env_utf8("CLIKIT_TEST_VAR"), nullptr);
    setenv("CLIKIT_TEST_EMPTY", "", 1);
    v = read_env_utf8("CLIKIT_TEST_EMPTY");
    // A variable set to an empty value must stay distinct from one that is not set, which gives
    // null.
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    av_free(v);
    unsetenv("CLIKIT_TEST_EMPTY");
}

TEST(Paths, ArgumentVectorStaysAsGivenWithoutAWideCommandLine)
{
    const char *args[] = {"prog", "-i", "in", nullptr};
    int argc = 3;
    char **argv = const_cast<char **>(args);
    build_utf8_argv(&argc, &argv);
    EXPECT_EQ(argc, 3);
    // Compares the pointer and not the text: the vector must be the same one, not an equal copy.
    EXPECT_EQ(argv, const_cast<char **>(args));
}

// Environment of the preset search, restored afterwards.
class PresetSearch : public ::testing::Test {
protected:
    // The old values must be saved before anything is changed. With VIDRA_DATADIR unset and HOME
    // in an empty folder, only the folder beside the test program can supply a preset, unless a
    // test sets up more.
    void SetUp() override
    {
        save("VIDRA_DATADIR", datadir_);
        save("HOME", home_);
        unsetenv("VIDRA_DATADIR");
        setenv("HOME", empty_home.path().c_str(), 1);
        // This folder is shared by all runs of the test program, which is why file names carry the
        // process ID and the test name.
        exe_presets = fs::path(executable_path()).parent_path() / "vdpresets";
        fs::create_directories(exe_presets);
        // Unique per test so parallel runs do not meet.
        unique = std::string("t") + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        restore("VIDRA_DATADIR", datadir_);
        restore("HOME", home_);
        // Removes only the files of this test and leaves the folder, since another process may be
        // using it.
        for (const auto &e : fs::directory_iterator(exe_presets))
            if (e.path().filename().string().find(unique) != std::string::npos)
                fs::remove(e.path());
    }
    // Closes the file through read_all. A miss becomes a readable string, so a failed comparison
    // prints both sides.
    std::string found(FILE *f)
    {
        if (!f)
            return "(none)";
        return read_all(f);
    }

    TempDir empty_home;
    fs::path exe_presets;
    std::string unique;
    // Receives the path that the search tried last, also when nothing was found.
    char buf[1024];

private:
    // The flag keeps an unset variable apart from an empty one, so restore can unset it again. The
    // value is copied because a later setenv may invalidate the pointer from getenv.
    static void save(const char *name, std::pair<bool, std::string> &slot)
    {
        const char *v = std::getenv(name);
        slot = {v != nullptr, v ? v : ""};
    }
    static void restore(const char *name, const std::pair<bool, std::string> &slot)
    {
        if (slot.first)
            setenv(name, slot.second.c_str(), 1);
        else
            unsetenv(name);
    }
    std::pair<bool, std::string> datadir_, home_;
};

TEST_F(PresetSearch, ExecutableFolderWhenNothingElseHasIt)
{
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the search opens the file.
    std::ofstream(exe_presets / (unique + ".vdpreset")) << "exe";
    EXPECT_EQ(found(find_preset_file(buf, sizeof(buf), unique.c_str(), 0, nullptr)), "exe");
    EXPECT_EQ(std::string(buf), (exe_presets / (unique + ".vdpreset")).string());
}

TEST_F(PresetSearch, BaseOrderAndCodecSpecificFallback)
{
    TempDir datadir, home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("VIDRA_DATADIR", datadir.path().c_str(), 1);

    // Codec-specific file only: found through the codec name.
    datadir.write("libx-" + unique + ".vdpreset", "data codec");
    // The home base looks in the .vidra subfolder, while VIDRA_DATADIR is searched directly.
    home.write(".vidra/" + unique + ".vdpreset", "home plain");
    // Both names are tried in one base before the next base is visited, so the codec file here
    // beats the plain file under HOME.
    EXPECT_EQ(found(find_preset_file(buf, sizeof(buf), unique.c_str(), 0, "libx")), "data codec");
    // Without the codec name the plain file of the next base wins.
    EXPECT_EQ(found(find_preset_file(buf, sizeof(buf), unique.c_str(), 0, nullptr)), "home plain");
    // The plain file comes before the codec-specific one of the same base.
    datadir.write(unique + ".vdpreset", "data plain");
    EXPECT_EQ(found(find_preset_file(buf, sizeof(buf), unique.c_str(), 0, "libx")), "data plain");

    // Nothing anywhere: the last path tried is the codec variant of the last base.
    EXPECT_EQ(find_preset_file(buf, sizeof(buf), "nothing", 0, "enc"), nullptr);
    EXPECT_EQ(std::string(buf), (exe_presets / "enc-nothing.vdpreset").string());
}

TEST_F(PresetSearch, PathGivenDirectly)
{
    TempDir dir;
    dir.write("my.preset", "direct");
    std::string p = dir.file("my.preset");
    // With 1 as the fourth argument the name is opened as a path, and buf shows that the codec
    // name plays no part.
    EXPECT_EQ(found(find_preset_file(buf, sizeof(buf), p.c_str(), 1, "enc")), "direct");
    EXPECT_EQ(std::string(buf), p);

    // A name that does not fit the buffer is not opened cut short.
    char small[8];
    EXPECT_EQ(find_preset_file(small, sizeof(small), p.c_str(), 1, nullptr), nullptr);
    EXPECT_EQ(find_preset_file(small, sizeof(small), unique.c_str(), 0, nullptr), nullptr);
}

TEST(Files, ReadWholeFile)
{
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    TempDir dir;
    std::string big(100000, 'q');
    dir.write("big.txt", big);
    dir.write("empty.txt", "");
    char *t = read_whole_file(dir.file("big.txt").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), big);
    av_free(t);
    t = read_whole_file(dir.file("empty.txt").c_str());
    // An empty file gives an empty string, so null is left to mean failure. The caller frees the
    // text with av_free.
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    av_free(t);
    std::string missing = dir.file("missing.txt");
    EXPECT_EQ(read_whole_file(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("Error opening file " + missing + ".\n", AV_LOG_ERROR));
}

TEST(Prompt, ReadYesAnswer)
{
    // The first character alone decides, in either case, so "maybe yes" is a no. The rest of that
    // line is consumed, but nothing beyond it: after "\nrest" the next read must see 'r', because
    // the newline already ended the answer.
    struct Case {
        std::string input;
        int answer;
        int next;  // what the following read sees
    } cases[] = {
        {"", 0, EOF},
        {"\nrest", 0, 'r'},
        {"yes\nnext", 1, 'n'},
        {"Y", 1, EOF},
        {"no\nx", 0, 'x'},
        {"maybe yes\n", 0, EOF},
    };
    TempDir dir;
    for (const Case &c : cases) {
        dir.write("in.txt", c.input);
        // Reopening stdin also drops what the previous row left in its buffer.
        ASSERT_NE(std::freopen(dir.file("in.txt").c_str(), "r", stdin), nullptr);
        EXPECT_EQ(read_yes_answer(), c.answer) << c.input;
        EXPECT_EQ(std::getchar(), c.next) << c.input;
    }
    // Moves stdin off the temporary file, so later reads meet the end of input.
    std::freopen("/dev/null", "r", stdin);
}

TEST(Helpers, IsAsciiAlnum)
{
    std::string yes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end. Bytes above 127 are covered and must be refused.
    for (int c = 0; c < 256; c++)
        if (is_ascii_alnum(static_cast<unsigned char>(c)))
            yes += static_cast<char>(c);
    EXPECT_EQ(yes, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(Helpers, DisplayRotationDegrees)
{
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    // Results are clockwise, in whole degrees from 0 up to but not including 360: 90
    // counterclockwise is 270, and 359.6 rounds to a full turn, so 0. One degree off a right angle
    // brings no warning, 45 does.
    struct Case {
        double ccw;
        double expect;
        bool odd;
    } cases[] = {
        {90, 270, false}, {-90, 90, false}, {180, 180, false}, {0, 0, false},
        {45, 315, true},  {-1, 1, false},   {359.6, 0, false}, {-270, 270, false},
    };
    for (const Case &c : cases) {
        log.clear();
        int32_t m[9];
        av_display_rotation_set(m, -c.ccw);  // the setter turns clockwise
        EXPECT_DOUBLE_EQ(display_rotation_degrees(m), c.expect) << c.ccw;
        EXPECT_EQ(log.contains("Odd rotation angle.\n", AV_LOG_WARNING), c.odd) << c.ccw;
    }
    EXPECT_EQ(display_rotation_degrees(nullptr), 0);

    // A singular matrix has no angle: 0 and the warning.
    log.clear();
    int32_t zero[9] = {};
    // libavutil gives NaN as the angle of such a matrix, and that must not reach the caller.
    EXPECT_EQ(display_rotation_degrees(zero), 0);
    EXPECT_TRUE(log.contains("Odd rotation angle.\n", AV_LOG_WARNING));
}

} // namespace
