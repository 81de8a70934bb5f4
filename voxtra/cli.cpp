// voxtra's main flow (voxtra_main): transcribes or translates audio files
// with libwhisper, prints the segments as they come and writes the
// transcripts the options ask for.
#include "voxtra/cli.h"

#include "voxtra/common-whisper.h"
#include "voxtra/common.h"
#include "voxtra/grammar-parser.h"

#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Nothing sets these: the encoder always runs and nothing aborts.
bool is_aborted[2] = {false, false};

bool encoder_begin_callback(whisper_context *, whisper_state *, void *user_data)
{
    return !*static_cast<bool *>(user_data);
}

bool abort_callback(void *user_data) { return *static_cast<bool *>(user_data); }

// The run went through, but an input could not be read or a transcript
// could not be written: the other inputs and outputs were still done.
constexpr int k_status_incomplete = 5;

// Runs one writer when its option is set and its output opened. False when
// the transcript was asked for but not written: the file did not open, the
// writer gave up (it returns false), or writing or closing the file failed.
// A second format refused by the console is not counted: that refusal is
// the console's rule and is warned about.
template <typename Fn>
bool write_output(bool enabled, fout_factory &fout, const char *ext, const char *name, Fn &&fn)
{
    if (!enabled)
        return true;
    if (!fout.open(ext, name))
        return fout.is_stdout;
    bool ok = true;
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, std::ostream &>>)
        fn(fout.out_stream);
    else
        ok = fn(fout.out_stream);
    fout.out_stream.flush();
    bool written = !fout.out_stream.fail();
    if (fout.file.is_open()) {
        fout.file.close();
        written = written && !fout.file.fail();
    }
    if (!written)
        fprintf(stderr, "error: failed to write '%s'\n", fout.path.c_str());
    return ok && written;
}

// The grammar rule to start from (--grammar-rule) in the parsed grammar;
// without such a rule, a warning and sampling without the grammar.
// `grammar_rules` holds the rule list the parameters point to.
void set_grammar_rule(const whisper_params &params, whisper_full_params &wparams,
                      std::vector<const whisper_grammar_element *> &grammar_rules)
{
    const auto &g = params.parsed_grammar;
    const auto it = g.symbol_table.find(params.grammar_rule);
    // A name that is only referenced has no rule to start from.
    if (it == g.symbol_table.end() || it->second >= g.rule_table.size() || g.rule_table[it->second].empty()) {
        fprintf(stderr, "%s: warning: grammar rule '%s' not found - skipping grammar sampling\n", "main",
                params.grammar_rule.c_str());
    } else {
        grammar_rules = g.c_rules();
        wparams.grammar_rules = grammar_rules.data();
        wparams.n_grammar_rules = grammar_rules.size();
        wparams.i_start_rule = it->second;
        wparams.grammar_penalty = params.grammar_penalty;
    }
}

// The library's parameters for one input: the decoding settings from the
// options, the segment, progress and abort callbacks, the grammar and the
// voice-activity detection. `grammar_rules` holds the rule list the
// parameters point to.
whisper_full_params make_full_params(const whisper_params &params, whisper_new_segment_callback segment_callback,
                                     callback_user_data &user_data,
                                     std::vector<const whisper_grammar_element *> &grammar_rules)
{
    whisper_full_params wparams = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    const bool use_grammar = !params.parsed_grammar.rule_table.empty() && !params.grammar_rule.empty();
    wparams.strategy = (use_grammar || params.beam_size > 1) ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
    wparams.print_realtime = false;
    wparams.print_progress = params.print_progress;
    wparams.print_timestamps = !params.no_timestamps;
    wparams.print_special = params.print_special;
    wparams.translate = params.translate;
    wparams.language = params.language.c_str();
    wparams.detect_language = params.detect_language;
    wparams.n_threads = params.threads;
    wparams.n_max_text_ctx = params.max_context >= 0 ? params.max_context : wparams.n_max_text_ctx;
    wparams.offset_ms = params.offset_t;
    wparams.duration_ms = params.duration;
    wparams.token_timestamps = params.out_words || params.max_len > 0 || params.out_json_full;
    wparams.thold_pt = params.word_thold;
    wparams.max_len = params.out_words && params.max_len == 0 ? 60 : params.max_len;
    wparams.split_on_word = params.split_on_word;
    wparams.audio_ctx = params.audio_ctx;
    wparams.debug_mode = params.debug_mode;
    wparams.tdrz_enable = params.tinydiarize;
    wparams.suppress_regex = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wparams.initial_prompt = params.prompt.c_str();
    wparams.carry_initial_prompt = params.carry_initial_prompt;
    wparams.no_timestamps = params.no_timestamps;
    wparams.suppress_nst = params.suppress_nst;
    wparams.greedy.best_of = params.best_of;
    // A beam of 0 crashes the library.
    wparams.beam_search.beam_size = std::max(1, params.beam_size);
    wparams.temperature = params.temperature;
    wparams.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;
    wparams.entropy_thold = params.entropy_thold;
    wparams.logprob_thold = params.logprob_thold;
    wparams.no_speech_thold = params.no_speech_thold;

    wparams.new_segment_callback = segment_callback;
    wparams.new_segment_callback_user_data = &user_data;
    if (wparams.print_progress) {
        wparams.progress_callback = whisper_print_progress_callback;
        wparams.progress_callback_user_data = &user_data;
    }
    wparams.encoder_begin_callback = encoder_begin_callback;
    wparams.encoder_begin_callback_user_data = &is_aborted[0];
    wparams.abort_callback = abort_callback;
    wparams.abort_callback_user_data = &is_aborted[1];

    if (use_grammar)
        set_grammar_rule(params, wparams, grammar_rules);

    wparams.vad = params.vad;
    wparams.vad_model_path = params.vad_model.c_str();
    wparams.vad_params.threshold = params.vad_threshold;
    wparams.vad_params.min_speech_duration_ms = params.vad_min_speech_duration_ms;
    wparams.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    wparams.vad_params.max_speech_duration_s = params.vad_max_speech_duration_s;
    wparams.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    wparams.vad_params.samples_overlap = params.vad_samples_overlap;
    return wparams;
}

// A response file as the only argument stands for the whole command line:
// argc and argv then point into args and argv_store. False, with the
// message printed, when the file cannot be read.
bool expand_response_file(int &argc, char **&argv, std::vector<std::string> &args,
                          std::vector<char *> &argv_store)
{
    if (argc != 2 || argv[1][0] != '@')
        return true;
    const std::string name = argv[1] + 1;
    if (!read_response_file(name, argv[0], args)) {
        fprintf(stderr, "error: response file '%s' not found\n", name.c_str());
        return false;
    }
    for (auto &a : args)
        argv_store.push_back(a.data());
    argv_store.push_back(nullptr);
    argc = int(args.size());
    argv = argv_store.data();
    return true;
}

// Drops the inputs that are not there (standard input, "-", always is),
// each with a message. True when one was dropped.
bool drop_missing_inputs(whisper_params &params)
{
    bool dropped = false;
    std::vector<std::string> found;
    for (const auto &in : params.inputs) {
        if (in != "-" && !is_file_exist(in)) {
            fprintf(stderr, "error: input file not found '%s'\n", in.c_str());
            dropped = true;
            continue;
        }
        found.push_back(in);
    }
    params.inputs.swap(found);
    return dropped;
}

// The context parameters: GPU and flash attention, and for --dtw the
// alignment-head preset, checked against the model's shape. False, with
// the message printed, when the preset is unknown or does not fit.
bool make_context_params(whisper_params &params, whisper_context_params &cparams)
{
    cparams = whisper_context_default_params();
    cparams.use_gpu = params.use_gpu;
    cparams.flash_attn = params.flash_attn;
    if (!params.dtw.empty()) {
        const int preset = dtw_preset_of(params.dtw);
        if (preset < 0) {
            fprintf(stderr, "error: unknown DTW preset '%s'\n", params.dtw.c_str());
            return false;
        }
        cparams.dtw_token_timestamps = true;
        cparams.dtw_aheads_preset = whisper_alignment_heads_preset(preset);
        if (cparams.flash_attn) {
            fprintf(stderr, "warning: token-level timestamps (--dtw) need flash attention off; disabling it\n");
            cparams.flash_attn = false;
            params.flash_attn = false;
        }
    }

    if (cparams.dtw_token_timestamps) {
        // The library fails badly (it frees memory it never allocated) when
        // the preset's alignment heads lie outside the model, so the model's
        // shape is checked first.
        const dtw_preset_info *info = dtw_preset_find(params.dtw);
        whisper_context_params probe_params = cparams;
        probe_params.dtw_token_timestamps = false;
        probe_params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
        whisper_context *probe = whisper_init_from_file_with_params_no_state(params.model.c_str(), probe_params);
        const bool fits = probe && whisper_model_n_text_layer(probe) >= info->text_layers &&
                          whisper_model_n_text_head(probe) >= info->text_heads;
        if (probe && !fits)
            fprintf(stderr, "error: DTW preset '%s' needs a model with %d text layers and %d heads\n", info->name,
                    info->text_layers, info->text_heads);
        if (probe)
            whisper_free(probe);
        if (!fits) {
            fprintf(stderr, "error: failed to initialize whisper context\n");
            return false;
        }
    }
    return true;
}

// Writes the transcripts the options ask for. False when one of them could
// not be written.
bool write_transcripts(const whisper_params &params, fout_factory &fout, const WhisperTranscript &view,
                       const std::string &fname_inp, const std::vector<float> &pcmf32,
                       const pcm_channels &pcmf32s)
{
    bool all_written = true;
    all_written &= write_output(params.out_txt, fout, ".txt", "output_txt",
                                [&](std::ostream &os) { output_txt(os, view, params, pcmf32s); });
    all_written &= write_output(params.out_vtt, fout, ".vtt", "output_vtt",
                                [&](std::ostream &os) { output_vtt(os, view, params, pcmf32s); });
    all_written &= write_output(params.out_srt, fout, ".srt", "output_srt",
                                [&](std::ostream &os) { output_srt(os, view, params, pcmf32s); });
    all_written &= write_output(params.out_words, fout, ".wts", "output_wts", [&](std::ostream &os) {
        return output_wts(os, view, params, pcmf32s, fname_inp,
                          float(pcmf32.size() + 1000) / WHISPER_AUDIO_RATE, fout.path);
    });
    all_written &= write_output(params.out_csv, fout, ".csv", "output_csv",
                                [&](std::ostream &os) { output_csv(os, view, params, pcmf32s); });
    all_written &= write_output(params.out_json, fout, ".json", "output_json",
                                [&](std::ostream &os) { output_json(os, view, params, pcmf32s); });
    all_written &= write_output(params.out_lrc, fout, ".lrc", "output_lrc",
                                [&](std::ostream &os) { output_lrc(os, view, params, pcmf32s); });
    all_written &= write_output(params.log_score, fout, ".score.txt", "output_score",
                                [&](std::ostream &os) { output_score(os, view, params, pcmf32s); });
    return all_written;
}

} // namespace

int voxtra_main(int argc, char **argv)
{
    whisper_params params;
    {
        const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        const whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        params.best_of = greedy.greedy.best_of;
        params.beam_size = beam.beam_search.beam_size;
    }

    std::vector<std::string> response_args;
    std::vector<char *> response_argv;
    if (!expand_response_file(argc, argv, response_args, response_argv))
        return 1;
    whisper_params_parse(argc, argv, params);

    // The library cannot run with fewer than one thread or processor, nor
    // with more threads than ggml has room for (it overruns memory).
    params.threads = std::clamp(params.threads, 1, GGML_MAX_N_THREADS);
    params.processors = std::max(1, params.processors);

    // Set when an input is skipped or a transcript is not written; the run
    // goes on and ends with k_status_incomplete.
    bool incomplete = drop_missing_inputs(params);
    if (params.inputs.empty()) {
        fprintf(stderr, "error: no input files specified\n");
        whisper_print_usage(argc, argv, params);
        return 2;
    }
    if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
        fprintf(stderr, "error: unknown language '%s'\n", params.language.c_str());
        whisper_print_usage(argc, argv, params);
        exit(0);
    }
    if (params.diarize && params.tinydiarize) {
        fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
        whisper_print_usage(argc, argv, params);
        exit(0);
    }
    if (!params.suppress_regex.empty()) {
        try {
            std::regex check(params.suppress_regex);
        } catch (const std::regex_error &) {
            fprintf(stderr, "error: invalid regular expression '%s' for --suppress-regex\n",
                    params.suppress_regex.c_str());
            whisper_print_usage(argc, argv, params);
            exit(0);
        }
    }

    if (params.no_prints)
        whisper_log_set(cb_log_disable, nullptr);
    // Loaded after the log switch so that -np silences the loader too.
    ggml_backend_load_all();

    whisper_context_params cparams;
    if (!make_context_params(params, cparams))
        return 3;

    whisper_context *ctx = whisper_init_from_file_with_params(params.model.c_str(), cparams);
    if (ctx == nullptr) {
        fprintf(stderr, "error: failed to initialize whisper context\n");
        return 3;
    }
    whisper_ctx_init_openvino_encoder(ctx, nullptr, params.ov_e_device.c_str(), nullptr);

    if (!params.grammar.empty()) {
        auto &grammar = params.parsed_grammar;
        if (is_file_exist(params.grammar)) {
            std::ifstream file(params.grammar, std::ios::binary);
            std::stringstream ss;
            ss << file.rdbuf();
            grammar = vd::parse_grammar(ss.str().c_str());
        } else {
            grammar = vd::parse_grammar(params.grammar.c_str());
        }
        if (grammar.rule_table.empty()) {
            fprintf(stderr, "error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
            whisper_free(ctx);
            return 4;
        }
        fprintf(stderr, "%s: grammar:\n", __func__);
        vd::print_grammar(stderr, grammar);
        fprintf(stderr, "\n");
    }

    for (size_t f = 0; f < params.inputs.size(); ++f) {
        const std::string fname_inp = params.inputs[f];
        const std::string fname_out =
            f < params.output_names.size() && !params.output_names[f].empty() ? params.output_names[f] : fname_inp;
        fout_factory fout(fname_out);

        const whisper_new_segment_callback segment_callback =
            fname_out == "-" ? nullptr : whisper_print_segment_callback;
        if (!segment_callback)
            params.print_progress = false;

        std::vector<float> pcmf32;
        pcm_channels pcmf32s;
        if (!::read_audio_data(fname_inp, pcmf32, pcmf32s, params.diarize)) {
            fprintf(stderr, "error: failed to read audio file '%s'\n", fname_inp.c_str());
            incomplete = true;
            continue;
        }

        if (!whisper_is_multilingual(ctx)) {
            if (params.language != "en" || params.translate) {
                params.language = "en";
                params.translate = false;
                fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                        __func__);
            }
        }
        if (params.detect_language)
            params.language = "auto";

        if (!params.no_prints) {
            fprintf(stderr, "\n");
            fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", params.threads * params.processors,
                    int(std::thread::hardware_concurrency()), whisper_print_system_info());
            fprintf(stderr, "\n");
            fprintf(stderr,
                    "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
                    "lang = %s, task = %s, %stimestamps = %d ...\n",
                    __func__, fname_inp.c_str(), int(pcmf32.size()), double(pcmf32.size()) / WHISPER_AUDIO_RATE,
                    params.threads, params.processors, params.beam_size, params.best_of, params.language.c_str(),
                    params.translate ? "translate" : "transcribe", params.tinydiarize ? "tdrz = 1, " : "",
                    params.no_timestamps ? 0 : 1);
            if (params.print_colors)
                fprintf(stderr, "%s: color scheme: red (low confidence), yellow (medium), green (high confidence)\n",
                        __func__);
            else if (params.print_confidence)
                fprintf(stderr,
                        "%s: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n",
                        __func__);
            fprintf(stderr, "\n");
        }

        callback_user_data user_data;
        user_data.params = &params;
        user_data.stereo = &pcmf32s;
        std::vector<const whisper_grammar_element *> grammar_rules;
        const whisper_full_params wparams = make_full_params(params, segment_callback, user_data, grammar_rules);

        int rc;
        try {
            rc = whisper_full_parallel(ctx, wparams, pcmf32.data(), int(pcmf32.size()), params.processors);
        } catch (const std::exception &) {
            // Some malformed models load but make the library throw.
            rc = -1;
        }
        if (rc != 0) {
            fprintf(stderr, "%s: failed to process audio\n", argv[0]);
            whisper_free(ctx);
            return 10;
        }
        WhisperTranscript view(ctx);
        // Segments the callback was not told about.
        if (segment_callback)
            print_new_segments(view, user_data, stdout);

        if (!write_transcripts(params, fout, view, fname_inp, pcmf32, pcmf32s))
            incomplete = true;

        if (fout.is_stdout && !fout.used_stdout)
            fprintf(stderr, "warning: '--output-file -' used without any other '--output-*'");
    }

    if (!params.no_prints)
        whisper_print_timings(ctx);
    whisper_free(ctx);
    return incomplete ? k_status_incomplete : 0;
}
