// A complex filtergraph run under the real scheduler prints its part of the
// execution graph when its thread ends; the whole print holds it.
#include "tests/support/fixture_suite.h"
#include "tests/support/graph_harness.h"

#include <gtest/gtest.h>

using test_support::FixtureSuite;
using test_support::GraphRun;

namespace {

class GraphRunPrint : public FixtureSuite {
protected:
    static void SetUpTestSuite()
    {
        open_dir();
        make("v.mkv", {"v=mpeg4", "d=0.5", "s=64x48"});
        make("a.mkv", {"v=none", "a=flac", "d=0.5"});
    }
};

TEST_F(GraphRunPrint, ScaleAndVolumeGraphInJson)
{
    const std::string out = dir->file("g.json");
    opt_print_graphs_file = av_strdup(out.c_str());
    {
        GraphRun r;
        ASSERT_GE(r.open(dir->file("v.mkv")), 0);
        ASSERT_GE(r.open(dir->file("a.mkv")), 0);
        char *desc = av_strdup("[0:v]scale=32:24[v];[1:a]volume=0.5[a]");
        ASSERT_EQ(filtergraph_create(nullptr, &desc, r.sch, nullptr), 0);
        FilterGraph *fg = filtergraphs[0];
        unsigned ev, ea;
        r.encoder(&ev);
        r.encoder(&ea);
        const FilterOutputSettings o = test_support::out_opts();
        ASSERT_EQ(output_filter_bind_stream(filtergraph_output(fg, 0), ev, &o), 0);
        ASSERT_EQ(output_filter_bind_stream(filtergraph_output(fg, 1), ea, &o), 0);
        ASSERT_EQ(filtergraphs_bind_all(), 0) << r.log->text();
        ASSERT_EQ(r.run(), 0) << r.log->text();
        ASSERT_EQ(print_execution_graph_and_release(filtergraphs, nb_filtergraphs, input_files, nb_input_files,
                                                    nullptr, 0),
                  0);
    }
    av_freep(&opt_print_graphs_file);
    auto jq = [&](const char *filter) {
        const auto res = test_support::run_tool({"/usr/bin/jq", "-r", filter, out});
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    };
    EXPECT_EQ(jq("[.graphs[0].filters[].filter_name] | map(select(. == \"scale\" or . == \"volume\")) | join(\",\")"),
              "scale,volume\n");
    EXPECT_EQ(jq(".graphs[0].description"), "[0:v]scale=32:24[v];[1:a]volume=0.5[a]\n");
    EXPECT_EQ(jq(".graphs[0].graph_outputs | map(.media_type) | join(\",\")"), "video,audio\n");
    EXPECT_EQ(jq(".graphs[0].graph_outputs | map(.link_label) | join(\",\")"), "v,a\n");
    EXPECT_EQ(jq("[.inputfiles[].index] | join(\",\")"), "1,0\n");
    EXPECT_EQ(jq(".decoders | map(.name) | join(\",\")"), "mpeg4,flac\n") << jq(".decoders");
    EXPECT_EQ(jq(".graphs[0].filters[] | select(.filter_name==\"scale\") | .filter_outputs[0] | "
                 "\"\\(.width)x\\(.height)\""),
              "32x24\n");
}

} // namespace
