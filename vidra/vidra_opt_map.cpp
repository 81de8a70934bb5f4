// vidra: -map (stream maps of an output file) and -target (option sets of
// the VCD, SVCD, DVD and DV formats).
#define VD_SOURCE_PATH "clikit/vidra_opt_map"
#include "vidra/vidra_opt_internal.h"

#include <cstring>
#include <string>

namespace {

// Turns -map arguments into entries of the output file's stream map list, and expands -target
// names into a series of ordinary options. Both read the inputs through input_files_view, so the
// input files must already be open. A positive map appends entries, while a negative one only
// switches off entries added before it, which makes command-line order matter. Targets send some
// settings through parse_option and others through the shared library dictionaries, which are
// merged into the group and emptied at the end. The small owner type releases a parsed stream
// specifier on every return path.
struct StreamSpecOwner {
    StreamSpec ss{};
    ~StreamSpecOwner() { stream_spec_clear(&ss); }
};

// Returns a zeroed entry at the end of the list, or null without changing the count. Growing the
// array may move it, so the pointer must not be kept across another call.
StreamMap *new_stream_map(FileOptionContext *o)
{
    int n = o->nb_stream_maps;
    if (grow_zeroed_array(reinterpret_cast<void **>(&o->stream_maps), sizeof(*o->stream_maps), &n,
                          n + 1) < 0)
        return nullptr;
    o->nb_stream_maps = n;
    return &o->stream_maps[n - 1];
}

// Yields -1 when the specifier names no group by index, since 0 is a valid index.
int group_index_of(const StreamSpec &ss)
{
    return ss.scope == SPEC_SCOPE_GROUP_INDEX ? static_cast<int>(ss.scope_id) : -1;
}

// "[label]" maps: a filtergraph output, possibly named by an input stream
// reference ("[0:v:0]").
int map_label(FileOptionContext *o, const char *map)
{
    const char *c = map + 1;
    char *label = av_get_token(&c, "]");
    // Parsing must have stopped on the closing bracket; otherwise the label was never terminated.
    // The token is freed here because no map entry owns it yet.
    if (!label || *c != ']') {
        av_free(label);
        av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", map);
        return AVERROR(EINVAL);
    }
    StreamMap *m = new_stream_map(o);
    if (!m) {
        av_free(label);
        return AVERROR(ENOMEM);
    }
    // From here the map entry owns the label. The early returns below are successes: text that
    // does not parse as an input stream reference stays a plain filtergraph label.
    m->linklabel = label;
    m->group_index = -1;

    char *endptr = nullptr;
    long file_idx = std::strtol(label, &endptr, 0);
    // A reference needs a number, a colon and an existing file. "0:v:0" passes with file 0 and
    // leaves "v:0" for the specifier parser, while "out" has no digits and stays a label.
    if (endptr == label || *endptr != ':' || file_idx < 0 || file_idx >= input_files_view.count())
        return 0;
    StreamSpecOwner spec;
    if (stream_spec_parse(&spec.ss, endptr + 1, 1, nullptr) < 0)
        return 0;
    ViewSelection vs{};
    const char *rest = spec.ss.remainder ? spec.ss.remainder : "";
    if (view_specifier_parse(&rest, &vs) < 0 || *rest)
        return 0;
    m->file_index = static_cast<int>(file_idx);
    m->stream_index = spec.ss.idx;
    m->group_index = group_index_of(spec.ss);
    m->vs = vs;
    return 0;
}

} // namespace

int opt_map(void *optctx, const char *, const char *arg)
{
    FileOptionContext *o = static_cast<FileOptionContext *>(optctx);
    // Keeps the argument with its leading dash for the messages at the end.
    const char *given = arg;
    bool negative = false;
    if (*arg == '-') {
        negative = true;
        arg++;
    }
    if (*arg == '[')
        return map_label(o, arg);

    char *endptr = nullptr;
    // Base 0 also accepts hexadecimal and octal, so "0x1" is file 1 and "010" is file 8.
    long file_idx = std::strtol(arg, &endptr, 0);
    if (endptr == arg || file_idx < 0 || file_idx >= input_files_view.count()) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n",
               static_cast<int>(file_idx));
        return AVERROR(EINVAL);
    }
    // The colon is optional: "0:a" and "0a" both leave "a" as the specifier, and a bare "0" leaves
    // nothing after the index.
    const char *spec_text = *endptr == ':' ? endptr + 1 : endptr;
    StreamSpecOwner spec;
    int ret = stream_spec_parse(&spec.ss, spec_text, 1, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", spec_text);
        return ret;
    }
    ViewSelection vs{};
    // What the stream specifier does not consume is offered to the view specifier, and what is
    // left after that may only be a single "?". For "0:a?" the specifier is "a" and the rest is
    // "?".
    const char *rest = spec.ss.remainder ? spec.ss.remainder : "";
    if ((ret = view_specifier_parse(&rest, &vs)) < 0)
        return ret;
    bool allow_unused = false;
    if (*rest) {
        if (std::strcmp(rest, "?")) {
            av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
            return AVERROR(EINVAL);
        }
        allow_unused = true;
    }

    AVFormatContext *fc = input_files_view.context(static_cast<int>(file_idx));
    bool found = false;
    bool disabled = false;
    if (negative) {
        // Earlier maps of this file whose stream matches are switched off.
        found = o->nb_stream_maps > 0;
        // Label maps, maps of other files and indexes outside this file are passed over, which
        // also keeps the streams[] access in range. Matching entries are marked, not removed, so
        // the count stays the same. Success depends on an earlier map existing, not on a match:
        // after "-map 0:v", "-map -0:a" changes nothing yet succeeds.
        for (int i = 0; i < o->nb_stream_maps; i++) {
            StreamMap *m = &o->stream_maps[i];
            if (m->linklabel || m->file_index != file_idx || m->stream_index < 0 ||
                static_cast<unsigned>(m->stream_index) >= fc->nb_streams)
                continue;
            if (stream_spec_match(&spec.ss, fc, fc->streams[m->stream_index], nullptr) > 0)
                m->disabled = 1;
        }
    } else {
        for (unsigned i = 0; i < fc->nb_streams; i++) {
            if (stream_spec_match(&spec.ss, fc, fc->streams[i], nullptr) <= 0)
                continue;
            // Streams the user disabled get no entry. They are remembered so that a map matching
            // nothing else can say why it failed.
            if (input_files_view.user_discard(static_cast<int>(file_idx), static_cast<int>(i)) ==
                AVDISCARD_ALL) {
                disabled = true;
                continue;
            }
            // Each usable match gets its own entry: if "0:a" matches streams 1 and 2, two entries
            // are appended in stream order.
            StreamMap *m = new_stream_map(o);
            if (!m)
                return AVERROR(ENOMEM);
            m->file_index = static_cast<int>(file_idx);
            m->stream_index = static_cast<int>(i);
            m->group_index = group_index_of(spec.ss);
            m->vs = vs;
            found = true;
        }
    }

    if (!found) {
        // The trailing "?" turns an empty result into a success with a verbose message.
        if (allow_unused) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", given);
            return 0;
        }
        if (disabled)
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' "
                   "to the map.\n",
                   given);
        else
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the "
                   "map.\n",
                   given);
        return AVERROR(EINVAL);
    }
    return 0;
}

// ---- -target -----------------------------------------------------------------

namespace {

enum class Norm { PAL, NTSC, FILM, UNKNOWN };

// Scans the inputs in order and stops at the first video stream whose rate is recognised; other
// streams are passed over. A film rate is reported as NTSC here, so FILM comes only from an
// explicit "film-" prefix.
Norm guess_norm()
{
    for (int j = 0; j < input_files_view.count(); j++) {
        AVFormatContext *fc = input_files_view.context(j);
        for (unsigned i = 0; fc && i < fc->nb_streams; i++) {
            AVStream *st = fc->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
                continue;
            // Inverts the time base into thousandths of a frame per second, truncated: 1/25 gives
            // 25000, 1001/30000 gives 29970 and 1001/24000 gives 23976. A 1/90000 time base gives
            // 90000000 and matches nothing. The long long factor keeps the product from
            // overflowing int.
            long long fr = st->time_base.den * 1000LL / st->time_base.num;
            if (fr == 25000) {
                av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", "PAL");
                return Norm::PAL;
            }
            if (fr == 29970 || fr == 23976) {
                av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", "NTSC");
                return Norm::NTSC;
            }
        }
    }
    return Norm::UNKNOWN;
}

// Library options of the target: routed like unknown command-line options,
// then merged into the group without replacing what the user set.
int lib_opt(const char *key, const char *value)
{
    return route_avoption(nullptr, key, value);
}

} // namespace

// Picks the norm from the prefix or the inputs, applies the option set of the named format, then
// merges the library options into the output group.
int opt_target(void *optctx, const char *, const char *arg)
{
    FileOptionContext *o = static_cast<FileOptionContext *>(optctx);
    Norm norm = Norm::UNKNOWN;
    // On a match av_strstart also moves arg past the prefix, so "pal-dvd" is compared below as
    // "dvd". Without a match arg is unchanged.
    if (av_strstart(arg, "pal-", &arg))
        norm = Norm::PAL;
    else if (av_strstart(arg, "ntsc-", &arg))
        norm = Norm::NTSC;
    else if (av_strstart(arg, "film-", &arg))
        norm = Norm::FILM;
    else
        norm = guess_norm();
    if (norm == Norm::UNKNOWN) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return AVERROR(EINVAL);
    }

    // FILM differs from NTSC only in frame rate; it shares the GOP length of 18 and, because pal
    // is false, the NTSC picture sizes.
    const char *frame_rate = norm == Norm::PAL ? "25" : norm == Norm::NTSC ? "30000/1001" : "24000/1001";
    const char *gop = norm == Norm::PAL ? "15" : "18";
    bool pal = norm == Norm::PAL;
    int ret = 0;
    // Both helpers share ret: after the first failure the remaining calls do nothing, and that
    // error is what the function returns. The lists below therefore need no checks of their own.
    auto opt = [&](const char *key, const char *value) {
        if (ret >= 0)
            ret = parse_option(o, key, value);
    };
    auto lib = [&](const char *key, const char *value) {
        if (ret >= 0)
            ret = lib_opt(key, value);
    };

    if (!std::strcmp(arg, "vcd")) {
        opt("codec:v", "mpeg1video");
        opt("codec:a", "mp2");
        opt("f", "vcd");
        opt("s", pal ? "352x288" : "352x240");
        opt("r", frame_rate);
        lib("g", gop);
        // Equal average, maximum and minimum rates ask for constant bitrate, unlike svcd and dvd,
        // whose minimum is 0.
        lib("b:v", "1150000");
        lib("maxrate:v", "1150000");
        lib("minrate:v", "1150000");
        lib("bufsize:v", "327680");
        lib("b:a", "224000");
        opt("ar", "44100");
        opt("ac", "2");
        lib("packetsize", "2324");
        lib("muxrate", "1411200");
        // Lets the decoder buffer fill before the first frame is due
        // (the VCD standard's 0.44 s).
        o->muxpreload = 0.44f;
    } else if (!std::strcmp(arg, "svcd")) {
        opt("codec:v", "mpeg2video");
        opt("codec:a", "mp2");
        opt("f", "svcd");
        opt("s", pal ? "480x576" : "480x480");
        opt("r", frame_rate);
        opt("pix_fmt", "yuv420p");
        lib("g", gop);
        lib("b:v", "2040000");
        lib("maxrate:v", "2516000");
        lib("minrate:v", "0");
        lib("bufsize:v", "1835008");
        lib("scan_offset", "1");
        lib("b:a", "224000");
        opt("ar", "44100");
        lib("packetsize", "2324");
    } else if (!std::strcmp(arg, "dvd")) {
        opt("codec:v", "mpeg2video");
        opt("codec:a", "ac3");
        opt("f", "dvd");
        opt("s", pal ? "720x576" : "720x480");
        opt("r", frame_rate);
        opt("pix_fmt", "yuv420p");
        lib("g", gop);
        lib("b:v", "6000000");
        lib("maxrate:v", "9000000");
        lib("minrate:v", "0");
        lib("bufsize:v", "1835008");
        lib("packetsize", "2048");
        lib("muxrate", "10080000");
        lib("b:a", "448000");
        opt("ar", "48000");
    } else if (!std::strncmp(arg, "dv", 2)) {
        opt("f", "dv");
        opt("s", pal ? "720x576" : "720x480");
        // "dv50" uses yuv422p for every norm; otherwise PAL gets yuv420p and the other norms
        // yuv411p.
        opt("pix_fmt", !std::strncmp(arg, "dv50", 4) ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
        opt("r", frame_rate);
        opt("ar", "48000");
        opt("ac", "2");
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", arg);
        return AVERROR(EINVAL);
    }

    // Keys already in the group win, so a bitrate the user set before -target is not replaced by
    // the target's.
    if (ret >= 0)
        ret = av_dict_copy(&o->group->codec_opts, lib_codec_opts, AV_DICT_DONT_OVERWRITE);
    if (ret >= 0)
        ret = av_dict_copy(&o->group->format_opts, lib_format_opts, AV_DICT_DONT_OVERWRITE);
    // The scratch dictionaries are shared with the preset code, so they are emptied after a
    // failure too; leftovers would be merged into whichever group is handled next.
    av_dict_free(&lib_codec_opts);
    av_dict_free(&lib_format_opts);
    av_dict_free(&lib_scale_opts);
    av_dict_free(&lib_resample_opts);
    return ret;
}
