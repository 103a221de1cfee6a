#pragma once

#include <optional>
#include <string>

// The two readers of the current-database file (doc/current_db.md): the check before every
// statement reads it as JSON, the start-up loader reads its first line as text. Every writer's
// bytes satisfy both. The writers are MyUtility::changeCurrentDb, the loader and the check.

namespace CurrentDbFile {

// The check before every statement. When nothing is at path, creates the file (and its folder)
// naming "test" and answers "test". Otherwise reads it as JSON: the name of a string
// "current_db" in it, or nothing for any other valid value. A read is answered again without a
// read while a stat shows the very file it came from, unchanged. Throws std::runtime_error
// "Failed to parse current_db.meta JSON." (after "Error parsing JSON: <reason>" on standard
// error) for a text that is not JSON, "Error creating directory: <reason>" when its folder
// cannot be made, "Error: Could not create file '<path>'" when the file cannot; a status query
// that fails for another reason than a missing entry throws std::filesystem::filesystem_error.
// Statements run one at a time: no lock.
std::optional<std::string> selectedDatabase(const std::string& path);

}  // namespace CurrentDbFile

// The name on the first line of the current-database file, read as text (the start-up loader's
// reader). Throws "Unable to open meta file", "Key 'current_db' not found" or
// "Invalid format in meta file".
std::string getCurrentDatabase(std::string& path);
