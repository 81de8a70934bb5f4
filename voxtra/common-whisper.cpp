// Audio input through miniaudio (WAV, FLAC, MP3) and stb_vorbis (Ogg Vorbis).
#include "voxtra/common-whisper.h"

#include <miniaudio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <new>
#include <cstdio>
#include <fstream>
#include <memory>

namespace {

// Owns an initialised decoder.
struct DecoderOwner {
    ma_decoder dec{};
    // Set only after an init call has succeeded, because uninit must not run on a decoder that was
    // never initialised. Early returns can then leave cleanup to the destructor.
    bool live = false;
    ~DecoderOwner()
    {
        if (live)
            ma_decoder_uninit(&dec);
    }
};

} // namespace

bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32,
                     std::vector<std::vector<float>> &pcmf32s, bool stereo)
{
    // The decoder converts to this channel count, sample format and rate by itself, so the code
    // below never sees the source's own layout.
    const ma_uint32 channels = stereo ? 2 : 1;
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, channels, WHISPER_AUDIO_RATE);
    // Declared before the decoder: a memory decoder reads it until released.
    std::vector<uint8_t> audio_data;
    DecoderOwner d;
    ma_result result;

    if (fname == "-") {
        // Standard input is binary already on this platform.
        uint8_t buf[1024];
        for (;;) {
            // A count of 0 means end of input or a read error; both end the loop, and the decoder
            // then judges what has arrived.
            const size_t n = fread(buf, 1, sizeof(buf), stdin);
            if (n == 0)
                break;
            audio_data.insert(audio_data.end(), buf, buf + n);
        }
        result = ma_decoder_init_memory(audio_data.data(), audio_data.size(), &config, &d.dec);
        if (result != MA_SUCCESS) {
            fprintf(stderr, "Error: failed to open audio data from stdin (%s)\n", ma_result_description(result));
            return false;
        }
        d.live = true;
        fprintf(stderr, "%s: read %zu bytes from stdin\n", __func__, audio_data.size());
    } else {
        result = ma_decoder_init_file(fname.c_str(), &config, &d.dec);
        if (result != MA_SUCCESS) {
            // The string may hold the encoded audio itself.
            result = ma_decoder_init_memory(fname.data(), fname.size(), &config, &d.dec);
            if (result != MA_SUCCESS) {
                fprintf(stderr, "error: failed to read audio data as wav (%s)\n", ma_result_description(result));
                return false;
            }
        }
        d.live = true;
    }

    ma_uint64 frame_count = 0;
    result = ma_decoder_get_length_in_pcm_frames(&d.dec, &frame_count);
    if (result != MA_SUCCESS) {
        fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n", ma_result_description(result));
        return false;
    }

    // The reported length comes from the file's header and can be anything:
    // read in chunks until the decoder runs out, and keep the reported length
    // only as a size hint. A length a few frames longer than what decodes
    // (resampling rounds up) is padded with silence, as reading the reported
    // length at once would.
    try {
        pcmf32.clear();
        // A length of zero can also mean that the decoder does not know it. No chunk is read in
        // that case.
        if (frame_count == 0) {
            // Nothing to read: the decoder's own verdict on an empty read.
            ma_uint64 frames_read = 0;
            result = ma_decoder_read_pcm_frames(&d.dec, pcmf32.data(), 0, &frames_read);
        } else {
            constexpr ma_uint64 k_chunk = 1 << 16;
            // Four hours of audio, 230,400,000 frames. It caps the memory reserved up front on the
            // word of a header; longer recordings still decode fully, with the vector growing as
            // needed.
            constexpr ma_uint64 k_max_hint = ma_uint64(WHISPER_AUDIO_RATE) * 60 * 60 * 4;
            pcmf32.reserve(size_t(std::min(frame_count, k_max_hint) * channels));
            for (;;) {
                const size_t old_size = pcmf32.size();
                // Makes room for a full chunk, then shrinks to what was delivered. Skipping the
                // second resize would leave zeros in the signal after a short read.
                pcmf32.resize(old_size + size_t(k_chunk * channels));
                ma_uint64 got = 0;
                result = ma_decoder_read_pcm_frames(&d.dec, pcmf32.data() + old_size, k_chunk, &got);
                pcmf32.resize(old_size + size_t(got * channels));
                if (result != MA_SUCCESS || got < k_chunk)
                    break;
            }
            // Running out of data is the normal end once something has been decoded. With no
            // sample at all it stays an error.
            if (result == MA_AT_END && !pcmf32.empty())
                result = MA_SUCCESS;
        }
    } catch (const std::bad_alloc &) {
        // Assigning a new vector gives the memory back, which clear() would not do.
        pcmf32 = std::vector<float>();
        result = MA_OUT_OF_MEMORY;
    }
    if (result != MA_SUCCESS) {
        fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n", ma_result_description(result));
        return false;
    }
    ma_uint64 frames_read = pcmf32.size() / channels;
    // Pads small shortfalls only: 16010 frames reported and 16000 decoded adds 10 silent frames.
    // If more than 16 are missing, the header is not believed and the decoded length stands.
    if (frames_read < frame_count && frame_count - frames_read <= 16) {
        pcmf32.resize(size_t(frame_count * channels), 0.0f);
        frames_read = frame_count;
    }
    frame_count = frames_read;

    if (stereo) {
        std::vector<float> interleaved;
        // Swapping moves the samples out without a copy and leaves pcmf32 empty, ready to take the
        // mono signal.
        interleaved.swap(pcmf32);
        pcmf32.resize(frame_count);
        pcmf32s.assign(2, std::vector<float>(frame_count));
        for (ma_uint64 i = 0; i < frame_count; ++i) {
            const float l = interleaved[2 * i], r = interleaved[2 * i + 1];
            // This is the plain sum, not the average, so two channels at 0.6 give 1.2 and the
            // result can leave the range of -1 to 1.
            pcmf32[i] = l + r;
            pcmf32s[0][i] = l;
            pcmf32s[1][i] = r;
        }
    }
    return true;
}

std::string to_timestamp(int64_t t, bool comma)
{
    // Takes off hours, minutes and seconds in turn and keeps the rest as milliseconds. 366112 is
    // 3661120 ms and gives 01:01:01.120.
    int64_t msec = t > 0 ? t * 10 : 0;
    const int64_t hr = msec / (1000 * 60 * 60);
    msec -= hr * (1000 * 60 * 60);
    const int64_t min = msec / (1000 * 60);
    msec -= min * (1000 * 60);
    const int64_t sec = msec / 1000;
    msec -= sec * 1000;

    char buf[96]; // room for any 64-bit hours
    snprintf(buf, sizeof(buf), "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%s%03" PRId64, hr, min, sec,
             comma ? "," : ".", msec);
    return buf;
}

int timestamp_to_sample(int64_t t, int n_samples, int whisper_sample_rate)
{
    // Computed in 64 bits, as the product soon outgrows an int. At 16000 Hz a time of 150 gives
    // sample 24000, which is then limited to the signal.
    const int64_t idx = t * whisper_sample_rate / 100;
    int64_t r = idx < int64_t(n_samples) - 1 ? idx : int64_t(n_samples) - 1;
    return int(r < 0 ? 0 : r);
}

bool speak_with_file(const std::string &command, const std::string &text, const std::string &path,
                     int voice_id)
{
    {
        // The inner block closes the file before the command starts, so the command finds the
        // complete text.
        std::ofstream speak_file(path);
        if (!speak_file) {
            fprintf(stderr, "%s: failed to open speak_file\n", __func__);
            return false;
        }
        speak_file.write(text.data(), std::streamsize(text.size()));
        // Flushing here brings out write errors, such as a full disk, that would otherwise stay
        // hidden until the destructor.
        if (!speak_file.flush()) {
            fprintf(stderr, "%s: failed to open speak_file\n", __func__);
            return false;
        }
    }
    const std::string voice = std::to_string(voice_id);
    // Sends out buffered output first, so that it appears ahead of whatever the command prints.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const char *argv[] = {command.c_str(), voice.c_str(), path.c_str(), nullptr};
        // Returns only if the command could not be started. The child then leaves through _exit,
        // which skips the parent's exit handlers and buffered streams, with 127, the status shells
        // use for a command not found.
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    // Blocks until the command has ended. A failed fork, a death by signal and a non-zero exit
    // status all count as failure.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: failed to speak\n", __func__);
        return false;
    }
    return true;
}
