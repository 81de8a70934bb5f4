// vidra filtergraphs: what the files of the filter stage share among
// themselves (creation and binding in vidra_filter.cpp, frame-rate conversion
// in vidra_filter_fps.cpp) and what their tests call.
#pragma once

#include "vidra/vidra_core.h"

#include <atomic>
#include <string>

struct RateConvCounters;  // vidra_filter_fps.cpp

// ---- vidra_filter.cpp -------------------------------------------------------

// Bits of the input filter flags.
inline constexpr int IFILTER_FLAG_APPLY_ROTATION = 1;
inline constexpr int IFILTER_FLAG_RECONFIGURE = 2;
inline constexpr int IFILTER_FLAG_CONSTANT_RATE = 4;
inline constexpr int IFILTER_FLAG_APPLY_CROP = 8;
inline constexpr int IFILTER_FLAG_DROP_CHANGED = 16;

int filtergraph_is_simple(const FilterGraph *fg);
int filtergraph_nb_inputs(const FilterGraph *fg);
// Frames duplicated and dropped by an output's rate conversion.
RateConvCounters *output_filter_counters(OutputFilter *ofilter);
// The argument of the "format" filter before a video output's sink:
// "pix_fmts=", "color_spaces=", "color_ranges=" and "alpha_modes=" sections,
// each with the fixed value or the list and a ":" after it ("" = none).
std::string output_format_args(const FilterOutputSettings *opts);
// Paints the bitmap rectangles of sub on the RGB32 canvas; rectangles
// outside it or without pixels or palette are skipped with a warning.
// -> the number painted.
int sub2video_paint(void *logctx, AVFrame *canvas, const AVSubtitle *sub);
// Input frames dropped by -drop_changed over every input of the graph.
int64_t filtergraph_nb_dropped_changed(const FilterGraph *fg);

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
