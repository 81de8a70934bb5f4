// Saturating int64 arithmetic for timestamps and durations: a sum or a
// difference beyond the int64 range gives the limit it passed.
#pragma once

#include <cstdint>

namespace vd {

// a + b, saturated at the int64 limits.
constexpr int64_t add_sat(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// a - b, saturated at the int64 limits.
constexpr int64_t sub_sat(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

} // namespace vd
