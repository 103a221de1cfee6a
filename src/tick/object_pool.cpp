#include "tick/object_pool.h"

#include <charconv>
#include <system_error>

std::int64_t readPositiveArgument(const std::vector<std::string>& args) {
    std::int64_t value = 0;
    if (!args.empty()) {
        const std::string& text = args.front();
        // from_chars takes exactly the form wanted: no blank, no plus, digits after a minus.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{}) value = 0;
    }
    if (value <= 0) throw std::runtime_error("Invalid SMA parameter");
    return value;
}
