// Diagram formatters "mermaid" and "mermaidhtml".
//
// Sections flagged as diagram nodes, subgraphs, HTML blocks or links (and
// the key names of node and link ids in their table rows) become a Mermaid
// flowchart or entity-relationship diagram; mermaidhtml writes it into a
// page template at the token "__###__". Values are HTML-escaped so that
// texts such as file names cannot add markup to the diagram or the page.
#include "clikit/textformat/tf_mermaid.h"

#include "clikit/media_owners.h"

#include <cstring>
#include <string>

namespace {

// Turns sections into Mermaid text while they are open: the header starts a node, subgraph or
// link, the values fill its label, and the footer writes the matching end. State that must last
// from header to footer lives in levels[], indexed by nesting level, so a child does not disturb
// its parent. Links are collected in link_buf and written when a level 1 section ends. For the
// HTML variant the root header writes the page up to this token and the root footer writes what
// follows it. The same token also marks the style sheet's place in the init texts below.
constexpr const char *template_token = "__###__";

constexpr const char *flowchart_init =
    "%%{init: {\"theme\": \"base\",\"curve\": \"monotoneX\",\"rankSpacing\": 10,\"nodeSpacing\": 10,"
    "\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe UI,sans-serif\",\"themeVariables\": { "
    "\"clusterBkg\": \"white\", \"primaryBorderColor\": \"gray\", \"lineColor\": \"gray\", "
    "\"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": \"gray\", \"primaryTextColor\": \"#666\", "
    "\"secondaryTextColor\": \"red\" },\"flowchart\": { \"subGraphTitleMargin\": { \"top\": -15, "
    "\"bottom\": 20 }, \"diagramPadding\": 20, \"curve\": \"monotoneX\" } }}%%\n\n";

constexpr const char *er_init =
    "%%{init: {\"theme\": \"base\",\"layout\": \"elk\",\"curve\": \"monotoneX\",\"rankSpacing\": 65,"
    "\"nodeSpacing\": 60,\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe UI,sans-serif\","
    "\"themeVariables\": { \"clusterBkg\": \"white\", \"primaryBorderColor\": \"gray\", \"lineColor\": \"gray\", "
    "\"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": \"gray\", \"primaryTextColor\": \"#666\", "
    "\"secondaryTextColor\": \"red\" },\"er\": { \"diagramPadding\": 12, \"entityPadding\": 4, "
    "\"minEntityWidth\": 150, \"minEntityHeight\": 20, \"curve\": \"monotoneX\" } }}%%\n\n";

constexpr const char *svg_namespace = "http://www.w3.org/2000/svg";

// The two halves enclose svg_namespace. Together they form a text node whose label is a tiny SVG
// that defines two gradients, which styles can refer to by their ids.
constexpr const char *gradient_node_start = "  gradient_def@{ shape: text, label: \"<svg xmlns=\"";
constexpr const char *gradient_node_end =
    "\" width=\"1\" height=\"1\"><defs><linearGradient id=\"vd-filtergradient\" x1=\"0%\" y1=\"0%\" x2=\"0%\" "
    "y2=\"100%\"><stop offset=\"0%\" style=\"stop-color:hsl(0, 0%, 98.6%);     \"/><stop offset=\"50%\" "
    "style=\"stop-color:hsl(0, 0%, 100%);   \"/><stop offset=\"100%\" style=\"stop-color:hsl(0, 0%, 96.5%);     "
    "\"/></linearGradient><radialGradient id=\"vd-radgradient\" cx=\"50%\" cy=\"50%\" r=\"100%\" fx=\"45%\" "
    "fy=\"40%\"><stop offset=\"25%\" stop-color=\"hsl(0, 0%, 100%)\" /><stop offset=\"100%\" "
    "stop-color=\"hsl(0, 0%, 96%)\" /></radialGradient></defs></svg>\" }\n";

// Drawn when the caller set no configuration: a flowchart, no style sheet,
// no page template.
const AVTextDiagramConfig default_diagram_config = {AVTEXT_DIAGRAM_FLOWCHART, "", nullptr};

// Diagram state of one nesting level. Texts are owned copies.
struct MermaidLevel {
    char *node_id;
    // Copied in the header because the link is written only in the footer, and then becomes part
    // of the edge's id.
    char *link_style_class;
    char *src_id;
    char *dest_id;
    // Picks the connector in entity-relationship diagrams; flowcharts ignore it.
    int link_type;
    // This and is_stadium record which opening the header wrote, so that the footer can write the
    // closing that fits it.
    int is_text_shape;
    int is_stadium;
    // Set from the start of a subgraph until its first child section or its footer; values print
    // into the title only during that time.
    int subgraph_title_open;
};

struct MermaidContext {
    const AVClass *av_class;
    // Borrowed from the caller and not released in mermaid_uninit. Read it through config_of,
    // which covers the null case.
    AVTextDiagramConfig *diagram_config;
    int indent_level;
    int create_html;
    int enable_link_colors;
    MermaidLevel levels[AVTEXT_MAX_LEVELS];
    // Number of values put into the label of the link at that level; queue_link pads the label by
    // it.
    int link_label_count[AVTEXT_MAX_LEVELS];
    AVBPrint link_buf;         // queued links
    AVDictionary *link_dict;   // drawn links, "src--dest"
};
// offsetof in the option table below needs a standard-layout type, so members such as std::string
// would break it.
static_assert(std::is_standard_layout_v<MermaidContext>);

const AVOption mermaid_options[] = {
    {"link_coloring", "enable colored links (requires Mermaid >= 11.5)", int(offsetof(MermaidContext, enable_link_colors)),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass mermaid_class = vd::make_av_class("mermaid", mermaid_options);
const AVClass mermaidhtml_class = vd::make_av_class("mermaidhtml", mermaid_options);

MermaidContext *mermaid_priv(AVTextContext *tctx)
{
    return static_cast<MermaidContext *>(tctx->priv);
}

const AVTextDiagramConfig *config_of(const MermaidContext *m)
{
    return m->diagram_config ? m->diagram_config : &default_diagram_config;
}

// True when the diagram goes into a page template.
bool in_page(const MermaidContext *m)
{
    return m->create_html && config_of(m)->page_template;
}

// Replaces an owned text by a copy of src, or by null when src is null. The old text is freed
// first, so src must not point into it.
void set_text(char **dst, const char *src)
{
    av_freep(dst);
    if (src)
        *dst = av_strdup(src);
}

// av_freep also nulls the pointers, so a level can be reset again at any time. Footers do not call
// this: a level keeps its texts until the next header at the same level or until mermaid_uninit.
void forget_level(MermaidLevel *l)
{
    av_freep(&l->node_id);
    av_freep(&l->link_style_class);
    av_freep(&l->src_id);
    av_freep(&l->dest_id);
    l->link_type = 0;
    l->is_text_shape = 0;
    l->is_stadium = 0;
    l->subgraph_title_open = 0;
}

// Appends s with '&', '<' and '>' as HTML entities and, with
// quotes_to_apostrophes, every double quote as a single quote.
void append_html_escaped(AVBPrint *bp, const char *s, bool quotes_to_apostrophes)
{
    for (; *s; s++) {
        switch (*s) {
        case '&': av_bprintf(bp, "&amp;"); break;
        case '<': av_bprintf(bp, "&lt;"); break;
        case '>': av_bprintf(bp, "&gt;"); break;
        case '"':
            av_bprint_chars(bp, quotes_to_apostrophes ? '\'' : '"', 1);
            break;
        default: av_bprint_chars(bp, *s, 1); break;
        }
    }
}

// A value as diagram text, HTML-escaped. In a page the diagram block is
// read back through the page's HTML and then decoded once more by Mermaid,
// so there the text is escaped twice and still shows as written.
const char *html_text(AVBPrint *bp, const char *s, bool quotes_to_apostrophes, bool in_page)
{
    av_bprint_clear(bp);
    append_html_escaped(bp, s, quotes_to_apostrophes);
    // For an incomplete buffer len also counts the characters that did not fit, so copying len
    // bytes would read past its end; the second pass is left out then.
    if (in_page && av_bprint_is_complete(bp)) {
        // The copy is needed because bp is both source and target of the second pass. In a page
        // "a<b" becomes "a&lt;b" and then "a&amp;lt;b". Double quotes were already handled by the
        // first pass.
        std::string once(bp->str, bp->len);
        av_bprint_clear(bp);
        append_html_escaped(bp, once.c_str(), false);
    }
    return bp->str;
}

void write_indent(AVTextContext *tctx)
{
    // Two spaces per level: at indent_level 3 the empty string is padded to 6 columns.
    int n = mermaid_priv(tctx)->indent_level * 2;
    if (n > 0)
        avtext_writer_printf(tctx, "%*s", n, "");
}

// Assigns the style class in a statement of its own, for text shapes and subgraphs; the other
// flowchart shapes carry it as a ":::" suffix. A node g1 in a section named "graph" gives "class
// g1 vd-graph". Without an id there is nothing to assign to.
void write_class_line(AVTextContext *tctx, const AVTextSection *section, const MermaidLevel &l)
{
    if (!l.node_id)
        return;
    write_indent(tctx);
    avtext_writer_put_str(tctx, "class ");
    avtext_writer_put_str(tctx, l.node_id);
    avtext_writer_put_str(tctx, " vd-");
    avtext_writer_put_str(tctx, section->name);
    avtext_writer_put_str(tctx, "\n");
}

// Closes the open title of a subgraph at the given level.
void close_subgraph_title(AVTextContext *tctx, int level)
{
    MermaidLevel &l = mermaid_priv(tctx)->levels[level];
    // Called both when a child section opens and from the subgraph's own footer; the flag makes
    // sure that the title is closed once.
    if (!l.subgraph_title_open)
        return;
    const AVBPrint &scratch = tctx->level_scratch[level];
    if (scratch.len)
        avtext_writer_put_str(tctx, scratch.str);
    avtext_writer_put_str(tctx, "</div>\"]\n");
    l.subgraph_title_open = 0;
}

// The token of the page template, or null after logging that it is missing.
const char *find_template_token(AVTextContext *tctx, const char *page_template)
{
    // The search ignores case and finds the first occurrence. Header and footer both call this on
    // the same template, so they split the page at the same place.
    const char *token = page_template ? av_stristr(page_template, template_token) : nullptr;
    if (!token)
        av_log(tctx, AV_LOG_ERROR, "Unable to locate the required token (__###__) in the html template.");
    return token;
}

void write_root_header(AVTextContext *tctx)
{
    MermaidContext *m = mermaid_priv(tctx);
    const AVTextDiagramConfig *cfg = config_of(m);

    std::string css = cfg->css ? cfg->css : "";
    // The style sheet ends up inside a quoted string of the init directive, which cannot hold raw
    // line breaks.
    for (char &c : css)
        if (c == '\n')
            c = ' ';
    vd::ScopedBPrint escaped;
    av_bprint_escape(escaped.get(), css.c_str(), "'\\", AV_ESCAPE_MODE_BACKSLASH, AV_ESCAPE_FLAG_STRICT);

    std::string init = cfg->diagram_kind == AVTEXT_DIAGRAM_ER ? er_init : flowchart_init;
    size_t pos = init.find(template_token);
    if (pos != std::string::npos)
        init.replace(pos, strlen(template_token), escaped.get()->str ? escaped.get()->str : "");

    if (m->create_html) {
        const char *token = find_template_token(tctx, cfg->page_template);
        // Copies only the part before the token; the diagram follows, and the root footer adds the
        // rest of the page.
        if (token)
            avtext_writer_printf(tctx, "%.*s", int(token - cfg->page_template), cfg->page_template);
        else if (cfg->page_template)
            return;  // the page cannot be built; a missing template leaves the diagram alone
    }

    avtext_writer_put_str(tctx, init.c_str());

    if (cfg->diagram_kind == AVTEXT_DIAGRAM_ER) {
        avtext_writer_put_str(tctx, "erDiagram\n");
        // The gradient node below uses flowchart syntax, so an entity-relationship diagram ends
        // its head here.
        return;
    }
    avtext_writer_put_str(tctx, "flowchart LR\n");
    avtext_writer_put_str(tctx, gradient_node_start);
    avtext_writer_put_str(tctx, svg_namespace);
    avtext_writer_put_str(tctx, gradient_node_end);
}

int mermaid_init(AVTextContext *tctx)
{
    MermaidContext *m = mermaid_priv(tctx);
    // The queue may grow onto the heap, which is why mermaid_uninit finalizes it.
    av_bprint_init(&m->link_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    return 0;
}

int mermaidhtml_init(AVTextContext *tctx)
{
    mermaid_priv(tctx)->create_html = 1;
    return mermaid_init(tctx);
}

int mermaid_uninit(AVTextContext *tctx)
{
    MermaidContext *m = mermaid_priv(tctx);
    for (MermaidLevel &l : m->levels)
        forget_level(&l);
    av_bprint_finalize(&m->link_buf, nullptr);
    av_dict_free(&m->link_dict);
    return 0;
}

void mermaid_section_header(AVTextContext *tctx, const void *data)
{
    const AVTextSection *section = avtext_section_at(tctx, tctx->level);
    if (!section)
        return;
    // The root section draws no shape; it only writes the head of the page and of the diagram.
    if (tctx->level == 0) {
        write_root_header(tctx);
        return;
    }

    MermaidContext *m = mermaid_priv(tctx);
    const AVTextDiagramConfig *cfg = config_of(m);
    const int level = tctx->level;
    const auto *sd = static_cast<const AVTextSectionData *>(data);
    const AVTextSection *parent = avtext_section_at(tctx, level - 1);
    MermaidLevel &l = m->levels[level];
    AVBPrint *scratch = &tctx->level_scratch[level];

    // The parent's title is still open if this is its first child. It must be closed before the
    // child writes anything, or the child would land inside the quoted title.
    if (parent && (parent->flags & AVTEXT_SECTION_SUBGRAPH))
        close_subgraph_title(tctx, level - 1);

    // Drops the ids and flags of the previous section at this level; otherwise its link ends and
    // key marks would carry over to this one.
    forget_level(&l);

    if (section->flags & AVTEXT_SECTION_SUBGRAPH) {
        av_bprint_clear(scratch);
        avtext_writer_put_str(tctx, "\n");
        // Raised before the opening line is indented and lowered after the closing line, so
        // "subgraph" and "end" stand in the same column.
        m->indent_level++;
        if (sd && sd->id) {
            write_indent(tctx);
            avtext_writer_printf(tctx, "subgraph %s[\"<div class=\"vd-%s\">", sd->id, section->name);
            set_text(&l.node_id, sd->id);
        } else {
            av_log(tctx, AV_LOG_ERROR, "Unable to write subgraph start. Missing id field. Section: %s",
                   section->name);
        }
        l.subgraph_title_open = 1;
    }

    if (section->flags & AVTEXT_SECTION_DIAGRAM_NODE) {
        av_bprint_clear(scratch);
        avtext_writer_put_str(tctx, "\n");
        m->indent_level++;
        if (sd && sd->id) {
            set_text(&l.node_id, sd->id);
            write_indent(tctx);
            // An entity opens a block with one attribute per line, while the flowchart shapes open
            // a quoted label that the values are appended to.
            if (cfg->diagram_kind == AVTEXT_DIAGRAM_ER) {
                avtext_writer_printf(tctx, "%s {\n", sd->id);
            } else if (sd->shape == AVTEXT_SHAPE_TEXT) {
                avtext_writer_printf(tctx, "%s@{ shape: text, label: \"", sd->id);
                l.is_text_shape = 1;
            } else if (sd->shape == AVTEXT_SHAPE_STADIUM) {
                avtext_writer_printf(tctx, "%s([\"", sd->id);
                l.is_stadium = 1;
            } else {
                // Default shape, closed by the last branch of the node footer, which assumes that
                // neither shape flag is set.
                avtext_writer_printf(tctx, "%s(\"", sd->id);
            }
        } else {
            av_log(tctx, AV_LOG_ERROR, "Unable to write shape start. Missing id field. Section: %s",
                   section->name);
        }
    }

    // Tested after the node, so for a section with both flags the div opens inside the node's
    // label. The footer closes them in reverse order.
    if (section->flags & AVTEXT_SECTION_HTML_DIV) {
        if (sd && sd->style_class)
            avtext_writer_printf(tctx, "<div class=\"vd-%s %s\">", section->name, sd->style_class);
        else
            avtext_writer_printf(tctx, "<div class=\"vd-%s\">", section->name);
    }

    if (section->flags & AVTEXT_SECTION_DIAGRAM_LINK) {
        // The label of a link collects in the level's scratch buffer, so leftovers of an earlier
        // section have to go first.
        av_bprint_clear(scratch);
        m->link_label_count[level] = 0;
        set_text(&l.link_style_class, sd ? sd->style_class : nullptr);
    }
}

// Takes a value whose key is one of the section's id keys; true when it was
// one (such values print nothing).
bool take_id_value(MermaidLevel &l, const AVTextSection *section, const char *key, const char *str, int64_t num,
                   bool is_string)
{
    // The tests are not exclusive: one key may serve as node id and link end at once, and then a
    // single value fills both fields. An integer given for an id clears that id, and a string
    // given for the link type sets it to 0.
    bool taken = false;
    if (section->node_id_key && !strcmp(key, section->node_id_key)) {
        set_text(&l.node_id, is_string ? str : nullptr);
        taken = true;
    }
    if (section->link_target_key && !strcmp(key, section->link_target_key)) {
        set_text(&l.dest_id, is_string ? str : nullptr);
        taken = true;
    }
    if (section->link_source_key && !strcmp(key, section->link_source_key)) {
        set_text(&l.src_id, is_string ? str : nullptr);
        taken = true;
    }
    if (section->link_type_key && !strcmp(key, section->link_type_key)) {
        l.link_type = is_string ? 0 : int(num);
        taken = true;
    }
    return taken;
}

void put_value(AVTextContext *tctx, const char *key, const char *str, int64_t num, bool is_string)
{
    const AVTextSection *section = avtext_section_at(tctx, tctx->level);
    if (!section)
        return;
    MermaidContext *m = mermaid_priv(tctx);
    const AVTextDiagramConfig *cfg = config_of(m);
    const int level = tctx->level;
    MermaidLevel &l = m->levels[level];

    // Has to come before any output, so that ids are stored for the footer instead of showing up
    // in a label.
    if (take_id_value(l, section, key, str, num, is_string))
        return;

    // Two buffers, because key and value are used in the same print call and html_text returns a
    // pointer into the buffer it was given.
    vd::ScopedBPrint k, v;
    const bool page = in_page(m);
    const int flags = section->flags;
    if ((flags & (AVTEXT_SECTION_DIAGRAM_NODE | AVTEXT_SECTION_HTML_DIV)) ||
        ((flags & AVTEXT_SECTION_SUBGRAPH) && l.subgraph_title_open)) {
        if (cfg->diagram_kind == AVTEXT_DIAGRAM_ER) {
            // Entity attributes come from strings only; integers and keys with a leading
            // underscore are left out.
            if (!is_string || key[0] == '_')
                return;
            const char *mark = "";
            // The raw value is compared with the ids known so far, so an id must arrive before the
            // value it marks. A match with the node's own id wins over a match with a link end.
            if (l.node_id && !strcmp(str, l.node_id))
                mark = "PK";
            else if ((l.dest_id && !strcmp(str, l.dest_id)) || (l.src_id && !strcmp(str, l.src_id)))
                mark = "FK";
            write_indent(tctx);
            avtext_writer_printf(tctx, "    %s %s %s\n", html_text(k.get(), key, false, page),
                                 html_text(v.get(), str, false, page), mark);
            return;
        }
        const char *hkey = html_text(k.get(), key, true, page);
        // A string shows only its value, with the key as CSS class; a number also shows its key.
        // Key "width" with 640 gives a span of class "width" reading "width: 640".
        if (is_string)
            avtext_writer_printf(tctx, "<span class=\"%s\">%s</span>", hkey, html_text(v.get(), str, true, page));
        else
            avtext_writer_printf(tctx, "<span class=\"%s\">%s: %lld</span>", hkey, hkey, static_cast<long long>(num));
        return;
    }

    // Link values cannot be written at once: the link line starts with the source id, which may
    // arrive after them. They wait in the scratch buffer, joined by line breaks, until the footer.
    if (flags & AVTEXT_SECTION_DIAGRAM_LINK) {
        AVBPrint *scratch = &tctx->level_scratch[level];
        if (scratch->len)
            av_bprintf(scratch, "<br>");
        if (is_string)
            av_bprintf(scratch, "<span>%s</span>", html_text(v.get(), str, true, page));
        else
            av_bprintf(scratch, "<span>%s: %lld</span>", html_text(k.get(), key, true, page),
                       static_cast<long long>(num));
        m->link_label_count[level]++;
    }
}

void mermaid_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    put_value(tctx, key, nullptr, value, false);
}

void mermaid_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    put_value(tctx, key, value, 0, true);
}

// Queues the link of a link section unless it was drawn already.
void queue_link(AVTextContext *tctx, const MermaidLevel &l, int level)
{
    MermaidContext *m = mermaid_priv(tctx);
    // The null checks come first because mermaid_link_seen also records the pair; a link without
    // both ends must not be entered. Of repeated links the first is drawn, with its label.
    if (!l.src_id || !l.dest_id || mermaid_link_seen(m, l.src_id, l.dest_id))
        return;
    AVBPrint *q = &m->link_buf;
    if (config_of(m)->diagram_kind == AVTEXT_DIAGRAM_ER) {
        const char *connector;
        // The connector's two ends give the cardinalities of source and target. Type 1 from A to B
        // gives "A }o--|| B", many to one; a type not listed is drawn as one to one.
        switch (l.link_type) {
        case 0: connector = " ||--o{ "; break;
        case 1: connector = " }o--|| "; break;
        case 3: connector = " }o--o{ "; break;
        default: connector = " ||--|| "; break;
        }
        av_bprintf(q, "\n  %s%s%s : \"\"", l.src_id, connector, l.dest_id);
        return;
    }
    // The text before '@' gives the edge an id that begins with its style class. With class "c",
    // ends a and b and the label "x" the pieces add up to: a c-a-b@== "x<br>&nbsp;" ==> b. Without
    // label and color it is a ==> b.
    if (m->enable_link_colors && l.link_style_class)
        av_bprintf(q, "\n  %s %s-%s-%s@==", l.src_id, l.link_style_class, l.src_id, l.dest_id);
    else
        av_bprintf(q, "\n  %s ==", l.src_id);
    const AVBPrint &scratch = tctx->level_scratch[level];
    if (scratch.len) {
        av_bprintf(q, " \"%s", scratch.str);
        // Adds one blank line per value, which doubles the label's height: two values make a label
        // of four lines.
        for (int i = 0; i < m->link_label_count[level]; i++)
            av_bprintf(q, "<br>&nbsp;");
        av_bprintf(q, "\" ==");
    }
    av_bprintf(q, "> %s", l.dest_id);
}

void mermaid_section_footer(AVTextContext *tctx)
{
    const AVTextSection *section = avtext_section_at(tctx, tctx->level);
    if (!section)
        return;
    MermaidContext *m = mermaid_priv(tctx);
    const AVTextDiagramConfig *cfg = config_of(m);
    const int level = tctx->level;
    MermaidLevel &l = m->levels[level];
    const int flags = section->flags;

    if (level == 0) {
        // The queued links are already out at this point, since they were flushed when each level
        // 1 section ended.
        avtext_writer_put_str(tctx, "\n");
        if (m->create_html) {
            if (const char *token = find_template_token(tctx, cfg->page_template))
                avtext_writer_put_str(tctx, token + strlen(template_token));
        }
        return;
    }

    // The div was opened inside the node's label, so it is closed before the label is.
    if (flags & AVTEXT_SECTION_HTML_DIV)
        avtext_writer_put_str(tctx, "</div>");

    if (flags & AVTEXT_SECTION_DIAGRAM_NODE) {
        if (cfg->diagram_kind == AVTEXT_DIAGRAM_ER) {
            write_indent(tctx);
            avtext_writer_put_str(tctx, "}\n\n");
        } else if (l.is_text_shape) {
            avtext_writer_put_str(tctx, "\"}\n");
            write_class_line(tctx, section, l);
        } else if (l.is_stadium) {
            avtext_writer_printf(tctx, "\"]):::vd-%s\n", section->name);
        } else {
            avtext_writer_printf(tctx, "\"):::vd-%s\n", section->name);
        }
        m->indent_level--;
    } else if (flags & AVTEXT_SECTION_SUBGRAPH) {
        // A subgraph without child sections still has its title open here.
        close_subgraph_title(tctx, level);
        write_indent(tctx);
        avtext_writer_put_str(tctx, "end\n");
        write_class_line(tctx, section, l);
        m->indent_level--;
    }

    // Queued rather than written, because an enclosing node or subgraph may still be open and a
    // link line would land inside it.
    if (flags & AVTEXT_SECTION_DIAGRAM_LINK)
        queue_link(tctx, l, level);

    if (level == 1) {
        if (m->link_buf.len) {
            avtext_writer_put_str(tctx, m->link_buf.str);
            // Only the queue is emptied. link_dict is kept, so a link drawn for one level 1
            // section is not drawn again for a later one.
            av_bprint_clear(&m->link_buf);
        }
        avtext_writer_put_str(tctx, "\n");
    }
}

} // namespace

// Not a pure query: the first call for a pair enters it, and the next call returns 1. The
// direction counts, as "a--b" and "b--a" are separate keys.
int mermaid_link_seen(void *priv, const char *src_id, const char *dest_id)
{
    auto *m = static_cast<MermaidContext *>(priv);
    vd::ScopedBPrint key;
    av_bprintf(key.get(), "%s--%s", src_id, dest_id);
    if (av_dict_get(m->link_dict, key.get()->str, nullptr, 0))
        return 1;
    // av_dict_set copies the key, so the local buffer may go away afterwards.
    av_dict_set(&m->link_dict, key.get()->str, "1", 0);
    return 0;
}

const AVTextFormatter avtextformatter_mermaid = {
    .priv_class = &mermaid_class,
    .priv_size = sizeof(MermaidContext),
    .name = "mermaid",
    .init = mermaid_init,
    .uninit = mermaid_uninit,
    .section_header = mermaid_section_header,
    .section_footer = mermaid_section_footer,
    .put_integer = mermaid_put_integer,
    .put_string = mermaid_put_string,
    .flags = AVTEXT_FORMATTER_DIAGRAM,
};

// Differs from the plain formatter in class, name and init; the shared callbacks tell the two
// apart by create_html.
const AVTextFormatter avtextformatter_mermaidhtml = {
    .priv_class = &mermaidhtml_class,
    .priv_size = sizeof(MermaidContext),
    .name = "mermaidhtml",
    .init = mermaidhtml_init,
    .uninit = mermaid_uninit,
    .section_header = mermaid_section_header,
    .section_footer = mermaid_section_footer,
    .put_integer = mermaid_put_integer,
    .put_string = mermaid_put_string,
    .flags = AVTEXT_FORMATTER_DIAGRAM,
};

void mermaid_set_diagram_config(AVTextContext *tctx, AVTextDiagramConfig *diagram_config)
{
    // The formatter is checked because priv is cast to MermaidContext, and the private data of
    // another formatter has a different layout.
    if (!tctx || (tctx->formatter != &avtextformatter_mermaid && tctx->formatter != &avtextformatter_mermaidhtml)) {
        av_log(tctx, AV_LOG_ERROR, "A diagram configuration needs a diagram formatter\n");
        return;
    }
    mermaid_priv(tctx)->diagram_config = diagram_config;
}
