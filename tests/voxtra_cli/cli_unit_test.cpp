// voxtra's options, console printer and writers against a stand-in
// transcript (no model needed).
#include "voxtra/cli.h"

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

using test_support::TempDir;

namespace {

// Times are in hundredths of a second. A token listed with only id, text and probability keeps -1
// for all three times, as the special tokens below do.
struct FakeToken {
    int id;
    std::string text;
    float p;
    int64_t t0 = -1, t1 = -1, t_dtw = -1;
};
// The turn flag stands last with a default, so test data can leave it out of the braces. Times use
// the same unit as the tokens: 150 prints as 00:00:01.500.
struct FakeSegment {
    int64_t t0, t1;
    std::string text;
    std::vector<FakeToken> tokens;
    bool turn = false;
};

// Serves the transcript interface straight from segs, which a test may change between calls. The
// char pointers it returns point into the strings held there, so they last only until segs
// changes. Indexes are not checked and must lie within n_segments() and n_tokens(i).
class FakeTranscript : public TranscriptView {
public:
    std::vector<FakeSegment> segs;
    const char *lang = "en";
    int n_segments() const override { return int(segs.size()); }
    int64_t segment_t0(int i) const override { return segs[size_t(i)].t0; }
    int64_t segment_t1(int i) const override { return segs[size_t(i)].t1; }
    const char *segment_text(int i) const override { return segs[size_t(i)].text.c_str(); }
    bool speaker_turn_next(int i) const override { return segs[size_t(i)].turn; }
    int n_tokens(int i) const override { return int(segs[size_t(i)].tokens.size()); }
    const char *token_text(int i, int j) const override { return tok(i, j).text.c_str(); }
    float token_p(int i, int j) const override { return tok(i, j).p; }
    whisper_token_data token_data(int i, int j) const override
    {
        // Zeroed first, so that fields the fake has no value for are the same in every run.
        whisper_token_data d{};
        const FakeToken &t = tok(i, j);
        d.id = t.id;
        d.p = t.p;
        d.t0 = t.t0;
        d.t1 = t.t1;
        d.t_dtw = t.t_dtw;
        return d;
    }
    // The special tokens in the test data have this id or a higher one, the text tokens far
    // smaller ids. The printer tests rely on this: [_BEG_] (50363) and [_EOT_] (50256) show up
    // only with print_special.
    whisper_token token_eot() const override { return 50256; }
    // Searches all segments in order, so the first token with the id gives the text. An id that no
    // segment holds gets the end marker's text instead of a null pointer.
    const char *token_to_str(whisper_token id) const override
    {
        for (const auto &s : segs)
            for (const auto &t : s.tokens)
                if (t.id == id)
                    return t.text.c_str();
        return "[_EOT_]";
    }
    const char *lang_str() const override { return lang; }
    const char *system_info() const override { return "CPU : AVX = 1 | "; }
    ModelInfo model_info() const override
    {
        ModelInfo m;
        m.type = "tiny";
        m.vocab = 51864;
        m.audio_ctx = 1500;
        m.audio_state = m.text_state = 8;
        m.audio_head = m.text_head = 2;
        m.audio_layer = m.text_layer = 1;
        m.text_ctx = 448;
        m.mels = 80;
        return m;
    }

private:
    const FakeToken &tok(int i, int j) const { return segs[size_t(i)].tokens[size_t(j)]; }
};

// The data shared by most printer and writer tests. The quotes in the first text exercise CSV and
// JSON escaping, and the second segment ends past the hour: 450000 hundredths are 4500 s, or
// 01:15:00. The special tokens carry no times.
FakeTranscript two_segments()
{
    FakeTranscript t;
    t.segs = {{0, 150, " Hello \"you\"", {{50363, "[_BEG_]", 1.0f}, {10, " Hello", 0.9f, 0, 80}, {11, " \"you\"", 0.2f, 80, 150}}},
              {150, 450000, " it's 5$", {{12, " it's", 0.5f, 150, 300}, {13, " 5$", 1.0f, 300, 450000}, {50256, "[_EOT_]", 1.0f}}}};
    return t;
}

// Left channel loud for the first 1.5 s, right channel loud after.
pcm_channels left_then_right(int n = 16000 * 6)
{
    // Both channels start silent, so at any moment only one of them is loud. At 16000 samples a
    // second the switch at sample 24000 falls at 1.5 s, and the default length is 6 s.
    pcm_channels s(2, std::vector<float>(size_t(n), 0.0f));
    // The sign flips with every sample, so a plain sum over an even stretch is zero; it takes a
    // measure of magnitude to tell the channels apart.
    for (int i = 0; i < n; ++i)
        s[i < 24000 ? 0 : 1][size_t(i)] = (i % 2 ? 0.5f : -0.5f);
    return s;
}

// Runs a writer on a string stream and returns what it wrote, so that whole outputs can be
// compared without files.
template <typename Fn>
std::string written(Fn fn)
{
    std::ostringstream os;
    fn(os);
    return os.str();
}

// An argc/argv pair with writable strings, as main would get it. The pointers lead into v, so v
// must not change once they are taken, and a copy of an Args would still point into the original.
struct Args {
    std::vector<std::string> v;
    std::vector<char *> ptrs;
    explicit Args(std::vector<std::string> a) : v(std::move(a))
    {
        for (auto &s : v)
            ptrs.push_back(s.data());
        // Ends the array with a null as argv does. argc() counts v and not ptrs, so the null is
        // not taken for an argument.
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(v.size()); }
    char **argv() { return ptrs.data(); }
};

// Parses the arguments over fresh defaults, with the program name put in front as argv[0]. The
// argument strings die on return, so the result has to own its text. A bad option does not come
// back from here, it ends the process.
whisper_params parsed(std::vector<std::string> a)
{
    a.insert(a.begin(), "voxtra");
    Args args(a);
    whisper_params p;
    whisper_params_parse(args.argc(), args.argv(), p);
    return p;
}

} // namespace

TEST(Options, Table)
{
    // Never goes through the parser; the checks at the end of the test read the plain defaults
    // from it.
    whisper_params d;
    // Numbers are read leniently: "12abc" gives 12 and " +3" gives 3. The language is lowered, and
    // of -fa and -nfa the later one counts. Since -m takes "-f" as its value, x.wav is left as a
    // bare input.
    whisper_params p = parsed({"-t", "12abc", "-p", " +3", "-l", "EN", "-ojf", "-fa", "-nfa", "-m", "-f", "x.wav"});
    EXPECT_EQ(p.threads, 12);
    EXPECT_EQ(p.processors, 3);
    EXPECT_EQ(p.language, "en");
    EXPECT_TRUE(p.out_json && p.out_json_full);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.model, "-f"); // a value is taken whatever it looks like
    EXPECT_EQ(p.inputs, std::vector<std::string>{"x.wav"});

    // Inputs given with -f and bare ones go into one list in command-line order, including "-" and
    // an empty string. -of and --output-file also add up, unlike single values such as -t, where
    // the last one stays.
    p = parsed({"-f", "a.wav", "b.wav", "-f", "c.wav", "-", "", "-nfa", "-fa", "-of", "o1", "--output-file", "o2"});
    EXPECT_EQ(p.inputs, (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "-", ""}));
    EXPECT_EQ(p.output_names, (std::vector<std::string>{"o1", "o2"}));
    EXPECT_TRUE(p.flash_attn);

    p = parsed({"--threads", "2", "-t", "5", "-wt", "1e-1", "--grammar-penalty", "7.5", "-vmsd", "30", "-ng",
                "--print-confidence", "--prompt", "hi", "--suppress-regex", "^x", "-dtw", "tiny", "--vad",
                "-vm", "v.bin", "-vspd", "9", "-bs", "1", "-nth", "0.3", "-ml", "12", "-owts", "-fp", "f.ttf"});
    EXPECT_EQ(p.threads, 5); // a later occurrence wins
    // The value was written as 1e-1, so exponents are accepted. Float comparisons here allow for
    // rounding in the last bits.
    EXPECT_FLOAT_EQ(p.word_thold, 0.1f);
    EXPECT_FLOAT_EQ(p.grammar_penalty, 7.5f);
    EXPECT_FLOAT_EQ(p.vad_max_speech_duration_s, 30.0f);
    EXPECT_FALSE(p.use_gpu);
    EXPECT_TRUE(p.print_confidence);
    EXPECT_EQ(p.prompt, "hi");
    EXPECT_EQ(p.suppress_regex, "^x");
    EXPECT_EQ(p.dtw, "tiny");
    EXPECT_TRUE(p.vad);
    EXPECT_EQ(p.vad_model, "v.bin");
    EXPECT_EQ(p.vad_min_speech_duration_ms, 9);
    EXPECT_EQ(p.beam_size, 1);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.3f);
    EXPECT_EQ(p.max_len, 12);
    EXPECT_TRUE(p.out_words);
    EXPECT_EQ(p.font_path, "f.ttf");
    EXPECT_EQ(d.language, "en");
    EXPECT_EQ(d.speaker_turn_text, " [SPEAKER_TURN]");
}

// The parser ends the process on these inputs, so each case runs in a child process and is judged
// by its exit status and stderr. "abc" and a number too large for an int are refused, although
// "12abc" passes in the table test.
TEST(Options, ErrorsEndTheProcess)
{
    struct Case {
        std::vector<std::string> args;
        // A regular expression that may match anywhere in the output, hence the ^ anchors and the
        // escaped brackets. The --bogus case after "-t 8" shows that the usage text prints the
        // values parsed so far, not the defaults.
        const char *stderr_re;
    } cases[] = {
        {{"-t"}, "^error: argument -t requires value\n$"},
        {{"--bogus"}, "^error: unknown argument: --bogus\n\nusage: voxtra"},
        {{"--threads=4"}, "^error: unknown argument: --threads=4\n"},
        {{"-x", "a.wav"}, "^error: unknown argument: -x\n"},
        {{"-t", "8", "--bogus"}, "\\[8      \\] number of threads"},
        {{"-h"}, "^\nusage: voxtra \\[options\\] file0 file1 ...\nsupported audio formats: flac, mp3, ogg, wav\n"},
        {{"-t", "abc"}, "^error: invalid value 'abc' for argument -t\n\nusage: voxtra"},
        {{"-wt", "x1"}, "^error: invalid value 'x1' for argument -wt\n"},
        {{"-t", "99999999999"}, "^error: invalid value '99999999999' for argument -t\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> a = c.args;
        // The expected status is 0 for errors as well as for -h, so only the text on stderr tells
        // them apart.
        EXPECT_EXIT(parsed(a), testing::ExitedWithCode(0), c.stderr_re) << a[0];
    }
}

// Compares the whole help text byte for byte, so a change to an option's wording, order or default
// needs the golden file changed with it.
TEST(Options, UsageGolden)
{
    whisper_params p;
    p.threads = 4; // the machine's default is masked to this
    Args args({"voxtra"});
    testing::internal::CaptureStderr();
    whisper_print_usage(1, args.argv(), p);
    const std::string usage = testing::internal::GetCapturedStderr();
    const std::string want = test_support::read_file(std::string(VOXTRA_CLI_TEST_DIR) + "/usage.golden");
    EXPECT_EQ(usage, want);
}

// Each line is one argument, with no quoting and no trimming, and the program name comes first so
// that the list can serve as an argv. A final line feed ends the last argument and does not add an
// empty one.
TEST(Options, ResponseFiles)
{
    TempDir dir;
    struct Case {
        const char *content;
        std::vector<std::string> want;
    } cases[] = {
        {"-m\nmodel.bin\ntalk.wav\n", {"voxtra", "-m", "model.bin", "talk.wav"}},
        {"-m\r\nmodel.bin\r\ntalk.wav", {"voxtra", "-m", "model.bin", "talk.wav"}}, // CRLF, no final newline
        {"a\n\n b \n", {"voxtra", "a", "", " b "}},                              // empty line, blanks kept
        {"x\r", {"voxtra", "x\r"}},                                                // a CR without LF is text
        {"", {"voxtra"}},
    };
    for (const auto &c : cases) {
        dir.write("r.txt", c.content);
        // A new list for each case, so that nothing from the case before can show up in the
        // comparison.
        std::vector<std::string> args;
        ASSERT_TRUE(read_response_file(dir.file("r.txt"), "voxtra", args));
        EXPECT_EQ(args, c.want) << c.content;
    }
    std::vector<std::string> args;
    EXPECT_FALSE(read_response_file(dir.file("missing.txt"), "voxtra", args));
}

// The names are matched exactly, dots and letter case included: "tiny.en" is found, "Tiny" is not.
// No match, or an empty name, gives -1.
TEST(Options, DtwPresets)
{
    EXPECT_EQ(dtw_preset_of("tiny.en"), 3);
    EXPECT_EQ(dtw_preset_of("base"), 6);
    EXPECT_EQ(dtw_preset_of("large.v3.turbo"), 14);
    EXPECT_EQ(dtw_preset_of("Tiny"), -1);
    EXPECT_EQ(dtw_preset_of(""), -1);
}

TEST(Printer, ColoursAndStyles)
{
    // Ordered from low to high probability: the segment test expects entry 0 for p = 0.2 and entry
    // 6 for p = 1.
    const int want[] = {160, 166, 208, 215, 227, 114, 71};
    ASSERT_EQ(k_colors.size(), 7u);
    for (size_t k = 0; k < 7; ++k)
        EXPECT_EQ(k_colors[k], "\033[38;5;" + std::to_string(want[k]) + "m");
    // The xterm grey ramp starts at index 232 with level 8 and rises by 10, so 232 + 12 = 244 is
    // exactly level 128. The colour cube has no such level; its nearest is 135.
    EXPECT_EQ(set_xterm256_foreground(128, 128, 128), "\033[38;5;244m"); // a grey wins over the cube
    // Reverse video for the lowest confidence, then underline, then dim for the highest.
    EXPECT_EQ(k_styles, (std::vector<std::string>{"\033[7m", "\033[4m", "\033[2m"}));
}

namespace {

// Prints into memory and returns the text. from is the number of segments taken as already
// printed. The parameters are passed by value, so ud points at a copy that lives as long as the
// call.
std::string printed(const TranscriptView &v, whisper_params p, const pcm_channels *st = nullptr, int from = 0)
{
    callback_user_data ud;
    ud.params = &p;
    ud.stereo = st;
    ud.n_printed = from;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print_new_segments(v, ud, f);
    // buf and len are only sure to be up to date after a flush or close, so the stream is closed
    // before the string is built. The buffer belongs to the caller and is freed below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

TEST(Printer, SegmentLines)
{
    const FakeTranscript t = two_segments();
    whisper_params p;
    EXPECT_EQ(printed(t, p), "\n[00:00:00.000 --> 00:00:01.500]   Hello \"you\"\n"
                             "[00:00:01.500 --> 01:15:00.000]   it's 5$\n");
    // Only the segments after the counter, without the leading line feed.
    EXPECT_EQ(printed(t, p, nullptr, 1), "[00:00:01.500 --> 01:15:00.000]   it's 5$\n");
    // With the counter at the number of segments there is nothing new, and not even a line feed
    // comes out.
    EXPECT_EQ(printed(t, p, nullptr, 2), "");

    p.no_timestamps = true; // segments run together on one line
    EXPECT_EQ(printed(t, p), "\n Hello \"you\" it's 5$");

    // New parameters, so that no_timestamps from above does not carry over. In colour the text is
    // put together from the tokens, which is why the special tokens have to be left out
    // explicitly.
    whisper_params c;
    c.print_colors = true;
    const std::string col = printed(t, c);
    // p = 0.9 -> 0.729 * 7 = 5.1 -> 5; p = 0.2 -> 0; 0.5 -> 0.875 -> 0; 1 -> 7 -> 6.
    EXPECT_EQ(col, "\n[00:00:00.000 --> 00:00:01.500]  " + k_colors[5] + " Hello\033[0m" + k_colors[0] +
                       " \"you\"\033[0m\n[00:00:01.500 --> 01:15:00.000]  " + k_colors[0] + " it's\033[0m" +
                       k_colors[6] + " 5$\033[0m\n");
    c.print_special = true;
    EXPECT_NE(printed(t, c).find(k_colors[6] + "[_BEG_]\033[0m"), std::string::npos);
    EXPECT_NE(printed(t, c).find("[_EOT_]"), std::string::npos);

    FakeTranscript edges;
    // Probabilities on the borders of the confidence styles: 0.33 and 0.66 already belong to the
    // higher style, 0.3299 still to the lowest.
    edges.segs = {{0, 100, "x", {{1, "a", 0.33f}, {2, "b", 0.66f}, {3, "c", 0.3299f}, {4, "d", 0.8f}}}};
    whisper_params s;
    s.print_confidence = true;
    s.no_timestamps = true;
    EXPECT_EQ(printed(edges, s), "\n\033[4ma\033[0m\033[2mb\033[0m\033[7mc\033[0m\033[2md\033[0m");
    whisper_params c2;
    c2.print_colors = true;
    c2.no_timestamps = true;
    EXPECT_NE(printed(edges, c2).find(k_colors[3] + "d"), std::string::npos); // 0.512 * 7 = 3.58

    // The turn text comes after the segment's own text and before the line feed; here it is the
    // default one.
    whisper_params tdrz;
    tdrz.tinydiarize = true;
    FakeTranscript turns = two_segments();
    turns.segs[0].turn = true;
    EXPECT_NE(printed(turns, tdrz).find("\"you\" [SPEAKER_TURN]\n"), std::string::npos);
}

TEST(Printer, Diarization)
{
    FakeTranscript t;
    // The first two segments lie wholly in one channel's loud part. The third runs from 1.4 to 1.6
    // s across the switch, 1600 loud samples on each side, and the fourth has no length; both are
    // ties and give "?".
    t.segs = {{0, 100, " left", {}}, {200, 300, " right", {}}, {140, 160, " both", {}}, {50, 50, " empty", {}}};
    const pcm_channels st = left_then_right();
    whisper_params p;
    p.diarize = true;
    EXPECT_EQ(printed(t, p, &st), "\n[00:00:00.000 --> 00:00:01.000]  (speaker 0) left\n"
                                  "[00:00:02.000 --> 00:00:03.000]  (speaker 1) right\n"
                                  "[00:00:01.400 --> 00:00:01.600]  (speaker ?) both\n"
                                  "[00:00:00.500 --> 00:00:00.500]  (speaker ?) empty\n");
    p.no_timestamps = true; // with diarize, lines still end
    EXPECT_EQ(printed(t, p, &st).substr(0, 19), "\n(speaker 0) left\n(");
    // A speaker needs two channels to compare. With one channel the label is left out even though
    // diarize is set, but the line still ends.
    const pcm_channels one(1, std::vector<float>(1000, 0.1f));
    EXPECT_EQ(printed(t, p, &one).substr(0, 7), "\n left\n");

    // The last argument asks for the bare id, which the CSV and JSON forms need; without it the id
    // comes wrapped as "(speaker N)".
    EXPECT_EQ(estimate_diarization_speaker(st, 0, 100, true), "0");
    EXPECT_EQ(estimate_diarization_speaker(st, 200, 300), "(speaker 1)");
    // Two channels without samples: the asked range lies beyond the data and must give "?" rather
    // than a read past the end.
    const pcm_channels empty(2);
    EXPECT_EQ(estimate_diarization_speaker(empty, 0, 100, true), "?");
}

// The threshold moves up by 5 for each printed line and does not jump to the progress reached. 0
// prints nothing, then 5, 10, 100 and 100 print and leave it at 5, 10, 15 and 20. That is why 100
// appears twice and the stored value ends at 20.
TEST(Printer, ProgressSequence)
{
    whisper_params p;
    callback_user_data ud;
    ud.params = &p;
    testing::internal::CaptureStderr();
    for (int progress : {0, 5, 10, 100, 100})
        whisper_print_progress_callback(nullptr, nullptr, progress, &ud);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "whisper_print_progress_callback: progress =   5%\n"
                                                      "whisper_print_progress_callback: progress =  10%\n"
                                                      "whisper_print_progress_callback: progress = 100%\n"
                                                      "whisper_print_progress_callback: progress = 100%\n");
    EXPECT_EQ(ud.progress_prev, 20);
}

TEST(Writers, TextFormats)
{
    const FakeTranscript t = two_segments();
    whisper_params p;
    const pcm_channels none;
    EXPECT_EQ(written([&](std::ostream &os) { output_txt(os, t, p, none); }), " Hello \"you\"\n it's 5$\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_vtt(os, t, p, none); }),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n Hello \"you\"\n\n"
              "00:00:01.500 --> 01:15:00.000\n it's 5$\n\n");
    // Shifts the SRT numbering only: the first segment becomes 10 + 1 = 11. The other formats
    // below get the same parameters and have no numbers to shift.
    p.offset_n = 10;
    EXPECT_EQ(written([&](std::ostream &os) { output_srt(os, t, p, none); }),
              "11\n00:00:00,000 --> 00:00:01,500\n Hello \"you\"\n\n"
              "12\n00:00:01,500 --> 01:15:00,000\n it's 5$\n\n");
    // CSV times are whole milliseconds, ten times the segment's value (150 becomes 1500), and
    // quotes inside the text are doubled.
    EXPECT_EQ(written([&](std::ostream &os) { output_csv(os, t, p, none); }),
              "start,end,text\n0,1500,\" Hello \"\"you\"\"\"\n1500,4500000,\" it's 5$\"\n");
    FakeTranscript late = t;
    // 450000 + 1234 hundredths. LRC has no hour field, so the minutes run on past 59 and the line
    // reads [75:12.34].
    late.segs[1].t0 = 75 * 60 * 100 + 1234; // 75 minutes, 12.34 s
    // A negative start is written as zero, in LRC here and in SRT below.
    late.segs[0].t0 = -100726;              // the library's negative start with -nt
    EXPECT_EQ(written([&](std::ostream &os) { output_lrc(os, late, p, none); }),
              "[by:voxtra]\n[00:00.00] Hello \"you\"\n[75:12.34] it's 5$\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_srt(os, late, p, none); }).substr(0, 33),
              "11\n00:00:00,000 --> 00:00:01,500\n");
    // One line per token, with a tab before the probability. Special tokens are included, and
    // nothing marks where one segment ends and the next begins.
    EXPECT_EQ(written([&](std::ostream &os) { output_score(os, t, p, none); }),
              "[_BEG_]\t1\n Hello\t0.9\n \"you\"\t0.2\n it's\t0.5\n 5$\t1\n[_EOT_]\t1\n");

    // Diarized forms.
    FakeTranscript d;
    d.segs = {{0, 100, " left", {}}, {200, 300, " right", {}}};
    whisper_params dp;
    dp.diarize = true;
    const pcm_channels st = left_then_right();
    EXPECT_EQ(written([&](std::ostream &os) { output_txt(os, d, dp, st); }), "(speaker 0) left\n(speaker 1) right\n");
    // Each format shows the speaker in its own way: VTT as a voice tag, CSV as an extra column
    // with the bare number, text and LRC as a "(speaker N)" prefix.
    EXPECT_EQ(written([&](std::ostream &os) { output_vtt(os, d, dp, st); }),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n<v Speaker0> left\n\n"
              "00:00:02.000 --> 00:00:03.000\n<v Speaker1> right\n\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_csv(os, d, dp, st); }),
              "start,end,speaker,text\n0,1000,0,\" left\"\n2000,3000,1,\" right\"\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_lrc(os, d, dp, st); }),
              "[by:voxtra]\n[00:00.00](speaker 0) left\n[00:02.00](speaker 1) right\n");

    // No segments: the headers alone.
    FakeTranscript e;
    EXPECT_EQ(written([&](std::ostream &os) { output_vtt(os, e, p, none); }), "WEBVTT\n\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_csv(os, e, p, none); }), "start,end,text\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_lrc(os, e, p, none); }), "[by:voxtra]\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_txt(os, e, p, none); }), "");
}

// Each &, < and > of the text is replaced once. The ampersand must not be handled after the
// others, or the "&lt;" made from "<" would turn into "&amp;lt;". Escaping ">" also keeps "-->"
// out of the cue text, where it would read as a timing line.
TEST(Writers, VttEscapesCueTextOnly)
{
    struct Case {
        const char *in, *want;
    } cases[] = {
        {" <c> & d", " &lt;c&gt; &amp; d"},
        {" a --> b", " a --&gt; b"},
        {" &amp; stays text", " &amp;amp; stays text"},
        {" <v Bob>hi</v>", " &lt;v Bob&gt;hi&lt;/v&gt;"},
        {" \"plain\" caf\xc3\xa9", " \"plain\" caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vtt_escape(c.in), c.want) << c.in;
    // A null text counts as an empty one, as it does for the JSON escape.
    EXPECT_EQ(vtt_escape(nullptr), "");

    FakeTranscript t;
    t.segs = {{0, 100, " <c> & d", {}}, {200, 300, " x<y", {}}};
    whisper_params p;
    const pcm_channels none;
    EXPECT_EQ(written([&](std::ostream &os) { output_vtt(os, t, p, none); }),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n &lt;c&gt; &amp; d\n\n"
              "00:00:02.000 --> 00:00:03.000\n x&lt;y\n\n");
    // The voice tag the writer adds stays markup; the text inside is escaped.
    whisper_params dp;
    dp.diarize = true;
    const pcm_channels st = left_then_right();
    EXPECT_EQ(written([&](std::ostream &os) { output_vtt(os, t, dp, st); }),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n<v Speaker0> &lt;c&gt; &amp; d\n\n"
              "00:00:02.000 --> 00:00:03.000\n<v Speaker1> x&lt;y\n\n");
    // The other formats keep the text as it is.
    EXPECT_EQ(written([&](std::ostream &os) { output_txt(os, t, p, none); }), " <c> & d\n x<y\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_srt(os, t, p, none); }),
              "1\n00:00:00,000 --> 00:00:01,000\n <c> & d\n\n2\n00:00:02,000 --> 00:00:03,000\n x<y\n\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_lrc(os, t, p, none); }),
              "[by:voxtra]\n[00:00.00] <c> & d\n[00:02.00] x<y\n");
    EXPECT_EQ(written([&](std::ostream &os) { output_csv(os, t, p, none); }),
              "start,end,text\n0,1000,\" <c> & d\"\n2000,3000,\" x<y\"\n");
}

TEST(Writers, JsonEscapes)
{
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nnext\ttab\r\x01\x1f", "line\\nnext\\ttab\\r\\u0001\\u001f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // a cut sequence
        {"\xff", "\xEF\xBF\xBD"},                         // never UTF-8
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\x80x", "\xEF\xBF\xBDx"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape_double_quotes_and_backslashes(c.in), c.want) << c.in;
    EXPECT_EQ(escape_double_quotes_and_backslashes(nullptr), "");
}

TEST(Writers, JsonMembers)
{
    // Every combination of the member switches gives valid JSON with the
    // members in order (checked by python's reader in the end-to-end tests;
    // here the comma rules on the text itself).
    for (int mask = 0; mask < 8; ++mask) {
        // Bit 1 of the mask turns on the full form, bit 2 diarize and bit 4 tinydiarize, so 0 to 7
        // covers all the combinations.
        FakeTranscript t = two_segments();
        // The full form is paired with a missing language, which must come out as an empty string.
        t.lang = mask & 1 ? nullptr : "en";
        whisper_params p;
        p.out_json_full = mask & 1;
        p.diarize = mask & 2;
        p.tinydiarize = mask & 4;
        const pcm_channels st = left_then_right();
        const std::string j = written([&](std::ostream &os) { output_json(os, t, p, st); });
        // No comma before a closing bracket, and one after every member that is followed.
        EXPECT_EQ(j.find(",\n\t}"), std::string::npos) << mask;
        EXPECT_EQ(j.find(",\n\t\t}"), std::string::npos) << mask;
        EXPECT_EQ(j.find(",\n\t\t\t}"), std::string::npos) << mask;
        EXPECT_EQ(j.find(",\n\t\t\t\t]"), std::string::npos) << mask;
        // A closing quote followed directly by a new line and another key would mean that a comma
        // is missing.
        EXPECT_EQ(j.find("\"\n\t\t\t\""), std::string::npos) << mask;
        EXPECT_EQ(j.back(), '\n');
        EXPECT_EQ(j.find("\"tokens\"") != std::string::npos, bool(mask & 1)) << mask;
        // The first segment lies in the left channel's loud part, so its speaker is "0".
        EXPECT_EQ(j.find("\"speaker\": \"0\"") != std::string::npos, bool(mask & 2)) << mask;
        EXPECT_EQ(j.find("\"speaker_turn_next\": false") != std::string::npos, bool(mask & 4)) << mask;
        if (mask & 1) {
            EXPECT_NE(j.find("\t\"result\": {\n\t\t\"language\": \"\"\n\t},"), std::string::npos);
            EXPECT_NE(j.find("\"text\": \" \\\"you\\\"\",\n\t\t\t\t\t\"timestamps\""), std::string::npos);
            EXPECT_NE(j.find("\"id\": 50363,\n\t\t\t\t\t\"p\": 1,\n\t\t\t\t\t\"t_dtw\": -1\n"), std::string::npos);
        }
    }
    FakeTranscript t = two_segments();
    whisper_params p;
    const std::string j = written([&](std::ostream &os) { output_json(os, t, p, {}); });
    EXPECT_NE(j.find("\t\t\t\"text\": \" Hello \\\"you\\\"\"\n\t\t},\n"), std::string::npos) << j;
    // The first 37 characters are exactly the opening brace and the systeminfo line, so this also
    // fixes what the document starts with.
    EXPECT_EQ(j.substr(0, 37), "{\n\t\"systeminfo\": \"CPU : AVX = 1 | \",\n");
    EXPECT_NE(j.find("\t\t\t\"offsets\": {\n\t\t\t\t\"from\": 1500,\n\t\t\t\t\"to\": 4500000\n\t\t\t},\n"), std::string::npos);
}

TEST(Writers, KaraokeScript)
{
    TempDir dir;
    // One byte is enough, since the font only has to be found; the script that would use it is
    // checked as text and not run.
    dir.write("font.ttf", "x");
    FakeTranscript t;
    // The texts carry what could break the generated command: an apostrophe, a shell substitution
    // and double quotes.
    t.segs = {{0, 100, " a'b", {{5, " a'b", 0.9f, 0, 50}, {6, " $(x)", 0.8f, 50, 100}, {50256, "[_EOT_]", 1.0f}}},
              {100, 200, " \"q\"", {{7, " \"q\"", 0.9f, 100, 200}}}};
    whisper_params p;
    p.font_path = dir.file("font.ttf");
    std::string s;
    testing::internal::CaptureStderr();
    s = written([&](std::ostream &os) { EXPECT_TRUE(output_wts(os, t, p, {}, "in'put.wav", 1.5f, "out.wts")); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "# output_wts: run 'source out.wts' to generate karaoke video\n");
    const std::string font = p.font_path;
    // The whole filter stands in single quotes for the shell, so every quote within it is written
    // as '\'' (close, escaped quote, reopen).
    const std::string gray = "drawtext=fontfile='\\''" + font + "'\\'':fontsize=24:fontcolor=gray:";
    // rfind with position 0 can match only at the start, so this checks how the script begins.
    EXPECT_EQ(s.rfind("#!/bin/bash\n\nvidra -i 'in'\\''put.wav' -f lavfi", 0), 0u);
    // The apostrophe in the text becomes the typographic one (U+2019), as a plain one would end
    // the quoted filter text. The literal is split before the "b" because b is a hex digit and
    // would be read as part of \x99.
    EXPECT_NE(s.find(" -f lavfi -i color=size=1200x120:duration=1.5:rate=25:color=black -vf '" + gray +
                     "x=(w-text_w)/2:y=h/2:text='\\'''\\'':enable='\\''between(t,0,0)'\\''," + gray +
                     "x=(w-text_w)/2:y=h/2:text='\\''>  a\xE2\x80\x99" "b $(x)'\\'':enable='\\''between(t,0,1)'\\''"),
              std::string::npos)
        << s;
    // Highlight and underline of the second token: escaped blanks for the others.
    EXPECT_NE(s.find("text='\\''> \\ \\ \\ \\  $(x)|'\\'':enable='\\''between(t,0.5,1)'\\''"), std::string::npos) << s;
    // The underline has to sit below its token: two escaped blanks for "> " and four for " a'b",
    // then five underscores for " $(x)". The three-byte apostrophe counts as one column.
    EXPECT_NE(s.find("text='\\''\\ \\ \\ \\ \\ \\ _____'\\''"), std::string::npos) << s;
    // The second segment after a comma, its placeholder first; the quote stays as it is.
    EXPECT_NE(s.find(",drawtext=fontfile='\\''" + font + "'\\'':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:text='\\'''\\'':enable='\\''between(t,1,1)'\\''"),
              std::string::npos);
    EXPECT_NE(s.find("text='\\''>  \"q\"'\\''"), std::string::npos);
    EXPECT_NE(s.find("' -c:v libx264 -pix_fmt yuv420p -y 'in'\\''put.wav.mp4'\n\n\n"
                     "echo 'Your video has been saved to in'\\''put.wav.mp4'\n\n"
                     "echo '  showra in'\\''put.wav.mp4'\n\n"),
              std::string::npos)
        << s;

    // Without the font the writer returns false before it writes anything, so no half-made script
    // is left in the stream.
    p.font_path = dir.file("missing.ttf");
    testing::internal::CaptureStderr();
    s = written([&](std::ostream &os) { EXPECT_FALSE(output_wts(os, t, p, {}, "in.wav", 1.5f, "out.wts")); });
    EXPECT_EQ(s, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "output_wts: font not found at '" + p.font_path + "', please specify a monospace font with -fp\n");
}

TEST(Writers, FactoryAndHelpers)
{
    TempDir dir;
    // The extension is added to the full name and does not replace the one it has: talk.wav gives
    // talk.wav.txt.
    fout_factory f(dir.file("talk.wav"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.open(".txt", "output_txt"));
    f.out_stream << "one";
    // One factory serves all formats in turn, so the file is closed before the next open. Closing
    // also flushes "one" to disk, where it is read back below.
    f.file.close();
    ASSERT_TRUE(f.open(".srt", "output_srt"));
    f.file.close();
    // The directory does not exist, so open fails. The expected output has only the failure
    // message for it, with no "saving output" line first.
    fout_factory bad(dir.file("no/dir/x"));
    EXPECT_FALSE(bad.open(".txt", "output_txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "output_txt: saving output to '" + dir.file("talk.wav.txt") + "'\n" + "output_srt: saving output to '" +
                  dir.file("talk.wav.srt") + "'\n" + "open: failed to open '" + dir.file("no/dir/x.txt") +
                  "' for writing\n");
    std::ifstream in(dir.file("talk.wav.txt"));
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "one");

    // "-" stands for stdout, which can take one format: the first open succeeds in silence, the
    // second is refused with a warning.
    fout_factory con("-");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(con.open(".txt", "output_txt"));
    EXPECT_FALSE(con.open(".srt", "output_srt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Not appending multiple file formats to stdout\n");
    // On POSIX this would be an ordinary file name, so writing to stdout must not leave such a
    // file behind.
    EXPECT_FALSE(std::filesystem::exists("CON"));

    std::string s = "aXbXc";
    // The replacement contains the text searched for, so the search has to go on after the
    // inserted part; starting again at the same place would never end.
    replace_all(s, "X", "XX");
    EXPECT_EQ(s, "aXXbXXc");
    // Within single quotes the shell expands nothing, so $(x) stays literal and only the
    // apostrophe needs treatment.
    EXPECT_EQ(shell_quote("it's $(x)"), "'it'\\''s $(x)'");
}
