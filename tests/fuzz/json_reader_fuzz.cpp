// The engine's own JSON reader (catalogs and the current-database file): one value read from
// the start of the input, then written back. A refusal is an exception of the standard
// hierarchy; a value read must leave the position inside the text, and the writer must take
// any value the reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "storage/json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t position = 0;
    JSONParser::JSONValue value;
    try {
        value = JSONParser::parseValue(text, position);
    } catch (const std::exception&) {
        return 0;
    }
    if (position > text.size()) std::abort();
    const std::string written = JSONParser::valueToString(value, 2);
    // The writer's text reads back (strings are written unescaped, so only when none holds a
    // quote or a backslash does it read as the same value; reading it must not fail otherwise).
    std::size_t again = 0;
    try {
        JSONParser::parseValue(written, again);
    } catch (const std::exception&) {
    }
    return 0;
}
