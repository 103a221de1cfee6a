#include "storage/where_eval.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

// An operand as the comparison reads it: texts are views into the row or the literal, so a
// test copies nothing per row.
struct Operand {
    enum Kind { integer, text, boolean } kind;
    int64_t number = 0;  // an integer's value; a text's conversion once it is known
    std::string_view characters;
    bool flag = false;
    // What a text holds as a number: found out at the comparison, or known beforehand for a
    // literal (read once per statement).
    enum Numeric : unsigned char { unread, notNumeric, number_, noNumber, outOfRange } numeric = unread;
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
// as std::stoll reads it. A numeric-looking text has no blank or plus sign, where the two
// readers would differ.
Operand::Numeric convert(std::string_view text, int64_t& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    (void)end;
    if (error == std::errc::invalid_argument) return Operand::noNumber;
    if (error == std::errc::result_out_of_range) return Operand::outOfRange;
    return Operand::number_;
}

// A text literal read once: whether it looks numeric and what it converts to.
Operand textLiteral(std::string_view text) {
    Operand literal{Operand::text, 0, text, false};
    literal.numeric = numericLooking(text) ? convert(text, literal.number) : Operand::notNumeric;
    return literal;
}

bool looksNumeric(const Operand& text) {
    if (text.numeric == Operand::unread) return numericLooking(text.characters);
    return text.numeric != Operand::notNumeric;
}

// The conversion of a numeric-looking text, failing as std::stoll does.
int64_t toInteger(const Operand& text) {
    int64_t number = text.number;
    const Operand::Numeric numeric = text.numeric == Operand::unread ? convert(text.characters, number) : text.numeric;
    if (numeric == Operand::noNumber) throw std::invalid_argument("stoll");
    if (numeric == Operand::outOfRange) throw std::out_of_range("stoll");
    return number;
}

// A text of at most 18 characters, an optional minus sign, then digits only: numeric-looking,
// and what the conversion gives it, without the general path's checks (no overflow possible).
// False for every other text, which takes the general path.
bool shortInteger(std::string_view text, int64_t& number) {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == i || text.size() > 18) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const auto digit = static_cast<unsigned>(text[i] - '0');
        if (digit > 9) return false;
        value = value * 10 + digit;
    }
    number = text[0] == '-' ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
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
        if (!looksNumeric(text)) throw std::runtime_error("Invalid numeric comparison");
        const int64_t converted = toInteger(text);
        return left.kind == Operand::integer ? ordered(left.number, converted, op)
                                             : ordered(converted, right.number, op);
    }
    if (looksNumeric(left) && looksNumeric(right)) {
        const int64_t l = toInteger(left);
        return ordered(l, toInteger(right), op);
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

namespace AstParser {

// The clause as a postfix program: every step pushes one result (or throws), AND and OR pop
// two. Steps run in the order the evaluator visits the nodes, left before right at every
// logical node, so the same row raises the same error first.
struct BoundWhere::Program {
    // Where an operand's value comes from: a cell, a literal, or a failure raised when it is read.
    struct Source {
        enum Kind : unsigned char { cell, literal, failure } kind;
        std::uint32_t index;
    };
    struct Step {
        enum Kind : unsigned char { comparison, value, alwaysFalse, unsupported, conjunction, disjunction } kind;
        ComparisonOperator op;
        Source left;
        Source right;
        // A cell against an integer literal (the common "column op number"): the literal's value.
        bool cellAgainstNumber = false;
        int64_t number = 0;
    };

    std::vector<Step> steps;
    std::vector<Operand> literals;
    std::vector<std::string> failures;
    std::vector<unsigned char> stack;  // the results pending, reused from row to row
    std::size_t depth = 0;             // the most the stack holds

    Source failure(std::string message) {
        failures.push_back(std::move(message));
        return {Source::failure, static_cast<std::uint32_t>(failures.size() - 1)};
    }
    Source literal(const Operand& operand) {
        literals.push_back(operand);
        return {Source::literal, static_cast<std::uint32_t>(literals.size() - 1)};
    }

    // getValueFromRow's rule, resolved once.
    Source bind(const Expression* e, const std::vector<std::string>& names) {
        while (e != nullptr && e->getType() == PARENTHESIZED_NODE) e = static_cast<const ParenthesizedExpression*>(e)->inner;
        if (e == nullptr) return failure("Null expression");
        switch (e->getType()) {
            case IDENTIFIER_NODE: {
                const std::string& name = static_cast<const Identifier*>(e)->name;
                for (std::size_t i = names.size(); i-- > 0;)
                    if (names[i] == name) return {Source::cell, static_cast<std::uint32_t>(i)};
                return failure("Unknown column: " + name);
            }
            case INT_LITERAL_NODE:
                return literal({Operand::integer, static_cast<const IntLiteral*>(e)->value, {}, false});
            case STRING_LITERAL_NODE: return literal(textLiteral(static_cast<const StringLiteral*>(e)->value));
            case BOOL_LITERAL_NODE:
                return literal({Operand::boolean, 0, {}, static_cast<const BoolLiteral*>(e)->value});
        }
        return failure("Invalid expression in getValueFromRow");
    }

    void compile(const Expression* root, const std::vector<std::string>& names) {
        // Nodes still to visit; a logical node comes back once its operands are done. Walked
        // without recursion, so a chain of any length is safe.
        struct Pending {
            const Expression* e;
            const LogicalExpression* done;
        };
        std::vector<Pending> pending{{root, nullptr}};
        std::size_t held = 0;
        auto push = [&](Step step) {
            steps.push_back(step);
            held = step.kind == Step::conjunction || step.kind == Step::disjunction ? held - 1 : held + 1;
            depth = std::max(depth, held);
        };
        const Source none{Source::failure, 0};
        while (!pending.empty()) {
            const Pending next = pending.back();
            pending.pop_back();
            if (next.done != nullptr) {
                push({next.done->op == LogicalOperator::AND ? Step::conjunction : Step::disjunction,
                      ComparisonOperator::EQUAL, none, none});
                continue;
            }
            const Expression* e = next.e;
            while (e != nullptr && e->getType() == PARENTHESIZED_NODE)
                e = static_cast<const ParenthesizedExpression*>(e)->inner;
            if (e == nullptr) {
                push({Step::alwaysFalse, ComparisonOperator::EQUAL, none, none});
                continue;
            }
            switch (e->getType()) {
                case LOGICAL_NODE: {
                    auto* link = static_cast<const LogicalExpression*>(e);
                    pending.push_back({nullptr, link});
                    pending.push_back({link->right, nullptr});
                    pending.push_back({link->left, nullptr});
                    break;
                }
                case COMPARISON_NODE: {
                    auto* comparison = static_cast<const ComparisonExpression*>(e);
                    const Source left = bind(comparison->left, names);
                    Step step{Step::comparison, comparison->op, left, bind(comparison->right, names)};
                    auto integer = [&](Source source) {
                        return source.kind == Source::literal && literals[source.index].kind == Operand::integer;
                    };
                    if ((left.kind == Source::cell && integer(step.right)) ||
                        (integer(left) && step.right.kind == Source::cell)) {
                        step.cellAgainstNumber = true;
                        step.number = literals[(left.kind == Source::cell ? step.right : left).index].number;
                    }
                    push(step);
                    break;
                }
                case IDENTIFIER_NODE:
                case INT_LITERAL_NODE:
                case STRING_LITERAL_NODE:
                case BOOL_LITERAL_NODE: push({Step::value, ComparisonOperator::EQUAL, bind(e, names), none}); break;
                default: push({Step::unsupported, ComparisonOperator::EQUAL, none, none});
            }
        }
        stack.reserve(depth);
    }

    Operand read(Source source, const std::string_view* cells) const {
        switch (source.kind) {
            case Source::cell: return {Operand::text, 0, cells[source.index], false};
            case Source::literal: return literals[source.index];
            case Source::failure: break;
        }
        throw std::runtime_error(failures[source.index]);
    }

    // The result of a step that takes no operand from the stack.
    bool test(const Step& step, const std::string_view* cells) const {
        switch (step.kind) {
            case Step::comparison: {
                if (step.cellAgainstNumber) {
                    const bool cellLeft = step.left.kind == Source::cell;
                    int64_t cell;
                    if (shortInteger(cells[(cellLeft ? step.left : step.right).index], cell))
                        return cellLeft ? ordered(cell, step.number, step.op) : ordered(step.number, cell, step.op);
                }
                const Operand left = read(step.left, cells);
                return compare(left, read(step.right, cells), step.op);
            }
            case Step::value: {
                const Operand value = read(step.left, cells);
                if (value.kind != Operand::boolean) throw std::runtime_error("Non-boolean expression in WHERE clause");
                return value.flag;
            }
            case Step::alwaysFalse: return false;
            default: throw std::runtime_error("Unsupported expression type in evaluateExpression");
        }
    }

    bool run(const std::string_view* cells) {
        if (steps.size() == 1) return test(steps.front(), cells);
        stack.clear();
        for (const Step& step : steps) {
            if (step.kind != Step::conjunction && step.kind != Step::disjunction) {
                stack.push_back(test(step, cells));
                continue;
            }
            const bool right = stack.back();
            stack.pop_back();
            const bool left = stack.back();
            stack.back() = step.kind == Step::conjunction ? left && right : left || right;
        }
        return stack.back() != 0;
    }
};

BoundWhere::BoundWhere(const WhereClause* where, const std::vector<std::string>& names) {
    if (where == nullptr || where->condition == nullptr) return;
    program_ = std::make_unique<Program>();
    program_->compile(where->condition, names);
}

BoundWhere::~BoundWhere() = default;

bool BoundWhere::matches(const std::string_view* cells) { return program_ == nullptr || program_->run(cells); }

bool BoundWhere::reads(std::size_t cell) const {
    if (program_ == nullptr) return false;
    auto at = [&](Program::Source source) { return source.kind == Program::Source::cell && source.index == cell; };
    return std::any_of(program_->steps.begin(), program_->steps.end(),
                       [&](const Program::Step& step) { return at(step.left) || at(step.right); });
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
