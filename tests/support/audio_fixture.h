// Audio files for tests, written at test time: a plain 16-bit PCM WAV
// writer, and any format the media libraries can encode (flac, mp3, ogg
// vorbis, ogg opus...) from interleaved float samples.
#pragma once

#include "clikit/media_libs.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// A sine of `freq` Hz (0: silence) and amplitude `amp`, `n` frames.
inline std::vector<float> tone(int n, int rate, double freq, double amp = 0.5)
{
    // A negative n gives an empty list instead of a huge size after the cast.
    std::vector<float> s(size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
        s[size_t(i)] = float(amp * std::sin(2.0 * M_PI * freq * i / rate));
    return s;
}

// Interleaves per-channel lists of equal length.
inline std::vector<float> interleave(const std::vector<std::vector<float>> &ch)
{
    std::vector<float> out;
    if (ch.empty())
        return out;
    out.reserve(ch.size() * ch[0].size());
    // The first channel sets the length, so the others must be at least as long. {1, 2} and {3, 4}
    // become 1, 3, 2, 4.
    for (size_t i = 0; i < ch[0].size(); ++i)
        for (const auto &c : ch)
            out.push_back(c[i]);
    return out;
}

// 16-bit PCM WAV of interleaved samples.
inline bool write_wav(const std::string &path, const std::vector<float> &samples, int rate, int channels)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    // samples holds all channels, so its size times 2 is already the byte count, without a factor
    // for channels.
    const uint32_t data_bytes = uint32_t(samples.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    for (float s : samples) {
        // Clamped so that loud samples saturate instead of wrapping: 1.2 is stored as 32767 and
        // -1.2 as -32767.
        const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
        u16(uint16_t(int16_t(std::lrint(c * 32767.0f))));
    }
    // Stream errors stick, so this one check also covers a failed open.
    return bool(f);
}

// Encodes interleaved float samples with the named encoder into `path`
// (the container follows the extension). Returns an error text, empty on success.
inline std::string encode_audio(const std::string &path, const char *encoder, const std::vector<float> &samples,
                                int rate, int channels)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    if (!codec)
        return std::string("no encoder ") + encoder;
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0)
        return "no muxer for " + path;
    AVCodecContext *cc = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    std::string err;
    // Each return from here on runs this once. It copes with a half-built state: the free
    // functions accept null, and pb is still null if the file was not opened.
    auto cleanup = [&] {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&cc);
        if (oc->pb)
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    };
    const void *cfg = nullptr;
    int n_cfg = 0;
    avcodec_get_supported_config(cc, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &cfg, &n_cfg);
    // Takes the first sample format the encoder lists, or packed float if it gives no list. The
    // switch below must be able to fill the chosen one.
    cc->sample_fmt = cfg && n_cfg > 0 ? static_cast<const AVSampleFormat *>(cfg)[0] : AV_SAMPLE_FMT_FLT;
    cc->sample_rate = rate;
    av_channel_layout_default(&cc->ch_layout, channels);
    cc->time_base = AVRational{1, rate};
    // The lossy codecs get 64 kbit/s per channel, so stereo gets 128000; other encoders keep their
    // defaults.
    if (codec->id == AV_CODEC_ID_MP3 || codec->id == AV_CODEC_ID_VORBIS || codec->id == AV_CODEC_ID_OPUS)
        cc->bit_rate = 64000 * channels;
    // Has to be set before avcodec_open2, so that the encoder puts its headers in extradata for
    // the muxer.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVStream *st = avformat_new_stream(oc, nullptr);
    int r = avcodec_open2(cc, codec, nullptr);
    if (r < 0 || !st) {
        cleanup();
        return "cannot open encoder";
    }
    // Done after opening, when the encoder has filled in extradata and its frame size.
    avcodec_parameters_from_context(st->codecpar, cc);
    st->time_base = cc->time_base;
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0) {
        cleanup();
        return "cannot write header";
    }
    // frame_size is 0 for encoders that take any number of samples, such as PCM; those get blocks
    // of 1024.
    const int frame_size = cc->frame_size > 0 ? cc->frame_size : 1024;
    const int64_t total = int64_t(samples.size()) / channels;
    const AVSampleFormat fmt = cc->sample_fmt;
    const bool planar = av_sample_fmt_is_planar(fmt);
    auto drain = [&]() {
        // Any negative result ends the loop, be it that the encoder wants more input or that it is
        // fully drained.
        while ((r = avcodec_receive_packet(cc, pkt)) >= 0) {
            // The encoder counts in samples (1/rate), but the stream's time base may have been
            // changed by avformat_write_header.
            av_packet_rescale_ts(pkt, cc->time_base, st->time_base);
            pkt->stream_index = st->index;
            av_interleaved_write_frame(oc, pkt);
        }
    };
    for (int64_t pos = 0; pos < total; pos += frame_size) {
        // The last frame may be short: 2500 samples in blocks of 1024 give 1024, 1024 and 452.
        const int n = int(std::min<int64_t>(frame_size, total - pos));
        // Drops the old buffer instead of reusing it, since the encoder may still refer to it.
        // This also clears the fields, so they are all set again.
        av_frame_unref(frame);
        frame->format = fmt;
        frame->sample_rate = rate;
        av_channel_layout_copy(&frame->ch_layout, &cc->ch_layout);
        frame->nb_samples = n;
        // As the time base is 1/rate, the sample position serves directly as the timestamp.
        frame->pts = pos;
        if (av_frame_get_buffer(frame, 0) < 0) {
            err = "frame buffer";
            break;
        }
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < channels; ++c) {
                const float v = samples[size_t((pos + i) * channels + c)];
                // Planar formats have one plane per channel, indexed by frame; packed ones keep
                // all in plane 0. In packed stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
                const int idx = planar ? i : i * channels + c;
                uint8_t *plane = frame->extended_data[planar ? c : 0];
                // Mapping to the packed format lets one case serve both layouts, for example FLT
                // and FLTP.
                switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float *>(plane)[idx] = v; break;
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t *>(plane)[idx] = int16_t(std::lrint(v * 32767.0f)); break;
                // The factor is slightly below 2147483647, so full scale stays within int32_t. The
                // product is in double because float cannot hold that many digits.
                case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t *>(plane)[idx] = int32_t(std::lrint(double(v) * 2147483000.0)); break;
                // The break leaves only the switch; the loops run on, and the check after them
                // keeps the frame from being sent.
                default: err = "sample format"; break;
                }
            }
        }
        if (!err.empty() || avcodec_send_frame(cc, frame) < 0) {
            err = err.empty() ? "send frame" : err;
            break;
        }
        drain();
    }
    // Draining comes before the trailer, since packets still in the encoder must be written first.
    // It also runs after an error, in which case the trailer is left out.
    avcodec_send_frame(cc, nullptr);
    drain();
    if (err.empty() && av_write_trailer(oc) < 0)
        err = "trailer";
    cleanup();
    return err;
}

} // namespace test_support
