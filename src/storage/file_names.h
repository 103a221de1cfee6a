#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// Every name of a file or folder under ./db is made here: the catalogs, the table folders and
// the files of each table (doc/catalog.md, doc/table_files.md, doc/tick_records.md). The
// current-database file is currentDbPath (storage/my_utility.h).

// The most bytes a file or folder name may take (NAME_MAX): every name made here must fit.
inline constexpr std::size_t kFileNameLimit = 255;

inline constexpr std::string_view kCatalogSuffix = ".tolmek.db";
// The longest database name whose every file fits: the catalog's is the longest name made from
// it (the table folder is the name alone; whole-file saves name their temporaries apart).
inline constexpr std::size_t kLongestDatabaseName = kFileNameLimit - kCatalogSuffix.size();

// dbDirectoryPath + "/" + database + kCatalogSuffix.
std::string catalogFilePath(const std::string& database);
// The same into out, whose room is reused from call to call.
void catalogFilePath(std::string& out, const std::string& database);

// The suffixes of a relational table's three files, in the order the row scan opens them.
inline constexpr std::array<const char*, 3> kTableSuffixes = {".index", ".data", ".delete"};

// tableDirectory + "/" + database: the folder of the database's table files.
std::string tableFolder(const std::string& database);

namespace PagerHandler {

// tableFolder(database) + "/" + table + suffix (".index", ".data", ".delete", or a marker's or
// temporary's suffix; "" for the common stem).
std::string tableFilePath(const std::string& database, const std::string& table, std::string_view suffix);

}  // namespace PagerHandler
