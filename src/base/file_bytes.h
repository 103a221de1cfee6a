#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The table files' 64-bit little-endian integers, and positional reads and writes that go on
// after a signal and tell how far they got.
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

// Writes length bytes at offset; returns how many reached the file, from the first on. When
// fewer did, errno tells why (ENOSPC for a write that took nothing).
inline std::size_t writeSomeAt(int fd, const void* from, std::size_t length, std::int64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(from) + done, length - done,
                                   offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Reads up to length bytes at offset and returns how many there were (fewer only at the end of
// the file); -1 on an error.
inline ssize_t readSomeAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, static_cast<char*>(to) + done, length - done,
                                  offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace FileBytes
