// GPMF telemetry parser: walking, searching and validating one payload.
#include "trakkor/GPMF_parser.h"

#include <cstring>

#include "trakkor/GPMF_bytes.h"

using namespace vd;

namespace {

// Walks, searches, checks and edits one GPMF payload in place, treating it as a chain of DEVC
// entries measured in 32-bit words. GPMF_Init measures that chain and binds the cursor to the
// buffer, and it must succeed before the cursor can move. GPMF_Next does the stepping: for each
// nesting level it keeps the number of words left, so every level ends where its opening header
// said. The searches are built on it and put the position back when they fail, while GPMF_Validate
// checks the same structure recursively without moving the cursor. The accessors read whichever
// entry the cursor stands on.
constexpr uint32_t KEY_DEVC = GPMF_MakeKey("DEVC");
constexpr uint32_t KEY_DVID = GPMF_MakeKey("DVID");
constexpr uint32_t KEY_DVNM = GPMF_MakeKey("DVNM");

bool key_char_ok(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

// Words that remain in the current level, counted from the current entry.
// At level 0 with nothing recorded the rest of the buffer stands for it.
uint32_t remaining_longs(const GpmfCursor *ms)
{
    const uint32_t r = ms->nest_size[ms->nest_level];
    if (r == 0 && ms->nest_level == 0)
        return ms->pos < ms->buffer_size_longs ? ms->buffer_size_longs - ms->pos : 0;
    return r;
}

// Skips zero words at the current level, leaves levels that have nothing
// left, and repeats until neither applies.
GpmfStatus settle_after_move(GpmfCursor *ms)
{
    // A zero word can't be a key, so it counts as padding. The position and the level's count
    // change together, which keeps the end of the level fixed. Leaving a level can expose padding
    // in its parent, hence the outer loop. Level 0 is never left: a count of zero there means that
    // the cursor is on the chain of devices.
    for (;;) {
        while (ms->nest_size[ms->nest_level] > 0) {
            if (ms->pos >= ms->buffer_size_longs)
                return GPMF_ERROR_BUFFER_END;
            if (load_native32(bytes_of(ms) + uint64_t{ms->pos} * 4) != 0)
                break;
            ms->pos++;
            ms->nest_size[ms->nest_level]--;
        }
        if (ms->nest_level > 0 && ms->nest_size[ms->nest_level] == 0) {
            ms->nest_level--;
            continue;
        }
        break;
    }
    // A header takes two words, so at least one more must follow the current word before a caller
    // may read it.
    if (uint64_t{ms->pos} + 1 >= ms->buffer_size_longs)
        return GPMF_ERROR_BUFFER_END;
    return GPMF_OK;
}

// Enters (descend) or passes the DEVC nest under the cursor at level 0.
void take_device_nest(GpmfCursor *ms, uint32_t n, bool descend)
{
    // The contents of a device stay at level 0 and the nests inside it start at level 1. With a
    // DEVC of 10 data words at word 0, descending leaves the cursor at word 2 with 10 words left,
    // while passing it leaves the cursor at word 12 with a count of zero.
    ms->last_level_pos[0] = ms->pos;
    if (descend) {
        ms->nest_size[0] = n;
        ms->pos += 2;
    } else {
        // Passed whole: the cursor stands on the next top-level entry again,
        // so nothing is recorded for level 0.
        ms->nest_size[0] = 0;
        ms->pos += 2 + n;
    }
}

// Recovery needs both the recurse and the tolerant flag. With either one alone the damage is
// reported and the cursor stays where it was found.
GpmfStatus damaged(GpmfCursor *ms, uint32_t flags)
{
    if ((flags & GPMF_RECURSE_LEVELS_AND_TOLERANT) == GPMF_RECURSE_LEVELS_AND_TOLERANT)
        return SkipLevel(ms);
    return GPMF_ERROR_BAD_STRUCTURE;
}

} // namespace

namespace vd {

// The key is tested byte by byte from memory, so the machine's byte order doesn't matter. A zero
// word fails, which is why padding has to be skipped before this test.
bool valid_key(uint32_t key)
{
    uint8_t b[4];
    std::memcpy(b, &key, 4);
    return key_char_ok(b[0]) && key_char_ok(b[1]) && key_char_ok(b[2]) && key_char_ok(b[3]);
}

// Nested, compressed and complex entries have no element size in GPMF_SizeofType, so they must be
// accepted before the size test, which would turn them down.
bool accepted_type(uint8_t type)
{
    if (type == GPMF_TYPE_NEST || type == GPMF_TYPE_COMPRESSED || type == GPMF_TYPE_COMPLEX)
        return true;
    return type >= 64 && GPMF_SizeofType(static_cast<GpmfSampleType>(type)) != 0;
}

} // namespace vd

// Gives the bytes of one element, or 0 for a type without a fixed size. accepted_type relies on
// that 0 to recognise unknown types.
uint32_t GPMF_SizeofType(GpmfSampleType type)
{
    switch (type) {
    case GPMF_TYPE_SIGNED_BYTE:
    case GPMF_TYPE_UNSIGNED_BYTE:
    case GPMF_TYPE_STRING_ASCII:
        return 1;
    case GPMF_TYPE_SIGNED_SHORT:
    case GPMF_TYPE_UNSIGNED_SHORT:
        return 2;
    case GPMF_TYPE_SIGNED_LONG:
    case GPMF_TYPE_UNSIGNED_LONG:
    case GPMF_TYPE_FLOAT:
    case GPMF_TYPE_Q15_16_FIXED_POINT:
    case GPMF_TYPE_FOURCC:
        return 4;
    case GPMF_TYPE_DOUBLE:
    case GPMF_TYPE_SIGNED_64BIT_INT:
    case GPMF_TYPE_UNSIGNED_64BIT_INT:
    case GPMF_TYPE_Q31_32_FIXED_POINT:
        return 8;
    case GPMF_TYPE_GUID:
    case GPMF_TYPE_UTC_DATE_TIME:
        return 16;
    default:
        return 0;
    }
}

// Gives the unit within which bytes are swapped, not the element size. A FourCC has 4 bytes and a
// GUID 16, yet both give 1 because their bytes keep their order. Types without a single unit, such
// as complex ones, give -1.
int32_t GPMFTypeEndianSize(GpmfSampleType type)
{
    switch (type) {
    case GPMF_TYPE_SIGNED_BYTE:
    case GPMF_TYPE_UNSIGNED_BYTE:
    case GPMF_TYPE_STRING_ASCII:
    case GPMF_TYPE_FOURCC:
    case GPMF_TYPE_GUID:
    case GPMF_TYPE_UTC_DATE_TIME:
    case GPMF_TYPE_NO_DATA_TYPE:
        return 1;
    case GPMF_TYPE_SIGNED_SHORT:
    case GPMF_TYPE_UNSIGNED_SHORT:
        return 2;
    case GPMF_TYPE_SIGNED_LONG:
    case GPMF_TYPE_UNSIGNED_LONG:
    case GPMF_TYPE_FLOAT:
    case GPMF_TYPE_Q15_16_FIXED_POINT:
        return 4;
    case GPMF_TYPE_DOUBLE:
    case GPMF_TYPE_SIGNED_64BIT_INT:
    case GPMF_TYPE_UNSIGNED_64BIT_INT:
    case GPMF_TYPE_Q31_32_FIXED_POINT:
        return 8;
    default:
        return -1;
    }
}

GpmfStatus GPMF_Init(GpmfCursor *ms, uint32_t *buffer, uint32_t datasize)
{
    if (!ms)
        return GPMF_ERROR_MEMORY;
    // Clearing comes before the argument checks, so a cursor whose set-up failed has a null buffer
    // and GPMF_Next refuses it. The buffer isn't copied and must outlive the cursor.
    std::memset(ms, 0, sizeof(*ms));
    if (!buffer || datasize == 0)
        return GPMF_ERROR_MEMORY;
    if (datasize <= 4)
        return GPMF_ERROR_BAD_STRUCTURE;

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(buffer);
    uint64_t pos = 0;
    bool first = true;
    // The chain ends at the first other key or where no header can follow.
    // A device whose header is cut by the end of the buffer makes the chain
    // run past it.
    while (pos * 4 + 4 < datasize) {
        const uint8_t *p = bytes + pos * 4;
        if (load_native32(p) != KEY_DEVC)
            break;
        // The loop condition only guarantees that the key can be read. The size and repeat bytes
        // lie in the second word, so all 8 header bytes must be present before they are used.
        if (pos * 4 + 8 > datasize)
            return GPMF_ERROR_BAD_STRUCTURE;
        first = false;
        // Data is padded to whole words: 10 elements of 1 byte give (10 + 3) / 4 = 3 words, and
        // the device takes 5 with its header. The position is 64 bits wide, so adding up large
        // devices can't wrap.
        const uint64_t n = (uint64_t{p[5]} * load_be16(p + 6) + 3) / 4;
        pos += n + 2;
    }
    if (first)
        return GPMF_ERROR_BAD_STRUCTURE;
    if (pos * 4 > datasize)
        return GPMF_ERROR_BAD_STRUCTURE;
    ms->buffer = buffer;
    // The limit is the end of the device chain, not the end of the supplied data, so bytes after
    // the last device are outside every later bounds check.
    ms->buffer_size_longs = static_cast<uint32_t>(pos);
    ms->pos = 0;
    ms->nest_level = 0;
    return GPMF_OK;
}

GpmfStatus GPMF_ResetState(GpmfCursor *ms)
{
    if (!ms)
        return GPMF_ERROR_MEMORY;
    // Only level 0 needs clearing, because GPMF_Next fills in the count and opener of a deeper
    // level when it enters it. The buffer, its size, the codebook and device_count are kept, so
    // the payload can be walked again without GPMF_Init.
    ms->pos = 0;
    ms->nest_level = 0;
    ms->last_level_pos[0] = 0;
    ms->nest_size[0] = 0;
    ms->last_seek[0] = 0;
    ms->device_id = 0;
    std::memset(ms->device_name, 0, sizeof(ms->device_name));
    return GPMF_OK;
}

GpmfStatus GPMF_CopyState(const GpmfCursor *src, GpmfCursor *dst)
{
    if (!src || !dst)
        return GPMF_ERROR_MEMORY;
    *dst = *src;
    // The copy is shallow: both cursors refer to the same buffer and the same codebook, so the
    // codebook must be released through only one of them.
    return GPMF_OK;
}

GpmfStatus IsValidSize(const GpmfCursor *ms, uint32_t size_longs)
{
    if (!ms)
        return GPMF_ERROR_MEMORY;
    // The two extra words are the entry's header. With 5 words left, 3 data words fit and 4 don't.
    // The sum is made in 64 bits so that a huge size can't wrap and pass.
    if (remaining_longs(ms) < uint64_t{size_longs} + 2)
        return GPMF_ERROR_BAD_STRUCTURE;
    return GPMF_OK;
}

GpmfStatus SkipLevel(GpmfCursor *ms)
{
    if (!ms)
        return GPMF_ERROR_MEMORY;
    // Jumps to the end of the current level and leaves the levels that are used up. The parent's
    // count is already right, because GPMF_Next charged it for the whole nest on entry. At level 0
    // with a count of zero the cursor doesn't move. The entry reached is checked before success is
    // reported.
    const uint64_t target = uint64_t{ms->pos} + ms->nest_size[ms->nest_level];
    ms->pos = target > ms->buffer_size_longs ? ms->buffer_size_longs : static_cast<uint32_t>(target);
    ms->nest_size[ms->nest_level] = 0;
    while (ms->nest_level > 0 && ms->nest_size[ms->nest_level] == 0)
        ms->nest_level--;
    if (!header_in_buffer(ms, ms->pos))
        return GPMF_ERROR_BUFFER_END;
    const EntryHeader h = header_at(ms, ms->pos);
    if (!entry_in_buffer(ms, ms->pos, h))
        return GPMF_ERROR_BAD_STRUCTURE;
    return IsValidSize(ms, h.data_longs());
}

// Moves past the current entry, or into it when it is a nest and the recurse flag is set, and then
// checks the entry it lands on. The cursor isn't restored on failure, which is why the searches
// work from a saved copy.
GpmfStatus GPMF_Next(GpmfCursor *ms, uint32_t flags)
{
    if (!ms || !ms->buffer)
        return GPMF_ERROR_MEMORY;
    const bool descend = (flags & GPMF_RECURSE_LEVELS) != 0;
    const bool tolerant = (flags & GPMF_TOLERANT) != 0;

    for (;;) {
        if (uint64_t{ms->pos} + 1 >= ms->buffer_size_longs)
            return GPMF_ERROR_BUFFER_END;

        const EntryHeader h = header_at(ms, ms->pos);
        const uint32_t n = h.data_longs();
        const uint32_t r = ms->nest_size[ms->nest_level];
        const bool nest = h.type == GPMF_TYPE_NEST;

        // A count of zero is legitimate only on the chain of devices, where the current entry must
        // be a DEVC nest. At a deeper level it means that the counts and the position no longer
        // agree.
        if (r == 0) {
            if (ms->nest_level > 0 || !entry_in_buffer(ms, ms->pos, h))
                return damaged(ms, flags);
            if (h.key != KEY_DEVC || !nest)
                return GPMF_ERROR_BAD_STRUCTURE;
            take_device_nest(ms, n, descend);
        } else if (uint64_t{r} < uint64_t{n} + 2 || !entry_in_buffer(ms, ms->pos, h)) {
            return damaged(ms, flags);
        } else if (nest && ms->nest_level == 0 && h.key == KEY_DEVC && descend) {
            take_device_nest(ms, n, true);
        } else if (nest && descend) {
            if (ms->nest_level + 1 >= GPMF_NEST_LIMIT)
                return GPMF_ERROR_BAD_STRUCTURE;
            // The parent pays for the whole nest before the cursor goes in. With 20 words left and
            // a nest of 6 data words, the parent keeps 12 and the new level gets 6. Once those 6
            // are used the cursor stands exactly where the parent's remaining 12 begin.
            ms->nest_size[ms->nest_level] -= n + 2;
            ms->nest_level++;
            ms->last_level_pos[ms->nest_level] = ms->pos;
            ms->nest_size[ms->nest_level] = n;
            ms->pos += 2;
        } else if (descend) {
            ms->pos += n + 2;
            ms->nest_size[ms->nest_level] -= n + 2;
        } else {
            // Without the recurse flag, the last entry of a level is reported and the cursor stays
            // on it. With the flag, the step goes on and settle_after_move climbs to the parent.
            if (r == n + 2)
                return GPMF_ERROR_LAST;
            ms->pos += n + 2;
            ms->nest_size[ms->nest_level] -= n + 2;
        }

        if (GpmfStatus st = settle_after_move(ms); st != GPMF_OK)
            return st;

        // Check the entry now under the cursor.
        const EntryHeader e = header_at(ms, ms->pos);
        // The entry must fit both the buffer and what is left of its level; otherwise its data
        // would run into the next sibling of an enclosing nest.
        if (!valid_key(e.key) || e.struct_size == 0 || !entry_in_buffer(ms, ms->pos, e) ||
            IsValidSize(ms, e.data_longs()) != GPMF_OK)
            return damaged(ms, flags);

        if (!accepted_type(e.type)) {
            if (!tolerant)
                return GPMF_ERROR_UNKNOWN_TYPE;
            // The unknown entry is now the current one, so the next round passes it by its size
            // like any other.
            continue; // step over it
        }

        const uint8_t *data = bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
        // The device's ID and name are picked up only when the cursor lands on their entries, so a
        // walk that passes a DEVC whole leaves the earlier values in place.
        if (e.key == KEY_DVID) {
            if (e.data_longs() >= 1)
                ms->device_id = load_be32(data);
        } else if (e.key == KEY_DVNM) {
            // The length is that of the padded data, cut so that the terminator always fits in
            // device_name.
            uint32_t len = e.data_longs() * 4;
            if (len > GPMF_DEVICE_NAME_SIZE - 1)
                len = GPMF_DEVICE_NAME_SIZE - 1;
            if (uint64_t{ms->pos} + 2 + (len + 3) / 4 > ms->buffer_size_longs)
                return GPMF_ERROR_BAD_STRUCTURE;
            std::memcpy(ms->device_name, data, len);
            ms->device_name[len] = 0;
        }
        return GPMF_OK;
    }
}

GpmfStatus GPMF_FindNext(GpmfCursor *ms, uint32_t key, uint32_t flags)
{
    if (!ms || !ms->buffer)
        return GPMF_ERROR_MEMORY;
    if (ms->pos >= ms->buffer_size_longs)
        return GPMF_ERROR_BUFFER_END;
    // The entry under the cursor is never tested, so repeated calls go from match to match.
    // Restoring this copy also undoes any device ID or name picked up during a failed search.
    const GpmfCursor saved = *ms;
    for (;;) {
        const uint32_t before_pos = ms->pos, before_level = ms->nest_level;
        const GpmfStatus st = GPMF_Next(ms, flags);
        if (st != GPMF_OK) {
            *ms = saved;
            return st;
        }
        // Every successful step moves forwards or leaves a level; anything
        // else would never end.
        if (ms->pos <= before_pos && ms->nest_level >= before_level) {
            *ms = saved;
            return GPMF_ERROR_BAD_STRUCTURE;
        }
        if (GPMF_Key(ms) == key)
            return GPMF_OK;
    }
}

namespace {

// Scans level `level` of `scan` (which must describe the enclosing levels)
// from its first entry up to, not including, word `stop`. On a match the
// cursor stands on it.
bool scan_level_for(GpmfCursor *scan, uint32_t level, uint32_t stop, uint32_t key, uint32_t flags)
{
    const uint32_t opener = scan->last_level_pos[level];
    if (!header_in_buffer(scan, opener))
        return false;
    const EntryHeader nest = header_at(scan, opener);
    if (!entry_in_buffer(scan, opener, nest))
        return false;
    // Rebuilds the state that GPMF_Next leaves on entering this nest. The counts of the enclosing
    // levels can stay, since they were charged at that time.
    scan->nest_level = level;
    scan->pos = opener + 2;
    scan->nest_size[level] = nest.data_longs();
    // Padding words at the start of the level.
    while (scan->nest_size[level] > 0 && scan->pos < stop &&
           load_native32(bytes_of(scan) + uint64_t{scan->pos} * 4) == 0) {
        scan->pos++;
        scan->nest_size[level]--;
    }
    while (scan->pos < stop && scan->nest_level == level && header_in_buffer(scan, scan->pos)) {
        if (GPMF_Key(scan) == key)
            return true;
        const uint32_t before = scan->pos;
        // The recurse flag is masked out so that nests are passed whole. The level test in the
        // loop is still needed, because padding at the end of a level lets GPMF_Next climb out of
        // it.
        if (GPMF_Next(scan, flags & GPMF_TOLERANT) != GPMF_OK || scan->pos <= before)
            return false;
    }
    return false;
}

} // namespace

GpmfStatus GPMF_FindPrev(GpmfCursor *ms, uint32_t key, uint32_t flags)
{
    if (!ms || !ms->buffer)
        return GPMF_ERROR_MEMORY;
    if (ms->nest_level == 0 || ms->pos >= ms->buffer_size_longs)
        return GPMF_ERROR_BUFFER_END;
    // Stored before the copy is taken, so it survives a failed search. Level 0 isn't searched, and
    // within a level the match returned is the one nearest its start, not the one nearest the
    // cursor.
    ms->last_seek[ms->nest_level] = ms->pos;
    const GpmfCursor saved = *ms;

    // Every level is scanned up to the starting position, so an enclosing
    // level's entries before it include the nest that holds the cursor.
    const uint32_t stop = ms->pos;
    for (uint32_t level = saved.nest_level; level >= 1; --level) {
        GpmfCursor scan = saved;
        if (scan_level_for(&scan, level, stop, key, flags)) {
            *ms = scan;
            return GPMF_OK;
        }
        if (!(flags & GPMF_RECURSE_LEVELS))
            break;
    }
    *ms = saved;
    return GPMF_ERROR_FIND;
}

// Looks for the samples that follow a stream's descriptive entries. It stops at a nest, at an
// entry followed by one with the same key, or at the last entry of the level if its key isn't
// reserved. In a stream of STMP, SCAL and one data entry, the first two are passed and the third
// is returned. Called on a DEVC, it stops at the first nest inside.
GpmfStatus GPMF_SeekToSamples(GpmfCursor *ms)
{
    if (!ms || !ms->buffer)
        return GPMF_ERROR_MEMORY;
    if (!header_in_buffer(ms, ms->pos))
        return GPMF_ERROR_BUFFER_END;
    const GpmfCursor saved = *ms;
    auto fail = [&](GpmfStatus st) {
        *ms = saved;
        return st;
    };

    bool candidate = false;
    if (header_at(ms, ms->pos).type == GPMF_TYPE_NEST) {
        if (GpmfStatus st = GPMF_Next(ms, GPMF_RECURSE_LEVELS_AND_TOLERANT); st != GPMF_OK)
            return fail(st);
        // The first entry inside the nest was not current at the call, so
        // it may be the answer itself.
        candidate = true;
    }
    for (;;) {
        if (!candidate) {
            const uint32_t before = ms->pos;
            if (GpmfStatus st = GPMF_Next(ms, GPMF_TOLERANT); st != GPMF_OK)
                return fail(st);
            if (ms->pos <= before)
                return fail(GPMF_ERROR_BAD_STRUCTURE);
        }
        candidate = false;

        const EntryHeader h = header_at(ms, ms->pos);
        if (h.type == GPMF_TYPE_NEST)
            return GPMF_OK;
        const uint64_t len = uint64_t{h.data_longs()} + 2;
        const uint32_t r = remaining_longs(ms);
        if (len > r || !entry_in_buffer(ms, ms->pos, h))
            return fail(GPMF_ERROR_BAD_STRUCTURE);
        if (len == r) {
            // GPMF_Reserved returns GPMF_OK for a key that is not reserved, so this accepts data
            // and turns down a level that ends in a descriptive entry.
            if (GPMF_Reserved(h.key) == GPMF_OK)
                return GPMF_OK;
            return fail(GPMF_ERROR_FIND);
        }
        const uint64_t next = ms->pos + len;
        if (next + 1 >= ms->buffer_size_longs)
            return fail(GPMF_ERROR_BAD_STRUCTURE);
        if (header_at(ms, static_cast<uint32_t>(next)).key == h.key)
            return GPMF_OK;
    }
}

uint32_t GPMF_PayloadSampleCount(const GpmfCursor *ms)
{
    if (!ms || !ms->buffer)
        return 0;
    const uint32_t key = GPMF_Key(ms);
    // Several entries with the same key count as one sample each, whatever their repeat. A single
    // entry counts by its repeat, so one entry with a repeat of 200 gives 200. The search runs on
    // a copy, so the caller's cursor stays put.
    uint32_t count = 1;
    if (key != 0) {
        GpmfCursor copy = *ms;
        while (GPMF_FindNext(&copy, key, GPMF_TOLERANT) == GPMF_OK)
            count++;
    }
    if (count > 1)
        return count;
    const uint32_t rep = GPMF_Repeat(ms);
    return rep ? rep : 1;
}

GpmfStatus GPMF_Reserved(uint32_t key)
{
    static constexpr uint32_t reserved[] = {
        GPMF_MakeKey("DEVC"), GPMF_MakeKey("DVID"), GPMF_MakeKey("DVNM"), GPMF_MakeKey("STRM"),
        GPMF_MakeKey("STNM"), GPMF_MakeKey("RMRK"), GPMF_MakeKey("SCAL"), GPMF_MakeKey("SIUN"),
        GPMF_MakeKey("UNIT"), GPMF_MakeKey("MTRX"), GPMF_MakeKey("ORIN"), GPMF_MakeKey("ORIO"),
        GPMF_MakeKey("TYPE"), GPMF_MakeKey("TSMP"), GPMF_MakeKey("TICK"), GPMF_MakeKey("TOCK"),
        GPMF_MakeKey("EMPT"), GPMF_MakeKey("STMP"), GPMF_MakeKey("STPS"), GPMF_MakeKey("PFRM"),
        GPMF_MakeKey("TMPC"), GPMF_MakeKey("FREE"),
    };
    for (uint32_t k : reserved)
        if (k == key)
            return GPMF_ERROR_RESERVED;
    return GPMF_OK;
}

namespace {

// Validates the entries in words [pos, end) at depth `level` (the top-level
// chain of devices is depth -1, i.e. `top`).
GpmfStatus validate_range(const GpmfCursor *ms, uint32_t pos, uint32_t end, int level, bool top, bool recurse,
                          uint32_t *devices)
{
    GpmfStatus result = GPMF_OK;
    // The DEVC test applies only at the start of the buffer and only while no device has been
    // counted.
    if (top && pos == 0 && ms->device_count == 0) {
        if (!header_in_buffer(ms, 0) || header_at(ms, 0).key != KEY_DEVC)
            return GPMF_ERROR_BAD_STRUCTURE;
    }
    while (uint64_t{pos} + 2 <= end) {
        const EntryHeader h = header_at(ms, pos);
        if (h.key == 0) {
            pos++;
            continue;
        }
        if (!valid_key(h.key)) {
            // After at least one counted device, an unreadable key ends the chain without an
            // error. Before that, or inside a nest, it is damage.
            if (top && *devices > 0)
                return result;
            return GPMF_ERROR_BAD_STRUCTURE;
        }
        // An unknown type doesn't stop the check, since its size still leads to the next entry. It
        // is remembered as the result unless structural damage is found later.
        if (!accepted_type(h.type))
            result = GPMF_ERROR_UNKNOWN_TYPE;
        const uint64_t len = uint64_t{h.data_longs()} + 2;
        if (h.struct_size == 0 || pos + len > end)
            return GPMF_ERROR_BAD_STRUCTURE;
        if (h.type == GPMF_TYPE_NEST && recurse) {
            // The chain of devices is depth -1, so the contents of a DEVC come out as level 0, the
            // same numbering that GPMF_Next uses.
            const int inner = level + 1;
            if (inner >= static_cast<int>(GPMF_NEST_LIMIT))
                return GPMF_ERROR_BAD_STRUCTURE;
            const GpmfStatus st =
                validate_range(ms, pos + 2, static_cast<uint32_t>(pos + len), inner, false, recurse, devices);
            if (st == GPMF_ERROR_BAD_STRUCTURE)
                return st;
            if (st == GPMF_ERROR_UNKNOWN_TYPE)
                result = st;
            if (top)
                (*devices)++;
        }
        pos = static_cast<uint32_t>(pos + len);
    }
    return result;
}

} // namespace

GpmfStatus GPMF_Validate(GpmfCursor *ms, uint32_t recurse)
{
    if (!ms || !ms->buffer)
        return GPMF_ERROR_MEMORY;
    if (ms->pos >= ms->buffer_size_longs)
        return GPMF_ERROR_BUFFER_END;
    // Checks the rest of the current level, or the rest of the chain when the cursor is on it.
    // Only a recurse value of exactly 1 looks inside nests and counts devices, and the counts add
    // up over repeated calls.
    const uint32_t r = ms->nest_size[ms->nest_level];
    const bool top = ms->nest_level == 0 && r == 0;
    uint64_t end = top ? ms->buffer_size_longs : uint64_t{ms->pos} + r;
    if (end > ms->buffer_size_longs)
        end = ms->buffer_size_longs;
    uint32_t devices = 0;
    const GpmfStatus st = validate_range(ms, ms->pos, static_cast<uint32_t>(end), top ? -1 : int(ms->nest_level),
                                         top, recurse == 1, &devices);
    ms->device_count += devices;
    return st;
}

GpmfStatus GPMF_Modify(GpmfCursor *ms, uint32_t origKey, uint32_t newKey, GpmfSampleType newType,
                       uint32_t newStructSize, uint32_t newRepeat, const void *newData)
{
    if (!ms || !ms->buffer || !newData)
        return GPMF_ERROR_MEMORY;
    if (newStructSize > 0xff || newRepeat > 0xffff)
        return GPMF_ERROR_MEMORY;
    // The search runs on a copy, so the caller's cursor doesn't move. It tries the current entry,
    // then later ones, then earlier ones at the same level, and finally the whole payload from its
    // start, so the match closest in structure is preferred.
    GpmfCursor at = *ms;
    bool found = header_in_buffer(&at, at.pos) && GPMF_Key(&at) == origKey;
    if (!found)
        found = GPMF_FindNext(&at, origKey, GPMF_TOLERANT) == GPMF_OK;
    if (!found)
        found = GPMF_FindPrev(&at, origKey, GPMF_TOLERANT) == GPMF_OK;
    if (!found) {
        GPMF_ResetState(&at);
        found = (header_in_buffer(&at, at.pos) && GPMF_Key(&at) == origKey) ||
                GPMF_FindNext(&at, origKey, GPMF_RECURSE_LEVELS_AND_TOLERANT) == GPMF_OK;
    }
    if (!found)
        return GPMF_ERROR_FIND;

    const EntryHeader old = header_at(&at, at.pos);
    // The new data must fill the same number of words, or the entries behind it would have to
    // move. An old entry of 3 words accepts 5 elements of 2 bytes, as (10 + 3) / 4 = 3, but not 7,
    // which need 4.
    const uint32_t words = (newStructSize * newRepeat + 3) / 4;
    if (words != old.data_longs())
        return GPMF_ERROR_BAD_STRUCTURE;
    if (uint64_t{at.pos} + 2 + words > at.buffer_size_longs)
        return GPMF_ERROR_BAD_STRUCTURE;

    uint8_t *p = mutable_bytes_of(&at) + uint64_t{at.pos} * 4;
    std::memcpy(p, &newKey, 4);
    p[4] = newType;
    p[5] = static_cast<uint8_t>(newStructSize);
    store_be16(p + 6, static_cast<uint16_t>(newRepeat));
    ByteSwap2Buffer(newData, p + 8, newType, newStructSize, newRepeat);
    return GPMF_OK;
}

GpmfStatus GPMF_Free(GpmfCursor *ms)
{
    if (!ms)
        return GPMF_ERROR_MEMORY;
    // Only the codebook is released here; the payload buffer stays with the caller. Clearing the
    // pointer makes a second call harmless.
    if (ms->codebook)
        GPMF_FreeCodebook(ms->codebook);
    ms->codebook = nullptr;
    return GPMF_OK;
}

// ---- accessors ------------------------------------------------------------------

namespace {

bool compressed_inner(const GpmfCursor *ms, EntryHeader *inner)
{
    const EntryHeader h = header_at(ms, ms->pos);
    if (h.type != GPMF_TYPE_COMPRESSED)
        return false;
    // A compressed entry without room for its inner header still returns true, with an error type
    // and zero sizes. Otherwise the caller would fall back to the outer header and take compressed
    // bytes for plain samples.
    if (uint64_t{ms->pos} + 2 >= ms->buffer_size_longs || h.data_longs() < 1) {
        *inner = EntryHeader{0, GPMF_TYPE_ERROR, 0, 0};
        return true;
    }
    // The inner header has the layout of an entry's type word.
    const uint8_t *p = bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
    *inner = EntryHeader{0, p[0], p[1], load_be16(p + 2)};
    return true;
}

// The header that describes the samples at the cursor: the inner one of a
// compressed entry, else the entry's own. False when the cursor is outside
// the buffer.
bool sample_header(const GpmfCursor *ms, EntryHeader *out)
{
    if (!header_in_buffer(ms, ms ? ms->pos : 0))
        return false;
    if (!compressed_inner(ms, out))
        *out = header_at(ms, ms->pos);
    return true;
}

} // namespace

uint32_t GPMF_Key(const GpmfCursor *ms)
{
    if (!header_in_buffer(ms, ms ? ms->pos : 0))
        return 0;
    return header_at(ms, ms->pos).key;
}

GpmfSampleType GPMF_Type(const GpmfCursor *ms)
{
    EntryHeader h;
    return sample_header(ms, &h) ? static_cast<GpmfSampleType>(h.type) : GPMF_TYPE_ERROR;
}

uint32_t GPMF_StructSize(const GpmfCursor *ms)
{
    EntryHeader h;
    return sample_header(ms, &h) ? h.struct_size : 0;
}

uint32_t GPMF_Repeat(const GpmfCursor *ms)
{
    EntryHeader h;
    return sample_header(ms, &h) ? h.repeat : 0;
}

uint32_t GPMF_RawDataSize(const GpmfCursor *ms)
{
    if (!header_in_buffer(ms, ms ? ms->pos : 0))
        return 0;
    const EntryHeader h = header_at(ms, ms->pos);
    // This is the stored size, taken from the entry's own header even when it is compressed. It is
    // 0 when the entry overruns its level or the buffer.
    if (!entry_in_buffer(ms, ms->pos, h) || uint64_t{h.data_longs()} + 2 > remaining_longs(ms))
        return 0;
    return h.data_bytes();
}

uint32_t GPMF_FormattedDataSize(const GpmfCursor *ms)
{
    EntryHeader h;
    // For a compressed entry this comes from the inner header and describes the unpacked samples,
    // so it can differ from GPMF_RawDataSize.
    return sample_header(ms, &h) ? h.data_bytes() : 0;
}

uint32_t GPMF_NestLevel(const GpmfCursor *ms)
{
    return ms ? ms->nest_level : 0;
}

uint32_t GPMF_DeviceID(const GpmfCursor *ms)
{
    return ms ? ms->device_id : 0;
}

GpmfStatus GPMF_DeviceName(const GpmfCursor *ms, char *name, uint32_t capacity)
{
    if (!ms || !name)
        return GPMF_ERROR_MEMORY;
    const size_t len = strnlen(ms->device_name, sizeof(ms->device_name) - 1);
    // Room for the terminator is required: a name of 5 characters needs a capacity of 6. When it
    // doesn't fit, nothing is written.
    if (len >= capacity)
        return GPMF_ERROR_MEMORY;
    std::memcpy(name, ms->device_name, len);
    name[len] = 0;
    return GPMF_OK;
}

void *GPMF_RawData(const GpmfCursor *ms)
{
    if (!header_in_buffer(ms, ms ? ms->pos : 0))
        return nullptr;
    // Points into the payload itself, so writes change it and the data keeps its stored byte
    // order. Only the header has been checked here; GPMF_RawDataSize tells how much may be read.
    return mutable_bytes_of(ms) + (uint64_t{ms->pos} + 2) * 4;
}
