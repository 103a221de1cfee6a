#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "statements/statements.h"

// A cell value. Alternatives in tag order: 0 integer, 1 text, 2 bool.
using Value = std::variant<int64_t, std::string, bool>;

// What a WHERE test reads: column name (exact, case-sensitive) to value. Rows read from the
// table files hold texts only, the row id's decimal text included.
using Row = std::unordered_map<std::string, Value>;

// The WHERE test. Stateless; any thread may call it, the caller's locks guard the row's source.
// Every failure is a std::runtime_error with the engine's fixed text ("Unknown column: x",
// "Invalid numeric comparison", ...), or the standard "stoll" error of a numeric-looking text
// that holds no number or one out of range. Both operands of AND/OR are always evaluated, left
// first, so an error on either side fails the test whatever the other side gives.
namespace AstParser {

// A null clause or one without a condition matches every row.
bool evaluateWhere(const WhereClause* where, const Row& row);

// A null expression is false. A bare identifier or non-bool literal fails with "Non-boolean
// expression in WHERE clause". Long AND/OR chains are walked without recursion along their left
// spine, so a condition of any length is safe; only parentheses nest the walk.
bool evaluateExpression(const Expression* expression, const Row& row);

// An operand's value: a copy of the row's cell for an identifier, the literal's value, or the
// inner operand of parentheses. Comparisons and logical nodes fail with "Invalid expression in
// getValueFromRow".
Value getValueFromRow(const Expression* expression, const Row& row);

// left op right. An integer against a text, or two texts that both look numeric (non-empty,
// only digits and minus signs), compare as signed 64-bit integers; other texts compare
// byte-wise as unsigned bytes; bools only by = and !=.
bool compareValues(Value left, Value right, ComparisonOperator op);

// A WHERE clause bound once to the cells of one table's rows, for a scan that tests each of
// them: identifiers become cell positions and literals are read once, so a test reads the
// row's texts in place and copies nothing. Results, error texts and their order are those of
// evaluateWhere over a Row holding the same cells as texts; "Unknown column: x" too comes only
// when a row is tested. The clause must outlive it; one thread at a time.
class BoundWhere {
public:
    // names[i] names cell i. A name given more than once stands for its last cell, as in a Row
    // filled in this order.
    BoundWhere(const WhereClause* where, const std::vector<std::string>& names);
    ~BoundWhere();
    BoundWhere(const BoundWhere&) = delete;
    BoundWhere& operator=(const BoundWhere&) = delete;

    // cells[i] is the text of cell i of the row under test.
    bool matches(const std::string_view* cells);

    // Whether a test reads cell i; a cell it does not read may hold anything.
    bool reads(std::size_t cell) const;

private:
    struct Program;
    std::unique_ptr<Program> program_;
};

}  // namespace AstParser

namespace CommandRunner {

// The stored text of a value: an integer's decimal text, a text unchanged, a bool as "1" or
// "0". A value that lost its content throws "Unsupported Value type".
std::string valueToStorageString(const Value& value);

}  // namespace CommandRunner
