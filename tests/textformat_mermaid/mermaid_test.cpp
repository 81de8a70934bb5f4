// Diagram formatters: nodes, subgraphs, shapes, HTML blocks, queued and
// de-duplicated links, the page template, escaping of values, and the
// configuration used when the caller sets none.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "clikit/textformat/tf_mermaid.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

// Unscoped with int as its base, so the ids convert without casts to the int parameters of
// make_section and avtext_section_header.
enum : int {
    S_ROOT,
    S_FILTERS,
    S_FILTER,
    S_FILTER_INPUT,
    S_DECODERS,
    S_DECODER,
    S_STREAMLINKS,
    S_STREAMLINK,
    S_NOTE,
    S_ENTITY,
    S_COUNT
};

// Builds one table row. The four optional keys name the fields from which a diagram formatter
// takes a node's id, a link's two ends and the link's type; a null key means the section has no
// such field.
constexpr AVTextSection make_section(int id, const char *name, int flags, std::initializer_list<int> children,
                                     const char *node_key = nullptr, const char *src_key = nullptr,
                                     const char *dest_key = nullptr, const char *type_key = nullptr)
{
    AVTextSection s{id, name, flags, {}, nullptr, nullptr, nullptr, node_key, src_key, dest_key, type_key};
    int i = 0;
    for (int c : children)
        s.children[i++] = c;
    // Ends the list, so the children array needs one place more than the children given: the
    // root's five take six.
    s.children[i] = -1;
    return s;
}

constexpr int A = AVTEXT_SECTION_ARRAY, S = AVTEXT_SECTION_SUBGRAPH, N = AVTEXT_SECTION_DIAGRAM_NODE,
              L = AVTEXT_SECTION_DIAGRAM_LINK, H = AVTEXT_SECTION_HTML_DIV;

// Rows follow the enum order, so a row's index equals its id. A section may be node and link at
// once, as decoder and entity are; their "id" field then names both the node and the link's
// destination.
const AVTextSection sections[S_COUNT] = {
    make_section(S_ROOT, "root", AVTEXT_SECTION_WRAPPER, {S_FILTERS, S_DECODERS, S_STREAMLINKS, S_NOTE, S_ENTITY}),
    make_section(S_FILTERS, "filters", A | S, {S_FILTER}, "graph_id"),
    make_section(S_FILTER, "filter", N | H, {S_FILTER_INPUT}, "filter_id"),
    make_section(S_FILTER_INPUT, "filter_input", L, {}, "filter_id", "source_filter_id", "filter_id", "link_type"),
    make_section(S_DECODERS, "decoders", A | S, {S_DECODER}),
    make_section(S_DECODER, "decoder", N | L | H, {}, "id", "source_id", "id"),
    make_section(S_STREAMLINKS, "streamlinks", A, {S_STREAMLINK}),
    make_section(S_STREAMLINK, "streamlink", L, {}, nullptr, "source_stream_id", "dest_stream_id", "link_type"),
    make_section(S_NOTE, "note", N, {}, "id"),
    make_section(S_ENTITY, "entity", N | L, {}, "id", "parent", "id", "link_type"),
};

// Collects log text for the scope's length.
using test_support::LogCapture;

// What one draw call produced: the formatter's text and the warnings logged meanwhile.
struct Output {
    std::string text;
    std::string log;
};

// Prints through a diagram formatter into a buffer.
Output draw(const char *formatter, const char *args, AVTextDiagramConfig *cfg,
            const std::function<void(AVTextContext *)> &body)
{
    // Starts before the open, so messages from opening, printing and closing are all collected.
    LogCapture log(AV_LOG_WARNING);
    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *w = nullptr;
    EXPECT_EQ(avtextwriter_create_buffer(&w, &buf), 0);
    AVTextContext *t = nullptr;
    AVTextOptions o{};
    o.show_optional_fields = -1;
    const AVTextFormatter *f = avtext_find_formatter(formatter);
    EXPECT_NE(f, nullptr);
    // A failed expectation does not leave the function, so the null test below keeps a failed open
    // from being used.
    EXPECT_EQ(avtext_open_context(&t, f, w, args, sections, S_COUNT, &o, nullptr), 0);
    if (t) {
        // The configuration has to be set between the open and the first section, because the root
        // header already writes the style sheet and the start of the page. A null cfg leaves the
        // formatter with its own defaults.
        if (cfg)
            mermaid_set_diagram_config(t, cfg);
        body(t);
        EXPECT_EQ(avtext_close_context(&t), 0);
    }
    avtextwriter_close_context(&w);
    // Both strings are copied out before the buffer is freed and the log capture ends.
    Output out{std::string(buf.str, buf.len), log.text()};
    av_bprint_finalize(&buf, nullptr);
    return out;
}

void put(AVTextContext *t, const char *k, const char *v)
{
    avtext_put_string(t, k, v, 0);
}

// Integer overload. A literal 0 as the value would not compile, since it converts equally well to
// a null pointer and to int64_t; an int variable holding 0 is fine.
void put(AVTextContext *t, const char *k, int64_t v)
{
    avtext_put_integer(t, k, v, 0);
}

// One filtergraph with a filter fed twice by the same input (one link
// drawn), a decoder, two identical stream links and a text note.
void graph(AVTextContext *t, const char *file_name = "in.mp4")
{
    // These are passed by address to the section headers, so they are declared at function scope
    // and outlive every section that uses them. The first member is the section's id, the second
    // its type, the third a shape; links give no id.
    AVTextSectionData graph_data{"graph_0", nullptr, 0};
    AVTextSectionData filter_data{"f_scale", nullptr, 0};
    AVTextSectionData link_data{nullptr, "video", 0};
    AVTextSectionData decoders_data{"Decoders", nullptr, 0};
    AVTextSectionData decoder_data{"in_0_0", "video", AVTEXT_SHAPE_STADIUM};
    AVTextSectionData audio_link{nullptr, "audio", 0};
    AVTextSectionData note_data{"note_0", nullptr, AVTEXT_SHAPE_TEXT};

    avtext_section_header(t, nullptr, S_ROOT);
    avtext_section_header(t, &graph_data, S_FILTERS);
    put(t, "graph_id", "graph_0");
    // The file name is used twice, as the description in the graph's heading and as the format in
    // a link label below, so one hostile string tests both places.
    put(t, "description", file_name);
    avtext_section_header(t, &filter_data, S_FILTER);
    put(t, "filter_id", "f_scale");
    put(t, "name", "scale");
    put(t, "nb_inputs", 1);
    // Both passes put the same two ends, in_0 and f_scale, which makes the second link a
    // duplicate.
    for (int i = 0; i < 2; i++) {
        avtext_section_header(t, &link_data, S_FILTER_INPUT);
        put(t, "source_filter_id", "in_0");
        put(t, "filter_id", "f_scale");
        put(t, "media_type", "video");
        put(t, "width", 1920);
        put(t, "format", file_name);
        avtext_section_footer(t);
    }
    avtext_section_footer(t);
    avtext_section_footer(t);

    avtext_section_header(t, &decoders_data, S_DECODERS);
    // One section gives both a node, in_0_0, and a link into it from r_in_0_0. It has no label
    // fields for the link, so that arrow is drawn bare.
    avtext_section_header(t, &decoder_data, S_DECODER);
    put(t, "source_id", "r_in_0_0");
    put(t, "id", "in_0_0");
    put(t, "name", "h264");
    avtext_section_footer(t);
    avtext_section_footer(t);

    avtext_section_header(t, nullptr, S_STREAMLINKS);
    for (int i = 0; i < 2; i++) {
        avtext_section_header(t, &audio_link, S_STREAMLINK);
        // The destination is put before the source, yet the link must run from r_in_0_1 to
        // r_out__0_1: the section's keys set the direction, not the order of the puts.
        put(t, "dest_stream_id", "r_out__0_1");
        put(t, "source_stream_id", "r_in_0_1");
        put(t, "operation", "Stream Copy");
        avtext_section_footer(t);
    }
    avtext_section_footer(t);

    avtext_section_header(t, &note_data, S_NOTE);
    put(t, "text", "hello");
    avtext_section_footer(t);
    avtext_section_footer(t);
}

std::string golden(const char *name)
{
    return test_support::read_file(std::string(MERMAID_GOLDEN_DIR) + "/" + name);
}

// Writes the output next to the test binary when it differs, for review.
void expect_golden(const std::string &got, const char *name)
{
    // The comparison is exact. The .actual file has a relative path, so it lands in the working
    // directory of the test run.
    std::string want = golden(name);
    if (got != want) {
        std::ofstream(std::string(name) + ".actual", std::ios::binary) << got;
        ADD_FAILURE() << "differs from golden " << name << ", see " << name << ".actual";
    }
}

// Holds single quotes, a newline and one backslash (written twice for C++), characters that matter
// when the sheet is placed inside the quoted themeCSS setting.
const char *const style_sheet = ".vd-filter { color: 'x'; }\n.vd-a\\b > .c { }";

TEST(MermaidFormatter, FlowchartWithNodesSubgraphsShapesAndLinks)
{
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_FLOWCHART, style_sheet, nullptr};
    Output out = draw("mermaid", nullptr, &cfg, [](AVTextContext *t) { graph(t); });
    expect_golden(out.text, "flowchart.mmd");
    EXPECT_EQ(out.log, "");
}

// With colouring off a link is a plain arrow: no id in front, no class after it.
TEST(MermaidFormatter, WithoutLinkColoringLinksHaveNoIdOrClass)
{
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};
    Output out = draw("mermaid", "link_coloring=0", &cfg, [](AVTextContext *t) { graph(t); });
    // The label ends with one "<br>&nbsp;" for each span: three after video, width and format
    // here, one after "Stream Copy" below. The width shows its key, while media_type and format
    // show the value alone.
    EXPECT_NE(out.text.find("\n  in_0 == \"<span>video</span><br><span>width: 1920</span><br><span>in.mp4</span>"
                            "<br>&nbsp;<br>&nbsp;<br>&nbsp;\" ==> f_scale\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("\n  r_in_0_0 ==> in_0_0\n"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("\n  r_in_0_1 == \"<span>Stream Copy</span><br>&nbsp;\" ==> r_out__0_1\n"),
              std::string::npos)
        << out.text;
    // A link id would stand before the arrow as "id@==", so this text must not occur anywhere.
    EXPECT_EQ(out.text.find("@=="), std::string::npos) << out.text;
    expect_golden(out.text, "flowchart_plain_links.mmd");
}

// Follows one value full of markup through both outputs and counts how often it has been escaped.
TEST(MermaidFormatter, ValuesCannotAddMarkup)
{
    const char *hostile = "</pre><script>alert(1)</script><img src=x onerror=alert(1)>&\"q\".mp4";

    // In a diagram the value is escaped once: Mermaid shows it as text.
    AVTextDiagramConfig diagram{AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};
    Output plain = draw("mermaid", nullptr, &diagram, [&](AVTextContext *t) { graph(t, hostile); });
    // Double quotes in the value turn into single quotes instead of entities, because the label
    // itself stands between double quotes.
    const std::string once = "&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"
                             "&amp;'q'.mp4";
    EXPECT_NE(plain.text.find("<span class=\"description\">" + once + "</span></div>\"]\n"), std::string::npos)
        << plain.text;
    EXPECT_NE(plain.text.find("<span>" + once + "</span><br>&nbsp;"), std::string::npos) << plain.text;

    // In a page it is escaped twice: once for the page, once for Mermaid,
    // which decodes the block's HTML again before drawing.
    AVTextDiagramConfig page{AVTEXT_DIAGRAM_FLOWCHART, "", "<html><pre class=\"mermaid\">__###__</pre></html>\n"};
    Output out = draw("mermaidhtml", nullptr, &page, [&](AVTextContext *t) { graph(t, hostile); });
    // Searches for opening tags that could come only from the value; the formatter's own markup
    // uses other elements.
    for (const char *markup : {"<img", "<script", "</pre><script"})
        EXPECT_EQ(out.text.find(markup), std::string::npos) << markup;
    // Each '&' of the first pass is escaped again, so '<' goes to "&lt;" and then to "&amp;lt;",
    // and '&' ends as "&amp;amp;".
    const std::string twice = "&amp;lt;/pre&amp;gt;&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;"
                              "&amp;lt;img src=x onerror=alert(1)&amp;gt;&amp;amp;'q'.mp4";
    EXPECT_NE(out.text.find("<span class=\"description\">" + twice + "</span></div>\"]\n"), std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("<span>" + twice + "</span><br>&nbsp;"), std::string::npos) << out.text;
    // The page and the formatter's own markup stay as written.
    EXPECT_EQ(out.text.rfind("<html><pre class=\"mermaid\">%%{init: ", 0), 0u) << out.text;
    // 14 is the length of the expected ending: 6 for </pre>, 7 for </html> and 1 for the newline.
    EXPECT_EQ(out.text.substr(out.text.size() - 14), "</pre></html>\n");
    EXPECT_NE(out.text.find("<div class=\"vd-filter\">"), std::string::npos);
    expect_golden(out.text, "escaped_page.html");
}

// Leaving out the configuration must give the same text as a flowchart with a null style sheet,
// and no warning.
TEST(MermaidFormatter, WithoutConfigurationDrawsAPlainFlowchart)
{
    AVTextDiagramConfig plain{AVTEXT_DIAGRAM_FLOWCHART, nullptr, nullptr};  // a null style sheet counts as ""
    Output configured = draw("mermaid", nullptr, &plain, [](AVTextContext *t) { graph(t); });
    Output none = draw("mermaid", nullptr, nullptr, [](AVTextContext *t) { graph(t); });
    EXPECT_EQ(none.text, configured.text);
    EXPECT_NE(none.text.find("\"themeCSS\": \"\","), std::string::npos);
    EXPECT_EQ(none.log, "");

    // mermaidhtml has no page: it says so and writes the diagram alone.
    Output html = draw("mermaidhtml", nullptr, nullptr, [](AVTextContext *t) { graph(t); });
    EXPECT_EQ(html.text, none.text);
    EXPECT_NE(html.log.find("Unable to locate the required token (__###__) in the html template."),
              std::string::npos);
}

// The first token is replaced by the diagram; a second one stays as ordinary text of the page.
TEST(MermaidFormatter, PageTemplateSurroundsTheDiagram)
{
    AVTextDiagramConfig diagram{AVTEXT_DIAGRAM_FLOWCHART, style_sheet, nullptr};
    // The plain formatter's output serves as the expected middle of the page. That works because
    // the default values of graph need no escaping; a '<' in one of them would be escaped once
    // more in the page.
    const std::string body = draw("mermaid", nullptr, &diagram, [](AVTextContext *t) { graph(t); }).text;

    AVTextDiagramConfig page{AVTEXT_DIAGRAM_FLOWCHART, style_sheet, "<p>__###__</p>\n<p>__###__</p>\n"};
    Output out = draw("mermaidhtml", nullptr, &page, [](AVTextContext *t) { graph(t); });
    EXPECT_EQ(out.text, "<p>" + body + "</p>\n<p>__###__</p>\n");
    EXPECT_EQ(out.log, "");

    // A template without the token: the root writes nothing of the page or
    // the diagram's start.
    AVTextDiagramConfig broken{AVTEXT_DIAGRAM_FLOWCHART, "", "<p>__##__</p>"};
    // Only the root is opened and closed, so the text checked below comes from the root section
    // alone.
    Output bad = draw("mermaidhtml", nullptr, &broken, [](AVTextContext *t) {
        avtext_section_header(t, nullptr, S_ROOT);
        avtext_section_footer(t);
    });
    EXPECT_EQ(bad.text, "\n");
    EXPECT_NE(bad.log.find("Unable to locate the required token (__###__) in the html template."),
              std::string::npos);
}

// Null section data gives the subgraph and the node no id. Each is logged under its own message
// and section name, and the run goes on to the end.
TEST(MermaidFormatter, MissingIdsAreLoggedAndTheSectionDrawnWithoutItsOpening)
{
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};
    Output out = draw("mermaid", nullptr, &cfg, [](AVTextContext *t) {
        avtext_section_header(t, nullptr, S_ROOT);
        avtext_section_header(t, nullptr, S_FILTERS);
        avtext_section_header(t, nullptr, S_FILTER);
        avtext_section_footer(t);
        avtext_section_footer(t);
        avtext_section_footer(t);
    });
    EXPECT_NE(out.log.find("Unable to write subgraph start. Missing id field. Section: filters"), std::string::npos);
    EXPECT_NE(out.log.find("Unable to write shape start. Missing id field. Section: filter"), std::string::npos);
    // Skips the long init header by looking for its last characters; 10 is the length of the
    // searched text, counting the escaped quote and the newline as one each.
    const std::string tail = out.text.substr(out.text.find("</svg>\" }\n") + 10);
    // The closing parts are still written: the heading's end, the node's empty div with its class,
    // and the subgraph's "end".
    EXPECT_EQ(tail, "\n</div>\"]\n\n<div class=\"vd-filter\"></div>\"):::vd-filter\n  end\n\n\n");
}

// Covers the second diagram kind, with a plain node, a node that is also a link, and a list of
// separate links. The exact text is in the golden file.
TEST(MermaidFormatter, EntityRelationshipDiagram)
{
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_ER, ".x { }", nullptr};
    Output out = draw("mermaid", nullptr, &cfg, [](AVTextContext *t) {
        AVTextSectionData stream{"stream_0", nullptr, 0};
        AVTextSectionData frame{"frame_1", nullptr, 0};
        avtext_section_header(t, nullptr, S_ROOT);
        avtext_section_header(t, &stream, S_NOTE);
        put(t, "codec", "h264");
        put(t, "_hidden", "h");  // keys starting with '_' are not drawn
        put(t, "count", 3);       // nor are integers
        avtext_section_footer(t);
        // This one section draws the entity and its relation: "parent" is the source, "id" both
        // the node and the destination, and link_type picks the kind of relation.
        avtext_section_header(t, &frame, S_ENTITY);
        put(t, "parent", "stream_0");
        put(t, "id", "frame_1");
        put(t, "link_type", 1);
        put(t, "stream", "stream_0");
        put(t, "self", "frame_1");
        put(t, "pts", "p12");
        avtext_section_footer(t);
        avtext_section_header(t, nullptr, S_STREAMLINKS);
        const char *const ids[] = {"a", "b", "c", "d"};
        // The entity above used type 1, so the loop adds 0, 2 and 3 to cover the values 0 to 3.
        for (int type : {0, 2, 3}) {
            AVTextSectionData link{nullptr, "video", 0};
            avtext_section_header(t, &link, S_STREAMLINK);
            put(t, "source_stream_id", ids[type]);
            // The pairs are a to b, c to d and, through the modulo, d to a for type 3. They all
            // differ, so none is dropped as a duplicate.
            put(t, "dest_stream_id", ids[(type + 1) % 4]);
            put(t, "link_type", type);
            avtext_section_footer(t);
        }
        avtext_section_footer(t);
        avtext_section_footer(t);
    });
    expect_golden(out.text, "er.mmd");
    EXPECT_EQ(out.log, "");
}

// The call both asks and records: 0 the first time a pair is given, 1 when it comes again. The
// order counts, so b to a is a new pair after a to b.
TEST(MermaidFormatter, LinkSeenRecordsEachPairOnce)
{
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};
    // No section is opened; the body calls the function directly on the open formatter's private
    // data, and the returned text is not used.
    draw("mermaid", nullptr, &cfg, [](AVTextContext *t) {
        EXPECT_EQ(mermaid_link_seen(t->priv, "a", "b"), 0);
        EXPECT_EQ(mermaid_link_seen(t->priv, "a", "b"), 1);
        EXPECT_EQ(mermaid_link_seen(t->priv, "b", "a"), 0);
    });
}

TEST(MermaidFormatter, ConfigurationIsRefusedByOtherFormatters)
{
    // A record without private class, private data or callbacks. This is enough to open a context
    // that is not a diagram formatter's.
    const AVTextFormatter other = {nullptr, 0, "other", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_buffer(&w, &buf), 0);
    AVTextContext *t = nullptr;
    ASSERT_EQ(avtext_open_context(&t, &other, w, nullptr, sections, S_COUNT, nullptr, nullptr), 0);
    AVTextDiagramConfig cfg{AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};
    {
        // The inner block ends the capture right after the check, so the closing calls below run
        // outside it.
        LogCapture log(AV_LOG_WARNING);
        mermaid_set_diagram_config(t, &cfg);
        EXPECT_NE(log.text().find("A diagram configuration needs a diagram formatter"), std::string::npos);
    }
    // The refused call must leave the context as it was: this formatter has no private data in
    // which a configuration could be kept.
    EXPECT_EQ(t->priv, nullptr);
    // Closed by hand here, since draw expects the formatter's name to be found by lookup and this
    // record is local to the test.
    avtext_close_context(&t);
    avtextwriter_close_context(&w);
    av_bprint_finalize(&buf, nullptr);
}

} // namespace
