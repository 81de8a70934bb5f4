// Transport keys and the JACK listeners (see transport.h).
#include "dede/transport.h"

#include <cstdio>
#include <cstring>

namespace {

// Does nothing without a JACK filter, so the key commands can call it unconditionally.
void fire(mlt_properties jack, const char *id)
{
    if (jack)
        mlt_events_fire(jack, id, mlt_event_data_none());
}

// Tells JACK where the producer stands after a seek. The producer's own
// position is announced, as the framework has clamped it to the edit: JACK
// takes unsigned frame numbers and must never see the negative target of a
// jump past the start.
void announce(mlt_properties jack, mlt_producer producer)
{
    // Reads the position back from the producer, so it has to be called after the seek, not
    // before.
    if (jack)
        mlt_events_fire(jack, "jack-seek", mlt_event_data_from_int(mlt_producer_position(producer)));
}

// Drops the frames the consumer has queued, which would otherwise still be shown from the old
// position after a seek or a change of speed.
void purge(mlt_consumer consumer)
{
    if (consumer)
        mlt_consumer_purge(consumer);
}

// Jumps by clips relative to the current one: index 1 is the next clip, -1 the one before. The
// target is worked out before anything moves, and JACK is told last. The caller checks that
// multitrack is not null.
void seek_to_clip(mlt_producer producer, mlt_consumer consumer, mlt_properties jack,
                  mlt_multitrack multitrack, int index)
{
    const mlt_position position = mlt_multitrack_clip(multitrack, mlt_whence_relative_current, index);
    purge(consumer);
    mlt_producer_seek(producer, position);
    announce(jack, producer);
}

// Carries out one key. position is where the producer stood before the key acted, and the single
// steps and minute jumps count from it. consumer, jack and multitrack may each be null; the clip
// keys then do nothing without a multitrack. Unknown keys are ignored.
void one_key(mlt_producer producer, mlt_consumer consumer, mlt_properties jack,
             mlt_multitrack multitrack, mlt_position position, char key)
{
    mlt_properties properties = MLT_PRODUCER_PROPERTIES(producer);
    switch (key) {
    case 'q':
    case 'Q':
        // Quitting only marks the producer as done; nothing is closed here.
        mlt_properties_set_int(properties, "done", 1);
        fire(jack, "jack-stop");
        break;
    case '0':
        mlt_producer_set_speed(producer, 1);
        mlt_producer_seek(producer, 0);
        purge(consumer);
        announce(jack, producer);
        break;
    case '1':
        mlt_producer_set_speed(producer, -10);
        break;
    case '2':
        mlt_producer_set_speed(producer, -5);
        break;
    case '3':
        mlt_producer_set_speed(producer, -2);
        break;
    case '4':
        mlt_producer_set_speed(producer, -1);
        break;
    case '5':
        mlt_producer_set_speed(producer, 0);
        purge(consumer);
        // The producer runs ahead of the screen while frames are queued, so a pause goes back to
        // the frame after the one last shown: with the consumer at 100 and the producer at 120, it
        // lands on 101.
        if (consumer)
            mlt_producer_seek(producer, mlt_consumer_position(consumer) + 1);
        fire(jack, "jack-stop");
        break;
    // Setting the speed here for a paused edit under JACK would make on_jack_started find it
    // already running and answer with a stop. The speed is therefore left at 0, and that listener
    // sets it to 1 once JACK has started.
    case '6':
    case ' ':
        // With JACK, a paused edit is started by JACK itself.
        if (!jack || mlt_producer_get_speed(producer) != 0)
            mlt_producer_set_speed(producer, 1);
        purge(consumer);
        fire(jack, "jack-start");
        break;
    case '7':
        mlt_producer_set_speed(producer, 2);
        break;
    case '8':
        mlt_producer_set_speed(producer, 5);
        break;
    case '9':
        mlt_producer_set_speed(producer, 10);
        break;
    case 'd':
        if (multitrack) {
            std::fprintf(stderr, "\n");
            mlt_position last = -1;
            // There is no clip count to stop at: the list ends at the first start equal to the one
            // before. Starts of 0, 50 and 50 print two lines. The initial -1 keeps a first clip at
            // frame 0 from ending it at once.
            for (int i = 0;; i++) {
                const mlt_position start = mlt_multitrack_clip(multitrack, mlt_whence_relative_start, i);
                if (start == last)
                    break;
                std::fprintf(stderr, "%d: %d\n", i, static_cast<int>(start));
                last = start;
            }
        }
        break;
    case 'g':
        if (multitrack) {
            const mlt_position start = mlt_multitrack_clip(multitrack, mlt_whence_relative_current, 0);
            mlt_producer_seek(producer, start);
            purge(consumer);
            announce(jack, producer);
        }
        break;
    case 'H':
    case 'L': {
        purge(consumer);
        // A minute in frames, kept as a double because the rate may be fractional; the cast drops
        // the fraction of the target. At 25 frames per second it is 1500, so H at frame 2000 goes
        // to 500. The speed stays as it was.
        const double minute = mlt_producer_get_fps(producer) * 60;
        const auto target = static_cast<mlt_position>(key == 'H' ? position - minute : position + minute);
        mlt_producer_seek(producer, target);
        announce(jack, producer);
        break;
    }
    // Steps back one frame and always leaves the edit paused, even when it was playing.
    case 'h':
        mlt_producer_set_speed(producer, 0);
        purge(consumer);
        mlt_producer_seek(producer, position - 1);
        fire(jack, "jack-stop");
        announce(jack, producer);
        break;
    case 'j':
        if (multitrack)
            seek_to_clip(producer, consumer, jack, multitrack, 1);
        break;
    case 'k':
        if (multitrack)
            seek_to_clip(producer, consumer, jack, multitrack, -1);
        break;
    case 'l':
        purge(consumer);
        // The first press during play only pauses; a step forward needs the edit to be standing
        // still, so it takes a second press.
        if (mlt_producer_get_speed(producer) != 0) {
            mlt_producer_set_speed(producer, 0);
            fire(jack, "jack-stop");
        } else {
            mlt_producer_seek(producer, position + 1);
            announce(jack, producer);
        }
        break;
    default:
        break;
    }
}

} // namespace

void transport_action(mlt_producer producer, char *text)
{
    // Every command needs the producer: the consumer, the multitrack and the
    // JACK filter are all reached through it.
    if (!producer)
        return;
    mlt_properties properties = MLT_PRODUCER_PROPERTIES(producer);
    auto multitrack = static_cast<mlt_multitrack>(mlt_properties_get_data(properties, "multitrack", nullptr));
    auto consumer = static_cast<mlt_consumer>(mlt_properties_get_data(properties, "transport_consumer", nullptr));
    // The JACK filter is stored on the consumer, so without a consumer there is no JACK either.
    auto jack = consumer ? static_cast<mlt_properties>(mlt_properties_get_data(
                               MLT_CONSUMER_PROPERTIES(consumer), "jack_filter", nullptr))
                         : nullptr;
    const mlt_position position = mlt_producer_position(producer);

    // Held at 1 while the key is carried out and put back to 0 on the way out, whatever the text
    // was.
    mlt_properties_set_int(properties, "stats_off", 1);
    if (text && std::strlen(text) == 1) {
        one_key(producer, consumer, jack, multitrack, position, text[0]);
        // A paused consumer would otherwise keep showing the old picture after a seek.
        if (consumer)
            mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(consumer), "refresh", 1);
    }
    mlt_properties_set_int(properties, "stats_off", 0);
}

namespace {

// JACK moved: the producer follows it to the event's position at the speed.
void follow_jack(mlt_consumer consumer, mlt_producer producer, double speed, mlt_event_data data)
{
    // The position came from JACK, so no jack-seek is fired back. The purge comes before the seek
    // so that frames queued from the old position go first, and the refresh shows the new frame
    // even at speed 0.
    mlt_producer_set_speed(producer, speed);
    mlt_consumer_purge(consumer);
    mlt_producer_seek(producer, mlt_event_data_to_int(data));
    mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(consumer), "refresh", 1);
}

// The way back from the consumer to the producer, since the JACK listeners are handed only the
// consumer. Null when the property is not set, which both listeners check.
mlt_producer transport_producer(mlt_consumer consumer)
{
    return static_cast<mlt_producer>(
        mlt_properties_get_data(MLT_CONSUMER_PROPERTIES(consumer), "transport_producer", nullptr));
}

} // namespace

void on_jack_started(mlt_properties, mlt_consumer consumer, mlt_event_data data)
{
    mlt_producer producer = transport_producer(consumer);
    if (!producer)
        return;
    // An edit that is already playing is left where it is, and JACK is asked to stop; only a
    // paused edit follows the start.
    if (mlt_producer_get_speed(producer) != 0) {
        fire(static_cast<mlt_properties>(
                 mlt_properties_get_data(MLT_CONSUMER_PROPERTIES(consumer), "jack_filter", nullptr)),
             "jack-stop");
        return;
    }
    follow_jack(consumer, producer, 1, data);
}

void on_jack_stopped(mlt_properties, mlt_consumer consumer, mlt_event_data data)
{
    // Unlike a start, a stop is followed at any speed: the producer is paused and moved to the
    // frame JACK reports.
    mlt_producer producer = transport_producer(consumer);
    if (producer)
        follow_jack(consumer, producer, 0, data);
}

// The framework passes the listener object as an untyped pointer, so it must be registered as the
// consumer itself for this cast to hold. The lambda captures nothing, which lets it convert to the
// plain function pointer type.
const mlt_listener jack_started_listener = [](mlt_properties owner, void *consumer, mlt_event_data data) {
    on_jack_started(owner, static_cast<mlt_consumer>(consumer), data);
};
const mlt_listener jack_stopped_listener = [](mlt_properties owner, void *consumer, mlt_event_data data) {
    on_jack_stopped(owner, static_cast<mlt_consumer>(consumer), data);
};
