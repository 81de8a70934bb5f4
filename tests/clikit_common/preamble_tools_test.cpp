// The start-up of vidra, peekra and showra as a user meets it: banner,
// -version, -buildconf, -L, the report file and the common settings.
#include "tests/support/run_tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "suite_buildinfo.h"
#include "tests/support/files.h"

using test_support::run_tool;
using test_support::shell_output;
using test_support::split_lines;
using test_support::TempDir;
using test_support::read_file;

namespace {

struct Tool {
    const char *name;
    const char *path;
    int first_year;
};

const Tool tools[] = {
    {"vidra", VIDRA_PATH, 2000},
    {"peekra", PEEKRA_PATH, 2007},
    {"showra", SHOWRA_PATH, 2003},
};

const char *const libraries[] = {"avutil", "avcodec",  "avformat",  "avdevice",
                                 "avfilter", "swscale", "swresample"};

std::string identification_line(const Tool &t)
{
    return std::string(t.name) + " version " SUITE_VERSION_TEXT " Copyright (c) " +
           std::to_string(t.first_year) + "-" + std::to_string(SUITE_BUILD_YEAR) +
           " the media-suite developers";
}

// "lib<name> <compiled> / <run time>", the run-time triple as pkg-config reports it.
void expect_library_lines(const std::vector<std::string> &lines, const std::string &indent)
{
    static const std::regex re(R"(^(\s*)lib(\S+)\s+(\d+)\.\s*(\d+)\.\s*(\d+) / +(\d+)\.\s*(\d+)\.\s*(\d+)$)");
    size_t next = 0;
    for (const auto &line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, re))
            continue;
        ASSERT_LT(next, std::size(libraries)) << line;
        EXPECT_EQ(m[1].str(), indent);
        EXPECT_EQ(m[2].str(), libraries[next]);
        std::string pc = shell_output(std::string("pkg-config --modversion lib") + libraries[next]);
        while (!pc.empty() && (pc.back() == '\n' || pc.back() == ' '))
            pc.pop_back();
        EXPECT_EQ(m[6].str() + "." + m[7].str() + "." + m[8].str(), pc) << line;
        EXPECT_EQ(m[3].str() + "." + m[4].str() + "." + m[5].str(), pc) << line;
        // Fixed widths: "%2d.%3d.%3d".
        EXPECT_NE(line.find(" / "), std::string::npos);
        next++;
    }
    EXPECT_EQ(next, std::size(libraries));
}

class EveryTool : public ::testing::TestWithParam<Tool> {};

TEST_P(EveryTool, VersionGoesToStandardOutputWithoutBanner)
{
    const Tool &t = GetParam();
    auto r = run_tool({t.path, "-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], identification_line(t));
    EXPECT_EQ(lines[1], "built with " SUITE_CC_IDENT);
    EXPECT_EQ(lines[2], "configuration: " SUITE_LIBAV_CONFIGURATION);
    EXPECT_EQ(lines.size(), 10u);
    expect_library_lines(lines, "");

    // -version anywhere suppresses the banner; the text is printed once.
    r = run_tool({t.path, "-loglevel", "info", "-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(split_lines(r.out).size(), 10u);
}

TEST_P(EveryTool, BannerOnTheLogWithoutMismatchWarning)
{
    const Tool &t = GetParam();
    // -h prints on standard output and exits 0; the banner stays on the log.
    auto r = run_tool({t.path, "-h"});
    EXPECT_EQ(r.status, 0);
    auto lines = split_lines(r.err);
    ASSERT_GE(lines.size(), 10u) << r.err;
    EXPECT_EQ(lines[0], identification_line(t));
    EXPECT_EQ(lines[1], "  built with " SUITE_CC_IDENT);
    EXPECT_EQ(lines[2], "  configuration: " SUITE_LIBAV_CONFIGURATION);
    EXPECT_EQ(r.err.find("WARNING: library configuration mismatch"), std::string::npos);
    expect_library_lines(lines, "  ");
    EXPECT_EQ(r.out.find("built with"), std::string::npos);
}

TEST_P(EveryTool, HideBannerWherever)
{
    const Tool &t = GetParam();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{t.path, "-hide_banner", "-h"},
          std::vector<std::string>{t.path, "-h", "-hide_banner"},
          std::vector<std::string>{t.path, "-loglevel", "info", "-hide_banner", "-buildconf"}}) {
        auto r = run_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << args.back();
    }
    // The negated form does not hide it.
    auto r = run_tool({t.path, "-nohide_banner", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(identification_line(t), 0), 0u) << r.err;
}

TEST_P(EveryTool, BuildConfigurationOneSwitchPerLine)
{
    const Tool &t = GetParam();
    auto r = run_tool({t.path, "-hide_banner", "-buildconf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  configuration:");
    std::string joined;
    for (size_t i = 2; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind("    --", 0), 0u) << lines[i];
        joined += (i > 2 ? " " : "") + lines[i].substr(4);
    }
    EXPECT_EQ(joined, SUITE_LIBAV_CONFIGURATION);
}

TEST_P(EveryTool, LicenseFollowsTheLibraries)
{
    const Tool &t = GetParam();
    for (const char *opt : {"-L", "-license"}) {
        auto r = run_tool({t.path, "-hide_banner", opt});
        EXPECT_EQ(r.status, 0);
        // The libraries here report "GPL version 2 or later".
        EXPECT_NE(r.err.find(std::string(t.name) + " is free software"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("either version 2 of the License"), std::string::npos);
    }
}

TEST_P(EveryTool, BadCommonValuesAreRefused)
{
    const Tool &t = GetParam();
    // vidra ends with the negative error code, the others with 1.
    const int einval = std::string(t.name) == "vidra" ? 256 - 22 : 1;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-loglevel", "loud"}, "Invalid loglevel \"loud\". Possible levels are numbers or:\n"
                                "\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n"
                                "\"verbose\"\n\"debug\"\n\"trace\"\n"
                                "Possible flags are:\n\"repeat\"\n\"level\"\n\"time\"\n\"datetime\"\n"},
        {{"-max_alloc", "12abc"}, "Invalid max_alloc \"12abc\".\n"},
        {{"-max_alloc", ""}, "Invalid max_alloc \"\".\n"},
        {{"-cpucount", "many"}, "Failed to set value 'many' for option 'cpucount'"},
        {{"-cpuflags", "nosuchflag"}, "Failed to set value 'nosuchflag' for option 'cpuflags'"},
        // Ignored by the early pass, refused by the parser.
        {{"-loglevel"}, "Missing argument for option 'loglevel'"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{t.path, "-hide_banner"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args);
        EXPECT_EQ(r.status, einval) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // A valid setting is accepted and the run goes on.
    auto r = run_tool({t.path, "-hide_banner", "-cpucount", "2", "-cpuflags", "-sse", "-max_alloc",
                       "1000000000", "-version"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_P(EveryTool, HelpAndListingsOnStandardOutput)
{
    const Tool &t = GetParam();
    struct Case {
        std::vector<std::string> args;
        std::string out_start;  // what standard output begins with
    };
    const Case cases[] = {
        {{"-h", "filter"}, "No filter name specified.\n"},
        {{"-h", "filter=anullsrc"}, "Filter anullsrc\n"},
        {{"-pix_fmts"}, "Pixel formats:\n"},
        {{"-formats"}, "Formats:\n"},
        {{"-sources", "nosuchdevice"}, ""},
        // Devices that cannot list are reported one by one; the run still succeeds.
        {{"-sinks"}, "\nDevice name is not provided.\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{t.path, "-hide_banner"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << c.args[0] << "\n" << r.out.substr(0, 200);
        if (c.out_start.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
    // No topic, or one the core does not know, reaches the program's own help.
    for (const char *topic : {"", "long"}) {
        std::vector<std::string> args{t.path, "-hide_banner", "-h"};
        if (*topic)
            args.push_back(topic);
        auto r = run_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("usage: " + std::string(t.name) + " "), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, EveryTool, ::testing::ValuesIn(tools),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Report file
// ---------------------------------------------------------------------------

std::string only_file(const TempDir &dir)
{
    auto files = dir.files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
}

TEST(ReportFile, TemplateLevelAndQuotedCommandLine)
{
    TempDir dir;
    auto r = run_tool({PEEKRA_PATH, "-loglevel", "quiet", "a b", "x:y", "-c:v", "h264", "caf\xc3\xa9",
                       "q\"$`\\", "", "http://user:s3cret@example.com:8080/live?k=1"},
                      {"VDREPORT=file=r%%%p.log:level=32"}, dir.path());
    EXPECT_EQ(r.err, "");  // quiet console
    std::string name = only_file(dir);
    EXPECT_EQ(name, "r%peekra.log");
    std::string path = dir.path() + "/" + name;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string text = read_file(path);
    auto lines = split_lines(text);
    // The header goes to the report first (level 32 is kept although the
    // console is quiet), then the echo of the command line.
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0].rfind("peekra started on ", 0), 0u);
    EXPECT_EQ(lines[1], "Report written to \"r%peekra.log\"");
    EXPECT_EQ(lines[2], "Log level: 32");
    EXPECT_EQ(lines[3], "Command line:");
    EXPECT_EQ(lines[4], std::string(PEEKRA_PATH) +
                            " -loglevel quiet \"a b\" x:y -c:v h264 \"caf\\xc3\\xa9\" \"q\\\"\\$\\`\\\\\"  "
                            "\"http://user:***@example.com:8080/live?k=1\"");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The banner is at info level (32): it reaches the report in full,
    // the long configuration line included, though the console is quiet.
    EXPECT_NE(text.find("\n  configuration: " SUITE_LIBAV_CONFIGURATION "\n"), std::string::npos);
    EXPECT_NE(text.find("\n  libswresample "), std::string::npos);
}

TEST(ReportFile, HeaderAndDefaultName)
{
    TempDir dir;
    auto r = run_tool({VIDRA_PATH, "-report", "-hide_banner", "-version"}, {"VDREPORT"}, dir.path());
    EXPECT_EQ(r.status, 0);
    std::string name = only_file(dir);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(vidra-\d{8}-\d{6}\.log)"))) << name;
    std::string text = read_file(dir.path() + "/" + name);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^vidra started on \\d{4}-\\d\\d-\\d\\d at \\d\\d:\\d\\d:\\d\\d\n"
                         "Report written to \"vidra-\\d{8}-\\d{6}\\.log\"\n"
                         "Log level: 48\n"
                         "Command line:\n.*vidra -report -hide_banner -version\n")))
        << text;
    // The report also receives debug lines (the splitter's trace).
    EXPECT_NE(text.find("Splitting the commandline."), std::string::npos) << text;
    EXPECT_NE(r.err.find("Report written to"), std::string::npos);
}

TEST(ReportFile, Settings)
{
    struct Case {
        const char *settings;
        bool file_expected;
        const char *message;  // on the console, or "" for none
        const char *level;    // expected "Log level" line
    };
    const Case cases[] = {
        {"VDREPORT=", true, "", "Log level: 48"},
        {"VDREPORT=junk", true, "", "Log level: 48"},  // silently ignored
        {"VDREPORT=file=x.log:junk", true, "Failed to parse VDREPORT environment variable",
         "Log level: 48"},
        {"VDREPORT=color=1:file=x.log", true, "Unknown key 'color' in VDREPORT", "Log level: 48"},
        {"VDREPORT=level=3x", false, "Invalid report file level", nullptr},
        {"VDREPORT=file=no/such/dir/r.log", false, "Failed to open report \"no/such/dir/r.log\": "
                                                   "No such file or directory",
         nullptr},
        {"VDREPORT=file=", false, "Failed to open report \"\"", nullptr},
    };
    for (const auto &c : cases) {
        TempDir dir;
        auto r = run_tool({SHOWRA_PATH, "-hide_banner", "-version"}, {c.settings}, dir.path());
        EXPECT_EQ(r.status, 0) << c.settings;  // never fatal
        auto files = dir.files();
        EXPECT_EQ(files.size(), c.file_expected ? 1u : 0u) << c.settings;
        if (*c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.settings << "\n" << r.err;
        } else {
            EXPECT_EQ(r.err.find("VDREPORT"), std::string::npos) << c.settings << "\n" << r.err;
        }
        if (c.file_expected && files.size() == 1) {
            std::string text = read_file(dir.path() + "/" + files[0]);
            EXPECT_NE(text.find(c.level), std::string::npos) << c.settings << "\n" << text;
        }
    }
}

TEST(ReportFile, ExistingFileIsTruncatedAndNarrowed)
{
    TempDir dir;
    std::string path = dir.path() + "/old.log";
    {
        std::ofstream f(path);
        f << "old secret content\n";
    }
    chmod(path.c_str(), 0644);
    auto r = run_tool({PEEKRA_PATH, "-hide_banner", "-version"}, {"VDREPORT=file=old.log"},
                      dir.path());
    EXPECT_EQ(r.status, 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path).find("old secret"), std::string::npos);
}

} // namespace
