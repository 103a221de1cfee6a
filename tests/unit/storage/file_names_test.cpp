#include "storage/file_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace PagerHandler;

TEST(PathGlobals, StartAsLoaded) {
    EXPECT_EQ(currentDbPath, "./db/current_db.meta");
    EXPECT_EQ(dbDirectoryPath, "./db");
    EXPECT_EQ(tableDirectory, "./db/tables");
}

// Every name made for table t of database shop, by its role: the layout on disk.
std::vector<std::pair<std::string, std::string>> tableNames(const std::string& table) {
    return {
        {tableFilePath("shop", table, TableFile::index), table + ".index"},
        {tableFilePath("shop", table, TableFile::data), table + ".data"},
        {tableFilePath("shop", table, TableFile::tombstones), table + ".delete"},
        {updateMarkerPath("shop", table), table + ".update"},
        {pendingMarkerPath("shop", table), table + ".pending"},
        {vacuumTemporaryPath("shop", table, TableFile::index), table + ".index.new"},
        {vacuumTemporaryPath("shop", table, TableFile::data), table + ".data.new"},
        {vacuumTemporaryPath("shop", table, TableFile::tombstones), table + ".delete.new"},
        {vacuumMarkerPath("shop", table), table + ".swap"},
        {vacuumMarkerTemporaryPath("shop", table), table + ".swap.new"},
    };
}

TEST(FileNames, EachRoleHasItsNameOnDisk) {
    EXPECT_EQ(catalogFilePath("shop"), "./db/shop.tolmek.db");
    std::string reused = "a longer text than the path it is to hold";
    catalogFilePath(reused, "shop");
    EXPECT_EQ(reused, "./db/shop.tolmek.db");
    EXPECT_EQ(tableFolder("shop"), "./db/tables/shop");

    for (const auto& [path, name] : tableNames("t")) {
        EXPECT_EQ(path, "./db/tables/shop/" + name);
        // The descriptors of the table's files are dropped by this prefix.
        EXPECT_TRUE(path.starts_with(tableFilePrefix("shop", "t"))) << path;
    }
    EXPECT_EQ(tableFilePrefix("shop", "t"), "./db/tables/shop/t.");
    // The marker names the temporaries within the folder, in the order they are renamed.
    EXPECT_EQ(vacuumMarkerText("t"), "t.index.new\nt.data.new\nt.delete.new\n");
}

TEST(FileNames, PendingMarkersAreFoundByTheirName) {
    const struct {
        const char* name;
        std::optional<std::string> table;
    } cases[] = {
        {"orders.pending", "orders"},
        {".pending", ""},  // no table name: the caller refuses it as no identifier
        {"orders.pending.new", std::nullopt},
        {"orders.update", std::nullopt},
        {"orders.index", std::nullopt},
        {"pending", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pendingMarkerTable(c.name), c.table) << c.name;
    const std::string made = std::filesystem::path(pendingMarkerPath("shop", "orders")).filename().string();
    EXPECT_EQ(pendingMarkerTable(made), "orders");
}

// The longest names allowed leave every file's name within the limit, and not a byte to spare.
TEST(FileNames, LongestNamesFitExactly) {
    EXPECT_EQ(kLongestTableName, 244u);
    std::size_t longest = 0;
    for (const auto& [path, name] : tableNames(std::string(kLongestTableName, 't'))) {
        EXPECT_LE(name.size(), kFileNameLimit) << name;
        longest = std::max(longest, name.size());
    }
    EXPECT_EQ(longest, kFileNameLimit);

    const std::string database(kLongestDatabaseName, 'd');
    EXPECT_EQ(std::filesystem::path(catalogFilePath(database)).filename().string().size(), kFileNameLimit);
}

}  // namespace
