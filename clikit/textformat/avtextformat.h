// Text-format context: prints a tree of sections holding typed values
// through one of nine formatters into a text writer (avtextwriters.h).
//
// A caller describes its output once as a static table of AVTextSection
// rows, opens an AVTextContext over a formatter, a writer and that table,
// then opens and closes sections and puts keyed values. The context keeps the
// nesting level and the per-level item counts that formatters need for
// separators and numbering, applies the value-formatting settings
// (AVTextOptions), filters keys, validates strings as UTF-8 and formats
// units, times, rationals, data dumps and data hashes.
//
// Formatter registry
// ------------------
// The registry (avtextformat.cpp) refers to the nine formatter records below
// by their extern names, in this order: default, compact, csv, flat, ini,
// json, xml, mermaid, mermaidhtml. Each record is defined in its formatter's
// own source file (tf_default.cpp, tf_compact.cpp, ..., tf_mermaid.cpp).
//
// Formatter authors: write output only through avtext_writer_printf,
// avtext_writer_w8 and avtext_writer_put_str; find the open section of a
// level with avtext_section_at and the type name of a typed section with
// avtext_section_type_name (never null).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <concepts>
#include <type_traits>

#include "clikit/media_libs.h"

#include "clikit/textformat/avtextwriters.h"

inline constexpr int AVTEXT_MAX_LEVELS = 12;
inline constexpr int AVTEXT_MAX_SECTIONS = 100;

struct AVTextContext;

// Flags of AVTextSection.flags.
enum : int32_t {
    AVTEXT_SECTION_WRAPPER = 0x1,          // holds other sections, no values of its own
    AVTEXT_SECTION_ARRAY = 0x2,            // a list of elements of one kind
    AVTEXT_SECTION_VARIABLE_KEYS = 0x4,    // any number of values with free keys (tags)
    AVTEXT_SECTION_HAS_TYPE = 0x8,         // has a type given by type_name_fn
    AVTEXT_SECTION_MIXED_ELEMENTS = 0x10,  // an array of elements of several kinds
    AVTEXT_SECTION_DIAGRAM_NODE = 0x20,
    AVTEXT_SECTION_DIAGRAM_LINK = 0x40,
    AVTEXT_SECTION_HTML_DIV = 0x80,
    AVTEXT_SECTION_SUBGRAPH = 0x100,
};

// Shapes of AVTextSectionData.shape.
enum : int {
    AVTEXT_SHAPE_TEXT = 0x1,
    AVTEXT_SHAPE_STADIUM = 0x2,
};

// One row of a caller's section table.
struct AVTextSection {
    int32_t id;                 // equal to the row's index
    const char *name;
    int32_t flags;
    int32_t children[AVTEXT_MAX_LEVELS + 1];  // ids of possible children, ended by -1
    const char *member_name;    // name of one element or one key-value entry, or null
    const char *distinct_name;  // name unique across the table, or null
    const char *(*type_name_fn)(const void *data);  // type of an instance, or null
    const char *node_id_key;    // diagram formatters: key of a node id
    const char *link_source_key;
    const char *link_target_key;
    const char *link_type_key;
};

// Data the diagram formatters read from avtext_section_header.
struct AVTextSectionData {
    const char *id;           // node or subgraph id
    const char *style_class;  // extra CSS class, such as a media type
    int shape;                // AVTEXT_SHAPE_*, or 0 for a rounded node
};

// Value-formatting settings, copied into the context at open.
struct AVTextOptions {
    int (*key_filter)(AVTextContext *tctx, const char *key);  // null: every key
    int show_optional_fields;  // -1 auto, 0 never, 1 always
    int unit;                  // append the unit to unit values and times
    int prefix;                // scale unit values and times with a prefix
    int byte_binary_prefix;    // binary prefixes for byte values
    int sexagesimal;           // seconds as hours:minutes:seconds
    int data_dump_format;      // 0 hexadecimal dump, 1 base64
};

// Flags of AVTextFormatter.flags.
enum : int {
    AVTEXT_FORMATTER_OPTIONAL_FIELDS = 0x1,
    AVTEXT_FORMATTER_MIXED_ARRAYS = 0x2,
    AVTEXT_FORMATTER_DIAGRAM = 0x4,
};

// A formatter (static record).
struct AVTextFormatter {
    const AVClass *priv_class;  // options of the private data, or null
    int priv_size;              // size of the private data, allocated zeroed
    const char *name;
    int (*init)(AVTextContext *tctx);    // may be null; runs last at open
    int (*uninit)(AVTextContext *tctx);  // may be null; its result is the close result
    void (*section_header)(AVTextContext *tctx, const void *data);  // may be null
    void (*section_footer)(AVTextContext *tctx);                    // may be null
    void (*put_integer)(AVTextContext *tctx, const char *key, int64_t value);
    void (*put_string)(AVTextContext *tctx, const char *key, const char *value);
    int flags;  // AVTEXT_FORMATTER_*
};

// String validation modes.
enum : int {
    AVTEXT_SV_FAIL = 0,
    AVTEXT_SV_REPLACE = 1,
    AVTEXT_SV_IGNORE = 2,
};

// Flags of the put routines.
enum : int {
    AVTEXT_PUT_OPTIONAL = 0x1,  // the value is optional
    AVTEXT_PUT_VALIDATE = 0x2,  // validate key and value as UTF-8 first
};

// An open text-format context.
struct AVTextContext {
    const AVClass *av_class;           // "AVTextContext"; item name: the formatter's name
    const AVTextFormatter *formatter;
    AVTextWriterContext *writer;       // not owned
    void *priv;                        // formatter's private data (first field: its priv_class)
    const AVTextSection *sections;
    int nb_sections;
    int level;                                         // -1 before the first section, else 0..11
    int item_counts[AVTEXT_MAX_LEVELS];                // values and child sections put per level
    int item_type_counts[AVTEXT_MAX_LEVELS][AVTEXT_MAX_SECTIONS];  // closed children per id
    const AVTextSection *section[AVTEXT_MAX_LEVELS];   // open section of each level
    AVBPrint level_scratch[AVTEXT_MAX_LEVELS];         // per-level scratch text of formatters
    AVTextOptions options;
    AVHashContext *hash;               // null when no data hash is wanted
    int string_validation;             // AVTEXT_SV_*
    char *string_validation_replacement;
    int utf8_check_flags;              // AV_UTF8_FLAG_* used for validation
};
static_assert(std::is_standard_layout_v<AVTextContext>);
static_assert(std::is_standard_layout_v<AVTextFormatter>);
static_assert(std::is_standard_layout_v<AVTextSection>);

// One row of the unit prefix table.
struct AVTextUnitPrefix {
    double binary_factor;
    double decimal_factor;
    char binary_symbol[4];
    char decimal_symbol[4];
};

// The nine formatters, each defined in its own source file.
extern const AVTextFormatter avtextformatter_default;
extern const AVTextFormatter avtextformatter_compact;
extern const AVTextFormatter avtextformatter_csv;
extern const AVTextFormatter avtextformatter_flat;
extern const AVTextFormatter avtextformatter_ini;
extern const AVTextFormatter avtextformatter_json;
extern const AVTextFormatter avtextformatter_xml;
extern const AVTextFormatter avtextformatter_mermaid;
extern const AVTextFormatter avtextformatter_mermaidhtml;

// The registry: the nine formatters in the order above, then null.
extern const AVTextFormatter *const avtext_formatter_registry[];

// The first formatter whose name is the argument, or the argument's part
// before '=' ("json=c=1" finds json; "mermaidhtml" is not mermaid).
const AVTextFormatter *avtext_find_formatter(const char *name);

// Opens a context. args: "key=value" pairs separated by ':' for the
// context's and the formatter's options, or null. show_data_hash: a hash
// name for avtext_put_data_hash, or null. *ptctx is set only on success.
int avtext_open_context(AVTextContext **ptctx, const AVTextFormatter *formatter,
                        AVTextWriterContext *writer, const char *args,
                        const AVTextSection *sections, int nb_sections,
                        const AVTextOptions *options, const char *show_data_hash);

// Closes a context: the formatter's uninit result, 0, or AVERROR(EINVAL)
// for a null context; clears *ptctx.
int avtext_close_context(AVTextContext **ptctx);

void avtext_section_header(AVTextContext *tctx, const void *data, int section_id);
void avtext_section_footer(AVTextContext *tctx);

void avtext_put_integer(AVTextContext *tctx, const char *key, int64_t value, int flags);
// 0, or AVERROR_INVALIDDATA when validation refused key or value.
int avtext_put_string(AVTextContext *tctx, const char *key, const char *value, int flags);

// A value with a unit: "s" (seconds), "byte" (binary prefixes allowed) or
// any other label. Integers and doubles have their own paths; an integer
// number of seconds is taken as a double, a double with another unit is
// truncated to an integer.
void avtext_put_unit_value(AVTextContext *tctx, const char *key, int64_t value, const char *unit);
void avtext_put_unit_value(AVTextContext *tctx, const char *key, double value, const char *unit);
template <std::integral T>
    requires(!std::same_as<T, int64_t>)
inline void avtext_put_unit_value(AVTextContext *tctx, const char *key, T value, const char *unit)
{
    avtext_put_unit_value(tctx, key, static_cast<int64_t>(value), unit);
}

void avtext_put_rational(AVTextContext *tctx, const char *key, AVRational q, char sep);
void avtext_put_time(AVTextContext *tctx, const char *key, int64_t ts,
                     const AVRational *time_base, int is_duration);
void avtext_put_timestamp(AVTextContext *tctx, const char *key, int64_t ts, int is_duration);
void avtext_put_data(AVTextContext *tctx, const char *key, const uint8_t *data, int size);
void avtext_put_data_hash(AVTextContext *tctx, const char *key, const uint8_t *data, int size);

// Validates text as UTF-8 by the context's mode into a new string (*out,
// freed by the caller with av_free, set in every mode): 0, or
// AVERROR_INVALIDDATA in fail mode.
int avtext_validate_utf8(AVTextContext *tctx, char **out, const char *text);

// Helpers for formatters: output through the context's writer.
void avtext_writer_printf(AVTextContext *tctx, const char *fmt, ...) av_printf_format(2, 3);
void avtext_writer_w8(AVTextContext *tctx, int ch);
void avtext_writer_put_str(AVTextContext *tctx, const char *str);

// The type name of a section instance for formatters: type_name_fn(data),
// or "" when the section has no callback or the callback returns null.
const char *avtext_section_type_name(const AVTextSection *section, const void *data);

// The open section of a level, or null after logging
// "Invalid section access at level %d\n" (level outside 0..11 or no section).
const AVTextSection *avtext_section_at(AVTextContext *tctx, int level);
