// Output stream groups: the IAMF recipe written and read back, copies of
// the groups of an input, and the descriptions that are refused.
#include <gtest/gtest.h>

#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <libavutil/iamf.h>
}

#include <string>
#include <vector>

#include "clikit/opt_common.h"

namespace {

// Feeds textual group descriptions to of_add_groups and checks the stream groups they create, or
// the log message that goes with a refusal. Output builds a muxer context with PCM streams, passes
// the descriptions on as option values and can write a short file; Input opens such a file again,
// and describe turns its groups into text for comparison. Groups can refer to earlier ones by
// index, so the order of the descriptions matters. One test also points the global input file list
// at a local file and has to put it back.
const char *const kElement = "type=iamf_audio_element:id=1:st=0,layer=ch_layout=stereo";
// stg=0 is the index of a group already added to the output, so this has to follow kElement. The
// index is separate from the group's id, which is 1 there.
const char *const kMix = "type=iamf_mix_presentation:id=2:stg=0,submix=parameter_rate=48000|element=stg=0:"
                         "parameter_rate=48000|layout=sound_system=stereo";

// An output file of the format with nb_streams stereo PCM streams.
struct Output {
    OutputFile *of = nullptr;
    std::string path;
    // Only the context and its streams are set up; no file is opened before write(), so the
    // refusal tests never create one.
    Output(const char *format, const std::string &p, int nb_streams = 2) : path(p)
    {
        of = output_file_alloc(0);
        avformat_alloc_output_context2(&of->fc, nullptr, format, path.c_str());
        for (int i = 0; i < nb_streams; i++) {
            AVStream *st = avformat_new_stream(of->fc, nullptr);
            st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
            st->codecpar->sample_rate = 48000;
            // 960 samples at 48000 Hz are 20 ms, the size of each packet that write() sends.
            st->codecpar->frame_size = 960;
            av_channel_layout_default(&st->codecpar->ch_layout, 2);
            st->time_base = {1, 48000};
        }
    }
    ~Output()
    {
        // pb is still open only when write() stopped early at a failed ASSERT; a complete write
        // has closed and cleared it. It has to go before of_free, while fc can still be reached.
        if (of->fc && of->fc->pb)
            avio_closep(&of->fc->pb);
        of_free(&of);
    }
    // Returns the result of of_add_groups, negative for a refusal. The option array and the
    // strings live only for this call.
    int add(const std::vector<std::string> &values)
    {
        // The option field is a non-const char pointer, so it gets private copies and the callers'
        // strings cannot be changed through it.
        std::vector<std::string> copies = values;
        std::vector<SpecValue> v(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            v[i].specifier = const_cast<char *>("");
            v[i].u.str = copies[i].data();
        }
        // Value-initialised, so every option other than the stream groups counts as not given.
        FileOptionContext o{};
        o.stream_group.opt = v.data();
        o.stream_group.nb_opt = int(v.size());
        return of_add_groups(of, &o);
    }
    // Header, a few packets of silence on stream 0, trailer.
    void write()
    {
        AVFormatContext *fc = of->fc;
        ASSERT_GE(avio_open(&fc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        ASSERT_GE(avformat_write_header(fc, nullptr), 0);
        for (int i = 0; i < 5; i++) {
            AVPacket *pkt = av_packet_alloc();
            // 960 samples of 2 channels at 2 bytes each, 3840 bytes in all.
            ASSERT_GE(av_new_packet(pkt, 960 * 4), 0);
            memset(pkt->data, 0, pkt->size);
            pkt->stream_index = 0;
            // Rescaled because writing the header may replace the time base that the constructor
            // set. Packet 2 starts at sample 1920, which is 40 ms in any base.
            pkt->pts = pkt->dts = av_rescale_q(i * 960, {1, 48000}, fc->streams[0]->time_base);
            pkt->duration = av_rescale_q(960, {1, 48000}, fc->streams[0]->time_base);
            // The muxer takes over the packet's data reference; av_packet_free then releases the
            // emptied packet itself.
            ASSERT_GE(av_interleaved_write_frame(fc, pkt), 0);
            av_packet_free(&pkt);
        }
        ASSERT_GE(av_write_trailer(fc), 0);
        // Closed only after the trailer, which still writes through pb. The pointer is cleared
        // too, so the destructor does not close it again.
        avio_closep(&fc->pb);
    }
};

// A constructor cannot use ASSERT, so a failed open leaves ic null and each test checks it before
// use. The destructor copes with null.
struct Input {
    AVFormatContext *ic = nullptr;
    explicit Input(const std::string &path)
    {
        EXPECT_GE(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0) << path;
        if (ic) {
            EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
        }
    }
    ~Input() { avformat_close_input(&ic); }
};

// The groups of a file as one line of text.
std::string describe(const AVFormatContext *ic)
{
    std::string s;
    for (unsigned i = 0; i < ic->nb_stream_groups; i++) {
        const AVStreamGroup *g = ic->stream_groups[i];
        s += "[id " + std::to_string(g->id) + " streams " + std::to_string(g->nb_streams);
        // params is a union, so the type has to be checked before a member is read. For a group of
        // another type only its id and stream count are printed.
        if (g->type == AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
            const AVIAMFAudioElement *ae = g->params.iamf_audio_element;
            s += " element layers " + std::to_string(ae->nb_layers);
            char buf[64];
            for (unsigned j = 0; j < ae->nb_layers; j++) {
                av_channel_layout_describe(&ae->layers[j]->ch_layout, buf, sizeof(buf));
                s += std::string(" ") + buf;
            }
        } else if (g->type == AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION) {
            const AVIAMFMixPresentation *mix = g->params.iamf_mix_presentation;
            s += " mix submixes " + std::to_string(mix->nb_submixes);
            for (unsigned j = 0; j < mix->nb_submixes; j++) {
                const AVIAMFSubmix *sub = mix->submixes[j];
                s += " elements " + std::to_string(sub->nb_elements) + " layouts " + std::to_string(sub->nb_layouts);
                // audio_element_id holds the id of the audio element's group, not its index: the
                // recipe gives 1 although stg was 0.
                for (unsigned k = 0; k < sub->nb_elements; k++)
                    s += " ae " + std::to_string(sub->elements[k]->audio_element_id);
                for (unsigned k = 0; k < sub->nb_layouts; k++)
                    s += " layout type " + std::to_string(sub->layouts[k]->layout_type);
            }
        }
        s += "]";
    }
    return s;
}

// The mix has one stream although kMix names none with st=; it comes in through the element group
// it refers to. Layout type 2 is libavutil's loudspeaker layout.
const char *const kExpected =
    "[id 1 streams 1 element layers 1 stereo][id 2 streams 1 mix submixes 1 elements 1 layouts 1 ae 1 "
    "layout type 2]";

TEST(StreamGroups, IamfRecipeWrittenAndReadBack)
{
    // Declared first so that it is destroyed last, after the output and input have closed their
    // files in it.
    test_support::TempDir dir;
    Output out("iamf", dir.file("o.iamf"), 1);
    ASSERT_EQ(out.add({kElement, kMix}), 0);
    ASSERT_EQ(out.of->fc->nb_stream_groups, 2u);
    out.write();
    Input in(dir.file("o.iamf"));
    ASSERT_TRUE(in.ic);
    EXPECT_EQ(describe(in.ic), kExpected);
}

TEST(StreamGroups, MapCopiesTheGroupsOfAnInput)
{
    test_support::TempDir dir;
    {
        Output out("iamf", dir.file("o.iamf"), 1);
        ASSERT_EQ(out.add({kElement, kMix}), 0);
        out.write();
    }
    Input in(dir.file("o.iamf"));
    ASSERT_TRUE(in.ic);
    // Borrows the context; `in` stays the owner and closes it at the end of the test.
    InputFile file{};
    file.ctx = in.ic;
    InputFile *files[1] = {&file};
    // The file number in a map= value is looked up in this global list, so it is pointed at the
    // local array for the duration of the test.
    InputFile **saved = input_files;
    const int saved_nb = nb_input_files;
    input_files = files;
    nb_input_files = 1;
    for (const char *format : {"iamf", "mp4"}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("c.") + format);
        Output out(format, path, 1);
        // The first number is the input file, the second the group in it. Input group 1 is the
        // mix, and its stg=0 refers to the output group that the first value has just made.
        EXPECT_EQ(out.add({"map=0=0:st=0", "map=0=1:stg=0"}), 0);
        out.write();
        Input copy(path);
        ASSERT_TRUE(copy.ic);
        // Both containers must give back the same text as the source, ids included.
        EXPECT_EQ(describe(copy.ic), kExpected);
    }
    {
        // Without "=" group 0 is meant; a mix whose element has no group here is refused.
        test_support::TempDir d2;
        Output out("iamf", d2.file("x.iamf"), 1);
        test_support::LogCapture log;
        // The mix is mapped alone and without stg=, so its element has no output group to refer
        // to.
        EXPECT_LT(out.add({"map=0=1:st=0"}), 0);
        EXPECT_TRUE(log.contains("Invalid or missing stream group index insubmix element")) << log.text();
        Output out2("iamf", d2.file("y.iamf"), 1);
        EXPECT_EQ(out2.add({"map=0:st=0"}), 0);
        EXPECT_EQ(out2.of->fc->stream_groups[0]->type, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
    }
    // files and file are locals; without this the globals would point to dead stack memory in
    // later tests.
    input_files = saved;
    nb_input_files = saved_nb;
}

TEST(StreamGroups, RefusedDescriptions)
{
    // A valid description that becomes group 0, for the cases where only a later value is to be
    // refused.
    const std::string ae = "type=iamf_audio_element:st=0,layer=ch_layout=stereo";
    const struct {
        std::vector<std::string> values;
        // Looked for as a part of the captured log, so it need not be the whole line.
        const char *message;
    } cases[] = {
        {{"st=0,layer=ch_layout=stereo"}, "No type specified for Stream Group in \"st=0\""},
        {{"type=0:st=0,layer=ch_layout=stereo"}, "Invalid group type \"0\""},
        {{"type=tile_grid:st=0"}, "Invalid group type \"tile_grid\""},
        {{"type=3:st=0"}, "Unknown group type 3."},
        {{"type=iamf_audio_element:st=0,demixing=dmixp_mode=1"}, "No layer in audio element specification"},
        {{"type=iamf_audio_element:st=2,layer=ch_layout=stereo"}, "Invalid stream index 2"},
        {{"type=iamf_audio_element:st=x,layer=ch_layout=stereo"}, "Invalid stream index"},
        {{"type=iamf_audio_element:st=0:st=0,layer=ch_layout=stereo"}, "Error adding stream 0 to stream group 0"},
        {{ae, "type=iamf_audio_element:st=0:stg=0,layer=ch_layout=stereo"}, "Error adding stream 0 to stream group 1"},
        {{"type=iamf_audio_element:st=0:stg=0,layer=ch_layout=stereo"}, "Invalid stream group index 0"},
        {{"type=iamf_audio_element:st=0,layer=bogus=1"}, "Unknown layer key bogus."},
        {{"type=iamf_audio_element:st=0,layer=ch_layout=stereo,mystery=1"}, "Unknown layer key mystery."},
        {{"type=iamf_audio_element:st=0:frobnicate=1,layer=ch_layout=stereo"}, "Unknown group key frobnicate."},
        {{"map=0=0,layer=ch_layout=stereo"}, "Unexpected extra parameters when mapping a stream group"},
        {{"map=3=0"}, "Invalid input file index: 3."},
        {{"map==0"}, "Invalid input file index"},
        {{"type=iamf_mix_presentation:st=0,layer=ch_layout=stereo"}, "No submix in mix presentation specification"},
        {{ae, "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|layout=sound_system=stereo"},
         "No audio elements in submix specification"},
        // An element must name an earlier audio-element group.
        {{ae, "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|element=stg=1"},
         "Invalid or missing stream group index in submix element specification"},
        {{ae, "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|element=stg=0|layout=sound_system=stereo",
          "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|element=stg=1"},
         "Invalid or missing stream group index in submix element specification"},
        {{ae, "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|element=parameter_rate=48000"},
         "Invalid or missing stream group index in submix element specification"},
        {{ae, "type=iamf_mix_presentation:st=1,submix=parameter_rate=48000|element=stg=0:nonsense=2"},
         "Unknown submix key nonsense."},
    };
    test_support::TempDir dir;
    for (const auto &c : cases) {
        // Names the last value of the case, which in the cases with several values is the one
        // meant to fail.
        SCOPED_TRACE(c.values.back());
        // A fresh output for each case, so group indexes start at 0 again. It has the default two
        // streams, which makes st=2 the first invalid index.
        Output out("iamf", dir.file("f.iamf"));
        test_support::LogCapture log;
        EXPECT_LT(out.add(c.values), 0);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(StreamGroups, AcceptedForms)
{
    test_support::TempDir dir;
    // Type by number, blanks before the tokens, an empty value skipped.
    Output out("iamf", dir.file("f.iamf"));
    // type=1 is the number of the audio element type. The empty value must neither fail nor add a
    // group, hence the count of one below.
    EXPECT_EQ(out.add({"", "type=1:st=0:st=1, \n\tlayer=ch_layout=stereo,demixing=dmixp_mode=1"}), 0);
    ASSERT_EQ(out.of->fc->nb_stream_groups, 1u);
    const AVStreamGroup *g = out.of->fc->stream_groups[0];
    // Each st= key adds a stream, so repeating the key with different indexes gives two.
    EXPECT_EQ(g->nb_streams, 2u);
    // The demixing part describes parameters and is not counted as a layer.
    EXPECT_EQ(g->params.iamf_audio_element->nb_layers, 1u);
}

} // namespace
