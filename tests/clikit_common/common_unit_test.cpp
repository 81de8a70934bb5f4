// In-process checks of the common options: log-level forms, the banner's
// configuration check, the password mask of the report and the table check.
#include "clikit/opt_common.h"
#include "clikit/opt_common_internal.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "suite_buildinfo.h"

namespace {

using test_support::LogCapture;

struct LevelCase {
    const char *arg;
    int start_flags;
    int start_level;
    int want_ret;
    int want_flags;
    int want_level;
};

TEST(LogLevel, EveryForm)
{
    constexpr int SKIP = AV_LOG_SKIP_REPEATED, LVL = AV_LOG_PRINT_LEVEL, TIME = AV_LOG_PRINT_TIME,
                  DT = AV_LOG_PRINT_DATETIME;
    const LevelCase cases[] = {
        {"", SKIP, 32, 0, SKIP, 32},
        {"verbose", SKIP, 32, 0, SKIP, 40},           // no flag token: flags kept
        {"+verbose", SKIP, 32, 0, SKIP, 40},
        {"99", SKIP, 32, 0, SKIP, 99},
        {"-8", SKIP, 32, 0, SKIP, -8},
        {"quiet", 0, 32, 0, 0, -8},
        {"trace", 0, 32, 0, 0, 56},
        {"repeat+level+verbose", SKIP | TIME, 32, 0, LVL, 40},  // unsigned first token: from 0
        {"+time", SKIP, 24, 0, SKIP | TIME, 24},     // flag only: level kept
        {"-repeat", 0, 32, 0, SKIP, 32},
        {"+repeat", SKIP, 32, 0, 0, 32},
        {"repeat", SKIP | LVL, 32, 0, 0, 32},
        {"level+datetime", SKIP, 32, 0, LVL | DT, 32},
        {"+level-repeat+debug", 0, 32, 0, LVL | SKIP, 48},
        {"leveltime", 0, 32, 0, LVL | TIME, 32},     // tokens follow one another directly
        {"+level+loud", SKIP, 32, AVERROR(EINVAL), SKIP, 32},
        {"loud", SKIP, 32, AVERROR(EINVAL), SKIP, 32},
        {"12x", SKIP, 32, AVERROR(EINVAL), SKIP, 32},
        {"99999999999", SKIP, 32, AVERROR(EINVAL), SKIP, 32},
    };
    for (const auto &c : cases) {
        av_log_set_flags(c.start_flags);
        av_log_set_level(c.start_level);
        LogCapture cap(AV_LOG_TRACE);
        EXPECT_EQ(set_log_level(nullptr, "loglevel", c.arg), c.want_ret) << c.arg;
        int flags = av_log_get_flags(), level = av_log_get_level();
        cap.stop();
        EXPECT_EQ(flags, c.want_flags) << c.arg;
        EXPECT_EQ(level, c.want_level) << c.arg;
        if (c.want_ret < 0) {
            EXPECT_EQ(cap.text().rfind(std::string("Invalid loglevel \"") + c.arg + "\".", 0), 0u)
                << cap.text();
        }
    }
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    av_log_set_level(AV_LOG_INFO);
}

TEST(Settings, MaxAllocCpuFlagsCpuCount)
{
    LogCapture cap(AV_LOG_TRACE);
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "12abc"), AVERROR(EINVAL));
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "-5"), AVERROR(EINVAL));
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "99999999999999999999999"), AVERROR(EINVAL));
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "1000000"), 0);
    EXPECT_EQ(av_malloc(2000000), nullptr);
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "2147483647"), 0);
    EXPECT_EQ(cap.text(), "Invalid max_alloc \"12abc\".\nInvalid max_alloc \"-5\".\n"
                          "Invalid max_alloc \"99999999999999999999999\".\n");

    int before = av_get_cpu_flags();
    EXPECT_LT(set_cpu_flags(nullptr, "cpuflags", "nosuchflag"), 0);
    EXPECT_EQ(av_get_cpu_flags(), before);
    if (before & AV_CPU_FLAG_SSE2) {
        EXPECT_EQ(set_cpu_flags(nullptr, "cpuflags", "-sse2"), 0);
        EXPECT_FALSE(av_get_cpu_flags() & AV_CPU_FLAG_SSE2);
    }
    av_force_cpu_flags(-1);

    EXPECT_LT(set_cpu_count(nullptr, "cpucount", "many"), 0);
    EXPECT_LT(set_cpu_count(nullptr, "cpucount", "-2"), 0);
    EXPECT_EQ(set_cpu_count(nullptr, "cpucount", "3"), 0);
    EXPECT_EQ(av_cpu_count(), 3);
    EXPECT_EQ(set_cpu_count(nullptr, "cpucount", "-1"), 0);
}

TEST(Report, PasswordsOfUrlsAreMasked)
{
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"rtmp://user:pw@host/app", "rtmp://user:***@host/app"},
        {"http://u:p@h:80/x?y=a:b@c", "http://u:***@h:80/x?y=a:b@c"},
        {"srt://h:1234", "srt://h:1234"},
        {"ftp://anonymous@h/f", "ftp://anonymous@h/f"},
        {"http://u:@h/", "http://u:@h/"},
        {"http://u:p:q@x@h", "http://u:***@h"},
        {"tee:[f=flv]rtmp://a:b@h/x|udp://c:d@g:1", "tee:[f=flv]rtmp://a:***@h/x|udp://c:***@g:1"},
        {"a://b@srt://c:d@h", "a://b@srt://c:***@h"},
        {"user:pass@host", "user:pass@host"},
        {"", ""},
        {"://", "://"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vd::mask_url_passwords(c.in), c.out) << c.in;
}

TEST(Banner, ConfigurationMismatchWarnsOnce)
{
    LogCapture cap(AV_LOG_TRACE);
    vd::print_library_configs("  ", avutil_configuration());
    EXPECT_EQ(cap.text(), "");  // same build as the libraries
    vd::print_library_configs("  ", "--prefix=/elsewhere");
    vd::print_library_configs("", "--prefix=/elsewhere");
    cap.stop();
    std::string conf = avutil_configuration();
    const char *libs[] = {"avutil", "avcodec", "avformat", "avdevice",
                          "avfilter", "swscale", "swresample"};
    std::string want = "  WARNING: library configuration mismatch\n";
    for (const char *l : libs)
        want += "  " + (std::string(l) + "           ").substr(0, 11) + " configuration: " + conf + "\n";
    for (const char *l : libs)
        want += (std::string(l) + "           ").substr(0, 11) + " configuration: " + conf + "\n";
    EXPECT_EQ(cap.text(), want);
}

TEST(Banner, VersionLinesKeepTheirWidths)
{
    EXPECT_EQ(vd::library_version_line("  ", "avutil", 60, 26, 102, (61u << 16) | (1u << 8) | 102),
              "  libavutil      60. 26.102 / 61.  1.102\n");
    EXPECT_EQ(vd::library_version_line("", "swresample", 7, 1, 100, (7u << 16) | (1u << 8) | 100),
              "libswresample   7.  1.100 /  7.  1.100\n");
}

TEST(Banner, CopyrightSpansFirstYearToBuildYear)
{
    EXPECT_EQ(copyright_notice(),
              "Copyright (c) 2001-" + std::to_string(SUITE_BUILD_YEAR) + " the media-suite developers");
}

using TableCheckDeathTest = ::testing::Test;

TEST(TableCheckDeathTest, BadRowsAbortAtStart)
{
    static int var;
    static const OptionEntry per_file_without_kind[] = {
        {.name = "x", .type = OPT_TYPE_BOOLEAN, .flags = OPTF_PER_FILE, .u = {.dst_ptr = &var}},
        {},
    };
    static const OptionEntry value_with_takes_arg[] = {
        {.name = "x", .type = OPT_TYPE_INTEGER, .flags = OPTF_TAKES_ARG, .u = {.dst_ptr = &var}},
        {},
    };
    static const OptionEntry func_with_offset[] = {
        {.name = "x", .type = OPT_TYPE_FUNC, .flags = OPTF_CTX_OFFSET | OPTF_INPUT,
         .u = {.func_arg = set_log_level}},
        {},
    };
    char arg0[] = "t";
    char *argv[] = {arg0, nullptr};
    EXPECT_DEATH(prescan_cmdline(1, argv, per_file_without_kind),
                 "Assertion po->flags & \\(\\(1 << 11\\) \\| \\(1 << 12\\) \\| \\(1 << 15\\)\\) "
                 "failed at clikit/cmdutils:[0-9]+");
    EXPECT_DEATH(prescan_cmdline(1, argv, value_with_takes_arg),
                 "Assertion \\(po->type == OPT_TYPE_FUNC\\) \\|\\| !\\(po->flags & \\(1 << 0\\)\\) "
                 "failed at clikit/cmdutils:[0-9]+");
    EXPECT_DEATH(prescan_cmdline(1, argv, func_with_offset),
                 "Assertion !\\(po->flags & \\(\\(1 << 8\\) \\| \\(1 << 9\\)\\)\\) "
                 "failed at clikit/cmdutils:[0-9]+");
}

TEST(Preamble, HideBannerOnlyInPlainForm)
{
    static const OptionEntry table[] = {CLIKIT_COMMON_OPTIONS, {}};
    char a0[] = "t", a1[] = "-nohide_banner", a2[] = "-hide_banner";
    char *negated[] = {a0, a1, nullptr};
    banner_hidden = 0;
    prescan_cmdline(2, negated, table);
    EXPECT_EQ(banner_hidden, 0);
    char *plain[] = {a0, a2, nullptr};
    prescan_cmdline(2, plain, table);
    EXPECT_EQ(banner_hidden, 1);
    banner_hidden = 0;
}

} // namespace

namespace {

TEST(CommonRows, ThirtyTwoInTheCommonOrder)
{
    static const OptionEntry table[] = {CLIKIT_COMMON_OPTIONS, {}};
    const char *names[] = {"L", "license", "h", "?", "help", "-help", "version", "buildconf",
                           "formats", "muxers", "demuxers", "devices", "codecs", "decoders",
                           "encoders", "bsfs", "protocols", "filters", "pix_fmts", "layouts",
                           "sample_fmts", "dispositions", "colors", "loglevel", "v", "report",
                           "max_alloc", "cpuflags", "cpucount", "hide_banner", "sources", "sinks"};
    static_assert(std::size(table) == CLIKIT_NB_COMMON_OPTIONS + 1);
    for (int i = 0; i < CLIKIT_NB_COMMON_OPTIONS; i++)
        EXPECT_STREQ(table[i].name, names[i]);
    EXPECT_EQ(table[CLIKIT_NB_COMMON_OPTIONS].name, nullptr);
    // "--help" reaches the "-help" row.
    EXPECT_STREQ(find_option_entry(table, "-help")->name, "-help");
}

} // namespace
