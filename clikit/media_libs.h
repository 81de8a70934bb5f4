// The one way C++ code of this project includes the media libraries.
#pragma once

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif

#include <cinttypes>
#include <cstdlib>
#include <string>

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
