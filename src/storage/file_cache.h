#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/file_io.h"

// Descriptors of the relational table files, kept open between statements. Only this engine
// writes these files, but anything may change them from outside between two statements, so a
// descriptor is handed out again only while its path still names the very file it holds: one
// stat of the path per use, never a re-read (doc/table_files.md, "Open files").

namespace FileCache {

// One open descriptor of a table file. Closed when the last holder lets go, so a descriptor
// handed out stays valid for its statement even when the cache drops it meanwhile.
class OpenFile {
public:
    OpenFile(FileIo::FileDescriptor fd, const FileIdentity& identity) : fd_(std::move(fd)), identity_(identity) {}

    int fd() const { return fd_.get(); }
    const FileIdentity& identity() const { return identity_; }

private:
    FileIo::FileDescriptor fd_;
    FileIdentity identity_;
};

// An open file and its size at the time it was handed out.
struct Opened {
    std::shared_ptr<const OpenFile> file;
    std::int64_t size = 0;
};

// The file at path, opened with flags (O_RDONLY or O_RDWR, with O_CREAT when a missing file is
// to be made, mode 0644). known is the caller's stat of path (nothing when it failed): while it
// shows the file a cached descriptor holds, with the mode and owner it was opened under, that
// descriptor is handed out and the size is known's; otherwise a new descriptor is opened and
// cached (regular files only), its size taken from it. Nothing, errno set, when the file cannot
// be opened so. Thread-safe.
std::optional<Opened> open(const std::string& path, int flags, const std::optional<FileIdentity>& known);

// The same, with its own stat of path.
std::optional<Opened> open(const std::string& path, int flags);

// Drops every descriptor of files whose path begins with prefix ("" drops all): the files were
// removed or replaced by the engine itself, or a whole database was let go.
void forget(const std::string& prefix);

}  // namespace FileCache
