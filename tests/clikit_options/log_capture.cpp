#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;

void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    char buf[4096];
    va_list copy;
    va_copy(copy, vl);
    std::vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    std::lock_guard lock(g_mutex);
    g_lines.push_back({level, buf});
}
} // namespace

LogCapture::LogCapture() : saved_level_(av_log_get_level())
{
    clear();
    av_log_set_level(AV_LOG_TRACE);
    av_log_set_callback(capture_callback);
}

LogCapture::~LogCapture()
{
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(saved_level_);
}

const std::vector<LogLine> &LogCapture::lines() const { return g_lines; }

std::string LogCapture::text(int max_level) const
{
    std::lock_guard lock(g_mutex);
    std::string r;
    for (const LogLine &l : g_lines)
        if (l.level <= max_level)
            r += l.text;
    return r;
}

bool LogCapture::has(const std::string &needle, int max_level) const
{
    return text(max_level).find(needle) != std::string::npos;
}

void LogCapture::clear()
{
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}
