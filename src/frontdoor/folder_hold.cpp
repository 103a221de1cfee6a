#include "frontdoor/folder_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/file_io.h"

namespace {

struct Held {
    dev_t device;
    ino_t inode;
    FileIo::FileDescriptor folder;
};

std::mutex holdMutex;

// Never destroyed: a hold that static destruction dropped would let another process in while
// this one's threads still write their last records.
std::vector<Held>& holds() {
    static auto* held = new std::vector<Held>;
    return *held;
}

bool isHeld(const std::vector<Held>& held, dev_t device, ino_t inode) {
    // The newest hold first: a process mostly stays where it started.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->device == device && it->inode == inode) return true;
    return false;
}

std::string workingFolderName() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string(".") : path.string();
}

// The pid of the process whose flock holds the folder, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"); 0 when it does not tell.
long holderPid(dev_t device, ino_t inode) {
    FileIo::FileDescriptor locks = FileIo::openFile("/proc/locks", O_RDONLY);
    std::string text;
    if (!locks.isOpen() || !FileIo::readToEnd(locks.get(), text)) return 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        long pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &node) == 3 && major == ::major(device) &&
            minor == ::minor(device) && node == inode)
            return pid;
    }
    return 0;
}

}  // namespace

std::optional<std::string> FolderHold::holdWorkingFolder() {
    std::lock_guard lock(holdMutex);
    std::vector<Held>& held = holds();
    const std::optional<FileIdentity> here = fileIdentity(".");
    if (here && isHeld(held, here->device, here->inode)) return std::nullopt;
    const auto refusal = [](const char* why) {
        return "folder '" + workingFolderName() + "' cannot be held for this process: " + why;
    };
    FileIo::FileDescriptor folder = FileIo::openFile(".", O_RDONLY | O_DIRECTORY);
    struct stat st{};
    if (!folder.isOpen() || ::fstat(folder.get(), &st) != 0) return refusal(std::strerror(errno));
    // Held already, though the first look could not tell: a second lock would refuse this process.
    if (isHeld(held, st.st_dev, st.st_ino)) return std::nullopt;
    if (!FileIo::holdExclusively(folder.get())) {
        if (errno != EWOULDBLOCK) return refusal(std::strerror(errno));
        std::string message = "folder '" + workingFolderName() + "' is in use by another process";
        if (const long pid = holderPid(st.st_dev, st.st_ino)) message += " (pid " + std::to_string(pid) + ")";
        return message;
    }
    held.push_back({st.st_dev, st.st_ino, std::move(folder)});
    return std::nullopt;
}
