// GPMF compressed sample arrays: the variable-length code table, the
// 65,536-entry window codebook and the per-channel delta decoder.
#include <cstring>

#include "trakkor/GPMF_bytes.h"
#include "trakkor/GPMF_parser.h"

using namespace vd;

// Each row pairs a code length and its bits with a magnitude from 0 to 38 in the last column.
// decode_window starts at index 38 and stops before row 0, so a change in the number of rows must
// reach that loop too.
const GpmfHuffTable enchuftable = {
    39,
    {
        {1, 0, 1, 0},       {2, 2, 1, 1},       {4, 12, 1, 2},      {5, 27, 1, 3},      {5, 29, 1, 4},
        {6, 52, 1, 5},      {6, 53, 1, 6},      {6, 62, 1, 7},      {7, 112, 1, 8},     {7, 115, 1, 9},
        {7, 120, 1, 10},    {7, 121, 1, 11},    {7, 123, 1, 12},    {8, 228, 1, 13},    {8, 229, 1, 14},
        {8, 244, 1, 15},    {9, 453, 1, 16},    {9, 454, 1, 17},    {9, 490, 1, 18},    {10, 904, 1, 19},
        {10, 910, 1, 20},   {10, 982, 1, 21},   {10, 1020, 1, 22},  {11, 1810, 1, 23},  {11, 1823, 1, 24},
        {11, 1966, 1, 25},  {12, 3623, 1, 26},  {12, 3645, 1, 27},  {12, 3935, 1, 28},  {13, 7245, 1, 29},
        {13, 7289, 1, 30},  {13, 7869, 1, 31},  {14, 14488, 1, 32}, {14, 14576, 1, 33}, {14, 15736, 1, 34},
        {14, 15737, 1, 35}, {15, 28978, 1, 36}, {15, 28979, 1, 37}, {15, 29155, 1, 38},
    },
};

namespace {

// No table row may match this code or the next one: their first 15 bits are 29154, one below the
// 15-bit code 29155, and no shorter row is a prefix of them.
constexpr uint16_t WINDOW_ESCAPE = 0xE3C4;
constexpr uint16_t WINDOW_END = 0xE3C5;

// Works out what a 16-bit window starts with: an optional long-run prefix, then single 0 bits,
// then a code with its sign bit. For 0x3000, binary 0011 0000 and so on, two 0 bits give zeros 2,
// then 1100 gives magnitude 2 and the next bit a plus sign, so the entry uses 2 + 4 + 1 = 7 bits.
GpmfCodebookEntry decode_window(uint32_t w)
{
    if (w == WINDOW_ESCAPE)
        return GpmfCodebookEntry{0, 0, 16, 1, GPMF_CODE_ESCAPE};
    if (w == WINDOW_END)
        return GpmfCodebookEntry{0, 0, 16, 0, GPMF_CODE_END};

    uint32_t zeros = 0, used = 0;
    if ((w >> 6) == 0x3FD) { // 1111111101
        zeros = 128;
        used = 10;
    } else if ((w >> 7) == 0x1FF) { // 111111111
        zeros = 64;
        used = 9;
    } else if ((w >> 8) == 0xFE) { // 11111110
        zeros = 32;
        used = 8;
    } else if ((w >> 9) == 0x7E) { // 1111110
        zeros = 16;
        used = 7;
    }
    // Each 0 bit adds one more unchanged sample. The longest run is 128 + 6 = 134, which still
    // fits the 8-bit field.
    while (used < 16 && ((w >> (15 - used)) & 1) == 0) {
        zeros++;
        used++;
    }
    for (int i = 38; i >= 1; --i) {
        const GpmfHuffCode &c = enchuftable.entries[i];
        // The sign bit has to fit in the window as well. A code that does not fit is left for the
        // next window, which starts right after the zeros.
        if (c.len >= 16 - used)
            continue;
        const uint32_t code = (w >> (16 - used - c.len)) & ((1u << c.len) - 1);
        if (code != c.bits)
            continue;
        const bool negative = ((w >> (15 - used - c.len)) & 1) != 0;
        const int16_t v = static_cast<int16_t>(negative ? -int(c.magnitude) : int(c.magnitude));
        return GpmfCodebookEntry{v, static_cast<uint8_t>(zeros), static_cast<uint8_t>(used + c.len + 1), 1,
                                 GPMF_CODE_ORDINARY};
    }
    // The window starts with a 1 bit and matches no prefix and no row. An entry that uses 0 bits
    // would make the decoder loop for ever, so it becomes an error.
    if (used == 0)
        return GpmfCodebookEntry{0, 0, 16, 0, GPMF_CODE_INVALID};
    return GpmfCodebookEntry{0, static_cast<uint8_t>(zeros), static_cast<uint8_t>(used), 0, GPMF_CODE_ORDINARY};
}

// Built once per process and never changed afterwards.
struct SharedCodebook {
    GpmfCodebookEntry entries[GPMF_CODEBOOK_SIZE];
    SharedCodebook()
    {
        for (uint32_t w = 0; w < GPMF_CODEBOOK_SIZE; ++w)
            entries[w] = decode_window(w);
    }
};

const GpmfCodebookEntry *shared_codebook()
{
    // A function-local static is initialised on the first call, and C++ makes concurrent first
    // calls wait until it is complete.
    static const SharedCodebook book;
    return book.entries;
}

// Reads 16-bit big-endian words of a packed channel stream most significant
// bit first. Bits past the end read as 0; consuming them is an error.
class BitReader {
public:
    BitReader(const uint8_t *data, uint32_t size_bytes) : data_(data), size_bits_(uint64_t{size_bytes} * 8) {}

    // Three bytes hold 16 bits at any bit offset. At position 5 the 24 bits are shifted right by
    // 3, and the mask leaves bits 5 to 20.
    uint32_t peek16() const
    {
        const uint64_t byte = pos_ >> 3;
        uint32_t v = 0;
        for (uint64_t i = 0; i < 3; ++i)
            v = (v << 8) | (byte + i < size_bits_ / 8 ? data_[byte + i] : 0u);
        return (v >> (8 - (pos_ & 7))) & 0xFFFF;
    }
    bool consume(uint32_t bits)
    {
        if (pos_ + bits > size_bits_)
            return false;
        pos_ += bits;
        return true;
    }
    uint64_t position_bits() const
    {
        return pos_;
    }

private:
    const uint8_t *data_;
    uint64_t size_bits_;
    uint64_t pos_ = 0;
};

} // namespace

GpmfStatus GPMF_AllocCodebook(const GpmfCodebookEntry **codebook)
{
    if (!codebook)
        return GPMF_ERROR_MEMORY;
    *codebook = shared_codebook();
    return GPMF_OK;
}

GpmfStatus GPMF_FreeCodebook(const GpmfCodebookEntry *codebook)
{
    // The shared table outlives every cursor; nothing to release.
    return codebook ? GPMF_OK : GPMF_ERROR_MEMORY;
}

namespace {

struct CompressedEntry {
    const uint8_t *packed; // the first sample; the inner header precedes it
    uint32_t packed_size;  // bytes from the first sample to the end of the packed data
    uint8_t type;
    // Comes from one byte, and repeat from two, so their product stays below 2^24 and cannot
    // overflow 32 bits.
    uint32_t struct_size;
    uint32_t repeat;
};

GpmfStatus locate_compressed(const GpmfCursor *ms, CompressedEntry *ce)
{
    if (!ms || !ms->buffer || !header_in_buffer(ms, ms->pos))
        return GPMF_ERROR_MEMORY;
    const EntryHeader h = header_at(ms, ms->pos);
    // The inner header takes 4 bytes; without the last test the subtraction for packed_size could
    // wrap.
    if (h.type != GPMF_TYPE_COMPRESSED || !entry_in_buffer(ms, ms->pos, h) || h.data_bytes() < 4)
        return GPMF_ERROR_MEMORY;
    const uint8_t *data = bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
    ce->type = data[0];
    ce->struct_size = data[1];
    ce->repeat = load_be16(data + 2);
    ce->packed = data + 4;
    ce->packed_size = h.data_bytes() - 4;
    return GPMF_OK;
}

} // namespace

// Rounds up to whole 32-bit words: 3 samples of 6 bytes make 18 bytes, reported as 20.
// GPMF_Decompress itself insists on just the 18.
GpmfStatus GPMF_DecompressedSize(const GpmfCursor *ms, uint32_t *size)
{
    if (!size)
        return GPMF_ERROR_MEMORY;
    CompressedEntry ce;
    if (GpmfStatus st = locate_compressed(ms, &ce); st != GPMF_OK)
        return st;
    *size = (ce.struct_size * ce.repeat + 3) & ~3u;
    return GPMF_OK;
}

// Rebuilds interleaved samples from channels stored one after another: the first sample is raw,
// then each channel has a multiplier, its coded deltas and an end code. The buffer is cleared
// before the entry is checked, so a failed call also changes it, and an error in a later channel
// leaves the earlier ones written.
GpmfStatus GPMF_Decompress(GpmfCursor *ms, void *buffer, uint32_t buffersize)
{
    if (!ms || !buffer)
        return GPMF_ERROR_MEMORY;
    std::memset(buffer, 0, buffersize);
    CompressedEntry ce;
    if (GpmfStatus st = locate_compressed(ms, &ce); st != GPMF_OK)
        return st;
    uint8_t *out = static_cast<uint8_t *>(buffer);

    const uint32_t elem = GPMF_SizeofType(static_cast<GpmfSampleType>(ce.type));
    if (elem != 1 && elem != 2 && elem != 4)
        return GPMF_ERROR_MEMORY;
    const uint32_t ss = ce.struct_size;
    if (ss == 0 || ce.packed_size < ss)
        return GPMF_ERROR_MEMORY;
    const uint64_t needed = uint64_t{ss} * ce.repeat;
    if (needed > buffersize)
        return GPMF_ERROR_MEMORY;
    if (ce.repeat == 0)
        return GPMF_OK;
    if (!ms->codebook && GPMF_AllocCodebook(&ms->codebook) != GPMF_OK)
        return GPMF_ERROR_MEMORY;
    const GpmfCodebookEntry *book = ms->codebook;

    std::memcpy(out, ce.packed, ss);

    // 4-byte elements are coded as two 16-bit channels each, so such a
    // structure is a run of 16-bit channels.
    const uint32_t width = elem == 1 ? 1 : 2;
    // A 12-byte structure of three 4-byte elements becomes 6 channels; the high and low halves
    // have their own deltas, with no carry between them.
    const uint32_t channels = elem == 4 ? 2 * ss / 4 : ss / elem;
    const uint32_t mask = width == 1 ? 0xFFu : 0xFFFFu;
    const uint32_t escape_bits = width * 8;

    auto store = [&](uint32_t s, uint32_t c, uint32_t v) {
        uint8_t *p = out + uint64_t{s} * ss + c * width;
        if (width == 1)
            p[0] = static_cast<uint8_t>(v);
        else
            store_be16(p, static_cast<uint16_t>(v));
    };

    uint64_t off = ss; // from the start of the first sample
    for (uint32_t c = 0; c < channels; ++c) {
        if (off + width > ce.packed_size)
            return GPMF_ERROR_MEMORY;
        const uint32_t q = width == 1 ? ce.packed[off] : load_be16(ce.packed + off);
        off += width;
        // The coded bits start at an even distance from the first sample. With 3-byte samples of
        // 1-byte elements, the first multiplier is at 3 and its bits start at 4.
        off = (off + 1) & ~uint64_t{1};
        if (off > ce.packed_size)
            return GPMF_ERROR_MEMORY;

        uint32_t running = width == 1 ? ce.packed[c] : load_be16(ce.packed + c * 2);
        BitReader br(ce.packed + off, static_cast<uint32_t>(ce.packed_size - off));
        uint32_t s = 1;
        for (;;) {
            const GpmfCodebookEntry &e = book[br.peek16()];
            if (e.command == GPMF_CODE_END) {
                if (!br.consume(16))
                    return GPMF_ERROR_MEMORY;
                break;
            }
            if (e.command == GPMF_CODE_INVALID)
                return GPMF_ERROR_MEMORY;
            if (e.command == GPMF_CODE_ESCAPE) {
                if (!br.consume(16))
                    return GPMF_ERROR_MEMORY;
                uint32_t raw = br.peek16() >> (16 - escape_bits);
                if (!br.consume(escape_bits))
                    return GPMF_ERROR_MEMORY;
                // Sign-extend the raw delta of the element's width.
                const int32_t delta = width == 1 ? int32_t(int8_t(raw)) : int32_t(int16_t(raw));
                // Wraps at the element's width, so signed and unsigned types share this path: from
                // 250, a delta of 5 times 2 gives 260, stored as 4 in one byte.
                running = (running + static_cast<uint32_t>(int64_t{delta} * q)) & mask;
                if (s >= ce.repeat)
                    return GPMF_ERROR_MEMORY;
                store(s++, c, running);
                continue;
            }
            if (uint64_t{s} + e.zeros + e.has_value > ce.repeat)
                return GPMF_ERROR_MEMORY;
            if (!br.consume(e.bits))
                return GPMF_ERROR_MEMORY;
            for (uint32_t z = 0; z < e.zeros; ++z)
                store(s++, c, running);
            if (e.has_value) {
                running = (running + static_cast<uint32_t>(int32_t{e.value} * int32_t(q))) & mask;
                store(s++, c, running);
            }
        }
        // The end code may come before the last sample; the remaining samples then repeat the last
        // value.
        for (; s < ce.repeat; ++s)
            store(s, c, running);
        // The next channel starts at the 16-bit word after the end code.
        off += (br.position_bits() + 15) / 16 * 2;
    }
    return GPMF_OK;
}
