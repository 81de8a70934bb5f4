// Fuzz target: peekra probes an in-memory input (the first byte picks a
// demuxer, or lets the libraries guess), reads every packet, decodes and
// prints frames with their captured log lines and side data, and prints the
// streams and the format as json into a buffer.
#include <cstdint>

#include "fuzz/support/memory_io.h"
#include "peekra/peekra_core.h"

namespace {

// The null entry at index 0 leaves format detection to the libraries. The selector byte is taken
// modulo the nine entries, so bytes 0 and 9 both guess the format, while 1 and 10 both pick
// matroska.
const char *const demuxers[] = {nullptr, "matroska", "mpegts", "mov", "nut", "ogg", "wav", "flv", "avi"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The level is tested inside the libraries' default logger, so the callback installed next
    // still receives messages with the level at quiet.
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(capture_log_callback);
    peekra_settings.show_log = AV_LOG_DEBUG;
    peekra_settings.count_frames = 1;
    peekra_settings.show_data = 1;
    opt_show_packets(nullptr, "show_packets", nullptr);
    opt_show_frames(nullptr, "show_frames", nullptr);
    opt_show_streams(nullptr, "show_streams", nullptr);
    opt_show_format(nullptr, "show_format", nullptr);
    opt_show_programs(nullptr, "show_programs", nullptr);
    opt_show_stream_groups(nullptr, "show_stream_groups", nullptr);
    opt_show_chapters(nullptr, "show_chapters", nullptr);
    compute_print_switches();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *demuxer = demuxers[data[0] % (sizeof(demuxers) / sizeof(demuxers[0]))];
    peekra_settings.iformat = demuxer ? av_find_input_format(demuxer) : nullptr;
    test_support::MemoryInput mem{data + 1, size - 1, 0};

    const int io_size = 4096;
    auto *io_buf = static_cast<uint8_t *>(av_malloc(io_size));
    // On failure the buffer still belongs to this function, hence the explicit free below.
    AVIOContext *pb = avio_alloc_context(io_buf, io_size, 0, &mem, test_support::read_memory, nullptr, test_support::seek_memory);
    if (!pb) {
        av_free(io_buf);
        return 0;
    }
    AVBPrint out;
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    AVTextOptions options{};
    options.key_filter = key_is_shown;
    options.show_optional_fields = -1;
    // The && keeps the text context from being opened on a writer that was not created.
    if (avtextwriter_create_buffer(&wctx, &out) >= 0 &&
        avtext_open_context(&tctx, &avtextformatter_json, wctx, nullptr, peekra_sections,
                            PEEKRA_NB_SECTIONS, &options, "MD5") >= 0) {
        avtext_section_header(tctx, nullptr, SECTION_ID_ROOT);
        probe_file(tctx, "memory", nullptr, pb);
        avtext_section_footer(tctx);
        avtext_close_context(&tctx);
    }
    avtextwriter_close_context(&wctx);
    av_bprint_finalize(&out, nullptr);
    // The buffer is freed through the context, because libavformat may have replaced io_buf with
    // another allocation. avio_context_free does not free it.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    {
        // The log records are global, so they are emptied here to keep one input's lines out of
        // the next run. The braces release the lock before returning.
        std::lock_guard lock(log_records_mutex);
        clear_log_records_locked();
    }
    return 0;
}
