// fuzz_vidra_cli keeps the log silent from one input to the next: preset
// lines such as version, buildconf, h and report install another log
// callback or raise the level, and a fuzzing run would then log every later
// input (at debug level after report).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "clikit/media_libs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_input(const std::string &input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

// What one log line at error level writes to standard output and error.
std::string console_text_of_one_log_line()
{
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(capture), 1);
    dup2(fileno(capture), 2);
    av_log(nullptr, AV_LOG_ERROR, "a line nobody should see\n");
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

TEST(FuzzVidraCli, PresetLinesLeaveTheLogSilent)
{
    // The first input sets the target up (its silent log included).
    ASSERT_EQ(run_input(std::string("\x01", 1) + "0:v"), 0);
    EXPECT_EQ(console_text_of_one_log_line(), "");
    // A preset input is the selector 3 and the file's text.
    for (const char *line : {"version=1\n", "buildconf=1\n", "h=1\n", "report=1\n", "debug=1\n"}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(run_input(std::string("\x03", 1) + line), 0);
        EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
        EXPECT_EQ(console_text_of_one_log_line(), "");
    }
}

} // namespace
