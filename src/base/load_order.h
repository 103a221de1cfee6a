#pragma once

// Construction order of the engine's process-wide objects when the module is loaded.
// Group A (paths, caches, locks, the file map and the signal ring) is built before group B
// (keyword tables, pool, rings, slots, registries, the thread list); within a group the row
// number orders them. Destruction runs in the reverse order.
// Usage:  std::string currentDbPath QUORCORE_LOAD_A(1) = ...;
#define QUORCORE_LOAD_A(row) __attribute__((init_priority(1000 + (row))))
#define QUORCORE_LOAD_B(row) __attribute__((init_priority(2000 + (row))))
