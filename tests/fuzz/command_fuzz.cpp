// The command road without init(): lexer, current-database check, parser and dispatcher, with
// every executor the dispatcher reaches, over a scratch working directory. An input is up to
// 16 command texts separated by NUL bytes, run in order like successive execute() calls on an
// engine that starts empty each time. Nothing here opens a port or starts a thread: a
// subscription statement only queues a task, which is thrown away (engine_rig.h).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "engine_rig.h"
#include "exchange/api_key_store.h"
#include "storage/catalog.h"
#include "storage/index_registry.h"
#include "storage/memory_store.h"
#include "storage/my_utility.h"
#include "support/slots.h"
#include "tick/batch_writer.h"
#include "tick/websocket_handler.h"

namespace {

constexpr int kMaxCommands = 16;

// Statements change a slot only through its layout, its entries, its batch period, its maps
// and its order-book subscription; no frame reaches the rings here.
bool touched(const HFT::TableColumn& slot) {
    return slot.symbol != -1 || slot.columnCount != 0 || slot.hasTop != 0 || slot.layoutVersion != 0 ||
           slot.indicatorCount != 0 || slot.strategyCount != 0 || slot.ticks != -1 || slot.tickCounter != 0 ||
           !(slot.bookSymbol == Book::Symbol{}) || !slot.marketData.books.empty() || !slot.marketData.adapters.empty() ||
           !slot.indicatorSlots.empty() || !slot.strategySlots.empty() || !slot.strategyNames.empty();
}

// Back to the state at load, files included, so that every input runs alone.
void resetEngine() {
    {
        std::lock_guard lock(HFTStorage::pool.queue_mutex);
        HFTStorage::pool.tasks.clear();
    }
    for (int id = 0; id < HFT::kSymbolSlots; ++id) {
        HFT::TableColumn& slot = HFT::symbolAccessArray[id];
        if (!touched(slot)) continue;  // a whole reset of all 100 slots would cost most of the run
        resetSlot(id);
        slot.layoutVersion = 0;
        slot.indicatorSlots.clear();
        slot.strategySlots.clear();
        slot.strategyNames.clear();
        slot.bookSymbol = {};
        slot.marketData.adapters.clear();
        slot.marketData.books.clear();
    }
    {
        std::lock_guard lock(batchWriterFileMapMutex);
        batchWriterFileMap.clear();
    }
    smaPool.count = 0;
    basicPool.count = 0;
    againPool.count = 0;
    globalTableCache.clear();
    globalJsonCache.clear();
    dbBtrees.clear();
    tableLocks.clear();
    currentDatabase.clear();
    memoryStore.clear();
    expiryHeap = {};
    WebSocketHandler::webSocketUrlMap.clear();
    API.clear();
    emptyScratchDir();
}

void execute(const std::string& text) {
    try {
        runCommand(text);
    } catch (const std::exception&) {
        // execute's "Error\n"; anything else escaping is a fault.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startWithoutInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    resetEngine();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < kMaxCommands; ++n) {
        const std::size_t end = input.find('\0');
        execute(std::string(input.substr(0, end)));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return 0;
}
