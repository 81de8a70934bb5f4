// peekra: the stream writer (in the stream list, inside a program, inside a
// stream group) and the stream-group writer with its tile-grid and IAMF
// components.
#define VD_SOURCE_PATH "clikit/peekra_streams"
#include "peekra/peekra_core.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/iamf.h>
}

namespace {

// Writes one stream or one stream group into the report as nested sections. write_stream serves
// three places through stream_forms, which gives the section ids for the caller's form.
// write_stream_group writes the group's own fields, hands its parameters to the tile-grid or IAMF
// writer by group type, and then calls write_stream for its member streams. Sections act as a
// stack kept in the text context: a footer closes the section opened last, so a path that leaves
// early must first close what it opened. print_switches decides whether dispositions, tags and
// group components are begun at all.
struct StreamForm {
    int stream, disposition, tags;
};
// Indexed by the form argument of write_stream, so the row order must agree with the form
// constants; STREAM_FORM_GROUP has to select the third row.
constexpr StreamForm stream_forms[] = {
    {SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS},
    {SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS},
    {SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
     SECTION_ID_STREAM_GROUP_STREAM_TAGS},
};

// The fallback is flagged as optional and a real name is not, so the text writer can tell a
// placeholder from a value.
void put_name_or(AVTextContext *tctx, const char *key, const char *name, const char *fallback)
{
    if (name)
        avtext_put_string(tctx, key, name, 0);
    else
        avtext_put_string(tctx, key, fallback, AVTEXT_PUT_OPTIONAL);
}

// A range without a name and the unspecified range give the same optional "unknown", even if the
// latter has a name of its own.
void put_color_range(AVTextContext *tctx, int v)
{
    const char *s = vd::color_range_name(v);
    if (!s || v == AVCOL_RANGE_UNSPECIFIED)
        avtext_put_string(tctx, "color_range", "unknown", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, "color_range", s, 0);
}

// Fits colour space, transfer and primaries, because FFmpeg numbers "unspecified" as 2 in all
// three enums. Colour range and chroma location number it differently and have their own
// functions.
void put_unspec(AVTextContext *tctx, const char *key, const char *name, int value)
{
    if (!name || value == 2)
        avtext_put_string(tctx, key, "unknown", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, key, name, 0);
}

// Differs from the other colour fields in its placeholder, which is "unspecified" and not
// "unknown".
void put_chroma_location(AVTextContext *tctx, int v)
{
    const char *s = vd::chroma_location_name(v);
    if (!s || v == AVCHROMA_LOC_UNSPECIFIED)
        avtext_put_string(tctx, "chroma_location", "unspecified", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, "chroma_location", s, 0);
}

// Used for streams and for stream groups. Each flag that has a name is written, set or not, so the
// keys are the same for every stream and only the values 0 and 1 change.
void write_dispositions(AVTextContext *tctx, int disposition, int section_id)
{
    avtext_section_header(tctx, nullptr, section_id);
    for (int i = 0; i < 32; i++) {
        // Bits without a name give null and are passed over.
        const char *name = av_disposition_to_string(1 << i);
        // The double negation turns the masked bit into 0 or 1; a set bit 2 would otherwise be
        // written as 4.
        if (name)
            avtext_put_integer(tctx, name, !!(disposition & (1 << i)), 0);
    }
    avtext_section_footer(tctx);
}

// priv must start with a pointer to its AVClass, as the AVOption functions require; the callers
// test priv_class for that reason. Only options flagged for export are written, and one that can't
// be read is left out.
void write_private_options(AVTextContext *tctx, void *priv)
{
    for (const AVOption *opt = nullptr; (opt = av_opt_next(priv, opt));) {
        uint8_t *str = nullptr;
        if (!(opt->flags & AV_OPT_FLAG_EXPORT))
            continue;
        if (av_opt_get(priv, opt->name, 0, &str) >= 0) {
            avtext_put_string(tctx, opt->name, reinterpret_cast<char *>(str), 0);
            // av_opt_get allocates the string, and the caller has to free it.
            av_free(str);
        }
    }
}

} // namespace

// In bitexact mode the byte order is cut from the name, so the report doesn't depend on the
// machine: yuv420p10le and yuv420p10be both give "yuv420p10". A format without a twin of the other
// byte order, such as yuv420p, keeps its full name.
void write_pixel_format(AVTextContext *tctx, enum AVPixelFormat pix_fmt)
{
    const char *name = av_get_pix_fmt_name(pix_fmt);
    if (!name) {
        avtext_put_string(tctx, "pix_fmt", "unknown", AVTEXT_PUT_OPTIONAL);
        return;
    }
    enum AVPixelFormat swapped = av_pix_fmt_swap_endianness(pix_fmt);
    const char *other = swapped != AV_PIX_FMT_NONE ? av_get_pix_fmt_name(swapped) : nullptr;
    if (peekra_settings.bitexact && other) {
        // The name both byte orders share: the common prefix of the two.
        char common[128];
        size_t n = 0;
        // Stops one short of the buffer size to leave room for the terminator. Testing name[n]
        // ends the loop at the end of the name, before anything past it is read.
        while (n < sizeof(common) - 1 && name[n] && name[n] == other[n]) {
            common[n] = name[n];
            n++;
        }
        common[n] = '\0';
        avtext_put_string(tctx, "pix_fmt", common, 0);
    } else {
        avtext_put_string(tctx, "pix_fmt", name, 0);
    }
}

// stream_idx indexes the arrays of ifile, and form indexes stream_forms. dec_ctx may be null, so
// fields that come from the decoder are guarded one by one. The result is that of write_tags, or 0
// if no tags were written; a failure there doesn't cut the section short, so headers and footers
// stay paired.
int write_stream(AVTextContext *tctx, ProbeInput *ifile, int stream_idx, int form)
{
    const PeekraSettings &s = peekra_settings;
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    const ProbeStream *ist = &ifile->streams[stream_idx];
    AVStream *st = ist->st;
    const AVCodecParameters *par = st->codecpar;
    const AVCodecContext *dec_ctx = ist->dec_ctx;
    const StreamForm &f = stream_forms[form];
    int ret = 0;
    char val[128];

    avtext_section_header(tctx, nullptr, f.stream);
    avtext_put_integer(tctx, "index", st->index, 0);

    const AVCodecDescriptor *cd = avcodec_descriptor_get(par->codec_id);
    if (cd) {
        avtext_put_string(tctx, "codec_name", cd->name, 0);
        if (!s.bitexact)
            avtext_put_string(tctx, "codec_long_name", cd->long_name ? cd->long_name : "unknown", 0);
    } else {
        avtext_put_string(tctx, "codec_name", "unknown", AVTEXT_PUT_OPTIONAL);
        if (!s.bitexact)
            avtext_put_string(tctx, "codec_long_name", "unknown", AVTEXT_PUT_OPTIONAL);
    }

    // In bitexact mode the name is not looked up and the number is written: H.264 High appears as
    // "100" and not "High". The number is also used for a profile that has no name, unless it is
    // the unknown profile.
    const char *profile = s.bitexact ? nullptr : avcodec_profile_name(par->codec_id, par->profile);
    if (profile)
        avtext_put_string(tctx, "profile", profile, 0);
    else if (par->profile == AV_PROFILE_UNKNOWN)
        avtext_put_string(tctx, "profile", "unknown", AVTEXT_PUT_OPTIONAL);
    else
        put_fmt(tctx, "profile", 0, "%d", par->profile);

    put_media_type(tctx, "codec_type", par->codec_type);

    char fourcc[AV_FOURCC_MAX_STRING_SIZE] = {0};
    av_fourcc_make_string(fourcc, par->codec_tag);
    avtext_put_string(tctx, "codec_tag_string", fourcc, 0);
    // Four digits are the minimum, not a limit: tag 0x1b gives 0x001b, and "avc1" gives
    // 0x31637661, with its first character in the lowest byte.
    put_fmt(tctx, "codec_tag", 0, "0x%04" PRIx32, par->codec_tag);

    AVBPrint bp;
    av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    // If no codec string can be formed, or memory ran out while it was built, the key is left out
    // with no placeholder.
    if (av_mime_codec_str(par, st->avg_frame_rate, &bp) >= 0 && av_bprint_is_complete(&bp))
        avtext_put_string(tctx, "mime_codec_string", bp.str, 0);
    // Runs on both outcomes, since the buffer may have been allocated even when the string wasn't
    // used.
    av_bprint_finalize(&bp, nullptr);

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        avtext_put_integer(tctx, "width", par->width, 0);
        avtext_put_integer(tctx, "height", par->height, 0);
        if (dec_ctx) {
            avtext_put_integer(tctx, "coded_width", dec_ctx->coded_width, 0);
            avtext_put_integer(tctx, "coded_height", dec_ctx->coded_height, 0);
            // These two flags are per-stream results of frame analysis, so without it there is
            // nothing to report.
            if (read_switches.analyze_frames) {
                avtext_put_integer(tctx, "closed_captions", !!ifile->closed_captions[stream_idx], 0);
                avtext_put_integer(tctx, "film_grain", !!ifile->film_grain[stream_idx], 0);
            }
        }
        avtext_put_integer(tctx, "has_b_frames", par->video_delay, 0);
        AVRational sar = av_guess_sample_aspect_ratio(fmt_ctx, st, nullptr);
        // A numerator of 0 means that the ratio is unknown. The display ratio is derived from it,
        // so both become not available together.
        if (sar.num) {
            AVRational dar;
            avtext_put_rational(tctx, "sample_aspect_ratio", sar, ':');
            // The products can pass the int range: work in 64 bits.
            av_reduce(&dar.num, &dar.den, int64_t(par->width) * sar.num,
                      int64_t(par->height) * sar.den, 1024 * 1024);
            avtext_put_rational(tctx, "display_aspect_ratio", dar, ':');
        } else {
            put_na(tctx, "sample_aspect_ratio");
            put_na(tctx, "display_aspect_ratio");
        }
        write_pixel_format(tctx, static_cast<enum AVPixelFormat>(par->format));
        avtext_put_integer(tctx, "level", par->level, 0);
        // The colour fields hold what the file says: read as ints.
        const int space = vd::enum_value(par->color_space), trc = vd::enum_value(par->color_trc);
        const int primaries = vd::enum_value(par->color_primaries);
        const int field_order = vd::enum_value(par->field_order);
        put_color_range(tctx, vd::enum_value(par->color_range));
        put_unspec(tctx, "color_space", vd::color_space_name(space), space);
        put_unspec(tctx, "color_transfer", vd::color_transfer_name(trc), trc);
        put_unspec(tctx, "color_primaries", vd::color_primaries_name(primaries), primaries);
        put_chroma_location(tctx, vd::enum_value(par->chroma_location));
        // Indexed by the field order value, with no name at index 0 for an unknown order. The
        // range test has to come before the lookup, since the value comes from the file.
        static const char *const field_orders[] = {nullptr, "progressive", "tt", "bb", "tb", "bt"};
        if (field_order > 0 && field_order <= 5)
            avtext_put_string(tctx, "field_order", field_orders[field_order], 0);
        else
            avtext_put_string(tctx, "field_order", "unknown", AVTEXT_PUT_OPTIONAL);
        // The reference count is taken from the decoder and written only when frames are read.
        if (dec_ctx && read_switches.read_frames)
            avtext_put_integer(tctx, "refs", dec_ctx->refs, 0);
        break;
    }
    case AVMEDIA_TYPE_AUDIO:
        put_name_or(tctx, "sample_fmt",
                    av_get_sample_fmt_name(static_cast<enum AVSampleFormat>(par->format)), "unknown");
        avtext_put_unit_value(tctx, "sample_rate", par->sample_rate, "Hz");
        avtext_put_integer(tctx, "channels", par->ch_layout.nb_channels, 0);
        // With an unspecified order only the number of channels is known, so there is no layout to
        // describe. A description longer than val is cut to fit.
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_describe(&par->ch_layout, val, sizeof(val));
            avtext_put_string(tctx, "channel_layout", val, 0);
        } else {
            avtext_put_string(tctx, "channel_layout", "unknown", AVTEXT_PUT_OPTIONAL);
        }
        avtext_put_integer(tctx, "bits_per_sample", av_get_bits_per_sample(par->codec_id), 0);
        avtext_put_integer(tctx, "initial_padding", par->initial_padding, 0);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        // Text subtitles often have no picture size, so 0 is treated as not available and not as a
        // width.
        if (par->width)
            avtext_put_integer(tctx, "width", par->width, 0);
        else
            put_na(tctx, "width");
        if (par->height)
            avtext_put_integer(tctx, "height", par->height, 0);
        else
            put_na(tctx, "height");
        break;
    default:
        break;
    }

    // Private options of the decoder and the demuxer go into the stream section itself. The
    // demuxer's options belong to the whole input, so they repeat for each stream written.
    if (s.show_private_data) {
        if (dec_ctx && dec_ctx->codec && dec_ctx->codec->priv_class && dec_ctx->priv_data)
            write_private_options(tctx, dec_ctx->priv_data);
        if (fmt_ctx->iformat->priv_class && fmt_ctx->priv_data)
            write_private_options(tctx, fmt_ctx->priv_data);
    }

    // Formats without this flag don't define stream ids that mean something to the user, so the
    // key gets no number.
    if (fmt_ctx->iformat->flags & AVFMT_SHOW_IDS)
        put_fmt(tctx, "id", 0, "0x%x", st->id);
    else
        put_na(tctx, "id");
    avtext_put_rational(tctx, "r_frame_rate", st->r_frame_rate, '/');
    avtext_put_rational(tctx, "avg_frame_rate", st->avg_frame_rate, '/');
    avtext_put_rational(tctx, "time_base", st->time_base, '/');
    // Start time and duration are counted in units of the stream's time base, which is passed
    // along so that they can be turned into seconds. With 1/90000, a duration of 180000 is 2
    // seconds.
    put_ts_and_time(tctx, "start_pts", "start_time", st->start_time, &st->time_base, 0);
    put_ts_and_time(tctx, "duration_ts", "duration", st->duration, &st->time_base, 0);
    // Zero means that the rate isn't known. The decoder's maximum rate and raw sample depth below
    // follow the same rule.
    if (par->bit_rate > 0)
        avtext_put_unit_value(tctx, "bit_rate", par->bit_rate, "bit/s");
    else
        put_na(tctx, "bit_rate");
    if (dec_ctx && dec_ctx->rc_max_rate > 0)
        avtext_put_unit_value(tctx, "max_bit_rate", dec_ctx->rc_max_rate, "bit/s");
    else
        put_na(tctx, "max_bit_rate");
    if (dec_ctx && dec_ctx->bits_per_raw_sample > 0)
        put_fmt(tctx, "bits_per_raw_sample", 0, "%d", dec_ctx->bits_per_raw_sample);
    else
        put_na(tctx, "bits_per_raw_sample");
    if (st->nb_frames)
        put_fmt(tctx, "nb_frames", 0, "%" PRId64, st->nb_frames);
    else
        put_na(tctx, "nb_frames");
    // The counter can't tell "not counted" from "none found", so a stream in which no frame was
    // read also shows as not available. The packet counter is treated alike.
    if (ifile->nb_frames_read[stream_idx])
        put_fmt(tctx, "nb_read_frames", 0, "%" PRIu64, ifile->nb_frames_read[stream_idx]);
    else
        put_na(tctx, "nb_read_frames");
    if (ifile->nb_packets_read[stream_idx])
        put_fmt(tctx, "nb_read_packets", 0, "%" PRIu64, ifile->nb_packets_read[stream_idx]);
    else
        put_na(tctx, "nb_read_packets");
    // The dump depends on the data setting, while size and hash are written whenever there is
    // extradata.
    if (s.show_data)
        avtext_put_data(tctx, "extradata", par->extradata, par->extradata_size);
    if (par->extradata_size > 0) {
        avtext_put_integer(tctx, "extradata_size", par->extradata_size, 0);
        avtext_put_data_hash(tctx, "extradata_hash", par->extradata, par->extradata_size);
    }

    // The switch is shared by the three forms, and f.disposition names the section for this one,
    // so the key filter can still judge each form by its own marks. The tags work the same way.
    if (print_switches.stream_disposition)
        write_dispositions(tctx, st->disposition, f.disposition);
    if (print_switches.stream_tags && st->metadata)
        ret = write_tags(tctx, st->metadata, f.tags);

    // No switch guards this list; it is begun whenever the stream has side data. The sections are
    // those of the main stream list in all three forms.
    if (par->nb_coded_side_data) {
        avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_SIDE_DATA_LIST);
        for (int i = 0; i < par->nb_coded_side_data; i++) {
            write_packet_side_data(tctx, par, &par->coded_side_data[i], SECTION_ID_STREAM_SIDE_DATA);
            // Closes the section that write_packet_side_data leaves open for the item; the footer
            // after the loop closes the list.
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    // Output is flushed after each stream, so finished streams don't wait for the rest of the
    // report.
    flush_report_output();
    return ret;
}

namespace {

// Usable at several depths: the ids for the subblock list and its elements are read from the
// section tree, not fixed. From a subcomponent they are the pieces and piece of a stream group,
// from a piece the subpieces and subpiece, from a subpiece the blocks and block. The given section
// must therefore have an array as first child, and that array an element. param must not be null;
// the callers test it.
void write_iamf_param_definition(AVTextContext *tctx, const char *name,
                                 const AVIAMFParamDefinition *param, int section_id)
{
    const int subsection_id = peekra_sections[section_id].children[0];
    const int parameter_section_id = peekra_sections[subsection_id].children[0];
    VD_ASSERT(subsection_id != -1 && parameter_section_id != -1);

    avtext_section_header(tctx, "IAMF Param Definition", section_id);
    avtext_put_string(tctx, "name", name, 0);
    avtext_put_integer(tctx, "nb_subblocks", param->nb_subblocks, 0);
    // Read as a plain integer, so a value outside the enum can still be printed and falls to the
    // default case below.
    const int type = vd::enum_value(param->type);
    avtext_put_integer(tctx, "type", type, 0);
    avtext_put_integer(tctx, "parameter_id", param->parameter_id, 0);
    avtext_put_integer(tctx, "parameter_rate", param->parameter_rate, 0);
    avtext_put_integer(tctx, "duration", param->duration, 0);
    avtext_put_integer(tctx, "constant_subblock_duration", param->constant_subblock_duration, 0);
    // The list of subblocks would take level + 1 and each subblock level + 2, so level + 2 has to
    // be a valid level. The count written above still tells how many there are.
    if (param->nb_subblocks && tctx->level + 2 >= AVTEXT_MAX_LEVELS) {
        // The subblocks of an element's mix configuration would nest one
        // level deeper than a report can: they are left out.
        av_log(nullptr, AV_LOG_WARNING,
               "Subblocks of IAMF parameter definition '%s' not printed: sections nest too deep\n",
               name);
    } else if (param->nb_subblocks) {
        avtext_section_header(tctx, nullptr, subsection_id);
        for (unsigned i = 0; i < param->nb_subblocks; i++) {
            // The library returns an untyped pointer, and the type of the whole definition decides
            // which struct it points to. All subblocks of one definition share that type.
            const void *subblock = av_iamf_param_definition_get_subblock(param, i);
            switch (type) {
            case AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
                const auto *mix = static_cast<const AVIAMFMixGain *>(subblock);
                avtext_section_header(tctx, "IAMF Mix Gain Parameters", parameter_section_id);
                avtext_put_integer(tctx, "subblock_duration", mix->subblock_duration, 0);
                avtext_put_integer(tctx, "animation_type", vd::enum_value(mix->animation_type), 0);
                avtext_put_rational(tctx, "start_point_value", mix->start_point_value, '/');
                avtext_put_rational(tctx, "end_point_value", mix->end_point_value, '/');
                avtext_put_rational(tctx, "control_point_value", mix->control_point_value, '/');
                avtext_put_rational(tctx, "control_point_relative_time",
                                    mix->control_point_relative_time, '/');
                avtext_section_footer(tctx);
                break;
            }
            case AV_IAMF_PARAMETER_DEFINITION_DEMIXING: {
                const auto *demix = static_cast<const AVIAMFDemixingInfo *>(subblock);
                avtext_section_header(tctx, "IAMF Demixing Info", parameter_section_id);
                avtext_put_integer(tctx, "subblock_duration", demix->subblock_duration, 0);
                avtext_put_integer(tctx, "dmixp_mode", demix->dmixp_mode, 0);
                avtext_section_footer(tctx);
                break;
            }
            case AV_IAMF_PARAMETER_DEFINITION_RECON_GAIN: {
                const auto *recon = static_cast<const AVIAMFReconGain *>(subblock);
                avtext_section_header(tctx, "IAMF Recon Gain", parameter_section_id);
                avtext_put_integer(tctx, "subblock_duration", recon->subblock_duration, 0);
                avtext_section_footer(tctx);
                break;
            }
            // An unknown type writes no elements, so the list is opened and closed empty.
            default:
                break;
            }
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
}

// The caller has made sure that tile_grid is set. The group itself is passed as header data,
// because the type function of the component section expects an AVStreamGroup.
void write_tile_grid(AVTextContext *tctx, const AVStreamGroup *stg)
{
    const AVStreamGroupTileGrid *grid = stg->params.tile_grid;
    avtext_section_header(tctx, stg, SECTION_ID_STREAM_GROUP_COMPONENT);
    avtext_put_integer(tctx, "nb_tiles", grid->nb_tiles, 0);
    avtext_put_integer(tctx, "coded_width", grid->coded_width, 0);
    avtext_put_integer(tctx, "coded_height", grid->coded_height, 0);
    avtext_put_integer(tctx, "horizontal_offset", grid->horizontal_offset, 0);
    avtext_put_integer(tctx, "vertical_offset", grid->vertical_offset, 0);
    avtext_put_integer(tctx, "width", grid->width, 0);
    avtext_put_integer(tctx, "height", grid->height, 0);
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < grid->nb_tiles; i++) {
        // From this level down the type function returns the header data as it is, so a plain
        // string serves as the type.
        avtext_section_header(tctx, "tile_offset", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        // The tile's index points into the group's streams: print the
        // file's index of that stream when it is in range.
        unsigned idx = grid->offsets[i].idx;
        if (idx < stg->nb_streams && stg->streams[idx])
            avtext_put_integer(tctx, "stream_index", stg->streams[idx]->index, 0);
        else
            avtext_put_string(tctx, "stream_index", "N/A", AVTEXT_PUT_OPTIONAL);
        avtext_put_integer(tctx, "tile_horizontal_offset", grid->offsets[i].horizontal, 0);
        avtext_put_integer(tctx, "tile_vertical_offset", grid->offsets[i].vertical, 0);
        avtext_section_footer(tctx);
    }
    // Two footers: the first closes the list of tiles, the second the component.
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
}

// The layers and up to two parameter definitions become elements of one list, told apart by their
// type strings.
void write_iamf_audio_element(AVTextContext *tctx, const AVStreamGroup *stg)
{
    const AVIAMFAudioElement *audio_element = stg->params.iamf_audio_element;
    char val[128];
    avtext_section_header(tctx, stg, SECTION_ID_STREAM_GROUP_COMPONENT);
    avtext_put_integer(tctx, "nb_layers", audio_element->nb_layers, 0);
    const int element_type = vd::enum_value(audio_element->audio_element_type);
    avtext_put_integer(tctx, "audio_element_type", element_type, 0);
    avtext_put_integer(tctx, "default_w", audio_element->default_w, 0);
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < audio_element->nb_layers; i++) {
        const AVIAMFLayer *layer = audio_element->layers[i];
        avtext_section_header(tctx, "IAMF Audio Layer", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        av_channel_layout_describe(&layer->ch_layout, val, sizeof(val));
        avtext_put_string(tctx, "channel_layout", val, 0);
        // Gain belongs to channel-based elements and the ambisonics mode to scene-based ones. For
        // any other element type a layer shows only its layout.
        if (element_type == AV_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL) {
            avtext_put_integer(tctx, "output_gain_flags", layer->output_gain_flags, 0);
            avtext_put_rational(tctx, "output_gain", layer->output_gain, '/');
        } else if (element_type == AV_IAMF_AUDIO_ELEMENT_TYPE_SCENE) {
            const int mode = vd::enum_value(layer->ambisonics_mode);
            avtext_put_integer(tctx, "ambisonics_mode", mode, 0);
            // The matrix exists only in projection mode, and even then it may be null.
            if (mode == AV_IAMF_AMBISONICS_MODE_PROJECTION && layer->demixing_matrix) {
                AVBPrint bp;
                av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
                // The terms are fractions separated by blanks, with none before the first: 1/1 and
                // 1/2 give "1/1 1/2".
                for (unsigned k = 0; k < layer->nb_demixing_matrix; k++)
                    av_bprintf(&bp, "%s%d/%d", k ? " " : "", layer->demixing_matrix[k].num,
                               layer->demixing_matrix[k].den);
                // If memory ran out, the matrix is left out instead of being written cut short.
                if (av_bprint_is_complete(&bp))
                    avtext_put_string(tctx, "demixing_matrix", bp.str, 0);
                av_bprint_finalize(&bp, nullptr);
            }
        }
        avtext_section_footer(tctx);
    }
    // Written after the layers but inside the same list, hence at subcomponent level. The two
    // footers below close the list and the component.
    if (audio_element->demixing_info)
        write_iamf_param_definition(tctx, "demixing_info", audio_element->demixing_info,
                                    SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    if (audio_element->recon_gain_info)
        write_iamf_param_definition(tctx, "recon_gain_info", audio_element->recon_gain_info,
                                    SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
}

// The keys come from the file, so section_id must name a section with variable keys; the
// subcomponent and the subpiece passed by the callers both are.
void write_annotations(AVTextContext *tctx, const AVDictionary *annotations, int section_id)
{
    avtext_section_header(tctx, "IAMF Annotations", section_id);
    for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(annotations, t));)
        avtext_put_string(tctx, t->key, t->value, 0);
    avtext_section_footer(tctx);
}

// Nests as component, submix, element and element detail, with a list section between each pair.
// Each list must be closed before its owner, which is why footers come in pairs at the end of an
// element, a submix and the whole presentation.
void write_iamf_mix_presentation(AVTextContext *tctx, const AVStreamGroup *stg)
{
    const AVIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    char val[128];
    avtext_section_header(tctx, stg, SECTION_ID_STREAM_GROUP_COMPONENT);
    avtext_put_integer(tctx, "nb_submixes", mix->nb_submixes, 0);
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    // Annotations go first into the list that also holds the submixes, so its first element need
    // not be a submix.
    if (mix->annotations)
        write_annotations(tctx, mix->annotations, SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    for (unsigned i = 0; i < mix->nb_submixes; i++) {
        const AVIAMFSubmix *submix = mix->submixes[i];
        avtext_section_header(tctx, "IAMF Submix", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        avtext_put_integer(tctx, "nb_elements", submix->nb_elements, 0);
        avtext_put_integer(tctx, "nb_layouts", submix->nb_layouts, 0);
        avtext_put_rational(tctx, "default_mix_gain", submix->default_mix_gain, '/');
        // One list holds the elements, the output mix definition and the layouts, in that order;
        // readers tell them apart by type.
        avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_PIECES);
        for (unsigned j = 0; j < submix->nb_elements; j++) {
            const AVIAMFSubmixElement *element = submix->elements[j];
            avtext_section_header(tctx, "IAMF Submix Element", SECTION_ID_STREAM_GROUP_PIECE);
            // The key says stream_id, but the value is the id of the audio element that this
            // submix refers to.
            avtext_put_integer(tctx, "stream_id", element->audio_element_id, 0);
            avtext_put_rational(tctx, "default_mix_gain", element->default_mix_gain, '/');
            avtext_put_integer(tctx, "headphones_rendering_mode",
                               vd::enum_value(element->headphones_rendering_mode), 0);
            // Opened even if the element has neither annotations nor a mix definition, in which
            // case it stays empty.
            avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_SUBPIECES);
            if (element->annotations)
                write_annotations(tctx, element->annotations, SECTION_ID_STREAM_GROUP_SUBPIECE);
            // This is the deepest place from which a parameter definition is written, and the one
            // where its subblocks can run out of levels.
            if (element->element_mix_config)
                write_iamf_param_definition(tctx, "element_mix_config", element->element_mix_config,
                                            SECTION_ID_STREAM_GROUP_SUBPIECE);
            avtext_section_footer(tctx);
            avtext_section_footer(tctx);
        }
        if (submix->output_mix_config)
            write_iamf_param_definition(tctx, "output_mix_config", submix->output_mix_config,
                                        SECTION_ID_STREAM_GROUP_PIECE);
        for (unsigned j = 0; j < submix->nb_layouts; j++) {
            const AVIAMFSubmixLayout *layout = submix->layouts[j];
            avtext_section_header(tctx, "IAMF Submix Layout", SECTION_ID_STREAM_GROUP_PIECE);
            // val is reused for each layout; the description is overwritten on the next pass.
            av_channel_layout_describe(&layout->sound_system, val, sizeof(val));
            avtext_put_string(tctx, "sound_system", val, 0);
            avtext_put_rational(tctx, "integrated_loudness", layout->integrated_loudness, '/');
            avtext_put_rational(tctx, "digital_peak", layout->digital_peak, '/');
            avtext_put_rational(tctx, "true_peak", layout->true_peak, '/');
            avtext_put_rational(tctx, "dialogue_anchored_loudness", layout->dialogue_anchored_loudness, '/');
            avtext_put_rational(tctx, "album_anchored_loudness", layout->album_anchored_loudness, '/');
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
}

} // namespace

// Writes the group's fields, then its components, disposition and tags, and last its streams.
// Returns a negative value from write_tags or write_stream, and closes its own sections in either
// case.
int write_stream_group(AVTextContext *tctx, ProbeInput *ifile, AVStreamGroup *stg)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    int ret = 0;
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP);
    avtext_put_integer(tctx, "index", stg->index, 0);
    if (fmt_ctx->iformat->flags & AVFMT_SHOW_IDS)
        put_fmt(tctx, "id", 0, "0x%" PRIx64, stg->id);
    else
        put_na(tctx, "id");
    // Counts all members, also those skipped below: a group of three with one stream not selected
    // shows 3 here but lists two streams.
    avtext_put_integer(tctx, "nb_streams", stg->nb_streams, 0);
    if (stg->type != AV_STREAM_GROUP_PARAMS_NONE) {
        const char *name = avformat_stream_group_name(stg->type);
        avtext_put_string(tctx, "type", name ? name : "unknown", 0);
    } else {
        avtext_put_string(tctx, "type", "unknown", AVTEXT_PUT_OPTIONAL);
    }

    if (print_switches.stream_group_components) {
        avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_COMPONENTS);
        // params is a union, so the group type decides which pointer may be read; each case then
        // tests its pointer for null. Other types leave the components section empty.
        switch (stg->type) {
        case AV_STREAM_GROUP_PARAMS_TILE_GRID:
            if (stg->params.tile_grid)
                write_tile_grid(tctx, stg);
            break;
        case AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
            if (stg->params.iamf_audio_element)
                write_iamf_audio_element(tctx, stg);
            break;
        case AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
            if (stg->params.iamf_mix_presentation)
                write_iamf_mix_presentation(tctx, stg);
            break;
        default:
            break;
        }
        avtext_section_footer(tctx);
    }
    if (print_switches.stream_group_disposition)
        write_dispositions(tctx, stg->disposition, SECTION_ID_STREAM_GROUP_DISPOSITION);
    if (print_switches.stream_group_tags && stg->metadata) {
        ret = write_tags(tctx, stg->metadata, SECTION_ID_STREAM_GROUP_TAGS);
        // The streams are skipped after a failure. Only the group section is open at this point,
        // so a single footer restores the balance.
        if (ret < 0) {
            avtext_section_footer(tctx);
            return ret;
        }
    }
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUP_STREAMS);
    // The loop stops at the first failing stream, and control still reaches the two footers that
    // close the list and the group.
    for (unsigned i = 0; i < stg->nb_streams && ret >= 0; i++) {
        // Members are checked against the streams this probe knows.
        int idx = stg->streams[i] ? stg->streams[i]->index : -1;
        // The order of the tests matters: idx is known to be in range before it indexes selected.
        // A null member became -1 and is skipped here. Streams that the user didn't select are
        // left out of groups too.
        if (idx < 0 || idx >= ifile->nb_streams || !ifile->selected[idx])
            continue;
        ret = write_stream(tctx, ifile, idx, STREAM_FORM_GROUP);
    }
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
    return ret;
}
