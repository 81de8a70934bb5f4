// vidra filtergraphs: the records of a graph and its inputs and outputs, and
// what the files of the filter stage share among themselves (creation and
// binding in vidra_filter.cpp, the source and sink chains in
// vidra_filter_chains.cpp, the graph task in vidra_filter_task.cpp,
// frame-rate conversion in vidra_filter_fps.cpp) and what their tests call.
#pragma once

#include "vidra/vidra_core.h"

extern "C" {
#include <libavutil/downmix_info.h>
#include <libavutil/fifo.h>
}

#include <atomic>
#include <mutex>
#include <string>

// Bits of the input filter flags.
inline constexpr int IFILTER_FLAG_APPLY_ROTATION = 1;
inline constexpr int IFILTER_FLAG_RECONFIGURE = 2;
inline constexpr int IFILTER_FLAG_CONSTANT_RATE = 4;
inline constexpr int IFILTER_FLAG_APPLY_CROP = 8;
inline constexpr int IFILTER_FLAG_DROP_CHANGED = 16;

// ---- vidra_filter_fps.cpp ---------------------------------------------------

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

// ---- the graph records (created by vidra_filter.cpp) -------------------------

struct InputFilter {
    FilterGraph *fg;
    int32_t index;
    int32_t type;          // pad media type
    int32_t type_src;      // source media type
    char *linklabel;       // owned or null
    char *name;            // binding name (owned)
    char *desc_name;       // "filter:pad" or the filter's name (owned)
    int32_t bound;
    int32_t flags;         // IFILTER_FLAG_*
    AVFilterContext *filter;  // buffer source of the current graph
    // Parameters of the current configuration; format -1 until known.
    int32_t format;
    int32_t width, height;
    AVRational sample_aspect_ratio;
    // Colour values as ints: decoders copy them from the bitstream, and a
    // file may give one its enum does not have (vd::enum_value).
    int32_t color_space, color_range, alpha_mode;
    int32_t sample_rate;
    AVChannelLayout ch_layout;
    AVRational time_base;
    AVRational frame_rate;
    AVBufferRef *hw_frames_ctx;
    AVFifo *frame_queue;   // frames waiting for the first configuration
    int32_t eof;
    int64_t nb_dropped;
    int32_t drop_warned;
    AVFrame *fallback;     // parameters used when no frame ever arrives (owned)
    int32_t display_matrix[9];
    int32_t have_display_matrix;
    uint32_t crop_top, crop_bottom, crop_left, crop_right;
    int32_t display_matrix_applied;
    // Global side data of the current parameters (owned) and the downmix
    // information among them.
    AVFrameSideData **side_data;
    int32_t nb_side_data;
    AVDownmixInfo downmix;
    int32_t have_downmix;
    // Trim of the input stream (-ss with accurate seeking, -t/-to), µs.
    int64_t trim_start_us;   // AV_NOPTS_VALUE = none
    int64_t trim_end_us;     // INT64_MAX = none
    OutputFilter *ofp_src;   // the other graph's output feeding this input
    // sub2video: subtitles painted on a canvas that feeds a video pad.
    AVFrame *canvas;       // owned, RGB32
    int64_t sub2video_last_pts;
    int64_t sub2video_end_pts;
    int32_t sub2video_initialize;
};

struct OutputFilter {
    FilterGraph *fg;
    int32_t index;
    int32_t type;
    char *linklabel;       // owned or null; kept after binding for the graph print
    char *name;            // owned
    char *desc_name;       // "filter:pad" or the filter's name (owned)
    int32_t bound;
    int32_t needed;
    int32_t sch_enc_idx;
    AVFilterContext *filter;  // buffer sink of the current graph
    FilterOutputSettings opts;
    int32_t flags;            // OFILTER_FLAG_*: creation settings and the binding's
    AVDictionary *sws_opts;   // owned copies of the consumer's options
    AVDictionary *swr_opts;
    char *apad;               // -apad arguments (owned) or null
    AVChannelLayout layout;   // the consumer's layout; no channels = any of the list
    // Side data the output's frames carry (owned), the crop and the display
    // matrix applied on the output side.
    AVFrameSideData **side_data;
    int32_t nb_side_data;
    uint32_t crop_top, crop_bottom, crop_left, crop_right;
    int32_t display_matrix[9];
    int32_t have_display_matrix;
    std::mutex side_data_lock;  // side_data is read by a graph this output feeds
    // Negotiated by the last configuration.
    int32_t format, width, height, sample_rate;
    int32_t color_space, color_range, alpha_mode;  // as ints, as the inputs' ones
    AVRational sample_aspect_ratio;
    AVChannelLayout ch_layout;
    AVRational sink_rate;
    AVRational out_tb;
    int32_t tb_locked;
    int64_t next_pts;
    int32_t eof;
    RateConvState fps;
    RateConvCounters counters;
};

struct FilterGraph {
    const AVClass *av_class;
    int32_t index;
    int32_t is_simple;
    int32_t is_internal;   // made for a stream group; dropped when nothing consumes it
    char *graph_desc;      // owned
    InputFilter **inputs;
    int32_t nb_inputs;
    OutputFilter **outputs;
    int32_t nb_outputs;
    Scheduler *sch;
    int32_t sch_idx;
    int32_t nb_threads;
    int32_t have_sources;
    int32_t disable_conversions;
    int32_t nb_outputs_done;
    int32_t metadata_only;  // the configured graph only touches metadata
    AVFrame *frame_enc;    // the frame used for sending
    AVFrame *frame_cmd;    // the frame used for commands (main thread)
    char log_name[32];
};
static_assert(std::is_standard_layout_v<FilterGraph>);

// ---- vidra_filter.cpp ----------------------------------------------------------

// Frees the parsed open pads of a description on every way out.
struct AVFilterInOutList {
    AVFilterInOut *ins = nullptr, *outs = nullptr;
    ~AVFilterInOutList()
    {
        avfilter_inout_free(&ins);
        avfilter_inout_free(&outs);
    }
};
// Parses the description into graph g: its open inputs and outputs.
int graph_parse(AVFilterGraph *g, const char *desc, AVFilterInOut **ins, AVFilterInOut **outs, AVBufferRef *hw_device);

int filtergraph_is_simple(const FilterGraph *fg);
int filtergraph_nb_inputs(const FilterGraph *fg);
// Frames duplicated and dropped by an output's rate conversion.
RateConvCounters *output_filter_counters(OutputFilter *ofilter);
// Input frames dropped by -drop_changed over every input of the graph.
int64_t filtergraph_nb_dropped_changed(const FilterGraph *fg);

// ---- vidra_filter_chains.cpp ---------------------------------------------------

// The buffer source of a graph input and the filters between it and the
// input's open pad in.
int video_source_build(FilterGraph *fg, AVFilterGraph *g, InputFilter *ifp, AVFilterInOut *in);
int audio_source_build(FilterGraph *fg, AVFilterGraph *g, InputFilter *ifp, AVFilterInOut *in);
// The buffer sink of a graph output and the filters between the output's
// open pad out and it.
int video_sink_chain_build(FilterGraph *fg, AVFilterGraph *g, OutputFilter *ofp, AVFilterInOut *out);
int audio_sink_chain_build(FilterGraph *fg, AVFilterGraph *g, OutputFilter *ofp, AVFilterInOut *out);
// The argument of the "format" filter before a video output's sink:
// "pix_fmts=", "color_spaces=", "color_ranges=" and "alpha_modes=" sections,
// each with the fixed value or the list and a ":" after it ("" = none).
std::string output_format_args(const FilterOutputSettings *opts);

// ---- vidra_filter_task.cpp -----------------------------------------------------

// The graph's thread (task function of the scheduler's filtergraph node).
int filtergraph_task(void *arg);
// Paints the bitmap rectangles of sub on the RGB32 canvas; rectangles
// outside it or without pixels or palette are skipped with a warning.
// -> the number painted.
int sub2video_paint(void *logctx, AVFrame *canvas, const AVSubtitle *sub);
