#pragma once

#include <optional>
#include <string>

// One engine process per working folder. The engine's files (./db, the journal, ./keys, the
// plug-in folders) are relative to the working folder, and every process keeps its own caches
// and its own idea of where each file ends, so two processes on one folder would cut into each
// other's rows. The hold is a lock on the folder itself (doc/lifecycle.md, "One process per
// folder"): it makes no file, and the kernel drops it with the process however that ends.
namespace FolderHold {

// Holds the working folder for this process, from the first call there until the process ends;
// every thread and every Quorvex object shares the hold, and a process that moves to another
// folder holds both. In a folder this process already holds it costs one status query and a
// lock no other call waits on long. Nothing when the folder is held; otherwise the message of the
// refusal ("folder '<path>' is in use by another process (pid <n>)", the pid where the kernel
// tells it), and nothing was touched.
std::optional<std::string> holdWorkingFolder();

}  // namespace FolderHold
