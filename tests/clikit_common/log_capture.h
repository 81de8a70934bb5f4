// Collects what the libraries' log facility receives, whatever the level.
#pragma once

#include "clikit/media_libs.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace clikit_test {

class LogCapture {
public:
    LogCapture()
    {
        buffer().clear();
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void stop() { av_log_set_callback(av_log_default_callback); }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return buffer();
    }

private:
    static std::string &buffer()
    {
        static std::string b;
        return b;
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static void callback(void *, int, const char *fmt, va_list vl)
    {
        char line[4096];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        std::lock_guard<std::mutex> lock(mutex());
        buffer() += line;
    }
};

} // namespace clikit_test
