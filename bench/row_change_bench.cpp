// DELETE and UPDATE against SQLite, in the same run: each statement's WHERE matches 1 % of
// 100,000 rows of id (key), name (unique), city, score; both sides take the same SQL texts
// and keep the unique index on name up to date. Before every timed statement both tables are
// put back to the same 100,000 live rows (untimed): the engine's three files are copied from
// a saved set and its trees rebuilt, SQLite's table is refilled from a saved copy. SQLite
// runs with synchronous=OFF, since the engine does not sync either. Files go to a fresh
// folder under the system's temporary folder, which is also the working directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench_ratio.h"
#include "language/dispatcher.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "storage/catalog.h"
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

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "row_change_bench: %s\n", what.c_str());
    std::abort();
}

// Standard output goes to /dev/null while it lives.
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// ---- the engine

std::string run(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    parser.currentDb = currentDatabase;
    return parser.parse();
}

std::string tableFile(const char* suffix) { return PagerHandler::tableFilePath("bench", "t", suffix); }
std::string savedFile(const char* suffix) { return "saved_t" + std::string(suffix); }

void makeEngineTable() {
    QuietStdout quiet;
    if (run("CREATE DATABASE bench") != successObjectText()) fail("engine create database");
    if (run("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, city VARCHAR(20), score INT)") !=
        successObjectText())
        fail("engine create table");
    for (int i = 0; i < kRows; ++i)
        if (run(insertText(i)) != successObjectText()) fail("engine insert");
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

void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(referenceDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : "?";
        sqlite3_free(message);
        fail("sqlite: " + text + " in " + sql);
    }
}

void makeReferenceTable() {
    if (sqlite3_open("reference.sqlite", &referenceDb) != SQLITE_OK) fail("cannot open the SQLite file");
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

void deleteOnePercent_quorcore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreEngineTable();
        state.ResumeTiming();
        if (run(kDelete) != successObjectText()) fail("engine delete");
        state.PauseTiming();
        if (tombstones() != kChanged) fail("engine delete missed rows");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void deleteOnePercent_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreReferenceTable();
        state.ResumeTiming();
        exec(kDelete);
        if (sqlite3_changes(referenceDb) != kChanged) fail("sqlite delete missed rows");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void updateOnePercent_quorcore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreEngineTable();
        state.ResumeTiming();
        if (run(kUpdate) != successObjectText()) fail("engine update");
        state.PauseTiming();
        if (tombstones() != kChanged) fail("engine update missed rows");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void updateOnePercent_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        restoreReferenceTable();
        state.ResumeTiming();
        exec(kUpdate);
        if (sqlite3_changes(referenceDb) != kChanged) fail("sqlite update missed rows");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(deleteOnePercent_quorcore)->Name("delete_1pct_of_100000/quorcore")->Iterations(10)->UseRealTime();
BENCHMARK(deleteOnePercent_sqlite)->Name("delete_1pct_of_100000/sqlite")->Iterations(10)->UseRealTime();
BENCHMARK(updateOnePercent_quorcore)->Name("update_1pct_of_100000/quorcore")->Iterations(10)->UseRealTime();
BENCHMARK(updateOnePercent_sqlite)->Name("update_1pct_of_100000/sqlite")->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorcore-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the bench folder");
    std::filesystem::current_path(pattern);
    makeEngineTable();
    makeReferenceTable();
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(pattern);
    return status;
}
