#pragma once

#include <string_view>
#include <vector>

#include "language/lexer.h"

// The interactive shell (Quorvex::enter_shell, Quorvex::readLineWithHistory in quorvex.h) and
// the pieces of it that keep the exchange key out of sight. Runs on the caller's thread.

// Writes "<kind> : <text>" and a line feed per token to standard output, flushed per line. The
// STRING that follows SET BINANCE API_KEY is written as "********", whatever its length.
void echoTokens(const std::vector<Token*>& tokens);

// Whether text holds the words SET BINANCE API_KEY in a row (any case, blanks between): such a
// command's lines stay out of the shell's history. Reads the words only, so it also answers
// for a text the lexer refuses.
bool carriesApiKey(std::string_view text);
