// Writer into a library I/O context or a file opened through one.
#define VD_SOURCE_PATH "clikit/textformat/tw_avio"
#include "clikit/textformat/avtextwriters.h"

#include <cstring>

namespace {

struct IOWriterContext {
    const AVClass *unused_class;  // no options
    AVIOContext *avio_context;
    // Non-zero means this writer owns avio_context and closes it in uninit. Otherwise the context
    // belongs to the caller.
    int close_on_uninit;
};
static_assert(std::is_standard_layout_v<IOWriterContext>);

IOWriterContext *io_priv(AVTextWriterContext *wctx)
{
    return static_cast<IOWriterContext *>(wctx->priv);
}

// avio_closep flushes, closes and nulls the pointer, and its result is passed on as the uninit
// result. A borrowed context is neither closed nor flushed here.
int iowriter_uninit(AVTextWriterContext *wctx)
{
    IOWriterContext *ctx = io_priv(wctx);
    int ret = 0;
    if (ctx->close_on_uninit && ctx->avio_context)
        ret = avio_closep(&ctx->avio_context);
    return ret;
}

void iowriter_w8(AVTextWriterContext *wctx, int ch)
{
    avio_w8(io_priv(wctx)->avio_context, ch);
}

// The length comes from strlen, so the terminator is not written.
void iowriter_put_str(AVTextWriterContext *wctx, const char *str)
{
    avio_write(io_priv(wctx)->avio_context, reinterpret_cast<const unsigned char *>(str), int(strlen(str)));
}

void iowriter_vprintf(AVTextWriterContext *wctx, const char *fmt, va_list vl)
{
    avio_vprintf(io_priv(wctx)->avio_context, fmt, vl);
}

} // namespace

const AVTextWriter avtextwriter_avio = {
    .priv_class = nullptr,
    .priv_size = sizeof(IOWriterContext),
    .name = "aviowriter",
    .init = nullptr,
    .uninit = iowriter_uninit,
    .write_char = iowriter_w8,
    .write_string = iowriter_put_str,
    .write_vprintf = iowriter_vprintf,
};

int avtextwriter_create_file(AVTextWriterContext **pwctx, const char *output_filename)
{
    if (!output_filename || !output_filename[0]) {
        av_log(nullptr, AV_LOG_ERROR, "The output_filename cannot be NULL or empty\n");
        return AVERROR(EINVAL);
    }

    int ret = avtextwriter_open_context(pwctx, &avtextwriter_avio);
    if (ret < 0)
        return ret;

    IOWriterContext *ctx = io_priv(*pwctx);
    ret = avio_open(&ctx->avio_context, output_filename, AVIO_FLAG_WRITE);
    // The error is logged before the close because the log call still uses the writer context.
    // close_on_uninit is not yet set, so uninit does not try to close a file that never opened.
    if (ret < 0) {
        av_log(*pwctx, AV_LOG_ERROR, "Failed to open output '%s' with error: %s\n", output_filename,
               vd::err_text(ret).c_str());
        avtextwriter_close_context(pwctx);
        return ret;
    }
    ctx->close_on_uninit = 1;
    return 0;
}

// The I/O context must not be null. Ownership passes to the writer only on success with a non-zero
// close_on_uninit. If opening the writer fails, avio_ctx is left untouched and stays with the
// caller.
int avtextwriter_create_avio(AVTextWriterContext **pwctx, AVIOContext *avio_ctx, int close_on_uninit)
{
    VD_ASSERT(avio_ctx);

    int ret = avtextwriter_open_context(pwctx, &avtextwriter_avio);
    if (ret < 0)
        return ret;

    IOWriterContext *ctx = io_priv(*pwctx);
    ctx->avio_context = avio_ctx;
    ctx->close_on_uninit = close_on_uninit;
    return 0;
}
