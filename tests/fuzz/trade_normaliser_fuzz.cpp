// The trade-packet normaliser: the first byte chooses the record's kind (1 trade, 2 kline,
// anything else is ignored by the normaliser), the rest is the message text. A frame it makes
// must be the 56- or 80-byte frame of that kind, for the record's slot.
#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/trade_handler.h"
#include "exchange/trade_packets.h"
#include "tick/rings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    tradePackets::webSocketDataPacket record;
    record.exchange = 1;
    record.symbol = "BTCUSDT";
    record.kind = data[0] % 4;
    record.symbolIndex = 7;
    record.payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    tradeHandler::handle_trade_packet(record);

    HFTStorage::Packet frame;
    if (HFTStorage::PacketParseQueue.try_pop(frame, HFTStorage::copy_frame)) {
        if (frame.length != (record.kind == 1 ? 56 : record.kind == 2 ? 80 : -1)) std::abort();
        if (be64toh(static_cast<std::uint64_t>(frame.words[0])) != 7) std::abort();
        if (HFTStorage::PacketParseQueue.try_pop(frame, HFTStorage::copy_frame)) std::abort();  // one frame at most
    }
    return 0;
}
