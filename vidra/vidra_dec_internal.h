// vidra decoders: the decoder options and the pure timestamp, view and
// argument helpers of vidra_dec.cpp, declared for that file and its tests.
#pragma once

#include "vidra/vidra_core.h"

// Bits of DecoderOptions::flags.
inline constexpr int DECFLAG_FIX_SUBTITLE_DURATION = 1;  // -fix_sub_duration
inline constexpr int DECFLAG_UNRELIABLE_TIMESTAMPS = 2;  // packet timestamps not trusted
inline constexpr int DECFLAG_FORCED_FRAME_RATE = 4;      // -r on the input
inline constexpr int DECFLAG_TOP_FIELD_FIRST = 8;        // -top was given
inline constexpr int DECFLAG_REPORT_END_TIMESTAMP = 16;  // answers the looping demuxer
inline constexpr int DECFLAG_BITEXACT = 32;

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
// Multi-view: maps view requests (request r = output bit 1 << r) onto the
// nb_ids views of a sequence (ids, positions or null): masks[i] = the output
// bits of view i; enabled_ids = the ids of the views with outputs, in view
// order. A missing view is skipped with a warning, or fails with xerror;
// none enabled fails. 0 or AVERROR(EINVAL). (Exposed for tests.)
int decoder_map_views(void *logctx, const ViewSelection *requests, int nb_requests, const unsigned *ids,
                      const unsigned *pos, unsigned nb_ids, int xerror, uint64_t *masks, int *enabled_ids,
                      unsigned *nb_enabled);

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
