// Small helpers of the extractor: fatal errors and file names.
#include "trakkor/utils.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trakkor/mystring.h"
#include "trakkor/platform.h"

void exit_with_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // A throw, unlike std::exit, unwinds the stack and so runs the destructors of local owners.
    throw ExitRequest{-1};
}

void exit_not_implemented()
{
    exit_with_error("Work in progress. This functionality has not been implemented yet!\n");
}

// stat() also succeeds for a directory, so 1 does not promise a regular file.
int file_exists(const char *path)
{
    struct stat st {};
    return path && stat(path, &st) == 0 ? 1 : 0;
}

// The result points into `path`; "a/b/" gives an empty string.
const char *file_name(const char *path)
{
    if (!path)
        return nullptr;
    const char *sep = strrpbrk(path, path_separators);
    return sep ? sep + 1 : path;
}

bool filename_from_filename(const char *name, const char *old_ext, const char *new_ext, std::string *out)
{
    if (!name || !old_ext || !new_ext || !out)
        return false;
    const char *dot = std::strrchr(name, '.');
    if (!dot || strcasecmp(dot + 1, old_ext) != 0)
        return false;
    // The count takes in the dot: "GH010123.MP4" has it at 8, so 9 characters are kept and "gpx"
    // follows. `out` is untouched on failure.
    out->assign(name, size_t(dot - name) + 1);
    out->append(new_ext);
    return true;
}
