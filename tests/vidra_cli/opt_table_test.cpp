// vidra's option table as the core reads it: rows, types, flags, offsets,
// canonical and alternative names, what command lines store in the option
// contexts, and the per-stream readers.
#include "cli_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using test_support::LogCapture;
using test_support::ParsedLine;

namespace {

// Accepts only an exact name. The lookup can return an entry without a name or with another one,
// and either counts as not found.
const OptionEntry *row(const char *name)
{
    const OptionEntry *po = find_option_entry(vidra_options, name);
    return po->name && !std::strcmp(po->name, name) ? po : nullptr;
}

int row_index(const char *name)
{
    const OptionEntry *po = row(name);
    // The distance from the table's start is the row number. -1 matches no real position, so a
    // missing row fails the comparison and is not taken for row 0.
    return po ? static_cast<int>(po - vidra_options) : -1;
}

// Holds copies as std::string, so that lists compare by content and not by pointer.
struct ListEntry {
    std::string spec;
    std::string value;
};

// Flattens a list in command line order. Use it only for lists of strings, because it reads the
// string member of the value; numeric lists are checked member by member in the tests.
std::vector<ListEntry> str_list(const SpecValueList &l)
{
    std::vector<ListEntry> v;
    for (int i = 0; i < l.nb_opt; i++)
        v.push_back({l.opt[i].specifier, l.opt[i].u.str});
    return v;
}

bool operator==(const ListEntry &a, const ListEntry &b)
{
    return a.spec == b.spec && a.value == b.value;
}

std::string dict_get(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<none>";
}

// Many options are stored in globals such as opt_stats, which outlive a test. Resetting before and
// after keeps a test independent of what ran earlier and leaves defaults for what runs next.
class OptTable : public ::testing::Test {
protected:
    void SetUp() override { test_support::reset_program_options(); }
    void TearDown() override { test_support::reset_program_options(); }
};

} // namespace

TEST_F(OptTable, RowsInTheirPlaces)
{
    int n = 0;
    // The table ends at a row with a null name, which is not counted.
    while (vidra_options[n].name)
        n++;
    // With 197 rows the valid positions are 0 to 196, and the last one is checked below as
    // "vsync". A row inserted in the middle shifts all later positions, so the count and the
    // places must be updated together.
    EXPECT_EQ(n, 197);
    // Row positions are also the order of the help.
    const std::pair<const char *, int> places[] = {
        {"L", 0},          {"sinks", 31},   {"f", 32},         {"y", 33},
        {"map", 41},       {"benchmark", 59}, {"target", 70},  {"abort_on", 81},
        {"filter", 89},    {"stats", 103},  {"vframes", 121},  {"vcodec", 132},
        {"b", 148},        {"hwaccels", 152}, {"ar", 159},     {"sn", 171},
        {"bsf", 181},      {"dn", 189},     {"top", 194},      {"vsync", 196},
    };
    for (auto [name, index] : places)
        EXPECT_EQ(row_index(name), index) << name;

    for (const OptionEntry *po = vidra_options; po->name; po++) {
        // Such a row stores into a FileOptionContext at the given offset. It therefore has to be a
        // per-file option, and its offset must lie inside the struct, or parsing would write past
        // the end.
        if (po->flags & OPTF_CTX_OFFSET) {
            EXPECT_TRUE(po->flags & OPTF_PER_FILE) << po->name;
            EXPECT_LT(po->u.off, sizeof(FileOptionContext)) << po->name;
        }
        // The two flags decide how alias is read: as one canonical name here, as a null-terminated
        // list of names below. Every name mentioned must be a row of its own.
        if (po->flags & OPTF_CANON_NAME) {
            EXPECT_NE(row(po->alias.canon), nullptr) << po->name << " -> " << po->alias.canon;
        }
        if (po->flags & OPTF_ALT_NAMES) {
            for (const char *const *a = po->alias.alts; *a; a++)
                EXPECT_NE(row(*a), nullptr) << po->name << " alt " << *a;
        }
    }
    // Two names of one field.
    EXPECT_EQ(row("c")->u.off, row("codec")->u.off);
    // Equal offsets mean that both spellings append to the same list, which the alias test relies
    // on.
    EXPECT_EQ(row("ch_layout")->u.off, row("channel_layout")->u.off);
    // The type selects the width and the parser used for the stored value, so it must agree with
    // the field in the context.
    EXPECT_EQ(row("stats")->type, OPT_TYPE_BOOLEAN);
    EXPECT_EQ(row("itsscale")->type, OPT_TYPE_FLOAT64);
    EXPECT_EQ(row("readrate")->type, OPT_TYPE_FLOAT32);
    EXPECT_EQ(row("fs")->type, OPT_TYPE_INTEGER64);
    EXPECT_EQ(row("sseof")->type, OPT_TYPE_DURATION);
    EXPECT_EQ(row("hwaccels")->flags, OPTF_EXIT | OPTF_ADVANCED);
}

TEST_F(OptTable, FreshContextDefaults)
{
    // A line with only an output name sets no option, so what the context holds afterwards are its
    // defaults. Without a second argument ParsedLine takes the output group.
    ParsedLine p({"out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    const FileOptionContext &o = p.o;
    // AV_NOPTS_VALUE stands for "not given", which keeps an explicit 0 distinguishable.
    EXPECT_EQ(o.ss, AV_NOPTS_VALUE);
    EXPECT_EQ(o.sseof, AV_NOPTS_VALUE);
    EXPECT_EQ(o.accurate_seek, 1);
    EXPECT_EQ(o.isync, -1);
    EXPECT_EQ(o.find_stream_info, 1);
    // -1 is a value that a command line can give, as the next test does, so the default has to be
    // a different number.
    EXPECT_EQ(o.map_chapters, INT_MAX);
    EXPECT_EQ(o.t, INT64_MAX);
    EXPECT_EQ(o.to, INT64_MAX);
    EXPECT_EQ(o.fs, INT64_MAX);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.7f);
    EXPECT_FLOAT_EQ(o.muxpreload, 0.0f);
    EXPECT_FLOAT_EQ(o.shortest_buf_duration, 10.0f);
    EXPECT_EQ(o.group, p.group);
    // -1 means undecided: -nostats stores 0 and -stats stores 1, so all three states can be told
    // apart.
    EXPECT_EQ(opt_stats, -1);
    EXPECT_EQ(opt_stdin, 1);
    EXPECT_EQ(opt_copytb, -1);
    EXPECT_EQ(opt_vstats_version, 2);
    EXPECT_FLOAT_EQ(opt_max_error_rate, 2.0f / 3);
    EXPECT_FLOAT_EQ(opt_dts_error_threshold, 108000.0f);
    EXPECT_FLOAT_EQ(opt_dts_delta_threshold, 10.0f);
    EXPECT_EQ(opt_auto_conversion_filters, 1);
}

TEST_F(OptTable, PlainValuesOfAnOutputGroup)
{
    ParsedLine p({"-ss", "1.5", "-t", "2", "-to", "3", "-fs", "1000", "-f", "nut", "-shortest",
                  "-muxdelay", "0.25", "-map_chapters", "-1", "-an", "-bitexact", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    // Times are kept in microseconds, so "1.5" becomes 1500000, while the value of -fs below is
    // stored as the plain number 1000.
    EXPECT_EQ(p.o.ss, 1500000);
    EXPECT_EQ(p.o.t, 2000000);
    EXPECT_EQ(p.o.to, 3000000);
    EXPECT_EQ(p.o.fs, 1000);
    EXPECT_STREQ(p.o.f, "nut");
    EXPECT_EQ(p.o.shortest, 1);
    EXPECT_FLOAT_EQ(p.o.muxdelay, 0.25f);
    // The "-1" is consumed as the value of -map_chapters although it begins with a dash like an
    // option.
    EXPECT_EQ(p.o.map_chapters, -1);
    EXPECT_EQ(p.o.an, 1);
    EXPECT_EQ(p.o.bitexact, 1);
}

TEST_F(OptTable, InputGroupValues)
{
    // The options before -i belong to the input group, which the final argument 1 selects.
    ParsedLine p({"-itsoffset", "-0.5", "-stream_loop", "-1", "-re", "-isync", "0",
                  "-readrate_initial_burst", "2.5", "-nofind_stream_info", "-itsscale:v", "2",
                  "-i", "in.nut", "out.nut"},
                 1);
    ASSERT_EQ(p.group_ret, 0);
    // The sign applies to the whole time: "-0.5" gives -500000 microseconds.
    EXPECT_EQ(p.o.itsoffset, -500000);
    EXPECT_EQ(p.o.stream_loop, -1);
    EXPECT_EQ(p.o.re, 1);
    EXPECT_EQ(p.o.isync, 0);
    EXPECT_DOUBLE_EQ(p.o.readrate_initial_burst, 2.5);
    // The "no" prefix stores 0 in a field whose default is 1.
    EXPECT_EQ(p.o.find_stream_info, 0);
    ASSERT_EQ(p.o.itsscale.nb_opt, 1);
    // The list carries its type, which tells a reader which member of the value is valid; here
    // that is the double.
    EXPECT_EQ(p.o.itsscale.type, OPT_TYPE_FLOAT64);
    EXPECT_DOUBLE_EQ(p.o.itsscale.opt[0].u.dbl, 2.0);
}

TEST_F(OptTable, AliasesLandInTheirCanonicalLists)
{
    LogCapture log(AV_LOG_WARNING);
    // Mixes canonical names, short names and per-media names of the same options. Each spelling
    // must end up in the one list of its canonical option, with the media letter as specifier.
    ParsedLine p({"-c:v", "mpeg4", "-codec:a", "aac", "-vcodec", "ffv1", "-acodec", "flac",
                  "-scodec", "srt", "-dcodec", "copy", "-frames:v", "10", "-vframes", "5",
                  "-aframes", "3", "-dframes", "1", "-vf", "null", "-af", "anull", "-vtag", "xvid",
                  "-atag", "abcd", "-stag", "tx3g", "-q:v", "3", "-qscale:a", "2", "-aq", "4",
                  "-qscale", "5", "-ch_layout", "stereo", "-channel_layout", "mono", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    // "-vcodec ffv1" is stored exactly as "-codec:v ffv1" would be. Command line order is kept and
    // the earlier "v" entry stays, because readers later let the last match win.
    const std::vector<ListEntry> codecs = {{"v", "mpeg4"}, {"a", "aac"}, {"v", "ffv1"},
                                           {"a", "flac"},  {"s", "srt"}, {"d", "copy"}};
    EXPECT_EQ(str_list(p.o.codec), codecs);
    // Whatever spelling was typed, the list refers to the canonical row; the readers' warnings
    // take the option name from it.
    EXPECT_STREQ(p.o.codec.opt_canon->name, "codec");

    ASSERT_EQ(p.o.frames.nb_opt, 4);
    EXPECT_EQ(p.o.frames.type, OPT_TYPE_INTEGER64);
    // The expected order is that of the line: -frames:v 10, -vframes 5, -aframes 3, -dframes 1.
    const char *fspecs[] = {"v", "v", "a", "d"};
    const int64_t fvals[] = {10, 5, 3, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(p.o.frames.opt[i].specifier, fspecs[i]);
        EXPECT_EQ(p.o.frames.opt[i].u.i64, fvals[i]);
    }
    EXPECT_STREQ(p.o.frames.opt_canon->name, "frames");

    const std::vector<ListEntry> filters = {{"v", "null"}, {"a", "anull"}};
    EXPECT_EQ(str_list(p.o.filter), filters);
    const std::vector<ListEntry> tags = {{"v", "xvid"}, {"a", "abcd"}, {"s", "tx3g"}};
    EXPECT_EQ(str_list(p.o.tag), tags);

    ASSERT_EQ(p.o.q.nb_opt, 4);
    // A bare -qscale is taken as video, so the last entry is "v" with 5 and the warning below is
    // logged. -aq 4 becomes an audio entry without one.
    const char *qspecs[] = {"v", "a", "a", "v"};
    const double qvals[] = {3, 2, 4, 5};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(p.o.q.opt[i].specifier, qspecs[i]);
        EXPECT_DOUBLE_EQ(p.o.q.opt[i].u.dbl, qvals[i]);
    }
    EXPECT_STREQ(p.o.q.opt_canon->name, "qscale");
    EXPECT_TRUE(log.contains("Please use -q:a or -q:v, -qscale is ambiguous\n"));

    // Neither spelling had a specifier, so both entries keep an empty one instead of gaining a
    // media letter.
    const std::vector<ListEntry> layouts = {{"", "stereo"}, {"", "mono"}};
    EXPECT_EQ(str_list(p.o.channel_layout), layouts);
    EXPECT_STREQ(p.o.channel_layout.opt_canon->name, "channel_layout");
}

TEST_F(OptTable, BitrateAndProfileGoToTheCodecOptions)
{
    LogCapture log(AV_LOG_WARNING);
    ParsedLine p({"-b", "1M", "-ab", "128k", "-profile", "high", "-profile:a", "aac_low",
                  "-timecode", "01:00:00:00", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    // A bare -b or -profile is stored under the video key with a warning, while -ab and -profile:a
    // name their media and go straight to the audio key.
    EXPECT_EQ(dict_get(p.group->codec_opts, "b:v"), "1M");
    EXPECT_EQ(dict_get(p.group->codec_opts, "b:a"), "128k");
    EXPECT_EQ(dict_get(p.group->codec_opts, "profile:v"), "high");
    EXPECT_EQ(dict_get(p.group->codec_opts, "profile:a"), "aac_low");
    // One -timecode has two effects: a codec option here and a "timecode=" entry with specifier
    // "g" in the metadata list below.
    EXPECT_EQ(dict_get(p.group->codec_opts, "gop_timecode"), "01:00:00:00");
    EXPECT_EQ(str_list(p.o.metadata), (std::vector<ListEntry>{{"g", "timecode=01:00:00:00"}}));
    EXPECT_TRUE(log.contains("Please use -b:a or -b:v, -b is ambiguous\n"));
    EXPECT_TRUE(log.contains("Please use -profile:a or -profile:v, -profile is ambiguous\n"));
}

TEST_F(OptTable, GlobalOptionsAndNegatedBooleans)
{
    {
        // The inner block ends this parsed line before the options are reset.
        ParsedLine p({"-nostats", "-y", "-nostdin", "-copyts", "-filter_complex", "[0]null",
                      "-lavfi", "anullsrc", "-filter_threads", "3", "out.nut"});
        ASSERT_EQ(p.global_ret, 0);
        EXPECT_EQ(opt_stats, 0);
        EXPECT_EQ(opt_y, 1);
        EXPECT_EQ(opt_stdin, 0);
        EXPECT_EQ(opt_copyts, 1);
        // -lavfi is a second name of -filter_complex, so both graphs land in one list, in command
        // line order.
        ASSERT_EQ(p.go.nb_filtergraphs, 2);
        EXPECT_STREQ(p.go.filtergraphs[0], "[0]null");
        EXPECT_STREQ(p.go.filtergraphs[1], "anullsrc");
        // The thread count is kept as text, not as a number.
        EXPECT_STREQ(opt_filter_nbthreads, "3");
    }
    // Without this reset opt_stats would still be 0 from -nostats; -stats must set 1 starting from
    // the default.
    test_support::reset_program_options();
    ParsedLine p({"-stats", "out.nut"});
    EXPECT_EQ(opt_stats, 1);
}

TEST_F(OptTable, OutputOnlyOptionRefusedInAnInputGroup)
{
    LogCapture log(AV_LOG_ERROR);
    // Since -shortest stands before -i, it falls into the input group, where applying it must fail
    // with a negative code.
    ParsedLine p({"-shortest", "-i", "in.nut", "out.nut"}, 1);
    EXPECT_LT(p.group_ret, 0);
}

TEST_F(OptTable, StreamIdsAndAttachments)
{
    ParsedLine p({"-streamid", "0:33", "-streamid", "1:0x1e1", "-attach", "a.txt", "-attach",
                  "b b.ttf", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    // Stream index and id are split at the colon and kept as text, so "0x1e1" is not converted to
    // decimal.
    EXPECT_EQ(dict_get(p.o.streamid, "0"), "33");
    EXPECT_EQ(dict_get(p.o.streamid, "1"), "0x1e1");
    ASSERT_EQ(p.o.nb_attachments, 2);
    EXPECT_STREQ(p.o.attachments[1], "b b.ttf");

    LogCapture log(AV_LOG_ERROR);
    // 15 characters pass; a 16th would change the value, so it is refused.
    EXPECT_EQ(p.apply("streamid", "2:1234567890123"), 0);
    // "2:" and 13 digits make 15 characters, the longest accepted; the next call has 14 digits and
    // so 16 characters.
    EXPECT_EQ(dict_get(p.o.streamid, "2"), "1234567890123");
    EXPECT_EQ(p.apply("streamid", "3:12345678901234"), AVERROR(EINVAL));
    // A refused value must leave no entry, not even a shortened one.
    EXPECT_EQ(dict_get(p.o.streamid, "3"), "<none>");
    EXPECT_EQ(p.apply("streamid", "45"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid value '45' for option 'streamid', required syntax is "
                             "'index:value'\n"));
}

TEST_F(OptTable, RecordingTimestamp)
{
    ParsedLine p({"out.nut"});
    LogCapture log(AV_LOG_WARNING);
    ASSERT_EQ(p.apply("timestamp", "2024-02-29 12:34:56"), 0);
    ASSERT_EQ(p.o.metadata.nb_opt, 1);
    // The date is rewritten as a creation_time tag in ISO form with an explicit +0000 offset. 29
    // February is valid because 2024 is a leap year.
    EXPECT_STREQ(p.o.metadata.opt[0].u.str, "creation_time=2024-02-29T12:34:56+0000");
    EXPECT_TRUE(log.contains("timestamp is deprecated, set the 'creation_time' metadata tag "
                             "instead.\n"));
    EXPECT_EQ(p.apply("timestamp", "yesterday-ish"), AVERROR(EINVAL));
    // The count is still 1, so a date that cannot be parsed adds no entry.
    EXPECT_EQ(p.o.metadata.nb_opt, 1);
}

// ---- per-stream readers --------------------------------------------------------

namespace {

// A format context built in memory, with video as stream 0 and audio as stream 1. Specifiers are
// matched against the codec type and the index, so no media file is needed. The context owns both
// streams and frees them with itself.
struct TwoStreamFile {
    AVFormatContext *fc = avformat_alloc_context();
    TwoStreamFile()
    {
        AVStream *v = avformat_new_stream(fc, nullptr);
        v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        AVStream *a = avformat_new_stream(fc, nullptr);
        a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    }
    ~TwoStreamFile() { avformat_free_context(fc); }
};

} // namespace

TEST_F(OptTable, LastMatchingValueWinsWithAWarning)
{
    TwoStreamFile file;
    struct Case {
        std::vector<std::string> args;
        const char *video;   // value read for the video stream
        const char *warning; // "" for none
    };
    // Position decides, not precision: a later bare -c beats an earlier -c:v. The warning names
    // the canonical option with the winner's specifier, so -vcodec appears as "-codec:v". In the
    // third case only one entry matches stream 0, hence no warning.
    const Case cases[] = {
        {{"-c:v", "mpeg4", "-c", "ffv1"}, "ffv1",
         "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 0, only "
         "the last option '-codec ffv1' will be used.\n"},
        {{"-c", "ffv1", "-vcodec", "mpeg4"}, "mpeg4",
         "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 0, only "
         "the last option '-codec:v mpeg4' will be used.\n"},
        {{"-c:a", "aac", "-c:v", "ffv1"}, "ffv1", ""},
        {{"-c:a", "aac"}, "unchanged", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("out.nut");
        ParsedLine p(args);
        ASSERT_EQ(p.group_ret, 0);
        // Capturing starts after parsing, so the exact comparison below sees only what the reader
        // logs.
        LogCapture log(AV_LOG_WARNING);
        // The reader must leave the variable alone when nothing matches, so callers can preset a
        // default; the last case checks this.
        const char *value = "unchanged";
        opt_match_per_stream_str(nullptr, &p.o.codec, file.fc, file.fc->streams[0], &value);
        EXPECT_STREQ(value, c.video);
        EXPECT_EQ(log.text(), c.warning);
    }
}

TEST_F(OptTable, TypedReadersAndTheMediaLetterLookup)
{
    TwoStreamFile file;
    ParsedLine p({"-ar", "44100", "-ar:a", "48000", "-frames:a", "7", "-q:1", "2.5", "-c:v",
                  "ffv1", "-c", "copy", "-c:a", "aac", "out.nut"});
    ASSERT_EQ(p.group_ret, 0);
    LogCapture log(AV_LOG_WARNING);
    int ar = 0;
    // Both entries match the audio stream, the bare one because it fits any stream. The later
    // 48000 wins.
    opt_match_per_stream_int(nullptr, &p.o.ar, file.fc, file.fc->streams[1], &ar);
    EXPECT_EQ(ar, 48000);
    EXPECT_TRUE(log.contains("only the last option '-ar:a 48000' will be used"));
    int64_t frames = -1;
    opt_match_per_stream_int64(nullptr, &p.o.frames, file.fc, file.fc->streams[0], &frames);
    // "frames:a" does not fit the video stream, so the preset -1 survives; the audio stream then
    // reads 7.
    EXPECT_EQ(frames, -1);
    opt_match_per_stream_int64(nullptr, &p.o.frames, file.fc, file.fc->streams[1], &frames);
    EXPECT_EQ(frames, 7);
    double q = 0;
    // The specifier "1" is a stream index and selects the second stream whatever its media type.
    opt_match_per_stream_dbl(nullptr, &p.o.q, file.fc, file.fc->streams[1], &q);
    EXPECT_DOUBLE_EQ(q, 2.5);

    // This lookup compares the specifier with the letter alone. The bare "-c copy" is ignored
    // although it comes after -c:v, and 's' gives null rather than "copy".
    EXPECT_STREQ(opt_match_per_type_str(&p.o.codec, 'v'), "ffv1");
    EXPECT_STREQ(opt_match_per_type_str(&p.o.codec, 'a'), "aac");
    EXPECT_EQ(opt_match_per_type_str(&p.o.codec, 's'), nullptr);
}

TEST_F(OptTable, FilterComplexScript)
{
    test_support::TempDir dir;
    dir.write("graph.txt", "testsrc,null");
    LogCapture log(AV_LOG_WARNING);
    // The script option reads the file and appends its text to the same list as -filter_complex,
    // so the order on the line is kept.
    ParsedLine p({"-filter_complex", "a", "-filter_complex_script", dir.file("graph.txt"), "out"});
    ASSERT_EQ(p.global_ret, 0);
    ASSERT_EQ(p.go.nb_filtergraphs, 2);
    EXPECT_STREQ(p.go.filtergraphs[1], "testsrc,null");
    EXPECT_TRUE(log.contains("-filter_complex_script is deprecated, use -/filter_complex " +
                             dir.file("graph.txt") + " instead\n"));
    // An unreadable script fails the global options with EINVAL and leaves the list empty.
    ParsedLine missing({"-filter_complex_script", dir.file("none.txt"), "out"});
    EXPECT_EQ(missing.global_ret, AVERROR(EINVAL));
    EXPECT_EQ(missing.go.nb_filtergraphs, 0);
}
