// Fuzz target: the MP4 sample index over arbitrary file bytes, then every
// payload read and timed, and the track loop over the payloads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "trakkor/GPMF_mp4reader.h"
#include "trakkor/gpmf.h"
#include "trakkor/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader opens files by path: hand it an in-memory file.
    const int fd = memfd_create("fuzz_mp4", 0);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (uint32_t format : {MP4_FourCC("gpmd"), MP4_FourCC("avc1")}) {
        Mp4SampleIndexPtr index(OpenMP4Source(path.c_str(), MP4_FourCC("meta"), format));
        if (!index)
            continue;
        std::unique_ptr<uint32_t, PayloadFreer> buffer;
        const uint32_t count = GetNumberPayloads(index.get());
        for (uint32_t i = 0; i < count && i < 4096; ++i) {
            buffer.reset(GetPayload(index.get(), buffer.release(), i));
            double t0, t1;
            GetPayloadTime(index.get(), i, &t0, &t1);
            int32_t s, e;
            uint32_t scale;
            GetPayloadRationalTime(index.get(), i, &s, &e, &scale);
        }
        (void)GetDuration(index.get());
        // The whole track loop over the same index.
        static std::FILE *sink = std::fopen("/dev/null", "w");
        if (sink) {
            try {
                write_chapter_track(sink, index.get(), buffer);
            } catch (const ExitRequest &) {
                // a GPS key of the wrong structure ends the program
            }
        }
    }
    Mp4SampleIndexPtr udta(OpenMP4SourceUDTA(path.c_str()));
    if (udta) {
        uint32_t *buffer = GetPayload(udta.get(), nullptr, 0);
        FreePayload(buffer);
    }
    close(fd);
    return 0;
}
