#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace HFTStorage {

// One tick frame on its way to the packet parser, bytes exactly as received (big-endian
// words, word 0 the symbol id). Left uninitialised when made: a ring slot costs nothing at
// load and every push overwrites the whole record.
struct Packet {
    std::int64_t words[128];  // room for 1,024 bytes
    std::int64_t length;      // frame length in bytes
};

// Copies a frame's length and its bytes, no more (a length outside 0..1024 copies no bytes):
// the ring's copy of a 24-byte frame need not move a whole 1,032-byte record.
inline void copy_frame(Packet& to, const Packet& from) {
    to.length = from.length;
    if (from.length > 0 && from.length <= static_cast<std::int64_t>(sizeof(from.words)))
        std::memcpy(to.words, from.words, static_cast<std::size_t>(from.length));
}

}  // namespace HFTStorage

// One strategy's outcome for one accepted frame.
struct StrategySignal {
    bool signal = false;  // true: the strategy fired
    std::int64_t symbol;  // HFT symbol id, 0 to 99
    std::int64_t strategySlot;  // index in the table's strategy entries
};

static_assert(std::is_trivially_copyable_v<HFTStorage::Packet> && sizeof(HFTStorage::Packet) == 1032);
static_assert(std::is_trivially_copyable_v<StrategySignal>);
