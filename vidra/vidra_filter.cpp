// vidra: filtergraphs. A graph is created from its description (complex
// graphs at option parsing, simple graphs with their output stream), bound
// to its sources and consumers, and run in a scheduler task of its own:
// configured once every input's format is known, reconfigured when an
// input's parameters change, drained into its outputs, whose time base and
// frame-rate conversion vidra_filter_fps.cpp gives.
#include "clikit/cmdutils.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_filter_internal.h"
#include "vidra/vidra_sched.h"

extern "C" {
#include <libavutil/downmix_info.h>
#include <libavutil/fifo.h>
#include <libavutil/intreadwrite.h>
}

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

struct InputFilter {
    FilterGraph *fg;
    int32_t index;
    int32_t type;          // pad media type
    int32_t type_src;      // source media type
    char *linklabel;       // owned or null
    char *name;            // binding name (owned)
    char *desc_name;       // "filter:pad" or the filter's name (owned)
    int32_t bound;
    int32_t flags;         // IFILTER_FLAG_*
    AVFilterContext *filter;  // buffer source of the current graph
    // Parameters of the current configuration; format -1 until known.
    int32_t format;
    int32_t width, height;
    AVRational sample_aspect_ratio;
    // Colour values as ints: decoders copy them from the bitstream, and a
    // file may give one its enum does not have (vd::enum_value).
    int32_t color_space, color_range, alpha_mode;
    int32_t sample_rate;
    AVChannelLayout ch_layout;
    AVRational time_base;
    AVRational frame_rate;
    AVBufferRef *hw_frames_ctx;
    AVFifo *frame_queue;   // frames waiting for the first configuration
    int32_t eof;
    int64_t nb_dropped;
    int32_t drop_warned;
    AVFrame *fallback;     // parameters used when no frame ever arrives (owned)
    int32_t display_matrix[9];
    int32_t have_display_matrix;
    uint32_t crop_top, crop_bottom, crop_left, crop_right;
    int32_t display_matrix_applied;
    // Global side data of the current parameters (owned) and the downmix
    // information among them.
    AVFrameSideData **side_data;
    int32_t nb_side_data;
    AVDownmixInfo downmix;
    int32_t have_downmix;
    // Trim of the input stream (-ss with accurate seeking, -t/-to), µs.
    int64_t trim_start_us;   // AV_NOPTS_VALUE = none
    int64_t trim_end_us;     // INT64_MAX = none
    OutputFilter *ofp_src;   // the other graph's output feeding this input
    // sub2video: subtitles painted on a canvas that feeds a video pad.
    AVFrame *canvas;       // owned, RGB32
    int64_t sub2video_last_pts;
    int64_t sub2video_end_pts;
    int32_t sub2video_initialize;
};

struct OutputFilter {
    FilterGraph *fg;
    int32_t index;
    int32_t type;
    char *linklabel;       // owned or null; kept after binding for the graph print
    char *name;            // owned
    char *desc_name;       // "filter:pad" or the filter's name (owned)
    int32_t bound;
    int32_t needed;
    int32_t sch_enc_idx;
    AVFilterContext *filter;  // buffer sink of the current graph
    FilterOutputSettings opts;
    int32_t flags;            // OFILTER_FLAG_*: creation settings and the binding's
    AVDictionary *sws_opts;   // owned copies of the consumer's options
    AVDictionary *swr_opts;
    char *apad;               // -apad arguments (owned) or null
    AVChannelLayout layout;   // the consumer's layout; no channels = any of the list
    // Side data the output's frames carry (owned), the crop and the display
    // matrix applied on the output side.
    AVFrameSideData **side_data;
    int32_t nb_side_data;
    uint32_t crop_top, crop_bottom, crop_left, crop_right;
    int32_t display_matrix[9];
    int32_t have_display_matrix;
    std::mutex side_data_lock;  // side_data is read by a graph this output feeds
    // Negotiated by the last configuration.
    int32_t format, width, height, sample_rate;
    int32_t color_space, color_range, alpha_mode;  // as ints, as the inputs' ones
    AVRational sample_aspect_ratio;
    AVChannelLayout ch_layout;
    AVRational sink_rate;
    AVRational out_tb;
    int32_t tb_locked;
    int64_t next_pts;
    int32_t eof;
    RateConvState fps;
    RateConvCounters counters;
};

struct FilterGraph {
    const AVClass *av_class;
    int32_t index;
    int32_t is_simple;
    int32_t is_internal;   // made for a stream group; dropped when nothing consumes it
    char *graph_desc;      // owned
    InputFilter **inputs;
    int32_t nb_inputs;
    OutputFilter **outputs;
    int32_t nb_outputs;
    Scheduler *sch;
    int32_t sch_idx;
    int32_t nb_threads;
    int32_t have_sources;
    int32_t disable_conversions;
    int32_t nb_outputs_done;
    int32_t metadata_only;  // the configured graph only touches metadata
    AVFrame *frame_enc;    // the frame used for sending
    AVFrame *frame_cmd;    // the frame used for commands (main thread)
    char log_name[32];
};
static_assert(std::is_standard_layout_v<FilterGraph>);

namespace {

// A keyboard command on its way to the graph's thread.
struct GraphCommand {
    char *target;
    char *command;
    char *arg;
    double time;
    int all_filters;
};

void graph_command_free(void *, uint8_t *data)
{
    auto *cmd = reinterpret_cast<GraphCommand *>(data);
    av_freep(&cmd->target);
    av_freep(&cmd->command);
    av_freep(&cmd->arg);
    av_free(cmd);
}

void filtergraph_run_command(FilterGraph *fg, AVFilterGraph *graph, const GraphCommand *cmd)
{
    if (!graph)
        return;
    if (cmd->time < 0) {
        char response[4096] = "";
        const int ret = avfilter_graph_send_command(graph, cmd->target, cmd->command, cmd->arg, response,
                                                    sizeof(response), cmd->all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
    } else if (!cmd->all_filters) {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
        const int ret = avfilter_graph_queue_command(graph, cmd->target, cmd->command, cmd->arg, 0, cmd->time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", vd::err_text(ret).c_str());
    }
}

const char *fg_item_name(void *obj)
{
    return static_cast<FilterGraph *>(obj)->log_name;
}

const AVClass fg_class = vd::make_av_class("FilterGraph", nullptr, fg_item_name);

// Runtime of one graph thread.
struct GraphThread {
    AVFilterGraph *graph = nullptr;
    AVFrame *frame = nullptr;
    unsigned next_in = 0;
    bool got_frame = false;
};

struct AVFilterInOutList {
    AVFilterInOut *ins = nullptr, *outs = nullptr;
    ~AVFilterInOutList()
    {
        avfilter_inout_free(&ins);
        avfilter_inout_free(&outs);
    }
};

// The value of option o read from a file: binary options take the bytes,
// others the text.
int filter_opt_from_file(AVFilterContext *f, const AVOption *o, const char *path)
{
    if (o->type == AV_OPT_TYPE_BINARY) {
        AVIOContext *io = nullptr;
        int ret = avio_open2(&io, path, AVIO_FLAG_READ, &int_cb, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot open file '%s': %s\n", path, vd::err_text(ret).c_str());
            return ret;
        }
        const int64_t size = avio_size(io);
        if (size < 0 || size > INT_MAX) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
            avio_closep(&io);
            return AVERROR(EIO);
        }
        auto *data = static_cast<uint8_t *>(av_malloc(size ? static_cast<size_t>(size) : 1));
        if (!data) {
            avio_closep(&io);
            return AVERROR(ENOMEM);
        }
        ret = avio_read(io, data, static_cast<int>(size));
        avio_closep(&io);
        if (ret != size) {
            av_free(data);
            av_log(nullptr, AV_LOG_ERROR, "Error reading file %s\n", path);
            return ret < 0 ? ret : AVERROR(EIO);
        }
        ret = av_opt_set_bin(f, o->name, data, static_cast<int>(size), AV_OPT_SEARCH_CHILDREN);
        av_free(data);
        return ret;
    }
    char *text = read_whole_file(path);
    if (!text)
        return AVERROR(EIO);
    int ret = av_opt_set(f, o->name, text, AV_OPT_SEARCH_CHILDREN);
    av_free(text);
    return ret;
}

// The options of one filter of the description; a key written "/name"
// loads the value of "name" from the file its value names.
int filter_apply_opts(AVFilterParams *p)
{
    AVFilterContext *f = p->filter;
    if (!f)
        return 0;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(p->opts, e))) {
        int ret = av_opt_set(f, e->key, e->value, AV_OPT_SEARCH_CHILDREN);
        if (ret == AVERROR_OPTION_NOT_FOUND && e->key[0] == '/') {
            const AVOption *o = av_opt_find(f, e->key + 1, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
            if (o) {
                ret = filter_opt_from_file(f, o, e->value);
                if (ret < 0) {
                    av_log(nullptr, AV_LOG_ERROR, "Error loading value for option '%s' from file '%s'\n",
                           e->key + 1, e->value);
                    return ret;
                }
                continue;
            }
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n", e->key, f->filter->name,
                   vd::err_text(ret).c_str());
            return ret;
        }
    }
    av_dict_free(&p->opts);
    return 0;
}

// Parses the description into graph g: its open inputs and outputs.
int graph_parse(AVFilterGraph *g, const char *desc, AVFilterInOut **ins, AVFilterInOut **outs, AVBufferRef *hw_device)
{
    AVFilterGraphSegment *seg = nullptr;
    int ret = avfilter_graph_segment_parse(g, desc, 0, &seg);
    if (ret >= 0)
        ret = avfilter_graph_segment_create_filters(seg, 0);
    // Filters that work on a hardware device get the filter device.
    for (size_t i = 0; hw_device && ret >= 0 && i < seg->nb_chains; i++)
        for (size_t j = 0; ret >= 0 && j < seg->chains[i]->nb_filters; j++) {
            AVFilterContext *f = seg->chains[i]->filters[j]->filter;
            if (!f || !(f->filter->flags & AVFILTER_FLAG_HWDEVICE))
                continue;
            f->hw_device_ctx = av_buffer_ref(hw_device);
            if (!f->hw_device_ctx)
                ret = AVERROR(ENOMEM);
        }
    for (size_t i = 0; ret >= 0 && i < seg->nb_chains; i++)
        for (size_t j = 0; ret >= 0 && j < seg->chains[i]->nb_filters; j++)
            ret = filter_apply_opts(seg->chains[i]->filters[j]);
    if (ret >= 0)
        ret = avfilter_graph_segment_apply(seg, 0, ins, outs);
    avfilter_graph_segment_free(&seg);
    return ret;
}

void ifilter_free(InputFilter **pifp)
{
    InputFilter *ifp = *pifp;
    if (!ifp)
        return;
    if (ifp->frame_queue) {
        AVFrame *f;
        while (av_fifo_read(ifp->frame_queue, &f, 1) >= 0)
            av_frame_free(&f);
        av_fifo_freep2(&ifp->frame_queue);
    }
    av_channel_layout_uninit(&ifp->ch_layout);
    av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    av_buffer_unref(&ifp->hw_frames_ctx);
    av_frame_free(&ifp->fallback);
    av_frame_free(&ifp->canvas);
    av_freep(&ifp->linklabel);
    av_freep(&ifp->name);
    av_freep(&ifp->desc_name);
    av_freep(pifp);
}

void ofilter_free(OutputFilter **pofp)
{
    OutputFilter *ofp = *pofp;
    if (!ofp)
        return;
    av_channel_layout_uninit(&ofp->ch_layout);
    av_channel_layout_uninit(&ofp->layout);
    av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    av_dict_free(&ofp->sws_opts);
    av_dict_free(&ofp->swr_opts);
    av_freep(&ofp->apad);
    rate_conv_uninit(&ofp->fps);
    av_freep(&ofp->linklabel);
    av_freep(&ofp->name);
    av_freep(&ofp->desc_name);
    ofp->~OutputFilter();
    av_freep(pofp);
}

// ---- running -----------------------------------------------------------------

bool all_inputs_known(const FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return false;
    return true;
}

int ifilter_parameters_from_frame(InputFilter *ifp, const AVFrame *frame)
{
    int ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
    if (ret < 0)
        return ret;
    if (ifp->type == AVMEDIA_TYPE_AUDIO)
        ifp->time_base = AVRational{1, frame->sample_rate};
    else if ((ifp->flags & IFILTER_FLAG_CONSTANT_RATE) && ifp->frame_rate.num > 0)
        ifp->time_base = av_inv_q(ifp->frame_rate);
    else
        ifp->time_base = frame->time_base;
    ifp->format = frame->format;
    ifp->width = frame->width;
    ifp->height = frame->height;
    ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifp->color_space = vd::enum_value(frame->colorspace);
    ifp->color_range = vd::enum_value(frame->color_range);
    ifp->alpha_mode = vd::enum_value(frame->alpha_mode);
    ifp->sample_rate = frame->sample_rate;
    ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;

    // Only the stream-wide side data describes the input; the display
    // matrix is kept apart (rotation may apply it).
    av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData *sd = frame->side_data[i];
        const AVSideDataDescriptor *desc = av_frame_side_data_desc(sd->type);
        if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL) || sd->type == AV_FRAME_DATA_DISPLAYMATRIX)
            continue;
        ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, 0);
        if (ret < 0)
            return ret;
    }
    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    ifp->have_display_matrix = sd && sd->size >= sizeof(ifp->display_matrix);
    if (ifp->have_display_matrix)
        memcpy(ifp->display_matrix, sd->data, sizeof(ifp->display_matrix));
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    ifp->have_downmix = sd && sd->size >= sizeof(ifp->downmix);
    if (ifp->have_downmix) {
        ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, AV_FRAME_SIDE_DATA_FLAG_REPLACE);
        if (ret < 0)
            return ret;
        memcpy(&ifp->downmix, sd->data, sizeof(ifp->downmix));
    }

    // Fed by another graph: its output's rate and side data.
    if (const OutputFilter *src = ifp->ofp_src) {
        if (ifp->frame_rate.num <= 0 || ifp->frame_rate.den <= 0) {
            ifp->frame_rate = src->fps.framerate;
            if (ifp->frame_rate.num > 0 && ifp->frame_rate.den > 0)
                ifp->flags |= IFILTER_FLAG_CONSTANT_RATE;
        }
        std::lock_guard<std::mutex> lock(const_cast<OutputFilter *>(src)->side_data_lock);
        for (int i = 0; i < src->nb_side_data; i++) {
            ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, src->side_data[i],
                                           AV_FRAME_SIDE_DATA_FLAG_REPLACE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int insert_trim_filter(AVFilterGraph *g, int64_t start, int64_t duration, AVFilterContext **last, unsigned *pad,
                       const char *name);

// Filters linked one after another from an open pad of a graph;
// insert(filter, instance name, args) adds one after the last.
struct FilterChain {
    AVFilterGraph *g;
    AVFilterContext *last;
    unsigned pad;
    int insert(const char *filter, const char *name, const char *args)
    {
        AVFilterContext *f = nullptr;
        int r = avfilter_graph_create_filter(&f, avfilter_get_by_name(filter), name, args, nullptr, g);
        if (r < 0)
            return r;
        r = avfilter_link(last, pad, f, 0);
        if (r < 0)
            return r;
        last = f;
        pad = 0;
        return 0;
    }
    // A "crop" that cuts the given borders off the picture.
    int insert_crop(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right)
    {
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
    double theta = -std::round(av_display_rotation_get(m) * 100) / 100;
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    int ret = 0;
    if (std::fabs(theta - 90) < 1) {
        ret = insert("transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (std::fabs(theta - 180) < 1) {
        if (m[0] < 0)
            ret = insert("hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = insert("vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1) {
        ret = insert("transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (std::fabs(theta) > 1) {
        char rotate[64];
        snprintf(rotate, sizeof(rotate), "%f*PI/180", theta);
        ret = insert("rotate", rotate);
    } else if (m[4] < 0) {
        ret = insert("vflip", nullptr);
    }
    return ret;
}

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
    par->sample_aspect_ratio = ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : AVRational{0, 1};
    vd::set_enum(par->color_space, ifp->color_space);
    vd::set_enum(par->color_range, ifp->color_range);
    vd::set_enum(par->alpha_mode, ifp->alpha_mode);
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    int ret = av_buffersrc_parameters_set(ifp->filter, par);
    av_freep(&par);
    if (ret < 0)
        return ret;
    ret = avfilter_init_dict(ifp->filter, nullptr);
    if (ret < 0)
        return ret;

    FilterChain c{g, ifp->filter, 0};
    if (ifp->flags & IFILTER_FLAG_APPLY_CROP) {
        ret = c.insert_crop(ifp->crop_top, ifp->crop_bottom, ifp->crop_left, ifp->crop_right);
        if (ret < 0)
            return ret;
    }
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ifp->format));
    ifp->display_matrix_applied = 0;
    if ((ifp->flags & IFILTER_FLAG_APPLY_ROTATION) && ifp->have_display_matrix && desc &&
        !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        ret = insert_rotation(ifp->display_matrix, c);
        if (ret < 0)
            return ret;
        ifp->display_matrix_applied = 1;
    }
    snprintf(name, sizeof(name), "trim_in_%s", ifp->name);
    ret = insert_trim_filter(g, ifp->trim_start_us, ifp->trim_end_us, &c.last, &c.pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(c.last, c.pad, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

int audio_source_build(FilterGraph *fg, AVFilterGraph *g, InputFilter *ifp, AVFilterInOut *in)
{
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->name);
    std::string args = "time_base=" + std::to_string(ifp->time_base.num) + "/" + std::to_string(ifp->time_base.den) +
                       ":sample_rate=" + std::to_string(ifp->sample_rate) + ":sample_fmt=" +
                       av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
    char layout[256];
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

// A trim (video) or atrim (audio) after *last (pad *pad): start and
// duration in µs; nothing when neither is set.
int insert_trim_filter(AVFilterGraph *g, int64_t start, int64_t duration, AVFilterContext **last, unsigned *pad,
                       const char *name)
{
    if (start == AV_NOPTS_VALUE && duration == INT64_MAX)
        return 0;
    const bool video = avfilter_pad_get_type((*last)->output_pads, static_cast<int>(*pad)) == AVMEDIA_TYPE_VIDEO;
    const char *fname = video ? "trim" : "atrim";
    const AVFilter *trim = avfilter_get_by_name(fname);
    if (!trim) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", fname);
        return AVERROR_FILTER_NOT_FOUND;
    }
    AVFilterContext *ctx = avfilter_graph_alloc_filter(g, trim, name);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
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
    ret = avfilter_link(*last, *pad, ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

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
    if ((ofp->flags & OFILTER_FLAG_APPLY_ROTATION) && ofp->have_display_matrix) {
        ret = insert_rotation(ofp->display_matrix, c);
        if (ret < 0)
            return ret;
        // Applied: the frames no longer carry it.
        std::lock_guard<std::mutex> lock(ofp->side_data_lock);
        av_frame_side_data_remove(&ofp->side_data, &ofp->nb_side_data, AV_FRAME_DATA_DISPLAYMATRIX);
    }
    if ((ofp->opts.width || ofp->opts.height) && (ofp->flags & OFILTER_FLAG_SCALE)) {
        std::string args = std::to_string(ofp->opts.width) + ":" + std::to_string(ofp->opts.height);
        const AVDictionaryEntry *e = nullptr;
        while ((e = av_dict_iterate(ofp->sws_opts, e)))
            args += std::string(":") + e->key + "=" + e->value;
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->name);
        if ((ret = c.insert("scale", name, args.c_str())) < 0)
            return ret;
    }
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
    ret = insert_trim_filter(g, ofp->opts.trim_start_us, ofp->opts.trim_duration_us, &c.last, &c.pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(c.last, c.pad, ofp->filter, 0);
}

int push_queued(FilterGraph *fg, InputFilter *ifp, AVFrame *frame);

// Pushes the canvas (painted with sub, or cleared) at pts (µs).
int sub2video_push(FilterGraph *fg, InputFilter *ifp, int64_t pts, const AVSubtitle *sub)
{
    AVFrame *canvas = ifp->canvas;
    av_frame_unref(canvas);
    canvas->format = AV_PIX_FMT_RGB32;
    canvas->width = ifp->width;
    canvas->height = ifp->height;
    int ret = av_frame_get_buffer(canvas, 0);
    if (ret < 0)
        return ret;
    for (int y = 0; y < canvas->height; y++)
        memset(canvas->data[0] + static_cast<ptrdiff_t>(y) * canvas->linesize[0], 0, 4 * static_cast<size_t>(canvas->width));
    if (sub)
        sub2video_paint(fg, canvas, sub);
    canvas->pts = pts;
    canvas->time_base = AVRational{1, AV_TIME_BASE};
    canvas->sample_aspect_ratio = AVRational{0, 1};
    ifp->sub2video_last_pts = pts;
    if (!ifp->filter)
        return 0;
    ret = av_buffersrc_add_frame_flags(ifp->filter, canvas, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(fg, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", vd::err_text(ret).c_str());
    return ret == AVERROR_EOF ? 0 : ret;
}

// One subtitle frame (or a heartbeat / the end) on a sub2video input.
int sub2video_feed(FilterGraph *fg, InputFilter *ifp, AVFrame *frame)
{
    if (!ifp->filter) {
        // No graph yet: subtitles and heartbeats wait in the input's queue
        // and are fed again once the graph is configured (the end is kept
        // by the caller's eof flag).
        if (!frame)
            return 0;
        AVFrame *tmp = av_frame_alloc();  // heartbeats have no data to reference
        if (!tmp)
            return AVERROR(ENOMEM);
        av_frame_move_ref(tmp, frame);
        int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
        if (ret < 0)
            av_frame_free(&tmp);
        return ret;
    }
    if (ifp->sub2video_initialize) {
        ifp->sub2video_initialize = 0;
        int ret = sub2video_push(fg, ifp, 0, nullptr);
        if (ret < 0)
            return ret;
    }
    if (!frame) {
        // End: clear what is still shown, then close.
        if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && ifp->sub2video_end_pts > ifp->sub2video_last_pts) {
            int ret = sub2video_push(fg, ifp, ifp->sub2video_end_pts, nullptr);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    if (!frame->buf[0]) {
        // Heartbeat: clear an expired subtitle; older heartbeats are ignored.
        const int64_t pts = av_rescale_q(frame->pts, frame->time_base, AVRational{1, AV_TIME_BASE});
        if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && pts >= ifp->sub2video_end_pts &&
            pts > ifp->sub2video_last_pts) {
            ifp->sub2video_end_pts = AV_NOPTS_VALUE;
            return sub2video_push(fg, ifp, pts, nullptr);
        }
        return 0;
    }
    const auto *sub = reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data);
    const int64_t start = sub->pts + static_cast<int64_t>(sub->start_display_time) * 1000;
    const int64_t end = sub->end_display_time == UINT32_MAX
                            ? AV_NOPTS_VALUE
                            : sub->pts + static_cast<int64_t>(sub->end_display_time) * 1000;
    if (ifp->sub2video_end_pts != AV_NOPTS_VALUE && ifp->sub2video_end_pts < start &&
        ifp->sub2video_end_pts > ifp->sub2video_last_pts) {
        int ret = sub2video_push(fg, ifp, ifp->sub2video_end_pts, nullptr);
        if (ret < 0)
            return ret;
    }
    if (start <= ifp->sub2video_last_pts && ifp->sub2video_last_pts > 0)
        return 0;  // not after what was shown last
    ifp->sub2video_end_pts = end;
    return sub2video_push(fg, ifp, start, sub);
}

int filtergraph_setup(FilterGraph *fg, GraphThread *t)
{
    avfilter_graph_free(&t->graph);
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;

    AVFilterGraph *g = avfilter_graph_alloc();
    if (!g)
        return AVERROR(ENOMEM);
    int ret = 0;
    if (fg->is_simple) {
        if (opt_filter_nbthreads)
            ret = av_opt_set(g, "threads", opt_filter_nbthreads, 0);
        else if (fg->nb_threads >= 0)
            ret = av_opt_set_int(g, "threads", fg->nb_threads, 0);
        // The consumer's scaler and resampler options apply to the
        // conversions the graph inserts.
        const OutputFilter *ofp = fg->nb_outputs ? fg->outputs[0] : nullptr;
        char *args = nullptr;
        if (ret >= 0 && ofp && ofp->sws_opts) {
            ret = av_dict_get_string(ofp->sws_opts, &args, '=', ':');
            if (ret >= 0) {
                av_freep(&g->scale_sws_opts);
                g->scale_sws_opts = args;
                args = nullptr;
            }
        }
        if (ret >= 0 && ofp && ofp->swr_opts) {
            ret = av_dict_get_string(ofp->swr_opts, &args, '=', ':');
            if (ret >= 0)
                ret = av_opt_set(g, "aresample_swr_opts", args, 0);
            av_freep(&args);
        }
    } else {
        ret = av_opt_set_int(g, "threads", opt_filter_complex_threads, 0);
    }
    if (ret >= 0 && opt_filter_buffered_frames)
        g->max_buffered_frames = static_cast<unsigned>(opt_filter_buffered_frames);

    AVFilterInOutList io;
    if (ret >= 0)
        ret = graph_parse(g, fg->graph_desc, &io.ins, &io.outs, hwdev_pick_for_filters());
    AVFilterInOut *cur = io.ins;
    for (int i = 0; ret >= 0 && i < fg->nb_inputs && cur; i++, cur = cur->next) {
        InputFilter *ifp = fg->inputs[i];
        ret = ifp->type == AVMEDIA_TYPE_VIDEO ? video_source_build(fg, g, ifp, cur) : audio_source_build(fg, g, ifp, cur);
    }
    cur = io.outs;
    for (int i = 0; ret >= 0 && i < fg->nb_outputs && cur; i++, cur = cur->next)
        ret = fg->outputs[i]->type == AVMEDIA_TYPE_VIDEO ? video_sink_chain_build(fg, g, fg->outputs[i], cur)
                                                         : audio_sink_chain_build(fg, g, fg->outputs[i], cur);
    if (ret >= 0) {
        if (fg->disable_conversions || !opt_auto_conversion_filters)
            avfilter_graph_set_auto_convert(g, AVFILTER_AUTO_CONVERT_NONE);
        ret = avfilter_graph_config(g, nullptr);
    }
    if (ret < 0) {
        avfilter_graph_free(&g);
        for (int i = 0; i < fg->nb_inputs; i++)
            fg->inputs[i]->filter = nullptr;
        for (int i = 0; i < fg->nb_outputs; i++)
            fg->outputs[i]->filter = nullptr;
        return ret;
    }
    t->graph = g;

    fg->metadata_only = 1;
    for (unsigned i = 0; i < g->nb_filters; i++) {
        const AVFilterContext *f = g->filters[i];
        const bool source = !f->nb_inputs && (!strcmp(f->filter->name, "buffer") || !strcmp(f->filter->name, "abuffer"));
        if (!(f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) && f->nb_outputs && !source) {
            fg->metadata_only = 0;
            break;
        }
    }

    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter *ofp = fg->outputs[i];
        AVFilterContext *sink = ofp->filter;
        ofp->format = av_buffersink_get_format(sink);
        ofp->width = av_buffersink_get_w(sink);
        ofp->height = av_buffersink_get_h(sink);
        ofp->color_space = av_buffersink_get_colorspace(sink);
        ofp->color_range = av_buffersink_get_color_range(sink);
        ofp->alpha_mode = av_buffersink_get_alpha_mode(sink);
        {
            int nb = 0;
            const AVFrameSideData *const *sd = av_buffersink_get_side_data(sink, &nb);
            std::lock_guard<std::mutex> lock(ofp->side_data_lock);
            for (int j = 0; j < nb; j++) {
                ret = av_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data, sd[j],
                                               AV_FRAME_SIDE_DATA_FLAG_REPLACE);
                if (ret < 0)
                    return ret;
            }
        }
        ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
        ofp->sample_rate = av_buffersink_get_sample_rate(sink);
        av_channel_layout_uninit(&ofp->ch_layout);
        ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
        if (ret < 0)
            return ret;
        if (!ofp->tb_locked) {
            const AVRational fr = av_buffersink_get_frame_rate(sink);
            if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
                ofp->fps.framerate = fr;
            ofp->out_tb = av_buffersink_get_time_base(sink);
        }
    }

    // Frames that waited for this configuration.
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        AVFrame *f;
        while (av_fifo_read(ifp->frame_queue, &f, 1) >= 0) {
            ret = ifp->type_src == AVMEDIA_TYPE_SUBTITLE ? sub2video_feed(fg, ifp, f)
                                                           : push_queued(fg, ifp, f);
            av_frame_free(&f);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
        }
    }
    bool closed = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        if (ifp->eof) {
            ret = av_buffersrc_add_frame(ifp->filter, nullptr);
            if (ret < 0)
                return ret;
            closed = true;
        }
    }
    if (closed) {
        ret = avfilter_graph_request_oldest(g);
        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            return ret;
    }
    return 0;
}

int push_queued(FilterGraph *fg, InputFilter *ifp, AVFrame *frame)
{
    frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    frame->duration = av_rescale_q(frame->duration, frame->time_base, ifp->time_base);
    frame->time_base = ifp->time_base;
    if (ifp->display_matrix_applied)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (FrameData *fd = frame_data(frame))
        fd->wallclock[LATENCY_PROBE_FILTER_PRE] = av_gettime_relative();
    int ret = av_buffersrc_add_frame_flags(ifp->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", vd::err_text(ret).c_str());
    return ret;
}

int send_to_sched(void *ctx, AVFrame *frame);

// Copies of the output's side data appended to the list sd.
int output_side_data_to(OutputFilter *ofp, AVFrameSideData ***sd, int *nb_sd)
{
    std::lock_guard<std::mutex> lock(ofp->side_data_lock);
    for (int i = 0; i < ofp->nb_side_data; i++) {
        int ret = av_frame_side_data_clone(sd, nb_sd, ofp->side_data[i], AV_FRAME_SIDE_DATA_FLAG_REPLACE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

struct SendCtx {
    FilterGraph *fg;
    OutputFilter *ofp;
    GraphThread *t;
};

int send_to_sched(void *arg, AVFrame *frame)
{
    auto *c = static_cast<SendCtx *>(arg);
    int ret = sched_filtergraph_send(c->fg->sch, c->fg->sch_idx, c->ofp->index, frame);
    if (ret < 0) {
        av_frame_unref(frame);
        if (!c->ofp->eof) {
            c->ofp->eof = 1;
            c->fg->nb_outputs_done++;
        }
        return ret;
    }
    c->t->got_frame = true;
    return 0;
}

int output_filter_emit(FilterGraph *fg, OutputFilter *ofp, GraphThread *t, AVFrame *frame)
{
    SendCtx ctx{fg, ofp, t};
    int ret = 0;
    if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        if (frame || ofp->tb_locked)
            ret = rate_conv_emit(fg, &ofp->fps, frame, fg->frame_enc, ofp->out_tb, ofp->opts.ts_offset,
                                 &ofp->next_pts, &ofp->counters, send_to_sched, &ctx);
    } else if (frame) {
        if (frame->pts == AV_NOPTS_VALUE)
            frame->pts = ofp->next_pts;
        else
            frame->pts = av_rescale_q(frame->pts, frame->time_base, ofp->out_tb) -
                         av_rescale_q(ofp->opts.ts_offset, AV_TIME_BASE_Q, ofp->out_tb);
        frame->time_base = ofp->out_tb;
        frame->duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, ofp->out_tb);
        ofp->next_pts = frame->pts + frame->duration;
        ret = send_to_sched(&ctx, frame);
    }
    if (frame)
        av_frame_unref(frame);
    if (ret < 0)
        return ret == AVERROR_EOF ? 0 : ret;

    if (!frame && !ofp->eof) {
        if (!t->got_frame) {
            // No frame ever: one empty frame with the negotiated parameters
            // lets the consumer open.
            av_log(fg, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
            AVFrame *f = fg->frame_enc;
            av_frame_unref(f);
            f->time_base = ofp->out_tb;
            f->format = ofp->format;
            f->width = ofp->width;
            f->height = ofp->height;
            f->sample_aspect_ratio = ofp->sample_aspect_ratio;
            f->sample_rate = ofp->sample_rate;
            ret = av_channel_layout_copy(&f->ch_layout, &ofp->ch_layout);
            if (ret < 0)
                return ret;
            vd::set_enum(f->colorspace, ofp->color_space);
            vd::set_enum(f->color_range, ofp->color_range);
            vd::set_enum(f->alpha_mode, ofp->alpha_mode);
            if (FrameData *fd = frame_data(f)) {
                fd->frame_rate_filter = ofp->fps.framerate;
                av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
                ret = output_side_data_to(ofp, &fd->side_data, &fd->nb_side_data);
                if (ret < 0) {
                    av_frame_unref(f);
                    return ret;
                }
            }
            ret = sched_filtergraph_send(fg->sch, fg->sch_idx, ofp->index, f);
            av_frame_unref(f);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
        }
        ofp->eof = 1;
        fg->nb_outputs_done++;
        ret = sched_filtergraph_send(fg->sch, fg->sch_idx, ofp->index, nullptr);
        return ret == AVERROR_EOF ? 0 : ret;
    }
    return 0;
}

int choose_timebase(FilterGraph *fg, OutputFilter *ofp, AVFrame *frame)
{
    AVRational tb{};
    int ret = output_choose_timebase(fg, ofp->type, ofp->opts.enc_tb, frame, av_buffersink_get_frame_rate(ofp->filter),
                                     &ofp->fps, &tb);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Could not choose an output time base\n");
        return ret;
    }
    ofp->out_tb = tb;
    ofp->tb_locked = 1;
    return 0;
}

int filtergraph_drain_outputs(FilterGraph *fg, GraphThread *t, AVFrame *frame)
{
    bool requested = false;
    for (;;) {
        if (fg->nb_outputs_done >= fg->nb_outputs)
            return AVERROR_EOF;
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter *ofp = fg->outputs[i];
            for (;;) {
                int ret = av_buffersink_get_frame_flags(ofp->filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
                if (ret == AVERROR_EOF && !ofp->eof) {
                    ret = output_filter_emit(fg, ofp, t, nullptr);
                    if (ret < 0)
                        return ret;
                    break;
                }
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                    break;
                if (ret < 0) {
                    av_log(fg, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
                           vd::err_text(ret).c_str());
                    return ret;
                }
                if (ofp->eof) {
                    av_frame_unref(frame);
                    continue;
                }
                frame->time_base = av_buffersink_get_time_base(ofp->filter);
                if (opt_debug_ts)
                    av_log(fg, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
                           vd::ts_text(frame->pts).c_str(), vd::ts_time_text(frame->pts, frame->time_base).c_str(),
                           frame->time_base.num, frame->time_base.den);
                if (!ofp->tb_locked && (ret = choose_timebase(fg, ofp, frame)) < 0) {
                    av_frame_unref(frame);
                    return ret;
                }
                FrameData *fd = frame_data(frame);
                if (!fd) {
                    av_frame_unref(frame);
                    return AVERROR(ENOMEM);
                }
                // The output's side data reaches the consumer with the
                // first frames (the encoder opens on the first one).
                av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
                if (!t->got_frame && (ret = output_side_data_to(ofp, &fd->side_data, &fd->nb_side_data)) < 0) {
                    av_frame_unref(frame);
                    return ret;
                }
                fd->wallclock[LATENCY_PROBE_FILTER_POST] = av_gettime_relative();
                if (!fg->metadata_only)
                    fd->bits_per_raw_sample = 0;
                if (ofp->type == AVMEDIA_TYPE_VIDEO) {
                    const AVRational fr = av_buffersink_get_frame_rate(ofp->filter);
                    if (!frame->duration && fr.num > 0 && fr.den > 0)
                        frame->duration = av_rescale_q(1, av_inv_q(fr), frame->time_base);
                    fd->frame_rate_filter = ofp->fps.framerate;
                }
                ret = output_filter_emit(fg, ofp, t, frame);
                if (ret < 0)
                    return ret;
            }
        }
        if (requested && fg->have_sources)
            return 0;
        int ret = avfilter_graph_request_oldest(t->graph);
        if (ret == AVERROR(EAGAIN)) {
            int best = -1;
            unsigned best_failed = 0;
            for (int i = 0; i < fg->nb_inputs; i++) {
                InputFilter *ifp = fg->inputs[i];
                if (ifp->eof)
                    continue;
                const unsigned failed = av_buffersrc_get_nb_failed_requests(ifp->filter);
                if (best < 0 || failed > best_failed) {
                    best = i;
                    best_failed = failed;
                }
            }
            if (best < 0)
                best = fg->nb_inputs;  // nothing to ask for: run on
            t->next_in = static_cast<unsigned>(best);
            return 0;
        }
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
            // Let every sink report its end.
            for (int i = 0; i < fg->nb_outputs; i++) {
                int r = output_filter_emit(fg, fg->outputs[i], t, nullptr);
                if (r < 0)
                    return r;
            }
            return AVERROR_EOF;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", vd::err_text(ret).c_str());
            return ret;
        }
        requested = true;
        t->next_in = static_cast<unsigned>(fg->nb_inputs);
    }
}

std::string reinit_reason(const InputFilter *ifp, int changes)
{
    std::string r;
    char buf[256];
    if (changes & 2) {
        char layout[128] = "unknown";
        av_channel_layout_describe(&ifp->ch_layout, layout, sizeof(layout));
        const char *fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
        snprintf(buf, sizeof(buf), "audio parameters changed to %d Hz, %s, %s, ", ifp->sample_rate, layout,
                 fmt ? fmt : "unknown");
        r += buf;
    }
    if (changes & 1) {
        const char *pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(ifp->format));
        const char *cr = vd::color_range_name(ifp->color_range);
        const char *cs = vd::color_space_name(ifp->color_space);
        const char *am = vd::alpha_mode_name(ifp->alpha_mode);
        snprintf(buf, sizeof(buf), "video parameters changed to %s(%s, %s), %dx%d, %s alpha, ", pf ? pf : "unknown",
                 cr ? cr : "unknown", cs ? cs : "unknown", ifp->width, ifp->height, am ? am : "unknown");
        r += buf;
    }
    if (changes & 4)
        r += "display matrix changed, ";
    if (changes & 8)
        r += "downmix medatata changed, ";
    if (changes & 16)
        r += "hwaccel changed, ";
    if (r.size() >= 2)
        r.resize(r.size() - 2);
    return r;
}

int send_frame(FilterGraph *fg, GraphThread *t, InputFilter *ifp, AVFrame *frame)
{
    int changes = 0;
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        if (ifp->format != frame->format || ifp->width != frame->width || ifp->height != frame->height ||
            ifp->color_space != vd::enum_value(frame->colorspace) ||
            ifp->color_range != vd::enum_value(frame->color_range) ||
            ifp->alpha_mode != vd::enum_value(frame->alpha_mode))
            changes |= 1;
    } else {
        if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
            av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
            changes |= 2;
    }
    // Display matrix and downmix information: present now and not before,
    // with other values, or gone.
    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (sd && sd->size < sizeof(ifp->display_matrix))
        sd = nullptr;
    if (sd ? !ifp->have_display_matrix || memcmp(sd->data, ifp->display_matrix, sizeof(ifp->display_matrix))
           : ifp->have_display_matrix)
        changes |= 4;
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    if (sd && sd->size < sizeof(ifp->downmix))
        sd = nullptr;
    if (sd ? !ifp->have_downmix || memcmp(sd->data, &ifp->downmix, sizeof(ifp->downmix)) : ifp->have_downmix)
        changes |= 8;
    if (t->graph && changes) {
        if (ifp->flags & IFILTER_FLAG_DROP_CHANGED) {
            ifp->nb_dropped++;
            av_log(fg, ifp->drop_warned ? AV_LOG_DEBUG : AV_LOG_WARNING,
                   "Avoiding reinit; dropping frame pts: %s bound for %s\n", vd::ts_text(frame->pts).c_str(),
                   ifp->name);
            ifp->drop_warned = 1;
            av_frame_unref(frame);
            return 0;
        }
        if (!(ifp->flags & IFILTER_FLAG_RECONFIGURE))
            changes = 0;
    }
    if (!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx ||
        (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
        changes |= 16;

    if (changes) {
        int ret = ifilter_parameters_from_frame(ifp, frame);
        if (ret < 0)
            return ret;
    }
    if (changes || !t->graph) {
        if (!all_inputs_known(fg)) {
            AVFrame *tmp = av_frame_clone(frame);
            av_frame_unref(frame);
            if (!tmp)
                return AVERROR(ENOMEM);
            int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
            if (ret < 0) {
                av_frame_free(&tmp);
                return ret;
            }
            return 0;
        }
        if (t->graph) {
            int ret = filtergraph_drain_outputs(fg, t, frame);
            if (ret < 0)
                return ret;
            const std::string reason = reinit_reason(ifp, changes);
            av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph%s%s\n", reason.empty() ? "" : " because ",
                   reason.c_str());
        } else {
            sched_filtergraph_no_input_wanted(fg->sch, fg->sch_idx);
        }
        int ret = filtergraph_setup(fg, t);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
            av_frame_unref(frame);
            return ret;
        }
    }
    int ret = push_queued(fg, ifp, frame);
    av_frame_unref(frame);
    return ret;
}

int send_eof(FilterGraph *fg, GraphThread *t, InputFilter *ifp, int64_t pts, AVRational tb)
{
    if (ifp->eof)
        return 0;
    ifp->eof = 1;
    if (ifp->filter) {
        if (pts != AV_NOPTS_VALUE && tb.num > 0 && tb.den > 0)
            pts = av_rescale_q_rnd(pts, tb, ifp->time_base,
                                   static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        return av_buffersrc_close(ifp->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    }
    if (ifp->format < 0) {
        const AVFrame *fb = ifp->fallback;
        if (fb && fb->format >= 0) {
            ifp->format = fb->format;
            ifp->sample_rate = fb->sample_rate;
            ifp->width = fb->width;
            ifp->height = fb->height;
            ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
            ifp->color_space = vd::enum_value(fb->colorspace);
            ifp->color_range = vd::enum_value(fb->color_range);
            ifp->alpha_mode = vd::enum_value(fb->alpha_mode);
            ifp->time_base = fb->time_base.num > 0 ? fb->time_base : AVRational{1, AV_TIME_BASE};
            if (ifp->type == AVMEDIA_TYPE_AUDIO && fb->sample_rate > 0)
                ifp->time_base = AVRational{1, fb->sample_rate};
            int ret = av_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
            if (ret < 0)
                return ret;
            if (all_inputs_known(fg)) {
                ret = filtergraph_setup(fg, t);
                if (ret < 0) {
                    av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
                    return ret;
                }
            }
        }
        if (ifp->format < 0) {
            av_log(fg, AV_LOG_ERROR, "Cannot determine format of input %s after EOF\n", ifp->name);
            return AVERROR_INVALIDDATA;
        }
    }
    return 0;
}

// This graph's part of the execution graph (-print_graphs*), printed when
// its thread ends; a failure is only logged.
static void fg_print_graph(const FilterGraph *fg, const AVFilterGraph *graph)
{
    GraphPrintInput *in = static_cast<GraphPrintInput *>(av_calloc(fg->nb_inputs + 1, sizeof(*in)));
    GraphPrintOutput *out = static_cast<GraphPrintOutput *>(av_calloc(fg->nb_outputs + 1, sizeof(*out)));
    int ret = AVERROR(ENOMEM);
    if (in && out) {
        for (int i = 0; i < fg->nb_inputs; i++) {
            const InputFilter *ifp = fg->inputs[i];
            in[i] = {ifp->index, ifp->linklabel, ifp->name, ifp->type, ifp->filter};
        }
        for (int i = 0; i < fg->nb_outputs; i++) {
            const OutputFilter *ofp = fg->outputs[i];
            out[i] = {ofp->index, ofp->name, ofp->linklabel, ofp->type, ofp->filter};
        }
        const GraphPrintView view{fg, fg->index, fg->graph_desc, in, fg->nb_inputs, out, fg->nb_outputs};
        ret = graph_print_one_graph(&view, graph);
    }
    if (ret < 0)
        av_log(const_cast<FilterGraph *>(fg), AV_LOG_ERROR, "Error printing filter graph: %s\n", vd::err_text(ret).c_str());
    av_free(in);
    av_free(out);
}

int filtergraph_task(void *arg)
{
    auto *fg = static_cast<FilterGraph *>(arg);
    GraphThread t;
    t.frame = av_frame_alloc();
    if (!t.frame)
        return AVERROR(ENOMEM);
    {
        char name[16];
        if (fg->is_simple && fg->nb_outputs)
            snprintf(name, sizeof(name), "%cf%s", av_get_media_type_string(static_cast<AVMediaType>(fg->outputs[0]->type))[0],
                     fg->outputs[0]->name);
        else
            snprintf(name, sizeof(name), "fc%d", fg->index);
        pthread_setname_np(pthread_self(), name);
    }

    int ret = 0;
    if (all_inputs_known(fg)) {
        ret = filtergraph_setup(fg, &t);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", vd::err_text(ret).c_str());
            goto finish;
        }
    }
    for (;;) {
        unsigned in_idx = t.next_in;
        ret = sched_filtergraph_receive(fg->sch, fg->sch_idx, &in_idx, t.frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
            ret = 0;
            break;
        }
        InputFilter *ifp = nullptr;
        if (ret == AVERROR(EAGAIN)) {
            ret = 0;
        } else if (ret < 0) {
            break;
        } else if (in_idx == static_cast<unsigned>(fg->nb_inputs)) {
            if (reinterpret_cast<intptr_t>(t.frame->opaque) != FRAME_OPAQUE_SEND_COMMAND || !t.frame->buf[0])
                vd::assert_failed("o == FRAME_OPAQUE_SEND_COMMAND && fgt.frame->buf[0]", "clikit/vidra_filter.cpp", __LINE__);
            filtergraph_run_command(fg, t.graph, reinterpret_cast<const GraphCommand *>(t.frame->buf[0]->data));
            av_frame_unref(t.frame);
            continue;
        } else {
            ifp = fg->inputs[in_idx];
            const intptr_t mark = reinterpret_cast<intptr_t>(t.frame->opaque);
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
                const bool end = !t.frame->buf[0] && mark != FRAME_OPAQUE_HEARTBEAT;
                ret = sub2video_feed(fg, ifp, end ? nullptr : t.frame);
                av_frame_unref(t.frame);
                if (ret >= 0 && end) {
                    ret = AVERROR_EOF;
                    if (ifp->filter && !ifp->eof && av_buffersrc_add_frame(ifp->filter, nullptr) < 0)
                        ret = AVERROR_EOF;  // closed either way
                    ifp->eof = 1;
                }
            } else if (t.frame->buf[0]) {
                ret = send_frame(fg, &t, ifp, t.frame);
            } else if (mark == FRAME_OPAQUE_HEARTBEAT) {
                av_frame_unref(t.frame);
                ret = 0;
            } else {
                const int64_t pts = t.frame->pts;
                const AVRational tb = t.frame->time_base;
                av_frame_unref(t.frame);
                ret = send_eof(fg, &t, ifp, pts, tb);
            }
            if (ret == AVERROR_EOF) {
                av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", in_idx);
                if (!ifp->eof)
                    ifp->eof = 1;
                sched_filtergraph_input_done(fg->sch, fg->sch_idx, in_idx);
                ret = 0;
                // The end of an input can complete frames (an overlay that
                // held its last picture until its other input ended): they
                // are read now, or the end of the graph would drop them.
                if (!t.graph)
                    continue;
            }
            if (ret < 0)
                break;
        }

        if (!t.graph) {
            int next = -1;
            for (int i = 0; i < fg->nb_inputs; i++)
                if (fg->inputs[i]->format < 0 && !fg->inputs[i]->eof) {
                    next = i;
                    break;
                }
            if (next < 0)
                vd::assert_failed("0", "clikit/vidra_filter.cpp", __LINE__);
            t.next_in = static_cast<unsigned>(next);
            continue;
        }
        ret = filtergraph_drain_outputs(fg, &t, t.frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
            ret = 0;
            break;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", vd::err_text(ret).c_str());
            break;
        }
        for (int i = 0; i < fg->nb_inputs; i++) {
            InputFilter *in = fg->inputs[i];
            if (!in->eof && in->filter && av_buffersrc_get_status(in->filter)) {
                in->eof = 1;
                sched_filtergraph_input_done(fg->sch, fg->sch_idx, static_cast<unsigned>(i));
            }
        }
    }

    if (t.graph) {
        for (int i = 0; i < fg->nb_outputs; i++) {
            if (fg->outputs[i]->eof)
                continue;
            int err = output_filter_emit(fg, fg->outputs[i], &t, nullptr);
            if (err < 0 && ret >= 0)
                ret = err;
        }
    }
finish:
    if (opt_print_graphs || opt_print_graphs_file)
        fg_print_graph(fg, t.graph);
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->flags & IFILTER_FLAG_DROP_CHANGED)
            av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %" PRId64 "\n", fg->inputs[i]->nb_dropped);
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    avfilter_graph_free(&t.graph);
    av_frame_free(&t.frame);
    return ret == AVERROR_EOF ? 0 : ret;
}

// ---- creation and binding ---------------------------------------------------------

// "filter:pad" when the filter has one pad on that side, else its name.
char *pad_desc_name(const AVFilterContext *f, bool input)
{
    const unsigned n = input ? f->nb_inputs : f->nb_outputs;
    if (n == 1)
        return av_asprintf("%s:%s", f->name, avfilter_pad_get_name(input ? f->input_pads : f->output_pads, 0));
    return av_strdup(f->name);
}

int fg_create(FilterGraph **pfg, char *graph_desc, Scheduler *sch, bool simple, const FilterOutputSettings *opts)
{
    *pfg = nullptr;
    auto *fg = static_cast<FilterGraph *>(av_mallocz(sizeof(FilterGraph)));
    if (!fg) {
        av_free(graph_desc);
        return AVERROR(ENOMEM);
    }
    fg->av_class = &fg_class;
    fg->graph_desc = graph_desc;
    fg->sch = sch;
    fg->nb_threads = -1;
    fg->sch_idx = -1;
    fg->is_simple = simple;
    fg->index = simple ? -1 : nb_filtergraphs;
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", fg->index);
    fg->frame_enc = av_frame_alloc();
    fg->frame_cmd = av_frame_alloc();
    if (!fg->frame_enc || !fg->frame_cmd) {
        filtergraph_free(&fg);
        return AVERROR(ENOMEM);
    }

    AVFilterGraph *g = avfilter_graph_alloc();
    if (!g) {
        filtergraph_free(&fg);
        return AVERROR(ENOMEM);
    }
    AVFilterInOutList io;
    av_opt_set_int(g, "threads", 1, 0);
    int ret = graph_parse(g, graph_desc, &io.ins, &io.outs, hwdev_pick_for_filters());
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing filtergraph '%s': %s\n", graph_desc, vd::err_text(ret).c_str());
        avfilter_graph_free(&g);
        filtergraph_free(&fg);
        return ret;
    }
    for (unsigned i = 0; i < g->nb_filters; i++) {
        const AVFilter *f = g->filters[i]->filter;
        if ((!g->filters[i]->nb_inputs && !(f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)) || !strcmp(f->name, "apad"))
            fg->have_sources = 1;
    }
    for (AVFilterInOut *cur = io.ins; cur; cur = cur->next) {
        const AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
            av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
            ret = AVERROR(ENOSYS);
            break;
        }
        auto *ifp = static_cast<InputFilter *>(av_mallocz(sizeof(InputFilter)));
        if (!ifp || av_dynarray_add_nofree(&fg->inputs, &fg->nb_inputs, ifp) < 0) {
            av_free(ifp);
            ret = AVERROR(ENOMEM);
            break;
        }
        ifp->fg = fg;
        ifp->index = fg->nb_inputs - 1;
        ifp->type = type;
        ifp->format = -1;
        ifp->trim_start_us = AV_NOPTS_VALUE;
        ifp->trim_end_us = INT64_MAX;
        ifp->color_space = AVCOL_SPC_UNSPECIFIED;
        ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
        ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
        if (!ifp->frame_queue) {
            ret = AVERROR(ENOMEM);
            break;
        }
        ifp->linklabel = std::exchange(cur->name, nullptr);
        ifp->desc_name = pad_desc_name(cur->filter_ctx, true);
        if (!ifp->desc_name) {
            ret = AVERROR(ENOMEM);
            break;
        }
    }
    for (AVFilterInOut *cur = io.outs; ret >= 0 && cur; cur = cur->next) {
        const AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
        void *mem = av_mallocz(sizeof(OutputFilter));
        auto *ofp = mem ? new (mem) OutputFilter() : nullptr;
        if (!ofp || av_dynarray_add_nofree(&fg->outputs, &fg->nb_outputs, ofp) < 0) {
            if (ofp)
                ofilter_free(&ofp);
            ret = AVERROR(ENOMEM);
            break;
        }
        ofp->fg = fg;
        ofp->index = fg->nb_outputs - 1;
        ofp->type = type;
        ofp->sch_enc_idx = -1;
        if ((ret = rate_conv_init(&ofp->fps, FPS_MODE_VFR)) < 0)
            break;
        char name[32];
        snprintf(name, sizeof(name), "%co%d", av_get_media_type_string(type)[0], ofp->index);
        ofp->name = av_strdup(name);
        if (!ofp->name) {
            ret = AVERROR(ENOMEM);
            break;
        }
        ofp->linklabel = std::exchange(cur->name, nullptr);
        ofp->desc_name = pad_desc_name(cur->filter_ctx, false);
        if (!ofp->desc_name) {
            ret = AVERROR(ENOMEM);
            break;
        }
        if (opts) {
            // An internal graph: what its creator wants of every output.
            ofp->flags = opts->flags;
            for (int i = 0; ret >= 0 && i < opts->nb_side_data; i++)
                ret = av_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data, opts->side_data[i], 0);
            if (ret < 0)
                break;
            ofp->crop_top = opts->crop_top;
            ofp->crop_bottom = opts->crop_bottom;
            ofp->crop_left = opts->crop_left;
            ofp->crop_right = opts->crop_right;
            const AVFrameSideData *sd = av_frame_side_data_get(ofp->side_data, ofp->nb_side_data,
                                                               AV_FRAME_DATA_DISPLAYMATRIX);
            if (sd && sd->size >= sizeof(ofp->display_matrix)) {
                memcpy(ofp->display_matrix, sd->data, sizeof(ofp->display_matrix));
                ofp->have_display_matrix = 1;
            }
        }
    }
    avfilter_graph_free(&g);
    if (ret >= 0 && !fg->nb_outputs) {
        av_log(nullptr, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        ret = AVERROR(ENOSYS);
    }
    if (ret >= 0) {
        ret = sched_register_filtergraph(sch, static_cast<unsigned>(fg->nb_inputs), static_cast<unsigned>(fg->nb_outputs),
                                         filtergraph_task, fg);
        if (ret >= 0)
            fg->sch_idx = ret;
    }
    if (ret < 0) {
        filtergraph_free(&fg);
        return ret;
    }
    *pfg = fg;
    return 0;
}

int bind_input_stream(InputFilter *ifp, InputStream *ist, const ViewSelection *vs = nullptr)
{
    FilterGraph *fg = ifp->fg;
    ifp->bound = 1;
    const bool sub2video = ist->params->codec_type == AVMEDIA_TYPE_SUBTITLE && ifp->type == AVMEDIA_TYPE_VIDEO;
    if (ist->params->codec_type != ifp->type && !sub2video) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
               av_get_media_type_string(ist->params->codec_type),
               av_get_media_type_string(static_cast<AVMediaType>(ifp->type)));
        return AVERROR(EINVAL);
    }
    ifp->type_src = ist->params->codec_type;
    SchNodeRef src{};
    int ret = input_stream_use(ist, 1, sub2video ? nullptr : vs, &src);
    if (ret < 0)
        return ret;
    ist->decode_uses |= fg->is_simple ? IST_DECODE_FOR_OUTPUT : IST_DECODE_FOR_FILTER;
    if (ist->reinit_value != 0)
        ifp->flags |= IFILTER_FLAG_RECONFIGURE;
    if (ist->drop_changed)
        ifp->flags |= IFILTER_FLAG_DROP_CHANGED;
    if (ist->autorotate && ist->params->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The frames' display matrix decides; the container's is what the
        // graph starts from.
        ifp->flags |= IFILTER_FLAG_APPLY_ROTATION;
        const AVPacketSideData *sd = av_packet_side_data_get(ist->container_stream->codecpar->coded_side_data,
                                                             ist->container_stream->codecpar->nb_coded_side_data,
                                                             AV_PKT_DATA_DISPLAYMATRIX);
        if (sd && sd->size >= static_cast<size_t>(9 * sizeof(int32_t))) {
            memcpy(ifp->display_matrix, sd->data, sizeof(ifp->display_matrix));
            ifp->have_display_matrix = 1;
        }
    }
    if (ist->params->codec_type == AVMEDIA_TYPE_VIDEO && (ist->apply_cropping == 1 || ist->apply_cropping == 3)) {
        // The container's cropping; the codec's is the decoder's.
        const AVPacketSideData *sd = av_packet_side_data_get(ist->container_stream->codecpar->coded_side_data,
                                                             ist->container_stream->codecpar->nb_coded_side_data,
                                                             AV_PKT_DATA_FRAME_CROPPING);
        if (sd && sd->size >= 4 * sizeof(uint32_t)) {
            ifp->crop_top = AV_RL32(sd->data);
            ifp->crop_bottom = AV_RL32(sd->data + 4);
            ifp->crop_left = AV_RL32(sd->data + 8);
            ifp->crop_right = AV_RL32(sd->data + 12);
            if (ifp->crop_top || ifp->crop_bottom || ifp->crop_left || ifp->crop_right)
                ifp->flags |= IFILTER_FLAG_APPLY_CROP;
        }
    }
    if (ist->params->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A forced input rate makes the input constant-rate; otherwise the
        // container's and stream's best guess is what the buffer source and
        // the encoders downstream are told.
        if (ist->framerate.num > 0 && ist->framerate.den > 0) {
            ifp->flags |= IFILTER_FLAG_CONSTANT_RATE;
            ifp->frame_rate = ist->framerate;
        } else if (ist->file && ist->file->ctx && ist->container_stream) {
            ifp->frame_rate = av_guess_frame_rate(ist->file->ctx, ist->container_stream, nullptr);
        }
    }
    // The input file's limits: with accurate seeking the frames before the
    // seek point are cut (they come out before 0, or before the start time
    // itself with -copyts), and -t/-to end the input.
    const InputFile *f = ist->file;
    ifp->trim_start_us = AV_NOPTS_VALUE;
    if (opt_copyts) {
        if (f->start_time != AV_NOPTS_VALUE && f->accurate_seek) {
            ifp->trim_start_us = f->start_time;
            if (!opt_start_at_zero && f->ctx && f->ctx->start_time != AV_NOPTS_VALUE &&
                __builtin_add_overflow(f->start_time, f->ctx->start_time, &ifp->trim_start_us))
                ifp->trim_start_us = f->ctx->start_time > 0 ? INT64_MAX : INT64_MIN + 1;
        }
    } else if (f->start_time != AV_NOPTS_VALUE && f->accurate_seek) {
        ifp->trim_start_us = 0;
    }
    ifp->trim_end_us = f->duration_limit;
    av_frame_free(&ifp->fallback);
    if (ist->decoded_params) {
        ifp->fallback = av_frame_clone(ist->decoded_params);
        if (!ifp->fallback) {
            ifp->fallback = av_frame_alloc();
            if (!ifp->fallback)
                return AVERROR(ENOMEM);
            ret = av_frame_copy_props(ifp->fallback, ist->decoded_params);
            if (ret < 0)
                return ret;
            ifp->fallback->format = ist->decoded_params->format;
            ifp->fallback->width = ist->decoded_params->width;
            ifp->fallback->height = ist->decoded_params->height;
            ifp->fallback->sample_rate = ist->decoded_params->sample_rate;
            av_channel_layout_copy(&ifp->fallback->ch_layout, &ist->decoded_params->ch_layout);
        }
    }
    if (sub2video) {
        // The canvas: the subtitle's own size, else the largest video of the
        // file. Its format is known at once, so the graph does not wait for
        // the first subtitle while video piles up.
        int w = ist->params->width, h = ist->params->height;
        for (int i = 0; (w <= 0 || h <= 0) && i < ist->file->nb_streams; i++) {
            const AVCodecParameters *p = ist->file->streams[i]->params;
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0) {
                w = p->width;
                h = p->height;
            }
        }
        if (w <= 0 || h <= 0) {
            w = 720;
            h = 576;
        }
        ifp->canvas = av_frame_alloc();
        if (!ifp->canvas)
            return AVERROR(ENOMEM);
        // The file sends this stream's decoder timestamp heartbeats.
        if (!ist->file->pkt_heartbeat) {
            ist->file->pkt_heartbeat = av_packet_alloc();
            if (!ist->file->pkt_heartbeat)
                return AVERROR(ENOMEM);
        }
        ist->have_sub2video = 1;
        ifp->format = AV_PIX_FMT_RGB32;
        ifp->width = w;
        ifp->height = h;
        ifp->sample_aspect_ratio = AVRational{0, 1};
        ifp->time_base = AVRational{1, AV_TIME_BASE};
        ifp->sub2video_initialize = 1;
        ifp->sub2video_last_pts = AV_NOPTS_VALUE;
        ifp->sub2video_end_pts = AV_NOPTS_VALUE;
        ifp->flags &= ~(IFILTER_FLAG_RECONFIGURE | IFILTER_FLAG_DROP_CHANGED);
        av_log(fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", w, h);
    }
    av_freep(&ifp->name);
    char name[32];
    snprintf(name, sizeof(name), "%d:%d", ist->file->index, ist->index);
    ifp->name = av_strdup(name);
    if (!ifp->name)
        return AVERROR(ENOMEM);
    void *grown = av_realloc_array(ist->filters, ist->nb_filters + 1, sizeof(*ist->filters));
    if (!grown)
        return AVERROR(ENOMEM);
    ist->filters = static_cast<InputFilter **>(grown);
    ist->filters[ist->nb_filters++] = ifp;
    return sched_link(fg->sch, src, sch_filter_in(fg->sch_idx, ifp->index));
}

// Another graph's output feeds the input.
int bind_output_to_filter_input(OutputFilter *ofp, InputFilter *ifp)
{
    FilterGraph *fg = ifp->fg;
    ifp->bound = 1;
    if (ofp->type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s output to %s input\n",
               av_get_media_type_string(static_cast<AVMediaType>(ofp->type)),
               av_get_media_type_string(static_cast<AVMediaType>(ifp->type)));
        return AVERROR(EINVAL);
    }
    ifp->type_src = ofp->type;
    ifp->ofp_src = ofp;
    ofp->bound = 1;
    ofp->needed = 1;
    char name[32];
    snprintf(name, sizeof(name), "fg:%d:%d", fg->index, ifp->index);
    av_freep(&ifp->name);
    ifp->name = av_strdup(name);
    if (!ifp->name)
        return AVERROR(ENOMEM);
    return sched_link(fg->sch, sch_filter_out(ofp->fg->sch_idx, ofp->index), sch_filter_in(fg->sch_idx, ifp->index));
}

// "dec:N[[:]VIEW]": loopback decoder N feeds the input; bound at once.
int bind_decoder_input(InputFilter *ifp)
{
    FilterGraph *fg = ifp->fg;
    const char *label = ifp->linklabel;
    char *end = nullptr;
    errno = 0;
    const long idx = strtol(label + 4, &end, 0);
    if (end == label + 4 || errno == ERANGE || idx < 0 || idx >= nb_decoders) {
        av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
               static_cast<int>(av_clip64(idx, INT_MIN, INT_MAX)), fg->graph_desc);
        return AVERROR(EINVAL);
    }
    ViewSelection vs{};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        const char *p = *end == ':' ? end + 1 : end;
        int ret = view_specifier_parse(&p, &vs);
        if (ret < 0)
            return ret;
    }

    Decoder *dec = decoders[idx];
    ifp->bound = 1;
    int ret = 0;
    if (decoder_media_type(dec) != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
               av_get_media_type_string(static_cast<AVMediaType>(decoder_media_type(dec))),
               av_get_media_type_string(static_cast<AVMediaType>(ifp->type)));
        ret = AVERROR(EINVAL);
    }
    SchNodeRef src{};
    char *name = nullptr;
    if (ret >= 0)
        ret = decoder_bind_filter_input(dec, ifp, &name, &vs, &src);
    if (ret >= 0) {
        ifp->type_src = ifp->type;
        av_freep(&ifp->name);
        ifp->name = name;
        name = nullptr;
        ret = sched_link(fg->sch, src, sch_filter_in(fg->sch_idx, ifp->index));
    }
    av_free(name);
    if (ret < 0)
        av_log(fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", label);
    return ret;
}

// "FILE[:SPEC][:VIEW]" of a complex-graph input label: the first matching
// stream of the pad's type.
int bind_labelled_input(InputFilter *ifp, int commit)
{
    FilterGraph *fg = ifp->fg;
    const char *label = ifp->linklabel;
    if (!strncmp(label, "dec:", 4))
        return bind_decoder_input(ifp);
    // Another graph's output with this label feeds it.
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *src = filtergraphs[i];
        if (src == fg)
            continue;
        for (int j = 0; j < src->nb_outputs; j++) {
            OutputFilter *ofp = src->outputs[j];
            if (ofp->bound || !ofp->linklabel || strcmp(ofp->linklabel, label))
                continue;
            ofp->needed = 1;
            if (!commit)
                return 0;
            av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n", label, i, j);
            return bind_output_to_filter_input(ofp, ifp);
        }
    }
    char *end = nullptr;
    const long file_idx = strtol(label, &end, 0);
    if (end == label || file_idx < 0 || file_idx >= nb_input_files) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid file index %ld in filtergraph description %s.\n", file_idx,
               fg->graph_desc);
        return AVERROR(EINVAL);
    }
    const char *spec = *end == ':' ? end + 1 : end;
    InputFile *f = input_files[file_idx];
    // The project's own specifier rules: they know stream groups ("g:G:S",
    // the labels of the tile-grid graphs) and the other scopes. The
    // specifier may be followed by a view selection (video inputs).
    StreamSpec ss{};
    int ret = stream_spec_parse(&ss, spec, 1, nullptr);
    if (ret < 0) {
        stream_spec_clear(&ss);
        av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", spec);
        return ret;
    }
    ViewSelection vs{};
    if (ifp->type == AVMEDIA_TYPE_VIDEO && ss.remainder) {
        const char *rest = ss.remainder;
        ret = view_specifier_parse(&rest, &vs);
        if (ret < 0) {
            stream_spec_clear(&ss);
            return ret;
        }
    }
    InputStream *match = nullptr;
    for (int i = 0; i < f->nb_streams && !match; i++) {
        InputStream *ist = f->streams[i];
        if (ist->params->codec_type != ifp->type &&
            !(ifp->type == AVMEDIA_TYPE_VIDEO && ist->params->codec_type == AVMEDIA_TYPE_SUBTITLE))
            continue;
        if (stream_spec_match(&ss, f->ctx, ist->container_stream, nullptr) > 0)
            match = ist;
    }
    stream_spec_clear(&ss);
    if (InputStream *ist = match) {
        if (!commit)
            return 0;
        av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label, ist->file->index,
               ist->index);
        ret = bind_input_stream(ifp, ist, &vs);
        if (ret < 0)
            av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n", label);
        return ret;
    }
    av_log(nullptr, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", spec,
           fg->graph_desc);
    return AVERROR(EINVAL);
}

int bind_filtergraph_input(InputFilter *ifp, int commit)
{
    FilterGraph *fg = ifp->fg;
    if (ifp->linklabel)
        return bind_labelled_input(ifp, commit);
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *src = filtergraphs[i];
        if (src == fg)
            continue;
        for (int j = 0; j < src->nb_outputs; j++) {
            OutputFilter *ofp = src->outputs[j];
            if (ofp->bound || ofp->type != ifp->type)
                continue;
            ofp->needed = 1;
            if (!commit)
                return 0;
            av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n", i, j);
            return bind_output_to_filter_input(ofp, ifp);
        }
    }
    InputStream *ist = find_unused_input_stream(static_cast<AVMediaType>(ifp->type));
    if (!ist) {
        av_log(nullptr, AV_LOG_FATAL, "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
               av_get_media_type_string(static_cast<AVMediaType>(ifp->type)), fg->graph_desc);
        return AVERROR(EINVAL);
    }
    if (!commit)
        return 0;
    av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index, ist->file->index,
           ist->index);
    int ret = bind_input_stream(ifp, ist);
    if (ret < 0)
        av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n", ifp->name);
    return ret;
}

} // namespace

// ---- public -------------------------------------------------------------------------

int filtergraph_create(FilterGraph **out, char **graph_desc, Scheduler *sch, const FilterOutputSettings *opts)
{
    char *desc = *graph_desc;
    *graph_desc = nullptr;
    FilterGraph *fg = nullptr;
    int ret = fg_create(&fg, desc, sch, false, opts);
    if (ret < 0)
        return ret;
    if (out) {
        *out = fg;
        return 0;
    }
    ret = av_dynarray_add_nofree(&filtergraphs, &nb_filtergraphs, fg);
    if (ret < 0) {
        filtergraph_free(&fg);
        return ret;
    }
    return 0;
}

int filtergraph_create_simple(FilterGraph **pfg, InputStream *ist, char *graph_desc, Scheduler *sch, unsigned enc_idx,
                              const FilterOutputSettings *opts)
{
    FilterGraph *fg = nullptr;
    int ret = fg_create(&fg, graph_desc, sch, true, nullptr);
    if (ret < 0)
        return ret;
    snprintf(fg->log_name, sizeof(fg->log_name), "%cf%s",
             av_get_media_type_string(ist->params->codec_type)[0], opts && opts->name ? opts->name : "");
    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        av_log(nullptr, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d input(s) "
               "and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
               fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
        filtergraph_free(&fg);
        return AVERROR(EINVAL);
    }
    if (fg->outputs[0]->type != ist->params->codec_type) {
        av_log(nullptr, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               av_get_media_type_string(static_cast<AVMediaType>(fg->outputs[0]->type)),
               av_get_media_type_string(ist->params->codec_type));
        filtergraph_free(&fg);
        return AVERROR(EINVAL);
    }
    ret = bind_input_stream(fg->inputs[0], ist, opts ? &opts->vs : nullptr);
    if (ret >= 0)
        ret = output_filter_bind_stream(fg->outputs[0], enc_idx, opts);
    if (ret < 0) {
        filtergraph_free(&fg);
        return ret;
    }
    if (opts && opts->nb_threads >= 0)
        fg->nb_threads = opts->nb_threads;
    *pfg = fg;
    return 0;
}

void filtergraph_set_internal(FilterGraph *fg)
{
    fg->is_internal = 1;
}

int filtergraphs_bind_all()
{
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraphs[i]->nb_inputs; j++)
            if (!filtergraphs[i]->inputs[j]->bound) {
                int ret = bind_filtergraph_input(filtergraphs[i]->inputs[j], 0);
                if (ret < 0)
                    return ret;
            }
    // An output nobody takes: an error for the user's graphs; a graph made
    // for a stream group is simply not needed and goes away.
    for (int i = nb_filtergraphs - 1; i >= 0; i--) {
        FilterGraph *fg = filtergraphs[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofp = fg->outputs[j];
            if (ofp->needed || ofp->bound)
                continue;
            const char *label = ofp->linklabel ? ofp->linklabel : "unlabeled";
            if (!fg->is_internal) {
                av_log(nullptr, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n", ofp->desc_name, j,
                       label);
                return AVERROR(EINVAL);
            }
            av_log(nullptr, AV_LOG_DEBUG, "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
                   ofp->desc_name, j, label);
            int ret = sched_drop_filtergraph(fg->sch, static_cast<unsigned>(fg->sch_idx));
            if (ret < 0)
                return ret;
            // The stream group that made it no longer has a graph.
            for (int k = 0; k < nb_input_files; k++)
                for (int g = 0; g < input_files[k]->nb_stream_groups; g++)
                    if (input_files[k]->stream_groups[g]->fg == fg)
                        input_files[k]->stream_groups[g]->fg = nullptr;
            filtergraph_free(&fg);
            nb_filtergraphs--;
            memmove(&filtergraphs[i], &filtergraphs[i + 1],
                    static_cast<size_t>(nb_filtergraphs - i) * sizeof(*filtergraphs));
            // Later graphs move down one place; their scheduler index stays.
            for (int k = i; k < nb_filtergraphs; k++) {
                filtergraphs[k]->index = k;
                snprintf(filtergraphs[k]->log_name, sizeof(filtergraphs[k]->log_name), "fc#%d", k);
            }
            break;
        }
    }
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraphs[i]->nb_inputs; j++)
            if (!filtergraphs[i]->inputs[j]->bound) {
                int ret = bind_filtergraph_input(filtergraphs[i]->inputs[j], 1);
                if (ret < 0)
                    return ret;
            }
    return 0;
}

int output_filter_bind_stream(OutputFilter *ofp, unsigned enc_idx, const FilterOutputSettings *opts)
{
    FilterGraph *fg = ofp->fg;
    if (ofp->bound)
        return AVERROR(EINVAL);
    ofp->bound = 1;
    ofp->needed = 1;
    ofp->opts = *opts;
    ofp->opts.name = nullptr;
    ofp->opts.sws_opts = ofp->opts.swr_opts = nullptr;  // owned copies below
    ofp->opts.side_data = nullptr;
    ofp->opts.nb_side_data = 0;
    ofp->flags |= opts->flags;
    av_dict_free(&ofp->sws_opts);
    av_dict_free(&ofp->swr_opts);
    int ret = av_dict_copy(&ofp->sws_opts, opts->sws_opts, 0);
    if (ret >= 0)
        ret = av_dict_copy(&ofp->swr_opts, opts->swr_opts, 0);
    if (ret >= 0 && (ofp->flags & OFILTER_FLAG_24BIT_SAMPLES))
        ret = av_dict_set(&ofp->swr_opts, "output_sample_bits", "24", 0);
    if (ret < 0)
        return ret;
    // The layout: the asked one when its order is known, else the first the
    // encoder lists with that many channels, else the default for the count.
    ofp->opts.ch_layout = nullptr;
    av_channel_layout_uninit(&ofp->layout);
    const int channels = opts->ch_layout && opts->ch_layout->nb_channels ? opts->ch_layout->nb_channels
                                                                           : opts->channels;
    if (ofp->type == AVMEDIA_TYPE_AUDIO && channels > 0) {
        if (opts->ch_layout && opts->ch_layout->order != AV_CHANNEL_ORDER_UNSPEC) {
            ret = av_channel_layout_copy(&ofp->layout, opts->ch_layout);
        } else {
            for (const AVChannelLayout *l = opts->ch_layouts; l && l->nb_channels; l++)
                if (l->nb_channels == channels) {
                    ret = av_channel_layout_copy(&ofp->layout, l);
                    break;
                }
            if (ret >= 0 && !ofp->layout.nb_channels)
                av_channel_layout_default(&ofp->layout, channels);
        }
        if (ret < 0)
            return ret;
    }
    if (opts->name) {
        av_freep(&ofp->name);
        ofp->name = av_strdup(opts->name);
        if (!ofp->name)
            return AVERROR(ENOMEM);
    }
    ofp->fps.fps_mode = opts->fps_mode == FPS_MODE_AUTO ? FPS_MODE_VFR : opts->fps_mode;
    ofp->fps.framerate = opts->frame_rate;
    ofp->fps.framerate_max = opts->max_frame_rate;
    ofp->fps.framerate_supported = opts->frame_rates;
    if (opts->enc && opts->enc->id == AV_CODEC_ID_MPEG4)
        ofp->fps.framerate_clip = 65535;
    if (ofp->flags & OFILTER_FLAG_DISABLE_CONVERT)
        fg->disable_conversions = 1;
    ofp->sch_enc_idx = static_cast<int32_t>(enc_idx);
    return sched_link(fg->sch, sch_filter_out(fg->sch_idx, ofp->index), sch_enc(enc_idx));
}

namespace {
// "NAME=" and the fixed value's name or the list's names joined by "|",
// then ":"; nothing when neither is given.
template <typename Name>
void format_section(std::string &out, const char *key, int value, int unset, const int *list, Name name)
{
    std::string v;
    if (value != unset) {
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

int output_filter_set_apad(OutputFilter *ofp, const char *args)
{
    av_freep(&ofp->apad);
    if (!args)
        return 0;
    ofp->apad = av_strdup(args);
    return ofp->apad ? 0 : AVERROR(ENOMEM);
}

int filtergraph_nb_inputs(const FilterGraph *fg)
{
    return fg->nb_inputs;
}
int filtergraph_nb_outputs(const FilterGraph *fg)
{
    return fg->nb_outputs;
}
OutputFilter *filtergraph_output(FilterGraph *fg, int i)
{
    return i >= 0 && i < fg->nb_outputs ? fg->outputs[i] : nullptr;
}
int output_filter_bound(const OutputFilter *ofp)
{
    return ofp->bound;
}

OutputFilter *filtergraph_find_output(const char *label)
{
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraphs[i]->nb_outputs; j++) {
            OutputFilter *ofp = filtergraphs[i]->outputs[j];
            if (!ofp->bound && (!label || (ofp->linklabel && !strcmp(ofp->linklabel, label))))
                return ofp;
        }
    return nullptr;
}

const char *output_filter_label(const OutputFilter *ofp)
{
    return ofp->linklabel;
}
int output_filter_type(const OutputFilter *ofp)
{
    return ofp->type;
}
RateConvCounters *output_filter_counters(OutputFilter *ofp)
{
    return &ofp->counters;
}
int64_t filtergraph_nb_dropped_changed(const FilterGraph *fg)
{
    int64_t n = 0;
    for (int i = 0; i < fg->nb_inputs; i++)
        n += fg->inputs[i]->nb_dropped;
    return n;
}

int sub2video_paint(void *logctx, AVFrame *canvas, const AVSubtitle *sub)
{
    int painted = 0;
    for (unsigned r = 0; r < sub->num_rects; r++) {
        const AVSubtitleRect *rect = sub->rects[r];
        if (rect->type != SUBTITLE_BITMAP)
            continue;
        // Bounds in 64 bits; a rectangle needs its pixels and its palette.
        const int64_t x = rect->x, y = rect->y, w = rect->w, h = rect->h;
        if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > canvas->width || y + h > canvas->height ||
            !rect->data[0] || !rect->data[1] || rect->linesize[0] < w || rect->nb_colors < 0 ||
            rect->nb_colors > 256) {
            av_log(logctx, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", rect->x,
                   rect->y, rect->w, rect->h, canvas->width, canvas->height);
            continue;
        }
        const auto *pal = reinterpret_cast<const uint32_t *>(rect->data[1]);
        const int colors = rect->nb_colors;
        for (int64_t j = 0; j < h; j++) {
            auto *dst = reinterpret_cast<uint32_t *>(canvas->data[0] + (y + j) * canvas->linesize[0]) + x;
            const uint8_t *src = rect->data[0] + j * rect->linesize[0];
            for (int64_t i = 0; i < w; i++)
                dst[i] = src[i] < colors ? pal[src[i]] : 0;
        }
        painted++;
    }
    return painted;
}

int input_filter_mapping(const InputFilter *ifp, InputStreamMapping *m)
{
    m->filter_input = ifp->desc_name;
    m->graph_index = ifp->fg->index;
    m->graph_is_simple = ifp->fg->is_simple;
    return 1;
}

int output_filter_mapping(const OutputFilter *ofp, OutputStreamMapping *m)
{
    if (ofp->fg->is_simple)
        return 0;
    m->filter_output = ofp->desc_name;
    m->graph_index = ofp->fg->index;
    return 1;
}

int filtergraph_is_simple(const FilterGraph *fg)
{
    return fg->is_simple;
}

void filtergraph_send_command(FilterGraph *fg, double time, const char *target, const char *command, const char *arg,
                              int all_filters)
{
    auto *cmd = static_cast<GraphCommand *>(av_mallocz(sizeof(GraphCommand)));
    if (!cmd)
        return;
    cmd->target = av_strdup(target ? target : "");
    cmd->command = av_strdup(command ? command : "");
    cmd->arg = av_strdup(arg ? arg : "");
    cmd->time = time;
    cmd->all_filters = all_filters;
    AVBufferRef *buf = nullptr;
    if (cmd->target && cmd->command && cmd->arg)
        buf = av_buffer_create(reinterpret_cast<uint8_t *>(cmd), sizeof(*cmd), graph_command_free, nullptr, 0);
    if (!buf) {
        graph_command_free(nullptr, reinterpret_cast<uint8_t *>(cmd));
        return;  // allocation failures drop the command
    }
    AVFrame *f = fg->frame_cmd;
    av_frame_unref(f);
    f->buf[0] = buf;
    f->data[0] = buf->data;
    f->opaque = reinterpret_cast<void *>(FRAME_OPAQUE_SEND_COMMAND);
    if (sched_filtergraph_command(fg->sch, static_cast<unsigned>(fg->sch_idx), f) < 0)
        av_frame_unref(f);
}

void filtergraph_free(FilterGraph **pfg)
{
    FilterGraph *fg = pfg ? *pfg : nullptr;
    if (!fg)
        return;
    for (int i = 0; i < fg->nb_inputs; i++)
        ifilter_free(&fg->inputs[i]);
    av_freep(&fg->inputs);
    for (int i = 0; i < fg->nb_outputs; i++)
        ofilter_free(&fg->outputs[i]);
    av_freep(&fg->outputs);
    av_frame_free(&fg->frame_enc);
    av_frame_free(&fg->frame_cmd);
    av_freep(&fg->graph_desc);
    av_freep(pfg);
}
