// GPMF value conversion: byte order, complex TYPE structures, SCAL scaling
// and MTRX / ORIN-ORIO axis rotation.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "trakkor/GPMF_bytes.h"
#include "trakkor/GPMF_parser.h"

using namespace vd;

namespace {

// Turns the payload of one GPMF entry into host-order values, or into scaled and axis-rotated
// numbers of a chosen output type. Both paths first settle the element type, structure size and
// repeat count, decompressing if needed, and then build a Layout that tells the sample loop where
// each element lies. The scaled path also searches backwards from the entry for its scale, matrix
// and axis texts, so these must precede the data in the stream. Searches run on copies of the
// cursor. Sizes are checked in 64 bits before a sample is touched, since the byte helpers
// themselves check no bounds.
constexpr uint32_t KEY_TYPE = GPMF_MakeKey("TYPE");
constexpr uint32_t KEY_SCAL = GPMF_MakeKey("SCAL");
constexpr uint32_t KEY_MTRX = GPMF_MakeKey("MTRX");
constexpr uint32_t KEY_ORIN = GPMF_MakeKey("ORIN");
constexpr uint32_t KEY_ORIO = GPMF_MakeKey("ORIO");

// Includes the terminating zero that the expansion writes, so a complex structure can have at most
// 63 elements.
constexpr uint32_t COMPLEX_TYPE_CAPACITY = 64;

bool in_type_range(uint8_t t)
{
    // Rules out nests, '?', '#' and 'u', but still lets through characters in between that have no
    // size. Callers therefore also test GPMF_SizeofType for 0.
    return t >= 'B' && t <= 's';
}

// Goes through a byte array and memcpy because p may have any alignment and T may be a
// floating-point type.
template <typename T> T from_be(const uint8_t *p)
{
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = p[sizeof(T) - 1 - i];
    T v;
    std::memcpy(&v, b, sizeof(T));
    // On a big-endian host the stored order is already the host order, so the reversed copy is
    // replaced by the plain bytes.
    if constexpr (std::endian::native == std::endian::big)
        std::memcpy(&v, p, sizeof(T));
    return v;
}

// Used for values that an earlier step has already brought into host order; swapping them a second
// time would scramble them.
template <typename T> T from_host(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Reverses the byte order of one `width`-byte unit in place (host is
// little-endian) or leaves it (big-endian host).
void swap_unit(uint8_t *p, uint32_t width)
{
    if constexpr (std::endian::native == std::endian::big)
        return;
    for (uint32_t i = 0; i < width / 2; ++i) {
        const uint8_t t = p[i];
        p[i] = p[width - 1 - i];
        p[width - 1 - i] = t;
    }
}

// Host-order conversion of one element of type `t` from src to dst (may be
// the same place), by the type's swap width: FourCCs, text and 16-byte
// values are copied unchanged.
void element_to_host(const uint8_t *src, uint8_t *dst, uint8_t t)
{
    const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(t));
    const int32_t width = GPMFTypeEndianSize(static_cast<GpmfSampleType>(t));
    // The whole element is read before anything is written, which is what lets src and dst be the
    // same place. 16 bytes hold the largest element size.
    uint8_t tmp[16];
    std::memcpy(tmp, src, size);
    if (width == 2 || width == 4 || width == 8)
        swap_unit(tmp, static_cast<uint32_t>(width));
    std::memcpy(dst, tmp, size);
}

// Text of the nearest TYPE before the cursor, expanded. 0 on success.
GpmfStatus complex_type_text(const GpmfCursor *ms, uint32_t flags, char (&text)[COMPLEX_TYPE_CAPACITY],
                             uint32_t *length)
{
    // Searching moves the cursor it is given, so a copy is used and the caller's position stays on
    // the data entry.
    GpmfCursor find = *ms;
    if (GPMF_FindPrev(&find, KEY_TYPE, flags) != GPMF_OK)
        return GPMF_ERROR_TYPE_NOT_SUPPORTED;
    const EntryHeader h = header_at(&find, find.pos);
    if (!entry_in_buffer(&find, find.pos, h))
        return GPMF_ERROR_TYPE_NOT_SUPPORTED;
    const char *src = reinterpret_cast<const char *>(bytes_of(&find) + (uint64_t{find.pos} + 2) * 4);
    uint32_t cap = COMPLEX_TYPE_CAPACITY;
    // src is the stored text, not necessarily zero-terminated, so its byte count bounds the
    // expansion. An empty TYPE expands to length 0 and is refused, because it describes no
    // element.
    if (GPMF_ExpandComplexTYPE(src, h.data_bytes(), text, &cap) != GPMF_OK || cap == 0)
        return GPMF_ERROR_TYPE_NOT_SUPPORTED;
    *length = cap;
    return GPMF_OK;
}

// Everything the element loop needs about one structure.
struct Layout {
    uint32_t elements = 0;
    char types[COMPLEX_TYPE_CAPACITY] = {}; // type of each element
    uint32_t offsets[COMPLEX_TYPE_CAPACITY] = {};
    bool complex = false;
    uint8_t plain_type = 0;
    uint32_t plain_size = 0;

    uint8_t type_of(uint32_t i) const
    {
        return complex ? static_cast<uint8_t>(types[i]) : plain_type;
    }
    // Elements are packed without alignment gaps. For a plain type the offset is a multiple of the
    // element size; for a complex one it comes from the table that complex_layout fills.
    uint32_t offset_of(uint32_t i) const
    {
        return complex ? offsets[i] : i * plain_size;
    }
};

GpmfStatus complex_layout(const GpmfCursor *ms, uint32_t struct_size, Layout *lay)
{
    uint32_t len = 0;
    if (GpmfStatus st = complex_type_text(ms, GPMF_RECURSE_LEVELS_AND_TOLERANT, lay->types, &len); st != GPMF_OK)
        return st;
    // The TYPE text must account for exactly the structure size in the entry's header. This keeps
    // each element offset plus its size inside the structure, so the sample loops need no check
    // per element.
    if (GPMF_SizeOfComplexTYPE(lay->types, len) != struct_size)
        return GPMF_ERROR_TYPE_NOT_SUPPORTED;
    // Running sum of the element sizes: for "fffs" the offsets are 0, 4, 8 and 12, and the
    // structure has 14 bytes.
    uint32_t off = 0;
    for (uint32_t i = 0; i < len; ++i) {
        lay->offsets[i] = off;
        off += GPMF_SizeofType(static_cast<GpmfSampleType>(lay->types[i]));
    }
    lay->elements = len;
    lay->complex = true;
    return GPMF_OK;
}

} // namespace

// Swaps a whole block in units of the type's swap width and pads it with zeros to a multiple of
// four. dst needs room for the padded size, not just structsize * repeat. Each unit passes through
// a temporary, so dst may equal src.
GpmfStatus ByteSwap2Buffer(const void *src, void *dst, GpmfSampleType type, uint32_t structsize, uint32_t repeat)
{
    if (!src || !dst)
        return GPMF_ERROR_MEMORY;
    const int32_t width = GPMFTypeEndianSize(type);
    if (width < 0)
        return GPMF_ERROR_SCALE_NOT_SUPPORTED;
    const uint64_t total = uint64_t{structsize} * repeat;
    const uint64_t padded = (total + 3) / 4 * 4;
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    // Whole units only. With width 4 and 6 data bytes, one unit is swapped, bytes 4 and 5 are
    // copied as they are, and bytes 6 and 7 are written as zero.
    const uint64_t units = total / static_cast<uint32_t>(width);
    for (uint64_t u = 0; u < units; ++u) {
        uint8_t tmp[8];
        std::memcpy(tmp, s + u * width, width);
        swap_unit(tmp, width);
        std::memcpy(d + u * width, tmp, width);
    }
    for (uint64_t i = units * width; i < total; ++i)
        d[i] = s[i];
    for (uint64_t i = total; i < padded; ++i)
        d[i] = 0;
    return GPMF_OK;
}

// Writes out the repeat counts of a TYPE text, so "f[3]s" becomes "fffs" with one character per
// element. On entry *dstsize is the capacity including the terminator; on success it becomes the
// length without it. On overflow dst is terminated at the point reached and *dstsize keeps the
// capacity.
GpmfStatus GPMF_ExpandComplexTYPE(const char *src, uint32_t srcsize, char *dst, uint32_t *dstsize)
{
    if (!src || !dst || !dstsize || *dstsize == 0)
        return GPMF_ERROR_MEMORY;
    const uint32_t cap = *dstsize;
    uint32_t k = 0;
    auto put = [&](char c) {
        // Keeps one byte back for the terminator, so writing dst[k] = 0 stays in bounds on the
        // success and failure exits alike.
        if (k + 1 >= cap)
            return false;
        dst[k++] = c;
        return true;
    };
    for (uint32_t i = 0; i < srcsize && src[i] != 0; ++i) {
        // A '[' in first place has no character before it to repeat and is copied like any other
        // character.
        if (src[i] == '[' && i > 0) {
            uint32_t j = i + 1;
            uint64_t count = 0;
            bool digits = false;
            while (j < srcsize && src[j] >= '0' && src[j] <= '9') {
                // Stops the count from growing once it reaches a million, so a long run of digits
                // cannot overflow it. The digits are still consumed.
                if (count < 1000000)
                    count = count * 10 + uint32_t(src[j] - '0');
                digits = true;
                ++j;
            }
            // Starts at 1 because the character itself was already written when the loop passed
            // it: for "f[3]" two more are added. A count of 0 or 1 adds nothing.
            if (digits)
                for (uint64_t r = 1; r < count; ++r)
                    if (!put(src[i - 1])) {
                        dst[k] = 0;
                        return GPMF_ERROR_MEMORY;
                    }
            if (j < srcsize && src[j] == ']')
                ++j;
            // The loop's own increment then lands on the first character after the bracket group.
            // A missing ']' is tolerated.
            i = j - 1;
            continue;
        }
        if (!put(src[i])) {
            dst[k] = 0;
            return GPMF_ERROR_MEMORY;
        }
    }
    dst[k] = 0;
    *dstsize = k;
    return GPMF_OK;
}

// Adds up the element sizes of a TYPE text, expanded or not. 0 stands for failure: a null text, an
// expansion that does not fit, or a character without a size. Callers compare the sum with a
// structure size, so one unknown character must void the whole result instead of being left out.
uint32_t GPMF_SizeOfComplexTYPE(const char *type, uint32_t typestringlength)
{
    if (!type)
        return 0;
    char expanded[COMPLEX_TYPE_CAPACITY];
    const char *text = type;
    uint32_t len = typestringlength;
    // Expansion is done only when a bracket is present, so an already expanded text, as
    // complex_layout passes it, is summed directly.
    for (uint32_t i = 0; i < typestringlength; ++i) {
        if (type[i] == '[') {
            uint32_t cap = sizeof(expanded);
            if (GPMF_ExpandComplexTYPE(type, typestringlength, expanded, &cap) != GPMF_OK || cap == 0)
                return 0;
            text = expanded;
            len = cap;
            break;
        }
    }
    uint32_t size = 0;
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        // Zero bytes are skipped, so padding inside the given length does not void the sum.
        if (c == 0)
            continue;
        const uint32_t s = GPMF_SizeofType(static_cast<GpmfSampleType>(c));
        if (!in_type_range(c) || s == 0)
            return 0;
        size += s;
    }
    return size;
}

uint32_t GPMF_ElementsInStruct(const GpmfCursor *ms)
{
    // The conditional keeps ms->pos from being read when ms is null; header_in_buffer then reports
    // false.
    if (!header_in_buffer(ms, ms ? ms->pos : 0))
        return 0;
    const EntryHeader h = header_at(ms, ms->pos);
    if (h.type == GPMF_TYPE_COMPLEX) {
        char text[COMPLEX_TYPE_CAPACITY];
        uint32_t len = 0;
        if (complex_type_text(ms, GPMF_TOLERANT, text, &len) != GPMF_OK)
            return 0;
        return len;
    }
    const uint32_t ss = GPMF_StructSize(ms); // inner one for compressed entries
    const uint8_t t = h.type == GPMF_TYPE_COMPRESSED ? static_cast<uint8_t>(GPMF_Type(ms)) : h.type;
    if (t == GPMF_TYPE_NEST)
        return 0;
    const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(t));
    // Integer division drops bytes that do not make a whole element: 7 bytes of 's' give 3
    // elements. Types without a size give 0.
    return size ? ss / size : 0;
}

uint32_t GPMF_ScaledDataSize(const GpmfCursor *ms, GpmfSampleType outputType)
{
    if (!ms || !in_type_range(outputType))
        return 0;
    // Gives the room for the entry's whole sample range. It is 0 when the elements cannot be
    // counted, so 0 can mean an empty entry as well as an unusable one.
    return GPMF_ElementsInStruct(ms) * GPMF_SizeofType(outputType) * GPMF_Repeat(ms);
}

// Copies samples in host byte order but with their original types and structure size, without
// scaling. The output has the same stride as the input, and row 0 of the output is sample
// sample_offset.
GpmfStatus GPMF_FormattedData(GpmfCursor *ms, void *buffer, uint32_t buffersize, uint32_t sample_offset,
                              uint32_t read_samples)
{
    if (!ms || !ms->buffer || !buffer)
        return GPMF_ERROR_MEMORY;
    if (!header_in_buffer(ms, ms->pos))
        return GPMF_ERROR_BAD_STRUCTURE;
    const EntryHeader h = header_at(ms, ms->pos);
    // The raw size must agree with the size computed from the header before the payload is read.
    // Nests hold further entries instead of samples and are refused.
    if (h.type == GPMF_TYPE_NEST || GPMF_RawDataSize(ms) != h.data_bytes() ||
        (h.data_bytes() == 0 && !entry_in_buffer(ms, ms->pos, h)))
        return GPMF_ERROR_BAD_STRUCTURE;

    uint8_t *out = static_cast<uint8_t *>(buffer);
    const uint8_t *src = bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
    uint8_t type = h.type;
    uint32_t ss = h.struct_size;
    uint32_t repeat = h.repeat;
    if (type == GPMF_TYPE_COMPRESSED) {
        // The caller's buffer doubles as decoding space, so it must hold the whole decoded entry
        // even if just a few samples are wanted. Errors found after this step leave decoded bytes
        // in the buffer.
        if (GpmfStatus st = GPMF_Decompress(ms, buffer, buffersize); st != GPMF_OK)
            return st;
        // The header still describes the compressed form, so type, structure size and repeat count
        // are taken again from the accessors for the values inside.
        type = static_cast<uint8_t>(GPMF_Type(ms));
        ss = GPMF_StructSize(ms);
        repeat = GPMF_Repeat(ms);
        src = out;
    }

    // Widened to 64 bits so that large sample counts cannot wrap around and pass the check. The
    // range test accepts sample_offset + read_samples equal to repeat, the end of the data.
    const uint64_t want = uint64_t{read_samples} * ss;
    if (want > buffersize || uint64_t{sample_offset} + read_samples > repeat)
        return GPMF_ERROR_MEMORY;
    if (read_samples == 0)
        return GPMF_OK;
    src += uint64_t{sample_offset} * ss;

    Layout lay;
    if (type == GPMF_TYPE_COMPLEX) {
        if (GpmfStatus st = complex_layout(ms, ss, &lay); st != GPMF_OK)
            return st;
    } else {
        if (!in_type_range(type))
            return GPMF_ERROR_MEMORY;
        const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(type));
        if (type == GPMF_TYPE_FOURCC) {
            // memmove, because after decompression the source lies in the same buffer and overlaps
            // the output when sample_offset is not 0.
            std::memmove(out, src, want);
            return GPMF_OK;
        }
        if (size == 0)
            return GPMF_ERROR_MEMORY;
        lay.plain_type = type;
        lay.plain_size = size;
        lay.elements = ss / size;
    }

    // Element by element in increasing order: when converting in place the
    // destination never lies after the source, so nothing is overwritten
    // before it is read.
    for (uint64_t s = 0; s < read_samples; ++s) {
        const uint8_t *sp = src + s * ss;
        uint8_t *dp = out + s * ss;
        uint32_t done = 0;
        for (uint32_t i = 0; i < lay.elements; ++i) {
            const uint32_t off = lay.offset_of(i);
            element_to_host(sp + off, dp + off, lay.type_of(i));
            done = off + GPMF_SizeofType(static_cast<GpmfSampleType>(lay.type_of(i)));
        }
        // Bytes behind the last whole element are carried over unchanged. A 5-byte structure of
        // 's' has two swapped elements and one copied byte; a structure smaller than one element
        // is copied as it stands.
        if (done < ss)
            std::memmove(dp + done, sp + done, ss - done);
    }
    return GPMF_OK;
}

namespace {

// The set serves three purposes: output types of scaled data, types of a MTRX, and, without 'd',
// types of a SCAL. Adding an output type also needs a case in the switch of scaled_data and in
// read_number.
bool is_output_type(uint8_t t)
{
    switch (t) {
    case 'B':
    case 'L':
    case 'S':
    case 'b':
    case 'd':
    case 'f':
    case 'l':
    case 's':
        return true;
    default:
        return false;
    }
}

// Double is accepted for a matrix and as output, but not as a scale.
bool is_scale_type(uint8_t t)
{
    return t != 'd' && is_output_type(t);
}

// A number on its way to the output type: integers exactly, floats as double.
struct Number {
    bool is_float;
    int64_t i; // valid when !is_float (unsigned 64-bit values kept as their bits)
    double f;
    bool is_u64 = false;
};

// Reads one element (big-endian, or host order when `host`) of a type of the
// converted set into a Number. False for types outside the set.
bool read_number(const uint8_t *p, uint8_t t, bool host, Number *n)
{
    // The argument carries no value; its type selects which T is loaded. Single-byte types bypass
    // this helper, since they have no byte order.
    auto get = [&]<typename T>(T) { return host ? from_host<T>(p) : from_be<T>(p); };
    switch (t) {
    case 'b':
        *n = {false, static_cast<int8_t>(p[0]), 0};
        return true;
    case 'B':
        *n = {false, p[0], 0};
        return true;
    case 's':
        *n = {false, get(int16_t{}), 0};
        return true;
    case 'S':
        *n = {false, get(uint16_t{}), 0};
        return true;
    case 'l':
        *n = {false, get(int32_t{}), 0};
        return true;
    case 'L':
        *n = {false, get(uint32_t{}), 0};
        return true;
    case 'j':
        *n = {false, get(int64_t{}), 0};
        return true;
    case 'J':
        *n = {false, static_cast<int64_t>(get(uint64_t{})), 0, true};
        return true;
    case 'f':
        *n = {true, 0, static_cast<double>(get(float{}))};
        return true;
    case 'd':
        *n = {true, 0, get(double{})};
        return true;
    default:
        return false;
    }
}

// Float to integer of type T: truncation, saturated at T's range, NaN 0.
template <typename T> T float_to_int(double v)
{
    // Must come first: a NaN fails both range comparisons below and would reach the cast, whose
    // result is then undefined.
    if (std::isnan(v))
        return 0;
    // For an int8_t result, -200.5 gives -128, 300.0 gives 127 and -3.9 gives -3.
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Floats saturate while integers keep their low bits: for uint8_t, 300.0 becomes 255 but the
// integer 300 becomes 44. For floating output, is_u64 makes the stored bits count as unsigned, so
// an all-ones 'J' value becomes about 1.8e19 and not -1.
template <typename T> T number_to(const Number &n)
{
    if constexpr (std::is_floating_point_v<T>)
        return n.is_float ? static_cast<T>(n.f)
                          : n.is_u64 ? static_cast<T>(static_cast<uint64_t>(n.i)) : static_cast<T>(n.i);
    else
        return n.is_float ? float_to_int<T>(n.f) : static_cast<T>(n.i); // integers wrap
}

// value / scale in the output type T. False when an integer scale is 0.
template <typename T> bool divide(T value, T scale, T *out)
{
    // A floating scale of 0 is not refused; it yields infinity or NaN under IEEE arithmetic.
    if constexpr (std::is_floating_point_v<T>) {
        *out = value / scale;
        return true;
    } else {
        // The scale has already been converted to T, so a fractional one can arrive here as 0: a
        // scale of 0.5 with an 'l' output makes the conversion fail.
        if (scale == 0)
            return false;
        // Computed wider so that the most negative value divided by -1
        // wraps instead of trapping.
        *out = static_cast<T>(static_cast<int64_t>(value) / static_cast<int64_t>(scale));
        return true;
    }
}

// Matrix product of one sample in the output type; integer sums wrap at
// the output width.
template <typename T> void rotate(T *v, const std::vector<T> &m, uint32_t elements, std::vector<T> &tmp)
{
    // The inputs are copied out first, because v is overwritten row by row while later rows still
    // need the old values. tmp belongs to the caller, so its storage is reused from sample to
    // sample.
    tmp.assign(v, v + elements);
    for (uint32_t i = 0; i < elements; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            T sum = 0;
            for (uint32_t j = 0; j < elements; ++j)
                sum += m[uint64_t{i} * elements + j] * tmp[j];
            v[i] = sum;
        } else {
            // Sums in uint64_t, where overflow is defined. Sign extension first keeps the low bits
            // right for negative factors, and those low bits are what the final cast retains.
            uint64_t sum = 0;
            for (uint32_t j = 0; j < elements; ++j)
                sum += static_cast<uint64_t>(static_cast<int64_t>(m[uint64_t{i} * elements + j])) *
                       static_cast<uint64_t>(static_cast<int64_t>(tmp[j]));
            v[i] = static_cast<T>(sum);
        }
    }
}

// Starts out as a single scale of 1, so an entry without a SCAL goes through the same division
// with its values unchanged.
struct ScaleInfo {
    uint8_t type = 'L';
    uint32_t count = 1;
    std::vector<uint8_t> values; // host order

    ScaleInfo() : values(4)
    {
        const uint32_t one = 1;
        std::memcpy(values.data(), &one, 4);
    }

    Number get(uint32_t i) const
    {
        const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(type));
        Number n{};
        // A single scale applies to each element; with two or more, element i uses scale i.
        // scaled_data has then checked that the count equals the number of elements, which keeps
        // the read inside values.
        read_number(values.data() + uint64_t{count >= 2 ? i : 0} * size, type, true, &n);
        return n;
    }
};

// Values of `key` found backwards at the current level, in host order.
// GPMF_ERROR_FIND when absent.
GpmfStatus values_before(const GpmfCursor *ms, uint32_t key, uint8_t *type, uint32_t *count,
                         std::vector<uint8_t> *values)
{
    GpmfCursor find = *ms;
    if (GPMF_FindPrev(&find, key, GPMF_TOLERANT) != GPMF_OK)
        return GPMF_ERROR_FIND;
    const EntryHeader h = header_at(&find, find.pos);
    if (!entry_in_buffer(&find, find.pos, h))
        return GPMF_ERROR_BAD_STRUCTURE;
    *type = h.type;
    const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(h.type));
    // A type without a size, or data that is no whole number of values, is reported as found with
    // count 0. The caller thus refuses it by type or count, instead of treating it as absent and
    // falling back to a default.
    if (size == 0 || h.data_bytes() % size != 0) {
        *count = 0;
        return GPMF_OK;
    }
    *count = h.data_bytes() / size;
    // Uses the unpadded byte count, so the fill bytes of the last word never become values.
    values->resize(h.data_bytes());
    const uint8_t *src = bytes_of(&find) + (uint64_t{find.pos} + 2) * 4;
    for (uint32_t i = 0; i < *count; ++i)
        element_to_host(src + uint64_t{i} * size, values->data() + uint64_t{i} * size, h.type);
    return GPMF_OK;
}

// Text of `key` found backwards at the current level.
bool text_before(const GpmfCursor *ms, uint32_t key, const uint8_t **text, uint32_t *size)
{
    GpmfCursor find = *ms;
    if (GPMF_FindPrev(&find, key, GPMF_TOLERANT) != GPMF_OK)
        return false;
    const EntryHeader h = header_at(&find, find.pos);
    if (!entry_in_buffer(&find, find.pos, h))
        return false;
    *text = bytes_of(&find) + (uint64_t{find.pos} + 2) * 4;
    *size = h.data_bytes();
    return true;
}

// Guards the case test on axis names: other characters also differ by 32, such as '[' and '{', and
// must not count as opposite directions.
bool is_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The axis matrix (as Numbers, row-major) or none. Status on refusal.
GpmfStatus find_matrix(const GpmfCursor *ms, uint32_t elements, std::vector<Number> *matrix)
{
    // An empty matrix with GPMF_OK means no rotation. A damaged or mismatched MTRX is an error,
    // whereas ORIN and ORIO texts that are absent or do not match are passed over.
    matrix->clear();
    uint8_t mtype = 0;
    uint32_t mcount = 0;
    std::vector<uint8_t> mvalues;
    const GpmfStatus st = values_before(ms, KEY_MTRX, &mtype, &mcount, &mvalues);
    if (st == GPMF_ERROR_BAD_STRUCTURE)
        return st;
    if (st == GPMF_OK) {
        if (!is_output_type(mtype))
            return GPMF_ERROR_SCALE_NOT_SUPPORTED;
        // The matrix must be square over the elements: 3 elements need exactly 9 values. Later
        // indexing with i * elements + j relies on this.
        if (uint64_t{mcount} != uint64_t{elements} * elements)
            return GPMF_ERROR_SCALE_COUNT;
        const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(mtype));
        bool general = false;
        std::vector<Number> m(mcount);
        for (uint32_t i = 0; i < mcount; ++i) {
            read_number(mvalues.data() + uint64_t{i} * size, mtype, true, &m[i]);
            const double v = m[i].is_float ? m[i].f : static_cast<double>(m[i].i);
            // A matrix made up of just -1, 0 and 1 is not returned. The axis texts below decide
            // instead, and without a usable pair no rotation takes place.
            if (v != -1.0 && v != 0.0 && v != 1.0)
                general = true;
        }
        if (general) {
            *matrix = std::move(m);
            return GPMF_OK;
        }
    }
    const uint8_t *orin = nullptr, *orio = nullptr;
    uint32_t nin = 0, nout = 0;
    // The lengths must match each other and the element count, since both texts are indexed by
    // element below.
    if (text_before(ms, KEY_ORIN, &orin, &nin) && text_before(ms, KEY_ORIO, &orio, &nout) && nin == nout &&
        nin > 1 && nin == elements) {
        matrix->assign(uint64_t{elements} * elements, Number{false, 0, 0});
        for (uint32_t i = 0; i < elements; ++i)
            for (uint32_t j = 0; j < elements; ++j) {
                // Row i selects the input for output axis i; the same letter in the other case
                // means the reversed direction. With ORIN "YxZ" and ORIO "ZXY" the rows are 0 0 1,
                // 0 -1 0 and 1 0 0, so the input (1, 2, 3) becomes (3, -2, 1).
                int64_t v = 0;
                if (orio[i] == orin[j])
                    v = 1;
                else if (is_letter(orio[i]) && is_letter(orin[j]) && (orio[i] ^ orin[j]) == 32)
                    v = -1;
                (*matrix)[uint64_t{i} * elements + j] = Number{false, v, 0};
            }
    }
    return GPMF_OK;
}

// Divides, then rotates, with the arithmetic done in the output type T. Output rows are packed as
// elements * sizeof(T), so spare bytes of the input structure vanish. A refusal in the middle
// leaves earlier rows in out; GPMF_ScaledData clears them.
template <typename T>
GpmfStatus convert_samples(const uint8_t *src, bool host, uint32_t struct_size, uint32_t samples, const Layout &lay,
                           const ScaleInfo &scale, const std::vector<Number> &matrix, uint8_t *out)
{
    const uint32_t elements = lay.elements;
    if (elements == 0)
        return GPMF_OK; // a structure too small for one element: nothing to write
    std::vector<T> scales(elements);
    for (uint32_t i = 0; i < elements; ++i)
        scales[i] = number_to<T>(scale.get(i));
    std::vector<T> m;
    // The matrix is left out for complex structures, whose elements may be of different kinds and
    // not axes of one vector.
    const bool use_matrix = !matrix.empty() && !lay.complex;
    if (use_matrix)
        for (const Number &n : matrix)
            m.push_back(number_to<T>(n));
    std::vector<T> row(elements), tmp;

    for (uint64_t s = 0; s < samples; ++s) {
        const uint8_t *sp = src + s * struct_size;
        for (uint32_t i = 0; i < elements; ++i) {
            const uint8_t t = lay.type_of(i);
            const uint8_t *ep = sp + lay.offset_of(i);
            if (t == GPMF_TYPE_FOURCC) {
                // A FourCC is text, so its bytes are stored unswapped and unscaled. Four-byte
                // outputs take it as is, a double carries it in its first four bytes followed by
                // zeros, and narrower outputs are refused.
                if constexpr (sizeof(T) == 4) {
                    std::memcpy(&row[i], ep, 4);
                } else if constexpr (std::is_same_v<T, double>) {
                    uint8_t b[8] = {ep[0], ep[1], ep[2], ep[3], 0, 0, 0, 0};
                    std::memcpy(&row[i], b, 8);
                } else {
                    return GPMF_ERROR_SCALE_NOT_SUPPORTED;
                }
                continue;
            }
            Number n;
            // read_number accepts 'd' because matrix values need it, so double input has to be
            // refused separately here.
            if (!read_number(ep, t, host, &n) || t == 'd')
                return GPMF_ERROR_SCALE_NOT_SUPPORTED;
            // Both operands are in T before dividing, so integer outputs truncate: 7 with scale 2
            // gives 3 for 'l' and 3.5 for 'f'.
            if (!divide(number_to<T>(n), scales[i], &row[i]))
                return GPMF_ERROR_SCALE_NOT_SUPPORTED;
        }
        if (use_matrix)
            rotate(row.data(), m, elements, tmp);
        // Rows are built in row and copied out bytewise, because the caller's buffer need not be
        // aligned for T.
        std::memcpy(out + s * elements * sizeof(T), row.data(), elements * sizeof(T));
    }
    return GPMF_OK;
}

// Does the work behind GPMF_ScaledData, which has checked the pointers and cleared the buffer. The
// order of the checks decides which status is returned: an output that does not fit is reported
// before an unsupported output type.
GpmfStatus scaled_data(GpmfCursor *ms, uint8_t *out, uint32_t buffersize, uint32_t sample_offset,
                       uint32_t read_samples, GpmfSampleType outputType)
{
    if (!header_in_buffer(ms, ms->pos))
        return GPMF_ERROR_MEMORY;
    const EntryHeader h = header_at(ms, ms->pos);
    if (h.type == GPMF_TYPE_NEST || !entry_in_buffer(ms, ms->pos, h))
        return GPMF_ERROR_MEMORY;

    const uint32_t out_size = GPMF_SizeofType(outputType);
    const uint8_t *src = bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
    bool host = false;
    uint32_t ss = h.struct_size;
    uint32_t repeat = h.repeat;
    Layout lay;
    std::vector<uint8_t> scratch;

    if (h.type == GPMF_TYPE_COMPRESSED) {
        uint32_t decoded = 0;
        if (GPMF_DecompressedSize(ms, &decoded) != GPMF_OK)
            return GPMF_ERROR_MEMORY;
        // Decoding needs room for the whole entry in its own type, which the caller's buffer,
        // sized for the requested output, need not offer. src points into scratch, so scratch has
        // to live until the conversion is done.
        scratch.assign(uint64_t{decoded} + 12, 0);
        repeat = GPMF_Repeat(ms);
        ss = GPMF_StructSize(ms);
        // Reads from sample 0 with the full repeat count; sample_offset is applied once, further
        // down, for all kinds of entry.
        if (GPMF_FormattedData(ms, scratch.data(), static_cast<uint32_t>(scratch.size()), 0, repeat) != GPMF_OK)
            return GPMF_ERROR_MEMORY;
        const uint8_t t = static_cast<uint8_t>(GPMF_Type(ms));
        const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(t));
        if (size == 0)
            return GPMF_ERROR_MEMORY;
        lay.plain_type = t;
        lay.plain_size = size;
        lay.elements = ss / size;
        src = scratch.data();
        // GPMF_FormattedData has already put the values into host order, so the element reader
        // must not swap them again.
        host = true;
        if (uint64_t{sample_offset} + read_samples > repeat)
            return GPMF_ERROR_MEMORY;
    } else if (h.type == GPMF_TYPE_COMPLEX) {
        if (uint64_t{sample_offset} + read_samples > repeat)
            return GPMF_ERROR_MEMORY;
        if (GpmfStatus st = complex_layout(ms, ss, &lay); st != GPMF_OK)
            return st;
    } else {
        if (uint64_t{sample_offset} + read_samples > repeat)
            return GPMF_ERROR_MEMORY;
        const uint32_t size = GPMF_SizeofType(static_cast<GpmfSampleType>(h.type));
        if (!in_type_range(h.type) || size == 0)
            return GPMF_ERROR_MEMORY;
        lay.plain_type = h.type;
        lay.plain_size = size;
        lay.elements = ss / size;
    }
    // lay.elements must be known by now, which is why this check follows the three branches. Three
    // 'f' elements of 10 samples need 120 bytes.
    if (uint64_t{read_samples} * lay.elements * out_size > buffersize)
        return GPMF_ERROR_MEMORY;
    if (!is_output_type(outputType))
        return GPMF_ERROR_SCALE_NOT_SUPPORTED;

    ScaleInfo scale;
    {
        uint8_t stype = 0;
        uint32_t scount = 0;
        std::vector<uint8_t> svalues;
        const GpmfStatus st = values_before(ms, KEY_SCAL, &stype, &scount, &svalues);
        if (st == GPMF_ERROR_BAD_STRUCTURE)
            return st;
        if (st == GPMF_OK) {
            if (!is_scale_type(stype))
                return GPMF_ERROR_SCALE_NOT_SUPPORTED;
            // Either one scale for the whole structure or one per element: with 3 elements, counts
            // 1 and 3 pass while 0, 2 and 9 are refused.
            if (scount == 0 || (scount >= 2 && scount != lay.elements))
                return GPMF_ERROR_SCALE_COUNT;
            scale.type = stype;
            scale.count = scount;
            scale.values = std::move(svalues);
        }
    }

    std::vector<Number> matrix;
    if (GpmfStatus st = find_matrix(ms, lay.elements, &matrix); st != GPMF_OK)
        return st;

    // Steps by the input structure size, not the output row size; ss includes bytes that belong to
    // no element.
    src += uint64_t{sample_offset} * ss;
    switch (outputType) {
    case 'b':
        return convert_samples<int8_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'B':
        return convert_samples<uint8_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 's':
        return convert_samples<int16_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'S':
        return convert_samples<uint16_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'l':
        return convert_samples<int32_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'L':
        return convert_samples<uint32_t>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'f':
        return convert_samples<float>(src, host, ss, read_samples, lay, scale, matrix, out);
    case 'd':
        return convert_samples<double>(src, host, ss, read_samples, lay, scale, matrix, out);
    default:
        return GPMF_ERROR_SCALE_NOT_SUPPORTED;
    }
}

} // namespace

// Public entry for scaled output. The buffer is either filled with converted rows and zeros behind
// them, or entirely zero when the conversion fails. With a null argument it is not touched.
GpmfStatus GPMF_ScaledData(GpmfCursor *ms, void *buffer, uint32_t buffersize, uint32_t sample_offset,
                           uint32_t read_samples, GpmfSampleType outputType)
{
    if (!ms || !ms->buffer || !buffer)
        return GPMF_ERROR_MEMORY;
    // This clears the full buffersize before the entry is read, so the buffer must not overlap the
    // payload that ms points to.
    std::memset(buffer, 0, buffersize);
    const GpmfStatus st =
        scaled_data(ms, static_cast<uint8_t *>(buffer), buffersize, sample_offset, read_samples, outputType);
    if (st != GPMF_OK)
        std::memset(buffer, 0, buffersize); // no half-converted rows
    return st;
}
