#pragma once

#include <string>

#include "statements/statements.h"
#include "storage/where_eval.h"

// The SELECT executor. No state, no instances.
namespace SelectQueryHandler {

// Runs statement over table statement.tableName of currentDatabase under the table's lock and
// returns a JSON array text without blanks: one object per live row that passes the WHERE
// test, in file order, at most LIMIT n of them. Keys follow the selected names' order (for
// "*", the catalog's column order); a name given twice is written once and a name that is no
// column adds nothing. Writes "<column> value  <text>" to standard output for every stored
// cell it reads. Throws std::runtime_error; a failure returns no partial text.
std::string handle(const SelectStatement& statement);

// A text quoted, with the double quote and the backslash escaped by a backslash, every byte
// below 0x20 as \u00xx (lower-case hex) and every other byte as stored; a bool as true/false,
// an integer as its decimal text.
std::string valueToJson(const Value& value);

}  // namespace SelectQueryHandler
