// voxtra: the options record and its parser, the console printer, the
// transcript writers, and the small view of a finished transcription that
// the printer and the writers read, and the driver's entry (cli.cpp).
#pragma once

#include "voxtra/grammar-parser.h"

#include <whisper.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// ---- options (cli_params.cpp)

struct whisper_params {
    int32_t threads = std::min(4, int32_t(std::thread::hardware_concurrency()));
    int32_t processors = 1;
    int32_t offset_t = 0;
    int32_t offset_n = 0;
    int32_t duration = 0;
    int32_t progress_step = 5;
    int32_t max_context = -1;
    int32_t max_len = 0;
    int32_t best_of = 5;   // the driver takes libwhisper's default
    int32_t beam_size = 5; // the driver takes libwhisper's default
    int32_t audio_ctx = 0;

    float word_thold = 0.01f;
    float entropy_thold = 2.40f;
    float logprob_thold = -1.00f;
    float no_speech_thold = 0.6f;
    float grammar_penalty = 100.0f;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;

    bool debug_mode = false;
    bool translate = false;
    bool detect_language = false;
    bool diarize = false;
    bool tinydiarize = false;
    bool split_on_word = false;
    bool no_fallback = false;
    bool out_txt = false;
    bool out_vtt = false;
    bool out_srt = false;
    bool out_words = false;
    bool out_csv = false;
    bool out_json = false;
    bool out_json_full = false;
    bool out_lrc = false;
    bool no_prints = false;
    bool print_special = false;
    bool print_colors = false;
    bool print_confidence = false;
    bool print_progress = false;
    bool no_timestamps = false;
    bool log_score = false;
    bool use_gpu = true;
    bool flash_attn = true;
    bool suppress_nst = false;
    bool carry_initial_prompt = false;

    std::string language = "en";
    std::string prompt;
    std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";
    std::string model = "models/ggml-base.en.bin";
    std::string grammar;
    std::string grammar_rule;
    std::string speaker_turn_text = " [SPEAKER_TURN]";
    std::string suppress_regex;
    std::string ov_e_device = "CPU";
    std::string dtw;

    std::vector<std::string> inputs;
    std::vector<std::string> output_names;

    vd::grammar_parse_state parsed_grammar;

    bool vad = false;
    std::string vad_model;
    float vad_threshold = 0.5f;
    int vad_min_speech_duration_ms = 250;
    int vad_min_silence_duration_ms = 100;
    float vad_max_speech_duration_s = FLT_MAX;
    int vad_speech_pad_ms = 30;
    float vad_samples_overlap = 0.1f;
};

// Parses every argument after the program name. Ends the process with
// status 0 after -h, an unknown argument, a missing value or a number that
// does not parse.
void whisper_params_parse(int argc, char **argv, whisper_params &params);
void whisper_print_usage(int argc, char **argv, const whisper_params &params);
[[noreturn]] void requires_value_error(const std::string &arg);

// The argument vector of a response file: `program`, then one argument per
// line (a CR before the LF belongs to the line ending). False when the file
// cannot be opened.
bool read_response_file(const std::string &path, const std::string &program, std::vector<std::string> &args);

// The alignment-heads preset of a DTW name, or -1 for an unknown name.
int dtw_preset_of(const std::string &name);

struct dtw_preset_info {
    const char *name;
    int preset;
    int text_layers, text_heads; // of the model the preset is made for
};
// Null for an unknown name.
const dtw_preset_info *dtw_preset_find(const std::string &name);

// ---- a finished (or growing) transcription, as the printer and writers see it

class TranscriptView {
public:
    virtual ~TranscriptView() = default;
    virtual int n_segments() const = 0;
    virtual int64_t segment_t0(int i) const = 0;
    virtual int64_t segment_t1(int i) const = 0;
    virtual const char *segment_text(int i) const = 0;
    virtual bool speaker_turn_next(int i) const = 0;
    virtual int n_tokens(int i) const = 0;
    virtual const char *token_text(int i, int j) const = 0;
    virtual float token_p(int i, int j) const = 0;
    // Id, probability, DTW time; t0/t1 on the input's own timeline.
    virtual whisper_token_data token_data(int i, int j) const = 0;
    virtual whisper_token token_eot() const = 0;
    virtual const char *token_to_str(whisper_token id) const = 0;
    // The detected or given language; null when the library has none.
    virtual const char *lang_str() const = 0;
    virtual const char *system_info() const = 0;

    struct ModelInfo {
        std::string type;
        bool multilingual = false;
        int vocab = 0, audio_ctx = 0, audio_state = 0, audio_head = 0, audio_layer = 0;
        int text_ctx = 0, text_state = 0, text_head = 0, text_layer = 0, mels = 0, ftype = 0;
    };
    virtual ModelInfo model_info() const = 0;
};

// The view over a libwhisper context.
class WhisperTranscript final : public TranscriptView {
public:
    explicit WhisperTranscript(whisper_context *ctx) : ctx_(ctx) {}
    int n_segments() const override;
    int64_t segment_t0(int i) const override;
    int64_t segment_t1(int i) const override;
    const char *segment_text(int i) const override;
    bool speaker_turn_next(int i) const override;
    int n_tokens(int i) const override;
    const char *token_text(int i, int j) const override;
    float token_p(int i, int j) const override;
    whisper_token_data token_data(int i, int j) const override;
    whisper_token token_eot() const override;
    const char *token_to_str(whisper_token id) const override;
    const char *lang_str() const override;
    const char *system_info() const override;
    ModelInfo model_info() const override;

private:
    whisper_context *ctx_;
};

// ---- console printing (cli_print.cpp)

using pcm_channels = std::vector<std::vector<float>>;

extern const std::vector<std::string> k_colors;
extern const std::vector<std::string> k_styles;

struct callback_user_data {
    const whisper_params *params = nullptr;
    const pcm_channels *stereo = nullptr;
    int progress_prev = 0;
    // Segments already printed: the library's count of new segments is not
    // reliable with token-level timestamps, so printing goes from here.
    int n_printed = 0;
};

std::string set_xterm256_foreground(int r, int g, int b);
std::string estimate_diarization_speaker(const pcm_channels &pcmf32s, int64_t t0, int64_t t1, bool id_only = false);

// Prints the segments from ud.n_printed up to the view's count to `out`.
void print_new_segments(const TranscriptView &view, callback_user_data &ud, FILE *out);
void whisper_print_segment_callback(whisper_context *ctx, whisper_state *state, int n_new, void *user_data);
void whisper_print_progress_callback(whisper_context *ctx, whisper_state *state, int progress, void *user_data);
void cb_log_disable(enum ggml_log_level level, const char *text, void *user_data);

// ---- writers (cli_writers.cpp)

// One output base per input; "-" sends one format to the console.
class fout_factory {
public:
    explicit fout_factory(const std::string &base)
        : path(base), base_length(base.size()), is_stdout(base == "-"), out_stream(nullptr)
    {
    }
    // True when the writer named `writer` may write to out_stream.
    bool open(const char *ext, const char *writer);

    std::string path;
    size_t base_length;
    bool is_stdout;
    bool used_stdout = false;
    std::ofstream file;
    std::ostream out_stream;
};

// A JSON string body: quotes, backslashes and control characters escaped,
// invalid UTF-8 replaced by U+FFFD; null gives "".
std::string escape_double_quotes_and_backslashes(const char *str);
void replace_all(std::string &s, const std::string &search, const std::string &replace);
// One single-quoted shell word.
std::string shell_quote(const std::string &s);
// WebVTT cue text: "&", "<" and ">" as character references, so that a
// transcript reads as text and never as cue markup; null gives "".
std::string vtt_escape(const char *text);

void output_txt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_vtt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_srt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_csv(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_lrc(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_score(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
void output_json(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s);
// The karaoke script; false (nothing written) when the font cannot be read.
bool output_wts(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s,
                const std::string &fname_inp, float t_sec, const std::string &fname_out);

// ---- the driver (cli.cpp)

// Runs voxtra on its command line; returns the process's exit status.
int voxtra_main(int argc, char **argv);
