// vidra: stand-ins for the stage functions the option driver and the main
// flow call before their stages exist. Each fails clearly ("<what>: not
// built yet", AVERROR(ENOSYS)) so a command line that needs it ends with a
// non-zero status. A stage that lands deletes its block here.
#include "clikit/vidra_core.h"

namespace {

int not_built(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s: not built yet\n", what);
    return AVERROR(ENOSYS);
}

} // namespace

// ---- print_execution_graph_and_release (vidra_graphprint.cpp) -------------
int print_execution_graph_and_release(FilterGraph **, int, InputFile **, int, OutputFile **, int)
{
    return not_built("execution graph printing");
}

