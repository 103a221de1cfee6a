#pragma once

#include <string>
#include <thread>
#include <vector>

// The engine's door to its host. It holds no state: every instance drives the one
// process-wide engine. Calls run one at a time on the caller's thread.
class Quorvex {
public:
    // Start-up: loads the current database and starts the long-running threads. Once the
    // threads run, a further call does nothing; a call that failed earlier may be repeated.
    void init();

    // Runs the first statement of sql and returns its result text. Errors that escape the
    // dispatcher print "Error: " and the message on standard error and answer "Error\n",
    // leaving sql in the journal.
    std::string execute(const std::string& sql);

    // The interactive shell on the process's terminal (src/frontdoor/shell.h): replays the
    // journal, then reads command texts until "exit", "quit", the end of input or Ctrl-C, and
    // returns. A Ctrl-C while a statement runs lets it finish and print its result first; the
    // interrupt is spent, none is left for the caller.
    void enter_shell();

    // Reads one line from descriptor 0 with the terminal in non-canonical mode without echo,
    // echoing what it accepts; the arrow keys walk history from historyIndex. Returns the line
    // without its line feed, or "exit" at the end of input and on Ctrl-C. The terminal's
    // attributes are restored on every way out, and while Ctrl-Z stops the process; once it
    // continues, the shell's last prompt and the line are drawn again, as the prompt is when
    // the editor had to wait in the background for the terminal. SIGTERM, SIGHUP and SIGQUIT
    // while it waits put the attributes back, then end the process by the same signal; a
    // signal the program ignores or handles itself is left to it.
    static std::string readLineWithHistory(std::vector<std::string>& history, int& historyIndex);

    // The five long-running threads (ids 0 to 4), filled by init, stopped and joined by
    // shutdownEngine before the objects they use are destroyed.
    static std::vector<std::jthread> worker_threads;
};
