// The "xml" formatter: an XML document whose root element is named after
// the prober; values of ordinary sections become attributes, values of
// variable-key sections become key/value elements.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "clikit/textformat/tf_common.h"

#ifndef PEEKRA_XML_SCHEMA_NAMESPACE
// Writes the section tree as XML while the callbacks arrive. An ordinary section leaves its start
// tag open so that values can follow as attributes; within_tag records this, and the first child
// section or the footer ends the tag. Array and variable-key sections close their start tag at
// once, because their contents are elements. Text is escaped before it is written, and attribute
// names are first mapped to valid XML names. The namespace can be replaced by defining this macro
// before the file is compiled.
#define PEEKRA_XML_SCHEMA_NAMESPACE "urn:media-suite:schema:peekra"
#endif
#define XML_SCHEMA_INSTANCE_NAMESPACE "http://www.w3.org/2001/XMLSchema-instance"

namespace {

struct XmlContext {
    const AVClass *av_class;
    // Nonzero while "<name " is written but not yet ended. Whatever writes an element in between
    // has to end the tag and clear this first.
    int within_tag;
    // The root element is not counted: a level 1 section raises it to 1 before it is indented.
    int indent_level;
    // Affects the root element only: its name gets a prefix and the namespace attributes are
    // added. Section elements stay unprefixed.
    int fully_qualified;
    int xsd_strict;
};
static_assert(std::is_standard_layout_v<XmlContext>);

#define OFFSET(x) offsetof(XmlContext, x)

const AVOption xml_options[] = {
    {"fully_qualified", "specify if the output should be fully qualified", OFFSET(fully_qualified), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"q", "specify if the output should be fully qualified", OFFSET(fully_qualified), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"xsd_strict", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"x", "ensure that the output is XSD compliant", OFFSET(xsd_strict), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const AVClass xml_class = vd::formatter_class("xml", xml_options);

int xml_init(AVTextContext *tctx)
{
    auto *xml = vd::priv<XmlContext>(tctx);
    if (!xml->xsd_strict)
        return 0;

    // Strict mode implies the qualified root, even if that option was left off.
    xml->fully_qualified = 1;
    const struct {
        int on;
        const char *name;
    } refused[] = {
        {tctx->options.unit, "unit"},
        {tctx->options.prefix, "prefix"},
    };
    for (const auto &r : refused) {
        if (r.on) {
            av_log(tctx, AV_LOG_ERROR,
                   "XSD-compliant output selected but option '%s' was selected, XML output may be non-compliant.\n"
                   "You need to disable such option with '-no%s'\n",
                   r.name, r.name);
            // Initialization fails at the first such option that is on, and "unit" is tested
            // before "prefix".
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

const char *xml_escape(AVBPrint *buf, const char *src)
{
    av_bprint_clear(buf);
    // Null counts as an empty text. The flag also escapes double quotes, which would otherwise end
    // the attribute value early.
    av_bprint_escape(buf, src ? src : "", nullptr, AV_ESCAPE_MODE_XML, AV_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
    return buf->str;
}

// Code points that may start an XML name (ASCII ':' left out: it would
// read as a namespace prefix).
bool xml_name_start_char(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Characters allowed after the first one: the start characters plus digits, '-', '.' and some
// others. xml_name uses the difference between the two sets to decide on a leading underscore.
bool xml_name_char(uint32_t c)
{
    return xml_name_start_char(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Writes @key as an XML attribute name: every character that an XML name
// cannot hold becomes '_', and a name that cannot start with its first
// character (a digit, for example) gets a leading '_'.
const char *xml_name(AVBPrint *buf, const char *key)
{
    av_bprint_clear(buf);
    const auto *p = reinterpret_cast<const uint8_t *>(key);
    const uint8_t *end = p;
    while (*end)
        end++;

    bool first = true;
    while (p < end) {
        const uint8_t *start = p;
        int32_t code = 0;
        const bool valid = av_utf8_decode(&code, &p, end, 0) >= 0;
        // Makes sure that the loop advances even if the decoder consumed nothing.
        if (p == start)
            p++;
        const auto c = static_cast<uint32_t>(code);
        // A character that is valid only later in a name is kept behind an underscore, while one
        // that is not allowed at all is replaced below. The key "5.1(side)" becomes "_5.1_side_".
        if (first && valid && !xml_name_start_char(c) && xml_name_char(c))
            av_bprint_chars(buf, '_', 1);
        if (valid && xml_name_char(c))
            av_bprint_append_data(buf, reinterpret_cast<const char *>(start), int(p - start));
        else
            av_bprint_chars(buf, '_', 1);
        first = false;
    }
    // An empty key still needs a name, because ="value" alone is not an attribute.
    if (!buf->len)
        av_bprint_chars(buf, '_', 1);
    return buf->str;
}

void xml_indent(AVTextContext *tctx)
{
    vd::indent(tctx, vd::priv<XmlContext>(tctx)->indent_level);
}

const char *root_prefix(const XmlContext *xml)
{
    return xml->fully_qualified ? "peekra:" : "";
}

void xml_section_header(AVTextContext *tctx, const void *data)
{
    auto *xml = vd::priv<XmlContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    const AVTextSection *parent = vd::parent_section(tctx);

    if (tctx->level == 0) {
        static const char qual[] = " xmlns:xsi=\"" XML_SCHEMA_INSTANCE_NAMESPACE "\""
                                   " xmlns:peekra=\"" PEEKRA_XML_SCHEMA_NAMESPACE "\""
                                   " xsi:schemaLocation=\"" PEEKRA_XML_SCHEMA_NAMESPACE " peekra.xsd\"";
        vd::write_str(tctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        avtext_writer_printf(tctx, "<%speekra%s>\n", root_prefix(xml), xml->fully_qualified ? qual : "");
        return;
    }

    // The parent's start tag has to end before a child element begins. Clearing the flag also
    // makes the parent's footer write a full end tag instead of "/>".
    if (xml->within_tag) {
        xml->within_tag = 0;
        vd::write_str(tctx, ">\n");
    }
    // Puts a blank line between the children of a wrapper section.
    if (parent && (parent->flags & AVTEXT_SECTION_WRAPPER) && tctx->item_counts[tctx->level - 1] > 0)
        vd::write_char(tctx, '\n');
    xml->indent_level++;

    if (section->flags & (AVTEXT_SECTION_ARRAY | AVTEXT_SECTION_VARIABLE_KEYS)) {
        xml_indent(tctx);
        avtext_writer_printf(tctx, "<%s", section->name);
        if (section->flags & AVTEXT_SECTION_HAS_TYPE) {
            vd::ScopedBPrint buf;
            // The section's callback derives the type from the caller's data; without a callback
            // the attribute is written empty.
            const char *type = section->type_name_fn ? section->type_name_fn(data) : nullptr;
            avtext_writer_printf(tctx, " type=\"%s\"", xml_escape(buf.get(), type));
        }
        vd::write_str(tctx, ">\n");
    } else {
        xml_indent(tctx);
        // The trailing space already separates the first attribute, so xml_put_value adds one only
        // from the second item on.
        avtext_writer_printf(tctx, "<%s ", section->name);
        xml->within_tag = 1;
    }
}

void xml_section_footer(AVTextContext *tctx)
{
    auto *xml = vd::priv<XmlContext>(tctx);
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;

    if (tctx->level == 0) {
        avtext_writer_printf(tctx, "</%speekra>\n", root_prefix(xml));
        return;
    }
    // The flag is still set only if no child section was opened, so the element has no content and
    // closes itself.
    if (xml->within_tag) {
        xml->within_tag = 0;
        vd::write_str(tctx, "/>\n");
    } else {
        xml_indent(tctx);
        avtext_writer_printf(tctx, "</%s>\n", section->name);
    }
    // Lowered after the end tag, as the header raised it before the start tag; both stand in the
    // same column.
    xml->indent_level--;
}

// Writes one value: an element of its own in a variable-key section, else
// an attribute of the open start tag. @value is already escaped text.
void xml_put_value(AVTextContext *tctx, const AVTextSection *section, const char *key, const char *value)
{
    auto *xml = vd::priv<XmlContext>(tctx);
    vd::ScopedBPrint buf;

    if (section->flags & AVTEXT_SECTION_VARIABLE_KEYS) {
        // Raised just for this one element, which sits one step inside its section. With
        // member_name "tag", key "title" and value "A" the line reads <tag key="title"
        // value="A"/>.
        xml->indent_level++;
        xml_indent(tctx);
        avtext_writer_printf(tctx, "<%s key=\"%s\"", section->member_name ? section->member_name : section->name,
                   xml_escape(buf.get(), key));
        avtext_writer_printf(tctx, " value=\"%s\"/>\n", value);
        xml->indent_level--;
    } else {
        if (tctx->item_counts[tctx->level] > 0)
            vd::write_char(tctx, ' ');
        // Here the key itself is the attribute name and must be a valid one; in the branch above
        // it is an attribute value, where escaping is enough.
        avtext_writer_printf(tctx, "%s=\"%s\"", xml_name(buf.get(), key), value);
    }
}

void xml_put_string(AVTextContext *tctx, const char *key, const char *value)
{
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    // Holds the escaped value until xml_put_value returns; that function has its own buffer for
    // the key.
    vd::ScopedBPrint buf;
    xml_put_value(tctx, section, key, xml_escape(buf.get(), value));
}

void xml_put_integer(AVTextContext *tctx, const char *key, int64_t value)
{
    const AVTextSection *section = vd::current_section(tctx);
    if (!section)
        return;
    // The longest value, -9223372036854775808, takes 20 characters and the terminator. Digits and
    // a sign need no escaping.
    char text[24];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    xml_put_value(tctx, section, key, text);
}

} // namespace

// No uninit is needed, as the private data holds no memory that this formatter allocates.
const AVTextFormatter avtextformatter_xml = {
    .priv_class = &xml_class,
    .priv_size = sizeof(XmlContext),
    .name = "xml",
    .init = xml_init,
    .uninit = nullptr,
    .section_header = xml_section_header,
    .section_footer = xml_section_footer,
    .put_integer = xml_put_integer,
    .put_string = xml_put_string,
    .flags = AVTEXT_FORMATTER_MIXED_ARRAYS,
};
