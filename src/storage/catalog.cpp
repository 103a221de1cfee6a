#include "storage/catalog.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/load_order.h"
#include "base/stat_cache.h"
#include "storage/file_cache.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/schema_change.h"

std::unordered_map<std::string, std::shared_ptr<PythonLikeJSONParser>> globalJsonCache QUORCORE_LOAD_A(5);
std::unordered_map<std::string, std::mutex> tableLocks QUORCORE_LOAD_A(7);
std::unordered_map<std::string, std::unordered_map<std::string, TableSchema>> globalTableCache QUORCORE_LOAD_A(14);
constinit std::mutex dbMutex;  // row A16: constant, no code at load

namespace {
constinit HftTableLoadStart hftTableLoadStart = nullptr;  // constant, no code at load
constinit HftFilesRelease hftFilesRelease = nullptr;
}  // namespace

void setHftTableLoadStart(HftTableLoadStart start) { hftTableLoadStart = start; }

void setHftFilesRelease(HftFilesRelease release) { hftFilesRelease = release; }

void releaseHftFiles(const std::string& database, const std::string& table) {
    if (hftFilesRelease != nullptr) hftFilesRelease(database, table);
}

namespace {

using Value = JSONParser::JSONValue;
using Object = JSONParser::JSONObject;

std::string stringOr(const JSONWrapper& w, std::string fallback) {
    const auto* s = std::get_if<std::string>(&w.value);
    return s != nullptr ? *s : fallback;
}

std::optional<int> intOf(const JSONWrapper& w) {
    const auto* i = std::get_if<int>(&w.value);
    return i != nullptr ? std::optional<int>(*i) : std::nullopt;
}

std::string intText(const JSONWrapper& w) { return std::to_string(intOf(w).value_or(0)); }

bool hasMember(const JSONWrapper& w, const std::string& key) {
    const auto* object = std::get_if<Object>(&w.value);
    return object != nullptr && object->count(key) != 0;
}

void reportTablesError(const std::string& catalogPath, const char* message) {
    std::cerr << "Error accessing 'tables' in " << catalogPath << ": " << message << '\n' << std::flush;
}

std::shared_ptr<TableGlobalColumnNode> loadColumn(const JSONWrapper& column) {
    auto node = std::make_shared<TableGlobalColumnNode>();
    node->name = stringOr(column["name"], "");
    node->type = stringOr(column["type"], "");
    const JSONArrayWrapper constraints = column["constraints"];
    node->precision = intOf(column["precision"]).value_or(0);
    for (const Value& element : constraints.items) {
        const auto* text = std::get_if<std::string>(&element);
        if (text == nullptr) continue;
        node->constraints.push_back(*text);
        if (*text == "primary_key") node->primaryKey = true;
        if (*text == "unique") node->unique = true;
        if (*text == "auto_increment") node->autoIncrement = true;
        if (*text == "create_index") node->createIndex = true;
    }
    if (hasMember(column, "length")) node->length = static_cast<int>(column["length"]);
    return node;
}

// An HFT table's slot placing, held back until the load has read every entry: a slot is handed
// once, to the last table of the catalog on it, so a table it displaces never holds it.
struct SlotPlacing {
    std::unique_ptr<HftTableLoad> load;
    std::vector<std::int64_t> precisions;
    bool top = false;
    int ticks = -1;
};
using SlotPlacings = std::map<int, SlotPlacing>;

// One table object of the catalog into the caches (and, for an HFT table, into placings).
void loadTable(const std::string& database, const JSONWrapper& table, SlotPlacings& placings) {
    const std::string name = stringOr(table["name"], "");
    TableSchema schema{intText(table["symbol"]), {}};
    const std::string topText = intText(table["top"]);
    const bool hft = !schema.relational();
    const bool hasTop = !topText.empty() && topText[0] == '1';
    const int symbol = intOf(table["symbol"]).value_or(0);
    // The name becomes part of the table's paths.
    if (!isStoredName(name)) throw SkippedCatalogEntry("table name '" + name + "' is not an identifier; entry skipped");

    std::unique_ptr<HftTableLoad> slotLoad;
    if (hft && hftTableLoadStart != nullptr) slotLoad = hftTableLoadStart(database, name, symbol, schema.symbol);

    const JSONArrayWrapper columns = table["columns"];
    if (slotLoad) slotLoad->checkColumns(columns.size());
    std::vector<std::int64_t> precisions;
    ColumnIndexes* indexes = nullptr;
    for (const Value& element : columns.items) {
        auto node = loadColumn(JSONWrapper(element));
        precisions.push_back(node->precision);
        if (node->primaryKey || node->unique) {
            if (indexes == nullptr) indexes = &dbBtrees[database][name];
            (*indexes)[node->name] = IndexEntry{std::make_shared<LongIndexTree>(), 0};
        }
        schema.columns.push_back(std::move(node));
    }
    int ticks = -1;
    if (hasMember(table, "ticks")) ticks = intOf(table["ticks"]).value_or(0);

    globalTableCache[database][name] = std::move(schema);
    if (!slotLoad) return;
    // The displaced table's appender closes unused, and its period goes with it: a table records
    // at its own period only.
    placings[symbol] = SlotPlacing{std::move(slotLoad), std::move(precisions), hasTop, ticks};
}

void placeSlots(SlotPlacings& placings) {
    for (auto& [symbol, placing] : placings) placing.load->place(placing.precisions, placing.top, placing.ticks);
}

// Every table name the catalog lists, whether or not its entry can be loaded; nothing when its
// table list cannot be read.
std::optional<std::unordered_set<std::string>> listedTables(const PythonLikeJSONParser& document) {
    if (document.data.empty()) return std::nullopt;
    const auto* root = std::get_if<Object>(&document.data[0]);
    if (root == nullptr) return std::nullopt;
    const auto tables = root->find("tables");
    if (tables == root->end()) return std::nullopt;
    std::unordered_set<std::string> names;
    const auto* list = std::get_if<JSONParser::JSONArray>(&tables->second);
    if (list == nullptr) return std::nullopt;
    for (const Value& element : *list) {
        const auto* object = std::get_if<Object>(&element);
        if (object == nullptr) return std::nullopt;
        const auto listed = object->find("name");
        if (listed == object->end()) return std::nullopt;
        if (const auto* text = std::get_if<std::string>(&listed->second)) names.insert(*text);
    }
    return names;
}

}  // namespace

const TableSchema* findTableSchema(const std::string& database, const std::string& table) {
    const auto db = globalTableCache.find(database);
    if (db == globalTableCache.end()) return nullptr;
    const auto entry = db->second.find(table);
    return entry == db->second.end() ? nullptr : &entry->second;
}

JSONParser catalogWithTable(const std::string& database, const std::string& name, JSONParser::JSONValue table) {
    using Object = JSONParser::JSONObject;
    using Array = JSONParser::JSONArray;
    const std::string path = catalogFilePath(database);
    JSONParser catalog(path);
    if (!catalog.loadFromFile("", false)) throw std::runtime_error(" Failed to load DB file: " + path);
    if (catalog.data.empty() || !std::holds_alternative<Object>(catalog.data[0]))
        throw std::runtime_error("Root of DB JSON must be an object");
    JSONParser::JSONValue root = std::move(catalog.data[0]);
    JSONParser::JSONValue& tables = std::get<Object>(root)["tables"];
    if (auto* list = std::get_if<Array>(&tables)) {
        for (const JSONParser::JSONValue& element : *list) {
            const auto* object = std::get_if<Object>(&element);
            if (object == nullptr) continue;
            const auto listed = object->find("name");
            if (listed != object->end() && std::holds_alternative<std::string>(listed->second) &&
                std::get<std::string>(listed->second) == name)
                throw std::runtime_error(" Table '" + name + "' already exists in DB '" + database + "'");
        }
        list->push_back(std::move(table));
    } else {
        tables = Array{std::move(table)};
    }
    catalog.data = {std::move(root)};
    return catalog;
}

const TableSchema* findStatementSchema(const std::string& table) {
    if (const TableSchema* schema = findTableSchema(currentDatabase, table)) return schema;
    bool listed = false;
    try {
        listed = MyUtility::checkIfTableExist(table).first;
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot read the catalog of database '" + currentDatabase + "' to find table '" +
                                 table + "': " + e.what());
    }
    if (listed)
        throw std::runtime_error("Table '" + table + "' is in the catalog of database '" + currentDatabase +
                                 "' but its schema could not be read");
    return nullptr;
}

void reportSkippedTable(const char* step, const std::string& database, const std::string& table,
                        const std::string& reason) {
    std::cerr << step << " skipped table " << table << " of database " << database << ": " << reason << '\n'
              << std::flush;
}

bool isStoredName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

void initialDatabseLoad() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Both the first start and the first statement make "./db" before they rename the
    // current-database file in, so a kill between the two leaves the folder without it: that
    // start is finished here as a first one. Only nothing at all at the path counts; a file
    // that is there but cannot be read is no state a kill leaves and still fails below.
    if (!fs::is_directory(dbDirectoryPath, ignored) ||
        fs::symlink_status(currentDbPath, ignored).type() == fs::file_type::not_found) {
        fs::create_directories(tableDirectory);
        try {
            FileIo::replaceFile(currentDbPath, "{\"current_db\":\"\"}");
        } catch (const std::system_error&) {
            // Nothing written; the statements' own check makes the file later.
        }
    }

    const std::string name = getCurrentDatabase(currentDbPath);
    if (name.empty()) return;
    const std::string catalogPath = catalogFilePath(name);
    // The name becomes part of every table path of the database.
    if (!isStoredName(name)) {
        reportTablesError(catalogPath, "the database name is not an identifier; nothing loaded");
        return;
    }
    currentDatabase = name;
    if (!MyUtility::checkIfFileExist(catalogPath)) return;

    auto document = std::make_shared<PythonLikeJSONParser>("");
    globalJsonCache[name] = document;
    if (!document->loadFromFile(catalogPath, false)) throw std::runtime_error("Failed to load file: " + catalogPath);
    // Before anything reads the tables: a CREATE or DROP that a crash interrupted ends as the
    // catalog says. A table list that cannot be read tells nothing, so nothing is removed.
    if (const auto listed = listedTables(*document)) CommandRunner::finishInterruptedSchemaChanges(name, *listed);

    SlotPlacings placings;
    try {
        const JSONArrayWrapper tables = (*document)[0]["tables"];
        for (const Value& table : tables.items) {
            try {
                loadTable(name, JSONWrapper(table), placings);
            } catch (const SkippedCatalogEntry& e) {
                reportTablesError(catalogPath, e.what());
            }
        }
    } catch (const std::exception& e) {
        reportTablesError(catalogPath, e.what());
    }
    // The tables read before a failure keep their slots.
    try {
        placeSlots(placings);
    } catch (const std::exception& e) {
        reportTablesError(catalogPath, e.what());
    }
}

namespace {

// What the existence test learns from one catalog text: the table names in catalog order up to
// the first entry it cannot read, and that entry's error (or the error of the table list
// itself, with no names), so that an answer from memory throws exactly what a re-read would.
struct ListedNames {
    std::vector<std::string> names;
    std::optional<std::string> error;
};

// Catalog path -> what its last successful read listed, while the catalog is unchanged: every
// save of the engine renames a new file over it, and an edit from outside changes its size or
// times, so any change reads the catalog anew. Taken only with catalogNamesMutex.
constinit std::mutex catalogNamesMutex;
StatCache<StatRule::unchanged, std::shared_ptr<const ListedNames>> catalogNames QUORCORE_LOAD_A(18){16};

std::shared_ptr<const ListedNames> readListedNames(const std::string& path) {
    PythonLikeJSONParser document("");
    // A text the reader refuses is not remembered: every statement reports it again.
    if (!document.loadFromFile(path, false)) return nullptr;
    auto listed = std::make_shared<ListedNames>();
    try {
        const JSONArrayWrapper tables = document[0]["tables"];
        for (const Value& element : tables.items)
            listed->names.push_back(static_cast<std::string>(JSONWrapper(element)["name"]));
    } catch (const std::exception& e) {
        listed->error = e.what();
    }
    return listed;
}

}  // namespace

bool currentCatalogListsTable(const std::string& table) {
    // A name that is no identifier never names a catalog of this engine.
    if (!isStoredName(currentDatabase)) return false;
    // Reused from statement to statement; the path of the current database's catalog.
    thread_local std::string path;
    catalogFilePath(path, currentDatabase);
    // Nothing at the path (or a status that cannot be taken) is no catalog.
    const std::optional<FileIdentity> identity = fileIdentity(path);
    if (!identity) return false;

    std::shared_ptr<const ListedNames> listed;
    {
        std::lock_guard lock(catalogNamesMutex);
        if (const auto* known = catalogNames.find(path, *identity)) listed = *known;
    }
    if (listed == nullptr) {
        const TakenStat taken = TakenStat::beforeRead(*identity);
        listed = readListedNames(path);
        std::lock_guard lock(catalogNamesMutex);
        if (listed == nullptr) catalogNames.forget(path);
        else catalogNames.remember(path, taken, listed);
    }
    if (listed == nullptr) throw std::runtime_error("Index out of bounds");  // the failed load's empty document
    if (std::find(listed->names.begin(), listed->names.end(), table) != listed->names.end()) return true;
    if (listed->error) throw std::runtime_error(*listed->error);
    return false;
}
