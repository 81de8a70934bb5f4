// Thread queue (work in progress: interface only).
#define VD_SOURCE_PATH "clikit/thread_queue"

#include "clikit/thread_queue.h"

#include "clikit/media_libs.h"

TaskQueue *taskq_create(unsigned, unsigned, TaskQueueKind) { return nullptr; }
void taskq_free(TaskQueue **ptq) { if (ptq) *ptq = nullptr; }
int taskq_push(TaskQueue *, unsigned, void *) { return AVERROR(ENOSYS); }
int taskq_try_push(TaskQueue *, unsigned, void *) { return AVERROR(ENOSYS); }
int taskq_pop(TaskQueue *, int *stream, void *) { *stream = -1; return AVERROR_EOF; }
void taskq_close_send(TaskQueue *, unsigned) {}
void taskq_close_recv(TaskQueue *, unsigned) {}
void taskq_set_choked(TaskQueue *, int) {}
