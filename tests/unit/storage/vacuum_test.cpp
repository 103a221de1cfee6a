#include "storage/vacuum.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "frontdoor/dispatcher.h"
#include "storage/row_store.h"
#include "storage/table_fixture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

std::string le(std::int64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    return bytes;
}

// One record of t: row id, then (start, end) of age and of name.
std::string record(std::int64_t id, std::int64_t a0, std::int64_t a1, std::int64_t n0, std::int64_t n1) {
    return le(id) + le(a0) + le(a1) + le(n0) + le(n1);
}

struct Live {
    std::int64_t rowId;
    std::vector<std::string> texts;
    bool operator==(const Live&) const = default;
};

std::vector<Live> liveRows(const std::string& table = "t") {
    std::vector<Live> rows;
    PagerHandler::scanRows("shop", table, [&](const ScannedRecord& r) {
        rows.push_back({r.rowId, r.texts});
        return true;
    });
    return rows;
}

const std::string kBase = "./db/tables/shop/t";

// t: id (key), name, age; stored order age, name. Rows 1 (30, ann), 2 (10, bob), 3 (two empty
// texts), 4 (7, dee).
const TableSpec kPeople{"t", {{"id", "int", {"primary_key"}}, {"name", "varchar"}, {"age", "int"}}};
const std::string kData = "30ann10bob7dee";
const std::string kIndex =
    record(1, 0, 2, 2, 5) + record(2, 5, 7, 7, 10) + record(3, 10, 10, 10, 10) + record(4, 10, 11, 11, 14);
// The same table once row 2 is gone: rows 3 and 4 move down by bob's five bytes.
const std::string kIndexWithout2 = record(1, 0, 2, 2, 5) + record(3, 5, 5, 5, 5) + record(4, 5, 6, 6, 9);
const std::vector<Live> kLiveWithout2 = {{1, {"30", "ann"}}, {3, {"", ""}}, {4, {"7", "dee"}}};

class VacuumTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        loadDatabase("shop", {kPeople});
    }
    static void writeTable(const std::string& index, const std::string& data, const std::string& tombstones) {
        writeFile(kBase + ".index", index);
        writeFile(kBase + ".data", data);
        writeFile(kBase + ".delete", tombstones);
    }
    static void expectTable(const std::string& index, const std::string& data, const std::string& tombstones) {
        EXPECT_EQ(readFile(kBase + ".index"), index);
        EXPECT_EQ(readFile(kBase + ".data"), data);
        EXPECT_EQ(readFile(kBase + ".delete"), tombstones);
    }
    // Nothing of a swap is left beside the table.
    static void expectNoLeftovers() {
        for (const char* name : {".index.new", ".data.new", ".delete.new", ".swap", ".swap.new"})
            EXPECT_FALSE(fs::exists(kBase + name)) << name;
    }
};

TEST_F(VacuumTest, CompactsTheTableFiles) {
    struct Case {
        const char* why;
        std::string index, tombstones;
        std::string wantIndex, wantData, wantDelete;
    };
    const std::string zeros4(4, '\0');
    const Case cases[] = {
        {"row 2 deleted: ids kept, later offsets move down", kIndex, std::string("\0\1\0\0", 4), kIndexWithout2,
         "30ann7dee", std::string(3, '\0')},
        {"only a byte of 1 deletes; bytes past the records are ignored", kIndex, std::string("\2\1\0\0\1\1", 6),
         kIndexWithout2, "30ann7dee", std::string(3, '\0')},
        {"every row deleted: three empty files", kIndex, "\1\1\1\1", "", "", ""},
        {"nothing deleted, short delete file: index and data unchanged", kIndex, "", kIndex, kData, zeros4},
        {"a partial record at the end is not a record", kIndex + "\7\7\7\7\7", zeros4, kIndex, kData, zeros4},
        {"texts out of order or shared are copied each in its own place", record(1, 2, 5, 0, 2) + record(2, 5, 7, 5, 7),
         std::string(2, '\0'), record(1, 0, 3, 3, 5) + record(2, 5, 7, 7, 9), "ann301010", std::string(2, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeTable(c.index, kData, c.tombstones);
        runVacuum();
        expectTable(c.wantIndex, c.wantData, c.wantDelete);
        expectNoLeftovers();
    }
}

TEST_F(VacuumTest, LeavesHftTablesAndUnreadableTablesAlone) {
    loadDatabase("shop", {kPeople, {"quotes", {{"bid", "int", {}, 2}}, 61, 0, 5}, {"u", {{"x"}}}});
    const std::string ticks = "tick records, not a row store";
    for (const char* suffix : {".index", ".data", ".delete"}) writeFile("./db/tables/shop/quotes" + std::string(suffix), ticks);
    // u has a tombstoned record but no ".data" to read it with.
    writeFile("./db/tables/shop/u.index", le(1) + le(0) + le(1));
    writeFile("./db/tables/shop/u.delete", "\1");
    fs::remove("./db/tables/shop/u.data");
    writeTable(kIndex, kData, std::string("\0\1\0\0", 4));

    runVacuum();
    for (const char* suffix : {".index", ".data", ".delete"})
        EXPECT_EQ(readFile("./db/tables/shop/quotes" + std::string(suffix)), ticks);
    EXPECT_EQ(readFile("./db/tables/shop/u.delete"), "\1");
    expectTable(kIndexWithout2, "30ann7dee", std::string(3, '\0'));
}

TEST_F(VacuumTest, AFailedWriteKeepsTheOriginals) {
    const std::string tombstones("\0\1\0\0", 4);
    writeTable(kIndex, kData, tombstones);
    // A folder where the new data file should go: its create fails after ".index.new" exists.
    fs::create_directory(kBase + ".data.new");
    EXPECT_THROW(PagerHandler::vacuumTable("shop", "t"), std::runtime_error);
    expectTable(kIndex, kData, tombstones);
    EXPECT_FALSE(fs::exists(kBase + ".index.new"));
    EXPECT_FALSE(fs::exists(kBase + ".swap"));

    // A damaged record fails the scan part-way: the same.
    fs::remove(kBase + ".data.new");
    const std::string damaged = kIndex + record(5, 14, 99, 99, 99);
    writeTable(damaged, kData, tombstones);
    EXPECT_THROW(PagerHandler::vacuumTable("shop", "t"), std::runtime_error);
    expectTable(damaged, kData, tombstones);
    expectNoLeftovers();

    writeTable(kIndex, kData, tombstones);
    runVacuum();
    expectTable(kIndexWithout2, "30ann7dee", std::string(3, '\0'));
}

// A table that cannot be compacted keeps its files, is named on one line, and the pass goes on.
TEST_F(VacuumTest, AFailingTableDoesNotStopThePass) {
    TableSpec other = kPeople;
    other.name = "u";
    globalTableCache.clear();
    loadDatabase("shop", {kPeople, other});
    const std::string tombstones("\0\1\0\0", 4);
    writeTable(kIndex, kData, tombstones);
    writeFile("./db/tables/shop/u.index", kIndex);
    writeFile("./db/tables/shop/u.data", kData);
    writeFile("./db/tables/shop/u.delete", tombstones);
    fs::create_directory(kBase + ".data.new");

    testing::internal::CaptureStderr();
    runVacuum();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vacuum skipped table t of database shop: Vacuum cannot create ./db/tables/shop/t.data.new: Is a "
              "directory\n");
    expectTable(kIndex, kData, tombstones);
    EXPECT_EQ(readFile("./db/tables/shop/u.index"), kIndexWithout2);
    EXPECT_EQ(readFile("./db/tables/shop/u.data"), "30ann7dee");
}

TEST_F(VacuumTest, TemporariesWithoutAMarkerAreDroppedAndAMarkerIsFinished) {
    writeTable(kIndex, kData, std::string("\0\1\0\0", 4));
    // Half-written temporaries of an earlier pass that never reached its marker.
    writeFile(kBase + ".index.new", "half");
    writeFile(kBase + ".data.new", "half");
    PagerHandler::finishInterruptedVacuum("shop", "t");
    expectNoLeftovers();
    EXPECT_EQ(liveRows(), kLiveWithout2);

    // A marker with only the delete file still to rename: the swap goes forward.
    writeFile(kBase + ".index", kIndexWithout2);
    writeFile(kBase + ".data", "30ann7dee");
    writeFile(kBase + ".delete.new", std::string(3, '\0'));
    writeFile(kBase + ".swap", "t.index.new\nt.data.new\nt.delete.new\n");
    PagerHandler::finishInterruptedVacuum("shop", "t");
    expectTable(kIndexWithout2, "30ann7dee", std::string(3, '\0'));
    expectNoLeftovers();
}

// A process killed at each durable step of the swap: the next start (load, then the start-up
// vacuum) reads every live row, and leaves the compacted files and nothing else.
TEST_F(VacuumTest, AProcessKilledMidSwapLosesNoRow) {
    using PagerHandler::VacuumStage;
    for (const VacuumStage stage : {VacuumStage::temporariesSynced, VacuumStage::markerWritten,
                                    VacuumStage::indexRenamed, VacuumStage::dataRenamed,
                                    VacuumStage::deleteRenamed}) {
        SCOPED_TRACE(static_cast<int>(stage));
        writeTable(kIndex, kData, std::string("\0\1\0\0", 4));
        static VacuumStage killAt;
        killAt = stage;
        // The child gets no copy of the thread that closes the last swap's replaced files: its
        // own swap would wait for that thread forever.
        PagerHandler::waitForReplacedFiles();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PagerHandler::vacuumStageHook = [](VacuumStage reached) {
                if (reached == killAt) ::raise(SIGKILL);
            };
            try {
                runVacuum();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        globalTableCache.clear();
        initialDatabseLoad();
        PagerHandler::finishInterruptedVacuum("shop", "t");
        EXPECT_EQ(liveRows(), kLiveWithout2);
        runVacuum();
        expectTable(kIndexWithout2, "30ann7dee", std::string(3, '\0'));
        expectNoLeftovers();
    }
}

// Descriptors this process holds of files that were in the table folder and are gone.
int heldRemovedTableFiles() {
    const std::string folder = fs::canonical("./db/tables/shop").string() + "/";
    int held = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder) && target.ends_with(" (deleted)")) ++held;
    }
    return held;
}

// The swap keeps the replaced files open past its renames and closes them afterwards: none is
// left open once that is done, also when the swap fails at a rename.
TEST_F(VacuumTest, TheReplacedFilesAreClosedAfterTheSwap) {
    using PagerHandler::VacuumStage;
    struct Case {
        const char* why;
        PagerHandler::VacuumStageHook hook;
        bool fails;
    };
    const Case cases[] = {
        {"a whole swap", nullptr, false},
        {"a swap whose second rename fails",
         [](VacuumStage reached) {
             if (reached == VacuumStage::indexRenamed) fs::remove(kBase + ".data.new");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (int pass = 0; pass < 3; ++pass) {
            writeTable(kIndex, kData, std::string("\0\1\0\0", 4));
            PagerHandler::vacuumStageHook = c.hook;
            if (c.fails)
                EXPECT_THROW(PagerHandler::vacuumTable("shop", "t"), std::filesystem::filesystem_error);
            else
                PagerHandler::vacuumTable("shop", "t");
            PagerHandler::vacuumStageHook = nullptr;
            EXPECT_EQ(readFile(kBase + ".index"), kIndexWithout2);
            fs::remove(kBase + ".swap");  // the next table written is not to be finished by it
        }
        PagerHandler::waitForReplacedFiles();
        EXPECT_EQ(heldRemovedTableFiles(), 0);
    }
}

TEST_F(VacuumTest, UseVacuumsAndTheNextInsertReusesADroppedId) {
    // Rows 3 and 4, the last two, deleted.
    writeTable(kIndex, kData, std::string("\0\0\1\1", 4));
    EXPECT_EQ(run("USE shop;"), successObjectText());
    expectTable(record(1, 0, 2, 2, 5) + record(2, 5, 7, 7, 10), "30ann10bob", std::string(2, '\0'));
    EXPECT_EQ(run("INSERT INTO t (name, age) VALUES ('eve', 5);"), successObjectText());
    EXPECT_EQ(liveRows(), (std::vector<Live>{{1, {"30", "ann"}}, {2, {"10", "bob"}}, {3, {"5", "eve"}}}));
}

}  // namespace
