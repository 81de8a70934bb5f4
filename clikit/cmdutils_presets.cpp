// The UTF-8 argument vector, environment and path helpers, preset files and
// small helpers of the command-line core.
#define VD_SOURCE_PATH "clikit/cmdutils"
#include "clikit/cmdutils.h"
#include "clikit/platform.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Where users are asked to send files with an odd display matrix.
constexpr const char *kSampleUploadSite = "https://upload.media-suite.org/";
constexpr const char *kDevelopersList = "media-suite-devel@lists.media-suite.org";

// The process's UTF-8 argument vector: one block with the pointer array
// (count + 1 entries) followed by the strings. Built once, never freed.
int cached_argc = 0;
// Stays null until build_cached_argv succeeds; build_utf8_argv reads null as the order to leave
// the caller's vector alone.
char **cached_argv = nullptr;
std::once_flag cached_argv_once;

// Packs the UTF-8 arguments into one block and sets the cached variables last, so a failed lookup
// or allocation leaves them as they were.
void build_cached_argv()
{
    std::vector<std::string> args;
    if (!vd::command_line_utf8(args) || args.empty())
        return;
    // With 8-byte pointers, the arguments "a" and "bc" need 3 * 8 = 24 bytes of pointers and 2 + 3
    // bytes of text, 29 in all.
    size_t pointers = (args.size() + 1) * sizeof(char *);
    size_t total = pointers;
    for (const std::string &a : args)
        total += a.size() + 1;
    auto *block = static_cast<uint8_t *>(av_mallocz(total));
    if (!block)
        return;
    auto **vec = reinterpret_cast<char **>(block);
    char *text = reinterpret_cast<char *>(block + pointers);
    for (size_t i = 0; i < args.size(); i++) {
        std::memcpy(text, args[i].c_str(), args[i].size() + 1);
        vec[i] = text;
        text += args[i].size() + 1;
    }
    vec[args.size()] = nullptr;
    cached_argc = static_cast<int>(args.size());
    cached_argv = vec;
}

// Formats a candidate path into buf; false when it does not fit (a cut path
// would name another file).
bool format_path(char *buf, size_t size, const char *fmt, const char *a, const char *b,
                 const char *c, const char *d = nullptr)
{
    int n = d ? std::snprintf(buf, size, fmt, a, b, c, d) : std::snprintf(buf, size, fmt, a, b, c);
    // snprintf returns the length of the uncut text without its terminator, so n == size is
    // already one byte too long.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

// Replaces the caller's count and vector with the cached ones, or keeps both when the build
// failed. The strings belong to the cache and must not be freed.
void build_utf8_argv(int *argc, char ***argv)
{
    std::call_once(cached_argv_once, build_cached_argv);
    if (cached_argv) {
        *argc = cached_argc;
        *argv = cached_argv;
    }
}

// Returns a copy that the caller releases with av_free. Null means unset or out of memory; only
// the latter sets errno to ENOMEM here.
char *read_env_utf8(const char *name)
{
    std::string value;
    if (!vd::getenv_utf8(name, value))
        return nullptr;
    char *r = av_strdup(value.c_str());
    if (!r)
        errno = ENOMEM;
    return r;
}

FILE *open_utf8_path(const char *path, const char *mode)
{
    return vd::fopen_utf8(path, mode);
}

FILE *open_utf8_path_read(const char *path)
{
    return open_utf8_path(path, "r");
}

FILE *find_preset_file(char *buf, size_t size, const char *preset_name, int is_path,
                       const char *codec_name)
{
    if (!buf || !size)
        return nullptr;
    buf[0] = '\0';
    if (is_path) {
        if (std::strlen(preset_name) >= size) {
            av_strlcpy(buf, preset_name, size);
            errno = ENAMETOOLONG;
            return nullptr;
        }
        av_strlcpy(buf, preset_name, size);
        return open_utf8_path_read(buf);
    }

    char *datadir = read_env_utf8("VIDRA_DATADIR");
    char *home = read_env_utf8("HOME");
    std::string exe_base = vd::executable_path();
    for (char &c : exe_base)
        if (c == '\\')
            c = '/';
    size_t slash = exe_base.rfind('/');
    if (slash == std::string::npos)
        exe_base.clear();
    else
        exe_base = exe_base.substr(0, slash) + "/vdpresets";

    const char *bases[3] = {datadir, home, exe_base.empty() ? nullptr : exe_base.c_str()};
    const char *subdirs[3] = {"", "/.vidra", ""};
    FILE *f = nullptr;
    for (int i = 0; i < 3 && !f; i++) {
        if (!bases[i])
            continue;
        if (format_path(buf, size, "%s%s/%s.vdpreset", bases[i], subdirs[i], preset_name))
            f = open_utf8_path_read(buf);
        // The plain name goes first in each folder: codec "abc" with preset "slow" tries
        // slow.vdpreset, then abc-slow.vdpreset.
        if (!f && codec_name &&
            format_path(buf, size, "%s%s/%s-%s.vdpreset", bases[i], subdirs[i], codec_name,
                        preset_name))
            f = open_utf8_path_read(buf);
    }
    av_free(datadir);
    av_free(home);
    return f;
}

// Returns the content as a terminated string for the caller to av_free, or null on failure. Only a
// failed open is logged here.
char *read_whole_file(const char *path)
{
    AVIOContext *pb = nullptr;
    int ret = avio_open(&pb, path, AVIO_FLAG_READ);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    ret = avio_read_to_bprint(pb, &bp, SIZE_MAX);
    avio_closep(&pb);
    // An incomplete buffer means that memory ran out while it grew, so the cut text is dropped.
    if (ret < 0 || !av_bprint_is_complete(&bp)) {
        av_bprint_finalize(&bp, nullptr);
        return nullptr;
    }
    char *text = nullptr;
    if (av_bprint_finalize(&bp, &text) < 0)
        return nullptr;
    return text;
}

int read_yes_answer()
{
    int c = std::getchar();
    if (c == '\n' || c == EOF)
        return 0;
    int yes = (c == 'y' || c == 'Y');
    // Eats the rest of the line, so that the "es" of "yes" does not answer the next question.
    while (c != '\n' && c != EOF)
        c = std::getchar();
    return yes;
}

int is_ascii_alnum(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

double display_rotation_degrees(const int32_t *matrix)
{
    if (!matrix)
        return 0;
    double theta = av_display_rotation_get(matrix);
    bool odd = false;
    if (std::isnan(theta)) {
        // A singular matrix has no rotation angle.
        theta = 0;
        odd = true;
    } else {
        // The library's angle is counterclockwise, hence the sign change. The next step brings it
        // into 0 to 359: a library angle of 90 becomes -90, then 270.
        theta = -std::round(theta);
        theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
        // Up to 2 degrees off a quarter turn passes: 92 is accepted, 93 gives the warning.
        odd = std::fabs(theta - 90 * std::round(theta / 90)) > 2;
    }
    if (odd)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\n"
               "If you want to help, upload a sample of this file to %s and contact the developers "
               "at %s.\n",
               kSampleUploadSite, kDevelopersList);
    return theta;
}
