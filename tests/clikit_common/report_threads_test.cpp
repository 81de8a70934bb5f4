// The report file receives whole, correct lines while many threads log.
// A process opens at most one report, so this runs in its own program.
#include "clikit/opt_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

const char *const tool_name = "report-test";
const int tool_first_year = 2001;
void print_tool_help(const char *, const char *) {}

namespace {

TEST(ReportThreads, LinesStayWholeAndArgumentsIntact)
{
    char dir[] = "/tmp/report-threads-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/r.log";
    std::string settings = "file=" + path + ":level=32";
    // The console part of the callback formats every line too (its output
    // is thrown away here), so both uses of the argument list are exercised.
    av_log_set_level(AV_LOG_INFO);
    int saved_stderr = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    dup2(devnull, 2);
    close(devnull);
    FILE *f = nullptr;
    ASSERT_EQ(open_report_file(settings.c_str(), &f), 0);
    ASSERT_TRUE(f);

    constexpr int threads = 8, lines = 400;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; i++) {
                av_log(nullptr, AV_LOG_INFO, "thread %d line %d %s %lld\n", t, i, "payload",
                       static_cast<long long>(t) * 1000000 + i);
                av_log(nullptr, AV_LOG_DEBUG, "not in the report %d\n", i);  // above level 32
            }
        });
    for (auto &th : pool)
        th.join();
    av_log_set_callback(av_log_default_callback);
    dup2(saved_stderr, 2);
    close(saved_stderr);

    std::ifstream in(path);
    std::string line;
    std::vector<int> next(threads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        if (line.rfind("thread ", 0) != 0)
            continue;
        int t = -1, i = -1, used = 0;
        long long payload = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d payload %lld%n", &t, &i, &payload, &used), 3) << line;
        ASSERT_EQ(size_t(used), line.size()) << line;  // nothing glued on
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]) << line;  // in order per thread, none lost
        EXPECT_EQ(payload, static_cast<long long>(t) * 1000000 + i) << line;
        next[t] = i + 1;
        count++;
    }
    EXPECT_EQ(count, threads * lines);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
