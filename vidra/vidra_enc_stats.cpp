// vidra: per-stream statistics lines (-stats_enc_pre, -stats_enc_post,
// -stats_mux_pre) and their format language: literal text with "{name}"
// directives, a backslash making the next character literal. Every file is
// opened once, however many writers and paths name it, and each line is
// written whole under the file's lock.
#include "vidra/vidra_core.h"
#include "vidra/vidra_enc_internal.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Turns a format string into a list of components once, then renders that list as a text line for
// each frame or packet handed in. stats_writer_init parses the format and attaches the writer to
// an entry of stats_files, opening the file only if no entry already stands for it.
// stats_line_write builds the line through stats_line_text and appends it to that shared file.
// Writers borrow their file: stats_writer_free releases just the components, and stats_files_close
// ends the files, so it must run after the last line is written.
#define VD_SOURCE_PATH "clikit/vidra_enc_stats"

// Entries live on the heap and stats_files holds pointers to them. The mutex cannot be moved, and
// writers keep the address in w->file, which must stay valid while the vector grows.
struct StatsFile {
    std::string path;      // as first given
    std::string key;       // canonical path, or "dev:ino" once opened
    AVIOContext *io = nullptr;
    std::mutex lock;
};

namespace {

// Changed only on the main thread during option processing and at exit.
std::vector<StatsFile *> stats_files;

// Says on which side of the encoder a directive has its data: USE_PRE needs a frame, USE_POST
// needs a packet, and USE_ANY is filled from whichever of the two is given.
enum StatsUse { USE_ANY = 0, USE_PRE = 1, USE_POST = 2 };

struct DirectiveInfo {
    const char *name;
    StatsDirective id;
    int use;
    int needs_input;
};

// The parser looks entries up by name and the renderer by id. A new directive therefore needs a
// StatsDirective value, a row here and a case in stats_line_text; without the case, rendering ends
// in the failing assertion of the default branch.
constexpr DirectiveInfo directives[] = {
    {"fidx", STATS_FILE_IDX, USE_ANY, 0},      {"sidx", STATS_STREAM_IDX, USE_ANY, 0},
    {"n", STATS_FRAME_NUM, USE_ANY, 0},        {"ni", STATS_FRAME_NUM_IN, USE_ANY, 1},
    {"tb", STATS_TIMEBASE, USE_ANY, 0},        {"tbi", STATS_TIMEBASE_IN, USE_ANY, 1},
    {"pts", STATS_PTS, USE_ANY, 0},            {"t", STATS_TIME, USE_ANY, 0},
    {"ptsi", STATS_PTS_IN, USE_ANY, 1},        {"ti", STATS_TIME_IN, USE_ANY, 1},
    {"dts", STATS_DTS, USE_POST, 0},           {"dt", STATS_DTS_TIME, USE_POST, 0},
    {"sn", STATS_SAMPLE_NUM, USE_PRE, 0},      {"samp", STATS_NB_SAMPLES, USE_PRE, 0},
    {"size", STATS_PKT_SIZE, USE_POST, 0},     {"br", STATS_BITRATE, USE_POST, 0},
    {"abr", STATS_AVG_BITRATE, USE_POST, 0},   {"key", STATS_KEYFRAME, USE_POST, 0},
};

const DirectiveInfo *directive_by_id(int id)
{
    // Literals have no row, so STATS_LITERAL gives null like an unknown id; stats_line_text
    // handles literals before it asks.
    for (const auto &d : directives)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Unescapes text[0..n): a backslash makes the next character literal.
std::string unescape(const char *text, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // A backslash as the very last character has nothing to escape and is kept: the four
        // characters a\{b become a{b, while a lone trailing backslash stays as it is.
        if (text[i] == '\\' && i + 1 < n)
            i++;
        out += text[i];
    }
    return out;
}

// Position of the next unescaped c at or after p, or null.
const char *find_unescaped(const char *p, char c)
{
    for (; *p; p++) {
        // The escaped character is skipped together with its backslash, so in \{x{n} the search
        // for an opening brace passes the first one and stops at the one before n.
        if (*p == '\\' && p[1]) {
            p++;
            continue;
        }
        if (*p == c)
            return p;
    }
    return nullptr;
}

// Appends one component; text is used for literals alone. The count rises only at the end, so
// after a failed allocation the array holds just complete components and stats_writer_free can
// release them as usual.
int add_component(StatsWriter *w, int kind, const std::string &text)
{
    // The result goes to a separate pointer because a failed av_realloc_array leaves the old array
    // allocated; overwriting w->components with null would lose it.
    void *grown = av_realloc_array(w->components, size_t(w->nb_components) + 1, sizeof(StatsComponent));
    if (!grown)
        return AVERROR(ENOMEM);
    w->components = static_cast<StatsComponent *>(grown);
    StatsComponent &c = w->components[w->nb_components];
    c = StatsComponent{kind, nullptr, 0};
    if (kind == STATS_LITERAL) {
        c.text = av_strndup(text.data(), text.size());
        if (!c.text)
            return AVERROR(ENOMEM);
        c.len = text.size();
    }
    w->nb_components++;
    return 0;
}

// The key under which a statistics path is shared: the canonical path when
// the file exists (or its folder does), else the path as given.
std::string file_key_for(const char *path)
{
    // realpath resolves links and dot segments, so two spellings of one existing file give the
    // same key. It fails for a file not created yet, which is why the folder is tried next.
    char *real = realpath(path, nullptr);
    if (real) {
        std::string k = real;
        free(real);
        return k;
    }
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, size_t(slash - path)) : std::string(".");
    // A path such as /x.log has nothing before its only slash, and its folder is the root.
    if (dir.empty())
        dir = "/";
    real = realpath(dir.c_str(), nullptr);
    if (real) {
        std::string k = std::string(real) + "/" + (slash ? slash + 1 : path);
        free(real);
        return k;
    }
    return path;
}

// Identifies a regular file by device and inode, which hard links share although their canonical
// paths differ. Pipes, devices and failed lookups give an empty string, which callers must treat
// as no identity, not as a match.
std::string devino_key(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) == 0 && S_ISREG(sb.st_mode))
        return "dev:" + std::to_string(uint64_t(sb.st_dev)) + ":" + std::to_string(uint64_t(sb.st_ino));
    return {};
}

void print_rational(AVBPrint *bp, AVRational q)
{
    av_bprintf(bp, "%d/%d", q.num, q.den);
}

} // namespace

// Walks the format by alternating a literal run with a directive: "n={n} " gives the literal "n=",
// the frame number and the literal " ". An empty format gives no components. On error the
// components added so far stay in w for stats_writer_free.
int stats_format_parse(void *logctx, StatsWriter *w, int pre, int has_input, const char *fmt)
{
    const char *p = fmt;
    for (;;) {
        const char *brace = find_unescaped(p, '{');
        const size_t lit_len = brace ? size_t(brace - p) : strlen(p);
        if (lit_len) {
            int ret = add_component(w, STATS_LITERAL, unescape(p, lit_len));
            if (ret < 0)
                return ret;
        }
        if (!brace)
            break;
        const char *name_start = brace + 1;
        const char *close = find_unescaped(name_start, '}');
        if (!close) {
            av_log(logctx, AV_LOG_ERROR, "Missing closing brace in: %s\n", fmt);
            return AVERROR(EINVAL);
        }
        const std::string name = unescape(name_start, size_t(close - name_start));
        if (name.empty()) {
            av_log(logctx, AV_LOG_ERROR, "Empty formatting directive in: %s\n", fmt);
            return AVERROR(EINVAL);
        }
        const DirectiveInfo *found = nullptr;
        for (const auto &d : directives)
            if (name == d.name)
                found = &d;
        if (!found) {
            av_log(logctx, AV_LOG_ERROR, "Invalid format directive: %s\n", name.c_str());
            return AVERROR(EINVAL);
        }
        // Rejecting a directive on the wrong side here is what lets stats_line_text read frame or
        // pkt without a null check for it. With pre set, {size} is refused, and without it {samp}
        // is.
        if (found->use != USE_ANY && (found->use == USE_PRE) != bool(pre)) {
            av_log(logctx, AV_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n",
                   name.c_str(), found->use == USE_PRE ? "pre" : "post");
            return AVERROR(EINVAL);
        }
        // This only warns: the directive is kept and later prints the placeholder used when no
        // input data is attached.
        if (found->needs_input && !has_input)
            av_log(logctx, AV_LOG_WARNING,
                   "Format directive '%s' is unavailable, because this output stream has no "
                   "associated input stream\n",
                   name.c_str());
        int ret = add_component(w, found->id, std::string());
        if (ret < 0)
            return ret;
        p = close + 1;
    }
    return 0;
}

// Parses before touching any file, so a bad format creates nothing on disk. On success w->file
// points to a shared entry that the writer does not own.
int stats_writer_init(OutputStream *ost, StatsWriter *w, int pre, const char *path, const char *fmt)
{
    int ret = stats_format_parse(ost, w, pre, ost->ist != nullptr, fmt);
    if (ret < 0)
        return ret;

    const std::string key = file_key_for(path);
    for (StatsFile *f : stats_files) {
        if (f->key == key || f->path == path) {
            w->file = f;
            return 0;
        }
    }
    auto *f = new (std::nothrow) StatsFile();
    if (!f)
        return AVERROR(ENOMEM);
    ret = avio_open2(&f->io, path, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", path, vd::err_text(ret).c_str());
        delete f;
        return ret;
    }
    f->path = path;
    f->key = key;
    // Once open the file exists: a second name for it (a link) meets it here.
    const std::string di = devino_key(path);
    // The new handle is dropped when another entry turns out to be the same file, since two
    // handles would keep separate positions and separate locks.
    if (!di.empty()) {
        for (StatsFile *other : stats_files) {
            if (devino_key(other->path.c_str()) == di) {
                avio_closep(&f->io);
                delete f;
                w->file = other;
                return 0;
            }
        }
    }
    stats_files.push_back(f);
    w->file = f;
    return 0;
}

// Needs a frame or a packet; when both are given, the time base, pts and input data come from the
// frame. Only reads its arguments, so it takes no lock.
std::string stats_line_text(const OutputStream *ost, const StatsWriter *w, const AVFrame *frame,
                            const AVPacket *pkt, uint64_t n)
{
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    const AVRational tb = frame ? frame->time_base : pkt->time_base;
    const int64_t pts = frame ? frame->pts : pkt->pts;
    const FrameData *fd = nullptr;
    if (frame && frame->opaque_ref)
        fd = reinterpret_cast<const FrameData *>(frame->opaque_ref->data);
    else if (pkt && pkt->opaque_ref)
        fd = reinterpret_cast<const FrameData *>(pkt->opaque_ref->data);

    for (int i = 0; i < w->nb_components; i++) {
        const StatsComponent &c = w->components[i];
        if (c.kind == STATS_LITERAL) {
            av_bprint_append_data(&bp, c.text, unsigned(c.len));
            continue;
        }
        const DirectiveInfo *d = directive_by_id(c.kind);
        // Restates the rule the parser enforced, and fails if a writer parsed for one side is used
        // on the other.
        VD_ASSERT(d && !(d->use == USE_PRE && !frame) && !(d->use == USE_POST && !pkt));
        switch (c.kind) {
        case STATS_FILE_IDX: av_bprintf(&bp, "%d", ost->file->index); break;
        case STATS_STREAM_IDX: av_bprintf(&bp, "%d", ost->index); break;
        case STATS_FRAME_NUM: av_bprintf(&bp, "%" PRIu64, n); break;
        case STATS_FRAME_NUM_IN:
            // Without input data the unsigned form of -1 is printed, 18446744073709551615.
            av_bprintf(&bp, "%" PRIu64, fd ? uint64_t(fd->dec_frame_num) : uint64_t(-1));
            break;
        case STATS_TIMEBASE: print_rational(&bp, tb); break;
        case STATS_TIMEBASE_IN: print_rational(&bp, fd ? fd->dec_tb : AVRational{0, 1}); break;
        case STATS_PTS: av_bprintf(&bp, "%" PRId64, pts); break;
        case STATS_TIME: av_bprintf(&bp, "%g", double(pts) * av_q2d(tb)); break;
        case STATS_PTS_IN: av_bprintf(&bp, "%" PRId64, fd ? fd->dec_pts : INT64_MAX); break;
        case STATS_TIME_IN: {
            const int64_t ptsi = fd ? fd->dec_pts : INT64_MAX;
            // INT64_MAX marks a missing input timestamp. Testing it first also covers a null fd,
            // so the other branch can read fd->dec_tb.
            if (ptsi == INT64_MAX)
                av_bprintf(&bp, "inf");
            else
                av_bprintf(&bp, "%g", double(ptsi) * av_q2d(fd->dec_tb));
            break;
        }
        case STATS_DTS: av_bprintf(&bp, "%" PRId64, pkt->dts); break;
        case STATS_DTS_TIME: av_bprintf(&bp, "%g", double(pkt->dts) * av_q2d(tb)); break;
        case STATS_SAMPLE_NUM:
            av_bprintf(&bp, "%" PRIu64, ost->enc ? ost->enc->samples_out : uint64_t(0));
            break;
        case STATS_NB_SAMPLES: av_bprintf(&bp, "%d", frame->nb_samples); break;
        case STATS_PKT_SIZE: av_bprintf(&bp, "%d", pkt->size); break;
        case STATS_BITRATE: {
            // A duration of zero or less counts as one tick, which avoids dividing by zero: 1000
            // bytes with no duration at 1/25 give 8000 / 0.04 = 200000 bits per second.
            const double dur = double(std::max<int64_t>(pkt->duration, 1)) * av_q2d(tb);
            av_bprintf(&bp, "%g", dur > 0 ? 8.0 * pkt->size / dur : 0.0);
            break;
        }
        case STATS_AVG_BITRATE: {
            // The average takes all bytes the encoder has put out over the dts in seconds: 50000
            // bytes at dts 50 and 1/25 give 400000 / 2 = 200000. At or before time zero there is
            // no span to divide by, and -1 is printed.
            const double t = double(pkt->dts) * av_q2d(tb);
            const uint64_t bytes = ost->enc ? ost->enc->bytes_out : 0;
            av_bprintf(&bp, "%g", t > 0 ? 8.0 * double(bytes) / t : -1.0);
            break;
        }
        case STATS_KEYFRAME: av_bprintf(&bp, "%s", (pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"); break;
        default: VD_ASSERT(0);
        }
    }
    std::string out(bp.str, bp.len);
    av_bprint_finalize(&bp, nullptr);
    return out;
}

// Does nothing without a writer or an open file. The line is built before the lock is taken, so
// threads sharing a file wait only for the write and flush, and their lines do not mix.
void stats_line_write(OutputStream *ost, StatsWriter *w, const AVFrame *frame, const AVPacket *pkt,
                      uint64_t n)
{
    if (!w || !w->file)
        return;
    std::string line = stats_line_text(ost, w, frame, pkt, n);
    line += '\n';
    std::lock_guard<std::mutex> guard(w->file->lock);
    avio_write(w->file->io, reinterpret_cast<const unsigned char *>(line.data()), int(line.size()));
    avio_flush(w->file->io);
}

// Accepts null at both levels and sets the caller's pointer to null. The file stays open because
// other writers may share it.
void stats_writer_free(StatsWriter **pw)
{
    StatsWriter *w = pw ? *pw : nullptr;
    if (!w)
        return;
    for (int i = 0; i < w->nb_components; i++)
        av_freep(&w->components[i].text);
    av_freep(&w->components);
    av_freep(pw);
}

// Deletes the entries themselves, so each w->file still held is dangling afterwards and no thread
// may be writing.
void stats_files_close()
{
    for (StatsFile *f : stats_files) {
        if (f->io)
            avio_closep(&f->io);
        delete f;
    }
    stats_files.clear();
}
