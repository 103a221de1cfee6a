#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/file_io.h"

// What the engine remembers of a file from one statement to the next, trusted again only while
// a stat shows the file it was remembered from. Only this engine writes its files, and every
// whole-file save renames a new file over the path (a new inode), but anything may change them
// from outside between two statements: the stat is the one check that every use pays.

// What "the file it was remembered from" means.
enum class StatRule {
    // The path leads to the same file, opened by the same rules (device, inode, mode, owner).
    // For what reads the file afresh through an open descriptor: while it is held open its inode
    // cannot be given to another file, so a file removed, renamed over or replaced from outside
    // never passes for it.
    sameFile,
    // The same file with the same size and times. For a copy of what the file held: an edit
    // from outside changes its size or times. A stat taken within the coarse clock's present
    // tick vouches for nothing, since another change within that tick could leave the same
    // identity (TakenStat).
    unchanged,
};

// A stat for the unchanged rule, with whether it was settled. FileIdentity::settled answers for
// the moment it is asked, so it must be asked before the file is read: a change after that
// moment is stamped later than the stat's change time, and so shows in a later stat.
struct TakenStat {
    FileIdentity identity;
    bool settled = false;

    // Asks clock now; call it after the stat and before the read.
    template <class Clock = CoarseClock>
    static TakenStat beforeRead(const FileIdentity& identity, const Clock& clock = {}) {
        return TakenStat{identity, identity.settled(clock)};
    }
};

// One remembered value and the stat that vouches for it. No lock: the holder guards it.
template <StatRule rule, class Value>
class StatSlot {
public:
    // Whether now, a fresh stat of the file's path, shows the file the value was vouched for by.
    bool holds(const FileIdentity& now) const {
        if (!vouched_) return false;
        if constexpr (rule == StatRule::sameFile) return identity_.sameFile(now);
        else return identity_ == now;
    }

    // The value stands for the file of identity, as long as that file is held open.
    void vouch(const FileIdentity& identity)
        requires(rule == StatRule::sameFile)
    {
        identity_ = identity;
        vouched_ = true;
    }

    // The value stands for the file of stat, taken before the value was read from it; a stat
    // that was not settled vouches for nothing. Whether it vouched.
    bool vouch(const TakenStat& stat)
        requires(rule == StatRule::unchanged)
    {
        vouched_ = stat.settled;
        identity_ = stat.identity;
        return vouched_;
    }

    // The value is kept, but the next use asks the file again.
    void doubt() { vouched_ = false; }

    Value value{};

private:
    FileIdentity identity_{};
    bool vouched_ = false;
};

// Slots by path (or another key a holder makes of its files), at most bound of them: the files
// are few, and the bound keeps what long-gone files held from piling up. No lock: the holder
// guards it.
template <StatRule rule, class Value>
class StatCache {
public:
    using Slot = StatSlot<rule, Value>;

    explicit StatCache(std::size_t bound) : bound_(bound) {}

    // The value remembered under key while now shows its file; nullptr otherwise.
    Value* find(std::string_view key, const FileIdentity& now) {
        const auto entry = slots_.find(key);
        return entry != slots_.end() && entry->second.holds(now) ? &entry->second.value : nullptr;
    }

    // The slot of key, made unvouched on first use; at the bound everything remembered is let
    // go first. The reference holds until the slot is let go: forget, forgetPrefixed, or the
    // clearing at the bound when a new key arrives.
    Slot& slot(std::string_view key) {
        const auto entry = slots_.find(key);
        if (entry != slots_.end()) return entry->second;
        if (slots_.size() >= bound_) slots_.clear();
        return slots_.try_emplace(std::string(key)).first->second;
    }

    // Remembers value under key as read from the file held open.
    void remember(std::string_view key, const FileIdentity& identity, Value value)
        requires(rule == StatRule::sameFile)
    {
        Slot& kept = slot(key);
        kept.value = std::move(value);
        kept.vouch(identity);
    }

    // Remembers value under key as read after stat; what cannot be vouched for is not kept at
    // all, so that key is asked again.
    void remember(std::string_view key, const TakenStat& stat, Value value)
        requires(rule == StatRule::unchanged)
    {
        if (!stat.settled) return forget(key);
        Slot& kept = slot(key);
        kept.value = std::move(value);
        kept.vouch(stat);
    }

    void forget(std::string_view key) {
        const auto entry = slots_.find(key);
        if (entry != slots_.end()) slots_.erase(entry);
    }

    // Lets go of every slot whose key begins with prefix ("" lets go of all).
    void forgetPrefixed(std::string_view prefix) {
        std::erase_if(slots_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }

    std::size_t size() const { return slots_.size(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> slots_;
    std::size_t bound_;
};
