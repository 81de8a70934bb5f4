// vidra: the filter chains between a filtergraph's open pads and its buffer
// sources and sinks: the rotation, crop and trim of each input, and the crop,
// rotation, scaling, format, padding and trim before each output's sink.
#include "vidra/vidra_core.h"
#include "vidra/vidra_filter_internal.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace {

int insert_trim_filter(AVFilterGraph *g, int64_t start, int64_t duration, AVFilterContext **last, unsigned *pad,
                       const char *name);

// Filters linked one after another from an open pad of a graph;
// insert(filter, instance name, args) adds one after the last.
struct FilterChain {
    AVFilterGraph *g;
    // The open end of the chain: output pad number pad of last. insert() moves both, and
    // insert_trim_filter is given their addresses, so both functions can extend the same chain.
    AVFilterContext *last;
    unsigned pad;
    // Returns 0 or a negative AVERROR. The graph owns the new filter, so nothing is freed here
    // when linking fails.
    int insert(const char *filter, const char *name, const char *args)
    {
        AVFilterContext *f = nullptr;
        int r = avfilter_graph_create_filter(&f, avfilter_get_by_name(filter), name, args, nullptr, g);
        if (r < 0)
            return r;
        r = avfilter_link(last, pad, f, 0);
        if (r < 0)
            return r;
        // Moved only after the link succeeds, so a failed insert leaves the chain's end where it
        // was. Later filters hang from output 0, whatever pad the chain began on.
        last = f;
        pad = 0;
        return 0;
    }
    // A "crop" that cuts the given borders off the picture.
    int insert_crop(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right)
    {
        // With top 4, bottom 6, left 10 and right 20, a 1920x1080 picture gives w=iw-10-20 (1890),
        // h=ih-4-6 (1070), x=10 and y=4. The filter resolves iw and ih itself, so the picture size
        // is not needed here.
        char crop[128];
        snprintf(crop, sizeof(crop), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom, left, top);
        return insert("crop", "crop", crop);
    }
};

// The filters that turn a picture upright by its display matrix m, each
// named like its filter.
int insert_rotation(const int32_t *m, FilterChain &c)
{
    auto insert = [&c](const char *filter, const char *args) { return c.insert(filter, filter, args); };
    // av_display_rotation_get measures counterclockwise; the minus sign makes theta the clockwise
    // turn that the filters below expect, rounded to hundredths of a degree.
    double theta = -std::round(av_display_rotation_get(m) * 100) / 100;
    // Brings theta into the range from -0.9 up to 359.1. A matrix angle of 90 gives theta -90,
    // then 270; 359.5 becomes -0.5, so an angle just short of a full turn counts as upright
    // instead of reaching the rotate branch.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    int ret = 0;
    if (std::fabs(theta - 90) < 1) {
        // In a quarter turn m[0] and m[4] are about zero, so the sign of m[3] tells a plain turn
        // (negative here) from a mirrored one, which needs the flipping transpose. At 270 the
        // signs are the other way round.
        ret = insert("transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (std::fabs(theta - 180) < 1) {
        // A true half turn has both m[0] and m[4] negative and gets both flips. When only m[0] is
        // negative the picture is mirrored, and hflip alone restores it.
        if (m[0] < 0)
            ret = insert("hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = insert("vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1) {
        ret = insert("transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (std::fabs(theta) > 1) {
        char rotate[64];
        // rotate takes radians, so the degrees are passed as an expression: 45 becomes
        // "45.000000*PI/180".
        snprintf(rotate, sizeof(rotate), "%f*PI/180", theta);
        ret = insert("rotate", rotate);
    } else if (m[4] < 0) {
        // No turn, but the vertical axis is reversed: a plain upside-down mirror image.
        ret = insert("vflip", nullptr);
    }
    return ret;
}

// A trim (video) or atrim (audio) after *last (pad *pad): start and
// duration in µs; nothing when neither is set.
int insert_trim_filter(AVFilterGraph *g, int64_t start, int64_t duration, AVFilterContext **last, unsigned *pad,
                       const char *name)
{
    // AV_NOPTS_VALUE means no start and INT64_MAX means no limit. Zero is a real value for either
    // and does insert a filter.
    if (start == AV_NOPTS_VALUE && duration == INT64_MAX)
        return 0;
    // The type of the pad being extended picks the filter, so *last and *pad must already name an
    // existing output pad.
    const bool video = avfilter_pad_get_type((*last)->output_pads, static_cast<int>(*pad)) == AVMEDIA_TYPE_VIDEO;
    const char *fname = video ? "trim" : "atrim";
    const AVFilter *trim = avfilter_get_by_name(fname);
    if (!trim) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", fname);
        return AVERROR_FILTER_NOT_FOUND;
    }
    // Allocated without initialising, because the options have to be set between allocation and
    // avfilter_init_str.
    AVFilterContext *ctx = avfilter_graph_alloc_filter(g, trim, name);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
    // The options belong to the filter's private context, hence AV_OPT_SEARCH_CHILDREN. A start of
    // 2000000 with a duration of 5000000 passes five seconds beginning at the two-second mark.
    if (duration != INT64_MAX)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", fname);
        return ret;
    }
    ret = avfilter_init_str(ctx, nullptr);
    if (ret < 0)
        return ret;
    // The caller's *last and *pad change only after this link succeeds; each earlier return leaves
    // them as they were.
    ret = avfilter_link(*last, *pad, ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

} // namespace

// Builds from the buffer source towards the graph: source, crop, rotation, trim, then the open
// input pad in. Returns a negative AVERROR at the first failure, leaving the filters added so far
// to the graph.
int video_source_build(FilterGraph *fg, AVFilterGraph *g, InputFilter *ifp, AVFilterInOut *in)
{
    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index, ifp->name);
    ifp->filter = avfilter_graph_alloc_filter(g, avfilter_get_by_name("buffer"), name);
    if (!ifp->filter)
        return AVERROR(ENOMEM);
    AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
    if (!par)
        return AVERROR(ENOMEM);
    par->format = ifp->format;
    par->time_base = ifp->time_base;
    par->frame_rate = ifp->frame_rate;
    par->width = ifp->width;
    par->height = ifp->height;
    // A ratio without a positive denominator is passed as 0/1, which libavfilter reads as unknown.
    par->sample_aspect_ratio = ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : AVRational{0, 1};
    vd::set_enum(par->color_space, ifp->color_space);
    vd::set_enum(par->color_range, ifp->color_range);
    vd::set_enum(par->alpha_mode, ifp->alpha_mode);
    // The frames context and side data are lent to par as pointers. av_freep below releases only
    // the struct, so ifp still owns them.
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    int ret = av_buffersrc_parameters_set(ifp->filter, par);
    av_freep(&par);
    if (ret < 0)
        return ret;
    // The parameters must be set before this call, since the buffer source checks its size, format
    // and time base while initialising.
    ret = avfilter_init_dict(ifp->filter, nullptr);
    if (ret < 0)
        return ret;

    FilterChain c{g, ifp->filter, 0};
    // Crop comes before rotation because the borders are counted on the picture as stored; after a
    // quarter turn, left and right would cut the wrong sides.
    if (ifp->flags & IFILTER_FLAG_APPLY_CROP) {
        ret = c.insert_crop(ifp->crop_top, ifp->crop_bottom, ifp->crop_left, ifp->crop_right);
        if (ret < 0)
            return ret;
    }
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ifp->format));
    // Cleared on each build and set again only once the rotation filters are in, so a rebuild
    // without rotation does not keep the earlier 1.
    ifp->display_matrix_applied = 0;
    // Hardware frames are left unrotated, as these filters work on pixels in system memory. An
    // unknown format has no descriptor and skips rotation too.
    if ((ifp->flags & IFILTER_FLAG_APPLY_ROTATION) && ifp->have_display_matrix && desc &&
        !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        ret = insert_rotation(ifp->display_matrix, c);
        if (ret < 0)
            return ret;
        ifp->display_matrix_applied = 1;
    }
    snprintf(name, sizeof(name), "trim_in_%s", ifp->name);
    // trim_end_us is handed over as the duration argument, so the trim filter treats it as a
    // length of time.
    ret = insert_trim_filter(g, ifp->trim_start_us, ifp->trim_end_us, &c.last, &c.pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(c.last, c.pad, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

int audio_source_build(FilterGraph *fg, AVFilterGraph *g, InputFilter *ifp, AVFilterInOut *in)
{
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->name);
    // A typical result is
    // "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo".
    std::string args = "time_base=" + std::to_string(ifp->time_base.num) + "/" + std::to_string(ifp->time_base.den) +
                       ":sample_rate=" + std::to_string(ifp->sample_rate) + ":sample_fmt=" +
                       av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
    char layout[256];
    // A layout goes in by name only if it is valid, has a specified order and can be described;
    // otherwise just the channel count is given.
    if (av_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
        av_channel_layout_describe(&ifp->ch_layout, layout, sizeof(layout)) > 0)
        args += std::string(":channel_layout=") + layout;
    else
        args += ":channels=" + std::to_string(ifp->ch_layout.nb_channels);
    ifp->filter = avfilter_graph_alloc_filter(g, avfilter_get_by_name("abuffer"), name);
    if (!ifp->filter)
        return AVERROR(ENOMEM);
    AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
    if (!par)
        return AVERROR(ENOMEM);
    // Only side data travels through par; the audio format itself reaches the filter through args
    // when it is initialised.
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    int ret = av_buffersrc_parameters_set(ifp->filter, par);
    av_freep(&par);
    if (ret >= 0)
        ret = avfilter_init_str(ifp->filter, args.c_str());
    if (ret < 0)
        return ret;
    AVFilterContext *last = ifp->filter;
    unsigned pad = 0;
    snprintf(name, sizeof(name), "trim for input stream %s", ifp->name);
    ret = insert_trim_filter(g, ifp->trim_start_us, ifp->trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

// Starts at the graph's open output pad and works towards the sink, which is created first but
// linked last, once the chain's final filter is known.
int video_sink_chain_build(FilterGraph *, AVFilterGraph *g, OutputFilter *ofp, AVFilterInOut *out)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->name);
    int ret = avfilter_graph_create_filter(&ofp->filter, avfilter_get_by_name("buffersink"), name, nullptr, nullptr, g);
    if (ret < 0)
        return ret;
    FilterChain c{g, out->filter_ctx, static_cast<unsigned>(out->pad_idx)};
    if (ofp->flags & OFILTER_FLAG_APPLY_CROP) {
        if ((ret = c.insert_crop(ofp->crop_top, ofp->crop_bottom, ofp->crop_left, ofp->crop_right)) < 0)
            return ret;
    }
    // The matrix is removed only after its filters are in; a failed insertion returns with the
    // side data untouched.
    if ((ofp->flags & OFILTER_FLAG_APPLY_ROTATION) && ofp->have_display_matrix) {
        ret = insert_rotation(ofp->display_matrix, c);
        if (ret < 0)
            return ret;
        // Applied: the frames no longer carry it.
        std::lock_guard<std::mutex> lock(ofp->side_data_lock);
        av_frame_side_data_remove(&ofp->side_data, &ofp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX);
    }
    if ((ofp->opts.width || ofp->opts.height) && (ofp->flags & OFILTER_FLAG_SCALE)) {
        // One dimension may be 0, and scale then keeps the input's: width 1280 alone gives
        // "1280:0". Each scaler option follows as ":key=value".
        std::string args = std::to_string(ofp->opts.width) + ":" + std::to_string(ofp->opts.height);
        const AVDictionaryEntry *e = nullptr;
        while ((e = av_dict_iterate(ofp->sws_opts, e)))
            args += std::string(":") + e->key + "=" + e->value;
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->name);
        if ((ret = c.insert("scale", name, args.c_str())) < 0)
            return ret;
    }
    // With conversion disabled, a list of candidate pixel formats and no fixed one trips the
    // assertion. A fixed format, or no list at all, passes.
    if ((ofp->flags & OFILTER_FLAG_DISABLE_CONVERT) && ofp->opts.format < 0 && ofp->opts.formats)
        vd::assert_failed("!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT) || ofp->format != AV_PIX_FMT_NONE || "
                          "!ofp->pix_fmts",
                          "clikit/vidra_filter.cpp", __LINE__);
    const std::string fmt = output_format_args(&ofp->opts);
    if (!fmt.empty() && (ret = c.insert("format", "format", fmt.c_str())) < 0)
        return ret;
    snprintf(name, sizeof(name), "trim_out_%s", ofp->name);
    ret = insert_trim_filter(g, ofp->opts.trim_start_us, ofp->opts.trim_duration_us, &c.last, &c.pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(c.last, c.pad, ofp->filter, 0);
}

int audio_sink_chain_build(FilterGraph *fg, AVFilterGraph *g, OutputFilter *ofp, AVFilterInOut *out)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->name);
    int ret = avfilter_graph_create_filter(&ofp->filter, avfilter_get_by_name("abuffersink"), name, nullptr, nullptr, g);
    if (ret < 0)
        return ret;
    FilterChain c{g, out->filter_ctx, static_cast<unsigned>(out->pad_idx)};
    std::string args;
    std::string list;
    // A fixed value takes precedence over the list in each of the three sections. The lists have
    // no length and end at a marker: AV_SAMPLE_FMT_NONE here, 0 for rates, and a layout with no
    // channels.
    if (ofp->opts.format >= 0)
        list = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ofp->opts.format));
    else if (ofp->opts.formats)
        for (const int *f = ofp->opts.formats; *f != AV_SAMPLE_FMT_NONE; f++)
            if (const char *n = av_get_sample_fmt_name(static_cast<AVSampleFormat>(*f)))
                list += (list.empty() ? "" : "|") + std::string(n);
    if (!list.empty())
        args += "sample_fmts=" + list + ":";
    list.clear();
    if (ofp->opts.sample_rate > 0)
        list = std::to_string(ofp->opts.sample_rate);
    else if (ofp->opts.sample_rates)
        for (const int *r = ofp->opts.sample_rates; *r; r++)
            list += (list.empty() ? "" : "|") + std::to_string(*r);
    if (!list.empty())
        args += "sample_rates=" + list + ":";
    list.clear();
    char desc[256];
    if (ofp->layout.nb_channels > 0) {
        // A fixed layout that cannot be described fails the build, while one in the list below is
        // merely left out.
        if (av_channel_layout_describe(&ofp->layout, desc, sizeof(desc)) < 0)
            return AVERROR(ENOMEM);
        list = desc;
    } else if (ofp->opts.ch_layouts) {
        for (const AVChannelLayout *l = ofp->opts.ch_layouts; l->nb_channels; l++)
            if (av_channel_layout_describe(l, desc, sizeof(desc)) > 0)
                list += (list.empty() ? "" : "|") + std::string(desc);
    }
    if (!list.empty())
        args += "channel_layouts=" + list + ":";
    if (!args.empty()) {
        // Drops the ":" that the last section added, leaving for example
        // "sample_fmts=s16|fltp:sample_rates=48000". With no constraint at all, no aformat is
        // inserted.
        args.pop_back();
        snprintf(name, sizeof(name), "format_out_%s", ofp->name);
        if ((ret = c.insert("aformat", name, args.c_str())) < 0)
            return ret;
    }
    if (ofp->apad) {
        av_log(nullptr, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", ofp->apad);
        if ((ret = c.insert("apad", "apad", ofp->apad)) < 0)
            return ret;
        fg->have_sources = 1;
    }
    snprintf(name, sizeof(name), "trim for output %s", ofp->name);
    // Trim must follow apad: apad can go on adding silence after its input ends, and the duration
    // limit is what cuts that off.
    ret = insert_trim_filter(g, ofp->opts.trim_start_us, ofp->opts.trim_duration_us, &c.last, &c.pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(c.last, c.pad, ofp->filter, 0);
}

namespace {
// "NAME=" and the fixed value's name or the list's names joined by "|",
// then ":"; nothing when neither is given.
template <typename Name>
void format_section(std::string &out, const char *key, int value, int unset, const int *list, Name name)
{
    std::string v;
    // unset serves both as "no fixed value" and as the end marker of list, so a list cannot
    // contain it as an entry.
    if (value != unset) {
        // A fixed value without a name leaves the section out; the list is not tried in its place.
        if (const char *n = name(value))
            v = n;
    } else if (list) {
        for (const int *p = list; *p != unset; p++)
            if (const char *n = name(*p))
                v += (v.empty() ? "" : "|") + std::string(n);
    }
    if (!v.empty())
        out += std::string(key) + "=" + v + ":";
}
} // namespace

// Each section ends in ":", the last included, as in "pix_fmts=yuv420p|nv12:color_ranges=tv:". An
// empty string means no constraint, and video_sink_chain_build then adds no format filter.
std::string output_format_args(const FilterOutputSettings *s)
{
    std::string out;
    format_section(out, "pix_fmts", s->format, AV_PIX_FMT_NONE, s->formats,
                   [](int v) { return av_get_pix_fmt_name(static_cast<AVPixelFormat>(v)); });
    format_section(out, "color_spaces", s->color_space, AVCOL_SPC_UNSPECIFIED, s->color_spaces,
                   [](int v) { return av_color_space_name(static_cast<AVColorSpace>(v)); });
    format_section(out, "color_ranges", s->color_range, AVCOL_RANGE_UNSPECIFIED, s->color_ranges,
                   [](int v) { return av_color_range_name(static_cast<AVColorRange>(v)); });
    format_section(out, "alpha_modes", s->alpha_mode, AVALPHA_MODE_UNSPECIFIED, s->alpha_modes,
                   [](int v) { return av_alpha_mode_name(static_cast<AVAlphaMode>(v)); });
    return out;
}
