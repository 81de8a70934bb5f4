// MP4 sample index of the telemetry track: one walk over the boxes.
#include "trakkor/GPMF_mp4reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "trakkor/GPMF_parser.h"


namespace {

// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr int64_t kMp4EpochToUnix = 2082844800;
// Box levels 1 to 19 can be open at once.
constexpr int kLevels = 20;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t be64(const uint8_t *p)
{
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

// The fourth character: a letter of either case, a digit or a space; each of
// the first three: an upper-case letter, a digit, a space or any byte of 97
// or more (lower-case letters and the bytes of "©xyz"-style tags).
bool valid_box_type(uint32_t type)
{
    auto first = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c >= 97; };
    auto last = [](uint8_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    };
    return first(uint8_t(type >> 24)) && first(uint8_t(type >> 16)) && first(uint8_t(type >> 8)) &&
           last(uint8_t(type));
}

// Lists the boxes that walk_boxes enters when it looks for sample tables. For these it uses up the
// header alone and reads the content as further boxes; a box type left out here is read as one
// unit or skipped whole.
bool is_container(uint32_t type)
{
    switch (type) {
    case MP4_FourCC("moov"): case MP4_FourCC("trak"): case MP4_FourCC("mdia"):
    case MP4_FourCC("minf"): case MP4_FourCC("gmin"): case MP4_FourCC("dinf"):
    case MP4_FourCC("alis"): case MP4_FourCC("stbl"): case MP4_FourCC("udta"):
        return true;
    default:
        return false;
    }
}

// Accepts regular files alone, because the walk relies on a fixed size and on seeking, which a
// pipe or a directory does not offer.
bool file_size_of(const char *path, uint64_t *size)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    *size = uint64_t(st.st_size);
    return true;
}

// Returns an index with an open file and a known size, or null with nothing left allocated. The
// caller owns the result and releases it through CloseSource.
Mp4SampleIndex *open_index_file(const char *path)
{
    uint64_t size = 0;
    if (!file_size_of(path, &size) || size < 64)
        return nullptr;
    auto *index = new (std::nothrow) Mp4SampleIndex;
    if (!index)
        return nullptr;
    index->file_size = size;
    index->file = std::fopen(path, "rb");
    if (!index->file) {
        delete index;
        return nullptr;
    }
    return index;
}

// The walk over the boxes of one file.
class BoxWalk {
public:
    // Both end and fail stop the walk, with different outcomes: after end, walk_boxes still
    // succeeds if sizes and offsets were already found, while fail rejects the file outright.
    enum class Step { go_on, end, fail };

    explicit BoxWalk(Mp4SampleIndex &ix) : ix_(ix) {}

    // Reads up to n bytes; the position counts what was read.
    size_t read(void *dst, size_t n)
    {
        const size_t got = std::fread(dst, 1, n, ix_.file);
        ix_.file_position += got;
        return got;
    }

    // Reads a fixed part of a box's content: nothing at all ends the walk,
    // part of it is a failure (the file is shorter than its boxes say).
    Step read_fields(void *dst, size_t n)
    {
        const size_t got = read(dst, n);
        if (got == n)
            return Step::go_on;
        return got == 0 ? Step::end : Step::fail;
    }

    // Skips forwards; past the end of the file only the position moves, so
    // that the walk ends at the next header.
    void skip(uint64_t n)
    {
        if (n == 0)
            return;
        // A skip that lands exactly on the end of the file also takes the else branch. The stream
        // is not moved then, which does no harm to the walk, since read_box_header tests
        // file_position before it reads.
        if (ix_.file_position < ix_.file_size && n < ix_.file_size - ix_.file_position &&
            n <= uint64_t(std::numeric_limits<off_t>::max()) && fseeko(ix_.file, off_t(n), SEEK_CUR) == 0)
            ix_.file_position += n;
        else
            ix_.file_position = ix_.file_size;
    }

    // True when n more bytes lie inside the file from the current position.
    bool in_file(uint64_t n) const
    {
        // The first comparison keeps the subtraction from wrapping, and no sum is formed that a
        // huge n could overflow.
        return ix_.file_position <= ix_.file_size && n <= ix_.file_size - ix_.file_position;
    }

    // Level bookkeeping: every open level loses `bytes`; a level with less
    // than 9 bytes left is closed together with every level inside it.
    void consume(uint64_t bytes)
    {
        // The subtraction stops at 0, so a child box that claims more than its parent has left
        // closes the parent instead of wrapping its count.
        for (int l = 1; l <= level_; ++l)
            remaining_[l] = remaining_[l] > bytes ? remaining_[l] - bytes : 0;
        // Goes from the outermost level inwards, so the first exhausted level decides how many
        // stay open. A 108-byte container has 100 bytes left after its header; a single 100-byte
        // child then brings both levels to 0, and level_ drops back to 0.
        for (int l = 1; l <= level_; ++l) {
            if (remaining_[l] < 9) {
                for (int k = l; k <= level_; ++k)
                    remaining_[k] = 0;
                level_ = l - 1;
                break;
            }
        }
    }

    int level() const { return level_; }
    // Has no bounds check of its own: walk_boxes must first make sure that level() + 1 is below
    // kLevels. Slot 0 of remaining_ is not used.
    void push(uint64_t box_bytes) { remaining_[++level_] = box_bytes; }

private:
    Mp4SampleIndex &ix_;
    uint64_t remaining_[kLevels + 1] = {};
    int level_ = 0;
};

using Step = BoxWalk::Step;

// Reads n table rows of `row` bytes each into `out` as big-endian words.
Step read_rows(BoxWalk &walk, uint64_t n, size_t row, std::vector<uint8_t> &out)
{
    // Comes before the resize so that a false row count cannot ask for more memory than the file
    // has bytes. The product cannot overflow, as callers pass a 32-bit count and rows of at most
    // 12 bytes.
    if (!walk.in_file(n * row))
        return Step::fail;
    try {
        out.resize(size_t(n * row));
    } catch (const std::bad_alloc &) {
        return Step::fail;
    }
    if (out.empty())
        return Step::go_on;
    // A short read here is a failure and not an end, because the table was just found to lie
    // inside the file.
    return walk.read(out.data(), out.size()) == out.size() ? Step::go_on : Step::fail;
}

// Builds the payload offsets from the chunk offsets.
bool build_offsets(Mp4SampleIndex &ix, const std::vector<uint64_t> &chunks)
{
    // Works from sample_sizes, sample_size_count and sample_to_chunk as they stand at this point
    // of the walk, so it depends on stsz and stsc having been read before the chunk offsets. The
    // result is one file offset for each payload.
    const uint64_t n = chunks.size();
    try {
        if (ix.sample_to_chunk.empty() || n == ix.sample_size_count) {
            // Every chunk holds one payload.
            ix.sample_offsets = chunks;
            ix.payload_count = uint32_t(n);
        } else {
            const uint32_t count = ix.sample_size_count;
            ix.sample_offsets.assign(count, 0);
            ix.payload_count = count;
            // Samples within a chunk lie back to back, so an offset is the previous offset plus
            // the previous size. It needs s of at least 1.
            auto follow = [&](uint32_t s) {
                const uint64_t prev = ix.sample_offsets[s - 1];
                const uint64_t size = ix.sample_sizes[s - 1];
                // An offset that cannot be represented is never readable.
                return prev > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                          : prev + size;
            };
            uint64_t chunk = 0;
            uint32_t in_chunk = 1;
            size_t entry = 0;
            if (count > 0)
                ix.sample_offsets[0] = chunks[0];
            // With 2 samples per chunk, chunks at 1000 and 5000 and sizes 100, 120 and 90, sample
            // 1 follows sample 0 at 1100. Then in_chunk is 2, the chunk is full, and sample 2
            // starts the next chunk at 5000.
            for (uint32_t s = 1; s < count; ++s) {
                if (in_chunk >= ix.sample_to_chunk[entry].samples_per_chunk) {
                    ++chunk;
                    // If the map needs more chunks than the file lists, the remaining samples are
                    // placed directly behind one another.
                    ix.sample_offsets[s] = chunk < n ? chunks[chunk] : follow(s);
                    in_chunk = 1;
                    // first_chunk counts from 1 and chunk from 0, hence the + 1. An entry holds
                    // until the chunk named by the next entry begins, so the entries must be in
                    // ascending order of first_chunk.
                    if (entry + 1 < ix.sample_to_chunk.size() &&
                        uint64_t(ix.sample_to_chunk[entry + 1].first_chunk) == chunk + 1)
                        ++entry;
                } else {
                    ix.sample_offsets[s] = follow(s);
                    ++in_chunk;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    ix.have_offsets = true;
    // The map has served its purpose once the offsets exist. Emptying it also keeps it from being
    // applied to the chunk offsets of a later track.
    ix.sample_to_chunk.clear();
    ix.sample_to_chunk.shrink_to_fit();
    ix.sample_to_chunk_count = 0;
    return true;
}

// Reads the fixed fields of one box that is not a container. `content` is
// the number of bytes after the header; `used` counts what was read of it.
class BoxReader {
public:
    BoxReader(BoxWalk &walk, uint64_t content) : walk_(walk), content_(content) {}

    // The next n bytes of the box (a box too short for its own fields is
    // damaged and fails the open).
    Step fields(uint8_t *dst, size_t n)
    {
        // used_ never exceeds content_ as long as callers of mark_read compare their byte count
        // with left() first; otherwise this subtraction would wrap.
        if (content_ - used_ < n)
            return Step::fail;
        used_ += n;
        return walk_.read_fields(dst, n);
    }
    uint64_t left() const { return content_ - used_; }
    uint64_t used() const { return used_; }
    BoxWalk &walk() { return walk_; }
    // For rows that read_rows took directly from the walk. Without this call walk_boxes would skip
    // those bytes a second time and lose its place in the file.
    void mark_read(uint64_t n) { used_ += n; }

private:
    BoxWalk &walk_;
    uint64_t content_;
    uint64_t used_ = 0;
};

// A header's 32- or 64-bit time fields by its version byte.
struct HeaderTimes {
    uint64_t creation;
    uint32_t time_scale;
    uint64_t duration;
};

// Leaves t filled from either layout. Version 1 has 64-bit times, so the time scale is at byte 20
// and the duration at 24; otherwise the fields are 32 bits wide and are found at 12 and 16. The
// modification time between them is read but not kept.
Step read_header_times(BoxReader &r, HeaderTimes &t, bool media_header)
{
    uint8_t b[36];
    Step st = r.fields(b, 4);
    if (st != Step::go_on)
        return st;
    if (b[0] == 1) {
        if ((st = r.fields(b + 4, 28)) != Step::go_on)
            return st;
        t = {be64(b + 4), be32(b + 20), be64(b + 24)};
    } else {
        if ((st = r.fields(b + 4, 16)) != Step::go_on)
            return st;
        t = {be32(b + 4), be32(b + 12), be32(b + 16)};
    }
    // b can be reused because t already holds the values.
    if (media_header) // language and quality
        st = r.fields(b, 4);
    return st;
}

// Times before 1970 come out negative: 0 gives -2082844800, and 2082844801 gives 1. Values too
// large for the signed result are held at its maximum.
int64_t unix_time_from_mp4(uint64_t mp4_seconds)
{
    if (mp4_seconds >= uint64_t(kMp4EpochToUnix))
        return int64_t(std::min<uint64_t>(mp4_seconds - uint64_t(kMp4EpochToUnix),
                                          uint64_t(std::numeric_limits<int64_t>::max())));
    return -int64_t(uint64_t(kMp4EpochToUnix) - mp4_seconds);
}

// Called by read_box for a track whose handler is the wanted one. In each table a row count too
// large for the box makes the table count as absent: the function returns go_on and walk_boxes
// skips the rest of the box. A table that fits but cannot be read or stored fails the open.
Step read_sample_table(BoxReader &r, Mp4SampleIndex &ix, uint32_t type, uint32_t &track_type,
                       uint32_t want_format)
{
    uint8_t b[16];
    Step st;
    std::vector<uint8_t> rows;
    switch (type) {
    case MP4_FourCC("stsd"):
        if ((st = r.fields(b, 16)) != Step::go_on)
            return st;
        // Offset 12 is the format of the first sample description, after the version, the entry
        // count and the entry's size. With track_type cleared, read_box passes over this track's
        // tables until another hdlr sets it.
        if (be32(b + 12) != want_format)
            track_type = 0; // another kind of data: the rest of this track is skipped
        return Step::go_on;

    case MP4_FourCC("stts"): {
        if ((st = r.fields(b, 8)) != Step::go_on)
            return st;
        const uint64_t n = be32(b + 4);
        if (n * 8 > r.left())
            return Step::go_on;
        // The time scale comes from mdhd, so that box has to come before this one. The check also
        // protects the divisions below from a zero divisor.
        if (ix.media_time_scale == 0)
            return Step::fail; // no time base for the samples
        ix.track_time_scale = ix.media_time_scale;
        ix.track_media_duration = ix.media_duration;
        if ((st = read_rows(r.walk(), n, 8, rows)) != Step::go_on)
            return st;
        r.mark_read(n * 8);
        double duration = 0;
        uint64_t total = 0;
        // Each row is a sample count and a duration in ticks. At 1000 ticks per second, rows of 10
        // times 1001 and 1 times 990 add up to 11 seconds for 11 samples, so sample_duration
        // becomes the mean of 1000 ticks. The products are formed as doubles because two 32-bit
        // factors can exceed 32 bits.
        for (uint64_t e = 0; e < n; ++e) {
            const uint32_t c = be32(&rows[e * 8]), d = be32(&rows[e * 8 + 4]);
            duration += double(c) * double(d) / double(ix.track_time_scale);
            total += c;
        }
        ix.track_duration = duration;
        // With no samples the mean is 0, which GetPayloadTime and GetPayloadRationalTime treat as
        // having no timing.
        ix.sample_duration = total ? duration * double(ix.track_time_scale) / double(total) : 0;
        return Step::go_on;
    }

    case MP4_FourCC("stsc"): {
        if ((st = r.fields(b, 8)) != Step::go_on)
            return st;
        const uint64_t n = be32(b + 4);
        if (n * 12 > r.left())
            return Step::go_on;
        if (n == 0)
            return Step::fail;
        if ((st = read_rows(r.walk(), n, 12, rows)) != Step::go_on)
            return st;
        r.mark_read(n * 12);
        try {
            ix.sample_to_chunk.resize(n);
        } catch (const std::bad_alloc &) {
            return Step::fail;
        }
        // Each 12-byte row holds the first chunk it applies to, the samples per chunk and the
        // sample description index.
        for (uint64_t e = 0; e < n; ++e)
            ix.sample_to_chunk[e] = {be32(&rows[e * 12]), be32(&rows[e * 12 + 4]), be32(&rows[e * 12 + 8])};
        ix.sample_to_chunk_count = uint32_t(n);
        return Step::go_on;
    }

    case MP4_FourCC("stsz"): {
        if ((st = r.fields(b, 12)) != Step::go_on)
            return st;
        const uint32_t uniform = be32(b + 4);
        const uint64_t n = be32(b + 8);
        // A non-zero uniform size means that no rows follow, so the length test applies to the
        // table form alone.
        if (uniform == 0 && n * 4 > r.left())
            return Step::go_on;
        if (n == 0)
            return Step::fail;
        if (uniform != 0) {
            // No table follows; every sample is uniform bytes of the file.
            if (n * uniform > ix.file_size)
                return Step::fail;
            // The test above also bounds n by the file size, since uniform is at least 1 here.
            try {
                ix.sample_sizes.assign(n, uniform);
            } catch (const std::bad_alloc &) {
                return Step::fail;
            }
        } else {
            if ((st = read_rows(r.walk(), n, 4, rows)) != Step::go_on)
                return st;
            r.mark_read(n * 4);
            try {
                ix.sample_sizes.resize(n);
            } catch (const std::bad_alloc &) {
                return Step::fail;
            }
            for (uint64_t e = 0; e < n; ++e)
                ix.sample_sizes[e] = be32(&rows[e * 4]);
        }
        ix.sample_size_count = uint32_t(n);
        ix.have_sizes = true;
        return Step::go_on;
    }

    case MP4_FourCC("stco"):
    case MP4_FourCC("co64"): {
        // The two box types differ just in the width of their offsets; both end up as 64-bit
        // values, so build_offsets needs no second version.
        const size_t width = type == MP4_FourCC("co64") ? 8 : 4;
        if ((st = r.fields(b, 8)) != Step::go_on)
            return st;
        const uint64_t n = be32(b + 4);
        if (n == 0)
            return Step::fail;
        if (n * width > r.left())
            return Step::go_on;
        if ((st = read_rows(r.walk(), n, width, rows)) != Step::go_on)
            return st;
        r.mark_read(n * width);
        std::vector<uint64_t> chunks;
        try {
            chunks.resize(n);
        } catch (const std::bad_alloc &) {
            return Step::fail;
        }
        for (uint64_t e = 0; e < n; ++e)
            chunks[e] = width == 8 ? be64(&rows[e * 8]) : be32(&rows[e * 4]);
        return build_offsets(ix, chunks) ? Step::go_on : Step::fail;
    }
    default:
        return Step::go_on;
    }
}

// Reads what the index needs from one box that is not a container.
Step read_box(BoxReader &r, Mp4SampleIndex &ix, uint32_t type, uint32_t &track_type, uint32_t want_handler,
              uint32_t want_format)
{
    uint8_t b[12];
    Step st;
    HeaderTimes t{};
    switch (type) {
    case MP4_FourCC("mvhd"):
        if ((st = read_header_times(r, t, false)) != Step::go_on)
            return st;
        ix.movie_time_scale = t.time_scale;
        ix.movie_duration = t.duration;
        return Step::go_on;
    case MP4_FourCC("mdhd"):
        if ((st = read_header_times(r, t, true)) != Step::go_on)
            return st;
        ix.creation_time = unix_time_from_mp4(t.creation);
        ix.media_time_scale = t.time_scale;
        ix.media_duration = t.duration;
        // Keeps the duration of the first track that yields a non-zero one, rounded to float
        // precision; later tracks do not replace it.
        if (ix.first_media_duration == 0 && t.time_scale != 0)
            ix.first_media_duration = double(float(double(t.duration) / double(t.time_scale)));
        return Step::go_on;
    case MP4_FourCC("hdlr"):
        if ((st = r.fields(b, 12)) != Step::go_on)
            return st;
        // A track can hold a second hdlr that describes how its data is referenced, with type alis
        // or url. Letting it through would overwrite the media type from the first one, and the
        // track's tables would be ignored.
        if (be32(b + 8) != MP4_FourCC("alis") && be32(b + 8) != MP4_FourCC("url "))
            track_type = be32(b + 8);
        return Step::go_on;
    case MP4_FourCC("stsd"):
    case MP4_FourCC("stts"):
    case MP4_FourCC("stsc"):
    case MP4_FourCC("stsz"):
    case MP4_FourCC("stco"):
    case MP4_FourCC("co64"):
        // hdlr must have been seen before the tables of its track. Tables of other tracks are left
        // unread and skipped by the caller.
        if (track_type != want_handler)
            return Step::go_on;
        return read_sample_table(r, ix, type, track_type, want_format);
    default:
        return Step::go_on;
    }
}

// Reads the next box header. `box` becomes the box size that counts the
// header as 8 bytes (a 64-bit size loses its extra 8), `header` the bytes
// the header really took.
Step read_box_header(BoxWalk &walk, Mp4SampleIndex &ix, uint32_t &type, uint64_t &box, uint64_t &header)
{
    if (ix.file_position >= ix.file_size)
        return Step::end;
    uint8_t h[8];
    if (walk.read(h, 8) < 8 || ix.file_position >= ix.file_size)
        return Step::end;
    type = be32(h + 4);
    if (!valid_box_type(type))
        return Step::fail;
    box = be32(h);
    header = 8;
    // A size of 1 announces a 64-bit size after the type. For a large size of 1000, box becomes
    // 992 and header 16; walk_boxes then gets 992 - 8 = 984 content bytes, which is 1000 less the
    // real header.
    if (box == 1) {
        if (walk.read(h, 8) < 8)
            return Step::end;
        const uint64_t large = be64(h);
        if (large < 16)
            return Step::end;
        box = large - 8;
        header = 16;
    }
    // A size of 0 or one smaller than the header ends the walk, because there would be no next box
    // to step to.
    return box < 8 ? Step::end : Step::go_on;
}

enum class WalkMode { sample_tables, udta_record };

// The walk of OpenMP4Source and OpenMP4SourceUDTA.
bool walk_boxes(Mp4SampleIndex &ix, WalkMode mode, uint32_t want_handler, uint32_t want_format)
{
    BoxWalk walk(ix);
    uint32_t track_type = 0;
    for (;;) {
        uint32_t type = 0;
        uint64_t box = 0, header = 0;
        Step st = read_box_header(walk, ix, type, box, header);
        if (st == Step::fail)
            return false;
        // Stopping at the level limit is treated like the end of the file: what has been gathered
        // so far decides the result.
        if (st == Step::end || walk.level() + 1 >= kLevels)
            break;
        const uint64_t real_size = box + (header - 8);
        walk.push(real_size);

        const bool enter = mode == WalkMode::sample_tables
                               ? is_container(type)
                               : (type == MP4_FourCC("moov") || type == MP4_FourCC("udta"));
        if (enter) {
            // Just the header is used up here, as the content is charged box by box while the
            // children are read.
            walk.consume(header);
            continue;
        }
        const uint64_t content = box - 8;
        if (mode == WalkMode::udta_record && type == MP4_FourCC("GPMF")) {
            // Payload sizes are kept in 32 bits, and an empty record would give no payload to
            // read.
            if (content == 0 || content > std::numeric_limits<uint32_t>::max())
                return false;
            try {
                ix.sample_sizes.assign(1, uint32_t(content));
                ix.sample_offsets.assign(1, ix.file_position);
            } catch (const std::bad_alloc &) {
                return false;
            }
            // The whole record is presented as one payload that lasts one second, so the payload
            // and time functions work without a special case.
            ix.sample_size_count = ix.payload_count = 1;
            ix.have_sizes = ix.have_offsets = true;
            ix.track_duration = 1.0;
            ix.track_time_scale = 1;
            ix.sample_duration = 1.0;
            return true;
        }
        BoxReader r(walk, content);
        if (mode == WalkMode::sample_tables) {
            st = read_box(r, ix, type, track_type, want_handler, want_format);
            if (st == Step::fail)
                return false;
            if (st == Step::end)
                break;
        }
        // Skips what read_box did not read. The next line then takes the whole box from the
        // levels, its own included, which closes the level pushed above.
        walk.skip(r.left());
        walk.consume(real_size);
    }
    return ix.have_sizes && ix.have_offsets;
}

} // namespace

Mp4SampleIndex *OpenMP4Source(const char *path, uint32_t handler_type, uint32_t format)
{
    Mp4SampleIndex *index = open_index_file(path);
    if (!index)
        return nullptr;
    if (!walk_boxes(*index, WalkMode::sample_tables, handler_type, format)) {
        CloseSource(index);
        return nullptr;
    }
    return index;
}

Mp4SampleIndex *OpenMP4SourceUDTA(const char *path)
{
    Mp4SampleIndex *index = open_index_file(path);
    if (!index)
        return nullptr;
    if (!walk_boxes(*index, WalkMode::udta_record, 0, 0)) {
        CloseSource(index);
        return nullptr;
    }
    return index;
}

void CloseSource(Mp4SampleIndex *index)
{
    if (!index)
        return;
    if (index->file)
        std::fclose(index->file);
    delete index;
}

uint32_t GetNumberPayloads(const Mp4SampleIndex *index)
{
    return index ? index->payload_count : 0;
}

uint32_t GetPayloadSize(const Mp4SampleIndex *index, uint32_t i)
{
    if (!index || !index->have_sizes || i >= index->sample_size_count || i >= index->sample_sizes.size())
        return 0;
    return index->sample_sizes[i];
}

// Takes over buffer in every case: it is either resized and returned or freed, with null returned.
// Callers must drop the old pointer and use the returned one. A null buffer is fine for a first
// call.
uint32_t *GetPayload(Mp4SampleIndex *index, uint32_t *buffer, uint32_t i)
{
    const uint32_t size = GetPayloadSize(index, i);
    if (!index || i >= index->payload_count || i >= index->sample_offsets.size() || !index->file || size == 0) {
        FreePayload(buffer);
        return nullptr;
    }
    const uint64_t offset = index->sample_offsets[i];
    // The payload must end strictly before the end of the file.
    if (size >= index->file_size || offset >= index->file_size - size ||
        offset > uint64_t(std::numeric_limits<off_t>::max())) {
        FreePayload(buffer);
        return nullptr;
    }
    const size_t words = (size_t(size) + 3) / 4;
    auto *grown = static_cast<uint32_t *>(std::realloc(buffer, words * 4));
    // realloc leaves the old block allocated when it fails, so it has to be freed here.
    if (!grown) {
        FreePayload(buffer);
        return nullptr;
    }
    buffer = grown;
    // Clears the last word before the read so that padding bytes are 0. A 5-byte payload takes 2
    // words, and its 3 spare bytes would otherwise be undefined.
    buffer[words - 1] = 0;
    if (fseeko(index->file, off_t(offset), SEEK_SET) != 0 || std::fread(buffer, 1, size, index->file) != size) {
        FreePayload(buffer);
        index->file_position = index->file_size; // unknown after a failed read
        return nullptr;
    }
    // Keeps the recorded position equal to the stream's, because a later LongSeek calculates from
    // it.
    index->file_position = offset + size;
    return buffer;
}

void FreePayload(uint32_t *buffer)
{
    std::free(buffer);
}

// Returns 0 on success and 1 on failure, when the outputs stay untouched. Times are built from the
// mean sample duration and not from the individual table rows, and i is not compared with the
// payload count. The creation time is added, so results are not relative to the start of the
// recording.
uint32_t GetPayloadTime(const Mp4SampleIndex *index, uint32_t i, double *start, double *end)
{
    if (!index || !index->have_offsets || index->sample_duration == 0 || index->track_time_scale == 0 || !start ||
        !end)
        return 1;
    const double scale = double(index->track_time_scale);
    const double creation = double(index->creation_time);
    *start = double(i) * index->sample_duration / scale + creation;
    *end = double(uint64_t(i) + 1) * index->sample_duration / scale + creation;
    return 0;
}

namespace {
// Converting a double outside the int32_t range is undefined in C++, so the value is limited
// first. The negated comparisons also catch NaN, which gives the minimum.
int32_t ticks_of(double v)
{
    if (!(v > double(std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    if (!(v < double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}
} // namespace

// Gives the same mean-based span as GetPayloadTime, but in ticks and without the creation time.
uint32_t GetPayloadRationalTime(const Mp4SampleIndex *index, uint32_t i, int32_t *start_ticks, int32_t *end_ticks,
                                uint32_t *time_scale)
{
    if (!index || !index->have_offsets || index->sample_duration == 0 || index->track_time_scale == 0 ||
        !start_ticks || !end_ticks || !time_scale)
        return 1;
    *start_ticks = ticks_of(double(i) * index->sample_duration);
    *end_ticks = ticks_of(double(uint64_t(i) + 1) * index->sample_duration);
    *time_scale = index->track_time_scale;
    return 0;
}

float GetDuration(const Mp4SampleIndex *index)
{
    return index ? float(index->track_duration) : 0.0f;
}

void LongSeek(Mp4SampleIndex *index, uint64_t bytes)
{
    if (!index || !index->file || bytes == 0)
        return;
    // A temporary walk is enough, since skip changes the index it refers to and not the levels.
    // GetPayload seeks from the start of the file, so its results do not depend on this move.
    BoxWalk(*index).skip(bytes);
}

namespace {

// What one payload says about the stream `key`.
struct StreamInPayload {
    bool found = false;
    uint32_t samples = 0;       // samples of the key in this payload
    bool have_total = false;    // "TSMP": samples of the stream so far, this payload included
    uint64_t total = 0;
    bool have_stamp = false;    // "STMP": microseconds of the payload's first sample
    uint64_t stamp = 0;
    double offset = 0;          // "TIMO": seconds to add to the payload times
};

// Returns 0 both for a stored zero and for a value that cannot be read.
uint64_t first_unsigned(GpmfCursor *cursor)
{
    uint64_t v[2] = {0, 0};
    const uint32_t repeat = GPMF_Repeat(cursor);
    const uint32_t elements = GPMF_ElementsInStruct(cursor);
    // The local arrays have room for two elements, so larger entries are refused.
    if (repeat == 0 || elements == 0 || uint64_t(repeat) * elements > 2)
        return 0;
    const GpmfSampleType type = GPMF_Type(cursor);
    // 64-bit values are read unscaled, because the path below returns 32 bits and would lose the
    // upper half.
    if (type == GPMF_TYPE_UNSIGNED_64BIT_INT || type == GPMF_TYPE_SIGNED_64BIT_INT) {
        if (GPMF_FormattedData(cursor, v, sizeof v, 0, 1) != GPMF_OK)
            return 0;
        return v[0];
    }
    uint32_t w[2] = {0, 0};
    if (GPMF_ScaledData(cursor, w, sizeof w, 0, 1, GPMF_TYPE_UNSIGNED_LONG) != GPMF_OK)
        return 0;
    return w[0];
}

// Finds the key and then searches backwards on its level for the entries that describe it. Each
// search starts from a fresh copy of the cursor, as a search may move the one it is given.
StreamInPayload inspect(uint32_t *buffer, uint32_t size, uint32_t key)
{
    StreamInPayload s;
    GpmfCursor cursor;
    if (GPMF_Init(&cursor, buffer, size) != GPMF_OK ||
        GPMF_FindNext(&cursor, key, GPMF_RECURSE_LEVELS_AND_TOLERANT) != GPMF_OK)
        return s;
    s.found = true;
    s.samples = GPMF_PayloadSampleCount(&cursor);
    GpmfCursor probe = cursor;
    if (GPMF_FindPrev(&probe, GPMF_MakeKey("TSMP"), GPMF_CURRENT_LEVEL) == GPMF_OK) {
        s.have_total = true;
        s.total = first_unsigned(&probe);
    }
    probe = cursor;
    if (GPMF_FindPrev(&probe, GPMF_MakeKey("STMP"), GPMF_CURRENT_LEVEL) == GPMF_OK) {
        s.have_stamp = true;
        s.stamp = first_unsigned(&probe);
    }
    probe = cursor;
    if (GPMF_FindPrev(&probe, GPMF_MakeKey("TIMO"), GPMF_CURRENT_LEVEL) == GPMF_OK) {
        float timo = 0;
        // A NaN or infinite offset would spoil the first and last times, so it is ignored and the
        // offset stays 0.
        if (GPMF_ScaledData(&probe, &timo, sizeof timo, 0, 1, GPMF_TYPE_FLOAT) == GPMF_OK && std::isfinite(timo))
            s.offset = timo;
    }
    GPMF_Free(&cursor);
    return s;
}

} // namespace

// Finds the first and last payload that hold the key, then divides the samples between their
// starts by the time between their starts. Returns 0 and leaves both time outputs unset if there
// is no index or no payload has the key.
double GetGPMFSampleRate(Mp4SampleIndex *index, uint32_t key, uint32_t flags, double *first_time,
                         double *last_time)
{
    if (!index)
        return 0;
    const uint32_t count = GetNumberPayloads(index);
    std::unique_ptr<uint32_t, PayloadFreer> buffer;
    auto look = [&](uint32_t i, StreamInPayload &s, double &t0, double &t1) {
        // release hands the old block to GetPayload, which resizes or frees it, so one buffer
        // serves all payloads and is never freed twice.
        buffer.reset(GetPayload(index, buffer.release(), i));
        if (!buffer || GetPayloadTime(index, i, &t0, &t1) != 0)
            return false;
        s = inspect(buffer.get(), GetPayloadSize(index, i), key);
        return s.found;
    };
    StreamInPayload first, last;
    double f0 = 0, f1 = 0, l0 = 0, l1 = 0;
    uint32_t fi = count, li = count;
    for (uint32_t i = 0; i < count; ++i)
        if (look(i, first, f0, f1)) {
            fi = i;
            break;
        }
    if (fi == count)
        return 0;
    // Runs from the last payload down to fi itself, so with a single matching payload li ends up
    // equal to fi.
    for (uint32_t i = count; i-- > fi;)
        if (look(i, last, l0, l1)) {
            li = i;
            break;
        }
    // Samples from the first sample of the first payload to the first sample
    // of the last one, and the time between them.
    uint64_t samples = 0;
    // The totals include their own payload, so its samples are taken off to get the count before
    // it. With a first total of 200 for 200 samples and a last total of 2000 for 190, the result
    // is 1810 - 0 = 1810. The comparisons keep the unsigned subtractions from wrapping.
    if (first.have_total && last.have_total && last.total >= last.samples && first.total >= first.samples &&
        last.total - last.samples >= first.total - first.samples) {
        samples = (last.total - last.samples) - (first.total - first.samples);
    } else {
        // Without usable totals the payloads are counted one by one. The last is left out because
        // the time span ends where it begins.
        for (uint32_t i = fi; i < li; ++i) {
            StreamInPayload s;
            double a, b;
            if (look(i, s, a, b))
                samples += s.samples;
        }
    }
    double span = l0 - f0;
    // Flag bit 0: the payload times only, even when time stamps exist.
    if (!(flags & 1) && first.have_stamp && last.have_stamp && last.stamp > first.stamp)
        span = double(last.stamp - first.stamp) / 1e6;
    double rate = 0;
    if (li == fi || samples == 0 || !(span > 0))
        rate = (f1 - f0) > 0 ? double(first.samples) / (f1 - f0) : 0; // one payload: its own span
    else
        rate = double(samples) / span;
    if (first_time)
        *first_time = f0 + first.offset;
    // The last sample lies one interval short of a full payload: at 200 samples per second, 200
    // samples place it 199 / 200 = 0.995 seconds after l0. Without a rate the end of the payload
    // is used.
    if (last_time)
        *last_time = rate > 0 ? l0 + last.offset + double(last.samples ? last.samples - 1 : 0) / rate
                              : l1 + last.offset;
    return rate;
}
