// The "flat" formatter: one fully qualified key=value line per value, with
// string values double-quoted and escaped so that a POSIX shell can source
// the output without running anything from the values.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

namespace {

// Writes each value as a line carrying its full path. After flat_init has reduced the separator
// option to one character, flat_section_header builds the path of each opened section in that
// level's scratch buffer from the parent level's path. The put functions only read the buffer of
// the current level and add key and value. Since a header changes no level but its own, the
// parent's path is still intact when a child closes, and no footer is needed.
struct FlatContext {
    const AVClass *av_class;
    char *sep_str;
    // Set by flat_init from sep_str; the path building reads only this byte.
    char sep;
    int hierarchical;
};
static_assert(std::is_standard_layout_v<FlatContext>);

#define OFFSET(x) offsetof(FlatContext, x)

// Both names of a pair write one field, so their defaults must agree.
const AVOption flat_options[] = {
    {"sep_char", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"s", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"hierarchical", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass flat_class = vd::formatter_class("flat", flat_options);

int flat_init(AVTextContext *tctx)
{
    auto *flat = vd::priv<FlatContext>(tctx);
    const char *sep = flat->sep_str ? flat->sep_str : "";
    // Length is in bytes, so an empty separator and a multi-byte UTF-8 character are both
    // rejected.
    if (strlen(sep) != 1) {
        av_log(tctx, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n", sep);
        return AVERROR(EINVAL);
    }
    flat->sep = sep[0];
    return 0;
}

// Writes @key with every character but ASCII letters and digits replaced
// by '_', so that the key is a valid part of a shell variable name.
void write_flat_key(AVTextContext *tctx, const char *key)
{
    vd::ScopedBPrint buf;
    for (const char *p = key; *p; p++) {
        const char c = *p;
        // Explicit ranges keep the result independent of the locale. "codec-tag" becomes
        // codec_tag, and each byte of a non-ASCII character becomes its own '_'.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        av_bprint_chars(buf.get(), keep ? c : '_', 1);
    }
    vd::write_str(tctx, buf.get()->str);
}

// Writes @value in double quotes with the characters a shell interprets
// inside double quotes (and line breaks) backslash-escaped.
void write_flat_value(AVTextContext *tctx, const char *value)
{
    vd::ScopedBPrint buf;
    // Quotes are written even for an empty value, giving key="".
    av_bprint_chars(buf.get(), '"', 1);
    for (const char *p = value; *p; p++) {
        // The value a"b$c comes out as "a\"b\$c". Line breaks turn into a backslash and a letter,
        // which keeps each value on one line.
        switch (*p) {
        case '\n': av_bprintf(buf.get(), "%s", "\\n"); break;
        case '\r': av_bprintf(buf.get(), "%s", "\\r"); break;
        case '"': av_bprintf(buf.get(), "%s", "\\\""); break;
        case '$': av_bprintf(buf.get(), "%s", "\\$"); break;
        case '\\': av_bprintf(buf.get(), "%s", "\\\\"); break;
        case '`': av_bprintf(buf.get(), "%s", "\\`"); break;
        default: av_bprint_chars(buf.get(), *p, 1);
        }
    }
    av_bprint_chars(buf.get(), '"', 1);
    vd::write_str(tctx, buf.get()->str);
}

void flat_section_header(AVTextContext *tctx, const void *)
{
    const auto *flat = vd::priv<FlatContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);
    AVBPrint *buf = vd::scratch(tctx, tctx->level);

    av_bprint_clear(buf);
    // The top-level section leaves its path empty, so its name never appears in a key.
    if (!parent)
        return;
    av_bprintf(buf, "%s", vd::scratch(tctx, tctx->level - 1)->str);

    // With hierarchical off, wrappers and arrays add nothing but still pass on the path they
    // inherited.
    if (flat->hierarchical || !vd::is_wrapper_or_array(section)) {
        av_bprintf(buf, "%s%c", section->name, flat->sep);
        // The index follows the element's name, not the array's: the first "stream" in the array
        // "streams" gets streams.stream.0. or, without hierarchy, stream.0. as its path.
        if (parent->flags & AVTEXT_SECTION_ARRAY)
            av_bprintf(buf, "%d%c", vd::element_number(tctx, section, parent), flat->sep);
    }
}

void flat_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    // Also guards the scratch access below, which uses the level as an unchecked index.
    if (!vd::current_section(tctx))
        return;
    // The path already ends in the separator, so the key follows directly:
    // streams.stream.0.index=0.
    vd::write_str(tctx, vd::scratch(tctx, tctx->level)->str);
    write_flat_key(tctx, key);
    avtext_writer_printf(tctx, "=%lld\n", static_cast<long long>(value));
}

void flat_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    if (!vd::current_section(tctx))
        return;
    vd::write_str(tctx, vd::scratch(tctx, tctx->level)->str);
    write_flat_key(tctx, key);
    vd::write_char(tctx, '=');
    write_flat_value(tctx, value);
    vd::write_char(tctx, '\n');
}

} // namespace

// Mixed arrays get separate numbering for each kind of element through element_number.
const AVTextFormatter avtextformatter_flat = {
    .priv_class = &flat_class,
    .priv_size = sizeof(FlatContext),
    .name = "flat",
    .init = flat_init,
    .uninit = nullptr,
    .section_header = flat_section_header,
    .section_footer = nullptr,
    .put_integer = flat_put_integer,
    .put_string = flat_put_string,
    .flags = AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS,
};
