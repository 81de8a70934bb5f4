// Text-format context: registry, open and close, section nesting and item
// counts, visibility of values, key filtering, UTF-8 validation, misuse.
#include "support.h"

#include <cstring>

using namespace test_support;

namespace {

// The registry is an array that ends with a null pointer. Both the order and the exact flag values
// are pinned, so adding, moving or reflagging a formatter means changing the rows here.
TEST(TextFormatRegistry, HoldsTheNineFormattersInOrderWithTheirFlags)
{
    struct Row {
        const char *name;
        int flags;
    };
    const Row rows[] = {
        {"default", 0x1}, {"compact", 0x1}, {"csv", 0x1}, {"flat", 0x3},        {"ini", 0x3},
        {"json", 0x2},    {"xml", 0x2},     {"mermaid", 0x4}, {"mermaidhtml", 0x4},
    };
    int i = 0;
    for (; avtext_formatter_registry[i]; i++) {
        // Stops before rows[i] would be read past its end if the registry held a tenth entry; the
        // check after the loop catches a shorter one.
        ASSERT_LT(i, 9);
        EXPECT_STREQ(avtext_formatter_registry[i]->name, rows[i].name);
        EXPECT_EQ(avtext_formatter_registry[i]->flags, rows[i].flags) << rows[i].name;
    }
    EXPECT_EQ(i, 9);
}

// The part before the first '=' has to equal a name in full and in the same case. So "mermaidhtml"
// does not stop at "mermaid", "jso" and "jsonx" find nothing, and "=json" has no name in front of
// its options.
TEST(TextFormatRegistry, FindsByNameOrNameBeforeOptions)
{
    struct Case {
        const char *arg;
        const char *found;  // null: none
    };
    const Case cases[] = {
        {"json", "json"},
        {"json=c=1", "json"},
        {"mermaid", "mermaid"},
        {"mermaidhtml", "mermaidhtml"},
        {"mermaidhtml=link_coloring=0", "mermaidhtml"},
        {"csv", "csv"},
        {"jsonx", nullptr},
        {"jso", nullptr},
        {"", nullptr},
        {"=json", nullptr},
        {"XML", nullptr},
    };
    for (const Case &c : cases) {
        const AVTextFormatter *f = avtext_find_formatter(c.arg);
        if (c.found) {
            ASSERT_NE(f, nullptr) << c.arg;
            EXPECT_STREQ(f->name, c.found) << c.arg;
        } else {
            EXPECT_EQ(f, nullptr) << c.arg;
        }
    }
    EXPECT_EQ(avtext_find_formatter(nullptr), nullptr);
}

TEST(TextFormatOpen, FailuresReportTheirCauseAndLeaveNoContext)
{
    // A row with a hash or argument string leaves the other inputs valid, so one cause is tested
    // at a time. The replacement text has to be valid UTF-8 itself, and the message spells out its
    // bad bytes in hex.
    struct Case {
        const char *what;
        const char *args;
        const char *hash;
        int nb_sections;
        int expected;  // 0: any negative code
        const char *log;
    };
    const Case cases[] = {
        {"too many sections", nullptr, nullptr, 101, AVERROR(EINVAL),
         "The number of section definitions (101) is larger than the maximum allowed (100)\n"},
        {"unparsable arguments", "sv", nullptr, S_COUNT, 0,
         "Failed to parse option string 'sv' provided to textformat context\n"},
        {"unknown option", "nosuch=1", nullptr, S_COUNT, AVERROR_OPTION_NOT_FOUND,
         "Failed to set option 'nosuch' with value '1' provided to textformat context\n"},
        {"bad validation mode", "sv=sometimes", nullptr, S_COUNT, 0,
         "Failed to set option 'sv' with value 'sometimes' provided to textformat context\n"},
        {"validation mode out of range", "string_validation=3", nullptr, S_COUNT, 0,
         "Failed to set option 'string_validation' with value '3'"},
        {"invalid replacement", "svr=a\xC0\xAF", nullptr, S_COUNT, 0,
         "Invalid UTF8 sequence 0XC0AF found in string validation replace 'a\xC0\xAF'\n"},
        {"unknown hash", nullptr, "NOSUCH", S_COUNT, AVERROR(EINVAL),
         "Unknown hash algorithm 'NOSUCH'\nKnown algorithms: MD5"},
        {"formatter init fails", "fail_init=1", nullptr, S_COUNT, AVERROR(EPERM), ""},
    };
    // Sections for the oversized table.
    static AVTextSection many[101];
    // The table really has 101 entries, one over the limit, so its size and the count passed to
    // the open call agree.
    for (int i = 0; i < 101; i++)
        many[i] = make_section(i, "s", 0, {});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The capture has to exist before the Report, because the context is opened while the
        // Report is constructed.
        LogCapture log(AV_LOG_ERROR);
        Report r(&trace_plain, c.args, nullptr, c.hash, c.nb_sections == 101 ? many : fixture_sections,
                 c.nb_sections);
        if (c.expected)
            EXPECT_EQ(r.open_result, c.expected);
        else
            EXPECT_LT(r.open_result, 0);
        EXPECT_EQ(r.tctx, nullptr);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST(TextFormatOpen, OptionsReachContextAndFormatter)
{
    {
        Report r;
        ASSERT_EQ(r.open_result, 0);
        EXPECT_EQ(r.tctx->level, -1);
        EXPECT_EQ(r.tctx->string_validation, AVTEXT_SV_REPLACE);
        // The replacement is the UTF-8 form of U+FFFD, three bytes.
        EXPECT_STREQ(r.tctx->string_validation_replacement, "\xEF\xBF\xBD");  // the last default wins
        EXPECT_STREQ(static_cast<TraceContext *>(r.tctx->priv)->label, "none");
        EXPECT_EQ(r.tctx->options.show_optional_fields, -1);  // no options given: auto
        EXPECT_STREQ(r.tctx->av_class->class_name, "AVTextContext");
        EXPECT_STREQ(r.tctx->av_class->item_name(r.tctx), "trace");
        EXPECT_STREQ(r.wctx->av_class->class_name, "AVTextWriterContext");
        EXPECT_STREQ(r.wctx->av_class->item_name(r.wctx), "bufferwriter");
        EXPECT_EQ(r.tctx->hash, nullptr);
    }
    {
        // One option string serves both objects: sv and svr land in the context, label in the
        // formatter's private data. A value may contain a space, since ':' is what separates the
        // pairs.
        Report r(&trace_plain, "sv=fail:svr=X:label=a b");
        ASSERT_EQ(r.open_result, 0);
        EXPECT_EQ(r.tctx->string_validation, AVTEXT_SV_FAIL);
        EXPECT_STREQ(r.tctx->string_validation_replacement, "X");
        EXPECT_STREQ(static_cast<TraceContext *>(r.tctx->priv)->label, "a b");
    }
    {
        // The long names set the same fields as sv and svr. An empty replacement is kept as given
        // and does not fall back to the default.
        Report r(&trace_plain, "string_validation=ignore:string_validation_replacement=");
        ASSERT_EQ(r.open_result, 0);
        EXPECT_EQ(r.tctx->string_validation, AVTEXT_SV_IGNORE);
        EXPECT_STREQ(r.tctx->string_validation_replacement, "");
    }
    {
        // The options struct and the hash name travel separately from the option string, which is
        // null here.
        AVTextOptions o = default_options();
        o.unit = 1;
        o.data_dump_format = 1;
        Report r(&trace_plain, nullptr, &o, "SHA256");
        ASSERT_EQ(r.open_result, 0);
        EXPECT_EQ(r.tctx->options.unit, 1);
        EXPECT_EQ(r.tctx->options.data_dump_format, 1);
        EXPECT_NE(r.tctx->hash, nullptr);
    }
}

// The formatter's uninit result comes back as the result of closing, even when negative, and the
// pointer is cleared all the same. That makes a second close a plain EINVAL rather than a use of
// freed memory, the same answer as for a null argument.
TEST(TextFormatClose, ReturnsTheFormattersResultAndClearsThePointer)
{
    Report r(&trace_plain, "uninit_result=-7");
    ASSERT_EQ(r.open_result, 0);
    EXPECT_EQ(avtext_close_context(&r.tctx), -7);
    EXPECT_EQ(r.tctx, nullptr);
    EXPECT_EQ(avtext_close_context(&r.tctx), AVERROR(EINVAL));
    EXPECT_EQ(avtext_close_context(nullptr), AVERROR(EINVAL));
}

// Writes the fixture report: two streams (one with tags and typed side
// data), then a mixed array of packets and frames.
void write_fixture(Report &r)
{
    // Expects an open context with no section open, and gives it back that way: each header has
    // its footer, so the level starts and ends at -1. The indexes and values written here reappear
    // in the text that the nesting test expects.
    AVTextContext *t = r.tctx;
    r.header(S_ROOT);
    r.header(S_STREAMS);
    r.header(S_STREAM);
    avtext_put_integer(t, "index", 0, 0);
    avtext_put_string(t, "codec_name", "h264", 0);
    r.header(S_STREAM_TAGS);
    avtext_put_string(t, "title", "x", AVTEXT_PUT_VALIDATE);
    r.footer();
    r.header(S_SIDE_DATA_LIST);
    // The extra argument feeds the section's type, which is printed after the slash as
    // side_data/Display Matrix.
    r.header(S_SIDE_DATA, "Display Matrix");
    avtext_put_integer(t, "rotation", -90, 0);
    r.footer();
    r.header(S_SIDE_DATA, nullptr);  // the type callback returns null
    r.footer();
    r.footer();
    r.footer();
    r.header(S_STREAM);
    avtext_put_integer(t, "index", 1, 0);
    r.footer();
    r.footer();
    r.header(S_PACKETS_AND_FRAMES);
    r.header(S_PACKET);
    avtext_put_integer(t, "pts", 1, 0);
    r.footer();
    r.header(S_FRAME);
    avtext_put_integer(t, "pts", 2, 0);
    r.footer();
    r.header(S_PACKET);
    avtext_put_integer(t, "pts", 3, 0);
    r.footer();
    // Counts of the open mixed array: three children, two kinds.
    EXPECT_EQ(t->level, 1);
    // Counts are kept per level. The root is level 0 and the mixed array level 1, so slot 1 counts
    // the array's children; the second index of item_type_counts is the section id of the child.
    EXPECT_EQ(t->item_counts[1], 3);
    EXPECT_EQ(t->item_type_counts[1][S_PACKET], 2);
    EXPECT_EQ(t->item_type_counts[1][S_FRAME], 1);
    EXPECT_EQ(t->item_type_counts[1][S_STREAM], 0);
    r.footer();
    // The array is closed but the root is still open, so slot 0 shows the root's own children:
    // streams and packets_and_frames.
    EXPECT_EQ(t->item_counts[0], 2);
    r.footer();
    EXPECT_EQ(t->level, -1);
}

// The expected text puts a comma between neighbours and none before a first item or after a last
// one. A count that was wrong at some level would therefore show as a missing or stray comma, so
// one string checks both nesting and counting.
TEST(TextFormatSections, NestingAndItemCountsDriveTheFormatter)
{
    Report r;
    ASSERT_EQ(r.open_result, 0);
    write_fixture(r);
    EXPECT_EQ(r.text(),
              "root{streams{stream{index=0,codec_name=\"h264\",tags{title=\"x\"},"
              "side_data_list{side_data/Display Matrix{rotation=-90},side_data/{}}},stream{index=1}},"
              "packets_and_frames{packet{pts=1},frame{pts=2},packet{pts=3}}}");
}

// Both arrays open at level 1 and so share the same count slots. Without a reset on opening, the
// second array would start with the 2 items of the first and its first child would look like a
// third.
TEST(TextFormatSections, ItemCountsStartAfreshInEveryNewSection)
{
    Report r;
    ASSERT_EQ(r.open_result, 0);
    r.header(S_ROOT);
    r.header(S_PACKETS_AND_FRAMES);
    r.header(S_PACKET);
    r.footer();
    r.header(S_FRAME);
    r.footer();
    r.footer();
    r.header(S_PACKETS_AND_FRAMES);  // a second array: counts of the old one are gone
    EXPECT_EQ(r.tctx->item_counts[1], 0);
    EXPECT_EQ(r.tctx->item_type_counts[1][S_PACKET], 0);
    EXPECT_EQ(r.tctx->item_type_counts[1][S_FRAME], 0);
    r.footer();
    r.footer();
}

TEST(TextFormatSections, BadIdsAndUnbalancedFootersAreLoggedAndIgnored)
{
    Report r;
    ASSERT_EQ(r.open_result, 0);
    LogCapture log(AV_LOG_ERROR);
    r.footer();
    EXPECT_TRUE(log.contains("Invalid level for section_footer: -1\n"));
    // S_COUNT is one past the last valid id, so this and -1 test both edges of the range; the
    // fixture table holds nine sections, ids 0 to 8.
    r.header(S_COUNT);
    r.header(-1);
    EXPECT_TRUE(log.contains("Invalid section_id for section_header: 9\n"));
    EXPECT_TRUE(log.contains("Invalid section_id for section_header: -1\n"));
    EXPECT_EQ(r.tctx->level, -1);
    // The rejected calls must leave the context usable: a root opened afterwards gets level 0 and
    // prints as if nothing had happened.
    r.header(S_ROOT);
    EXPECT_EQ(r.tctx->level, 0);
    r.footer();
    EXPECT_EQ(r.text(), "root{}");
}

// Puts one optional and one plain value of every kind in a packet.
std::string visible_values(const AVTextFormatter *f, int show_optional, int (*filter)(AVTextContext *, const char *))
{
    // The two settings under test go into the options before the context is opened. The result is
    // the whole printed packet, so callers compare one string per combination.
    AVTextOptions o = default_options();
    o.show_optional_fields = show_optional;
    o.key_filter = filter;
    Report r(f, nullptr, &o);
    // An ASSERT is not possible in a function that returns a string.
    EXPECT_EQ(r.open_result, 0);
    AVTextContext *t = r.tctx;
    const AVRational tb{1, 1};
    r.header(S_PACKET);
    avtext_put_integer(t, "i", 1, 0);
    avtext_put_integer(t, "oi", 2, AVTEXT_PUT_OPTIONAL);
    avtext_put_string(t, "s", "a", 0);
    avtext_put_string(t, "os", "b", AVTEXT_PUT_OPTIONAL);
    avtext_put_time(t, "t", AV_NOPTS_VALUE, &tb, 0);
    // The last argument marks a duration, for which 0 means missing and prints as "N/A". The same
    // holds for the dts call below, while t2 and ts2 pass 0 there and keep their values.
    avtext_put_time(t, "d", 0, &tb, 1);
    avtext_put_timestamp(t, "ts", AV_NOPTS_VALUE, 0);
    avtext_put_timestamp(t, "dts", 0, 1);
    avtext_put_time(t, "t2", 2, &tb, 0);
    avtext_put_timestamp(t, "ts2", 0, 0);  // 0 is a timestamp, not a missing one
    avtext_put_rational(t, "q", AVRational{1, 25}, '/');
    avtext_put_unit_value(t, "u", 5, "bit");
    r.footer();
    return r.text();
}

// A non-zero result keeps the key. Of the keys used here it drops t, ts, dts, t2 and ts2.
int skip_keys_with_t(AVTextContext *, const char *key)
{
    return strchr(key, 't') == nullptr;
}

TEST(TextFormatPuts, OptionalFieldsAndKeyFilterDecideWhatIsPrinted)
{
    const std::string all = "packet{i=1,oi=2,s=\"a\",os=\"b\",t=\"N/A\",d=\"N/A\",ts=\"N/A\",dts=\"N/A\","
                            "t2=\"2.000000\",ts2=0,q=\"1/25\",u=\"5\"}";
    // Missing values count as optional: besides oi and os, the four "N/A" entries disappear, while
    // ts2=0 stays because it is a real timestamp.
    const std::string no_optional = "packet{i=1,s=\"a\",t2=\"2.000000\",ts2=0,q=\"1/25\",u=\"5\"}";
    struct Case {
        const AVTextFormatter *f;
        int show;
        int (*filter)(AVTextContext *, const char *);
        std::string expected;
    };
    // With -1 the formatter decides, so trace_plain hides optional fields and trace_optional shows
    // them. With 1 both show them, and with 0 neither prints a value. The last row shows that the
    // filter works on top of this.
    const Case cases[] = {
        {&trace_plain, -1, nullptr, no_optional},
        {&trace_optional, -1, nullptr, all},
        {&trace_plain, 1, nullptr, all},
        {&trace_optional, 1, nullptr, all},
        {&trace_plain, 0, nullptr, "packet{}"},
        {&trace_optional, 0, nullptr, "packet{}"},
        {&trace_optional, -1, skip_keys_with_t, "packet{i=1,oi=2,s=\"a\",os=\"b\",d=\"N/A\",q=\"1/25\",u=\"5\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.f->name) + " show=" + std::to_string(c.show));
        EXPECT_EQ(visible_values(c.f, c.show, c.filter), c.expected);
    }
}

// Strings a report must survive.
const char *const hostile[] = {
    "quote\"d",        "back\\slash",       "$(touch canary)", "`id`",    "<&>",
    "tab\tcr\rlf\n",   "\x01",              "\xff",            "a\xC0\xAF" "b",
    "\xF0\x9F\x98\x80", "\xE2\x82",         "",
};

TEST(TextFormatValidation, EachModeHandlesInvalidSequences)
{
    // A null out means the text is not compared. In the inputs the literal is split after \xAF
    // because a following b would be taken as another digit of the hex escape.
    struct Case {
        const char *args;
        const char *in;
        const char *out;
        int ret;
    };
    const char *valid = "quote\"d back\\slash $(x) `id` <&> \t\r\n\x01 \xF0\x9F\x98\x80";
    // C0 AF is one invalid sequence, not two bad bytes, so "a", C0 AF, "b", FF turns into "a?b?"
    // with a single mark for the pair. An empty replacement removes the sequences and gives "ab";
    // a replacement may also be longer than what it replaces.
    const Case cases[] = {
        // Valid text, control bytes included, passes unchanged even in fail mode.
        {"sv=fail", valid, valid, 0},
        {"sv=replace", "\xff", "\xEF\xBF\xBD", 0},
        {"sv=replace:svr=?", "a\xC0\xAF" "b\xff", "a?b?", 0},
        {"sv=replace:svr=", "a\xC0\xAF" "b\xff", "ab", 0},
        {"sv=replace:svr=<\xC3\xA9>", "\xffx", "<\xC3\xA9>x", 0},
        {"sv=ignore", "a\xC0\xAF" "b\xff", "a\xC0\xAF" "b\xff", 0},
        {"sv=fail", "a\xC0\xAF" "b", nullptr, AVERROR_INVALIDDATA},
        {"sv=fail", "\xff", nullptr, AVERROR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Report r(&trace_plain, c.args);
        ASSERT_EQ(r.open_result, 0);
        char *out = nullptr;
        EXPECT_EQ(avtext_validate_utf8(r.tctx, &out, c.in), c.ret);
        ASSERT_NE(out, nullptr);  // handed back in every mode
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
        // The caller owns the result and frees it after a refusal too.
        av_free(out);
    }
}

// Replacing is the default mode, so only the replacement is given. C0 AF and FF make two
// sequences, reported together in one message that quotes the original string.
TEST(TextFormatValidation, ReplacementsAreCountedInAWarning)
{
    Report r(&trace_plain, "svr=?");
    ASSERT_EQ(r.open_result, 0);
    LogCapture log(AV_LOG_WARNING);
    char *out = nullptr;
    EXPECT_EQ(avtext_validate_utf8(r.tctx, &out, "a\xC0\xAF" "b\xff"), 0);
    av_free(out);
    EXPECT_TRUE(log.contains("2 invalid UTF-8 sequence(s) found in string 'a\xC0\xAF" "b\xff', replaced with '?'\n"))
        << log.text();
}

// XML 1.0 allows tab, line feed and carriage return but not 0x01, so with the flag the control
// byte is replaced and the tab stays.
TEST(TextFormatValidation, ControlCodesInvalidInXmlAreRefusedOnlyWithTheFlag)
{
    Report r(&trace_plain, "sv=replace:svr=?");
    ASSERT_EQ(r.open_result, 0);
    char *out = nullptr;
    ASSERT_EQ(avtext_validate_utf8(r.tctx, &out, "a\x01\tb"), 0);
    EXPECT_STREQ(out, "a\x01\tb");
    // Clears the pointer as well as freeing it, so the second call starts from null again.
    av_freep(&out);
    // The flag is set on the open context, and the next call already obeys it; no reopening is
    // needed.
    r.tctx->utf8_check_flags = AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
    ASSERT_EQ(avtext_validate_utf8(r.tctx, &out, "a\x01\tb"), 0);
    EXPECT_STREQ(out, "a?\tb");
    av_freep(&out);
}

TEST(TextFormatValidation, ValidatedPutsPrintTheCleanCopyOrNothing)
{
    // Key and value are both validated, and one bad half is enough to refuse the pair.
    struct Case {
        const char *args;
        const char *expected;
        int refused;
    };
    // Refused values are no items: no separator is written for them.
    const Case cases[] = {
        {"sv=replace:svr=?", "packet{k?=\"v\",k=\"v?\",ok=\"fine\",n=1}", 0},
        {"sv=ignore", "packet{k\xff=\"v\",k=\"v\xC0\xAF\",ok=\"fine\",n=1}", 0},
        {"sv=fail", "packet{ok=\"fine\",n=1}", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Report r(&trace_plain, c.args);
        ASSERT_EQ(r.open_result, 0);
        LogCapture log(AV_LOG_ERROR);
        r.header(S_PACKET);
        int refused = 0;
        // Each comparison adds 1 when the call reports invalid data, so the sum is the number of
        // refused pairs.
        refused += avtext_put_string(r.tctx, "k\xff", "v", AVTEXT_PUT_VALIDATE) == AVERROR_INVALIDDATA;
        refused += avtext_put_string(r.tctx, "k", "v\xC0\xAF", AVTEXT_PUT_VALIDATE) == AVERROR_INVALIDDATA;
        EXPECT_EQ(avtext_put_string(r.tctx, "ok", "fine", AVTEXT_PUT_VALIDATE), 0);
        avtext_put_integer(r.tctx, "n", 1, 0);
        // Read while the packet is still open. Four values are offered; in fail mode two are
        // refused, so the count is 4 - 2 = 2 and no comma comes before ok.
        EXPECT_EQ(r.tctx->item_counts[0], 4 - c.refused);
        r.footer();
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(r.text(), c.expected);
        if (c.refused) {
            // A refusal logs twice: first the string that failed, then the whole pair with its
            // section.
            EXPECT_TRUE(log.contains("Invalid UTF-8 sequence found in string 'k\xff'\n"));
            EXPECT_TRUE(log.contains("Invalid key=value string combination k\xff=v in section packet\n"));
            EXPECT_TRUE(log.contains("Invalid key=value string combination k=v\xC0\xAF in section packet\n"));
        }
    }
}

// The section prints as "tags", a name that does not tell whose tags they are, so the message uses
// stream_tags instead. The refused value leaves an empty section behind.
TEST(TextFormatValidation, RefusalNamesTheSectionsDistinctName)
{
    Report r(&trace_plain, "sv=fail");
    ASSERT_EQ(r.open_result, 0);
    LogCapture log(AV_LOG_ERROR);
    r.header(S_STREAM_TAGS);
    EXPECT_EQ(avtext_put_string(r.tctx, "title", "\xff", AVTEXT_PUT_VALIDATE), AVERROR_INVALIDDATA);
    r.footer();
    EXPECT_TRUE(log.contains("in section stream_tags\n")) << log.text();
    EXPECT_EQ(r.text(), "tags{}");
}

// Every string serves as key and as value. Which ones get through depends on the mode: the lone
// FF, the C0 AF pair and the cut-off three-byte sequence E2 82 are invalid and refused in fail
// mode. The test therefore compares the item count with the number of successful calls instead of
// a fixed figure.
TEST(TextFormatValidation, HostileStringsSurviveEveryMode)
{
    for (const char *mode : {"sv=fail", "sv=replace", "sv=ignore"}) {
        Report r(&trace_plain, mode);
        ASSERT_EQ(r.open_result, 0);
        r.header(S_STREAM_TAGS);
        int printed = 0;
        for (const char *s : hostile)
            printed += avtext_put_string(r.tctx, s, s, AVTEXT_PUT_VALIDATE) == 0;
        EXPECT_EQ(r.tctx->item_counts[0], printed) << mode;
        r.footer();
    }
}

using TextFormatDeathTest = ::testing::Test;

// The alias gives the suite a name ending in DeathTest, and gtest runs such suites ahead of the
// others.
TEST_F(TextFormatDeathTest, MisuseAborts)
{
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line number is a pattern, so the assertions may move within their file; their wording
    // may not change.
    const char *at = " failed at clikit/textformat/avtextformat:[0-9]+";
    EXPECT_DEATH(
        {
            AVTextContext *t = nullptr;
            avtext_open_context(&t, nullptr, nullptr, nullptr, fixture_sections, S_COUNT, nullptr, nullptr);
        },
        std::string("Assertion ptctx && formatter") + at);
    // Twelve headers fill levels 0 to 11; the thirteenth would need level 12.
    EXPECT_DEATH(
        {
            Report r;
            for (int i = 0; i < 13; i++)
                r.header(S_ROOT);
        },
        std::string("Assertion tctx->level < 12") + at);
    // No section is open, so the level is -1 and the lower bound fails although the key is fine.
    EXPECT_DEATH(
        {
            Report r;
            avtext_put_integer(r.tctx, "k", 1, 0);
        },
        std::string("Assertion key && tctx->level >= 0 && tctx->level < 12") + at);
    // The root is opened first so that the level is valid and only the null key can trip the
    // assertion.
    EXPECT_DEATH(
        {
            Report r;
            r.header(S_ROOT);
            avtext_put_integer(r.tctx, nullptr, 1, 0);
        },
        std::string("Assertion key && tctx->level >= 0 && tctx->level < 12") + at);
    EXPECT_DEATH(
        {
            Report r;
            r.header(S_ROOT);
            avtext_put_string(r.tctx, "k", nullptr, 0);
        },
        std::string("Assertion key && val && tctx->level >= 0 && tctx->level < 12") + at);
    // Rationals and unit values are turned into text and put as strings, so with no section open
    // they fail in the string assertion, the one that also names val.
    EXPECT_DEATH(
        {
            Report r;
            avtext_put_rational(r.tctx, "q", AVRational{1, 2}, ':');
        },
        std::string("Assertion key && val && tctx->level >= 0 && tctx->level < 12") + at);
    EXPECT_DEATH(
        {
            Report r;
            avtext_put_unit_value(r.tctx, "u", 1, "s");
        },
        std::string("Assertion key && val && tctx->level >= 0 && tctx->level < 12") + at);
}

// The other side of the limit tested above: twelve nested sections are accepted, the deepest at
// level 11, and a value can still be put there. The root may be opened inside itself, since
// headers check the id and the depth, and twelve footers lead back to -1.
TEST(TextFormatDeathSafe, TwelveLevelsAreAllowed)
{
    Report r;
    ASSERT_EQ(r.open_result, 0);
    for (int i = 0; i < 12; i++)
        r.header(S_ROOT);
    EXPECT_EQ(r.tctx->level, 11);
    avtext_put_integer(r.tctx, "deep", 1, 0);
    for (int i = 0; i < 12; i++)
        r.footer();
    EXPECT_EQ(r.tctx->level, -1);
}

} // namespace
