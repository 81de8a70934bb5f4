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

// Format contexts, buffer references and filter graphs (the tests' fixtures
// and readers hold them too). A format context is freed as it was made: one
// built by hand or for output with avformat_free_context (an output's file,
// when the muxer has one, closed first), an opened input with
// avformat_close_input.
struct FormatContextFree {
    void operator()(AVFormatContext *s) const { avformat_free_context(s); }
};
struct InputFormatClose {
    void operator()(AVFormatContext *s) const { avformat_close_input(&s); }
};
struct OutputFormatClose {
    void operator()(AVFormatContext *s) const
    {
        if (s && s->pb && !(s->oformat->flags & AVFMT_NOFILE))
            avio_closep(&s->pb);
        avformat_free_context(s);
    }
};
struct BufferUnref {
    void operator()(AVBufferRef *b) const { av_buffer_unref(&b); }
};
struct FilterGraphFree {
    void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatClose>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatClose>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFree>;

} // namespace vd
