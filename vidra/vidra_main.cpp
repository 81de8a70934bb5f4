// vidra's main flow (vidra_main): parse and open everything, run the
// scheduler while printing progress and reading keys, finish the outputs
// and map the outcome to the exit status.
#define VD_SOURCE_PATH "clikit/vidra"
#include "clikit/opt_common.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_main.h"
#include "vidra/vidra_main_internal.h"
#include "vidra/vidra_sched.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

// Runs the scheduler to its end; the halt's result merged with the trailers'.
int transcode(Scheduler *sch)
{
    print_stream_mapping();

    // From the first signal on nothing more is read; what was read still
    // reaches the outputs.
    sched_set_stop_flag(sch, &received_nb_signals);
    transcode_init_done.store(1);
    int ret = sched_launch(sch);
    if (ret < 0)
        return ret;

    if (opt_stdin)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");

    int64_t timer_start = av_gettime_relative();
    int64_t transcode_ts = 0;
    while (!sched_wait_period(sch, opt_stats_period, &transcode_ts)) {
        int64_t cur_time = av_gettime_relative();
        if (received_nb_signals.load())
            break;
        if (opt_stdin && check_keyboard_interaction(cur_time) < 0)
            break;
        print_report(0, timer_start, cur_time, transcode_ts);
    }

    ret = sched_halt(sch, &transcode_ts);

    // Every trailer is written; the first failure counts unless the run
    // already failed.
    for (int i = 0; i < nb_output_files; i++) {
        int err = of_write_trailer(output_files[i]);
        if (err < 0 && (ret == 0 || ret == AVERROR_EOF))
            ret = err;
    }
    if (ret == AVERROR_EOF)
        ret = 0;

    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    print_report(1, timer_start, av_gettime_relative(), transcode_ts);
    return ret;
}

void cleanup()
{
    if ((opt_print_graphs || opt_print_graphs_file) && nb_output_files > 0)
        print_execution_graph_and_release(filtergraphs, nb_filtergraphs, input_files,
                                          nb_input_files, output_files, nb_output_files);

    if (opt_benchmark) {
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%lldKiB\n",
               static_cast<long long>(ru.ru_maxrss));
    }

    for (int i = 0; i < nb_filtergraphs; i++)
        filtergraph_free(&filtergraphs[i]);
    av_freep(&filtergraphs);
    nb_filtergraphs = 0;
    for (int i = 0; i < nb_output_files; i++)
        of_free(&output_files[i]);
    av_freep(&output_files);
    nb_output_files = 0;
    for (int i = 0; i < nb_input_files; i++)
        input_file_close(&input_files[i]);
    av_freep(&input_files);
    nb_input_files = 0;
    for (int i = 0; i < nb_decoders; i++)
        decoder_free(&decoders[i]);
    av_freep(&decoders);
    nb_decoders = 0;

    if (vstats_file) {
        if (std::fclose(vstats_file))
            av_log(nullptr, AV_LOG_ERROR,
                   "Error closing vstats file, loss of information possible: %s\n",
                   std::strerror(errno));
        vstats_file = nullptr;
    }
    av_freep(&opt_vstats_filename);
    stats_files_close();
    hwdev_release_all();

    av_freep(&opt_filter_nbthreads);
    av_freep(&opt_print_graphs_file);
    av_freep(&opt_print_graphs_format);
    avio_closep(&opt_progress_avio);

    free_lib_opts();
    avformat_network_deinit();
}

// The status the process can report: 8 bits on POSIX, so a failure whose
// low byte is 0 would read as success; it becomes 1.
int process_status(int status)
{
    if (status != 0 && (status & 0xff) == 0)
        return 1;
    return status;
}

} // namespace

int vidra_main(int argc, char **argv)
{
    restrict_dll_search();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, vidra_options);
    avdevice_register_all();
    avformat_network_init();
    print_banner(argc, argv, vidra_options);

    int status = 0;
    int ret = 0;
    ProcessTimes start{};
    Scheduler *sch = sched_create();
    if (!sch) {
        status = AVERROR(ENOMEM);
        goto finish;
    }

    ret = vidra_parse_options(argc, argv, sch);
    if (ret < 0) {
        // A signal while the files were opened ends the opening with
        // AVERROR_EXIT; that is no success.
        status = received_nb_signals.load() ? 255 : ret == AVERROR_EXIT ? 0 : ret;
        goto finish;
    }

    if (nb_output_files <= 0) {
        if (nb_input_files > 0) {
            av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        } else {
            show_usage();
            av_log(nullptr, AV_LOG_WARNING,
                   "Use -h to get full help or, even better, run 'man %s'\n", tool_name);
        }
        status = 1;
        goto finish;
    }

    start = current_process_times();
    update_benchmark(nullptr);

    ret = transcode(sch);
    if (ret < 0) {
        status = received_nb_signals.load()      ? 255
                 : ret == VIDRA_ERROR_RATE_EXCEEDED ? 69
                 : ret == AVERROR_EXIT              ? 0
                                                    : ret;
    } else {
        if (opt_benchmark) {
            ProcessTimes now = current_process_times();
            av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
                   (now.user_usec - start.user_usec) / 1000000.0,
                   (now.sys_usec - start.sys_usec) / 1000000.0,
                   (now.real_usec - start.real_usec) / 1000000.0);
        }
        status = received_nb_signals.load() ? 255 : 0;
    }

finish:
    cleanup();

    if (received_sigterm.load())
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n",
               received_sigterm.load());
    else if (status && transcode_init_done.load())
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");

    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    main_finished.store(1);
    sched_destroy(&sch);

    // Informational options print through a callback that shows every
    // level; these lines stay verbose-only there too.
    if (av_log_get_level() >= AV_LOG_VERBOSE) {
        av_log(nullptr, AV_LOG_VERBOSE, "\n");
        av_log(nullptr, AV_LOG_VERBOSE, "Exiting with exit code %d\n", status);
    }
    term_exit();
    return process_status(status);
}
