// vidra: decoders. One scheduler task per decoder turns packets into frames,
// repairs their timestamps so that every frame leaves with a pts, a duration
// estimate and a time base, counts decoding errors for -max_error_rate, and
// answers the looping demuxer's end-timestamp query.
#include "clikit/cmdutils.h"
#include "clikit/saturating.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_dec_internal.h"
#include "vidra/vidra_sched.h"

extern "C" {
#include <libavutil/stereo3d.h>
}

#include <pthread.h>

#include <atomic>
#include <new>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Pairs a requested view with the scheduler output that serves it. The entry's position in
// views_requested doubles as its bit number in the output masks, so entries must keep their place
// once added.
struct ViewRequest {
    ViewSelection vs;
    int32_t out_idx;
};

// A view of the current video sequence and the outputs it goes to.
struct ViewAvailable {
    uint32_t id;
    // Bit r stands for views_requested[r]. With views 0 and 1 present, request 0 for the whole set
    // and request 1 for id 1, the masks are 0b01 for view 0 and 0b11 for view 1.
    uint64_t out_mask;
};

} // namespace

// State of one decoder, used by its scheduler task and by the codec callbacks. The memory comes
// zeroed from av_mallocz and no constructor runs for the struct, so a member that needs another
// starting value, or a constructor, has to be set up in decoder_alloc.
struct Decoder {
    // Must stay the first member: av_log takes the object pointer and reads an AVClass pointer
    // from its start.
    const AVClass *av_class;
    int32_t type;  // enum AVMediaType
    uint8_t *subtitle_header;
    int32_t subtitle_header_size;
    uint64_t frame_count;
    uint64_t sample_count;
    uint64_t error_count;

    AVCodecContext *dec_ctx;
    AVFrame *frame;
    AVPacket *pkt;
    AVFrame *frame_tmp;  // spare frame for sending one frame to several outputs

    int32_t flags;
    int32_t index;    // loopback decoder list position, -1 for input streams
    int32_t sch_idx;
    Scheduler *sch;
    char *parent_name;
    char log_name[32];

    int32_t hwaccel_kind;
    enum AVHWDeviceType hwaccel_device_type;
    enum AVPixelFormat hwaccel_output_format;
    // Set by decoder_get_format when it settles on a hardware format; AV_PIX_FMT_NONE means none
    // was chosen. video_frame_process compares frames with it to decide whether a download is
    // needed.
    enum AVPixelFormat hwaccel_pix_fmt;

    AVRational input_rate;
    // Aspect ratio from the stream parameters. A nonzero numerator makes it replace the ratio the
    // codec reports on its frames.
    AVRational sar_override;
    // The codec's own setting, remembered here because decoder_open turns it off in the codec and
    // video_frame_process crops instead.
    int32_t apply_cropping;

    DecoderTsState ts;

    // Used only with DECFLAG_FIX_SUBTITLE_DURATION. Slot 0 holds the latest subtitle, kept back
    // until its successor shows when it must end; slot 1 is the spare that the swap in
    // decoder_send_subtitle works with.
    AVFrame *sub_prev[2];
    AVFrame *sub_heartbeat;

    // Nonzero when the codec options contain view_ids. No view requests are recorded then, and
    // consumers get output 0.
    int32_t manual_views;
    ViewRequest views_requested[64];
    int32_t nb_views_requested;
    ViewAvailable views_available[31];
    int32_t nb_views_available;
    // A failed multi-view setup (written by the codec's get_format, which may
    // run on the codec's own threads); the thread ends with it.
    std::atomic<int> view_setup_error;

    // For loopback decoders: the decoder named by the user, or null to look one up by codec id
    // when the first packet arrives.
    const AVCodec *standalone_codec;
    AVDictionary *standalone_opts;
    void *log_parent;
};
// Standard layout guarantees that the address of a Decoder is also the address of av_class, which
// logging depends on.
static_assert(std::is_standard_layout_v<Decoder>);

namespace {

const char *decoder_item_name(void *obj)
{
    return static_cast<Decoder *>(obj)->log_name;
}

const AVClass decoder_class = vd::make_av_class("Decoder", nullptr, decoder_item_name);

// Returns a decoder that is not yet known to the scheduler and has no codec context, or null when
// out of memory. The index and sch_idx of -1 mark it as unlisted and unregistered.
Decoder *decoder_alloc(int type)
{
    auto *dp = static_cast<Decoder *>(av_mallocz(sizeof(Decoder)));
    if (!dp)
        return nullptr;
    // Zeroed memory is not a constructed std::atomic, so the object is started explicitly before
    // another thread can touch it.
    new (&dp->view_setup_error) std::atomic<int>(0);
    dp->av_class = &decoder_class;
    dp->type = type;
    dp->index = -1;
    dp->sch_idx = -1;
    dp->hwaccel_output_format = AV_PIX_FMT_NONE;
    dp->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    decoder_ts_state_init(&dp->ts);
    dp->frame = av_frame_alloc();
    dp->pkt = av_packet_alloc();
    // Either allocation may have failed alone; decoder_free accepts members that are still null.
    if (!dp->frame || !dp->pkt) {
        decoder_free(&dp);
        return nullptr;
    }
    return dp;
}

// ---- multi-view -------------------------------------------------------------

// Views beyond the default (only the first view) were asked for.
bool multiview_requested(const Decoder *dp)
{
    // Manual selection through view_ids also ends here, since decoder_request_view records nothing
    // in that mode.
    if (dp->nb_views_requested == 0)
        return false;
    // A lone request for index 0 is what decoder_request_view stores for a caller without a
    // preference. Treating it as no request keeps ordinary decoding clear of view set-up and mask
    // routing, so it also works with codecs that lack the view options.
    const ViewSelection &first = dp->views_requested[0].vs;
    return !(dp->nb_views_requested == 1 && first.kind == VIEW_BY_INDEX && first.value == 0);
}

// Maps the requests onto the views of the current sequence and tells the
// codec which views to decode.
int multiview_setup(Decoder *dp, AVCodecContext *dec_ctx)
{
    unsigned nb_ids = 0;
    // Codecs without multi-view support do not have this option, so a failed lookup is taken as
    // lack of support.
    int ret = av_opt_get_array_size(dec_ctx, "view_ids_available", AV_OPT_SEARCH_CHILDREN, &nb_ids);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               dec_ctx->codec->name);
        return AVERROR(ENOSYS);
    }
    // The local arrays and views_available share this capacity; a larger count would write past
    // them.
    if (nb_ids > FF_ARRAY_ELEMS(dp->views_available)) {
        av_log(dp, AV_LOG_ERROR, "Too many views in video: %u\n", nb_ids);
        return AVERROR(ENOSYS);
    }
    unsigned ids[FF_ARRAY_ELEMS(dp->views_available)] = {0};
    unsigned pos[FF_ARRAY_ELEMS(dp->views_available)] = {0};
    bool have_pos = false;
    if (nb_ids) {
        ret = av_opt_get_array(dec_ctx, "view_ids_available", AV_OPT_SEARCH_CHILDREN, 0, nb_ids, AV_OPT_TYPE_UINT,
                               ids);
        if (ret < 0)
            return ret;
        unsigned nb_pos = 0;
        // Positions are optional. They count only if there are as many as there are ids, because
        // both arrays are read with the same index; otherwise the mapping gets a null pointer and
        // requests by position find no match.
        if (av_opt_get_array_size(dec_ctx, "view_pos_available", AV_OPT_SEARCH_CHILDREN, &nb_pos) >= 0 &&
            nb_pos == nb_ids &&
            av_opt_get_array(dec_ctx, "view_pos_available", AV_OPT_SEARCH_CHILDREN, 0, nb_pos, AV_OPT_TYPE_UINT,
                             pos) >= 0)
            have_pos = true;
    } else {
        nb_ids = 1;  // one view, id 0, position unknown
        pos[0] = AV_STEREO3D_VIEW_UNSPEC;
    }

    ViewSelection requests[FF_ARRAY_ELEMS(dp->views_requested)];
    for (int r = 0; r < dp->nb_views_requested; r++)
        requests[r] = dp->views_requested[r].vs;
    uint64_t masks[FF_ARRAY_ELEMS(dp->views_available)];
    int view_ids[FF_ARRAY_ELEMS(dp->views_available)];
    unsigned nb_enabled = 0;
    // Forget the previous sequence's views before mapping, so that a failure below does not leave
    // old ids paired with old masks.
    dp->nb_views_available = 0;
    ret = decoder_map_views(dp, requests, dp->nb_views_requested, ids, have_pos ? pos : nullptr, nb_ids, opt_xerror,
                            masks, view_ids, &nb_enabled);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < nb_ids; i++)
        dp->views_available[i] = ViewAvailable{ids[i], masks[i]};
    dp->nb_views_available = static_cast<int32_t>(nb_ids);

    // Setting elements of an array option inserts them, so the selection left from an earlier
    // sequence is removed first by writing a null value over its whole length. Otherwise views
    // chosen for the old sequence would stay enabled.
    unsigned nb_old = 0;
    ret = av_opt_get_array_size(dec_ctx, "view_ids", AV_OPT_SEARCH_CHILDREN, &nb_old);
    if (ret >= 0 && nb_old)
        ret = av_opt_set_array(dec_ctx, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, nb_old, AV_OPT_TYPE_INT, nullptr);
    if (ret >= 0)
        ret = av_opt_set_array(dec_ctx, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, nb_enabled, AV_OPT_TYPE_INT,
                               view_ids);
    if (ret < 0)
        return ret;

    // Needed only for sending one frame to several outputs. This function can run again for a
    // later sequence, hence the check before allocating.
    if (!dp->frame_tmp) {
        dp->frame_tmp = av_frame_alloc();
        if (!dp->frame_tmp)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// The frame's outputs travel in its opaque value: the output mask of its view.
int decoder_get_buffer(AVCodecContext *s, AVFrame *frame, int flags)
{
    auto *dp = static_cast<Decoder *>(s->opaque);
    if (multiview_requested(dp)) {
        const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIEW_ID);
        // A frame without view side data counts as view 0. An id that is not in views_available
        // leaves the mask at 0, and send_to_outputs then drops the frame.
        unsigned view_id = 0;
        if (sd && sd->size >= sizeof(int))
            view_id = static_cast<unsigned>(*reinterpret_cast<const int *>(sd->data));
        uint64_t mask = 0;
        for (int i = 0; i < dp->nb_views_available; i++)
            if (dp->views_available[i].id == view_id) {
                mask = dp->views_available[i].out_mask;
                break;
            }
        frame->opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(mask));
    }
    return avcodec_default_get_buffer2(s, frame, flags);
}

// ---- hardware --------------------------------------------------------------

enum AVPixelFormat decoder_get_format(AVCodecContext *s, const enum AVPixelFormat *pix_fmts)
{
    auto *dp = static_cast<Decoder *>(s->opaque);
    // The codec asks for a format again when the stream's parameters change, so the view mapping
    // is redone for the new sequence here, before frames for it are allocated.
    if (multiview_requested(dp)) {
        int ret = multiview_setup(dp, s);
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Error setting up multiview decoding: %s\n", vd::err_text(ret).c_str());
            // The callback can only return a pixel format, so the reason for the failure is kept
            // for packet_decode, which reads it before each receive.
            dp->view_setup_error.store(ret);
            return AV_PIX_FMT_NONE;
        }
    }
    // Formats are tried in the order the codec offers them. The first software format ends the
    // search; a hardware format is taken only if hardware decoding was requested and its device
    // type matches the one picked in hw_device_setup_for_decode.
    for (const enum AVPixelFormat *p = pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(*p);
        if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
            return *p;
        if (dp->hwaccel_kind != HWACCEL_KIND_AUTO && dp->hwaccel_kind != HWACCEL_KIND_DEVICE)
            continue;
        const AVCodecHWConfig *config = nullptr;
        // Leaves config on the entry that produces this format through a device context, or null
        // when the codec's list runs out, which moves the outer loop to the next format.
        for (int i = 0;; i++) {
            config = avcodec_get_hw_config(s->codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            if (config->pix_fmt == *p)
                break;
        }
        if (config && config->device_type == dp->hwaccel_device_type) {
            // Marks this hardware format as the one whose frames may need copying to system
            // memory.
            dp->hwaccel_pix_fmt = *p;
            return *p;
        }
    }
    return AV_PIX_FMT_NONE;
}

// Looks for an existing device that fits one of the codec's device-context configurations and
// returns null if there is none. It does not create devices.
HwDeviceEntry *hw_device_match_by_codec(const AVCodec *codec)
{
    for (int i = 0;; i++) {
        const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
        if (!config)
            return nullptr;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        if (HwDeviceEntry *dev = hwdev_find_by_type(config->device_type))
            return dev;
    }
}

// Chooses the device for the codec context. A named device is looked up first, a fixed hwaccel
// type finds or creates a device of that type, and auto mode tries the codec's own configurations.
// Returning 0 without a device means plain decoding; the context must already be allocated,
// because the device reference is stored in it.
int hw_device_setup_for_decode(Decoder *dp, const AVCodec *codec, const char *hwaccel_device)
{
    HwDeviceEntry *dev = nullptr;
    int err = 0;
    bool auto_device = false;

    if (hwaccel_device) {
        dev = hwdev_find_by_name(hwaccel_device);
        if (dev) {
            // Auto mode adopts the named device's type, since decoder_get_format later accepts a
            // hardware format only for hwaccel_device_type.
            if (dp->hwaccel_kind == HWACCEL_KIND_AUTO) {
                dp->hwaccel_device_type = dev->type;
            } else if (dp->hwaccel_kind == HWACCEL_KIND_DEVICE && dp->hwaccel_device_type != dev->type) {
                av_log(dp, AV_LOG_ERROR,
                       "Invalid hwaccel device specified for decoder: device %s of type %s is not usable "
                       "with hwaccel %s.\n",
                       dev->name, av_hwdevice_get_type_name(dev->type),
                       av_hwdevice_get_type_name(dp->hwaccel_device_type));
                return AVERROR(EINVAL);
            }
        } else if (dp->hwaccel_kind == HWACCEL_KIND_AUTO) {
            // The name matches no existing device, so auto mode passes it on as the device string
            // when it creates one below.
            auto_device = true;
        } else if (dp->hwaccel_kind == HWACCEL_KIND_DEVICE) {
            // With a fixed type, an unknown name is likewise treated as the string to open a new
            // device with.
            err = hwdev_create_for_type(dp->hwaccel_device_type, hwaccel_device, &dev);
        } else {
            // The codec's own options may use the name.
            return 0;
        }
    } else {
        if (dp->hwaccel_kind == HWACCEL_KIND_AUTO) {
            auto_device = true;
        } else if (dp->hwaccel_kind == HWACCEL_KIND_DEVICE) {
            // An existing device of the type is preferred; a new default one is created only if
            // the lookups fail.
            dev = hwdev_find_by_type(dp->hwaccel_device_type);
            if (!dev && dp->hwaccel_device_type == AV_HWDEVICE_TYPE_QSV)
                dev = hwdev_find_by_name("__qsv_device");
            if (!dev)
                err = hwdev_create_for_type(dp->hwaccel_device_type, nullptr, &dev);
        } else {
            // No hwaccel was requested, but the codec itself may work on a device. One that
            // already exists is attached, and its absence is not an error.
            dev = hw_device_match_by_codec(codec);
            if (!dev)
                return 0;
        }
    }

    if (auto_device) {
        if (!avcodec_get_hw_config(codec, 0))
            return 0;  // no hardware configuration at all: software
        // First pass: reuse a device that already exists for one of the codec's configurations, so
        // that no second one is opened for the same type.
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            dev = hwdev_find_by_type(config->device_type);
            if (dev) {
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                       av_hwdevice_get_type_name(config->device_type), dev->name);
                dp->hwaccel_device_type = config->device_type;
            }
        }
        // Second pass, entered only while dev is still null: create a device, taking the
        // configurations in the codec's order.
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            // A type that cannot be opened on this machine is skipped and the next one tried; dev
            // is reset so the loop condition still holds.
            if (hwdev_create_for_type(config->device_type, hwaccel_device, &dev) < 0 || !dev) {
                dev = nullptr;
                continue;
            }
            if (hwaccel_device)
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                       av_hwdevice_get_type_name(config->device_type), hwaccel_device);
            else
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                       av_hwdevice_get_type_name(config->device_type));
            dp->hwaccel_device_type = config->device_type;
        }
        if (!dev) {
            av_log(dp, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
            // Switching the kind off makes decoder_get_format pass over hardware formats, so
            // decoding goes on in software.
            dp->hwaccel_kind = HWACCEL_KIND_NONE;
            return 0;
        }
    }

    if (!dev) {
        av_log(dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
               av_hwdevice_get_type_name(dp->hwaccel_device_type), codec->name);
        return err;
    }

    // The context gets a reference of its own, released together with the context; the device
    // entry keeps the original.
    dp->dec_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
    if (!dp->dec_ctx->hw_device_ctx)
        return AVERROR(ENOMEM);
    return 0;
}

// ---- opening -----------------------------------------------------------------

int decoder_open(Decoder *dp, AVDictionary **dec_opts, const DecoderOptions *o, AVFrame *param_out)
{
    // The order below matters. Stream parameters go into the context first, so that user options
    // can override them; the device is attached before opening; and the checks for leftover
    // options and the cropping switch come after the options are applied. On failure the caller
    // frees whatever has been set up so far.
    const AVCodec *codec = o->codec;
    dp->flags = o->flags;
    dp->log_parent = o->log_parent;
    dp->type = codec->type;
    dp->hwaccel_kind = o->hwaccel_kind;
    dp->hwaccel_device_type = o->hwaccel_device_type;
    dp->hwaccel_output_format = o->hwaccel_output_format;
    dp->input_rate = o->framerate;
    snprintf(dp->log_name, sizeof(dp->log_name), "dec:%s", codec->name);
    av_freep(&dp->parent_name);
    dp->parent_name = av_strdup(o->name ? o->name : "");
    if (!dp->parent_name)
        return AVERROR(ENOMEM);

    // decoder_send_subtitle and the duration heartbeat use these frames on the strength of the
    // flag alone, without null checks, so they have to exist before the first packet.
    if (codec->type == AVMEDIA_TYPE_SUBTITLE && (dp->flags & DECFLAG_FIX_SUBTITLE_DURATION)) {
        for (AVFrame *&f : dp->sub_prev) {
            f = av_frame_alloc();
            if (!f)
                return AVERROR(ENOMEM);
        }
        dp->sub_heartbeat = av_frame_alloc();
        if (!dp->sub_heartbeat)
            return AVERROR(ENOMEM);
    }

    // A ratio of 0/1 in the parameters means unknown and leaves the codec's value in force.
    dp->sar_override = o->par->sample_aspect_ratio;

    avcodec_free_context(&dp->dec_ctx);
    dp->dec_ctx = avcodec_alloc_context3(codec);
    if (!dp->dec_ctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(dp->dec_ctx, o->par);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }
    // The callbacks receive only the codec context and find their Decoder through this pointer, so
    // it must be set before the codec opens.
    dp->dec_ctx->opaque = dp;
    dp->dec_ctx->get_format = decoder_get_format;
    dp->dec_ctx->get_buffer2 = decoder_get_buffer;
    dp->dec_ctx->pkt_timebase = o->time_base;

    // Automatic threading is only a default; a threads entry given by the user stays.
    if (!av_dict_get(*dec_opts, "threads", nullptr, 0))
        av_dict_set(dec_opts, "threads", "auto", 0);

    ret = hw_device_setup_for_decode(dp, codec, o->hwaccel_device);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", vd::err_text(ret).c_str());
        return ret;
    }

    ret = av_opt_set_dict2(dp->dec_ctx, dec_opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error applying decoder options: %s\n", vd::err_text(ret).c_str());
        return ret;
    }
    // av_opt_set_dict2 takes the entries it recognises out of the dictionary, so what is left was
    // not understood by the codec.
    ret = check_lib_opts_consumed(*dec_opts);
    if (ret < 0)
        return ret;

    // Makes the codec copy a packet's opaque values to the frames decoded from it, so data
    // attached to the packet is still there when the frame comes out.
    dp->dec_ctx->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    if (dp->flags & DECFLAG_BITEXACT)
        dp->dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    // Read after the user's options are applied, so that a user's choice is what gets remembered,
    // then disabled before opening so that frames are not cropped twice.
    dp->apply_cropping = dp->dec_ctx->apply_cropping;
    dp->dec_ctx->apply_cropping = 0;

    ret = avcodec_open2(dp->dec_ctx, codec, nullptr);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", vd::err_text(ret).c_str());
        return ret;
    }

    // Frames waiting in this program's queues still occupy surfaces of the hardware pool, so two
    // more are requested on top of the user's value. A negative value means unset: 4 becomes 6, -1
    // becomes 2. The user's value is in effect only after the open call.
    if (dp->dec_ctx->hw_device_ctx)
        dp->dec_ctx->extra_hw_frames = dp->dec_ctx->extra_hw_frames >= 0 ? dp->dec_ctx->extra_hw_frames + 2 : 2;

    // Private copy that outlives the codec context, which decoder_thread frees when it ends. The
    // extra zeroed byte terminates the text, and the recorded size does not count it.
    if (dp->dec_ctx->subtitle_header && dp->dec_ctx->subtitle_header_size > 0) {
        av_freep(&dp->subtitle_header);
        dp->subtitle_header = static_cast<uint8_t *>(av_mallocz(dp->dec_ctx->subtitle_header_size + 1));
        if (!dp->subtitle_header)
            return AVERROR(ENOMEM);
        memcpy(dp->subtitle_header, dp->dec_ctx->subtitle_header, dp->dec_ctx->subtitle_header_size);
        dp->subtitle_header_size = dp->dec_ctx->subtitle_header_size;
    }

    // Reports the format as known right after opening, so that consumers can be configured before
    // a frame is decoded.
    if (param_out) {
        const AVCodecContext *c = dp->dec_ctx;
        if (c->codec_type == AVMEDIA_TYPE_AUDIO) {
            param_out->format = c->sample_fmt;
            param_out->sample_rate = c->sample_rate;
            ret = av_channel_layout_copy(&param_out->ch_layout, &c->ch_layout);
            if (ret < 0)
                return ret;
        } else if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
            param_out->format = c->pix_fmt;
            param_out->width = c->width;
            param_out->height = c->height;
            param_out->sample_aspect_ratio = c->sample_aspect_ratio;
            // As the decoder read them from the bitstream: copied as ints.
            vd::copy_enum(param_out->colorspace, c->colorspace);
            vd::copy_enum(param_out->color_range, c->color_range);
            vd::copy_enum(param_out->alpha_mode, c->alpha_mode);
        }
        // av_frame_side_data_clone adds to the existing list, so the frame's old entries are
        // dropped first.
        av_frame_side_data_free(&param_out->side_data, &param_out->nb_side_data);
        for (int i = 0; i < c->nb_decoded_side_data; i++) {
            ret = av_frame_side_data_clone(&param_out->side_data, &param_out->nb_side_data,
                                           c->decoded_side_data[i], 0);
            if (ret < 0)
                return ret;
        }
        param_out->time_base = c->pkt_timebase;
    }
    return 0;
}

// ---- video -----------------------------------------------------------------

int video_frame_process(Decoder *dp, AVFrame *frame)
{
    // Only frames in the chosen hardware format are copied out, and only if the user did not ask
    // for that very format as output. If the codec fell back to software, the format differs and
    // the frame passes through untouched.
    if (dp->hwaccel_pix_fmt != AV_PIX_FMT_NONE && frame->format == dp->hwaccel_pix_fmt &&
        dp->hwaccel_output_format != dp->hwaccel_pix_fmt) {
        AVFrame *out = av_frame_alloc();
        if (!out)
            return AVERROR(ENOMEM);
        // With AV_PIX_FMT_NONE here, the transfer picks a format that the device supports.
        out->format = dp->hwaccel_output_format;
        int ret = av_hwframe_transfer_data(out, frame, 0);
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", ret);
            av_frame_free(&out);
            return ret;
        }
        // The transfer copies only picture data; timestamps, flags and side data have to be copied
        // separately or the timestamp repair below would work on empty fields.
        ret = av_frame_copy_props(out, frame);
        if (ret < 0) {
            av_frame_free(&out);
            return ret;
        }
        // The caller's frame object stays the same and only its contents change, so the rest of
        // the pipeline needs no knowledge of the copy.
        av_frame_unref(frame);
        av_frame_move_ref(frame, out);
        av_frame_free(&out);
    }

    // Runs after a possible download, so that the repaired values are written to the frame that
    // leaves, and before the debug line, which prints the repaired ones.
    decoder_video_ts_process(&dp->ts, dp->flags, dp->input_rate, dp->dec_ctx->framerate, frame);

    if (opt_debug_ts)
        av_log(dp, AV_LOG_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s "
               "keyframe:%d frame_type:%d time_base:%d/%d\n",
               vd::ts_text(frame->pts).c_str(), vd::ts_time_text(frame->pts, frame->time_base).c_str(),
               vd::ts_text(frame->pkt_dts).c_str(), vd::ts_time_text(frame->pkt_dts, frame->time_base).c_str(),
               vd::ts_text(frame->duration).c_str(),
               vd::ts_time_text(frame->duration, frame->time_base).c_str(),
               !!(frame->flags & AV_FRAME_FLAG_KEY), frame->pict_type, frame->time_base.num,
               frame->time_base.den);

    if (dp->flags & DECFLAG_TOP_FIELD_FIRST) {
        av_log(dp, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
        frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    }
    if (dp->sar_override.num)
        frame->sample_aspect_ratio = dp->sar_override;
    // Unaligned cropping takes exactly the rectangle the codec signalled, instead of rounding the
    // left edge to keep data pointers aligned.
    if (dp->apply_cropping) {
        int ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Error applying decoder cropping\n");
            return ret;
        }
    }
    return 0;
}

// ---- subtitles ---------------------------------------------------------------

void subtitle_buffer_free(void *, uint8_t *data)
{
    // Free callback of the buffer made in subtitle_wrap_frame. It runs when the last frame
    // reference goes away and releases the rectangles first, then the struct itself.
    auto *sub = reinterpret_cast<AVSubtitle *>(data);
    avsubtitle_free(sub);
    av_free(sub);
}

// Puts a subtitle on the heap and makes it the frame's first buffer, so it can travel like picture
// data. With copy set, the source keeps its rectangles; otherwise they move to the new struct and
// the source is zeroed. The frame should arrive empty, since buf[0] is overwritten.
int subtitle_wrap_frame(AVFrame *frame, AVSubtitle *sub, int copy)
{
    auto *sub_new = static_cast<AVSubtitle *>(av_mallocz(sizeof(AVSubtitle)));
    if (!sub_new)
        return AVERROR(ENOMEM);
    if (copy) {
        // Deep copy: every rectangle with its planes; a bitmap's palette is
        // always its whole 1024 bytes.
        *sub_new = *sub;
        // The struct assignment also copied the source's rectangle pointer. It is cleared before
        // anything can fail, because the clean-up would otherwise free rectangles that belong to
        // the source.
        sub_new->rects = nullptr;
        sub_new->num_rects = 0;
        if (sub->num_rects) {
            sub_new->rects = static_cast<AVSubtitleRect **>(av_calloc(sub->num_rects, sizeof(AVSubtitleRect *)));
            if (!sub_new->rects) {
                av_free(sub_new);
                return AVERROR(ENOMEM);
            }
        }
        for (unsigned i = 0; i < sub->num_rects; i++) {
            const AVSubtitleRect *rs = sub->rects[i];
            auto *rd = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
            if (!rd)
                goto fail;
            // Counted as soon as it is allocated, so that a failure in the copies below frees this
            // half-filled rectangle too.
            sub_new->rects[sub_new->num_rects++] = rd;
            rd->x = rs->x;
            rd->y = rs->y;
            rd->w = rs->w;
            rd->h = rs->h;
            rd->nb_colors = rs->nb_colors;
            rd->type = rs->type;
            rd->flags = rs->flags;
            if (rs->text && !(rd->text = av_strdup(rs->text)))
                goto fail;
            if (rs->ass && !(rd->ass = av_strdup(rs->ass)))
                goto fail;
            // A plane's size is its height times its line size, for example 10 rows of 320 bytes
            // give 3200. Planes without a positive size are left out, and their pointer stays null
            // in the copy.
            for (int j = 0; j < 4; j++) {
                if (!rs->data[j])
                    continue;
                size_t size;
                if (rs->type == SUBTITLE_BITMAP && j == 1)
                    size = AVPALETTE_SIZE;
                else if (rs->h > 0 && rs->linesize[j] > 0)
                    size = static_cast<size_t>(rs->h) * static_cast<size_t>(rs->linesize[j]);
                else
                    continue;
                rd->data[j] = static_cast<uint8_t *>(av_memdup(rs->data[j], size));
                if (!rd->data[j])
                    goto fail;
                rd->linesize[j] = rs->linesize[j];
            }
        }
    } else {
        *sub_new = *sub;
        // Ownership has moved. Zeroing the source makes a later avsubtitle_free on it harmless.
        memset(sub, 0, sizeof(*sub));
    }
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t *>(sub_new), sizeof(*sub_new),
                                     subtitle_buffer_free, nullptr, 0);
    if (!frame->buf[0]) {
        // No buffer owns the struct yet, so it is released by hand through the same callback.
        subtitle_buffer_free(nullptr, reinterpret_cast<uint8_t *>(sub_new));
        return AVERROR(ENOMEM);
    }
    frame->data[0] = frame->buf[0]->data;
    return 0;
fail:
    subtitle_buffer_free(nullptr, reinterpret_cast<uint8_t *>(sub_new));
    return AVERROR(ENOMEM);
}

// Takes over the frame's contents and sends one subtitle to output 0. With duration fixing it runs
// one subtitle behind. Say A starts at 1000000 us and lasts 5000 ms, and B starts at 3000000 us:
// the difference is 2000 ms, so A is cut to 2000 and sent while B waits.
int decoder_send_subtitle(Decoder *dp, AVFrame *frame)
{
    AVFrame *to_send = frame;
    if (dp->flags & DECFLAG_FIX_SUBTITLE_DURATION) {
        AVFrame *prev = dp->sub_prev[0];
        // A positive start value, so that the drop test below does not fire merely because there
        // was no previous subtitle to measure.
        int end = 1;
        if (prev->buf[0]) {
            auto *sub_prev = reinterpret_cast<AVSubtitle *>(prev->buf[0]->data);
            const auto *sub_cur = reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data);
            int64_t diff = av_rescale(sub_cur->pts - sub_prev->pts, 1, 1000);
            end = static_cast<int>(av_clip64(diff, INT_MIN, INT_MAX));
            // The sign is tested first, because a negative value cast to unsigned would look huge
            // and escape the shortening. Durations are only ever reduced here: a subtitle that
            // ends before its successor starts keeps its own end time.
            if (end < 0 || static_cast<uint32_t>(end) < sub_prev->end_display_time) {
                av_log(dp, AV_LOG_DEBUG, "Subtitle duration reduced from %u to %d%s\n",
                       sub_prev->end_display_time, end, end <= 0 ? ", dropping it" : "");
                sub_prev->end_display_time = static_cast<uint32_t>(end > 0 ? end : 0);
            }
        }
        // The new subtitle waits in the slot; the previous one leaves now.
        av_frame_unref(dp->sub_prev[1]);
        av_frame_move_ref(dp->sub_prev[1], frame);
        to_send = dp->sub_prev[0];
        std::swap(dp->sub_prev[0], dp->sub_prev[1]);
        // Nothing leaves on the first call, when the slot was empty, nor when the successor starts
        // at the same time or earlier and leaves the old subtitle no time on screen.
        if (!to_send->buf[0] || end <= 0) {
            av_frame_unref(to_send);
            return 0;
        }
    }
    int ret = sched_decoder_send(dp->sch, dp->sch_idx, 0, to_send);
    if (ret < 0) {
        av_frame_unref(to_send);
        // A closed receiver is reported as AVERROR_EXIT, because decoder_thread reads AVERROR_EOF
        // as the codec being drained and may then reset it and carry on.
        return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
    return 0;
}

// Splits a long subtitle so that consumers need not wait for its successor. If the held one starts
// at 1 s and the signal says 4 s, a copy starting at 4 s goes through decoder_send_subtitle: the
// original is cut to at most 3000 ms and sent, and the copy takes its place.
int fix_sub_duration_heartbeat(Decoder *dp, int64_t signal_pts)
{
    AVFrame *prev = dp->sub_prev[0];
    if (!prev->buf[0])
        return 0;
    auto *sub_prev = reinterpret_cast<AVSubtitle *>(prev->buf[0]->data);
    // An empty subtitle has nothing to repeat, and a signal at or before the start would give the
    // held one no duration and get it dropped.
    if (!sub_prev->num_rects || signal_pts <= sub_prev->pts)
        return 0;
    av_frame_unref(dp->sub_heartbeat);
    // A deep copy is needed because the held subtitle is about to be sent downstream while the new
    // one stays here.
    int ret = subtitle_wrap_frame(dp->sub_heartbeat, sub_prev, 1);
    if (ret < 0)
        return ret;
    reinterpret_cast<AVSubtitle *>(dp->sub_heartbeat->buf[0]->data)->pts = signal_pts;
    dp->sub_heartbeat->pts = signal_pts;
    dp->sub_heartbeat->time_base = AV_TIME_BASE_Q;
    return decoder_send_subtitle(dp, dp->sub_heartbeat);
}

// Handles one subtitle packet, or a drain request when pkt is null. Marked packets are control
// messages and do not reach the codec.
int transcode_subtitles(Decoder *dp, const AVPacket *pkt, AVFrame *frame)
{
    const intptr_t mark = pkt ? reinterpret_cast<intptr_t>(pkt->opaque) : 0;
    // Passed on as an empty frame with only a time and a mark, so that consumers learn how far the
    // stream has come while there is no subtitle.
    if (pkt && mark == PKT_MARK_HEARTBEAT) {
        frame->pts = pkt->pts;
        frame->time_base = pkt->time_base;
        frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_HEARTBEAT);
        int ret = sched_decoder_send(dp->sch, dp->sch_idx, 0, frame);
        return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
    if (pkt && mark == PKT_MARK_FIX_DURATION) {
        if (!(dp->flags & DECFLAG_FIX_SUBTITLE_DURATION))
            return 0;
        // AVSubtitle start times are in microseconds, so the signal is converted before being
        // compared with them.
        return fix_sub_duration_heartbeat(dp, av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q));
    }

    AVPacket *flush_pkt = nullptr;
    // avcodec_decode_subtitle2 cannot take a null packet; a packet without data asks it for what
    // it still holds.
    if (!pkt) {
        flush_pkt = av_packet_alloc();
        if (!flush_pkt)
            return AVERROR(ENOMEM);
    }
    AVSubtitle subtitle{};
    int got_output = 0;
    int ret = avcodec_decode_subtitle2(dp->dec_ctx, &subtitle, &got_output, pkt ? pkt : flush_pkt);
    av_packet_free(&flush_pkt);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", vd::err_text(ret).c_str());
        dp->error_count++;
        // By default a broken packet is counted and skipped; the count goes into the error rate at
        // the end.
        return opt_xerror ? ret : 0;
    }
    // No output is normal for a packet, but during a drain it means the codec has nothing left.
    if (!got_output)
        return pkt ? 0 : AVERROR_EOF;
    dp->frame_count++;

    ret = subtitle_wrap_frame(frame, &subtitle, 0);
    // The clean-up suits both kinds of failure: if the allocation failed, subtitle still owns its
    // rectangles, and if it failed after the move, subtitle is zeroed and nothing is freed twice.
    if (ret < 0) {
        avsubtitle_free(&subtitle);
        return ret;
    }
    const auto *sub = reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data);
    frame->pts = sub->pts;
    frame->time_base = AV_TIME_BASE_Q;
    frame->width = dp->dec_ctx->width;
    frame->height = dp->dec_ctx->height;
    ret = decoder_send_subtitle(dp, frame);
    if (ret < 0)
        return ret;
    // Draining goes on until the decoder has nothing more.
    return 0;
}

// ---- audio and video packets --------------------------------------------------

int send_to_outputs(Decoder *dp, AVFrame *frame)
{
    // One output per requested view: the mask from decoder_get_buffer; every
    // frame goes to the first output otherwise. A frame of no requested view
    // is dropped.
    uint64_t mask = 1;
    // With view routing, opaque holds the mask stored by decoder_get_buffer. Without it, opaque
    // may hold a value copied from the packet and must not be read as a mask.
    if (multiview_requested(dp))
        mask = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frame->opaque));
    // The mask has no meaning downstream, where opaque is used for heartbeat and end marks.
    frame->opaque = nullptr;
    // Takes the lowest bit each round. For mask 0b101, bit 0 is cleared first and 0b100 remains,
    // so request 0 gets a new reference in frame_tmp; then bit 2 leaves 0 and request 2 gets the
    // original frame. The last receiver therefore costs no extra reference.
    while (mask) {
        const int bit = __builtin_ctzll(mask);
        mask &= mask - 1;
        const int out = bit < dp->nb_views_requested ? dp->views_requested[bit].out_idx : 0;
        AVFrame *to_send = frame;
        if (mask) {
            to_send = dp->frame_tmp;
            int ret = av_frame_ref(to_send, frame);
            if (ret < 0) {
                av_frame_unref(frame);
                return ret;
            }
        }
        int ret = sched_decoder_send(dp->sch, dp->sch_idx, static_cast<unsigned>(out), to_send);
        if (ret < 0) {
            av_frame_unref(to_send);
            av_frame_unref(frame);
            return ret;
        }
    }
    // Matters when the mask was 0 and nothing was sent; the frame has to be empty before the next
    // receive.
    av_frame_unref(frame);
    return 0;
}

// Feeds one packet, or a drain request when pkt is null, and passes on the frames that come out.
// Returns 0 when the codec wants more input, AVERROR_EOF when it is drained or an audio or video
// output has closed, and another negative value when the thread must stop.
int packet_decode(Decoder *dp, AVPacket *pkt, AVFrame *frame)
{
    AVCodecContext *dec = dp->dec_ctx;
    if (dec->codec_type == AVMEDIA_TYPE_SUBTITLE)
        return transcode_subtitles(dp, pkt, frame);

    // This must not reach avcodec_send_packet, which takes a packet without data as the end of the
    // stream.
    if (pkt && pkt->size == 0)
        return 0;  // side data only: nothing to decode
    // For formats that carry no timestamps: clearing them makes the repair functions extrapolate
    // from earlier frames instead of trusting made-up values.
    if (pkt && (dp->flags & DECFLAG_UNRELIABLE_TIMESTAMPS)) {
        pkt->pts = AV_NOPTS_VALUE;
        pkt->dts = AV_NOPTS_VALUE;
    }
    if (pkt) {
        FrameData *fd = packet_data(pkt);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->wallclock[LATENCY_PROBE_DEC_PRE] = av_gettime_relative();
    }

    int ret = avcodec_send_packet(dec, pkt);
    // Asking an already drained codec to drain again returns AVERROR_EOF, which is expected and
    // let through.
    if (ret < 0 && !(ret == AVERROR_EOF && !pkt)) {
        // The loop below receives until the codec asks for input or ends, so there should be room
        // for a packet on each call. A codec that still reports it is full has broken the API's
        // contract.
        if (ret == AVERROR(EAGAIN)) {
            av_log(dp, AV_LOG_FATAL,
                   "A decoder returned an unexpected error code. This is a bug, please report it.\n");
            return AVERROR_BUG;
        }
        av_log(dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF",
               vd::err_text(ret).c_str());
        // The error is counted, and the function still goes on to collect frames that the codec
        // has ready from earlier packets.
        if (ret != AVERROR_EOF) {
            dp->error_count++;
            if (opt_xerror)
                return ret;
        }
    }

    for (;;) {
        // Views that cannot be decoded are a set-up failure, not a decoding
        // error to skip: the run must not end as a success without them.
        if (int err = dp->view_setup_error.load(); err < 0)
            return err;
        update_benchmark(nullptr);
        // Until the first frame is out, the codec is asked to bypass the delay of frame threading,
        // so that consumers waiting for real stream parameters get them sooner.
        ret = avcodec_receive_frame_flags(dec, frame,
                                          dp->frame_count ? 0 : AV_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS);
        update_benchmark("decode_%s %s", av_get_media_type_string(dec->codec_type), dp->parent_name);

        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret == AVERROR_EOF)
            return AVERROR_EOF;
        // An error costs one count, not the stream: the loop asks again until the codec wants
        // input or ends.
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Decoding error: %s\n", vd::err_text(ret).c_str());
            dp->error_count++;
            if (opt_xerror)
                return ret;
            continue;
        }

        // Without -xerror a damaged frame is only reported and still sent on. It is not added to
        // error_count.
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            av_log(dp, opt_xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
            if (opt_xerror) {
                av_frame_unref(frame);
                return AVERROR_INVALIDDATA;
            }
        }

        FrameData *fd = frame_data(frame);
        if (!fd) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        // The codec's own timestamp and time base are recorded before the repair below overwrites
        // them.
        fd->dec_pts = frame->pts;
        fd->dec_tb = dec->pkt_timebase;
        // frame_num already includes the frame just returned, so the first frame gets number 0.
        fd->dec_frame_num = dec->frame_num - 1;
        fd->bits_per_raw_sample = dec->bits_per_raw_sample;
        fd->wallclock[LATENCY_PROBE_DEC_POST] = av_gettime_relative();
        // The repair functions read and convert from the frame's time base, so it has to be in
        // place before they run.
        frame->time_base = dec->pkt_timebase;

        if (dec->codec_type == AVMEDIA_TYPE_AUDIO) {
            dp->sample_count += frame->nb_samples;
            ret = decoder_audio_ts_process(dp, &dp->ts, frame);
        } else {
            ret = video_frame_process(dp, frame);
            if (ret < 0)
                av_log(dp, AV_LOG_FATAL, "Error while processing the decoded data\n");
        }
        if (ret < 0) {
            av_frame_unref(frame);
            return ret;
        }

        // Counts decoded frames whether or not a view request wants them. The first increment also
        // ends the synchronous receiving above.
        dp->frame_count++;
        ret = send_to_outputs(dp, frame);
        if (ret == AVERROR_EOF)
            return AVERROR_EOF;
        if (ret < 0)
            return ret;
    }
}

// Opens a loopback decoder from the encoder parameters attached to its first packet. Without those
// parameters nothing is known about the stream, and that counts as an internal error.
int decoder_open_standalone(Decoder *dp, AVPacket *pkt)
{
    const FrameData *fd = pkt->opaque_ref ? packet_data_c(pkt) : nullptr;
    if (!fd || !fd->par_enc)
        return AVERROR_BUG;
    const AVCodec *codec = dp->standalone_codec;
    if (!codec) {
        codec = avcodec_find_decoder(fd->par_enc->codec_id);
        if (!codec) {
            const AVCodecDescriptor *desc = avcodec_descriptor_get(fd->par_enc->codec_id);
            av_log(dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
            return AVERROR_DECODER_NOT_FOUND;
        }
    }
    char name[16];
    snprintf(name, sizeof(name), "dec%d", dp->index);
    DecoderOptions o{};
    // Pointing at a local buffer is enough, because decoder_open duplicates the name.
    o.name = name;
    o.codec = codec;
    o.par = fd->par_enc;
    o.time_base = pkt->time_base;
    o.hwaccel_output_format = AV_PIX_FMT_NONE;
    return decoder_open(dp, &dp->standalone_opts, &o, nullptr);
}

// Linux limits a thread name to 16 bytes with its terminator, hence the buffer size; snprintf cuts
// longer names. Decoder 0 with h264 gives dec0:h264, and a prefix that already fills the buffer
// leaves room for the terminator only.
void decoder_thread_name(const Decoder *dp)
{
    char name[16];
    if (dp->index >= 0)
        snprintf(name, sizeof(name), "dec%d", dp->index);
    else
        snprintf(name, sizeof(name), "dec%s", dp->parent_name ? dp->parent_name : "");
    if (dp->dec_ctx) {
        const size_t len = strlen(name);
        snprintf(name + len, sizeof(name) - len, ":%s", dp->dec_ctx->codec->name);
    }
    pthread_setname_np(pthread_self(), name);
}

// Task body: receives packets, decodes them and reports the end of the stream, until input ends,
// the consumers are gone or an error stops it. The packet and frame belong to the Decoder and are
// reused in each round, so both are emptied after every decode.
int decoder_thread(void *arg)
{
    auto *dp = static_cast<Decoder *>(arg);
    AVPacket *pkt = dp->pkt;
    AVFrame *frame = dp->frame;
    decoder_thread_name(dp);

    int ret = 0;
    int input_status = 0;
    bool finishing = false;
    while (!input_status) {
        input_status = sched_decoder_receive(dp->sch, dp->sch_idx, pkt);
        const intptr_t mark = reinterpret_cast<intptr_t>(pkt->opaque);
        // Tells data from the two other messages. A packet with payload, side data or a control
        // mark is data, an empty one with a good status asks for a flush between loops, and a
        // negative status ends the input.
        const bool have_data = input_status >= 0 && (pkt->buf || pkt->side_data_elems ||
                                                     mark == PKT_MARK_HEARTBEAT || mark == PKT_MARK_FIX_DURATION);
        const bool flush_buffers = input_status >= 0 && !have_data;
        if (!have_data)
            av_log(dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flush_buffers ? "flush" : "EOF");

        if (!dp->dec_ctx) {
            // A loopback decoder opens on its first packet.
            if (flush_buffers)
                continue;
            if (input_status < 0) {
                av_log(dp, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
                ret = input_status;
                break;
            }
            // The packet that triggers the opening is decoded right after it, so it is kept unless
            // opening fails.
            ret = decoder_open_standalone(dp, pkt);
            if (ret < 0) {
                av_packet_unref(pkt);
                break;
            }
            // The codec's name is known only now, so the thread is named again.
            decoder_thread_name(dp);
        }

        // A flush and the end of input look the same to packet_decode: both drain the codec. They
        // are told apart afterwards by flush_buffers.
        ret = packet_decode(dp, have_data ? pkt : nullptr, frame);
        av_packet_unref(pkt);
        av_frame_unref(frame);

        if (ret == AVERROR_EOF) {
            av_log(dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", flush_buffers ? "resetting" : "finishing");
            if (!flush_buffers) {
                finishing = true;
                break;
            }
            // The end-timestamp answer travels with the next receive.
            if (dp->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
                // The time at which the last frame ends, so that the next loop can start right
                // there. A last pts of 95232 with a duration of 1024 gives 96256; without a frame
                // so far the answer stays unset.
                pkt->pts = dp->ts.last_frame_pts == AV_NOPTS_VALUE
                               ? AV_NOPTS_VALUE
                               : vd::add_sat(dp->ts.last_frame_pts, dp->ts.last_frame_duration_est);
                pkt->time_base = dp->ts.last_frame_tb;
            }
            // A drained codec refuses further packets until its buffers are flushed, and the next
            // loop's packets are about to arrive.
            avcodec_flush_buffers(dp->dec_ctx);
            ret = 0;
        } else if (ret == AVERROR_EXIT) {
            finishing = true;
            break;
        } else if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", vd::err_text(ret).c_str());
            break;
        }
    }

    // A normal end is a drained codec, closed consumers, or input that ran out without a decoding
    // failure. After other failures the end marker is not sent.
    if (finishing || (input_status == AVERROR_EOF && ret >= 0)) {
        // Drops the AVERROR_EOF or AVERROR_EXIT that ended the loop, since neither is a failure.
        ret = 0;
        frame->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_END_MARKER);
        frame->pts = dp->ts.last_frame_pts == AV_NOPTS_VALUE
                         ? AV_NOPTS_VALUE
                         : vd::add_sat(dp->ts.last_frame_pts, dp->ts.last_frame_duration_est);
        frame->time_base = dp->ts.last_frame_tb;
        // Tells output 0 where the stream ends, so the last frame's duration is not lost. A
        // receiver that has already closed is no error.
        int err = sched_decoder_send(dp->sch, dp->sch_idx, 0, frame);
        if (err < 0 && err != AVERROR_EOF) {
            av_log(dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", vd::err_text(err).c_str());
            ret = err;
        }
        av_frame_unref(frame);
        if (ret >= 0)
            ret = decoder_check_error_rate(dp, dp->frame_count, dp->error_count, opt_max_error_rate);
    }
    // Freed by the thread that used it. The pointer becomes null, so the later decoder_free has
    // nothing left to do for it.
    avcodec_free_context(&dp->dec_ctx);
    return ret;
}

} // namespace

// ---- timestamp repair ----------------------------------------------------------

void decoder_ts_state_init(DecoderTsState *ts)
{
    ts->last_frame_pts = AV_NOPTS_VALUE;
    ts->last_frame_duration_est = 0;
    // Together with the sample rate of 0 below, this makes the first audio frame take the
    // rate-change path. Starting from 1/1, a 48000 Hz frame yields the time base 1/48000.
    ts->last_frame_tb = AVRational{1, 1};
    ts->last_frame_sample_rate = 0;
    ts->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
}

// Gives an audio frame a gapless pts in units of its own sample rate. The history is kept in a
// finer internal time base that suits the rates seen so far, so a change of rate does not add
// rounding drift.
int decoder_audio_ts_process(void *logctx, DecoderTsState *ts, AVFrame *frame)
{
    // The rate and both parts of the time base are used as divisors below.
    if (frame->sample_rate <= 0 || frame->time_base.num <= 0 || frame->time_base.den <= 0)
        return AVERROR(EINVAL);
    const AVRational tb_filter{1, frame->sample_rate};

    if (frame->sample_rate != ts->last_frame_sample_rate) {
        const AVRational prev = ts->last_frame_tb;
        const int64_t g = av_gcd(prev.den, frame->sample_rate);
        AVRational tb_new;
        // The new denominator is the least common multiple of the old one and the rate. For 48000
        // and 44100 the divisor is 300, so 160 * 44100 gives 7056000, in which both rates are
        // exact. The test divides instead of multiplying, so that it cannot overflow itself.
        if (prev.den / g >= INT_MAX / frame->sample_rate) {
            av_log(logctx, AV_LOG_WARNING,
                   "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
                   ts->last_frame_sample_rate, frame->sample_rate);
            tb_new = AVRational{1, 28224000};
        } else {
            tb_new = AVRational{1, static_cast<int>(prev.den / g * frame->sample_rate)};
        }
        // Keeps the frame's own time base when it is a finer multiple. For 48000 Hz, 1/14112000
        // qualifies because 14112000 / 48000 is 294, while 1/90000 does not divide evenly and is
        // passed over.
        if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den &&
            frame->time_base.den % tb_new.den == 0)
            tb_new = frame->time_base;
        // The history has to follow the change of units, or the prediction below would mix two
        // time bases. An unset pts is a special value and must not be scaled.
        if (ts->last_frame_pts != AV_NOPTS_VALUE)
            ts->last_frame_pts = av_rescale_q(ts->last_frame_pts, prev, tb_new);
        ts->last_frame_duration_est = av_rescale_q(ts->last_frame_duration_est, prev, tb_new);
        ts->last_frame_tb = tb_new;
        ts->last_frame_sample_rate = frame->sample_rate;
    }
    const AVRational tb = ts->last_frame_tb;

    // Where this frame should start if it follows the last one directly; the first frame is
    // predicted at 0.
    const int64_t pts_pred = ts->last_frame_pts == AV_NOPTS_VALUE
                                 ? 0
                                 : vd::add_sat(ts->last_frame_pts, ts->last_frame_duration_est);
    if (frame->pts == AV_NOPTS_VALUE) {
        // The prediction is in the internal time base, so the frame's time base has to change with
        // it.
        frame->pts = pts_pred;
        frame->time_base = tb;
    } else if (ts->last_frame_pts != AV_NOPTS_VALUE &&
               frame->pts > av_rescale_q_rnd(pts_pred, tb, frame->time_base, AV_ROUND_UP)) {
        // Clears the rounding history so the jump is kept. Suppose the prediction is 49024 in
        // 1/48000 and the frame counts milliseconds: that is 1021.33, rounded up to 1022, so a pts
        // of 1022 still counts as continuous and 1023 as a gap.
        ts->last_filter_in_rescale_delta = AV_NOPTS_VALUE;  // a gap
    }

    // Coarse container times, such as whole milliseconds, would make the pts jitter.
    // av_rescale_delta instead continues by sample counts while the given pts agrees within its
    // own precision, and keeps its position in last_filter_in_rescale_delta between calls.
    frame->pts = av_rescale_delta(frame->time_base, frame->pts, tb_filter, frame->nb_samples,
                                  &ts->last_filter_in_rescale_delta, tb);
    ts->last_frame_pts = frame->pts;
    ts->last_frame_duration_est = av_rescale_q(frame->nb_samples, tb_filter, tb);

    // The history above stays in the internal time base; only the outgoing frame is converted to
    // one unit per sample, which makes its duration equal to its sample count.
    frame->pts = av_rescale_q(frame->pts, tb, tb_filter);
    frame->duration = frame->nb_samples;
    frame->time_base = tb_filter;
    return 0;
}

// Settles pts, duration and time base of a video frame and stores them as the basis for the next
// one. The frame must come in with its time base set.
void decoder_video_ts_process(DecoderTsState *ts, int flags, AVRational input_rate,
                              AVRational codec_framerate, AVFrame *frame)
{
    frame->pts = frame->best_effort_timestamp;
    const bool forced = flags & DECFLAG_FORCED_FRAME_RATE;
    // With a forced rate the original times are ignored and frames are simply counted. At 25 fps
    // the time base is 1/25 and the pts runs 0, 1, 2 and so on, each with duration 1.
    if (forced && input_rate.num > 0 && input_rate.den > 0) {
        frame->pts = AV_NOPTS_VALUE;
        frame->duration = 1;
        frame->time_base = av_inv_q(input_rate);
    }
    // A missing pts continues from the end of the previous frame, or starts at 0.
    if (frame->pts == AV_NOPTS_VALUE)
        frame->pts = ts->last_frame_pts == AV_NOPTS_VALUE
                         ? 0
                         : vd::add_sat(ts->last_frame_pts, ts->last_frame_duration_est);

    // Duration estimate, first match.
    const bool unreliable = flags & DECFLAG_UNRELIABLE_TIMESTAMPS;
    // Distance to the previous frame, or -1 when there is none. It can also be zero or negative if
    // timestamps repeat or run backwards, and the choice below then ignores it.
    const int64_t d = ts->last_frame_pts != AV_NOPTS_VALUE && frame->pts != AV_NOPTS_VALUE
                          ? vd::add_sat(frame->pts, ts->last_frame_pts == INT64_MIN ? 0 : -ts->last_frame_pts)
                          : -1;
    int64_t est;
    int64_t codec_dur = 0;
    // Duration from the codec's frame rate, counted in fields so that repeated fields add up. At
    // 25 fps in 1/90000 a field lasts 1800: two fields give 3600, and repeat_pict of 1 gives 5400.
    if (codec_framerate.num > 0 && codec_framerate.den > 0 && frame->time_base.num > 0 &&
        frame->time_base.den > 0)
        codec_dur = av_rescale_q(frame->repeat_pict + 2, av_inv_q(av_mul_q(codec_framerate, AVRational{2, 1})),
                                 frame->time_base);
    // A duration of 1 beside a pts step above 2 looks like a placeholder and is not trusted here.
    // In 1/90000, duration 1 with a step of 3600 falls through to the step itself. The last branch
    // yields at least 1, so extrapolated timestamps keep moving forward.
    if (forced || (frame->duration > 0 && !unreliable && !(frame->duration == 1 && d > 2)))
        est = frame->duration;
    else if (codec_dur > 0 && unreliable)
        est = codec_dur;
    else if (d > 0)
        est = d;
    else if (frame->duration > 0)
        est = frame->duration;
    else if (codec_dur > 0)
        est = codec_dur;
    else if (input_rate.num > 0 && input_rate.den > 0 && frame->time_base.num > 0 && frame->time_base.den > 0 &&
             av_rescale_q(1, av_inv_q(input_rate), frame->time_base) > 0)
        est = av_rescale_q(1, av_inv_q(input_rate), frame->time_base);
    else
        est = FFMAX(ts->last_frame_duration_est, 1);

    frame->duration = est;
    ts->last_frame_pts = frame->pts;
    ts->last_frame_duration_est = est;
    ts->last_frame_tb = frame->time_base;
}

// Share of failed attempts among decoded frames and errors together: 98 frames and 2 errors give
// 0.02. Only a rate above the limit fails, so with a limit of 0.02 this run still passes. Nothing
// decoded and no errors counts as rate 0.
int decoder_check_error_rate(void *logctx, uint64_t frames, uint64_t errors, float max_rate)
{
    const float total = static_cast<float>(frames) + static_cast<float>(errors);
    const float rate = total > 0 ? static_cast<float>(errors) / total : 0.0f;
    if (rate > max_rate) {
        av_log(logctx, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", rate, max_rate);
        return VIDRA_ERROR_RATE_EXCEEDED;
    }
    if (rate)
        av_log(logctx, AV_LOG_VERBOSE, "Decode error rate %g\n", rate);
    return 0;
}

// ---- public ----------------------------------------------------------------------

int decoder_map_views(void *logctx, const ViewSelection *requests, int nb_requests, const unsigned *ids,
                      const unsigned *pos, unsigned nb_ids, int xerror, uint64_t *masks, int *enabled_ids,
                      unsigned *nb_enabled)
{
    *nb_enabled = 0;
    for (unsigned i = 0; i < nb_ids; i++)
        masks[i] = 0;
    // A request that cannot be met ends the set-up under -xerror; otherwise it is reported as a
    // warning and left without frames.
    const int level = xerror ? AV_LOG_ERROR : AV_LOG_WARNING;
    // The bound of 64 keeps the shift below within the width of the mask.
    for (int r = 0; r < nb_requests && r < 64; r++) {
        const ViewSelection &vs = requests[r];
        const uint64_t bit = UINT64_C(1) << r;
        int found = -1;
        switch (vs.kind) {
        case VIEW_BY_INDEX:
            if (vs.value < nb_ids)
                found = static_cast<int>(vs.value);
            else
                av_log(logctx, level,
                       "View with index %u requested, but only %u views available in current video sequence "
                       "(more views may or may not be available in later sequences).\n",
                       vs.value, nb_ids);
            break;
        case VIEW_BY_ID:
            // Ids need not match their positions in the list: with ids 0 and 5, a request for id 5
            // finds entry 1, and the mask is kept under that entry.
            for (unsigned i = 0; i < nb_ids && found < 0; i++)
                if (ids[i] == vs.value)
                    found = static_cast<int>(i);
            if (found < 0)
                av_log(logctx, level, "View with ID %u requested, but is not available in the video sequence\n",
                       vs.value);
            break;
        case VIEW_BY_POSITION:
            // Without position data the loop does not run, and the request is reported as not
            // available.
            for (unsigned i = 0; pos && i < nb_ids && found < 0; i++)
                if (pos[i] == vs.value)
                    found = static_cast<int>(i);
            if (found < 0) {
                const char *name = av_stereo3d_view_name(vs.value);
                av_log(logctx, level, "View position '%s' requested, but is not available in the video sequence\n",
                       name ? name : "?");
            }
            break;
        case VIEW_ALL:
            // One output receives the frames of the whole set here. The continue below skips the
            // found check, which applies to single views.
            for (unsigned i = 0; i < nb_ids; i++)
                masks[i] |= bit;
            continue;
        default:
            break;
        }
        if (found < 0) {
            if (xerror)
                return AVERROR(EINVAL);
            continue;
        }
        masks[found] |= bit;
    }

    // Only views that some request wants are passed to the codec, so it spends no work on the
    // others. A view wanted twice appears once, because its requests share one mask.
    for (unsigned i = 0; i < nb_ids; i++)
        if (masks[i])
            enabled_ids[(*nb_enabled)++] = static_cast<int>(ids[i]);
    // Fails even without -xerror, since decoding would then produce no output at all.
    if (!*nb_enabled) {
        av_log(logctx, AV_LOG_ERROR, "No views were selected for decoding\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// Creates, registers and opens a decoder, and returns its scheduler index, which is zero or more.
// *pdec is set only on success; on failure it stays null.
int decoder_init(Decoder **pdec, Scheduler *sch, AVDictionary **dec_opts, const DecoderOptions *o,
                 AVFrame *decoded_params)
{
    *pdec = nullptr;
    Decoder *dp = decoder_alloc(o->codec->type);
    if (!dp)
        return AVERROR(ENOMEM);
    dp->sch = sch;
    int ret = sched_register_decoder(sch, decoder_thread, dp, !!(o->flags & DECFLAG_REPORT_END_TIMESTAMP));
    if (ret < 0) {
        decoder_free(&dp);
        return ret;
    }
    dp->sch_idx = ret;
    // Checked before opening, because applying the options takes recognised entries out of the
    // dictionary.
    if (av_dict_get(*dec_opts, "view_ids", nullptr, 0)) {
        av_log(dp, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
        dp->manual_views = 1;
    }
    ret = decoder_open(dp, dec_opts, o, decoded_params);
    if (ret < 0) {
        decoder_free(&dp);
        return ret;
    }
    *pdec = dp;
    return dp->sch_idx;
}

// Finds or adds the scheduler output for a view and returns it in *src. Since the position of a
// request is its mask bit, requests belong to the set-up phase, before the decoder's thread routes
// frames by them.
int decoder_request_view(Decoder *dp, const ViewSelection *vs, SchNodeRef *src)
{
    if (dp->manual_views) {
        if (vs && vs->kind != VIEW_NONE) {
            av_log(dp, AV_LOG_ERROR,
                   "Manually selecting views with -view_ids cannot be combined with view selection via "
                   "stream specifiers. It is strongly recommended you always use stream specifiers only.\n");
            return AVERROR(EINVAL);
        }
        *src = sch_dec_out(dp->sch_idx, 0);
        return 0;
    }
    // A caller without a preference asks for the first view, which multiview_requested does not
    // count as a special request.
    ViewSelection want = vs && vs->kind != VIEW_NONE ? *vs : ViewSelection{VIEW_BY_INDEX, 0};
    for (int i = 0; i < dp->nb_views_requested; i++) {
        const ViewSelection &r = dp->views_requested[i].vs;
        // The same view asked for twice shares one output. For VIEW_ALL the value has no meaning
        // and is not compared.
        if (r.kind == want.kind && (want.kind == VIEW_ALL || r.value == want.value)) {
            *src = sch_dec_out(dp->sch_idx, dp->views_requested[i].out_idx);
            return 0;
        }
    }
    if (dp->nb_views_requested >= 64) {
        av_log(dp, AV_LOG_ERROR, "Too many view specifiers\n");
        return AVERROR(ENOSYS);
    }
    ViewRequest &r = dp->views_requested[dp->nb_views_requested];
    r.vs = want;
    // Output 0 is there from the decoder's registration; later requests have to register one of
    // their own.
    if (dp->nb_views_requested == 0) {
        r.out_idx = 0;
    } else {
        int ret = sched_register_decoder_output(dp->sch, dp->sch_idx);
        if (ret < 0)
            return ret;
        r.out_idx = ret;
    }
    // Raised only after the output exists, so a failed registration leaves the list as it was.
    dp->nb_views_requested++;
    *src = sch_dec_out(dp->sch_idx, r.out_idx);
    return 0;
}

// Makes an input stream decodable and returns the output for the wanted view. The first call
// builds the decoder and links it to the demuxer; later calls only add or find a view.
int input_stream_decoder_use(InputStream *ist, const ViewSelection *vs, SchNodeRef *src)
{
    InputFile *f = ist->file;
    if (!ist->decoder) {
        DecoderOptions o{};
        if (ist->fix_sub_duration)
            o.flags |= DECFLAG_FIX_SUBTITLE_DURATION;
        if (f->ctx->iformat->flags & AVFMT_NOTIMESTAMPS)
            o.flags |= DECFLAG_UNRELIABLE_TIMESTAMPS;
        if (ist->framerate.num)
            o.flags |= DECFLAG_FORCED_FRAME_RATE;
        if (ist->top_field_order >= 0)
            o.flags |= DECFLAG_TOP_FIELD_FIRST;
        // A looping demuxer needs the exact audio end to place the next loop, so the decoder is
        // registered as one that answers this query.
        if (ist->params->codec_type == AVMEDIA_TYPE_AUDIO && f->loop_count)
            o.flags |= DECFLAG_REPORT_END_TIMESTAMP;
        if (ist->dec_bitexact)
            o.flags |= DECFLAG_BITEXACT;
        o.name = ist->log_name;
        o.log_parent = ist;
        o.codec = ist->codec;
        o.par = ist->params;
        o.hwaccel_kind = ist->hwaccel_kind;
        o.hwaccel_device_type = ist->hwaccel_device_type;
        o.hwaccel_device = ist->hwaccel_device;
        o.hwaccel_output_format = ist->hwaccel_output_format;
        o.time_base = ist->container_stream->time_base;
        // A user's rate comes first. The container's average serves only as a fallback in the
        // duration estimate, because the forced flag is not set for it.
        o.framerate = ist->framerate.num ? ist->framerate : ist->container_stream->avg_frame_rate;
        if (!ist->decoded_params) {
            ist->decoded_params = av_frame_alloc();
            if (!ist->decoded_params)
                return AVERROR(ENOMEM);
        }
        // The demuxer stream may already be registered by another user of this input; a negative
        // index means it is not.
        if (ist->sch_stream_index < 0) {
            int ret = sched_register_demuxer_stream(f->sch, static_cast<unsigned>(f->index));
            if (ret < 0)
                return ret;
            ist->sch_stream_index = ret;
        }
        int ret = decoder_init(&ist->decoder, f->sch, &ist->decoder_opts, &o, ist->decoded_params);
        if (ret < 0) {
            av_log(ist, AV_LOG_ERROR, "Error initializing decoder for stream %d:%d\n", f->index, ist->index);
            return ret;
        }
        ist->sch_decoder_index = ret;
        ret = sched_link(f->sch, sch_demux_stream(f->index, ist->sch_stream_index),
                         sch_dec_in(ist->sch_decoder_index));
        if (ret < 0)
            return ret;
        if (ist->params->codec_type == AVMEDIA_TYPE_AUDIO)
            f->have_audio_decoder = 1;
    }
    int ret = decoder_request_view(ist->decoder, vs, src);
    if (ret < 0)
        return ret;
    // Counts a stream once, however many consumers ask for its decoder.
    if (ist->unused) {
        ist->unused = 0;
        f->nb_streams_used++;
    }
    // Puts the user's discard level into effect on the container stream now that it has a reader.
    ist->container_stream->discard = static_cast<AVDiscard>(ist->user_discard);
    return 0;
}

void decoder_counts(const Decoder *dec, uint64_t *frames, uint64_t *samples, uint64_t *errors)
{
    *frames = dec ? dec->frame_count : 0;
    *samples = dec ? dec->sample_count : 0;
    *errors = dec ? dec->error_count : 0;
}

// Accepts null, a partly built decoder and one whose thread has already freed the codec context.
// Sets the caller's pointer to null. It must not run while the decoder's thread is still working.
void decoder_free(Decoder **pdec)
{
    Decoder *dp = pdec ? *pdec : nullptr;
    if (!dp)
        return;
    avcodec_free_context(&dp->dec_ctx);
    av_frame_free(&dp->frame);
    av_frame_free(&dp->frame_tmp);
    av_packet_free(&dp->pkt);
    for (AVFrame *&f : dp->sub_prev)
        av_frame_free(&f);
    av_frame_free(&dp->sub_heartbeat);
    av_freep(&dp->subtitle_header);
    av_freep(&dp->parent_name);
    av_dict_free(&dp->standalone_opts);
    av_freep(pdec);
}

// Parses a file and a stream index: 2:1 gives file 2 and stream 1, while 2, 2: and 2:1x are
// rejected. Base 0 also accepts hexadecimal and octal, so 010 reads as 8. *file_index is already
// written when only the second number turns out to be bad.
bool loopback_decoder_parse_arg(const char *arg, int *file_index, int *stream_index)
{
    if (!arg)
        return false;
    errno = 0;
    char *end = nullptr;
    const long long fi = strtoll(arg, &end, 0);
    if (end == arg || errno == ERANGE || fi < INT_MIN || fi > INT_MAX)
        return false;
    *file_index = static_cast<int>(fi);
    // Exactly one separator, then the stream index and nothing else.
    if (!*end || !end[1])
        return false;
    const char *s = end + 1;
    // strtoll reports overflow through errno and does not clear it on success, so it is reset
    // before each call.
    errno = 0;
    const long long si = strtoll(s, &end, 0);
    if (end == s || *end || errno == ERANGE || si < INT_MIN || si > INT_MAX)
        return false;
    *stream_index = static_cast<int>(si);
    return true;
}

// Builds a decoder that reads back the packets of one of this program's own encoders. Here the
// output stream is found, the link made and the options stored.
int loopback_decoder_create(const FileOptionContext *o, const char *arg, Scheduler *sch)
{
    // The decoder is registered and listed first, so that whatever fails
    // below leaves it where the main flow frees it.
    Decoder *dp = decoder_alloc(AVMEDIA_TYPE_UNKNOWN);
    if (!dp)
        return AVERROR(ENOMEM);
    dp->sch = sch;
    int ret = sched_register_decoder(sch, decoder_thread, dp, 0);
    if (ret < 0) {
        decoder_free(&dp);
        return ret;
    }
    dp->sch_idx = ret;
    ret = av_dynarray_add_nofree(&decoders, &nb_decoders, dp);
    if (ret < 0) {
        decoder_free(&dp);
        return ret;
    }
    dp->index = nb_decoders - 1;
    snprintf(dp->log_name, sizeof(dp->log_name), "dec%d", dp->index);

    const char *text = arg ? arg : "";
    char *end = nullptr;
    errno = 0;
    const long long fi = strtoll(text, &end, 0);
    // The range is checked before output_files is indexed; the parser itself only ensures that the
    // number fits an int.
    if (end == text || errno == ERANGE || fi < 0 || fi >= nb_output_files) {
        av_log(dp, AV_LOG_ERROR, "Invalid output file index '%lld' in %s\n", fi, text);
        return AVERROR(EINVAL);
    }
    int file_index = -1, stream_index = -1;
    if (!loopback_decoder_parse_arg(text, &file_index, &stream_index)) {
        av_log(dp, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", stream_index, text);
        return AVERROR(EINVAL);
    }
    OutputFile *of = output_files[file_index];
    if (stream_index < 0 || stream_index >= of->nb_streams) {
        av_log(dp, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", stream_index, text);
        return AVERROR(EINVAL);
    }
    OutputStream *ost = of->streams[stream_index];
    // A stream without an encoder, such as one that is copied, has no encoder node to link from.
    if (!ost->enc) {
        av_log(dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", ost->log_name);
        return AVERROR(EINVAL);
    }

    dp->type = ost->type;
    const int enc_idx = encoder_enable_loopback(ost->enc);
    ret = sched_link(sch, sch_enc(static_cast<unsigned>(enc_idx)), sch_dec_in(static_cast<unsigned>(dp->sch_idx)));
    if (ret < 0)
        return ret;

    // Copied because the options are needed later, in decoder_open_standalone on the decoder's
    // thread; decoder_free releases the copy.
    ret = av_dict_copy(&dp->standalone_opts, o->group ? o->group->codec_opts : nullptr, 0);
    if (ret < 0)
        return ret;
    if (av_dict_get(dp->standalone_opts, "view_ids", nullptr, 0)) {
        av_log(dp, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
        dp->manual_views = 1;
    }

    // When the option was given more than once, the last one counts.
    if (o->codec.nb_opt) {
        const char *name = o->codec.opt[o->codec.nb_opt - 1].u.str;
        dp->standalone_codec = avcodec_find_decoder_by_name(name);
        if (!dp->standalone_codec) {
            av_log(dp, AV_LOG_ERROR, "No such decoder: %s\n", name);
            return AVERROR_DECODER_NOT_FOUND;
        }
    }
    // The codec opens in the decoder's thread, on the encoder's first packet.
    return 0;
}

// Connects a filter input to a listed decoder. The name is built from the list index, and the
// string becomes the caller's to free.
int decoder_bind_filter_input(Decoder *dec, InputFilter *, char **name, const ViewSelection *vs, SchNodeRef *src)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "dec%d", dec->index);
    *name = av_strdup(buf);
    if (!*name)
        return AVERROR(ENOMEM);
    return decoder_request_view(dec, vs, src);
}

int decoder_media_type(const Decoder *dec)
{
    return dec->type;
}

// Returns the decoder's own buffer, valid until decoder_free. A null decoder, or a codec without a
// header, gives null and size 0.
const uint8_t *decoder_subtitle_header(const Decoder *dec, int *size)
{
    *size = dec ? dec->subtitle_header_size : 0;
    return dec ? dec->subtitle_header : nullptr;
}
