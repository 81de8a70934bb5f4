// Audio input: every format from a file and from standard input, mono and
// stereo, refused inputs, and the two time conversions.
#include "voxtra/common-whisper.h"

#include "tests/support/audio_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using test_support::TempDir;

namespace {

struct Format {
    const char *ext;
    const char *encoder; // null: our own WAV writer
    int rate;
    bool exact; // lossless at 16 kHz: every sample value comes back
};

const Format k_formats[] = {
    {"wav", nullptr, 16000, true},
    {"flac", "flac", 16000, true},
    {"mp3", "libmp3lame", 16000, false},
    {"ogg", "libvorbis", 16000, false},
    {"wav", nullptr, 44100, false},
};

std::string write_fixture(const TempDir &dir, const Format &f, const std::vector<float> &interleaved, int channels,
                          const std::string &name)
{
    const std::string path = dir.file(name + "." + f.ext);
    if (!f.encoder) {
        EXPECT_TRUE(test_support::write_wav(path, interleaved, f.rate, channels));
    } else {
        EXPECT_EQ(test_support::encode_audio(path, f.encoder, interleaved, f.rate, channels), "");
    }
    return path;
}

// Reads a file through standard input, as "-" does.
bool read_via_stdin(const std::string &path, std::vector<float> &mono, std::vector<std::vector<float>> &st,
                    bool stereo, std::string &err)
{
    EXPECT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
    testing::internal::CaptureStderr();
    const bool ok = read_audio_data("-", mono, st, stereo);
    err = testing::internal::GetCapturedStderr();
    return ok;
}

double rms(const std::vector<float> &s, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to; ++i)
        e += double(s[i]) * s[i];
    return std::sqrt(e / double(to - from));
}

} // namespace

class AudioFormats : public testing::TestWithParam<Format> {};

TEST_P(AudioFormats, MonoAndStereoFromFileAndStdin)
{
    const Format f = GetParam();
    TempDir dir;
    const int n = f.rate; // one second
    // Left channel a tone, right channel silent for the first half and
    // the same tone in the second.
    std::vector<float> left = test_support::tone(n, f.rate, 440.0, 0.4);
    std::vector<float> right(size_t(n), 0.0f);
    for (int i = n / 2; i < n; ++i)
        right[size_t(i)] = left[size_t(i)];
    const std::string mono_path = write_fixture(dir, f, left, 1, "mono");
    const std::string st_path = write_fixture(dir, f, test_support::interleave({left, right}), 2, "stereo");
    const size_t expect = 16000;

    // Mono file, mono mode.
    std::vector<float> mono;
    std::vector<std::vector<float>> chans;
    ASSERT_TRUE(read_audio_data(mono_path, mono, chans, false));
    EXPECT_TRUE(chans.empty());
    // Every format gives exactly one second at 16 kHz (the encoders' delay
    // and padding are taken off by the decoders).
    ASSERT_EQ(mono.size(), expect);
    if (f.exact) {
        for (size_t i = 0; i < expect; i += 997)
            EXPECT_NEAR(mono[i], left[i], 1e-4) << i;
    }
    const size_t n_mono = mono.size();

    // Stereo file, stereo mode: the channels apart, the mono list their sum.
    ASSERT_TRUE(read_audio_data(st_path, mono, chans, true));
    ASSERT_EQ(chans.size(), 2u);
    ASSERT_EQ(chans[0].size(), mono.size());
    ASSERT_EQ(chans[1].size(), mono.size());
    const size_t m = mono.size();
    for (size_t i = 0; i < m; i += 101)
        EXPECT_FLOAT_EQ(mono[i], chans[0][i] + chans[1][i]);
    EXPECT_GT(rms(chans[0], m / 8, 3 * m / 8), 0.2);
    EXPECT_LT(rms(chans[1], m / 8, 3 * m / 8), 0.01);
    EXPECT_GT(rms(chans[1], 5 * m / 8, 7 * m / 8), 0.2);
    EXPECT_EQ(m, expect);

    // Stereo file without stereo mode: one channel, the decoder's mix.
    std::vector<std::vector<float>> untouched = {{1.0f}};
    ASSERT_TRUE(read_audio_data(st_path, mono, untouched, false));
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_EQ(mono.size(), m);

    // Mono file in stereo mode: two equal channels, the mono list twice the signal.
    ASSERT_TRUE(read_audio_data(mono_path, mono, chans, true));
    ASSERT_EQ(chans.size(), 2u);
    for (size_t i = 0; i < mono.size(); i += 211) {
        EXPECT_FLOAT_EQ(chans[0][i], chans[1][i]);
        EXPECT_FLOAT_EQ(mono[i], 2 * chans[0][i]);
    }

    // The same file through standard input.
    std::string err;
    std::vector<float> from_stdin;
    ASSERT_TRUE(read_via_stdin(mono_path, from_stdin, chans, false, err)) << err;
    const auto bytes = std::filesystem::file_size(mono_path);
    EXPECT_EQ(err, "read_audio_data: read " + std::to_string(bytes) + " bytes from stdin\n");
    EXPECT_EQ(from_stdin.size(), n_mono);
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFormats, testing::ValuesIn(k_formats),
                         [](const testing::TestParamInfo<Format> &i) {
                             return std::string(i.param.encoder ? i.param.encoder : "wav") +
                                    std::to_string(i.param.rate);
                         });

TEST(AudioInput, RefusedInputsGiveTheirMessages)
{
    TempDir dir;
    std::vector<float> mono;
    std::vector<std::vector<float>> chans;

    // Opus in Ogg is not one of the formats.
    const std::string opus = dir.file("speech.opus");
    ASSERT_EQ(test_support::encode_audio(opus, "libopus", test_support::tone(48000, 48000, 300), 48000, 1), "");
    // A text file, an empty file, a path that does not exist.
    dir.write("notes.txt", "this is not audio at all, just some words\n");
    dir.write("empty.wav", "");
    for (const std::string &path : {opus, dir.file("notes.txt"), dir.file("empty.wav"), dir.file("missing.wav")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_audio_data(path, mono, chans, false)) << path;
        const std::string err = testing::internal::GetCapturedStderr();
        const bool as_wav = err.rfind("error: failed to read audio data as wav (", 0) == 0;
        const bool frames = err.rfind("error: failed to read the frames of the audio data (", 0) == 0;
        EXPECT_TRUE(as_wav || frames) << path << ": " << err;
        EXPECT_EQ(err.back(), '\n');
    }

    // Empty standard input.
    std::string err;
    EXPECT_FALSE(read_via_stdin(dir.file("empty.wav"), mono, chans, false, err));
    EXPECT_EQ(err.rfind("Error: failed to open audio data from stdin (", 0), 0u) << err;
}

TEST(AudioInput, EncodedBytesInThePathString)
{
    TempDir dir;
    const std::string path = dir.file("t.wav");
    ASSERT_TRUE(test_support::write_wav(path, test_support::tone(1600, 16000, 200), 16000, 1));
    const std::string bytes = test_support::read_file(path);
    std::vector<float> mono;
    std::vector<std::vector<float>> chans;
    ASSERT_TRUE(read_audio_data(bytes, mono, chans, false));
    EXPECT_EQ(mono.size(), 1600u);
}

TEST(Timestamps, ToTimestamp)
{
    struct Case {
        int64_t t;
        bool comma;
        const char *want;
    } cases[] = {
        {0, false, "00:00:00.000"},
        {12345, false, "00:02:03.450"},
        {12345, true, "00:02:03,450"},
        {360000, false, "01:00:00.000"},
        {359999, true, "00:59:59,990"},
        {1, false, "00:00:00.010"},
        {36000000, false, "100:00:00.000"}, // hours above 99 take more digits
        {-1, false, "00:00:00.000"},        // negative times are clamped
        {-100726, true, "00:00:00,000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_timestamp(c.t, c.comma), c.want) << c.t;
}

TEST(Timestamps, TimestampToSample)
{
    EXPECT_EQ(timestamp_to_sample(150, 100000, 16000), 24000);
    EXPECT_EQ(timestamp_to_sample(0, 100000, 16000), 0);
    EXPECT_EQ(timestamp_to_sample(1000, 16000, 16000), 15999); // past the end: the last index
    EXPECT_EQ(timestamp_to_sample(10, 0, 16000), 0);           // empty signal
    EXPECT_EQ(timestamp_to_sample(-50, 16000, 16000), 0);
    EXPECT_EQ(timestamp_to_sample(int64_t(1) << 40, 16000, 16000), 15999); // no int overflow
}

TEST(SpeakWithFile, ArgumentsStaySeparate)
{
    TempDir dir;
    // The command gets the voice and the path as two words, whatever they hold.
    const std::string script = dir.file("speak.sh");
    dir.write("speak.sh", "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > \"$(dirname \"$2\")/argv\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string text_path = dir.file("a b;$(touch PWNED).txt");
    EXPECT_TRUE(speak_with_file(script, "hello", text_path, 3));
    std::string argv_text = test_support::read_file(dir.file("argv"));
    EXPECT_EQ(argv_text, "3|" + text_path);
    EXPECT_FALSE(std::filesystem::exists(dir.file("PWNED")));
    EXPECT_FALSE(std::filesystem::exists("PWNED"));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(speak_with_file("/bin/false", "x", dir.file("t.txt"), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speak_with_file: failed to speak\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(speak_with_file("/bin/true", "x", dir.file("no/such/dir/t.txt"), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speak_with_file: failed to open speak_file\n");
}

TEST(AudioInput, ALengthClaimedByTheHeaderIsNotTrusted)
{
    TempDir dir;
    const std::string path = dir.file("t.flac");
    ASSERT_EQ(test_support::encode_audio(path, "flac", test_support::tone(16000, 16000, 300), 16000, 1), "");
    std::string bytes;
    {
        std::ifstream f(path, std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // STREAMINFO: the low 36 bits of bytes 18..25 are the total sample count.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | uint8_t(bytes[size_t(18 + i)]);
    v |= (uint64_t(1) << 36) - 1;
    for (int i = 7; i >= 0; --i, v >>= 8)
        bytes[size_t(18 + i)] = char(v & 0xff);
    dir.write("huge.flac", bytes);

    std::vector<float> mono;
    std::vector<std::vector<float>> chans;
    ASSERT_TRUE(read_audio_data(dir.file("huge.flac"), mono, chans, false));
    EXPECT_EQ(mono.size(), 16000u); // what the file holds, not 2^36 frames

    // 48 kHz down to 16 kHz: the rounded-up frame the decoder reports stays as silence.
    const std::string hi = dir.file("hi.flac");
    ASSERT_EQ(test_support::encode_audio(hi, "flac", test_support::tone(48000, 48000, 300), 48000, 1), "");
    ASSERT_TRUE(read_audio_data(hi, mono, chans, false));
    EXPECT_GE(mono.size(), 16000u);
    EXPECT_LE(mono.size(), 16001u);
}
