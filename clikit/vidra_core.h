// vidra: the records the converter's stages share, and the functions one stage
// file calls in another. Declarations are grouped by the file that defines them.
// Every record the media libraries log through or set options on starts with
// its `const AVClass *` and is followed by a standard-layout check; every field
// that another thread reads while the scheduler runs says which thread writes it.
#pragma once

#include "clikit/cmdutils.h"
#include "clikit/media_libs.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

// ---------------------------------------------------------------------------
// vidra_opt.cpp, vidra_opt_*.cpp: option contexts, option table, driver
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra.cpp: main flow, signals, keyboard, packet and frame private data
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_hw.cpp: hardware devices
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_demux.cpp: input files, input streams, input stream groups
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_dec.cpp: decoders
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_filter*.cpp: filtergraphs
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_enc.cpp: encoders, statistics
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// vidra_mux_init.cpp, vidra_mux.cpp: output files and streams, muxing, progress
// ---------------------------------------------------------------------------
// Files: vidra_mux_init.cpp (output streams), vidra_mux_init_file.cpp (output
// files, stream maps, attachments, sync queues), vidra_mux_init_meta.cpp
// (metadata, chapters, programs, dispositions, key-frame lists), vidra_mux.cpp
// (muxer task, header, trailer, SDP, release), vidra_progress.cpp (status line
// and -progress blocks).

struct Encoder;
struct FilterGraph;
struct InputStream;
struct OutputFilter;
struct OutputFile;
struct Scheduler;
struct StatsWriter;
struct StreamSyncQueue;

// How an encoder forces key frames (filled while the output file is opened,
// applied by the encoder).
enum KeyframeForcingMode : int32_t {
    KF_MODE_NONE = 0,       // nothing forced (or only the list below)
    KF_MODE_EXPR = 1,       // an expression decides per frame
    KF_MODE_SOURCE = 2,     // where the source had key frames
    KF_MODE_SCENE = 3,      // where scene-change metadata says so
};

enum KeyframeExprVar : int32_t {
    FKF_N = 0,
    FKF_N_FORCED,
    FKF_PREV_FORCED_N,
    FKF_PREV_FORCED_T,
    FKF_T,
    FKF_NB,
};

struct KeyframeForcing {
    KeyframeForcingMode mode;
    int64_t ref_pts;                 // AV_NOPTS_VALUE at creation
    int64_t *pts;                    // sorted ascending, microseconds (av_malloc'd)
    int32_t nb_pts;
    int32_t index;                   // next entry of pts to use
    AVExpr *pexpr;
    double expr_const_values[FKF_NB];
    int32_t dropped_keyframe;
};
static_assert(std::is_standard_layout_v<KeyframeForcing>);

// One output stream; owned by its OutputFile.
struct OutputStream {
    const AVClass *av_class;
    int32_t type;                    // enum AVMediaType
    OutputFile *file;
    int32_t index;                   // = st->index
    InputStream *ist;                // feeding input stream, or null
    AVStream *st;
    const AVStream *ist_st;          // container stream of ist (null without ist)
    Encoder *enc;                    // null for stream copy and attachments
    int32_t top_field_first;
    int32_t bitexact;
    int32_t bits_per_raw_sample;
    AVRational display_aspect;
    KeyframeForcing kf;
    char *passlog_prefix;
    FILE *logfile;
    FilterGraph *simple_graph;
    OutputFilter *filter;
    char *attachment_path;
    // Written by the muxer thread, read by the progress report.
    std::atomic<uint64_t> packets_written;
    // Written by the encoder thread, read by the progress report.
    std::atomic<int32_t> quality;
    StatsWriter *stats_enc_pre;
    StatsWriter *stats_enc_post;
    int32_t fix_sub_duration_heartbeat;
    AVCodecParameters *source_params;
    char log_name[32];
    AVBSFContext *bsf_ctx;
    AVPacket *bsf_pkt;
    AVPacket *pkt;
    StatsWriter *stats;              // -stats_mux_pre
    int32_t sch_idx;
    int32_t sch_idx_enc;
    int32_t sch_idx_src;
    int32_t mux_sync_index;
    int64_t max_frames;
    int64_t copy_start_ts;
    int64_t last_written_dts;
    int64_t source_duration;
    AVRational source_duration_tb;
    // Muxing runtime (muxer thread only).
    uint64_t bytes_muxed;
    int64_t ts_rescale_delta_last;
    int32_t ended_here;              // this stream was ended by the muxer itself
    int32_t copy_initial_nonkey;
    int32_t copy_before_start;
    int32_t streamcopy_started;
    int32_t ts_drop;
    AVRational frame_rate;
    AVRational fps_cap;
    int32_t force_fps;
    const char *apad;
    // Encoder counters the trailer statistics read (set by the encoder).
    uint64_t frames_encoded;
    uint64_t samples_encoded;
    int32_t enc_first_pass;          // the encoder runs the first of two passes
};
static_assert(std::is_standard_layout_v<OutputStream>);

// One -map entry.
struct StreamMap {
    int32_t disabled;
    int32_t file_index;
    int32_t stream_index;
    char *linklabel;
    int32_t vs_type;                 // view specifier type, 0 = none
    int32_t vs_val;
};

// One output file.
struct OutputFile {
    const AVClass *av_class;
    int32_t index;
    const char *url;                 // owned copy
    OutputStream **streams;
    int32_t nb_streams;
    int64_t recording_time;          // microseconds, INT64_MAX = none
    int64_t start_time;              // microseconds, AV_NOPTS_VALUE = none
    int32_t bitexact;
    char log_name[32];
    AVFormatContext *fc;
    Scheduler *sch;
    int32_t sch_idx;
    int32_t *sch_stream_idx;
    int32_t nb_sch_stream_idx;
    AVDictionary *opts;
    AVDictionary *codec_opts_consumed;
    int64_t limit_filesize;          // bytes, INT64_MAX = none
    // Written by the muxer thread, read by the progress report.
    std::atomic<int64_t> last_filesize;
    std::atomic<int32_t> header_written;
    StreamSyncQueue *sq_mux;
    AVPacket *sq_pkt;
    // Program-wide settings copied in when the file is opened.
    int32_t xerror;
    int32_t debug_ts;
    int32_t abort_on_empty_output;
    int32_t abort_on_empty_output_stream;
};
static_assert(std::is_standard_layout_v<OutputFile>);

// Process-wide list of output files (main thread only, before and after the
// scheduler runs).
extern OutputFile **output_files;
extern int nb_output_files;
// Output files whose header has been written (read by the progress report).
extern std::atomic<int> nb_output_dumped;

// vidra_mux.cpp
// A blank output file with its class, log name and "unset" limits.
OutputFile *output_file_alloc(int index);
// A blank output stream of the type appended to of->streams (index = its
// position); no container stream yet.
OutputStream *output_stream_alloc(OutputFile *of, int type);
int mux_task(void *arg);
int mux_write_header(void *arg);
int of_stream_init(OutputFile *of, OutputStream *ost, const AVCodecContext *enc_ctx);
int of_write_trailer(OutputFile *of);
int64_t of_filesize(OutputFile *of);
void of_free(OutputFile **pof);
int print_sdp(const char *filename);
const char *output_stream_log_name(void *ptr);
const char *output_file_log_name(void *ptr);

// Timestamp repair before a packet is written: pts/dts in the stream's time
// base, last_dts the previous written dts (AV_NOPTS_VALUE for none). Logs on
// logctx as the muxer does; returns 0 or AVERROR(EINVAL) with xerror.
struct MuxTsFix {
    int media_type;
    int notimestamps;                // the format has no timestamps
    int ts_nonstrict;                // the format accepts equal dts
    int xerror;
};
int mux_fix_ts(void *logctx, const MuxTsFix &cfg, int64_t *pts, int64_t *dts, int64_t last_dts);

// Final statistics text of the trailer, on the file's log context.
void mux_log_final_stats(OutputFile *of);
// The "muxing overhead" text of the final line.
std::string mux_overhead_text(int64_t file_size, uint64_t total_bytes);

// vidra_mux_init_meta.cpp
int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec);
int compare_int64_ascending(const void *a, const void *b);
// Parses a -force_key_frames list ("2,chapters+1,...") against the output
// chapters into a sorted array of microseconds (av_malloc'd).
int parse_forced_keyframe_list(void *logctx, const char *list, const AVFormatContext *fc,
                               int64_t **out_pts, int *out_nb);
int parse_forced_keyframes(void *logctx, KeyframeForcing *kf, const char *value,
                           const AVFormatContext *fc);
// One input file as the metadata maps see it.
struct MetaInput {
    AVFormatContext *fc;
    int64_t ts_offset;
};
struct MetaMarks {
    int global;
    int streams;
    int chapters;
};
// One -map_metadata value; with apply 0 it only checks the specifiers and
// sets the marks.
int of_map_metadata_one(OutputFile *of, const MetaInput *inputs, int nb_inputs,
                        const char *out_spec, const char *value, MetaMarks *marks, int apply);
// Every -map_metadata value, the chapters (-map_chapters; INT_MAX = the first
// input with chapters) and the automatic metadata copies.
int of_map_metadata_and_chapters(OutputFile *of, const MetaInput *inputs, int nb_inputs,
                                 const SpecValueList *map_metadata, int map_chapters);
int of_copy_chapters(OutputFile *of, const MetaInput &in, int copy_metadata);
int of_add_program_one(OutputFile *of, int i, const char *spec);
int of_add_metadata_one(OutputFile *of, const char *out_spec, const char *value);
// Dispositions: values[i] is the -disposition of stream i or null.
int of_set_dispositions(OutputFile *of, const char *const *values);

// vidra_progress.cpp
// What one report shows; collected from the output files by the report.
struct ProgressStream {
    int file_index;
    int index;
    int type;
    int has_encoder;
    int quality;
    uint64_t packets_written;
};
struct ProgressState {
    int first_report = 1;
    int64_t last_time = -1;
    int64_t copyts_first_ts = AV_NOPTS_VALUE;
};
struct ProgressInput {
    int is_last;
    int64_t start_time_us;
    int64_t cur_time_us;
    int64_t pts;                     // microseconds or AV_NOPTS_VALUE
    int copyts;
    const ProgressStream *streams;
    int nb_streams;
    int64_t total_size;              // < 0 unknown
    int64_t dup;
    int64_t drop;
};
// Builds the status line and the -progress block (without "progress=...").
void progress_format(ProgressState &st, const ProgressInput &in, std::string &line,
                     std::string &block);
// Whether a report is due now (advances the state's clock when it is).
bool progress_due(ProgressState &st, int is_last, int stats, int have_progress,
                  int64_t cur_time_us, int64_t period_us, int headers_done);
// Prints the line (stats: -1 unset, 0 -nostats, 1 -stats) and writes the
// block with its "progress=" line to *progress, closing it after the last.
void progress_emit(const std::string &line, std::string block, int is_last, int stats,
                   AVIOContext **progress);
// The report the main loop calls after each wait and once at the end.
void print_report(int is_last, int64_t timer_start, int64_t cur_time, int64_t pts);
