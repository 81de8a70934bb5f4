// Fuzz target: one packet or frame side-data entry of a type picked by the
// first two bytes, with the rest of the input as its payload (any size),
// printed as xml into a buffer. The payload is copied to a buffer of exactly
// its size, so any read past it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "peekra/peekra_core.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    av_log_set_level(AV_LOG_QUIET);
    mark_section_subtree(SECTION_ID_ROOT);
    compute_print_switches();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool frame = data[0] & 1;
    const int type = data[1];
    auto *payload = static_cast<uint8_t *>(std::malloc(size - 2 ? size - 2 : 1));
    std::memcpy(payload, data + 2, size - 2);

    AVBPrint out;
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    AVTextOptions options{};
    options.key_filter = key_is_shown;
    options.show_optional_fields = 1;
    if (avtextwriter_create_buffer(&wctx, &out) >= 0 &&
        avtext_open_context(&tctx, &avtextformatter_xml, wctx, nullptr, peekra_sections,
                            PEEKRA_NB_SECTIONS, &options, nullptr) >= 0) {
        avtext_section_header(tctx, nullptr, SECTION_ID_ROOT);
        if (frame && type < AV_FRAME_DATA_VIEW_ID + 8) {
            AVFrameSideData sd{};
            sd.type = static_cast<AVFrameSideDataType>(type % (AV_FRAME_DATA_VIEW_ID + 1));
            sd.data = payload;
            sd.size = size - 2;
            AVStream st{};
            st.avg_frame_rate = {30000, 1001};
            write_frame_side_data(tctx, &sd, &st);
        } else {
            AVPacketSideData sd{payload, size - 2,
                                static_cast<AVPacketSideDataType>(type % AV_PKT_DATA_NB)};
            AVCodecParameters par{};
            par.width = 1920;
            par.height = 1080;
            write_packet_side_data(tctx, &par, &sd, SECTION_ID_PACKET_SIDE_DATA);
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
        avtext_close_context(&tctx);
    }
    avtextwriter_close_context(&wctx);
    av_bprint_finalize(&out, nullptr);
    std::free(payload);
    return 0;
}
