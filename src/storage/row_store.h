#pragma once

// The relational table store's front door: the table files, their layout and the row scan
// (storage/table_scan.h); appends to them and the INSERT executor (storage/row_insert.h).

#include "storage/row_insert.h"
#include "storage/table_scan.h"
