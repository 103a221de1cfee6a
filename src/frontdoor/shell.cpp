#include "frontdoor/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cwchar>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "frontdoor/command_road.h"
#include "frontdoor/dispatcher.h"
#include "frontdoor/folder_hold.h"
#include "frontdoor/journal.h"
#include "frontdoor/quorvex.h"

namespace {

constexpr std::string_view mainPrompt = "quorvex> ";
constexpr std::string_view continuationPrompt = " ...> ";

void put(std::string_view text) { std::cout << text << std::flush; }

// The prompt the shell wrote last, drawn again with the line when a stopped editor continues.
std::string_view promptShown = mainPrompt;

void putPrompt(std::string_view prompt) {
    promptShown = prompt;
    put(prompt);
}

// The shell's signals, each noted as its number in one byte of a pipe that the editor's wait
// watches, so that one landing between two reads (while a key is echoed) is seen all the same.
// The handler runs on whichever thread the signal finds.
std::atomic<int> signalNotes{-1};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

void noteSignal(int signal) {
    const int fd = signalNotes.load(std::memory_order_relaxed);
    if (fd < 0) return;
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
}

// Catches signal with handler (by default into the notes), keeping its handler in previous;
// false, nothing changed, when the program ignores the signal or, with onlyDefault, has a
// handler of its own for it.
bool catchSignal(int signal, bool onlyDefault, struct sigaction& previous, void (*handler)(int) = noteSignal) {
    struct sigaction found{};
    if (::sigaction(signal, nullptr, &found) != 0) return false;
    const bool handled = (found.sa_flags & SA_SIGINFO) || found.sa_handler != SIG_DFL;
    if ((!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) || (onlyDefault && handled)) return false;
    struct sigaction catcher{};
    catcher.sa_handler = handler;
    // A statement's calls and an echo held up by a full terminal go on once the signal is noted.
    catcher.sa_flags = SA_RESTART;
    sigemptyset(&catcher.sa_mask);
    return ::sigaction(signal, &catcher, &previous) == 0;
}

// Ctrl-C for as long as the shell runs. It ends the line being read; while a statement runs it
// lets the statement finish and print, and the shell leaves after it. Either way the shell
// returns as for "exit" and the caught signal is spent: the interpreter's own handler would
// only cut short a read already waiting, and its interrupt would surface later, as an
// exception out of the shell. An ignored signal stays ignored.
class SignalWatch {
public:
    SignalWatch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_.reset(ends[0]);
        write_.reset(ends[1]);
        signalNotes.store(ends[1]);
        watching_ = catchSignal(SIGINT, false, previous_);
        if (!watching_) {
            signalNotes.store(-1);
            read_.reset();
            write_.reset();
            return;
        }
        current = this;
    }
    ~SignalWatch() {
        if (!watching_) return;
        current = nullptr;
        ::sigaction(SIGINT, &previous_, nullptr);
        signalNotes.store(-1);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The watch of the shell that runs, if any: a line read on its own watches for itself.
    static inline SignalWatch* current = nullptr;

    // Readable while a note is waiting; -1 when nothing is watched.
    int fd() const { return read_.isOpen() ? read_.get() : -1; }

    // The next signal noted (Ctrl-C remembered), 0 when none waits.
    int take() {
        char byte;
        if (!read_.isOpen() || ::read(read_.get(), &byte, 1) != 1) return 0;
        if (byte == SIGINT) interrupted_ = true;
        return byte;
    }

    // Whether a Ctrl-C has been taken.
    bool interrupted() const { return interrupted_; }
    // Takes every note waiting and tells whether Ctrl-C came.
    bool checkInterrupt() {
        while (take() != 0) {
        }
        return interrupted_;
    }

private:
    struct sigaction previous_{};
    bool watching_ = false;
    bool interrupted_ = false;
    FileIo::FileDescriptor read_;
    FileIo::FileDescriptor write_;
};

// The signals that end the process while the editor waits (a kill, a closed terminal window,
// Ctrl-\): the terminal gets back the mode the editor found before the process goes.
constexpr int endingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// The mode an ending signal puts back; written only while none of them is caught.
termios modeAtEnd{};

// Whether this process's group has the terminal at the front.
bool atFront() { return ::tcgetpgrp(0) == ::getpgrp(); }

// Runs on whichever thread the signal finds, so it calls only what a signal handler may.
void endBySignal(int signal) {
    // From the background the terminal is left alone: it is in the mode of whoever has it, and
    // the change would stop the process. One that is not the controlling terminal is put back.
    const pid_t front = ::tcgetpgrp(0);
    if (front < 0 || front == ::getpgrp()) ::tcsetattr(0, TCSANOW, &modeAtEnd);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // held until the handler returns, then its default action ends the process
}

// Descriptor 0 in non-canonical mode without echo while it lives; the attributes it found are
// put back when it goes, whichever way the editor leaves. Not a terminal: nothing changes.
// Keys are read through a descriptor of its own that never waits: Ctrl-C empties the terminal's
// input, so a key the wait saw may be gone by the read, and a read that waited for the next
// key would miss the Ctrl-C, whose signal has already been noted. The terminal's own
// descriptor is left blocking, as the programs sharing it expect.
class RawInput {
public:
    // With catchStop, Ctrl-Z is noted for the editor to stop() (left alone when the program
    // has its own handling of it).
    explicit RawInput(bool catchStop) {
        if (::tcgetattr(0, &found_) != 0) return;
        // In the background the terminal holds the mode of whoever has it (a job-control shell's
        // own line editing): the drain stops the process until it is brought to the front, and
        // the mode found then is the one to put back.
        const bool behind = !atFront();
        if (behind && ::tcdrain(0) == 0) ::tcgetattr(0, &found_);
        cameForward_ = behind && atFront();
        restore_ = true;
        raw_ = found_;
        raw_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // Enter's carriage return comes as a line feed, whatever input mode the terminal was in.
        raw_.c_iflag |= ICRNL;
        raw_.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
        // A read waits for a byte: a terminal left with VMIN 0 would look like the end of input.
        raw_.c_cc[VMIN] = 1;
        raw_.c_cc[VTIME] = 0;
        enter();
        char name[256];
        if (::ttyname_r(0, name, sizeof name) == 0) keys_ = FileIo::openFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        catchesStop_ = catchStop && catchSignal(SIGTSTP, true, stopFound_);
    }
    ~RawInput() {
        if (catchesStop_) ::sigaction(SIGTSTP, &stopFound_, nullptr);
        if (restore_) leave();
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // Where keys are read: the descriptor that never waits, else descriptor 0 itself.
    int keys() const { return keys_.isOpen() ? keys_.get() : 0; }

    // Whether the process had to wait in the background for the terminal: what it wrote from
    // there (the prompt) came before the job-control shell's own lines, and is drawn again.
    bool cameForward() const { return cameForward_; }

    // Ctrl-Z: the process stops with the terminal as it was found, as the signal alone would
    // stop it, and takes the editor's mode again once it continues (a job-control shell's fg
    // leaves the terminal in its own mode). A group that nobody could continue is not stopped.
    void stop() {
        if (restore_) leave();
        if (catchesStop_) {
            struct sigaction caught{};
            ::sigaction(SIGTSTP, &stopFound_, &caught);
            ::raise(SIGTSTP);  // to this thread: it stops before the call returns
            ::sigaction(SIGTSTP, &caught, nullptr);
        }
        if (restore_) enter();
    }

private:
    // The editor's mode, the ending signals caught first so that none can leave it behind. They
    // are left alone when the program ignores or handles them itself.
    void enter() {
        modeAtEnd = found_;
        for (std::size_t i = 0; i < std::size(endingSignals); ++i)
            endsCaught_[i] = catchSignal(endingSignals[i], true, endsFound_[i], endBySignal);
        ::tcsetattr(0, TCSANOW, &raw_);
    }
    // The mode found, then the ending signals as the program had them: while the process is
    // stopped or runs a statement, the terminal is in its own mode.
    void leave() {
        ::tcsetattr(0, TCSANOW, &found_);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
            if (endsCaught_[i]) ::sigaction(endingSignals[i], &endsFound_[i], nullptr);
            endsCaught_[i] = false;
        }
    }

    termios found_{};
    termios raw_{};
    bool restore_ = false;
    bool cameForward_ = false;
    bool catchesStop_ = false;
    struct sigaction stopFound_{};
    struct sigaction endsFound_[std::size(endingSignals)]{};
    bool endsCaught_[std::size(endingSignals)]{};
    FileIo::FileDescriptor keys_;
};

enum class Input { byte, end, interrupt, stop };

// One byte of the input, or what came instead: the end of input (a read error too), Ctrl-C,
// or Ctrl-Z.
Input readByte(char& c, const RawInput& input, SignalWatch& signals) {
    for (;;) {
        if (signals.interrupted()) return Input::interrupt;
        pollfd waits[2] = {{input.keys(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(waits, signals.fd() >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;  // the signal's note is in the pipe
            return Input::end;
        }
        if (signals.fd() >= 0 && (waits[1].revents & POLLIN)) {
            if (signals.take() == SIGTSTP) return Input::stop;
            continue;
        }
        if (waits[0].revents == 0) continue;
        const ssize_t n = ::read(input.keys(), &c, 1);
        if (n == 1) return Input::byte;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return Input::end;
    }
}

// The byte count of the last UTF-8 character of a non-empty text: a lead byte with the
// continuation bytes it calls for, so that Backspace never leaves half a character; any other
// last byte (a stray continuation byte among them) is one on its own.
std::size_t lastCharacterSize(std::string_view text) {
    const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (byteAt(start) & 0xC0) == 0x80) --start;
    const unsigned char lead = byteAt(start);
    const std::size_t size = text.size() - start;
    const std::size_t calledFor = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return (lead & 0xC0) == 0xC0 && size <= calledFor ? size : 1;
}

// The terminal columns a character fills, by the locale's widths: two for a wide one (an
// emoji, an ideograph), none for a zero-width one (a combining accent), one for anything else.
int columnsOf(std::string_view character) {
    std::mbstate_t state{};
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, character.data(), character.size(), &state);
    const int width = used == character.size() ? ::wcwidth(wide) : 1;
    return width == 0 || width == 2 ? width : 1;
}

// What Backspace takes off a non-empty buffer: the last character that fills a column, with
// the zero-width marks after it (an accent typed after its letter shows on the letter), and the
// columns they fill, so that the line keeps nothing the screen no longer shows.
struct Erased {
    std::size_t bytes = 0;
    int columns = 0;
};
Erased lastShownCharacter(std::string_view buffer) {
    Erased erased;
    while (erased.bytes < buffer.size() && erased.columns == 0) {
        const std::string_view rest = buffer.substr(0, buffer.size() - erased.bytes);
        const std::size_t size = lastCharacterSize(rest);
        erased.bytes += size;
        erased.columns += columnsOf(rest.substr(rest.size() - size));
    }
    return erased;
}

// Adds a typed line to the history; a command that carries the key keeps none of its lines.
void remember(std::vector<std::string>& history, int& historyIndex, std::size_t commandStart,
              const std::string& line, const std::string& text) {
    if (carriesApiKey(text))
        history.resize(commandStart);
    else if (!line.empty())
        history.push_back(line);
    historyIndex = static_cast<int>(history.size());
}

// Runs text on the command road with its tokens echoed and prints the result; an error's
// message goes to standard error after failed (the replay's warning, or "Error: ").
void runText(const std::string& text, bool journaled, std::string_view failed) {
    CommandRoad::Outcome outcome = CommandRoad::run(text, {.showTokens = echoTokens, .journaled = journaled});
    if (outcome.end == CommandRoad::End::answered)
        std::cout << terminalText(std::move(outcome.text)) << '\n' << std::flush;
    else
        std::cerr << (outcome.end == CommandRoad::End::refused ? "Error: " : failed) << outcome.text << '\n'
                  << std::flush;
}

// Whether another process holds the working folder; the refusal is printed as an error.
bool folderRefused() {
    const std::optional<std::string> refusal = FolderHold::holdWorkingFolder();
    if (refusal) std::cerr << "Error: " << *refusal << '\n' << std::flush;
    return refusal.has_value();
}

}  // namespace

void echoTokens(const std::vector<Token*>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = *tokens[i];
        // Whatever stands where the key goes is masked: an unquoted key is refused by the
        // parser, but it is still the user's key.
        const bool key = token.type != TokenType::SEMICOLON && token.type != TokenType::END_OF_FILE && i >= 3 &&
                         tokens[i - 3]->type == TokenType::SET && tokens[i - 2]->type == TokenType::binance &&
                         tokens[i - 1]->type == TokenType::api_key;
        std::cout << typeToString(token.type) << " : " << (key ? "********" : token.text) << '\n' << std::flush;
    }
}

bool carriesApiKey(std::string_view text) {
    static constexpr std::string_view lead[] = {"set", "binance", "api_key"};
    std::size_t matched = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto wordChar = [&](std::size_t at) {
            const auto c = static_cast<unsigned char>(text[at]);
            return std::isalnum(c) || c == '_';
        };
        if (!wordChar(i)) {
            const char c = text[i++];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') matched = 0;
            continue;
        }
        std::string word;
        while (i < text.size() && wordChar(i))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
        matched = word == lead[matched] ? matched + 1 : (word == lead[0] ? 1 : 0);
        if (matched == std::size(lead)) return true;
    }
    return false;
}

std::string Quorvex::readLineWithHistory(std::vector<std::string>& history, int& historyIndex) {
    std::optional<SignalWatch> own;
    SignalWatch& signals = SignalWatch::current ? *SignalWatch::current : own.emplace();
    RawInput terminal(signals.fd() >= 0);
    std::string buffer;
    const auto redraw = [&](std::string_view shownPrompt) {
        put("\x1b[2K\r");
        put(shownPrompt);
        put(buffer);
    };
    if (terminal.cameForward()) redraw(promptShown);
    const auto show = [&](std::string line) {
        buffer = std::move(line);
        redraw(mainPrompt);
    };
    // A byte, or false when the line ends without one; Ctrl-Z stops the process on the way.
    const auto next = [&](char& c) {
        for (;;) {
            const Input got = readByte(c, terminal, signals);
            if (got != Input::stop) return got == Input::byte;
            terminal.stop();
            redraw(promptShown);
        }
    };
    for (;;) {
        char c;
        if (!next(c) || c == 0x03) {
            put("\n");
            return "exit";
        }
        if (c == '\n') {
            put("\n");
            return buffer;
        }
        if (c == 0x08 || c == 0x7f) {
            if (!buffer.empty()) {
                const Erased erased = lastShownCharacter(buffer);
                buffer.resize(buffer.size() - erased.bytes);
                for (int i = 0; i < erased.columns; ++i) put("\b \b");
            }
        } else if (c == 0x1b) {
            char bracket;
            char key;
            if (!next(bracket) || !next(key)) {
                put("\n");
                return "exit";
            }
            const int size = static_cast<int>(history.size());
            if (historyIndex > size) historyIndex = size;
            if (bracket != '[') continue;
            if (key == 'A') {
                if (size > 0 && historyIndex > 0) show(history[--historyIndex]);
            } else if (key == 'B') {
                if (size > 0 && historyIndex < size - 1) {
                    show(history[++historyIndex]);
                } else {
                    historyIndex = size;
                    show("");
                }
            }
        } else {
            buffer += c;
            put(std::string_view(&c, 1));
        }
    }
}

void Quorvex::enter_shell() {
    // Before the replay: a journal in a folder another process holds is that process's.
    if (folderRefused()) return;
    SignalWatch signals;  // a Ctrl-C from here on lets the statement running finish, then leaves

    // The pending command is run as the command itself ran: its whole text through the lexer
    // and its first statement only, so a crash never makes it do more. Run piece by piece, the
    // later statements would run too, and a text whose later part the lexer refuses (as it
    // refused the live run) would have its first statement run. The pieces joined are the text
    // without its blank tail, which lexes to the same tokens.
    // It runs only once it is out of the journal: one left there would run again at every start.
    std::string pending;
    try {
        for (const std::string& piece : exec_rem_sqls()) pending += piece;
    } catch (const std::exception& e) {
        std::cerr << "Warning: " << e.what() << '\n' << std::flush;
    }
    if (!pending.empty()) {
        runText(pending, false, "Warning: Failed to execute recovered SQL -> ");
        if (signals.checkInterrupt()) return;
    }

    std::vector<std::string> history;
    int historyIndex = 0;
    for (;;) {
        putPrompt(mainPrompt);
        std::string text = readLineWithHistory(history, historyIndex);
        if (text == "exit" || text == "quit") return;
        const std::size_t commandStart = history.size();
        remember(history, historyIndex, commandStart, text, text);
        while (text.find(';') == std::string::npos) {
            putPrompt(continuationPrompt);
            const std::string line = readLineWithHistory(history, historyIndex);
            if (line == "exit") return;
            text += '\n';
            text += line;
            remember(history, historyIndex, commandStart, line, text);
        }
        runText(text, true, "Error: ");
        if (signals.checkInterrupt()) return;
    }
}
