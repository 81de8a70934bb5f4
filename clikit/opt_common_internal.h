// Pieces of the common options that the tests reach directly.
#pragma once

#include <string>

namespace vd {

// The argument with the password of every "scheme://user:password@" replaced
// by "***", as the report echoes the command line.
std::string mask_url_passwords(const char *arg);

// One line of the library versions: compiled-against triple, then the
// run-time version split into major, minor and micro.
std::string library_version_line(const char *indent, const char *name, int major, int minor,
                                 int micro, unsigned runtime_version);

// The banner's configuration check against a given build configuration:
// warns once per process, then names every library that differs.
void print_library_configs(const char *indent, const char *build_configuration);

} // namespace vd
