// peekra: program-wide settings, the option table and the small option
// handlers (input and output names, forced format and decoders), and the
// help printer handed to the command-line core.
#define VD_SOURCE_PATH "clikit/peekra_opt"
#include "clikit/opt_common.h"
#include "peekra/peekra_core.h"

#include <cstring>

// run_report and print_tool_help insert this name into their usage lines.
const char *const tool_name = "peekra";
const int tool_first_year = 2007;

// Starting values before the command line is read. Strings start null and later hold heap copies.
// The defaults that are not zero, show_private_data, show_optional_fields and find_stream_info,
// are repeated in free_peekra_settings, so a change here has to be made there as well. Designated
// initializers must follow the order in which the fields are declared.
PeekraSettings peekra_settings = {
    .input_filename = nullptr,
    .output_filename = nullptr,
    .print_filename = nullptr,
    .iformat = nullptr,
    .decoder_names = {},
    .output_format = nullptr,
    .stream_specifier = nullptr,
    .data_dump_format = nullptr,
    .show_data = 0,
    .data_hash = nullptr,
    .show_log = 0,
    .count_frames = 0,
    .count_packets = 0,
    .show_private_data = 1,
    .show_optional_fields = -1,
    .unit = 0,
    .prefix = 0,
    .byte_binary_prefix = 0,
    .sexagesimal = 0,
    .analyze_frames = 0,
    .bitexact = 0,
    .find_stream_info = 1,
    .intervals = nullptr,
    .nb_intervals = 0,
};

// Releases the strings and the interval array, then restores the starting values. Calling it twice
// does no harm, since av_freep accepts null and nulls what it frees. iformat is not freed because
// it points to a demuxer description owned by libavformat.
void free_peekra_settings()
{
    PeekraSettings &s = peekra_settings;
    av_freep(&s.input_filename);
    av_freep(&s.output_filename);
    av_freep(&s.print_filename);
    // The loop variable is a reference to the array element, so av_freep nulls the slot itself and
    // not a copy.
    for (char *&name : s.decoder_names)
        av_freep(&name);
    av_freep(&s.output_format);
    av_freep(&s.stream_specifier);
    av_freep(&s.data_dump_format);
    av_freep(&s.data_hash);
    av_freep(&s.intervals);
    // Also clears iformat and nb_intervals, so no count is left over for the freed array. The
    // assignment must follow the frees, or the pointers would be lost.
    s = PeekraSettings{};
    s.show_private_data = 1;
    s.show_optional_fields = -1;
    s.find_stream_info = 1;
}

namespace {

// Fills a slot that may be set only once. With "a.mp4" stored, a second name "b.mp4" returns
// EINVAL and leaves "a.mp4" in place. The caller's slot owns the copy, and free_peekra_settings
// releases it.
int store_file_name(char **slot, const char *arg, const char *what)
{
    if (*slot) {
        av_log(nullptr, AV_LOG_ERROR,
               "Argument '%s' provided as %s filename, but '%s' was already specified.\n", arg,
               what, *slot);
        return AVERROR(EINVAL);
    }
    // A lone dash means standard input or output. FFmpeg's fd protocol without a number picks
    // stdin for reading and stdout for writing, so one spelling serves both slots. A later
    // duplicate message shows "fd:" as the name already given.
    if (!std::strcmp(arg, "-"))
        arg = "fd:";
    *slot = av_strdup(arg);
    return *slot ? 0 : AVERROR(ENOMEM);
}

// Shares the path of a bare file argument, so "-i a.mp4 b.mp4" counts as two inputs and is
// refused.
int opt_input_file_i(void *optctx, const char *, const char *arg)
{
    return accept_input_argument(optctx, arg);
}

// Has its own slot, so one input and one output can be given together, but a second -o fails.
int opt_output_file_o(void *, const char *, const char *arg)
{
    return store_file_name(&peekra_settings.output_filename, arg, "output");
}

// Unlike the input and output names, this one may be repeated: the earlier text is freed and the
// last one stays. It goes to probe_file beside the real name and does not change which file is
// opened.
int opt_print_filename(void *, const char *, const char *arg)
{
    av_freep(&peekra_settings.print_filename);
    peekra_settings.print_filename = av_strdup(arg);
    return peekra_settings.print_filename ? 0 : AVERROR(ENOMEM);
}

// Resolves the name during parsing, so an unknown format stops the run before a file is opened.
// The result is borrowed from libavformat and must not be freed.
int opt_format(void *, const char *, const char *arg)
{
    peekra_settings.iformat = av_find_input_format(arg);
    if (!peekra_settings.iformat) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown input format: %s\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}

// The media type is part of the option's own name: "-c:v h264" arrives with opt "c:v" and arg
// "h264". Just the name is stored; whether such a decoder exists is not checked here.
int opt_codec(void *, const char *opt, const char *arg)
{
    const char *spec = std::strchr(opt, ':');
    if (!spec) {
        av_log(nullptr, AV_LOG_ERROR,
               "No media specifier was specified for '%s' in option '%s'. Use -%s:<media_spec> "
               "where <media_spec> can be one of: 'a' (audio), 'v' (video), 's' (subtitle), 'd' "
               "(data)\n",
               arg, opt, opt);
        return AVERROR(EINVAL);
    }
    spec++;
    int slot;
    // Only the first character after the colon counts, so "c:video" works like "c:v". With "c:"
    // that character is the terminating zero, which falls to the default branch and is refused.
    switch (spec[0]) {
    case 'a': slot = DECODER_SLOT_AUDIO; break;
    case 'd': slot = DECODER_SLOT_DATA; break;
    case 's': slot = DECODER_SLOT_SUBTITLE; break;
    case 'v': slot = DECODER_SLOT_VIDEO; break;
    default:
        av_log(nullptr, AV_LOG_ERROR,
               "Invalid media specifier '%s' in option '%s'. Must be one of: 'a' (audio), 'v' "
               "(video), 's' (subtitle), 'd' (data)\n",
               spec, opt);
        return AVERROR(EINVAL);
    }
    // A reference to the slot, so freeing and assigning act on the settings directly. Repeating
    // the option for the same media type replaces the name, while other types keep theirs.
    char *&name = peekra_settings.decoder_names[slot];
    av_freep(&name);
    name = av_strdup(arg);
    return name ? 0 : AVERROR(ENOMEM);
}

// Builds a row that runs a handler. It fills the func_arg member of the union, which goes with
// OPT_TYPE_FUNC; the two must not be mixed with the dst_ptr form.
constexpr OptionEntry func_row(const char *name, int32_t flags, OptionHandler fn, const char *help,
                     const char *argname = nullptr)
{
    return OptionEntry{.name = name, .type = OPT_TYPE_FUNC, .flags = flags, .u = {.func_arg = fn},
                       .help = help, .argname = argname};
}

// Builds a row that stores a value straight into a variable. dst has lost its type, so the
// compiler cannot check it: the type tag must match the field behind the pointer, such as
// OPT_TYPE_STRING for a char pointer.
constexpr OptionEntry var_row(const char *name, OptionValueType type, int32_t flags, void *dst,
                    const char *help, const char *argname = nullptr)
{
    return OptionEntry{.name = name, .type = type, .flags = flags, .u = {.dst_ptr = dst},
                       .help = help, .argname = argname};
}

// Short name for the table below. The rows hold addresses inside this one object, and they stay
// valid when free_peekra_settings assigns over it.
PeekraSettings &S = peekra_settings;

} // namespace

// Stands outside the unnamed namespace because peekra_main hands it to the parser as the handler
// for plain arguments, while opt_input_file_i calls it for -i.
int accept_input_argument(void *, const char *arg)
{
    return store_file_name(&peekra_settings.input_filename, arg, "input");
}

// The table travels as a bare pointer without a length, so the empty last row marks its end and
// must stay last. Several names may share one target: output_format, print_format and of all write
// S.output_format, and private writes the same field as show_private_data. Handlers that need a
// value carry OPTF_TAKES_ARG; a new handler row without it is treated as a plain switch.
const OptionEntry peekra_options[] = {
    CLIKIT_COMMON_OPTIONS,
    func_row("f", OPTF_TAKES_ARG, opt_format, "force format", "format"),
    var_row("unit", OPT_TYPE_BOOLEAN, 0, &S.unit, "show unit of the displayed values"),
    var_row("prefix", OPT_TYPE_BOOLEAN, 0, &S.prefix, "use SI prefixes for the displayed values"),
    var_row("byte_binary_prefix", OPT_TYPE_BOOLEAN, 0, &S.byte_binary_prefix,
            "use binary prefixes for byte units"),
    var_row("sexagesimal", OPT_TYPE_BOOLEAN, 0, &S.sexagesimal,
            "use sexagesimal format HOURS:MM:SS.MICROSECONDS for time units"),
    func_row("pretty", 0, set_pretty,
             "prettify the format of displayed values, make it more human readable"),
    var_row("output_format", OPT_TYPE_STRING, 0, &S.output_format,
            "set the output printing format (available formats are: default, compact, csv, flat, "
            "ini, json, xml)",
            "format"),
    var_row("print_format", OPT_TYPE_STRING, 0, &S.output_format,
            "alias for -output_format (deprecated)"),
    var_row("of", OPT_TYPE_STRING, 0, &S.output_format, "alias for -output_format", "format"),
    var_row("select_streams", OPT_TYPE_STRING, 0, &S.stream_specifier,
            "select the specified streams", "stream_specifier"),
    func_row("sections", OPTF_EXIT, print_sections_tree,
             "print sections structure and section information, and exit"),
    var_row("data_dump_format", OPT_TYPE_STRING, 0, &S.data_dump_format,
            "set data dump format (available formats are: xxd, base64)"),
    var_row("show_data", OPT_TYPE_BOOLEAN, 0, &S.show_data, "show packets data"),
    var_row("show_data_hash", OPT_TYPE_STRING, 0, &S.data_hash, "show packets data hash"),
    func_row("show_error", 0, opt_show_error, "show probing error"),
    func_row("show_format", 0, opt_show_format, "show format/container info"),
    func_row("show_frames", 0, opt_show_frames, "show frames info"),
    func_row("show_entries", OPTF_TAKES_ARG, parse_show_entries, "show a set of specified entries",
             "entry_list"),
    var_row("show_log", OPT_TYPE_INTEGER, 0, &S.show_log, "show log"),
    func_row("show_packets", 0, opt_show_packets, "show packets info"),
    func_row("show_programs", 0, opt_show_programs, "show programs info"),
    func_row("show_stream_groups", 0, opt_show_stream_groups, "show stream groups info"),
    func_row("show_streams", 0, opt_show_streams, "show streams info"),
    func_row("show_chapters", 0, opt_show_chapters, "show chapters info"),
    var_row("count_frames", OPT_TYPE_BOOLEAN, 0, &S.count_frames,
            "count the number of frames per stream"),
    var_row("count_packets", OPT_TYPE_BOOLEAN, 0, &S.count_packets,
            "count the number of packets per stream"),
    func_row("show_program_version", 0, opt_show_program_version, "show peekra version"),
    func_row("show_library_versions", 0, opt_show_library_versions, "show library versions"),
    func_row("show_versions", 0, opt_show_versions, "show program and library versions"),
    func_row("show_pixel_formats", 0, opt_show_pixel_formats, "show pixel format descriptions"),
    func_row("show_optional_fields", OPTF_TAKES_ARG, set_show_optional_fields,
             "show optional fields"),
    var_row("show_private_data", OPT_TYPE_BOOLEAN, 0, &S.show_private_data, "show private data"),
    var_row("private", OPT_TYPE_BOOLEAN, 0, &S.show_private_data, "same as show_private_data"),
    var_row("analyze_frames", OPT_TYPE_BOOLEAN, 0, &S.analyze_frames,
            "analyze frames to provide additional stream-level information"),
    var_row("bitexact", OPT_TYPE_BOOLEAN, 0, &S.bitexact, "force bitexact output"),
    func_row("read_intervals", OPTF_TAKES_ARG, parse_interval_list, "set read intervals",
             "read_intervals"),
    func_row("i", OPTF_TAKES_ARG, opt_input_file_i, "read specified file", "input_file"),
    func_row("o", OPTF_TAKES_ARG, opt_output_file_o, "write to specified output", "output_file"),
    func_row("print_filename", OPTF_TAKES_ARG, opt_print_filename,
             "override the printed input filename", "print_file"),
    var_row("find_stream_info", OPT_TYPE_BOOLEAN, OPTF_ADVANCED | OPTF_INPUT, &S.find_stream_info,
            "read and decode the streams to fill missing information with heuristics"),
    func_row("c", OPTF_TAKES_ARG, opt_codec, "force decoder", "decoder_name"),
    func_row("codec", OPTF_TAKES_ARG, opt_codec, "alias for -c (force decoder)", "decoder_name"),
    {},
};

// Both parameters are ignored, so the text is the same whatever topic was asked for.
void print_tool_help(const char *, const char *)
{
    // Must come first: the lines logged below then go to stdout like the printf output, and help
    // can be piped as one text.
    av_log_set_callback(stdout_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    print_option_help_rows(peekra_options, "Main options:", 0, 0);
    std::printf("\n");
    // The flag limits the listing to options that apply to decoding, which fits a tool that reads
    // media; options for encoding alone are left out.
    print_avclass_help_tree(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    print_avclass_help_tree(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
}
