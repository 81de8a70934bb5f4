// vidra: the records the converter's stages share, and the functions one stage
// file calls in another. Declarations are grouped by the file that defines them.
// Every record the media libraries log through or set options on starts with
// its `const AVClass *` and is followed by a standard-layout check; every field
// that another thread reads while the scheduler runs says which thread writes it.
// What only one stage's files and their tests use is in that stage's header
// (vidra_demux_internal.h, vidra_dec_internal.h, vidra_filter_internal.h, ...).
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

// The option table (197 rows, null-ended).
extern const OptionEntry vidra_options[];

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
// vidra_progress.cpp: one progress report; the main loop calls it after each
// wait and once at the end.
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

// Handed to every library open (inputs, outputs, progress, SDP): interrupts
// blocking I/O when received_nb_signals > transcode_init_done.
extern const AVIOInterruptCB int_cb;

// Installs the handlers of SIGINT, SIGTERM, SIGHUP (and ignores SIGPIPE).
void term_init();
// Restores the terminal if the keyboard reader changed it.
void term_exit();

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

// Output streams across all output files in order (first for null; null at
// the end); the same for input streams.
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

// A device of a type with the default name and no options.
int hwdev_create_for_type(enum AVHWDeviceType type, const char *device, HwDeviceEntry **dev);
HwDeviceEntry *hwdev_find_by_name(const char *name);
// The device of that type when exactly one exists, else null.
HwDeviceEntry *hwdev_find_by_type(enum AVHWDeviceType type);
// The filter device's reference, or the last created one, or null (not owned).
AVBufferRef *hwdev_pick_for_filters();
void hwdev_release_all();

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

// ---------------------------------------------------------------------------
// vidra_dec.cpp: decoders
// ---------------------------------------------------------------------------

// Markers in the opaque value of packets and frames passed between tasks.
inline constexpr intptr_t PKT_MARK_HEARTBEAT = 1;       // subtitle heartbeat: a timestamp only
inline constexpr intptr_t PKT_MARK_FIX_DURATION = 2;    // properties of a heartbeat-stream packet
inline constexpr intptr_t FRAME_OPAQUE_HEARTBEAT = 1;   // subtitle frame without data
inline constexpr intptr_t FRAME_OPAQUE_END_MARKER = 2;  // end of a decoder output: end pts and time base
inline constexpr intptr_t FRAME_OPAQUE_SEND_COMMAND = 3;  // filtergraph command frame

// Claims the input stream for decoding: opens its decoder on the first use
// and links the demuxer stream to it. *src = the decoder output.
int input_stream_decoder_use(InputStream *ist, const ViewSelection *vs, SchNodeRef *src);
// A loopback decoder feeds a filtergraph input: *name = "dec%d" (owned),
// *src = the decoder output that carries the view (null = the first view).
int decoder_bind_filter_input(Decoder *dec, InputFilter *ifilter, char **name, const ViewSelection *vs,
                              SchNodeRef *src);
// enum AVMediaType of the decoder (of its encoder's stream for a loopback
// decoder).
int decoder_media_type(const Decoder *dec);
// The counters of a decoder (frames, samples, decode errors).
void decoder_counts(const Decoder *dec, uint64_t *frames, uint64_t *samples, uint64_t *errors);

// ---------------------------------------------------------------------------
// vidra_filter*.cpp: filtergraphs
// ---------------------------------------------------------------------------

struct InputFilter;
struct OutputFilter;

// Bits of the output filter flags.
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
// The padding filter's arguments (-apad with -shortest) of an audio output;
// null removes them. 0 or ENOMEM.
int output_filter_set_apad(OutputFilter *ofilter, const char *args);
// A simple graph (-vf/-af) from the input stream to the encoder enc_idx;
// the description is taken over. 0 or an error.
int filtergraph_create_simple(FilterGraph **pfg, InputStream *ist, char *graph_desc, Scheduler *sch,
                              unsigned enc_idx, const FilterOutputSettings *opts);
// The mapping line's view of one graph input (1).
int input_filter_mapping(const InputFilter *ifilter, InputStreamMapping *m);
// The mapping line's view of a complex-graph output: 1 when it is one
// (description name and graph index set), 0 for a simple graph's.
int output_filter_mapping(const OutputFilter *ofilter, OutputStreamMapping *m);

// Encoder time-base requests (-enc_time_base) in an AVRational's numerator
// with denominator 0; {0, 0} = none, else the ratio itself.
inline constexpr int ENC_TB_FROM_DEMUXER = -1;
inline constexpr int ENC_TB_FROM_FILTER = -2;

// ---------------------------------------------------------------------------
// vidra_graphprint.cpp: the execution-graph printer (-print_graphs*), as the
// filtergraphs feed it
// ---------------------------------------------------------------------------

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
// Opens the stream's encoder from its first frame (null for subtitles): a
// negative error, or the fixed audio frame size in samples (0 = any).
int encoder_open(void *ost, const AVFrame *frame);
// Thread function of the encoder node (argument: the OutputStream).
int encoder_task(void *arg);
// The subtitle header of a decoder (ASS styles; null when none), for the
// subtitle encoder fed by it (vidra_dec.cpp).
const uint8_t *decoder_subtitle_header(const Decoder *dec, int *size);
// Marks the encoder for loopback decoding; -> its scheduler index.
int encoder_enable_loopback(Encoder *enc);

// Statistics writers (-stats_enc_pre, -stats_enc_post, -stats_mux_pre).
struct StatsComponent;            // vidra_enc_internal.h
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
// One line for a frame (pre) or a packet (post), numbered n.
void stats_line_write(OutputStream *ost, StatsWriter *w, const AVFrame *frame, const AVPacket *pkt,
                      uint64_t n);
// Frees the components and the record, clears *pw.
void stats_writer_free(StatsWriter **pw);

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

// vidra_mux.cpp (of_write_trailer and of_free are with the driver's calls above)
int of_stream_init(OutputFile *of, OutputStream *ost, const AVCodecContext *enc_ctx);
