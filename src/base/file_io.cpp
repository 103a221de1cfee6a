/*
 * Wraps the POSIX file calls the engine uses: looping calls retry after EINTR, failures come back
 * as a result with errno set, and FileDescriptor closes what it owns on reset or destruction. Both
 * writes share writeUntilDone, so a short write resumes where it stopped. replaceFile runs
 * createTemporary, the mode change, writeAll, syncFile, close and renameFile in that order,
 * removing the temporary on any failure before the rename, then syncs the folder.
 * removeLeftoverTemporaries uses isReplaceTemporary to find temporaries whose process is gone.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace FileIo {

// A negative fd counts as already closed, so closing an empty or released FileDescriptor reports
// success.
bool closeFile(int fd) noexcept { return fd < 0 || ::close(fd) == 0; }

// fd_ becomes -1 before the close runs, so the destructor never closes the same number again, even
// when this close fails.
bool FileDescriptor::close() noexcept { return closeFile(std::exchange(fd_, -1)); }

// The old descriptor's close result is dropped; callers that must see it call close() first.
void FileDescriptor::reset(int fd) noexcept {
    closeFile(fd_);
    fd_ = fd;
}

FileDescriptor openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

namespace {

// Calls write(done) until length bytes are done; a short write goes on from where it stopped.
template <typename Write>
std::size_t writeUntilDone(std::size_t length, Write&& write) {
    std::size_t done = 0;
    while (done < length) {
        // write is handed the count already done; e.g. length 10 and a first write of 6, the retry
        // asks for the remaining 4 from byte 6.
        const ssize_t n = write(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing would loop forever; it stops with errno ENOSPC, and done
            // below length tells the caller.
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::size_t writeSome(int fd, const void* from, std::size_t length) {
    return writeUntilDone(length, [&](std::size_t done) {
        return ::write(fd, static_cast<const char*>(from) + done, length - done);
    });
}

std::size_t writeSomeAt(int fd, const void* from, std::size_t length, std::int64_t offset) {
    return writeUntilDone(length, [&](std::size_t done) {
        // The offset advances with done, so the descriptor's own position is neither used nor
        // moved.
        return ::pwrite(fd, static_cast<const char*>(from) + done, length - done,
                        offset + static_cast<std::int64_t>(done));
    });
}

ssize_t readSomeAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, static_cast<char*>(to) + done, length - done,
                                  offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Bytes read before an error are not counted: the caller gets -1, not a partial length.
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t readOnceAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    ssize_t n;
    do n = ::pread(fd, to, length, offset);
    while (n < 0 && errno == EINTR);
    return n;
}

bool readToEnd(int fd, std::string& content) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool syncFile(int fd) { return ::fsync(fd) == 0; }

bool syncData(int fd) { return ::fdatasync(fd) == 0; }

bool changeMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0; }

void startWriteback(int fd, std::int64_t from, std::int64_t length) {
    // Zero or negative lengths are skipped, since sync_file_range reads a length of 0 as up to the
    // end of the file.
    if (length > 0) (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
}

bool truncateFile(int fd, std::int64_t length) {
    int result;
    do result = ::ftruncate(fd, length);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool holdExclusively(int fd) {
    int result;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of blocking.
    do result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

void renameFile(const std::string& from, const std::string& to) {
    // The filesystem_error thrown here is the type replaceFile catches to report its own "cannot
    // replace" message.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
}

}  // namespace FileIo

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::sameFile(const FileIdentity& other) const {
    // Size and times are left out, so a file rewritten in place still counts as the same file.
    return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner &&
           group == other.group;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return sameFile(other) && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

bool FileIo::fileExists(const std::string& path, std::error_code& error) {
    error.clear();
    if (fileIdentity(path)) return true;
    // ENOENT and ENOTDIR mean nothing is there, a plain false; any other errno, such as EACCES, is
    // passed back as an error.
    if (errno != ENOENT && errno != ENOTDIR) error.assign(errno, std::generic_category());
    return false;
}

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A temporary beside target, created exclusively so that two writers never share one. Its name
// leaves out target's, so that it fits wherever target's does, whatever pid and serial.
FileIo::FileDescriptor createTemporary(const fs::path& target, std::string& name, mode_t mode) {
    // The pid and a process-wide atomic serial keep concurrent callers apart; O_EXCL catches a
    // name already taken, such as an old leftover.
    static std::atomic<unsigned> serial{0};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
        // Appended in place: GCC 12 at -O3 takes "." + a temporary string for an overlapping copy.
        std::string leaf(".replace.tmp.");
        leaf.append(std::to_string(::getpid())).append(".").append(std::to_string(serial++));
        name = (folder / leaf).string();
        FileIo::FileDescriptor fd = FileIo::openFile(name, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd.isOpen()) return fd;
        // Only EEXIST is retried, with the next serial, for 101 attempts in all; any other error
        // throws CannotCreateError at once.
        if (errno != EEXIST || attempt >= 100)
            throw FileIo::CannotCreateError(errno, std::generic_category(), "cannot create " + name);
    }
}

}  // namespace

namespace FileIo {

void replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
    const fs::path target(path);
    std::string temporary;
    FileIo::FileDescriptor fd = createTemporary(target, temporary, mode.value_or(0666));
    try {
        // Keep the mode of the file being replaced (an owner-only file stays owner-only); a
        // given mode is set whatever the umask.
        struct stat old {};
        if (mode) {
            if (!FileIo::changeMode(fd.get(), *mode)) throwErrno(errno, "cannot set the mode of " + temporary);
        } else if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                   !FileIo::changeMode(fd.get(), old.st_mode & 07777)) {
            throwErrno(errno, "cannot set the mode of " + temporary);
        }
        if (!FileIo::writeAll(fd.get(), content)) throwErrno(errno, "cannot write " + temporary);
        if (!FileIo::syncFile(fd.get())) throwErrno(errno, "cannot sync " + temporary);
        // close leaves fd empty even when it fails, so the handlers below never close it twice.
        if (!fd.close()) throwErrno(errno, "cannot close " + temporary);
        FileIo::renameFile(temporary, path);
    } catch (const fs::filesystem_error& e) {
        // renameFile's filesystem_error is rethrown as a plain std::system_error with the same
        // code, as the header promises.
        fd.reset();
        FileIo::removeFile(temporary);
        throwErrno(e.code().value(), "cannot replace " + path);
    } catch (...) {
        // Any other failure closes and removes the temporary and rethrows unchanged; path is
        // untouched, as the rename never happened.
        fd.reset();
        FileIo::removeFile(temporary);
        throw;
    }
    // The rename is durable only once the folder's entry is on disk. Past the rename every
    // reader already sees the new file, so a failed sync can no longer be an error answer.
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    try {
        syncFolder(folder);
    } catch (const std::system_error& e) {
        std::cerr << "replaced " << path << " but could not sync its folder: " << e.what() << '\n' << std::flush;
    }
}

bool isReplaceTemporary(std::string_view name, pid_t* owner) {
    // "." + stem + ".tmp." + pid + "." + serial: the stem is "replace" as createTemporary names it,
    // the target's file name in older builds, whose leftovers may still lie in the folders.
    const auto allDigits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t last = name.rfind('.');
    // For ".replace.tmp.4242.7" the last dot precedes serial 7, the one before it pid 4242,
    // preceded by ".tmp"; the bounds keep last - 1 and before - 4 from underflowing.
    if (last == std::string_view::npos || last < 7 || !allDigits(name.substr(last + 1))) return false;
    const std::size_t before = name.rfind('.', last - 1);
    if (before == std::string_view::npos || before < 6) return false;
    const std::string_view pid = name.substr(before + 1, last - before - 1);
    // At most nine digits keeps the pid within a pid_t, so the parse below cannot overflow.
    if (!allDigits(pid) || pid.size() > 9 || name.substr(before - 4, 4) != ".tmp" || name[0] != '.') return false;
    if (owner != nullptr) {
        *owner = 0;
        for (const char c : pid) *owner = *owner * 10 + (c - '0');
    }
    return true;
}

void removeLeftoverTemporaries(const std::string& folder) {
    std::error_code ec;
    // An error opening or advancing the iterator ends the scan quietly, so a missing or unreadable
    // folder removes nothing.
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        pid_t owner = 0;
        if (!isReplaceTemporary(entry->path().filename().string(), &owner)) continue;
        // Another live process may be writing its temporary this moment; a gone one never comes back.
        if (owner != ::getpid() && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
        std::error_code kind;
        // Only regular files are removed, and a failed removal is ignored.
        if (entry->is_regular_file(kind)) FileIo::removeFile(entry->path());
    }
}

void syncFolder(const std::string& folder) {
    FileIo::FileDescriptor dir = FileIo::openFile(folder, O_RDONLY | O_DIRECTORY);
    if (!dir.isOpen()) throwErrno(errno, "cannot open folder " + folder);
    if (FileIo::syncFile(dir.get())) return;
    const int error = errno;
    // EINVAL means the file system cannot sync a folder, which counts as success; any other
    // failure throws.
    if (error != EINVAL) throwErrno(error, "cannot sync folder " + folder);
}

}  // namespace FileIo
