#include "frontdoor/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace {

constexpr const char* journalPath = "logging.txt";

// Opens the journal cut to empty and owner-only; fchmod also narrows a file that existed
// before with wider access.
int openJournal() {
    int fd;
    do {
        fd = ::open(journalPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void logging(std::string sql) {
    int fd = openJournal();
    if (fd < 0) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    const char* p = sql.data();
    size_t left = sql.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void clear_log() {
    int fd = openJournal();
    if (fd >= 0) ::close(fd);
}
