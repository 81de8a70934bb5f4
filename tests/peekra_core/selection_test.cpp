// Section selection (-show_entries and the section options) and the
// -read_intervals parser, called directly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "peekra/peekra_core.h"
#include "tests/support/log_capture.h"

namespace {

using test_support::LogCapture;

// Clears the global section selection when a scope begins and again when it ends. The option
// functions add to that selection, so without the first call a case would start with what an
// earlier one had marked. The destructor also runs when a failed ASSERT returns early from a test,
// so the marks do not reach the next one.
struct SelectionReset {
    SelectionReset() { free_section_selection(); }
    ~SelectionReset() { free_section_selection(); }
};

// Collects the entry names picked for one section. A section without named entries gives an empty
// set, and the order in which the names were given is lost, so comparisons with it do not depend
// on order.
std::set<std::string> keys_of(int id)
{
    std::set<std::string> keys;
    // av_dict_iterate starts from null and returns null after the last entry, which ends the loop.
    for (const AVDictionaryEntry *t = nullptr;
         (t = av_dict_iterate(section_selection[id].entry_keys, t));)
        keys.insert(t->key);
    return keys;
}

// Ids whose all_entries is set.
std::set<int> show_all_ids()
{
    std::set<int> ids;
    for (int i = 0; i < PEEKRA_NB_SECTIONS; i++)
        if (section_selection[i].all_entries)
            ids.insert(i);
    return ids;
}

// Code here indexes peekra_sections and section_selection by section id, so row i must carry id i.
TEST(SectionTable, IdsEqualRowsAndChildrenAreValid)
{
    for (int i = 0; i < PEEKRA_NB_SECTIONS; i++) {
        EXPECT_EQ(peekra_sections[i].id, i);
        // A child list has no stored length; the -1 at its end is what stops this loop, and the
        // values before it must be usable as row numbers.
        for (const int32_t *c = peekra_sections[i].children; *c != -1; c++)
            EXPECT_TRUE(*c >= 0 && *c < PEEKRA_NB_SECTIONS) << i;
    }
    // Typed sections answer a type text, never null.
    AVPacketSideData psd{};
    psd.type = AV_PKT_DATA_DISPLAYMATRIX;
    EXPECT_STREQ(peekra_sections[SECTION_ID_PACKET_SIDE_DATA].type_name_fn(&psd), "Display Matrix");
    // AV_PKT_DATA_NB is the number of types and not a type itself, so the library has no name for
    // it and the fallback text must appear.
    psd.type = AV_PKT_DATA_NB;
    EXPECT_STREQ(peekra_sections[SECTION_ID_PACKET_SIDE_DATA].type_name_fn(&psd), "unknown");
    // A zeroed group has the type "none", which again has to come out as text.
    AVStreamGroup stg{};
    EXPECT_STREQ(peekra_sections[SECTION_ID_STREAM_GROUP_COMPONENT].type_name_fn(&stg), "unknown");
}

// One row of the table below. The arguments of a row build on the same selection, so their order
// matters: narrowing and widening use the same two arguments in opposite order.
struct EntriesCase {
    std::vector<std::string> args;  // -show_entries arguments in order (or "-show_streams")
    int result;                     // of the last call
    std::set<int> show_all;         // sections printed whole
    int keys_section;               // a section with named entries, or -1
    std::set<std::string> keys;
    PrintSwitches on;               // switches expected on (checked where nonzero)
};

// A successful parse_show_entries returns how many table rows its names matched. "stream" matches
// 3 rows (program stream, stream group stream, stream), and
// "format=duration,size:stream=codec_name,width:" gives 1 + 3 = 4. Where opt_show_streams comes
// last, the expected result is its 0.
TEST(ShowEntries, Table)
{
    PrintSwitches streams_only{};
    streams_only.streams = 1;
    PrintSwitches format_only{};
    format_only.format = 1;
    PrintSwitches stream_tags{};
    stream_tags.streams = stream_tags.stream_tags = 1;

    const std::vector<EntriesCase> cases = {
        // A plain name selects every row of that name, with their subtrees.
        {{"stream"}, 3,
         {SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS,
          SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
          SECTION_ID_STREAM_GROUP_STREAM_TAGS, SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION,
          SECTION_ID_STREAM_TAGS, SECTION_ID_STREAM_SIDE_DATA_LIST, SECTION_ID_STREAM_SIDE_DATA},
         -1, {}, {}},
        // A unique name selects one row.
        {{"stream_tags"}, 1, {SECTION_ID_STREAM_TAGS}, -1, {}, stream_tags},
        // Every "tags" row.
        {{"tags"}, 9,
         {SECTION_ID_CHAPTER_TAGS, SECTION_ID_FORMAT_TAGS, SECTION_ID_FRAME_TAGS, SECTION_ID_PACKET_TAGS,
          SECTION_ID_PROGRAM_STREAM_TAGS, SECTION_ID_PROGRAM_TAGS, SECTION_ID_STREAM_GROUP_STREAM_TAGS,
          SECTION_ID_STREAM_GROUP_TAGS, SECTION_ID_STREAM_TAGS},
         -1, {}, {}},
        // Named entries, two sections, a trailing ':'.
        {{"format=duration,size:stream=codec_name,width:"}, 4, {}, SECTION_ID_STREAM,
         {"codec_name", "width"}, format_only},
        // "format=" selects the section with no entries of its own.
        {{"format="}, 1, {}, -1, {}, format_only},
        // Narrowing: a section option, then named entries of the same row.
        {{"-show_streams", "stream=index"}, 3,
         {SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS, SECTION_ID_STREAM_SIDE_DATA_LIST,
          SECTION_ID_STREAM_SIDE_DATA, SECTION_ID_STREAMS},
         SECTION_ID_STREAM, {"index"}, streams_only},
        // Widening: named entries, then the section option again.
        {{"stream=index", "-show_streams"}, 0,
         {SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS,
          SECTION_ID_STREAM_SIDE_DATA_LIST, SECTION_ID_STREAM_SIDE_DATA, SECTION_ID_STREAMS},
         SECTION_ID_STREAM, {"index"}, streams_only},
        // Quoting through the token rules.
        {{"'format'='dur'\\,x"}, 1, {}, SECTION_ID_FORMAT, {"dur,x"}, format_only},
        {{""}, 0, {}, -1, {}, {}},
        {{"=x"}, AVERROR(EINVAL), {}, -1, {}, {}},
        {{"bogus"}, AVERROR(EINVAL), {}, -1, {}, {}},
        {{"format:bogus=a"}, AVERROR(EINVAL), {SECTION_ID_FORMAT_TAGS}, -1, {}, {}},
    };
    for (const EntriesCase &c : cases) {
        SCOPED_TRACE(c.args.back());
        // Declared inside the loop so that the selection is emptied between cases but kept between
        // the arguments of one case.
        SelectionReset reset;
        LogCapture log(AV_LOG_ERROR);
        int ret = 0;
        for (const std::string &a : c.args)
            ret = a == "-show_streams" ? opt_show_streams(nullptr, "show_streams", nullptr)
                                       : parse_show_entries(nullptr, "show_entries", a.c_str());
        EXPECT_EQ(ret, c.result);
        if (ret == AVERROR(EINVAL) && !c.args.back().empty() && c.args.back()[0] != '\'') {
            EXPECT_TRUE(log.contains("No match for section '")) << log.text();
        }
        // A failed parse keeps what it had already marked. In "format:bogus=a" the format section
        // and its tags are selected before "bogus" fails to match, so both ids are expected in
        // spite of the error.
        std::set<int> expected = c.show_all;
        if (c.args.back() == "format:bogus=a")
            expected.insert(SECTION_ID_FORMAT);
        EXPECT_EQ(show_all_ids(), expected);
        if (c.keys_section >= 0) {
            EXPECT_EQ(keys_of(c.keys_section), c.keys);
        }
        // The switches are derived from the selection, so they have to be computed after the last
        // argument has been applied.
        compute_print_switches();
        if (c.on.streams) {
            EXPECT_TRUE(print_switches.streams);
        }
        if (c.on.format) {
            EXPECT_TRUE(print_switches.format);
        }
        if (c.on.stream_tags) {
            EXPECT_TRUE(print_switches.stream_tags);
        }
        if (c.on.format || c.on.streams) {
            // Only what was named is on.
            EXPECT_EQ(print_switches.packets, 0);
            EXPECT_EQ(print_switches.format_tags, 0);
        }
        // "format=" is a state of its own: the section counts as selected, as the format switch
        // checked above shows, although it has neither a named entry nor all_entries.
        if (c.args.back() == "format=") {
            EXPECT_EQ(keys_of(SECTION_ID_FORMAT).size(), 0u);
            EXPECT_EQ(section_selection[SECTION_ID_FORMAT].all_entries, 0);
        }
    }
}

// Naming one entry must not pull in the subsections, unlike the plain name "stream", which marks
// its disposition and tags as well. The result 3 again counts the three rows called "stream".
TEST(ShowEntries, StreamIndexAloneLeavesSubsectionsOff)
{
    SelectionReset reset;
    ASSERT_EQ(parse_show_entries(nullptr, "show_entries", "stream=index"), 3);
    compute_print_switches();
    EXPECT_TRUE(print_switches.streams);
    EXPECT_FALSE(print_switches.stream_disposition);
    EXPECT_FALSE(print_switches.stream_tags);
}

// Two element sections are marked and nothing around them, so the library_versions switch has to
// follow from the selected library version element alone.
TEST(ShowEntries, VersionsMarkElementOnly)
{
    SelectionReset reset;
    opt_show_versions(nullptr, "show_versions", nullptr);
    EXPECT_EQ(show_all_ids(), (std::set<int>{SECTION_ID_PROGRAM_VERSION, SECTION_ID_LIBRARY_VERSION}));
    compute_print_switches();
    EXPECT_TRUE(print_switches.library_versions);
    EXPECT_TRUE(print_switches.program_version);
}

// Words are matched without regard to case, and -1 stands for "auto". A refused value leaves the
// setting as it was: "2" and "x" return an error and -1 stays in place.
TEST(ShowOptionalFields, WordsNumbersAndRange)
{
    struct Case {
        std::vector<const char *> args;
        int ret, value;
    } cases[] = {
        {{"always"}, 0, 1},      {{"NEVER"}, 0, 0},     {{"auto"}, 0, -1},
        {{"1"}, 0, 1},           {{"always", "0"}, 0, 1},  // a number is ignored once set
        {{"2"}, AVERROR(EINVAL), -1}, {{"x"}, AVERROR(EINVAL), -1},
    };
    for (const Case &c : cases) {
        // The setting is global, and a number takes effect just while it is -1, so a value left by
        // the previous case would change the outcome of this one.
        peekra_settings.show_optional_fields = -1;
        LogCapture log(AV_LOG_QUIET);
        int ret = 0;
        for (const char *a : c.args)
            ret = set_show_optional_fields(nullptr, "show_optional_fields", a);
        // Compares success with failure and not the exact error code.
        EXPECT_EQ(ret < 0, c.ret < 0) << c.args.back();
        EXPECT_EQ(peekra_settings.show_optional_fields, c.value) << c.args.back();
    }
    peekra_settings.show_optional_fields = -1;
}

// Start and end are in microseconds, except that end is a plain count when end_is_count is set:
// "%+#5" expects end 5, not 5000000.
struct IntervalCase {
    const char *text;
    int ret;
    std::vector<ProbeInterval> expect;  // id, start, end, start_set, end_set, start_rel, end_rel, count
    const char *message;                // expected in the log, or null
};

// A relative end is stored as given and not added to the start: "10%+20" keeps 10000000 and
// 20000000 with end_relative set. Clock forms are reduced to seconds first, so "1:02:03.5" is 3600
// + 120 + 3.5 = 3723.5 seconds, stored as 3723500000. Intervals are numbered from 0, which is why
// the error for "5,1%zz" names #1.
TEST(ReadIntervals, FormsAndErrors)
{
    const IntervalCase cases[] = {
        {"10%+20", 0, {{0, 10000000, 20000000, 1, 1, 0, 1, 0}}, nullptr},
        {"%+#5", 0, {{0, 0, 5, 0, 1, 0, 1, 1}}, nullptr},
        {"+5%+#1", 0, {{0, 5000000, 1, 1, 1, 1, 1, 1}}, nullptr},
        {"10,20", 0, {{0, 10000000, 0, 1, 0, 0, 0, 0}, {1, 20000000, 0, 1, 0, 0, 0, 0}}, nullptr},
        {"01:30%1:02:03.5", 0, {{0, 90000000, 3723500000, 1, 1, 0, 0, 0}}, nullptr},
        {"%", 0, {{0, 0, 0, 0, 0, 0, 0, 0}}, nullptr},
        {"10,,20", AVERROR(EINVAL), {}, "Invalid empty interval specification"},
        {"%+#-3", AVERROR(EINVAL), {}, "Invalid or negative value '-3' for duration number of frames"},
        {"%+#x", AVERROR(EINVAL), {}, "Error parsing read interval #0 '%+#x'"},
        {"%+#", AVERROR(EINVAL), {}, "Invalid or negative value '' for duration number of frames"},
        {"abc", AVERROR(EINVAL), {}, "Invalid interval start specification 'abc'"},
        {"1%zz", AVERROR(EINVAL), {}, "Invalid interval end/duration specification 'zz'"},
        {"5,1%zz", AVERROR(EINVAL), {}, "Error parsing read interval #1 '1%zz'"},
    };
    for (const IntervalCase &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(AV_LOG_ERROR);
        int ret = parse_interval_list(nullptr, "read_intervals", c.text);
        // Folds negative codes into one, so the table does not depend on which error the parser
        // passes on.
        EXPECT_EQ(ret < 0 ? AVERROR(EINVAL) : ret, c.ret);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
        if (ret >= 0) {
            // An ASSERT, because the loop below would index past the parsed intervals if there
            // were fewer than expected.
            ASSERT_EQ(peekra_settings.nb_intervals, static_cast<int>(c.expect.size()));
            for (size_t i = 0; i < c.expect.size(); i++) {
                const ProbeInterval &e = c.expect[i], &g = peekra_settings.intervals[i];
                EXPECT_EQ(g.id, e.id);
                EXPECT_EQ(g.start_set, e.start_set);
                // Without start_set the start carries no meaning, so its value is compared just
                // when the flag is expected; the end is treated the same way.
                if (e.start_set) {
                    EXPECT_EQ(g.start, e.start);
                }
                EXPECT_EQ(g.end_set, e.end_set);
                if (e.end_set) {
                    EXPECT_EQ(g.end, e.end);
                }
                EXPECT_EQ(g.start_relative, e.start_relative);
                EXPECT_EQ(g.end_relative, e.end_relative);
                EXPECT_EQ(g.end_is_count, e.end_is_count);
            }
        }
    }
    // Releases what the calls above left in the global settings, so that later tests do not
    // inherit it.
    free_peekra_settings();
}

} // namespace
