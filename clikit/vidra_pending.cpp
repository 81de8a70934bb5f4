// vidra: stand-ins for the stage functions the option driver and the main
// flow call before their stages exist. Each fails clearly ("<what>: not
// built yet", AVERROR(ENOSYS)) so a command line that needs it ends with a
// non-zero status. A stage that lands deletes its block here.
#include "clikit/vidra_core.h"

namespace {

[[maybe_unused]] int not_built(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s: not built yet\n", what);
    return AVERROR(ENOSYS);
}

} // namespace

// ---- stats_files_close, vstats_file (vidra_enc.cpp) -----------------------
FILE *vstats_file = nullptr;
void stats_files_close() {}
