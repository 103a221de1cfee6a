#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/lexer.h"
#include "statements/statements.h"

// Recursive-descent parser over the tokens of one command text. The tokens belong to the
// Lexer, which must outlive the parser. Build a fresh parser per command text.
class Parser {
public:
    // Parentheses nest at most this deep in a WHERE condition.
    static constexpr int maxParenthesesDepth = 256;

    explicit Parser(std::vector<Token*> tokens) : tokens(std::move(tokens)) {}

    // Consumes and returns the next token if it has type; else throws std::runtime_error
    // "Parse error: " + message and stays put.
    Token* expect(TokenType type, std::string_view message);

    // Returns the next token and moves past it; at the end it keeps returning the last token
    // (END_OF_FILE).
    Token* advance();

    // The WHERE grammar. Each leaves current on the first token after the expression and
    // does not look at it: "==" and anything else that ends a comparison is the caller's.
    // AND and OR share one precedence and group to the left.
    std::unique_ptr<Expression> parseLogical();
    std::unique_ptr<Expression> parseComparison();
    std::unique_ptr<Expression> parsePrimary();

    // Creates the current-database file naming "test" when it is missing (and its folder),
    // else reads it; a string "current_db" in it becomes currentDb and currentDatabase.
    // Throws on every failure; the statement must then not be parsed.
    void ensureCurrentDbFile(const std::string& path);

    // SELECT columns FROM table [WHERE condition] [LIMIT n]. Needs a selected database ("No
    // database selected. Use USE <db_name>;"); no closing ";" is needed and what follows these
    // parts is not looked at. An identifier other than limit after the table is skipped.
    std::unique_ptr<SelectStatement> parseSelectStatement();

    // INSERT INTO t (columns) VALUES (strings or numbers); then, when the current database's
    // catalog lists t, runs the INSERT executor. Returns the statement for the dispatcher to
    // destroy. Throws the parse texts, the table check's text or the executor's.
    std::unique_ptr<InsertStatement> parseInsertStatement();

    // DELETE FROM t [WHERE condition]; then runs the DELETE executor, which works on the
    // current database. Throws the parse texts or the executor's; a failed parse deletes nothing.
    void parseDeleteStatement();

    // UPDATE t SET c = value [, ...] WHERE condition; under dbMutex, which is released on every
    // exit and is not held while the dispatcher runs the UPDATE executor. A value may be a
    // string, a number or an identifier (stored as its text). Throws the parse texts.
    std::unique_ptr<UpdateStatement> parseUpdateStatement();

    // STATISTICS MEAN|COUNT|MAX|MIN FROM t ON column [WHERE condition]; no closing ";" is needed.
    // Runs nothing: the dispatcher hands the statement to the STATISTICS executor.
    std::unique_ptr<StatisticsStatement> parseStatisticsStatement();

    // CREATE DATABASE d: writes d's catalog and selects d. CREATE TABLE t (columns): needs a
    // selected database and runs the CREATE TABLE executor. Returns the statement for the
    // dispatcher to destroy; no closing ";" is needed.
    std::unique_ptr<CreateStatement> parseCreateStatement();

    // DROP TABLE t | DROP DATABASE d: needs a selected database and runs the DROP executor; a
    // dropped database, whichever it was, leaves the caches empty and no database selected.
    std::unique_ptr<DropStatement> parseDropStatement();

    // USE d; then runs the USE executor (under dbMutex): selects d, reloads the caches for it and
    // rebuilds its index trees. Returns the name. A failure before the caches are emptied
    // changes nothing.
    std::string parseUseStatement();

    // MEMORY followed by KEY = k, VALUES = v and TTL = seconds in any order, each as often as
    // wanted (the last counts), up to ";": stores v under k, without expiry when TTL is absent.
    void parseMemoryStatement();

    // MEMORY GET KEY = k; answers k's value, or throws "key not found" when k is absent or
    // expired.
    std::string parseGetMemoryStatement();

    // SET BINANCE API_KEY 'key'; with its closing ";". Runs nothing. No error text holds the key.
    std::unique_ptr<BinanceAPIKEYStatement> parse_binance_api_key_statement();

    // Runs the first statement of the text and returns its result text. Defined by the
    // dispatcher (src/frontdoor/dispatcher.h), the one place that knows every executor.
    std::string parse();

    // HFT TABLE t (c DOUBLE PRECISION n, ...) SYMBOL s [TOP], started at HFT: needs a selected
    // database, echoes the columns and the symbol on standard output, then runs the CREATE HFT
    // TABLE executor. Returns the statement for the dispatcher to destroy. A symbol above 99
    // is refused before the echo.
    std::unique_ptr<CreateStatement> parseHFTCreateStatement();

    // SET BINANCE ORDER_BOOK ON SYMBOL n SYMBOL 'instrument'; nothing after it is looked at.
    // n is the number's leading digits (3.7 gives 3); one past int64 is refused. Runs nothing.
    std::unique_ptr<BinanceOrderBookStatement> parse_Binance_OrderBookStatement();
    // SET BINANCE DATA FEED OHLC 'interval' ON SYMBOL n SYMBOL 'instrument', and SET BINANCE
    // DATA FEED LIVE ORDERS ON SYMBOL n SYMBOL 'instrument': quoted texts as written, n as for
    // ORDER_BOOK; nothing after the instrument is looked at. Run nothing.
    std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> parse_binance_live_ohlc_statement();
    std::unique_ptr<Binance_LIVE_Orders_Statement> parser_binance_live_orders_statements();
    // APPLY WEBSOCKET ON STRATEGY 'name' URL 'url': the two quoted texts as written (case kept).
    // Nothing after the URL is looked at. Runs nothing: the dispatcher hands the statement to
    // its executor.
    std::unique_ptr<WebSocketCommand> parseWebSocketCommand();
    // The tick-engine statements. Each starts at its first keyword and runs nothing: the
    // dispatcher hands the statement to its executor. A number is the decimal value of the
    // token's leading digits; one beyond 64 bits is refused with "the number <n> is too
    // large, at most 9223372036854775807". A missing or wrong token throws through expect.
    //
    // LIST STRATEGY ; with the listing of the indicator folder's start-up scan. Steps back
    // one token (unless at the first) and expects LIST there: the dispatcher calls it past
    // LIST. LIST TABLE, or anything else, throws "error expect either strategy or TABLE
    // TABLE_NAME with LIST".
    std::unique_ptr<LISTStatement> parseListStatement();
    // FETCH INDICATOR FROM HFT SYMBOL n; nothing after n is looked at.
    std::unique_ptr<FetchIndicatorStatement> parseFetchIndicatorStatement();
    // ENABLE BATCH WRITING ON TABLE 'table' TICKS n; nothing after n is looked at.
    std::unique_ptr<EnableStatement> parseEnableStatement();
    // ENABLE STRATEGY 'name' [(arguments)] ON SYMBOL n COLUMN_NO n TICKS n ; (the column is
    // read and dropped).
    std::unique_ptr<AddStrategyOnTableStatement> parseAddStrategystatement();
    // ADD INDICATOR 'name' [(arguments)] ON SYMBOL n COLUMN_NO [-] n TICKS n ; a minus sign
    // makes the column -1.
    std::unique_ptr<AddIndicatorOnTableStatement> parseAddIndicatorOnTableStatement();
    // ADD STRATEGY FROM FILE 'path'; nothing after the path is looked at.
    std::unique_ptr<AddHftStrategyStatement> parseAddHftStrategyStatement();
    // ADD HFT INDICATOR FROM FILE 'path' ; a missing INDICATOR throws "Expected INDICATOR
    // keyword" without the "Parse error: " prefix.
    std::unique_ptr<AddHftIndicatorStatement> parseAddHftIndicatorStatement();

    std::vector<Token*> tokens;
    std::size_t current = 0;
    std::string currentDb;  // "" means no database is selected for this command

private:
    Token* peek() const { return current < tokens.size() ? tokens[current] : nullptr; }
    // After a column definition: a "," is consumed for the next one; a ")" is left for the
    // column loop, which ends the list there; anything else is an error.
    void endColumnDefinition();
    // The value of a NUMBER token (see the tick-engine statements).
    static std::int64_t numberValue(const Token* number);
    // After the quoted name of ENABLE STRATEGY and ADD INDICATOR: when the next token is "(",
    // the quoted arguments up to ")" (a comma may stand before it) into args.
    void parseArgumentList(std::vector<std::string>& args);

    int parenthesesDepth_ = 0;
};
