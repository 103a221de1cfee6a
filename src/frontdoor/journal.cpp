#include "frontdoor/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string_view>

#include "storage/file_cache.h"

namespace {

constexpr const char* journalPath = "logging.txt";

// The journal's descriptor, kept open from one statement to the next so that a statement costs
// a stat, a write and a truncation rather than two opens that cut the file. It is used only
// while a stat of the path (not following a link) shows the very file it holds, regular, with
// the owner-only mode set when it was opened: a file removed, renamed over, replaced by a link,
// widened or handed to another owner from outside, or a new working directory, sends the
// statement back to opening the path as a first statement does. Its contents are never
// remembered: the stat's size tells whether it must be cut before a command is written.
// Statements run one at a time, so the descriptor needs no lock.
struct KeptJournal {
    int fd = -1;
    FileIdentity identity;
};
constinit KeptJournal kept;

int openNoFollow(int flags) {
    int fd;
    do {
        fd = ::open(journalPath, flags | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the journal cut to empty and owner-only; fchmod also narrows a file that existed
// before with wider access. Appending: after a truncation the next write starts at byte 0.
int openJournal() {
    int fd = openNoFollow(O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kept descriptor and the size the path's file has now, or -1 when the path no longer
// names the kept file (which is then let go).
int keptJournal(std::int64_t& size) {
    struct stat st {};
    if (kept.fd >= 0 && ::lstat(journalPath, &st) == 0 && S_ISREG(st.st_mode) &&
        FileIdentity::of(st).sameFile(kept.identity)) {
        size = st.st_size;
        return kept.fd;
    }
    if (kept.fd >= 0) ::close(kept.fd);
    kept.fd = -1;
    return -1;
}

// Keeps fd, just opened by openJournal, for the next statements; one that is not a regular file
// (or cannot be told) never passes keptJournal's check and is closed there.
void keep(int fd) {
    struct stat st {};
    kept.fd = fd;
    kept.identity = ::fstat(fd, &st) == 0 ? FileIdentity::of(st) : FileIdentity{};
}

// The journal, empty, owner-only: the kept descriptor cut when something is in it, or the path
// opened anew. -1 when it cannot be opened.
int emptyJournal() {
    std::int64_t size = 0;
    int fd = keptJournal(size);
    if (fd >= 0 && (size == 0 || ::ftruncate(fd, 0) == 0)) return fd;
    if (fd >= 0) {
        ::close(fd);
        kept.fd = -1;
    }
    fd = openJournal();
    if (fd >= 0) keep(fd);
    return fd;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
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
    const int fd = emptyJournal();
    if (fd < 0) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    // A cut-off command would be replayed as something the user never wrote.
    if (writeAll(fd, sql) || ::ftruncate(fd, 0) == 0) return;
    ::close(fd);
    kept.fd = -1;
    clear_log();
}

void clear_log() { emptyJournal(); }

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
