// The utility library on small inputs.
#include "voxtra/common.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using test_support::TempDir;

namespace {

// Builds an argv-style array whose pointers lead into the strings of args, so args must outlive
// the result and must not be changed while it is in use. The closing null makes the vector one
// longer than args, so callers pass args.size() as the count, not the vector's size.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Loads a vocabulary shared by the tests below and checks the loader's printout on the way. The
// JSON has nine entries but seven tokens: "a" is listed twice and "bad" has a string where a
// number belongs. The checks here are non-fatal, so a failed load still returns a vocab.
gpt_vocab small_vocab(const TempDir &dir)
{
    dir.write("vocab.json", "{\"a\": 0, \"b\": 1, \"ab\": 2, \"\\u0120ab\": 3, \"c\": 4, \"\\\"q\": 5,\n"
                            " \"<|end|>\": 9, \"bad\": \"x\", \"a\": 7}");
    gpt_vocab vocab;
    // Google Test allows one active capture per stream, so this one has to be ended before the
    // function returns.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpt_vocab_init(dir.file("vocab.json"), vocab));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "gpt_vocab_init: loading vocab from '" + dir.file("vocab.json") +
                       "'\ngpt_vocab_init: vocab size = 7\n");
    return vocab;
}

} // namespace

TEST(Common, JsonParse)
{
    TempDir dir;
    gpt_vocab vocab = small_vocab(dir);
    // \u0120 became a blank, \" a quote; the later "a" won; "bad" did not convert.
    const std::map<std::string, int32_t> want = {{"a", 7}, {"b", 1}, {"ab", 2}, {" ab", 3},
                                                 {"c", 4}, {"\"q", 5}, {"<|end|>", 9}};
    EXPECT_EQ(vocab.token_to_id, want);
    EXPECT_EQ(vocab.id_to_token.at(3), " ab");

    dir.write("list.json", "[1, 2]");
    // A list at the top level has no key and value pairs, which gives an empty map and not an exit
    // as for a missing file.
    EXPECT_TRUE(json_parse(dir.file("list.json")).empty());
    // The call ends the process, so EXPECT_EXIT runs it in a child and matches the pattern against
    // the child's stderr.
    EXPECT_EXIT(json_parse(dir.file("missing.json")), testing::ExitedWithCode(1), "Failed to open .*missing.json");
}

TEST(Common, TokenizerGreedyLongestMatch)
{
    TempDir dir;
    gpt_vocab vocab = small_vocab(dir);
    // The text splits into "ab" and " abc". The first is token 2; in the second the longest match
    // is " ab" (3), which leaves "c" (4).
    EXPECT_EQ(gpt_tokenize(vocab, "ab abc"), (std::vector<int32_t>{2, 3, 4}));

    testing::internal::CaptureStderr();
    // A character that starts no token is reported and skipped, and matching goes on behind it:
    // "ab", then "c".
    EXPECT_EQ(gpt_tokenize(vocab, "abxc"), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token 'x'\n");

    std::vector<std::string> words;
    // A blank belongs to the word after it. Of the two blanks before "ok" one stays a word of its
    // own and the other leads " ok".
    gpt_split_words("I'll pay 42 dollars!!  ok", words);
    EXPECT_EQ(words, (std::vector<std::string>{"I", "'ll", " pay", " 42", " dollars", "!!", " ", " ok"}));

    // Registering the token keeps "<|end|>" in one piece, so it is found as id 9 between its
    // neighbours.
    vocab.add_special_token("<|end|>");
    EXPECT_EQ(gpt_tokenize(vocab, "ab<|end|>c"), (std::vector<int32_t>{2, 9, 4}));
}

TEST(Common, TokenizerSelfTest)
{
    TempDir dir;
    gpt_vocab vocab = small_vocab(dir);
    // Only lines with an arrow count as tests, and a blank after a comma is accepted. The second
    // line is wrong on purpose: "abc" gives 2, 4 and not 2, 9, so the self-test has one failure to
    // report.
    dir.write("tests.txt", "ab abc => 2,3,4\nabc => 2, 9\nx\nno arrow here\n");
    const auto tests = extract_tests_from_file(dir.file("tests.txt"));
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests.at("abc"), (std::vector<int32_t>{2, 9}));

    testing::internal::CaptureStderr();
    test_gpt_tokenizer(vocab, dir.file("tests.txt"));
    // The "hf" row shows the ids from the test file, the "ggml" row what gpt_tokenize returned.
    // The passing test prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test_gpt_tokenizer : failed test: 'abc'\n"
              "test_gpt_tokenizer : tokens in hf:   ab(2), <|end|>(9), \n"
              "test_gpt_tokenizer : tokens in ggml: ab(2), c(4), \n"
              "test_gpt_tokenizer : 1 tests failed out of 2 tests.\n");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(extract_tests_from_file("").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "extract_tests_from_file : No test file found.\n");
}

TEST(Common, Samplers)
{
    gpt_vocab vocab;
    // Only id_to_token is filled. Its four entries match the four values in each logits array
    // below.
    for (int i = 0; i < 4; ++i)
        vocab.id_to_token[i] = std::string(1, char('a' + i));
    const float logits[4] = {1.0f, 5.0f, 2.0f, 0.0f};
    std::mt19937 rng(42);

    // With top_k 1 only the largest logit remains, index 1, so the draws don't depend on the
    // generator.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(gpt_sample_top_k_top_p(vocab, logits, 1, 1.0, 1.0, rng), 1);
    // top_k beyond the candidates, a temperature of 0 or below: no crash, argmax.
    for (int k : {4, 5, 1000}) {
        const int id = gpt_sample_top_k_top_p(vocab, logits, k, 0.9, 0.8, rng);
        EXPECT_TRUE(id >= 0 && id < 4);
    }
    EXPECT_EQ(gpt_sample_top_k_top_p(vocab, logits, 40, 0.9, 0.0, rng), 1);
    EXPECT_EQ(gpt_sample_top_k_top_p(vocab, logits, 40, 0.9, -1.0, rng), 1);
    // Token 1 alone holds about 0.93 of the softmax mass (148.4 of 159.5), which is already above
    // the top_p of 0.9.
    EXPECT_EQ(gpt_sample_top_k_top_p(vocab, logits, 0, 0.9, 1.0, rng), 1);
    gpt_vocab empty;
    // With no candidates both samplers return 0; the second also gets a null history with a count
    // of 0.
    EXPECT_EQ(gpt_sample_top_k_top_p(empty, logits, 40, 0.9, 1.0, rng), 0);
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(empty, logits, nullptr, 0, 40, 0.9, 1.0, 64, 1.1f, rng), 0);

    // Two equal candidates are drawn about equally often (seeded).
    const float two[4] = {3.0f, 3.0f, -50.0f, -50.0f};
    // top_k 2 drops the two candidates at -50, so each draw is 0 or 1 and the sum counts the ones.
    int ones = 0;
    std::mt19937 rng2(7);
    for (int i = 0; i < 2000; ++i)
        ones += gpt_sample_top_k_top_p(vocab, two, 2, 1.0, 1.0, rng2);
    // The standard deviation is sqrt(2000 / 4), about 22, so the margin of 120 is over five
    // deviations.
    EXPECT_NEAR(ones, 1000, 120);
    // top_p keeps only the candidates up to that mass.
    const float skew[4] = {10.0f, 0.0f, 0.0f, 0.0f};
    // Token 0 holds more than 0.999 of the mass and reaches 0.5 alone, so nothing else can be
    // drawn.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(gpt_sample_top_k_top_p(vocab, skew, 4, 0.5, 1.0, rng2), 0);

    // The repeat penalty moves a recent token down (positive logit divided,
    // negative multiplied); the window is no longer than the list.
    const float close[4] = {5.0f, 4.9f, -1.0f, -1.2f};
    const int32_t last[] = {3, 0};
    // Penalty 10 takes token 0 from 5.0 to 0.5, below token 1 at 4.9. With a window of 0, on the
    // next line, nothing is penalised and token 0 wins again.
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(vocab, close, last, 2, 1, 1.0, 1.0, 64, 10.0f, rng), 1);
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(vocab, close, last, 2, 1, 1.0, 1.0, 0, 10.0f, rng), 0);
    const float neg[4] = {-1.0f, -1.05f, -9.0f, -9.0f};
    const int32_t last0[] = {0};
    // Multiplying takes -1.0 to -2.0, below -1.05. Dividing would give -0.5 and favour the
    // repeated token.
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(vocab, neg, last0, 1, 1, 1.0, 1.0, 1, 2.0f, rng), 1);
    // At temperature 0 the penalty plays no part: with it token 0 would fall to 0.5 and lose to
    // token 1.
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(vocab, close, last, 2, 1, 1.0, 0.0, 64, 10.0f, rng), 0);
}

TEST(Common, Similarity)
{
    EXPECT_FLOAT_EQ(similarity("hello", "hello"), 1.0f);
    EXPECT_FLOAT_EQ(similarity("hello", ""), 0.0f);
    EXPECT_FLOAT_EQ(similarity("", "abc"), 0.0f);
    // The score is one minus the edit distance over the longer length. Two empty strings make that
    // 0 / 0, hence NaN; in the last case it is three edits over seven characters.
    EXPECT_TRUE(std::isnan(similarity("", "")));
    EXPECT_FLOAT_EQ(similarity("kitten", "sitting"), 1.0f - 3.0f / 7.0f);
}

TEST(Common, VoiceActivityAndHighPass)
{
    const int rate = 16000;
    // One second of sound: 12800 samples of a 300 Hz tone, then 3200 zeros, which is 200 ms of
    // quiet.
    std::vector<float> speech_then_quiet(rate);
    for (int i = 0; i < rate; ++i)
        speech_then_quiet[size_t(i)] = i < 4 * rate / 5 ? float(0.5 * std::sin(2 * M_PI * 300 * i / rate)) : 0.0f;
    std::vector<float> all_speech = speech_then_quiet;
    for (int i = 4 * rate / 5; i < rate; ++i)
        all_speech[size_t(i)] = float(0.5 * std::sin(2 * M_PI * 300 * i / rate));

    // Each call gets its own copy, so a change to the samples can't reach the next case.
    auto a = speech_then_quiet;
    // The last 100 ms are 1600 samples, all inside the quiet tail, so the result is true: speech
    // has stopped. The steady tone gives false.
    EXPECT_TRUE(vad_simple(a, rate, 100, 0.6f, 0.0f, false));
    auto b = all_speech;
    EXPECT_FALSE(vad_simple(b, rate, 100, 0.6f, 0.0f, false));
    auto c = speech_then_quiet;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vad_simple(c, rate, 100, 0.6f, 100.0f, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("vad_simple: energy_all: ", 0), 0u);
    auto d = all_speech;
    // 1000 ms at this rate is all 16000 samples, which leaves nothing before the window to compare
    // with.
    EXPECT_FALSE(vad_simple(d, rate, 1000, 0.6f, 0.0f, false)); // window as long as the buffer
    std::vector<float> none;
    EXPECT_FALSE(vad_simple(none, rate, 100, 0.6f, 0.0f, false));

    // A constant level decays to nothing; a single sample is left alone.
    std::vector<float> dc(4000, 1.0f);
    // The filter works in place and keeps the first sample. 4000 samples are 250 ms, many times
    // the filter's time constant of about 1.6 ms.
    high_pass_filter(dc, 100.0f, float(rate));
    EXPECT_FLOAT_EQ(dc[0], 1.0f);
    EXPECT_LT(std::fabs(dc.back()), 1e-3f);
    std::vector<float> one = {0.7f};
    high_pass_filter(one, 100.0f, float(rate));
    EXPECT_FLOAT_EQ(one[0], 0.7f);
}

TEST(Common, StringsAndFiles)
{
    EXPECT_EQ(trim("  \t a b \n"), "a b");
    EXPECT_EQ(trim(""), "");
    // Inserted text is not searched again; otherwise replacing "a" by "aa" would never end. An
    // empty search string leaves the text as it is.
    EXPECT_EQ(replace("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replace("x.y.z", ".", ""), "xyz");
    EXPECT_EQ(replace("abc", "", "-"), "abc");
    std::mt19937 rng; // default seed: first draw 3499211612
    EXPECT_EQ(gpt_random_prompt(rng), "When");

    TempDir dir;
    dir.write("f.txt", "x");
    EXPECT_TRUE(is_file_exist(dir.file("f.txt")));
    EXPECT_FALSE(is_file_exist(dir.file("nope.txt")));
}

TEST(Common, ParamsParse)
{
    TempDir dir;
    dir.write("prompt.txt", "Once\nupon\n");
    gpt_params p;
    // Covers the less obvious options: "-ip" both turns on interactive mode and sets the port,
    // "--ignore-eos" takes no value, and "12x" is read as 12.
    std::vector<std::string> args = {"gpt", "-t", "3", "--top_p", "0.5", "-m", "m.bin", "--ignore-eos",
                                     "-ip", "8080", "-n", "12x", "-f", dir.file("prompt.txt")};
    auto argv = argv_of(args);
    ASSERT_TRUE(gpt_params_parse(int(args.size()), argv.data(), p));
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_FLOAT_EQ(p.top_p, 0.5f);
    EXPECT_EQ(p.model, "m.bin");
    EXPECT_TRUE(p.ignore_eos);
    EXPECT_TRUE(p.interactive);
    EXPECT_EQ(p.interactive_port, 8080);
    EXPECT_EQ(p.n_predict, 12);
    // The file's last newline is dropped, the one inside the text is kept.
    EXPECT_EQ(p.prompt, "Once\nupon");

    // A missing prompt file ends the parse at once, with true.
    gpt_params q;
    std::vector<std::string> args2 = {"gpt", "-f", dir.file("none.txt"), "-t", "9"};
    auto argv2 = argv_of(args2);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(gpt_params_parse(int(args2.size()), argv2.data(), q));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to open file '" + dir.file("none.txt") + "'\n");
    // "-t 9" comes after the missing file and is never reached, so the thread count keeps its
    // default.
    EXPECT_NE(q.n_threads, 9);

    // A value that starts with a dash is not taken as an argument, so "-1" counts as missing.
    std::vector<std::string> args3 = {"gpt", "--seed", "-1"};
    auto argv3 = argv_of(args3);
    // Both bad command lines print the error and the usage text, then exit with code 0, not an
    // error code.
    EXPECT_EXIT(gpt_params_parse(3, argv3.data(), q), testing::ExitedWithCode(0),
                "error: --seed requires one argument.\nusage: gpt \\[options\\]");
    std::vector<std::string> args4 = {"gpt", "--bogus"};
    auto argv4 = argv_of(args4);
    EXPECT_EXIT(gpt_params_parse(2, argv4.data(), q), testing::ExitedWithCode(0),
                "error: unknown argument: --bogus\nusage: gpt");
}
