// Sync queue: holds the packets or frames of several streams and releases
// them so that no stream runs ahead of the slowest limiting stream.
//
// Besides the ordering it ends every stream once a limiting stream has ended
// (and the others have caught up with it), ends a stream after a frame limit,
// and for audio frames re-cuts the samples into frames of a fixed size.
//
// The queue has no lock of its own: its owner serialises every call.
#pragma once

#include <cstdint>

struct AVFrame;
struct AVPacket;

enum SyncQueueType {
    SYNC_QUEUE_PACKETS = 0,
    SYNC_QUEUE_FRAMES  = 1,
};

// One item handed to or taken from a queue: a frame for SYNC_QUEUE_FRAMES
// queues, a packet for SYNC_QUEUE_PACKETS queues. A null pointer pushed into
// a stream marks its end.
union SyncQueueFrame {
    AVFrame  *f;
    AVPacket *p;
};

inline SyncQueueFrame sq_frame(AVFrame *f)
{
    SyncQueueFrame ret;
    ret.f = f;
    return ret;
}

inline SyncQueueFrame sq_packet(AVPacket *p)
{
    SyncQueueFrame ret;
    ret.p = p;
    return ret;
}

struct StreamSyncQueue;

// Creates a queue of the given type. buf_size_us is the buffering limit: when
// a stream holds more than that much (from its oldest queued item to its
// latest one) and nothing can be released, the other streams are pushed
// forward so that the queue moves again. logctx is the owner, used for the
// debug messages. Returns null when out of memory.
StreamSyncQueue *ssq_create(SyncQueueType type, int64_t buf_size_us, void *logctx);

// Frees the queue with every item still in it and clears the pointer.
// Accepts a null pointer or a pointer to null.
void ssq_free(StreamSyncQueue **psq);

// Adds a stream; a limiting stream holds the others back. Returns the new
// stream's index or AVERROR(ENOMEM).
int ssq_add_stream(StreamSyncQueue *sq, int limiting);

// Limits the stream to the given number of frames; a stream that has already
// sent that many finishes at once.
void ssq_set_frame_limit(StreamSyncQueue *sq, unsigned int stream_idx, uint64_t max_frames);

// Frame queues only: audio of the stream leaves the queue in frames of
// exactly frame_samples samples (the last one may be shorter).
void ssq_set_frame_samples(StreamSyncQueue *sq, unsigned int stream_idx, int frame_samples);

// Hands an item to the stream (the queue takes over its reference, leaving
// the caller's packet or frame blank), or ends the stream when the item is
// null. Returns 0, AVERROR_EOF when the stream has already finished (the
// item then stays with the caller), or a negative error code.
int ssq_push(StreamSyncQueue *sq, unsigned int stream_idx, SyncQueueFrame frame);

// Takes the next releasable item of the given stream, or of any stream when
// stream_idx is -1, into the blank packet or frame given. Returns the index
// of the stream it came from, AVERROR(EAGAIN) when nothing may be released
// yet, AVERROR_EOF when the requested stream (or, for -1, every stream) has
// ended, or another negative error code.
int ssq_pull(StreamSyncQueue *sq, int stream_idx, SyncQueueFrame frame);
