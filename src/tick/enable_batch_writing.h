#pragma once

#include "statements/statements.h"

namespace BatchWriter {

// ENABLE BATCH WRITING ON TABLE 'name' TICKS n, on the caller's thread without dbMutex. For
// the entry of the current database's catalog named exactly tableName, the entry's "ticks"
// becomes n and the catalog is saved (the loader applies it at the next start); then an HFT
// table's slot gets, in one step checked against the slot's holder found before the save
// (BatchWriter::storeEnabled), period n (a single release store the packet parser reads) and,
// unless its appender writes the table's data file, an appender for that file, made before the
// save (one of another file is retired). An HFT table whose slot another table took since is
// refused; for a slot that no table holds (its taker dropped) the appender is stored to wait
// for the slot's next hand-over. A slot that went to another table after the check gets
// neither, and the statement still succeeds: it counts as done before that hand-over. An
// error answer changes nothing. A name no entry carries changes nothing and succeeds.
//
// Writes the catalog path, "storage symbol and ticks is <s> <n>" and, for a new appender,
// "[BATCH_WRITER] Initializing IoUringQueue for <path> (Symbol <s>)" to standard output.
// Throws std::runtime_error: "the file <path> does not exist", "Failed to load file: <path>"
// (also on standard error), "Index out of range" for a catalog without records, the variant
// access error for a catalog of the wrong shape, "Invalid type for symbol in JSON", the
// appender's errors, "Failed to save file: <path>", and the refusals of a period beyond 32
// bits, of a "symbol" outside 0 to 99 or not a number, and "table '<name>' does not hold
// symbol <s>: another table took its slot".
void parseEnableBatchStatement(const EnableStatement& statement);

}  // namespace BatchWriter
