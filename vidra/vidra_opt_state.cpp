// vidra: the program-wide option variables with their defaults and the
// converter's object lists.
#include "vidra/vidra_core.h"

// Defines the converter's global option values and object arrays with the defaults that hold until
// an option changes them. The arrays start as null with a count of zero, so a loop over a count
// does nothing before the first object is added.
int opt_y = 0;
int opt_n = 0;
int opt_ignore_unknown = 0;
int opt_copy_unknown = 0;
int opt_recast_media = 0;
int opt_benchmark = 0;
int opt_benchmark_all = 0;
int opt_stdin = 1;
int opt_dump = 0;
int opt_hex = 0;
float opt_frame_drop_threshold = 0;
int opt_copyts = 0;
int opt_start_at_zero = 0;
int opt_copytb = -1;
float opt_dts_delta_threshold = 10.0f;
float opt_dts_error_threshold = 3600.0f * 30;
int opt_xerror = 0;
int opt_filter_buffered_frames = 0;
int opt_filter_complex_threads = 0;
int opt_print_graphs = 0;
char *opt_print_graphs_file = nullptr;
char *opt_print_graphs_format = nullptr;
int opt_auto_conversion_filters = 1;
// Three states: 0 turns the status line off except for the last report, 1 prints it even below the
// info log level, and -1 leaves it to the log level.
int opt_stats = -1;
int opt_debug_ts = 0;
float opt_max_error_rate = 2.0f / 3;
int opt_vstats_version = 2;
// In microseconds, so half a second between reports.
int64_t opt_stats_period = 500000;
AVIOContext *opt_progress_avio = nullptr;
char *opt_vstats_filename = nullptr;
char *opt_filter_nbthreads = nullptr;
int opt_abort_on = 0;
int opt_video_sync_method = FPS_MODE_AUTO;
HwDeviceEntry *opt_filter_hw_device = nullptr;

InputFile **input_files = nullptr;
int nb_input_files = 0;
OutputFile **output_files = nullptr;
int nb_output_files = 0;
FilterGraph **filtergraphs = nullptr;
int nb_filtergraphs = 0;
Decoder **decoders = nullptr;
int nb_decoders = 0;

