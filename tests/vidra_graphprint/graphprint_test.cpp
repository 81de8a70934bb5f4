// The execution-graph printer over a real library filtergraph and
// hand-made input and output records, read back with independent readers,
// and -print_graphs* on a stream-copy run of the program.
#include <gtest/gtest.h>

#include "vidra/vidra_core.h"
#include "vidra/vidra_graphprint_internal.h"
#include "vidra/vidra_mux_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <sstream>

#include "clikit/opt_common.h"
#include "tests/support/files.h"

using test_support::read_file;

namespace {

using test_support::run_tool;

void set_opt(char **opt, const char *value)
{
    av_freep(opt);
    if (value)
        *opt = av_strdup(value);
}

// buffer -> scale -> buffersink and abuffer -> volume -> abuffersink,
// configured, with the records the printer reads of the graph beside it.
struct GraphFixture {
    AVFilterGraph *graph = avfilter_graph_alloc();
    AVFilterContext *vsrc = nullptr, *scale = nullptr, *vsink = nullptr;
    AVFilterContext *asrc = nullptr, *vol = nullptr, *asink = nullptr;
    GraphPrintInput inputs[2]{};
    GraphPrintOutput outputs[2]{};
    GraphPrintView view{};
    int key = 0;  // its address stands for the FilterGraph

    GraphFixture() { build(); }
    void build()
    {
        auto make = [this](AVFilterContext **f, const char *type, const char *name, const char *args) {
            ASSERT_GE(avfilter_graph_create_filter(f, avfilter_get_by_name(type), name, args, nullptr, graph), 0)
                << type;
        };
        make(&vsrc, "buffer", "graph_0_in_0_0",
             "video_size=64x48:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1");
        make(&scale, "scale", "Parsed_scale_0", "32:24");
        make(&vsink, "buffersink", "out_0_0", nullptr);
        make(&asrc, "abuffer", "graph_0_in_0_1",
             "sample_rate=44100:sample_fmt=fltp:channel_layout=stereo:time_base=1/44100");
        make(&vol, "volume", "Parsed_volume_1", "0.5");
        make(&asink, "abuffersink", "out_0_1", nullptr);
        ASSERT_GE(avfilter_link(vsrc, 0, scale, 0), 0);
        ASSERT_GE(avfilter_link(scale, 0, vsink, 0), 0);
        ASSERT_GE(avfilter_link(asrc, 0, vol, 0), 0);
        ASSERT_GE(avfilter_link(vol, 0, asink, 0), 0);
        ASSERT_GE(avfilter_graph_config(graph, nullptr), 0);
        inputs[0] = {0, nullptr, "0:0", AVMEDIA_TYPE_VIDEO, vsrc};
        inputs[1] = {1, "ain", "0:1", AVMEDIA_TYPE_AUDIO, asrc};
        outputs[0] = {0, "out_0_0", "v", AVMEDIA_TYPE_VIDEO, vsink};
        outputs[1] = {1, "out_0_1", nullptr, AVMEDIA_TYPE_AUDIO, asink};
        view = {reinterpret_cast<const FilterGraph *>(&key), 0, "[0:v]scale=32:24[v];[0:a]volume=0.5",
                inputs, 2, outputs, 2};
    }
    ~GraphFixture() { avfilter_graph_free(&graph); }
    FilterGraph *fg() { return reinterpret_cast<FilterGraph *>(&key); }
};

// Two input files and one output file, with passwords in their URLs.
struct FilesFixture {
    InputFile in_files[2]{};
    InputStream in_streams[2]{};
    InputStream *in_lists[2][1]{};
    InputFile *ifiles[2]{};
    OutputFile *of = nullptr;
    OutputFile *of2 = nullptr;       // a second output, without streams
    OutputFile *ofiles[2]{};
    OutputStream *ost = nullptr;
    AVCodecParameters *par[2]{};

    FilesFixture()
    {
        const char *urls[2] = {"rtmp://alice:s3cret@example.com/live/in.flv", "/media/clip.v2/noext"};
        for (int i = 0; i < 2; i++) {
            in_files[i].index = i;
            in_files[i].ctx = avformat_alloc_context();
            in_files[i].ctx->url = av_strdup(urls[i]);
            par[i] = avcodec_parameters_alloc();
            par[i]->codec_type = i ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
            par[i]->codec_id = i ? AV_CODEC_ID_FLAC : AV_CODEC_ID_FFV1;
            in_streams[i].file = &in_files[i];
            in_streams[i].index = 0;
            in_streams[i].params = par[i];
            in_lists[i][0] = &in_streams[i];
            in_files[i].streams = in_lists[i];
            in_files[i].nb_streams = 1;
            ifiles[i] = &in_files[i];
        }
        of = output_file_alloc(0);
        of->url = av_strdup("http://bob:hunter2@example.com/out/o.mkv?token=1");
        avformat_alloc_output_context2(&of->fc, nullptr, "matroska", nullptr);
        ost = output_stream_alloc(of, AVMEDIA_TYPE_AUDIO);
        ost->st = avformat_new_stream(of->fc, nullptr);
        ost->st->codecpar->codec_id = AV_CODEC_ID_FLAC;
        ost->ist = &in_streams[1];  // stream copy of input 1
        of2 = output_file_alloc(1);
        of2->url = av_strdup("second.nut");
        avformat_alloc_output_context2(&of2->fc, nullptr, "nut", nullptr);
        ofiles[0] = of;
        ofiles[1] = of2;
    }
    ~FilesFixture()
    {
        for (int i = 0; i < 2; i++) {
            avformat_free_context(in_files[i].ctx);
            avcodec_parameters_free(&par[i]);
        }
        ost->ist = nullptr;
        of_free(&of);
        of_free(&of2);
    }
};

struct PrintCase {
    const char *format;
    std::string path;
};

class GraphPrint : public ::testing::Test {
protected:
    test_support::TempDir dir;
    void TearDown() override
    {
        set_opt(&opt_print_graphs_format, nullptr);
        set_opt(&opt_print_graphs_file, nullptr);
    }
    // One whole print in the format into a file; the file's text.
    std::string print(const char *format, GraphFixture &g, FilesFixture &f, const std::string &name)
    {
        set_opt(&opt_print_graphs_format, format);
        set_opt(&opt_print_graphs_file, dir.file(name).c_str());
        EXPECT_EQ(graph_print_one_graph(&g.view, g.graph), 0);
        FilterGraph *graphs[1] = {g.fg()};
        EXPECT_EQ(print_execution_graph_and_release(graphs, 1, f.ifiles, 2, f.ofiles, 2), 0);
        return read_file(dir.file(name));
    }
    std::string jq(const std::string &file, const std::string &filter)
    {
        const auto r = run_tool({"/usr/bin/jq", "-r", filter, dir.file(file)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(GraphPrint, JsonHoldsEveryPart)
{
    GraphFixture g;
    FilesFixture f;
    const std::string text = print("json", g, f, "g.json");
    EXPECT_EQ(jq("g.json", "[.graphs[0].filters[].filter_name] | join(\",\")"),
              "buffer,scale,buffersink,abuffer,volume,abuffersink\n");
    EXPECT_EQ(jq("g.json", ".graphs[0].description"), "[0:v]scale=32:24[v];[0:a]volume=0.5\n");
    EXPECT_EQ(jq("g.json", ".graphs[0].graph_inputs | map(.link_label // \"-\") | join(\",\")"), "-,ain\n");
    // Every value is present in json, the sample rate as a plain number.
    EXPECT_EQ(jq("g.json", ".graphs[0].filters[] | select(.filter_name==\"volume\") | .filter_inputs[0] | "
                           "\"\\(.sample_rate) \\(.channels) \\(.channel_layout) \\(.time_base) \\(.pad_name)\""),
              "44100 2 stereo 1/44100 default\n");
    EXPECT_EQ(jq("g.json", ".graphs[0].filters[] | select(.filter_name==\"scale\") | .filter_outputs[0] | "
                           "\"\\(.width)x\\(.height) \\(.format) \\(.dest_filter_id)\""),
              "32x24 yuv420p out_out_0_0\n");
    // Input 1 before input 0; the password masked; extensions.
    EXPECT_EQ(jq("g.json", "[.inputfiles[].index] | join(\",\")"), "1,0\n");
    EXPECT_EQ(jq("g.json", ".inputfiles | map(.file_extension // \"-\") | join(\",\")"), "-,flv\n");
    EXPECT_EQ(jq("g.json", ".inputfiles[1].url"), "rtmp://alice:***@example.com/live/in.flv\n");
    EXPECT_EQ(jq("g.json", "[.outputfiles[].index] | join(\",\")"), "1,0\n");
    EXPECT_EQ(jq("g.json", ".outputfiles[1] | \"\\(.url) \\(.file_extension) \\(.muxer_name)\""),
              "http://bob:***@example.com/out/o.mkv?token=1 mkv matroska\n");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(jq("g.json", ".streamlinks[0] | \"\\(.source_stream_id) \\(.dest_stream_id) \\(.operation)\""),
              "r_in_1_0 r_out__0_0 Stream Copy\n");
}

TEST_F(GraphPrint, XmlAndCsvReadBack)
{
    GraphFixture g;
    FilesFixture f;
    print("xml", g, f, "g.xml");
    auto r = run_tool({"/usr/bin/xmllint", "--noout", dir.file("g.xml")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tool({"/usr/bin/xmllint", "--xpath", "count(//graph/filters/filter[@filter_name='scale'])",
                  dir.file("g.xml")});
    EXPECT_EQ(r.out, "1\n") << r.err;
    r = run_tool({"/usr/bin/xmllint", "--xpath", "string(//outputfile[@index='0']/@url)", dir.file("g.xml")});
    EXPECT_EQ(r.out, "http://bob:***@example.com/out/o.mkv?token=1\n") << r.err;

    const std::string csv = print("csv", g, f, "g.csv");
    dir.write("read.py", "import csv, sys\n"
                         "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                         "names = [c for r in rows for c in r]\n"
                         "print('scale' in names, 'volume' in names, len(rows) > 10)\n");
    r = run_tool({"/usr/bin/python3", dir.file("read.py"), dir.file("g.csv")});
    EXPECT_EQ(r.out, "True True True\n") << r.err << csv;
}

TEST_F(GraphPrint, MermaidDrawsOptionalValuesAwayAndKiloHertz)
{
    GraphFixture g;
    FilesFixture f;
    const std::string text = print("mermaid", g, f, "g.mmd");
    EXPECT_NE(text.find("flowchart LR"), std::string::npos);
    EXPECT_NE(text.find("44.1 kHz"), std::string::npos) << text;
    EXPECT_NE(text.find("32x24"), std::string::npos);
    EXPECT_EQ(text.find("1/44100"), std::string::npos) << "time bases are optional";
    EXPECT_NE(text.find("--vd-colvideo"), std::string::npos) << "the style sheet is in the init directive";
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Buffer filters stand for the graph's inputs and outputs: not drawn as filters.
    EXPECT_EQ(text.find("graph_0_in_0_0\"") , std::string::npos);

    // A value never becomes markup of the page.
    av_free(const_cast<char *>(f.of->url));
    f.of->url = av_strdup("/v/x</pre><script>alert(1)</script><img src=x onerror=alert(2)>.mkv");
    const std::string page = print("mermaidhtml", g, f, "g.html");
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.find("</pre><script>"), std::string::npos);
    // The headless-browser check (page/check_page.sh) renders this page.
    if (const char *keep = getenv("VIDRA_GRAPH_PAGE_OUT"))
        std::ofstream(keep, std::ios::binary) << page;
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<pre class=\"mermaid\">"), std::string::npos);
    EXPECT_EQ(page.find("__###__"), std::string::npos);
    EXPECT_NE(page.find("flowchart LR"), std::string::npos);
}

TEST_F(GraphPrint, UnknownFormatFailsThePrintOnly)
{
    GraphFixture g;
    FilesFixture f;
    set_opt(&opt_print_graphs_format, "bogus");
    set_opt(&opt_print_graphs_file, dir.file("none").c_str());
    test_support::LogCapture log;
    EXPECT_EQ(graph_print_one_graph(&g.view, g.graph), AVERROR(EINVAL));
    FilterGraph *graphs[1] = {g.fg()};
    EXPECT_EQ(print_execution_graph(graphs, 1, f.ifiles, 2, &f.of, 1), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unknown filter graph output format with name 'bogus'")) << log.text();
    EXPECT_FALSE(std::ifstream(dir.file("none")).good());
}

TEST(UrlFileExtension, Cases)
{
    const struct {
        const char *url, *ext;
    } cases[] = {
        {"a.mkv", "mkv"},
        {"/x/y/clip.MP4", "MP4"},
        {"/dir.d/file", ""},           // the last dot is in a directory name
        {"http://h/o.mkv?x=a.b", "mkv"},  // the query is not looked at
        {"http://h/o.ts#frag.x", "ts"},
        {".hidden", ""},
        {"/x/.hidden", ""},
        {"c:\\v\\in.avi", "avi"},
        {"name.", ""},
        {"noext", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_file_extension(c.url), c.ext) << c.url;
}

TEST(PrintGraphsRun, StreamCopyRunInEveryWay)
{
    test_support::TempDir dir;
    const std::vector<std::string> base = {VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                                           "sine=d=0.3", "-c", "copy"};
    auto run = [&](std::vector<std::string> extra, const std::string &out) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(dir.file(out));
        return run_tool(argv);
    };
    auto r = run({"-print_graphs_file", dir.file("g.json")}, "a.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = run_tool({"/usr/bin/jq", "-r", ".outputfiles[0].muxer_name + \" \" + .streamlinks[0].operation",
                       dir.file("g.json")});
    EXPECT_EQ(j.out, "wav Stream Copy\n") << j.err;

    r = run({"-print_graphs_format", "bogus", "-print_graphs_file", dir.file("b.json")}, "b.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Unknown filter graph output format with name 'bogus'"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir.file("b.json")).good());

    r = run({"-print_graphs_file", dir.file("no/such/dir/g.json")}, "e.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to open graph output file, \""), std::string::npos) << r.err;

    r = run({"-print_graphs", "-print_graphs_format", "xml"}, "c.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("<streamlink "), std::string::npos) << r.err;

    r = run({"-print_graphs_file", "-", "-print_graphs_format", "json=c=1"}, "d.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"operation\": \"Stream Copy\""), std::string::npos) << r.out;
}

// Transcoding runs: a simple graph is printed from its output stream, encoders
// carry the encoder's own name (libopus, not the codec's "opus"), and output
// labels survive binding.
TEST(PrintGraphsRun, TranscodeShowsSimpleGraphEncoderAndLabels)
{
    test_support::TempDir dir;
    auto jq = [&](const char *filter, const std::string &file) {
        const auto res = run_tool({"/usr/bin/jq", "-r", filter, dir.file(file)});
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    };
    auto r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=d=1", "-vf",
                       "scale=32:24", "-c:v", "mpeg4", "-print_graphs_format", "json", "-print_graphs_file",
                       dir.file("g.json"), dir.file("out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jq(".graphs | length", "g.json"), "1\n");
    EXPECT_EQ(jq(".graphs[0].description", "g.json"), "scale=32:24\n");
    EXPECT_EQ(jq(".graphs[0].filters[] | select(.filter_name==\"scale\") | .filter_outputs[0] | "
                 "\"\\(.width)x\\(.height)\"",
                 "g.json"),
              "32x24\n");
    EXPECT_EQ(jq(".graphs[0].graph_outputs[0] | \"\\(.name) \\(.filter_name) \\(has(\"link_label\"))\"", "g.json"),
              "#0:0 buffersink false\n");
    EXPECT_EQ(jq(".encoders[0] | \"\\(.id) \\(.dest_id) \\(.name)\"", "g.json"), "out__0_0 r_out__0_0 mpeg4\n");
    EXPECT_EQ(jq(".streamlinks | length", "g.json"), "0\n");

    r = run_tool({VIDRA_PATH, "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=d=0.3", "-f", "lavfi",
                  "-i", "sine=d=0.3", "-filter_complex", "[0:v]scale=32:24[sv];[1:a]volume=0.5[va]", "-map", "[sv]",
                  "-map", "[va]", "-c:v", "mpeg4", "-c:a", "libopus", "-print_graphs_file", dir.file("c.json"),
                  dir.file("c.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jq(".graphs[0].graph_outputs | map(.link_label) | join(\",\")", "c.json"), "sv,va\n");
    EXPECT_EQ(jq(".encoders | map(.name) | join(\",\")", "c.json"), "mpeg4,libopus\n");
}

TEST(PrintGraphsRun, NoOutputFileNoGraph)
{
    test_support::TempDir dir;
    const auto r = run_tool({VIDRA_PATH, "-hide_banner", "-f", "lavfi", "-i", "sine=d=0.1", "-print_graphs_file",
                             dir.file("g.json")});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::ifstream(dir.file("g.json")).good());
}

} // namespace
