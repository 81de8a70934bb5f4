// peekra's main flow (peekra_main): runs the preamble, parses the command line, opens the
// formatter and the writer, prints the version and pixel-format sections,
// probes the one input and closes everything in a fixed order; exit status
// 0 or 1.
#define VD_SOURCE_PATH "clikit/peekra"
#include "clikit/opt_common.h"
#include "peekra/peekra_core.h"
#include "peekra/peekra_main.h"
#include "suite_buildinfo.h"

#include <cstdio>
#include <cstring>

namespace {

void write_program_version(AVTextContext *tctx)
{
    avtext_section_header(tctx, nullptr, SECTION_ID_PROGRAM_VERSION);
    avtext_put_string(tctx, "version", SUITE_VERSION_TEXT, 0);
    // The returned string is a temporary that lives until the end of this statement, so its
    // characters are valid for the whole call.
    avtext_put_string(tctx, "copyright", copyright_notice().c_str(), 0);
    avtext_put_string(tctx, "compiler_ident", SUITE_CC_IDENT, 0);
    avtext_put_string(tctx, "configuration", SUITE_LIBAV_CONFIGURATION, 0);
    avtext_section_footer(tctx);
}

// Writes one outer section holding a section per library, in the order of the table, so reordering
// the rows reorders the report.
void write_library_versions(AVTextContext *tctx)
{
    struct Lib {
        const char *name;
        int major, minor, micro;
        unsigned (*version)();
        const char *ident;
    };
    // The three numbers come from the headers used at build time, while the function pointer asks
    // the library that is loaded at run time. With shared libraries the two can differ, and the
    // report shows both.
    static const Lib libs[] = {
        {"libavutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO,
         avutil_version, LIBAVUTIL_IDENT},
        {"libavcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR,
         LIBAVCODEC_VERSION_MICRO, avcodec_version, LIBAVCODEC_IDENT},
        {"libavformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR,
         LIBAVFORMAT_VERSION_MICRO, avformat_version, LIBAVFORMAT_IDENT},
        {"libavdevice", LIBAVDEVICE_VERSION_MAJOR, LIBAVDEVICE_VERSION_MINOR,
         LIBAVDEVICE_VERSION_MICRO, avdevice_version, LIBAVDEVICE_IDENT},
        {"libavfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR,
         LIBAVFILTER_VERSION_MICRO, avfilter_version, LIBAVFILTER_IDENT},
        {"libswscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR,
         LIBSWSCALE_VERSION_MICRO, swscale_version, LIBSWSCALE_IDENT},
        {"libswresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR,
         LIBSWRESAMPLE_VERSION_MICRO, swresample_version, LIBSWRESAMPLE_IDENT},
    };
    avtext_section_header(tctx, nullptr, SECTION_ID_LIBRARY_VERSIONS);
    for (const Lib &l : libs) {
        avtext_section_header(tctx, nullptr, SECTION_ID_LIBRARY_VERSION);
        avtext_put_string(tctx, "name", l.name, 0);
        avtext_put_integer(tctx, "major", l.major, 0);
        avtext_put_integer(tctx, "minor", l.minor, 0);
        avtext_put_integer(tctx, "micro", l.micro, 0);
        // The libraries pack their version into one integer as major << 16 | minor << 8 | micro,
        // so 60.3.100 is printed as 3933028.
        avtext_put_integer(tctx, "version", l.version(), 0);
        avtext_put_string(tctx, "ident", l.ident, 0);
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
}

// Needs no input file: it walks the descriptor table built into libavutil. Two print switches
// decide whether the nested flag and component sections are added to each format.
void write_pixel_formats(AVTextContext *tctx)
{
    avtext_section_header(tctx, nullptr, SECTION_ID_PIXEL_FORMATS);
    // Passing null yields the first descriptor, and a null result after the last one ends the
    // loop.
    for (const AVPixFmtDescriptor *d = nullptr; (d = av_pix_fmt_desc_next(d));) {
        avtext_section_header(tctx, nullptr, SECTION_ID_PIXEL_FORMAT);
        avtext_put_string(tctx, "name", d->name, 0);
        avtext_put_integer(tctx, "nb_components", d->nb_components, 0);
        // Chroma shifts mean something only with separate chroma components. For yuv420p, with 3
        // components and no RGB flag, both shifts are 1; gray or RGB formats take the other branch
        // and get optional "N/A" fields.
        if (d->nb_components >= 3 && !(d->flags & AV_PIX_FMT_FLAG_RGB)) {
            avtext_put_integer(tctx, "log2_chroma_w", d->log2_chroma_w, 0);
            avtext_put_integer(tctx, "log2_chroma_h", d->log2_chroma_h, 0);
        } else {
            avtext_put_string(tctx, "log2_chroma_w", "N/A", AVTEXT_PUT_OPTIONAL);
            avtext_put_string(tctx, "log2_chroma_h", "N/A", AVTEXT_PUT_OPTIONAL);
        }
        // This is an average over the pixels that share chroma: yuv420p has 8 luma bits plus two
        // 8-bit chroma samples per 4 pixels, giving 12. Zero means there is no meaningful figure,
        // as with hardware formats, and becomes "N/A".
        int bpp = av_get_bits_per_pixel(d);
        if (bpp)
            avtext_put_integer(tctx, "bits_per_pixel", bpp, 0);
        else
            avtext_put_string(tctx, "bits_per_pixel", "N/A", AVTEXT_PUT_OPTIONAL);
        if (print_switches.pixel_format_flags) {
            avtext_section_header(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_FLAGS);
            // The double negation turns a masked bit, whatever its position, into exactly 0 or 1
            // for the report.
            avtext_put_integer(tctx, "big_endian", !!(d->flags & AV_PIX_FMT_FLAG_BE), 0);
            avtext_put_integer(tctx, "palette", !!(d->flags & AV_PIX_FMT_FLAG_PAL), 0);
            avtext_put_integer(tctx, "bitstream", !!(d->flags & AV_PIX_FMT_FLAG_BITSTREAM), 0);
            avtext_put_integer(tctx, "hwaccel", !!(d->flags & AV_PIX_FMT_FLAG_HWACCEL), 0);
            avtext_put_integer(tctx, "planar", !!(d->flags & AV_PIX_FMT_FLAG_PLANAR), 0);
            avtext_put_integer(tctx, "rgb", !!(d->flags & AV_PIX_FMT_FLAG_RGB), 0);
            avtext_put_integer(tctx, "alpha", !!(d->flags & AV_PIX_FMT_FLAG_ALPHA), 0);
            avtext_section_footer(tctx);
        }
        // Formats without components, such as opaque hardware surfaces, get no component section
        // instead of an empty one.
        if (print_switches.pixel_format_components && d->nb_components) {
            avtext_section_header(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENTS);
            for (int i = 0; i < d->nb_components; i++) {
                avtext_section_header(tctx, nullptr, SECTION_ID_PIXEL_FORMAT_COMPONENT);
                // The printed index counts from 1, so comp[0] appears as index 1.
                avtext_put_integer(tctx, "index", i + 1, 0);
                avtext_put_integer(tctx, "bit_depth", d->comp[i].depth, 0);
                avtext_section_footer(tctx);
            }
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
}

// Reports a failed probe inside the output itself, so that a program reading the report sees the
// code and its text. run_report calls it while the root section is still open.
void write_error(AVTextContext *tctx, int err)
{
    char text[64];
    // The return value can be ignored: for a code without a description av_strerror still fills
    // the buffer with a generic text, and it cuts the text to the given size.
    av_strerror(err, text, sizeof(text));
    avtext_section_header(tctx, nullptr, SECTION_ID_ERROR);
    avtext_put_integer(tctx, "code", err, 0);
    avtext_put_string(tctx, "string", text, 0);
    avtext_section_footer(tctx);
}

// Steps from the choice of the formatter to the closed context.
int run_report()
{
    // Not const, because the default output format is written back into the settings below and is
    // then freed with them by free_peekra_settings.
    PeekraSettings &s = peekra_settings;
    const PrintSwitches &p = print_switches;
    int ret;

    // Version texts change from build to build, which contradicts output meant to be identical
    // everywhere. The test comes before anything is allocated or opened, so it can return
    // directly.
    if (s.bitexact && (p.program_version || p.library_versions)) {
        av_log(nullptr, AV_LOG_ERROR,
               "-bitexact and -show_program_version or -show_library_versions options are "
               "incompatible\n");
        return AVERROR(EINVAL);
    }

    if (!s.output_format && !(s.output_format = av_strdup("default")))
        return AVERROR(ENOMEM);
    // av_strtok writes terminators into its input, so it works on a copy and the setting stays
    // whole. Each early return from here on has to free that copy.
    char *format_copy = av_strdup(s.output_format);
    if (!format_copy)
        return AVERROR(ENOMEM);
    char *saveptr = nullptr;
    // "json=compact=1" gives the name "json" and leaves saveptr at "compact=1"; plain "default"
    // leaves saveptr null. An empty text or a lone "=" yields no name at all.
    char *name = av_strtok(format_copy, "=", &saveptr);
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No name specified for the output format\n");
        av_free(format_copy);
        return AVERROR(EINVAL);
    }
    const AVTextFormatter *formatter = avtext_find_formatter(name);
    if (!formatter) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown output format with name '%s'\n", name);
        av_free(format_copy);
        return AVERROR(EINVAL);
    }
    const char *formatter_args = saveptr;  // the text after the first '=', or null

    int dump_format = 0;
    // An unset format and "xxd" both keep 0, "base64" selects 1, and other names are refused
    // before an output file is created.
    if (s.data_dump_format && std::strcmp(s.data_dump_format, "xxd")) {
        if (!std::strcmp(s.data_dump_format, "base64")) {
            dump_format = 1;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown data dump format with name '%s'\n",
                   s.data_dump_format);
            av_free(format_copy);
            return AVERROR(EINVAL);
        }
    }

    AVTextWriterContext *wctx = nullptr;
    // The writer is created only after the format names have been checked, so a mistyped name does
    // not touch an existing output file.
    ret = s.output_filename ? avtextwriter_create_file(&wctx, s.output_filename)
                            : avtextwriter_create_stdout(&wctx);
    if (ret < 0) {
        av_free(format_copy);
        return ret;
    }

    const AVTextOptions options = {
        .key_filter = key_is_shown,
        .show_optional_fields = s.show_optional_fields,
        .unit = s.unit,
        .prefix = s.prefix,
        .byte_binary_prefix = s.byte_binary_prefix,
        .sexagesimal = s.sexagesimal,
        .data_dump_format = dump_format,
    };
    AVTextContext *tctx = nullptr;
    // formatter_args points into format_copy, which is why the copy is released only after this
    // call, on success and failure alike.
    ret = avtext_open_context(&tctx, formatter, wctx, formatter_args, peekra_sections,
                              PEEKRA_NB_SECTIONS, &options, s.data_hash);
    av_free(format_copy);
    if (ret < 0) {
        // When the context could not be opened, the writer already exists and has to be closed
        // here.
        avtextwriter_close_context(&wctx);
        return ret;
    }
    // XML forbids most control characters even when they are valid UTF-8. The flag can be set only
    // once the context exists, and must be set before the first string is written.
    if (formatter == &avtextformatter_xml)
        tctx->utf8_check_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;

    avtext_section_header(tctx, nullptr, SECTION_ID_ROOT);
    if (p.program_version)
        write_program_version(tctx);
    if (p.library_versions)
        write_library_versions(tctx);
    if (p.pixel_formats)
        write_pixel_formats(tctx);

    // Without an input the run still succeeds if just versions or pixel formats were asked for.
    // With -show_program_version alone nothing is missing; adding -show_streams leads to the usage
    // text and EINVAL, after the version section has been written.
    if (s.input_filename) {
        ret = probe_file(tctx, s.input_filename, s.print_filename);
        // ret stays negative after the error section is written, so the process still exits with
        // 1.
        if (ret < 0 && p.error)
            write_error(tctx, ret);
    } else if (p.packets || p.format || p.programs || p.stream_groups || p.streams ||
               p.chapters || p.error || !(p.program_version || p.library_versions || p.pixel_formats)) {
        av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
        av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", tool_name);
        av_log(nullptr, AV_LOG_INFO, "\n");
        av_log(nullptr, AV_LOG_ERROR, "You have to specify one input file.\n");
        av_log(nullptr, AV_LOG_ERROR, "Use -h to get full help or, even better, run 'man %s'.\n",
               tool_name);
        ret = AVERROR(EINVAL);
    }
    // Reached after a failed probe too, so the root section is closed and the document stays well
    // formed.
    avtext_section_footer(tctx);

    int wret = avtextwriter_close_context(&wctx);
    if (wret < 0)
        av_log(nullptr, AV_LOG_ERROR, "Writing output failed (closing writer): %s\n",
               vd::err_text(wret).c_str());
    int cret = avtext_close_context(&tctx);
    if (cret < 0)
        av_log(nullptr, AV_LOG_ERROR, "Writing output failed (closing formatter): %s\n",
               vd::err_text(cret).c_str());
    // The most negative code wins: with ret 0 and wret -5 the result is -5, while ret -22 is kept.
    // A close failure therefore turns success into failure, but success in closing never hides an
    // earlier error.
    if (wret < 0 && wret < ret)
        ret = wret;
    if (cret < 0 && cret < ret)
        ret = cret;
    return ret;
}

} // namespace

// The parse result decides whether a report is made, but the cleanup at the end runs on every
// path.
int peekra_main(int argc, char **argv)
{
    restrict_dll_search();
    // Unbuffered, so messages appear at once and are not lost if the process dies.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, peekra_options);
    avformat_network_init();
    avdevice_register_all();
    print_banner(argc, argv, peekra_options);

    int ret = parse_flat_cmdline(nullptr, argc, argv, peekra_options, accept_input_argument);
    // Options that print something and stop end the parse with this code, which counts as success;
    // other negative codes skip the report and give exit status 1.
    if (ret == AVERROR_EXIT) {
        ret = 0;
    } else if (ret >= 0) {
        // Installed after parsing, because show_log is known only then; messages from the parse
        // itself are not captured.
        if (peekra_settings.show_log)
            av_log_set_callback(capture_log_callback);
        // run_report reads print_switches from its first check on, so they have to be computed
        // before it.
        compute_print_switches();
        ret = run_report();
    }

    // The report uses strings owned by the settings, so they are freed only once it has returned.
    free_peekra_settings();
    free_lib_opts();
    free_section_selection();
    {
        // clear_log_records_locked expects its caller to hold the mutex; the inner block releases
        // it before the network shutdown.
        std::lock_guard lock(log_records_mutex);
        clear_log_records_locked();
    }
    avformat_network_deinit();
    return ret < 0 ? 1 : 0;
}
