#include "storage/update_marker.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/text_format.h"
#include "storage/my_utility.h"
#include "storage/table_scan.h"
#include "storage/tombstone_file.h"

UpdateMarker::UpdateMarker(std::string path) : path_(std::move(path)) {}

UpdateMarker::~UpdateMarker() {
    if (!fd_.isOpen()) return;
    fd_.reset();
    if (!keep_) FileIo::removeFile(path_);
}

std::size_t UpdateMarker::add(std::string_view lines, std::string& failure) {
    if (!fd_.isOpen()) {
        fd_ = FileIo::openFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd_.isOpen()) {
            failure = failureText();
            return 0;
        }
    }
    const std::size_t done = FileIo::writeSomeAt(fd_.get(), lines.data(), lines.size(), size_);
    if (done < lines.size()) failure = failureText();
    size_ += static_cast<std::int64_t>(done);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
}

void UpdateMarker::dropFrom(std::int64_t at) {
    if (!fd_.isOpen() || at >= size_) return;
    if (FileIo::truncateFile(fd_.get(), at)) {
        size_ = at;
        return;
    }
    const std::string blanks(static_cast<std::size_t>(size_ - at), ' ');
    if (!FileIo::writeAllAt(fd_.get(), blanks.data(), blanks.size(), at)) {
        // Nothing more can be done here; the line feeds left name records past the end, which
        // the next start finds not whole, before anything is appended.
    }
}

std::string UpdateMarker::failureText() const {
    return formatText("Cannot write the update marker {}: {}", path_, std::strerror(errno));
}

namespace PagerHandler {

bool finishInterruptedUpdate(const std::string& database, const std::string& table) {
    const std::string marker = updateMarkerPath(database, table);
    std::error_code error;
    const bool present = FileIo::fileExists(marker, error);
    // A table whose name leaves no room for the marker's cannot have one (an entry older than
    // the name-length check).
    if (error && error != std::errc::filename_too_long)
        throw std::runtime_error(formatText("Cannot read the update marker {}: {}", marker, error.message()));
    if (!present) return false;
    const StoredLayout layout = storedLayout(database, table);
    // Without its columns the records cannot be located; the marker waits for a readable schema.
    if (!layout.known) return false;
    const auto [read, text] = MyUtility::readAFile(marker);
    if (!read) throw std::runtime_error("Cannot read the update marker " + marker);
    const std::int64_t records = getFileSize(tableFilePath(database, table, TableFile::index)) / layout.recordSize();

    const std::string deletePath = tableFilePath(database, table, TableFile::tombstones);
    TombstoneFile tombstones(deletePath);
    bool marked = false;
    // Only whole lines are pairs: a line cut short was written before anything of its pair.
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::int64_t oldPosition = -1, newPosition = -1;
        const char* p = text.data() + at;
        const char* last = text.data() + end;
        auto parsed = std::from_chars(p, last, oldPosition);
        if (parsed.ec == std::errc() && parsed.ptr < last && *parsed.ptr == ' ')
            parsed = std::from_chars(parsed.ptr + 1, last, newPosition);
        if (parsed.ec != std::errc() || parsed.ptr != last || oldPosition < 0 || newPosition <= oldPosition)
            throw std::runtime_error("Damaged update marker " + marker);
        // The new version is whole: the old one goes. Otherwise it stays, and the partial
        // record is no record.
        if (newPosition >= records) continue;
        if (!tombstones.open()) throw std::runtime_error("Failed to open delete file: " + deletePath);
        tombstones.mark(oldPosition);
        marked = true;
    }
    if (!FileIo::removeFile(marker) && errno != ENOENT)
        throw std::runtime_error(formatText("Cannot remove the update marker {}: {}", marker, std::strerror(errno)));
    return marked;
}

}  // namespace PagerHandler
