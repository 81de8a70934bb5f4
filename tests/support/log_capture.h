// Collects what the libraries log at or above a given importance while an
// instance lives.
#pragma once

#include "clikit/media_libs.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace test_support {

// The log callback is global to the process and gets no user pointer, so the live instance is
// found through a static. Instances must not overlap: destroying one restores the default handler
// and clears that pointer.
class LogCapture {
public:
    explicit LogCapture(int level = AV_LOG_INFO)
    {
        std::lock_guard lock(mutex());
        current() = this;
        level_ = level;
        av_log_set_callback(callback);
    }
    ~LogCapture()
    {
        // Waits for a callback in progress to finish, so that none appends to text_ while it is
        // being destroyed.
        std::lock_guard lock(mutex());
        av_log_set_callback(av_log_default_callback);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged, lines without the context prefix.
    std::string text() const { return text_; }
    bool contains(const std::string &s) const { return text_.find(s) != std::string::npos; }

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
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        // The libraries may log from several threads; the lock guards both the pointer and the
        // text.
        std::lock_guard lock(mutex());
        LogCapture *c = current();
        // Smaller levels are more important: with AV_LOG_INFO (32), an error (16) is kept and a
        // verbose message (40) is dropped.
        if (!c || level > c->level_)
            return;
        // Longer messages are cut to 4095 characters; vsnprintf always terminates the string.
        char line[4096];
        vsnprintf(line, sizeof(line), fmt, vl);
        c->text_ += line;
    }
    int level_ = AV_LOG_INFO;
    std::string text_;
};

} // namespace test_support
