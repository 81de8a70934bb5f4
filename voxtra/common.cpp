// The transcriber's utility library.
#include "voxtra/common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Parses first and assigns only on success, so a value that is no number leaves the field at its
// default without a message. Fields that are not float are read as 32-bit integers.
template <typename T>
void set_number(const std::string &value, T &field)
{
    if constexpr (std::is_same_v<T, float>) {
        float v;
        if (to_float(value, v))
            field = v;
    } else {
        int32_t v;
        if (to_int(value, v))
            field = v;
    }
}

// Draws from the top-k/top-p candidates (ids and scaled logits).
gpt_vocab::id sample_candidates(std::vector<std::pair<double, gpt_vocab::id>> &logits_id, int top_k, double top_p,
                                std::mt19937 &rng)
{
    const int n = int(logits_id.size());
    if (n == 0)
        return 0;
    // Keeps at least one candidate and no more than there are, so a top_k of 0 or less ends up
    // picking the highest logit.
    top_k = std::clamp(top_k, 1, n);
    // Sorts just the best top_k to the front in descending order. The top-p cut below depends on
    // that order, since it keeps a prefix of the list.
    std::partial_sort(logits_id.begin(), logits_id.begin() + top_k, logits_id.end(),
                      [](const auto &a, const auto &b) { return a.first > b.first; });
    logits_id.resize(size_t(top_k));

    // Subtracting the largest logit before exp makes the largest term exactly 1 and so prevents
    // overflow; the quotients after normalising are the same.
    double maxl = -INFINITY;
    for (const auto &kv : logits_id)
        maxl = std::max(maxl, kv.first);
    std::vector<double> probs;
    probs.reserve(logits_id.size());
    double sum = 0.0;
    for (const auto &kv : logits_id) {
        const double p = exp(kv.first - maxl);
        probs.push_back(p);
        sum += p;
    }
    for (auto &p : probs)
        p /= sum;

    // Keeps the shortest prefix whose probability reaches top_p. With 0.5, 0.3, 0.2 and top_p 0.7
    // the sum reaches 0.8 at the second entry, so two stay and are rescaled to 0.625 and 0.375.
    // The candidate that crosses the limit is kept, so the list cannot become empty.
    if (top_p < 1.0f) {
        double cumsum = 0.0f;
        for (int i = 0; i < top_k; i++) {
            cumsum += probs[size_t(i)];
            if (cumsum >= top_p) {
                top_k = i + 1;
                probs.resize(size_t(top_k));
                logits_id.resize(size_t(top_k));
                break;
            }
        }
        cumsum = 1.0 / cumsum;
        for (auto &p : probs)
            p *= cumsum;
    }

    // The drawn index refers to probs, and probs and logits_id were cut to the same length above,
    // so it is valid for both.
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    return logits_id[size_t(dist(rng))].second;
}

// On a tie the lowest index wins. With fewer than two entries the answer is 0 and logits is not
// read.
gpt_vocab::id argmax(const float *logits, int n)
{
    if (n < 2)
        return 0;
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[i] > logits[best])
            best = i;
    return best;
}

} // namespace

// Accepts leading blanks and ignores whatever follows the digits, so "12abc" gives 12, and " 7"
// gives 7. Text without a number or outside 32 bits returns false and leaves `out` unchanged.
bool to_int(const std::string &s, int32_t &out)
{
    const char *p = s.c_str();
    char *end = nullptr;
    // strtol sets errno on overflow but never resets it, so an old value would look like a failure
    // here.
    errno = 0;
    const long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int32_t(v);
    return true;
}

// Works like to_int: trailing text is ignored and `out` is left unchanged on failure. Values too
// large for a float, such as "1e99", are refused.
bool to_float(const std::string &s, float &out)
{
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    const float v = strtof(p, &end);
    if (end == p || errno == ERANGE)
        return false;
    out = v;
    return true;
}

bool gpt_params_parse(int argc, char **argv, gpt_params &params)
{
    // get_next_arg moves i forward when it takes a value, so the loop does not see that value as
    // an option.
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-s" || arg == "--seed") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.seed);
        } else if (arg == "-t" || arg == "--threads") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_threads);
        } else if (arg == "-p" || arg == "--prompt") {
            params.prompt = get_next_arg(i, argc, argv, arg, params);
        } else if (arg == "-n" || arg == "--n_predict") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_predict);
        } else if (arg == "-np" || arg == "--n_parallel") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_parallel);
        } else if (arg == "--top_k") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.top_k);
        } else if (arg == "--top_p") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.top_p);
        } else if (arg == "--temp") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.temp);
        } else if (arg == "--repeat-last-n") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.repeat_last_n);
        } else if (arg == "--repeat-penalty") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.repeat_penalty);
        } else if (arg == "-b" || arg == "--batch_size") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_batch);
        } else if (arg == "-c" || arg == "--context") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_ctx);
        } else if (arg == "-ngl" || arg == "--gpu-layers" || arg == "--n-gpu-layers") {
            set_number(get_next_arg(i, argc, argv, arg, params), params.n_gpu_layers);
        } else if (arg == "--ignore-eos") {
            params.ignore_eos = true;
        } else if (arg == "-m" || arg == "--model") {
            params.model = get_next_arg(i, argc, argv, arg, params);
        } else if (arg == "-i" || arg == "--interactive") {
            params.interactive = true;
        } else if (arg == "-ip" || arg == "--interactive-port") {
            // Giving a port switches interactive mode on as well, with no need for -i.
            params.interactive = true;
            set_number(get_next_arg(i, argc, argv, arg, params), params.interactive_port);
        } else if (arg == "-h" || arg == "--help") {
            gpt_print_usage(argc, argv, params);
            exit(0);
        } else if (arg == "-f" || arg == "--file") {
            const std::string name = get_next_arg(i, argc, argv, arg, params);
            std::ifstream file(name, std::ios::binary);
            if (!file) {
                fprintf(stderr, "error: failed to open file '%s'\n", name.c_str());
                return true;
            }
            std::stringstream ss;
            ss << file.rdbuf();
            // The file is appended to a prompt given earlier, whereas a later -p replaces
            // everything collected so far.
            params.prompt += ss.str();
            // Removes one trailing newline, the one that editors put at the end of a file; further
            // ones stay part of the prompt.
            if (!params.prompt.empty() && params.prompt.back() == '\n')
                params.prompt.pop_back();
        } else if (arg == "-tt" || arg == "--token_test") {
            params.token_test = get_next_arg(i, argc, argv, arg, params);
        } else {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            gpt_print_usage(argc, argv, params);
            exit(0);
        }
    }
    return true;
}

// The figures come from params as they are at the time of the call, so options parsed earlier on
// the command line show through.
void gpt_print_usage(int /*argc*/, char **argv, const gpt_params &params)
{
    fprintf(stderr, "usage: %s [options]\n", argv[0]);
    fprintf(stderr, "\n");
    fprintf(stderr, "options:\n");
    fprintf(stderr, "  -h, --help            show this help message and exit\n");
    fprintf(stderr, "  -s SEED, --seed SEED  RNG seed (default: -1)\n");
    fprintf(stderr, "  -t N, --threads N     number of threads to use during computation (default: %d)\n", params.n_threads);
    fprintf(stderr, "  -p PROMPT, --prompt PROMPT\n");
    fprintf(stderr, "                        prompt to start generation with (default: random)\n");
    fprintf(stderr, "  -f FNAME, --file FNAME\n");
    fprintf(stderr, "                        load prompt from a file\n");
    fprintf(stderr, "  -tt TOKEN_TEST, --token_test TOKEN_TEST\n");
    fprintf(stderr, "                        test tokenization\n");
    fprintf(stderr, "  -n N, --n_predict N   number of tokens to predict (default: %d)\n", params.n_predict);
    fprintf(stderr, "  --top_k N             top-k sampling (default: %d)\n", params.top_k);
    fprintf(stderr, "  --top_p N             top-p sampling (default: %.1f)\n", double(params.top_p));
    fprintf(stderr, "  --temp N              temperature (default: %.1f)\n", double(params.temp));
    fprintf(stderr, "  --repeat-last-n N     last n tokens to consider for penalize (default: %d, 0 = disabled)\n", params.repeat_last_n);
    fprintf(stderr, "  --repeat-penalty N    penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)\n", double(params.repeat_penalty));
    fprintf(stderr, "  -b N, --batch_size N  batch size for prompt processing (default: %d)\n", params.n_batch);
    fprintf(stderr, "  -c N, --context N     context / KV cache size (default: %d)\n", params.n_ctx);
    fprintf(stderr, "  --ignore-eos          ignore EOS token during generation\n");
    fprintf(stderr, "  -ngl N, --gpu-layers N  number of layers to offload to GPU on supported models (default: %d)\n", params.n_gpu_layers);
    fprintf(stderr, "  -m FNAME, --model FNAME\n");
    fprintf(stderr, "                        model path (default: %s)\n", params.model.c_str());
    fprintf(stderr, "\n");
}

// Returns only with a value; otherwise it prints the usage and ends the process, so callers need
// no check. A next argument that begins with a dash counts as another option, which also rules out
// negative numbers.
std::string get_next_arg(int &i, int argc, char **argv, const std::string &flag, gpt_params &params)
{
    if (i + 1 < argc && argv[i + 1][0] != '-')
        return argv[++i];
    fprintf(stderr, "error: %s requires one argument.\n", flag.c_str());
    gpt_print_usage(argc, argv, params);
    exit(0);
}

std::string gpt_random_prompt(std::mt19937 &rng)
{
    static const char *const k_prompts[10] = {"So", "Once upon a time", "When", "The", "After",
                                              "If", "import", "He", "She", "They"};
    // The modulus must match the size of the list above.
    return k_prompts[rng() % 10];
}

// The pattern matches a run of blanks at either end and regex_replace removes both in one pass. It
// is static so that it is compiled once.
std::string trim(const std::string &s)
{
    static const std::regex e("^\\s+|\\s+$");
    return std::regex_replace(s, e, "");
}

std::string replace(const std::string &s, const std::string &from, const std::string &to)
{
    std::string result = s;
    if (from.empty())
        return result;
    size_t pos = 0;
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.length(), to);
        pos += to.length();
    }
    return result;
}

// Order matters: gpt_tokenize joins these tokens into one pattern, and where two match at the same
// place the earlier one wins. Add a longer token before a shorter one that it starts with.
void gpt_vocab::add_special_token(const std::string &token)
{
    special_tokens.push_back(token);
}

// Reads a vocabulary of names and integer ids. A file that cannot be opened ends the process; a
// file that does not start with a brace gives an empty map.
std::map<std::string, int32_t> json_parse(const std::string &fname)
{
    std::map<std::string, int32_t> result;
    std::string json;
    {
        std::ifstream ifs(fname, std::ios::binary);
        if (!ifs) {
            fprintf(stderr, "Failed to open %s\n", fname.c_str());
            exit(1);
        }
        std::stringstream ss;
        ss << ifs.rdbuf();
        json = ss.str();
    }
    if (json.empty() || json[0] != '{')
        return result;

    // A flat object of "key": value entries; anything between entries is skipped.
    const size_t n = json.size();
    size_t i = 1;
    // A quoted text from just after its opening quote; a backslash and the
    // character after it are copied as they stand.
    auto read_quoted = [&](size_t &p) {
        std::string s;
        while (p < n && json[p] != '"') {
            if (json[p] == '\\' && p + 1 < n) {
                s += json[p];
                s += json[p + 1];
                p += 2;
            } else {
                s += json[p++];
            }
        }
        // Steps over the closing quote, if the text did not end before it, so the caller goes on
        // right behind the string.
        if (p < n)
            ++p;
        return s;
    };
    auto skip_blanks = [&](size_t &p) {
        while (p < n && (json[p] == ' ' || json[p] == '\t' || json[p] == '\n' || json[p] == '\r'))
            ++p;
    };
    for (;;) {
        // Looks for the next opening quote, which passes over commas, blanks and the closing brace
        // alike.
        while (i < n && json[i] != '"')
            ++i;
        if (i >= n)
            break;
        ++i;
        std::string str_key = read_quoted(i);
        skip_blanks(i);
        ++i; // the colon
        skip_blanks(i);
        std::string str_val;
        if (i < n && json[i] == '"') {
            ++i;
            str_val = read_quoted(i);
        } else {
            // An unquoted value runs up to the comma or brace. Blanks it picks up do no harm,
            // since to_int skips leading ones and ignores trailing ones.
            while (i < n && json[i] != ',' && json[i] != '}')
                str_val += json[i++];
        }
        str_key = ::replace(str_key, "\\u0120", " ");
        str_key = ::replace(str_key, "\\u010a", "\n");
        str_key = ::replace(str_key, "\\\"", "\"");
        int32_t v;
        // Entries without an integer value are dropped, and of two entries with the same key the
        // later one counts.
        if (to_int(str_val, v))
            result[str_key] = v;
    }
    return result;
}

// Cuts text into words, numbers, symbol runs and blanks, with a single leading space kept on the
// word it precedes: "Hello world's" gives "Hello", " world" and "'s". In "a   b" two of the three
// spaces form a piece of their own and the third goes with "b".
void gpt_split_words(std::string str, std::vector<std::string> &words)
{
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    std::smatch m;
    while (std::regex_search(str, m, re)) {
        // The pattern has no capture groups, so a match holds one entry. Adding a group would push
        // its text as an extra word.
        for (const auto &x : m)
            words.push_back(x);
        str = m.suffix();
    }
}

// Works in two stages: the text is cut into words, with special tokens kept whole, and each word
// is then covered from left to right by the longest vocabulary entries that fit.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text)
{
    std::vector<std::string> words;
    if (!vocab.special_tokens.empty()) {
        static const std::regex re(R"([\[\\\^\$\.\|\?\*\+\(\)\{\}])");
        std::string special_tokens_subpattern;
        for (const auto &token : vocab.special_tokens) {
            if (!special_tokens_subpattern.empty())
                special_tokens_subpattern += "|";
            // Special tokens are literal text, so characters with a meaning in a pattern get a
            // backslash: "<|x|>" becomes "<\|x\|>".
            special_tokens_subpattern += std::regex_replace(token, re, R"(\$&)");
        }
        const std::regex re2(special_tokens_subpattern);
        std::smatch m;
        std::string str = text;
        while (std::regex_search(str, m, re2)) {
            // The text ahead of a special token is split as usual, while the token itself is added
            // as a single word and never cut up here.
            gpt_split_words(m.prefix(), words);
            words.push_back(m.str());
            str = m.suffix();
            if (m.length() == 0) // an empty special token matches everywhere
                break;
        }
        // What remains after the last special token, or the whole text when none was found.
        gpt_split_words(str, words);
    } else {
        gpt_split_words(text, words);
    }

    std::vector<gpt_vocab::id> tokens;
    for (const auto &word : words) {
        for (size_t i = 0; i < word.size();) {
            // Tries the longest piece first and shortens it byte by byte. With "low", "lo" and
            // "est" in the vocabulary, "lowest" gives "low" and then "est".
            for (size_t j = word.size() - 1; j >= i; j--) {
                const auto cand = word.substr(i, j - i + 1);
                const auto it = vocab.token_to_id.find(cand);
                if (it != vocab.token_to_id.end()) {
                    tokens.push_back(it->second);
                    i = j + 1;
                    break;
                }
                // A single byte without an entry is reported and skipped, adding no token. The
                // break also matters for the loop: at i = 0 the unsigned j would otherwise wrap
                // below zero and the condition would stay true.
                if (j == i) {
                    fprintf(stderr, "%s: unknown token '%s'\n", __func__, cand.c_str());
                    i++;
                    break;
                }
            }
        }
    }
    return tokens;
}

// Expects lines of the form "text => 1, 2, 3". Lines without the arrow are ignored, and a file
// that cannot be opened gives an empty map, the same as a file without tests.
std::map<std::string, std::vector<gpt_vocab::id>> extract_tests_from_file(const std::string &fpath_test)
{
    std::map<std::string, std::vector<gpt_vocab::id>> tests;
    if (fpath_test.empty()) {
        fprintf(stderr, "%s : No test file found.\n", __func__);
        return tests;
    }
    std::ifstream fin(fpath_test);
    std::string line;
    const std::string delimiter = " => ";
    while (std::getline(fin, line)) {
        if (line.size() < 4)
            continue;
        // Splits at the first arrow, so the text itself cannot contain one.
        const size_t delim_pos = line.find(delimiter);
        if (delim_pos == std::string::npos)
            continue;
        const std::string text = line.substr(0, delim_pos);
        std::stringstream ss(line.substr(delim_pos + delimiter.size()));
        std::vector<gpt_vocab::id> ids;
        std::string item;
        while (std::getline(ss, item, ',')) {
            int32_t v;
            // Blanks after the commas are accepted by to_int; an item that is no integer is left
            // out of the expected list.
            if (to_int(item, v))
                ids.push_back(v);
        }
        // A text that appears twice keeps the ids of its later line.
        tests[text] = ids;
    }
    return tests;
}

void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &fpath_test)
{
    const auto tests = extract_tests_from_file(fpath_test);
    size_t n_fails = 0;
    for (const auto &test : tests) {
        const std::vector<gpt_vocab::id> tokens = gpt_tokenize(vocab, test.first);
        // The token lists must agree in length and order; a mismatch is printed with both lists
        // side by side and does not stop the remaining tests.
        if (tokens != test.second) {
            n_fails++;
            fprintf(stderr, "%s : failed test: '%s'\n", __func__, test.first.c_str());
            fprintf(stderr, "%s : tokens in hf:   ", __func__);
            for (const auto &t : test.second)
                fprintf(stderr, "%s(%d), ", vocab.id_to_token[t].c_str(), t);
            fprintf(stderr, "\n");
            fprintf(stderr, "%s : tokens in ggml: ", __func__);
            for (const auto &t : tokens)
                fprintf(stderr, "%s(%d), ", vocab.id_to_token[t].c_str(), t);
            fprintf(stderr, "\n");
        }
    }
    fprintf(stderr, "%s : %zu tests failed out of %zu tests.\n", __func__, n_fails, tests.size());
}

// Replaces the forward map and fills the reverse one from it. A file that cannot be opened ends
// the process inside json_parse, so there is no failure to report here.
bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab)
{
    printf("%s: loading vocab from '%s'\n", __func__, fname.c_str());
    vocab.token_to_id = ::json_parse(fname);
    // If two names share an id, the reverse map keeps the one that sorts last.
    for (const auto &kv : vocab.token_to_id)
        vocab.id_to_token[kv.second] = kv.first;
    printf("%s: vocab size = %d\n", __func__, int(vocab.token_to_id.size()));
    return true;
}

gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, const float *logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng)
{
    // The vocabulary decides how many logits are read, so `logits` must hold at least that many
    // values, and position i is taken as token id i.
    const int n_logits = int(vocab.id_to_token.size());
    // A temperature of zero or below means the plain best token, without touching rng. It also
    // keeps the division below from dividing by zero.
    if (temp <= 0)
        return argmax(logits, n_logits);
    std::vector<std::pair<double, gpt_vocab::id>> logits_id;
    logits_id.reserve(size_t(n_logits));
    // Dividing by the temperature before the softmax sharpens the choice below 1 and flattens it
    // above: 0.5 doubles the gaps between logits.
    const double scale = 1.0 / temp;
    for (int i = 0; i < n_logits; ++i)
        logits_id.push_back({logits[i] * scale, i});
    return sample_candidates(logits_id, top_k, top_p, rng);
}

gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, const float *logits,
                                            const int32_t *last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 &rng)
{
    const int n_logits = int(vocab.id_to_token.size());
    // This path returns before the penalty is applied, so repeat_penalty has no effect at such
    // temperatures.
    if (temp <= 0)
        return argmax(logits, n_logits);

    // The last repeat_last_n tokens, no more than the list holds.
    const size_t window = repeat_last_n > 0 ? std::min(size_t(repeat_last_n), last_n_tokens_data_size) : 0;
    // Points at the tail of the list: with 5 tokens and repeat_last_n = 3 the window starts at
    // index 2.
    const int32_t *window_begin = last_n_tokens_data + (last_n_tokens_data_size - window);
    const int32_t *window_end = last_n_tokens_data + last_n_tokens_data_size;

    std::vector<std::pair<double, gpt_vocab::id>> logits_id;
    logits_id.reserve(size_t(n_logits));
    const double scale = 1.0 / temp;
    for (int i = 0; i < n_logits; ++i) {
        double l = logits[i] * scale;
        // The sign decides the operation so that a penalty above 1 lowers the score in both cases:
        // with 1.2, 2.4 drops to 2.0 and -2.0 drops to -2.4. Dividing a negative score would raise
        // it instead. A token is penalised once, however often it occurs in the window.
        if (window > 0 && std::find(window_begin, window_end, i) != window_end)
            l = l < 0.0 ? l * repeat_penalty : l / repeat_penalty;
        logits_id.push_back({l, i});
    }
    return sample_candidates(logits_id, top_k, top_p, rng);
}

// Filters in place and keeps the first sample as it is. Signals with fewer than two samples are
// left alone.
void high_pass_filter(std::vector<float> &data, float cutoff, float sample_rate)
{
    if (data.size() < 2)
        return;
    const float rc = 1.0f / (2.0f * float(M_PI) * cutoff);
    const float dt = 1.0f / sample_rate;
    const float alpha = dt / (rc + dt);
    float y = data[0];
    float prev = data[0];
    for (size_t i = 1; i < data.size(); i++) {
        const float x = data[i];
        y = alpha * (y + x - prev);
        // Remembers the unfiltered sample before data[i] is overwritten, because the next step
        // needs the difference between inputs, not outputs.
        prev = x;
        data[i] = y;
    }
}

// Answers true when the last last_ms milliseconds are quiet compared with the whole buffer, as
// after someone stops speaking. A buffer no longer than that stretch gives false, there being
// nothing to compare with.
bool vad_simple(std::vector<float> &pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose)
{
    const int n_samples = int(pcmf32.size());
    // The product is formed in 64 bits before the division: 16000 Hz and 1000 ms give 16000
    // samples.
    const int n_samples_last = int(int64_t(sample_rate) * last_ms / 1000);
    if (n_samples_last >= n_samples)
        return false;
    // Changes the caller's samples, so a second call on the same buffer filters them again. A
    // threshold of 0 or less leaves them as they are.
    if (freq_thold > 0.0f)
        high_pass_filter(pcmf32, freq_thold, float(sample_rate));

    float energy_all = 0.0f;
    float energy_last = 0.0f;
    for (int i = 0; i < n_samples; i++) {
        energy_all += fabsf(pcmf32[size_t(i)]);
        if (i >= n_samples - n_samples_last)
            energy_last += fabsf(pcmf32[size_t(i)]);
    }
    energy_all /= float(n_samples);
    // With a stretch of zero samples the sum is already 0, and the division is skipped.
    if (n_samples_last > 0)
        energy_last /= float(n_samples_last);

    if (verbose)
        fprintf(stderr, "%s: energy_all: %f, energy_last: %f, vad_thold: %f, freq_thold: %f\n", __func__,
                double(energy_all), double(energy_last), double(vad_thold), double(freq_thold));
    // With a mean level of 0.10, a tail of 0.05 and a threshold of 0.6 the test is 0.05 <= 0.06
    // and gives true. A fully silent buffer also gives true, as both sides are 0.
    return energy_last <= vad_thold * energy_all;
}

// Levenshtein distance scaled by the longer length, so equal texts give 1: "cat" and "cut" differ
// by one edit and give 1 - 1/3, about 0.67. The comparison is by byte and case counts.
float similarity(const std::string &s0, const std::string &s1)
{
    const size_t len0 = s0.size() + 1;
    const size_t len1 = s1.size() + 1;
    std::vector<int> col(len1, 0);
    std::vector<int> prev_col(len1, 0);
    for (size_t i = 0; i < len1; i++)
        prev_col[i] = int(i);
    // Two rows are enough, since a cell needs only its left neighbour and the row before. The pass
    // for i = 0 reproduces the starting row 0, 1, 2 and so on, and the i > 0 test keeps it from
    // reading in front of s0.
    for (size_t i = 0; i < len0; i++) {
        col[0] = int(i);
        for (size_t j = 1; j < len1; j++)
            col[j] = std::min(std::min(1 + col[j - 1], 1 + prev_col[j]),
                              prev_col[j - 1] + (i > 0 && s0[i - 1] == s1[j - 1] ? 0 : 1));
        // After the swap the finished row is in prev_col, which is why the result is read from
        // there once the loop ends.
        col.swap(prev_col);
    }
    const float dist = float(prev_col[len1 - 1]);
    return 1.0f - (dist / float(std::max(s0.size(), s1.size())));
}

bool is_file_exist(const std::string &fname)
{
    // Tests by opening the file for reading, so one that exists but may not be read counts as
    // absent.
    std::ifstream f(fname.c_str());
    return f.good();
}
