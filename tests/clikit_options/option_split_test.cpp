// Splitting a command line into the global group and per-file groups, and
// applying the groups.
#include "clikit/cmdutils.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

using test_support::LogCapture;

namespace {

// Destination for per-file rows: the table records each field's offset, so one table can fill a
// separate instance for every file. It must stay a plain standard-layout struct for offsetof to be
// valid.
struct FileCtx {
    SpecValueList codec;
    SpecValueList frames;
    SpecValueList metadata;
    int64_t start;
    char *format;
    int32_t shortest;
};

// Targets outside any file context, shared by the whole process; the fixture resets them before
// each test so that one test's writes cannot satisfy another.
int g_overwrite = 0;
int g_help_calls = 0;
const char *g_help_arg = nullptr;

// Keeps the pointer rather than a copy, so g_help_arg is usable only while the argument string
// lives. The argument can be null, since a row with OPTF_EXIT may end the command line.
int help_handler(void *, const char *, const char *arg)
{
    g_help_calls++;
    g_help_arg = arg;
    return 0;
}

// Fills the offset member of the row's union, so it belongs only in rows that also carry
// OPTF_CTX_OFFSET; rows such as "y" use dst_ptr instead.
#define FCTX(field) {.off = offsetof(FileCtx, field)}

// Common rows first (as the programs' tables have), then the program's own.
const OptionEntry kTable[] = {
    {.name = "h", .type = OPT_TYPE_FUNC, .flags = OPTF_EXIT, .u = {.func_arg = help_handler},
     .help = "show help"},
    {.name = "y", .type = OPT_TYPE_BOOLEAN, .u = {.dst_ptr = &g_overwrite},
     .help = "overwrite output files"},
    {.name = "c", .type = OPT_TYPE_STRING,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC | OPTF_INPUT |
              OPTF_OUTPUT | OPTF_DECODER,
     .u = FCTX(codec), .help = "codec", .argname = "codec"},
    {.name = "frames", .type = OPT_TYPE_INTEGER64,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_STREAM_SPEC | OPTF_OUTPUT,
     .u = FCTX(frames), .help = "set the number of frames to output", .argname = "number"},
    {.name = "metadata", .type = OPT_TYPE_STRING,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_PER_SPEC | OPTF_OUTPUT,
     .u = FCTX(metadata), .help = "add metadata", .argname = "key=value"},
    {.name = "ss", .type = OPT_TYPE_DURATION,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_INPUT | OPTF_OUTPUT, .u = FCTX(start),
     .help = "start time"},
    {.name = "f", .type = OPT_TYPE_STRING,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_INPUT | OPTF_OUTPUT, .u = FCTX(format),
     .help = "force container format"},
    {.name = "shortest", .type = OPT_TYPE_BOOLEAN,
     .flags = OPTF_PER_FILE | OPTF_CTX_OFFSET | OPTF_OUTPUT, .u = FCTX(shortest),
     .help = "finish with the shortest input"},
    {.name = "threads_max", .type = OPT_TYPE_INTEGER, .u = {.dst_ptr = nullptr},
     .help = "not a boolean"},
    {},
};

// The order here fixes the indexes used with Split::list(): 0 is outputs, 1 is inputs, 2 is
// decoders. The output kind has a null separator because a bare file name closes its group, while
// "-i" and "-dec" close theirs with an argument.
const OptionGroupKind kKinds[] = {
    {"output url", nullptr, OPTF_OUTPUT},
    {"input url", "i", OPTF_INPUT},
    {"loopback decoder", "dec", OPTF_DECODER},
};

// Owns one split result. The tests call run() once per instance, and groups reached through list()
// are valid only while the instance lives.
struct Split {
    SplitCmdline s{};
    ~Split() { free_split_cmdline(&s); }
    int run(std::vector<const char *> args)
    {
        // Puts a program name in slot 0, as in a real argv, so callers pass just the arguments.
        args.insert(args.begin(), "vidra");
        // The pointer array is kept in a member so that it outlives this call. The closing null
        // follows the argv convention and is not counted, because the size passed comes from args.
        argv = args;
        argv.push_back(nullptr);
        return split_cmdline_groups(&s, static_cast<int>(args.size()), const_cast<char **>(argv.data()),
                                    kTable, kKinds, 3);
    }
    const ParsedGroupList &list(int kind) const { return s.group_lists[kind]; }
    std::vector<const char *> argv;
};

std::string keys_of(const ParsedGroup &g)
{
    std::string r;
    // Joins options in stored order, for example "noshortest=0 metadata=x=y". A null value is
    // printed as "(null)" because appending a null pointer to a std::string is undefined.
    for (int i = 0; i < g.nb_opts; i++)
        r += std::string(i ? " " : "") + g.opts[i].key + "=" + (g.opts[i].val ? g.opts[i].val : "(null)");
    return r;
}

std::string dict_text(const AVDictionary *d)
{
    std::string r;
    // A null cursor starts the iteration at the first entry, and each returned entry is the cursor
    // for the next call. A null dictionary yields an empty string.
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(d, e)))
        r += std::string(r.empty() ? "" : " ") + e->key + "=" + e->value;
    return r;
}

class OptionSplit : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_help_calls = 0;
        g_help_arg = nullptr;
        g_overwrite = 0;
    }
    // Trace level is more verbose than debug, so the debug messages checked below are not filtered
    // out.
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
};

TEST_F(OptionSplit, GroupsPerFileWithTheirLibraryOptions)
{
    Split sp;
    ASSERT_EQ(sp.run({"-y", "-c:v", "mpeg4", "-probesize", "32", "-i", "in.wav", "-g:v", "50",
                      "-frames:v", "10", "-sws_flags", "bicubic", "out.mkv", "-dec", "0:0",
                      "-noshortest", "-metadata", "x=y"}),
              0);
    // "-y" stands among the input's options but lands here, since its row lacks OPTF_PER_FILE. A
    // boolean given without a value is stored as "1".
    EXPECT_EQ(keys_of(sp.s.global_group), "y=1");
    EXPECT_STREQ(sp.s.global_group.arg, "");
    EXPECT_STREQ(sp.s.global_group.kind->name, "global");
    ASSERT_EQ(sp.s.nb_group_lists, 3);

    const ParsedGroupList &in = sp.list(1);
    ASSERT_EQ(in.nb_groups, 1);
    EXPECT_EQ(in.kind, &kKinds[1]);
    EXPECT_STREQ(in.groups[0].arg, "in.wav");
    EXPECT_EQ(keys_of(in.groups[0]), "c:v=mpeg4");
    // "-probesize" has no table row, so it goes to the library dictionaries and not to the group's
    // own options.
    EXPECT_EQ(dict_text(in.groups[0].format_opts), "probesize=32");
    EXPECT_EQ(in.groups[0].codec_opts, nullptr);

    const ParsedGroupList &out = sp.list(0);
    ASSERT_EQ(out.nb_groups, 1);
    EXPECT_STREQ(out.groups[0].arg, "out.mkv");
    // "-g:v", "-frames:v" and "-sws_flags" come after in.wav, so they belong to the next file,
    // out.mkv, and split three ways: library codec option, table option, scaler option.
    EXPECT_EQ(keys_of(out.groups[0]), "frames:v=10");
    EXPECT_EQ(dict_text(out.groups[0].codec_opts), "g:v=50");
    EXPECT_EQ(dict_text(out.groups[0].scale_opts), "sws_flags=bicubic");
    EXPECT_EQ(out.groups[0].kind, &kKinds[0]);

    const ParsedGroupList &dec = sp.list(2);
    ASSERT_EQ(dec.nb_groups, 1);
    EXPECT_STREQ(dec.groups[0].arg, "0:0");
    EXPECT_EQ(dec.groups[0].nb_opts, 0);

    // Options after the last file are kept but not applied, with one warning.
    EXPECT_EQ(keys_of(sp.s.cur_group), "noshortest=0 metadata=x=y");
    EXPECT_EQ(lib_codec_opts, nullptr);
    std::string warn = "Trailing option(s) found in the command: may be ignored.\n";
    std::string all = log.text(AV_LOG_WARNING);
    EXPECT_NE(all.find(warn), std::string::npos);
    // The first and last occurrence coincide only if the warning was logged exactly once.
    EXPECT_EQ(all.find(warn), all.rfind(warn));
    EXPECT_TRUE(log.contains("Reading option '-c:v' ... matched as option 'c' (codec) with argument 'mpeg4'.\n"));
    EXPECT_TRUE(log.contains("Reading option '-i' ... matched as input url with argument 'in.wav'.\n"));
    EXPECT_TRUE(log.contains("Reading option '-g:v' ... matched as AVOption 'g:v' with argument '50'.\n"));
    EXPECT_TRUE(log.contains("Reading option 'out.mkv' ... matched as output url.\n"));
    // The "no" prefix is resolved to the "shortest" row with the value 0, while the stored key
    // remains "noshortest".
    EXPECT_TRUE(log.contains(" matched as option 'shortest' (finish with the shortest input) with argument 0.\n"));
}

TEST_F(OptionSplit, TrailingLibraryOptionsAloneAlsoWarn)
{
    Split sp;
    ASSERT_EQ(sp.run({"out.mkv", "-b:v", "1M"}), 0);
    EXPECT_TRUE(log.contains("Trailing option(s) found", AV_LOG_WARNING));
    Split quiet;
    // Drops the warning from the first split, which would otherwise fail the last check. "-y" is
    // global, so its position after the last file does not matter.
    log.clear();
    ASSERT_EQ(quiet.run({"out.mkv", "-y"}), 0);
    EXPECT_FALSE(log.contains("Trailing option(s) found"));
}

TEST_F(OptionSplit, FileNamesAfterDoubleDashAndBareDash)
{
    Split sp;
    // "-i" takes "-" as its argument. Each "--" makes only the next argument a file name, so
    // "-weird.mkv" is an output, yet the following "-y" is still an option, and the final pair
    // gives a file called "--".
    ASSERT_EQ(sp.run({"-i", "-", "--", "-weird.mkv", "-y", "-", "--", "--"}), 0);
    const ParsedGroupList &out = sp.list(0);
    ASSERT_EQ(out.nb_groups, 3);
    EXPECT_STREQ(out.groups[0].arg, "-weird.mkv");
    EXPECT_STREQ(out.groups[1].arg, "-");
    EXPECT_STREQ(out.groups[2].arg, "--");
    EXPECT_STREQ(sp.list(1).groups[0].arg, "-");
    EXPECT_EQ(keys_of(sp.s.global_group), "y=1");
}

TEST_F(OptionSplit, KeysKeepSlashAndSpecifierAndExitRowsTakeAnything)
{
    Split sp;
    ASSERT_EQ(sp.run({"-/metadata:s:0", "meta.txt", "-h", "-i", "out.mkv", "-h"}), 0);
    EXPECT_EQ(keys_of(sp.list(0).groups[0]), "/metadata:s:0=meta.txt");
    // The first "-h" consumes "-i" as its argument instead of opening an input, and the last one,
    // with nothing after it, gets null.
    EXPECT_EQ(keys_of(sp.s.global_group), "h=-i h=(null)");
}

TEST_F(OptionSplit, Errors)
{
    // The expected code depends on the lookup: a table option or separator lacking its argument
    // gives EINVAL, but "-b:v" without one is reported as unrecognized. "nothreads_max" is refused
    // because the "no" prefix works only on boolean rows.
    struct Case {
        std::vector<const char *> args;
        int ret;
        const char *message;
    } cases[] = {
        {{"out.mkv", "-i"}, AVERROR(EINVAL), "Missing argument for option 'i'.\n"},
        {{"-c:v"}, AVERROR(EINVAL), "Missing argument for option 'c:v'.\n"},
        {{"-zzz", "out.mkv"}, AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'zzz'.\n"},
        {{"out.mkv", "-b:v"}, AVERROR_OPTION_NOT_FOUND, "Unrecognized option 'b:v'.\n"},
        {{"-nothreads_max", "out.mkv"}, AVERROR_OPTION_NOT_FOUND,
         "Unrecognized option 'nothreads_max'.\n"},
        {{"-b:v", "1M", "-srcw", "5", "out.mkv"}, AVERROR(EINVAL),
         "Error parsing option 'srcw' with argument '5'.\n"},
    };
    for (const Case &c : cases) {
        // Without this, a message logged by an earlier row could satisfy a later one.
        log.clear();
        Split sp;  // freed after a failure too
        EXPECT_EQ(sp.run(c.args), c.ret) << c.message;
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << log.text(AV_LOG_ERROR);
    }
}

// Adds ownership without touching the layout. Keep it free of virtual functions, so that the
// offsets taken in FileCtx still hold from the address of this type.
struct OwnedFileCtx : FileCtx {
    // The base is zeroed first, giving empty lists and a null format; start then gets a marker for
    // "not set", because 0 is a valid start time.
    OwnedFileCtx() : FileCtx{} { start = AV_NOPTS_VALUE; }
    ~OwnedFileCtx()
    {
        free_spec_value_list(&codec);
        free_spec_value_list(&frames);
        free_spec_value_list(&metadata);
        av_freep(&format);
    }
};

TEST_F(OptionSplit, ApplyGroupsInOrderAndRefuseMisplacedOptions)
{
    Split sp;
    ASSERT_EQ(sp.run({"-y", "-f", "wav", "-ss", "1.5", "-c:a", "pcm_s16le", "-i", "in.wav",
                      "-c:v", "mpeg4", "-c", "copy", "-frames:v", "3", "-shortest", "out.mkv",
                      "-frames", "1", "-i", "in2.wav"}),
              0);
    // The global group holds just "-y", whose row points straight at g_overwrite, so no context is
    // needed.
    EXPECT_EQ(apply_group_options(nullptr, &sp.s.global_group, kTable), 0);
    EXPECT_EQ(g_overwrite, 1);

    {
        OwnedFileCtx in;
        ASSERT_EQ(apply_group_options(&in, &sp.list(1).groups[0], kTable), 0);
        EXPECT_STREQ(in.format, "wav");
        // Durations are stored in microseconds: 1.5 seconds becomes 1500000.
        EXPECT_EQ(in.start, 1500000);
        ASSERT_EQ(in.codec.nb_opt, 1);
        EXPECT_EQ(in.codec.opt[0].stream_spec.media_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_TRUE(log.contains("Parsing a group of options: input url in.wav.\n", AV_LOG_DEBUG));
        EXPECT_TRUE(log.contains("Applying option c:a (codec) with argument pcm_s16le.\n", AV_LOG_DEBUG));
        EXPECT_TRUE(log.contains("Successfully parsed a group of options.\n", AV_LOG_DEBUG));
    }
    {
        OwnedFileCtx out;
        ASSERT_EQ(apply_group_options(&out, &sp.list(0).groups[0], kTable), 0);
        // "-c:v" and "-c" share one row, and both are kept in command-line order; the later,
        // broader one does not replace the earlier.
        ASSERT_EQ(out.codec.nb_opt, 2);
        EXPECT_STREQ(out.codec.opt[0].u.str, "mpeg4");
        EXPECT_STREQ(out.codec.opt[1].u.str, "copy");
        EXPECT_EQ(out.frames.opt[0].u.i64, 3);
        EXPECT_EQ(out.shortest, 1);
    }
    {
        // -frames is an output option given before an input file.
        OwnedFileCtx in2;
        log.clear();
        // The split accepted this command line; the mismatch is found only on applying, where the
        // "frames" row has OPTF_OUTPUT but not the OPTF_INPUT of the group's kind.
        EXPECT_EQ(apply_group_options(&in2, &sp.list(1).groups[1], kTable), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Option frames (set the number of frames to output) cannot be applied to "
                            "input url in2.wav -- you are trying to apply an input option to an "
                            "output file or vice versa. Move this option before the file it belongs "
                            "to.\n",
                            AV_LOG_ERROR));
        // The refusal comes before anything is stored in the context.
        EXPECT_EQ(in2.frames.nb_opt, 0);
    }
}

} // namespace
