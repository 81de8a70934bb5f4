// Byte-level helpers of the GPMF code: bounds-free loads and stores of
// big-endian and native values at any alignment. Callers check bounds.
#pragma once

#include <cstdint>
#include <cstring>

#include "trakkor/GPMF_parser.h"

namespace vd {

inline uint16_t load_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t load_be64(const uint8_t *p)
{
    return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline uint32_t load_native32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline const uint8_t *bytes_of(const GpmfCursor *ms)
{
    return reinterpret_cast<const uint8_t *>(ms->buffer);
}
inline uint8_t *mutable_bytes_of(const GpmfCursor *ms)
{
    return reinterpret_cast<uint8_t *>(ms->buffer);
}

// Header fields of the entry at word `pos`; the caller has checked that
// pos + 1 < buffer_size_longs.
struct EntryHeader {
    uint32_t key;
    uint8_t type;
    uint8_t struct_size;
    uint16_t repeat;
    uint32_t data_longs() const
    {
        return (uint32_t{struct_size} * repeat + 3) / 4;
    }
    uint32_t data_bytes() const
    {
        return uint32_t{struct_size} * repeat;
    }
};

inline EntryHeader header_at(const GpmfCursor *ms, uint32_t pos)
{
    const uint8_t *p = bytes_of(ms) + uint64_t{pos} * 4;
    return EntryHeader{load_native32(p), p[4], p[5], load_be16(p + 6)};
}

inline bool header_in_buffer(const GpmfCursor *ms, uint32_t pos)
{
    return ms && ms->buffer && uint64_t{pos} + 1 < ms->buffer_size_longs;
}

// Whether the entry at `pos` (header in the buffer) has all its data words
// inside the buffer.
inline bool entry_in_buffer(const GpmfCursor *ms, uint32_t pos, const EntryHeader &h)
{
    return uint64_t{pos} + 2 + h.data_longs() <= ms->buffer_size_longs;
}

bool valid_key(uint32_t key);
bool accepted_type(uint8_t type);

} // namespace vd
