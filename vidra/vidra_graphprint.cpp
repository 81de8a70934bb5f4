// vidra: the execution-graph printer (-print_graphs, -print_graphs_file,
// -print_graphs_format). Each filtergraph prints its own part into a text of
// its own when its thread ends; after the run the whole document is put
// together from those texts and the input and output files, in any of the
// nine text formats. The diagram formats get the embedded style sheet and
// page template (vidra_resources.cpp).
#include "vidra/vidra_core.h"
#include "vidra/vidra_graphprint_internal.h"
#include "clikit/media_owners.h"
#include "clikit/opt_common_internal.h"
#include "clikit/textformat/avtextformat.h"
#include "clikit/textformat/avtextwriters.h"
#include "clikit/textformat/tf_mermaid.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Turns filtergraphs, files, streams and codecs into nested sections of a text formatter, so that
// one walk serves both the data formats and the diagram formats. graph_print_one_graph formats a
// single graph into a private buffer and stores the result in graph_texts, a map shared between
// threads under its mutex. print_execution_graph later opens a fresh document, pastes each stored
// text into it, adds files, decoders, encoders and direct stream links, and hands the whole to
// write_output. A graph must therefore have been printed before the whole print runs, or it is
// left out. Nodes and links meet only through matching id strings, so the id patterns in the
// different functions have to be changed together.
enum SectionId {
    SECTION_ID_ROOT,
    SECTION_ID_FILTERGRAPHS,
    SECTION_ID_FILTERGRAPH,
    SECTION_ID_GRAPH_INPUTS,
    SECTION_ID_GRAPH_INPUT,
    SECTION_ID_GRAPH_OUTPUTS,
    SECTION_ID_GRAPH_OUTPUT,
    SECTION_ID_FILTERS,
    SECTION_ID_FILTER,
    SECTION_ID_FILTER_INPUTS,
    SECTION_ID_FILTER_INPUT,
    SECTION_ID_FILTER_OUTPUTS,
    SECTION_ID_FILTER_OUTPUT,
    SECTION_ID_HWFRAMESCONTEXT,
    SECTION_ID_INPUTFILES,
    SECTION_ID_INPUTFILE,
    SECTION_ID_INPUTSTREAMS,
    SECTION_ID_INPUTSTREAM,
    SECTION_ID_OUTPUTFILES,
    SECTION_ID_OUTPUTFILE,
    SECTION_ID_OUTPUTSTREAMS,
    SECTION_ID_OUTPUTSTREAM,
    SECTION_ID_STREAMLINKS,
    SECTION_ID_STREAMLINK,
    SECTION_ID_DECODERS,
    SECTION_ID_DECODER,
    SECTION_ID_ENCODERS,
    SECTION_ID_ENCODER,
};

// Short names for the section flags, to keep the table below readable. A section may carry
// several: a decoder is N | L | H, at once a node and the link that leads to it.
constexpr int W = AVTEXT_SECTION_WRAPPER, A = AVTEXT_SECTION_ARRAY, V = AVTEXT_SECTION_VARIABLE_KEYS,
              N = AVTEXT_SECTION_DIAGRAM_NODE, L = AVTEXT_SECTION_DIAGRAM_LINK, H = AVTEXT_SECTION_HTML_DIV,
              S = AVTEXT_SECTION_SUBGRAPH;

// Fills the columns every row leaves null, so a row names only what differs. The last three
// arguments name the fields that hold a section's own id and the two ends of its link.
#define ROW(id, name, flags, children, member, idkey, srckey, dstkey) \
    {id, name, flags, children, member, nullptr, nullptr, idkey, srckey, dstkey, nullptr}
// Ends a child list with -1: C(9, 11) becomes {9, 11, -1}. A section without children writes {-1}
// itself.
#define C(...) {__VA_ARGS__, -1}

// The formatter is given section ids and uses this table by index, so each row has to stand at the
// position of its SectionId value. Child lists are plain numbers with the same meaning: 13 is
// SECTION_ID_HWFRAMESCONTEXT. Inserting an enum value in the middle therefore means moving the row
// and renumbering every child list that refers to a later section.
const AVTextSection sections[] = {
    ROW(SECTION_ID_ROOT, "root", W, C(1, 14, 18, 24, 26, 22), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FILTERGRAPHS, "graphs", A, C(2), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FILTERGRAPH, "graph", V, C(3, 5, 7), "graph_info", nullptr, nullptr, nullptr),
    ROW(SECTION_ID_GRAPH_INPUTS, "graph_inputs", A, C(4), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_GRAPH_INPUT, "graph_input", 0, {-1}, nullptr, "filter_id", nullptr, nullptr),
    ROW(SECTION_ID_GRAPH_OUTPUTS, "graph_outputs", A, C(6), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_GRAPH_OUTPUT, "graph_output", 0, {-1}, nullptr, "filter_id", nullptr, nullptr),
    ROW(SECTION_ID_FILTERS, "filters", A | S, C(8), nullptr, "graph_id", nullptr, nullptr),
    ROW(SECTION_ID_FILTER, "filter", N | H, C(9, 11), nullptr, "filter_id", nullptr, nullptr),
    ROW(SECTION_ID_FILTER_INPUTS, "filter_inputs", A, C(10), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FILTER_INPUT, "filter_input", L, C(13), nullptr, "filter_id", "source_filter_id", "filter_id"),
    ROW(SECTION_ID_FILTER_OUTPUTS, "filter_outputs", A, C(12), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_FILTER_OUTPUT, "filter_output", L, C(13), nullptr, "filter_id", "filter_id", "dest_filter_id"),
    ROW(SECTION_ID_HWFRAMESCONTEXT, "hw_frames_context", 0, {-1}, nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_INPUTFILES, "inputfiles", A | S, C(15), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_INPUTFILE, "inputfile", S, C(16), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_INPUTSTREAMS, "inputstreams", A | S, C(17), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_INPUTSTREAM, "inputstream", N | H, {-1}, nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_OUTPUTFILES, "outputfiles", A | S, C(19), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_OUTPUTFILE, "outputfile", S, C(20), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_OUTPUTSTREAMS, "outputstreams", A | S, C(21), nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_OUTPUTSTREAM, "outputstream", N | H, {-1}, nullptr, "id", nullptr, nullptr),
    ROW(SECTION_ID_STREAMLINKS, "streamlinks", A, C(23), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_STREAMLINK, "streamlink", L, {-1}, nullptr, nullptr, "source_stream_id", "dest_stream_id"),
    ROW(SECTION_ID_DECODERS, "decoders", A | S, C(25), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_DECODER, "decoder", N | L | H, {-1}, nullptr, "id", "source_id", "id"),
    ROW(SECTION_ID_ENCODERS, "encoders", A | S, C(27), nullptr, nullptr, nullptr, nullptr),
    ROW(SECTION_ID_ENCODER, "encoder", N | L | H, {-1}, nullptr, "id", "id", "dest_id"),
};
#undef C
#undef ROW
// Catches a missing or surplus row, but not two rows in the wrong order.
static_assert(sizeof(sections) / sizeof(sections[0]) == 28);

// Gives each printer its own number. Atomic because graphs may open printers from several threads
// at once; the whole print draws a number as well.
std::atomic<int> print_id_counter{0};

// The per-graph texts, until the whole print takes them.
std::mutex graph_texts_lock;
// The pointer serves only as a key here and is not followed. An entry stays until take_graph_text
// removes it or the same graph is printed again.
std::map<const FilterGraph *, std::string> graph_texts;  // guarded by graph_texts_lock

struct GraphPrinter {
    AVTextContext *tctx = nullptr;
    AVTextWriterContext *wctx = nullptr;
    AVTextDiagramConfig diagram_config{};
    int id = 0;
    int is_diagram = 0;
    int put_flags = 0;
    int skip_buffer_filters = 0;

    // The text context goes first because closing it can still produce output, which needs the
    // writer. This also runs when graph_printer_open gives up halfway.
    ~GraphPrinter()
    {
        avtext_close_context(&tctx);
        avtextwriter_close_context(&wctx);
    }
};

// "G<id>_" and the name with every character but ASCII letters and digits as "_".
std::string sanitized(const char *name)
{
    // A null name gives an empty string.
    std::string s = name ? name : "";
    // Works byte by byte with fixed ranges, so the locale has no influence and a two-byte UTF-8
    // letter becomes two underscores. Different names can end up equal: "a-b" and "a.b" both give
    // "a_b".
    for (char &c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    return s;
}
// Keeps equal filter names in different graphs apart, since every graph is printed by a printer
// with its own id. With id 3, "scale@hd" gives "G3_scale_hd".
std::string prefixed_id(const GraphPrinter &gp, const char *name)
{
    return "G" + std::to_string(gp.id) + "_" + sanitized(name);
}

// Formats one or two numbers. A format with a single %d may be used too, as in fmt("Input_%d", n,
// 0): printf functions ignore surplus arguments. Results beyond 63 characters would be cut.
std::string fmt(const char *f, int a, int b)
{
    char buf[64];
    snprintf(buf, sizeof(buf), f, a, b);
    return buf;
}

// Opens a section whose id is known before its fields are written. sd only borrows the characters
// of id, which callers often pass as a temporary, so the pointer is good for the duration of this
// call. The caller owes a matching avtext_section_footer.
void section_with_id(GraphPrinter &gp, int section_id, const std::string &id, const char *style = nullptr,
                     int shape = 0)
{
    AVTextSectionData sd{id.c_str(), style, shape};
    avtext_section_header(gp.tctx, &sd, section_id);
}

// Never null, so the result can serve both as a field value and as the style name of a diagram
// element.
const char *media_name(int type)
{
    const char *s = av_get_media_type_string(static_cast<AVMediaType>(type));
    return s ? s : "unknown";
}

// A null value is written as an empty string instead of being dropped. opt marks a field as
// optional, which has an effect only in diagram formats: elsewhere put_flags is 0 and the field is
// written like any other.
void put_str(GraphPrinter &gp, const char *key, const char *value, int opt = 0)
{
    avtext_put_string(gp.tctx, key, value ? value : "", opt ? gp.put_flags : 0);
}
void put_str(GraphPrinter &gp, const char *key, const std::string &value, int opt = 0)
{
    put_str(gp, key, value.c_str(), opt);
}
void put_int(GraphPrinter &gp, const char *key, int64_t value, int opt = 0)
{
    avtext_put_integer(gp.tctx, key, value, opt ? gp.put_flags : 0);
}

// URLs as the print shows them: a password in the user information masked.
std::string url_shown(const char *url)
{
    return vd::mask_url_passwords(url ? url : "");
}

using PrinterPtr = std::unique_ptr<GraphPrinter>;

// A printer writing into target (an initialised, unlimited buffer).
int graph_printer_open(PrinterPtr &out, AVBPrint *target)
{
    // Emptied first, so that out holds a printer only after success.
    out.reset();
    const char *spec = opt_print_graphs_format ? opt_print_graphs_format : "json";
    std::string name = spec;
    const char *args = nullptr;
    // Splits at the first '=' only: "json=compact=1" gives the name "json" and the arguments
    // "compact=1".
    if (const char *eq = strchr(spec, '=')) {
        name.assign(spec, eq - spec);
        args = eq + 1;
    }
    const AVTextFormatter *formatter = avtext_find_formatter(name.c_str());
    // The name must match exactly, whatever the lookup itself may accept.
    if (!formatter || name != formatter->name) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter graph output format with name '%s'\n", name.c_str());
        return AVERROR(EINVAL);
    }
    // Owned from here on, so each early return below also closes whatever was opened up to then.
    PrinterPtr gp(new (std::nothrow) GraphPrinter);
    if (!gp)
        return AVERROR(ENOMEM);
    int ret = avtextwriter_create_buffer(&gp->wctx, target);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "avtextwriter_create_buffer failed. Error code %d\n", ret);
        return AVERROR(EINVAL);
    }
    AVTextOptions tf_opts{};
    tf_opts.show_optional_fields = -1;
    ret = avtext_open_context(&gp->tctx, formatter, gp->wctx, args, sections, int(std::size(sections)), &tf_opts,
                              nullptr);
    if (ret < 0)
        return ret;
    // Taken only once the context is open, so a failed attempt uses up no number.
    gp->id = print_id_counter.fetch_add(1);
    gp->is_diagram = !!(formatter->flags & AVTEXT_FORMATTER_DIAGRAM);
    // Diagram labels want compact values: unit makes print_link_properties write "1280x720" as one
    // field instead of width and height. The buffer filters are dropped because links then run
    // straight to the decoder and encoder nodes.
    if (gp->is_diagram) {
        gp->tctx->options.show_optional_fields = -1;
        gp->tctx->options.unit = 1;
        gp->put_flags = AVTEXT_PUT_OPTIONAL;
        gp->skip_buffer_filters = 1;
    }
    // Only these two formats use the style sheet, and only the HTML one the page template. Either
    // text is null when resource_get could not supply it. The configuration is set before any
    // section is opened; the callers write the first header after this function returns.
    if (!strcmp(formatter->name, "mermaid") || !strcmp(formatter->name, "mermaidhtml")) {
        gp->diagram_config.diagram_kind = AVTEXT_DIAGRAM_FLOWCHART;
        gp->diagram_config.css = resource_get(RESOURCE_GRAPH_CSS);
        if (!strcmp(formatter->name, "mermaidhtml"))
            gp->diagram_config.page_template = resource_get(RESOURCE_GRAPH_HTML);
        mermaid_set_diagram_config(gp->tctx, &gp->diagram_config);
    }
    out = std::move(gp);
    return 0;
}

// A printer over target with the root and graphs sections open.
int open_graphs_document(PrinterPtr &gp, AVBPrint *target)
{
    // Both kinds of print start here, so a graph is formatted at the same nesting depth at which
    // append_graph later pastes it.
    const int ret = graph_printer_open(gp, target);
    if (ret < 0)
        return ret;
    avtext_section_header(gp->tctx, nullptr, SECTION_ID_ROOT);
    avtext_section_header(gp->tctx, nullptr, SECTION_ID_FILTERGRAPHS);
    return 0;
}

// Writes the fields of one link into the filter_input or filter_output section the caller has
// open. A link between two printed filters is described twice, once from each end.
void print_link_properties(GraphPrinter &gp, const AVFilterLink *link)
{
    put_str(gp, "media_type", media_name(link->type), 1);
    char buf[64];
    switch (link->type) {
    case AVMEDIA_TYPE_AUDIO:
        av_channel_layout_describe(&link->ch_layout, buf, sizeof(buf));
        put_str(gp, "channel_layout", buf);
        avtext_put_unit_value(gp.tctx, "channels", link->ch_layout.nb_channels, "ch");
        // With units 44100 is shown as "44.1 kHz"; data formats keep the exact number in Hz.
        if (gp.tctx->options.unit) {
            snprintf(buf, sizeof(buf), "%.1f kHz", link->sample_rate / 1000.0);
            put_str(gp, "sample_rate", buf);
        } else {
            avtext_put_unit_value(gp.tctx, "sample_rate", link->sample_rate, "Hz");
        }
        break;
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_SUBTITLE: {
        // Only video links are asked for a hardware frames context. When there is one, it decides
        // both how the format is written and whether the nested section further down appears.
        AVBufferRef *hwfc = link->type == AVMEDIA_TYPE_VIDEO
                                ? avfilter_link_get_hw_frames_ctx(const_cast<AVFilterLink *>(link))
                                : nullptr;
        if (link->type == AVMEDIA_TYPE_VIDEO) {
            if (hwfc) {
                const auto *fc = reinterpret_cast<const AVHWFramesContext *>(hwfc->data);
                const char *hw = av_get_pix_fmt_name(fc->format), *sw = av_get_pix_fmt_name(fc->sw_format);
                // A hardware link shows the surface format and the format of the data in it, such
                // as "cuda | nv12". If either name is unknown the field is left out, while a
                // software link with an unknown format gets "?".
                if (hw && sw) {
                    std::string s = std::string(hw) + " | " + sw;
                    put_str(gp, "format", s);
                }
            } else {
                const char *f = av_get_pix_fmt_name(static_cast<AVPixelFormat>(link->format));
                put_str(gp, "format", f ? f : "?");
            }
        }
        // A link without a size, as a subtitle link may be, gets no size field at all.
        if (link->w && link->h) {
            if (gp.tctx->options.unit) {
                snprintf(buf, sizeof(buf), "%dx%d", link->w, link->h);
                put_str(gp, "size", buf);
            } else {
                put_int(gp, "width", link->w);
                put_int(gp, "height", link->h);
            }
        }
        if (link->type == AVMEDIA_TYPE_VIDEO) {
            avtext_put_rational(gp.tctx, "sar", link->sample_aspect_ratio, ':');
            // A link passes on what a decoder read from the file: as ints.
            const int range = vd::enum_value(link->color_range), space = vd::enum_value(link->colorspace);
            // Unspecified range and colour space are omitted instead of being printed as a value.
            if (range != AVCOL_RANGE_UNSPECIFIED)
                put_str(gp, "color_range", vd::color_range_name(range), 1);
            if (space != AVCOL_SPC_UNSPECIFIED)
                put_str(gp, "color_space", vd::color_space_name(space));
        }
        // Written before the hardware section opens, so that it belongs to the link and not to the
        // nested section.
        snprintf(buf, sizeof(buf), "%d/%d", link->time_base.num, link->time_base.den);
        put_str(gp, "time_base", buf, 1);
        if (hwfc) {
            const auto *fc = reinterpret_cast<const AVHWFramesContext *>(hwfc->data);
            if (fc->device_ctx) {
                avtext_section_header(gp.tctx, nullptr, SECTION_ID_HWFRAMESCONTEXT);
                put_int(gp, "has_hw_frames_context", 1, 1);
                put_str(gp, "hw_device_type", av_hwdevice_get_type_name(fc->device_ctx->type));
                const AVPixFmtDescriptor *hd = av_pix_fmt_desc_get(fc->format);
                const AVPixFmtDescriptor *sd = av_pix_fmt_desc_get(fc->sw_format);
                // The descriptor is null for a format libavutil does not know, and most formats
                // have no alias, hence the separate checks.
                if (hd) {
                    put_str(gp, "hw_pixel_format", hd->name, 1);
                    if (hd->alias)
                        put_str(gp, "hw_pixel_format_alias", hd->alias, 1);
                }
                if (sd) {
                    put_str(gp, "sw_pixel_format", sd->name, 1);
                    if (sd->alias)
                        put_str(gp, "sw_pixel_format_alias", sd->alias, 1);
                }
                put_int(gp, "width", fc->width, 1);
                put_int(gp, "height", fc->height, 1);
                put_int(gp, "initial_pool_size", fc->initial_pool_size, 1);
                avtext_section_footer(gp.tctx);
            }
        }
        // time_base is already out; leaving through break would write it a second time below.
        return;
    }
    default:
        break;
    }
    snprintf(buf, sizeof(buf), "%d/%d", link->time_base.num, link->time_base.den);
    put_str(gp, "time_base", buf, 1);
}

using FilterMap = std::map<std::string, std::string>;  // instance name -> label or binding name

// Prints one filter as a node, with its links as child sections. The two maps decide how a
// neighbour is named: a buffer source or sink found there is replaced by the id of the decoder or
// encoder side, any other filter gets its prefixed id. Both maps must be complete before the first
// call.
void graph_print_filter_node(GraphPrinter &gp, const AVFilterContext *f, const FilterMap &in_map,
                             const FilterMap &out_map)
{
    section_with_id(gp, SECTION_ID_FILTER, prefixed_id(gp, f->name));
    if (f->filter) {
        put_str(gp, "filter_name", f->filter->name);
        put_str(gp, "description", f->filter->description, 1);
        put_int(gp, "nb_inputs", f->nb_inputs, 1);
        put_int(gp, "nb_outputs", f->nb_outputs, 1);
    }
    if (f->hw_device_ctx) {
        const auto *dev = reinterpret_cast<const AVHWDeviceContext *>(f->hw_device_ctx->data);
        put_int(gp, "has_hw_device_context", 1, 1);
        put_str(gp, "hw_device_type", av_hwdevice_get_type_name(dev->type), 1);
    }
    if (f->extra_hw_frames > 0)
        put_int(gp, "extra_hw_frames", f->extra_hw_frames);

    // Built exactly like the id of the section above, since the links below find this node by
    // comparing the strings.
    const std::string self = prefixed_id(gp, f->name);
    avtext_section_header(gp.tctx, nullptr, SECTION_ID_FILTER_INPUTS);
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        const AVFilterLink *link = f->inputs[i];
        // A pad that is not connected has no link, so the printed indexes may have gaps.
        if (!link)
            continue;
        AVTextSectionData sd{nullptr, media_name(link->type), 0};
        avtext_section_header(gp.tctx, &sd, SECTION_ID_FILTER_INPUT);
        put_int(gp, "input_index", i, 1);
        // link->dstpad already points at the pad in question, so index 0 names that pad and not
        // the filter's first one. The same holds for the other pad names here.
        const char *pad = avfilter_pad_get_name(link->dstpad, 0);
        put_str(gp, "pad_name", pad ? pad : "pad", 1);
        const auto it = in_map.find(link->src->name);
        // An input bound to "0:1" gives "in_0_1", the id print_execution_graph gives the decoder
        // of file 0, stream 1. A source that is not in the map, say "split" in printer 2, gives
        // "G2_split".
        put_str(gp, "source_filter_id",
                it != in_map.end() ? "in_" + sanitized(it->second.c_str()) : prefixed_id(gp, link->src->name));
        put_str(gp, "source_pad_name", avfilter_pad_get_name(link->srcpad, 0), 1);
        put_str(gp, "filter_id", self);
        print_link_properties(gp, link);
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);

    avtext_section_header(gp.tctx, nullptr, SECTION_ID_FILTER_OUTPUTS);
    for (unsigned i = 0; i < f->nb_outputs; i++) {
        const AVFilterLink *link = f->outputs[i];
        if (!link)
            continue;
        AVTextSectionData sd{nullptr, media_name(link->type), 0};
        avtext_section_header(gp.tctx, &sd, SECTION_ID_FILTER_OUTPUT);
        const auto it = out_map.find(link->dst->name);
        // The same on the output side: a sink bound to "#0:1" gives "out__0_1", the second
        // underscore coming from the '#'. The encoder ids are written with two underscores to
        // match.
        put_str(gp, "dest_filter_id",
                it != out_map.end() ? "out_" + sanitized(it->second.c_str()) : prefixed_id(gp, link->dst->name));
        put_int(gp, "output_index", i, 1);
        put_str(gp, "pad_name", avfilter_pad_get_name(link->srcpad, 0), 1);
        put_str(gp, "dest_pad_name", avfilter_pad_get_name(link->dstpad, 0), 1);
        put_str(gp, "filter_id", self);
        print_link_properties(gp, link);
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);
    // The footer before this one closed the filter_outputs list; this one closes the filter
    // itself.
    avtext_section_footer(gp.tctx);
}

} // namespace

// Takes what follows the last dot of the last path component. "dir.d/clip.tar.gz?v=1.2" is cut to
// "dir.d/clip.tar.gz" and gives "gz"; "dir.d/clip" gives nothing, because its only dot lies before
// the file name.
std::string url_file_extension(const char *url)
{
    if (!url)
        return {};
    // Query and fragment go first, as they may contain slashes and dots of their own.
    const size_t end = strcspn(url, "?#");
    std::string u(url, end);
    const size_t sep = u.find_last_of("/\\");
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot = u.rfind('.');
    // Also refuses a name that starts with its only dot (".profile") and one that ends in a dot
    // ("clip.").
    if (dot == std::string::npos || dot < start || dot == 0 || dot == start || dot + 1 >= u.size())
        return {};
    return u.substr(dot + 1);
}

// Formats one graph and stores its text for the whole print. graph may be null when the filters
// were never set up; the inputs and outputs are then listed without filter names and the filters
// section is missing. Returns 0 or a negative code.
int graph_print_one_graph(const GraphPrintView *fg, const AVFilterGraph *graph)
{
    {
        // Drops the text of an earlier print of this graph first, so that a failure below leaves
        // nothing outdated behind. The lock is not held while formatting, and graphs can be
        // printed side by side.
        std::lock_guard<std::mutex> lock(graph_texts_lock);
        graph_texts.erase(fg->fg);
    }
    // Declared before the printer and so destroyed after it: on every return the context closes
    // while its buffer still exists.
    vd::ScopedBPrint target;
    PrinterPtr gpp;
    int ret = open_graphs_document(gpp, target.get());
    if (ret < 0)
        return ret;
    GraphPrinter &gp = *gpp;
    avtext_section_header(gp.tctx, nullptr, SECTION_ID_FILTERGRAPH);
    av_bprint_clear(target.get());  // the headers' text is the whole print's

    put_int(gp, "graph_index", fg->index);
    put_str(gp, "name", fmt("Graph %d.%d", gp.id, fg->index));
    put_str(gp, "id", fmt("Graph_%d_%d", gp.id, fg->index));
    put_str(gp, "description", fg->description);

    // Filled by the two loops below and read when the filters are printed, which is why inputs and
    // outputs come first.
    FilterMap in_map, out_map;
    section_with_id(gp, SECTION_ID_GRAPH_INPUTS, prefixed_id(gp, "Input_File"));
    for (int i = 0; i < fg->nb_inputs; i++) {
        const GraphPrintInput &in = fg->inputs[i];
        avtext_section_header(gp.tctx, nullptr, SECTION_ID_GRAPH_INPUT);
        put_int(gp, "input_index", in.index);
        if (in.linklabel)
            put_str(gp, "link_label", in.linklabel);
        // The filter is looked at only together with a live graph.
        if (graph && in.filter) {
            put_str(gp, "filter_id", prefixed_id(gp, in.filter->name));
            put_str(gp, "filter_name", in.filter->filter->name);
            // The link label wins over the binding name. An input with neither is not entered, so
            // its buffer filter is treated like any other filter and stays visible in diagrams.
            if (in.linklabel || in.name)
                in_map[in.filter->name] = in.linklabel ? in.linklabel : in.name;
        }
        put_str(gp, "media_type", media_name(in.type));
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);

    section_with_id(gp, SECTION_ID_GRAPH_OUTPUTS, prefixed_id(gp, "Output_File"));
    for (int i = 0; i < fg->nb_outputs; i++) {
        const GraphPrintOutput &out = fg->outputs[i];
        avtext_section_header(gp.tctx, nullptr, SECTION_ID_GRAPH_OUTPUT);
        put_int(gp, "output_index", out.index);
        put_str(gp, "name", out.name);
        if (out.linklabel)
            put_str(gp, "link_label", out.linklabel);
        if (graph && out.filter) {
            put_str(gp, "filter_id", prefixed_id(gp, out.filter->name));
            put_str(gp, "filter_name", out.filter->filter->name);
            // Only the binding name counts here, not the link label, because it has to lead to an
            // encoder id.
            if (out.name)
                out_map[out.filter->name] = out.name;
        }
        put_str(gp, "media_type", media_name(out.type));
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);

    if (graph) {
        const std::string gid = fmt("Graph_%d_%d", gp.id, fg->index);
        section_with_id(gp, SECTION_ID_FILTERS, gid);
        // The filters section is the one flagged as a subgraph, not the graph section around it,
        // so a diagram needs the title and id repeated here.
        if (gp.is_diagram) {
            put_str(gp, "name", fmt("Graph %d.%d", gp.id, fg->index));
            put_str(gp, "description", fg->description);
            put_str(gp, "id", gid);
        }
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            const AVFilterContext *f = graph->filters[i];
            // Nothing gets lost: the neighbouring filters already name the decoder or encoder in
            // place of the skipped one.
            if (gp.skip_buffer_filters && (in_map.count(f->name) || out_map.count(f->name)))
                continue;
            graph_print_filter_node(gp, f, in_map, out_map);
        }
        avtext_section_footer(gp.tctx);
    }
    // Closes the graph and graphs sections for diagrams; root stays open until the context is
    // closed. In the other formats both are still open at that point.
    if (gp.is_diagram) {
        avtext_section_footer(gp.tctx);
        avtext_section_footer(gp.tctx);
    }
    gpp.reset();  // closes the context (its final output goes into target)

    std::lock_guard<std::mutex> lock(graph_texts_lock);
    // Copying the text can throw, and the caller expects a code. Should it throw after operator[]
    // has made the entry, an empty text remains, which append_graph passes over.
    try {
        graph_texts[fg->fg] = target.get()->str;
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    return 0;
}

namespace {

// The text of a graph (taken from the store), or an empty one.
std::string take_graph_text(const FilterGraph *fg)
{
    // Moving the text out and erasing the entry means a second request for the same graph gets an
    // empty string.
    std::lock_guard<std::mutex> lock(graph_texts_lock);
    auto it = graph_texts.find(fg);
    if (it == graph_texts.end())
        return {};
    std::string s = std::move(it->second);
    graph_texts.erase(it);
    return s;
}

// Pastes a stored graph into the document. target has to be the buffer gp writes to: the header
// goes through the formatter, the body is added raw behind it, and the footer follows through the
// formatter again.
void append_graph(GraphPrinter &gp, AVBPrint *target, const FilterGraph *fg)
{
    const std::string text = take_graph_text(fg);
    // Covers a graph that never stored a text as well as one already pasted, so no empty section
    // appears.
    if (text.empty())
        return;
    avtext_section_header(gp.tctx, nullptr, SECTION_ID_FILTERGRAPH);
    av_bprint_append_data(target, text.data(), unsigned(text.size()));
    avtext_section_footer(gp.tctx);
}

// Picks the most readable name at hand: the codec's long name, its short name, the decoder's name
// in capitals, then a word for attachments and data, and finally an empty string. ist->params must
// not be null; the caller skips such streams.
std::string input_stream_name(const InputStream *ist)
{
    const AVCodecParameters *par = ist->params;
    const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
    if (desc && desc->name)
        return desc->long_name ? desc->long_name : desc->name;
    if (ist->codec && ist->codec->name) {
        std::string s(ist->codec->name, strnlen(ist->codec->name, 255));
        // The cast matters: toupper is undefined for negative values other than EOF, and a plain
        // char may be negative.
        for (char &c : s)
            c = char(toupper(static_cast<unsigned char>(c)));
        return s;
    }
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT)
        return "Attachment";
    if (par->codec_type == AVMEDIA_TYPE_DATA)
        return "Data";
    return {};
}

// Sends the finished document to the file, to the log, or to both, since the two options are
// independent. Failures are logged and not passed on, so print_execution_graph still returns 0.
void write_output(const AVBPrint &doc)
{
    const char *text = doc.str ? doc.str : "";
    if (opt_print_graphs_file) {
        if (!strcmp(opt_print_graphs_file, "-")) {
            fputs(text, stdout);
            fflush(stdout);
        } else {
            AVIOContext *avio = nullptr;
            // Opened through libavformat, so the target may be any writable URL and not just a
            // local path.
            int ret = avio_open2(&avio, opt_print_graphs_file, AVIO_FLAG_WRITE, nullptr, nullptr);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Failed to open graph output file, \"%s\": %s\n",
                       opt_print_graphs_file, vd::err_text(ret).c_str());
                return;
            }
            avio_write(avio, reinterpret_cast<const unsigned char *>(text), int(strlen(text)));
            avio_flush(avio);
            // avio_write returns nothing; a write error shows up only here, when the file is
            // closed.
            ret = avio_closep(&avio);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR, "Error closing graph output file, loss of information possible: %s\n",
                       vd::err_text(ret).c_str());
        }
    }
    if (opt_print_graphs)
        av_log(nullptr, AV_LOG_INFO, "%s    %c", text, '\n');
}

} // namespace

int print_execution_graph(FilterGraph **graphs, int nb_graphs, InputFile **ifiles, int nb_ifiles,
                          OutputFile **ofiles, int nb_ofiles)
{
    vd::ScopedBPrint target;
    PrinterPtr gpp;
    const int ret = open_graphs_document(gpp, target.get());
    if (ret < 0)
        return ret;
    GraphPrinter &gp = *gpp;
    for (int i = 0; i < nb_graphs; i++)
        append_graph(gp, target.get(), graphs[i]);
    // Simple graphs belong to their output stream and are looked up there in addition to the
    // graphs array.
    for (int i = 0; i < nb_ofiles; i++)
        for (int j = 0; j < ofiles[i]->nb_streams; j++)
            if (const FilterGraph *fg = ofiles[i]->streams[j]->simple_graph)
                append_graph(gp, target.get(), fg);
    avtext_section_footer(gp.tctx);

    section_with_id(gp, SECTION_ID_INPUTFILES, prefixed_id(gp, "Inputs"));
    // Files are written last to first, but ids are built from n, so the order does not affect the
    // links.
    for (int n = nb_ifiles - 1; n >= 0; n--) {
        const InputFile *ifile = ifiles[n];
        section_with_id(gp, SECTION_ID_INPUTFILE, fmt("Input_%d", n, 0));
        put_str(gp, "index", std::to_string(ifile->index));
        if (ifile->ctx) {
            put_str(gp, "demuxer_name", ifile->ctx->iformat ? ifile->ctx->iformat->name : "");
            if (ifile->ctx->url) {
                const std::string ext = url_file_extension(ifile->ctx->url);
                if (!ext.empty())
                    put_str(gp, "file_extension", ext);
                put_str(gp, "url", url_shown(ifile->ctx->url));
            }
        }
        section_with_id(gp, SECTION_ID_INPUTSTREAMS, fmt("InputStreams_%d", n, 0));
        for (int i = 0; i < ifile->nb_streams; i++) {
            const InputStream *ist = ifile->streams[i];
            if (!ist->params)
                continue;
            const int type = ist->params->codec_type;
            // The ids form a chain: r_in_0_1 is the stream in the file, in_0_1 its decoder,
            // out__0_0 an encoder and r_out__0_0 the stream in the output file. Decoder and
            // encoder sections carry the outer links, the filters the inner ones.
            const std::string id = fmt("r_in_%d_%d", n, i);
            section_with_id(gp, SECTION_ID_INPUTSTREAM, id, media_name(type));
            put_str(gp, "id", id);
            put_str(gp, "name", input_stream_name(ist));
            put_str(gp, "index", std::to_string(ist->index));
            if (ist->decoder)
                put_str(gp, "media_type", media_name(type), 1);
            avtext_section_footer(gp.tctx);
        }
        // Two footers, for the stream list and for the file.
        avtext_section_footer(gp.tctx);
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);

    section_with_id(gp, SECTION_ID_DECODERS, prefixed_id(gp, "Decoders"));
    for (int n = 0; n < nb_ifiles; n++) {
        for (int i = 0; i < ifiles[n]->nb_streams; i++) {
            const InputStream *ist = ifiles[n]->streams[i];
            // Streams that are not decoded get no decoder node; a stream link then starts at the
            // r_in_ id instead.
            if (!ist->decoder || !ist->params)
                continue;
            const int type = ist->params->codec_type;
            const std::string id = fmt("in_%d_%d", n, i);
            section_with_id(gp, SECTION_ID_DECODER, id, media_name(type), AVTEXT_SHAPE_STADIUM);
            put_str(gp, "source_id", fmt("r_in_%d_%d", n, i));
            put_str(gp, "id", id);
            put_str(gp, "name", ist->codec ? ist->codec->name : "");
            put_str(gp, "media_type", media_name(type), 1);
            avtext_section_footer(gp.tctx);
        }
    }
    avtext_section_footer(gp.tctx);

    section_with_id(gp, SECTION_ID_ENCODERS, prefixed_id(gp, "Encoders"));
    for (int n = 0; n < nb_ofiles; n++) {
        for (int i = 0; i < ofiles[n]->nb_streams; i++) {
            const OutputStream *ost = ofiles[n]->streams[i];
            const AVCodecContext *enc_ctx = ost->enc ? ost->enc->enc_ctx : nullptr;
            // Streamcopy outputs have no encoder and get no node here.
            if (!enc_ctx || !enc_ctx->codec)
                continue;
            const std::string id = fmt("out__%d_%d", n, i);
            section_with_id(gp, SECTION_ID_ENCODER, id, media_name(ost->type), AVTEXT_SHAPE_STADIUM);
            put_str(gp, "id", id);
            put_str(gp, "dest_id", fmt("r_out__%d_%d", n, i));
            // The name comes from the context's own class callback, which takes a non-const
            // pointer.
            put_str(gp, "name", enc_ctx->av_class->item_name(const_cast<AVCodecContext *>(enc_ctx)));
            put_str(gp, "media_type", media_name(ost->type), 1);
            avtext_section_footer(gp.tctx);
        }
    }
    avtext_section_footer(gp.tctx);

    section_with_id(gp, SECTION_ID_OUTPUTFILES, prefixed_id(gp, "Outputs"));
    for (int n = nb_ofiles - 1; n >= 0; n--) {
        const OutputFile *of = ofiles[n];
        if (!of->fc || !of->fc->oformat)
            continue;
        section_with_id(gp, SECTION_ID_OUTPUTFILE, fmt("Output_%d", n, 0));
        put_str(gp, "index", std::to_string(of->index));
        put_str(gp, "muxer_name", of->fc->oformat->name);
        const std::string ext = url_file_extension(of->url);
        // An address without an extension gets no such field, rather than an empty one.
        if (!ext.empty())
            put_str(gp, "file_extension", ext);
        if (of->url)
            put_str(gp, "url", url_shown(of->url));
        section_with_id(gp, SECTION_ID_OUTPUTSTREAMS, fmt("OutputStreams_%d", n, 0));
        for (int i = 0; i < of->nb_streams; i++) {
            const OutputStream *ost = of->streams[i];
            const std::string id = fmt("r_out__%d_%d", n, i);
            section_with_id(gp, SECTION_ID_OUTPUTSTREAM, id, media_name(ost->type));
            put_str(gp, "id", id);
            // Without a muxer stream there are no codec parameters to look up, and the name falls
            // back to "unknown".
            const AVCodecDescriptor *desc = ost->st ? avcodec_descriptor_get(ost->st->codecpar->codec_id) : nullptr;
            put_str(gp, "name", desc && desc->long_name ? desc->long_name : "unknown");
            put_str(gp, "index", std::to_string(ost->index));
            put_str(gp, "media_type", media_name(ost->type), 1);
            avtext_section_footer(gp.tctx);
        }
        avtext_section_footer(gp.tctx);
        avtext_section_footer(gp.tctx);
    }
    avtext_section_footer(gp.tctx);

    avtext_section_header(gp.tctx, nullptr, SECTION_ID_STREAMLINKS);
    for (int n = 0; n < nb_ofiles; n++) {
        for (int i = 0; i < ofiles[n]->nb_streams; i++) {
            const OutputStream *ost = ofiles[n]->streams[i];
            // Only streams fed straight from an input need a link of their own; those that come
            // out of a filtergraph are connected by its filter sections.
            if (!ost->ist || ost->filter)
                continue;
            const InputStream *ist = ost->ist;
            // The nodes above are numbered by array position, while this end uses the index stored
            // in the file and the stream. The ids meet as long as each index equals its position.
            const int fi = ist->file ? ist->file->index : 0;
            AVTextSectionData sd{nullptr, media_name(ost->type), 0};
            avtext_section_header(gp.tctx, &sd, SECTION_ID_STREAMLINK);
            // The link ends at the encoder if there is one, else at the output stream. Copying
            // stream 1 of file 0, not decoded, to the first output stream joins r_in_0_1 to
            // r_out__0_0; transcoding it joins in_0_1 to out__0_0.
            put_str(gp, "dest_stream_id", fmt(ost->enc ? "out__%d_%d" : "r_out__%d_%d", n, i));
            put_str(gp, "source_stream_id", fmt(ist->decoder ? "in_%d_%d" : "r_in_%d_%d", fi, ist->index));
            put_str(gp, "operation", ost->enc ? "Transcode" : "Stream Copy");
            put_str(gp, "media_type", media_name(ost->type), 1);
            avtext_section_footer(gp.tctx);
        }
    }
    avtext_section_footer(gp.tctx);
    avtext_section_footer(gp.tctx);  // root

    // Must come before write_output.
    gpp.reset();  // the formatter's closing text goes into the document too
    write_output(*target.get());
    return 0;
}

// Releases the cached style sheet and template after the print, successful or not. The printer
// that was handed those pointers is gone by then; no other printer may still be open.
int print_execution_graph_and_release(FilterGraph **graphs, int nb_graphs, InputFile **ifiles, int nb_ifiles,
                                      OutputFile **ofiles, int nb_ofiles)
{
    const int ret = print_execution_graph(graphs, nb_graphs, ifiles, nb_ifiles, ofiles, nb_ofiles);
    resource_cache_release();
    return ret;
}
