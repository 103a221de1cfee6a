#include "storage/schema_change.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>

#include "storage/catalog.h"
#include "storage/index_build.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"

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

void removeFileIfPresent(const std::string& path) {
    if (std::filesystem::exists(path)) std::filesystem::remove(path);
}

void dropTable(const std::string& table) {
    std::lock_guard tableLock(tableLocks[table]);
    if (currentDatabase.empty()) throw std::runtime_error("No database selected");
    const auto database = globalTableCache.find(currentDatabase);
    if (database == globalTableCache.end()) throw std::runtime_error("Database not found: " + currentDatabase);
    if (database->second.count(table) == 0) throw std::runtime_error("Table '" + table + "' does not exist");
    requireStoredDatabase();

    // The catalog first: files that outlive their entry are harmless, an entry without its
    // files makes every later start-up fail.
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
    if (!catalog.saveToFile("")) throw std::runtime_error("Failed to save updated DB metadata");

    for (const char* suffix : {".delete", ".data", ".index"})
        removeFileIfPresent(PagerHandler::tableFilePath(currentDatabase, table, suffix));
    database->second.erase(table);
}

void dropDatabase(const std::string& name) {
    const std::string path = catalogFilePath(name);
    if (!MyUtility::checkIfFileExist(path)) throw std::runtime_error("Database '" + name + "' does not exist.");
    // The catalog first, as for DROP TABLE: a folder left behind by a failed removal names no
    // table of any catalog.
    std::filesystem::remove(path);
    const std::string folder = tableDirectory + "/" + name;
    if (std::filesystem::exists(folder)) std::filesystem::remove_all(folder);
    globalTableCache.erase(name);
    if (currentDatabase == name) currentDatabase = "";
}

}  // namespace

namespace CommandRunner {

void generateCreateTableStatement(const std::unique_ptr<CreateStatement>& statement) {
    std::lock_guard lock(dbMutex);
    const CreateStatement& create = *statement;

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
    requireStoredDatabase();

    Object table{{"columns", std::move(columns)},
                 {"name", create.name},
                 {"symbol", static_cast<int>(create.symbol)},
                 {"top", create.top}};
    appendTableToCatalog(currentDatabase, create.name, std::move(table));

    globalTableCache[currentDatabase][create.name] = TableSchema{std::to_string(create.symbol), std::move(nodes)};
    tableLocks[create.name];
    for (const char* suffix : {".index", ".data", ".delete"})
        MyUtility::createFile(PagerHandler::tableFilePath(currentDatabase, create.name, suffix), "");
    initializePrimaryIndexBtrees(create.name, false);
}

void generateDropStatement(const std::unique_ptr<DropStatement>& statement) {
    std::lock_guard lock(dbMutex);
    if (statement->isTable)
        dropTable(statement->name);
    else
        dropDatabase(statement->name);
}

}  // namespace CommandRunner
