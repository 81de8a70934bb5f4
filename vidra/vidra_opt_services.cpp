// vidra: services of the option code for the file openers: codec lookup,
// the output overwrite check, the frame-rate-mode parser, view specifiers
// and the check for codec options no stream used.
#define VD_SOURCE_PATH "clikit/vidra_opt_services"
#include "vidra/vidra_opt_internal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>

// Resolves codec names, guards outputs against being overwritten, and turns mode and view strings
// into values. Failures come back as a negative AVERROR rather than ending the program, so the
// caller decides what follows. The overwrite check leans on two local helpers: one reduces a URL
// to a path, the other compares the output with the opened inputs. The remaining functions do not
// call one another and share nothing beyond the option variables.
int find_codec(void *logctx, const char *name, enum AVMediaType type, int encoder,
               const AVCodec **pcodec)
{
    const char *codec_string = encoder ? "encoder" : "decoder";
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name)
                                   : avcodec_find_decoder_by_name(name);
    if (!codec) {
        // No coder has this name, so it is tried as the name of a codec. "h264" as an encoder is
        // such a case: the descriptor gives the codec id, and the id gives the library's default
        // encoder for it.
        const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
        if (desc) {
            codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
            if (codec)
                av_log(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", codec_string,
                       codec->name, desc->name);
        }
    }
    if (!codec) {
        av_log(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", codec_string, name);
        return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
    }
    // A name can resolve to a coder of another media type, such as an audio encoder asked for on a
    // video stream. opt_recast_media lets that through; otherwise *pcodec stays unwritten.
    if (codec->type != type && !opt_recast_media) {
        av_log(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", codec_string, name);
        return AVERROR(EINVAL);
    }
    *pcodec = codec;
    return 0;
}

// ---- output overwrite check ------------------------------------------------

namespace {

// Path of a plain-file URL ("file:" removed), or null for other protocols.
const char *file_path_of(const char *url)
{
    const char *proto = avio_find_protocol_name(url);
    if (!proto || std::strcmp(proto, "file"))
        return nullptr;
    // av_strstart moves the pointer only on a match, so "file:out.mkv" gives "out.mkv" and a bare
    // "out.mkv" stays whole. The result points into the caller's string and must not be freed or
    // outlive it.
    av_strstart(url, "file:", &url);
    return url;
}

// The output names an existing file that is one of the inputs: the same URL,
// or (through another spelling, a symbolic or a hard link) the same file.
int same_as_input(const char *filename, const struct stat *out_st)
{
    for (int i = 0; i < input_files_view.count(); i++) {
        AVFormatContext *fc = input_files_view.context(i);
        if (!fc || !fc->iformat || (fc->iformat->flags & AVFMT_NOFILE))
            continue;
        if (!std::strcmp(filename, fc->url))
            return i;
        const char *in_path = file_path_of(fc->url);
        struct stat in_st {};
        // Device and inode numbers together identify a file, so two hard links compare equal
        // though their paths differ. A null out_st, meaning the output was not found on disk,
        // skips this test and leaves the URL comparison to decide.
        if (out_st && in_path && !stat(in_path, &in_st) && in_st.st_dev == out_st->st_dev &&
            in_st.st_ino == out_st->st_ino)
            return i;
    }
    return -1;
}

} // namespace

int assert_file_overwrite(const char *filename)
{
    if (opt_y && opt_n) {
        std::fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return AVERROR(EINVAL);
    }

    const char *path = file_path_of(filename);
    struct stat out_st {};
    bool exists = path && !stat(path, &out_st);

    if (!opt_y && exists) {
        // Without stdin interaction nobody can answer a prompt, so an existing file is refused
        // just as with -n.
        if (!opt_stdin || opt_n) {
            av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
            return AVERROR_EXIT;
        }
        std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", filename);
        std::fflush(stderr);
        av_log(nullptr, AV_LOG_QUIET, "%s", "");
        term_exit();
        // With the default action restored, Ctrl-C at the prompt ends the process. term_init runs
        // again only after a yes, since the other branch returns an error.
        std::signal(SIGINT, SIG_DFL);
        if (!read_yes_answer()) {
            av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
            return AVERROR_EXIT;
        }
        term_init();
    }

    // Runs under -y and after a yes too: leave to overwrite does not extend to a file that is also
    // being read as an input.
    if (path) {
        int in = same_as_input(filename, exists ? &out_st : nullptr);
        if (in >= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", filename, in);
            av_log(nullptr, AV_LOG_WARNING, "Vidra cannot edit existing files in-place.\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

int url_reads_stdin(const char *url)
{
    if (!std::strcmp(url, "-") || !std::strcmp(url, "fd:") || !std::strcmp(url, "fd:0") ||
        !std::strncmp(url, "pipe:", 5))
        return 1;
    av_strstart(url, "file:", &url);
    for (const char *path : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"})
        if (!std::strcmp(url, path))
            return 1;
    return 0;
}

// ---- frame-rate mode -------------------------------------------------------

int parse_and_set_vsync(const char *arg, int *vsync_var, int file_idx, int st_idx, int is_global)
{
    if (!av_strcasecmp(arg, "cfr")) {
        *vsync_var = FPS_MODE_CFR;
    } else if (!av_strcasecmp(arg, "vfr")) {
        *vsync_var = FPS_MODE_VFR;
    } else if (!av_strcasecmp(arg, "passthrough")) {
        *vsync_var = FPS_MODE_PASSTHROUGH;
    } else if (!av_strcasecmp(arg, "drop")) {
        av_log(nullptr, AV_LOG_WARNING, "-vsync/fps_mode drop is deprecated\n");
        *vsync_var = FPS_MODE_DROP;
    } else if (!is_global && !av_strcasecmp(arg, "auto")) {
        *vsync_var = FPS_MODE_AUTO;
    } else if (!is_global) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", arg,
               file_idx, st_idx);
        return AVERROR(EINVAL);
    }

    // For the global option, a variable still at FPS_MODE_AUTO here means that no name matched, so
    // the argument is read as a number in the old style.
    if (is_global && *vsync_var == FPS_MODE_AUTO) {
        double num = 0;
        int ret = parse_ranged_number("vsync", arg, OPT_TYPE_INTEGER, FPS_MODE_AUTO, FPS_MODE_VFR, &num);
        if (ret < 0)
            return ret;
        *vsync_var = static_cast<int>(num);
        av_log(nullptr, AV_LOG_WARNING,
               "Passing a number to -vsync is deprecated, use a string argument as described in "
               "the manual.\n");
    }
    return 0;
}

// ---- view specifiers -------------------------------------------------------

int view_specifier_parse(const char **pspec, ViewSelection *vs)
{
    // Parsing works on a local copy. *pspec moves past the specifier on success, so the caller can
    // go on with what follows, and stays put on an error. With no known prefix the result is still
    // 0 and *vs is untouched, so an unmoved *pspec is the sign that nothing was parsed.
    const char *spec = *pspec;
    char *endptr = nullptr;

    if (av_strstart(spec, "view:", &spec)) {
        if (!std::strncmp(spec, "all", 3)) {
            spec += 3;
            vs->kind = VIEW_ALL;
        } else {
            vs->kind = VIEW_BY_ID;
            // Base 0 accepts decimal, 0x hex and leading-zero octal: "view:0x10" selects ID 16. An
            // endptr that has not moved means there was no number.
            vs->value = static_cast<uint32_t>(std::strtoul(spec, &endptr, 0));
            if (endptr == spec) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid view ID: %s\n", spec);
                return AVERROR(EINVAL);
            }
            spec = endptr;
        }
    } else if (av_strstart(spec, "vidx:", &spec)) {
        vs->kind = VIEW_BY_INDEX;
        vs->value = static_cast<uint32_t>(std::strtoul(spec, &endptr, 0));
        if (endptr == spec) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid view index: %s\n", spec);
            return AVERROR(EINVAL);
        }
        spec = endptr;
    } else if (av_strstart(spec, "vpos:", &spec)) {
        vs->kind = VIEW_BY_POSITION;
        // The character after the word must not be alphanumeric, so "vpos:left:x" parses and
        // leaves ":x", while "vpos:lefty" is rejected.
        if (!std::strncmp(spec, "left", 4) && !is_ascii_alnum(static_cast<unsigned char>(spec[4]))) {
            spec += 4;
            vs->value = 1;
        } else if (!std::strncmp(spec, "right", 5) &&
                   !is_ascii_alnum(static_cast<unsigned char>(spec[5]))) {
            spec += 5;
            vs->value = 2;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", spec);
            return AVERROR(EINVAL);
        }
    } else {
        return 0;
    }
    *pspec = spec;
    return 0;
}

// ---- unused codec options --------------------------------------------------

int check_avoptions_used(const AVDictionary *opts, const AVDictionary *opts_used, void *logctx,
                         int decode)
{
    const AVClass *cclass = avcodec_get_class();
    const AVClass *fclass = avformat_get_class();
    const int flag = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
    const AVDictionaryEntry *e = nullptr;

    while ((e = av_dict_iterate(opts, e))) {
        if (av_dict_get(opts_used, e->key, nullptr, 0))
            continue;
        // The stream specifier is cut off before the lookup, "b:v" becoming "b", because the
        // option tables hold bare names.
        std::string name(e->key, std::strcspn(e->key, ":"));
        const AVOption *option = av_opt_find(&cclass, name.c_str(), nullptr, 0,
                                             AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption *foption = av_opt_find(&fclass, name.c_str(), nullptr, 0,
                                              AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        if (!option || foption)
            continue;
        // An option for the wrong direction is an error and ends the loop; one that merely went
        // unused earns a warning and the check goes on.
        if (!(option->flags & flag)) {
            av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key,
                   option->help ? option->help : "", decode ? "decoding" : "encoding");
            return AVERROR(EINVAL);
        }
        av_log(logctx, AV_LOG_WARNING,
               "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is "
               "either wrong type (e.g. a video option with no video streams) or that it is a "
               "private option of some decoder which was not actually used for any stream.\n",
               e->key, option->help ? option->help : "");
    }
    return 0;
}
