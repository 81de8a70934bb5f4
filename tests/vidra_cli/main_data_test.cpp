// The private data of packets and frames: initial values, copy on write of
// a shared record (owned parameters and side data deep-copied), and the
// read-only access that never copies; the "Stream mapping:" lines.
#include "clikit/media_owners.h"
#include "vidra/vidra_core.h"
#include "vidra/vidra_main_internal.h"

#include <gtest/gtest.h>

#include <cstring>

// Pins what a reader sees before anyone has written to the record. The "not set" markers differ
// from zero, since 0 is a valid timestamp and frame number.
TEST(FrameData, FreshRecordHasItsInitialValues)
{
    vd::FramePtr a = vd::make_frame();
    FrameData *fd = frame_data(a.get());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->dec_frame_num, -1);
    EXPECT_EQ(fd->dec_pts, AV_NOPTS_VALUE);
    // The loop covers every slot of the array, so a probe added later must start as AV_NOPTS_VALUE
    // too.
    for (int64_t t : fd->wallclock)
        EXPECT_EQ(t, AV_NOPTS_VALUE);
    EXPECT_EQ(fd->par_enc, nullptr);
    EXPECT_EQ(fd->nb_side_data, 0);
    // The buffer behind opaque_ref is exactly the record, so a change to the record's size must be
    // matched here.
    EXPECT_EQ(a->opaque_ref->size, 128u);
    // A record that is not shared is written in place.
    EXPECT_EQ(frame_data(a.get()), fd);
    EXPECT_EQ(frame_data_c(a.get()), fd);

    // For b the first access is the read-only one, which must also yield an initialised record and
    // not null.
    vd::FramePtr b = vd::make_frame();
    const FrameData *cfd = frame_data_c(b.get());
    ASSERT_NE(cfd, nullptr);
    EXPECT_EQ(cfd->dec_frame_num, -1);
}

// Fills scalars, owned parameters and side data, shares the buffer between two frames, then writes
// through one. Both halves of each check matter: equal values show that the copy is complete,
// unequal pointers that nothing owned is held twice.
TEST(FrameData, SharedRecordIsCopiedBeforeWriting)
{
    vd::FramePtr a = vd::make_frame(), b = vd::make_frame();
    FrameData *fd = frame_data(a.get());
    ASSERT_NE(fd, nullptr);
    fd->dts_est = 1234;
    fd->dec_tb = AVRational{1, 25};
    fd->bits_per_raw_sample = 10;
    fd->wallclock[LATENCY_PROBE_DEMUX] = 42;
    fd->par_enc = avcodec_parameters_alloc();
    fd->par_enc->codec_id = AV_CODEC_ID_FFV1;
    fd->par_enc->width = 320;
    uint8_t extradata[] = {1, 2, 3, 4};
    // The extradata must come from the av_malloc family because FFmpeg frees it together with the
    // parameters. The 64 zeroed bytes behind the content are padding, so extradata_size counts
    // only the 4 real bytes.
    fd->par_enc->extradata = static_cast<uint8_t *>(av_mallocz(sizeof(extradata) + 64));
    std::memcpy(fd->par_enc->extradata, extradata, sizeof(extradata));
    fd->par_enc->extradata_size = sizeof(extradata);
    // FFmpeg grows the record's own array here and updates both pointer and count. 36 bytes hold
    // the nine 32-bit values of a display matrix.
    AVFrameSideData *sd = av_frame_side_data_new(&fd->side_data, &fd->nb_side_data,
                                                 AV_FRAME_DATA_DISPLAYMATRIX, 36, 0);
    ASSERT_NE(sd, nullptr);
    sd->data[0] = 7;

    // b shares a's record.
    b->opaque_ref = av_buffer_ref(a->opaque_ref);
    EXPECT_EQ(frame_data_c(b.get()), fd);  // read-only access does not copy

    // Two references make the buffer unwritable, so this call has to give b a new record and drop
    // b's reference to the old one.
    FrameData *copy = frame_data(b.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, fd);
    EXPECT_EQ(copy->dts_est, 1234);
    EXPECT_EQ(copy->dec_tb.den, 25);
    EXPECT_EQ(copy->bits_per_raw_sample, 10);
    EXPECT_EQ(copy->wallclock[LATENCY_PROBE_DEMUX], 42);
    ASSERT_NE(copy->par_enc, nullptr);
    // A plain struct copy would pass the value checks but leave both records pointing at one
    // parameter block, to be freed twice.
    EXPECT_NE(copy->par_enc, fd->par_enc);
    EXPECT_EQ(copy->par_enc->width, 320);
    ASSERT_EQ(copy->par_enc->extradata_size, 4);
    EXPECT_NE(copy->par_enc->extradata, fd->par_enc->extradata);
    ASSERT_EQ(copy->nb_side_data, 1);
    EXPECT_NE(copy->side_data, fd->side_data);
    EXPECT_EQ(copy->side_data[0]->data[0], 7);

    // The copy is b's own; a's record is now a's alone.
    copy->dts_est = 99;
    EXPECT_EQ(fd->dts_est, 1234);
    // With b's reference gone the count is back to one, so a's next write access returns the same
    // pointer again.
    EXPECT_TRUE(av_buffer_is_writable(a->opaque_ref));
    EXPECT_EQ(frame_data(a.get()), fd);
}

TEST(FrameData, PacketsCarryTheSameRecord)
{
    vd::PacketPtr a = vd::make_packet(), b = vd::make_packet();
    FrameData *fd = packet_data(a.get());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->dec_pts, AV_NOPTS_VALUE);
    fd->dts_est = 5;
    // Copying the properties makes b reference a's opaque buffer, so the packets now share one
    // record, as the frames did above.
    ASSERT_EQ(av_packet_copy_props(b.get(), a.get()), 0);
    EXPECT_EQ(packet_data_c(b.get()), fd);
    FrameData *copy = packet_data(b.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, fd);
    EXPECT_EQ(copy->dts_est, 5);
}

TEST(StreamMapping, LinesOfEveryKind)
{
    const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    const AVCodec *mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    const AVCodec *x264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    // libx264 is not required here, since FFmpeg may be built without it; only the last check
    // depends on it.
    ASSERT_TRUE(h264 && mpeg4 && aac);
    // Each row gives file, stream, decoder, filter input name, graph index and a flag for a simple
    // graph. A null decoder is printed as "?".
    const InputStreamMapping inputs[] = {
        {0, 1, h264, "overlay:main", 0, 0},
        {1, 0, nullptr, "overlay:overlay", 1, 0},
        {0, 2, h264, "simple", 2, 1},  // simple graphs are not listed
    };
    // One row for each kind of source: a filter graph output, a transcoded stream, a copy (no
    // encoder), a transcode with an unknown decoder, and an attached file. The -1 pairs mark rows
    // without a source stream.
    const OutputStreamMapping outputs[] = {
        {0, 0, nullptr, "out0", 1, -1, -1, AV_CODEC_ID_NONE, nullptr, AV_CODEC_ID_MPEG4, mpeg4},
        {0, 1, nullptr, nullptr, 0, 0, 0, AV_CODEC_ID_H264, h264, AV_CODEC_ID_MPEG4, mpeg4},
        {0, 2, nullptr, nullptr, 0, 0, 3, AV_CODEC_ID_AAC, nullptr, AV_CODEC_ID_AAC, nullptr},
        {1, 0, nullptr, nullptr, 0, 0, 1, AV_CODEC_ID_H264, nullptr, AV_CODEC_ID_AAC, aac},
        {1, 1, "font.ttf", nullptr, 0, -1, -1, AV_CODEC_ID_NONE, nullptr, AV_CODEC_ID_NONE, nullptr},
    };
    // The last argument is the number of graphs; above one, "(graph N)" is added to the lines. A
    // coder named like its codec is printed as "native", any other by its own name.
    EXPECT_EQ(stream_mapping_text(inputs, 3, outputs, 5, 2),
              "  Stream #0:1 (h264) -> overlay:main (graph 0)\n"
              "  Stream #1:0 (?) -> overlay:overlay (graph 1)\n"
              "  out0 (graph 1) -> Stream #0:0 (mpeg4)\n"
              "  Stream #0:0 -> #0:1 (h264 (native) -> mpeg4 (native))\n"
              "  Stream #0:3 -> #0:2 (copy)\n"
              "  Stream #0:1 -> #1:0 (h264 (?) -> aac (native))\n"
              "  File font.ttf -> Stream #1:1\n");
    // One complex graph: no graph numbers; an encoder named apart from its codec.
    const OutputStreamMapping x264_out[] = {
        {0, 0, nullptr, nullptr, 0, 0, 0, AV_CODEC_ID_H264, h264, AV_CODEC_ID_H264, x264},
    };
    if (x264) {
        // The input count of 1 passes only the first row, so the second graph's line must be
        // absent.
        EXPECT_EQ(stream_mapping_text(inputs, 1, x264_out, 1, 1),
                  "  Stream #0:1 (h264) -> overlay:main\n"
                  "  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))\n");
    }
}
