#include "exchange/api_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "base/file_io.h"
#include "base/load_order.h"

std::unordered_map<std::string, std::string> API QUORCORE_LOAD_A(15);

namespace {

constexpr const char* keyFolder = "./keys";

// Creates the key folder owner-only. False with errno set when it is missing and cannot be
// made; an existing entry of that name is left to the write, which reports it.
bool makeKeyFolder() {
    if (::mkdir(keyFolder, S_IRWXU) == 0) return ::chmod(keyFolder, S_IRWXU) == 0;
    return errno == EEXIST;
}

// The key replaces the file whole, through an owner-only temporary renamed over it: a crash or
// a full disk leaves the previous key or the new one, never an empty or cut file, and no byte
// of a key is ever in a file others may open.
void writeKeyFile(const std::string& path, const std::string& key) {
    try {
        FileIo::replaceFile(path, key + '\n', S_IRUSR | S_IWUSR);
    } catch (const FileIo::CannotCreateError&) {
        throw std::runtime_error("Failed to open file for writing: " + path);
    } catch (const std::system_error&) {
        throw std::runtime_error("Failed to write file: " + path);
    }
}

}  // namespace

namespace ExchangeHelper {

bool update_api_keys(std::string exchange, std::string key) {
    const std::string path = std::string(keyFolder) + "/" + exchange;
    try {
        if (!makeKeyFolder()) throw std::runtime_error(std::string("Error creating directory: ") + std::strerror(errno));
        writeKeyFile(path, key);
    } catch (const std::exception& e) {
        throw std::runtime_error("some error occurred while opening the file: " + path + " (" + e.what() + ")");
    }
    API[exchange] = std::move(key);
    return true;
}

void load_api_keys() {
    namespace fs = std::filesystem;
    if (!makeKeyFolder()) throw std::runtime_error(std::string("Failed to create folder: ") + std::strerror(errno));
    for (const fs::directory_entry& entry : fs::directory_iterator(keyFolder)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec)) continue;
        const FileIo::FileDescriptor fd = FileIo::openFile(entry.path(), O_RDONLY);
        if (!fd.isOpen()) {
            std::cerr << "Failed to open: " << std::quoted(entry.path().string()) << '\n';
            continue;
        }
        // A key cut short by a failed read would be sent as if it were the stored one.
        std::string key;
        if (!FileIo::readToEnd(fd.get(), key)) {
            std::cerr << "Failed to read: " << std::quoted(entry.path().string()) << '\n';
            continue;
        }
        // Line ends go too, so a loaded key equals the one the statement stored.
        std::erase_if(key, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
        API[entry.path().filename().string()] = std::move(key);
    }
}

}  // namespace ExchangeHelper
