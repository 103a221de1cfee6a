#include "tick/hft_table.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/load_order.h"
#include "storage/catalog.h"
#include "storage/file_names.h"
#include "storage/my_utility.h"
#include "storage/schema_change.h"
#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

namespace {

using Value = JSONParser::JSONValue;
using Object = JSONParser::JSONObject;
using Array = JSONParser::JSONArray;

// Holds the table's appender from the start of its entry's load until the slot takes it.
class SlotLoad final : public HftTableLoad {
public:
    SlotLoad(std::string name, int symbol, std::string dataPath, std::unique_ptr<IoUringQueue> appender)
        : name_(std::move(name)), symbol_(symbol), dataPath_(std::move(dataPath)), appender_(std::move(appender)) {}

    void checkColumns(std::size_t count) override {
        if (count > static_cast<std::size_t>(HFT::kMaxColumns))
            throw SkippedCatalogEntry("table " + name_ + " has " + std::to_string(count) +
                                      " columns, more than the 16 of a symbol slot; entry skipped");
    }

    void place(std::span<const std::int64_t> precisions, bool top, int ticks) override {
        // The file was not emptied: an appender already writing it knows where its records end.
        // The period is the table's own: whatever an earlier holder set does not carry over.
        BatchWriter::handOverSlot(symbol_, precisions, top, dataPath_, std::move(appender_),
                                  BatchWriter::StoredAppender::keepSameFile, ticks);
    }

private:
    std::string name_;
    int symbol_;
    std::string dataPath_;
    std::unique_ptr<IoUringQueue> appender_;
};

std::unique_ptr<HftTableLoad> startSlotLoad(const std::string& database, const std::string& name, int symbol,
                                            const std::string& symbolText) {
    // The symbol indexes the slot array.
    if (symbol < 0 || symbol >= HFT::kSymbolSlots)
        throw SkippedCatalogEntry("symbol " + symbolText + " of table " + name + " is outside 0 to 99; entry skipped");
    std::string dataPath = PagerHandler::tableFilePath(database, name, TableFile::data);
    auto appender = std::make_unique<IoUringQueue>(dataPath);
    return std::make_unique<SlotLoad>(name, symbol, std::move(dataPath), std::move(appender));
}

// A dropped table's or database's files: its slot keeps what the slot keeps, but its appender
// is retired, so no due record recreates a file of the dropped table (perhaps of a new table of
// the name by then).
void releaseFiles(const std::string& database, const std::string& table) {
    BatchWriter::retireAppendersOf(table.empty() ? tableFolder(database)
                                                 : PagerHandler::tableFilePath(database, table, TableFile::data));
}

// Gives the catalog its HFT parts; no state of its own.
struct SlotLoadRegistration {
    SlotLoadRegistration() {
        setHftTableLoadStart(startSlotLoad);
        setHftFilesRelease(releaseFiles);
    }
} slotLoadRegistration QUORCORE_LOAD_B(8);  // with the slots it fills

}  // namespace

namespace CommandRunner {

void generateHFTCreateStatement(const CreateStatement& create) {
    std::lock_guard lock(dbMutex);
    const std::string database = currentDatabase;
    // The slot array is indexed by the symbol and a slot holds 16 columns: refused before
    // anything is written, whoever built the statement.
    if (create.symbol < 0 || create.symbol >= HFT::kSymbolSlots)
        throw std::runtime_error("the symbol " + std::to_string(create.symbol) + " is outside 0 to 99");
    if (create.columns.size() > static_cast<std::size_t>(HFT::kMaxColumns))
        throw std::runtime_error("an HFT table holds at most 16 columns, not " + std::to_string(create.columns.size()));
    // The database name comes from the current-database file and becomes part of the paths.
    if (!isStoredName(database)) throw std::runtime_error("Database name '" + database + "' is not an identifier");

    ColumnList nodes;
    Array columns;
    std::vector<std::int64_t> precisions;
    for (const ColumnDefinition& column : create.columns) {
        auto node = std::make_shared<TableGlobalColumnNode>();
        node->type = column.type;
        node->name = column.name;
        node->precision = column.precision;
        nodes.push_back(std::move(node));
        Object& object = std::get<Object>(columns.emplace_back(Object{}));
        object["constraints"] = Array{};
        object["name"] = column.name;
        object["precision"] = static_cast<int>(column.precision);
        object["type"] = column.type;
        precisions.push_back(column.precision);
    }
    if (findTableSchema(database, create.name) != nullptr)
        throw std::runtime_error(" Table '" + create.name + "' already exists in DB '" + database + "'");

    Object table;
    table["columns"] = std::move(columns);
    table["name"] = create.name;
    table["symbol"] = static_cast<int>(create.symbol);
    table["top"] = create.top ? 1 : 0;
    // All or nothing, across a crash too, as CREATE TABLE: the files exist and are synced
    // before the catalog lists the table, so no start finds a listed table without them.
    JSONParser catalog = catalogWithTable(database, create.name, std::move(table));
    createTableFiles(create.name, catalog);
    globalTableCache[database][create.name] = TableSchema{std::to_string(create.symbol), std::move(nodes)};
    tableLocks.try_emplace(create.name);
    // Appenders come from ENABLE BATCH WRITING and the loader only. Whatever appender the slot
    // holds writes another table's file, or this one's past the end it just lost: retired.
    BatchWriter::handOverSlot(create.symbol, precisions, create.top,
                              PagerHandler::tableFilePath(database, create.name, TableFile::data), nullptr,
                              BatchWriter::StoredAppender::retire);
}

}  // namespace CommandRunner
