// voxtra's console printing: segments as the library reports them, with
// times, speaker guesses and colour or confidence styles per token; the
// progress lines; the view over a libwhisper context.
#include "voxtra/cli.h"

#include "voxtra/common-whisper.h"

#include <algorithm>
#include <cmath>

// Prints transcript segments as libwhisper reports them, and reads the results through a thin view
// over the context. The segment callback wraps the context in that view and passes it to the
// printer, which starts at the count kept in the callback's user data and moves it forward, so a
// segment is not printed twice. Colours are escape strings computed once at start-up and ordered
// from red for low probability to green for high. Transcript text goes to the given stream, while
// progress goes to stderr.
const std::vector<std::string> k_colors = {
    set_xterm256_foreground(220, 5, 12),    set_xterm256_foreground(232, 96, 28),
    set_xterm256_foreground(241, 147, 45),  set_xterm256_foreground(246, 193, 65),
    set_xterm256_foreground(247, 240, 86),  set_xterm256_foreground(144, 201, 135),
    set_xterm256_foreground(78, 178, 101),
};

// Ordered from low to high confidence: reverse video, underline, dim. The printer indexes it by
// probability band, so the order matters.
const std::vector<std::string> k_styles = {"\033[7m", "\033[4m", "\033[2m"};

// Picks the closer of two xterm palette candidates, a grey and a colour-cube entry, by squared RGB
// distance. For (220, 5, 12) the grey is 238 at distance 30209 and the cube entry is 160 at
// distance 194, so the result selects 160.
std::string set_xterm256_foreground(int r, int g, int b)
{
    static const int k_levels[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    const int lum = int(r * 0.299 + g * 0.587 + b * 0.114 + 0.5);
    // Greys start at index 232 with level 8 and rise by 10: a luminance of 70 gives (70 - 3) / 10
    // = 6, so index 238 and level 68.
    const int grey_index = 232 + (lum - 3) / 10;
    const int grey_level = 8 + 10 * ((lum - 3) / 10);
    // Maps a channel to the nearest cube level, with cuts about halfway between levels. Input must
    // not exceed 255, which gives step 5, the last entry of k_levels.
    auto step = [](int v) { return v < 48 ? 0 : (v < 115 ? 1 : (v - 35) / 40); };
    const int rs = step(r), gs = step(g), bs = step(b);
    const int cube_index = 16 + 36 * rs + 6 * gs + bs;
    auto sq = [](int d) { return d * d; };
    const int d_grey = sq(r - grey_level) + sq(g - grey_level) + sq(b - grey_level);
    const int d_cube = sq(r - k_levels[rs]) + sq(g - k_levels[gs]) + sq(b - k_levels[bs]);
    // On a tie the cube entry wins.
    const int index = d_grey < d_cube ? grey_index : cube_index;
    return "\033[38;5;" + std::to_string(index) + "m";
}

// Compares the summed absolute amplitude of the first two channels over the time span. The answer
// stays "?" with fewer than two channels, an empty or reversed span, or levels too close to call.
std::string estimate_diarization_speaker(const pcm_channels &pcmf32s, int64_t t0, int64_t t1, bool id_only)
{
    std::string speaker = "?";
    if (pcmf32s.size() >= 2) {
        const int n_samples = int(pcmf32s[0].size());
        const int is0 = timestamp_to_sample(t0, n_samples, WHISPER_AUDIO_RATE);
        const int is1 = timestamp_to_sample(t1, n_samples, WHISPER_AUDIO_RATE);
        if (is0 < is1) {
            double energy0 = 0.0, energy1 = 0.0;
            // The sample range comes from channel 0's length, so channel 1 needs its own limit in
            // case it is shorter.
            const size_t end1 = std::min(size_t(is1), pcmf32s[1].size());
            for (int j = is0; j < is1; j++)
                energy0 += std::fabs(pcmf32s[0][size_t(j)]);
            for (size_t j = size_t(is0); j < end1; j++)
                energy1 += std::fabs(pcmf32s[1][j]);
            // A channel must be more than 10% louder to win: 12 against 10 gives "0", as 12 > 11,
            // while 10.5 against 10 stays "?". Silence in both also stays "?".
            if (energy0 > 1.1 * energy1)
                speaker = "0";
            else if (energy1 > 1.1 * energy0)
                speaker = "1";
        }
    }
    if (!id_only)
        speaker = "(speaker " + speaker + ")";
    return speaker;
}

// Needs ud.params to be set. Use a fresh ud for each transcription, since a count left at 5 would
// hide the next one's first five segments.
void print_new_segments(const TranscriptView &view, callback_user_data &ud, FILE *out)
{
    const whisper_params &params = *ud.params;
    const int n_segments = view.n_segments();
    // Returning here also keeps the leading blank line from being printed before there is any
    // text.
    if (ud.n_printed >= n_segments)
        return;
    if (ud.n_printed == 0)
        fprintf(out, "\n");

    std::string speaker;
    for (int i = ud.n_printed; i < n_segments; i++) {
        int64_t t0 = 0, t1 = 0;
        // Diarizing needs the times to find the samples, even when they are not printed.
        if (!params.no_timestamps || params.diarize) {
            t0 = view.segment_t0(i);
            t1 = view.segment_t1(i);
        }
        if (!params.no_timestamps)
            fprintf(out, "[%s --> %s]  ", to_timestamp(t0).c_str(), to_timestamp(t1).c_str());
        if (params.diarize && ud.stereo && ud.stereo->size() == 2)
            speaker = estimate_diarization_speaker(*ud.stereo, t0, t1);

        if (params.print_colors || params.print_confidence) {
            const whisper_token eot = view.token_eot();
            for (int j = 0; j < view.n_tokens(i); ++j) {
                // In the Whisper vocabulary, ids from end-of-text upwards are special tokens,
                // timestamps included.
                if (!params.print_special && view.token_data(i, j).id >= eot)
                    continue;
                const double p = view.token_p(i, j);
                const std::string *style;
                if (params.print_colors) {
                    // Cubing spreads out the high probabilities: with 7 colours, 0.5 gives 0, 0.9
                    // gives 5, and 1.0 gives 7, which the clamp brings down to 6.
                    const int col = std::clamp(int(std::pow(p, 3) * double(k_colors.size())), 0,
                                               int(k_colors.size()) - 1);
                    style = &k_colors[size_t(col)];
                } else {
                    style = &k_styles[p < 0.33 ? 0 : (p < 0.66 ? 1 : 2)];
                }
                fprintf(out, "%s%s%s%s", speaker.c_str(), style->c_str(), view.token_text(i, j), "\033[0m");
            }
        } else {
            fprintf(out, "%s%s", speaker.c_str(), view.segment_text(i));
        }
        if (params.tinydiarize && view.speaker_turn_next(i))
            fprintf(out, "%s", params.speaker_turn_text.c_str());
        // With timestamps, or when diarizing, every segment gets its own line.
        if (!params.no_timestamps || params.diarize)
            fprintf(out, "\n");
        // Makes each segment visible at once, even when the output is a buffered pipe.
        fflush(out);
    }
    ud.n_printed = n_segments;
}

void whisper_print_segment_callback(whisper_context *ctx, whisper_state * /*state*/, int /*n_new*/, void *user_data)
{
    WhisperTranscript view(ctx);
    print_new_segments(view, *static_cast<callback_user_data *>(user_data), stdout);
}

// Prints at most one line per call, and the threshold rises by one step and not to the reported
// value. With step 5, a first report of 12 prints and leaves the threshold at 10, so 13 prints
// too, and 14 does not.
void whisper_print_progress_callback(whisper_context * /*ctx*/, whisper_state * /*state*/, int progress,
                                     void *user_data)
{
    auto *ud = static_cast<callback_user_data *>(user_data);
    const int step = ud->params->progress_step;
    if (progress >= ud->progress_prev + step) {
        ud->progress_prev += step;
        fprintf(stderr, "%s: progress = %3d%%\n", __func__, progress);
    }
}

// A log callback that drops its message; installing it silences the library.
void cb_log_disable(enum ggml_log_level, const char *, void *) {}

// ---- the view over a libwhisper context

int WhisperTranscript::n_segments() const { return whisper_full_n_segments(ctx_); }
int64_t WhisperTranscript::segment_t0(int i) const { return whisper_full_get_segment_t0(ctx_, i); }
int64_t WhisperTranscript::segment_t1(int i) const { return whisper_full_get_segment_t1(ctx_, i); }
// The text belongs to the context's results, so copy it if it must outlive them.
const char *WhisperTranscript::segment_text(int i) const { return whisper_full_get_segment_text(ctx_, i); }
bool WhisperTranscript::speaker_turn_next(int i) const { return whisper_full_get_segment_speaker_turn_next(ctx_, i); }
int WhisperTranscript::n_tokens(int i) const { return whisper_full_n_tokens(ctx_, i); }
const char *WhisperTranscript::token_text(int i, int j) const { return whisper_full_get_token_text(ctx_, i, j); }
float WhisperTranscript::token_p(int i, int j) const { return whisper_full_get_token_p(ctx_, i, j); }
whisper_token_data WhisperTranscript::token_data(int i, int j) const
{
    whisper_token_data d = whisper_full_get_token_data(ctx_, i, j);
    // The token data keeps times of the speech-only timeline under VAD.
    d.t0 = whisper_full_get_token_t0(ctx_, i, j);
    d.t1 = whisper_full_get_token_t1(ctx_, i, j);
    return d;
}
whisper_token WhisperTranscript::token_eot() const { return whisper_token_eot(ctx_); }
const char *WhisperTranscript::token_to_str(whisper_token id) const { return whisper_token_to_str(ctx_, id); }
const char *WhisperTranscript::lang_str() const { return whisper_lang_str(whisper_full_lang_id(ctx_)); }
const char *WhisperTranscript::system_info() const { return whisper_print_system_info(); }
TranscriptView::ModelInfo WhisperTranscript::model_info() const
{
    ModelInfo m;
    const char *type = whisper_model_type_readable(ctx_);
    // Assigning a null pointer to a std::string is undefined, hence the fallback.
    m.type = type ? type : "";
    m.multilingual = whisper_is_multilingual(ctx_) != 0;
    m.vocab = whisper_model_n_vocab(ctx_);
    m.audio_ctx = whisper_model_n_audio_ctx(ctx_);
    m.audio_state = whisper_model_n_audio_state(ctx_);
    m.audio_head = whisper_model_n_audio_head(ctx_);
    m.audio_layer = whisper_model_n_audio_layer(ctx_);
    m.text_ctx = whisper_model_n_text_ctx(ctx_);
    m.text_state = whisper_model_n_text_state(ctx_);
    m.text_head = whisper_model_n_text_head(ctx_);
    m.text_layer = whisper_model_n_text_layer(ctx_);
    m.mels = whisper_model_n_mels(ctx_);
    m.ftype = whisper_model_ftype(ctx_);
    return m;
}
