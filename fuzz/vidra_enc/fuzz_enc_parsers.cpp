// Fuzz target: the encoder side's parsers of outside bytes: preset files
// (key=value lines), statistics format strings and a packet's quality side
// data. The first byte picks the parser.
#include "clikit/opt_common.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_enc_internal.h"
#include "vidra/vidra_mux_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Feeds one of three parsers per input, chosen by the first byte modulo 3, and releases what each
// run allocated. The preset parser needs a real file, so its bytes go to a fixed name in a folder
// that is set up once per process and reused. The format parser gets a string, and the side data
// parser a packet that carries the bytes.
std::string preset_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-enc-XXXXXX";
        const char *d = mkdtemp(tmpl);
        // Copied into a string because tmpl ends with the lambda; /tmp serves when no folder can
        // be made.
        std::string s = d ? d : "/tmp";
        setenv("KANVO_DATADIR", s.c_str(), 1);
        return s;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1)
        return 0;
    const int which = data[0] % 3;
    data++;
    size--;
    if (which == 0) {
        const std::string path = preset_dir() + "/f.avpreset";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        fwrite(data, 1, size, f);
        // Closing writes out the buffered bytes, so the file is complete before the parser is
        // called.
        fclose(f);
        AVDictionary *opts = nullptr;
        preset_apply(nullptr, "f", "enc", &opts);
        av_dict_free(&opts);
    } else if (which == 1) {
        // The copy adds the terminating NUL that raw input lacks; a zero byte inside the input
        // ends the text early.
        const std::string fmt(reinterpret_cast<const char *>(data), size);
        // Each text is parsed in both modes with a fresh writer: the first pass formats a packet,
        // the second a frame.
        for (int pre = 0; pre < 2; pre++) {
            StatsWriter w{};
            if (stats_format_parse(nullptr, &w, pre, 0, fmt.c_str()) >= 0 && w.nb_components) {
                OutputFile *of = output_file_alloc(0);
                OutputStream *ost = output_stream_alloc(of, AVMEDIA_TYPE_VIDEO);
                AVFrame *frame = av_frame_alloc();
                AVPacket *pkt = av_packet_alloc();
                frame->time_base = pkt->time_base = AVRational{1, 25};
                stats_line_text(ost, &w, pre ? frame : nullptr, pre ? nullptr : pkt, 3);
                av_frame_free(&frame);
                av_packet_free(&pkt);
                of_free(&of);
            }
            // Stands outside the branch above so that components collected before a parse error
            // are released too.
            for (int i = 0; i < w.nb_components; i++)
                av_freep(&w.components[i].text);
            av_freep(&w.components);
        }
    } else {
        AVPacket *pkt = av_packet_alloc();
        // The packet owns this block, and av_packet_free releases it. A size of zero is passed on
        // as well, to try empty side data.
        uint8_t *sd = av_packet_new_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, size);
        if (sd && size)
            memcpy(sd, data, size);
        packet_quality(pkt, 1920, 1080, 1);
        av_packet_free(&pkt);
    }
    return 0;
}
