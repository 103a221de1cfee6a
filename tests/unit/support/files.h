#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

// Whole-file reads and writes for tests; "" for a file that cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Descriptors this process holds whose target starts with prefix (a canonical folder and "/",
// or "anon_inode:[io_uring]"). Only those: the sanitizers' runtimes open and close descriptors
// of their own meanwhile.
inline std::size_t descriptorsTo(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with(prefix)) ++n;
    }
    return n;
}

inline std::size_t ioUringDescriptors() { return descriptorsTo("anon_inode:[io_uring]"); }
