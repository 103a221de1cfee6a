/*
 * Keeps table-file descriptors open across statements, keyed by path and access mode, and hands a
 * cached one out again only while the caller's stat of the path still matches the file it was
 * opened on. open tries the cache first, then opens, stats and caches a new descriptor; forget
 * drops entries by path prefix. One mutex guards the shared map.
 */
#include "storage/file_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "base/load_order.h"
#include "base/stat_cache.h"

namespace {

// path + '\n' + access mode -> the descriptor, handed out again while the path leads to its
// file. Taken only with openFilesMutex.
constinit std::mutex openFilesMutex;
StatCache<StatRule::sameFile, std::shared_ptr<const FileCache::OpenFile>> openFiles QUORCORE_LOAD_A(19){192};

std::string keyOf(const std::string& path, int flags) {
    // Only the access-mode bits enter the key, so O_RDWR and O_RDWR|O_CREAT on one path share a
    // descriptor.
    return path + '\n' + static_cast<char>('0' + (flags & O_ACCMODE));
}

}  // namespace

namespace FileCache {

std::optional<Opened> open(const std::string& path, int flags, const std::optional<FileIdentity>& known) {
    const std::string key = keyOf(path, flags);
    if (known) {
        std::lock_guard lock(openFilesMutex);
        if (const auto* file = openFiles.find(key, *known)) return Opened{*file, known->size};
    } else if ((flags & O_CREAT) == 0) {
        // With no stat and no O_CREAT the file cannot be there, so no open is tried.
        return std::nullopt;  // errno from the caller's stat
    }

    FileIo::FileDescriptor fd = FileIo::openFile(path, flags, 0644);
    if (!fd.isOpen()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        // Closing the descriptor may change errno, so the fstat error is saved and restored for
        // the caller.
        fd.reset();
        errno = error;
        return std::nullopt;
    }
    std::shared_ptr<const OpenFile> file = std::make_shared<OpenFile>(std::move(fd), FileIdentity::of(st));
    // Other file kinds are handed out once and never cached.
    if (S_ISREG(st.st_mode)) {
        std::lock_guard lock(openFilesMutex);
        openFiles.remember(key, file->identity(), file);
    }
    return Opened{std::move(file), st.st_size};
}

std::optional<Opened> open(const std::string& path, int flags) { return open(path, flags, fileIdentity(path)); }

void forget(const std::string& prefix) {
    std::lock_guard lock(openFilesMutex);
    openFiles.forgetPrefixed(prefix);
}

}  // namespace FileCache
