#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarn {

/// An ordered list of shared object references, positions counted from 1. A position outside
/// the list is never an error: a read gives none and a change does nothing. Elements are
/// compared by identity, and none matches none.
template <class T = void> class CVector {
public:
    /// The element at `Index`, or none outside 1 to Size().
    std::shared_ptr<T> Element(int32_t Index) const {
        return isPosition(Index) ? elements_[offset(Index)] : nullptr;
    }
    /// Replaces the element at `Index`; nothing outside 1 to Size().
    void setElement(int32_t Index, std::shared_ptr<T> Obj) {
        if (isPosition(Index))
            elements_[offset(Index)] = std::move(Obj);
    }
    /// Appends `Obj`; the same object may be held more than once.
    void AddElement(std::shared_ptr<T> Obj) {
        // The lists are short (a call's parameters, a dispatcher's receivers), so the first
        // element makes room for a few: the next ones then need no allocation of their own.
        if (elements_.capacity() == 0)
            elements_.reserve(firstCapacity);
        elements_.push_back(std::move(Obj));
    }
    /// Inserts `Obj` at `Index`, moving the later elements up; Size() + 1 appends, and any
    /// position outside 1 to Size() + 1 does nothing.
    void AddElementAt(int32_t Index, std::shared_ptr<T> Obj) {
        if (Index >= 1 && Index <= Size() + 1)
            elements_.insert(elements_.begin() + offset(Index), std::move(Obj));
    }
    /// Removes the first element that is `Obj`, if any.
    void RemoveElement(const std::shared_ptr<T>& Obj) { RemoveElementAt(IndexOf(Obj)); }
    /// Removes the element at `Index`, moving the later elements down; nothing outside 1 to Size().
    void RemoveElementAt(int32_t Index) {
        if (isPosition(Index))
            elements_.erase(elements_.begin() + offset(Index));
    }
    /// The number of elements.
    int32_t Size() const { return static_cast<int32_t>(elements_.size()); }
    /// The position of the first element that is `Obj`, or 0.
    int32_t IndexOf(const std::shared_ptr<T>& Obj) const {
        for (size_t i = 0; i < elements_.size(); ++i) {
            if (elements_[i].get() == Obj.get())
                return static_cast<int32_t>(i + 1);
        }
        return 0;
    }
    /// Removes every element.
    void Clear() { elements_.clear(); }
    /// True when `Obj` is an element.
    bool Contains(const std::shared_ptr<T>& Obj) const { return IndexOf(Obj) > 0; }

private:
    static constexpr size_t firstCapacity = 4;

    bool isPosition(int32_t Index) const { return Index >= 1 && Index <= Size(); }
    static size_t offset(int32_t Index) { return static_cast<size_t>(Index) - 1; }

    std::vector<std::shared_ptr<T>> elements_;
};

} // namespace tarn
