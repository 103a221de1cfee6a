#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/message_reader.h"

// The library's own tree-less reader for the exchange benches: nlohmann's SAX parser with a
// handler that refuses nesting past ExchangeJson::kMaxDepth and keeps the members a reader
// wants, as the exchange message reader does. A handler is made once and reused, so that only
// what the library itself allocates per message is counted.
namespace ExchangeSax {

using Kind = ExchangeJson::Kind;

// A member as the library hands it over: numbers converted, strings decoded.
struct Member {
    Kind kind = Kind::none;
    bool is_unsigned = false;  // a number the library reads as unsigned (u)
    bool is_signed = false;    // a negative integer (i)
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string text;  // a string's content; its capacity is kept from message to message
};

// The handler's events that every reader here shares: the depth limit and refusals.
class Depth {
public:
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

protected:
    bool open() { return ++depth_ <= ExchangeJson::kMaxDepth; }
    void close() { --depth_; }
    int depth_ = 0;
};

// The members named names[i] of the object at depth 1, or, with parent set, of the object that
// is the top level's member parent (the last of either, as the library keeps). A top level of
// another kind is a refusal.
template <std::size_t N>
class Members : public Depth {
public:
    Members(const std::string_view (&names)[N], std::string_view parent = {}) : names_(names), parent_(parent) {}

    // false: the text is no JSON, nests too deeply or is no object.
    bool read(std::string_view text) {
        depth_ = 0;
        slot_ = -1;
        in_parent_ = false;
        top_object_ = false;
        first_ = true;
        for (Member& m : members) m.kind = Kind::none;
        return nlohmann::json::sax_parse(text.begin(), text.end(), this) && top_object_;
    }

    Member members[N];

    bool null() { return put(Kind::null); }
    bool boolean(bool b) { return put(b ? Kind::boolean_true : Kind::boolean_false); }
    bool number_integer(std::int64_t v) {
        if (Member* m = slot()) {
            m->kind = Kind::number, m->is_signed = true, m->is_unsigned = false, m->i = v;
        }
        return after_value();
    }
    bool number_unsigned(std::uint64_t v) {
        if (Member* m = slot()) {
            m->kind = Kind::number, m->is_signed = false, m->is_unsigned = true, m->u = v;
        }
        return after_value();
    }
    bool number_float(double, const std::string&) {
        if (Member* m = slot()) m->kind = Kind::number, m->is_signed = m->is_unsigned = false;
        return after_value();
    }
    bool string(std::string& s) {
        if (Member* m = slot()) {
            m->kind = Kind::string;
            m->text.assign(s);
        }
        return after_value();
    }
    bool start_object(std::size_t) {
        if (first_) top_object_ = true;
        first_ = false;
        if (Member* m = slot()) m->kind = Kind::object;
        if (!open()) return false;
        if (depth_ == collecting_depth() && !parent_.empty() && in_parent_)
            for (Member& m : members) m.kind = Kind::none;  // a later parent replaces an earlier one
        slot_ = -1;
        return true;
    }
    bool end_object() {
        close();
        if (depth_ == 1) in_parent_ = false;
        return true;
    }
    bool start_array(std::size_t) {
        first_ = false;
        if (Member* m = slot()) m->kind = Kind::array;
        slot_ = -1;
        return open();
    }
    bool end_array() {
        close();
        if (depth_ == 1) in_parent_ = false;
        return true;
    }
    bool key(std::string& k) {
        slot_ = -1;
        if (!parent_.empty() && depth_ == 1) {
            in_parent_ = k == parent_;
            return true;
        }
        if (depth_ != collecting_depth() || (!parent_.empty() && !in_parent_)) return true;
        for (std::size_t n = 0; n < N; ++n)  // byte by byte, as the exchange reader compares
            if (ExchangeJson::same_name(k, false, names_[n])) slot_ = static_cast<int>(n);
        return true;
    }

private:
    int collecting_depth() const { return parent_.empty() ? 1 : 2; }
    Member* slot() { return slot_ < 0 ? nullptr : &members[slot_]; }
    bool after_value() {
        first_ = false;
        slot_ = -1;
        if (depth_ == 1) in_parent_ = false;
        return true;
    }
    bool put(Kind kind) {
        if (Member* m = slot()) m->kind = kind;
        return after_value();
    }

    const std::string_view (&names_)[N];
    std::string_view parent_;
    int slot_ = -1;
    bool in_parent_ = false;
    bool top_object_ = false;
    bool first_ = true;
};

// A depth snapshot's body: lastUpdateId and the first two texts of each level of bids and
// asks, read into vectors kept from body to body. A side that is no array (null aside) or a
// level that is not an array starting with two texts is a refusal.
class Snapshot : public Depth {
public:
    bool read(std::string_view text) {
        depth_ = 0;
        side_ = nullptr;
        entry_ = 0;
        want_id_ = have_id_ = bad_ = false;
        bids.clear();
        asks.clear();
        return nlohmann::json::sax_parse(text.begin(), text.end(), this) && have_id_ && !bad_;
    }

    std::uint64_t last_update_id = 0;
    std::vector<std::pair<double, double>> bids, asks;  // price, quantity

    bool null() { return scalar(true); }
    bool boolean(bool) { return scalar(false); }
    bool number_integer(std::int64_t) { return scalar(false); }
    bool number_unsigned(std::uint64_t v) {
        if (depth_ == 1 && want_id_) last_update_id = v, have_id_ = true;
        return scalar(false);
    }
    bool number_float(double, const std::string&) { return scalar(false); }
    bool string(std::string& s) {
        if (side_ && depth_ == 3 && entry_ < 2) {
            const double v = std::stod(s);
            if (entry_ == 0)
                side_->push_back({v, 0});
            else
                side_->back().second = v;
            ++entry_;
            return true;
        }
        return scalar(false);
    }
    bool start_object(std::size_t) {
        if (side_ && (depth_ <= 2 || (depth_ == 3 && entry_ < 2))) bad_ = true;
        if (depth_ == 3) ++entry_;
        return open();
    }
    bool end_object() {
        close();
        return true;
    }
    bool start_array(std::size_t) {
        if (side_ && depth_ == 2) entry_ = 0;
        if (side_ && depth_ == 3 && entry_++ < 2) bad_ = true;
        return open();
    }
    bool end_array() {
        close();
        if (side_ && depth_ == 2 && entry_ < 2) bad_ = true;
        return true;
    }
    bool key(std::string& k) {
        if (depth_ != 1) return true;
        want_id_ = k == "lastUpdateId";
        side_ = k == "bids" ? &bids : k == "asks" ? &asks : nullptr;
        if (side_) side_->clear();  // the last of a repeated side counts
        return true;
    }

private:
    bool scalar(bool null) {
        if (side_ && ((depth_ == 1 && !null) || depth_ == 2 || (depth_ == 3 && entry_ < 2))) bad_ = true;
        if (depth_ == 3) ++entry_;
        want_id_ = false;
        return true;
    }

    std::vector<std::pair<double, double>>* side_ = nullptr;
    int entry_ = 0;
    bool want_id_ = false;
    bool have_id_ = false;
    bool bad_ = false;
};

}  // namespace ExchangeSax
