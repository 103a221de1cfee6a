#include "storage/where_eval.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

// An operand as the comparison reads it: texts are views into the row or the literal, so a
// test copies nothing per row.
struct Operand {
    enum Kind { integer, text, boolean } kind;
    int64_t number = 0;
    std::string_view characters;
    bool flag = false;
};

Operand operandOfValue(const Value& value) {
    switch (value.index()) {
        case 0: return {Operand::integer, std::get<0>(value), {}, false};
        case 1: return {Operand::text, 0, std::get<1>(value), false};
        case 2: return {Operand::boolean, 0, {}, std::get<2>(value)};
    }
    throw std::bad_variant_access();
}

// An operand node's value by getValueFromRow's rule, texts as views.
Operand operandOf(const Expression* e, const Row& row) {
    if (e == nullptr) throw std::runtime_error("Null expression");
    switch (e->getType()) {
        case IDENTIFIER_NODE: {
            const std::string& name = static_cast<const Identifier*>(e)->name;
            auto cell = row.find(name);
            if (cell == row.end()) throw std::runtime_error("Unknown column: " + name);
            return operandOfValue(cell->second);
        }
        case INT_LITERAL_NODE: return {Operand::integer, static_cast<const IntLiteral*>(e)->value, {}, false};
        case STRING_LITERAL_NODE: return {Operand::text, 0, static_cast<const StringLiteral*>(e)->value, false};
        case BOOL_LITERAL_NODE: return {Operand::boolean, 0, {}, static_cast<const BoolLiteral*>(e)->value};
        case PARENTHESIZED_NODE: return operandOf(static_cast<const ParenthesizedExpression*>(e)->inner, row);
    }
    throw std::runtime_error("Invalid expression in getValueFromRow");
}

// Non-empty and only digits and minus signs.
bool numericLooking(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if ((c < '0' || c > '9') && c != '-') return false;
    return true;
}

// The standard signed 64-bit decimal conversion (sign, digits, stop at the first non-digit),
// failing as std::stoll does. A numeric-looking text has no blank or plus sign, where the two
// readers would differ.
int64_t toInteger(std::string_view text) {
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    (void)end;
    if (error == std::errc::invalid_argument) throw std::invalid_argument("stoll");
    if (error == std::errc::result_out_of_range) throw std::out_of_range("stoll");
    return number;
}

template <typename T>
bool ordered(const T& left, const T& right, ComparisonOperator op) {
    switch (op) {
        case ComparisonOperator::EQUAL: return left == right;
        case ComparisonOperator::NOT_EQUAL: return left != right;
        case ComparisonOperator::GREATER: return left > right;
        case ComparisonOperator::LESS: return left < right;
        case ComparisonOperator::GREATER_EQUAL: return left >= right;
        case ComparisonOperator::LESS_EQUAL: return left <= right;
    }
    throw std::runtime_error("Unsupported comparison type");
}

bool compare(const Operand& left, const Operand& right, ComparisonOperator op) {
    if (left.kind == Operand::boolean || right.kind == Operand::boolean) {
        if (left.kind != right.kind) throw std::runtime_error("Type mismatch in comparison");
        if (op == ComparisonOperator::EQUAL) return left.flag == right.flag;
        if (op == ComparisonOperator::NOT_EQUAL) return left.flag != right.flag;
        throw std::runtime_error("Invalid operator for bool");
    }
    if (left.kind == Operand::integer && right.kind == Operand::integer) return ordered(left.number, right.number, op);
    if (left.kind == Operand::integer || right.kind == Operand::integer) {
        const Operand& text = left.kind == Operand::text ? left : right;
        if (!numericLooking(text.characters)) throw std::runtime_error("Invalid numeric comparison");
        const int64_t converted = toInteger(text.characters);
        return left.kind == Operand::integer ? ordered(left.number, converted, op)
                                             : ordered(converted, right.number, op);
    }
    if (numericLooking(left.characters) && numericLooking(right.characters)) {
        const int64_t l = toInteger(left.characters);
        return ordered(l, toInteger(right.characters), op);
    }
    // string_view compares through char_traits<char>, which orders bytes as unsigned.
    return ordered(left.characters, right.characters, op);
}

bool evaluate(const Expression* e, const Row& row);

bool evaluateNonLogical(const Expression* e, const Row& row) {
    switch (e->getType()) {
        case PARENTHESIZED_NODE: {
            const Expression* inner = static_cast<const ParenthesizedExpression*>(e)->inner;
            return inner != nullptr && evaluate(inner, row);
        }
        case COMPARISON_NODE: {
            auto* comparison = static_cast<const ComparisonExpression*>(e);
            const Operand left = operandOf(comparison->left, row);
            const Operand right = operandOf(comparison->right, row);
            return compare(left, right, comparison->op);
        }
        case IDENTIFIER_NODE:
        case INT_LITERAL_NODE:
        case STRING_LITERAL_NODE:
        case BOOL_LITERAL_NODE: {
            const Operand value = operandOf(e, row);
            if (value.kind != Operand::boolean) throw std::runtime_error("Non-boolean expression in WHERE clause");
            return value.flag;
        }
    }
    throw std::runtime_error("Unsupported expression type in evaluateExpression");
}

// The logical nodes of the chains being walked on this thread; nested walks (through
// parentheses) stack their nodes above those of the walk that reached them. Kept between
// tests so that a scan does not allocate per row.
thread_local std::vector<const LogicalExpression*> spine;

// Same result and order of errors as evaluating left, then right, at every logical node: the
// left spine is collected, its bottom evaluated, then the right operands from the bottom up.
bool evaluate(const Expression* e, const Row& row) {
    if (e == nullptr) return false;
    if (e->getType() != LOGICAL_NODE) return evaluateNonLogical(e, row);

    const std::size_t base = spine.size();
    struct Unwind {
        std::size_t base;
        ~Unwind() { spine.resize(base); }
    } unwind{base};
    while (e != nullptr && e->getType() == LOGICAL_NODE) {
        auto* link = static_cast<const LogicalExpression*>(e);
        spine.push_back(link);
        e = link->left;
    }
    bool result = evaluate(e, row);
    for (std::size_t i = spine.size(); i-- > base;) {
        const LogicalExpression* link = spine[i];
        const bool right = evaluate(link->right, row);
        result = link->op == LogicalOperator::AND ? result && right : result || right;
    }
    return result;
}

}  // namespace

namespace AstParser {

bool evaluateWhere(const WhereClause* where, const Row& row) {
    if (where == nullptr || where->condition == nullptr) return true;
    return evaluate(where->condition, row);
}

bool evaluateExpression(const Expression* expression, const Row& row) { return evaluate(expression, row); }

Value getValueFromRow(const Expression* e, const Row& row) {
    const Operand operand = operandOf(e, row);
    switch (operand.kind) {
        case Operand::integer: return operand.number;
        case Operand::text: return std::string(operand.characters);
        case Operand::boolean: return operand.flag;
    }
    throw std::runtime_error("Invalid expression in getValueFromRow");
}

bool compareValues(Value left, Value right, ComparisonOperator op) {
    return compare(operandOfValue(left), operandOfValue(right), op);
}

}  // namespace AstParser

namespace CommandRunner {

std::string valueToStorageString(const Value& value) {
    switch (value.index()) {
        case 0: return std::to_string(std::get<0>(value));
        case 1: return std::get<1>(value);
        case 2: return std::get<2>(value) ? "1" : "0";
    }
    throw std::runtime_error("Unsupported Value type");
}

}  // namespace CommandRunner
