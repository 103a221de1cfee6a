// The stand-in exchange as a program, for tests that drive the engine from another process.
//
//   standin_exchange SCRIPT.json
//
// Makes its own test CA and a certificate for "localhost", prints one JSON line
// {"port": N, "ca": "/path/ca.pem"}, then one line per request it serves ("rest TARGET",
// "stream TARGET"), and runs until its standard input closes. SCRIPT:
//   {"rest":    [{"status": 200, "body": "...", "delay_ms": 0, "hang": false}, ...],
//    "streams": [[{"send": "..."}, {"sleep_ms": 100}, {"silent_ms": 5000}, {"hold": true}, {"close": true}], ...]}
// The nth request (counted from 0) gets entry n of its list, or the last entry past the end.
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/standin_exchange.h"
#include "support/test_ca.h"

namespace {

// Entry n of script[key], the last one past the end, or {} for none.
const nlohmann::json& nth(const nlohmann::json& script, const char* key, int n) {
    static const nlohmann::json none = nlohmann::json::object();
    const auto list = script.find(key);
    if (list == script.end() || !list->is_array() || list->empty()) return none;
    return (*list)[std::min<std::size_t>(static_cast<std::size_t>(n), list->size() - 1)];
}

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: standin_exchange SCRIPT.json\n";
        return 2;
    }
    try {
        const nlohmann::json script = nlohmann::json::parse(std::ifstream(argv[1]));
        const TestCa ca;
        const TestCa::Issued cert = ca.issue("localhost", "localhost");
        StandInExchange exchange(cert.cert, cert.key);
        exchange.on_rest = [&](const StandInExchange::Request& request, int n) {
            say("rest " + request.target);
            const nlohmann::json& step = nth(script, "rest", n);
            return StandInExchange::Reply{step.value("status", 200u), step.value("body", std::string("{}")),
                                          std::chrono::milliseconds(step.value("delay_ms", 0)), step.value("hang", false)};
        };
        exchange.on_stream = [&](StandInExchange::StreamPeer& peer, int n) {
            say("stream " + peer.target);
            for (const nlohmann::json& step : nth(script, "streams", n)) {
                if (step.contains("send") && !peer.send(step["send"].get<std::string>())) return;
                if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
                if (step.contains("silent_ms")) peer.silent(std::chrono::milliseconds(step["silent_ms"].get<int>()));
                if (step.value("hold", false)) peer.hold();
                if (step.value("close", false)) peer.close();
            }
        };
        say(nlohmann::json{{"port", exchange.port()}, {"ca", ca.cert()}}.dump());
        for (std::string line; std::getline(std::cin, line);) {
        }
        exchange.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "standin_exchange: " << e.what() << '\n';
        return 1;
    }
}
