#include "storage/current_db_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "base/file_io.h"
#include "base/load_order.h"
#include "base/stat_cache.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"

namespace {

// What a read of the file found: the name of a string "current_db", or nothing for any other
// valid value. Throws, after the standard-error line, when the text is not JSON.
std::optional<std::string> namedDatabase(const std::string& content) {
    JSONParser document;
    try {
        std::size_t position = 0;
        document.data.push_back(document.parseValue(content, position));
    } catch (const std::exception& e) {
        std::cerr << "Error parsing JSON: " << e.what() << '\n';
        throw std::runtime_error("Failed to parse current_db.meta JSON.");
    }
    const JSONParser::JSONValue record = document.getObject(0);
    const auto* members = std::get_if<JSONParser::JSONObject>(&record);
    if (members == nullptr) return std::nullopt;
    const auto name = members->find("current_db");
    if (name == members->end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&name->second);
    if (text == nullptr) return std::nullopt;
    return *text;
}

// The last read, by path. A text that fails to parse is never remembered, so it is reported
// each time.
StatCache<StatRule::unchanged, std::optional<std::string>> lastReading QUORCORE_LOAD_A(21){1};

}  // namespace

namespace CurrentDbFile {

std::optional<std::string> selectedDatabase(const std::string& path) {
    // A regular file at the path: its folder exists and it is read (or answered from memory).
    const std::optional<FileIdentity> found = fileIdentity(path);
    if (found && S_ISREG(found->mode)) {
        if (const auto* name = lastReading.find(path, *found)) return *name;
        const FileIo::FileDescriptor fd = FileIo::openFile(path, O_RDONLY);
        struct stat st {};
        std::string content;
        TakenStat taken;  // vouches for nothing unless a regular file's stat settled
        if (fd.isOpen() && ::fstat(fd.get(), &st) == 0) {
            // Settled before the read: any change from here on shows in a later stat.
            if (S_ISREG(st.st_mode)) taken = TakenStat::beforeRead(FileIdentity::of(st));
            // A file that cannot be read holds no JSON.
            if (!FileIo::readToEnd(fd.get(), content)) content.clear();
        }
        lastReading.forget(path);
        std::optional<std::string> name = namedDatabase(content);
        lastReading.remember(path, taken, name);
        return name;
    }

    MyUtility::createParentFolders(path);
    if (!fileExists(path)) {
        try {
            FileIo::replaceFile(path, "{\"current_db\":\"test\"}\n");
        } catch (const std::system_error&) {
            throw std::runtime_error("Error: Could not create file '" + path + "'");
        }
        return "test";
    }
    return namedDatabase(MyUtility::readAFile(path).second);
}

}  // namespace CurrentDbFile

std::string getCurrentDatabase(std::string& path) {
    std::string line;
    {
        const FileIo::FileDescriptor fd = FileIo::openFile(path, O_RDONLY);
        if (!fd.isOpen()) throw std::runtime_error("Unable to open meta file");
        // A file that cannot be read has no first line, and so no key.
        if (!FileIo::readToEnd(fd.get(), line)) line.clear();
    }
    line.erase(std::min(line.find('\n'), line.size()));
    const std::size_t key = line.find("\"current_db\"");
    if (key == std::string::npos) throw std::runtime_error("Key 'current_db' not found");
    const std::size_t colon = line.find(':', key);
    const std::size_t open = colon == std::string::npos ? colon : line.find('"', colon);
    const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) throw std::runtime_error("Invalid format in meta file");
    return line.substr(open + 1, close - open - 1);
}
