#include "frontdoor/quorvex.h"

#include <malloc.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/load_order.h"
#include "exchange/trade_handler.h"
#include "frontdoor/command_road.h"
#include "frontdoor/dispatcher.h"
#include "frontdoor/folder_hold.h"
#include "storage/catalog.h"
#include "storage/index_build.h"
#include "storage/memory_store.h"
#include "storage/my_utility.h"
#include "storage/schema_change.h"
#include "storage/vacuum.h"
#include "tick/frame_processor.h"
#include "tick/indicators.h"
#include "tick/net_feed.h"
#include "tick/plugin_folders.h"
#include "tick/port_readiness.h"
#include "tick/signal_forwarder.h"
#include "tick/signal_server.h"
#include "tick/strategies.h"

std::vector<std::jthread> Quorvex::worker_threads QUORCORE_LOAD_B(12);

namespace {

bool threadsStarted = false;

// The most init waits for the fixed ports to settle: binding takes microseconds, but the
// threads that bind may have to wait for a processor on a loaded machine.
constexpr auto kPortsWait = std::chrono::seconds(5);
constexpr int kLargeBlock = 1 << 20;

// Appends the long-running threads, ids 0 to 4, each started with its stop token and id.
void startWorkerThreads() {
    using Body = void (*)(std::stop_token, int);
    constexpr Body bodies[] = {NetFeed::run_receiver, NetFeed::run_packet_parser, NetFeed::run_strategy_parser,
                               init_web_sockets, tradeHandler::run_trade_handler};
    for (int id = 0; id < static_cast<int>(std::size(bodies)); ++id) Quorvex::worker_threads.emplace_back(bodies[id], id);
}

}  // namespace

void Quorvex::init() {
    // Before anything is read or written: another process's files are not this one's to load.
    if (const std::optional<std::string> refusal = FolderHold::holdWorkingFolder()) throw std::runtime_error(*refusal);
    if (threadsStarted) return;
    // Blocks of a megabyte or more (an exchange message as large as a peer may send) are mapped
    // on their own and unmapped when freed: glibc would otherwise raise its thresholds after
    // the first and keep such a block at the top of a thread's heap, where trimming never
    // reaches. Fixed values also keep the heap's top trimmed past 2 MiB, not 2 x that block.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlock);
    // What a killed statement left: the temporaries of its whole-file replaces (before the
    // plug-in scans, which must not list a copy's), and the folder of a dropped database.
    for (const std::string& folder : {dbDirectoryPath, std::string("./keys"), std::string("./fastindicator"),
                                      std::string("./faststrategy")})
        FileIo::removeLeftoverTemporaries(folder);
    CommandRunner::removeDroppedDatabaseFolders();
    initialDatabseLoad();
    HFT::InitalStorage::initialIndicatorLoad();
    HFT::InitalStorage::initialStrategyLoad();
    // The build reads positions that the vacuum moves.
    runVacuum();
    initializePrimaryIndexBtrees("abcd", true);
    startWorkerThreads();
    // A caller may send to 9090 and connect to 6969 as soon as init returns; a port that
    // failed has printed its line by then.
    PortReadiness::wait_settled(PortReadiness::kHolders, kPortsWait);
    CommandRunner::startMemoryScheduler();
    threadsStarted = true;
    IndicatorHandler::registerAllIndicators(IndicatorHandler::indicatorRegistry);
    StrategyHandler::registerAllStrategy(StrategyHandler::strategyRegistry);
}

std::string Quorvex::execute(const std::string& sql) {
    CommandRoad::Outcome outcome = CommandRoad::run(sql);
    switch (outcome.end) {
        case CommandRoad::End::answered: break;
        case CommandRoad::End::refused: return errorObjectText(outcome.text);
        case CommandRoad::End::failed:
            std::cerr << "Error: " << outcome.text << '\n' << std::flush;
            return "Error\n";
    }
    return std::move(outcome.text);
}
