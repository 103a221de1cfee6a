/*
 * File helpers of the engine: existence checks, whole-file reads, truncating writes that first
 * create missing parent folders, recording the selected database in currentDbPath, name trimming
 * and lowercasing, and a catalog lookup of table names. The writers throw std::runtime_error on
 * failure, while readAFile and checkIfFileExist answer false instead.
 */
#include "storage/my_utility.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "base/load_order.h"
#include "storage/catalog.h"
#include "storage/file_names.h"

namespace fs = std::filesystem;

std::string currentDatabase QUORCORE_LOAD_A(3) = "";

namespace MyUtility {

bool checkIfFileExist(std::string path) {
    // A trailing "\r\n" read from a file is dropped this way, so "a.db\r\n" is looked up as
    // "a.db".
    std::erase(path, '\r');
    std::erase(path, '\n');
    std::error_code ignored;
    return FileIo::fileExists(path, ignored);
}

std::pair<bool, std::string> readAFile(const std::string& path) {
    // A missing file answers {false, ""} before any open is tried.
    if (!checkIfFileExist(path)) return {false, ""};
    const FileIo::FileDescriptor fd = FileIo::openFile(path, O_RDONLY);
    std::string content;
    if (!fd.isOpen() || !FileIo::readToEnd(fd.get(), content)) return {false, ""};
    return {true, std::move(content)};
}

void createParentFolders(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // The global fileExists is used here, so a failing status query of the parent throws
    // filesystem_error, not runtime_error; a bare name such as "t.txt" has an empty parent and
    // creates nothing.
    if (parent.empty() || fileExists(parent)) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("Error creating directory: " + ec.message());
}

void createFile(const std::string& path, const std::string& content) {
    createParentFolders(path);
    const FileIo::FileDescriptor fd = FileIo::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd.isOpen()) throw std::runtime_error("Error: Could not create or open file '" + path + "' for writing");
    if (!FileIo::writeAll(fd.get(), content)) throw std::runtime_error("Error: Could not write file '" + path + "'");
}

void overwriteFile(const std::string_view& path, const std::string_view& content) {
    const std::string name(path);
    createParentFolders(name);
    const FileIo::FileDescriptor fd = FileIo::openFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd.isOpen()) throw std::runtime_error("Failed to open file for writing: " + name);
    // "x" is written as two bytes, 'x' and the line feed.
    if (!FileIo::writeAll(fd.get(), std::string(content) + '\n'))
        throw std::runtime_error("Failed to write file: " + name);
}

void changeCurrentDb(const std::string& name) {
    const std::string failure = "Error: Could not open file " + currentDbPath;
    try {
        FileIo::replaceFile(currentDbPath, "{\"current_db\":\"" + name + "\"}");
    } catch (const FileIo::CannotCreateError&) {
        throw std::runtime_error(failure);
    } catch (const std::system_error& e) {
        throw std::runtime_error(failure + ": " + e.what());
    }
}

std::string extractBaseName(const std::string& path) {
    // filename().stem() drops the last extension and the loop drops the rest: "my.sma.cpp" gives
    // "my.sma", then "my".
    fs::path name = fs::path(path).filename().stem();
    while (name.has_extension()) name = name.stem();
    return name.string();
}

std::string to_lower(std::string text) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's negative range.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::pair<bool, std::string> checkIfTableExist(const std::string& table) {
    if (currentCatalogListsTable(table)) return {true, ""};
    return {false, "the table name " + table + " not exist"};
}

}  // namespace MyUtility

bool fileExists(const std::string& path) {
    std::error_code error;
    const bool found = FileIo::fileExists(path, error);
    if (error) throw fs::filesystem_error("status", path, error);
    return found;
}

bool checkDBexist(const std::string& name) {
    // Goes through checkIfFileExist, so CR and LF in the path are dropped and status errors answer
    // false.
    return MyUtility::checkIfFileExist(catalogFilePath(name));
}
