// dede end to end, headless: every run has standard input from /dev/null
// and renders through the avformat, xml or null consumers (the sdl2 preview
// under SDL's dummy drivers).
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clikit/media_libs.h"
#include "dede/driver.h"
#include "dede/edit.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::read_file;

namespace {

// An entry without "=" names a variable to remove, as the child in Terminal does with unsetenv.
// Without MLT_PROFILE the expected frame sizes do not depend on the caller's environment. The JACK
// entry keeps the client library from starting a server.
const std::vector<std::string> headless_env = {"JACK_NO_START_SERVER=1", "SDL_VIDEODRIVER=dummy",
                                               "SDL_AUDIODRIVER=dummy", "MLT_PROFILE"};

// Runs dede with standard input from /dev/null.
ToolResult dede(const std::vector<std::string> &args, std::vector<std::string> env = {}, const std::string &cwd = {})
{
    // The word after the script becomes $0 and the rest "$@", so arguments with spaces or quotes
    // pass unchanged. Because of exec the shell is replaced, and the status is dede's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", DEDE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // The shared settings go first so that a test's own entries for the same names come after
    // them, such as MLT_PROFILE=atsc_720p_25 in ProfileAndScale.
    env.insert(env.begin(), headless_env.begin(), headless_env.end());
    return run_tool(argv, env, cwd);
}

// What the media libraries read back from a rendered file.
struct Render {
    // Becomes true only after the file was opened and its stream information read. Until then the
    // other fields keep their zeros, so tests of more than the packet count check this first.
    bool opened = false;
    double seconds = 0;
    int video_streams = 0, audio_streams = 0, width = 0, height = 0, video_packets = 0;
};

// Opens the file with the avformat library, notes its streams and counts the packets of the video
// stream without decoding them. A failure is not reported as such; the result simply keeps its
// defaults.
Render read_render(const std::string &path)
{
    Render r;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return r;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        r.opened = true;
        // The duration is an integer in units of AV_TIME_BASE, and the cast keeps the fraction of
        // a second.
        r.seconds = fmt->duration / static_cast<double>(AV_TIME_BASE);
        int video = -1;
        for (unsigned i = 0; i < fmt->nb_streams; i++) {
            const AVCodecParameters *par = fmt->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                r.video_streams++;
                // With several video streams the last one decides the size and the packets
                // counted. If there is none, video stays -1 and no packet matches.
                video = static_cast<int>(i);
                r.width = par->width;
                r.height = par->height;
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
                r.audio_streams++;
            }
        }
        AVPacket *pkt = av_packet_alloc();
        // The loop ends at the end of the file or on a read error, and is skipped if the packet
        // could not be allocated.
        while (pkt && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == video)
                r.video_packets++;
            // av_read_frame hands over a new reference each time, which would leak without this.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return r;
}

// An empty part is found in any text, so a case with "" for out_has or err_has leaves that stream
// unchecked.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Mean Y, U and V of every frame of a rendered file, as the prober's
// signalstats reading of it gives them.
struct FrameStats {
    int y, u, v;
};

std::vector<FrameStats> frame_stats(const std::string &path)
{
    const ToolResult r = run_tool({PEEKRA_EXE, "-v", "error", "-f", "lavfi", "-show_entries",
                                   "frame_tags=lavfi.signalstats.YAVG,lavfi.signalstats.UAVG,lavfi.signalstats.VAVG",
                                   "-of", "csv", "movie=" + path + ",signalstats"});
    std::vector<FrameStats> frames;
    for (const auto &line : test_support::split_lines(r.out)) {
        FrameStats f{};
        if (std::sscanf(line.c_str(), "frame,%d,%d,%d", &f.y, &f.u, &f.v) == 3)
            frames.push_back(f);
    }
    return frames;
}

// A profile file of the framework's own form: 640x360 at 30 frames a second.
const char *const small_profile = "description=small\nwidth=640\nheight=360\nprogressive=1\n"
                                  "sample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=16\n"
                                  "display_aspect_den=9\nframe_rate_num=30\nframe_rate_den=1\ncolorspace=709\n";

// ------------------------------------------------------------ options

TEST(DedeOptions, UsageVersionAndRefusals)
{
    // A status of 0 does not always mean that something was played: the usage text, the version
    // and the refused SDL1 consumer also end with 0, while a consumer, project file or clip that
    // cannot be opened gives 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_has, err_has;
    };
    const std::vector<Case> cases = {
        {{}, 0, "Usage: dede [options] [producer [name=value]* ]+\nOptions:\n", ""},
        {{"-h"}, 0, "Usage: dede ", ""},
        {{"-help"}, 0, "Usage: dede ", ""},
        {{"color:red", "--help"}, 0, "Usage: dede ", ""},
        {{"-version"}, 0, "dede ", ""},
        {{"--version"}, 0, "dede ", ""},
        {{"-consumer", "sdl", "color:red"}, 0, "",
         "Error: This program was linked against SDL2, which is incompatible with\nSDL1 consumers. Aborting.\n"},
        {{"-consumer", "nosuch", "color:red"}, 1, "", "Error: cannot create the consumer \"nosuch\".\n"},
        {{"-consumer", "avformat:/nonexistent/dir/x.mkv", "color:red", "out=4"}, 1, "", ""},
        {{"-consumer", "null", "-consumer", "nosuch", "color:red", "out=4"}, 1, "", "Error: cannot create the consumer \"nosuch\".\n"},
        {{"-serialise", "/nonexistent/dir/p.dede", "color:red"}, 1, "", "Error: cannot create the project file"},
        {{"-silent", "avformat:/nonexistent/clip.mkv"}, 1, "", ""},
        {{"-silent", "-consumer", "null", "-jack", "color:red", "out=4"}, 0, "",
         "Warning: JACK transport is not available; playing without it.\n"},
        {{"-silent", "-consumer", "null", "color:red", "out=4"}, 0, "", ""},
    };
    // The checks are EXPECT, so one failing case does not hide the others, and line repeats the
    // arguments in the message.
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        const ToolResult r = dede(c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_TRUE(contains(r.out, c.out_has)) << line << "\n" << r.out;
        EXPECT_TRUE(contains(r.err, c.err_has)) << line << "\n" << r.err;
    }
}

TEST(DedeOptions, UsageRows)
{
    const ToolResult r = dede({"-help"});
    const auto lines = test_support::split_lines(r.out);
    ASSERT_GT(lines.size(), 40u);
    // rfind with position 0 only matches at the start, which makes this a "starts with" test.
    EXPECT_EQ(lines.back().rfind("For more help: <", 0), 0u);
    // A newline is added to the row before the search, so the description must end exactly there.
    for (const char *row : {"  -serialise [filename]                    Write the commands to a text file",
                            "  -setlocale                               Make numeric strings locale-sensitive",
                            "  -silent                                  Do not display position/transport",
                            "  -getc                                    Get keyboard input using getc",
                            "  -jack                                    Enable JACK transport synchronization",
                            "  -repository path                         Set the directory of MLT modules",
                            "  -progress2                               Display progress along with position on a new line",
                            "  -consumer id[:arg] [name=value]*         Set the consumer (sink)"})
        EXPECT_TRUE(contains(r.out, std::string(row) + "\n")) << row;
}

// Options beginning with "-h" other than the help words belong to the edit.
TEST(DedeOptions, HideOptionsReachTheEdit)
{
    TempDir dir;
    const std::string xml = dir.file("edit.mlt");
    // The first track gets "-hide-video" and the second "-hide-track". The xml consumer writes the
    // edit as text instead of playing it, so the effect can be read back as hide="video" and
    // hide="both".
    const ToolResult r = dede({"-silent", "color:red", "out=4", "-hide-video", "tone", "out=4", "-hide-track",
                               "color:blue", "out=4", "-consumer", "xml:" + xml});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(xml);
    EXPECT_FALSE(contains(r.out, "Usage:"));
    EXPECT_TRUE(contains(text, "hide=\"video\"")) << text;
    EXPECT_TRUE(contains(text, "hide=\"both\"")) << text;
}

// ------------------------------------------------ what the edit asks for

// What cannot be made ends the run with a line that names it and status 1,
// before the consumer starts: no output file and no status line.
TEST(DedeEdit, WhatCannotBeMadeIsRefusedBeforeRendering)
{
    struct Case {
        std::vector<std::string> args;  // "@" stands for the case's folder
        std::vector<std::string> env;
        std::vector<std::string> err_has;
    };
    const std::vector<Case> cases = {
        // a clip that does not exist, alone and after a good one; the
        // framework's own line stays
        {{"@/missing.mkv"}, {}, {"Failed to load", "Error: cannot load the clip \"@/missing.mkv\".\n"}},
        {{"color:red", "out=9", "@/missing.mkv"}, {}, {"Error: cannot load the clip \"@/missing.mkv\".\n"}},
        {{"color:red", "out=9", "avformat:@/missing.mkv"}, {},
         {"Error: cannot load the clip \"avformat:@/missing.mkv\".\n"}},
        // an unknown producer
        {{"color:red", "out=9", "nosuch:abc"}, {},
         {"Error: cannot load the clip \"nosuch:abc\": there is no producer \"nosuch\".\n"}},
        // unknown filters: on a track, with an argument on a chain's clip; each is named
        {{"color:red", "out=9", "-filter", "nosuchfilter"}, {}, {"Error: cannot create the filter \"nosuchfilter\".\n"}},
        {{"-chain", "color:red", "out=9", "-attach-clip", "nosuchfilter:arg", "-attach", "othermissing"}, {},
         {"Error: cannot create the filter \"nosuchfilter\".\n", "Error: cannot create the filter \"othermissing\".\n"}},
        // an unknown transition, and an unknown mixer of a mix
        {{"color:red", "out=9", "-track", "color:blue", "out=9", "-transition", "nosuchtransition"}, {},
         {"Error: cannot create the transition \"nosuchtransition\".\n"}},
        {{"color:red", "out=9", "color:blue", "out=9", "-mix", "3", "-mixer", "nosuchmixer"}, {},
         {"Error: cannot create the transition \"nosuchmixer\".\n"}},
        // an unknown profile, by option, by environment, and a file that is no profile
        {{"-profile", "nosuch_profile", "color:red", "out=9"}, {}, {"Error: cannot load the profile \"nosuch_profile\".\n"}},
        {{"color:red", "out=9"}, {"MLT_PROFILE=nosuch_profile"},
         {"Error: cannot load the profile \"nosuch_profile\" named by MLT_PROFILE.\n"}},
        {{"-profile", "@", "color:red", "out=9"}, {}, {"Error: cannot load the profile \"@\".\n"}},
        // nor is a project of such an edit saved
        {{"-serialise", "@/p.dede", "color:red", "out=9", "@/missing.mkv"}, {},
         {"Error: cannot load the clip \"@/missing.mkv\".\n"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, dir.path());
            return text;
        };
        std::vector<std::string> args;
        std::string line;
        for (const auto &a : c.args) {
            args.push_back(expand(a));
            line += args.back() + " ";
        }
        args.insert(args.end(), {"-consumer", "avformat:" + dir.file("out.mkv")});
        const ToolResult r = dede(args, c.env);
        EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
        for (const auto &part : c.err_has)
            EXPECT_TRUE(contains(r.err, expand(part))) << line << "\n" << r.err;
        // Standard input from /dev/null turns the progress lines on: none
        // means that the run loop never ran.
        EXPECT_FALSE(contains(r.err, "Current ")) << line << "\n" << r.err;
        EXPECT_TRUE(dir.files().empty()) << line;
    }
}

// A known producer, filter and transition are made and really applied, read
// back by the prober: red is Y 81, U 90, V 240; blue U 240, V 110.
TEST(DedeEdit, KnownServicesAreApplied)
{
    TempDir dir;
    const std::string plain = dir.file("plain.mkv"), darker = dir.file("darker.mkv"), faded = dir.file("faded.mkv");
    ToolResult r = dede({"-silent", "color:red", "out=4", "-consumer", "avformat:" + plain, "vcodec=ffv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The chain's optional GPU filters cannot be made here: that is no failure.
    r = dede({"-silent", "-chain", "color:red", "out=4", "-filter", "brightness", "level=0.3", "-consumer",
              "avformat:" + darker, "vcodec=ffv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = dede({"-silent", "color:red", "out=24", "-track", "color:blue", "out=24", "-transition", "luma", "in=0",
              "out=24", "-consumer", "avformat:" + faded, "vcodec=ffv1"});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto red = frame_stats(plain), dark = frame_stats(darker), fade = frame_stats(faded);
    ASSERT_EQ(red.size(), 5u);
    ASSERT_EQ(dark.size(), 5u);
    ASSERT_EQ(fade.size(), 25u);
    EXPECT_NEAR(red[0].y, 81, 3);
    EXPECT_NEAR(red[0].v, 240, 3);
    EXPECT_LT(dark[4].y, red[4].y - 30) << dark[4].y;
    EXPECT_NEAR(fade.front().v, 240, 3);  // the dissolve starts on red
    EXPECT_NEAR(fade.front().u, 90, 3);
    EXPECT_NEAR(fade.back().u, 240, 8);  // and ends on blue
    EXPECT_NEAR(fade.back().v, 110, 8);
    EXPECT_GT(fade[12].u, fade.front().u + 30);
    EXPECT_LT(fade[12].u, fade.back().u - 30);
}

// --------------------------------------------------------------- listings

class DedeQuery : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one repository. The dede
    // service must be registered in this process too, because the producer list that dede prints
    // contains it.
    static void SetUpTestSuite()
    {
        repo_ = mlt_factory_init(nullptr);
        register_dede_service(repo_);
    }
    // The listing dede prints for a set of names.
    static std::string listing(const char *kind, mlt_properties names, mlt_service_type type = mlt_service_invalid_type)
    {
        // Builds the text as a YAML document, from "---" to "...". With the invalid type, the
        // default, no names are left out; this is for profiles and presets, which are not
        // services.
        std::string s = std::string("---\n") + kind + ":\n";
        for (int i = 0; i < mlt_properties_count(names); i++) {
            const char *name = mlt_properties_get_name(names, i);
            if (type != mlt_service_invalid_type && hidden(type, name))
                continue;
            s += std::string("  - ") + name + "\n";
        }
        return s + "...\n";
    }
    // Looks for the tag "Hidden" in the service's metadata. A service without metadata or without
    // tags counts as visible.
    static bool hidden(mlt_service_type type, const char *name)
    {
        mlt_properties meta = mlt_repository_metadata(repo_, type, name);
        auto tags = meta ? static_cast<mlt_properties>(mlt_properties_get_data(meta, "tags", nullptr)) : nullptr;
        for (int j = 0; tags && j < mlt_properties_count(tags); j++)
            if (std::string(mlt_properties_get_value(tags, j)) == "Hidden")
                return true;
        return false;
    }
    // Null until SetUpTestSuite fills it, and static because that function and the listing helpers
    // have no fixture object.
    static mlt_repository repo_;
};
mlt_repository DedeQuery::repo_ = nullptr;

TEST_F(DedeQuery, ServiceListsMatchTheFramework)
{
    // The expected text is built from the framework itself, so the test follows whichever modules
    // are installed instead of a fixed list.
    const std::string consumers = listing("consumers", mlt_repository_consumers(repo_), mlt_service_consumer_type);
    const std::string filters = listing("filters", mlt_repository_filters(repo_), mlt_service_filter_type);
    const std::string links = listing("links", mlt_repository_links(repo_), mlt_service_link_type);
    const std::string producers = listing("producers", mlt_repository_producers(repo_), mlt_service_producer_type);
    const std::string transitions =
        listing("transitions", mlt_repository_transitions(repo_), mlt_service_transition_type);
    // Guards the comparison below: two empty lists would also be equal.
    EXPECT_TRUE(contains(producers, "  - dede\n"));
    EXPECT_TRUE(contains(consumers, "  - avformat\n"));

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string footer = "# You can query the metadata for a specific service using:\n"
                               "# -query <type>=<identifier>\n"
                               "# where <type> is one of: consumer, filter, producer, or transition.\n";
    // The order of the parts matters, since the whole output is compared.
    const std::string all = consumers + filters + links + producers + transitions + footer;
    // Singular and plural select the same list. No kind, another option in its place or an unknown
    // kind print everything.
    const std::vector<Case> cases = {
        {{"-query", "consumers"}, consumers}, {{"-query", "consumer"}, consumers},
        {{"-query", "filters"}, filters},     {{"-query", "links"}, links},
        {{"-query", "producers"}, producers}, {{"-query", "transition"}, transitions},
        {{"-query"}, all},                    {{"-query", "-silent"}, all},
        {{"-query", "whatever"}, all},
    };
    for (const Case &c : cases) {
        const ToolResult r = dede(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.expected) << c.args.back();
    }
}

TEST_F(DedeQuery, ProfilesPresetsAndMetadata)
{
    // This list is owned by the test and closed below. The entry taken from it must not be used
    // after that.
    mlt_properties profiles = mlt_profile_list();
    ASSERT_GT(mlt_properties_count(profiles), 0) << "the framework's data package is missing";
    EXPECT_EQ(dede({"-query", "profiles"}).out, listing("profiles", profiles));
    EXPECT_EQ(dede({"-query", "presets"}).out, listing("presets", mlt_repository_presets()));

    auto entry = static_cast<mlt_properties>(mlt_properties_get_data(profiles, "atsc_1080p_25", nullptr));
    ASSERT_TRUE(entry);
    char *yaml = mlt_properties_serialise_yaml(entry);
    EXPECT_EQ(dede({"-query", "profile=atsc_1080p_25"}).out, yaml);
    // The serialised text is allocated for the caller and released with free, once the comparison
    // is done.
    std::free(yaml);
    mlt_properties_close(profiles);

    mlt_properties meta = mlt_repository_metadata(repo_, mlt_service_filter_type, "brightness");
    ASSERT_TRUE(meta);
    yaml = mlt_properties_serialise_yaml(meta);
    EXPECT_EQ(dede({"-query", "filter=brightness"}).out, yaml);
    std::free(yaml);

    struct Case {
        std::string arg, expected;
    };
    // An unknown name is not an error: the answer is a line that starts with "#", a comment in
    // YAML, and the status stays 0.
    const std::vector<Case> missing = {
        {"filter=nosuch", "# No metadata for filter \"nosuch\"\n"},
        {"producer=nosuch", "# No metadata for producer \"nosuch\"\n"},
        {"profile=nosuch", "# No metadata for profile \"nosuch\"\n"},
        {"preset=nosuch", "# No metadata for preset \"nosuch\"\n"},
    };
    for (const Case &c : missing) {
        const ToolResult r = dede({"-query", c.arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(DedeQuery, FormatsAndCodecsComeFromTheAvformatConsumer)
{
    const ToolResult formats = dede({"-query", "formats"});
    EXPECT_EQ(formats.status, 0);
    // Only one expected name is checked in each list, because the full lists depend on how FFmpeg
    // was built.
    EXPECT_TRUE(contains(formats.out, "matroska")) << formats.out.substr(0, 300);
    const ToolResult vcodecs = dede({"-query", "video_codecs"});
    EXPECT_TRUE(contains(vcodecs.out, "ffv1"));
    const ToolResult acodecs = dede({"-query", "audio_codecs"});
    EXPECT_TRUE(contains(acodecs.out, "pcm_s16le"));
}

// ------------------------------------------------------------ project files

TEST(DedeProject, SerialiseToAFileAndToStandardOutput)
{
    TempDir dir;
    const std::string project = dir.file("out.dede");
    // The project file holds the edit with one argument on each line, without "-serialise" and its
    // file name.
    ToolResult r = dede({"-serialise", project, "color:red", "out=9", "-track", "color:blue", "out=9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Project saved as " + project + ".\n"));
    EXPECT_EQ(read_file(project), "color:red\nout=9\n-track\ncolor:blue\nout=9\n");

    // As the last argument, "-serialise" has no file name, and the project goes to standard
    // output.
    r = dede({"color:red", "out=9", "-serialise"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "color:red\nout=9\n");

    // A run that fails leaves no project file behind.
    const std::string failed = dir.file("failed.dede");
    // Two different failures are tried with the same file name: a consumer that cannot be created,
    // and a clip that cannot be opened.
    r = dede({"-serialise", failed, "-consumer", "nosuch", "color:red"});
    EXPECT_EQ(r.status, 1);
    r = dede({"-serialise", failed, "avformat:" + dir.file("missing.mkv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(failed));

    // A name without ".dede" is refused, not dropped from the edit unsaid.
    r = dede({"-serialise", "color:green", "out=3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Error: the project file name \"color:green\" does not contain \".dede\".")) << r.err;
    // Only out.dede may be left, so none of the three failed runs added a file under any name.
    EXPECT_EQ(dir.files().size(), 1u);
}

// ------------------------------------------------------------------ renders

TEST(DedeRender, TwoTrackEditToAFile)
{
    TempDir dir;
    const std::string out = dir.file("out.mkv");
    // The out point is the last frame played, so out=49 means frames 0 to 49. These 50 frames last
    // 2 seconds at 25 frames per second. One track supplies the picture and the other the sound,
    // which gives one stream of each kind.
    const ToolResult r = dede({"color:red", "out=49", "-track", "tone", "out=49", "-consumer", "avformat:" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Render v = read_render(out);
    ASSERT_TRUE(v.opened);
    EXPECT_NEAR(v.seconds, 2.0, 0.1);
    EXPECT_EQ(v.video_streams, 1);
    EXPECT_EQ(v.audio_streams, 1);
    EXPECT_EQ(v.video_packets, 50);
    EXPECT_EQ(v.width, 720);
    EXPECT_EQ(v.height, 576);
    // Standard input from a file turns the progress lines on.
    EXPECT_TRUE(contains(r.err, "Current Frame: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "percentage: ")) << r.err;

    // An independent reader agrees on the duration.
    const std::string info =
        test_support::shell_output("mediainfo --Inform='General;%Duration%|%VideoCount%|%AudioCount%' '" + out + "'");
    EXPECT_EQ(info.substr(0, info.find('|')).size() > 0, true);
    // atoi stops at the first "|", so this reads just the duration in milliseconds. The check
    // above makes sure that the field is not empty, which atoi would turn into 0.
    const int ms = std::atoi(info.c_str());
    EXPECT_NEAR(ms, 2000, 100) << info;
    EXPECT_TRUE(contains(info, "|1|1")) << info;
}

TEST(DedeRender, APlainMediaPathIsAClip)
{
    TempDir dir;
    const std::string first = dir.file("first.mkv"), second = dir.file("second.mkv");
    // Makes the clip for the second run: out=24 gives 25 frames, and the copy must have 25 again.
    ASSERT_EQ(dede({"-silent", "color:red", "out=24", "-consumer", "avformat:" + first}).status, 0);
    const ToolResult r = dede({"-silent", first, "-consumer", "avformat:" + second}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_render(second).video_packets, 25);
}

TEST(DedeRender, ProfileAndScale)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int width, height;
    };
    // A profile by file name, and one in a folder of profiles.
    dir.write("profiles/small", small_profile);
    const std::vector<Case> cases = {
        {{"-profile", dir.file("profiles/small")}, {}, 640, 360},
        {{"-profile", "small"}, {"MLT_PROFILES_PATH=" + dir.file("profiles")}, 640, 360},
        {{}, {"MLT_PROFILE=" + dir.file("profiles/small")}, 640, 360},
        {{"-profile", "atsc_1080p_25", "scale=0.5"}, {}, 960, 540},
        {{"-profile", "atsc_720p_25", "scale=0.33"}, {}, 422, 236},
        {{"-profile", "atsc_1080p_25"}, {"MLT_PROFILE=atsc_720p_25"}, 1280, 720},
        {{}, {"MLT_PROFILE=atsc_720p_25"}, 1280, 720},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string out = dir.file("s" + std::to_string(n++) + ".mkv");
        std::vector<std::string> args;
        // Profile options first, consumer properties right after the consumer.
        std::vector<std::string> consumer_props;
        for (size_t i = 0; i < c.args.size(); i++) {
            if (c.args[i] == "-profile") {
                args.push_back(c.args[i]);
                args.push_back(c.args[++i]);
            } else {
                consumer_props.push_back(c.args[i]);
            }
        }
        args.insert(args.end(), {"-silent", "color:red", "out=2", "-consumer", "avformat:" + out});
        args.insert(args.end(), consumer_props.begin(), consumer_props.end());
        const ToolResult r = dede(args, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        const Render v = read_render(out);
        EXPECT_EQ(v.width, c.width) << n;
        EXPECT_EQ(v.height, c.height) << n;
        EXPECT_EQ(v.video_packets, 3) << n;
    }
}

TEST(DedeRender, InAndOutOnTheConsumer)
{
    TempDir dir;
    const std::string out = dir.file("cut.mkv");
    const ToolResult r =
        dede({"-silent", "color:red", "out=49", "-consumer", "avformat:" + out, "in=10", "out=19"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both ends count: frames 10 to 19 are 10 frames, although the clip has 50.
    EXPECT_EQ(read_render(out).video_packets, 10);

    // The clip's own properties after the consumer are not the consumer's.
    const std::string whole = dir.file("whole.mkv");
    ASSERT_EQ(dede({"-silent", "-consumer", "avformat:" + whole, "color:red", "in=5", "out=19"}).status, 0);
    // Here in and out follow the clip and so belong to it: frames 5 to 19 make 15.
    EXPECT_EQ(read_render(whole).video_packets, 15);
}

TEST(DedeRender, SeveralConsumersAtOnce)
{
    TempDir dir;
    const std::string a = dir.file("a.mkv"), b = dir.file("b.mkv");
    // A property belongs to the consumer named before it, so vcodec=ffv1 goes to the second file
    // only. Both must still get all 10 frames.
    const ToolResult r = dede({"-silent", "color:red", "out=9", "-consumer", "avformat:" + a, "-consumer",
                               "avformat:" + b, "vcodec=ffv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_render(a).video_packets, 10);
    EXPECT_EQ(read_render(b).video_packets, 10);
}

// The avformat consumer's thread, given a head start over the thread that
// starts it (a preloaded shim holds the starter back, as a busy machine
// can): the file is still complete and the run ends, with one consumer and
// with it inside the multi consumer.
TEST(DedeRender, AFileRenderHoldsWhenTheConsumerThreadIsAhead)
{
    TempDir dir;
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The shim comes before the sanitizer's runtime in the library list.
    const std::string asan_options =
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    for (const bool several : {false, true}) {
        const std::string out = dir.file(several ? "several.mkv" : "one.mkv");
        std::vector<std::string> args = {"-silent", "color:red", "out=2", "-consumer", "avformat:" + out};
        if (several)
            args.insert(args.end(), {"-consumer", "null"});
        const ToolResult r = dede(args, {"LD_PRELOAD=" THREAD_HEAD_START, asan_options});
        ASSERT_EQ(r.status, 0) << several << "\n" << r.err;
        EXPECT_EQ(read_render(out).video_packets, 3) << several << "\n" << r.err;
    }
}

// ------------------------------------------- the real-time consumer's start

// Two things a busy machine can do, forced: the render thread has made a
// frame of the playing edit when the consumer sizes its first wait (so the
// consumer waits for its prefill, 25 frames unless set), and the edit's first
// paused frame comes late. An edit of 5 frames must still play to its end,
// alone and in the multi consumer (whose inner null consumer waits the same
// way, in whatever order its threads run).
std::atomic<int> frames_made{0};
std::atomic<bool> pause_slowed{false};

// A filter on the edit that counts the frames made and holds the first paused
// one back a little: that only widens the window in which the consumer checks
// for the pause too early; the run must end in either order.
mlt_frame count_and_slow_the_pause(mlt_filter, mlt_frame frame)
{
    frames_made++;
    if (mlt_properties_get_double(MLT_FRAME_PROPERTIES(frame), "_speed") == 0 && !pause_slowed.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return frame;
}

bool wait_until(const std::function<bool()> &sign)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sign()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts the consumer's render thread itself and returns only once that
// thread has made its first frame and asks for the second.
void start_render_thread(mlt_properties, void *, mlt_event_data data)
{
    auto t = static_cast<mlt_event_data_thread *>(mlt_event_data_to_object(data));
    *t->thread = new std::thread(t->function, t->data);
    wait_until([] { return frames_made >= 2; });
}

void join_render_thread(mlt_properties, void *, mlt_event_data data)
{
    auto t = static_cast<mlt_event_data_thread *>(mlt_event_data_to_object(data));
    auto thread = static_cast<std::thread *>(*t->thread);
    if (thread) {
        thread->join();
        delete thread;
        *t->thread = nullptr;
    }
}

TEST(DedeRun, AShortEditPlaysToItsEndWhenTheRenderThreadIsAhead)
{
    mlt_repository repo = mlt_factory_init(nullptr);
    ASSERT_TRUE(repo);
    if (!mlt_properties_get_data(mlt_repository_producers(repo), "dede", nullptr))
        register_dede_service(repo);
    for (const char *service : {"null", "multi"}) {
        frames_made = 0;
        pause_slowed = false;
        mlt_profile profile = mlt_profile_init(nullptr);
        char clip[] = "color:red", out[] = "out=4";
        char *args[] = {clip, out, nullptr};
        mlt_producer edit = build_edit(profile, args);
        mlt_consumer consumer = mlt_factory_consumer(profile, service, nullptr);
        ASSERT_TRUE(edit && consumer) << service;
        mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
        if (!std::strcmp(service, "multi")) {
            mlt_properties inner = mlt_properties_new();
            mlt_properties_set(inner, "mlt_service", "null");
            mlt_properties_set_data(properties, "0", inner, 0, reinterpret_cast<mlt_destructor>(mlt_properties_close),
                                    nullptr);
        }
        mlt_events_listen(properties, nullptr, "consumer-thread-create", start_render_thread);
        mlt_events_listen(properties, nullptr, "consumer-thread-join", join_render_thread);
        mlt_filter filter = mlt_filter_new();
        filter->process = count_and_slow_the_pause;
        mlt_service_attach(MLT_PRODUCER_SERVICE(edit), filter);

        mlt_consumer_connect(consumer, MLT_PRODUCER_SERVICE(edit));
        {
            ConsumerRun run(consumer, mlt_producer_get_playtime(edit));
            ASSERT_EQ(mlt_consumer_start(consumer), 0) << service;
            EXPECT_TRUE(wait_until([&] { return run.ended(); }))
                << service << ": still waiting for its first frame";
            EXPECT_TRUE(pause_slowed) << service;
            mlt_consumer_stop(consumer);
        }
        mlt_consumer_connect(consumer, nullptr);
        mlt_consumer_close(consumer);
        mlt_filter_close(filter);
        mlt_producer_close(edit);
        mlt_profile_close(profile);
    }
}

TEST(DedeRun, ProgressLinesAndSilence)
{
    ToolResult r = dede({"-progress2", "color:red", "out=24", "-consumer", "null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Current Frame: ")) << r.err;
    // A carriage return would mean that a line is rewritten in place, which is what "-progress"
    // does further down.
    EXPECT_FALSE(contains(r.err, "\r"));
    for (const auto &line : test_support::split_lines(r.err)) {
        if (contains(line, "Current Frame:")) {
            // A report has to start its own line, so two reports run together or text in front of
            // one would fail.
            EXPECT_EQ(line.rfind("Current Frame: ", 0), 0u) << line;
        }
    }

    r = dede({"-progress", "color:red", "out=24", "-consumer", "null"});
    EXPECT_TRUE(contains(r.err, "Current Frame: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\r")) << r.err;

    r = dede({"-silent", "color:red", "out=24", "-consumer", "null"});
    EXPECT_EQ(r.status, 0);
    // The shorter text "Current " covers both "Current Frame: " and "Current Position: ".
    EXPECT_FALSE(contains(r.err, "Current "));
}

TEST(DedeRun, PreviewWindowUnderTheDummyDriver)
{
    // terminate_on_pause=1 lets the run end with the clip. No key can end it here, since standard
    // input is /dev/null.
    const ToolResult r = dede({"-silent", "color:red", "out=9", "-consumer", "sdl2", "terminate_on_pause=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A window that cannot open is an error, not a silent success.
    const ToolResult none = dede({"-silent", "color:red", "out=9", "-consumer", "sdl2", "terminate_on_pause=1"},
                                 {"SDL_VIDEODRIVER=nosuchdriver"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_TRUE(contains(none.err, "Error: the consumer \"sdl2\" could not start.\n")) << none.err;
}

// A real preview window on a virtual X server (with the Qt warm-up, which
// runs when there is a display).
TEST(DedeRun, PreviewWindowOnAVirtualXServer)
{
    if (!test_support::have_tool("Xvfb"))
        GTEST_SKIP() << "no Xvfb installed";
    const std::string script =
        "f=$(mktemp); Xvfb -displayfd 5 -nolisten tcp 5>\"$f\" 2>/dev/null & X=$!; i=0; "
        "while [ ! -s \"$f\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
        "[ -s \"$f\" ] || { kill $X; rm -f \"$f\"; exit 99; }; "
        "DISPLAY=:$(head -n1 \"$f\") \"$0\" -silent color:red out=9 -consumer sdl2 terminate_on_pause=1 </dev/null; "
        "s=$?; kill $X; wait $X; rm -f \"$f\"; exit $s";
    const ToolResult r =
        run_tool({"/bin/sh", "-c", script, DEDE_EXE}, {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "MLT_PROFILE"});
    ASSERT_NE(r.status, 99) << "Xvfb did not start\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

// With a JACK server (the dummy driver, a server name of the test's own) the
// JACK filter is attached and the transport keys go through JACK's events.
// The server is ready once a client sees it running (a client that waits for
// it can give up while it is still starting); a server that ends by itself
// first could not start here (JACK allows only a few servers on a machine).
TEST(DedeJack, KeysDriveJackTransport)
{
    if (!test_support::have_tool("jackd") || !test_support::have_tool("jack_wait"))
        GTEST_SKIP() << "no JACK server installed";
    const std::string script =
        "o=$(mktemp); jackd --no-realtime -d dummy -r 48000 -p 1024 >\"$o\" 2>&1 & J=$!; i=0; "
        "until [ \"$(jack_wait -c 2>/dev/null)\" = running ]; do "
        "kill -0 $J 2>/dev/null || { wait $J; tail -n 3 \"$o\" >&2; rm -f \"$o\"; exit 98; }; "
        "i=$((i+1)); [ $i -lt 600 ] || { kill $J; wait $J; rm -f \"$o\"; exit 99; }; sleep 0.1; done; rm -f \"$o\"; "
        "(sleep 0.5; printf ' '; sleep 0.5; printf 5; sleep 0.3; printf lq) | "
        "\"$0\" -getc -jack color:red out=99999 -consumer null real_time=1; s=$?; kill $J; wait $J; exit $s";
    const ToolResult r = run_tool({"/bin/sh", "-c", script, DEDE_EXE},
                                  {"JACK_DEFAULT_SERVER=dede-test-" + std::to_string(getpid()),
                                   "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1", "MLT_PROFILE"});
    if (r.status == 98)
        GTEST_SKIP() << "the JACK server could not start here:\n" << r.err;
    ASSERT_NE(r.status, 99) << "the JACK server did not start within a minute\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "JACK transport is not available")) << r.err;
}

// ------------------------------------------------- interactive on a terminal

// dede on a pseudo-terminal: standard input, output and error are the slave
// side; the test types on the master side and reads what dede prints.
class Terminal {
public:
    // Opens the terminal and notes its settings before the fork, so before_ holds the state that
    // dede will find. The child puts the slave side on its three standard streams, applies
    // headless_env and becomes dede.
    explicit Terminal(const std::vector<std::string> &args)
    {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(tcgetattr(slave_, &before_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // SignalsEndTheRun crashes the child on purpose, and this keeps it from leaving a core
            // file.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // Starts a new session, which detaches the child from the terminal the tests were
            // started on.
            setsid();
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master_);
            // putenv keeps the pointer instead of copying. That works because headless_env
            // outlives the loop and execv follows soon.
            for (const auto &e : headless_env)
                if (e.find('=') == std::string::npos)
                    unsetenv(e.c_str());
                else
                    putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv = {const_cast<char *>(DEDE_EXE)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // inherited from the test process.
            _exit(127);
        }
    }
    // Kills a child that wait() has not collected, for instance after a failed ASSERT. Once it has
    // been collected its process id may belong to another process, so reaped_ must be checked
    // first.
    ~Terminal()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }
    // Reads until the text has appeared (or 20 seconds passed).
    bool wait_for(const std::string &text)
    {
        // Searches all output since the start, so text that has already appeared is found at once.
        // The steady clock keeps the limit independent of changes to the system time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !drain())
                return false;
        }
        return true;
    }
    // Reads what is there within 50 ms; false when the terminal closed.
    bool drain()
    {
        // A timeout without data also returns true, so callers need their own limit. What is read
        // is added to seen_ and never removed.
        struct pollfd pfd = {master_, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof(buf));
            if (n <= 0)
                return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void type(const std::string &keys) { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Returns the raw status of waitpid, to be read with WIFEXITED and its relatives, or -1 after
    // 400 rounds of up to 50 ms, about 20 seconds. Draining matters: once the terminal's buffer is
    // full, dede would block while printing and never end.
    int wait()
    {
        int status = 0;
        // Keep draining what it prints until it ends.
        for (int i = 0; i < 400; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            // A closed terminal makes drain() return at once, and the sleep keeps the rounds at
            // the same pace.
            if (!drain())
                usleep(50 * 1000);
        }
        return -1;
    }
    // Compares the local and input flags with those saved before the fork. It can be asked after
    // dede has ended because the test keeps its own slave descriptor open.
    bool restored() const
    {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag;
    }
    // Raw here means that keys arrive without waiting for Enter and are not echoed.
    bool raw() const
    {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
    }
    pid_t pid() const { return pid_; }
    const std::string &seen() const { return seen_; }

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    struct termios before_ {};
    std::string seen_;
};

// The first clip has 100 frames, so the second starts at 100. real_time=1 plays at normal speed,
// so the edit is still running when keys or signals are sent.
const std::vector<std::string> long_edit = {"color:red", "out=99", "color:blue", "out=99999", "-consumer", "null",
                                            "real_time=1"};

TEST(DedeInteractive, KeyTableKeysAndQuitRestoreTheTerminal)
{
    Terminal term(long_edit);
    // The lines end in "\r\n" because the terminal turns the newlines dede prints into both
    // characters. This is the end of the key table, so the rows above it are already in seen() for
    // the next check.
    ASSERT_TRUE(term.wait_for("|                0 = restart, q = quit, space = play                  |\r\n"
                              "+---------------------------------------------------------------------+"))
        << term.seen();
    EXPECT_TRUE(term.seen().find("|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|")
                != std::string::npos);
    // Waiting for the position line first makes sure that playback has begun before the terminal
    // mode is checked and keys are typed.
    EXPECT_TRUE(term.wait_for("Current Position: "));
    EXPECT_TRUE(term.raw());
    term.type("d");  // the clip starts
    // Clip 1 starts at 100 because clip 0 covers frames 0 to 99.
    EXPECT_TRUE(term.wait_for("0: 0\r\n1: 100\r\n")) << term.seen();
    term.type("q");
    const int status = term.wait();
    // The exit code only has a meaning if the process ended by itself, so this must hold before
    // the next check.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(term.restored());
}

TEST(DedeInteractive, DefaultPreviewWindowPlaysUntilQuit)
{
    Terminal term({"color:red", "out=99999"});  // the sdl2 preview, under the dummy video driver
    ASSERT_TRUE(term.wait_for("Current Position: ")) << term.seen();
    term.type("5");
    // The clip has 100000 frames, so a run that ends within the limit of wait() was ended by this
    // key.
    term.type("q");
    const int status = term.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(term.restored());
}

TEST(DedeInteractive, SignalsEndTheRun)
{
    {
        // The block ends this Terminal before the second one starts, so each signal meets a fresh
        // dede on its own terminal.
        Terminal term(long_edit);
        ASSERT_TRUE(term.wait_for("Current Position: ")) << term.seen();
        kill(term.pid(), SIGTERM);  // a clean stop: status 0
        const int status = term.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(term.restored());
    }
    {
        Terminal term(long_edit);
        ASSERT_TRUE(term.wait_for("Current Position: ")) << term.seen();
        kill(term.pid(), SIGSEGV);  // a crash: the terminal is restored first
        const int status = term.wait();
        // The process must still die from the signal itself. Restoring the terminal and then
        // leaving with an ordinary exit code would fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        EXPECT_TRUE(term.restored());
    }
}

TEST(DedeInteractive, GetcReadsKeysFromStandardInput)
{
    // With -getc the keys come from standard input; its end counts as "q".
    const ToolResult r = dede({"-getc", "-silent", "color:red", "out=99999", "-consumer", "null", "real_time=1"});
    // dede() supplies /dev/null, so the end of input comes at once. Played to the end at 25 frames
    // per second, the 100000 frames would take 4000 seconds.
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
