/*
 * Takes a command line through splitting, the global group and one file group in turn, and stops
 * at the first negative result, so that a test can check each stage by its own return value. The
 * object holds the argument text, the pointers into it and the split result together for its whole
 * life. The reset function covers the state that is not in the object: the program-wide variables
 * and the device table.
 */
#include "cli_helpers.h"

#include "clikit/opt_common.h"
#include "vidra/vidra_hw_internal.h"
#include "vidra/vidra_opt_internal.h"

namespace test_support {

ParsedLine::ParsedLine(const std::vector<std::string> &args, int kind)
{
    storage_.push_back("vidra");
    storage_.insert(storage_.end(), args.begin(), args.end());
    // Pointers are taken only after the last insertion, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (std::string &s : storage_)
        argv_.push_back(s.data());
    // The count passed below comes from storage_, so this null is not counted: {"-y", "out"} gives
    // 3 arguments and 4 pointers.
    argv_.push_back(nullptr);
    file_option_context_init(&o, nullptr);
    split_ret = split_cmdline_groups(&split_, static_cast<int>(storage_.size()), argv_.data(),
                                     vidra_options, vidra_group_kinds, VIDRA_NB_GROUP_KINDS);
    if (split_ret < 0)
        return;
    global_ret = apply_group_options(&go, &split_.global_group, vidra_options);
    // Without a group of this kind, group stays null, so a test that reads it must pass a file
    // argument.
    if (global_ret < 0 || split_.group_lists[kind].nb_groups == 0)
        return;
    group = &split_.group_lists[kind].groups[0];
    o.group = group;
    group_ret = apply_group_options(&o, group, vidra_options);
}

ParsedLine::~ParsedLine()
{
    file_option_context_release(&o);
    for (int i = 0; i < go.nb_filtergraphs; i++)
        av_freep(&go.filtergraphs[i]);
    av_freep(&go.filtergraphs);
    free_split_cmdline(&split_);
}

int ParsedLine::apply(const char *opt, const char *arg)
{
    return parse_option(&o, opt, arg);
}

void reset_program_options()
{
    opt_y = opt_n = 0;
    opt_stdin = 1;
    opt_stats = -1;
    opt_recast_media = 0;
    opt_copyts = opt_start_at_zero = 0;
    opt_benchmark = opt_benchmark_all = 0;
    opt_stats_period = 500000;
    opt_abort_on = 0;
    opt_video_sync_method = FPS_MODE_AUTO;
    // av_freep also nulls the pointer, so two resets in a row free nothing twice.
    av_freep(&opt_vstats_filename);
    av_freep(&opt_filter_nbthreads);
    avio_closep(&opt_progress_avio);
    hwdev_release_all();
    hwdev_set_creators(nullptr, nullptr);
}

} // namespace test_support
