#pragma once
// What the libraries do with blocks of memory of a MiB and more: ask for huge pages under one
// about to be written whole, and give its memory back to the system before freeing it.
//
// glibc keeps what a thread frees in that thread's arena for the thread's next use, and gives back
// the free space at the end of a thread's arena only once it passes a threshold that grows with
// the largest block freed so far (tens of MiB). A server whose worker threads each once held a
// body of 16 MiB would so hold about 50 MB per thread for good. The contents of a block about to
// be freed no longer matter: dropping its whole pages (MADV_DONTNEED) leaves the allocator the
// address range and frees the memory, wherever the allocator keeps the block.

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zelvatro::memory {

// Blocks from this size on are worth a system call when they are freed.
inline constexpr std::size_t large_block = std::size_t{1} << 20;

// Asks for huge pages under a large block about to be written whole: a fresh block of tens of MiB
// otherwise costs a page fault per 4 KiB, which can take longer than filling it.
inline void advise_huge(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Drops the whole pages inside [data, data + bytes); the bytes there read as zero afterwards.
// For a block that is about to be freed.
inline void release_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    static const std::uintptr_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
    }();
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)data;
    (void)bytes;
#endif
}

// Empties `text` and frees its storage, whose pages go back first when it is large.
inline void release(std::string& text) noexcept {
    if (text.capacity() >= large_block) release_pages(text.data(), text.capacity());
    std::string().swap(text);
}

}  // namespace zelvatro::memory
