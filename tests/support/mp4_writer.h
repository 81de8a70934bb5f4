// Test-side writer of small MP4 files with one telemetry track ("meta"
// handler, "gpmd" samples) and optionally a video track before it, written
// from the ISO base media box layout.
#pragma once

#include "tests/support/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

inline void put32(Bytes &b, uint64_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
inline void put64(Bytes &b, uint64_t v)
{
    put32(b, v >> 32);
    put32(b, v & 0xffffffffu);
}
inline void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put_type(Bytes &b, const std::string &type)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(i < int(type.size()) ? uint8_t(type[i]) : uint8_t(' '));
}

// A box: 32-bit size, or size 1 with a 64-bit size when `large`.
inline Bytes box(const std::string &type, const Bytes &content, bool large = false)
{
    Bytes b;
    if (large) {
        put32(b, 1);
        put_type(b, type);
        put64(b, content.size() + 16);
    } else {
        put32(b, content.size() + 8);
        put_type(b, type);
    }
    append(b, content);
    return b;
}
inline Bytes full(uint8_t version, uint32_t flags = 0)
{
    Bytes b;
    put32(b, (uint32_t(version) << 24) | flags);
    return b;
}

// Seconds from 1904 (the MP4 epoch) to 1970.
constexpr uint64_t kEpoch1904 = 2082844800;

struct Mp4Options {
    bool large_sizes = false;     // moov, trak, mdia, stbl, mdat with 64-bit sizes
    bool bad_fourcc = false;      // a box with an invalid type after moov
    int mdhd_version = 0;         // 0 or 1 (64-bit times)
    uint64_t creation = kEpoch1904 + 1714558830; // 2024-05-01T10:20:30Z
    uint32_t time_scale = 1000;   // media time scale of the telemetry track
    uint32_t sample_delta = 1001; // ticks per payload
    uint32_t samples_per_chunk = 1;
    bool uniform_sizes = false;   // stsz with one size for all (payloads must be equal in size)
    bool co64 = false;
    std::string handler = "meta";
    std::string format = "gpmd";
    bool video_track = true;      // a "vide" track with its own tables before the telemetry
    bool moov_first = false;      // ftyp, moov, mdat (the last payload then ends the file)
    size_t truncate = 0;          // keep only this many bytes (0: all)
};

struct Mp4File {
    Bytes bytes;
    std::vector<uint64_t> offsets; // where each payload was written
};

inline Bytes mp4_track(const Mp4Options &o, bool video, const std::vector<uint32_t> &sizes,
                   const std::vector<uint64_t> &chunk_offsets, uint32_t spc)
{
    const bool L = o.large_sizes;
    const uint32_t n = uint32_t(sizes.size());
    Bytes tkhd = full(0, 7);
    tkhd.resize(tkhd.size() + 80, 0);

    Bytes mdhd = full(uint8_t(o.mdhd_version));
    const uint64_t duration = uint64_t(n) * o.sample_delta;
    if (o.mdhd_version == 1) {
        put64(mdhd, o.creation);
        put64(mdhd, o.creation);
        put32(mdhd, video ? 90000 : o.time_scale);
        put64(mdhd, duration);
    } else {
        put32(mdhd, o.creation);
        put32(mdhd, o.creation);
        put32(mdhd, video ? 90000 : o.time_scale);
        put32(mdhd, duration);
    }
    put32(mdhd, 0x55c40000);

    Bytes hdlr = full(0);
    put32(hdlr, 0);
    put_type(hdlr, video ? "vide" : o.handler);
    put32(hdlr, 0), put32(hdlr, 0), put32(hdlr, 0);
    append(hdlr, Bytes{'G', 'o', 'P', 'r', 'o', 0});

    Bytes stsd = full(0);
    put32(stsd, 1);
    put32(stsd, 16);
    put_type(stsd, video ? "avc1" : o.format);
    put32(stsd, 0), put32(stsd, 1);

    Bytes stts = full(0);
    put32(stts, 1);
    put32(stts, n);
    put32(stts, video ? 3003 : o.sample_delta);

    Bytes stsc = full(0);
    const uint32_t chunks = uint32_t(chunk_offsets.size());
    const uint32_t rest = n % spc;
    put32(stsc, rest ? 2 : 1);
    put32(stsc, 1), put32(stsc, spc), put32(stsc, 1);
    if (rest)
        put32(stsc, chunks), put32(stsc, rest), put32(stsc, 1);

    Bytes stsz = full(0);
    if (o.uniform_sizes && !video) {
        put32(stsz, sizes.empty() ? 0 : sizes[0]);
        put32(stsz, n);
    } else {
        put32(stsz, 0);
        put32(stsz, n);
        for (uint32_t s : sizes)
            put32(stsz, s);
    }

    Bytes stco = full(0);
    put32(stco, chunks);
    for (uint64_t off : chunk_offsets)
        o.co64 ? put64(stco, off) : put32(stco, off);

    Bytes url = full(0, 1);
    Bytes dref = full(0);
    put32(dref, 1);
    append(dref, box("url ", url));
    Bytes gmhd = box("gmin", cat({full(0), Bytes(12, 0)}));

    Bytes stbl = cat({box("stsd", stsd), box("stts", stts), box("stsc", stsc), box("stsz", stsz),
                      box(o.co64 ? "co64" : "stco", stco)});
    Bytes minf = cat({box(video ? "vmhd" : "gmhd", video ? cat({full(0, 1), Bytes(8, 0)}) : gmhd),
                      box("dinf", box("dref", dref)), box("stbl", stbl, L)});
    Bytes mdia = cat({box("mdhd", mdhd), box("hdlr", hdlr), box("minf", minf)});
    return box("trak", cat({box("tkhd", tkhd), box("mdia", mdia, L)}), L);
}

inline Bytes mp4_movie(const Mp4Options &o, const std::vector<uint32_t> &sizes, const std::vector<uint64_t> &chunks,
                   uint64_t video_offset)
{
    Bytes mvhd = full(0);
    put32(mvhd, o.creation), put32(mvhd, o.creation);
    put32(mvhd, 1000);
    put32(mvhd, uint32_t(sizes.size()) * 1001);
    mvhd.resize(mvhd.size() + 80, 0);
    Bytes content = box("mvhd", mvhd);
    if (o.video_track)
        append(content, mp4_track(o, true, {16, 16}, {video_offset}, 2));
    append(content, mp4_track(o, false, sizes, chunks, o.samples_per_chunk));
    append(content, box("udta", box("\xa9" "swr", Bytes{0, 4, 0, 0, 't', 'e', 's', 't'})));
    return box("moov", content, o.large_sizes);
}

// Writes the payloads as the samples of the telemetry track.
inline Mp4File build_mp4(const std::vector<Bytes> &payloads, const Mp4Options &o = {})
{
    std::vector<uint32_t> sizes;
    for (const Bytes &p : payloads)
        sizes.push_back(uint32_t(p.size()));
    const uint32_t spc = o.samples_per_chunk ? o.samples_per_chunk : 1;

    Bytes ftyp;
    put_type(ftyp, "mp41");
    put32(ftyp, 0);
    put_type(ftyp, "mp41");
    ftyp = box("ftyp", ftyp);

    // mdat content: 32 bytes of "video" first, then the payloads.
    Bytes mdat_content(32, 0x11);
    std::vector<uint64_t> rel_offsets, rel_chunks;
    for (size_t i = 0; i < payloads.size(); ++i) {
        if (i % spc == 0)
            rel_chunks.push_back(mdat_content.size());
        rel_offsets.push_back(mdat_content.size());
        append(mdat_content, payloads[i]);
    }
    const uint64_t mdat_header = o.large_sizes ? 16 : 8;

    auto shifted = [](std::vector<uint64_t> v, uint64_t base) {
        for (auto &x : v)
            x += base;
        return v;
    };
    uint64_t base = ftyp.size() + mdat_header;
    if (o.moov_first) {
        const Bytes probe = mp4_movie(o, sizes, rel_chunks, 0);
        base = ftyp.size() + probe.size() + mdat_header;
    }
    const Bytes moov = mp4_movie(o, sizes, shifted(rel_chunks, base), base);
    const Bytes mdat = box("mdat", mdat_content, o.large_sizes);

    Mp4File f;
    f.offsets = shifted(rel_offsets, base);
    f.bytes = o.moov_first ? cat({ftyp, moov, mdat}) : cat({ftyp, mdat, moov});
    if (o.bad_fourcc)
        append(f.bytes, box("f\x01" "ee", Bytes(8, 0)));
    if (o.truncate && o.truncate < f.bytes.size())
        f.bytes.resize(o.truncate);
    return f;
}

} // namespace test_support
