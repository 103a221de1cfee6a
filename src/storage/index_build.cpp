/*
 * Fills the in-memory index trees in dbBtrees from the table files on disk.
 * initializePrimaryIndexBtrees walks globalTableCache and calls buildTable for every relational
 * table or for one named table; buildTable gives each primary-key and unique column a fresh tree
 * and hands it to a loader, which checks the files and then feeds each scanned record's key and
 * position into the tree through insertKey. When a build fails, its table's trees are dropped,
 * both at start-up and in rebuildTableIndexes.
 */
#include "storage/index_build.h"

#include <fcntl.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "base/file_io.h"
#include "storage/catalog.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/stored_columns.h"

namespace {

using Key = std::variant<long, std::string>;

// The loaders open the files for reading and writing before any record is read, so that a
// table whose files cannot be written is refused at start-up rather than at its first INSERT.
void requireOpenable(const std::string& path, const char* failure) {
    // The opened descriptor is only a probe; it is let go at once.
    if (!FileIo::openFile(path, O_RDWR).isOpen()) throw std::runtime_error(failure);
}

// fresh: a row id, new to its tree; a unique value may be held by rows before.
void insertKey(IndexTree& tree, const Key& key, const IndexNode& node, bool fresh) {
    // The tree's key type decides: an int tree parses a text key with stoll, which throws on text
    // that is not a number, and a varchar tree takes a number as its decimal text. A null tree
    // takes nothing.
    std::visit(
        [&](const auto& target) {
            if (!target) return;
            const auto put = [&](const auto& k) { addKeyHolder(*target, k, node, fresh); };
            if constexpr (std::is_same_v<std::decay_t<decltype(*target)>, LongIndexTree>) {
                if (const auto* number = std::get_if<long>(&key))
                    put(*number);
                else
                    put(static_cast<long>(std::stoll(std::get<std::string>(key))));
            } else {
                if (const auto* text = std::get_if<std::string>(&key))
                    put(*text);
                else
                    put(std::to_string(std::get<long>(key)));
            }
        },
        tree);
}

IndexNode nodeOf(const ScannedRecord& record, std::int64_t recordSize) {
    // A node holds the record's start offset and the offset just past it: offset 40 with 20-byte
    // records gives {40, 60}.
    return IndexNode{static_cast<long>(record.offset), static_cast<std::uint16_t>(record.offset + recordSize)};
}

void buildTable(const std::string& database, const std::string& table, const TableSchema& schema) {
    std::vector<const TableGlobalColumnNode*> stored;
    // storedNames lets the unique loader find a column's place among the stored columns, which is
    // the place it uses in each record's texts.
    storedColumns(schema.columns, KeyColumnRule::last, stored);
    std::vector<std::string> storedNames;
    for (const TableGlobalColumnNode* column : stored) storedNames.push_back(column->name);
    const auto count = static_cast<long>(schema.columns.size());

    for (const auto& column : schema.columns) {
        if (!column->primaryKey && !column->unique) continue;
        // Reached only for key or unique columns, so a table with neither gets no dbBtrees entry
        // from here.
        ColumnIndexes& indexes = dbBtrees[database][table];
        if (column->primaryKey) {
            // Only int primary keys get a tree; any other type is reported and loses whatever
            // entry the column had.
            if (column->type != "int") {
                std::cerr << "Unsupported primary key type: " << column->type << " for column: " << column->name
                          << std::endl;
                // The loader's placeholder goes too: a varchar key has no tree, after a
                // restart as after CREATE TABLE.
                indexes.erase(column->name);
                continue;
            }
            // A new IndexEntry replaces any tree an earlier build left, so a rebuild starts empty.
            IndexEntry& entry = indexes[column->name] = IndexEntry{std::make_shared<LongIndexTree>(), count};
            loadAllNodesOfBtreeForPrimaryKey(entry.first, database, count, table);
            continue;
        }
        std::cout << "for unique columns " << column->name << 1 << "\n";
        IndexTree tree;
        // Unique columns of int or varchar get a tree of that key type; any other type loses its
        // entry.
        if (column->type == "int")
            tree = std::make_shared<LongIndexTree>();
        else if (column->type == "varchar")
            tree = std::make_shared<StringIndexTree>();
        else {
            indexes.erase(column->name);
            continue;
        }
        IndexEntry& entry = indexes[column->name] = IndexEntry{tree, count};
        loadAllNodesOfBtreeForUniqueKey(entry.first, database, count, table, column->name, storedNames,
                                        column->type);
    }
}

}  // namespace

void initializePrimaryIndexBtrees(std::string table, bool all) {
    for (const auto& [database, tables] : globalTableCache) {
        for (const auto& [name, schema] : tables) {
            // HFT tables have no index trees. With all false only the named table is built, and
            // its errors reach the caller.
            if (!schema.relational() || (!all && name != table)) continue;
            if (!all) {
                buildTable(database, name, schema);
                continue;
            }
            // Start-up and USE: a table that cannot be read must not keep the others' trees from
            // being built.
            try {
                // A catalog table without its files (a name too long for any file, a folder that
                // was removed) is reported here once; the vacuum leaves it alone silently.
                for (const TableFile file : {TableFile::index, TableFile::data}) {
                    // Only the index and data files are required here; the delete file is not
                    // checked.
                    const std::string path = PagerHandler::tableFilePath(database, name, file);
                    if (!MyUtility::checkIfFileExist(path))
                        throw std::runtime_error("its file " + path + " is missing");
                }
                buildTable(database, name, schema);
            } catch (const std::exception& e) {
                // A partly filled tree would answer for rows it never saw.
                dropTableIndexes(database, name);
                reportSkippedTable("Index build", database, name, e.what());
            }
        }
    }
}

void rebuildTableIndexes(const std::string& database, const std::string& table) {
    const TableSchema* schema = findTableSchema(database, table);
    // A table the cache does not know has nothing to rebuild.
    if (schema == nullptr) return;
    try {
        buildTable(database, table, *schema);
    } catch (...) {
        // No half-filled tree survives a failure: the table's trees go before the error is passed
        // on.
        dropTableIndexes(database, table);
        throw;
    }
}

void loadAllNodesOfBtreeForPrimaryKey(IndexTree& tree, std::string database, long columnCount, std::string table) {
    (void)columnCount;  // the record size comes from the cached schema, as for every scan
    const std::string indexPath = PagerHandler::tableFilePath(database, table, TableFile::index);
    // At start-up this text becomes the reason reported for the skipped table.
    if (!MyUtility::checkIfFileExist(indexPath)) throw std::runtime_error("the table does not exist");
    requireOpenable(indexPath, "Failed to read primary key  from index file");

    const StoredLayout layout = PagerHandler::storedLayout(database, table);
    std::int64_t size = 0;
    try {
        // A size that cannot be read counts as 0; it feeds only the printed row count, not the
        // scan.
        size = PagerHandler::getFileSize(indexPath);
    } catch (const std::runtime_error&) {
    }
    const std::int64_t recordSize = layout.recordSize();
    std::cout << "index file size is " << size << "\n" << "Total No Of rows " << size / recordSize << "\n";

    PagerHandler::scanRows(database, table, [&](const ScannedRecord& record) {
        // The row id is the key, and fresh is true because each row id is new to the primary tree.
        insertKey(tree, Key(static_cast<long>(record.rowId)), nodeOf(record, recordSize), true);
        return true;
    });
}

void loadAllNodesOfBtreeForUniqueKey(IndexTree& tree, std::string database, long columnCount, std::string table,
                                     std::string column, std::vector<std::string> storedNames, std::string type) {
    (void)columnCount;
    const std::string indexPath = PagerHandler::tableFilePath(database, table, TableFile::index);
    const std::string dataPath = PagerHandler::tableFilePath(database, table, TableFile::data);
    const auto at = std::find(storedNames.begin(), storedNames.end(), column);
    std::cout << "\n";
    if (!MyUtility::checkIfFileExist(indexPath)) throw std::runtime_error("the table does not exist");
    requireOpenable(indexPath, "Failed to read primary key  from index file");
    requireOpenable(dataPath, "Failed to read data   from dataFile file");
    // A unique column missing from the stored columns leaves its tree empty, after the files were
    // still checked.
    if (at == storedNames.end()) return;
    // j is the column's index into each record's texts.
    const auto j = static_cast<std::size_t>(at - storedNames.begin());

    const std::int64_t recordSize = PagerHandler::storedLayout(database, table).recordSize();
    PagerHandler::scanRows(database, table, [&](const ScannedRecord& record) {
        Key key = record.texts[j];
        if (type == "int") {
            // Text that does not parse as base-10 is reported and indexed as key 0, so every such
            // row shares that key.
            try {
                key = static_cast<long>(std::stoll(record.texts[j], nullptr, 10));
            } catch (const std::exception& e) {
                std::cerr << "erro at dataFileRead" << "\n" << e.what() << std::endl;
                key = 0L;
            }
        }
        // fresh is false: the value may already have holders, and this row is added beside them.
        insertKey(tree, key, nodeOf(record, recordSize), false);
        return true;
    });
}
