#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tick/object_pool.h"
#include "tick/symbol_slots.h"

// The registry of one kind of plug-in, indicators or strategies: a lower-case name to the
// factory that builds an attached entry. The kinds differ only in their entry and in what a
// factory is told between the target table and the argument texts (Where: an indicator's
// watched column; nothing for a strategy). Filled on the caller's thread by Quorvex::init,
// read there by the attach statements.
template <typename Entry, typename... Where>
struct PlugInRegistry {
    // Builds an attached entry from (the slot array, ticks, the target table, Where..., the
    // statement's argument texts); throws std::runtime_error on refusal.
    using Factory = std::function<Entry(std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t,
                                        HFT::TableColumn&, Where..., const std::vector<std::string>&)>;
    using Map = std::unordered_map<std::string, Factory>;

    // Stores under name a factory that takes its objects from pool (which must outlive the
    // registry), replacing any factory of that name. T offers setUp(ticks, table, Where...),
    // setArgument, run and get_result.
    template <typename T, std::size_t N>
    static void add(Map& registry, const std::string& name, ObjectPool<T, N>& pool) {
        registry[name] = [&pool, name](std::array<HFT::TableColumn, HFT::kSymbolSlots>&, std::int64_t ticks,
                                       HFT::TableColumn& table, Where... where, const std::vector<std::string>& args) {
            T& object = takeFromPool(pool, name);
            object.setUp(ticks, table, where...);  // taken for good from here on, even if refused below
            object.setArgument(readPositiveArgument(args));
            return Entry{1, &object, &T::run, &T::get_result};
        };
    }
};
