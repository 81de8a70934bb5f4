// vidra demuxer: the thread that reads one input file and sends its packets
// to the scheduler (bitstream filters, subtitle heartbeats, duration limit,
// looping), and the release of the file with its statistics.
#define VD_SOURCE_PATH "clikit/vidra_demux"
#include "vidra/vidra_demux_internal.h"

#include "clikit/saturating.h"
#include "vidra/vidra_sched.h"

#include <pthread.h>

extern "C" {
#include <libavutil/time.h>
}

#include <cinttypes>
#include <cstring>

// Drives one input from first read to release. demuxer_thread repeats demux_step while it returns
// 1; a step reads a packet, repairs its timestamps and hands it to demux_send, which runs the
// stream's bitstream filters, if any, and passes the results to demux_send_packet for the
// scheduler. A failed read goes to end_of_pass, which drains the filters and either rewinds or
// ends. AVERROR_EOF (every used stream finished) and AVERROR_EXIT (stop) become 0 in the step, so
// a negative thread result is a real failure. input_file_close reads the thread's counters and
// frees its streams, so it must run after the thread has ended.
struct DemuxThreadScratch {
    AVPacket *pkt_demux = nullptr;
    AVPacket *pkt_bsf = nullptr;
    // av_packet_free accepts a pointer to null, so this also covers an early return after only one
    // allocation succeeded.
    ~DemuxThreadScratch()
    {
        av_packet_free(&pkt_demux);
        av_packet_free(&pkt_bsf);
    }
};

namespace {

void name_thread(const InputFile *f)
{
    // Linux limits a thread name to 16 bytes with the terminator and rejects longer ones, so
    // snprintf cuts it: input 0 with format "mov,mp4,m4a" becomes "dmx0:mov,mp4,m4".
    char name[16];
    std::snprintf(name, sizeof(name), "dmx%d:%s", f->index, f->ctx->iformat ? f->ctx->iformat->name : "");
    pthread_setname_np(pthread_self(), name);
}

} // namespace

// Turns the scheduler's per-stream end into a per-file one. With three used streams, the first two
// that end give 0 and only the third gives AVERROR_EOF, so 0 does not prove the packet was
// delivered. pkt must not be null; on errors other than AVERROR_EOF its release is left to the
// caller.
int demux_send_packet(InputFile *f, InputStream *ist, AVPacket *pkt, unsigned flags, const char *what)
{
    pkt->stream_index = ist->sch_stream_index;
    int ret = sched_demuxer_send(f->sch, static_cast<unsigned>(f->index), pkt, flags);
    if (ret == AVERROR_EOF) {
        av_packet_unref(pkt);
        av_log(ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
        // A filter chain may send several packets after its stream has ended, because the end of
        // one stream returns 0. Counting the stream once keeps the equality test below exact.
        if (!ist->finished) {
            ist->finished = 1;
            f->nb_streams_finished++;
        }
        if (f->nb_streams_finished == f->nb_streams_used) {
            av_log(f, AV_LOG_VERBOSE, "All consumers are done\n");
            return AVERROR_EOF;
        }
        return 0;
    }
    if (ret < 0) {
        // AVERROR_EXIT is a requested stop, so it is passed up without an error message.
        if (ret != AVERROR_EXIT)
            av_log(f, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", what, vd::err_text(ret).c_str());
        return ret;
    }
    return 0;
}

// A null pkt drains the filter chain, and AVERROR_EOF is then the normal result. Null is allowed
// only for a stream with a chain, since the direct path dereferences the packet.
int demux_send(InputFile *f, DemuxThreadScratch *ds, InputStream *ist, AVPacket *pkt, unsigned flags)
{
    // Every timestamped packet tells the subtitle decoders that feed
    // sub2video canvases how far the file has got, so a canvas is cleared
    // when its subtitle ends even without a next subtitle.
    if (f->pkt_heartbeat && pkt && pkt->pts != AV_NOPTS_VALUE) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream *ist1 = f->streams[i];
            if (ist1->finished || !ist1->have_sub2video)
                continue;
            // Unref resets all fields to their defaults, so timestamp, time base and mark are set
            // again for each receiving stream.
            av_packet_unref(f->pkt_heartbeat);
            f->pkt_heartbeat->pts = pkt->pts;
            f->pkt_heartbeat->time_base = pkt->time_base;
            f->pkt_heartbeat->opaque = reinterpret_cast<void *>(PKT_MARK_HEARTBEAT);
            int ret = demux_send_packet(f, ist1, f->pkt_heartbeat, 0, "heartbeat");
            // The heartbeat goes out before the packet itself, so a failure here means the packet
            // is never sent and has to be released.
            if (ret) {
                av_packet_unref(pkt);
                return ret;
            }
        }
    }
    if (!ist->bsf)
        return demux_send_packet(f, ist, pkt, flags, "demuxed");

    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, ist->bsf->time_base_in);
    // On success the filter takes over the packet's contents; on failure they stay with the
    // caller, hence the unref below.
    int ret = av_bsf_send_packet(ist->bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        av_log(ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", vd::err_text(ret).c_str());
        return ret;
    }
    // One input packet can yield none, one or several outputs. Draining until EAGAIN leaves the
    // chain ready to accept the next packet.
    for (;;) {
        ret = av_bsf_receive_packet(ist->bsf, ds->pkt_bsf);
        if (ret == AVERROR(EAGAIN)) {
            ret = 0;
            break;
        }
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n",
                       vd::err_text(ret).c_str());
            break;
        }
        // The filter's output timestamps count in time_base_out, and the packet must say so before
        // it leaves.
        ds->pkt_bsf->time_base = ist->bsf->time_base_out;
        ret = demux_send_packet(f, ist, ds->pkt_bsf, 0, "filtered");
        if (ret < 0)
            break;
    }
    av_packet_unref(ds->pkt_bsf);
    return ret;
}

namespace {

// Flushes every bitstream-filter chain at the end of a pass.
int flush_bsfs(InputFile *f, DemuxThreadScratch *ds)
{
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        // A stream nobody uses has no destination (and its chain saw no packet).
        if (!ist->bsf || ist->unused)
            continue;
        int ret = demux_send(f, ds, ist, nullptr, 0);
        if (ret == AVERROR_EXIT)  // the reading stops: what is left is dropped
            return ret;
        if (ret != AVERROR_EOF) {
            // A drained chain ends with AVERROR_EOF. A plain 0 would mean the filter asks for more
            // input after the end was signalled, which is reported as AVERROR_BUG.
            ret = ret ? ret : AVERROR_BUG;
            av_log(ist, AV_LOG_ERROR, "Error flushing BSFs: %s\n", vd::err_text(ret).c_str());
            return ret;
        }
        // After the end signal a chain accepts no more packets; the reset makes it usable for the
        // next pass.
        av_bsf_flush(ist->bsf);
    }
    return 0;
}

// Starts the next pass of a looping input. 1 = read on, 0 = end, <0 = error.
int loop_restart(InputFile *f, AVPacket *pkt)
{
    // A pass that gave nothing would give nothing again (e.g. -ss past the end).
    if (f->packets_this_pass == 0)
        return 0;

    // Ask the decoders where their last frame ended.
    av_packet_unref(pkt);
    // Index -1 on a blank packet marks a question, not data. The same packet carries the answer
    // back: its pts and time_base are read after the seek.
    pkt->stream_index = -1;
    int ret = sched_demuxer_send(f->sch, static_cast<unsigned>(f->index), pkt, 0);
    if (ret < 0)
        return ret;

    const int64_t start = f->ctx->start_time != AV_NOPTS_VALUE ? f->ctx->start_time : 0;
    // The upper bound equals the target, so the seek may land at or before the start but not after
    // it, where packets would be lost.
    ret = avformat_seek_file(f->ctx, -1, INT64_MIN, start, start, 0);
    if (ret < 0) {
        av_log(f, AV_LOG_WARNING, "Seek to start failed: %s\n", vd::err_text(ret).c_str());
        av_packet_unref(pkt);
        return ret;
    }

    // The later end wins, across time bases: 90000 in 1/90000 (1 s) gives way to a reported 49152
    // in 1/48000 (1.024 s).
    if (pkt->pts != AV_NOPTS_VALUE &&
        (f->highest_pts == AV_NOPTS_VALUE || av_compare_ts(f->highest_pts, f->highest_pts_tb, pkt->pts, pkt->time_base) < 0)) {
        f->highest_pts = pkt->pts;
        f->highest_pts_tb = pkt->time_base;
    }
    av_packet_unref(pkt);
    if (f->highest_pts != AV_NOPTS_VALUE) {
        const int64_t lowest = f->lowest_pts == AV_NOPTS_VALUE
                                   ? 0 : av_rescale_q(f->lowest_pts, f->lowest_pts_tb, f->highest_pts_tb);
        // With highest 49152 in 1/48000 and lowest 9000 in 1/90000, lowest becomes 4800 and the
        // pass lasts 44352, or 0.924 s. Subtracting as unsigned avoids signed overflow on extreme
        // timestamps.
        f->loop_duration = static_cast<int64_t>(static_cast<uint64_t>(f->highest_pts) - static_cast<uint64_t>(lowest));
        f->loop_duration_tb = f->highest_pts_tb;
    }
    // A count of 2 gives three passes in total. A negative count is never lowered, so it does not
    // end the looping.
    if (f->loop_count > 0)
        f->loop_count--;
    f->packets_this_pass = 0;
    return 1;
}

// End of input or a read error: flush, then loop or end. 1 = read on,
// otherwise the thread's result.
int end_of_pass(InputFile *f, DemuxThreadScratch *ds, int read_ret)
{
    if (read_ret == AVERROR_EOF)
        av_log(f, AV_LOG_VERBOSE, "EOF while reading input\n");
    else
        av_log(f, AV_LOG_ERROR, "Error during demuxing: %s\n", vd::err_text(read_ret).c_str());
    // Without opt_xerror a read error is logged and then treated like the end of input, so a
    // looping file may still start another pass. The filters are flushed in either case, and a
    // kept read error takes precedence over a flush error.
    int ret = (read_ret != AVERROR_EOF && opt_xerror) ? read_ret : 0;
    const int flushed = flush_bsfs(f, ds);
    if (!ret)
        ret = flushed;
    if (ret < 0 || f->loop_count == 0)
        return ret == AVERROR_EXIT ? 0 : ret;
    ret = loop_restart(f, ds->pkt_demux);
    if (ret == AVERROR_EOF || ret == AVERROR_EXIT)
        return 0;
    return ret;
}

void log_debug_ts(const InputFile *f, const InputStream *ist, const AVPacket *pkt, bool after)
{
    const AVRational tb = pkt->time_base;
    std::string line = vd::ts_text(pkt->pts) + " pkt_pts_time:" + vd::ts_time_text(pkt->pts, tb) +
                       " pkt_dts:" + vd::ts_text(pkt->dts) + " pkt_dts_time:" + vd::ts_time_text(pkt->dts, tb) +
                       " duration:" + vd::ts_text(pkt->duration) + " duration_time:" +
                       vd::ts_time_text(pkt->duration, tb);
    if (after)
        line += " off:" + vd::ts_text(f->timestamp_offset) + " off_time:" +
                vd::ts_time_text(f->timestamp_offset, AV_TIME_BASE_Q);
    av_log(nullptr, AV_LOG_INFO, "%s -> ist_index:%d:%d type:%s pkt_pts:%s\n", after ? "demuxer+vidra" : "demuxer",
           f->index, ist->index, av_get_media_type_string(ist->container_stream->codecpar->codec_type),
           line.c_str());
}

// One packet read and sent. 1 = read on, otherwise the thread's result.
int demux_step(InputFile *f, DemuxThreadScratch *ds)
{
    // After a signal, or once the scheduler stops, nothing more is read:
    // neither a packet nor, for a looping input, another pass.
    if (demux_stopping(f))
        return 0;

    AVPacket *pkt = ds->pkt_demux;
    int ret = av_read_frame(f->ctx, pkt);
    // No data yet counts as a completed step, so the stop check runs again before each retry.
    if (ret == AVERROR(EAGAIN)) {
        demux_sleep_sliced(f, 10000);
        return 1;
    }
    if (ret < 0)
        return end_of_pass(f, ds, ret);

    if (opt_dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, opt_hex, f->ctx->streams[pkt->stream_index]);

    const int idx = pkt->stream_index;
    // Streams can appear during reading. Raising the count past idx limits the warning to once per
    // index.
    if (idx >= f->known_stream_count) {
        const AVStream *st = f->ctx->streams[idx];
        av_log(f, AV_LOG_WARNING, "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
               av_get_media_type_string(st->codecpar->codec_type), idx, pkt->pos,
               vd::ts_time_text(pkt->dts, st->time_base).c_str());
        f->known_stream_count = idx + 1;
    }
    // The bound test comes first because f->streams has only nb_streams entries; packets of later
    // streams are dropped here.
    if (idx >= f->nb_streams || f->streams[idx]->unused || f->streams[idx]->finished) {
        av_packet_unref(pkt);
        return 1;
    }
    InputStream *ist = f->streams[idx];

    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
        av_log(f, opt_xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream %d\n", idx);
        if (opt_xerror) {
            av_packet_unref(pkt);
            return AVERROR_INVALIDDATA;
        }
    }

    FrameData *fd = packet_data(pkt);
    if (!fd) {
        av_packet_unref(pkt);
        return AVERROR(ENOMEM);
    }
    // av_read_frame leaves timestamps in the stream's time base; logging, filter rescaling and
    // heartbeats take it from the packet.
    pkt->time_base = ist->container_stream->time_base;
    if (opt_debug_ts)
        log_debug_ts(f, ist, pkt, false);

    ts_fixup(f, ist, pkt);

    unsigned flags = 0;
    if (f->duration_limit != INT64_MAX) {
        int64_t start = 0;
        // With opt_copyts the limit moves along with the kept timestamps: limit 10000000,
        // start_time 5000000 and effective_start 2000000 flag packets from dts 17000000, or from
        // 15000000 with opt_start_at_zero. The packet is still sent, and reading goes on until the
        // consumers finish.
        if (opt_copyts) {
            start = vd::add_sat(start, f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time);
            if (!opt_start_at_zero && f->effective_start != AV_NOPTS_VALUE)
                start = vd::add_sat(start, f->effective_start);
        }
        if (ist->current_dts >= vd::add_sat(f->duration_limit, start))
            flags |= DEMUX_SEND_STREAMCOPY_EOF;
    }

    ist->nb_packets++;
    ist->data_size += static_cast<uint64_t>(pkt->size);
    fd->dts_est = ist->current_dts;
    fd->wallclock[LATENCY_PROBE_DEMUX] = av_gettime_relative();

    if (opt_debug_ts)
        log_debug_ts(f, ist, pkt, true);

    if (f->readrate != 0.0f)
        readrate_pace(f);

    ret = demux_send(f, ds, ist, pkt, flags);
    av_packet_unref(pkt);
    // When all consumers are done the thread ends here with 0, without flushing the filters or
    // starting another pass.
    if (ret)
        return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
    // Only packets that got through demux_send count, so a pass whose packets were all discarded
    // stops the looping.
    f->packets_this_pass++;
    return 1;
}

} // namespace

int demuxer_thread(void *arg)
{
    auto *f = static_cast<InputFile *>(arg);
    DemuxThreadScratch ds;
    ds.pkt_demux = av_packet_alloc();
    ds.pkt_bsf = av_packet_alloc();
    if (!ds.pkt_demux || !ds.pkt_bsf)
        return AVERROR(ENOMEM);

    name_thread(f);

    AVFormatContext *ic = f->ctx;
    for (unsigned i = 0; i < ic->nb_programs; i++) {
        AVProgram *p = ic->programs[i];
        // A program is discarded unless one of its streams is in use, which lets the demuxer skip
        // it. This has to be set before the first read.
        AVDiscard discard = AVDISCARD_ALL;
        for (unsigned j = 0; j < p->nb_stream_indexes; j++) {
            const unsigned s = p->stream_index[j];
            if (s < static_cast<unsigned>(f->nb_streams) && !f->streams[s]->unused) {
                discard = AVDISCARD_DEFAULT;
                break;
            }
        }
        p->discard = discard;
    }

    // Set only after the allocations succeeded; input_file_close prints statistics only when it is
    // set.
    f->read_started = 1;
    f->wallclock_start = demux_now();

    int ret;
    while ((ret = demux_step(f, &ds)) == 1) {
    }
    return ret;
}

void input_file_close(InputFile **pf)
{
    InputFile *f = pf ? *pf : nullptr;
    if (!f)
        return;

    if (f->read_started) {
        av_log(f, AV_LOG_VERBOSE, "Input file #%d (%s):\n", f->index, url_for_log(f->ctx ? f->ctx->url : "").c_str());
        uint64_t total_packets = 0, total_size = 0;
        for (int i = 0; i < f->nb_streams; i++) {
            const InputStream *ist = f->streams[i];
            const AVMediaType type = ist->params ? ist->params->codec_type : AVMEDIA_TYPE_UNKNOWN;
            if (ist->unused || type == AVMEDIA_TYPE_ATTACHMENT)
                continue;
            total_packets += ist->nb_packets;
            total_size += ist->data_size;
            av_log(f, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, i, av_get_media_type_string(type));
            av_log(f, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist->nb_packets,
                   ist->data_size);
            if (ist->decoder) {
                uint64_t frames = 0, samples = 0, errors = 0;
                // The counts live in the decoder, so they are fetched before the release loop
                // frees it.
                decoder_counts(ist->decoder, &frames, &samples, &errors);
                av_log(f, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded; %" PRIu64 " decode errors", frames, errors);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(f, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", samples);
                av_log(f, AV_LOG_VERBOSE, "; ");
            }
            av_log(f, AV_LOG_VERBOSE, "\n");
        }
        av_log(f, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", total_packets,
               total_size);
    }

    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        // The array may hold null entries when setup stopped early.
        if (!ist)
            continue;
        decoder_free(&ist->decoder);
        av_dict_free(&ist->decoder_opts);
        av_freep(&ist->filters);
        av_freep(&ist->outputs);
        av_freep(&ist->hwaccel_device);
        avcodec_parameters_free(&ist->params);
        av_frame_free(&ist->decoded_params);
        av_bsf_free(&ist->bsf);
        av_freep(&f->streams[i]);
    }
    av_freep(&f->streams);
    for (int i = 0; i < f->nb_stream_groups; i++)
        av_freep(&f->stream_groups[i]);
    av_freep(&f->stream_groups);
    avformat_close_input(&f->ctx);
    av_packet_free(&f->pkt_heartbeat);
    // Clears the caller's pointer too, so a second call returns at once. No destructor runs, so
    // any new member that owns memory must be released explicitly above.
    av_freep(pf);
}
