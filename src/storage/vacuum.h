#pragma once

#include <atomic>
#include <string>
#include <thread>

// Vacuum: rewrites a relational table's three files without its tombstoned records
// (doc/table_files.md, "Vacuum"). Kept records keep their row ids and order; positions and
// value offsets are renumbered, so the index trees must be built after a pass.

// Holds the scheduler thread once startVacuumThread ran; empty otherwise. A caller that starts
// it sets shuttingDown and joins it before exit (the scheduler looks at the flag once a minute).
extern std::thread vacuumThread;
// Set to stop the scheduler.
extern std::atomic<bool> shuttingDown;

// One pass over every relational table of globalTableCache (HFT tables are not touched), in the
// cache's order, under dbMutex. A table whose compaction fails keeps its files and is reported
// with one line on standard error; the pass goes on with the next.
void runVacuum();

// runVacuum's pass for a caller that already holds dbMutex (USE).
void vacuumCachedTables();

// Every six hours (360 sleeps of 60 seconds) a pass followed by the index build, until
// shuttingDown is seen. A failed pass is reported on standard error and the schedule goes on.
// Statements on other threads take only the table locks and may meet stale index trees between
// a table's compaction and the build, and tableLocks entries are made on the statement thread
// only: the engine does not start it.
void vacuumScheduler();

// Starts vacuumScheduler on a new thread held by vacuumThread. Not to be called while it runs.
void startVacuumThread();

namespace PagerHandler {

// Compacts table of database under the table's lock. A table whose three files cannot all be
// opened for reading, or whose columns the cache does not know, is left as it is. The new files
// are written beside the old ones and swapped in only once complete and synced; on any failure
// before the swap the temporaries are removed, the old files stay, and the error is thrown.
// First finishes or undoes a swap that an earlier process left interrupted.
void vacuumTable(const std::string& database, const std::string& table);

// Returns once the files that the last swap replaced are closed and so freed. A swap frees
// them on a thread of its own after it is done (the vacuum needs no wait for it); the next
// swap and the engine's exit wait for that thread.
void waitForReplacedFiles();

// Finishes a swap whose marker exists (renames the temporaries still there, then removes the
// marker) or removes the temporaries of a vacuum that never reached its marker. The caller
// holds the table's lock; nothing may read the table before this ran after a crash.
void finishInterruptedVacuum(const std::string& database, const std::string& table);

// The durable steps of a swap, in order.
enum class VacuumStage { temporariesSynced, markerWritten, indexRenamed, dataRenamed, deleteRenamed };

// Test hook, called after each stage; null in the engine.
using VacuumStageHook = void (*)(VacuumStage stage);
extern VacuumStageHook vacuumStageHook;

}  // namespace PagerHandler
