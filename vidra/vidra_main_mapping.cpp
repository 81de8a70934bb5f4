// vidra: the "Stream mapping:" lines printed before the scheduler starts.
#include "vidra/vidra_core.h"
#include "vidra/vidra_main_internal.h"

#include <cstring>
#include <vector>

namespace {

// "native" when the coder carries its descriptor's name, "?" when unknown.
const char *coder_name(const AVCodec *codec, const AVCodecDescriptor *desc)
{
    if (!codec)
        return "?";
    // Without a descriptor there is nothing to compare with, so the coder's own name is printed.
    // For H.264, a coder called "h264" shows as "native" while "libx264" keeps its name.
    return desc && !std::strcmp(codec->name, desc->name) ? "native" : codec->name;
}

// Covers codec ids for which avcodec_descriptor_get finds no descriptor.
const char *desc_name(const AVCodecDescriptor *desc)
{
    return desc ? desc->name : "?";
}

} // namespace

// Builds the text from plain records alone, without touching the global streams, which lets tests
// call it with made-up arrays. Input lines come first, then output lines, each in array order.
std::string stream_mapping_text(const InputStreamMapping *inputs, int nb_inputs,
                                const OutputStreamMapping *outputs, int nb_outputs,
                                int nb_complex_graphs)
{
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < nb_inputs; i++) {
        const InputStreamMapping &m = inputs[i];
        // Only complex graphs get a line of their own on the input side; the others are left to
        // the lines of the output streams.
        if (m.graph_is_simple)
            continue;
        av_bprintf(&bp, "  Stream #%d:%d (%s) -> %s", m.file_index, m.stream_index,
                   m.decoder ? m.decoder->name : "?", m.filter_input);
        // The graph number is printed only if there is more than one graph to tell apart.
        if (nb_complex_graphs > 1)
            av_bprintf(&bp, " (graph %d)", m.graph_index);
        av_bprintf(&bp, "\n");
    }
    for (int i = 0; i < nb_outputs; i++) {
        const OutputStreamMapping &m = outputs[i];
        // An attachment comes from a file and not from an input stream, so it is handled before
        // the stream indices are read.
        if (m.attachment) {
            av_bprintf(&bp, "  File %s -> Stream #%d:%d\n", m.attachment, m.file_index,
                       m.stream_index);
            continue;
        }
        // A stream fed by a named filter output has the graph as its source, so the line shows
        // that label in place of an input stream.
        if (m.filter_output) {
            av_bprintf(&bp, "  %s", m.filter_output);
            if (nb_complex_graphs > 1)
                av_bprintf(&bp, " (graph %d)", m.graph_index);
            av_bprintf(&bp, " -> Stream #%d:%d (%s)\n", m.file_index, m.stream_index,
                       m.encoder ? m.encoder->name : "?");
            continue;
        }
        av_bprintf(&bp, "  Stream #%d:%d -> #%d:%d", m.in_file_index, m.in_stream_index,
                   m.file_index, m.stream_index);
        // No encoder means the packets are copied. Otherwise the line reads, for example, "Stream
        // #0:1 -> #0:0 (h264 (native) -> hevc (libx265))", with the codec outside and the coder
        // inside the inner parentheses.
        if (m.encoder) {
            const AVCodecDescriptor *in_desc = avcodec_descriptor_get(m.in_codec_id);
            const AVCodecDescriptor *out_desc = avcodec_descriptor_get(m.out_codec_id);
            av_bprintf(&bp, " (%s (%s) -> %s (%s))", desc_name(in_desc),
                       coder_name(m.decoder, in_desc), desc_name(out_desc),
                       coder_name(m.encoder, out_desc));
        } else {
            av_bprintf(&bp, " (copy)");
        }
        av_bprintf(&bp, "\n");
    }
    // If the buffer ran out of memory its text is cut short, so an empty string is returned
    // instead. The copy has to be made before the finalize call frees the buffer.
    std::string text = av_bprint_is_complete(&bp) ? std::string(bp.str, bp.len) : std::string();
    av_bprint_finalize(&bp, nullptr);
    return text;
}

// transcode calls this before launching the scheduler, when the files and graphs are already open.
void print_stream_mapping()
{
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");

    std::vector<InputStreamMapping> inputs;
    for (InputStream *ist = ist_iter(nullptr); ist; ist = ist_iter(ist)) {
        // One input stream can feed several filter inputs, so n counts up until the reader reports
        // no further mapping or an error.
        for (int n = 0;; n++) {
            InputStreamMapping m{};
            if (input_stream_mapping(ist, n, &m) <= 0)
                break;
            inputs.push_back(m);
        }
    }
    std::vector<OutputStreamMapping> outputs;
    for (OutputStream *ost = ost_iter(nullptr); ost; ost = ost_iter(ost)) {
        OutputStreamMapping m{};
        // Output streams whose mapping cannot be read are left out without ending the loop.
        if (output_stream_mapping(ost, &m) == 0)
            outputs.push_back(m);
    }
    std::string text = stream_mapping_text(inputs.data(), static_cast<int>(inputs.size()),
                                           outputs.data(), static_cast<int>(outputs.size()),
                                           nb_filtergraphs);
    // The head line has already been logged, so an empty text leaves it standing alone.
    if (!text.empty())
        av_log(nullptr, AV_LOG_INFO, "%s", text.c_str());
}
