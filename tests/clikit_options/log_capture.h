// Collects what the libraries' log facility receives while a test runs.
#pragma once

#include "clikit/media_libs.h"

#include <string>
#include <vector>

struct LogLine {
    int level;
    std::string text;
};

// Installs a log callback for its lifetime; the previous level is restored.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const;
    // Every message at or below level, concatenated.
    std::string text(int max_level = AV_LOG_TRACE) const;
    // Whether some message at or below max_level contains needle.
    bool has(const std::string &needle, int max_level = AV_LOG_TRACE) const;
    void clear();

private:
    int saved_level_;
};
