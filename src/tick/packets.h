#pragma once

#include <cstdint>
#include <type_traits>

namespace HFTStorage {

// One tick frame on its way to the packet parser, bytes exactly as received (big-endian
// words, word 0 the symbol id). Left uninitialised when made: a ring slot costs nothing at
// load and every push overwrites the whole record.
struct Packet {
    std::int64_t words[128];  // room for 1,024 bytes
    std::int64_t length;      // frame length in bytes
};

}  // namespace HFTStorage

// One strategy's outcome for one accepted frame.
struct StrategySignal {
    bool signal = false;  // true: the strategy fired
    std::int64_t symbol;  // HFT symbol id, 0 to 99
    std::int64_t strategySlot;  // index in the table's strategy entries
};

static_assert(std::is_trivially_copyable_v<HFTStorage::Packet> && sizeof(HFTStorage::Packet) == 1032);
static_assert(std::is_trivially_copyable_v<StrategySignal>);
