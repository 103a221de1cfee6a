// The relational road against SQLite, in the same run: INSERT of 100,000 rows of three
// columns (plus the row id key), one command text per row, and SELECT * with a WHERE that
// matches 1 % of those rows, answered as a JSON text. Both sides take the same SQL texts;
// SQLite runs the inserts in one transaction with synchronous=OFF, since the engine's INSERT
// does not sync either. The engine's diagnostic lines go to /dev/null. Files go to a fresh
// folder under the system's temporary folder, which is also the working directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "frontdoor/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "storage/catalog.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"

namespace {

constexpr int kRows = 100000;
const char* const kSelect = "select * from s where score = 7";  // score is i % 100
constexpr std::size_t kSelected = kRows / 100;

std::string insertText(const char* table, int i) {
    return "insert into " + std::string(table) + " (name, city, score) values ('n" + std::to_string(i) + "', 'c" +
           std::to_string(i % 37) + "', " + std::to_string(i % 100) + ");";
}

// ---- the engine

// Database "bench" with tables t (the insert target) and s (the select source), both
// id (key), name, city, score; empty files; loaded as at start-up.
void makeEngineDatabase() {
    std::string tables;
    for (const char* name : {"t", "s"})
        tables += std::string(tables.empty() ? "" : ",") + "{\"columns\":[" +
                  "{\"constraints\":[\"primary_key\"],\"name\":\"id\",\"precision\":0,\"type\":\"int\"}," +
                  "{\"constraints\":[],\"name\":\"name\",\"precision\":0,\"type\":\"varchar\"}," +
                  "{\"constraints\":[],\"name\":\"city\",\"precision\":0,\"type\":\"varchar\"}," +
                  "{\"constraints\":[],\"name\":\"score\",\"precision\":0,\"type\":\"int\"}]," +
                  "\"name\":\"" + name + "\",\"symbol\":-1,\"top\":false}";
    MyUtility::createFile("./db/bench.tolmek.db", "[{\"name\":\"bench\",\"tables\":[" + tables + "]}]");
    for (const char* name : {"t", "s"})
        for (const char* suffix : {".index", ".data", ".delete"})
            MyUtility::createFile("./db/tables/bench/" + std::string(name) + suffix, "");
    MyUtility::changeCurrentDb("bench");
    initialDatabseLoad();
    for (int i = 0; i < kRows; ++i)
        if (runCommand(insertText("s", i)) != successObjectText()) benchFail("engine insert into s failed");
}

void emptyEngineTableT() {
    for (const char* suffix : {".index", ".data", ".delete"}) MyUtility::createFile("./db/tables/bench/t" + std::string(suffix), "");
    globalTableCache.clear();
    dbBtrees.clear();
    initialDatabseLoad();
}

// ---- SQLite

sqlite3* referenceDb = nullptr;

void exec(const std::string& sql) { sqliteExec(referenceDb, sql); }

void makeReferenceDatabase() {
    if (sqlite3_open("reference.sqlite", &referenceDb) != SQLITE_OK) benchFail("cannot open the SQLite file");
    exec("pragma synchronous = off");
    for (const char* name : {"t", "s"})
        exec("create table " + std::string(name) + " (id integer primary key, name text, city text, score integer)");
    exec("begin");
    for (int i = 0; i < kRows; ++i) exec(insertText("s", i));
    exec("commit");
}

// The engine's answer for the same rows: every value as quoted text.
std::string referenceSelect() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(referenceDb, kSelect, -1, &statement, nullptr) != SQLITE_OK) benchFail("sqlite prepare");
    std::string out = "[";
    const int columns = sqlite3_column_count(statement);
    bool first = true;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!first) out += ',';
        first = false;
        out += '{';
        for (int c = 0; c < columns; ++c) {
            if (c > 0) out += ',';
            out += '"';
            out += sqlite3_column_name(statement, c);
            out += "\":\"";
            out += reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            out += '"';
        }
        out += '}';
    }
    sqlite3_finalize(statement);
    return out + "]";
}

std::size_t objects(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '{';
    return n;
}

// ---- cases

void insertRows_quorcore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        emptyEngineTableT();
        state.ResumeTiming();
        for (int i = 0; i < kRows; ++i)
            if (runCommand(insertText("t", i)) != successObjectText()) benchFail("engine insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void insertRows_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        exec("delete from t");
        state.ResumeTiming();
        exec("begin");
        for (int i = 0; i < kRows; ++i) exec(insertText("t", i));
        exec("commit");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void selectOnePercent_quorcore(benchmark::State& state) {
    QuietStdout quiet;
    for (auto _ : state) {
        const std::string result = runCommand(kSelect);
        if (objects(result) != kSelected) benchFail("engine select: " + result.substr(0, 200));
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void selectOnePercent_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        const std::string result = referenceSelect();
        if (objects(result) != kSelected) benchFail("sqlite select");
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(insertRows_quorcore)->Name("insert_100000_rows/quorcore")->Iterations(3)->UseRealTime();
BENCHMARK(insertRows_sqlite)->Name("insert_100000_rows/sqlite")->Iterations(3)->UseRealTime();
BENCHMARK(selectOnePercent_quorcore)->Name("select_1pct_of_100000/quorcore")->UseRealTime();
BENCHMARK(selectOnePercent_sqlite)->Name("select_1pct_of_100000/sqlite")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder;
    makeEngineDatabase();
    makeReferenceDatabase();
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    return status;
}
