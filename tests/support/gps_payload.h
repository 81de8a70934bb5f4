// GPS payloads for the extractor tests, made with the project's test-side
// GPMF writer: DEVC{DVID, DVNM, STRM{STNM, GPSF, GPSP, [TYPE], SCAL,
// GPS5|GPS9}} with rows given in degrees and metres.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gpmf_builder.h"

namespace test_support {

// One GPS row in degrees and metres.
struct Row {
    double lat, lon, alt, speed2d = 1.5, speed3d = 1.6;
    int fix9 = 3; // the ninth value of a GPS9 row
};

struct GpsStream {
    std::vector<Row> rows;
    bool gps9 = false;
    std::optional<int> fix = 3;         // GPSF (none: left out)
    std::optional<int> precision = 150; // GPSP (none: left out)
    int elements = 0;                   // 0: the right count; otherwise a wrong structure
};

inline int64_t fixed(double v, int64_t scale)
{
    return int64_t(std::llround(v * double(scale)));
}

// The STRM nest of one GPS stream.
inline Bytes gps_stream(const GpsStream &s)
{
    std::vector<Bytes> e{stnm("GPS (Lat., Long., Alt., 2D speed, 3D speed)")};
    if (s.fix)
        e.push_back(gpsf(*s.fix));
    if (s.precision)
        e.push_back(gpsp(*s.precision));
    Bytes data;
    if (!s.gps9) {
        const int el = s.elements ? s.elements : 5;
        std::vector<int64_t> sc(gps5_scal().begin(), gps5_scal().begin() + std::min(el, 5));
        sc.resize(size_t(el), 1);
        e.push_back(scal(sc));
        for (const Row &r : s.rows) {
            const double v[5] = {r.lat, r.lon, r.alt, r.speed2d, r.speed3d};
            for (int k = 0; k < el; ++k)
                put_be(data, uint32_t(fixed(k < 5 ? v[k] : 0, sc[size_t(k)])), 4);
        }
        e.push_back(klv("GPS5", 'l', uint8_t(4 * el), uint16_t(s.rows.size()), data));
    } else {
        const std::string type = s.elements == 8 ? "lllllllS" : "lllllllSS";
        std::vector<int64_t> sc = gps9_scal();
        sc.resize(type.size());
        e.push_back(type_text(type));
        e.push_back(scal(sc));
        for (const Row &r : s.rows) {
            const double v[7] = {r.lat, r.lon, r.alt, r.speed2d, r.speed3d, 8000, 0.5};
            for (int k = 0; k < 7; ++k)
                put_be(data, uint32_t(fixed(v[k], sc[size_t(k)])), 4);
            put_be(data, 150, 2);
            if (type.size() == 9)
                put_be(data, uint32_t(r.fix9), 2);
        }
        e.push_back(klv("GPS9", '?', uint8_t(7 * 4 + 2 * (type.size() - 7)), uint16_t(s.rows.size()), data));
    }
    return strm(e);
}

// A payload of one device with the given streams.
inline Bytes gps_payload(const std::vector<GpsStream> &streams)
{
    std::vector<Bytes> nests;
    for (const GpsStream &s : streams)
        nests.push_back(gps_stream(s));
    return test_support::devc(1, "Camera", nests);
}
inline Bytes gps_payload(const GpsStream &s)
{
    return gps_payload(std::vector<GpsStream>{s});
}

} // namespace test_support
