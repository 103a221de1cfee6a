#include "base/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view content, const std::string& name) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "cannot write " + name);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A temporary beside target, created exclusively so that two writers never share one.
int createTemporary(const fs::path& target, std::string& name, mode_t mode) {
    static std::atomic<unsigned> serial{0};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
        // Appended in place: GCC 12 at -O3 takes "." + a temporary string for an overlapping copy.
        std::string leaf(".");
        leaf.append(target.filename().native()).append(".tmp.").append(std::to_string(::getpid()));
        leaf.append(".").append(std::to_string(serial++));
        name = (folder / leaf).string();
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt >= 100)
            throw MyUtility::CannotCreateError(errno, std::generic_category(), "cannot create " + name);
    }
}

}  // namespace

namespace MyUtility {

void replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
    const fs::path target(path);
    std::string temporary;
    int fd = createTemporary(target, temporary, mode.value_or(0666));
    try {
        // Keep the mode of the file being replaced (an owner-only file stays owner-only); a
        // given mode is set whatever the umask.
        struct stat old {};
        if (mode) {
            if (::fchmod(fd, *mode) != 0) throwErrno(errno, "cannot set the mode of " + temporary);
        } else if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
            throwErrno(errno, "cannot set the mode of " + temporary);
        }
        writeAll(fd, content, temporary);
        if (::fsync(fd) != 0) throwErrno(errno, "cannot sync " + temporary);
        int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throwErrno(errno, "cannot close " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno(errno, "cannot replace " + path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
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
    // "." + file name + ".tmp." + pid + "." + serial, as createTemporary names it.
    const auto allDigits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || last < 7 || !allDigits(name.substr(last + 1))) return false;
    const std::size_t before = name.rfind('.', last - 1);
    if (before == std::string_view::npos || before < 6) return false;
    const std::string_view pid = name.substr(before + 1, last - before - 1);
    if (!allDigits(pid) || pid.size() > 9 || name.substr(before - 4, 4) != ".tmp" || name[0] != '.') return false;
    if (owner != nullptr) {
        *owner = 0;
        for (const char c : pid) *owner = *owner * 10 + (c - '0');
    }
    return true;
}

void removeLeftoverTemporaries(const std::string& folder) {
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        pid_t owner = 0;
        if (!isReplaceTemporary(entry->path().filename().string(), &owner)) continue;
        // Another live process may be writing its temporary this moment; a gone one never comes back.
        if (owner != ::getpid() && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
        std::error_code kind;
        if (entry->is_regular_file(kind)) ::unlink(entry->path().c_str());
    }
}

void syncFolder(const std::string& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throwErrno(errno, "cannot open folder " + folder);
    int synced = ::fsync(dir);
    int error = errno;
    ::close(dir);
    if (synced != 0 && error != EINVAL) throwErrno(error, "cannot sync folder " + folder);
}

}  // namespace MyUtility
