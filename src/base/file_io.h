#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// The way the engine's files are opened, read, written, synced, truncated, given a mode,
// removed, renamed and replaced: the table files, the vacuum, the markers, the journal, the
// catalog, the current-database file, the key store and the batch writer all go through here,
// so this is the one place where a test could fail or stop their file calls from inside (the
// crash-point tests do it from outside today, under strace). "Is something there" is asked here
// too (fileExists, and a file's identity); left to the callers: other status queries (stat, fstat,
// and the appender's lseek to the end), and folders, which are made, listed and removed whole
// through std::filesystem or mkdir. Sockets, pipes and the terminal are not files in this sense.
//
// What is synced: nothing by itself. A call that syncs says so: syncFile and syncData sync a
// file, syncFolder makes a folder's entries durable, replaceFile syncs its temporary and the
// folder. What a failure leaves: the reads and writes tell how far they got and set errno; they
// never undo what reached the file, and none takes a lock but holdExclusively.
namespace FileIo {

// An open descriptor with one owner, closed when the owner lets go. The destructor cannot report
// a failed close: where one matters (after writes whose failure must be an error), call close().
class FileDescriptor {
public:
    constexpr FileDescriptor() noexcept = default;
    explicit constexpr FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }

    // Closes the descriptor now; false, errno set, when the close reported an error (it is
    // closed all the same).
    bool close() noexcept;
    // Closes what it holds (the result unseen) and takes fd.
    void reset(int fd = -1) noexcept;
    // Hands the descriptor over to the caller, who closes it (closeFile).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// close(2) of a descriptor held outside a FileDescriptor; false, errno set, when the close
// reported an error (it is closed all the same). A negative fd is no descriptor: true.
bool closeFile(int fd) noexcept;

// open(2) of path with O_CLOEXEC added, again after a signal; mode is the access of a file that
// O_CREAT makes. Not open, errno set, when it fails.
FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0);

// Writes length bytes at the descriptor's position (writeSome) or at offset (writeSomeAt), going
// on after a short write or a signal. Returns how many reached the file, from the first on; when
// fewer did, errno tells why (ENOSPC for a write that took nothing). What was written stays.
std::size_t writeSome(int fd, const void* from, std::size_t length);
std::size_t writeSomeAt(int fd, const void* from, std::size_t length, std::int64_t offset);

inline bool writeAll(int fd, std::string_view text) { return writeSome(fd, text.data(), text.size()) == text.size(); }
inline bool writeAllAt(int fd, const void* from, std::size_t length, std::int64_t offset) {
    return writeSomeAt(fd, from, length, offset) == length;
}

// Reads up to length bytes at offset and returns how many there were (fewer only at the end of
// the file); -1, errno set, on an error.
ssize_t readSomeAt(int fd, void* to, std::size_t length, std::int64_t offset);

// Exactly length bytes at offset; false on an error or an early end of the file.
inline bool readAllAt(int fd, void* to, std::size_t length, std::int64_t offset) {
    return readSomeAt(fd, to, length, offset) == static_cast<ssize_t>(length);
}

// One positional read, again only after a signal: for a regular file it gives fewer bytes than
// asked only at its end, without the second read that finds the end. -1, errno set, on an error.
ssize_t readOnceAt(int fd, void* to, std::size_t length, std::int64_t offset);

// Appends to content everything from the descriptor's position to the end of the file; false,
// errno set, on an error (what was read before it stays appended).
bool readToEnd(int fd, std::string& content);

// fsync(2) and fdatasync(2); false, errno set, when the file's bytes may not be on disk.
bool syncFile(int fd);
bool syncData(int fd);

// fchmod(2): exactly mode, whatever the umask; false, errno set, on failure.
bool changeMode(int fd, mode_t mode);

// Hands [from, from + length) to the disk without waiting: a head start for a later syncFile,
// never a promise. Errors are not reported (the sync that follows reports them).
void startWriteback(int fd, std::int64_t from, std::int64_t length);

// ftruncate(2), again after a signal; false, errno set, on failure.
bool truncateFile(int fd, std::int64_t length);

// unlink(2) of a file; false, errno set, on failure (ENOENT when there is none).
bool removeFile(const std::string& path);

// rename(2), replacing to whole. Throws std::filesystem::filesystem_error ("cannot rename",
// both paths) as std::filesystem::rename does; nothing changed then.
void renameFile(const std::string& from, const std::string& to);

// flock(2) LOCK_EX | LOCK_NB on the descriptor, again after a signal: the open file holds it
// until its last descriptor closes, and the kernel drops it with the process however that ends.
// False, errno set, when it is not held: EWOULDBLOCK when another open file holds it.
bool holdExclusively(int fd);

// The one "does it exist" of the engine: something (file, folder, anything) is at path, by one
// status query. False with error cleared when nothing is (no entry, or no folder on the way);
// false with error set when the query failed for another reason.
bool fileExists(const std::string& path, std::error_code& error);

}  // namespace FileIo

// The clock that file change times are stamped by, read at its coarse tick: the present that
// FileIdentity::settled asks unless it is handed another clock (a test hands one it sets, in
// place of sleeping). Any type with this now() may be handed.
struct CoarseClock {
    // The present tick; nothing when the clock cannot be read.
    std::optional<timespec> now() const {
        timespec present{};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &present) != 0) return std::nullopt;
        return present;
    }
};

// What one stat tells about a file: where it is (device, inode), what may open it (mode, owner)
// and what it holds (size, modification and change times).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::int64_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity of(const struct stat& st);
    // The same file, opened by the same rules (its contents may differ).
    bool sameFile(const FileIdentity& other) const;
    // The same file with the same size and times: nothing was written since.
    bool operator==(const FileIdentity& other) const;
    // Taken late enough that any later change must show in it: its change time lies before the
    // coarse clock's present tick, which every later change is stamped with at least (file
    // systems that stamp finer do better still). Only a settled identity may stand for the
    // file's contents in a later comparison. Unreadable, the clock settles nothing.
    template <class Clock = CoarseClock>
    bool settled(const Clock& clock = {}) const {
        const std::optional<timespec> present = clock.now();
        return present && (changed.tv_sec < present->tv_sec ||
                           (changed.tv_sec == present->tv_sec && changed.tv_nsec < present->tv_nsec));
    }
};

// The identity of what is at path; nothing when the status cannot be taken (errno tells why).
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The whole-file replace and the folder sync. None takes a lock.
namespace FileIo {

// replaceFile could not create its temporary beside the target: the folder is missing, not a
// folder, or not writable. Nothing was changed.
class CannotCreateError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Replaces path with content so that every reader, and every start after a crash or a full
// disk, finds either the old file whole or the new one whole: the bytes go to a temporary in
// the same folder (".replace.tmp.<pid>.<serial>", at most 31 bytes, so any name path may take
// can be replaced), which is synced and renamed over path, and the folder is synced. On failure
// the temporary is removed, path is untouched, and std::system_error (CannotCreateError when
// the temporary cannot be created) is thrown. Creates no folder. The new file keeps the access
// mode of the one it replaces; with mode it gets exactly that one instead, from the moment the
// temporary exists (a secret is never in a file others may open). Once the rename is done the
// call succeeds: a folder that cannot be synced afterwards gets one line on standard error.
void replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);

// name is one of replaceFile's temporaries (".replace.tmp.<pid>.<serial>", or an older build's
// ".<file>.tmp.<pid>.<serial>"); owner, when given, receives the pid of the process that made it.
bool isReplaceTemporary(std::string_view name, pid_t* owner = nullptr);

// Start-up: removes the temporaries that a killed replaceFile left in folder (those of a process
// that is gone, or of this one). A missing folder has none.
void removeLeftoverTemporaries(const std::string& folder);

// Makes the entries of folder (creations, renames, removals) durable. Throws std::system_error.
void syncFolder(const std::string& folder);

}  // namespace FileIo
