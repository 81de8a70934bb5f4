// vidra output side: what the files that open output files and streams
// (vidra_mux_init*.cpp), mux them (vidra_mux.cpp) and report progress
// (vidra_progress.cpp) share among themselves, and what their tests call.
#pragma once

#include "vidra/vidra_core.h"

#include <atomic>
#include <string>

// ---- vidra_mux_init.cpp, vidra_mux_init_file.cpp -----------------------------

// vidra_mux_init.cpp: creates one output stream fed by ist, by ofilter, or
// (attachments) by nothing; *post gets it on success.
int output_stream_create(OutputFile *of, FileOptionContext *o, AVMediaType type, InputStream *ist,
                         OutputFilter *ofilter, const ViewSelection *vs, OutputStream **post);

// ---- vidra_mux_init_enc.cpp --------------------------------------------------

// Per-stream encoder settings (vidra_mux_init_enc.cpp), called by
// output_stream_create for an encoded stream, in this order.
struct EncSetupState {
    AVRational enc_tb;            // -enc_time_base, {0,0} = unset; num -1 demuxer's, -2 filter's (den 0)
    int32_t pix_fmt_kept;         // "-pix_fmt +..."
    int32_t autoscale;            // 1
    int32_t threads_given;
    int32_t threads;
    int32_t fps_mode;             // FpsMode after the decision
};
// The encoder node, the Encoder and the "/<encoder>" log-name suffix.
int encoder_register(OutputFile *of, OutputStream *ost, const AVCodec *enc);
// Codec options for the stream, -pre, statistics writers, -enc_time_base,
// then the options applied to the codec context.
int encoder_options_setup(OutputFile *of, FileOptionContext *o, OutputStream *ost,
                          AVDictionary **encoder_opts, EncSetupState *state);
// Bit-exact flag, the "encoder" tag, codec tag, -q, global header.
void encoder_common_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost);
// Video, audio and subtitle settings.
int encoder_type_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost, EncSetupState *state);
// Binds the encoder to its source: the given complex-graph output, a new
// simple filtergraph fed by ist, or (subtitles) the decoder. Links the
// encoder to the muxer stream.
int encoder_bind_source(OutputFile *of, FileOptionContext *o, OutputStream *ost, OutputFilter *ofilter,
                        const ViewSelection *vs, const EncSetupState *state);
// -pix_fmt choice against an encoder's list (null/empty list = any): the
// format to use, or AV_PIX_FMT_NONE when none fits.
enum AVPixelFormat choose_pixel_fmt(void *logctx, const AVCodec *codec, enum AVPixelFormat target,
                                    const char *requested_name, const enum AVPixelFormat *list);
// The frame-rate mode decision for a video output stream.
struct FpsModeInput {
    int mode;                     // FpsMode from -fps_mode/-vsync
    int have_rate;                // -r or -fpsmax given
    const char *format_name;      // output format name
    int format_flags;             // AVFMT_* of the output format
    int input_nb_streams;         // streams of the input file, 0 without input
    int64_t input_user_offset;    // -itsoffset of the input file
    int copyts;
};
// -> the mode, or AVERROR(EINVAL) for -r/-fpsmax with a non-CFR mode.
int fps_mode_decide(void *logctx, const FpsModeInput &in);
// Searches and applies a -pre preset file (encoder options not overwriting).
int preset_apply(void *logctx, const char *preset_name, const char *encoder_name,
                 AVDictionary **encoder_opts);

// ---- vidra_mux_init_groups.cpp -----------------------------------------------

// vidra_mux_init_groups.cpp: the -stream_group values of an output file,
// in order, once all its streams exist. 0 or a negative code that fails the
// opening of the file.
int of_add_groups(OutputFile *of, const FileOptionContext *o);

// ---- vidra_mux_init_meta.cpp -------------------------------------------------

int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec);
int compare_int64_ascending(const void *a, const void *b);
// A whole number in decimal, "0x" hexadecimal or leading-0 octal; false when
// empty, out of range or followed by anything.
bool parse_int_strict(const char *s, long long *out);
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

// ---- vidra_mux.cpp -----------------------------------------------------------

// Output files whose header has been written (read by the progress report).
extern std::atomic<int> nb_output_dumped;
// A blank output file with its class, log name and "unset" limits.
OutputFile *output_file_alloc(int index);
// A blank output stream of the type appended to of->streams (index = its
// position); no container stream yet.
OutputStream *output_stream_alloc(OutputFile *of, int type);
int mux_task(void *arg);
int mux_write_header(void *arg);
int64_t of_filesize(OutputFile *of);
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

// The latency part of the -debug_ts line from a packet's wall-clock stamps
// (LATENCY_PROBE_* order, AV_NOPTS_VALUE unset) and the time now.
std::string mux_latency_text(const int64_t *stamps, int64_t now);
// Final statistics text of the trailer, on the file's log context.
void mux_log_final_stats(OutputFile *of);
// The "muxing overhead" text of the final line.
std::string mux_overhead_text(int64_t file_size, uint64_t total_bytes);

// ---- vidra_progress.cpp ------------------------------------------------------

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
