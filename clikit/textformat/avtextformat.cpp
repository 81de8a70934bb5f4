// Text-format context: registry, open/close, sections and value puts.
#define VD_SOURCE_PATH "clikit/textformat/avtextformat"
#include "clikit/textformat/avtextformat.h"

#include "clikit/media_owners.h"

#include <cmath>
#include <cstring>

// Turns typed values such as integers, strings, times and raw bytes into puts that a pluggable
// formatter lays out and a pluggable writer emits. A caller looks up a formatter by name, opens a
// writer, then opens a text context that binds both to a section table and options. Section
// headers and footers are nested around the puts, and the context keeps the current level with
// item counts per level: a header pushes, a footer pops, and a put that passes the filters is
// counted. The level starts at -1, so a put needs an open section. Closing the text context does
// not close its writer.
const AVTextFormatter *const avtext_formatter_registry[] = {
    &avtextformatter_default,
    &avtextformatter_compact,
    &avtextformatter_csv,
    &avtextformatter_flat,
    &avtextformatter_ini,
    &avtextformatter_json,
    &avtextformatter_xml,
    &avtextformatter_mermaid,
    &avtextformatter_mermaidhtml,
    nullptr,
};

// Accepts a bare name or a name followed by options. If a formatter is called "json", both "json"
// and "json=c=1" select it, while "jsonx" does not, because the character after the matched length
// must be the end or '='. That check also keeps a name that is a prefix of another from taking its
// place. Returns null when nothing matches.
const AVTextFormatter *avtext_find_formatter(const char *name)
{
    if (!name)
        return nullptr;
    for (int i = 0; avtext_formatter_registry[i]; i++) {
        const AVTextFormatter *f = avtext_formatter_registry[i];
        size_t n = strlen(f->name);
        // name[n] is only read once the first n characters are known to match, so it lies at or
        // before the terminator.
        if (!strncmp(name, f->name, n) && (name[n] == '\0' || name[n] == '='))
            return f;
    }
    return nullptr;
}

namespace {

// decimal_prefix_index and binary_prefix_index compute a row number from the logarithm, so the
// rows must stay in ascending order, one for each factor of 1000 or 1024, with the prefixless row
// first.
constexpr AVTextUnitPrefix unit_prefixes[] = {
    {1.0, 1.0, "", ""},
    {1.0 * (1 << 10), 1e3, "Ki", "K"},
    {1.0 * (1 << 20), 1e6, "Mi", "M"},
    {1.0 * (1 << 30), 1e9, "Gi", "G"},
    {1024.0 * (1 << 30), 1e12, "Ti", "T"},
    {1024.0 * 1024.0 * (1 << 30), 1e15, "Pi", "P"},
};
constexpr int nb_unit_prefixes = int(sizeof(unit_prefixes) / sizeof(unit_prefixes[0]));

// Appends bytes as "0X" followed by "%02X" per byte.
void bprint_bytes(AVBPrint *bp, const uint8_t *p, size_t n)
{
    av_bprintf(bp, "0X");
    for (size_t i = 0; i < n; i++)
        av_bprintf(bp, "%02X", p[i]);
}

// Parses "key=value" pairs separated by ':' with the libraries' token
// rules (quotes, backslash escapes). Unlike av_dict_parse_string, an empty
// value is kept: "svr=" sets an empty replacement.
int parse_option_pairs(AVDictionary **dict, const char *args)
{
    const char *p = args;
    while (*p) {
        // av_get_token returns an allocated token and stops at the separator without consuming it.
        // For "nk=1:svr=" the first pass reads "nk", steps over '=', reads "1" and steps over ':';
        // the second reads "svr" and an empty value.
        char *key = av_get_token(&p, "=");
        if (!key)
            return AVERROR(ENOMEM);
        // A key without '=' and an empty key are both refused. Pairs stored before the bad one
        // stay in the dictionary, which the caller frees.
        if (*p != '=' || !*key) {
            av_free(key);
            return AVERROR(EINVAL);
        }
        p++;
        char *val = av_get_token(&p, ":");
        if (!val) {
            av_free(key);
            return AVERROR(ENOMEM);
        }
        // The dictionary takes over both strings, even when the call fails, so freeing them on the
        // error path would be a double free. A repeated key keeps its last value.
        int ret = av_dict_set(dict, key, val, AV_DICT_DONT_STRDUP_KEY | AV_DICT_DONT_STRDUP_VAL);
        if (ret < 0)
            return ret;
        if (*p == ':')
            p++;
    }
    return 0;
}

const char *textcontext_get_formatter_name(void *p)
{
    auto *tctx = static_cast<AVTextContext *>(p);
    return tctx->formatter ? tctx->formatter->name : "unknown";
}

// Gives the option code the formatter's private data as the single child of the context. The child
// is only offered when it has a class, because the option code reads a class pointer from the
// start of the object.
void *textcontext_child_next(void *obj, void *prev)
{
    auto *tctx = static_cast<AVTextContext *>(obj);
    if (!prev && tctx->formatter && tctx->formatter->priv_class && tctx->priv)
        return tctx->priv;
    return nullptr;
}

// The iterator stores the next registry index as a pointer-sized integer. Formatters without a
// private class are skipped, and at the end the index stays on the null terminator, so further
// calls keep returning null.
const AVClass *textcontext_child_class_iterate(void **iter)
{
    auto i = reinterpret_cast<uintptr_t>(*iter);
    const AVClass *c = nullptr;
    while (avtext_formatter_registry[i] && !c)
        c = avtext_formatter_registry[i++]->priv_class;
    *iter = reinterpret_cast<void *>(i);
    return c;
}

#define OFFSET(x) int(offsetof(AVTextContext, x))
// The validation mode can be given as a number from 0 to 2 or through the named constants of the
// "sv" unit, so an option string may say "sv=fail".
const AVOption textcontext_options[] = {
    {"string_validation", "set string validation mode", OFFSET(string_validation), AV_OPT_TYPE_INT,
     {.i64 = AVTEXT_SV_REPLACE}, 0, 2, 0, "sv"},
    {"sv", "set string validation mode", OFFSET(string_validation), AV_OPT_TYPE_INT,
     {.i64 = AVTEXT_SV_REPLACE}, 0, 2, 0, "sv"},
    {"ignore", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AVTEXT_SV_IGNORE}, 0, 0, 0, "sv"},
    {"replace", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AVTEXT_SV_REPLACE}, 0, 0, 0, "sv"},
    {"fail", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AVTEXT_SV_FAIL}, 0, 0, 0, "sv"},
    // Both names write one field; defaults apply in table order, so the
    // effective default is the last one (U+FFFD).
    {"string_validation_replacement", "set string validation replacement string",
     OFFSET(string_validation_replacement), AV_OPT_TYPE_STRING, {.str = ""}, 0, 0, 0, nullptr},
    {"svr", "set string validation replacement string", OFFSET(string_validation_replacement),
     AV_OPT_TYPE_STRING, {.str = "\xEF\xBF\xBD"}, 0, 0, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

const AVClass textcontext_class =
    vd::make_av_class("AVTextContext", textcontext_options, textcontext_get_formatter_name, textcontext_child_next,
                      textcontext_child_class_iterate);

const char *textwriter_get_writer_name(void *p)
{
    auto *wctx = static_cast<AVTextWriterContext *>(p);
    return wctx->writer ? wctx->writer->name : "unknown";
}

void *textwriter_child_next(void *obj, void *prev)
{
    auto *wctx = static_cast<AVTextWriterContext *>(obj);
    if (!prev && wctx->writer && wctx->writer->priv_class && wctx->priv)
        return wctx->priv;
    return nullptr;
}

const AVClass textwriter_class =
    vd::make_av_class("AVTextWriterContext", nullptr, textwriter_get_writer_name, textwriter_child_next);

// Applies the checks shared by every put after the assertion: optional
// fields and the key filter. True when the put goes ahead.
bool put_wanted(AVTextContext *tctx, const char *key, int flags)
{
    const AVTextOptions &o = tctx->options;
    if (o.show_optional_fields == 0)
        return false;
    // With -1 the formatter decides: a value flagged optional is dropped unless the formatter
    // declares that it shows optional fields.
    if (o.show_optional_fields == -1 && (flags & AVTEXT_PUT_OPTIONAL) &&
        !(tctx->formatter->flags & AVTEXT_FORMATTER_OPTIONAL_FIELDS))
        return false;
    if (o.key_filter && !o.key_filter(tctx, key))
        return false;
    return true;
}

// Hands a string to the formatter unvalidated and counts it.
void put_string_raw(AVTextContext *tctx, const char *key, const char *val)
{
    if (tctx->formatter->put_string)
        tctx->formatter->put_string(tctx, key, val);
    // The count goes up after the callback, so a formatter sees the number of earlier items in the
    // section, 0 for the first. It goes up even when the formatter has no put_string.
    tctx->item_counts[tctx->level]++;
}

// Row of the decimal prefix table for a value above 1.0.
int decimal_prefix_index(double v)
{
    double l = std::trunc(std::log10(v));
    return l >= 3.0 * (nb_unit_prefixes - 1) ? nb_unit_prefixes - 1 : int(l) / 3;
}

// Row of the binary prefix table for a value above 1.0.
int binary_prefix_index(double v)
{
    double l = std::trunc(std::log2(v));
    return l >= 10.0 * (nb_unit_prefixes - 1) ? nb_unit_prefixes - 1 : int(l) / 10;
}

// Seconds as hours:minutes:seconds, a sign before the magnitude.
void format_sexagesimal(char *buf, size_t size, double secs)
{
    double a = std::fabs(secs);
    // Infinities, NaN and magnitudes near the int64 limit are printed as plain numbers, because
    // converting them to int64_t below would be undefined.
    if (!std::isfinite(secs) || a >= 9.0e18) {
        snprintf(buf, size, "%f", secs);
        return;
    }
    auto whole = static_cast<int64_t>(a);
    int64_t hours = whole / 3600;
    int mins = int((whole / 60) % 60);
    double s = a - double(hours) * 3600.0 - double(mins) * 60.0;
    snprintf(buf, size, "%s%" PRId64 ":%02d:%09.6f", secs < 0 ? "-" : "", hours, mins, s);
}

// Seconds as text by the context's options; unit_name is appended with the
// unit option.
void format_seconds(const AVTextContext *tctx, char *buf, size_t size, double secs, const char *unit_name)
{
    const AVTextOptions &o = tctx->options;
    if (o.sexagesimal) {
        format_sexagesimal(buf, size, secs);
        return;
    }
    const char *prefix = "";
    if (o.prefix && secs > 1.0) {
        const AVTextUnitPrefix &p = unit_prefixes[decimal_prefix_index(secs)];
        secs /= p.decimal_factor;
        prefix = p.decimal_symbol;
    }
    int n = snprintf(buf, size, "%f", secs);
    if (n < 0 || size_t(n) >= size)
        return;
    if (o.unit)
        snprintf(buf + n, size - n, " %s%s", prefix, unit_name);
    else if (*prefix)
        snprintf(buf + n, size - n, " %s", prefix);
}

// Converts without undefined behaviour: NaN gives 0 and values out of range stick to the nearest
// limit.
int64_t saturating_int64(double v)
{
    if (std::isnan(v))
        return 0;
    // The literal rounds up to 2^63 as a double, which is the first value that no longer fits,
    // hence >= and not >.
    if (v >= 9223372036854775807.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// A unit value of either kind.
struct UnitValue {
    bool is_double;
    double d;
    int64_t i;
};

// Unit "s" is formatted as seconds with a fraction. Other units are treated as whole numbers, so a
// double such as 2.9 is first cut to 2. With prefix, binary prefix and unit on, 2048 "byte"
// becomes "2 Kibyte" and 1536 becomes "1.500000 Kibyte"; without a prefix the digits are printed
// as they are.
void put_unit_value(AVTextContext *tctx, const char *key, UnitValue v, const char *unit)
{
    char buf[128];
    const char *val = buf;
    const AVTextOptions &o = tctx->options;
    const char *unit_name = unit ? unit : "";

    if (!strcmp(unit_name, "s")) {
        format_seconds(tctx, buf, sizeof(buf), v.is_double ? v.d : double(v.i), "s");
    } else {
        int64_t vi = v.is_double ? saturating_int64(v.d) : v.i;
        const char *prefix = "";
        int n;
        if (o.prefix && double(vi) > 1.0) {
            double d = double(vi);
            if (o.byte_binary_prefix && !strcmp(unit_name, "byte")) {
                const AVTextUnitPrefix &p = unit_prefixes[binary_prefix_index(d)];
                d /= p.binary_factor;
                prefix = p.binary_symbol;
            } else {
                const AVTextUnitPrefix &p = unit_prefixes[decimal_prefix_index(d)];
                d /= p.decimal_factor;
                prefix = p.decimal_symbol;
            }
            // A scaled value that comes out whole is printed without decimals.
            if (d == std::trunc(d))
                n = snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(d));
            else
                n = snprintf(buf, sizeof(buf), "%f", d);
        } else {
            n = snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(vi));
        }
        if (n >= 0 && size_t(n) < sizeof(buf)) {
            if (o.unit)
                snprintf(buf + n, sizeof(buf) - n, " %s%s", prefix, unit_name);
            else if (*prefix)
                snprintf(buf + n, sizeof(buf) - n, " %s", prefix);
        }
    }

    // These values carry no optional flag, so unlike put_wanted this path has no check for the
    // formatter-decides setting of -1.
    VD_ASSERT(key && val && tctx->level >= 0 && tctx->level < 12);
    if (tctx->options.show_optional_fields == 0)
        return;
    if (tctx->options.key_filter && !tctx->options.key_filter(tctx, key))
        return;
    put_string_raw(tctx, key, val);
}

// Puts "N/A" as an optional value.
void put_not_available(AVTextContext *tctx, const char *key)
{
    const char *val = "N/A";
    VD_ASSERT(key && val && tctx->level >= 0 && tctx->level < 12);
    if (!put_wanted(tctx, key, AVTEXT_PUT_OPTIONAL))
        return;
    put_string_raw(tctx, key, val);
}

} // namespace

int avtext_open_context(AVTextContext **ptctx, const AVTextFormatter *formatter,
                        AVTextWriterContext *writer, const char *args,
                        const AVTextSection *sections, int nb_sections,
                        const AVTextOptions *options, const char *show_data_hash)
{
    VD_ASSERT(ptctx && formatter);

    auto *tctx = static_cast<AVTextContext *>(av_mallocz(sizeof(AVTextContext)));
    if (!tctx)
        return AVERROR(ENOMEM);
    int ret = 0;

    for (auto &bp : tctx->level_scratch)
        av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    tctx->av_class = &textcontext_class;
    tctx->formatter = formatter;
    av_opt_set_defaults(tctx);

    if (formatter->priv_size > 0) {
        tctx->priv = av_mallocz(size_t(formatter->priv_size));
        if (!tctx->priv) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
    }
    if (options) {
        tctx->options = *options;
    } else {
        tctx->options = AVTextOptions{};
        tctx->options.show_optional_fields = -1;
    }

    if (nb_sections > AVTEXT_MAX_SECTIONS) {
        av_log(tctx, AV_LOG_ERROR,
               "The number of section definitions (%d) is larger than the maximum allowed (%d)\n",
               nb_sections, AVTEXT_MAX_SECTIONS);
        ret = AVERROR(EINVAL);
        goto fail;
    }

    tctx->level = -1;
    tctx->sections = sections;
    tctx->nb_sections = nb_sections;
    tctx->writer = writer;

    if (formatter->priv_class && tctx->priv) {
        *static_cast<const AVClass **>(tctx->priv) = formatter->priv_class;
        av_opt_set_defaults(tctx->priv);
    }

    if (args) {
        vd::ScopedDict opts;
        ret = parse_option_pairs(&opts.d, args);
        if (ret < 0) {
            av_log(tctx, AV_LOG_ERROR, "Failed to parse option string '%s' provided to textformat context\n", args);
            goto fail;
        }
        const AVDictionaryEntry *opt = nullptr;
        while ((opt = av_dict_iterate(opts.d, opt))) {
            ret = av_opt_set(tctx, opt->key, opt->value, AV_OPT_SEARCH_CHILDREN);
            if (ret < 0) {
                av_log(tctx, AV_LOG_ERROR, "Failed to set option '%s' with value '%s' provided to textformat context\n",
                       opt->key, opt->value);
                goto fail;
            }
        }
    }

    if (show_data_hash) {
        ret = av_hash_alloc(&tctx->hash, show_data_hash);
        if (ret < 0) {
            if (ret == AVERROR(EINVAL)) {
                av_log(nullptr, AV_LOG_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:", show_data_hash);
                for (int i = 0; const char *n = av_hash_names(i); i++)
                    av_log(nullptr, AV_LOG_ERROR, " %s", n);
                av_log(nullptr, AV_LOG_ERROR, "\n");
            }
            goto fail;
        }
    }

    if (const char *repl = tctx->string_validation_replacement) {
        const auto *p = reinterpret_cast<const uint8_t *>(repl);
        const uint8_t *end = p + strlen(repl);
        while (p < end) {
            const uint8_t *p0 = p;
            int32_t code;
            ret = av_utf8_decode(&code, &p, end, unsigned(tctx->utf8_check_flags));
            if (ret < 0) {
                vd::ScopedBPrint seq;
                bprint_bytes(seq.get(), p0, size_t(p - p0));
                av_log(tctx, AV_LOG_ERROR, "Invalid UTF8 sequence %s found in string validation replace '%s'\n",
                       seq.get()->str, repl);
                goto fail;
            }
        }
        ret = 0;
    }

    if (formatter->init) {
        ret = formatter->init(tctx);
        if (ret < 0)
            goto fail;
    }

    *ptctx = tctx;
    return 0;

fail:
    avtext_close_context(&tctx);
    return ret;
}

int avtext_close_context(AVTextContext **ptctx)
{
    if (!ptctx || !*ptctx)
        return AVERROR(EINVAL);
    AVTextContext *tctx = *ptctx;
    const AVTextFormatter *formatter = tctx->formatter;
    int ret = 0;

    av_hash_freep(&tctx->hash);
    // Skipped when the formatter needs private data but its allocation failed, so uninit does not
    // meet a null priv it relies on.
    if (formatter->uninit && (tctx->priv || formatter->priv_size <= 0))
        ret = formatter->uninit(tctx);
    // The class pointer is still null when opening failed before it was stored, for instance on
    // too many sections, and av_opt_free needs it to find the options.
    if (formatter->priv_class && tctx->priv && *static_cast<const AVClass **>(tctx->priv))
        av_opt_free(tctx->priv);
    for (auto &bp : tctx->level_scratch)
        av_bprint_finalize(&bp, nullptr);
    av_freep(&tctx->priv);
    // Frees string options such as the replacement text, so it has to come before the context
    // itself is freed.
    av_opt_free(tctx);
    av_freep(ptctx);
    return ret;
}

// Opens a section one level down with fresh counts, set up before the callback so that the
// formatter already sees the new level. An invalid id leaves the level unchanged; calling the
// footer for it would close the enclosing section instead.
void avtext_section_header(AVTextContext *tctx, const void *data, int section_id)
{
    if (section_id < 0 || section_id >= tctx->nb_sections) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section_id for section_header: %d\n", section_id);
        return;
    }

    tctx->level++;
    VD_ASSERT(tctx->level < 12);

    tctx->item_counts[tctx->level] = 0;
    memset(tctx->item_type_counts[tctx->level], 0, sizeof(tctx->item_type_counts[tctx->level]));
    tctx->section[tctx->level] = &tctx->sections[section_id];

    if (tctx->formatter->section_header)
        tctx->formatter->section_header(tctx, data);
}

// Closes the current section. The parent's counts are raised before the callback, so the formatter
// sees this section included in them, and the level drops afterwards, so the callback still runs
// at the closing section's own level. A parent with id -1 is not counted.
void avtext_section_footer(AVTextContext *tctx)
{
    int level = tctx->level;
    if (level < 0 || level >= AVTEXT_MAX_LEVELS) {
        av_log(tctx, AV_LOG_ERROR, "Invalid level for section_footer: %d\n", level);
        return;
    }

    const AVTextSection *section = tctx->section[level];
    const AVTextSection *parent = level > 0 ? tctx->section[level - 1] : nullptr;
    if (parent && parent->id != -1) {
        // The row's index is its id; the index cannot leave the table.
        auto index = section - tctx->sections;
        tctx->item_counts[level - 1]++;
        tctx->item_type_counts[level - 1][index]++;
    }

    if (tctx->formatter->section_footer)
        tctx->formatter->section_footer(tctx);
    tctx->level--;
}

void avtext_put_integer(AVTextContext *tctx, const char *key, int64_t val, int flags)
{
    VD_ASSERT(key && tctx->level >= 0 && tctx->level < 12);
    if (!put_wanted(tctx, key, flags))
        return;
    if (tctx->formatter->put_integer)
        tctx->formatter->put_integer(tctx, key, val);
    tctx->item_counts[tctx->level]++;
}

// With AVTEXT_PUT_VALIDATE both key and value pass through avtext_validate_utf8, and the formatter
// gets the resulting copies, which are freed here afterwards. A put that is filtered out returns
// 0, just like one that was printed.
int avtext_put_string(AVTextContext *tctx, const char *key, const char *val, int flags)
{
    VD_ASSERT(key && val && tctx->level >= 0 && tctx->level < 12);
    if (!put_wanted(tctx, key, flags))
        return 0;

    if (!(flags & AVTEXT_PUT_VALIDATE)) {
        put_string_raw(tctx, key, val);
        return 0;
    }

    char *key1 = nullptr, *val1 = nullptr;
    int ret = avtext_validate_utf8(tctx, &key1, key);
    if (ret >= 0)
        ret = avtext_validate_utf8(tctx, &val1, val);
    if (ret < 0) {
        // A refused value is not printed and so is not an item.
        const AVTextSection *section = tctx->section[tctx->level];
        av_log(tctx, AV_LOG_ERROR, "Invalid key=value string combination %s=%s in section %s\n", key, val,
               section ? (section->distinct_name ? section->distinct_name : section->name) : "");
    } else {
        put_string_raw(tctx, key1, val1);
    }
    av_free(key1);
    av_free(val1);
    return ret < 0 ? ret : 0;
}

int avtext_validate_utf8(AVTextContext *tctx, char **out, const char *text)
{
    AVBPrint dst;
    av_bprint_init(&dst, 0, AV_BPRINT_SIZE_UNLIMITED);
    const char *repl = tctx->string_validation_replacement ? tctx->string_validation_replacement : "";
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *end = p + strlen(text);
    int invalid = 0;
    int ret = 0;

    while (p < end) {
        const uint8_t *p0 = p;
        int32_t code;
        if (av_utf8_decode(&code, &p, end, unsigned(tctx->utf8_check_flags)) < 0) {
            vd::ScopedBPrint seq;
            bprint_bytes(seq.get(), p0, size_t(p - p0));
            av_log(tctx, AV_LOG_DEBUG, "Invalid UTF-8 sequence '%s' found in string '%s'\n", seq.get()->str, text);
            invalid++;
            if (tctx->string_validation == AVTEXT_SV_FAIL) {
                av_log(tctx, AV_LOG_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", text);
                ret = AVERROR_INVALIDDATA;
                break;
            }
            if (tctx->string_validation == AVTEXT_SV_REPLACE) {
                av_bprintf(&dst, "%s", repl);
                continue;
            }
        }
        av_bprint_append_data(&dst, reinterpret_cast<const char *>(p0), unsigned(p - p0));
    }

    if (ret == 0 && tctx->string_validation == AVTEXT_SV_REPLACE && invalid)
        av_log(tctx, AV_LOG_WARNING, "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n",
               invalid, text, repl);

    int fret = av_bprint_finalize(&dst, out);
    if (fret < 0 && ret == 0)
        ret = fret;
    return ret;
}

// Keeps the value an integer, so large counts that a double could not hold exactly are still
// printed digit for digit when no prefix is applied.
void avtext_put_unit_value(AVTextContext *tctx, const char *key, int64_t value, const char *unit)
{
    put_unit_value(tctx, key, UnitValue{false, 0.0, value}, unit);
}

void avtext_put_unit_value(AVTextContext *tctx, const char *key, double value, const char *unit)
{
    put_unit_value(tctx, key, UnitValue{true, value, 0}, unit);
}

// Prints the two numbers as stored, neither reduced nor divided, so a zero denominator is
// harmless: {1, 25} with '/' gives "1/25".
void avtext_put_rational(AVTextContext *tctx, const char *key, AVRational q, char sep)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%d%c%d", q.num, sep, q.den);
    const char *val = buf;
    VD_ASSERT(key && val && tctx->level >= 0 && tctx->level < 12);
    if (tctx->options.show_optional_fields == 0)
        return;
    if (tctx->options.key_filter && !tctx->options.key_filter(tctx, key))
        return;
    put_string_raw(tctx, key, val);
}

// A missing timestamp or a zero duration becomes "N/A", whereas timestamp 0 is a real time and is
// printed. 180000 ticks at 1/90000 give "2.000000" with default options. The time base is only
// read when there is a value.
void avtext_put_time(AVTextContext *tctx, const char *key, int64_t ts, const AVRational *time_base, int is_duration)
{
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0)) {
        put_not_available(tctx, key);
        return;
    }
    char buf[128];
    format_seconds(tctx, buf, sizeof(buf), double(ts) * av_q2d(*time_base), "s");
    avtext_put_string(tctx, key, buf, 0);
}

// Same rule for missing values as avtext_put_time, but the raw tick count is put as an integer
// without scaling.
void avtext_put_timestamp(AVTextContext *tctx, const char *key, int64_t ts, int is_duration)
{
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0)) {
        put_not_available(tctx, key);
        return;
    }
    avtext_put_integer(tctx, key, ts, 0);
}

void avtext_put_data(AVTextContext *tctx, const char *key, const uint8_t *data, int size)
{
    vd::ScopedBPrint out;
    AVBPrint *bp = out.get();
    if (!data || size < 0)
        size = 0;

    if (tctx->options.data_dump_format == 1) {
        av_bprintf(bp, "\n");
        for (int off = 0, len; off < size; off += len) {
            len = size - off < 60 ? size - off : 60;
            char b64[AV_BASE64_SIZE(60)];
            av_base64_encode(b64, sizeof(b64), data + off, len);
            av_bprintf(bp, "%s\n", b64);
        }
    } else {
        for (int off = 0, len; off < size; off += len) {
            len = size - off < 16 ? size - off : 16;
            av_bprintf(bp, "\n%08x: ", unsigned(off));
            for (int i = 0; i < len; i++)
                av_bprintf(bp, i & 1 ? "%02x " : "%02x", data[off + i]);
            av_bprint_chars(bp, ' ', unsigned(41 - 2 * len - len / 2));
            for (int i = 0; i < len; i++) {
                uint8_t c = data[off + i];
                av_bprint_chars(bp, c >= 32 && c <= 126 ? char(c) : '.', 1);
            }
        }
        av_bprintf(bp, "\n");
    }
    avtext_put_string(tctx, key, bp->str, 0);
}

// Puts the algorithm name, a colon and the digest in hex. Empty or null data gives the digest of
// no input.
void avtext_put_data_hash(AVTextContext *tctx, const char *key, const uint8_t *data, int size)
{
    if (!tctx->hash)
        return;
    char buf[192];
    // Restarts the digest, since one hash context serves all calls.
    av_hash_init(tctx->hash);
    if (data && size > 0)
        av_hash_update(tctx->hash, data, size_t(size));
    int len = snprintf(buf, sizeof(buf), "%s:", av_hash_get_name(tctx->hash));
    if (len < 0 || size_t(len) >= sizeof(buf))
        len = 0;
    av_hash_final_hex(tctx->hash, reinterpret_cast<uint8_t *>(buf + len), int(sizeof(buf)) - len);
    avtext_put_string(tctx, key, buf, 0);
}

// Passes formatted text to the writer; like the two functions after it, it does nothing when the
// context has no writer.
void avtext_writer_printf(AVTextContext *tctx, const char *fmt, ...)
{
    AVTextWriterContext *w = tctx->writer;
    if (!w)
        return;
    va_list vl;
    va_start(vl, fmt);
    w->writer->write_vprintf(w, fmt, vl);
    va_end(vl);
}

void avtext_writer_w8(AVTextContext *tctx, int ch)
{
    if (AVTextWriterContext *w = tctx->writer)
        w->writer->write_char(w, ch);
}

void avtext_writer_put_str(AVTextContext *tctx, const char *str)
{
    if (AVTextWriterContext *w = tctx->writer)
        w->writer->write_string(w, str);
}

// Gives an empty string instead of null when there is no section, no callback or no name.
const char *avtext_section_type_name(const AVTextSection *section, const void *data)
{
    const char *name = section && section->type_name_fn ? section->type_name_fn(data) : nullptr;
    return name ? name : "";
}

// Sections stay in their slot after the footer, so a level deeper than the current one can still
// return the last section opened there.
const AVTextSection *avtext_section_at(AVTextContext *tctx, int level)
{
    if (level < 0 || level >= AVTEXT_MAX_LEVELS || !tctx->section[level]) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section access at level %d\n", level);
        return nullptr;
    }
    return tctx->section[level];
}

// Follows the same pattern as avtext_open_context: class pointer, defaults, then init, with *pwctx
// written only on success. After a failed init the writer's uninit still runs through the close
// call.
int avtextwriter_open_context(AVTextWriterContext **pwctx, const AVTextWriter *writer)
{
    if (!pwctx || !writer)
        return AVERROR(EINVAL);
    auto *wctx = static_cast<AVTextWriterContext *>(av_mallocz(sizeof(AVTextWriterContext)));
    if (!wctx)
        return AVERROR(ENOMEM);
    int ret = 0;

    wctx->writer = writer;
    wctx->av_class = &textwriter_class;
    if (writer->priv_size > 0) {
        wctx->priv = av_mallocz(size_t(writer->priv_size));
        if (!wctx->priv) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        if (writer->priv_class) {
            *static_cast<const AVClass **>(wctx->priv) = writer->priv_class;
            av_opt_set_defaults(wctx->priv);
        }
    }
    av_opt_set_defaults(wctx);

    if (writer->init) {
        ret = writer->init(wctx);
        if (ret < 0)
            goto fail;
    }
    *pwctx = wctx;
    return 0;

fail:
    avtextwriter_close_context(&wctx);
    return ret;
}

// Returns the result of uninit, but frees everything whatever that result is. uninit runs first,
// while the private data and its options are still intact.
int avtextwriter_close_context(AVTextWriterContext **pwctx)
{
    if (!pwctx || !*pwctx)
        return AVERROR(EINVAL);
    AVTextWriterContext *wctx = *pwctx;
    const AVTextWriter *writer = wctx->writer;
    int ret = 0;

    if (writer->uninit && (wctx->priv || writer->priv_size <= 0))
        ret = writer->uninit(wctx);
    if (writer->priv_class && wctx->priv)
        av_opt_free(wctx->priv);
    av_freep(&wctx->priv);
    av_freep(pwctx);
    return ret;
}
