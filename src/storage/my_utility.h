#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "storage/current_db_file.h"  // the current-database file's readers
#include "storage/file_names.h"       // the path globals

extern std::string currentDatabase;  // "" while none is selected; written on the statement thread only

// The engine's file helpers. Only checkIfTableExist takes a lock and keeps state: the catalog's
// cache of listed names (storage/catalog.h), whose mutex it holds while it looks the names up or
// stores them, never across a file read.
namespace MyUtility {

// Something (file, folder, anything) exists at path once every CR and LF is removed from it
// (FileIo::fileExists). Any failure of the status query answers false.
bool checkIfFileExist(std::string path);

// {true, whole content}, or {false, ""} for a missing, unopenable or unreadable file.
std::pair<bool, std::string> readAFile(const std::string& path);

// Creates path's missing parent folders. Throws std::runtime_error
// "Error creating directory: " + the platform's message.
void createParentFolders(const std::filesystem::path& path);

// Parent folders, then path truncated and filled with exactly content.
void createFile(const std::string& path, const std::string& content);

// Parent folders, then path truncated and filled with content and one line feed.
void overwriteFile(const std::string_view& path, const std::string_view& content);

// Writes {"current_db":"<name>"} (no line feed) to currentDbPath; creates no folder. Replaces
// the file whole (see replaceFile). Callers set currentDatabase themselves.
void changeCurrentDb(const std::string& name);

// File name without any extension: "dir/my.sma.cpp" gives "my", ".cfg.txt" gives ".cfg".
std::string extractBaseName(const std::string& path);

std::string to_lower(std::string text);

// (true, "") when the current database's catalog file lists table (currentCatalogListsTable,
// storage/catalog.h, with its errors); otherwise (false, "the table name " + table + " not exist").
std::pair<bool, std::string> checkIfTableExist(const std::string& table);

}  // namespace MyUtility

// Something exists at path (FileIo::fileExists); a status query that fails for another reason
// than a missing entry throws std::filesystem::filesystem_error.
bool fileExists(const std::string& path);

// The catalog of database name exists.
bool checkDBexist(const std::string& name);
