// The "json" formatter: the section tree as JSON objects and arrays,
// indented or compact.
#include <cstddef>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

namespace {

// Writes the section tree as JSON while the section callbacks arrive, without building it in
// memory first. json_init picks the separators once from the compact flag; after that each header
// opens a bracket and raises indent_level, and the matching footer lowers it and closes the
// bracket. Commas go in front of an item, not after it, and depend on tctx->item_counts for the
// current or the enclosing level. Keys, string values and section names pass through the same
// escaping helper into a short-lived buffer.
struct JsonContext {
    const AVClass *av_class;
    int indent_level;
    int compact;
    const char *item_sep;
    const char *item_start_end;
};
static_assert(std::is_standard_layout_v<JsonContext>);

#define OFFSET(x) offsetof(JsonContext, x)

// "compact" and "c" store into the same field, so either name turns compact output on. The entry
// with a null name ends the table.
const AVOption json_options[] = {
    {"compact", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"c", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass json_class = vd::formatter_class("json", json_options);

int json_init(AVTextContext *tctx)
{
    auto *json = vd::priv<JsonContext>(tctx);
    json->item_sep = json->compact ? ", " : ",\n";
    json->item_start_end = json->compact ? " " : "\n";
    return 0;
}

// JSON string escaping; UTF-8 and other bytes from 32 up are copied.
const char *json_escape_str(AVBPrint *dst, const char *src, void *log_ctx)
{
    // The two tables run in parallel: a hit at index 4 ('\n') is written as a backslash and
    // json_subst[4], 'n'. A new entry needs the same position in both.
    static const char json_escape[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0};
    static const char json_subst[] = {'"', '\\', 'b', 'f', 'n', 'r', 't', 0};

    if (!src) {
        av_log(log_ctx, AV_LOG_WARNING, "Cannot escape NULL string, returning NULL\n");
        return nullptr;
    }
    for (const char *p = src; *p; p++) {
        const char *hit = nullptr;
        for (const char *e = json_escape; *e; e++)
            if (*e == *p)
                hit = e;
        if (hit) {
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, json_subst[hit - json_escape], 1);
        } else if (static_cast<unsigned char>(*p) < 32) {
            av_bprintf(dst, "\\u00%02x", static_cast<unsigned char>(*p));
        } else {
            av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

// Escapes @src into @buf (cleared first); never returns null.
const char *escaped(AVTextContext *tctx, AVBPrint *buf, const char *src)
{
    av_bprint_clear(buf);
    const char *s = json_escape_str(buf, src, tctx);
    // A null string logs a warning and prints as an empty JSON string. The result points into buf,
    // so the next call with the same buffer overwrites it.
    return s ? s : "";
}

void json_indent(AVTextContext *tctx)
{
    vd::indent(tctx, vd::priv<JsonContext>(tctx)->indent_level);
}

void json_section_header(AVTextContext *tctx, const void *)
{
    auto *json = vd::priv<JsonContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);

    // Looks at the count of the enclosing level: an earlier sibling section or value there needs a
    // comma before this section. This separator keeps its line break in compact mode.
    if (tctx->level > 0 && tctx->item_counts[tctx->level - 1] > 0)
        vd::write_str(tctx, ",\n");

    if (section->flags & AVTEXT_SECTION_WRAPPER) {
        vd::write_str(tctx, "{\n");
        json->indent_level++;
        return;
    }

    vd::ScopedBPrint buf;
    json_indent(tctx);
    // Raised after the opening line is indented, so the bracket sits at the parent's depth and the
    // contents one deeper.
    json->indent_level++;
    if (section->flags & AVTEXT_SECTION_ARRAY) {
        avtext_writer_printf(tctx, "\"%s\": [\n", escaped(tctx, buf.get(), section->name));
    } else if (!parent || (parent->flags & AVTEXT_SECTION_ARRAY)) {
        avtext_writer_printf(tctx, "{%s", json->item_start_end);
        if (parent && (parent->flags & AVTEXT_SECTION_MIXED_ELEMENTS)) {
            if (!json->compact)
                json_indent(tctx);
            avtext_writer_printf(tctx, "\"type\": \"%s\"", escaped(tctx, buf.get(), section->name));
            // "type" counts as an item, so a child section opened right after it gets its comma.
            tctx->item_counts[tctx->level]++;
        }
    } else {
        avtext_writer_printf(tctx, "\"%s\": {%s", escaped(tctx, buf.get(), section->name), json->item_start_end);
    }
}

void json_section_footer(AVTextContext *tctx)
{
    auto *json = vd::priv<JsonContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;

    if (tctx->level == 0) {
        json->indent_level--;
        vd::write_str(tctx, "\n}\n");
    } else if (section->flags & AVTEXT_SECTION_ARRAY) {
        // The last element ends without a line break, so the array supplies it before the bracket.
        vd::write_char(tctx, '\n');
        json->indent_level--;
        json_indent(tctx);
        vd::write_char(tctx, ']');
    } else {
        vd::write_str(tctx, json->item_start_end);
        json->indent_level--;
        if (!json->compact)
            json_indent(tctx);
        vd::write_char(tctx, '}');
    }
}

// Separator and indentation before a value.
void json_begin_value(AVTextContext *tctx)
{
    const auto *json = vd::priv<JsonContext>(tctx);
    const AVTextSection *parent = vd::parent_section(tctx);

    // In an element of a mixed array "type" was already written, so even the first value needs a
    // separator.
    if (tctx->item_counts[tctx->level] > 0 || (parent && (parent->flags & AVTEXT_SECTION_MIXED_ELEMENTS)))
        vd::write_str(tctx, json->item_sep);
    if (!json->compact)
        json_indent(tctx);
}

void json_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    if (!vd::current_section(tctx))
        return;
    json_begin_value(tctx);

    vd::ScopedBPrint buf;
    avtext_writer_printf(tctx, "\"%s\":", escaped(tctx, buf.get(), key));
    // Printed by a second call because key and value share one buffer: escaping the value clears
    // the key.
    avtext_writer_printf(tctx, " \"%s\"", escaped(tctx, buf.get(), value));
}

void json_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!vd::current_section(tctx))
        return;
    json_begin_value(tctx);

    vd::ScopedBPrint buf;
    avtext_writer_printf(tctx, "\"%s\": %lld", escaped(tctx, buf.get(), key), static_cast<long long>(value));
}

} // namespace

const AVTextFormatter avtextformatter_json = {
    .priv_class = &json_class,
    .priv_size = sizeof(JsonContext),
    .name = "json",
    .init = json_init,
    .uninit = nullptr,
    .section_header = json_section_header,
    .section_footer = json_section_footer,
    .put_integer = json_put_integer,
    .put_string = json_put_string,
    .flags = AVTEXT_FORMATTER_MIXED_ARRAYS,
};
