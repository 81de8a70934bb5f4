// Opens arbitrary bytes as a converter input (probing, stream set-up with
// its options) from memory, then reads every packet through the demuxer's
// timestamp fix-up, as the demuxer thread would. The first byte picks the
// options: -copyts, an input offset, a timestamp scale, a start time for
// the wrap correction and a loop offset.
#include "vidra/vidra_demux_internal.h"
#include "clikit/opt_common.h"
#include "vidra/vidra_sched.h"
#include "fuzz/support/memory_io.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    test_support::MemoryInput mem{data + 1, size - 1, 0};
    const int buf_size = 4096;
    auto *buf = static_cast<uint8_t *>(av_malloc(buf_size));
    AVIOContext *pb = avio_alloc_context(buf, buf_size, 0, &mem, test_support::read_memory, nullptr, test_support::seek_memory);
    if (!pb) {
        av_free(buf);
        return 0;
    }

    Scheduler *sch = sched_create();
    ParsedGroup group{};
    av_dict_set(&group.format_opts, "probesize", "65536", 0);
    av_dict_set(&group.format_opts, "analyzeduration", "200000", 0);
    FileOptionContext o;
    file_option_context_init(&o, &group);
    if (mode & 1)
        o.itsoffset = -5000000;
    opt_copyts = (mode & 2) ? 1 : 0;

    int ret = input_file_open_io(&o, "fuzz", sch, pb);
    if (ret >= 0) {
        InputFile *f = input_files[nb_input_files - 1];
        if (mode & 4)
            f->effective_start = 1000000;
        if (mode & 8) {
            f->loop_duration = 90000;
            f->loop_duration_tb = AVRational{1, 90000};
        }
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream *ist = f->streams[i];
            ist->unused = 0;
            if (mode & 16)
                ist->timestamp_scale = (mode & 32) ? 1e12 : 0.5;
            if (mode & 64)
                ist->framerate = AVRational{25, 1};
        }
        AVPacket *pkt = av_packet_alloc();
        for (int n = 0; pkt && n < 2000 && av_read_frame(f->ctx, pkt) >= 0; n++) {
            if (pkt->stream_index < f->nb_streams) {
                pkt->time_base = f->ctx->streams[pkt->stream_index]->time_base;
                ts_fixup(f, f->streams[pkt->stream_index], pkt);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    file_option_context_release(&o);
    av_dict_free(&group.format_opts);
    for (int i = 0; i < nb_input_files; i++)
        input_file_close(&input_files[i]);
    av_freep(&input_files);
    nb_input_files = 0;
    // Tile grids of the input made their assembling graphs.
    for (int i = 0; i < nb_filtergraphs; i++)
        filtergraph_free(&filtergraphs[i]);
    av_freep(&filtergraphs);
    nb_filtergraphs = 0;
    sched_destroy(&sch);
    if (pb)
        av_freep(&pb->buffer);
    avio_context_free(&pb);
    opt_copyts = 0;
    return 0;
}
