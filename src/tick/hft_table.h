#pragma once

#include <string>

#include "statements/statements.h"
#include "storage/json_parser.h"

// An HFT table's two halves in the tick engine: CREATE HFT TABLE's executor, and the part of
// the catalog load (start-up and USE) that brings a listed HFT table back into its symbol slot
// with its file appender. This unit gives the catalog loader that part when the engine is
// loaded (load row B8, setHftTableLoadStart in src/storage/catalog.h); the loader reads each
// entry and calls it, in its own order of steps.

namespace CommandRunner {

// CREATE HFT TABLE in currentDatabase, under dbMutex for its whole run: creates its three
// empty files and the catalog entry all or nothing (createTableFiles), then caches its schema,
// gives it a table lock and is handed its symbol slot (BatchWriter::handOverSlot), retiring
// the appender the slot holds, if any (but one an ENABLE BATCH WRITING of this table stored to
// wait for the slot): the table has none until ENABLE BATCH WRITING (or the next start) makes
// it. A symbol outside 0 to 99 or more than 16 columns is refused before anything is written;
// an error answer means nothing changed. Throws std::runtime_error with the statement's error
// text.
void generateHFTCreateStatement(const CreateStatement& statement);

}  // namespace CommandRunner
