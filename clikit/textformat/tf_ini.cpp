// The "ini" formatter: INI sections named after the section path, with
// key=value lines.
#include <cstddef>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

namespace {

// Prints a [path] heading for each plain section, followed by its values. ini_section_header
// derives the path from the parent level's scratch buffer, stores it in its own level's buffer for
// sections opened below, and prints it unless the section is a wrapper or array. The put functions
// write plain keys without the path, so values belong to the heading printed last.
struct IniContext {
    const AVClass *av_class;
    int hierarchical;
};
static_assert(std::is_standard_layout_v<IniContext>);

#define OFFSET(x) offsetof(IniContext, x)

const AVOption ini_options[] = {
    {"hierarchical", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass ini_class = vd::formatter_class("ini", ini_options);

// Backslash escaping of control characters and of the characters that
// have a meaning in INI files.
const char *ini_escape_str(AVBPrint *dst, const char *src)
{
    for (const char *p = src; *p; p++) {
        // Unsigned on purpose: where char is signed, UTF-8 bytes from 0x80 up would be negative,
        // pass the test for control characters below and be escaped.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\b': av_bprintf(dst, "%s", "\\b"); break;
        case '\t': av_bprintf(dst, "%s", "\\t"); break;
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\f': av_bprintf(dst, "%s", "\\f"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '#':
        case ':':
        case '=':
        case '\\':
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, char(c), 1);
            break;
        default:
            if (c < 32)
                av_bprintf(dst, "\\x00%02x", c);
            else
                av_bprint_chars(dst, char(c), 1);
        }
    }
    return dst->str;
}

void ini_section_header(AVTextContext *tctx, const void *)
{
    const auto *ini = vd::priv<IniContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);
    AVBPrint *buf = vd::scratch(tctx, tctx->level);

    av_bprint_clear(buf);
    // The top-level section prints only the banner and leaves an empty path for its children.
    if (!parent) {
        vd::write_str(tctx, "# peekra output\n\n");
        return;
    }

    // Separates siblings with a blank line. A first child gets none, so the first element of an
    // array does not double the line already written before the array. A non-null parent
    // guarantees that level - 1 is valid.
    if (tctx->item_counts[tctx->level - 1] > 0)
        vd::write_char(tctx, '\n');

    av_bprintf(buf, "%s", vd::scratch(tctx, tctx->level - 1)->str);
    if (ini->hierarchical || !vd::is_wrapper_or_array(section)) {
        // The dot is left out while the path is empty, so headings never start with one. The first
        // "stream" in "streams" gives [streams.stream.0], or [stream.0] with hierarchical off.
        av_bprintf(buf, "%s%s", buf->str[0] ? "." : "", section->name);
        if (parent->flags & AVTEXT_SECTION_ARRAY)
            av_bprintf(buf, ".%u", static_cast<unsigned>(vd::element_number(tctx, section, parent)));
    }

    if (!vd::is_wrapper_or_array(section))
        avtext_writer_printf(tctx, "[%s]\n", buf->str);
}

void ini_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    if (!vd::current_section(tctx))
        return;
    vd::ScopedBPrint buf;
    avtext_writer_printf(tctx, "%s=", ini_escape_str(buf.get(), key));
    // Key and value share one buffer, and ini_escape_str appends. The key must therefore be
    // written out before the clear, and without the clear the value would be preceded by the key.
    av_bprint_clear(buf.get());
    avtext_writer_printf(tctx, "%s\n", ini_escape_str(buf.get(), value));
}

void ini_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!vd::current_section(tctx))
        return;
    avtext_writer_printf(tctx, "%s=%lld\n", key, static_cast<long long>(value));
}

} // namespace

const AVTextFormatter avtextformatter_ini = {
    .priv_class = &ini_class,
    .priv_size = sizeof(IniContext),
    .name = "ini",
    .init = nullptr,
    .uninit = nullptr,
    .section_header = ini_section_header,
    .section_footer = nullptr,
    .put_integer = ini_put_integer,
    .put_string = ini_put_string,
    .flags = AVTEXT_FORMATTER_OPTIONAL_FIELDS | AVTEXT_FORMATTER_MIXED_ARRAYS,
};
