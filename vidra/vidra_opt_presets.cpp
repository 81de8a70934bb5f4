// vidra: -apre/-vpre/-spre/-fpre preset files (key=value lines applied as
// options of the group, nested at most two deep).
#define VD_SOURCE_PATH "clikit/vidra_opt_presets"
#include "vidra/vidra_opt_internal.h"

#include <cstring>
#include <string>

namespace {

// Moves every entry of *from into *to (keys already in *to are kept).
int move_dict(AVDictionary **to, AVDictionary **from)
{
    int ret = av_dict_copy(to, *from, AV_DICT_DONT_OVERWRITE);
    av_dict_free(from);
    return ret;
}

// One "key=value" line; 0 or AVERROR(EINVAL).
int apply_preset_line(FileOptionContext *o, const char *path, const std::string &line)
{
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= line.size()) {
        av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", path, line.c_str());
        return AVERROR(EINVAL);
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    av_log(nullptr, AV_LOG_DEBUG, "vdpreset[%s]: set '%s' = '%s'\n", path, key.c_str(),
           value.c_str());

    const char *opt = key.c_str();
    if (key == "acodec")
        opt = "codec:a";
    else if (key == "vcodec")
        opt = "codec:v";
    else if (key == "scodec")
        opt = "codec:s";
    else if (key == "dcodec")
        opt = "codec:d";

    // A preset configures the file being opened: rows whose handlers work on
    // the program-wide group (complex filtergraphs, the SDP file) have no
    // such group here, so they are not parsed as options.
    int ret = AVERROR_OPTION_NOT_FOUND;
    if (!option_acts_on_global_group(find_option_entry(vidra_options, opt)))
        ret = parse_option(o, opt, value.c_str());
    // Unknown keys go to the libraries' option classes through the table's
    // passthrough row, into the core's scratch dictionaries.
    if (ret < 0)
        ret = route_avoption(nullptr, opt, value.c_str());
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
               path, line.c_str(), key.c_str(), value.c_str());
        return AVERROR(EINVAL);
    }
    if ((ret = move_dict(&o->group->codec_opts, &lib_codec_opts)) < 0 ||
        (ret = move_dict(&o->group->format_opts, &lib_format_opts)) < 0)
        return ret;
    av_dict_free(&lib_scale_opts);
    av_dict_free(&lib_resample_opts);
    return 0;
}

// Reads the lines of an open preset file; 0 or AVERROR(EINVAL).
int apply_preset_file(FileOptionContext *o, FILE *f, const char *path)
{
    char line[1000];
    while (std::fgets(line, sizeof(line), f)) {
        size_t len = std::strlen(line);
        bool complete = len && line[len - 1] == '\n';
        if (!complete && !std::feof(f)) {
            // A line longer than the buffer would otherwise be read as two.
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", path, line);
            return AVERROR(EINVAL);
        }
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        std::string text(line, len - (complete ? 1 : 0));
        if (!text.empty() && text.back() == '\r')
            text.pop_back();  // files written on Windows
        int ret = apply_preset_line(o, path, text);
        if (ret < 0)
            return ret;
    }
    return 0;
}

} // namespace

int opt_preset(void *optctx, const char *opt, const char *arg)
{
    FileOptionContext *o = static_cast<FileOptionContext *>(optctx);
    if (o->preset_depth > 2) {
        av_log(nullptr, AV_LOG_ERROR, "too deep recursion\n");
        return AVERROR(EINVAL);
    }

    const char *codec_name = nullptr;
    for (int i = 0; i < o->codec.nb_opt; i++) {
        const char *spec = o->codec.opt[i].specifier;
        if (spec[0] == opt[0] && !spec[1]) {
            codec_name = o->codec.opt[i].u.str;
            break;
        }
    }

    char filename[1000];
    FILE *f = find_preset_file(filename, sizeof(filename), arg, *opt == 'f', codec_name);
    if (!f) {
        if (!std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")))
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        return AVERROR(ENOENT);
    }

    o->preset_depth++;
    int ret = apply_preset_file(o, f, filename);
    o->preset_depth--;
    std::fclose(f);
    return ret;
}
