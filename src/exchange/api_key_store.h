#pragma once

#include <string>
#include <unordered_map>

// The exchange API keys. A key is a secret: nothing here writes it to standard output,
// standard error or an error message. Runs on the caller's thread; no other thread touches
// API or the key files.

// Exchange name to the last key stored for it in this process; empty at start (start-up does
// not read the key folder).
extern std::unordered_map<std::string, std::string> API;

namespace ExchangeHelper {

// Writes key and one line end to "./keys/<exchange>", replacing the file, and sets API's entry.
// The folder is created 0700 and the file 0600 before any byte of the key reaches it (an
// existing file is narrowed first). Returns true. On failure (a short write included, which
// leaves the file empty) API is unchanged and it throws std::runtime_error
// "some error occurred while opening the file: ./keys/<exchange> (<why>)".
bool update_api_keys(std::string exchange, std::string key);

// Loads every regular file of "./keys" (links count by their target) into API under its file
// name, with spaces, tabs and line ends removed. Creates the folder (0700) when missing, or
// throws std::runtime_error "Failed to create folder: <why>"; a folder that cannot be listed
// throws std::filesystem::filesystem_error. A file that cannot be opened gets one line
// "Failed to open: \"<path>\"" on standard error and the others are still loaded.
void load_api_keys();

}  // namespace ExchangeHelper
