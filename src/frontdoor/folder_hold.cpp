#include "frontdoor/folder_hold.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/file_io.h"

namespace {

struct Held {
    dev_t device;
    ino_t inode;
    std::string path;
    FileIo::FileDescriptor folder;
};

std::mutex holdMutex;

// The engine's folder, from the process's first call there on. Never destroyed: a hold that
// static destruction dropped would let another process in while this one's threads still write
// their last records.
Held* held = nullptr;

// Set in a child forked after the first call, before any other thread of the child exists.
std::atomic<long> forkParent{0};
static_assert(std::atomic<long>::is_always_lock_free);

// The fork handlers keep the mutex whole across a fork (no thread of the child could ever
// unlock a copy taken mid-call). The child closes the hold it inherited: the flock belongs to the
// open folder, which the child would otherwise keep from the next process after its parent ends.
void beforeFork() { holdMutex.lock(); }
void afterForkInParent() { holdMutex.unlock(); }

// A forked child has none of the engine's threads, only copies of the objects that own them:
// destroying those at exit would join threads it does not have. It leaves with what it flushed.
void leaveForkedChild(int status, void*) {
    std::fflush(nullptr);
    ::_exit(status);
}

void afterForkInChild() {
    if (held != nullptr) {
        if (held->folder.isOpen()) ::close(held->folder.release());
        if (forkParent.load(std::memory_order_relaxed) == 0) {
            forkParent.store(::getppid(), std::memory_order_relaxed);
            ::on_exit(leaveForkedChild, nullptr);
        }
    }
    holdMutex.unlock();
}

bool same(const Held& folder, dev_t device, ino_t inode) { return folder.device == device && folder.inode == inode; }

// The working folder's name; a folder removed from under the process has none but what the
// kernel still tells ("<path> (deleted)").
std::string workingFolderName() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    if (!error) return path.string();
    char link[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string(".");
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

std::string cannotHold(const char* why) {
    return "folder '" + workingFolderName() + "' cannot be held for this process: " + why;
}

std::string otherFolder() {
    return "the engine of this process works in folder '" + held->path + "': a call from folder '" +
           workingFolderName() + "' is refused; start a new process to use the engine there";
}

}  // namespace

long FolderHold::forkedFrom() { return forkParent.load(std::memory_order_relaxed); }

std::optional<std::string> FolderHold::holdWorkingFolder() {
    if (const long parent = forkedFrom())
        return "this process was forked from process " + std::to_string(parent) +
               " after its engine's first call, and an engine does not carry over a fork: start a new process "
               "(multiprocessing's spawn start method does)";
    std::lock_guard lock(holdMutex);
    const std::optional<FileIdentity> here = fileIdentity(".");
    if (held != nullptr && here && same(*held, here->device, here->inode)) return std::nullopt;
    static const int forkHandlers = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    if (forkHandlers != 0) return cannotHold(std::strerror(forkHandlers));
    FileIo::FileDescriptor folder = FileIo::openFile(".", O_RDONLY | O_DIRECTORY);
    struct stat st{};
    if (!folder.isOpen() || ::fstat(folder.get(), &st) != 0) return cannotHold(std::strerror(errno));
    // The first look could not tell: it is the engine's folder after all.
    if (held != nullptr) return same(*held, st.st_dev, st.st_ino) ? std::nullopt : std::optional(otherFolder());
    if (!FileIo::holdExclusively(folder.get())) {
        if (errno != EWOULDBLOCK) return cannotHold(std::strerror(errno));
        std::string message = "folder '" + workingFolderName() + "' is in use by another process";
        if (const long pid = holderPid(st.st_dev, st.st_ino)) message += " (pid " + std::to_string(pid) + ")";
        return message;
    }
    held = new Held{st.st_dev, st.st_ino, workingFolderName(), std::move(folder)};
    return std::nullopt;
}
