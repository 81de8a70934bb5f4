// The three text writers: I/O context or file, text buffer, standard output.
#include "support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace test_support;
using test_support::read_file;

namespace {

// The backslash, the %s and the four-byte UTF-8 character must come through every writer
// unchanged, which would fail if report text were used as a format string.
const char *const expected_report = "root{streams{stream{index=7,title=\"a\\b %s \xF0\x9F\x98\x80\"}}}";

// Prints a small report through the given writer.
void print_report(AVTextWriterContext *wctx)
{
    AVTextContext *t = nullptr;
    // A failed assertion leaves just this helper, and the calling test goes on.
    ASSERT_EQ(avtext_open_context(&t, &trace_plain, wctx, nullptr, fixture_sections, S_COUNT, nullptr, nullptr), 0);
    avtext_section_header(t, nullptr, S_ROOT);
    avtext_section_header(t, nullptr, S_STREAMS);
    avtext_section_header(t, nullptr, S_STREAM);
    avtext_put_integer(t, "index", 7, 0);
    avtext_put_string(t, "title", "a\\b %s \xF0\x9F\x98\x80", AVTEXT_PUT_VALIDATE);
    // Three footers match the three headers, innermost first.
    avtext_section_footer(t);
    avtext_section_footer(t);
    avtext_section_footer(t);
    // This closes the text context alone. The writer stays open, and each test closes it and
    // checks the result itself.
    EXPECT_EQ(avtext_close_context(&t), 0);
}

// A temporary folder removed with its files at the end of the scope.

TEST(TextWriters, FileWriterWritesAndClosesTheFile)
{
    test_support::TempDir dir;
    const std::string name = dir.file("out.txt");
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_file(&w, name.c_str()), 0);
    EXPECT_STREQ(w->av_class->item_name(w), "aviowriter");
    print_report(w);
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    // Closing resets the caller's pointer, so a later create call can reuse the variable.
    EXPECT_EQ(w, nullptr);
    // The file is read after the close, since output may sit in the I/O buffer until then.
    EXPECT_EQ(read_file(name), expected_report);
}

TEST(TextWriters, FileWriterRefusesMissingNamesAndUnopenableFiles)
{
    // The capture has to exist before the failing calls to receive their messages.
    LogCapture log(AV_LOG_ERROR);
    AVTextWriterContext *w = nullptr;
    EXPECT_EQ(avtextwriter_create_file(&w, ""), AVERROR(EINVAL));
    EXPECT_EQ(avtextwriter_create_file(&w, nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("The output_filename cannot be NULL or empty\n"));
    EXPECT_EQ(avtextwriter_create_file(&w, "/nonexistent-folder/out.txt"), AVERROR(ENOENT));
    EXPECT_TRUE(log.contains(
        "Failed to open output '/nonexistent-folder/out.txt' with error: No such file or directory\n"))
        << log.text();
    // None of the failed calls may leave a half-built writer behind.
    EXPECT_EQ(w, nullptr);
}

TEST(TextWriters, AvioWriterLeavesTheCallersContextOpenUnlessAsked)
{
    AVIOContext *io = nullptr;
    ASSERT_GE(avio_open_dyn_buf(&io), 0);
    AVTextWriterContext *w = nullptr;
    // The last argument, 0, leaves the I/O context with the caller. That is why the test can still
    // take the collected bytes from it after the writer is closed.
    ASSERT_EQ(avtextwriter_create_avio(&w, io, 0), 0);
    print_report(w);
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    uint8_t *data = nullptr;
    int size = avio_close_dyn_buf(io, &data);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size_t(size)), expected_report);
    // avio_close_dyn_buf() hands the buffer over to the caller, who has to free it.
    av_free(data);

    // With the flag the writer closes the context (the leak checker sees it).
    test_support::TempDir dir;
    const std::string name = dir.file("owned.txt");
    ASSERT_GE(avio_open(&io, name.c_str(), AVIO_FLAG_WRITE), 0);
    // With 1 the writer takes over the context, so the test must not close io again. The complete
    // file afterwards shows that the output was flushed.
    ASSERT_EQ(avtextwriter_create_avio(&w, io, 1), 0);
    print_report(w);
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    EXPECT_EQ(read_file(name), expected_report);
}

TEST(TextWriters, BufferWriterAppendsToTheCallersBuffer)
{
    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    // Text already in the buffer must survive, and the report follows it.
    av_bprintf(&buf, "kept:");
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_buffer(&w, &buf), 0);
    EXPECT_STREQ(w->av_class->item_name(w), "bufferwriter");
    print_report(w);
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    EXPECT_EQ(std::string(buf.str, buf.len), std::string("kept:") + expected_report);
    // Closing the writer does not release the buffer, which stays with the caller and was still
    // readable above.
    av_bprint_finalize(&buf, nullptr);
    EXPECT_EQ(avtextwriter_create_buffer(&w, nullptr), AVERROR(EINVAL));
}

TEST(TextWriters, StdoutWriterPrintsOnStandardOutput)
{
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_stdout(&w), 0);
    EXPECT_STREQ(w->av_class->item_name(w), "stdoutwriter");
    // Flushing first keeps earlier output out of the capture. The second flush, before the capture
    // ends, gets the report into it.
    fflush(stdout);
    testing::internal::CaptureStdout();
    print_report(w);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    EXPECT_EQ(out, expected_report);
}

TEST(TextWriters, ContextsRefuseNullArguments)
{
    AVTextWriterContext *w = nullptr;
    EXPECT_EQ(avtextwriter_open_context(&w, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(avtextwriter_open_context(nullptr, &avtextwriter_stdout), AVERROR(EINVAL));
    // The pointer is still null here, so closing a writer that was never opened, or closing one
    // twice, returns an error.
    EXPECT_EQ(avtextwriter_close_context(&w), AVERROR(EINVAL));
    EXPECT_EQ(avtextwriter_close_context(nullptr), AVERROR(EINVAL));
}

TEST(TextWriters, ClosingTheWriterBeforeTheContextIsHarmless)
{
    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *w = nullptr;
    ASSERT_EQ(avtextwriter_create_buffer(&w, &buf), 0);
    AVTextContext *t = nullptr;
    ASSERT_EQ(avtext_open_context(&t, &trace_plain, w, nullptr, fixture_sections, S_COUNT, nullptr, nullptr), 0);
    avtext_section_header(t, nullptr, S_ROOT);
    avtext_section_footer(t);
    // This is the reverse of the order used by Report. The sections are already ended, and closing
    // the text context afterwards must succeed and add nothing to the buffer.
    EXPECT_EQ(avtextwriter_close_context(&w), 0);
    EXPECT_EQ(avtext_close_context(&t), 0);
    EXPECT_EQ(std::string(buf.str, buf.len), "root{}");
    av_bprint_finalize(&buf, nullptr);
}

TEST(TextWritersDeathTest, AvioWriterNeedsAnIoContext)
{
    // The threadsafe style runs the test anew in a fresh process, which avoids forking while other
    // threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern accepts any line number, so edits to the writer's source do not break the test.
    EXPECT_DEATH(
        {
            AVTextWriterContext *w = nullptr;
            avtextwriter_create_avio(&w, nullptr, 0);
        },
        "Assertion avio_ctx failed at clikit/textformat/tw_avio:[0-9]+");
}

} // namespace
