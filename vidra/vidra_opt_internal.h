// vidra: the handlers of the option table's function rows (vidra_opt_handlers.cpp,
// vidra_opt_presets.cpp, vidra_hw.cpp), for the table in vidra_opt.cpp and the tests;
// the input-timing helpers, the global group's context and the group kinds the
// option files share.
#pragma once

#include "vidra/vidra_core.h"

int opt_map(void *optctx, const char *opt, const char *arg);
int opt_recording_timestamp(void *optctx, const char *opt, const char *arg);
int opt_data_frames(void *optctx, const char *opt, const char *arg);
int opt_progress(void *optctx, const char *opt, const char *arg);
int opt_timelimit(void *optctx, const char *opt, const char *arg);
int opt_target(void *optctx, const char *opt, const char *arg);
int opt_set_abort_on(void *optctx, const char *opt, const char *arg);
int opt_qscale(void *optctx, const char *opt, const char *arg);
int opt_profile(void *optctx, const char *opt, const char *arg);
int opt_filter_threads(void *optctx, const char *opt, const char *arg);
int opt_filter_complex(void *optctx, const char *opt, const char *arg);
int opt_filter_complex_script(void *optctx, const char *opt, const char *arg);
int opt_set_stats_period(void *optctx, const char *opt, const char *arg);
int opt_attach(void *optctx, const char *opt, const char *arg);
int opt_video_frames(void *optctx, const char *opt, const char *arg);
int opt_video_codec(void *optctx, const char *opt, const char *arg);
int opt_timecode(void *optctx, const char *opt, const char *arg);
int opt_vstats(void *optctx, const char *opt, const char *arg);
int opt_vstats_file(void *optctx, const char *opt, const char *arg);
int opt_video_filters(void *optctx, const char *opt, const char *arg);
int opt_old2new(void *optctx, const char *opt, const char *arg);
int opt_streamid(void *optctx, const char *opt, const char *arg);
int opt_bitrate(void *optctx, const char *opt, const char *arg);
int show_hwaccels(void *optctx, const char *opt, const char *arg);
int opt_audio_frames(void *optctx, const char *opt, const char *arg);
int opt_audio_qscale(void *optctx, const char *opt, const char *arg);
int opt_audio_codec(void *optctx, const char *opt, const char *arg);
int opt_audio_filters(void *optctx, const char *opt, const char *arg);
int opt_subtitle_codec(void *optctx, const char *opt, const char *arg);
int opt_sdp_file(void *optctx, const char *opt, const char *arg);
// True for the rows whose handlers take the GlobalOptionContext (they may
// only be applied to the global group).
bool option_acts_on_global_group(const OptionEntry *row);
int opt_preset(void *optctx, const char *opt, const char *arg);
int opt_data_codec(void *optctx, const char *opt, const char *arg);
int opt_qsv_device(void *optctx, const char *opt, const char *arg);
int opt_init_hw_device(void *optctx, const char *opt, const char *arg);
int opt_set_filter_hw_device(void *optctx, const char *opt, const char *arg);
int opt_adrift_threshold(void *optctx, const char *opt, const char *arg);
int opt_qphist(void *optctx, const char *opt, const char *arg);
int opt_vsync(void *optctx, const char *opt, const char *arg);

// Feeds one option back through the table into the same context, as if typed.
int parse_option(void *optctx, const char *opt, const char *arg);

// The parts of the input files the option code reads (vidra_opt_inputs.cpp).
// Format context of an open input file (index < nb_input_files).
AVFormatContext *input_file_context(int file_index);
// The stream's user discard setting (AVDISCARD_ALL: disabled by -vn/-an/...).
int input_stream_user_discard(int file_index, int stream_index);
// Start-time correction and -isync over every input file, run by the driver
// once every file is open: copy each InputFile into an InputTiming, run
// input_timing_correct / input_timing_sync, copy effective_start and
// timestamp_offset back.
int correct_input_start_times();
int apply_sync_offsets();

// The input files as the option code reads them; tests replace the view.
struct InputFilesView {
    int (*count)();
    AVFormatContext *(*context)(int file_index);
    int (*user_discard)(int file_index, int stream_index);
};
extern InputFilesView input_files_view;  // the real input_files by default

// What the start-time correction and -isync read and write of one input.
struct InputTiming {
    AVFormatContext *ctx;
    int64_t start_time;        // -ss (after -sseof), microseconds, AV_NOPTS_VALUE = none
    int64_t user_offset;       // -itsoffset, microseconds
    int32_t sync_reference;    // -isync, -1 = none
    int64_t effective_start;   // out: the start time corrected over the used streams
    int64_t timestamp_offset;  // in/out: added to every packet timestamp
};
// effective_start of every input; where inputs with discontinuous
// timestamps start later than their container says, timestamp_offset too.
void input_timing_correct(InputTiming *files, int nb_files);
// -isync: offsets of inputs synced to a reference input. 0 or AVERROR(EINVAL).
int input_timing_sync(InputTiming *files, int nb_files);

// ---- vidra_opt_driver.cpp, vidra_opt.cpp -------------------------------------

// Context of the global group.
struct GlobalOptionContext {
    Scheduler *sch;
    char **filtergraphs;     // -filter_complex descriptions (owned), command-line order
    int32_t nb_filtergraphs;
};
static_assert(std::is_standard_layout_v<GlobalOptionContext>);

// The three group kinds ("output url", "input url", "loopback decoder").
extern const OptionGroupKind vidra_group_kinds[];
inline constexpr int VIDRA_NB_GROUP_KINDS = 3;
