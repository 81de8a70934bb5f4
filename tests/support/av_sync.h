// Measures audio/video synchronisation of a headless player run: the
// picture of each flash (its saved frame's modification time) against its
// beep (when the disk driver wrote the buffer holding the beep's onset).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The flash-and-beep fixture graph: d seconds of 320x240 at 25 fps (top half
// a bar code of the frame index, bottom half white on every 25th frame from
// frame 25 on) and 48 kHz stereo with a 40 ms 1 kHz beep at every whole
// second from 1 s on.
std::string sync_graph(double seconds, int width = 320, int height = 240);

struct SyncRun {
    int status = -1;
    double cpu_seconds = 0;       // user + system time of the player
    double wall_seconds = 0;
    std::vector<double> offsets;  // video minus audio, seconds, one per mark found
    int missing_marks = 0;        // marks with no picture or no beep
};

// Runs argv (the player) in folder dir with the environment additions env
// (the disk driver's output must be dir/a.raw); frames of width x height.
SyncRun measure_av_sync(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::string &dir, int expected_marks, int width = 320, int height = 240);

} // namespace test_support
