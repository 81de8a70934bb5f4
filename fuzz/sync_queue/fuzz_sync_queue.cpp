// Drives a sync queue with pushes, pulls and limits read from the input:
// timestamps, durations and frame sizes are arbitrary, as they can be for
// packets copied from a damaged file. Released audio must continue sample
// by sample, and every result must be one the interface allows.
#include "vidra/sync_queue.h"

#include "clikit/media_libs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decodes the input bytes into a queue setup and then at most 2000 operations on it, and aborts
// when a result breaks a rule. Input supplies the choices and yields zeros once it runs out, so
// the decoding needs no length checks. Audio samples carry a number computed from their index:
// audio_frame writes it and advances pushed_samples, check_audio recomputes it from pulled_samples
// on the way out. Both counters must follow only what the queue accepted and released, or a
// correct queue would fail the comparison.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    int64_t i64()
    {
        uint64_t v = 0;
        // The lowest byte comes first: 01 02 and six zero bytes give 0x0201, and the top bit of
        // the eighth byte makes the value negative.
        for (int i = 0; i < 8; i++)
            v |= static_cast<uint64_t>(u8()) << (8 * i);
        return static_cast<int64_t>(v);
    }
    // mostly small values, sometimes any 64-bit value
    int64_t ts()
    {
        // Of the 256 selector values, 200 give a number from -1000 to 64535, 30 give
        // AV_NOPTS_VALUE and 26 take any 64-bit pattern.
        const uint8_t k = u8();
        if (k < 200)
            return static_cast<int64_t>(u16()) - 1000;
        if (k < 230)
            return AV_NOPTS_VALUE;
        return i64();
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

struct StreamInfo {
    AVRational tb;
    bool audio = false;
    // Zero means that no frame size was set, and check_audio then compares no sizes.
    int frame_samples = 0;
    int channels = 1;
    AVSampleFormat fmt = AV_SAMPLE_FMT_S16;
    int64_t pushed_samples = 0;  // sample index of the next pushed sample
    int64_t pulled_samples = 0;  // of the next released one
};

const AVRational tbs[] = {{1, 1000}, {1, 90000}, {1, 48000}, {1, 25}, {1, 1}, {1001, 30000},
                          {1, 1000000000}, {0x7fffffff, 1}};
const AVSampleFormat fmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S32,
                               AV_SAMPLE_FMT_DBLP};

// With up to three channels, neighbours differ: index 5 of channel 2 gives 17, index 6 of channel
// 0 gives 18. A lost, repeated or swapped sample therefore shows up as a mismatch.
int16_t value(int64_t index, int ch) { return static_cast<int16_t>((index * 3 + ch) & 0x7fff); }

AVFrame *audio_frame(Input &in, StreamInfo &s)
{
    const int nb = 1 + in.u16() % 3000;
    // The data start may move by 1 to 7 whole samples (2 to 14 bytes for S16), so each sample
    // stays aligned to its own size while the plane loses the buffer's wider alignment.
    const int misalign = in.u8() % 4 == 0 ? (1 + in.u8() % 7) * av_get_bytes_per_sample(s.fmt) : 0;
    AVFrame *f = av_frame_alloc();
    if (!f)
        return nullptr;
    f->format = s.fmt;
    f->nb_samples = nb;
    f->sample_rate = 48000;
    av_channel_layout_default(&f->ch_layout, s.channels);
    const int planar = av_sample_fmt_is_planar(s.fmt);
    const int planes = planar ? s.channels : 1;
    const int bps = av_get_bytes_per_sample(s.fmt);
    const int plane_size = nb * bps * (planar ? 1 : s.channels);
    f->buf[0] = av_buffer_alloc(static_cast<size_t>(plane_size) * planes + misalign);
    if (!f->buf[0]) {
        av_frame_free(&f);
        return nullptr;
    }
    for (int i = 0; i < planes; i++)
        f->data[i] = f->buf[0]->data + misalign + static_cast<size_t>(i) * plane_size;
    // There are at most three planes, so the frame's own data array holds every pointer.
    f->extended_data = f->data;
    f->linesize[0] = plane_size;
    // the first two bytes of every sample carry its index
    for (int i = 0; i < nb; i++)
        for (int ch = 0; ch < s.channels; ch++) {
            uint8_t *p = planar ? f->data[ch] + static_cast<size_t>(i) * bps
                                : f->data[0] + (static_cast<size_t>(i) * s.channels + ch) * bps;
            std::memset(p, 0, bps);
            const int16_t v = value(s.pushed_samples + i, ch);
            std::memcpy(p, &v, sizeof(v));
        }
    // Advanced only once the frame is complete; the failed allocations above return with the index
    // unchanged. The caller takes it back if the push is refused.
    s.pushed_samples += nb;
    return f;
}

void check_audio(const AVFrame *f, StreamInfo &s, bool may_be_short)
{
    if (s.frame_samples && !may_be_short && f->nb_samples != s.frame_samples)
        std::abort();
    // Even a final or cut frame may be shorter than the size set for the stream, but not longer.
    if (s.frame_samples && f->nb_samples > s.frame_samples)
        std::abort();
    const int planar = av_sample_fmt_is_planar(s.fmt);
    const int bps = av_get_bytes_per_sample(s.fmt);
    for (int i = 0; i < f->nb_samples; i++)
        for (int ch = 0; ch < s.channels; ch++) {
            const uint8_t *p = planar
                                   ? f->extended_data[ch] + static_cast<size_t>(i) * bps
                                   : f->extended_data[0] + (static_cast<size_t>(i) * s.channels + ch) * bps;
            int16_t v;
            std::memcpy(&v, p, sizeof(v));
            if (v != value(s.pulled_samples + i, ch))
                std::abort();
        }
    // Moves on by the size actually released, so the next frame must start at the very next
    // sample.
    s.pulled_samples += f->nb_samples;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    Input in(data, size);
    const uint8_t head = in.u8();
    const SyncQueueType type = head & 1 ? SYNC_QUEUE_FRAMES : SYNC_QUEUE_PACKETS;
    const int64_t buf_us = static_cast<int64_t>(in.u16()) * 1000;
    StreamSyncQueue *sq = ssq_create(type, buf_us, nullptr);
    if (!sq)
        return 0;

    // Bits 1 and 2 give one to four streams: a head of 5 selects frames and three streams.
    const unsigned nb_streams = 1 + (head >> 1) % 4;
    std::vector<StreamInfo> streams(nb_streams);
    for (unsigned i = 0; i < nb_streams; i++) {
        const uint8_t b = in.u8();
        // Indices must be handed out as 0, 1, 2 and so on, because streams[] is addressed with the
        // same numbers.
        if (ssq_add_stream(sq, b & 1) != static_cast<int>(i))
            std::abort();
        StreamInfo &s = streams[i];
        s.tb = tbs[(b >> 1) % (sizeof(tbs) / sizeof(tbs[0]))];
        // One byte sets up an audio stream: 0xD1 has bit 4 set, bits 5 and 6 pick S32, and bit 7
        // gives three channels instead of one.
        if (type == SYNC_QUEUE_FRAMES && (b & 0x10)) {
            s.audio = true;
            s.tb = AVRational{1, 48000};
            s.fmt = fmts[(b >> 5) % 4];
            s.channels = 1 + (b >> 7) * 2;
            if (in.u8() & 1) {
                s.frame_samples = 1 + in.u16() % 2048;
                ssq_set_frame_samples(sq, i, s.frame_samples);
            }
        }
    }

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (int ops = 0; !in.empty() && ops < 2000 && pkt && frame; ops++) {
        const uint8_t op = in.u8();
        // The high four bits pick the stream and the low three the action: with three streams,
        // 0x25 is a pull from stream 2.
        const unsigned idx = (op >> 4) % nb_streams;
        StreamInfo &s = streams[idx];
        switch (op % 8) {
        case 0: case 1: case 2: { // push an item
            int ret;
            if (type == SYNC_QUEUE_PACKETS) {
                pkt->pts = in.ts();
                pkt->duration = in.ts();
                pkt->time_base = s.tb;
                ret = ssq_push(sq, idx, sq_packet(pkt));
                av_packet_unref(pkt);
            } else {
                AVFrame *f = s.audio ? audio_frame(in, s) : av_frame_alloc();
                if (!f)
                    break;
                f->pts = in.ts();
                if (!s.audio)
                    f->duration = in.ts();
                f->time_base = s.tb;
                ret = ssq_push(sq, idx, sq_frame(f));
                // audio_frame has already counted these samples. Without the step back, the next
                // accepted frame would carry indices that check_audio does not expect.
                if (ret < 0 && s.audio)
                    s.pushed_samples -= f->nb_samples; // refused: never queued
                av_frame_free(&f);
            }
            // AVERROR_EOF is a valid answer, since the input may go on pushing to a stream that it
            // has already ended.
            if (ret < 0 && ret != AVERROR_EOF)
                std::abort();
            break;
        }
        case 3: // end of the stream
            ssq_push(sq, idx, type == SYNC_QUEUE_FRAMES ? sq_frame(nullptr) : sq_packet(nullptr));
            break;
        case 4:
            ssq_set_frame_limit(sq, idx, in.u8() % 8);
            break;
        default: { // pull from one stream or any
            const int which = op & 8 ? -1 : static_cast<int>(idx);
            // The round limit ends the pull even if the queue keeps returning items.
            for (int k = 0; k < 64; k++) {
                const int ret = type == SYNC_QUEUE_FRAMES ? ssq_pull(sq, which, sq_frame(frame))
                                                          : ssq_pull(sq, which, sq_packet(pkt));
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                    break;
                // The result is the index of the stream that the item came from. It has to be in
                // range before streams[ret] is used, and must match when one stream was asked for.
                if (ret < 0 || ret >= static_cast<int>(nb_streams) ||
                    (which >= 0 && ret != which))
                    std::abort();
                if (type == SYNC_QUEUE_FRAMES && streams[ret].audio)
                    // a short frame only once the stream has ended (or was cut)
                    check_audio(frame, streams[ret], true);
                // Just one of the two was filled; unreferencing the blank one does nothing.
                av_frame_unref(frame);
                av_packet_unref(pkt);
            }
            break;
        }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    ssq_free(&sq);
    if (sq)
        std::abort();
    return 0;
}
