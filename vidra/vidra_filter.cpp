// vidra: filtergraphs, creation and binding. A graph is created from its
// description (complex graphs at option parsing, simple graphs with their
// output stream) and bound to its sources and consumers; it then runs in a
// scheduler task of its own (vidra_filter_task.cpp) through the source and
// sink chains of vidra_filter_chains.cpp, and vidra_filter_fps.cpp gives its
// outputs' time base and frame-rate conversion.
#include "clikit/cmdutils.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_filter_internal.h"
#include "vidra/vidra_sched.h"

extern "C" {
#include <libavutil/fifo.h>
#include <libavutil/intreadwrite.h>
}

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Builds filtergraph objects from their descriptions and links their pads to decoders, encoders
// and each other in the scheduler. fg_create parses the text into a temporary libavfilter graph
// just to learn its open pads, makes an InputFilter or OutputFilter for each, and registers the
// graph as a task. Simple graphs are bound at once to one input stream and one encoder. The others
// wait in the global filtergraphs list for filtergraphs_bind_all, which tries all inputs first,
// drops internal graphs nobody uses, and then binds for real. A graph owns its pads and
// description, and filtergraph_free releases them in any state of completion.
const char *fg_item_name(void *obj)
{
    return static_cast<FilterGraph *>(obj)->log_name;
}

// Each graph points to this class through its av_class member, which lets av_log take the graph as
// context and print its log_name.
const AVClass fg_class = vd::make_av_class("FilterGraph", nullptr, fg_item_name);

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
        // The size is later passed as an int to avio_read and av_opt_set_bin, so anything above
        // INT_MAX is refused along with sources whose size is unknown.
        if (size < 0 || size > INT_MAX) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
            avio_closep(&io);
            return AVERROR(EIO);
        }
        // An empty file still asks for one byte, so a null result means only that memory ran out.
        auto *data = static_cast<uint8_t *>(av_malloc(size ? static_cast<size_t>(size) : 1));
        if (!data) {
            avio_closep(&io);
            return AVERROR(ENOMEM);
        }
        ret = avio_read(io, data, static_cast<int>(size));
        avio_closep(&io);
        // A short read is an error as well: a negative ret is passed on, and a positive but
        // smaller count becomes EIO.
        if (ret != size) {
            av_free(data);
            av_log(nullptr, AV_LOG_ERROR, "Error reading file %s\n", path);
            return ret < 0 ? ret : AVERROR(EIO);
        }
        ret = av_opt_set_bin(f, o->name, data, static_cast<int>(size), AV_OPT_SEARCH_CHILDREN);
        // av_opt_set_bin makes its own copy of the bytes, so the buffer is released whether or not
        // it succeeded.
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
        // The file form is tried only after the key failed as a plain option. For "/text" the
        // option "text" is looked up and its value read from the named file; if that option does
        // not exist either, ret still says not found and the error below reports the key as
        // written.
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
    // Emptying the dictionary keeps avfilter_graph_segment_apply from applying the same options
    // again. In particular it would not know the keys that begin with a slash.
    av_dict_free(&p->opts);
    return 0;
}

} // namespace

// Parses the description into graph g: its open inputs and outputs.
int graph_parse(AVFilterGraph *g, const char *desc, AVFilterInOut **ins, AVFilterInOut **outs, AVBufferRef *hw_device)
{
    // The segment calls split the work into steps, because the device and the file-loaded options
    // must be in place between creating the filters and initialising them. The steps after a
    // failure are skipped by testing ret before seg is read, as seg is null when parsing failed.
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
            // Each filter gets a reference of its own, which libavfilter releases with the filter;
            // the caller keeps hw_device.
            f->hw_device_ctx = av_buffer_ref(hw_device);
            if (!f->hw_device_ctx)
                ret = AVERROR(ENOMEM);
        }
    for (size_t i = 0; ret >= 0 && i < seg->nb_chains; i++)
        for (size_t j = 0; ret >= 0 && j < seg->chains[i]->nb_filters; j++)
            ret = filter_apply_opts(seg->chains[i]->filters[j]);
    // Initialises the filters, links them and returns the pads left open. From here on, setting
    // initialisation options would come too late.
    if (ret >= 0)
        ret = avfilter_graph_segment_apply(seg, 0, ins, outs);
    avfilter_graph_segment_free(&seg);
    return ret;
}

namespace {

// Frees one input pad with whatever it holds, even half built, and sets the slot to null. The
// links to streams or other graphs are borrowed and are left alone.
void ifilter_free(InputFilter **pifp)
{
    InputFilter *ifp = *pifp;
    if (!ifp)
        return;
    if (ifp->frame_queue) {
        AVFrame *f;
        // The queue stores frame pointers, so the frames still waiting must be freed one by one
        // before the queue itself goes.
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

// Counterpart of the allocation in fg_create: the object was constructed in av_mallocz memory, so
// the destructor is called by hand and the memory then goes back through av_freep. Using delete
// here would mismatch the allocator.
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

// ---- creation and binding ---------------------------------------------------------

// "filter:pad" when the filter has one pad on that side, else its name.
char *pad_desc_name(const AVFilterContext *f, bool input)
{
    // The result is a new string owned by the caller, or null when memory runs out. A parsed scale
    // filter gives "Parsed_scale_0:default", while overlay with its two inputs gives just
    // "Parsed_overlay_0" on the input side.
    const unsigned n = input ? f->nb_inputs : f->nb_outputs;
    if (n == 1)
        return av_asprintf("%s:%s", f->name, avfilter_pad_get_name(input ? f->input_pads : f->output_pads, 0));
    return av_strdup(f->name);
}

// Takes ownership of graph_desc at once and frees it on failure too, so callers must not touch it
// after the call. Pads are added in the order libavfilter lists them, and their index is also
// their position in the scheduler. opts applies to all outputs and may be null.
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
    // Negative means no thread count was chosen; filtergraph_create_simple replaces it when its
    // options give one.
    fg->nb_threads = -1;
    fg->sch_idx = -1;
    fg->is_simple = simple;
    // Simple graphs are not kept in the filtergraphs list and get -1. Others take the place they
    // will have when appended, so the first is 0 and logs as "fc#0".
    fg->index = simple ? -1 : nb_filtergraphs;
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", fg->index);
    fg->frame_enc = av_frame_alloc();
    fg->frame_cmd = av_frame_alloc();
    if (!fg->frame_enc || !fg->frame_cmd) {
        // graph_desc belongs to fg by now, so this call frees it as well; a separate av_free would
        // free it twice.
        filtergraph_free(&fg);
        return AVERROR(ENOMEM);
    }

    // This graph serves only to examine the description and is freed before the function returns.
    // No pointer into it may be kept, which is why names are copied below.
    AVFilterGraph *g = avfilter_graph_alloc();
    if (!g) {
        filtergraph_free(&fg);
        return AVERROR(ENOMEM);
    }
    AVFilterInOutList io;
    // Must precede parsing, because libavfilter sets up the graph's threading when the first
    // filter is created. One thread is enough for a graph that processes no frames.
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
        // A filter without inputs produces frames by itself, and apad can go on producing silence
        // after its input ended. Filters with a dynamic input count are left out, since having no
        // input does not make them sources.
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
        // When adding to the array fails the pad is not yet reachable from fg and is freed here.
        // After a successful add, filtergraph_free takes care of it, so the later error paths just
        // leave the loop.
        if (!ifp || av_dynarray_add_nofree(&fg->inputs, &fg->nb_inputs, ifp) < 0) {
            av_free(ifp);
            ret = AVERROR(ENOMEM);
            break;
        }
        ifp->fg = fg;
        ifp->index = fg->nb_inputs - 1;
        ifp->type = type;
        // Zero is a valid pixel and sample format, so the zeroed memory is not enough; -1 is the
        // none value of both kinds.
        ifp->format = -1;
        // The defaults mean no trimming: no start point, and an end no timestamp passes.
        // bind_input_stream sets them from the input file.
        ifp->trim_start_us = AV_NOPTS_VALUE;
        ifp->trim_end_us = INT64_MAX;
        ifp->color_space = AVCOL_SPC_UNSPECIFIED;
        ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
        // Holds pointers to frames and starts with room for 8, growing when more must wait.
        ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
        if (!ifp->frame_queue) {
            ret = AVERROR(ENOMEM);
            break;
        }
        // Moves the label out of the libavfilter list entry and leaves null there, so freeing the
        // list does not free the string the pad now owns.
        ifp->linklabel = std::exchange(cur->name, nullptr);
        ifp->desc_name = pad_desc_name(cur->filter_ctx, true);
        if (!ifp->desc_name) {
            ret = AVERROR(ENOMEM);
            break;
        }
    }
    // The test of ret keeps this loop from running when the input loop stopped with an error.
    for (AVFilterInOut *cur = io.outs; ret >= 0 && cur; cur = cur->next) {
        const AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
        void *mem = av_mallocz(sizeof(OutputFilter));
        // OutputFilter needs its constructor to run, unlike InputFilter, which is used straight
        // from zeroed memory.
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
        // Gives the rate converter a valid state before any consumer is known;
        // output_filter_bind_stream later sets the mode the encoder's options ask for.
        if ((ret = rate_conv_init(&ofp->fps, FPS_MODE_VFR)) < 0)
            break;
        char name[32];
        // The index counts outputs of both types together: a video output followed by an audio one
        // gives "vo0" and "ao1".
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
            // The side data is cloned, so the output does not depend on the lifetime of opts.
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
            // The size is checked before copying, since a shorter entry would make memcpy read
            // past its end.
            if (sd && sd->size >= sizeof(ofp->display_matrix)) {
                memcpy(ofp->display_matrix, sd->data, sizeof(ofp->display_matrix));
                ofp->have_display_matrix = 1;
            }
        }
    }
    // Reached on success and on each failure in the loops above, with ret carrying the outcome.
    avfilter_graph_free(&g);
    if (ret >= 0 && !fg->nb_outputs) {
        av_log(nullptr, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        ret = AVERROR(ENOSYS);
    }
    if (ret >= 0) {
        // Registration comes last because the scheduler needs the final pad counts and is given fg
        // for its task. The index it returns is what all later links use, and it does not change
        // when fg->index does.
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

// Connects a decoded input stream to a pad: checks the types, asks the stream for its scheduler
// source, copies the stream and file settings into the pad, and links the two. The graph must
// already be registered. A subtitle stream may feed a video pad, in which case its pictures are
// drawn on a canvas. vs may be null.
int bind_input_stream(InputFilter *ifp, InputStream *ist, const ViewSelection *vs = nullptr)
{
    FilterGraph *fg = ifp->fg;
    // Set before the checks, so the pad counts as bound even if this call fails; callers give up
    // on an error and do not try again.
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
    // Fills src with the node that will send the frames, which the final sched_link needs. A view
    // selection makes no sense for subtitles and is not passed on.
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
        // A display matrix is nine 32-bit values, so an entry under 36 bytes is ignored.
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
            // The four values are little-endian in the order top, bottom, left, right. The bytes
            // 08 00 00 00 at the start mean 8 rows off the top on any host. If all four are zero
            // the flag stays unset and no crop is applied.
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
        // With a 10 s seek point and a container that starts at 1.4 s, the cut is at 11400000
        // microseconds. If timestamps are asked to start at zero, the container's start is not
        // added and the cut stays at 10000000; without -copyts it is simply 0.
        if (f->start_time != AV_NOPTS_VALUE && f->accurate_seek) {
            ifp->trim_start_us = f->start_time;
            // On overflow the builtin has already stored a wrapped value, so it is replaced by the
            // nearest limit. The lower limit is INT64_MIN + 1 because INT64_MIN itself is
            // AV_NOPTS_VALUE and would mean no trimming.
            if (!opt_start_at_zero && f->ctx && f->ctx->start_time != AV_NOPTS_VALUE &&
                __builtin_add_overflow(f->start_time, f->ctx->start_time, &ifp->trim_start_us))
                ifp->trim_start_us = f->ctx->start_time > 0 ? INT64_MAX : INT64_MIN + 1;
        }
    } else if (f->start_time != AV_NOPTS_VALUE && f->accurate_seek) {
        ifp->trim_start_us = 0;
    }
    ifp->trim_end_us = f->duration_limit;
    // The fallback describes the expected frames when none arrives, so an older one must not
    // survive a new binding. With no decoded_params it stays null.
    av_frame_free(&ifp->fallback);
    if (ist->decoded_params) {
        ifp->fallback = av_frame_clone(ist->decoded_params);
        // Cloning can fail for a frame that carries parameters but no data. A bare frame is then
        // filled by hand: av_frame_copy_props leaves out format, size, sample rate and channel
        // layout, so these are copied separately.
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
        // With no usable size from the subtitle or a video stream, a fixed canvas is used, as the
        // graph cannot be configured with an empty size.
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
        // The canvas frames are timed in microseconds, 1/1000000, independent of the subtitle
        // stream's own time base.
        ifp->time_base = AVRational{1, AV_TIME_BASE};
        ifp->sub2video_initialize = 1;
        ifp->sub2video_last_pts = AV_NOPTS_VALUE;
        ifp->sub2video_end_pts = AV_NOPTS_VALUE;
        // The canvas format and size are fixed above, so the flags for reacting to changed input
        // parameters, set earlier from the stream's options, are taken back.
        ifp->flags &= ~(IFILTER_FLAG_RECONFIGURE | IFILTER_FLAG_DROP_CHANGED);
        av_log(fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", w, h);
    }
    av_freep(&ifp->name);
    char name[32];
    // Names the pad by file and stream, so stream 1 of file 0 gives "0:1".
    snprintf(name, sizeof(name), "%d:%d", ist->file->index, ist->index);
    ifp->name = av_strdup(name);
    if (!ifp->name)
        return AVERROR(ENOMEM);
    void *grown = av_realloc_array(ist->filters, ist->nb_filters + 1, sizeof(*ist->filters));
    if (!grown)
        return AVERROR(ENOMEM);
    // The stream's list only borrows the pad, which its graph still owns and frees. It is updated
    // before linking, so the stream knows all the pads its frames go to.
    ist->filters = static_cast<InputFilter **>(grown);
    ist->filters[ist->nb_filters++] = ifp;
    return sched_link(fg->sch, src, sch_filter_in(fg->sch_idx, ifp->index));
}

// Another graph's output feeds the input.
int bind_output_to_filter_input(OutputFilter *ofp, InputFilter *ifp)
{
    FilterGraph *fg = ifp->fg;
    // Both ends are marked: the input so that later passes skip it, and the output below so that
    // no second consumer can take it.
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
    // The name uses the consuming graph's index, so graph 1 input 0 gives "fg:1:0".
    // filtergraphs_bind_all renumbers graphs before it binds, which keeps such names correct.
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
    // The number follows the four characters of "dec:". Base 0 also accepts hexadecimal and octal
    // forms. Comparing end with the start catches a label without digits, for which strtol returns
    // a plausible 0.
    const long idx = strtol(label + 4, &end, 0);
    if (end == label + 4 || errno == ERANGE || idx < 0 || idx >= nb_decoders) {
        av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
               static_cast<int>(av_clip64(idx, INT_MIN, INT_MAX)), fg->graph_desc);
        return AVERROR(EINVAL);
    }
    ViewSelection vs{};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        // The colon before the view part is optional, so p starts at the same text in both
        // spellings. Only video pads have views; for others vs stays zeroed.
        const char *p = *end == ':' ? end + 1 : end;
        int ret = view_specifier_parse(&p, &vs);
        if (ret < 0)
            return ret;
    }

    Decoder *dec = decoders[idx];
    // Because this is set in the trial pass already, the committing pass of filtergraphs_bind_all
    // skips the pad and the decoder is not bound twice.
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
        // Ownership of the string moves to the pad. Clearing the local makes the av_free below
        // harmless, while on the failure paths that call still releases it.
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
    // The order of the lookups matters: a decoder label is recognised first, then a matching
    // output of another graph, and only then is the label read as a file index. An output labelled
    // "0:v" therefore wins over stream 0:v.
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
            // Recorded even in the trial pass, since filtergraphs_bind_all decides from this mark
            // which graphs can go. The output stays unbound until commit is set.
            ofp->needed = 1;
            if (!commit)
                return 0;
            av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n", label, i, j);
            return bind_output_to_filter_input(ofp, ifp);
        }
    }
    char *end = nullptr;
    // For the label "0:a:1" this gives file 0 and leaves end at the colon, so spec becomes "a:1".
    // A label that is just "0" leaves an empty spec.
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
        // rest points into memory held by ss, so the view part must be parsed before ss is
        // cleared.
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
        // A video pad also accepts subtitle streams, which bind_input_stream turns into a canvas.
        // Streams are tried in file order, so with a spec that fits both kinds, the one with the
        // lower index is taken.
        if (ist->params->codec_type != ifp->type &&
            !(ifp->type == AVMEDIA_TYPE_VIDEO && ist->params->codec_type == AVMEDIA_TYPE_SUBTITLE))
            continue;
        if (stream_spec_match(&ss, f->ctx, ist->container_stream, nullptr) > 0)
            match = ist;
    }
    // match points to a stream of the file and not into ss, so it remains valid after this.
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

// Finds a source for one input. Without commit nothing is linked except for loopback decoders; the
// call just checks that a source exists and marks the output it would use. An unlabelled pad takes
// the first free output of its type from another graph, and only if there is none an input stream
// not used so far.
int bind_filtergraph_input(InputFilter *ifp, int commit)
{
    FilterGraph *fg = ifp->fg;
    if (ifp->linklabel)
        return bind_labelled_input(ifp, commit);
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *src = filtergraphs[i];
        // A graph must not feed itself, since its task would then wait for its own output.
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
    // The caller's pointer is cleared first because fg_create consumes the string in all cases,
    // including failure.
    char *desc = *graph_desc;
    *graph_desc = nullptr;
    FilterGraph *fg = nullptr;
    int ret = fg_create(&fg, desc, sch, false, opts);
    if (ret < 0)
        return ret;
    // With out given, the graph goes to the caller, who must bind and free it; it is not in the
    // global list and filtergraphs_bind_all does not see it.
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

// Creates a graph between one input stream and one encoder and binds both ends, so it never enters
// the filtergraphs list. It consumes graph_desc even on failure. *pfg is set only once everything
// succeeded.
int filtergraph_create_simple(FilterGraph **pfg, InputStream *ist, char *graph_desc, Scheduler *sch, unsigned enc_idx,
                              const FilterOutputSettings *opts)
{
    FilterGraph *fg = nullptr;
    // No output settings are passed here: output_filter_bind_stream applies them below, and giving
    // them twice would clone side data that belongs to internal graphs.
    int ret = fg_create(&fg, graph_desc, sch, true, nullptr);
    if (ret < 0)
        return ret;
    // Replaces the "fc#-1" from fg_create. A video stream gives "vf" and an audio stream "af",
    // followed by the name from the options.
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
    // Only the output type is checked here; the input side is compared by bind_input_stream, which
    // has its own rule for subtitles.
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

// Changes how filtergraphs_bind_all treats an unused output: the graph is removed and no error is
// raised. It must be called before that function.
void filtergraph_set_internal(FilterGraph *fg)
{
    fg->is_internal = 1;
}

// Works in three passes whose order matters. The first looks for a source for each input and marks
// outputs as needed, the second deals with outputs nobody asked for, and the third makes the
// links. Linking in the first pass would tie streams to graphs that are about to be removed.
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
            // The scheduler was given fg as the argument of its task, so the task is dropped
            // before the memory is freed.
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
            // The count is already lowered, so it gives the number of entries behind the gap:
            // removing index 1 of 3 leaves a count of 2 and moves 2 - 1 = 1 pointer.
            memmove(&filtergraphs[i], &filtergraphs[i + 1],
                    static_cast<size_t>(nb_filtergraphs - i) * sizeof(*filtergraphs));
            // Later graphs move down one place; their scheduler index stays.
            for (int k = i; k < nb_filtergraphs; k++) {
                filtergraphs[k]->index = k;
                snprintf(filtergraphs[k]->log_name, sizeof(filtergraphs[k]->log_name), "fc#%d", k);
            }
            // fg is gone, so its remaining outputs must not be examined.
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

// Ties an output to encoder enc_idx and takes over the encoder's wishes for format, layout and
// rate. opts must not be null. An output can be bound once; a second attempt returns EINVAL and
// changes nothing.
int output_filter_bind_stream(OutputFilter *ofp, unsigned enc_idx, const FilterOutputSettings *opts)
{
    FilterGraph *fg = ofp->fg;
    if (ofp->bound)
        return AVERROR(EINVAL);
    ofp->bound = 1;
    ofp->needed = 1;
    ofp->opts = *opts;
    // The struct copy also copied pointers to things the caller owns. Those are cleared, and what
    // is needed of them is duplicated into the output's own fields, so nothing is freed twice or
    // used after the caller is done.
    ofp->opts.name = nullptr;
    ofp->opts.sws_opts = ofp->opts.swr_opts = nullptr;  // owned copies below
    ofp->opts.side_data = nullptr;
    ofp->opts.nb_side_data = 0;
    // Added to the flags and not assigned, because fg_create may have set some from the creator's
    // options.
    ofp->flags |= opts->flags;
    // av_dict_copy adds to an existing dictionary, so both start empty to leave no older entries
    // behind.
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
    // A layout with a channel count takes precedence over the plain number. With 6 channels in
    // unspecified order and an encoder listing stereo and then 5.1, the loop below picks 5.1. A
    // count of 0 leaves the layout empty, which means no demand.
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
            // Still zero channels means that the encoder's list was absent or had no entry of that
            // size.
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
    // The rate converter gets a concrete mode, so the automatic choice is settled as variable rate
    // at this point.
    ofp->fps.fps_mode = opts->fps_mode == FPS_MODE_AUTO ? FPS_MODE_VFR : opts->fps_mode;
    ofp->fps.framerate = opts->frame_rate;
    ofp->fps.framerate_max = opts->max_frame_rate;
    ofp->fps.framerate_supported = opts->frame_rates;
    // MPEG-4 stores its time resolution in 16 bits, which 65535 reflects.
    if (opts->enc && opts->enc->id == AV_CODEC_ID_MPEG4)
        ofp->fps.framerate_clip = 65535;
    // This works on the whole graph: one output asking for no conversions turns them off for the
    // others too.
    if (ofp->flags & OFILTER_FLAG_DISABLE_CONVERT)
        fg->disable_conversions = 1;
    ofp->sch_enc_idx = static_cast<int32_t>(enc_idx);
    return sched_link(fg->sch, sch_filter_out(fg->sch_idx, ofp->index), sch_enc(enc_idx));
}

// Replaces the padding arguments with a copy of args; null removes them. After a failed allocation
// the old ones are gone as well.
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
// An index out of range gives null, so callers can probe without asking for the count first.
OutputFilter *filtergraph_output(FilterGraph *fg, int i)
{
    return i >= 0 && i < fg->nb_outputs ? fg->outputs[i] : nullptr;
}
int output_filter_bound(const OutputFilter *ofp)
{
    return ofp->bound;
}

// Searches the listed graphs in order for an output nobody has taken; simple graphs are not in
// that list. A null label matches any free output, labelled or not. The result is not reserved: it
// stays free until it is bound, so a second call before that returns the same one.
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

// Null for an output without a label. The string belongs to the output and lives as long as it
// does.
const char *output_filter_label(const OutputFilter *ofp)
{
    return ofp->linklabel;
}
int output_filter_type(const OutputFilter *ofp)
{
    return ofp->type;
}
// Points into the output itself, so the pointer ends with the graph.
RateConvCounters *output_filter_counters(OutputFilter *ofp)
{
    return &ofp->counters;
}
// Adds up the frames the inputs dropped. The counters are read without a lock.
int64_t filtergraph_nb_dropped_changed(const FilterGraph *fg)
{
    int64_t n = 0;
    for (int i = 0; i < fg->nb_inputs; i++)
        n += fg->inputs[i]->nb_dropped;
    return n;
}

// Lends desc_name to m, so m must not outlive the graph. The graph index is -1 for a simple graph.
int input_filter_mapping(const InputFilter *ifp, InputStreamMapping *m)
{
    m->filter_input = ifp->desc_name;
    m->graph_index = ifp->fg->index;
    m->graph_is_simple = ifp->fg->is_simple;
    return 1;
}

// Returns 0 and leaves m untouched for a simple graph; otherwise 1, with desc_name lent in the
// same way as for inputs.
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

// Accepts null and partly built graphs, as fg_create uses it on its error paths; the pad counts
// cover only pads that were added. It does not take the graph out of the filtergraphs list or the
// scheduler, which filtergraphs_bind_all does around its call.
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
