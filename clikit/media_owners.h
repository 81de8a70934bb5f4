// Owners of the media libraries' objects: std::unique_ptr with the library's
// own free function, so that every error path releases what it holds.
#pragma once

#include "clikit/media_libs.h"

#include <memory>

namespace vd {

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct CodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct DictFree {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
struct BprintFree {
    void operator()(AVBPrint *bp) const { av_bprint_finalize(bp, nullptr); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

inline FramePtr make_frame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr make_packet() { return PacketPtr(av_packet_alloc()); }

} // namespace vd
