// vidra: the option table, the program-wide option variables, the per-file
// option context with its per-stream readers, the program's identity and the
// help texts.
#define VD_SOURCE_PATH "clikit/vidra_opt"
#include "clikit/opt_common.h"
#include "vidra/vidra_opt_internal.h"

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstring>

// ---------------------------------------------------------------------------
// The option table
// ---------------------------------------------------------------------------

namespace {

constexpr int ARG = OPTF_TAKES_ARG;
constexpr int EXIT = OPTF_EXIT;
constexpr int X = OPTF_ADVANCED;
constexpr int V = OPTF_VIDEO;
constexpr int A = OPTF_AUDIO;
constexpr int S = OPTF_SUBTITLE;
constexpr int D = OPTF_DATA;
constexpr int F = OPTF_PER_FILE;
constexpr int P = OPTF_PER_SPEC;
constexpr int SS = OPTF_STREAM_SPEC;
constexpr int I = OPTF_INPUT;
constexpr int O = OPTF_OUTPUT;
constexpr int ALT = OPTF_ALT_NAMES;
constexpr int CANON = OPTF_CANON_NAME;
constexpr int DEC = OPTF_DECODER;
constexpr int CTX = OPTF_PER_FILE | OPTF_CTX_OFFSET;

const char *const alt_codec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
const char *const alt_pre[] = {"apre", "vpre", "spre", nullptr};
const char *const alt_frames[] = {"aframes", "vframes", "dframes", nullptr};
const char *const alt_tag[] = {"atag", "vtag", "stag", nullptr};
const char *const alt_qscale[] = {"q", nullptr};
const char *const alt_filter[] = {"af", "vf", nullptr};
const char *const alt_channel_layout[] = {"ch_layout", nullptr};

} // namespace

// Row builders: a program-wide variable, a handler, a context field.
#define VAR(NAME, TYPE, FLAGS, VARIABLE, HELP, ARGNAME)                                           \
    OptionEntry{.name = NAME, .type = TYPE, .flags = (FLAGS), .u = {.dst_ptr = &(VARIABLE)},      \
                .help = HELP, .argname = ARGNAME}
#define FUNC(NAME, FLAGS, FN, HELP, ARGNAME)                                                      \
    OptionEntry{.name = NAME, .type = OPT_TYPE_FUNC, .flags = (FLAGS), .u = {.func_arg = FN},     \
                .help = HELP, .argname = ARGNAME}
#define FUNC_CANON(NAME, FLAGS, FN, HELP, ARGNAME, CANON_NAME)                                    \
    OptionEntry{.name = NAME, .type = OPT_TYPE_FUNC, .flags = (FLAGS) | CANON,                    \
                .u = {.func_arg = FN}, .help = HELP, .argname = ARGNAME,                          \
                .alias = {.canon = CANON_NAME}}
#define FUNC_ALT(NAME, FLAGS, FN, HELP, ARGNAME, ALTS)                                            \
    OptionEntry{.name = NAME, .type = OPT_TYPE_FUNC, .flags = (FLAGS) | ALT,                      \
                .u = {.func_arg = FN}, .help = HELP, .argname = ARGNAME, .alias = {.alts = ALTS}}
#define OFF(NAME, TYPE, FLAGS, FIELD, HELP, ARGNAME)                                              \
    OptionEntry{.name = NAME, .type = TYPE, .flags = (FLAGS) | CTX,                               \
                .u = {.off = offsetof(FileOptionContext, FIELD)}, .help = HELP, .argname = ARGNAME}
#define OFF_CANON(NAME, TYPE, FLAGS, FIELD, HELP, ARGNAME, CANON_NAME)                            \
    OptionEntry{.name = NAME, .type = TYPE, .flags = (FLAGS) | CTX | CANON,                       \
                .u = {.off = offsetof(FileOptionContext, FIELD)}, .help = HELP,                   \
                .argname = ARGNAME, .alias = {.canon = CANON_NAME}}
#define OFF_ALT(NAME, TYPE, FLAGS, FIELD, HELP, ARGNAME, ALTS)                                    \
    OptionEntry{.name = NAME, .type = TYPE, .flags = (FLAGS) | CTX | ALT,                         \
                .u = {.off = offsetof(FileOptionContext, FIELD)}, .help = HELP,                   \
                .argname = ARGNAME, .alias = {.alts = ALTS}}

constexpr OptionValueType T_BOOL = OPT_TYPE_BOOLEAN;
constexpr OptionValueType T_STR = OPT_TYPE_STRING;
constexpr OptionValueType T_INT = OPT_TYPE_INTEGER;
constexpr OptionValueType T_I64 = OPT_TYPE_INTEGER64;
constexpr OptionValueType T_FLT = OPT_TYPE_FLOAT32;
constexpr OptionValueType T_DBL = OPT_TYPE_FLOAT64;
constexpr OptionValueType T_DUR = OPT_TYPE_DURATION;

const OptionEntry vidra_options[] = {
    CLIKIT_COMMON_OPTIONS,
    // 32
    OFF("f", T_STR, I | O, f, "force container format (auto-detected otherwise)", "fmt"),
    VAR("y", T_BOOL, 0, opt_y, "overwrite output files", nullptr),
    VAR("n", T_BOOL, 0, opt_n, "never overwrite output files", nullptr),
    VAR("ignore_unknown", T_BOOL, X, opt_ignore_unknown, "Ignore unknown stream types", nullptr),
    VAR("copy_unknown", T_BOOL, X, opt_copy_unknown, "Copy unknown stream types", nullptr),
    VAR("recast_media", T_BOOL, X, opt_recast_media,
        "allow recasting stream type in order to force a decoder of different media type", nullptr),
    OFF_CANON("c", T_STR, P | SS | I | O | DEC, codec,
              "select encoder/decoder ('copy' to copy stream without reencoding)", "codec", "codec"),
    OFF_ALT("codec", T_STR, X | P | SS | I | O | DEC, codec, "alias for -c (select encoder/decoder)",
            "codec", alt_codec),
    OFF_ALT("pre", T_STR, X | P | SS | O, pre, "preset name", "preset", alt_pre),
    // 41
    FUNC("map", ARG | X | F | O, opt_map, "set input stream mapping",
         "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    OFF("map_metadata", T_STR, X | P | O, map_metadata,
        "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    OFF("map_chapters", T_INT, X | O, map_chapters, "set chapters mapping", "input_file_index"),
    OFF("t", T_DUR, I | O, t, "stop transcoding after specified duration", "duration"),
    OFF("to", T_DUR, I | O, to, "stop transcoding after specified time is reached", "time_stop"),
    OFF("fs", T_I64, X | O, fs, "set the limit file size in bytes", "limit_size"),
    OFF("ss", T_DUR, I | O, ss, "start transcoding at specified time", "time_off"),
    OFF("sseof", T_DUR, X | I, sseof, "set the start time offset relative to EOF", "time_off"),
    OFF("seek_timestamp", T_INT, X | I, seek_timestamp,
        "enable/disable seeking by timestamp with -ss", nullptr),
    OFF("accurate_seek", T_BOOL, X | I, accurate_seek, "enable/disable accurate seeking with -ss",
        nullptr),
    // 51
    OFF("isync", T_INT, X | I, isync, "Indicate the input index for sync reference", "sync ref"),
    OFF("itsoffset", T_DUR, X | I, itsoffset, "set the input ts offset", "time_off"),
    OFF("itsscale", T_DBL, X | P | SS | I, itsscale, "set the input ts scale", "scale"),
    FUNC("timestamp", ARG | X | F | O, opt_recording_timestamp,
         "set the recording timestamp ('now' to set the current time)", "time"),
    OFF("metadata", T_STR, P | O, metadata, "add metadata", "key=value"),
    OFF("program", T_STR, X | P | O, program, "add program with specified streams",
        "title=string:st=number..."),
    OFF("stream_group", T_STR, X | P | O, stream_group,
        "add stream group with specified streams and group type-specific arguments",
        "id=number:st=number..."),
    FUNC_CANON("dframes", ARG | X | F | O, opt_data_frames, "set the number of data frames to output",
               "number", "frames"),
    VAR("benchmark", T_BOOL, X, opt_benchmark, "add timings for benchmarking", nullptr),
    VAR("benchmark_all", T_BOOL, X, opt_benchmark_all, "add timings for each task", nullptr),
    // 61
    FUNC("progress", ARG | X, opt_progress, "write program-readable progress information", "url"),
    VAR("stdin", T_BOOL, X, opt_stdin, "enable or disable interaction on standard input", nullptr),
    FUNC("timelimit", ARG | X, opt_timelimit, "set max runtime in seconds in CPU user time", "limit"),
    VAR("dump", T_BOOL, X, opt_dump, "dump each input packet", nullptr),
    VAR("hex", T_BOOL, X, opt_hex, "when dumping packets, also dump the payload", nullptr),
    OFF("re", T_BOOL, X | I, re, "read input at native frame rate; equivalent to -readrate 1",
        nullptr),
    OFF("readrate", T_FLT, X | I, readrate, "read input at specified rate", "speed"),
    OFF("readrate_initial_burst", T_DBL, X | I, readrate_initial_burst,
        "The initial amount of input to burst read before imposing any readrate", "seconds"),
    OFF("readrate_catchup", T_FLT, X | I, readrate_catchup,
        "Temporary readrate used to catch up if an input lags behind the specified readrate",
        "speed"),
    FUNC("target", ARG | X | F | O, opt_target,
         "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
         "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
         "type"),
    // 71
    VAR("frame_drop_threshold", T_FLT, X, opt_frame_drop_threshold, "frame drop threshold", nullptr),
    VAR("copyts", T_BOOL, X, opt_copyts, "copy timestamps", nullptr),
    VAR("start_at_zero", T_BOOL, X, opt_start_at_zero,
        "shift input timestamps to start at 0 when using copyts", nullptr),
    VAR("copytb", T_INT, X, opt_copytb, "copy input stream time base when stream copying", "mode"),
    OFF("shortest", T_BOOL, X | O, shortest, "finish encoding within shortest input", nullptr),
    OFF("shortest_buf_duration", T_FLT, X | O, shortest_buf_duration,
        "maximum buffering duration (in seconds) for the -shortest option", nullptr),
    OFF("bitexact", T_BOOL, X | I | O, bitexact, "bitexact mode", nullptr),
    VAR("dts_delta_threshold", T_FLT, X, opt_dts_delta_threshold,
        "timestamp discontinuity delta threshold", "threshold"),
    VAR("dts_error_threshold", T_FLT, X, opt_dts_error_threshold,
        "timestamp error delta threshold", "threshold"),
    VAR("xerror", T_BOOL, X, opt_xerror, "exit on error", "error"),
    // 81
    FUNC("abort_on", ARG | X, opt_set_abort_on, "abort on the specified condition flags", "flags"),
    OFF("copyinkf", T_BOOL, X | P | SS | O, copyinkf, "copy initial non-keyframes", nullptr),
    OFF("copypriorss", T_INT, X | P | SS | O, copypriorss, "copy or discard frames before start time",
        nullptr),
    OFF_ALT("frames", T_I64, X | P | SS | O, frames, "set the number of frames to output", "number",
            alt_frames),
    OFF_ALT("tag", T_STR, X | P | SS | I | O, tag, "force codec tag/fourcc", "fourcc/tag", alt_tag),
    OFF_CANON("q", T_DBL, X | P | SS | O, q, "use fixed quality scale (VBR)", "q", "qscale"),
    FUNC_ALT("qscale", ARG | X | F | O, opt_qscale, "use fixed quality scale (VBR)", "q", alt_qscale),
    FUNC("profile", ARG | X | F | O, opt_profile, "set profile", "profile"),
    OFF_ALT("filter", T_STR, P | SS | O, filter, "apply specified filters to audio/video",
            "filter_graph", alt_filter),
    FUNC("filter_threads", ARG | X, opt_filter_threads, "number of non-complex filter threads",
         nullptr),
    // 91
    VAR("filter_buffered_frames", T_INT, X, opt_filter_buffered_frames,
        "maximum number of buffered frames in a filter graph", nullptr),
    OFF("filter_script", T_STR, X | P | SS | O, filter_script, "deprecated, use -/filter",
        "filename"),
    OFF("reinit_filter", T_INT, X | P | SS | I, reinit_filter,
        "reinit filtergraph on input parameter changes", nullptr),
    OFF("drop_changed", T_INT, X | P | SS | I, drop_changed,
        "drop frame instead of reiniting filtergraph on input parameter changes", nullptr),
    FUNC("filter_complex", ARG | X, opt_filter_complex, "create a complex filtergraph",
         "graph_description"),
    VAR("filter_complex_threads", T_INT, X, opt_filter_complex_threads,
        "number of threads for -filter_complex", nullptr),
    FUNC("lavfi", ARG | X, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    FUNC("filter_complex_script", ARG | X, opt_filter_complex_script,
         "deprecated, use -/filter_complex instead", "filename"),
    VAR("print_graphs", T_BOOL, 0, opt_print_graphs, "print execution graph data to stderr", nullptr),
    VAR("print_graphs_file", T_STR, 0, opt_print_graphs_file,
        "write execution graph data to the specified file", "filename"),
    // 101
    VAR("print_graphs_format", T_STR, 0, opt_print_graphs_format,
        "set the output printing format (available formats are: default, compact, csv, flat, ini, "
        "json, xml, mermaid, mermaidhtml)",
        "format"),
    VAR("auto_conversion_filters", T_BOOL, X, opt_auto_conversion_filters,
        "enable automatic conversion filters globally", nullptr),
    VAR("stats", T_BOOL, 0, opt_stats, "print progress report during encoding", nullptr),
    FUNC("stats_period", ARG | X, opt_set_stats_period,
         "set the period at which vidra updates stats and -progress output", "time"),
    FUNC("attach", ARG | X | F | O, opt_attach, "add an attachment to the output file", "filename"),
    OFF("dump_attachment", T_STR, X | P | I, dump_attachment, "extract an attachment into a file",
        "filename"),
    OFF("stream_loop", T_INT, X | I, stream_loop,
        "set number of times input stream shall be looped", "loop count"),
    VAR("debug_ts", T_BOOL, X, opt_debug_ts, "print timestamp debugging info", nullptr),
    VAR("max_error_rate", T_FLT, X, opt_max_error_rate,
        "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which vidra returns an "
        "error instead of success.",
        "maximum error rate"),
    OFF("discard", T_STR, X | P | SS | I, discard, "discard", nullptr),
    // 111
    OFF("disposition", T_STR, X | P | SS | O, disposition, "disposition", nullptr),
    OFF("thread_queue_size", T_INT, X | I | O, thread_queue_size,
        "set the maximum number of queued packets from the demuxer", nullptr),
    OFF("find_stream_info", T_BOOL, X | I, find_stream_info,
        "read and decode the streams to fill missing information with heuristics", nullptr),
    OFF("bits_per_raw_sample", T_INT, X | P | SS | O, bits_per_raw_sample,
        "set the number of bits per raw sample", "number"),
    OFF("stats_enc_pre", T_STR, X | P | SS | O, stats_enc_pre, "write encoding stats before encoding",
        nullptr),
    OFF("stats_enc_post", T_STR, X | P | SS | O, stats_enc_post,
        "write encoding stats after encoding", nullptr),
    OFF("stats_mux_pre", T_STR, X | P | SS | O, stats_mux_pre, "write packets stats before muxing",
        nullptr),
    OFF("stats_enc_pre_fmt", T_STR, X | P | SS | O, stats_enc_pre_fmt,
        "format of the stats written with -stats_enc_pre", nullptr),
    OFF("stats_enc_post_fmt", T_STR, X | P | SS | O, stats_enc_post_fmt,
        "format of the stats written with -stats_enc_post", nullptr),
    OFF("stats_mux_pre_fmt", T_STR, X | P | SS | O, stats_mux_pre_fmt,
        "format of the stats written with -stats_mux_pre", nullptr),
    // 121
    FUNC_CANON("vframes", ARG | X | V | F | O, opt_video_frames,
               "set the number of video frames to output", "number", "frames"),
    OFF("r", T_STR, V | P | SS | I | O, r,
        "override input framerate/convert to given output framerate (Hz value, fraction or "
        "abbreviation)",
        "rate"),
    OFF("fpsmax", T_STR, X | V | P | SS | O, fpsmax,
        "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
    OFF("s", T_STR, V | S | P | SS | I | O, s, "set frame size (WxH or abbreviation)", "size"),
    OFF("aspect", T_STR, V | P | SS | O, aspect, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)",
        "aspect"),
    OFF("pix_fmt", T_STR, X | V | P | SS | I | O, pix_fmt, "set pixel format", "format"),
    OFF("display_rotation", T_DBL, X | V | P | SS | I, display_rotation,
        "set pure counter-clockwise rotation in degrees for stream(s)", "angle"),
    OFF("display_hflip", T_BOOL, X | V | P | SS | I, display_hflip,
        "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)",
        nullptr),
    OFF("display_vflip", T_BOOL, X | V | P | SS | I, display_vflip,
        "set display vertical flip for stream(s) (overrides any display rotation if it is not set)",
        nullptr),
    OFF("vn", T_BOOL, V | I | O, vn, "disable video", nullptr),
    // 131
    OFF("rc_override", T_STR, X | V | P | SS | O, rc_override,
        "rate control override for specific intervals", "override"),
    FUNC_CANON("vcodec", ARG | V | F | I | O, opt_video_codec,
               "alias for -c:v (select encoder/decoder for video streams)", "codec", "codec"),
    FUNC("timecode", ARG | X | V | F | O, opt_timecode, "set initial TimeCode value.",
         "hh:mm:ss[:;.]ff"),
    OFF("pass", T_INT, X | V | P | SS | O, pass, "select the pass number (1 to 3)", "n"),
    OFF("passlogfile", T_STR, X | V | P | SS | O, passlogfile, "select two pass log file name prefix",
        "prefix"),
    FUNC("vstats", X | V, opt_vstats, "dump video coding statistics to file", nullptr),
    FUNC("vstats_file", ARG | X | V, opt_vstats_file, "dump video coding statistics to file", "file"),
    VAR("vstats_version", T_INT, X | V, opt_vstats_version, "Version of the vstats format to use.",
        nullptr),
    FUNC_CANON("vf", ARG | V | F | O, opt_video_filters,
               "alias for -filter:v (apply filters to video streams)", "filter_graph", "filter"),
    OFF("intra_matrix", T_STR, X | V | P | SS | O, intra_matrix, "specify intra matrix coeffs",
        "matrix"),
    // 141
    OFF("inter_matrix", T_STR, X | V | P | SS | O, inter_matrix, "specify inter matrix coeffs",
        "matrix"),
    OFF("chroma_intra_matrix", T_STR, X | V | P | SS | O, chroma_intra_matrix,
        "specify intra matrix coeffs", "matrix"),
    FUNC_CANON("vtag", ARG | X | V | F | I | O, opt_old2new, "force video tag/fourcc", "fourcc/tag",
               "tag"),
    OFF("fps_mode", T_STR, X | V | P | SS | O, fps_mode,
        "set framerate mode for matching video streams; overrides vsync", nullptr),
    OFF("force_fps", T_BOOL, X | V | P | SS | O, force_fps,
        "force the selected framerate, disable the best supported framerate selection", nullptr),
    FUNC("streamid", ARG | X | V | F | O, opt_streamid, "set the value of an outfile streamid",
         "streamIndex:value"),
    OFF("force_key_frames", T_STR, X | V | P | SS | O, force_key_frames,
        "force key frames at specified timestamps", "timestamps"),
    FUNC("b", ARG | V | F | O, opt_bitrate, "video bitrate (please use -b:v)", "bitrate"),
    OFF("hwaccel", T_STR, X | V | P | SS | I, hwaccel, "use HW accelerated decoding",
        "hwaccel name"),
    OFF("hwaccel_device", T_STR, X | V | P | SS | I, hwaccel_device,
        "select a device for HW acceleration", "devicename"),
    // 151
    OFF("hwaccel_output_format", T_STR, X | V | P | SS | I, hwaccel_output_format,
        "select output format used with HW accelerated decoding", "format"),
    FUNC("hwaccels", EXIT | X, show_hwaccels, "show available HW acceleration methods", nullptr),
    OFF("autorotate", T_BOOL, X | V | P | SS | I, autorotate,
        "automatically insert correct rotate filters", nullptr),
    OFF("autoscale", T_BOOL, X | V | P | SS | O, autoscale,
        "automatically insert a scale filter at the end of the filter graph", nullptr),
    OFF("apply_cropping", T_STR, X | V | P | SS | I, apply_cropping, "select the cropping to apply",
        nullptr),
    OFF("fix_sub_duration_heartbeat", T_BOOL, X | V | P | SS | O, fix_sub_duration_heartbeat,
        "set this video output stream to be a heartbeat stream for fix_sub_duration, according to "
        "which subtitles should be split at random access points",
        nullptr),
    FUNC_CANON("aframes", ARG | X | A | F | O, opt_audio_frames,
               "set the number of audio frames to output", "number", "frames"),
    FUNC("aq", ARG | A | F | O, opt_audio_qscale, "set audio quality (codec-specific)", "quality"),
    OFF("ar", T_INT, A | P | SS | I | O, ar, "set audio sampling rate (in Hz)", "rate"),
    OFF("ac", T_INT, A | P | SS | I | O, ac, "set number of audio channels", "channels"),
    // 161
    OFF("an", T_BOOL, A | I | O, an, "disable audio", nullptr),
    FUNC_CANON("acodec", ARG | A | F | I | O, opt_audio_codec,
               "alias for -c:a (select encoder/decoder for audio streams)", "codec", "codec"),
    FUNC("ab", ARG | A | F | O, opt_bitrate, "alias for -b:a (select bitrate for audio streams)",
         "bitrate"),
    OFF("apad", T_STR, X | A | P | SS | O, apad, "audio pad", nullptr),
    FUNC_CANON("atag", ARG | X | A | F | O, opt_old2new, "force audio tag/fourcc", "fourcc/tag",
               "tag"),
    OFF("sample_fmt", T_STR, X | A | P | SS | I | O, sample_fmt, "set sample format", "format"),
    OFF_ALT("channel_layout", T_STR, X | A | P | SS | I | O, channel_layout, "set channel layout",
            "layout", alt_channel_layout),
    OFF_CANON("ch_layout", T_STR, X | A | P | SS | I | O, channel_layout, "set channel layout",
              "layout", "channel_layout"),
    FUNC_CANON("af", ARG | A | F | O, opt_audio_filters,
               "alias for -filter:a (apply filters to audio streams)", "filter_graph", "filter"),
    OFF("guess_layout_max", T_INT, X | A | P | SS | I, guess_layout_max,
        "set the maximum number of channels to try to guess the channel layout", nullptr),
    // 171
    OFF("sn", T_BOOL, S | I | O, sn, "disable subtitle", nullptr),
    FUNC_CANON("scodec", ARG | S | F | I | O, opt_subtitle_codec,
               "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", "codec"),
    FUNC_CANON("stag", ARG | X | S | F | O, opt_old2new, "force subtitle tag/fourcc", "fourcc/tag",
               "tag"),
    OFF("fix_sub_duration", T_BOOL, X | S | P | SS | I, fix_sub_duration, "fix subtitles duration",
        nullptr),
    OFF("canvas_size", T_STR, X | S | P | SS | I, canvas_size,
        "set canvas size (WxH or abbreviation)", "size"),
    OFF("muxdelay", T_FLT, X | O, muxdelay, "set the maximum demux-decode delay", "seconds"),
    OFF("muxpreload", T_FLT, X | O, muxpreload, "set the initial demux-decode delay", "seconds"),
    FUNC("sdp_file", ARG | X | O, opt_sdp_file, "specify a file in which to print sdp information",
         "file"),
    OFF("time_base", T_STR, X | P | SS | O, time_base,
        "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)",
        "ratio"),
    OFF("enc_time_base", T_STR, X | P | SS | O, enc_time_base,
        "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
        "special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match "
        "source time base",
        "ratio"),
    // 181
    OFF("bsf", T_STR, X | P | SS | I | O, bsf, "A comma-separated list of bitstream filters",
        "bitstream_filters"),
    FUNC_CANON("apre", ARG | X | A | F | O, opt_preset,
               "set the audio options to the indicated preset", "preset", "pre"),
    FUNC_CANON("vpre", ARG | X | V | F | O, opt_preset,
               "set the video options to the indicated preset", "preset", "pre"),
    FUNC_CANON("spre", ARG | X | S | F | O, opt_preset,
               "set the subtitle options to the indicated preset", "preset", "pre"),
    FUNC_CANON("fpre", ARG | X | F | O, opt_preset, "set options from indicated preset file",
               "filename", "pre"),
    OFF("max_muxing_queue_size", T_INT, X | P | SS | O, max_muxing_queue_size,
        "maximum number of packets that can be buffered while waiting for all streams to "
        "initialize",
        "packets"),
    OFF("muxing_queue_data_threshold", T_INT, X | P | SS | O, muxing_queue_data_threshold,
        "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),
    FUNC_CANON("dcodec", ARG | X | D | F | I | O, opt_data_codec,
               "alias for -c:d (select encoder/decoder for data streams)", "codec", "codec"),
    OFF("dn", T_BOOL, D | I | O, dn, "disable data", nullptr),
    FUNC("qsv_device", ARG | X, opt_qsv_device,
         "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device"),
    // 191
    FUNC("init_hw_device", ARG | X, opt_init_hw_device, "initialise hardware device", "args"),
    FUNC("filter_hw_device", ARG | X, opt_set_filter_hw_device, "set hardware device used when filtering",
         "device"),
    FUNC("adrift_threshold", ARG | X, opt_adrift_threshold, "deprecated, does nothing", "threshold"),
    OFF("top", T_INT, X | V | P | SS | I | O, top, "deprecated, use the setfield video filter",
        nullptr),
    FUNC("qphist", X | V, opt_qphist, "deprecated, does nothing", nullptr),
    FUNC("vsync", ARG | X, opt_vsync, "set video sync method globally; deprecated, use -fps_mode",
         nullptr),
    {},
};
static_assert(std::size(vidra_options) == 198, "197 rows and the end row");

#undef VAR
#undef FUNC
#undef FUNC_CANON
#undef FUNC_ALT
#undef OFF
#undef OFF_CANON
#undef OFF_ALT

const OptionGroupKind vidra_group_kinds[] = {
    {"output url", nullptr, OPTF_OUTPUT},
    {"input url", "i", OPTF_INPUT},
    {"loopback decoder", "dec", OPTF_DECODER},
};

// ---------------------------------------------------------------------------
// Per-file option context
// ---------------------------------------------------------------------------

void file_option_context_init(FileOptionContext *o, ParsedGroup *group)
{
    std::memset(o, 0, sizeof(*o));
    o->group = group;
    o->ss = AV_NOPTS_VALUE;
    o->sseof = AV_NOPTS_VALUE;
    o->accurate_seek = 1;
    o->isync = -1;
    o->find_stream_info = 1;
    o->map_chapters = INT_MAX;
    o->t = INT64_MAX;
    o->to = INT64_MAX;
    o->fs = INT64_MAX;
    o->muxpreload = 0;
    o->muxdelay = 0.7f;
    o->shortest_buf_duration = 10.0f;
}

void file_option_context_release(FileOptionContext *o)
{
    for (const OptionEntry *po = vidra_options; po->name; po++) {
        if (!(po->flags & OPTF_CTX_OFFSET))
            continue;
        void *dst = reinterpret_cast<uint8_t *>(o) + po->u.off;
        if (po->flags & OPTF_PER_SPEC)
            free_spec_value_list(static_cast<SpecValueList *>(dst));
        else if (po->type == OPT_TYPE_STRING)
            av_freep(dst);
    }
    for (int i = 0; i < o->nb_stream_maps; i++)
        av_freep(&o->stream_maps[i].linklabel);
    av_freep(&o->stream_maps);
    o->nb_stream_maps = 0;
    for (int i = 0; i < o->nb_attachments; i++)
        av_freep(&o->attachments[i]);
    av_freep(&o->attachments);
    o->nb_attachments = 0;
    av_dict_free(&o->streamid);
}

// ---------------------------------------------------------------------------
// Per-stream readers
// ---------------------------------------------------------------------------

namespace {

// Index of the last value matching the stream (or group), -1 when none;
// warns when several match and the list has a canonical row.
int match_last(void *logctx, const SpecValueList *sol, OptionValueType type, AVFormatContext *fc,
               AVStream *st, AVStreamGroup *stg)
{
    VD_ASSERT((type == sol->type) || !sol->nb_opt);
    int matches = 0;
    int match_idx = -1;
    for (int i = 0; i < sol->nb_opt; i++) {
        const StreamSpec *ss = &sol->opt[i].stream_spec;
        int m = st ? stream_spec_match(ss, fc, st, logctx) : stream_spec_match_group(ss, fc, stg, logctx);
        if (m > 0) {
            matches++;
            match_idx = i;
        }
    }
    if (matches <= 1 || !sol->opt_canon)
        return match_idx;

    const OptionEntry *canon = sol->opt_canon;
    char names[128];
    snprintf(names, sizeof(names), "-%s", canon->name);
    if (canon->flags & OPTF_ALT_NAMES)
        for (const char *const *alt = canon->alias.alts; *alt; alt++)
            av_strlcatf(names, sizeof(names), "/-%s", *alt);

    const SpecValue *sv = &sol->opt[match_idx];
    char value[128];
    switch (type) {
    case OPT_TYPE_STRING:
        snprintf(value, sizeof(value), "%s", sv->u.str);
        break;
    case OPT_TYPE_INTEGER:
        snprintf(value, sizeof(value), "%d", sv->u.i);
        break;
    case OPT_TYPE_INTEGER64:
        snprintf(value, sizeof(value), "%lld", static_cast<long long>(sv->u.i64));
        break;
    case OPT_TYPE_FLOAT32:
        snprintf(value, sizeof(value), "%f", sv->u.f);
        break;
    default:
        snprintf(value, sizeof(value), "%f", sv->u.dbl);
        break;
    }
    const char *spec = sv->specifier ? sv->specifier : "";
    av_log(logctx, AV_LOG_WARNING,
           st ? "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' "
                "will be used.\n"
              : "Multiple %s options specified for stream group %d, only the last option "
                "'-%s%s%s %s' will be used.\n",
           names, st ? st->index : stg->index, canon->name, *spec ? ":" : "", spec, value);
    return match_idx;
}

} // namespace

namespace {

template <typename T> T value_of(const SpecValue &sv);
template <> const char *value_of(const SpecValue &sv) { return sv.u.str; }
template <> int value_of(const SpecValue &sv) { return sv.u.i; }
template <> int64_t value_of(const SpecValue &sv) { return sv.u.i64; }
template <> double value_of(const SpecValue &sv) { return sv.u.dbl; }

template <typename T> constexpr OptionValueType type_of();
template <> constexpr OptionValueType type_of<const char *>() { return OPT_TYPE_STRING; }
template <> constexpr OptionValueType type_of<int>() { return OPT_TYPE_INTEGER; }
template <> constexpr OptionValueType type_of<int64_t>() { return OPT_TYPE_INTEGER64; }
template <> constexpr OptionValueType type_of<double>() { return OPT_TYPE_FLOAT64; }

template <typename T>
void read_last(void *logctx, const SpecValueList *sol, AVFormatContext *fc, AVStream *st,
               AVStreamGroup *stg, T *out)
{
    int i = match_last(logctx, sol, type_of<T>(), fc, st, stg);
    if (i >= 0)
        *out = value_of<T>(sol->opt[i]);
}

} // namespace

void opt_match_per_stream_str(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, const char **out)
{
    read_last(logctx, sol, fc, st, nullptr, out);
}
void opt_match_per_stream_int(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, int *out)
{
    read_last(logctx, sol, fc, st, nullptr, out);
}
void opt_match_per_stream_int64(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                AVStream *st, int64_t *out)
{
    read_last(logctx, sol, fc, st, nullptr, out);
}
void opt_match_per_stream_dbl(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                              AVStream *st, double *out)
{
    read_last(logctx, sol, fc, st, nullptr, out);
}
void opt_match_per_stream_group_str(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, const char **out)
{
    read_last(logctx, sol, fc, nullptr, stg, out);
}
void opt_match_per_stream_group_int(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, int *out)
{
    read_last(logctx, sol, fc, nullptr, stg, out);
}
void opt_match_per_stream_group_int64(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                      AVStreamGroup *stg, int64_t *out)
{
    read_last(logctx, sol, fc, nullptr, stg, out);
}
void opt_match_per_stream_group_dbl(void *logctx, const SpecValueList *sol, AVFormatContext *fc,
                                    AVStreamGroup *stg, double *out)
{
    read_last(logctx, sol, fc, nullptr, stg, out);
}

const char *opt_match_per_type_str(const SpecValueList *sol, char mediatype)
{
    VD_ASSERT(!sol->nb_opt || sol->type == OPT_TYPE_STRING);
    for (int i = 0; i < sol->nb_opt; i++) {
        const char *spec = sol->opt[i].specifier;
        if (spec[0] == mediatype && !spec[1])
            return sol->opt[i].u.str;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The program's identity, usage and help
// ---------------------------------------------------------------------------

const char *const tool_name = "vidra";
const int tool_first_year = 2000;

void show_usage()
{
    av_log(nullptr, AV_LOG_INFO, "Universal media converter\n");
    av_log(nullptr, AV_LOG_INFO,
           "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

void print_tool_help(const char *topic, const char *)
{
    bool show_advanced = false;
    bool show_avoptions = false;
    if (topic && *topic) {
        if (!std::strcmp(topic, "long")) {
            show_advanced = true;
        } else if (!std::strcmp(topic, "full")) {
            show_advanced = show_avoptions = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);
        }
    }

    show_usage();
    std::printf("Getting help:\n"
                "    -h      -- print basic options\n"
                "    -h long -- print more options\n"
                "    -h full -- print all options (including all format and codec specific "
                "options, very long)\n"
                "    -h type=name -- print all options for the named "
                "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
                "    See man %s for detailed description of the options.\n"
                "\n"
                "Per-stream options can be followed by :<stream_spec> to apply that option to "
                "specific streams only. <stream_spec> can be a stream index, or v/a/s for "
                "video/audio/subtitle (see manual for full syntax).\n"
                "\n",
                tool_name);

    constexpr int MEDIA = V | A | S | D;
    struct Section {
        const char *title;
        int required;
        int excluded;
        bool basic;
    };
    static const Section sections[] = {
        {"Print help / information / capabilities:", EXIT, X, true},
        {"Advanced information / capabilities:", EXIT | X, 0, false},
        {"Global options (affect whole program instead of just one file):", 0, EXIT | X | F, true},
        {"Advanced global options:", X, EXIT | F, false},
        {"Per-file options (input and output):", F | I | O, EXIT | X | MEDIA | SS, true},
        {"Advanced per-file options (input and output):", X | F | I | O, EXIT | MEDIA | SS, false},
        {"Per-file options (input-only):", F | I, EXIT | X | MEDIA | SS | O, true},
        {"Advanced per-file options (input-only):", X | F | I, EXIT | MEDIA | SS | O, false},
        {"Per-file options (output-only):", F | O, EXIT | X | MEDIA | SS | I, true},
        {"Advanced per-file options (output-only):", X | F | O, EXIT | MEDIA | SS | I, false},
        {"Per-stream options:", SS, EXIT | X | MEDIA, true},
        {"Advanced per-stream options:", X | SS, EXIT | MEDIA, false},
        {"Video options:", V, X | A | S | D, true},
        {"Advanced Video options:", X | V, A | S | D, false},
        {"Audio options:", A, X | V | S | D, true},
        {"Advanced Audio options:", X | A, V | S | D, false},
        {"Subtitle options:", S, X | V | A | D, true},
        {"Advanced Subtitle options:", X | S, V | A | D, false},
        {"Data stream options:", D, V | A | S, false},
    };
    for (const Section &sec : sections)
        if (sec.basic || show_advanced)
            print_option_help_rows(vidra_options, sec.title, sec.required, sec.excluded);
    std::printf("\n");

    if (show_avoptions) {
        constexpr int CODEC_FLAGS = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
        print_avclass_help_tree(avcodec_get_class(), CODEC_FLAGS);
        print_avclass_help_tree(avformat_get_class(), CODEC_FLAGS);
        print_avclass_help_tree(sws_get_class(), CODEC_FLAGS);
        print_avclass_help_tree(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
        print_avclass_help_tree(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM |
                                                          AV_OPT_FLAG_AUDIO_PARAM |
                                                          AV_OPT_FLAG_VIDEO_PARAM);
        print_avclass_help_tree(av_bsf_get_class(), AV_OPT_FLAG_BSF_PARAM |
                                                        AV_OPT_FLAG_AUDIO_PARAM |
                                                        AV_OPT_FLAG_VIDEO_PARAM);
    }
}
