#pragma once

#include <sqlite3.h>

#include <string>

#include "bench_engine.h"

// Runs sql on the reference database; any failure ends the benchmark.
inline void sqliteExec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : "?";
        sqlite3_free(message);
        benchFail("sqlite: " + text + " in " + sql);
    }
}
