// Stream specifiers against an in-memory file with programs and stream
// groups, per-stream codec options and the dictionary helpers.
#include "clikit/cmdutils.h"
#include "clikit/media_owners.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using test_support::LogCapture;

namespace {

using FormatPtr = vd::FormatContextPtr;

// The position in the call order fixes the stream index, because avformat_new_stream appends to s
// and s owns the result. The expected strings in the tests depend on that order, so a new stream
// belongs at the end of make_file.
AVStream *add_stream(AVFormatContext *s, AVMediaType type, int id, AVCodecID codec)
{
    AVStream *st = avformat_new_stream(s, nullptr);
    EXPECT_NE(st, nullptr);
    st->id = id;
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = codec;
    return st;
}

// Streams:
//   0 video 640x480 yuv420p, default, title=main
//   1 video cover art (attached picture)
//   2 audio 48 kHz stereo, language=eng, default+forced
//   3 audio with unknown parameters, language=en:x
//   4 subtitle
//   5 data
// Program 101 lists streams 2, 0 and a stream index that does not exist.
// Stream group 0: tile grid, ID 7, complete; group 1: tile grid, ID 8, empty.
FormatPtr make_file(bool output = false)
{
    FormatPtr s(avformat_alloc_context());
    // SelectCodecOptionsPerStream passes true because it hands over encoders; the other tests
    // leave oformat null, as in a context for reading.
    if (output)
        s->oformat = av_guess_format("matroska", nullptr, nullptr);

    AVStream *v = add_stream(s.get(), AVMEDIA_TYPE_VIDEO, 0x100, AV_CODEC_ID_H264);
    v->codecpar->width = 640;
    v->codecpar->height = 480;
    v->codecpar->format = AV_PIX_FMT_YUV420P;
    v->disposition = AV_DISPOSITION_DEFAULT;
    av_dict_set(&v->metadata, "title", "main", 0);

    AVStream *pic = add_stream(s.get(), AVMEDIA_TYPE_VIDEO, 0x101, AV_CODEC_ID_MJPEG);
    pic->codecpar->width = 300;
    pic->codecpar->height = 300;
    pic->codecpar->format = AV_PIX_FMT_YUVJ420P;
    // No default flag here, so "disp:default" picks streams 0 and 2 only, and this flag alone is
    // what separates "V" from "v".
    pic->disposition = AV_DISPOSITION_ATTACHED_PIC;

    AVStream *a = add_stream(s.get(), AVMEDIA_TYPE_AUDIO, 0x102, AV_CODEC_ID_AAC);
    // Rate, sample format and channel layout are what make this stream usable for "u". Stream 3
    // lacks them and is the one that "u" leaves out.
    a->codecpar->sample_rate = 48000;
    a->codecpar->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->disposition = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED;
    av_dict_set(&a->metadata, "language", "eng", 0);

    AVStream *a2 = add_stream(s.get(), AVMEDIA_TYPE_AUDIO, 0x103, AV_CODEC_ID_AAC);
    a2->codecpar->format = AV_SAMPLE_FMT_NONE;
    // The colon in the value is deliberate: a specifier can name it only with an escape, as
    // "m:language:en\:x" does.
    av_dict_set(&a2->metadata, "language", "en:x", 0);

    add_stream(s.get(), AVMEDIA_TYPE_SUBTITLE, 0x104, AV_CODEC_ID_SUBRIP);
    add_stream(s.get(), AVMEDIA_TYPE_DATA, 0x105, AV_CODEC_ID_NONE);

    AVProgram *p = av_new_program(s.get(), 101);
    av_program_add_stream_index(s.get(), 101, 2);
    av_program_add_stream_index(s.get(), 101, 0);
    // Index 5 is a placeholder. av_program_add_stream_index refuses an index at or beyond
    // nb_streams, so a valid one has to create the third slot before it can be overwritten with
    // 99.
    av_program_add_stream_index(s.get(), 101, 5);
    p->stream_index[2] = 99;  // a broken entry must be skipped

    AVStreamGroup *g0 = avformat_stream_group_create(s.get(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    // Group IDs 7 and 8 differ from the indexes 0 and 1, so a lookup that confuses ID with index
    // gives a wrong result in the tests.
    g0->id = 7;
    // These sizes and the tile count make the group complete for "g:#7:u". Group 1 gets none of
    // them and must fail "g:#8:u".
    g0->params.tile_grid->coded_width = 640;
    g0->params.tile_grid->coded_height = 480;
    g0->params.tile_grid->width = 640;
    g0->params.tile_grid->height = 480;
    g0->params.tile_grid->nb_tiles = 1;
    av_dict_set(&g0->metadata, "kind", "grid", 0);
    avformat_stream_group_add_stream(g0, s->streams[0]);
    avformat_stream_group_add_stream(g0, s->streams[1]);

    AVStreamGroup *g1 = avformat_stream_group_create(s.get(), AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    g1->id = 8;
    // Streams 2 and 3 are the members, so "g:1:a:1" means the second audio stream within the
    // group, which is stream 3.
    avformat_stream_group_add_stream(g1, s->streams[2]);
    avformat_stream_group_add_stream(g1, s->streams[3]);
    return s;
}

// Which of the six streams a specifier selects, as a string of 0 and 1.
std::string matches(const AVFormatContext *s, const char *spec)
{
    std::string r;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        int m = stream_matches_spec_text(s, s->streams[i], spec);
        // A negative result is an error code and becomes 'E', so a specifier that does not parse
        // shows as "EEEEEE". Adding m to '0' expects 0 or 1; another value would appear as a
        // different character and fail the comparison.
        r += m < 0 ? 'E' : char('0' + m);
    }
    return r;
}

// One record serves several parses, with stream_spec_clear between them because the record holds
// strings such as meta_key and remainder from the parse before.
TEST(StreamSpec, ParseFillsTheRecord)
{
    // Trace level is needed for the last checks, which read the parser's step-by-step messages.
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    StreamSpec ss;
    ASSERT_EQ(stream_spec_parse(&ss, "p:101:V", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_PROGRAM_ID);
    EXPECT_EQ(ss.scope_id, 101);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
    // "V" yields the same media type as "v"; this flag carries the difference to the matcher.
    EXPECT_EQ(ss.no_attached_pic, 1);
    // -1 means that no index was given. 0 could not serve, since it names the first matching
    // stream.
    EXPECT_EQ(ss.idx, -1);
    stream_spec_clear(&ss);

    // The C++ literal holds one backslash, which keeps the colon inside the value; it is gone from
    // meta_val. The names joined by '+' become one mask with both bits set.
    ASSERT_EQ(stream_spec_parse(&ss, "a:disp:default+forced:m:language:en\\:x", 0, nullptr), 0);
    EXPECT_EQ(ss.disposition, unsigned(AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED));
    EXPECT_STREQ(ss.meta_key, "language");
    EXPECT_STREQ(ss.meta_val, "en:x");
    stream_spec_clear(&ss);

    // Numbers follow C notation, so 0x10 is 16. The "i:" after "g:" makes the number a group ID,
    // where a bare number is a group index.
    ASSERT_EQ(stream_spec_parse(&ss, "g:i:0x10", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_GROUP_ID);
    EXPECT_EQ(ss.scope_id, 16);
    stream_spec_clear(&ss);
    ASSERT_EQ(stream_spec_parse(&ss, "g:3:010", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_GROUP_INDEX);
    EXPECT_EQ(ss.scope_id, 3);
    EXPECT_EQ(ss.idx, 8);  // octal
    stream_spec_clear(&ss);

    // Remainder allowed: one ':' is skipped and the rest kept.
    ASSERT_EQ(stream_spec_parse(&ss, "1:a", 1, nullptr), 0);
    // With 0 as the third argument the same text is an error, as the first row of ParseErrors
    // shows.
    EXPECT_EQ(ss.idx, 1);
    EXPECT_STREQ(ss.remainder, "a");
    stream_spec_clear(&ss);
    EXPECT_EQ(ss.remainder, nullptr);

    ASSERT_EQ(stream_spec_parse(&ss, "v:0", 0, nullptr), 0);
    EXPECT_TRUE(log.contains("Parsing stream specifier: v:0\n", AV_LOG_TRACE));
    // The remainder in each message shows how far the parser got: "v" is consumed first and leaves
    // ":0", then the index consumes the rest.
    EXPECT_TRUE(log.contains("Parsed media type: video; remainder: :0\n", AV_LOG_TRACE));
    EXPECT_TRUE(log.contains("Parsed index: 0; remainder: \n", AV_LOG_TRACE));
}

TEST(StreamSpec, ParseErrors)
{
    // 4294967297 is 2^32 + 1 and would turn into stream 1 if it were cut to 32 bits, so it must be
    // refused. "default" is refused whole: its leading d is not taken for the data type.
    // "p:101:#5" shows that a stream ID counts as a designator too and cannot join a program.
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"1:a", "Trailing garbage at the end of a stream specifier: :a\n"},
        {"default", "Trailing garbage at the end of a stream specifier: default\n"},
        {"v:a", "Stream type specified multiple times\n"},
        {"p:101:#5", "Cannot combine multiple program/group designators in a single stream specifier"},
        {"g:1:p:2", "Cannot combine multiple program/group designators in a single stream specifier"},
        {"g:x", "Expected stream group idx/ID, got: x\n"},
        {"g:#", "Expected stream group idx/ID, got: \n"},
        {"p:", "Expected program ID, got: \n"},
        {"#zz", "Expected stream ID, got: zz\n"},
        {"i:99999999999999999999", "Expected stream ID, got: 99999999999999999999\n"},
        {"4294967297", "Expected stream index, got: 4294967297\n"},
        {"disp:bogus", "Invalid disposition specifier\n"},
        {"disp:", "Invalid disposition specifier\n"},
        {"disp:default:disp:forced", "Multiple disposition specifiers\n"},
        {"u:1", "Trailing garbage at the end of a stream specifier: :1\n"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each row keeps a message of an earlier row from satisfying this one.
        LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
        StreamSpec ss;
        EXPECT_EQ(stream_spec_parse(&ss, c.text, 0, nullptr), AVERROR(EINVAL)) << c.text;
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << c.text << ": " << log.text(AV_LOG_ERROR);
        // Cleared on failure.
        EXPECT_EQ(ss.meta_key, nullptr);
        // A failed parse leaves a zeroed record, so idx is 0 here and not the -1 of a successful
        // parse without an index.
        EXPECT_EQ(ss.idx, 0);
    }
}

TEST(StreamSpec, MatchStreams)
{
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    FormatPtr s = make_file();
    // Each expected string has one digit per stream, in index order. An index counts among the
    // streams that the rest of the specifier selects: "a:1" is stream 3, while "1" alone is stream
    // 1. "disp:default+forced" needs both bits, so stream 0 with only the default bit fails.
    // "i:258" equals "#0x102". "p:101:2" selects nothing because the program's third entry, 99, is
    // not counted.
    struct Case {
        const char *spec, *expect;
    } cases[] = {
        {"", "111111"},
        {"v", "110000"},
        {"V", "100000"},
        {"a", "001100"},
        {"a:1", "000100"},
        {"1", "010000"},
        {"s", "000010"},
        {"d", "000001"},
        {"t", "000000"},
        {"u", "111011"},
        {"a:u", "001000"},
        {"m:language:eng", "001000"},
        {"m:language", "001100"},
        {"m:language:en\\:x", "000100"},
        {"m:language:ENG", "000000"},
        {"disp:default+forced", "001000"},
        {"disp:default", "101000"},
        {"#0x102", "001000"},
        {"i:258", "001000"},
        {"p:101", "101000"},
        {"p:101:v", "100000"},
        {"p:101:0", "001000"},  // program order: stream 2 first
        {"p:101:1", "100000"},
        {"p:101:2", "000000"},
        {"g:#7", "110000"},
        {"g:i:7:V", "100000"},
        {"g:1", "001100"},
        {"g:1:a:1", "000100"},
        {"1:a", "EEEEEE"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matches(s.get(), c.spec), c.expect) << c.spec;

    StreamSpec ss;
    // A group or program that does not exist is no error for the matcher: it returns 0 and warns,
    // so the user can tell a mistyped ID from a file without such streams.
    ASSERT_EQ(stream_spec_parse(&ss, "g:#99", 0, nullptr), 0);
    // Clearing after the parse leaves only what the match itself logs.
    log.clear();
    EXPECT_EQ(stream_spec_match(&ss, s.get(), s->streams[0], nullptr), 0);
    EXPECT_TRUE(log.contains("No stream group with group ID 99 exists, stream specifier can never match\n",
                        AV_LOG_WARNING));
    stream_spec_clear(&ss);
    ASSERT_EQ(stream_spec_parse(&ss, "g:5", 0, nullptr), 0);
    log.clear();
    EXPECT_EQ(stream_spec_match(&ss, s.get(), s->streams[0], nullptr), 0);
    EXPECT_TRUE(log.contains("No stream group with group index 5 exists", AV_LOG_WARNING));
    stream_spec_clear(&ss);
    ASSERT_EQ(stream_spec_parse(&ss, "p:999", 0, nullptr), 0);
    log.clear();
    EXPECT_EQ(stream_spec_match(&ss, s.get(), s->streams[0], nullptr), 0);
    EXPECT_TRUE(log.contains("No program with ID 999 exists, stream specifier can never match\n",
                        AV_LOG_WARNING));
    stream_spec_clear(&ss);
}

TEST(StreamSpec, MatchStreamGroups)
{
    FormatPtr s = make_file();
    // Parses once and tests the record against both groups; the result has one digit per group, in
    // index order.
    auto group_matches = [&](const char *spec) {
        StreamSpec ss;
        EXPECT_EQ(stream_spec_parse(&ss, spec, 0, nullptr), 0) << spec;
        std::string r;
        for (unsigned i = 0; i < s->nb_stream_groups; i++)
            r += char('0' + stream_spec_match_group(&ss, s.get(), s->stream_groups[i], nullptr));
        stream_spec_clear(&ss);
        return r;
    };
    EXPECT_EQ(group_matches("g:#7"), "10");
    EXPECT_EQ(group_matches("g:i:8"), "01");
    EXPECT_EQ(group_matches("g:0"), "10");
    EXPECT_EQ(group_matches("g:1"), "01");
    // Index -1 selects whichever group is asked about, so both match.
    EXPECT_EQ(group_matches("g:-1"), "11");
    EXPECT_EQ(group_matches("g:#7:u"), "10");
    EXPECT_EQ(group_matches("g:#8:u"), "00");
    EXPECT_EQ(group_matches("g:0:m:kind:grid"), "10");
    EXPECT_EQ(group_matches("g:#8:m:kind"), "00");
    // A type, a stream index, a program or a stream ID describes streams, so these four select no
    // group. "#7" fails although group 0 has ID 7, because without "g:" the number is a stream ID.
    EXPECT_EQ(group_matches("v"), "00");
    EXPECT_EQ(group_matches("1"), "00");
    EXPECT_EQ(group_matches("p:101"), "00");
    EXPECT_EQ(group_matches("#7"), "00");
}

TEST(StreamSpec, SelectCodecOptionsPerStream)
{
    FormatPtr s = make_file(true);
    AVDictionary *opts = nullptr;
    // The order of insertion matters: this entry and vb both end up as b for stream 0, and the
    // later one wins. With the two swapped, the value expected below would be 1M.
    av_dict_set(&opts, "b:v:0", "1M", 0);
    av_dict_set(&opts, "vb", "2M", 0);
    av_dict_set(&opts, "g", "25", 0);
    av_dict_set(&opts, "ar:a", "44100", 0);
    // Both encoders are part of libavcodec itself, so the test needs no external codec library.
    const AVCodec *venc = avcodec_find_encoder_by_name("rawvideo");
    const AVCodec *aenc = avcodec_find_encoder_by_name("pcm_s16le");
    ASSERT_TRUE(venc && aenc);

    // out is freed after each successful call, but used is kept and collects keys: b:v:0, vb and g
    // from the first call, then ar:a from the audio call, which makes the 4 counted below.
    AVDictionary *out = nullptr, *used = nullptr;
    ASSERT_EQ(select_stream_avopts(opts, AV_CODEC_ID_NONE, s.get(), s->streams[0], venc, &out, &used), 0);
    EXPECT_STREQ(av_dict_get(out, "b", nullptr, 0)->value, "2M");  // vb taken as b after b:v:0
    EXPECT_STREQ(av_dict_get(out, "g", nullptr, 0)->value, "25");
    // The key ar:a carries an audio specifier, so it must not reach a video stream.
    EXPECT_EQ(av_dict_get(out, "ar", nullptr, 0), nullptr);
    EXPECT_NE(av_dict_get(used, "b:v:0", nullptr, 0), nullptr);
    EXPECT_NE(av_dict_get(used, "vb", nullptr, 0), nullptr);
    av_dict_free(&out);

    // Second video stream: b:v:0 does not apply.
    ASSERT_EQ(select_stream_avopts(opts, AV_CODEC_ID_NONE, s.get(), s->streams[1], venc, &out, nullptr), 0);
    EXPECT_STREQ(av_dict_get(out, "b", nullptr, 0)->value, "2M");
    av_dict_free(&out);

    // Audio stream with an audio encoder: neither vb nor the video-only g.
    ASSERT_EQ(select_stream_avopts(opts, AV_CODEC_ID_NONE, s.get(), s->streams[2], aenc, &out, &used), 0);
    EXPECT_EQ(av_dict_get(out, "b", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(out, "g", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(out, "ar", nullptr, 0)->value, "44100");
    // The count shows that nothing else slipped through, under its own name or a shortened one.
    EXPECT_EQ(av_dict_count(out), 1);
    av_dict_free(&out);
    EXPECT_EQ(av_dict_count(used), 4);  // b:v:0, vb, g, ar:a
    av_dict_free(&used);

    // A bad specifier in a key is returned.
    av_dict_set(&opts, "b:1:a", "3M", 0);
    // This address is no dictionary, so a call that freed the old value or added to it would crash
    // instead of returning the error.
    out = reinterpret_cast<AVDictionary *>(0x1);
    EXPECT_EQ(select_stream_avopts(opts, AV_CODEC_ID_NONE, s.get(), s->streams[0], venc, &out, nullptr),
              AVERROR(EINVAL));
    av_dict_free(&opts);
}

TEST(StreamSpec, ProbeOptionsPerStream)
{
    FormatPtr s = make_file(false);
    AVDictionary *opts = nullptr;
    // Only this key has a specifier. The other two go to all six streams, which gives 3 entries
    // for audio and 2 for the rest.
    av_dict_set(&opts, "b:a", "128k", 0);
    av_dict_set(&opts, "threads", "2", 0);
    av_dict_set(&opts, "vb", "1", 0);
    AVDictionary **per = nullptr;
    ASSERT_EQ(probe_avopts_per_stream(s.get(), opts, &per), 0);
    ASSERT_NE(per, nullptr);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        bool audio = s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        EXPECT_EQ(av_dict_count(per[i]), audio ? 3 : 2) << i;
        EXPECT_NE(av_dict_get(per[i], "vb", nullptr, 0), nullptr);  // no letter removed
        if (audio) {
            EXPECT_STREQ(av_dict_get(per[i], "b", nullptr, 0)->value, "128k");
        }
        // The caller owns both levels: each dictionary is freed first, then the array that holds
        // them.
        av_dict_free(&per[i]);
    }
    av_freep(&per);

    FormatPtr empty(avformat_alloc_context());
    // The invalid start value proves that the call itself stores null when there are no streams.
    per = reinterpret_cast<AVDictionary **>(0x1);
    EXPECT_EQ(probe_avopts_per_stream(empty.get(), opts, &per), 0);
    EXPECT_EQ(per, nullptr);

    av_dict_set(&opts, "x:zz", "1", 0);
    EXPECT_EQ(probe_avopts_per_stream(s.get(), opts, &per), AVERROR(EINVAL));
    // On failure the caller gets no partly filled array, so there is nothing to free.
    EXPECT_EQ(per, nullptr);
    av_dict_free(&opts);
}

TEST(StreamSpec, DictionaryHelpers)
{
    LogCapture log{AV_LOG_TRACE, LogCapture::kSetLevel};
    AVDictionary *d = nullptr, *keys = nullptr;
    // Without AV_DICT_MATCH_CASE the second call would replace "A", since dictionary keys compare
    // without case by default. With it there are three entries, and removing "a" leaves "A" and
    // "b".
    av_dict_set(&d, "A", "1", AV_DICT_MATCH_CASE);
    av_dict_set(&d, "a", "2", AV_DICT_MATCH_CASE);
    av_dict_set(&d, "b", "3", AV_DICT_MATCH_CASE);
    av_dict_set(&keys, "a", "", 0);
    // A key that is absent from d must be passed over without effect.
    av_dict_set(&keys, "zz", "", 0);
    remove_dict_keys(&d, keys);
    EXPECT_EQ(av_dict_count(d), 2);
    EXPECT_NE(av_dict_get(d, "A", nullptr, AV_DICT_MATCH_CASE), nullptr);
    EXPECT_EQ(av_dict_get(d, "a", nullptr, AV_DICT_MATCH_CASE), nullptr);

    EXPECT_EQ(check_lib_opts_consumed(nullptr), 0);
    // An entry still in the dictionary is an option that no library took, so the first one left,
    // A, is reported.
    EXPECT_EQ(check_lib_opts_consumed(d), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Option A not found.\n", AV_LOG_FATAL));
    av_dict_free(&d);
    av_dict_free(&keys);

    log.clear();
    log_dictionary(nullptr, nullptr, "Metadata", "", AV_LOG_INFO);
    EXPECT_EQ(log.text(), "");
    // The newline starts a second output line under a blank key, the carriage return becomes a
    // space, and \b, \v and \f are dropped, which turns the second part into "line2 xy".
    av_dict_set(&d, "title", "line1\nline2\rx\by\v\f", 0);
    // 300 characters exceed the limit for one piece; the expected output keeps 255.
    av_dict_set(&d, "long", std::string(300, 'z').c_str(), 0);
    log_dictionary(nullptr, d, "Metadata", "  ", AV_LOG_INFO);
    // Two spaces of indent from the caller plus two more, then a key column of 16: "title" takes 5
    // + 11 and "long" 4 + 12.
    const std::string blank_key = "    " + std::string(16, ' ') + ": ";
    EXPECT_EQ(log.text(), "  Metadata:\n"
                          "    title" + std::string(11, ' ') + ": line1\n" +
                              blank_key + "line2 xy\n"
                              "    long" + std::string(12, ' ') + ": " + std::string(255, 'z') + "\n");
    av_dict_free(&d);
}

} // namespace
