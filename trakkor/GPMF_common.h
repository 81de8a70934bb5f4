// GPMF telemetry: status values, type table, walk flags and key constants
// shared by the parser, the compressed-sample decoder and the value
// conversion.
#pragma once

#include <bit>
#include <cstdint>

// Status of every GPMF operation.
enum GpmfStatus : uint32_t {
    GPMF_OK = 0,                        // success
    GPMF_ERROR_MEMORY = 1,              // missing or bad argument, no memory
    GPMF_ERROR_BAD_STRUCTURE = 2,       // sizes that do not fit, nesting too deep, bad key
    GPMF_ERROR_BUFFER_END = 3,          // end of the buffer reached
    GPMF_ERROR_FIND = 4,                // key not found
    GPMF_ERROR_LAST = 5,                // current key is the last one of its level
    GPMF_ERROR_TYPE_NOT_SUPPORTED = 6,  // complex type without a usable TYPE
    GPMF_ERROR_SCALE_NOT_SUPPORTED = 7, // scale, matrix, element or output type not supported
    GPMF_ERROR_SCALE_COUNT = 8,         // scale or matrix count does not match the elements
    GPMF_ERROR_UNKNOWN_TYPE = 9,        // unknown type character
    GPMF_ERROR_RESERVED = 10,           // reserved key
};

// Type characters of an entry.
enum GpmfSampleType : uint8_t {
    GPMF_TYPE_SIGNED_BYTE = 'b',
    GPMF_TYPE_UNSIGNED_BYTE = 'B',
    GPMF_TYPE_STRING_ASCII = 'c',
    GPMF_TYPE_SIGNED_SHORT = 's',
    GPMF_TYPE_UNSIGNED_SHORT = 'S',
    GPMF_TYPE_SIGNED_LONG = 'l',
    GPMF_TYPE_UNSIGNED_LONG = 'L',
    GPMF_TYPE_FLOAT = 'f',
    GPMF_TYPE_Q15_16_FIXED_POINT = 'q',
    GPMF_TYPE_FOURCC = 'F',
    GPMF_TYPE_DOUBLE = 'd',
    GPMF_TYPE_SIGNED_64BIT_INT = 'j',
    GPMF_TYPE_UNSIGNED_64BIT_INT = 'J',
    GPMF_TYPE_Q31_32_FIXED_POINT = 'Q',
    GPMF_TYPE_GUID = 'G',
    GPMF_TYPE_UTC_DATE_TIME = 'U',
    GPMF_TYPE_NO_DATA_TYPE = 'u',
    GPMF_TYPE_COMPLEX = '?',
    GPMF_TYPE_COMPRESSED = '#',
    GPMF_TYPE_NEST = 0,
    GPMF_TYPE_ERROR = 0xff,
};

// Flags of GPMF_Next and GPMF_FindNext (bit 0: descend into nests;
// bit 1: step over entries of unknown type and skip damaged levels).
enum GpmfLevels : uint32_t {
    GPMF_CURRENT_LEVEL = 0,
    GPMF_RECURSE_LEVELS = 1,
    GPMF_TOLERANT = 2,
    GPMF_RECURSE_LEVELS_AND_TOLERANT = 3,
};

inline constexpr uint32_t GPMF_NEST_LIMIT = 17; // levels 0..16
inline constexpr uint32_t GPMF_DEVICE_NAME_SIZE = 32;

// A key as the 32-bit word that holds its four bytes in stream order, i.e.
// the value a native load from the payload yields.
constexpr uint32_t GPMF_MakeKey(char a, char b, char c, char d)
{
    const uint32_t b0 = static_cast<uint8_t>(a), b1 = static_cast<uint8_t>(b);
    const uint32_t b2 = static_cast<uint8_t>(c), b3 = static_cast<uint8_t>(d);
    if constexpr (std::endian::native == std::endian::little)
        return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
    else
        return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}
constexpr uint32_t GPMF_MakeKey(const char (&s)[5])
{
    return GPMF_MakeKey(s[0], s[1], s[2], s[3]);
}
#define STR2FOURCC(s) GPMF_MakeKey(s)

// Byte sizes of the type characters ('B' to 's'; 0 for every other one).
uint32_t GPMF_SizeofType(GpmfSampleType type);
// Byte-swap width of the type characters ('B' to 'u'; -1 for every other).
int32_t GPMFTypeEndianSize(GpmfSampleType type);
