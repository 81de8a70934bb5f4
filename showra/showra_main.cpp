// showra: the option table, the help printer and the start-up of SDL, the
// window and the renderer before the event loop takes over.
#include "clikit/opt_common.h"
#include "showra/showra_core.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

// Fills the shared player object from the command line, then uses those settings to decide which
// SDL subsystems, window flags and renderer to bring up. The option rows, the help printer and the
// parser share one table, so a row added there is parsed and listed alike. Order matters: options
// are parsed before SDL_Init because the disable switches choose its flags, and the Vulkan
// renderer is looked up before the window exists because the window needs a matching flag. The
// input is opened last, since opening a stream with hardware decoding reads player.vk_renderer.
const char *const tool_name = "showra";
const int tool_first_year = 2003;

namespace {

// A row of this kind hands the option's argument to FN, for options that need checking or
// conversion before anything is stored.
#define FUNC_ROW(NAME, FLAGS, FN, HELP, ARG) \
    OptionEntry{.name = NAME, .type = OPT_TYPE_FUNC, .flags = (FLAGS), .u = {.func_arg = FN}, .help = HELP, .argname = ARG}
// A row of this kind writes straight into VAR. The same dst_ptr member takes addresses of
// integers, floats and strings, so TYPE is the one record of what lies behind the pointer. A TYPE
// that doesn't match the variable makes the parser write the wrong size or form, and the compiler
// won't notice.
#define VAR_ROW(NAME, TYPE, FLAGS, VAR, HELP, ARG) \
    OptionEntry{.name = NAME, .type = TYPE, .flags = (FLAGS), .u = {.dst_ptr = VAR}, .help = HELP, .argname = ARG}

// The table goes to the parser and the help printer without a length, so the empty entry at the
// end must stay last. Durations such as -ss and -t are held in microseconds: the read thread
// divides them by 1000000. Several integers use -1 for automatic, for instance -bytes, which the
// read thread settles once it knows the format. The -i row is a boolean stored in a placeholder,
// and the file name itself reaches accept_input_argument as a plain argument.
const OptionEntry options[] = {
    CLIKIT_COMMON_OPTIONS,
    FUNC_ROW("x", OPTF_TAKES_ARG, set_display_width, "force displayed width", "width"),
    FUNC_ROW("y", OPTF_TAKES_ARG, set_display_height, "force displayed height", "height"),
    VAR_ROW("fs", OPT_TYPE_BOOLEAN, 0, &player.full_screen, "force full screen", nullptr),
    VAR_ROW("an", OPT_TYPE_BOOLEAN, 0, &player.audio_disable, "disable audio", nullptr),
    VAR_ROW("vn", OPT_TYPE_BOOLEAN, 0, &player.video_disable, "disable video", nullptr),
    VAR_ROW("sn", OPT_TYPE_BOOLEAN, 0, &player.subtitle_disable, "disable subtitling", nullptr),
    VAR_ROW("ast", OPT_TYPE_STRING, OPTF_ADVANCED, &player.wanted_stream_spec[AVMEDIA_TYPE_AUDIO],
            "select desired audio stream", "stream_specifier"),
    VAR_ROW("vst", OPT_TYPE_STRING, OPTF_ADVANCED, &player.wanted_stream_spec[AVMEDIA_TYPE_VIDEO],
            "select desired video stream", "stream_specifier"),
    VAR_ROW("sst", OPT_TYPE_STRING, OPTF_ADVANCED, &player.wanted_stream_spec[AVMEDIA_TYPE_SUBTITLE],
            "select desired subtitle stream", "stream_specifier"),
    VAR_ROW("ss", OPT_TYPE_DURATION, 0, &player.start_time, "seek to a given position in seconds", "pos"),
    VAR_ROW("t", OPT_TYPE_DURATION, 0, &player.play_duration, "play  \"duration\" seconds of audio/video",
            "duration"),
    VAR_ROW("bytes", OPT_TYPE_INTEGER, 0, &player.seek_by_bytes, "seek by bytes 0=off 1=on -1=auto", "val"),
    VAR_ROW("seek_interval", OPT_TYPE_FLOAT32, 0, &player.seek_interval,
            "set seek interval for left/right keys, in seconds", "seconds"),
    VAR_ROW("nodisp", OPT_TYPE_BOOLEAN, 0, &player.display_disable, "disable graphical display", nullptr),
    VAR_ROW("noborder", OPT_TYPE_BOOLEAN, 0, &player.borderless, "borderless window", nullptr),
    VAR_ROW("alwaysontop", OPT_TYPE_BOOLEAN, 0, &player.always_on_top, "window always on top", nullptr),
    VAR_ROW("volume", OPT_TYPE_INTEGER, 0, &player.startup_volume, "set startup volume 0=min 100=max", "volume"),
    FUNC_ROW("f", OPTF_TAKES_ARG, set_input_format, "force format", "fmt"),
    VAR_ROW("stats", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.show_status, "show status", ""),
    VAR_ROW("fast", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.fast, "non spec compliant optimizations", ""),
    VAR_ROW("genpts", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.genpts, "generate pts", ""),
    VAR_ROW("drp", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.decoder_reorder_pts,
            "let decoder reorder pts 0=off 1=on -1=auto", ""),
    VAR_ROW("lowres", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.lowres, "", ""),
    FUNC_ROW("sync", OPTF_TAKES_ARG | OPTF_ADVANCED, set_sync_type,
             "set audio-video sync. type (type=audio/video/ext)", "type"),
    VAR_ROW("autoexit", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.autoexit, "exit at the end", ""),
    VAR_ROW("exitonkeydown", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.exit_on_keydown, "exit on key down", ""),
    VAR_ROW("exitonmousedown", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.exit_on_mousedown, "exit on mouse down",
            ""),
    VAR_ROW("loop", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.loop,
            "set number of times the playback shall be looped", "loop count"),
    VAR_ROW("framedrop", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.framedrop, "drop frames when cpu is too slow", ""),
    VAR_ROW("infbuf", OPT_TYPE_BOOLEAN, OPTF_ADVANCED, &player.infinite_buffer,
            "don't limit the input buffer size (useful with realtime streams)", ""),
    VAR_ROW("window_title", OPT_TYPE_STRING, 0, &player.window_title, "set window title", "window title"),
    VAR_ROW("left", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.window_left,
            "set the x position for the left of the window", "x pos"),
    VAR_ROW("top", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.window_top,
            "set the y position for the top of the window", "y pos"),
    FUNC_ROW("vf", OPTF_TAKES_ARG | OPTF_ADVANCED, append_video_filter, "set video filters", "filter_graph"),
    VAR_ROW("af", OPT_TYPE_STRING, 0, &player.audio_filters, "set audio filters", "filter_graph"),
    VAR_ROW("rdftspeed", OPT_TYPE_INTEGER, OPTF_ADVANCED | OPTF_AUDIO, &player.rdftspeed_ms, "rdft speed", "msecs"),
    FUNC_ROW("showmode", OPTF_TAKES_ARG, set_show_mode, "select show mode (0 = video, 1 = waves, 2 = RDFT)", "mode"),
    VAR_ROW("i", OPT_TYPE_BOOLEAN, 0, &player.input_placeholder, "read specified file", "input_file"),
    FUNC_ROW("codec", OPTF_TAKES_ARG, set_codec_by_media, "force decoder", "decoder_name"),
    VAR_ROW("acodec", OPT_TYPE_STRING, OPTF_ADVANCED, &player.audio_codec_name, "force audio decoder",
            "decoder_name"),
    VAR_ROW("scodec", OPT_TYPE_STRING, OPTF_ADVANCED, &player.subtitle_codec_name, "force subtitle decoder",
            "decoder_name"),
    VAR_ROW("vcodec", OPT_TYPE_STRING, OPTF_ADVANCED, &player.video_codec_name, "force video decoder",
            "decoder_name"),
    VAR_ROW("autorotate", OPT_TYPE_BOOLEAN, 0, &player.autorotate, "automatically rotate video", ""),
    VAR_ROW("find_stream_info", OPT_TYPE_BOOLEAN, OPTF_ADVANCED | OPTF_INPUT, &player.find_stream_info,
            "read and decode the streams to fill missing information with heuristics", nullptr),
    VAR_ROW("filter_threads", OPT_TYPE_INTEGER, OPTF_ADVANCED, &player.filter_nbthreads,
            "number of filter threads per graph", nullptr),
    VAR_ROW("enable_vulkan", OPT_TYPE_BOOLEAN, 0, &player.enable_vulkan, "enable vulkan renderer", nullptr),
    VAR_ROW("vulkan_params", OPT_TYPE_STRING, OPTF_ADVANCED, &player.vulkan_params,
            "vulkan configuration using a list of key=value pairs separated by ':'", nullptr),
    VAR_ROW("video_bg", OPT_TYPE_STRING, OPTF_ADVANCED, &player.video_background,
            "set video background for transparent videos", nullptr),
    VAR_ROW("hwaccel", OPT_TYPE_STRING, OPTF_ADVANCED, &player.hwaccel, "use HW accelerated decoding", nullptr),
    {},
};

// The stop signals end the process at once: other threads still run, so no
// exit handlers.
extern "C" void on_stop_signal(int)
{
    // POSIX allows _exit inside a signal handler, while exit would also flush stdio and run
    // handlers that may wait for a lock the interrupted thread holds. A shell sees status 123
    // here, not the 130 it reports when SIGINT kills a process.
    _exit(123);
}

} // namespace

// Neither argument is used, but the signature has to stay as it is for callers that pass two
// strings.
void print_tool_help(const char *, const char *)
{
    // The callback is swapped before the first message because av_log writes to stderr by default,
    // while the printf calls below go to stdout.
    av_log_set_callback(stdout_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple media player\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] input_file\n", tool_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    // The two calls swap OPTF_ADVANCED between the last two arguments, wanted flags and rejected
    // flags, so a row appears under one heading or the other. A row without the flag, such as -x,
    // belongs to the main options, and -sync to the advanced ones.
    print_option_help_rows(options, "Main options:", 0, OPTF_ADVANCED);
    print_option_help_rows(options, "Advanced options:", OPTF_ADVANCED, 0);
    printf("\n");
    // The library options are limited by flag to those that matter for playback: decoding
    // parameters for codecs and formats, filtering parameters for filters.
    print_avclass_help_tree(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    print_avclass_help_tree(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    print_avclass_help_tree(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
    // This text is not derived from the key handling, so a changed key or seek step needs a
    // matching edit here.
    printf("\nWhile playing:\n"
           "q, ESC              quit\n"
           "f                   toggle full screen\n"
           "p, SPC              pause\n"
           "m                   toggle mute\n"
           "9, 0                decrease and increase volume respectively\n"
           "/, *                decrease and increase volume respectively\n"
           "a                   cycle audio channel in the current program\n"
           "v                   cycle video channel\n"
           "t                   cycle subtitle channel in the current program\n"
           "c                   cycle program\n"
           "w                   cycle video filters or show modes\n"
           "s                   activate frame-step mode\n"
           "left/right          seek backward/forward by 10 seconds or a custom interval if -seek_interval is set\n"
           "down/up             seek backward/forward 1 minute\n"
           "page down/page up   seek to previous/next chapter or backward/forward 10 minutes if no chapters\n"
           "right mouse click   seek to percentage in file corresponding to fraction of width\n"
           "left double-click   toggle full screen\n"
           "\n");
}

// Returns 0 when parsing ended with AVERROR_EXIT, and 1 for bad options, a missing input or a
// failed SDL_Init. From the window onwards, failures go through shutdown_and_exit instead of a
// return.
int showra_main(int argc, char **argv)
{
    restrict_dll_search();
    // Identical consecutive log lines are folded into a repeat count, which keeps a damaged input
    // from flooding the terminal.
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_cmdline(argc, argv, options);
    avdevice_register_all();
    // Paired with avformat_network_deinit on each early return below, together with free_lib_opts
    // for the library options collected while parsing.
    avformat_network_init();

    // Zeroing the struct leaves sa_flags at 0, and the empty mask blocks no further signals while
    // the handler runs. Ctrl-C and a plain kill therefore end the process in the same way.
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    print_banner(argc, argv, options);
    // Arguments that are not options go to accept_input_argument. Whether an input was given at
    // all is tested further down, once parsing has succeeded.
    int ret = parse_flat_cmdline(nullptr, argc, argv, options, accept_input_argument);
    if (ret < 0) {
        free_lib_opts();
        avformat_network_deinit();
        // AVERROR_EXIT means that an option finished its job and asked to stop, which counts as
        // success; other negative values are real parse errors.
        return ret == AVERROR_EXIT ? 0 : 1;
    }
    // The option's integer milliseconds become the visualisation interval.
    player.visual_interval = player.rdftspeed_ms > 0 ? player.rdftspeed_ms / 1000.0 : 0.02;

    if (!player.input_name) {
        av_log(nullptr, AV_LOG_INFO, "Simple media player\n");
        av_log(nullptr, AV_LOG_INFO, "usage: %s [options] input_file\n", tool_name);
        av_log(nullptr, AV_LOG_INFO, "\n");
        av_log(nullptr, AV_LOG_FATAL, "An input file must be specified\n");
        av_log(nullptr, AV_LOG_FATAL, "Use -h to get full help or, even better, run 'man %s'\n", tool_name);
        free_lib_opts();
        avformat_network_deinit();
        return 1;
    }
    // Without a window there is nowhere to draw, so the read thread must also skip its search for
    // the best video and subtitle streams, which tests video_disable.
    if (player.display_disable)
        player.video_disable = 1;
    // The timer subsystem is needed in each mode, while video and audio are added only when they
    // are in use. With -nodisp SDL can thus start on a machine that has no display.
    Uint32 flags = SDL_INIT_TIMER;
    if (!player.display_disable)
        flags |= SDL_INIT_VIDEO;
    if (!player.audio_disable) {
        flags |= SDL_INIT_AUDIO;
        // A value already present in the environment wins. The variable is set before SDL_Init so
        // that the audio backend finds it in place.
        if (!SDL_getenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE"))
            SDL_setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", "1", 1);
    }
    if (SDL_Init(flags)) {
        av_log(nullptr, AV_LOG_FATAL, "Could not initialize SDL - %s\n", SDL_GetError());
        av_log(nullptr, AV_LOG_FATAL, "(Did you set the DISPLAY variable?)\n");
        free_lib_opts();
        avformat_network_deinit();
        return 1;
    }
    // These two event types would only fill the queue. SDL_EventState works on a single type, so
    // user events with numbers above SDL_USEREVENT still get through.
    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    SDL_EventState(SDL_USEREVENT, SDL_IGNORE);

    if (!player.display_disable) {
        // The window starts hidden because the picture size is learnt later, when the read thread
        // has opened the input and calls update_default_window_size.
        Uint32 wflags = SDL_WINDOW_HIDDEN;
        if (player.always_on_top)
            wflags |= SDL_WINDOW_ALWAYS_ON_TOP;
        if (player.borderless)
            wflags |= SDL_WINDOW_BORDERLESS;
        else
            wflags |= SDL_WINDOW_RESIZABLE;
        // Asks SDL not to have the X11 window manager switch its compositor off for this window.
        // SDL reads the hint while creating the window, so it must come first.
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        // Hardware decoding derives its device from the Vulkan renderer, and open_stream_component
        // refuses to open video with hwaccel set when there is none. Asking for hwaccel therefore
        // turns the renderer on.
        if (player.hwaccel && !player.enable_vulkan) {
            av_log(nullptr, AV_LOG_INFO, "Enable vulkan renderer to support hwaccel %s\n", player.hwaccel);
            player.enable_vulkan = 1;
        }
        if (player.enable_vulkan) {
            player.vk_renderer = get_vulkan_renderer();
            if (player.vk_renderer) {
                // SDL takes this flag only at creation, so the renderer has to be found before the
                // window is made. Without a renderer, vk_renderer stays null and the SDL branch
                // below is used.
                wflags |= SDL_WINDOW_VULKAN;
            } else {
                av_log(nullptr, AV_LOG_WARNING, "Doesn't support vulkan renderer, fallback to SDL renderer\n");
                player.enable_vulkan = 0;
            }
        }
        player.window = SDL_CreateWindow(tool_name, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         player.default_width, player.default_height, wflags);
        // SDL looks at this hint when a texture is created, so it has to be set before the first
        // one.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
        // The code after this uses the window without another test, so it counts on
        // shutdown_and_exit not returning. The null argument says that there is no VideoState to
        // close yet.
        if (!player.window) {
            av_log(nullptr, AV_LOG_FATAL, "Failed to create window: %s", SDL_GetError());
            shutdown_and_exit(nullptr, 1);
        }
        if (player.vk_renderer) {
            AVDictionary *dict = nullptr;
            // Pairs are split at the colon and each pair at the equals sign: "a=1:b=2" gives two
            // entries. Without the option, dict stays null, which libavutil treats as an empty
            // dictionary.
            if (player.vulkan_params) {
                int ret = av_dict_parse_string(&dict, player.vulkan_params, "=", ":", 0);
                if (ret < 0) {
                    av_log(nullptr, AV_LOG_FATAL, "Failed to parse, %s\n", player.vulkan_params);
                    shutdown_and_exit(nullptr, 1);
                }
            }
            int ret = player.vk_renderer->renderer_create(player.vk_renderer, player.window, dict);
            // The dictionary still belongs to this function after renderer_create and is freed
            // before the result is tested, so both outcomes release it.
            av_dict_free(&dict);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Failed to create vulkan renderer, %s\n", vd::err_text(ret).c_str());
                shutdown_and_exit(nullptr, 1);
            }
        } else {
            // The first attempt asks for acceleration and vertical sync. If it fails, flags of 0
            // with index -1 let SDL take whichever driver works, software included.
            player.renderer =
                SDL_CreateRenderer(player.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
            if (!player.renderer) {
                av_log(nullptr, AV_LOG_WARNING, "Failed to initialize a hardware accelerated renderer: %s\n",
                       SDL_GetError());
                player.renderer = SDL_CreateRenderer(player.window, -1, 0);
            }
            if (player.renderer && !SDL_GetRendererInfo(player.renderer, &player.renderer_info))
                av_log(nullptr, AV_LOG_VERBOSE, "Initialized %s renderer.\n", player.renderer_info.name);
            // A renderer that lists no texture formats can't take pictures, so it is refused like
            // a missing one.
            if (!player.renderer || !player.renderer_info.num_texture_formats) {
                av_log(nullptr, AV_LOG_FATAL, "Failed to create window or renderer: %s", SDL_GetError());
                shutdown_and_exit(nullptr, 1);
            }
        }
    }

    // By now the window and renderer exist, which the threads started for the input may rely on.
    VideoState *is = open_player_state(player.input_name, player.input_format);
    if (!is) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to initialize VideoState!\n");
        shutdown_and_exit(nullptr, 1);
    }
    // No return statement follows, so run_event_loop has to end the process itself.
    run_event_loop(is);
}
