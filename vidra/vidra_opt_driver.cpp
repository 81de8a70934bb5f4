// vidra: the option driver, which turns the command line into open input
// and output files, loopback decoders and bound filtergraphs, all
// registered with the scheduler before it starts.
#define VD_SOURCE_PATH "clikit/vidra_opt_driver"
#include "vidra/vidra_opt_internal.h"

namespace {

using FileOpener = int (*)(FileOptionContext *o, const char *arg, Scheduler *sch);

int open_input(FileOptionContext *o, const char *arg, Scheduler *sch)
{
    return input_file_open(o, arg, sch);
}
int open_output(FileOptionContext *o, const char *arg, Scheduler *sch)
{
    return output_file_open(o, arg, sch);
}
int open_decoder(FileOptionContext *o, const char *arg, Scheduler *sch)
{
    return loopback_decoder_create(o, arg, sch);
}

// Every group of one kind, in command-line order.
int open_files(ParsedGroupList *l, const char *inout, Scheduler *sch, FileOpener open_file)
{
    for (int i = 0; i < l->nb_groups; i++) {
        ParsedGroup *g = &l->groups[i];
        FileOptionContext o;
        file_option_context_init(&o, g);

        int ret = apply_group_options(&o, g, vidra_options);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", inout, g->arg);
            file_option_context_release(&o);
            return ret;
        }

        av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", inout, g->arg);
        ret = open_file(&o, g->arg, sch);
        file_option_context_release(&o);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", inout, g->arg);
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

} // namespace

int vidra_parse_options(int argc, char **argv, Scheduler *sch)
{
    GlobalOptionContext go{sch, nullptr, 0};
    SplitCmdline octx{};
    const char *errmsg = nullptr;

    int ret = split_cmdline_groups(&octx, argc, argv, vidra_options, vidra_group_kinds,
                                   VIDRA_NB_GROUP_KINDS);
    if (ret < 0) {
        errmsg = "splitting the argument list";
        goto fail;
    }

    ret = apply_group_options(&go, &octx.global_group, vidra_options);
    if (ret < 0) {
        errmsg = "parsing global options";
        goto fail;
    }

    // The handlers go in only now that the global options (-nostdin,
    // -loglevel ...) are applied.
    term_init();

    for (int i = 0; i < go.nb_filtergraphs; i++) {
        ret = filtergraph_create(nullptr, &go.filtergraphs[i], sch, nullptr);
        go.filtergraphs[i] = nullptr;  // taken over, also on failure
        if (ret < 0) {
            errmsg = "";
            goto fail;
        }
    }

    {
        // Inputs first, then outputs, then loopback decoders; the lists are
        // in the order of vidra_group_kinds (output, input, decoder).
        struct Step {
            int kind;
            const char *inout;
            FileOpener open;
            const char *error;
        };
        static const Step steps[] = {
            {1, "input", open_input, "opening input files"},
            {0, "output", open_output, "opening output files"},
            {2, "decoder", open_decoder, "creating loopback decoders"},
        };
        for (const Step &step : steps) {
            ret = open_files(&octx.group_lists[step.kind], step.inout, sch, step.open);
            if (ret < 0) {
                errmsg = step.error;
                goto fail;
            }
        }
    }

    ret = filtergraphs_bind_all();
    if (ret < 0) {
        errmsg = "binding filtergraph inputs/outputs";
        goto fail;
    }

    correct_input_start_times();
    ret = apply_sync_offsets();
    if (ret < 0) {
        errmsg = "";
        goto fail;
    }

fail:
    for (int i = 0; i < go.nb_filtergraphs; i++)
        av_freep(&go.filtergraphs[i]);
    av_freep(&go.filtergraphs);
    free_split_cmdline(&octx);
    if (ret < 0 && ret != AVERROR_EXIT)
        av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", errmsg ? errmsg : "",
               vd::err_text(ret).c_str());
    return ret;
}
