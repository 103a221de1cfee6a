#include "storage/row_insert.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

PagerHandler::StagedRows staged(const Rows& rows, std::size_t columns) {
    PagerHandler::StagedRows staged;
    staged.columns = columns;
    for (const auto& row : rows)
        for (const std::string& text : row) staged.push(text);
    return staged;
}

// Empty cells first, inside and last: a cell's start is the end of the one before it, across
// rows too, so an off-by-one shows as a neighbour's bytes.
const Rows kRows{{"", "ab", "c"}, {"def", "", ""}, {"", "", ""}, {"g", "hi", "jkl"}};

TEST(StagedRows, EveryCellReadsBackAsPushed) {
    const PagerHandler::StagedRows rows = staged(kRows, 3);
    ASSERT_EQ(rows.rows(), kRows.size());
    EXPECT_EQ(rows.texts, "abcdefghijkl");
    std::int64_t end = 0;
    for (std::size_t i = 0; i < kRows.size(); ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            end += static_cast<std::int64_t>(kRows[i][j].size());
            EXPECT_EQ(rows.cell(i, j), kRows[i][j]) << "row " << i << ", column " << j;
            EXPECT_EQ(rows.cellEnd(i, j), end) << "row " << i << ", column " << j;
        }
}

TEST(StagedRows, TheFirstRowsEndWhereTheirLastCellEnds) {
    const PagerHandler::StagedRows rows = staged(kRows, 3);
    const std::int64_t ends[] = {0, 3, 6, 6, 12};  // after 0, 1, 2, 3, 4 rows
    for (std::size_t count = 0; count <= kRows.size(); ++count)
        EXPECT_EQ(rows.rowsEnd(count), ends[count]) << count << " rows";
}

// What an UPDATE batch does when the marker takes fewer pairs than were staged.
TEST(StagedRows, KeepingTheFirstRowsDropsTheTextsAndEndsOfTheRest) {
    struct Case {
        std::size_t kept;
        std::string texts;
    };
    for (const Case& c : {Case{4, "abcdefghijkl"}, Case{3, "abcdef"}, Case{1, "abc"}, Case{0, ""}}) {
        PagerHandler::StagedRows rows = staged(kRows, 3);
        rows.keepRows(c.kept);
        EXPECT_EQ(rows.rows(), c.kept);
        EXPECT_EQ(rows.texts, c.texts) << c.kept << " rows kept";
        for (std::size_t i = 0; i < c.kept; ++i)
            for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(rows.cell(i, j), kRows[i][j]);
        // Staging goes on after what was kept.
        rows.push("x");
        EXPECT_EQ(rows.cell(c.kept, 0), "x");
    }
}

// Rows without cells (a table with no stored column) have no texts to keep or read.
TEST(StagedRows, RowsWithoutCellsKeepNothing) {
    PagerHandler::StagedRows rows;
    rows.keepRows(5);
    EXPECT_EQ(rows.rows(), 0u);
    EXPECT_TRUE(rows.texts.empty());
    EXPECT_TRUE(rows.ends.empty());
}

}  // namespace
