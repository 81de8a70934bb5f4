// Writer into a caller's growing text buffer.
#include "clikit/textformat/avtextwriters.h"

namespace {

struct BufferWriterContext {
    const AVClass *av_class;
    AVBPrint *buffer;  // the caller's
};
static_assert(std::is_standard_layout_v<BufferWriterContext>);

const AVClass bufferwriter_class = vd::make_av_class("bufferwriter");

// The pointer is set only at the end of avtextwriter_create_buffer, so the write callbacks depend
// on the writer having been created there.
AVBPrint *buffer_of(AVTextWriterContext *wctx)
{
    return static_cast<BufferWriterContext *>(wctx->priv)->buffer;
}

void bufferwriter_w8(AVTextWriterContext *wctx, int ch)
{
    av_bprintf(buffer_of(wctx), "%c", ch);
}

// The text goes through "%s", so a '%' inside it is copied and not read as a format.
void bufferwriter_put_str(AVTextWriterContext *wctx, const char *str)
{
    av_bprintf(buffer_of(wctx), "%s", str);
}

void bufferwriter_vprintf(AVTextWriterContext *wctx, const char *fmt, va_list vl)
{
    av_vbprintf(buffer_of(wctx), fmt, vl);
}

} // namespace

// With no uninit callback, this writer never finalizes the buffer. The caller does that and must
// keep the buffer alive while the writer is in use.
const AVTextWriter avtextwriter_buffer = {
    .priv_class = &bufferwriter_class,
    .priv_size = sizeof(BufferWriterContext),
    .name = "bufferwriter",
    .init = nullptr,
    .uninit = nullptr,
    .write_char = bufferwriter_w8,
    .write_string = bufferwriter_put_str,
    .write_vprintf = bufferwriter_vprintf,
};

int avtextwriter_create_buffer(AVTextWriterContext **pwctx, AVBPrint *buffer)
{
    // Null is refused before anything is opened, so *pwctx is left unchanged.
    if (!buffer)
        return AVERROR(EINVAL);
    int ret = avtextwriter_open_context(pwctx, &avtextwriter_buffer);
    if (ret < 0)
        return ret;
    static_cast<BufferWriterContext *>((*pwctx)->priv)->buffer = buffer;
    return 0;
}
