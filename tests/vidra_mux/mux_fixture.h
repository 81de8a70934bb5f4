// Output files and input format contexts built in memory for the tests of
// the output side.
#pragma once

#include "clikit/media_owners.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"

#include <memory>

namespace test_support {

struct OutputFileDeleter {
    void operator()(OutputFile *of) const { of_free(&of); }
};
using OutputFilePtr = std::unique_ptr<OutputFile, OutputFileDeleter>;

using InputPtr = vd::FormatContextPtr;

// An output file of the given format with streams of the given types; each
// stream may be fed by the matching stream of `in` (same index).
inline OutputFilePtr make_output(const char *format, std::initializer_list<AVMediaType> types,
                                 const AVFormatContext *in = nullptr)
{
    OutputFilePtr of(output_file_alloc(0));
    if (avformat_alloc_output_context2(&of->fc, nullptr, format, nullptr) < 0)
        return nullptr;
    for (AVMediaType t : types) {
        OutputStream *ost = output_stream_alloc(of.get(), t);
        ost->st = avformat_new_stream(of->fc, nullptr);
        ost->st->codecpar->codec_type = t;
        if (in && unsigned(ost->index) < in->nb_streams)
            ost->ist_st = in->streams[ost->index];
    }
    return of;
}

inline InputPtr make_input(std::initializer_list<AVMediaType> types)
{
    InputPtr fc(avformat_alloc_context());
    for (AVMediaType t : types) {
        AVStream *st = avformat_new_stream(fc.get(), nullptr);
        st->codecpar->codec_type = t;
    }
    return fc;
}

// Appends a chapter in milliseconds.
inline void add_chapter(AVFormatContext *fc, int64_t id, int64_t start_ms, int64_t end_ms,
                        const char *title = nullptr)
{
    auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    ch->id = id;
    ch->time_base = AVRational{1, 1000};
    ch->start = start_ms;
    ch->end = end_ms;
    if (title)
        av_dict_set(&ch->metadata, "title", title, 0);
    int nb = int(fc->nb_chapters);
    if (av_dynarray_add_nofree(&fc->chapters, &nb, ch) < 0)
        std::abort();
    fc->nb_chapters = unsigned(nb);
}

inline std::string meta(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<none>";
}

} // namespace test_support
