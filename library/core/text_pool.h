#pragma once

#include "core/block_pool.h"
#include "core/per_thread.h"

#include <cstddef>
#include <string>
#include <utility>

// Storage for the texts that every remote call writes and drops again at once: its InstanceID,
// its body and the body of its answer. A writer takes a spare text with the capacity it had,
// rather than asking the heap for a new one each time: a call in one process then costs no
// allocation for its texts.
//
// Each thread keeps its own texts, so nothing is locked. Only a few texts of a modest capacity
// are kept: a large one goes back to the heap at once, and the texts kept go with their thread.
// Under AddressSanitizer the buffer of a kept text is poisoned until it is taken again.

namespace tarn::pool {

namespace detail {

inline constexpr size_t textsKept = 8;

// The spare texts of one thread; texts given back once they are gone are dropped.
struct KeptTexts {
    KeptTexts() = default;
    KeptTexts(const KeptTexts&) = delete;
    KeptTexts& operator=(const KeptTexts&) = delete;
    ~KeptTexts() {
        for (size_t i = 0; i < count; ++i)
            unpoisonBuffer(texts[i]);
    }

    static void poisonBuffer(const std::u16string& text) {
        poison(text.data(), (text.capacity() + 1) * sizeof(char16_t));
    }
    static void unpoisonBuffer(const std::u16string& text) {
        unpoison(text.data(), (text.capacity() + 1) * sizeof(char16_t));
    }

    std::u16string texts[textsKept];
    size_t count = 0;
};

} // namespace detail

// A text of the thread's spares, owned: it goes back to them when it goes. Where the string must
// leave as a std::u16string (into an envelope, which gives its message back itself through
// giveBack, or out of a public call), release() hands it over.
class SpareText {
public:
    // A text taken from the thread's spares, empty, with its capacity; a new one when there is
    // none.
    static SpareText take() {
        SpareText spare;
        if (detail::KeptTexts* kept = PerThread<detail::KeptTexts>::get()) {
            if (kept->count > 0) {
                std::u16string& text = kept->texts[--kept->count];
                detail::KeptTexts::unpoisonBuffer(text);
                spare.text_ = std::move(text);
            }
        }
        return spare;
    }

    // The thread's last spare, empty, as a plain string for a text that leaves as one (into an
    // envelope) when it holds `length` units; an empty string, and the spare kept, when it
    // does not.
    static std::u16string holding(size_t length) {
        detail::KeptTexts* kept = PerThread<detail::KeptTexts>::get();
        if (!kept || kept->count == 0 || kept->texts[kept->count - 1].capacity() < length)
            return {};
        std::u16string& text = kept->texts[--kept->count];
        detail::KeptTexts::unpoisonBuffer(text);
        return std::move(text);
    }

    // A copy of `text`, written into a spare when it is too long for the small-string
    // optimisation. The identifiers of receivers are: every delivery asks for one, and drops it.
    static SpareText copyOf(const std::u16string& text) { return SpareText(copied(text)); }
    // The same copy as a plain string, for a text that leaves as one (a receiver's identifier).
    static std::u16string copied(const std::u16string& text) {
        if (text.size() <= smallest)
            return text;
        std::u16string copy = take().release();
        copy.assign(text);
        return copy;
    }

    // The string that `make` returns, made in place: moving a string that fits the small-string
    // optimisation copies it.
    template <class Make> static SpareText madeBy(const Make& make) {
        return SpareText(InPlace{}, make);
    }

    SpareText() = default;
    // Takes `text` over, to give it back in turn.
    explicit SpareText(std::u16string&& text) noexcept : text_(std::move(text)) {}
    SpareText(SpareText&& other) noexcept = default;
    SpareText& operator=(SpareText&& other) noexcept {
        if (this != &other) {
            giveBack(text_);
            text_ = std::move(other.text_);
        }
        return *this;
    }
    [[gnu::always_inline]] ~SpareText() { giveBack(text_); }

    std::u16string& operator*() noexcept { return text_; }
    const std::u16string& operator*() const noexcept { return text_; }
    std::u16string* operator->() noexcept { return &text_; }
    const std::u16string* operator->() const noexcept { return &text_; }

    // The string, handed over; this is left empty, with nothing to give back.
    std::u16string release() noexcept { return std::move(text_); }

    // Keeps `text`, emptied, when its capacity is worth keeping and there is space: for a string
    // that goes where it is, outside a SpareText (an envelope's message). The test is inline:
    // most texts that go are short enough for the small-string optimisation.
    [[gnu::always_inline]] static void giveBack(std::u16string& text) noexcept {
        if (text.capacity() > smallest && text.capacity() <= largest)
            keep(text);
    }

private:
    struct InPlace {};
    template <class Make> SpareText(InPlace, const Make& make) : text_(make()) {}

    static void keep(std::u16string& text) noexcept {
        detail::KeptTexts* kept = PerThread<detail::KeptTexts>::get();
        if (kept && kept->count < detail::textsKept) {
            text.clear();
            std::u16string& slot = kept->texts[kept->count++];
            slot = std::move(text);
            detail::KeptTexts::poisonBuffer(slot);
        }
    }

    // GCC's standard library keeps up to 15 bytes inside the string (its small-string
    // optimisation), and those longer than `largest` units are not held on to.
    static constexpr size_t smallest = 15 / sizeof(char16_t);
    static constexpr size_t largest = 1024;

    std::u16string text_;
};

} // namespace tarn::pool
