#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

// Part of a book's internals (src/book/order_book.h); a template, defined here.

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
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    T* data_;
    std::size_t count_;
};

template <typename T>
ZeroPageArray<T>::ZeroPageArray(std::size_t count) : count_(count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    // Private anonymous pages read as zero until written; nothing is committed up front. The
    // array starts on a huge-page boundary and asks for huge pages: a fresh book then takes
    // one fault per 2 MiB it touches instead of one per 4 KiB, and a fault costs microseconds
    // on a virtualised kernel. Where huge pages are off the advice is ignored.
    const std::size_t bytes = count * sizeof(T);
    void* p = ::mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t end = (start + bytes + page - 1) & ~(page - 1);
    if (start != base) ::munmap(p, start - base);
    if (base + bytes + HUGE_PAGE > end) ::munmap(reinterpret_cast<void*>(end), base + bytes + HUGE_PAGE - end);
    data_ = reinterpret_cast<T*>(start);
    ::madvise(data_, bytes, MADV_HUGEPAGE);
}

template <typename T>
ZeroPageArray<T>::~ZeroPageArray() {
    ::munmap(data_, count_ * sizeof(T));
}

template <typename T>
void ZeroPageArray<T>::zero() {
    // Private anonymous pages read as zero again after MADV_DONTNEED.
    if (::madvise(data_, count_ * sizeof(T), MADV_DONTNEED) != 0) std::memset(data_, 0, count_ * sizeof(T));
}

}  // namespace Book
