// PNG scanline un-filtering kernels, written with the compiler's portable
// vector extensions (128-bit vectors of 8- or 16-bit lanes).

#include "image/png_simd_internal.h"

#include <cstring>
#include <utility>

namespace image {

namespace {

typedef uint8_t _U8x4 __attribute__((vector_size(4)));
typedef uint8_t _U8x8 __attribute__((vector_size(8)));
typedef uint8_t _U8x16 __attribute__((vector_size(16)));
typedef int16_t _I16x4 __attribute__((vector_size(8)));
typedef int16_t _I16x8 __attribute__((vector_size(16)));

// Byte vector of N lanes and the 16-bit vector of the same lane count.
template <int N> struct _Vec;
template <> struct _Vec<4> {
    typedef _U8x4 U8;
    typedef _I16x4 I16;
};
template <> struct _Vec<8> {
    typedef _U8x8 U8;
    typedef _I16x8 I16;
};
}  // namespace

template <class V> static inline V _load(const uint8_t* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <class V> static inline void _store(uint8_t* p, V v) { std::memcpy(p, &v, sizeof(V)); }

// Loads `n` bytes (n <= sizeof(V)) into the low lanes, zeros above.
template <class V> static inline V _load_partial(const uint8_t* p, size_t n) {
    V v = {};
    std::memcpy(&v, p, n);
    return v;
}

// Moves the bytes N lanes up (towards higher addresses), zeros shifted in.
template <int N, size_t... I> static inline _U8x16 _shl_impl(_U8x16 v, std::index_sequence<I...>) {
    const _U8x16 z = {};
    return __builtin_shufflevector(z, v, (I >= (size_t)N ? (int)(16 + I - N) : 0)...);
}
template <int N> static inline _U8x16 _shl(_U8x16 v) { return _shl_impl<N>(v, std::make_index_sequence<16>{}); }

// Repeats the BPP bytes starting at lane FROM over the whole vector.
template <int BPP, int FROM, size_t... I> static inline _U8x16 _bcast_impl(_U8x16 v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, (int)(FROM + I % BPP)...);
}
template <int BPP, int FROM> static inline _U8x16 _bcast(_U8x16 v) {
    return _bcast_impl<BPP, FROM>(v, std::make_index_sequence<16>{});
}

// ---------------------------------------------------------------------------
// Sub: a running prefix sum of pixels inside each vector (shifted adds), plus
// the last pixel of the previous vector.

void _png_defilter_sub_bpp4_simd(uint8_t* dst, const uint8_t* src, int64_t len) {
    _U8x16 prev = {};
    int64_t i = 0;
    for (; i + 16 <= len; i += 16) {
        _U8x16 v = _load<_U8x16>(src + i);
        v += _shl<4>(v);
        v += _shl<8>(v);
        v += _bcast<4, 12>(prev);
        _store(dst + i, v);
        prev = v;
    }
    if (i < len) {
        size_t n = (size_t)(len - i);
        _U8x16 v = _load_partial<_U8x16>(src + i, n);
        v += _shl<4>(v);
        v += _shl<8>(v);
        v += _bcast<4, 12>(prev);
        std::memcpy(dst + i, &v, n);
    }
}

void _png_defilter_sub_bpp8_simd(uint8_t* dst, const uint8_t* src, int64_t len) {
    _U8x16 prev = {};
    int64_t i = 0;
    for (; i + 16 <= len; i += 16) {
        _U8x16 v = _load<_U8x16>(src + i);
        v += _shl<8>(v);
        v += _bcast<8, 8>(prev);
        _store(dst + i, v);
        prev = v;
    }
    if (i < len) {
        size_t n = (size_t)(len - i);
        _U8x16 v = _load_partial<_U8x16>(src + i, n);
        v += _shl<8>(v);
        v += _bcast<8, 8>(prev);
        std::memcpy(dst + i, &v, n);
    }
}

void _png_defilter_sub_bpp3_simd(uint8_t* dst, const uint8_t* src, int64_t len) {
    // Four pixels (12 bytes) per step; the four bytes above them are stored
    // too and rewritten by the next step, so every store stays inside the row.
    _U8x16 prev = {};
    int64_t i = 0;
    for (; i + 16 <= len; i += 12) {
        _U8x16 v = _load<_U8x16>(src + i);
        v += _shl<3>(v);
        v += _shl<6>(v);
        v += _bcast<3, 9>(prev);
        _store(dst + i, v);
        prev = v;
    }
    if (i < len) {
        size_t n = (size_t)(len - i);  // at most 15 bytes: five pixels
        _U8x16 v = _load_partial<_U8x16>(src + i, n);
        v += _shl<3>(v);
        v += _shl<6>(v);
        v += _shl<12>(v);
        v += _bcast<3, 9>(prev);
        std::memcpy(dst + i, &v, n);
    }
}

// ---------------------------------------------------------------------------
// Up: x + b, 32, 16, 8 and then 1 byte per step.

void _png_defilter_up_simd16(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    int64_t i = 0;
    for (; i + 32 <= len; i += 32) {
        _U8x16 a0 = _load<_U8x16>(src + i) + _load<_U8x16>(prior + i);
        _U8x16 a1 = _load<_U8x16>(src + i + 16) + _load<_U8x16>(prior + i + 16);
        _store(dst + i, a0);
        _store(dst + i + 16, a1);
    }
    for (; i + 16 <= len; i += 16) _store(dst + i, _load<_U8x16>(src + i) + _load<_U8x16>(prior + i));
    for (; i + 8 <= len; i += 8) _store(dst + i, _load<_U8x8>(src + i) + _load<_U8x8>(prior + i));
    for (; i < len; i++) dst[i] = (uint8_t)(src[i] + prior[i]);
}

// ---------------------------------------------------------------------------
// Average and Paeth carry the previous pixel in a register and go pixel by
// pixel. Pixels are moved as whole 4- or 8-byte words; for 3-byte pixels the
// word's fourth byte belongs to the next pixel (read) or is rewritten by it
// (store), and the last pixel of the row moves exactly three bytes.

template <int BPP> struct _Pixel_Vec {
    static constexpr int LANES = BPP <= 4 ? 4 : 8;
    typedef typename _Vec<LANES>::U8 U8;
    typedef typename _Vec<LANES>::I16 I16;
};

template <int BPP> static inline typename _Pixel_Vec<BPP>::U8 _load_pixel(const uint8_t* p, bool last) {
    typedef typename _Pixel_Vec<BPP>::U8 U8;
    if (BPP == (int)sizeof(U8) || !last) return _load<U8>(p);
    return _load_partial<U8>(p, BPP);
}

template <int BPP> static inline void _store_pixel(uint8_t* p, typename _Pixel_Vec<BPP>::U8 v, bool last) {
    typedef typename _Pixel_Vec<BPP>::U8 U8;
    if (BPP == (int)sizeof(U8) || !last)
        _store(p, v);
    else
        std::memcpy(p, &v, BPP);
}

template <class U8> static inline U8 _floor_avg(U8 a, U8 b) { return (U8)((a & b) + ((a ^ b) >> 1)); }

template <class I16> static inline I16 _abs16(I16 v) {
    I16 m = v >> 15;
    return (v ^ m) - m;
}

// The Paeth predictor in 16-bit lanes.
template <class I16> static inline I16 _paeth(I16 a, I16 b, I16 c) {
    I16 pa = _abs16(b - c);
    I16 pb = _abs16(a - c);
    I16 pc = _abs16(a + b - c - c);
    I16 take_a = (I16)((pa <= pb) & (pa <= pc));
    I16 take_b = (I16)(pb <= pc);
    I16 b_or_c = (b & take_b) | (c & ~take_b);
    return (a & take_a) | (b_or_c & ~take_a);
}

template <int BPP> static void _avg_row(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    typedef typename _Pixel_Vec<BPP>::U8 U8;
    U8 a = {};
    const int64_t pixels = len / BPP;
    for (int64_t k = 0; k < pixels; k++) {
        const bool last = k == pixels - 1;
        U8 x = _load_pixel<BPP>(src + k * BPP, last);
        U8 b = _load_pixel<BPP>(prior + k * BPP, last);
        a = x + _floor_avg(a, b);
        _store_pixel<BPP>(dst + k * BPP, a, last);
    }
}

template <int BPP> static void _paeth_row(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    typedef typename _Pixel_Vec<BPP>::U8 U8;
    typedef typename _Pixel_Vec<BPP>::I16 I16;
    I16 a = {}, c = {};
    const int64_t pixels = len / BPP;
    for (int64_t k = 0; k < pixels; k++) {
        const bool last = k == pixels - 1;
        I16 x = __builtin_convertvector(_load_pixel<BPP>(src + k * BPP, last), I16);
        I16 b = __builtin_convertvector(_load_pixel<BPP>(prior + k * BPP, last), I16);
        a = (x + _paeth(a, b, c)) & 0xFF;
        c = b;
        _store_pixel<BPP>(dst + k * BPP, __builtin_convertvector(a, U8), last);
    }
}

void _png_defilter_avg_bpp3_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    _avg_row<3>(dst, src, prior, len);
}
void _png_defilter_avg_bpp4_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    _avg_row<4>(dst, src, prior, len);
}
void _png_defilter_paeth_bpp3_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    _paeth_row<3>(dst, src, prior, len);
}
void _png_defilter_paeth_bpp4_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    _paeth_row<4>(dst, src, prior, len);
}
void _png_defilter_paeth_bpp8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len) {
    _paeth_row<8>(dst, src, prior, len);
}

// ---------------------------------------------------------------------------
// Dispatcher. Pixel sizes without a kernel handle the first pixel and then go
// byte by byte (the left neighbour is `bpp` bytes back in the destination).

bool _png_defilter_scanline_simd(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior,
                                 int64_t row_bytes, int64_t bpp) {
    if (filter > 4) return false;
    if (row_bytes <= 0 || bpp < 1) return true;
    if (bpp > row_bytes) bpp = row_bytes;
    if (!prior) {
        // A zero prior row: Up is a copy, Paeth is Sub.
        if (filter == 2) filter = 0;
        if (filter == 4) filter = 1;
    }
    switch (filter) {
    case 0: std::memcpy(dst, src, (size_t)row_bytes); return true;
    case 1:
        if (bpp == 3) return _png_defilter_sub_bpp3_simd(dst, src, row_bytes), true;
        if (bpp == 4) return _png_defilter_sub_bpp4_simd(dst, src, row_bytes), true;
        if (bpp == 8) return _png_defilter_sub_bpp8_simd(dst, src, row_bytes), true;
        std::memcpy(dst, src, (size_t)bpp);
        for (int64_t i = bpp; i < row_bytes; i++) dst[i] = (uint8_t)(src[i] + dst[i - bpp]);
        return true;
    case 2: _png_defilter_up_simd16(dst, src, prior, row_bytes); return true;
    case 3:
        if (prior && row_bytes % bpp == 0) {
            if (bpp == 3) return _png_defilter_avg_bpp3_simd(dst, src, prior, row_bytes), true;
            if (bpp == 4) return _png_defilter_avg_bpp4_simd(dst, src, prior, row_bytes), true;
        }
        for (int64_t i = 0; i < bpp; i++) dst[i] = (uint8_t)(src[i] + (prior ? prior[i] >> 1 : 0));
        for (int64_t i = bpp; i < row_bytes; i++)
            dst[i] = (uint8_t)(src[i] + (((unsigned)dst[i - bpp] + (prior ? prior[i] : 0)) >> 1));
        return true;
    case 4:
        if (row_bytes % bpp == 0) {
            if (bpp == 3) return _png_defilter_paeth_bpp3_simd(dst, src, prior, row_bytes), true;
            if (bpp == 4) return _png_defilter_paeth_bpp4_simd(dst, src, prior, row_bytes), true;
            if (bpp == 8) return _png_defilter_paeth_bpp8_simd(dst, src, prior, row_bytes), true;
        }
        for (int64_t i = 0; i < bpp; i++) dst[i] = (uint8_t)(src[i] + prior[i]);
        for (int64_t i = bpp; i < row_bytes; i++) {
            int a = dst[i - bpp], b = prior[i], c = prior[i - bpp];
            int p = a + b - c;
            int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
            int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            dst[i] = (uint8_t)(src[i] + pred);
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// RGB to RGBA kernels.

static const _U8x16 _ALPHA_MASK = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
static const _U8x16 _RGB_MASK = {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};

// Spreads 48 RGB bytes (three vectors) over 64 RGBA bytes with zero alpha.
static inline void _spread_rgb16(_U8x16 v0, _U8x16 v1, _U8x16 v2, _U8x16 out[4]) {
    const _U8x16 z = {};
    out[0] = __builtin_shufflevector(v0, z, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16);
    _U8x16 t1 = __builtin_shufflevector(v0, v1, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 0, 0, 0);
    out[1] = __builtin_shufflevector(t1, z, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16);
    _U8x16 t2 = __builtin_shufflevector(v1, v2, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0, 0);
    out[2] = __builtin_shufflevector(t2, z, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16);
    out[3] = __builtin_shufflevector(v2, z, 4, 5, 6, 16, 7, 8, 9, 16, 10, 11, 12, 16, 13, 14, 15, 16);
}

// Four RGB pixels (12 bytes in the low lanes) spread to RGBA with zero alpha.
static inline _U8x16 _spread_rgb4(_U8x16 v) {
    const _U8x16 z = {};
    return __builtin_shufflevector(v, z, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16);
}

void _png_expand_rgb8_row_to_rgba8(uint8_t* dst, const uint8_t* src, int64_t width) {
    int64_t x = 0;
    for (; x + 16 <= width; x += 16) {
        _U8x16 out[4];
        _spread_rgb16(_load<_U8x16>(src + 3 * x), _load<_U8x16>(src + 3 * x + 16), _load<_U8x16>(src + 3 * x + 32),
                      out);
        for (int j = 0; j < 4; j++) _store(dst + 4 * x + 16 * j, out[j] | _ALPHA_MASK);
    }
    for (; x < width; x++) {
        dst[4 * x + 0] = src[3 * x + 0];
        dst[4 * x + 1] = src[3 * x + 1];
        dst[4 * x + 2] = src[3 * x + 2];
        dst[4 * x + 3] = 255;
    }
}

void _png_defilter_up_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                         int64_t width) {
    if (!prior_rgba) return _png_expand_rgb8_row_to_rgba8(dst, src, width);
    int64_t x = 0;
    for (; x + 16 <= width; x += 16) {
        _U8x16 out[4];
        _spread_rgb16(_load<_U8x16>(src + 3 * x), _load<_U8x16>(src + 3 * x + 16), _load<_U8x16>(src + 3 * x + 32),
                      out);
        for (int j = 0; j < 4; j++) {
            _U8x16 b = _load<_U8x16>(prior_rgba + 4 * x + 16 * j) & _RGB_MASK;
            _store(dst + 4 * x + 16 * j, (out[j] + b) | _ALPHA_MASK);
        }
    }
    for (; x < width; x++) {
        for (int k = 0; k < 3; k++) dst[4 * x + k] = (uint8_t)(src[3 * x + k] + prior_rgba[4 * x + k]);
        dst[4 * x + 3] = 255;
    }
}

void _png_defilter_sub_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, int64_t width) {
    _U8x16 prev = {};  // alpha lanes stay zero here; alpha is set on store
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        // 16 bytes may be loaded while they lie inside the row (not for the last four pixels).
        _U8x16 v = x + 6 <= width ? _load<_U8x16>(src + 3 * x) : _load_partial<_U8x16>(src + 3 * x, 12);
        v = _spread_rgb4(v);
        v += _shl<4>(v);
        v += _shl<8>(v);
        v += _bcast<4, 12>(prev);
        _store(dst + 4 * x, v | _ALPHA_MASK);
        prev = v;
    }
    if (x < width) {
        size_t n = (size_t)(width - x);
        _U8x16 v = _spread_rgb4(_load_partial<_U8x16>(src + 3 * x, 3 * n));
        v += _shl<4>(v);
        v += _shl<8>(v);
        v += _bcast<4, 12>(prev);
        v |= _ALPHA_MASK;
        std::memcpy(dst + 4 * x, &v, 4 * n);
    }
}

// Average and Paeth from RGB to RGBA, pixel by pixel; `HAS_PRIOR` false reads a zero prior row.
template <bool HAS_PRIOR>
static void _avg_rgb_to_rgba(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t width) {
    const _U8x4 alpha = {0, 0, 0, 255};
    _U8x4 a = {};
    for (int64_t x = 0; x < width; x++) {
        _U8x4 v = x + 1 < width ? _load<_U8x4>(src + 3 * x) : _load_partial<_U8x4>(src + 3 * x, 3);
        _U8x4 b = {};
        if (HAS_PRIOR) b = _load<_U8x4>(prior + 4 * x);
        a = v + _floor_avg(a, b);
        _store(dst + 4 * x, a | alpha);
    }
}

template <bool HAS_PRIOR>
static void _paeth_rgb_to_rgba(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t width) {
    const _U8x4 alpha = {0, 0, 0, 255};
    _I16x4 a = {}, c = {};
    for (int64_t x = 0; x < width; x++) {
        _U8x4 v8 = x + 1 < width ? _load<_U8x4>(src + 3 * x) : _load_partial<_U8x4>(src + 3 * x, 3);
        _I16x4 v = __builtin_convertvector(v8, _I16x4);
        _I16x4 b = {};
        if (HAS_PRIOR) b = __builtin_convertvector(_load<_U8x4>(prior + 4 * x), _I16x4);
        a = (v + _paeth(a, b, c)) & 0xFF;
        c = b;
        _store(dst + 4 * x, __builtin_convertvector(a, _U8x4) | alpha);
    }
}

void _png_defilter_avg_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                          int64_t width) {
    if (prior_rgba)
        _avg_rgb_to_rgba<true>(dst, src, prior_rgba, width);
    else
        _avg_rgb_to_rgba<false>(dst, src, nullptr, width);
}

void _png_defilter_paeth_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                            int64_t width) {
    if (prior_rgba)
        _paeth_rgb_to_rgba<true>(dst, src, prior_rgba, width);
    else
        _png_defilter_sub_bpp3_to_rgba8_simd(dst, src, width);
}

bool _png_defilter_rgb8_to_rgba8(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                 int64_t width) {
    switch (filter) {
    case 0: _png_expand_rgb8_row_to_rgba8(dst, src, width); return true;
    case 1: _png_defilter_sub_bpp3_to_rgba8_simd(dst, src, width); return true;
    case 2: _png_defilter_up_bpp3_to_rgba8_simd(dst, src, prior_rgba, width); return true;
    case 3: _png_defilter_avg_bpp3_to_rgba8_simd(dst, src, prior_rgba, width); return true;
    case 4: _png_defilter_paeth_bpp3_to_rgba8_simd(dst, src, prior_rgba, width); return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Wavefront: R rows, row r handles pixel t - r at step t. The vector holds
// four 16-bit lanes per row. Row r's above pixel is row r - 1's result of the
// previous step, its above-left pixel the above pixel of the previous step.
// Sub rows see their above and above-left inputs forced to zero, which makes
// the Paeth predictor the left neighbour. Average rows take the mean of left
// and above in place of the Paeth predictor. Rows that have not started yet
// keep zero results, which are exactly the left and above-left inputs (zero)
// of their own first pixel and of the next row's first pixel.
//
// PAETH and AVG say which predictors the block needs: a block without Average
// rows skips the mean, one without Paeth rows skips the Paeth predictor (its
// Sub rows take the left neighbour as it is).

typedef uint32_t _U32x2 __attribute__((vector_size(8)));

template <bool PAETH, bool AVG>
static inline _I16x8 _wavefront_predict(_I16x8 a, _I16x8 b, _I16x8 c, _I16x8 paeth_mask, _I16x8 avg_mask) {
    if (!AVG) return _paeth(a, b & paeth_mask, c & paeth_mask);
    const _I16x8 mean = (a + b) >> 1;
    // Without Paeth rows the others are Sub: the left neighbour.
    const _I16x8 other = PAETH ? _paeth(a, b & paeth_mask, c & paeth_mask) : a;
    return (mean & avg_mask) | (other & ~avg_mask);
}

template <int R, int SRC_BPP, bool FORCE_ALPHA, bool PAETH, bool AVG>
static void _wavefront(uint8_t* const* dst, const uint8_t* const* src, uint64_t filters, const uint8_t* prior,
                       int64_t width) {
    constexpr int NV = R / 2;  // two rows per 8-lane vector

    _I16x8 paeth_mask[NV], avg_mask[NV];
    for (int r = 0; r < R; r++) {
        const uint64_t f = (filters >> (8 * r)) & 0xFF;
        for (int k = 0; k < 4; k++) {
            paeth_mask[r / 2][4 * (r % 2) + k] = f == 4 ? -1 : 0;
            avg_mask[r / 2][4 * (r % 2) + k] = f == 3 ? -1 : 0;
        }
    }
    const _U8x8 alpha = {0, 0, 0, (uint8_t)(FORCE_ALPHA ? 255 : 0), 0, 0, 0, (uint8_t)(FORCE_ALPHA ? 255 : 0)};

    _I16x8 out[NV] = {};     // each row's last result (its left neighbour)
    _I16x8 b_prev[NV] = {};  // each row's above input of the previous step
    const int64_t steps = width + R - 1;

    // One step for rows lo..hi-1 (the others are outside their rows).
    auto step = [&](int64_t t, int lo, int hi) {
        _I16x8 top = {};
        if (prior && t < width) top = __builtin_convertvector(_load_partial<_U8x8>(prior + 4 * t, 4), _I16x8);
        _I16x8 b[NV], c[NV];
        b[0] = __builtin_shufflevector(top, out[0], 0, 1, 2, 3, 8, 9, 10, 11);
        for (int j = 1; j < NV; j++) b[j] = __builtin_shufflevector(out[j - 1], out[j], 4, 5, 6, 7, 8, 9, 10, 11);
        uint8_t xb[4 * R] = {};
        for (int r = lo; r < hi; r++) std::memcpy(xb + 4 * r, src[r] + SRC_BPP * (t - r), SRC_BPP);
        uint8_t ob[4 * R];
        for (int j = 0; j < NV; j++) {
            c[j] = b_prev[j];
            b_prev[j] = b[j];
            _I16x8 x = __builtin_convertvector(_load<_U8x8>(xb + 8 * j), _I16x8);
            _I16x8 res = (x + _wavefront_predict<PAETH, AVG>(out[j], b[j], c[j], paeth_mask[j], avg_mask[j])) & 0xFF;
            // Rows not started yet stay zero.
            for (int h = 0; h < 2; h++)
                if (2 * j + h >= hi)
                    for (int k = 0; k < 4; k++) res[4 * h + k] = 0;
            out[j] = res;
            _store(ob + 8 * j, __builtin_convertvector(res, _U8x8) | alpha);
        }
        for (int r = lo; r < hi; r++) std::memcpy(dst[r] + 4 * (t - r), ob + 4 * r, 4);
    };

    // Prologue: rows start one after another.
    int64_t t = 0;
    for (; t < R - 1 && t < steps; t++) step(t, t >= width ? (int)(t - width + 1) : 0, (int)t + 1);

    // Steady state: every row inside its row; whole 4-byte source words may be
    // read while no row is at its last pixel.
    if (t < width - 1) {
        const uint8_t* s[R];
        uint8_t* d[R];
        for (int r = 0; r < R; r++) {
            s[r] = src[r] - SRC_BPP * r;
            d[r] = dst[r] - 4 * r;
        }
        for (; t < width - 1; t++) {
            _I16x8 top = {};
            if (prior) top = __builtin_convertvector(_load_partial<_U8x8>(prior + 4 * t, 4), _I16x8);
            _I16x8 b[NV];
            b[0] = __builtin_shufflevector(top, out[0], 0, 1, 2, 3, 8, 9, 10, 11);
            for (int j = 1; j < NV; j++)
                b[j] = __builtin_shufflevector(out[j - 1], out[j], 4, 5, 6, 7, 8, 9, 10, 11);
            for (int j = 0; j < NV; j++) {
                const _I16x8 c = b_prev[j];
                b_prev[j] = b[j];
                uint32_t w0, w1;
                std::memcpy(&w0, s[2 * j] + SRC_BPP * t, 4);
                std::memcpy(&w1, s[2 * j + 1] + SRC_BPP * t, 4);
                const _U32x2 words = {w0, w1};
                _I16x8 x = __builtin_convertvector((_U8x8)words, _I16x8);
                _I16x8 res = (x + _wavefront_predict<PAETH, AVG>(out[j], b[j], c, paeth_mask[j], avg_mask[j])) & 0xFF;
                out[j] = res;
                const _U32x2 o = (_U32x2)(__builtin_convertvector(res, _U8x8) | alpha);
                const uint32_t o0 = o[0], o1 = o[1];
                std::memcpy(d[2 * j] + 4 * t, &o0, 4);
                std::memcpy(d[2 * j + 1] + 4 * t, &o1, 4);
            }
        }
    }

    // Epilogue: the trailing rows finish.
    for (; t < steps; t++) step(t, t >= width ? (int)(t - width + 1) : 0, t < R ? (int)t + 1 : R);
}

// The kernel for the predictors a block's rows use.
template <int R, int SRC_BPP, bool FORCE_ALPHA>
static void _wavefront_dispatch(uint8_t* const* dst, const uint8_t* const* src, uint64_t filters,
                                const uint8_t* prior, int64_t width) {
    bool paeth = false, avg = false;
    for (int r = 0; r < R; r++) {
        const uint64_t f = (filters >> (8 * r)) & 0xFF;
        paeth |= f == 4;
        avg |= f == 3;
    }
    if (!avg)
        _wavefront<R, SRC_BPP, FORCE_ALPHA, true, false>(dst, src, filters, prior, width);
    else if (!paeth)
        _wavefront<R, SRC_BPP, FORCE_ALPHA, false, true>(dst, src, filters, prior, width);
    else
        _wavefront<R, SRC_BPP, FORCE_ALPHA, true, true>(dst, src, filters, prior, width);
}

void _png_defilter_serial_bpp4_wavefront4(uint8_t* const dst[4], const uint8_t* const src[4], uint32_t filters,
                                          const uint8_t* prior, int64_t width) {
    _wavefront_dispatch<4, 4, false>(dst, src, filters, prior, width);
}
void _png_defilter_serial_bpp4_wavefront8(uint8_t* const dst[8], const uint8_t* const src[8], uint64_t filters,
                                          const uint8_t* prior, int64_t width) {
    _wavefront_dispatch<8, 4, false>(dst, src, filters, prior, width);
}
void _png_defilter_serial_bpp3_wavefront4_rgba8(uint8_t* const dst[4], const uint8_t* const src[4],
                                                uint32_t filters, const uint8_t* prior_rgba, int64_t width) {
    _wavefront_dispatch<4, 3, true>(dst, src, filters, prior_rgba, width);
}
void _png_defilter_serial_bpp3_wavefront8_rgba8(uint8_t* const dst[8], const uint8_t* const src[8],
                                                uint64_t filters, const uint8_t* prior_rgba, int64_t width) {
    _wavefront_dispatch<8, 3, true>(dst, src, filters, prior_rgba, width);
}

// ---------------------------------------------------------------------------
// Byte-wise references.

static inline uint8_t _paeth_ref(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return (uint8_t)a;
    if (pb <= pc) return (uint8_t)b;
    return (uint8_t)c;
}

bool _png_defilter_scanline_scalar(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior,
                                   int64_t row_bytes, int64_t bpp) {
    if (filter > 4) return false;
    for (int64_t i = 0; i < row_bytes; i++) {
        int a = i >= bpp ? dst[i - bpp] : 0;
        int b = prior ? prior[i] : 0;
        int c = (prior && i >= bpp) ? prior[i - bpp] : 0;
        int pred = 0;
        switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = _paeth_ref(a, b, c); break;
        }
        dst[i] = (uint8_t)(src[i] + pred);
    }
    return true;
}

bool _png_defilter_rgb8_to_rgba8_scalar(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                        int64_t width) {
    if (filter > 4) return false;
    for (int64_t x = 0; x < width; x++) {
        for (int k = 0; k < 3; k++) {
            int a = x > 0 ? dst[4 * (x - 1) + k] : 0;
            int b = prior_rgba ? prior_rgba[4 * x + k] : 0;
            int c = (prior_rgba && x > 0) ? prior_rgba[4 * (x - 1) + k] : 0;
            int pred = 0;
            switch (filter) {
            case 0: pred = 0; break;
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = _paeth_ref(a, b, c); break;
            }
            dst[4 * x + k] = (uint8_t)(src[3 * x + k] + pred);
        }
        dst[4 * x + 3] = 255;
    }
    return true;
}

}  // namespace image
