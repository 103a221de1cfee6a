#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "storage/current_db_file.h"  // the current-database file's readers

// Process-wide paths and the database in use. Every path is relative to the working directory.
extern std::string currentDbPath;    // "./db/current_db.meta"
extern std::string dbDirectoryPath;  // "./db"; catalog of d: dbDirectoryPath + "/" + d + ".tolmek.db"
extern std::string currentDatabase;  // "" while none is selected; written on the statement thread only
extern std::string tableDirectory;   // "./db/tables"; files of table t of d: tableDirectory/d/t.{index,data,delete}

// File helpers, all of MyUtility: those below, and the ground floor's whole-file replace and
// folder sync (replaceFile, syncFolder and the replace's temporaries, base/file_io.h, included
// here). None takes a lock; only checkIfTableExist keeps state.
namespace MyUtility {

// Something (file, folder, anything) exists at path once every CR and LF is removed from it.
// Any failure of the status query answers false.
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

// (true, "") when the current database's catalog file lists table (exact bytes); otherwise
// (false, "the table name " + table + " not exist"). Takes the file's identity at every call and
// reads it only when that changed (doc/catalog.md); answers and errors are those of a re-read.
// Defined with the catalog (storage/catalog.cpp).
std::pair<bool, std::string> checkIfTableExist(const std::string& table);

}  // namespace MyUtility

// Something exists at path; a status query that fails for another reason than a missing entry
// throws std::filesystem::filesystem_error.
bool fileExists(const std::string& path);

// The catalog of database name exists.
bool checkDBexist(const std::string& name);
