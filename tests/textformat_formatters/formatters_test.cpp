// Golden outputs of the seven text formatters over one synthetic tree, their
// option parsing, and the open failures of their options.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "clikit/media_libs.h"
#include "tests/support/log_capture.h"
#include "tests/textformat_formatters/fixture_tree.h"

namespace {

using test_support::LogCapture;

// Result of one print run. close_ret keeps its 0 when the open fails, so it means something only
// if open_ret is not negative.
struct Rendered {
    int open_ret = 0;
    int close_ret = 0;
    std::string text;
};

enum class Tree { Full, Empty };

// The two context options that the xml formatter refuses in strict mode; both are off unless a
// test sets them.
struct RenderOptions {
    int unit = 0;
    int prefix = 0;
};

// Prints through @formatter (with its open arguments @args) into a text
// buffer: @print gets the open context.
template <class Print>
Rendered render_with(const AVTextFormatter *formatter, const char *args, const AVTextSection *table, int nb_sections,
                     Print print, RenderOptions ropts = {})
{
    Rendered r;
    AVBPrint buf;
    // The buffer grows as needed, so long output is not cut off and the comparisons see the whole
    // text.
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *writer = nullptr;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function returning Rendered.
    EXPECT_GE(avtextwriter_create_buffer(&writer, &buf), 0);

    AVTextOptions options{};
    options.show_optional_fields = -1;
    options.unit = ropts.unit;
    options.prefix = ropts.prefix;
    AVTextContext *tctx = nullptr;
    // The open error is handed back instead of being checked here, because BadOptionsFailTheOpen
    // needs opens that fail.
    r.open_ret = avtext_open_context(&tctx, formatter, writer, args, table, nb_sections, &options, nullptr);
    if (r.open_ret >= 0) {
        // As the prober does for xml: control codes XML cannot hold are
        // invalid sequences for validation.
        if (formatter == &avtextformatter_xml)
            tctx->utf8_check_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
        print(tctx);
        // The text is read only after the close, so whatever a formatter writes at its end is
        // included.
        r.close_ret = avtext_close_context(&tctx);
    } else {
        // A failed open must leave the caller's pointer null, as nothing on this path closes the
        // context.
        EXPECT_EQ(tctx, nullptr);
    }
    avtextwriter_close_context(&writer);
    // The bytes are copied by length before av_bprint_finalize, which frees the buffer when its
    // second argument is null.
    r.text.assign(buf.str, buf.len);
    av_bprint_finalize(&buf, nullptr);
    return r;
}

// Prints the fixture through the formatter named by @of ("name[=options]").
Rendered render(const char *of, Tree tree = Tree::Full, RenderOptions ropts = {})
{
    // The lookup gets the whole "name=options" string, so finding the formatter with its options
    // still attached is tested along the way.
    const AVTextFormatter *formatter = avtext_find_formatter(of);
    EXPECT_NE(formatter, nullptr) << of;
    // An unknown name has been recorded as a failure above; returning here avoids dereferencing
    // null in render_with. The empty result has open_ret 0, so that recorded failure is what marks
    // the test.
    if (!formatter)
        return {};
    // Cuts at the first '=' only: "flat=s=_" gives the arguments "s=_", and a plain "flat" gives
    // null.
    const char *eq = strchr(of, '=');
    return render_with(formatter, eq ? eq + 1 : nullptr, test_support::sections, test_support::SECTION_COUNT,
                       tree == Tree::Full ? test_support::print_tree : test_support::print_empty, ropts);
}

std::string read_golden(const std::string &name)
{
    // Binary mode keeps line endings as stored, since the comparison is byte for byte.
    std::ifstream in(std::string(TF_GOLDEN_DIR) + "/" + name, std::ios::binary);
    // A missing file is reported by name; the function then returns an empty string, so the golden
    // comparison fails as well.
    EXPECT_TRUE(in) << "missing golden file " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FormatterTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so one test's messages do not show up
    // in another's capture.
    LogCapture log_{AV_LOG_WARNING};
};

// Pairs a format string with the golden file it must reproduce. Several strings may share a file,
// which is how short and long option names are shown to be equal.
struct GoldenCase {
    const char *of;
    const char *golden;
};

// Takes the log capture from FormatterTest and adds the parameter, so a failed open can print what
// was logged.
class GoldenTest : public FormatterTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, MatchesGoldenFile)
{
    const GoldenCase &c = GetParam();
    const Rendered r = render(c.of);
    // Stops here on a failed open: the text would be empty, and a difference from the golden file
    // would only hide the logged cause.
    ASSERT_EQ(r.open_ret, 0) << log_.text();
    EXPECT_EQ(r.close_ret, 0);
    EXPECT_EQ(r.text, read_golden(c.golden)) << "format " << c.of;
}

// Every formatter with its defaults and with each notable option, short and
// long option names giving the same output.
const GoldenCase kGoldenCases[] = {
    {"default", "default.txt"},
    {"default=nw=1", "default_nw.txt"},
    {"default=noprint_wrappers=true", "default_nw.txt"},
    {"compact", "compact.txt"},
    {"compact=s=;:nk=1:p=0", "compact_sep_nokey.txt"},
    {"compact=item_sep=;:nokey=1:print_section=0:escape=c", "compact_sep_nokey.txt"},
    {"csv", "csv.txt"},
    {"compact=s=,:nk=1:e=csv", "csv.txt"},
    {"flat", "flat.txt"},
    {"flat=s=_", "flat_shell.txt"},
    {"flat=sep_char=.:hierarchical=0", "flat_h0.txt"},
    {"flat=h=0", "flat_h0.txt"},
    {"ini", "ini.txt"},
    {"ini=h=0", "ini_h0.txt"},
    {"ini=hierarchical=false", "ini_h0.txt"},
    {"json", "json.txt"},
    {"json=c=1", "json_compact.txt"},
    {"json=compact=1", "json_compact.txt"},
    {"xml", "xml.txt"},
    {"xml=q=1", "xml_qualified.txt"},
    {"xml=fully_qualified=1", "xml_qualified.txt"},
    {"xml=x=1", "xml_qualified.txt"},
    {"xml=xsd_strict=1:q=0", "xml_qualified.txt"},
};

// Builds the test name from the index and the format string. GoogleTest wants unique names of
// letters, digits and underscores, so every other character turns into '_': entry 4,
// "compact=s=;:nk=1:p=0", becomes "4_compact_s___nk_1_p_0". The index keeps names apart even if
// two strings differ only in replaced characters.
std::string case_name(const ::testing::TestParamInfo<GoldenCase> &info)
{
    std::string name = std::to_string(info.index) + "_";
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (const char *p = info.param.of; *p; p++)
        name += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, GoldenTest, ::testing::ValuesIn(kGoldenCases), case_name);

// A root with no children shows what each formatter writes for the document itself: nothing for
// the first four, a header comment for ini, and the outer braces or root element for json and xml.
TEST_F(FormatterTest, EmptyReport)
{
    const struct {
        const char *of;
        const char *text;
    } cases[] = {
        {"default", ""},
        {"compact", ""},
        {"csv", ""},
        {"flat", ""},
        {"ini", "# peekra output\n\n"},
        {"json", "{\n\n}\n"},
        {"xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<peekra>\n</peekra>\n"},
    };
    for (const auto &c : cases) {
        const Rendered r = render(c.of, Tree::Empty);
        // The log is printed only on failure; the assertion also ends the loop, so later formats
        // are not tried after a failed open.
        ASSERT_EQ(r.open_ret, 0) << c.of << ": " << log_.text();
        EXPECT_EQ(r.text, c.text) << c.of;
    }
}

// Checks three things for each bad option: the open returns an error, nothing reaches the output,
// and the log says why. The two strict xml rows have valid formatter options and fail through the
// context's unit or prefix setting.
TEST_F(FormatterTest, BadOptionsFailTheOpen)
{
    // A null message, as in the json row, limits the check to a negative return and empty output,
    // leaving the exact error code and log text open.
    const struct {
        const char *of;
        RenderOptions opts;
        const char *message;
    } cases[] = {
        {"compact=item_sep=||", {}, "Item separator '||' specified, but must contain a single character\n"},
        {"compact=e=xml", {}, "Unknown escape mode 'xml'\n"},
        {"csv=escape=C", {}, "Unknown escape mode 'C'\n"},
        {"flat=sep_char=ab", {}, "Item separator 'ab' specified, but must contain a single character\n"},
        {"xml=x=1", {.unit = 1, .prefix = 0},
         "XSD-compliant output selected but option 'unit' was selected, XML output may be non-compliant.\n"
         "You need to disable such option with '-nounit'\n"},
        {"xml=xsd_strict=1", {.unit = 0, .prefix = 1},
         "XSD-compliant output selected but option 'prefix' was selected, XML output may be non-compliant.\n"
         "You need to disable such option with '-noprefix'\n"},
        {"json=c=maybe", {}, nullptr},
    };
    for (const auto &c : cases) {
        // Without the clear, a message logged for an earlier row could satisfy the contains check
        // of a later one.
        log_.clear();
        const Rendered r = render(c.of, Tree::Full, c.opts);
        EXPECT_LT(r.open_ret, 0) << c.of;
        // Even the xml declaration would count as output here, so the options have to be checked
        // before the first write.
        EXPECT_TRUE(r.text.empty()) << c.of << " wrote " << r.text;
        if (c.message) {
            EXPECT_EQ(r.open_ret, AVERROR(EINVAL)) << c.of;
            EXPECT_TRUE(log_.contains(c.message)) << c.of << " logged: " << log_.text();
        }
    }
}

// The counterpart of the strict rows above: the same two settings pass when strict mode is off,
// also with qualified names (q=1), which alone must not switch on the strict check.
TEST_F(FormatterTest, UnitAndPrefixAreAcceptedWithoutXsdStrict)
{
    EXPECT_EQ(render("xml", Tree::Empty, {.unit = 1, .prefix = 1}).open_ret, 0);
    EXPECT_EQ(render("xml=q=1", Tree::Empty, {.unit = 1, .prefix = 1}).open_ret, 0);
}

// Ties each public name to its exported record.
TEST_F(FormatterTest, RegistryRecords)
{
    const struct {
        const char *name;
        const AVTextFormatter *record;
        int flags;
    } cases[] = {
        {"default", &avtextformatter_default, AVTEXT_FORMATTER_OPTIONAL_FIELDS},
        {"compact", &avtextformatter_compact, AVTEXT_FORMATTER_OPTIONAL_FIELDS},
        {"csv", &avtextformatter_csv, AVTEXT_FORMATTER_OPTIONAL_FIELDS},
        {"flat", &avtextformatter_flat, AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS},
        {"ini", &avtextformatter_ini, AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS},
        {"json", &avtextformatter_json, AVTEXT_FORMATTER_MIXED_ARRAYS},
        {"xml", &avtextformatter_xml, AVTEXT_FORMATTER_MIXED_ARRAYS},
    };
    for (const auto &c : cases) {
        // Compares addresses, so the lookup has to return the exported record itself and not a
        // copy. Code such as render_with relies on that when it tests for &avtextformatter_xml.
        EXPECT_EQ(avtext_find_formatter(c.name), c.record) << c.name;
        EXPECT_STREQ(c.record->name, c.name);
        // The whole flag word is compared, so an extra flag fails as much as a missing one.
        EXPECT_EQ(c.record->flags, c.flags) << c.name;
        // Must stop here on null, because the next line reads through priv_class.
        ASSERT_NE(c.record->priv_class, nullptr) << c.name;
        EXPECT_STREQ(c.record->priv_class->class_name, c.name);
    }
}

// xml: keys of ordinary sections become attribute names, so characters an
// XML name cannot hold turn into '_' and a name that cannot start with its
// first character gets a leading '_'; keys of variable-key sections are
// attribute values and stay as they are.
TEST_F(FormatterTest, XmlKeysBecomeXmlNames)
{
    // Each replaced character gives one '_', with no merging: in a<b="c"& the '<', '=', both
    // quotes and '&' become five underscores, giving a_b__c__. An empty key still needs a name and
    // becomes "_".
    const struct {
        const char *key;
        const char *name;
    } cases[] = {
        {"codec_name", "codec_name"},
        {"bit-rate.max", "bit-rate.max"},
        {"application version", "application_version"},
        {"1st", "_1st"},
        {"-x", "_-x"},
        {".x", "_.x"},
        {"a:b", "a_b"},
        {"a<b=\"c\"&", "a_b__c__"},
        {"", "_"},
        {"\xC3\xBCn\xC3\xAF", "\xC3\xBCn\xC3\xAF"},
        {"\xCC\x81x", "_\xCC\x81x"},  // a combining mark may not start a name
        {"a\xFF" "b", "a_b"},          // not valid UTF-8: '_' per bad sequence
        {"2\xC3\x97" "3", "_2_3"},      // U+00D7 is no name character
    };
    for (const auto &c : cases) {
        // The same key is put three times: as a string and as an integer in an ordinary section,
        // where it becomes an attribute name, and in the variable-key tags section, where it
        // becomes a value. The puts use flag 0 instead of AVTEXT_PUT_VALIDATE, and the expected
        // text has the key's bytes unchanged inside the tag.
        const Rendered r = render_with(&avtextformatter_xml, nullptr, test_support::sections, test_support::SECTION_COUNT,
                                       [&](AVTextContext *tctx) {
                                           avtext_section_header(tctx, nullptr, test_support::SECTION_ROOT);
                                           avtext_section_header(tctx, nullptr, test_support::SECTION_FORMAT);
                                           avtext_put_string(tctx, c.key, "v", 0);
                                           avtext_put_integer(tctx, c.key, 7, 0);
                                           avtext_section_header(tctx, nullptr, test_support::SECTION_FORMAT_TAGS);
                                           avtext_put_string(tctx, c.key, "v", 0);
                                           avtext_section_footer(tctx);
                                           avtext_section_footer(tctx);
                                           avtext_section_footer(tctx);
                                       });
        ASSERT_EQ(r.open_ret, 0);

        AVBPrint esc;
        av_bprint_init(&esc, 0, AV_BPRINT_SIZE_UNLIMITED);
        // The tag's key is only escaped, not renamed: a<b="c"& is expected as
        // a&lt;b=&quot;c&quot;&amp;. The flag is needed because the value stands between double
        // quotes.
        av_bprint_escape(&esc, c.key, nullptr, AV_ESCAPE_MODE_XML, AV_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
        const std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<peekra>\n"
                                                 "    <format ") +
                                     c.name + "=\"v\" " + c.name + "=\"7\">\n" +
                                     "        <tags>\n"
                                     "            <tag key=\"" +
                                     esc.str + "\" value=\"v\"/>\n" +
                                     "        </tags>\n"
                                     "    </format>\n"
                                     "</peekra>\n";
        // esc.str has been copied into expected by now; the pointer is not valid after this call.
        av_bprint_finalize(&esc, nullptr);
        EXPECT_EQ(r.text, expected) << "key " << c.key;
    }
}

// Hands back the pointer given to avtext_section_header, so a null type stays null and reaches the
// formatter as the callback's result.
const char *type_from_data(const void *data)
{
    return static_cast<const char *>(data);
}

// Typed arrays and variable-key sections carry their type: an escaped
// attribute in xml, a sanitised name part in compact; a type callback that
// gives null counts as an empty type.
TEST_F(FormatterTest, TypedSectionsCarryTheirType)
{
    // A table of its own, because the fixture tree has no section with both variable keys and a
    // type. The ids 0, 1 and 2 equal the row positions, and the count of 3 passed below must
    // follow the table.
    const AVTextSection table[] = {
        {0, "root", AVTEXT_SECTION_WRAPPER, {1, -1}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {1, "item", 0, {2, -1}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {2, "params", AVTEXT_SECTION_VARIABLE_KEYS | AVTEXT_SECTION_HAS_TYPE, {-1}, "param", nullptr, type_from_data,
         nullptr, nullptr, nullptr, nullptr},
    };
    // Compact lowers the case and replaces each other character by '_': Matrix "3x3" <i&j> becomes
    // matrix__3x3___i_j_, placed between "param/" and ':'. With an empty type the slash and colon
    // remain, as "param/:".
    const struct {
        const AVTextFormatter *formatter;
        const char *type;
        const char *text;
    } cases[] = {
        {&avtextformatter_xml, "Matrix \"3x3\" <i&j>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<peekra>\n"
         "    <item id=\"1\">\n"
         "        <params type=\"Matrix &quot;3x3&quot; &lt;i&amp;j&gt;\">\n"
         "            <param key=\"k\" value=\"v\"/>\n"
         "        </params>\n"
         "    </item>\n"
         "</peekra>\n"},
        {&avtextformatter_xml, nullptr,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<peekra>\n"
         "    <item id=\"1\">\n"
         "        <params type=\"\">\n"
         "            <param key=\"k\" value=\"v\"/>\n"
         "        </params>\n"
         "    </item>\n"
         "</peekra>\n"},
        {&avtextformatter_compact, "Matrix \"3x3\" <i&j>", "item|id=1|param/matrix__3x3___i_j_:k=v\n"},
        {&avtextformatter_compact, nullptr, "item|id=1|param/:k=v\n"},
    };
    for (const auto &c : cases) {
        const Rendered r = render_with(c.formatter, nullptr, table, 3, [&](AVTextContext *tctx) {
            avtext_section_header(tctx, nullptr, 0);
            avtext_section_header(tctx, nullptr, 1);
            avtext_put_integer(tctx, "id", 1, 0);
            // The type travels as the section's data argument and comes back through
            // type_from_data.
            avtext_section_header(tctx, c.type, 2);
            avtext_put_string(tctx, "k", "v", 0);
            avtext_section_footer(tctx);
            avtext_section_footer(tctx);
            avtext_section_footer(tctx);
        });
        ASSERT_EQ(r.open_ret, 0);
        EXPECT_EQ(r.text, c.text) << c.formatter->name << " type " << (c.type ? c.type : "null");
    }
}

// A level's nested mark belongs to the section open at that level: a plain
// section that follows a nested one at the same level (the stream after the
// format's tags here) still gets its brackets in default and ends its line
// in compact.
TEST_F(FormatterTest, NestedMarkFollowsTheOpenSection)
{
    // Counting the root as level 0, format is level 1 and its tags level 2; then streams is level
    // 1 and stream level 2. The stream thus takes over the level that the nested tags have just
    // left.
    const auto print = [](AVTextContext *tctx) {
        avtext_section_header(tctx, nullptr, test_support::SECTION_ROOT);
        avtext_section_header(tctx, nullptr, test_support::SECTION_FORMAT);
        avtext_put_string(tctx, "filename", "x", 0);
        avtext_section_header(tctx, nullptr, test_support::SECTION_FORMAT_TAGS);
        avtext_put_string(tctx, "encoder", "e", 0);
        avtext_section_footer(tctx);
        avtext_section_footer(tctx);
        avtext_section_header(tctx, nullptr, test_support::SECTION_STREAMS);
        avtext_section_header(tctx, nullptr, test_support::SECTION_STREAM);
        avtext_put_integer(tctx, "index", 0, 0);
        avtext_section_footer(tctx);
        avtext_section_footer(tctx);
        avtext_section_footer(tctx);
    };
    // The tags are folded into the format's block or line, while the stream starts a new one. A
    // nested mark left over from the tags would drop the [STREAM] brackets or run the stream into
    // the format's line.
    const struct {
        const AVTextFormatter *formatter;
        const char *text;
    } cases[] = {
        {&avtextformatter_default, "[FORMAT]\nfilename=x\nTAG:encoder=e\n[/FORMAT]\n[STREAM]\nindex=0\n[/STREAM]\n"},
        {&avtextformatter_compact, "format|filename=x|tag:encoder=e\nstream|index=0\n"},
        {&avtextformatter_csv, "format,x,e\nstream,0\n"},
    };
    for (const auto &c : cases) {
        const Rendered r = render_with(c.formatter, nullptr, test_support::sections, test_support::SECTION_COUNT, print);
        ASSERT_EQ(r.open_ret, 0);
        EXPECT_EQ(r.text, c.text) << c.formatter->name;
    }
}

} // namespace
