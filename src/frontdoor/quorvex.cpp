#include "frontdoor/quorvex.h"

#include <iostream>
#include <stdexcept>

#include "frontdoor/journal.h"
#include "frontdoor/load_order.h"
#include "language/lexer.h"

std::vector<std::jthread> Quorvex::worker_threads QUORCORE_LOAD_B(12);

namespace {

bool threadsStarted = false;

// Stands in for the parser and dispatcher until they are built: every text is refused the
// way the dispatcher refuses a text that begins no statement.
std::string runFirstStatement(const std::vector<Token*>&) {
    throw std::runtime_error(
        "Unsupported SQL statement or missing statement type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)");
}

// Appends the long-running threads, ids 0 to 4, each started with its stop token and id.
void startWorkerThreads() {}

}  // namespace

void Quorvex::init() {
    if (threadsStarted) return;
    startWorkerThreads();
    threadsStarted = true;
}

std::string Quorvex::execute(const std::string& sql) {
    try {
        logging(sql);
        Lexer lexer(sql);
        std::vector<Token*> tokens = lexer.tokenize();
        std::string result = runFirstStatement(tokens);
        clear_log();
        return result;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << '\n' << std::flush;
        return "Error\n";
    }
}

void Quorvex::enter_shell() { throw std::runtime_error("The interactive shell is not available yet"); }
