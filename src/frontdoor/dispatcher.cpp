#include "frontdoor/dispatcher.h"

#include <functional>
#include <iostream>
#include <stdexcept>
#include <type_traits>

#include "base/commit_point.h"
#include "base/text_format.h"
#include "exchange/api_key_store.h"
#include "exchange/binance_exchange_handler.h"
#include "storage/row_change.h"
#include "storage/select_query_handler.h"
#include "storage/statistics.h"
#include "tick/attach.h"
#include "tick/enable_batch_writing.h"
#include "tick/plugin_folders.h"
#include "tick/websocket_handler.h"

namespace {

using T = TokenType;

const char* const unsupported =
    "Unsupported SQL statement or missing statement type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)";

std::string noSuchCommand(Parser&) { return errorObjectText("no such command exist"); }

// Statements whose parse runs their executor; the row answers the success object. The parser
// takes the selection from CREATE DATABASE, DROP DATABASE and USE only once their executor has
// returned, and CREATE and DROP choose their executor mid-parse; INSERT checks the table between
// parse and executor; DELETE and MEMORY hand back no statement. past: the lead's tokens before
// the parse's first (CREATE HFT TABLE's parse starts at HFT).
template <auto parse, std::size_t past = 0>
std::string runThenSucceed(Parser& parser) {
    parser.current += past;
    (parser.*parse)();
    return successObjectText();
}

// MEMORY GET's parse looks the key up; the value found is the result text.
std::string runMemoryGet(Parser& parser) { return parser.parseGetMemoryStatement(); }

// Called at LIST, past which the LIST parser starts. The statement carries the result text.
std::string runList(Parser& parser) {
    ++parser.current;
    return parser.parseListStatement()->text;
}

// The statements handed to an executor: parse, echo (none when echo is nullptr), run, answer
// the executor's text or, for an executor that answers nothing, the success object.
template <auto parse, auto echo, auto execute>
std::string parseEchoRun(Parser& parser) {
    const auto statement = (parser.*parse)();
    if constexpr (!std::is_null_pointer_v<decltype(echo)>) std::invoke(echo, *statement);
    if constexpr (std::is_void_v<decltype(execute(*statement))>) {
        execute(*statement);
        return successObjectText();
    } else {
        return execute(*statement);
    }
}

// The key goes to the store only; nothing here prints it.
void storeBinanceApiKey(const BinanceAPIKEYStatement& statement) {
    ExchangeHelper::update_api_keys("binance", statement.apiKey);
}

const auto runSelect = parseEchoRun<&Parser::parseSelectStatement, nullptr, SelectQueryHandler::handle>;
const auto runUpdate = parseEchoRun<&Parser::parseUpdateStatement, nullptr, CommandRunner::handleUpdate>;
const auto runStatistics = parseEchoRun<&Parser::parseStatisticsStatement, nullptr, PagerHandler::ExecStatStat>;
const auto runEnableStrategy = parseEchoRun<&Parser::parseAddStrategystatement, &AddStrategyOnTableStatement::print,
                                            StrategyHandler::parsingAddStrategy>;
const auto runEnableBatch =
    parseEchoRun<&Parser::parseEnableStatement, echoEnable, BatchWriter::parseEnableBatchStatement>;
const auto runFetchIndicator = parseEchoRun<&Parser::parseFetchIndicatorStatement, echoFetchIndicator,
                                            IndicatorHandler::parsingFetchIndicatorStatement>;
const auto runAddIndicator = parseEchoRun<&Parser::parseAddIndicatorOnTableStatement,
                                          &AddIndicatorOnTableStatement::print, IndicatorHandler::parsingAddIndicator>;
const auto runAddStrategyFile =
    parseEchoRun<&Parser::parseAddHftStrategyStatement, nullptr, StrategyHandler::parseStrategy>;
const auto runAddIndicatorFile =
    parseEchoRun<&Parser::parseAddHftIndicatorStatement, echoIndicatorFile, IndicatorHandler::parseIndicators>;
const auto runApplyWebSocket = parseEchoRun<&Parser::parseWebSocketCommand, nullptr, WebSocketHandler::handleWebsocket>;
const auto runBinanceApiKey = parseEchoRun<&Parser::parse_binance_api_key_statement, nullptr, storeBinanceApiKey>;
const auto runOrderBook = parseEchoRun<&Parser::parse_Binance_OrderBookStatement, nullptr,
                                       BinanceExchangeHandler::handle_binance_order_book_parsing>;
const auto runLiveOrders = parseEchoRun<&Parser::parser_binance_live_orders_statements, nullptr,
                                        BinanceExchangeHandler::handle_binance_live_orders>;
const auto runOhlc = parseEchoRun<&Parser::parse_binance_live_ohlc_statement, nullptr,
                                  BinanceExchangeHandler::handle_binance_ohlc>;

// The rows in the order they are tried: a longer lead stands before the shorter one it extends.
const std::vector<DispatchRow>& dispatchTable() {
    static const std::vector<DispatchRow> table = {
        {{T::SELECT}, RowErrors::caught, runSelect},
        {{T::INSERT}, RowErrors::caught, runThenSucceed<&Parser::parseInsertStatement>},
        {{T::DELETE}, RowErrors::caught, runThenSucceed<&Parser::parseDeleteStatement>},
        {{T::UPDATE}, RowErrors::caught, runUpdate},
        {{T::statistics}, RowErrors::caught, runStatistics},
        {{T::MEMORY, T::GET}, RowErrors::caught, runMemoryGet},
        {{T::MEMORY}, RowErrors::caught, runThenSucceed<&Parser::parseMemoryStatement>},
        {{T::CREATE, T::HFT}, RowErrors::passesOn, runThenSucceed<&Parser::parseHFTCreateStatement, 1>},
        {{T::CREATE}, RowErrors::caught, runThenSucceed<&Parser::parseCreateStatement>},
        {{T::DROP}, RowErrors::caught, runThenSucceed<&Parser::parseDropStatement>},
        {{T::USE}, RowErrors::caught, runThenSucceed<&Parser::parseUseStatement>},
        {{T::list}, RowErrors::caught, runList},
        {{T::enable, T::strategy}, RowErrors::passesOn, runEnableStrategy},
        {{T::enable}, RowErrors::caught, runEnableBatch},
        {{T::fetch, T::indicator}, RowErrors::passesOn, runFetchIndicator},
        {{T::fetch}, RowErrors::caught, noSuchCommand},
        {{T::ADD, T::indicator}, RowErrors::passesOn, runAddIndicator},
        {{T::ADD, T::strategy}, RowErrors::passesOn, runAddStrategyFile},
        {{T::ADD}, RowErrors::caught, runAddIndicatorFile},
        {{T::apply}, RowErrors::passesOn, runApplyWebSocket},
        {{T::SET, T::binance, T::api_key}, RowErrors::passesOn, runBinanceApiKey},
        {{T::SET, T::binance, T::order_book}, RowErrors::passesOn, runOrderBook},
        {{T::SET, T::binance, T::data, T::feed, T::live}, RowErrors::passesOn, runLiveOrders},
        {{T::SET, T::binance, T::data, T::feed, T::ohlc}, RowErrors::passesOn, runOhlc},
        {{T::SET, T::binance, T::data, T::ohlc}, RowErrors::passesOn, runOhlc},
        {{T::SET, T::binance, T::ohlc}, RowErrors::passesOn, runOhlc},
        {{T::SET}, RowErrors::caught, noSuchCommand},
    };
    return table;
}

bool leads(const Parser& parser, const std::vector<TokenType>& lead) {
    for (std::size_t i = 0; i < lead.size(); ++i) {
        const std::size_t at = parser.current + i;
        if (at >= parser.tokens.size() || parser.tokens[at]->type != lead[i]) return false;
    }
    return true;
}

}  // namespace

std::string successObjectText() { return "{\"suceess\" : true}"; }

std::string errorObjectText(const std::string& message) {
    // The message carries user text (names, paths) and control bytes (the colour codes, line
    // ends): escaped, so the object stays one valid JSON object whatever it holds.
    std::string text = "{\"success\": false, \"error\": ";
    appendJsonText(text, "\x1b[31m" + message + "\x1b[0m");
    text += '}';
    return text;
}

std::string terminalText(std::string result) {
    // The colour codes as errorObjectText escapes them, around the message.
    constexpr std::string_view head = "{\"success\": false, \"error\": \"\\u001b[31m";
    constexpr std::string_view tail = "\\u001b[0m\"}";
    constexpr std::string_view escape = "\\u001b";
    const std::string_view text = result;
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return result;
    // Only these two: an escape byte within the message stays written out, so a message that
    // carries outside text never steers the terminal.
    result.replace(result.size() - tail.size(), escape.size(), "\x1b");
    result.replace(head.rfind(escape), escape.size(), "\x1b");
    return result;
}

std::string dispatch(Parser& parser, const std::vector<DispatchRow>& table) {
    if (parser.current >= parser.tokens.size()) throw std::runtime_error(unsupported);
    for (const DispatchRow& row : table) {
        if (!leads(parser, row.lead)) continue;
        if (row.errors == RowErrors::passesOn) return row.run(parser);
        try {
            return row.run(parser);
        } catch (const CommitPoint::Missed&) {
            throw;  // the command stays journaled: no answer of the statement may empty it
        } catch (const std::exception& e) {
            return errorObjectText(e.what());
        }
    }
    throw std::runtime_error(unsupported);
}

std::string Parser::parse() { return dispatch(*this, dispatchTable()); }

void echoEnable(const EnableStatement& statement) {
    std::cout << formatText("the ticks is {} and tableName is {}", statement.ticks, statement.tableName);
}

void echoFetchIndicator(const FetchIndicatorStatement& statement) {
    std::cout << formatText("the symbol is {}", statement.symbol);
}

void echoIndicatorFile(const AddHftIndicatorStatement& statement) {
    std::cout << " the file path is " << statement.filePath << '\n';
}
