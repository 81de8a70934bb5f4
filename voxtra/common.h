// The transcriber's utility library: the file-existence test the driver
// uses, and text-generation and audio helpers (option record and parser,
// vocabulary, greedy tokenizer and its self-test, samplers, a simple
// voice-activity check, a high-pass filter, string helpers).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct gpt_params {
    int32_t seed = -1;
    int32_t n_threads = std::min(4, int32_t(std::thread::hardware_concurrency()));
    int32_t n_predict = 200;
    int32_t n_parallel = 1;
    int32_t n_batch = 8;
    int32_t n_ctx = 2048;
    int32_t n_gpu_layers = 0;
    bool ignore_eos = false;
    int32_t top_k = 40;
    float top_p = 0.9f;
    float temp = 0.9f;
    int32_t repeat_last_n = 64;
    float repeat_penalty = 1.00f;
    std::string model = "models/gpt-2-117M/ggml-model.bin";
    std::string prompt;
    std::string token_test;
    bool interactive = false;
    int32_t interactive_port = -1;
};

bool gpt_params_parse(int argc, char **argv, gpt_params &params);
void gpt_print_usage(int argc, char **argv, const gpt_params &params);
std::string get_next_arg(int &i, int argc, char **argv, const std::string &flag, gpt_params &params);
std::string gpt_random_prompt(std::mt19937 &rng);

std::string trim(const std::string &s);
std::string replace(const std::string &s, const std::string &from, const std::string &to);

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;
    std::vector<std::string> special_tokens;

    void add_special_token(const std::string &token);
};

// A flat JSON object of integer values; exits with status 1 when the file
// cannot be opened.
std::map<std::string, int32_t> json_parse(const std::string &fname);

void gpt_split_words(std::string str, std::vector<std::string> &words);
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text);
std::map<std::string, std::vector<gpt_vocab::id>> extract_tests_from_file(const std::string &fpath_test);
void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &fpath_test);
bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab);

// Samplers over the first size-of-vocabulary logits. top_k is limited to
// that size; an empty vocabulary gives 0; a temperature of 0 or less
// gives the largest logit.
gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, const float *logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng);
gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, const float *logits,
                                            const int32_t *last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 &rng);

// True when the last `last_ms` of the samples are quiet next to the whole.
bool vad_simple(std::vector<float> &pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose);
void high_pass_filter(std::vector<float> &data, float cutoff, float sample_rate);

// 1 - edit distance / longer length (NaN for two empty texts).
float similarity(const std::string &s0, const std::string &s1);

bool is_file_exist(const std::string &fname);

// Number conversion: leading blanks, a sign and digits (for floats also a
// fraction and an exponent); text after the number is ignored. False, with
// `out` unchanged, when there is no number or it is out of range.
bool to_int(const std::string &s, int32_t &out);
bool to_float(const std::string &s, float &out);
