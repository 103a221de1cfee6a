#include "storage/database_change.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/file_io.h"
#include "storage/catalog.h"
#include "storage/file_cache.h"
#include "storage/file_names.h"
#include "storage/index_build.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/schema_change.h"
#include "storage/vacuum.h"

namespace {

// Clears everything the loader fills, before another database is loaded or none is left.
void clearDatabaseCaches() {
    FileCache::forget("");
    globalJsonCache.clear();
    globalTableCache.clear();
    dbBtrees.clear();
}

}  // namespace

namespace CommandRunner {

void createDatabase(const std::string& name) {
    // Every later save must fit as the first does: a name too long for its catalog is refused
    // before anything is made.
    if (name.size() > kLongestDatabaseName)
        throw std::runtime_error("Database name too long: " + std::to_string(name.size()) + " characters, at most " +
                                 std::to_string(kLongestDatabaseName) + " fit in a file name");
    const std::string path = catalogFilePath(name);
    if (MyUtility::checkIfFileExist(path)) throw std::runtime_error("Database already exists");
    // A table folder without its catalog is what a DROP DATABASE that died part-way leaves
    // (the catalog goes first); it names no table, and its files and markers must not become
    // those of the new database's tables.
    finishInterruptedDatabaseDrop(name);
    // A torn catalog would stop every later start-up: it is written whole or not at all.
    const std::string initial = "\n{\n  \"name\": \"" + name + "\",\n  \"tables\": []\n}\n";
    MyUtility::createParentFolders(path);
    try {
        FileIo::replaceFile(path, initial);
    } catch (const std::system_error&) {
        throw std::runtime_error("Error: Could not create or open file '" + path + "' for writing");
    }
    // The new database is selected or not made at all: an error answer leaves neither.
    try {
        MyUtility::changeCurrentDb(name);
    } catch (...) {
        FileIo::removeFile(path);
        try {
            FileIo::syncFolder(dbDirectoryPath);
        } catch (const std::system_error&) {
            // A second failure in a row; the removal is still seen by every reader.
        }
        throw;
    }
    currentDatabase = name;
}

void useDatabase(const std::string& name) {
    std::lock_guard lock(dbMutex);
    if (!MyUtility::checkIfFileExist(catalogFilePath(name))) throw std::runtime_error("Database does not exist: " + name);
    // The selection on disk first: when it cannot be written the engine stays where it was.
    MyUtility::changeCurrentDb(name);
    clearDatabaseCaches();
    currentDatabase = name;
    initialDatabseLoad();
    // As at start-up: the vacuum (this statement already holds dbMutex), then the build.
    vacuumCachedTables();
    initializePrimaryIndexBtrees("abcd", true);
}

void dropDatabase(const DropStatement& statement) {
    generateDropStatement(statement);  // clears the selection on disk too
    clearDatabaseCaches();
    currentDatabase = "";
}

}  // namespace CommandRunner
