#pragma once
// Per-thread memory released when its thread ends.
//
// A thread_local with a destructor does this too, but the C++ runtime
// registers that destructor at the variable's first use on each thread, taking
// memory for it and stopping the whole process when there is none. Holders of
// per-thread memory are plain thread_locals instead, and register their
// release here: a registration that cannot be made is an answer (false), so
// the caller frees what it made and goes without. Releases run in reverse
// order of registration when a thread other than the main one ends; the main
// thread's go with the process.

#include <new>

#include "common/memory.h"

namespace common {

bool call_at_thread_exit(void (*release)(void* data), void* data);

template <class T>
void _destroy_thread_object(void* slot) {
    T** object = static_cast<T**>(slot);
    delete *object;
    *object = nullptr;
}

// The calling thread's T for a holder declared `thread_local T* slot`: made
// (value-initialised) at the thread's first use and destroyed when the thread
// ends. Throws std::bad_alloc when the object or its registration cannot be
// had, as any allocation would.
template <class T>
T& thread_object(T*& slot) {
    if (slot) return *slot;
    T* made = new T();
    if (!call_at_thread_exit(_destroy_thread_object<T>, &slot)) {
        delete made;
        note_allocation_failure();
        throw std::bad_alloc();
    }
    slot = made;
    return *made;
}

}  // namespace common
