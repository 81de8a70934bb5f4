// vidra encoders: the helpers of vidra_enc.cpp (key-frame forcing, packet
// quality, -vstats lines) and the format language of vidra_enc_stats.cpp,
// declared for those files and their tests.
#pragma once

#include "vidra/vidra_core.h"

#include <string>

// ---- vidra_enc.cpp ----------------------------------------------------------

const char *encoder_log_name(void *obj);
int encoder_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt);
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

// ---- vidra_enc_stats.cpp ----------------------------------------------------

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
// Parses a format only (path null = no file); for tests and stats_writer_init.
int stats_format_parse(void *logctx, StatsWriter *w, int pre, int has_input, const char *fmt);
// The text of one line (without the newline) for tests.
std::string stats_line_text(const OutputStream *ost, const StatsWriter *w, const AVFrame *frame,
                            const AVPacket *pkt, uint64_t n);
