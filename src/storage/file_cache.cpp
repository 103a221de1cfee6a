#include "storage/file_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/load_order.h"

namespace {

// path + '\n' + access mode -> the descriptor. Taken only with openFilesMutex.
constinit std::mutex openFilesMutex;
std::unordered_map<std::string, std::shared_ptr<const FileCache::OpenFile>> openFiles QUORCORE_LOAD_A(19);

// Tables are few; a bound keeps descriptors of long-gone files from piling up.
constexpr std::size_t kMostOpenFiles = 192;

std::string keyOf(const std::string& path, int flags) {
    return path + '\n' + static_cast<char>('0' + (flags & O_ACCMODE));
}

}  // namespace

namespace FileCache {

std::optional<Opened> open(const std::string& path, int flags, const std::optional<FileIdentity>& known) {
    const std::string key = keyOf(path, flags);
    if (known) {
        std::lock_guard lock(openFilesMutex);
        const auto entry = openFiles.find(key);
        // Made valid again here: the descriptor is the path's file only while the path leads to
        // its device and inode. While it is held open its inode cannot be given to another file,
        // so a file removed, renamed over or replaced from outside never passes for it.
        if (entry != openFiles.end() && entry->second->identity().sameFile(*known))
            return Opened{entry->second, known->size};
    } else if ((flags & O_CREAT) == 0) {
        return std::nullopt;  // errno from the caller's stat
    }

    FileIo::FileDescriptor fd = FileIo::openFile(path, flags, 0644);
    if (!fd.isOpen()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
        return std::nullopt;
    }
    std::shared_ptr<const OpenFile> file = std::make_shared<OpenFile>(std::move(fd), FileIdentity::of(st));
    if (S_ISREG(st.st_mode)) {
        std::lock_guard lock(openFilesMutex);
        if (openFiles.size() >= kMostOpenFiles) openFiles.clear();
        openFiles[key] = file;
    }
    return Opened{std::move(file), st.st_size};
}

std::optional<Opened> open(const std::string& path, int flags) { return open(path, flags, fileIdentity(path)); }

void forget(const std::string& prefix) {
    std::lock_guard lock(openFilesMutex);
    std::erase_if(openFiles, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace FileCache
