// Scheduler of the converter's tasks: the node graph and its validation,
// thread start and stop, the send and receive operations between the tasks,
// the buffering and start of muxers, and flow control.
//
// Locks (in the order they may nest):
//   ready_lock   muxer begin and the pre-start FIFOs; taken by a muxer
//                stream's sender before (never while holding) flow_lock.
//   flow_lock    every flow-control field (SchMuxInput last_dts/source_done,
//                SchEnc group_end_ts, gate was_choked/will_choke, wanted
//                inputs, exited flags, filtergraph input flags and counts).
//                Inside it only gate and queue locks are taken.
//   sync group lock   across a sync-queue push and its drain.
//   gate lock, done_lock, queue locks: leaves.
#define VD_SOURCE_PATH "clikit/vidra_sched"

#include "vidra/vidra_sched.h"

#include "clikit/media_libs.h"
#include "clikit/saturating.h"
#include "vidra/sync_queue.h"
#include "vidra/thread_queue.h"

extern "C" {
#include <libavutil/fifo.h>
#include <libavutil/threadmessage.h>
}

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

enum SchState {
    SCH_STATE_UNINIT = 0,
    SCH_STATE_ACTIVE = 1,
    SCH_STATE_HALTED = 2,
};

// A source may run while its stream is less than this far (µs) ahead of the
// slowest unfinished output stream.
constexpr int64_t kMaxLeadUs = 99999;

constexpr unsigned kDecQueuePackets = 8;
constexpr unsigned kEncQueueFrames = 2;
constexpr unsigned kFilterQueueFrames = 2;
constexpr unsigned kMuxQueueDefault = 8;
constexpr unsigned kPrestartFifoInitial = 8;

// The end-timestamp answer of a decoder.
struct EndTimestamp {
    int64_t ts;
    AVRational tb;
};
static_assert(sizeof(EndTimestamp) == 16);

} // namespace

struct SchThreadTask {
    Scheduler *parent = nullptr; // null: the task never runs (a dropped filtergraph)
    SchNodeRef node{};
    SchThreadFunc func = nullptr;
    void *func_arg = nullptr;    // the stage object; parent log context of the node
    pthread_t thread{};
    // 1 between a successful start and the join. Written by the thread that
    // starts the task (the main thread, or for a muxer that begins late the
    // thread whose stream report made it ready, under ready_lock); read by
    // the main thread at the join, after every sender was joined.
    int thread_running = 0;
};

struct SchChokeGate {
    std::mutex lock;
    std::condition_variable cond;
    std::atomic<int> choked{0}; // 1: the node must not produce; read without lock by its sender
    int was_choked = 0;         // flow_lock
    int will_choke = 0;         // flow_lock
};

struct SchDemuxOutput {
    std::vector<SchNodeRef> dst;
    std::vector<uint8_t> dst_done; // demuxer thread (main thread for a task that never ran)
};

struct SchDemux {
    const AVClass *av_class;
    SchThreadTask task;
    std::vector<SchDemuxOutput> streams;
    SchChokeGate gate;
    AVPacket *send_pkt = nullptr; // spare: extra references for several destinations
    int exited = 0;               // flow_lock

    ~SchDemux() { av_packet_free(&send_pkt); }
};

struct SchMuxInput {
    SchNodeRef src{};
    std::vector<unsigned> heartbeat_dec;
    AVFifo *prestart = nullptr; // AVPacket* entries, a null entry = end of stream; ready_lock
    uint64_t prestart_bytes = 0; // ready_lock
    uint64_t byte_threshold = 0;
    int packet_cap = 0;
    // Set by the pre-start flush (under ready_lock, before `started` is
    // published); read by senders after they saw `started`.
    int end_seen = 0;
    int64_t last_dts = AV_NOPTS_VALUE; // flow_lock
    int source_done = 0;               // flow_lock
};

struct SchMux {
    const AVClass *av_class;
    SchThreadTask task;
    std::vector<SchMuxInput> streams;
    unsigned nb_streams_ready = 0; // ready_lock
    SchMuxBeginFunc begin = nullptr;
    std::atomic<int> started{0};   // the thread runs and the FIFOs are flushed
    TaskQueue *queue = nullptr;
    unsigned queue_size = 0;
    AVPacket *heartbeat_pkt = nullptr; // muxer thread

    ~SchMux()
    {
        for (SchMuxInput &ms : streams) {
            if (!ms.prestart)
                continue;
            AVPacket *pkt;
            while (av_fifo_read(ms.prestart, &pkt, 1) >= 0)
                av_packet_free(&pkt);
            av_fifo_freep2(&ms.prestart);
        }
        av_packet_free(&heartbeat_pkt);
        taskq_free(&queue);
    }
};

struct SchDecOutput {
    std::vector<SchNodeRef> dst;
    std::vector<uint8_t> dst_done; // decoder thread
};

struct SchDec {
    const AVClass *av_class;
    SchThreadTask task;
    SchNodeRef src{};
    std::vector<SchDecOutput> outputs;
    TaskQueue *queue = nullptr;
    AVThreadMessageQueue *queue_end_ts = nullptr;
    int end_ts_pending = 0; // decoder thread
    AVFrame *send_frame = nullptr;

    ~SchDec()
    {
        taskq_free(&queue);
        av_thread_message_queue_free(&queue_end_ts);
        av_frame_free(&send_frame);
    }
};

struct SchEnc {
    const AVClass *av_class;
    SchThreadTask task;
    SchNodeRef src{};
    std::vector<SchNodeRef> dst;
    std::vector<uint8_t> dst_done; // encoder thread
    int sq_idx[2] = {-1, -1};
    SchEncOpenFunc open_cb = nullptr;
    int opened = 0;                // the source's thread
    TaskQueue *queue = nullptr;
    std::atomic<int> input_done{0}; // the queue refused frames; written by any member sender of its group
    AVPacket *send_pkt = nullptr;
    // End time (µs) of the latest frame that entered the encoder's sync
    // group, kept only for a group that holds frames back; flow_lock.
    int64_t group_end_ts = AV_NOPTS_VALUE;

    ~SchEnc()
    {
        taskq_free(&queue);
        av_packet_free(&send_pkt);
    }
};

struct SchEncSyncGroup {
    StreamSyncQueue *sq = nullptr;
    AVFrame *frame = nullptr;
    std::mutex lock;
    std::vector<unsigned> enc_idx; // member encoders, by sync-queue stream
    int holds = 0;                 // some member is limiting: frames may wait for the others

    ~SchEncSyncGroup()
    {
        ssq_free(&sq);
        av_frame_free(&frame);
    }
};

struct SchFilterInput {
    SchNodeRef src{};
    int send_done = 0; // flow_lock
    int recv_done = 0; // flow_lock
};

struct SchFilterOutput {
    SchNodeRef dst{};
};

struct SchFilterGraph {
    const AVClass *av_class;
    SchThreadTask task;
    std::vector<SchFilterInput> inputs;
    unsigned nb_inputs_send_done = 0; // flow_lock
    unsigned nb_inputs_recv_done = 0; // flow_lock
    std::vector<SchFilterOutput> outputs;
    TaskQueue *queue = nullptr;
    SchChokeGate gate;
    unsigned wanted_input = 0; // written by the graph's thread under flow_lock
    int exited = 0;            // flow_lock

    ~SchFilterGraph() { taskq_free(&queue); }
};

struct Scheduler {
    const AVClass *av_class;

    std::vector<std::unique_ptr<SchDemux>> demux;
    std::vector<std::unique_ptr<SchMux>> mux;
    unsigned nb_mux_started = 0; // ready_lock
    std::mutex ready_lock;

    unsigned nb_mux_done = 0; // done_lock
    int failed = 0;           // done_lock
    std::mutex done_lock;
    std::condition_variable done_cond;

    std::vector<std::unique_ptr<SchDec>> dec;
    std::vector<std::unique_ptr<SchEnc>> enc;
    std::vector<std::unique_ptr<SchEncSyncGroup>> sq_enc;
    std::vector<std::unique_ptr<SchFilterGraph>> filters;

    char *sdp_path = nullptr;
    int sdp_all_rtp = 1;
    SchSdpWriterFunc sdp_writer = nullptr;
    void *sdp_writer_opaque = nullptr;

    std::atomic<int> state{SCH_STATE_UNINIT};
    std::atomic<int> stop_requested{0};
    const std::atomic<int> *stop_flag = nullptr; // the program's; set before the launch

    std::mutex flow_lock;
    std::atomic<int64_t> trailing_dts{AV_NOPTS_VALUE};

    ~Scheduler() { av_freep(&sdp_path); }
};

namespace {

constexpr AVClass with_parent(AVClass c, int offset)
{
    c.parent_log_context_offset = offset;
    return c;
}

#define SCH_NODE_CLASS(var, type, name)                                                         \
    static_assert(std::is_standard_layout_v<type>);                                             \
    const AVClass var = with_parent(vd::make_av_class(name),                                    \
                                    offsetof(type, task) + offsetof(SchThreadTask, func_arg))

SCH_NODE_CLASS(sch_demux_class, SchDemux, "SchDemux");
SCH_NODE_CLASS(sch_mux_class, SchMux, "SchMux");
SCH_NODE_CLASS(sch_dec_class, SchDec, "SchDec");
SCH_NODE_CLASS(sch_enc_class, SchEnc, "SchEnc");
SCH_NODE_CLASS(sch_fg_class, SchFilterGraph, "SchFilterGraph");
const AVClass scheduler_class = vd::make_av_class("Scheduler");

void task_init(Scheduler *sch, SchThreadTask *task, SchNodeKind type, unsigned idx,
               SchThreadFunc func, void *func_arg)
{
    task->parent = sch;
    task->node = {type, idx, 0};
    task->func = func;
    task->func_arg = func_arg;
}

// Appends a new node and returns its index, or AVERROR(ENOMEM).
template <typename T>
int append_node(std::vector<std::unique_ptr<T>> &nodes, T **out)
{
    try {
        nodes.push_back(std::make_unique<T>());
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    *out = nodes.back().get();
    return static_cast<int>(nodes.size() - 1);
}

// append_node for a node that runs a task: its log class and task set.
template <class T>
int append_task_node(Scheduler *sch, std::vector<std::unique_ptr<T>> &nodes, const AVClass *cls,
                     SchNodeKind type, SchThreadFunc func, void *ctx, T **out)
{
    int idx = append_node(nodes, out);
    if (idx < 0)
        return idx;
    (*out)->av_class = cls;
    task_init(sch, &(*out)->task, type, idx, func, ctx);
    return idx;
}

// A default element at the end of v: its index, or AVERROR(ENOMEM).
template <class T> int append_default(std::vector<T> &v)
{
    try {
        v.emplace_back();
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(v.size() - 1);
}

// A new reference to src in dst; a frame without data buffers (one that
// carries only parameters) is copied by its properties and parameters.
int frame_copy(AVFrame *dst, const AVFrame *src)
{
    if (src->buf[0])
        return av_frame_ref(dst, src);
    int ret = av_frame_copy_props(dst, src);
    if (ret < 0)
        return ret;
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->sample_rate = src->sample_rate;
    dst->nb_samples = src->nb_samples;
    ret = av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        av_frame_unref(dst);
    return ret;
}

int err_merge(int acc, int r)
{
    if (acc < 0 && acc != AVERROR_EOF)
        return acc;
    return r < 0 ? r : acc;
}

SchDemux *demux_at(Scheduler *sch, unsigned idx)
{
    VD_ASSERT(idx < sch->demux.size());
    return sch->demux[idx].get();
}
SchMux *mux_at(Scheduler *sch, unsigned idx)
{
    VD_ASSERT(idx < sch->mux.size());
    return sch->mux[idx].get();
}
SchDec *dec_at(Scheduler *sch, unsigned idx)
{
    VD_ASSERT(idx < sch->dec.size());
    return sch->dec[idx].get();
}
SchEnc *enc_at(Scheduler *sch, unsigned idx)
{
    VD_ASSERT(idx < sch->enc.size());
    return sch->enc[idx].get();
}
SchFilterGraph *fg_at(Scheduler *sch, unsigned idx)
{
    VD_ASSERT(idx < sch->filters.size());
    return sch->filters[idx].get();
}

// ---------------------------------------------------------------------------
// Flow control (every function here runs under flow_lock)
// ---------------------------------------------------------------------------

void release_source(Scheduler *sch, SchNodeRef src);

void release_downstream(Scheduler *sch, SchNodeRef dst)
{
    switch (dst.type) {
    case NODE_DECODER: {
        SchDec *dec = sch->dec[dst.idx].get();
        for (SchDecOutput &o : dec->outputs)
            if (!o.dst.empty())
                release_downstream(sch, o.dst[0]);
        break;
    }
    case NODE_ENCODER: {
        SchEnc *enc = sch->enc[dst.idx].get();
        for (SchNodeRef d : enc->dst)
            release_downstream(sch, d);
        break;
    }
    case NODE_FILTER_INPUT: {
        SchFilterGraph *fg = sch->filters[dst.idx].get();
        if (fg->wanted_input >= fg->inputs.size())
            fg->gate.will_choke = 0;
        else
            release_source(sch, fg->inputs[fg->wanted_input].src);
        break;
    }
    default: // a muxer stream ends the walk
        break;
    }
}

// Lets run whatever must run for `src` to produce.
void release_source(Scheduler *sch, SchNodeRef src)
{
    for (;;) {
        switch (src.type) {
        case NODE_DECODER:
            src = sch->dec[src.idx]->src;
            continue;
        case NODE_ENCODER:
            src = sch->enc[src.idx]->src;
            continue;
        case NODE_FILTER_OUTPUT: {
            SchFilterGraph *fg = sch->filters[src.idx].get();
            if (fg->wanted_input >= fg->inputs.size()) {
                fg->gate.will_choke = 0;
                return;
            }
            src = fg->inputs[fg->wanted_input].src;
            continue;
        }
        case NODE_DEMUXER: {
            SchDemux *d = sch->demux[src.idx].get();
            if (!d->gate.will_choke)
                return;
            d->gate.will_choke = 0;
            for (SchDemuxOutput &o : d->streams)
                if (!o.dst.empty())
                    release_downstream(sch, o.dst[0]);
            return;
        }
        default:
            return;
        }
    }
}

// The demuxer's choke state reaches the queues of the decoders it feeds.
void propagate_demuxer_choke(Scheduler *sch, SchDemux *d, int choked)
{
    for (SchDemuxOutput &o : d->streams)
        if (!o.dst.empty() && o.dst[0].type == NODE_DECODER)
            taskq_set_choked(sch->dec[o.dst[0].idx]->queue, choked);
}

void gate_set(SchChokeGate *gate, int choked)
{
    std::lock_guard lk(gate->lock);
    gate->choked.store(choked, std::memory_order_release);
    gate->cond.notify_all();
}

// The time by which flow control judges a muxer stream: the end of its last
// delivered packet or, when later, the end of the last frame that entered
// its encoder's sync group (kept only for groups that hold frames back).
// What such a group holds still has to be muxed, but it is the stream's
// progress all the same: judged by its packets alone, a stream held until
// the others catch up would trail for ever, its source would run on into
// the group while the streams it waits for were choked.
int64_t flow_ts(const Scheduler *sch, const SchMuxInput &ms)
{
    if (ms.src.type != NODE_ENCODER)
        return ms.last_dts;
    const int64_t entered = sch->enc[ms.src.idx]->group_end_ts;
    if (entered == AV_NOPTS_VALUE || (ms.last_dts != AV_NOPTS_VALUE && ms.last_dts >= entered))
        return ms.last_dts;
    return entered;
}

// The minimum over the unfinished streams; AV_NOPTS_VALUE while one of them
// has no time yet, or when none is left.
struct TrailingTime {
    int64_t ts = AV_NOPTS_VALUE;
    bool any = false;
    bool untimed = false;

    void add(int64_t t)
    {
        if (t == AV_NOPTS_VALUE)
            untimed = true;
        else if (!any || t < ts)
            ts = t;
        any = true;
    }
    int64_t get() const { return untimed || !any ? AV_NOPTS_VALUE : ts; }
};

// The flow-control update: chokes every source except those of the output
// streams that are less than 100 ms ahead of the slowest one.
void rebalance(Scheduler *sch)
{
    if (sch->stop_requested.load(std::memory_order_acquire))
        return;

    // 1. the trailing time: of the muxed packets for the progress report,
    // and by each stream's flow-control time for the choices below
    TrailingTime muxed, flow;
    for (auto &mux : sch->mux)
        for (SchMuxInput &ms : mux->streams) {
            if (ms.source_done)
                continue;
            muxed.add(ms.last_dts);
            flow.add(flow_ts(sch, ms));
        }
    sch->trailing_dts.store(muxed.get(), std::memory_order_relaxed);
    const int64_t trailing = flow.get();

    // 2. choke everything by default
    for (auto &d : sch->demux) {
        d->gate.was_choked = d->gate.choked.load(std::memory_order_relaxed);
        d->gate.will_choke = 1;
    }
    for (auto &fg : sch->filters) {
        fg->gate.was_choked = fg->gate.choked.load(std::memory_order_relaxed);
        fg->gate.will_choke = 1;
    }

    // 3. release the sources of the streams close to the trailing one
    bool released = false;
    for (auto &mux : sch->mux)
        for (SchMuxInput &ms : mux->streams) {
            if (ms.source_done)
                continue;
            const int64_t ts = flow_ts(sch, ms);
            bool run;
            if (trailing == AV_NOPTS_VALUE) {
                run = ts == AV_NOPTS_VALUE;
            } else {
                int64_t lead;
                run = !__builtin_sub_overflow(ts, trailing, &lead) && lead <= kMaxLeadUs;
            }
            if (run) {
                release_source(sch, ms.src);
                released = true;
            }
        }

    // 4. sources of inputs the graph no longer reads run into their end
    for (auto &fg : sch->filters)
        for (SchFilterInput &in : fg->inputs)
            if (in.recv_done && !in.send_done)
                release_source(sch, in.src);

    // 5. nothing released: the first live demuxer, else the first live graph
    if (!released) {
        bool done = false;
        for (auto &d : sch->demux)
            if (!d->exited) {
                d->gate.will_choke = 0;
                done = true;
                break;
            }
        if (!done)
            for (auto &fg : sch->filters)
                if (!fg->exited) {
                    fg->gate.will_choke = 0;
                    break;
                }
    }

    // 6, 7. apply: every choke before any release, so that no moment of the
    // change lets a source run that the new state holds (a source released
    // first could otherwise produce, and let its consumers ask for more,
    // while one that is to be held still ran)
    for (int choke = 1; choke >= 0; choke--) {
        for (auto &d : sch->demux)
            if (d->gate.will_choke == choke && d->gate.was_choked != choke) {
                gate_set(&d->gate, choke);
                propagate_demuxer_choke(sch, d.get(), choke);
            }
        for (auto &fg : sch->filters)
            if (fg->gate.will_choke == choke && fg->gate.was_choked != choke)
                gate_set(&fg->gate, choke);
    }
}

void rebalance_locked(Scheduler *sch)
{
    std::lock_guard lk(sch->flow_lock);
    rebalance(sch);
}

// ---------------------------------------------------------------------------
// Muxer streams: pre-start FIFOs, begin, flush
// ---------------------------------------------------------------------------

int task_start(Scheduler *sch, SchThreadTask *task);

// Under ready_lock: buffers the packet (null: end of stream) until the muxer starts.
int prestart_push(SchMux *mux, SchMuxInput *ms, AVPacket *pkt)
{
    if (!av_fifo_can_write(ms->prestart)) {
        const size_t queued = av_fifo_can_read(ms->prestart);
        const uint64_t pkt_size = pkt && pkt->size > 0 ? static_cast<uint64_t>(pkt->size) : 0;
        size_t new_size = 2 * queued;
        if (ms->prestart_bytes + pkt_size > ms->byte_threshold)
            new_size = std::min(new_size, static_cast<size_t>(std::max(ms->packet_cap, 0)));
        // The end of the stream always finds room: refused, it would be lost
        // and the muxer would wait for that stream for ever once started.
        if (!pkt && new_size <= queued)
            new_size = queued + 1;
        if (new_size <= queued) {
            av_log(mux, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
            return AVERROR_BUFFER_TOO_SMALL;
        }
        int ret = av_fifo_grow2(ms->prestart, new_size - queued);
        if (ret < 0)
            return ret;
    }

    AVPacket *entry = nullptr;
    if (pkt) {
        entry = av_packet_alloc();
        if (!entry)
            return AVERROR(ENOMEM);
        av_packet_move_ref(entry, pkt);
        ms->prestart_bytes += entry->size > 0 ? static_cast<uint64_t>(entry->size) : 0;
    }
    int ret = av_fifo_write(ms->prestart, &entry, 1);
    VD_ASSERT(ret >= 0);
    return 0;
}

// Hands a packet (null: end of stream) to a muxer stream.
int mux_stream_push(Scheduler *sch, SchMux *mux, unsigned stream_idx, AVPacket *pkt)
{
    SchMuxInput *ms = &mux->streams[stream_idx];
    int64_t end_ts = AV_NOPTS_VALUE;
    if (pkt && pkt->dts != AV_NOPTS_VALUE)
        end_ts = av_rescale_q(vd::add_sat(pkt->dts, pkt->duration), pkt->time_base, AV_TIME_BASE_Q);

    int ret;
    bool buffered = false;
    if (!mux->started.load(std::memory_order_acquire)) {
        std::unique_lock lk(sch->ready_lock);
        if (!mux->started.load(std::memory_order_relaxed)) {
            ret = prestart_push(mux, ms, pkt);
            if (ret < 0)
                return ret;
            buffered = true;
        }
    }

    if (!buffered) {
        if (pkt) {
            if (ms->end_seen)
                return AVERROR_EOF;
            ret = taskq_push(mux->queue, stream_idx, pkt);
            if (ret < 0)
                return ret;
        } else {
            taskq_close_send(mux->queue, stream_idx);
        }
    }

    if (pkt && end_ts != AV_NOPTS_VALUE) {
        std::lock_guard lk(sch->flow_lock);
        ms->last_dts = end_ts;
        rebalance(sch);
    } else if (!pkt) {
        std::lock_guard lk(sch->flow_lock);
        ms->source_done = 1;
        rebalance(sch);
    }
    return 0;
}

// Under ready_lock: moves the buffered packets into the muxer queue in dts
// order, then marks the muxer started.
int mux_flush_prestart(SchMux *mux)
{
    for (;;) {
        int chosen = -1;
        AVPacket *best = nullptr;
        for (unsigned i = 0; i < mux->streams.size(); i++) {
            AVPacket *head;
            if (av_fifo_peek(mux->streams[i].prestart, &head, 1, 0) < 0)
                continue;
            if (!head || head->dts == AV_NOPTS_VALUE) {
                chosen = static_cast<int>(i);
                break;
            }
            if (!best || av_compare_ts(head->dts, head->time_base, best->dts, best->time_base) < 0) {
                best = head;
                chosen = static_cast<int>(i);
            }
        }
        if (chosen < 0)
            break;

        SchMuxInput *ms = &mux->streams[chosen];
        AVPacket *pkt;
        av_fifo_read(ms->prestart, &pkt, 1);
        if (!pkt) {
            taskq_close_send(mux->queue, chosen);
            continue;
        }
        int ret = 0;
        if (!ms->end_seen) {
            ret = taskq_push(mux->queue, chosen, pkt);
            if (ret == AVERROR_EOF) {
                ms->end_seen = 1;
                ret = 0;
            }
        }
        av_packet_free(&pkt);
        if (ret < 0)
            return ret;
    }
    mux->started.store(1, std::memory_order_release);
    return 0;
}

int mux_task_start(Scheduler *sch, SchMux *mux)
{
    int ret = task_start(sch, &mux->task);
    if (ret < 0)
        return ret;
    return mux_flush_prestart(mux);
}

// Under ready_lock: the header step of a muxer whose streams are all ready.
int mux_begin(Scheduler *sch, SchMux *mux)
{
    int ret = mux->begin ? mux->begin(mux->task.func_arg) : 0;
    if (ret < 0)
        return ret;
    sch->nb_mux_started++;

    if (!sch->sdp_path && !sch->sdp_all_rtp)
        return mux_task_start(sch, mux);

    // Every muxer starts together, after the SDP, once the last one has begun.
    if (sch->nb_mux_started < sch->mux.size())
        return 0;

    ret = sch->sdp_writer ? sch->sdp_writer(sch->sdp_writer_opaque, sch->sdp_path) : AVERROR(ENOSYS);
    if (ret < 0) {
        av_log(sch, AV_LOG_ERROR, "Error writing the SDP.\n");
        return ret;
    }
    for (auto &m : sch->mux) {
        ret = mux_task_start(sch, m.get());
        if (ret < 0)
            return ret;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Filtergraph inputs and encoders
// ---------------------------------------------------------------------------

// The sender of a filtergraph input is done.
void fg_input_finish(Scheduler *sch, SchFilterGraph *fg, unsigned in_idx)
{
    std::lock_guard lk(sch->flow_lock);
    SchFilterInput &in = fg->inputs[in_idx];
    if (in.send_done)
        return;
    in.send_done = 1;
    taskq_close_send(fg->queue, in_idx);
    if (++fg->nb_inputs_send_done == fg->inputs.size())
        taskq_close_send(fg->queue, static_cast<unsigned>(fg->inputs.size()));
    rebalance(sch);
}

// End time of a frame in µs (an audio frame's by its samples, as the sync
// queue takes it), or AV_NOPTS_VALUE.
int64_t frame_end_us(const AVFrame *frame)
{
    const AVRational tb = frame->time_base;
    if (frame->pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0)
        return AV_NOPTS_VALUE;
    int64_t duration = frame->duration;
    if (frame->nb_samples > 0 && frame->sample_rate > 0)
        duration = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, tb);
    return av_rescale_q(vd::add_sat(frame->pts, duration), tb, AV_TIME_BASE_Q);
}

// Under the group lock: the frame (null: the end) into the group's sync
// queue, then every frame that may leave it to its encoder. *entered is set
// when the queue took the frame.
int sync_group_push(Scheduler *sch, SchEncSyncGroup *g, SchEnc *enc, AVFrame *frame, bool *entered)
{
    std::lock_guard lk(g->lock);
    int ret = ssq_push(g->sq, enc->sq_idx[1], sq_frame(frame));
    if (ret < 0)
        return ret;
    *entered = frame != nullptr;

    auto close_all = [&] {
        for (unsigned e : g->enc_idx)
            taskq_close_send(sch->enc[e]->queue, 0);
    };
    for (;;) {
        ret = ssq_pull(g->sq, -1, sq_frame(g->frame));
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            close_all();
            return ret;
        }
        const unsigned stream = static_cast<unsigned>(ret);
        SchEnc *member = sch->enc[g->enc_idx[stream]].get();
        if (member->input_done.load(std::memory_order_relaxed)) {
            av_frame_unref(g->frame);
            continue;
        }
        ret = taskq_push(member->queue, 0, g->frame);
        if (ret < 0) {
            av_frame_unref(g->frame);
            member->input_done.store(1, std::memory_order_relaxed);
            if (ret == AVERROR_EOF) {
                ssq_push(g->sq, stream, sq_frame(nullptr));
                continue;
            }
            close_all();
            return ret;
        }
    }
}

int enc_push_sync_group(Scheduler *sch, SchEnc *enc, AVFrame *frame)
{
    SchEncSyncGroup *g = sch->sq_enc[enc->sq_idx[0]].get();

    // (read before the queue takes the frame)
    const int64_t end_ts = frame && g->holds ? frame_end_us(frame) : AV_NOPTS_VALUE;
    bool entered = false;
    const int ret = sync_group_push(sch, g, enc, frame, &entered);

    if (!frame) {
        // The trailing time no longer waits for this encoder's streams; only
        // once the group has the end, which ends the streams that got as far
        // (before, their sources would run on unchecked into the group,
        // which still waited for this stream).
        std::lock_guard lk(sch->flow_lock);
        for (SchNodeRef d : enc->dst)
            if (d.type == NODE_MUXER)
                sch->mux[d.idx]->streams[d.idx_stream].source_done = 1;
        rebalance(sch);
    } else if (entered && end_ts != AV_NOPTS_VALUE) {
        // A frame that the group may hold counts for flow control once it
        // is in the group (see flow_ts).
        std::lock_guard lk(sch->flow_lock);
        if (enc->group_end_ts == AV_NOPTS_VALUE || end_ts > enc->group_end_ts) {
            enc->group_end_ts = end_ts;
            rebalance(sch);
        }
    }
    return ret;
}

// The way every frame (null: the end) reaches an encoder. A refused frame
// stays with the caller.
int enc_push(Scheduler *sch, SchEnc *enc, AVFrame *frame)
{
    if (enc->open_cb && frame && !enc->opened) {
        int ret = enc->open_cb(enc->task.func_arg, frame);
        if (ret < 0)
            return ret;
        if (ret > 0) {
            VD_ASSERT(enc->sq_idx[0] >= 0);
            SchEncSyncGroup *g = sch->sq_enc[enc->sq_idx[0]].get();
            std::lock_guard lk(g->lock);
            ssq_set_frame_samples(g->sq, enc->sq_idx[1], ret);
        }
        enc->opened = 1;
        if (!frame->buf[0]) {
            av_frame_unref(frame);
            return 0;
        }
    }

    if (enc->sq_idx[0] >= 0)
        return enc_push_sync_group(sch, enc, frame);

    if (!frame) {
        taskq_close_send(enc->queue, 0);
        return 0;
    }
    if (enc->input_done.load(std::memory_order_relaxed))
        return AVERROR_EOF;
    int ret = taskq_push(enc->queue, 0, frame);
    if (ret < 0)
        enc->input_done.store(1, std::memory_order_relaxed);
    return ret;
}

// ---------------------------------------------------------------------------
// Per-destination sends
// ---------------------------------------------------------------------------

// Demuxer stream -> muxer stream or decoder. -> 0, AVERROR_EOF (destination
// now finished; the packet released) or an error (the packet left).
int demux_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *done, AVPacket *pkt, unsigned flags)
{
    int ret = 0;
    if (pkt && !(dst.type == NODE_MUXER && (flags & DEMUX_SEND_STREAMCOPY_EOF))) {
        if (dst.type == NODE_MUXER)
            ret = mux_stream_push(sch, sch->mux[dst.idx].get(), dst.idx_stream, pkt);
        else
            ret = taskq_push(sch->dec[dst.idx]->queue, 0, pkt);
        if (ret != AVERROR_EOF)
            return ret;
    }
    if (pkt)
        av_packet_unref(pkt);
    if (dst.type == NODE_MUXER)
        mux_stream_push(sch, sch->mux[dst.idx].get(), dst.idx_stream, nullptr);
    else
        taskq_close_send(sch->dec[dst.idx]->queue, 0);
    *done = 1;
    return AVERROR_EOF;
}

// Decoder or filtergraph output -> filtergraph input or encoder. -> 0,
// AVERROR_EOF (destination finished; the frame released) or an error.
int frame_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *done, AVFrame *frame)
{
    if (frame) {
        int ret = dst.type == NODE_FILTER_INPUT
                      ? taskq_push(sch->filters[dst.idx]->queue, dst.idx_stream, frame)
                      : enc_push(sch, sch->enc[dst.idx].get(), frame);
        if (ret != AVERROR_EOF)
            return ret;
        av_frame_unref(frame);
    }
    if (dst.type == NODE_FILTER_INPUT)
        fg_input_finish(sch, sch->filters[dst.idx].get(), dst.idx_stream);
    else
        enc_push(sch, sch->enc[dst.idx].get(), nullptr);
    if (done)
        *done = 1;
    return AVERROR_EOF;
}

// Encoder -> muxer stream or loopback decoder.
int enc_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *done, AVPacket *pkt)
{
    if (pkt) {
        int ret = dst.type == NODE_MUXER ? mux_stream_push(sch, sch->mux[dst.idx].get(), dst.idx_stream, pkt)
                                         : taskq_push(sch->dec[dst.idx]->queue, 0, pkt);
        if (ret != AVERROR_EOF)
            return ret;
        av_packet_unref(pkt);
    }
    if (dst.type == NODE_MUXER)
        mux_stream_push(sch, sch->mux[dst.idx].get(), dst.idx_stream, nullptr);
    else
        taskq_close_send(sch->dec[dst.idx]->queue, 0);
    *done = 1;
    return AVERROR_EOF;
}

// Index of the last destination not yet finished, or -1.
int last_live(const std::vector<uint8_t> &done)
{
    for (size_t i = done.size(); i-- > 0;)
        if (!done[i])
            return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------

// Finishes everything downstream of a node whose task has ended.
int task_close_outputs(Scheduler *sch, SchNodeRef node)
{
    int ret = 0;
    switch (node.type) {
    case NODE_DEMUXER: {
        SchDemux *d = sch->demux[node.idx].get();
        for (SchDemuxOutput &o : d->streams)
            for (size_t j = 0; j < o.dst.size(); j++)
                if (!o.dst_done[j])
                    demux_send_to_dst(sch, o.dst[j], &o.dst_done[j], nullptr, 0);
        std::lock_guard lk(sch->flow_lock);
        d->exited = 1;
        rebalance(sch);
        break;
    }
    case NODE_MUXER: {
        SchMux *mux = sch->mux[node.idx].get();
        {
            std::lock_guard lk(sch->flow_lock);
            for (unsigned i = 0; i < mux->streams.size(); i++) {
                if (mux->queue)
                    taskq_close_recv(mux->queue, i);
                mux->streams[i].source_done = 1;
            }
            rebalance(sch);
        }
        std::lock_guard lk(sch->done_lock);
        VD_ASSERT(sch->nb_mux_done < sch->mux.size());
        sch->nb_mux_done++;
        sch->done_cond.notify_all();
        break;
    }
    case NODE_DECODER: {
        SchDec *dec = sch->dec[node.idx].get();
        taskq_close_recv(dec->queue, 0);
        if (dec->queue_end_ts)
            av_thread_message_queue_set_err_recv(dec->queue_end_ts, AVERROR_EOF);
        for (SchDecOutput &o : dec->outputs)
            for (size_t j = 0; j < o.dst.size(); j++)
                if (!o.dst_done[j])
                    frame_send_to_dst(sch, o.dst[j], &o.dst_done[j], nullptr);
        break;
    }
    case NODE_ENCODER: {
        SchEnc *enc = sch->enc[node.idx].get();
        taskq_close_recv(enc->queue, 0);
        for (size_t j = 0; j < enc->dst.size(); j++)
            if (!enc->dst_done[j])
                enc_send_to_dst(sch, enc->dst[j], &enc->dst_done[j], nullptr);
        break;
    }
    case NODE_FILTER_INPUT: {
        SchFilterGraph *fg = sch->filters[node.idx].get();
        if (fg->queue)
            for (unsigned i = 0; i <= fg->inputs.size(); i++)
                taskq_close_recv(fg->queue, i);
        for (SchFilterOutput &o : fg->outputs) {
            if (o.dst.type == NODE_ENCODER) {
                int r = enc_push(sch, sch->enc[o.dst.idx].get(), nullptr);
                if (r < 0 && r != AVERROR_EOF && ret == 0)
                    ret = r;
            } else if (o.dst.type == NODE_FILTER_INPUT) {
                fg_input_finish(sch, sch->filters[o.dst.idx].get(), o.dst.idx_stream);
            }
        }
        std::lock_guard lk(sch->flow_lock);
        fg->exited = 1;
        rebalance(sch);
        break;
    }
    default:
        VD_ASSERT(0);
    }
    return ret;
}

void *task_body(void *arg)
{
    SchThreadTask *task = static_cast<SchThreadTask *>(arg);
    Scheduler *sch = task->parent;
    char errbuf[AV_ERROR_MAX_STRING_SIZE];

    int ret = task->func(task->func_arg);
    if (ret < 0) {
        av_strerror(ret, errbuf, sizeof(errbuf));
        av_log(task->func_arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret, errbuf);
    }

    const int close_ret = task_close_outputs(sch, task->node);
    if ((ret >= 0 || ret == AVERROR_EOF) && close_ret == 0) {
        av_log(task->func_arg, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n", 0, "success");
        return reinterpret_cast<void *>(static_cast<intptr_t>(0));
    }
    if (ret >= 0 || ret == AVERROR_EOF)
        ret = close_ret;
    {
        std::lock_guard lk(sch->done_lock);
        sch->failed = 1;
        sch->done_cond.notify_all();
    }
    av_strerror(ret, errbuf, sizeof(errbuf));
    av_log(task->func_arg, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret, errbuf);
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

int task_start(Scheduler *, SchThreadTask *task)
{
    if (!task->parent)
        return 0;
    av_log(task->func_arg, AV_LOG_VERBOSE, "Starting thread...\n");
    int ret = pthread_create(&task->thread, nullptr, task_body, task);
    if (ret) {
        av_log(task->func_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", strerror(ret));
        return AVERROR(ret);
    }
    task->thread_running = 1;
    return 0;
}

int task_stop(Scheduler *sch, SchThreadTask *task)
{
    if (!task->parent)
        return 0;
    if (!task->thread_running)
        return task_close_outputs(sch, task->node);
    void *res = nullptr;
    int ret = pthread_join(task->thread, &res);
    VD_ASSERT(ret == 0);
    task->thread_running = 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(res));
}

int join_all(Scheduler *sch, int64_t *finish_ts)
{
    sch->stop_requested.store(1, std::memory_order_release);

    for (auto &fg : sch->filters)
        gate_set(&fg->gate, 1);
    for (auto &d : sch->demux) {
        gate_set(&d->gate, 1);
        propagate_demuxer_choke(sch, d.get(), 0);
    }

    int ret = 0;
    for (auto &d : sch->demux)
        ret = err_merge(ret, task_stop(sch, &d->task));
    for (auto &dec : sch->dec)
        ret = err_merge(ret, task_stop(sch, &dec->task));
    for (auto &fg : sch->filters)
        ret = err_merge(ret, task_stop(sch, &fg->task));
    for (auto &enc : sch->enc)
        ret = err_merge(ret, task_stop(sch, &enc->task));
    for (auto &mux : sch->mux)
        ret = err_merge(ret, task_stop(sch, &mux->task));

    if (finish_ts) {
        int64_t ts = AV_NOPTS_VALUE;
        bool first = true;
        for (auto &mux : sch->mux)
            for (SchMuxInput &ms : mux->streams) {
                if (ms.last_dts == AV_NOPTS_VALUE) {
                    ts = AV_NOPTS_VALUE;
                    first = false;
                    goto done;
                }
                if (first || ms.last_dts < ts)
                    ts = ms.last_dts;
                first = false;
            }
    done:
        *finish_ts = ts;
    }

    sch->state.store(SCH_STATE_HALTED);
    return ret;
}

// ---------------------------------------------------------------------------
// Launch checks
// ---------------------------------------------------------------------------

int validate_and_prepare(Scheduler *sch)
{
    try {
        for (auto &d : sch->demux)
            for (unsigned i = 0; i < d->streams.size(); i++) {
                SchDemuxOutput &o = d->streams[i];
                if (o.dst.empty()) {
                    av_log(d.get(), AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", i);
                    return AVERROR(EINVAL);
                }
                o.dst_done.assign(o.dst.size(), 0);
            }

        for (auto &dec : sch->dec) {
            if (dec->src.type == NODE_NONE) {
                av_log(dec.get(), AV_LOG_ERROR, "Decoder not connected to a source\n");
                return AVERROR(EINVAL);
            }
            for (unsigned i = 0; i < dec->outputs.size(); i++) {
                SchDecOutput &o = dec->outputs[i];
                if (o.dst.empty()) {
                    av_log(dec.get(), AV_LOG_ERROR, "Decoder output %u not connected to any sink\n", i);
                    return AVERROR(EINVAL);
                }
                o.dst_done.assign(o.dst.size(), 0);
            }
        }

        for (auto &enc : sch->enc) {
            if (enc->src.type == NODE_NONE) {
                av_log(enc.get(), AV_LOG_ERROR, "Encoder not connected to a source\n");
                return AVERROR(EINVAL);
            }
            if (enc->dst.empty()) {
                av_log(enc.get(), AV_LOG_ERROR, "Encoder not connected to any sink\n");
                return AVERROR(EINVAL);
            }
            enc->dst_done.assign(enc->dst.size(), 0);
        }
    } catch (...) {
        return AVERROR(ENOMEM);
    }

    for (auto &mux : sch->mux) {
        for (unsigned i = 0; i < mux->streams.size(); i++)
            if (mux->streams[i].src.type == NODE_NONE) {
                av_log(mux.get(), AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", i);
                return AVERROR(EINVAL);
            }
        if (!mux->queue) {
            mux->queue = taskq_create(static_cast<unsigned>(mux->streams.size()),
                                      mux->queue_size ? mux->queue_size : kMuxQueueDefault, TASKQ_PACKETS);
            if (!mux->queue)
                return AVERROR(ENOMEM);
        }
    }

    for (unsigned f = 0; f < sch->filters.size(); f++) {
        SchFilterGraph *fg = sch->filters[f].get();
        for (unsigned i = 0; i < fg->inputs.size(); i++)
            if (fg->inputs[i].src.type == NODE_NONE) {
                av_log(fg, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", i);
                return AVERROR(EINVAL);
            }
        for (unsigned i = 0; i < fg->outputs.size(); i++)
            if (fg->outputs[i].dst.type == NODE_NONE) {
                av_log(fg, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", f, i);
                return AVERROR(EINVAL);
            }
    }
    return 0;
}

// Depth-first walk over the filtergraphs: a filtergraph that feeds itself,
// directly or through other graphs, encoders and (loopback) decoders.
int check_cycles(Scheduler *sch)
{
    const size_t nb = sch->filters.size();
    if (!nb)
        return 0;
    struct Pos {
        unsigned fg;
        unsigned in;
    };
    std::vector<uint8_t> mark;
    std::vector<Pos> stack;
    try {
        mark.resize(nb);
        stack.reserve(nb);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    // Bound of an upstream walk through encoders and decoders (a chain of
    // them that loops back on itself never reaches a filtergraph).
    const size_t max_hops = sch->dec.size() + sch->enc.size() + 1;

    for (unsigned start = 0; start < nb; start++) {
        std::fill(mark.begin(), mark.end(), 0);
        stack.clear();
        Pos cur{start, 0};
        mark[start] = 1;
        for (;;) {
            SchFilterGraph *fg = sch->filters[cur.fg].get();
            if (cur.in >= fg->inputs.size()) {
                mark[cur.fg] = 2;
                if (stack.empty())
                    break;
                cur = stack.back();
                stack.pop_back();
                continue;
            }
            SchNodeRef src = fg->inputs[cur.in++].src;
            size_t hops = 0;
            while (src.type == NODE_DECODER || src.type == NODE_ENCODER) {
                if (++hops > max_hops)
                    goto cycle;
                src = src.type == NODE_DECODER ? sch->dec[src.idx]->src : sch->enc[src.idx]->src;
            }
            if (src.type != NODE_FILTER_OUTPUT)
                continue;
            if (mark[src.idx] == 1)
                goto cycle;
            if (mark[src.idx] == 2)
                continue;
            stack.push_back(cur);
            cur = {src.idx, 0};
            mark[src.idx] = 1;
        }
        continue;
    cycle:
        av_log(sch->filters[start].get(), AV_LOG_ERROR, "Transcoding graph has a cycle\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

Scheduler *sched_create(void)
{
    Scheduler *sch = new (std::nothrow) Scheduler;
    if (!sch)
        return nullptr;
    sch->av_class = &scheduler_class;
    return sch;
}

void sched_destroy(Scheduler **psch)
{
    if (!psch || !*psch)
        return;
    Scheduler *sch = *psch;
    if (sch->state.load() == SCH_STATE_ACTIVE)
        sched_halt(sch, nullptr);
    delete sch;
    *psch = nullptr;
}

int sched_set_sdp_path(Scheduler *sch, const char *sdp_path)
{
    char *copy = nullptr;
    if (sdp_path) {
        copy = av_strdup(sdp_path);
        if (!copy)
            return AVERROR(ENOMEM);
    }
    av_freep(&sch->sdp_path);
    sch->sdp_path = copy;
    return 0;
}

int sched_set_sdp_writer(Scheduler *sch, SchSdpWriterFunc write_sdp, void *opaque)
{
    sch->sdp_writer = write_sdp;
    sch->sdp_writer_opaque = opaque;
    return 0;
}

int sched_launch(Scheduler *sch)
{
    int ret = validate_and_prepare(sch);
    if (ret < 0)
        return ret;
    ret = check_cycles(sch);
    if (ret < 0)
        return ret;

    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    sch->state.store(SCH_STATE_ACTIVE);

    {
        std::lock_guard lk(sch->ready_lock);
        for (auto &mux : sch->mux)
            if (mux->nb_streams_ready == mux->streams.size()) {
                ret = mux_begin(sch, mux.get());
                if (ret < 0)
                    break;
            }
    }
    if (ret >= 0)
        for (auto &enc : sch->enc)
            if ((ret = task_start(sch, &enc->task)) < 0)
                break;
    if (ret >= 0)
        for (auto &fg : sch->filters)
            if ((ret = task_start(sch, &fg->task)) < 0)
                break;
    if (ret >= 0)
        for (auto &dec : sch->dec)
            if ((ret = task_start(sch, &dec->task)) < 0)
                break;
    if (ret >= 0)
        for (auto &d : sch->demux)
            if (!d->streams.empty() && (ret = task_start(sch, &d->task)) < 0)
                break;
    if (ret < 0) {
        join_all(sch, nullptr);
        return ret;
    }

    rebalance_locked(sch);
    return 0;
}

int sched_wait_period(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<int64_t>(timeout_us, 0));
    int ret;
    {
        std::unique_lock lk(sch->done_lock);
        // A failure or the end seen before the wait returns at once too.
        sch->done_cond.wait_until(lk, deadline, [sch] {
            return sch->nb_mux_done == sch->mux.size() || sch->failed;
        });
        ret = sch->nb_mux_done == sch->mux.size() || sch->failed;
    }
    if (transcode_ts)
        *transcode_ts = sch->trailing_dts.load(std::memory_order_relaxed);
    return ret;
}

void sched_set_stop_flag(Scheduler *sch, const std::atomic<int> *flag)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    sch->stop_flag = flag;
}

int sched_halt(Scheduler *sch, int64_t *finish_ts)
{
    if (sch->state.load() != SCH_STATE_ACTIVE)
        return 0;
    return join_all(sch, finish_ts);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

int sched_register_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchDemux *d;
    int idx = append_task_node(sch, sch->demux, &sch_demux_class, NODE_DEMUXER, func, ctx, &d);
    if (idx < 0)
        return idx;
    d->send_pkt = av_packet_alloc();
    if (!d->send_pkt)
        return AVERROR(ENOMEM);
    return idx;
}

int sched_register_demuxer_stream(Scheduler *sch, unsigned demux_idx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    return append_default(demux_at(sch, demux_idx)->streams);
}

int sched_register_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int report_end_ts)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchDec *dec;
    int idx = append_task_node(sch, sch->dec, &sch_dec_class, NODE_DECODER, func, ctx, &dec);
    if (idx < 0)
        return idx;
    if (append_default(dec->outputs) < 0)
        return AVERROR(ENOMEM);
    dec->send_frame = av_frame_alloc();
    dec->queue = taskq_create(1, kDecQueuePackets, TASKQ_PACKETS);
    if (!dec->send_frame || !dec->queue)
        return AVERROR(ENOMEM);
    if (report_end_ts) {
        int ret = av_thread_message_queue_alloc(&dec->queue_end_ts, 1, sizeof(EndTimestamp));
        if (ret < 0)
            return ret;
    }
    return idx;
}

int sched_register_decoder_output(Scheduler *sch, unsigned dec_idx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    return append_default(dec_at(sch, dec_idx)->outputs);
}

int sched_register_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchEnc *enc;
    int idx = append_task_node(sch, sch->enc, &sch_enc_class, NODE_ENCODER, func, ctx, &enc);
    if (idx < 0)
        return idx;
    enc->open_cb = open_cb;
    enc->send_pkt = av_packet_alloc();
    enc->queue = taskq_create(1, kEncQueueFrames, TASKQ_FRAMES);
    if (!enc->send_pkt || !enc->queue)
        return AVERROR(ENOMEM);
    return idx;
}

int sched_register_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs,
                               SchThreadFunc func, void *ctx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchFilterGraph *fg;
    int idx = append_task_node(sch, sch->filters, &sch_fg_class, NODE_FILTER_INPUT, func, ctx, &fg);
    if (idx < 0)
        return idx;
    try {
        fg->inputs.resize(nb_inputs);
        fg->outputs.resize(nb_outputs);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    fg->queue = taskq_create(nb_inputs + 1, kFilterQueueFrames, TASKQ_FRAMES);
    if (!fg->queue)
        return AVERROR(ENOMEM);
    return idx;
}

int sched_register_muxer(Scheduler *sch, SchThreadFunc func, SchMuxBeginFunc begin, void *ctx,
                         int sdp_auto, unsigned queue_size)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchMux *mux;
    int idx = append_task_node(sch, sch->mux, &sch_mux_class, NODE_MUXER, func, ctx, &mux);
    if (idx < 0)
        return idx;
    mux->begin = begin;
    mux->queue_size = queue_size;
    sch->sdp_all_rtp &= !!sdp_auto;
    return idx;
}

int sched_register_muxer_stream(Scheduler *sch, unsigned mux_idx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchMux *mux = mux_at(sch, mux_idx);
    AVFifo *fifo = av_fifo_alloc2(kPrestartFifoInitial, sizeof(AVPacket *), 0);
    if (!fifo)
        return AVERROR(ENOMEM);
    try {
        mux->streams.emplace_back();
    } catch (...) {
        av_fifo_freep2(&fifo);
        return AVERROR(ENOMEM);
    }
    mux->streams.back().prestart = fifo;
    return static_cast<int>(mux->streams.size() - 1);
}

int sched_register_encoder_sync_group(Scheduler *sch, int64_t buf_size_us, void *logctx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchEncSyncGroup *g;
    int idx = append_node(sch->sq_enc, &g);
    if (idx < 0)
        return idx;
    g->sq = ssq_create(SYNC_QUEUE_FRAMES, buf_size_us, logctx);
    g->frame = av_frame_alloc();
    if (!g->sq || !g->frame)
        return AVERROR(ENOMEM);
    return idx;
}

int sched_join_encoder_sync_group(Scheduler *sch, unsigned sq_idx, unsigned enc_idx,
                                  int limiting, int64_t max_frames)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    VD_ASSERT(sq_idx < sch->sq_enc.size());
    SchEncSyncGroup *g = sch->sq_enc[sq_idx].get();
    SchEnc *enc = enc_at(sch, enc_idx);
    VD_ASSERT(enc->sq_idx[0] < 0);
    try {
        g->enc_idx.reserve(g->enc_idx.size() + 1);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    int ret = ssq_add_stream(g->sq, limiting);
    if (ret < 0)
        return ret;
    VD_ASSERT(static_cast<size_t>(ret) == g->enc_idx.size());
    g->enc_idx.push_back(enc_idx);
    g->holds |= limiting != 0;
    enc->sq_idx[0] = static_cast<int>(sq_idx);
    enc->sq_idx[1] = ret;
    if (max_frames != INT64_MAX)
        ssq_set_frame_limit(g->sq, ret, static_cast<uint64_t>(max_frames));
    return 0;
}

int sched_link(Scheduler *sch, SchNodeRef src, SchNodeRef dst)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);

    // The destination's single source slot, after checking the pairing.
    SchNodeRef *dst_src = nullptr;
    auto dst_muxer = [&] {
        SchMux *mux = mux_at(sch, dst.idx);
        VD_ASSERT(dst.idx_stream < mux->streams.size());
        dst_src = &mux->streams[dst.idx_stream].src;
    };
    auto dst_decoder = [&] { dst_src = &dec_at(sch, dst.idx)->src; };
    auto dst_encoder = [&] { dst_src = &enc_at(sch, dst.idx)->src; };
    auto dst_filter_in = [&] {
        SchFilterGraph *fg = fg_at(sch, dst.idx);
        VD_ASSERT(dst.idx_stream < fg->inputs.size());
        dst_src = &fg->inputs[dst.idx_stream].src;
    };

    std::vector<SchNodeRef> *list = nullptr;
    SchFilterOutput *fg_out = nullptr;
    switch (src.type) {
    case NODE_DEMUXER: {
        SchDemux *d = demux_at(sch, src.idx);
        VD_ASSERT(src.idx_stream < d->streams.size());
        VD_ASSERT(dst.type == NODE_MUXER || dst.type == NODE_DECODER);
        if (dst.type == NODE_MUXER)
            dst_muxer();
        else
            dst_decoder();
        list = &d->streams[src.idx_stream].dst;
        break;
    }
    case NODE_DECODER: {
        SchDec *dec = dec_at(sch, src.idx);
        VD_ASSERT(src.idx_stream < dec->outputs.size());
        VD_ASSERT(dst.type == NODE_ENCODER || dst.type == NODE_FILTER_INPUT);
        if (dst.type == NODE_ENCODER)
            dst_encoder();
        else
            dst_filter_in();
        list = &dec->outputs[src.idx_stream].dst;
        break;
    }
    case NODE_FILTER_OUTPUT: {
        SchFilterGraph *fg = fg_at(sch, src.idx);
        VD_ASSERT(src.idx_stream < fg->outputs.size());
        fg_out = &fg->outputs[src.idx_stream];
        VD_ASSERT(fg_out->dst.type == NODE_NONE);
        VD_ASSERT(dst.type == NODE_ENCODER || dst.type == NODE_FILTER_INPUT);
        if (dst.type == NODE_ENCODER)
            dst_encoder();
        else
            dst_filter_in();
        break;
    }
    case NODE_ENCODER: {
        SchEnc *enc = enc_at(sch, src.idx);
        VD_ASSERT(dst.type == NODE_MUXER || dst.type == NODE_DECODER);
        if (dst.type == NODE_MUXER)
            dst_muxer();
        else
            dst_decoder();
        list = &enc->dst;
        break;
    }
    default:
        VD_ASSERT(!"valid source node kind");
    }
    VD_ASSERT(dst_src->type == NODE_NONE);

    if (dst.type == NODE_DECODER)
        dst.idx_stream = 0;
    if (list) {
        try {
            list->push_back(dst);
        } catch (...) {
            return AVERROR(ENOMEM);
        }
    } else {
        fg_out->dst = dst;
    }
    *dst_src = src;
    return 0;
}

int sched_set_muxer_stream_buffering(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                     uint64_t byte_threshold, int packet_cap)
{
    SchMux *mux = mux_at(sch, mux_idx);
    VD_ASSERT(stream_idx < mux->streams.size());
    mux->streams[stream_idx].byte_threshold = byte_threshold;
    mux->streams[stream_idx].packet_cap = packet_cap;
    return 0;
}

int sched_muxer_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx)
{
    SchMux *mux = mux_at(sch, mux_idx);
    VD_ASSERT(stream_idx < mux->streams.size());
    std::lock_guard lk(sch->ready_lock);
    VD_ASSERT(mux->nb_streams_ready < mux->streams.size());
    if (++mux->nb_streams_ready == mux->streams.size() && sch->state.load() == SCH_STATE_ACTIVE)
        return mux_begin(sch, mux);
    return 0;
}

int sched_link_subtitle_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx)
{
    VD_ASSERT(sch->state.load() == SCH_STATE_UNINIT);
    SchMux *mux = mux_at(sch, mux_idx);
    VD_ASSERT(stream_idx < mux->streams.size());
    dec_at(sch, dec_idx);
    try {
        mux->streams[stream_idx].heartbeat_dec.push_back(dec_idx);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    if (!mux->heartbeat_pkt) {
        mux->heartbeat_pkt = av_packet_alloc();
        if (!mux->heartbeat_pkt)
            return AVERROR(ENOMEM);
    }
    return 0;
}

int sched_drop_filtergraph(Scheduler *sch, unsigned fg_idx)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    VD_ASSERT(!fg->task.thread_running);
    fg->task = SchThreadTask{};
    taskq_free(&fg->queue);
    fg->inputs.clear();
    fg->outputs.clear();
    fg->wanted_input = 0;
    fg->exited = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Demuxer
// ---------------------------------------------------------------------------

namespace {

// Wakes the receivers whose wake the demuxer's burst of sends put off.
void demux_flush_outputs(Scheduler *sch, SchDemux *d)
{
    for (SchDemuxOutput &o : d->streams)
        for (SchNodeRef dst : o.dst) {
            if (dst.type == NODE_MUXER)
                taskq_flush(sch->mux[dst.idx]->queue);
            else if (dst.type == NODE_DECODER)
                taskq_flush(sch->dec[dst.idx]->queue);
        }
}

// The end-timestamp query: every decoder of the demuxer gets the empty
// packet; those that report end timestamps answer, the latest answer wins.
int demux_query_end_ts(Scheduler *sch, SchDemux *d, AVPacket *pkt)
{
    VD_ASSERT(!pkt->buf && !pkt->data && !pkt->side_data_elems);
    EndTimestamp best{AV_NOPTS_VALUE, {0, 1}};
    bool have = false;

    for (SchDemuxOutput &o : d->streams)
        for (size_t j = 0; j < o.dst.size(); j++) {
            if (o.dst_done[j] || o.dst[j].type != NODE_DECODER)
                continue;
            SchDec *dec = sch->dec[o.dst[j].idx].get();
            int ret = taskq_push(dec->queue, 0, pkt);
            if (ret < 0)
                return ret;
            taskq_flush(dec->queue); // the answer is waited for below
            if (!dec->queue_end_ts)
                continue;
            EndTimestamp ts;
            ret = av_thread_message_queue_recv(dec->queue_end_ts, &ts, 0);
            if (ret < 0)
                return ret;
            if (!have || (ts.ts != AV_NOPTS_VALUE && best.ts != AV_NOPTS_VALUE &&
                          av_compare_ts(best.ts, best.tb, ts.ts, ts.tb) < 0))
                best = ts;
            have = true;
        }

    pkt->pts = best.ts;
    pkt->time_base = best.tb;
    return 0;
}

} // namespace

int sched_demuxer_stopping(const Scheduler *sch)
{
    return sch->stop_requested.load(std::memory_order_acquire) ||
           (sch->stop_flag && sch->stop_flag->load(std::memory_order_acquire));
}

int sched_demuxer_send(Scheduler *sch, unsigned demux_idx, AVPacket *pkt, unsigned flags)
{
    SchDemux *d = demux_at(sch, demux_idx);

    // Checked before the gate too: a flow-control update racing with the
    // stop may leave the gate open.
    if (!sched_demuxer_stopping(sch) && d->gate.choked.load(std::memory_order_acquire)) {
        demux_flush_outputs(sch, d); // what it sent is taken while it waits
        std::unique_lock lk(d->gate.lock);
        while (d->gate.choked.load(std::memory_order_acquire) && !sched_demuxer_stopping(sch))
            d->gate.cond.wait(lk);
    }
    if (sched_demuxer_stopping(sch)) {
        av_packet_unref(pkt);
        return AVERROR_EXIT;
    }

    if (pkt->stream_index == -1)
        return demux_query_end_ts(sch, d, pkt);

    VD_ASSERT(pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < d->streams.size());
    SchDemuxOutput &o = d->streams[pkt->stream_index];
    const int last = last_live(o.dst_done);
    if (last < 0) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    size_t nb_done = 0;
    for (int j = 0; j < static_cast<int>(o.dst.size()); j++) {
        if (o.dst_done[j]) {
            nb_done++;
            continue;
        }
        AVPacket *to_send = pkt;
        if (j < last) {
            to_send = d->send_pkt;
            int ret = av_packet_ref(to_send, pkt);
            if (ret < 0) {
                av_packet_unref(pkt);
                return ret;
            }
        }
        int ret = demux_send_to_dst(sch, o.dst[j], &o.dst_done[j], to_send, flags);
        if (ret == AVERROR_EOF) {
            nb_done++;
        } else if (ret < 0) {
            av_packet_unref(to_send);
            av_packet_unref(pkt);
            return ret;
        }
    }
    return nb_done == o.dst.size() ? AVERROR_EOF : 0;
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

int sched_decoder_receive(Scheduler *sch, unsigned dec_idx, AVPacket *pkt)
{
    SchDec *dec = dec_at(sch, dec_idx);

    if (dec->end_ts_pending) {
        EndTimestamp ts{pkt->pts, pkt->time_base};
        dec->end_ts_pending = 0;
        int ret = av_thread_message_queue_send(dec->queue_end_ts, &ts, 0);
        if (ret < 0)
            return ret;
    }
    av_packet_unref(pkt);

    int stream;
    int ret = taskq_pop(dec->queue, &stream, pkt);
    if (ret == 0 && !pkt->data && !pkt->side_data_elems && dec->queue_end_ts)
        dec->end_ts_pending = 1;
    return ret < 0 ? AVERROR_EOF : 0;
}

int sched_decoder_send(Scheduler *sch, unsigned dec_idx, unsigned out_idx, AVFrame *frame)
{
    SchDec *dec = dec_at(sch, dec_idx);
    VD_ASSERT(out_idx < dec->outputs.size());
    SchDecOutput &o = dec->outputs[out_idx];

    const int last = last_live(o.dst_done);
    if (last < 0) {
        if (frame)
            av_frame_unref(frame);
        return AVERROR_EOF;
    }

    size_t nb_done = 0;
    for (int j = 0; j < static_cast<int>(o.dst.size()); j++) {
        if (o.dst_done[j]) {
            nb_done++;
            continue;
        }
        AVFrame *to_send = frame;
        if (frame && j < last) {
            to_send = dec->send_frame;
            int ret = frame_copy(to_send, frame);
            if (ret < 0) {
                av_frame_unref(frame);
                return ret;
            }
        }
        int ret = frame_send_to_dst(sch, o.dst[j], &o.dst_done[j], to_send);
        if (ret == AVERROR_EOF) {
            nb_done++;
        } else if (ret < 0) {
            if (to_send)
                av_frame_unref(to_send);
            if (frame)
                av_frame_unref(frame);
            return ret;
        }
    }
    return nb_done == o.dst.size() ? AVERROR_EOF : 0;
}

// ---------------------------------------------------------------------------
// Filtergraph
// ---------------------------------------------------------------------------

int sched_filtergraph_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, AVFrame *frame)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    const unsigned nb_inputs = static_cast<unsigned>(fg->inputs.size());
    VD_ASSERT(*in_idx <= nb_inputs);

    if (*in_idx != fg->wanted_input) {
        std::lock_guard lk(sch->flow_lock);
        fg->wanted_input = *in_idx;
        rebalance(sch);
    }

    if (*in_idx == nb_inputs) {
        // The stop first: a flow-control update racing with it may leave
        // the gate open, and a graph with sources of its own would run on.
        if (sch->stop_requested.load(std::memory_order_acquire))
            return AVERROR_EOF;
        if (!fg->gate.choked.load(std::memory_order_acquire))
            return AVERROR(EAGAIN);
        std::unique_lock lk(fg->gate.lock);
        while (fg->gate.choked.load(std::memory_order_acquire) &&
               !sch->stop_requested.load(std::memory_order_acquire))
            fg->gate.cond.wait(lk);
        return sch->stop_requested.load(std::memory_order_acquire) ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    for (;;) {
        int stream;
        int ret = taskq_pop(fg->queue, &stream, frame);
        if (ret == 0) {
            *in_idx = static_cast<unsigned>(stream);
            return 0;
        }
        if (stream < 0)
            return AVERROR_EOF;
        // the end of one input: the graph learns it from its frames
    }
}

int sched_filtergraph_input_done(Scheduler *sch, unsigned fg_idx, unsigned in_idx)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    VD_ASSERT(in_idx < fg->inputs.size());
    std::lock_guard lk(sch->flow_lock);
    SchFilterInput &in = fg->inputs[in_idx];
    if (!in.recv_done) {
        in.recv_done = 1;
        taskq_close_recv(fg->queue, in_idx);
        if (++fg->nb_inputs_recv_done == fg->inputs.size())
            taskq_close_recv(fg->queue, static_cast<unsigned>(fg->inputs.size()));
    }
    rebalance(sch);
    return 0;
}

int sched_filtergraph_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, AVFrame *frame)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    VD_ASSERT(out_idx < fg->outputs.size());
    const SchNodeRef dst = fg->outputs[out_idx].dst;

    if (dst.type == NODE_ENCODER) {
        SchEnc *enc = sch->enc[dst.idx].get();
        int ret = enc_push(sch, enc, frame);
        if (ret == AVERROR_EOF)
            enc_push(sch, enc, nullptr);
        return ret;
    }

    SchFilterGraph *dfg = sch->filters[dst.idx].get();
    if (!frame) {
        fg_input_finish(sch, dfg, dst.idx_stream);
        return 0;
    }
    int ret = taskq_push(dfg->queue, dst.idx_stream, frame);
    if (ret == AVERROR_EOF)
        fg_input_finish(sch, dfg, dst.idx_stream);
    return ret;
}

int sched_filtergraph_command(Scheduler *sch, unsigned fg_idx, AVFrame *frame)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    if (!fg->queue)
        return AVERROR_EOF; // a dropped graph
    return taskq_push(fg->queue, static_cast<unsigned>(fg->inputs.size()), frame);
}

int sched_filtergraph_no_input_wanted(Scheduler *sch, unsigned fg_idx)
{
    SchFilterGraph *fg = fg_at(sch, fg_idx);
    std::lock_guard lk(sch->flow_lock);
    fg->wanted_input = static_cast<unsigned>(fg->inputs.size());
    rebalance(sch);
    return 0;
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

int sched_encoder_receive(Scheduler *sch, unsigned enc_idx, AVFrame *frame)
{
    SchEnc *enc = enc_at(sch, enc_idx);
    // The packets of the last frame are taken while this waits for the next.
    for (SchNodeRef dst : enc->dst)
        taskq_flush(dst.type == NODE_MUXER ? sch->mux[dst.idx]->queue : sch->dec[dst.idx]->queue);
    int stream;
    int ret = taskq_pop(enc->queue, &stream, frame);
    return ret < 0 ? AVERROR_EOF : 0;
}

int sched_encoder_send(Scheduler *sch, unsigned enc_idx, AVPacket *pkt)
{
    SchEnc *enc = enc_at(sch, enc_idx);
    const int last = last_live(enc->dst_done);
    if (last < 0) {
        av_packet_unref(pkt);
        return 0;
    }
    for (int j = 0; j <= last; j++) {
        if (enc->dst_done[j])
            continue;
        AVPacket *to_send = pkt;
        if (j < last) {
            to_send = enc->send_pkt;
            int ret = av_packet_ref(to_send, pkt);
            if (ret < 0) {
                av_packet_unref(pkt);
                return ret;
            }
        }
        int ret = enc_send_to_dst(sch, enc->dst[j], &enc->dst_done[j], to_send);
        if (ret < 0 && ret != AVERROR_EOF) {
            av_packet_unref(to_send);
            av_packet_unref(pkt);
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Muxer
// ---------------------------------------------------------------------------

int sched_muxer_receive(Scheduler *sch, unsigned mux_idx, AVPacket *pkt)
{
    SchMux *mux = mux_at(sch, mux_idx);
    int stream;
    int ret = taskq_pop(mux->queue, &stream, pkt);
    pkt->stream_index = stream;
    return ret < 0 ? AVERROR_EOF : 0;
}

int sched_muxer_stream_done(Scheduler *sch, unsigned mux_idx, unsigned stream_idx)
{
    SchMux *mux = mux_at(sch, mux_idx);
    VD_ASSERT(stream_idx < mux->streams.size());
    taskq_close_recv(mux->queue, stream_idx);
    std::lock_guard lk(sch->flow_lock);
    mux->streams[stream_idx].source_done = 1;
    rebalance(sch);
    return 0;
}

int sched_muxer_send_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, const AVPacket *pkt)
{
    SchMux *mux = mux_at(sch, mux_idx);
    VD_ASSERT(stream_idx < mux->streams.size());
    for (unsigned dec_idx : mux->streams[stream_idx].heartbeat_dec) {
        SchDec *dec = sch->dec[dec_idx].get();
        int ret = av_packet_copy_props(mux->heartbeat_pkt, pkt);
        if (ret < 0)
            return ret;
        // Never waits: the muxer may be flushing its buffered packets into
        // its own queue on the decoder's thread, which then cannot drain a
        // full decoder queue. A heartbeat that finds the queue full is
        // dropped; one for a decoder that has ended leaves the queue open
        // for the demuxer, which learns of that end from its own push.
        taskq_try_push(dec->queue, 0, mux->heartbeat_pkt);
        taskq_flush(dec->queue);
        av_packet_unref(mux->heartbeat_pkt);
    }
    return 0;
}
