// The composer's command-line driver: options, listings, the profile, the
// producer built from the whole argument list by the framework's "dede"
// service, the consumer, project files and the run loop.
#pragma once

#include <SDL.h>
#include <framework/mlt.h>

#include <atomic>

// Runs the program; gives its exit status.
int dede_main(int argc, char **argv);

// Makes the framework's argument-list producer available as the service
// "dede" of the repository (once per repository).
void register_dede_service(mlt_repository repository);

// The framework's service that builds an edit from an argument list.
extern const char *const dede_service_target;

// Acts on one preview-window event: quit ends the run, key presses go to the
// transport, window size changes reach the sdl2 consumer.
void handle_window_event(mlt_producer producer, mlt_consumer consumer, const SDL_Event &event);

// A real-time consumer holds back its first frame until "prefill" frames (or
// "buffer" frames when prefill is unset or not below it) are queued. It learns
// that an edit shorter than that paused at its end only through a wake-up that
// a busy machine can lose, and then never starts. Lowers the consumer's
// prefill to the edit's frames when it asks for more; runs before the start.
void limit_prefill(mlt_consumer consumer, mlt_position frames);

// Readies a consumer for one run of an edit of `frames` frames, from before
// its start until after its stop: the consumer, and every consumer that it
// makes when it starts (those of the multi consumer), get limit_prefill and
// the avformat consumer's start guard (see driver.cpp); ended() tells whether
// the consumer has reported that its thread ended. Made on the main thread;
// the framework's threads call in through events.
class ConsumerRun {
public:
    ConsumerRun(mlt_consumer consumer, mlt_position frames);
    ~ConsumerRun();
    ConsumerRun(const ConsumerRun &) = delete;
    ConsumerRun &operator=(const ConsumerRun &) = delete;

    bool ended() const { return ended_.load(); }

private:
    static void on_consumer_made(mlt_properties, void *self, mlt_event_data data);
    static void on_consumer_stopped(mlt_properties, void *self, mlt_event_data);

    mlt_properties consumer_;
    mlt_properties factory_;
    const mlt_position frames_;
    std::atomic<bool> ended_{false};
};

// Builds the consumer(s) named by the "-consumer" options into *consumer.
// 0: go on; 1: the run must stop with status 0 (SDL1 consumer refused);
// 2: a consumer could not be made (a message was printed; status 1).
int load_consumer(mlt_consumer *consumer, mlt_profile profile, int argc, char **argv);
