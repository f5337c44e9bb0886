#pragma once

#include <cxxabi.h>

#include <new>

// An object of each thread that is reached many times a call, as the lists of the pools and the
// event loop are. A thread reaches its copy through one plain pointer per type, which needs no
// check of whether a thread_local has been set up (the library's TLS model, initial-exec, makes
// reaching it one load). The copy itself lives on the heap, so that the library's static TLS
// holds little more than these pointers, and dlopen, which sets a little static TLS aside for
// libraries loaded late, can load it.
//
// The first use on a thread makes the copy, and the thread's exit destroys it as it would a
// thread_local, in the reverse order of making. Once the copy has been destroyed, get() gives
// none: the objects that other objects of the thread give back while they go find nowhere to
// go. A constructor that throws leaves none made, and the next get() tries again.

// This module's handle, for its thread-exit destructors, declared as the compiler itself does.
extern void* __dso_handle; // NOLINT(bugprone-reserved-identifier)

namespace tarn {

template <class T> class PerThread {
public:
    static T* get() {
        if (T* object = current) [[likely]]
            return object;
        return setUp();
    }

private:
    [[gnu::noinline]] static T* setUp() {
        if (ended)
            return nullptr;
        T* object = new T;
        if (__cxxabiv1::__cxa_thread_atexit(&end, object, &__dso_handle) != 0) {
            delete object;
            throw std::bad_alloc();
        }
        current = object;
        return object;
    }

    static void end(void* object) {
        current = nullptr;
        ended = true;
        delete static_cast<T*>(object);
    }

    static constinit inline thread_local T* current = nullptr;
    static constinit inline thread_local bool ended = false;
};

} // namespace tarn
