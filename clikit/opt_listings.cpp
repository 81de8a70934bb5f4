// Listings of what the media libraries offer: codecs, formats, devices and
// their sources and sinks, protocols, filters, bitstream filters, pixel and
// sample formats, channel layouts, dispositions and colour names.
#include "clikit/opt_common.h"

#include <cstdlib>
#include <cstring>

namespace {

// Gives the one-letter code used in the codec tables and in the pad signatures of list_filters.
// Attachment is T because A already stands for audio, and unlisted types give a question mark so
// that columns keep their width.
char media_type_letter(enum AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return 'V';
    case AVMEDIA_TYPE_AUDIO: return 'A';
    case AVMEDIA_TYPE_DATA: return 'D';
    case AVMEDIA_TYPE_SUBTITLE: return 'S';
    case AVMEDIA_TYPE_ATTACHMENT: return 'T';
    default: return '?';
    }
}

// The null test comes first because a format without private options may have no class; such a
// format counts as an ordinary one.
bool is_device_class(const AVClass *cls)
{
    return cls && (AV_IS_INPUT_DEVICE(cls->category) || AV_IS_OUTPUT_DEVICE(cls->category));
}

// The next codec of one direction with the given id, after prev (null: the first).
const AVCodec *next_codec_for_id(void **iter, enum AVCodecID id, bool encoder)
{
    // The position is kept in the caller's iter, not in this function. A caller must set it to
    // null to start a search and pass it back unchanged to continue; after a null result it has to
    // be reset before another search.
    while (const AVCodec *c = av_codec_iterate(iter)) {
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)))
            return c;
    }
    return nullptr;
}

// " (decoders: a b)" when some codec of that id is named unlike its descriptor.
void print_codecs_named_otherwise(const AVCodecDescriptor *desc, bool encoder)
{
    // Two passes are needed, because the names are printed only if at least one differs, and then
    // all of them are shown. If mp3 had decoders mp3float and mp3, the result would be "
    // (decoders: mp3float mp3)"; with mp3 alone, nothing is printed.
    void *iter = nullptr;
    bool differs = false;
    while (const AVCodec *c = next_codec_for_id(&iter, desc->id, encoder))
        if (std::strcmp(c->name, desc->name)) {
            differs = true;
            break;
        }
    if (!differs)
        return;
    std::printf(" (%s:", encoder ? "encoders" : "decoders");
    iter = nullptr;
    while (const AVCodec *c = next_codec_for_id(&iter, desc->id, encoder))
        std::printf(" %s", c->name);
    std::printf(")");
}

void print_codec_list(bool encoder)
{
    const AVCodecDescriptor **descs = nullptr;
    int n = sorted_codec_descs(&descs);
    if (n < 0)
        return;
    std::printf("%s:\n"
                " V..... = Video\n"
                " A..... = Audio\n"
                " S..... = Subtitle\n"
                " .F.... = Frame-level multithreading\n"
                " ..S... = Slice-level multithreading\n"
                " ...X.. = Codec is experimental\n"
                " ....B. = Supports draw_horiz_band\n"
                " .....D = Supports direct rendering method 1\n"
                " ------\n",
                encoder ? "Encoders" : "Decoders");
    // Codecs are gathered per descriptor, so rows follow the descriptor order, media type and then
    // format name, and not the codec's own name. A descriptor without a codec in this direction
    // yields no row.
    for (int i = 0; i < n; i++) {
        const AVCodecDescriptor *desc = descs[i];
        void *iter = nullptr;
        while (const AVCodec *c = next_codec_for_id(&iter, desc->id, encoder)) {
            std::printf(" %c%c%c%c%c%c", media_type_letter(c->type),
                        (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                        (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                        (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                        (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
                        (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.');
            std::printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            // Ties an implementation to its format: an encoder libx264 under the descriptor h264
            // gets "(codec h264)", while a codec named like its descriptor gets no suffix.
            if (std::strcmp(c->name, desc->name))
                std::printf(" (codec %s)", desc->name);
            std::printf("\n");
        }
    }
    // Frees the pointer array alone; the descriptors it points to belong to the library.
    av_free(descs);
}

// Formats (which: 0 all, 1 demuxers, 2 muxers) or devices, merged by name.
void print_formats_or_devices(bool devices_only, int which)
{
    std::printf("%s:\n"
                " D.%s = Demuxing supported\n"
                " .E%s = Muxing supported\n"
                "%s ---\n",
                devices_only ? "Devices" : "Formats", devices_only ? "" : ".",
                devices_only ? "" : ".", devices_only ? "" : " ..d = Is a device\n");
    // Lower bound for the first round. Names have to compare greater than it, and "3gp" does,
    // since '3' sorts after '0'.
    const char *last_name = "000";
    // Each round prints the smallest name greater than the last one printed, which gives sorted
    // and merged output without building a table. Take muxers avi and mov with demuxers avi and
    // aac: round one picks aac as D, round two avi as DE, round three mov as E, and round four
    // finds nothing and stops.
    for (;;) {
        bool decode = false, encode = false, device = false;
        const char *name = nullptr;
        const char *long_name = nullptr;
        void *iter = nullptr;
        if (which != 1) {
            while (const AVOutputFormat *ofmt = av_muxer_iterate(&iter)) {
                bool is_dev = is_device_class(ofmt->priv_class);
                if (!is_dev && devices_only)
                    continue;
                // The strict comparison with last_name moves the walk forward and keeps a name
                // registered more than once from being printed twice.
                if ((!name || std::strcmp(ofmt->name, name) < 0) &&
                    std::strcmp(ofmt->name, last_name) > 0) {
                    name = ofmt->name;
                    long_name = ofmt->long_name;
                    encode = true;
                    device = is_dev;
                }
            }
        }
        iter = nullptr;
        if (which != 2) {
            while (const AVInputFormat *ifmt = av_demuxer_iterate(&iter)) {
                bool is_dev = is_device_class(ifmt->priv_class);
                if (!is_dev && devices_only)
                    continue;
                if ((!name || std::strcmp(ifmt->name, name) < 0) &&
                    std::strcmp(ifmt->name, last_name) > 0) {
                    name = ifmt->name;
                    long_name = ifmt->long_name;
                    // A smaller demuxer name displaces the muxer found above, so the E mark that
                    // belonged to that muxer must go.
                    encode = false;
                }
                // Also true right after the replacement above, so this one test sets D both for a
                // new name and for a demuxer sharing the muxer's name. In the shared case the
                // muxer's long name is kept.
                if (name && !std::strcmp(ifmt->name, name)) {
                    decode = true;
                    device = is_dev;
                }
            }
        }
        if (!name)
            break;
        last_name = name;
        std::printf(" %c%c%s %-15s %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ',
                    devices_only ? "" : (device ? "d" : " "), name, long_name ? long_name : " ");
    }
}

int list_sources_or_sinks(const char *arg, bool sinks)
{
    // Probing devices can be chatty, so messages below warning level are held back during the
    // walk. The level is global to the library, so the single exit path puts it back whether or
    // not the argument could be split.
    int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_WARNING);
    char *dev = nullptr;
    AVDictionary *opts = nullptr;
    // With no argument this succeeds and leaves dev null, which the tests below take as a match
    // for every device.
    int ret = split_device_argument(arg, &dev, &opts);
    if (ret >= 0) {
        // A device that cannot list (or fails here) is reported and the walk goes on.
        if (!sinks) {
            const AVInputFormat *fmt = nullptr;
            while ((fmt = av_input_audio_device_next(fmt))) {
                if (!std::strcmp(fmt->name, "lavfi"))
                    continue;
                // Device names may hold comma-separated aliases, and av_match_name compares them
                // one by one: "v4l2" matches "video4linux2,v4l2", where a plain string comparison
                // would fail.
                if (!dev || av_match_name(dev, fmt->name))
                    print_sources_of_device(fmt, opts);
            }
            while ((fmt = av_input_video_device_next(fmt))) {
                if (!dev || av_match_name(dev, fmt->name))
                    print_sources_of_device(fmt, opts);
            }
        } else {
            const AVOutputFormat *fmt = nullptr;
            while ((fmt = av_output_audio_device_next(fmt))) {
                if (!dev || av_match_name(dev, fmt->name))
                    print_sinks_of_device(fmt, opts);
            }
            while ((fmt = av_output_video_device_next(fmt))) {
                if (!dev || av_match_name(dev, fmt->name))
                    print_sinks_of_device(fmt, opts);
            }
        }
        // Reaching the end of the walk counts as success, so a failure to split the argument is
        // the only error passed on.
        ret = 0;
    }
    av_log_set_level(saved_level);
    av_freep(&dev);
    av_dict_free(&opts);
    return ret;
}

} // namespace

// For qsort, which passes the addresses of array elements. The elements are themselves pointers,
// hence the double indirection. Types are ordered by enum value, so video comes before audio, and
// names decide within a type.
int compare_codec_descs(const void *a, const void *b)
{
    const AVCodecDescriptor *da = *static_cast<const AVCodecDescriptor *const *>(a);
    const AVCodecDescriptor *db = *static_cast<const AVCodecDescriptor *const *>(b);
    if (da->type != db->type)
        return da->type < db->type ? -1 : 1;
    return std::strcmp(da->name, db->name);
}

// Builds the array in two walks over the library's descriptors, one to count and one to fill.
// Returns the number of entries or a negative error, with *out null on error. The caller releases
// the array with av_free but must leave the descriptors alone.
int sorted_codec_descs(const AVCodecDescriptor ***out)
{
    *out = nullptr;
    unsigned n = 0;
    for (const AVCodecDescriptor *d = nullptr; (d = avcodec_descriptor_next(d));)
        n++;
    // At least one slot is requested, so a null result means lack of memory and not an empty list.
    auto **descs = static_cast<const AVCodecDescriptor **>(
        av_malloc_array(n ? n : 1, sizeof(const AVCodecDescriptor *)));
    if (!descs)
        return AVERROR(ENOMEM);
    unsigned i = 0;
    // The bound on i keeps the second walk inside the space counted by the first, and i rather
    // than n is what gets sorted and returned.
    for (const AVCodecDescriptor *d = nullptr; i < n && (d = avcodec_descriptor_next(d));)
        descs[i++] = d;
    std::qsort(descs, i, sizeof(*descs), compare_codec_descs);
    *out = descs;
    return static_cast<int>(i);
}

int list_codecs(void *, const char *, const char *)
{
    const AVCodecDescriptor **descs = nullptr;
    int n = sorted_codec_descs(&descs);
    if (n < 0)
        return n;
    std::printf("Codecs:\n"
                " D..... = Decoding supported\n"
                " .E.... = Encoding supported\n"
                " ..V... = Video codec\n"
                " ..A... = Audio codec\n"
                " ..S... = Subtitle codec\n"
                " ..D... = Data codec\n"
                " ..T... = Attachment codec\n"
                " ...I.. = Intra frame-only codec\n"
                " ....L. = Lossy compression\n"
                " .....S = Lossless compression\n"
                " -------\n");
    for (int i = 0; i < n; i++) {
        const AVCodecDescriptor *desc = descs[i];
        // Descriptors marked this way in their name are left out of the table.
        if (std::strstr(desc->name, "_deprecated"))
            continue;
        // One hit per direction is enough for the D and E marks. The iterator is set to null again
        // before the encoder search, which would otherwise begin where the decoder search stopped
        // and miss earlier codecs.
        void *iter = nullptr;
        bool has_decoder = next_codec_for_id(&iter, desc->id, false) != nullptr;
        iter = nullptr;
        bool has_encoder = next_codec_for_id(&iter, desc->id, true) != nullptr;
        std::printf(" %c%c%c%c%c%c", has_decoder ? 'D' : '.', has_encoder ? 'E' : '.',
                    media_type_letter(desc->type),
                    (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        std::printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        print_codecs_named_otherwise(desc, false);
        print_codecs_named_otherwise(desc, true);
        std::printf("\n");
    }
    av_free(descs);
    return 0;
}

int list_decoders(void *, const char *, const char *)
{
    print_codec_list(false);
    return 0;
}

int list_encoders(void *, const char *, const char *)
{
    print_codec_list(true);
    return 0;
}

// which takes 0 for both directions, 1 for demuxers and 2 for muxers. The three list functions
// below differ in nothing but this value.
void print_format_list(int which)
{
    print_formats_or_devices(false, which);
}

int list_formats(void *, const char *, const char *)
{
    print_format_list(0);
    return 0;
}

int list_demuxers(void *, const char *, const char *)
{
    print_format_list(1);
    return 0;
}

int list_muxers(void *, const char *, const char *)
{
    print_format_list(2);
    return 0;
}

int list_devices(void *, const char *, const char *)
{
    print_formats_or_devices(true, 0);
    return 0;
}

int list_bsfs(void *, const char *, const char *)
{
    std::printf("Bitstream filters:\n");
    void *iter = nullptr;
    while (const AVBitStreamFilter *bsf = av_bsf_iterate(&iter))
        std::printf("%s\n", bsf->name);
    std::printf("\n");
    return 0;
}

int list_protocols(void *, const char *, const char *)
{
    std::printf("Supported file protocols:\nInput:\n");
    void *opaque = nullptr;
    while (const char *name = avio_enum_protocols(&opaque, 0))
        std::printf("  %s\n", name);
    std::printf("Output:\n");
    // The output protocols are a separate enumeration, selected by the 1, and it has to start from
    // a null cursor.
    opaque = nullptr;
    while (const char *name = avio_enum_protocols(&opaque, 1))
        std::printf("  %s\n", name);
    return 0;
}

int list_filters(void *, const char *, const char *)
{
    std::printf("Filters:\n"
                "  T.. = Timeline support\n"
                "  .S. = Slice threading\n"
                "  A = Audio input/output\n"
                "  V = Video input/output\n"
                "  N = Dynamic number and/or type of input/output\n"
                "  | = Source or sink filter\n"
                "  ------\n");
    void *iter = nullptr;
    while (const AVFilter *f = av_filter_iterate(&iter)) {
        // Holds the pad signature, such as "A->A" for one audio pad on each side or "|->V" for a
        // video source. The longest case fits: 60 letters, the 2-character arrow, one mark for an
        // empty side and the terminator make 64 of the 72 bytes.
        char descr[72];
        size_t len = 0;
        for (int out = 0; out < 2; out++) {
            if (out) {
                descr[len++] = '-';
                descr[len++] = '>';
            }
            const AVFilterPad *pads = out ? f->outputs : f->inputs;
            unsigned count = avfilter_filter_pad_count(f, out);
            // The limit applies to the whole signature, not to each side. If the inputs already
            // fill 60 letters, the arrow is still written but no output letters follow.
            for (unsigned k = 0; k < count && len < 60; k++)
                descr[len++] = media_type_letter(avfilter_pad_get_type(pads, static_cast<int>(k)));
            // A side without fixed pads would otherwise be blank: N says that the options decide
            // the pads, and the bar marks a true source or sink. A dynamic side that also has
            // fixed pads shows just their letters.
            if (!count) {
                bool dynamic = f->flags & (out ? AVFILTER_FLAG_DYNAMIC_OUTPUTS
                                               : AVFILTER_FLAG_DYNAMIC_INPUTS);
                descr[len++] = dynamic ? 'N' : '|';
            }
        }
        descr[len] = 0;
        std::printf(" %c%c %-17s %-10s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                    (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, descr,
                    f->description ? f->description : "");
    }
    return 0;
}

int list_pix_fmts(void *, const char *, const char *)
{
    std::printf("Pixel formats:\n"
                "I.... = Supported Input  format for conversion\n"
                ".O... = Supported Output format for conversion\n"
                "..H.. = Hardware accelerated format\n"
                "...P. = Paletted format\n"
                "....B = Bitstream format\n"
                "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
                "-----\n");
    for (const AVPixFmtDescriptor *d = nullptr; (d = av_pix_fmt_desc_next(d));) {
        enum AVPixelFormat fmt = av_pix_fmt_desc_get_id(d);
        std::printf("%c%c%c%c%c %-16s       %d            %3d      %d",
                    sws_isSupportedInput(fmt) ? 'I' : '.', sws_isSupportedOutput(fmt) ? 'O' : '.',
                    (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                    (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                    (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', d->name, d->nb_components,
                    av_get_bits_per_pixel(d), d->comp[0].depth);
        // The first depth is already in the row, so this adds the rest with dashes: three
        // components of 8 bits read "8-8-8". The limit of 4 matches the size of the comp array.
        for (int i = 1; i < d->nb_components && i < 4; i++)
            std::printf("-%d", d->comp[i].depth);
        std::printf("\n");
    }
    return 0;
}

int list_layouts(void *, const char *, const char *)
{
    char name[128], descr[128];
    std::printf("Individual channels:\nNAME           DESCRIPTION\n");
    for (int i = 0; i < 63; i++) {
        av_channel_name(name, sizeof(name), static_cast<enum AVChannel>(i));
        // The library makes up a USR name for ids that have no channel assigned, so those gaps in
        // the range are passed over.
        if (std::strstr(name, "USR"))
            continue;
        av_channel_description(descr, sizeof(descr), static_cast<enum AVChannel>(i));
        std::printf("%-14s %s\n", name, descr);
    }
    std::printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void *iter = nullptr;
    while (const AVChannelLayout *layout = av_channel_layout_standard(&iter)) {
        av_channel_layout_describe(layout, name, sizeof(name));
        std::printf("%-14s ", name);
        // Tries each channel id in turn and asks the layout for its position, which is negative
        // when the channel is absent. A plus sign precedes each position but 0, so stereo, with FL
        // at 0 and FR at 1, prints "FL+FR". descr is reused here for the short channel name.
        for (int i = 0; i < 63; i++) {
            int idx = av_channel_layout_index_from_channel(layout, static_cast<enum AVChannel>(i));
            if (idx >= 0) {
                av_channel_name(descr, sizeof(descr), static_cast<enum AVChannel>(i));
                std::printf("%s%s", idx ? "+" : "", descr);
            }
        }
        std::printf("\n");
    }
    return 0;
}

int list_sample_fmts(void *, const char *, const char *)
{
    char buf[64];
    // A negative format makes the library return the column header instead of a row.
    std::printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), static_cast<AVSampleFormat>(-1)));
    // Formats are numbered from 0 without gaps, so the first null name marks the end.
    for (int i = 0; av_get_sample_fmt_name(static_cast<AVSampleFormat>(i)); i++)
        std::printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), static_cast<AVSampleFormat>(i)));
    return 0;
}

int list_dispositions(void *, const char *, const char *)
{
    for (int i = 0; i < 32; i++) {
        // The unsigned 1 keeps the shift to bit 31 well defined, which a signed 1 would not
        // ensure. Bits without a disposition have no name and are skipped.
        const char *name = av_disposition_to_string(static_cast<int>(1U << i));
        if (name)
            std::printf("%s\n", name);
    }
    return 0;
}

int list_colors(void *, const char *, const char *)
{
    const uint8_t *rgb = nullptr;
    std::printf("%-32s #RRGGBB\n", "name");
    // The table has no stated length; a null name ends it. The library points rgb at its own three
    // bytes, so nothing is freed.
    for (int i = 0;; i++) {
        const char *name = av_get_known_color_name(i, &rgb);
        if (!name)
            break;
        std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    }
    return 0;
}

// Accepts a null list and prints nothing for it. The star marks the entry whose index equals
// default_device; when the library reports no default with -1, no index matches and no star
// appears.
void print_device_entries(const AVDeviceInfoList *list)
{
    if (!list)
        return;
    for (int i = 0; i < list->nb_devices; i++) {
        const AVDeviceInfo *d = list->devices[i];
        std::printf("%c %s [%s] (", list->default_device == i ? '*' : ' ',
                    d->device_name ? d->device_name : "",
                    d->device_description ? d->device_description : "");
        if (d->nb_media_types > 0) {
            for (int j = 0; j < d->nb_media_types; j++) {
                const char *name = av_get_media_type_string(d->media_types[j]);
                std::printf("%s%s", j ? ", " : "", name ? name : "unknown");
            }
        } else {
            std::printf("none");
        }
        std::printf(")\n");
    }
}

// Checks the class category before asking, so a null format, one without a class or one that is
// not an input device gives AVERROR(EINVAL) and prints nothing. A failed query is shown in the
// listing itself, and its code is returned too.
int print_sources_of_device(const AVInputFormat *fmt, AVDictionary *opts)
{
    if (!fmt || !fmt->priv_class || !AV_IS_INPUT_DEVICE(fmt->priv_class->category))
        return AVERROR(EINVAL);
    std::printf("Auto-detected sources for %s:\n", fmt->name);
    AVDeviceInfoList *list = nullptr;
    int ret = avdevice_list_input_sources(fmt, nullptr, opts, &list);
    if (ret < 0)
        std::printf("Cannot list sources: %s\n", vd::err_text(ret).c_str());
    else
        print_device_entries(list);
    // Runs after failure as well as success; list started as null, which this call accepts.
    avdevice_free_list_devices(&list);
    return ret;
}

// The output counterpart of print_sources_of_device, with the same checks, reporting and cleanup
// but the output category and the sink query.
int print_sinks_of_device(const AVOutputFormat *fmt, AVDictionary *opts)
{
    if (!fmt || !fmt->priv_class || !AV_IS_OUTPUT_DEVICE(fmt->priv_class->category))
        return AVERROR(EINVAL);
    std::printf("Auto-detected sinks for %s:\n", fmt->name);
    AVDeviceInfoList *list = nullptr;
    int ret = avdevice_list_output_sinks(fmt, nullptr, opts, &list);
    if (ret < 0)
        std::printf("Cannot list sinks: %s\n", vd::err_text(ret).c_str());
    else
        print_device_entries(list);
    avdevice_free_list_devices(&list);
    return ret;
}

// Cuts the argument at its first comma into a device name and option text: "pulse,server=host"
// gives dev "pulse" and one option, server. The caller owns both results and starts them as null,
// since a missing argument returns 0 without touching either.
int split_device_argument(const char *arg, char **dev, AVDictionary **opts)
{
    if (!arg) {
        std::printf("\nDevice name is not provided.\n"
                    "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n");
        return 0;
    }
    *dev = av_strdup(arg);
    if (!*dev)
        return AVERROR(ENOMEM);
    char *rest = std::strchr(*dev, ',');
    if (rest) {
        *rest++ = 0;
        // A trailing comma, as in "alsa,", leaves no option text, so parsing is skipped and the
        // name alone is used.
        if (*rest) {
            int ret = av_dict_parse_string(opts, rest, "=", ":", 0);
            if (ret < 0) {
                // On a parse error the name is freed and reset to null here. Entries already added
                // to opts stay with the caller, and list_sources_or_sinks frees them on its way
                // out.
                av_freep(dev);
                return ret;
            }
        }
    }
    return 0;
}

int list_device_sources(void *, const char *, const char *arg)
{
    return list_sources_or_sinks(arg, false);
}

int list_device_sinks(void *, const char *, const char *arg)
{
    return list_sources_or_sinks(arg, true);
}
