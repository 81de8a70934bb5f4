// Test-side GPMF writer: big-endian key-length-value entries padded to 4
// bytes, nests, the usual camera streams (GPS5, GPS9, GPSU, GPSF, GPSP,
// SCAL, TYPE, MTRX, ORIN, ORIO) and an encoder of compressed sample arrays
// written from the variable-length code table.
//
// Everything returns plain byte vectors, so damaged payloads are made by
// editing bytes. `Payload` copies the bytes into word-aligned storage the
// parser can be bound to.
#pragma once

#include "tests/support/bytes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

inline void put_be(Bytes &b, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}


// One entry: header, the data as given, zero padding to 4 bytes. The header
// sizes are written as given even when they do not describe `data`.
inline Bytes klv(const char *key, uint8_t type, uint8_t struct_size, uint16_t repeat, const Bytes &data = {})
{
    Bytes b(key, key + 4);
    b.push_back(type);
    b.push_back(struct_size);
    put_be(b, repeat, 2);
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

// A nest entry (type 0) around already built entries; its size is given in
// 32-bit words (structure size 4).
inline Bytes nest(const char *key, const std::vector<Bytes> &children)
{
    const Bytes body = cat(children);
    if (body.size() / 4 > 0xFFFF)
        throw std::length_error("nest too large");
    return klv(key, 0, 4, static_cast<uint16_t>(body.size() / 4), body);
}

// ---- values -----------------------------------------------------------------

inline Bytes be_i8(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        put_be(b, static_cast<uint8_t>(x), 1);
    return b;
}
inline Bytes be_i16(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        put_be(b, static_cast<uint16_t>(x), 2);
    return b;
}
inline Bytes be_i32(const std::vector<int64_t> &v)
{
    Bytes b;
    for (int64_t x : v)
        put_be(b, static_cast<uint32_t>(x), 4);
    return b;
}
inline Bytes be_i64(const std::vector<int64_t> &v)
{
    Bytes b;
    for (int64_t x : v)
        put_be(b, static_cast<uint64_t>(x), 8);
    return b;
}
inline Bytes be_f32(const std::vector<float> &v)
{
    Bytes b;
    for (float x : v) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        put_be(b, u, 4);
    }
    return b;
}
inline Bytes be_f64(const std::vector<double> &v)
{
    Bytes b;
    for (double x : v) {
        uint64_t u;
        std::memcpy(&u, &x, 8);
        put_be(b, u, 8);
    }
    return b;
}
inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// ---- typed entries -------------------------------------------------------------

inline Bytes longs(const char *key, const std::vector<int64_t> &v, char type = 'l')
{
    return klv(key, static_cast<uint8_t>(type), 4, static_cast<uint16_t>(v.size()), be_i32(v));
}
inline Bytes floats(const char *key, const std::vector<float> &v)
{
    return klv(key, 'f', 4, static_cast<uint16_t>(v.size()), be_f32(v));
}
// A string entry: structure size = length, repeat 1 (as cameras write names).
inline Bytes str(const char *key, const std::string &s, char type = 'c')
{
    return klv(key, static_cast<uint8_t>(type), static_cast<uint8_t>(s.size()), 1, text(s));
}

inline Bytes dvid(uint32_t id)
{
    return longs("DVID", {id}, 'L');
}
inline Bytes dvnm(const std::string &name)
{
    return str("DVNM", name);
}
inline Bytes stnm(const std::string &name)
{
    return str("STNM", name);
}
inline Bytes scal(const std::vector<int64_t> &v, char type = 'l')
{
    return longs("SCAL", v, type);
}
inline Bytes type_text(const std::string &t)
{
    return str("TYPE", t);
}
inline Bytes orin(const std::string &t)
{
    return str("ORIN", t);
}
inline Bytes orio(const std::string &t)
{
    return str("ORIO", t);
}
// A square matrix of floats (row-major) as one entry of n x n values.
inline Bytes mtrx(const std::vector<float> &v)
{
    return floats("MTRX", v);
}
inline Bytes gpsf(int fix)
{
    return longs("GPSF", {fix}, 'L');
}
inline Bytes gpsp(int dop100)
{
    return klv("GPSP", 'S', 2, 1, be_i16({dop100}));
}
inline Bytes gpsu(const std::string &utc16 = "240501102030.000")
{
    return klv("GPSU", 'U', 16, 1, text(utc16));
}
// GPS5 rows (latitude, longitude, altitude, 2D speed, 3D speed) stored as
// scaled 32-bit integers.
inline Bytes gps5(const std::vector<std::vector<int64_t>> &rows)
{
    Bytes data;
    for (const auto &r : rows) {
        const Bytes b = be_i32(r);
        data.insert(data.end(), b.begin(), b.end());
    }
    return klv("GPS5", 'l', 20, static_cast<uint16_t>(rows.size()), data);
}
inline const std::vector<int64_t> &gps5_scal()
{
    static const std::vector<int64_t> s{10000000, 10000000, 1000, 1000, 100};
    return s;
}
// GPS9 rows of the structure "lllllllSS" (32 bytes): latitude, longitude,
// altitude, 2D speed, 3D speed, days, seconds, DOP, fix.
inline Bytes gps9(const std::vector<std::vector<int64_t>> &rows)
{
    Bytes data;
    for (const auto &r : rows) {
        for (int i = 0; i < 7; ++i)
            put_be(data, static_cast<uint32_t>(r.at(i)), 4);
        put_be(data, static_cast<uint16_t>(r.at(7)), 2);
        put_be(data, static_cast<uint16_t>(r.at(8)), 2);
    }
    return klv("GPS9", '?', 32, static_cast<uint16_t>(rows.size()), data);
}
inline const std::vector<int64_t> &gps9_scal()
{
    static const std::vector<int64_t> s{10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1};
    return s;
}

inline Bytes devc(uint32_t id, const std::string &name, const std::vector<Bytes> &streams)
{
    std::vector<Bytes> kids{dvid(id), dvnm(name)};
    kids.insert(kids.end(), streams.begin(), streams.end());
    return nest("DEVC", kids);
}
inline Bytes strm(const std::vector<Bytes> &entries)
{
    return nest("STRM", entries);
}

// A GPS stream of older cameras: fix, precision, time, scale and GPS5 rows.
inline Bytes gps5_stream(const std::vector<std::vector<int64_t>> &rows, int fix = 3, int dop100 = 150)
{
    return strm({stnm("GPS (Lat., Long., Alt., 2D speed, 3D speed)"), gpsf(fix), gpsu(), gpsp(dop100),
                 str("UNIT", "degdegm\x00m/sm/s"), scal(gps5_scal()), gps5(rows)});
}

// ---- payload in word-aligned storage ---------------------------------------------

// Exactly the payload's words (no slack), so that the sanitizers catch any
// read past its end.
struct Payload {
    std::vector<uint32_t> words;
    uint32_t size = 0; // bytes

    explicit Payload(const Bytes &b) : words((b.size() + 3) / 4, 0u), size(static_cast<uint32_t>(b.size()))
    {
        if (!b.empty())
            std::memcpy(words.data(), b.data(), b.size());
    }
    uint32_t *data()
    {
        return words.data();
    }
    const uint8_t *bytes() const
    {
        return reinterpret_cast<const uint8_t *>(words.data());
    }
};

// ---- compressed sample arrays -------------------------------------------------------

// The value codes (length, bits) of magnitudes 1 to 38.
struct HuffCode {
    int len;
    uint32_t bits;
};
inline const HuffCode &value_code(int magnitude)
{
    static const HuffCode codes[39] = {
        {1, 0},      {2, 2},      {4, 12},     {5, 27},     {5, 29},     {6, 52},     {6, 53},     {6, 62},
        {7, 112},    {7, 115},    {7, 120},    {7, 121},    {7, 123},    {8, 228},    {8, 229},    {8, 244},
        {9, 453},    {9, 454},    {9, 490},    {10, 904},   {10, 910},   {10, 982},   {10, 1020},  {11, 1810},
        {11, 1823},  {11, 1966},  {12, 3623},  {12, 3645},  {12, 3935},  {13, 7245},  {13, 7289},  {13, 7869},
        {14, 14488}, {14, 14576}, {14, 15736}, {14, 15737}, {15, 28978}, {15, 28979}, {15, 29155},
    };
    return codes[magnitude];
}

class BitWriter {
public:
    void put(uint32_t bits, int len)
    {
        for (int i = len - 1; i >= 0; --i)
            put_bit((bits >> i) & 1);
    }
    // Bits written as a string of '0' and '1' (other characters ignored).
    void put(const std::string &s)
    {
        for (char c : s)
            if (c == '0' || c == '1')
                put_bit(c == '1');
    }
    // Pads with 0 bits to a whole 16-bit word.
    void align16()
    {
        while (nbits_ % 16)
            put_bit(false);
    }
    const Bytes &bytes() const
    {
        return out_;
    }

private:
    void put_bit(bool b)
    {
        if (nbits_ % 8 == 0)
            out_.push_back(0);
        if (b)
            out_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
        ++nbits_;
    }
    Bytes out_;
    size_t nbits_ = 0;
};

inline constexpr uint32_t ESCAPE_CODE = 0xE3C4;
inline constexpr uint32_t END_CODE = 0xE3C5;

// Encodes the deltas of one channel (values of `width` bits) with
// quantizer q. The deltas must be multiples of q.
inline void encode_channel(BitWriter &bw, const std::vector<uint32_t> &values, uint32_t q, int width,
                           bool use_runs = true)
{
    const uint32_t mask = width == 8 ? 0xFF : 0xFFFF;
    size_t zeros = 0;
    auto flush_zeros = [&]() {
        while (zeros > 0) {
            if (use_runs && zeros >= 128) {
                bw.put("1111111101");
                zeros -= 128;
            } else if (use_runs && zeros >= 64) {
                bw.put("111111111");
                zeros -= 64;
            } else if (use_runs && zeros >= 32) {
                bw.put("11111110");
                zeros -= 32;
            } else if (use_runs && zeros >= 16) {
                bw.put("1111110");
                zeros -= 16;
            } else {
                bw.put("0");
                zeros -= 1;
            }
        }
    };
    for (size_t s = 1; s < values.size(); ++s) {
        uint32_t d = (values[s] - values[s - 1]) & mask;
        int32_t sd = width == 8 ? int32_t(int8_t(d)) : int32_t(int16_t(d));
        if (sd % int32_t(q) != 0)
            throw std::invalid_argument("delta is not a multiple of the quantizer");
        const int32_t k = sd / int32_t(q);
        if (k == 0) {
            ++zeros;
            continue;
        }
        flush_zeros();
        const int32_t mag = k < 0 ? -k : k;
        if (mag <= 38) {
            const HuffCode &c = value_code(mag);
            bw.put(c.bits, c.len);
            bw.put(k < 0 ? 1u : 0u, 1);
        } else {
            bw.put(ESCAPE_CODE, 16);
            bw.put(static_cast<uint32_t>(k) & mask, width);
        }
    }
    flush_zeros();
    bw.put(END_CODE, 16);
    bw.align16();
}

// The data of a compressed entry: inner header, first sample, one section
// per channel. `samples` holds repeat x struct_size big-endian bytes of
// element type `type` (element size 1, 2 or 4); `q` one quantizer per
// channel (a 4-byte element is two 16-bit channels).
inline Bytes compress_data(char type, uint8_t struct_size, const Bytes &samples, const std::vector<uint32_t> &q,
                           bool use_runs = true)
{
    const int elem = (type == 'b' || type == 'B') ? 1 : (type == 's' || type == 'S') ? 2 : 4;
    const int width = elem == 1 ? 1 : 2;
    const size_t channels = elem == 4 ? 2 * struct_size / 4 : struct_size / elem;
    const size_t repeat = samples.size() / struct_size;
    if (q.size() != channels)
        throw std::invalid_argument("one quantizer per channel");
    Bytes out;
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(struct_size);
    put_be(out, repeat, 2);
    Bytes body(samples.begin(), samples.begin() + struct_size);
    for (size_t c = 0; c < channels; ++c) {
        put_be(body, q[c], width);
        if (body.size() % 2)
            body.push_back(0);
        std::vector<uint32_t> values;
        for (size_t s = 0; s < repeat; ++s) {
            const uint8_t *p = samples.data() + s * struct_size + c * width;
            values.push_back(width == 1 ? p[0] : uint32_t(p[0] << 8 | p[1]));
        }
        BitWriter bw;
        encode_channel(bw, values, q[c], width * 8, use_runs);
        body.insert(body.end(), bw.bytes().begin(), bw.bytes().end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A compressed entry ("#", structure size 1, repeat = packed bytes).
inline Bytes compressed(const char *key, const Bytes &packed)
{
    if (packed.size() > 0xFFFF)
        throw std::length_error("packed data too large");
    return klv(key, '#', 1, static_cast<uint16_t>(packed.size()), packed);
}

} // namespace test_support
