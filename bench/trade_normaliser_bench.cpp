// Exchange messages per second from the stream text to frames in the packet parser's ring, no
// network: each message is copied into a record as a stream task does, pushed through the
// guarded side of tradePackets::tradePacketsQueue, taken by the normaliser, read and written
// as a frame into HFTStorage::PacketParseQueue, and taken out again (one thread, so the work
// alone is measured, not the hand-offs between processors). The reference does the same the
// textbook way in the same run: a JSON document per message, std::stod, the frame's bytes in a
// std::vector, a std::deque under a mutex for each ring. Aim: at least 1 million trade
// messages a second. The summary gives the time of one batch of 1,024 messages.
//
// The read alone, message text to frame, beside the library's tree-less reader (nlohmann's SAX
// parser with a depth-limiting handler, bench/exchange_sax.h) doing the same work, with the
// allocations each makes per message.
#include <benchmark/benchmark.h>
#include <endian.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_allocations.h"
#include "bench_ratio.h"
#include "exchange/trade_handler.h"
#include "exchange_sax.h"
#include "tick/rings.h"

namespace {

// Each benchmark iteration runs this many messages, and every messages/s and allocs/message figure
// divides by iterations times this count.
constexpr int kMessages = 1024;

// Trade texts that differ by index. For i = 1, p is "43001.11000000", q is "0.0010100" and m is
// true; even i give false.
std::vector<std::string> makeTrades() {
    std::vector<std::string> out;
    for (int i = 0; i < kMessages; ++i)
        out.push_back("{\"e\":\"trade\",\"E\":" + std::to_string(1672515782136 + i) + ",\"s\":\"BTCUSDT\",\"t\":" +
                      std::to_string(3000000000 + i) + ",\"p\":\"" + std::to_string(43000 + i % 97) + "." +
                      std::to_string(10 + i % 89) + "000000\",\"q\":\"0.00" + std::to_string(100 + i % 900) +
                      "00\",\"T\":" + std::to_string(1672515782134 + i) + ",\"m\":" + (i % 2 ? "true" : "false") +
                      ",\"M\":true}");
    return out;
}

// Kline texts with a nested "k" object whose open time t moves 60,000 per message. The price
// prefix is shared by o, c, h and l, so i = 0 gives o "43000.10000000" and l "43000.01000000".
std::vector<std::string> makeKlines() {
    std::vector<std::string> out;
    for (int i = 0; i < kMessages; ++i) {
        const std::string p = std::to_string(43000 + i % 97) + ".";
        out.push_back("{\"e\":\"kline\",\"E\":1672515782136,\"s\":\"BTCUSDT\",\"k\":{\"t\":" +
                      std::to_string(1672515780000 + 60000LL * i) + ",\"T\":1672515839999,\"s\":\"BTCUSDT\",\"i\":\"1m\","
                      "\"f\":100,\"L\":200,\"o\":\"" + p + "10000000\",\"c\":\"" + p + "20000000\",\"h\":\"" + p +
                      "90000000\",\"l\":\"" + p + "01000000\",\"v\":\"12.34500000\",\"n\":100,\"x\":true,\"q\":\"530834.1"
                      "2000000\",\"V\":\"6.10000000\",\"Q\":\"262300.00000000\",\"B\":\"0\"}}");
    }
    return out;
}

// Both lists are function statics, so the first call builds trades and klines together. Kind 1
// picks trades and any other kind picks klines.
const std::vector<std::string>& messages(int kind) {
    static const std::vector<std::string> trades = makeTrades();
    static const std::vector<std::string> klines = makeKlines();
    return kind == 1 ? trades : klines;
}

// Everything a stream task would set except the payload. symbolIndex 3 is the slot that readSax
// passes literally and that reference writes as its first word.
tradePackets::webSocketDataPacket templateRecord(int kind) {
    tradePackets::webSocketDataPacket r;
    r.exchange = 1;
    r.symbol = "BTCUSDT";
    std::memcpy(r.bookSymbol, "BTCUSDT", 7);
    r.kind = kind;
    r.symbolIndex = 3;
    return r;
}

// The record is copied from the template for every message, so the copy of the payload text is
// part of the measured work.
void ours(benchmark::State& state, int kind) {
    const tradePackets::webSocketDataPacket templ = templateRecord(kind);
    tradePackets::webSocketDataPacket taken;
    HFTStorage::Packet frame;
    std::int64_t frames = 0;
    for (auto _ : state) {
        for (const std::string& text : messages(kind)) {
            tradePackets::webSocketDataPacket record = templ;
            record.payload = text;
            try_push_guarded(tradePackets::tradePacketsQueue, tradePackets::tradePacketsProducers, record);
            tradePackets::tradePacketsQueue.try_pop(taken);
            tradeHandler::handle_trade_packet(taken);
            // Each message should leave exactly one frame in the ring. Popping it straight away
            // keeps the ring from filling over many iterations.
            frames += HFTStorage::PacketParseQueue.try_pop(frame, HFTStorage::copy_frame);
        }
    }
    // A message that the normaliser dropped shows up as a short count here instead of as a faster
    // time.
    if (frames != static_cast<std::int64_t>(state.iterations()) * kMessages) state.SkipWithError("a frame is missing");
    // kIsRate divides by the elapsed time, so 3 iterations of 1,024 messages over 1 ms report
    // 3,072,000 messages/s.
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
}

// Most significant byte first, so 3 becomes seven zero bytes followed by 0x03.
void putWord(std::vector<unsigned char>& out, std::int64_t v) {
    for (int b = 7; b >= 0; --b) out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * b)));
}

// Parses through a double and truncates after scaling by 10^8, so "0.0010000" gives about 100,000.
std::int64_t textbookDecimal(const nlohmann::json& j, const char* key) {
    return static_cast<std::int64_t>(std::stod(j.at(key).get<std::string>()) * 1e8);
}

// Each hand-off takes its own lock on push and again on pop, copying the cost of a guarded queue
// with one thread on both ends.
void reference(benchmark::State& state, int kind) {
    std::mutex in_lock, out_lock;
    std::deque<std::string> in;
    std::deque<std::vector<unsigned char>> out;
    std::int64_t frames = 0;
    for (auto _ : state) {
        for (const std::string& text : messages(kind)) {
            {
                std::lock_guard lock(in_lock);
                in.push_back(text);
            }
            std::string taken;
            {
                std::lock_guard lock(in_lock);
                taken = std::move(in.front());
                in.pop_front();
            }
            const nlohmann::json j = nlohmann::json::parse(taken);
            std::vector<unsigned char> frame;
            // A trade frame is word 3 plus six fields, 56 bytes. A kline frame is word 3 plus t
            // and eight decimals, 80 bytes.
            putWord(frame, 3);
            if (kind == 1) {
                putWord(frame, j.at("E").get<std::int64_t>());
                putWord(frame, j.at("t").get<std::int64_t>());
                putWord(frame, textbookDecimal(j, "p"));
                putWord(frame, textbookDecimal(j, "q"));
                putWord(frame, j.at("T").get<std::int64_t>());
                putWord(frame, j.at("m").get<bool>() ? 1 : 0);
            } else {
                const nlohmann::json& k = j.at("k");
                putWord(frame, k.at("t").get<std::int64_t>());
                for (const char* key : {"o", "h", "l", "c", "v", "q", "V", "Q"}) putWord(frame, textbookDecimal(k, key));
            }
            {
                std::lock_guard lock(out_lock);
                out.push_back(std::move(frame));
            }
            std::lock_guard lock(out_lock);
            // Counting non-empty frames and passing the count to DoNotOptimize keeps the parse and
            // frame building from being dropped as unused.
            frames += static_cast<std::int64_t>(out.front().size() / 8 > 0);
            out.pop_front();
        }
    }
    benchmark::DoNotOptimize(frames);
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
}

// Words are stored big-endian so that readSax's memcmp against the normaliser's frame compares the
// same bytes.
void put(HFTStorage::Packet& frame, int word, std::int64_t value) {
    frame.words[word] = static_cast<std::int64_t>(htobe64(static_cast<std::uint64_t>(value)));
}

// The normaliser's conversions on what the library hands over.
std::int64_t saxInteger(const ExchangeSax::Member& m) {
    // The reader may report a number as signed or unsigned. An unsigned value above INT64_MAX
    // throws, and the throw becomes a false return from frame.
    if (m.kind != ExchangeSax::Kind::number || (!m.is_signed && !m.is_unsigned)) throw std::invalid_argument("not an integer");
    if (m.is_signed) return m.i;
    if (m.u > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("out of range");
    return static_cast<std::int64_t>(m.u);
}

// Only string members are accepted, since the exchange sends prices and quantities as quoted
// decimals. The scaling is left to the normaliser's own scaled_decimal.
std::int64_t saxDecimal(const ExchangeSax::Member& m) {
    if (m.kind != ExchangeSax::Kind::string) throw std::invalid_argument("not a string");
    return tradeHandler::scaled_decimal(m.text);
}

// Positions in these arrays are the member indexes used below, so v[5] of a trade is "m" and v[0]
// of a kline is its open time "t".
constexpr std::string_view kTradeNames[] = {"E", "t", "p", "q", "T", "m"};
constexpr std::string_view kKlineNames[] = {"t", "o", "h", "l", "c", "v", "q", "V", "Q"};

// One message into its frame through the library's reader, as handle_trade_packet does it.
struct SaxNormaliser {
    ExchangeSax::Members<6> trade{kTradeNames};
    // Kline members are read from inside the nested "k" object, not from the top level.
    ExchangeSax::Members<9> kline{kKlineNames, "k"};

    // All conversions run before the first put, so a throw or a non-boolean m leaves the frame
    // untouched and returns false.
    bool frame(int kind, std::string_view text, std::int64_t slot, HFTStorage::Packet& frame) {
        try {
            if (kind == 1) {
                if (!trade.read(text)) return false;
                const auto& v = trade.members;
                const std::int64_t words[] = {saxInteger(v[0]), saxInteger(v[1]), saxDecimal(v[2]), saxDecimal(v[3]),
                                              saxInteger(v[4])};
                if (v[5].kind != ExchangeSax::Kind::boolean_true && v[5].kind != ExchangeSax::Kind::boolean_false)
                    return false;
                put(frame, 0, slot);
                for (int i = 0; i < 5; ++i) put(frame, 1 + i, words[i]);
                put(frame, 6, v[5].kind == ExchangeSax::Kind::boolean_true ? 1 : 0);
                // Length is in bytes: seven 8-byte words.
                frame.length = 56;
            } else {
                if (!kline.read(text)) return false;
                const auto& v = kline.members;
                std::int64_t words[9];
                words[0] = saxInteger(v[0]);
                for (int i = 1; i < 9; ++i) words[i] = saxDecimal(v[i]);
                put(frame, 0, slot);
                for (int i = 0; i < 9; ++i) put(frame, 1 + i, words[i]);
                frame.length = 80;
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// Built outside the timed loop. readOurs reuses these records on every iteration, so no
// per-message copy is measured there.
std::vector<tradePackets::webSocketDataPacket> records(int kind) {
    std::vector<tradePackets::webSocketDataPacket> out;
    for (const std::string& text : messages(kind)) {
        out.push_back(templateRecord(kind));
        out.back().payload = text;
    }
    return out;
}

// Divides the allocation counter's growth by the messages handled. For example, 2,048 allocations
// over 2 iterations of 1,024 messages is 1 per message.
void allocationsPerMessage(benchmark::State& state, std::uint64_t since) {
    state.counters["allocs/message"] =
        static_cast<double>(allocations.load() - since) / (static_cast<double>(state.iterations()) * kMessages);
}

// The normaliser's read of each message into a frame, the frame taken out of the ring again.
void readOurs(benchmark::State& state, int kind) {
    std::vector<tradePackets::webSocketDataPacket> in = records(kind);
    HFTStorage::Packet frame;
    std::int64_t frames = 0;
    const std::uint64_t before = allocations.load();
    for (auto _ : state)
        for (tradePackets::webSocketDataPacket& record : in) {
            // The record goes to the normaliser directly, skipping the tradePacketsQueue hand-off
            // that ours measures.
            tradeHandler::handle_trade_packet(record);
            frames += HFTStorage::PacketParseQueue.try_pop(frame, HFTStorage::copy_frame);
        }
    allocationsPerMessage(state, before);
    if (frames != static_cast<std::int64_t>(state.iterations()) * kMessages) state.SkipWithError("a frame is missing");
}

// The same through the library's SAX reader; its frames are checked against the normaliser's.
void readSax(benchmark::State& state, int kind) {
    SaxNormaliser sax;
    HFTStorage::Packet frame, taken, expected;
    // Before timing, every message's library frame must match the normaliser's in length and in
    // its first length bytes. Otherwise the case stops with an error.
    for (tradePackets::webSocketDataPacket& record : records(kind)) {
        tradeHandler::handle_trade_packet(record);
        // Popping the expected frame also leaves the ring empty before the timed loop starts.
        HFTStorage::PacketParseQueue.try_pop(expected, HFTStorage::copy_frame);
        if (!sax.frame(kind, record.payload, record.symbolIndex, frame) || frame.length != expected.length ||
            std::memcmp(frame.words, expected.words, static_cast<std::size_t>(frame.length)) != 0) {
            state.SkipWithError("the library's frame differs");
            return;
        }
    }
    std::int64_t frames = 0;
    const std::uint64_t before = allocations.load();
    for (auto _ : state)
        for (const std::string& text : messages(kind)) {
            // Slot 3 matches templateRecord's symbolIndex, so timed frames equal the ones checked
            // above.
            if (sax.frame(kind, text, 3, frame)) HFTStorage::push_packet(frame);
            frames += HFTStorage::PacketParseQueue.try_pop(taken, HFTStorage::copy_frame);
        }
    allocationsPerMessage(state, before);
    if (frames != static_cast<std::int64_t>(state.iterations()) * kMessages) state.SkipWithError("a frame is missing");
}

}  // namespace

// Kind 1 selects the trade texts and kind 2 the kline texts. The reported time covers one batch of
// 1,024 messages.
BENCHMARK_CAPTURE(readOurs, trade, 1)->Name("trade_read_x1024/quorcore")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(readSax, trade, 1)->Name("trade_read_x1024/nlohmann_sax")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(readOurs, kline, 2)->Name("kline_read_x1024/quorcore")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(readSax, kline, 2)->Name("kline_read_x1024/nlohmann_sax")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(ours, trade, 1)->Name("trade_messages_x1024/quorcore")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(reference, trade, 1)->Name("trade_messages_x1024/json_stod_deque")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(ours, kline, 2)->Name("kline_messages_x1024/quorcore")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(reference, kline, 2)->Name("kline_messages_x1024/json_stod_deque")->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    pinToCpu(2);
    return runWithRatios(argc, argv);
}
