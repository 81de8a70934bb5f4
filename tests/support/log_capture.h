// Collects what the libraries log at or above a given importance while an
// instance lives, line by line (each call of the log callback is a line).
// On destruction (or stop()) the previous capture, if one was live, receives
// the lines again, otherwise the libraries' default callback; the libraries'
// log level is restored to what it was at construction.
#pragma once

#include "clikit/media_libs.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LogLine {
    int level = 0;
    std::string text;                  // the formatted message, without the context prefix
    const AVClass *avclass = nullptr;  // the logging context's class, null without one
    std::string item;                  // the context's item name, empty without one
};

class LogCapture {
public:
    // kSetLevel also sets the libraries' log level to `level` while the
    // capture lives, for code that asks av_log_get_level() before logging.
    enum LevelMode { kKeepLevel, kSetLevel };

    // Captures the lines logged at `level` or more important (AV_LOG_TRACE: all).
    explicit LogCapture(int level = AV_LOG_INFO, LevelMode mode = kKeepLevel)
        : level_(level), saved_level_(av_log_get_level())
    {
        std::lock_guard lock(mutex());
        previous_ = current();
        current() = this;
        if (mode == kSetLevel)
            av_log_set_level(level);
        av_log_set_callback(callback);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Ends the capture early; what was captured stays readable.
    void stop()
    {
        std::lock_guard lock(mutex());
        if (!live_)
            return;
        live_ = false;
        current() = previous_;
        av_log_set_callback(previous_ ? callback : av_log_default_callback);
        av_log_set_level(saved_level_);
    }

    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(mutex());
        return lines_;
    }
    // The captured lines at `max_level` or more important, concatenated.
    std::string text(int max_level = AV_LOG_TRACE) const
    {
        std::lock_guard lock(mutex());
        std::string all;
        for (const LogLine &l : lines_)
            if (l.level <= max_level)
                all += l.text;
        return all;
    }
    // Whether the text at `max_level` or more important holds `part`.
    bool contains(const std::string &part, int max_level = AV_LOG_TRACE) const
    {
        return text(max_level).find(part) != std::string::npos;
    }
    // Whether one line is exactly `line` (with its newline).
    bool has_line(const std::string &line) const
    {
        std::lock_guard lock(mutex());
        for (const LogLine &l : lines_)
            if (l.text == line)
                return true;
        return false;
    }
    // Whether one line begins with `prefix`.
    bool has_line_starting(const std::string &prefix) const
    {
        std::lock_guard lock(mutex());
        for (const LogLine &l : lines_)
            if (l.text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard lock(mutex());
        lines_.clear();
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture *&current()
    {
        static LogCapture *c = nullptr;
        return c;
    }
    static void callback(void *avcl, int level, const char *fmt, va_list vl)
    {
        std::lock_guard lock(mutex());
        LogCapture *c = current();
        if (!c || level > c->level_)
            return;
        LogLine l;
        l.level = level;
        char line[4096];
        va_list copy;
        va_copy(copy, vl);
        vsnprintf(line, sizeof(line), fmt, copy);
        va_end(copy);
        l.text = line;
        if (avcl && *static_cast<const AVClass **>(avcl)) {
            l.avclass = *static_cast<const AVClass **>(avcl);
            if (l.avclass->item_name)
                l.item = l.avclass->item_name(avcl);
        }
        c->lines_.push_back(std::move(l));
    }

    int level_;
    int saved_level_;
    bool live_ = true;
    LogCapture *previous_ = nullptr;
    std::vector<LogLine> lines_;
};

} // namespace test_support
