// The rasteriser of the CPU device (see rhi/raster_cpu.h).

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/cpu.h"
#include "common/memory.h"
#include "common/thread_exit.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/prelude/half.h"
#include "rhi/raster_cpu.h"
#include "rhi/shader.h"
#include "rhi/texture.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Attachment formats.

bool raster_color_format_supported(Texture_Format format) {
    switch (format) {
        case Texture_Format::R8_Unorm:
        case Texture_Format::RGBA8_Unorm:
        case Texture_Format::RGBA8_Srgb:
        case Texture_Format::BGRA8_Unorm:
        case Texture_Format::BGRA8_Srgb:
        case Texture_Format::R16_Float:
        case Texture_Format::R32_Float:
        case Texture_Format::RGBA16_Float:
        case Texture_Format::RGBA32_Float: return true;
        default: return false;
    }
}

static float _half_round(float v) {
    return metal::lmk_detail::half_bits_to_float(metal::lmk_detail::float_to_half_bits(v));
}

// 8-bit unorm: clamped, rounded to nearest; NaN stores 0.
static uint8_t _unorm8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return (uint8_t)(v * 255.0f + 0.5f);
}

static float _srgb_encode(float l) {
    if (!(l > 0.0f)) return 0.0f;
    if (l >= 1.0f) return 1.0f;
    return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

struct Srgb_Table {
    float to_linear[256];
    Srgb_Table() {
        for (int i = 0; i < 256; ++i) {
            float s = float(i) / 255.0f;
            to_linear[i] = s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
        }
    }
};
static const Srgb_Table SRGB;

static bool _is_srgb(Texture_Format f) { return f == Texture_Format::RGBA8_Srgb || f == Texture_Format::BGRA8_Srgb; }

// Half-float rounding of four values at once where the processor converts
// halves itself.
__attribute__((target("f16c"))) static void _half_round4_f16c(float v[4]) {
    __m128 x = _mm_loadu_ps(v);
    _mm_storeu_ps(v, _mm_cvtph_ps(_mm_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)));
}
__attribute__((target("f16c"))) static void _encode_half4_f16c(const float v[4], uint16_t out[4]) {
    _mm_storel_epi64((__m128i*)out, _mm_cvtps_ph(_mm_loadu_ps(v), _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) static void _decode_half4_f16c(const uint16_t in[4], float v[4]) {
    _mm_storeu_ps(v, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)in)));
}
// F16C is encoded with VEX prefixes, so it needs the operating system's AVX
// support as well as the instruction bit.
static const bool HAS_F16C = common::cpu_features().f16c;

// A row of RGBA16_Float pixels from floats that are already halves.
__attribute__((target("avx,f16c"))) static void _encode_half_row_f16c(const float* src, uint16_t* dst, u32 pixels) {
    for (u32 i = 0; i < pixels; ++i)
        _mm_storel_epi64((__m128i*)(dst + 4 * i), _mm_cvtps_ph(_mm_loadu_ps(src + 4 * i), _MM_FROUND_TO_NEAREST_INT));
}

void raster_round_to_format(Texture_Format format, float c[4]) {
    switch (format) {
        case Texture_Format::RGBA16_Float:
            if (HAS_F16C) {
                _half_round4_f16c(c);
            } else {
                for (int k = 0; k < 4; ++k) c[k] = _half_round(c[k]);
            }
            return;
        case Texture_Format::RGBA32_Float: return;
        case Texture_Format::R32_Float: c[1] = c[2] = 0.0f, c[3] = 1.0f; return;
        case Texture_Format::R16_Float:
            c[0] = _half_round(c[0]);
            c[1] = c[2] = 0.0f, c[3] = 1.0f;
            return;
        case Texture_Format::R8_Unorm:
            c[0] = float(_unorm8(c[0])) / 255.0f;
            c[1] = c[2] = 0.0f, c[3] = 1.0f;
            return;
        case Texture_Format::RGBA8_Srgb:
        case Texture_Format::BGRA8_Srgb:
            for (int k = 0; k < 3; ++k) c[k] = SRGB.to_linear[_unorm8(_srgb_encode(c[k]))];
            c[3] = float(_unorm8(c[3])) / 255.0f;
            return;
        default:
            for (int k = 0; k < 4; ++k) c[k] = float(_unorm8(c[k])) / 255.0f;
            return;
    }
}

// Reads one texel as the colour a render pass sees.
static void _decode(Texture_Format f, const uint8_t* p, float c[4]) {
    switch (f) {
        case Texture_Format::RGBA16_Float:
            if (HAS_F16C) {
                _decode_half4_f16c((const uint16_t*)p, c);
            } else {
                const uint16_t* h = (const uint16_t*)p;
                for (int k = 0; k < 4; ++k) c[k] = metal::lmk_detail::half_bits_to_float(h[k]);
            }
            return;
        case Texture_Format::RGBA32_Float: std::memcpy(c, p, 16); return;
        case Texture_Format::R32_Float:
            std::memcpy(c, p, 4);
            c[1] = c[2] = 0.0f, c[3] = 1.0f;
            return;
        case Texture_Format::R16_Float: {
            uint16_t h;
            std::memcpy(&h, p, 2);
            c[0] = metal::lmk_detail::half_bits_to_float(h);
            c[1] = c[2] = 0.0f, c[3] = 1.0f;
            return;
        }
        case Texture_Format::R8_Unorm:
            c[0] = float(p[0]) / 255.0f;
            c[1] = c[2] = 0.0f, c[3] = 1.0f;
            return;
        default: {
            bool bgra = f == Texture_Format::BGRA8_Unorm || f == Texture_Format::BGRA8_Srgb;
            uint8_t r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2];
            if (_is_srgb(f)) {
                c[0] = SRGB.to_linear[r], c[1] = SRGB.to_linear[g], c[2] = SRGB.to_linear[b];
            } else {
                c[0] = float(r) / 255.0f, c[1] = float(g) / 255.0f, c[2] = float(b) / 255.0f;
            }
            c[3] = float(p[3]) / 255.0f;
            return;
        }
    }
}

// Writes a colour that raster_round_to_format has already rounded.
static void _encode(Texture_Format f, const float c[4], uint8_t* p) {
    switch (f) {
        case Texture_Format::RGBA16_Float:
            if (HAS_F16C) {
                _encode_half4_f16c(c, (uint16_t*)p);
            } else {
                uint16_t* h = (uint16_t*)p;
                for (int k = 0; k < 4; ++k) h[k] = metal::lmk_detail::float_to_half_bits(c[k]);
            }
            return;
        case Texture_Format::RGBA32_Float: std::memcpy(p, c, 16); return;
        case Texture_Format::R32_Float: std::memcpy(p, c, 4); return;
        case Texture_Format::R16_Float: {
            uint16_t h = metal::lmk_detail::float_to_half_bits(c[0]);
            std::memcpy(p, &h, 2);
            return;
        }
        case Texture_Format::R8_Unorm: p[0] = _unorm8(c[0]); return;
        default: {
            bool bgra = f == Texture_Format::BGRA8_Unorm || f == Texture_Format::BGRA8_Srgb;
            bool srgb = _is_srgb(f);
            uint8_t r = _unorm8(srgb ? _srgb_encode(c[0]) : c[0]);
            uint8_t g = _unorm8(srgb ? _srgb_encode(c[1]) : c[1]);
            uint8_t b = _unorm8(srgb ? _srgb_encode(c[2]) : c[2]);
            p[0] = bgra ? b : r, p[1] = g, p[2] = bgra ? r : b, p[3] = _unorm8(c[3]);
            return;
        }
    }
}

static float _depth_at(const Texture_Object* t, u32 x, u32 y) {
    float d;
    std::memcpy(&d, t->view.data + (u64)y * t->view.row_pitch + (u64)x * t->bytes_per_pixel, 4);
    return d;
}

static bool _depth_passes(u32 compare, float frag, float stored) {
    switch (compare) {
        case 0: return false;
        case 1: return frag < stored;
        case 2: return frag == stored;
        case 3: return frag <= stored;
        case 4: return frag > stored;
        case 5: return frag != stored;
        case 6: return frag >= stored;
        default: return true;
    }
}

// ---------------------------------------------------------------------------
// Triangle set-up.

namespace {

// One triangle ready to rasterise: a triangle of a draw, or a piece of one
// that clipping cut out. Vertices are snapped, wound so that the edge
// functions are positive inside.
struct Setup_Tri {
    int64_t x[3], y[3];       // 1/256 pixel
    int64_t step_x[3];        // edge i: change per pixel to the right
    int64_t step_y[3];        //         and per pixel down
    int64_t bias[3];          // 0 on top and left edges, -1 elsewhere
    double inv_area;
    float z[3];               // depth of each vertex
    float inv_w[3];           // 1 / clip w of each vertex
    float bary[3][3];         // each vertex in barycentric weights of the draw's triangle
    int32_t x0, y0, x1, y1;   // pixel bounds, clamped to the render area (x1, y1 exclusive)
    u32 draw;
    u32 first_index;          // of the draw's triangle
    bool perspective;         // the vertices' w differ
    bool identity;            // bary is the identity: nothing was clipped or swapped
    u64 hash;                 // of the draw's triangle (passes that reuse tiles)
};

struct Clip_Vertex {
    double p[4];
    double b[3];
};

struct Setup_Context {
    u32 width = 0, height = 0;
    double guard_ndc_x = 0, guard_ndc_y = 0;
};

bool _finite4(const float* p) {
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(p[k])) return false;
    return true;
}

constexpr double W_EPSILON = 1e-6;

// Distance of a clip-space vertex to one of the clip planes (inside >= 0).
double _plane(const Clip_Vertex& v, int plane, const Setup_Context& s) {
    switch (plane) {
        case 0: return v.p[3] - W_EPSILON;
        case 1: return s.guard_ndc_x * v.p[3] - v.p[0];
        case 2: return s.guard_ndc_x * v.p[3] + v.p[0];
        case 3: return s.guard_ndc_y * v.p[3] - v.p[1];
        default: return s.guard_ndc_y * v.p[3] + v.p[1];
    }
}

constexpr int CLIP_PLANES = 5;
constexpr int CLIP_MAX_VERTICES = 3 + CLIP_PLANES;

// Sutherland-Hodgman against every plane; returns the vertex count (0 when
// nothing is left).
int _clip(Clip_Vertex* poly, int n, const Setup_Context& s) {
    Clip_Vertex tmp[CLIP_MAX_VERTICES];
    for (int plane = 0; plane < CLIP_PLANES && n > 0; ++plane) {
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const Clip_Vertex& a = poly[i];
            const Clip_Vertex& b = poly[(i + 1) % n];
            double da = _plane(a, plane, s), db = _plane(b, plane, s);
            if (da >= 0) tmp[m++] = a;
            if ((da >= 0) != (db >= 0)) {
                double t = da / (da - db);
                Clip_Vertex& v = tmp[m++];
                for (int k = 0; k < 4; ++k) v.p[k] = a.p[k] + (b.p[k] - a.p[k]) * t;
                for (int k = 0; k < 3; ++k) v.b[k] = a.b[k] + (b.b[k] - a.b[k]) * t;
                // Put the new vertex exactly on the plane: with huge inputs the
                // interpolation above loses every digit that matters here.
                switch (plane) {
                    case 0: v.p[3] = W_EPSILON; break;
                    case 1: v.p[0] = s.guard_ndc_x * v.p[3]; break;
                    case 2: v.p[0] = -s.guard_ndc_x * v.p[3]; break;
                    case 3: v.p[1] = s.guard_ndc_y * v.p[3]; break;
                    default: v.p[1] = -s.guard_ndc_y * v.p[3]; break;
                }
            }
        }
        n = m;
        std::copy(tmp, tmp + n, poly);
    }
    return n;
}

// Snaps one screen-space triangle and appends it; nothing for a degenerate
// or empty one.
void _emit(const Clip_Vertex* v0, const Clip_Vertex* v1, const Clip_Vertex* v2, bool identity, u32 draw,
           u32 first_index, const Setup_Context& s, std::vector<Setup_Tri>* out) {
    const Clip_Vertex* v[3] = {v0, v1, v2};
    Setup_Tri t;
    double sx[3], sy[3];
    for (int i = 0; i < 3; ++i) {
        double w = v[i]->p[3];
        sx[i] = (v[i]->p[0] / w * 0.5 + 0.5) * s.width;
        sy[i] = (0.5 - v[i]->p[1] / w * 0.5) * s.height;
        t.x[i] = (int64_t)std::llround(sx[i] * (1 << RASTER_SUBPIXEL_BITS));
        t.y[i] = (int64_t)std::llround(sy[i] * (1 << RASTER_SUBPIXEL_BITS));
        t.z[i] = float(v[i]->p[2] / w);
        t.inv_w[i] = float(1.0 / w);
        for (int k = 0; k < 3; ++k) t.bary[i][k] = float(v[i]->b[k]);
    }
    int64_t area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.y[1] - t.y[0]) * (t.x[2] - t.x[0]);
    if (area == 0) return;
    if (area < 0) {
        std::swap(t.x[1], t.x[2]);
        std::swap(t.y[1], t.y[2]);
        std::swap(t.z[1], t.z[2]);
        std::swap(t.inv_w[1], t.inv_w[2]);
        for (int k = 0; k < 3; ++k) std::swap(t.bary[1][k], t.bary[2][k]);
        area = -area;
        identity = false;
    }
    // Pixels whose centres can lie inside.
    const int64_t one = 1 << RASTER_SUBPIXEL_BITS, half = one / 2;
    int64_t min_x = std::min({t.x[0], t.x[1], t.x[2]}), max_x = std::max({t.x[0], t.x[1], t.x[2]});
    int64_t min_y = std::min({t.y[0], t.y[1], t.y[2]}), max_y = std::max({t.y[0], t.y[1], t.y[2]});
    auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int64_t px0 = floor_div(min_x - half + one - 1, one), px1 = floor_div(max_x - half, one) + 1;
    int64_t py0 = floor_div(min_y - half + one - 1, one), py1 = floor_div(max_y - half, one) + 1;
    t.x0 = (int32_t)std::max<int64_t>(px0, 0);
    t.y0 = (int32_t)std::max<int64_t>(py0, 0);
    t.x1 = (int32_t)std::min<int64_t>(px1, s.width);
    t.y1 = (int32_t)std::min<int64_t>(py1, s.height);
    if (t.x0 >= t.x1 || t.y0 >= t.y1) return;
    // Edge i is opposite vertex i: from vertex i+1 to vertex i+2.
    for (int i = 0; i < 3; ++i) {
        int a = (i + 1) % 3, b = (i + 2) % 3;
        int64_t dx = t.x[b] - t.x[a], dy = t.y[b] - t.y[a];
        // E(p) = dx (p.y - a.y) - dy (p.x - a.x): positive inside.
        t.step_x[i] = -dy * one;
        t.step_y[i] = dx * one;
        bool top_left = (dy == 0 && dx > 0) || dy < 0;
        t.bias[i] = top_left ? 0 : -1;
    }
    t.inv_area = 1.0 / double(area);
    t.perspective = !(t.inv_w[0] == t.inv_w[1] && t.inv_w[1] == t.inv_w[2]);
    t.identity = identity;
    t.draw = draw;
    t.first_index = first_index;
    out->push_back(t);
}

void _setup_triangle(const float* p0, const float* p1, const float* p2, u32 draw, u32 first_index,
                     const Setup_Context& s, std::vector<Setup_Tri>* out) {
    if (!_finite4(p0) || !_finite4(p1) || !_finite4(p2)) return;
    Clip_Vertex poly[CLIP_MAX_VERTICES];
    const float* p[3] = {p0, p1, p2};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) poly[i].p[k] = p[i][k];
        for (int k = 0; k < 3; ++k) poly[i].b[k] = k == i ? 1.0 : 0.0;
    }
    bool inside = true;
    for (int plane = 0; plane < CLIP_PLANES && inside; ++plane)
        for (int i = 0; i < 3; ++i)
            if (_plane(poly[i], plane, s) < 0) inside = false;
    if (inside) {
        _emit(&poly[0], &poly[1], &poly[2], true, draw, first_index, s, out);
        return;
    }
    int n = _clip(poly, 3, s);
    for (int i = 1; i + 1 < n; ++i) _emit(&poly[0], &poly[i], &poly[i + 1], false, draw, first_index, s, out);
}

// ---------------------------------------------------------------------------
// The pass.

struct Draw_State {
    const Raster_Draw* draw = nullptr;
    Lmk_Dispatch_Args args = {};
    std::vector<uint8_t> records;  // one vertex record per index
    u32 stride = 0;
};

// What one pass needs besides its record. Kept by the thread that runs
// passes (a queue's worker) and reused: vectors only grow, so a steady stream
// of frames allocates nothing.
struct Pass_Job {
    Raster_Pass* pass = nullptr;
    u32 width = 0, height = 0;
    u32 tiles_x = 0, tiles_y = 0;
    std::vector<Draw_State> draws;
    std::vector<std::vector<const Setup_Tri*>> bins;  // per tile, in submission order
    // Vertex step: chunks of (draw, first index).
    struct Vertex_Chunk {
        u32 draw, begin, end;
    };
    std::vector<Vertex_Chunk> vertex_chunks;
    // Set-up step: chunks of triangles, each with its own output.
    struct Setup_Chunk {
        u32 draw, begin, end;  // triangle numbers
        std::vector<Setup_Tri> out;
    };
    std::vector<Setup_Chunk> setup_chunks;
    Setup_Context setup;
    // Reusing unchanged tiles (see Render_Pass_Desc).
    bool reuse = false;
    bool reuse_fragments = false;  // kept fragments (raster_set_reuse_fragments)
    bool cache_usable = false;    // the cache describes the attachment as it is
    bool dispatches_moved = false;  // compute work ran since the cached pass
    struct Tile_Cache* cache = nullptr;
    std::vector<u64> tile_hash;
};

constexpr u32 VERTEX_CHUNK = 2048;
constexpr u32 SETUP_CHUNK = 1024;

void _run_vertices(void* context, uint32_t task) {
    Pass_Job* job = (Pass_Job*)context;
    const Pass_Job::Vertex_Chunk& c = job->vertex_chunks[task];
    Draw_State& d = job->draws[c.draw];
    const uint32_t* indices = (const uint32_t*)(uintptr_t)d.draw->index_address;
    Lmk_Vertex_Entry entry = d.draw->pipeline->vertex_entry;
    for (u32 i = c.begin; i < c.end; ++i) entry(&d.args, indices[i], d.records.data() + (size_t)i * d.stride);
}

void _run_setup(void* context, uint32_t task) {
    Pass_Job* job = (Pass_Job*)context;
    Pass_Job::Setup_Chunk& c = job->setup_chunks[task];
    Draw_State& d = job->draws[c.draw];
    u32 position = d.draw->pipeline->vertex_layout.position_offset;
    const bool hashed = job->pass->reuse_unchanged_tiles;
    for (u32 t = c.begin; t < c.end; ++t) {
        const uint8_t* r = d.records.data() + (size_t)t * 3 * d.stride;
        float p[3][4];
        for (int k = 0; k < 3; ++k) std::memcpy(p[k], r + (size_t)k * d.stride + position, 16);
        const size_t before = c.out.size();
        _setup_triangle(p[0], p[1], p[2], c.draw, t * 3, job->setup, &c.out);
        if (d.draw->scissored) {
            // Pixel bounds cut to the scissor: pixels beyond are helper lanes.
            const int32_t* s = d.draw->scissor;
            size_t kept = before;
            for (size_t i = before; i < c.out.size(); ++i) {
                Setup_Tri& o = c.out[i];
                o.x0 = std::max(o.x0, s[0]), o.y0 = std::max(o.y0, s[1]);
                o.x1 = std::min(o.x1, s[2]), o.y1 = std::min(o.y1, s[3]);
                if (o.x0 < o.x1 && o.y0 < o.y1) c.out[kept++] = o;
            }
            c.out.resize(kept);
        }
        if (!hashed || c.out.size() == before) continue;
        // The triangle's fragments depend on its three stage records and on
        // the draw (pipeline and constants).
        // Each record's own bytes (the stride's tail is never written).
        const u32 size = d.draw->pipeline->vertex_layout.size;
        u64 h = d.draw->push_hash;
        for (int k = 0; k < 3; ++k) h = raster_hash_bytes(r + (size_t)k * d.stride, size, h);
        h = raster_hash_bytes(&d.draw->pipeline, sizeof(void*), h);
        if (d.draw->scissored) h = raster_hash_bytes(d.draw->scissor, sizeof(d.draw->scissor), h);
        for (size_t i = before; i < c.out.size(); ++i) c.out[i].hash = h;
    }
}

// A fragment kept for partial redraws (raster_set_reuse_fragments):
// the colour the fragment function gave and the tile pixel it was blended
// into.
struct Kept_Fragment {
    float color[4];
    u32 at;
};
// One entry of a tile's bin (a triangle draw nothing hides) in the kept
// fragments: the textures its fragments read and, when `kept`, its fragments
// where they cover the tile pixels `rect` (x0, y0, x1, y1, exclusive), range
// [begin, end) of the tile's list. The fragments of an entry whose textures
// changed since the pass before are not kept (they are likely to change
// again: an image being refined); it is kept once they stay.
constexpr u32 KEPT_VIEWS = 4;
struct Kept_Entry {
    u32 entry = 0;
    u32 begin = 0, end = 0;
    int16_t rect[4] = {};
    bool kept = false;
    u32 view_count = 0;
    const void* views[KEPT_VIEWS] = {};
};
// At most this many kept fragments per tile pixel (the rest are shaded).
constexpr u32 KEPT_PER_PIXEL = 8;

// What a pass that reuses unchanged tiles remembers of the previous one: the
// attachment it drew into (and its version after that pass), and per tile a
// hash of what was drawn there and the textures the tile's fragments read
// (with their versions). One record: the interface draws one such pass per
// frame.
struct Tile_Memory {
    bool valid = false;
    u64 hash = 0;
    Lmk_Texture_Log log = {};
    u64 versions[LMK_TEXTURE_LOG_CAPACITY] = {};
    bool writable[LMK_TEXTURE_LOG_CAPACITY] = {};
    // Per logged texture, the tile pixels (x0, y0, x1, y1, exclusive) whose
    // fragments read it: only they change when it does.
    int16_t reads[LMK_TEXTURE_LOG_CAPACITY][4] = {};
    // Kept fragments (raster_set_reuse_fragments), in bin order. An
    // entry kept again appends its fragments; the ranges no entry refers to
    // any more are dropped when they outgrow the others.
    std::vector<Kept_Entry> kept_entries;
    std::vector<Kept_Fragment> kept;
};

// The textures a tile's fragments read and where (see Tile_Memory).
struct Tile_Reads {
    Lmk_Texture_Log log = {};
    int16_t rects[LMK_TEXTURE_LOG_CAPACITY][4] = {};
    // Notes that the pixels [x0, x1) x [y0, y1) (tile coordinates) read `view`.
    void add(const void* view, int x0, int y0, int x1, int y1) {
        u32 i = 0;
        while (i < log.count && log.views[i] != view) ++i;
        if (i == log.count) {
            if (log.count == LMK_TEXTURE_LOG_CAPACITY) {
                log.overflow = 1;
                return;
            }
            log.views[log.count++] = view;
            rects[i][0] = (int16_t)x0, rects[i][1] = (int16_t)y0, rects[i][2] = (int16_t)x1, rects[i][3] = (int16_t)y1;
            return;
        }
        int16_t* r = rects[i];
        r[0] = std::min<int16_t>(r[0], (int16_t)x0), r[1] = std::min<int16_t>(r[1], (int16_t)y0);
        r[2] = std::max<int16_t>(r[2], (int16_t)x1), r[3] = std::max<int16_t>(r[3], (int16_t)y1);
    }
};
struct Tile_Cache {
    std::mutex lock;  // passes of two queues may run at once
    const Texture_Object* target = nullptr;
    u64 target_version = 0;
    u64 layout_epoch = 0;
    u64 dispatch_epoch = 0;
    u32 width = 0, height = 0;
    std::vector<Tile_Memory> tiles;
    // Tiles drawn since the damage was last taken (1: drawn).
    std::vector<u8> damage;
    bool damage_known = false;
};
Tile_Cache& _tile_cache() {
    static Tile_Cache cache;
    return cache;
}

// Scratch of one tile: each attachment's colours, and depth.
struct Tile_Scratch {
    float color[MAX_COLOR_ATTACHMENTS][RASTER_TILE_SIZE * RASTER_TILE_SIZE][4];
    float depth[RASTER_TILE_SIZE * RASTER_TILE_SIZE];
};

// Blends a fragment into a tile pixel as blend_colors does and rounds the
// result to the attachment's format. One per format road, chosen per draw.
using Blend_Store_Proc = void (*)(const Blend_State& blend, Texture_Format format, const float src[4], float dst[4]);

void _blend_store(const Blend_State& blend, Texture_Format format, const float src[4], float dst[4]) {
    float out[4];
    blend_colors_inline(blend, src, dst, out);
    raster_round_to_format(format, out);
    for (int k = 0; k < 4; ++k) dst[k] = out[k];
}

// RGBA16_Float where the processor converts halves: one conversion each way
// for the four channels, everything inlined.
__attribute__((target("avx,f16c"))) void _blend_store_half_f16c(const Blend_State& blend, Texture_Format,
                                                                 const float src[4], float dst[4]) {
    float out[4];
    blend_colors_inline(blend, src, dst, out);
    _mm_storeu_ps(dst, _mm_cvtph_ps(_mm_cvtps_ph(_mm_loadu_ps(out), _MM_FROUND_TO_NEAREST_INT)));
}

// The interface's blend (colour over by source alpha, alpha added over) into
// RGBA16_Float, four channels at once: the same products and sums as
// blend_colors_inline, in the same order, then one rounding to halves.
bool _is_over_blend(const Blend_State& b) {
    return b.enabled && b.src_rgb == Blend_Factor::Src_Alpha && b.dst_rgb == Blend_Factor::One_Minus_Src_Alpha &&
           b.rgb_op == Blend_Op::Add && b.src_alpha == Blend_Factor::One &&
           b.dst_alpha == Blend_Factor::One_Minus_Src_Alpha && b.alpha_op == Blend_Op::Add;
}

__attribute__((target("avx,f16c"))) inline void _blend_over_half_f16c(const float src[4], float dst[4]) {
    const __m128 s = _mm_loadu_ps(src), d = _mm_loadu_ps(dst);
    const __m128 sa = _mm_set1_ps(src[3]);
    const __m128 sf = _mm_blend_ps(sa, _mm_set1_ps(1.0f), 8);  // (sa, sa, sa, 1)
    const __m128 df = _mm_set1_ps(1.0f - src[3]);
    const __m128 out = _mm_add_ps(_mm_mul_ps(s, sf), _mm_mul_ps(d, df));
    _mm_storeu_ps(dst, _mm_cvtph_ps(_mm_cvtps_ph(out, _MM_FROUND_TO_NEAREST_INT)));
}

// What the texel draws of a tile's bin hide: `first`, the first entry whose
// pixels can show (after the last texel draw hiding the whole tile, else 0),
// and the pixels texel draws hide in parts of the tile: rectangle k for the
// entries before `before[k]`.
struct Tile_Cover {
    static constexpr int MAX = 4;
    size_t first = 0;
    bool whole = false;  // entry `first` is a texel draw hiding the whole tile
    int count = 0;
    size_t before[MAX] = {};
    int hidden[MAX][4] = {};
};
// The rectangles of `cover` hiding entry `i` (quads wholly inside one are not shaded).
struct Hidden {
    int count = 0;
    const int* rects[Tile_Cover::MAX] = {};
};
// Where the fragments a draw blends into a tile are kept (see Tile_Memory):
// appended to `fragments`, with the textures they read in `views`; `ok`
// turns false when those do not fit.
struct Kept_Record {
    std::vector<Kept_Fragment>* fragments = nullptr;
    const void* views[KEPT_VIEWS] = {};
    u32 view_count = 0;
    bool ok = true;
    void note(const Lmk_Texture_Log& log) {
        if (log.overflow) ok = false;
        for (u32 i = 0; i < log.count; ++i) {
            u32 k = 0;
            while (k < view_count && views[k] != log.views[i]) ++k;
            if (k < view_count) continue;
            if (view_count == KEPT_VIEWS) {
                ok = false;
                return;
            }
            views[view_count++] = log.views[i];
        }
    }
};

// `hidden`: pixels later opaque texel draws overwrite whatever is below;
// quads wholly inside one of its rectangles are not shaded. `limit`
// (or null): only these pixels are shaded (the others are helper lanes).
// `reads` (or null) collects the textures the fragments read and where;
// `kept` (or null) keeps the fragments blended (passes without depth only).
void _shade_triangle(const Pass_Job* job, const Setup_Tri& triangle, int tx0, int ty0, int tx1, int ty1,
                     Tile_Scratch* tile, Lmk_Raster_Quad* quad, const Hidden& hidden, const int* limit,
                     Tile_Reads* reads, Kept_Record* kept) {
    Setup_Tri limited;
    if (limit) {
        limited = triangle;
        limited.x0 = std::max(limited.x0, limit[0]), limited.y0 = std::max(limited.y0, limit[1]);
        limited.x1 = std::min(limited.x1, limit[2]), limited.y1 = std::min(limited.y1, limit[3]);
    }
    const Setup_Tri& t = limit ? limited : triangle;
    Lmk_Texture_Log quad_log;
    quad->texture_log = reads || kept ? &quad_log : nullptr;
    const Draw_State& d = job->draws[t.draw];
    const Render_Pipeline_State* pipeline = d.draw->pipeline;
    const Raster_Pass* pass = job->pass;
    // Quads aligned to even pixels, inside this tile and the triangle's bounds.
    int qx0 = std::max(t.x0, tx0) & ~1, qy0 = std::max(t.y0, ty0) & ~1;
    int qx1 = std::min(t.x1, tx1), qy1 = std::min(t.y1, ty1);
    if (qx0 >= qx1 || qy0 >= qy1) return;
    const int64_t one = 1 << RASTER_SUBPIXEL_BITS, half = one / 2;
    // Edge functions at the centre of pixel (qx0, qy0).
    int64_t e_origin[3];
    for (int i = 0; i < 3; ++i) {
        int a = (i + 1) % 3;
        int64_t px = (int64_t)qx0 * one + half - t.x[a], py = (int64_t)qy0 * one + half - t.y[a];
        e_origin[i] = t.step_y[i] / one * py + t.step_x[i] / one * px;
    }
    const Texture_Format color_format =
        pass->color_count > 0 && pass->colors[0].texture ? (Texture_Format)pass->colors[0].texture->view.format
                                                         : Texture_Format::Undefined;
    const bool write_color = pipeline->has_color_attachment && color_format != Texture_Format::Undefined &&
                             pipeline->fragment_entry != nullptr;
    const bool depth_test = pass->depth_used && d.draw->depth_state;
    const Blend_Store_Proc blend_store =
        color_format == Texture_Format::RGBA16_Float && HAS_F16C ? _blend_store_half_f16c : _blend_store;
    if (!write_color && !depth_test) return;
    const bool over_half = color_format == Texture_Format::RGBA16_Float && HAS_F16C && _is_over_blend(pipeline->blend);
    // Barycentric steps to the quad's other lanes.
    double step_lx[3], step_ly[3];
    for (int i = 0; i < 3; ++i) {
        step_lx[i] = double(t.step_x[i]) * t.inv_area;
        step_ly[i] = double(t.step_y[i]) * t.inv_area;
    }
    quad->args = &d.args;
    for (int k = 0; k < 3; ++k) quad->vertices[k] = d.records.data() + (size_t)(t.first_index + k) * d.stride;
    const u32 width = job->width, height = job->height;
    for (int y = qy0; y < qy1; y += 2) {
        int64_t row[3];
        for (int i = 0; i < 3; ++i) row[i] = e_origin[i] + t.step_y[i] * (y - qy0);
        // The hidden column ranges of this row of quads.
        int hide_x0[Tile_Cover::MAX], hide_x1[Tile_Cover::MAX], hides = 0;
        for (int k = 0; k < hidden.count; ++k) {
            const int* h = hidden.rects[k];
            if (y >= h[1] && y + 2 <= h[3]) hide_x0[hides] = h[0], hide_x1[hides++] = h[2];
        }
        for (int x = qx0; x < qx1; x += 2) {
            bool skip = false;
            for (int k = 0; k < hides; ++k) skip |= x >= hide_x0[k] && x + 2 <= hide_x1[k];
            if (skip) continue;
            int64_t e[4][3];
            for (int i = 0; i < 3; ++i) {
                int64_t base = row[i] + t.step_x[i] * (x - qx0);
                e[0][i] = base;
                e[1][i] = base + t.step_x[i];
                e[2][i] = base + t.step_y[i];
                e[3][i] = base + t.step_x[i] + t.step_y[i];
            }
            u32 covered = 0;
            for (int lane = 0; lane < 4; ++lane) {
                int px = x + (lane & 1), py = y + (lane >> 1);
                bool in = e[lane][0] + t.bias[0] >= 0 && e[lane][1] + t.bias[1] >= 0 && e[lane][2] + t.bias[2] >= 0;
                // Lanes beyond the tile, the triangle's bounds or the render area are helpers.
                if (in && px < qx1 && py < qy1 && px >= t.x0 && py >= t.y0 && (u32)px < width && (u32)py < height)
                    covered |= 1u << lane;
            }
            if (!covered) continue;
            float depth[4];
            double l0[3];
            for (int i = 0; i < 3; ++i) l0[i] = double(e[0][i]) * t.inv_area;
            for (int lane = 0; lane < 4; ++lane) {
                double l[3];
                for (int i = 0; i < 3; ++i)
                    l[i] = l0[i] + ((lane & 1) ? step_lx[i] : 0.0) + ((lane >> 1) ? step_ly[i] : 0.0);
                float z = float(l[0] * t.z[0] + l[1] * t.z[1] + l[2] * t.z[2]);
                double inv_w = l[0] * t.inv_w[0] + l[1] * t.inv_w[1] + l[2] * t.inv_w[2];
                double m[3] = {l[0], l[1], l[2]};
                if (t.perspective && inv_w != 0.0) {
                    for (int i = 0; i < 3; ++i) m[i] = l[i] * t.inv_w[i] / inv_w;
                }
                float* w = quad->weights[lane];
                if (t.identity) {
                    for (int i = 0; i < 3; ++i) w[i] = float(m[i]);
                } else {
                    for (int k = 0; k < 3; ++k)
                        w[k] = float(m[0] * t.bary[0][k] + m[1] * t.bary[1][k] + m[2] * t.bary[2][k]);
                }
                float* pos = quad->position[lane];
                pos[0] = float(x + (lane & 1)) + 0.5f;
                pos[1] = float(y + (lane >> 1)) + 0.5f;
                pos[2] = z;
                pos[3] = float(inv_w);
                depth[lane] = z;
                // Depth outside [0, 1] is clipped.
                if (!(z >= 0.0f && z <= 1.0f)) covered &= ~(1u << lane);
            }
            if (!covered) continue;
            u32 keep = covered;
            if (pipeline->fragment_entry) {
                quad->covered = covered;
                quad->discarded = 0;
                quad_log.count = quad_log.overflow = 0;
                pipeline->fragment_entry(quad);
                keep &= ~quad->discarded;
                if (kept) kept->note(quad_log);
                if (reads) {
                    if (quad_log.overflow) reads->log.overflow = 1;
                    for (u32 i = 0; i < quad_log.count; ++i)
                        reads->add(quad_log.views[i], x - tx0, y - ty0, x + 2 - tx0, y + 2 - ty0);
                }
            }
            for (int lane = 0; lane < 4; ++lane) {
                if (!(keep >> lane & 1u)) continue;
                int px = x + (lane & 1) - tx0, py = y + (lane >> 1) - ty0;
                u32 at = (u32)py * RASTER_TILE_SIZE + (u32)px;
                if (depth_test) {
                    if (!_depth_passes(d.draw->depth_compare, depth[lane], tile->depth[at])) continue;
                    if (d.draw->depth_write) tile->depth[at] = depth[lane];
                }
                if (!write_color) continue;
                if (over_half)
                    _blend_over_half_f16c(quad->color[lane], tile->color[0][at]);
                else
                    blend_store(pipeline->blend, color_format, quad->color[lane], tile->color[0][at]);
                if (kept) {
                    Kept_Fragment f;
                    std::memcpy(f.color, quad->color[lane], sizeof(f.color));
                    f.at = at;
                    kept->fragments->push_back(f);
                }
            }
        }
    }
}

std::atomic<u64> _kept_blended{0};
std::atomic<bool> _reuse_fragments{true};

// Blends kept fragments into the tile as _shade_triangle blended them: all
// of them, or (`r`, tile pixels x0, y0, x1, y1) those inside r. Returns how
// many it blended.
__attribute__((target("avx,f16c"))) u64 _blend_kept_over_half_f16c(const Kept_Fragment* f,
                                                                    const Kept_Fragment* end,
                                                                    Tile_Scratch* tile, const int* r) {
    u64 n = 0;
    for (; f < end; ++f) {
        if (r) {
            const int x = int(f->at % RASTER_TILE_SIZE), y = int(f->at / RASTER_TILE_SIZE);
            if (x < r[0] || x >= r[2] || y < r[1] || y >= r[3]) continue;
        }
        _blend_over_half_f16c(f->color, tile->color[0][f->at]);
        n++;
    }
    return n;
}

u64 _blend_kept(const Pass_Job* job, const Setup_Tri& t, const Kept_Fragment* f, const Kept_Fragment* end,
                Tile_Scratch* tile, const int* r) {
    const Render_Pipeline_State* pipeline = job->draws[t.draw].draw->pipeline;
    const Texture_Format color_format = (Texture_Format)job->pass->colors[0].texture->view.format;
    if (color_format == Texture_Format::RGBA16_Float && HAS_F16C && _is_over_blend(pipeline->blend))
        return _blend_kept_over_half_f16c(f, end, tile, r);
    const Blend_Store_Proc blend_store =
        color_format == Texture_Format::RGBA16_Float && HAS_F16C ? _blend_store_half_f16c : _blend_store;
    u64 n = 0;
    for (; f < end; ++f) {
        if (r) {
            const int x = int(f->at % RASTER_TILE_SIZE), y = int(f->at / RASTER_TILE_SIZE);
            if (x < r[0] || x >= r[2] || y < r[1] || y >= r[3]) continue;
        }
        blend_store(pipeline->blend, color_format, f->color, tile->color[0][f->at]);
        n++;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Texel draws (cmd_draw_texels): rows of texels blended straight into the
// tile, with no vertex or fragment function.

// The draw's rectangle cut to the render area, as one entry of the bins.
void _setup_texels(const Draw_State& d, u32 draw, u32 width, u32 height, std::vector<Setup_Tri>* out) {
    const Raster_Draw& r = *d.draw;
    Setup_Tri t = {};
    t.x0 = std::max(r.texel_rect[0], 0);
    t.y0 = std::max(r.texel_rect[1], 0);
    t.x1 = (int32_t)std::min<int64_t>(r.texel_rect[2], width);
    t.y1 = (int32_t)std::min<int64_t>(r.texel_rect[3], height);
    if (t.x0 >= t.x1 || t.y0 >= t.y1) return;
    t.draw = draw;
    t.identity = true;
    // What the draw puts in a tile: the texture (its pixels are versioned
    // through the tile's texture log), where it lands, and the blend.
    u64 h = raster_hash_bytes(&r.texels, sizeof(void*), 0x7E7E15ull);
    h = raster_hash_bytes(r.texel_origin, sizeof(r.texel_origin), h);
    h = raster_hash_bytes(r.texel_rect, sizeof(r.texel_rect), h);
    t.hash = raster_hash_bytes(&r.pipeline, sizeof(void*), h);
    out->push_back(t);
}

// A row of RGBA16_Float texels over a row of the tile by the interface's
// blend: the same operations as _blend_over_half_f16c, in the same order.
__attribute__((target("avx,f16c"))) void _texel_row_over_half_f16c(const uint16_t* src, float* dst, u32 n) {
    const __m128 one = _mm_set1_ps(1.0f);
    for (u32 i = 0; i < n; ++i) {
        const __m128 s = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(src + 4 * i)));
        const __m128 d = _mm_loadu_ps(dst + 4 * i);
        const __m128 sa = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 sf = _mm_blend_ps(sa, one, 8);  // (sa, sa, sa, 1)
        const __m128 df = _mm_sub_ps(one, sa);
        const __m128 out = _mm_add_ps(_mm_mul_ps(s, sf), _mm_mul_ps(d, df));
        _mm_storeu_ps(dst + 4 * i, _mm_cvtph_ps(_mm_cvtps_ph(out, _MM_FROUND_TO_NEAREST_INT)));
    }
}

// The same over a tile row that holds `clear` in every pixel (it is not read).
__attribute__((target("avx,f16c"))) void _texel_row_over_clear_half_f16c(const uint16_t* src, const float clear[4],
                                                                         float* dst, u32 n) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 d = _mm_loadu_ps(clear);
    for (u32 i = 0; i < n; ++i) {
        const __m128 s = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(src + 4 * i)));
        const __m128 sa = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 sf = _mm_blend_ps(sa, one, 8);  // (sa, sa, sa, 1)
        const __m128 df = _mm_sub_ps(one, sa);
        const __m128 out = _mm_add_ps(_mm_mul_ps(s, sf), _mm_mul_ps(d, df));
        _mm_storeu_ps(dst + 4 * i, _mm_cvtph_ps(_mm_cvtps_ph(out, _MM_FROUND_TO_NEAREST_INT)));
    }
}

// `over_clear` (or null): the tile's pixels under the draw all hold this
// colour and are not read (the interface's blend into RGBA16_Float only).
void _draw_texels(const Pass_Job* job, const Setup_Tri& t, int tx0, int ty0, int tx1, int ty1, Tile_Scratch* tile,
                  const int* limit, Tile_Reads* reads, const float* over_clear = nullptr) {
    const int tile_x0 = tx0, tile_y0 = ty0;
    if (limit) {
        tx0 = std::max(tx0, limit[0]), ty0 = std::max(ty0, limit[1]);
        tx1 = std::min(tx1, limit[2]), ty1 = std::min(ty1, limit[3]);
    }
    const Raster_Draw& d = *job->draws[t.draw].draw;
    const Raster_Pass* pass = job->pass;
    const Texture_Format color_format =
        pass->color_count > 0 && pass->colors[0].texture ? (Texture_Format)pass->colors[0].texture->view.format
                                                         : Texture_Format::Undefined;
    if (color_format == Texture_Format::Undefined || !d.pipeline->has_color_attachment) return;
    const int x0 = std::max(t.x0, tx0), x1 = std::min(t.x1, tx1);
    const int y0 = std::max(t.y0, ty0), y1 = std::min(t.y1, ty1);
    if (x0 >= x1 || y0 >= y1) return;
    const Lmk_Texture_View& v = d.texels->view;
    if (reads) reads->add(&v, x0 - tile_x0, y0 - tile_y0, x1 - tile_x0, y1 - tile_y0);
    const bool over_half = color_format == Texture_Format::RGBA16_Float && HAS_F16C && _is_over_blend(d.pipeline->blend);
    const Blend_Store_Proc blend_store =
        color_format == Texture_Format::RGBA16_Float && HAS_F16C ? _blend_store_half_f16c : _blend_store;
    for (int y = y0; y < y1; ++y) {
        const uint16_t* src = (const uint16_t*)(v.data + (u64)(y - d.texel_origin[1]) * v.row_pitch) +
                              (size_t)(x0 - d.texel_origin[0]) * 4;
        float* dst = tile->color[0][(y - tile_y0) * RASTER_TILE_SIZE + (x0 - tile_x0)];
        if (over_half && over_clear) {
            _texel_row_over_clear_half_f16c(src, over_clear, dst, (u32)(x1 - x0));
            continue;
        }
        if (over_half) {
            _texel_row_over_half_f16c(src, dst, (u32)(x1 - x0));
            continue;
        }
        for (int x = 0; x < x1 - x0; ++x) {
            float c[4];
            _decode(Texture_Format::RGBA16_Float, (const uint8_t*)(src + 4 * x), c);
            blend_store(d.pipeline->blend, color_format, c, dst + 4 * x);
        }
    }
}

// Whether a texel draw leaves nothing of what is below it in its part of the
// tile, `r` (x0, y0, x1, y1): it writes its texels as they are (no blending,
// or the interface's blend over texels of alpha exactly 1, where what is
// below counts times zero; the interface's draws leave finite colours). Only
// for passes whose one colour attachment is all that draws change.
bool _texels_hide(const Pass_Job* job, const Setup_Tri& t, const int r[4]) {
    const Raster_Pass* pass = job->pass;
    if (pass->color_count != 1 || pass->depth_used || r[0] >= r[2] || r[1] >= r[3]) return false;
    const Raster_Draw& d = *job->draws[t.draw].draw;
    if (!d.pipeline->has_color_attachment) return false;
    const Blend_State& b = d.pipeline->blend;
    if (!b.enabled) return true;
    if (!_is_over_blend(b)) return false;
    const Lmk_Texture_View& v = d.texels->view;
    for (int y = r[1]; y < r[3]; ++y) {
        const uint16_t* src = (const uint16_t*)(v.data + (u64)(y - d.texel_origin[1]) * v.row_pitch) +
                              (size_t)(r[0] - d.texel_origin[0]) * 4;
        uint32_t differ = 0;
        for (int x = 0; x < r[2] - r[0]; ++x) differ |= (uint32_t)(src[4 * x + 3] ^ 0x3C00u);  // half 1.0
        if (differ) return false;
    }
    return true;
}

Tile_Cover _tile_cover(const Pass_Job* job, const std::vector<const Setup_Tri*>& bin, int tx0, int ty0, int tx1,
                       int ty1) {
    Tile_Cover c;
    for (size_t i = bin.size(); i-- > 0;) {
        const Setup_Tri* t = bin[i];
        if (!job->draws[t->draw].draw->texels) continue;
        const int r[4] = {std::max(t->x0, tx0), std::max(t->y0, ty0), std::min(t->x1, tx1), std::min(t->y1, ty1)};
        const bool whole = r[0] == tx0 && r[1] == ty0 && r[2] == tx1 && r[3] == ty1;
        if (!whole && c.count == Tile_Cover::MAX) continue;
        if (!_texels_hide(job, *t, r)) continue;
        if (whole) {
            c.first = i;
            c.whole = true;
            break;
        }
        c.before[c.count] = i;
        std::memcpy(c.hidden[c.count++], r, sizeof(r));
    }
    return c;
}

Hidden _hidden_for(const Tile_Cover& cover, size_t i) {
    Hidden h;
    for (int k = 0; k < cover.count; ++k)
        if (i < cover.before[k]) h.rects[h.count++] = cover.hidden[k];
    return h;
}

// What the previous pass left in a tile that can stay: everything (the same
// triangles and constants, and every texture read there unchanged), or every
// pixel but those whose fragments read a texture that changed since (`redraw`,
// tile pixels x0, y0, x1, y1), when the pass clears its attachment.
enum class Tile_Keep { Nothing, Some, All };
Tile_Keep _tile_keep(const Pass_Job* job, u32 task, int redraw[4]) {
    const Tile_Memory& m = job->cache->tiles[task];
    if (!m.valid || m.log.overflow || m.hash != job->tile_hash[task]) return Tile_Keep::Nothing;
    redraw[0] = redraw[1] = RASTER_TILE_SIZE;
    redraw[2] = redraw[3] = 0;
    for (u32 i = 0; i < m.log.count; ++i) {
        const Texture_Object* t = (const Texture_Object*)m.log.views[i];
        if (m.writable[i] && job->dispatches_moved) return Tile_Keep::Nothing;
        if (texture_version(t) == m.versions[i]) continue;
        const int16_t* r = m.reads[i];
        redraw[0] = std::min<int>(redraw[0], r[0]), redraw[1] = std::min<int>(redraw[1], r[1]);
        redraw[2] = std::max<int>(redraw[2], r[2]), redraw[3] = std::max<int>(redraw[3], r[3]);
    }
    if (redraw[0] >= redraw[2] || redraw[1] >= redraw[3]) return Tile_Keep::All;
    return job->pass->colors[0].load == Load_Action::Clear ? Tile_Keep::Some : Tile_Keep::Nothing;
}

// Whether the textures `views` are as the tile's last pass saw them.
bool _views_unchanged(const Tile_Memory& m, const void* const* views, u32 count) {
    for (u32 v = 0; v < count; ++v) {
        u32 k = 0;
        while (k < m.log.count && m.log.views[k] != views[v]) ++k;
        if (k == m.log.count || texture_version((const Texture_Object*)views[v]) != m.versions[k]) return false;
    }
    return true;
}

// Drops the kept fragments no entry refers to once they outnumber the others.
void _compact_kept(Tile_Memory* m) {
    size_t live = 0;
    for (const Kept_Entry& e : m->kept_entries) live += e.end - e.begin;
    if (m->kept.size() <= 2 * live + RASTER_TILE_SIZE * RASTER_TILE_SIZE) return;
    thread_local std::vector<Kept_Fragment>* t_compact = nullptr;
    std::vector<Kept_Fragment>& compact = common::thread_object(t_compact);
    compact.clear();
    for (Kept_Entry& e : m->kept_entries) {
        const u32 begin = (u32)compact.size();
        compact.insert(compact.end(), m->kept.begin() + e.begin, m->kept.begin() + e.end);
        e.begin = begin, e.end = (u32)compact.size();
    }
    m->kept.swap(compact);
}

// A row of RGBA16_Float pixels as floats.
__attribute__((target("avx,f16c"))) void _decode_half_row_f16c(const uint16_t* src, float* dst, u32 pixels) {
    for (u32 i = 0; i < pixels; ++i)
        _mm_storeu_ps(dst + 4 * i, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)(src + 4 * i))));
}

void _run_tile(void* context, uint32_t task) {
    Pass_Job* job = (Pass_Job*)context;
    const Raster_Pass* pass = job->pass;
    int tx0 = int(task % job->tiles_x) * RASTER_TILE_SIZE, ty0 = int(task / job->tiles_x) * RASTER_TILE_SIZE;
    int tx1 = std::min<int>(tx0 + RASTER_TILE_SIZE, job->width), ty1 = std::min<int>(ty0 + RASTER_TILE_SIZE, job->height);
    // In a pass reusing tiles: the pixels to draw again (pass pixels), or all.
    int redraw[4] = {0, 0, 0, 0};
    bool partial = false;
    if (job->reuse) {
        if (job->cache_usable) {
            const Tile_Keep keep = _tile_keep(job, task, redraw);
            if (keep == Tile_Keep::All) return;
            partial = keep == Tile_Keep::Some;
            redraw[0] += tx0, redraw[1] += ty0, redraw[2] += tx0, redraw[3] += ty0;
        }
        job->cache->damage[task] = 1;
    }
    // The pixels drawn (pass pixels x0, y0, x1, y1): a partial redraw neither
    // reads nor writes the others, so they are not loaded or stored either.
    // (What fragments read is noted per quad: it can reach past the render
    // area's odd last column or row.)
    const int drawn[4] = {partial ? std::max(redraw[0], tx0) : tx0, partial ? std::max(redraw[1], ty0) : ty0,
                          partial ? std::min(redraw[2], tx1) : tx1, partial ? std::min(redraw[3], ty1) : ty1};
    const bool whole_tile = drawn[0] == tx0 && drawn[1] == ty0 && drawn[2] == tx1 && drawn[3] == ty1;
    const std::vector<const Setup_Tri*>& bin = job->bins[task];
    const Tile_Cover cover = _tile_cover(job, bin, tx0, ty0, tx1, ty1);
    thread_local std::vector<uint8_t>* t_scratch_storage = nullptr;
    std::vector<uint8_t>& scratch_storage = common::thread_object(t_scratch_storage);
    if (scratch_storage.size() < sizeof(Tile_Scratch) + 64) scratch_storage.resize(sizeof(Tile_Scratch) + 64);
    Tile_Scratch* tile = (Tile_Scratch*)(((uintptr_t)scratch_storage.data() + 63) & ~(uintptr_t)63);
    // A tile that starts cleared under a texel draw hiding all of it by the
    // interface's blend: the draw blends over the clear colour itself, and
    // nothing is cleared first.
    float over_clear[4] = {};
    bool blend_over_clear = false;
    if (cover.whole && whole_tile && pass->color_count == 1 && pass->colors[0].texture &&
        pass->colors[0].load == Load_Action::Clear && HAS_F16C &&
        (Texture_Format)pass->colors[0].texture->view.format == Texture_Format::RGBA16_Float &&
        _is_over_blend(job->draws[bin[cover.first]->draw].draw->pipeline->blend)) {
        std::memcpy(over_clear, pass->colors[0].clear, sizeof(over_clear));
        raster_round_to_format(Texture_Format::RGBA16_Float, over_clear);
        blend_over_clear = true;
    }
    // Load, clear, or keep what the texture holds (the previous contents need
    // not be kept, and keeping them is cheapest). A partial redraw clears the
    // pixels it draws again.
    for (u32 a = 0; a < pass->color_count; ++a) {
        const Raster_Target& target = pass->colors[a];
        if (!target.texture || (a == 0 && blend_over_clear)) continue;
        Texture_Format f = (Texture_Format)target.texture->view.format;
        float clear[4] = {target.clear[0], target.clear[1], target.clear[2], target.clear[3]};
        raster_round_to_format(f, clear);
        for (int y = drawn[1]; y < drawn[3]; ++y) {
            const uint8_t* row = target.texture->view.data + (u64)y * target.texture->view.row_pitch;
            float* out = tile->color[a][(y - ty0) * RASTER_TILE_SIZE];
            if (target.load == Load_Action::Clear) {
                for (int x = drawn[0]; x < drawn[2]; ++x) std::memcpy(out + (size_t)(x - tx0) * 4, clear, 16);
            } else if (f == Texture_Format::RGBA16_Float && HAS_F16C) {
                _decode_half_row_f16c((const uint16_t*)(row + (u64)drawn[0] * 8), out + (size_t)(drawn[0] - tx0) * 4,
                                      (u32)(drawn[2] - drawn[0]));
            } else {
                for (int x = drawn[0]; x < drawn[2]; ++x)
                    _decode(f, row + (u64)x * target.texture->bytes_per_pixel, out + (size_t)(x - tx0) * 4);
            }
        }
    }
    if (pass->depth_used) {
        for (int y = ty0; y < ty1; ++y)
            for (int x = tx0; x < tx1; ++x) {
                // Loaded or kept unless cleared (or there is no texture to read).
                bool read = pass->depth.texture && pass->depth.load != Load_Action::Clear;
                tile->depth[(y - ty0) * RASTER_TILE_SIZE + (x - tx0)] =
                    read ? _depth_at(pass->depth.texture, (u32)x, (u32)y) : pass->depth.clear[0];
            }
    }
    Lmk_Raster_Quad quad = {};
    // What the fragments read and where: a partial redraw adds to what the
    // whole tile read last time.
    Tile_Reads reads;
    if (job->reuse && partial) {
        const Tile_Memory& m = job->cache->tiles[task];
        reads.log = m.log;
        std::memcpy(reads.rects, m.reads, sizeof(reads.rects));
    }
    Tile_Reads* noted = job->reuse ? &reads : nullptr;
    const int* limit = partial ? redraw : nullptr;
    // Kept fragments: in the tiles drawn again where a texture changed, and
    // in the tiles of texel draws (the images that change), the fragments of
    // the draws nothing hides are kept; a partial redraw blends those of the
    // draws whose textures did not change instead of shading them.
    Tile_Memory* memory = job->reuse ? &job->cache->tiles[task] : nullptr;
    bool keeping = false;
    if (job->reuse && job->reuse_fragments) {
        keeping = partial;
        for (size_t i = cover.first; i < bin.size() && !keeping; ++i) keeping = job->draws[bin[i]->draw].draw->texels;
    }
    // What the last pass kept is valid when the tile holds the same draws.
    const bool replay = keeping && partial;
    if (memory && !replay) {
        memory->kept.clear();
        memory->kept_entries.clear();
    }
    thread_local std::vector<Kept_Entry>* t_next_entries = nullptr;
    std::vector<Kept_Entry>& next_entries = common::thread_object(t_next_entries);
    next_entries.clear();
    const int16_t kept_rect[4] = {(int16_t)(drawn[0] - tx0), (int16_t)(drawn[1] - ty0), (int16_t)(drawn[2] - tx0),
                                  (int16_t)(drawn[3] - ty0)};
    const int kept_limit[4] = {kept_rect[0], kept_rect[1], kept_rect[2], kept_rect[3]};
    const size_t kept_cap = (size_t)KEPT_PER_PIXEL * RASTER_TILE_SIZE * RASTER_TILE_SIZE;
    size_t old_entry = 0;
    u64 blended = 0;
    for (size_t i = cover.first; i < bin.size(); ++i) {
        const Setup_Tri* t = bin[i];
        if (job->draws[t->draw].draw->texels) {
            const bool first = blend_over_clear && i == cover.first;
            _draw_texels(job, *t, tx0, ty0, tx1, ty1, tile, limit, noted, first ? over_clear : nullptr);
            continue;
        }
        const Hidden hidden = _hidden_for(cover, i);
        const bool keep = keeping && hidden.count == 0;
        if (keep && replay) {
            const std::vector<Kept_Entry>& old = memory->kept_entries;
            while (old_entry < old.size() && old[old_entry].entry < i) ++old_entry;
            const Kept_Entry* e = old_entry < old.size() && old[old_entry].entry == i ? &old[old_entry] : nullptr;
            // Its fragments are as they were while no texture they read changed.
            if (e && e->kept && e->rect[0] <= kept_rect[0] && e->rect[1] <= kept_rect[1] &&
                e->rect[2] >= kept_rect[2] && e->rect[3] >= kept_rect[3] &&
                _views_unchanged(*memory, e->views, e->view_count)) {
                const bool all = std::memcmp(e->rect, kept_rect, sizeof(kept_rect)) == 0;
                blended += _blend_kept(job, *t, memory->kept.data() + e->begin, memory->kept.data() + e->end,
                                       tile, all ? nullptr : kept_limit);
                next_entries.push_back(*e);
                continue;
            }
        }
        if (!keep || memory->kept.size() >= kept_cap) {
            _shade_triangle(job, *t, tx0, ty0, tx1, ty1, tile, &quad, hidden, limit, noted, nullptr);
            continue;
        }
        Kept_Record record;
        record.fragments = &memory->kept;
        const size_t begin = memory->kept.size();
        _shade_triangle(job, *t, tx0, ty0, tx1, ty1, tile, &quad, hidden, limit, noted, &record);
        Kept_Entry e;
        e.entry = (u32)i;
        std::memcpy(e.rect, kept_rect, sizeof(kept_rect));
        e.view_count = record.view_count;
        std::memcpy(e.views, record.views, sizeof(e.views));
        e.kept = record.ok && (!replay || _views_unchanged(*memory, record.views, record.view_count));
        if (!e.kept) memory->kept.resize(begin);
        e.begin = (u32)begin;
        e.end = (u32)memory->kept.size();
        next_entries.push_back(e);
    }
    if (memory) {
        memory->kept_entries.swap(next_entries);
        _compact_kept(memory);
    }
    if (blended) _kept_blended.fetch_add(blended, std::memory_order_relaxed);
    if (job->reuse) {
        // The versions are taken after drawing: a texture written meanwhile
        // shows as changed next time.
        Tile_Memory& m = job->cache->tiles[task];
        m.valid = true;
        m.hash = job->tile_hash[task];
        m.log = reads.log;
        std::memcpy(m.reads, reads.rects, sizeof(m.reads));
        for (u32 i = 0; i < reads.log.count; ++i) {
            Texture_Object* t = (Texture_Object*)reads.log.views[i];
            t->remembered.store(true, std::memory_order_release);
            m.versions[i] = texture_version(t);
            m.writable[i] = (t->usage & 2) != 0;
        }
    }
    // Colour is always stored (the pixels drawn); depth never is.
    for (u32 a = 0; a < pass->color_count; ++a) {
        const Raster_Target& target = pass->colors[a];
        if (!target.texture) continue;
        Texture_Format f = (Texture_Format)target.texture->view.format;
        for (int y = drawn[1]; y < drawn[3]; ++y) {
            uint8_t* row = target.texture->view.data + (u64)y * target.texture->view.row_pitch;
            const float* src = tile->color[a][(y - ty0) * RASTER_TILE_SIZE];
            if (f == Texture_Format::RGBA16_Float && HAS_F16C) {
                _encode_half_row_f16c(src + (size_t)(drawn[0] - tx0) * 4, (uint16_t*)(row + (u64)drawn[0] * 8),
                                      (u32)(drawn[2] - drawn[0]));
                continue;
            }
            for (int x = drawn[0]; x < drawn[2]; ++x)
                _encode(f, src + (size_t)(x - tx0) * 4, row + (u64)x * target.texture->bytes_per_pixel);
        }
    }
}

// Any pass that draws into a texture changes its version, so a cache that
// describes it is known to be stale.
void _forget_target(const Raster_Pass* pass) {
    for (u32 a = 0; a < pass->color_count; ++a) texture_note_written(pass->colors[a].texture);
}

}  // namespace

u64 raster_hash_bytes(const void* data, size_t size, u64 seed) {
    // 64-bit words folded with a multiply and rotate: quick, and good enough
    // to tell frames apart (a collision only keeps an old tile).
    const uint8_t* p = (const uint8_t*)data;
    u64 h = seed ^ (size * 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        u64 w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ (w * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    if (i < size) {
        u64 w = 0;
        std::memcpy(&w, p + i, size - i);
        h = (h ^ (w * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

void raster_set_reuse_fragments(bool on) { _reuse_fragments.store(on, std::memory_order_relaxed); }

u64 raster_kept_fragments_blended() { return _kept_blended.load(std::memory_order_relaxed); }

bool raster_take_damage(const Texture_Object* target, std::vector<u8>* tiles, u32* tiles_x) {
    Tile_Cache& cache = _tile_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    const bool known = cache.damage_known && cache.target == target && cache.layout_epoch == texture_layout_epoch() &&
                       cache.target_version == texture_version(target);
    if (known) {
        *tiles = cache.damage;
        *tiles_x = (cache.width + RASTER_TILE_SIZE - 1) / RASTER_TILE_SIZE;
    }
    // From here on the damage counts towards the next taker.
    std::fill(cache.damage.begin(), cache.damage.end(), 0);
    cache.damage_known = cache.target == target;
    return known;
}

void raster_run_pass(Cpu_Device* device, Raster_Pass* pass) {
    // Plain thread_local holders throughout: see common::thread_object.
    thread_local Pass_Job* t_job = nullptr;
    Pass_Job& job = common::thread_object(t_job);
    job.pass = pass;
    job.width = job.height = 0;
    // The render area: the smallest attachment.
    bool any = false;
    auto fit = [&](const Texture_Object* t) {
        if (!t) return;
        job.width = any ? std::min(job.width, t->view.width) : t->view.width;
        job.height = any ? std::min(job.height, t->view.height) : t->view.height;
        any = true;
    };
    for (u32 a = 0; a < pass->color_count; ++a) fit(pass->colors[a].texture);
    if (pass->depth_used) fit(pass->depth.texture);
    if (!any || job.width == 0 || job.height == 0) return;
    job.tiles_x = (job.width + RASTER_TILE_SIZE - 1) / RASTER_TILE_SIZE;
    job.tiles_y = (job.height + RASTER_TILE_SIZE - 1) / RASTER_TILE_SIZE;
    job.setup.width = job.width;
    job.setup.height = job.height;
    job.setup.guard_ndc_x = RASTER_GUARD_PIXELS * 2.0 / job.width;
    job.setup.guard_ndc_y = RASTER_GUARD_PIXELS * 2.0 / job.height;

    // 1. Vertices.
    if (job.draws.size() < pass->draws.size()) job.draws.resize(pass->draws.size());
    job.vertex_chunks.clear();
    size_t setup_chunks = 0;
    for (u32 i = 0; i < pass->draws.size(); ++i) {
        Draw_State& d = job.draws[i];
        d.draw = &pass->draws[i];
        std::memcpy(d.args.buffers, d.draw->buffers, sizeof(d.args.buffers));
        u32 count = d.draw->index_count / 3 * 3;
        d.stride = (d.draw->pipeline->vertex_layout.size + 15) / 16 * 16;
        if (d.records.size() < (size_t)count * d.stride) d.records.resize((size_t)count * d.stride);
        for (u32 b = 0; b < count; b += VERTEX_CHUNK)
            job.vertex_chunks.push_back({i, b, std::min(count, b + VERTEX_CHUNK)});
        for (u32 b = 0; b < count / 3; b += SETUP_CHUNK) {
            if (job.setup_chunks.size() <= setup_chunks) job.setup_chunks.emplace_back();
            Pass_Job::Setup_Chunk& c = job.setup_chunks[setup_chunks++];
            c.draw = i, c.begin = b, c.end = std::min(count / 3, b + SETUP_CHUNK);
            c.out.clear();
        }
        if (d.draw->texels) {
            // A texel draw is one rectangle, set up here (a chunk with no triangles to run).
            if (job.setup_chunks.size() <= setup_chunks) job.setup_chunks.emplace_back();
            Pass_Job::Setup_Chunk& c = job.setup_chunks[setup_chunks++];
            c.draw = i, c.begin = c.end = 0;
            c.out.clear();
            _setup_texels(d, i, job.width, job.height, &c.out);
        }
    }
    thread_pool_run_priority(device->pool, (uint32_t)job.vertex_chunks.size(), _run_vertices, &job);

    // 2. Set-up, then binning in submission order.
    thread_pool_run_priority(device->pool, (uint32_t)setup_chunks, _run_setup, &job);
    size_t tiles = (size_t)job.tiles_x * job.tiles_y;
    if (job.bins.size() < tiles) job.bins.resize(tiles);
    for (size_t i = 0; i < tiles; ++i) job.bins[i].clear();
    for (size_t c = 0; c < setup_chunks; ++c)
        for (const Setup_Tri& t : job.setup_chunks[c].out) {
            u32 bx0 = (u32)t.x0 / RASTER_TILE_SIZE, bx1 = (u32)(t.x1 - 1) / RASTER_TILE_SIZE;
            u32 by0 = (u32)t.y0 / RASTER_TILE_SIZE, by1 = (u32)(t.y1 - 1) / RASTER_TILE_SIZE;
            for (u32 by = by0; by <= by1; ++by)
                for (u32 bx = bx0; bx <= bx1; ++bx) job.bins[(size_t)by * job.tiles_x + bx].push_back(&t);
        }

    // 3. Tiles.
    std::unique_lock<std::mutex> cache_lock;
    job.reuse = pass->reuse_unchanged_tiles && pass->color_count == 1 && pass->colors[0].texture && !pass->depth_used;
    job.reuse_fragments = job.reuse && _reuse_fragments.load(std::memory_order_relaxed);
    if (job.reuse) {
        Tile_Cache& cache = _tile_cache();
        cache_lock = std::unique_lock<std::mutex>(cache.lock);
        Texture_Object* target = pass->colors[0].texture;
        job.cache = &cache;
        const u64 layout = texture_layout_epoch(), dispatches = dispatch_epoch();
        job.cache_usable = cache.target == target && cache.layout_epoch == layout &&
                           cache.target_version == texture_version(target) && cache.width == job.width &&
                           cache.height == job.height && cache.tiles.size() == tiles;
        job.dispatches_moved = cache.dispatch_epoch != dispatches;
        if (!job.cache_usable) {
            cache.tiles.assign(tiles, Tile_Memory{});
            cache.damage.assign(tiles, 1);
            cache.damage_known = false;
        }
        target->remembered.store(true, std::memory_order_release);
        cache.target = target;
        cache.layout_epoch = layout;
        cache.dispatch_epoch = dispatches;
        cache.width = job.width;
        cache.height = job.height;
        // Per tile: what is drawn there, in order, and how the tile starts.
        const Raster_Target& c = pass->colors[0];
        u64 seed = raster_hash_bytes(&c.load, sizeof(c.load), job.width * 0x9E3779B97F4A7C15ull + job.height);
        if (c.load == Load_Action::Clear) seed = raster_hash_bytes(c.clear, sizeof(c.clear), seed);
        job.tile_hash.assign(tiles, seed);
        for (size_t i = 0; i < tiles; ++i)
            for (const Setup_Tri* t : job.bins[i]) job.tile_hash[i] = raster_hash_bytes(&t->hash, 8, job.tile_hash[i]);
    }
    thread_pool_run_priority(device->pool, (uint32_t)tiles, _run_tile, &job);
    if (job.reuse) {
        texture_note_written(pass->colors[0].texture);
        job.cache->target_version = texture_version(pass->colors[0].texture);
        job.cache = nullptr;
    } else {
        _forget_target(pass);
    }
    job.pass = nullptr;
}

}  // namespace rhi
