#pragma once

#include <optional>
#include <string>

// One engine per process and per working folder. The engine's files (./db, the journal, ./keys,
// the plug-in folders) are named relative to the working folder, and the process keeps its own
// caches of them and its own idea of where each file ends, so two processes on one folder would
// cut into each other's rows, and one process in two folders would run the first folder's
// caches on the second folder's files. The hold is a lock on the folder itself (doc/lifecycle.md,
// "One process per folder"): it makes no file, and the kernel drops it with the process however
// that ends.
namespace FolderHold {

// Holds the working folder for this process at its first call, until the process ends; every
// thread and every Quorvex object shares the hold. In the held folder it costs one status query
// and a lock no other call waits on long. Nothing when the call may go on; otherwise the message
// of the refusal, and nothing was touched:
//   - another process holds the folder: "folder '<path>' is in use by another process (pid <n>)",
//     the pid where the kernel tells it;
//   - this process's engine works in another folder (the call comes from a folder it moved to);
//   - this process was forked from one whose engine had made its first call: the copied caches
//     may be stale, so the child never uses the engine, and it holds nothing of its parent's.
std::optional<std::string> holdWorkingFolder();

// The process this one was forked from after its engine's first call; 0 when it was not.
long forkedFrom();

}  // namespace FolderHold
