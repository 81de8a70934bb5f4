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

// ---- filtergraph_create, filtergraphs_bind_all, filtergraph_free,
// ---- filtergraph_is_simple, filtergraph_send_command (vidra_filter*.cpp) ---
int filtergraph_create(FilterGraph **, char **graph_desc, Scheduler *, const FilterOutputSettings *)
{
    av_freep(graph_desc);  // the description passes to the call in every case
    return not_built("complex filtergraphs");
}
int filtergraphs_bind_all()
{
    // Nothing to bind while no graph can be created.
    return nb_filtergraphs ? not_built("binding filtergraphs") : 0;
}
void filtergraph_free(FilterGraph **pfg)
{
    if (pfg && *pfg)
        not_built("freeing filtergraphs");
}
int filtergraph_is_simple(const FilterGraph *)
{
    return 0;
}
void filtergraph_send_command(FilterGraph *, double, const char *, const char *, const char *, int)
{
    not_built("filtergraph commands");
}

// ---- print_execution_graph_and_release (vidra_graphprint.cpp) -------------
int print_execution_graph_and_release(FilterGraph **, int, InputFile **, int, OutputFile **, int)
{
    return not_built("execution graph printing");
}

