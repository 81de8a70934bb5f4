// Owners of the media libraries' objects: std::unique_ptr with the library's
// own free function, and scope holders for objects that library calls fill
// through their address, so that every error path releases what it holds.
#pragma once

#include "clikit/media_libs.h"

#include <memory>

namespace vd {

// Scope holders. The plain pointer stays reachable for the calls that set it
// through its address (av_dict_set(&opts.d, ...), avio_open2(&file.pb, ...));
// the library releases it, or what it has become, at the end of the scope.
struct ScopedDict {
    AVDictionary *d = nullptr;
    ScopedDict() = default;
    ScopedDict(const ScopedDict &) = delete;
    ScopedDict &operator=(const ScopedDict &) = delete;
    ~ScopedDict() { av_dict_free(&d); }
};
struct ScopedIOContext {
    AVIOContext *pb = nullptr;
    ScopedIOContext() = default;
    ScopedIOContext(const ScopedIOContext &) = delete;
    ScopedIOContext &operator=(const ScopedIOContext &) = delete;
    ~ScopedIOContext() { avio_closep(&pb); }
};
// A side-data array and its length, as av_packet_side_data_to_frame grows them.
struct ScopedSideData {
    AVFrameSideData **sd = nullptr;
    int nb = 0;
    ScopedSideData() = default;
    ScopedSideData(const ScopedSideData &) = delete;
    ScopedSideData &operator=(const ScopedSideData &) = delete;
    ~ScopedSideData() { av_frame_side_data_free(&sd, &nb); }
};

// A growing text buffer (its first bytes inside the record, so it neither
// moves nor copies), finalised at the end of its scope.
class ScopedBPrint {
public:
    ScopedBPrint() { av_bprint_init(&buf_, 0, AV_BPRINT_SIZE_UNLIMITED); }
    ~ScopedBPrint() { av_bprint_finalize(&buf_, nullptr); }
    ScopedBPrint(const ScopedBPrint &) = delete;
    ScopedBPrint &operator=(const ScopedBPrint &) = delete;
    AVBPrint *get() { return &buf_; }

private:
    AVBPrint buf_;
};

// Memory of av_malloc and its kin.
struct AvFree {
    void operator()(void *p) const { av_free(p); }
};
template <class T> using AvMemPtr = std::unique_ptr<T, AvFree>;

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
