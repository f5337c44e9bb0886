#pragma once

// An object of each thread that is reached many times a call, as the lists of the pools are.
// A thread_local with a destructor is checked on every use for whether the thread's copy has
// been set up; this keeps a plain pointer to the copy instead, which needs no check of its own,
// and sets the copy up on the first use.
//
// Once the thread's copy has been destroyed at thread exit, get() gives none: the objects that
// other objects of the thread give back while they go find nowhere to go. A constructor that
// throws leaves none set up, and the next get() tries again.
//
// The pointer and the flag use the initial-exec model: inside a shared library the default model
// asks the dynamic linker for the thread's block on every use, which costs more than the use
// itself on the paths that reach these objects many times per envelope. The two take a few bytes
// of the static TLS space that the C library keeps for libraries loaded later as well.

namespace tarn {

template <class T> class PerThread {
public:
    static T* get() {
        if (T* object = current) [[likely]]
            return object;
        return setUp();
    }

private:
    struct Holder {
        ~Holder() {
            current = nullptr;
            ended = true;
        }
        T object;
    };

    [[gnu::noinline]] static T* setUp() {
        if (ended)
            return nullptr;
        thread_local Holder holder;
        current = &holder.object;
        return current;
    }

    [[gnu::tls_model("initial-exec")]] static constinit inline thread_local T* current = nullptr;
    [[gnu::tls_model("initial-exec")]] static constinit inline thread_local bool ended = false;
};

} // namespace tarn
