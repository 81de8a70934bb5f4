// showra: entry point.
#include "clikit/opt_common.h"

#include <csignal>
#include <cstdlib>

const char *const tool_name = "showra";
const int tool_first_year = 2003;

namespace {

const OptionEntry options[] = {
    CLIKIT_COMMON_OPTIONS,
    {},
};

extern "C" void on_stop_signal(int)
{
    std::_Exit(123);
}

} // namespace

void print_tool_help(const char *, const char *)
{
    av_log_set_callback(stdout_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple media player\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] input_file\n", tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    print_option_help_rows(options, "Main options:", 0, OPTF_ADVANCED);
    print_option_help_rows(options, "Advanced options:", OPTF_ADVANCED, 0);
}

int main(int argc, char **argv)
{
    restrict_dll_search();
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, options);
    avdevice_register_all();
    avformat_network_init();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    print_banner(argc, argv, options);

    int ret = parse_flat_cmdline(nullptr, argc, argv, options, nullptr);
    if (ret < 0) {
        free_lib_opts();
        avformat_network_deinit();
        return ret == AVERROR_EXIT ? 0 : 1;
    }
    av_log(nullptr, AV_LOG_FATAL, "%s: playback is not built yet\n", tool_name);
    free_lib_opts();
    avformat_network_deinit();
    return 1;
}
