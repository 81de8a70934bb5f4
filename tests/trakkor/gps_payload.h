// Test-side builder of GPMF payloads with GPS streams: big-endian
// key-length-value entries padded to 32-bit words, nests, and a GPS stream
// of GPS5 or GPS9 rows in the cameras' fixed-point units.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gpmfw {

using Bytes = std::vector<uint8_t>;

inline void be(Bytes &b, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// One entry: key, type, structure size, repeat, data padded to 4 bytes.
inline Bytes klv(const char *key, char type, uint8_t ssize, uint16_t repeat, const Bytes &data)
{
    Bytes b(key, key + 4);
    b.push_back(uint8_t(type));
    b.push_back(ssize);
    be(b, repeat, 2);
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}
inline Bytes nest(const char *key, const std::vector<Bytes> &children)
{
    Bytes content;
    for (const Bytes &c : children)
        content.insert(content.end(), c.begin(), c.end());
    // A nest: type 0, structure size 1, repeat = bytes of its content.
    Bytes b(key, key + 4);
    b.push_back(0);
    b.push_back(1);
    be(b, content.size(), 2);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}
inline Bytes longs(char type, const std::vector<int64_t> &values, const char *key)
{
    Bytes data;
    for (int64_t v : values)
        be(data, uint64_t(v), 4);
    return klv(key, type, 4, uint16_t(values.size()), data);
}
inline Bytes text(const char *key, const std::string &s)
{
    return klv(key, 'c', uint8_t(s.size()), 1, Bytes(s.begin(), s.end()));
}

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

inline int64_t fixed(double v, double scale)
{
    return int64_t(std::llround(v * scale));
}

// A payload DEVC{DVID, DVNM, STRM{STNM, GPSF, GPSP, [TYPE], SCAL, GPS5|GPS9}}.
inline Bytes gps_payload(const GpsStream &s)
{
    std::vector<Bytes> strm;
    strm.push_back(text("STNM", "GPS (Lat., Long., Alt., 2D speed, 3D speed)"));
    if (s.fix)
        strm.push_back(longs('L', {*s.fix}, "GPSF"));
    if (s.precision) {
        Bytes p;
        be(p, uint64_t(*s.precision), 2);
        strm.push_back(klv("GPSP", 'S', 2, 1, p));
    }
    if (!s.gps9) {
        const int el = s.elements ? s.elements : 5;
        const std::vector<int64_t> scal5 = {10000000, 10000000, 1000, 1000, 100};
        std::vector<int64_t> scal(scal5.begin(), scal5.begin() + std::min(el, 5));
        while (int(scal.size()) < el)
            scal.push_back(1);
        strm.push_back(longs('l', scal, "SCAL"));
        Bytes data;
        for (const Row &r : s.rows) {
            const double v[5] = {r.lat, r.lon, r.alt, r.speed2d, r.speed3d};
            for (int e = 0; e < el; ++e)
                be(data, uint64_t(fixed(e < 5 ? v[e] : 0, double(scal[e]))), 4);
        }
        strm.push_back(klv("GPS5", 'l', uint8_t(4 * el), uint16_t(s.rows.size()), data));
    } else {
        const std::string type = s.elements == 8 ? "lllllllS" : "lllllllSS";
        strm.push_back(klv("TYPE", 'c', uint8_t(type.size()), 1, Bytes(type.begin(), type.end())));
        std::vector<int64_t> scal = {10000000, 10000000, 1000, 1000, 100, 1, 1000, 1, 1};
        scal.resize(type.size());
        strm.push_back(longs('l', scal, "SCAL"));
        Bytes data;
        for (const Row &r : s.rows) {
            const double v[7] = {r.lat, r.lon, r.alt, r.speed2d, r.speed3d, 8000, 0.5};
            for (int e = 0; e < 7; ++e)
                be(data, uint64_t(fixed(v[e], double(scal[e]))), 4);
            be(data, 150, 2);
            if (type.size() == 9)
                be(data, uint64_t(r.fix9), 2);
        }
        const uint8_t ssize = uint8_t(7 * 4 + 2 * (type.size() - 7));
        strm.push_back(klv("GPS9", '?', ssize, uint16_t(s.rows.size()), data));
    }
    return nest("DEVC", {longs('L', {1}, "DVID"), text("DVNM", "Camera"), nest("STRM", strm)});
}

} // namespace gpmfw
