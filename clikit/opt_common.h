// Common options of vidra, peekra and showra: the start-up preamble, the
// report file, the log level and process-wide settings, the banner, version,
// build configuration and licence, and the help topics and listings.
#pragma once

#include "clikit/cmdutils.h"

#include <cstdarg>
#include <cstdio>
#include <string>

// ---------------------------------------------------------------------------
// Supplied by each program
// ---------------------------------------------------------------------------

// Program name, as printed in the banner and used in the report file name.
extern const char *const tool_name;
// First year of the span of years the banner shows.
extern const int tool_first_year;
// The program's own help, called for "-h" without a topic the core knows.
void print_tool_help(const char *topic, const char *arg);

// ---------------------------------------------------------------------------
// Start-up preamble, report file, log level and common settings
// ---------------------------------------------------------------------------

// Set by the early pass for a plain -hide_banner; also the variable of the
// "hide_banner" row.
extern int banner_hidden;

// Takes the current directory out of the shared-library search path.
void restrict_dll_search();

// Early pass over the raw arguments: checks the table (aborting on a bad
// row), applies -loglevel/-v, opens the report (-report or VDREPORT) and
// notes -hide_banner.
void prescan_cmdline(int argc, char **argv, const OptionEntry *entries);

// Opens the report file once; settings are "key=value" pairs separated by ':'.
int open_report_file(const char *settings, FILE **out);

// Log callback while a report is open: console as usual, plus the report.
void report_log_callback(void *ctx, int level, const char *fmt, va_list vl);

// Log callback that prints every message to standard output, unprefixed.
void stdout_log_callback(void *ctx, int level, const char *fmt, va_list vl);

int set_log_level(void *optctx, const char *opt, const char *arg);
int enable_report(void *optctx, const char *opt, const char *arg);
int set_max_alloc(void *optctx, const char *opt, const char *arg);
int set_cpu_flags(void *optctx, const char *opt, const char *arg);
int set_cpu_count(void *optctx, const char *opt, const char *arg);

// ---------------------------------------------------------------------------
// Banner, version, build configuration and licence
// ---------------------------------------------------------------------------

// The rights line without its leading blank:
// "Copyright (c) <first year>-<build year> the <project> developers".
std::string copyright_notice();

void print_banner(int argc, char **argv, const OptionEntry *entries);
int print_version(void *optctx, const char *opt, const char *arg);
int print_build_configuration(void *optctx, const char *opt, const char *arg);
int print_license_notice(void *optctx, const char *opt, const char *arg);
void print_configuration_lines();

// ---------------------------------------------------------------------------
// Help topics and listings
// ---------------------------------------------------------------------------

int print_help_topic(void *optctx, const char *opt, const char *arg);
void print_option_help_rows(const OptionEntry *entries, const char *title, int req_flags,
                            int rej_flags);
void print_avclass_help_tree(const AVClass *cls, int flags);
void print_codec_help(const char *name, int encoder);
void print_codec_details(const AVCodec *codec);
int sorted_codec_descs(const AVCodecDescriptor ***out);
int compare_codec_descs(const void *a, const void *b);
void print_format_list(int which);
int split_device_argument(const char *arg, char **dev, AVDictionary **opts);
int print_sources_of_device(const AVInputFormat *fmt, AVDictionary *opts);
int print_sinks_of_device(const AVOutputFormat *fmt, AVDictionary *opts);
void print_device_entries(const AVDeviceInfoList *list);

int list_formats(void *optctx, const char *opt, const char *arg);
int list_muxers(void *optctx, const char *opt, const char *arg);
int list_demuxers(void *optctx, const char *opt, const char *arg);
int list_devices(void *optctx, const char *opt, const char *arg);
int list_codecs(void *optctx, const char *opt, const char *arg);
int list_decoders(void *optctx, const char *opt, const char *arg);
int list_encoders(void *optctx, const char *opt, const char *arg);
int list_bsfs(void *optctx, const char *opt, const char *arg);
int list_protocols(void *optctx, const char *opt, const char *arg);
int list_filters(void *optctx, const char *opt, const char *arg);
int list_pix_fmts(void *optctx, const char *opt, const char *arg);
int list_layouts(void *optctx, const char *opt, const char *arg);
int list_sample_fmts(void *optctx, const char *opt, const char *arg);
int list_dispositions(void *optctx, const char *opt, const char *arg);
int list_colors(void *optctx, const char *opt, const char *arg);
int list_device_sources(void *optctx, const char *opt, const char *arg);
int list_device_sinks(void *optctx, const char *opt, const char *arg);

// ---------------------------------------------------------------------------
// The 32 common rows that open every program's option table
// ---------------------------------------------------------------------------

#define CLIKIT_FUNC_ROW(NAME, FLAGS, FN, HELP, ARGNAME)                                                \
    OptionEntry{.name = NAME, .type = OPT_TYPE_FUNC, .flags = (FLAGS), .u = {.func_arg = FN},          \
                .help = HELP, .argname = ARGNAME}

#define CLIKIT_COMMON_OPTIONS                                                                          \
    CLIKIT_FUNC_ROW("L", OPTF_EXIT, print_license_notice, "show license", nullptr),                    \
    CLIKIT_FUNC_ROW("license", OPTF_EXIT, print_license_notice, "show license", nullptr),              \
    CLIKIT_FUNC_ROW("h", OPTF_EXIT, print_help_topic, "show help", "topic"),                           \
    CLIKIT_FUNC_ROW("?", OPTF_EXIT | OPTF_ADVANCED, print_help_topic, "show help", "topic"),           \
    CLIKIT_FUNC_ROW("help", OPTF_EXIT | OPTF_ADVANCED, print_help_topic, "show help", "topic"),        \
    CLIKIT_FUNC_ROW("-help", OPTF_EXIT | OPTF_ADVANCED, print_help_topic, "show help", "topic"),       \
    CLIKIT_FUNC_ROW("version", OPTF_EXIT, print_version, "show version", nullptr),                     \
    CLIKIT_FUNC_ROW("buildconf", OPTF_EXIT | OPTF_ADVANCED, print_build_configuration,                 \
                    "show build configuration", nullptr),                                              \
    CLIKIT_FUNC_ROW("formats", OPTF_EXIT | OPTF_ADVANCED, list_formats, "show available formats",      \
                    nullptr),                                                                          \
    CLIKIT_FUNC_ROW("muxers", OPTF_EXIT, list_muxers, "show available muxers", nullptr),               \
    CLIKIT_FUNC_ROW("demuxers", OPTF_EXIT, list_demuxers, "show available demuxers", nullptr),         \
    CLIKIT_FUNC_ROW("devices", OPTF_EXIT, list_devices, "show available devices", nullptr),            \
    CLIKIT_FUNC_ROW("codecs", OPTF_EXIT | OPTF_ADVANCED, list_codecs, "show available codecs",         \
                    nullptr),                                                                          \
    CLIKIT_FUNC_ROW("decoders", OPTF_EXIT, list_decoders, "show available decoders", nullptr),         \
    CLIKIT_FUNC_ROW("encoders", OPTF_EXIT, list_encoders, "show available encoders", nullptr),         \
    CLIKIT_FUNC_ROW("bsfs", OPTF_EXIT | OPTF_ADVANCED, list_bsfs, "show available bit stream filters", \
                    nullptr),                                                                          \
    CLIKIT_FUNC_ROW("protocols", OPTF_EXIT | OPTF_ADVANCED, list_protocols,                            \
                    "show available protocols", nullptr),                                              \
    CLIKIT_FUNC_ROW("filters", OPTF_EXIT, list_filters, "show available filters", nullptr),            \
    CLIKIT_FUNC_ROW("pix_fmts", OPTF_EXIT, list_pix_fmts, "show available pixel formats", nullptr),    \
    CLIKIT_FUNC_ROW("layouts", OPTF_EXIT, list_layouts, "show standard channel layouts", nullptr),     \
    CLIKIT_FUNC_ROW("sample_fmts", OPTF_EXIT, list_sample_fmts, "show available audio sample formats", \
                    nullptr),                                                                          \
    CLIKIT_FUNC_ROW("dispositions", OPTF_EXIT | OPTF_ADVANCED, list_dispositions,                      \
                    "show available stream dispositions", nullptr),                                    \
    CLIKIT_FUNC_ROW("colors", OPTF_EXIT | OPTF_ADVANCED, list_colors, "show available color names",    \
                    nullptr),                                                                          \
    CLIKIT_FUNC_ROW("loglevel", OPTF_TAKES_ARG | OPTF_ADVANCED, set_log_level, "set logging level",    \
                    "loglevel"),                                                                       \
    CLIKIT_FUNC_ROW("v", OPTF_TAKES_ARG, set_log_level, "set logging level", "loglevel"),              \
    CLIKIT_FUNC_ROW("report", OPTF_ADVANCED, enable_report, "generate a report", nullptr),             \
    CLIKIT_FUNC_ROW("max_alloc", OPTF_TAKES_ARG | OPTF_ADVANCED, set_max_alloc,                        \
                    "set maximum size of a single allocated block", "bytes"),                          \
    CLIKIT_FUNC_ROW("cpuflags", OPTF_TAKES_ARG | OPTF_ADVANCED, set_cpu_flags,                         \
                    "force specific cpu flags", "flags"),                                              \
    CLIKIT_FUNC_ROW("cpucount", OPTF_TAKES_ARG | OPTF_ADVANCED, set_cpu_count,                         \
                    "force specific cpu count", "count"),                                              \
    OptionEntry{.name = "hide_banner", .type = OPT_TYPE_BOOLEAN, .flags = OPTF_ADVANCED,               \
                .u = {.dst_ptr = &banner_hidden}, .help = "do not show program banner",                \
                .argname = "hide_banner"},                                                             \
    CLIKIT_FUNC_ROW("sources", OPTF_EXIT | OPTF_ADVANCED, list_device_sources,                         \
                    "list sources of the input device", "device"),                                     \
    CLIKIT_FUNC_ROW("sinks", OPTF_EXIT | OPTF_ADVANCED, list_device_sinks,                             \
                    "list sinks of the output device", "device")

// Number of common rows at the start of every program's table.
inline constexpr int CLIKIT_NB_COMMON_OPTIONS = 32;
