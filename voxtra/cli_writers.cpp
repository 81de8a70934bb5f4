// voxtra's transcript writers: text, WebVTT, SubRip, CSV, LRC, score list,
// JSON and the karaoke-video script, and the output factory they write through.
#include "voxtra/cli.h"

#include "voxtra/common-whisper.h"

#include <algorithm>
#include <sstream>

namespace {

// Times in hundredths of a second as milliseconds; the library can report
// negative starts, which are shown as 0.
int64_t to_ms(int64_t t) { return std::max<int64_t>(t, 0) * 10; }

// Speaker labels need both the option and exactly two decoded channels; with any other channel
// count the writers leave speakers out rather than print a guess.
bool diarizing(const whisper_params &p, const pcm_channels &s) { return p.diarize && s.size() == 2; }

// Gives an empty string when there is nothing to diarize, so the writers can stream the result in
// front of the text without a test of their own. Writers that supply their own markup or column
// ask for the bare id, the others for the ready-made label.
std::string speaker_of(const TranscriptView &v, const whisper_params &p, const pcm_channels &s, int i, bool id_only)
{
    if (!diarizing(p, s))
        return "";
    return estimate_diarization_speaker(s, v.segment_t0(i), v.segment_t1(i), id_only);
}

// Doubles in the stream's default format (six significant digits).
std::string num(double v)
{
    // A fresh stream per call keeps the format independent of flags or precision set elsewhere:
    // 12.34 gives "12.34" and 5.0 gives "5". The wts filter relies on this for its time ranges.
    std::ostringstream ss;
    ss << v;
    return ss.str();
}

// Writes the hand-indented JSON form: one member per line, a tab per level,
// a comma when another member follows.
class JsonOut {
public:
    explicit JsonOut(std::ostream &os) : os_(os) {}
    // A null key opens an element of an array or the root value, which JSON writes without a name.
    // Calls to begin and end must be paired with matching brackets; nothing here checks that.
    void begin(const char *key, char open)
    {
        indent();
        if (key)
            os_ << '"' << key << "\": ";
        os_ << open << '\n';
        ++level_;
    }
    // The level drops before the indent is written, so that the closing bracket lines up with the
    // line that opened it. `last` must be true for the final member of the enclosing level,
    // because JSON allows no trailing comma.
    void end(char close, bool last)
    {
        --level_;
        indent();
        os_ << close << (last ? "\n" : ",\n");
    }
    // The value is escaped and may be null, which comes out as "". The key is written as it
    // stands, so it has to be a literal that needs no escaping.
    void str(const char *key, const char *value, bool last)
    {
        member(key);
        os_ << '"' << escape_double_quotes_and_backslashes(value) << '"' << (last ? "\n" : ",\n");
    }
    void boolean(const char *key, bool value, bool last)
    {
        member(key);
        os_ << (value ? "true" : "false") << (last ? "\n" : ",\n");
    }
    // The value is printed with the stream's own number format, so flags or precision set on the
    // stream beforehand would show up in the JSON.
    template <typename T>
    void number(const char *key, T value, bool last)
    {
        member(key);
        os_ << value << (last ? "\n" : ",\n");
    }
    // Writes the same pair of times twice, once readable and once in milliseconds. For t0 = 150
    // the first block has "00:00:01,500" and the second has 1500. The first block closes with a
    // comma because the second follows it; `last` concerns the second one.
    void times(int64_t t0, int64_t t1, bool last)
    {
        begin("timestamps", '{');
        str("from", to_timestamp(t0, true).c_str(), false);
        str("to", to_timestamp(t1, true).c_str(), true);
        end('}', false);
        begin("offsets", '{');
        number("from", to_ms(t0), false);
        number("to", to_ms(t1), true);
        end('}', last);
    }

private:
    void indent()
    {
        for (int i = 0; i < level_; ++i)
            os_ << '\t';
    }
    void member(const char *key)
    {
        indent();
        os_ << '"' << key << "\": ";
    }
    std::ostream &os_;
    // Number of blocks now open, which is also the number of tabs in front of the next line.
    int level_ = 0;
};

} // namespace

// Points out_stream at the target for one format and returns false when that format must be
// skipped. Callers go through this before each writer, and the writers themselves see nothing but
// a stream.
bool fout_factory::open(const char *ext, const char *writer)
{
    if (is_stdout) {
        // Standard output takes a single format per factory, since two formats in one stream could
        // not be told apart by a reader.
        if (used_stdout) {
            fprintf(stderr, "warning: Not appending multiple file formats to stdout\n");
            return false;
        }
        used_stdout = true;
        out_stream.rdbuf(std::cout.rdbuf());
        out_stream.clear();
        return true;
    }
    // Cuts off the extension left by the previous format, so that all formats share one base name:
    // with base "talk", "talk.txt" shrinks to "talk" and becomes "talk.srt".
    path.resize(base_length);
    path += ext;
    if (file.is_open())
        file.close();
    // Drops error flags left over from an earlier file, such as a failed open, so that they do not
    // count against this one.
    file.clear();
    file.open(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        fprintf(stderr, "%s: failed to open '%s' for writing\n", __func__, path.c_str());
        return false;
    }
    // out_stream borrows the buffer of `file` and does not own it. What is written through
    // out_stream therefore lands in the file for as long as `file` stays open, which is until the
    // next open closes it.
    out_stream.rdbuf(file.rdbuf());
    out_stream.clear();
    fprintf(stderr, "%s: saving output to '%s'\n", writer, path.c_str());
    return true;
}

// Turns a C string into the inside of a JSON string literal that is valid UTF-8 whatever bytes
// come in. Null gives an empty string. The surrounding quotes are left to the caller.
std::string escape_double_quotes_and_backslashes(const char *str)
{
    std::string out;
    if (!str)
        return out;
    const auto *p = reinterpret_cast<const unsigned char *>(str);
    while (*p) {
        const unsigned c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++p;
        } else if (c < 0x20) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            }
            }
            ++p;
        } else if (c < 0x80) {
            out += char(c);
            ++p;
        } else {
            // One well-formed UTF-8 sequence, or U+FFFD for its first byte.
            int len = 0;
            unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
            // First bytes outside these three ranges leave len at 0 and count as malformed: stray
            // continuation bytes, 0xC0 and 0xC1, which could start nothing but overlong forms, and
            // 0xF5 upwards, which lie beyond Unicode.
            if (c >= 0xC2 && c <= 0xDF) {
                len = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                // The second byte is narrowed for four lead bytes: after 0xE0 and 0xF0 to refuse
                // overlong forms, after 0xED to refuse surrogates, and after 0xF4 to refuse code
                // points above U+10FFFF.
                if (c == 0xE0)
                    lo = 0xA0;
                if (c == 0xED)
                    hi = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                if (c == 0xF0)
                    lo = 0x90;
                if (c == 0xF4)
                    hi = 0x8F;
            }
            // A sequence cut short by the end of the string cannot cause a read past it: the
            // terminating zero fails the range test, and the checks stop at the first failure.
            bool ok = len > 0 && p[1] >= lo && p[1] <= hi;
            for (int k = 2; ok && k < len; ++k)
                ok = p[k] >= 0x80 && p[k] <= 0xBF;
            if (ok) {
                out.append(reinterpret_cast<const char *>(p), size_t(len));
                p += len;
            } else {
                // Moves on by one byte, so that a valid character right behind a broken sequence
                // is kept. The bytes E2 82 41 give two replacement characters and then "A".
                out += "\xEF\xBF\xBD";
                ++p;
            }
        }
    }
    return out;
}

void replace_all(std::string &s, const std::string &search, const std::string &replace)
{
    // An empty search text is found at every position, so the loop below would never end.
    if (search.empty())
        return;
    // Resumes behind the inserted text, not at its start. Otherwise doubling a quote for CSV would
    // find its own output again and never finish.
    for (size_t pos = 0;; pos += replace.length()) {
        pos = s.find(search, pos);
        if (pos == std::string::npos)
            break;
        s.replace(pos, search.length(), replace);
    }
}

// Wraps the text in single quotes, inside which a POSIX shell expands nothing. A single quote
// cannot be escaped there, so it closes the word, adds an escaped quote and reopens: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// One line per segment, with the speaker label in front when diarizing and no times at all.
void output_txt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    for (int i = 0; i < v.n_segments(); ++i)
        os << speaker_of(v, p, s, i, false) << v.segment_text(i) << "\n";
}

// Looks at each input character once, so the ampersand of an entity just written is not escaped
// again: "a<b" becomes "a&lt;b". Null gives an empty string.
std::string vtt_escape(const char *text)
{
    std::string out;
    for (const char *c = text; c && *c; ++c) {
        switch (*c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *c;
        }
    }
    return out;
}

void output_vtt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    // WebVTT requires this signature first and a blank line before the first cue.
    os << "WEBVTT\n\n";
    for (int i = 0; i < v.n_segments(); ++i) {
        os << to_timestamp(v.segment_t0(i)) << " --> " << to_timestamp(v.segment_t1(i)) << "\n";
        // The voice tag is our own markup; only the recognised text is escaped.
        if (diarizing(p, s))
            os << "<v Speaker" << speaker_of(v, p, s, i, true) << ">";
        os << vtt_escape(v.segment_text(i)) << "\n\n";
    }
}

void output_srt(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    for (int i = 0; i < v.n_segments(); ++i) {
        // Cue numbers start at 1 and are shifted by offset_n, which lets the output continue an
        // earlier file: with an offset of 10 the first cue is 11.
        os << i + 1 + p.offset_n << "\n";
        // SubRip separates milliseconds with a comma, where WebVTT uses a dot, hence the second
        // argument.
        os << to_timestamp(v.segment_t0(i), true) << " --> " << to_timestamp(v.segment_t1(i), true) << "\n";
        os << speaker_of(v, p, s, i, false) << v.segment_text(i) << "\n\n";
    }
}

void output_csv(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    os << "start,end,";
    // The header has to carry the speaker column under the same condition as the rows below, or
    // the columns shift against their names.
    if (diarizing(p, s))
        os << "speaker,";
    os << "text\n";
    for (int i = 0; i < v.n_segments(); ++i) {
        std::string text = v.segment_text(i);
        // Inside a quoted CSV field a quote is written twice: say "hi" becomes "say ""hi""".
        // Commas and line breaks need nothing more, since the field is quoted in every row.
        replace_all(text, "\"", "\"\"");
        os << to_ms(v.segment_t0(i)) << "," << to_ms(v.segment_t1(i)) << ",";
        if (diarizing(p, s))
            os << speaker_of(v, p, s, i, true) << ",";
        os << "\"" << text << "\"\n";
    }
}

void output_lrc(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    os << "[by:voxtra]\n";
    for (int i = 0; i < v.n_segments(); ++i) {
        // Splits the start time into minutes, seconds and hundredths. A start of 7512 is 75120 ms,
        // which gives 1 minute, 15 seconds and 12 hundredths, written [01:15.12]. There is no hour
        // field, so minutes run past 59 in long recordings.
        const int64_t msec = to_ms(v.segment_t0(i));
        const int64_t min = msec / (1000 * 60);
        const int64_t sec = (msec - min * 1000 * 60) / 1000;
        const int64_t cs = (msec - min * 1000 * 60 - sec * 1000) / 10;
        char buf[64];
        snprintf(buf, sizeof(buf), "%02lld:%02lld.%02lld", static_cast<long long>(min), static_cast<long long>(sec),
                 static_cast<long long>(cs));
        os << "[" << buf << "]" << speaker_of(v, p, s, i, false) << v.segment_text(i) << "\n";
    }
}

// Lists one token per line with its probability after a tab. No token is filtered out here, unlike
// in the wts writer, and speakers are not shown.
void output_score(std::ostream &os, const TranscriptView &v, const whisper_params &, const pcm_channels &)
{
    for (int i = 0; i < v.n_segments(); ++i)
        for (int j = 0; j < v.n_tokens(i); ++j)
            os << v.token_text(i, j) << "\t" << v.token_p(i, j) << std::endl;
}

// Commas depend on the `last` flag of each call. Whoever adds a member at the end of a block must
// also turn the flag of the member before it to false. Without segments the transcription is an
// empty array, which is still valid JSON.
void output_json(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s)
{
    JsonOut j(os);
    const TranscriptView::ModelInfo m = v.model_info();
    j.begin(nullptr, '{');
    j.str("systeminfo", v.system_info(), false);
    j.begin("model", '{');
    j.str("type", m.type.c_str(), false);
    j.boolean("multilingual", m.multilingual, false);
    j.number("vocab", m.vocab, false);
    j.begin("audio", '{');
    j.number("ctx", m.audio_ctx, false);
    j.number("state", m.audio_state, false);
    j.number("head", m.audio_head, false);
    j.number("layer", m.audio_layer, true);
    j.end('}', false);
    j.begin("text", '{');
    j.number("ctx", m.text_ctx, false);
    j.number("state", m.text_state, false);
    j.number("head", m.text_head, false);
    j.number("layer", m.text_layer, true);
    j.end('}', false);
    j.number("mels", m.mels, false);
    j.number("ftype", m.ftype, true);
    j.end('}', false);
    j.begin("params", '{');
    j.str("model", p.model.c_str(), false);
    j.str("language", p.language.c_str(), false);
    j.boolean("translate", p.translate, true);
    j.end('}', false);
    j.begin("result", '{');
    j.str("language", v.lang_str(), true);
    j.end('}', false);
    j.begin("transcription", '[');
    const int n_segments = v.n_segments();
    const bool with_speaker = diarizing(p, s);
    for (int i = 0; i < n_segments; ++i) {
        j.begin(nullptr, '{');
        j.times(v.segment_t0(i), v.segment_t1(i), false);
        // Last member only if none of the three optional ones below will follow. This condition
        // must stay in step with the tests for tokens, speaker and speaker_turn_next.
        j.str("text", v.segment_text(i), !p.out_json_full && !with_speaker && !p.tinydiarize);
        if (p.out_json_full) {
            j.begin("tokens", '[');
            const int n_tokens = v.n_tokens(i);
            for (int t = 0; t < n_tokens; ++t) {
                const whisper_token_data d = v.token_data(i, t);
                j.begin(nullptr, '{');
                j.str("text", v.token_to_str(d.id), false);
                // Token times are optional: a negative t0 or t1 leaves out both time blocks. The
                // members after them are written in either case, so the comma there is right.
                if (d.t0 > -1 && d.t1 > -1)
                    j.times(d.t0, d.t1, false);
                j.number("id", d.id, false);
                j.number("p", d.p, false);
                // Goes through float, so the stream's default format applies and large values lose
                // digits: 1234567 prints as 1.23457e+06.
                j.number("t_dtw", float(d.t_dtw), true);
                j.end('}', t == n_tokens - 1);
            }
            j.end(']', !with_speaker && !p.tinydiarize);
        }
        if (with_speaker)
            j.str("speaker", speaker_of(v, p, s, i, true).c_str(), !p.tinydiarize);
        if (p.tinydiarize)
            j.boolean("speaker_turn_next", v.speaker_turn_next(i), true);
        j.end('}', i == n_segments - 1);
    }
    j.end(']', true);
    j.end('}', true);
}

// Builds a shell script with one long chain of drawtext filters. For each segment the whole text
// is drawn in grey, and over it, token by token, the current token in green with an underline.
bool output_wts(std::ostream &os, const TranscriptView &v, const whisper_params &p, const pcm_channels &s,
                const std::string &fname_inp, float t_sec, const std::string &fname_out)
{
    const std::string &font = p.font_path;
    // Checked before anything is written, so a missing font leaves the output stream untouched.
    if (!std::ifstream(font)) {
        fprintf(stderr, "%s: font not found at '%s', please specify a monospace font with -fp\n", __func__,
                font.c_str());
        return false;
    }
    // Every value from outside (paths, token texts) ends up inside one
    // single-quoted shell word, so nothing in them runs when the script runs.
    const std::string head = "drawtext=fontfile='" + font + "':fontsize=24:fontcolor=";
    // Token ids from this one upwards are left out of the drawn text, both as the highlighted
    // token and as part of the line.
    const whisper_token eot = v.token_eot();
    std::string filter;
    for (int i = 0; i < v.n_segments(); ++i) {
        const int64_t t0 = v.segment_t0(i), t1 = v.segment_t1(i);
        const int n = v.n_tokens(i);
        if (i > 0)
            filter += ",";
        // An empty text shown for a zero-length time. It guarantees one filter per segment, even
        // if all its tokens are skipped, so the later pieces can start with a comma without
        // checking.
        filter += head + "gray:x=(w-text_w)/2:y=h/2:text='':enable='between(t," + num(double(t0) / 100.0) + "," +
                  num(double(t0) / 100.0) + ")'";
        bool is_first = true;
        const std::string speaker = speaker_of(v, p, s, i, false);
        for (int j = 0; j < n; ++j) {
            const whisper_token_data dj = v.token_data(i, j);
            if (dj.id >= eot)
                continue;
            // Builds three lines meant to lie on top of each other: the full text, the current
            // token alone, and its underline. The other tokens are replaced by padding, so the
            // highlight sits at the token's place; the font must be monospace for that.
            std::string txt_bg = speaker + "> ";
            std::string txt_fg = speaker + "> ";
            std::string txt_ul;
            if (diarizing(p, s))
                for (int k = 0; k < 11; ++k)
                    txt_ul += "\\ ";
            // Stands for the "> " that opens the other two lines. The spaces are escaped so that
            // the filter keeps them.
            txt_ul += "\\ \\ ";
            for (int k = 0; k < n; ++k) {
                if (v.token_data(i, k).id >= eot)
                    continue;
                const std::string text = v.token_text(i, k);
                txt_bg += text;
                // With tokens " a" and " bc" and the second one current, the foreground gets two
                // escaped spaces and then " bc|", and the underline gets two escaped spaces and
                // then "___". Padding counts bytes, one space or underscore for each.
                if (k == j) {
                    txt_fg += text + "|";
                    txt_ul += std::string(text.size(), '_');
                } else {
                    for (size_t b = 0; b < text.size(); ++b) {
                        txt_fg += "\\ ";
                        txt_ul += "\\ ";
                    }
                }
            }
            // A straight quote would end the quoted text argument of the filter, so it is swapped
            // for a typographic apostrophe. The underline holds no token text and needs no such
            // step.
            replace_all(txt_bg, "'", "\xE2\x80\x99");
            replace_all(txt_fg, "'", "\xE2\x80\x99");
            // The grey line is added once per segment and before its green lines, as filters later
            // in the chain draw over earlier ones. It stays for the whole segment, while the green
            // ones last for their token's time.
            if (is_first) {
                filter += "," + head + "gray:x=(w-text_w)/2:y=h/2:text='" + txt_bg + "':enable='between(t," +
                          num(double(t0) / 100.0) + "," + num(double(t1) / 100.0) + ")'";
                is_first = false;
            }
            const std::string span = num(double(dj.t0) / 100.0) + "," + num(double(dj.t1) / 100.0);
            filter += "," + head + "lightgreen:x=(w-text_w)/2+8:y=h/2:text='" + txt_fg + "':enable='between(t," +
                      span + ")'";
            filter += "," + head + "lightgreen:x=(w-text_w)/2+8:y=h/2+16:text='" + txt_ul +
                      "':enable='between(t," + span + ")'";
        }
    }
    os << "#!/bin/bash" << "\n" << "\n";
    // The filter is quoted as a whole here, after it is complete. Quoting parts of it earlier
    // would put shell quoting into the filter text itself.
    os << "vidra -i " << shell_quote(fname_inp) << " -f lavfi -i color=size=1200x120:duration=" << t_sec
       << ":rate=25:color=black -vf " << shell_quote(filter) << " -c:v libx264 -pix_fmt yuv420p -y "
       << shell_quote(fname_inp + ".mp4") << "\n\n\n";
    os << "echo " << shell_quote("Your video has been saved to " + fname_inp + ".mp4") << "\n\n";
    os << "echo " << shell_quote("  showra " + fname_inp + ".mp4") << "\n\n";
    // Pushes the script out before the message below tells the user to run it.
    os.flush();
    fprintf(stderr, "# %s: run 'source %s' to generate karaoke video\n", __func__, fname_out.c_str());
    return true;
}
