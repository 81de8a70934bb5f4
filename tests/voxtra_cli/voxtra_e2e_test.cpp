// voxtra end to end, on models that make_tiny_model writes: every output
// format read back by independent readers, standard input, the exit
// statuses (a skipped input or an unwritten transcript among them),
// diarization, grammar, token-level timestamps, WebVTT cue text as a browser
// reads it, and the safety of the karaoke script.
#include "tests/support/audio_fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include "clikit/media_libs.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::read_file;

namespace {

// Counts matches that don't overlap: after a hit the search resumes at its end, so "aa" is found
// once in "aaa". `what` must not be empty, because the search would then stay at one position and
// never finish.
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + what.size()))
        ++n;
    return n;
}

// Cue start times in milliseconds as the media libraries' demuxer reads them.
std::vector<int64_t> cue_starts_ms(const std::string &path, const char *format)
{
    std::vector<int64_t> starts;
    // Must start as null so that avformat_open_input allocates the context. On failure that call
    // leaves nothing to free, which is why the early return below needs no clean-up.
    AVFormatContext *ic = nullptr;
    // The single value -1 matches no list that the tests expect, so a file that can't be opened
    // shows up as a failed comparison and can't pass for a file without cues.
    if (avformat_open_input(&ic, path.c_str(), av_find_input_format(format), nullptr) < 0)
        return {-1};
    avformat_find_stream_info(ic, nullptr);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        // Demuxers count in their own time base, so each timestamp is rescaled to 1/1000 s. With a
        // base of 1/100, for example, a pts of 3000 becomes 30000 ms.
        const AVRational tb = ic->streams[pkt->stream_index]->time_base;
        starts.push_back(av_rescale_q(pkt->pts, tb, AVRational{1, 1000}));
        // The same packet is used for each read, so its data has to be released before the next
        // av_read_frame fills it again.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return starts;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own folder and
// its own models. Helpers that return a value check with EXPECT, since ASSERT works only in
// functions returning void.
class Voxtra : public testing::Test {
protected:
    TempDir dir;

    // Writes the model on first use and returns the path of the existing file after that. The name
    // alone decides: a second call with the same name and other `args` gets the first model back,
    // so different options need different names within one test.
    std::string model(const std::string &name, std::vector<std::string> args = {})
    {
        const std::string path = dir.file(name);
        if (!std::filesystem::exists(path)) {
            // The model maker reads its output path from argv[1] and options from argv[2] on, so
            // the program and the path both go in front of the caller's options.
            args.insert(args.begin(), {MAKE_MODEL_EXE, path});
            const ToolResult r = run_tool(args);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return path;
    }
    // A tone of `seconds` at 16 kHz, mono.
    std::string tone_wav(const std::string &name, int seconds)
    {
        const std::string path = dir.file(name);
        // The sample count is the rate times the seconds, so 60 seconds gives 960000 samples, the
        // number the first test looks for in the processing line.
        EXPECT_TRUE(test_support::write_wav(path, test_support::tone(16000 * seconds, 16000, 440.0, 0.3), 16000, 1));
        return path;
    }
    // voxtra in the test folder; the fast decoding settings come first.
    ToolResult voxtra(std::vector<std::string> args, bool fast = true)
    {
        // These go in ahead of the caller's options, and the program name goes in front of them
        // afterwards, so the order of the two inserts matters. Tests that check the defaults, the
        // usage text or a bare command line pass `fast` as false.
        if (fast)
            args.insert(args.begin(), {"-t", "2", "-bs", "1", "-nf"});
        args.insert(args.begin(), VOXTRA_EXE);
        return run_tool(args, {}, dir.path());
    }
    // For commands that need pipes or `&&`. The string is parsed by bash, so file names placed in
    // it must hold no spaces or shell characters unless they are quoted.
    ToolResult shell(const std::string &cmd, const std::vector<std::string> &env = {})
    {
        return run_tool({"/bin/bash", "-c", cmd}, env, dir.path());
    }
};

} // namespace

// The 60-second tone fills two 30-second windows, and the model gives the same token whatever it
// hears. The times and texts can therefore be compared as exact strings in each format.
TEST_F(Voxtra, AllFormatsReadBackByIndependentReaders)
{
    const std::string m = model("quoted.bin");
    tone_wav("tone60.wav", 60);
    const ToolResult r =
        voxtra({"-m", m, "-otxt", "-ovtt", "-osrt", "-ocsv", "-oj", "-olrc", "-ls", "-ojf", "tone60.wav"});
    // rfind with position 0 can match only at the very start, so comparing it with 0 means "starts
    // with". Of the three spaces before the quote, two belong to the line layout and the third is
    // the first character of the token text.
    ASSERT_EQ(r.status, 0) << r.err;
    // Two live lines, one per 30-second window, each printed once.
    EXPECT_EQ(r.out.rfind("\n[00:00:00.000 --> 00:00:30.000]   \"quoted\" \"quoted\"", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("\n[00:00:30.000 --> 00:01:00.000]   \"quoted\""), std::string::npos);
    // The total catches a line printed twice, which the two searches above would not notice.
    EXPECT_EQ(count(r.out, "-->"), 2u);
    for (const char *ext : {".txt", ".vtt", ".srt", ".csv", ".json", ".lrc", ".score.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("tone60.wav") + ext))) << ext;
        EXPECT_NE(r.err.find(std::string("saving output to 'tone60.wav") + ext + "'"), std::string::npos) << ext;
    }
    // 60 s at 16000 samples per second is 960000. The 2 threads and 1 beam come from the fast
    // settings that voxtra() puts in, while "best of 5" is left at its default.
    EXPECT_NE(r.err.find("main: processing 'tone60.wav' (960000 samples, 60.0 sec), 2 threads, 1 processors, "
                         "1 beams + best of 5, lang = en, task = transcribe, timestamps = 1 ..."),
              std::string::npos);

    // JSON through python's reader.
    const ToolResult js = run_tool({"/usr/bin/python3", "-c",
                                    "import json,sys\n"
                                    "d=json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                    "t=d['transcription']\n"
                                    "print(len(t), [s['offsets']['from'] for s in t], [s['offsets']['to'] for s in t])\n"
                                    "print(d['model']['vocab'], d['params']['language'], d['result']['language'])\n"
                                    "print(all(tok['text'] for s in t for tok in s['tokens']), t[0]['tokens'][1]['p'])\n",
                                    dir.file("tone60.wav.json")});
    // Python exits with an error when the file is not valid JSON or UTF-8, or when a key is
    // missing, so the status is checked before the printed values.
    ASSERT_EQ(js.status, 0) << js.err;
    // Offsets are in milliseconds, and 51864 is the vocabulary size the model maker writes without
    // --multilingual. The dominant logit is 40 and the others are 0, which leaves them together
    // about 51863 * e^-40, or 2e-13, so the probability is written as 1.
    EXPECT_EQ(js.out, "2 [0, 30000] [30000, 60000]\n51864 en en\nTrue 1\n");

    // CSV through python's reader: the quotes come back.
    const ToolResult csv = run_tool({"/usr/bin/python3", "-c",
                                     "import csv,sys\n"
                                     "rows=list(csv.reader(open(sys.argv[1], encoding='utf-8')))\n"
                                     "print(rows[0], [r[0] for r in rows[1:]], rows[1][2].startswith(' \"quoted\" \"quoted\"'))\n",
                                     dir.file("tone60.wav.csv")});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Python hands CSV fields back as strings, hence '0' and '30000' in quotes. True means that
    // the quotes inside the text survived the CSV quoting.
    EXPECT_EQ(csv.out, "['start', 'end', 'text'] ['0', '30000'] True\n");

    // The subtitle demuxers read the cue starts.
    EXPECT_EQ(cue_starts_ms(dir.file("tone60.wav.srt"), "srt"), (std::vector<int64_t>{0, 30000}));
    EXPECT_EQ(cue_starts_ms(dir.file("tone60.wav.vtt"), "webvtt"), (std::vector<int64_t>{0, 30000}));
    EXPECT_EQ(cue_starts_ms(dir.file("tone60.wav.lrc"), "lrc"), (std::vector<int64_t>{0, 30000}));

    // The demuxer check covers just the start times. The raw text is compared as well, for the
    // numbering from 1, the comma before the milliseconds, the end times and the blank line
    // between cues.
    const std::string srt = read_file(dir.file("tone60.wav.srt"));
    EXPECT_EQ(srt.rfind("1\n00:00:00,000 --> 00:00:30,000\n \"quoted\"", 0), 0u);
    EXPECT_NE(srt.find("\n\n2\n00:00:30,000 --> 00:01:00,000\n"), std::string::npos);
    const std::string score = read_file(dir.file("tone60.wav.score.txt"));
    EXPECT_NE(score.find(" \"quoted\"\t1\n"), std::string::npos);
}

// Here a lone "-" as the input means standard input, and "-of -" sends the transcript to standard
// output.
TEST_F(Voxtra, StandardInputToTheConsole)
{
    const std::string m = model("quoted.bin");
    // encode_audio gives back an empty string on success, so a failure prints its text in the
    // comparison.
    ASSERT_EQ(test_support::encode_audio(dir.file("tone.ogg"), "libvorbis",
                                         test_support::tone(16000 * 3, 16000, 300.0, 0.3), 16000, 1),
              "");
    // The size of the compressed file, because the message reports the bytes taken from the pipe
    // and not the decoded samples.
    const auto size = std::filesystem::file_size(dir.file("tone.ogg"));
    // Repeats the fast settings of voxtra(), since a piped command has to go through shell() as
    // one string.
    const std::string base = std::string(VOXTRA_EXE) + " -t 2 -bs 1 -nf -m " + m;

    ToolResult r = shell("cat tone.ogg | " + base + " -otxt -of - -");
    // A bash pipeline returns the status of its last command, so this is the status of voxtra and
    // not of cat.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(" \"quoted\" \"quoted\"", 0), 0u) << r.out.substr(0, 100);
    EXPECT_EQ(count(r.out, "\n"), 1u); // the transcript alone: no live lines
    EXPECT_NE(r.err.find("read_audio_data: read " + std::to_string(size) + " bytes from stdin\n"), std::string::npos);

    // With two formats asked for, standard output gets one of them and a warning. The missing
    // "-->" further down shows that neither SRT cues nor live lines were mixed into the text.
    r = shell("cat tone.ogg | " + base + " -otxt -osrt -pp -of - -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: Not appending multiple file formats to stdout\n"), std::string::npos);
    EXPECT_EQ(r.err.find("progress ="), std::string::npos); // progress is off for the console
    EXPECT_EQ(r.out.find("-->"), std::string::npos);

    r = shell("cat tone.ogg | " + base + " -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: '--output-file -' used without any other '--output-*'"), std::string::npos);
    // Neither spelling of the console may turn into a real file in the working folder: "CON",
    // which is the Windows console name, or "-" with an extension added.
    EXPECT_FALSE(std::filesystem::exists(dir.file("CON")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("-.txt")));
}

TEST_F(Voxtra, ExitStatuses)
{
    const std::string m = model("quoted.bin");
    const std::string eot = model("silent.bin", {"--eot"});
    tone_wav("a.wav", 2);
    dir.write("junk.bin", "this is not a model");
    {
        // Cut inside the mel filters: the library loads it and then throws.
        std::string bytes = read_file(m);
        // The header takes 4 + 11 * 4 = 48 bytes and the two filter sizes 8 more. The filters
        // themselves are 80 * 201 * 4 = 64320 bytes, from offset 56 to 64376, so a cut at 30000
        // falls among them.
        dir.write("cut.bin", bytes.substr(0, 30000));
    }
    // Each row is one command line with its expected status and a piece of standard error. Several
    // rejected option values end with status 0, just as a good run does, so for those rows the
    // message is what proves the rejection.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message; // on standard error
    } cases[] = {
        {{}, 2, "error: no input files specified\n\nusage: "},
        {{"-m", m, "missing.wav", "gone.wav"}, 2, "error: input file not found 'missing.wav'\nerror: input file not found 'gone.wav'\nerror: no input files specified\n"},
        {{"@missing.txt"}, 1, "error: response file 'missing.txt' not found\n"},
        {{"-m", m, "-l", "xx", "a.wav"}, 0, "error: unknown language 'xx'\n\nusage: "},
        {{"-m", m, "-di", "-tdrz", "a.wav"}, 0, "error: cannot use both --diarize and --tinydiarize\n\nusage: "},
        {{"-m", m, "-t", "abc", "a.wav"}, 0, "error: invalid value 'abc' for argument -t\n"},
        {{"-m", m, "--suppress-regex", "([", "a.wav"}, 0, "error: invalid regular expression '([' for --suppress-regex\n"},
        {{"-m", m, "-dtw", "bogus", "a.wav"}, 3, "error: unknown DTW preset 'bogus'\n"},
        {{"-m", dir.file("junk.bin"), "a.wav"}, 3, "error: failed to initialize whisper context\n"},
        {{"-m", dir.file("nothing.bin"), "a.wav"}, 3, "error: failed to initialize whisper context\n"},
        {{"-m", m, "-dtw", "large.v3", "-nfa", "a.wav"}, 3, "error: DTW preset 'large.v3' needs a model with 32 text layers and 20 heads\nerror: failed to initialize whisper context\n"},
        {{"-m", m, "--grammar", "root ::= (", "a.wav"}, 4, "error: failed to parse grammar \"root ::= (\"\n"},
        {{"-m", m, "--grammar", "a ::= b", "a.wav"}, 4, "parse: error parsing grammar: undefined rule identifier 'b'\n"},
        {{"-m", m, "--grammar", "x ::= []*", "--grammar-rule", "x", "a.wav"}, 4, "left recursion in rule 'x_1'"},
        {{"-m", m, "--vad", "-vm", "/nonexistent/vad.bin", "a.wav"}, 10, ": failed to process audio\n"},
        {{"-m", dir.file("cut.bin"), "a.wav"}, 10, ": failed to process audio\n"},
        {{"-m", eot, "-t", "0", "-p", "0", "a.wav"}, 0, "system_info: n_threads = 1 / "},
        {{"-m", eot, "-bs", "0", "--grammar", "r ::= \"a\"", "--grammar-rule", "r", "a.wav"}, 0, "main: grammar:\nr ::= [a] \n\n"},
        {{"-m", eot, "--grammar", "r ::= \"a\"", "--grammar-rule", "q", "a.wav"}, 0, "main: warning: grammar rule 'q' not found - skipping grammar sampling\n"},
        {{"-m", eot, "-l", "de", "-tr", "a.wav"}, 0, "main: WARNING: model is not multilingual, ignoring language and translation options\n"},
        {{"-m", eot, "-l", "auto", "missing.wav", "a.wav"}, 5, "error: input file not found 'missing.wav'\n"},
        // A failed transcription still ends the run at once with its own status.
        {{"-m", m, "--vad", "-vm", "/nonexistent/vad.bin", "missing.wav", "a.wav"}, 10, ": failed to process audio\n"},
    };
    for (const auto &c : cases) {
        // The fast settings stay off because the rows give -t, -p and -bs themselves, and the
        // first row has to be a run without arguments.
        const ToolResult r = voxtra(c.args, false);
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        // EXPECT lets the remaining rows run after a failure, and `what` names the command line
        // that failed.
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err.substr(0, 3000);
    }
}

TEST_F(Voxtra, SkippedInputsAndUnwrittenTranscriptsEndWithStatus5)
{
    const std::string m = model("quoted.bin");
    tone_wav("a.wav", 1);
    tone_wav("c.wav", 1);
    dir.write("bad.txt", "not audio at all");
    std::filesystem::create_directories(dir.file("blocked.vtt")); // a folder where the file would go
    // Opening /dev/full works and writing to it reports a full disk. With buffered output the
    // error may appear as late as the flush or the close, so this row covers a different path from
    // the blocked folder, where the open itself fails.
    std::filesystem::create_symlink("/dev/full", dir.file("full.txt")); // opens, but every write fails
    // An output that fails must not stop the others: with "blocked" as the name, the .vtt can't be
    // opened, yet the .txt and .srt must still be there and hold the transcript.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;               // on standard error
        std::vector<std::string> written;  // non-empty afterwards
        std::vector<std::string> absent;
    } cases[] = {
        {{"-otxt", "-ovtt", "-osrt", "-of", "blocked", "a.wav"}, 5,
         "open: failed to open 'blocked.vtt' for writing\n", {"blocked.txt", "blocked.srt"}, {}},
        {{"-otxt", "-of", "/nonexistent/dir/x", "a.wav"}, 5,
         "open: failed to open '/nonexistent/dir/x.txt' for writing\n", {}, {}},
        {{"-otxt", "-osrt", "-of", "full", "a.wav"}, 5, "error: failed to write 'full.txt'\n", {"full.srt"}, {}},
        {{"-otxt", "-owts", "-fp", "missing.ttf", "-of", "nofont", "a.wav"}, 5,
         "output_wts: font not found at 'missing.ttf'", {"nofont.txt"}, {}},
        // The first input's output cannot be written; the second input is still done.
        {{"-otxt", "-of", "/nonexistent/dir/x", "a.wav", "c.wav"}, 5,
         "open: failed to open '/nonexistent/dir/x.txt' for writing\n", {"c.wav.txt"}, {}},
        {{"-otxt", "a.wav", "bad.txt", "c.wav"}, 5, "error: failed to read audio file 'bad.txt'\n",
         {"a.wav.txt", "c.wav.txt"}, {"bad.txt.txt"}},
        {{"-otxt", "a.wav", "gone.wav", "c.wav"}, 5, "error: input file not found 'gone.wav'\n",
         {"a.wav.txt", "c.wav.txt"}, {"gone.wav.txt"}},
        {{"-otxt", "-ovtt", "-osrt", "a.wav", "c.wav"}, 0, "output_srt: saving output to 'c.wav.srt'\n",
         {"a.wav.txt", "a.wav.vtt", "a.wav.srt", "c.wav.txt", "c.wav.vtt", "c.wav.srt"}, {}},
    };
    for (const auto &c : cases) {
        // Rows share one folder and several of them write a.wav.txt, so a file left by an earlier
        // row could hide a missing one. The names in `absent` need no removal, as no row is
        // expected to create them.
        for (const auto &f : c.written)
            std::filesystem::remove(dir.file(f));
        std::vector<std::string> args = {"-m", m};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = voxtra(args);
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err.substr(0, 3000);
        for (const auto &f : c.written) {
            EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << what << f;
            // The word comes from the model's fixed token, so finding it shows that the file holds
            // a transcript and was not merely created.
            EXPECT_NE(read_file(dir.file(f)).find("quoted"), std::string::npos) << what << f;
        }
        for (const auto &f : c.absent)
            EXPECT_FALSE(std::filesystem::exists(dir.file(f))) << what << f;
    }
}

// Options come from a file with one argument per line. It is run without the fast settings, so the
// command line holds nothing but the response file.
TEST_F(Voxtra, ResponseFileAndOutputNames)
{
    const std::string m = model("silent.bin", {"--eot"});
    tone_wav("a.wav", 1);
    tone_wav("c.wav", 1);
    dir.write("bad.txt", "not audio at all");
    // The lines end in CR LF and the last one has no line end at all. A carriage return left on
    // would turn "-m" into an unknown option and "first" into a different file name, and a reader
    // that needs a final line end would lose c.wav.
    dir.write("args.txt", "-m\r\n" + m + "\r\n-otxt\r\n-np\r\n-of\r\nfirst\r\na.wav\r\nbad.txt\r\nc.wav");
    const ToolResult r = voxtra({"@args.txt"}, false);
    ASSERT_EQ(r.status, 5) << r.err; // bad.txt was skipped
    // The first input takes the -of name, the others their own paths; the
    // unreadable one is skipped.
    EXPECT_TRUE(std::filesystem::exists(dir.file("first.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("c.wav.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.txt.txt")));
    EXPECT_NE(r.err.find("error: failed to read audio file 'bad.txt'\n"), std::string::npos);
    // -np: nothing from the library and no processing lines.
    EXPECT_EQ(r.err.find("system_info"), std::string::npos);
    // The library's log lines carry this prefix, so its absence shows that they were silenced. The
    // lines about saved files and unreadable input are still expected under -np.
    EXPECT_EQ(r.err.find("whisper_"), std::string::npos);
    EXPECT_EQ(r.err.find("load_backend"), std::string::npos);
    EXPECT_NE(r.err.find("output_txt: saving output to 'first.txt'\n"), std::string::npos);
    // The end-of-text model yields no segments, and the file is still created, with nothing in it.
    // Its existence is checked above, so an empty result here can't stand for a missing file.
    EXPECT_EQ(read_file(dir.file("first.txt")), ""); // no segments
}

TEST_F(Voxtra, DiarizationOnALeftThenRightRecording)
{
    const std::string m = model("quoted.bin");
    const int n = 16000 * 60;
    std::vector<float> left = test_support::tone(n, 16000, 440.0, 0.4), right = left;
    // The left channel keeps its tone for the first half and the right channel for the second. The
    // switch comes at sample 480000, which is 30 s and so exactly on the border of the two
    // windows, and each segment has one clear speaker.
    for (int i = 0; i < n; ++i)
        (i < n / 2 ? right : left)[size_t(i)] = 0.0f;
    ASSERT_TRUE(test_support::write_wav(dir.file("st.wav"), test_support::interleave({left, right}), 16000, 2));
    const ToolResult r = voxtra({"-m", m, "-di", "-otxt", "-ocsv", "-ovtt", "st.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The left channel is speaker 0 and the right one speaker 1. The speaker label comes directly
    // before the token text, whose own leading space separates the two.
    EXPECT_NE(r.out.find("[00:00:00.000 --> 00:00:30.000]  (speaker 0) \"quoted\""), std::string::npos);
    EXPECT_NE(r.out.find("[00:00:30.000 --> 00:01:00.000]  (speaker 1) \"quoted\""), std::string::npos);
    const std::string txt = read_file(dir.file("st.wav.txt"));
    EXPECT_EQ(txt.rfind("(speaker 0) \"quoted\"", 0), 0u);
    EXPECT_NE(txt.find("\n(speaker 1) \"quoted\""), std::string::npos);
    const std::string csv = read_file(dir.file("st.wav.csv"));
    // Diarization adds a speaker column between the end time and the text, so the header is
    // checked together with the first row.
    EXPECT_EQ(csv.rfind("start,end,speaker,text\n0,30000,0,\"", 0), 0u);
    EXPECT_NE(csv.find("\n30000,60000,1,\""), std::string::npos);
    const std::string vtt = read_file(dir.file("st.wav.vtt"));
    // WebVTT has its own voice tag for speakers, so this format uses it in place of the "(speaker
    // 0)" prefix of the text output.
    EXPECT_NE(vtt.find("<v Speaker0> \"quoted\""), std::string::npos);
    EXPECT_NE(vtt.find("<v Speaker1> \"quoted\""), std::string::npos);
}

TEST_F(Voxtra, KaraokeScriptRunsNothingFromTheTranscript)
{
    // The token holds both forms of command substitution and a single quote, which would end a
    // single-quoted shell string. If the script put the text in unprotected, running it would
    // create PWNED or TICK.
    const std::string m = model("pwned.bin", {"--text", " $(touch PWNED)`touch TICK`'"});
    // The file name has a space and a substitution too, since it ends up in the script and in the
    // names derived from it.
    const std::string input = "a b$(touch X).wav";
    tone_wav(input, 3);
    // The writer needs the font file to exist but accepts any content, as this run shows. A
    // missing font is covered by the status 5 test.
    dir.write("font.ttf", "not really a font");
    ToolResult r = voxtra({"-m", m, "-owts", "-fp", "font.ttf", input});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = input + ".wts";
    ASSERT_TRUE(std::filesystem::exists(dir.file(script)));
    EXPECT_NE(r.err.find("# output_wts: run 'source " + script + "' to generate karaoke video\n"), std::string::npos);

    // -n makes bash parse the script without running it, so a quoting error shows up before
    // anything is executed.
    r = run_tool({"/bin/bash", "-n", dir.file(script)});
    EXPECT_EQ(r.status, 0) << r.err;
    if (std::filesystem::exists("/usr/bin/shellcheck")) {
        r = run_tool({"/usr/bin/shellcheck", "-S", "error", dir.file(script)});
        EXPECT_EQ(r.status, 0) << r.out;
    }

    // A stand-in converter that records its arguments, one per line.
    dir.write("bin/vidra", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PWD/argv.txt\"\n");
    std::filesystem::permissions(dir.file("bin/vidra"), std::filesystem::perms::owner_all);
    r = run_tool({"/bin/bash", "-c", "source \"$1\"", "bash", script},
                 {"PATH=" + dir.file("bin") + ":/usr/bin:/bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Your video has been saved to " + input + ".mp4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  showra " + input + ".mp4\n"), std::string::npos);
    // The script runs in the test folder, so a command that slipped through would have left its
    // file here.
    for (const char *f : {"PWNED", "TICK", "X"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(f))) << f;

    const std::vector<std::string> argv = test_support::split_lines(read_file(dir.file("argv.txt")));
    ASSERT_EQ(argv.size(), 14u);
    EXPECT_EQ(argv[0], "-i");
    EXPECT_EQ(argv[1], input);
    EXPECT_EQ(argv[4], "-i");
    EXPECT_EQ(argv[5], "color=size=1200x120:duration=3.0625:rate=25:color=black");
    EXPECT_EQ(argv[6], "-vf");
    // The filter puts the text between single quotes, so the token's own quote is replaced by
    // U+2019, the bytes E2 80 99. The other characters must arrive as they were.
    EXPECT_EQ(argv[7].rfind("drawtext=fontfile='font.ttf':fontsize=24:fontcolor=gray:", 0), 0u);
    // The token text reaches the filter unchanged but for the quote.
    EXPECT_NE(argv[7].find("text='>  $(touch PWNED)`touch TICK`\xE2\x80\x99"), std::string::npos);
    EXPECT_EQ(argv[13], input + ".mp4");
}

// The model prefers its quoted token whatever it hears, so its absence from the transcript shows
// that the grammar overrules even a very large logit.
TEST_F(Voxtra, GrammarIsPrintedAndGuidesDecoding)
{
    const std::string m = model("quoted.bin");
    tone_wav("a.wav", 2);
    dir.write("digits.gbnf", "root ::= \" w\" [0-9]+\n");
    const ToolResult r = voxtra({"-m", m, "--grammar", "digits.gbnf", "--grammar-rule", "root", "-otxt", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The parser turns the "+" into a helper rule that calls itself, root_1, so the printed
    // grammar has two rules where the file has one.
    EXPECT_NE(r.err.find("main: grammar:\nroot ::= [ ] [w] root_1 \nroot_1 ::= [0-9] root_1 | [0-9] \n\n"),
              std::string::npos)
        << r.err;
    // The dominant token is outside the grammar, so it is held back.
    EXPECT_EQ(read_file(dir.file("a.wav.txt")).find("quoted"), std::string::npos);
}

TEST_F(Voxtra, TokenLevelTimestamps)
{
    // The timestamp preset has to fit the shape of the model, hence 4 layers and 6 heads. The
    // state of 24 divides evenly among the heads, 4 values each.
    const std::string m = model("tiny.bin", {"--state", "24", "--heads", "6", "--layers", "4"});
    tone_wav("a.wav", 40);
    const ToolResult r = voxtra({"-m", m, "-dtw", "tiny.en", "-ojf", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: token-level timestamps (--dtw) need flash attention off; disabling it\n"),
              std::string::npos);
    const ToolResult js = run_tool({"/usr/bin/python3", "-c",
                                    "import json,sys\n"
                                    "t=json.load(open(sys.argv[1], encoding='utf-8'))['transcription']\n"
                                    "d=[tok['t_dtw'] for s in t for tok in s['tokens']]\n"
                                    "print(len(t), len(d) > 0 and min(d) >= 0)\n",
                                    dir.file("a.wav.json")});
    ASSERT_EQ(js.status, 0) << js.err;
    // std::stoi throws on an empty string, so the output length is checked first.
    ASSERT_GE(js.out.size(), 2u);
    // std::stoi stops at the first character that is not a digit: "2 True" gives 2, and the part
    // from the space on is compared next. True means that there were tokens and that none had a
    // negative time.
    const int n_segments = std::stoi(js.out);
    EXPECT_EQ(js.out.substr(js.out.find(' ')), " True\n");
    // Every segment printed once, none lost.
    EXPECT_EQ(count(r.out, "-->"), size_t(n_segments)) << r.out;
}

TEST_F(Voxtra, RealSpeechThroughTheResampler)
{
    if (!std::filesystem::exists("/usr/bin/espeak-ng") || !std::filesystem::exists("/usr/bin/sox"))
        GTEST_SKIP() << "espeak-ng and sox are not installed";
    const std::string m = model("silent.bin", {"--eot"});
    // The two soxi calls print the frame count and then the sample rate, each on its own line, and
    // nothing else in the chain writes to standard output. That is why exactly two lines are
    // expected.
    ToolResult r = shell("espeak-ng -w speech.wav 'The quick brown fox jumps over the lazy dog, twice.' && "
                         "sox speech.wav speech.flac && sox speech.wav speech.ogg && soxi -s speech.wav && soxi -r speech.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> info = test_support::split_lines(r.out);
    ASSERT_EQ(info.size(), 2u);
    const double frames = std::stod(info[0]), rate = std::stod(info[1]);
    EXPECT_EQ(rate, 22050.0);
    // Resampling keeps the duration, so the count scales with the rates: 22050 frames at 22050 Hz
    // become 16000 samples.
    const double expect = frames * 16000.0 / rate;
    for (const char *f : {"speech.wav", "speech.flac", "speech.ogg"}) {
        r = voxtra({"-m", m, f});
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(r.err, match, std::regex("processing '[^']+' \\((\\d+) samples")));
        // One sample of tolerance allows for rounding. A resampler that dropped its tail, or a
        // decoder that kept padding, would be further off.
        EXPECT_NEAR(std::stod(match[1]), expect, 1.0) << f;
    }
}

TEST_F(Voxtra, UsageTextWithTheLibraryDefaults)
{
    // The help goes to standard error and leaves standard output empty, so a pipe that reads the
    // transcript never receives it.
    const ToolResult r = voxtra({"-h"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The thread default depends on the machine; the program name on the path.
    std::string usage = std::regex_replace(r.err, std::regex("\\[[0-9]+ *\\] number of threads"),
                                           "[4      ] number of threads");
    // The path before the first option differs between build folders, so it is cut to the bare
    // name. With that and the thread count made fixed, the rest must equal the golden file byte
    // for byte, and a changed option text means updating that file too.
    usage = std::regex_replace(usage, std::regex("usage: [^ ]+ "), "usage: voxtra ");
    EXPECT_EQ(usage, read_file(std::string(VOXTRA_TEST_DIR) + "/usage.golden"));
}

TEST_F(Voxtra, JsonStaysValidWhateverTheTokensHold)
{
    // A token of a cut UTF-8 sequence, a line feed, a tab, a quote and a backslash.
    const std::string m = model("bytes.bin", {"--text", "\xe2\x82\n\t\"\\\x01"});
    const int n = 16000 * 3;
    // The right channel is silent throughout, so the speaker must be 0.
    std::vector<float> left = test_support::tone(n, 16000, 440.0, 0.4), right(size_t(n), 0.0f);
    ASSERT_TRUE(test_support::write_wav(dir.file("st.wav"), test_support::interleave({left, right}), 16000, 2));
    const ToolResult r = voxtra({"-m", m, "-di", "-ojf", "-ocsv", "st.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const ToolResult js = run_tool({"/usr/bin/python3", "-c",
                                    "import json,sys\n"
                                    "d=json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                    "s=d['transcription'][0]\n"
                                    "print(ascii(s['text'][:7]), s['speaker'], ascii(s['tokens'][1]['text']))\n",
                                    dir.file("st.wav.json")});
    ASSERT_EQ(js.status, 0) << js.err << read_file(dir.file("st.wav.json")).substr(0, 3000);
    // E2 opens a three-byte sequence that breaks off after 82, and each of the two bytes becomes
    // its own U+FFFD. With the line feed, tab, quote, backslash and \x01 that makes the 7
    // characters sliced above. Python's ascii() keeps the printout independent of the locale.
    EXPECT_EQ(js.out, "'\\ufffd\\ufffd\\n\\t\"\\\\\\x01' 0 '\\ufffd\\ufffd\\n\\t\"\\\\\\x01'\n");
}

namespace {

// Undoes encodeURIComponent byte by byte, so "%E2%80%99" comes back as the three UTF-8 bytes of
// one character. A "%" without two characters after it is copied as it is, and std::stoi throws if
// what follows does not begin with a hex digit.
std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits, and the loop's own step then passes the last of the three
            // characters.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string base64(const std::string &bytes)
{
    // AV_BASE64_SIZE includes the closing zero byte: 3 input bytes need 4 characters plus 1, so 5.
    // The resize further down cuts the string at that zero, which would otherwise end up in the
    // page.
    std::string out(size_t(AV_BASE64_SIZE(bytes.size())), '\0');
    av_base64_encode(out.data(), int(out.size()), reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()));
    out.resize(out.find('\0'));
    return out;
}

} // namespace

// Chromium's own WebVTT parser reads the cues: the recognised text comes
// back as text (no cue markup made from it), and the voice tag that the
// writer adds when diarizing is still a voice.
TEST_F(Voxtra, VttCueTextReadBackByChromium)
{
    const char *chrome = "/usr/bin/chromium";
    if (!std::filesystem::exists(chrome))
        GTEST_SKIP() << "chromium is not installed";
    // "<c>" is a real WebVTT tag and "&" starts an escape. Written out unescaped, the tag would
    // become an element and vanish from the cue text.
    const std::string m = model("markup.bin", {"--text", " <c> & d"});
    tone_wav("a.wav", 2);
    const int n = 16000 * 2;
    ASSERT_TRUE(test_support::write_wav(dir.file("st.wav"),
                                        test_support::interleave({test_support::tone(n, 16000, 440.0, 0.4),
                                                                  std::vector<float>(size_t(n), 0.0f)}),
                                        16000, 2));
    ToolResult r = voxtra({"-m", m, "-otxt", "-ovtt", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = voxtra({"-m", m, "-di", "-otxt", "-ovtt", "st.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The plain text output serves as the reference: each of its lines must equal the text of the
    // cue with the same position in the .vtt file.
    const std::vector<std::string> txt = test_support::split_lines(read_file(dir.file("a.wav.txt")));
    const std::vector<std::string> di_txt = test_support::split_lines(read_file(dir.file("st.wav.txt")));
    ASSERT_FALSE(txt.empty());
    ASSERT_EQ(txt[0].rfind(" <c> & d <c> & d", 0), 0u) << txt[0];

    // One line per cue: track, start, end, the elements the parser made
    // (name and title), the text; every field URI-encoded.
    dir.write("page.html",
              "<!DOCTYPE html><html><body><pre id=\"out\">pending</pre><video id=\"v\"></video><script>\n"
              "const files = ['" + base64(read_file(dir.file("a.wav.vtt"))) + "', '" +
                  base64(read_file(dir.file("st.wav.vtt"))) + "'];\n"
              "const lines = files.map(() => []); let loaded = 0;\n"
              "files.forEach((b64, k) => {\n"
              "  const bytes = Uint8Array.from(atob(b64), ch => ch.charCodeAt(0));\n"
              "  const t = document.createElement('track');\n"
              "  t.kind = 'subtitles';\n"
              "  t.src = URL.createObjectURL(new Blob([bytes], {type: 'text/vtt'}));\n"
              "  t.addEventListener('error', () => { document.getElementById('out').textContent = 'error ' + k; });\n"
              "  t.addEventListener('load', () => {\n"
              "    for (const c of t.track.cues) {\n"
              "      const f = c.getCueAsHTML();\n"
              "      const els = Array.from(f.querySelectorAll('*')).map(e => e.localName + '[' + (e.title || '') + ']');\n"
              "      lines[k].push([k, c.startTime, c.endTime, els.join(','), f.textContent].map(encodeURIComponent).join(' '));\n"
              "    }\n"
              "    if (++loaded === files.length) document.getElementById('out').textContent = lines.flat().join('\\n');\n"
              "  });\n"
              "  document.getElementById('v').appendChild(t);\n"
              "  t.track.mode = 'hidden';\n"
              "});\n"
              "</script></body></html>\n");
    // The dump must come after both tracks have fired their load events, and the virtual time
    // budget gives the page that time. Dumped too early, the element would still read "pending".
    // The profile lives in the test folder, so no user profile is touched.
    std::vector<std::string> args = {chrome, "--headless", "--disable-gpu", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-first-run",
                                     "--virtual-time-budget=15000", "--user-data-dir=" + dir.file("profile"),
                                     "--dump-dom", "file://" + dir.file("page.html")};
    // Chromium's sandbox refuses to start as root.
    if (geteuid() == 0)
        args.insert(args.begin() + 2, "--no-sandbox");
    r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::smatch match;
    // The match keeps iterators into this string, so it has to stay alive and unchanged while
    // match[1] is in use.
    const std::string dom = r.out;
    // Stopping at the first "<" is enough because the fields are URI-encoded, which turns a "<" in
    // the text into %3C. A page that reports "pending" or an error still matches here and then
    // fails the cue checks.
    ASSERT_TRUE(std::regex_search(dom, match, std::regex("<pre id=\"out\">([^<]*)</pre>"))) << dom.substr(0, 2000);
    std::vector<std::vector<std::string>> cues;
    for (const std::string &line : test_support::split_lines(match[1])) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ' ');) // empty fields kept
            fields.push_back(percent_decode(f));
        // A last field that is empty is not returned by getline, so the row is filled up to 5 and
        // can be indexed. In "0 0 2  abc" the two spaces in a row give the empty element list as
        // the fourth field.
        fields.resize(5);
        cues.push_back(fields);
    }
    // The page joins the lists in file order, whichever track loads first. The cues of a.wav thus
    // come first, and those of st.wav start at index txt.size().
    ASSERT_EQ(cues.size(), txt.size() + di_txt.size()) << match[1];
    for (size_t i = 0; i < txt.size(); ++i) {
        EXPECT_EQ(cues[i][0], "0");
        EXPECT_EQ(cues[i][3], "") << "markup made from the text";
        EXPECT_EQ(cues[i][4], txt[i]);
    }
    EXPECT_EQ(cues[0][1], "0");
    for (size_t i = 0; i < di_txt.size(); ++i) {
        const auto &c = cues[txt.size() + i];
        EXPECT_EQ(c[0], "1");
        // The parser turns a voice tag into a span whose title is the speaker's name, so this one
        // element is expected and no others.
        EXPECT_EQ(c[3], "span[Speaker0]");
        ASSERT_EQ(di_txt[i].rfind("(speaker 0)", 0), 0u) << di_txt[i];
        // "(speaker 0)" has 11 characters, and the check above makes sure they are there. What
        // follows is the recognised text with its leading space, which the cue must hold without
        // the label.
        EXPECT_EQ(c[4], di_txt[i].substr(11));
    }
}
