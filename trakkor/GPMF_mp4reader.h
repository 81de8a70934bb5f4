// MP4 (ISO base media) sample index of one telemetry track: the walk over the
// boxes of a chapter file, the size and file offset of every sample, the
// track's time scale and the recording's creation time. Payloads are read
// by number on demand; the file stays open while the index lives.
//
// Every field of the file is untrusted: table sizes are checked against the
// box that holds them and against the file, arithmetic on counts and times
// is done in 64 bits, and short reads are failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// A FourCC as the big-endian value of its four bytes ("moov" = 0x6d6f6f76),
// the form in which box types and handler types are read from the file.
constexpr uint32_t MP4_FourCC(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// One row of the sample-to-chunk table ("stsc").
struct SampleToChunk {
    uint32_t first_chunk;       // 1-based
    uint32_t samples_per_chunk;
    uint32_t sample_description_index;
};

struct Mp4SampleIndex {
    std::vector<uint32_t> sample_sizes;    // "stsz", one per sample
    bool have_sizes = false;
    uint32_t sample_size_count = 0;
    std::vector<uint64_t> sample_offsets;  // absolute file offsets, one per payload
    bool have_offsets = false;
    std::vector<SampleToChunk> sample_to_chunk; // released once the offsets are built
    uint32_t sample_to_chunk_count = 0;
    uint32_t payload_count = 0;

    double first_media_duration = 0;  // seconds, from the first "mdhd"
    double track_duration = 0;        // seconds, sum over the "stts" entries
    int64_t creation_time = 0;        // seconds since 1970-01-01 UTC
    uint32_t movie_time_scale = 0;    // "mvhd"
    uint64_t movie_duration = 0;
    uint32_t media_time_scale = 0;    // last "mdhd" read
    uint64_t media_duration = 0;
    uint32_t track_time_scale = 0;    // copies taken at the matching "stts"
    uint64_t track_media_duration = 0;
    double sample_duration = 0;       // in track time-scale ticks

    std::FILE *file = nullptr;
    uint64_t file_size = 0;
    uint64_t file_position = 0;
};

// Builds the index of the track whose handler is `handler_type` and whose
// sample description is `format` (the program passes "meta" and "gpmd").
// Returns none on any failure.
Mp4SampleIndex *OpenMP4Source(const char *path, uint32_t handler_type, uint32_t format);
// An index over the single "GPMF" box of moov/udta (one payload, one second).
Mp4SampleIndex *OpenMP4SourceUDTA(const char *path);
// Closes the file and releases the index; none is allowed.
void CloseSource(Mp4SampleIndex *index);

uint32_t GetNumberPayloads(const Mp4SampleIndex *index);
uint32_t GetPayloadSize(const Mp4SampleIndex *index, uint32_t i);
// Reads payload i into `buffer`, resized to the payload (rounded up to whole
// 32-bit words, the padding zeroed). On failure the buffer is released and
// none is returned. Buffers come from and go back to FreePayload.
uint32_t *GetPayload(Mp4SampleIndex *index, uint32_t *buffer, uint32_t i);
void FreePayload(uint32_t *buffer);
// Start and end of payload i in seconds since 1970; 0 on success, 1 when the
// index has no usable times.
uint32_t GetPayloadTime(const Mp4SampleIndex *index, uint32_t i, double *start, double *end);
uint32_t GetPayloadRationalTime(const Mp4SampleIndex *index, uint32_t i, int32_t *start_ticks,
                                int32_t *end_ticks, uint32_t *time_scale);
// Track duration in seconds; 0 for none.
float GetDuration(const Mp4SampleIndex *index);
// Moves the file forwards by `bytes` (to the end of the file at most).
void LongSeek(Mp4SampleIndex *index, uint64_t bytes);

struct GpmfCursor;
// Samples per second of the stream `key` over all payloads of the index,
// with the times of its first and last sample; 0 when the key is not found.
double GetGPMFSampleRate(Mp4SampleIndex *index, uint32_t key, uint32_t flags, double *first_time,
                         double *last_time);

// Owners for the program and the tests.
struct Mp4SampleIndexCloser {
    void operator()(Mp4SampleIndex *index) const { CloseSource(index); }
};
using Mp4SampleIndexPtr = std::unique_ptr<Mp4SampleIndex, Mp4SampleIndexCloser>;
struct PayloadFreer {
    void operator()(uint32_t *buffer) const { FreePayload(buffer); }
};
