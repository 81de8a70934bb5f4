// peekra: probing one input and reading it interval by interval: the
// -read_intervals syntax, the capture of library log lines for -show_log,
// opening the input with one decoder per stream, the packet loop with
// decoding, and the packet, program, chapter and format sections.
#define VD_SOURCE_PATH "clikit/peekra_probe"
#include "peekra/peekra_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/spherical.h>
}

// Reads one input from open to close and prints what it finds through an AVTextContext. probe_file
// drives it: it derives read_switches from the print switches and settings, opens the input with
// its decoders, runs the packet loop once per requested interval, and then writes the summary
// sections, which can use the counters and flags the loop left in ProbeInput. Each packet passes
// through read_interval, then optionally write_packet and decode_packet, which hands finished
// frames to the frame writers. Library log lines are collected on the side in a global list
// guarded by a mutex and emptied at every decode call. Functions report failure as negative
// AVERROR codes.
std::mutex log_records_mutex;
// Heap array of nb_log_records entries that own their strings. Array and count change together, so
// both are touched only with log_records_mutex held.
CapturedLogRecord *log_records = nullptr;
int nb_log_records = 0;
// Set afresh by probe_file for every input, before anything is read. The packet loop and
// decode_packet consult it, so it has to be filled in first.
ReadSwitches read_switches;

namespace {

// Gives the timestamp in seconds as text, or "NOPTS" for AV_NOPTS_VALUE. It returns a std::string
// so that the text outlives the local buffer; callers that pass c_str() to av_log rely on the
// temporary lasting to the end of that statement.
std::string time_text(int64_t ts, AVRational tb)
{
    char buf[AV_TS_MAX_STRING_SIZE] = {0};
    av_ts_make_time_string2(buf, ts, tb);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// Read intervals
// ---------------------------------------------------------------------------

void log_probe_interval(const ProbeInterval *interval, int log_level)
{
    // The line is put together from several av_log calls and only the last one ends it. Callers
    // put their own lead-in text before it without a newline, so all pieces have to share one log
    // level.
    av_log(nullptr, log_level, "id:%d", interval->id);
    if (interval->start_set)
        av_log(nullptr, log_level, " start:%s%s", interval->start_relative ? "+" : "",
               time_text(interval->start, AV_TIME_BASE_Q).c_str());
    else
        av_log(nullptr, log_level, " start:N/A");
    if (interval->end_set) {
        av_log(nullptr, log_level, " end:%s", interval->end_relative ? "+" : "");
        // A count is printed as a plain number after '#', since it is not a time and must not go
        // through time_text.
        if (interval->end_is_count)
            av_log(nullptr, log_level, "#%" PRId64, interval->end);
        else
            av_log(nullptr, log_level, "%s", time_text(interval->end, AV_TIME_BASE_Q).c_str());
    } else {
        av_log(nullptr, log_level, " end:N/A");
    }
    av_log(nullptr, log_level, "\n");
}

namespace {

// Parses one item of the form START%END, where either side may be missing. The interval must come
// in zeroed, because flags are only ever set here, never cleared. "10%+5" gives start 10000000
// absolute and end 5000000 relative, both in microseconds; "%+#3" gives no start and a count of 3;
// "10%" gives a start and no end, which reads to the end of the input.
int parse_read_interval(const char *item, ProbeInterval *interval)
{
    // Works on a copy because the '%' is overwritten with a terminator to split the item in two.
    char *copy = av_strdup(item);
    if (!copy)
        return AVERROR(ENOMEM);
    int ret = 0;
    char *p = copy;
    char *next = std::strchr(p, '%');
    if (next)
        *next++ = '\0';

    if (*p) {
        interval->start_set = 1;
        if (*p == '+') {
            interval->start_relative = 1;
            p++;
        }
        // The last argument selects duration syntax, so "90" and "00:01:30" both give 90000000
        // microseconds.
        ret = av_parse_time(&interval->start, p, 1);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid interval start specification '%s'\n", p);
            goto end;
        }
    }

    // next is null when there was no '%', and points to an empty string when nothing followed it.
    // Both leave end_set at 0.
    p = next;
    if (p && *p) {
        interval->end_set = 1;
        if (*p == '+') {
            interval->end_relative = 1;
            p++;
            // '#' is recognised only after '+', as a count is by nature relative to the start. In
            // "%#5" the text "#5" goes to av_parse_time instead, which rejects it.
            if (*p == '#') {
                interval->end_is_count = 1;
                p++;
                char *tail = nullptr;
                // strtoll reports overflow only through errno, so it has to be cleared first. The
                // test below turns away an empty number, trailing text as in "12x", overflow and
                // negative values; zero is accepted.
                errno = 0;
                long long n = std::strtoll(p, &tail, 10);
                if (tail == p || *tail || errno || n < 0) {
                    av_log(nullptr, AV_LOG_ERROR,
                           "Invalid or negative value '%s' for duration number of frames\n", p);
                    ret = AVERROR(EINVAL);
                    goto end;
                }
                interval->end = n;
            }
        }
        if (!interval->end_is_count) {
            ret = av_parse_time(&interval->end, p, 1);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid interval end/duration specification '%s'\n",
                       p);
                goto end;
            }
        }
    }
    ret = 0;
    av_log(nullptr, AV_LOG_VERBOSE, "Parsed log interval ");
    log_probe_interval(interval, AV_LOG_VERBOSE);

// Success and failure both arrive here, so the copy is freed on every path after its allocation.
end:
    av_free(copy);
    return ret;
}

} // namespace

// Parses a comma-separated list of intervals into the settings, replacing any earlier list.
// "10%20,%+5" has one comma, so two entries are allocated and get ids 0 and 1.
int parse_interval_list(void *, const char *, const char *arg)
{
    PeekraSettings &s = peekra_settings;
    char *spec = av_strdup(arg);
    if (!spec)
        return AVERROR(ENOMEM);

    // There is always one item more than there are commas, even for an empty string. That lets the
    // loop below run exactly n times without looking for the end itself.
    int n = 1;
    for (const char *c = spec; *c; c++)
        if (*c == ',')
            n++;
    av_freep(&s.intervals);
    s.nb_intervals = 0;
    // The zeroed entries matter: parse_read_interval only sets flags, so a missing start or end
    // stays marked as unset.
    s.intervals = static_cast<ProbeInterval *>(av_calloc(n, sizeof(ProbeInterval)));
    if (!s.intervals) {
        av_free(spec);
        return AVERROR(ENOMEM);
    }
    s.nb_intervals = n;

    int ret = 0;
    char *p = spec;
    for (int i = 0; i < n; i++) {
        char *next = std::strchr(p, ',');
        if (next)
            *next++ = '\0';
        s.intervals[i].id = i;
        // An empty item is an error, not an unbounded interval. "10%20," counts as two items and
        // fails on the second one.
        if (!*p) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid empty interval specification\n");
            ret = AVERROR(EINVAL);
        } else {
            ret = parse_read_interval(p, &s.intervals[i]);
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing read interval #%d '%s'\n", i, p);
            break;
        }
        // After the last item p moves to its terminator, which keeps it a valid string whatever
        // the loop does next.
        p = next ? next : p + std::strlen(p);
    }
    av_free(spec);
    return ret;
}

// ---------------------------------------------------------------------------
// Log capture
// ---------------------------------------------------------------------------

void clear_log_records_locked()
{
    // The caller must already hold log_records_mutex; std::mutex is not recursive, so locking here
    // would hang a caller that does. av_freep also resets log_records to null, so the next capture
    // starts again from an empty array.
    for (int i = 0; i < nb_log_records; i++) {
        av_freep(&log_records[i].log_context_name);
        av_freep(&log_records[i].message);
        av_freep(&log_records[i].log_parent_name);
    }
    av_freep(&log_records);
    nb_log_records = 0;
}

// Log callback that still prints the message in the usual way and then appends a structured copy
// to log_records. It may run on any thread that logs, hence the lock around everything shared.
void capture_log_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    // A va_list can be walked only once, and the default callback uses up vl. The formatting below
    // needs its own copy.
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);

    // Taken only after the default callback has run, so printing is not done under this lock.
    // Nothing below may log through av_log, since that would re-enter this function and wait for
    // the lock forever.
    std::lock_guard lock(log_records_mutex);
    // av_log_format_line keeps its state here between calls: it notes whether the last piece ended
    // a line, so the context prefix is added only at the start of a line. Being static, it depends
    // on the lock too.
    static int print_prefix = 1;
    char line[1024];
    av_log_format_line(ptr, level, fmt, vl2, line, sizeof(line), &print_prefix);
    va_end(vl2);

    auto *grown = static_cast<CapturedLogRecord *>(
        av_realloc_array(log_records, nb_log_records + 1, sizeof(*log_records)));
    // Out of memory drops this one message. The old array is still valid after a failed realloc,
    // so the list stays as it was.
    if (!grown)
        return;
    log_records = grown;
    CapturedLogRecord &r = log_records[nb_log_records];
    // The new slot is uninitialised memory. Clearing it gives null names when there is no context
    // or no parent, which clear_log_records_locked can free without a check.
    r = CapturedLogRecord{};

    // By the library's convention a logging context is a struct whose first member points to its
    // AVClass. ptr may be null, as it is for the messages logged with a null context here.
    const AVClass *avc = ptr ? *static_cast<const AVClass *const *>(ptr) : nullptr;
    if (avc) {
        r.log_context_name = av_strdup(avc->item_name(ptr));
        r.category = avc->get_category ? avc->get_category(ptr) : avc->category;
        // The offset is counted in bytes from the start of the context to a field holding a
        // pointer to the parent context, and zero means there is none. The parent starts with its
        // own AVClass pointer, which explains the extra level of indirection.
        if (avc->parent_log_context_offset) {
            const AVClass **parent = *reinterpret_cast<const AVClass ***>(
                static_cast<uint8_t *>(ptr) + avc->parent_log_context_offset);
            if (parent && *parent) {
                r.log_parent_name = av_strdup((*parent)->item_name(parent));
                r.parent_category = (*parent)->get_category ? (*parent)->get_category(parent)
                                                            : (*parent)->category;
            }
        }
    }
    r.level = level;
    size_t len = std::strlen(line);
    // Strips all trailing newlines so that a record holds only the text. A message of nothing but
    // newlines becomes an empty string and is still recorded.
    while (len && line[len - 1] == '\n')
        line[--len] = '\0';
    r.message = av_strdup(line);
    // Raised last, so the count covers an entry only once it is filled in.
    nb_log_records++;
}

void log_open_error(const char *filename, int err)
{
    char text[64];
    av_strerror(err, text, sizeof(text));
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, text);
}

// ---------------------------------------------------------------------------
// Opening and closing the input
// ---------------------------------------------------------------------------

int grow_probe_streams(ProbeInput *ifile)
{
    // Brings the per-stream arrays up to the demuxer's stream count, which can rise while packets
    // are read. It is called once at opening and again after every packet, and returns at once
    // when nothing has changed.
    int n = static_cast<int>(ifile->fmt_ctx->nb_streams);
    if (n <= ifile->nb_streams)
        return 0;
    struct Grow {
        void **array;
        int size;
    } arrays[] = {
        {reinterpret_cast<void **>(&ifile->streams), sizeof(*ifile->streams)},
        {reinterpret_cast<void **>(&ifile->nb_frames_read), sizeof(*ifile->nb_frames_read)},
        {reinterpret_cast<void **>(&ifile->nb_packets_read), sizeof(*ifile->nb_packets_read)},
        {reinterpret_cast<void **>(&ifile->selected), sizeof(*ifile->selected)},
        {reinterpret_cast<void **>(&ifile->closed_captions), sizeof(*ifile->closed_captions)},
        {reinterpret_cast<void **>(&ifile->film_grain), sizeof(*ifile->film_grain)},
    };
    for (const Grow &g : arrays) {
        // Each array gets its own copy of the old count, because all of them grow from the same
        // size. ifile->nb_streams must stay at the old value until the last one has grown; a
        // failure halfway then leaves a count that every array can still satisfy.
        int count = ifile->nb_streams;
        int ret = grow_zeroed_array(g.array, g.size, &count, n);
        if (ret < 0)
            return ret;
    }
    // Only the new entries are linked to their AVStream. Selection and decoders are set up in
    // open_input_file alone, so a stream that appears later is known here but is neither selected
    // nor decoded.
    for (int i = ifile->nb_streams; i < n; i++)
        ifile->streams[i].st = ifile->fmt_ctx->streams[i];
    ifile->nb_streams = n;
    return 0;
}

namespace {

// A null name means that no decoder was forced: this succeeds and leaves *out null. Only a name
// the library does not know is an error.
int find_decoder_by_name(const char *name, const AVCodec **out)
{
    *out = nullptr;
    if (!name)
        return 0;
    *out = avcodec_find_decoder_by_name(name);
    if (!*out) {
        av_log(nullptr, AV_LOG_ERROR, "No codec could be found with name '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Works on an input that was opened fully, partly or not at all, provided it began zeroed, since
// each of these calls accepts null. Decoder contexts go before the array that holds them, and the
// demuxer goes last because the stream entries point into it.
void close_input_file(ProbeInput *ifile)
{
    for (int i = 0; i < ifile->nb_streams; i++)
        avcodec_free_context(&ifile->streams[i].dec_ctx);
    av_freep(&ifile->streams);
    av_freep(&ifile->nb_frames_read);
    av_freep(&ifile->nb_packets_read);
    av_freep(&ifile->selected);
    av_freep(&ifile->closed_captions);
    av_freep(&ifile->film_grain);
    ifile->nb_streams = 0;
    avformat_close_input(&ifile->fmt_ctx);
}

// Opens the decoder for stream i, preferring one forced for its media type. A stream with no
// usable decoder is not an error: it returns 0 with dec_ctx left null, and decode_packet skips
// such streams.
int open_stream_decoder(ProbeInput *ifile, int i, const AVCodec *const forced[DECODER_NB_SLOTS])
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    AVStream *st = fmt_ctx->streams[i];
    ProbeStream *ist = &ifile->streams[i];
    const AVCodec *codec = nullptr;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: codec = forced[DECODER_SLOT_VIDEO]; break;
    case AVMEDIA_TYPE_AUDIO: codec = forced[DECODER_SLOT_AUDIO]; break;
    case AVMEDIA_TYPE_SUBTITLE: codec = forced[DECODER_SLOT_SUBTITLE]; break;
    case AVMEDIA_TYPE_DATA: codec = forced[DECODER_SLOT_DATA]; break;
    default: break;
    }
    if (!codec) {
        // AV_CODEC_ID_PROBE means the demuxer has not settled on a codec, so there is no decoder
        // to look up.
        if (st->codecpar->codec_id == AV_CODEC_ID_PROBE) {
            av_log(nullptr, AV_LOG_WARNING, "Failed to probe codec for input stream %d\n", i);
            return 0;
        }
        codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            av_log(nullptr, AV_LOG_WARNING, "Unsupported codec with id %d for input stream %d\n",
                   st->codecpar->codec_id, i);
            return 0;
        }
    }

    AVDictionary *opts = nullptr;
    int ret = select_stream_avopts(lib_codec_opts, st->codecpar->codec_id, fmt_ctx, st, codec,
                                   &opts, nullptr);
    if (ret < 0)
        goto fail;
    ist->dec_ctx = avcodec_alloc_context3(codec);
    if (!ist->dec_ctx) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    ret = avcodec_parameters_to_context(ist->dec_ctx, st->codecpar);
    if (ret < 0)
        goto fail;
    // One decoding thread keeps each stream's log lines beside its frames.
    if (peekra_settings.show_log)
        av_dict_set(&opts, "threads", "1", 0);
    // copy_opaque makes the decoder pass each packet's opaque_ref on to its frames, which is how
    // the data from attach_packet_origin travels. AV_DICT_MULTIKEY adds a second "flags" entry
    // instead of replacing one the user gave, and the '+' adds the bit to the flags already set.
    av_dict_set(&opts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);
    // Tells the decoder the unit of packet timestamps. It has to be set before the decoder is
    // opened.
    ist->dec_ctx->pkt_timebase = st->time_base;
    ret = avcodec_open2(ist->dec_ctx, codec, &opts);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_WARNING, "Could not open codec for input stream %d\n", i);
        goto fail;
    }
    // avcodec_open2 removes the options it recognised, so whatever is left was unknown to this
    // decoder. One leftover is enough to fail the whole input.
    if (const AVDictionaryEntry *t = av_dict_iterate(opts, nullptr)) {
        av_log(nullptr, AV_LOG_ERROR, "Option %s for input stream %d not found\n", t->key, i);
        ret = AVERROR_OPTION_NOT_FOUND;
        goto fail;
    }
    av_dict_free(&opts);
    return 0;

fail:
    av_dict_free(&opts);
    return ret;
}

// Opens the demuxer, optionally probes the streams, then opens decoders and marks the selected
// streams. Once ifile->fmt_ctx is set, error paths simply return, and probe_file releases
// everything through close_input_file.
int open_input_file(ProbeInput *ifile, const char *filename, const char *print_filename,
                    AVIOContext *custom_pb)
{
    const PeekraSettings &s = peekra_settings;
    AVFormatContext *fmt_ctx = avformat_alloc_context();
    if (!fmt_ctx)
        return AVERROR(ENOMEM);

    const AVCodec *forced[DECODER_NB_SLOTS] = {};
    for (int slot = 0; slot < DECODER_NB_SLOTS; slot++) {
        if (find_decoder_by_name(s.decoder_names[slot], &forced[slot]) < 0) {
            // The context is not yet owned by ifile, so it has to be freed here.
            avformat_free_context(fmt_ctx);
            return AVERROR(EINVAL);
        }
    }
    // Hands the forced decoders to the demuxer context as well, so that stream probing uses the
    // same ones as the later decoding.
    fmt_ctx->audio_codec = forced[DECODER_SLOT_AUDIO];
    fmt_ctx->data_codec = forced[DECODER_SLOT_DATA];
    fmt_ctx->subtitle_codec = forced[DECODER_SLOT_SUBTITLE];
    fmt_ctx->video_codec = forced[DECODER_SLOT_VIDEO];
    if (custom_pb) {
        fmt_ctx->pb = custom_pb;
        // With this flag avformat_close_input leaves pb alone, so the custom I/O context remains
        // the caller's to free.
        fmt_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    bool scan_all_pmts_set = false;
    // A value set by the user is respected. The flag records that the entry was added here, so
    // that it can be taken out again further down.
    if (!av_dict_get(lib_format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&lib_format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }
    // On success the dictionary comes back holding only the options the demuxer did not use. On
    // failure the library frees fmt_ctx itself, which is why ifile gets the pointer only
    // afterwards.
    int ret = avformat_open_input(&fmt_ctx, filename, s.iformat, &lib_format_opts);
    if (ret < 0) {
        log_open_error(filename, ret);
        return ret;
    }
    ifile->fmt_ctx = fmt_ctx;
    if (print_filename) {
        // Replaces the name reported by write_format. The demuxer context owns url, so it needs a
        // string from the av_malloc family.
        av_freep(&fmt_ctx->url);
        fmt_ctx->url = av_strdup(print_filename);
        if (!fmt_ctx->url)
            return AVERROR(ENOMEM);
    }
    // Most demuxers do not know scan_all_pmts and leave it in the dictionary. Without this removal
    // the loop below would warn about an option the user never gave.
    if (scan_all_pmts_set)
        av_dict_set(&lib_format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(lib_format_opts, t));)
        av_log(nullptr, AV_LOG_WARNING, "Option %s skipped - not known to demuxer.\n", t->key);

    if (s.find_stream_info) {
        // avformat_find_stream_info may add streams, while opts was built for the streams known
        // before it. Freeing by the new count could run past the end of the array.
        int orig_nb_streams = static_cast<int>(fmt_ctx->nb_streams);
        AVDictionary **opts = nullptr;
        ret = probe_avopts_per_stream(fmt_ctx, lib_codec_opts, &opts);
        if (ret < 0)
            return ret;
        ret = avformat_find_stream_info(fmt_ctx, opts);
        for (int i = 0; opts && i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
        if (ret < 0) {
            log_open_error(filename, ret);
            return ret;
        }
    }

    av_dump_format(fmt_ctx, 0, filename, 0);

    // Must follow the stream probing, so that streams found there also get entries, decoders and a
    // selection flag.
    ret = grow_probe_streams(ifile);
    if (ret < 0)
        return ret;
    for (int i = 0; i < ifile->nb_streams; i++) {
        ret = open_stream_decoder(ifile, i, forced);
        if (ret < 0)
            return ret;
    }

    for (int i = 0; i < ifile->nb_streams; i++) {
        if (s.stream_specifier) {
            // Returns a positive value for a match, 0 for no match and a negative one for a
            // malformed specifier.
            ret = avformat_match_stream_specifier(fmt_ctx, fmt_ctx->streams[i], s.stream_specifier);
            if (ret < 0)
                return ret;
            if (ret)
                ifile->selected[i] = 1;
            else
                fmt_ctx->streams[i]->discard = AVDISCARD_ALL;
        } else {
            ifile->selected[i] = 1;
        }
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int write_tags(AVTextContext *tctx, const AVDictionary *tags, int section_id)
{
    int ret = 0;
    // The header is written even for an empty dictionary, and the footer even after a failed
    // entry, so that sections stay balanced.
    avtext_section_header(tctx, nullptr, section_id);
    for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(tags, t));) {
        ret = avtext_put_string(tctx, t->key, t->value, AVTEXT_PUT_VALIDATE);
        if (ret < 0)
            break;
    }
    avtext_section_footer(tctx);
    return ret;
}

// Decodes what one packet gives: nonzero while more output may follow.
// *pending is set while the packet still has to be sent.
static int decode_packet(AVTextContext *tctx, ProbeInput *ifile, AVFrame *frame, AVPacket *pkt,
                  int *pending)
{
    {
        // Empties the log list before each decoding step, so that what write_frame or
        // write_subtitle finds there was logged from this point on. The braces release the lock
        // before decoding, which may itself log and need it.
        std::lock_guard lock(log_records_mutex);
        clear_log_records_locked();
    }
    int idx = pkt->stream_index;
    if (idx < 0 || idx >= ifile->nb_streams)
        return 0;
    // Null for streams without a usable decoder. Returning 0 ends the caller's loop, so their
    // packets are read but not decoded.
    AVCodecContext *dec_ctx = ifile->streams[idx].dec_ctx;
    if (!dec_ctx)
        return 0;

    AVSubtitle sub{};
    int got = 0, ret;
    switch (dec_ctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_AUDIO: {
        bool send_again = false;
        if (*pending) {
            // One packet may yield several frames. With two, the first call sends it, clears
            // *pending and returns 1; the second only receives and returns 1; the third gets
            // EAGAIN and returns 0.
            ret = avcodec_send_packet(dec_ctx, pkt);
            // The decoder's output is full. A frame is taken below and *pending stays set, so the
            // caller's next call sends the same packet again.
            if (ret == AVERROR(EAGAIN)) {
                send_again = true;
            } else {
                // End of file from the send means the decoder is draining:
                // the packet is taken as consumed.
                *pending = 0;
                // A damaged packet is skipped without failing the run.
                if (ret < 0 && ret != AVERROR_EOF)
                    return 0;
            }
        }
        ret = avcodec_receive_frame(dec_ctx, frame);
        if (ret >= 0) {
            got = 1;
        } else if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
            return 0;
        } else if (send_again) {
            // Neither side takes anything: drop the packet instead of
            // asking again forever.
            av_log(dec_ctx, AV_LOG_WARNING,
                   "Decoder accepts no packet and gives no frame; packet dropped\n");
            *pending = 0;
            return 0;
        }
        // EAGAIN or end of file without a frame also comes through here, with got still 0, and the
        // function then returns 0.
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        if (*pending) {
            ret = avcodec_decode_subtitle2(dec_ctx, &sub, &got, pkt);
            if (ret < 0)
                return 0;
            // Subtitles use the older one-call interface, which takes the packet and returns the
            // result together. Clearing *pending keeps the next call from decoding the same packet
            // twice.
            if (got)
                *pending = 0;
        }
        break;
    default:
        return 0;
    }
    if (!got)
        return 0;

    // Counts decoded frames and subtitles whether or not they are printed, so counting works
    // without frame output.
    ifile->nb_frames_read[idx]++;
    AVStream *st = ifile->fmt_ctx->streams[idx];
    if (dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        if (print_switches.frames)
            write_subtitle(tctx, &sub, st);
        avsubtitle_free(&sub);
    } else {
        if (print_switches.frames)
            write_frame(tctx, frame, ifile, st);
        // These marks are only ever set, so one frame with such side data is enough for the whole
        // stream. They are kept in ifile for the stream section, which is written after reading.
        if (read_switches.analyze_frames) {
            if (av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC))
                ifile->closed_captions[idx] = 1;
            if (av_frame_get_side_data(frame, AV_FRAME_DATA_FILM_GRAIN_PARAMS))
                ifile->film_grain[idx] = 1;
        }
        // The same AVFrame is used again for the next call, so its buffers are released here.
        av_frame_unref(frame);
    }
    return 1;
}

namespace {

// Byte position and size of a packet, carried to the frames it gives.
int attach_packet_origin(AVPacket *pkt)
{
    // Drops any reference the packet already carries before it is replaced; a null one is fine.
    av_buffer_unref(&pkt->opaque_ref);
    pkt->opaque_ref = av_buffer_allocz(16);
    if (!pkt->opaque_ref)
        return AVERROR(ENOMEM);
    // The layout is 8 bytes of position, 4 bytes of size and 4 zero bytes from av_buffer_allocz. A
    // packet of 417 bytes at position 564 stores 564 at offset 0 and 417 at offset 8. Code that
    // reads it back from a frame must use the same offsets and widths.
    int64_t pos = pkt->pos;
    int32_t size = pkt->size;
    std::memcpy(pkt->opaque_ref->data, &pos, sizeof(pos));
    std::memcpy(pkt->opaque_ref->data + 8, &size, sizeof(size));
    return 0;
}

// Seeks if a start is given, reads packets until the interval's end or the end of the input, and
// then drains the decoders. *cur_ts is in microseconds and carries over between intervals, which
// gives a relative start its base.
int read_interval(AVTextContext *tctx, ProbeInput *ifile, const ProbeInterval *interval,
                  int64_t *cur_ts)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    // An absolute end is known from the outset. A relative one can be fixed only when the first
    // usable timestamp is seen, so has_end stays 0 until then.
    int64_t start = -INT64_MAX, end = interval->end;
    int has_start = 0, has_end = interval->end_set && !interval->end_relative;
    int64_t packet_count = 0;
    int ret = 0;

    av_log(nullptr, AV_LOG_VERBOSE, "Processing read interval ");
    log_probe_interval(interval, AV_LOG_VERBOSE);

    if (interval->start_set) {
        int64_t target = interval->start;
        if (interval->start_relative) {
            if (*cur_ts == AV_NOPTS_VALUE) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Could not seek to relative position since current timestamp is not "
                       "defined\n");
                ret = AVERROR(EINVAL);
                goto end;
            }
            // With *cur_ts at 1400000 and a start of "+10", the target is 11400000.
            target = *cur_ts + interval->start;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Seeking to read interval start point %s\n",
               time_text(target, AV_TIME_BASE_Q).c_str());
        // Stream -1 means the target is in AV_TIME_BASE units. The limits are wide open, so the
        // demuxer may land on whatever seek point it finds best, and reading can begin somewhat
        // away from the target.
        ret = avformat_seek_file(fmt_ctx, -1, -INT64_MAX, target, INT64_MAX, 0);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Could not seek to position %" PRId64 ": %s\n",
                   interval->start, vd::err_text(ret).c_str());
            goto end;
        }
        ret = 0;
    }

    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    if (!frame || !pkt) {
        ret = AVERROR(ENOMEM);
        goto end;
    }

    for (;;) {
        int rret = av_read_frame(fmt_ctx, pkt);
        if (rret < 0) {
            // Only the first real read error is kept, and ret is left alone. The loop ends as at
            // end of file, so the decoders are drained and the remaining sections are printed;
            // probe_file turns the stored error into its result.
            if (rret != AVERROR_EOF && !ifile->read_error) {
                av_log(nullptr, AV_LOG_ERROR, "Error reading input: %s\n",
                       vd::err_text(rret).c_str());
                ifile->read_error = rret;
            }
            break;
        }
        // Reading may have revealed new streams, and the arrays below are indexed by the packet's
        // stream.
        ret = grow_probe_streams(ifile);
        if (ret < 0) {
            av_packet_unref(pkt);
            goto end;
        }
        int idx = pkt->stream_index;
        if (idx >= 0 && idx < ifile->nb_streams && ifile->selected[idx]) {
            AVRational tb = fmt_ctx->streams[idx]->time_base;
            // Falls back to dts when a packet has no pts. With neither, *cur_ts keeps its previous
            // value. A pts of 90000 in a 1/90000 time base becomes 1000000.
            int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (ts != AV_NOPTS_VALUE)
                *cur_ts = av_rescale_q(ts, tb, AV_TIME_BASE_Q);
            // A relative end is measured from the first selected packet, not from the seek target.
            // For "%+5" with a first packet at 1400000, end becomes 6400000, and a packet at
            // 6400000 or later stops the loop.
            if (!has_start && *cur_ts != AV_NOPTS_VALUE) {
                start = *cur_ts;
                has_start = 1;
            }
            if (has_start && !has_end && interval->end_relative) {
                end = start + interval->end;
                has_end = 1;
            }
            if (interval->end_relative && interval->end_is_count) {
                // Counts packets of all selected streams together. For "%+#2" the packets seen
                // with counts 0 and 1 are handled, and the third is read and dropped. This test
                // comes before the time test because interval->end is a number of packets here,
                // not a time.
                if (packet_count >= interval->end) {
                    av_packet_unref(pkt);
                    break;
                }
            } else if (has_end && *cur_ts != AV_NOPTS_VALUE && *cur_ts >= end) {
                av_packet_unref(pkt);
                break;
            }

            if (read_switches.read_packets) {
                if (print_switches.packets)
                    write_packet(tctx, fmt_ctx, pkt, idx);
                ifile->nb_packets_read[idx]++;
            }
            if (read_switches.read_frames) {
                // Must come before decoding, since the decoder picks up the reference when the
                // packet is sent.
                ret = attach_packet_origin(pkt);
                if (ret < 0) {
                    av_packet_unref(pkt);
                    goto end;
                }
                int pending = 1;
                while (decode_packet(tctx, ifile, frame, pkt, &pending) > 0) {
                }
            }
            packet_count++;
        }
        av_packet_unref(pkt);
    }

    // Drain every decoder.
    av_packet_unref(pkt);
    // After the unref the packet has no data, which a decoder takes as the signal to give out the
    // frames it still holds. Only stream_index is filled in, because decode_packet uses it to
    // choose the decoder.
    for (int i = 0; i < ifile->nb_streams; i++) {
        pkt->stream_index = i;
        if (read_switches.read_frames) {
            int pending = 1;
            while (decode_packet(tctx, ifile, frame, pkt, &pending) > 0) {
            }
            // A drained decoder accepts no more packets until it is flushed. Without this the next
            // interval would get no frames from it.
            if (ifile->streams[i].dec_ctx)
                avcodec_flush_buffers(ifile->streams[i].dec_ctx);
        }
    }

// Reached from every path, also before the frame and packet exist. Both free calls accept null.
end:
    av_frame_free(&frame);
    av_packet_free(&pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not read packets in interval ");
        log_probe_interval(interval, AV_LOG_ERROR);
    }
    return ret;
}

int read_packets(AVTextContext *tctx, ProbeInput *ifile)
{
    const PeekraSettings &s = peekra_settings;
    // The first relative start counts from the beginning of the input. When the start time is
    // unknown this is AV_NOPTS_VALUE, and read_interval then refuses a relative start.
    int64_t cur_ts = ifile->fmt_ctx->start_time;
    int ret = 0;
    if (s.nb_intervals) {
        // Intervals run in the order given, and the first failure ends the loop.
        for (int i = 0; i < s.nb_intervals && ret >= 0; i++)
            ret = read_interval(tctx, ifile, &s.intervals[i], &cur_ts);
    } else {
        // All flags are zero, so there is neither a seek nor an end, and reading runs from the
        // current position to the end of the input.
        ProbeInterval whole{};
        ret = read_interval(tctx, ifile, &whole, &cur_ts);
    }
    return ret;
}

} // namespace

// Formats into a fixed buffer, so the value is cut after 255 characters. It suits short numeric
// fields, not free text.
void put_fmt(AVTextContext *tctx, const char *key, int flags, const char *fmt, ...)
{
    char buf[256];
    va_list vl;
    va_start(vl, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    va_end(vl);
    avtext_put_string(tctx, key, buf, flags);
}

// The "N/A" is passed as optional, which tells the writer that it stands in for a missing value.
void put_na(AVTextContext *tctx, const char *key)
{
    avtext_put_string(tctx, key, "N/A", AVTEXT_PUT_OPTIONAL);
}

void put_media_type(AVTextContext *tctx, const char *key, enum AVMediaType type)
{
    const char *s = av_get_media_type_string(type);
    if (s)
        avtext_put_string(tctx, key, s, 0);
    else
        avtext_put_string(tctx, key, "unknown", AVTEXT_PUT_OPTIONAL);
}

// Takes a plain int and checks the range before the cast, so that a value outside the known
// projections gives "unknown" and never reaches the library as an invalid enum.
const char *spherical_projection_name(int v)
{
    return v >= AV_SPHERICAL_EQUIRECTANGULAR && v <= AV_SPHERICAL_PARAMETRIC_IMMERSIVE
               ? av_spherical_projection_name(static_cast<AVSphericalProjection>(v)) : "unknown";
}

// Uses the same range check as spherical_projection_name, with '?' for values outside the enum.
char picture_type_char(int v)
{
    return v >= AV_PICTURE_TYPE_NONE && v <= AV_PICTURE_TYPE_BI
               ? av_get_picture_type_char(static_cast<AVPictureType>(v)) : '?';
}

// Writes one value twice: raw in stream units, and converted to time by time_base. A nonzero
// is_duration marks it as a length rather than a point in time.
void put_ts_and_time(AVTextContext *tctx, const char *ts_key, const char *time_key, int64_t ts,
                     const AVRational *time_base, int is_duration)
{
    avtext_put_timestamp(tctx, ts_key, ts, is_duration);
    avtext_put_time(tctx, time_key, ts, time_base, is_duration);
}

void flush_report_output()
{
    // -1: not decided yet. A terminal, pipe or socket gets every record as
    // soon as it is complete; a regular file or a device such as /dev/null
    // is written in full buffers (a write per record costs more than the
    // record's formatting).
    static int follow = -1;
    // Decided on the first call and kept for the whole run. A pipe is neither a regular file nor a
    // character device, so it gives 1 directly. A terminal and /dev/null are both character
    // devices, and isatty tells them apart; it also decides when fstat fails.
    if (follow < 0) {
        struct stat st{};
        follow = fstat(STDOUT_FILENO, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)
                     ? 1
                     : isatty(STDOUT_FILENO);
    }
    if (follow)
        std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Packet, program, chapter and format sections
// ---------------------------------------------------------------------------

void write_packet(AVTextContext *tctx, AVFormatContext *fmt_ctx, const AVPacket *pkt, int packet_idx)
{
    AVStream *st = fmt_ctx->streams[packet_idx];
    char val[32];

    avtext_section_header(tctx, nullptr, SECTION_ID_PACKET);
    put_media_type(tctx, "codec_type", st->codecpar->codec_type);
    avtext_put_integer(tctx, "stream_index", pkt->stream_index, 0);
    put_ts_and_time(tctx, "pts", "pts_time", pkt->pts, &st->time_base, 0);
    put_ts_and_time(tctx, "dts", "dts_time", pkt->dts, &st->time_base, 0);
    put_ts_and_time(tctx, "duration", "duration_time", pkt->duration, &st->time_base, 1);
    avtext_put_unit_value(tctx, "size", pkt->size, "byte");
    // A position of -1 means unknown. to_chars writes no terminator, so one byte is held back for
    // it; the longest 64-bit value takes 20 characters and fits easily.
    if (pkt->pos != -1) {
        *std::to_chars(val, val + sizeof(val) - 1, pkt->pos).ptr = '\0';
        avtext_put_string(tctx, "pos", val, 0);
    } else {
        put_na(tctx, "pos");
    }
    // Fixed places, with '_' for a flag that is not set: a key packet without other flags gives
    // "K__".
    val[0] = pkt->flags & AV_PKT_FLAG_KEY ? 'K' : '_';
    val[1] = pkt->flags & AV_PKT_FLAG_DISCARD ? 'D' : '_';
    val[2] = pkt->flags & AV_PKT_FLAG_CORRUPT ? 'C' : '_';
    val[3] = '\0';
    avtext_put_string(tctx, "flags", val, 0);
    if (peekra_settings.show_data)
        avtext_put_data(tctx, "data", pkt->data, pkt->size);
    avtext_put_data_hash(tctx, "data_hash", pkt->data, pkt->size);

    if (pkt->side_data_elems) {
        size_t size = 0;
        // String metadata in the side data is unpacked and shown as tags. The same entry still
        // goes through the side data list below.
        const uint8_t *md = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
        if (md && size && print_switches.packet_tags) {
            AVDictionary *dict = nullptr;
            if (av_packet_unpack_dictionary(md, size, &dict) >= 0 && dict)
                write_tags(tctx, dict, SECTION_ID_PACKET_TAGS);
            // Freed whatever the result of the unpacking was; a null dictionary is fine.
            av_dict_free(&dict);
        }
        avtext_section_header(tctx, nullptr, SECTION_ID_PACKET_SIDE_DATA_LIST);
        for (int i = 0; i < pkt->side_data_elems; i++) {
            write_packet_side_data(tctx, st->codecpar, &pkt->side_data[i],
                                   SECTION_ID_PACKET_SIDE_DATA);
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    flush_report_output();
}

namespace {

int write_programs(AVTextContext *tctx, ProbeInput *ifile)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    int ret = 0;
    avtext_section_header(tctx, nullptr, SECTION_ID_PROGRAMS);
    // A failure ends the loop, but the footers are still written, so the output keeps its nesting.
    for (unsigned i = 0; i < fmt_ctx->nb_programs && ret >= 0; i++) {
        const AVProgram *program = fmt_ctx->programs[i];
        if (!program)
            continue;
        avtext_section_header(tctx, nullptr, SECTION_ID_PROGRAM);
        avtext_put_integer(tctx, "program_id", program->id, 0);
        avtext_put_integer(tctx, "program_num", program->program_num, 0);
        // This is the number of streams the program names, so it can exceed the number listed
        // below it, where unselected and unknown ones are left out.
        avtext_put_integer(tctx, "nb_streams", program->nb_stream_indexes, 0);
        avtext_put_integer(tctx, "pmt_pid", program->pmt_pid, 0);
        avtext_put_integer(tctx, "pcr_pid", program->pcr_pid, 0);
        if (print_switches.program_tags && program->metadata)
            ret = write_tags(tctx, program->metadata, SECTION_ID_PROGRAM_TAGS);
        if (ret >= 0) {
            avtext_section_header(tctx, nullptr, SECTION_ID_PROGRAM_STREAMS);
            for (unsigned j = 0; j < program->nb_stream_indexes; j++) {
                unsigned idx = program->stream_index[j];
                // A program may name a stream the file does not have.
                if (idx >= static_cast<unsigned>(ifile->nb_streams) || !ifile->selected[idx])
                    continue;
                ret = write_stream(tctx, ifile, static_cast<int>(idx), STREAM_FORM_PROGRAM);
                if (ret < 0)
                    break;
            }
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    return ret;
}

int write_stream_groups(AVTextContext *tctx, ProbeInput *ifile)
{
    int ret = 0;
    // The section is written even when it has no entries, as in the stream list below.
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUPS);
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_stream_groups && ret >= 0; i++)
        ret = write_stream_group(tctx, ifile, ifile->fmt_ctx->stream_groups[i]);
    avtext_section_footer(tctx);
    return ret;
}

int write_streams(AVTextContext *tctx, ProbeInput *ifile)
{
    int ret = 0;
    avtext_section_header(tctx, nullptr, SECTION_ID_STREAMS);
    for (int i = 0; i < ifile->nb_streams && ret >= 0; i++)
        if (ifile->selected[i])
            ret = write_stream(tctx, ifile, i, STREAM_FORM_LIST);
    avtext_section_footer(tctx);
    return ret;
}

int write_chapters(AVTextContext *tctx, AVFormatContext *fmt_ctx)
{
    int ret = 0;
    avtext_section_header(tctx, nullptr, SECTION_ID_CHAPTERS);
    for (unsigned i = 0; i < fmt_ctx->nb_chapters; i++) {
        const AVChapter *chapter = fmt_ctx->chapters[i];
        avtext_section_header(tctx, nullptr, SECTION_ID_CHAPTER);
        avtext_put_integer(tctx, "id", chapter->id, 0);
        avtext_put_rational(tctx, "time_base", chapter->time_base, '/');
        // Each bound is given raw and as time. With a time base of 1/1000, a start of 5000 stands
        // for five seconds.
        avtext_put_integer(tctx, "start", chapter->start, 0);
        avtext_put_time(tctx, "start_time", chapter->start, &chapter->time_base, 0);
        avtext_put_integer(tctx, "end", chapter->end, 0);
        avtext_put_time(tctx, "end_time", chapter->end, &chapter->time_base, 0);
        if (print_switches.chapter_tags && chapter->metadata)
            ret = write_tags(tctx, chapter->metadata, SECTION_ID_CHAPTER_TAGS);
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    return ret;
}

int write_format(AVTextContext *tctx, AVFormatContext *fmt_ctx)
{
    int ret = 0;
    // A named variable is needed because avtext_put_time takes the time base by address, and
    // AV_TIME_BASE_Q is not an object whose address can be taken.
    const AVRational tb = AV_TIME_BASE_Q;
    avtext_section_header(tctx, nullptr, SECTION_ID_FORMAT);
    avtext_put_string(tctx, "filename", fmt_ctx->url, AVTEXT_PUT_VALIDATE);
    avtext_put_integer(tctx, "nb_streams", fmt_ctx->nb_streams, 0);
    avtext_put_integer(tctx, "nb_programs", fmt_ctx->nb_programs, 0);
    avtext_put_integer(tctx, "nb_stream_groups", fmt_ctx->nb_stream_groups, 0);
    avtext_put_string(tctx, "format_name", fmt_ctx->iformat->name, 0);
    // Bit-exact output leaves out the descriptive format name and keeps the short one.
    if (!peekra_settings.bitexact) {
        if (fmt_ctx->iformat->long_name)
            avtext_put_string(tctx, "format_long_name", fmt_ctx->iformat->long_name, 0);
        else
            avtext_put_string(tctx, "format_long_name", "unknown", AVTEXT_PUT_OPTIONAL);
    }
    avtext_put_time(tctx, "start_time", fmt_ctx->start_time, &tb, 0);
    avtext_put_time(tctx, "duration", fmt_ctx->duration, &tb, 0);
    // Some formats have no I/O context at all, and avio_size is negative when the size cannot be
    // found, as for many streams. Both cases print "N/A".
    int64_t size = fmt_ctx->pb ? avio_size(fmt_ctx->pb) : -1;
    if (size >= 0)
        avtext_put_unit_value(tctx, "size", size, "byte");
    else
        put_na(tctx, "size");
    if (fmt_ctx->bit_rate > 0)
        avtext_put_unit_value(tctx, "bit_rate", fmt_ctx->bit_rate, "bit/s");
    else
        put_na(tctx, "bit_rate");
    avtext_put_integer(tctx, "probe_score", fmt_ctx->probe_score, 0);
    if (print_switches.format_tags && fmt_ctx->metadata)
        ret = write_tags(tctx, fmt_ctx->metadata, SECTION_ID_FORMAT_TAGS);
    avtext_section_footer(tctx);
    flush_report_output();
    return ret;
}

} // namespace

// Probes one input and writes its whole report. Sections that depend on decoding come after the
// packet loop, since the counters and marks they use are gathered there.
int probe_file(AVTextContext *tctx, const char *filename, const char *print_filename,
               AVIOContext *custom_pb)
{
    const PeekraSettings &s = peekra_settings;
    ProbeInput ifile{};
    // Analysing frames serves only the stream section, so it is switched off when that section is
    // not printed; otherwise it forces decoding even if no frames are shown.
    read_switches.analyze_frames = s.analyze_frames && print_switches.streams;
    read_switches.read_frames = print_switches.frames || s.count_frames || read_switches.analyze_frames;
    read_switches.read_packets = print_switches.packets || s.count_packets;

    int ret = open_input_file(&ifile, filename, print_filename, custom_pb);
    if (ret < 0)
        goto end;

    if (read_switches.read_frames || read_switches.read_packets) {
        // Stays -1 when packets or frames are only counted or analysed. The input is then read in
        // full, but no section is opened around the reading.
        int section_id = -1;
        if (print_switches.frames)
            section_id = print_switches.packets &&
                                 (tctx->formatter->flags & AVTEXT_FORMATTER_MIXED_ARRAYS)
                             ? SECTION_ID_PACKETS_AND_FRAMES
                             : SECTION_ID_FRAMES;
        else if (print_switches.packets)
            section_id = SECTION_ID_PACKETS;
        if (section_id >= 0)
            avtext_section_header(tctx, nullptr, section_id);
        ret = read_packets(tctx, &ifile);
        // Written before ret is checked, so that the section is closed even when reading failed.
        if (section_id >= 0)
            avtext_section_footer(tctx);
        if (ret < 0)
            goto end;
    }

    if (print_switches.programs && (ret = write_programs(tctx, &ifile)) < 0)
        goto end;
    if (print_switches.stream_groups && (ret = write_stream_groups(tctx, &ifile)) < 0)
        goto end;
    if (print_switches.streams && (ret = write_streams(tctx, &ifile)) < 0)
        goto end;
    if (print_switches.chapters && (ret = write_chapters(tctx, ifile.fmt_ctx)) < 0)
        goto end;
    // Comes last and needs no jump, as the code below it runs in any case.
    if (print_switches.format)
        ret = write_format(tctx, ifile.fmt_ctx);

end:
    // A read error cut the report short: the run fails, though all that was
    // read is printed.
    if (ret >= 0 && ifile.read_error)
        ret = ifile.read_error;
    close_input_file(&ifile);
    return ret;
}
