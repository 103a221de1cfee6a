#include "tick/plugin_folders.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/load_order.h"
#include "base/text_format.h"
#include "storage/my_utility.h"

namespace fs = std::filesystem;

namespace HFT::InitalStorage {

PluginMap Indicators QUORCORE_LOAD_B(7);
PluginMap Strategy QUORCORE_LOAD_B(7);

bool scanPluginFolder(const std::string& folder, PluginMap& map) {
    map.clear();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    fs::directory_iterator entry(folder, ec);
    if (ec) return false;  // a folder that cannot be listed offers nothing
    std::int64_t ordinal = 0;
    while (entry != fs::directory_iterator()) {
        // Follows a link to its target; a broken link or a failed query is no regular file.
        std::error_code status;
        // A copy's temporary that a killed ADD ... FROM FILE left is no source.
        if (entry->is_regular_file(status) && !FileIo::isReplaceTemporary(entry->path().filename().string())) {
            fs::path absolute = fs::absolute(entry->path(), status);
            if (status) absolute = entry->path();
            map[entry->path().stem().string()] = {absolute.string(), ordinal++};
        }
        entry.increment(ec);
        if (ec) break;
    }
    return true;
}

bool initialIndicatorLoad() { return scanPluginFolder("./fastindicator", Indicators); }
bool initialStrategyLoad() { return scanPluginFolder("./faststrategy", Strategy); }

std::string listingText(const PluginMap& map) {
    std::string text;
    for (const auto& [name, file] : map)
        text += "indicator \x1b[1;32m" + name + "\x1b[0m file path is \x1b[1;32m" + file.first + "\x1b[0m\n";
    return text;
}

}  // namespace HFT::InitalStorage

namespace {

// What differs between the two copy statements.
struct PluginKind {
    const char* folder;
    const char* extension;
    const char* kind;  // "indicator" or "strategy", in the error texts
    const HFT::InitalStorage::PluginMap& map;
};

void copyPluginSource(std::string path, const PluginKind& kind) {
    std::erase(path, '\r');
    // Only a regular file is a source; a folder would give a copy without a name.
    std::string probe = path;
    std::erase(probe, '\n');
    std::error_code ec;
    if (!MyUtility::checkIfFileExist(path) || !fs::is_regular_file(probe, ec))
        throw std::runtime_error(formatText("the file {} not exist ", path));
    const std::string base = MyUtility::extractBaseName(path);
    const auto [read, content] = MyUtility::readAFile(path);
    if (!read) throw std::runtime_error(formatText("error while opening the  file {}  ", path));
    if (kind.map.contains(base))
        throw std::runtime_error(formatText("{} with base name  {}  already exist ", kind.kind, base));
    const std::string failed = formatText("Failed to save the {}  try again ", kind.kind);
    fs::create_directories(kind.folder, ec);
    // A copy replaced whole or not at all: a failed write leaves no partial file behind.
    try {
        FileIo::replaceFile(std::string(kind.folder) + "/" + base + kind.extension, content);
    } catch (const std::system_error&) {
        throw std::runtime_error(failed);
    }
}

}  // namespace

namespace IndicatorHandler {

void parseIndicators(const AddHftIndicatorStatement& statement) {
    copyPluginSource(statement.filePath, {"./fastindicator", ".cpp", "indicator", HFT::InitalStorage::Indicators});
}

}  // namespace IndicatorHandler

namespace StrategyHandler {

void parseStrategy(const AddHftStrategyStatement& statement) {
    copyPluginSource(statement.filePath, {"./faststrategy", ".hpp", "strategy", HFT::InitalStorage::Strategy});
}

}  // namespace StrategyHandler
