// STATISTICS over a unique int column of 1,000,000 keys against the same aggregate in SQLite
// over an indexed column, in the same run: mean, max, min and count, and count with a WHERE
// that passes half the keys. Both sides hold the same values, a permutation spread around
// zero. The engine's table is appended through the row store directly, outside the timing;
// SQLite fills its table in one transaction and builds the index after it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <iostream>
#include <mutex>
#include <string>

#include "bench_engine.h"
#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "storage/catalog.h"
#include "storage/index_build.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/row_store.h"

namespace {

constexpr long kKeys = 1000000;

// Distinct for i below the prime 1,000,003; about half are above zero.
long keyOf(long i) { return (i * 7919) % 1000003 - 500000; }

// ---- the engine

// Database "bench", table s (id key, v unique int), loaded as at start-up, then filled.
void makeEngineDatabase() {
    MyUtility::createFile(
        "./db/bench.tolmek.db",
        "[{\"name\":\"bench\",\"tables\":[{\"columns\":["
        "{\"constraints\":[\"primary_key\"],\"name\":\"id\",\"precision\":0,\"type\":\"int\"},"
        "{\"constraints\":[\"unique\"],\"name\":\"v\",\"precision\":0,\"type\":\"int\"}],"
        "\"name\":\"s\",\"symbol\":-1,\"top\":false}]}]");
    for (const char* suffix : {".index", ".data", ".delete"}) MyUtility::createFile("./db/tables/bench/s" + std::string(suffix), "");
    MyUtility::changeCurrentDb("bench");
    initialDatabseLoad();
    initializePrimaryIndexBtrees("", true);
    std::lock_guard tableLock(tableLocks["s"]);
    for (long i = 0; i < kKeys; ++i)
        PagerHandler::insertRow("id", {{"v", {std::to_string(keyOf(i)), true}}}, "s");
}

// ---- SQLite

sqlite3* referenceDb = nullptr;

void exec(const std::string& sql) { sqliteExec(referenceDb, sql); }

void makeReferenceDatabase() {
    if (sqlite3_open("reference.sqlite", &referenceDb) != SQLITE_OK) benchFail("cannot open the SQLite file");
    exec("pragma synchronous = off");
    exec("create table s (id integer primary key, v integer)");
    exec("begin");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(referenceDb, "insert into s (v) values (?)", -1, &insert, nullptr) != SQLITE_OK)
        benchFail("sqlite prepare insert");
    for (long i = 0; i < kKeys; ++i) {
        sqlite3_bind_int64(insert, 1, keyOf(i));
        if (sqlite3_step(insert) != SQLITE_DONE) benchFail("sqlite insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("commit");
    exec("create unique index s_v on s (v)");
    exec("analyze");
}

// The aggregate's value as text, the statement prepared anew each time as the engine parses anew.
std::string referenceValue(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(referenceDb, sql, -1, &statement, nullptr) != SQLITE_OK) benchFail("sqlite prepare");
    if (sqlite3_step(statement) != SQLITE_ROW) benchFail("sqlite step");
    std::string value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
}

// ---- cases: the engine's text, SQLite's statement, and the figure both must show

struct Case {
    const char* name;
    const char* engine;
    const char* reference;
};

const Case kCases[] = {
    {"mean", "statistics mean from s on v", "select avg(v) from s"},
    {"max", "statistics max from s on v", "select max(v) from s"},
    {"min", "statistics min from s on v", "select min(v) from s"},
    {"count", "statistics count from s on v", "select count(v) from s"},
    {"count_where_half", "statistics count from s on v where v > 0", "select count(v) from s where v > 0"},
};

// The engine's figure: the text after " = " up to the next blank.
std::string engineValue(const std::string& result) {
    const auto at = result.find(" = ");
    if (at == std::string::npos) benchFail("engine: " + result);
    return result.substr(at + 3, result.find(' ', at + 3) - at - 3);
}

void statistics_quorcore(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        const std::string result = runCommand(c->engine);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void statistics_sqlite(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        const std::string value = referenceValue(c->reference);
        benchmark::DoNotOptimize(value.data());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// Both sides must agree before anything is timed (SQLite prints the mean with more digits).
void checkAgreement() {
    for (const Case& c : kCases) {
        const std::string ours = engineValue(runCommand(c.engine));
        const std::string theirs = referenceValue(c.reference);
        if (std::string(c.name) == "mean" ? std::stod(ours) != std::stod(theirs) : ours != theirs)
            benchFail(std::string(c.name) + ": engine " + ours + ", sqlite " + theirs);
    }
}

void registerCases() {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("statistics_") + c.name + "_1M/quorcore").c_str(), statistics_quorcore, &c)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("statistics_") + c.name + "_1M/sqlite").c_str(), statistics_sqlite, &c)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder;
    {
        QuietStdout quiet;  // the index build's lines
        makeEngineDatabase();
    }
    makeReferenceDatabase();
    checkAgreement();
    registerCases();
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    return status;
}
