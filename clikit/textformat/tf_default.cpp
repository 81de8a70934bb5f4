// The "default" formatter: bracketed sections with key=value lines.
#include <cstddef>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

namespace {

// Prints each plain section as a bracketed block with one value per line. default_section_header
// folds a section whose parent is plain into that parent's block: it sets the level's
// nested_section mark and builds an upper-case key prefix in the scratch buffer instead of
// printing brackets. The put functions prepend that prefix, and default_section_footer applies the
// same bracket test as the header.
struct DefaultContext {
    const AVClass *av_class;
    int nokey;
    int noprint_wrappers;
    int nested_section[AVTEXT_MAX_LEVELS];
};
static_assert(std::is_standard_layout_v<DefaultContext>);

#define OFFSET(x) offsetof(DefaultContext, x)

const AVOption default_options[] = {
    {"noprint_wrappers", "do not print headers and footers", OFFSET(noprint_wrappers), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nw", "do not print headers and footers", OFFSET(noprint_wrappers), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass default_class = vd::formatter_class("default", default_options);

// Upper-cased copy of at most 31 characters of @src.
struct UpperName {
    // Room for 31 characters and the terminator; longer names are cut. A null source gives an
    // empty string.
    char text[32];
    explicit UpperName(const char *src)
    {
        size_t i = 0;
        for (; src && src[i] && i < sizeof(text) - 1; i++) {
            const char c = src[i];
            text[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        text[i] = 0;
    }
};

// Header and footer both decide through this test, so opening and closing tags stay paired. That
// relies on the mark being unchanged while the section is open; deeper sections write only their
// own level's entry.
bool prints_brackets(const DefaultContext *def, int level, const AVTextSection *section)
{
    return !def->noprint_wrappers && !def->nested_section[level] && !vd::is_wrapper_or_array(section);
}

void default_section_header(AVTextContext *tctx, const void *)
{
    auto *def = vd::priv<DefaultContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);
    AVBPrint *buf = vd::scratch(tctx, tctx->level);

    // The mark describes the section now open at this level, so that a plain
    // section after a nested one at the same level still gets its brackets.
    av_bprint_clear(buf);
    def->nested_section[tctx->level] = 0;
    // Only a plain parent causes nesting. An element of an array starts with an empty prefix and
    // gets brackets of its own.
    if (parent && !vd::is_wrapper_or_array(parent)) {
        def->nested_section[tctx->level] = 1;
        const UpperName member(section->member_name ? section->member_name : section->name);
        // Prefixes accumulate from level to level. "disposition" inside "stream" yields
        // DISPOSITION:default=0 between [STREAM] and [/STREAM].
        av_bprintf(buf, "%s%s:", vd::scratch(tctx, tctx->level - 1)->str, member.text);
    }

    if (prints_brackets(def, tctx->level, section))
        avtext_writer_printf(tctx, "[%s]\n", UpperName(section->name).text);
}

void default_section_footer(AVTextContext *tctx)
{
    auto *def = vd::priv<DefaultContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    if (prints_brackets(def, tctx->level, section))
        avtext_writer_printf(tctx, "[/%s]\n", UpperName(section->name).text);
}

void default_put_key(AVTextContext *tctx, const char *key)
{
    // Dropping the key also drops the nesting prefix, leaving the bare value. Callers must have
    // checked the current section, as the scratch access has no range check.
    if (!vd::priv<DefaultContext>(tctx)->nokey)
        avtext_writer_printf(tctx, "%s%s=", vd::scratch(tctx, tctx->level)->str, key);
}

void default_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    if (!vd::current_section(tctx))
        return;
    default_put_key(tctx, key);
    avtext_writer_printf(tctx, "%s\n", value);
}

void default_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!vd::current_section(tctx))
        return;
    default_put_key(tctx, key);
    // The cast matches %lld on platforms where int64_t is long rather than long long.
    avtext_writer_printf(tctx, "%lld\n", static_cast<long long>(value));
}

} // namespace

// No init is needed: both options are booleans that the callbacks read directly.
const AVTextFormatter avtextformatter_default = {
    .priv_class = &default_class,
    .priv_size = sizeof(DefaultContext),
    .name = "default",
    .init = nullptr,
    .uninit = nullptr,
    .section_header = default_section_header,
    .section_footer = default_section_footer,
    .put_integer = default_put_integer,
    .put_string = default_put_string,
    .flags = AVTEXT_FORMATTER_OPTIONAL_FIELDS,
};
