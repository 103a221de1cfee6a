#pragma once

// The relational table store's front door. Every reader and writer of a table's three files
// (doc/table_files.md) comes through here:
// - storage/table_scan.h: the files' names and layout and the row scan, the one way a table is
//   read (SELECT, DELETE, UPDATE, the index build and the vacuum walk it);
// - storage/row_insert.h: appends (INSERT's executor, UPDATE's new versions), each under the
//   table's lock, then PagerHandler::tableIndexMutex, then PagerHandler::tableDataMutex.
// A row counts once its index file record is whole; a scan never sees half an append.

#include "storage/row_insert.h"
#include "storage/table_scan.h"
