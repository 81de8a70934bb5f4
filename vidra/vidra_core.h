// vidra: the records the converter's stages share, and the functions one stage
// file calls in another. Declarations are grouped by the file that defines them.
// Every record the media libraries log through or set options on starts with
// its `const AVClass *` and is followed by a standard-layout check; every field
// that another thread reads while the scheduler runs says which thread writes it.
#pragma once

#include "clikit/cmdutils.h"
#include "clikit/media_libs.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/time.h>
}

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------
// vidra_opt.cpp, vidra_opt_*.cpp: option contexts, option table, driver
// ---------------------------------------------------------------------------

struct Scheduler;       // vidra_sched.h
struct InputFile;       // vidra_demux.cpp
struct InputStream;     // vidra_demux.cpp
struct OutputFile;      // vidra_mux_init.cpp
struct OutputStream;    // vidra_mux_init.cpp
struct FilterGraph;     // vidra_filter*.cpp
struct FilterOutputSettings;  // vidra_filter*.cpp
struct Decoder;         // vidra_dec.cpp
struct HwDeviceEntry;   // vidra_hw.cpp

// View of a multi-view video stream chosen by a stream reference
// ("view:", "vidx:", "vpos:" suffixes); read by the decoders.
enum ViewSelectionKind : int32_t {
    VIEW_NONE = 0,
    VIEW_BY_INDEX = 1,     // the n-th view
    VIEW_BY_ID = 2,        // view id
    VIEW_BY_POSITION = 3,  // 1 left, 2 right
    VIEW_ALL = 4,
};
struct ViewSelection {
    int32_t kind;    // ViewSelectionKind
    uint32_t value;
};
static_assert(std::is_standard_layout_v<ViewSelection>);

// Frame-rate mode of a video output (-fps_mode, -vsync).
enum FpsMode : int32_t {
    FPS_MODE_AUTO = -1,
    FPS_MODE_PASSTHROUGH = 0,
    FPS_MODE_CFR = 1,
    FPS_MODE_VFR = 2,
    FPS_MODE_CFR_FROM_FIRST = 3,  // only chosen automatically
    FPS_MODE_DROP = 4,
};

// Bits of opt_abort_on.
inline constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0;
inline constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1;

// The converter's own error code: the decoders' error-rate limit was
// exceeded (exit status 69).
inline constexpr int VIDRA_ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');

// One result of -map.
struct StreamMap {
    int32_t disabled;       // set by a later negative map
    int32_t file_index;
    int32_t stream_index;
    int32_t group_index;    // stream group index when the specifier selects a group by index, else -1
    char *linklabel;        // filtergraph output label of a "[label]" map (owned), else null
    ViewSelection vs;
};
static_assert(std::is_standard_layout_v<StreamMap>);

// Options of one input file, output file or loopback decoder group. Created
// by the driver with file_option_context_init, filled by the core's group
// applier through the option table's offsets, read by the opener, released
// with file_option_context_release. Fields named after their options; a
// SpecValueList holds the per-stream values in command-line order (read them
// with the opt_match_per_stream_* readers).
struct FileOptionContext {
    ParsedGroup *group;  // codec/format/scaler/resampler dictionaries = the opener's library options

    int64_t ss;              // -ss, microseconds, AV_NOPTS_VALUE = not given
    int64_t sseof;           // -sseof, microseconds, AV_NOPTS_VALUE = not given
    int32_t seek_timestamp;
    char *f;                 // -f

    SpecValueList codec;           // -c, -codec (and -vcodec ...)
    SpecValueList channel_layout;  // -channel_layout, -ch_layout
    SpecValueList ac;
    SpecValueList ar;
    SpecValueList r;
    SpecValueList fpsmax;
    SpecValueList s;
    SpecValueList pix_fmt;

    // input
    int64_t itsoffset;       // microseconds
    int32_t stream_loop;
    int32_t re;
    float readrate;
    float readrate_catchup;
    double readrate_initial_burst;
    int32_t accurate_seek;   // 1
    int32_t thread_queue_size;
    int32_t isync;           // -1
    int32_t find_stream_info;  // 1

    SpecValueList itsscale;
    SpecValueList dump_attachment;
    SpecValueList hwaccel;
    SpecValueList hwaccel_device;
    SpecValueList hwaccel_output_format;
    SpecValueList autorotate;
    SpecValueList apply_cropping;

    // output
    StreamMap *stream_maps;
    int32_t nb_stream_maps;
    char **attachments;      // owned file names
    int32_t nb_attachments;

    int32_t map_chapters;    // INT_MAX = not given
    int64_t t;               // microseconds, INT64_MAX = no limit
    int64_t to;              // microseconds, INT64_MAX = no limit
    int64_t fs;              // bytes, INT64_MAX = no limit
    float muxpreload;        // seconds, 0
    float muxdelay;          // seconds, 0.7
    float shortest_buf_duration;  // seconds, 10.0
    int32_t shortest;
    int32_t bitexact;
    int32_t vn;
    int32_t an;
    int32_t sn;
    int32_t dn;

    AVDictionary *streamid;  // "index" -> "value" from -streamid

    SpecValueList metadata;
    SpecValueList frames;
    SpecValueList bsf;
    SpecValueList tag;
    SpecValueList sample_fmt;
    SpecValueList q;
    SpecValueList force_key_frames;
    SpecValueList fps_mode;
    SpecValueList force_fps;
    SpecValueList aspect;
    SpecValueList display_rotation;
    SpecValueList display_hflip;
    SpecValueList display_vflip;
    SpecValueList rc_override;
    SpecValueList intra_matrix;
    SpecValueList inter_matrix;
    SpecValueList chroma_intra_matrix;
    SpecValueList top;
    SpecValueList map_metadata;
    SpecValueList pre;
    SpecValueList copyinkf;
    SpecValueList copypriorss;
    SpecValueList filter;
    SpecValueList filter_script;
    SpecValueList reinit_filter;
    SpecValueList drop_changed;
    SpecValueList fix_sub_duration;
    SpecValueList fix_sub_duration_heartbeat;
    SpecValueList canvas_size;
    SpecValueList pass;
    SpecValueList passlogfile;
    SpecValueList max_muxing_queue_size;
    SpecValueList muxing_queue_data_threshold;
    SpecValueList guess_layout_max;
    SpecValueList apad;
    SpecValueList discard;
    SpecValueList disposition;
    SpecValueList program;
    SpecValueList stream_group;
    SpecValueList time_base;
    SpecValueList enc_time_base;
    SpecValueList autoscale;
    SpecValueList bits_per_raw_sample;
    SpecValueList stats_enc_pre;
    SpecValueList stats_enc_post;
    SpecValueList stats_mux_pre;
    SpecValueList stats_enc_pre_fmt;
    SpecValueList stats_enc_post_fmt;
    SpecValueList stats_mux_pre_fmt;

    int32_t preset_depth;    // nesting depth of preset files being applied
};
static_assert(std::is_standard_layout_v<FileOptionContext>);

// Context of the global group.
struct GlobalOptionContext {
    Scheduler *sch;
    char **filtergraphs;     // -filter_complex descriptions (owned), command-line order
    int32_t nb_filtergraphs;
};
static_assert(std::is_standard_layout_v<GlobalOptionContext>);

// The option table (197 rows, null-ended) and the three group kinds
// ("output url", "input url", "loopback decoder").
extern const OptionEntry vidra_options[];
extern const OptionGroupKind vidra_group_kinds[];
inline constexpr int VIDRA_NB_GROUP_KINDS = 3;

// Program-wide option variables (main thread writes them while parsing;
// read-only once the scheduler runs).
extern int opt_y;                  // -y
extern int opt_n;                  // -n
extern int opt_ignore_unknown;
extern int opt_copy_unknown;
extern int opt_recast_media;
extern int opt_benchmark;
extern int opt_benchmark_all;
extern int opt_stdin;              // 1; 0 with -nostdin (and when stdin carries media)
extern int opt_dump;
extern int opt_hex;
extern float opt_frame_drop_threshold;
extern int opt_copyts;
extern int opt_start_at_zero;
extern int opt_copytb;             // -1
extern float opt_dts_delta_threshold;  // 10.0
extern float opt_dts_error_threshold;  // 108000.0
extern int opt_xerror;
extern int opt_filter_buffered_frames;
extern int opt_filter_complex_threads;
extern int opt_print_graphs;
extern char *opt_print_graphs_file;
extern char *opt_print_graphs_format;
extern int opt_auto_conversion_filters;  // 1
extern int opt_stats;              // -1 not given, 0 -nostats, 1 -stats
extern int opt_debug_ts;
extern float opt_max_error_rate;   // 2/3
extern int opt_vstats_version;     // 2
// Set by handlers.
extern int64_t opt_stats_period;   // microseconds, 500000
extern AVIOContext *opt_progress_avio;   // -progress output or null
extern char *opt_vstats_filename;  // -vstats / -vstats_file, or null
extern char *opt_filter_nbthreads; // -filter_threads as given, or null
extern int opt_abort_on;           // ABORT_ON_FLAG_* bits
extern int opt_video_sync_method;  // FpsMode, -vsync; FPS_MODE_AUTO unless given
extern HwDeviceEntry *opt_filter_hw_device;  // -filter_hw_device, or null

// The converter's object lists. Written on the main thread before the
// scheduler starts and after it stopped; index = position.
extern InputFile **input_files;
extern int nb_input_files;
extern OutputFile **output_files;
extern int nb_output_files;
extern FilterGraph **filtergraphs;     // complex graphs
extern int nb_filtergraphs;
extern Decoder **decoders;             // loopback decoders (-dec)
extern int nb_decoders;

// Fresh context for one group: every field zero, then the defaults above.
void file_option_context_init(FileOptionContext *o, ParsedGroup *group);
// Frees every value the table stored in the context, the stream maps, the
// attachments and the stream ids.
void file_option_context_release(FileOptionContext *o);

// Per-stream readers: when values of the list match the stream, *out gets the
// last matching one (with "Multiple %s options" on logctx when several
// match); otherwise *out stays unchanged.
void opt_match_per_stream_str(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, const char **out);
void opt_match_per_stream_int(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, int *out);
void opt_match_per_stream_int64(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                AVStream *st, int64_t *out);
void opt_match_per_stream_dbl(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, double *out);
void opt_match_per_stream_group_str(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, const char **out);
void opt_match_per_stream_group_int(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, int *out);
void opt_match_per_stream_group_int64(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                      AVStreamGroup *stg, int64_t *out);
void opt_match_per_stream_group_dbl(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, double *out);
// Value of the first entry of a string list whose specifier is exactly the
// one letter mediatype ("v", "a", "s", "d"), or null.
const char *opt_match_per_type_str(const SpecValueList *sol, char mediatype);

// "Universal media converter" and the usage line, at info level.
void show_usage();

// The option driver: splits the command line, applies the global options,
// installs the signal handlers, creates the complex filtergraphs, opens the
// input, output and loopback-decoder groups, binds the filtergraphs and
// corrects the input start times. 0 or a negative code.
int vidra_parse_options(int argc, char **argv, Scheduler *sch);

// File-opener services.
// Encoder or decoder by name (or by descriptor name), of the given media type.
int find_codec(void *logctx, const char *name, enum AVMediaType type, int encoder,
               const AVCodec **codec);
// Before creating an output file: -y/-n, the "already exists" question and
// the refusal of an output that is one of the inputs. 0, AVERROR_EXIT or
// AVERROR(EINVAL).
int assert_file_overwrite(const char *filename);
// -fps_mode / -vsync text into *mode; is_global selects the -vsync rules
// (numbers accepted, stored in opt_video_sync_method).
int parse_and_set_vsync(const char *arg, int *mode, int file_idx, int st_idx, int is_global);
// View suffix at *pspec ("view:N", "view:all", "vidx:N", "vpos:left|right");
// moves *pspec past it. Kind VIEW_NONE and *pspec unchanged when none.
int view_specifier_parse(const char **pspec, ViewSelection *vs);
// Whether an input URL reads standard input ("-", "fd:", "fd:0", "pipe:...",
// "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", and the "file:" forms of
// the paths); the input opener then turns keyboard interaction off.
int url_reads_stdin(const char *url);
// Codec options of a group that no stream used: error for options of the
// wrong direction, warning for the rest.
int check_avoptions_used(const AVDictionary *opts, const AVDictionary *opts_used, void *logctx,
                         int decode);

// ---- Built by other stages, called by the driver and the main flow. -------

// vidra_demux.cpp: opens one input group; the file goes into input_files.
int input_file_open(const FileOptionContext *o, const char *filename, Scheduler *sch);
// vidra_demux.cpp: prints the input statistics, frees the file, clears *pf.
void input_file_close(InputFile **pf);
// vidra_mux_init.cpp: opens one output group; the file goes into output_files.
int output_file_open(FileOptionContext *o, const char *filename, Scheduler *sch);
// vidra_mux.cpp: writes the trailer after the scheduler stopped.
int of_write_trailer(OutputFile *of);
// vidra_mux.cpp: frees an output file and clears *pof.
void of_free(OutputFile **pof);
// vidra_mux.cpp (progress): one progress report.
void print_report(int is_last, int64_t timer_start, int64_t cur_time, int64_t pts);
// vidra_dec.cpp: opens one "-dec" group; the decoder goes into decoders.
int loopback_decoder_create(const FileOptionContext *o, const char *arg, Scheduler *sch);
// vidra_dec.cpp
void decoder_free(Decoder **pdec);
// vidra_filter*.cpp: a complex graph from a description (taken over, freed
// on failure); with out == null it is appended to filtergraphs.
int filtergraph_create(FilterGraph **out, char **graph_desc, Scheduler *sch,
                       const FilterOutputSettings *opts);
// vidra_filter*.cpp: marks a complex graph made for a stream group (a tile
// grid): when nothing consumes its output, filtergraphs_bind_all drops it.
void filtergraph_set_internal(FilterGraph *fg);
// vidra_filter*.cpp: binds every input and output of the complex graphs.
int filtergraphs_bind_all();
// vidra_filter*.cpp
void filtergraph_free(FilterGraph **pfg);
int filtergraph_is_simple(const FilterGraph *fg);
// vidra_filter*.cpp: a keyboard command for the graph's thread.
void filtergraph_send_command(FilterGraph *fg, double time, const char *target,
                              const char *command, const char *arg, int all_filters);
// vidra_graphprint.cpp: the execution graph (-print_graphs), then the page resources released.
int print_execution_graph_and_release(FilterGraph **graphs, int nb_graphs, InputFile **ifiles,
                                      int nb_ifiles, OutputFile **ofiles, int nb_ofiles);
// vidra_enc.cpp: closes the -stats_enc_pre/-stats_enc_post/-stats_mux_pre files.
void stats_files_close();
// vidra_enc.cpp: the -vstats file, once opened (null before).
extern FILE *vstats_file;

// ---------------------------------------------------------------------------
// vidra_main.cpp, vidra_main_*.cpp: main flow, signals, keyboard, benchmark,
// packet and frame private data
// ---------------------------------------------------------------------------

// Signal state: written by the signal handler, read everywhere.
extern std::atomic<int> received_sigterm;     // last signal number
extern std::atomic<int> received_nb_signals;  // signals received so far
extern std::atomic<int> transcode_init_done;  // 1 just before the scheduler is launched
extern std::atomic<int> main_finished;        // 1 just before the scheduler is freed
static_assert(std::atomic<int>::is_always_lock_free);

// Handed to every library open (inputs, outputs, progress, SDP): interrupts
// blocking I/O when received_nb_signals > transcode_init_done.
extern const AVIOInterruptCB int_cb;
int decode_interrupt_cb(void *opaque);

// Installs the handlers of SIGINT, SIGTERM, SIGHUP (and ignores SIGPIPE).
void term_init();
// Restores the terminal if the keyboard reader changed it.
void term_exit();

// Keyboard check, at most once every 100 ms: 0, or AVERROR_EXIT after "q".
// Reads standard input only when it is a terminal in the foreground or a
// pipe or socket with bytes waiting.
int check_keyboard_interaction(int64_t cur_time);
// Forgets what standard input was found to be and the last poll time (tests).
void keyboard_reset_for_tests();

// Monotonic real time and the process's user and system CPU time, in
// microseconds.
struct ProcessTimes {
    int64_t real_usec;
    int64_t user_usec;
    int64_t sys_usec;
};
ProcessTimes current_process_times();

// -benchmark_all step: with fmt, logs the user/system/real time since the
// last step; always stores the current times as the next reference.
void update_benchmark(const char *fmt, ...) av_printf_format(1, 2);

// Private data of a packet or frame (in its opaque_ref), 128 bytes.
struct FrameData {
    int64_t dts_est;          // demuxer dts estimate, microseconds
    int64_t dec_frame_num;    // -1
    int64_t dec_pts;          // AV_NOPTS_VALUE
    AVRational dec_tb;
    AVRational frame_rate_filter;
    int32_t bits_per_raw_sample;
    // Monotonic wall-clock stamps, microseconds, AV_NOPTS_VALUE until set.
    int64_t wallclock[7];     // FRAME_WALLCLOCK_* order
    AVCodecParameters *par_enc;   // owned or null
    AVFrameSideData **side_data;  // owned
    int32_t nb_side_data;
};
static_assert(std::is_standard_layout_v<FrameData>);
static_assert(sizeof(FrameData) == 128);
enum FrameWallclock : int {
    LATENCY_PROBE_DEMUX = 0,
    LATENCY_PROBE_DEC_PRE,
    LATENCY_PROBE_DEC_POST,
    LATENCY_PROBE_FILTER_PRE,
    LATENCY_PROBE_FILTER_POST,
    LATENCY_PROBE_ENC_PRE,
    LATENCY_PROBE_ENC_POST,
    LATENCY_PROBE_NB,
};

// Writable record (a shared one is copied first); null on allocation failure.
FrameData *frame_data(AVFrame *frame);
// Existing record, or a new one; never copies.
const FrameData *frame_data_c(AVFrame *frame);
FrameData *packet_data(AVPacket *pkt);
const FrameData *packet_data_c(AVPacket *pkt);

// Output streams across all output files in order (first for null; null at
// the end); the same for input streams.
// "Stream mapping:" and one line per complex-filtergraph input fed by an
// input stream and per output stream, from the two readers below.
void print_stream_mapping();

// What "Stream mapping:" shows of the n-th filtergraph input an input stream
// feeds (vidra_demux.cpp / vidra_filter*.cpp: 1 filled, 0 past the last, or
// an error).
struct InputStreamMapping {
    int file_index;
    int stream_index;
    const AVCodec *decoder;      // or null ("?")
    const char *filter_input;    // the graph input's name
    int graph_index;
    int graph_is_simple;         // simple graphs are not listed
};
int input_stream_mapping(const InputStream *ist, int n, InputStreamMapping *m);

// What "Stream mapping:" shows of one output stream (vidra_mux_init.cpp:
// 0 or an error).
struct OutputStreamMapping {
    int file_index;              // the output stream
    int stream_index;
    const char *attachment;      // -attach file name, or null
    const char *filter_output;   // the complex-graph output feeding it, or null
    int graph_index;             // that graph's index
    int in_file_index;           // the input stream copied or decoded
    int in_stream_index;
    enum AVCodecID in_codec_id;
    const AVCodec *decoder;      // or null
    enum AVCodecID out_codec_id;
    const AVCodec *encoder;      // null for stream copy
};
int output_stream_mapping(const OutputStream *ost, OutputStreamMapping *m);

// The text of the mapping lines (without the "Stream mapping:" head).
std::string stream_mapping_text(const InputStreamMapping *inputs, int nb_inputs,
                                const OutputStreamMapping *outputs, int nb_outputs,
                                int nb_complex_graphs);
// vidra_mux_init.cpp, vidra_demux_stream.cpp: the streams in file order.
OutputStream *ost_iter(OutputStream *prev);
InputStream *ist_iter(InputStream *prev);
// The filtergraph an output stream has of its own (its simple graph), or
// null; keyboard commands go to it.
FilterGraph *output_stream_filtergraph(const OutputStream *ost);

// ---------------------------------------------------------------------------
// vidra_hw.cpp: hardware devices
// ---------------------------------------------------------------------------

struct HwDeviceEntry {
    char *name;               // owned, unique in the list
    enum AVHWDeviceType type;
    AVBufferRef *device_ref;  // owned
};
static_assert(std::is_standard_layout_v<HwDeviceEntry>);

// Written on the main thread before the scheduler starts; read-only after.
extern HwDeviceEntry **hw_devices;
extern int nb_hw_devices;

// "TYPE[=NAME][:DEVICE[,KEY=VALUE...]]", "TYPE[=NAME]@SOURCE" or
// "TYPE[=NAME],KEY=VALUE...": creates and appends a device.
int hwdev_create_from_spec(const char *spec, HwDeviceEntry **dev);
// A device of a type with the default name and no options.
int hwdev_create_for_type(enum AVHWDeviceType type, const char *device, HwDeviceEntry **dev);
HwDeviceEntry *hwdev_find_by_name(const char *name);
// The device of that type when exactly one exists, else null.
HwDeviceEntry *hwdev_find_by_type(enum AVHWDeviceType type);
// The filter device's reference, or the last created one, or null (not owned).
AVBufferRef *hwdev_pick_for_filters();
// Type name and the first free number 0..999 (av_free it), or null.
char *hwdev_default_name(enum AVHWDeviceType type);
void hwdev_release_all();

// Device creation and derivation, replaceable by tests (null restores the
// library's av_hwdevice_ctx_create / av_hwdevice_ctx_create_derived).
using HwDeviceCreateFn = int (*)(AVBufferRef **ref, enum AVHWDeviceType type, const char *device,
                                 AVDictionary *opts, int flags);
using HwDeviceDeriveFn = int (*)(AVBufferRef **ref, enum AVHWDeviceType type, AVBufferRef *src,
                                 int flags);
void hwdev_set_creators(HwDeviceCreateFn create, HwDeviceDeriveFn derive);

// ---------------------------------------------------------------------------
// vidra_demux.cpp: input files, input streams, input stream groups
// ---------------------------------------------------------------------------

// Hardware acceleration asked for a decoder (-hwaccel).
enum HWAccelKind : int32_t {
    HWACCEL_KIND_NONE = 0,
    HWACCEL_KIND_AUTO = 1,
    HWACCEL_KIND_DEVICE = 2,  // one device type, hwaccel_device_type
};

// Bits of InputStream::decode_uses.
inline constexpr int IST_DECODE_FOR_OUTPUT = 1;   // decoded for an output stream
inline constexpr int IST_DECODE_FOR_FILTER = 2;   // decoded for a complex filtergraph input

struct InputStreamGroup;
struct InputFilter;  // vidra_filter*.cpp
struct SchNodeRef;   // vidra_sched.h

// One opened input. The main thread fills it in input_file_open; once the
// scheduler runs, only the file's demuxer thread touches it (the main thread
// again after the scheduler stopped).
struct InputFile {
    const AVClass *av_class;      // "InputFile", item name = log_name
    int32_t index;                // position in input_files = demuxer index in the scheduler
    AVFormatContext *ctx;         // owned
    int64_t start_time;           // -ss (after the -sseof rule), µs, AV_NOPTS_VALUE = none
    int64_t effective_start;      // driver's start-time correction, µs, AV_NOPTS_VALUE = none
    int64_t timestamp_offset;     // added to every packet timestamp, µs
    int64_t user_offset;          // -itsoffset, µs
    int32_t sync_reference;       // -isync, -1
    int32_t nb_streams;
    InputStream **streams;
    InputStreamGroup **stream_groups;
    int32_t nb_stream_groups;
    int32_t accurate_seek;
    int64_t duration_limit;       // µs, INT64_MAX = none
    int32_t loop_count;           // -stream_loop: -1 forever, 0 none
    float readrate;               // 0 = unpaced
    double readrate_initial_burst;  // seconds
    float readrate_catchup;
    int32_t known_stream_count;   // streams known at open; higher indexes are new streams
    // Looping (demuxer thread).
    int64_t loop_duration;
    AVRational loop_duration_tb;
    int64_t lowest_pts;
    AVRational lowest_pts_tb;
    int64_t highest_pts;
    AVRational highest_pts_tb;
    Scheduler *sch;
    int32_t have_audio_decoder;
    AVPacket *pkt_heartbeat;      // owned, allocated on the first sub2video binding
    int32_t read_started;         // demuxer thread
    int32_t nb_streams_used;      // streams claimed by an output or a filtergraph
    int32_t nb_streams_finished;  // demuxer thread
    int64_t wallclock_start;      // µs, monotonic, demuxer thread
    int64_t last_dts;             // µs, AV_NOPTS_VALUE
    int64_t discontinuity_offset; // µs
    int32_t packets_this_pass;    // packets sent since the last loop seek (demuxer thread)
    char log_name[32];
};
static_assert(std::is_standard_layout_v<InputFile>);

// One container stream of an input.
struct InputStream {
    const AVClass *av_class;      // "InputStream", item name = log_name
    InputFile *file;
    int32_t index;                // container stream index
    AVStream *container_stream;   // owned by the format context
    int32_t user_discard;         // AVDiscard: AVDISCARD_ALL = disabled by -vn/-an/-sn/-dn/-discard
    AVCodecParameters *params;    // owned: what decoders and stream copy use
    Decoder *decoder;             // owned
    const AVCodec *codec;         // chosen decoder or null
    int32_t decode_uses;          // IST_DECODE_* bits
    AVRational framerate;         // -r on the input, {0,0} = none
    int32_t top_field_order;      // -top, -1 = unset
    int32_t fix_sub_duration;
    InputFilter **filters;        // the filtergraph inputs it feeds
    int32_t nb_filters;
    OutputStream **outputs;
    int32_t nb_outputs;

    // Demuxer state.
    int32_t sch_stream_index;     // -1 until used
    int32_t sch_decoder_index;    // -1 until a decoder exists
    int32_t unused;               // 1 until claimed
    int32_t streamcopy_needed;
    int32_t have_sub2video;
    int32_t reinit_value;         // -reinit_filter, -1 auto
    int32_t drop_changed;
    int32_t autorotate;           // 1
    int32_t apply_cropping;       // 0 none, 1 all, 2 codec, 3 container
    int32_t display_matrix_from_options;
    // Decoder settings gathered at open for the decoder stage.
    int32_t hwaccel_kind;         // HWAccelKind
    enum AVHWDeviceType hwaccel_device_type;
    char *hwaccel_device;         // owned or null
    enum AVPixelFormat hwaccel_output_format;
    int32_t dec_bitexact;
    AVRational dec_time_base;
    AVDictionary *decoder_opts;   // owned
    double timestamp_scale;       // -itsscale, 1.0
    int32_t wrap_correction_done;
    int32_t saw_first_ts;
    int64_t initial_dts;          // µs, AV_NOPTS_VALUE until the first packet
    int64_t predicted_dts;        // µs, AV_NOPTS_VALUE until the first packet
    int64_t current_dts;          // µs
    const AVCodecDescriptor *codec_desc;
    AVBSFContext *bsf;            // owned or null
    AVFrame *decoded_params;      // owned or null
    int32_t finished;             // demuxer thread
    uint64_t nb_packets;          // demuxer thread
    uint64_t data_size;           // demuxer thread
    // Read-rate lag state (demuxer thread), µs, 0 = none.
    int64_t lag;
    int64_t resume_wallclock;
    int64_t resume_pts;
    char log_name[32];
};
static_assert(std::is_standard_layout_v<InputStream>);

// One container stream group of an input.
struct InputStreamGroup {
    const AVClass *av_class;      // "InputStreamGroup", item name = log_name
    InputFile *file;
    int32_t index;
    AVStreamGroup *container_group;
    FilterGraph *fg;              // internal graph of a tile grid, or null
    char log_name[32];
};
static_assert(std::is_standard_layout_v<InputStreamGroup>);

// Claims the stream for an output stream: decoding 0 = stream copy, 1 =
// decoded. *src = the node that feeds the consumer. 0 or a negative code.
int input_stream_use(InputStream *ist, int decoding, const ViewSelection *vs, SchNodeRef *src);
// First stream of that type, in file and stream order, that nobody uses
// and that is not disabled; null when none.
InputStream *find_unused_input_stream(enum AVMediaType type);
// Decoder of a stream: the per-stream -c name, else one with hardware
// support for hwaccel_device_type (with HWACCEL_KIND_DEVICE), else the
// default decoder of the codec id (null when none). 0 or a negative code.
int choose_input_decoder(const FileOptionContext *o, InputFile *f, AVFormatContext *s, AVStream *st,
                         int hwaccel_kind, enum AVHWDeviceType hwaccel_device_type,
                         const AVCodec **pcodec);
const char *input_file_item_name(void *obj);
const char *input_stream_item_name(void *obj);
const char *input_stream_group_item_name(void *obj);
// The demuxer thread (task function of the file's demuxer).
int demuxer_thread(void *arg);
// The URL as log lines and dumps may show it: a password in its user
// information ("scheme://user:secret@host") replaced by "***".
std::string url_for_log(const char *url);

// ---------------------------------------------------------------------------
// vidra_dec.cpp: decoders
// ---------------------------------------------------------------------------

// Bits of DecoderOptions::flags.
inline constexpr int DECFLAG_FIX_SUBTITLE_DURATION = 1;  // -fix_sub_duration
inline constexpr int DECFLAG_UNRELIABLE_TIMESTAMPS = 2;  // packet timestamps not trusted
inline constexpr int DECFLAG_FORCED_FRAME_RATE = 4;      // -r on the input
inline constexpr int DECFLAG_TOP_FIELD_FIRST = 8;        // -top was given
inline constexpr int DECFLAG_REPORT_END_TIMESTAMP = 16;  // answers the looping demuxer
inline constexpr int DECFLAG_BITEXACT = 32;

// Markers in the opaque value of packets and frames passed between tasks.
inline constexpr intptr_t PKT_MARK_HEARTBEAT = 1;       // subtitle heartbeat: a timestamp only
inline constexpr intptr_t PKT_MARK_FIX_DURATION = 2;    // properties of a heartbeat-stream packet
inline constexpr intptr_t FRAME_OPAQUE_HEARTBEAT = 1;   // subtitle frame without data
inline constexpr intptr_t FRAME_OPAQUE_END_MARKER = 2;  // end of a decoder output: end pts and time base
inline constexpr intptr_t FRAME_OPAQUE_SEND_COMMAND = 3;  // filtergraph command frame

// What decoder_init needs to open a decoder.
struct DecoderOptions {
    int32_t flags;               // DECFLAG_*
    const char *name;            // parent name, or null
    void *log_parent;
    const AVCodec *codec;
    const AVCodecParameters *par;
    int32_t hwaccel_kind;        // HWAccelKind
    enum AVHWDeviceType hwaccel_device_type;
    const char *hwaccel_device;  // or null
    enum AVPixelFormat hwaccel_output_format;
    AVRational time_base;        // of the packets
    AVRational framerate;        // forced (-r) or average rate
};
static_assert(std::is_standard_layout_v<DecoderOptions>);

// Opens a decoder registered with the scheduler; *dec_opts loses the options
// it used. decoded_params (or null) gets the decoder's output parameters.
// -> the scheduler's decoder index, or a negative code (nothing left over).
int decoder_init(Decoder **pdec, Scheduler *sch, AVDictionary **dec_opts, const DecoderOptions *o,
                 AVFrame *decoded_params);
// The decoder output carrying the view (null = the first view).
int decoder_request_view(Decoder *dec, const ViewSelection *vs, SchNodeRef *src);
// Claims the input stream for decoding: opens its decoder on the first use
// and links the demuxer stream to it. *src = the decoder output.
int input_stream_decoder_use(InputStream *ist, const ViewSelection *vs, SchNodeRef *src);
// A loopback decoder feeds a filtergraph input: *name = "dec%d" (owned),
// *src = the decoder output that carries the view (null = the first view).
int decoder_bind_filter_input(Decoder *dec, InputFilter *ifilter, char **name, const ViewSelection *vs,
                              SchNodeRef *src);
// Multi-view: maps view requests (request r = output bit 1 << r) onto the
// nb_ids views of a sequence (ids, positions or null): masks[i] = the output
// bits of view i; enabled_ids = the ids of the views with outputs, in view
// order. A missing view is skipped with a warning, or fails with xerror;
// none enabled fails. 0 or AVERROR(EINVAL). (Exposed for tests.)
int decoder_map_views(void *logctx, const ViewSelection *requests, int nb_requests, const unsigned *ids,
                      const unsigned *pos, unsigned nb_ids, int xerror, uint64_t *masks, int *enabled_ids,
                      unsigned *nb_enabled);
// enum AVMediaType of the decoder (of its encoder's stream for a loopback
// decoder).
int decoder_media_type(const Decoder *dec);
// The counters of a decoder (frames, samples, decode errors).
void decoder_counts(const Decoder *dec, uint64_t *frames, uint64_t *samples, uint64_t *errors);

// Timestamp state of a decoder, with the per-frame repairs the thread runs
// (exposed for tests).
struct DecoderTsState {
    int64_t last_frame_pts;            // AV_NOPTS_VALUE
    int64_t last_frame_duration_est;
    AVRational last_frame_tb;          // 1/1
    int32_t last_frame_sample_rate;
    int64_t last_filter_in_rescale_delta;  // AV_NOPTS_VALUE
};
void decoder_ts_state_init(DecoderTsState *ts);
// Audio: continuous timestamps in 1/sample rate (pts, duration, time_base of
// the frame set). AVERROR(EINVAL) for a frame without a sample rate.
int decoder_audio_ts_process(void *logctx, DecoderTsState *ts, AVFrame *frame);
// Video: pts from the best-effort timestamp (predicted when missing), the
// duration estimate stored in frame->duration. codec_framerate: the codec
// context's frame rate ({0,0} = none).
void decoder_video_ts_process(DecoderTsState *ts, int flags, AVRational input_rate,
                              AVRational codec_framerate, AVFrame *frame);
// End of decoding: VIDRA_ERROR_RATE_EXCEEDED when errors / (frames + errors)
// is above max_rate, else 0 (with the messages).
int decoder_check_error_rate(void *logctx, uint64_t frames, uint64_t errors, float max_rate);
// "-dec" argument: output file index, one separator, output stream index
// (each with automatic base). false when either is missing, malformed or
// outside int.
bool loopback_decoder_parse_arg(const char *arg, int *file_index, int *stream_index);

// ---------------------------------------------------------------------------
// vidra_filter*.cpp: filtergraphs
// ---------------------------------------------------------------------------

struct InputFilter;
struct OutputFilter;
struct RateConvCounters;

// Bits of the input and output filter flags.
inline constexpr int IFILTER_FLAG_APPLY_ROTATION = 1;
inline constexpr int IFILTER_FLAG_RECONFIGURE = 2;
inline constexpr int IFILTER_FLAG_CONSTANT_RATE = 4;
inline constexpr int IFILTER_FLAG_APPLY_CROP = 8;
inline constexpr int IFILTER_FLAG_DROP_CHANGED = 16;
inline constexpr int OFILTER_FLAG_DISABLE_CONVERT = 1;
inline constexpr int OFILTER_FLAG_24BIT_SAMPLES = 2;
inline constexpr int OFILTER_FLAG_SCALE = 4;
inline constexpr int OFILTER_FLAG_APPLY_ROTATION = 8;
inline constexpr int OFILTER_FLAG_APPLY_CROP = 0x10;

// What the consumer of a filtergraph output (an encoder) asks of it.
struct FilterOutputSettings {
    const char *name;              // binding name, e.g. the output stream's
    int32_t flags;                 // OFILTER_FLAG_*
    int32_t format;                // pixel or sample format, -1 = any
    int32_t width, height;         // 0 = as the graph gives
    int32_t sample_rate;           // 0 = any
    int32_t channels;              // 0 = any (used when ch_layout is null)
    const AVChannelLayout *ch_layout;  // the asked layout (not owned); null or no channels = any
    AVRational enc_tb;             // ENC_TB_* request
    int32_t fps_mode;              // FpsMode of video
    AVRational frame_rate;         // -r, {0,0} = none
    AVRational max_frame_rate;     // -fpsmax
    int64_t ts_offset;             // the output file's start time, µs
    int64_t trim_start_us;         // AV_NOPTS_VALUE = none
    int64_t trim_duration_us;      // INT64_MAX = none
    // What the encoder accepts (the library's lists, not owned; null = anything),
    // used where no single value is asked above.
    const AVCodec *enc;
    const int *formats;                       // AV_PIX_FMT_NONE / AV_SAMPLE_FMT_NONE-terminated
    const int *sample_rates;                  // 0-terminated
    const AVChannelLayout *ch_layouts;        // zeroed-terminated
    const AVRational *frame_rates;            // {0,0}-terminated
    // Colour of video: a single value where set (unspecified = not set),
    // else what the encoder accepts (lists not owned, terminated by the
    // unspecified value; null = anything).
    int32_t color_space = AVCOL_SPC_UNSPECIFIED;
    int32_t color_range = AVCOL_RANGE_UNSPECIFIED;
    int32_t alpha_mode = AVALPHA_MODE_UNSPECIFIED;
    const int *color_spaces;
    const int *color_ranges;
    const int *alpha_modes;
    // Scaler and resampler options (not owned; the graph output copies them).
    const AVDictionary *sws_opts;
    const AVDictionary *swr_opts;
    int32_t nb_threads = -1;                  // graph threads, -1 = default
    ViewSelection vs;                         // view of a multi-view input
    // Set by the creator of an internal graph (tile grids): frame side data
    // the output carries (not owned) and the crop of its picture.
    const AVFrameSideData *const *side_data;
    int32_t nb_side_data;
    uint32_t crop_top, crop_bottom, crop_left, crop_right;
};
static_assert(std::is_standard_layout_v<FilterOutputSettings>);

// Graph introspection for the binding callers.
int filtergraph_nb_inputs(const FilterGraph *fg);
int filtergraph_nb_outputs(const FilterGraph *fg);
OutputFilter *filtergraph_output(FilterGraph *fg, int i);
const char *output_filter_label(const OutputFilter *ofilter);  // or null
int output_filter_bound(const OutputFilter *ofilter);
// The first unbound output of the complex graphs with that label (null:
// any unbound output), or null.
OutputFilter *filtergraph_find_output(const char *label);
int output_filter_type(const OutputFilter *ofilter);            // enum AVMediaType
// Binds a graph output to the scheduler's encoder enc_idx. 0 or an error.
int output_filter_bind_stream(OutputFilter *ofilter, unsigned enc_idx, const FilterOutputSettings *opts);
// Frames duplicated and dropped by an output's rate conversion.
RateConvCounters *output_filter_counters(OutputFilter *ofilter);
// The padding filter's arguments (-apad with -shortest) of an audio output;
// null removes them. 0 or ENOMEM.
int output_filter_set_apad(OutputFilter *ofilter, const char *args);
// The argument of the "format" filter before a video output's sink:
// "pix_fmts=", "color_spaces=", "color_ranges=" and "alpha_modes=" sections,
// each with the fixed value or the list and a ":" after it ("" = none).
std::string output_format_args(const FilterOutputSettings *opts);
// A simple graph (-vf/-af) from the input stream to the encoder enc_idx;
// the description is taken over. 0 or an error.
int filtergraph_create_simple(FilterGraph **pfg, InputStream *ist, char *graph_desc, Scheduler *sch,
                              unsigned enc_idx, const FilterOutputSettings *opts);
// Paints the bitmap rectangles of sub on the RGB32 canvas; rectangles
// outside it or without pixels or palette are skipped with a warning.
// -> the number painted.
int sub2video_paint(void *logctx, AVFrame *canvas, const AVSubtitle *sub);
// The mapping line's view of one graph input (1).
int input_filter_mapping(const InputFilter *ifilter, InputStreamMapping *m);
// The mapping line's view of a complex-graph output: 1 when it is one
// (description name and graph index set), 0 for a simple graph's.
int output_filter_mapping(const OutputFilter *ofilter, OutputStreamMapping *m);
// Input frames dropped by -drop_changed over every input of the graph.
int64_t filtergraph_nb_dropped_changed(const FilterGraph *fg);

// Encoder time-base requests (-enc_time_base) in an AVRational's numerator
// with denominator 0; {0, 0} = none, else the ratio itself.
inline constexpr int ENC_TB_FROM_DEMUXER = -1;
inline constexpr int ENC_TB_FROM_FILTER = -2;

// Video frame-rate conversion of one filtergraph output.
struct RateConvState {
    int32_t fps_mode;                  // FpsMode
    AVRational framerate;              // {0,0} until chosen
    AVRational framerate_max;
    const AVRational *framerate_supported;  // {0,0}-terminated list, not owned, or null
    int32_t framerate_clip;            // largest numerator/denominator, 0 = none
    int64_t frame_number;              // frames sent
    AVFrame *last_frame;               // owned: the previous input frame
    int64_t frames_prev_hist[3];       // duplicate counts of the last frames, newest first
    int32_t last_dropped;
    int32_t dropped_keyframe;
    uint64_t dup_warning;              // 1000
};
static_assert(std::is_standard_layout_v<RateConvState>);
// Frames duplicated and dropped, read by the progress report.
struct RateConvCounters {
    std::atomic<int64_t> dup{0};
    std::atomic<int64_t> drop{0};
};

// Blank state (mode, 1000 for the duplicate warning); allocates last_frame.
int rate_conv_init(RateConvState *fps, int fps_mode);
void rate_conv_uninit(RateConvState *fps);

// Output time base on an output's first frame. enc_tb: the request (see
// ENC_TB_*); sink_rate: the buffer sink's frame rate ({0,0} = none). Sets
// *out_tb and, for video, fps->framerate. 0 or AVERROR(EINVAL).
int output_choose_timebase(void *logctx, int media_type, AVRational enc_tb, const AVFrame *frame,
                           AVRational sink_rate, RateConvState *fps, AVRational *out_tb);

// One step of the rate conversion: how often to send the frame (null =
// the output ends) and how many of those sends repeat the previous frame.
// The frame's pts and time base become out_tb's; next_pts may move.
void rate_conv_process(void *logctx, RateConvState *fps, AVFrame *frame, AVRational out_tb,
                       int64_t ts_offset_us, int64_t *next_pts, RateConvCounters *counters,
                       int64_t *nb_frames, int64_t *nb_frames_prev);

// Converts and sends one video frame (null = the output ends): the sends
// of rate_conv_process through send(sendctx, frame) with pts = next_pts.
// scratch is the reused sending frame. -> 0 or the send's error.
using RateConvSendFn = int (*)(void *sendctx, AVFrame *frame);
int rate_conv_emit(void *logctx, RateConvState *fps, AVFrame *frame, AVFrame *scratch, AVRational out_tb,
                   int64_t ts_offset_us, int64_t *next_pts, RateConvCounters *counters, RateConvSendFn send,
                   void *sendctx);

// ---------------------------------------------------------------------------
// vidra_graphprint.cpp: the execution-graph printer (-print_graphs*), its page
// resources (vidra_resources.cpp) and output stream groups
// (vidra_mux_init_groups.cpp)
// ---------------------------------------------------------------------------

// One page resource, gzipped into the program at build time (generated
// vidra_resources_data.cpp); the index in the table is the resource id.
struct EmbeddedResource {
    const char *name;            // "graph.css", "graph.html"
    const unsigned char *data;   // gzip data
    unsigned size;               // bytes of gzip data
    unsigned text_size;          // bytes of text
};
extern const EmbeddedResource vidra_embedded_resources[];
extern const int vidra_nb_embedded_resources;
inline constexpr int RESOURCE_GRAPH_CSS = 0;
inline constexpr int RESOURCE_GRAPH_HTML = 1;
// Largest text an embedded resource may have: the inflate buffer is one byte
// more, for the terminating zero (the build refuses larger resources).
inline constexpr int RESOURCE_MAX_TEXT = 65534;

// The text of resource id, inflated on first use and cached until
// resource_cache_release; null when it cannot be had (logged). Any thread.
const char *resource_get(int id);
void resource_cache_release();
// Inflates one complete gzip stream into a zero-terminated text of at most
// RESOURCE_MAX_TEXT bytes (*out, av_malloc'd). 0, or a negative code when the
// data is damaged, truncated or too large (logged on the "ResourceManager"
// class; *out stays null).
int resource_inflate(const unsigned char *gz, size_t size, char **out);

// What the printer reads of one filtergraph: the graph's own records give
// it when the graph's thread ends.
struct GraphPrintInput {
    int32_t index;
    const char *linklabel;       // or null
    const char *name;            // binding name, or null
    int32_t type;                // enum AVMediaType
    const AVFilterContext *filter;  // buffer source in the configured graph, or null
};
struct GraphPrintOutput {
    int32_t index;
    const char *name;            // binding name, or null
    const char *linklabel;       // or null
    int32_t type;                // enum AVMediaType
    const AVFilterContext *filter;  // buffer sink in the configured graph, or null
};
struct GraphPrintView {
    const FilterGraph *fg;       // the graph whose text this is (key of the text)
    int32_t index;               // graph index
    const char *description;     // the graph description
    const GraphPrintInput *inputs;
    int32_t nb_inputs;
    const GraphPrintOutput *outputs;
    int32_t nb_outputs;
};
// Prints one filtergraph's part of the execution graph (graph may be null)
// into that graph's own text, replacing an earlier one; the whole print
// takes it over. 0 or a negative code (the caller only logs it). Any thread.
int graph_print_one_graph(const GraphPrintView *fg, const AVFilterGraph *graph);
// The whole execution graph, written as -print_graphs/-print_graphs_file
// ask. 0 or a negative code. Main thread, after the scheduler stopped.
int print_execution_graph(FilterGraph **graphs, int nb_graphs, InputFile **ifiles, int nb_ifiles,
                          OutputFile **ofiles, int nb_ofiles);
// The file extension of a URL as the graph shows it ("" when none).
std::string url_file_extension(const char *url);

// vidra_mux_init_groups.cpp: the -stream_group values of an output file,
// in order, once all its streams exist. 0 or a negative code that fails the
// opening of the file.
int of_add_groups(OutputFile *of, const FileOptionContext *o);

// ---------------------------------------------------------------------------
// vidra_enc.cpp: encoders, statistics
// ---------------------------------------------------------------------------
// Files: vidra_enc.cpp (encoder task, opening on the first frame, key-frame
// forcing, subtitles, quality and vstats), vidra_enc_stats.cpp (statistics
// writers and their format language), vidra_mux_init_enc.cpp (per-stream
// encoder settings and the binding of encoded streams).

struct OutputStream;
struct OutputFile;
struct OutputFilter;
struct KeyframeForcing;

// One encoder of an output stream; created with the stream on the main
// thread, opened on its first frame by the thread that delivers it (the
// scheduler's caller), then used only by the encoder thread.
struct Encoder {
    const AVClass *av_class;      // "Encoder", item name = log_name, parent = the stream
    AVCodecContext *enc_ctx;      // owned
    uint64_t frames_out;          // frames (subtitles: packets) submitted
    uint64_t samples_out;         // audio samples submitted
    OutputStream *ost;
    char log_name[32];            // "enc:<encoder name>"
    uint64_t bytes_out;
    uint64_t packets_out;
    int32_t opened;
    int32_t attach_params;        // attach the codec parameters to the first packet (loopback)
    Scheduler *sch;
    int32_t sch_idx;
    int32_t log_level_offset;     // the libraries' log-context layout
    void *parent_log_ctx;         // = ost
};
static_assert(std::is_standard_layout_v<Encoder>);

int encoder_create(Encoder **penc, const AVCodec *codec, Scheduler *sch, int sch_idx,
                   OutputStream *ost);
// Frees the pass-2 statistics input, the codec context and the record; clears *penc.
void encoder_release(Encoder **penc);
const char *encoder_log_name(void *obj);
// Opens the stream's encoder from its first frame (null for subtitles): a
// negative error, or the fixed audio frame size in samples (0 = any).
int encoder_open(void *ost, const AVFrame *frame);
// Thread function of the encoder node (argument: the OutputStream).
int encoder_task(void *arg);
int encoder_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt);
// The subtitle header of a decoder (ASS styles; null when none), for the
// subtitle encoder fed by it (vidra_dec.cpp).
const uint8_t *decoder_subtitle_header(const Decoder *dec, int *size);
// Marks the encoder for loopback decoding; -> its scheduler index.
int encoder_enable_loopback(Encoder *enc);
// Key-frame forcing for one video frame (pts in tb): AV_PICTURE_TYPE_I when
// a key frame is forced, else AV_PICTURE_TYPE_NONE.
enum AVPictureType forced_kf_apply(void *logctx, KeyframeForcing *kf, const AVFrame *frame);
// The quality side data of a packet: quality (-1 without), picture type and
// PSNR (negative when none; psnr_flag = the encoder computes errors).
struct PacketQuality {
    int quality;
    enum AVPictureType pict_type;
    double psnr;
};
PacketQuality packet_quality(const AVPacket *pkt, int width, int height, int psnr_flag);
// One -vstats line (without opening any file).
std::string vstats_line(int version, int file_index, int stream_index, uint64_t frame_number,
                        const PacketQuality &q, const AVPacket *pkt, AVRational enc_tb,
                        uint64_t bytes_out_before);

// Statistics writers (-stats_enc_pre, -stats_enc_post, -stats_mux_pre).
enum StatsDirective : int32_t {
    STATS_LITERAL = 0,
    STATS_FILE_IDX = 1, STATS_STREAM_IDX, STATS_FRAME_NUM, STATS_FRAME_NUM_IN, STATS_TIMEBASE,
    STATS_TIMEBASE_IN, STATS_PTS, STATS_TIME, STATS_PTS_IN, STATS_TIME_IN, STATS_DTS, STATS_DTS_TIME,
    STATS_SAMPLE_NUM, STATS_NB_SAMPLES, STATS_PKT_SIZE, STATS_BITRATE, STATS_AVG_BITRATE, STATS_KEYFRAME,
};
struct StatsComponent {
    int32_t kind;                 // StatsDirective
    char *text;                   // literals: owned text
    size_t len;
};
struct StatsFile;                 // one per distinct file (vidra_enc_stats.cpp)
struct StatsWriter {
    StatsComponent *components;
    int32_t nb_components;
    StatsFile *file;              // null while no path is set
};
// Parses the format and attaches the writer to the file of path (opened on
// first use; the same file for every path naming it). pre: frames are
// written (before encoding), else packets. 0 or a negative code.
int stats_writer_init(OutputStream *ost, StatsWriter *w, int pre, const char *path, const char *fmt);
// Parses a format only (path null = no file); for tests and stats_writer_init.
int stats_format_parse(void *logctx, StatsWriter *w, int pre, int has_input, const char *fmt);
// One line for a frame (pre) or a packet (post), numbered n.
void stats_line_write(OutputStream *ost, StatsWriter *w, const AVFrame *frame, const AVPacket *pkt,
                      uint64_t n);
// The text of one line (without the newline) for tests.
std::string stats_line_text(const OutputStream *ost, const StatsWriter *w, const AVFrame *frame,
                            const AVPacket *pkt, uint64_t n);
// Frees the components and the record, clears *pw.
void stats_writer_free(StatsWriter **pw);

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

// Output files whose header has been written (read by the progress report).
extern std::atomic<int> nb_output_dumped;

// vidra_mux_init.cpp: creates one output stream fed by ist, by ofilter, or
// (attachments) by nothing; *post gets it on success.
int output_stream_create(OutputFile *of, FileOptionContext *o, AVMediaType type, InputStream *ist,
                         OutputFilter *ofilter, const ViewSelection *vs, OutputStream **post);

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

// The latency part of the -debug_ts line from a packet's wall-clock stamps
// (LATENCY_PROBE_* order, AV_NOPTS_VALUE unset) and the time now.
std::string mux_latency_text(const int64_t *stamps, int64_t now);
// Final statistics text of the trailer, on the file's log context.
void mux_log_final_stats(OutputFile *of);
// The "muxing overhead" text of the final line.
std::string mux_overhead_text(int64_t file_size, uint64_t total_bytes);

// vidra_mux_init_meta.cpp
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
