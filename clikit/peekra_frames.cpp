// peekra: the frame, subtitle and side-data writers.
#define VD_SOURCE_PATH "clikit/peekra_frames"
#include "clikit/peekra_core.h"

void write_frame(AVTextContext *tctx, AVFrame *, ProbeInput *, AVStream *)
{
    av_log(tctx, AV_LOG_ERROR, "Frame reports are not built yet\n");
}

void write_subtitle(AVTextContext *tctx, const AVSubtitle *, AVStream *)
{
    av_log(tctx, AV_LOG_ERROR, "Subtitle reports are not built yet\n");
}

void write_packet_side_data(AVTextContext *tctx, const AVCodecParameters *,
                            const AVPacketSideData *sd, int section_id)
{
    avtext_section_header(tctx, sd, section_id);
    const char *name = av_packet_side_data_name(sd->type);
    avtext_put_string(tctx, "side_data_type", name ? name : "unknown", 0);
}

void write_frame_side_data(AVTextContext *, const AVFrameSideData *, const AVStream *) {}
