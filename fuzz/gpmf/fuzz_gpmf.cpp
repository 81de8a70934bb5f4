// Fuzz target over the GPMF parser: binding, validation, walking with every
// flag combination, searches, decompression and value conversion of every
// entry met, and in-place modification.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trakkor/GPMF_parser.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Touches every byte of a converted buffer so that uninitialised or
// out-of-range data shows up under the sanitizers.
uint32_t fold(const std::vector<uint8_t> &b)
{
    uint32_t h = 0;
    for (uint8_t x : b)
        h = h * 31 + x;
    return h;
}

volatile uint32_t sink;

// Output buffers beyond this are skipped, and all conversions of one input
// together may use at most kBudget bytes of buffers: a few header bytes can
// ask for megabytes of decoded samples, which only costs time.
constexpr uint32_t kMaxBuffer = 1u << 17;
constexpr uint64_t kBudget = 1u << 19;
uint64_t budget;

bool spend(uint64_t bytes)
{
    if (bytes > kMaxBuffer || bytes > budget)
        return false;
    budget -= bytes;
    return true;
}

void exercise_entry(GpmfCursor *ms)
{
    sink = GPMF_Key(ms) ^ GPMF_Type(ms) ^ GPMF_StructSize(ms) ^ GPMF_Repeat(ms) ^ GPMF_RawDataSize(ms) ^
           GPMF_FormattedDataSize(ms) ^ GPMF_NestLevel(ms) ^ GPMF_DeviceID(ms) ^ GPMF_PayloadSampleCount(ms) ^
           GPMF_ElementsInStruct(ms);
    char name[32];
    GPMF_DeviceName(ms, name, sizeof(name));

    const uint32_t repeat = GPMF_Repeat(ms);
    uint32_t dsize = 0;
    const bool compressed = GPMF_DecompressedSize(ms, &dsize) == GPMF_OK;
    {
        uint32_t size = GPMF_FormattedDataSize(ms);
        if (compressed && !spend(uint64_t{dsize} * 2))
            return;
        if (compressed) {
            std::vector<uint8_t> raw(dsize + 4);
            if (GPMF_Decompress(ms, raw.data(), static_cast<uint32_t>(raw.size())) == GPMF_OK)
                sink = fold(raw);
            size = dsize > size ? dsize : size;
        }
        if (!spend(size))
            return;
        std::vector<uint8_t> buf(size + 8);
        if (GPMF_FormattedData(ms, buf.data(), static_cast<uint32_t>(buf.size()), 0, repeat) == GPMF_OK)
            sink = fold(buf);
        if (repeat > 1) {
            if (GPMF_FormattedData(ms, buf.data(), static_cast<uint32_t>(buf.size()), 1, repeat - 1) == GPMF_OK)
                sink = fold(buf);
        }
    }
    static const GpmfSampleType outs[] = {GPMF_TYPE_DOUBLE,         GPMF_TYPE_SIGNED_LONG,   GPMF_TYPE_FLOAT,
                                          GPMF_TYPE_UNSIGNED_SHORT, GPMF_TYPE_SIGNED_BYTE,   GPMF_TYPE_UNSIGNED_LONG,
                                          GPMF_TYPE_UNSIGNED_BYTE,  GPMF_TYPE_SIGNED_SHORT,  GPMF_TYPE_SIGNED_64BIT_INT};
    for (GpmfSampleType t : outs) {
        const uint32_t need = GPMF_ScaledDataSize(ms, t);
        // Compressed entries are decoded again into a scratch buffer.
        if (!spend(uint64_t{need} + (compressed ? dsize : 0)))
            continue;
        std::vector<uint8_t> buf(need + 8, 0xCC);
        const GpmfStatus st = GPMF_ScaledData(ms, buf.data(), static_cast<uint32_t>(buf.size()), 0, repeat, t);
        if (st != GPMF_OK) {
            // A failed conversion leaves nothing behind.
            for (uint8_t x : buf)
                check(x == 0);
        } else {
            sink = fold(buf);
        }
    }
    GpmfCursor c = *ms;
    GPMF_FindPrev(&c, GPMF_MakeKey("SCAL"), GPMF_RECURSE_LEVELS_AND_TOLERANT);
    c = *ms;
    GPMF_FindPrev(&c, GPMF_MakeKey("TYPE"), GPMF_CURRENT_LEVEL);
    c = *ms;
    if (GPMF_Type(&c) == GPMF_TYPE_NEST)
        GPMF_SeekToSamples(&c);
    c = *ms;
    GPMF_Validate(&c, 1);
}

void walk(GpmfCursor *ms, uint32_t flags, bool deep)
{
    const uint64_t cap = 2ull * ms->buffer_size_longs + 64;
    uint64_t steps = 0;
    for (;;) {
        const uint32_t pos = ms->pos, level = ms->nest_level;
        if (GPMF_Next(ms, flags) != GPMF_OK)
            break;
        // Every successful step makes progress.
        check(ms->pos > pos || ms->nest_level < level);
        check(ms->nest_level < GPMF_NEST_LIMIT);
        check(++steps <= cap);
        // Every conversion of the first entries; the rest are only walked,
        // which keeps long inputs from taking quadratic time.
        if (deep && steps <= 96)
            exercise_entry(ms);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // Exactly `size` bytes, so that any read past the payload is caught.
    uint32_t *words = static_cast<uint32_t *>(std::malloc(size ? size : 1));
    if (!words)
        return 0;
    if (size)
        std::memcpy(words, data, size);

    budget = kBudget;
    GpmfCursor ms;
    if (GPMF_Init(&ms, words, static_cast<uint32_t>(size)) == GPMF_OK) {
        check(uint64_t{ms.buffer_size_longs} * 4 <= size);
        GpmfCursor v = ms;
        GPMF_Validate(&v, 1);
        for (uint32_t flags = 0; flags < 4; ++flags) {
            GPMF_ResetState(&ms);
            walk(&ms, flags, flags == GPMF_RECURSE_LEVELS_AND_TOLERANT || flags == GPMF_RECURSE_LEVELS);
        }
        GPMF_ResetState(&ms);
        static const char *keys[] = {"GPS5", "GPS9", "GPSF", "GPSP", "STRM", "SCAL", "ACCL"};
        for (const char *k : keys) {
            GpmfCursor c = ms;
            const GpmfCursor before = c;
            const uint32_t key = GPMF_MakeKey(k[0], k[1], k[2], k[3]);
            while (GPMF_FindNext(&c, key, GPMF_RECURSE_LEVELS) == GPMF_OK) {
                GpmfCursor back = c;
                GPMF_FindPrev(&back, GPMF_MakeKey("TYPE"), GPMF_RECURSE_LEVELS);
            }
            GpmfCursor d = before;
            if (GPMF_FindNext(&d, key, GPMF_RECURSE_LEVELS_AND_TOLERANT) != GPMF_OK)
                check(std::memcmp(&d, &before, sizeof(d)) == 0);
        }
        // Rewrite the first sample-like entry with data of the same length.
        GpmfCursor m = ms;
        if (GPMF_FindNext(&m, GPMF_MakeKey("GPS5"), GPMF_RECURSE_LEVELS_AND_TOLERANT) == GPMF_OK) {
            const uint32_t raw = GPMF_RawDataSize(&m);
            std::vector<uint8_t> fresh(raw + 4, 0x5A);
            GPMF_Modify(&m, GPMF_MakeKey("GPS5"), GPMF_MakeKey("GPS5"), GPMF_TYPE_SIGNED_LONG, 4, raw / 4,
                        fresh.data());
        }
        GPMF_Free(&ms);
    }

    // The type-text helpers over raw bytes.
    char expanded[64];
    uint32_t cap = sizeof(expanded);
    const uint32_t n = static_cast<uint32_t>(size < 80 ? size : 80);
    if (GPMF_ExpandComplexTYPE(reinterpret_cast<const char *>(data), n, expanded, &cap) == GPMF_OK)
        check(cap < sizeof(expanded) && expanded[cap] == 0);
    sink = GPMF_SizeOfComplexTYPE(reinterpret_cast<const char *>(data), n);

    std::free(words);
    return 0;
}
