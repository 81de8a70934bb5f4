// vidra: opening one output file: its format context and muxer registration,
// its streams (unlabeled filtergraph outputs, automatic or explicit maps,
// attachments), the output I/O after the overwrite check, its descriptive
// data and the sync queues behind -shortest and frame limits.
#include "clikit/media_owners.h"
#include "vidra/vidra_core.h"
#include "vidra/sync_queue.h"
#include "vidra/vidra_mux_internal.h"
#include "vidra/vidra_sched.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define VD_SOURCE_PATH "clikit/vidra_mux_init"

namespace {

// The library's answer for a format with attached pictures only.
constexpr int QCR_APIC = MKTAG('A', 'P', 'I', 'C');

// Only the automatic choices ask this, and they pass over a disabled stream silently. map_manual
// makes the same test itself because there a disabled stream is an error.
bool usable(const InputStream *ist)
{
    return ist->user_discard != AVDISCARD_ALL;
}

// The automatic choice among the usable streams of one media type: within
// each file the stream with the strictly highest score; the file's winner
// then loses its default-disposition bonus (penalty) and replaces the
// overall choice only when strictly greater, so earlier files win ties.
// A score of 0 never wins.
template <class Score, class Penalty>
InputStream *pick_best_stream(AVMediaType type, Score score, Penalty penalty)
{
    // Example for audio: file 0 has a default stereo stream scoring 5000002, file 1 a plain
    // six-channel stream scoring 6. File 0's winner drops to 2 after the penalty, so file 1
    // replaces it with 6. The default flag therefore decides inside a file but not between files.
    InputStream *best = nullptr;
    int64_t best_score = 0;
    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        InputStream *file_best = nullptr;
        int64_t file_best_score = 0;
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            if (ist->params->codec_type != type || !usable(ist))
                continue;
            const int64_t sc = score(ist);
            if (sc > file_best_score) {
                file_best = ist;
                file_best_score = sc;
            }
        }
        // The penalty can bring a winner down to 0, as for a default audio stream that reports no
        // channels and has no new packets. Such a file then contributes nothing.
        if (file_best && file_best_score - penalty(file_best) > best_score) {
            best = file_best;
            best_score = file_best_score - penalty(file_best);
        }
    }
    return best;
}

// Weights shared by the audio and video scores. Having seen packets (100000000) outranks the
// default flag (5000000), which in turn outranks a plain 1920x1080 picture (2073600). The flag
// weight appears again in tile_grid_score, auto_map_video and the audio penalty, and all of them
// must change together.
int64_t common_bonus(const AVStream *st)
{
    // The double negation turns each masked flag into 0 or 1, so a weight is never multiplied by
    // the numeric value of the flag bit.
    return 100000000 * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
           5000000 * !!(st->disposition & AV_DISPOSITION_DEFAULT);
}

// Score of a stream group as a video source: only a tile grid with its
// assembling graph counts (0 = not a candidate).
int64_t tile_grid_score(const InputStreamGroup *istg)
{
    const AVStreamGroup *stg = istg->container_group;
    if (!istg->fg || stg->type != AV_STREAM_GROUP_PARAMS_TILE_GRID)
        return 0;
    int64_t score = 0;
    // One tile stream with new packets is enough, and the break grants the bonus once. Adding it
    // per tile would let a grid win merely by having many tiles.
    for (unsigned i = 0; i < stg->nb_streams; i++)
        if (stg->streams[i]->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) {
            score += 100000000;
            break;
        }
    // The params member is a union, so tile_grid may be read only after the type test above has
    // passed.
    const AVStreamGroupTileGrid *tg = stg->params.tile_grid;
    // Widening before the multiplication keeps the area of a very large grid from overflowing int.
    // The weights match common_bonus, so grids and single streams compare on one scale.
    score += int64_t(tg->width) * tg->height;
    if (stg->disposition & AV_DISPOSITION_DEFAULT)
        score += 5000000;
    return score;
}

// The largest picture: a tile grid (its assembled picture) or a video
// stream. Within a file the strictly highest score wins; the file's winner
// loses its default-disposition bonus and replaces the overall choice only
// when strictly greater, so earlier files win ties.
int auto_map_video(OutputFile *of, FileOptionContext *o)
{
    // The selection follows pick_best_stream but is written out here because two kinds of
    // candidate, groups and streams, compete for the same place. At most one video stream is
    // created per call, fed either by an input stream or by the output of the group's graph.
    AVFormatContext *oc = of->fc;
    // A format with no default video codec gets no automatic video, which is not an error.
    if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) == AV_CODEC_ID_NONE)
        return 0;
    // A format that takes video only as attached pictures answers APIC.
    const bool apic_only = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0) == QCR_APIC;

    InputStream *best = nullptr;
    InputStreamGroup *best_group = nullptr;
    int64_t best_score = 0;
    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        InputStream *file_best = nullptr;
        InputStreamGroup *file_best_group = nullptr;
        int64_t file_best_score = 0;
        // Groups are scored before streams, and a stream must be strictly greater to replace one,
        // so on equal scores the assembled picture is kept.
        for (int i = 0; i < ifile->nb_stream_groups; i++) {
            InputStreamGroup *istg = ifile->stream_groups[i];
            const int64_t sc = tile_grid_score(istg);
            if (sc > file_best_score) {
                file_best_group = istg;
                file_best_score = sc;
            }
        }
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            if (ist->params->codec_type != AVMEDIA_TYPE_VIDEO || !usable(ist))
                continue;
            const AVStream *st = ist->container_stream;
            const AVCodecDescriptor *desc = avcodec_descriptor_get(ist->params->codec_id);
            // Enhancement codecs carry data to be applied to another stream's frames and give no
            // picture alone, so they are never chosen automatically.
            if (desc && (desc->props & AV_CODEC_PROP_ENHANCEMENT))
                continue;
            const bool apic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
            if (apic_only && !apic)
                continue;
            // In an ordinary format a cover picture scores just 1 whatever its size, so it wins
            // only where no real video is present. In a format limited to attached pictures,
            // covers are the only candidates and compete by area and bonuses.
            const int64_t sc = !apic_only && apic ? 1 : int64_t(ist->params->width) * ist->params->height + common_bonus(st);
            if (sc > file_best_score) {
                file_best = ist;
                // A stream that beats the grid must clear it, because the code below looks at the
                // group first and would otherwise still use it.
                file_best_group = nullptr;
                file_best_score = sc;
            }
        }
        if (file_best_group) {
            if (file_best_group->container_group->disposition & AV_DISPOSITION_DEFAULT)
                file_best_score -= 5000000;
        } else if (file_best) {
            const AVStream *st = file_best->container_stream;
            const bool apic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
            // An attached picture with the fixed score of 1 never received the default bonus, so
            // it must not lose it. Taking 5000000 from 1 would leave a negative score, and a file
            // holding only a default cover would yield no video.
            if ((st->disposition & AV_DISPOSITION_DEFAULT) && !(!apic_only && apic))
                file_best_score -= 5000000;
        }
        // Example: file 0 offers 640x360 with the default flag (5230400, then 230400 without the
        // bonus) and file 1 offers 1280x720 without it (921600). File 1 wins. Stream and group are
        // copied together, so exactly one of them is set for the winner.
        if ((file_best || file_best_group) && file_best_score > best_score) {
            best = file_best;
            best_group = file_best_group;
            best_score = file_best_score;
        }
    }
    if (best_group) {
        FilterGraph *fg = best_group->fg;
        VD_ASSERT(filtergraph_nb_outputs(fg) == 1);
        // The index is searched for the log message only; the stream itself is created from the
        // graph pointer.
        int graph = -1;
        for (int i = 0; i < nb_filtergraphs && graph < 0; i++)
            if (filtergraphs[i] == fg)
                graph = i;
        av_log(of, AV_LOG_VERBOSE, "Creating output stream from stream group derived complex filtergraph %d.\n",
               graph);
        // This has to be tested here because the graph belongs to the input file and is shared by
        // all outputs, so an earlier one may have taken it.
        if (output_filter_bound(filtergraph_output(fg, 0))) {
            // The assembled picture has one consumer only.
            av_log(of, AV_LOG_ERROR,
                   "The picture of stream group #%d:%d is already used by an earlier output; map it once "
                   "or map its streams instead\n",
                   best_group->file->index, best_group->index);
            return AVERROR(EINVAL);
        }
        return output_stream_create(of, o, AVMEDIA_TYPE_VIDEO, nullptr, filtergraph_output(fg, 0), nullptr,
                                    nullptr);
    }
    if (!best)
        return 0;
    return output_stream_create(of, o, AVMEDIA_TYPE_VIDEO, best, nullptr, nullptr, nullptr);
}

int auto_map_audio(OutputFile *of, FileOptionContext *o)
{
    AVFormatContext *oc = of->fc;
    // As with video, a format without a default audio codec is skipped quietly. Otherwise the
    // channel count is the base score, with the shared bonuses on top.
    if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) == AV_CODEC_ID_NONE)
        return 0;
    InputStream *best = pick_best_stream(
        AVMEDIA_TYPE_AUDIO,
        [](const InputStream *ist) -> int64_t {
            // The audio score is a 32-bit number.
            return int32_t(ist->params->ch_layout.nb_channels + common_bonus(ist->container_stream));
        },
        [](const InputStream *ist) -> int64_t {
            // Takes back exactly what common_bonus added for the default flag; both numbers must
            // stay equal.
            return ist->container_stream->disposition & AV_DISPOSITION_DEFAULT ? 5000000 : 0;
        });
    if (!best)
        return 0;
    return output_stream_create(of, o, AVMEDIA_TYPE_AUDIO, best, nullptr, nullptr, nullptr);
}

// Unlike the other automatic choices this one does not pick a best stream. Every usable data
// stream whose codec equals the format's default data codec is mapped, from all input files in
// order.
int auto_map_data(OutputFile *of, FileOptionContext *o)
{
    AVFormatContext *oc = of->fc;
    const AVCodecID codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
    if (codec_id == AV_CODEC_ID_NONE)
        return 0;
    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            if (ist->params->codec_type == AVMEDIA_TYPE_DATA && usable(ist) &&
                ist->params->codec_id == codec_id) {
                int ret = output_stream_create(of, o, AVMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr);
                if (ret < 0)
                    return ret;
            }
        }
    }
    return 0;
}

// Takes the first usable subtitle stream that fits, with no scoring. A codec named by the user
// accepts any subtitle input; otherwise the input must be of the same kind, text or bitmap, as the
// format's default encoder.
int auto_map_subtitle(OutputFile *of, FileOptionContext *o)
{
    AVFormatContext *oc = of->fc;
    const char *subtitle_codec_name = opt_match_per_type_str(&o->codec, 's');
    // With no codec option and no encoder for the format's default, nothing could be written, so
    // the file simply gets no subtitles. With a codec option a missing default encoder does not
    // matter.
    const AVCodec *out_enc = avcodec_find_encoder(oc->oformat->subtitle_codec);
    if (!subtitle_codec_name && !out_enc)
        return 0;
    const AVCodecDescriptor *out_desc = out_enc ? avcodec_descriptor_get(out_enc->id) : nullptr;
    const int out_props = out_desc ? out_desc->props : 0;

    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            if (ist->params->codec_type != AVMEDIA_TYPE_SUBTITLE || !usable(ist))
                continue;
            const AVCodecDescriptor *in_desc = avcodec_descriptor_get(ist->params->codec_id);
            const int in_props = in_desc ? in_desc->props : 0;
            const int mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
            // The three masks are combined so that a bit survives only when both sides have it:
            // text to text gives a nonzero result, bitmap to text gives 0 and the stream is passed
            // over. A descriptor with no properties at all cannot be compared and is let through.
            if (subtitle_codec_name || (in_props & out_props & mask) ||
                (in_desc && out_desc && (!in_desc->props || !out_desc->props)))
                return output_stream_create(of, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr);
        }
    }
    return 0;
}

// Creates at most one output stream for one map entry. A result of 0 can also mean that the entry
// was skipped on purpose: disabled, excluded by -vn, -an, -sn or -dn, or of an unknown type that
// is being ignored.
int map_manual(OutputFile *of, FileOptionContext *o, const StreamMap *map)
{
    if (map->disabled)
        return 0;
    // A label is resolved first and returns on every path, so the index checks and the type
    // exclusions below apply to input streams only. A labelled video output is thus mapped even
    // with -vn.
    if (map->linklabel) {
        if (OutputFilter *ofilter = filtergraph_find_output(map->linklabel))
            return output_stream_create(of, o, static_cast<AVMediaType>(output_filter_type(ofilter)), nullptr,
                                        ofilter, nullptr, nullptr);
        av_log(of, AV_LOG_FATAL,
               "Output with label '%s' does not exist in any defined filter graph, or was already "
               "used elsewhere.\n",
               map->linklabel);
        return AVERROR(EINVAL);
    }
    VD_ASSERT(map->file_index >= 0 && map->file_index < nb_input_files);
    InputFile *ifile = input_files[map->file_index];
    VD_ASSERT(map->stream_index >= 0 && map->stream_index < ifile->nb_streams);
    InputStream *ist = ifile->streams[map->stream_index];
    if (ist->user_discard == AVDISCARD_ALL) {
        av_log(of, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n",
               map->file_index, map->stream_index);
        return AVERROR(EINVAL);
    }
    const AVMediaType type = ist->params->codec_type;
    if ((o->vn && type == AVMEDIA_TYPE_VIDEO) || (o->an && type == AVMEDIA_TYPE_AUDIO) ||
        (o->sn && type == AVMEDIA_TYPE_SUBTITLE) || (o->dn && type == AVMEDIA_TYPE_DATA))
        return 0;
    const bool known = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO ||
                       type == AVMEDIA_TYPE_SUBTITLE || type == AVMEDIA_TYPE_DATA ||
                       type == AVMEDIA_TYPE_ATTACHMENT;
    // With -copy_unknown the stream goes on to be created. Without it, -ignore_unknown decides
    // between a warning with a skip and a failure; -copy_unknown takes precedence when both are
    // given.
    if (!known && !opt_copy_unknown) {
        av_log(of, opt_ignore_unknown ? AV_LOG_WARNING : AV_LOG_FATAL,
               "Cannot map stream #%d:%d - unsupported type.\n", map->file_index, map->stream_index);
        if (opt_ignore_unknown)
            return 0;
        av_log(of, AV_LOG_FATAL,
               "If you want unsupported types ignored instead of failing, please use the "
               "-ignore_unknown option\nIf you want them copied, please use -copy_unknown\n");
        return AVERROR(EINVAL);
    }
    // A view can be selected only from video, so a specifier on another type is reported instead
    // of being dropped silently.
    if (map->vs.kind != VIEW_NONE && type != AVMEDIA_TYPE_VIDEO) {
        const char *tname = av_get_media_type_string(type);
        av_log(of, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
               tname ? tname : "unknown");
        return AVERROR(EINVAL);
    }
    return output_stream_create(of, o, type, ist, nullptr, map->vs.kind != VIEW_NONE ? &map->vs : nullptr,
                                nullptr);
}

// Reads the whole file into memory and stores it as the extradata of a new attachment stream. All
// reading is finished before the stream is created, so an unreadable file does not leave a
// half-filled stream behind.
int add_attachment(OutputFile *of, FileOptionContext *o, const char *path)
{
    vd::ScopedIOContext file;
    int ret = avio_open2(&file.pb, path, AVIO_FLAG_READ, &of->fc->interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Could not open attachment file %s.\n", path);
        return ret;
    }
    const int64_t len = avio_size(file.pb);
    // An empty file is refused as well: avio_size gives 0 there, which would read as success, so
    // it is replaced by an error code. A negative size is already one and is passed on.
    if (len <= 0) {
        av_log(of, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path);
        return len ? int(len) : AVERROR_INVALIDDATA;
    }
    // The size later becomes an int in extradata_size and in the read call, and the padding is
    // added on top, so the limit leaves room for both.
    if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        av_log(of, AV_LOG_FATAL, "Attachment %s too large.\n", path);
        return AVERROR(ERANGE);
    }
    vd::AvMemPtr<uint8_t> buf(static_cast<uint8_t *>(av_malloc(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!buf)
        return AVERROR(ENOMEM);
    ret = avio_read(file.pb, buf.get(), int(len));
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", path, vd::err_text(ret).c_str());
        return ret;
    }
    // A short read counts as a failure; otherwise the tail of the attachment would be
    // uninitialized memory.
    if (ret != len) {
        av_log(of, AV_LOG_FATAL, "Could not read all %lld bytes for attachment file %s\n",
               (long long)len, path);
        return AVERROR(EIO);
    }
    // The libraries may read a little past the end of extradata, so the padding must exist and be
    // zero. It is not counted in extradata_size.
    memset(buf.get() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    av_log(of, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", path);
    OutputStream *ost = nullptr;
    ret = output_stream_create(of, o, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost);
    if (ret < 0)
        return ret;
    ost->attachment_path = av_strdup(path);
    if (!ost->attachment_path)
        return AVERROR(ENOMEM);
    // From here the stream's parameters hold the buffer. Until the release, buf frees it on each
    // early return above.
    ost->source_params->extradata = buf.release();
    ost->source_params->extradata_size = int(len);
    const char *slash = strrchr(path, '/');
    // Stores the last path component, so fonts/a.ttf becomes a.ttf. A filename already present in
    // the metadata is kept.
    return av_dict_set(&ost->st->metadata, "filename", slash ? slash + 1 : path, AV_DICT_DONT_OVERWRITE);
}

// Creation order fixes the stream order in the file: unlabeled graph outputs, then automatic
// choices or explicit maps, then attachments. The steps after that compare streams with one
// another and so need the complete list.
int output_streams_create(OutputFile *of, FileOptionContext *o)
{
    // Every unlabeled output of the complex graphs that nothing took yet; it
    // stands in for the automatic choice of its media type. A labelled
    // output (a tile grid's too) is taken only by a map.
    bool skip_type[AVMEDIA_TYPE_NB] = {};
    // The outputs are gathered before any stream is created, because creating one can change what
    // counts as bound. The second vector runs parallel to the first and keeps the graph index for
    // the log.
    std::vector<OutputFilter *> unbound;
    std::vector<int> unbound_graph;
    for (int i = 0; i < nb_filtergraphs; i++)
        for (int j = 0; j < filtergraph_nb_outputs(filtergraphs[i]); j++)
            if (OutputFilter *ofilter = filtergraph_output(filtergraphs[i], j);
                !output_filter_label(ofilter) && !output_filter_bound(ofilter)) {
                unbound.push_back(ofilter);
                unbound_graph.push_back(i);
            }
    for (size_t k = 0; k < unbound.size(); k++) {
        const auto type = static_cast<AVMediaType>(output_filter_type(unbound[k]));
        av_log(of, AV_LOG_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph %d.",
               unbound_graph[k]);
        if (!o->nb_stream_maps)
            av_log(of, AV_LOG_VERBOSE, " This overrides automatic %s mapping.", av_get_media_type_string(type));
        av_log(of, AV_LOG_VERBOSE, "\n");
        // The type comes from the filter and may be outside the array, as the unknown type is -1,
        // so it is checked before use as an index.
        if (type >= 0 && type < AVMEDIA_TYPE_NB)
            skip_type[type] = true;
        int ret = output_stream_create(of, o, type, nullptr, unbound[k], nullptr, nullptr);
        if (ret < 0)
            return ret;
    }
    if (!o->nb_stream_maps) {
        av_log(of, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        // The table order, video, audio, data, subtitle, is also the order of the resulting
        // streams. An exclusion option or a graph output of the same type disables its row.
        const struct {
            int skip;
            int (*map)(OutputFile *, FileOptionContext *);
        } autos[] = {{o->vn || skip_type[AVMEDIA_TYPE_VIDEO], auto_map_video},
                     {o->an || skip_type[AVMEDIA_TYPE_AUDIO], auto_map_audio},
                     {o->dn || skip_type[AVMEDIA_TYPE_DATA], auto_map_data},
                     {o->sn || skip_type[AVMEDIA_TYPE_SUBTITLE], auto_map_subtitle}};
        for (const auto &a : autos) {
            if (a.skip)
                continue;
            int ret = a.map(of, o);
            if (ret < 0)
                return ret;
        }
    } else {
        av_log(of, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
        for (int i = 0; i < o->nb_stream_maps; i++) {
            int ret = map_manual(of, o, &o->stream_maps[i]);
            if (ret < 0)
                return ret;
        }
    }

    for (int i = 0; i < o->nb_attachments; i++) {
        int ret = add_attachment(of, o, o->attachments[i]);
        if (ret < 0)
            return ret;
    }

    // Connects each heartbeat stream with each encoded subtitle stream whose input has
    // fix_sub_duration set. Either may come first in the file, hence the full double loop after
    // all streams exist. A subtitle without an input stream is skipped before its input is read.
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *hb = of->streams[i];
        if (!hb->fix_sub_duration_heartbeat || hb->sch_idx < 0)
            continue;
        for (int j = 0; j < of->nb_streams; j++) {
            OutputStream *sub = of->streams[j];
            if (sub->type != AVMEDIA_TYPE_SUBTITLE || !sub->enc || !sub->ist || !sub->ist->fix_sub_duration)
                continue;
            int ret = sched_link_subtitle_heartbeat(of->sch, unsigned(of->sch_idx), unsigned(hb->sch_idx),
                                                    unsigned(sub->sch_idx_src));
            if (ret < 0)
                return ret;
        }
    }

    // -apad pads audio only where -shortest ends the file with its video.
    bool have_video = false;
    for (int i = 0; i < of->nb_streams; i++)
        have_video |= of->streams[i]->type == AVMEDIA_TYPE_VIDEO;
    // Without -shortest or without a video stream the condition is false at once and nothing is
    // padded. Audio without a filter is skipped, since the padding is set on the filter output.
    for (int i = 0; o->shortest && have_video && i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (ost->type != AVMEDIA_TYPE_AUDIO || !ost->apad || !*ost->apad || !ost->filter)
            continue;
        int ret = output_filter_set_apad(ost->filter, ost->apad);
        if (ret < 0)
            return ret;
    }
    // Cleared on every stream, padded or not, so the option text cannot be used after this step.
    for (int i = 0; i < of->nb_streams; i++)
        of->streams[i]->apad = nullptr;

    // Formats flagged as needing no streams may stay empty. The index in the dump is that of this
    // file, since output_file_open has just appended it to output_files.
    if (!of->nb_streams && !(of->fc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(of->fc, nb_output_files - 1, of->fc->url, 1);
        av_log(of, AV_LOG_ERROR, "Output file does not contain any stream\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// Chooses up to two places for synchronizing: frames before encoding and packets before muxing.
// With -shortest, encoded video plus encoded audio (2 interleaved, 2 encoded) use only the first.
// Encoded video plus copied audio (2 and 1) use only the second. Adding a subtitle to the encoded
// pair (3 and 2) needs both.
int setup_sync_queues(OutputFile *of, const FileOptionContext *o)
{
    int nb_interleaved = 0, nb_av_enc = 0, nb_audio_fs = 0;
    bool limit_frames = false, limit_frames_av_enc = false;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Marks the stream as belonging to no packet queue. It is set before the early return
        // below, so the value holds even when no queue is made.
        ost->mux_sync_index = -1;
        const bool is_av = ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO;
        nb_interleaved += ost->type != AVMEDIA_TYPE_ATTACHMENT;
        nb_av_enc += is_av && ost->enc;
        limit_frames |= ost->max_frames < INT64_MAX;
        limit_frames_av_enc |= ost->max_frames < INT64_MAX && is_av && ost->enc;
        nb_audio_fs += ost->type == AVMEDIA_TYPE_AUDIO && ost->enc &&
                       !(ost->enc->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    }
    // Converts seconds to microseconds, so 10 becomes 10000000. Both queues use the same limit.
    const int64_t buf_size_us = int64_t(double(o->shortest_buf_duration) * AV_TIME_BASE);

    if (!((nb_interleaved > 1 && o->shortest) || (nb_interleaved > 0 && limit_frames) || nb_audio_fs))
        return 0;

    // An audio encoder with a fixed frame size needs the group even without -shortest or a frame
    // limit. Its streams then join with the limiting flag false and a maximum of INT64_MAX.
    if ((o->shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
        const int sq_idx = sched_register_encoder_sync_group(of->sch, buf_size_us, of);
        if (sq_idx < 0)
            return sq_idx;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (!ost->enc || (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO))
                continue;
            int ret = sched_join_encoder_sync_group(of->sch, unsigned(sq_idx), unsigned(ost->sch_idx_enc),
                                                    o->shortest || ost->max_frames < INT64_MAX,
                                                    ost->max_frames);
            if (ret < 0)
                return ret;
        }
    }

    // Some interleaved stream bypasses the encoder group, being copied or not audio or video. All
    // interleaved streams then enter the packet queue, including those already synchronized before
    // encoding, so that they can be held against each other.
    if (nb_interleaved > nb_av_enc) {
        of->sq_mux = ssq_create(SYNC_QUEUE_PACKETS, buf_size_us, of);
        of->sq_pkt = av_packet_alloc();
        if (!of->sq_mux || !of->sq_pkt)
            return AVERROR(ENOMEM);
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (ost->type == AVMEDIA_TYPE_ATTACHMENT)
                continue;
            int ret = ssq_add_stream(of->sq_mux, o->shortest || ost->max_frames < INT64_MAX);
            if (ret < 0)
                return ret;
            // The queue numbers its own streams and attachments are left out, so this index can
            // differ from the stream's index in the file.
            ost->mux_sync_index = ret;
            if (ost->max_frames < INT64_MAX)
                ssq_set_frame_limit(of->sq_mux, unsigned(ret), uint64_t(ost->max_frames));
        }
    }
    return 0;
}

// Runs after stream creation, since dispositions and key frames are matched per stream. Mapped
// metadata and chapters go in first and the explicit -metadata entries follow groups and programs.
// The first failure ends the sequence.
int add_descriptive_data(OutputFile *of, FileOptionContext *o)
{
    std::vector<MetaInput> inputs;
    for (int i = 0; i < nb_input_files; i++)
        inputs.push_back(MetaInput{input_files[i]->ctx, input_files[i]->timestamp_offset});
    int ret = of_map_metadata_and_chapters(of, inputs.data(), int(inputs.size()), &o->map_metadata,
                                           o->map_chapters);
    if (ret < 0)
        return ret;

    if ((ret = of_add_groups(of, o)) < 0)
        return ret;

    for (int i = 0; i < o->program.nb_opt; i++)
        if ((ret = of_add_program_one(of, i, o->program.opt[i].u.str)) < 0)
            return ret;

    for (int i = 0; i < o->metadata.nb_opt; i++)
        if ((ret = of_add_metadata_one(of, o->metadata.opt[i].specifier, o->metadata.opt[i].u.str)) < 0)
            return ret;

    // One entry per output stream, null where no option matched. The whole array is passed in one
    // call, so the callee sees which streams have an explicit setting and which have none.
    std::vector<const char *> dispositions(size_t(of->nb_streams), nullptr);
    for (int i = 0; i < of->nb_streams; i++)
        opt_match_per_stream_str(of->streams[i], &o->disposition, of->fc, of->streams[i]->st,
                                 &dispositions[size_t(i)]);
    ret = of_set_dispositions(of, dispositions.data());
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
        return ret;
    }

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Key frames can be forced only while encoding, so copied video is skipped and its option
        // is not looked up here.
        if (ost->type != AVMEDIA_TYPE_VIDEO || !ost->enc)
            continue;
        const char *fkf = nullptr;
        opt_match_per_stream_str(ost, &o->force_key_frames, of->fc, ost->st, &fkf);
        if (fkf && (ret = parse_forced_keyframes(ost, &ost->kf, fkf, of->fc)) < 0) {
            av_log(of, AV_LOG_FATAL, "Error processing forced keyframes\n");
            return ret;
        }
    }
    return 0;
}

} // namespace

// Builds one output in dependent steps: allocation and limits, format context, scheduler
// registration, streams, I/O, descriptive data, sync queues, and finally the streams without an
// encoder. Returns 0 or a negative error code. Once the file is in output_files, an error return
// leaves it there partly built, and freeing it here would leave a dangling entry in that list.
int output_file_open(FileOptionContext *o, const char *filename, Scheduler *sch)
{
    OutputFile *of = output_file_alloc(nb_output_files);
    if (!of)
        return AVERROR(ENOMEM);
    // If the list cannot grow, nothing else refers to the new file, so this is the one failure
    // that must free it here.
    if (av_dynarray_add_nofree(&output_files, &nb_output_files, of) < 0) {
        of_free(&of);
        return AVERROR(ENOMEM);
    }
    of->xerror = opt_xerror;
    of->debug_ts = opt_debug_ts;
    of->abort_on_empty_output = !!(opt_abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT);
    of->abort_on_empty_output_stream = !!(opt_abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);

    int64_t recording_time = o->t;
    const int64_t stop_time = o->to;
    // INT64_MAX means the option was not given. With -ss 10 and -to 25 the duration becomes 15
    // seconds; an end equal to the start is refused too. When -t is also present, -to is ignored.
    if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
        av_log(of, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (stop_time != INT64_MAX) {
        const int64_t start = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
        if (start >= stop_time) {
            av_log(of, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        recording_time = stop_time - start;
    }
    of->recording_time = recording_time;
    of->start_time = o->ss;
    of->limit_filesize = o->fs;
    int ret = av_dict_copy(&of->opts, o->group->format_opts, 0);
    if (ret < 0)
        return ret;

    // A single dash stands for standard output, which the library reaches through its pipe
    // protocol. The replacement comes first so that the stored URL, the muxer and the I/O all see
    // the same name.
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    of->url = av_strdup(filename);
    if (!of->url)
        return AVERROR(ENOMEM);

    AVFormatContext *oc = nullptr;
    ret = avformat_alloc_output_context2(&oc, nullptr, o->f, filename);
    if (!oc) {
        av_log(of, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", filename,
               vd::err_text(ret).c_str());
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    of->fc = oc;
    {
        const size_t len = strlen(of->log_name);
        // Appends the format name to the existing log prefix. The size passed is what remains in
        // the buffer, so a long name is cut off instead of overrunning it.
        snprintf(of->log_name + len, sizeof(of->log_name) - len, "/%s", oc->oformat->name);
    }
    if (recording_time != INT64_MAX)
        oc->duration = recording_time;
    // Must be set before the streams are created, because add_attachment opens its files with this
    // callback, as does the output itself further down.
    oc->interrupt_callback = int_cb;

    if (o->bitexact) {
        oc->flags |= AVFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else if (const AVDictionaryEntry *e = av_dict_get(o->group->format_opts, "fflags", nullptr, 0)) {
        // Evaluates the user's flags only to learn whether bitexact is among them, for example in
        // +bitexact. The option itself stays in of->opts, which was copied from the same
        // dictionary.
        const AVOption *opt = av_opt_find(oc, "fflags", nullptr, 0, 0);
        int fflags = 0;
        if (opt && av_opt_eval_flags(oc, opt, e->value, &fflags) >= 0)
            of->bitexact = !!(fflags & AVFMT_FLAG_BITEXACT);
    }

    // Registration comes before stream creation because the returned index is needed to link
    // heartbeats. A negative queue size is raised to 0 before the unsigned conversion, which would
    // otherwise make it huge.
    ret = sched_register_muxer(sch, mux_task, mux_write_header, of, !strcmp(oc->oformat->name, "rtp"),
                               unsigned(std::max(0, o->thread_queue_size)));
    if (ret < 0)
        return ret;
    of->sch = sch;
    of->sch_idx = ret;
    sched_set_sdp_writer(sch, [](void *, const char *path) { return print_sdp(path); }, nullptr);

    ret = output_streams_create(of, o);
    if (ret < 0)
        return ret;

    // Valid only after the streams exist, since their creation records which codec options were
    // used. The record is freed before the result is tested, so it is released on failure too.
    ret = check_avoptions_used(o->group->codec_opts, of->codec_opts_consumed, of, 0);
    av_dict_free(&of->codec_opts_consumed);
    if (ret < 0)
        return ret;

    // Such formats write a series of files and need a pattern like img%03d.png to name them.
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
        av_log(of, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is "
               "required by output format '%s'.\n",
               oc->url, oc->oformat->name);
        return AVERROR(EINVAL);
    }
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        // The question about overwriting has to come before the open, because opening a file for
        // writing truncates it.
        ret = assert_file_overwrite(filename);
        if (ret < 0)
            return ret;
        // The call takes the protocol options it recognizes out of of->opts and leaves the rest
        // there.
        ret = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &of->opts);
        if (ret < 0) {
            av_log(of, AV_LOG_FATAL, "Error opening output %s: %s\n", filename, vd::err_text(ret).c_str());
            return ret;
        }
    } else if (!strcmp(oc->oformat->name, "image2") && !av_filename_number_test(filename)) {
        ret = assert_file_overwrite(filename);
        if (ret < 0)
            return ret;
    }

    if (o->muxpreload != 0.0f) {
        // Stored in microseconds, so 0.5 becomes 500000. It replaces a preload given as a format
        // option, while a value of zero leaves that one untouched.
        ret = av_dict_set_int(&of->opts, "preload", int64_t(double(o->muxpreload) * AV_TIME_BASE), 0);
        if (ret < 0)
            return ret;
    }
    oc->max_delay = int(double(o->muxdelay) * AV_TIME_BASE);

    ret = add_descriptive_data(of, o);
    if (ret < 0)
        return ret;

    ret = setup_sync_queues(of, o);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting up output sync queues\n");
        return ret;
    }

    // Streams with an encoder are passed over, and the null argument says there is no encoder
    // context. This comes last, so metadata, dispositions and queue indexes are already in place
    // when a stream is initialized.
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (ost->enc)
            continue;
        ret = of_stream_init(of, ost, nullptr);
        if (ret < 0)
            return ret;
    }
    return 0;
}
