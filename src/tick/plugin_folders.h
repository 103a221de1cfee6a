#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "statements/statements.h"

// The plug-in source folders "./fastindicator" and "./faststrategy" (doc/plugin_folders.md).
// A name can be attached only if a file of that stem was in its folder at start-up. The maps
// are filled by Quorvex::init before the engine's threads start and then only read, on the
// caller's thread.

namespace HFT::InitalStorage {

// File stem (case as on disk) to (absolute path, number of regular files met before it).
using PluginMap = std::unordered_map<std::string, std::pair<std::string, std::int64_t>>;

extern PluginMap Indicators;  // from "./fastindicator"
extern PluginMap Strategy;    // from "./faststrategy"

// Replace the map with the regular files one level inside the folder (symbolic links
// followed; folders, devices, broken links and the temporaries of an interrupted copy
// skipped). False, with the map left empty, when
// the folder is missing or is not a folder. Never throws on what the folder holds.
bool initialIndicatorLoad();
bool initialStrategyLoad();

// The scan behind both, for one folder and its map.
bool scanPluginFolder(const std::string& folder, PluginMap& map);

// LIST STRATEGY's text over a map, in the map's order: one line "indicator <stem> file path is
// <path>" per entry, stem and path in bold green; "" for an empty map.
std::string listingText(const PluginMap& map);

}  // namespace HFT::InitalStorage

namespace IndicatorHandler {

// ADD HFT INDICATOR FROM FILE: copies the regular file at filePath (carriage returns removed)
// to "./fastindicator/<base name>.cpp", replacing such a copy whole or not at all. The map is
// not updated. Throws std::runtime_error "the file {} not exist ", "error while opening the
// file {}  ", "indicator with base name  {}  already exist " or "Failed to save the
// indicator  try again "; a refused copy changes no file. The statement stays its owner's.
void parseIndicators(const AddHftIndicatorStatement& statement);

}  // namespace IndicatorHandler

namespace StrategyHandler {

// ADD STRATEGY FROM FILE: the same into "./faststrategy/<base name>.hpp", with "strategy"
// in place of "indicator" in the texts.
void parseStrategy(const AddHftStrategyStatement& statement);

}  // namespace StrategyHandler
