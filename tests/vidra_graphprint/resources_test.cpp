// The page resources: inflated once and cached, complete streams only, and
// a build step that refuses a resource larger than the run-time buffer.
#include <gtest/gtest.h>

#include "vidra/vidra_core.h"
#include "vidra/vidra_graphprint_internal.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using test_support::read_file;

namespace {

TEST(Resources, InflateToTheRepositoryFiles)
{
    ASSERT_EQ(vidra_nb_embedded_resources, 2);
    const char *css = resource_get(RESOURCE_GRAPH_CSS);
    const char *html = resource_get(RESOURCE_GRAPH_HTML);
    ASSERT_TRUE(css && html);
    EXPECT_EQ(std::string(css), read_file(SOURCE_ROOT "/vidra/resources/graph.css"));
    EXPECT_EQ(std::string(html), read_file(SOURCE_ROOT "/vidra/resources/graph.html"));
    EXPECT_EQ(resource_get(RESOURCE_GRAPH_CSS), css) << "a second call is served from the cache";
    resource_cache_release();
    EXPECT_EQ(resource_get(7), nullptr);
}

TEST(Resources, HooksAndSafeForms)
{
    const std::string css = resource_get(RESOURCE_GRAPH_CSS);
    // Inserted into a quoted init directive: single quotes only, no "}%%".
    EXPECT_EQ(css.find('"'), std::string::npos);
    EXPECT_EQ(css.find("}%%"), std::string::npos);
    for (const char *hook : {"--vd-colvideo: #6eaa7b", "--vd-colaudio: #477fb3", "--vd-colsubtitle: #ad76ab",
                             "--vd-coltext: #666", "content: 'In '", "content: 'Out '", "vd-filtergradient",
                             "vd-radgradient", ".vd-filter ", ".vd-decoder", ".vd-encoder"})
        EXPECT_NE(css.find(hook), std::string::npos) << hook;

    const std::string html = resource_get(RESOURCE_GRAPH_HTML);
    EXPECT_NE(html.find("<title>Vidra Graph</title>"), std::string::npos);
    EXPECT_NE(html.find("Vidra Execution Graph"), std::string::npos);
    EXPECT_NE(html.find("<pre class=\"mermaid\">\n__###__\n</pre>"), std::string::npos);
    EXPECT_NE(html.find("securityLevel: 'strict'"), std::string::npos);
    EXPECT_NE(html.find("startOnLoad: false"), std::string::npos);
    EXPECT_NE(html.find("maxScale: 3"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos) << "the logo is inline";
    // Every remote script is pinned to an exact version and checked by its hash.
    size_t pos = 0;
    int scripts = 0;
    while ((pos = html.find("<script src=", pos)) != std::string::npos) {
        const std::string tag = html.substr(pos, html.find('>', pos) - pos);
        EXPECT_NE(tag.find("integrity=\"sha384-"), std::string::npos) << tag;
        EXPECT_NE(tag.find("crossorigin=\"anonymous\""), std::string::npos) << tag;
        EXPECT_TRUE(tag.find("mermaid@11.") != std::string::npos ||
                    tag.find("vanilla-js-wheel-zoom@9.0.4/") != std::string::npos)
            << tag;
        scripts++;
        pos++;
    }
    EXPECT_EQ(scripts, 2);
    resource_cache_release();
}

TEST(Resources, OneTextForConcurrentCallers)
{
    std::vector<const char *> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&got, i] { got[i] = resource_get(i % 2); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i], got[i % 2]);
    }
    resource_cache_release();
}

TEST(Resources, TruncatedOrDamagedStreamIsRefused)
{
    const EmbeddedResource &res = vidra_embedded_resources[RESOURCE_GRAPH_CSS];
    char *text = nullptr;
    ASSERT_EQ(resource_inflate(res.data, res.size, &text), 0);
    EXPECT_EQ(strlen(text), res.text_size);
    av_freep(&text);

    std::vector<unsigned char> damaged(res.data, res.data + res.size);
    damaged[damaged.size() / 2] ^= 0x55;
    const struct {
        const unsigned char *data;
        size_t size;
    } cases[] = {
        {res.data, res.size - 8},   // deflate data complete, trailer missing
        {res.data, res.size / 2},   // cut in the middle
        {res.data, 5},              // a piece of the header
        {damaged.data(), damaged.size()},
    };
    for (const auto &c : cases) {
        test_support::LogCapture log;
        EXPECT_LT(resource_inflate(c.data, c.size, &text), 0) << c.size;
        EXPECT_EQ(text, nullptr);
        EXPECT_NE(log.text().find("Inflate failed"), std::string::npos) << log.text();
    }
}

TEST(Resources, BuildStepRefusesTooLargeResource)
{
    test_support::TempDir dir;
    dir.write("big.css", std::string(2000, 'a'));
    dir.write("small.css", "a{}");
    auto run = [&](const std::string &files, int max) {
        return test_support::run_tool({CMAKE_PATH, "-DOUT=" + dir.file("out.cpp"), "-DWORK=" + dir.file("work"),
                                       "-DRESOURCES=" + files, "-DMAX_TEXT=" + std::to_string(max), "-P",
                                       SOURCE_ROOT "/cmake/EmbedResources.cmake"});
    };
    const auto bad = run(dir.file("small.css") + "|" + dir.file("big.css"), 2000);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("big.css"), std::string::npos) << bad.err;
    const auto good = run(dir.file("small.css") + "|" + dir.file("big.css"), 2001);
    EXPECT_EQ(good.status, 0) << good.err;
    const std::string src = read_file(dir.file("out.cpp"));
    EXPECT_NE(src.find("{\"big.css\", resource_1,"), std::string::npos);
    EXPECT_NE(src.find("vidra_nb_embedded_resources = 2"), std::string::npos);
}

} // namespace
