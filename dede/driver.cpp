// The composer's command-line driver (see driver.h).
#include "dede/driver.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dede/edit.h"
#include "dede/io.h"
#include "suite_buildinfo.h"
#include "dede/transport.h"

const char *const dede_service_target = "melt";

namespace {

// The producer of the edit.
mlt_producer dede = nullptr;

// Set by the interrupt and terminate signals; the run loop turns it into the
// producer's "done". A handler must not call into the framework (it locks
// and allocates), so it only stores this flag.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void stop_handler(int)
{
    stop_requested.store(true, std::memory_order_relaxed);
}

void on_fatal_error(mlt_properties, void *consumer, mlt_event_data)
{
    mlt_properties properties = MLT_CONSUMER_PROPERTIES(static_cast<mlt_consumer>(consumer));
    mlt_properties_set_int(properties, "done", 1);
    mlt_properties_set_int(properties, "dede_error", 1);
}

// The avformat consumer starts its thread before it marks itself running,
// and a thread that finds its consumer not running quits before the first
// frame: the run would end at once with an empty file, or wait forever on a
// consumer still marked running after its thread has gone. The consumer
// stores its thread just before it starts it; marking it running then closes
// that gap.
void mark_running_with_its_thread(mlt_properties properties, void *, mlt_event_data data)
{
    const char *name = mlt_event_data_to_string(data);
    if (name && !std::strcmp(name, "thread") && mlt_properties_get_data(properties, "thread", nullptr)
        && !mlt_properties_get_int(properties, "running"))
        mlt_properties_set_int(properties, "running", 1);
}

void guard_start(mlt_consumer consumer, const char *service)
{
    if (consumer && service && !std::strcmp(service, "avformat"))
        mlt_events_listen(MLT_CONSUMER_PROPERTIES(consumer), nullptr, "property-changed",
                          mark_running_with_its_thread);
}

void *create_dede_producer(mlt_profile profile, mlt_service_type, const char *, const void *arg)
{
    return mlt_factory_producer(profile, dede_service_target, arg);
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_help(const char *arg)
{
    return !std::strcmp(arg, "-h") || !std::strcmp(arg, "-help") || !std::strcmp(arg, "--help");
}

void set_callback(mlt_consumer consumer)
{
    mlt_properties_set_data(MLT_CONSUMER_PROPERTIES(consumer), "transport_callback",
                            reinterpret_cast<void *>(transport_action), 0, nullptr, nullptr);
}

// Parses the name=value arguments that follow a consumer's id (from index
// `from` up to the first argument without "=") into its properties.
void parse_consumer_properties(mlt_properties properties, int from, int argc, char **argv)
{
    for (int j = from; j < argc && std::strchr(argv[j], '='); j++)
        mlt_properties_parse(properties, argv[j]);
}

// ---------------------------------------------------------------- listings

void query_services(mlt_repository repo, mlt_service_type type)
{
    struct ServiceKind {
        mlt_service_type type;
        const char *name;
        mlt_properties (*list)(mlt_repository);
    };
    static const ServiceKind service_kinds[] = {
        {mlt_service_consumer_type, "consumers", mlt_repository_consumers},
        {mlt_service_filter_type, "filters", mlt_repository_filters},
        {mlt_service_link_type, "links", mlt_repository_links},
        {mlt_service_producer_type, "producers", mlt_repository_producers},
        {mlt_service_transition_type, "transitions", mlt_repository_transitions},
    };
    const ServiceKind *found = nullptr;
    for (const ServiceKind &k : service_kinds)
        if (k.type == type)
            found = &k;
    if (!found)
        return;
    mlt_properties services = found->list(repo);
    const char *kind = found->name;
    std::printf("---\n%s:\n", kind);
    const int count = mlt_properties_count(services);
    for (int i = 0; i < count; i++) {
        const char *name = mlt_properties_get_name(services, i);
        mlt_properties metadata = mlt_repository_metadata(repo, type, name);
        bool hidden = false;
        if (metadata) {
            auto tags = static_cast<mlt_properties>(mlt_properties_get_data(metadata, "tags", nullptr));
            const int ntags = tags ? mlt_properties_count(tags) : 0;
            for (int j = 0; j < ntags && !hidden; j++) {
                const char *tag = mlt_properties_get_value(tags, j);
                hidden = tag && !std::strcmp(tag, "Hidden");
            }
        }
        if (!hidden)
            std::printf("  - %s\n", name);
    }
    std::printf("...\n");
}

void print_yaml(mlt_properties properties)
{
    char *yaml = mlt_properties_serialise_yaml(properties);
    if (yaml) {
        std::printf("%s", yaml);
        std::free(yaml);
    }
}

void query_metadata(mlt_repository repo, mlt_service_type type, const char *typestr, const char *id)
{
    mlt_properties metadata = mlt_repository_metadata(repo, type, id);
    if (metadata)
        print_yaml(metadata);
    else
        std::printf("# No metadata for %s \"%s\"\n", typestr, id);
}

void query_named_list(mlt_properties list, const char *kind)
{
    std::printf("---\n%s:\n", kind);
    const int count = list ? mlt_properties_count(list) : 0;
    for (int i = 0; i < count; i++)
        std::printf("  - %s\n", mlt_properties_get_name(list, i));
    std::printf("...\n");
}

void query_named_entry(mlt_properties list, const char *kind, const char *id)
{
    auto entry = list ? static_cast<mlt_properties>(mlt_properties_get_data(list, id, nullptr)) : nullptr;
    if (entry)
        print_yaml(entry);
    else
        std::printf("# No metadata for %s \"%s\"\n", kind, id);
}

void query_avformat(const char *property, const char *failure)
{
    mlt_consumer consumer = mlt_factory_consumer(nullptr, "avformat", nullptr);
    if (consumer) {
        mlt_properties_set(MLT_CONSUMER_PROPERTIES(consumer), property, "list");
        mlt_consumer_start(consumer);
        mlt_consumer_close(consumer);
    } else {
        std::printf("%s", failure);
    }
}

void query_all(mlt_repository repo)
{
    query_services(repo, mlt_service_consumer_type);
    query_services(repo, mlt_service_filter_type);
    query_services(repo, mlt_service_link_type);
    query_services(repo, mlt_service_producer_type);
    query_services(repo, mlt_service_transition_type);
    std::printf("# You can query the metadata for a specific service using:\n"
                "# -query <type>=<identifier>\n"
                "# where <type> is one of: consumer, filter, producer, or transition.\n");
}

void query(mlt_repository repo, const char *what)
{
    struct Kind {
        const char *plural, *single, *key;
        mlt_service_type type;
    };
    static const Kind kinds[] = {
        {"consumers", "consumer", "consumer=", mlt_service_consumer_type},
        {"filters", "filter", "filter=", mlt_service_filter_type},
        {"links", "link", "link=", mlt_service_link_type},
        {"producers", "producer", "producer=", mlt_service_producer_type},
        {"transitions", "transition", "transition=", mlt_service_transition_type},
    };
    if (!what || what[0] == '-') {
        query_all(repo);
        return;
    }
    for (const Kind &k : kinds) {
        if (!std::strcmp(what, k.plural) || !std::strcmp(what, k.single)) {
            query_services(repo, k.type);
            return;
        }
    }
    if (!std::strcmp(what, "profiles") || !std::strcmp(what, "profile")) {
        mlt_properties profiles = mlt_profile_list();
        query_named_list(profiles, "profiles");
        mlt_properties_close(profiles);
        return;
    }
    if (!std::strcmp(what, "presets") || !std::strcmp(what, "preset")) {
        mlt_properties presets = mlt_repository_presets();
        query_named_list(presets, "presets");
        mlt_properties_close(presets);
        return;
    }
    if (starts_with(what, "format")) {
        query_avformat("f", "# No formats - failed to load avformat consumer\n");
        return;
    }
    if (starts_with(what, "acodec") || !std::strcmp(what, "audio_codecs")) {
        query_avformat("acodec", "# No audio codecs - failed to load avformat consumer\n");
        return;
    }
    if (starts_with(what, "vcodec") || !std::strcmp(what, "video_codecs")) {
        query_avformat("vcodec", "# No video codecs - failed to load avformat consumer\n");
        return;
    }
    for (const Kind &k : kinds) {
        if (starts_with(what, k.key)) {
            query_metadata(repo, k.type, k.single, what + std::strlen(k.key));
            return;
        }
    }
    if (starts_with(what, "profile=")) {
        mlt_properties profiles = mlt_profile_list();
        query_named_entry(profiles, "profile", what + 8);
        mlt_properties_close(profiles);
        return;
    }
    if (starts_with(what, "preset=")) {
        mlt_properties presets = mlt_repository_presets();
        query_named_entry(presets, "preset", what + 7);
        mlt_properties_close(presets);
        return;
    }
    query_all(repo);
}

// ------------------------------------------------------------ usage, version

void usage(const char *program)
{
    const char *base = std::strrchr(program, '/');
    base = base ? base + 1 : program;
    static const char *const rows[][2] = {
        {"-attach filter[:arg] [name=value]*", "Attach a filter to the output"},
        {"-attach-cut filter[:arg] [name=value]*", "Attach a filter to a cut"},
        {"-attach-track filter[:arg] [name=value]*", "Attach a filter to a track"},
        {"-attach-clip filter[:arg] [name=value]*", "Attach a filter to a producer"},
        {"-audio-track | -hide-video", "Add an audio-only track"},
        {"-blank frames", "Add blank silence to a track"},
        {"-chain id[:arg] [name=value]*", "Add a producer as a chain"},
        {"-consumer id[:arg] [name=value]*", "Set the consumer (sink)"},
        {"-debug", "Set the logging level to debug"},
        {"-filter filter[:arg] [name=value]*", "Add a filter to the current track"},
        {"-getc", "Get keyboard input using getc"},
        {"-group [name=value]*", "Apply properties repeatedly"},
        {"-help", "Show this message"},
        {"-jack", "Enable JACK transport synchronization"},
        {"-join clips", "Join multiple clips into one cut"},
        {"-link id[:arg] [name=value]*", "Add a link to a chain"},
        {"-loglevel <level>", "Set the logging level; level is one of:"},
        {"", "\"error\" | \"warning\" | \"info\" | \"verbose\" | \"debug\" | \"timings\""},
        {"-mix length", "Add a mix between the last two cuts"},
        {"-mixer transition", "Add a transition to the mix"},
        {"-null-track | -hide-track", "Add a hidden track"},
        {"-profile name", "Set the processing settings"},
        {"-progress", "Display progress along with position"},
        {"-progress2", "Display progress along with position on a new line"},
        {"-query", "List all of the registered services"},
        {"-query \"consumers\" | \"consumer\"=id", "List consumers or show info about one"},
        {"-query \"filters\" | \"filter\"=id", "List filters or show info about one"},
        {"-query \"links\" | \"link\"=id", "List links or show info about one"},
        {"-query \"producers\" | \"producer\"=id", "List producers or show info about one"},
        {"-query \"transitions\" | \"transition\"=id", "List transitions or show info about one"},
        {"-query \"profiles\" | \"profile\"=id", "List profiles or show info about one"},
        {"-query \"presets\" | \"preset\"=id", "List presets or show info about one"},
        {"-query \"formats\"", "List audio/video formats"},
        {"-query \"audio_codecs\"", "List audio codecs"},
        {"-query \"video_codecs\"", "List video codecs"},
        {"-quiet", "Set the logging level to quiet"},
        {"-remove", "Remove the most recent cut"},
        {"-repeat times", "Repeat the last cut"},
        {"-repository path", "Set the directory of MLT modules"},
        {"-serialise [filename]", "Write the commands to a text file"},
        {"-setlocale", "Make numeric strings locale-sensitive"},
        {"-silent", "Do not display position/transport"},
        {"-split relative-frame", "Split the last cut into two cuts"},
        {"-swap", "Rearrange the last two cuts"},
        {"-track", "Add a track"},
        {"-transition id[:arg] [name=value]*", "Add a transition"},
        {"-verbose", "Set the logging level to verbose"},
        {"-timings", "Set the logging level to timings"},
        {"-version", "Show the version and copyright"},
        {"-video-track | -hide-audio", "Add a video-only track"},
    };
    std::printf("Usage: %s [options] [producer [name=value]* ]+\n", base);
    std::printf("Options:\n");
    for (const auto &row : rows)
        std::printf("  %-41s%s\n", row[0], row[1]);
    std::printf("For more help: <https://www.mltframework.org/>\n");
}

void show_version()
{
    std::printf("dede %s\n"
                "Built on the MLT multimedia framework %s.\n"
                "This is free software; see the source for copying conditions.\n",
                SUITE_VERSION_TEXT, mlt_version_get_string());
}

// ---------------------------------------------------------------- the run

const char *const key_table =
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|\n"
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "+---------------------------------------------------------------------+\n"
    "|               H = back 1 minute,  L = forward 1 minute              |\n"
    "|                 h = previous frame,  l = next frame                 |\n"
    "|           g = start of clip, j = next clip, k = previous clip       |\n"
    "|                0 = restart, q = quit, space = play                  |\n"
    "+---------------------------------------------------------------------+\n";

void sleep_ms(long ms)
{
    struct timespec ts = {0, ms * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void send_key(mlt_producer producer, int key)
{
    char text[2] = {static_cast<char>(key), '\0'};
    transport_action(producer, text);
}

// Attaches the JACK transport filter to the consumer. Without a JACK server
// the filter cannot be made: the audio then stays on and a warning says so.
void attach_jack(mlt_profile profile, mlt_consumer consumer)
{
    mlt_filter jack = mlt_factory_filter(profile, "jackrack", nullptr);
    if (!jack) {
        std::fprintf(stderr, "Warning: JACK transport is not available; playing without it.\n");
        return;
    }
    mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
    mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), jack);
    mlt_properties_set_int(properties, "audio_off", 1);
    mlt_properties_set_data(properties, "jack_filter", jack, 0,
                            reinterpret_cast<mlt_destructor>(mlt_filter_close), nullptr);
    mlt_events_listen(MLT_FILTER_PROPERTIES(jack), consumer, "jack-started",
                      jack_started_listener);
    mlt_events_listen(MLT_FILTER_PROPERTIES(jack), consumer, "jack-stopped",
                      jack_stopped_listener);
}

// The project output of -serialise: standard output or a file. A file that
// was not completely written is removed when the program ends otherwise.
struct ProjectOutput {
    FILE *stream = nullptr;
    const char *name = nullptr;
    bool saved = false;

    ProjectOutput() = default;
    ProjectOutput(const ProjectOutput &) = delete;
    ProjectOutput &operator=(const ProjectOutput &) = delete;
    ~ProjectOutput() { drop(); }

    void drop()
    {
        if (stream && stream != stdout) {
            std::fclose(stream);
            if (!saved)
                std::remove(name);
        }
        stream = nullptr;
        name = nullptr;
    }
    // Closes a file; false (and the file removed) when writing it failed.
    bool finish()
    {
        if (stream == stdout) {
            stream = nullptr;
            return true;
        }
        const bool ok = !std::ferror(stream) && std::fclose(stream) == 0;
        stream = nullptr;
        if (!ok)
            std::remove(name);
        saved = ok;
        return ok;
    }
};

void install_signal(int sig, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void print_status(mlt_producer producer, mlt_consumer consumer, int progress, mlt_position total,
                  mlt_position *last_position)
{
    if (progress) {
        const mlt_position position = mlt_producer_position(producer);
        if (position > *last_position) {
            const int64_t percent = total > 0 ? static_cast<int64_t>(position) * 100 / total : 0;
            std::fprintf(stderr, "Current Frame: %10d, percentage: %10d%c", static_cast<int>(position),
                         static_cast<int>(percent), progress == 2 ? '\n' : '\r');
            *last_position = position;
        }
        std::fflush(stderr);
    } else {
        std::fprintf(stderr, "Current Position: %10d\r", static_cast<int>(mlt_consumer_position(consumer)));
        std::fflush(stderr);
    }
}

void run(mlt_producer producer, mlt_consumer consumer, const ConsumerRun &consumer_run)
{
    mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
    mlt_properties producer_properties = MLT_PRODUCER_PROPERTIES(producer);
    install_signal(SIGINT, stop_handler);
    install_signal(SIGTERM, stop_handler);
    const int silent = mlt_properties_get_int(properties, "silent");
    const int progress = mlt_properties_get_int(properties, "progress");
    const int use_getc = mlt_properties_get_int(properties, "dede_getc");
    const mlt_position total = mlt_producer_get_playtime(producer);
    mlt_position last_position = -1;

    auto running = [&] {
        return !mlt_properties_get_int(producer_properties, "done") && !mlt_consumer_is_stopped(consumer)
               && !consumer_run.ended();
    };
    if (!running())
        return;
    if (!progress && !silent) {
        if (!use_getc)
            term_init();
        std::fputs(key_table, stderr);
    }
    while (running()) {
        if (stop_requested.load(std::memory_order_relaxed)) {
            mlt_properties_set_int(producer_properties, "done", 1);
            break;
        }
        if (!use_getc && !progress && !silent) {
            const int key = term_read();
            if (key != -1)
                send_key(producer, key);
        } else if (use_getc) {
            const int c = std::getc(stdin);
            send_key(producer, c == EOF ? 'q' : c);
        }

        SDL_Event event;
        while (SDL_PollEvent(&event))
            handle_window_event(producer, consumer, event);

        if (!silent && !mlt_properties_get_int(producer_properties, "stats_off"))
            print_status(producer, consumer, progress, total, &last_position);

        if (silent || progress)
            sleep_ms(40);
    }
    if (!silent)
        std::fprintf(stderr, "\n");
}

} // namespace

void register_dede_service(mlt_repository repository)
{
    mlt_repository_register(repository, mlt_service_producer_type, "dede", create_dede_producer);
}

void handle_window_event(mlt_producer producer, mlt_consumer consumer, const SDL_Event &event)
{
    switch (event.type) {
    case SDL_QUIT:
        if (producer)
            mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(producer), "done", 1);
        break;
    case SDL_KEYDOWN:
        if (event.key.keysym.sym > 0 && event.key.keysym.sym < 128) {
            int key = event.key.keysym.sym;
            if (event.key.keysym.mod & (KMOD_LSHIFT | KMOD_RSHIFT))
                key -= 32;
            send_key(producer, key);
        }
        break;
    case SDL_WINDOWEVENT:
        if (consumer && (event.window.event == SDL_WINDOWEVENT_RESIZED
                         || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
            mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
            const char *service = mlt_properties_get(properties, "mlt_service");
            if (service && !std::strcmp(service, "sdl2")) {
                mlt_properties_set_int(properties, "window_width", event.window.data1);
                mlt_properties_set_int(properties, "window_height", event.window.data2);
            }
        }
        break;
    default:
        break;
    }
}

void limit_prefill(mlt_consumer consumer, mlt_position frames)
{
    mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
    const int buffer = mlt_properties_get_int(properties, "buffer");
    const int prefill = mlt_properties_get_int(properties, "prefill");
    const int wait = prefill > 0 && prefill < buffer ? prefill : buffer;
    if (frames > 0 && wait > frames)
        mlt_properties_set_int(properties, "prefill", frames);
}

ConsumerRun::ConsumerRun(mlt_consumer consumer, mlt_position frames)
    : consumer_(MLT_CONSUMER_PROPERTIES(consumer)), factory_(mlt_factory_event_object()), frames_(frames)
{
    limit_prefill(consumer, frames_);
    guard_start(consumer, mlt_properties_get(consumer_, "mlt_service"));
    mlt_events_listen(consumer_, this, "consumer-stopped", on_consumer_stopped);
    mlt_events_listen(factory_, this, "consumer-create-done", on_consumer_made);
}

ConsumerRun::~ConsumerRun()
{
    mlt_events_disconnect(factory_, this);
    mlt_events_disconnect(consumer_, this);
}

// The consumers that a consumer makes for itself when it starts (those of
// the multi consumer, which hands every frame on to each of them) need the
// same as the consumer itself.
void ConsumerRun::on_consumer_made(mlt_properties, void *self, mlt_event_data data)
{
    auto event = static_cast<const mlt_factory_event_data *>(mlt_event_data_to_object(data));
    mlt_consumer made = event && event->service ? *static_cast<const mlt_consumer *>(event->service) : nullptr;
    if (made) {
        limit_prefill(made, static_cast<ConsumerRun *>(self)->frames_);
        guard_start(made, event->name);
    }
}

void ConsumerRun::on_consumer_stopped(mlt_properties, void *self, mlt_event_data)
{
    static_cast<ConsumerRun *>(self)->ended_.store(true);
}

int load_consumer(mlt_consumer *consumer, mlt_profile profile, int argc, char **argv)
{
    if (argc < 2)
        return 0;
    bool gpu = false, xgl = false;
    int multi = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "sdl") || !std::strcmp(a, "sdl_audio") || !std::strcmp(a, "sdl_preview")
            || !std::strcmp(a, "sdl_still")) {
            std::fprintf(stderr, "Error: This program was linked against SDL2, which is incompatible with\n"
                                 "SDL1 consumers. Aborting.\n");
            return 1;
        }
        if (starts_with(a, "glsl.") || starts_with(a, "movit."))
            gpu = true;
        if (!std::strcmp(a, "xgl"))
            xgl = true;
        if (!std::strcmp(a, "-consumer"))
            multi++;
    }

    if ((gpu && !xgl) || multi > 1) {
        if (*consumer)
            mlt_consumer_close(*consumer);
        const char *service = gpu && !xgl ? "qglsl" : "multi";
        *consumer = mlt_factory_consumer(profile, service, nullptr);
        if (!*consumer) {
            std::fprintf(stderr, "Error: cannot create the consumer \"%s\".\n", service);
            return 2;
        }
        set_callback(*consumer);
        mlt_properties properties = MLT_CONSUMER_PROPERTIES(*consumer);
        mlt_properties known = mlt_repository_consumers(mlt_factory_repository());
        int n = 0;
        for (int i = 1; i < argc; i++) {
            if (std::strcmp(argv[i], "-consumer"))
                continue;
            if (i + 1 >= argc) {
                n++;
                continue;
            }
            mlt_properties sub = mlt_properties_new();
            char key[20];
            std::snprintf(key, sizeof(key), "%d", n++);
            mlt_properties_set_data(properties, key, sub, 0,
                                    reinterpret_cast<mlt_destructor>(mlt_properties_close), nullptr);
            std::string id = argv[i + 1];
            const size_t colon = id.find(':');
            if (colon != std::string::npos) {
                mlt_properties_set(sub, "target", id.c_str() + colon + 1);
                id.resize(colon);
            }
            mlt_properties_set(sub, "mlt_service", id.c_str());
            // The multi consumer makes its consumers only when it starts and
            // leaves out those it cannot make; a misspelled one is caught here.
            if (known && !mlt_properties_get_data(known, id.c_str(), nullptr)) {
                std::fprintf(stderr, "Error: cannot create the consumer \"%s\".\n", id.c_str());
                return 2;
            }
            parse_consumer_properties(sub, i + 2, argc, argv);
        }
        return 0;
    }

    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-consumer"))
            continue;
        if (*consumer)
            mlt_consumer_close(*consumer);
        *consumer = nullptr;
        std::string id = i + 1 < argc ? argv[i + 1] : "";
        const char *target = nullptr;
        std::string rest;
        const size_t colon = id.find(':');
        if (colon != std::string::npos) {
            rest = id.substr(colon + 1);
            target = rest.c_str();
            id.resize(colon);
        }
        *consumer = mlt_factory_consumer(profile, id.empty() ? nullptr : id.c_str(), target);
        if (!*consumer) {
            std::fprintf(stderr, "Error: cannot create the consumer \"%s\".\n", id.c_str());
            return 2;
        }
        set_callback(*consumer);
        parse_consumer_properties(MLT_CONSUMER_PROPERTIES(*consumer), i + 2, argc, argv);
    }
    return 0;
}

int dede_main(int argc, char **argv)
{
    install_signal(SIGSEGV, abnormal_exit_handler);
    install_signal(SIGILL, abnormal_exit_handler);
    install_signal(SIGABRT, abnormal_exit_handler);

    mlt_repository repo = nullptr;
    const char *repo_dir = nullptr;
    mlt_profile profile = nullptr;
    mlt_consumer consumer = nullptr;
    ProjectOutput project;
    const char *profile_name = nullptr;
    int progress = 0, silent = 0, use_getc = 0;
    bool consumer_given = false, set_locale = false;

    auto start_framework = [&] {
        if (!repo) {
            repo = mlt_factory_init(repo_dir);
            if (repo)
                register_dede_service(repo);
        }
        return repo != nullptr;
    };

    if (argc == 1) {
        if (!isatty(STDIN_FILENO))
            progress = 1;
    }
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "-setlocale"))
            set_locale = true;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(a, "-serialise")) {
            project.drop();
            if (next && std::strstr(next, ".dede")) {
                project.stream = std::fopen(next, "w");
                if (!project.stream) {
                    std::fprintf(stderr, "Error: cannot create the project file \"%s\": %s\n", next,
                                 std::strerror(errno));
                    return 1;
                }
                project.name = next;
                i++;
            } else if (!next || next[0] == '-') {
                project.stream = stdout;
            } else {
                // The edit's own parser takes the argument after this option
                // as its file name too, so it cannot be a clip: refuse it
                // rather than drop it from the edit unsaid.
                std::fprintf(stderr, "Error: the project file name \"%s\" does not contain \".dede\".\n", next);
                return 1;
            }
        } else if (!std::strcmp(a, "-profile")) {
            if (!start_framework()) {
                std::fprintf(stderr, "Error: the MLT framework could not start.\n");
                return 1;
            }
            if (next && next[0] != '-') {
                if (profile)
                    mlt_profile_close(profile);
                profile = mlt_profile_init(next);
                profile_name = next;
            }
            i++;
        } else if (!std::strcmp(a, "-progress")) {
            progress = 1;
        } else if (!std::strcmp(a, "-progress2")) {
            progress = 2;
        } else if (!std::strcmp(a, "-query")) {
            if (!start_framework()) {
                std::fprintf(stderr, "Error: the MLT framework could not start.\n");
                return 1;
            }
            query(repo, next);
            std::fflush(nullptr);
            return 0;
        } else if (!std::strcmp(a, "-silent")) {
            silent = 1;
        } else if (!std::strcmp(a, "-quiet")) {
            mlt_log_set_level(MLT_LOG_QUIET);
            silent = 1;
        } else if (!std::strcmp(a, "-verbose")) {
            mlt_log_set_level(MLT_LOG_VERBOSE);
        } else if (!std::strcmp(a, "-timings")) {
            mlt_log_set_level(MLT_LOG_TIMINGS);
        } else if (!std::strcmp(a, "-debug")) {
            mlt_log_set_level(MLT_LOG_DEBUG);
        } else if (!std::strcmp(a, "-loglevel")) {
            if (next) {
                switch (next[0]) {
                case 'd': mlt_log_set_level(MLT_LOG_DEBUG); break;
                case 'e': mlt_log_set_level(MLT_LOG_ERROR); break;
                case 'f': mlt_log_set_level(MLT_LOG_FATAL); break;
                case 'i': mlt_log_set_level(MLT_LOG_INFO); break;
                case 'p': mlt_log_set_level(MLT_LOG_PANIC); break;
                case 'q': mlt_log_set_level(MLT_LOG_QUIET); break;
                case 't': mlt_log_set_level(MLT_LOG_TIMINGS); break;
                case 'v': mlt_log_set_level(MLT_LOG_VERBOSE); break;
                case 'w': mlt_log_set_level(MLT_LOG_WARNING); break;
                default: break;
                }
                i++;
            }
        } else if (is_help(a)) {
            usage(argv[0]);
            std::fflush(nullptr);
            return 0;
        } else if (!std::strcmp(a, "-version") || !std::strcmp(a, "--version")) {
            show_version();
            std::fflush(nullptr);
            return 0;
        } else if (!std::strcmp(a, "-getc")) {
            use_getc = 1;
        } else if (!std::strcmp(a, "-repository")) {
            if (!repo) {
                if (!next)
                    break;
                if (next[0] != '-') {
                    repo_dir = next;
                    i++;
                }
            }
        } else if (!std::strcmp(a, "-consumer")) {
            consumer_given = true;
        }
    }

    if (!silent && !isatty(STDIN_FILENO) && !progress)
        progress = 1;

    if (!start_framework()) {
        std::fprintf(stderr, "Error: the MLT framework could not start.\n");
        return 1;
    }
    if (set_locale) {
        const char *lc_all = std::getenv("LC_ALL");
        std::setlocale(LC_ALL, lc_all ? lc_all : "");
    }

    // The profile: MLT_PROFILE wins over -profile; without either, the
    // default, left for the producer (or consumer) to set. A name that the
    // framework does not find would give the default too: refused.
    if (const char *env_profile = std::getenv("MLT_PROFILE")) {
        if (profile)
            mlt_profile_close(profile);
        profile = mlt_profile_init(nullptr);
        if (*env_profile && !profile_exists(env_profile)) {
            std::fprintf(stderr, "Error: cannot load the profile \"%s\" named by MLT_PROFILE.\n", env_profile);
            return 1;
        }
    } else if (profile_name && !profile_exists(profile_name)) {
        std::fprintf(stderr, "Error: cannot load the profile \"%s\".\n", profile_name);
        return 1;
    }
    if (!profile)
        profile = mlt_profile_init(nullptr);
    else
        profile->is_explicit = 1;
    if (!profile) {
        std::fprintf(stderr, "Error: no processing profile.\n");
        return 1;
    }

    mlt_profile backup = mlt_profile_clone(profile);
    switch (load_consumer(&consumer, profile, argc, argv)) {
    case 1:
        std::fflush(nullptr);
        return 0;
    case 2:
        return 1;
    default:
        break;
    }

    // The Qt module must set itself up on the main thread before any other
    // thread asks for it. Without a display it cannot, and making the filter
    // would only print the module's complaint.
    const char *service = consumer ? mlt_properties_get(MLT_CONSUMER_PROPERTIES(consumer), "mlt_service") : nullptr;
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (display && (!service || std::strcmp(service, "xml"))) {
        mlt_filter filter = mlt_factory_filter(profile, "qtcrop", nullptr);
        if (filter)
            mlt_filter_close(filter);
    }

    if (!profile->is_explicit
        && (profile->width != backup->width || profile->height != backup->height
            || profile->sample_aspect_num != backup->sample_aspect_num
            || profile->sample_aspect_den != backup->sample_aspect_den
            || profile->frame_rate_den != backup->frame_rate_den
            || profile->frame_rate_num != backup->frame_rate_num || profile->colorspace != backup->colorspace))
        profile->is_explicit = 1;

    if (argc > 1) {
        dede = build_edit(profile, &argv[1]);
        if (!dede)
            return 1;

        if ((!consumer && !profile->is_explicit) || (consumer && !backup->is_explicit)) {
            auto first = static_cast<mlt_producer>(
                mlt_properties_get_data(MLT_PRODUCER_PROPERTIES(dede), "first_producer", nullptr));
            if (first)
                mlt_profile_from_producer(profile, first);
            close_edit(dede);
            dede = build_edit(profile, &argv[1]);
            if (!dede)
                return 1;
        }
    }

    if (consumer && mlt_properties_get_double(MLT_CONSUMER_PROPERTIES(consumer), "scale") > 0) {
        const double scale = mlt_properties_get_double(MLT_CONSUMER_PROPERTIES(consumer), "scale");
        mlt_profile_close(backup);
        backup = mlt_profile_clone(profile);
        backup->width = static_cast<int>(backup->width * scale);
        backup->width -= backup->width % 2;
        backup->height = static_cast<int>(backup->height * scale);
        backup->height -= backup->height % 2;
        profile = backup;
    }

    if (load_consumer(&consumer, profile, argc, argv) == 2)
        return 1;

    if (argc > 1 && !project.stream && !consumer) {
        mlt_service own = dede ? mlt_service_consumer(MLT_PRODUCER_SERVICE(dede)) : nullptr;
        if (own && mlt_service_identify(own) == mlt_service_consumer_type) {
            consumer = reinterpret_cast<mlt_consumer>(own);
            mlt_properties_inc_ref(MLT_CONSUMER_PROPERTIES(consumer));
        } else {
            consumer = mlt_factory_consumer(profile, nullptr, nullptr);
            if (!consumer) {
                std::fprintf(stderr, "Error: cannot create the default consumer.\n");
                return 1;
            }
        }
        set_callback(consumer);
    }
    if (consumer && dede) {
        mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
        mlt_properties_set_data(properties, "transport_producer", dede, 0, nullptr, nullptr);
        mlt_properties_set_data(MLT_PRODUCER_PROPERTIES(dede), "transport_consumer", consumer, 0, nullptr, nullptr);
        if (progress)
            mlt_properties_set_int(properties, "progress", progress);
        if (silent)
            mlt_properties_set_int(properties, "silent", silent);
        if (use_getc)
            mlt_properties_set_int(properties, "dede_getc", use_getc);
    }

    int status = 0;
    if (argc == 1) {
        usage(argv[0]);
    } else if (!dede || mlt_producer_get_length(dede) < 1) {
        return 1;
    } else if (project.stream) {
        const bool to_file = project.stream != stdout;
        for (int i = 1; i < argc; i++) {
            if (!std::strcmp(argv[i], "-jack")) {
                if (consumer)
                    attach_jack(profile, consumer);
            } else if (!std::strcmp(argv[i], "-serialise")) {
                if (to_file && i + 1 < argc && std::strstr(argv[i + 1], ".dede"))
                    i++;
            } else {
                std::fprintf(project.stream, "%s\n", argv[i]);
            }
        }
        const char *name = project.name;
        if (!project.finish()) {
            std::fprintf(stderr, "Error: writing the project file \"%s\" failed.\n", name);
            return 1;
        }
        if (to_file)
            std::fprintf(stderr, "Project saved as %s.\n", name);
    } else {
        mlt_properties properties = MLT_CONSUMER_PROPERTIES(consumer);
        for (int i = 1; i < argc; i++)
            if (!std::strcmp(argv[i], "-jack"))
                attach_jack(profile, consumer);
        if (consumer_given) {
            auto group = static_cast<mlt_properties>(
                mlt_properties_get_data(MLT_PRODUCER_PROPERTIES(dede), "group", nullptr));
            if (group)
                mlt_properties_inherit(properties, group);
        }
        int in = mlt_properties_get_int(properties, "in");
        int out = mlt_properties_get_int(properties, "out");
        if (in > 0 || out > 0) {
            if (out == 0)
                out = mlt_producer_get_length(dede) - 1;
            mlt_producer_set_in_and_out(dede, in, out);
            mlt_producer_seek(dede, 0);
        }
        mlt_consumer_connect(consumer, MLT_PRODUCER_SERVICE(dede));
        mlt_events_listen(properties, consumer, "consumer-fatal-error", on_fatal_error);
        ConsumerRun consumer_run(consumer, mlt_producer_get_playtime(dede));
        if (mlt_consumer_start(consumer) != 0) {
            const char *service = mlt_properties_get(properties, "mlt_service");
            std::fprintf(stderr, "Error: the consumer \"%s\" could not start.\n", service ? service : "");
            mlt_properties_set_int(properties, "dede_error", 1);
        } else {
            run(dede, consumer, consumer_run);
            mlt_consumer_stop(consumer);
        }
        status = mlt_properties_get_int(properties, "dede_error");
    }

    if (consumer) {
        if (!status)
            status = mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer), "dede_error");
        mlt_consumer_connect(consumer, nullptr);
    }
    std::fflush(nullptr);
    return status;
}
