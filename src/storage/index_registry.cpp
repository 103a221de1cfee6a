#include "storage/index_registry.h"

#include "base/load_order.h"

std::unordered_map<std::string, TableIndexes> dbBtrees QUORCORE_LOAD_A(13);

ColumnIndexes* findTableIndexes(const std::string& database, const std::string& table) {
    auto db = dbBtrees.find(database);
    if (db == dbBtrees.end()) return nullptr;
    auto tables = db->second.find(table);
    return tables == db->second.end() ? nullptr : &tables->second;
}

IndexEntry* findColumnIndex(const std::string& database, const std::string& table,
                            const std::string& column) {
    ColumnIndexes* columns = findTableIndexes(database, table);
    if (columns == nullptr) return nullptr;
    auto entry = columns->find(column);
    return entry == columns->end() ? nullptr : &entry->second;
}
