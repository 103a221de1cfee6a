/*
 * Tests the parser's WHERE-expression grammar, its token cursor, the statement node types and the
 * STATISTICS statement. shape prints an expression tree as compact text so whole trees compare as
 * strings, and where runs parseLogical and records that text, or the error, with the text of the
 * token the parser stopped on. The tests pin grouping, the parenthesis depth limit, chains deep
 * enough to strain recursion, the type codes and defaults of statement objects, and the order of
 * STATISTICS checks.
 */
#include "language/parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "language/lexer.h"
#include "statements/statements.h"
#include "support/refusal.h"

namespace {

// The tree as a compact text: identifiers bare, ints as digits, strings quoted, booleans as
// true/false, comparisons and logical nodes as (left op right), parentheses as [inner].
std::string shape(const Expression* e) {
    // A node kind not listed in the switch yields "?".
    switch (e->getType()) {
        case IDENTIFIER_NODE: return static_cast<const Identifier*>(e)->name;
        case INT_LITERAL_NODE: return std::to_string(static_cast<const IntLiteral*>(e)->value);
        case STRING_LITERAL_NODE: return "'" + static_cast<const StringLiteral*>(e)->value + "'";
        case BOOL_LITERAL_NODE: return static_cast<const BoolLiteral*>(e)->value ? "true" : "false";
        case COMPARISON_NODE: {
            // Indexed by the comparison operator's enum value, so this order must match the enum's
            // order.
            static const char* const ops[] = {"=", "!=", ">", "<", ">=", "<="};
            auto* c = static_cast<const ComparisonExpression*>(e);
            return "(" + shape(c->left) + " " + ops[static_cast<int>(c->op)] + " " + shape(c->right) + ")";
        }
        case LOGICAL_NODE: {
            auto* l = static_cast<const LogicalExpression*>(e);
            return "(" + shape(l->left) + (l->op == LogicalOperator::AND ? " AND " : " OR ") + shape(l->right) + ")";
        }
        case PARENTHESIZED_NODE: return "[" + shape(static_cast<const ParenthesizedExpression*>(e)->inner) + "]";
    }
    return "?";
}

struct Parsed {
    std::string tree;  // or the error text
    std::string next;  // text of the token the parser stopped on
};

Parsed where(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    Parsed out;
    try {
        // The tree is freed once shape has printed it; only its text is kept.
        out.tree = shape(parser.parseLogical().get());
    } catch (const std::exception& e) {
        out.tree = e.what();
    }
    // Read after success or failure alike; an empty text means the parser stopped on END_OF_FILE,
    // whose text is empty.
    out.next = parser.tokens[parser.current]->text;
    return out;
}

TEST(WhereGrammar, TreeShapes) {
    struct Case {
        const char* why;
        std::string text;
        std::string tree;
        std::string next;
    };
    // AND and OR share one level and group to the left, so "a = 1 or b = 2 and c = 3" gives ((a =
    // 1) OR (b = 2)) AND (c = 3); a comparison takes one operator, leaving "==" or a second "<"
    // unread, and both <> and != print as !=.
    const std::vector<Case> cases = {
        {"OR then AND groups to the left", "a = 1 or b = 2 and c = 3", "(((a = 1) OR (b = 2)) AND (c = 3))", ""},
        {"AND then OR groups to the left too", "a = 1 and b = 2 or c = 3", "(((a = 1) AND (b = 2)) OR (c = 3))", ""},
        {"parentheses", "(a > 1)", "[(a > 1)]", ""},
        {"parentheses regroup", "a = 1 and (b = 2 or c = 3)", "((a = 1) AND [((b = 2) OR (c = 3))])", ""},
        {"every operator", "a != 1 or a <> 2 or a < 3 or a >= 4 or a <= 5",
         "(((((a != 1) OR (a != 2)) OR (a < 3)) OR (a >= 4)) OR (a <= 5))", ""},
        {"\"==\" ends the comparison and is left", "a == 1", "a", "=="},
        {"literal on the left, identifiers on both sides", "5 < a and a = b", "((5 < a) AND (a = b))", ""},
        {"bare identifier", "flag", "flag", ""},
        {"bare literal", "'Hi'", "'Hi'", ""},
        {"booleans in any case", "TRUE = False", "(true = false)", ""},
        {"fraction cut off", "a = 12.9", "(a = 12)", ""},
        {"stops before what follows", "a = 1 limit 5", "(a = 1)", "limit"},
        {"no chained comparisons", "a < b < c", "(a < b)", "<"},
    };
    for (const Case& c : cases) {
        Parsed got = where(c.text);
        EXPECT_EQ(got.tree, c.tree) << c.why;
        EXPECT_EQ(got.next, c.next) << c.why;
    }
}

TEST(WhereGrammar, Errors) {
    struct Case {
        std::string text;
        std::string error;
        std::string next;  // where the parser stands after the error
    };
    // next shows where each error left the parser, e.g. "(a = 1 b" stops on b; 2147483648 is one
    // past int's largest, so the stoi conversion fails while 2147483647 parses.
    const std::vector<Case> cases = {
        {"(a = 1", "Parse error: Expected ')'", ""},
        {"(a = 1 b", "Parse error: Expected ')'", "b"},
        {"not a = 1", "Unexpected token in expression", "not"},
        {"a = -1", "Unexpected token in expression", "-"},
        {"", "Unexpected token in expression", ""},
        {"a = 1 and", "Unexpected token in expression", ""},
        {"a = 12345678901", "stoi", "12345678901"},
        {"a = 2147483648", "stoi", "2147483648"},
    };
    for (const Case& c : cases) {
        Parsed got = where(c.text);
        EXPECT_EQ(got.tree, c.error) << c.text;
        EXPECT_EQ(got.next, c.next) << c.text;
    }
    EXPECT_EQ(where("a = 2147483647").tree, "(a = 2147483647)");

    // The overflow's type is checked here: std::stoi throws std::out_of_range for a value outside
    // int.
    Lexer lexer("a = 99999999999");
    Parser parser(lexer.tokenize());
    EXPECT_THROW(parser.parseLogical(), std::out_of_range);
}

TEST(WhereGrammar, DeepParenthesesFailCleanly) {
    const int limit = Parser::maxParenthesesDepth;
    const std::string error = "Parse error: Parentheses nested deeper than " + std::to_string(limit) + " levels";
    // Exactly limit levels parse and print as limit brackets; one more level gives the depth
    // error.
    EXPECT_EQ(where(std::string(limit, '(') + "a" + std::string(limit, ')')).tree,
              std::string(limit, '[') + "a" + std::string(limit, ']'));
    EXPECT_EQ(where(std::string(limit + 1, '(') + "a" + std::string(limit + 1, ')')).tree, error);
    // Open parentheses with no closes at all still stop with the depth error once the limit is
    // passed.
    EXPECT_EQ(where(std::string(200000, '(')).tree, error);
    // The count is of open parentheses, not of all parentheses seen.
    std::string siblings;
    // 2 * limit groups side by side, each closed before the next opens, so never more than one is
    // open at a time.
    for (int i = 0; i < 2 * limit; ++i) siblings += (i ? " or (a = 1)" : "(a = 1)");
    EXPECT_NE(where(siblings).tree, error);
}

TEST(WhereGrammar, LongChainsBuildAndDestroyWithoutDeepRecursion) {
    std::string text = "a = 1";
    // 300001 comparisons joined by OR group to the left, giving a tree 300000 logical nodes deep
    // along its left side.
    for (int i = 0; i < 300000; ++i) text += " or a = 1";
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    std::unique_ptr<Expression> tree = parser.parseLogical();
    EXPECT_EQ(tree->getType(), LOGICAL_NODE);
    // Destruction happens here, so freeing that deep tree is part of what the test checks.
    tree.reset();
}

TEST(ParserCore, ExpectAndAdvance) {
    Lexer lexer("select x");
    Parser parser(lexer.tokenize());
    // expect returns the matched token and moves past it.
    EXPECT_EQ(parser.expect(TokenType::SELECT, "Expected SELECT")->text, "select");
    // A failed expect adds the "Parse error: " prefix and leaves current at 1, on x.
    EXPECT_EQ(refusal([&] { parser.expect(TokenType::FROM, "Expected FROM keyword"); }),
              "Parse error: Expected FROM keyword");
    EXPECT_EQ(parser.current, 1u);
    // advance returns the token it stands on and moves on; the tokens are select, x and
    // END_OF_FILE.
    EXPECT_EQ(parser.advance()->text, "x");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parser.advance()->type, TokenType::END_OF_FILE);
    EXPECT_EQ(parser.current, 3u);  // past END_OF_FILE, and it stays there
    EXPECT_THROW(parser.expect(TokenType::FROM, "x"), std::runtime_error);
}

TEST(StatementObjects, TypeCodesAndDefaults) {
    // The codes are pinned because getType values are compared as numbers.
    EXPECT_EQ(SelectStatement().getType(), 1);
    EXPECT_EQ(DeleteStatement().getType(), 4);
    EXPECT_EQ(Identifier().getType(), 6);
    EXPECT_EQ(ParenthesizedExpression().getType(), 12);
    EXPECT_EQ(WhereClause().getType(), 14);
    EXPECT_EQ(DropStatement().getType(), 15);
    EXPECT_EQ(CreateStatement().getType(), 17);
    EXPECT_EQ(AddIndicatorOnTableStatement().getType(), 21);
    EXPECT_EQ(Binance_LIVE_OHLC_STATEMENT().getType(), 29);

    CreateStatement create;
    EXPECT_EQ(create.symbol, -1);
    EXPECT_FALSE(create.isDatabase);
    AddIndicatorOnTableStatement indicator;
    EXPECT_EQ(indicator.columnNo, -1);
    EXPECT_EQ(indicator.ticks, 1);
    EXPECT_EQ(AddStrategyOnTableStatement().symbol, -1);
    EXPECT_EQ(SelectStatement().where, nullptr);

    EXPECT_EQ(columnConstraintToString(ColumnConstraint::NOT_NULL), "NOT NULL");
    EXPECT_EQ(columnConstraintToString(ColumnConstraint::AUTO_INCREMENT), "AUTO_INCREMENT");
    // 0 is outside the named constraints, so it prints "UNKNOWN".
    EXPECT_EQ(columnConstraintToString(static_cast<ColumnConstraint>(0)), "UNKNOWN");

    // Owners of children cannot be copied, so a copy can never free a child twice.
    static_assert(!std::is_copy_constructible_v<ComparisonExpression>);
    static_assert(!std::is_copy_assignable_v<SelectStatement>);
    static_assert(!std::is_copy_constructible_v<UpdateStatement>);
    static_assert(!std::is_copy_assignable_v<UpdateStatement>);
}

// Run under AddressSanitizer: every node is freed exactly once, null children are skipped.
TEST(StatementObjects, DeletingAStatementDeletesItsTree) {
    Lexer lexer("(a = 1 or b = 'x') and (c > 2 and true) or d");
    Parser parser(lexer.tokenize());
    auto select = std::make_unique<SelectStatement>();
    // where and limit take raw pointers from new, which the statement's destructor frees when
    // reset runs.
    select->where = new WhereClause(parser.parseLogical());
    select->limit = new LimitClause();
    select.reset();

    auto update = std::make_unique<UpdateStatement>();
    update->where = new WhereClause(std::make_unique<Identifier>("a"));
    update.reset();

    // Default-constructed nodes have null children, which their destructors skip; withoutWhere is
    // destroyed at scope end with no WHERE clause.
    delete new WhereClause();
    delete new ComparisonExpression();
    delete new LogicalExpression();
    delete new ParenthesizedExpression();
    DeleteStatement withoutWhere;
}

}  // namespace

namespace {

struct StatisticsParse {
    std::string function, table, column, where;  // where: the condition's shape, "" for none
    std::string error;                            // the failure text, "" when it parsed
};

// A missing WHERE, or one with no condition, is recorded as "", the same as none.
StatisticsParse parseStatistics(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    StatisticsParse out;
    try {
        std::unique_ptr<StatisticsStatement> s = parser.parseStatisticsStatement();
        out = {s->function, s->tableName, s->columnName,
               s->where != nullptr && s->where->condition != nullptr ? shape(s->where->condition) : "", ""};
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

TEST(StatisticsStatementParser, FillsTheStatement) {
    // Function words match in any case and come out lowered, as do table and column names; tokens
    // after the column or the WHERE condition are left unread.
    struct Case {
        const char* why;
        std::string text;
        StatisticsParse expected;
    } cases[] = {
        {"each function word maps to its text", "statistics mean from t on v", {"mean", "t", "v", "", ""}},
        {"", "STATISTICS Count FROM T ON V", {"count", "t", "v", "", ""}},
        {"", "statistics max from t on v;", {"max", "t", "v", "", ""}},
        {"", "statistics min from t on v", {"min", "t", "v", "", ""}},
        {"WHERE becomes the clause", "statistics count from t on v where v > 15 and v != 'x'",
         {"count", "t", "v", "((v > 15) AND (v != 'x'))", ""}},
        {"tokens after the parts are not looked at", "statistics max from t on v limit 3", {"max", "t", "v", "", ""}},
    };
    for (const Case& c : cases) {
        const StatisticsParse got = parseStatistics(c.text);
        EXPECT_EQ(got.error, c.expected.error) << c.text;
        EXPECT_EQ(got.function, c.expected.function) << c.text;
        EXPECT_EQ(got.table, c.expected.table) << c.text;
        EXPECT_EQ(got.column, c.expected.column) << c.text;
        EXPECT_EQ(got.where, c.expected.where) << c.text;
    }
}

// Each text is wrong at one step and right up to it, so the texts show the order of the checks.
TEST(StatisticsStatementParser, ErrorsInCheckOrder) {
    // The order is the statistics keyword, a known function word, FROM, a table name that must be
    // an identifier, so a quoted 't' fails, then ON, a column name that cannot be a number, and
    // last the WHERE condition.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"select mean from t on v", "Parse error: Expected statistics keyword"},
        {"statistics average from t on v", "Unexpected Keyword"},
        {"statistics", "Unexpected Keyword"},
        {"statistics from t on v", "Unexpected Keyword"},
        {"statistics mean t on v", "Parse error: Expected from keyword"},
        {"statistics mean from 't' on v", "Parse error: Expected table name"},
        {"statistics mean from t v", "Parse error: Expected ON Keyword"},
        {"statistics mean from t on", "Parse error: Expected column name"},
        {"statistics mean from t on 5", "Parse error: Expected column name"},
        {"statistics mean from t on v where", "Unexpected token in expression"},
        {"statistics mean from t on v where (v > 1", "Parse error: Expected ')'"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseStatistics(c.text).error, c.error) << c.text;
}

}  // namespace
