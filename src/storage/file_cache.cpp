#include "storage/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::sameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner &&
           group == other.group;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return sameFile(other) && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

bool FileIdentity::settled() const {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    return changed.tv_sec < now.tv_sec || (changed.tv_sec == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

namespace FileCache {

OpenFile::~OpenFile() { ::close(fd_); }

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

    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    std::shared_ptr<const OpenFile> file = std::make_shared<OpenFile>(fd, FileIdentity::of(st));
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
