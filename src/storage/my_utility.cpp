#include "storage/my_utility.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "frontdoor/load_order.h"

namespace fs = std::filesystem;

std::string currentDbPath QUORCORE_LOAD_A(1) = "./db/current_db.meta";
std::string dbDirectoryPath QUORCORE_LOAD_A(2) = "./db";
std::string currentDatabase QUORCORE_LOAD_A(3) = "";
std::string tableDirectory QUORCORE_LOAD_A(4) = "./db/tables";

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

bool checkIfFileExist(std::string path) {
    std::erase(path, '\r');
    std::erase(path, '\n');
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

std::pair<bool, std::string> readAFile(const std::string& path) {
    if (!checkIfFileExist(path)) return {false, ""};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {false, ""};
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return {false, ""};
    return {true, content.str()};
}

void createParentFolders(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || fs::exists(parent)) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("Error creating directory: " + ec.message());
}

void createFile(const std::string& path, const std::string& content) {
    createParentFolders(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Error: Could not create or open file '" + path + "' for writing");
    out << content;
}

void overwriteFile(const std::string_view& path, const std::string_view& content) {
    const std::string name(path);
    createParentFolders(name);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Failed to open file for writing: " + name);
    out << content << '\n';
}

void changeCurrentDb(const std::string& name) {
    const std::string failure = "Error: Could not open file " + currentDbPath;
    try {
        replaceFile(currentDbPath, "{\"current_db\":\"" + name + "\"}");
    } catch (const CannotCreateError&) {
        throw std::runtime_error(failure);
    } catch (const std::system_error& e) {
        throw std::runtime_error(failure + ": " + e.what());
    }
}

std::string extractBaseName(const std::string& path) {
    fs::path name = fs::path(path).filename().stem();
    while (name.has_extension()) name = name.stem();
    return name.string();
}

std::string to_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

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

std::string getCurrentDatabase(std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) throw std::runtime_error("Unable to open meta file");
    std::string line;
    std::getline(in, line);
    const std::size_t key = line.find("\"current_db\"");
    if (key == std::string::npos) throw std::runtime_error("Key 'current_db' not found");
    const std::size_t colon = line.find(':', key);
    const std::size_t open = colon == std::string::npos ? colon : line.find('"', colon);
    const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) throw std::runtime_error("Invalid format in meta file");
    return line.substr(open + 1, close - open - 1);
}

bool fileExists(const std::string& path) { return fs::exists(path); }

bool checkDBexist(const std::string& name) {
    return MyUtility::checkIfFileExist(dbDirectoryPath + "/" + name + ".tolmek.db");
}
