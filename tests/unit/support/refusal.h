#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// The message of the std::runtime_error that call throws; "" when it throws none.
inline std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}
