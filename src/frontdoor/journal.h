#pragma once

#include <string>

// The statement journal "logging.txt" in the working directory: the one command text that
// has not produced a result yet. It can hold an exchange key, so it is owner-only (0600).

// Overwrites the journal with sql. An unopenable journal is reported on standard output and
// the command runs unjournaled.
void logging(std::string sql);

// Empties the journal; failures are ignored.
void clear_log();
