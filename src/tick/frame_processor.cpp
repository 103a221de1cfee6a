#include "tick/frame_processor.h"

#include <endian.h>

#include <cstdio>
#include <exception>

#include "base/thread_pinning.h"
#include "tick/batch_writer.h"
#include "tick/rings.h"
#include "tick/symbol_slots.h"

namespace NetFeed {

constinit std::atomic<std::int64_t> count{0};

namespace {

std::int64_t word(const HFTStorage::Packet& packet, std::int64_t i) {
    return static_cast<std::int64_t>(be64toh(static_cast<std::uint64_t>(packet.words[i])));
}

// No table takes more than 1 + 16 + 4 words.
constexpr long kLongestFrame = 8 * (1 + HFT::kMaxColumns + HFT::kTopWords);

}  // namespace

void process_packet(const HFTStorage::Packet& packet, long length, std::stop_token stop) {
    // Only this thread writes count: a plain increment, atomic only so that a test may read it.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A frame shorter than word 0 has no id to read (the record's bytes are stale).
    if (length < 8 || length > kLongestFrame) return;
    const std::uint64_t id = be64toh(static_cast<std::uint64_t>(packet.words[0]));
    if (id >= HFT::kSymbolSlots) return;
    HFT::TableColumn& slot = HFT::symbolAccessArray[id];
    const HFT::FrameLayout layout = slot.layout();
    if (!layout.used) return;
    if (length != 8 * (1 + layout.columns + HFT::kTopWords * (layout.hasTop ? 1 : 0))) return;

    for (std::int32_t c = 0; c < layout.columns; ++c) slot.columns[c].append(word(packet, 1 + c));
    if (layout.hasTop)
        for (int t = 0; t < HFT::kTopWords; ++t)
            slot.top[t].store(word(packet, 1 + layout.columns + t), std::memory_order_relaxed);

    // The counts are read afresh for every entry: an attach published meanwhile runs at once.
    for (std::int64_t i = 0; i < slot.indicatorCount.load(std::memory_order_acquire); ++i) {
        const FastIndicators::IndicatorEntry& entry = slot.indicators[i];
        entry.run(entry.object);
    }
    for (std::int64_t i = 0; i < slot.strategyCount.load(std::memory_order_acquire); ++i) {
        const FastStrategy::StrategyEntry& entry = slot.strategies[i];
        const StrategySignal signal{entry.get_result(entry.object), static_cast<std::int64_t>(id), i};
        // Given up at stop: the rest of the frame's signals are lost, but the frame was
        // applied, so its record still goes to the file.
        if (!HFTStorage::push_signal(signal, stop)) break;
    }
    BatchWriter::writeHFTDataToIndexFile(static_cast<int>(id), layout);
}

void parse_packets(std::stop_token stop) {
    HFTStorage::Packet packet;
    const BatchWriter::ParserPresence presence;
    while (!stop.stop_requested()) {
        BatchWriter::betweenFrames();
        if (!HFTStorage::PacketParseQueue.try_pop(packet, HFTStorage::copy_frame)) continue;
        try {
            process_packet(packet, static_cast<long>(packet.length), stop);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "packet parser: frame not finished: %s\n", e.what());
        } catch (...) {
            std::fputs("packet parser: frame not finished\n", stderr);
        }
    }
}

void run_packet_parser(std::stop_token stop, int id) {
    pin_thread_to_cpu(id);
    parse_packets(stop);
}

}  // namespace NetFeed
