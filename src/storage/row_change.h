#pragma once

#include <string>

#include "statements/statements.h"

// DELETE and UPDATE change rows without rewriting them: a removed row gets its tombstone in
// the delete file and loses its keys in the table's index trees; an updated row is removed so and
// appended again with a new row id. Both walk the table by the row scan, hold the table's
// lock throughout and leave rows handled before a failure changed.
namespace CommandRunner {

// Tombstones every live row of the current database's table that passes the WHERE test (all
// rows without WHERE). Throws "Failed to open data file", "Failed to open index file",
// "Failed to open delete file", a WHERE text, or a failed tombstone write.
void handleDelete(const DeleteStatement& statement);

// For every live row below the table's record count at the start that passes the WHERE test:
// appends it again with the assignments applied, under the next row id, then tombstones the
// old record; the table's update marker lists each pair first, so that after a failure or a
// crash each row has exactly one version (the old when its new one is not whole). Throws
// "No database selected", "UPDATE of PRIMARY KEY is not allowed", "Failed to open table
// files", a WHERE text, a marker, tombstone or append failure; rows handled before stay
// updated.
void handleUpdate(const UpdateStatement& statement);

}  // namespace CommandRunner
