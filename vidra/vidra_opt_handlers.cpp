// vidra: handlers of the option table's function rows (aliases, global
// settings, filtergraphs, statistics, -streamid, -timestamp, -target).
#define VD_SOURCE_PATH "clikit/vidra_opt_handlers"
#include "vidra/vidra_opt_internal.h"
#include "vidra/vidra_sched.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

// Implements option handlers that either feed a canonical spelling back through the option table,
// store a value in the current file's or global group's context, or replace a program-wide
// setting. Aliases go through parse_option, which looks the name up in vidra_options again, so the
// canonical row does the real work. The void pointer carries no type: a handler casts it to the
// file or global context by convention, and the caller must pass the matching kind. Failures come
// back as negative AVERROR codes, and owned strings are duplicated before the old state is
// touched.
int parse_option(void *optctx, const char *opt, const char *arg)
{
    int ret = parse_one_option(optctx, opt, arg, vidra_options);
    // Positive results are folded into 0, so handlers can return this value directly and test it
    // with either < 0 or >= 0.
    return ret < 0 ? ret : 0;
}

namespace {

FileOptionContext *file_ctx(void *optctx) { return static_cast<FileOptionContext *>(optctx); }
GlobalOptionContext *global_ctx(void *optctx) { return static_cast<GlobalOptionContext *>(optctx); }

// Appends an owned copy of text to a counted array. The count is published only after the new slot
// is filled, so a failed allocation leaves the caller's count as it was. With a count of 2, n
// grows to 3 and the copy lands in slot 2.
int append_string(char ***array, int *count, const char *text)
{
    char *copy = av_strdup(text);
    if (!copy)
        return AVERROR(ENOMEM);
    int n = *count;
    int ret = grow_zeroed_array(reinterpret_cast<void **>(array), sizeof(**array), &n, n + 1);
    if (ret < 0) {
        av_free(copy);
        return ret;
    }
    (*array)[n - 1] = copy;
    *count = n;
    return 0;
}

// Replaces a program-wide string with a copy of text.
int replace_string(char **slot, const char *text)
{
    // The copy is made before the old string is freed, so running out of memory keeps the previous
    // setting.
    char *copy = av_strdup(text);
    if (!copy)
        return AVERROR(ENOMEM);
    av_free(*slot);
    *slot = copy;
    return 0;
}

} // namespace

// ---- aliases that parse their canonical option ----------------------------

int opt_video_codec(void *o, const char *, const char *arg) { return parse_option(o, "codec:v", arg); }
int opt_audio_codec(void *o, const char *, const char *arg) { return parse_option(o, "codec:a", arg); }
int opt_subtitle_codec(void *o, const char *, const char *arg) { return parse_option(o, "codec:s", arg); }
int opt_data_codec(void *o, const char *, const char *arg) { return parse_option(o, "codec:d", arg); }
int opt_video_frames(void *o, const char *, const char *arg) { return parse_option(o, "frames:v", arg); }
int opt_audio_frames(void *o, const char *, const char *arg) { return parse_option(o, "frames:a", arg); }
int opt_data_frames(void *o, const char *, const char *arg) { return parse_option(o, "frames:d", arg); }
int opt_video_filters(void *o, const char *, const char *arg) { return parse_option(o, "filter:v", arg); }
int opt_audio_filters(void *o, const char *, const char *arg) { return parse_option(o, "filter:a", arg); }
int opt_audio_qscale(void *o, const char *, const char *arg) { return parse_option(o, "q:a", arg); }

// vtag, atag, stag: "tag:" and the first letter.
int opt_old2new(void *o, const char *opt, const char *arg)
{
    // The first letter moves behind the colon: "vtag" gives "tag" + ":" + "v", that is "tag:v".
    std::string name = std::string(opt + 1) + ":" + opt[0];
    return parse_option(o, name.c_str(), arg);
}

int opt_qscale(void *o, const char *opt, const char *arg)
{
    if (!std::strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return parse_option(o, "q:v", arg);
    }
    // Skips the six letters of "qscale" and keeps the stream specifier, so "qscale:a" becomes
    // "q:a". The bare name was handled above, where it falls back to video.
    std::string name = std::string("q") + (opt + 6);
    return parse_option(o, name.c_str(), arg);
}

// Writes straight into the group's codec options instead of going back through the table. "ab" is
// stored as "b:a" and a bare "b" as "b:v"; a name that already has a specifier is used as the key
// unchanged. A later value for the same key replaces the earlier one.
int opt_bitrate(void *optctx, const char *opt, const char *arg)
{
    FileOptionContext *o = file_ctx(optctx);
    const char *key = opt;
    if (!std::strcmp(opt, "ab")) {
        key = "b:a";
    } else if (!std::strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        key = "b:v";
    }
    return av_dict_set(&o->group->codec_opts, key, arg, 0);
}

// Works like opt_bitrate: a bare "profile" is taken as video with a warning, and other spellings
// become the key as they are.
int opt_profile(void *optctx, const char *opt, const char *arg)
{
    FileOptionContext *o = file_ctx(optctx);
    const char *key = opt;
    if (!std::strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING,
               "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        key = "profile:v";
    }
    return av_dict_set(&o->group->codec_opts, key, arg, 0);
}

// Stores the timecode twice: as global metadata, and as the gop_timecode codec option. The codec
// option is set only if the metadata was accepted.
int opt_timecode(void *optctx, const char *, const char *arg)
{
    FileOptionContext *o = file_ctx(optctx);
    std::string tc = std::string("timecode=") + arg;
    int ret = parse_option(o, "metadata:g", tc.c_str());
    if (ret >= 0)
        ret = av_dict_set(&o->group->codec_opts, "gop_timecode", arg, 0);
    return ret;
}

int opt_recording_timestamp(void *optctx, const char *opt, const char *arg)
{
    int64_t recording_timestamp = 0;
    // The last argument 0 asks for a date rather than a duration, so the result is microseconds
    // since the epoch, divided down to seconds below.
    int ret = av_parse_time(&recording_timestamp, arg, 0);
    if (ret < 0)
        return AVERROR(EINVAL);
    time_t secs = static_cast<time_t>(recording_timestamp / 1000000);
    struct tm time {};
    char buf[128];
    // The time is broken down in UTC, so the text does not depend on the local time zone. strftime
    // returns 0 when the result does not fit, which is treated as an error.
    if (!gmtime_r(&secs, &time) ||
        !std::strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &time))
        return AVERROR(EINVAL);
    ret = parse_option(optctx, "metadata", buf);
    av_log(nullptr, AV_LOG_WARNING,
           "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return ret;
}

// Splits "index:value" at the first colon and stores both halves as text: "0:256" gives key "0"
// and value "256". Repeating an index replaces its value.
int opt_streamid(void *optctx, const char *opt, const char *arg)
{
    FileOptionContext *o = file_ctx(optctx);
    // The stored text must be the whole argument: a cut value would name
    // another stream id.
    char idx_str[16];
    // Leaves room for the terminator, so at most 15 characters are accepted and the copy below
    // cannot truncate.
    if (std::strlen(arg) >= sizeof(idx_str)) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return AVERROR(EINVAL);
    }
    av_strlcpy(idx_str, arg, sizeof(idx_str));
    char *p = std::strchr(idx_str, ':');
    if (!p) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return AVERROR(EINVAL);
    }
    *p++ = '\0';
    return av_dict_set(&o->streamid, idx_str, p, 0);
}

int opt_attach(void *optctx, const char *, const char *arg)
{
    FileOptionContext *o = file_ctx(optctx);
    return append_string(&o->attachments, &o->nb_attachments, arg);
}

// ---- global settings -------------------------------------------------------

int opt_filter_complex(void *optctx, const char *, const char *arg)
{
    GlobalOptionContext *go = global_ctx(optctx);
    return append_string(&go->filtergraphs, &go->nb_filtergraphs, arg);
}

// Reads a graph description from a file and appends it to the same list as opt_filter_complex. The
// buffer itself goes into the array without another copy, so it is freed here only when the array
// cannot grow.
int opt_filter_complex_script(void *optctx, const char *opt, const char *arg)
{
    GlobalOptionContext *go = global_ctx(optctx);
    char *graph = read_whole_file(arg);
    if (!graph)
        return AVERROR(EINVAL);
    av_log(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", opt, arg);
    int n = go->nb_filtergraphs;
    int ret = grow_zeroed_array(reinterpret_cast<void **>(&go->filtergraphs),
                                sizeof(*go->filtergraphs), &n, n + 1);
    if (ret < 0) {
        av_free(graph);
        return ret;
    }
    go->filtergraphs[n - 1] = graph;
    go->nb_filtergraphs = n;
    return 0;
}

// Recognises global rows by comparing handler addresses. Preset files use this to avoid handing a
// FileOptionContext to a handler that casts to GlobalOptionContext. A new handler here that calls
// global_ctx must be added to the comparison, or a preset line could make it write through the
// wrong type.
bool option_acts_on_global_group(const OptionEntry *row)
{
    if (!row || !row->name || row->type != OPT_TYPE_FUNC)
        return false;
    OptionHandler h = row->u.func_arg;
    return h == opt_filter_complex || h == opt_filter_complex_script || h == opt_sdp_file;
}

int opt_filter_threads(void *, const char *, const char *arg)
{
    return replace_string(&opt_filter_nbthreads, arg);
}

int opt_sdp_file(void *optctx, const char *, const char *arg)
{
    return sched_set_sdp_path(global_ctx(optctx)->sch, arg);
}

int opt_progress(void *, const char *, const char *arg)
{
    // A lone dash means standard output, which the I/O layer spells "pipe:".
    if (!std::strcmp(arg, "-"))
        arg = "pipe:";
    AVIOContext *avio = nullptr;
    int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg,
               vd::err_text(ret).c_str());
        return ret;
    }
    // The earlier progress output is closed only once the new one is open, so a bad URL leaves the
    // current one in place.
    avio_closep(&opt_progress_avio);
    opt_progress_avio = avio;
    return 0;
}

int opt_set_stats_period(void *, const char *, const char *arg)
{
    int64_t user_stats_period = 0;
    // The last argument 1 selects duration syntax, giving microseconds: "0.5" becomes 500000. Zero
    // and negative periods are refused before the setting changes.
    int ret = av_parse_time(&user_stats_period, arg, 1);
    if (ret < 0)
        return ret;
    if (user_stats_period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    opt_stats_period = user_stats_period;
    av_log(nullptr, AV_LOG_INFO, "vidra stats and -progress period set to %s.\n", arg);
    return 0;
}

int opt_vstats(void *, const char *, const char *)
{
    time_t today2 = std::time(nullptr);
    struct tm today {};
    if (!localtime_r(&today2, &today)) {
        // errno is saved first because logging may overwrite it.
        int err = errno;
        av_log(nullptr, AV_LOG_FATAL, "Unable to get current time: %s\n", std::strerror(err));
        return AVERROR(err);
    }
    char filename[40];
    // Names the log after the local time of day, so 09:05:07 gives "vstats_090507.log". The buffer
    // may be local because opt_vstats_file stores a copy.
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min,
             today.tm_sec);
    return opt_vstats_file(nullptr, nullptr, filename);
}

int opt_vstats_file(void *, const char *, const char *arg)
{
    return replace_string(&opt_vstats_filename, arg);
}

int opt_set_abort_on(void *, const char *, const char *arg)
{
    // A small option table made only for the flag parser. The constants share the unit "flags"
    // with the first entry, which lets their names be used in its value, as in
    // "empty_output+empty_output_stream". The empty last entry ends the table, and a new flag
    // needs its own constant before it.
    static const AVOption opts[] = {
        {.name = "abort_on", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_FLAGS,
         .default_val = {.i64 = 0}, .min = static_cast<double>(INT64_MIN),
         .max = static_cast<double>(INT64_MAX), .flags = 0, .unit = "flags"},
        {.name = "empty_output", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_CONST,
         .default_val = {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT}, .min = 0, .max = 0, .flags = 0,
         .unit = "flags"},
        {.name = "empty_output_stream", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_CONST,
         .default_val = {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM}, .min = 0, .max = 0, .flags = 0,
         .unit = "flags"},
        {},
    };
    static const AVClass cls = vd::make_av_class("", opts);
    // The option API expects an object whose first member is an AVClass pointer; the address of
    // this pointer serves as one.
    const AVClass *pclass = &cls;
    return av_opt_eval_flags(&pclass, &opts[0], arg, &opt_abort_on);
}

int opt_timelimit(void *, const char *opt, const char *)
{
    // Only warns and returns success, so command lines that carry the option still run.
    av_log(nullptr, AV_LOG_WARNING, "-%s not implemented on this OS\n", opt);
    return 0;
}

int opt_adrift_threshold(void *, const char *opt, const char *)
{
    av_log(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
    return 0;
}

int opt_qphist(void *, const char *opt, const char *)
{
    av_log(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
    return 0;
}

int opt_vsync(void *, const char *, const char *arg)
{
    av_log(nullptr, AV_LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
    return parse_and_set_vsync(arg, &opt_video_sync_method, -1, -1, 1);
}

int show_hwaccels(void *, const char *, const char *)
{
    std::printf("Hardware acceleration methods:\n");
    // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    enum AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        std::printf("%s\n", av_hwdevice_get_type_name(type));
    std::printf("\n");
    return 0;
}
