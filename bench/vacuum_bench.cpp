// Vacuum against SQLite's VACUUM, in the same run: a table of 100,000 rows of three columns
// (plus the row id key) with every second row deleted, compacted. Both sides sync what they
// write (SQLite with its default synchronous=FULL). The table is rebuilt outside the timing
// before every iteration: the engine's files are written directly in their format, SQLite's
// rows inserted in one transaction and then deleted; both setups end durable (SQLite's commit
// syncs, the engine's files are synced), so neither side's timing pays for writing out the other's
// setup. Files go to a fresh folder under the
// system's temporary folder, which is also the working directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "storage/catalog.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"
#include "storage/vacuum.h"

namespace {

constexpr int kRows = 100000;

sqlite3* referenceDb = nullptr;

void exec(const std::string& sql) { sqliteExec(referenceDb, sql); }

// Stored columns in name order: city, name, score.
void rowTexts(int i, std::string (&texts)[3]) {
    texts[0] = "c" + std::to_string(i % 37);
    texts[1] = "n" + std::to_string(i);
    texts[2] = std::to_string(i % 100);
}

// ---- the engine

void appendLittle(std::string& to, std::int64_t v) {
    char bytes[8];
    std::memcpy(bytes, &v, 8);  // the bench runs on little-endian machines only
    to.append(bytes, 8);
}

void makeEngineDatabase() {
    MyUtility::createFile("./db/bench.tolmek.db",
                          "[{\"name\":\"bench\",\"tables\":[{\"columns\":["
                          "{\"constraints\":[\"primary_key\"],\"name\":\"id\",\"precision\":0,\"type\":\"int\"},"
                          "{\"constraints\":[],\"name\":\"name\",\"precision\":0,\"type\":\"varchar\"},"
                          "{\"constraints\":[],\"name\":\"city\",\"precision\":0,\"type\":\"varchar\"},"
                          "{\"constraints\":[],\"name\":\"score\",\"precision\":0,\"type\":\"int\"}],"
                          "\"name\":\"t\",\"symbol\":-1,\"top\":false}]}]");
    MyUtility::createParentFolders("./db/tables/bench/t.index");
    MyUtility::changeCurrentDb("bench");
    initialDatabseLoad();
}

// Rows 1 .. kRows, the even ones tombstoned.
void writeEngineTable() {
    std::string index, data, tombstones;
    std::string texts[3];
    for (int i = 1; i <= kRows; ++i) {
        rowTexts(i, texts);
        appendLittle(index, i);
        for (const std::string& text : texts) {
            appendLittle(index, static_cast<std::int64_t>(data.size()));
            data += text;
            appendLittle(index, static_cast<std::int64_t>(data.size()));
        }
        tombstones += i % 2 == 0 ? '\1' : '\0';
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"./db/tables/bench/t.index", &index}, {"./db/tables/bench/t.data", &data}, {"./db/tables/bench/t.delete", &tombstones}};
    for (const auto& [path, content] : files) {
        MyUtility::createFile(path, *content);
        const int fd = ::open(path, O_RDONLY);
        if (fd < 0 || ::fsync(fd) != 0) benchFail(std::string("cannot sync ") + path);
        ::close(fd);
    }
    FileIo::syncFolder("./db/tables/bench");
}

std::int64_t engineLiveRows() {
    std::int64_t n = 0;
    PagerHandler::scanRows("bench", "t", [&](const ScannedRecord&) { return ++n, true; });
    return n;
}

// ---- SQLite

void writeReferenceTable() {
    exec("drop table if exists t");
    exec("create table t (id integer primary key, name text, city text, score integer)");
    exec("begin");
    std::string texts[3];
    for (int i = 1; i <= kRows; ++i) {
        rowTexts(i, texts);
        exec("insert into t (id, name, city, score) values (" + std::to_string(i) + ", '" + texts[1] + "', '" +
             texts[0] + "', " + texts[2] + ")");
    }
    exec("delete from t where id % 2 = 0");
    exec("commit");
}

// ---- cases

void vacuumHalfDeleted_quorcore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        writeEngineTable();
        state.ResumeTiming();
        PagerHandler::vacuumTable("bench", "t");
        state.PauseTiming();
        if (engineLiveRows() != kRows / 2 || PagerHandler::getFileSize("./db/tables/bench/t.delete") != kRows / 2)
            benchFail("engine vacuum kept the wrong rows");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void vacuumHalfDeleted_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        writeReferenceTable();
        state.ResumeTiming();
        exec("vacuum");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(vacuumHalfDeleted_quorcore)->Name("vacuum_100000_rows_half_deleted/quorcore")->Iterations(10)->UseRealTime();
BENCHMARK(vacuumHalfDeleted_sqlite)->Name("vacuum_100000_rows_half_deleted/sqlite")->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder;
    makeEngineDatabase();
    if (sqlite3_open("reference.sqlite", &referenceDb) != SQLITE_OK) benchFail("cannot open the SQLite file");
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    return status;
}
