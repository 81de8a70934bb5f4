// GPMF telemetry parser: a cursor over one payload held in memory that walks
// the key-length-value entries, descends into nests, searches forwards and
// backwards, validates the structure, decodes compressed sample arrays and
// converts sample values into host-order numbers.
//
// Every byte of the payload is treated as untrusted: no operation reads or
// writes outside the bytes handed to GPMF_Init. The buffer needs no
// particular alignment.
#pragma once

#include <cstdint>
#include <type_traits>

#include "trakkor/GPMF_common.h"

// One entry of the compressed-sample codebook: the decoding of one 16-bit
// window of the bit stream.
struct GpmfCodebookEntry {
    int16_t value;     // signed magnitude of the value code (when has_value)
    uint8_t zeros;     // zero deltas the window starts with
    uint8_t bits;      // bits of the window this entry consumes
    uint8_t has_value; // a value code with its sign bit follows the zeros
    uint8_t command;   // GpmfCodebookCommand
};
static_assert(sizeof(GpmfCodebookEntry) == 6);

enum GpmfCodebookCommand : uint8_t {
    GPMF_CODE_ORDINARY = 0,
    GPMF_CODE_END = 1,
    GPMF_CODE_ESCAPE = 2,
    GPMF_CODE_INVALID = 255,
};

inline constexpr uint32_t GPMF_CODEBOOK_SIZE = 65536;

// The variable-length value codes of compressed samples.
struct GpmfHuffCode {
    uint16_t len;       // code length in bits
    uint16_t bits;      // code bits, right-aligned
    uint16_t one;       // always 1
    uint16_t magnitude; // decoded magnitude
};
struct GpmfHuffTable {
    uint32_t count; // 39
    GpmfHuffCode entries[39];
};
extern const GpmfHuffTable enchuftable;

// Parser state over one payload. Owned by the caller (usually on the stack)
// and copied by value; the payload buffer is the caller's.
struct GpmfCursor {
    uint32_t *buffer;                         // payload words (not owned)
    uint32_t buffer_size_longs;               // words of the DEVC chain
    uint32_t pos;                             // word index of the current entry
    uint32_t last_level_pos[GPMF_NEST_LIMIT]; // nest entry that opened each level
    uint32_t nest_size[GPMF_NEST_LIMIT];      // words remaining in each level
    uint32_t last_seek[GPMF_NEST_LIMIT];      // start of the last backward search
    uint32_t nest_level;                      // 0..16
    uint32_t device_count;                    // devices counted by GPMF_Validate
    uint32_t device_id;                       // last DVID seen, host order
    char device_name[GPMF_DEVICE_NAME_SIZE];  // last DVNM seen, zero-terminated
    // Decoding table of compressed samples. It is the process-wide immutable
    // table (see GPMF_AllocCodebook), so copies and re-initialised cursors
    // never own or leak it.
    const GpmfCodebookEntry *codebook;
};
static_assert(std::is_standard_layout_v<GpmfCursor>);
static_assert(std::is_trivially_copyable_v<GpmfCursor>);

// ---- walking and searching -------------------------------------------------

// Binds the cursor to a payload of `datasize` bytes that must start with a
// chain of DEVC nests.
GpmfStatus GPMF_Init(GpmfCursor *ms, uint32_t *buffer, uint32_t datasize);
// Rewinds to the start of the payload (buffer, size, device count and
// codebook stay).
GpmfStatus GPMF_ResetState(GpmfCursor *ms);
GpmfStatus GPMF_CopyState(const GpmfCursor *src, GpmfCursor *dst);
// Steps to the next entry; flags from GpmfLevels.
GpmfStatus GPMF_Next(GpmfCursor *ms, uint32_t flags);
// Steps forwards until an entry with `key`; cursor unchanged on failure.
GpmfStatus GPMF_FindNext(GpmfCursor *ms, uint32_t key, uint32_t flags);
// Searches the current level (and with bit 0 the enclosing levels) before
// the current entry; cursor unchanged on failure.
GpmfStatus GPMF_FindPrev(GpmfCursor *ms, uint32_t key, uint32_t flags);
// Moves to the sample key of the current stream.
GpmfStatus GPMF_SeekToSamples(GpmfCursor *ms);
// Samples the current key carries in this payload.
uint32_t GPMF_PayloadSampleCount(const GpmfCursor *ms);
// GPMF_ERROR_RESERVED for the structural keys, GPMF_OK for any other.
GpmfStatus GPMF_Reserved(uint32_t key);
// Checks the structure from the current entry to the end of its level
// without moving the cursor; `recurse` 1 checks nests too.
GpmfStatus GPMF_Validate(GpmfCursor *ms, uint32_t recurse);
// Replaces one entry's key, type, sizes and data in place; the new data
// (host order, newStructSize x newRepeat bytes) must take as many words as
// the old.
GpmfStatus GPMF_Modify(GpmfCursor *ms, uint32_t origKey, uint32_t newKey, GpmfSampleType newType,
                       uint32_t newStructSize, uint32_t newRepeat, const void *newData);
// Drops the cursor's reference to the codebook.
GpmfStatus GPMF_Free(GpmfCursor *ms);

// Size checks of the walk: whether an entry of `size_longs` data words fits
// in the current level, and abandoning the rest of a damaged level.
GpmfStatus IsValidSize(const GpmfCursor *ms, uint32_t size_longs);
GpmfStatus SkipLevel(GpmfCursor *ms);

// ---- accessors of the current entry ------------------------------------------

uint32_t GPMF_Key(const GpmfCursor *ms);
GpmfSampleType GPMF_Type(const GpmfCursor *ms);
uint32_t GPMF_StructSize(const GpmfCursor *ms);
uint32_t GPMF_Repeat(const GpmfCursor *ms);
uint32_t GPMF_RawDataSize(const GpmfCursor *ms);
uint32_t GPMF_FormattedDataSize(const GpmfCursor *ms);
uint32_t GPMF_NestLevel(const GpmfCursor *ms);
uint32_t GPMF_DeviceID(const GpmfCursor *ms);
GpmfStatus GPMF_DeviceName(const GpmfCursor *ms, char *name, uint32_t capacity);
void *GPMF_RawData(const GpmfCursor *ms);

// ---- compressed samples --------------------------------------------------------

// Hands out the shared, immutable codebook (built once per process).
GpmfStatus GPMF_AllocCodebook(const GpmfCodebookEntry **codebook);
// Releases a codebook reference (the shared table itself stays).
GpmfStatus GPMF_FreeCodebook(const GpmfCodebookEntry *codebook);
// Bytes needed to decode the current compressed entry (multiple of 4).
GpmfStatus GPMF_DecompressedSize(const GpmfCursor *ms, uint32_t *size);
// Decodes the current compressed entry into big-endian samples.
GpmfStatus GPMF_Decompress(GpmfCursor *ms, void *buffer, uint32_t buffersize);

// ---- value conversion ------------------------------------------------------------

// Samples of the current entry in host byte order, element types unchanged.
GpmfStatus GPMF_FormattedData(GpmfCursor *ms, void *buffer, uint32_t buffersize, uint32_t sample_offset,
                              uint32_t read_samples);
// Samples of the current entry converted to `outputType`, divided by SCAL
// and rotated by MTRX or ORIN/ORIO. On failure the buffer is left zeroed.
GpmfStatus GPMF_ScaledData(GpmfCursor *ms, void *buffer, uint32_t buffersize, uint32_t sample_offset,
                           uint32_t read_samples, GpmfSampleType outputType);
uint32_t GPMF_ElementsInStruct(const GpmfCursor *ms);
uint32_t GPMF_ScaledDataSize(const GpmfCursor *ms, GpmfSampleType outputType);
// Expands "f[3]L" into "fffL"; *dstsize is the capacity in, the length out.
GpmfStatus GPMF_ExpandComplexTYPE(const char *src, uint32_t srcsize, char *dst, uint32_t *dstsize);
uint32_t GPMF_SizeOfComplexTYPE(const char *type, uint32_t typestringlength);
// Converts structsize x repeat bytes between big-endian and host order by
// the type's swap width and writes them as (structsize x repeat + 3) / 4
// words, the padding zeroed. Reads no byte of the source past
// structsize x repeat; source and destination may be the same buffer.
// Nothing is written for a type of swap width -1.
GpmfStatus ByteSwap2Buffer(const void *src, void *dst, GpmfSampleType type, uint32_t structsize, uint32_t repeat);
