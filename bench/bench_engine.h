#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "language/lexer.h"
#include "language/parser.h"
#include "storage/my_utility.h"

// What the relational benchmarks share on the engine's side.

// A benchmark whose setup or check goes wrong ends at once: its timings would mean nothing.
[[noreturn]] inline void benchFail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::abort();
}

// One command text through the dispatcher, as execute runs it after the current-database check.
inline std::string runCommand(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    parser.currentDb = currentDatabase;
    return parser.parse();
}

// Standard output goes to /dev/null while it lives (the engine's diagnostic lines).
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// A fresh folder under the system's temporary folder, the working directory while it lives.
class BenchFolder {
public:
    BenchFolder() : path_((std::filesystem::temp_directory_path() / "quorcore-bench-XXXXXX").string()) {
        if (::mkdtemp(path_.data()) == nullptr) benchFail("cannot make the bench folder");
        std::filesystem::current_path(path_);
    }
    ~BenchFolder() {
        std::filesystem::current_path("/");
        std::filesystem::remove_all(path_);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

private:
    std::string path_;
};
