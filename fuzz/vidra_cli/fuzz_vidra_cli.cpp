// libFuzzer target: the first byte picks one of vidra's option-text parsers,
// the rest is its text (hardware device specifications through a creator
// that makes no device, view specifiers, -map against an in-memory input,
// -streamid, and a preset file).
#include "clikit/opt_common.h"
#include "vidra/vidra_hw_internal.h"
#include "vidra/vidra_opt_internal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int fake_create(AVBufferRef **ref, AVHWDeviceType, const char *, AVDictionary *, int)
{
    *ref = av_buffer_alloc(1);
    return *ref ? 0 : AVERROR(ENOMEM);
}

int fake_derive(AVBufferRef **ref, AVHWDeviceType, AVBufferRef *, int)
{
    *ref = av_buffer_alloc(1);
    return *ref ? 0 : AVERROR(ENOMEM);
}

AVFormatContext *input = nullptr;
int one() { return 1; }
AVFormatContext *the_input(int) { return input; }
int no_discard(int, int) { return AVDISCARD_NONE; }

void silent_log(void *, int, const char *, va_list) {}

// Presets may set the log level or install another log callback (version,
// buildconf, h and report do): the log is made silent again after every
// input, or every later input would log at their level.
void silence_log()
{
    av_log_set_callback(silent_log);
    av_log_set_level(AV_LOG_QUIET);
}

void setup()
{
    silence_log();
    // Files the options write or look for stay in a folder of their own.
    static char dir[] = "/tmp/fuzz_vidra_cli_XXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0)
        setenv("HOME", dir, 1);
    unsetenv("VIDRA_DATADIR");
    hwdev_set_creators(fake_create, fake_derive);
    input = avformat_alloc_context();
    const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO,
                                 AVMEDIA_TYPE_SUBTITLE};
    for (AVMediaType t : types)
        avformat_new_stream(input, nullptr)->codecpar->codec_type = t;
    input_files_view = {one, the_input, no_discard};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const int which = data[0] % 4;
    if (which != 3)
        text = text.c_str();  // command-line arguments end at a NUL

    ParsedGroup group{};
    FileOptionContext o;
    file_option_context_init(&o, &group);
    switch (which) {
    case 0:
        hwdev_create_from_spec(text.c_str(), nullptr);
        hwdev_release_all();
        break;
    case 1: {
        ViewSelection vs{};
        const char *p = text.c_str();
        if (view_specifier_parse(&p, &vs) == 0 && (p < text.c_str() || p > text.c_str() + text.size()))
            __builtin_trap();
        parse_option(&o, "map", text.c_str());
        break;
    }
    case 2:
        parse_option(&o, "streamid", text.c_str());
        parse_option(&o, "target", text.c_str());
        break;
    case 3: {
        // Preset lines may name files and URLs (-progress, -fpre ...): keep
        // them to plain names in the working folder.
        if (text.find('/') != std::string::npos || text.find("fd:") != std::string::npos ||
            text.find("pipe:") != std::string::npos)
            break;
        char path[] = "/tmp/fuzz_vidra_preset_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            break;
        (void)!write(fd, text.data(), text.size());
        close(fd);
        parse_option(&o, "fpre", path);
        unlink(path);
        break;
    }
    }
    file_option_context_release(&o);
    av_dict_free(&group.codec_opts);
    av_dict_free(&group.format_opts);
    free_lib_opts();
    silence_log();
    return 0;
}
