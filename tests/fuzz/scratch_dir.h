#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// The working directory of a fuzz target: a fresh folder under $TMPDIR (or /tmp), entered
// once before the first input and removed when the process exits. Its contents are the
// target's to empty between inputs.
inline const std::filesystem::path& enterScratchDir() {
    // Never destroyed: the exit handler below still needs it after static destruction began.
    static const std::filesystem::path* const dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorcore-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::filesystem::current_path(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::current_path("/", ignored);
            std::filesystem::remove_all(enterScratchDir(), ignored);
        });
        return new std::filesystem::path(pattern);
    }();
    return *dir;
}

// Removes everything inside the scratch folder, which stays the working directory.
inline void emptyScratchDir() {
    for (const auto& entry : std::filesystem::directory_iterator(enterScratchDir()))
        std::filesystem::remove_all(entry.path());
}
