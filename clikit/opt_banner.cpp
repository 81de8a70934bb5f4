// How the media tools identify themselves: the banner, -version, -buildconf
// and the licence notice.
#include "clikit/opt_common.h"
#include "clikit/opt_common_internal.h"

#include "suite_buildinfo.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints the identification texts through av_log, so the installed log callback decides where they
// go. The start-up banner uses the current callback and respects banner_hidden, while the version
// and build configuration handlers first switch to stdout_log_callback, which stays installed
// afterwards. Banner and version output share the same helpers, which walk one table of libraries
// and compare the versions compiled against with those reported at run time. This flag is the
// state kept between calls: it limits the mismatch heading to one per process.
int config_mismatch_warned = 0;

// One row per library. The numbers are fixed when this code is compiled, while the two functions
// ask the library actually loaded, so a differing shared library shows up in the output.
struct LibraryInfo {
    const char *name;
    int major, minor, micro;  // as compiled against
    unsigned (*version)();
    const char *(*configuration)();
};

// The order here is the order of the printed lines. A row needs the version macros and both
// functions of the same library, or the comparison means nothing.
const LibraryInfo libraries[] = {
    {"avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO,
     avutil_version, avutil_configuration},
    {"avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO,
     avcodec_version, avcodec_configuration},
    {"avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO,
     avformat_version, avformat_configuration},
    {"avdevice", LIBAVDEVICE_VERSION_MAJOR, LIBAVDEVICE_VERSION_MINOR, LIBAVDEVICE_VERSION_MICRO,
     avdevice_version, avdevice_configuration},
    {"avfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR, LIBAVFILTER_VERSION_MICRO,
     avfilter_version, avfilter_configuration},
    {"swscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO,
     swscale_version, swscale_configuration},
    {"swresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR,
     LIBSWRESAMPLE_VERSION_MICRO, swresample_version, swresample_configuration},
};

// Prints the tool's version, compiler and configuration at the given level. indent goes before the
// second and third lines only.
void print_identification(const char *indent, int level)
{
    // The build texts are values, never part of a format: a configure switch
    // may hold a '%'.
    av_log(nullptr, level, "%s version %s", tool_name, SUITE_VERSION_TEXT);
    av_log(nullptr, level, " %s", copyright_notice().c_str());
    av_log(nullptr, level, "\n");
    av_log(nullptr, level, "%sbuilt with %s\n", indent, SUITE_CC_IDENT);
    av_log(nullptr, level, "%sconfiguration: %s\n", indent, SUITE_LIBAV_CONFIGURATION);
}

void print_library_versions(const char *indent, int level)
{
    for (const auto &lib : libraries) {
        std::string line = vd::library_version_line(indent, lib.name, lib.major, lib.minor,
                                                               lib.micro, lib.version());
        // The finished line is passed as an argument to "%s", so nothing in it can be read as a
        // format.
        av_log(nullptr, level, "%s", line.c_str());
    }
}

// License notices by the licence the libraries report.
const char *license_text(const char *license)
{
    // The returned texts are printf formats: print_license_notice passes the tool name three
    // times, so a text may hold at most three %s, and a literal percent sign would have to be
    // doubled. This one uses a single %s, and the surplus arguments are ignored.
    if (!std::strcmp(license, "nonfree and unredistributable"))
        return "This version of %s has nonfree parts compiled in.\n"
               "Therefore it is not legally redistributable.\n";
    if (!std::strcmp(license, "GPL version 3 or later"))
        return "%s is free software; you can redistribute it and/or modify\n"
               "it under the terms of the GNU General Public License as published by\n"
               "the Free Software Foundation; either version 3 of the License, or\n"
               "(at your option) any later version.\n"
               "\n"
               "%s is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
               "GNU General Public License for more details.\n"
               "\n"
               "You should have received a copy of the GNU General Public License\n"
               "along with %s.  If not, see <https://www.gnu.org/licenses/>.\n";
    if (!std::strcmp(license, "LGPL version 3 or later"))
        return "%s is free software; you can redistribute it and/or modify\n"
               "it under the terms of the GNU Lesser General Public License as published by\n"
               "the Free Software Foundation; either version 3 of the License, or\n"
               "(at your option) any later version.\n"
               "\n"
               "%s is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
               "GNU Lesser General Public License for more details.\n"
               "\n"
               "You should have received a copy of the GNU Lesser General Public License\n"
               "along with %s.  If not, see <https://www.gnu.org/licenses/>.\n";
    // This prefix test must stay below the exact test for LGPL version 3, which also begins with
    // these four letters and would otherwise get the version 2.1 text.
    if (!std::strncmp(license, "LGPL", 4))
        return "%s is free software; you can redistribute it and/or\n"
               "modify it under the terms of the GNU Lesser General Public\n"
               "License as published by the Free Software Foundation; either\n"
               "version 2.1 of the License, or (at your option) any later version.\n"
               "\n"
               "%s is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU\n"
               "Lesser General Public License for more details.\n"
               "\n"
               "You should have received a copy of the GNU Lesser General Public\n"
               "License along with %s.  If not, see <https://www.gnu.org/licenses/>.\n";
    // Whatever matched none of the tests above gets the GPL version 2 text.
    return "%s is free software; you can redistribute it and/or modify\n"
           "it under the terms of the GNU General Public License as published by\n"
           "the Free Software Foundation; either version 2 of the License, or\n"
           "(at your option) any later version.\n"
           "\n"
           "%s is distributed in the hope that it will be useful,\n"
           "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
           "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
           "GNU General Public License for more details.\n"
           "\n"
           "You should have received a copy of the GNU General Public License\n"
           "along with %s.  If not, see <https://www.gnu.org/licenses/>.\n";
}

} // namespace

namespace vd {

// Formats one line as compiled version / run-time version. The run-time number packs major, minor
// and micro as major << 16 | minor << 8 | micro: 0x3C0364 is split into 60, 3 and 100.
std::string library_version_line(const char *indent, const char *name, int major, int minor,
                                 int micro, unsigned runtime_version)
{
    char line[128];
    std::snprintf(line, sizeof(line), "%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", indent, name, major,
                  minor, micro, static_cast<int>(runtime_version >> 16),
                  static_cast<int>((runtime_version >> 8) & 255),
                  static_cast<int>(runtime_version & 255));
    return line;
}

// Prints the configuration of each library whose text differs from build_configuration. Equal ones
// are skipped, so a matching set prints nothing, not even the heading.
void print_library_configs(const char *indent, const char *build_configuration)
{
    for (const auto &lib : libraries) {
        const char *conf = lib.configuration();
        if (!std::strcmp(conf, build_configuration))
            continue;
        if (!config_mismatch_warned) {
            av_log(nullptr, AV_LOG_INFO, "%sWARNING: library configuration mismatch\n", indent);
            config_mismatch_warned = 1;
        }
        av_log(nullptr, AV_LOG_INFO, "%s%-11s configuration: %s\n", indent, lib.name, conf);
    }
}

} // namespace vd

std::string copyright_notice()
{
    // The project name is joined to its neighbours by the compiler, so SUITE_PROJECT_NAME has to
    // be a string literal.
    return "Copyright (c) " + std::to_string(tool_first_year) + "-" +
           std::to_string(SUITE_BUILD_YEAR) + " the " SUITE_PROJECT_NAME " developers";
}

void print_banner(int argc, char **argv, const OptionEntry *entries)
{
    // With -version on the command line the same facts come from print_version, and the banner
    // would show them twice. banner_hidden has to be set before this call, which is what the early
    // pass in prescan_cmdline does.
    if (argv_find_option(argc, argv, entries, "version") || banner_hidden)
        return;
    const char *indent = "  ";
    print_identification(indent, AV_LOG_INFO);
    vd::print_library_configs(indent, SUITE_LIBAV_CONFIGURATION);
    print_library_versions(indent, AV_LOG_INFO);
}

int print_version(void *, const char *, const char *)
{
    // av_log hands every message to the callback, and this one ignores the level, so the version
    // is printed even when the log level is quiet.
    av_log_set_callback(stdout_log_callback);
    print_identification("", AV_LOG_INFO);
    print_library_versions("", AV_LOG_INFO);
    return 0;
}

void print_configuration_lines()
{
    const char *indent = "  ";
    std::string conf = SUITE_LIBAV_CONFIGURATION;
    // Marks the start of each switch by turning the space before "--" into '~'. Spaces inside a
    // value stay: "--a --b=x y --c" becomes "--a~--b=x y~--c", which prints as three lines.
    for (size_t p = 0; (p = conf.find(" --", p)) != std::string::npos; p += 3)
        conf[p] = '~';
    // A value such as 'pkg-config --static' was marked by the loop above as well. "pkg-config" is
    // 10 characters long, so index p + 10 is the mark, and it becomes a space again.
    for (size_t p = 0; (p = conf.find("pkg-config~", p)) != std::string::npos; p += 11)
        conf[p + 10] = ' ';
    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", indent);
    size_t start = 0;
    while (true) {
        size_t end = conf.find('~', start);
        std::string piece = conf.substr(start, end == std::string::npos ? end : end - start);
        av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", indent, indent, piece.c_str());
        // The last piece has no mark after it, so the test comes after printing; testing first
        // would lose that switch.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

int print_build_configuration(void *, const char *, const char *)
{
    av_log_set_callback(stdout_log_callback);
    print_configuration_lines();
    return 0;
}

int print_license_notice(void *, const char *, const char *)
{
    av_log(nullptr, AV_LOG_INFO, license_text(avutil_license()), tool_name, tool_name, tool_name);
    return 0;
}
