// Handlers of vidra's function rows and the services the file openers use:
// -target, presets, -stats_period, -vsync and -fps_mode, -abort_on, the
// overwrite check, view specifiers, codec lookup, unused codec options.
#include "cli_helpers.h"
#include "vidra/vidra_opt_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using test_support::LogCapture;
using test_support::TempDir;
using test_support::ParsedLine;

namespace {

std::string dict_get(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<none>";
}

// Last string value with exactly this specifier.
std::string str_value(const SpecValueList &l, const char *spec)
{
    // The loop runs on to the end of the list instead of stopping at the first match, so of two
    // entries with the same specifier the later one is returned.
    std::string v = "<none>";
    for (int i = 0; i < l.nb_opt; i++)
        if (!std::strcmp(l.opt[i].specifier, spec))
            v = l.opt[i].u.str;
    return v;
}

int int_value(const SpecValueList &l, const char *spec)
{
    // Marks a missing entry with a number that no test expects, so that it cannot pass for a real
    // 0.
    int v = -12345;
    for (int i = 0; i < l.nb_opt; i++)
        if (!std::strcmp(l.opt[i].specifier, spec))
            v = l.opt[i].u.i;
    return v;
}

// The options under test are global variables, so they are reset on both sides of a test: before
// it against leftovers, and after it to free strings, close the progress output and release
// devices, even when a fatal assertion ends the test body early.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override { test_support::reset_program_options(); }
    void TearDown() override { test_support::reset_program_options(); }
};

} // namespace

TEST_F(Handlers, TargetWithANormPrefixIgnoresTheInputs)
{
    // The bit rate stands before -target, so it is already in the codec options when the target
    // adds its own values. The target must fill in only what is absent: maxrate and bufsize
    // arrive, b:v is kept.
    ParsedLine p({"-b:v", "5M", "-target", "ntsc-dvd", "out.mpg"});
    ASSERT_EQ(p.group_ret, 0);
    EXPECT_STREQ(p.o.f, "dvd");
    EXPECT_EQ(str_value(p.o.codec, "v"), "mpeg2video");
    EXPECT_EQ(str_value(p.o.codec, "a"), "ac3");
    EXPECT_EQ(str_value(p.o.s, ""), "720x480");
    EXPECT_EQ(str_value(p.o.r, ""), "30000/1001");
    EXPECT_EQ(str_value(p.o.pix_fmt, ""), "yuv420p");
    EXPECT_EQ(int_value(p.o.ar, ""), 48000);
    const AVDictionary *c = p.group->codec_opts;
    EXPECT_EQ(dict_get(c, "g"), "18");
    EXPECT_EQ(dict_get(c, "b:v"), "5M");  // the user's value stays
    EXPECT_EQ(dict_get(c, "maxrate:v"), "9000000");
    EXPECT_EQ(dict_get(c, "bufsize:v"), "1835008");
    EXPECT_EQ(dict_get(c, "b:a"), "448000");
    // These two are settings of the muxer, so they have to land in the format dictionary and not
    // beside the codec options.
    EXPECT_EQ(dict_get(p.group->format_opts, "packetsize"), "2048");
    EXPECT_EQ(dict_get(p.group->format_opts, "muxrate"), "10080000");
    // The target's values belong to this output's group. A dictionary here would mean that they
    // had leaked into the program-wide options.
    EXPECT_EQ(lib_codec_opts, nullptr);
}

TEST_F(Handlers, TargetTable)
{
    struct Case {
        const char *target;
        const char *f, *size, *rate, *pix_fmt, *gop;
        float muxpreload;
    };
    const Case cases[] = {
        {"pal-vcd", "vcd", "352x288", "25", "<none>", "15", 0.44f},
        {"film-svcd", "svcd", "480x480", "24000/1001", "yuv420p", "18", 0.0f},
        {"pal-dv", "dv", "720x576", "25", "yuv420p", "<none>", 0.0f},
        {"ntsc-dv", "dv", "720x480", "30000/1001", "yuv411p", "<none>", 0.0f},
        {"ntsc-dv50", "dv", "720x480", "30000/1001", "yuv422p", "<none>", 0.0f},
    };
    for (const Case &c : cases) {
        ParsedLine p({"-target", c.target, "out"});
        ASSERT_EQ(p.group_ret, 0) << c.target;
        EXPECT_STREQ(p.o.f, c.f) << c.target;
        EXPECT_EQ(str_value(p.o.s, ""), c.size) << c.target;
        EXPECT_EQ(str_value(p.o.r, ""), c.rate) << c.target;
        EXPECT_EQ(str_value(p.o.pix_fmt, ""), c.pix_fmt) << c.target;
        EXPECT_EQ(dict_get(p.group->codec_opts, "g"), c.gop) << c.target;
        // 0.44 has no exact binary form, so the comparison allows for float rounding.
        EXPECT_FLOAT_EQ(p.o.muxpreload, c.muxpreload) << c.target;
    }

    LogCapture log(AV_LOG_ERROR);
    ParsedLine unknown({"-target", "pal-laserdisc", "out"});
    EXPECT_EQ(unknown.group_ret, AVERROR(EINVAL));
    // The message says "laserdisc" and not "pal-laserdisc", because the norm prefix is taken off
    // before the rest is looked up.
    EXPECT_TRUE(log.contains("Unknown target: laserdisc\n"));
    // Without a prefix and with no input to look at, no norm.
    ParsedLine guess({"-target", "vcd", "out"});
    EXPECT_EQ(guess.group_ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"
                             "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"
                             "or set a framerate with \"-r xxx\".\n"));
}

TEST_F(Handlers, PresetFiles)
{
    TempDir dir;
    // One file holds several line forms: a comment, an empty line, CR LF endings and a line that
    // starts with CR. That last line must be skipped, since "rubbish" has no '=' and would
    // otherwise fail as "novalue" does below.
    dir.write("a.vdpreset", "# comment\n\nvcodec=mpeg4\r\nb=300k\r\nqscale:v=4\n\rrubbish\n");
    // Both of these names fit -vpre fast once the codec is mpeg4, so their different g values tell
    // which file was loaded.
    dir.write(".vidra/fast.vdpreset", "g=12\n");
    dir.write(".vidra/mpeg4-fast.vdpreset", "g=99\n");
    dir.write("bad.vdpreset", "novalue\n");
    dir.write("unknown.vdpreset", "no_such_option_anywhere=1\n");
    // The line is a well-formed key and value, 1202 characters long, so the syntax error expected
    // for it comes from its length.
    dir.write("long.vdpreset", "g=" + std::string(1200, '1') + "\n");
    // The preset loads itself, so without a depth limit the handler would call itself until the
    // stack ran out.
    dir.write("self.vdpreset", "fpre=" + dir.file("self.vdpreset") + "\n");
    // Rows that work on the program-wide group have no such group in a preset.
    dir.write("global.vdpreset", "lavfi=nullsrc\nfilter_complex=anullsrc\nsdp_file=x.sdp\n");
    // HOME points into the temporary folder so that the lookup finds the .vidra files written
    // above and not those of the account that runs the tests. The other variable is cleared so
    // that an outside setting cannot influence the search.
    setenv("HOME", dir.path().c_str(), 1);
    unsetenv("VIDRA_DATADIR");

    // The order matters: -fpre sets the codec to mpeg4 first, and only then does -vpre have a
    // codec name to combine with "fast".
    ParsedLine p({"-fpre", dir.file("a.vdpreset"), "-vpre", "fast", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    EXPECT_EQ(str_value(p.o.codec, "v"), "mpeg4");
    // The preset says plain "b", and the value is found under "b:v", the same key that an explicit
    // video bit rate uses.
    EXPECT_EQ(dict_get(p.group->codec_opts, "b:v"), "300k");  // CR stripped
    EXPECT_EQ(p.o.q.nb_opt, 1);
    EXPECT_EQ(dict_get(p.group->codec_opts, "g"), "12");  // plain name before codec-name
    EXPECT_EQ(p.o.preset_depth, 0);

    LogCapture log(AV_LOG_ERROR);
    // The remaining files are applied to the same context one at a time, so each failure shows up
    // as a return value without a new command line.
    EXPECT_EQ(p.apply("fpre", dir.file("bad.vdpreset").c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(dir.file("bad.vdpreset") + ": Invalid syntax: 'novalue'\n"));
    EXPECT_EQ(p.apply("fpre", dir.file("long.vdpreset").c_str()), AVERROR(EINVAL));
    // Only the first digits are matched, so the test does not depend on how much of the long line
    // is printed.
    EXPECT_TRUE(log.contains(": Invalid syntax: 'g=111"));
    EXPECT_EQ(p.apply("fpre", dir.file("unknown.vdpreset").c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(": Invalid option or argument: 'no_such_option_anywhere=1', parsed "
                             "as 'no_such_option_anywhere' = '1'\n"));
    EXPECT_EQ(p.apply("fpre", dir.file("self.vdpreset").c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("too deep recursion\n"));
    EXPECT_EQ(p.apply("fpre", dir.file("global.vdpreset").c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(": Invalid option or argument: 'lavfi=nullsrc', parsed as 'lavfi' = "
                             "'nullsrc'\n"));
    // The failures above, the recursion included, must also bring the depth back to 0. A count
    // left behind would make later presets on this context fail as nested too deeply.
    EXPECT_EQ(p.o.preset_depth, 0);
    EXPECT_EQ(p.apply("vpre", "missing"), AVERROR(ENOENT));
    EXPECT_TRUE(log.contains("File for preset 'missing' not found\n"));
    // The result is that of a missing file, but this name also draws a hint about the options that
    // replace the preset.
    EXPECT_EQ(p.apply("vpre", "libx264-lossless_fast"), AVERROR(ENOENT));
    EXPECT_TRUE(log.contains("Please use -preset <speed> -qp 0\n"));
    unsetenv("HOME");
}

TEST_F(Handlers, StatsPeriod)
{
    LogCapture log(AV_LOG_INFO);
    ParsedLine ok({"-stats_period", "0.2", "out"});
    EXPECT_EQ(ok.global_ret, 0);
    // Seconds are stored as microseconds: 0.2 * 1000000 = 200000, in place of the 500000 set by
    // the reset.
    EXPECT_EQ(opt_stats_period, 200000);
    EXPECT_TRUE(log.contains("vidra stats and -progress period set to 0.2.\n"));
    for (const char *bad : {"0", "-1"}) {
        ParsedLine p({"-stats_period", bad, "out"});
        EXPECT_EQ(p.global_ret, AVERROR(EINVAL)) << bad;
        EXPECT_TRUE(log.contains(std::string("stats_period ") + bad + " must be positive.\n"));
    }
    // Still the value of the first command line. A rejected period must not be stored, which needs
    // the sign check to come before the assignment.
    EXPECT_EQ(opt_stats_period, 200000);
}

TEST_F(Handlers, VsyncForms)
{
    struct Case {
        // The arguments without the output name, which the loop appends to a copy because the rows
        // are const.
        std::vector<std::string> args;
        int method;
        int ret;
        const char *warning;
    };
    // Names are matched in any letter case. While the method is still FPS_MODE_AUTO the text is
    // also tried as a number: "2" becomes VFR, "3" is out of range, and "auto" fails because it is
    // not a number. After "cfr" the method is no longer AUTO, so the "0" that follows changes
    // nothing. The failing rows end at AUTO, the value from the reset.
    const Case cases[] = {
        {{"-vsync", "cfr"}, FPS_MODE_CFR, 0, "-vsync is deprecated. Use -fps_mode\n"},
        {{"-vsync", "VFR"}, FPS_MODE_VFR, 0, ""},
        {{"-vsync", "passthrough"}, FPS_MODE_PASSTHROUGH, 0, ""},
        {{"-vsync", "drop"}, FPS_MODE_DROP, 0, "-vsync/fps_mode drop is deprecated\n"},
        {{"-vsync", "2"}, FPS_MODE_VFR, 0,
         "Passing a number to -vsync is deprecated, use a string argument as described in the "
         "manual.\n"},
        {{"-vsync", "cfr", "-vsync", "0"}, FPS_MODE_CFR, 0, ""},  // numbers only while unset
        {{"-vsync", "3"}, FPS_MODE_AUTO, AVERROR(EINVAL), "The value for vsync was 3"},
        {{"-vsync", "auto"}, FPS_MODE_AUTO, AVERROR(EINVAL), "Expected number for vsync"},
    };
    for (const Case &c : cases) {
        // Each row has to start from AUTO. With CFR left over from the first row, the "2" of a
        // later row would be ignored instead of giving VFR.
        test_support::reset_program_options();
        LogCapture log(AV_LOG_WARNING);
        std::vector<std::string> args = c.args;
        args.push_back("out");
        ParsedLine p(args);
        EXPECT_EQ(p.global_ret, c.ret) << args[1];
        EXPECT_EQ(opt_video_sync_method, c.method) << args[1];
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }

    LogCapture log(AV_LOG_ERROR);
    // Starts at a value other than AUTO, so the check after the call proves that the function
    // stored a result.
    int mode = 99;
    // This is the form for a single stream, with file 0 and stream 1 printed as "#0:1". Its rules
    // are the reverse of those of -vsync: "auto" is accepted and a number is refused.
    EXPECT_EQ(parse_and_set_vsync("auto", &mode, 0, 1, 0), 0);
    EXPECT_EQ(mode, FPS_MODE_AUTO);
    EXPECT_EQ(parse_and_set_vsync("1", &mode, 0, 1, 0), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid value 1 specified for fps_mode of #0:1.\n"));
}

TEST_F(Handlers, AbortOnFlags)
{
    ParsedLine p({"-abort_on", "empty_output+empty_output_stream", "out"});
    EXPECT_EQ(p.global_ret, 0);
    // '+' joins the names, and both bits must end up in the one mask; the second name must not
    // replace the first.
    EXPECT_EQ(opt_abort_on, ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    LogCapture log(AV_LOG_ERROR);
    // An unknown flag name fails the whole global group instead of being dropped.
    ParsedLine bad({"-abort_on", "empty_input", "out"});
    EXPECT_LT(bad.global_ret, 0);
}

TEST_F(Handlers, DeprecatedAndInformationalOptions)
{
    LogCapture log(AV_LOG_WARNING);
    // Options without effect only warn, so the group still succeeds. The argument of
    // -adrift_threshold must be consumed all the same, or the "3" would be taken for an output
    // name.
    ParsedLine p({"-qphist", "-adrift_threshold", "3", "-timelimit", "10", "-vstats_file",
                  "v.log", "out"});
    EXPECT_EQ(p.global_ret, 0);
    EXPECT_TRUE(log.contains("Option -qphist is deprecated and has no effect\n"));
    EXPECT_TRUE(log.contains("Option -adrift_threshold is deprecated and has no effect\n"));
    EXPECT_TRUE(log.contains("-timelimit not implemented on this OS\n"));
    EXPECT_STREQ(opt_vstats_filename, "v.log");
    // The variable still holds "v.log" from the line before, so this also shows that a later
    // option replaces the earlier name.
    ParsedLine v({"-vstats", "out"});
    ASSERT_NE(opt_vstats_filename, nullptr);
    // The middle of the name is the time of day and differs between runs, so only the length, 7 +
    // 6 + 4 = 17 characters, and the prefix are compared.
    EXPECT_EQ(std::strlen(opt_vstats_filename), std::strlen("vstats_HHMMSS.log"));
    EXPECT_EQ(std::strncmp(opt_vstats_filename, "vstats_", 7), 0);
}

TEST_F(Handlers, ProgressOutput)
{
    TempDir dir;
    ParsedLine p({"-progress", dir.file("p.txt"), "out"});
    EXPECT_EQ(p.global_ret, 0);
    // The output stays open when the test body ends; the reset in TearDown closes it.
    EXPECT_NE(opt_progress_avio, nullptr);
    LogCapture log(AV_LOG_ERROR);
    // The parent folders do not exist, so opening fails, and the message has to carry the system's
    // reason along with the URL.
    ParsedLine bad({"-progress", dir.file("no/such/dir/p.txt"), "out"});
    EXPECT_LT(bad.global_ret, 0);
    EXPECT_TRUE(log.contains("Failed to open progress URL \"" + dir.file("no/such/dir/p.txt") +
                             "\": No such file or directory\n"));
}

TEST_F(Handlers, OverwriteCheck)
{
    TempDir dir;
    dir.write("exists.nut", "x");
    const std::string exists = dir.file("exists.nut");
    const std::string fresh = dir.file("fresh.nut");
    LogCapture log(AV_LOG_WARNING);
    struct Case {
        int y, n, stdin_on;
        std::string file;
        int ret;
        const char *message;
    };
    // Setting both flags is a usage error, even for a file that does not exist yet. Refusing an
    // existing file is an orderly stop instead, hence AVERROR_EXIT and not EINVAL. With standard
    // input off no question can be answered, so an existing file is refused just as with the "no"
    // flag.
    const Case cases[] = {
        {1, 1, 1, fresh, AVERROR(EINVAL), ""},  // printed on standard error
        {0, 0, 1, fresh, 0, ""},
        {1, 0, 1, exists, 0, ""},
        {0, 1, 1, exists, AVERROR_EXIT, "already exists. Exiting.\n"},
        {0, 0, 0, exists, AVERROR_EXIT, "already exists. Exiting.\n"},
        {0, 1, 1, "pipe:1", 0, ""},  // not a plain file
    };
    for (const Case &c : cases) {
        // The function receives only the file name and takes the user's choices from these global
        // variables, so they are set directly for each row.
        opt_y = c.y;
        opt_n = c.n;
        opt_stdin = c.stdin_on;
        EXPECT_EQ(assert_file_overwrite(c.file.c_str()), c.ret) << c.file << c.y << c.n;
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST_F(Handlers, ViewSpecifiers)
{
    // rest is the text at which the pointer stands after the call, and so shows how much was
    // consumed.
    struct Case {
        const char *text;
        int ret;
        int kind;
        uint32_t value;
        const char *rest;
    };
    // On success the pointer moves behind the specifier: "view:0x10?" gives 16 and leaves "?" to
    // the caller. On failure it stays at the start, although the kind is already set. "lefty" is
    // refused because the word must end after "left", while "]" is accepted as an end. "v:0" is no
    // view specifier at all, which is a success that consumes nothing, so the caller can go on to
    // read it as a stream specifier.
    const Case cases[] = {
        {"view:all", 0, VIEW_ALL, 0, ""},
        {"view:0x10?", 0, VIEW_BY_ID, 16, "?"},
        {"vidx:2", 0, VIEW_BY_INDEX, 2, ""},
        {"vpos:left", 0, VIEW_BY_POSITION, 1, ""},
        {"vpos:right]", 0, VIEW_BY_POSITION, 2, "]"},
        {"vpos:lefty", AVERROR(EINVAL), VIEW_BY_POSITION, 0, "vpos:lefty"},
        {"view:x", AVERROR(EINVAL), VIEW_BY_ID, 0, "view:x"},
        {"vidx:", AVERROR(EINVAL), VIEW_BY_INDEX, 0, "vidx:"},
        {"v:0", 0, VIEW_NONE, 0, "v:0"},
    };
    LogCapture log(AV_LOG_ERROR);
    for (const Case &c : cases) {
        ViewSelection vs{};
        const char *p = c.text;
        EXPECT_EQ(view_specifier_parse(&p, &vs), c.ret) << c.text;
        EXPECT_EQ(vs.kind, c.kind) << c.text;
        // After a failure the value is not checked, so the 0 in those rows is only a filler.
        if (c.ret == 0) {
            EXPECT_EQ(vs.value, c.value) << c.text;
        }
        EXPECT_STREQ(p, c.rest) << c.text;
    }
    EXPECT_TRUE(log.contains("Invalid view position: lefty\n"));
    EXPECT_TRUE(log.contains("Invalid view ID: x\n"));
    EXPECT_TRUE(log.contains("Invalid view index: \n"));
}

TEST_F(Handlers, CodecLookup)
{
    LogCapture log(AV_LOG_VERBOSE);
    const AVCodec *c = nullptr;
    // The fourth argument selects the side: 1 looks for an encoder and 0 for a decoder, as the two
    // not-found codes below show.
    EXPECT_EQ(find_codec(nullptr, "ffv1", AVMEDIA_TYPE_VIDEO, 1, &c), 0);
    EXPECT_STREQ(c->name, "ffv1");
    EXPECT_EQ(find_codec(nullptr, "h264", AVMEDIA_TYPE_VIDEO, 0, &c), 0);
    EXPECT_EQ(find_codec(nullptr, "vorbis", AVMEDIA_TYPE_AUDIO, 0, &c), 0);
    EXPECT_EQ(find_codec(nullptr, "nosuchcodec", AVMEDIA_TYPE_VIDEO, 1, &c),
              AVERROR_ENCODER_NOT_FOUND);
    EXPECT_TRUE(log.contains("Unknown encoder 'nosuchcodec'\n"));
    EXPECT_EQ(find_codec(nullptr, "nosuchcodec", AVMEDIA_TYPE_VIDEO, 0, &c),
              AVERROR_DECODER_NOT_FOUND);
    // flac exists but is an audio codec. A known name of the wrong media type is therefore EINVAL,
    // distinct from a name that is not found.
    EXPECT_EQ(find_codec(nullptr, "flac", AVMEDIA_TYPE_VIDEO, 1, &c), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid encoder type 'flac'\n"));
    opt_recast_media = 1;
    // The same call that was just refused now succeeds, because opt_recast_media lifts the check
    // of the media type.
    EXPECT_EQ(find_codec(nullptr, "flac", AVMEDIA_TYPE_VIDEO, 1, &c), 0);
    // A descriptor name whose encoder is named otherwise.
    EXPECT_EQ(find_codec(nullptr, "subrip", AVMEDIA_TYPE_SUBTITLE, 1, &c), 0);
}

TEST_F(Handlers, UnusedCodecOptions)
{
    AVDictionary *opts = nullptr, *used = nullptr;
    av_dict_set(&opts, "b:v", "1M", 0);
    av_dict_set(&opts, "g", "10", 0);
    av_dict_set(&opts, "probesize", "100", 0);  // a format option: skipped
    av_dict_set(&opts, "unknownthing", "1", 0);
    // Lists g as consumed by some stream, so the check must not report it.
    av_dict_set(&used, "g", "", 0);
    {
        LogCapture log(AV_LOG_WARNING);
        // For an output, leftovers only produce warnings, and the call still returns 0.
        EXPECT_EQ(check_avoptions_used(opts, used, nullptr, 0), 0);
        EXPECT_TRUE(log.contains("Codec AVOption b:v (set bitrate (in bits/s)) has not been used "
                                 "for any stream."));
        EXPECT_FALSE(log.contains("AVOption g "));
        EXPECT_FALSE(log.contains("probesize"));
    }
    {
        LogCapture log(AV_LOG_ERROR);
        // An encoding-only option left over for a decoder.
        av_dict_set(&opts, "trellis", "1", 0);
        // The last argument marks the options as those of an input. There a leftover option that
        // is meant only for encoding is an error, where the call above merely warned.
        EXPECT_EQ(check_avoptions_used(opts, used, nullptr, 1), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("is not a decoding option.\n"));
    }
    // Both dictionaries still belong to the caller after the checks.
    av_dict_free(&opts);
    av_dict_free(&used);
}

TEST_F(Handlers, InputsThatReadStandardInput)
{
    // Descriptor 0 has many spellings: "fd:" and "pipe:" mean it when no number follows, and the
    // device paths count with or without "file:" in front.
    for (const char *url : {"-", "fd:", "fd:0", "pipe:", "pipe:0", "/dev/stdin", "/dev/fd/0",
                            "/proc/self/fd/0", "file:/dev/stdin", "file:/dev/fd/0",
                            "file:/proc/self/fd/0"})
        EXPECT_TRUE(url_reads_stdin(url)) << url;
    // Near misses: another descriptor, a longer path that begins with "/dev/stdin", and a URL that
    // merely ends in "-". Names must therefore be compared whole, not by their beginning or end.
    for (const char *url : {"in.mkv", "fd:3", "/dev/fd/3", "file:in.mkv", "/dev/stdinx", "http://x/-"})
        EXPECT_FALSE(url_reads_stdin(url)) << url;
}
