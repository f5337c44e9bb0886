#pragma once

// An object of each thread that is reached many times a call, as the lists of the pools and the
// event loop are. A thread_local with a destructor is checked on every use for whether the
// thread's copy has been set up; this keeps a plain pointer to the copy instead, which needs no
// check of its own, and sets the copy up on the first use.
//
// Once the thread's copy has been destroyed at thread exit, get() gives none: the objects that
// other objects of the thread give back while they go find nowhere to go. A constructor that
// throws leaves none set up, and the next get() tries again.
//
// The pointer and the flag use the default TLS model, so that the library can be loaded by
// dlopen into a program that did not link it. The library is built with TLS descriptors where
// the compiler offers them: reaching a variable then costs about what the initial-exec model
// costs while the library is loaded with the program, rather than a call into the dynamic
// linker on every use.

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

    static constinit inline thread_local T* current = nullptr;
    static constinit inline thread_local bool ended = false;
};

} // namespace tarn
