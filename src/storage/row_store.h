#pragma once

// The relational table store's front door: how a table's three files (doc/table_files.md) are
// read and appended to.
// - storage/table_scan.h: the files' layout and the row scan, the one way a table is read
//   (SELECT, DELETE, UPDATE, the index build and the vacuum walk it);
// - storage/row_insert.h: appends (INSERT's executor, UPDATE's new versions), each under the
//   table's lock, then PagerHandler::tableIndexMutex, then PagerHandler::tableDataMutex.
// A row counts once its index file record is whole; a scan never sees half an append. The files'
// names are storage/file_names.h's. The other writers open the files themselves: DELETE's and
// UPDATE's tombstones and UPDATE's cut of the index file (storage/row_change.h,
// storage/tombstone_file.h, storage/update_marker.h), the vacuum's rewrite (storage/vacuum.h),
// CREATE TABLE and DROP TABLE, which make and remove them (storage/schema_change.h), and an HFT
// table's tick appender (tick/batch_writer.h).

#include "storage/row_insert.h"
#include "storage/table_scan.h"
