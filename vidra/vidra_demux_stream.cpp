// vidra demuxer: the input streams and stream groups of an opened file
// (per-stream options, decoder choice, parameters, bitstream filters), the
// attachment dump, and the claims of later stages on a stream.
#define VD_SOURCE_PATH "clikit/vidra_demux_stream"
#include "vidra/vidra_demux_internal.h"

#include "clikit/media_owners.h"
#include "vidra/vidra_sched.h"

#include <cfloat>
#include <climits>
#include <cstring>

namespace {

const AVClass input_stream_class = make_demux_class("InputStream", input_stream_item_name);
const AVClass input_stream_group_class = make_demux_class("InputStreamGroup", input_stream_group_item_name);

bool ascii_letter_or_digit(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int add_display_matrix(InputStream *ist, double rotation, int hflip, int vflip)
{
    AVCodecParameters *par = ist->container_stream->codecpar;
    AVPacketSideData *sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
    if (!sd) {
        av_log(ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
        return AVERROR(ENOMEM);
    }
    auto *matrix = reinterpret_cast<int32_t *>(sd->data);
    av_display_rotation_set(matrix, -rotation);
    av_display_matrix_flip(matrix, hflip > 0, vflip > 0);
    ist->display_matrix_from_options = 1;
    return 0;
}

// -hwaccel, -hwaccel_output_format, -hwaccel_device of a video stream.
int set_hwaccel(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    const char *hwaccel = nullptr, *out_fmt = nullptr, *device = nullptr;
    opt_match_per_stream_str(ist, &o->hwaccel, ic, st, &hwaccel);
    opt_match_per_stream_str(ist, &o->hwaccel_output_format, ic, st, &out_fmt);
    opt_match_per_stream_str(ist, &o->hwaccel_device, ic, st, &device);

    ist->hwaccel_output_format = AV_PIX_FMT_NONE;
    if (out_fmt) {
        ist->hwaccel_output_format = av_get_pix_fmt(out_fmt);
        if (ist->hwaccel_output_format == AV_PIX_FMT_NONE)
            av_log(ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s", out_fmt);
    } else if (hwaccel && (!std::strcmp(hwaccel, "cuvid") || !std::strcmp(hwaccel, "qsv"))) {
        const bool cuvid = !std::strcmp(hwaccel, "cuvid");
        av_log(ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to %s for compatibility with old "
               "commandlines. This behaviour is DEPRECATED and will be removed in the future. "
               "Please explicitly set \"-hwaccel_output_format %s\".\n",
               cuvid ? "cuda" : "qsv", cuvid ? "cuda" : "qsv");
        ist->hwaccel_output_format = cuvid ? AV_PIX_FMT_CUDA : AV_PIX_FMT_QSV;
    } else if (hwaccel && !std::strcmp(hwaccel, "mediacodec")) {
        ist->hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
    }

    ist->hwaccel_kind = HWACCEL_KIND_NONE;
    ist->hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
    if (hwaccel) {
        if (!std::strcmp(hwaccel, "nvdec") || !std::strcmp(hwaccel, "cuvid"))
            hwaccel = "cuda";
        if (!std::strcmp(hwaccel, "none")) {
            ist->hwaccel_kind = HWACCEL_KIND_NONE;
        } else if (!std::strcmp(hwaccel, "auto")) {
            ist->hwaccel_kind = HWACCEL_KIND_AUTO;
        } else {
            AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
            if (type == AV_HWDEVICE_TYPE_NONE) {
                av_log(ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
                av_log(ist, AV_LOG_FATAL, "Supported hwaccels: ");
                for (type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
                     type = av_hwdevice_iterate_types(type))
                    av_log(ist, AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(type));
                av_log(ist, AV_LOG_FATAL, "\n");
                return AVERROR(EINVAL);
            }
            ist->hwaccel_kind = HWACCEL_KIND_DEVICE;
            ist->hwaccel_device_type = type;
        }
    }
    if (device && !(ist->hwaccel_device = av_strdup(device)))
        return AVERROR(ENOMEM);
    return 0;
}

int set_audio_layout(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    const char *layout = nullptr;
    opt_match_per_stream_str(ist, &o->channel_layout, ic, st, &layout);
    AVCodecParameters *par = st->codecpar;
    if (layout) {
        AVChannelLayout parsed{};
        if (av_channel_layout_from_string(&parsed, layout) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing channel layout %s.\n", layout);
            return AVERROR(EINVAL);
        }
        if (par->ch_layout.nb_channels > 0 && parsed.nb_channels != par->ch_layout.nb_channels) {
            av_log(ist, AV_LOG_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
                   layout, parsed.nb_channels, par->ch_layout.nb_channels);
            av_channel_layout_uninit(&parsed);
            return AVERROR(EINVAL);
        }
        av_channel_layout_uninit(&par->ch_layout);
        par->ch_layout = parsed;
        return 0;
    }
    int guess_layout_max = INT_MAX;
    opt_match_per_stream_int(ist, &o->guess_layout_max, ic, st, &guess_layout_max);
    if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels > 0 &&
        par->ch_layout.nb_channels <= guess_layout_max) {
        const int n = par->ch_layout.nb_channels;
        av_channel_layout_uninit(&par->ch_layout);
        av_channel_layout_default(&par->ch_layout, n);
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            char buf[256];
            av_channel_layout_describe(&par->ch_layout, buf, sizeof(buf));
            av_log(ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", buf);
        }
    }
    return 0;
}

int set_bsf(InputStream *ist, const char *bsfs)
{
    int ret = av_bsf_list_parse_str(bsfs, &ist->bsf);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
               vd::err_text(ret).c_str());
        return ret;
    }
    if ((ret = avcodec_parameters_copy(ist->bsf->par_in, ist->params)) < 0)
        return ret;
    ist->bsf->time_base_in = ist->container_stream->time_base;
    if ((ret = av_bsf_init(ist->bsf)) < 0) {
        av_log(ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", vd::err_text(ret).c_str());
        return ret;
    }
    return avcodec_parameters_copy(ist->params, ist->bsf->par_out);
}

// A new input stream for st at the end of f->streams, in its initial
// state: discarded and unused until a later stage claims it. The file owns
// it from here on, whatever fails later.
int input_stream_new(InputFile *f, AVStream *st, InputStream **out)
{
    auto *ist = static_cast<InputStream *>(av_mallocz(sizeof(InputStream)));
    if (!ist)
        return AVERROR(ENOMEM);
    auto **grown = static_cast<InputStream **>(av_realloc_array(f->streams, f->nb_streams + 1, sizeof(*f->streams)));
    if (!grown) {
        av_free(ist);
        return AVERROR(ENOMEM);
    }
    f->streams = grown;
    f->streams[f->nb_streams++] = ist;

    ist->av_class = &input_stream_class;
    ist->file = f;
    ist->index = st->index;
    ist->container_stream = st;
    ist->sch_stream_index = -1;
    ist->sch_decoder_index = -1;
    ist->unused = 1;
    ist->top_field_order = -1;
    ist->hwaccel_output_format = AV_PIX_FMT_NONE;
    st->discard = AVDISCARD_ALL;
    ist->initial_dts = ist->predicted_dts = AV_NOPTS_VALUE;
    ist->current_dts = 0;
    ist->dec_time_base = st->time_base;
    const char *type_name = av_get_media_type_string(st->codecpar->codec_type);
    std::snprintf(ist->log_name, sizeof(ist->log_name), "%cist#%d:%d/%s", type_name ? type_name[0] : '?',
                  f->index, st->index, avcodec_get_name(st->codecpar->codec_id));
    *out = ist;
    return 0;
}

// -itsscale, -autorotate, -apply_cropping and -tag.
int set_stream_opts(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    ist->timestamp_scale = 1.0;
    opt_match_per_stream_dbl(ist, &o->itsscale, ic, st, &ist->timestamp_scale);
    ist->autorotate = 1;
    opt_match_per_stream_int(ist, &o->autorotate, ic, st, &ist->autorotate);
    ist->apply_cropping = 1;
    const char *apply_cropping = nullptr;
    opt_match_per_stream_str(ist, &o->apply_cropping, ic, st, &apply_cropping);
    int ret;
    if (apply_cropping && (ret = parse_apply_cropping(ist, apply_cropping, &ist->apply_cropping)) < 0)
        return ret;

    const char *tag = nullptr;
    opt_match_per_stream_str(ist, &o->tag, ic, st, &tag);
    if (tag)
        st->codecpar->codec_tag = parse_codec_tag(tag);
    return 0;
}

// A video stream's display matrix from -display_rotation, -display_hflip
// and -display_vflip, and its hardware acceleration.
int set_video_display_opts(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    double rotation = DBL_MAX;
    int hflip = -1, vflip = -1;
    opt_match_per_stream_dbl(ist, &o->display_rotation, ic, st, &rotation);
    opt_match_per_stream_int(ist, &o->display_hflip, ic, st, &hflip);
    opt_match_per_stream_int(ist, &o->display_vflip, ic, st, &vflip);
    int ret;
    if (rotation != DBL_MAX || hflip >= 0 || vflip >= 0) {
        if ((ret = add_display_matrix(ist, rotation == DBL_MAX ? 0.0 : rotation, hflip, vflip)) < 0)
            return ret;
    }
    return set_hwaccel(o, ist, ic, st);
}

// The decoder, and the group's decoder options that apply to it (*used
// collects those taken).
int choose_stream_decoder(const FileOptionContext *o, InputFile *f, InputStream *ist, AVFormatContext *ic,
                          AVStream *st, AVDictionary **used)
{
    int ret;
    if ((ret = choose_input_decoder(o, f, ic, st, ist->hwaccel_kind, ist->hwaccel_device_type, &ist->codec)) < 0)
        return ret;
    if (ist->codec && o->group) {
        if ((ret = select_stream_avopts(o->group->codec_opts, ist->codec->id, ic, st, ist->codec,
                                        &ist->decoder_opts, used)) < 0)
            return ret;
    }
    return 0;
}

// -reinit_filter and -drop_changed, which exclude each other.
int set_reinit_opts(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    ist->reinit_value = -1;
    opt_match_per_stream_int(ist, &o->reinit_filter, ic, st, &ist->reinit_value);
    opt_match_per_stream_int(ist, &o->drop_changed, ic, st, &ist->drop_changed);
    if (ist->drop_changed) {
        if (ist->reinit_value > 0) {
            av_log(ist, AV_LOG_ERROR,
                   "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n");
            return AVERROR(EINVAL);
        }
        ist->reinit_value = 0;
    }
    return 0;
}

// The user's discard: -vn, -an, -sn, -dn for the whole type, -discard per
// stream. The container stream itself stays discarded until claimed.
int set_user_discard(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    const AVMediaType type = st->codecpar->codec_type;
    ist->user_discard = AVDISCARD_NONE;
    if ((o->vn && type == AVMEDIA_TYPE_VIDEO) || (o->an && type == AVMEDIA_TYPE_AUDIO) ||
        (o->sn && type == AVMEDIA_TYPE_SUBTITLE) || (o->dn && type == AVMEDIA_TYPE_DATA))
        ist->user_discard = AVDISCARD_ALL;
    const char *discard = nullptr;
    opt_match_per_stream_str(ist, &o->discard, ic, st, &discard);
    if (discard) {
        int ret;
        if ((ret = av_opt_set(st, "discard", discard, 0)) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing discard %s.\n", discard);
            return ret;
        }
        ist->user_discard = st->discard;
        st->discard = AVDISCARD_ALL;
    }
    return 0;
}

// The decoder options the stream's settings imply: bit-exact decoding,
// cropping, a display matrix from the options before the packet's, no
// frame threads for an attached picture.
void set_implied_decoder_opts(const FileOptionContext *o, InputStream *ist, const AVStream *st)
{
    ist->dec_bitexact = o->bitexact;
    av_dict_set(&ist->decoder_opts, "apply_cropping",
                ist->apply_cropping == 1 || ist->apply_cropping == 2 ? "1" : "0", 0);
    if (ist->display_matrix_from_options) {
        const AVDictionaryEntry *e = av_dict_get(ist->decoder_opts, "side_data_prefer_packet", nullptr, 0);
        if (e && *e->value)
            av_dict_set(&ist->decoder_opts, "side_data_prefer_packet",
                        (std::string(e->value) + ",displaymatrix").c_str(), 0);
        else
            av_dict_set(&ist->decoder_opts, "side_data_prefer_packet", "displaymatrix", 0);
    }
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
        av_dict_set(&ist->decoder_opts, "thread_type", "-frame", 0);
}

// The options of one media type: -r and -top for video, the channel
// layout for audio, -fix_sub_duration and -canvas_size for subtitles and
// data.
int set_media_type_opts(const FileOptionContext *o, InputStream *ist, AVFormatContext *ic, AVStream *st)
{
    int ret;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        const char *rate = nullptr;
        opt_match_per_stream_str(ist, &o->r, ic, st, &rate);
        if (rate && av_parse_video_rate(&ist->framerate, rate) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", rate);
            return AVERROR(EINVAL);
        }
        opt_match_per_stream_int(ist, &o->top, ic, st, &ist->top_field_order);
        break;
    }
    case AVMEDIA_TYPE_AUDIO:
        if ((ret = set_audio_layout(o, ist, ic, st)) < 0)
            return ret;
        break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
        opt_match_per_stream_int(ist, &o->fix_sub_duration, ic, st, &ist->fix_sub_duration);
        const char *canvas = nullptr;
        opt_match_per_stream_str(ist, &o->canvas_size, ic, st, &canvas);
        if (canvas && av_parse_video_size(&st->codecpar->width, &st->codecpar->height, canvas) < 0) {
            av_log(ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas);
            return AVERROR(EINVAL);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// The stream's own copy of the container parameters, with the stream's
// sample aspect ratio when it has one.
int export_stream_params(InputStream *ist, const AVStream *st)
{
    if (!(ist->params = avcodec_parameters_alloc()))
        return AVERROR(ENOMEM);
    int ret;
    if ((ret = avcodec_parameters_copy(ist->params, st->codecpar)) < 0) {
        av_log(ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
        return ret;
    }
    if (st->sample_aspect_ratio.num)
        ist->params->sample_aspect_ratio = st->sample_aspect_ratio;
    return 0;
}

// Adds one input stream; *used collects the decoder options taken.
int ist_add(const FileOptionContext *o, InputFile *f, AVStream *st, AVDictionary **used)
{
    AVFormatContext *ic = f->ctx;
    InputStream *ist = nullptr;
    int ret = input_stream_new(f, st, &ist);
    if (ret < 0)
        return ret;
    if ((ret = set_stream_opts(o, ist, ic, st)) < 0)
        return ret;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (ret = set_video_display_opts(o, ist, ic, st)) < 0)
        return ret;
    if ((ret = choose_stream_decoder(o, f, ist, ic, st, used)) < 0)
        return ret;
    if ((ret = set_reinit_opts(o, ist, ic, st)) < 0)
        return ret;
    if ((ret = set_user_discard(o, ist, ic, st)) < 0)
        return ret;
    set_implied_decoder_opts(o, ist, st);
    if ((ret = set_media_type_opts(o, ist, ic, st)) < 0)
        return ret;
    if ((ret = export_stream_params(ist, st)) < 0)
        return ret;

    // The bitstream filters, which may change the parameters, then the
    // descriptor of the codec they give.
    const char *bsfs = nullptr;
    opt_match_per_stream_str(ist, &o->bsf, ic, st, &bsfs);
    if (bsfs && (ret = set_bsf(ist, bsfs)) < 0)
        return ret;
    ist->codec_desc = avcodec_descriptor_get(ist->params->codec_id);
    return 0;
}

int istg_add(const FileOptionContext *o, InputFile *f, AVStreamGroup *stg)
{
    auto *istg = static_cast<InputStreamGroup *>(av_mallocz(sizeof(InputStreamGroup)));
    if (!istg)
        return AVERROR(ENOMEM);
    auto **grown = static_cast<InputStreamGroup **>(
        av_realloc_array(f->stream_groups, f->nb_stream_groups + 1, sizeof(*f->stream_groups)));
    if (!grown) {
        av_free(istg);
        return AVERROR(ENOMEM);
    }
    f->stream_groups = grown;
    f->stream_groups[f->nb_stream_groups++] = istg;
    istg->av_class = &input_stream_group_class;
    istg->file = f;
    istg->index = static_cast<int32_t>(stg->index);
    istg->container_group = stg;
    std::snprintf(istg->log_name, sizeof(istg->log_name), "istg#%d:%d/%s", f->index, istg->index,
                  avformat_stream_group_name(stg->type));

    if (stg->type != AV_STREAM_GROUP_PARAMS_TILE_GRID || stg->params.tile_grid->nb_tiles <= 1)
        return 0;

    int autorotate = 1;
    const char *apply_cropping = nullptr;
    opt_match_per_stream_group_int(istg, &o->autorotate, f->ctx, stg, &autorotate);
    opt_match_per_stream_group_str(istg, &o->apply_cropping, f->ctx, stg, &apply_cropping);
    FilterOutputSettings opts{};
    opts.format = -1;
    opts.trim_start_us = AV_NOPTS_VALUE;
    opts.trim_duration_us = INT64_MAX;
    if (autorotate)
        opts.flags |= OFILTER_FLAG_APPLY_ROTATION;
    long crop_on = 1;
    if (apply_cropping) {
        char *end = nullptr;
        crop_on = std::strtol(apply_cropping, &end, 0);
        if (*end)
            return AVERROR(EINVAL);
    }
    if (crop_on)
        opts.flags |= OFILTER_FLAG_APPLY_CROP;

    std::string desc;
    int64_t crop[4];
    if (tile_grid_describe(f->index, stg, &desc, crop) < 0) {
        av_log(istg, AV_LOG_WARNING, "Tile grid with an invalid layout; its tiles are not assembled\n");
        return 0;
    }
    opts.crop_top = static_cast<uint32_t>(crop[0]);
    opts.crop_bottom = static_cast<uint32_t>(crop[1]);
    opts.crop_left = static_cast<uint32_t>(crop[2]);
    opts.crop_right = static_cast<uint32_t>(crop[3]);

    // The grid's own side data (colour, display matrix ...) goes with the
    // assembled picture; what has no frame form is left out.
    const AVStreamGroupTileGrid *tg = stg->params.tile_grid;
    vd::ScopedSideData sd;
    for (int i = 0; i < tg->nb_coded_side_data; i++) {
        int ret = av_packet_side_data_to_frame(&sd.sd, &sd.nb, &tg->coded_side_data[i], 0);
        if (ret < 0 && ret != AVERROR(EINVAL))
            return ret;
    }
    opts.side_data = sd.sd;
    opts.nb_side_data = sd.nb;

    char *graph_desc = av_strdup(desc.c_str());
    if (!graph_desc)
        return AVERROR(ENOMEM);
    int ret = filtergraph_create(nullptr, &graph_desc, f->sch, &opts);
    if (ret < 0)
        return ret;
    istg->fg = filtergraphs[nb_filtergraphs - 1];
    filtergraph_set_internal(istg->fg);
    return 0;
}

} // namespace

const char *input_stream_item_name(void *obj)
{
    return static_cast<InputStream *>(obj)->log_name;
}

const char *input_stream_group_item_name(void *obj)
{
    return static_cast<InputStreamGroup *>(obj)->log_name;
}

int parse_apply_cropping(void *logctx, const char *text, int *out)
{
    static const AVOption opts[] = {
        {"apply_cropping", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 1}, 0, 3, 0, "apply_cropping"},
        {"none", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, 0, "apply_cropping"},
        {"all", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "apply_cropping"},
        {"codec", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "apply_cropping"},
        {"container", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 3}, 0, 0, 0, "apply_cropping"},
        {},
    };
    static const AVClass cls = vd::make_av_class("apply_cropping", opts);
    struct {
        const AVClass *c;
    } obj = {&cls};
    int value = 1;
    int ret = av_opt_eval_int(&obj, &opts[0], text, &value);
    if (ret < 0) {
        av_log(logctx, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", text);
        return ret;
    }
    *out = value;
    return 0;
}

uint32_t parse_codec_tag(const char *text)
{
    char *next = nullptr;
    uint32_t tag = static_cast<uint32_t>(std::strtol(text, &next, 0));
    if (*next) {
        // Packed from a zeroed buffer: a shorter text never reads past its end.
        uint8_t buf[4] = {0, 0, 0, 0};
        std::memcpy(buf, text, std::min<size_t>(std::strlen(text), 4));
        tag = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
              static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
    }
    return tag;
}

int attachment_name_is_safe(const char *name)
{
    if (!name || !*name)
        return 0;
    static const char *const reserved[] = {"AUX", "CON", "NUL", "PRN", "COM1", "LPT1"};
    for (const char *comp = name; comp; comp = std::strchr(comp, '/')) {
        if (*comp == '/')
            comp++;
        char head[6] = {0};
        for (int i = 0; i < 5 && comp[i] && comp[i] != '/' && comp[i] != '.'; i++)
            head[i] = comp[i];
        for (char &c : head)
            if (c >= '1' && c <= '9') {
                c = '1';
                break;
            }
        for (const char *r : reserved)
            if (!av_strcasecmp(head, r))
                return 0;
    }
    for (const char *p = name; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(ascii_letter_or_digit(c) || c == '-' || c == '_' || (c == '.' && p != name)))
            return 0;
    }
    return 1;
}

int tile_grid_describe(int file_index, const AVStreamGroup *stg, std::string *desc, int64_t crop[4])
{
    const AVStreamGroupTileGrid *tg = stg->params.tile_grid;
    if (!tg || tg->nb_tiles == 0)
        return AVERROR_INVALIDDATA;
    int64_t c[4] = {0, 0, 0, 0};
    if (tg->coded_width != tg->width || tg->coded_height != tg->height) {
        c[0] = tg->vertical_offset;
        c[1] = int64_t(tg->coded_height) - tg->height - tg->vertical_offset;
        c[2] = tg->horizontal_offset;
        c[3] = int64_t(tg->coded_width) - tg->width - tg->horizontal_offset;
    }
    if (tg->horizontal_offset < 0 || tg->vertical_offset < 0 || tg->horizontal_offset > tg->coded_width ||
        tg->vertical_offset > tg->coded_height)
        return AVERROR_INVALIDDATA;
    for (int64_t v : c)
        if (v < 0)
            return AVERROR_INVALIDDATA;
    std::string d;
    char buf[64];
    for (unsigned i = 0; i < tg->nb_tiles; i++) {
        unsigned idx = tg->offsets[i].idx;
        if (idx >= stg->nb_streams)
            return AVERROR_INVALIDDATA;
        // The label's group specifier counts the group's own streams.
        std::snprintf(buf, sizeof(buf), "[%d:g:%u:%u]", file_index, stg->index, idx);
        d += buf;
    }
    std::snprintf(buf, sizeof(buf), "xstack=inputs=%u:layout=", tg->nb_tiles);
    d += buf;
    for (unsigned i = 0; i < tg->nb_tiles; i++) {
        std::snprintf(buf, sizeof(buf), i + 1 < tg->nb_tiles ? "%d_%d|" : "%d_%d", tg->offsets[i].horizontal,
                      tg->offsets[i].vertical);
        d += buf;
    }
    std::snprintf(buf, sizeof(buf), ":fill=0x%02X%02X%02X@0x%02X", tg->background[0], tg->background[1],
                  tg->background[2], tg->background[3]);
    d += buf;
    std::snprintf(buf, sizeof(buf), "[%d:g:%u]", file_index, stg->index);
    d += buf;
    *desc = std::move(d);
    for (int i = 0; i < 4; i++)
        crop[i] = c[i];
    return 0;
}

int choose_input_decoder(const FileOptionContext *o, InputFile *f, AVFormatContext *s, AVStream *st,
                         int hwaccel_kind, enum AVHWDeviceType hwaccel_device_type, const AVCodec **pcodec)
{
    const char *name = nullptr;
    opt_match_per_stream_str(f, &o->codec, s, st, &name);
    if (name) {
        const AVCodec *codec = nullptr;
        int ret = find_codec(f, name, st->codecpar->codec_type, 0, &codec);
        if (ret < 0)
            return ret;
        st->codecpar->codec_id = codec->id;
        if (opt_recast_media && st->codecpar->codec_type != codec->type)
            st->codecpar->codec_type = codec->type;
        *pcodec = codec;
        return 0;
    }
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && hwaccel_kind == HWACCEL_KIND_DEVICE &&
        hwaccel_device_type != AV_HWDEVICE_TYPE_NONE) {
        void *it = nullptr;
        const AVCodec *c;
        while ((c = av_codec_iterate(&it))) {
            if (c->id != st->codecpar->codec_id || !av_codec_is_decoder(c))
                continue;
            for (int j = 0;; j++) {
                const AVCodecHWConfig *config = avcodec_get_hw_config(c, j);
                if (!config)
                    break;
                if (config->device_type == hwaccel_device_type) {
                    av_log(f, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                           c->name, av_hwdevice_get_type_name(hwaccel_device_type));
                    *pcodec = c;
                    return 0;
                }
            }
        }
    }
    *pcodec = avcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

int ist_add_all(const FileOptionContext *o, InputFile *f)
{
    AVDictionary *used = nullptr;
    int ret = 0;
    for (unsigned i = 0; i < f->ctx->nb_streams && ret >= 0; i++)
        ret = ist_add(o, f, f->ctx->streams[i], &used);
    for (unsigned i = 0; i < f->ctx->nb_stream_groups && ret >= 0; i++)
        ret = istg_add(o, f, f->ctx->stream_groups[i]);
    if (ret >= 0 && o->group)
        ret = check_avoptions_used(o->group->codec_opts, used, f, 1);
    av_dict_free(&used);
    return ret;
}

int dump_attachments(const FileOptionContext *o, InputFile *f)
{
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const SpecValue &v = o->dump_attachment.opt[i];
        for (int j = 0; j < f->nb_streams; j++) {
            AVStream *st = f->ctx->streams[j];
            int m = stream_matches_spec_text(f->ctx, st, v.specifier);
            if (m < 0)
                return m;
            if (!m)
                continue;
            InputStream *ist = f->streams[j];
            if (!st->codecpar->extradata_size || !st->codecpar->extradata) {
                av_log(ist, AV_LOG_WARNING, "No extradata to dump.\n");
                continue;
            }
            const char *filename = v.u.str;
            if (!filename || !*filename) {
                const AVDictionaryEntry *e = av_dict_get(st->metadata, "filename", nullptr, 0);
                if (!e) {
                    av_log(ist, AV_LOG_FATAL, "No filename specified and no 'filename' tag");
                    return AVERROR(EINVAL);
                }
                filename = e->value;
                if (!attachment_name_is_safe(filename)) {
                    av_log(ist, AV_LOG_ERROR, "Filename %s is unsafe\n", filename);
                    return AVERROR(EINVAL);
                }
            }
            int ret = assert_file_overwrite(filename);
            if (ret < 0)
                return ret;
            AVIOContext *out = nullptr;
            if ((ret = avio_open2(&out, filename, AVIO_FLAG_WRITE, &int_cb, nullptr)) < 0) {
                av_log(ist, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename);
                return ret;
            }
            avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
            ret = avio_closep(&out);
            if (ret < 0)
                return ret;
            av_log(ist, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", st->codecpar->extradata_size,
                   filename);
        }
    }
    return 0;
}

int input_stream_use(InputStream *ist, int decoding, const ViewSelection *vs, SchNodeRef *src)
{
    InputFile *f = ist->file;
    if (ist->user_discard == AVDISCARD_ALL) {
        av_log(ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", decoding ? "decode" : "streamcopy");
        return AVERROR(EINVAL);
    }
    if (decoding && !ist->codec) {
        av_log(ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               avcodec_get_name(ist->params->codec_id));
        return AVERROR(EINVAL);
    }
    if (decoding)
        return input_stream_decoder_use(ist, vs, src);
    if (ist->sch_stream_index < 0) {
        int ret = sched_register_demuxer_stream(f->sch, static_cast<unsigned>(f->index));
        if (ret < 0)
            return ret;
        ist->sch_stream_index = ret;
    }
    if (ist->unused) {
        ist->unused = 0;
        f->nb_streams_used++;
    }
    ist->container_stream->discard = static_cast<AVDiscard>(ist->user_discard);
    ist->streamcopy_needed = 1;
    *src = sch_demux_stream(static_cast<uint32_t>(f->index), static_cast<uint32_t>(ist->sch_stream_index));
    return 0;
}

InputStream *ist_iter(InputStream *prev)
{
    int file = 0, stream = 0;
    if (prev) {
        file = prev->file->index;
        stream = prev->index + 1;
    }
    for (; file < nb_input_files; file++, stream = 0)
        if (stream < input_files[file]->nb_streams)
            return input_files[file]->streams[stream];
    return nullptr;
}

int input_stream_mapping(const InputStream *ist, int n, InputStreamMapping *m)
{
    if (n >= ist->nb_filters)
        return 0;
    m->file_index = ist->file->index;
    m->stream_index = ist->index;
    m->decoder = ist->codec;
    return input_filter_mapping(ist->filters[n], m);
}

InputStream *find_unused_input_stream(enum AVMediaType type)
{
    for (int i = 0; i < nb_input_files; i++)
        for (int j = 0; j < input_files[i]->nb_streams; j++) {
            InputStream *ist = input_files[i]->streams[j];
            if (ist->container_stream->codecpar->codec_type == type && ist->unused &&
                ist->user_discard != AVDISCARD_ALL)
                return ist;
        }
    return nullptr;
}
