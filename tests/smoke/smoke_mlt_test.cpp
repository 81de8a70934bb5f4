// The multitrack framework: a colour producer rendered through the avformat
// consumer into a file that the media libraries read back.
#include <gtest/gtest.h>

#include <framework/mlt.h>

#include "clikit/media_libs.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(SmokeMlt, ColourProducerRendersToFile)
{
    test_support::TempDir dir;
    const std::string path = dir.file("color.mkv");

    mlt_repository repo = mlt_factory_init(nullptr);
    ASSERT_NE(repo, nullptr);
    mlt_profile profile = mlt_profile_init("atsc_720p_25");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->frame_rate_num, 25) << "profiles missing: is the framework's data installed?";
    profile->width = 64;
    profile->height = 48;
    profile->display_aspect_num = 4;
    profile->display_aspect_den = 3;

    mlt_producer producer = mlt_factory_producer(profile, "color", "red");
    ASSERT_NE(producer, nullptr);
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(producer), "out", 9);

    mlt_consumer consumer = mlt_factory_consumer(profile, "avformat", path.c_str());
    ASSERT_NE(consumer, nullptr) << "no avformat consumer";
    mlt_properties cp = MLT_CONSUMER_PROPERTIES(consumer);
    mlt_properties_set(cp, "vcodec", "mpeg4");
    mlt_properties_set_int(cp, "an", 1);
    mlt_properties_set_int(cp, "terminate_on_pause", 1);
    mlt_properties_set_int(cp, "real_time", 0);
    ASSERT_EQ(mlt_consumer_connect(consumer, MLT_PRODUCER_SERVICE(producer)), 0);
    ASSERT_EQ(mlt_consumer_start(consumer), 0);
    for (int i = 0; i < 3000 && !mlt_consumer_is_stopped(consumer); i++) usleep(10000);
    EXPECT_TRUE(mlt_consumer_is_stopped(consumer));
    mlt_consumer_stop(consumer);
    mlt_consumer_close(consumer);
    mlt_producer_close(producer);
    mlt_profile_close(profile);

    // Read back while the framework is still loaded: its avformat module
    // registers the device formats, whose tables go away with the module.
    AVFormatContext *ic = nullptr;
    ASSERT_GE(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
    ASSERT_GE(ic->nb_streams, 1u);
    EXPECT_EQ(ic->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(ic->streams[0]->codecpar->width, 64);
    avformat_close_input(&ic);
    // The framework stays loaded until exit: closing it unloads the modules
    // that the media libraries' format tables still point into.
}

} // namespace
