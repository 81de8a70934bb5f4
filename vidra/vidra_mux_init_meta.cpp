// vidra: descriptive data of an output file set while it is opened: metadata
// copied from the inputs and given on the command line, chapters, programs,
// stream dispositions and the -force_key_frames lists.
#include "clikit/media_owners.h"
#include "clikit/saturating.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define VD_SOURCE_PATH "clikit/vidra_mux_init"

namespace {

// "Stream matches the specifier" for a possibly empty specifier (all streams).
int spec_matches(const AVFormatContext *fc, const AVStream *st, const char *spec)
{
    if (!spec || !*spec)
        return 1;
    return stream_matches_spec_text(fc, st, spec);
}

// The dictionary a metadata specifier names in a format context, or null
// with *err set; bad_index_fmt is the message for an index out of range.
AVDictionary **meta_target(void *logctx, AVFormatContext *fc, char type, int index,
                           const char *bad_index_fmt, int *err)
{
    *err = 0;
    switch (type) {
    case 'g':
        return &fc->metadata;
    case 'c':
        if (index < 0 || unsigned(index) >= fc->nb_chapters) {
            av_log(logctx, AV_LOG_FATAL, bad_index_fmt, "chapter", index);
            *err = AVERROR(EINVAL);
            return nullptr;
        }
        return &fc->chapters[index]->metadata;
    case 'p':
        if (index < 0 || unsigned(index) >= fc->nb_programs) {
            av_log(logctx, AV_LOG_FATAL, bad_index_fmt, "program", index);
            *err = AVERROR(EINVAL);
            return nullptr;
        }
        return &fc->programs[index]->metadata;
    }
    // Type 's' ends here with *err still 0, since a stream specifier can name several
    // dictionaries. Callers must handle 's' first, or they would return the null as success.
    return nullptr;
}

} // namespace

// Compares instead of subtracting, since the difference of two int64_t values can overflow and
// need not fit the int result.
int compare_int64_ascending(const void *a, const void *b)
{
    const int64_t va = *static_cast<const int64_t *>(a);
    const int64_t vb = *static_cast<const int64_t *>(b);
    return va < vb ? -1 : va > vb ? 1 : 0;
}

// "s:a:0" gives type 's' and stream_spec "a:0", "s" alone gives "" (all streams), "c:2" gives 'c'
// and index 2, "c" gives index 0, and null or empty gives 'g'. stream_spec points into spec, so
// spec must outlive it. The index is not checked against a context here; its users do that.
int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec)
{
    *index = 0;
    *stream_spec = nullptr;
    if (!spec || !*spec) {
        *type = 'g';
        return 0;
    }
    *type = *spec;
    switch (*spec) {
    case 'g':
        return 0;
    case 's':
        if (spec[1] && spec[1] != ':') {
            av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", spec + 1);
            return AVERROR(EINVAL);
        }
        *stream_spec = spec[1] ? spec + 2 : "";
        return 0;
    case 'c':
    case 'p':
        if (spec[1] == ':')
            *index = int(strtol(spec + 2, nullptr, 0));
        return 0;
    default:
        av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %c.\n", *spec);
        return AVERROR(EINVAL);
    }
}

// With apply 0 this checks the map and records in marks which automatic copies it switches off;
// otherwise it also copies. value is an input index with an optional specifier: "0" reads the
// global metadata of input 0, and "0:s:1" its first stream that matches "1".
int of_map_metadata_one(OutputFile *of, const MetaInput *inputs, int nb_inputs,
                        const char *out_spec, const char *value, MetaMarks *marks, int apply)
{
    char *end = nullptr;
    const long in_file = strtol(value, &end, 0);
    const char *in_spec = "";
    if (*end == ':' || *end == ',')
        in_spec = end + 1;
    if (in_file >= nb_inputs) {
        av_log(of, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
               int(in_file));
        return AVERROR(EINVAL);
    }

    char type_in, type_out;
    int idx_in, idx_out;
    const char *sspec_in, *sspec_out;
    int ret = metadata_spec_parse(of, out_spec, &type_out, &idx_out, &sspec_out);
    if (ret < 0)
        return ret;
    ret = metadata_spec_parse(of, in_spec, &type_in, &idx_in, &sspec_in);
    if (ret < 0)
        return ret;

    // Either side of a map marks its kind: "0" mapped to "s:0" marks global and streams, and
    // chapters keep their automatic copy. Without an output specifier all three are marked.
    const bool out_empty = !out_spec || !*out_spec;
    if (type_in == 'g' || type_out == 'g' || out_empty)
        marks->global = 1;
    if (type_in == 's' || type_out == 's' || out_empty)
        marks->streams = 1;
    if (type_in == 'c' || type_out == 'c' || out_empty)
        marks->chapters = 1;
    // A negative index such as "-1" leaves only its marks: the automatic copy is off and nothing
    // takes its place.
    if (in_file < 0 || !apply)
        return 0;

    AVFormatContext *ic = inputs[in_file].fc;
    // Borrowed from the input, so it is not freed here. It stays null when the source has no
    // metadata, and av_dict_copy then copies nothing.
    AVDictionary *src = nullptr;
    if (type_in == 's') {
        bool found = false;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            ret = spec_matches(ic, ic->streams[i], sspec_in);
            if (ret < 0)
                return ret;
            if (ret > 0) {
                src = ic->streams[i]->metadata;
                found = true;
                break;
            }
        }
        if (!found) {
            av_log(of, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n",
                   sspec_in);
            return AVERROR(EINVAL);
        }
    } else {
        AVDictionary **d = meta_target(of, ic, type_in, idx_in,
                                       "Invalid %s index %d while processing metadata maps.\n",
                                       &ret);
        if (!d)
            return ret;
        src = *d;
    }

    if (type_out == 's') {
        for (int i = 0; i < of->nb_streams; i++) {
            AVStream *st = of->streams[i]->st;
            ret = spec_matches(of->fc, st, sspec_out);
            if (ret < 0)
                return ret;
            // AV_DICT_DONT_OVERWRITE keeps keys already set, so of two maps supplying the same key
            // the earlier wins. A specifier that matches no output stream is no error.
            if (ret > 0 && (ret = av_dict_copy(&st->metadata, src, AV_DICT_DONT_OVERWRITE)) < 0)
                return ret;
        }
        return 0;
    }
    // Output chapters exist once they are copied (before the maps run);
    // output programs do not exist yet, so such an index is refused.
    AVDictionary **dst = meta_target(of, of->fc, type_out, idx_out,
                                     "Invalid %s index %d while processing metadata maps.\n",
                                     &ret);
    if (!dst)
        return ret;
    return av_dict_copy(dst, src, AV_DICT_DONT_OVERWRITE);
}

// Keeps the chapters that touch the output's time range and shifts them to its start. With a start
// of 10 s, ts_offset 0 and a recording time of 3 s, a chapter from 5 s to 15 s becomes 0 s to 3 s:
// its start is raised from -5 to 0 and its end cut from 5 to 3.
int of_copy_chapters(OutputFile *of, const MetaInput &in, int copy_metadata)
{
    AVFormatContext *ic = in.fc;
    AVFormatContext *oc = of->fc;
    const int64_t start_us = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    const int64_t offset_us = vd::sub_sat(start_us, in.ts_offset);

    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const AVChapter *in_ch = ic->chapters[i];
        // Chapters can differ in time base, so offset and limit are converted for each one.
        // INT64_MAX means no limit and must not be rescaled.
        const int64_t offset = av_rescale_q(offset_us, AV_TIME_BASE_Q, in_ch->time_base);
        const int64_t limit = of->recording_time == INT64_MAX
                                  ? INT64_MAX
                                  : av_rescale_q(of->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
        if (in_ch->end < offset)
            continue;
        // Leaving the loop instead of skipping one chapter relies on chapters being ordered by
        // start time.
        if (limit != INT64_MAX && in_ch->start > vd::add_sat(limit, offset))
            break;

        auto *out_ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!out_ch)
            return AVERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        out_ch->start = std::max<int64_t>(0, vd::sub_sat(in_ch->start, offset));
        out_ch->end = std::min(limit, vd::sub_sat(in_ch->end, offset));
        if (copy_metadata && av_dict_copy(&out_ch->metadata, in_ch->metadata, 0) < 0) {
            av_dict_free(&out_ch->metadata);
            av_free(out_ch);
            return AVERROR(ENOMEM);
        }
        // nb_chapters is unsigned while the helper wants an int pointer, hence the local count.
        // The nofree variant leaves the existing array intact on failure, so only out_ch is
        // released; on success the output context owns it.
        int nb = int(oc->nb_chapters);
        int r = av_dynarray_add_nofree(&oc->chapters, &nb, out_ch);
        oc->nb_chapters = unsigned(nb);
        if (r < 0) {
            av_dict_free(&out_ch->metadata);
            av_free(out_ch);
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

// map_chapters is an input index, negative for no chapters, or INT_MAX to pick the first input
// that has some. The maps run before the automatic copies, which do not overwrite, so mapped
// values win.
int of_map_metadata_and_chapters(OutputFile *of, const MetaInput *inputs, int nb_inputs,
                                 const SpecValueList *map_metadata, int map_chapters)
{
    MetaMarks marks{};
    // The marks decide whether chapters take their metadata along, so the
    // maps are checked first, then chapters are copied, then the maps run
    // (which lets a map name an output chapter).
    for (int i = 0; map_metadata && i < map_metadata->nb_opt; i++) {
        const SpecValue &v = map_metadata->opt[i];
        int ret = of_map_metadata_one(of, inputs, nb_inputs, v.specifier, v.u.str, &marks, 0);
        if (ret < 0)
            return ret;
    }

    if (map_chapters == INT_MAX) {
        map_chapters = -1;
        for (int i = 0; i < nb_inputs; i++)
            if (inputs[i].fc->nb_chapters) {
                map_chapters = i;
                break;
            }
    } else if (map_chapters >= nb_inputs) {
        av_log(of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", map_chapters);
        return AVERROR(EINVAL);
    }
    if (map_chapters >= 0) {
        // A map that mentions chapters takes over their metadata, so they are then copied with ids
        // and times only.
        int ret = of_copy_chapters(of, inputs[map_chapters], !marks.chapters);
        if (ret < 0)
            return ret;
    }

    for (int i = 0; map_metadata && i < map_metadata->nb_opt; i++) {
        const SpecValue &v = map_metadata->opt[i];
        int ret = of_map_metadata_one(of, inputs, nb_inputs, v.specifier, v.u.str, &marks, 1);
        if (ret < 0)
            return ret;
    }

    // marks.global is clear only if no map touched global metadata, so the keys erased below did
    // not come from a map. A creation_time set by other means before this call would be lost, too.
    if (!marks.global && nb_inputs > 0) {
        int ret = av_dict_copy(&of->fc->metadata, inputs[0].fc->metadata, AV_DICT_DONT_OVERWRITE);
        if (ret < 0)
            return ret;
        // The input's duration no longer holds once the output is cut to a recording time.
        if (of->recording_time != INT64_MAX)
            av_dict_set(&of->fc->metadata, "duration", nullptr, 0);
        for (const char *key : {"creation_time", "company_name", "product_name", "product_version"})
            av_dict_set(&of->fc->metadata, key, nullptr, 0);
    }
    if (!marks.streams) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (!ost->ist_st)
                continue;
            int ret = av_dict_copy(&ost->st->metadata, ost->ist_st->metadata, AV_DICT_DONT_OVERWRITE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Succeeds only if strtoll uses the whole string: "12" and "0x10" (16) pass, while "", "3a" and
// numbers beyond long long fail. Base 0 reads "010" as octal 8. On failure *out is untouched, so a
// caller that preset -1 can print it.
bool parse_int_strict(const char *s, long long *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

// Handles one value such as "title=News:program_num=7:st=0:st=1"; without program_num the number
// is i + 1. st is checked against the output streams, so these must exist first.
int of_add_program_one(OutputFile *of, int i, const char *spec)
{
    vd::ScopedDict keys;
    if (av_dict_parse_string(&keys.d, spec, "=", ":", AV_DICT_MULTIKEY) < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing program specification %s\n", spec);
        return AVERROR(EINVAL);
    }

    // Looked up ahead of the loop because the program must exist before its title and streams are
    // set, wherever program_num stands in the text.
    int progid = i + 1;
    const AVDictionaryEntry *e = av_dict_get(keys.d, "program_num", nullptr, 0);
    if (e) {
        long long v;
        if (!parse_int_strict(e->value, &v) || v < INT_MIN || v > INT_MAX) {
            av_log(of, AV_LOG_FATAL, "Invalid program number %s.\n", e->value);
            return AVERROR(EINVAL);
        }
        progid = int(v);
    }

    // av_new_program returns the existing program when the number is taken, so two values with one
    // number fill the same program, and a later title replaces the earlier one.
    AVProgram *prog = av_new_program(of->fc, progid);
    if (!prog)
        return AVERROR(ENOMEM);

    e = nullptr;
    while ((e = av_dict_iterate(keys.d, e))) {
        if (!strcmp(e->key, "program_num"))
            continue;
        if (!strcmp(e->key, "title")) {
            if (av_dict_set(&prog->metadata, "title", e->value, 0) < 0)
                return AVERROR(ENOMEM);
        } else if (!strcmp(e->key, "st")) {
            long long st_idx;
            if (!parse_int_strict(e->value, &st_idx) || st_idx < 0 ||
                st_idx >= (long long)of->fc->nb_streams) {
                av_log(of, AV_LOG_FATAL, "Invalid stream index %s in program specification.\n",
                       e->value);
                return AVERROR(EINVAL);
            }
            // This also catches a stream added by an earlier value with the same program number.
            for (unsigned k = 0; k < prog->nb_stream_indexes; k++)
                if (prog->stream_index[k] == unsigned(st_idx)) {
                    av_log(of, AV_LOG_FATAL, "Stream %lld is given twice for program %d.\n",
                           st_idx, progid);
                    return AVERROR(EINVAL);
                }
            int ret = av_program_add_stream_index2(of->fc, progid, unsigned(st_idx));
            if (ret < 0)
                return ret;
        } else {
            av_log(of, AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// The first '=' splits the text, so "a=b=c" stores "b=c" under "a". An empty value, as in
// "title=", becomes null and makes av_dict_set delete the key.
int of_add_metadata_one(OutputFile *of, const char *out_spec, const char *value)
{
    const char *eq = strchr(value, '=');
    if (!eq) {
        av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", value);
        return AVERROR(EINVAL);
    }
    const std::string key(value, size_t(eq - value));
    const char *val = eq[1] ? eq + 1 : nullptr;

    char type;
    int index;
    const char *sspec;
    int ret = metadata_spec_parse(of, out_spec, &type, &index, &sspec);
    if (ret < 0)
        return ret;

    // Handled before meta_target, which returns null without an error for streams.
    if (type == 's') {
        for (int i = 0; i < of->nb_streams; i++) {
            AVStream *st = of->streams[i]->st;
            ret = spec_matches(of->fc, st, sspec);
            if (ret < 0)
                return ret;
            if (ret > 0 && (ret = av_dict_set(&st->metadata, key.c_str(), val, 0)) < 0)
                return ret;
        }
        return 0;
    }
    AVDictionary **dst = nullptr;
    if (type == 'c' && (index < 0 || unsigned(index) >= of->fc->nb_chapters)) {
        av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
        return AVERROR(EINVAL);
    }
    if (type == 'p' && (index < 0 || unsigned(index) >= of->fc->nb_programs)) {
        av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
        return AVERROR(EINVAL);
    }
    dst = meta_target(of, of->fc, type, index, "Invalid %s index %d.\n", &ret);
    if (!dst)
        return ret;
    // Flags 0 overwrites, so a value set here replaces one copied earlier from an input.
    ret = av_dict_set(dst, key.c_str(), val, 0);
    return ret < 0 ? ret : 0;
}

// values has one entry per output stream, null where none was given. Dispositions are first
// inherited from the input streams; then the given values are applied or, if there are none at
// all, a default stream is chosen per media type. A single given value turns that choice off for
// all streams.
int of_set_dispositions(OutputFile *of, const char *const *values)
{
    int nb_of_type[AVMEDIA_TYPE_NB] = {};
    int have_default[AVMEDIA_TYPE_NB] = {};
    bool have_manual = false;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (ost->type >= 0 && ost->type < AVMEDIA_TYPE_NB)
            nb_of_type[ost->type]++;
        if (values[i])
            have_manual = true;
        if (ost->ist_st) {
            ost->st->disposition = ost->ist_st->disposition;
            if ((ost->st->disposition & AV_DISPOSITION_DEFAULT) && ost->type >= 0 &&
                ost->type < AVMEDIA_TYPE_NB)
                have_default[ost->type] = 1;
        }
    }

    if (have_manual) {
        for (int i = 0; i < of->nb_streams; i++) {
            if (!values[i])
                continue;
            int ret = av_opt_set(of->streams[i]->st, "disposition", values[i], 0);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    for (int type = 0; type < AVMEDIA_TYPE_NB; type++) {
        // With two audio streams and one video stream, none marked default, the first audio stream
        // gets the flag and the lone video stream does not.
        if (nb_of_type[type] < 2 || have_default[type])
            continue;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            // Attached pictures are counted above but passed over here: a cover picture followed
            // by a film makes two video streams, and the film becomes the default.
            if (ost->type == type && !(ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                ost->st->disposition |= AV_DISPOSITION_DEFAULT;
                break;
            }
        }
    }
    return 0;
}

// Turns a list such as "0.5,chapters-0.1" into sorted times in microseconds. A chapters item
// stands for the start of each chapter in fc, moved by the optional offset, so fc must have its
// chapters by now. The caller owns *out_pts, allocated with av_malloc_array; after an error it is
// null and *out_nb is 0.
int parse_forced_keyframe_list(void *logctx, const char *list, const AVFormatContext *fc,
                               int64_t **out_pts, int *out_nb)
{
    *out_pts = nullptr;
    *out_nb = 0;
    int64_t size = 1;
    for (const char *p = list; *p; p++)
        if (*p == ',')
            size++;

    std::vector<std::string> items;
    {
        const char *p = list;
        for (;;) {
            const char *c = strchr(p, ',');
            items.emplace_back(p, c ? size_t(c - p) : strlen(p));
            if (!c)
                break;
            p = c + 1;
        }
    }

    std::vector<int64_t> pts;
    for (const std::string &item : items) {
        if (!item.compare(0, 8, "chapters")) {
            int64_t off = 0;
            const char *rest = item.c_str() + 8;
            if (*rest && av_parse_time(&off, rest, 1) < 0) {
                av_log(logctx, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", rest);
                return AVERROR(EINVAL);
            }
            // The item was counted once but yields nb_chapters times. With three chapters
            // "0.5,chapters" goes from 2 to 4, with none from 2 to 1. The limit is there because
            // the count is returned as an int.
            size += int64_t(fc->nb_chapters) - 1;
            if (size > INT_MAX)
                return AVERROR(ERANGE);
            for (unsigned j = 0; j < fc->nb_chapters; j++) {
                const AVChapter *ch = fc->chapters[j];
                pts.push_back(vd::add_sat(av_rescale_q(ch->start, ch->time_base, AV_TIME_BASE_Q), off));
            }
        } else {
            int64_t t = 0;
            if (av_parse_time(&t, item.c_str(), 1) < 0) {
                av_log(logctx, AV_LOG_ERROR, "Invalid keyframe time: %s\n", item.c_str());
                return AVERROR(EINVAL);
            }
            pts.push_back(t);
        }
    }
    VD_ASSERT(int64_t(pts.size()) == size);

    // A lone "chapters" with no chapters in fc gives a null array, count 0 and success.
    if (!pts.empty()) {
        *out_pts = static_cast<int64_t *>(av_malloc_array(pts.size(), sizeof(int64_t)));
        if (!*out_pts)
            return AVERROR(ENOMEM);
        memcpy(*out_pts, pts.data(), pts.size() * sizeof(int64_t));
        // Items may come in any order and chapter times can fall between them, so sorting waits
        // until all are known. Equal times are kept.
        qsort(*out_pts, pts.size(), sizeof(int64_t), compare_int64_ascending);
    }
    *out_nb = int(pts.size());
    return 0;
}

// Takes an expression after "expr:", one of the exact words below, or else a list of times, so a
// misspelt word ends as an invalid time. For a list kf->mode is left as it was.
int parse_forced_keyframes(void *logctx, KeyframeForcing *kf, const char *value,
                           const AVFormatContext *fc)
{
    // av_expr_parse ties a variable to its position here, and evaluation reads its value at the
    // same position, so the order has to match the FKF_ indexes of expr_const_values.
    static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t",
                                        nullptr};
    if (!strncmp(value, "expr:", 5)) {
        int ret = av_expr_parse(&kf->pexpr, value + 5, names, nullptr, nullptr, nullptr, nullptr,
                                0, logctx);
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", value + 5);
            return ret;
        }
        kf->mode = KF_MODE_EXPR;
        kf->expr_const_values[FKF_N] = 0;
        kf->expr_const_values[FKF_N_FORCED] = 0;
        // No frame has been forced yet, and NAN lets an expression detect that with isnan.
        kf->expr_const_values[FKF_PREV_FORCED_N] = NAN;
        kf->expr_const_values[FKF_PREV_FORCED_T] = NAN;
        return 0;
    }
    if (!strcmp(value, "source")) {
        kf->mode = KF_MODE_SOURCE;
        return 0;
    }
    if (!strcmp(value, "source_no_drop")) {
        av_log(logctx, AV_LOG_WARNING,
               "The 'source_no_drop' value for -force_key_frames is deprecated, use just 'source'\n");
        kf->mode = KF_MODE_SOURCE;
        return 0;
    }
    if (!strcmp(value, "scd_metadata")) {
        kf->mode = KF_MODE_SCENE;
        return 0;
    }
    // Frees the list of an earlier call, since the parser overwrites the pointer.
    av_freep(&kf->pts);
    return parse_forced_keyframe_list(logctx, value, fc, &kf->pts, &kf->nb_pts);
}
