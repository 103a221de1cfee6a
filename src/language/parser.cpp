/*
 * Parses the lexer's token pointers by recursive descent into statement objects. Each parse method
 * reads its statement's words from `current` through peek, expect and advance, and throws
 * std::runtime_error at the first mismatch. Several methods also act as they parse: they call
 * CommandRunner to create, insert, delete, drop or set memory, and they change currentDb, which
 * CREATE TABLE, SELECT, DROP and the HFT create check before going on. WHERE conditions go
 * parseLogical → parseComparison → parsePrimary. The SET BINANCE market statements share
 * readBinanceLead and readBinanceTail.
 */
#include "language/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "storage/catalog.h"
#include "storage/current_db_file.h"
#include "storage/database_change.h"
#include "storage/memory_store.h"
#include "storage/my_utility.h"
#include "storage/row_change.h"
#include "storage/row_store.h"
#include "storage/schema_change.h"
#include "tick/hft_table.h"
#include "tick/plugin_folders.h"

// On a match it steps past the token and returns it so callers can read its text. On a mismatch
// nothing is consumed and the message is thrown after "Parse error: ".
Token* Parser::expect(TokenType type, std::string_view message) {
    Token* token = peek();
    if (token == nullptr || token->type != type) throw std::runtime_error("Parse error: " + std::string(message));
    ++current;
    return token;
}

// Consumes a ',' but leaves a ')' unread, so each column loop sees the ')' next and ends on it.
void Parser::endColumnDefinition() {
    const Token* token = peek();
    if (token != nullptr && token->type == TokenType::COMMA)
        ++current;
    else if (token == nullptr || token->type != TokenType::CLOSE_PAREN)
        throw std::runtime_error("Expected ',' or ')' in column list");
}

// An empty list gives nullptr. Past the end it returns the last token, END_OF_FILE from the lexer,
// and does not move.
Token* Parser::advance() {
    if (tokens.empty()) return nullptr;
    if (current >= tokens.size()) return tokens.back();
    return tokens[current++];
}

// SET BINANCE API_KEY 'key'; the key is the STRING text exactly as quoted.
std::unique_ptr<BinanceAPIKEYStatement> Parser::parse_binance_api_key_statement() {
    expect(TokenType::SET, "expect token type set");
    expect(TokenType::binance, "expect token type binance");
    expect(TokenType::api_key, "exepect token type api key\n");
    auto statement = std::make_unique<BinanceAPIKEYStatement>();
    statement->apiKey = expect(TokenType::STRING, "expect api key \n")->text;
    expect(TokenType::SEMICOLON, "expect token type semi colon");
    return statement;
}

// Reads HFT TABLE name (col DOUBLE PRECISION n, ...) SYMBOL n [TOP]. A database must be selected
// before any token is read.
std::unique_ptr<CreateStatement> Parser::parseHFTCreateStatement() {
    if (currentDb.empty()) throw std::runtime_error("No database selected. Use USE <db_name>;");
    auto statement = std::make_unique<CreateStatement>();
    expect(TokenType::HFT, "Expected HFT KEYWORD");
    expect(TokenType::TABLE, "Expected TABLE KEYWORD");
    statement->name = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    expect(TokenType::OPEN_PAREN, "Expected '(' after table name");
    // A null token also enters the body, where expect throws.
    for (Token* token = peek(); token == nullptr || token->type != TokenType::CLOSE_PAREN; token = peek()) {
        ColumnDefinition column;
        column.name = expect(TokenType::IDENTIFIER, "Expected column name")->text;
        // The type text is the lower-cased keyword, "double".
        column.type = expect(TokenType::DOUBLE, "ONLY SUPPORT DOUBLE")->text;
        expect(TokenType::PRECISION, "use keyword precision after double");
        const Token* bits = expect(TokenType::NUMBER, "expected bit precision to be a number");
        // Kept as a 16-bit value: 40000 reads back as -25536.
        column.precision = static_cast<std::int16_t>(std::stoi(bits->text));
        statement->columns.push_back(std::move(column));
        endColumnDefinition();
    }
    // Steps over the ')' that ended the loop.
    ++current;
    expect(TokenType::SYMBOL, "use the symbol keyword\n");
    // std::stoi reads the integer part, so "5.9" gives 5. A NUMBER has no sign, so the accepted
    // slots run from 0 to 99.
    const int symbol = std::stoi(expect(TokenType::NUMBER, "the symbol should be a number")->text);
    if (symbol > 99) throw std::runtime_error("the symbol value is not more than " + std::to_string(99) + "\n");
    statement->symbol = symbol;
    for (const ColumnDefinition& column : statement->columns)
        std::cout << column.name << ' ' << column.type << ' ' << column.precision << '\n';
    std::cout << "SYMBOL is " << symbol << '\n' << std::flush;
    // A ';' right after the symbol means no TOP, and the ';' is left unread. Any other token must
    // be TOP.
    Token* end = peek();
    if (end != nullptr && end->type == TokenType::SEMICOLON) {
        statement->top = false;
    } else {
        expect(TokenType::TOP, "expected top variable for best bid and best ask price");
        statement->top = true;
    }
    // The table is generated before the statement is returned.
    CommandRunner::generateHFTCreateStatement(*statement);
    return statement;
}

// std::from_chars stops at the first non-digit, so "12.9" and "12." both give 12.
// "9223372036854775808", one past INT64_MAX, reports out of range.
std::int64_t Parser::numberValue(const Token* number) {
    const std::string& text = number->text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        throw std::runtime_error("the number " + text + " is too large, at most " + std::to_string(INT64_MAX));
    // The lexer's NUMBER is digits with an optional '.' part, so parsing stops either at the end
    // or at the '.'.
    const bool digitsOnly = end == text.data() + text.size() || *end == '.';
    if (error != std::errc{} || !digitsOnly) throw std::runtime_error("expected a number, not '" + text + "'");
    return value;
}

// The list is optional: without a '(' nothing is read and args stays as it was. ('a', 'b') appends
// a and b, and () appends nothing. Each argument must be a STRING.
void Parser::parseArgumentList(std::vector<std::string>& args) {
    const Token* open = peek();
    if (open == nullptr || open->type != TokenType::OPEN_PAREN) return;
    ++current;
    const Token* token = peek();
    // A null token enters the loop, and expect then throws.
    while (token == nullptr || token->type != TokenType::CLOSE_PAREN) {
        args.push_back(expect(TokenType::STRING, "expect argument to be string")->text);
        token = peek();
        if (token != nullptr && token->type == TokenType::COMMA) {
            ++current;
            token = peek();
        } else if (token == nullptr || token->type != TokenType::CLOSE_PAREN) {
            throw std::runtime_error("Parse error: expect ',' or ')' in parameter list");
        }
    }
    ++current;
}

// Steps back one token first, so that it can be entered just past LIST and expect then reads LIST
// again. At position 0 it does not step back.
std::unique_ptr<LISTStatement> Parser::parseListStatement() {
    if (current > 0) --current;
    expect(TokenType::list, "expect key word list");
    const Token* what = peek();
    // Only STRATEGY is accepted; TABLE is consumed but still ends in the error.
    if (what == nullptr || what->type != TokenType::strategy) {
        if (what != nullptr && what->type == TokenType::TABLE) ++current;
        throw std::runtime_error("error expect either strategy or TABLE TABLE_NAME with LIST");
    }
    ++current;
    auto statement = std::make_unique<LISTStatement>();
    statement->listsStrategies = true;
    // The indicator folder's names, although the word is STRATEGY.
    statement->text = HFT::InitalStorage::listingText(HFT::InitalStorage::Indicators);
    expect(TokenType::SEMICOLON, "epect token type semi colon at end");
    return statement;
}

// FETCH INDICATOR FROM HFT SYMBOL n; the ';' is not read here.
std::unique_ptr<FetchIndicatorStatement> Parser::parseFetchIndicatorStatement() {
    expect(TokenType::fetch, "expect token type fetch");
    expect(TokenType::indicator, "expect token type indicator");
    expect(TokenType::FROM, "expect token type from");
    expect(TokenType::HFT, "expect token type hft");
    expect(TokenType::SYMBOL, "expect token type symbol");
    auto statement = std::make_unique<FetchIndicatorStatement>();
    statement->symbol = numberValue(expect(TokenType::NUMBER, "the symbol should be no"));
    return statement;
}

// ENABLE BATCH WRITING ON TABLE 'name' TICKS n, with the table name in quotes; the ';' is not
// read.
std::unique_ptr<EnableStatement> Parser::parseEnableStatement() {
    expect(TokenType::enable, "expect token type enable");
    expect(TokenType::batch, "expect token type batch");
    expect(TokenType::writing, "expect token type writing");
    expect(TokenType::on, "expect token type on");
    expect(TokenType::TABLE, "expect token type table");
    auto statement = std::make_unique<EnableStatement>();
    statement->tableName = expect(TokenType::STRING, "expect table name to be string")->text;
    expect(TokenType::TICKS, "expect tokens ticks");
    statement->ticks = numberValue(expect(TokenType::NUMBER, "expect ticks to be a number"));
    return statement;
}

// ENABLE STRATEGY 'name' [('arg', ...)] ON SYMBOL n COLUMN_NO n TICKS n;
std::unique_ptr<AddStrategyOnTableStatement> Parser::parseAddStrategystatement() {
    expect(TokenType::enable, "expect token type enable");
    expect(TokenType::strategy, "expect token type strategy");
    auto statement = std::make_unique<AddStrategyOnTableStatement>();
    statement->strategyName = expect(TokenType::STRING, "the strategy name should be string")->text;
    parseArgumentList(statement->args);
    expect(TokenType::on, "expect token type ON");
    expect(TokenType::SYMBOL, "expect token type symbol");
    statement->symbol = numberValue(expect(TokenType::NUMBER, "expect token type number"));
    expect(TokenType::column_no, "expect toekn type column_no");
    // The column number must still be a valid NUMBER for numberValue.
    numberValue(expect(TokenType::NUMBER, "expect column type number"));
    expect(TokenType::TICKS, "expect token type ticks");
    statement->ticks = numberValue(expect(TokenType::NUMBER, "token type tick should be number"));
    expect(TokenType::SEMICOLON, "expect token type semi colon");
    return statement;
}

// ADD INDICATOR 'name' [('arg', ...)] ON SYMBOL n COLUMN_NO [-]n TICKS n;
std::unique_ptr<AddIndicatorOnTableStatement> Parser::parseAddIndicatorOnTableStatement() {
    auto statement = std::make_unique<AddIndicatorOnTableStatement>();
    expect(TokenType::ADD, "expect Token type add");
    expect(TokenType::indicator, "expect token type indictor");
    statement->indicatorName = expect(TokenType::STRING, "expect indicator name as string")->text;
    parseArgumentList(statement->args);
    expect(TokenType::on, "expect token ON after indicator");
    expect(TokenType::SYMBOL, "expect token type symbol");
    statement->symbol = numberValue(expect(TokenType::NUMBER, "expect symbol to be int"));
    expect(TokenType::column_no, "expect token COLUMN_NO");
    const Token* minus = peek();
    // The lexer gives a leading '-' as its own MINUS token, and any negative column is stored as
    // -1: COLUMN_NO -3 gives -1, while COLUMN_NO 2 gives 2.
    const bool negative = minus != nullptr && minus->type == TokenType::MINUS;
    if (negative) ++current;
    const std::int64_t column = numberValue(expect(TokenType::NUMBER, "expect a number"));
    statement->columnNo = negative ? -1 : column;
    expect(TokenType::TICKS, "expect token type ticks ");
    statement->ticks = numberValue(expect(TokenType::NUMBER, "expect tick number\n"));
    expect(TokenType::SEMICOLON, "expect token ;");
    return statement;
}

// ADD STRATEGY FROM FILE 'path'; the ';' is not read here.
std::unique_ptr<AddHftStrategyStatement> Parser::parseAddHftStrategyStatement() {
    expect(TokenType::ADD, "expect token type add");
    expect(TokenType::strategy, "expect token type strategy");
    expect(TokenType::FROM, "expect token type from");
    expect(TokenType::file, "expect token type file");
    auto statement = std::make_unique<AddHftStrategyStatement>();
    statement->filePath = expect(TokenType::STRING, "expect file name to be string")->text;
    return statement;
}

// ADD HFT INDICATOR FROM FILE 'path';
std::unique_ptr<AddHftIndicatorStatement> Parser::parseAddHftIndicatorStatement() {
    expect(TokenType::ADD, "expected token type add");
    expect(TokenType::HFT, "expect token type HFT");
    const Token* indicator = peek();
    if (indicator == nullptr || indicator->type != TokenType::indicator)
        throw std::runtime_error("Expected INDICATOR keyword");
    ++current;
    expect(TokenType::FROM, "expect token type from");
    expect(TokenType::file, "expect token type file");
    auto statement = std::make_unique<AddHftIndicatorStatement>();
    statement->filePath = expect(TokenType::STRING, "expect a file path in string ")->text;
    expect(TokenType::SEMICOLON, "expected token ;");
    return statement;
}

// AND and OR have the same precedence and group from the left: a AND b OR c is ((a AND b) OR c),
// and a OR b AND c is ((a OR b) AND c). Parentheses are the only way to group differently.
std::unique_ptr<Expression> Parser::parseLogical() {
    std::unique_ptr<Expression> left = parseComparison();
    for (Token* token = peek(); token != nullptr && (token->type == TokenType::AND || token->type == TokenType::OR);
         token = peek()) {
        ++current;
        const LogicalOperator op = token->type == TokenType::AND ? LogicalOperator::AND : LogicalOperator::OR;
        std::unique_ptr<Expression> right = parseComparison();
        left = std::make_unique<LogicalExpression>(std::move(left), op, std::move(right));
    }
    return left;
}

// Reads at most one operator: in "a = b = c" it returns a = b and leaves "= c" to the caller. "=="
// (DOUBLE_EQUAL) is not one of these operators, so it is left unread too.
std::unique_ptr<Expression> Parser::parseComparison() {
    std::unique_ptr<Expression> left = parsePrimary();
    Token* token = peek();
    if (token == nullptr) return left;
    ComparisonOperator op;
    switch (token->type) {
        case TokenType::EQUAL: op = ComparisonOperator::EQUAL; break;
        case TokenType::NOT_EQUAL: op = ComparisonOperator::NOT_EQUAL; break;
        case TokenType::GREATER: op = ComparisonOperator::GREATER; break;
        case TokenType::LESS: op = ComparisonOperator::LESS; break;
        case TokenType::GREATER_EQUAL: op = ComparisonOperator::GREATER_EQUAL; break;
        case TokenType::LESS_EQUAL: op = ComparisonOperator::LESS_EQUAL; break;
        default: return left;
    }
    ++current;
    std::unique_ptr<Expression> right = parsePrimary();
    return std::make_unique<ComparisonExpression>(std::move(left), op, std::move(right));
}

std::unique_ptr<Expression> Parser::parsePrimary() {
    Token* token = peek();
    if (token == nullptr) throw std::runtime_error("Unexpected token in expression");
    switch (token->type) {
        case TokenType::OPEN_PAREN: {
            // Each level costs a few stack frames here and in every later walk of the tree.
            if (parenthesesDepth_ >= maxParenthesesDepth)
                throw std::runtime_error("Parse error: Parentheses nested deeper than " +
                                         std::to_string(maxParenthesesDepth) + " levels");
            ++current;
            ++parenthesesDepth_;
            // Restores the depth when the case ends by return or by throw, so a failed inner parse
            // does not leave the count raised.
            struct Leave {
                int& depth;
                ~Leave() { --depth; }
            } leave{parenthesesDepth_};
            std::unique_ptr<Expression> inner = parseLogical();
            expect(TokenType::CLOSE_PAREN, "Expected ')'");
            return std::make_unique<ParenthesizedExpression>(std::move(inner));
        }
        // Since words are lower-cased, TRUE and False also become BoolLiterals.
        case TokenType::IDENTIFIER:
            ++current;
            if (token->text == "true") return std::make_unique<BoolLiteral>(true);
            if (token->text == "false") return std::make_unique<BoolLiteral>(false);
            return std::make_unique<Identifier>(token->text);
        case TokenType::NUMBER: {
            // std::stoi reads the integer part ("12.9" is 12) and throws std::out_of_range
            // "stoi" past 32 bits.
            const int32_t value = std::stoi(token->text);
            ++current;
            return std::make_unique<IntLiteral>(value);
        }
        case TokenType::STRING:
            ++current;
            return std::make_unique<StringLiteral>(token->text);
        default:
            throw std::runtime_error("Unexpected token in expression");
    }
}

// SELECT * | col, ... FROM table [WHERE condition] [LIMIT n]. The database check comes after
// SELECT is consumed, and the ';' is not read.
std::unique_ptr<SelectStatement> Parser::parseSelectStatement() {
    expect(TokenType::SELECT, "Expected SELECT keyword");
    if (currentDb.empty()) throw std::runtime_error("No database selected. Use USE <db_name>;");
    auto statement = std::make_unique<SelectStatement>();
    Token* token = peek();
    // The lexer gives '*' as MULTIPLY.
    if (token != nullptr && token->type == TokenType::MULTIPLY) {
        ++current;
        statement->columns.push_back("*");
    } else {
        for (;;) {
            statement->columns.push_back(expect(TokenType::IDENTIFIER, "Expected column name")->text);
            token = peek();
            if (token == nullptr || token->type != TokenType::COMMA) break;
            ++current;
        }
    }
    expect(TokenType::FROM, "Expected FROM keyword");
    statement->tableName = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    token = peek();
    if (token != nullptr && token->type == TokenType::WHERE) {
        ++current;
        statement->where = new WhereClause(parseLogical());
    }
    token = peek();
    // LIMIT is not a keyword, so it arrives as the IDENTIFIER "limit". An identifier here is
    // consumed, and a number is read only when that identifier is "limit".
    if (token != nullptr && token->type == TokenType::IDENTIFIER) {
        ++current;
        if (token->text == "limit") {
            const Token* number = expect(TokenType::NUMBER, "Expected number after LIMIT");
            statement->limit = new LimitClause();
            statement->limit->limit = std::stoi(number->text);
        }
    }
    return statement;
}

// STATISTICS MEAN|COUNT|MAX|MIN FROM table ON column [WHERE condition]; STDDEV and the _N kinds go
// to the "Unexpected Keyword" error.
std::unique_ptr<StatisticsStatement> Parser::parseStatisticsStatement() {
    expect(TokenType::statistics, "Expected statistics keyword");
    auto statement = std::make_unique<StatisticsStatement>();
    const Token* function = peek();
    if (function == nullptr) throw std::runtime_error("Unexpected Keyword");
    switch (function->type) {
        case TokenType::MEAN: statement->function = "mean"; break;
        case TokenType::COUNT: statement->function = "count"; break;
        case TokenType::MAX: statement->function = "max"; break;
        case TokenType::MIN: statement->function = "min"; break;
        default: throw std::runtime_error("Unexpected Keyword");
    }
    ++current;
    expect(TokenType::FROM, "Expected from keyword");
    statement->tableName = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    expect(TokenType::on, "Expected ON Keyword");
    statement->columnName = expect(TokenType::IDENTIFIER, "Expected column name")->text;
    const Token* token = peek();
    if (token != nullptr && token->type == TokenType::WHERE) {
        ++current;
        statement->where = new WhereClause(parseLogical());
    }
    return statement;
}

// currentDb and currentDatabase change only when a name comes back; otherwise both are left as
// they were.
void Parser::ensureCurrentDbFile(const std::string& path) {
    if (const std::optional<std::string> name = CurrentDbFile::selectedDatabase(path)) {
        currentDb = *name;
        currentDatabase = currentDb;
    }
}

// INSERT INTO table (col, ...) VALUES (value, ...); values are kept as text, and strings arrive
// without their quotes.
std::unique_ptr<InsertStatement> Parser::parseInsertStatement() {
    expect(TokenType::INSERT, "Expected 'INSERT'");
    expect(TokenType::INTO, "Expected 'INTO'");
    auto statement = std::make_unique<InsertStatement>();
    statement->tableName = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    expect(TokenType::OPEN_PAREN, "Expected '(' before column list");
    // Each list in one allocation: it has at most as many entries as tokens are left.
    const std::size_t room = std::min<std::size_t>(tokens.size() - current, 64);
    statement->columns.reserve(room);
    statement->values.reserve(room);
    // Consumes the ',' it finds, so each do-while loop repeats once per comma.
    auto nextIsComma = [this] {
        if (peek() == nullptr || peek()->type != TokenType::COMMA) return false;
        ++current;
        return true;
    };
    do {
        statement->columns.push_back(expect(TokenType::IDENTIFIER, "Expected column name")->text);
    } while (nextIsComma());
    expect(TokenType::CLOSE_PAREN, "Expected ')' after column list");
    expect(TokenType::VALUES, "Expected 'VALUES'");
    expect(TokenType::OPEN_PAREN, "Expected '(' before values");
    do {
        Token* value = peek();
        if (value == nullptr || (value->type != TokenType::STRING && value->type != TokenType::NUMBER))
            throw std::runtime_error("Expected a STRING in quotes or a NUMBER");
        ++current;
        statement->values.push_back(value->text);
    } while (nextIsComma());
    expect(TokenType::CLOSE_PAREN, "Expected ')' after values");
    expect(TokenType::SEMICOLON, "Expected ';' at end");
    // The counts are compared only after the whole statement has been read, and the table is
    // checked only after that, so syntax errors are reported first.
    if (statement->columns.size() != statement->values.size())
        throw std::runtime_error(
            "Number of columns and values do not match make sure you does not pass the primary key column");
    const auto [exists, message] = MyUtility::checkIfTableExist(statement->tableName);
    if (!exists) throw std::runtime_error(message);
    CommandRunner::generateInsertTableStatement(*statement);
    return statement;
}

// DELETE FROM table [WHERE condition]; the delete is run here and no statement is returned.
void Parser::parseDeleteStatement() {
    expect(TokenType::DELETE, "Expected DELETE keyword");
    expect(TokenType::FROM, "Expected FROM keyword");
    auto statement = std::make_unique<DeleteStatement>();
    statement->tableName = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    const Token* token = peek();
    if (token != nullptr && token->type == TokenType::WHERE) {
        ++current;
        statement->where = new WhereClause(parseLogical());
    }
    expect(TokenType::SEMICOLON, "Expected ';' after DELETE statement");
    CommandRunner::handleDelete(*statement);
}

std::unique_ptr<UpdateStatement> Parser::parseUpdateStatement() {
    // The lock is held for the whole parse and released on return or on throw.
    std::lock_guard lock(dbMutex);
    auto statement = std::make_unique<UpdateStatement>();
    expect(TokenType::UPDATE, "Expected UPDATE keyword");
    statement->tableName = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    expect(TokenType::SET, "Expected SET keyword");
    for (;;) {
        std::string column = expect(TokenType::IDENTIFIER, "Expected column name")->text;
        expect(TokenType::EQUAL, "Expected '=' in SET clause");
        const Token* value = peek();
        // The value may be a STRING, a NUMBER or an IDENTIFIER; an identifier's text arrives
        // lower-cased.
        if (value == nullptr || (value->type != TokenType::STRING && value->type != TokenType::NUMBER &&
                                 value->type != TokenType::IDENTIFIER))
            throw std::runtime_error("Invalid value in UPDATE SET clause");
        ++current;
        statement->assignments.emplace_back(std::move(column), value->text);
        const Token* next = peek();
        if (next != nullptr && next->type == TokenType::COMMA) {
            ++current;
            continue;
        }
        // A WHERE clause is required: "UPDATE t SET a = 1;" throws here.
        if (next == nullptr || next->type != TokenType::WHERE) throw std::runtime_error("UPDATE without WHERE is not allowed");
        ++current;
        statement->where = new WhereClause(parseLogical());
        break;
    }
    expect(TokenType::SEMICOLON, "Expected ';' after UPDATE statement");
    return statement;
}

namespace {

const char* const noDatabase = "No database selected. Use USE <db_name>;";

// A slot number's leading digits (3.7 gives 3); a value past int64 is refused rather than
// made into some slot.
std::int64_t slotNumber(const std::string& number) {
    const std::string digits = number.substr(0, number.find('.'));
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size())
        throw std::runtime_error("the table symbol " + digits + " is out of range");
    return value;
}

// A word a statement expects, and its text when the word is missing.
struct Word {
    TokenType type;
    const char* missing;
};

// SET BINANCE, then the statement's own words in order.
void readBinanceLead(Parser& parser, std::initializer_list<Word> words) {
    parser.expect(TokenType::SET, "expect token type set");
    parser.expect(TokenType::binance, "expect token type binance");
    for (const Word& word : words) parser.expect(word.type, word.missing);
}

// The error texts of one SET BINANCE statement's tail, which differ from statement to statement.
struct BinanceTailTexts {
    const char* slot;          // the table symbol is not a NUMBER
    const char* secondSymbol;  // the second SYMBOL is missing
    const char* name;          // the exchange's symbol is not a STRING
};

// The tail of SET BINANCE ORDER_BOOK, DATA FEED OHLC and DATA FEED LIVE ORDERS: ON SYMBOL n
// SYMBOL 's', where n is the table's slot and 's' the exchange's symbol.
template <typename Statement>
void readBinanceTail(Parser& parser, Statement& statement, const BinanceTailTexts& texts) {
    parser.expect(TokenType::on, "expect token type on");
    parser.expect(TokenType::SYMBOL, "expect token type symbol");
    statement.tableSymbol = slotNumber(parser.expect(TokenType::NUMBER, texts.slot)->text);
    parser.expect(TokenType::SYMBOL, texts.secondSymbol);
    statement.exchangeSymbol = parser.expect(TokenType::STRING, texts.name)->text;
}

}  // namespace

// CREATE DATABASE name needs no database selected: it creates the database and makes it current,
// and it reads no ';'. CREATE TABLE needs a database and reads name (col type constraints, ...).
std::unique_ptr<CreateStatement> Parser::parseCreateStatement() {
    expect(TokenType::CREATE, "Expected CREATE keyword");
    auto statement = std::make_unique<CreateStatement>();
    Token* token = peek();
    if (token != nullptr && token->type == TokenType::DATABASE) {
        ++current;
        statement->isDatabase = true;
        statement->name = expect(TokenType::IDENTIFIER, "Expected database name")->text;
        CommandRunner::createDatabase(statement->name);
        currentDb = statement->name;
        return statement;
    }
    if (token == nullptr || token->type != TokenType::TABLE)
        throw std::runtime_error("Expected TABLE or DATABASE keyword");
    ++current;
    if (currentDb.empty()) throw std::runtime_error(noDatabase);
    statement->name = expect(TokenType::IDENTIFIER, "Expected table name")->text;
    expect(TokenType::OPEN_PAREN, "Expected '(' after table name");
    for (;;) {
        token = peek();
        // "()" is accepted and gives a table with no columns.
        if (token != nullptr && token->type == TokenType::CLOSE_PAREN) {
            ++current;
            break;
        }
        ColumnDefinition column;
        column.name = expect(TokenType::IDENTIFIER, "Expected column name")->text;
        token = peek();
        if (token == nullptr || (token->type != TokenType::INT && token->type != TokenType::VARCHAR))
            throw std::runtime_error("Parse error: Expected column type (int or varchar)");
        ++current;
        // The type text is lower case: VARCHAR(255) gives "varchar(255)".
        column.type = token->text;
        if (token->type == TokenType::VARCHAR && peek() != nullptr && peek()->type == TokenType::OPEN_PAREN) {
            ++current;
            const Token* size = expect(TokenType::NUMBER, "Expected size in VARCHAR()");
            expect(TokenType::CLOSE_PAREN, "Expected ')' after VARCHAR size");
            column.type += "(" + size->text + ")";
        }
        // Constraints may come in any order and repeats are kept: NOT NULL PRIMARY KEY gives
        // NOT_NULL, then PRIMARY_KEY.
        for (token = peek(); token != nullptr; token = peek()) {
            if (token->type == TokenType::NOT) {
                ++current;
                expect(TokenType::NULL_, "Expected NULL after NOT");
                column.constraints.push_back(ColumnConstraint::NOT_NULL);
            } else if (token->type == TokenType::PRIMARY) {
                ++current;
                expect(TokenType::KEY, "Expected KEY after PRIMARY");
                column.constraints.push_back(ColumnConstraint::PRIMARY_KEY);
            } else if (token->type == TokenType::UNIQUE) {
                ++current;
                column.constraints.push_back(ColumnConstraint::UNIQUE);
            } else if (token->type == TokenType::AUTO_INCREMENT) {
                ++current;
                column.constraints.push_back(ColumnConstraint::AUTO_INCREMENT);
            } else {
                break;
            }
        }
        statement->columns.push_back(std::move(column));
        endColumnDefinition();
    }
    CommandRunner::generateCreateTableStatement(*statement);
    return statement;
}

// A database must be selected even for DROP DATABASE. advance consumes the next token whatever its
// kind.
std::unique_ptr<DropStatement> Parser::parseDropStatement() {
    expect(TokenType::DROP, "Expected drop keyword");
    if (currentDb.empty()) throw std::runtime_error(noDatabase);
    auto statement = std::make_unique<DropStatement>();
    const Token* kind = advance();
    if (kind != nullptr && kind->type == TokenType::TABLE) {
        statement->name = expect(TokenType::IDENTIFIER, "not a identifier\n")->text;
        statement->isTable = true;
        CommandRunner::generateDropStatement(*statement);
        return statement;
    }
    if (kind != nullptr && kind->type == TokenType::DATABASE) {
        statement->name = expect(TokenType::IDENTIFIER, "not a identifier\n")->text;
        statement->isTable = false;
        CommandRunner::dropDatabase(*statement);
        // Dropping any database clears the current selection.
        currentDb = "";
        return statement;
    }
    throw std::runtime_error("error in drop ");
}

// USE name; currentDb is set only after useDatabase returns, so if that call throws, the previous
// selection stays.
std::string Parser::parseUseStatement() {
    expect(TokenType::USE, "Expected USE keyword");
    const std::string name = expect(TokenType::IDENTIFIER, "Expected database name after USE")->text;
    expect(TokenType::SEMICOLON, "Expected ';' after USE statement");
    CommandRunner::useDatabase(name);
    currentDb = name;
    return name;
}

namespace {

// The kinds allowed as a MEMORY key or value; null counts as none.
bool isMemoryWord(const Token* token) {
    return token != nullptr &&
           (token->type == TokenType::IDENTIFIER || token->type == TokenType::STRING || token->type == TokenType::NUMBER);
}

}  // namespace

// MEMORY KEY=k VALUES=v [TTL=n]; The clauses may come in any order and a repeat overwrites the
// earlier one. With no TTL clause, ttl stays -1.
void Parser::parseMemoryStatement() {
    expect(TokenType::MEMORY, "Expected MEMORY keyword");
    std::string key;
    std::string value;
    int ttl = -1;
    // Reads the word after "=" of a clause, or throws message.
    auto word = [this](const char* message) {
        const Token* token = peek();
        if (!isMemoryWord(token)) throw std::runtime_error(message);
        ++current;
        return token->text;
    };
    for (;;) {
        const Token* token = peek();
        // A null token is treated as END_OF_FILE, so it falls to the error that names that kind.
        const TokenType type = token != nullptr ? token->type : TokenType::END_OF_FILE;
        if (type == TokenType::KEY) {
            ++current;
            expect(TokenType::EQUAL, "Expected '=' after KEY");
            key = word("Expected identifier or string after KEY=");
        } else if (type == TokenType::VALUES) {
            ++current;
            expect(TokenType::EQUAL, "Expected '=' after VALUE");
            value = word("Expected identifier or string after VALUE=");
        } else if (type == TokenType::TTL) {
            ++current;
            expect(TokenType::EQUAL, "Expected '=' after TTL");
            ttl = std::stoi(expect(TokenType::NUMBER, "Expected number after TTL=")->text);
        } else if (type == TokenType::SEMICOLON) {
            ++current;
            // An empty key or value is refused at the ';', including one set from ''.
            if (key.empty()) throw std::runtime_error("MEMORY command missing KEY");
            if (value.empty()) throw std::runtime_error("MEMORY command missing VALUE");
            CommandRunner::memorySet(key, value, ttl);
            return;
        } else {
            throw std::runtime_error("Unexpected token in MEMORY statement: " + typeToString(type));
        }
    }
}

// MEMORY GET KEY=k; returns the stored value, and a key with no entry throws "key not found".
std::string Parser::parseGetMemoryStatement() {
    expect(TokenType::MEMORY, "Expected MEMORY keyword");
    advance();  // GET, which the dispatcher has seen
    expect(TokenType::KEY, "Expected KEY after MEMORY GET");
    expect(TokenType::EQUAL, "Expected '=' after KEY");
    const Token* token = peek();
    if (!isMemoryWord(token)) throw std::runtime_error("Expected identifier/string/number after KEY=");
    ++current;
    expect(TokenType::SEMICOLON, "Expected ';'");
    std::string value;
    if (!CommandRunner::memoryGet(token->text, value)) throw std::runtime_error("key not found");
    return value;
}

// SET BINANCE ORDER_BOOK ON SYMBOL n SYMBOL 'symbol'
std::unique_ptr<BinanceOrderBookStatement> Parser::parse_Binance_OrderBookStatement() {
    auto statement = std::make_unique<BinanceOrderBookStatement>();
    readBinanceLead(*this, {{TokenType::order_book, "expect token type binance order book"}});
    readBinanceTail(*this, *statement,
                    {"the table symbol should be a number", "expect token type symbol",
                     "expect biance symbol to be a token"});
    return statement;
}

// SET BINANCE DATA FEED OHLC 'interval' ON SYMBOL n SYMBOL 'symbol'; the interval text is kept as
// quoted.
std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> Parser::parse_binance_live_ohlc_statement() {
    auto statement = std::make_unique<Binance_LIVE_OHLC_STATEMENT>();
    readBinanceLead(*this, {{TokenType::data, "expect token type data"},
                            {TokenType::feed, "expect token type feed"},
                            {TokenType::ohlc, "expect token type ohlc"}});
    statement->interval = expect(TokenType::STRING, "expect time to be string")->text;
    readBinanceTail(*this, *statement,
                    {"expect token type number", "expect TokeTypeSymbol", "binance symbol should be string"});
    return statement;
}

// SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL n SYMBOL 'symbol'
std::unique_ptr<Binance_LIVE_Orders_Statement> Parser::parser_binance_live_orders_statements() {
    auto statement = std::make_unique<Binance_LIVE_Orders_Statement>();
    readBinanceLead(*this, {{TokenType::data, "expect token type data"},
                            {TokenType::feed, "expect token type feed"},
                            {TokenType::live, "expect token type live"},
                            {TokenType::orders, "expect token type orders"}});
    readBinanceTail(*this, *statement,
                    {"expect token type number", "expect token type symbol for binance\n",
                     "expect symbol to be a string"});
    return statement;
}

// APPLY WEBSOCKET ON STRATEGY 'name' URL 'url'; the ';' is not read here.
std::unique_ptr<WebSocketCommand> Parser::parseWebSocketCommand() {
    auto statement = std::make_unique<WebSocketCommand>();
    expect(TokenType::apply, "expect token type Apply");
    expect(TokenType::websocket, "expect token webscoket");
    expect(TokenType::on, "expect token type on");
    expect(TokenType::strategy, "expect token type strategy ");
    statement->strategyName = expect(TokenType::STRING, "expect token type string ")->text;
    expect(TokenType::url, "expect token type url");
    statement->url = expect(TokenType::STRING, "expect the websocket url to be string")->text;
    return statement;
}
