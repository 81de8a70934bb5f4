// showra: the player state's creation, pause, frame step, full screen and
// show modes, the event loop with its keys and mouse, the option handlers and
// the one exit path.
#include "showra/showra_core.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

// Shared by the option handlers, the event loop and the drawing set-up. The strings and the filter
// array it points to are heap copies owned here and released in shutdown_and_exit. The volume and
// sync type are copied into a VideoState when it is opened, so changing them here later does not
// reach a state that already exists.
PlayerSettings player;
// When set, this runs once per pass of wait_for_event while the event queue is empty, on the same
// thread as drawing, so a slow hook delays both frames and key handling.
void (*event_loop_idle_hook)() = nullptr;

int init_player_state(VideoState *is)
{
    // An early return leaves the state partly initialised. Nothing is undone here, so the caller
    // must pass the state to close_player_state, as open_player_state does.
    if (frameq_init(&is->frames_video, &is->packets_video, VIDEO_PICTURE_QUEUE_SIZE, 1) < 0 ||
        frameq_init(&is->frames_subtitle, &is->packets_subtitle, SUBPICTURE_QUEUE_SIZE, 0) < 0 ||
        frameq_init(&is->frames_audio, &is->packets_audio, SAMPLE_QUEUE_SIZE, 1) < 0)
        return AVERROR(ENOMEM);
    if (pktq_init(&is->packets_video) < 0 || pktq_init(&is->packets_audio) < 0 || pktq_init(&is->packets_subtitle) < 0)
        return AVERROR(ENOMEM);
    if (!(is->read_wakeup = SDL_CreateCond())) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    // The video and audio clocks are given the address of their packet queue's serial, while the
    // external clock has no queue and gets null. The queues are therefore initialised first.
    clock_init(&is->clock_video, &is->packets_video.serial);
    clock_init(&is->clock_audio, &is->packets_audio.serial);
    clock_init(&is->clock_external, nullptr);
    is->audio_end_serial = -1;
    return 0;
}

// Returns a state whose read thread is already running, or null after closing whatever had been
// set up. An unusable background value does not return at all but ends the process.
VideoState *open_player_state(const char *filename, const AVInputFormat *iformat)
{
    // The nothrow form yields null when memory runs out, which is what the check below relies on;
    // plain new would throw instead.
    auto *is = new (std::nothrow) VideoState();
    if (!is)
        return nullptr;
    is->input_name = av_strdup(filename);
    if (!is->input_name)
        goto fail;
    is->forced_format = iformat;
    if (init_player_state(is) < 0)
        goto fail;

    // These two checks only warn. The value is brought into range by av_clip further down.
    if (player.startup_volume < 0)
        av_log(nullptr, AV_LOG_WARNING, "-volume=%d < 0, setting to 0\n", player.startup_volume);
    if (player.startup_volume > 100)
        av_log(nullptr, AV_LOG_WARNING, "-volume=%d > 100, setting to 100\n", player.startup_volume);
    // The two keywords are tested first, and anything else must parse as a colour. With no option
    // given, background_mode keeps the value from construction.
    if (player.video_background) {
        if (!strcmp(player.video_background, "none")) {
            is->background_mode = 2;
        } else if (!strcmp(player.video_background, "tiles")) {
            is->background_mode = 0;
        } else if (av_parse_color(is->background_colour, player.video_background, -1, nullptr) >= 0) {
            is->background_mode = 1;
        } else {
            // The state is closed here and null is passed to shutdown_and_exit, so it is not
            // closed a second time.
            close_player_state(is);
            av_log(nullptr, AV_LOG_FATAL, "Failed to initialize VideoState!\n");
            shutdown_and_exit(nullptr, 1);
        }
    }
    // Maps 0..100 onto SDL's 0..128 mixer range, multiplying before the integer division: 50 gives
    // 50 * 128 / 100 = 64, and 150 is clipped to 100 and gives 128.
    is->volume = av_clip(player.startup_volume, 0, 100) * SDL_MIX_MAXVOLUME / 100;
    is->is_muted = 0;
    is->sync_type = player.sync_type;
    // The thread starts last because it receives the state and may read it at once. Fields it
    // needs must be set above this line.
    is->read_thread_handle = SDL_CreateThread(read_thread_main, "read_thread", is);
    if (!is->read_thread_handle) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateThread(): %s\n", SDL_GetError());
        goto fail;
    }
    return is;
fail:
    close_player_state(is);
    return nullptr;
}

void toggle_pause_state(VideoState *is)
{
    if (is->is_paused) {
        // On resume the frame timer moves forward by the time since the video clock was last
        // updated. With an update at 100.0 s and a resume at 107.5 s, it gains 7.5 s, so the pause
        // does not count as time by which frames are late.
        is->picture_timer = is->picture_timer + player_now() - clock_updated_at(&is->clock_video);
        if (is->pause_result != AVERROR(ENOSYS))
            clock_set_paused(&is->clock_video, 0);
        clock_set(&is->clock_video, clock_read(&is->clock_video), clock_serial(&is->clock_video));
    }
    // Done when pausing as well as when resuming: the external clock is set to its own current
    // reading before the paused flags below change.
    clock_set(&is->clock_external, clock_read(&is->clock_external), clock_serial(&is->clock_external));
    int paused = !is->is_paused;
    is->is_paused = paused;
    // All three clocks take the same flag as the state itself, so they stop and run together.
    clock_set_paused(&is->clock_audio, paused);
    clock_set_paused(&is->clock_video, paused);
    clock_set_paused(&is->clock_external, paused);
}

void step_one_frame(VideoState *is)
{
    // A paused player has to run again to reach the next frame; one that is already playing only
    // gets the flag below.
    if (is->is_paused)
        toggle_pause_state(is);
    is->step_mode = 1;
}

void switch_full_screen(VideoState *)
{
    player.full_screen = !player.full_screen;
    // The desktop variant keeps the current display resolution, and 0 returns to a normal window.
    SDL_SetWindowFullscreen(player.window, player.full_screen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void cycle_show_mode(VideoState *is)
{
    int start = is->show_mode, next = start;
    do {
        // Tries the modes in turn, skipping video without a video stream and the other two without
        // an audio stream. With audio only, mode 2 steps to 0, which is skipped, and then to 1.
        // Coming back to the start means no other mode is usable, and nothing changes.
        next = (next + 1) % 3;
    } while (next != start && ((next == SHOW_MODE_VIDEO && !is->video_stream) ||
                               (next != SHOW_MODE_VIDEO && !is->audio_stream)));
    if (start != next) {
        is->refresh_forced = 1;
        is->show_mode = next;
    }
}

// Does not return. Accepts a null state for failures that occur before one exists or after it has
// been closed.
void shutdown_and_exit(VideoState *is, int status)
{
    // The state goes first, while the renderer and window still exist. The renderers are then
    // destroyed before the window, and SDL_Quit comes after all of them.
    if (is)
        close_player_state(is);
    if (player.vk_renderer)
        player.vk_renderer->renderer_destroy(player.vk_renderer);
    player.vk_renderer = nullptr;
    if (player.renderer)
        SDL_DestroyRenderer(player.renderer);
    if (player.window)
        SDL_DestroyWindow(player.window);
    player.renderer = nullptr;
    player.window = nullptr;
    free_lib_opts();
    // Each string is freed before the array that holds the pointers. A null entry is fine, since
    // av_freep accepts one.
    for (int i = 0; i < player.nb_video_filters; i++)
        av_freep(&player.video_filters[i]);
    av_freep(&player.video_filters);
    player.nb_video_filters = 0;
    av_freep(&player.audio_codec_name);
    av_freep(&player.subtitle_codec_name);
    av_freep(&player.video_codec_name);
    av_freep(&player.input_name);
    avformat_network_deinit();
    if (player.show_status)
        printf("\n");
    SDL_Quit();
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    fflush(stdout);
    exit(status);
}

void seek_by_increment(VideoState *is, double incr)
{
    // Here incr is in seconds. It is scaled to bytes only once a byte position has been found, so
    // the fall-through to seeking by time still sees seconds.
    if (player.seek_by_bytes) {
        // The position of the last shown video frame is preferred, then that of the last audio
        // frame, then the current read offset of the input.
        int64_t pos = -1;
        if (pos < 0 && is->video_stream)
            pos = frameq_last_position(&is->frames_video);
        if (pos < 0 && is->audio_stream)
            pos = frameq_last_position(&is->frames_audio);
        if (pos < 0)
            pos = is->format_ctx->pb ? avio_tell(is->format_ctx->pb) : -1;
        if (pos >= 0) {
            // Bits per second divided by 8 gives bytes per second: at 800000 bit/s, a 10 second
            // step becomes 1000000 bytes. Without a known bit rate, a fixed 180000 bytes per
            // second is used.
            if (is->format_ctx->bit_rate)
                incr *= is->format_ctx->bit_rate / 8.0;
            else
                incr *= 180000.0;
            pos += int64_t(incr);
            request_seek(is, pos, int64_t(incr), 1);
            return;
        }
        // Without an I/O position (no I/O context) seek by time.
    }
    double pos = master_clock_value(is);
    // The master clock can read NaN, which would spoil the sum below. The last seek target, held
    // in AV_TIME_BASE units, is used in its place.
    if (std::isnan(pos))
        pos = double(is->seek_target) / AV_TIME_BASE;
    pos += incr;
    // Going back stops at the start of the file: with a start time of 1.4 s, a step of -10 from 5
    // s lands on 1.4 s, not -5 s. There is no matching limit at the end.
    if (is->format_ctx->start_time != AV_NOPTS_VALUE && pos < is->format_ctx->start_time / double(AV_TIME_BASE))
        pos = is->format_ctx->start_time / double(AV_TIME_BASE);
    request_seek(is, int64_t(pos * AV_TIME_BASE), int64_t(incr * AV_TIME_BASE), 0);
}

namespace {

// Returns once one event has been taken from the queue. Until then this loop is also what drives
// drawing, so playback advances from here.
void wait_for_event(VideoState *is, SDL_Event *event)
{
    // Zero means the first pass does not sleep.
    double remaining_time = 0.0;
    SDL_PumpEvents();
    while (!SDL_PeepEvents(event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) {
        // Both values are in microseconds. The timestamp is renewed by mouse events in
        // run_event_loop.
        if (!player.cursor_hidden && av_gettime_relative() - player.cursor_last_shown > CURSOR_HIDE_DELAY) {
            SDL_ShowCursor(0);
            player.cursor_hidden = 1;
        }
        if (remaining_time > 0.0)
            av_usleep(unsigned(remaining_time * 1000000.0));
        // Sets the longest default wait; refresh_video receives the address and can change it for
        // the next pass.
        remaining_time = REFRESH_RATE;
        // While paused, drawing happens only on request through refresh_forced, as after a resize
        // or a mode change.
        if (is->show_mode != SHOW_MODE_NONE && (!is->is_paused || is->refresh_forced))
            refresh_video(is, &remaining_time);
        if (event_loop_idle_hook)
            event_loop_idle_hook();
        // SDL_PeepEvents does not gather new input itself, so without this call the loop would not
        // notice keys or mouse.
        SDL_PumpEvents();
    }
}

void mouse_seek(VideoState *is, double x)
{
    // The width is a divisor below and stays zero until a size is known.
    if (is->width <= 0)
        return;
    AVFormatContext *ic = is->format_ctx;
    if (!ic)
        return;
    // Seeks by byte offset if asked to, or if the duration is unknown. If the input size is
    // unknown too, a known duration still allows the time-based seek below.
    if (player.seek_by_bytes || ic->duration <= 0) {
        int64_t size = ic->pb ? avio_size(ic->pb) : -1;
        if (size > 0) {
            request_seek(is, int64_t(double(size) * x / is->width), 0, 1);
            return;
        }
        if (ic->duration <= 0)
            return;
    }
    int64_t ts;
    int ns, hh, mm, ss;
    int tns, thh, tmm, tss;
    tns = int(ic->duration / 1000000LL);
    thh = tns / 3600;
    tmm = (tns % 3600) / 60;
    tss = (tns % 60);
    // A click at x = 320 in a window 1280 wide gives 0.25; for a two hour file that is 1800 of
    // 7200 seconds, shown as 0:30:00.
    double frac = x / is->width;
    ns = int(frac * tns);
    hh = ns / 3600;
    mm = (ns % 3600) / 60;
    ss = (ns % 60);
    av_log(nullptr, AV_LOG_INFO,
           "Seek to %2.0f%% (%2d:%02d:%02d) of total duration (%2d:%02d:%02d)       \n", frac * 100, hh, mm, ss,
           thh, tmm, tss);
    ts = int64_t(frac * double(ic->duration));
    // The fraction counts from the beginning of the content, whose timestamps need not start at
    // zero.
    if (ic->start_time != AV_NOPTS_VALUE)
        ts += ic->start_time;
    request_seek(is, ts, 0, 0);
}

void handle_key(VideoState *is, const SDL_Event &event)
{
    double incr;
    switch (event.key.keysym.sym) {
    case SDLK_f:
        switch_full_screen(is);
        is->refresh_forced = 1;
        break;
    case SDLK_p:
    case SDLK_SPACE:
        // Clearing step_mode as well makes this an ordinary pause or resume, even after
        // single-frame stepping.
        toggle_pause_state(is);
        is->step_mode = 0;
        break;
    case SDLK_m: is->is_muted = !is->is_muted; break;
    case SDLK_KP_MULTIPLY:
    case SDLK_0: adjust_volume_step(is, 1); break;
    case SDLK_KP_DIVIDE:
    case SDLK_9: adjust_volume_step(is, -1); break;
    case SDLK_s: step_one_frame(is); break;
    case SDLK_a: cycle_stream(is, AVMEDIA_TYPE_AUDIO); break;
    case SDLK_v: cycle_stream(is, AVMEDIA_TYPE_VIDEO); break;
    case SDLK_c:
        cycle_stream(is, AVMEDIA_TYPE_VIDEO);
        cycle_stream(is, AVMEDIA_TYPE_AUDIO);
        cycle_stream(is, AVMEDIA_TYPE_SUBTITLE);
        break;
    case SDLK_t: cycle_stream(is, AVMEDIA_TYPE_SUBTITLE); break;
    case SDLK_w:
        // Walks through the video filters before moving to another show mode. With three filters,
        // the presses give index 1, then 2, then back to 0 together with a mode change. With none
        // or one, each press goes straight to the mode change.
        if (is->show_mode == SHOW_MODE_VIDEO && is->video_filter_index < player.nb_video_filters - 1) {
            is->video_filter_index = is->video_filter_index + 1;
        } else {
            is->video_filter_index = 0;
            cycle_show_mode(is);
        }
        break;
    case SDLK_PAGEUP:
        // With at most one chapter there is nowhere to jump to, so the key moves by ten minutes
        // instead.
        if (is->format_ctx->nb_chapters <= 1) {
            incr = 600.0;
            goto do_seek;
        }
        seek_to_chapter(is, 1);
        break;
    case SDLK_PAGEDOWN:
        if (is->format_ctx->nb_chapters <= 1) {
            incr = -600.0;
            goto do_seek;
        }
        seek_to_chapter(is, -1);
        break;
    // A seek interval of zero means the option is unset, and 10 seconds is used.
    case SDLK_LEFT: incr = player.seek_interval ? -player.seek_interval : -10.0; goto do_seek;
    case SDLK_RIGHT: incr = player.seek_interval ? player.seek_interval : 10.0; goto do_seek;
    case SDLK_UP: incr = 60.0; goto do_seek;
    case SDLK_DOWN:
        incr = -60.0;
    // Shared end of all the relative seeks. Every jump here must have set incr first.
    do_seek:
        seek_by_increment(is, incr);
        break;
    default: break;
    }
}

} // namespace

// Never returns to its caller; the way out is shutdown_and_exit, which ends the process.
void run_event_loop(VideoState *is)
{
    SDL_Event event;
    for (;;) {
        wait_for_event(is, &event);
        switch (event.type) {
        case SDL_KEYDOWN:
            // Quit keys are checked before the width test below, so they work even while no window
            // size is known.
            if (player.exit_on_keydown || event.key.keysym.sym == SDLK_ESCAPE || event.key.keysym.sym == SDLK_q) {
                shutdown_and_exit(is, 0);
                break;
            }
            // Until the window is shown there is nothing to act on.
            if (!is->width)
                continue;
            handle_key(is, event);
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (player.exit_on_mousedown) {
                shutdown_and_exit(is, 0);
                break;
            }
            if (event.button.button == SDL_BUTTON_LEFT) {
                // Two left clicks within 500000 microseconds, half a second, count as a double
                // click. Resetting the time to 0 keeps a third quick click from toggling again.
                if (av_gettime_relative() - player.last_mouse_left_click <= 500000) {
                    switch_full_screen(is);
                    is->refresh_forced = 1;
                    player.last_mouse_left_click = 0;
                } else {
                    player.last_mouse_left_click = av_gettime_relative();
                }
            }
            // A click also has to bring the cursor back and may be a seek, so it shares the motion
            // code.
            [[fallthrough]];
        case SDL_MOUSEMOTION: {
            if (player.cursor_hidden) {
                SDL_ShowCursor(1);
                player.cursor_hidden = 0;
            }
            player.cursor_last_shown = av_gettime_relative();
            double x;
            if (event.type == SDL_MOUSEBUTTONDOWN) {
                // Only the right button seeks on a click.
                if (event.button.button != SDL_BUTTON_RIGHT)
                    break;
                x = event.button.x;
            } else {
                // Moving with the right button held seeks continuously; plain movement only keeps
                // the cursor visible.
                if (!(event.motion.state & SDL_BUTTON_RMASK))
                    break;
                x = event.motion.x;
            }
            mouse_seek(is, x);
            break;
        }
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                // Besides recording the size, this gives is->width its non-zero value, which key
                // handling and mouse_seek wait for.
                player.requested_width = is->width = event.window.data1;
                player.requested_height = is->height = event.window.data2;
                // The texture was made for the old size. Clearing the pointer shows that there is
                // none now and prevents a second destroy.
                if (is->visual_texture) {
                    SDL_DestroyTexture(is->visual_texture);
                    is->visual_texture = nullptr;
                }
                if (player.vk_renderer)
                    player.vk_renderer->renderer_resize(player.vk_renderer, event.window.data1, event.window.data2);
                [[fallthrough]];
            // Forces a redraw even when paused, for both a new size and an uncovered window.
            case SDL_WINDOWEVENT_EXPOSED: is->refresh_forced = 1; break;
            default: break;
            }
            break;
        case SDL_QUIT: shutdown_and_exit(is, 0); break;
        // The sender of this event chooses the process exit status through the code field.
        case PLAYER_QUIT_EVENT: shutdown_and_exit(is, event.user.code); break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------
// Option handlers

static int set_requested_size(std::atomic<int32_t> &target, const char *opt, const char *arg)
{
    double num;
    // The range 1 to INT_MAX makes the cast to int below lossless and rejects zero and negative
    // sizes.
    int ret = parse_ranged_number(opt, arg, OPT_TYPE_INTEGER64, 1, INT_MAX, &num);
    if (ret < 0)
        return ret;
    target = int(num);
    return 0;
}

int set_display_width(void *, const char *opt, const char *arg)
{
    return set_requested_size(player.requested_width, opt, arg);
}

int set_display_height(void *, const char *opt, const char *arg)
{
    return set_requested_size(player.requested_height, opt, arg);
}

int set_input_format(void *, const char *, const char *arg)
{
    player.input_format = av_find_input_format(arg);
    if (!player.input_format) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown input format: %s\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Index of a name in a list, -1 when absent.
static int name_index(const char *arg, std::initializer_list<const char *> names)
{
    // The result is a position in the list, and callers store it directly as a mode value, so the
    // order of names in each call must match the numbering of those modes.
    int i = 0;
    for (const char *n : names) {
        if (!strcmp(arg, n))
            return i;
        i++;
    }
    return -1;
}

int set_sync_type(void *, const char *opt, const char *arg)
{
    int type = name_index(arg, {"audio", "video", "ext"});
    if (type < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown value for %s: %s\n", opt, arg);
        exit(1);
    }
    player.sync_type = type;
    return 0;
}

int append_video_filter(void *, const char *, const char *arg)
{
    int n = player.nb_video_filters;
    // The call updates n to the new count: with two filters stored, n becomes 3 and the new text
    // goes into slot 2.
    int ret = grow_zeroed_array(reinterpret_cast<void **>(&player.video_filters), sizeof(*player.video_filters), &n,
                                n + 1);
    if (ret < 0)
        return ret;
    // The count is stored before the copy is made, so if the copy fails the slot is null, and
    // shutdown_and_exit can still free the array normally.
    player.nb_video_filters = n;
    player.video_filters[n - 1] = av_strdup(arg);
    if (!player.video_filters[n - 1])
        return AVERROR(ENOMEM);
    return 0;
}

int set_show_mode(void *, const char *opt, const char *arg)
{
    player.show_mode = name_index(arg, {"video", "waves", "rdft"});
    // A name that is not in the list gives -1, which equals SHOW_MODE_NONE, and the text is then
    // read as a number. So "rdft" and "2" both select mode 2.
    if (player.show_mode == SHOW_MODE_NONE) {
        double num;
        int ret = parse_ranged_number(opt, arg, OPT_TYPE_INTEGER, 0, SHOW_MODE_RDFT, &num);
        if (ret < 0)
            return ret;
        player.show_mode = int(num);
    }
    return 0;
}

int set_codec_by_media(void *, const char *opt, const char *arg)
{
    const char *spec = strchr(opt, ':');
    char **name;
    if (!spec) {
        av_log(nullptr, AV_LOG_ERROR, "No media specifier was specified in '%s' in option '%s'\n", arg, opt);
        return AVERROR(EINVAL);
    }
    spec++;
    // Only the first character after the colon decides, so ":a" and ":audio" select the same
    // entry.
    switch (spec[0]) {
    case 'a': name = &player.audio_codec_name; break;
    case 's': name = &player.subtitle_codec_name; break;
    case 'v': name = &player.video_codec_name; break;
    default:
        av_log(nullptr, AV_LOG_ERROR, "Invalid media specifier '%s' in option '%s'\n", spec, opt);
        return AVERROR(EINVAL);
    }
    // Frees an earlier choice, so when the option is repeated the last one wins without leaking
    // the previous copy.
    av_freep(name);
    *name = av_strdup(arg);
    return *name ? 0 : AVERROR(ENOMEM);
}

int accept_input_argument(void *, const char *filename)
{
    // Just one input is accepted; a second one is an error and does not replace the first.
    if (player.input_name) {
        av_log(nullptr, AV_LOG_FATAL,
               "Argument '%s' provided as input filename, but '%s' was already specified.\n", filename,
               player.input_name);
        return AVERROR(EINVAL);
    }
    // A lone dash means standard input, which FFmpeg's fd protocol reads by default.
    if (!strcmp(filename, "-"))
        filename = "fd:";
    // The player keeps its own copy, so the argument need not outlive this call.
    player.input_name = av_strdup(filename);
    return player.input_name ? 0 : AVERROR(ENOMEM);
}
