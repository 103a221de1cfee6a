#pragma once

#include <sstream>
#include <string>
#include <string_view>

// Builds the engine's "{}" texts: every "{}" of pattern is replaced, in order, by the next
// argument as std::ostream writes it (so a bool reads 1 or 0). Holes without an argument stay
// "{}"; arguments without a hole are dropped.
template <typename... Args>
std::string formatText(std::string_view pattern, const Args&... args) {
    std::ostringstream out;
    std::size_t from = 0;
    [[maybe_unused]] auto fill = [&](const auto& arg) {
        std::size_t hole = pattern.find("{}", from);
        if (hole == std::string_view::npos) return;
        out << pattern.substr(from, hole - from) << arg;
        from = hole + 2;
    };
    (fill(args), ...);
    out << pattern.substr(from);
    return out.str();
}
