#include "frontdoor/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/commit_point.h"
#include "base/file_io.h"
#include "base/stat_cache.h"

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
constinit StatSlot<StatRule::sameFile, FileIo::FileDescriptor> kept;

FileIo::FileDescriptor openNoFollow(int flags) {
    return FileIo::openFile(journalPath, flags | O_NOFOLLOW, S_IRUSR | S_IWUSR);
}

// Opens the journal cut to empty and owner-only; fchmod also narrows a file that existed
// before with wider access. Appending: after a truncation the next write starts at byte 0.
FileIo::FileDescriptor openJournal() {
    FileIo::FileDescriptor fd = openNoFollow(O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (fd.isOpen() && !FileIo::changeMode(fd.get(), S_IRUSR | S_IWUSR)) fd.reset();
    return fd;
}

// Whether the kept descriptor still names the path's file, whose size is then in size; one that
// does not is let go.
bool keptJournal(std::int64_t& size) {
    struct stat st {};
    if (kept.value.isOpen() && ::lstat(journalPath, &st) == 0 && S_ISREG(st.st_mode) &&
        kept.holds(FileIdentity::of(st))) {
        size = st.st_size;
        return true;
    }
    kept.value.reset();
    return false;
}

// Keeps fd, just opened by openJournal, for the next statements; one that is not a regular file
// (or cannot be told) never passes keptJournal's check and is closed there.
void keep(FileIo::FileDescriptor fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) kept.vouch(FileIdentity::of(st));
    else kept.doubt();
    kept.value = std::move(fd);
}

// The journal, empty, owner-only: the kept descriptor cut when something is in it, or the path
// opened anew. -1 when it cannot be opened.
int emptyJournal() {
    std::int64_t size = 0;
    if (keptJournal(size) && (size == 0 || FileIo::truncateFile(kept.value.get(), 0))) return kept.value.get();
    kept.value.reset();
    FileIo::FileDescriptor fd = openJournal();
    if (!fd.isOpen()) return -1;
    keep(std::move(fd));
    return kept.value.get();
}

// Set when the running command's writer emptied the journal at its commit point; the answer
// then has nothing left to empty.
bool emptiedAtCommit = false;

bool emptyAtCommit() {
    emptiedAtCommit = emptyJournal() >= 0;
    return emptiedAtCommit;
}

// The command is over: its commit point fires no more.
void forgetCommand() {
    CommitPoint::disarm();
    emptiedAtCommit = false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allBlank(std::string_view text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

}  // namespace

void logging(std::string sql) {
    forgetCommand();
    const int fd = emptyJournal();
    if (fd < 0) {
        std::cout << "Error opening file!" << std::endl;
        return;
    }
    if (FileIo::writeAll(fd, sql)) {
        CommitPoint::arm(emptyAtCommit);
        return;
    }
    // A cut-off command would be replayed as something the user never wrote.
    if (FileIo::truncateFile(fd, 0)) return;
    kept.value.reset();
    emptyJournal();
}

void clear_log() {
    const bool emptied = emptiedAtCommit;
    forgetCommand();
    if (!emptied) emptyJournal();
}

std::vector<std::string> exec_rem_sqls() {
    std::vector<std::string> pieces;
    std::string content;
    FileIo::FileDescriptor fd = openNoFollow(O_RDONLY);
    if (!fd.isOpen()) return pieces;
    const bool read = FileIo::readToEnd(fd.get(), content);
    fd.reset();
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
    forgetCommand();
    // Offered only once it is out of the journal: a replay that left it there would run again
    // at every start.
    if (emptyJournal() < 0) throw std::runtime_error("Failed to empty logging.txt; the recovered SQL stays pending");
    return pieces;
}
