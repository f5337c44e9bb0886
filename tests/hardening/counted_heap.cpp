/*
 * Plain and array new and delete share one pair of functions, which keep a running total of usable
 * block sizes; allocations also raise the peak that tests restart and read.
 */
#include "counted_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

// Out of line: inlined, the compiler would see free() given what operator new returned.
[[gnu::noinline]] void* countedAllocation(std::size_t size) {
    // malloc(0) may return null, which would be mistaken for exhaustion here.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    // The usable size, not the requested one, is what release can look up again, so both sides
    // cancel exactly.
    const std::size_t now = heapNow += malloc_usable_size(block);
    std::size_t peak = heapPeak.load();
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // one.
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

[[gnu::noinline]] void countedRelease(void* block) noexcept {
    if (block == nullptr)
        return;
    // Must precede free(), after which the block's size can't be queried.
    heapNow -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void operator delete(void* block) noexcept {
    countedRelease(block);
}
void operator delete[](void* block) noexcept {
    countedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
    countedRelease(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    countedRelease(block);
}

namespace tarn::hardening {

std::size_t countedHeap() {
    return heapNow.load();
}

void restartCountedHeapPeak() {
    heapPeak = heapNow.load();
}

std::size_t countedHeapPeak() {
    return heapPeak.load();
}

} // namespace tarn::hardening
