// Help topics of the media tools (-h TOPIC=NAME) and the printers of option
// rows and option classes that the programs' own help texts use.
#include "clikit/opt_common.h"

#include <cstring>

namespace {

// Option classes of the libraries, printed with their children.
void show_class_options(const AVClass *cls, int flags)
{
    print_avclass_help_tree(cls, flags);
}

// The name is matched against the short names a demuxer registers, and one demuxer can carry
// several separated by commas. The heading can therefore differ from what the user typed. A topic
// given without "=name" arrives here as null and ends in the same error as a name that matches
// nothing.
void print_demuxer_help(const char *name)
{
    const AVInputFormat *fmt = name ? av_find_input_format(name) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Demuxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    // Passing only the decoding flag keeps options that apply to writing alone out of a demuxer's
    // listing. print_muxer_help does the reverse with the encoding flag.
    if (fmt->priv_class)
        show_class_options(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void print_muxer_help(const char *name)
{
    // With the file name and MIME type left null, the short name alone decides the match, so an
    // argument such as "out.mkv" is not resolved through its extension.
    const AVOutputFormat *fmt = name ? av_guess_format(name, nullptr, nullptr) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Muxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type)
        std::printf("    Mime type: %s.\n", fmt->mime_type);
    // Each of the three tests below assigns desc inside its own condition, after the check for
    // AV_CODEC_ID_NONE. It is therefore read only when that same test has just set it to a
    // non-null descriptor.
    const AVCodecDescriptor *desc;
    if (fmt->video_codec != AV_CODEC_ID_NONE && (desc = avcodec_descriptor_get(fmt->video_codec)))
        std::printf("    Default video codec: %s.\n", desc->name);
    if (fmt->audio_codec != AV_CODEC_ID_NONE && (desc = avcodec_descriptor_get(fmt->audio_codec)))
        std::printf("    Default audio codec: %s.\n", desc->name);
    if (fmt->subtitle_codec != AV_CODEC_ID_NONE &&
        (desc = avcodec_descriptor_get(fmt->subtitle_codec)))
        std::printf("    Default subtitle codec: %s.\n", desc->name);
    if (fmt->priv_class)
        show_class_options(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void print_protocol_help(const char *name)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    const AVClass *cls = avio_protocol_get_class(name);
    if (!cls) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    // A protocol can be opened for reading or for writing, so options marked for either direction
    // are listed.
    show_class_options(cls, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

// The library returns null for a type it has no name for, and that must not reach a "%s" in
// printf.
const char *media_type_name(enum AVMediaType type)
{
    const char *s = av_get_media_type_string(type);
    return s ? s : "unknown";
}

void print_filter_help(const char *name)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter *f = avfilter_get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    std::printf("Filter %s\n", f->name);
    if (f->description)
        std::printf("  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS)
        std::printf("    slice threading supported\n");

    std::printf("    Inputs:\n");
    unsigned count = avfilter_filter_pad_count(f, 0);
    for (unsigned i = 0; i < count; i++)
        std::printf("       #%u: %s (%s)\n", i, avfilter_pad_get_name(f->inputs, static_cast<int>(i)),
                    media_type_name(avfilter_pad_get_type(f->inputs, static_cast<int>(i))));
    // The dynamic flag is tested before the count because a filter whose pads are created from its
    // options may register no fixed ones. With a count of 0 and the flag set, the text is
    // "dynamic", not "none". Fixed pads, if there are some, have already been listed above.
    if (f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)
        std::printf("        dynamic (depending on the options)\n");
    else if (!count)
        std::printf("        none (source filter)\n");

    std::printf("    Outputs:\n");
    count = avfilter_filter_pad_count(f, 1);
    for (unsigned i = 0; i < count; i++)
        std::printf("       #%u: %s (%s)\n", i, avfilter_pad_get_name(f->outputs, static_cast<int>(i)),
                    media_type_name(avfilter_pad_get_type(f->outputs, static_cast<int>(i))));
    if (f->flags & AVFILTER_FLAG_DYNAMIC_OUTPUTS)
        std::printf("        dynamic (depending on the options)\n");
    else if (!count)
        std::printf("        none (sink filter)\n");

    // An option is shown when it carries at least one of these three flags, so audio-only and
    // video-only options both appear.
    if (f->priv_class)
        show_class_options(f->priv_class, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM |
                                              AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        std::printf("This filter has support for timeline through the 'enable' option.\n");
}

void print_bsf_help(const char *name)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const AVBitStreamFilter *bsf = av_bsf_get_by_name(name);
    if (!bsf) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    std::printf("Bit stream filter %s\n", bsf->name);
    // A null list means that the filter accepts every codec, so the line is left out and no empty
    // list is printed. Otherwise the list has no length field and ends at AV_CODEC_ID_NONE.
    if (bsf->codec_ids) {
        std::printf("    Supported codecs:");
        for (const enum AVCodecID *id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++) {
            const AVCodecDescriptor *desc = avcodec_descriptor_get(*id);
            // avcodec_get_name returns a printable string even for an id without a descriptor, so
            // the "%s" gets no null pointer.
            std::printf(" %s", desc ? desc->name : avcodec_get_name(*id));
        }
        std::printf("\n");
    }
    if (bsf->priv_class)
        show_class_options(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

// Prints one supported-configuration list of a codec when it reports one.
template <typename T, typename Print>
void print_supported(const AVCodec *codec, enum AVCodecConfig config, const char *title, Print print)
{
    // The list belongs to the library and must not be freed here. A successful call that leaves it
    // null means the codec states no restriction, and the heading is then skipped as well.
    const void *list = nullptr;
    int num = 0;
    if (avcodec_get_supported_config(nullptr, codec, config, 0, &list, &num) < 0 || !list)
        return;
    std::printf("    %s:", title);
    // The cast is unchecked, so T has to be the element type the library uses for this config
    // value, for example AVRational for frame rates. A wrong T would compile and misread the
    // array.
    const T *items = static_cast<const T *>(list);
    // The count ends the loop, not a terminator entry. Each print callback writes its own leading
    // space, which gives lines such as "Supported sample rates: 44100 48000".
    for (int i = 0; i < num; i++)
        print(items[i]);
    std::printf("\n");
}

} // namespace

void print_option_help_rows(const OptionEntry *entries, const char *title, int req_flags,
                            int rej_flags)
{
    bool first = true;
    for (const OptionEntry *po = entries; po->name; po++) {
        // A row needs every bit of req_flags and none of rej_flags. The "L" row has OPTF_EXIT
        // without OPTF_ADVANCED, so it passes with OPTF_EXIT required and OPTF_ADVANCED rejected,
        // but drops out when both are required.
        if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags))
            continue;
        // The title waits for the first matching row, so a group without matches prints no
        // heading, only the closing blank line.
        if (first) {
            std::printf("%s\n", title);
            first = false;
        }
        // The bounded string calls cut an overlong label at 127 characters and keep it terminated.
        char buf[128];
        av_strlcpy(buf, po->name, sizeof(buf));
        if (po->flags & OPTF_PER_SPEC)
            av_strlcat(buf, (po->flags & OPTF_STREAM_SPEC) ? "[:<stream_spec>]" : "[:<spec>]",
                       sizeof(buf));
        if (po->argname)
            av_strlcatf(buf, sizeof(buf), " <%s>", po->argname);
        // The label is padded to 17 characters. "max_alloc <bytes>" fills that width exactly,
        // while "loglevel <loglevel>" has 19 and pushes its help text two columns to the right.
        std::printf("-%-17s  %s\n", buf, po->help ? po->help : "");
    }
    std::printf("\n");
}

// Prints a class before its children and recurses to the full depth. A class without options of
// its own prints nothing but is still descended into, since its children may have some.
void print_avclass_help_tree(const AVClass *cls, int flags)
{
    if (!cls)
        return;
    if (cls->option) {
        // av_opt_show2 expects an object whose first member is a pointer to its AVClass. The
        // address of the local pointer has that same layout, so options can be listed without
        // creating a real context.
        av_opt_show2(&cls, nullptr, flags, 0);
        // The blank line goes through av_log at the level av_opt_show2 uses, so it follows the
        // same callback and filtering as the options it separates.
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    // The iterator is local to each call, so the recursion into a child does not disturb the
    // position among its siblings.
    void *iter = nullptr;
    while (const AVClass *child = av_opt_child_class_iterate(cls, &iter))
        print_avclass_help_tree(child, flags);
}

// Describes one concrete implementation, which must not be null. print_codec_help calls it once
// for an exact name, or once per implementation of a codec.
void print_codec_details(const AVCodec *c)
{
    int encoder = av_codec_is_encoder(c);
    std::printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name,
                c->long_name ? c->long_name : "");

    std::printf("    General capabilities: ");
    struct Cap {
        int bit;
        const char *word;
    };
    // Each word brings its own trailing space. The threading row combines three bits and matches
    // when one or more are set, so a codec with only slice threading prints "threads " once; the
    // separate threading line below gives the kind.
    static const Cap caps[] = {
        {AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband "},
        {AV_CODEC_CAP_DR1, "dr1 "},
        {AV_CODEC_CAP_DELAY, "delay "},
        {AV_CODEC_CAP_SMALL_LAST_FRAME, "small "},
        {AV_CODEC_CAP_EXPERIMENTAL, "exp "},
        {AV_CODEC_CAP_CHANNEL_CONF, "chconf "},
        {AV_CODEC_CAP_PARAM_CHANGE, "paramchange "},
        {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable "},
        {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS,
         "threads "},
        {AV_CODEC_CAP_AVOID_PROBING, "avoidprobe "},
        {AV_CODEC_CAP_HARDWARE, "hardware "},
        {AV_CODEC_CAP_HYBRID, "hybrid "},
    };
    for (const auto &cap : caps)
        if (c->capabilities & cap.bit)
            std::printf("%s", cap.word);
    if (!c->capabilities)
        std::printf("none");
    std::printf("\n");

    if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
        std::printf("    Threading capabilities: ");
        switch (c->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS |
                                   AV_CODEC_CAP_OTHER_THREADS)) {
        case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS:
            std::printf("frame and slice");
            break;
        case AV_CODEC_CAP_FRAME_THREADS: std::printf("frame"); break;
        case AV_CODEC_CAP_SLICE_THREADS: std::printf("slice"); break;
        case AV_CODEC_CAP_OTHER_THREADS: std::printf("other"); break;
        default: std::printf("none"); break;
        }
        std::printf("\n");
    }

    // Index 0 is probed first so that the heading appears only when there is at least one
    // configuration. The loop then asks for rising indices until the library returns null.
    if (avcodec_get_hw_config(c, 0)) {
        std::printf("    Supported hardware devices: ");
        for (int i = 0;; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(c, i);
            if (!config)
                break;
            const char *name = av_hwdevice_get_type_name(config->device_type);
            if (name)
                std::printf("%s ", name);
        }
        std::printf("\n");
    }

    print_supported<AVRational>(c, AV_CODEC_CONFIG_FRAME_RATE, "Supported framerates",
                                [](AVRational r) { std::printf(" %d/%d", r.num, r.den); });
    print_supported<enum AVPixelFormat>(c, AV_CODEC_CONFIG_PIX_FORMAT, "Supported pixel formats",
                                        [](enum AVPixelFormat f) {
                                            const char *n = av_get_pix_fmt_name(f);
                                            std::printf(" %s", n ? n : "none");
                                        });
    print_supported<int>(c, AV_CODEC_CONFIG_SAMPLE_RATE, "Supported sample rates",
                         [](int r) { std::printf(" %d", r); });
    print_supported<enum AVSampleFormat>(c, AV_CODEC_CONFIG_SAMPLE_FORMAT, "Supported sample formats",
                                         [](enum AVSampleFormat f) {
                                             const char *n = av_get_sample_fmt_name(f);
                                             std::printf(" %s", n ? n : "none");
                                         });
    // The layout is taken by reference because the entry stays owned by the library and is only
    // described here.
    print_supported<AVChannelLayout>(c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, "Supported channel layouts",
                                     [](const AVChannelLayout &l) {
                                         char name[128];
                                         if (av_channel_layout_describe(&l, name, sizeof(name)) < 0)
                                             std::printf(" unknown/invalid");
                                         else
                                             std::printf(" %s", name);
                                     });

    // Encoders and decoders share this function, so both flags are passed and an option marked for
    // either one is shown.
    if (c->priv_class)
        print_avclass_help_tree(c->priv_class,
                                AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void print_codec_help(const char *name, int encoder)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    // The name is first taken as that of one implementation. Only if this fails is it looked up as
    // a codec name, so "h264" for encoders lists every H.264 encoder in the build when none is
    // itself called "h264".
    const AVCodec *codec =
        encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec) {
        print_codec_details(codec);
        return;
    }
    const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by Vidra.\n", name);
        return;
    }
    bool printed = false;
    void *iter = nullptr;
    while ((codec = av_codec_iterate(&iter))) {
        if (codec->id != desc->id ||
            !(encoder ? av_codec_is_encoder(codec) : av_codec_is_decoder(codec)))
            continue;
        printed = true;
        print_codec_details(codec);
    }
    // Reached with nothing printed when the codec has a descriptor but the build holds no
    // implementation for the requested direction. That differs from the unrecognized name handled
    // above.
    if (!printed)
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to Vidra, but no %s for it are available. Vidra might need to "
               "be recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

int print_help_topic(void *, const char *, const char *arg)
{
    // This comes first because av_opt_show2 and the error messages write through av_log. Sending
    // them to standard output keeps them in one stream with the printf text. The callback is not
    // restored here.
    av_log_set_callback(stdout_log_callback);
    // The argument is copied because the split below writes a terminator into it. A missing
    // argument becomes an empty topic.
    char *topic = av_strdup(arg ? arg : "");
    if (!topic)
        return AVERROR(ENOMEM);
    // Only the first '=' splits: "encoder=abc" gives topic "encoder" and name "abc", and
    // "filter=a=b" gives the name "a=b". Without '=' the name stays null, which the topic printers
    // check for; "filter=" gives an empty name instead.
    char *name = std::strchr(topic, '=');
    if (name)
        *name++ = 0;

    // An empty topic and one not listed here both go to the program's own help, which is how a
    // tool can add topics of its own.
    if (!*topic)
        print_tool_help(topic, name);
    else if (!std::strcmp(topic, "decoder"))
        print_codec_help(name, 0);
    else if (!std::strcmp(topic, "encoder"))
        print_codec_help(name, 1);
    else if (!std::strcmp(topic, "demuxer"))
        print_demuxer_help(name);
    else if (!std::strcmp(topic, "muxer"))
        print_muxer_help(name);
    else if (!std::strcmp(topic, "protocol"))
        print_protocol_help(name);
    else if (!std::strcmp(topic, "filter"))
        print_filter_help(name);
    else if (!std::strcmp(topic, "bsf"))
        print_bsf_help(name);
    else
        print_tool_help(topic, name);
    // name points into this copy, so it can be freed only after the chosen printer has returned,
    // and print_tool_help must not keep either pointer. An unknown name has only been logged by
    // then, and the result is still 0.
    av_free(topic);
    return 0;
}
