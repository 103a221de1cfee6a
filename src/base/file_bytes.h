#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// The table files' 64-bit little-endian integers (their reads and writes: base/file_io.h).
namespace FileBytes {

inline std::int64_t loadLittle(const unsigned char* from) {
    std::uint64_t v;
    std::memcpy(&v, from, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return static_cast<std::int64_t>(v);
}

inline void storeLittle(unsigned char* to, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(to, &v, sizeof v);
}

}  // namespace FileBytes
