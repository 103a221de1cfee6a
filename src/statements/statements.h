#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Statement objects: what a statement parser fills and an executor reads.
//
// Ownership: every child pointer below (operands, inner expression, WHERE condition, the WHERE
// and limit clauses of a statement) is owned by its node and deleted with it, so deleting a
// statement deletes its whole tree. Nodes cannot be copied, so no two owners see one child.
// Executors take the statement by const reference and only read it: its owner (the parse
// function or the dispatcher) destroys it after the executor returns.

// The codes getType() returns. The WHERE evaluator tells expression kinds apart by them.
enum NodeType : int {
    SELECT_NODE = 1,
    DELETE_NODE = 4,
    IDENTIFIER_NODE = 6,
    INT_LITERAL_NODE = 7,
    STRING_LITERAL_NODE = 8,
    BOOL_LITERAL_NODE = 9,
    COMPARISON_NODE = 10,
    LOGICAL_NODE = 11,
    PARENTHESIZED_NODE = 12,
    LIMIT_NODE = 13,
    WHERE_NODE = 14,
    DROP_NODE = 15,
    LIST_NODE = 16,
    CREATE_NODE = 17,
    ENABLE_NODE = 18,
    STATISTICS_NODE = 19,
    ADD_HFT_INDICATOR_NODE = 20,
    ADD_INDICATOR_ON_TABLE_NODE = 21,
    FETCH_INDICATOR_NODE = 22,
    ADD_HFT_STRATEGY_NODE = 23,
    ADD_STRATEGY_ON_TABLE_NODE = 24,
    WEBSOCKET_COMMAND_NODE = 25,
    BINANCE_ORDER_BOOK_NODE = 26,
    BINANCE_API_KEY_NODE = 27,
    BINANCE_LIVE_ORDERS_NODE = 28,
    BINANCE_LIVE_OHLC_NODE = 29,
};

// "==" has no operator: the WHERE grammar leaves it to the statement parser, which refuses it.
enum class ComparisonOperator : int32_t { EQUAL = 0, NOT_EQUAL, GREATER, LESS, GREATER_EQUAL, LESS_EQUAL };

enum class LogicalOperator : int32_t { AND = 0, OR };

enum class ColumnConstraint : int32_t { NOT_NULL = 1, PRIMARY_KEY, UNIQUE, AUTO_INCREMENT };

// "NOT NULL", "PRIMARY KEY", "UNIQUE", "AUTO_INCREMENT"; "UNKNOWN" for any other value.
std::string columnConstraintToString(ColumnConstraint constraint);

class ASTNode {
public:
    virtual ~ASTNode() = default;
    virtual int getType() const = 0;

    ASTNode() = default;
    ASTNode(const ASTNode&) = delete;
    ASTNode& operator=(const ASTNode&) = delete;
};

class Expression : public ASTNode {};

class Identifier : public Expression {
public:
    Identifier() = default;
    explicit Identifier(std::string name) : name(std::move(name)) {}
    int getType() const override { return IDENTIFIER_NODE; }

    std::string name;  // a column name, lower case
};

class IntLiteral : public Expression {
public:
    IntLiteral() = default;
    explicit IntLiteral(int32_t value) : value(value) {}
    int getType() const override { return INT_LITERAL_NODE; }

    int32_t value = 0;
};

class StringLiteral : public Expression {
public:
    StringLiteral() = default;
    explicit StringLiteral(std::string value) : value(std::move(value)) {}
    int getType() const override { return STRING_LITERAL_NODE; }

    std::string value;  // the text between the quotes, case kept
};

class BoolLiteral : public Expression {
public:
    BoolLiteral() = default;
    explicit BoolLiteral(bool value) : value(value) {}
    int getType() const override { return BOOL_LITERAL_NODE; }

    bool value = false;
};

class ComparisonExpression : public Expression {
public:
    ComparisonExpression() = default;
    ComparisonExpression(std::unique_ptr<Expression> left, ComparisonOperator op, std::unique_ptr<Expression> right)
        : left(left.release()), op(op), right(right.release()) {}
    ~ComparisonExpression() override;
    int getType() const override { return COMPARISON_NODE; }

    Expression* left = nullptr;
    ComparisonOperator op = ComparisonOperator::EQUAL;
    Expression* right = nullptr;
};

class LogicalExpression : public Expression {
public:
    LogicalExpression() = default;
    LogicalExpression(std::unique_ptr<Expression> left, LogicalOperator op, std::unique_ptr<Expression> right)
        : left(left.release()), op(op), right(right.release()) {}
    // Long AND/OR chains nest to the left as deep as the chain is long; the destructor
    // unlinks that spine iteratively so that deleting one cannot exhaust the stack.
    ~LogicalExpression() override;
    int getType() const override { return LOGICAL_NODE; }

    Expression* left = nullptr;
    LogicalOperator op = LogicalOperator::AND;
    Expression* right = nullptr;
};

class ParenthesizedExpression : public Expression {
public:
    ParenthesizedExpression() = default;
    explicit ParenthesizedExpression(std::unique_ptr<Expression> inner) : inner(inner.release()) {}
    ~ParenthesizedExpression() override;
    int getType() const override { return PARENTHESIZED_NODE; }

    Expression* inner = nullptr;
};

class WhereClause : public ASTNode {
public:
    WhereClause() = default;
    explicit WhereClause(std::unique_ptr<Expression> condition) : condition(condition.release()) {}
    ~WhereClause() override;
    int getType() const override { return WHERE_NODE; }

    Expression* condition = nullptr;  // root of the WHERE expression
};

class LimitClause : public ASTNode {
public:
    int getType() const override { return LIMIT_NODE; }

    int32_t limit = 0;
};

class SelectStatement : public ASTNode {
public:
    ~SelectStatement() override;
    int getType() const override { return SELECT_NODE; }

    std::vector<std::string> columns;  // "*" alone for all columns
    std::string tableName;
    WhereClause* where = nullptr;  // null without WHERE
    LimitClause* limit = nullptr;  // null without a limit
};

class DeleteStatement : public ASTNode {
public:
    ~DeleteStatement() override;
    int getType() const override { return DELETE_NODE; }

    std::string tableName;
    WhereClause* where = nullptr;  // null without WHERE
};

class StatisticsStatement : public ASTNode {
public:
    ~StatisticsStatement() override;
    int getType() const override { return STATISTICS_NODE; }

    std::string tableName;
    std::string columnName;
    std::string function;  // "mean", "count", "max" or "min"
    WhereClause* where = nullptr;  // null without WHERE
};

struct ColumnDefinition {
    std::string name;
    std::string type;  // "int", "varchar", "varchar(n)" or "double"
    int32_t precision = 0;  // HFT columns only
    std::vector<ColumnConstraint> constraints;  // statement order
};

// No statement parser fills CreateStatement::aggregates yet; it stays empty.
struct Aggregates {
    std::string name;  // "mean", "mean_n", "max", ..., "stddev_n"
    int64_t window = 0;
    int32_t columnIndex = 0;
    int64_t threshold = 0;
};

class CreateStatement : public ASTNode {
public:
    int getType() const override { return CREATE_NODE; }

    bool isDatabase = false;
    std::string name;  // database or table name
    int32_t symbol = -1;  // an HFT table's symbol slot
    bool top = false;
    std::vector<Aggregates> aggregates;
    std::vector<ColumnDefinition> columns;
};

class DropStatement : public ASTNode {
public:
    int getType() const override { return DROP_NODE; }

    bool isTable = false;  // false: a database
    std::string name;
};

class LISTStatement : public ASTNode {
public:
    int getType() const override { return LIST_NODE; }

    bool listsStrategies = false;
    std::string text;  // the finished listing, returned as the result
};

class EnableStatement : public ASTNode {
public:
    int getType() const override { return ENABLE_NODE; }

    int64_t ticks = 0;
    std::string tableName;  // case kept
};

class FetchIndicatorStatement : public ASTNode {
public:
    int getType() const override { return FETCH_INDICATOR_NODE; }

    int64_t symbol = 0;
};

class AddHftIndicatorStatement : public ASTNode {
public:
    int getType() const override { return ADD_HFT_INDICATOR_NODE; }

    std::string filePath;
};

class AddHftStrategyStatement : public ASTNode {
public:
    int getType() const override { return ADD_HFT_STRATEGY_NODE; }

    std::string filePath;
};

class AddIndicatorOnTableStatement : public ASTNode {
public:
    int getType() const override { return ADD_INDICATOR_ON_TABLE_NODE; }
    // The dispatcher's echo before the attach, on standard output: "the column no is <c> the
    // symbol is <s> the indicator name is path is <name> \n" and an empty line.
    void print() const;

    std::string indicatorName;
    std::vector<std::string> args;
    int64_t columnNo = -1;
    int64_t symbol = 0;
    int64_t ticks = 1;
};

class AddStrategyOnTableStatement : public ASTNode {
public:
    int getType() const override { return ADD_STRATEGY_ON_TABLE_NODE; }
    // The dispatcher's echo before the attach, on standard output: " the symbol is <s> the
    // strategy name is path is <name> \n" and an empty line.
    void print() const;

    std::string strategyName;
    std::vector<std::string> args;
    int64_t symbol = -1;
    int64_t ticks = 1;
};

class WebSocketCommand : public ASTNode {
public:
    int getType() const override { return WEBSOCKET_COMMAND_NODE; }

    std::string url;
    std::string strategyName;
};

class BinanceOrderBookStatement : public ASTNode {
public:
    int getType() const override { return BINANCE_ORDER_BOOK_NODE; }

    int64_t tableSymbol = 0;
    std::string exchangeSymbol;
};

// Holds a secret: nothing may print or log apiKey.
class BinanceAPIKEYStatement : public ASTNode {
public:
    int getType() const override { return BINANCE_API_KEY_NODE; }

    std::string apiKey;
};

class Binance_LIVE_Orders_Statement : public ASTNode {
public:
    int getType() const override { return BINANCE_LIVE_ORDERS_NODE; }

    int64_t tableSymbol = 0;
    std::string exchangeSymbol;
};

class Binance_LIVE_OHLC_STATEMENT : public ASTNode {
public:
    int getType() const override { return BINANCE_LIVE_OHLC_NODE; }

    int64_t tableSymbol = 0;
    std::string interval;
    std::string exchangeSymbol;
};

struct InsertStatement {
    std::string tableName;
    std::vector<std::string> columns;  // statement order
    std::vector<std::string> values;   // as written; strings without their quotes
};

struct UpdateStatement {
    UpdateStatement() = default;
    UpdateStatement(const UpdateStatement&) = delete;
    UpdateStatement& operator=(const UpdateStatement&) = delete;
    ~UpdateStatement();

    std::string tableName;
    std::vector<std::pair<std::string, std::string>> assignments;  // (column, value text), statement order
    WhereClause* where = nullptr;  // always set by the parser
};
