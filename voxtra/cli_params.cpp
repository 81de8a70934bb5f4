// voxtra's options: the parser, the usage text, response files and the DTW
// preset names.
#include "voxtra/cli.h"

#include "voxtra/common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Turns a command line into a whisper_params record by looking each option up in one static table
// of names, kinds and setters, and prints the usage text from the same record. The parser uses an
// option's kind to decide whether a value follows, and checks a number before its setter runs;
// arguments that do not begin with a dash go to the input list. The usage text shows whatever the
// record holds at that moment, so options read before -h appear as the bracketed values. Response
// files become a vector laid out like argv, and the DTW lookup maps a preset name to its
// libwhisper constant and model dimensions.
enum class Kind { flag, integer, decimal, text };

// One row of the option table. The parser compares an argument with both spellings as a whole, so
// neither joined values such as "-t8" nor "--threads=8" match a row.
struct Option {
    const char *short_form; // null: long form only
    const char *long_form;
    // Decides how the parser treats the next argument: a flag leaves it alone, the other kinds
    // consume it, and the two number kinds also have it checked first.
    Kind kind;
    // Writes into the record. For a flag the value is null, so a flag's setter must not read it;
    // for the other kinds it is a non-null string.
    std::function<void(whisper_params &, const char *value)> set;
};

// Puts the error line ahead of the usage text, since the usage is long and follows directly. It
// never returns, which lets the parser go on to the setter without an else branch.
[[noreturn]] void invalid_number(int argc, char **argv, const whisper_params &params, const char *arg,
                                 const char *value)
{
    fprintf(stderr, "error: invalid value '%s' for argument %s\n", value, arg);
    whisper_print_usage(argc, argv, params);
    exit(0);
}

// These two give the check in the parser and the setters in the table the same conversion, so a
// text that passes the check converts the same way when it is stored.
bool parse_int(const char *s, int32_t &out) { return to_int(s, out); }
bool parse_float(const char *s, float &out) { return to_float(s, out); }

// The setter can only turn the field on. Options that clear a field, or that touch two fields, are
// written out by hand in the table.
#define FLAG(S, L, F) {S, L, Kind::flag, [](whisper_params &p, const char *) { p.F = true; }}
// The result of the conversion is dropped here, which is sound only because the parser has already
// refused a text that does not convert. A new caller of set must make the same check first.
#define INT(S, L, F) {S, L, Kind::integer, [](whisper_params &p, const char *v) { parse_int(v, p.F); }}
#define DEC(S, L, F) {S, L, Kind::decimal, [](whisper_params &p, const char *v) { parse_float(v, p.F); }}
// Assigns to a std::string field, so the record keeps its own copy and does not depend on argv
// staying alive.
#define TEXT(S, L, F) {S, L, Kind::text, [](whisper_params &p, const char *v) { p.F = v; }}

// The single list of accepted options. A new option needs a row here, a field in whisper_params
// and a line in whisper_print_usage, because the usage text is not generated from the table. Rows
// are tried in order and the first match wins, so a spelling must not be used twice.
const std::vector<Option> &options()
{
    // Built once, on the first call, and then shared, so the parser can hold a pointer to a row.
    // Most setters overwrite, which means the last use counts: "-t 2 -t 8" leaves 8, and "-nfa
    // -fa" leaves flash attention on. -f and -of append instead, so repeating them builds a list
    // in command-line order. -ojf also sets out_json, so the full form needs no separate -oj.
    static const std::vector<Option> table = {
        INT("-t", "--threads", threads),
        INT("-p", "--processors", processors),
        INT("-ot", "--offset-t", offset_t),
        INT("-on", "--offset-n", offset_n),
        INT("-d", "--duration", duration),
        INT("-mc", "--max-context", max_context),
        INT("-ml", "--max-len", max_len),
        FLAG("-sow", "--split-on-word", split_on_word),
        INT("-bo", "--best-of", best_of),
        INT("-bs", "--beam-size", beam_size),
        INT("-ac", "--audio-ctx", audio_ctx),
        DEC("-wt", "--word-thold", word_thold),
        DEC("-et", "--entropy-thold", entropy_thold),
        DEC("-lpt", "--logprob-thold", logprob_thold),
        DEC("-nth", "--no-speech-thold", no_speech_thold),
        DEC("-tp", "--temperature", temperature),
        DEC("-tpi", "--temperature-inc", temperature_inc),
        FLAG("-debug", "--debug-mode", debug_mode),
        FLAG("-tr", "--translate", translate),
        FLAG("-di", "--diarize", diarize),
        FLAG("-tdrz", "--tinydiarize", tinydiarize),
        FLAG("-nf", "--no-fallback", no_fallback),
        FLAG("-otxt", "--output-txt", out_txt),
        FLAG("-ovtt", "--output-vtt", out_vtt),
        FLAG("-osrt", "--output-srt", out_srt),
        FLAG("-olrc", "--output-lrc", out_lrc),
        FLAG("-owts", "--output-words", out_words),
        TEXT("-fp", "--font-path", font_path),
        FLAG("-ocsv", "--output-csv", out_csv),
        FLAG("-oj", "--output-json", out_json),
        {"-ojf", "--output-json-full", Kind::flag,
         [](whisper_params &p, const char *) { p.out_json = p.out_json_full = true; }},
        {"-of", "--output-file", Kind::text, [](whisper_params &p, const char *v) { p.output_names.emplace_back(v); }},
        FLAG("-np", "--no-prints", no_prints),
        FLAG("-ps", "--print-special", print_special),
        FLAG("-pc", "--print-colors", print_colors),
        FLAG(nullptr, "--print-confidence", print_confidence),
        FLAG("-pp", "--print-progress", print_progress),
        FLAG("-nt", "--no-timestamps", no_timestamps),
        {"-l", "--language", Kind::text,
         [](whisper_params &p, const char *v) {
             // Lowercases a copy, so "EN" and "Auto" are stored as "en" and "auto". The code is
             // not compared with a language list here.
             std::string s = v;
             // The cast to unsigned char below matters for bytes above 127: where char is signed
             // they would be negative, and tolower is undefined for negative values other than
             // EOF.
             for (char &c : s)
                 c = char(std::tolower(static_cast<unsigned char>(c)));
             p.language = s;
         }},
        FLAG("-dl", "--detect-language", detect_language),
        TEXT(nullptr, "--prompt", prompt),
        FLAG(nullptr, "--carry-initial-prompt", carry_initial_prompt),
        TEXT("-m", "--model", model),
        {"-f", "--file", Kind::text, [](whisper_params &p, const char *v) { p.inputs.emplace_back(v); }},
        TEXT("-oved", "--ov-e-device", ov_e_device),
        TEXT("-dtw", "--dtw", dtw),
        FLAG("-ls", "--log-score", log_score),
        {"-ng", "--no-gpu", Kind::flag, [](whisper_params &p, const char *) { p.use_gpu = false; }},
        {"-fa", "--flash-attn", Kind::flag, [](whisper_params &p, const char *) { p.flash_attn = true; }},
        {"-nfa", "--no-flash-attn", Kind::flag, [](whisper_params &p, const char *) { p.flash_attn = false; }},
        FLAG("-sns", "--suppress-nst", suppress_nst),
        TEXT(nullptr, "--suppress-regex", suppress_regex),
        TEXT(nullptr, "--grammar", grammar),
        TEXT(nullptr, "--grammar-rule", grammar_rule),
        DEC(nullptr, "--grammar-penalty", grammar_penalty),
        FLAG(nullptr, "--vad", vad),
        TEXT("-vm", "--vad-model", vad_model),
        DEC("-vt", "--vad-threshold", vad_threshold),
        INT("-vspd", "--vad-min-speech-duration-ms", vad_min_speech_duration_ms),
        INT("-vsd", "--vad-min-silence-duration-ms", vad_min_silence_duration_ms),
        DEC("-vmsd", "--vad-max-speech-duration-s", vad_max_speech_duration_s),
        INT("-vp", "--vad-speech-pad-ms", vad_speech_pad_ms),
        DEC("-vo", "--vad-samples-overlap", vad_samples_overlap),
    };
    return table;
}

#undef FLAG
#undef INT
#undef DEC
#undef TEXT

// Gives "true" or "false", both of which fit the seven-column value field of the usage text.
const char *yes_no(bool b) { return b ? "true" : "false"; }

} // namespace

// Used when a valued option is the last argument. Unlike the other parse errors it prints only its
// own line, without the usage text.
[[noreturn]] void requires_value_error(const std::string &arg)
{
    fprintf(stderr, "error: argument %s requires value\n", arg.c_str());
    exit(0);
}

// Applies arguments strictly from left to right, straight into the caller's record. Fields that no
// option names keep what they held before, so the caller's starting values act as the defaults.
void whisper_params_parse(int argc, char **argv, whisper_params &params)
{
    // Starts at 1 because argv[0] is the program name, which the usage text prints.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is an input and not an option. The empty argument has a terminating zero as
        // its first character, which is not a dash, so it is stored as an input too.
        if (arg[0] != '-' || strcmp(arg, "-") == 0) { // also the empty argument
            params.inputs.emplace_back(arg);
            continue;
        }
        // Handled outside the table because it ends the process. It is seen only in option
        // position: in "-m -h" the second word is taken as the model path.
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            whisper_print_usage(argc, argv, params);
            exit(0);
        }
        // A linear search is enough here, as it runs once per option on the command line.
        const Option *opt = nullptr;
        for (const Option &o : options()) {
            // The short form is tested for null first, because strcmp on the null of a long-only
            // option would be undefined.
            if ((o.short_form && strcmp(arg, o.short_form) == 0) || strcmp(arg, o.long_form) == 0) {
                opt = &o;
                break;
            }
        }
        if (!opt) {
            fprintf(stderr, "error: unknown argument: %s\n", arg);
            whisper_print_usage(argc, argv, params);
            exit(0);
        }
        // A flag consumes nothing, so in "-tr a.wav" the file name is read as an input on the next
        // turn of the loop.
        if (opt->kind == Kind::flag) {
            opt->set(params, nullptr);
            continue;
        }
        // Must come before the read below. With argc 3 and the option at i = 2, i + 1 is 3 and no
        // value is left.
        if (i + 1 >= argc)
            requires_value_error(arg);
        // Moves i onto the value so that the loop does not read it again as an argument. The value
        // is taken whatever it looks like, which is what lets "-mc -1" pass a negative number; it
        // also means "-m -t" sets the model path to "-t".
        const char *value = argv[++i];
        // Scratch targets for the check only. The setter converts the text again, so a bad number
        // leaves the field unchanged and the usage text still shows its previous value.
        int32_t iv;
        float fv;
        if ((opt->kind == Kind::integer && !parse_int(value, iv)) ||
            (opt->kind == Kind::decimal && !parse_float(value, fv)))
            invalid_number(argc, argv, params, arg, value);
        // Reached only with a value that suits the kind; text values get here unchecked.
        opt->set(params, value);
    }
}

// Writes to stderr, which keeps stdout free for transcripts. It only prints and returns; ending
// the process is left to the callers.
void whisper_print_usage(int /*argc*/, char **argv, const whisper_params &params)
{
    const whisper_params &p = params;
    fprintf(stderr, "\n");
    fprintf(stderr, "usage: %s [options] file0 file1 ...\n", argv[0]);
    fprintf(stderr, "supported audio formats: flac, mp3, ogg, wav\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "options:\n");
    fprintf(stderr, "  -h,        --help                 [default] show this help message and exit\n");
    // The bracketed field is left-aligned and at least seven columns wide, so 4 prints as "[4
    // ]". A longer value, such as a model path, widens its line and is not cut.
    fprintf(stderr, "  -t N,      --threads N            [%-7d] number of threads to use during computation\n", p.threads);
    fprintf(stderr, "  -p N,      --processors N         [%-7d] number of processors to use during computation\n", p.processors);
    fprintf(stderr, "  -ot N,     --offset-t N           [%-7d] time offset in milliseconds\n", p.offset_t);
    fprintf(stderr, "  -on N,     --offset-n N           [%-7d] segment index offset\n", p.offset_n);
    fprintf(stderr, "  -d  N,     --duration N           [%-7d] duration of audio to process in milliseconds\n", p.duration);
    fprintf(stderr, "  -mc N,     --max-context N        [%-7d] maximum number of text context tokens to store\n", p.max_context);
    fprintf(stderr, "  -ml N,     --max-len N            [%-7d] maximum segment length in characters\n", p.max_len);
    fprintf(stderr, "  -sow,      --split-on-word        [%-7s] split on word rather than on token\n", yes_no(p.split_on_word));
    fprintf(stderr, "  -bo N,     --best-of N            [%-7d] number of best candidates to keep\n", p.best_of);
    fprintf(stderr, "  -bs N,     --beam-size N          [%-7d] beam size for beam search\n", p.beam_size);
    fprintf(stderr, "  -ac N,     --audio-ctx N          [%-7d] audio context size (0 - all)\n", p.audio_ctx);
    fprintf(stderr, "  -wt N,     --word-thold N         [%-7.2f] word timestamp probability threshold\n", double(p.word_thold));
    fprintf(stderr, "  -et N,     --entropy-thold N      [%-7.2f] entropy threshold for decoder fail\n", double(p.entropy_thold));
    fprintf(stderr, "  -lpt N,    --logprob-thold N      [%-7.2f] log probability threshold for decoder fail\n", double(p.logprob_thold));
    fprintf(stderr, "  -nth N,    --no-speech-thold N    [%-7.2f] no speech threshold\n", double(p.no_speech_thold));
    fprintf(stderr, "  -tp,       --temperature N        [%-7.2f] The sampling temperature, between 0 and 1\n", double(p.temperature));
    fprintf(stderr, "  -tpi,      --temperature-inc N    [%-7.2f] The increment of temperature, between 0 and 1\n", double(p.temperature_inc));
    fprintf(stderr, "  -debug,    --debug-mode           [%-7s] enable debug mode (eg. dump log_mel)\n", yes_no(p.debug_mode));
    fprintf(stderr, "  -tr,       --translate            [%-7s] translate from source language to english\n", yes_no(p.translate));
    fprintf(stderr, "  -di,       --diarize              [%-7s] stereo audio diarization\n", yes_no(p.diarize));
    fprintf(stderr, "  -tdrz,     --tinydiarize          [%-7s] enable tinydiarize (requires a tdrz model)\n", yes_no(p.tinydiarize));
    fprintf(stderr, "  -nf,       --no-fallback          [%-7s] do not use temperature fallback while decoding\n", yes_no(p.no_fallback));
    fprintf(stderr, "  -otxt,     --output-txt           [%-7s] output result in a text file\n", yes_no(p.out_txt));
    fprintf(stderr, "  -ovtt,     --output-vtt           [%-7s] output result in a vtt file\n", yes_no(p.out_vtt));
    fprintf(stderr, "  -osrt,     --output-srt           [%-7s] output result in a srt file\n", yes_no(p.out_srt));
    fprintf(stderr, "  -olrc,     --output-lrc           [%-7s] output result in a lrc file\n", yes_no(p.out_lrc));
    fprintf(stderr, "  -owts,     --output-words         [%-7s] output script for generating karaoke video\n", yes_no(p.out_words));
    fprintf(stderr, "  -fp,       --font-path            [%-7s] path to a monospace font for karaoke video\n", p.font_path.c_str());
    fprintf(stderr, "  -ocsv,     --output-csv           [%-7s] output result in a CSV file\n", yes_no(p.out_csv));
    fprintf(stderr, "  -oj,       --output-json          [%-7s] output result in a JSON file\n", yes_no(p.out_json));
    fprintf(stderr, "  -ojf,      --output-json-full     [%-7s] include more information in the JSON file\n", yes_no(p.out_json_full));
    // This and -f collect lists, so there is no single current value to show and the brackets stay
    // blank.
    fprintf(stderr, "  -of FNAME, --output-file FNAME    [%-7s] output file path (without file extension)\n", "");
    fprintf(stderr, "  -np,       --no-prints            [%-7s] do not print anything other than the results\n", yes_no(p.no_prints));
    fprintf(stderr, "  -ps,       --print-special        [%-7s] print special tokens\n", yes_no(p.print_special));
    fprintf(stderr, "  -pc,       --print-colors         [%-7s] print colors\n", yes_no(p.print_colors));
    fprintf(stderr, "             --print-confidence     [%-7s] print confidence\n", yes_no(p.print_confidence));
    fprintf(stderr, "  -pp,       --print-progress       [%-7s] print progress\n", yes_no(p.print_progress));
    fprintf(stderr, "  -nt,       --no-timestamps        [%-7s] do not print timestamps\n", yes_no(p.no_timestamps));
    fprintf(stderr, "  -l LANG,   --language LANG        [%-7s] spoken language ('auto' for auto-detect)\n", p.language.c_str());
    fprintf(stderr, "  -dl,       --detect-language      [%-7s] exit after automatically detecting language\n", yes_no(p.detect_language));
    fprintf(stderr, "             --prompt PROMPT        [%-7s] initial prompt (max n_text_ctx/2 tokens)\n", p.prompt.c_str());
    fprintf(stderr, "             --carry-initial-prompt [%-7s] always prepend initial prompt\n", yes_no(p.carry_initial_prompt));
    fprintf(stderr, "  -m FNAME,  --model FNAME          [%-7s] model path\n", p.model.c_str());
    fprintf(stderr, "  -f FNAME,  --file FNAME           [%-7s] input audio file path\n", "");
    fprintf(stderr, "  -oved D,   --ov-e-device DNAME    [%-7s] the OpenVINO device used for encode inference\n", p.ov_e_device.c_str());
    fprintf(stderr, "  -dtw MODEL --dtw MODEL            [%-7s] compute token-level timestamps\n", p.dtw.c_str());
    fprintf(stderr, "  -ls,       --log-score            [%-7s] log best decoder scores of tokens\n", yes_no(p.log_score));
    // Shown inverted, since the option clears use_gpu: with the GPU in use this line reads false.
    // The -nfa line inverts flash_attn in the same way, so -fa and -nfa show opposite values.
    fprintf(stderr, "  -ng,       --no-gpu               [%-7s] disable GPU\n", yes_no(!p.use_gpu));
    fprintf(stderr, "  -fa,       --flash-attn           [%-7s] enable flash attention\n", yes_no(p.flash_attn));
    fprintf(stderr, "  -nfa,      --no-flash-attn        [%-7s] disable flash attention\n", yes_no(!p.flash_attn));
    fprintf(stderr, "  -sns,      --suppress-nst         [%-7s] suppress non-speech tokens\n", yes_no(p.suppress_nst));
    fprintf(stderr, "  --suppress-regex REGEX            [%-7s] regular expression matching tokens to suppress\n", p.suppress_regex.c_str());
    fprintf(stderr, "  --grammar GRAMMAR                 [%-7s] GBNF grammar to guide decoding\n", p.grammar.c_str());
    fprintf(stderr, "  --grammar-rule RULE               [%-7s] top-level GBNF grammar rule name\n", p.grammar_rule.c_str());
    fprintf(stderr, "  --grammar-penalty N               [%-7.1f] scales down logits of nongrammar tokens\n", double(p.grammar_penalty));
    fprintf(stderr, "\nVoice Activity Detection (VAD) options:\n");
    fprintf(stderr, "             --vad                           [%-7s] enable Voice Activity Detection (VAD)\n", yes_no(p.vad));
    fprintf(stderr, "  -vm FNAME, --vad-model FNAME               [%-7s] VAD model path\n", p.vad_model.c_str());
    fprintf(stderr, "  -vt N,     --vad-threshold N               [%-7.2f] VAD threshold for speech recognition\n", double(p.vad_threshold));
    fprintf(stderr, "  -vspd N,   --vad-min-speech-duration-ms  N [%-7d] VAD min speech duration (0.0-1.0)\n", p.vad_min_speech_duration_ms);
    fprintf(stderr, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration (to split segments)\n", p.vad_min_silence_duration_ms);
    // Room for the longest ordinary result: a float near FLT_MAX printed with %f takes 39 digits,
    // a point and 6 decimals, 46 characters before any sign and the terminator.
    char vmsd[64];
    // An exact comparison works because the default is FLT_MAX itself, assigned and never
    // computed. Naming it avoids a 39-digit number in the usage text.
    if (p.vad_max_speech_duration_s == FLT_MAX)
        snprintf(vmsd, sizeof(vmsd), "FLT_MAX");
    else
        snprintf(vmsd, sizeof(vmsd), "%f", double(p.vad_max_speech_duration_s));
    fprintf(stderr, "  -vmsd N,   --vad-max-speech-duration-s   N [%-7s] VAD max speech duration (auto-split longer)\n", vmsd);
    fprintf(stderr, "  -vp N,     --vad-speech-pad-ms           N [%-7d] VAD speech padding (extend segments)\n", p.vad_speech_pad_ms);
    fprintf(stderr, "  -vo N,     --vad-samples-overlap         N [%-7.2f] VAD samples overlap (seconds between segments)\n", double(p.vad_samples_overlap));
    fprintf(stderr, "\n");
}

// Gives one argument per line with no quoting or splitting, so a path with spaces needs no
// escapes, and an option and its value must stand on separate lines. An empty line becomes an
// empty argument, which the parser stores as an input.
bool read_response_file(const std::string &path, const std::string &program, std::vector<std::string> &args)
{
    // Binary mode stops the runtime from translating line endings, so the CR rule below works
    // alike on every platform.
    std::ifstream f(path, std::ios::binary);
    // Returns before args is touched, so on failure the caller's vector is as it was.
    if (!f)
        return false;
    // Replaces any earlier contents and puts the program name at index 0, where the parser expects
    // it and skips it.
    args.assign(1, program);
    std::string line;
    // "-l\r\nen\r\n" gives "-l" and "en". The final LF adds no empty argument, because the next
    // getline finds no characters and fails. A last line without an LF is still read, but sets
    // eof, so a CR at its end is kept as part of the argument.
    while (std::getline(f, line)) {
        // A CR belongs to the line ending only before an LF.
        if (!f.eof() && !line.empty() && line.back() == '\r')
            line.pop_back();
        args.push_back(line);
    }
    return true;
}

// Matches the whole name, case included, so "large.v3" does not find the turbo row and "Tiny"
// finds nothing. The table is static, so the returned pointer stays valid for the life of the
// program and must not be freed.
const dtw_preset_info *dtw_preset_find(const std::string &name)
{
    // The text layers and heads of the model each preset is made for.
    static const dtw_preset_info k_presets[] = {
        {"tiny.en", WHISPER_AHEADS_TINY_EN, 4, 6},     {"tiny", WHISPER_AHEADS_TINY, 4, 6},
        {"base.en", WHISPER_AHEADS_BASE_EN, 6, 8},     {"base", WHISPER_AHEADS_BASE, 6, 8},
        {"small.en", WHISPER_AHEADS_SMALL_EN, 12, 12}, {"small", WHISPER_AHEADS_SMALL, 12, 12},
        {"medium.en", WHISPER_AHEADS_MEDIUM_EN, 24, 16}, {"medium", WHISPER_AHEADS_MEDIUM, 24, 16},
        {"large.v1", WHISPER_AHEADS_LARGE_V1, 32, 20}, {"large.v2", WHISPER_AHEADS_LARGE_V2, 32, 20},
        {"large.v3", WHISPER_AHEADS_LARGE_V3, 32, 20}, {"large.v3.turbo", WHISPER_AHEADS_LARGE_V3_TURBO, 4, 20},
    };
    for (const auto &p : k_presets)
        if (name == p.name)
            return &p;
    return nullptr;
}

// Shorthand for callers that need only the constant. The libwhisper presets are not negative, so
// -1 cannot be mistaken for one.
int dtw_preset_of(const std::string &name)
{
    const dtw_preset_info *p = dtw_preset_find(name);
    return p ? p->preset : -1;
}
