// vidra demuxer: opening one input file from its option group: limits,
// forced format and codecs, derived demuxer options, the open and the
// probe, the initial seek, read-rate settings, then the streams, the stream
// groups, the container dump and the attachments (vidra_demux_stream.cpp).
#define VD_SOURCE_PATH "clikit/vidra_demux_open"
#include "vidra/vidra_demux_internal.h"

#include "clikit/media_owners.h"
#include "vidra/vidra_sched.h"

#include <cinttypes>
#include <cstring>

namespace {

const AVClass input_file_class = make_demux_class("InputFile", input_file_item_name);

// Demuxer options that stream options imply (-ar, -ac, -ch_layout, -r, -s, -pix_fmt).
int set_derived_format_opts(const FileOptionContext *o, const AVInputFormat *file_iformat,
                            AVDictionary **opts)
{
    auto last = [](const SpecValueList &l) -> const SpecValue * {
        return l.nb_opt ? &l.opt[l.nb_opt - 1] : nullptr;
    };
    auto has_priv = [&](const char *name) {
        const AVClass *priv = file_iformat ? file_iformat->priv_class : nullptr;
        return priv && av_opt_find(&priv, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    };
    int ret = 0;
    if (const SpecValue *v = last(o->ar))
        ret = av_dict_set_int(opts, "sample_rate", v->u.i, 0);
    if (ret >= 0 && has_priv("ch_layout")) {
        if (const SpecValue *v = last(o->ac)) {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%dC", v->u.i);
            ret = av_dict_set(opts, "ch_layout", buf, 0);
        }
        if (const SpecValue *v = last(o->channel_layout); ret >= 0 && v)
            ret = av_dict_set(opts, "ch_layout", v->u.str, 0);
    }
    if (ret >= 0 && has_priv("framerate"))
        if (const SpecValue *v = last(o->r))
            ret = av_dict_set(opts, "framerate", v->u.str, 0);
    if (const SpecValue *v = last(o->s); ret >= 0 && v)
        ret = av_dict_set(opts, "video_size", v->u.str, 0);
    if (const SpecValue *v = last(o->pix_fmt); ret >= 0 && v)
        ret = av_dict_set(opts, "pixel_format", v->u.str, 0);
    return ret < 0 ? ret : 0;
}

// Forced decoders per media type (-c:v, -c:a, -c:s, -c:d).
int set_forced_codecs(const FileOptionContext *o, InputFile *f, AVFormatContext *ic)
{
    static const struct {
        char letter;
        AVMediaType type;
    } kinds[] = {{'v', AVMEDIA_TYPE_VIDEO}, {'a', AVMEDIA_TYPE_AUDIO},
                 {'s', AVMEDIA_TYPE_SUBTITLE}, {'d', AVMEDIA_TYPE_DATA}};
    const AVCodec *found[4] = {};
    int first_err = 0;
    for (int i = 0; i < 4; i++) {
        const char *name = opt_match_per_type_str(&o->codec, kinds[i].letter);
        if (!name)
            continue;
        int ret = find_codec(f, name, kinds[i].type, 0, &found[i]);
        if (ret < 0 && !first_err)
            first_err = ret;
    }
    if (first_err)
        return first_err;
    ic->video_codec = found[0];
    ic->audio_codec = found[1];
    ic->subtitle_codec = found[2];
    ic->data_codec = found[3];
    ic->video_codec_id = found[0] ? found[0]->id : AV_CODEC_ID_NONE;
    ic->audio_codec_id = found[1] ? found[1]->id : AV_CODEC_ID_NONE;
    ic->subtitle_codec_id = found[2] ? found[2]->id : AV_CODEC_ID_NONE;
    ic->data_codec_id = found[3] ? found[3]->id : AV_CODEC_ID_NONE;
    return 0;
}

// -sseof and -ss into the start time; the seek itself. Returns the seek
// timestamp used for the offset (0 when nothing was asked), or an error.
int seek_to_start(const FileOptionContext *o, InputFile *f, AVFormatContext *ic,
                  int64_t *start_time, int64_t *timestamp)
{
    *start_time = o->ss;
    if (o->ss != AV_NOPTS_VALUE && o->sseof != AV_NOPTS_VALUE) {
        av_log(f, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    } else if (o->sseof != AV_NOPTS_VALUE) {
        if (o->sseof >= 0) {
            av_log(f, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
            return AVERROR(EINVAL);
        }
        if (ic->duration > 0) {
            *start_time = o->sseof + ic->duration;
            if (*start_time < 0) {
                av_log(f, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
                *start_time = AV_NOPTS_VALUE;
            }
        } else {
            av_log(f, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
        }
    }
    *timestamp = *start_time == AV_NOPTS_VALUE ? 0 : *start_time;
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        *timestamp += ic->start_time;

    if (*start_time != AV_NOPTS_VALUE) {
        int64_t seek_timestamp = *timestamp;
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            bool dts_heuristic = false;
            for (unsigned i = 0; i < ic->nb_streams; i++)
                if (ic->streams[i]->codecpar->video_delay)
                    dts_heuristic = true;
            if (dts_heuristic)
                seek_timestamp -= 3 * AV_TIME_BASE / 23;
        }
        if (avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0) < 0)
            av_log(f, AV_LOG_WARNING, "could not seek to position %0.3f\n",
                   static_cast<double>(*timestamp) / AV_TIME_BASE);
    }
    return 0;
}

int set_readrate(const FileOptionContext *o, InputFile *f)
{
    f->readrate = o->readrate;
    if (f->readrate < 0.0f) {
        av_log(f, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", f->readrate);
        return AVERROR(EINVAL);
    }
    if (o->re) {
        if (f->readrate != 0.0f)
            av_log(f, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", f->readrate);
        else
            f->readrate = 1.0f;
    }
    if (f->readrate != 0.0f) {
        f->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
        if (f->readrate_initial_burst < 0) {
            av_log(f, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
                   f->readrate_initial_burst);
            return AVERROR(EINVAL);
        }
        f->readrate_catchup = o->readrate_catchup ? o->readrate_catchup : f->readrate * 1.05f;
        if (f->readrate_catchup < f->readrate) {
            av_log(f, AV_LOG_ERROR, "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n",
                   f->readrate_catchup, f->readrate);
            return AVERROR(EINVAL);
        }
    } else {
        if (o->readrate_initial_burst)
            av_log(f, AV_LOG_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
        if (o->readrate_catchup)
            av_log(f, AV_LOG_WARNING,
                   "Option -readrate_catchup ignored since neither -readrate nor -re were given\n");
    }
    return 0;
}

// A new input file at the end of input_files, with its demuxer task. The
// list owns the file from here on, whatever fails later.
int input_file_new(Scheduler *sch, InputFile **out)
{
    auto *f = static_cast<InputFile *>(av_mallocz(sizeof(InputFile)));
    if (!f)
        return AVERROR(ENOMEM);
    auto **grown = static_cast<InputFile **>(
        av_realloc_array(input_files, nb_input_files + 1, sizeof(*input_files)));
    if (!grown) {
        av_free(f);
        return AVERROR(ENOMEM);
    }
    input_files = grown;
    input_files[nb_input_files] = f;
    f->index = nb_input_files++;
    f->av_class = &input_file_class;
    std::snprintf(f->log_name, sizeof(f->log_name), "in#%d", f->index);
    f->start_time = AV_NOPTS_VALUE;
    f->effective_start = AV_NOPTS_VALUE;
    f->sync_reference = -1;
    f->duration_limit = INT64_MAX;
    f->loop_duration_tb = AVRational{1, 1};
    f->lowest_pts = f->highest_pts = AV_NOPTS_VALUE;
    f->lowest_pts_tb = f->highest_pts_tb = AVRational{1, 1};
    f->last_dts = AV_NOPTS_VALUE;
    f->sch = sch;
    *out = f;
    return sched_register_demuxer(sch, demuxer_thread, f);
}

// The recording limit from -t, or from -to and -ss.
int recording_limit(const FileOptionContext *o, InputFile *f, int64_t *recording_time)
{
    *recording_time = o->t;
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        av_log(f, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->to != INT64_MAX) {
        int64_t start = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
        if (start >= o->to) {
            av_log(f, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        *recording_time = o->to - start;
    }
    return 0;
}

// The demuxer -f forces; none when it is not given.
int forced_demuxer(const FileOptionContext *o, InputFile *f, const AVInputFormat **out)
{
    *out = nullptr;
    if (o->f) {
        *out = av_find_input_format(o->f);
        if (!*out) {
            av_log(f, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->f);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// Opens the demuxer into f->ctx: the format context with the demuxer
// options (the group's, those stream options imply, scan_all_pmts), the
// forced codecs, flags and interrupt callback, the open itself, the
// demuxer's name in the log name, and the check that the demuxer took
// every option.
int open_demuxer(const FileOptionContext *o, InputFile *f, const char *filename,
                 const AVInputFormat *file_iformat, AVIOContext *pb)
{
    AVFormatContext *ic = avformat_alloc_context();
    if (!ic)
        return AVERROR(ENOMEM);
    f->ctx = ic;
    if (!(ic->name = av_strdup(f->log_name)))
        return AVERROR(ENOMEM);

    vd::ScopedDict format_opts;
    bool scan_all_pmts_set = false;
    int ret;
    if (o->group && (ret = av_dict_copy(&format_opts.d, o->group->format_opts, 0)) < 0)
        return ret;
    if ((ret = set_derived_format_opts(o, file_iformat, &format_opts.d)) < 0)
        return ret;

    if ((ret = set_forced_codecs(o, f, ic)) < 0)
        return ret;

    ic->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= AVFMT_FLAG_BITEXACT;
    ic->interrupt_callback = int_cb;
    if (pb) {
        ic->pb = pb;
        ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    if (!av_dict_get(format_opts.d, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&format_opts.d, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }

    ret = avformat_open_input(&ic, filename, file_iformat, &format_opts.d);
    if (ret < 0) {
        f->ctx = nullptr;  // freed by the failed open
        if (ret != AVERROR_EXIT) {
            av_log(f, AV_LOG_ERROR, "Error opening input: %s\n", vd::err_text(ret).c_str());
            if (ret == AVERROR_PROTOCOL_NOT_FOUND)
                av_log(f, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        }
        return ret;
    }
    f->ctx = ic;
    if (scan_all_pmts_set)
        av_dict_set(&format_opts.d, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);

    av_strlcatf(f->log_name, sizeof(f->log_name), "/%s", ic->iformat->name);
    av_free(ic->name);
    if (!(ic->name = av_strdup(f->log_name)))
        return AVERROR(ENOMEM);

    if (o->group)
        remove_dict_keys(&format_opts.d, o->group->codec_opts);
    if ((ret = check_lib_opts_consumed(format_opts.d)) < 0)
        return ret;
    return 0;
}

// The forced per-stream decoders, chosen before probing so that probing
// sees their codec ids.
int choose_forced_decoders(const FileOptionContext *o, InputFile *f)
{
    AVFormatContext *ic = f->ctx;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodec *dummy = nullptr;
        int ret = choose_input_decoder(o, f, ic, ic->streams[i], HWACCEL_KIND_NONE, AV_HWDEVICE_TYPE_NONE,
                                       &dummy);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Probing of the stream parameters (unless -find_stream_info 0), with each
// stream's decoder options. A failure is fatal only for a file without
// streams.
int probe_streams(const FileOptionContext *o, InputFile *f)
{
    AVFormatContext *ic = f->ctx;
    if (!o->find_stream_info)
        return 0;
    AVDictionary **opts = nullptr;
    const unsigned orig_nb_streams = ic->nb_streams;
    int ret = probe_avopts_per_stream(ic, o->group ? o->group->codec_opts : nullptr, &opts);
    if (ret < 0)
        return ret;
    ret = avformat_find_stream_info(ic, opts);
    for (unsigned i = 0; opts && i < orig_nb_streams; i++)
        av_dict_free(&opts[i]);
    av_freep(&opts);
    if (ret < 0) {
        av_log(f, AV_LOG_FATAL, "could not find codec parameters\n");
        if (ic->nb_streams == 0)
            return ret;
    }
    return 0;
}

// What the demuxer thread and the later stages read of the file's timing:
// start, limit, sync reference, offsets, accurate seek and loop count.
void set_file_timing(const FileOptionContext *o, InputFile *f, int64_t start_time, int64_t recording_time,
                     int64_t timestamp)
{
    const AVFormatContext *ic = f->ctx;
    f->start_time = start_time;
    f->duration_limit = recording_time;
    f->sync_reference = o->isync;
    f->user_offset = o->itsoffset;
    f->accurate_seek = o->accurate_seek;
    f->loop_count = o->stream_loop;
    f->known_stream_count = static_cast<int32_t>(ic->nb_streams);
    if (opt_copyts)
        f->timestamp_offset = o->itsoffset - (opt_start_at_zero && ic->start_time != AV_NOPTS_VALUE
                                                  ? ic->start_time : 0);
    else
        f->timestamp_offset = o->itsoffset - timestamp;
}

} // namespace

std::string url_for_log(const char *url)
{
    std::string u = url ? url : "";
    const size_t scheme = u.find("://");
    if (scheme == std::string::npos)
        return u;
    const size_t host = scheme + 3;
    const size_t end = u.find_first_of("/?#", host);
    const size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host)
        return u;
    const size_t colon = u.find(':', host);
    if (colon == std::string::npos || colon > at)
        return u;
    return u.substr(0, colon + 1) + "***" + u.substr(at);
}

const char *input_file_item_name(void *obj)
{
    return static_cast<InputFile *>(obj)->log_name;
}

int input_file_open(const FileOptionContext *o, const char *filename, Scheduler *sch)
{
    return input_file_open_io(o, filename, sch, nullptr);
}

int input_file_open_io(const FileOptionContext *o, const char *filename, Scheduler *sch, AVIOContext *pb)
{
    InputFile *f = nullptr;
    int ret = input_file_new(sch, &f);
    if (ret < 0)
        return ret;

    int64_t recording_time;
    if ((ret = recording_limit(o, f, &recording_time)) < 0)
        return ret;
    const AVInputFormat *file_iformat;
    if ((ret = forced_demuxer(o, f, &file_iformat)) < 0)
        return ret;

    // Standard input: the keyboard would read the input's bytes.
    if (!std::strcmp(filename, "-"))
        filename = "fd:";
    if (url_reads_stdin(filename))
        opt_stdin = 0;

    if ((ret = open_demuxer(o, f, filename, file_iformat, pb)) < 0)
        return ret;
    if ((ret = choose_forced_decoders(o, f)) < 0)
        return ret;
    if ((ret = probe_streams(o, f)) < 0)
        return ret;

    int64_t start_time = AV_NOPTS_VALUE, timestamp = 0;
    if ((ret = seek_to_start(o, f, f->ctx, &start_time, &timestamp)) < 0)
        return ret;
    set_file_timing(o, f, start_time, recording_time, timestamp);
    if ((ret = set_readrate(o, f)) < 0)
        return ret;

    // The streams and stream groups, then the check that some stream used
    // every decoder option.
    if ((ret = ist_add_all(o, f)) < 0)
        return ret;

    // The container description, then the attachments.
    av_dump_format(f->ctx, f->index, url_for_log(filename).c_str(), 0);
    return dump_attachments(o, f);
}
