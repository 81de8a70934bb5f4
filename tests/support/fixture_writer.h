// Small media files for the prober's tests, written through the media
// libraries: one video stream, optionally one audio stream, chapters,
// programs and coded side data.
#pragma once

#include <string>

namespace test_support {

struct FixtureSpec {
    std::string format = "matroska";  // muxer name
    std::string vcodec = "mpeg4";     // encoder name, or empty for none
    std::string vcodec_opts;          // encoder options: key=value pairs separated by colons
    std::string acodec = "mp2";       // encoder name, or empty for none
    std::string scodec;               // subtitle encoder (e.g. subrip): one cue from 0.2 s to 0.6 s
    int width = 64, height = 48;
    int frames = 25;
    int fps = 25;
    int programs = 0;    // > 0: one program per stream (TS), numbered from 1
    int chapters = 0;    // chapters of equal length over the duration
    bool stream_side_data = false;  // display matrix, mastering display, content light on the video
    bool closed_captions = false;   // A53 caption data on every video frame (libx264 carries it)
    std::string title;   // "title" tag of the file, when not empty
    // IAMF (format "iamf" or "mp4", one audio stream): an audio-element group
    // and a mix-presentation group; iamf_mix_subblocks > 0 gives the element's
    // mix configuration that many mix-gain subblocks.
    bool iamf = false;
    int iamf_mix_subblocks = 0;
};

// Writes the file; returns an error text, empty on success.
std::string write_fixture(const std::string &path, const FixtureSpec &spec);

} // namespace test_support
