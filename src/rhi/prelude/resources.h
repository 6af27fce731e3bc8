#pragma once
// Textures, samplers, visible function tables and the bindless descriptor heaps
// of the shading dialect (part of the prelude: include "rhi/prelude/prelude.h").
//
// Every resource handle is one 8-byte address of a CPU object described in
// rhi/prelude/device_views.h, so a descriptor-heap slot can be read as any of
// them. Handles never trust the object: a zero address, the dead object, an
// object of another kind or an index out of range reads as an empty resource.

#include "rhi/prelude/device_views.h"
#include "rhi/prelude/fragment.h"
#include "rhi/prelude/maths.h"

namespace metal {

// ---------------------------------------------------------------------------
// Samplers.

enum class filter { nearest, linear };
enum class mag_filter { nearest, linear };
enum class min_filter { nearest, linear };
enum class mip_filter { none, nearest, linear };
enum class address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero, clamp_to_border };
enum class s_address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero, clamp_to_border };
enum class t_address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero, clamp_to_border };
enum class r_address { clamp_to_edge, repeat, mirrored_repeat, clamp_to_zero, clamp_to_border };
enum class coord { normalized, pixel };
enum class border_color { transparent_black, opaque_black, opaque_white };
struct max_anisotropy {
    constexpr explicit max_anisotropy(int) {}
};

namespace lmk_detail {
constexpr uint64_t with_address(uint64_t bits, int shift, unsigned mode) {
    return (bits & ~(LMK_SAMPLER_ADDRESS_MASK << shift)) | (uint64_t(mode) << shift);
}
constexpr uint64_t sampler_apply(uint64_t bits, filter f) {
    return f == filter::linear ? bits | LMK_SAMPLER_MAG_LINEAR | LMK_SAMPLER_MIN_LINEAR
                               : bits & ~(LMK_SAMPLER_MAG_LINEAR | LMK_SAMPLER_MIN_LINEAR);
}
constexpr uint64_t sampler_apply(uint64_t bits, mag_filter f) {
    return f == mag_filter::linear ? bits | LMK_SAMPLER_MAG_LINEAR : bits & ~LMK_SAMPLER_MAG_LINEAR;
}
constexpr uint64_t sampler_apply(uint64_t bits, min_filter f) {
    return f == min_filter::linear ? bits | LMK_SAMPLER_MIN_LINEAR : bits & ~LMK_SAMPLER_MIN_LINEAR;
}
constexpr uint64_t sampler_apply(uint64_t bits, mip_filter) { return bits; }  // level 0 only
constexpr uint64_t sampler_apply(uint64_t bits, address a) {
    return with_address(with_address(bits, LMK_SAMPLER_S_ADDRESS_SHIFT, unsigned(a)), LMK_SAMPLER_T_ADDRESS_SHIFT,
                        unsigned(a));
}
constexpr uint64_t sampler_apply(uint64_t bits, s_address a) {
    return with_address(bits, LMK_SAMPLER_S_ADDRESS_SHIFT, unsigned(a));
}
constexpr uint64_t sampler_apply(uint64_t bits, t_address a) {
    return with_address(bits, LMK_SAMPLER_T_ADDRESS_SHIFT, unsigned(a));
}
constexpr uint64_t sampler_apply(uint64_t bits, r_address) { return bits; }
constexpr uint64_t sampler_apply(uint64_t bits, coord c) {
    return c == coord::pixel ? bits | LMK_SAMPLER_PIXEL_COORDS : bits & ~LMK_SAMPLER_PIXEL_COORDS;
}
constexpr uint64_t sampler_apply(uint64_t bits, border_color) { return bits; }
constexpr uint64_t sampler_apply(uint64_t bits, max_anisotropy) { return bits; }
}  // namespace lmk_detail

// A sampler is one 8-byte word: the inline state of a constant sampler
// (`constexpr sampler s(filter::linear, address::repeat);`), or the address of
// an Lmk_Sampler_View taken from the sampler heap.
struct sampler {
    uint64_t word_;

    constexpr sampler() : word_(LMK_SAMPLER_INLINE) {}
    template <class... A>
    constexpr explicit sampler(A... settings) : word_(apply(LMK_SAMPLER_INLINE, settings...)) {}

    // The state word; nearest / clamp-to-edge / normalized for an empty sampler.
    uint64_t state() const {
        if (word_ & LMK_SAMPLER_INLINE) return word_;
        const Lmk_Sampler_View* view = reinterpret_cast<const Lmk_Sampler_View*>(uintptr_t(word_));
        if (!view || view->kind != LMK_OBJECT_KIND_SAMPLER) return LMK_SAMPLER_INLINE;
        return view->state | LMK_SAMPLER_INLINE;
    }

private:
    static constexpr uint64_t apply(uint64_t bits) { return bits; }
    template <class F, class... A>
    static constexpr uint64_t apply(uint64_t bits, F first, A... rest) {
        return apply(lmk_detail::sampler_apply(bits, first), rest...);
    }
};
static_assert(sizeof(sampler) == 8, "sampler handle is one descriptor slot");

// ---------------------------------------------------------------------------
// Textures.

enum class access { sample, read, write, read_write };

struct level {
    float lod;
    explicit level(float l) : lod(l) {}
};
struct bias {
    float value;
    explicit bias(float b) : value(b) {}
};

namespace lmk_detail {

inline float srgb_to_linear_8bit(uint8_t c) {
    // Decoded once per process: exact per the sRGB transfer function.
    static const struct Table {
        float v[256];
        Table() {
            for (int i = 0; i < 256; ++i) {
                float s = float(i) / 255.0f;
                v[i] = s <= 0.04045f ? s / 12.92f : __builtin_powf((s + 0.055f) / 1.055f, 2.4f);
            }
        }
    } table;
    return table.v[c];
}

inline float linear_to_srgb(float l) {
    if (!(l > 0.0f)) return 0.0f;
    if (l >= 1.0f) return 1.0f;
    return l <= 0.0031308f ? l * 12.92f : 1.055f * __builtin_powf(l, 1.0f / 2.4f) - 0.055f;
}

inline uint8_t unorm8(float v) {
    float c = clamp_f(v, 0.0f, 1.0f);  // NaN becomes 0
    return uint8_t(__builtin_rintf(c * 255.0f));
}

inline bool texture_usable(const Lmk_Texture_View* view) {
    return view && view->kind == LMK_OBJECT_KIND_TEXTURE && view->data && view->width && view->height;
}

// One texel as linear RGBA (sRGB decoded). Coordinates must be in range.
inline float4 load_texel(const Lmk_Texture_View* v, uint x, uint y) {
    const uint8_t* row = v->data + uint64_t(y) * v->row_pitch;
    switch (v->format) {
        case LMK_TEXEL_R8_UNORM: return float4(float(row[x]) / 255.0f, 0.0f, 0.0f, 1.0f);
        case LMK_TEXEL_RGBA8_UNORM:
        case LMK_TEXEL_RGBA8_SRGB:
        case LMK_TEXEL_BGRA8_UNORM:
        case LMK_TEXEL_BGRA8_SRGB: {
            const uint8_t* p = row + uint64_t(x) * 4;
            bool bgra = v->format == LMK_TEXEL_BGRA8_UNORM || v->format == LMK_TEXEL_BGRA8_SRGB;
            uint8_t c0 = bgra ? p[2] : p[0], c2 = bgra ? p[0] : p[2];
            bool srgb = v->srgb || v->format == LMK_TEXEL_RGBA8_SRGB || v->format == LMK_TEXEL_BGRA8_SRGB;
            if (srgb)
                return float4(srgb_to_linear_8bit(c0), srgb_to_linear_8bit(p[1]), srgb_to_linear_8bit(c2),
                              float(p[3]) / 255.0f);
            return float4(float(c0) / 255.0f, float(p[1]) / 255.0f, float(c2) / 255.0f, float(p[3]) / 255.0f);
        }
        case LMK_TEXEL_R16_FLOAT: {
            uint16_t h;
            __builtin_memcpy(&h, row + uint64_t(x) * 2, 2);
            return float4(half_bits_to_float(h), 0.0f, 0.0f, 1.0f);
        }
        case LMK_TEXEL_R32_FLOAT: {
            float f;
            __builtin_memcpy(&f, row + uint64_t(x) * 4, 4);
            return float4(f, 0.0f, 0.0f, 1.0f);
        }
        case LMK_TEXEL_RGBA16_FLOAT: {
            uint16_t h[4];
            __builtin_memcpy(h, row + uint64_t(x) * 8, 8);
            return float4(half_bits_to_float(h[0]), half_bits_to_float(h[1]), half_bits_to_float(h[2]),
                          half_bits_to_float(h[3]));
        }
        case LMK_TEXEL_RGBA32_FLOAT: {
            float4 f;
            __builtin_memcpy(&f.d_[0], row + uint64_t(x) * 16, 16);
            return f;
        }
        default: return float4(0.0f);
    }
}

// Half-float texels converted by the processor where it can: the same values
// as half_bits_to_float and float_to_half_bits (a signalling NaN comes back
// quiet, which arithmetic on it does anyway).
typedef short lmk_half8 __attribute__((vector_size(16)));
typedef float lmk_float4v __attribute__((vector_size(16)));

inline bool has_f16c() {
    static const bool yes = [] {
        __builtin_cpu_init();
        unsigned a, b, c, d;
        __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1u), "c"(0u));
        return __builtin_cpu_supports("avx") && (c >> 29 & 1u) != 0;  // F16C
    }();
    return yes;
}

// Four floats stored as RGBA16_Float, rounded to nearest even.
[[gnu::target("avx,f16c")]] inline void store_half4_f16c(uint8_t* p, const float4& c) {
    lmk_float4v f;
    __builtin_memcpy(&f, &c.d_[0], 16);
    const lmk_half8 h = __builtin_ia32_vcvtps2ph(f, 0);
    __builtin_memcpy(p, &h, 8);
}

inline void store_texel(const Lmk_Texture_View* v, uint x, uint y, const float4& c) {
    uint8_t* row = v->data + uint64_t(y) * v->row_pitch;
    switch (v->format) {
        case LMK_TEXEL_R8_UNORM: row[x] = unorm8(c.x); break;
        case LMK_TEXEL_RGBA8_UNORM:
        case LMK_TEXEL_RGBA8_SRGB:
        case LMK_TEXEL_BGRA8_UNORM:
        case LMK_TEXEL_BGRA8_SRGB: {
            uint8_t* p = row + uint64_t(x) * 4;
            bool bgra = v->format == LMK_TEXEL_BGRA8_UNORM || v->format == LMK_TEXEL_BGRA8_SRGB;
            bool srgb = v->srgb || v->format == LMK_TEXEL_RGBA8_SRGB || v->format == LMK_TEXEL_BGRA8_SRGB;
            float r = srgb ? linear_to_srgb(c.x) : c.x;
            float g = srgb ? linear_to_srgb(c.y) : c.y;
            float b = srgb ? linear_to_srgb(c.z) : c.z;
            p[bgra ? 2 : 0] = unorm8(r);
            p[1] = unorm8(g);
            p[bgra ? 0 : 2] = unorm8(b);
            p[3] = unorm8(c.w);
            break;
        }
        case LMK_TEXEL_R16_FLOAT: {
            uint16_t h = float_to_half_bits(c.x);
            __builtin_memcpy(row + uint64_t(x) * 2, &h, 2);
            break;
        }
        case LMK_TEXEL_R32_FLOAT: __builtin_memcpy(row + uint64_t(x) * 4, &c.d_[0], 4); break;
        case LMK_TEXEL_RGBA16_FLOAT: {
            if (has_f16c()) {
                store_half4_f16c(row + uint64_t(x) * 8, c);
                break;
            }
            uint16_t h[4] = {float_to_half_bits(c.x), float_to_half_bits(c.y), float_to_half_bits(c.z),
                             float_to_half_bits(c.w)};
            __builtin_memcpy(row + uint64_t(x) * 8, h, 8);
            break;
        }
        case LMK_TEXEL_RGBA32_FLOAT: __builtin_memcpy(row + uint64_t(x) * 16, &c.d_[0], 16); break;
        default: break;
    }
}

// Maps an integer texel coordinate into [0, size) for an address mode; false
// when the texel lies outside and the mode reads zero there.
inline bool address_texel(int& i, int size, unsigned mode) {
    switch (mode) {
        case LMK_ADDRESS_REPEAT: {
            i %= size;
            if (i < 0) i += size;
            return true;
        }
        case LMK_ADDRESS_MIRRORED_REPEAT: {
            int period = 2 * size;
            int m = i % period;
            if (m < 0) m += period;
            i = m < size ? m : period - 1 - m;
            return true;
        }
        case LMK_ADDRESS_CLAMP_TO_ZERO:
        case LMK_ADDRESS_CLAMP_TO_BORDER: return i >= 0 && i < size;
        default: i = i < 0 ? 0 : (i >= size ? size - 1 : i); return true;
    }
}

// Texel (possibly outside the texture) as seen through an address mode.
inline float4 fetch_addressed(const Lmk_Texture_View* v, int x, int y, unsigned mode_s, unsigned mode_t) {
    if (!address_texel(x, int(v->width), mode_s) || !address_texel(y, int(v->height), mode_t)) return float4(0.0f);
    return load_texel(v, uint(x), uint(y));
}

// Floor of a float as an int, saturating far outside the int range (the
// address modes then clamp or wrap it; NaN reads as 0).
inline int floor_to_int(float f) {
    if (!(f == f)) return 0;
    if (f <= -1073741824.0f) return -1073741824;
    if (f >= 1073741824.0f) return 1073741824;
    return int(__builtin_floorf(f));
}

// Bilinear blend of two RGBA16_Float texels on each of two rows.
[[gnu::target("avx,f16c")]] inline float4 bilinear_half4_f16c(const uint8_t* r0, const uint8_t* r1, float fx,
                                                               float fy) {
    lmk_half8 h0, h1;
    __builtin_memcpy(&h0, r0, 16);
    __builtin_memcpy(&h1, r1, 16);
    const lmk_float4v a = __builtin_ia32_vcvtph2ps(h0);
    const lmk_float4v b = __builtin_ia32_vcvtph2ps(__builtin_shufflevector(h0, h0, 4, 5, 6, 7, 0, 1, 2, 3));
    const lmk_float4v c = __builtin_ia32_vcvtph2ps(h1);
    const lmk_float4v d = __builtin_ia32_vcvtph2ps(__builtin_shufflevector(h1, h1, 4, 5, 6, 7, 0, 1, 2, 3));
    const lmk_float4v top = a + (b - a) * fx;
    const lmk_float4v bottom = c + (d - c) * fx;
    const lmk_float4v r = top + (bottom - top) * fy;
    float4 out;
    __builtin_memcpy(&out.d_[0], &r, 16);
    return out;
}

// Samples mip level 0: bilinear (texel centres at half-integers) or nearest.
inline float4 sample_view(const Lmk_Texture_View* v, uint64_t state, float2 uv) {
    unsigned mode_s = unsigned((state >> LMK_SAMPLER_S_ADDRESS_SHIFT) & LMK_SAMPLER_ADDRESS_MASK);
    unsigned mode_t = unsigned((state >> LMK_SAMPLER_T_ADDRESS_SHIFT) & LMK_SAMPLER_ADDRESS_MASK);
    float px = uv.x, py = uv.y;
    if (!(state & LMK_SAMPLER_PIXEL_COORDS)) {
        px *= float(v->width);
        py *= float(v->height);
    }
    if (!(state & LMK_SAMPLER_MAG_LINEAR)) return fetch_addressed(v, floor_to_int(px), floor_to_int(py), mode_s, mode_t);
    px -= 0.5f;
    py -= 0.5f;
    int x0 = floor_to_int(px), y0 = floor_to_int(py);
    float fx = px - __builtin_floorf(px), fy = py - __builtin_floorf(py);
    if (!(fx >= 0.0f && fx <= 1.0f)) fx = 0.0f;  // NaN or huge coordinates
    if (!(fy >= 0.0f && fy <= 1.0f)) fy = 0.0f;
    if (x0 >= 0 && y0 >= 0 && uint32_t(x0) + 1u < v->width && uint32_t(y0) + 1u < v->height) {
        // All four texels lie inside, where every address mode reads them as
        // they are: the common formats blend straight from the rows.
        const uint8_t* r0 = v->data + uint64_t(y0) * v->row_pitch;
        const uint8_t* r1 = r0 + v->row_pitch;
        if (v->format == LMK_TEXEL_R8_UNORM) {
            float a = float(r0[x0]) / 255.0f, b = float(r0[x0 + 1]) / 255.0f;
            float c = float(r1[x0]) / 255.0f, d = float(r1[x0 + 1]) / 255.0f;
            float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
            return float4(top + (bottom - top) * fy, 0.0f, 0.0f, 1.0f);
        }
        if (v->format == LMK_TEXEL_RGBA16_FLOAT) {
            if (has_f16c()) return bilinear_half4_f16c(r0 + uint64_t(x0) * 8, r1 + uint64_t(x0) * 8, fx, fy);
            uint16_t h0[8], h1[8];
            __builtin_memcpy(h0, r0 + uint64_t(x0) * 8, 16);
            __builtin_memcpy(h1, r1 + uint64_t(x0) * 8, 16);
            float4 out;
            for (int k = 0; k < 4; ++k) {
                float a = half_bits_to_float(h0[k]), b = half_bits_to_float(h0[4 + k]);
                float c = half_bits_to_float(h1[k]), d = half_bits_to_float(h1[4 + k]);
                float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
                out[k] = top + (bottom - top) * fy;
            }
            return out;
        }
        float4 t00 = load_texel(v, uint(x0), uint(y0)), t10 = load_texel(v, uint(x0) + 1u, uint(y0));
        float4 t01 = load_texel(v, uint(x0), uint(y0) + 1u), t11 = load_texel(v, uint(x0) + 1u, uint(y0) + 1u);
        float4 top = t00 + (t10 - t00) * fx;
        float4 bottom = t01 + (t11 - t01) * fx;
        return top + (bottom - top) * fy;
    }
    float4 t00 = fetch_addressed(v, x0, y0, mode_s, mode_t);
    float4 t10 = fetch_addressed(v, x0 + 1, y0, mode_s, mode_t);
    float4 t01 = fetch_addressed(v, x0, y0 + 1, mode_s, mode_t);
    float4 t11 = fetch_addressed(v, x0 + 1, y0 + 1, mode_s, mode_t);
    float4 top = t00 + (t10 - t00) * fx;
    float4 bottom = t01 + (t11 - t01) * fx;
    return top + (bottom - top) * fy;
}

template <class T>
struct texel_vector {
    typedef vec<T, 4> type;
};

}  // namespace lmk_detail

// A two-dimensional texture of element type T (float or half). Every access
// mode allows every operation here; out-of-range reads give zero and
// out-of-range writes are dropped.
template <class T, access A = access::sample>
struct texture2d {
    const Lmk_Texture_View* view_;

    using texel_type = vec<T, 4>;

    uint get_width(uint lod = 0) const {
        lmk_prelude::note_texture_read(view_);
        return lmk_detail::texture_usable(view_) && lod == 0 ? view_->width : 0u;
    }
    uint get_height(uint lod = 0) const {
        lmk_prelude::note_texture_read(view_);
        return lmk_detail::texture_usable(view_) && lod == 0 ? view_->height : 0u;
    }
    uint get_num_mip_levels() const { return lmk_detail::texture_usable(view_) ? 1u : 0u; }

    texel_type sample(sampler s, float2 uv) const {
        lmk_prelude::note_texture_read(view_);
        if (!lmk_detail::texture_usable(view_)) return texel_type(T(0.0f));
        return texel_type(lmk_detail::sample_view(view_, s.state(), uv));
    }
    // Level and bias arguments are accepted; only level 0 exists.
    texel_type sample(sampler s, float2 uv, level) const { return sample(s, uv); }
    texel_type sample(sampler s, float2 uv, bias) const { return sample(s, uv); }

    texel_type read(uint2 coord, uint lod = 0) const {
        lmk_prelude::note_texture_read(view_);
        if (!lmk_detail::texture_usable(view_) || lod != 0 || coord.x >= view_->width || coord.y >= view_->height)
            return texel_type(T(0.0f));
        return texel_type(lmk_detail::load_texel(view_, coord.x, coord.y));
    }
    texel_type read(ushort2 coord, uint lod = 0) const { return read(uint2(coord), lod); }

    void write(const vec<T, 4>& color, uint2 coord, uint lod = 0) const {
        if (!lmk_detail::texture_usable(view_) || lod != 0 || coord.x >= view_->width || coord.y >= view_->height)
            return;
        lmk_detail::store_texel(view_, coord.x, coord.y, float4(color));
    }
    void write(const vec<T, 4>& color, ushort2 coord, uint lod = 0) const { write(color, uint2(coord), lod); }
};
static_assert(sizeof(texture2d<float>) == 8, "texture handle is one descriptor slot");

// ---------------------------------------------------------------------------
// Visible function tables.

namespace lmk_detail {
template <class F>
struct function_stub;
template <class R, class... Args>
struct function_stub<R(Args...)> {
    // Stands in for an empty slot: does nothing, returns a zero value.
    static R call(Args...) {
        if constexpr (!__is_same(R, void)) return R{};
    }
};
}  // namespace lmk_detail

template <class F>
struct visible_function_table {
    const Lmk_Function_Table_View* view_;

    uint size() const {
        return view_ && view_->kind == LMK_OBJECT_KIND_FUNCTION_TABLE ? view_->count : 0u;
    }
    // The function in slot i: indices past the end use the last slot; empty
    // slots and empty tables give a stub that does nothing.
    F* operator[](uint i) const {
        uint n = size();
        if (n == 0 || !view_->functions) return &lmk_detail::function_stub<F>::call;
        Lmk_Void_Function f = view_->functions[i < n ? i : n - 1];
        if (!f) return &lmk_detail::function_stub<F>::call;
        return reinterpret_cast<F*>(f);
    }
    F* operator[](int i) const { return (*this)[i < 0 ? 0u : uint(i)]; }
};
static_assert(sizeof(visible_function_table<void()>) == 8, "function table handle is one descriptor slot");

}  // namespace metal

// ---------------------------------------------------------------------------
// Bindless access. A descriptor heap is an array of 8-byte slots; an element
// converts to whichever resource handle the code asks for. The heap handles
// bound at buffer 0 (resources) and 2 (samplers) check the slot index against
// the heap's slot count: an index out of range reads an empty slot.

#ifndef LMK_PRELUDE_NO_BINDLESS
#define LMK_PRELUDE_BINDLESS 1

template <class T>
struct Bindless {
    T resource;
    operator T() const { return resource; }
};

struct BindlessResource {
    uint64_t raw_id;

    template <class T>
    operator T() const {
        static_assert(sizeof(T) == sizeof(uint64_t), "bindless resources are one 8-byte slot");
        T resource;
        __builtin_memcpy(&resource, &raw_id, sizeof(T));
        return resource;
    }
};
static_assert(sizeof(BindlessResource) == 8, "one descriptor slot");

namespace lmk_prelude {
template <uint32_t SlotCount>
struct descriptor_heap {
    const BindlessResource* slots_;

    descriptor_heap() = default;
    descriptor_heap(const BindlessResource* slots) : slots_(slots) {}
    descriptor_heap(const void* slots) : slots_(static_cast<const BindlessResource*>(slots)) {}
    descriptor_heap(decltype(nullptr)) : slots_(nullptr) {}

    const BindlessResource& operator[](uint32_t i) const {
        static const BindlessResource empty = {0};
        if (!slots_ || i >= SlotCount) return empty;
        return slots_[i];
    }
    const BindlessResource& operator[](int i) const { return (*this)[uint32_t(i < 0 ? SlotCount : i)]; }
    explicit operator bool() const { return slots_ != nullptr; }
};
}  // namespace lmk_prelude

typedef lmk_prelude::descriptor_heap<LMK_RESOURCE_HEAP_SLOTS> ResourceDescriptorHeap_t;
typedef lmk_prelude::descriptor_heap<LMK_SAMPLER_HEAP_SLOTS> SamplerDescriptorHeap_t;
#endif
