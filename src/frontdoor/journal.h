#pragma once

#include <string>
#include <vector>

// The statement journal "logging.txt" in the working directory: the one command text that
// has not produced a result yet. It can hold an exchange key, so it is owner-only (0600) on
// every open, and it is never opened through a symbolic link: a link there is a journal that
// cannot be opened, and the link's target is neither read, cut nor created.

// Overwrites the journal with sql. An unopenable journal is reported on standard output and
// the command runs unjournaled; a write that fails part-way leaves the journal empty. A recorded
// command arms the commit point (base/commit_point.h) with the journal's emptying, so that a
// writer whose change becomes visible at one write (INSERT) empties the journal just before
// that write: a command still journaled has left nothing visible, and a replay runs it once.
// When that emptying fails the writer stops there (CommitPoint::Missed) and the command stays
// journaled, as one whose error escapes.
void logging(std::string sql);

// Empties the journal, unless the command's commit point did; failures are ignored. Disarms the
// commit point.
void clear_log();

// The pending command text split after each ";" that stands outside a quoted string (a quote
// runs to the same quote character, or ends at a line feed, as in the lexer). A blank tail is
// dropped. When something was pending the journal is emptied before returning, so each piece
// is offered once; when it cannot be emptied, std::runtime_error "Failed to empty logging.txt;
// the recovered SQL stays pending" and nothing is offered. A missing, unreadable or blank
// journal yields no pieces and is left as is.
std::vector<std::string> exec_rem_sqls();
