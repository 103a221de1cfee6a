#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statements/statements.h"

// Appends to the table files (doc/table_files.md) and the INSERT executor.

// One cell of a new row: (column name, (value text, feeds the column's unique index)).
using Cell = std::pair<std::string, std::pair<std::string, bool>>;

namespace PagerHandler {

// Serialise every append of every table; taken in this order, inside the table's lock.
extern std::mutex tableIndexMutex;
extern std::mutex tableDataMutex;

// The key of a text in an integer index tree: the text read as a signed decimal (leading
// blanks and a sign allowed, the first non-digit ends it); 0 when there is no number or it is
// out of range.
long integerIndexKey(const std::string& text);

// Appends one row (cells in stored-column order) to table of the current database and feeds
// the key column's and the flagged cells' index trees. keyColumn is "" without a key column.
// Row id: the last whole record's + 1, or 1; a last id out of range (as for the scan) is
// refused before anything is written. A partial record left at the end of the index file by an
// interrupted append is cut away first; an append that fails part-way cuts both files back.
// The record's write is the command's commit point (base/commit_point.h): the armed hook runs
// just before it, once the live byte and the texts are written. Takes tableIndexMutex, then
// tableDataMutex; the caller holds the table's lock. What it remembers of the files between
// statements is checked against them first (doc/table_files.md, "Open files"). Only reads its
// arguments: INSERT's executor hands it the cells it reuses from statement to statement.
void insertRow(const std::string& keyColumn, const std::vector<Cell>& cells, const std::string& table);

// Rows of texts, one text after the other, and where each ends among them. Those staged for
// one appendRows hold each row's texts in stored-column order, as the data file takes them.
struct StagedRows {
    std::size_t columns = 0;         // cells per row
    std::string texts;
    std::vector<std::int64_t> ends;  // ends[i * columns + j]: end of row i's text j within texts
    std::size_t rows() const { return columns == 0 ? 0 : ends.size() / columns; }

    // The next cell: row by row, each row's cells in column order.
    void push(std::string_view text) {
        texts += text;
        ends.push_back(static_cast<std::int64_t>(texts.size()));
    }
    // Where row's text column ends within texts; it begins where the cell before it ends.
    std::int64_t cellEnd(std::size_t row, std::size_t column) const { return ends[row * columns + column]; }
    // Row's text column; valid until the next change of texts.
    std::string_view cell(std::size_t row, std::size_t column) const {
        const std::size_t k = row * columns + column;
        const auto from = static_cast<std::size_t>(k == 0 ? 0 : ends[k - 1]);
        return std::string_view(texts.data() + from, static_cast<std::size_t>(ends[k]) - from);
    }
    // Where the texts of the first count rows end within texts.
    std::int64_t rowsEnd(std::size_t count) const { return count == 0 ? 0 : ends[count * columns - 1]; }
    // Drops the rows from count on.
    void keepRows(std::size_t count) {
        ends.resize(count * columns);
        texts.resize(ends.empty() ? 0 : static_cast<std::size_t>(ends.back()));
    }
    void clear() {
        texts.clear();
        ends.clear();
    }
};

// The rows appendRows made whole: the first `appended`, as the records from recordStart on under
// the row ids from firstRowId on. failure is "" when all were; else it holds the text of the
// failure that stopped the next one, which left nothing of it or of the rows after it.
struct AppendedRows {
    std::size_t appended = 0;
    std::int64_t firstRowId = 0;
    std::int64_t recordStart = 0;
    std::string failure;
};

// insertRow for rows, in their order, without feeding the index trees (indexRow does that, row
// by row): one write of their live bytes to the delete file, one of their texts to the data file
// and one of their records to the index file, so the files end as after as many insertRow calls,
// byte for byte.
// A failure part-way keeps the rows before it whole and cuts the rest back, as those calls would
// have; one that leaves no row appended throws insertRow's text instead. Reaches no commit
// point: UPDATE's command stays recorded to its end, so that a replay finishes it. Takes both
// append mutexes; the caller holds the table's lock.
AppendedRows appendRows(const std::string& table, const StagedRows& rows);

// Keeps what insertRow learns about table's files (current database) across the appends of one
// statement that holds the table's lock from start to end (UPDATE's new versions): only that
// statement changes the files meanwhile, so every append after the first takes the files, their
// sizes and the last row id from the append before instead of asking the file system again.
// An append that fails ends that: the next one asks again. A run holds for the thread that
// made it, until it is destroyed.
struct AppendRunState;
class AppendRun {
public:
    explicit AppendRun(const std::string& table);
    ~AppendRun();
    AppendRun(const AppendRun&) = delete;
    AppendRun& operator=(const AppendRun&) = delete;

private:
    std::unique_ptr<AppendRunState> state_;
    AppendRunState* previous_;
};

// Feeds the index trees of table (current database) with the row whose record starts at
// recordOffset, as insertRow does for the row it appends.
void indexRow(const std::string& table, const std::string& keyColumn, const std::vector<Cell>& cells,
              std::int64_t rowId, std::int64_t recordOffset);

}  // namespace PagerHandler

namespace CommandRunner {

// INSERT: checks that the statement names exactly the table's non-key columns and appends
// the row under the table's lock. Throws the INSERT texts (doc/table_files.md); refuses HFT
// tables, whose data file holds tick records.
void generateInsertTableStatement(const InsertStatement& statement);

}  // namespace CommandRunner
