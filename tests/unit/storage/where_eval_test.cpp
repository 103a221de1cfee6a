/*
 * Tests AstParser's WHERE evaluation over a Row that maps names to values, the BoundWhere form
 * that binds a condition to column names once and then matches cells given by position, and
 * CommandRunner::valueToStorageString. Conditions come from the real lexer and parser. test and
 * outcome turn a result or a thrown error into one string, so each test is a table of expected
 * strings. BoundWhere is judged by agreeing with the evaluator on the same data, errors included.
 */
#include "storage/where_eval.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"

namespace {

// A row as the table files give it: texts only.
const Row storedRow = {
    {"id", std::string("3")},       {"age", std::string("10")},   {"name", std::string("bob")},
    {"x", std::string("abc")},      {"empty", std::string("")},   {"minus", std::string("-")},
    {"dashes", std::string("--5")}, {"big", std::string("99999999999999999999")},
    {"mixed", std::string("12-3")}, {"neg", std::string("-5")},   {"accent", std::string("\xC3\xA9")},
};

// Only a condition is parsed, through parseLogical, so the text carries no statement around it.
std::unique_ptr<Expression> parse(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    return parser.parseLogical();
}

// "true", "false", or the error text.
std::string test(const std::string& condition, const Row& row = storedRow) {
    // The tree is owned here and outlives the evaluation; a caught exception's what() text becomes
    // the result, so a case can expect an error text.
    const std::unique_ptr<Expression> tree = parse(condition);
    try {
        return AstParser::evaluateExpression(tree.get(), row) ? "true" : "false";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Each case names the expected result or the exact error text. The "stoll" texts are those of the
// exceptions std::stoll throws in the standard library in use, so these cases show the conversion
// error passes through unchanged.
TEST(WhereEvaluation, Matrix) {
    struct Case {
        const char* why;
        std::string condition;
        std::string result;
    };
    // Two texts compare as numbers when both convert: '010' and '10' both give 10, so "age =
    // '010'" is true. Grouping example: "name = 'bob' or age > 100 and age < 0" groups as (true or
    // false) and false, which is false; the parenthesised form is true or false, which is true.
    const std::vector<Case> cases = {
        {"bool literal alone", "true", "true"},
        {"bool literal alone", "false", "false"},
        {"bools compare by =", "true = false", "false"},
        {"bools compare by !=", "true != false", "true"},
        {"bools have no order", "true > false", "Invalid operator for bool"},
        {"the key column holds the row id's text", "id = 3", "true"},
        {"text against a number is numeric", "age > 9", "true"},
        {"two numeric texts compare as numbers", "age > '9'", "true"},
        {"two numeric texts, equal bound", "age >= '10'", "true"},
        {"leading zero is numeric equality", "age = '010'", "true"},
        {"number on the left converts the right", "5 < age", "true"},
        {"numeric literal text on the left", "'9' < age", "true"},
        {"negative text", "neg < 0", "true"},
        {"conversion stops at the first non-digit", "mixed = 12", "true"},
        {"non-numeric text against a number", "name = 5", "Invalid numeric comparison"},
        {"non-numeric on the left", "5 = name", "Invalid numeric comparison"},
        {"byte-wise, 'b' above 'B'", "name > 'Bob'", "true"},
        {"a proper prefix sorts first", "name < 'bobby'", "true"},
        {"no case folding", "name = 'Bob'", "false"},
        {"column against column, one not numeric: textual", "age < x", "true"},
        {"unsigned bytes: 0xC3 sorts above 'z'", "accent > 'z'", "true"},
        {"empty text against a number", "empty = 1", "Invalid numeric comparison"},
        {"empty text against a quoted literal", "empty < 'a'", "true"},
        {"empty equals empty", "empty = ''", "true"},
        {"lone minus holds no number", "minus = 1", "stoll"},
        {"two minus signs hold no number", "dashes > 0", "stoll"},
        {"out of the 64-bit range", "big > 1", "stoll"},
        {"both texts numeric-looking, one holds no number", "minus = '1'", "stoll"},
        {"unknown column", "missing = 1", "Unknown column: missing"},
        {"unknown column alone", "missing", "Unknown column: missing"},
        {"text against bool", "name = true", "Type mismatch in comparison"},
        {"integer against bool", "1 = true", "Type mismatch in comparison"},
        {"bare column is no condition", "name", "Non-boolean expression in WHERE clause"},
        {"bare number is no condition", "1", "Non-boolean expression in WHERE clause"},
        {"bare text is no condition", "'x'", "Non-boolean expression in WHERE clause"},
        {"parenthesised condition", "(age > 9)", "true"},
        {"parenthesised operand", "(age) = 10", "true"},
        {"AND", "age = 10 and name = 'bob'", "true"},
        {"OR", "age = 11 or name = 'bob'", "true"},
        {"AND and OR group from the left", "name = 'bob' or age > 100 and age < 0", "false"},
        {"parentheses regroup", "name = 'bob' or (age > 100 and age < 0)", "true"},
        {"no short cut: the right side of a decided OR still fails", "age = 10 or missing = 1",
         "Unknown column: missing"},
        {"no short cut: the right side of a decided AND still fails", "age = 11 and name = 5",
         "Invalid numeric comparison"},
        {"the left side's error comes first", "name = 5 or missing = 1", "Invalid numeric comparison"},
        {"error inside parentheses", "age = 10 or (age = 1 and minus = 1)", "stoll"},
    };
    // The failure message carries the case's reason and its condition, since several reasons
    // repeat.
    for (const Case& c : cases) EXPECT_EQ(test(c.condition), c.result) << c.why << ": " << c.condition;
}

// 9000000000 needs more than 32 bits; that it beats 5 and equals the text '9000000000' shows the
// integer is compared at full width. A non-numeric text or a bool against it still throws.
TEST(WhereEvaluation, RowsHoldingIntegers) {
    // The one-entry rows of a statistics fold hold an integer key itself.
    const Row key = {{"k", int64_t{9000000000}}};
    EXPECT_EQ(test("k > 5", key), "true");
    EXPECT_EQ(test("k = '9000000000'", key), "true");
    EXPECT_EQ(test("k = 'x'", key), "Invalid numeric comparison");
    EXPECT_EQ(test("k = true", key), "Type mismatch in comparison");
}

// These check the kinds, not the texts: a lone minus raises std::invalid_argument and a 20-digit
// number raises std::out_of_range.
TEST(WhereEvaluation, ConversionErrorsAreTheStandardOnes) {
    auto tree = parse("minus = 1");
    EXPECT_THROW(AstParser::evaluateExpression(tree.get(), storedRow), std::invalid_argument);
    tree = parse("big = 1");
    EXPECT_THROW(AstParser::evaluateExpression(tree.get(), storedRow), std::out_of_range);
}

// A node kind the evaluator does not know.
class Stranger : public Expression {
public:
    // Its type code matches no case of the evaluator, so it reaches the unsupported-type errors
    // checked below.
    int getType() const override { return 99; }
};

TEST(WhereEvaluation, TreesTheParserDoesNotBuild) {
    const Row row = {{"a", std::string("1")}};
    auto literal = [](int v) { return std::make_unique<IntLiteral>(v); };
    auto error = [&](const Expression* e) -> std::string {
        try {
            AstParser::evaluateExpression(e, row);
        } catch (const std::exception& ex) {
            return ex.what();
        }
        return "no error";
    };

    // A null clause or an empty WhereClause matches every row, while a null expression or hollow
    // parentheses evaluates to false.
    EXPECT_TRUE(AstParser::evaluateWhere(nullptr, row));
    WhereClause empty;
    EXPECT_TRUE(AstParser::evaluateWhere(&empty, row));
    EXPECT_FALSE(AstParser::evaluateExpression(nullptr, row));
    ParenthesizedExpression hollow;
    EXPECT_FALSE(AstParser::evaluateExpression(&hollow, row));
    // The null left side counts as false, as on the line above, so false OR true gives true.
    LogicalExpression halfOr(nullptr, LogicalOperator::OR, std::make_unique<BoolLiteral>(true));
    EXPECT_TRUE(AstParser::evaluateExpression(&halfOr, row));

    // As an operand, a null is no false value: it throws "Null expression".
    ComparisonExpression nullOperand(nullptr, ComparisonOperator::EQUAL, literal(1));
    EXPECT_EQ(error(&nullOperand), "Null expression");
    // A comparison is no operand: getValueFromRow rejects it, as it does a Stranger operand below.
    ComparisonExpression nested(std::make_unique<ComparisonExpression>(literal(1), ComparisonOperator::EQUAL, literal(1)),
                                ComparisonOperator::EQUAL, literal(1));
    EXPECT_EQ(error(&nested), "Invalid expression in getValueFromRow");
    Stranger stranger;
    EXPECT_EQ(error(&stranger), "Unsupported expression type in evaluateExpression");
    ComparisonExpression strangeOperand(std::make_unique<Stranger>(), ComparisonOperator::EQUAL, literal(1));
    EXPECT_EQ(error(&strangeOperand), "Invalid expression in getValueFromRow");

    // The evaluator has no comparison for this cast operator code. Integer and text operands
    // report "Unsupported comparison type", while bool operands give the bool error.
    const auto badOp = static_cast<ComparisonOperator>(6);
    ComparisonExpression ints(literal(1), badOp, literal(1));
    EXPECT_EQ(error(&ints), "Unsupported comparison type");
    ComparisonExpression texts(std::make_unique<Identifier>("a"), badOp, std::make_unique<StringLiteral>("q"));
    EXPECT_EQ(error(&texts), "Unsupported comparison type");
    ComparisonExpression bools(std::make_unique<BoolLiteral>(true), badOp, std::make_unique<BoolLiteral>(true));
    EXPECT_EQ(error(&bools), "Invalid operator for bool");
    // Any logical code but AND is OR.
    LogicalExpression oddLogical(std::make_unique<BoolLiteral>(false), static_cast<LogicalOperator>(7),
                                 std::make_unique<BoolLiteral>(true));
    // False OR true gives true, where AND would give false, so code 7 takes the OR branch.
    EXPECT_TRUE(AstParser::evaluateExpression(&oddLogical, row));
}

TEST(WhereEvaluation, OperandValuesAndDirectComparison) {
    const Row row = {{"a", std::string("hello")}};
    // getValueFromRow returns a row text as std::string and an int literal as int64_t, and it
    // unwraps parentheses. An unknown column or a null throws std::runtime_error.
    Identifier a("a");
    EXPECT_EQ(AstParser::getValueFromRow(&a, row), Value(std::string("hello")));
    IntLiteral minusOne(-1);
    EXPECT_EQ(AstParser::getValueFromRow(&minusOne, row), Value(int64_t{-1}));
    ParenthesizedExpression wrapped(std::make_unique<BoolLiteral>(true));
    EXPECT_EQ(AstParser::getValueFromRow(&wrapped, row), Value(true));
    Identifier b("b");
    EXPECT_THROW(AstParser::getValueFromRow(&b, row), std::runtime_error);
    EXPECT_THROW(AstParser::getValueFromRow(nullptr, row), std::runtime_error);

    using Op = ComparisonOperator;
    // The text side is converted when the other side is an integer: "5" equals 5, and "-10" is
    // below -9.
    EXPECT_TRUE(AstParser::compareValues(int64_t{5}, std::string("5"), Op::EQUAL));
    EXPECT_TRUE(AstParser::compareValues(std::string("-10"), int64_t{-9}, Op::LESS));
    // The two ends of the int64_t range compare as numbers.
    EXPECT_TRUE(AstParser::compareValues(int64_t{LLONG_MIN}, int64_t{LLONG_MAX}, Op::LESS_EQUAL));
    // "b" is above "ab" because bytes compare from the first one, where 'b' beats 'a', whatever
    // the lengths.
    EXPECT_TRUE(AstParser::compareValues(std::string("b"), std::string("ab"), Op::GREATER));
    EXPECT_FALSE(AstParser::compareValues(false, true, Op::EQUAL));
    // A bool against an integer throws instead of converting.
    EXPECT_THROW(AstParser::compareValues(true, int64_t{1}, Op::EQUAL), std::runtime_error);
}

// Each chain is the first term, then 300000 terms alternating " or a = 2" and " and a = 1", then "
// or " and the last term, grouped from the left. With a = 1 the final OR settles the first two
// results. The error cases show the leftmost failure wins: "t = 1" throws before "missing" is
// reached.
TEST(WhereEvaluation, LongChainsKeepOrderOfErrorsWithoutDeepRecursion) {
    const Row row = {{"a", std::string("1")}, {"t", std::string("text")}};
    auto chain = [](const std::string& first, const std::string& last) {
        std::string text = first;
        for (int i = 0; i < 300000; ++i) text += (i % 2 ? " and a = 1" : " or a = 2");
        return text + " or " + last;
    };
    EXPECT_EQ(test(chain("a = 2", "a = 2"), row), "false");
    EXPECT_EQ(test(chain("a = 2", "a = 1"), row), "true");
    EXPECT_EQ(test(chain("a = 1", "missing = 1"), row), "Unknown column: missing");
    EXPECT_EQ(test(chain("t = 1", "missing = 1"), row), "Invalid numeric comparison");
    // A chain inside parentheses inside a chain.
    EXPECT_EQ(test("a = 2 or (" + chain("a = 2", "a = 1") + ") and a = 1", row), "true");
}

// What a test gives: "true", "false", or the kind and text of the error.
template <typename Test>
std::string outcome(Test test) {
    // invalid_argument and out_of_range derive from logic_error, not runtime_error, so the catch
    // order cannot confuse them. The prefix makes the kind part of the compared text, and any
    // other exception leaves this function and fails the test.
    try {
        return test() ? "true" : "false";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

// The bound form against the evaluator over the same cells: every condition on every row
// must give the same result or the same error, raised first in the same place.
TEST(BoundWhere, AgreesWithTheEvaluator) {
    // Rows hold edge texts in the order of names: LLONG_MAX and one past it, LLONG_MIN, a lone or
    // doubled minus, a trailing minus, "-0" and empty cells. Each condition therefore meets
    // numeric, non-numeric and out-of-range cells.
    const std::vector<std::string> names = {"id", "age", "name", "x", "empty", "minus", "big", "neg"};
    const std::vector<std::vector<std::string>> rows = {
        {"3", "10", "bob", "abc", "", "-", "99999999999999999999", "-5"},
        {"7", "old", "Bob", "10", "x", "--5", "1", "5-"},
        {"8", "999999999999999999", "-0", "-12", "-999999999999999999", "", "9223372036854775807", "0-"},
        {"12", "-", "", "-9223372036854775808", "0", "7", "9223372036854775808", "12-3"},
    };
    const std::vector<std::string> conditions = {
        "true", "false", "true = false", "true > false", "id = 3", "age > 9", "age > '9'", "age >= '10'",
        "age = '010'", "5 < age", "'9' < age", "neg < 0", "name = 5", "5 = name", "name > 'Bob'",
        "name < 'bobby'", "age < x", "x < 0", "empty = 1", "empty < 'a'", "empty = ''",
        "minus = 1", "minus = '1'", "'1' = minus", "big > 1", "big = '1'", "age = '-'", "x = '-'", "'-' = age",
        "age = '99999999999999999999'", "'--' > name", "missing = 1", "missing", "name = true", "1 = true",
        "name", "1", "'x'", "(age > 9)", "(age) = 10", "((age)) = (10)", "age = 10 and name = 'bob'",
        "name = 'bob' or age > 100 and age < 0", "name = 'bob' or (age > 100 and age < 0)",
        "age = 10 or missing = 1", "age = 11 and name = 5", "name = 5 or missing = 1",
        "age = 10 or (age = 1 and minus = 1)", "(true) and (id = 7 or (name = 'Bob' and (false)))",
        "id != 3 and big < 2 or neg = '12'"};
    for (const std::string& condition : conditions) {
        // Each condition is parsed and bound to names once, then matched against every row.
        WhereClause where(parse(condition));
        AstParser::BoundWhere bound(&where, names);
        for (const auto& texts : rows) {
            Row row;
            for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = texts[i];
            // The views point into texts and stay valid for this iteration; matches gets the array
            // of cells in the order of names.
            const std::vector<std::string_view> cells(texts.begin(), texts.end());
            EXPECT_EQ(outcome([&] { return bound.matches(cells.data()); }),
                      outcome([&] { return AstParser::evaluateWhere(&where, row); }))
                << condition << " on the row of id " << texts[0];
        }
    }
}

// Name "a" sits at positions 0 and 2, with cells "1" and "2". The Row holds "a" once, as "2", so
// agreement requires the bound form to read the last cell of a repeated name. The trees repeat the
// hand-built ones of the evaluator test.
TEST(BoundWhere, TreesTheParserDoesNotBuildAndLastCellsOfARepeatedName) {
    const std::vector<std::string> names = {"a", "b", "a"};
    const std::vector<std::string_view> cells = {"1", "x", "2"};
    const Row row = {{"a", std::string("2")}, {"b", std::string("x")}};
    auto literal = [](int v) { return std::make_unique<IntLiteral>(v); };
    // Both outcome strings are compared, error kind included, for the same clause and data.
    auto same = [&](const WhereClause* where) {
        AstParser::BoundWhere bound(where, names);
        EXPECT_EQ(outcome([&] { return bound.matches(cells.data()); }),
                  outcome([&] { return AstParser::evaluateWhere(where, row); }));
    };
    same(nullptr);
    WhereClause empty;
    same(&empty);
    same(std::make_unique<WhereClause>(parse("a = 2")).get());
    same(std::make_unique<WhereClause>(std::make_unique<ParenthesizedExpression>()).get());
    same(std::make_unique<WhereClause>(std::make_unique<LogicalExpression>(nullptr, LogicalOperator::OR,
                                                                          std::make_unique<BoolLiteral>(true)))
             .get());
    same(std::make_unique<WhereClause>(
             std::make_unique<ComparisonExpression>(nullptr, ComparisonOperator::EQUAL, literal(1)))
             .get());
    same(std::make_unique<WhereClause>(
             std::make_unique<ComparisonExpression>(
                 std::make_unique<ComparisonExpression>(literal(1), ComparisonOperator::EQUAL, literal(1)),
                 ComparisonOperator::EQUAL, literal(1)))
             .get());
    same(std::make_unique<WhereClause>(std::make_unique<Stranger>()).get());
    same(std::make_unique<WhereClause>(
             std::make_unique<ComparisonExpression>(std::make_unique<Stranger>(), ComparisonOperator::EQUAL, literal(1)))
             .get());
    // The unknown operator is met with a numeric-looking cell ("2") and with a plain text ("x") on
    // the left.
    for (const char* operand : {"a", "b"})
        same(std::make_unique<WhereClause>(std::make_unique<ComparisonExpression>(
                                               std::make_unique<Identifier>(operand), static_cast<ComparisonOperator>(6),
                                               std::make_unique<StringLiteral>("q")))
                 .get());
    same(std::make_unique<WhereClause>(std::make_unique<LogicalExpression>(std::make_unique<BoolLiteral>(false),
                                                                          static_cast<LogicalOperator>(7),
                                                                          std::make_unique<BoolLiteral>(true)))
             .get());
}

// These are the evaluator's chains, bound and then matched: 300002 comparisons each, with the same
// results, and errors prefixed by their kind.
TEST(BoundWhere, LongChainsBindAndRunWithoutDeepRecursion) {
    const std::vector<std::string> names = {"a", "t"};
    const std::vector<std::string_view> cells = {"1", "text"};
    auto chain = [](const std::string& first, const std::string& last) {
        std::string text = first;
        for (int i = 0; i < 300000; ++i) text += (i % 2 ? " and a = 1" : " or a = 2");
        return text + " or " + last;
    };
    auto run = [&](const std::string& condition) {
        WhereClause where(parse(condition));
        AstParser::BoundWhere bound(&where, names);
        return outcome([&] { return bound.matches(cells.data()); });
    };
    EXPECT_EQ(run(chain("a = 2", "a = 2")), "false");
    EXPECT_EQ(run(chain("a = 2", "a = 1")), "true");
    EXPECT_EQ(run(chain("a = 1", "missing = 1")), "runtime_error: Unknown column: missing");
    EXPECT_EQ(run(chain("t = 1", "missing = 1")), "runtime_error: Invalid numeric comparison");
    EXPECT_EQ(run("a = 2 or (" + chain("a = 2", "a = 1") + ") and a = 1"), "true");
}

TEST(StorageString, EachKind) {
    // Integers are written in decimal, LLONG_MIN included; texts are stored as they are, quotes
    // unescaped; bools become "1" and "0".
    EXPECT_EQ(CommandRunner::valueToStorageString(int64_t{-42}), "-42");
    EXPECT_EQ(CommandRunner::valueToStorageString(int64_t{LLONG_MIN}), "-9223372036854775808");
    EXPECT_EQ(CommandRunner::valueToStorageString(std::string("a \"b\"")), "a \"b\"");
    EXPECT_EQ(CommandRunner::valueToStorageString(true), "1");
    EXPECT_EQ(CommandRunner::valueToStorageString(false), "0");

    // A Value without content cannot be made with this library (it copies before it replaces),
    // so "Unsupported Value type" has no test.
}

}  // namespace
