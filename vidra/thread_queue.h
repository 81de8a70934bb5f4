// Thread queue: a bounded queue of frames or packets shared by one or more
// sending threads and one receiving thread, in several streams with their
// own ends. Producers block while it is full, the receiver while it is empty
// or choked. Used by the scheduler for every task's input.
//
// A blocked sender is woken once the queue has drained to half its capacity
// (later, down to one item left, while woken senders come back before the
// receiver runs out); a receiver may be woken only once half the queue is
// filled while its sender pushes in a quick burst (at most about a
// millisecond later, or at once with taskq_flush). Ends, closes and choke
// changes wake at once.
//
// Misuse (a stream index out of range) logs "Assertion ... failed at
// clikit/thread_queue:LINE" and aborts.
#pragma once

struct TaskQueue;

enum TaskQueueKind {
    TASKQ_FRAMES = 0,
    TASKQ_PACKETS = 1,
};

// -> a queue of nb_streams streams holding at most capacity items (at least
// 1) of the given kind, or null when out of memory.
TaskQueue *taskq_create(unsigned nb_streams, unsigned capacity, TaskQueueKind kind);

// Frees the queue with every item still in it and clears the pointer.
// Accepts a null pointer or a pointer to null.
void taskq_free(TaskQueue **ptq);

// Moves the item (an AVFrame or AVPacket by kind) into the stream, waiting
// while the queue is full. -> 0 (the caller's item is blank); AVERROR_EOF
// when the receiver has finished that stream (the item stays with the
// caller, and the stream is finished on the sending side too);
// AVERROR(EINVAL) when the sending side of the stream was finished before.
int taskq_push(TaskQueue *tq, unsigned stream, void *item);

// As taskq_push, but never waits (-> AVERROR(EAGAIN) when the queue is full,
// the item staying with the caller), and for a secondary sender: when the
// receiver has finished the stream it returns AVERROR_EOF without finishing
// the sending side, which stays with the stream's own sender.
int taskq_try_push(TaskQueue *tq, unsigned stream, void *item);

// Takes the next item into the blank item, waiting while the queue is empty
// or choked. -> 0 with *stream its stream; AVERROR_EOF with *stream a stream
// whose sending side finished (reported once per stream; the stream is then
// finished on the receiving side), or with *stream -1 when every stream has
// finished on both sides (or the queue has no streams).
int taskq_pop(TaskQueue *tq, int *stream, void *item);

// The sending side of the stream has finished (also unchokes the queue).
void taskq_close_send(TaskQueue *tq, unsigned stream);
// The receiving side of the stream has finished: queued and later items of
// the stream are dropped, pushes get AVERROR_EOF.
void taskq_close_recv(TaskQueue *tq, unsigned stream);
// While choked, taskq_pop waits even when items are queued.
void taskq_set_choked(TaskQueue *tq, int choked);
// Wakes the receiver now if its wake was put off while a burst of pushes
// ran ahead of it: a sender calls it before it sleeps elsewhere. Cheap when
// nothing is owed; accepts null.
void taskq_flush(TaskQueue *tq);
