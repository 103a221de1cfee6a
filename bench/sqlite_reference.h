#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_ratio.h"

// The SQLite side of a benchmark: its one database and the one way to run SQL on it, where a
// failure ends the run.
inline sqlite3* referenceDb = nullptr;

inline void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(referenceDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s in %s\n", message != nullptr ? message : "?", sql.c_str());
        sqlite3_free(message);
        std::abort();
    }
}

// Runs the registered pairs with ratios inside a fresh folder under the system's temporary
// folder (also the working directory), after prepare; removes the folder and closes
// referenceDb afterwards.
inline int runInBenchFolder(int argc, char** argv, void (*prepare)()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorcore-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make the bench folder\n");
        return 1;
    }
    std::filesystem::current_path(pattern);
    prepare();
    const int status = runWithRatios(argc, argv);
    sqlite3_close(referenceDb);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(pattern);
    return status;
}
