// Metadata maps, chapters, programs, -metadata values, dispositions and the
// -force_key_frames lists of an output file.
#include "mux_fixture.h"
#include "tests/support/log_capture.h"
#include "vidra/vidra_mux_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace test_support;

namespace {

// One row pairs a specifier string with what the parser has to give back for it. When ret is
// negative the loop compares just the return value and the log, so type, index and sspec carry no
// meaning in such a row, while message must be non-null there.
struct SpecCase {
    const char *spec;
    int ret;
    char type;
    int index;
    const char *sspec;   // null: none
    const char *message; // expected in the log on failure
};

TEST(MetadataSpec, ParsesEveryForm)
{
    // The empty specifier and "g" both mean the global tags, and text after the g is ignored.
    // Numbers may be hexadecimal, so "c:0x10" gives index 16, and a bare "c" gives index 0. In
    // "sx" the x is neither the end nor a colon, so the specifier is refused and the message
    // quotes just the x.
    const SpecCase cases[] = {
        {"", 0, 'g', 0, nullptr, nullptr},
        {"g", 0, 'g', 0, nullptr, nullptr},
        {"gxyz", 0, 'g', 0, nullptr, nullptr},
        {"s", 0, 's', 0, "", nullptr},
        {"s:a:1", 0, 's', 0, "a:1", nullptr},
        {"c", 0, 'c', 0, nullptr, nullptr},
        {"c:0x10", 0, 'c', 16, nullptr, nullptr},
        {"p:3", 0, 'p', 3, nullptr, nullptr},
        {"x", AVERROR(EINVAL), 0, 0, nullptr, "Invalid metadata type x.\n"},
        {"sx", AVERROR(EINVAL), 0, 0, nullptr, "Invalid metadata specifier x.\n"},
    };
    for (const SpecCase &c : cases) {
        // A new capture for each row keeps a message logged by an earlier row from satisfying a
        // later one.
        test_support::LogCapture log(AV_LOG_FATAL);
        char type = 0;
        // Starts at -1, which no row expects, so a parser that leaves index unset on success fails
        // the check below.
        int index = -1;
        const char *sspec = nullptr;
        ASSERT_EQ(metadata_spec_parse(nullptr, c.spec, &type, &index, &sspec), c.ret) << c.spec;
        if (c.ret < 0) {
            EXPECT_TRUE(log.contains(c.message)) << c.spec << ": " << log.text();
            continue;
        }
        EXPECT_EQ(type, c.type) << c.spec;
        EXPECT_EQ(index, c.index) << c.spec;
        // Null and empty are different results: "s" must yield an empty stream specifier, while
        // "g", "c" and "p" must leave the null set above.
        if (c.sspec)
            EXPECT_STREQ(sspec, c.sspec) << c.spec;
        else
            EXPECT_EQ(sspec, nullptr) << c.spec;
    }
}

// A ready pair of one input and one Matroska output for the mapping tests. The output streams keep
// bare pointers to streams of `in`, so `in` is declared first and is therefore destroyed after
// `of`.
struct MetaWorld {
    InputPtr in = make_input({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
    OutputFilePtr of;
    // The array position is the input file number used in map values: "0:s:a" refers to inputs[0].
    // The entry borrows the context owned by `in`.
    MetaInput inputs[1];

    MetaWorld()
    {
        // Of these three tags the title has to survive an automatic copy, while creation_time and
        // duration have to be dropped.
        av_dict_set(&in->metadata, "title", "In title", 0);
        av_dict_set(&in->metadata, "creation_time", "2020-01-01", 0);
        av_dict_set(&in->metadata, "duration", "10", 0);
        // The video stream gets no language, so a language found on an output stream shows that it
        // came from the audio stream.
        av_dict_set(&in->streams[1]->metadata, "language", "eng", 0);
        add_chapter(in.get(), 1, 0, 10000, "One");
        add_chapter(in.get(), 2, 10000, 20000, "Two");
        // Passing the input links output stream 0 to input stream 0 and stream 1 to stream 1
        // through ist_st.
        of = make_output("matroska", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, in.get());
        inputs[0] = MetaInput{in.get(), 0};
    }
    // Calls the mapping step the way a single-input command would. map_chapters is an input file
    // index, -1 asks for no chapters, and the INT_MAX default leaves the choice to the automatic
    // rule. The vector is taken by value, so its storage is writable and lives until the call
    // returns.
    int run(std::vector<SpecValue> maps, int map_chapters = INT_MAX)
    {
        SpecValueList list{};
        list.opt = maps.data();
        list.nb_opt = int(maps.size());
        return of_map_metadata_and_chapters(of.get(), inputs, 1, &list, map_chapters);
    }
};

// Builds one map entry: spec names the target in the output and value names the source, as in
// "s:v" and "0:s:a". The entry just points at the caller's strings, and the callers pass literals,
// so nothing may write to them or free them.
SpecValue map_value(const char *spec, const char *value)
{
    SpecValue v{};
    v.specifier = const_cast<char *>(spec);
    v.u.str = const_cast<char *>(value);
    return v;
}

TEST(MetadataMaps, AutomaticCopiesDropVolatileKeys)
{
    MetaWorld w;
    // The limit is in microseconds: 5000000 is 5 s, halfway through the first chapter and before
    // the second one starts at 10 s.
    w.of->recording_time = 5000000;
    ASSERT_EQ(w.run({}), 0);
    EXPECT_EQ(meta(w.of->fc->metadata, "title"), "In title");
    EXPECT_EQ(meta(w.of->fc->metadata, "creation_time"), "<none>");
    EXPECT_EQ(meta(w.of->fc->metadata, "duration"), "<none>");
    EXPECT_EQ(meta(w.of->streams[1]->st->metadata, "language"), "eng");
    // -t 5 keeps the first chapter only, cut at the limit.
    ASSERT_EQ(w.of->fc->nb_chapters, 1u);
    // Chapter times use the millisecond time base set by add_chapter, so the 5 s limit reads 5000
    // here, down from 10000.
    EXPECT_EQ(w.of->fc->chapters[0]->end, 5000);
    EXPECT_EQ(meta(w.of->fc->chapters[0]->metadata, "title"), "One");
}

TEST(MetadataMaps, MinusOneSwitchesEveryCopyOff)
{
    MetaWorld w;
    // One global map with file index -1 is enough to turn off the automatic copies for streams and
    // chapters as well as for the file's own tags.
    ASSERT_EQ(w.run({map_value("", "-1")}), 0);
    EXPECT_EQ(av_dict_count(w.of->fc->metadata), 0);
    EXPECT_EQ(av_dict_count(w.of->streams[1]->st->metadata), 0);
    ASSERT_EQ(w.of->fc->nb_chapters, 2u); // chapters themselves still copied
    EXPECT_EQ(av_dict_count(w.of->fc->chapters[0]->metadata), 0);
}

TEST(MetadataMaps, StreamAndChapterTargets)
{
    MetaWorld w;
    // Audio stream metadata to the video stream; input chapter 1 to output
    // chapter 0 (which exists because chapters are copied first).
    ASSERT_EQ(w.run({map_value("s:v", "0:s:a"), map_value("c:0", "0:c:1")}), 0);
    // "s:v" selects output stream 0 and "0:s:a" reads the audio stream of file 0. The video input
    // has no language of its own, so "eng" proves the map was applied.
    EXPECT_EQ(meta(w.of->streams[0]->st->metadata, "language"), "eng");
    // An automatic copy would have put "One" on this chapter; the explicit map takes the title of
    // input chapter 1 instead.
    EXPECT_EQ(meta(w.of->fc->chapters[0]->metadata, "title"), "Two");
}

TEST(MetadataMaps, BadIndicesFail)
{
    // spec is the target and value the source, and both sides are range-checked with the same
    // wording. The input has two chapters, no programs and no subtitle stream, so 0:c:7, 0:p:0 and
    // 0:s:s find nothing; the output likewise has no program 0 and no chapter 9. The double space
    // in the last message is part of the text compared.
    struct {
        const char *spec, *value, *message;
    } cases[] = {
        {"", "3", "Invalid input file index 3 while processing metadata maps\n"},
        {"g", "0:c:7", "Invalid chapter index 7 while processing metadata maps.\n"},
        {"g", "0:p:0", "Invalid program index 0 while processing metadata maps.\n"},
        {"p:0", "0", "Invalid program index 0 while processing metadata maps.\n"},
        {"c:9", "0", "Invalid chapter index 9 while processing metadata maps.\n"},
        {"g", "0:s:s", "Stream specifier s does not match  any streams.\n"},
    };
    for (auto &c : cases) {
        // Each row gets its own output, so whatever a failed run left behind cannot influence the
        // next row.
        MetaWorld w;
        test_support::LogCapture log(AV_LOG_FATAL);
        EXPECT_EQ(w.run({map_value(c.spec, c.value)}), AVERROR(EINVAL)) << c.spec << " " << c.value;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(Chapters, ExplicitIndexAndOffsets)
{
    {
        MetaWorld w;
        test_support::LogCapture log(AV_LOG_FATAL);
        // There is one input file, so 5 is out of range and the whole call fails.
        EXPECT_EQ(w.run({}, 5), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Invalid input file index 5 in chapter mapping.\n"));
    }
    {
        MetaWorld w;
        // In contrast to other bad indices, -1 is a valid request meaning no chapters at all.
        ASSERT_EQ(w.run({}, -1), 0);
        EXPECT_EQ(w.of->fc->nb_chapters, 0u);
    }
    {
        // -ss 12: the first chapter ends before the start and is skipped; the
        // second starts at 0.
        MetaWorld w;
        // In milliseconds the second chapter runs from 10000 to 20000. Taking off 12000 gives a
        // start of -2000, which is raised to 0, and an end of 8000.
        w.of->start_time = 12000000;
        ASSERT_EQ(w.run({}), 0);
        ASSERT_EQ(w.of->fc->nb_chapters, 1u);
        EXPECT_EQ(w.of->fc->chapters[0]->start, 0);
        EXPECT_EQ(w.of->fc->chapters[0]->end, 8000);
    }
    {
        // Extreme offsets and chapter times saturate instead of wrapping.
        MetaWorld w;
        add_chapter(w.in.get(), 3, INT64_MAX - 5, INT64_MAX);
        // The offset, the limit and the added chapter all sit near an end of the int64_t range,
        // where a plain sum or difference could overflow, which is undefined behaviour for signed
        // integers.
        w.inputs[0].ts_offset = INT64_MIN + 10;
        w.of->recording_time = INT64_MAX - 1;
        ASSERT_EQ(w.run({}), 0);
        // The number of surviving chapters is left open. What has to hold for those that remain is
        // that they start at 0 or later and do not end before they start; a wrapped value would
        // break one of the two.
        for (unsigned i = 0; i < w.of->fc->nb_chapters; i++) {
            EXPECT_GE(w.of->fc->chapters[i]->start, 0);
            EXPECT_GE(w.of->fc->chapters[i]->end, w.of->fc->chapters[i]->start);
        }
    }
}

TEST(Programs, IdsTitlesAndStreams)
{
    OutputFilePtr of = make_output("mpegts", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
    // The second argument is the position of the program option. With no program_num, position 0
    // results in program id 1.
    ASSERT_EQ(of_add_program_one(of.get(), 0, "title=First:st=0:st=1"), 0);
    // program_num accepts hexadecimal, so 0x20 becomes id 32. Stream 1 is listed here as well as
    // in the first program, which is allowed.
    ASSERT_EQ(of_add_program_one(of.get(), 1, "program_num=0x20:st=1"), 0);
    ASSERT_EQ(of->fc->nb_programs, 2u);
    EXPECT_EQ(of->fc->programs[0]->id, 1);
    EXPECT_EQ(meta(of->fc->programs[0]->metadata, "title"), "First");
    EXPECT_EQ(of->fc->programs[0]->nb_stream_indexes, 2u);
    EXPECT_EQ(of->fc->programs[1]->id, 32);
    ASSERT_EQ(of->fc->programs[1]->nb_stream_indexes, 1u);
    EXPECT_EQ(of->fc->programs[1]->stream_index[0], 1u);
}

TEST(Programs, RefusesBadValues)
{
    // The output has streams 0 and 1, so 2 and -1 are out of range. "1x" is refused because the
    // whole value must be a number, and an empty value or a key without '=' makes the
    // specification itself invalid. The duplicate message names program 1, the id that position 0
    // receives.
    struct {
        const char *spec, *message;
    } cases[] = {
        {"st=2", "Invalid stream index 2 in program specification.\n"},
        {"st=-1", "Invalid stream index -1 in program specification.\n"},
        {"st=1x", "Invalid stream index 1x in program specification.\n"},
        {"st=", "Error parsing program specification st=\n"},
        {"st=0:st=0", "Stream 0 is given twice for program 1.\n"},
        {"lang=x", "Unknown program key lang.\n"},
        {"program_num=abc", "Invalid program number abc.\n"},
        {"st", "Error parsing program specification st\n"},
    };
    for (auto &c : cases) {
        OutputFilePtr of = make_output("mpegts", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
        test_support::LogCapture log(AV_LOG_ERROR);
        EXPECT_EQ(of_add_program_one(of.get(), 0, c.spec), AVERROR(EINVAL)) << c.spec;
        EXPECT_TRUE(log.contains(c.message)) << c.spec << ": " << log.text();
    }
}

TEST(MetadataValues, SetRemoveAndRefuse)
{
    MetaWorld w;
    // Runs the automatic copies first, because the checks below need the copied title, the audio
    // language and the two chapters.
    ASSERT_EQ(w.run({}), 0);
    // An empty value deletes the key, so the copied "In title" is gone afterwards.
    EXPECT_EQ(of_add_metadata_one(w.of.get(), "", "title="), 0);
    EXPECT_EQ(meta(w.of->fc->metadata, "title"), "<none>");
    // The new value replaces "eng" on the stream that matches; the video stream must stay without
    // a language.
    EXPECT_EQ(of_add_metadata_one(w.of.get(), "s:a", "language=fra"), 0);
    EXPECT_EQ(meta(w.of->streams[1]->st->metadata, "language"), "fra");
    EXPECT_EQ(meta(w.of->streams[0]->st->metadata, "language"), "<none>");
    // Just the first '=' separates key from value, so a value may contain more of them. Chapter
    // numbers count from 0, so c:1 is the second one.
    EXPECT_EQ(of_add_metadata_one(w.of.get(), "c:1", "title=x=y"), 0);
    EXPECT_EQ(meta(w.of->fc->chapters[1]->metadata, "title"), "x=y");

    // These rows reuse the output from above: it has chapters 0 and 1, so c:2 is one past the end,
    // and it has no programs.
    struct {
        const char *spec, *value, *message;
    } cases[] = {
        {"", "novalue", "No '=' character in metadata string novalue.\n"},
        {"c:2", "a=b", "Invalid chapter index 2 in metadata specifier.\n"},
        {"p:0", "a=b", "Invalid program index 0 in metadata specifier.\n"},
    };
    for (auto &c : cases) {
        test_support::LogCapture log(AV_LOG_FATAL);
        EXPECT_EQ(of_add_metadata_one(w.of.get(), c.spec, c.value), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(Dispositions, AutomaticDefaultAndExplicitValues)
{
    InputPtr in = make_input({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO});
    in->streams[2]->disposition = AV_DISPOSITION_ATTACHED_PIC;
    {
        OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO,
                                                    AVMEDIA_TYPE_VIDEO}, in.get());
        // One entry per output stream, in stream order; null means that no disposition option was
        // given for that stream.
        const char *values[3] = {};
        ASSERT_EQ(of_set_dispositions(of.get(), values), 0);
        // Two audio streams and no default among them in the input: the first one is marked so
        // that the type has a default.
        EXPECT_EQ(of->streams[0]->st->disposition, AV_DISPOSITION_DEFAULT);
        EXPECT_EQ(of->streams[1]->st->disposition, 0);
        // A single video stream gets nothing added.
        EXPECT_EQ(of->streams[2]->st->disposition, AV_DISPOSITION_ATTACHED_PIC);
    }
    {
        // An input default on the second stream is kept; nothing is added.
        in->streams[1]->disposition = AV_DISPOSITION_DEFAULT;
        // This output takes the first two input streams, so the changed audio stream is number 1.
        OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}, in.get());
        const char *values[2] = {};
        ASSERT_EQ(of_set_dispositions(of.get(), values), 0);
        EXPECT_EQ(of->streams[0]->st->disposition, 0);
        EXPECT_EQ(of->streams[1]->st->disposition, AV_DISPOSITION_DEFAULT);
    }
    {
        OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}, in.get());
        // Flags are joined with '+', and a leading '-' takes one away. Input stream 1 still
        // carries the default flag set in the block above, so a result of 0 shows that the flag
        // was removed and not merely never set.
        const char *values[2] = {"default+dub", "-default"};
        ASSERT_EQ(of_set_dispositions(of.get(), values), 0);
        EXPECT_EQ(of->streams[0]->st->disposition, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB);
        EXPECT_EQ(of->streams[1]->st->disposition, 0);
        const char *bad[2] = {"nonsense", nullptr};
        test_support::LogCapture log(AV_LOG_QUIET);
        EXPECT_LT(of_set_dispositions(of.get(), bad), 0);
    }
}

TEST(ForcedKeyframes, ListsWithChapters)
{
    OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_VIDEO});
    // The chapters go straight onto the output context, since that is where the word "chapters" in
    // a list looks for its times.
    add_chapter(of->fc, 1, 0, 10000);
    add_chapter(of->fc, 2, 10000, 20000);

    KeyframeForcing kf{};
    // "chapters" expands to the start of each chapter, here 0 and 10 s. The result is in
    // microseconds and sorted, whatever the order in the list.
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "2,chapters,1", of->fc), 0);
    std::vector<int64_t> got(kf.pts, kf.pts + kf.nb_pts);
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1000000, 2000000, 10000000}));
    // The caller owns the array. av_freep also sets the pointer to null, so the same struct can be
    // parsed into again.
    av_freep(&kf.pts);

    // The offset is added to each chapter start: 0 - 0.5 s gives -500000 and 10 - 0.5 s gives
    // 9500000. A negative time is kept and not raised to 0.
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "chapters-0.5,0.25", of->fc), 0);
    got.assign(kf.pts, kf.pts + kf.nb_pts);
    EXPECT_EQ(got, (std::vector<int64_t>{-500000, 250000, 9500000}));
    av_freep(&kf.pts);

    test_support::LogCapture log(AV_LOG_ERROR);
    EXPECT_LT(parse_forced_keyframes(nullptr, &kf, "1,zz", of->fc), 0);
    EXPECT_TRUE(log.contains("Invalid keyframe time: zz\n"));
    EXPECT_LT(parse_forced_keyframes(nullptr, &kf, "chaptersqq", of->fc), 0);
    EXPECT_TRUE(log.contains("Invalid chapter time offset: qq\n"));
    // A failed parse hands no array to the caller, even where an earlier item such as the 1 in
    // "1,zz" was valid.
    EXPECT_EQ(kf.pts, nullptr);
}

TEST(ForcedKeyframes, ChaptersWithoutChaptersAndModes)
{
    OutputFilePtr of = make_output("matroska", {AVMEDIA_TYPE_VIDEO});
    KeyframeForcing kf{};
    // With no chapters in the output the word expands to nothing and is not an error, so just the
    // 3 s entry remains.
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "chapters,3", of->fc), 0);
    ASSERT_EQ(kf.nb_pts, 1);
    EXPECT_EQ(kf.pts[0], 3000000);
    av_freep(&kf.pts);

    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "expr:gte(t,n_forced*5)", of->fc), 0);
    EXPECT_EQ(kf.mode, KF_MODE_EXPR);
    // No key frame has been forced yet, so the time of the previous one is NaN and not 0, which
    // would be a real time.
    EXPECT_TRUE(std::isnan(kf.expr_const_values[FKF_PREV_FORCED_T]));
    // The parsed expression belongs to the caller; the reset on the next line then drops the
    // dangling pointer and the mode before the struct is reused.
    av_expr_free(kf.pexpr);
    kf = {};
    {
        test_support::LogCapture log(AV_LOG_ERROR);
        EXPECT_LT(parse_forced_keyframes(nullptr, &kf, "expr:foo(", of->fc), 0);
        EXPECT_TRUE(log.contains("Invalid force_key_frames expression 'foo('\n"));
    }
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "source", of->fc), 0);
    EXPECT_EQ(kf.mode, KF_MODE_SOURCE);
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "scd_metadata", of->fc), 0);
    EXPECT_EQ(kf.mode, KF_MODE_SCENE);
    test_support::LogCapture log(AV_LOG_WARNING);
    // The older spelling still works and selects the same mode as "source", but it has to log a
    // deprecation notice.
    ASSERT_EQ(parse_forced_keyframes(nullptr, &kf, "source_no_drop", of->fc), 0);
    EXPECT_EQ(kf.mode, KF_MODE_SOURCE);
    EXPECT_TRUE(log.contains("deprecated"));
}

} // namespace
