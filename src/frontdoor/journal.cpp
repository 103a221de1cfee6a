#include "frontdoor/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* journalPath = "logging.txt";

int openNoFollow(int flags) {
    int fd;
    do {
        fd = ::open(journalPath, flags | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the journal cut to empty and owner-only; fchmod also narrows a file that existed
// before with wider access.
int openJournal() {
    int fd = openNoFollow(O_WRONLY | O_CREAT | O_TRUNC);
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool readAll(int fd, std::string& content) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allBlank(std::string_view text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

}  // namespace

void logging(std::string sql) {
    int fd = openJournal();
    if (fd < 0) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    // A cut-off command would be replayed as something the user never wrote.
    const bool whole = writeAll(fd, sql);
    const bool emptied = !whole && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    if (!whole && !emptied) clear_log();
}

void clear_log() {
    int fd = openJournal();
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> exec_rem_sqls() {
    std::vector<std::string> pieces;
    std::string content;
    int fd = openNoFollow(O_RDONLY);
    if (fd < 0) return pieces;
    const bool read = readAll(fd, content);
    ::close(fd);
    if (!read || allBlank(content)) return pieces;

    std::string piece;
    char quote = '\0';
    for (char c : content) {
        piece += c;
        if (quote != '\0') {
            if (c == quote || c == '\n' || c == '\0') quote = '\0';
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!allBlank(piece)) pieces.push_back(std::move(piece));
    clear_log();
    return pieces;
}
