// Building the composer's edit and its profile (see edit.h).
#include "dede/edit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dede/driver.h"

namespace {

enum class ServiceKind { producer, filter, transition };

// One thing that the edit's builder asked the factory for and did not get.
struct Failure {
    ServiceKind kind;
    std::string name;
    std::string input;  // the text handed to the service; empty when none
};

// Watches the factory while the edit is built. The factory fires a request
// and a done event around every service it makes, nested when one service
// makes others (the loader behind every clip, the normalising filters behind
// a chain); a done event without a service is a failure. Only the services
// that the argument-list producer asks for itself are the edit's: deeper ones
// belong to the services that asked for them, which choose among them.
class EditWatch {
public:
    EditWatch() : events_(mlt_factory_event_object())
    {
        listen<ServiceKind::producer>("producer");
        listen<ServiceKind::filter>("filter");
        listen<ServiceKind::transition>("transition");
    }
    EditWatch(const EditWatch &) = delete;
    EditWatch &operator=(const EditWatch &) = delete;
    ~EditWatch() { mlt_events_disconnect(events_, this); }

    const std::vector<Failure> &failures() const { return failures_; }
    // False when the watch could not keep up (memory ran out in a listener).
    bool complete() const { return complete_; }

private:
    template <ServiceKind K>
    void listen(const char *kind)
    {
        mlt_events_listen(events_, this, (std::string(kind) + "-create-request").c_str(), on_event<K, false>);
        mlt_events_listen(events_, this, (std::string(kind) + "-create-done").c_str(), on_event<K, true>);
    }

    template <ServiceKind K, bool Done>
    static void on_event(mlt_properties, void *watch, mlt_event_data data)
    {
        auto self = static_cast<EditWatch *>(watch);
        auto event = static_cast<const mlt_factory_event_data *>(mlt_event_data_to_object(data));
        if (!event)
            return;
        try {
            if (Done)
                self->done(K, event);
            else
                self->request(event);
        } catch (...) {
            // No exception leaves a framework callback.
            self->complete_ = false;
        }
    }

    void request(const mlt_factory_event_data *event)
    {
        const char *name = event->name ? event->name : "";
        if (builder_ < 0 && !std::strcmp(name, dede_service_target))
            builder_ = static_cast<int>(open_.size());
        open_.push_back(name);
    }

    void done(ServiceKind kind, const mlt_factory_event_data *event)
    {
        if (open_.empty())
            return;
        const int depth = static_cast<int>(open_.size()) - 1;
        open_.pop_back();
        if (depth == builder_) {
            builder_ = -1;
            return;
        }
        if (builder_ < 0 || depth != builder_ + 1)
            return;
        // The event carries the address of the factory's result.
        const bool made = event->service && *static_cast<void *const *>(event->service);
        if (!made) {
            const auto input = static_cast<const char *>(event->input);
            failures_.push_back({kind, event->name ? event->name : "", input ? input : ""});
        }
    }

    mlt_properties events_;
    std::vector<std::string> open_;  // names of the requests not done yet, outermost first
    int builder_ = -1;               // index in open_ of the argument-list producer's request
    std::vector<Failure> failures_;
    bool complete_ = true;
};

// The argument that named what failed, or null when no argument did (the
// builder's own choices, such as a chain's optional GPU filters). A clip
// reaches the factory as the loader's input; a service as its id, with the
// text after the first ":" as its input.
const char *named_by(const Failure &f, char **args)
{
    const std::string with_input = f.name + ":" + f.input;
    for (char **a = args; *a; a++) {
        if (f.kind == ServiceKind::producer && f.name == "loader" && f.input == *a)
            return *a;
        if ((f.input.empty() && f.name == *a) || (!f.input.empty() && with_input == *a))
            return *a;
    }
    return nullptr;
}

// The id of a "service:resource" clip when the repository has no producer of
// that name (a one-letter prefix is a drive, a slash makes it a path, and
// "scheme://" an address).
std::string unknown_producer(const char *clip)
{
    const char *colon = std::strchr(clip, ':');
    if (!colon || colon - clip < 2 || !std::strncmp(colon + 1, "//", 2))
        return {};
    std::string id(clip, colon);
    if (id.find_first_of("/\\") != std::string::npos)
        return {};
    mlt_properties producers = mlt_repository_producers(mlt_factory_repository());
    if (!producers || mlt_properties_get_data(producers, id.c_str(), nullptr))
        return {};
    return id;
}

void report(const Failure &f, const char *arg)
{
    switch (f.kind) {
    case ServiceKind::producer: {
        const std::string id = unknown_producer(arg);
        if (!id.empty())
            std::fprintf(stderr, "Error: cannot load the clip \"%s\": there is no producer \"%s\".\n", arg,
                         id.c_str());
        else
            std::fprintf(stderr, "Error: cannot load the clip \"%s\".\n", arg);
        break;
    }
    case ServiceKind::filter:
        std::fprintf(stderr, "Error: cannot create the filter \"%s\".\n", f.name.c_str());
        break;
    case ServiceKind::transition:
        std::fprintf(stderr, "Error: cannot create the transition \"%s\".\n", f.name.c_str());
        break;
    }
}

} // namespace

mlt_producer build_edit(mlt_profile profile, char **args)
{
    bool failed = false;
    mlt_producer edit = nullptr;
    {
        EditWatch watch;
        edit = mlt_factory_producer(profile, "dede", args);
        if (!watch.complete()) {
            std::fprintf(stderr, "Error: out of memory while building the edit.\n");
            failed = true;
        }
        for (const Failure &f : watch.failures()) {
            if (const char *arg = named_by(f, args)) {
                report(f, arg);
                failed = true;
            }
        }
    }
    if (failed && edit) {
        close_edit(edit);
        edit = nullptr;
    }
    return edit;
}

void close_edit(mlt_producer edit)
{
    auto own = reinterpret_cast<mlt_consumer>(mlt_service_consumer(MLT_PRODUCER_SERVICE(edit)));
    if (own)
        mlt_consumer_connect(own, nullptr);
    mlt_producer_close(edit);
}

bool profile_exists(const char *name)
{
    mlt_properties profiles = mlt_profile_list();
    bool found = profiles && mlt_properties_get_data(profiles, name, nullptr);
    if (profiles)
        mlt_properties_close(profiles);
    if (!found) {
        // A profile file; only an existing one, so that the framework does not
        // print its complaint about a missing file a second time.
        if (FILE *file = std::fopen(name, "r")) {
            std::fclose(file);
            mlt_profile loaded = mlt_profile_load_file(name);
            found = loaded != nullptr;
            if (loaded)
                mlt_profile_close(loaded);
        }
    }
    return found;
}
