// The stand-in exchange as a program, for tests that drive the engine from another process.
//
//   standin_exchange SCRIPT.json
//
// Makes its own test CA and a certificate for "localhost", prints one JSON line
// {"port": N, "ca": "/path/ca.pem"}, then one line per connection ("connection N MODE") and
// per request it serves ("rest TARGET", "stream TARGET"), and runs until its standard input
// closes. SCRIPT:
//   {"connections": ["serve", "stall_at_accept", ...],
//    "rest":    [{"status": 200, "body": "...", "delay_ms": 0, "hang": false,
//                 "shape": "whole|endless|cut|endless_header", "pace_ms": 0}, ...],
//    "streams": [[{"send": "..."}, {"sleep_ms": 100}, {"silent_ms": 5000}, {"hold": true}, {"close": true},
//                 {"endless": {"chunk": 16384, "pace_ms": 0}}, {"raw_hex": "8aff"}], ...]}
//    "rest_by_target": {"/api/v3/depth?symbol=X&limit=5000": {...}}, "streams_by_target": {"/ws/x@trade": [...]}}
// A request whose target is a key of its *_by_target map gets that entry; otherwise the nth
// request (counted from 0) gets entry n of its list, or the last entry past the end;
// connections past the end of their list are served. A connection mode is one of
// StandInExchange::Peer by name; untrusted_certificate is a chain of another CA, and
// misnamed_certificate one of this CA for another name.
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/standin_exchange.h"
#include "support/test_ca.h"

namespace {

// script[key + "_by_target"][target] if there is one, else entry n of script[key], the last
// one past the end, or {} for none.
const nlohmann::json& nth(const nlohmann::json& script, const std::string& key, int n, const std::string& target) {
    static const nlohmann::json none = nlohmann::json::object();
    const auto by_target = script.find(key + "_by_target");
    if (by_target != script.end() && by_target->contains(target)) return (*by_target)[target];
    const auto list = script.find(key);
    if (list == script.end() || !list->is_array() || list->empty()) return none;
    return (*list)[std::min<std::size_t>(static_cast<std::size_t>(n), list->size() - 1)];
}

const std::map<std::string, StandInExchange::Peer> kPeers = {
    {"serve", StandInExchange::Peer::serve},
    {"close_at_accept", StandInExchange::Peer::close_at_accept},
    {"stall_at_accept", StandInExchange::Peer::stall_at_accept},
    {"close_mid_handshake", StandInExchange::Peer::close_mid_handshake},
    {"close_after_request", StandInExchange::Peer::close_after_request},
    {"stall_after_request", StandInExchange::Peer::stall_after_request},
    {"close_mid_answer", StandInExchange::Peer::close_mid_answer},
    {"untrusted_certificate", StandInExchange::Peer::untrusted_certificate},
    {"misnamed_certificate", StandInExchange::Peer::misnamed_certificate},
};

const std::map<std::string, StandInExchange::Shape> kShapes = {
    {"whole", StandInExchange::Shape::whole},
    {"endless", StandInExchange::Shape::endless},
    {"cut", StandInExchange::Shape::cut},
    {"endless_header", StandInExchange::Shape::endless_header},
};

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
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
        const TestCa other("quorcore-other-ca");
        const TestCa::Issued untrusted = other.issue("localhost", "localhost");
        const TestCa::Issued misnamed = ca.issue("elsewhere", "elsewhere.invalid");
        exchange.certificate(StandInExchange::Peer::untrusted_certificate, untrusted.cert, untrusted.key);
        exchange.certificate(StandInExchange::Peer::misnamed_certificate, misnamed.cert, misnamed.key);
        const nlohmann::json connections = script.value("connections", nlohmann::json::array());
        exchange.on_connection = [&](int n) {
            const std::string mode = static_cast<std::size_t>(n) < connections.size()
                                         ? connections[static_cast<std::size_t>(n)].get<std::string>()
                                         : "serve";
            say("connection " + std::to_string(n) + " " + mode);
            return kPeers.at(mode);
        };
        exchange.on_rest = [&](const StandInExchange::Request& request, int n) {
            say("rest " + request.target);
            const nlohmann::json& step = nth(script, "rest", n, request.target);
            return StandInExchange::Reply{step.value("status", 200u),
                                          step.value("body", std::string("{}")),
                                          std::chrono::milliseconds(step.value("delay_ms", 0)),
                                          step.value("hang", false),
                                          kShapes.at(step.value("shape", std::string("whole"))),
                                          std::chrono::milliseconds(step.value("pace_ms", 0))};
        };
        exchange.on_stream = [&](StandInExchange::StreamPeer& peer, int n) {
            say("stream " + peer.target);
            for (const nlohmann::json& step : nth(script, "streams", n, peer.target)) {
                if (step.contains("send") && !peer.send(step["send"].get<std::string>())) return;
                if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
                if (step.contains("silent_ms")) peer.silent(std::chrono::milliseconds(step["silent_ms"].get<int>()));
                if (step.value("hold", false)) peer.hold();
                if (step.value("close", false)) peer.close();
                if (step.contains("endless"))
                    peer.endless(step["endless"].value("chunk", 16384u),
                                 std::chrono::milliseconds(step["endless"].value("pace_ms", 0)));
                if (step.contains("raw_hex") && !peer.send_raw(from_hex(step["raw_hex"].get<std::string>()))) return;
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
