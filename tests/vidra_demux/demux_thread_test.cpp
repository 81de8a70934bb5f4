// Inputs opened with their options and read by their demuxer threads under
// the real scheduler; a collecting muxer task records what arrives for
// stream copy. Fixtures come from tests/testmedia.
#include "vidra/vidra_demux_internal.h"
#include "vidra/vidra_sched.h"
#include "tests/support/files.h"
#include "tests/support/fixture_suite.h"
#include "tests/support/graph_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

using test_support::FixtureSuite;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::release_inputs;
using test_support::run_tool;

namespace {

// A plain copy of the packet fields the tests check, so a record stays usable after the packet is
// unreferenced and the scheduler is gone. Times are in units of tb and have to be scaled by it
// before streams are compared.
struct Received {
    int stream;
    int64_t pts, dts, duration;
    AVRational tb;
    // A packet shorter than four bytes fills only the low end: bytes 00 00 00 01 give 1, and so
    // would a two-byte packet 00 01.
    uint32_t head;  // first four bytes, big-endian
    bool key;
    intptr_t mark;  // the packet's marker (opaque)
};

const AVClass collector_class = vd::make_av_class("Collector");

// The scheduler logs through its tasks' arguments: the record starts with its class.
struct Collector {
    const AVClass *cls = &collector_class;
    Scheduler *sch = nullptr;
    unsigned mux = 0;
    // Guards pkts while the collector task appends. remux reads pkts without it, but only after
    // the scope that owns the scheduler has closed.
    std::mutex lock;
    std::vector<Received> pkts;
};

// Stores packets until the whole muxer reaches its end or a receive fails. Both ways return 0, so
// a receive error does not show up as this task's own failure.
int collector_thread(void *arg)
{
    auto *c = static_cast<Collector *>(arg);
    AVPacket *pkt = av_packet_alloc();
    for (;;) {
        int ret = sched_muxer_receive(c->sch, c->mux, pkt);
        if (ret == AVERROR_EOF) {
            // An end of file with a stream index of 0 or more concerns that one stream, and the
            // others may still deliver. Only a negative index ends the task; stopping at the first
            // end of file would lose the packets of longer streams.
            if (pkt->stream_index < 0)
                break;
            continue;
        }
        if (ret < 0)
            break;
        {
            std::lock_guard g(c->lock);
            uint32_t head = 0;
            // The size check keeps the loop inside the payload of packets shorter than four bytes,
            // and of empty ones such as timestamp-only heartbeats.
            for (int i = 0; i < 4 && i < pkt->size; i++)
                head = head << 8 | pkt->data[i];
            c->pkts.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->time_base, head,
                               (pkt->flags & AV_PKT_FLAG_KEY) != 0, reinterpret_cast<intptr_t>(pkt->opaque)});
        }
        // The same AVPacket is used for every receive, so its reference is dropped as soon as the
        // fields have been copied.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
}

int collector_begin(void *) { return 0; }

// An input group's options as "name value" pairs ("fmt:name" goes to the
// demuxer's options), parsed through vidra's option table; frees them and
// every opened input (with the scheduler) at the end.
struct InputSetup {
    Scheduler *sch = sched_create();
    FileOptionContext o;
    // Value-initialised so that format_opts starts out null: av_dict_set creates the dictionary on
    // the first "fmt:" option and adds to it after that.
    ParsedGroup group{};
    explicit InputSetup(const std::vector<std::pair<std::string, std::string>> &opts)
    {
        // Has to run before the loop, which parses options into o.
        file_option_context_init(&o, &group);
        for (const auto &[k, v] : opts) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. "fmt:scan_all_pmts" goes on as "scan_all_pmts", the four prefix characters
            // skipped.
            if (k.rfind("fmt:", 0) == 0)
                av_dict_set(&group.format_opts, k.c_str() + 4, v.c_str(), 0);
            else
                EXPECT_GE(parse_one_option(&o, k.c_str(), v.c_str(), vidra_options), 0) << k;
        }
    }
    ~InputSetup() { release_inputs(o, group, sch); }
    // On success the new input is the last entry of the global input_files, which is where remux
    // and open_and_inspect pick it up.
    int open(const std::string &path) { return input_file_open(&o, path.c_str(), sch); }
};

// What one conversion gave: the input copied to the collector for every
// stream of the given type.
struct Outcome {
    int open_ret = 0;
    // The error of sched_launch if that failed, otherwise what sched_halt returned. It stays 0
    // when the input did not open, so it means something only together with open_ret.
    int result = 0;
    std::vector<Received> pkts;
    std::string log;
};

// Opens the input, links each wanted stream to one collector and runs the scheduler to its end.
// With AVMEDIA_TYPE_UNKNOWN all types but attachments are linked. prepare gets the open file
// before any stream is claimed, so it can change state that the claim or the demuxer thread reads
// later.
Outcome remux(const std::string &path, const std::vector<std::pair<std::string, std::string>> &opts,
          AVMediaType type = AVMEDIA_TYPE_UNKNOWN, int64_t effective_start = AV_NOPTS_VALUE,
          void (*prepare)(InputFile *) = nullptr)
{
    Outcome r;
    // The log and the collector are declared outside the inner scope. The collector must outlive
    // the scheduler, whose task holds a pointer to it, and the log text then includes what is
    // written while the inputs are released.
    LogCapture log(AV_LOG_VERBOSE);
    Collector col;
    {
        InputSetup in(opts);
        Scheduler *sch = in.sch;
        col.sch = sch;
        r.open_ret = in.open(path);
        if (r.open_ret >= 0) {
            InputFile *f = input_files[nb_input_files - 1];
            f->effective_start = effective_start;
            if (prepare)
                prepare(f);
            // The collector task reads col.mux for each receive, so the index must be stored
            // before sched_launch starts the tasks.
            col.mux = static_cast<unsigned>(sched_register_muxer(sch, collector_thread, collector_begin, &col, 0, 0));
            for (int i = 0; i < f->nb_streams; i++) {
                InputStream *ist = f->streams[i];
                if (type != AVMEDIA_TYPE_UNKNOWN && ist->params->codec_type != type)
                    continue;
                // Needed for the unfiltered runs: av.mkv carries three attachments, which are file
                // data held in the header and never arrive as packets.
                if (ist->params->codec_type == AVMEDIA_TYPE_ATTACHMENT)
                    continue;
                SchNodeRef src{};
                // The second argument, 0, claims the stream undecoded; src comes back as the node
                // to link from.
                EXPECT_EQ(input_stream_use(ist, 0, nullptr, &src), 0);
                int ms = sched_register_muxer_stream(sch, col.mux);
                sched_link(sch, src, sch_mux_stream(col.mux, static_cast<uint32_t>(ms)));
                sched_muxer_stream_ready(sch, col.mux, static_cast<unsigned>(ms));
            }
            // All streams are linked by now. A negative return skips both the wait and the halt
            // and becomes the result itself.
            r.result = sched_launch(sch);
            if (r.result >= 0) {
                int64_t ts;
                // (a bound for a hung run only: a loaded machine may be slow)
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                bool ended = false;
                // The wait comes first in the condition, so ended holds the answer of the latest
                // wait even when the deadline is what stops the loop.
                while (!(ended = sched_wait_period(sch, 50000, &ts)) && std::chrono::steady_clock::now() < until) {
                }
                EXPECT_TRUE(ended) << "the run did not end within 120 s";
                // Also reached after a timeout, so a hung run is still halted before the scheduler
                // is released.
                r.result = sched_halt(sch, nullptr);
            }
        }
    }
    r.pkts = col.pkts;
    r.log = log.text();
    return r;
}

// Opens the input with the options, hands the open file to inspect, closes it.
template <typename Inspect>
int open_and_inspect(const std::string &path, const std::vector<std::pair<std::string, std::string>> &opts,
                     Inspect inspect)
{
    // Nothing is launched here: only the state left by opening is examined. The InputFile is valid
    // just during the callback, because the destructor of in releases it on return. inspect is
    // skipped when opening fails, so callers must check the returned value or their expectations
    // could go unrun.
    InputSetup in(opts);
    int ret = in.open(path);
    if (ret >= 0)
        inspect(input_files[nb_input_files - 1]);
    return ret;
}

std::string dec_opt(const InputStream *ist, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(ist->decoder_opts, key, nullptr, 0);
    // The placeholder lets a test tell an option that was never set from one set to an empty
    // value.
    return e ? e->value : "(unset)";
}

// Arrival order is kept, which the checks on neighbouring packets depend on.
std::vector<Received> of_stream(const std::vector<Received> &all, int stream)
{
    std::vector<Received> out;
    for (const auto &p : all)
        if (p.stream == stream)
            out.push_back(p);
    return out;
}

class DemuxThread : public FixtureSuite {
protected:
    // GoogleTest runs this once for the whole suite, so the tests share these files. Tests that
    // need a damaged input write it under a new name and leave the shared ones alone.
    static void SetUpTestSuite()
    {
        open_dir();
        make("tone10.flac", {"v=none", "a=flac", "d=10"});
        make("tone10.wav", {"v=none", "a=pcm_s16le", "ar=8000", "d=10"});
        // Streams are numbered in this order, and the tests rely on it: 0 video, 1 audio, 2
        // subtitles, then the attachments, addressed as t:0 to t:2.
        make("av.mkv", {"v=mpeg4", "a=flac", "sub=subrip", "attach=font.ttf,com7.ttf,../evil.bin", "d=2"});
        make("part.ts", {"v=mpeg2video", "d=2"});
        // A 33-bit counter at 90 kHz wraps at 8589934592 / 90000 = 95443.7 s, so a start at 95440
        // s puts the wrap inside the 6 s of video.
        make("wrap.ts", {"v=mpeg2video", "d=6", "start=95440"});
        make("nosubs.mkv", {"v=mpeg4", "sub=subrip", "d=0.5"});
        make("av.ts", {"v=mpeg2video", "a=mp2", "d=2"});
        make("x264.mp4", {"v=libx264", "bf=2", "d=1"});
        // The same part twice: at the join the timestamps fall back to those of the first part's
        // beginning.
        cat("joined.ts", {"part.ts", "part.ts"});
        // The second part's program table brings an audio stream.
        cat("late.ts", {"part.ts", "av.ts"});
    }
};

TEST_F(DemuxThread, CopyDeliversEveryPacketAndStatistics)
{
    Outcome r = remux(dir->file("av.mkv"), {});
    ASSERT_EQ(r.open_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    auto video = of_stream(r.pkts, 0);
    // 2 s of video with 0.04 s per frame makes 2 / 0.04 = 50 packets, the number the statistics
    // line must show too.
    EXPECT_EQ(video.size(), 50u);
    EXPECT_FALSE(of_stream(r.pkts, 2).empty());  // subtitles
    EXPECT_NE(r.log.find("EOF while reading input"), std::string::npos);
    EXPECT_NE(r.log.find("Input file #0 ("), std::string::npos);
    EXPECT_NE(r.log.find("  Input stream #0:0 (video): 50 packets read ("), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("  Total: "), std::string::npos);
}

TEST_F(DemuxThread, SubtitleStreamsFeedingCanvasesGetHeartbeats)
{
    // What a sub2video binding does to the input: the file's heartbeat
    // packet and the stream's flag.
    auto as_canvas = [](InputFile *f) {
        // The lambda captures nothing, so it converts to the plain function pointer that remux
        // takes as prepare.
        f->pkt_heartbeat = av_packet_alloc();
        for (int i = 0; i < f->nb_streams; i++)
            if (f->streams[i]->params->codec_type == AVMEDIA_TYPE_SUBTITLE)
                f->streams[i]->have_sub2video = 1;
    };
    // The same file without the canvas flag gives the packet counts that the second run is
    // measured against.
    Outcome plain = remux(dir->file("av.mkv"), {});
    Outcome r = remux(dir->file("av.mkv"), {}, AVMEDIA_TYPE_UNKNOWN, AV_NOPTS_VALUE, as_canvas);
    ASSERT_EQ(r.open_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    // Video and audio are untouched; the subtitle stream gets its own
    // packets plus a heartbeat (timestamp only) for every timestamped packet.
    EXPECT_EQ(of_stream(r.pkts, 0).size(), of_stream(plain.pkts, 0).size());
    EXPECT_EQ(of_stream(r.pkts, 1).size(), of_stream(plain.pkts, 1).size());
    size_t subs = 0, beats = 0;
    // Starts below any real time, so a run without heartbeats fails the final check. The last of
    // the 50 video packets starts at 49 * 0.04 = 1.96 s, which is why a bound of 1.9 s can be met.
    double last_beat = -1;
    for (const auto &p : of_stream(r.pkts, 2)) {
        // Heartbeats and real subtitles arrive on the same stream; the marker is what separates
        // them.
        if (p.mark == PKT_MARK_HEARTBEAT) {
            beats++;
            EXPECT_NE(p.pts, AV_NOPTS_VALUE);
            last_beat = std::max(last_beat, p.pts * av_q2d(p.tb));
        } else {
            subs++;
        }
    }
    for (const auto &p : r.pkts) {
        if (p.stream != 2) {
            EXPECT_NE(p.mark, PKT_MARK_HEARTBEAT);
        }
    }
    EXPECT_EQ(subs, of_stream(plain.pkts, 2).size());
    // A lower bound only: at least one heartbeat per video and audio packet, with room for more.
    EXPECT_GE(beats, of_stream(plain.pkts, 0).size() + of_stream(plain.pkts, 1).size());
    // The heartbeats go on past the last subtitle's start (1.6 s).
    EXPECT_GT(last_beat, 1.9);
}

// stream_loop counts the extra passes, so 1 plays the file twice. The plain run supplies the
// packet count and length of one pass.
TEST_F(DemuxThread, LoopOnceDoublesWithoutGap)
{
    Outcome plain = remux(dir->file("tone10.flac"), {});
    Outcome looped = remux(dir->file("tone10.flac"), {{"stream_loop", "1"}});
    ASSERT_EQ(looped.open_ret, 0) << looped.log;
    EXPECT_EQ(looped.result, 0) << looped.log;
    ASSERT_FALSE(plain.pkts.empty());
    // An assertion, not an expectation, because the lines below index the packets on both sides of
    // the seam, n - 1 and n.
    ASSERT_EQ(looped.pkts.size(), 2 * plain.pkts.size());
    // The second pass continues where the first ended.
    const size_t n = plain.pkts.size();
    const Received &last1 = looped.pkts[n - 1], &first2 = looped.pkts[n];
    // av_compare_ts compares across time bases without rounding, so even a gap of one tick between
    // the passes fails.
    EXPECT_EQ(av_compare_ts(last1.pts + last1.duration, last1.tb, first2.pts, first2.tb), 0);
    const Received &end1 = plain.pkts.back(), &end = looped.pkts.back();
    const double pass = (end1.pts + end1.duration) * av_q2d(end1.tb);
    EXPECT_NEAR(pass, 10.0, 0.1);
    // The end of the last packet must lie at twice the measured length of one pass, about 20 s.
    // The tolerance only absorbs floating-point error.
    EXPECT_NEAR((end.pts + end.duration) * av_q2d(end.tb), 2 * pass, 1e-6);
    for (size_t i = 1; i < looped.pkts.size(); i++)
        EXPECT_GT(looped.pkts[i].pts, looped.pkts[i - 1].pts);
}

// A stream_loop of -1 asks for endless passes, so a result of 0 means the run ended by itself. It
// runs in a second thread so that the test can put a time limit on it.
TEST_F(DemuxThread, EndlessLoopOfAnEmptyPassEnds)
{
    // The subtitle stream of this file has no packet: a pass gives nothing,
    // so looping forever would spin.
    auto fut = std::async(std::launch::async, [] {
        return remux(dir->file("nosubs.mkv"), {{"stream_loop", "-1"}}, AVMEDIA_TYPE_SUBTITLE);
    });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    Outcome r = fut.get();
    EXPECT_EQ(r.open_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
}

TEST_F(DemuxThread, JoinedTransportStreamStaysMonotonic)
{
    Outcome r = remux(dir->file("joined.ts"), {}, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(r.open_ret, 0) << r.log;
    EXPECT_EQ(r.result, 0) << r.log;
    EXPECT_NE(r.log.find("timestamp discontinuity"), std::string::npos) << r.log;
    // Guards the indexing below as well: with an empty list, back() and pkts[0] would be
    // undefined.
    ASSERT_GT(r.pkts.size(), 80u);
    for (size_t i = 1; i < r.pkts.size(); i++)
        EXPECT_GT(r.pkts[i].dts, r.pkts[i - 1].dts) << i;
    const Received &end = r.pkts.back();
    // Two parts of 2 s put the last packet nearly 4 s after the first. Without the correction at
    // the join the second part would end where the first did, giving about 2 s.
    EXPECT_NEAR(end.dts * av_q2d(end.tb) - r.pkts[0].dts * av_q2d(r.pkts[0].tb), 4.0, 0.2);
}

TEST_F(DemuxThread, TimestampsPastTheWrapStayMonotonic)
{
    // The stream's 33-bit counter wraps after about 3.7 s.
    Outcome r = remux(dir->file("wrap.ts"), {}, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(r.open_ret, 0) << r.log;
    ASSERT_GT(r.pkts.size(), 100u);
    // An unhandled wrap would show here as a drop of about 95443.7 s between two neighbouring
    // packets.
    for (size_t i = 1; i < r.pkts.size(); i++)
        EXPECT_GT(r.pkts[i].dts, r.pkts[i - 1].dts) << i;
}

TEST_F(DemuxThread, DurationLimitEndsStreamCopy)
{
    Outcome r = remux(dir->file("tone10.flac"), {{"t", "3"}});
    ASSERT_EQ(r.open_ret, 0) << r.log;
    ASSERT_FALSE(r.pkts.empty());
    // The limit applies to where a packet starts: the last one must begin before 3 s, and the 2.8
    // s bound catches a run that stops too early.
    const Received &end = r.pkts.back();
    EXPECT_LT(end.pts * av_q2d(end.tb), 3.0);
    EXPECT_GT(end.pts * av_q2d(end.tb), 2.8);
}

// The offset is added before the scale is applied. The other order would give 0 * 2 + 1 = 1 s for
// the first packet instead of 2 s.
TEST_F(DemuxThread, InputOffsetAndScale)
{
    Outcome r = remux(dir->file("av.mkv"), {{"itsoffset", "1"}, {"itsscale:v", "2"}}, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(r.open_ret, 0) << r.log;
    ASSERT_GE(r.pkts.size(), 2u);
    EXPECT_NEAR(r.pkts[0].pts * av_q2d(r.pkts[0].tb), 2.0, 1e-3);   // (0 + 1) * 2
    EXPECT_NEAR(r.pkts[1].pts * av_q2d(r.pkts[1].tb), 2.08, 1e-3);  // (0.04 + 1) * 2
}

// The audio stream is not known when the input opens and turns up only while reading. remux links
// just the streams present after opening, so no packet of it may arrive.
TEST_F(DemuxThread, NewStreamIsReportedOnceAndDropped)
{
    Outcome r = remux(dir->file("late.ts"), {{"fmt:scan_all_pmts", "0"}});
    ASSERT_EQ(r.open_ret, 0) << r.log;
    size_t first = r.log.find("New audio stream with index 1 at pos:");
    ASSERT_NE(first, std::string::npos) << r.log;
    // The search resumes one character past the first hit, so only a second report can match.
    EXPECT_EQ(r.log.find("New audio stream", first + 1), std::string::npos);
    EXPECT_TRUE(of_stream(r.pkts, 1).empty());
}

TEST_F(DemuxThread, AttachmentsSafeWrittenUnsafeRefused)
{
    TempDir out;
    std::string cwd = std::filesystem::current_path().string();
    // An empty option value makes vidra use the name stored in the attachment, relative to the
    // current directory. That directory belongs to the whole process, so it is put back at the
    // end, before out is destroyed.
    std::filesystem::current_path(out.path());
    struct {
        const char *spec;
        int ok;
        const char *file;
    } cases[] = {
        {"dump_attachment:t:0", 1, "font.ttf"},
        {"dump_attachment:t:1", 0, "com7.ttf"},
        {"dump_attachment:t:2", 0, "evil.bin"},
    };
    for (const auto &c : cases) {
        Outcome r = remux(dir->file("av.mkv"), {{c.spec, ""}});
        if (c.ok) {
            EXPECT_EQ(r.open_ret, 0) << r.log;
            std::string data = test_support::read_file(out.file(c.file));
            std::string expected;
            // The expected line has 23 bytes with its newline, and 16 * 23 = 368 is the size named
            // in the log message.
            for (int i = 0; i < 16; i++)
                expected += "testmedia attachment 0\n";
            EXPECT_EQ(data, expected);
            EXPECT_NE(r.log.find("Wrote attachment (368 bytes) to 'font.ttf'"), std::string::npos);
        } else {
            // A refused name fails the opening of the whole input; the attachment is not just
            // skipped.
            EXPECT_EQ(r.open_ret, AVERROR(EINVAL));
            EXPECT_NE(r.log.find("is unsafe"), std::string::npos) << r.log;
            EXPECT_FALSE(std::filesystem::exists(out.file(c.file)));
        }
    }
    // A name from the command line is the user's choice.
    Outcome named = remux(dir->file("av.mkv"), {{"dump_attachment:t:1", "chosen.bin"}});
    EXPECT_EQ(named.open_ret, 0) << named.log;
    EXPECT_TRUE(std::filesystem::exists(out.file("chosen.bin")));
    std::filesystem::current_path(cwd);
}

TEST_F(DemuxThread, DisplayMatrixCropAndHwaccelDecisions)
{
    const struct {
        std::vector<std::pair<std::string, std::string>> opts;
        // The horizontal flip reads as -180 because the mirrored x axis has a negative first
        // matrix element; m[0] < 0 is what hflipped checks.
        double rotation;       // av_display_rotation_get of the stream's matrix, NAN = none
        bool hflipped;
        // The decoder option covers only the codec's own cropping, so "codec" gives "1" while
        // "container" and "none" both give "0".
        const char *cropping;  // decoder option apply_cropping
        const char *prefer;    // decoder option side_data_prefer_packet
        int kind;              // hwaccel kind
        AVHWDeviceType type;
        // nvdec and cuvid both map to the CUDA device type; what tells them apart is that cuvid
        // also sets the output format to CUDA.
        AVPixelFormat out_fmt;
    } cases[] = {
        {{}, NAN, false, "1", "(unset)", HWACCEL_KIND_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
        {{{"display_rotation:v", "90"}}, 90, false, "1", "displaymatrix", HWACCEL_KIND_NONE, AV_HWDEVICE_TYPE_NONE,
         AV_PIX_FMT_NONE},
        {{{"display_hflip:v", "1"}}, -180, true, "1", "displaymatrix", HWACCEL_KIND_NONE, AV_HWDEVICE_TYPE_NONE,
         AV_PIX_FMT_NONE},
        {{{"apply_cropping:v", "none"}}, NAN, false, "0", "(unset)", 0, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
        {{{"apply_cropping:v", "codec"}}, NAN, false, "1", "(unset)", 0, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
        {{{"apply_cropping:v", "container"}}, NAN, false, "0", "(unset)", 0, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
        {{{"hwaccel", "nvdec"}}, NAN, false, "1", "(unset)", HWACCEL_KIND_DEVICE, AV_HWDEVICE_TYPE_CUDA,
         AV_PIX_FMT_NONE},
        {{{"hwaccel", "cuvid"}}, NAN, false, "1", "(unset)", HWACCEL_KIND_DEVICE, AV_HWDEVICE_TYPE_CUDA,
         AV_PIX_FMT_CUDA},
        {{{"hwaccel", "qsv"}}, NAN, false, "1", "(unset)", HWACCEL_KIND_DEVICE, AV_HWDEVICE_TYPE_QSV, AV_PIX_FMT_QSV},
        {{{"hwaccel", "auto"}, {"hwaccel_output_format", "nv12"}}, NAN, false, "1", "(unset)", HWACCEL_KIND_AUTO,
         AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NV12},
        {{{"hwaccel", "none"}}, NAN, false, "1", "(unset)", HWACCEL_KIND_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts.empty() ? "defaults" : c.opts[0].first + " " + c.opts[0].second);
        int ret = open_and_inspect(dir->file("av.mkv"), c.opts, [&](InputFile *f) {
            const InputStream *v = f->streams[0];
            const AVCodecParameters *par = v->container_stream->codecpar;
            const AVPacketSideData *sd =
                av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
            // NAN compares unequal even to itself, so the "no matrix" rows have to be recognised
            // with isnan.
            if (std::isnan(c.rotation)) {
                EXPECT_EQ(sd, nullptr);
            } else {
                // A failed assertion leaves only this lambda: the remaining checks of the row are
                // skipped and the next row still runs.
                ASSERT_NE(sd, nullptr);
                const auto *m = reinterpret_cast<const int32_t *>(sd->data);
                EXPECT_NEAR(av_display_rotation_get(m), c.rotation, 1e-6);
                EXPECT_EQ(m[0] < 0, c.hflipped);
            }
            EXPECT_EQ(dec_opt(v, "apply_cropping"), c.cropping);
            EXPECT_EQ(dec_opt(v, "side_data_prefer_packet"), c.prefer);
            EXPECT_EQ(v->hwaccel_kind, c.kind);
            EXPECT_EQ(v->hwaccel_device_type, c.type);
            EXPECT_EQ(v->hwaccel_output_format, c.out_fmt);
            // Audio streams take no video settings.
            EXPECT_EQ(f->streams[1]->hwaccel_kind, HWACCEL_KIND_NONE);
        });
        EXPECT_EQ(ret, 0);
    }
}

TEST_F(DemuxThread, RecordingLimitsAndStartTimes)
{
    const struct {
        std::vector<std::pair<std::string, std::string>> opts;
        // AV_NOPTS_VALUE means no start was set and INT64_MAX no limit. From 2 s to 5 s leaves a
        // limit of 3 s and an offset of -2 s. On the 10 s file -sseof -4 starts at 10 - 4 = 6 s,
        // while -100 would land before the start and is ignored. A start of 1 s with itsoffset 0.5
        // gives -1 + 0.5 = -0.5 s.
        int64_t start_time, duration_limit, timestamp_offset;  // µs
    } cases[] = {
        {{}, AV_NOPTS_VALUE, INT64_MAX, 0},
        {{{"t", "3"}, {"to", "5"}}, AV_NOPTS_VALUE, 3000000, 0},
        {{{"ss", "2"}, {"to", "5"}}, 2000000, 3000000, -2000000},
        {{{"to", "5"}}, AV_NOPTS_VALUE, 5000000, 0},
        {{{"sseof", "-4"}}, 6000000, INT64_MAX, -6000000},
        {{{"sseof", "-100"}}, AV_NOPTS_VALUE, INT64_MAX, 0},
        {{{"ss", "1"}, {"itsoffset", "0.5"}}, 1000000, INT64_MAX, -500000},
        {{{"stream_loop", "3"}, {"isync", "0"}}, AV_NOPTS_VALUE, INT64_MAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts.empty() ? "defaults" : c.opts[0].first);
        int ret = open_and_inspect(dir->file("tone10.wav"), c.opts, [&](InputFile *f) {
            EXPECT_EQ(f->start_time, c.start_time);
            EXPECT_EQ(f->duration_limit, c.duration_limit);
            EXPECT_EQ(f->timestamp_offset, c.timestamp_offset);
        });
        EXPECT_EQ(ret, 0);
    }
    int ret = open_and_inspect(dir->file("tone10.flac"), {{"stream_loop", "3"}, {"isync", "0"}}, [](InputFile *f) {
        EXPECT_EQ(f->loop_count, 3);
        EXPECT_EQ(f->sync_reference, 0);
        EXPECT_EQ(f->known_stream_count, 1);
        EXPECT_STREQ(f->log_name, "in#0/flac");
        EXPECT_STREQ(f->streams[0]->log_name, "aist#0:0/flac");
    });
    EXPECT_EQ(ret, 0);
}

TEST_F(DemuxThread, ClaimsOfDisabledAndDecodedStreams)
{
    LogCapture log(AV_LOG_ERROR);
    int ret = open_and_inspect(dir->file("av.mkv"), {{"vn", "1"}}, [&](InputFile *f) {
        SchNodeRef src{};
        // -vn disables stream 0, so it can neither be claimed for copying nor be offered as an
        // unused video stream.
        EXPECT_EQ(input_stream_use(f->streams[0], 0, nullptr, &src), AVERROR(EINVAL));
        EXPECT_EQ(find_unused_input_stream(AVMEDIA_TYPE_VIDEO), nullptr);
        EXPECT_EQ(find_unused_input_stream(AVMEDIA_TYPE_AUDIO), f->streams[1]);
        // Decoding claims the stream through its decoder.
        EXPECT_EQ(input_stream_use(f->streams[1], 1, nullptr, &src), 0);
        EXPECT_EQ(src.type, NODE_DECODER);
        EXPECT_EQ(input_stream_use(f->streams[1], 0, nullptr, &src), 0);
        EXPECT_EQ(src.type, NODE_DEMUXER);
        // Stream 1 was claimed twice, once decoded and once for copying, yet it counts as one used
        // stream.
        EXPECT_EQ(f->nb_streams_used, 1);
        EXPECT_EQ(find_unused_input_stream(AVMEDIA_TYPE_AUDIO), nullptr);
        // A null argument starts the iteration. Disabled streams are still visited, as stream 0
        // shows.
        EXPECT_EQ(ist_iter(nullptr), f->streams[0]);
        EXPECT_EQ(ist_iter(f->streams[0]), f->streams[1]);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(log.contains("Cannot streamcopy a disabled input stream")) << log.text();
}

TEST_F(DemuxThread, BitstreamFilterChainRunsAndFlushes)
{
    Outcome plain = remux(dir->file("x264.mp4"), {});
    Outcome annexb = remux(dir->file("x264.mp4"), {{"bsf:v", "h264_mp4toannexb"}});
    ASSERT_EQ(annexb.open_ret, 0) << annexb.log;
    EXPECT_EQ(annexb.result, 0) << annexb.log;
    // Equal counts show that the filter chain held nothing back at the end of the stream.
    ASSERT_EQ(annexb.pkts.size(), plain.pkts.size());
    for (const auto &p : annexb.pkts)
        EXPECT_EQ(p.head, 1u) << "start code expected";  // 00 00 00 01
    // mp4 puts a length in front of each unit instead of a start code, so the unfiltered run
    // proves that the filter made the difference.
    EXPECT_NE(plain.pkts[0].head, 1u);
    // B-frames: the presentation order differs from the decode order.
    bool reordered = false;
    for (size_t i = 1; i < annexb.pkts.size(); i++)
        reordered |= annexb.pkts[i].pts < annexb.pkts[i - 1].pts;
    EXPECT_TRUE(reordered);
}

// "nokey" drops everything except key frames, so the second run must give fewer packets than the
// first, all of them flagged as key.
TEST_F(DemuxThread, DiscardOptionReachesTheDemuxerOnUse)
{
    // The mp4 demuxer skips what the stream's discard level asks.
    Outcome all = remux(dir->file("x264.mp4"), {}, AVMEDIA_TYPE_VIDEO);
    Outcome keys = remux(dir->file("x264.mp4"), {{"discard:v", "nokey"}}, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(keys.open_ret, 0) << keys.log;
    ASSERT_FALSE(keys.pkts.empty());
    EXPECT_LT(keys.pkts.size(), all.pkts.size());
    for (const auto &p : keys.pkts)
        EXPECT_TRUE(p.key);
}

TEST_F(DemuxThread, CorruptPacketsWarnOrEndWithXerror)
{
    // Transport packets missing in the middle break the continuity counter.
    ASSERT_EQ(run_tool({TESTMEDIA_PATH, "--cut", dir->file("gap.ts"), dir->file("part.ts"), "3760", "1880"}).status, 0);
    // Both cut values are multiples of the 188-byte transport packet: 10 packets (1880) are
    // removed after the first 20 (3760). The stream stays in sync and only the counter jumps.
    Outcome warned = remux(dir->file("gap.ts"), {});
    EXPECT_EQ(warned.result, 0);
    ASSERT_NE(warned.log.find("corrupt input packet in stream 0"), std::string::npos) << warned.log;
    // A process-wide flag, cleared right after the run and before any check, so that it cannot
    // reach other tests.
    opt_xerror = 1;
    Outcome fatal = remux(dir->file("gap.ts"), {});
    opt_xerror = 0;
    EXPECT_EQ(fatal.result, AVERROR_INVALIDDATA);
    // With the flag set the run stops at the corruption, so the packets after it are missing.
    EXPECT_LT(fatal.pkts.size(), warned.pkts.size());
}

TEST_F(DemuxThread, DebugTimestampLines)
{
    opt_debug_ts = 1;
    Outcome r = remux(dir->file("av.mkv"), {{"itsoffset", "1"}}, AVMEDIA_TYPE_VIDEO);
    opt_debug_ts = 0;
    // The three lines follow one packet through the stages. Its times count milliseconds, so the 1
    // s offset turns pts 0 into 1000, while off is given in microseconds as 1000000.
    EXPECT_NE(r.log.find("demuxer -> ist_index:0:0 type:video pkt_pts:0 pkt_pts_time:0 pkt_dts:0 pkt_dts_time:0 "
                         "duration:40 duration_time:0.04\n"),
              std::string::npos) << r.log;
    EXPECT_NE(r.log.find("demuxer+tsfixup -> ist_index:0:0 type:video pkt_pts:1000 pkt_pts_time:1 "),
              std::string::npos);
    EXPECT_NE(r.log.find("demuxer+vidra -> ist_index:0:0 type:video pkt_pts:1000 pkt_pts_time:1 pkt_dts:1000 "
                         "pkt_dts_time:1 duration:40 duration_time:0.04 off:1000000 off_time:1\n"),
              std::string::npos);
}

TEST_F(DemuxThread, DamagedInputsNeverCrash)
{
    const std::string src = dir->file("av.mkv");
    const std::string ts = dir->file("part.ts");
    // Offsets and lengths stay strings because they are handed to the tool as arguments. The
    // transport stream values are built on its 188-byte packets: 1880 is the start of the
    // eleventh, and cutting 100 bytes leaves 88 of the first.
    struct Edit {
        const char *mode;
        const std::string *in;
        const char *off, *len;
    } edits[] = {
        {"--cut", &src, "0", "64"},       // no header
        {"--zero", &src, "200", "400"},   // damaged header
        {"--cut", &src, "1000", "5000"},  // lost clusters
        {"--zero", &ts, "1880", "188"},   // one packet of zeros
        {"--cut", &ts, "1880", "188"},    // one packet missing
        {"--cut", &ts, "0", "100"},       // out of sync
    };
    int n = 0;
    for (const auto &e : edits) {
        // Each edit gets its own numbered file. The extension follows the source, found by
        // comparing the address stored in the row.
        std::string out = dir->file("damaged" + std::to_string(n++) + (e.in == &ts ? ".ts" : ".mkv"));
        ASSERT_EQ(run_tool({TESTMEDIA_PATH, e.mode, out, *e.in, e.off, e.len}).status, 0);
        Outcome r = remux(out, {});
        (void)r;  // any result but a crash or a sanitizer report
    }
}

} // namespace
