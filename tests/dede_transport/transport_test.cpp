// transport_action and the JACK listeners on a real multitrack of color clips
// built by the "dede" service; the JACK filter is stood in for by a plain
// property set that records the events fired on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dede/driver.h"
#include "dede/transport.h"

namespace {

// The factory is set up and the "dede" service registered on the first call alone; later calls
// return the stored pointer. Every test passes through here in SetUp, because the service has to
// be registered before mlt_factory_producer can find it by name.
mlt_repository repository()
{
    static mlt_repository repo = [] {
        mlt_repository r = mlt_factory_init(nullptr);
        register_dede_service(r);
        return r;
    }();
    return repo;
}

// What the JACK filter was told, in order: "start", "stop", "seek N".
struct JackLog {
    // Kept in firing order, so a test can compare the whole list and thereby also rule out extra
    // events.
    std::vector<std::string> events;
};

// The second argument is the pointer given to mlt_events_listen, here the fixture's log_. The cast
// is valid only as long as add_jack passes a JackLog there.
void on_start(mlt_properties, void *log, mlt_event_data) { static_cast<JackLog *>(log)->events.push_back("start"); }
void on_stop(mlt_properties, void *log, mlt_event_data) { static_cast<JackLog *>(log)->events.push_back("stop"); }
void on_seek(mlt_properties, void *log, mlt_event_data data)
{
    // The event carries the target frame as an int, so a seek to frame 11 is logged as "seek 11".
    static_cast<JackLog *>(log)->events.push_back("seek " + std::to_string(mlt_event_data_to_int(data)));
}

// Values that stats_off took while a command ran.
void on_property(mlt_properties owner, void *values, mlt_event_data data)
{
    // The event data holds the name of the changed property, not its value. The value is read back
    // from the owner at once, so setting 1 and then 0 leaves {1, 0} in the vector.
    const char *name = mlt_event_data_to_string(data);
    if (name && std::string(name) == "stats_off")
        static_cast<std::vector<int> *>(values)->push_back(mlt_properties_get_int(owner, "stats_off"));
}

// An edit of two 100-frame color clips at 25 frames per second on one track,
// wired to an idle null consumer, with or without a stand-in JACK filter.
class Transport : public testing::Test {
protected:
    // A failed ASSERT leaves SetUp early with the remaining members still null, which is why
    // TearDown tests each pointer before closing it.
    void SetUp() override
    {
        ASSERT_TRUE(repository());
        profile_ = mlt_profile_init("atsc_720p_25");
        ASSERT_TRUE(profile_);
        // Each clip is followed by its own property. The out point is inclusive, so out=99 gives
        // frames 0 to 99, which is 100 frames. The null pointer ends the list.
        const char *args[] = {"color:red", "out=99", "color:blue", "out=99", nullptr};
        producer_ = mlt_factory_producer(profile_, "dede", args);
        ASSERT_TRUE(producer_);
        consumer_ = mlt_factory_consumer(profile_, "null", nullptr);
        ASSERT_TRUE(consumer_);
        // Producer and consumer point at each other through these two properties. No destructor is
        // given, so neither owns the other and TearDown closes each of them once.
        mlt_properties_set_data(MLT_PRODUCER_PROPERTIES(producer_), "transport_consumer", consumer_, 0, nullptr,
                                nullptr);
        mlt_properties_set_data(MLT_CONSUMER_PROPERTIES(consumer_), "transport_producer", producer_, 0, nullptr,
                                nullptr);
    }
    // The profile goes last because the producer and the consumer were both created with it.
    void TearDown() override
    {
        if (consumer_)
            mlt_consumer_close(consumer_);
        if (producer_)
            mlt_producer_close(producer_);
        if (jack_)
            mlt_properties_close(jack_);
        if (profile_)
            mlt_profile_close(profile_);
    }

    // Optional, and called before the keys whose events a test wants to see. The event table has
    // to exist before names are registered, and the names before anything listens. "jack-started"
    // and "jack-stopped" get no recorder here; the JackListeners test attaches the real listeners
    // to them.
    void add_jack()
    {
        jack_ = mlt_properties_new();
        mlt_events_init(jack_);
        for (const char *id : {"jack-start", "jack-stop", "jack-seek", "jack-started", "jack-stopped"})
            mlt_events_register(jack_, id);
        mlt_events_listen(jack_, &log_, "jack-start", on_start);
        mlt_events_listen(jack_, &log_, "jack-stop", on_stop);
        mlt_events_listen(jack_, &log_, "jack-seek", on_seek);
        mlt_properties_set_data(MLT_CONSUMER_PROPERTIES(consumer_), "jack_filter", jack_, 0, nullptr, nullptr);
    }

    // transport_action takes a writable string, so the literal is copied first; the copy lives
    // until the call has returned.
    void key(const char *text)
    {
        std::string copy = text;
        transport_action(producer_, copy.data());
    }
    // Seeks while paused and renders one frame, as a playing consumer would,
    // so that the tracks below the edit follow it.
    void seek_rendered(int frame)
    {
        // Speed 0 keeps the playhead from running on while the frame is fetched. The second seek
        // below sets the position again, so the key under test starts from exactly this frame.
        mlt_producer_set_speed(producer_, 0);
        mlt_producer_seek(producer_, frame);
        mlt_frame f = nullptr;
        mlt_service_get_frame(MLT_PRODUCER_SERVICE(producer_), &f, 0);
        if (f)
            mlt_frame_close(f);
        mlt_producer_seek(producer_, frame);
    }
    int position() const { return mlt_producer_position(producer_); }
    double speed() const { return mlt_producer_get_speed(producer_); }
    int refresh() const { return mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer_), "refresh"); }

    mlt_profile profile_ = nullptr;
    mlt_producer producer_ = nullptr;
    mlt_consumer consumer_ = nullptr;
    mlt_properties jack_ = nullptr;
    JackLog log_;
};

// Standard error written while fn runs.
template <class Fn> std::string capture_stderr(Fn fn)
{
    // The redirection works on descriptor 2, not on the stream. Flushing first sends older
    // buffered text to the real standard error, and flushing again after fn pushes its text into
    // the file before the descriptor is put back.
    std::fflush(stderr);
    char path[] = "/tmp/dede-stderr-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    // The file is reopened by path, which gives a read position at its start; it can be unlinked
    // only after this.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST_F(Transport, EditIsAMultitrackOfTwoHundredFrames)
{
    EXPECT_EQ(mlt_producer_get_length(producer_), 200);
    EXPECT_NE(mlt_properties_get_data(MLT_PRODUCER_PROPERTIES(producer_), "multitrack", nullptr), nullptr);
    EXPECT_STREQ(mlt_properties_get(MLT_PRODUCER_PROPERTIES(producer_), "mlt_service"), "dede");
}

// The speed is set to 3 before each key. No key in the table yields 3, so a key that did nothing
// would be noticed. Without a JACK filter the space key sets speed 1 directly.
TEST_F(Transport, SpeedKeys)
{
    const std::vector<std::pair<const char *, double>> cases = {
        {"1", -10}, {"2", -5}, {"3", -2}, {"4", -1}, {"5", 0}, {"6", 1}, {"7", 2}, {"8", 5}, {"9", 10}, {" ", 1},
    };
    for (const auto &[text, expected] : cases) {
        mlt_producer_set_speed(producer_, 3);
        key(text);
        EXPECT_EQ(speed(), expected) << "key '" << text << "'";
    }
}

TEST_F(Transport, MinuteBackFromFrameHundredIsClampedAndAnnouncedInRange)
{
    add_jack();
    mlt_producer_seek(producer_, 100);
    key("H");  // asks for 100 - 25 x 60 = -1400
    // The event has to carry the clamped frame 0, not the requested -1400.
    EXPECT_EQ(position(), 0);
    ASSERT_EQ(log_.events, std::vector<std::string>{"seek 0"});

    mlt_producer_seek(producer_, 100);
    log_.events.clear();
    key("L");  // asks for 1600, past the end of the edit
    // Any frame inside the edit is accepted here, but the announced frame must equal the one
    // reached.
    EXPECT_GE(position(), 0);
    EXPECT_LT(position(), 200);
    ASSERT_EQ(log_.events.size(), 1u);
    EXPECT_EQ(log_.events[0], "seek " + std::to_string(position()));
}

TEST_F(Transport, NextFrameWhilePlayingPausesThenSteps)
{
    add_jack();
    mlt_producer_seek(producer_, 10);
    mlt_producer_set_speed(producer_, 1);
    // The first press, made at speed 1, only pauses: the position remains 10 and JACK gets "stop".
    // The second, made at speed 0, steps to 11 and announces it without another "stop".
    key("l");
    EXPECT_EQ(speed(), 0);
    EXPECT_EQ(position(), 10);
    key("l");
    EXPECT_EQ(position(), 11);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"stop", "seek 11"}));
}

TEST_F(Transport, PreviousFrameAndRestart)
{
    add_jack();
    mlt_producer_seek(producer_, 10);
    mlt_producer_set_speed(producer_, 2);
    // Unlike "l", this key pauses and steps in a single press, from 10 to 9.
    key("h");
    EXPECT_EQ(speed(), 0);
    EXPECT_EQ(position(), 9);
    // Restarting goes to frame 0 and sets speed 1. JACK is told of the seek only, with no "start"
    // in the log.
    key("0");
    EXPECT_EQ(speed(), 1);
    EXPECT_EQ(position(), 0);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"stop", "seek 9", "seek 0"}));
}

TEST_F(Transport, ClipJumps)
{
    // From frame 30 in the first clip "j" goes to the next start, 100. From 130 "k" goes to the
    // start of the clip before, 0. From 150 "g" goes to the start of the current clip, 100.
    seek_rendered(30);
    key("j");
    EXPECT_EQ(position(), 100);
    seek_rendered(130);
    key("k");
    EXPECT_EQ(position(), 0);
    seek_rendered(150);
    key("g");
    EXPECT_EQ(position(), 100);
}

TEST_F(Transport, ClipListStopsAtTheFirstRepeatedStart)
{
    const std::string text = capture_stderr([&] { key("d"); });
    // Two clips give three lines: the starts 0 and 100, then 200, the end of the edit.
    EXPECT_EQ(text, "\n0: 0\n1: 100\n2: 200\n");
}

TEST_F(Transport, ClipListWithoutMultitrackPrintsNothing)
{
    // Storing null under the name makes the lookup come back empty. Even the leading newline of
    // the list must then be absent.
    mlt_properties_set_data(MLT_PRODUCER_PROPERTIES(producer_), "multitrack", nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(capture_stderr([&] { key("d"); }), "");
}

TEST_F(Transport, QuitSetsDoneAndStopsJack)
{
    add_jack();
    key("q");
    EXPECT_EQ(mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(producer_), "done"), 1);
    EXPECT_EQ(log_.events, std::vector<std::string>{"stop"});
    // Cleared by hand so that the next check shows "Q" setting it again, not a leftover from "q".
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(producer_), "done", 0);
    key("Q");
    EXPECT_EQ(mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(producer_), "done"), 1);
}

TEST_F(Transport, PlayWithJackWhilePausedOnlyStartsJack)
{
    add_jack();
    mlt_producer_set_speed(producer_, 0);
    key(" ");
    // With a JACK filter present the key leaves the speed at 0. Playback begins when
    // "jack-started" comes back, as JackListeners shows.
    EXPECT_EQ(speed(), 0);
    EXPECT_EQ(log_.events, std::vector<std::string>{"start"});
}

TEST_F(Transport, UnknownKeyRefreshesAndOtherTextsOnlyToggleStats)
{
    std::vector<int> stats;
    mlt_events_listen(MLT_PRODUCER_PROPERTIES(producer_), &stats, "property-changed",
                      on_property);
    mlt_producer_seek(producer_, 42);
    mlt_producer_set_speed(producer_, 1);

    // Neither text is a single key. Each must switch stats_off to 1 and back to 0 and leave
    // refresh, position and speed alone.
    for (const char *text : {"ab", ""}) {
        stats.clear();
        mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(consumer_), "refresh", 0);
        key(text);
        EXPECT_EQ(stats, (std::vector<int>{1, 0})) << "text '" << text << "'";
        EXPECT_EQ(refresh(), 0);
        EXPECT_EQ(position(), 42);
        EXPECT_EQ(speed(), 1);
    }
    // A single character without a command still asks the consumer for a refresh, but does not
    // move or pause the edit.
    key("z");
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(position(), 42);
    EXPECT_EQ(speed(), 1);
}

TEST_F(Transport, NoProducerDoesNothing)
{
    // "q" would write to the producer's properties, so the test passes if the null producer is
    // noticed before that.
    char text[] = "q";
    transport_action(nullptr, text);
}

TEST_F(Transport, JackListeners)
{
    add_jack();
    // Wired as the driver wires them: the consumer is the listener object.
    mlt_events_listen(jack_, consumer_, "jack-started", jack_started_listener);
    mlt_events_listen(jack_, consumer_, "jack-stopped", jack_stopped_listener);
    mlt_producer_set_speed(producer_, 0);
    // From speed 0 the listener seeks to the announced frame 50, sets speed 1 and asks for a
    // refresh.
    mlt_events_fire(jack_, "jack-started", mlt_event_data_from_int(50));
    EXPECT_EQ(speed(), 1);
    EXPECT_EQ(position(), 50);
    EXPECT_EQ(refresh(), 1);

    // Already moving: JACK is told to stop again.
    mlt_events_fire(jack_, "jack-started", mlt_event_data_from_int(70));
    // Frame 70 is ignored because the speed is already 1.
    EXPECT_EQ(position(), 50);
    EXPECT_EQ(log_.events, std::vector<std::string>{"stop"});

    // Stopping also takes over the frame JACK reports: speed 0 at frame 60.
    mlt_events_fire(jack_, "jack-stopped", mlt_event_data_from_int(60));
    EXPECT_EQ(speed(), 0);
    EXPECT_EQ(position(), 60);
}

// Window events: keys, shifted keys, quit and size changes.
TEST_F(Transport, WindowEvents)
{
    mlt_producer_seek(producer_, 100);
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = 'l';
    event.key.keysym.mod = KMOD_RSHIFT;  // "L": one minute on, clamped to the edit
    handle_window_event(producer_, consumer_, event);
    EXPECT_GT(position(), 100);

    mlt_producer_seek(producer_, 20);
    // SDL gives keys without a character codes far above 127, so F1 cannot be passed on as a
    // one-character text.
    event.key.keysym.sym = SDLK_F1;  // outside 1 to 127: ignored
    event.key.keysym.mod = 0;
    handle_window_event(producer_, consumer_, event);
    EXPECT_EQ(position(), 20);

    // The event is still a key press with no modifier, so only the symbol changes: 20 becomes 19.
    event.key.keysym.sym = 'h';
    handle_window_event(producer_, consumer_, event);
    EXPECT_EQ(position(), 19);

    SDL_Event resize{};
    resize.type = SDL_WINDOWEVENT;
    resize.window.event = SDL_WINDOWEVENT_RESIZED;
    resize.window.data1 = 640;
    resize.window.data2 = 360;
    handle_window_event(producer_, consumer_, resize);  // a null consumer: not copied
    EXPECT_EQ(mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer_), "window_width"), 0);
    // Renaming the service is enough to have the null consumer treated as one with a window, so
    // the test opens none. The size 640 x 360 is still in the event from above.
    mlt_properties_set(MLT_CONSUMER_PROPERTIES(consumer_), "mlt_service", "sdl2");
    resize.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    handle_window_event(producer_, consumer_, resize);
    EXPECT_EQ(mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer_), "window_width"), 640);
    EXPECT_EQ(mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer_), "window_height"), 360);

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    handle_window_event(producer_, consumer_, quit);
    EXPECT_EQ(mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(producer_), "done"), 1);
}

} // namespace
