// Small helpers shared by the text formatters: output through the context's
// writer and checked access to the open sections of the context.
#pragma once

#include <cstdint>

#include "clikit/media_libs.h"
#include "clikit/media_owners.h"
#include "clikit/textformat/avtextformat.h"

namespace vd {

inline void write_char(AVTextContext *tctx, int ch)
{
    avtext_writer_w8(tctx, ch);
}

inline void write_str(AVTextContext *tctx, const char *text)
{
    avtext_writer_put_str(tctx, text ? text : "");
}

// Prints the indentation of a structured formatter: width 4*level of blanks,
// with at least one blank (the "%*c" form).
inline void indent(AVTextContext *tctx, int level)
{
    avtext_writer_printf(tctx, "%*c", level * 4, ' ');
}

// The open section at @level, or null (logged) when the level is out of
// range or has no open section.
inline const AVTextSection *section_at(AVTextContext *tctx, int level)
{
    return avtext_section_at(tctx, level);
}

// The section open at the current level, or null.
inline const AVTextSection *current_section(AVTextContext *tctx)
{
    return section_at(tctx, tctx->level);
}

// The parent of the current section, or null for a top-level section.
inline const AVTextSection *parent_section(AVTextContext *tctx)
{
    return tctx->level > 0 ? section_at(tctx, tctx->level - 1) : nullptr;
}

inline bool is_wrapper_or_array(const AVTextSection *s)
{
    return s && (s->flags & (AVTEXT_SECTION_WRAPPER | AVTEXT_SECTION_ARRAY));
}

inline AVBPrint *scratch(AVTextContext *tctx, int level)
{
    return &tctx->level_scratch[level];
}

// Option class of a formatter's private data.
constexpr AVClass formatter_class(const char *name, const AVOption *options)
{
    return vd::make_av_class(name, options);
}

template <class Priv> inline Priv *priv(AVTextContext *tctx)
{
    return static_cast<Priv *>(tctx->priv);
}

// Element number of the current section inside its parent array: the count
// of closed siblings of the same kind in a mixed array, else the parent's
// item count. Siblings are counted by the row's index in the section table,
// which equals its id and cannot leave the table.
inline int element_number(AVTextContext *tctx, const AVTextSection *section, const AVTextSection *parent)
{
    const int pl = tctx->level - 1;
    if (parent->flags & AVTEXT_SECTION_MIXED_ELEMENTS)
        return tctx->item_type_counts[pl][section - tctx->sections];
    return tctx->item_counts[pl];
}

} // namespace vd
