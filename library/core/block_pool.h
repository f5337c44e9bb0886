#pragma once

#include "core/per_thread.h"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// Storage for the small objects that every message makes and drops again at once: the envelope,
// the placeholders of its sender and receiver, and its trace route. A remote call in one process
// makes two envelopes with three such objects each; taking their blocks from a list of freed
// blocks of the same size, rather than from the heap, saves the heap's work for six blocks a
// call.
//
// Each thread keeps its own lists, so nothing is locked; a block freed on another thread than
// the one that made it joins the freeing thread's list. A list keeps at most a few dozen blocks,
// and gives them back to the heap when its thread ends. Under AddressSanitizer a block in a list
// is poisoned, so that a use after it was freed is caught as it would be on the heap.

#if defined(__SANITIZE_ADDRESS__)
#define TARN_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_POOL_POISONS 1
#endif
#endif

#ifdef TARN_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace tarn::pool {

inline constexpr size_t blocksKept = 64;

// Marks memory that the pools keep as out of bounds for the program, and back.
inline void poison([[maybe_unused]] const void* memory, [[maybe_unused]] size_t size) {
#ifdef TARN_POOL_POISONS
    __asan_poison_memory_region(memory, size);
#endif
}
inline void unpoison([[maybe_unused]] const void* memory, [[maybe_unused]] size_t size) {
#ifdef TARN_POOL_POISONS
    __asan_unpoison_memory_region(memory, size);
#endif
}

// The freed blocks of `Size` bytes of the calling thread.
template <size_t Size> class FreeList {
public:
    static void* take() {
        if (Kept* kept = PerThread<Kept>::get()) {
            if (Block* block = kept->first) {
                unpoison(block, Size);
                kept->first = block->next;
                --kept->count;
                return block;
            }
        }
        return ::operator new(Size);
    }

    static void give(void* storage) {
        if (Kept* kept = PerThread<Kept>::get()) {
            if (kept->count < blocksKept) {
                kept->first = ::new (storage) Block{kept->first};
                ++kept->count;
                // All but the link: the leak checker follows the list through it.
                poison(static_cast<char*>(storage) + sizeof(Block), Size - sizeof(Block));
                return;
            }
        }
        ::operator delete(storage);
    }

private:
    static_assert(Size >= sizeof(void*));

    struct Block {
        Block* next;
    };

    struct Kept {
        Kept() = default;
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        // Blocks freed from now on in this thread go to the heap.
        ~Kept() {
            while (Block* block = first) {
                unpoison(block, Size);
                first = block->next;
                ::operator delete(block);
            }
        }
        Block* first = nullptr;
        size_t count = 0;
    };
};

// The allocator that std::allocate_shared uses to place an object and its reference counts in
// one block from the free list of that block's size.
template <class T> struct Allocator {
    using value_type = T;

    Allocator() = default;
    template <class U> Allocator(const Allocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n != 1)
            return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(FreeList<sizeof(T)>::take());
    }
    void deallocate(T* block, size_t n) noexcept {
        if (n != 1)
            ::operator delete(block);
        else
            FreeList<sizeof(T)>::give(block);
    }

    template <class U> bool operator==(const Allocator<U>&) const noexcept { return true; }
};

// std::make_shared with the block taken from the thread's free list.
template <class T, class... Arguments> std::shared_ptr<T> makeShared(Arguments&&... arguments) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return std::allocate_shared<T>(Allocator<T>(), std::forward<Arguments>(arguments)...);
}

} // namespace tarn::pool
