// Storing option values, single-option and flat parsing, routing to the
// library option classes, and the small array and number helpers.
#include "clikit/cmdutils.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using test_support::LogCapture;

namespace {

struct Ctx {
    int32_t flag;
    char *name;
    int32_t count;
    int64_t big;
    float ratio;
    double gain;
    int64_t start;
    SpecValueList codec;
    SpecValueList frames;
    SpecValueList autorotate;
    SpecValueList start_at;
    SpecValueList metadata;
    SpecValueList shown;
};

int g_yes = 0;
std::vector<std::string> g_calls;

int record_handler(void *, const char *opt, const char *arg)
{
    g_calls.push_back(std::string(opt) + "=" + (arg ? arg : "(null)"));
    return 0;
}

int failing_handler(void *, const char *, const char *)
{
    return AVERROR(EINVAL);
}

extern const OptionEntry kTable[];

// Parses "codec:v" like the user had typed it.
int vcodec_handler(void *ctx, const char *, const char *arg)
{
    return parse_one_option(ctx, "codec:v", arg, kTable);
}

const char *const kCodecAlts[] = {"c", "vcodec", nullptr};

#define CTX(field) {.off = offsetof(Ctx, field)}

const OptionEntry kTable[] = {
    {.name = "h", .type = OPT_TYPE_FUNC, .flags = OPTF_EXIT, .u = {.func_arg = record_handler},
     .help = "show help"},
    {.name = "-help", .type = OPT_TYPE_FUNC, .flags = OPTF_EXIT,
     .u = {.func_arg = record_handler}, .help = "show help"},
    {.name = "y", .type = OPT_TYPE_BOOLEAN, .u = {.dst_ptr = &g_yes}, .help = "overwrite"},
    {.name = "flag", .type = OPT_TYPE_BOOLEAN, .flags = OPTF_CTX_OFFSET, .u = CTX(flag),
     .help = "a flag"},
    {.name = "name", .type = OPT_TYPE_STRING, .flags = OPTF_CTX_OFFSET, .u = CTX(name),
     .help = "a name"},
    {.name = "count", .type = OPT_TYPE_INTEGER, .flags = OPTF_CTX_OFFSET, .u = CTX(count),
     .help = "a count"},
    {.name = "big", .type = OPT_TYPE_INTEGER64, .flags = OPTF_CTX_OFFSET, .u = CTX(big),
     .help = "a big count"},
    {.name = "ratio", .type = OPT_TYPE_FLOAT32, .flags = OPTF_CTX_OFFSET, .u = CTX(ratio),
     .help = "a ratio"},
    {.name = "gain", .type = OPT_TYPE_FLOAT64, .flags = OPTF_CTX_OFFSET, .u = CTX(gain),
     .help = "a gain"},
    {.name = "ss", .type = OPT_TYPE_DURATION, .flags = OPTF_CTX_OFFSET, .u = CTX(start),
     .help = "start"},
    {.name = "codec", .type = OPT_TYPE_STRING,
     .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC | OPTF_ALT_NAMES,
     .u = CTX(codec), .help = "codec", .alias = {.alts = kCodecAlts}},
    {.name = "c", .type = OPT_TYPE_STRING,
     .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC | OPTF_CANON_NAME,
     .u = CTX(codec), .help = "codec", .alias = {.canon = "codec"}},
    {.name = "frames", .type = OPT_TYPE_INTEGER64,
     .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC, .u = CTX(frames),
     .help = "frames"},
    {.name = "autorotate", .type = OPT_TYPE_BOOLEAN,
     .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC, .u = CTX(autorotate),
     .help = "rotate"},
    {.name = "to", .type = OPT_TYPE_DURATION, .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC,
     .u = CTX(start_at), .help = "per-stream time"},
    {.name = "metadata", .type = OPT_TYPE_STRING, .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC,
     .u = CTX(metadata), .help = "metadata"},
    {.name = "show", .type = OPT_TYPE_STRING, .flags = OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_EXIT,
     .u = CTX(shown), .help = "informational, per stream"},
    {.name = "vcodec", .type = OPT_TYPE_FUNC, .flags = OPTF_TAKES_ARG,
     .u = {.func_arg = vcodec_handler}, .help = "alias"},
    {.name = "report", .type = OPT_TYPE_FUNC, .u = {.func_arg = record_handler}, .help = "report"},
    {.name = "fail", .type = OPT_TYPE_FUNC, .flags = OPTF_TAKES_ARG,
     .u = {.func_arg = failing_handler}, .help = "fails"},
    {.name = "init_hw_device", .type = OPT_TYPE_FUNC, .flags = OPTF_TAKES_ARG,
     .u = {.func_arg = failing_handler}, .help = "device"},
    {},
};

// Context owner: frees what the parser stored.
struct OwnedCtx : Ctx {
    OwnedCtx() : Ctx{} {}
    ~OwnedCtx()
    {
        av_freep(&name);
        for (SpecValueList *l : {&codec, &frames, &autorotate, &start_at, &metadata, &shown})
            free_spec_value_list(l);
    }
};

class OptionParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_yes = 0;
    }
    void TearDown() override { free_lib_opts(); }
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    OwnedCtx ctx;
};

std::string temp_file(const std::string &content)
{
    char path[] = "/tmp/clikit_optXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

TEST_F(OptionParse, LookupMatchesWholeNameOrNameWithSpecifier)
{
    struct Case {
        const char *typed;
        const char *row;  // null: the terminating row
    } cases[] = {
        {"c", "c"},         {"c:v", "c"},          {"codec", "codec"}, {"codec:a:0", "codec"},
        {"/name", "name"},  {"co", nullptr},       {"cx", nullptr},    {"-help", "-help"},
        {"help", nullptr},  {"//name", nullptr},   {"", nullptr},
    };
    for (const Case &c : cases) {
        const OptionEntry *po = find_option_entry(kTable, c.typed);
        if (c.row)
            EXPECT_STREQ(po->name, c.row) << c.typed;
        else
            EXPECT_EQ(po->name, nullptr) << c.typed;
    }
}

TEST_F(OptionParse, StoresEachTypeAndRefusesBadNumbers)
{
    struct Case {
        const char *opt, *value;
        int ret;
        const char *message;  // expected log text on failure
    } cases[] = {
        {"count", "42", 0, nullptr},
        {"count", "-2147483648", 0, nullptr},
        {"count", "1k", 0, nullptr},
        {"count", "1.5", AVERROR(EINVAL), "Expected int64 for count but found 1.5\n"},
        {"count", "2147483648", AVERROR(EINVAL),
         "The value for count was 2147483648 which is not within -2147483648.000000 - "
         "2147483647.000000\n"},
        {"count", "12abc", AVERROR(EINVAL), "Expected number for count but found: 12abc\n"},
        {"count", "nan", AVERROR(EINVAL), "which is not within"},
        {"big", "9007199254740993", 0, nullptr},
        {"big", "0x20000000000001", 0, nullptr},
        {"big", "-0x8000000000000000", 0, nullptr},
        {"big", "0x8000000000000000", AVERROR(EINVAL), "Expected int64 for big"},
        {"big", "9223372036854775807", 0, nullptr},
        {"big", "9223372036854775808", AVERROR(EINVAL),
         "Expected int64 for big but found 9223372036854775808\n"},
        {"big", "9223372036854777856", AVERROR(EINVAL), "The value for big was 9223372036854777856"},
        {"big", "-9223372036854775809", AVERROR(EINVAL),
         "Expected int64 for big but found -9223372036854775809\n"},
        {"big", "1e19", AVERROR(EINVAL), "The value for big was 1e19"},
        {"ratio", "0.25", 0, nullptr},
        {"ratio", "x", AVERROR(EINVAL), "Expected number for ratio but found: x\n"},
        {"gain", "1e-3", 0, nullptr},
        {"ss", "1:02.5", 0, nullptr},
        {"ss", "abc", AVERROR(EINVAL), "Invalid duration for option ss: abc\n"},
        {"name", "first", 0, nullptr},
        {"name", "second", 0, nullptr},
    };
    for (const Case &c : cases) {
        log.clear();
        const OptionEntry *po = find_option_entry(kTable, c.opt);
        int ret = store_option_value(&ctx, po, c.opt, c.value, kTable);
        EXPECT_EQ(ret, c.ret) << c.opt << " " << c.value;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << log.text();
        }
    }
    EXPECT_EQ(ctx.count, 1000);
    EXPECT_EQ(ctx.big, INT64_MAX);
    EXPECT_FLOAT_EQ(ctx.ratio, 0.25f);
    EXPECT_DOUBLE_EQ(ctx.gain, 0.001);
    EXPECT_EQ(ctx.start, 62500000);
    EXPECT_STREQ(ctx.name, "second");

    // Exactly, not through a double.
    store_option_value(&ctx, find_option_entry(kTable, "big"), "big", "9007199254740993", kTable);
    EXPECT_EQ(ctx.big, 9007199254740993LL);
    store_option_value(&ctx, find_option_entry(kTable, "big"), "big", "0x20000000000001", kTable);
    EXPECT_EQ(ctx.big, 0x20000000000001LL);
    store_option_value(&ctx, find_option_entry(kTable, "big"), "big", "0x7fffffffffffffff", kTable);
    EXPECT_EQ(ctx.big, INT64_MAX);
}

TEST_F(OptionParse, ValueFromFileWithSlashKey)
{
    std::string path = temp_file("text from a file\n");
    EXPECT_EQ(parse_one_option(&ctx, "/name", path.c_str(), kTable), 1);
    EXPECT_STREQ(ctx.name, "text from a file\n");

    EXPECT_EQ(parse_one_option(&ctx, "/codec:v", path.c_str(), kTable), 1);
    ASSERT_EQ(ctx.codec.nb_opt, 1);
    EXPECT_STREQ(ctx.codec.opt[0].specifier, "v");
    EXPECT_STREQ(ctx.codec.opt[0].u.str, "text from a file\n");

    EXPECT_EQ(store_option_value(&ctx, find_option_entry(kTable, "flag"), "/flag", path.c_str(),
                                 kTable),
              AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Requested to load an argument from file for an option 'flag' which does "
                        "not take an argument\n",
                        AV_LOG_FATAL));

    std::remove(path.c_str());
    log.clear();
    EXPECT_EQ(parse_one_option(&ctx, "/name", path.c_str(), kTable), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Error reading the value for option 'name' from file: " + path + "\n"));
    EXPECT_STREQ(ctx.name, "text from a file\n");
}

TEST_F(OptionParse, PerSpecListsKeepOrderSpecifiersAndCanonicalRow)
{
    EXPECT_EQ(parse_one_option(&ctx, "c:v", "mpeg4", kTable), 1);
    EXPECT_EQ(parse_one_option(&ctx, "codec", "copy", kTable), 1);
    EXPECT_EQ(parse_one_option(&ctx, "vcodec", "h264", kTable), 1);
    EXPECT_EQ(parse_one_option(&ctx, "c:a:1", "aac", kTable), 1);
    ASSERT_EQ(ctx.codec.nb_opt, 4);
    const char *specs[] = {"v", "", "v", "a:1"};
    const char *values[] = {"mpeg4", "copy", "h264", "aac"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(ctx.codec.opt[i].specifier, specs[i]);
        EXPECT_STREQ(ctx.codec.opt[i].u.str, values[i]);
    }
    EXPECT_EQ(ctx.codec.opt[0].stream_spec.media_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(ctx.codec.opt[1].stream_spec.media_type, AVMEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(ctx.codec.opt[3].stream_spec.idx, 1);
    EXPECT_EQ(ctx.codec.type, OPT_TYPE_STRING);
    ASSERT_NE(ctx.codec.opt_canon, nullptr);
    EXPECT_STREQ(ctx.codec.opt_canon->name, "codec");

    // A bad stream specifier is an error and leaves the list as it was.
    log.clear();
    EXPECT_EQ(parse_one_option(&ctx, "c:1:a", "x", kTable), AVERROR(EINVAL));
    EXPECT_EQ(ctx.codec.nb_opt, 4);
    EXPECT_TRUE(log.contains("Trailing garbage at the end of a stream specifier: :a\n"));

    // Booleans and integers are recorded as int, durations as int64.
    EXPECT_EQ(parse_one_option(&ctx, "autorotate:v", nullptr, kTable), 0);
    EXPECT_EQ(parse_one_option(&ctx, "noautorotate", nullptr, kTable), 0);
    ASSERT_EQ(ctx.autorotate.nb_opt, 2);
    EXPECT_EQ(ctx.autorotate.type, OPT_TYPE_INTEGER);
    EXPECT_EQ(ctx.autorotate.opt[0].u.i, 1);
    EXPECT_EQ(ctx.autorotate.opt[1].u.i, 0);
    EXPECT_EQ(parse_one_option(&ctx, "to:1", "2.5", kTable), 1);
    EXPECT_EQ(ctx.start_at.type, OPT_TYPE_INTEGER64);
    EXPECT_EQ(ctx.start_at.opt[0].u.i64, 2500000);
    EXPECT_STREQ(ctx.start_at.opt[0].specifier, "1");
    EXPECT_EQ(parse_one_option(&ctx, "frames:v", "1.5", kTable), AVERROR(EINVAL));
    EXPECT_EQ(ctx.frames.nb_opt, 0);

    // Specifiers of rows without OPTF_STREAM_SPEC are kept as text only.
    EXPECT_EQ(parse_one_option(&ctx, "metadata:s:a:0", "language=eng", kTable), 1);
    EXPECT_STREQ(ctx.metadata.opt[0].specifier, "s:a:0");
    EXPECT_EQ(ctx.metadata.opt[0].stream_spec.media_type, 0);

    // An informational row still records the type its values are freed by.
    EXPECT_EQ(parse_one_option(&ctx, "show:v", "streams", kTable), AVERROR_EXIT);
    ASSERT_EQ(ctx.shown.nb_opt, 1);
    EXPECT_EQ(ctx.shown.type, OPT_TYPE_STRING);
    EXPECT_STREQ(ctx.shown.opt[0].u.str, "streams");
}

TEST_F(OptionParse, ParseOneOptionBooleansNegationAndMissingArguments)
{
    EXPECT_EQ(parse_one_option(&ctx, "flag", "ignored", kTable), 0);
    EXPECT_EQ(ctx.flag, 1);
    EXPECT_EQ(parse_one_option(&ctx, "noflag", "ignored", kTable), 0);
    EXPECT_EQ(ctx.flag, 0);
    EXPECT_EQ(parse_one_option(&ctx, "no/flag", nullptr, kTable), 0);
    EXPECT_EQ(ctx.flag, 0);
    // The "no" form of a non-boolean row stores the given value into that row.
    EXPECT_EQ(parse_one_option(&ctx, "nocount", "5", kTable), 1);
    EXPECT_EQ(ctx.count, 5);

    EXPECT_EQ(parse_one_option(&ctx, "name", nullptr, kTable), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Missing argument for option 'name'\n", AV_LOG_ERROR));

    // Informational rows: optional argument, then the exit code.
    EXPECT_EQ(parse_one_option(&ctx, "h", "long", kTable), AVERROR_EXIT);
    EXPECT_EQ(parse_one_option(&ctx, "-help", nullptr, kTable), AVERROR_EXIT);
    EXPECT_EQ(parse_one_option(&ctx, "report", "next", kTable), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"h=long", "-help=(null)", "report=next"}));

    log.clear();
    EXPECT_EQ(parse_one_option(&ctx, "fail", "v", kTable), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Failed to set value 'v' for option 'fail': Invalid argument\n"));
    log.clear();
    EXPECT_EQ(parse_one_option(&ctx, "init_hw_device", "list", kTable), AVERROR(EINVAL));
    EXPECT_FALSE(log.contains("Failed to set value"));
}

TEST_F(OptionParse, UnknownNamesGoToTheLibraryClasses)
{
    EXPECT_EQ(parse_one_option(&ctx, "b:v", "1M", kTable), 1);
    EXPECT_EQ(parse_one_option(&ctx, "nob", "2M", kTable), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Failed to set value '2M' for option 'nob': Option not found\n"));
    EXPECT_EQ(parse_one_option(&ctx, "zzz", nullptr, kTable), AVERROR(EINVAL));
    const AVDictionaryEntry *e = av_dict_get(lib_codec_opts, "b:v", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "1M");
}

TEST_F(OptionParse, RouteAvoptionPicksTheClass)
{
    struct Case {
        const char *name, *value;
        int ret;
        AVDictionary **dict;  // where it must land (null: nowhere)
    } cases[] = {
        {"b:v", "1M", 0, &lib_codec_opts},
        {"vb", "2M", 0, &lib_codec_opts},          // known to the codec class as b
        {"probesize", "32", 0, &lib_format_opts},
        {"sws_flags", "bicubic", 0, &lib_scale_opts},
        {"dither_method", "triangular", 0, &lib_resample_opts},
        {"srcw", "10", AVERROR(EINVAL), nullptr},
        {"nothing_knows_me", "1", AVERROR_OPTION_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(route_avoption(nullptr, c.name, c.value), c.ret) << c.name;
        if (c.dict) {
            const AVDictionaryEntry *e = av_dict_get(*c.dict, c.name, nullptr, 0);
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_STREQ(e->value, c.value);
        }
    }
    EXPECT_TRUE(log.contains("Directly using swscale dimensions/format options is not supported, please "
                        "use the -s or -pix_fmt options\n",
                        AV_LOG_ERROR));

    // An option both layers know lands in both.
    EXPECT_EQ(route_avoption(nullptr, "strict", "experimental"), 0);
    EXPECT_NE(av_dict_get(lib_codec_opts, "strict", nullptr, 0), nullptr);
    EXPECT_NE(av_dict_get(lib_format_opts, "strict", nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("Routing option strict to both codec and muxer layer\n", AV_LOG_VERBOSE));

    // Flags values with a sign are appended, others replace.
    route_avoption(nullptr, "flags", "+bitexact");
    route_avoption(nullptr, "flags", "+global_header");
    EXPECT_STREQ(av_dict_get(lib_codec_opts, "flags", nullptr, 0)->value, "+bitexact+global_header");
    route_avoption(nullptr, "flags", "low_delay");
    EXPECT_STREQ(av_dict_get(lib_codec_opts, "flags", nullptr, 0)->value, "low_delay");

    // "debug" also raises the log level.
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(route_avoption(nullptr, "debug", "1"), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
}

int collect_positional(void *, const char *arg)
{
    g_calls.push_back(arg);
    return std::string(arg) == "stop" ? AVERROR(EINVAL) : 0;
}

TEST_F(OptionParse, FlatCommandLine)
{
    const char *args[] = {"prog", "-y",   "in.mp4", "-count", "7",     "-b", "300k",
                          "-",    "--",   "-name",  "x",      "-count", "8", nullptr};
    EXPECT_EQ(parse_flat_cmdline(&ctx, 13, const_cast<char **>(args), kTable, collect_positional), 0);
    EXPECT_EQ(g_yes, 1);
    EXPECT_EQ(ctx.count, 7);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"in.mp4", "-", "-name", "x", "-count", "8"}));
    EXPECT_NE(av_dict_get(lib_codec_opts, "b", nullptr, 0), nullptr);

    g_calls.clear();
    const char *stop[] = {"prog", "a", "stop", "b", nullptr};
    EXPECT_EQ(parse_flat_cmdline(&ctx, 4, const_cast<char **>(stop), kTable, collect_positional),
              AVERROR(EINVAL));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "stop"}));

    const char *bad[] = {"prog", "-count", "x", "after", nullptr};
    EXPECT_EQ(parse_flat_cmdline(&ctx, 4, const_cast<char **>(bad), kTable, nullptr), AVERROR(EINVAL));
    const char *help[] = {"prog", "--help", nullptr};
    EXPECT_EQ(parse_flat_cmdline(&ctx, 2, const_cast<char **>(help), kTable, nullptr), AVERROR_EXIT);
}

TEST_F(OptionParse, ArgvFindOption)
{
    const char *args[] = {"prog", "-name", "-report", "file", "-b", "-y", "-nohide_banner",
                          "-loglevel", "debug", "-c:v", "x", nullptr};
    static const OptionEntry table[] = {
        {.name = "name", .type = OPT_TYPE_STRING, .u = {.dst_ptr = nullptr}},
        {.name = "report", .type = OPT_TYPE_FUNC},
        {.name = "loglevel", .type = OPT_TYPE_FUNC, .flags = OPTF_TAKES_ARG},
        {.name = "hide_banner", .type = OPT_TYPE_BOOLEAN},
        {.name = "c", .type = OPT_TYPE_STRING},
        {.name = "y", .type = OPT_TYPE_BOOLEAN},
        {},
    };
    char **argv = const_cast<char **>(args);
    EXPECT_EQ(argv_find_option(11, argv, table, "report"), 0);  // taken as the value of -name
    EXPECT_EQ(argv_find_option(11, argv, table, "y"), 0);       // unknown -b steps over -y
    EXPECT_EQ(argv_find_option(11, argv, table, "hide_banner"), 6);
    EXPECT_EQ(argv_find_option(11, argv, table, "loglevel"), 7);
    EXPECT_EQ(argv_find_option(11, argv, table, "c"), 9);
    EXPECT_EQ(argv_find_option(11, argv, table, "b"), 4);
    EXPECT_EQ(argv_find_option(11, argv, table, "v"), 0);
}

TEST_F(OptionParse, ParseRangedNumber)
{
    struct Case {
        const char *text;
        OptionValueType type;
        double min, max;
        int ok;
        const char *message;
    } cases[] = {
        {"10", OPT_TYPE_INTEGER, 0, 100, 1, nullptr},
        {"1.5", OPT_TYPE_FLOAT64, 0, 2, 1, nullptr},
        {"1.5", OPT_TYPE_INTEGER, 0, 2, 0, "Expected int for x but found 1.5\n"},
        {"1.5", OPT_TYPE_INTEGER64, 0, 2, 0, "Expected int64 for x but found 1.5\n"},
        {"5e9", OPT_TYPE_INTEGER, 0, 1e10, 0, "Expected int for x but found 5e9\n"},
        {"5e9", OPT_TYPE_INTEGER64, 0, 1e10, 1, nullptr},
        {"101", OPT_TYPE_INTEGER, 0, 100, 0,
         "The value for x was 101 which is not within 0.000000 - 100.000000\n"},
        {"3x", OPT_TYPE_INTEGER, 0, 100, 0, "Expected number for x but found: 3x\n"},
        {"1e30", OPT_TYPE_INTEGER64, -INFINITY, INFINITY, 0, "Expected int64 for x"},
    };
    for (const Case &c : cases) {
        log.clear();
        double out = -1;
        int ret = parse_ranged_number("x", c.text, c.type, c.min, c.max, &out);
        EXPECT_EQ(ret, c.ok ? 0 : AVERROR(EINVAL)) << c.text;
        if (c.ok)
            EXPECT_DOUBLE_EQ(out, av_strtod(c.text, nullptr));
        else
            EXPECT_TRUE(log.contains(c.message, AV_LOG_FATAL)) << log.text();
    }
}

TEST_F(OptionParse, GrowZeroedArrayAndAppendElement)
{
    int *arr = nullptr;
    int count = 0;
    ASSERT_EQ(grow_zeroed_array(reinterpret_cast<void **>(&arr), sizeof(int), &count, 3), 0);
    EXPECT_EQ(count, 3);
    arr[0] = 5;
    ASSERT_EQ(grow_zeroed_array(reinterpret_cast<void **>(&arr), sizeof(int), &count, 6), 0);
    EXPECT_EQ(arr[0], 5);
    for (int i = 1; i < 6; i++)
        EXPECT_EQ(arr[i], 0);
    EXPECT_EQ(grow_zeroed_array(reinterpret_cast<void **>(&arr), sizeof(int), &count, 2), 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(grow_zeroed_array(reinterpret_cast<void **>(&arr), 1 << 20, &count, 2048),
              AVERROR(ERANGE));
    EXPECT_TRUE(log.contains("Array too big.\n", AV_LOG_ERROR));
    EXPECT_EQ(count, 6);
    av_freep(&arr);

    struct Elem {
        int a;
        double b;
    };
    Elem **elems = nullptr;
    int nb = 0;
    for (int i = 0; i < 3; i++) {
        auto *e = static_cast<Elem *>(append_new_element(reinterpret_cast<void ***>(&elems),
                                                         sizeof(Elem), &nb));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->a, 0);
        e->a = i;
    }
    ASSERT_EQ(nb, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(elems[i]->a, i);
        av_freep(&elems[i]);
    }
    av_freep(&elems);
}

// A table whose first rows are the 32 common rows, as the programs' tables are.
int g_hide = 0;
const OptionEntry kProgramTable[] = {
#define INFO(n) {.name = n, .type = OPT_TYPE_FUNC, .flags = OPTF_EXIT, .u = {.func_arg = record_handler}}
#define ARGF(n) {.name = n, .type = OPT_TYPE_FUNC, .flags = OPTF_TAKES_ARG, .u = {.func_arg = record_handler}}
    INFO("L"), INFO("license"), INFO("h"), INFO("?"), INFO("help"), INFO("-help"), INFO("version"),
    INFO("buildconf"), INFO("formats"), INFO("muxers"), INFO("demuxers"), INFO("devices"),
    INFO("codecs"), INFO("decoders"), INFO("encoders"), INFO("bsfs"), INFO("protocols"),
    INFO("filters"), INFO("pix_fmts"), INFO("layouts"), INFO("sample_fmts"), INFO("dispositions"),
    INFO("colors"), ARGF("loglevel"), ARGF("v"),
    {.name = "report", .type = OPT_TYPE_FUNC, .u = {.func_arg = record_handler}},
    ARGF("max_alloc"), ARGF("cpuflags"), ARGF("cpucount"),
    {.name = "hide_banner", .type = OPT_TYPE_BOOLEAN, .u = {.dst_ptr = &g_hide}},
    INFO("sources"), INFO("sinks"),
    ARGF("vf"), ARGF("vcodec"), ARGF("f"),
    {},
#undef INFO
#undef ARGF
};

TEST_F(OptionParse, CommonRowsFirst)
{
    const char *args[] = {"prog", "-hide_banner", "-v", "debug", "-vf", "scale", "-report",
                          "-cpuflags", "-sse", "-vcodec", "h264", "-f", "mp4", "-sinks", nullptr};
    EXPECT_EQ(parse_flat_cmdline(nullptr, 14, const_cast<char **>(args), kProgramTable, nullptr),
              AVERROR_EXIT);
    EXPECT_EQ(g_hide, 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"v=debug", "vf=scale", "report=-cpuflags",
                                                 "cpuflags=-sse", "vcodec=h264", "f=mp4",
                                                 "sinks=(null)"}));
    g_calls.clear();
    const char *help[] = {"prog", "-?", "-nohide_banner", nullptr};
    EXPECT_EQ(parse_flat_cmdline(nullptr, 2, const_cast<char **>(help), kProgramTable, nullptr),
              AVERROR_EXIT);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"?=(null)"}));
    // The program name is argv[0]: "-?" is not read here.
    EXPECT_EQ(parse_flat_cmdline(nullptr, 2, const_cast<char **>(help) + 1, kProgramTable, nullptr), 0);
    EXPECT_EQ(g_hide, 0);
    EXPECT_EQ(argv_find_option(3, const_cast<char **>(help), kProgramTable, "hide_banner"), 2);
}

TEST(OptionParseDeathTest, BrokenRowsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const OptionEntry no_handler = {.name = "x", .type = OPT_TYPE_FUNC,
                                           .flags = OPTF_TAKES_ARG};
    EXPECT_DEATH(store_option_value(nullptr, &no_handler, "x", "1", nullptr),
                 "Assertion po->type == OPT_TYPE_FUNC && po->u.func_arg failed at clikit/cmdutils:");
    // A context row stored without a context.
    EXPECT_DEATH(parse_one_option(nullptr, "count", "1", kTable), "Assertion optctx failed");
}

} // namespace
