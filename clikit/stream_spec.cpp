// Stream specifiers: parsing, matching streams and stream groups, and the
// per-stream selection of codec options.
#define VD_SOURCE_PATH "clikit/cmdutils"
#include "clikit/cmdutils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a number with base detection ("0x" hex, leading 0 octal) and an
// optional sign. False when no digits follow or the value leaves [min, max].
bool read_number(const char *&p, long long min, long long max, long long &out)
{
    char *end = nullptr;
    // strtoll reports overflow through errno and otherwise leaves it alone, so a stale ERANGE from
    // an earlier call would reject a valid number.
    errno = 0;
    long long v = std::strtoll(p, &end, 0);
    if (end == p || errno == ERANGE || v < min || v > max)
        return false;
    // p and out change only on success, so the error logs in stream_spec_parse still show the text
    // that failed. Base detection makes "010" read as 8 and "0x10" as 16.
    out = v;
    p = end;
    return true;
}

const char *scope_name_group(StreamSpecScope scope)
{
    return scope == SPEC_SCOPE_GROUP_ID ? "ID" : "index";
}

// The tests that apply to streams and stream groups alike.
bool metadata_passes(const StreamSpec *ss, const AVDictionary *metadata)
{
    if (!ss->meta_key)
        return true;
    // With flags 0 the key is matched without regard to case, while the value below must be equal
    // byte for byte. A null meta_val accepts whatever value the tag has.
    const AVDictionaryEntry *tag = av_dict_get(metadata, ss->meta_key, nullptr, 0);
    if (!tag)
        return false;
    return !ss->meta_val || !std::strcmp(tag->value, ss->meta_val);
}

bool disposition_passes(const StreamSpec *ss, int disposition)
{
    // All requested bits must be set, and extra ones do not matter. A request of 0x3 against 0x1
    // gives 0x1 and fails; a request of 0 passes everything.
    return (static_cast<uint32_t>(disposition) & ss->disposition) == ss->disposition;
}

bool stream_passes(const StreamSpec *ss, const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
        if (par->codec_type != ss->media_type)
            return false;
        // The parser sets no_attached_pic together with the video type, so testing it inside the
        // type check is enough.
        if (ss->no_attached_pic && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return false;
    }
    if (!metadata_passes(ss, st->metadata))
        return false;
    // Usable means that the basic parameters are known: zero sizes, rates or channel counts and a
    // negative format count as unset. Types without a case here, such as subtitles, pass.
    if (ss->usable_only) {
        switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            if (!par->sample_rate || !par->ch_layout.nb_channels || par->format < 0)
                return false;
            break;
        case AVMEDIA_TYPE_VIDEO:
            if (!par->width || !par->height || par->format < 0)
                return false;
            break;
        case AVMEDIA_TYPE_UNKNOWN:
            return false;
        default:
            break;
        }
    }
    return disposition_passes(ss, st->disposition);
}

bool group_passes(const StreamSpec *ss, const AVStreamGroup *stg)
{
    if (!metadata_passes(ss, stg->metadata))
        return false;
    // Tile grids with complete dimensions are the one kind of group that counts as usable; other
    // group types are refused outright.
    if (ss->usable_only) {
        if (stg->type != AV_STREAM_GROUP_PARAMS_TILE_GRID)
            return false;
        const AVStreamGroupTileGrid *tg = stg->params.tile_grid;
        if (!tg || !tg->coded_width || !tg->coded_height || !tg->nb_tiles || !tg->width ||
            !tg->height)
            return false;
    }
    return disposition_passes(ss, stg->disposition);
}

} // namespace

// The spec owns its three strings. av_freep also nulls the pointers, so clearing a spec twice in a
// row frees nothing the second time.
void stream_spec_clear(StreamSpec *ss)
{
    av_freep(&ss->meta_key);
    av_freep(&ss->meta_val);
    av_freep(&ss->remainder);
    *ss = StreamSpec{};
}

// Reads designators from left to right until one that has to come last, an unknown character or
// the end of the text. "v:g:1:2" sets the video type, then group index 1, then stream index 2. The
// old contents of ss are overwritten without being freed, so a spec in use has to be cleared
// first. On success the caller releases the strings with stream_spec_clear; on failure ss comes
// back cleared.
int stream_spec_parse(StreamSpec *ss, const char *text, int allow_remainder, void *logctx)
{
    *ss = StreamSpec{};
    // -1 stands for "no index given", because 0 is a valid index.
    ss->idx = -1;
    ss->media_type = AVMEDIA_TYPE_UNKNOWN;
    ss->scope = SPEC_SCOPE_ALL;
    bool have_disposition = false;
    int ret = AVERROR(EINVAL);

    av_log(logctx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", text);
    const char *p = text;

    // Programs, groups and stream IDs share the one pair of scope and scope_id, so a second
    // designator would overwrite the first.
    auto check_scope = [&]() {
        if (ss->scope != SPEC_SCOPE_ALL) {
            av_log(logctx, AV_LOG_ERROR,
                   "Cannot combine multiple program/group designators in a single stream specifier");
            return false;
        }
        return true;
    };

    while (*p) {
        bool ends = false;
        if (is_digit(*p)) {
            long long v;
            if (!read_number(p, 0, INT_MAX, v)) {
                av_log(logctx, AV_LOG_ERROR, "Expected stream index, got: %s\n", p);
                goto fail;
            }
            ss->idx = static_cast<int32_t>(v);
            av_log(logctx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, p);
            // An index picks one stream out of those the earlier designators leave, so it closes
            // the specifier.
            ends = true;
        } else if (std::strchr("vasdtV", *p) && !is_ascii_alnum(static_cast<unsigned char>(p[1]))) {
            // No letter or digit may follow the type letter, which leaves "disp:" to its own
            // branch instead of reading its 'd' as the data type.
            if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
                av_log(logctx, AV_LOG_ERROR, "Stream type specified multiple times\n");
                goto fail;
            }
            switch (*p++) {
            case 'v': ss->media_type = AVMEDIA_TYPE_VIDEO; break;
            case 'a': ss->media_type = AVMEDIA_TYPE_AUDIO; break;
            case 's': ss->media_type = AVMEDIA_TYPE_SUBTITLE; break;
            case 'd': ss->media_type = AVMEDIA_TYPE_DATA; break;
            case 't': ss->media_type = AVMEDIA_TYPE_ATTACHMENT; break;
            case 'V':
                ss->media_type = AVMEDIA_TYPE_VIDEO;
                ss->no_attached_pic = 1;
                break;
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
                   av_get_media_type_string(static_cast<AVMediaType>(ss->media_type)), p);
        } else if (p[0] == 'g' && p[1] == ':') {
            if (!check_scope())
                goto fail;
            p += 2;
            // "g:5" is a group index, while "g:#5" and "g:i:5" are group IDs.
            StreamSpecScope scope = SPEC_SCOPE_GROUP_INDEX;
            if (*p == '#') {
                scope = SPEC_SCOPE_GROUP_ID;
                p += 1;
            } else if (p[0] == 'i' && p[1] == ':') {
                scope = SPEC_SCOPE_GROUP_ID;
                p += 2;
            }
            long long v;
            // Negative values are let through: stream_spec_match_group takes a negative index as
            // any group, while stream_spec_match finds no group for it.
            if (!read_number(p, LLONG_MIN, LLONG_MAX, v)) {
                av_log(logctx, AV_LOG_ERROR, "Expected stream group idx/ID, got: %s\n", p);
                goto fail;
            }
            ss->scope = scope;
            ss->scope_id = v;
            av_log(logctx, AV_LOG_TRACE, "Parsed stream group %s: %lld; remainder: %s\n",
                   scope_name_group(scope), static_cast<long long>(ss->scope_id), p);
        } else if (p[0] == 'p' && p[1] == ':') {
            if (!check_scope())
                goto fail;
            p += 2;
            long long v;
            if (!read_number(p, LLONG_MIN, LLONG_MAX, v)) {
                av_log(logctx, AV_LOG_ERROR, "Expected program ID, got: %s\n", p);
                goto fail;
            }
            // The loop goes on after a program, so a type or an index can narrow it further:
            // "p:1:a:0" is the first audio stream of program 1.
            ss->scope = SPEC_SCOPE_PROGRAM_ID;
            ss->scope_id = v;
            av_log(logctx, AV_LOG_TRACE, "Parsed program ID: %lld; remainder: %s\n",
                   static_cast<long long>(ss->scope_id), p);
        } else if (!std::strncmp(p, "disp:", 5)) {
            if (have_disposition) {
                av_log(logctx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
                goto fail;
            }
            p += 5;
            size_t n = 0;
            // '+' belongs to the span because flags can be joined, as in "default+forced";
            // disposition_passes then requires all of them.
            while (is_ascii_alnum(static_cast<unsigned char>(p[n])) || p[n] == '_' || p[n] == '+')
                n++;
            std::string names(p, n);
            p += n;
            // The flag names come from the "disposition" option of the library's stream class.
            // AV_OPT_SEARCH_FAKE_OBJ allows the lookup with just a pointer to the class pointer,
            // without a real stream.
            const AVClass *st_class = av_stream_get_class();
            const AVOption *o =
                av_opt_find(&st_class, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
            VD_ASSERT(o);
            int flags = 0;
            if (names.empty() || av_opt_eval_flags(&st_class, o, names.c_str(), &flags) < 0) {
                av_log(logctx, AV_LOG_ERROR, "Invalid disposition specifier\n");
                goto fail;
            }
            ss->disposition = static_cast<uint32_t>(flags);
            // Kept apart from the mask, which can itself evaluate to 0 and so cannot show that a
            // designator was seen.
            have_disposition = true;
            av_log(logctx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n",
                   ss->disposition, p);
        } else if (*p == '#' || (p[0] == 'i' && p[1] == ':')) {
            if (!check_scope())
                goto fail;
            p += (*p == '#') ? 1 : 2;
            long long v;
            if (!read_number(p, LLONG_MIN, LLONG_MAX, v)) {
                av_log(logctx, AV_LOG_ERROR, "Expected stream ID, got: %s\n", p);
                goto fail;
            }
            ss->scope = SPEC_SCOPE_STREAM_ID;
            ss->scope_id = v;
            av_log(logctx, AV_LOG_TRACE, "Parsed stream ID: %lld; remainder: %s\n",
                   static_cast<long long>(ss->scope_id), p);
            // Ending here keeps idx at -1, which stream_spec_match asserts for this scope. An
            // index cannot come before the ID either, since it ends the loop too.
            ends = true;
        } else if (p[0] == 'm' && p[1] == ':') {
            p += 2;
            // av_get_token returns an allocated copy, resolves quotes and backslash escapes and
            // stops at an unescaped ':', so a quoted key or value can contain a colon. Metadata
            // ends the loop, so no earlier token is overwritten here.
            ss->meta_key = av_get_token(&p, ":");
            if (!ss->meta_key) {
                ret = AVERROR(ENOMEM);
                goto fail;
            }
            if (*p == ':') {
                p++;
                ss->meta_val = av_get_token(&p, ":");
                if (!ss->meta_val) {
                    ret = AVERROR(ENOMEM);
                    goto fail;
                }
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s", ss->meta_key,
                   ss->meta_val ? ss->meta_val : "<any value>", p);
            ends = true;
        } else if (p[0] == 'u' && (p[1] == '\0' || p[1] == ':')) {
            ss->usable_only = 1;
            p++;
            av_log(logctx, AV_LOG_TRACE, "Parsed 'usable only'\n");
            ends = true;
        } else {
            // Unknown text is not yet an error; the test for leftover text after the loop decides.
            break;
        }
        if (ends)
            break;
        if (*p == ':')
            p++;
    }

    // With allow_remainder, "v:0:foo" gives index 0 and the remainder "foo", without the
    // separating colon. Otherwise leftover text fails the parse.
    if (*p) {
        if (!allow_remainder) {
            av_log(logctx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", p);
            goto fail;
        }
        if (*p == ':')
            p++;
        ss->remainder = av_strdup(p);
        if (!ss->remainder)
            goto fail;
    }
    return 0;

fail:
    stream_spec_clear(ss);
    return ret;
}

// Returns 1 or 0. The scope first picks a list of candidates; these are then walked in order,
// counting the ones that pass stream_passes, until st itself turns up. An index in the specifier
// is compared with that count, so it is a position among the passing candidates and not a stream
// number in the file.
int stream_spec_match(const StreamSpec *ss, const AVFormatContext *s, const AVStream *st,
                      void *logctx)
{
    const AVProgram *prog = nullptr;
    const AVStreamGroup *grp = nullptr;
    unsigned first = 0, last = 0;  // stream index range for SPEC_SCOPE_ALL

    switch (ss->scope) {
    case SPEC_SCOPE_ALL:
        // Without an index the streams ahead of st have no influence, so the walk covers st alone.
        // With one it starts at 0: for "a:1" on video, audio, audio, stream 1 raises the count to
        // 1 and stream 2 matches.
        first = ss->idx >= 0 ? 0 : st->index;
        last = st->index;
        break;
    case SPEC_SCOPE_STREAM_ID:
        VD_ASSERT(ss->idx < 0);
        if (ss->scope_id != st->id)
            return 0;
        // The stream itself is the only candidate.
        return stream_passes(ss, st) ? 1 : 0;
    case SPEC_SCOPE_PROGRAM_ID:
        for (unsigned i = 0; i < s->nb_programs; i++) {
            if (s->programs[i]->id == ss->scope_id) {
                prog = s->programs[i];
                break;
            }
        }
        if (!prog) {
            av_log(logctx, AV_LOG_WARNING,
                   "No program with ID %lld exists, stream specifier can never match\n",
                   static_cast<long long>(ss->scope_id));
            return 0;
        }
        break;
    case SPEC_SCOPE_GROUP_ID:
        for (unsigned i = 0; i < s->nb_stream_groups; i++) {
            if (s->stream_groups[i]->id == ss->scope_id) {
                grp = s->stream_groups[i];
                break;
            }
        }
        // The ID case falls through for the shared handling of a missing group; the scope test
        // below keeps an ID from being used as an array index.
        [[fallthrough]];
    case SPEC_SCOPE_GROUP_INDEX:
        if (ss->scope == SPEC_SCOPE_GROUP_INDEX && ss->scope_id >= 0 &&
            ss->scope_id < static_cast<int64_t>(s->nb_stream_groups))
            grp = s->stream_groups[ss->scope_id];
        if (!grp) {
            av_log(logctx, AV_LOG_WARNING,
                   "No stream group with group %s %lld exists, stream specifier can never match\n",
                   scope_name_group(ss->scope), static_cast<long long>(ss->scope_id));
            return 0;
        }
        break;
    default:
        VD_ASSERT(ss->scope <= SPEC_SCOPE_GROUP_INDEX);
        return 0;
    }

    int nb_matched = 0;
    auto visit = [&](const AVStream *cand) -> int {
        // 1: matched, 0: not the stream asked about, -1: the stream, but not selected
        if (!stream_passes(ss, cand))
            return cand == st ? -1 : 0;
        if (cand == st)
            return (ss->idx < 0 || ss->idx == nb_matched) ? 1 : -1;
        // st is not counted itself, so when its turn comes nb_matched is its zero-based position
        // among the passing candidates.
        nb_matched++;
        return 0;
    };

    if (prog) {
        // Indexes count in the order of the program's own list, which need not be the order of the
        // streams in the file.
        for (unsigned j = 0; j < prog->nb_stream_indexes; j++) {
            unsigned idx = prog->stream_index[j];
            // An entry beyond the stream array would be read out of bounds, so it is passed over
            // without being counted.
            if (idx >= s->nb_streams)
                continue;
            int r = visit(s->streams[idx]);
            // Both 1 and -1 are final verdicts on st and end the walk; running off the list means
            // that st is not part of the program.
            if (r)
                return r > 0;
        }
        return 0;
    }
    if (grp) {
        for (unsigned j = 0; j < grp->nb_streams; j++) {
            int r = visit(grp->streams[j]);
            if (r)
                return r > 0;
        }
        return 0;
    }
    for (unsigned i = first; i <= last && i < s->nb_streams; i++) {
        int r = visit(s->streams[i]);
        if (r)
            return r > 0;
    }
    return 0;
}

int stream_spec_match_group(const StreamSpec *ss, const AVFormatContext *s,
                            const AVStreamGroup *stg, void *)
{
    VD_ASSERT(ss->scope >= SPEC_SCOPE_ALL && ss->scope <= SPEC_SCOPE_GROUP_INDEX);
    // An index selects a single stream inside the scope, so such a specifier does not describe a
    // whole group.
    if (ss->idx >= 0)
        return 0;
    if (ss->scope == SPEC_SCOPE_GROUP_ID) {
        if (stg->id != ss->scope_id)
            return 0;
        return group_passes(ss, stg) ? 1 : 0;
    }
    if (ss->scope != SPEC_SCOPE_GROUP_INDEX)
        return 0;

    // A negative index accepts any group, so only stg needs testing. Otherwise the position among
    // passing groups counts: if group 0 fails and groups 1 and 2 pass, scope_id 1 selects group 2.
    unsigned first = ss->scope_id < 0 ? stg->index : 0;
    int64_t nb_matched = 0;
    for (unsigned i = first; i <= stg->index && i < s->nb_stream_groups; i++) {
        const AVStreamGroup *cand = s->stream_groups[i];
        if (!group_passes(ss, cand)) {
            if (cand == stg)
                return 0;
            continue;
        }
        if (cand == stg)
            return (ss->scope_id < 0 || ss->scope_id == nb_matched) ? 1 : 0;
        nb_matched++;
    }
    return 0;
}

int stream_matches_spec_text(const AVFormatContext *s, const AVStream *st, const char *text)
{
    StreamSpec ss;
    // A failed parse has already cleared ss, so returning without another clear leaks nothing.
    int ret = stream_spec_parse(&ss, text, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = stream_spec_match(&ss, s, st, nullptr);
    stream_spec_clear(&ss);
    return ret;
}

// Collects from opts, whose keys are "name" or "name:specifier", the entries that apply to st,
// stored under the bare name. "b:v:0" becomes "b" for the first video stream. *dst is written on
// success alone, and the caller then owns the dictionary, which stays null if nothing applied.
int select_stream_avopts(const AVDictionary *opts, enum AVCodecID, AVFormatContext *s,
                         AVStream *st, const AVCodec *codec, AVDictionary **dst,
                         AVDictionary **opts_used)
{
    AVDictionary *ret_dict = nullptr;
    // An output format marks a muxing context, so encoder options are wanted; without one the
    // stream is being read. av_opt_find requires all the given flags on an option, including the
    // media flag added below.
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const AVClass *cc = avcodec_get_class();

    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_iterate(opts, t))) {
        const char *colon = std::strchr(t->key, ':');
        if (colon) {
            // The first colon ends the name, so the specifier may hold colons of its own. A
            // malformed specifier aborts the whole selection, even if the option is meant for
            // another stream.
            int r = stream_matches_spec_text(s, st, colon + 1);
            if (r < 0) {
                av_dict_free(&ret_dict);
                return r;
            }
            if (!r)
                continue;
        }
        std::string key = colon ? std::string(t->key, static_cast<size_t>(colon - t->key)) : std::string(t->key);
        // Points into key, so it must not be used beyond this loop turn; av_dict_set stores its
        // own copy.
        const char *taken_as = nullptr;
        const AVClass *priv = codec ? codec->priv_class : nullptr;
        // Without a codec the name cannot be checked against private options, so it is accepted as
        // it stands. The last branch handles names with a media letter in front: "vb" on a video
        // stream is taken as "b".
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (priv && av_opt_find(&priv, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            taken_as = key.c_str();
        else if (prefix && key[0] == prefix &&
                 av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            taken_as = key.c_str() + 1;
        if (!taken_as)
            continue;
        // Flags 0 replace an existing entry, so the later of two matching options wins.
        int r = av_dict_set(&ret_dict, taken_as, t->value, 0);
        // The full key with its specifier is recorded, which is the form remove_dict_keys needs to
        // strike it from the original options.
        if (r >= 0 && opts_used)
            r = av_dict_set(opts_used, t->key, "", 0);
        if (r < 0) {
            av_dict_free(&ret_dict);
            return r;
        }
    }
    *dst = ret_dict;
    return 0;
}

// On success *dst is an array with one dictionary per stream, in stream order, and the caller
// frees both the dictionaries and the array. With no streams the result is 0 and a null array.
int probe_avopts_per_stream(AVFormatContext *s, const AVDictionary *opts, AVDictionary ***dst)
{
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;
    auto **per_stream = static_cast<AVDictionary **>(av_calloc(s->nb_streams, sizeof(AVDictionary *)));
    if (!per_stream)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        int ret = select_stream_avopts(opts, s->streams[i]->codecpar->codec_id, s, s->streams[i],
                                       nullptr, &per_stream[i], nullptr);
        if (ret < 0) {
            // Entry i needs no freeing, because select_stream_avopts leaves its output untouched
            // on failure.
            for (unsigned j = 0; j < i; j++)
                av_dict_free(&per_stream[j]);
            av_freep(&per_stream);
            return ret;
        }
    }
    *dst = per_stream;
    return 0;
}

void remove_dict_keys(AVDictionary **dict, const AVDictionary *keys)
{
    const AVDictionaryEntry *t = nullptr;
    // Setting a null value deletes the entry. AV_DICT_MATCH_CASE keeps keys that differ only in
    // case apart. The two dictionaries must be distinct, since keys is being iterated.
    while ((t = av_dict_iterate(keys, t)))
        av_dict_set(dict, t->key, nullptr, AV_DICT_MATCH_CASE);
}

int check_lib_opts_consumed(const AVDictionary *dict)
{
    // Whatever is still in the dictionary counts as not consumed, and the first such entry is
    // enough to fail.
    const AVDictionaryEntry *t = av_dict_iterate(dict, nullptr);
    if (t) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

void log_dictionary(void *logctx, const AVDictionary *dict, const char *title, const char *indent,
                    int level)
{
    if (!dict)
        return;
    av_log(logctx, level, "%s%s:\n", indent, title);
    const AVDictionaryEntry *tag = nullptr;
    while ((tag = av_dict_iterate(dict, tag))) {
        av_log(logctx, level, "%s  %-16s: ", indent, tag->key);
        const char *p = tag->value;
        while (*p) {
            // The value is cut at backspace, line feed, vertical tab, form feed and carriage
            // return, which would upset the layout. At most 255 characters of each piece are
            // printed.
            size_t len = std::strcspn(p, "\x08\x0a\x0b\x0c\x0d");
            av_log(logctx, level, "%.*s", static_cast<int>(len > 255 ? 255 : len), p);
            p += len;
            if (*p == '\r')
                av_log(logctx, level, " ");
            // The empty key pads the new line to the value column, so a multi-line value stays
            // aligned. A carriage return became a space above, and the other control characters
            // are dropped.
            if (*p == '\n')
                av_log(logctx, level, "\n%s  %-16s: ", indent, "");
            if (*p)
                p++;
        }
        av_log(logctx, level, "\n");
    }
}
