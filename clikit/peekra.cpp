// peekra: entry point.
#include "clikit/opt_common.h"

#include <cstdio>

const char *const tool_name = "peekra";
const int tool_first_year = 2007;

namespace {

const OptionEntry options[] = {
    CLIKIT_COMMON_OPTIONS,
    {},
};

} // namespace

void print_tool_help(const char *, const char *)
{
    av_log_set_callback(stdout_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    print_option_help_rows(options, "Main options:", 0, 0);
}

int main(int argc, char **argv)
{
    restrict_dll_search();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, options);
    avformat_network_init();
    avdevice_register_all();
    print_banner(argc, argv, options);

    int ret = parse_flat_cmdline(nullptr, argc, argv, options, nullptr);
    if (ret >= 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: probing is not built yet\n", tool_name);
        ret = AVERROR(ENOSYS);
    }
    free_lib_opts();
    avformat_network_deinit();
    return ret < 0 && ret != AVERROR_EXIT ? 1 : 0;
}
