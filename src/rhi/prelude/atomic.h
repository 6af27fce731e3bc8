/*
 * Gives kernels the shading dialect's atomic types and functions, built on the compiler's __atomic
 * builtins. Load, store, exchange and compare-exchange are templates over the value type; integer
 * arithmetic and bit operations come from a macro, while minimum and maximum run through a shared
 * compare-exchange loop. Float load, store and add have overloads of their own that work on the
 * value's 32-bit pattern. The memory_order arguments are accepted only to match the dialect's
 * signatures and are not read.
 */
#pragma once
// 32-bit atomics on buffer memory (part of the prelude: include
// "rhi/prelude/prelude.h"). An atomic_uint / atomic_int / atomic_float is 4 bytes
// with the plain value's layout, so kernels cast buffer addresses to
// `device atomic_uint*` as usual. Every operation is relaxed whatever order is
// named (the only order the platform offers); ordering between dispatches comes
// from the host.

#include <stdint.h>

namespace metal {

enum memory_order { memory_order_relaxed = 0 };

namespace lmk_detail {
// Keeps the operand out of template deduction, so T comes from the atomic pointer alone. Storing
// the literal 1 into an atomic_uint then converts it to unsigned int; with a plain T parameter the
// compiler would deduce both int and unsigned int and reject the call.
template <class T>
struct same {
    typedef T type;
};
}  // namespace lmk_detail

template <class T>
struct atomic {
    T value_;
};
typedef atomic<int> atomic_int;
typedef atomic<unsigned int> atomic_uint;
typedef atomic<float> atomic_float;
typedef atomic<bool> atomic_bool;

// Kernels cast raw buffer addresses to these types, so a change of size or alignment would shift
// every element after the first. These checks stop the build instead.
static_assert(sizeof(atomic_uint) == 4 && alignof(atomic_uint) == 4, "atomic_uint layout");
static_assert(sizeof(atomic_int) == 4 && alignof(atomic_int) == 4, "atomic_int layout");
static_assert(sizeof(atomic_float) == 4 && alignof(atomic_float) == 4, "atomic_float layout");

template <class T>
inline void atomic_store_explicit(volatile atomic<T>* object, typename lmk_detail::same<T>::type desired, memory_order) {
    __atomic_store_n(&object->value_, desired, __ATOMIC_RELAXED);
}
template <class T>
inline void atomic_store_explicit(atomic<T>* object, typename lmk_detail::same<T>::type desired, memory_order) {
    __atomic_store_n(&object->value_, desired, __ATOMIC_RELAXED);
}
template <class T>
inline T atomic_load_explicit(const volatile atomic<T>* object, memory_order) {
    return __atomic_load_n(&object->value_, __ATOMIC_RELAXED);
}
template <class T>
inline T atomic_load_explicit(const atomic<T>* object, memory_order) {
    return __atomic_load_n(&object->value_, __ATOMIC_RELAXED);
}
template <class T>
inline T atomic_exchange_explicit(atomic<T>* object, typename lmk_detail::same<T>::type desired, memory_order) {
    return __atomic_exchange_n(&object->value_, desired, __ATOMIC_RELAXED);
}
// On failure *expected receives the current value; returns whether it swapped.
template <class T>
inline bool atomic_compare_exchange_weak_explicit(atomic<T>* object, T* expected, typename lmk_detail::same<T>::type desired, memory_order,
                                                  memory_order) {
    // The argument true asks for the weak form, which may fail even when the values are equal.
    // Callers therefore retry in a loop, and *expected is already refreshed for the next try.
    return __atomic_compare_exchange_n(&object->value_, expected, desired, true, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

// Read-modify-write operations of the integer atomics; the operand is taken as
// the atomic's own type, so literals of either signedness work.
#define LMK_ATOMIC_RMW(name, builtin)                                                         \
    inline int name(atomic<int>* object, int operand, memory_order) {                         \
        return builtin(&object->value_, operand, __ATOMIC_RELAXED);                           \
    }                                                                                         \
    inline unsigned int name(atomic<unsigned int>* object, unsigned int operand, memory_order) { \
        return builtin(&object->value_, operand, __ATOMIC_RELAXED);                           \
    }
// Each use defines an int and an unsigned int overload, and both return the value from before the
// operation: adding 3 to an atomic holding 5 returns 5 and leaves 8.
LMK_ATOMIC_RMW(atomic_fetch_add_explicit, __atomic_fetch_add)
LMK_ATOMIC_RMW(atomic_fetch_sub_explicit, __atomic_fetch_sub)
LMK_ATOMIC_RMW(atomic_fetch_and_explicit, __atomic_fetch_and)
LMK_ATOMIC_RMW(atomic_fetch_or_explicit, __atomic_fetch_or)
LMK_ATOMIC_RMW(atomic_fetch_xor_explicit, __atomic_fetch_xor)
#undef LMK_ATOMIC_RMW

namespace lmk_detail {
// Replaces the value with f(value) as one atomic step and returns the old value. A failed exchange
// loads the value now in memory into current, so the empty loop body is enough and f is computed
// afresh for the next try. As f may run several times, it must have no side effects.
template <class T, class F>
inline T atomic_update(atomic<T>* object, F f) {
    T current = __atomic_load_n(&object->value_, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&object->value_, &current, f(current), true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
    return current;
}
}  // namespace lmk_detail

// With 7 in memory, operand 3 stores 3 and operand 9 writes 7 back; both return 7. Signed and
// unsigned need separate overloads because they order the same bits differently: 0xFFFFFFFF is -1
// as an int but the largest unsigned int.
inline int atomic_fetch_min_explicit(atomic<int>* object, int operand, memory_order) {
    return lmk_detail::atomic_update(object, [operand](int v) { return operand < v ? operand : v; });
}
inline unsigned int atomic_fetch_min_explicit(atomic<unsigned int>* object, unsigned int operand, memory_order) {
    return lmk_detail::atomic_update(object, [operand](unsigned int v) { return operand < v ? operand : v; });
}
inline int atomic_fetch_max_explicit(atomic<int>* object, int operand, memory_order) {
    return lmk_detail::atomic_update(object, [operand](int v) { return operand > v ? operand : v; });
}
inline unsigned int atomic_fetch_max_explicit(atomic<unsigned int>* object, unsigned int operand, memory_order) {
    return lmk_detail::atomic_update(object, [operand](unsigned int v) { return operand > v ? operand : v; });
}

// Float atomics: exchange by bit pattern, add through a compare-exchange loop.
inline float atomic_load_explicit(const atomic<float>* object, memory_order) {
    // Being no template, this overload wins over the generic one for a plain atomic_float pointer.
    // The bits are loaded as an integer and copied into a float, which changes none of them.
    uint32_t bits = __atomic_load_n(reinterpret_cast<const uint32_t*>(&object->value_), __ATOMIC_RELAXED);
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
}
inline void atomic_store_explicit(atomic<float>* object, float desired, memory_order) {
    uint32_t bits;
    __builtin_memcpy(&bits, &desired, 4);
    __atomic_store_n(reinterpret_cast<uint32_t*>(&object->value_), bits, __ATOMIC_RELAXED);
}
inline float atomic_fetch_add_explicit(atomic<float>* object, float operand, memory_order) {
    uint32_t* word = reinterpret_cast<uint32_t*>(&object->value_);
    uint32_t current = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        float old_value;
        __builtin_memcpy(&old_value, &current, 4);
        float new_value = old_value + operand;
        uint32_t desired;
        __builtin_memcpy(&desired, &new_value, 4);
        // Compares bit patterns, not float values, so a NaN in memory still matches itself and the
        // loop can end. On failure current holds the newer bits and the sum is made again from
        // them. Adding 0.25 to 1.5 stores 1.75 and returns 1.5.
        if (__atomic_compare_exchange_n(word, &current, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return old_value;
    }
}

}  // namespace metal
