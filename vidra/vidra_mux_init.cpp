// vidra: creation of one output stream: its container stream, the choice
// between encoding and stream copy, the per-stream options that do not depend
// on the media type, the scheduler registration and the binding to its
// source; for stream copy the codec parameters taken from the input stream.
#include "clikit/media_owners.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"
#include "vidra/vidra_sched.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Everything meets in output_stream_create, which builds a stream in an order that matters: the
// container stream and scheduler slot first, then the encoder choice, then the options, and last
// the link to the source. The last step reads fields that the options filled, such as the time
// base, tag and aspect ratio. A null encoder from choose_encoder means stream copy and leads to
// streamcopy_init. Failures return at once, as the half-built stream already belongs to its file.
// The closing functions walk the finished streams and describe where they come from.
#define VD_SOURCE_PATH "clikit/vidra_mux_init"

namespace {

// Extends the name in place, so "vost#0:0" becomes "vost#0:0/copy". Text that does not fit is cut.
void append_log_name(OutputStream *ost, const char *suffix)
{
    const size_t len = strlen(ost->log_name);
    snprintf(ost->log_name + len, sizeof(ost->log_name) - len, "/%s", suffix);
}

// Encoder choice from -c. *enc stays null for stream copy.
int choose_encoder(const FileOptionContext *o, AVFormatContext *s, OutputStream *ost,
                   const AVCodec **enc)
{
    const char *codec_name = nullptr;
    *enc = nullptr;
    opt_match_per_stream_str(ost, &o->codec, s, ost->st, &codec_name);

    const AVMediaType type = AVMediaType(ost->type);
    // Other types, such as data and attachments, have no encoders here: no option and "copy" both
    // mean copy, and any other name is an error.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
        if (codec_name && strcmp(codec_name, "copy")) {
            const char *tname = av_get_media_type_string(type);
            av_log(ost, AV_LOG_FATAL,
                   "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
                   codec_name, tname ? tname : "unknown");
            return AVERROR(ENOSYS);
        }
        return 0;
    }
    // Without an option the container and the file name decide the codec. It is an error if no
    // encoder for that codec is built in, so the stream never falls back to copying silently.
    if (!codec_name) {
        ost->source_params->codec_id =
            av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
        *enc = avcodec_find_encoder(ost->source_params->codec_id);
        if (!*enc) {
            av_log(ost, AV_LOG_FATAL,
                   "Automatic encoder selection failed Default encoder for format %s (codec %s) is "
                   "probably disabled. Please choose an encoder manually.\n",
                   s->oformat->name, avcodec_get_name(ost->source_params->codec_id));
            return AVERROR_ENCODER_NOT_FOUND;
        }
        return 0;
    }
    if (!strcmp(codec_name, "copy"))
        return 0;
    int ret = find_codec(ost, codec_name, type, 1, enc);
    if (ret < 0)
        return ret;
    // An encoder name such as "libx264" differs from its codec, so the id is taken from the
    // encoder found.
    ost->source_params->codec_id = (*enc)->id;
    return 0;
}

// Reads a tag as a number if the whole text is one, otherwise as up to four characters with the
// first in the lowest byte. "avc1" and "0x31637661" give the same tag. Shorter text is padded with
// zero bytes and further characters are ignored.
int parse_tag(const char *codec_tag, uint32_t *tag)
{
    char *end = nullptr;
    unsigned long v = strtoul(codec_tag, &end, 0);
    if (*end || !*codec_tag) {
        uint8_t b[4] = {};
        for (int i = 0; i < 4 && codec_tag[i]; i++)
            b[i] = uint8_t(codec_tag[i]);
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    *tag = uint32_t(v);
    return 0;
}

// Fills source_params from the input stream, since there is no encoder to supply them. It runs
// after the options are parsed, because it reads the frame rate, aspect, tag and time base they
// set.
int streamcopy_init(const FileOptionContext *o, OutputFile *of, OutputStream *ost,
                    const AVDictionary *encoder_opts)
{
    InputStream *ist = ost->ist;
    InputFile *ifile = ist->file;
    const AVStream *ist_st = ist->container_stream;
    AVStream *st = ost->st;
    AVCodecParameters *par = ost->source_params;

    const char *filters = nullptr, *filter_script = nullptr;
    opt_match_per_stream_str(ost, &o->filter, of->fc, st, &filters);
    opt_match_per_stream_str(ost, &o->filter_script, of->fc, st, &filter_script);
    // Filters need decoded frames, which a copied stream never produces, so the request is refused
    // rather than ignored.
    if (filters || filter_script) {
        av_log(ost, AV_LOG_ERROR,
               "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy "
               "cannot be used together.\n",
               filters ? "Filtergraph" : "Filtergraph script", filters ? filters : filter_script);
        return AVERROR(EINVAL);
    }

    {
        // The parameters pass through a temporary codec context so that codec options given by the
        // user can be applied to them as AVOptions before they are read back.
        vd::CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
        if (!ctx)
            return AVERROR(ENOMEM);
        int ret = avcodec_parameters_to_context(ctx.get(), ist->params);
        vd::ScopedDict opts;
        // av_opt_set_dict replaces the dictionary it is given with the entries it did not use, so
        // it works on a copy and the caller's options stay intact.
        if (ret >= 0)
            ret = av_dict_copy(&opts.d, encoder_opts, 0);
        if (ret >= 0)
            ret = av_opt_set_dict(ctx.get(), &opts.d);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
            return ret;
        }
        ret = avcodec_parameters_from_context(par, ctx.get());
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
            return ret;
        }
    }

    const char *forced_tag = nullptr;
    opt_match_per_stream_str(ost, &o->tag, of->fc, st, &forced_tag);
    if (forced_tag) {
        // The parameters just taken from the input carry its tag.
        par->codec_tag = st->codecpar->codec_tag;
    } else {
        const AVCodecTag *const *table = of->fc->oformat->codec_tag;
        unsigned int tag_tmp = 0;
        const uint32_t tag = par->codec_tag;
        // The input's tag is kept if the container has no tag table, if the table maps the tag to
        // this same codec, or if the table has no tag for the codec. Otherwise the tag means
        // something else here, and 0 lets the muxer choose one.
        if (!(!table || av_codec_get_id(table, tag) == par->codec_id ||
              !av_codec_get_tag2(table, par->codec_id, &tag_tmp)))
            par->codec_tag = 0;
    }

    AVRational fr = ost->frame_rate;
    if (!fr.num)
        fr = ist->framerate;
    st->avg_frame_rate = fr.num ? fr : ist_st->avg_frame_rate;
    // Only a missing time base is filled in. A known frame rate gives its inverse, so 25/1 becomes
    // 1/25; otherwise the input stream's time base is used.
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        if (fr.num) {
            st->time_base = av_inv_q(fr);
        } else {
            AVRational tb = ist_st->time_base;
            av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
            st->time_base = tb;
        }
    }

    // Only an explicit 0 needs this threshold, as streamcopy_filter reads it in that case alone.
    // When timestamps are copied, it is raised to the input's own start if that is later: a 5 s
    // start with an input beginning at 10 s gives 10000000.
    if (ost->copy_before_start == 0) {
        ost->copy_start_ts = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
        if (opt_copyts && ifile->start_time != AV_NOPTS_VALUE)
            ost->copy_start_ts = std::max(ost->copy_start_ts, ifile->start_time + ifile->timestamp_offset);
    }

    for (int i = 0; i < ist->params->nb_coded_side_data; i++) {
        const AVPacketSideData *sd = &ist->params->coded_side_data[i];
        // Side data already in the parameters wins; only missing types are added, so no type
        // appears twice.
        if (av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, sd->type))
            continue;
        AVPacketSideData *dst = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                        sd->type, sd->size, 0);
        if (!dst)
            return AVERROR(ENOMEM);
        memcpy(dst->data, sd->data, sd->size);
    }

    if (ost->type == AVMEDIA_TYPE_AUDIO) {
        // These block_align values are not carried over for MP3, and none is for AC-3. Zero marks
        // the field as unset for the muxer.
        if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
            par->codec_id == AV_CODEC_ID_MP3)
            par->block_align = 0;
        if (par->codec_id == AV_CODEC_ID_AC3)
            par->block_align = 0;
    } else if (ost->type == AVMEDIA_TYPE_VIDEO) {
        AVRational sar;
        // The user's display aspect comes first, then the input container's ratio, then the
        // codec's. A display aspect is divided by the frame shape: 16:9 at 720x576 gives 16/9 *
        // 576/720 = 64/45.
        if (ost->display_aspect.num > 0 && par->width > 0 && par->height > 0) {
            sar = av_mul_q(ost->display_aspect, AVRational{par->height, par->width});
            av_log(ost, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
        } else if (ist_st->sample_aspect_ratio.num) {
            sar = ist_st->sample_aspect_ratio;
        } else {
            sar = par->sample_aspect_ratio;
        }
        // libavformat compares the two values when it writes the header, so both get the same one.
        st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
        st->avg_frame_rate = ist_st->avg_frame_rate;
        st->r_frame_rate = ist_st->r_frame_rate;
    }
    return 0;
}

} // namespace

// Exactly one source is expected: an input stream, a filter output or, with both null, an
// attachment. On failure the new stream stays in the file's array for of_free to release.
int output_stream_create(OutputFile *of, FileOptionContext *o, AVMediaType type, InputStream *ist,
                         OutputFilter *ofilter, const ViewSelection *vs, OutputStream **post)
{
    AVFormatContext *oc = of->fc;
    AVStream *st = avformat_new_stream(oc, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    OutputStream *ost = output_stream_alloc(of, type);
    if (!ost)
        return AVERROR(ENOMEM);
    ost->st = st;
    // Both indexes count streams of the same file, and much of the muxing code uses one for the
    // other. Container streams must therefore be added only here.
    VD_ASSERT(ost->index == int(st->index));
    int ret;

    // Only streams that get packets through the scheduler are registered. If stream 0 is an
    // attachment and stream 1 is audio, the audio gets scheduler number 0 and the map holds {1},
    // which mux_task uses to find it.
    if (ist || ofilter) {
        int nb = of->nb_sch_stream_idx;
        // The slot is made before registering, so the number returned by the scheduler has a place
        // in the map.
        ret = grow_zeroed_array(reinterpret_cast<void **>(&of->sch_stream_idx), sizeof(int32_t), &nb,
                                nb + 1);
        if (ret < 0)
            return ret;
        of->nb_sch_stream_idx = nb;
        ret = sched_register_muxer_stream(of->sch, unsigned(of->sch_idx));
        if (ret < 0)
            return ret;
        VD_ASSERT(ret == of->nb_sch_stream_idx - 1);
        of->sch_stream_idx[ret] = ost->index;
        ost->sch_idx = ret;
    }

    // The dictionary is keyed by the output stream index written as text.
    const AVDictionaryEntry *sid = av_dict_get(o->streamid, std::to_string(ost->index).c_str(), nullptr, 0);
    if (sid) {
        long long id;
        // The range is checked on the wider type, before the value is narrowed to the int that
        // AVStream uses.
        if (!parse_int_strict(sid->value, &id) || id < INT_MIN || id > INT_MAX) {
            av_log(ost, AV_LOG_FATAL, "Invalid stream id: %s\n", sid->value);
            return AVERROR(EINVAL);
        }
        st->id = int(id);
    }

    ost->source_params = avcodec_parameters_alloc();
    if (!ost->source_params)
        return AVERROR(ENOMEM);
    ost->ist = ist;
    ost->ist_st = ist ? ist->container_stream : nullptr;
    ost->source_params->codec_type = type;
    st->codecpar->codec_type = type;

    const AVCodec *enc = nullptr;
    ret = choose_encoder(o, oc, ost, &enc);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
        return ret;
    }

    if (enc) {
        ret = encoder_register(of, ost, enc);
        if (ret < 0)
            return ret;
    } else {
        // A filter output delivers raw frames, so there are no packets that could be copied.
        if (ofilter) {
            av_log(ost, AV_LOG_ERROR,
                   "Streamcopy requested for output stream fed from a complex filtergraph. Filtering "
                   "and streamcopy cannot be used together.\n");
            return AVERROR(EINVAL);
        }
        append_log_name(ost, "copy");
    }

    if (ist)
        av_log(ost, AV_LOG_VERBOSE, "Created %s stream from input stream %d:%d\n",
               av_get_media_type_string(type), ist->file->index, ist->index);
    else if (ofilter) {
        int graph = -1;
        // Searches all graphs for the one that owns this output, just to name it in the log; -1 is
        // printed if none does.
        for (int i = 0; i < nb_filtergraphs && graph < 0; i++)
            for (int j = 0; j < filtergraph_nb_outputs(filtergraphs[i]); j++)
                if (filtergraph_output(filtergraphs[i], j) == ofilter)
                    graph = i;
        const char *label = output_filter_label(ofilter);
        av_log(ost, AV_LOG_VERBOSE, "Created %s stream from complex filtergraph %d:[%s]\n",
               av_get_media_type_string(type), graph, label ? label : "");
    }
    else if (type == AVMEDIA_TYPE_ATTACHMENT)
        av_log(ost, AV_LOG_VERBOSE, "Created %s stream from attached file\n",
               av_get_media_type_string(type));
    else
        VD_ASSERT(0);

    ost->pkt = av_packet_alloc();
    if (!ost->pkt)
        return AVERROR(ENOMEM);

    vd::ScopedDict encoder_opts;
    EncSetupState enc_state{};
    // Either way the options that apply to this stream end up in encoder_opts. For copying no
    // codec is known yet, and streamcopy_init applies them to the parameters later.
    if (enc)
        ret = encoder_options_setup(of, o, ost, &encoder_opts.d, &enc_state);
    else
        ret = select_stream_avopts(o->group->codec_opts, AV_CODEC_ID_NONE, oc, st, nullptr,
                                   &encoder_opts.d, &of->codec_opts_consumed);
    if (ret < 0)
        return ret;

    ost->bitexact = o->bitexact;

    const char *time_base = nullptr;
    opt_match_per_stream_str(ost, &o->time_base, oc, st, &time_base);
    if (time_base) {
        AVRational q;
        // av_parse_ratio can succeed with a zero or negative ratio, so both terms are checked as
        // well.
        if (av_parse_ratio(&q, time_base, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", time_base);
            return AVERROR(EINVAL);
        }
        // A value set here survives, because streamcopy_init and of_stream_init replace only an
        // invalid time base.
        st->time_base = q;
    }

    ost->max_frames = INT64_MAX;
    opt_match_per_stream_int64(ost, &o->frames, oc, st, &ost->max_frames);
    // A -frames without a stream specifier also limits audio and other streams, which may surprise
    // the user, so it warns once per such stream.
    for (int i = 0; i < o->frames.nb_opt; i++) {
        if (!o->frames.opt[i].specifier[0] && type != AVMEDIA_TYPE_VIDEO) {
            av_log(ost, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }

    // streamcopy_filter tests for exactly 0, so with the default of -1 its start check on the
    // first packet stays off.
    ost->copy_before_start = -1;
    opt_match_per_stream_int(ost, &o->copypriorss, oc, st, &ost->copy_before_start);

    const char *bsfs = nullptr;
    opt_match_per_stream_str(ost, &o->bsf, oc, st, &bsfs);
    if (bsfs && *bsfs) {
        // Only parsed here. The filters are initialised in of_stream_init, once the stream's
        // parameters are known.
        ret = av_bsf_list_parse_str(bsfs, &ost->bsf_ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
                   vd::err_text(ret).c_str());
            return ret;
        }
    }

    const char *codec_tag = nullptr;
    opt_match_per_stream_str(ost, &o->tag, oc, st, &codec_tag);
    if (codec_tag) {
        uint32_t tag;
        parse_tag(codec_tag, &tag);
        // Stored in both places because streamcopy_init overwrites source_params with the input's
        // values and then restores the tag from codecpar.
        st->codecpar->codec_tag = tag;
        ost->source_params->codec_tag = tag;
    }

    if (enc)
        encoder_common_settings(of, o, ost);

    if (ost->sch_idx >= 0) {
        // Defaults for packets held in the scheduler's queue for this stream: 128 packets and 50
        // MiB (52428800 bytes).
        int max_queue = 128, data_threshold = 50 * 1024 * 1024;
        opt_match_per_stream_int(ost, &o->max_muxing_queue_size, oc, st, &max_queue);
        opt_match_per_stream_int(ost, &o->muxing_queue_data_threshold, oc, st, &data_threshold);
        // A negative threshold is raised to 0 first; converted to unsigned as it is, it would
        // become an enormous limit.
        sched_set_muxer_stream_buffering(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx),
                                         uint64_t(std::max(0, data_threshold)), max_queue);
    }

    opt_match_per_stream_int(ost, &o->bits_per_raw_sample, oc, st, &ost->bits_per_raw_sample);
    opt_match_per_stream_int(ost, &o->fix_sub_duration_heartbeat, oc, st, &ost->fix_sub_duration_heartbeat);
    // Lets streamcopy_filter begin a copied stream on a packet that is not a keyframe.
    opt_match_per_stream_int(ost, &o->copyinkf, oc, st, &ost->copy_initial_nonkey);

    // Parsed before the encoder settings and streamcopy_init below, which work with the finished
    // stream fields.
    if (type == AVMEDIA_TYPE_VIDEO) {
        const char *rate = nullptr, *aspect = nullptr;
        opt_match_per_stream_str(ost, &o->r, oc, st, &rate);
        if (rate && av_parse_video_rate(&ost->frame_rate, rate) < 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid frame rate value: %s\n", rate);
            return AVERROR(EINVAL);
        }
        opt_match_per_stream_str(ost, &o->aspect, oc, st, &aspect);
        if (aspect) {
            AVRational q;
            // Terms are limited to 255, and a zero or negative ratio is refused, since the display
            // aspect is used later to compute the pixel shape.
            if (av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
                av_log(ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
                return AVERROR(EINVAL);
            }
            ost->display_aspect = q;
        }
    }

    if (enc) {
        ret = encoder_type_settings(of, o, ost, &enc_state);
        if (ret < 0)
            return ret;
        ret = encoder_bind_source(of, o, ost, ofilter, vs, &enc_state);
        if (ret < 0)
            return ret;
        // The duration is kept with the input's time base and converted in of_stream_init, when
        // the output time base is final.
        if (ist && ist->container_stream->duration > 0) {
            ost->source_duration = ist->container_stream->duration;
            ost->source_duration_tb = ist->container_stream->time_base;
        }
    } else if (ist) {
        // The input stream returns the scheduler node that will supply its packets, and the link
        // joins that node directly to the muxer stream, with no decoder or encoder between.
        SchNodeRef src{};
        ret = input_stream_use(ist, 0, vs, &src);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
            return ret;
        }
        ost->sch_idx_src = int(src.idx);
        ret = sched_link(of->sch, src, sch_mux_stream(unsigned(of->sch_idx), unsigned(ost->sch_idx)));
        if (ret < 0)
            return ret;
        ret = streamcopy_init(o, of, ost, encoder_opts.d);
        if (ret < 0)
            return ret;
        if (ist->container_stream->duration > 0) {
            ost->source_duration = ist->container_stream->duration;
            ost->source_duration_tb = ist->container_stream->time_base;
        }
    } else {
        // The one case left has no source node, so there is nothing to link.
        VD_ASSERT(type == AVMEDIA_TYPE_ATTACHMENT && ost->sch_idx < 0);
    }

    if (post)
        *post = ost;
    return 0;
}

// Steps through the streams of all files, starting from null and ending with null. With files of
// 2, 0 and 1 streams it gives both of the first, skips the empty one and ends after the last. The
// next position comes from prev, which must therefore still exist.
OutputStream *ost_iter(OutputStream *prev)
{
    int of_idx = prev ? prev->file->index : 0;
    int ost_idx = prev ? prev->index + 1 : 0;
    for (; of_idx < nb_output_files; of_idx++, ost_idx = 0) {
        OutputFile *of = output_files[of_idx];
        if (ost_idx < of->nb_streams)
            return of->streams[ost_idx];
    }
    return nullptr;
}

FilterGraph *output_stream_filtergraph(const OutputStream *ost)
{
    return ost->simple_graph;
}

// Fills a plain record of where a stream comes from. Fields that do not apply hold null, -1 or
// AV_CODEC_ID_NONE, so the reader must test them before use.
int output_stream_mapping(const OutputStream *ost, OutputStreamMapping *m)
{
    *m = OutputStreamMapping{};
    m->file_index = ost->file->index;
    m->stream_index = ost->index;
    m->attachment = ost->attachment_path;
    m->filter_output = nullptr;
    m->graph_index = -1;
    m->in_file_index = ost->ist ? ost->ist->file->index : -1;
    m->in_stream_index = ost->ist ? ost->ist->index : -1;
    m->in_codec_id = ost->ist ? ost->ist->params->codec_id : AV_CODEC_ID_NONE;
    m->decoder = ost->ist ? ost->ist->codec : nullptr;
    m->out_codec_id = ost->source_params ? ost->source_params->codec_id : AV_CODEC_ID_NONE;
    m->encoder = ost->enc ? ost->enc->enc_ctx->codec : nullptr;
    // With a filter but no simple graph of its own, the stream is fed by a complex graph, and the
    // graph fields set to defaults above are filled from the filter output.
    if (ost->filter && !ost->simple_graph)
        output_filter_mapping(ost->filter, m);
    return 0;
}
