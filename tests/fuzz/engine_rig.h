#pragma once

#include <string>

#include "base/thread_pool.h"
#include "language/lexer.h"
#include "language/parser.h"
#include "scratch_dir.h"
#include "tick/indicators.h"
#include "tick/plugin_folders.h"
#include "tick/strategies.h"

// The engine as the statement targets drive it, without init(): once before the first input,
// the scratch folder is entered, the pool's workers are stopped (a subscription task that ran
// would connect to the exchange; one posted after join() never runs), and the built-in
// indicator and strategies are registered and listed as if their sources were in the plug-in
// folders at start-up.
inline void startWithoutInit() {
    enterScratchDir();
    HFTStorage::pool.join();
    IndicatorHandler::registerAllIndicators(IndicatorHandler::indicatorRegistry);
    StrategyHandler::registerAllStrategy(StrategyHandler::strategyRegistry);
    HFT::InitalStorage::Indicators["sma"] = {"/plugins/sma.cpp", 0};
    for (const char* name : {"basic", "again"}) HFT::InitalStorage::Strategy[name] = {std::string("/plugins/") + name + ".hpp", 0};
}

// One command text as Quorvex::execute runs it, without the journal: the result text, or the
// exception that execute would turn into "Error\n".
inline std::string runCommand(const std::string& text) {
    Lexer lexer(text);
    Parser parser(lexer.tokenize());
    parser.ensureCurrentDbFile("db/current_db.meta");
    return parser.parse();
}
