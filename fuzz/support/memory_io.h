// The fuzz input as a seekable in-memory file for an AVIOContext: read and
// seek callbacks over a byte range that the targets hand to the libraries.
#pragma once

#include "clikit/media_libs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

struct MemoryInput {
    const uint8_t *data;
    size_t size, pos;
};

inline int read_memory(void *opaque, uint8_t *buf, int n)
{
    auto *m = static_cast<MemoryInput *>(opaque);
    if (m->pos >= m->size || n <= 0)
        return AVERROR_EOF;
    const size_t len = m->size - m->pos < static_cast<size_t>(n) ? m->size - m->pos : static_cast<size_t>(n);
    std::memcpy(buf, m->data + m->pos, len);
    m->pos += len;
    return static_cast<int>(len);
}

// SEEK_SET, SEEK_CUR, SEEK_END (AVSEEK_FORCE ignored) and AVSEEK_SIZE; a
// target outside the input is refused, an offset that could overflow too.
inline int64_t seek_memory(void *opaque, int64_t offset, int whence)
{
    auto *m = static_cast<MemoryInput *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE)
        return static_cast<int64_t>(m->size);
    const int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(m->pos)
                         : whence == SEEK_END ? static_cast<int64_t>(m->size)
                                              : 0;
    if (offset > INT64_MAX / 2 || offset < INT64_MIN / 2)
        return AVERROR(EINVAL);
    const int64_t to = base + offset;
    if (to < 0 || to > static_cast<int64_t>(m->size))
        return AVERROR(EINVAL);
    m->pos = static_cast<size_t>(to);
    return to;
}

} // namespace test_support
