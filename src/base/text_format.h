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

// Appends text as a JSON string: quoted, the double quote and the backslash escaped by a
// backslash, every byte below 0x20 as \u00xx (lower-case hex, never a short form) and every
// other byte as it is. No text can end the string or add fields to the document around it.
inline void appendJsonText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}
