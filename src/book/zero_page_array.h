#pragma once

#include <cstddef>

// Part of a book's internals (src/book/order_book.h); defined in order_book.cpp.

namespace Book {

// A fixed array of trivial elements in fresh anonymous pages: it reads as zero bytes, and a
// page costs memory only once it is written.
template <typename T>
class ZeroPageArray {
public:
    explicit ZeroPageArray(std::size_t count);
    ~ZeroPageArray();
    ZeroPageArray(const ZeroPageArray&) = delete;
    ZeroPageArray& operator=(const ZeroPageArray&) = delete;

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    std::size_t size() const { return count_; }
    // Back to zero bytes; the pages are handed back and cost nothing until written again.
    void zero();

private:
    T* data_;
    std::size_t count_;
};

}  // namespace Book
