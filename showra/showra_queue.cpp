// showra: the packet queues between the read thread and the decoders, and
// the frame queues between the decoders and the outputs.
#include "showra/showra_core.h"

namespace {

// Carries packets and frames between threads through two kinds of bounded or counted queue, each
// guarded by its own mutex and condition. A packet queue starts aborted and accepts data only
// after pktq_start; each start or flush raises its serial, and packets stamped with an older
// serial are stale. A frame queue is a ring for one writer and one reader: the writer waits for a
// slot, fills it and pushes, the reader looks at the current slot and advances. Frame waits end
// when the linked packet queue is aborted.
int make_lock(SDL_mutex **mutex, SDL_cond **cond)
{
    if (!(*mutex = SDL_CreateMutex())) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    if (!(*cond = SDL_CreateCond())) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    return 0;
}

int64_t entry_bytes(const AVPacket *pkt)
{
    // The queue's own entry is counted too, so empty packets still use up budget: a 1000-byte
    // packet counts as 1016, an end marker as 16.
    return int64_t(pkt->size) + int64_t(sizeof(QueuedPacket));
}

} // namespace

static_assert(sizeof(QueuedPacket) == 16);

int pktq_init(PlayerPacketQueue *q)
{
    q->fifo = av_fifo_alloc2(1, sizeof(QueuedPacket), AV_FIFO_FLAG_AUTO_GROW);
    if (!q->fifo)
        return AVERROR(ENOMEM);
    // Puts and gets fail until pktq_start clears this.
    q->aborted = 1;
    return make_lock(&q->mutex, &q->cond);
}

// Takes over the contents of pkt on success and failure alike and leaves it blank, so the caller
// can reuse it at once. A put into an aborted queue drops the data and returns -1.
int pktq_put(PlayerPacketQueue *q, AVPacket *pkt)
{
    AVPacket *own = av_packet_alloc();
    if (!own) {
        av_packet_unref(pkt);
        return -1;
    }
    av_packet_move_ref(own, pkt);
    SDL_LockMutex(q->mutex);
    int ret = -1;
    if (!q->aborted) {
        // The stamp is taken under the lock, so a flush can't slip in between reading the serial
        // and storing the entry.
        QueuedPacket entry{own, q->serial.load()};
        ret = av_fifo_write(q->fifo, &entry, 1);
        if (ret >= 0) {
            q->count++;
            q->bytes += entry_bytes(own);
            q->duration += own->duration;
            SDL_CondSignal(q->cond);
            ret = 0;
        }
    }
    SDL_UnlockMutex(q->mutex);
    if (ret < 0)
        av_packet_free(&own);
    return ret;
}

// pkt must arrive blank. Without data it is libavcodec's signal to drain the decoder, so delayed
// frames still come out at the end.
int pktq_put_end_marker(PlayerPacketQueue *q, AVPacket *pkt, int stream_index)
{
    pkt->stream_index = stream_index;
    return pktq_put(q, pkt);
}

// Returns 1 with a packet, 0 when the queue is empty and block is 0, and -1 once aborted. Abort is
// tested first, so packets still queued are not handed out after it.
int pktq_get(PlayerPacketQueue *q, AVPacket *pkt, int block, int *serial)
{
    int ret;
    SDL_LockMutex(q->mutex);
    for (;;) {
        if (q->aborted) {
            ret = -1;
            break;
        }
        QueuedPacket entry;
        if (av_fifo_read(q->fifo, &entry, 1) >= 0) {
            q->count--;
            q->bytes -= entry_bytes(entry.packet);
            q->duration -= entry.packet->duration;
            av_packet_move_ref(pkt, entry.packet);
            if (serial)
                *serial = entry.serial;
            av_packet_free(&entry.packet);
            ret = 1;
            break;
        }
        if (!block) {
            ret = 0;
            break;
        }
        // The wait releases the mutex while asleep. Looping back tests everything again, as a
        // wakeup doesn't promise a packet.
        SDL_CondWait(q->cond, q->mutex);
    }
    SDL_UnlockMutex(q->mutex);
    return ret;
}

void pktq_flush(PlayerPacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    QueuedPacket entry;
    while (av_fifo_read(q->fifo, &entry, 1) >= 0)
        av_packet_free(&entry.packet);
    q->count = 0;
    q->bytes = 0;
    q->duration = 0;
    // Raising the serial also makes outdated what already left the queue, such as frames decoded
    // from before a seek.
    q->serial++;
    SDL_UnlockMutex(q->mutex);
}

void pktq_abort(PlayerPacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    q->aborted = 1;
    SDL_CondSignal(q->cond);
    SDL_UnlockMutex(q->mutex);
}

void pktq_start(PlayerPacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    q->aborted = 0;
    q->serial++;
    SDL_UnlockMutex(q->mutex);
}

void pktq_destroy(PlayerPacketQueue *q)
{
    // Copes with a half-finished pktq_init, where the fifo or the mutex is missing. The pointers
    // end up null, so a second call releases nothing.
    if (q->mutex && q->fifo)
        pktq_flush(q);
    av_fifo_freep2(&q->fifo);
    if (q->mutex)
        SDL_DestroyMutex(q->mutex);
    if (q->cond)
        SDL_DestroyCond(q->cond);
    q->mutex = nullptr;
    q->cond = nullptr;
}

void pktq_sizes(PlayerPacketQueue *q, int *count, int64_t *bytes, int64_t *duration)
{
    SDL_LockMutex(q->mutex);
    if (count)
        *count = q->count;
    if (bytes)
        *bytes = q->bytes;
    if (duration)
        *duration = q->duration;
    SDL_UnlockMutex(q->mutex);
}

// ---------------------------------------------------------------------------

int frameq_init(PlayerFrameQueue *f, PlayerPacketQueue *pq, int capacity, int keep_last)
{
    f->read_index = f->write_index = f->count = f->shown = 0;
    f->packets = pq;
    // The slots are a fixed array, so a larger request is cut to FRAME_QUEUE_SLOTS.
    f->capacity = FFMIN(capacity, FRAME_QUEUE_SLOTS);
    f->keep_last_shown = !!keep_last;
    if (int ret = make_lock(&f->mutex, &f->cond); ret < 0)
        return ret;
    for (int i = 0; i < f->capacity; i++)
        if (!(f->slots[i].frame = av_frame_alloc()))
            return AVERROR(ENOMEM);
    return 0;
}

static void unref_slot(QueuedFrame *vp)
{
    av_frame_unref(vp->frame);
    avsubtitle_free(&vp->subtitle);
}

void frameq_destroy(PlayerFrameQueue *f)
{
    for (int i = 0; i < f->capacity; i++) {
        QueuedFrame *vp = &f->slots[i];
        // A slot whose allocation failed in frameq_init holds null here.
        if (vp->frame)
            unref_slot(vp);
        av_frame_free(&vp->frame);
    }
    if (f->mutex)
        SDL_DestroyMutex(f->mutex);
    if (f->cond)
        SDL_DestroyCond(f->cond);
    f->mutex = nullptr;
    f->cond = nullptr;
}

// Wakes a waiting thread without changing the queue. pktq_abort signals a different condition, so
// a thread asleep in a frame wait needs this call after the abort flag is set.
void frameq_signal(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

// The returned slot isn't counted until frameq_push, so the reader can't see it while it is being
// filled.
QueuedFrame *frameq_wait_writable(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    while (f->count >= f->capacity && !f->packets->aborted)
        SDL_CondWait(f->cond, f->mutex);
    SDL_UnlockMutex(f->mutex);
    if (f->packets->aborted)
        return nullptr;
    return &f->slots[f->write_index];
}

void frameq_push(PlayerFrameQueue *f)
{
    // Only the writing side uses write_index, so it moves outside the lock; count is shared and
    // changes inside it.
    if (++f->write_index == f->capacity)
        f->write_index = 0;
    SDL_LockMutex(f->mutex);
    f->count++;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

QueuedFrame *frameq_wait_readable(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    while (f->count - f->shown <= 0 && !f->packets->aborted)
        SDL_CondWait(f->cond, f->mutex);
    SDL_UnlockMutex(f->mutex);
    if (f->packets->aborted)
        return nullptr;
    return frameq_current(f);
}

QueuedFrame *frameq_current(PlayerFrameQueue *f)
{
    // With capacity 3, read_index 2 and shown 1, the current slot is (2 + 1) % 3 = 0 and the
    // following one is 1.
    return &f->slots[(f->read_index + f->shown) % f->capacity];
}

QueuedFrame *frameq_following(PlayerFrameQueue *f)
{
    return &f->slots[(f->read_index + f->shown + 1) % f->capacity];
}

QueuedFrame *frameq_last_shown(PlayerFrameQueue *f)
{
    return &f->slots[f->read_index];
}

void frameq_advance(PlayerFrameQueue *f)
{
    // With keep_last_shown, the first advance only marks the slot as shown, so it stays available
    // for redrawing. Starting from count 3, that leaves 2 remaining; the next advance frees the
    // old slot, count drops to 2 and 1 remains, with shown staying at 1.
    if (f->keep_last_shown && !f->shown) {
        SDL_LockMutex(f->mutex);
        f->shown = 1;
        SDL_UnlockMutex(f->mutex);
        return;
    }
    unref_slot(&f->slots[f->read_index]);
    SDL_LockMutex(f->mutex);
    if (++f->read_index == f->capacity)
        f->read_index = 0;
    f->count--;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

int frameq_remaining(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    int n = f->count - f->shown;
    SDL_UnlockMutex(f->mutex);
    return n;
}

int frameq_shown(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    int n = f->shown;
    SDL_UnlockMutex(f->mutex);
    return n;
}

int64_t frameq_last_position(PlayerFrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    const QueuedFrame *fp = &f->slots[f->read_index];
    // Gives -1 when no frame has been shown or when the shown one predates the latest flush.
    int64_t pos = (f->shown && fp->serial == f->packets->serial) ? fp->position : -1;
    SDL_UnlockMutex(f->mutex);
    return pos;
}
