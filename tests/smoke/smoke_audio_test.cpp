// miniaudio with stb_vorbis: a WAV written by the test decodes to 16 kHz
// mono float samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

extern "C" {
#include <miniaudio.h>
}

#include "tests/support/temp_dir.h"

namespace {

// Bytes go out lowest first, whatever the host's byte order, as WAV fields need: 0x1234 with bytes
// = 2 is written as 34, then 12.
void put_le(std::ofstream &f, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) f.put(char((v >> (8 * i)) & 0xff));
}

// 0.5 s of a 440 Hz tone, 44.1 kHz stereo 16-bit.
void write_wav(const std::string &path)
{
    const uint32_t rate = 44100, frames = rate / 2, channels = 2;
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    // The RIFF size leaves out the 8 bytes up to its own end: 36 further header bytes plus 22050 *
    // 2 * 2 = 88200 of samples give 88236.
    put_le(f, 36 + frames * channels * 2, 4);
    f.write("WAVEfmt ", 8);
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, rate * channels * 2, 4);
    put_le(f, channels * 2, 2);
    put_le(f, 16, 2);
    f.write("data", 4);
    put_le(f, frames * channels * 2, 4);
    for (uint32_t i = 0; i < frames; i++) {
        // Both channels get this same value, so mixing down to mono keeps the amplitude that the
        // peak check relies on.
        const auto s = int16_t(16000 * std::sin(2 * M_PI * 440 * i / rate));
        put_le(f, uint16_t(s), 2);
        put_le(f, uint16_t(s), 2);
    }
}

TEST(SmokeAudio, WavDecodesTo16kMono)
{
    test_support::TempDir dir;
    const std::string path = dir.file("tone.wav");
    write_wav(path);

    ma_decoder_config cfg = ma_decoder_config_init(ma_format_f32, 1, 16000);
    ma_decoder dec;
    ASSERT_EQ(ma_decoder_init_file(path.c_str(), &cfg, &dec), MA_SUCCESS);
    // Room for twice the expected 8000 frames, so the end of the file and not the buffer limits
    // the read.
    std::vector<float> pcm(16000);
    ma_uint64 got = 0;
    EXPECT_EQ(ma_decoder_read_pcm_frames(&dec, pcm.data(), pcm.size(), &got), MA_SUCCESS);
    ma_decoder_uninit(&dec);
    // 22050 frames at 44.1 kHz last 0.5 s, which is 8000 at 16 kHz; the margin allows for
    // resampler rounding.
    EXPECT_NEAR(double(got), 8000.0, 2.0);
    float peak = 0;
    for (ma_uint64 i = 0; i < got; i++) peak = std::max(peak, std::fabs(pcm[i]));
    EXPECT_NEAR(peak, 16000.0 / 32768.0, 0.05);

    // A file that is no audio is refused.
    {
        std::ofstream bad(dir.file("bad.wav"), std::ios::binary);
        bad << "definitely not audio data at all";
    }
    EXPECT_NE(ma_decoder_init_file(dir.file("bad.wav").c_str(), &cfg, &dec), MA_SUCCESS);
}

} // namespace
