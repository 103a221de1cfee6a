#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "storage/file_cache.h"

// The table's delete file, open for writing tombstones. It is not created: a table without one
// is refused before anything is changed.
class TombstoneFile {
public:
    explicit TombstoneFile(std::string path) : path_(std::move(path)) {
        if (const auto opened = FileCache::open(path_, O_RDWR)) {
            file_ = opened->file;
            fd_ = file_->fd();
        }
    }
    TombstoneFile(const TombstoneFile&) = delete;
    TombstoneFile& operator=(const TombstoneFile&) = delete;

    bool open() const { return fd_ >= 0; }

    // A tombstone that did not reach the file fails the statement: the row is still live.
    void mark(std::int64_t position) {
        if (!tryMark(position)) throw failure();
    }
    bool tryMark(std::int64_t position) {
        const unsigned char dead = 1;
        return writeSome(&dead, 1, position) == 1;
    }
    std::runtime_error failure() const {
        return std::runtime_error("Failed to write tombstone byte to delete file: " + path_);
    }

    // How many of the bytes reached the file, from the first on.
    std::size_t writeSome(const unsigned char* from, std::size_t length, std::int64_t offset) {
        return FileIo::writeSomeAt(fd_, from, length, offset);
    }
    // Up to length bytes at offset; how many there were, -1 on an error.
    ssize_t readSome(unsigned char* to, std::size_t length, std::int64_t offset) {
        return FileIo::readSomeAt(fd_, to, length, offset);
    }

private:
    std::string path_;
    std::shared_ptr<const FileCache::OpenFile> file_;
    int fd_ = -1;
};
