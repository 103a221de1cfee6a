#include "storage/statistics.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/text_format.h"
#include "storage/catalog.h"
#include "storage/index_registry.h"
#include "storage/my_utility.h"
#include "storage/where_eval.h"

namespace {

// A sum of 64-bit keys can pass the 64-bit range; 128 bits hold the sum of any 2^63 keys.
using Sum = __int128;

std::string decimalText(Sum value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        const int digit = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
        value /= 10;
    }
    return negative ? "-" + digits : digits;
}

struct Fold {
    std::int64_t count = 0;
    Sum sum = 0;
    long maximum = std::numeric_limits<long>::min();
    long minimum = std::numeric_limits<long>::max();
};

// Folds every key of tree that the condition (null: none) lets through. With a condition, one
// row is reused for every key: it holds only the column, whose value each key overwrites.
// Without one, keys ascend along the chain, so a leaf's ends are its extremes and its size its
// count; only a mean needs every key, and max or min of an integer tree (onlyEnds) only the
// tree's two end leaves (a string tree's only to tell empty from not).
template <typename K>
Fold foldTree(const BPlusTree<K, IndexNode>& tree, const std::string& column, const Expression* condition,
              bool needSum, bool onlyEnds) {
    constexpr bool integer = std::is_same_v<K, long>;
    Fold fold;
    if (condition == nullptr && onlyEnds) {
        // Beside the extremes only whether there is a key at all matters.
        K smallest{}, largest{};
        if (!tree.end_keys(smallest, largest)) return fold;
        fold.count = 1;
        if constexpr (integer) {
            fold.minimum = smallest;
            fold.maximum = largest;
        }
        return fold;
    }
    if (condition == nullptr) {
        tree.walk_leaf_chain([&](const std::vector<K>& keys, const std::vector<IndexNode>&) {
            if (keys.empty()) return;
            fold.count += static_cast<std::int64_t>(keys.size());
            if constexpr (integer) {
                fold.minimum = std::min(fold.minimum, keys.front());
                fold.maximum = std::max(fold.maximum, keys.back());
                if (needSum)
                    for (long key : keys) fold.sum += key;
            }
        });
        return fold;
    }
    Row row;
    Value& cell = row[column];
    tree.walk_leaf_chain([&](const std::vector<K>& keys, const std::vector<IndexNode>&) {
        for (const K& key : keys) {
            if constexpr (integer)
                cell = static_cast<int64_t>(key);
            else
                cell = key;
            if (!AstParser::evaluateExpression(condition, row)) continue;
            ++fold.count;
            if constexpr (integer) {
                fold.sum += key;
                if (key > fold.maximum) fold.maximum = key;
                if (key < fold.minimum) fold.minimum = key;
            }
        }
    });
    return fold;
}

std::string integerResult(const Fold& fold, const std::string& function, const std::string& column) {
    if (fold.count == 0) return "No data found in column '" + column + "'";
    if (function == "mean")
        return formatText("MEAN({}) = {}  [count={}, sum={}]", column,
                          static_cast<double>(fold.sum) / static_cast<double>(fold.count), fold.count,
                          decimalText(fold.sum));
    if (function == "max") return formatText("MAX({}) = {}", column, fold.maximum);
    if (function == "min") return formatText("MIN({}) = {}", column, fold.minimum);
    if (function == "count") return formatText("COUNT({}) = {}", column, fold.count);
    return "";
}

std::string stringResult(const Fold& fold, const std::string& function, const std::string& column) {
    if (fold.count == 0) return "No data found in column '" + column + "' for given query";
    if (function == "mean") throw std::runtime_error("MEAN is not supported on string columns");
    if (function == "max") throw std::runtime_error("MAX is not supported on string columns");
    if (function == "min") throw std::runtime_error("MIN is not supported on string columns");
    if (function == "count") return formatText("COUNT({}) = {}", column, fold.count);
    return "";
}

}  // namespace

namespace PagerHandler {

std::string ExecStatStat(const StatisticsStatement& statement) {
    const std::string& table = statement.tableName;
    const std::string& column = statement.columnName;
    findStatementSchema(table);
    const IndexEntry* entry = findColumnIndex(currentDatabase, table, column);
    if (entry == nullptr)
        throw std::runtime_error("No index found for column '" + column + "' in table '" + table +
                                 "'. Column must have a PRIMARY KEY or UNIQUE index.");
    const Expression* condition = statement.where != nullptr ? statement.where->condition : nullptr;
    return std::visit(
        [&](const auto& tree) -> std::string {
            if (!tree) throw std::runtime_error("B-tree is null for column '" + column + "'");
            const std::string& function = statement.function;
            const Fold fold = foldTree(*tree, column, condition, function == "mean", function == "max" || function == "min");
            using Tree = std::decay_t<decltype(*tree)>;
            if constexpr (std::is_same_v<Tree, LongIndexTree>)
                return integerResult(fold, statement.function, column);
            else
                return stringResult(fold, statement.function, column);
        },
        entry->first);
}

}  // namespace PagerHandler
