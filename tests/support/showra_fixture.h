// Media files for the player's tests, made through the media libraries from
// a lavfi graph ("...[out0];...[out1]"): every stream of the graph is
// decoded and encoded again into the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct GraphFixtureSpec {
    std::string graph;                 // lavfi graph with outputs out0, out1, ...
    std::string video_codec = "ffv1";
    std::string audio_codec = "pcm_s16le";
    std::string format;                // muxer name; empty: guessed from the path
    double rotation = 0;               // display matrix of the video stream (degrees, clockwise)
    std::vector<double> chapters;      // chapter start times in seconds
    int programs = 0;                  // mpegts: streams split evenly into this many programs
    int64_t video_bit_rate = 0;
    // A white bitmap subtitle (dvdsub) shown from start to end seconds; none when w is 0.
    struct Box {
        double start = 0, end = 0;
        int x = 0, y = 0, w = 0, h = 0;
    } subtitle;
    int cover_size = 0;                // a red PNG cover picture of this size; none when 0
};

// Writes the file; an empty result, else the error text.
std::string make_graph_fixture(const std::string &path, const GraphFixtureSpec &spec);

// Reads a BMP written by SDL's dummy driver: width, height and 0xRRGGBB pixels, top row first.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
bool read_bmp(const std::string &path, Bitmap &out);

} // namespace test_support
