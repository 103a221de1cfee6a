#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_io.h"

// An UPDATE's marker (PagerHandler::updateMarkerPath), beside the table's files: the pairs of
// the UPDATE in progress, one line "k p\n" per row, written before the row's new version is
// appended as record p; its old record k is tombstoned only once record p is whole. A start that
// finds it tombstones k for every whole record p (doc/table_files.md, "Update").

// The marker of one running UPDATE, opened (and cut) at its first pair. The caller holds the
// table's lock.
class UpdateMarker {
public:
    explicit UpdateMarker(std::string path);
    // Every pair still listed is complete: the marker has done its work.
    ~UpdateMarker();
    UpdateMarker(const UpdateMarker&) = delete;
    UpdateMarker& operator=(const UpdateMarker&) = delete;

    // Where the next line goes.
    std::int64_t end() const { return size_; }

    // Lists pairs (whole lines) before anything of them is written, in one write. Returns how
    // many lines reached the marker whole; when not all did, failure holds the reason (a line
    // cut short is no pair).
    std::size_t add(std::string_view lines, std::string& failure);

    // The pairs from offset at on were taken back: nothing of them remains. The statement ends
    // after it. When the marker cannot be cut, their bytes are blanked instead: without a line
    // feed they are a last line cut short, which no start takes for a pair (a marker kept for
    // the next start must not list versions that were never whole).
    void dropFrom(std::int64_t at);

    // The last pairs could not be finished nor taken back: the next start finishes them.
    void keep() { keep_ = true; }

private:
    std::string failureText() const;

    std::string path_;
    FileIo::FileDescriptor fd_;
    std::int64_t size_ = 0;
    bool keep_ = false;
};

namespace PagerHandler {

// Settles the pairs an UPDATE left in table's marker: tombstones the old record of every pair
// whose new record is whole, then removes the marker. Leaves a marker of a table without
// cached columns alone. Throws when the marker is damaged or cannot be settled. The caller
// holds the table's lock; it runs before anything moves records (the vacuum). Returns whether
// it wrote a tombstone: the index trees then still hold the keys of those old records.
bool finishInterruptedUpdate(const std::string& database, const std::string& table);

}  // namespace PagerHandler
