// The private data of packets and frames: initial values, copy on write of
// a shared record (owned parameters and side data deep-copied), and the
// read-only access that never copies.
#include "clikit/vidra_core.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct FrameOwner {
    AVFrame *f = av_frame_alloc();
    ~FrameOwner() { av_frame_free(&f); }
};
struct PacketOwner {
    AVPacket *p = av_packet_alloc();
    ~PacketOwner() { av_packet_free(&p); }
};

} // namespace

TEST(FrameData, FreshRecordHasItsInitialValues)
{
    FrameOwner a;
    FrameData *fd = frame_data(a.f);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->dec_frame_num, -1);
    EXPECT_EQ(fd->dec_pts, AV_NOPTS_VALUE);
    for (int64_t t : fd->wallclock)
        EXPECT_EQ(t, AV_NOPTS_VALUE);
    EXPECT_EQ(fd->par_enc, nullptr);
    EXPECT_EQ(fd->nb_side_data, 0);
    EXPECT_EQ(a.f->opaque_ref->size, 128u);
    // A record that is not shared is written in place.
    EXPECT_EQ(frame_data(a.f), fd);
    EXPECT_EQ(frame_data_c(a.f), fd);

    FrameOwner b;
    const FrameData *cfd = frame_data_c(b.f);
    ASSERT_NE(cfd, nullptr);
    EXPECT_EQ(cfd->dec_frame_num, -1);
}

TEST(FrameData, SharedRecordIsCopiedBeforeWriting)
{
    FrameOwner a, b;
    FrameData *fd = frame_data(a.f);
    ASSERT_NE(fd, nullptr);
    fd->dts_est = 1234;
    fd->dec_tb = AVRational{1, 25};
    fd->bits_per_raw_sample = 10;
    fd->wallclock[LATENCY_PROBE_DEMUX] = 42;
    fd->par_enc = avcodec_parameters_alloc();
    fd->par_enc->codec_id = AV_CODEC_ID_FFV1;
    fd->par_enc->width = 320;
    uint8_t extradata[] = {1, 2, 3, 4};
    fd->par_enc->extradata = static_cast<uint8_t *>(av_mallocz(sizeof(extradata) + 64));
    std::memcpy(fd->par_enc->extradata, extradata, sizeof(extradata));
    fd->par_enc->extradata_size = sizeof(extradata);
    AVFrameSideData *sd = av_frame_side_data_new(&fd->side_data, &fd->nb_side_data,
                                                 AV_FRAME_DATA_DISPLAYMATRIX, 36, 0);
    ASSERT_NE(sd, nullptr);
    sd->data[0] = 7;

    // b shares a's record.
    b.f->opaque_ref = av_buffer_ref(a.f->opaque_ref);
    EXPECT_EQ(frame_data_c(b.f), fd);  // read-only access does not copy

    FrameData *copy = frame_data(b.f);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, fd);
    EXPECT_EQ(copy->dts_est, 1234);
    EXPECT_EQ(copy->dec_tb.den, 25);
    EXPECT_EQ(copy->bits_per_raw_sample, 10);
    EXPECT_EQ(copy->wallclock[LATENCY_PROBE_DEMUX], 42);
    ASSERT_NE(copy->par_enc, nullptr);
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
    EXPECT_TRUE(av_buffer_is_writable(a.f->opaque_ref));
    EXPECT_EQ(frame_data(a.f), fd);
}

TEST(FrameData, PacketsCarryTheSameRecord)
{
    PacketOwner a, b;
    FrameData *fd = packet_data(a.p);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->dec_pts, AV_NOPTS_VALUE);
    fd->dts_est = 5;
    ASSERT_EQ(av_packet_copy_props(b.p, a.p), 0);
    EXPECT_EQ(packet_data_c(b.p), fd);
    FrameData *copy = packet_data(b.p);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, fd);
    EXPECT_EQ(copy->dts_est, 5);
}
