// Scheduler of the converter's tasks (work in progress: interface only).
#define VD_SOURCE_PATH "clikit/vidra_sched"

#include "clikit/vidra_sched.h"

#include "clikit/media_libs.h"

Scheduler *sched_create(void) { return nullptr; }
void sched_destroy(Scheduler **psch) { if (psch) *psch = nullptr; }
int sched_set_sdp_path(Scheduler *, const char *) { return AVERROR(ENOSYS); }
int sched_set_sdp_writer(Scheduler *, SchSdpWriterFunc, void *) { return AVERROR(ENOSYS); }
int sched_launch(Scheduler *) { return AVERROR(ENOSYS); }
int sched_wait_period(Scheduler *, int64_t, int64_t *) { return 1; }
int sched_halt(Scheduler *, int64_t *) { return 0; }
int sched_register_demuxer(Scheduler *, SchThreadFunc, void *) { return AVERROR(ENOSYS); }
int sched_register_demuxer_stream(Scheduler *, unsigned) { return AVERROR(ENOSYS); }
int sched_register_decoder(Scheduler *, SchThreadFunc, void *, int) { return AVERROR(ENOSYS); }
int sched_register_decoder_output(Scheduler *, unsigned) { return AVERROR(ENOSYS); }
int sched_register_encoder(Scheduler *, SchThreadFunc, void *, SchEncOpenFunc) { return AVERROR(ENOSYS); }
int sched_register_filtergraph(Scheduler *, unsigned, unsigned, SchThreadFunc, void *) { return AVERROR(ENOSYS); }
int sched_register_muxer(Scheduler *, SchThreadFunc, SchMuxBeginFunc, void *, int, unsigned) { return AVERROR(ENOSYS); }
int sched_register_muxer_stream(Scheduler *, unsigned) { return AVERROR(ENOSYS); }
int sched_register_encoder_sync_group(Scheduler *, int64_t, void *) { return AVERROR(ENOSYS); }
int sched_join_encoder_sync_group(Scheduler *, unsigned, unsigned, int, int64_t) { return AVERROR(ENOSYS); }
int sched_link(Scheduler *, SchNodeRef, SchNodeRef) { return AVERROR(ENOSYS); }
int sched_set_muxer_stream_buffering(Scheduler *, unsigned, unsigned, uint64_t, int) { return AVERROR(ENOSYS); }
int sched_muxer_stream_ready(Scheduler *, unsigned, unsigned) { return AVERROR(ENOSYS); }
int sched_link_subtitle_heartbeat(Scheduler *, unsigned, unsigned, unsigned) { return AVERROR(ENOSYS); }
int sched_drop_filtergraph(Scheduler *, unsigned) { return AVERROR(ENOSYS); }
int sched_demuxer_send(Scheduler *, unsigned, AVPacket *, unsigned) { return AVERROR(ENOSYS); }
int sched_decoder_receive(Scheduler *, unsigned, AVPacket *) { return AVERROR_EOF; }
int sched_decoder_send(Scheduler *, unsigned, unsigned, AVFrame *) { return AVERROR(ENOSYS); }
int sched_filtergraph_receive(Scheduler *, unsigned, unsigned *, AVFrame *) { return AVERROR_EOF; }
int sched_filtergraph_input_done(Scheduler *, unsigned, unsigned) { return 0; }
int sched_filtergraph_send(Scheduler *, unsigned, unsigned, AVFrame *) { return AVERROR(ENOSYS); }
int sched_filtergraph_command(Scheduler *, unsigned, AVFrame *) { return AVERROR(ENOSYS); }
int sched_filtergraph_no_input_wanted(Scheduler *, unsigned) { return 0; }
int sched_encoder_receive(Scheduler *, unsigned, AVFrame *) { return AVERROR_EOF; }
int sched_encoder_send(Scheduler *, unsigned, AVPacket *) { return AVERROR(ENOSYS); }
int sched_muxer_receive(Scheduler *, unsigned, AVPacket *) { return AVERROR_EOF; }
int sched_muxer_stream_done(Scheduler *, unsigned, unsigned) { return 0; }
int sched_muxer_send_heartbeat(Scheduler *, unsigned, unsigned, const AVPacket *) { return 0; }
