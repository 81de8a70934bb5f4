// Chapter files written through libavformat's mp4 muxer: a small video
// stream and a data stream with the codec tag "gpmd" carrying the payloads.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clikit/media_libs.h"
#include "clikit/media_owners.h"

namespace test_support {

// Writes the payloads as samples of `delta_ms` milliseconds each; `creation`
// is the ISO 8601 creation time of the file (none: the muxer writes 0, the
// MP4 epoch of 1904). Video frames of 40 ms cover the payloads' time when
// `video_frames` is -1 (each payload then gets a chunk of its own); a few
// frames at the start leave the payloads in shared chunks. Returns an error text, empty on
// success.
inline std::string write_chapter(const std::string &path, const std::vector<std::vector<uint8_t>> &payloads,
                                 const char *creation, int video_frames = -1, int delta_ms = 1001)
{
    AVFormatContext *raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
    vd::OutputFormatPtr oc(raw);
    if (err < 0)
        return "alloc: " + vd::err_text(err);
    if (creation)
        av_dict_set(&oc->metadata, "creation_time", creation, 0);

    AVStream *video = avformat_new_stream(oc.get(), nullptr);
    AVStream *data = avformat_new_stream(oc.get(), nullptr);
    if (!video || !data)
        return "new stream";
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    video->codecpar->width = 16;
    video->codecpar->height = 16;
    video->time_base = AVRational{1, 25};
    data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    data->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
    data->codecpar->codec_tag = MKTAG('g', 'p', 'm', 'd');
    data->time_base = AVRational{1, 1000};

    if ((err = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return "open: " + vd::err_text(err);
    if ((err = avformat_write_header(oc.get(), nullptr)) < 0)
        return "header: " + vd::err_text(err);

    vd::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return "packet";
    const int frames = video_frames >= 0 ? video_frames : int(payloads.size() * delta_ms / 40) + 1;
    size_t next_payload = 0;
    for (int f = 0; f < frames || next_payload < payloads.size();) {
        // Interleave by time: the next video frame or the next payload.
        const int64_t video_ms = int64_t(f) * 40;
        const int64_t data_ms = int64_t(next_payload) * delta_ms;
        const bool take_video = f < frames && (next_payload >= payloads.size() || video_ms <= data_ms);
        if (take_video) {
            if ((err = av_new_packet(pkt.get(), 12)) < 0)
                return "alloc packet";
            std::memset(pkt->data, 0x5a, 12);
            pkt->stream_index = video->index;
            pkt->pts = pkt->dts = f;
            pkt->duration = 1;
            pkt->flags = AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt.get(), AVRational{1, 25}, video->time_base);
            ++f;
        } else {
            const auto &p = payloads[next_payload];
            if ((err = av_new_packet(pkt.get(), int(p.size()))) < 0)
                return "alloc packet";
            std::memcpy(pkt->data, p.data(), p.size());
            pkt->stream_index = data->index;
            pkt->pts = pkt->dts = data_ms;
            pkt->duration = delta_ms;
            pkt->flags = AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt.get(), AVRational{1, 1000}, data->time_base);
            ++next_payload;
        }
        if ((err = av_interleaved_write_frame(oc.get(), pkt.get())) < 0)
            return "write: " + vd::err_text(err);
    }
    if ((err = av_write_trailer(oc.get())) < 0)
        return "trailer: " + vd::err_text(err);
    return {};
}

} // namespace test_support
