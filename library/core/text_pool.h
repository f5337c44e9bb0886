#pragma once

#include "core/block_pool.h"
#include "core/per_thread.h"

#include <cstddef>
#include <string>
#include <utility>

// Storage for the texts that every remote call writes and drops again at once: its InstanceID,
// its body and the body of its answer. An envelope gives its message back here when it goes, and
// a writer takes a text with the room it had, rather than asking the heap for a new one each
// time: a call in one process then costs no allocation for its texts.
//
// Each thread keeps its own texts, so nothing is locked. Only a few texts of a modest room are
// kept: a large message goes back to the heap at once, and the texts kept go with their thread.
// Under AddressSanitizer nothing is kept, as in the block pool.

namespace tarn::pool {

namespace detail {

inline constexpr size_t textsKept = blocksKept == 0 ? 0 : 8;

// The spare texts of one thread; texts given back once they are gone are dropped.
struct KeptTexts {
    KeptTexts() = default;
    KeptTexts(const KeptTexts&) = delete;
    KeptTexts& operator=(const KeptTexts&) = delete;
    std::u16string texts[textsKept == 0 ? 1 : textsKept];
    size_t count = 0;
};

} // namespace detail

class SpareTexts {
public:
    // A text taken from the thread's spares, with its room; an empty new one when there is none.
    static std::u16string take() {
        if (detail::KeptTexts* kept = PerThread<detail::KeptTexts>::get()) {
            if (kept->count > 0)
                return std::move(kept->texts[--kept->count]);
        }
        return {};
    }

    // A copy of `text`, written into a spare text when it is too long to live inside a string.
    // The identifiers of receivers are: every delivery asks for one, and drops it again.
    static std::u16string copyOf(const std::u16string& text) {
        if (text.size() <= smallest)
            return text;
        std::u16string copy = take();
        copy.assign(text);
        return copy;
    }

    // Keeps `text`, emptied, for a later take, when its room is worth keeping and there is space.
    static void giveBack(std::u16string&& text) {
        if (text.capacity() <= smallest || text.capacity() > largest)
            return;
        detail::KeptTexts* kept = PerThread<detail::KeptTexts>::get();
        if (kept && kept->count < detail::textsKept) {
            text.clear();
            kept->texts[kept->count++] = std::move(text);
        }
    }

private:
    // Texts this short live inside the string itself (the standard library of GCC keeps up to
    // 15 bytes there), and those longer than `largest` units are not held on to.
    static constexpr size_t smallest = 15 / sizeof(char16_t);
    static constexpr size_t largest = 1024;
};

} // namespace tarn::pool
