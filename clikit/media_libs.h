// The one way C++ code of this project includes the media libraries.
#pragma once

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/container_fifo.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/eval.h>
#include <libavutil/frame.h>
#include <libavutil/hash.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libavutil/timestamp.h>
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libswscale/swscale.h>
#include <libswresample/swresample.h>
}

namespace vd {

// Text of a library error code (in place of the C-only av_err2str).
inline std::string err_text(int errnum)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof(buf), errnum);
    return buf;
}

// Timestamp as text, "NOPTS" when unset (in place of av_ts2str).
inline std::string ts_text(int64_t ts)
{
    char buf[AV_TS_MAX_STRING_SIZE] = {0};
    av_ts_make_string(buf, ts);
    return buf;
}

// Timestamp in seconds for a time base, "NOPTS" when unset (in place of av_ts2timestr).
inline std::string ts_time_text(int64_t ts, AVRational tb)
{
    char buf[AV_TS_MAX_STRING_SIZE] = {0};
    av_ts_make_time_string(buf, ts, &tb);
    return buf;
}

// A log and option class: name, options and callbacks; every other field
// empty. Records the libraries read keep their plain layout.
constexpr AVClass make_av_class(const char *name, const AVOption *options = nullptr,
                                const char *(*item_name)(void *) = av_default_item_name,
                                void *(*child_next)(void *, void *) = nullptr,
                                const AVClass *(*child_class_iterate)(void **) = nullptr)
{
    return AVClass{
        .class_name = name,
        .item_name = item_name,
        .option = options,
        .version = LIBAVUTIL_VERSION_INT,
        .log_level_offset_offset = 0,
        .parent_log_context_offset = 0,
        .category = AV_CLASS_CATEGORY_NA,
        .get_category = nullptr,
        .query_ranges = nullptr,
        .child_next = child_next,
        .child_class_iterate = child_class_iterate,
        .state_flags_offset = 0,
    };
}

// Enum fields that the libraries fill from file data (colour properties,
// field order, the modes and types inside side data) hold whatever the file
// says, which need not be one of the enum's values: an MPEG-4 visual-object
// header can put 216 into a colour space whose names end at 17. Loading
// such a value as the enum is undefined, so these fields are read, copied
// and stored as the ints they are.
template <typename E>
int enum_value(const E &field)
{
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int));
    int v;
    std::memcpy(&v, &field, sizeof(v));
    return v;
}

template <typename E>
void set_enum(E &field, int v)
{
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int));
    std::memcpy(&field, &v, sizeof(v));
}

template <typename E>
void copy_enum(E &to, const E &from)
{
    set_enum(to, enum_value(from));
}

// True when v is one of the values from first up to (not including) end.
template <typename E>
bool enum_in_range(int v, E first, E end)
{
    return v >= static_cast<int>(first) && v < static_cast<int>(end);
}

// Names of colour values read with enum_value: the library's name when the
// value lies in a range of the enum, null otherwise (as the library answers
// for any value it has no name for).
inline const char *color_range_name(int v)
{
    return enum_in_range(v, AVCOL_RANGE_UNSPECIFIED, AVCOL_RANGE_NB)
               ? av_color_range_name(static_cast<AVColorRange>(v)) : nullptr;
}

inline const char *color_primaries_name(int v)
{
    return enum_in_range(v, AVCOL_PRI_RESERVED0, AVCOL_PRI_NB) ||
                   enum_in_range(v, AVCOL_PRI_EXT_BASE, AVCOL_PRI_EXT_NB)
               ? av_color_primaries_name(static_cast<AVColorPrimaries>(v)) : nullptr;
}

inline const char *color_transfer_name(int v)
{
    return enum_in_range(v, AVCOL_TRC_RESERVED0, AVCOL_TRC_NB) ||
                   enum_in_range(v, AVCOL_TRC_EXT_BASE, AVCOL_TRC_EXT_NB)
               ? av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(v)) : nullptr;
}

inline const char *color_space_name(int v)
{
    return enum_in_range(v, AVCOL_SPC_RGB, AVCOL_SPC_NB) ? av_color_space_name(static_cast<AVColorSpace>(v))
                                                         : nullptr;
}

inline const char *chroma_location_name(int v)
{
    return enum_in_range(v, AVCHROMA_LOC_UNSPECIFIED, AVCHROMA_LOC_NB)
               ? av_chroma_location_name(static_cast<AVChromaLocation>(v)) : nullptr;
}

inline const char *alpha_mode_name(int v)
{
    return enum_in_range(v, AVALPHA_MODE_UNSPECIFIED, AVALPHA_MODE_NB)
               ? av_alpha_mode_name(static_cast<AVAlphaMode>(v)) : nullptr;
}

[[noreturn]] inline void assert_failed(const char *cond, const char *path, int line)
{
    av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, path, line);
    std::abort();
}

} // namespace vd

// Checks an internal invariant; on failure logs the condition, the given
// source path and the line, then aborts.
#define VD_ASSERT_AT(cond, path)                                   \
    do {                                                           \
        if (!(cond)) ::vd::assert_failed(#cond, (path), __LINE__); \
    } while (0)

// Same, with the file's own VD_SOURCE_PATH (defined before use).
#define VD_ASSERT(cond) VD_ASSERT_AT(cond, VD_SOURCE_PATH)
