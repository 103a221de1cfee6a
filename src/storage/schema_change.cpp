#include "storage/schema_change.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/file_names.h"
#include "storage/index_build.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/vacuum.h"

namespace {

using Value = JSONParser::JSONValue;
using Object = JSONParser::JSONObject;
using Array = JSONParser::JSONArray;

const char* constraintName(ColumnConstraint code) {
    switch (code) {
        case ColumnConstraint::NOT_NULL: return "not_null";
        case ColumnConstraint::PRIMARY_KEY: return "primary_key";
        case ColumnConstraint::UNIQUE: return "unique";
        case ColumnConstraint::AUTO_INCREMENT: return "auto_increment";
    }
    return nullptr;
}

// The database's table folder and files are named by currentDatabase, which comes from the
// current-database file: only an identifier may become part of a path, as at load.
void requireStoredDatabase() {
    if (!isStoredName(currentDatabase))
        throw std::runtime_error("Database name '" + currentDatabase + "' is not an identifier");
}

// varchar(N) splits into type "varchar" and length N; any other type text stays whole.
void splitLength(const ColumnDefinition& definition, Object& column, TableGlobalColumnNode& node) {
    if (definition.type.find("varchar(") == std::string::npos) return;
    const std::size_t open = definition.type.find('(');
    const std::size_t close = definition.type.find(')');
    if (close == std::string::npos || open + 1 >= close) return;
    int length = 0;
    try {
        length = std::stoi(definition.type.substr(open + 1, close - open - 1));
    } catch (const std::exception&) {
        throw std::runtime_error("Invalid VARCHAR length");
    }
    column["length"] = length;
    column["type"] = std::string("varchar");
    node.length = length;
    node.type = "varchar";
}

// Removes the table's three files; 0, or the error of one that exists but could not be removed.
// Only files: a folder in the way is no file of the table (and makes the next create fail).
int removeTableFiles(const std::string& database, const std::string& table) {
    // Descriptors held open would keep the removed files' space.
    FileCache::forget(PagerHandler::tableFilePrefix(database, table));
    int error = 0;
    for (const TableFile file : kTableFiles) {
        const std::string path = PagerHandler::tableFilePath(database, table, file);
        if (!FileIo::removeFile(path) && errno != ENOENT && errno != EISDIR) error = errno;
    }
    return error;
}

void dropTable(const std::string& table) {
    std::lock_guard tableLock(tableLocks[table]);
    if (currentDatabase.empty()) throw std::runtime_error("No database selected");
    const auto database = globalTableCache.find(currentDatabase);
    if (database == globalTableCache.end()) throw std::runtime_error("Database not found: " + currentDatabase);
    if (database->second.count(table) == 0) throw std::runtime_error("Table '" + table + "' does not exist");
    requireStoredDatabase();

    const std::string path = catalogFilePath(currentDatabase);
    JSONParser catalog(path);
    if (!catalog.loadFromFile("", false)) throw std::runtime_error("Failed to load DB file: " + path);
    Value root = catalog.getObject(0);
    auto& members = std::get<Object>(root);
    if (const auto tables = members.find("tables"); tables != members.end()) {
        auto& elements = std::get<Array>(tables->second);
        for (auto element = elements.begin(); element != elements.end(); ++element) {
            if (std::get<std::string>(std::get<Object>(*element).at("name")) == table) {
                elements.erase(element);
                break;
            }
        }
    }
    catalog.data = {std::move(root)};

    // A swap the vacuum left half done would otherwise outlive the table and be finished over
    // the files of a later table of the same name.
    PagerHandler::finishInterruptedVacuum(currentDatabase, table);
    const std::string folder = tableFolder(currentDatabase);
    const std::string marker = PagerHandler::pendingMarkerPath(currentDatabase, table);
    // A table without files (its folder gone, or a name too long for any file) needs no marker.
    const bool hasFiles = std::any_of(kTableFiles.begin(), kTableFiles.end(), [&](TableFile file) {
        return MyUtility::checkIfFileExist(PagerHandler::tableFilePath(currentDatabase, table, file));
    });
    // Until the catalog is saved nothing but the marker has changed, and a failure takes it away
    // again: an error answer means the table is still whole.
    if (hasFiles) {
        MyUtility::createFile(marker, "");
        try {
            FileIo::syncFolder(folder);
        } catch (...) {
            FileIo::removeFile(marker);
            throw;
        }
    }
    if (!catalog.saveToFile("")) {
        if (hasFiles) FileIo::removeFile(marker);
        throw std::runtime_error("Failed to save updated DB metadata");
    }
    database->second.erase(table);
    // Nothing answers or writes for the dropped table any more: a later table of the name
    // starts from its own files.
    dropTableIndexes(currentDatabase, table);
    releaseHftFiles(currentDatabase, table);
    if (!hasFiles) return;

    // The table is gone. A file that cannot be removed now keeps the marker, and the next start
    // removes it.
    bool removed = removeTableFiles(currentDatabase, table) == 0;
    if (removed) {
        try {
            FileIo::syncFolder(folder);
        } catch (const std::system_error&) {
            removed = false;
        }
    }
    if (removed)
        FileIo::removeFile(marker);
    else
        std::cerr << "DROP TABLE " << table << ": not every file of the table could be removed; the next start "
                  << "removes them\n"
                  << std::flush;
}

}  // namespace

namespace CommandRunner {

void createTableFiles(const std::string& table, JSONParser& catalog) {
    const std::string folder = tableFolder(currentDatabase);
    const std::string marker = PagerHandler::pendingMarkerPath(currentDatabase, table);
    // Descriptors of an earlier table of the name would no longer name its files.
    FileCache::forget(PagerHandler::tableFilePrefix(currentDatabase, table));
    MyUtility::createFile(marker, "");
    try {
        FileIo::syncFolder(folder);
        for (const TableFile file : kTableFiles)
            MyUtility::createFile(PagerHandler::tableFilePath(currentDatabase, table, file), "");
        FileIo::syncFolder(folder);
        if (!catalog.saveToFile("")) throw std::runtime_error(" Failed to save DB JSON file");
    } catch (...) {
        if (removeTableFiles(currentDatabase, table) == 0) FileIo::removeFile(marker);
        throw;
    }
    // A marker that stays (or comes back after a crash) beside a listed table is removed at the
    // next start.
    FileIo::removeFile(marker);
}

}  // namespace CommandRunner

namespace {

// One line on standard error about a step of DROP DATABASE name that could not be done.
void reportDrop(const std::string& name, const std::string& what) {
    std::cerr << "DROP DATABASE " << name << ": " << what << '\n' << std::flush;
}

void dropDatabase(const std::string& name) {
    namespace fs = std::filesystem;
    const std::string path = catalogFilePath(name);
    if (!MyUtility::checkIfFileExist(path)) throw std::runtime_error("Database '" + name + "' does not exist.");
    // The catalog goes first, as for DROP TABLE: a folder left behind names no table of any
    // catalog. It is moved into the table folder rather than removed, where it marks the drop
    // as begun until the selection is cleared: a start that finds it there finishes the drop,
    // and one that finds the catalog in place finds the database whole and selected as before.
    // A failure of either step puts back what the drop changed: nothing changed.
    const std::string folder = tableFolder(name);
    const std::string moved = droppedCatalogPath(name);
    const bool made = fs::create_directories(folder);
    try {
        FileIo::renameFile(path, moved);
    } catch (...) {
        std::error_code ignored;
        if (made) fs::remove(folder, ignored);
        throw;
    }
    try {
        FileIo::syncFolder(dbDirectoryPath);
        FileIo::syncFolder(folder);
    } catch (const std::system_error& e) {
        reportDrop(name, std::string("the catalog's move may not be durable yet: ") + e.what());
    }
    // A drop leaves no database selected.
    try {
        MyUtility::changeCurrentDb("");
    } catch (...) {
        try {
            FileIo::renameFile(moved, path);
            FileIo::syncFolder(dbDirectoryPath);
        } catch (const std::exception& e) {
            reportDrop(name, std::string("the catalog could not be put back: ") + e.what());
        }
        throw;
    }
    globalTableCache.erase(name);
    dbBtrees.erase(name);
    releaseHftFiles(name, "");
    if (currentDatabase == name) currentDatabase = "";
    // The database is gone for every reader: what cannot be removed now is reported, the answer
    // stays success, and the next start removes what is left. The moved catalog goes first, so
    // that what is left never marks a drop whose selection was cleared.
    try {
        if (!FileIo::removeFile(moved))
            throw std::system_error(errno, std::generic_category(), "cannot remove " + moved);
        CommandRunner::finishInterruptedDatabaseDrop(name);
    } catch (const std::exception& e) {
        reportDrop(name, e.what() + std::string("; the next start removes what is left of ") + folder);
    }
}

}  // namespace

namespace CommandRunner {

void generateCreateTableStatement(const CreateStatement& create) {
    std::lock_guard lock(dbMutex);

    Array columns;
    ColumnList nodes;
    for (const ColumnDefinition& definition : create.columns) {
        Array constraints;
        auto node = std::make_shared<TableGlobalColumnNode>();
        node->name = definition.name;
        node->type = definition.type;
        node->precision = definition.precision;
        for (const ColumnConstraint code : definition.constraints) {
            const char* name = constraintName(code);
            if (name == nullptr) continue;
            constraints.emplace_back(std::string(name));
            node->constraints.emplace_back(name);
            if (code == ColumnConstraint::PRIMARY_KEY) node->primaryKey = true;
            if (code == ColumnConstraint::UNIQUE) node->unique = true;
            if (code == ColumnConstraint::AUTO_INCREMENT) node->autoIncrement = true;
        }
        Object column{{"constraints", std::move(constraints)},
                      {"name", definition.name},
                      {"precision", static_cast<int>(definition.precision)},
                      {"type", definition.type}};
        splitLength(definition, column, *node);
        columns.emplace_back(std::move(column));
        nodes.push_back(std::move(node));
    }

    const std::string exists = " Table '" + create.name + "' already exists in DB '" + currentDatabase + "'";
    if (globalTableCache[currentDatabase].count(create.name) != 0) throw std::runtime_error(exists);
    // A file that cannot be made must be known before anything is written.
    if (create.name.size() > kLongestTableName)
        throw std::runtime_error("Table name too long: " + std::to_string(create.name.size()) + " characters, at most " +
                                 std::to_string(kLongestTableName) + " fit in a file name");
    requireStoredDatabase();

    Object table{{"columns", std::move(columns)},
                 {"name", create.name},
                 {"symbol", static_cast<int>(create.symbol)},
                 {"top", create.top}};
    JSONParser catalog = catalogWithTable(currentDatabase, create.name, std::move(table));
    createTableFiles(create.name, catalog);

    globalTableCache[currentDatabase][create.name] = TableSchema{std::to_string(create.symbol), std::move(nodes)};
    tableLocks[create.name];
    initializePrimaryIndexBtrees(create.name, false);
}

void generateDropStatement(const DropStatement& statement) {
    std::lock_guard lock(dbMutex);
    if (statement.isTable)
        dropTable(statement.name);
    else
        dropDatabase(statement.name);
}

void finishInterruptedDatabaseDrop(const std::string& name) {
    const std::string folder = tableFolder(name);
    FileCache::forget(folder + "/");
    if (fileExists(folder)) std::filesystem::remove_all(folder);
}

void removeDroppedDatabaseFolders() {
    namespace fs = std::filesystem;
    std::vector<std::string> dropped;
    std::error_code ec;
    for (fs::directory_iterator entry(tableDirectory, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::string name = entry->path().filename().string();
        std::error_code kind;
        if (isStoredName(name) && entry->is_directory(kind) && !MyUtility::checkIfFileExist(catalogFilePath(name)))
            dropped.push_back(std::move(name));
    }
    for (const std::string& name : dropped) {
        try {
            // A drop killed before it cleared the selection: cleared now, as the drop would have.
            // The moved catalog stays until it is, so that a start that cannot write it tries again.
            if (fileExists(droppedCatalogPath(name))) MyUtility::changeCurrentDb("");
            finishInterruptedDatabaseDrop(name);
        } catch (const std::exception& e) {
            std::cerr << "Cannot remove " << tableFolder(name) << ", left by a dropped database: " << e.what()
                      << '\n'
                      << std::flush;
        }
    }
}

void finishInterruptedSchemaChanges(const std::string& database, const std::unordered_set<std::string>& listed) {
    namespace fs = std::filesystem;
    const std::string folder = tableFolder(database);
    std::vector<std::string> interrupted;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        std::optional<std::string> table = PagerHandler::pendingMarkerTable(name);
        if (!table) continue;
        std::error_code kind;
        if (isStoredName(*table) && entry->is_regular_file(kind)) interrupted.push_back(std::move(*table));
    }
    for (const std::string& table : interrupted) {
        // Listed: a CREATE that saved the catalog, or a DROP that did not; the files are whole.
        if (listed.count(table) == 0) {
            if (const int error = removeTableFiles(database, table); error != 0) {
                std::cerr << "Cannot remove the files of table " << table << " of database " << database
                          << ", which the catalog does not list: " << std::strerror(error) << '\n'
                          << std::flush;
                continue;
            }
            try {
                FileIo::syncFolder(folder);
            } catch (const std::system_error&) {
                continue;  // the marker stays for the next start
            }
        }
        FileIo::removeFile(PagerHandler::pendingMarkerPath(database, table));
    }
}

}  // namespace CommandRunner
