// Small platform layer of the command-line core: the process's command line
// in UTF-8, the environment, UTF-8 paths and the running executable's path.
// On Windows these go through the wide-character interfaces; elsewhere the
// command line, environment and paths are already byte strings.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool utf8_valid(std::string_view text);

// UTF-8 to UTF-16; false (out unchanged) on malformed input.
bool utf8_to_utf16(std::string_view in, std::u16string &out);

// UTF-16 to UTF-8; false on unpaired surrogates.
bool utf16_to_utf8(std::u16string_view in, std::string &out);

// The process's arguments in UTF-8 as the platform splits its command line.
// False when the platform keeps no separate command line (POSIX: argv is
// already the process's bytes) or it cannot be converted.
bool command_line_utf8(std::vector<std::string> &args);

// Value of an environment variable; false when absent. errno is EINVAL when
// the name or the value is not well-formed UTF-8.
bool getenv_utf8(const char *name, std::string &value);

// Path form handed to the wide-character open functions: an absolute path of
// more than 259 UTF-16 units gets the extended-length prefix ("\\?\", or
// "\\?\UNC\" for a network path); a path already carrying "\\?\", "\??\" or
// "\\.\" stays as it is.
std::u16string extended_length_path(std::u16string_view absolute_path);

// Opens a UTF-8 path (refusing malformed UTF-8 with EINVAL); null with errno set.
FILE *fopen_utf8(const char *path, const char *mode);

// Full path of the running executable in UTF-8 with '/' separators; "" when unknown.
std::string executable_path();

} // namespace vd
