// DELETE and UPDATE against SQLite, in the same run: each statement's WHERE matches 1 % of
// 100,000 rows of id (key), name (unique), city, score; both sides take the same SQL texts
// and keep the unique index on name up to date. Before every timed statement both tables are
// put back to the same 100,000 live rows (untimed): the engine's three files are copied from
// a saved set and its trees rebuilt, SQLite's table is refilled from a saved copy. SQLite
// runs with synchronous=OFF, since the engine does not sync either. Files go to a fresh
// folder under the system's temporary folder, which is also the working directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "frontdoor/dispatcher.h"
#include "storage/index_build.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"

namespace {

constexpr int kRows = 100000;
constexpr int kChanged = kRows / 100;
const char* const kDelete = "DELETE FROM t WHERE score = 7;";  // score is i % 100
const char* const kUpdate = "UPDATE t SET city = 'moved' WHERE score = 7;";
const char* const kSuffixes[] = {".index", ".data", ".delete"};

std::string insertText(int i) {
    return "insert into t (name, city, score) values ('n" + std::to_string(i) + "', 'c" + std::to_string(i % 37) +
           "', " + std::to_string(i % 100) + ");";
}

// ---- the engine

std::string tableFile(const char* suffix) { return "./db/tables/bench/t" + std::string(suffix); }
std::string savedFile(const char* suffix) { return "saved_t" + std::string(suffix); }

void makeEngineTable() {
    QuietStdout quiet;
    if (runCommand("CREATE DATABASE bench") != successObjectText()) benchFail("engine create database");
    if (runCommand("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, city VARCHAR(20), score INT)") !=
        successObjectText())
        benchFail("engine create table");
    for (int i = 0; i < kRows; ++i)
        if (runCommand(insertText(i)) != successObjectText()) benchFail("engine insert");
    for (const char* suffix : kSuffixes) std::filesystem::copy_file(tableFile(suffix), savedFile(suffix));
}

void restoreEngineTable() {
    QuietStdout quiet;
    for (const char* suffix : kSuffixes)
        std::filesystem::copy_file(savedFile(suffix), tableFile(suffix), std::filesystem::copy_options::overwrite_existing);
    initializePrimaryIndexBtrees("t", false);
}

std::size_t tombstones() {
    const std::string bytes = MyUtility::readAFile(tableFile(".delete")).second;
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\1'));
}

// ---- SQLite

sqlite3* referenceDb = nullptr;

void exec(const std::string& sql) { sqliteExec(referenceDb, sql); }

void makeReferenceTable() {
    if (sqlite3_open("reference.sqlite", &referenceDb) != SQLITE_OK) benchFail("cannot open the SQLite file");
    exec("pragma synchronous = off");
    exec("create table t (id integer primary key, name text unique, city text, score integer)");
    exec("begin");
    for (int i = 0; i < kRows; ++i) exec(insertText(i));
    exec("commit");
    exec("create table saved as select * from t");
}

void restoreReferenceTable() {
    exec("delete from t");
    exec("insert into t select * from saved");
}

// ---- cases

// One statement on the restored table, which must tombstone kChanged rows (DELETE and UPDATE
// alike: an updated row's old record is tombstoned).
void changeOnePercent_quorcore(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreEngineTable();
        state.ResumeTiming();
        if (runCommand(text) != successObjectText()) benchFail(std::string("engine: ") + text);
        state.PauseTiming();
        if (tombstones() != kChanged) benchFail(std::string("engine missed rows: ") + text);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void changeOnePercent_sqlite(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreReferenceTable();
        state.ResumeTiming();
        exec(text);
        if (sqlite3_changes(referenceDb) != kChanged) benchFail(std::string("sqlite missed rows: ") + text);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK_CAPTURE(changeOnePercent_quorcore, delete, kDelete)->Name("delete_1pct_of_100000/quorcore")->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(changeOnePercent_sqlite, delete, kDelete)->Name("delete_1pct_of_100000/sqlite")->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(changeOnePercent_quorcore, update, kUpdate)->Name("update_1pct_of_100000/quorcore")->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(changeOnePercent_sqlite, update, kUpdate)->Name("update_1pct_of_100000/sqlite")->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder;
    makeEngineTable();
    makeReferenceTable();
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    return status;
}
