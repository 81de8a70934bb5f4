// vidra: the encoder of an output stream. Video and audio encoders open on
// their first frame (size, format, time base and colour properties come from
// what the filtergraph produced); subtitle encoders open when their thread
// starts. The thread forces key frames, applies the recording-time limit,
// encodes subtitles itself, and writes the pass-1 log, the -vstats file and
// the statistics lines of the stream.
#include "vidra/vidra_core.h"
#include "clikit/media_owners.h"
#include "clikit/platform.h"
#include "vidra/vidra_enc_internal.h"
#include "vidra/vidra_sched.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#define VD_SOURCE_PATH "clikit/vidra_enc"

// Stays null until update_video_stats handles its first video packet with a -vstats name set; from
// then on the video streams write their lines to this one handle.
FILE *vstats_file = nullptr;

// Item-name callback for av_log, which passes back the object being logged; the cast holds only
// because encoder_class is attached to Encoder objects alone.
const char *encoder_log_name(void *obj)
{
    return static_cast<Encoder *>(obj)->log_name;
}

namespace {

// The two offsets let av_log find an Encoder's own level offset and its parent context by address,
// so those fields must keep the types av_log expects there. encoder_create points the parent at
// the output stream.
const AVClass encoder_class = [] {
    AVClass c = vd::make_av_class("Encoder", nullptr, encoder_log_name);
    c.log_level_offset_offset = int(offsetof(Encoder, log_level_offset));
    c.parent_log_context_offset = int(offsetof(Encoder, parent_log_ctx));
    c.category = AV_CLASS_CATEGORY_ENCODER;
    return c;
}();

// av_get_media_type_string returns null for a type it does not know, and the result is used in %s
// log formats, hence the fallback text.
const char *type_name(int type)
{
    const char *n = av_get_media_type_string(AVMediaType(type));
    return n ? n : "unknown";
}

// Gives the encoder either the frames context of its input or a hardware device, and must run
// before avcodec_open2. A frames context is preferred because the frames then stay in the pool
// they came from. Finding neither is not an error: 0 is returned and the codec opens without
// hardware references.
int hw_device_setup_for_encode(Encoder *e, AVCodecContext *enc_ctx, const AVFrame *frame)
{
    AVBufferRef *frames_ref = frame ? frame->hw_frames_ctx : nullptr;
    HwDeviceEntry *dev = nullptr;
    // The input pool is usable only if its hardware format is the very format the encoder was set
    // to. A null frame, as for subtitles, or a software frame takes the device-only search below.
    if (frames_ref && reinterpret_cast<AVHWFramesContext *>(frames_ref->data)->format == enc_ctx->pix_fmt) {
        for (int i = 0;; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(enc_ctx->codec, i);
            if (!config)
                break;
            if (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX &&
                (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == enc_ctx->pix_fmt)) {
                av_log(e, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                       av_get_pix_fmt_name(enc_ctx->pix_fmt), enc_ctx->codec->name);
                enc_ctx->hw_frames_ctx = av_buffer_ref(frames_ref);
                if (!enc_ctx->hw_frames_ctx) {
                    av_log(e, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n",
                           vd::err_text(AVERROR(ENOMEM)).c_str());
                    return AVERROR(ENOMEM);
                }
                return 0;
            }
            // Remembers the first matching device as a fallback but keeps looping, since a later
            // config may still accept the frames context.
            if (!dev && config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)
                dev = hwdev_find_by_type(config->device_type);
        }
    } else {
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(enc_ctx->codec, i);
            if (!config)
                break;
            if (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)
                dev = hwdev_find_by_type(config->device_type);
        }
    }
    if (dev) {
        av_log(e, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
               av_hwdevice_get_type_name(dev->type), enc_ctx->codec->name);
        // The codec context gets its own reference, which it releases itself; the device entry
        // keeps the one it has.
        enc_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
        if (!enc_ctx->hw_device_ctx) {
            av_log(e, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n",
                   vd::err_text(AVERROR(ENOMEM)).c_str());
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

// Any one of three signs marks the output as interlaced: an interlaced coding flag, an interlaced
// frame, or an explicit top_field_first. A negative top_field_first means unset, and then the
// frame's flag decides. For example, an interlaced frame flagged top-first with the setting at -1
// gives AV_FIELD_TT for MJPEG and AV_FIELD_TB for other codecs.
void set_field_order(AVCodecContext *enc_ctx, const OutputStream *ost, const AVFrame *frame)
{
    if (enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME) ||
        (frame->flags & AV_FRAME_FLAG_INTERLACED) || ost->top_field_first >= 0) {
        const int top = ost->top_field_first >= 0 ? ost->top_field_first
                                                  : !!(frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST);
        if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
            enc_ctx->field_order = top ? AV_FIELD_TT : AV_FIELD_BB;
        else
            enc_ctx->field_order = top ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
        enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
    }
}

} // namespace

// On failure *penc is null and nothing is left allocated; on success the caller owns the encoder
// and gives it back through encoder_release. The codec context is only allocated here and is
// opened later by encoder_open.
int encoder_create(Encoder **penc, const AVCodec *codec, Scheduler *sch, int sch_idx,
                   OutputStream *ost)
{
    *penc = nullptr;
    void *mem = av_mallocz(sizeof(Encoder));
    if (!mem)
        return AVERROR(ENOMEM);
    // The memory comes from av_mallocz and the object is built in place, so release has to run the
    // destructor by hand and then av_free; delete would not match.
    auto *e = new (mem) Encoder();
    e->av_class = &encoder_class;
    e->sch = sch;
    e->sch_idx = sch_idx;
    e->ost = ost;
    e->parent_log_ctx = ost;
    snprintf(e->log_name, sizeof(e->log_name), "enc:%s", codec->name);
    e->enc_ctx = avcodec_alloc_context3(codec);
    if (!e->enc_ctx) {
        av_free(e);
        return AVERROR(ENOMEM);
    }
    *penc = e;
    return 0;
}

// Accepts a null pointer or a pointer to null, and clears the caller's pointer so that a second
// call does nothing.
void encoder_release(Encoder **penc)
{
    Encoder *e = penc ? *penc : nullptr;
    if (!e)
        return;
    // stats_in is set by the user of the codec context, not by the codec, so it is freed here
    // while the context still exists.
    if (e->enc_ctx)
        av_freep(&e->enc_ctx->stats_in);
    avcodec_free_context(&e->enc_ctx);
    e->~Encoder();
    av_free(e);
    *penc = nullptr;
}

// Makes encoder_submit_frame attach the codec parameters to the first packet. It has to be called
// before that packet is produced, because the check there requires packets_out to be 0. The return
// value is the encoder's index in the scheduler.
int encoder_enable_loopback(Encoder *enc)
{
    enc->attach_params = 1;
    return enc->sch_idx;
}

// Fills the codec context from the first frame, opens the codec, then initialises the output
// stream. Returns a negative error, 0, or, for audio codecs that need fixed-size frames, the
// number of samples per frame. A call on an encoder already open returns 0 at once, even for such
// an audio codec.
int encoder_open(void *opaque, const AVFrame *frame)
{
    auto *ost = static_cast<OutputStream *>(opaque);
    Encoder *e = ost->enc;
    AVCodecContext *enc_ctx = e->enc_ctx;
    const AVCodec *enc = enc_ctx->codec;
    const int type = ost->type;
    int ret;

    if (e->opened)
        return 0;

    // Audio and video take their parameters from the frame, so only other types may open with a
    // null one.
    VD_ASSERT(frame || (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO));
    const FrameData *fd = nullptr;
    if (frame) {
        VD_ASSERT(frame->opaque_ref);
        fd = reinterpret_cast<const FrameData *>(frame->opaque_ref->data);
        for (int i = 0; i < fd->nb_side_data; i++) {
            // Side data must be in the context before the codec opens to have a part in its setup.
            // The UNIQUE flag makes a new entry replace an earlier one of the same type instead of
            // adding a duplicate.
            ret = av_frame_side_data_clone(&enc_ctx->decoded_side_data, &enc_ctx->nb_decoded_side_data,
                                           fd->side_data[i], AV_FRAME_SIDE_DATA_FLAG_UNIQUE);
            if (ret < 0)
                return ret;
        }
    }

    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
        // Packets are later stamped with this time base in encoder_submit_frame, so it must match
        // the one the frame timestamps use.
        enc_ctx->time_base = frame->time_base;
        enc_ctx->framerate = fd->frame_rate_filter;
    }

    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        VD_ASSERT(frame->format != AV_SAMPLE_FMT_NONE && frame->sample_rate > 0 &&
                  frame->ch_layout.nb_channels > 0);
        enc_ctx->sample_fmt = AVSampleFormat(frame->format);
        enc_ctx->sample_rate = frame->sample_rate;
        ret = av_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
        if (ret < 0)
            return ret;
        // An explicit setting wins. Otherwise the source depth is capped by what the sample format
        // can hold: 24-bit audio converted to 16-bit samples gives min(24, 2 << 3) = 16, while in
        // 32-bit samples it stays 24.
        if (ost->bits_per_raw_sample)
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        else
            enc_ctx->bits_per_raw_sample =
                std::min(fd->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
        break;
    case AVMEDIA_TYPE_VIDEO: {
        VD_ASSERT(frame->format != AV_PIX_FMT_NONE && frame->width > 0 && frame->height > 0);
        enc_ctx->width = frame->width;
        enc_ctx->height = frame->height;
        // A requested display aspect is turned into a pixel aspect by multiplying by height/width.
        // For 16:9 at 720x576 that is 16/9 * 576/720 = 64/45. Without a request the frame's own
        // value is used.
        enc_ctx->sample_aspect_ratio =
            ost->display_aspect.num
                ? av_mul_q(ost->display_aspect, AVRational{enc_ctx->height, enc_ctx->width})
                : frame->sample_aspect_ratio;
        enc_ctx->pix_fmt = AVPixelFormat(frame->format);
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(enc_ctx->pix_fmt);
        // The same cap as for audio, using the depth of the first component: a 10-bit source
        // converted to an 8-bit format is reported as 8.
        if (ost->bits_per_raw_sample)
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        else if (desc)
            enc_ctx->bits_per_raw_sample = std::min(fd->bits_per_raw_sample, desc->comp[0].depth);
        // The colour values come from the bitstream through the filters:
        // copied as ints (vd::enum_value).
        vd::copy_enum(enc_ctx->color_range, frame->color_range);
        vd::copy_enum(enc_ctx->color_primaries, frame->color_primaries);
        vd::copy_enum(enc_ctx->color_trc, frame->color_trc);
        vd::copy_enum(enc_ctx->colorspace, frame->colorspace);
        vd::copy_enum(enc_ctx->alpha_mode, frame->alpha_mode);
        const int wanted = vd::enum_value(enc_ctx->chroma_sample_location);
        const int tagged = vd::enum_value(frame->chroma_location);
        // A location already set on the context is kept, and the frame's tag is adopted only when
        // there is none. The warning needs both to be specified and different; it does not stop
        // the encode.
        if (wanted == AVCHROMA_LOC_UNSPECIFIED)
            vd::set_enum(enc_ctx->chroma_sample_location, tagged);
        else if (wanted != tagged && tagged != AVCHROMA_LOC_UNSPECIFIED) {
            const char *a = vd::chroma_location_name(wanted);
            const char *b = vd::chroma_location_name(tagged);
            av_log(e, AV_LOG_WARNING,
                   "Requested chroma sample location '%s' does not match the frame tagged sample "
                   "location '%s'; result may be incorrect.\n",
                   a ? a : "unknown", b ? b : "unknown");
        }
        set_field_order(enc_ctx, ost, frame);
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        // Subtitle times are handled in AV_TIME_BASE units, that is microseconds, which is also
        // the unit encode_subtitle uses for its packets.
        enc_ctx->time_base = AVRational{1, AV_TIME_BASE};
        if (!enc_ctx->width && ost->ist) {
            enc_ctx->width = ost->ist->params->width;
            enc_ctx->height = ost->ist->params->height;
        }
        VD_ASSERT(ost->ist && ost->ist->decoder);
        {
            int size = 0;
            const uint8_t *header = decoder_subtitle_header(ost->ist->decoder, &size);
            if (header && size > 0) {
                // The extra zeroed byte terminates the header for code that reads it as text, and
                // is not counted in subtitle_header_size. The buffer must come from the av_malloc
                // family because avcodec_free_context frees it.
                enc_ctx->subtitle_header = static_cast<uint8_t *>(av_mallocz(size_t(size) + 1));
                if (!enc_ctx->subtitle_header)
                    return AVERROR(ENOMEM);
                memcpy(enc_ctx->subtitle_header, header, size_t(size));
                enc_ctx->subtitle_header_size = size;
            }
        }
        break;
    default:
        VD_ASSERT(0);
    }

    if (ost->bitexact)
        enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    // With this flag the codec copies a frame's opaque_ref to the packet made from it, so the
    // FrameData stored there can follow the frame through reordering. Only encoders that declare
    // the capability accept it.
    if (enc->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
        enc_ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    enc_ctx->flags |= AV_CODEC_FLAG_FRAME_DURATION;

    ret = hw_device_setup_for_encode(e, enc_ctx, frame);
    if (ret < 0)
        return ret;

    ret = avcodec_open2(enc_ctx, enc, nullptr);
    // AVERROR_EXPERIMENTAL is returned without this message, because wrong parameters are not its
    // cause.
    if (ret < 0) {
        if (ret != AVERROR_EXPERIMENTAL)
            av_log(e, AV_LOG_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, "
                   "width or height.\n");
        return ret;
    }
    e->opened = 1;

    // Catches a rate such as 128 given where 128k was meant. Codec 2 is exempt because it has real
    // modes below 1000 bits/s.
    if (enc_ctx->bit_rate && enc_ctx->bit_rate < 1000 && enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
        av_log(e, AV_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

    // Runs after avcodec_open2 because opening may fill in or adjust parameters, extradata among
    // them, that the output stream needs.
    ret = of_stream_init(ost->file, ost, enc_ctx);
    if (ret < 0)
        return ret;

    // Lets the caller cut audio into frames of the size the codec demands. Codecs with variable
    // frame size take any length, so they report 0.
    if (type == AVMEDIA_TYPE_AUDIO && !(enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        return enc_ctx->frame_size;
    return 0;
}

// Decides for one frame whether it must be a key frame, and updates the forcing state, so it must
// be called once per frame and in order. The sources are tried by priority: listed times, then the
// expression, then the mode. AV_PICTURE_TYPE_NONE leaves the choice to the encoder.
enum AVPictureType forced_kf_apply(void *logctx, KeyframeForcing *kf, const AVFrame *frame)
{
    const AVRational tb = frame->time_base;
    const int64_t pts = frame->pts;
    if (kf->ref_pts == AV_NOPTS_VALUE)
        kf->ref_pts = pts;
    // Time for the expression and the log counts from the first frame seen, while the listed times
    // are compared with the absolute pts. In a 1/25 time base with a first pts of 50, a frame at
    // pts 100 has t = 2.0 here but 4.0 seconds against the list.
    const double pts_time = double(pts - kf->ref_pts) * av_q2d(tb);

    bool force = false;
    if (kf->index < kf->nb_pts &&
        av_compare_ts(pts, tb, kf->pts[kf->index], AV_TIME_BASE_Q) >= 0) {
        // At most one list entry is used up per frame, so the index and the frames advance
        // together; the list is expected in ascending order.
        kf->index++;
        force = true;
    } else if (kf->pexpr) {
        double *v = kf->expr_const_values;
        v[FKF_T] = pts_time;
        const double res = av_expr_eval(kf->pexpr, v, nullptr);
        av_log(logctx, AV_LOG_TRACE,
               "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n",
               v[FKF_N], v[FKF_N_FORCED], v[FKF_PREV_FORCED_N], v[FKF_T], v[FKF_PREV_FORCED_T], res);
        v[FKF_N] += 1;
        // The frame counter has already moved on, hence the minus one: a frame evaluated with n =
        // 9 leaves N at 10 and records 9 as the previous forced frame. The expression sees these
        // new values only from the next frame on.
        if (res) {
            v[FKF_PREV_FORCED_N] = v[FKF_N] - 1;
            v[FKF_PREV_FORCED_T] = v[FKF_T];
            v[FKF_N_FORCED] += 1;
            force = true;
        }
    } else if (kf->mode == KF_MODE_SOURCE) {
        force = frame->flags & AV_FRAME_FLAG_KEY;
    } else if (kf->mode == KF_MODE_SCENE) {
        // Only the presence of this key counts, not its value; the scdet filter adds it to frames
        // where it detects a scene change, so that filter has to run upstream.
        force = av_dict_get(frame->metadata, "lavfi.scd.time", nullptr, 0) != nullptr;
    }
    if (force) {
        av_log(logctx, AV_LOG_DEBUG, "Forced keyframe at time %f\n", pts_time);
        return AV_PICTURE_TYPE_I;
    }
    return AV_PICTURE_TYPE_NONE;
}

// Reads the encoder's quality side data: a little-endian 32-bit quality, a picture type byte, an
// error count byte, and 64-bit error sums from offset 8. Missing or short data gives quality -1,
// and PSNR is -1 whenever it cannot be computed.
PacketQuality packet_quality(const AVPacket *pkt, int width, int height, int psnr_flag)
{
    PacketQuality q{-1, AV_PICTURE_TYPE_NONE, -1.0};
    size_t size = 0;
    const uint8_t *sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
    if (!sd || size < 5)
        return q;
    q.quality = int(AV_RL32(sd));
    q.pict_type = AVPictureType(sd[4]);
    // Sixteen bytes are needed to reach the end of the first error sum, and a zero count in sd[5]
    // means there is none to read.
    if (psnr_flag && size >= 16 && sd[5]) {
        // In double: the pixel count times 255² leaves 32 bits quickly.
        const double error = double(AV_RL64(sd + 8));
        const double scale = double(width) * double(height) * 255.0 * 255.0;
        if (scale > 0) {
            // The squared error is divided by the largest possible one. For 100x100 pixels the
            // scale is 650250000, so an error of 650250 gives a ratio of 0.001 and 30 dB. A ratio
            // outside 0 to 1 leaves PSNR at -1, and vstats_line then omits the field.
            const double ratio = error / scale;
            if (ratio >= 0 && ratio <= 1)
                q.psnr = -10.0 * std::log10(ratio);
        }
    }
    return q;
}

std::string vstats_line(int version, int file_index, int stream_index, uint64_t frame_number,
                        const PacketQuality &q, const AVPacket *pkt, AVRational enc_tb,
                        uint64_t bytes_out_before)
{
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    // Quality is stored in lambda units; dividing by FF_QP2LAMBDA, which is 118, brings it back to
    // the quantiser scale, so 2360 prints as 20.0.
    const float qf = float(q.quality) / float(FF_QP2LAMBDA);
    if (version <= 1)
        av_bprintf(&bp, "frame= %5" PRIu64 " q= %2.1f ", frame_number, qf);
    else
        av_bprintf(&bp, "out= %2d st= %2d frame= %5" PRIu64 " q= %2.1f ", file_index, stream_index,
                   frame_number, qf);
    if (q.psnr >= 0)
        av_bprintf(&bp, "PSNR= %6.2f ", q.psnr);
    av_bprintf(&bp, "f_size= %6d ", pkt->size);
    double ti1 = pkt->dts == AV_NOPTS_VALUE ? 0.0 : double(pkt->dts) * av_q2d(pkt->time_base);
    // The floor keeps the average bitrate from dividing by zero or a negative time when dts is
    // missing, zero or below zero.
    if (ti1 < 0.01)
        ti1 = 0.01;
    const double tb = av_q2d(enc_tb);
    // The packet is taken to last one tick of the encoder time base: 5000 bytes at 1/25 gives
    // 40000 bits / 0.04 s = 1000 kbits/s. The average instead divides the bytes sent before this
    // packet by its dts.
    const double bitrate = tb > 0 ? (double(pkt->size) * 8.0) / tb / 1000.0 : 0.0;
    const double avg_bitrate = double(bytes_out_before) * 8.0 / ti1 / 1000.0;
    av_bprintf(&bp, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               double(bytes_out_before) / 1024.0, ti1, bitrate, avg_bitrate);
    av_bprintf(&bp, "type= %c\n", av_get_picture_type_char(q.pict_type));
    std::string out(bp.str, bp.len);
    av_bprint_finalize(&bp, nullptr);
    return out;
}

namespace {

// Must run before send_packet, which raises packets_out and bytes_out: the line thus shows a
// zero-based frame number and a size that excludes the current packet.
int update_video_stats(OutputStream *ost, Encoder *e, const AVPacket *pkt)
{
    AVCodecContext *enc_ctx = e->enc_ctx;
    const PacketQuality q =
        packet_quality(pkt, enc_ctx->width, enc_ctx->height, enc_ctx->flags & AV_CODEC_FLAG_PSNR);
    // The quality is published whether or not -vstats is in use. Relaxed order is enough for a
    // single number on which no other data depends.
    ost->quality.store(q.quality, std::memory_order_relaxed);

    if (!opt_vstats_filename)
        return 0;
    if (!vstats_file) {
        vstats_file = vd::fopen_utf8(opt_vstats_filename, "w");
        if (!vstats_file) {
            // errno is saved first because perror may change it.
            const int err = errno;
            perror("fopen");
            return AVERROR(err);
        }
    }
    const std::string line = vstats_line(opt_vstats_version, ost->file->index, ost->index,
                                         e->packets_out, q, pkt, enc_ctx->time_base, e->bytes_out);
    fputs(line.c_str(), vstats_file);
    return 0;
}

// Counts the packet and hands it to the scheduler (released on failure).
int send_packet(Encoder *e, AVPacket *pkt)
{
    // The counters rise before the send, so a packet the scheduler refuses is still counted.
    e->bytes_out += uint64_t(pkt->size);
    e->packets_out++;
    const int ret = sched_encoder_send(e->sch, unsigned(e->sch_idx), pkt);
    if (ret < 0)
        av_packet_unref(pkt);
    return ret;
}

// Turns one subtitle into one or more packets by calling the codec directly, as subtitles do not
// use the send/receive interface. Subtitles that begin before the file's start time are dropped
// without an error, and one without a pts is an error only when xerror is set.
int encode_subtitle(OutputFile *of, OutputStream *ost, const AVSubtitle *sub, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc_ctx = e->enc_ctx;
    constexpr int subtitle_out_max_size = 1024 * 1024;

    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(e, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        return of->xerror ? AVERROR(EINVAL) : 0;
    }
    int64_t pts = sub->pts;
    if (of->start_time != AV_NOPTS_VALUE) {
        if (pts < of->start_time)
            return 0;
        pts -= of->start_time;
    }

    // DVB needs two packets, one to draw and one with no rectangles to clear the screen. ASS gets
    // one packet per rectangle, so three rectangles make three packets; other codecs put
    // everything in one.
    int nb;
    if (enc_ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
        nb = 2;
    else if (enc_ctx->codec_id == AV_CODEC_ID_ASS)
        nb = std::max(int(sub->num_rects), 1);
    else
        nb = 1;

    for (int i = 0; i < nb; i++) {
        if (of->recording_time != INT64_MAX && pts >= of->recording_time)
            return AVERROR_EOF;
        // avcodec_encode_subtitle writes into a buffer supplied by the caller and cannot enlarge
        // it, so the largest size is reserved now and trimmed by av_shrink_packet afterwards.
        int ret = av_new_packet(pkt, subtitle_out_max_size);
        if (ret < 0)
            return AVERROR(ENOMEM);

        // A shallow copy: its counts, times and rects pointer may change, but the rectangles still
        // belong to the input subtitle.
        AVSubtitle local = *sub;
        // The encoder requires a start_display_time of 0, so the offset moves into pts. With pts
        // at 10 s, start 500 ms and end 2500 ms, the copy has pts 10.5 s, start 0 and end 2000 ms.
        local.pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        local.end_display_time -= sub->start_display_time;
        local.start_display_time = 0;
        if (enc_ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE && i == 1)
            local.num_rects = 0;
        else if (enc_ctx->codec_id == AV_CODEC_ID_ASS && sub->num_rects > 0) {
            local.num_rects = 1;
            local.rects += i;
        }

        e->frames_out++;
        ost->frames_encoded = e->frames_out;
        const int size = avcodec_encode_subtitle(enc_ctx, pkt->data, pkt->size, &local);
        if (size < 0) {
            av_log(e, AV_LOG_FATAL, "Subtitle encoding failed\n");
            av_packet_unref(pkt);
            return size;
        }
        av_shrink_packet(pkt, size);
        pkt->time_base = AV_TIME_BASE_Q;
        pkt->pts = sub->pts;
        pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, pkt->time_base);
        // The drawing packet is timed by the start of display and the clearing packet by its end:
        // for offsets 0 and 3000 ms they lie 3 seconds apart.
        if (enc_ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
            const uint32_t t = i == 0 ? sub->start_display_time : sub->end_display_time;
            pkt->pts += av_rescale_q(t, AVRational{1, 1000}, pkt->time_base);
        }
        pkt->dts = pkt->pts;
        if ((ret = send_packet(e, pkt)) < 0)
            return ret;
    }
    return 0;
}

int do_audio_out(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    // A codec without the parameter-change capability keeps the channel count it was opened with.
    // A frame that differs is dropped, and returning 0 lets the thread carry on with the next one.
    if (!(e->enc_ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
        e->enc_ctx->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
        av_log(ost, AV_LOG_ERROR,
               "Audio channel count changed and encoder does not support parameter changes\n");
        return 0;
    }
    return encoder_submit_frame(of, ost, frame, pkt);
}

int do_video_out(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    // Both fields are overwritten because the frame may still carry values from decoding; an old
    // picture type would otherwise be taken as a request to the encoder.
    frame->quality = e->enc_ctx->global_quality;
    frame->pict_type = forced_kf_apply(ost, &ost->kf, frame);
    if (ost->top_field_first >= 0) {
        if (ost->top_field_first)
            frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
        else
            frame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
    }
    return encoder_submit_frame(of, ost, frame, pkt);
}

// Routes a frame by stream type; a null frame flushes audio or video and does nothing for
// subtitles. AVERROR_EOF means the stream is finished, not that it failed.
int frame_encode(OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    OutputFile *of = ost->file;
    if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
        // A subtitle travels inside an ordinary frame, with the AVSubtitle structure as the
        // contents of its first buffer.
        const AVSubtitle *sub =
            frame && frame->buf[0] ? reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data) : nullptr;
        if (sub && sub->num_rects)
            return encode_subtitle(of, ost, sub, pkt);
        return 0;
    }
    if (frame) {
        // The limit is exclusive and compared across time bases: with a 5 second limit and a 1/25
        // time base, pts 124 is encoded and pts 125 ends the stream. encoder_task then flushes
        // what the codec still holds.
        if (of->recording_time != INT64_MAX && frame->pts != AV_NOPTS_VALUE &&
            av_compare_ts(frame->pts, frame->time_base, of->recording_time, AV_TIME_BASE_Q) >= 0)
            return AVERROR_EOF;
        if (ost->type == AVMEDIA_TYPE_VIDEO)
            return do_video_out(of, ost, frame, pkt);
        return do_audio_out(of, ost, frame, pkt);
    }
    return encoder_submit_frame(of, ost, nullptr, pkt);
}

} // namespace

// Sends one frame, or null to start draining, then takes out every packet that is ready. Returns 0
// when the codec wants more input and AVERROR_EOF when it is drained. One frame may yield no
// packet or several, so the frame and packet counters are kept apart.
int encoder_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc_ctx = e->enc_ctx;
    const char *tname = type_name(ost->type);
    const char *action = frame ? "encode" : "flush";
    int ret;

    if (frame) {
        FrameData *fd = frame_data(frame);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->wallclock[LATENCY_PROBE_ENC_PRE] = av_gettime_relative();
        // Written before frames_out rises, so the first frame is numbered 0; the post-encode
        // statistics do the same with packets_out.
        if (ost->stats_enc_pre && ost->stats_enc_pre->file)
            stats_line_write(ost, ost->stats_enc_pre, frame, nullptr, e->frames_out);
        e->frames_out++;
        e->samples_out += uint64_t(std::max(0, frame->nb_samples));
        ost->frames_encoded = e->frames_out;
        ost->samples_encoded = e->samples_out;
        if (of->debug_ts)
            av_log(e, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                   tname, vd::ts_text(frame->pts).c_str(),
                   vd::ts_time_text(frame->pts, frame->time_base).c_str(), frame->time_base.num,
                   frame->time_base.den);
        // Follows a pixel aspect that changes in mid-stream, unless a display aspect was
        // requested, in which case the value computed at opening stands.
        if (frame->sample_aspect_ratio.num && !ost->display_aspect.num)
            enc_ctx->sample_aspect_ratio = frame->sample_aspect_ratio;
    }

    update_benchmark(nullptr);
    ret = avcodec_send_frame(enc_ctx, frame);
    // When flushing, AVERROR_EOF only says that draining had already begun, so the loop below
    // still runs and collects what is left.
    if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
        av_log(e, AV_LOG_ERROR, "Error submitting %s frame to the encoder\n", tname);
        return ret;
    }

    for (;;) {
        av_packet_unref(pkt);
        ret = avcodec_receive_packet(enc_ctx, pkt);
        update_benchmark("%s_%s %d.%d", action, tname, of->index, ost->index);
        pkt->time_base = enc_ctx->time_base;

        // The log is also written at end of stream, because a codec may hand over its last
        // statistics only once it is drained.
        if ((ret >= 0 || ret == AVERROR_EOF) && ost->logfile && enc_ctx->stats_out)
            fprintf(ost->logfile, "%s", enc_ctx->stats_out);

        if (ret == AVERROR(EAGAIN)) {
            // A codec being drained must return packets or AVERROR_EOF; asking for more input is
            // valid only after a real frame.
            VD_ASSERT(frame);
            return 0;
        }
        if (ret == AVERROR_EOF)
            return AVERROR_EOF;
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(e, AV_LOG_ERROR, "%s encoding failed\n", tname);
            return ret;
        }

        FrameData *fd = packet_data(pkt);
        if (!fd) {
            av_packet_unref(pkt);
            return AVERROR(ENOMEM);
        }
        fd->wallclock[LATENCY_PROBE_ENC_POST] = av_gettime_relative();
        // Drops parameters that may have come along with the frame's data, so that only the first
        // packet of a loopback encoder carries any.
        avcodec_parameters_free(&fd->par_enc);
        if (e->attach_params && e->packets_out == 0) {
            fd->par_enc = avcodec_parameters_alloc();
            if (!fd->par_enc) {
                av_packet_unref(pkt);
                return AVERROR(ENOMEM);
            }
            ret = avcodec_parameters_from_context(fd->par_enc, enc_ctx);
            if (ret < 0) {
                av_packet_unref(pkt);
                return ret;
            }
        }
        pkt->flags |= AV_PKT_FLAG_TRUSTED;

        if (ost->type == AVMEDIA_TYPE_VIDEO) {
            ret = update_video_stats(ost, e, pkt);
            if (ret < 0) {
                av_packet_unref(pkt);
                return ret;
            }
        }
        if (ost->stats_enc_post && ost->stats_enc_post->file)
            stats_line_write(ost, ost->stats_enc_post, nullptr, pkt, e->packets_out);

        if (of->debug_ts)
            av_log(e, AV_LOG_INFO,
                   "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                   "duration:%s duration_time:%s\n",
                   tname, vd::ts_text(pkt->pts).c_str(), vd::ts_time_text(pkt->pts, pkt->time_base).c_str(),
                   vd::ts_text(pkt->dts).c_str(), vd::ts_time_text(pkt->dts, pkt->time_base).c_str(),
                   vd::ts_text(pkt->duration).c_str(),
                   vd::ts_time_text(pkt->duration, pkt->time_base).c_str());

        if ((ret = send_packet(e, pkt)) < 0)
            return ret;
    }
}

// Thread body: receives frames until the scheduler or the encoder reports the end, then flushes.
// Returns 0 on a normal finish, including one caused by the recording-time limit, and a negative
// error otherwise.
int encoder_task(void *arg)
{
    auto *ost = static_cast<OutputStream *>(arg);
    OutputFile *of = ost->file;
    Encoder *e = ost->enc;
    vd::FramePtr frame = vd::make_frame();
    vd::PacketPtr pkt = vd::make_packet();
    if (!frame || !pkt)
        return AVERROR(ENOMEM);

    int ret = 0;
    // Subtitle parameters come from the input stream and its decoder, so there is no first frame
    // to wait for.
    if (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO) {
        ret = encoder_open(ost, nullptr);
        if (ret < 0)
            return ret;
    }

    bool named = false;
    for (;;) {
        ret = sched_encoder_receive(e->sch, unsigned(e->sch_idx), frame.get());
        if (ret < 0) {
            if (ret == AVERROR_EOF) {
                av_log(e, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
                // Reached when an audio or video stream ends without a frame that could have set
                // the encoder's parameters.
                if (!e->opened) {
                    av_log(e, AV_LOG_ERROR, "Could not open encoder before EOF\n");
                    return AVERROR(EINVAL);
                }
                break;
            }
            av_log(e, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n",
                   vd::err_text(ret).c_str());
            return ret;
        }
        if (!named) {
            // Linux limits thread names to 16 bytes with the terminator, and pthread_setname_np
            // rejects longer ones, so snprintf cuts the text: enc0:1:libvorbis becomes
            // enc0:1:libvorbi.
            char name[16];
            snprintf(name, sizeof(name), "enc%d:%d:%s", of->index, ost->index, e->enc_ctx->codec->name);
            pthread_setname_np(pthread_self(), name);
            named = true;
        }
        ret = frame_encode(ost, frame.get(), pkt.get());
        // Both are emptied after each round, whatever the result, so no buffer is held while
        // waiting for the next frame.
        av_frame_unref(frame.get());
        av_packet_unref(pkt.get());
        if (ret == AVERROR_EOF) {
            av_log(e, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
            break;
        }
        if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "Error encoding a frame: %s\n", vd::err_text(ret).c_str());
            return ret;
        }
    }

    // Subtitle encoders hold nothing back and need no flush. For the others AVERROR_EOF is the
    // expected result of draining.
    if (ost->type != AVMEDIA_TYPE_SUBTITLE && e->opened) {
        ret = frame_encode(ost, nullptr, pkt.get());
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(e, AV_LOG_ERROR, "Error flushing encoder: %s\n", vd::err_text(ret).c_str());
            return ret;
        }
    }
    return 0;
}
