// vidra stream copy end to end on fixtures the tests make themselves.
#include "clikit/media_libs.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vidra_run.h"
#include "tests/support/wait_signs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::make_fixture;
using test_support::vidra;
using test_support::read_file;
using test_support::tool_path;

namespace {

// What the libraries read back from a file.
struct StreamInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int disposition = 0;
    int id = 0;
    uint32_t codec_tag = 0;
    std::map<std::string, std::string> metadata;
    int packets = 0;
    int keyframes = 0;
    // Packet boundaries are lost in this string, so tests that compare it between two files
    // compare the packet counts as well.
    std::string data;       // every packet's bytes in order
    // The lowest pts of any packet, which need not belong to the first packet. It stays
    // AV_NOPTS_VALUE when no packet has a pts.
    int64_t first_pts_us = AV_NOPTS_VALUE;
    // The highest pts plus duration, in microseconds, which is where the stream stops playing.
    int64_t last_end_us = AV_NOPTS_VALUE;
    // The codec's setup bytes or, for an attachment, the contents of the attached file.
    std::string extradata;
};
struct FileInfo {
    // Set at the very end of read_back, so false means the file could not be opened or probed.
    bool ok = false;
    std::string format;
    std::map<std::string, std::string> metadata;
    std::vector<StreamInfo> streams;
    // A chapter without a title is stored with an empty string.
    std::vector<std::pair<int64_t, std::string>> chapters;  // start (ms), title
    int programs = 0;
};

// Copies the tags into a sorted map, so files can be compared without regard to tag order. A null
// dictionary gives an empty map.
std::map<std::string, std::string> dict(const AVDictionary *d)
{
    std::map<std::string, std::string> m;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(d, e)))
        m[e->key] = e->value;
    return m;
}

// Opens a file with the libraries, notes its description and then reads each packet to the end. It
// returns a plain copy, so nothing in the result depends on the closed context.
FileInfo read_back(const std::string &path)
{
    av_log_set_level(AV_LOG_ERROR);
    FileInfo info;
    AVFormatContext *fc = nullptr;
    // avformat_open_input frees the context itself on failure, so there is nothing to close here,
    // unlike after the probing step.
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return info;
    if (avformat_find_stream_info(fc, nullptr) < 0) {
        avformat_close_input(&fc);
        return info;
    }
    info.format = fc->iformat->name;
    info.metadata = dict(fc->metadata);
    info.programs = int(fc->nb_programs);
    for (unsigned i = 0; i < fc->nb_chapters; i++) {
        const AVChapter *c = fc->chapters[i];
        const AVDictionaryEntry *t = av_dict_get(c->metadata, "title", nullptr, 0);
        // Containers use different time bases for chapters; in milliseconds the values of two
        // files can be compared directly.
        info.chapters.emplace_back(av_rescale_q(c->start, c->time_base, AVRational{1, 1000}),
                                   t ? t->value : "");
    }
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        const AVStream *st = fc->streams[i];
        StreamInfo s;
        s.type = st->codecpar->codec_type;
        s.codec = st->codecpar->codec_id;
        s.disposition = st->disposition;
        s.id = st->id;
        s.codec_tag = st->codecpar->codec_tag;
        s.metadata = dict(st->metadata);
        // Extradata can be null and can contain zero bytes, so it is checked first and copied by
        // length.
        if (st->codecpar->extradata)
            s.extradata.assign(reinterpret_cast<const char *>(st->codecpar->extradata),
                               size_t(st->codecpar->extradata_size));
        info.streams.push_back(s);
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        // The entries were added in stream order above, so the packet's stream index finds its own
        // entry.
        StreamInfo &s = info.streams[size_t(pkt->stream_index)];
        const AVRational tb = fc->streams[pkt->stream_index]->time_base;
        s.packets++;
        // The double negation turns the flag bit into 0 or 1 before it is added.
        s.keyframes += !!(pkt->flags & AV_PKT_FLAG_KEY);
        s.data.append(reinterpret_cast<const char *>(pkt->data), size_t(pkt->size));
        if (pkt->pts != AV_NOPTS_VALUE) {
            const int64_t pts = av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
            // Packets come in decoding order, where pts can jump back and forth with B-frames, so
            // the minimum and maximum are tracked.
            if (s.first_pts_us == AV_NOPTS_VALUE || pts < s.first_pts_us)
                s.first_pts_us = pts;
            const int64_t end = av_rescale_q(pkt->pts + pkt->duration, tb, AV_TIME_BASE_Q);
            if (s.last_end_us == AV_NOPTS_VALUE || end > s.last_end_us)
                s.last_end_us = end;
        }
        // av_read_frame hands over a reference to the packet's data each time; without this the
        // data of each packet would leak.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    info.ok = true;
    return info;
}

class Remux : public ::testing::Test {
protected:
    // Each test gets its own fixture object and so its own directory, and tests can use the same
    // file names without clashing.
    TempDir dir;
    // Video, audio, subtitles, two chapters, a title and an attachment.
    std::string rich()
    {
        // The streams come out as video 0, audio 1, subtitles 2 and the attachment 3, and several
        // tests rely on these numbers.
        return make_fixture(dir, "rich.mkv", {"d=2", "v=libx264", "a=aac", "ac=2", "sub=subrip", "chapters=2",
                                             "attach=notes.txt", "title=Rich"});
    }
};

TEST_F(Remux, MkvToMkvKeepsEveryPacketAndDescription)
{
    const std::string in = rich();
    const std::string out = dir.file("out.mkv");
    // "-map 0" takes all streams of the input. Without it the automatic choice would leave the
    // attachment out.
    ToolResult r = vidra({"-i", in, "-map", "0", "-c", "copy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n  Stream #0:1 -> #0:1 (copy)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("video:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("muxing overhead: "), std::string::npos) << r.err;

    FileInfo a = read_back(in), b = read_back(out);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.streams.size(), b.streams.size());
    for (size_t i = 0; i < a.streams.size(); i++) {
        EXPECT_EQ(a.streams[i].type, b.streams[i].type) << i;
        EXPECT_EQ(a.streams[i].codec, b.streams[i].codec) << i;
        EXPECT_EQ(a.streams[i].packets, b.streams[i].packets) << i;
        // Stream copy must not change the payload, so the bytes are compared in full and not just
        // by size.
        EXPECT_EQ(a.streams[i].data, b.streams[i].data) << "stream " << i << " bytes differ";
        EXPECT_EQ(a.streams[i].first_pts_us, b.streams[i].first_pts_us) << i;
        // For the attachment this is the comparison that covers its contents.
        EXPECT_EQ(a.streams[i].extradata, b.streams[i].extradata) << i;
    }
    EXPECT_EQ(b.metadata["title"], "Rich");
    EXPECT_EQ(a.chapters, b.chapters);
    EXPECT_EQ(b.streams.back().type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(b.streams.back().metadata["filename"], "notes.txt");
}

TEST_F(Remux, MkvToMp4AndBackIsByteIdentical)
{
    // B-frames make pts and dts run in different orders, so the copy has to carry both correctly.
    const std::string in = make_fixture(dir, "av.mkv", {"d=2", "v=libx264", "bf=2", "a=aac", "ac=2"});
    const std::string mp4 = dir.file("out.mp4");
    ToolResult r = vidra({"-i", in, "-map", "0", "-c", "copy", mp4});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo a = read_back(in), b = read_back(mp4);
    ASSERT_TRUE(b.ok);
    // The demuxer that reads MP4 also reads MOV and has a name listing several formats, so either
    // word is accepted.
    EXPECT_EQ(b.format.find("mp4") != std::string::npos || b.format.find("mov") != std::string::npos, true);
    ASSERT_EQ(b.streams.size(), 2u);
    // Matroska and MP4 both store H.264 with length prefixes and keep the codec header apart, so
    // the packets need no rewriting and must match byte for byte.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(a.streams[i].packets, b.streams[i].packets) << i;
        EXPECT_EQ(a.streams[i].data, b.streams[i].data) << i;
    }
    const std::string mediainfo = tool_path("mediainfo");
    // The comparisons above have run by now, so skipping here gives up just the second opinion of
    // another reader.
    if (mediainfo.empty())
        GTEST_SKIP() << "mediainfo not installed: independent check skipped";
    ToolResult mi = run_tool({mediainfo, "--Output=JSON", mp4});
    ASSERT_EQ(mi.status, 0);
    EXPECT_NE(mi.out.find("\"Format\":\"AVC\""), std::string::npos) << mi.out.substr(0, 2000);
    EXPECT_NE(mi.out.find("\"Format\":\"AAC\""), std::string::npos);
}

TEST_F(Remux, ExtractedTracksMatchTheInputs)
{
    const std::string mkvextract = tool_path("mkvextract"), mkvmerge = tool_path("mkvmerge");
    if (mkvextract.empty() || mkvmerge.empty())
        GTEST_SKIP() << "mkvtoolnix not installed: independent check skipped";
    const std::string in = rich();
    const std::string out = dir.file("out.mkv");
    // Changes a tag on purpose: the extracted tracks below must still be identical, and the new
    // language must show up in the description.
    ASSERT_EQ(vidra({"-i", in, "-map", "0", "-c", "copy", "-metadata:s:a:0", "language=fra", out}).status, 0);
    for (const std::string &f : {in, out}) {
        // Each "number:file" pair writes one track to its own file, next to the file it came from.
        ToolResult x = run_tool({mkvextract, f, "tracks", "0:" + f + ".v", "1:" + f + ".a", "2:" + f + ".s"});
        ASSERT_EQ(x.status, 0) << x.out << x.err;
    }
    EXPECT_EQ(read_file(in + ".v"), read_file(out + ".v"));
    EXPECT_EQ(read_file(in + ".a"), read_file(out + ".a"));
    EXPECT_EQ(read_file(in + ".s"), read_file(out + ".s"));
    ToolResult j = run_tool({mkvmerge, "-J", out});
    ASSERT_EQ(j.status, 0);
    // Matroska stores the bibliographic ISO 639-2 code, so the "fra" given on the command line is
    // read back as "fre".
    EXPECT_NE(j.out.find("\"language\": \"fre\""), std::string::npos) << j.out.substr(0, 3000);
    EXPECT_NE(j.out.find("\"file_name\": \"notes.txt\""), std::string::npos);
    // This is the chapter count, matching the two chapters of the fixture.
    EXPECT_NE(j.out.find("\"num_entries\": 2"), std::string::npos);

    // Dispositions and switched-off copies as an independent reader sees them
    // (without the attachment, whose file name and type are metadata too).
    const std::string d = dir.file("disp.mkv");
    ASSERT_EQ(vidra({"-i", in, "-map", "0", "-map", "-0:t", "-c", "copy", "-disposition:s:0", "default", "-map_metadata", "-1",
                     "-map_chapters", "-1", d})
                  .status,
              0);
    j = run_tool({mkvmerge, "-J", d});
    ASSERT_EQ(j.status, 0);
    std::vector<std::string> defaults;
    // The JSON is printed with one property per line, so a scan by line collects the flags in
    // track order: video, audio, subtitles.
    for (const std::string &line : test_support::split_lines(j.out))
        if (line.find("\"default_track\"") != std::string::npos)
            defaults.push_back(line.find("true") != std::string::npos ? "yes" : "no");
    EXPECT_EQ(defaults, (std::vector<std::string>{"no", "no", "yes"})) << j.out.substr(0, 3000);
    EXPECT_NE(j.out.find("\"chapters\": []"), std::string::npos) << j.out.substr(0, 3000);
    EXPECT_EQ(j.out.find("\"title\": \"Rich\""), std::string::npos);
}

TEST_F(Remux, MapsNegativeOptionalAndTypeSwitches)
{
    const std::string in = rich();
    // Maps are applied in order: a negative map takes away streams chosen before it, and the
    // output keeps the order of the options, so audio can come before video. "-vn" also drops
    // video that was mapped explicitly, and the '?' makes a map that matches nothing acceptable,
    // as the input has no data stream.
    struct {
        std::vector<std::string> opts;
        std::vector<AVMediaType> want;
    } cases[] = {
        {{"-map", "0", "-map", "-0:a"}, {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_ATTACHMENT}},
        {{"-map", "0:a", "-map", "0:v"}, {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
        {{"-map", "0:v", "-map", "0:a", "-vn"}, {AVMEDIA_TYPE_AUDIO}},
        {{"-map", "0:v", "-map", "0:d?"}, {AVMEDIA_TYPE_VIDEO}},
    };
    for (auto &c : cases) {
        const std::string out = dir.file("maps.mkv");
        std::vector<std::string> args{"-i", in};
        // These options go after the input and before the output name, because options apply to
        // the next file on the command line.
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {"-c", "copy", out});
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        FileInfo b = read_back(out);
        std::vector<AVMediaType> got;
        for (auto &s : b.streams)
            got.push_back(s.type);
        EXPECT_EQ(got, c.want) << c.opts[1];
    }
}

TEST_F(Remux, AutomaticMapPicksLargestPictureAndMostChannels)
{
    // The larger picture and the stereo track are both in the second input, so a choice that
    // simply took the first file would fail.
    const std::string small = make_fixture(dir, "small.mkv", {"s=64x48", "a=aac", "ac=1"});
    const std::string big = make_fixture(dir, "big.mkv", {"s=128x96", "a=aac", "ac=2"});
    const std::string out = dir.file("auto.mkv");
    ToolResult r = vidra({"-i", small, "-i", big, "-c", "copy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(out), bi = read_back(big);
    ASSERT_EQ(b.streams.size(), 2u);
    // Streams of the same codec look alike in the description, so the packet bytes are used to
    // tell which input was chosen.
    EXPECT_EQ(b.streams[0].data, bi.streams[0].data);
    EXPECT_EQ(b.streams[1].data, bi.streams[1].data);
}

TEST_F(Remux, AutomaticMapTypesAndSwitches)
{
    const std::string in = rich();
    // The output name matters as well as the options, since its extension selects the container
    // and with it the default choice of streams.
    struct {
        std::vector<std::string> opts;
        const char *out;
        std::vector<AVMediaType> want;
    } cases[] = {
        // One stream per type; a text subtitle qualifies for Matroska's text default; no attachments.
        {{}, "auto.mkv", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}},
        {{"-sn"}, "auto.mkv", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
        {{"-an", "-vn"}, "auto.mkv", {AVMEDIA_TYPE_SUBTITLE}},
        // MP4 has no default subtitle encoder: subtitles are mapped only with -c:s
        // (without chapters, which the MP4 muxer writes as a track of its own).
        {{"-map_chapters", "-1"}, "auto.mp4", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
    };
    for (auto &c : cases) {
        std::vector<std::string> args{"-i", in, "-c", "copy"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir.file(c.out));
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        FileInfo b = read_back(dir.file(c.out));
        std::vector<AVMediaType> got;
        for (auto &st : b.streams)
            got.push_back(st.type);
        // The first row has no options, so opts[0] may not be read without this check.
        EXPECT_EQ(got, c.want) << c.out << (c.opts.empty() ? "" : " " + c.opts[0]);
    }
}

TEST_F(Remux, AutomaticMapPrefersTheDefaultStreamInsideAFile)
{
    // One file with a small default video stream and a larger one without
    // the flag: inside the file the default flag's bonus wins.
    const std::string small = make_fixture(dir, "s.mkv", {"s=64x48"});
    const std::string big = make_fixture(dir, "b.mkv", {"s=128x96"});
    const std::string both = dir.file("both.mkv");
    // Video 0 is the small picture with the default flag and video 1 the large one with its flags
    // cleared by the explicit 0.
    ToolResult r = vidra({"-i", small, "-i", big, "-map", "0:v", "-map", "1:v", "-c", "copy",
                          "-disposition:v:0", "default", "-disposition:v:1", "0", both});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir.file("auto_default.mkv");
    // There is no -map here, so the tool has to choose one of the two video streams itself.
    r = vidra({"-i", both, "-c", "copy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(out), s = read_back(small);
    ASSERT_EQ(b.streams.size(), 1u);
    EXPECT_EQ(b.streams[0].data, s.streams[0].data);

    // Between files the bonus is taken off again: the larger picture wins.
    FileInfo bb = read_back(big);
    // The first file offers its small default stream and the second its larger picture, and the
    // larger one must be taken.
    r = vidra({"-i", both, "-i", big, "-c", "copy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(out);
    ASSERT_EQ(b.streams.size(), 1u);
    EXPECT_EQ(b.streams[0].data, bb.streams[0].data);
}

TEST_F(Remux, DispositionsAndMetadataOptions)
{
    const std::string in = make_fixture(dir, "two_audio.mkv", {"a=aac"});
    const std::string out = dir.file("disp.mkv");
    // The fixture has one audio stream, so it is opened twice to get two. The output order is
    // video, audio from input 0, audio from input 1, which makes a:1 output stream 2.
    ToolResult r = vidra({"-i", in, "-i", in, "-map", "0:v", "-map", "0:a", "-map", "1:a", "-c", "copy",
                          "-map_metadata", "-1", "-disposition:a:1", "default", "-metadata", "title=New", out});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(out);
    ASSERT_EQ(b.streams.size(), 3u);
    // "-map_metadata -1" stops the copying of tags but not the ones given with -metadata.
    EXPECT_EQ(b.metadata["title"], "New");
    // Once a default has been set by option, the first audio stream must not be given one
    // automatically.
    EXPECT_FALSE(b.streams[1].disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_TRUE(b.streams[2].disposition & AV_DISPOSITION_DEFAULT);
}

TEST_F(Remux, AttachmentNeedsMimetypeInMatroska)
{
    const std::string in = make_fixture(dir, "v.mkv", {});
    const std::string note = dir.file("note.txt");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool reads the file.
    std::ofstream(note) << "hello\n";
    // Matroska requires a MIME type for an attachment. None is given here, so the run has to fail
    // and say so.
    ToolResult r = vidra({"-i", in, "-c", "copy", "-attach", note, dir.file("att.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("mimetype"), std::string::npos) << r.err;

    r = vidra({"-i", in, "-c", "copy", "-attach", note, "-metadata:s:t", "mimetype=text/plain",
               dir.file("att2.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The attachment comes after the single copied video stream and is therefore output stream 1.
    EXPECT_NE(r.err.find("  File " + note + " -> Stream #0:1\n"), std::string::npos) << r.err;
    FileInfo b = read_back(dir.file("att2.mkv"));
    ASSERT_EQ(b.streams.size(), 2u);
    EXPECT_EQ(b.streams[1].extradata, "hello\n");
    // Just the base name is stored, though the option was given the whole path.
    EXPECT_EQ(b.streams[1].metadata["filename"], "note.txt");

    // Creates a file of 0 bytes, which is refused as an attachment.
    std::ofstream(dir.file("empty.txt")).flush();
    r = vidra({"-i", in, "-c", "copy", "-attach", dir.file("empty.txt"), dir.file("att3.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Could not get size of the attachment"), std::string::npos) << r.err;
}

TEST_F(Remux, RecordingTimeAndStartOnCopy)
{
    const std::string in = make_fixture(dir, "long.mkv", {"d=4", "g=5"});
    const std::string out = dir.file("cut.mkv");
    ToolResult r = vidra({"-i", in, "-c", "copy", "-t", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(out);
    ASSERT_EQ(b.streams.size(), 1u);
    // The fixture runs at 25 frames per second, so 1 s of video is 25 packets.
    EXPECT_EQ(b.streams[0].packets, 25);

    // Output -ss 1 on copy: packets before 1 s are dropped and the output starts at 0
    // (1 s is a key frame with a GOP of 5 at 25 fps).
    r = vidra({"-i", in, "-c", "copy", "-ss", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(out);
    // Of the 100 packets in 4 s, the 25 before the start are dropped.
    EXPECT_EQ(b.streams[0].packets, 75);
    EXPECT_EQ(b.streams[0].first_pts_us, 0);

    // Equal values are refused too, because they would leave a duration of zero.
    r = vidra({"-i", in, "-c", "copy", "-ss", "5", "-to", "5", out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("-to value smaller than -ss; aborting."), std::string::npos) << r.err;
}

TEST_F(Remux, CopyStartNeedsAKeyFrameUnlessCopyinkf)
{
    // 25 fps, a key frame every 5 frames (0.2 s); output -ss 1.1.
    const std::string in = make_fixture(dir, "kf.mkv", {"d=4", "g=5"});
    // Frames are 0.04 s apart, so the first one after 1.1 s is frame 28 at 1.12 s, and the first
    // key frame is frame 30 at 1.2 s. Starting at the key frame leaves 100 - 30 = 70 packets, with
    // the first at 1.2 - 1.1 = 0.1 s. With -copyinkf it is 100 - 28 = 72 packets, the first at
    // 0.02 s.
    struct {
        std::vector<std::string> opts;
        int packets;
        int64_t first_pts_us;
    } cases[] = {
        {{}, 70, 100000},                         // from the key frame at 1.2 s
        {{"-copyinkf"}, 72, 20000},               // from 1.12 s, not a key frame
        {{"-copypriorss", "0"}, 70, 100000},
    };
    for (auto &c : cases) {
        const std::string out = dir.file("kf_out.mkv");
        std::vector<std::string> args{"-i", in, "-c", "copy", "-ss", "1.1"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(out);
        ToolResult r = vidra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        FileInfo b = read_back(out);
        ASSERT_EQ(b.streams.size(), 1u);
        EXPECT_EQ(b.streams[0].packets, c.packets) << (c.opts.empty() ? "" : c.opts[0]);
        EXPECT_EQ(b.streams[0].first_pts_us, c.first_pts_us) << (c.opts.empty() ? "" : c.opts[0]);
    }
}

TEST_F(Remux, ShortestEndsWithTheShortestCopiedStream)
{
    const std::string v = make_fixture(dir, "v1.mkv", {"d=1"});
    const std::string a = make_fixture(dir, "a3.mkv", {"d=3", "v=none", "a=aac"});
    const std::string out = dir.file("short.mkv");
    // The queue's default 10 s buffer holds all the audio until the video is there.
    ToolResult r = vidra({"-i", v, "-i", a, "-map", "0:v", "-map", "1:a", "-c", "copy", "-shortest", out});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(out);
    ASSERT_EQ(b.streams.size(), 2u);
    // The video is the shorter stream and must be kept whole: 1 s at 25 frames per second.
    EXPECT_EQ(b.streams[0].packets, 25);
    // The audio stops within a frame of the video's end.
    EXPECT_LE(b.streams[1].last_end_us, 1050000);
    // Without -shortest the audio runs to its end.
    r = vidra({"-i", v, "-i", a, "-map", "0:v", "-map", "1:a", "-c", "copy", out});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(out);
    // This shows that the early end of the audio above came from -shortest and not from the input
    // file.
    EXPECT_GE(b.streams[1].last_end_us, 2900000);
}

TEST_F(Remux, EmptyOutputWarnsOrFailsWithAbortOn)
{
    const std::string in = make_fixture(dir, "e.mkv", {"d=1"});
    const char *msg = "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if used)";
    // The start lies far behind the end of the 1 s input, so every packet is dropped. By default
    // that is a warning and the run still succeeds.
    ToolResult r = vidra({"-i", in, "-c", "copy", "-ss", "100", dir.file("e_out.mkv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
    // The text stays the same, but the flag turns the condition into a failing exit status.
    r = vidra({"-i", in, "-c", "copy", "-ss", "100", "-abort_on", "empty_output", dir.file("e_out.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
    // This flag looks at single streams and has a message of its own.
    r = vidra({"-i", in, "-c", "copy", "-ss", "100", "-abort_on", "empty_output_stream", dir.file("e_out.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Empty output stream"), std::string::npos) << r.err;
}

TEST_F(Remux, SizeLimitEndsTheMuxerButWritesTheTrailer)
{
    // 4 s give 100 frames, and the larger picture makes them add up to more than the 20000 byte
    // limit, so muxing has to stop early.
    const std::string in = make_fixture(dir, "fs.mkv", {"d=4", "s=320x240"});
    const std::string out = dir.file("fs.mkv.out.mkv");
    ToolResult r = vidra({"-loglevel", "verbose", "-i", in, "-c", "copy", "-fs", "20000", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reaching the limit counts as a normal end of the output, which is why the exit status above
    // is still 0.
    EXPECT_NE(r.err.find("Muxer returned EOF"), std::string::npos) << r.err;
    FileInfo b = read_back(out);
    // The shortened file must still open and hold some of the packets, but fewer than the full
    // 100.
    ASSERT_TRUE(b.ok);
    EXPECT_GT(b.streams[0].packets, 0);
    EXPECT_LT(b.streams[0].packets, 100);
}

TEST_F(Remux, ProgressBlocks)
{
    const std::string in = make_fixture(dir, "p.mkv", {"d=2"});
    // pipe:1 is standard output, so the blocks arrive in r.out while the log goes to r.err.
    ToolResult r = vidra({"-i", in, "-c", "copy", "-progress", "pipe:1", "-nostats", dir.file("p.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Checked first because "progress=end\n" is 13 characters long: with less output the
    // subtraction below would wrap around and substr would throw.
    ASSERT_GE(r.out.size(), 16u);
    EXPECT_EQ(r.out.substr(r.out.size() - 13), "progress=end\n") << r.out;
    EXPECT_NE(r.out.find("frame=50\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("out_time_us="), std::string::npos);
    // -nostats: the status line is printed only once, at the end.
    EXPECT_EQ(r.err.find("\r"), std::string::npos);
    EXPECT_NE(r.err.find("frame=   50"), std::string::npos) << r.err;
}

TEST_F(Remux, StatusLineAndLogLevel)
{
    const std::string in = make_fixture(dir, "ll.mkv", {"d=1"});
    // At this level the info messages are off, and the status line goes with them.
    ToolResult r = vidra({"-loglevel", "warning", "-i", in, "-c", "copy", dir.file("ll_out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("frame="), std::string::npos) << r.err;
    // An explicit -stats brings the line back although the log level stays at warning.
    r = vidra({"-loglevel", "warning", "-stats", "-i", in, "-c", "copy", dir.file("ll_out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame=   25"), std::string::npos) << r.err;
}

TEST_F(Remux, ProgressBlocksWhileRunning)
{
    // Paced input: blocks every 0.2 s, their times never going back.
    const std::string in = make_fixture(dir, "paced.mkv", {"d=1.5"});
    // -re reads the input at its own speed, so the run lasts about 1.5 s. That leaves room for
    // several 0.2 s periods, while the test asks for just three so that a slow machine passes.
    ToolResult r = vidra({"-re", "-i", in, "-c", "copy", "-progress", "pipe:1", "-stats_period", "0.2",
                          dir.file("paced.mkv.out.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    int continues = 0, ends = 0;
    long long last_us = -1;
    bool monotonic = true;
    for (const std::string &line : test_support::split_lines(r.out)) {
        continues += line == "progress=continue";
        ends += line == "progress=end";
        // N/A is skipped because std::stoll would throw on it. The 12 below is the length of
        // "out_time_us=".
        if (line.rfind("out_time_us=", 0) == 0 && line != "out_time_us=N/A") {
            long long us = std::stoll(line.substr(12));
            // Once one time is lower than the one before it, the flag stays false for the rest of
            // the loop.
            monotonic &= us >= last_us;
            last_us = us;
        }
    }
    EXPECT_GE(continues, 3) << r.out;
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(monotonic) << r.out;
    // 1.5 s at 25 frames per second is 37.5, which makes 38 frames.
    EXPECT_NE(r.out.find("frame=38\n"), std::string::npos) << r.out;
    // The status line goes to standard error with carriage returns while running.
    EXPECT_NE(r.err.find("\r"), std::string::npos);
}

TEST_F(Remux, SdpForRtpOutput)
{
    const std::string in = make_fixture(dir, "rtp.mkv", {"d=1"});
    const std::string sdp = dir.file("s.sdp");
    ToolResult r = vidra({"-re", "-i", in, "-map", "0:v", "-c", "copy", "-f", "rtp", "-sdp_file", sdp,
                          "rtp://127.0.0.1:25004"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(sdp);
    // The port in the description must be the one from the output address, as a receiver learns
    // from here where to listen.
    EXPECT_NE(text.find("m=video 25004 RTP/AVP"), std::string::npos) << text;

    // With no -sdp_file the description is printed, and standard output has to begin with it.
    r = vidra({"-i", in, "-map", "0:v", "-c", "copy", "-f", "rtp", "rtp://127.0.0.1:25006"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("SDP:\n", 0), 0u) << r.out;

    // Matroska is not an RTP output, so there is nothing to describe and the option is an error.
    r = vidra({"-i", in, "-c", "copy", "-sdp_file", sdp, dir.file("no_rtp.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No output streams in the SDP."), std::string::npos) << r.err;
}

TEST_F(Remux, InterruptLeavesAPlayableFile)
{
    const std::string in = make_fixture(dir, "slow.mkv", {"d=20"});
    const std::string out = dir.file("slow.mp4");
    const std::string err = dir.file("err.txt");
    // The process is started by hand because the test needs its pid to send a signal while it is
    // still running.
    pid_t pid = fork();
    if (pid == 0) {
        // The child's messages go to a file, which the parent reads while it waits.
        FILE *e = freopen(err.c_str(), "w", stderr);
        (void)e;
        execl(VIDRA_PATH, VIDRA_PATH, "-nostdin", "-y", "-re", "-i", in.c_str(), "-c", "copy", out.c_str(),
              static_cast<char *>(nullptr));
        // Reached just when execl fails. _exit ends the child at once, without running the exit
        // handlers it inherited from the test program.
        _exit(127);
    }
    // The signal goes once the handler is in place and the status line shows
    // muxed time (packets reached the file), however slow the machine.
    auto muxed_some = [&] {
        const std::string text = read_file(err);
        // The file holds many status lines, so each "time=" is tried in turn; the + 5 moves past
        // the word just found. "N/A" does not scan as four numbers, and an all-zero time does not
        // count as progress.
        for (size_t at = text.find("time="); at != std::string::npos; at = text.find("time=", at + 5)) {
            int h, m, sec, cs;
            if (sscanf(text.c_str() + at, "time=%d:%d:%d.%d", &h, &m, &sec, &cs) == 4 && h + m + sec + cs > 0)
                return true;
        }
        return false;
    };
    // Until the tool has its own handler, SIGINT would simply kill it and no trailer would be
    // written.
    EXPECT_TRUE(test_support::wait_catches_signal(pid, SIGINT));
    EXPECT_TRUE(test_support::wait_until(muxed_some)) << read_file(err);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool has to end by itself after handling the signal; a process killed by it would not
    // count as exited.
    ASSERT_TRUE(WIFEXITED(status)) << read_file(err);
    EXPECT_EQ(WEXITSTATUS(status), 255) << read_file(err);
    FileInfo b = read_back(out);
    // An MP4 written in the usual way gets its index at the end, so a file without its trailer
    // could not be opened here.
    ASSERT_TRUE(b.ok) << read_file(err);
    // The trailer was written: every packet muxed so far can be read back.
    EXPECT_GT(b.streams[0].packets, 0);
    // Signal 2 is SIGINT.
    EXPECT_NE(read_file(err).find("received signal 2"), std::string::npos);
}

TEST_F(Remux, OutputStreamOptionErrors)
{
    const std::string in = make_fixture(dir, "o.mkv", {"a=aac"});
    const std::string note = dir.file("n.txt");
    std::ofstream(note) << "x";
    // A null message marks the one row that has to succeed with a warning; the others must fail
    // with the given text. The input is a single file with a video and an audio stream, so stream
    // 2, program 0 and input file 3 do not exist.
    struct {
        std::vector<std::string> opts;
        const char *message;
    } cases[] = {
        {{"-streamid", "0:12x"}, "Invalid stream id: 12x"},
        {{"-time_base:v", "0/1"}, "Invalid time base: 0/1"},
        {{"-vf", "scale=32:24"},
         "Filtergraph 'scale=32:24' was specified, but codec copy was selected. Filtering and "
         "streamcopy cannot be used together."},
        {{"-bsf:v", "nosuchfilter"}, "Error parsing bitstream filter sequence 'nosuchfilter'"},
        {{"-attach", note, "-c:t", "libx264"},
         "Encoder 'libx264' specified, but only '-codec copy' supported for attachment streams"},
        {{"-program", "st=2"}, "Invalid stream index 2 in program specification."},
        {{"-map_metadata:p:0", "0"}, "Invalid program index 0 while processing metadata maps."},
        {{"-map_chapters", "3"}, "Invalid input file index 3 in chapter mapping."},
        {{"-metadata", "novalue"}, "No '=' character in metadata string novalue."},
        {{"-metadata:x", "a=b"}, "Invalid metadata type x."},
        {{"-t", "1", "-to", "2"}, nullptr},  // a warning only
    };
    for (auto &c : cases) {
        std::vector<std::string> args{"-i", in, "-map", "0", "-c", "copy"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir.file("err.mkv"));
        ToolResult r = vidra(args);
        if (!c.message) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("-t and -to cannot be used together; using -t."), std::string::npos) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0) << c.opts[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.opts[0] << ": " << r.err;
    }
}

TEST_F(Remux, StreamIdsProgramsFrameLimitsAndBitstreamFilters)
{
    const std::string in = make_fixture(dir, "h264.mkv", {"d=2", "v=libx264", "a=aac"});
    const std::string ts = dir.file("out.ts");
    // Stream ids can be hexadecimal: 0x1011 is the 4113 expected below. The bitstream filter
    // replaces the length prefixes of the H.264 packets with start codes, the form MPEG-TS uses.
    ToolResult r = vidra({"-i", in, "-map", "0", "-c", "copy", "-streamid", "0:0x1011", "-program",
                          "program_num=7:title=Prog:st=0:st=1", "-bsf:v", "h264_mp4toannexb", ts});
    ASSERT_EQ(r.status, 0) << r.err;
    FileInfo b = read_back(ts);
    ASSERT_EQ(b.streams.size(), 2u);
    EXPECT_EQ(b.streams[0].id, 4113);
    EXPECT_EQ(b.programs, 1);
    // The length is passed explicitly, because a string built from the literal alone would end at
    // the first zero byte.
    EXPECT_EQ(b.streams[0].data.substr(0, 4), std::string("\0\0\0\1", 4));

    // A forced tag survives the copy of the input's parameters; the text form
    // is read as four little-endian bytes.
    const std::string mp4 = dir.file("tag.mp4");
    r = vidra({"-i", in, "-map", "0", "-c", "copy", "-tag:v", "avc3", mp4});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(mp4);
    EXPECT_EQ(b.streams[0].codec_tag, MKTAG('a', 'v', 'c', '3'));
    // The same copy without -tag gives avc1, so the avc3 above can be traced to the option.
    r = vidra({"-i", in, "-map", "0", "-c", "copy", mp4});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(mp4);
    EXPECT_EQ(b.streams[0].codec_tag, MKTAG('a', 'v', 'c', '1'));

    const std::string out = dir.file("frames.mkv");
    r = vidra({"-i", in, "-map", "0", "-c", "copy", "-frames:v", "10", out});
    ASSERT_EQ(r.status, 0) << r.err;
    b = read_back(out);
    EXPECT_EQ(b.streams[0].packets, 10);
    // Ten video frames are 0.4 s. The limit on video ends the output as a whole, so the audio has
    // to stop early too and not run to its 2 s.
    EXPECT_LT(b.streams[1].last_end_us, 1000000);

    // Without a stream type the limit also reaches the audio stream. That is allowed, but the user
    // gets a hint.
    r = vidra({"-i", in, "-map", "0", "-c", "copy", "-frames", "10", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Applying unspecific -frames to non video streams, maybe you meant -vframes ?"),
              std::string::npos)
        << r.err;
}

} // namespace
