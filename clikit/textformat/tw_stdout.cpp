// Writer to standard output.
#include "clikit/textformat/avtextwriters.h"

#include <cstdio>

namespace {

// The callbacks ignore their context and write to the process-wide stdout, so all writers of this
// kind share one stream.
struct StdOutWriterContext {
    const AVClass *av_class;
};
static_assert(std::is_standard_layout_v<StdOutWriterContext>);

const AVClass stdoutwriter_class = vd::make_av_class("stdoutwriter");

void stdout_w8(AVTextWriterContext *, int ch)
{
    putchar(ch);
}

// Unlike puts, this adds no newline, and the "%s" keeps any '%' in the text literal.
void stdout_put_str(AVTextWriterContext *, const char *str)
{
    printf("%s", str);
}

void stdout_vprintf(AVTextWriterContext *, const char *fmt, va_list vl)
{
    vprintf(fmt, vl);
}

} // namespace

// There is no uninit callback, so closing the writer does not itself flush stdout.
const AVTextWriter avtextwriter_stdout = {
    .priv_class = &stdoutwriter_class,
    .priv_size = sizeof(StdOutWriterContext),
    .name = "stdoutwriter",
    .init = nullptr,
    .uninit = nullptr,
    .write_char = stdout_w8,
    .write_string = stdout_put_str,
    .write_vprintf = stdout_vprintf,
};

int avtextwriter_create_stdout(AVTextWriterContext **pwctx)
{
    return avtextwriter_open_context(pwctx, &avtextwriter_stdout);
}
