// The "compact" and "csv" formatters: one line per section, items separated
// by one character. Both share one implementation and differ in their
// option defaults.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

namespace {

using EscapeFn = const char *(*)(AVBPrint *dst, const char *src, char sep);

// Turns nested sections into separator-delimited lines. compact_init must run first, since it
// checks the options and sets the separator character and escape function that the other callbacks
// use. compact_section_header then either starts a line or folds the section into its parent's
// line, leaving a key prefix in the level's scratch buffer and a mark in nested_section. The put
// functions write separator, prefixed key and value, and compact_section_footer reads the mark to
// decide whether the line ends.
struct CompactContext {
    // Must stay the first field: the option library finds the class through the pointer at the
    // start of the object.
    const AVClass *av_class;
    char *item_sep_str;
    // The single byte taken from item_sep_str by compact_init; output uses this field, not the
    // string.
    char item_sep;
    int nokey;
    int print_section;
    char *escape_mode_str;
    EscapeFn escape_str;
    // One mark per level, 1 while the section open there shares its parent's line.
    int nested_section[AVTEXT_MAX_LEVELS];
};
static_assert(std::is_standard_layout_v<CompactContext>);

// Copies even though nothing changes, so that every escape mode returns text held by dst. The
// result is valid only as long as dst is.
const char *none_escape_str(AVBPrint *dst, const char *src, char)
{
    av_bprintf(dst, "%s", src);
    return dst->str;
}

// Backslash escaping of control characters, the backslash and the item
// separator.
const char *c_escape_str(AVBPrint *dst, const char *src, char sep)
{
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '\b': av_bprintf(dst, "%s", "\\b"); break;
        case '\f': av_bprintf(dst, "%s", "\\f"); break;
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '\\': av_bprintf(dst, "%s", "\\\\"); break;
        default:
            // Escaping the separator keeps item boundaries readable: with '|' as separator, the
            // value a|b becomes a\|b.
            if (*p == sep)
                av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

// CSV quoting: a value holding the separator, a quote or a line break is
// enclosed in double quotes, with its quotes doubled.
const char *csv_escape_str(AVBPrint *dst, const char *src, char sep)
{
    // The trailing 0 makes the array a C string for strcspn. compact_init guarantees that sep is
    // not 0, which would cut the set short.
    const char special[] = {'"', '\n', '\r', sep, 0};
    // Without a special character strcspn returns the length of src, so the byte tested is the
    // terminator and no quoting happens. With ',' as separator, a,"b" becomes "a,""b""".
    const bool quote = src[strcspn(src, special)] != 0;
    if (quote)
        av_bprint_chars(dst, '"', 1);
    for (const char *p = src; *p; p++) {
        if (*p == '"')
            av_bprint_chars(dst, '"', 1);
        av_bprint_chars(dst, *p, 1);
    }
    if (quote)
        av_bprint_chars(dst, '"', 1);
    return dst->str;
}

#define OFFSET(x) offsetof(CompactContext, x)

// Long and short names write the same field, so both rows of a pair must carry the same default.
// Boolean options are stored as int, hence the int fields.
const AVOption compact_options[] = {
    {"item_sep", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = "|"}, 0, 0, 0, nullptr},
    {"s", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = "|"}, 0, 0, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"escape", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "c"}, 0, 0, 0, nullptr},
    {"e", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "c"}, 0, 0, 0, nullptr},
    {"print_section", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"p", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Same fields as compact_options, but the defaults are a comma, no keys and CSV quoting.
const AVOption csv_options[] = {
    {"item_sep", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = ","}, 0, 0, 0, nullptr},
    {"s", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = ","}, 0, 0, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"escape", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "csv"}, 0, 0, 0, nullptr},
    {"e", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "csv"}, 0, 0, 0, nullptr},
    {"print_section", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"p", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass compact_class = vd::formatter_class("compact", compact_options);

const AVClass csv_class = vd::formatter_class("csv", csv_options);

int compact_init(AVTextContext *tctx)
{
    auto *compact = vd::priv<CompactContext>(tctx);
    const char *sep = compact->item_sep_str ? compact->item_sep_str : "";

    // Counts bytes, not characters: an empty or missing separator is refused, and so is one
    // non-ASCII character in UTF-8, because item_sep holds one byte.
    if (strlen(sep) != 1) {
        av_log(tctx, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n", sep);
        return AVERROR(EINVAL);
    }
    compact->item_sep = sep[0];

    const char *mode = compact->escape_mode_str ? compact->escape_mode_str : "";
    // The mode must match exactly, including case. An unknown one fails here, so escape_str is set
    // whenever init succeeds.
    if (!strcmp(mode, "none")) {
        compact->escape_str = none_escape_str;
    } else if (!strcmp(mode, "c")) {
        compact->escape_str = c_escape_str;
    } else if (!strcmp(mode, "csv")) {
        compact->escape_str = csv_escape_str;
    } else {
        av_log(tctx, AV_LOG_ERROR, "Unknown escape mode '%s'\n", mode);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Appends the type name of a typed section, lower-cased, with everything
// but digits and lower-case letters turned into '_'.
void append_type_name(AVBPrint *buf, const char *type)
{
    // A null type appends nothing. "Display Matrix" becomes display_matrix; a '/' or ':' also
    // turns into '_', so it can't be mistaken for the prefix delimiters around the type.
    for (const char *p = type ? type : ""; *p; p++) {
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            c = '_';
        av_bprint_chars(buf, c, 1);
    }
}

void compact_section_header(AVTextContext *tctx, const void *data)
{
    auto *compact = vd::priv<CompactContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    // This test comes before the scratch access below, which indexes by level without a range
    // check.
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);
    const int level = tctx->level;
    AVBPrint *buf = vd::scratch(tctx, level);

    // The mark describes the section now open at this level, so that a plain
    // section after a nested one at the same level still ends its line.
    av_bprint_clear(buf);
    compact->nested_section[level] = 0;
    const bool typed = section->flags & AVTEXT_SECTION_HAS_TYPE;
    const bool array = section->flags & AVTEXT_SECTION_ARRAY;
    // A section joins its parent's line when it is typed, or when it is a non-array inside a plain
    // section. So a typed element of an array is folded too, while an untyped one gets its own
    // line.
    if (parent && (typed || (!array && !vd::is_wrapper_or_array(parent)))) {
        compact->nested_section[level] = 1;
        // Starts from the parent's prefix, so deeper nesting accumulates: "disposition" in a plain
        // section gives disposition: and its key "default" prints as disposition:default=0.
        av_bprintf(buf, "%s%s", vd::scratch(tctx, level - 1)->str,
                   section->member_name ? section->member_name : section->name);
        if (typed) {
            av_bprint_chars(buf, '/', 1);
            append_type_name(buf, section->type_name_fn ? section->type_name_fn(data) : nullptr);
        }
        av_bprint_chars(buf, ':', 1);
        // Inheriting the count makes the first nested item write a separator when the parent has
        // already printed items; starting from 0 would glue it to the previous value.
        tctx->item_counts[level] = tctx->item_counts[level - 1];
        return;
    }

    // An array in a plain section adds no prefix of its own, so the separator after the parent's
    // items has to be written here, before its elements print.
    if (array && parent && !vd::is_wrapper_or_array(parent) && tctx->item_counts[level - 1] > 0)
        vd::write_char(tctx, compact->item_sep);
    // The name brings its own separator, which is why compact_put_key writes none before the first
    // item: stream|index=0.
    if (compact->print_section && !vd::is_wrapper_or_array(section))
        avtext_writer_printf(tctx, "%s%c", section->name, compact->item_sep);
}

void compact_section_footer(AVTextContext *tctx)
{
    const auto *compact = vd::priv<CompactContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    // A nested section leaves the line open for its parent's remaining items; wrappers and arrays
    // have no line of their own to end.
    if (!compact->nested_section[tctx->level] && !vd::is_wrapper_or_array(section))
        vd::write_char(tctx, '\n');
}

void compact_put_key(AVTextContext *tctx, const char *key)
{
    const auto *compact = vd::priv<CompactContext>(tctx);
    // The separator depends only on the item count, so columns stay divided even when nokey drops
    // the key and its prefix.
    if (tctx->item_counts[tctx->level] > 0)
        vd::write_char(tctx, compact->item_sep);
    if (!compact->nokey)
        avtext_writer_printf(tctx, "%s%s=", vd::scratch(tctx, tctx->level)->str, key);
}

void compact_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    const auto *compact = vd::priv<CompactContext>(tctx);
    if (!vd::current_section(tctx))
        return;
    compact_put_key(tctx, key);

    // The buffer owns the escaped text, so it has to live until write_str has run.
    vd::ScopedBPrint escaped;
    vd::write_str(tctx, compact->escape_str(escaped.get(), value, compact->item_sep));
}

void compact_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!vd::current_section(tctx))
        return;
    compact_put_key(tctx, key);
    avtext_writer_printf(tctx, "%lld", static_cast<long long>(value));
}

} // namespace

// The callbacks are shared with the csv record below; only priv_class and name differ, so a change
// to one callback affects both formats.
const AVTextFormatter avtextformatter_compact = {
    .priv_class = &compact_class,
    .priv_size = sizeof(CompactContext),
    .name = "compact",
    .init = compact_init,
    .uninit = nullptr,
    .section_header = compact_section_header,
    .section_footer = compact_section_footer,
    .put_integer = compact_put_integer,
    .put_string = compact_put_string,
    .flags = AVTEXT_FORMATTER_OPTIONAL_FIELDS,
};

const AVTextFormatter avtextformatter_csv = {
    .priv_class = &csv_class,
    .priv_size = sizeof(CompactContext),
    .name = "csv",
    .init = compact_init,
    .uninit = nullptr,
    .section_header = compact_section_header,
    .section_footer = compact_section_footer,
    .put_integer = compact_put_integer,
    .put_string = compact_put_string,
    .flags = AVTEXT_FORMATTER_OPTIONAL_FIELDS,
};
