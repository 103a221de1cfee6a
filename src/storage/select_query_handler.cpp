#include "storage/select_query_handler.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/scanned_cells.h"

namespace {

void appendJson(std::string& out, const Value& value) {
    switch (value.index()) {
        case 0: {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, std::get<0>(value)).ptr;
            out.append(digits, end);
            return;
        }
        case 1: appendJsonText(out, std::get<1>(value)); return;
        case 2: out += std::get<2>(value) ? "true" : "false"; return;
    }
}

void checkReadable(const std::string& path, const char* failure) {
    if (!FileIo::openFile(path, O_RDONLY).isOpen()) throw std::runtime_error(failure);
}

// Copies n bytes, from width to 2 * width of them, as two overlapping words.
template <typename Word>
[[gnu::always_inline]] inline void copyTwoWords(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies n bytes; the short texts of a row without a library call each.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, std::size_t n) {
    if (n >= 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        copyTwoWords<std::uint64_t>(to, from, n);
    else if (n >= 4)
        copyTwoWords<std::uint32_t>(to, from, n);
    else if (n > 0) {
        // One to three bytes: the first, the middle and the last, without a loop.
        const char first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

// The "<column> value  <text>" lines, written in blocks rather than one stream call per cell.
// What was gathered reaches standard output also when the statement fails.
class DiagnosticLines {
public:
    explicit DiagnosticLines(const std::vector<std::string>& columns) : buffer_(blockSize) {
        for (const std::string& column : columns) prefixes_.push_back(column + " value  ");
    }
    ~DiagnosticLines() {
        write();
        std::cout.flush();
    }
    DiagnosticLines(const DiagnosticLines&) = delete;
    DiagnosticLines& operator=(const DiagnosticLines&) = delete;

    // One line per cell of a record; texts[j] belongs to the j-th column.
    void add(const std::vector<std::string_view>& texts) {
        std::size_t length = 0;
        for (std::size_t j = 0; j < texts.size(); ++j) length += prefixes_[j].size() + texts[j].size() + 1;
        if (used_ + length > buffer_.size()) {
            write();
            if (length > buffer_.size()) buffer_.resize(length);
        }
        char* to = buffer_.data() + used_;
        for (std::size_t j = 0; j < texts.size(); ++j) {
            copyBytes(to, prefixes_[j].data(), prefixes_[j].size());
            to += prefixes_[j].size();
            copyBytes(to, texts[j].data(), texts[j].size());
            to += texts[j].size();
            *to++ = '\n';
        }
        used_ += length;
    }

private:
    static constexpr std::size_t blockSize = 1 << 16;
    void write() {
        std::cout.write(buffer_.data(), static_cast<std::streamsize>(used_));
        used_ = 0;
    }
    std::vector<std::string> prefixes_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace

namespace SelectQueryHandler {

std::string valueToJson(const Value& value) {
    std::string text;
    appendJson(text, value);
    return text;
}

std::string handle(const SelectStatement& select) {
    std::lock_guard tableLock(tableLocks[select.tableName]);

    const TableSchema* schema = findStatementSchema(select.tableName);
    const ColumnList noColumns;
    const ColumnList& columns = schema != nullptr ? schema->columns : noColumns;
    for (const auto& column : columns)
        if (!column) throw std::runtime_error("Null column metadata in globalTableCache");

    checkReadable(PagerHandler::tableFilePath(currentDatabase, select.tableName, TableFile::index),
                  "Failed to read primary key  from index file");
    checkReadable(PagerHandler::tableFilePath(currentDatabase, select.tableName, TableFile::data),
                  "Failed to read data from dataFile file");
    checkReadable(PagerHandler::tableFilePath(currentDatabase, select.tableName, TableFile::tombstones),
                  "Failed to open delete file");

    // The WHERE and the projection resolve names to the row's cells once.
    const StoredLayout layout = PagerHandler::storedLayout(currentDatabase, select.tableName);
    ScannedCells cells(layout, select.where);
    const std::vector<std::string>& names = cells.names();

    // The written entries: the key text ("\"name\":") and the cell, in the selected order. A
    // name stands for its last cell, as in a row map.
    std::vector<std::pair<std::string, std::size_t>> projection;
    auto project = [&](const std::string& name) {
        std::size_t cell = names.size();
        for (std::size_t i = names.size(); i-- > 0;)
            if (names[i] == name) {
                cell = i;
                break;
            }
        if (cell == names.size()) return;
        if (std::any_of(projection.begin(), projection.end(), [&](const auto& p) { return p.second == cell; })) return;
        std::string key;
        appendJsonText(key, name);
        projection.emplace_back(key + ":", cell);
    };
    if (!select.columns.empty() && select.columns.front() == "*")
        for (const auto& column : columns) project(column->name);
    else
        for (const std::string& name : select.columns) project(name);

    // LIMIT n: the first n matching rows in file order; the scan stops at the n-th.
    const int64_t limit = select.limit != nullptr ? std::max<int64_t>(0, select.limit->limit) : -1;
    std::string result = "[";
    if (limit == 0) return result + "]";
    int64_t matched = 0;
    DiagnosticLines lines(layout.columns);
    PagerHandler::scanRowViews(currentDatabase, select.tableName, [&](const ScannedView& record) {
        lines.add(record.texts);
        if (!cells.matches(record)) return true;
        if (matched++ > 0) result += ',';
        result += '{';
        for (std::size_t i = 0; i < projection.size(); ++i) {
            if (i > 0) result += ',';
            result += projection[i].first;
            appendJsonText(result, cells.cell(projection[i].second));
        }
        result += '}';
        return limit < 0 || matched < limit;
    });
    result += ']';
    return result;
}

}  // namespace SelectQueryHandler
