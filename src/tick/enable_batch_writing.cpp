#include "tick/enable_batch_writing.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "storage/catalog.h"
#include "storage/file_names.h"
#include "storage/json_parser.h"
#include "storage/my_utility.h"
#include "tick/batch_writer.h"
#include "tick/symbol_slots.h"

namespace {

using Value = JSONParser::JSONValue;
using Object = JSONParser::JSONObject;
using Array = JSONParser::JSONArray;

std::runtime_error outsideSlots(const std::string& symbol, const std::string& table) {
    return std::runtime_error("symbol " + symbol + " of table " + table + " is outside 0 to 99");
}

// An entry's "symbol" as a 64-bit id, -1 for none (a relational table). A text is read as a
// decimal number and a floating-point number is cut toward zero; either is refused when it
// has no 64-bit value, so nothing wraps into a slot id.
std::int64_t symbolOf(const Object& entry, const std::string& table) {
    const auto found = entry.find("symbol");
    if (found == entry.end() || std::holds_alternative<std::nullptr_t>(found->second)) return -1;
    const Value& value = found->second;
    if (const int* number = std::get_if<int>(&value)) return *number;
    if (const std::string* text = std::get_if<std::string>(&value)) {
        try {
            return std::stoll(*text, nullptr, 10);
        } catch (const std::invalid_argument&) {
            throw std::runtime_error("symbol '" + *text + "' of table " + table + " is not a number");
        } catch (const std::out_of_range&) {
            throw outsideSlots(*text, table);
        }
    }
    if (const double* number = std::get_if<double>(&value)) {
        if (*number >= -0x1p63 && *number < 0x1p63) return static_cast<std::int64_t>(*number);
        std::ostringstream written;
        written << *number;
        throw outsideSlots(written.str(), table);
    }
    throw std::runtime_error("Invalid type for symbol in JSON");
}

}  // namespace

namespace BatchWriter {

void parseEnableBatchStatement(const EnableStatement& enable) {
    const std::string database = currentDatabase;
    // The period is a 32-bit slot field and a 32-bit JSON integer.
    if (enable.ticks < INT32_MIN || enable.ticks > INT32_MAX)
        throw std::runtime_error("ticks " + std::to_string(enable.ticks) + " does not fit a 32-bit period");
    const auto ticks = static_cast<std::int32_t>(enable.ticks);
    // The database name comes from the current-database file and becomes part of the paths.
    if (!database.empty() && !isStoredName(database))
        throw std::runtime_error("Database name '" + database + "' is not an identifier");

    const std::string path = catalogFilePath(database);
    std::cout << path << '\n';
    if (!MyUtility::checkIfFileExist(path)) throw std::runtime_error("the file " + path + " does not exist");
    JSONParser document(path);
    if (!document.loadFromFile(path, false)) {
        std::cerr << "Failed to load file: " << path << '\n' << std::flush;
        throw std::runtime_error("Failed to load file: " + path);
    }

    Value root = document.getObject(0);
    // std::get throws the variant access error for every part of the wrong kind; a missing
    // "tables" is a null here, so it fails the same way.
    Array& tables = std::get<Array>(std::get<Object>(root)["tables"]);
    std::int64_t slot = -1;  // the HFT table's symbol, once its entry is found
    std::string dataPath;    // and its data file
    SlotClaim claim{};       // and who held the slot then
    for (Value& element : tables) {
        Object& entry = std::get<Object>(element);
        const std::string name = std::get<std::string>(entry["name"]);
        const std::int64_t symbol = symbolOf(entry, name);
        if (name != enable.tableName) continue;
        if (symbol != -1) {
            // Refused before the id indexes the slot array or a name becomes part of a path.
            if (symbol < 0 || symbol >= HFT::kSymbolSlots) throw outsideSlots(std::to_string(symbol), name);
            if (!isStoredName(name)) throw std::runtime_error("table name '" + name + "' is not an identifier");
            // Records go only to the file of the table whose layout the slot holds; a slot that
            // no table holds takes the appender for its next hand-over.
            dataPath = PagerHandler::tableFilePath(database, name, TableFile::data);
            claim = claimSlot(static_cast<int>(symbol), dataPath);
            if (claim.holder == SlotClaim::Holder::another)
                throw std::runtime_error("table '" + name + "' does not hold symbol " + std::to_string(symbol) +
                                         ": another table took its slot");
            std::cout << "storage symbol and ticks is " << symbol << ' ' << ticks << '\n';
            slot = symbol;
        }
        entry["ticks"] = static_cast<int>(ticks);
        break;
    }

    document.data.erase(document.data.begin());
    document.data.push_back(std::move(root));
    // The feed sees the period only once it is saved (a period that is not in the catalog is
    // lost at the next start: not a success), so an error answer leaves the feed as it was.
    // An appender of the table's file stays; one of another file (which the slot's table never
    // writes) gives way.
    std::unique_ptr<IoUringQueue> appender;
    if (slot != -1 && !appenderServes(static_cast<int>(slot), dataPath)) {
        std::cout << "[BATCH_WRITER] Initializing IoUringQueue for " << dataPath << " (Symbol " << slot << ")\n";
        appender = std::make_unique<IoUringQueue>(dataPath);
    }
    if (!document.saveToFile(path)) throw std::runtime_error("Failed to save file: " + path);
    if (slot == -1) return;
    // The period and the appender go to the slot in one step, checked against the claim. When
    // the slot went to another table since, the statement counts as done before that change,
    // which leaves the slot neither the period nor the appender: the saved catalog stands, so
    // the answer is still a success.
    storeEnabled(static_cast<int>(slot), claim, std::move(appender), ticks);
}

}  // namespace BatchWriter
