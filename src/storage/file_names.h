#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Every name of a file or folder under ./db is made here, and callers ask for a file by its role:
// the roots, the catalogs, the table folders, the files of each table and the markers and
// temporaries kept beside them (doc/catalog.md, doc/table_files.md, doc/tick_records.md). The
// names and their layout on disk are those of the docs; nothing else spells a suffix. The one
// name spelled elsewhere is the relative path of the current-database file that the shell and
// the module hand to Parser::ensureCurrentDbFile, which names the same file as currentDbPath.

// The roots, relative to the working directory: the current-database file (./db/current_db.meta),
// the catalogs' folder (./db) and the folder of the table folders (./db/tables).
extern std::string currentDbPath;
extern std::string dbDirectoryPath;
extern std::string tableDirectory;

// The most bytes a file or folder name may take (NAME_MAX): every name made here must fit.
inline constexpr std::size_t kFileNameLimit = 255;

inline constexpr std::string_view kCatalogSuffix = ".tolmek.db";
// The longest database name whose every file fits: the catalog's is the longest name made from
// it (the table folder is the name alone; whole-file saves name their temporaries apart).
inline constexpr std::size_t kLongestDatabaseName = kFileNameLimit - kCatalogSuffix.size();

// The longest table name whose every file fits: the vacuum's temporary of its delete file
// (t.delete.new) is the longest name made from it.
extern const std::size_t kLongestTableName;

// dbDirectoryPath + "/" + database + kCatalogSuffix.
std::string catalogFilePath(const std::string& database);
// The same into out, whose room is reused from call to call.
void catalogFilePath(std::string& out, const std::string& database);

// tableDirectory + "/" + database: the folder of the database's table files.
std::string tableFolder(const std::string& database);

// tableFolder(database) + "/.dropped.tolmek.db": where DROP DATABASE moves the catalog before it
// clears the selection; a start that finds it there finishes the drop. No table name begins
// with a dot.
std::string droppedCatalogPath(const std::string& database);

// The three files of a relational table (t.index, t.data, t.delete; an HFT table's tick records
// are its data file).
enum class TableFile { index, data, tombstones };
// In the order the row scan opens them.
inline constexpr std::array<TableFile, 3> kTableFiles = {TableFile::index, TableFile::data, TableFile::tombstones};

namespace PagerHandler {

// tableFolder(database) + "/" + table + the file's suffix.
std::string tableFilePath(const std::string& database, const std::string& table, TableFile file);

// What the path of every file of the table begins with: tableFolder(database) + "/" + table + ".".
std::string tableFilePrefix(const std::string& database, const std::string& table);

// The marker of an UPDATE in progress (t.update).
std::string updateMarkerPath(const std::string& database, const std::string& table);

// The marker of a CREATE TABLE or DROP TABLE in progress (t.pending).
std::string pendingMarkerPath(const std::string& database, const std::string& table);
// The table whose pending marker has the file name name; nothing for any other name.
std::optional<std::string> pendingMarkerTable(std::string_view name);

// The vacuum's swap: the compacted copy of file is written to its temporary (t.index.new, ...),
// and the marker (t.swap) is present while the temporaries are renamed over the files. Older
// builds wrote the marker through a temporary of its own (t.swap.new).
std::string vacuumTemporaryPath(const std::string& database, const std::string& table, TableFile file);
std::string vacuumMarkerPath(const std::string& database, const std::string& table);
std::string vacuumMarkerTemporaryPath(const std::string& database, const std::string& table);
// The marker's text: the names of the three temporaries in the folder, one a line.
std::string vacuumMarkerText(const std::string& table);

}  // namespace PagerHandler
