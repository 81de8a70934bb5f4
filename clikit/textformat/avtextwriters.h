// Text writers: where a text-format context's output goes. Three writers
// exist: a library I/O context or file (tw_avio.cpp), a caller's growing
// text buffer (tw_buffer.cpp) and standard output (tw_stdout.cpp).
//
// The caller creates a writer context, hands it to avtext_open_context and
// closes it with avtextwriter_close_context; it must outlive every use by
// the text context.
#pragma once

#include <cstdarg>
#include <type_traits>

#include "clikit/media_libs.h"

struct AVTextWriterContext;

// A writer (static record).
struct AVTextWriter {
    const AVClass *priv_class;  // options of the private data, or null
    int priv_size;              // size of the private data, allocated zeroed
    const char *name;
    int (*init)(AVTextWriterContext *wctx);    // may be null
    int (*uninit)(AVTextWriterContext *wctx);  // may be null; its result is the close result
    void (*write_char)(AVTextWriterContext *wctx, int ch);
    void (*write_string)(AVTextWriterContext *wctx, const char *text);
    void (*write_vprintf)(AVTextWriterContext *wctx, const char *fmt, va_list vl);
};

// An open writer.
struct AVTextWriterContext {
    const AVClass *av_class;     // "AVTextWriterContext"; item name: the writer's name
    const AVTextWriter *writer;
    void *priv;                  // writer's private data (first field: its priv_class)
};
static_assert(std::is_standard_layout_v<AVTextWriterContext>);
static_assert(std::is_standard_layout_v<AVTextWriter>);

extern const AVTextWriter avtextwriter_avio;
extern const AVTextWriter avtextwriter_buffer;
extern const AVTextWriter avtextwriter_stdout;

// 0, or a negative error (AVERROR(EINVAL) for null arguments).
int avtextwriter_open_context(AVTextWriterContext **pwctx, const AVTextWriter *writer);
// The writer's uninit result, 0, or AVERROR(EINVAL) for a null context;
// clears *pwctx.
int avtextwriter_close_context(AVTextWriterContext **pwctx);

// Opens the named file (any I/O URL) for writing; closed with the writer.
int avtextwriter_create_file(AVTextWriterContext **pwctx, const char *output_filename);
// Writes into the caller's I/O context, closed with the writer when
// close_on_uninit is set.
int avtextwriter_create_avio(AVTextWriterContext **pwctx, AVIOContext *avio_ctx, int close_on_uninit);
// Appends to the caller's buffer, which stays the caller's.
int avtextwriter_create_buffer(AVTextWriterContext **pwctx, AVBPrint *buffer);
int avtextwriter_create_stdout(AVTextWriterContext **pwctx);
