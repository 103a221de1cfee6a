// Statements as a user sends them, through Quorvex::execute (journal, lexer, current-database
// check, dispatcher, executor), against SQLite running the same texts through sqlite3_exec, in
// the same run. Table t (id int primary key, a int, b varchar(20)), a = i % 100:
//   insert_100000   100,000 single-row INSERT texts into an empty table
//   select_1pct     SELECT * WHERE a = 7 (1,000 of 100,000 rows), answered as a text
//   update_100x1pct 100 UPDATE texts, each changing the 1,000 rows of one value of a
//   delete_100x1pct 100 DELETE texts, each removing the 1,000 rows of one value of a
// SQLite runs in three modes, each on its own file: autocommit with journal_mode=WAL and
// synchronous=OFF (neither side syncs: both survive a killed process, not a power loss),
// autocommit with WAL and synchronous=NORMAL, and every text of a case in one transaction with
// synchronous=OFF. The engine's diagnostic lines go to /dev/null. Files go to a fresh folder
// under the system's temporary folder, which is also the working directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_engine.h"
#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "frontdoor/dispatcher.h"
#include "frontdoor/quorvex.h"

namespace {

constexpr int kRows = 100000;
constexpr int kValues = 100;  // a = i % kValues: each value is 1 % of the rows
constexpr std::size_t kSelected = kRows / kValues;
const char* const kCreate = "create table t (id int primary key, a int, b varchar(20));";
const char* const kSelect = "select * from t where a = 7";

std::string insertText(int i) {
    return "insert into t (a, b) values (" + std::to_string(i % kValues) + ", 'b" + std::to_string(i) + "');";
}

// Built once, outside the timed loops.
std::vector<std::string> texts(std::string (*make)(int), int n) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}
const std::vector<std::string> kInserts = texts(insertText, kRows);
const std::vector<std::string> kUpdates =
    texts([](int k) { return "update t set b = 'u" + std::to_string(k) + "' where a = " + std::to_string(k) + ";"; }, kValues);
const std::vector<std::string> kDeletes =
    texts([](int k) { return "delete from t where a = " + std::to_string(k) + ";"; }, kValues);

std::size_t objects(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '{';
    return n;
}

// ---- the engine, through the door a user calls

Quorvex engine;

void engineRun(const std::string& text, const std::string& expected) {
    const std::string result = engine.execute(text);
    if (result != expected) benchFail("engine: " + result.substr(0, 200) + " for " + text);
}

// Database "bench" with t empty (or, with rows, filled), as a user would make it.
void engineTable(bool rows) {
    QuietStdout quiet;
    engine.execute("drop table t;");
    engineRun(kCreate, successObjectText());
    if (rows)
        for (const std::string& text : kInserts) engineRun(text, successObjectText());
}

// ---- SQLite, in one of the three modes

enum class Mode { walOff, walNormal, transactionOff };

sqlite3* references[3] = {};

sqlite3* referenceOf(Mode mode) { return references[static_cast<int>(mode)]; }

void openReferences() {
    const char* const files[] = {"wal-off.sqlite", "wal-normal.sqlite", "transaction-off.sqlite"};
    const char* const pragmas[] = {"pragma journal_mode = wal; pragma synchronous = off;",
                                   "pragma journal_mode = wal; pragma synchronous = normal;",
                                   "pragma synchronous = off;"};
    for (int m = 0; m < 3; ++m) {
        if (sqlite3_open(files[m], &references[m]) != SQLITE_OK) benchFail("cannot open the SQLite file");
        sqliteExec(references[m], pragmas[m]);
        sqliteExec(references[m], "create table t (id integer primary key, a int, b varchar(20))");
    }
}

// Runs the texts as the mode does: each on its own, or all in one transaction.
void referenceRun(Mode mode, const std::vector<std::string>& list) {
    sqlite3* db = referenceOf(mode);
    if (mode == Mode::transactionOff) sqliteExec(db, "begin");
    for (const std::string& text : list) sqliteExec(db, text);
    if (mode == Mode::transactionOff) sqliteExec(db, "commit");
}

void referenceTable(Mode mode, bool rows) {
    sqlite3* db = referenceOf(mode);
    sqliteExec(db, "delete from t");
    if (!rows) return;
    sqliteExec(db, "begin");
    for (const std::string& text : kInserts) sqliteExec(db, text);
    sqliteExec(db, "commit");
}

// The rows as one text, as the engine answers them.
std::string referenceSelect(sqlite3* db) {
    std::string out;
    char* message = nullptr;
    const auto row = [](void* into, int columns, char** values, char** names) {
        std::string& text = *static_cast<std::string*>(into);
        text += '{';
        for (int c = 0; c < columns; ++c) {
            text += c > 0 ? ",\"" : "\"";
            text += names[c];
            text += "\":\"";
            text += values[c] != nullptr ? values[c] : "";
            text += '"';
        }
        text += '}';
        return 0;
    };
    if (sqlite3_exec(db, kSelect, row, &out, &message) != SQLITE_OK) {
        sqlite3_free(message);
        benchFail("sqlite select");
    }
    return out;
}

// ---- cases

void insert_quorcore(benchmark::State& state) {
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        engineTable(false);
        state.ResumeTiming();
        for (const std::string& text : kInserts) engineRun(text, successObjectText());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void insert_sqlite(benchmark::State& state, Mode mode) {
    for (auto _ : state) {
        state.PauseTiming();
        referenceTable(mode, false);
        state.ResumeTiming();
        referenceRun(mode, kInserts);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void select_quorcore(benchmark::State& state) {
    engineTable(true);
    QuietStdout quiet;
    for (auto _ : state) {
        const std::string result = engine.execute(kSelect);
        if (objects(result) != kSelected) benchFail("engine select: " + result.substr(0, 200));
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void select_sqlite(benchmark::State& state, Mode mode) {
    referenceTable(mode, true);
    for (auto _ : state) {
        const std::string result = referenceSelect(referenceOf(mode));
        if (objects(result) != kSelected) benchFail("sqlite select");
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Each iteration starts from the full table: UPDATE adds versions, DELETE empties it.
void change_quorcore(benchmark::State& state, const std::vector<std::string>* list) {
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        engineTable(true);
        state.ResumeTiming();
        for (const std::string& text : *list) engineRun(text, successObjectText());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void change_sqlite(benchmark::State& state, const std::vector<std::string>* list, Mode mode) {
    for (auto _ : state) {
        state.PauseTiming();
        referenceTable(mode, true);
        state.ResumeTiming();
        referenceRun(mode, *list);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

const struct {
    Mode mode;
    const char* name;
} kModes[] = {{Mode::walOff, "sqlite_wal_off"}, {Mode::walNormal, "sqlite_wal_normal"},
              {Mode::transactionOff, "sqlite_txn_off"}};

void registerCases() {
    benchmark::RegisterBenchmark("insert_100000/quorcore", insert_quorcore)->Iterations(3)->UseRealTime();
    for (const auto& m : kModes)
        benchmark::RegisterBenchmark((std::string("insert_100000/") + m.name).c_str(), insert_sqlite, m.mode)
            ->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("select_1pct/quorcore", select_quorcore)->UseRealTime();
    for (const auto& m : kModes)
        benchmark::RegisterBenchmark((std::string("select_1pct/") + m.name).c_str(), select_sqlite, m.mode)
            ->UseRealTime();
    const struct {
        const char* name;
        const std::vector<std::string>* list;
    } changes[] = {{"update_100x1pct", &kUpdates}, {"delete_100x1pct", &kDeletes}};
    for (const auto& c : changes) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/quorcore").c_str(), change_quorcore, c.list)
            ->Iterations(3)->UseRealTime();
        for (const auto& m : kModes)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + m.name).c_str(), change_sqlite, c.list, m.mode)
                ->Iterations(3)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    BenchFolder folder;
    {
        QuietStdout quiet;
        engineRun("create database bench;", successObjectText());
        engineRun("use bench;", successObjectText());
    }
    openReferences();
    registerCases();
    const int status = runWithRatios(argc, argv);
    for (sqlite3* db : references) sqlite3_close(db);
    return status;
}
