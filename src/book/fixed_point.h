#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace Book {

// The book's fixed point for an exchange's decimal value: value x 1e8 + 0.5, truncated toward
// zero (a negative value gains the half too: -1 gives -99999999). Empty when the value is not
// finite or the scaled value does not fit in int64: the cast is defined only inside that
// range, and 2^63 itself is already outside. Each caller says what an empty result means to
// it. Inline: the adapters call it for every level of every depth message.
inline std::optional<std::int64_t> fixed_point(double value) {
    const double scaled = value * 1e8 + 0.5;
    if (!std::isfinite(scaled) || scaled < -0x1p63 || scaled >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(scaled);
}

}  // namespace Book
