// vidra scheduler: the graph of the converter's tasks (one thread per input
// file, decoder, filtergraph, encoder and output file), the bounded queues
// between them, flow control, the start of muxers and the stop.
//
// Use:
//   1. sched_create(), then, from the option-parsing thread only, register
//      every node (sched_register_*) and connect them (sched_link).
//   2. sched_launch() validates the graph and starts the threads.
//   3. The main thread waits with sched_wait_period() until it returns 1,
//      then sched_halt() joins everything and gives the merged result.
//   4. sched_destroy() frees it all.
//
// While the scheduler runs, packets and frames travel only through the send
// and receive operations below, each called from the task that owns the node.
//
// Return convention of every data-path operation:
//   0                the item was taken (send) or an item was returned (receive);
//   AVERROR_EOF      send: the destination (or, where stated, every
//                    destination) takes nothing more, stop producing for it;
//                    receive: end of input;
//   AVERROR(EAGAIN)  only from sched_filtergraph_receive;
//   AVERROR_EXIT     only from sched_demuxer_send, once the demuxers stop;
//   other negative   an error to pass up; the task should end.
// An item given to a send is taken over on success (the caller's packet or
// frame comes back blank). On failure the demuxer, decoder and encoder sends
// have unreferenced it, while sched_filtergraph_send and
// sched_filtergraph_command leave it to the caller.
//
// Misuse (an index out of range, a node connected twice, a call in the wrong
// state) logs "Assertion ... failed at clikit/vidra_sched:LINE" and aborts.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

struct AVFrame;
struct AVPacket;

struct Scheduler;

// What a node reference names.
enum SchNodeKind {
    NODE_NONE = 0,          // unconnected
    NODE_DEMUXER = 1,       // a demuxer stream: idx = demuxer, idx_stream = stream
    NODE_MUXER = 2,         // a muxer stream: idx = muxer, idx_stream = stream
    NODE_DECODER = 3,       // a decoder; as a source idx_stream is the decoder output
    NODE_ENCODER = 4,       // an encoder
    NODE_FILTER_INPUT = 5,  // a filtergraph input: idx = graph, idx_stream = input
    NODE_FILTER_OUTPUT = 6, // a filtergraph output: idx = graph, idx_stream = output
};

// One end of a connection.
struct SchNodeRef {
    SchNodeKind type;
    uint32_t idx;
    uint32_t idx_stream;
};
static_assert(sizeof(SchNodeRef) == 12 && std::is_standard_layout_v<SchNodeRef>);

constexpr SchNodeRef sch_demux_stream(uint32_t demux, uint32_t stream) { return {NODE_DEMUXER, demux, stream}; }
constexpr SchNodeRef sch_mux_stream(uint32_t mux, uint32_t stream) { return {NODE_MUXER, mux, stream}; }
// A decoder as a destination (its packet input).
constexpr SchNodeRef sch_dec_in(uint32_t dec) { return {NODE_DECODER, dec, 0}; }
// A decoder output as a source.
constexpr SchNodeRef sch_dec_out(uint32_t dec, uint32_t out) { return {NODE_DECODER, dec, out}; }
constexpr SchNodeRef sch_enc(uint32_t enc) { return {NODE_ENCODER, enc, 0}; }
constexpr SchNodeRef sch_filter_in(uint32_t fg, uint32_t in) { return {NODE_FILTER_INPUT, fg, in}; }
constexpr SchNodeRef sch_filter_out(uint32_t fg, uint32_t out) { return {NODE_FILTER_OUTPUT, fg, out}; }

// Task function of every node: runs on the node's own thread with the stage
// object given at registration (it names its thread itself). Returns 0 or
// AVERROR_EOF on success, another negative code on failure.
// Every stage object (the `ctx` of a registration) begins with its
// `const AVClass *`: the scheduler logs on it and names it as the parent log
// context of the node's own messages.
using SchThreadFunc = int (*)(void *arg);

// Muxer begin step (the output file's header), called with the muxer's task
// argument once all its streams are ready, before its thread starts; on
// the thread that made the last stream ready (or in sched_launch). -> 0 or error.
using SchMuxBeginFunc = int (*)(void *arg);

// Encoder open step, called once with the encoder's task argument and its
// first frame, on the sending thread, before any frame is queued. Returns a
// negative error, 0, or a positive fixed frame size in samples (audio
// encoders that need whole frames; the encoder must then be in a sync group).
using SchEncOpenFunc = int (*)(void *arg, const AVFrame *frame);

// SDP writer, installed by the converter: writes the description of every
// RTP output to sdp_path (or to standard output when sdp_path is null).
// Called once, by the thread that begins the last muxer, when an SDP path is
// set or every muxer is RTP. -> 0 or error.
using SchSdpWriterFunc = int (*)(void *opaque, const char *sdp_path);

// Flag of sched_demuxer_send: the packet goes to decoders as usual, while
// every stream-copy (muxer) destination of its stream is finished instead.
enum { DEMUX_SEND_STREAMCOPY_EOF = 1 << 0 };

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

// -> a new scheduler, or null when out of memory.
Scheduler *sched_create(void);

// Frees the scheduler (halting it first when it is still active) and clears
// the pointer. Accepts a null pointer or a pointer to null.
void sched_destroy(Scheduler **psch);

// Stores a copy of the -sdp_file path. -> 0 or AVERROR(ENOMEM).
int sched_set_sdp_path(Scheduler *sch, const char *sdp_path);

// Installs the SDP writer (see SchSdpWriterFunc). Without one, a joint start
// that must write an SDP fails with AVERROR(ENOSYS). -> 0.
int sched_set_sdp_writer(Scheduler *sch, SchSdpWriterFunc write_sdp, void *opaque);

// Validates the graph (logging on the node in question and returning
// AVERROR(EINVAL) for an unconnected node or a cycle through filtergraphs),
// begins every muxer whose streams are all ready, starts the encoder,
// filtergraph, decoder and demuxer threads, and runs the first flow-control
// update. -> 0, or an error after everything already started was stopped.
int sched_launch(Scheduler *sch);

// Main thread: waits at most timeout_us (monotonic clock) for every muxer to
// finish or a task to fail. Stores the progress time (the trailing muxer
// stream time in microseconds, or AV_NOPTS_VALUE) in *transcode_ts.
// -> 1 when every muxer has finished or a task failed, else 0.
int sched_wait_period(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts);

// A flag of the program that ends the reading when it becomes non-zero (the
// converter passes its count of received signals): from then on, as once
// sched_halt began, sched_demuxer_stopping() is 1 and sched_demuxer_send
// refuses every packet with AVERROR_EXIT, while the rest of the graph runs
// on, so what was sent before still reaches the muxers. The scheduler only
// reads the flag; a signal handler may set it. Before sched_launch; null:
// none. The flag must outlive the scheduler.
void sched_set_stop_flag(Scheduler *sch, const std::atomic<int> *flag);

// Stops every task, joins the threads and returns the merged result: the
// first error other than AVERROR_EOF in join order (demuxers, decoders,
// filtergraphs, encoders, muxers), else AVERROR_EOF when some task ended with
// it, else 0. When finish_ts is given it gets the lowest end time of all
// muxer streams (µs; AV_NOPTS_VALUE when a stream delivered nothing). On a
// scheduler that is not active: returns 0 and leaves finish_ts alone.
int sched_halt(Scheduler *sch, int64_t *finish_ts);

// ---------------------------------------------------------------------------
// Registration (option-parsing thread, before sched_launch). Each returns the
// new index (>= 0) or AVERROR(ENOMEM).
// ---------------------------------------------------------------------------

int sched_register_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx);
// -> the stream's index within the demuxer.
int sched_register_demuxer_stream(Scheduler *sch, unsigned demux_idx);

// report_end_ts: the decoder answers the demuxer's end-timestamp query (see
// sched_decoder_receive). Creates output 0.
int sched_register_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int report_end_ts);
// -> the new output's index (decoders with several outputs, e.g. one per view).
int sched_register_decoder_output(Scheduler *sch, unsigned dec_idx);

int sched_register_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb);

int sched_register_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs,
                               SchThreadFunc func, void *ctx);

// sdp_auto: 1 when the output's format is "rtp" (all-RTP outputs start
// together and write an SDP). queue_size: the output's -thread_queue_size,
// 0 = 8 packets.
int sched_register_muxer(Scheduler *sch, SchThreadFunc func, SchMuxBeginFunc begin, void *ctx,
                         int sdp_auto, unsigned queue_size);
// -> the stream's index within the muxer.
int sched_register_muxer_stream(Scheduler *sch, unsigned mux_idx);

// Encoders of one output file kept in step by a frame sync queue with the
// given buffering limit (µs); logctx logs its messages. -> the group index.
int sched_register_encoder_sync_group(Scheduler *sch, int64_t buf_size_us, void *logctx);
// Adds the encoder to the group (limiting: it holds the others back;
// max_frames: its frame limit, INT64_MAX = none). -> 0 or error.
int sched_join_encoder_sync_group(Scheduler *sch, unsigned sq_idx, unsigned enc_idx,
                                  int limiting, int64_t max_frames);

// Connects src to dst. Pairs: demuxer stream -> muxer stream or decoder;
// decoder output -> encoder or filtergraph input; filtergraph output ->
// encoder or filtergraph input; encoder -> muxer stream or (loopback)
// decoder. Anything else, or a second source for one destination, asserts.
// -> 0.
int sched_link(Scheduler *sch, SchNodeRef src, SchNodeRef dst);

// Buffering of a muxer stream before its muxer starts: once the queued bytes
// (with a new packet) exceed byte_threshold, at most packet_cap packets may
// be held; beyond that the sender gets AVERROR_BUFFER_TOO_SMALL. -> 0.
int sched_set_muxer_stream_buffering(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                     uint64_t byte_threshold, int packet_cap);

// The stream's parameters are known. Any thread (while running: typically the
// encoder's, after it opened). When it is the muxer's last stream and the
// scheduler is launched, the muxer begins here (header, SDP, thread start,
// buffered packets flushed) and that result is returned. -> 0 or error.
int sched_muxer_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);

// Key packets that the muxer gets for the stream are announced to the
// decoder as heartbeats (see sched_muxer_send_heartbeat). -> 0 or ENOMEM.
int sched_link_subtitle_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                  unsigned dec_idx);

// A filtergraph that will never run: its thread is never started, its inputs
// and outputs are forgotten. Before sched_launch only. -> 0.
int sched_drop_filtergraph(Scheduler *sch, unsigned fg_idx);

// ---------------------------------------------------------------------------
// Demuxer
// ---------------------------------------------------------------------------

// Sends the packet to every destination of its stream (pkt->stream_index,
// the demuxer stream). Waits while flow control holds the demuxer back.
// -> 0; AVERROR_EOF when every destination of the stream is finished (also
// for a stream without destinations); AVERROR_EXIT once the demuxers stop
// (see sched_demuxer_stopping), the packet released; or an error.
// flags: DEMUX_SEND_STREAMCOPY_EOF.
// A packet with stream_index -1 (no data, no side data) is the end-timestamp
// query: it reaches every decoder of the demuxer, each decoder registered
// with report_end_ts answers, and the packet comes back with pts/time_base
// set to the latest answer (pts AV_NOPTS_VALUE when none). -> 0 or error.
int sched_demuxer_send(Scheduler *sch, unsigned demux_idx, AVPacket *pkt, unsigned flags);

// 1 once the demuxers must read nothing more (the stop flag is set, or the
// scheduler stops), else 0. A demuxer watches it in its read loop and in its
// own waits (read-rate pacing), which must end within about 100 ms. Any
// thread; two atomic loads.
int sched_demuxer_stopping(const Scheduler *sch);

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

// Takes the next packet into the blank pkt. -> 0 or AVERROR_EOF (end of
// input). The packet may be a subtitle heartbeat, or an empty packet (no
// data, no side data): the end-timestamp query; a decoder registered with
// report_end_ts must then put the end time of its last frame in pts and
// time_base of the packet it passes to its next sched_decoder_receive call
// (pts AV_NOPTS_VALUE when it has none).
int sched_decoder_receive(Scheduler *sch, unsigned dec_idx, AVPacket *pkt);

// Sends the frame (null: end of output) to every destination of the output.
// -> 0; AVERROR_EOF when every destination of that output has finished (at
// once for an output without destinations); or an error. The frame is
// always taken or released.
int sched_decoder_send(Scheduler *sch, unsigned dec_idx, unsigned out_idx, AVFrame *frame);

// ---------------------------------------------------------------------------
// Filtergraph
// ---------------------------------------------------------------------------

// *in_idx on entry: the input the graph wants next, or nb_inputs when it
// wants none. -> 0 with a frame of any input (its index stored in *in_idx;
// index nb_inputs is the command stream); AVERROR(EAGAIN): run without new
// input (or ask again); AVERROR_EOF: every input finished, or the scheduler
// stops.
int sched_filtergraph_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, AVFrame *frame);

// The graph reads nothing more from the input. -> 0.
int sched_filtergraph_input_done(Scheduler *sch, unsigned fg_idx, unsigned in_idx);

// Sends the frame (null: end of that output) to the output's destination.
// -> 0, AVERROR_EOF (the destination takes nothing more) or an error; a
// refused frame stays with the caller.
int sched_filtergraph_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, AVFrame *frame);

// Queues a command frame on the graph's command stream (any thread).
// -> 0, AVERROR_EOF or an error; a refused frame stays with the caller.
int sched_filtergraph_command(Scheduler *sch, unsigned fg_idx, AVFrame *frame);

// The graph can make progress without input (it has sources of its own). -> 0.
int sched_filtergraph_no_input_wanted(Scheduler *sch, unsigned fg_idx);

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

// Takes the next frame into the blank frame. -> 0 or AVERROR_EOF.
int sched_encoder_receive(Scheduler *sch, unsigned enc_idx, AVFrame *frame);

// Sends the packet to every destination of the encoder. -> 0 (also when all
// destinations have finished) or an error; never AVERROR_EOF.
int sched_encoder_send(Scheduler *sch, unsigned enc_idx, AVPacket *pkt);

// ---------------------------------------------------------------------------
// Muxer
// ---------------------------------------------------------------------------

// Takes the next packet into the blank pkt. -> 0 with pkt->stream_index the
// muxer stream; AVERROR_EOF with pkt->stream_index the stream that ended
// (reported once per stream) or -1 when every stream has ended.
int sched_muxer_receive(Scheduler *sch, unsigned mux_idx, AVPacket *pkt);

// The muxer takes no more packets for the stream (e.g. after its limit). -> 0.
int sched_muxer_stream_done(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);

// Announces the packet (its properties, not its data) as a heartbeat to
// every decoder linked to the stream with sched_link_subtitle_heartbeat. Never
// blocks on a full decoder queue (the heartbeat is then dropped). -> 0 or error.
int sched_muxer_send_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                               const AVPacket *pkt);
