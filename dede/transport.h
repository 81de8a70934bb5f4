// The composer's tape transport: one key press steers the edit that is
// playing (speeds, pause, frame steps, minute jumps, clip jumps, restart,
// quit), and two listeners follow JACK transport when the "jackrack" filter
// is attached. Everything lives in framework properties; nothing is locked
// (keys run on the main thread, the framework's windows and the JACK filter
// call in from their own threads).
#pragma once

#include <framework/mlt.h>

// Performs one transport command. text is one character; any other length
// only toggles the producer's stats_off. producer may be null.
void transport_action(mlt_producer producer, char *text);

// Listeners of "jack-started" and "jack-stopped" on the JACK filter, with the
// consumer as listener object; the event data holds a frame position.
void on_jack_started(mlt_properties owner, mlt_consumer consumer, mlt_event_data data);
void on_jack_stopped(mlt_properties owner, mlt_consumer consumer, mlt_event_data data);

// The two listeners in the framework's listener type, for mlt_events_listen.
extern const mlt_listener jack_started_listener;
extern const mlt_listener jack_stopped_listener;
