#pragma once

#include <atomic>
#include <cstddef>
#include <cxxabi.h>
#include <new>
#include <stdexcept>

// An object of each thread that is reached many times a call, as the lists of the pools and the
// event loop are. Every thread keeps one table of its objects, indexed by type, and reaches it
// through a single pointer in static TLS (the initial-exec model): get() is then one load of
// that pointer plus an index, with no call into the dynamic linker and no check of whether a
// thread_local has been constructed. The objects themselves live on the heap, so the library
// asks for no more static TLS than that pointer, and dlopen can still load it.
//
// The first use on a thread makes the object, and the thread's exit destroys the objects in the
// reverse order of their making, as it would thread_local ones. Once a thread's copy has been
// destroyed, get() gives none: the objects that other objects of the thread give back while they
// go find nowhere to go. A constructor that throws leaves none made, and the next get() tries
// again.

extern "C" void* __dso_handle; // NOLINT: the handle of this module, for thread-exit destructors

namespace tarn {

namespace detail {

struct PerThreadTable {
    // More kinds of per-thread object than a program of the library has.
    static constexpr size_t capacity = 32;
    // Index 0 stays empty: the index of a type whose index is not drawn yet.
    void* objects[capacity] = {};
    bool ended[capacity] = {};
    // The table a thread is left with once its own has gone: it holds nothing and makes nothing.
    bool gone = false;
};

[[gnu::tls_model("initial-exec")]] constinit inline thread_local PerThreadTable* perThreadTable =
    nullptr;

inline constinit std::atomic<size_t> perThreadTypes{0};
inline constinit PerThreadTable goneTable{.gone = true};

// Runs `end` with `argument` when the calling thread exits.
inline void atThreadExit(void (*end)(void*), void* argument) {
    if (__cxxabiv1::__cxa_thread_atexit(end, argument, &__dso_handle) != 0)
        throw std::bad_alloc();
}

} // namespace detail

template <class T> class PerThread {
public:
    static T* get() {
        if (detail::PerThreadTable* table = detail::perThreadTable) [[likely]] {
            if (void* object = table->objects[index.load(std::memory_order_relaxed)]) [[likely]]
                return static_cast<T*>(object);
        }
        return setUp();
    }

private:
    using Table = detail::PerThreadTable;

    [[gnu::noinline]] static T* setUp() {
        Table* table = detail::perThreadTable;
        if (!table) {
            table = new Table;
            try {
                detail::atThreadExit(&endTable, table);
            } catch (...) {
                delete table;
                throw;
            }
            detail::perThreadTable = table;
        }
        const size_t slot = drawnIndex();
        if (table->gone || table->ended[slot])
            return nullptr;
        T* object = new T;
        try {
            detail::atThreadExit(&end, object);
        } catch (...) {
            delete object;
            throw;
        }
        table->objects[slot] = object;
        return object;
    }

    // The index of T, drawn at its first use on any thread.
    static size_t drawnIndex() {
        size_t drawn = index.load(std::memory_order_acquire);
        if (drawn != 0)
            return drawn;
        const size_t fresh = detail::perThreadTypes.fetch_add(1) + 1;
        if (fresh >= Table::capacity)
            throw std::length_error("more kinds of per-thread object than the table holds");
        return index.compare_exchange_strong(drawn, fresh, std::memory_order_acq_rel) ? fresh
                                                                                      : drawn;
    }

    static void end(void* object) {
        Table* table = detail::perThreadTable;
        const size_t slot = index.load(std::memory_order_relaxed);
        table->objects[slot] = nullptr;
        table->ended[slot] = true;
        delete static_cast<T*>(object);
    }

    static void endTable(void* table) {
        detail::perThreadTable = &detail::goneTable;
        delete static_cast<Table*>(table);
    }

    static constinit inline std::atomic<size_t> index{0};
};

} // namespace tarn
