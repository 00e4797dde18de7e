// Byte buffers that start on a page boundary, for the rig's transfers: the kernel's copies
// between a socket or a file and a buffer that does not start on a cache line run at up to half
// their speed, and a large std::vector<uint8_t> starts 16 bytes past one. A figure and its
// reference use buffers of this kind, so that neither is measured with the slow copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace korvane_test {

template <class T> struct page_aligned_allocator {
    using value_type = T;
    static constexpr size_t ALIGNMENT = 4096;

    page_aligned_allocator() = default;
    template <class U> page_aligned_allocator(const page_aligned_allocator<U> &) {}

    T *allocate(size_t n) {
        const size_t bytes = (n * sizeof(T) + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
        void *p = std::aligned_alloc(ALIGNMENT, bytes > 0 ? bytes : ALIGNMENT);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { std::free(p); }
    template <class U> bool operator==(const page_aligned_allocator<U> &) const { return true; }
    template <class U> bool operator!=(const page_aligned_allocator<U> &) const { return false; }
};

using page_bytes = std::vector<uint8_t, page_aligned_allocator<uint8_t>>;

} // namespace korvane_test
