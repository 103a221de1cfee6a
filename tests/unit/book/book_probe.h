/*
 * Recorder turns each book callback into a short line of text, so tests can compare event
 * sequences as plain strings. check_invariants walks both sides of the book, following each
 * level's doubly linked list of order ids through order_index. It compares the count and the total
 * quantity with those stored on the level. Finally it checks that the orders it reached match both
 * the index size and the pool slots in use.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "book/order_book.h"

// Test helpers for order books: a listener that writes every event down as text, and a
// check of the book's structural invariants.
namespace book_probe {

// Formats, for example, a best bid of 5 at 100 and a best ask of 3 at 101 as "bbo 100x5 / 101x3".
inline std::string text(const Book::BBO& b) {
    return "bbo " + std::to_string(b.best_bid) + "x" + std::to_string(b.bid_quantity) + " / " +
           std::to_string(b.best_ask) + "x" + std::to_string(b.ask_quantity);
}

class Recorder : public Book::OrderBookCallbacks {
public:
    void on_trade(const Book::Trade& t) override {
        events.push_back("trade " + std::to_string(t.id) + " maker " + std::to_string(t.maker_order_id) +
                         " taker " + std::to_string(t.taker_order_id) + " " + std::to_string(t.quantity) + "@" +
                         std::to_string(t.price));
    }
    void on_bbo_update(const Book::BBO& b) override { events.push_back(text(b)); }
    void on_order_added(const Book::Order& o) override { events.push_back("added " + std::to_string(o.id)); }
    void on_order_cancelled(const Book::Order& o) override {
        events.push_back("cancelled " + std::to_string(o.id));
    }
    void on_order_filled(const Book::Order& o) override { events.push_back("filled " + std::to_string(o.id)); }

    std::vector<std::string> events;
};

template <typename SideMap>
void check_side(const Book::OrderBook& book, const SideMap& side, Book::Side which, std::size_t& resting) {
    for (const auto& [price, level] : side) {
        EXPECT_EQ(level.price, price);
        EXPECT_GT(level.order_count, 0) << "an empty level stays on its side at " << price;
        std::int64_t total = 0;
        std::int32_t count = 0;
        std::uint64_t prev = 0;
        // An id of 0 ends the list. The count bound stops a walk caught in a cycle once it passes
        // order_count, after which the count check below fails.
        for (std::uint64_t id = level.head_id; id != 0 && count <= level.order_count;) {
            const Book::Order* found = book.order_index.find(id);
            if (!found) {
                ADD_FAILURE() << "order " << id << " in level " << price << " is not in the index";
                return;
            }
            const Book::Order& o = *found;
            EXPECT_EQ(o.price, price);
            EXPECT_EQ(o.side, which);
            // Each order's prev_id must be the id visited just before it, or 0 for the head, so
            // the backward links agree with the forward ones.
            EXPECT_EQ(o.prev_id, prev);
            EXPECT_GT(o.remaining, 0);
            total += o.remaining;
            ++count;
            prev = id;
            id = o.next_id;
        }
        // After the walk, prev is the last order reached, which must be the level's tail.
        EXPECT_EQ(level.tail_id, prev);
        EXPECT_EQ(level.order_count, count) << "at " << price;
        EXPECT_EQ(level.total_quantity, total) << "at " << price;
        resting += static_cast<std::size_t>(count);
    }
}

// Levels agree with their order lists, every indexed order rests in a level, and the slots
// in use are exactly the indexed orders.
inline void check_invariants(const Book::OrderBook& book) {
    std::size_t resting = 0;
    check_side(book, book.bids, Book::Side::Buy, resting);
    check_side(book, book.asks, Book::Side::Sell, resting);
    EXPECT_EQ(resting, book.order_index.size());
    // Pool slots not on the free list must equal the indexed orders, so a leaked slot or a slot
    // freed twice shows up here.
    EXPECT_EQ(Book::ORDER_POOL_SIZE - book.free_slots.count(), book.order_index.size());
}

}  // namespace book_probe
