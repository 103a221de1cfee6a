#pragma once

#include <string>

#include "statements/statements.h"

namespace PagerHandler {

// STATISTICS: mean, max, min or count of one indexed column of the current database, folded
// from the column's index tree (so over distinct values) and never from the table files.
// Keys run through the WHERE clause one at a time as a row holding only that column. Integer
// trees answer all four functions; string trees answer count and refuse the others. Runs
// beside one writer of the tree: the fold holds the tree's shared locks, no table lock. Throws
// std::runtime_error with the engine's texts; WHERE errors pass through unchanged.
std::string ExecStatStat(const StatisticsStatement& statement);

}  // namespace PagerHandler
