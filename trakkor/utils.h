// Small helpers of the extractor: fatal errors and file names.
#pragma once

#include <string>

// Thrown by exit_with_error once the message is printed; the program's entry
// point catches it, so that every owner on the way (the open GPX document
// among them) is released before the process ends with `status`.
struct ExitRequest {
    int status;
};

// Prints the formatted message and a line end to standard error and ends
// the program with exit status -1.
[[noreturn]] void exit_with_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void exit_not_implemented();

// 1 when the file system reports the path, else 0.
int file_exists(const char *path);
// The part after the last path separator, or the whole path.
const char *file_name(const char *path);
// The name with its extension `old_ext` (compared ignoring case) replaced by
// `new_ext`; false when the name has no "." or another extension.
bool filename_from_filename(const char *name, const char *old_ext, const char *new_ext, std::string *out);
