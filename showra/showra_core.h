// showra: the player's shared records and the functions its parts call on
// each other, grouped by the file that defines them.
//
// Threads: the read thread fills the three packet queues; one decoder thread
// per open stream fills its frame queue; SDL's audio thread runs the device
// callback; the main thread runs the event loop, the refresh and all drawing.
// Flags that more than one thread touches are atomics; each clock keeps its
// fields under its own small lock; the queues lock themselves.
#pragma once

#include "clikit/cmdutils.h"

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/fifo.h>
#include <libavutil/time.h>
#include <libavutil/tx.h>
}

struct VideoState;

// The player's own quit event; user.code carries the exit status.
inline constexpr uint32_t PLAYER_QUIT_EVENT = SDL_USEREVENT + 2;

inline constexpr int VIDEO_PICTURE_QUEUE_SIZE = 3;
inline constexpr int SUBPICTURE_QUEUE_SIZE = 16;
inline constexpr int SAMPLE_QUEUE_SIZE = 9;
inline constexpr int FRAME_QUEUE_SLOTS = 16;
inline constexpr int SAMPLE_RING_SIZE = 512 * 1024;
inline constexpr int64_t MAX_QUEUE_SIZE = 15 * 1024 * 1024;
// Hard cap of the packet queues even with an unlimited input buffer.
inline constexpr int64_t HARD_QUEUE_CAP = int64_t(1) << 30;
inline constexpr int MIN_FRAMES = 25;
inline constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
inline constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
inline constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
inline constexpr double AV_NOSYNC_THRESHOLD = 10.0;
inline constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
inline constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
inline constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
inline constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
inline constexpr int AUDIO_DIFF_AVG_NB = 20;
inline constexpr int SDL_AUDIO_MIN_BUFFER_SIZE = 512;
inline constexpr int SDL_AUDIO_MAX_CALLBACKS_PER_SEC = 30;
inline constexpr double REFRESH_RATE = 0.01;
inline constexpr int CURSOR_HIDE_DELAY = 1000000;

enum SyncType { AV_SYNC_AUDIO_MASTER = 0, AV_SYNC_VIDEO_MASTER = 1, AV_SYNC_EXTERNAL_CLOCK = 2 };
enum ShowMode { SHOW_MODE_NONE = -1, SHOW_MODE_VIDEO = 0, SHOW_MODE_WAVES = 1, SHOW_MODE_RDFT = 2 };

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct QueuedPacket {
    AVPacket *packet;
    int32_t serial;
};

struct PlayerPacketQueue {
    AVFifo *fifo = nullptr;
    int32_t count = 0;
    int64_t bytes = 0;   // packet sizes plus 16 per entry
    int64_t duration = 0;
    std::atomic<int32_t> aborted{1};
    std::atomic<int32_t> serial{0};  // changed under mutex, read anywhere
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
};

struct QueuedFrame {
    AVFrame *frame = nullptr;
    AVSubtitle subtitle = {};
    int32_t serial = 0;
    double pts = 0;
    double duration = 0;
    int64_t position = -1;
    int32_t width = 0, height = 0, format = 0;
    AVRational sample_aspect = {0, 1};
    int32_t uploaded = 0;
    int32_t flip_vertical = 0;
};

// A ring of frames with one producer and one consumer. write_index belongs to
// the producer; read_index and shown change only under the mutex.
struct PlayerFrameQueue {
    QueuedFrame slots[FRAME_QUEUE_SLOTS];
    int32_t read_index = 0, write_index = 0, count = 0;
    int32_t capacity = 0;
    int32_t keep_last_shown = 0;
    int32_t shown = 0;
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
    PlayerPacketQueue *packets = nullptr;
};

// value, drift, updated_at, speed, serial and paused are read and written
// together under lock.
struct PlaybackClock {
    double value = 0, drift = 0, updated_at = 0, speed = 1.0;
    int32_t serial = -1;
    int32_t paused = 0;
    // Serial of the queue that feeds the clock; none for the external clock,
    // whose own serial is always current.
    const std::atomic<int32_t> *source_serial = nullptr;
    mutable std::mutex lock;
};

struct AudioFormatParams {
    int32_t rate = 0;
    AVChannelLayout layout = {};
    int32_t sample_format = -1;
    int32_t bytes_per_frame = 0;
    int32_t bytes_per_second = 0;
};

struct StreamDecoder {
    AVPacket *packet = nullptr;
    PlayerPacketQueue *queue = nullptr;
    AVCodecContext *codec = nullptr;
    int32_t packet_serial = -1;
    std::atomic<int32_t> finished{0};
    int32_t holds_packet = 0;
    SDL_cond *queue_empty_cond = nullptr;
    int64_t start_pts = AV_NOPTS_VALUE;
    AVRational start_time_base = {0, 1};
    int64_t next_pts = AV_NOPTS_VALUE;
    AVRational next_time_base = {0, 1};
    SDL_Thread *thread = nullptr;
};

struct VideoState {
    SDL_Thread *read_thread_handle = nullptr;
    const AVInputFormat *forced_format = nullptr;
    std::atomic<int32_t> abort_requested{0};
    std::atomic<int32_t> refresh_forced{0};
    std::atomic<int32_t> is_paused{0};
    int32_t was_paused = 0;
    std::atomic<int32_t> attachments_wanted{0};
    std::atomic<int32_t> seek_pending{0};
    std::atomic<int32_t> seek_mode{0};
    std::atomic<int64_t> seek_target{0};
    std::atomic<int64_t> seek_delta{0};
    std::atomic<int32_t> pause_result{0};
    AVFormatContext *format_ctx = nullptr;
    int32_t is_realtime = 0;

    PlaybackClock clock_audio, clock_video, clock_external;

    PlayerFrameQueue frames_video, frames_subtitle, frames_audio;
    StreamDecoder decoder_audio, decoder_video, decoder_subtitle;

    std::atomic<int32_t> audio_index{-1};
    int32_t sync_type = 0;
    double audio_end_time = NAN;
    int32_t audio_end_serial = -1;
    double av_diff_sum = 0;
    double av_diff_coef = 0;
    double av_diff_threshold = 0;
    int32_t av_diff_count = 0;
    std::atomic<AVStream *> audio_stream{nullptr};
    PlayerPacketQueue packets_audio;
    int32_t device_buffer_bytes = 0;
    uint8_t *audio_out_data = nullptr;
    uint8_t *resample_buffer = nullptr;
    uint32_t audio_out_size = 0;
    uint32_t resample_buffer_size = 0;
    int32_t audio_out_offset = 0;
    std::atomic<int32_t> audio_unplayed_bytes{0};
    std::atomic<int32_t> volume{128};
    std::atomic<int32_t> is_muted{0};
    AudioFormatParams audio_source_format;
    AudioFormatParams audio_filter_input;
    AudioFormatParams audio_device_format;
    SwrContext *resampler = nullptr;

    std::atomic<int32_t> early_drops{0};
    int32_t late_drops = 0;
    std::atomic<int32_t> show_mode{SHOW_MODE_NONE};
    std::mutex ring_lock;  // sample_ring and sample_ring_pos
    int16_t sample_ring[SAMPLE_RING_SIZE] = {};
    int32_t sample_ring_pos = 0;
    int32_t last_wave_start = 0;
    AVTXContext *rdft_ctx = nullptr;
    av_tx_fn rdft_run = nullptr;
    int32_t rdft_size_log2 = 0;
    float *rdft_input = nullptr;
    AVComplexFloat *rdft_output = nullptr;
    int32_t rdft_column = 0;
    double last_visual_time = 0;
    SDL_Rect picture_rect = {};
    uint8_t background_colour[4] = {};
    int32_t background_mode = 0;
    SDL_Texture *visual_texture = nullptr, *subtitle_texture = nullptr, *picture_texture = nullptr;
    SDL_YUV_CONVERSION_MODE picture_texture_yuv = SDL_YUV_CONVERSION_AUTOMATIC;

    std::atomic<int32_t> subtitle_index{-1};
    std::atomic<AVStream *> subtitle_stream{nullptr};
    PlayerPacketQueue packets_subtitle;

    std::atomic<double> picture_timer{0};
    double filter_pull_time = 0;
    double filter_delay = 0;
    std::atomic<int32_t> video_index{-1};
    std::atomic<AVStream *> video_stream{nullptr};
    PlayerPacketQueue packets_video;
    double max_frame_gap = 0;
    SwsContext *subtitle_scaler = nullptr;
    std::atomic<int32_t> input_ended{0};
    char *input_name = nullptr;
    int32_t width = 0, height = 0;
    int32_t origin_x = 0, origin_y = 0;
    std::atomic<int32_t> step_mode{0};
    std::atomic<int32_t> video_filter_index{0};
    AVFilterContext *video_filter_in = nullptr, *video_filter_out = nullptr;
    AVFilterContext *audio_filter_in = nullptr, *audio_filter_out = nullptr;
    AVFilterGraph *audio_graph = nullptr;
    int32_t last_video_index = -1, last_audio_index = -1, last_subtitle_index = -1;
    SDL_cond *read_wakeup = nullptr;
    std::atomic<int32_t> queue_cap_warned{0};
};

// An optional renderer that takes hardware frames, in slot order. This build
// has none (get_vulkan_renderer gives null); every branch that needs one is
// written against this interface.
struct VulkanRenderer {
    int (*renderer_create)(VulkanRenderer *r, SDL_Window *window, AVDictionary *opts);
    int (*renderer_get_hw_device)(VulkanRenderer *r, AVBufferRef **device);
    int (*renderer_display)(VulkanRenderer *r, AVFrame *frame, const SDL_Rect *rect);
    int (*renderer_resize)(VulkanRenderer *r, int width, int height);
    void (*renderer_destroy)(VulkanRenderer *r);
};

// The program-wide settings: option targets and values the event loop keeps.
struct PlayerSettings {
    char *input_name = nullptr;
    const AVInputFormat *input_format = nullptr;
    std::atomic<int32_t> requested_width{0}, requested_height{0};
    std::atomic<int32_t> default_width{640}, default_height{480};
    int32_t window_left = SDL_WINDOWPOS_CENTERED, window_top = SDL_WINDOWPOS_CENTERED;
    int32_t full_screen = 0;
    int32_t audio_disable = 0, video_disable = 0, subtitle_disable = 0, display_disable = 0;
    int32_t borderless = 0, always_on_top = 0;
    char *wanted_stream_spec[AVMEDIA_TYPE_NB] = {};
    int64_t start_time = AV_NOPTS_VALUE;
    int64_t play_duration = AV_NOPTS_VALUE;
    int32_t seek_by_bytes = -1;
    float seek_interval = 10;
    int32_t startup_volume = 100;
    int32_t show_status = -1;
    int32_t fast = 0;
    int32_t genpts = 0;
    int32_t decoder_reorder_pts = -1;
    int32_t lowres = 0;
    int32_t sync_type = AV_SYNC_AUDIO_MASTER;
    int32_t autoexit = 0;
    int32_t exit_on_keydown = 0, exit_on_mousedown = 0;
    int32_t loop = 1;  // the read thread's alone once parsing ends
    int32_t framedrop = -1;
    int32_t infinite_buffer = -1;
    char *window_title = nullptr;
    char **video_filters = nullptr;
    int32_t nb_video_filters = 0;
    char *audio_filters = nullptr;
    int32_t rdftspeed_ms = 20;  // the option's integer milliseconds
    double visual_interval = 0.02;
    int32_t show_mode = SHOW_MODE_NONE;
    char *audio_codec_name = nullptr, *subtitle_codec_name = nullptr, *video_codec_name = nullptr;
    int32_t input_placeholder = 0;
    int32_t autorotate = 1;
    int32_t find_stream_info = 1;
    int32_t filter_nbthreads = 0;
    int32_t enable_vulkan = 0;
    char *vulkan_params = nullptr;
    char *video_background = nullptr;
    char *hwaccel = nullptr;

    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_RendererInfo renderer_info = {};
    VulkanRenderer *vk_renderer = nullptr;
    SDL_AudioDeviceID audio_device = 0;
    int32_t cursor_hidden = 0;
    int64_t cursor_last_shown = 0;
    int64_t last_mouse_left_click = 0;
    int64_t last_status_time = 0;
    std::atomic<int64_t> audio_callback_time{0};
};
extern PlayerSettings player;

// ---------------------------------------------------------------------------
// showra_queue.cpp: packet and frame queues
// ---------------------------------------------------------------------------

int pktq_init(PlayerPacketQueue *q);
int pktq_put(PlayerPacketQueue *q, AVPacket *pkt);
int pktq_put_end_marker(PlayerPacketQueue *q, AVPacket *pkt, int stream_index);
int pktq_get(PlayerPacketQueue *q, AVPacket *pkt, int block, int *serial);
void pktq_flush(PlayerPacketQueue *q);
void pktq_abort(PlayerPacketQueue *q);
void pktq_start(PlayerPacketQueue *q);
void pktq_destroy(PlayerPacketQueue *q);
// count, bytes and duration read together.
void pktq_sizes(PlayerPacketQueue *q, int *count, int64_t *bytes, int64_t *duration);

int frameq_init(PlayerFrameQueue *f, PlayerPacketQueue *pq, int capacity, int keep_last);
void frameq_destroy(PlayerFrameQueue *f);
void frameq_signal(PlayerFrameQueue *f);
QueuedFrame *frameq_wait_writable(PlayerFrameQueue *f);
void frameq_push(PlayerFrameQueue *f);
QueuedFrame *frameq_wait_readable(PlayerFrameQueue *f);
QueuedFrame *frameq_current(PlayerFrameQueue *f);
QueuedFrame *frameq_following(PlayerFrameQueue *f);
QueuedFrame *frameq_last_shown(PlayerFrameQueue *f);
void frameq_advance(PlayerFrameQueue *f);
int frameq_remaining(PlayerFrameQueue *f);
int frameq_shown(PlayerFrameQueue *f);
int64_t frameq_last_position(PlayerFrameQueue *f);

// ---------------------------------------------------------------------------
// showra_clock.cpp: clocks and synchronisation
// ---------------------------------------------------------------------------

// Seconds of the relative clock; replaceable for tests.
extern double (*player_time_source)();
double player_now();

double clock_read_at(const PlaybackClock *c, double now);
double clock_read(const PlaybackClock *c);
void clock_set_at(PlaybackClock *c, double value, int serial, double time);
void clock_set(PlaybackClock *c, double value, int serial);
void clock_set_speed(PlaybackClock *c, double speed);
double clock_speed(const PlaybackClock *c);
void clock_set_paused(PlaybackClock *c, int paused);
double clock_updated_at(const PlaybackClock *c);
int clock_serial(const PlaybackClock *c);
void clock_init(PlaybackClock *c, const std::atomic<int32_t> *source_serial);
void clock_follow(PlaybackClock *c, const PlaybackClock *other);
int master_sync_type(const VideoState *is);
double master_clock_value(const VideoState *is);
void tune_external_clock(VideoState *is);
double frame_display_duration(const VideoState *is, const QueuedFrame *vp, const QueuedFrame *nextvp);
double target_frame_delay(const VideoState *is, double delay);
int adjust_sample_count(VideoState *is, int nb_samples);

// ---------------------------------------------------------------------------
// showra_decoder.cpp: decoders and filter graphs
// ---------------------------------------------------------------------------

struct PixelFormatMapRow {
    AVPixelFormat format;
    uint32_t texture_format;
};
extern const PixelFormatMapRow pixel_format_map[19];

// A filter to insert in front of the video sink: name, instance name, argument.
struct InsertedFilter {
    const char *filter;
    const char *name;
    std::string args;
};

int decoder_init(StreamDecoder *d, AVCodecContext *avctx, PlayerPacketQueue *queue, SDL_cond *empty_cond);
int decoder_start(StreamDecoder *d, int (*fn)(void *), const char *thread_name, void *arg);
void decoder_stop(StreamDecoder *d, PlayerFrameQueue *fq);
void decoder_release(StreamDecoder *d);
int decoder_next_frame(StreamDecoder *d, AVFrame *frame, AVSubtitle *sub);
int audio_decoder_main(void *arg);
int video_decoder_main(void *arg);
int subtitle_decoder_main(void *arg);
// Library pixel formats the sink may produce for the renderer's texture formats.
std::vector<AVPixelFormat> sink_pixel_formats(const uint32_t *texture_formats, int nb);
// Filters that turn a picture with this display matrix upright, in the order
// they are inserted (each new one feeding the previous one).
std::vector<InsertedFilter> autorotate_filters(const int32_t *matrix);
// Whether an audio frame needs a new audio graph.
bool audio_graph_needs_rebuild(const AudioFormatParams &in, const AVFrame *frame, int last_serial, int serial);
int setup_video_filters(AVFilterGraph *graph, VideoState *is, const char *vfilters, AVFrame *frame);
int setup_audio_filters(VideoState *is, const char *afilters, int force_output);
int link_filter_chain(AVFilterGraph *graph, const char *filtergraph, AVFilterContext *source, AVFilterContext *sink);
// A layout description of any length.
std::string channel_layout_text(const AVChannelLayout *layout);
// A library name, or "none" for none.
inline const char *name_or_none(const char *name)
{
    return name ? name : "none";
}
// Pushes the quit event with an exit status.
void push_quit_event(VideoState *is, int status);

// ---------------------------------------------------------------------------
// showra_audio.cpp: audio output
// ---------------------------------------------------------------------------

// Opens an audio device; replaceable for tests. Returns 0 on failure.
using AudioDeviceOpener = SDL_AudioDeviceID (*)(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained);
extern AudioDeviceOpener audio_device_opener;
SDL_AudioDeviceID sdl_audio_device_opener(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained);

// Sample frames of the device buffer requested for a rate.
int audio_buffer_frames(int rate);
int open_audio_output(VideoState *is, AVChannelLayout *wanted_layout, int wanted_rate, AudioFormatParams *out);
void audio_device_callback(void *opaque, Uint8 *stream, int len);
int decode_audio_frame(VideoState *is);
void update_sample_ring(VideoState *is, const int16_t *samples, int size);
int volume_after_step(int volume, int sign);
void adjust_volume_step(VideoState *is, int sign);

// ---------------------------------------------------------------------------
// showra_video.cpp: video refresh and display
// ---------------------------------------------------------------------------

void refresh_video(VideoState *is, double *remaining_time);
void draw_display(VideoState *is);
int ensure_texture(SDL_Texture **texture, uint32_t format, int w, int h, SDL_BlendMode blend, int clear);
void fit_display_rect(SDL_Rect *rect, int box_x, int box_y, int box_w, int box_h, int pic_w, int pic_h,
                      AVRational sar);
void update_default_window_size(int width, int height, AVRational sar);
// The renderer for hardware frames; none in this build.
VulkanRenderer *get_vulkan_renderer();
// The texture format for a library pixel format (ARGB8888 when not mapped).
uint32_t texture_format_for(int pix_fmt, SDL_BlendMode *blend);
SDL_YUV_CONVERSION_MODE choose_yuv_conversion(const AVFrame *frame);

// ---------------------------------------------------------------------------
// showra_read.cpp: read thread and stream opening
// ---------------------------------------------------------------------------

int read_thread_main(void *arg);
int read_interrupt_callback(void *arg);
int open_stream_component(VideoState *is, int stream_index);
void close_stream_component(VideoState *is, int stream_index);
void close_player_state(VideoState *is);
void request_seek(VideoState *is, int64_t pos, int64_t rel, int by_bytes);
void cycle_stream(VideoState *is, int codec_type);
void seek_to_chapter(VideoState *is, int step);
int is_realtime_input(const AVFormatContext *s);
int queue_has_enough(const AVStream *st, int stream_id, PlayerPacketQueue *queue);

// ---------------------------------------------------------------------------
// showra_main.cpp: options, help and start-up
// ---------------------------------------------------------------------------

// The whole program: parses the command line, starts SDL and plays; returns
// only on the early errors (the exit path ends the process).
int showra_main(int argc, char **argv);

// ---------------------------------------------------------------------------
// showra_events.cpp: state creation, pause, step, the event loop and exit
// ---------------------------------------------------------------------------

// Runs on the main thread at every idle turn of the event loop (none by
// default); tests drive the loop through it.
extern void (*event_loop_idle_hook)();
VideoState *open_player_state(const char *filename, const AVInputFormat *iformat);
// Creates the queues, clocks and wake-up condition of a fresh state (no thread).
int init_player_state(VideoState *is);
void toggle_pause_state(VideoState *is);
void step_one_frame(VideoState *is);
void switch_full_screen(VideoState *is);
void cycle_show_mode(VideoState *is);
[[noreturn]] void shutdown_and_exit(VideoState *is, int status);
[[noreturn]] void run_event_loop(VideoState *is);
void seek_by_increment(VideoState *is, double incr);

int set_display_width(void *optctx, const char *opt, const char *arg);
int set_display_height(void *optctx, const char *opt, const char *arg);
int set_input_format(void *optctx, const char *opt, const char *arg);
int set_sync_type(void *optctx, const char *opt, const char *arg);
int append_video_filter(void *optctx, const char *opt, const char *arg);
int set_show_mode(void *optctx, const char *opt, const char *arg);
int set_codec_by_media(void *optctx, const char *opt, const char *arg);
int accept_input_argument(void *optctx, const char *arg);
