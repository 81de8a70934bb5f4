// vidra: the settings of an encoded output stream: the encoder node and
// record, the encoder options (-pre preset files, statistics writers,
// -enc_time_base), the video, audio and subtitle settings (frame rates,
// -pix_fmt choice, matrices, rate-control overrides, two-pass logs,
// frame-rate mode, channels, sample format) and the binding to the stream's
// source.
#include "clikit/platform.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"
#include "vidra/vidra_sched.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns per-stream command-line options into a registered, configured encoder and links it between
// its source and the muxer. encoder_register has to run first, because the later steps reach the
// codec context through ost->enc and the scheduler through ost->sch_idx_enc. encoder_options_setup
// then resets EncSetupState and applies the codec options, after which encoder_common_settings and
// encoder_type_settings add to the same context. encoder_bind_source comes last: for video and
// audio it turns the finished context and state into the description of what a filtergraph must
// deliver. Steps that can fail return a negative AVERROR code.
#define VD_SOURCE_PATH "clikit/vidra_mux_init_enc"

#ifndef VIDRA_PRESET_DATADIR
// Last of the three folders that preset_apply searches; a build can define its own path before
// this point.
#define VIDRA_PRESET_DATADIR "/usr/local/share/kanvo"
#endif

namespace {

// Whole-number parse of text[0..) up to a separator; false when no digits.
bool read_long(const char *&p, long long *out)
{
    // Base 10 with strtoll's usual leniency: leading blanks and a sign are accepted. On success p
    // moves to the first character after the number, so for "12,34" it ends on the comma; on
    // failure p stays where it was.
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE)
        return false;
    *out = v;
    p = end;
    return true;
}

// Fills exactly 64 entries of dest, which the caller must have allocated. Each number but the last
// must be followed directly by a comma, so "8,16,19" fails at coeff 2, where the text ends
// instead.
int parse_matrix_coeffs(void *logctx, uint16_t *dest, const char *str)
{
    const char *p = str;
    for (int i = 0;; i++) {
        long long v;
        if (!read_long(p, &v)) {
            av_log(logctx, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", str, i);
            return AVERROR(EINVAL);
        }
        // The lower bound keeps zero out of the matrix and the upper bound is the largest
        // uint16_t, so the cast below cannot truncate.
        if (v < 1 || v > 65535) {
            av_log(logctx, AV_LOG_FATAL, "Matrix coefficient %lld out of range 1..65535 in \"%s\" at coeff %d\n",
                   v, str, i);
            return AVERROR(EINVAL);
        }
        dest[i] = uint16_t(v);
        // Leaves before the comma check, because the 64th coefficient has no separator after it.
        if (i == 63)
            break;
        if (*p != ',') {
            av_log(logctx, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", str, i);
            return AVERROR(EINVAL);
        }
        p++;
    }
    return 0;
}

// Parses into a fresh buffer and swaps it in only when the whole text was valid, so a syntax error
// leaves the matrix already in *dst untouched. Afterwards *dst owns the new buffer and the old one
// is freed.
int set_matrix(void *logctx, uint16_t **dst, const char *value)
{
    auto *m = static_cast<uint16_t *>(av_mallocz(sizeof(uint16_t) * 64));
    if (!m)
        return AVERROR(ENOMEM);
    int ret = parse_matrix_coeffs(logctx, m, value);
    if (ret < 0) {
        av_free(m);
        return ret;
    }
    av_free(*dst);
    *dst = m;
    return 0;
}

// Parses "start,end,q" triples separated by '/'. For "0,99,20/100,199,-50", frames 0 to 99 get
// qscale 20 with factor 1.0, and frames 100 to 199 get qscale 0 with factor 0.5. Entries are
// written from index 0, replacing what the context held.
int parse_rc_override(void *logctx, AVCodecContext *ctx, const char *value)
{
    const char *p = value;
    int count = 0;
    for (; p;) {
        long long start, end, q;
        // The copy s walks through the triple while p stays at its start, which is where the
        // search for the next '/' begins.
        const char *s = p;
        // The && chain stops at the first part that fails, so end and q may be unset; the test
        // below looks at them only when ok is true.
        bool ok = read_long(s, &start) && *s == ',' && (++s, read_long(s, &end)) && *s == ',' &&
                  (++s, read_long(s, &q));
        if (!ok || start < INT_MIN || start > INT_MAX || end < INT_MIN || end > INT_MAX || q < INT_MIN ||
            q > INT_MAX) {
            av_log(logctx, AV_LOG_FATAL, "error parsing rc_override\n");
            return AVERROR(EINVAL);
        }
        // The result goes to a separate pointer because a failed reallocation leaves the old array
        // alive, and ctx must keep pointing to it.
        void *grown = av_realloc_array(ctx->rc_override, size_t(count) + 1, sizeof(RcOverride));
        if (!grown) {
            av_log(logctx, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return AVERROR(ENOMEM);
        }
        ctx->rc_override = static_cast<RcOverride *>(grown);
        RcOverride &o = ctx->rc_override[count];
        o.start_frame = int(start);
        o.end_frame = int(end);
        // A positive q is a fixed quantizer; zero or a negative one is a quality factor in
        // hundredths, so -50 becomes 0.5.
        if (q > 0) {
            o.qscale = int(q);
            o.quality_factor = 1.0f;
        } else {
            o.qscale = 0;
            o.quality_factor = float(-q) / 100.0f;
        }
        count++;
        // Updated with every entry so that the count matches the filled part of the array even if
        // a later triple fails to parse.
        ctx->rc_override_count = count;
        // A null result ends the loop after the last triple. A trailing '/' leaves p on an empty
        // string, which the next round rejects as an error.
        p = strchr(p, '/');
        if (p)
            p++;
    }
    return 0;
}

// Reads key=value lines into the dictionary without overwriting.
int preset_read(void *logctx, FILE *f, const char *name, AVDictionary **opts)
{
    // The whole file is read before any line is split, so a line that crosses the 4096-byte read
    // boundary needs no special handling.
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        content.append(buf, n);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = pos;
        // A NUL byte ends a line just as a newline does. The last line needs no terminator: pos
        // then lands past the size and the outer loop stops.
        while (end < content.size() && content[end] != '\n' && content[end] != '\0')
            end++;
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        // Drops the carriage return of CRLF files, which would otherwise become part of the value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first '=' only, so "params=a=b" gives the key "params" and the value
        // "a=b". Blanks around either part are kept.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            av_log(logctx, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
            av_log(logctx, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", name);
            return AVERROR(EINVAL);
        }
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Options already in the dictionary win over the preset, and within one file the first
        // line for a key wins over later ones.
        int ret = av_dict_set(opts, key.c_str(), value.c_str(), AV_DICT_DONT_OVERWRITE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

} // namespace

// Searches KANVO_DATADIR, then .kanvo under HOME, then the built-in folder. In each one the
// encoder-specific file is tried before the general one: encoder "libx264" with preset "fast"
// looks for libx264-fast.avpreset and then fast.avpreset. The first file that opens is used alone;
// presets are not merged across folders.
int preset_apply(void *logctx, const char *preset_name, const char *encoder_name,
                 AVDictionary **encoder_opts)
{
    FILE *f = nullptr;
    // Starts as ENOENT so that a rejected name, or paths that were all too long to try, still give
    // a meaningful error. Otherwise the errno of the last failed open is returned.
    int open_err = ENOENT;
    // A name used for lookup stays inside the preset folders.
    const bool name_ok = preset_name[0] && preset_name[0] != '.' && !strchr(preset_name, '/');
    if (name_ok) {
        std::string bases[3];
        bool present[3] = {false, false, false};
        present[0] = vd::getenv_utf8("KANVO_DATADIR", bases[0]) && !bases[0].empty();
        present[1] = vd::getenv_utf8("HOME", bases[1]) && !bases[1].empty();
        bases[2] = VIDRA_PRESET_DATADIR;
        present[2] = true;
        for (int i = 0; i < 3 && !f; i++) {
            if (!present[i])
                continue;
            const char *suffix = i == 1 ? "/.kanvo" : "";
            char path[1000];
            int len = snprintf(path, sizeof(path), "%s%s/%s-%s.avpreset", bases[i].c_str(), suffix,
                               encoder_name, preset_name);
            // A path that does not fit the buffer is skipped, since a truncated one would name a
            // different file.
            if (len > 0 && size_t(len) < sizeof(path)) {
                f = vd::fopen_utf8(path, "r");
                if (!f)
                    open_err = errno;
            }
            // Without this exit the second open would overwrite the handle just obtained.
            if (f)
                break;
            len = snprintf(path, sizeof(path), "%s%s/%s.avpreset", bases[i].c_str(), suffix, preset_name);
            if (len > 0 && size_t(len) < sizeof(path)) {
                f = vd::fopen_utf8(path, "r");
                if (!f)
                    open_err = errno;
            }
        }
    }
    if (!f) {
        av_log(logctx, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset_name);
        return AVERROR(open_err ? open_err : ENOENT);
    }
    int ret = preset_read(logctx, f, preset_name, encoder_opts);
    fclose(f);
    return ret;
}

// Returns the target when the encoder lists it or has no list at all. Otherwise it tries the
// opposite byte order of the requested name, and then the closest listed format. AV_PIX_FMT_NONE
// means that no candidate was found.
enum AVPixelFormat choose_pixel_fmt(void *logctx, const AVCodec *codec, enum AVPixelFormat target,
                                    const char *requested_name, const enum AVPixelFormat *list)
{
    if (!list || list[0] == AV_PIX_FMT_NONE)
        return target;
    auto in_list = [&](AVPixelFormat f) {
        for (const AVPixelFormat *p = list; *p != AV_PIX_FMT_NONE; p++)
            if (*p == f)
                return true;
        return false;
    };
    if (in_list(target))
        return target;

    const char *canon = av_get_pix_fmt_name(target);
    const size_t clen = canon ? strlen(canon) : 0;
    // Applies only when the user's name differs from the canonical one, that is, when the byte
    // order was left open. "yuv420p10" resolves to "yuv420p10le" on a little-endian machine, so
    // "yuv420p10be" is tried next. A user who wrote the suffix skips this step and falls through
    // to the general search.
    if (requested_name && canon && strcmp(requested_name, canon) && clen > 2 &&
        (!strcmp(canon + clen - 2, "le") || !strcmp(canon + clen - 2, "be"))) {
        char swapped[64];
        snprintf(swapped, sizeof(swapped), "%s%ce", requested_name, canon[clen - 2] == 'l' ? 'b' : 'l');
        const AVPixelFormat alt = av_get_pix_fmt(swapped);
        if (alt != AV_PIX_FMT_NONE && in_list(alt)) {
            av_log(logctx, AV_LOG_VERBOSE, "Mapping pixel format %s->%s\n", requested_name, swapped);
            return alt;
        }
    }

    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(target);
    // Formats with an even number of components, 2 or 4, carry alpha; those with 1 or 3 do not.
    // The flag makes the search count the loss of alpha against a candidate.
    const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (const AVPixelFormat *p = list; *p != AV_PIX_FMT_NONE; p++) {
        // Keeps a running winner: best starts as NONE and each listed format is compared with the
        // winner so far.
        best = av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
        if (*p == target)
            return target;
    }
    if (best != AV_PIX_FMT_NONE)
        av_log(logctx, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               canon ? canon : "none", codec ? codec->name : "?", av_get_pix_fmt_name(best));
    return best;
}

// Resolves FPS_MODE_AUTO to a concrete mode and passes an explicit mode through unchanged. The
// return value is either a mode or a negative error, so the caller has to test for an error before
// storing it.
int fps_mode_decide(void *logctx, const FpsModeInput &in)
{
    int mode = in.mode;
    // A fixed or capped frame rate needs constant-rate output, so only AUTO and the two CFR modes
    // may be combined with one.
    if (in.have_rate && mode != FPS_MODE_AUTO && mode != FPS_MODE_CFR && mode != FPS_MODE_CFR_FROM_FIRST) {
        av_log(logctx, AV_LOG_FATAL,
               "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is "
               "contradictory.\n");
        return AVERROR(EINVAL);
    }
    // A requested rate comes first and forces CFR. Without one the container decides: a format
    // flagged for variable frame rate gets VFR, or PASSTHROUGH if it also stores no timestamps,
    // and one without that flag gets CFR. "avi" is matched by name ahead of the flags.
    if (mode == FPS_MODE_AUTO) {
        if (in.have_rate)
            mode = FPS_MODE_CFR;
        else if (in.format_name && !strcmp(in.format_name, "avi"))
            mode = FPS_MODE_VFR;
        else if (in.format_flags & AVFMT_VARIABLE_FPS)
            mode = (in.format_flags & AVFMT_NOTIMESTAMPS) ? FPS_MODE_PASSTHROUGH : FPS_MODE_VFR;
        else
            mode = FPS_MODE_CFR;
        // Reached only from AUTO, so an explicit CFR stays plain CFR. A stream without an input
        // has a count of 0 and qualifies only through copyts.
        if (mode == FPS_MODE_CFR &&
            ((in.input_nb_streams == 1 && in.input_user_offset == 0) || in.copyts))
            mode = FPS_MODE_CFR_FROM_FIRST;
    }
    return mode;
}

// The scheduler registration comes first because encoder_create needs the index it returns. That
// index also has to be in place before encoder_bind_source builds its links.
int encoder_register(OutputFile *of, OutputStream *ost, const AVCodec *enc)
{
    const int is_sub = ost->type == AVMEDIA_TYPE_SUBTITLE;
    // Subtitle encoders are registered without an open callback.
    int ret = sched_register_encoder(of->sch, encoder_task, ost, is_sub ? nullptr : encoder_open);
    if (ret < 0)
        return ret;
    ost->sch_idx_enc = ret;
    ret = encoder_create(&ost->enc, enc, of->sch, ost->sch_idx_enc, ost);
    if (ret < 0)
        return ret;
    // Appends the encoder name to the existing log name; snprintf cuts it off at the end of the
    // buffer if it is too long.
    const size_t len = strlen(ost->log_name);
    snprintf(ost->log_name + len, sizeof(ost->log_name) - len, "/%s", enc->name);
    return 0;
}

// Gathers options in order of priority: the user's codec options go into the dictionary first and
// the preset then fills the gaps. Only after that is the dictionary applied to the codec context.
// The state is reset on entry, so type settings must not be written to it before this call.
int encoder_options_setup(OutputFile *of, FileOptionContext *o, OutputStream *ost,
                          AVDictionary **encoder_opts, EncSetupState *state)
{
    AVFormatContext *oc = of->fc;
    AVStream *st = ost->st;
    AVCodecContext *ctx = ost->enc->enc_ctx;
    const AVCodec *enc = ctx->codec;
    int ret;

    *state = EncSetupState{};
    state->autoscale = 1;
    // The global sync option is the starting value; video_settings may replace it with a
    // per-stream one.
    state->fps_mode = opt_video_sync_method;

    ret = select_stream_avopts(o->group->codec_opts, enc->id, oc, st, enc, encoder_opts,
                               &of->codec_opts_consumed);
    if (ret < 0)
        return ret;

    const char *preset = nullptr;
    opt_match_per_stream_str(ost, &o->pre, oc, st, &preset);
    if (preset && (ret = preset_apply(ost, preset, enc->name, encoder_opts)) < 0)
        return ret;

    if (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO) {
        struct {
            const SpecValueList *path, *fmt;
            StatsWriter **w;
            int pre;
        } writers[] = {
            {&o->stats_enc_pre, &o->stats_enc_pre_fmt, &ost->stats_enc_pre, 1},
            {&o->stats_enc_post, &o->stats_enc_post_fmt, &ost->stats_enc_post, 0},
            {&o->stats_mux_pre, &o->stats_mux_pre_fmt, &ost->stats, 0},
        };
        for (auto &w : writers) {
            // The default format is used unless the stream has its own, and that is looked up only
            // when a path was given. No path means no writer.
            const char *path = nullptr, *fmt = "{fidx} {sidx} {n} {t}";
            opt_match_per_stream_str(ost, w.path, oc, st, &path);
            if (!path)
                continue;
            opt_match_per_stream_str(ost, w.fmt, oc, st, &fmt);
            *w.w = static_cast<StatsWriter *>(av_mallocz(sizeof(StatsWriter)));
            if (!*w.w)
                return AVERROR(ENOMEM);
            // The writer is attached to the stream before it is initialised, so on failure the
            // stream still holds it and nothing is freed here.
            ret = stats_writer_init(ost, *w.w, w.pre, path, fmt);
            if (ret < 0)
                return ret;
        }
    }

    const char *enc_tb = nullptr;
    opt_match_per_stream_str(ost, &o->enc_time_base, oc, st, &enc_tb);
    if (enc_tb) {
        if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
            av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        } else if (!strcmp(enc_tb, "demux")) {
            // A denominator of 0 marks a symbolic time base whose numerator says where to take it
            // from. It cannot clash with a typed ratio, because those are rejected below when the
            // denominator is less than 1.
            state->enc_tb = AVRational{ENC_TB_FROM_DEMUXER, 0};
        } else if (!strcmp(enc_tb, "filter")) {
            state->enc_tb = AVRational{ENC_TB_FROM_FILTER, 0};
        } else {
            AVRational q;
            if (av_parse_ratio(&q, enc_tb, INT_MAX, 0, nullptr) < 0) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", enc_tb);
                return AVERROR(EINVAL);
            }
            if (q.den < 1) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", enc_tb);
                return AVERROR(EINVAL);
            }
            if (q.num < 0) {
                av_log(ost, AV_LOG_WARNING, "-enc_time_base -1 is deprecated, use -enc_time_base demux\n");
                // The old numeric form "-1" parses as -1/1. When the numerator equals one of the
                // symbolic codes, zeroing the denominator gives the same marker as the keyword
                // form.
                if (q.num == ENC_TB_FROM_DEMUXER || q.num == ENC_TB_FROM_FILTER)
                    q.den = 0;
            }
            state->enc_tb = q;
        }
    }

    // Has to be read before the dictionary is applied, because av_opt_set_dict2 removes the
    // entries it consumes. filter_options later passes the value on to the filtergraph.
    state->threads_given = av_dict_get(*encoder_opts, "threads", nullptr, 0) != nullptr;
    if (state->threads_given)
        state->threads = atoi(av_dict_get(*encoder_opts, "threads", nullptr, 0)->value);
    ret = av_opt_set_dict2(ctx, encoder_opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error applying encoder options: %s\n", vd::err_text(ret).c_str());
        return ret;
    }
    // What is still in the dictionary was not recognised by the encoder context or its private
    // options.
    ret = check_lib_opts_consumed(*encoder_opts);
    if (ret < 0)
        return ret;
    // Zero lets libavcodec pick the thread count; the context's own default would be a single
    // thread.
    if (!state->threads_given)
        ctx->thread_count = 0;
    return 0;
}

// Has to follow encoder_options_setup, since it reads the bitexact flag that the applied options
// may have set.
void encoder_common_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    AVFormatContext *oc = of->fc;
    if (!ost->bitexact)
        ost->bitexact = !!(ctx->flags & AV_CODEC_FLAG_BITEXACT);
    // Bitexact output leaves out the library version, so the tag does not change from one
    // libavcodec build to another. An "encoder" tag already in the metadata is kept.
    std::string tag = ost->bitexact ? std::string("Lavc ") : std::string(LIBAVCODEC_IDENT " ");
    tag += ctx->codec->name;
    av_dict_set(&ost->st->metadata, "encoder", tag.c_str(), AV_DICT_DONT_OVERWRITE);
    ctx->codec_tag = ost->st->codecpar->codec_tag;

    // -1 stands for not given, so 0 remains a valid quality. The scale is converted to lambda
    // units: 2.5 times 118 gives 295.
    double qscale = -1;
    opt_match_per_stream_dbl(ost, &o->q, oc, ost->st, &qscale);
    if (qscale >= 0) {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = int(FF_QP2LAMBDA * qscale);
    }
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

namespace {

// Fills the context for video and settles the frame-rate mode. The frame-rate checks come before
// fps_mode_decide, which only sees whether some rate was set, not which option set it.
int video_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost, EncSetupState *state)
{
    AVFormatContext *oc = of->fc;
    AVStream *st = ost->st;
    AVCodecContext *ctx = ost->enc->enc_ctx;
    int ret;

    const char *fpsmax = nullptr;
    opt_match_per_stream_str(ost, &o->fpsmax, oc, st, &fpsmax);
    if (fpsmax && av_parse_video_rate(&ost->fps_cap, fpsmax) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", fpsmax);
        return AVERROR(EINVAL);
    }
    if (ost->frame_rate.num && ost->fps_cap.num) {
        av_log(ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return AVERROR(EINVAL);
    }

    const char *size = nullptr;
    opt_match_per_stream_str(ost, &o->s, oc, st, &size);
    if (size && av_parse_video_size(&ctx->width, &ctx->height, size) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
        return AVERROR(EINVAL);
    }

    const char *pix = nullptr;
    opt_match_per_stream_str(ost, &o->pix_fmt, oc, st, &pix);
    // A leading '+' forbids automatic conversion to another format. A bare "+" names no format:
    // pix_fmt stays unset and filter_options then puts no format limit on the graph.
    if (pix && *pix == '+') {
        state->pix_fmt_kept = 1;
        pix++;
    }
    if (pix && *pix) {
        const AVPixelFormat f = av_get_pix_fmt(pix);
        if (f == AV_PIX_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", pix);
            return AVERROR(EINVAL);
        }
        const void *list = nullptr;
        int nb = 0;
        // Queried without a context, so the list covers what the codec supports in general,
        // independent of the settings made so far.
        ret = avcodec_get_supported_config(nullptr, ctx->codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &nb);
        if (ret < 0)
            return ret;
        const AVPixelFormat chosen =
            choose_pixel_fmt(ost, ctx->codec, f, pix, static_cast<const AVPixelFormat *>(list));
        if (chosen == AV_PIX_FMT_NONE)
            return AVERROR(EINVAL);
        ctx->pix_fmt = chosen;
    }

    struct {
        const SpecValueList *sol;
        uint16_t **dst;
    } matrices[] = {
        {&o->intra_matrix, &ctx->intra_matrix},
        {&o->chroma_intra_matrix, &ctx->chroma_intra_matrix},
        {&o->inter_matrix, &ctx->inter_matrix},
    };
    for (auto &m : matrices) {
        const char *v = nullptr;
        opt_match_per_stream_str(ost, m.sol, oc, st, &v);
        if (v && (ret = set_matrix(ost, m.dst, v)) < 0)
            return ret;
    }

    const char *rco = nullptr;
    opt_match_per_stream_str(ost, &o->rc_override, oc, st, &rco);
    if (rco && (ret = parse_rc_override(ost, ctx, rco)) < 0)
        return ret;

    int do_pass = 0;
    opt_match_per_stream_int(ost, &o->pass, oc, st, &do_pass);
    // The value is a bit mask: 1 is the first pass, 2 the second, and 3 sets both flags.
    if (do_pass & 1)
        ctx->flags |= AV_CODEC_FLAG_PASS1;
    if (do_pass & 2)
        ctx->flags |= AV_CODEC_FLAG_PASS2;
    const char *plf = nullptr;
    opt_match_per_stream_str(ost, &o->passlogfile, oc, st, &plf);
    if (plf) {
        // The old prefix is released before it is replaced; the stream owns the copy.
        av_freep(&ost->passlog_prefix);
        ost->passlog_prefix = av_strdup(plf);
        if (!ost->passlog_prefix)
            return AVERROR(ENOMEM);
    }
    if (do_pass) {
        // Numbers the log by the stream's position across all output files, taking the current
        // stream to be the last one added to its own file. With earlier files of 2 and 1 streams,
        // the second stream of the third file gets 1 + 3 = 4, hence "vidra2pass-4.log". Both
        // passes need the same output layout to arrive at the same name.
        int global_index = of->nb_streams - 1;
        for (int i = 0; i < nb_output_files && i < of->index; i++)
            global_index += output_files[i]->nb_streams;
        char logname[1024];
        const int len = snprintf(logname, sizeof(logname), "%s-%d.log",
                                 ost->passlog_prefix ? ost->passlog_prefix : "vidra2pass", global_index);
        if (len < 0 || size_t(len) >= sizeof(logname)) {
            av_log(ost, AV_LOG_FATAL, "Two-pass log file name too long\n");
            return AVERROR(EINVAL);
        }
        const char *name = ctx->codec->name;
        // These encoders handle their statistics file themselves and only need its name. A name
        // the user has already set through the encoder's own option is left alone.
        if (!strcmp(name, "libx264") || !strcmp(name, "libvvenc") || !strcmp(name, "libx265")) {
            const char *opt = strcmp(name, "libx265") ? "stats" : "x265-stats";
            if (av_opt_is_set_to_default_by_name(ctx, opt, AV_OPT_SEARCH_CHILDREN) > 0)
                av_opt_set(ctx, opt, logname, AV_OPT_SEARCH_CHILDREN);
        } else {
            // With pass 3 the old log has to be read before the block below opens the same file
            // with "wb", which empties it.
            if (ctx->flags & AV_CODEC_FLAG_PASS2) {
                char *logbuffer = read_whole_file(logname);
                if (!logbuffer) {
                    av_log(ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logname);
                    return AVERROR(EIO);
                }
                ctx->stats_in = logbuffer;
            }
            if (ctx->flags & AV_CODEC_FLAG_PASS1) {
                FILE *f = vd::fopen_utf8(logname, "wb");
                if (!f) {
                    // Saved at once, because the logging call may change errno before it is
                    // returned.
                    const int err = errno;
                    av_log(ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n",
                           logname, strerror(err));
                    return AVERROR(err);
                }
                ost->logfile = f;
            }
        }
    }
    ost->enc_first_pass = !!(ctx->flags & AV_CODEC_FLAG_PASS1);

    opt_match_per_stream_int(ost, &o->force_fps, oc, st, &ost->force_fps);
    int top = -1;
    opt_match_per_stream_int(ost, &o->top, oc, st, &top);
    if (top >= 0) {
        av_log(ost, AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
        ost->top_field_first = top;
    }

    const char *fps_mode = nullptr;
    opt_match_per_stream_str(ost, &o->fps_mode, oc, st, &fps_mode);
    if (fps_mode) {
        ret = parse_and_set_vsync(fps_mode, &state->fps_mode, of->index, ost->index, 0);
        if (ret < 0)
            return ret;
    }
    // Taken before the mode is decided, and true whether the drop mode came from the global option
    // or the per-stream one.
    const int explicit_drop = state->fps_mode == FPS_MODE_DROP;
    FpsModeInput in{};
    in.mode = state->fps_mode;
    in.have_rate = ost->frame_rate.num || ost->fps_cap.num;
    in.format_name = oc->oformat->name;
    in.format_flags = oc->oformat->flags;
    // A stream with no input, such as one fed by a complex filtergraph, reports 0 here.
    in.input_nb_streams = ost->ist ? ost->ist->file->nb_streams : 0;
    in.input_user_offset = ost->ist ? ost->ist->file->user_offset : 0;
    in.copyts = opt_copyts;
    ret = fps_mode_decide(ost, in);
    if (ret < 0)
        return ret;
    state->fps_mode = ret;
    if (explicit_drop)
        ost->ts_drop = 1;

    opt_match_per_stream_int(ost, &o->autoscale, oc, st, &state->autoscale);
    return 0;
}

// Options that are not given leave the context as the codec options set it. The layout is handled
// after the channel count, so when both are present the layout replaces the count.
int audio_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost)
{
    AVFormatContext *oc = of->fc;
    AVStream *st = ost->st;
    AVCodecContext *ctx = ost->enc->enc_ctx;

    int channels = 0;
    opt_match_per_stream_int(ost, &o->ac, oc, st, &channels);
    if (channels) {
        // Releases what the old layout may hold before the fields are overwritten. The order stays
        // unspecified because a bare count does not say which speakers are meant.
        av_channel_layout_uninit(&ctx->ch_layout);
        ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        ctx->ch_layout.nb_channels = channels;
    }
    const char *layout = nullptr;
    opt_match_per_stream_str(ost, &o->channel_layout, oc, st, &layout);
    if (layout) {
        av_channel_layout_uninit(&ctx->ch_layout);
        if (av_channel_layout_from_string(&ctx->ch_layout, layout) < 0) {
            av_log(ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
            return AVERROR(EINVAL);
        }
    }
    const char *sfmt = nullptr;
    opt_match_per_stream_str(ost, &o->sample_fmt, oc, st, &sfmt);
    if (sfmt) {
        ctx->sample_fmt = av_get_sample_fmt(sfmt);
        if (ctx->sample_fmt == AV_SAMPLE_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", sfmt);
            return AVERROR(EINVAL);
        }
    }
    opt_match_per_stream_int(ost, &o->ar, oc, st, &ctx->sample_rate);
    opt_match_per_stream_str(ost, &o->apad, oc, st, &ost->apad);
    return 0;
}

// Subtitles take no filtergraph, so text cannot be turned into bitmaps or the reverse on the way
// to the encoder; a mismatch is refused here.
int subtitle_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    const char *size = nullptr;
    opt_match_per_stream_str(ost, &o->s, of->fc, ost->st, &size);
    if (size && av_parse_video_size(&ctx->width, &ctx->height, size) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
        return AVERROR(EINVAL);
    }
    if (ost->ist) {
        const AVCodecDescriptor *in = avcodec_descriptor_get(ost->ist->params->codec_id);
        const AVCodecDescriptor *out = avcodec_descriptor_get(ctx->codec_id);
        const int in_kind = in ? in->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
        const int out_kind = out ? out->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
        // Both kinds must be known to reject a pair. A codec without a descriptor, or with neither
        // property, gives 0 and passes.
        if (in_kind && out_kind && in_kind != out_kind) {
            av_log(ost, AV_LOG_ERROR,
                   "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// What the stream's filtergraph output is asked to deliver.
// The encoder's list of supported values of one kind, or null when it takes
// anything (or the query fails).
template <typename T> const T *supported_list(const AVCodecContext *ctx, AVCodecConfig what)
{
    const void *out = nullptr;
    int n = 0;
    // The cast is unchecked, so T has to match the element type of the list asked for; enum lists
    // are read as int. The list belongs to the library and must not be freed.
    if (avcodec_get_supported_config(ctx, ctx->codec, what, 0, &out, &n) < 0)
        return nullptr;
    return static_cast<const T *>(out);
}

// Collects the encoder's wishes for the graph: a value fixed by the user goes into the single
// field, otherwise the encoder's list narrows the choice. The result points into the caller's name
// buffer and into the codec context, so both must outlive it.
FilterOutputSettings filter_options(OutputFile *of, FileOptionContext *o, OutputStream *ost, const ViewSelection *vs,
                                    const EncSetupState *state, char *name, size_t name_size)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    const AVCodec *codec = ctx->codec;
    const AVCodecParameters *src = ost->ist ? ost->ist->params : nullptr;
    FilterOutputSettings f{};
    snprintf(name, name_size, "#%d:%d", of->index, ost->index);
    f.name = name;
    f.flags = (state->pix_fmt_kept ? OFILTER_FLAG_DISABLE_CONVERT : 0) |
              (av_get_exact_bits_per_sample(ctx->codec_id) == 24 ? OFILTER_FLAG_24BIT_SAMPLES : 0) |
              (state->autoscale ? OFILTER_FLAG_SCALE : 0);
    // -1 means no fixed format, for pixel and sample formats alike.
    f.format = -1;
    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        // With '+' and no format name neither field is set, so the graph's own format reaches the
        // encoder unconverted.
        if (ctx->pix_fmt != AV_PIX_FMT_NONE)
            f.format = ctx->pix_fmt;
        else if (!state->pix_fmt_kept)
            f.formats = supported_list<int>(ctx, AV_CODEC_CONFIG_PIX_FORMAT);
        // A forced frame rate skips the encoder's list, so the rate is not moved to a listed one.
        if (!ost->force_fps)
            f.frame_rates = supported_list<AVRational>(ctx, AV_CODEC_CONFIG_FRAME_RATE);
        f.width = ctx->width;
        f.height = ctx->height;
        // -colorspace/-color_range given for the stream fix the value;
        // otherwise the encoder's lists limit what the graph delivers.
        f.color_space = ctx->colorspace;
        f.color_range = ctx->color_range;
        f.alpha_mode = ctx->alpha_mode;
        f.color_spaces = supported_list<int>(ctx, AV_CODEC_CONFIG_COLOR_SPACE);
        f.color_ranges = supported_list<int>(ctx, AV_CODEC_CONFIG_COLOR_RANGE);
        f.alpha_modes = supported_list<int>(ctx, AV_CODEC_CONFIG_ALPHA_MODE);
        f.fps_mode = state->fps_mode;
        f.frame_rate = ost->frame_rate;
        f.max_frame_rate = ost->fps_cap;
    } else {
        f.format = ctx->sample_fmt != AV_SAMPLE_FMT_NONE ? int(ctx->sample_fmt) : -1;
        if (f.format < 0)
            f.formats = supported_list<int>(ctx, AV_CODEC_CONFIG_SAMPLE_FORMAT);
        f.sample_rate = ctx->sample_rate;
        if (!f.sample_rate)
            f.sample_rates = supported_list<int>(ctx, AV_CODEC_CONFIG_SAMPLE_RATE);
        // -ac / -ch_layout; a count alone takes the first listed layout with
        // that many channels.
        f.channels = ctx->ch_layout.nb_channels;
        if (f.channels)
            f.ch_layout = &ctx->ch_layout;
        f.ch_layouts = supported_list<AVChannelLayout>(ctx, AV_CODEC_CONFIG_CHANNEL_LAYOUT);
    }
    f.enc = codec;
    (void)src;
    f.enc_tb = state->enc_tb;
    f.ts_offset = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    f.trim_start_us = of->start_time;        // -ss, AV_NOPTS_VALUE = none
    f.trim_duration_us = of->recording_time; // -t/-to, INT64_MAX = none
    if (o && o->group) {
        f.sws_opts = o->group->scale_opts;
        f.swr_opts = o->group->resample_opts;
    }
    // -1 marks that the user gave no thread count, which keeps it apart from an explicit 0.
    f.nb_threads = state->threads_given ? state->threads : -1;
    if (vs)
        f.vs = *vs;
    return f;
}

int encoder_bind_filter_output(OutputFile *of, FileOptionContext *o, OutputStream *ost, OutputFilter *ofilter,
                               const ViewSelection *vs, const EncSetupState *state)
{
    // Holds labels such as "#0:1". It lives on the stack, so the pointer in f is valid only until
    // this function returns.
    char name[16];
    const FilterOutputSettings f = filter_options(of, o, ost, vs, state, name, sizeof(name));
    int ret = output_filter_bind_stream(ofilter, unsigned(ost->sch_idx_enc), &f);
    if (ret < 0)
        return ret;
    ost->filter = ofilter;
    return 0;
}

// Gives the stream a filtergraph of its own with a single output, unlike the function above, which
// attaches to an output of a graph that already exists. desc is heap memory from
// encoder_bind_source and is not touched here after the call.
int encoder_bind_simple_graph(OutputFile *of, FileOptionContext *o, OutputStream *ost, char *desc,
                              const ViewSelection *vs, const EncSetupState *state)
{
    char name[16];
    const FilterOutputSettings f = filter_options(of, o, ost, vs, state, name, sizeof(name));
    int ret = filtergraph_create_simple(&ost->simple_graph, ost->ist, desc, of->sch,
                                        unsigned(ost->sch_idx_enc), &f);
    if (ret < 0)
        return ret;
    ost->filter = filtergraph_output(ost->simple_graph, 0);
    return 0;
}

} // namespace

// Only the video branch writes to state; the other types keep the defaults from
// encoder_options_setup. Types without settings of their own succeed unchanged.
int encoder_type_settings(OutputFile *of, FileOptionContext *o, OutputStream *ost, EncSetupState *state)
{
    switch (ost->type) {
    case AVMEDIA_TYPE_VIDEO: return video_settings(of, o, ost, state);
    case AVMEDIA_TYPE_AUDIO: return audio_settings(of, o, ost);
    case AVMEDIA_TYPE_SUBTITLE: return subtitle_settings(of, o, ost);
    default: return 0;
    }
}

// Connects both sides of the encoder. Video and audio always pass through a filtergraph, either
// the given complex output or a simple graph built here, while other types are linked straight
// from the input stream. The filter branches receive the encoder's index instead of a link made
// here.
int encoder_bind_source(OutputFile *of, FileOptionContext *o, OutputStream *ost, OutputFilter *ofilter,
                        const ViewSelection *vs, const EncSetupState *state)
{
    int ret;
    const SchNodeRef enc_node = sch_enc(uint32_t(ost->sch_idx_enc));
    if (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO) {
        const char *filters = nullptr, *filter_script = nullptr;
        opt_match_per_stream_str(ost, &o->filter, of->fc, ost->st, &filters);
        opt_match_per_stream_str(ost, &o->filter_script, of->fc, ost->st, &filter_script);
        if (ofilter) {
            if (filters || filter_script) {
                av_log(ost, AV_LOG_ERROR,
                       "%s '%s' was specified for a stream fed from a complex filtergraph. Simple and "
                       "complex filtering cannot be used together for the same stream.\n",
                       filters ? "Filtergraph" : "Filtergraph script", filters ? filters : filter_script);
                return AVERROR(EINVAL);
            }
            ret = encoder_bind_filter_output(of, o, ost, ofilter, vs, state);
        } else {
            if (filters && filter_script) {
                av_log(ost, AV_LOG_ERROR, "Both -filter and -filter_script set\n");
                return AVERROR(EINVAL);
            }
            char *desc = nullptr;
            if (filter_script) {
                desc = read_whole_file(filter_script);
                if (!desc) {
                    av_log(ost, AV_LOG_ERROR, "Error reading the filter script '%s'\n", filter_script);
                    return AVERROR(EINVAL);
                }
            } else {
                // Without a filter the pass-through "null" or "anull" is used, so format
                // conversion to suit the encoder still has a graph to run in. The text is copied
                // so that desc is heap memory on both branches.
                desc = av_strdup(filters ? filters : ost->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
                if (!desc)
                    return AVERROR(ENOMEM);
            }
            ret = encoder_bind_simple_graph(of, o, ost, desc, vs, state);
        }
        if (ret < 0)
            return ret;
    } else {
        SchNodeRef src{};
        ret = input_stream_use(ost->ist, 1, vs, &src);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
            return ret;
        }
        ost->sch_idx_src = int(src.idx);
        ret = sched_link(of->sch, src, enc_node);
        if (ret < 0)
            return ret;
    }
    // Runs for every type once the source side has succeeded, and joins the encoder's output to
    // its stream in the muxer.
    return sched_link(of->sch, enc_node, sch_mux_stream(unsigned(of->sch_idx), unsigned(ost->sch_idx)));
}

