/*
 * Runs one command text through the folder hold, the journal, the lexer and the parser's dispatch,
 * and emptying the journal only once an answer exists.
 */
#include "frontdoor/command_road.h"

#include <exception>
#include <optional>

#include "frontdoor/folder_hold.h"
#include "frontdoor/journal.h"
#include "language/parser.h"

namespace CommandRoad {

Outcome run(const std::string& text, const Options& options) {
    // Refused before the journal: the other process's pending command stays its own.
    if (std::optional<std::string> refusal = FolderHold::holdWorkingFolder())
        return {End::refused, std::move(*refusal)};
    try {
        if (options.journaled) logging(text);
        Lexer lexer(text);
        std::vector<Token*> tokens = lexer.tokenize();
        if (options.showTokens != nullptr) options.showTokens(tokens);
        Parser parser(tokens);
        parser.ensureCurrentDbFile("db/current_db.meta");
        Outcome outcome{End::answered, parser.parse()};
        // Reached only after parse has returned, so any throw above skips it and the text stays
        // journaled.
        if (options.journaled) clear_log();
        return outcome;
    } catch (const std::exception& e) {
        // Nothing escapes run: every std::exception becomes a failed outcome carrying its message.
        return {End::failed, e.what()};
    }
}

}  // namespace CommandRoad
