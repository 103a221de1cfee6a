#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/standin_exchange.h"
#include "support/test_ca.h"

// The test CA and the stand-in's certificate for "localhost", made once per test binary; the
// engine's clients trust the CA through SSL_CERT_FILE only.
inline const TestCa& testCa() {
    static const TestCa ca;
    return ca;
}
inline const TestCa::Issued& localhostCert() {
    static const TestCa::Issued issued = testCa().issue("localhost", "localhost");
    return issued;
}

// A level: price and quantity texts.
using Levels = std::vector<std::pair<std::string, std::string>>;

inline std::string levelsJson(const Levels& levels) {
    std::string out = "[";
    for (const auto& [price, quantity] : levels) {
        if (out.size() > 1) out += ',';
        out += "[\"" + price + "\",\"" + quantity + "\"]";
    }
    return out + "]";
}

// A depth-diff message in the exchange's published form.
inline std::string depthDiff(std::uint64_t U, std::uint64_t u, const Levels& bids = {}, const Levels& asks = {}) {
    return "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"BTCUSDT\",\"U\":" + std::to_string(U) +
           ",\"u\":" + std::to_string(u) + ",\"b\":" + levelsJson(bids) + ",\"a\":" + levelsJson(asks) + "}";
}

inline std::string snapshotBody(std::uint64_t lastUpdateId, const Levels& bids, const Levels& asks) {
    return "{\"lastUpdateId\":" + std::to_string(lastUpdateId) + ",\"bids\":" + levelsJson(bids) +
           ",\"asks\":" + levelsJson(asks) + "}";
}

// A trade event of the trade stream in the exchange's published form.
inline std::string tradeEvent(std::uint64_t id, const std::string& price, const std::string& quantity, bool maker) {
    return "{\"e\":\"trade\",\"E\":1672515782136,\"s\":\"BTCUSDT\",\"t\":" + std::to_string(id) + ",\"p\":\"" + price +
           "\",\"q\":\"" + quantity + "\",\"T\":1672515782134,\"m\":" + (maker ? "true" : "false") + ",\"M\":true}";
}

// A kline event of the kline stream; closed is the text of "x" (true, false, or "\"true\"").
inline std::string klineEvent(std::int64_t start, const std::string& close, const std::string& closed,
                              const std::string& interval = "1m") {
    return "{\"e\":\"kline\",\"E\":1672515782136,\"s\":\"BTCUSDT\",\"k\":{\"t\":" + std::to_string(start) +
           ",\"T\":" + std::to_string(start + 59999) + ",\"s\":\"BTCUSDT\",\"i\":\"" + interval +
           "\",\"f\":100,\"L\":200,\"o\":\"0.0010\",\"c\":\"" + close +
           "\",\"h\":\"0.0025\",\"l\":\"0.0015\",\"v\":\"1000\",\"n\":100,\"x\":" + closed +
           ",\"q\":\"1.0000\",\"V\":\"500\",\"Q\":\"0.500\",\"B\":\"123456\"}}";
}

// One stand-in serving both the REST host and the stream host of the settings.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", testCa().cert().c_str(), 1);
        exchange = std::make_unique<StandInExchange>(localhostCert().cert, localhostCert().key);
        pointSettingsAt(*exchange);
    }
    void TearDown() override {
        exchange.reset();
        ::unsetenv("QUORCORE_BINANCE_REST_HOST");
        ::unsetenv("QUORCORE_BINANCE_STREAM_HOST");
    }
    static void pointSettingsAt(const StandInExchange& ex) {
        ::setenv("QUORCORE_BINANCE_REST_HOST", ex.host_port().c_str(), 1);
        ::setenv("QUORCORE_BINANCE_STREAM_HOST", ex.host_port().c_str(), 1);
    }
    std::unique_ptr<StandInExchange> exchange;
};
