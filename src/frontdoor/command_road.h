#pragma once

#include <string>
#include <vector>

#include "language/lexer.h"

// The one road of a command text, from the text to its result: the folder hold, the journal,
// the lexer, the current-database file, the parser and its dispatcher (which runs the first
// statement), the journal's emptying. Quorvex::execute and the shell both take it; they differ
// only in what they show of it.
namespace CommandRoad {

// How a command's road ended.
enum class End {
    answered,  // text is the result: the executor's text, the success or the error object
    refused,   // the folder hold refused the call (src/frontdoor/folder_hold.h); text says why, nothing was touched
    failed,    // an error escaped the dispatcher; text is its message, the command stays journaled
};

struct Outcome {
    End end;
    std::string text;
};

struct Options {
    // Called with the tokens once the text is lexed, before it is parsed: the shell's echo.
    void (*showTokens)(const std::vector<Token*>& tokens) = nullptr;
    // False for the replay of a pending command, which was taken out of the journal and is not
    // written there again.
    bool journaled = true;
};

// Runs the first statement of text. A journaled command is written to the journal before it is
// lexed and taken out once it answers (an INSERT's commit point takes it out before); one that
// fails stays there for the shell's next start (doc/journal.md).
Outcome run(const std::string& text, const Options& options = {});

}  // namespace CommandRoad
