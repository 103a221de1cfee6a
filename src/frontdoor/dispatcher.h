#pragma once

#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/parser.h"
#include "statements/statements.h"

// Result texts of the dispatcher. Neither ends in a newline.
// {"suceess" : true}  (spelt so)
std::string successObjectText();
// {"success": false, "error": "<red>message<normal>"}, the string escaped as appendJsonText
// does (the colour codes as \u001b), so that it decodes to exactly those bytes.
std::string errorObjectText(const std::string& message);
// result as the shell shows it to a person: an error object's two colour codes as the escape
// bytes they stand for, so that the message shows in red; any other text as it is.
std::string terminalText(std::string result);

// What becomes of an error thrown while a row parses and runs its statement.
enum class RowErrors {
    caught,    // it becomes the error object text; a CommitPoint::Missed passes on all the same
    passesOn,  // it reaches the caller of Parser::parse
};

// One row of the dispatch table. lead: the kind of the first token and of the tokens after it
// that choose the row (read, not consumed). run parses the statement, echoes, runs the
// executor and returns the result text; it starts with current on the first token.
struct DispatchRow {
    std::vector<TokenType> lead;
    RowErrors errors;
    std::string (*run)(Parser&);
};

// Runs the first row of table that matches the tokens at parser.current. No token, or no
// matching row, throws std::runtime_error "Unsupported SQL statement or missing statement
// type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)". Parser::parse is this over the engine's table.
std::string dispatch(Parser& parser, const std::vector<DispatchRow>& table);

// Echoes to standard output around the statements that print them; never part of a result.
void echoEnable(const EnableStatement& statement);                  // "the ticks is {} and tableName is {}"
void echoFetchIndicator(const FetchIndicatorStatement& statement);  // "the symbol is {}"
void echoIndicatorFile(const AddHftIndicatorStatement& statement);  // " the file path is ...\n"
