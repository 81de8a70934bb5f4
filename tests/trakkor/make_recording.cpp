// Writes a synthesised action-camera recording: chapter files GH01nnnn.MP4,
// GH02nnnn.MP4, ... whose telemetry track holds 18 Hz GPS along a short
// route, one payload per second.
//   make_recording DIR [minutes per chapter=2] [chapters=3]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/gps_payload.h"
#include "tests/support/mp4_writer.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_recording DIR [minutes per chapter] [chapters 1-99]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double minutes = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int chapters = argc > 3 ? std::atoi(argv[3]) : 3;
    if (!(minutes > 0) || minutes > 600 || chapters < 1 || chapters > 99) {
        std::fprintf(stderr, "make_recording: minutes must be in (0, 600], chapters in 1-99\n");
        return 2;
    }
    constexpr int kRate = 18;
    const int per_chapter = int(minutes * 60);
    for (int c = 0; c < chapters; ++c) {
        std::vector<test_support::Bytes> data;
        for (int p = 0; p < per_chapter; ++p) {
            test_support::GpsStream s;
            for (int j = 0; j < kRate; ++j) {
                const double t = (double(c * per_chapter + p) + j / double(kRate)) / 60.0;  // minutes
                // A loop of about 1.5 km around a lake, at walking pace.
                s.rows.push_back({46.9480 + 0.004 * std::sin(t / 3.0), 7.4474 + 0.006 * std::cos(t / 3.0),
                                  540.0 + 5.0 * std::sin(t)});
            }
            data.push_back(test_support::gps_payload(s));
        }
        test_support::Mp4Options o;
        o.creation = test_support::kEpoch1904 + 1714558830 + uint64_t(c * per_chapter);
        o.samples_per_chunk = 4;
        const auto f = test_support::build_mp4(data, o);
        char name[32];
        std::snprintf(name, sizeof name, "/GH%02d0001.MP4", c + 1);
        if (!test_support::write_file(dir + name, f.bytes)) {
            std::fprintf(stderr, "make_recording: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    std::printf("%d chapters of %.1f minutes written to %s\n", chapters, minutes, dir.c_str());
    return 0;
}
