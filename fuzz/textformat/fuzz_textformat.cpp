// Drives the text-format context with arbitrary strings, numbers, blobs,
// options and section orders, through the diagram formatters and a plain
// recording formatter, into a text buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "clikit/textformat/tf_mermaid.h"

namespace {

// The input first chooses a formatter, its options and a diagram configuration, then drives one
// text context through a random series of section headers, footers and values. Since sections open
// and close in any order, the context and formatters meet nestings that a regular caller would not
// produce. The recorder writes what its callbacks receive in a simple form, while the two mermaid
// formatters build diagrams from the same calls. Output goes to an AVBPrint that is discarded.
const char *type_name(const void *data)
{
    return static_cast<const char *>(data);
}

// Fills the fields that differ between the test sections and fixes the rest. The keys default to
// null, so a section names just those its role uses.
constexpr AVTextSection make_section(int id, const char *name, int flags, const char *node_key = nullptr,
                                     const char *src_key = nullptr, const char *dest_key = nullptr,
                                     const char *type_key = nullptr)
{
    return AVTextSection{id, name, flags, {-1}, "member", nullptr, type_name, node_key, src_key, dest_key, type_key};
}

// Each id equals its index in the array. Between them the entries cover wrapper, array, node,
// link, variable-key, mixed and typed sections; "both" is node and link at once and uses "id" as
// its own key and as its destination.
const AVTextSection sections[] = {
    make_section(0, "root", AVTEXT_SECTION_WRAPPER),
    make_section(1, "list", AVTEXT_SECTION_ARRAY | AVTEXT_SECTION_SUBGRAPH, "id"),
    make_section(2, "node", AVTEXT_SECTION_DIAGRAM_NODE | AVTEXT_SECTION_HTML_DIV, "id"),
    make_section(3, "link", AVTEXT_SECTION_DIAGRAM_LINK, "id", "src", "dst", "type"),
    make_section(4, "both", AVTEXT_SECTION_DIAGRAM_NODE | AVTEXT_SECTION_DIAGRAM_LINK, "id", "src", "id", "type"),
    make_section(5, "tags", AVTEXT_SECTION_VARIABLE_KEYS),
    make_section(6, "mixed", AVTEXT_SECTION_ARRAY | AVTEXT_SECTION_MIXED_ELEMENTS),
    make_section(7, "typed", AVTEXT_SECTION_HAS_TYPE | AVTEXT_SECTION_SUBGRAPH | AVTEXT_SECTION_DIAGRAM_NODE, "id"),
};
constexpr int nb_sections = int(sizeof(sections) / sizeof(sections[0]));

void record_header(AVTextContext *tctx, const void *data)
{
    // Without a section at the current level nothing is written, and the name is not touched.
    if (const AVTextSection *s = avtext_section_at(tctx, tctx->level))
        avtext_writer_printf(tctx, "%s/%s{", s->name, avtext_section_type_name(s, data));
}
void record_footer(AVTextContext *tctx)
{
    avtext_writer_w8(tctx, '}');
}
void record_integer(AVTextContext *tctx, const char *key, int64_t v)
{
    // An integer 5 under key k comes out as "k=5;". The cast matches %lld on platforms where
    // int64_t is long.
    avtext_writer_printf(tctx, "%s=%lld;", key, static_cast<long long>(v));
}
void record_string(AVTextContext *tctx, const char *key, const char *v)
{
    avtext_writer_put_str(tctx, key);
    avtext_writer_w8(tctx, '=');
    avtext_writer_put_str(tctx, v);
}

// The initialiser is positional, so the callbacks must stay in the order of the struct's fields.
const AVTextFormatter recorder = {nullptr,       0,           "recorder",     nullptr,        nullptr,
                                  record_header, record_footer, record_integer, record_string,
                                  AVTEXT_FORMATTER_OPTIONAL_FIELDS};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    // The provider takes numbers from the end of the data and strings from the front. Adding,
    // removing or reordering draws changes what every saved input means.
    FuzzedDataProvider in(data, size);

    const AVTextFormatter *formatters[] = {&recorder, &avtextformatter_mermaid, &avtextformatter_mermaidhtml};
    const AVTextFormatter *f = formatters[in.ConsumeIntegralInRange(0, 2)];
    AVTextOptions o{};
    o.show_optional_fields = in.ConsumeIntegralInRange(-1, 1);
    o.unit = in.ConsumeBool();
    o.prefix = in.ConsumeBool();
    o.byte_binary_prefix = in.ConsumeBool();
    o.sexagesimal = in.ConsumeBool();
    o.data_dump_format = in.ConsumeIntegralInRange(0, 1);
    const std::string args = in.ConsumeRandomLengthString(32);
    // "nosuch" stands among real hash names to try one that should be unknown. If opening fails,
    // the whole operation loop is skipped and just the writer and buffer are released.
    const char *hashes[] = {nullptr, "MD5", "SHA256", "CRC32", "nosuch"};
    const char *hash = hashes[in.ConsumeIntegralInRange(0, 4)];
    const std::string css = in.ConsumeRandomLengthString(64);
    const std::string page = in.ConsumeRandomLengthString(64);
    // Holds bare pointers into css and page, so both strings must live until the context is
    // closed; the page is null about half the time.
    AVTextDiagramConfig cfg{in.ConsumeIntegralInRange(0, 1), css.c_str(), in.ConsumeBool() ? page.c_str() : nullptr};
    const bool with_config = in.ConsumeBool();

    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *w = nullptr;
    AVTextContext *t = nullptr;
    // An empty argument string is passed as null.
    if (avtextwriter_create_buffer(&w, &buf) == 0 &&
        avtext_open_context(&t, f, w, args.empty() ? nullptr : args.c_str(), sections, nb_sections, &o, hash) == 0) {
        // The configuration belongs to the mermaid formatters, so the recorder is left out.
        if (with_config && f != &recorder)
            mermaid_set_diagram_config(t, &cfg);
        std::vector<std::string> keep;  // section data texts stay alive while sections are open
        // An exhausted provider returns the low end of each range, so without the check on
        // remaining bytes the loop would go on with op 0.
        for (int ops = 0; ops < 400 && in.remaining_bytes() > 0; ops++) {
            const int op = in.ConsumeIntegralInRange(0, 10);
            // At the deepest permitted level op 0 opens nothing; it falls through to the switch
            // and ends in the default case, as op 10 does.
            if (op == 0 && t->level < AVTEXT_MAX_LEVELS - 1) {
                keep.push_back(in.ConsumeRandomLengthString(16));
                keep.push_back(in.ConsumeRandomLengthString(16));
                AVTextSectionData sd{keep[keep.size() - 2].c_str(), keep.back().c_str(),
                                     in.ConsumeIntegralInRange(0, 3)};
                // Drawn from -1 to 8 for eight sections, so one id below and one above the table
                // are tried as well.
                const int id = in.ConsumeIntegralInRange(-1, nb_sections);
                avtext_section_header(t, in.ConsumeBool() ? &sd : nullptr, id);
                continue;
            }
            // A footer is requested at any level, even when no section is open.
            if (op == 1) {
                avtext_section_footer(t);
                continue;
            }
            // Values need an open section; with none, the operation is dropped before a key is
            // drawn.
            if (t->level < 0)
                continue;
            const char *keys[] = {"id", "src", "dst", "type", "_x", "k"};
            // Half of the keys come from the list, whose first four are the id, source,
            // destination and type keys named in sections; random text alone would seldom hit
            // them.
            std::string key = in.ConsumeBool() ? keys[in.ConsumeIntegralInRange(0, 5)] : in.ConsumeRandomLengthString(16);
            switch (op) {
            case 2: {
                std::string v = in.ConsumeRandomLengthString(64);
                avtext_put_string(t, key.c_str(), v.c_str(), in.ConsumeIntegralInRange(0, 3));
                break;
            }
            case 3: avtext_put_integer(t, key.c_str(), in.ConsumeIntegral<int64_t>(), in.ConsumeIntegralInRange(0, 1)); break;
            case 4: {
                const char *units[] = {"s", "byte", "bit/s", ""};
                const char *unit = units[in.ConsumeIntegralInRange(0, 3)];
                // The argument's type selects the integer or the floating-point overload.
                // ConsumeFloatingPoint yields finite numbers, so neither NaN nor infinity is
                // tried.
                if (in.ConsumeBool())
                    avtext_put_unit_value(t, key.c_str(), in.ConsumeIntegral<int64_t>(), unit);
                else
                    avtext_put_unit_value(t, key.c_str(), in.ConsumeFloatingPoint<double>(), unit);
                break;
            }
            case 5: {
                // Both parts may be zero or negative, so invalid time bases occur too.
                AVRational tb{in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>()};
                avtext_put_time(t, key.c_str(), in.ConsumeIntegral<int64_t>(), &tb, in.ConsumeBool());
                break;
            }
            case 6: avtext_put_timestamp(t, key.c_str(), in.ConsumeIntegral<int64_t>(), in.ConsumeBool()); break;
            case 7:
                avtext_put_rational(t, key.c_str(), AVRational{in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>()},
                                    in.ConsumeIntegral<char>());
                break;
            case 8:
            case 9: {
                // ConsumeBytes returns fewer bytes when the input runs short, so the calls pass
                // the blob's real size and not the length drawn.
                std::vector<uint8_t> blob = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 300));
                if (op == 8)
                    avtext_put_data(t, key.c_str(), blob.data(), int(blob.size()));
                else
                    avtext_put_data_hash(t, key.c_str(), blob.data(), int(blob.size()));
                break;
            }
            default: {
                char *out = nullptr;
                std::string s = in.ConsumeRandomLengthString(64);
                avtext_validate_utf8(t, &out, s.c_str());
                // The result belongs to the caller; av_free accepts null, so a call that produced
                // no text needs no special case.
                av_free(out);
                break;
            }
            }
        }
        // The loop can stop with sections still open, so closing is tried at any depth. The
        // context goes first, then the writer it uses, then the buffer behind the writer.
        avtext_close_context(&t);
    }
    avtextwriter_close_context(&w);
    av_bprint_finalize(&buf, nullptr);
    return 0;
}
