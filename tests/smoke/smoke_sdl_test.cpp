// SDL: a window and renderer on the dummy video driver, and sound through
// the disk audio driver, whose output file must hold what was played.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Raised on SDL's audio thread and read by the test's waiting loop, so it has to be atomic.
std::atomic<int> callbacks{0};

// `len` counts bytes, so there are len / 2 samples to fill. They share one value, which lets the
// test find them in the file without knowing where playback began.
void fill_audio(void *, Uint8 *stream, int len)
{
    auto *s = reinterpret_cast<Sint16 *>(stream);
    for (int i = 0; i < len / 2; i++) s[i] = Sint16(0x1234);
    ++callbacks;
}

TEST(SmokeSdl, WindowPresentsAndDiskAudioRecords)
{
    test_support::TempDir dir;
    const std::string out = dir.file("audio.raw");
    // The variables must be set before SDL_Init chooses its drivers and before the disk device
    // opens its output file.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);

    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "dummy");
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "disk");

    SDL_Window *win = SDL_CreateWindow("smoke", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 64, 48, 0);
    ASSERT_NE(win, nullptr) << SDL_GetError();
    SDL_Renderer *ren = SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(ren, nullptr) << SDL_GetError();
    SDL_Texture *tex = SDL_CreateTexture(ren, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, 64, 48);
    ASSERT_NE(tex, nullptr) << SDL_GetError();
    // A full-size luma plane and two quarter-size chroma planes (32x24 for 64x48). Luma 200 with
    // neutral chroma gives a light grey, clearly different from the black left by the clear.
    std::vector<Uint8> y(64 * 48, 200), uv(32 * 24, 128);
    EXPECT_EQ(SDL_UpdateYUVTexture(tex, nullptr, y.data(), 64, uv.data(), 32, uv.data(), 32), 0);
    EXPECT_EQ(SDL_RenderClear(ren), 0);
    EXPECT_EQ(SDL_RenderCopy(ren, tex, nullptr, nullptr), 0);
    SDL_RenderPresent(ren);
    Uint32 pixel = 0;
    SDL_Rect r{10, 10, 1, 1};
    EXPECT_EQ(SDL_RenderReadPixels(ren, &r, SDL_PIXELFORMAT_ARGB8888, &pixel, 4), 0);
    // The mask drops alpha, since an opaque black pixel would otherwise count as drawn.
    EXPECT_NE(pixel & 0xffffff, 0u) << "nothing was drawn";

    SDL_AudioSpec want{}, have{};
    // The disk driver's own format, so that SDL converts nothing.
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 256;
    want.callback = fill_audio;
    // The last argument allows no changes of format, so the callback can rely on 16-bit samples.
    // The device opens paused and calls nothing until it is unpaused.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    ASSERT_NE(dev, 0u) << SDL_GetError();
    SDL_PauseAudioDevice(dev, 0);
    // Gives up after about one second (200 waits of 5 ms), so a silent driver fails the check
    // below instead of hanging.
    for (int i = 0; i < 200 && callbacks < 4; i++) SDL_Delay(5);
    // Closing ends the callbacks and the driver's writing, so it has to come before the file is
    // read.
    SDL_CloseAudioDevice(dev);
    EXPECT_GE(callbacks.load(), 4);

    SDL_DestroyTexture(tex);
    SDL_DestroyRenderer(ren);
    SDL_DestroyWindow(win);
    SDL_Quit();

    std::ifstream f(out, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(data.size(), 512u);
    size_t ours = 0;
    // Pairs are joined low byte first: 0x34, 0x12 gives 0x1234. One buffer holds 256 stereo
    // frames, or 512 samples, so the 256 matches asked for are half a buffer.
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        ours += (uint8_t(data[i]) | (uint8_t(data[i + 1]) << 8)) == 0x1234;
    EXPECT_GE(ours, 256u) << "the played samples are not in the driver's file";
}

} // namespace
