// Command-line core shared by vidra, peekra and showra: option tables and
// their parser, option groups, stream specifiers, per-stream codec options,
// preset files, the UTF-8 command line and small helpers.
#pragma once

#include "clikit/media_libs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// ---------------------------------------------------------------------------
// Option tables
// ---------------------------------------------------------------------------

// Kind of value an option row stores.
enum OptionValueType : int32_t {
    OPT_TYPE_FUNC = 0,      // nothing stored; the row's handler runs
    OPT_TYPE_BOOLEAN = 1,   // int32
    OPT_TYPE_STRING = 2,    // heap copy (av_strdup), previous value freed
    OPT_TYPE_INTEGER = 3,   // int32
    OPT_TYPE_INTEGER64 = 4, // int64
    OPT_TYPE_FLOAT32 = 5,   // float
    OPT_TYPE_FLOAT64 = 6,   // double
    OPT_TYPE_DURATION = 7,  // int64 microseconds
};

// Flag bits of OptionEntry::flags.
inline constexpr int32_t OPTF_TAKES_ARG = 1 << 0;    // handler row consumes the next argument
inline constexpr int32_t OPTF_EXIT = 1 << 1;         // informational: optional argument, then AVERROR_EXIT
inline constexpr int32_t OPTF_ADVANCED = 1 << 2;     // help only
inline constexpr int32_t OPTF_VIDEO = 1 << 3;        // help only
inline constexpr int32_t OPTF_AUDIO = 1 << 4;        // help only
inline constexpr int32_t OPTF_SUBTITLE = 1 << 5;     // help only
inline constexpr int32_t OPTF_DATA = 1 << 6;         // help only
inline constexpr int32_t OPTF_PER_FILE = 1 << 7;     // belongs to the group being collected
inline constexpr int32_t OPTF_CTX_OFFSET = 1 << 8;   // target is an offset into the option context
inline constexpr int32_t OPTF_PER_SPEC = 1 << 9;     // target is a SpecValueList
inline constexpr int32_t OPTF_STREAM_SPEC = 1 << 10; // with OPTF_PER_SPEC: spec is a stream specifier
inline constexpr int32_t OPTF_INPUT = 1 << 11;       // may be applied to an input file
inline constexpr int32_t OPTF_OUTPUT = 1 << 12;      // may be applied to an output file
inline constexpr int32_t OPTF_ALT_NAMES = 1 << 13;   // alias.alts holds alternative names
inline constexpr int32_t OPTF_CANON_NAME = 1 << 14;  // alias.canon holds the canonical name
inline constexpr int32_t OPTF_DECODER = 1 << 15;     // may be applied to a loopback decoder

// Handler of an OPT_TYPE_FUNC row: (option context, key as typed, argument or null).
// A negative result is an error; AVERROR_EXIT ends the program with status 0.
using OptionHandler = int (*)(void *optctx, const char *opt, const char *arg);

// Receives every argument that is not an option (flat parsing); a negative
// result stops parsing.
using PositionalArgHandler = int (*)(void *optctx, const char *arg);

// One row of an option table. Tables are static arrays ended by a row whose
// name is null; a failed lookup yields that terminating row.
struct OptionEntry {
    const char *name = nullptr;  // without the leading '-'; "-help" makes "--help" work
    OptionValueType type = OPT_TYPE_FUNC;
    int32_t flags = 0;
    union Target {
        OptionHandler func_arg; // OPT_TYPE_FUNC
        void *dst_ptr;          // address of the variable
        size_t off;             // with OPTF_CTX_OFFSET: byte offset into the option context
    } u = {};
    const char *help = nullptr;
    const char *argname = nullptr;  // shown as " <argname>" in help rows, or null
    union Alias {
        const char *canon;        // with OPTF_CANON_NAME
        const char *const *alts;  // with OPTF_ALT_NAMES: null-terminated list
    } alias = {};
};
static_assert(std::is_standard_layout_v<OptionEntry>);

// Kind of an option group: the global group, or the groups closed by a file
// argument (vidra: "output url", "input url", "loopback decoder").
struct OptionGroupKind {
    const char *name;
    const char *sep;  // separator option without '-', or null: a non-option argument closes the group
    int32_t flags;    // OPTF_INPUT, OPTF_OUTPUT or OPTF_DECODER an option needs here; 0 = any
};

// One option occurrence found by the splitter. key and val point into argv.
struct ParsedOption {
    const OptionEntry *entry;
    const char *key;  // as typed, without '-' (may keep a leading '/' and a ":spec")
    const char *val;  // following argument, "1"/"0" for booleans, or null
};

// The options of one group, in command-line order, with the library options
// collected for it.
struct ParsedGroup {
    const OptionGroupKind *kind;
    const char *arg;  // file name that closed the group; "" for the global group
    ParsedOption *opts;
    int32_t nb_opts;
    AVDictionary *codec_opts;
    AVDictionary *format_opts;
    AVDictionary *scale_opts;
    AVDictionary *resample_opts;
};

// All groups of one kind.
struct ParsedGroupList {
    const OptionGroupKind *kind;
    ParsedGroup *groups;
    int32_t nb_groups;
};

// The command line split into the global group and the per-file groups.
struct SplitCmdline {
    ParsedGroup global_group;
    ParsedGroupList *group_lists;  // one per kind, in the order of the kinds
    int32_t nb_group_lists;
    ParsedGroup cur_group;         // group being collected
};

// ---------------------------------------------------------------------------
// Stream specifiers
// ---------------------------------------------------------------------------

enum StreamSpecScope : int32_t {
    SPEC_SCOPE_ALL = 0,
    SPEC_SCOPE_STREAM_ID = 1,
    SPEC_SCOPE_PROGRAM_ID = 2,
    SPEC_SCOPE_GROUP_ID = 3,
    SPEC_SCOPE_GROUP_INDEX = 4,
};

// A parsed stream specifier (the text after ':' in an option name).
struct StreamSpec {
    int32_t idx;              // n-th candidate passing all tests; -1 = every one
    StreamSpecScope scope;
    int64_t scope_id;
    int32_t media_type;       // enum AVMediaType; -1 = any
    uint8_t no_attached_pic;
    uint8_t usable_only;
    uint32_t disposition;     // AV_DISPOSITION_* bits that must all be set; 0 = any
    char *meta_key;           // heap text or null
    char *meta_val;           // heap text or null (any value)
    char *remainder;          // heap text or null
};
static_assert(std::is_standard_layout_v<StreamSpec>);

// One per-stream value of an option.
struct SpecValue {
    char *specifier;          // heap text after the key's first ':' ("" without one)
    StreamSpec stream_spec;   // parsed only for OPTF_STREAM_SPEC rows
    union {
        char *str;
        int32_t i;
        int64_t i64;
        float f;
        double dbl;
    } u;
};
static_assert(std::is_standard_layout_v<SpecValue>);

// The target of an OPTF_PER_SPEC row inside an option context.
struct SpecValueList {
    SpecValue *opt;                 // in command-line order
    int32_t nb_opt;
    const OptionEntry *opt_canon;   // the row itself, or the row of its canonical name
    OptionValueType type;           // INTEGER for booleans and integers, INTEGER64 for durations
};
static_assert(std::is_standard_layout_v<SpecValueList>);

// ---------------------------------------------------------------------------
// Core-owned state
// ---------------------------------------------------------------------------

// Library options collected by route_avoption: codec, format, scaler, resampler.
extern AVDictionary *lib_codec_opts;
extern AVDictionary *lib_format_opts;
extern AVDictionary *lib_scale_opts;
extern AVDictionary *lib_resample_opts;

// The row used for names that no table row matches ("AVOption passthrough").
extern const OptionEntry avoption_passthrough_entry;

// The kind of the global group, {"global", null, 0}.
extern const OptionGroupKind global_group_kind;

// ---------------------------------------------------------------------------
// Option parsing
// ---------------------------------------------------------------------------

// Finds the row for a name as typed ("c" matches "c" and "c:v", not "codec");
// one leading '/' is skipped. Returns the terminating row when none matches.
const OptionEntry *find_option_entry(const OptionEntry *entries, const char *name);

// Whether a row consumes an argument.
bool option_takes_arg(const OptionEntry *entry);

// Splits the command line into the global group and one group per file. The
// caller frees *split with free_split_cmdline, also after a failure.
int split_cmdline_groups(SplitCmdline *split, int argc, char **argv,
                         const OptionEntry *entries, const OptionGroupKind *kinds, int nb_kinds);

// Applies the options of one group to an option context.
int apply_group_options(void *optctx, ParsedGroup *group, const OptionEntry *entries);

// Frees every group of the split and the four library dictionaries.
void free_split_cmdline(SplitCmdline *split);

// One flat pass over the command line (peekra, showra); non-option arguments go to hook.
int parse_flat_cmdline(void *optctx, int argc, char **argv, const OptionEntry *entries,
                       PositionalArgHandler hook);

// Parses one option; returns the number of following arguments consumed (0 or 1)
// or a negative error.
int parse_one_option(void *optctx, const char *name, const char *value, const OptionEntry *entries);

// Stores a value into a row's target (or runs its handler).
int store_option_value(void *optctx, const OptionEntry *entry, const char *key, const char *value,
                       const OptionEntry *entries);

// Hands an option to the library option classes (codec, format, scaler, resampler).
int route_avoption(void *optctx, const char *name, const char *value);

// Frees lib_codec_opts, lib_format_opts, lib_scale_opts and lib_resample_opts.
void free_lib_opts();

// Index of the first argument naming the option (also in its "no" form), 0 when none.
int argv_find_option(int argc, char **argv, const OptionEntry *entries, const char *name);

// Parses a number and checks it against [min, max] and the type's range.
int parse_ranged_number(const char *context, const char *text, OptionValueType type,
                        double min, double max, double *out);

// Grows a zeroed array of elem_size elements to new_count (never shrinks it).
int grow_zeroed_array(void **array, int elem_size, int *count, int new_count);

// Appends a new zeroed element to an array of pointers; null on failure.
void *append_new_element(void ***array, size_t elem_size, int *count);

// Frees the values of a per-spec list (specifiers, stream specifiers and, for
// strings, the values) and the array; the count becomes 0.
void free_spec_value_list(SpecValueList *list);

// ---------------------------------------------------------------------------
// Stream specifiers and per-stream codec options
// ---------------------------------------------------------------------------

int stream_spec_parse(StreamSpec *ss, const char *text, int allow_remainder, void *logctx);
void stream_spec_clear(StreamSpec *ss);
int stream_spec_match(const StreamSpec *ss, const AVFormatContext *file, const AVStream *stream,
                      void *logctx);
int stream_spec_match_group(const StreamSpec *ss, const AVFormatContext *file,
                            const AVStreamGroup *group, void *logctx);
// 1, 0, or the parse error.
int stream_matches_spec_text(const AVFormatContext *file, const AVStream *stream, const char *text);

// The codec options meant for one stream; codec_id is not read.
int select_stream_avopts(const AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *file,
                         AVStream *stream, const AVCodec *codec, AVDictionary **out,
                         AVDictionary **used);

// One dictionary per stream of the file (for probing); *out is null for a file without streams.
int probe_avopts_per_stream(AVFormatContext *file, const AVDictionary *opts, AVDictionary ***out);

// Deletes from dict every key present in keys (case-sensitive).
void remove_dict_keys(AVDictionary **dict, const AVDictionary *keys);

// 0 when dict is empty, else logs its first key and returns AVERROR_OPTION_NOT_FOUND.
int check_lib_opts_consumed(const AVDictionary *dict);

void log_dictionary(void *logctx, const AVDictionary *dict, const char *title, const char *indent,
                    int level);

// ---------------------------------------------------------------------------
// UTF-8 command line, paths, presets and small helpers
// ---------------------------------------------------------------------------

// Replaces argc/argv by the process's UTF-8 argument vector (cached, built once);
// leaves them unchanged when the platform gives none.
void build_utf8_argv(int *argc, char ***argv);

// Heap UTF-8 copy of an environment variable (av_free it), or null: absent,
// or with errno EINVAL (name or value not UTF-8) or ENOMEM.
char *read_env_utf8(const char *name);

// Opens a UTF-8 path for reading (text mode); null with errno set.
FILE *open_utf8_path_read(const char *path);

// Opens a UTF-8 path with an fopen mode, by the same path rule.
FILE *open_utf8_path(const char *path, const char *mode);

// Searches a preset file; the path tried last stays in buf.
FILE *find_preset_file(char *buf, size_t buf_size, const char *preset_name, int is_path,
                       const char *codec_name);

// Whole content of a file or URL as heap text (av_free it), or null.
char *read_whole_file(const char *path);

// Reads one answer line from standard input: 1 when it starts with 'y' or 'Y'.
int read_yes_answer();

int is_ascii_alnum(unsigned char c);

// Clockwise rotation in [0, 360) of a display matrix; 0 for null.
double display_rotation_degrees(const int32_t *matrix);
