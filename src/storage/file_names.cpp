#include "storage/file_names.h"

#include "storage/my_utility.h"

std::string catalogFilePath(const std::string& database) {
    std::string path;
    catalogFilePath(path, database);
    return path;
}

void catalogFilePath(std::string& out, const std::string& database) {
    out.assign(dbDirectoryPath).append("/").append(database).append(kCatalogSuffix);
}

std::string tableFolder(const std::string& database) { return tableDirectory + "/" + database; }

namespace PagerHandler {

std::string tableFilePath(const std::string& database, const std::string& table, std::string_view suffix) {
    std::string path = tableFolder(database);
    path.append("/").append(table).append(suffix);
    return path;
}

}  // namespace PagerHandler
