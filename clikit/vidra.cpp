// vidra: entry point.
#include "clikit/opt_common.h"

#include <cstdio>
#include <iterator>

const char *const tool_name = "vidra";
const int tool_first_year = 2000;

namespace {

const OptionEntry options[] = {
    CLIKIT_COMMON_OPTIONS,
    {},
};

const OptionGroupKind group_kinds[] = {
    {"output url", nullptr, OPTF_OUTPUT},
    {"input url", "i", OPTF_INPUT},
    {"loopback decoder", "dec", OPTF_DECODER},
};

void show_usage()
{
    av_log(nullptr, AV_LOG_INFO, "Universal media converter\n");
    av_log(nullptr, AV_LOG_INFO,
           "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

} // namespace

void print_tool_help(const char *, const char *)
{
    show_usage();
    print_option_help_rows(options, "Print help / information / capabilities:", OPTF_EXIT, 0);
    print_option_help_rows(options, "Global options (affect whole program instead of just one file):",
                           0, OPTF_EXIT | OPTF_PER_FILE);
}

int main(int argc, char **argv)
{
    restrict_dll_search();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, options);
    avdevice_register_all();
    avformat_network_init();
    print_banner(argc, argv, options);

    SplitCmdline split{};
    int ret = split_cmdline_groups(&split, argc, argv, options, group_kinds,
                                   static_cast<int>(std::size(group_kinds)));
    if (ret >= 0)
        ret = apply_group_options(nullptr, &split.global_group, options);
    if (ret >= 0) {
        av_log(nullptr, AV_LOG_FATAL, "%s: conversion is not built yet\n", tool_name);
        ret = 1;
    }
    free_split_cmdline(&split);
    free_lib_opts();
    avformat_network_deinit();
    return ret == AVERROR_EXIT ? 0 : ret;
}
