// The help topics and listings against the libraries' own registries.
#include "clikit/opt_common.h"
#include "test_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    av_log_set_callback(av_log_default_callback);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string run_handler(OptionHandler h, const char *arg = nullptr)
{
    return capture_stdout([&] { EXPECT_EQ(h(nullptr, "x", arg), 0); });
}

std::string help(const char *topic)
{
    return run_handler(print_help_topic, topic);
}

// The line of a listing whose name column (after the flag column) is name.
std::string entry(const std::vector<std::string> &lines, size_t name_col, const std::string &name)
{
    for (const auto &l : lines)
        if (l.size() > name_col && l.compare(name_col, name.size() + 1, name + " ") == 0)
            return l;
    return "";
}

std::string padded(const std::string &s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

bool is_device(const AVClass *c)
{
    return c && (AV_IS_INPUT_DEVICE(c->category) || AV_IS_OUTPUT_DEVICE(c->category));
}

// ---------------------------------------------------------------------------

TEST(FormatListings, MergedByNameWithFlagColumns)
{
    std::set<std::string> muxers, demuxers, devices;
    void *it = nullptr;
    while (const AVOutputFormat *f = av_muxer_iterate(&it)) {
        muxers.insert(f->name);
        if (is_device(f->priv_class))
            devices.insert(f->name);
    }
    it = nullptr;
    while (const AVInputFormat *f = av_demuxer_iterate(&it)) {
        demuxers.insert(f->name);
        if (is_device(f->priv_class))
            devices.insert(f->name);
    }
    std::set<std::string> all = muxers;
    all.insert(demuxers.begin(), demuxers.end());

    struct Case {
        OptionHandler handler;
        const char *title;
        const std::set<std::string> *names;
    };
    const Case cases[] = {
        {list_formats, "Formats:", &all},
        {list_muxers, "Formats:", &muxers},
        {list_demuxers, "Formats:", &demuxers},
    };
    for (const auto &c : cases) {
        auto lines = lines_of(run_handler(c.handler));
        ASSERT_GT(lines.size(), 5u);
        EXPECT_EQ(lines[0], c.title);
        EXPECT_EQ(lines[1], " D.. = Demuxing supported");
        EXPECT_EQ(lines[2], " .E. = Muxing supported");
        EXPECT_EQ(lines[3], " ..d = Is a device");
        EXPECT_EQ(lines[4], " ---");
        EXPECT_EQ(lines.size() - 5, c.names->size());
        std::string prev;
        for (size_t i = 5; i < lines.size(); i++) {
            std::string name = lines[i].substr(5, lines[i].find(' ', 5) - 5);
            EXPECT_GT(name, prev) << "order at " << lines[i];
            EXPECT_TRUE(c.names->count(name)) << lines[i];
            prev = name;
        }
    }
    auto lines = lines_of(run_handler(list_formats));
    // Demuxer only, muxer only, both, a device.
    EXPECT_EQ(entry(lines, 5, "3dostr").substr(0, 5), " D   ");
    EXPECT_EQ(entry(lines, 5, "3g2").substr(0, 5), "  E  ");
    EXPECT_EQ(entry(lines, 5, "wav"), " DE  " + padded("wav", 15) + " " +
                                          av_find_input_format("wav")->long_name);
    EXPECT_EQ(entry(lines, 5, "alsa").substr(0, 5), " DEd ");
    EXPECT_EQ(entry(lines, 5, "wav").size(), entry(lines_of(run_handler(list_muxers)), 5, "wav").size());
    EXPECT_EQ(entry(lines_of(run_handler(list_muxers)), 5, "wav").substr(0, 5), "  E  ");
    EXPECT_EQ(entry(lines_of(run_handler(list_demuxers)), 5, "3g2"), "");

    auto dev = lines_of(run_handler(list_devices));
    ASSERT_GT(dev.size(), 4u);
    EXPECT_EQ(dev[0], "Devices:");
    EXPECT_EQ(dev[1], " D. = Demuxing supported");
    EXPECT_EQ(dev[2], " .E = Muxing supported");
    EXPECT_EQ(dev[3], " ---");
    EXPECT_EQ(dev.size() - 4, devices.size());
    EXPECT_EQ(entry(dev, 4, "alsa").substr(0, 4), " DE ");
    EXPECT_EQ(entry(dev, 4, "wav"), "");
}

TEST(CodecListings, SortedDescriptorsWithPropertiesAndNames)
{
    auto lines = lines_of(run_handler(list_codecs));
    ASSERT_GT(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Codecs:");
    EXPECT_EQ(lines[11], " -------");
    int expected = 0;
    for (const AVCodecDescriptor *d = nullptr; (d = avcodec_descriptor_next(d));)
        if (!std::strstr(d->name, "_deprecated"))
            expected++;
    EXPECT_EQ(static_cast<int>(lines.size()) - 12, expected);

    // Ascending media type, then name.
    const char *order = "VADST";
    int prev_type = -1;
    std::string prev_name;
    for (size_t i = 12; i < lines.size(); i++) {
        const char *p = std::strchr(order, lines[i][3]);
        ASSERT_TRUE(p) << lines[i];
        int type = static_cast<int>(p - order);
        std::string name = lines[i].substr(8, lines[i].find(' ', 8) - 8);
        if (type == prev_type)
            EXPECT_LT(prev_name, name) << lines[i];
        else
            EXPECT_GT(type, prev_type) << lines[i];
        prev_type = type;
        prev_name = name;
    }
    // A codec whose decoders are named otherwise lists them; flac does not.
    std::string aac = entry(lines, 8, "aac");
    EXPECT_EQ(aac.substr(0, 8), " DEA.L. ");
    EXPECT_NE(aac.find(" (decoders: aac aac_fixed)"), std::string::npos) << aac;
    EXPECT_EQ(entry(lines, 8, "flac"),
              " DEAI.S " + padded("flac", 20) + " " + avcodec_descriptor_get_by_name("flac")->long_name);
}

TEST(CodecListings, DecodersAndEncodersWithCapabilityLetters)
{
    for (bool enc : {false, true}) {
        auto lines = lines_of(run_handler(enc ? list_encoders : list_decoders));
        ASSERT_GT(lines.size(), 10u);
        EXPECT_EQ(lines[0], enc ? "Encoders:" : "Decoders:");
        EXPECT_EQ(lines[9], " ------");
        int count = 0;
        void *it = nullptr;
        while (const AVCodec *c = av_codec_iterate(&it))
            count += enc ? av_codec_is_encoder(c) : av_codec_is_decoder(c);
        EXPECT_EQ(static_cast<int>(lines.size()) - 10, count);
    }
    auto lines = lines_of(run_handler(list_encoders));
    // a64multi implements the codec a64_multi: named after it.
    std::string a64 = entry(lines, 8, "a64multi");
    EXPECT_NE(a64.find(" (codec a64_multi)"), std::string::npos) << a64;
    const AVCodec *c = avcodec_find_encoder_by_name("mjpeg");
    ASSERT_TRUE(c);
    std::string flags = " V";
    flags += (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.';
    flags += (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.';
    flags += (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.';
    flags += (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.';
    flags += (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.';
    EXPECT_EQ(entry(lines, 8, "mjpeg"), flags + " " + padded("mjpeg", 20) + " " + c->long_name);
    EXPECT_EQ(entry(lines, 8, "mjpeg").find("(codec"), std::string::npos);
}

TEST(OtherListings, HeadersEntriesAndCounts)
{
    auto pix = lines_of(run_handler(list_pix_fmts));
    ASSERT_GT(pix.size(), 8u);
    EXPECT_EQ(pix[6], "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS");
    EXPECT_EQ(pix[7], "-----");
    int n = 0;
    for (const AVPixFmtDescriptor *d = nullptr; (d = av_pix_fmt_desc_next(d));)
        n++;
    EXPECT_EQ(static_cast<int>(pix.size()) - 8, n);
    EXPECT_EQ(entry(pix, 6, "yuv420p"), "IO... yuv420p                3             12      8-8-8");
    EXPECT_EQ(entry(pix, 6, "pal8").substr(3, 1), "P");
    EXPECT_EQ(entry(pix, 6, "monob").substr(4, 1), "B");
    EXPECT_EQ(entry(pix, 6, "vaapi").substr(2, 1), "H");

    auto filters = lines_of(run_handler(list_filters));
    ASSERT_GT(filters.size(), 8u);
    EXPECT_EQ(filters[0], "Filters:");
    EXPECT_EQ(filters[7], "  ------");
    n = 0;
    void *it = nullptr;
    while (av_filter_iterate(&it))
        n++;
    EXPECT_EQ(static_cast<int>(filters.size()) - 8, n);
    for (const char *name : {"amix", "anullsrc", "anullsink", "scale", "overlay"}) {
        const AVFilter *f = avfilter_get_by_name(name);
        ASSERT_TRUE(f);
        std::string pads = !std::strcmp(name, "amix")        ? "N->A"
                           : !std::strcmp(name, "anullsrc")  ? "|->A"
                           : !std::strcmp(name, "anullsink") ? "A->|"
                           : !std::strcmp(name, "scale")     ? "V->V"
                                                             : "VV->V";
        std::string flags;
        flags += (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.';
        flags += (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.';
        EXPECT_EQ(entry(filters, 4, name),
                  " " + flags + " " + padded(name, 17) + " " + padded(pads, 10) + " " + f->description);
    }

    auto layouts = run_handler(list_layouts);
    EXPECT_EQ(layouts.rfind("Individual channels:\nNAME           DESCRIPTION\nFL             front left\n", 0), 0u);
    EXPECT_NE(layouts.find("\nStandard channel layouts:\nNAME           DECOMPOSITION\n"), std::string::npos);
    EXPECT_NE(layouts.find("\nstereo         FL+FR\n"), std::string::npos);
    EXPECT_NE(layouts.find("\n5.1(side)      FL+FR+FC+LFE+SL+SR\n"), std::string::npos);
    EXPECT_EQ(layouts.find("USR"), std::string::npos);
    n = 0;
    it = nullptr;
    while (av_channel_layout_standard(&it))
        n++;
    auto ll = lines_of(layouts);
    size_t std_start = 0;
    while (std_start < ll.size() && ll[std_start] != "Standard channel layouts:")
        std_start++;
    EXPECT_EQ(static_cast<int>(ll.size() - std_start - 2), n);

    auto sfmts = lines_of(run_handler(list_sample_fmts));
    char buf[64];
    ASSERT_GT(sfmts.size(), 2u);
    EXPECT_EQ(sfmts[0], av_get_sample_fmt_string(buf, sizeof(buf), static_cast<AVSampleFormat>(-1)));
    EXPECT_EQ(sfmts[1], av_get_sample_fmt_string(buf, sizeof(buf), AV_SAMPLE_FMT_U8));
    n = 0;
    while (av_get_sample_fmt_name(static_cast<AVSampleFormat>(n)))
        n++;
    EXPECT_EQ(static_cast<int>(sfmts.size()) - 1, n);

    auto disp = lines_of(run_handler(list_dispositions));
    ASSERT_FALSE(disp.empty());
    EXPECT_EQ(disp[0], "default");
    EXPECT_NE(std::find(disp.begin(), disp.end(), "attached_pic"), disp.end());

    auto colors = lines_of(run_handler(list_colors));
    ASSERT_GT(colors.size(), 2u);
    EXPECT_EQ(colors[0], padded("name", 32) + " #RRGGBB");
    EXPECT_EQ(colors[1], padded("AliceBlue", 32) + " #f0f8ff");
    n = 0;
    const uint8_t *rgb;
    while (av_get_known_color_name(n, &rgb))
        n++;
    EXPECT_EQ(static_cast<int>(colors.size()) - 1, n);

    auto protos = lines_of(run_handler(list_protocols));
    ASSERT_GT(protos.size(), 3u);
    EXPECT_EQ(protos[0], "Supported file protocols:");
    EXPECT_EQ(protos[1], "Input:");
    auto out_at = std::find(protos.begin(), protos.end(), "Output:");
    ASSERT_NE(out_at, protos.end());
    EXPECT_NE(std::find(protos.begin(), out_at, "  file"), out_at);
    EXPECT_NE(std::find(out_at, protos.end(), "  file"), protos.end());

    auto bsfs = run_handler(list_bsfs);
    EXPECT_EQ(bsfs.rfind("Bitstream filters:\n", 0), 0u);
    EXPECT_NE(bsfs.find("\nh264_mp4toannexb\n"), std::string::npos);
    EXPECT_EQ(bsfs.substr(bsfs.size() - 2), "\n\n");
    n = 0;
    it = nullptr;
    while (av_bsf_iterate(&it))
        n++;
    EXPECT_EQ(static_cast<int>(lines_of(bsfs).size()) - 2, n);
}

// ---------------------------------------------------------------------------

TEST(HelpTopics, ReachTheToolForUnknownTopics)
{
    struct Case {
        const char *arg, *want;
    };
    const Case cases[] = {
        {nullptr, "|(null)"}, {"", "|(null)"}, {"long", "long|(null)"}, {"full", "full|(null)"},
        {"type=name", "type|name"}, {"x=", "x|"},
    };
    for (const auto &c : cases) {
        test_support::last_tool_help.clear();
        help(c.arg);
        EXPECT_EQ(test_support::last_tool_help, c.want) << (c.arg ? c.arg : "(null)");
    }
}

TEST(HelpTopics, MessagesForMissingAndUnknownNames)
{
    // The help handler sends the log to standard output, messages included.
    struct Case {
        const char *arg, *want;
    };
    const Case cases[] = {
        {"decoder", "No codec name specified.\n"},
        {"encoder=nosuch", "Codec 'nosuch' is not recognized by Vidra.\n"},
        {"encoder=4xm", "Codec '4xm' is known to Vidra, but no encoders for it are available. Vidra "
                        "might need to be recompiled with additional external libraries.\n"},
        {"demuxer", "Unknown format ''.\n"},
        {"demuxer=nosuch", "Unknown format 'nosuch'.\n"},
        {"muxer=nosuch", "Unknown format 'nosuch'.\n"},
        {"protocol", "No protocol name specified.\n"},
        {"protocol=nosuch", "Unknown protocol 'nosuch'.\n"},
        {"filter", "No filter name specified.\n"},
        {"filter=nosuch", "Unknown filter 'nosuch'.\n"},
        {"bsf", "No bitstream filter name specified.\n"},
        {"bsf=nosuch", "Unknown bit stream filter 'nosuch'.\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(help(c.arg), c.want) << c.arg;
}

TEST(HelpTopics, CodecFormatFilterBsfAndProtocolPages)
{
    std::string flac = help("encoder=flac");
    EXPECT_EQ(flac.rfind(std::string("Encoder flac [") + avcodec_find_encoder_by_name("flac")->long_name +
                             "]:\n    General capabilities: ",
                         0),
              0u)
        << flac;
    EXPECT_NE(flac.find("\n    Threading capabilities: "), std::string::npos);
    EXPECT_NE(flac.find("\n    Supported sample formats: s16 s32\n"), std::string::npos) << flac;
    EXPECT_NE(flac.find("FLAC encoder AVOptions:"), std::string::npos);

    // A descriptor name with several decoders prints every one of them.
    std::string aac = help("decoder=aac");
    EXPECT_EQ(aac.rfind("Decoder aac [", 0), 0u);
    std::string mjpeg = help("encoder=mjpeg");
    EXPECT_NE(mjpeg.find("\n    Supported pixel formats: yuvj420p"), std::string::npos) << mjpeg;

    const AVOutputFormat *mkv = av_guess_format("matroska", nullptr, nullptr);
    std::string muxer = help("muxer=matroska");
    std::string want = std::string("Muxer matroska [") + mkv->long_name + "]:\n" +
                       "    Common extensions: " + mkv->extensions + ".\n" + "    Mime type: " +
                       mkv->mime_type + ".\n" + "    Default video codec: " +
                       avcodec_descriptor_get(mkv->video_codec)->name + ".\n" +
                       "    Default audio codec: " + avcodec_descriptor_get(mkv->audio_codec)->name +
                       ".\n" + "    Default subtitle codec: " +
                       avcodec_descriptor_get(mkv->subtitle_codec)->name + ".\n";
    EXPECT_EQ(muxer.rfind(want, 0), 0u) << muxer;
    EXPECT_NE(muxer.find("matroska/webm muxer AVOptions:"), std::string::npos);

    std::string wav = help("demuxer=wav");
    EXPECT_EQ(wav.rfind(std::string("Demuxer wav [") + av_find_input_format("wav")->long_name + "]:\n", 0), 0u);
    EXPECT_NE(wav.find("WAV demuxer AVOptions:"), std::string::npos) << wav;

    std::string scale = help("filter=scale");
    EXPECT_EQ(scale.rfind(std::string("Filter scale\n  ") + avfilter_get_by_name("scale")->description +
                              "\n",
                          0),
              0u);
    EXPECT_NE(scale.find("    Inputs:\n       #0: default (video)\n"), std::string::npos) << scale;
    EXPECT_NE(scale.find("    Outputs:\n       #0: default (video)\n"), std::string::npos);
    EXPECT_NE(scale.find("scale AVOptions:"), std::string::npos);
    EXPECT_NE(help("filter=amix").find("    Inputs:\n        dynamic (depending on the options)\n"),
              std::string::npos);
    EXPECT_NE(help("filter=anullsrc").find("    Inputs:\n        none (source filter)\n    Outputs:\n"),
              std::string::npos);
    EXPECT_NE(help("filter=anullsink").find("    Outputs:\n        none (sink filter)\n"),
              std::string::npos);
    EXPECT_NE(help("filter=volume").find("This filter has support for timeline through the 'enable' option.\n"),
              std::string::npos);

    EXPECT_EQ(help("bsf=h264_mp4toannexb"),
              "Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n");
    EXPECT_NE(help("protocol=http").find("http AVOptions:"), std::string::npos);
}

TEST(OptionHelpRows, ColumnsSpecifiersAndFilters)
{
    static int var;
    static SpecValueList list;
    static const OptionEntry table[] = {
        {.name = "c", .type = OPT_TYPE_STRING,
         .flags = OPTF_PER_SPEC | OPTF_STREAM_SPEC | OPTF_CTX_OFFSET | OPTF_PER_FILE | OPTF_INPUT,
         .u = {.off = 0}, .help = "codec name", .argname = "NAME"},
        {.name = "metadata", .type = OPT_TYPE_STRING, .flags = OPTF_PER_SPEC | OPTF_ADVANCED,
         .u = {.dst_ptr = &list}, .help = "add metadata", .argname = "key=value"},
        {.name = "y", .type = OPT_TYPE_BOOLEAN, .flags = 0, .u = {.dst_ptr = &var},
         .help = "overwrite output files"},
        {},
    };
    EXPECT_EQ(capture_stdout([] { print_option_help_rows(table, "All:", 0, 0); }),
              "All:\n"
              "-c[:<stream_spec>] <NAME>  codec name\n"
              "-metadata[:<spec>] <key=value>  add metadata\n"
              "-y                  overwrite output files\n"
              "\n");
    EXPECT_EQ(capture_stdout([] { print_option_help_rows(table, "Advanced:", OPTF_ADVANCED, 0); }),
              "Advanced:\n-metadata[:<spec>] <key=value>  add metadata\n\n");
    EXPECT_EQ(capture_stdout([] { print_option_help_rows(table, "None:", OPTF_EXIT, 0); }), "\n");
    EXPECT_EQ(capture_stdout([] { print_option_help_rows(table, "Basic:", 0, OPTF_ADVANCED | OPTF_PER_FILE); }),
              "Basic:\n-y                  overwrite output files\n\n");
}

TEST(DeviceListings, UnknownNameAndFailingDevices)
{
    // No device of that name: nothing printed, success.
    EXPECT_EQ(run_handler(list_device_sources, "nosuchdevice"), "");
    EXPECT_EQ(run_handler(list_device_sinks, "nosuchdevice"), "");
    // Every device is walked even when some cannot list; each gets its header.
    std::string all = run_handler(list_device_sources, nullptr);
    EXPECT_EQ(all.rfind("\nDevice name is not provided.\n"
                        "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n",
                        0),
              0u);
    const AVInputFormat *fmt = nullptr;
    while ((fmt = av_input_video_device_next(fmt)))
        EXPECT_NE(all.find(std::string("Auto-detected sources for ") + fmt->name + ":\n"),
                  std::string::npos)
            << fmt->name;
    // lavfi is skipped among the audio inputs only, and cannot list.
    EXPECT_NE(all.find("Auto-detected sources for lavfi:\nCannot list sources: Function not implemented\n"),
              std::string::npos)
        << all;
    std::string sinks = run_handler(list_device_sinks, nullptr);
    const AVOutputFormat *ofmt = nullptr;
    while ((ofmt = av_output_audio_device_next(ofmt)))
        EXPECT_NE(sinks.find(std::string("Auto-detected sinks for ") + ofmt->name + ":\n"),
                  std::string::npos);
    // Options after the device name; a bad option list is an error.
    EXPECT_EQ(list_device_sources(nullptr, "sources", "alsa,novalue"), AVERROR(EINVAL));
}

} // namespace
