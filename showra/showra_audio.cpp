// showra: the audio device, its callback with resampling and volume, and the
// audio clock it keeps.
#include "showra/showra_core.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Next channel count to try by current count (index min(7, count)), and the
// rates tried after the wanted one.
constexpr int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
// The leading 0 ends the search: once the index has walked down to it, the wanted rate becomes 0
// and the opening gives up.
constexpr int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};

} // namespace

// Opens the default playback device. The device may change the rate and channel count but not the
// sample format, so the caller has to read both back from obtained.
SDL_AudioDeviceID sdl_audio_device_opener(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained)
{
    return SDL_OpenAudioDevice(nullptr, 0, wanted, obtained,
                               SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
}

// Opening goes through this pointer, so another opener can take its place. It must return 0 on
// failure, since open_audio_output retries for as long as it gets 0.
AudioDeviceOpener audio_device_opener = sdl_audio_device_opener;

// Gives a power of two larger than the samples due in one callback period, which keeps callbacks
// below the permitted rate. For example, 1470 samples per callback have a log2 of 10, and 2 << 10
// is 2048.
int audio_buffer_frames(int rate)
{
    int per_callback = rate / SDL_AUDIO_MAX_CALLBACKS_PER_SEC;
    int exp = per_callback > 0 ? av_log2(unsigned(per_callback)) : 0;
    return FFMAX(SDL_AUDIO_MIN_BUFFER_SIZE, 2 << exp);
}

// Opens the device, trying fewer channels and then lower rates, and describes the result in out.
// Returns the device buffer size in bytes, or -1. wanted_layout is rewritten in place to match
// each attempt and stays the caller's to release. SDL opens the device paused, so no callback runs
// until it is unpaused.
int open_audio_output(VideoState *is, AVChannelLayout *wanted_layout, int wanted_rate, AudioFormatParams *out)
{
    SDL_AudioSpec wanted = {}, spec = {};
    int wanted_nb_channels = wanted_layout->nb_channels;
    if (const char *env = getenv("SDL_AUDIO_CHANNELS")) {
        // Outside input: a number, taken as the unsigned 8-bit count the
        // device interface holds.
        char *end = nullptr;
        errno = 0;
        long v = strtol(env, &end, 10);
        // "6" gives 6, text without digits gives 0, and "256" wraps to 0. A count of 0 is rejected
        // by the check below.
        wanted_nb_channels = (end == env || errno) ? 0 : int(uint8_t(v));
        av_channel_layout_uninit(wanted_layout);
        av_channel_layout_default(wanted_layout, wanted_nb_channels);
    }
    // A layout in any other order is replaced by the default one for the same number of channels.
    // The count comes from the local copy because the uninit clears the layout.
    if (wanted_layout->order != AV_CHANNEL_ORDER_NATIVE) {
        av_channel_layout_uninit(wanted_layout);
        av_channel_layout_default(wanted_layout, wanted_nb_channels);
    }
    wanted_nb_channels = wanted_layout->nb_channels;
    wanted.channels = uint8_t(wanted_nb_channels);
    wanted.freq = wanted_rate;
    // The full count is tested as well as the 8-bit one, because 257 channels would otherwise pass
    // as 1.
    if (wanted.freq <= 0 || wanted.channels == 0 || wanted_nb_channels > 255) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
        return -1;
    }
    // Finds the highest listed rate below the wanted one, so retries only go downwards. For 48000
    // this stops at 44100; for 44100 it stops at the closing 0.
    int rate_idx = FF_ARRAY_ELEMS(next_sample_rates) - 1;
    while (rate_idx && next_sample_rates[rate_idx] >= wanted.freq)
        rate_idx--;
    wanted.format = AUDIO_S16SYS;
    wanted.silence = 0;
    wanted.samples = uint16_t(audio_buffer_frames(wanted.freq));
    wanted.callback = audio_device_callback;
    wanted.userdata = is;
    SDL_AudioDeviceID dev;
    while (!(dev = audio_device_opener(&wanted, &spec))) {
        av_log(nullptr, AV_LOG_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n", wanted.channels, wanted.freq,
               SDL_GetError());
        // From 6 channels the tries run 4, 2, 1 and then 0, which means this rate is exhausted.
        // The next lower rate then starts again with the full wanted count.
        wanted.channels = uint8_t(next_nb_channels[FFMIN(7, int(wanted.channels))]);
        if (!wanted.channels) {
            wanted.freq = next_sample_rates[rate_idx];
            if (rate_idx > 0)
                rate_idx--;
            wanted.channels = uint8_t(wanted_nb_channels);
            if (!wanted.freq) {
                av_log(nullptr, AV_LOG_ERROR, "No more combinations to try, audio open failed\n");
                return -1;
            }
        }
        // Keeps the layout in step with the count now being tried, so after the loop only a change
        // made by the device itself is left to handle.
        av_channel_layout_uninit(wanted_layout);
        av_channel_layout_default(wanted_layout, wanted.channels);
    }
    // The mixing and the sample ring both work on signed 16-bit samples, so no other format can be
    // accepted. From here on every failure must close dev, which is not yet stored anywhere else.
    if (spec.format != AUDIO_S16SYS) {
        av_log(nullptr, AV_LOG_ERROR, "SDL advised audio format %d is not supported!\n", spec.format);
        SDL_CloseAudioDevice(dev);
        return -1;
    }
    if (spec.channels != wanted.channels) {
        av_channel_layout_uninit(wanted_layout);
        av_channel_layout_default(wanted_layout, spec.channels);
        // A count without a native default layout is refused here.
        if (wanted_layout->order != AV_CHANNEL_ORDER_NATIVE) {
            av_log(nullptr, AV_LOG_ERROR, "SDL advised channel count %d is not supported!\n", spec.channels);
            SDL_CloseAudioDevice(dev);
            return -1;
        }
    }
    out->sample_format = AV_SAMPLE_FMT_S16;
    out->rate = spec.freq;
    if (av_channel_layout_copy(&out->layout, wanted_layout) < 0) {
        SDL_CloseAudioDevice(dev);
        return -1;
    }
    // One sample with alignment 1 gives the unpadded frame size: 4 bytes for stereo. One second at
    // 44100 Hz is then 176400 bytes, the divisor used wherever bytes are turned into time.
    out->bytes_per_frame = av_samples_get_buffer_size(nullptr, out->layout.nb_channels, 1, AV_SAMPLE_FMT_S16, 1);
    out->bytes_per_second =
        av_samples_get_buffer_size(nullptr, out->layout.nb_channels, out->rate, AV_SAMPLE_FMT_S16, 1);
    if (out->bytes_per_second <= 0 || out->bytes_per_frame <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size failed\n");
        SDL_CloseAudioDevice(dev);
        return -1;
    }
    // Stored only after all checks have passed, so a failed call leaves the player's device id as
    // it was.
    player.audio_device = dev;
    return int(spec.size);
}

// Appends size bytes of samples to the ring, overwriting the oldest. The copy is split at the end:
// with 2 places left and 5 samples, 2 go to the end and 3 to the start. The position therefore
// stays below SAMPLE_RING_SIZE between calls.
void update_sample_ring(VideoState *is, const int16_t *samples, int size)
{
    std::lock_guard lock(is->ring_lock);
    size /= int(sizeof(int16_t));
    while (size > 0) {
        int len = FFMIN(SAMPLE_RING_SIZE - is->sample_ring_pos, size);
        std::memcpy(is->sample_ring + is->sample_ring_pos, samples, size_t(len) * sizeof(int16_t));
        samples += len;
        is->sample_ring_pos += len;
        if (is->sample_ring_pos >= SAMPLE_RING_SIZE)
            is->sample_ring_pos = 0;
        size -= len;
    }
}

// Takes the next current frame from the queue, converts it if needed and points audio_out_data at
// the result. Returns its size in bytes, or a negative value when paused, out of time or failing,
// which the callback turns into silence.
int decode_audio_frame(VideoState *is)
{
    if (is->is_paused)
        return -1;
    QueuedFrame *af;
    // Frames whose serial differs from the packet queue's are dropped here without being played.
    do {
        while (frameq_remaining(&is->frames_audio) == 0) {
            int64_t waited = av_gettime_relative() - player.audio_callback_time;
            // Waits at most half the playing time of the device buffer, counted from the start of
            // the callback. With 8192 bytes at 176400 bytes per second that is about 23 ms.
            // Waiting longer would risk the device running dry.
            if (waited > int64_t(is->device_buffer_bytes) * 1000000 / is->audio_device_format.bytes_per_second / 2)
                return -1;
            av_usleep(1000);
        }
        if (!(af = frameq_wait_readable(&is->frames_audio)))
            return -1;
        // The frame is still read after this advance, and audio_out_data may point into it until
        // the next call. The queue must therefore keep the slot intact until then.
        frameq_advance(&is->frames_audio);
    } while (af->serial != is->packets_audio.serial);

    AVFrame *frame = af->frame;
    int data_size = av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                               AVSampleFormat(frame->format), 1);
    int wanted_nb_samples = adjust_sample_count(is, frame->nb_samples);
    AudioFormatParams &src = is->audio_source_format;
    const AudioFormatParams &dev = is->audio_device_format;
    // The converter is rebuilt when the input format changes, or when a sample correction is
    // wanted and there is none yet. Input that matches the remembered format and needs no
    // correction can go on without one.
    if (frame->format != src.sample_format || av_channel_layout_compare(&frame->ch_layout, &src.layout) ||
        frame->sample_rate != src.rate || (wanted_nb_samples != frame->nb_samples && !is->resampler)) {
        swr_free(&is->resampler);
        int ret = swr_alloc_set_opts2(&is->resampler, &dev.layout, AVSampleFormat(dev.sample_format), dev.rate,
                                      &frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate, 0,
                                      nullptr);
        if (ret < 0 || swr_init(is->resampler) < 0) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
                   "channels!\n",
                   frame->sample_rate, name_or_none(av_get_sample_fmt_name(AVSampleFormat(frame->format))),
                   frame->ch_layout.nb_channels, dev.rate,
                   name_or_none(av_get_sample_fmt_name(AVSampleFormat(dev.sample_format))),
                   dev.layout.nb_channels);
            swr_free(&is->resampler);
            // The next frame builds the converter again.
            src.sample_format = -1;
            return -1;
        }
        if (av_channel_layout_copy(&src.layout, &frame->ch_layout) < 0)
            return -1;
        src.rate = frame->sample_rate;
        src.sample_format = frame->format;
    }

    int resampled_size;
    if (is->resampler) {
        const uint8_t **in = const_cast<const uint8_t **>(frame->extended_data);
        // Room for the converted samples plus 256 spare: 1024 samples from 44100 to 48000 Hz need
        // 1114, so 1370 are allowed. The limit below keeps the count within int.
        int64_t out_count64 = int64_t(wanted_nb_samples) * dev.rate / frame->sample_rate + 256;
        if (out_count64 > INT_MAX / 16) {
            av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size() failed\n");
            return -1;
        }
        int out_count = int(out_count64);
        int out_size = av_samples_get_buffer_size(nullptr, dev.layout.nb_channels, out_count,
                                                  AVSampleFormat(dev.sample_format), 0);
        if (out_size < 0) {
            av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size() failed\n");
            return -1;
        }
        // The correction is expressed in output samples. Stretching 1024 to 1100 from 44100 to
        // 48000 Hz adds 82 samples spread over 1197.
        if (wanted_nb_samples != frame->nb_samples) {
            int64_t delta = int64_t(wanted_nb_samples - frame->nb_samples) * dev.rate / frame->sample_rate;
            int64_t distance = int64_t(wanted_nb_samples) * dev.rate / frame->sample_rate;
            if (delta < INT_MIN || delta > INT_MAX || distance > INT_MAX ||
                swr_set_compensation(is->resampler, int(delta), int(distance)) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "swr_set_compensation() failed\n");
                return -1;
            }
        }
        av_fast_malloc(&is->resample_buffer, &is->resample_buffer_size, size_t(out_size));
        if (!is->resample_buffer)
            return AVERROR(ENOMEM);
        uint8_t **out = &is->resample_buffer;
        int len2 = swr_convert(is->resampler, out, out_count, in, frame->nb_samples);
        if (len2 < 0) {
            av_log(nullptr, AV_LOG_ERROR, "swr_convert() failed\n");
            return -1;
        }
        // A completely filled buffer suggests that more output is waiting inside the converter.
        // Initialising it again discards that remainder, while the samples already converted are
        // still played.
        if (len2 == out_count) {
            av_log(nullptr, AV_LOG_WARNING, "audio buffer is probably too small\n");
            if (swr_init(is->resampler) < 0) {
                swr_free(&is->resampler);
                src.sample_format = -1;
            }
        }
        is->audio_out_data = is->resample_buffer;
        resampled_size = len2 * dev.layout.nb_channels * av_get_bytes_per_sample(AVSampleFormat(dev.sample_format));
    } else {
        is->audio_out_data = frame->data[0];
        resampled_size = data_size;
    }
    // The end time uses the frame's original sample count, not the corrected one, as it marks a
    // position in the media. NAN is passed on and makes the callback leave the clocks alone.
    is->audio_end_time = std::isnan(af->pts) ? NAN : af->pts + double(frame->nb_samples) / frame->sample_rate;
    is->audio_end_serial = af->serial;
    return resampled_size;
}

// Fills exactly len bytes on SDL's audio thread. A chunk may outlast one call, so audio_out_offset
// carries the position over to the next.
void audio_device_callback(void *opaque, Uint8 *stream, int len)
{
    auto *is = static_cast<VideoState *>(opaque);
    player.audio_callback_time = av_gettime_relative();
    const int64_t callback_time = player.audio_callback_time;
    while (len > 0) {
        if (is->audio_out_offset >= int(is->audio_out_size)) {
            int size = decode_audio_frame(is);
            if (size < 0) {
                // Null data marks the chunk as silence. Its size is rounded down to whole frames,
                // so 512 bytes with 6-byte frames would become 510.
                is->audio_out_data = nullptr;
                is->audio_out_size =
                    uint32_t(SDL_AUDIO_MIN_BUFFER_SIZE / is->audio_device_format.bytes_per_frame *
                             is->audio_device_format.bytes_per_frame);
            } else {
                if (is->show_mode != SHOW_MODE_VIDEO)
                    update_sample_ring(is, reinterpret_cast<const int16_t *>(is->audio_out_data), size);
                is->audio_out_size = uint32_t(size);
            }
            is->audio_out_offset = 0;
        }
        int n = FFMIN(int(is->audio_out_size) - is->audio_out_offset, len);
        // Both settings are read once per piece, so a change in the middle cannot make the tests
        // below disagree.
        const int volume = is->volume;
        const bool muted = is->is_muted;
        if (!muted && is->audio_out_data && volume == SDL_MIX_MAXVOLUME) {
            std::memcpy(stream, is->audio_out_data + is->audio_out_offset, size_t(n));
        } else {
            // SDL mixes into what the stream already holds, so it must be zeroed first. When muted
            // or without data, the zeros are the output.
            std::memset(stream, 0, size_t(n));
            if (!muted && is->audio_out_data)
                SDL_MixAudioFormat(stream, is->audio_out_data + is->audio_out_offset, AUDIO_S16SYS, Uint32(n), volume);
        }
        len -= n;
        stream += n;
        is->audio_out_offset += n;
    }
    is->audio_unplayed_bytes = int(is->audio_out_size) - is->audio_out_offset;
    if (!std::isnan(is->audio_end_time)) {
        // The end time lies ahead of what is heard by two device buffers plus the unplayed rest.
        // With 8192 and 4096 bytes at 176400 bytes per second that is 20480 bytes, or 0.116 s. The
        // time taken at entry is used because decoding may have waited since.
        clock_set_at(&is->clock_audio,
                     is->audio_end_time - double(2 * is->device_buffer_bytes + is->audio_unplayed_bytes) /
                                              is->audio_device_format.bytes_per_second,
                     is->audio_end_serial, callback_time / 1000000.0);
        clock_follow(&is->clock_external, &is->clock_audio);
    }
}

// Moves the volume by 0.75 dB, from 128 down to 117 for instance. At low levels rounding can give
// the same number, as with 5, so it then moves by one to 6. Zero counts as -1000 dB, which lets a
// step up reach 1.
int volume_after_step(int volume, int sign)
{
    double level = volume ? 20 * std::log10(volume / double(SDL_MIX_MAXVOLUME)) : -1000.0;
    int v = int(std::lrint(SDL_MIX_MAXVOLUME * std::pow(10.0, (level + sign * 0.75) / 20.0)));
    return av_clip(volume == v ? volume + sign : v, 0, SDL_MIX_MAXVOLUME);
}

void adjust_volume_step(VideoState *is, int sign)
{
    is->volume = volume_after_step(is->volume, sign);
}
