/*
 * Builds every path under the db roots from a few suffix constants: catalogs sit in
 * dbDirectoryPath, while table files, their markers and the vacuum's temporaries sit in
 * tableFolder(database). tablePath is the one joiner for names in a table folder, and
 * kLongestTableName is derived from the longest suffix any of those names appends.
 */
#include "storage/file_names.h"

#include <algorithm>

#include "base/load_order.h"

std::string currentDbPath QUORCORE_LOAD_A(1) = "./db/current_db.meta";
std::string dbDirectoryPath QUORCORE_LOAD_A(2) = "./db";
std::string tableDirectory QUORCORE_LOAD_A(4) = "./db/tables";

namespace {

// By TableFile.
constexpr std::array<std::string_view, 3> kTableSuffixes = {".index", ".data", ".delete"};
constexpr std::string_view kUpdateMarkerSuffix = ".update";
constexpr std::string_view kPendingMarkerSuffix = ".pending";
constexpr std::string_view kVacuumMarkerSuffix = ".swap";
// Appended to the name of the file a vacuum temporary stands in for.
constexpr std::string_view kVacuumTemporarySuffix = ".new";

// The enum's value indexes the array, so TableFile and kTableSuffixes must keep the same order:
// index to .index, data to .data, tombstones to .delete.
constexpr std::string_view suffixOf(TableFile file) { return kTableSuffixes[static_cast<std::size_t>(file)]; }

// Every suffix a name beside a table's files takes.
constexpr std::size_t longestTableSuffix() {
    // The marker's own temporary stacks two suffixes: .swap plus .new is 9 bytes, against 7 for
    // .update and 8 for .pending.
    std::size_t longest = std::max({kUpdateMarkerSuffix.size(), kPendingMarkerSuffix.size(),
                                    kVacuumMarkerSuffix.size() + kVacuumTemporarySuffix.size()});
    // Each table file's vacuum temporary also stacks two; .delete plus .new, 11 bytes, is the
    // longest of all.
    for (const std::string_view suffix : kTableSuffixes)
        longest = std::max(longest, suffix.size() + kVacuumTemporarySuffix.size());
    return longest;
}

std::string tablePath(const std::string& database, const std::string& table, std::string_view suffix,
                      std::string_view more = {}) {
    std::string path = tableFolder(database);
    path.append("/").append(table).append(suffix).append(more);
    return path;
}

}  // namespace

// With the 255-byte limit and the 11-byte .delete.new, this is 244.
extern const std::size_t kLongestTableName = kFileNameLimit - longestTableSuffix();

std::string catalogFilePath(const std::string& database) {
    std::string path;
    catalogFilePath(path, database);
    return path;
}

void catalogFilePath(std::string& out, const std::string& database) {
    // assign reuses out's room; database shop gives ./db/shop.tolmek.db under the default root.
    out.assign(dbDirectoryPath).append("/").append(database).append(kCatalogSuffix);
}

std::string tableFolder(const std::string& database) { return tableDirectory + "/" + database; }

std::string droppedCatalogPath(const std::string& database) {
    std::string path = tableFolder(database);
    path.append("/.dropped").append(kCatalogSuffix);
    return path;
}

namespace PagerHandler {

std::string tableFilePath(const std::string& database, const std::string& table, TableFile file) {
    return tablePath(database, table, suffixOf(file));
}

std::string tableFilePrefix(const std::string& database, const std::string& table) {
    // The trailing dot keeps a prefix match for table t from also catching the files of table tx.
    return tablePath(database, table, ".");
}

std::string updateMarkerPath(const std::string& database, const std::string& table) {
    return tablePath(database, table, kUpdateMarkerSuffix);
}

std::string pendingMarkerPath(const std::string& database, const std::string& table) {
    return tablePath(database, table, kPendingMarkerSuffix);
}

std::optional<std::string> pendingMarkerTable(std::string_view name) {
    // For example orders.pending gives orders; a bare .pending gives an empty name.
    if (!name.ends_with(kPendingMarkerSuffix)) return std::nullopt;
    return std::string(name.substr(0, name.size() - kPendingMarkerSuffix.size()));
}

std::string vacuumTemporaryPath(const std::string& database, const std::string& table, TableFile file) {
    // The .new goes after the file's own suffix, as in t.index.new.
    return tablePath(database, table, suffixOf(file), kVacuumTemporarySuffix);
}

std::string vacuumMarkerPath(const std::string& database, const std::string& table) {
    return tablePath(database, table, kVacuumMarkerSuffix);
}

std::string vacuumMarkerTemporaryPath(const std::string& database, const std::string& table) {
    return tablePath(database, table, kVacuumMarkerSuffix, kVacuumTemporarySuffix);
}

std::string vacuumMarkerText(const std::string& table) {
    std::string text;
    // One line per file in kTableFiles order, each a bare name without folder: t.index.new,
    // t.data.new, t.delete.new.
    for (const TableFile file : kTableFiles)
        text.append(table).append(suffixOf(file)).append(kVacuumTemporarySuffix).append("\n");
    return text;
}

}  // namespace PagerHandler
