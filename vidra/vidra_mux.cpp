// vidra: the muxing runtime. One task per output file receives the packets of
// all its streams, applies the stream-copy start and end rules, the bitstream
// filters and the -shortest sync queue, repairs timestamps and writes them
// interleaved. Also the header step, the per-stream initialisation that
// reports a stream ready, the SDP writer, the trailer with the final
// statistics and the release of an output file.
#include "vidra/vidra_core.h"
#include "clikit/media_owners.h"
#include "vidra/sync_queue.h"
#include "vidra/vidra_mux_internal.h"
#include "vidra/vidra_sched.h"

#include <pthread.h>

extern "C" {
#include <libavutil/time.h>
}

#include <new>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// Each packet moves through a fixed chain: mux_task receives it, mux_packet_filter applies the
// copy rules and bitstream filters, sync_and_write optionally queues it, and write_packet fixes
// its timestamps and hands it to libavformat. AVERROR_EOF travels back up this chain with two
// meanings, told apart by the stream's ended_here flag: set, it ends that one stream; clear, it
// ends the whole file. of_stream_init must finalise a stream's parameters before mux_write_header
// runs, and of_write_trailer refuses to work unless the header was written. last_filesize links
// the parts, as write_packet and of_write_trailer store it while of_filesize and the statistics
// read it.
#define VD_SOURCE_PATH "clikit/vidra_mux"

// Raised by mux_write_header only after a file's dump has been printed, so a reader that sees the
// count reach a value knows that many dumps are finished.
std::atomic<int> nb_output_dumped{0};

namespace {

// Orders a and b first, then places c against them. For 5, 8, 7 neither bound catches c, so 7 is
// returned; for 5, 8, 2 the lower bound 5 is.
int64_t median3(int64_t a, int64_t b, int64_t c)
{
    if (a > b)
        std::swap(a, b);
    // a <= b
    if (c <= a)
        return a;
    if (c >= b)
        return b;
    return c;
}

// Stops at INT64_MAX instead of overflowing. AV_NOPTS_VALUE is INT64_MIN, so an unset timestamp
// becomes the second smallest value and still sorts below real timestamps.
int64_t sat_inc(int64_t v)
{
    return v == INT64_MAX ? v : v + 1;
}

// The demuxer's dts estimate of a packet in microseconds.
int64_t packet_dts_estimate(const AVPacket *pkt)
{
    // opaque_ref is a generic buffer, so its size is checked before it is read as FrameData. A
    // packet without it has no estimate, and callers must handle AV_NOPTS_VALUE.
    if (!pkt->opaque_ref || size_t(pkt->opaque_ref->size) < sizeof(FrameData))
        return AV_NOPTS_VALUE;
    return reinterpret_cast<const FrameData *>(pkt->opaque_ref->data)->dts_est;
}

} // namespace

// Turns the probe times (microseconds) into a breakdown by stage. With stamps 0, 1000 and 9000 in
// the first three slots, the rest unset and now at 10000, the text is "total:10ms, demux-decode:
// 1ms/10%, decode 8ms/80%, decode-mux: 1ms/10%".
std::string mux_latency_text(const int64_t *stamps, int64_t now)
{
    static const char *const names[LATENCY_PROBE_NB + 1] = {"demux",  "decode", "decode", "filter",
                                                            "filter", "encode", "encode", "mux"};
    int64_t all[LATENCY_PROBE_NB + 1];
    for (int i = 0; i < LATENCY_PROBE_NB; i++)
        all[i] = stamps[i];
    all[LATENCY_PROBE_NB] = now;

    // The total counts from the first probe that was set, because a packet need not have passed
    // every stage.
    int first = -1;
    for (int i = 0; i < LATENCY_PROBE_NB; i++)
        if (all[i] != AV_NOPTS_VALUE) {
            first = i;
            break;
        }
    if (first < 0)
        return "N/A";
    char buf[512];
    size_t len = 0;
    // snprintf returns the length it wanted, not what fitted, so len is capped at the last byte of
    // the buffer. Text that is too long is cut there, and later calls add nothing.
    auto add = [&](const char *fmt, auto... args) {
        if (len < sizeof(buf)) {
            int n = snprintf(buf + len, sizeof(buf) - len, fmt, args...);
            if (n > 0)
                len = std::min(sizeof(buf) - 1, len + size_t(n));
        }
    };
    const double total = double(now - all[first]);
    add("total:%gms", total / 1000.0);
    int prev = first;
    for (int i = first + 1; i <= LATENCY_PROBE_NB; i++) {
        // An unset probe leaves prev alone, so the next interval spans the gap and is labelled
        // with both of its end stages.
        if (all[i] == AV_NOPTS_VALUE)
            continue;
        const double d = double(all[i] - all[prev]);
        // Intervals of at most 5% of the total are left out, so the printed shares need not add up
        // to 100. The total > 0 test also guards the division below.
        if (total > 0 && d > 0.05 * total) {
            if (!strcmp(names[prev], names[i]))
                add(", %s", names[i]);
            else
                add(", %s-%s:", names[prev], names[i]);
            add(" %gms/%d%%", d / 1000.0, int(d * 100.0 / total));
        }
        // Moves on even when the interval was too short to print; otherwise its time would be
        // charged to the next stage.
        prev = i;
    }
    return std::string(buf, len);
}

namespace {

// Returns -1 when there is no I/O context, as with formats that do their own I/O or after the file
// was closed.
int64_t current_filesize(AVFormatContext *fc)
{
    if (!fc->pb)
        return -1;
    // Outputs that cannot report a size, such as pipes, give an error here, and the write position
    // stands in for it.
    int64_t size = avio_size(fc->pb);
    if (size <= 0)
        size = avio_tell(fc->pb);
    return size;
}

// Final stage for one packet. It consumes the packet on every path: either it is unreferenced here
// or av_interleaved_write_frame takes over the reference.
int write_packet(OutputFile *of, OutputStream *ost, AVPacket *pkt)
{
    AVFormatContext *s = of->fc;
    AVStream *st = ost->st;

    const int64_t fs = current_filesize(s);
    of->last_filesize.store(fs, std::memory_order_relaxed);
    // The size is taken before this packet is added, so the file can end up somewhat above the
    // limit. ended_here stays clear, so this EOF makes mux_task stop the whole file.
    if (fs >= of->limit_filesize) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    // With both timestamps unset, mux_fix_ts returns at once and timing is left to the muxer.
    if (ost->type == AVMEDIA_TYPE_VIDEO && ost->ts_drop)
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;

    // Copied audio often arrives with timestamps too coarse for its sample rate. av_rescale_delta
    // adds up frame durations in samples and follows them while they agree with the input. With
    // 1024-sample frames at 48 kHz and millisecond input 0, 21, 43, a 1/48000 output gets 0, 1024,
    // 2048, where plain rescaling would give 0, 1008, 2064.
    if (ost->type == AVMEDIA_TYPE_AUDIO && !ost->enc && st->codecpar->sample_rate > 0 &&
        pkt->dts != AV_NOPTS_VALUE && pkt->time_base.num > 0) {
        int duration = av_get_audio_frame_duration2(st->codecpar, pkt->size);
        if (!duration)
            duration = st->codecpar->frame_size;
        pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts, AVRational{1, st->codecpar->sample_rate},
                                    duration, &ost->ts_rescale_delta_last, st->time_base);
        pkt->pts = pkt->dts;
        pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, st->time_base);
        pkt->time_base = st->time_base;
    } else {
        // A packet without a time base is taken to be in the stream's time base already, so only
        // the label is set.
        if (pkt->time_base.num > 0)
            av_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
        pkt->time_base = st->time_base;
    }

    // The format flags decide how strict the repair is: no check at all for formats without
    // timestamps, and equal successive dts allowed for AVFMT_TS_NONSTRICT.
    MuxTsFix cfg{ost->type, !!(s->oformat->flags & AVFMT_NOTIMESTAMPS),
                 !!(s->oformat->flags & AVFMT_TS_NONSTRICT), of->xerror};
    int ret = mux_fix_ts(ost, cfg, &pkt->pts, &pkt->dts, ost->last_written_dts);
    if (ret < 0) {
        av_packet_unref(pkt);
        return ret;
    }
    // Stored after the repair, so the next packet is compared with what was really written. An
    // unset dts is stored too, which turns off the order check for the following packet.
    ost->last_written_dts = pkt->dts;

    if (of->debug_ts) {
        av_log(ost, AV_LOG_INFO,
               "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s "
               "size:%d latency(%s)\n",
               vd::ts_text(pkt->pts).c_str(), vd::ts_time_text(pkt->pts, st->time_base).c_str(),
               vd::ts_text(pkt->dts).c_str(), vd::ts_time_text(pkt->dts, st->time_base).c_str(),
               vd::ts_text(pkt->duration).c_str(),
               vd::ts_time_text(pkt->duration, st->time_base).c_str(), pkt->size,
               pkt->opaque_ref && size_t(pkt->opaque_ref->size) >= sizeof(FrameData)
                   ? mux_latency_text(reinterpret_cast<const FrameData *>(pkt->opaque_ref->data)->wallclock,
                                      av_gettime_relative())
                         .c_str()
                   : "N/A");
    }

    // The packet count is passed before it is raised, so the first packet is reported as number 0.
    if (ost->stats && ost->stats->file)
        stats_line_write(ost, ost->stats, nullptr, pkt, ost->packets_written.load(std::memory_order_relaxed));
    // Counted before the write, because av_interleaved_write_frame takes the packet's reference
    // and leaves it blank, so its size would be lost.
    ost->bytes_muxed += uint64_t(pkt->size);
    ost->packets_written.fetch_add(1, std::memory_order_relaxed);
    pkt->stream_index = ost->index;

    ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error submitting a packet to the muxer: %s\n",
               vd::err_text(ret).c_str());
        return ret;
    }
    return 0;
}

// Sync step: straight to the muxer, or through the file's sync queue.
int sync_and_write(OutputFile *of, OutputStream *ost, AVPacket *pkt)
{
    // Streams outside the sync queue write directly. Their end needs no action here, hence the
    // early 0 for a null packet.
    if (ost->mux_sync_index < 0) {
        if (!pkt)
            return 0;
        return write_packet(of, ost, pkt);
    }
    // A null packet tells the queue that this stream has ended, which can release packets of other
    // streams.
    int ret = ssq_push(of->sq_mux, unsigned(ost->mux_sync_index), sq_packet(pkt));
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        // The queue accepts no more from this stream, but the others may go on, so the flag turns
        // the EOF into an end of this stream alone.
        if (ret == AVERROR_EOF)
            ost->ended_here = 1;
        return ret;
    }
    // One push can release several packets, and of any stream, so the queue is drained until it
    // asks for more input.
    for (;;) {
        ret = ssq_pull(of->sq_mux, -1, sq_packet(of->sq_pkt));
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0)
            return ret;
        // The released packet may belong to another stream than the one just pushed. Its
        // stream_index was set to the output index before queuing and leads back to the right
        // stream.
        const int idx = of->sq_pkt->stream_index;
        VD_ASSERT(idx >= 0 && idx < of->nb_streams);
        ret = write_packet(of, of->streams[idx], of->sq_pkt);
        if (ret < 0)
            return ret;
    }
}

// Stream-copy start and end rules. -> 0 keep, AVERROR(EAGAIN) drop,
// AVERROR_EOF the stream ends here.
int streamcopy_filter(OutputFile *of, OutputStream *ost, AVPacket *pkt)
{
    // The rules work mostly on the demuxer's estimate because a copied packet may have no dts of
    // its own. The packet's own timestamps are still unshifted at this point.
    const int64_t dts_est = packet_dts_estimate(pkt);
    const int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;

    // The end is exclusive and measured from the start time: with a start of 2 s and a duration of
    // 5 s, the first packet estimated at 7000000 or later ends the stream. A sum that overflows
    // counts as no limit.
    if (of->recording_time != INT64_MAX && dts_est != AV_NOPTS_VALUE) {
        int64_t end;
        if (__builtin_add_overflow(start, of->recording_time, &end))
            end = INT64_MAX;
        if (dts_est >= end)
            return AVERROR_EOF;
    }

    // These checks only pick the first packet. Unless non-key starts are allowed, packets are
    // dropped until a keyframe comes, since a decoder could not use them without it.
    if (!ost->streamcopy_started) {
        if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkey)
            return AVERROR(EAGAIN);
        if (ost->copy_before_start == 0) {
            bool before;
            // The pts is compared in its own time base. The estimate is used only when the pts is
            // unset, and with neither known the packet is kept.
            if (pkt->pts != AV_NOPTS_VALUE)
                before = av_compare_ts(pkt->pts, pkt->time_base, ost->copy_start_ts, AV_TIME_BASE_Q) < 0;
            else
                before = dts_est != AV_NOPTS_VALUE && dts_est < ost->copy_start_ts;
            if (before)
                return AVERROR(EAGAIN);
        }
    }
    if (of->start_time != AV_NOPTS_VALUE && dts_est != AV_NOPTS_VALUE && dts_est < of->start_time)
        return AVERROR(EAGAIN);

    // Moves the output to begin near zero. With a start of 2 s and a 1/1000 time base the shift is
    // 2000, so pts 2040 becomes 40.
    const int64_t shift = av_rescale_q(start, AV_TIME_BASE_Q, pkt->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= shift;
    // A missing dts is filled from the estimate, which is in microseconds and must be converted
    // before the shift is taken off.
    if (pkt->dts == AV_NOPTS_VALUE) {
        if (dts_est != AV_NOPTS_VALUE)
            pkt->dts = av_rescale_q(dts_est, AV_TIME_BASE_Q, pkt->time_base) - shift;
    } else {
        pkt->dts -= shift;
        if (ost->type == AVMEDIA_TYPE_AUDIO)
            pkt->pts = pkt->dts;
    }
    // Set only once a packet has passed every rule; a dropped packet leaves the first-packet
    // checks active.
    ost->streamcopy_started = 1;
    return 0;
}

// One packet (null: the stream's end) through copy rules, heartbeat,
// bitstream filters and the sync step. err_msg names the failing step.
int mux_packet_filter(OutputFile *of, OutputStream *ost, AVPacket *pkt, AVPacket *hb,
                      const char **err_msg)
{
    int ret = 0;
    *err_msg = "submitting a packet to the muxer";

    if (pkt && !ost->enc) {
        ret = streamcopy_filter(of, ost, pkt);
        if (ret == AVERROR(EAGAIN)) {
            av_packet_unref(pkt);
            return 0;
        }
        // Past the end time the packet is replaced by null, so the bitstream filters are flushed
        // and the sync queue learns of the end. The flag then has mux_task report the stream as
        // done.
        if (ret == AVERROR_EOF) {
            av_packet_unref(pkt);
            pkt = nullptr;
            ost->ended_here = 1;
        }
    }

    // Keyframes also send a heartbeat through the scheduler that carries only a pts and its time
    // base. The same hb packet is reused, so its old content is released first.
    if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(hb);
        hb->pts = pkt->pts;
        hb->time_base = pkt->time_base;
        hb->opaque = reinterpret_cast<void *>(intptr_t(2));
        ret = sched_muxer_send_heartbeat(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx), hb);
        if (ret < 0)
            return ret;
    }

    if (!ost->bsf_ctx)
        return sync_and_write(of, ost, pkt);

    AVBSFContext *bsf = ost->bsf_ctx;
    // The filter reads timestamps in time_base_in, which of_stream_init set to the stream's time
    // base at that moment.
    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
    // A null packet starts the flush. The loop below drains the filter completely each time, so
    // there is room for the next packet here.
    ret = av_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        *err_msg = "submitting a packet for bitstream filtering";
        return ret;
    }
    for (;;) {
        ret = av_bsf_receive_packet(bsf, ost->bsf_pkt);
        if (ret == AVERROR(EAGAIN))
            return 0;
        // The filter is fully flushed. The end goes to the sync queue first and is then reported
        // to the scheduler; an EOF from the sync step is still returned afterwards.
        if (ret == AVERROR_EOF) {
            ret = sync_and_write(of, ost, nullptr);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;
            sched_muxer_stream_done(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx));
            return ret;
        }
        // Without xerror a filter error costs only the affected packet, and the loop carries on
        // with the next output.
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s",
                   vd::err_text(ret).c_str());
            if (of->xerror)
                return ret;
            continue;
        }
        // Filters may change the time base and know nothing of output indexes, yet write_packet
        // and the sync queue rely on both fields.
        ost->bsf_pkt->time_base = bsf->time_base_out;
        ost->bsf_pkt->stream_index = ost->index;
        ret = sync_and_write(of, ost, ost->bsf_pkt);
        if (ret < 0)
            return ret;
    }
}

// Linux allows 15 characters plus the terminator and rejects longer names, so the text is cut to
// fit: "mux10:image2pipe" becomes "mux10:image2pip".
void set_thread_name(const char *fmt, int a, const char *b)
{
    char name[16];
    snprintf(name, sizeof(name), fmt, a, b);
    pthread_setname_np(pthread_self(), name);
}

} // namespace

// Makes dts increase and keeps pts at or above dts, changing both in place. last_dts is the dts
// written before on the same stream, or AV_NOPTS_VALUE. Fails only when xerror is set and the dts
// goes backwards.
int mux_fix_ts(void *logctx, const MuxTsFix &cfg, int64_t *pts, int64_t *dts, int64_t last_dts)
{
    if (cfg.notimestamps || *dts == AV_NOPTS_VALUE)
        return 0;
    // Both take the middle of pts, dts and the next free dts. For pts 5, dts 8 and a last dts of 6
    // that is 7; with no last dts it is the smaller of the two, 5.
    if (*pts != AV_NOPTS_VALUE && *pts < *dts) {
        av_log(logctx, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n",
               *dts, *pts);
        *pts = *dts = median3(*pts, *dts, sat_inc(last_dts));
    }
    if ((cfg.media_type == AVMEDIA_TYPE_VIDEO || cfg.media_type == AVMEDIA_TYPE_AUDIO ||
         cfg.media_type == AVMEDIA_TYPE_SUBTITLE) &&
        last_dts != AV_NOPTS_VALUE) {
        // The lowest dts allowed: the last one itself for nonstrict formats, otherwise one tick
        // more.
        const int64_t max = cfg.ts_nonstrict ? last_dts : sat_inc(last_dts);
        if (*dts < max) {
            int level = (max - *dts > 2 || cfg.media_type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING
                                                                                : AV_LOG_DEBUG;
            if (max - *dts < 0) // difference beyond int64: always worth a warning
                level = AV_LOG_WARNING;
            if (cfg.xerror)
                level = AV_LOG_ERROR;
            av_log(logctx, level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
                   last_dts, *dts);
            if (cfg.xerror)
                return AVERROR(EINVAL);
            av_log(logctx, level,
                   "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
                   max);
            // Strict example: last 100, dts 98, pts 99 gives 101 for both. An unset pts is the
            // smallest int64, fails this test and so stays unset.
            if (*pts >= *dts)
                *pts = std::max(*pts, max);
            *dts = max;
        }
    }
    return 0;
}

// Runs until all streams have finished, the file reaches a limit or an error occurs. The two
// packets are allocated once and reused for the whole run.
int mux_task(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    vd::PacketPtr pkt = vd::make_packet();
    vd::PacketPtr hb = vd::make_packet();
    if (!pkt || !hb)
        return AVERROR(ENOMEM);
    set_thread_name("mux%d:%s", of->index, of->fc->oformat->name);

    int ret = 0;
    for (;;) {
        ret = sched_muxer_receive(of->sch, unsigned(of->sch_idx), pkt.get());
        // A negative index means that no stream is left. With a valid index, a negative ret means
        // that this one stream has ended, which is passed on below as a null packet.
        const int sidx = pkt->stream_index;
        if (sidx < 0) {
            av_log(of, AV_LOG_VERBOSE, "All streams finished\n");
            ret = 0;
            break;
        }
        VD_ASSERT(sidx < of->nb_sch_stream_idx);
        // Scheduler numbers and output indexes can differ, since attachments have no scheduler
        // stream. The map filled by output_stream_create translates between them.
        OutputStream *ost = of->streams[of->sch_stream_idx[sidx]];
        pkt->stream_index = ost->index;
        pkt->flags &= ~AV_PKT_FLAG_TRUSTED;

        const char *err_msg = "";
        ret = mux_packet_filter(of, ost, ret < 0 ? nullptr : pkt.get(), hb.get(), &err_msg);
        av_packet_unref(pkt.get());
        // An EOF with ended_here set finishes only this stream, and the loop goes on serving the
        // others. Otherwise the size limit or the sync queue has ended the file, which is a normal
        // finish and returns 0.
        if (ret == AVERROR_EOF) {
            if (ost->ended_here) {
                ost->ended_here = 0;
                sched_muxer_stream_done(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx));
                continue;
            }
            av_log(of, AV_LOG_VERBOSE, "Muxer returned EOF\n");
            ret = 0;
            break;
        }
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error %s: %s\n", err_msg, vd::err_text(ret).c_str());
            av_log(of, AV_LOG_ERROR, "Error muxing a packet\n");
            break;
        }
        // The stream can also end while the call succeeds, for example when the copy end rule
        // fires and the flush works. It must still be reported, or the scheduler would keep
        // sending to it.
        if (ost->ended_here) {
            ost->ended_here = 0;
            sched_muxer_stream_done(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx));
        }
    }
    return ret;
}

int mux_write_header(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    // The muxer may replace the time bases of the streams here, which is why write_packet converts
    // every packet to st->time_base at write time. Options it did not recognise are left in opts.
    int ret = avformat_write_header(of->fc, &of->opts);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n",
               vd::err_text(ret).c_str());
        return ret;
    }
    // of_write_trailer tests this flag, so it is set only after the header succeeded.
    of->header_written.store(1);
    av_dump_format(of->fc, of->index, of->fc->url, 1);
    nb_output_dumped.fetch_add(1);
    return 0;
}

// Fixes a stream's parameters, time base and duration, then reports it ready. enc_ctx is the
// opened encoder, or null for stream copy, where source_params was already filled by
// streamcopy_init.
int of_stream_init(OutputFile *of, OutputStream *ost, const AVCodecContext *enc_ctx)
{
    AVStream *st = ost->st;
    int ret;

    if (enc_ctx) {
        // A valid time base chosen earlier, such as one given by option, wins over the encoder's.
        if (st->time_base.num <= 0 || st->time_base.den <= 0) {
            AVRational tb = enc_ctx->time_base;
            av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
            st->time_base = tb;
        }
        st->avg_frame_rate = enc_ctx->framerate;
        st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
        ret = avcodec_parameters_from_context(ost->source_params, enc_ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
            return ret;
        }
    }

    // The filter chain sits between the source parameters and the container. Its inputs must be
    // set before av_bsf_init, and par_out and time_base_out are valid only after it.
    if (ost->bsf_ctx) {
        AVBSFContext *bsf = ost->bsf_ctx;
        ret = avcodec_parameters_copy(bsf->par_in, ost->source_params);
        if (ret < 0)
            return ret;
        bsf->time_base_in = st->time_base;
        ret = av_bsf_init(bsf);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", bsf->filter->name);
            return ret;
        }
        // The container gets the filtered parameters, since a filter may change extradata or other
        // fields.
        ret = avcodec_parameters_copy(st->codecpar, bsf->par_out);
        if (ret < 0)
            return ret;
        st->time_base = bsf->time_base_out;
        ost->bsf_pkt = av_packet_alloc();
        if (!ost->bsf_pkt)
            return AVERROR(ENOMEM);
    } else {
        ret = avcodec_parameters_copy(st->codecpar, ost->source_params);
        if (ret < 0)
            return ret;
    }

    // Done after the time base is settled, so the source duration is converted to the right unit.
    // Zero or unknown durations leave the field alone.
    if (ost->source_duration > 0 && st->time_base.num > 0)
        st->duration = av_rescale_q(ost->source_duration, ost->source_duration_tb, st->time_base);

    // Must come last, because a stream reported ready may no longer change its parameters.
    // Attachments have no scheduler index and need no report.
    if (ost->sch_idx >= 0)
        return sched_muxer_stream_ready(of->sch, unsigned(of->sch_idx), unsigned(ost->sch_idx));
    return 0;
}

// Describes all RTP outputs in one SDP text, written to filename or, when that is null, to
// standard output. It fails if no output uses RTP.
int print_sdp(const char *filename)
{
    std::unique_ptr<AVFormatContext *[]> avc(new AVFormatContext *[size_t(std::max(1, nb_output_files))]);
    int j = 0;
    for (int i = 0; i < nb_output_files; i++)
        if (!strcmp(output_files[i]->fc->oformat->name, "rtp"))
            avc[j++] = output_files[i]->fc;
    if (!j) {
        av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
        return AVERROR(EINVAL);
    }
    std::string sdp(16384, '\0');
    int ret = av_sdp_create(avc.get(), j, sdp.data(), int(sdp.size()));
    if (ret < 0)
        return ret;
    // Cuts the string at the terminator, dropping the unused rest of the buffer.
    sdp.resize(strlen(sdp.c_str()));

    if (!filename) {
        printf("SDP:\n%s\n", sdp.c_str());
        fflush(stdout);
        return 0;
    }
    AVIOContext *sdp_pb = nullptr;
    ret = avio_open2(&sdp_pb, filename, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", filename);
        return ret;
    }
    avio_print(sdp_pb, sdp.c_str());
    return avio_closep(&sdp_pb);
}

// Overhead is relative to the payload, not the file: 1100 bytes on disk for 1000 bytes of packets
// gives "10.000000%". An unknown size, no payload, or more payload than file gives "unknown".
std::string mux_overhead_text(int64_t file_size, uint64_t total_bytes)
{
    if (file_size <= 0 || total_bytes == 0 || total_bytes > uint64_t(file_size))
        return "unknown";
    char buf[64];
    snprintf(buf, sizeof(buf), "%f%%",
             (double(file_size) - double(total_bytes)) * 100.0 / double(total_bytes));
    return buf;
}

// Sums payload by media type for the summary line. It reads last_filesize, so of_write_trailer
// stores the final size before calling it.
void mux_log_final_stats(OutputFile *of)
{
    uint64_t video = 0, audio = 0, subtitle = 0, other = 0, extradata = 0;
    uint64_t total_packets = 0, total_bytes = 0;

    av_log(of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, of->url);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        const AVCodecParameters *par = ost->st->codecpar;
        const uint64_t s = ost->bytes_muxed;
        extradata += uint64_t(std::max(0, par->extradata_size));
        switch (ost->type) {
        case AVMEDIA_TYPE_VIDEO: video += s; break;
        case AVMEDIA_TYPE_AUDIO: audio += s; break;
        case AVMEDIA_TYPE_SUBTITLE: subtitle += s; break;
        default: other += s; break;
        }
        total_bytes += s;
        const uint64_t np = ost->packets_written.load();
        total_packets += np;

        const char *tname = av_get_media_type_string(AVMediaType(ost->type));
        av_log(of, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, i, tname ? tname : "unknown");
        if (ost->enc) {
            av_log(of, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost->frames_encoded);
            if (ost->type == AVMEDIA_TYPE_AUDIO)
                av_log(of, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ost->samples_encoded);
            av_log(of, AV_LOG_VERBOSE, "; ");
        }
        av_log(of, AV_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", np, s);
        av_log(of, AV_LOG_VERBOSE, "\n");
    }
    av_log(of, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n",
           total_packets, total_bytes);

    av_log(of, AV_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB "
           "global headers:%1.0fKiB muxing overhead: %s\n",
           double(video) / 1024.0, double(audio) / 1024.0, double(subtitle) / 1024.0,
           double(other) / 1024.0, double(extradata) / 1024.0,
           mux_overhead_text(of->last_filesize.load(), total_bytes).c_str());
}

// Ends the file, prints the statistics and checks for empty output. An I/O error is returned
// first, then EINVAL for forbidden empty output, then a trailer EOF.
int of_write_trailer(OutputFile *of)
{
    if (!of->header_written.load()) {
        av_log(of, AV_LOG_ERROR,
               "Nothing was written into output file, because at least one of its streams "
               "received no packets.\n");
        return AVERROR(EINVAL);
    }

    int ret = av_write_trailer(of->fc);
    if (ret < 0)
        av_log(of, AV_LOG_ERROR, "Error writing trailer: %s\n", vd::err_text(ret).c_str());
    // Must be read before the close below, which clears pb and would make the size -1.
    of->last_filesize.store(current_filesize(of->fc));
    if (!(of->fc->oformat->flags & AVFMT_NOFILE)) {
        int r = avio_closep(&of->fc->pb);
        if (r < 0) {
            av_log(of, AV_LOG_ERROR, "Error closing file: %s\n", vd::err_text(r).c_str());
            if (ret >= 0)
                ret = r;
        }
    }
    // An EOF from the trailer is set aside so that the statistics and empty-output checks still
    // decide the result; it is returned only if they pass.
    const bool trailer_eof = ret == AVERROR_EOF;
    if (trailer_eof)
        ret = 0;

    mux_log_final_stats(of);

    bool fail = false;
    if (!of->nb_streams) {
        av_log(of, of->abort_on_empty_output ? AV_LOG_FATAL : AV_LOG_WARNING,
               "Output file is empty, nothing was encoded%s\n", "");
        fail = of->abort_on_empty_output;
    } else {
        bool any = false, all_first_pass = true;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (ost->packets_written.load())
                any = true;
            else if (of->abort_on_empty_output_stream) {
                av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
                fail = true;
            }
            // The hint about time and frame options is left out only if every stream is an encoder
            // in its first pass, where writing no packets is expected.
            if (ost->enc && !ost->enc_first_pass)
                all_first_pass = false;
            if (!ost->enc)
                all_first_pass = false;
        }
        if (!any) {
            av_log(of, of->abort_on_empty_output ? AV_LOG_FATAL : AV_LOG_WARNING,
                   "Output file is empty, nothing was encoded%s\n",
                   all_first_pass ? "" : "(check -ss / -t / -frames parameters if used)");
            if (of->abort_on_empty_output)
                fail = true;
        }
    }

    if (ret < 0)
        return ret;
    if (fail)
        return AVERROR(EINVAL);
    return trailer_eof ? AVERROR_EOF : 0;
}

int64_t of_filesize(OutputFile *of)
{
    return of->last_filesize.load(std::memory_order_relaxed);
}

namespace {
// av_log finds the name to print through the AVClass pointer at the start of the object, so files
// and streams can be passed to it directly.
const AVClass output_file_class = [] {
    AVClass c = vd::make_av_class("OutputFile", nullptr, output_file_log_name);
    c.category = AV_CLASS_CATEGORY_MUXER;
    return c;
}();
const AVClass output_stream_class = [] {
    AVClass c = vd::make_av_class("OutputStream", nullptr, output_stream_log_name);
    c.category = AV_CLASS_CATEGORY_MUXER;
    return c;
}();
} // namespace

// The memory comes from av_mallocz and the object is built in place, so it must be released by
// of_free, never with delete.
OutputFile *output_file_alloc(int index)
{
    void *mem = av_mallocz(sizeof(OutputFile));
    if (!mem)
        return nullptr;
    auto *of = new (mem) OutputFile();
    of->av_class = &output_file_class;
    of->index = index;
    // These defaults mean "no limit" or "not set": the code compares against INT64_MAX and
    // AV_NOPTS_VALUE, and a size of -1 gives an "unknown" overhead.
    of->recording_time = INT64_MAX;
    of->start_time = AV_NOPTS_VALUE;
    of->limit_filesize = INT64_MAX;
    of->last_filesize.store(-1);
    of->sch_idx = -1;
    snprintf(of->log_name, sizeof(of->log_name), "out#%d", index);
    return of;
}

// On success the file's streams array owns the new stream and of_free releases it, so later
// failures in output_stream_create need no cleanup of their own.
OutputStream *output_stream_alloc(OutputFile *of, int type)
{
    void *mem = av_mallocz(sizeof(OutputStream));
    if (!mem)
        return nullptr;
    auto *ost = new (mem) OutputStream();
    ost->av_class = &output_stream_class;
    ost->type = type;
    ost->file = of;
    // The index is the position the stream is about to take in the array, which is what lets
    // sync_and_write look it up directly.
    ost->index = of->nb_streams;
    ost->sch_idx = ost->sch_idx_enc = ost->sch_idx_src = -1;
    ost->mux_sync_index = -1;
    ost->top_field_first = -1;
    ost->copy_before_start = -1;
    ost->max_frames = INT64_MAX;
    ost->last_written_dts = AV_NOPTS_VALUE;
    // An unset value makes av_rescale_delta start fresh from the first packet's timestamp.
    ost->ts_rescale_delta_last = AV_NOPTS_VALUE;
    ost->kf.ref_pts = AV_NOPTS_VALUE;
    ost->quality.store(-1);
    const char *tname = av_get_media_type_string(AVMediaType(type));
    snprintf(ost->log_name, sizeof(ost->log_name), "%cost#%d:%d", tname ? tname[0] : '?', of->index,
             ost->index);
    // A failed append leaves the array as it was, so only the new object has to be undone.
    if (av_dynarray_add_nofree(&of->streams, &of->nb_streams, ost) < 0) {
        ost->~OutputStream();
        av_free(ost);
        return nullptr;
    }
    return ost;
}

// Releases a file with all its streams and clears the caller's pointer. It also copes with a file
// that was only partly set up.
void of_free(OutputFile **pof)
{
    OutputFile *of = *pof;
    if (!of)
        return;
    ssq_free(&of->sq_mux);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (!ost)
            continue;
        if (ost->logfile) {
            // Closing flushes buffered text, so a full disk may show up only here.
            if (fclose(ost->logfile))
                av_log(ost, AV_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
                       vd::err_text(AVERROR(errno)).c_str());
            ost->logfile = nullptr;
        }
        filtergraph_free(&ost->simple_graph);
        encoder_release(&ost->enc);
        stats_writer_free(&ost->stats_enc_pre);
        stats_writer_free(&ost->stats_enc_post);
        stats_writer_free(&ost->stats);
        avcodec_parameters_free(&ost->source_params);
        av_bsf_free(&ost->bsf_ctx);
        av_packet_free(&ost->bsf_pkt);
        av_packet_free(&ost->pkt);
        av_freep(&ost->kf.pts);
        av_expr_free(ost->kf.pexpr);
        ost->kf.pexpr = nullptr;
        av_freep(&ost->passlog_prefix);
        av_freep(&ost->attachment_path);
        ost->~OutputStream();
        av_free(ost);
    }
    av_freep(&of->streams);
    av_freep(&of->sch_stream_idx);
    av_dict_free(&of->opts);
    av_dict_free(&of->codec_opts_consumed);
    av_packet_free(&of->sq_pkt);
    // Streams are freed before this, and their AVStream objects go with the format context. The
    // context does not close pb itself, so that happens first; after of_write_trailer pb is
    // already null and the close does nothing.
    if (of->fc) {
        if (!(of->fc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&of->fc->pb);
        avformat_free_context(of->fc);
    }
    av_freep(&of->url);
    of->~OutputFile();
    av_free(of);
    *pof = nullptr;
}

const char *output_stream_log_name(void *ptr)
{
    return static_cast<OutputStream *>(ptr)->log_name;
}

const char *output_file_log_name(void *ptr)
{
    return static_cast<OutputFile *>(ptr)->log_name;
}
