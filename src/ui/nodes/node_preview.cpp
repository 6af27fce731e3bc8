// Node previews: evaluator, closure ball, thumbnails and the per-frame driver.
// See node_preview.h for the sections and the rules.

#include "ui/nodes/node_preview.h"
#include "ui/nodes/ui_nodes_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "common/assert.h"
#include "common/hash.h"
#include "common/memory.h"
#include "image/image.h"
#include "image/image_load.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace ui_nodes {

// Computes small node pictures on the CPU and hands them to a pool of texture slots. The per-frame
// driver picks the nodes whose picture is out of date and fills each pixel either by walking the
// graph backwards from the node's output, or by shading a ball with closure parameters gathered
// from the graph. The walk is recursive: a formula resolves its inputs, a linked input evaluates
// the source node one level deeper, and a depth limit ends it. The active memo and texture spans
// must be set before an evaluation and cleared after it, because they borrow memory that the
// caller owns.
thread_local std::span<Preview_Memo_Entry> _active_preview_memo;
// The catalogue that image nodes index during an evaluation. The driver sets it just before
// rendering a node and empties it afterwards; while it is empty every texture index is out of
// range and image nodes show the placeholder pattern.
thread_local std::span<const Texture_Catalog_Entry> _active_preview_textures;
// Decoded thumbnails shared by all graphs. Lookups return pointers into this array, so a returned
// thumbnail stays meaningful only until its slot is filled again by a later decode.
Preview_Tex_Thumb _preview_tex_thumb_cache[THUMB_SLOTS];
// The slot the next successful decode overwrites. It moves round robin, so the oldest decode is
// replaced first, however recently it was read.
uint32_t _preview_tex_thumb_cursor = 0;

namespace {

using nodes::node_type_id;
using nodes::Node_Type_Id;
using nodes::Socket_Type;

constexpr float PI = 3.14159265358979323846f;

// Set while evaluating a value that read a stored input in place of a link
// because the depth limit was reached. Such a value depends on how deep the
// evaluation started, so it must not be memoised.
thread_local bool t_depth_cut = false;
// Deepest depth at which the current evaluation followed a link (-1: none).
thread_local int t_link_depth = -1;

// ---------------------------------------------------------------------------
// Small vector helpers.

Rgb grey(float s) { return {s, s, s}; }
Rgb add(Rgb a, Rgb b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Rgb sub(Rgb a, Rgb b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Rgb mul(Rgb a, Rgb b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
Rgb scale(Rgb a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// t is not clamped here: with a = 0.2, b = 0.8 and t = 1.5 the result is 1.1. Mix nodes with
// factor clamping switched off rely on this extrapolation.
Rgb lerp(Rgb a, Rgb b, float t) { return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t}; }
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
Rgb clamp01(Rgb a) { return {clamp01(a[0]), clamp01(a[1]), clamp01(a[2])}; }
float dot(Rgb a, Rgb b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The Rec. 709 weights, which sum to 1, so a grey colour keeps its value when it is reduced to a
// scalar.
float luminance(Rgb c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
template <typename F>
Rgb per_channel(F f) {
    return {f(0), f(1), f(2)};
}

// ---------------------------------------------------------------------------
// Node types the evaluator knows.

constexpr Node_Type_Id CONSTANT_COLOR = node_type_id("core", "constant_color");
// The identifiers are compile-time constants because they serve as case labels; two names that
// gave the same identifier within one switch would be rejected by the compiler.
constexpr Node_Type_Id CONSTANT_FLOAT = node_type_id("core", "constant_float");
constexpr Node_Type_Id ADD_FLOAT = node_type_id("core", "add_float");
constexpr Node_Type_Id MULTIPLY_FLOAT = node_type_id("core", "multiply_float");
constexpr Node_Type_Id MATH = node_type_id("core", "math");
constexpr Node_Type_Id MIX_COLOR = node_type_id("core", "mix_color");
constexpr Node_Type_Id SEPARATE_COLOR = node_type_id("core", "separate_color");
constexpr Node_Type_Id MTLX_SEPARATE3 = node_type_id("mtlx", "ND_separate3_color3");
constexpr Node_Type_Id NORMAL_MAP = node_type_id("blender", "normal_map");
constexpr Node_Type_Id BUMP = node_type_id("blender", "bump");
constexpr Node_Type_Id TEX_COORD = node_type_id("blender", "tex_coord");
constexpr Node_Type_Id OBJECT_INFO = node_type_id("blender", "object_info");
constexpr Node_Type_Id GEOMETRY = node_type_id("blender", "geometry");
constexpr Node_Type_Id ATTRIBUTE = node_type_id("lumarek", "attribute");
constexpr Node_Type_Id MAPPING = node_type_id("blender", "mapping");
constexpr Node_Type_Id COLOR_RAMP = node_type_id("blender", "color_ramp");
constexpr Node_Type_Id TEX_NOISE = node_type_id("blender", "tex_noise");
constexpr Node_Type_Id TEX_WAVE = node_type_id("blender", "tex_wave");
constexpr Node_Type_Id HUE_SATURATION = node_type_id("blender", "hue_saturation");
constexpr Node_Type_Id INVERT = node_type_id("blender", "invert");
constexpr Node_Type_Id GAMMA = node_type_id("blender", "gamma");
constexpr Node_Type_Id IMAGE_TEXTURE = node_type_id("lumarek", "image_texture");
constexpr Node_Type_Id MTLX_IMAGE_COLOR3 = node_type_id("mtlx", "ND_image_color3");
constexpr Node_Type_Id MTLX_IMAGE_FLOAT = node_type_id("mtlx", "ND_image_float");
constexpr Node_Type_Id MTLX_ADD = node_type_id("mtlx", "ND_add_color3");
constexpr Node_Type_Id MTLX_SUBTRACT = node_type_id("mtlx", "ND_subtract_color3");
constexpr Node_Type_Id MTLX_MULTIPLY = node_type_id("mtlx", "ND_multiply_color3");
constexpr Node_Type_Id MTLX_DIVIDE = node_type_id("mtlx", "ND_divide_color3");
constexpr Node_Type_Id MTLX_POWER = node_type_id("mtlx", "ND_power_color3");
constexpr Node_Type_Id MTLX_LN = node_type_id("mtlx", "ND_ln_color3");
constexpr Node_Type_Id MTLX_EXP = node_type_id("mtlx", "ND_exp_color3");
constexpr Node_Type_Id MTLX_MIX_COLOR3 = node_type_id("mtlx", "ND_mix_color3");
constexpr Node_Type_Id MTLX_MIX_FLOAT = node_type_id("mtlx", "ND_mix_float");
constexpr Node_Type_Id MTLX_INVERT_COLOR3 = node_type_id("mtlx", "ND_invert_color3");
constexpr Node_Type_Id MTLX_INVERT_FLOAT = node_type_id("mtlx", "ND_invert_float");
constexpr Node_Type_Id MTLX_REMAP_COLOR3 = node_type_id("mtlx", "ND_remap_color3");
constexpr Node_Type_Id MTLX_REMAP_FLOAT = node_type_id("mtlx", "ND_remap_float");
constexpr Node_Type_Id MTLX_CONTRAST_COLOR3 = node_type_id("mtlx", "ND_contrast_color3");
constexpr Node_Type_Id MTLX_CONTRAST_FLOAT = node_type_id("mtlx", "ND_contrast_float");
constexpr Node_Type_Id MTLX_CLAMP_COLOR3 = node_type_id("mtlx", "ND_clamp_color3");
constexpr Node_Type_Id MTLX_CLAMP_FLOAT = node_type_id("mtlx", "ND_clamp_float");
constexpr Node_Type_Id MTLX_EXTRACT = node_type_id("mtlx", "ND_extract_color3");
constexpr Node_Type_Id MTLX_COMBINE3 = node_type_id("mtlx", "ND_combine3_color3");
constexpr Node_Type_Id MTLX_DOT = node_type_id("mtlx", "ND_dotproduct_vector3");
constexpr Node_Type_Id MTLX_NORMALIZE = node_type_id("mtlx", "ND_normalize_vector3");
constexpr Node_Type_Id MTLX_CONVERT_FLOAT_COLOR3 = node_type_id("mtlx", "ND_convert_float_color3");
constexpr Node_Type_Id MTLX_CONVERT_COLOR3 = node_type_id("mtlx", "ND_convert_color3");
constexpr Node_Type_Id MTLX_ARTISTIC_IOR = node_type_id("mtlx", "ND_artistic_ior");

// The types from here on describe surfaces, not colours. The colour evaluator has no case for them
// and would give its fallback gradient; the ball code reads them instead.
constexpr Node_Type_Id SURFACE_OUTPUT = node_type_id("lumarek", "surface_output");
constexpr Node_Type_Id MATERIAL_OUTPUT = node_type_id("blender", "material_output");
constexpr Node_Type_Id OPEN_PBR = node_type_id("lumarek", "open_pbr_surface");
constexpr Node_Type_Id CLOSURE_DIFFUSE = node_type_id("core", "closure_diffuse");
constexpr Node_Type_Id CLOSURE_GGX = node_type_id("core", "closure_microfacet_ggx");
constexpr Node_Type_Id CLOSURE_CONDUCTOR = node_type_id("core", "closure_conductor");
constexpr Node_Type_Id CLOSURE_TRANSMISSION = node_type_id("core", "closure_dielectric_transmission");
constexpr Node_Type_Id CLOSURE_COAT = node_type_id("core", "closure_coat");
constexpr Node_Type_Id CLOSURE_FUZZ = node_type_id("core", "closure_fuzz");
constexpr Node_Type_Id CLOSURE_THIN_FILM = node_type_id("core", "closure_thin_film");
constexpr Node_Type_Id CLOSURE_EMISSION = node_type_id("core", "closure_emission");
constexpr Node_Type_Id CLOSURE_MIX = node_type_id("core", "closure_mix");
constexpr Node_Type_Id CLOSURE_ADD = node_type_id("core", "closure_add");

// Image nodes get a shortcut in the driver: with an unlinked coordinate they can show the scene
// texture itself and need no pool slot.
bool _is_image_node(Node_Type_Id t) { return t == IMAGE_TEXTURE || t == MTLX_IMAGE_COLOR3 || t == MTLX_IMAGE_FLOAT; }

// ---------------------------------------------------------------------------
// Links into inputs.

// The real source of the link ending at `input` (past reroutes); ok false
// when the input is not linked or the chain of reroutes dead-ends.
nodes::Link_Result _link_into(const nodes::Node_Graph* graph, nodes::Socket_Handle input) {
    // A link counts only if it ends at this very socket. Reroutes are then skipped in one go, so a
    // chain of them uses up none of the evaluation depth.
    nodes::Link_Result r = nodes::socket_get_connected_link(graph, input);
    if (!r.ok || r.link.to_socket != input) return {};
    return nodes::graph_resolve_reroute_link(graph, r.link);
}

// The source to evaluate for an input at this depth; none when unlinked, and
// none (with the cut recorded) when the depth limit stops the walk.
nodes::Link_Result _followed_link(const nodes::Node_Graph* graph, nodes::Socket_Handle input, int depth) {
    // The link is looked up before the depth is tested. An unlinked input at the limit therefore
    // records no cut: its stored value is the same at any depth and may still be memoised.
    nodes::Link_Result r = _link_into(graph, input);
    // This limit is also what ends the walk on a graph whose links form a loop. The caller falls
    // back to the stored value of the input, as if it were unlinked.
    if (r.ok && depth >= PREVIEW_MAX_DEPTH) {
        t_depth_cut = true;
        return {};
    }
    // Remembers the deepest followed link. The evaluator turns it into the memo's reach, the
    // number of levels a value needs below its node.
    if (r.ok) t_link_depth = std::max(t_link_depth, depth);
    return r;
}

// Passes on the identifier of the source socket, so that a node with several outputs, such as a
// colour splitter, knows which one is wanted.
Rgb _eval_source(const nodes::Node_Graph* graph, const nodes::Node_Link& link, const float uv[2], int depth) {
    const nodes::Node_Socket& src = nodes::socket_get(graph, link.from_socket);
    return _eval_node_color_at_uv(graph, link.from_node, src.identifier, uv, depth + 1);
}

// The socket type decides which view of the stored value is meaningful: an enum holding 3 becomes
// 3.0. Vectors and colours fall to the default and give their first component.
float _socket_scalar(const nodes::Node_Socket& s) {
    switch (s.type) {
        case Socket_Type::Int:
        case Socket_Type::Enum: return (float)s.value.i32[0];
        case Socket_Type::Boolean: return s.value.u8[0] != 0 ? 1.0f : 0.0f;
        default: return s.value.f32[0];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// [evaluator] Input resolvers.

namespace {

// The cast matters: where char is signed, bytes from 0x80 up are negative and the comparison would
// never hold.
bool _is_ascii(std::string_view s) {
    for (char c : s)
        if ((uint8_t)c >= 0x80) return false;
    return true;
}

char _ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool _ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (_ascii_lower(a[i]) != _ascii_lower(b[i])) return false;
    return true;
}

// The input matching ignoring case. Previews ask this for every pixel, so
// identifiers that are all ASCII (where case folding is ASCII lower-casing)
// are compared here; anything else goes to the graph's full Unicode folding.
nodes::Socket_Handle _find_input_ignoring_case(const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                               std::string_view identifier) {
    if (node >= graph->nodes.size() || !_is_ascii(identifier))
        return nodes::socket_find_by_identifier_case_insensitive(graph, node, false, identifier);
    for (nodes::Socket_Handle s : graph->nodes[node].inputs) {
        std::string_view id = nodes::socket_get(graph, s).identifier;
        // A non-ASCII identifier met before a match hands the whole search over, because full
        // folding can equate it with an ASCII one: the Kelvin sign folds to "k". Skipping it
        // instead could pick a later socket than the full search would.
        if (!_is_ascii(id)) return nodes::socket_find_by_identifier_case_insensitive(graph, node, false, identifier);
        if (_ascii_equal_ignoring_case(id, identifier)) return s;
    }
    return nodes::INVALID_SOCKET;
}

}  // namespace

// Looks for the exact name, then the name ignoring case, then one alias. The order matters for a
// node that has both "fac" and "factor": the name asked for wins. The alias pairs point at each
// other, but only one step is taken, so the search cannot loop.
nodes::Socket_Handle _preview_find_input(const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                         std::string_view identifier) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(graph, node, false, identifier);
    if (s != nodes::INVALID_SOCKET) return s;
    s = _find_input_ignoring_case(graph, node, identifier);
    if (s != nodes::INVALID_SOCKET) return s;
    std::string_view alias;
    if (identifier == "fac") alias = "factor";
    else if (identifier == "factor") alias = "fac";
    else if (identifier == "vector") alias = "uv";
    else if (identifier == "uv") alias = "vector";
    else return nodes::INVALID_SOCKET;
    // The alias gets only the plain lookup, not the one ignoring case. An input that is still not
    // found gives INVALID_SOCKET, on which the resolvers use their fallback.
    return nodes::socket_find_by_identifier(graph, node, false, alias);
}

namespace {

float _resolve_float_socket(const nodes::Node_Graph* graph, nodes::Socket_Handle s, int depth, const float uv[2],
                            float fallback);

}  // namespace

// Splits into a name lookup and a lookup by handle, because the colour ramp already holds the
// handles of its position inputs and skips the first part.
float _preview_resolve_float(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                             int depth, const float uv[2], float fallback) {
    return _resolve_float_socket(graph, _preview_find_input(graph, node, identifier), depth, uv, fallback);
}

namespace {

float _resolve_float_socket(const nodes::Node_Graph* graph, nodes::Socket_Handle s, int depth, const float uv[2],
                            float fallback) {
    // The fallback applies only when the node has no such input. An input that exists but is
    // unlinked, or whose link was cut by the depth limit, gives its stored value instead.
    if (s == nodes::INVALID_SOCKET) return fallback;
    nodes::Link_Result link = _followed_link(graph, s, depth);
    if (!link.ok) return _socket_scalar(nodes::socket_get(graph, s));
    Rgb c = _eval_source(graph, link.link, uv, depth);
    const nodes::Node_Socket& src = nodes::socket_get(graph, link.link.from_socket);
    std::string_view id = src.identifier;
    // Scalar outputs come back as grey, so the first channel is the value itself. The names cover
    // outputs whose socket is not typed Float. Any other colour is reduced by luminance: pure red
    // (1, 0, 0) gives 0.2126.
    if (src.type == Socket_Type::Float || id == "factor" || id == "fac" || id == "value" || id == "alpha") return c[0];
    return luminance(c);
}

}  // namespace

Rgb _preview_resolve_color(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                           int depth, const float uv[2], Rgb fallback) {
    nodes::Socket_Handle s = _preview_find_input(graph, node, identifier);
    if (s == nodes::INVALID_SOCKET) return fallback;
    nodes::Link_Result link = _followed_link(graph, s, depth);
    // A linked colour is taken as it comes; a scalar source has already been spread to grey by its
    // formula.
    if (link.ok) return _eval_source(graph, link.link, uv, depth);
    const nodes::Node_Socket& sock = nodes::socket_get(graph, s);
    switch (sock.type) {
        case Socket_Type::Float: return grey(sock.value.f32[0]);
        case Socket_Type::Vector3:
        case Socket_Type::Vector4:
        case Socket_Type::Color_RGB: return {sock.value.f32[0], sock.value.f32[1], sock.value.f32[2]};
        // Stored integers, booleans, enums and strings have no colour reading, so the fallback of
        // the formula is used even though the input exists.
        default: return fallback;
    }
}

Rgb _preview_resolve_vector(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                            int depth, const float uv[2]) {
    // Without a usable vector the pixel's own coordinate is used, which lets texture nodes show
    // their pattern with nothing plugged in.
    const Rgb coordinate = {uv[0], uv[1], 0};
    nodes::Socket_Handle s = _preview_find_input(graph, node, identifier);
    if (s == nodes::INVALID_SOCKET) return coordinate;
    nodes::Link_Result link = _followed_link(graph, s, depth);
    if (link.ok) return _eval_source(graph, link.link, uv, depth);
    const nodes::Node_Socket& sock = nodes::socket_get(graph, s);
    if (sock.type == Socket_Type::Vector3) {
        Rgb v = {sock.value.f32[0], sock.value.f32[1], sock.value.f32[2]};
        // A stored vector counts as unset when all its components lie within 1e-4 of zero. At uv
        // (0.25, 0.75) a stored (0, 0, 0) gives (0.25, 0.75, 0), while a stored (0, 0, 2) is
        // returned unchanged. A linked zero vector is taken literally, as it returned above.
        if (std::fabs(v[0]) > 1e-4f || std::fabs(v[1]) > 1e-4f || std::fabs(v[2]) > 1e-4f) return v;
    }
    return coordinate;
}

// Reads the stored value and follows no link: modes and indices are settings of the node, not
// values that vary per pixel. A missing input gives 0, which selects mode 0 or texture 0.
int32_t _preview_resolve_int(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier) {
    nodes::Socket_Handle s = _preview_find_input(graph, node, identifier);
    if (s == nodes::INVALID_SOCKET) return 0;
    return nodes::socket_get(graph, s).value.i32[0];
}

// Like the integer resolver, this looks at the stored value only; the fallback stands in for a
// node that lacks the input.
bool _preview_resolve_bool(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                           bool fallback) {
    nodes::Socket_Handle s = _preview_find_input(graph, node, identifier);
    if (s == nodes::INVALID_SOCKET) return fallback;
    return nodes::socket_get(graph, s).value.u8[0] != 0;
}

// ---------------------------------------------------------------------------
// [evaluator] Noise, conversions, rotations.

namespace {


// The gradient of improved noise for the low four bits of h, without
// branches (the hash makes them unpredictable): the sign flips are done on
// the sign bit.
float _grad(uint32_t h, float x, float y, float z) {
    h &= 15u;
    float u = h < 8u ? x : y;
    float v = h < 4u ? y : ((h == 12u || h == 14u) ? x : z);
    uint32_t ub, vb;
    // The bits are moved with memcpy because reading a float through an integer pointer would
    // break the aliasing rules; compilers turn it into a plain register move.
    std::memcpy(&ub, &u, 4);
    std::memcpy(&vb, &v, 4);
    // Bit 0 of the hash lands on the sign bit of u and bit 1 on that of v. For h = 3, u is x and v
    // is y, both signs flip and the result is -x - y; for h = 12 no sign flips and the result is y
    // + x.
    ub ^= (h & 1u) << 31;
    vb ^= (h & 2u) << 30;
    std::memcpy(&u, &ub, 4);
    std::memcpy(&v, &vb, 4);
    return u + v;
}

// The corner hash split by axis: H(x ^ row(y) ^ row(z)).
uint32_t _hash_row(uint32_t a) { return a * 1664525u + 1013904223u; }
// Unsigned arithmetic wraps, so any cell number is a valid input. The last shift brings high bits
// down, which matters because the gradient choice keeps only the lowest four bits.
uint32_t _hash_mix(uint32_t x) {
    x ^= x >> 16;
    x *= 73244475u;
    x ^= x >> 16;
    return x;
}

// The curve 6t^5 - 15t^4 + 10t^3 runs from 0 to 1 with a zero first and second derivative at both
// ends, so neighbouring noise cells join without a visible crease. At t = 0.5 it gives 0.125 *
// (0.5 * (3 - 15) + 10) = 0.5.
float _fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// floor without a library call on targets without a rounding instruction;
// equal to std::floor for every float (at and above 2^23 floats are whole,
// and a NaN stays a NaN).
inline float _floor_fast(float x) {
    // The negated comparison is also true for a NaN, which is returned before the integer
    // conversion below. That conversion is defined only for values in the int range.
    if (!(std::fabs(x) < 8388608.0f)) return x;
    float t = (float)(int32_t)x;
    // The conversion truncates towards zero, so negative fractions end up one too high: -1.25
    // becomes -1, which is greater than x, and is corrected to -2.
    return t > x ? t - 1.0f : t;
}
float _mixf(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace

// Whether floor(a) + floor(b) is odd, for any float (the coordinates of a
// linked input may be huge or not numbers).
bool _checker_odd(float a, float b) {
    // The remainder of a negative odd sum is -1, hence the test against 0 and not against 1: -0.5
    // and 0.2 have floors -1 and 0, the sum is -1 and the square is odd. Doubles hold the sum of
    // two ordinary floors exactly. An infinity or NaN gives a NaN remainder and counts as odd.
    return std::fmod((double)std::floor(a) + (double)std::floor(b), 2.0) != 0.0;
}

namespace {
// Cells far outside the int range saturate instead of overflowing; a NaN
// coordinate (from a linked input) takes cell 0.
uint32_t _cell(float f) {
    if (std::isnan(f)) return 0;
    // The bounds are the largest float below 2^31 and its negative, so the conversion to int stays
    // in range. The result is unsigned so that the callers' step to the next cell wraps instead of
    // overflowing.
    return (uint32_t)(int32_t)std::clamp(f, -2147483520.0f, 2147483520.0f);
}

}  // namespace

namespace {

// Gradient noise: find the cell, take a pseudo-random gradient at each of its eight corners, and
// blend the eight contributions along x, then y, then z. At whole coordinates the offsets and
// blend weights are all 0, so the noise is exactly 0 there. Any change here must be repeated in
// the four-lane version, which promises the same results.
inline float _perlin_body(float x, float y, float z) {
    float flx = _floor_fast(x), fly = _floor_fast(y), flz = _floor_fast(z);
    uint32_t X = _cell(flx), Y = _cell(fly), Z = _cell(flz);
    float fx = x - flx, fy = y - fly, fz = z - flz;
    float u = _fade(fx), v = _fade(fy), w = _fade(fz);
    // The y and z parts of the corner hash are shared between corners, so four row hashes and four
    // combinations serve all eight.
    const uint32_t y0 = _hash_row(Y), y1 = _hash_row(Y + 1), z0 = _hash_row(Z), z1 = _hash_row(Z + 1);
    const uint32_t a00 = y0 ^ z0, a10 = y1 ^ z0, a01 = y0 ^ z1, a11 = y1 ^ z1;
    // The digits in the names are the corner's steps along x, y and z. Subtracting 1 from a
    // fraction gives the offset measured from the far corner on that axis.
    float n000 = _grad(_hash_mix(X ^ a00), fx, fy, fz);
    float n100 = _grad(_hash_mix((X + 1) ^ a00), fx - 1, fy, fz);
    float n010 = _grad(_hash_mix(X ^ a10), fx, fy - 1, fz);
    float n110 = _grad(_hash_mix((X + 1) ^ a10), fx - 1, fy - 1, fz);
    float n001 = _grad(_hash_mix(X ^ a01), fx, fy, fz - 1);
    float n101 = _grad(_hash_mix((X + 1) ^ a01), fx - 1, fy, fz - 1);
    float n011 = _grad(_hash_mix(X ^ a11), fx, fy - 1, fz - 1);
    float n111 = _grad(_hash_mix((X + 1) ^ a11), fx - 1, fy - 1, fz - 1);
    float x00 = _mixf(n000, n100, u), x10 = _mixf(n010, n110, u);
    float x01 = _mixf(n001, n101, u), x11 = _mixf(n011, n111, u);
    return _mixf(_mixf(x00, x10, v), _mixf(x01, x11, v), w);
}

}  // namespace

float _perlin_noise_3d(float x, float y, float z) { return _perlin_body(x, y, z); }

namespace {

// The octave loop of the fractal sum, for one position (V = float) or for
// several in vector lanes; returns the weighted noise total and the weight
// sum. Detail is limited to 0 to 15 octaves (a NaN detail is 0).
template <typename V, typename Noise>
V _fbm_total(V x, V y, V z, float detail, float roughness, float lacunarity, Noise noise, float* weight) {
    // std::clamp passes a NaN through, so the next line replaces it before the conversion to int,
    // where a NaN would be undefined.
    float d = std::clamp(detail, 0.0f, 15.0f);
    if (std::isnan(detail)) d = 0;
    const int octaves = (int)d + 1;
    float amplitude = 1, sum = 0;
    V total = 0.0f;
    for (int i = 0; i < octaves; ++i) {
        // Every octave adds noise at a higher weight index: the weight is multiplied by the
        // roughness and the position by the lacunarity after use, so the first octave is unscaled
        // with weight 1.
        total += amplitude * noise(x, y, z);
        sum += amplitude;
        amplitude *= roughness;
        x *= lacunarity;
        y *= lacunarity;
        z *= lacunarity;
    }
    const float f = d - std::floor(d);
    // The fractional part of detail fades the next octave in, so the pattern changes smoothly as
    // detail grows. For detail 2.5 and roughness 0.5 the weights are 1, 0.5 and 0.25, then 0.5 *
    // 0.125 = 0.0625, a sum of 1.8125. As the fraction nears 1 the weight nears that of a full
    // octave.
    if (f > 0) {
        total += f * amplitude * noise(x, y, z);
        sum += f * amplitude;
    }
    *weight = sum;
    return total;
}

}  // namespace

float _fbm_noise_3d(float x, float y, float z, float detail, float roughness, float lacunarity) {
    float sum = 0;
    const float total = _fbm_total(x, y, z, detail, roughness, lacunarity,
                                   [](float a, float b, float c) { return _perlin_body(a, b, c); }, &sum);
    // Dividing by the weight sum keeps the range independent of the octave count. The sum can
    // reach 0 with a negative roughness: detail 1 and roughness -1 give the weights 1 and -1, and
    // the result is then 0 instead of a division by zero.
    return sum > 0 ? total / sum : 0.0f;
}

namespace {

// ---------------------------------------------------------------------------
// The noise texture's three channels in one pass: four-lane vectors whose
// lanes 0 to 2 carry the three sums (lane 3 repeats lane 0). Every lane does
// exactly the arithmetic of `_perlin_noise_3d` / `_fbm_noise_3d` (no fused
// operations), so the results are the scalar ones, three at a time.

using F4 = float __attribute__((ext_vector_type(4)));
using I4 = int32_t __attribute__((ext_vector_type(4)));
using U4 = uint32_t __attribute__((ext_vector_type(4)));

// Lanes of a where the mask is set, else lanes of b.
inline F4 _sel(I4 mask, F4 a, F4 b) { return (F4)(((I4)a & mask) | ((I4)b & ~mask)); }

inline F4 _floor4(F4 x) {
    // Clearing the top bit of the integer view gives the absolute value in each lane.
    const I4 small = (F4)((I4)x & 0x7fffffff) < 8388608.0f;  // NaN: not small
    // Lanes too large to convert, and NaN lanes, are set to 0 first, because converting them to
    // int would be undefined; the final selection puts their original value back.
    const F4 xs = _sel(small, x, (F4)0.0f);
    F4 t = __builtin_convertvector(__builtin_convertvector(xs, I4), F4);
    t = t + __builtin_convertvector((I4)(t > xs), F4);  // a set mask is -1
    return _sel(small, t, x);
}

// The lane form of the cell conversion. A NaN fails both range comparisons and so survives them;
// the third selection, where f differs from itself, turns it into 0. All three must come before
// the conversion to int.
inline U4 _cell4(F4 f) {
    F4 c = _sel(f < -2147483520.0f, (F4)-2147483520.0f, f);
    c = _sel(c > 2147483520.0f, (F4)2147483520.0f, c);
    c = _sel(f != f, (F4)0.0f, c);
    return (U4)__builtin_convertvector(c, I4);
}

inline F4 _fade4(F4 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline F4 _mix4(F4 a, F4 b, F4 t) { return a + (b - a) * t; }
inline U4 _hash_row4(U4 a) { return a * 1664525u + 1013904223u; }
// Must stay identical to the scalar mixing function, constants included, or the three-channel
// noise would stop matching the single-channel one.
inline U4 _hash_mix4(U4 x) {
    x ^= x >> 16;
    x *= 73244475u;
    x ^= x >> 16;
    return x;
}

// Vector comparisons yield lanes of all ones or all zeros, which the selection uses as bit masks.
// Casts between vector types of one size keep the bits, so no memcpy is needed for the sign flips
// here.
inline F4 _grad4(U4 h, F4 x, F4 y, F4 z) {
    h &= 15u;
    const F4 u = _sel((I4)(h < 8u), x, y);
    const F4 v = _sel((I4)(h < 4u), y, _sel((I4)((h == 12u) | (h == 14u)), x, z));
    const U4 ub = (U4)u ^ ((h & 1u) << 31);
    const U4 vb = (U4)v ^ ((h & 2u) << 30);
    return (F4)ub + (F4)vb;
}

// The same steps in the same order as the scalar noise, since even a regrouped sum could round
// differently. Only repeated terms, the next x cell and the offsets from the far corners, are
// computed once and reused.
F4 _perlin4(F4 x, F4 y, F4 z) {
    const F4 flx = _floor4(x), fly = _floor4(y), flz = _floor4(z);
    const U4 X = _cell4(flx), Y = _cell4(fly), Z = _cell4(flz);
    const F4 fx = x - flx, fy = y - fly, fz = z - flz;
    const F4 u = _fade4(fx), v = _fade4(fy), w = _fade4(fz);
    const U4 y0 = _hash_row4(Y), y1 = _hash_row4(Y + 1u), z0 = _hash_row4(Z), z1 = _hash_row4(Z + 1u);
    const U4 a00 = y0 ^ z0, a10 = y1 ^ z0, a01 = y0 ^ z1, a11 = y1 ^ z1;
    const U4 X1 = X + 1u;
    const F4 gx = fx - 1.0f, gy = fy - 1.0f, gz = fz - 1.0f;
    const F4 n000 = _grad4(_hash_mix4(X ^ a00), fx, fy, fz);
    const F4 n100 = _grad4(_hash_mix4(X1 ^ a00), gx, fy, fz);
    const F4 n010 = _grad4(_hash_mix4(X ^ a10), fx, gy, fz);
    const F4 n110 = _grad4(_hash_mix4(X1 ^ a10), gx, gy, fz);
    const F4 n001 = _grad4(_hash_mix4(X ^ a01), fx, fy, gz);
    const F4 n101 = _grad4(_hash_mix4(X1 ^ a01), gx, fy, gz);
    const F4 n011 = _grad4(_hash_mix4(X ^ a11), fx, gy, gz);
    const F4 n111 = _grad4(_hash_mix4(X1 ^ a11), gx, gy, gz);
    const F4 x00 = _mix4(n000, n100, u), x10 = _mix4(n010, n110, u);
    const F4 x01 = _mix4(n001, n101, u), x11 = _mix4(n011, n111, u);
    return _mix4(_mix4(x00, x10, v), _mix4(x01, x11, v), w);
}

// `_fbm_noise_3d` at p, p + 1 and p + 2 (all three coordinates offset).
void _fbm_noise_3d_x3(const float p[3], float detail, float roughness, float lacunarity, float out[3]) {
    // Each lane samples the noise at its own shift along the diagonal, which gives the three
    // colour channels different patterns. Lane 3 has no channel of its own and its result is
    // dropped.
    const F4 offset = {0.0f, 1.0f, 2.0f, 0.0f};
    float sum = 0;
    const F4 total = _fbm_total(p[0] + offset, p[1] + offset, p[2] + offset, detail, roughness, lacunarity,
                                [](F4 a, F4 b, F4 c) { return _perlin4(a, b, c); }, &sum);
    // One weight sum serves all lanes, as the weights depend only on detail and roughness; the
    // test for a positive sum matches the scalar function.
    for (int k = 0; k < 3; ++k) out[k] = sum > 0 ? total[k] / sum : 0.0f;
}

}  // namespace

Rgb _rgb_to_hsv(float r, float g, float b) {
    float v = std::max(r, std::max(g, b));
    float d = v - std::min(r, std::min(g, b));
    // Black and negative values get saturation 0 instead of a division by a value near zero.
    float s = v < 1e-9f ? 0.0f : d / v;
    float h = 0;
    if (d > 1e-9f) {
        // The hue is found as a position in six sectors and divided by 6 at the end. Adding 6 when
        // green is below blue keeps it from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5, a
        // hue of about 0.917. Greys keep hue 0, so a caller that needs a real hue has to test the
        // saturation first.
        if (v == r) h = (g - b) / d + (g < b ? 6.0f : 0.0f);
        else if (v == g) h = (b - r) / d + 2.0f;
        else h = (r - g) / d + 4.0f;
        h /= 6.0f;
    }
    return {h, s, v};
}

Rgb _hsv_to_rgb(float h, float s, float v) {
    if (s < 1e-9f) return grey(v);
    // The hue wraps, so 1.25 equals 0.25. For h = 0.5 and s = v = 1, x is 3, the sector is 3 with
    // f = 0, so p = 0 and q = 1, and the result is (0, 1, 1), cyan.
    float x = (h - std::floor(h)) * 6.0f;
    float i = std::floor(x);
    float f = x - i;
    float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    // A hue that is not a number picks a sector instead of an undefined integer.
    switch (i >= 5 ? 5 : (i >= 0 ? (int)i : 0)) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

namespace {

// Rz(rz) Ry(ry) Rx(rx), row-major.
void _euler_matrix(float rx, float ry, float rz, float m[3][3]) {
    // The combined rotation turns about x first, then y, then z, when it is multiplied onto a
    // column vector. Angles are in radians.
    float cx = std::cos(rx), sx = std::sin(rx), cy = std::cos(ry), sy = std::sin(ry), cz = std::cos(rz),
          sz = std::sin(rz);
    m[0][0] = cz * cy;
    m[0][1] = cz * sy * sx - sz * cx;
    m[0][2] = cz * sy * cx + sz * sx;
    m[1][0] = sz * cy;
    m[1][1] = sz * sy * sx + cz * cx;
    m[1][2] = sz * sy * cx - cz * sx;
    m[2][0] = -sy;
    m[2][1] = cy * sx;
    m[2][2] = cy * cx;
}

}  // namespace

// Applies the rotation by taking rows of the matrix. With rz at a quarter turn, (1, 0, 0) becomes
// (0, 1, 0).
Rgb _euler_xyz_rot(Rgb p, float rx, float ry, float rz) {
    float m[3][3];
    _euler_matrix(rx, ry, rz, m);
    return per_channel([&](int r) { return m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2]; });
}

Rgb _euler_zyx_rot(Rgb p, float rx, float ry, float rz) {
    float m[3][3];
    _euler_matrix(rx, ry, rz, m);
    // Sums down the columns, which multiplies by the transpose. For a rotation that is the
    // inverse, so this undoes the function above for the same angles: (0, 1, 0) at a quarter turn
    // about z returns to (1, 0, 0).
    return per_channel([&](int c) { return m[0][c] * p[0] + m[1][c] * p[1] + m[2][c] * p[2]; });
}

// ---------------------------------------------------------------------------
// [evaluator] Maths and blending, as the renderer's node library does them.

float _preview_math(int op, float a, float b) {
    // Operation 0 and any unknown number add. Cases whose plain formula would divide by zero or
    // leave its domain return a chosen finite value instead.
    switch (op) {
        case 1: return a - b;
        case 2: return a * b;
        // Divisors within 1e-6 of zero give 0, not infinity; the modulo and snap cases below
        // follow the same rule.
        case 3: return std::fabs(b) > 1e-6f ? a / b : 0.0f;
        case 4:
            // A negative base has no real power for a fractional exponent, so it gives 0 where
            // std::pow would give a NaN.
            if (b != std::trunc(b)) return a < 0 ? 0.0f : std::pow(std::max(a, 0.0f), b);
            if (a < 0) {
                // Integral exponent: the sign follows the exponent's parity.
                float r = std::pow(-a, b);
                // For a = -2 and b = 3 the power of 2 is 8 and the remainder 3 mod 2 is not 0, so
                // the result is -8; for b = 2 it is 4.
                return std::fmod(b, 2.0f) != 0 ? -r : r;
            }
            return std::pow(a, b);
        case 5:
            // Logarithm of a to base b, so 8 and 2 give 3. A base that is not positive, or so
            // close to 1 that its logarithm vanishes, falls through to the natural logarithm: 8
            // and 1 give about 2.079. Values of a up to 1e-6 give 0.
            if (a > 1e-6f && b > 1e-6f && std::fabs(std::log(b)) > 1e-6f) return std::log(a) / std::log(b);
            return a > 1e-6f ? std::log(a) : 0.0f;
        case 6: return std::sqrt(std::max(a, 0.0f));
        // The lower bound on a caps the result at 10000.
        case 7: return 1.0f / std::sqrt(std::max(a, 1e-8f));
        case 8: return std::fabs(a);
        case 9: return std::exp(a);
        case 10: return std::min(a, b);
        case 11: return std::max(a, b);
        case 12: return a < b ? 1.0f : 0.0f;
        case 13: return a > b ? 1.0f : 0.0f;
        case 14: return a > 0 ? 1.0f : (a < 0 ? -1.0f : 0.0f);
        case 15: return std::fabs(a - b) <= 1e-5f ? 1.0f : 0.0f;
        // A smooth minimum that rounds the corner where a and b cross. Once they differ by 0.1 or
        // more, h is 0 or 1 and the result is the plain minimum; at a = b = 0.5, h is 0.5 and the
        // result dips to 0.5 - 0.1 * 0.25 = 0.475.
        case 16: {
            float h = clamp01(0.5f + 0.5f * (b - a) / 0.1f);
            return _mixf(b, a, h) - 0.1f * h * (1 - h);
        }
        // The mirrored smooth maximum: h runs the other way and the correction is added, so equal
        // inputs of 0.5 give 0.525.
        case 17: {
            float h = clamp01(0.5f - 0.5f * (b - a) / 0.1f);
            return _mixf(b, a, h) + 0.1f * h * (1 - h);
        }
        case 18: return std::rint(a);  // halves to even
        case 19: return std::floor(a);
        case 20: return std::ceil(a);
        case 21: return std::trunc(a);
        case 22: return a - std::floor(a);
        // This remainder takes the sign of a, the next one the sign of b: for a = -1 and b = 3
        // this case gives -1 and the floored one gives 2.
        case 23: return std::fabs(b) > 1e-6f ? std::fmod(a, b) : 0.0f;
        case 24: return std::fabs(b) > 1e-6f ? a - b * std::floor(a / b) : 0.0f;
        case 25: return std::fabs(b) > 1e-6f ? std::floor(a / b) * b : 0.0f;
        case 26: {
            if (!(std::fabs(b) > 1e-6f)) return 0.0f;
            // A triangle wave between 0 and b with period 2b. For b = 2, a = 2 gives t = 0 and the
            // peak 2, while a = 3 gives t = 0.25 and |1 - 2| = 1.
            float t = (a - b) / (2 * b);
            return std::fabs((t - std::floor(t)) * 2 * b - b);
        }
        case 27: return std::sin(a);
        case 28: return std::cos(a);
        case 29: return std::tan(a);
        // Inputs that rounding pushed just outside -1 to 1 would give a NaN, so they are clamped
        // first.
        case 30: return std::asin(std::clamp(a, -1.0f, 1.0f));
        case 31: return std::acos(std::clamp(a, -1.0f, 1.0f));
        case 32: return std::atan(a);
        case 33: return std::atan2(a, b);
        case 34: return std::sinh(a);
        case 35: return std::cosh(a);
        case 36: return std::tanh(a);
        case 37: return a * (PI / 180.0f);
        case 38: return a * (180.0f / PI);
        default: return a + b;
    }
}

// A is the base colour and B the blend colour. The switch computes the full-strength blend X, and
// the shared last line mixes it in by f. The saturation and value modes return early because they
// interpolate inside HSV instead. The factor is used as given; the caller clamps it when asked to.
Rgb _preview_blend(int mode, Rgb A, Rgb B, float f) {
    auto hsv = [](Rgb c) { return _rgb_to_hsv(c[0], c[1], c[2]); };
    Rgb X;
    switch (mode) {
        case 1: X = per_channel([&](int i) { return std::min(A[i], B[i]); }); break;
        case 2: X = mul(A, B); break;
        // The bound on the divisor keeps a zero in B finite, and the clamp then brings the result
        // back into range. A = 0.8 and B = 0.5 give 1 - 0.2 / 0.5 = 0.6.
        case 3: X = per_channel([&](int i) { return clamp01(1 - (1 - A[i]) / std::max(B[i], 1e-6f)); }); break;
        case 4: X = per_channel([&](int i) { return std::max(A[i], B[i]); }); break;
        case 5: X = per_channel([&](int i) { return 1 - (1 - A[i]) * (1 - B[i]); }); break;
        case 6: X = per_channel([&](int i) { return clamp01(A[i] / std::max(1 - B[i], 1e-6f)); }); break;
        case 7: X = add(A, B); break;
        case 8:
            X = per_channel([&](int i) {
                // A decides the branch: darker channels multiply, lighter ones screen. B = 0.5
                // leaves A unchanged on both sides, so the halves meet without a step.
                return A[i] < 0.5f ? 2 * A[i] * B[i] : 1 - 2 * (1 - A[i]) * (1 - B[i]);
            });
            break;
        case 9:
            X = per_channel([&](int i) {
                float x = A[i], y = B[i];
                // Both branches give x at y = 0.5, so the formula is continuous there. The square
                // root is limited to non-negative input because A may hold negative channels.
                return y < 0.5f ? 2 * x * y + x * x * (1 - 2 * y)
                                : std::sqrt(std::max(x, 0.0f)) * (2 * y - 1) + 2 * x * (1 - y);
            });
            break;
        case 10: X = per_channel([&](int i) { return clamp01(A[i] + 2 * B[i] - 1); }); break;
        case 11: X = per_channel([&](int i) { return std::fabs(A[i] - B[i]); }); break;
        case 12: X = per_channel([&](int i) { return A[i] + B[i] - 2 * A[i] * B[i]; }); break;
        case 13: X = sub(A, B); break;
        case 14: X = per_channel([&](int i) { return A[i] / std::max(B[i], 1e-6f); }); break;
        case 15: {  // hue
            Rgb hb = hsv(B);
            // A grey B has no hue of its own; its reported hue is 0, which means red. Returning A
            // keeps the base from being tinted red. The colour mode below tests for the same
            // reason.
            if (hb[1] == 0) return A;
            Rgb ha = hsv(A);
            X = _hsv_to_rgb(hb[0], ha[1], ha[2]);
            break;
        }
        case 16: {  // saturation: no mixing step
            Rgb ha = hsv(A);
            // The same guard on the other side: raising the saturation of a grey base would colour
            // it with the meaningless hue 0.
            if (ha[1] == 0) return A;
            Rgb hb = hsv(B);
            return _hsv_to_rgb(ha[0], (1 - f) * ha[1] + f * hb[1], ha[2]);
        }
        case 17: {  // colour
            Rgb hb = hsv(B);
            if (hb[1] == 0) return A;
            Rgb ha = hsv(A);
            X = _hsv_to_rgb(hb[0], hb[1], ha[2]);
            break;
        }
        case 18: {  // value: no mixing step
            Rgb ha = hsv(A), hb = hsv(B);
            return _hsv_to_rgb(ha[0], ha[1], (1 - f) * ha[2] + f * hb[2]);
        }
        // Mode 0 and unknown modes are a plain mix of A and B.
        default: X = B; break;
    }
    return lerp(A, X, f);
}

// ---------------------------------------------------------------------------
// [evaluator] Node formulas.

namespace {

// Carries what the resolvers need so that a node formula names only its input and a fallback. It
// borrows the graph and the coordinate and must not outlive the call. The float, colour and vector
// accessors follow links and may recurse; the integer and boolean ones read stored settings only.
struct Eval {
    const nodes::Node_Graph* graph;
    nodes::Node_Handle node;
    const float* uv;
    int depth;

    float f(std::string_view id, float fallback) const {
        return _preview_resolve_float(graph, node, id, depth, uv, fallback);
    }
    Rgb c(std::string_view id, Rgb fallback) const {
        return _preview_resolve_color(graph, node, id, depth, uv, fallback);
    }
    Rgb vec(std::string_view id) const { return _preview_resolve_vector(graph, node, id, depth, uv); }
    int32_t i(std::string_view id) const { return _preview_resolve_int(graph, node, id); }
    bool b(std::string_view id, bool fallback) const { return _preview_resolve_bool(graph, node, id, fallback); }
};

// Constant nodes keep their value on the output socket, so this looks among the outputs, not the
// inputs. A scalar is spread over all three channels.
Rgb _stored_output(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view id, Rgb fallback,
                   bool scalar) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(graph, node, true, id);
    if (s == nodes::INVALID_SOCKET) return fallback;
    const nodes::Node_Socket& sock = nodes::socket_get(graph, s);
    if (scalar) return grey(sock.value.f32[0]);
    return {sock.value.f32[0], sock.value.f32[1], sock.value.f32[2]};
}

Rgb _eval_mix_color(const Eval& e) {
    Rgb A = e.c("a", grey(0.2f)), B = e.c("b", grey(0.8f));
    float f = e.f("factor", 0.5f);
    // A node without this input gets a clamped factor, whereas the result below stays unclamped
    // unless the node asks for it.
    if (e.b("clamp_factor", true)) f = clamp01(f);
    Rgb r = _preview_blend(e.i("blend_type"), A, B, f);
    return e.b("clamp_result", false) ? clamp01(r) : r;
}

// The segment of the ramp that holds t, as the renderer finds it: the end
// colours outside the stops; Constant uses strict bounds (a factor on a stop
// takes the next segment), the others inclusive ones.
Rgb _eval_color_ramp(const Eval& e) {
    const nodes::Node_Graph* graph = e.graph;
    float t = e.uv[0];
    nodes::Socket_Handle fac = _preview_find_input(graph, e.node, "factor");
    // Only a linked factor is evaluated. Without a link the horizontal coordinate runs through the
    // ramp, so the picture shows the whole gradient from left to right and not one flat colour.
    if (fac != nodes::INVALID_SOCKET && _link_into(graph, fac).ok) t = e.f("factor", e.uv[0]);
    t = clamp01(t);

    int interpolation = e.i("interpolation");
    int n = e.i("stop_count");

    // The element inputs "pos_<i>" and "col_<i>" by index, found in one pass
    // over the inputs (the first exact match wins, as a lookup by name
    // would); an index without an exact match is looked up by name.
    nodes::Socket_Handle pos_in[RAMP_MAX_STOPS], col_in[RAMP_MAX_STOPS];
    std::fill(std::begin(pos_in), std::end(pos_in), nodes::INVALID_SOCKET);
    std::fill(std::begin(col_in), std::end(col_in), nodes::INVALID_SOCKET);
    for (nodes::Socket_Handle s : graph->nodes[e.node].inputs) {
        std::string_view id = nodes::socket_get(graph, s).identifier;
        // Only names like "pos_7" or "col_12" can match: a three-letter prefix, the underscore and
        // one or two digits.
        if (id.size() < 5 || id.size() > 6 || id[3] != '_') continue;
        nodes::Socket_Handle* table = id.starts_with("pos") ? pos_in : id.starts_with("col") ? col_in : nullptr;
        if (table == nullptr) continue;
        std::string_view digits = id.substr(4);
        // A padded index such as "pos_07" is skipped, because a lookup by name would ask for
        // "pos_7" and not find it.
        if (digits.size() == 2 && digits[0] == '0') continue;
        int index = 0;
        bool ok = true;
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            index = index * 10 + (c - '0');
        }
        if (ok && index < RAMP_MAX_STOPS && table[index] == nodes::INVALID_SOCKET) table[index] = s;
    }
    char name[8];
    // Builds the name in the shared buffer without a terminator. The returned view holds only
    // until the next call, so it has to be used at once.
    auto element = [&name](const char* prefix, int i) {
        std::memcpy(name, prefix, 4);
        int len = 4;
        if (i >= 10) name[len++] = (char)('0' + i / 10);
        name[len++] = (char)('0' + i % 10);
        return std::string_view(name, (size_t)len);
    };
    auto input = [&](nodes::Socket_Handle* table, const char* prefix, int i) {
        if (table[i] != nodes::INVALID_SOCKET) return table[i];
        return _preview_find_input(graph, e.node, element(prefix, i));
    };

    // Without a stored count, the stops are counted by their position inputs from 0 up to the
    // first gap; a node with none is treated as having two.
    if (n < 1) {
        int found = 0;
        while (found < RAMP_MAX_STOPS && input(pos_in, "pos_", found) != nodes::INVALID_SOCKET) ++found;
        n = found == 0 ? 2 : found;
    }
    n = std::min(n, RAMP_MAX_STOPS);
    // Spreads stops that lack an input evenly: with five stops the divisor is 4 and the positions
    // are 0, 0.25, 0.5, 0.75 and 1. For one or two stops it is 1, which also avoids dividing by
    // zero.
    const float divisor = n >= 3 ? (float)(n - 1) : 1.0f;
    float pos[RAMP_MAX_STOPS];
    Rgb col[RAMP_MAX_STOPS];
    for (int i = 0; i < n; ++i) {
        // Positions go through the resolver and may vary per pixel through a link, while colours
        // below are read as stored.
        pos[i] = _resolve_float_socket(graph, input(pos_in, "pos_", i), e.depth, e.uv, (float)i / divisor);
        nodes::Socket_Handle s = input(col_in, "col_", i);
        if (s == nodes::INVALID_SOCKET) {
            col[i] = grey((float)i / divisor);
        } else {
            const nodes::Node_Socket& sock = nodes::socket_get(graph, s);
            col[i] = {sock.value.f32[0], sock.value.f32[1], sock.value.f32[2]};
        }
    }
    // The two end tests leave only factors strictly between the first and the last position, so
    // the search below always has a segment for an ordinary number.
    if (n == 1 || t <= pos[0]) return col[0];
    if (t >= pos[n - 1]) return col[n - 1];
    const bool strict = interpolation == 1;
    // Starts at the last segment, which is kept when no comparison holds, as for a NaN factor.
    int idx = n - 2;
    for (int i = 0; i + 1 < n; ++i) {
        // With stops at 0, 0.5 and 1 and t = 0.5, the strict test picks segment 1 and the
        // inclusive one segment 0. Constant returns the left colour of the segment, so it needs
        // the strict test to change exactly on the stop; the smooth modes reach the same colour
        // from either side.
        if (strict ? t < pos[i + 1] : t <= pos[i + 1]) {
            idx = i;
            break;
        }
    }
    float gap = pos[idx + 1] - pos[idx];
    // Two stops at the same place would divide by zero; the segment then counts as being at its
    // start.
    float s = gap <= 1e-6f ? 0.0f : clamp01((t - pos[idx]) / gap);
    // The cubic modes need a colour on each side of the segment. At the ends of the ramp the end
    // colour is repeated.
    Rgb c0 = col[std::max(idx - 1, 0)], c1 = col[idx], c2 = col[idx + 1], c3 = col[std::min(idx + 2, n - 1)];
    float s2 = s * s, s3 = s2 * s;
    switch (interpolation) {
        case 1: return c1;
        case 2: return lerp(c1, c2, s * s * (3 - 2 * s));
        case 3:
            return clamp01(per_channel([&](int k) {
                // A Catmull-Rom curve: it passes through c1 at s = 0 and c2 at s = 1, but can
                // overshoot between them, hence the clamp.
                return 0.5f * (2 * c1[k] + (c2[k] - c0[k]) * s + (2 * c0[k] - 5 * c1[k] + 4 * c2[k] - c3[k]) * s2 +
                               (-c0[k] + 3 * c1[k] - 3 * c2[k] + c3[k]) * s3);
            }));
        case 4: {
            float o = 1 - s;
            // Uniform cubic B-spline weights, which sum to 1. At s = 0 they are 1/6, 4/6, 1/6 and
            // 0, so this mode smooths past the stops and does not pass through their colours.
            float w0 = o * o * o / 6, w1 = (3 * s3 - 6 * s2 + 4) / 6, w2 = (-3 * s3 + 3 * s2 + 3 * s + 1) / 6,
                  w3 = s3 / 6;
            return clamp01(per_channel([&](int k) { return w0 * c0[k] + w1 * c1[k] + w2 * c2[k] + w3 * c3[k]; }));
        }
        default: return lerp(c1, c2, s);
    }
}

Rgb _eval_noise(const Eval& e, std::string_view output) {
    Rgb p = scale(e.vec("vector"), e.f("scale", 5));
    float distortion = e.f("distortion", 0);
    if (distortion != 0) {
        // Three samples at shifted positions push the point along x, y and z by different amounts;
        // a shared sample would move it along the diagonal only. The position is changed before
        // the octaves are summed.
        Rgb o = {_perlin_noise_3d(p[0], p[1], p[2]), _perlin_noise_3d(p[0] + 13.5f, p[1] + 13.5f, p[2] + 13.5f),
                 _perlin_noise_3d(p[0] + 27, p[1] + 27, p[2] + 27)};
        p = add(p, scale(o, distortion));
    }
    float D = e.f("detail", 2), R = e.f("roughness", 0.5f), L = e.f("lacunarity", 2);
    bool normalize = e.b("normalize", true);
    float sums[3];
    const float at[3] = {p[0], p[1], p[2]};
    _fbm_noise_3d_x3(at, D, R, L, sums);
    Rgb m;
    // Normalising maps the signed sum to 0 to 1, so -0.2 becomes 0.4. Without it the negative half
    // is clamped to black.
    for (int k = 0; k < 3; ++k) m[(size_t)k] = clamp01(normalize ? sums[k] * 0.5f + 0.5f : sums[k]);
    // The factor output is the first channel spread to grey, so it matches the red of the colour
    // output.
    if (output == "fac" || output == "factor") return grey(m[0]);
    return m;
}

Rgb _eval_wave(const Eval& e) {
    Rgb p = scale(e.vec("vector"), e.f("scale", 5));
    // Type 1 makes rings by distance from the origin, any other type bands across the diagonal. w
    // is a phase in radians: at the default scale of 5 it grows by 50 across the width, about
    // eight bands.
    float w = e.i("wave_type") == 1 ? std::sqrt(dot(p, p)) * 20 : (p[0] + p[1] + p[2]) * 10;
    w += e.f("phase_offset", 0);
    float distortion = e.f("distortion", 0);
    if (distortion != 0) {
        float ds = e.f("detail_scale", 1);
        float n = _fbm_noise_3d(p[0] * ds, p[1] * ds, p[2] * ds, e.f("detail", 2), e.f("detail_roughness", 0.5f), 2);
        // Clamps the noise to the range -1 to 1 before it shifts the phase, so the shift never
        // exceeds the distortion amount.
        w += distortion * (clamp01(n * 0.5f + 0.5f) * 2 - 1);
    }
    float t = w / (2 * PI);
    switch (e.i("wave_profile")) {
        // All profiles start a period at 0. The saw rises and drops; the triangle gives 0.5 at t =
        // 0.25 and 1 at t = 0.5; the sine is shifted back by a quarter turn so that it begins at
        // its minimum.
        case 1: return grey(t - std::floor(t));
        case 2: return grey(std::fabs((t - std::floor(t + 0.5f)) * 2));
        default: return grey(std::sin(w - PI / 2) * 0.5f + 0.5f);
    }
}

Rgb _eval_mapping(const Eval& e) {
    Rgb p = e.vec("vector");
    Rgb loc = e.c("location", grey(0)), rot = e.c("rotation", grey(0)), sc = e.c("scale", grey(1));
    if (e.i("vector_type") == 1) {
        // The inverse of the point mapping: the transpose undoes the rotation.
        Rgb r = _euler_zyx_rot(sub(p, loc), rot[0], rot[1], rot[2]);
        return per_channel([&](int k) { return r[k] / std::max(sc[k], 1e-6f); });
    }
    // The forward mapping scales, then rotates, then moves. The branch above runs the inverse
    // steps in the opposite order: with location 1, scale 2 and no rotation, 0.5 maps to 2 here,
    // and 2 maps back to 0.5 there.
    return add(_euler_xyz_rot(mul(p, sc), rot[0], rot[1], rot[2]), loc);
}

Rgb _placeholder(float s, float t) {
    float c = _checker_odd(6 * s, 6 * t) ? 0.35f : 0.85f;
    float fs = s - std::floor(s), ft = t - std::floor(t);
    return {std::clamp(fs, 0.15f, 1.0f) * c, std::clamp(ft, 0.15f, 1.0f) * c, c * (1 - 0.5f * clamp01(fs))};
}

Rgb _eval_image(const Eval& e, Node_Type_Id type, std::string_view output) {
    Rgb uvw = e.vec("uv");
    int32_t index = e.i("texture_index");
    Thumb_Result thumb;
    // The sign is tested before the cast, since a negative index would become a huge unsigned one.
    // An index outside the catalogue and a texture that fails to decode both end in the
    // placeholder.
    if (index >= 0 && (size_t)index < _active_preview_textures.size())
        thumb = _get_or_decode_preview_tex_thumb(&_active_preview_textures[(size_t)index]);
    if (!thumb.ok) return _placeholder(uvw[0], uvw[1]);
    bool non_colour = type == MTLX_IMAGE_FLOAT;
    nodes::Socket_Handle cs = _preview_find_input(e.graph, e.node, "colorspace");
    if (cs != nodes::INVALID_SOCKET) {
        const nodes::Node_Socket& sock = nodes::socket_get(e.graph, cs);
        if (sock.type == Socket_Type::String) {
            std::string_view v = nodes::socket_value_get_string(sock.value);
            // These names mark data that is stored as it should be read, so the sRGB decoding in
            // the sampler is switched off. The scalar image type skips it whatever the setting.
            if (v == "raw" || v == "lin_rec709" || v == "Non-Color" || v == "Linear") non_colour = true;
        }
    }
    std::array<float, 4> px = _sample_preview_tex_thumb(thumb.thumb, non_colour, uvw[0], uvw[1]);
    if (output == "alpha") return grey(px[3]);
    return {px[0], px[1], px[2]};
}

// Returns the named output at the coordinate in e. Scalars are returned as grey, which the float
// resolver relies on when it reads the first channel. A new node type needs its constant, a case
// here and, where it gives no useful picture, an entry in the driver's exclusion list.
Rgb _eval_node(const Eval& e, Node_Type_Id type, std::string_view output, bool* supported) {
    const float u = e.uv[0], v = e.uv[1];
    *supported = true;
    switch (type) {
        case CONSTANT_COLOR: return _stored_output(e.graph, e.node, "color", grey(1), false);
        case CONSTANT_FLOAT: return _stored_output(e.graph, e.node, "value", grey(0), true);
        // Inputs are resolved in a fixed order (first, then second).
        case ADD_FLOAT: {
            // The inner call supplies the fallback, so the input may go by either name. Being an
            // argument, it is resolved first even when "a" exists.
            float a = e.f("a", e.f("value1", 0));
            return grey(a + e.f("b", e.f("value2", 0)));
        }
        case MULTIPLY_FLOAT: {
            float a = e.f("a", e.f("value1", 1));
            return grey(a * e.f("b", e.f("value2", 1)));
        }
        case MATH: {
            float a = e.f("value1", 0.5f);
            float r = _preview_math(e.i("operation"), a, e.f("value2", 0.5f));
            return grey(e.b("use_clamp", false) ? clamp01(r) : r);
        }
        case MIX_COLOR: return _eval_mix_color(e);
        case SEPARATE_COLOR:
        case MTLX_SEPARATE3: {
            Rgb c = e.c("color", e.c("in", grey(0.5f)));
            // The outputs carry different names in the two node families; a name that is not
            // recognised gives red.
            if (output == "green" || output == "g" || output == "outg") return grey(c[1]);
            if (output == "blue" || output == "b" || output == "outb") return grey(c[2]);
            return grey(c[0]);
        }
        case NORMAL_MAP: {
            Rgb c = e.c("color", {0.5f, 0.5f, 1});
            float s = e.f("strength", 1);
            // Decodes 0 to 1 into -1 to 1 and scales only x and y, so a strength of 0 leaves the
            // straight-up normal. The flat colour (0.5, 0.5, 1) decodes to (0, 0, 1) and is
            // encoded back unchanged.
            Rgb n = {(2 * c[0] - 1) * s, (2 * c[1] - 1) * s, 2 * c[2] - 1};
            float len = std::sqrt(dot(n, n));
            if (len > 0) n = scale(n, 1 / len);
            return add(scale(n, 0.5f), grey(0.5f));
        }
        case BUMP: {
            float s = clamp01(e.f("strength", 1)), d = e.f("distance", 1);
            float h0 = e.f("height", 0.5f);
            const float ux[2] = {u + 0.015f, v}, uy[2] = {u, v + 0.015f};
            // Evaluates the height again a small step to the right and a small step up to find its
            // slope. With no height input all three values agree and the normal is flat. The extra
            // level of depth counts against the limit.
            float hx = _preview_resolve_float(e.graph, e.node, "height", e.depth + 1, ux, h0);
            float hy = _preview_resolve_float(e.graph, e.node, "height", e.depth + 1, uy, h0);
            // The normal leans away from rising height. A rise of 0.05 with strength and distance
            // 1 gives gx = -0.6; with gy = 0 the inverse length is about 0.857 and the red channel
            // 0.243.
            float gx = (hx - h0) * d * s * -12, gy = (hy - h0) * d * s * -12;
            float inv = 1 / std::sqrt(gx * gx + gy * gy + 1);
            return {gx * inv * 0.5f + 0.5f, gy * inv * 0.5f + 0.5f, inv * 0.5f + 0.5f};
        }
        case TEX_COORD:
        case OBJECT_INFO:
        case GEOMETRY:
        case ATTRIBUTE: {
            if (output == "normal" || output == "true_normal") {
                float ax = 2 * u - 1, ay = 2 * v - 1;
                // Shows the normals of a ball seen from the front. Outside its disc the root is
                // limited to 0, so z encodes as 0.5.
                return {ax * 0.5f + 0.5f, ay * 0.5f + 0.5f,
                        std::sqrt(std::max(1 - ax * ax - ay * ay, 0.0f)) * 0.5f + 0.5f};
            }
            return {u, v, 0};
        }
        case MAPPING: return _eval_mapping(e);
        case COLOR_RAMP: return _eval_color_ramp(e);
        case TEX_NOISE: return _eval_noise(e, output);
        case TEX_WAVE: return _eval_wave(e);
        case HUE_SATURATION: {
            Rgb c = e.c("color", grey(0.5f));
            float f = clamp01(e.f("factor", 1));
            Rgb hsv = _rgb_to_hsv(c[0], c[1], c[2]);
            // A hue setting of 0.5 means no shift; the sum wraps so that it stays within one turn.
            float h = e.f("hue", 0.5f) + hsv[0] - 0.5f;
            h -= std::floor(h);
            float s = clamp01(e.f("saturation", 1) * hsv[1]);
            float val = e.f("value", 1) * hsv[2];
            return lerp(c, _hsv_to_rgb(h, s, val), f);
        }
        case INVERT: {
            Rgb c = e.c("color", grey(0.5f));
            float f = clamp01(e.f("factor", 1));
            return lerp(c, sub(grey(1), c), f);
        }
        case GAMMA: {
            Rgb c = e.c("color", grey(0.5f));
            float g = e.f("gamma", 1);
            // Negative channels are raised to 0 first, as their fractional power would be a NaN.
            return per_channel([&](int k) { return std::pow(std::max(c[k], 0.0f), g); });
        }
        case IMAGE_TEXTURE:
        case MTLX_IMAGE_COLOR3:
        case MTLX_IMAGE_FLOAT: return _eval_image(e, type, output);
        case MTLX_ADD: return add(e.c("in1", grey(0)), e.c("in2", grey(0)));
        case MTLX_SUBTRACT: return sub(e.c("in1", grey(0)), e.c("in2", grey(0)));
        case MTLX_MULTIPLY: return mul(e.c("in1", grey(1)), e.c("in2", grey(1)));
        case MTLX_DIVIDE: {
            Rgb a = e.c("in1", grey(1)), b = e.c("in2", grey(1));
            return per_channel([&](int k) { return a[k] / std::max(b[k], 1e-6f); });
        }
        case MTLX_POWER: {
            Rgb a = e.c("in1", grey(1)), b = e.c("in2", grey(1));
            return per_channel([&](int k) { return std::pow(std::max(a[k], 0.0f), b[k]); });
        }
        case MTLX_LN: {
            Rgb a = e.c("in", grey(1));
            return per_channel([&](int k) { return std::log(std::max(a[k], 1e-6f)); });
        }
        case MTLX_EXP: {
            Rgb a = e.c("in", grey(0));
            return per_channel([&](int k) { return std::exp(a[k]); });
        }
        case MTLX_MIX_COLOR3: {
            float m = clamp01(e.f("mix", 0.5f));
            return add(scale(e.c("fg", grey(1)), m), scale(e.c("bg", grey(0)), 1 - m));
        }
        case MTLX_MIX_FLOAT: {
            float m = clamp01(e.f("mix", 0.5f));
            return grey(e.f("fg", 1) * m + e.f("bg", 0) * (1 - m));
        }
        case MTLX_INVERT_COLOR3: return sub(e.c("amount", grey(1)), e.c("in", grey(0)));
        case MTLX_INVERT_FLOAT: return grey(e.f("amount", 1) - e.f("in", 0));
        case MTLX_REMAP_COLOR3:
        case MTLX_REMAP_FLOAT: {
            bool scalar = type == MTLX_REMAP_FLOAT;
            auto get = [&](std::string_view id, float d) { return scalar ? grey(e.f(id, d)) : e.c(id, grey(d)); };
            Rgb in = get("in", 0), il = get("inlow", 0), ih = get("inhigh", 1), ol = get("outlow", 0),
                oh = get("outhigh", 1);
            return per_channel([&](int k) {
                // An empty input range gives t = 0 and so the low output value. The result is not
                // clamped: an input of 2 mapped from 0..1 to 0..10 gives 20.
                float t = std::fabs(ih[k] - il[k]) > 1e-6f ? (in[k] - il[k]) / (ih[k] - il[k]) : 0.0f;
                return ol[k] + (oh[k] - ol[k]) * t;
            });
        }
        case MTLX_CONTRAST_COLOR3:
        case MTLX_CONTRAST_FLOAT: {
            bool scalar = type == MTLX_CONTRAST_FLOAT;
            auto get = [&](std::string_view id, float d) { return scalar ? grey(e.f(id, d)) : e.c(id, grey(d)); };
            Rgb in = get("in", 0), amount = get("amount", 1), pivot = get("pivot", 0.5f);
            // Scales the distance from the pivot, which itself stays put: 0.7 with amount 2 and
            // pivot 0.5 gives 0.9.
            return per_channel([&](int k) { return pivot[k] + amount[k] * (in[k] - pivot[k]); });
        }
        case MTLX_CLAMP_COLOR3:
        case MTLX_CLAMP_FLOAT: {
            bool scalar = type == MTLX_CLAMP_FLOAT;
            auto get = [&](std::string_view id, float d) { return scalar ? grey(e.f(id, d)) : e.c(id, grey(d)); };
            Rgb in = get("in", 0), lo = get("low", 0), hi = get("high", 1);
            // Written as min over max because std::clamp is undefined when low exceeds high; here
            // the high bound wins in that case.
            return per_channel([&](int k) { return std::min(std::max(in[k], lo[k]), hi[k]); });
        }
        case MTLX_EXTRACT: {
            Rgb in = e.c("in", grey(0));
            int32_t index = e.i("index");
            return grey(index == 1 ? in[1] : index == 2 ? in[2] : in[0]);
        }
        case MTLX_COMBINE3: return {e.f("in1", 0), e.f("in2", 0), e.f("in3", 0)};
        case MTLX_DOT: return grey(dot(e.vec("in1"), e.vec("in2")));
        case MTLX_NORMALIZE: {
            Rgb in = e.vec("in");
            float len = std::sqrt(dot(in, in));
            return len > 0 ? scale(in, 1 / len) : grey(0);
        }
        case MTLX_CONVERT_FLOAT_COLOR3: return grey(e.f("in", 0));
        case MTLX_CONVERT_COLOR3: return e.c("in", grey(0));
        case MTLX_ARTISTIC_IOR:
            // The preview shows the artist's input colours themselves and does not convert them to
            // optical constants.
            if (output == "extinction") return e.c("edge_color", {0.998f, 0.981f, 0.751f});
            return e.c("reflectivity", {0.944f, 0.776f, 0.373f});
        // Types without a formula show the coordinate as a gradient.
        default: *supported = false; return {u, v, 0.5f};
    }
}

}  // namespace

// The recursive core: returns a memoised value where one fits, otherwise runs the node's formula
// and records how its result depended on depth. The memo keeps one value per node, for the last
// coordinate and output, so it helps when several inputs in one pixel share a source.
Rgb _eval_node_color_at_uv(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output,
                           const float uv[2], int depth) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    if (node == nodes::INVALID_NODE || node >= graph->nodes.size()) return grey(0.5f);
    Preview_Memo_Entry* memo = node < _active_preview_memo.size() ? &_active_preview_memo[node] : nullptr;
    // A kept value is reused where every link it followed is still followed
    // at this depth; values computed where the limit cut a link are never kept.
    if (memo != nullptr && std::fabs(memo->uv[0] - uv[0]) < 1e-6f && std::fabs(memo->uv[1] - uv[1]) < 1e-6f &&
        memo->output == output && (memo->reach < 0 || depth + memo->reach < PREVIEW_MAX_DEPTH)) {
        // A reused value has to report its links as if it had just been evaluated. Otherwise the
        // caller would record too short a reach, and its own value could be reused at a depth
        // where the limit should cut in.
        if (memo->reach >= 0) t_link_depth = std::max(t_link_depth, depth + memo->reach);
        return memo->color;
    }

    // The flags of the caller are set aside so that this node's result is judged by its own inputs
    // alone, and merged back at the end.
    const bool outer_cut = t_depth_cut;
    const int outer_link_depth = t_link_depth;
    t_depth_cut = false;
    t_link_depth = -1;
    bool supported = false;
    Rgb result = _eval_node(Eval{graph, node, uv, depth}, graph->nodes[node].type_id, output, &supported);
    if (memo != nullptr && !t_depth_cut) {
        memo->uv[0] = uv[0];
        memo->uv[1] = uv[1];
        memo->output = output;
        memo->color = result;
        // Stored relative to this node, so that it can be checked at another depth: a value found
        // at depth 2 whose deepest link was followed at depth 5 has reach 3, and fits at any depth
        // d where d + 3 is below the limit.
        memo->reach = t_link_depth < 0 ? -1 : t_link_depth - depth;
    }
    // A caller that used this value depends on its cut and links as well.
    t_depth_cut = outer_cut || t_depth_cut;
    t_link_depth = std::max(outer_link_depth, t_link_depth);
    return result;
}

// ---------------------------------------------------------------------------
// [ball]

namespace {

void _set3(float* dst, Rgb c) { std::copy(c.begin(), c.end(), dst); }
Rgb _get3(const float* src) { return {src[0], src[1], src[2]}; }

// A cosine per channel, a third of a turn apart, so the colour cycles through the hues as the film
// grows thicker.
float _thin_film_channel(float t, int k) { return std::cos(t + 2.094f * (float)k) * 0.5f + 0.5f; }

Closure_Ball_Params _closure_side(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view input,
                                  int depth, const float uv[2]) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(graph, node, false, input);
    if (s == nodes::INVALID_SOCKET) return {};
    nodes::Link_Result link = _link_into(graph, s);
    if (!link.ok) return {};
    // Parameters are taken from the closure node plugged into the input; an unlinked one leaves
    // the defaults. This walk has its own depth limit and does not touch the memo's cut flag.
    return _extract_closure_ball_params(graph, link.link.from_node, depth + 1, uv);
}

}  // namespace

Closure_Ball_Params _extract_closure_ball_params(const nodes::Node_Graph* graph, nodes::Node_Handle node, int depth,
                                                 const float uv[2]) {
    Closure_Ball_Params p;
    // The limit also ends a loop among closure nodes. Past it, and for unknown nodes, the default
    // parameters are returned.
    if (node == nodes::INVALID_NODE || node >= graph->nodes.size() || depth >= BALL_MAX_DEPTH) return p;
    Eval e{graph, node, uv, depth};
    switch (graph->nodes[node].type_id) {
        case SURFACE_OUTPUT:
        case MATERIAL_OUTPUT: return _closure_side(graph, node, "surface", depth, uv);
        case CLOSURE_DIFFUSE:
            _set3(p.base_color, e.c("color", grey(0.8f)));
            p.base_roughness = clamp01(e.f("roughness", 0.2f));
            // No specular weight, so the ball is purely matte; the microfacet case does the
            // opposite and drops the base.
            p.specular_weight = 0;
            return p;
        case CLOSURE_GGX:
            p.base_weight = 0;
            _set3(p.specular_color, e.c("color", grey(1)));
            // The lower bound on roughness keeps the highlight from shrinking to a point too small
            // for the preview to show.
            p.specular_roughness = std::clamp(e.f("roughness", p.specular_roughness), 0.02f, 1.0f);
            p.ior = std::clamp(e.f("ior", p.ior), 1.01f, 3.0f);
            return p;
        case CLOSURE_CONDUCTOR:
            _set3(p.base_color, e.c("color", grey(0.95f)));
            _set3(p.specular_color, e.c("f82_tint", grey(1)));
            p.metalness = 1;
            p.specular_roughness = std::clamp(e.f("roughness", 0.15f), 0.02f, 1.0f);
            return p;
        case CLOSURE_TRANSMISSION:
            p.transmission_weight = 1;
            _set3(p.transmission_color, e.c("color", grey(0.95f)));
            p.specular_roughness = std::clamp(e.f("roughness", p.specular_roughness), 0.02f, 1.0f);
            p.ior = std::clamp(e.f("ior", p.ior), 1.01f, 3.0f);
            return p;
        case CLOSURE_COAT:
            _set3(p.base_color, {0.18f, 0.18f, 0.22f});
            p.coat_weight = clamp01(e.f("weight", 1));
            _set3(p.coat_color, e.c("color", grey(1)));
            p.coat_roughness = std::clamp(e.f("roughness", p.coat_roughness), 0.02f, 1.0f);
            return p;
        case CLOSURE_FUZZ:
            _set3(p.base_color, {0.22f, 0.18f, 0.26f});
            p.fuzz_weight = clamp01(e.f("weight", 1));
            _set3(p.fuzz_color, e.c("color", {0.85f, 0.75f, 0.95f}));
            return p;
        case CLOSURE_THIN_FILM: {
            // Turns the thickness into a phase for the cosine colours: 450 gives 6.75, just past
            // one full turn, and a red value of about 0.95.
            float t = e.f("thickness", 450) * 0.015f;
            _set3(p.base_color, {0.2f, 0.2f, 0.25f});
            p.metalness = 0.65f;
            _set3(p.specular_color, per_channel([&](int k) { return _thin_film_channel(t, k); }));
            p.specular_roughness = 0.08f;
            return p;
        }
        case CLOSURE_EMISSION:
            p.base_weight = 0;
            p.specular_weight = 0;
            _set3(p.emission_color, e.c("color", grey(1)));
            p.emission_luminance = std::max(e.f("luminance", 1), 0.0f);
            return p;
        case OPEN_PBR: {
            Rgb base = e.c("base_color", grey(0.8f));
            float sss = clamp01(e.f("subsurface_weight", 0));
            // Subsurface colour is blended into the base, as the ball has no light transport below
            // the surface. The input is only evaluated when its weight matters.
            if (sss > 0.001f) base = lerp(base, e.c("subsurface_color", base), sss);
            _set3(p.base_color, base);
            p.base_weight = std::clamp(e.f("base_weight", 1), 0.0f, 1.0f);
            p.base_roughness = clamp01(e.f("base_roughness", 0));
            p.metalness = clamp01(e.f("base_metalness", 0));
            Rgb spec = e.c("specular_color", grey(1));
            float film = clamp01(e.f("thin_film_weight", 0));
            if (film > 0.001f) {
                float t = e.f("thin_film_thickness", 500) * 0.015f;
                spec = lerp(spec, per_channel([&](int k) { return _thin_film_channel(t, k); }), film);
            }
            _set3(p.specular_color, spec);
            p.specular_weight = clamp01(e.f("specular_weight", 1));
            p.specular_roughness = std::clamp(e.f("specular_roughness", 0.3f), 0.02f, 1.0f);
            p.ior = std::clamp(e.f("specular_ior", 1.5f), 1.01f, 3.0f);
            p.transmission_weight = clamp01(e.f("transmission_weight", 0));
            _set3(p.transmission_color, e.c("transmission_color", grey(1)));
            p.coat_weight = clamp01(e.f("coat_weight", 0));
            _set3(p.coat_color, e.c("coat_color", grey(1)));
            p.coat_roughness = std::clamp(e.f("coat_roughness", 0.1f), 0.02f, 1.0f);
            p.fuzz_weight = clamp01(e.f("fuzz_weight", 0));
            _set3(p.fuzz_color, e.c("fuzz_color", grey(1)));
            _set3(p.emission_color, e.c("emission_color", grey(0)));
            p.emission_luminance = std::max(e.f("emission_luminance", 0), 0.0f);
            return p;
        }
        case CLOSURE_MIX:
        case CLOSURE_ADD: {
            // Adding two closures is shown as an even mix, so the parameters stay in their ranges.
            float f = graph->nodes[node].type_id == CLOSURE_MIX ? clamp01(e.f("factor", 0.5f)) : 0.5f;
            Closure_Ball_Params a = _closure_side(graph, node, "closure_a", depth, uv);
            Closure_Ball_Params b = _closure_side(graph, node, "closure_b", depth, uv);
            // Blends the parameters as a flat array of floats. This relies on the struct beginning
            // with 29 packed floats, so a field added to it has to change the three sizes and the
            // loop bound as well. Roughness 0.2 and 0.6 at factor 0.25 give 0.3.
            float va[29], vb[29], vr[29];
            std::memcpy(va, &a, sizeof va);
            std::memcpy(vb, &b, sizeof vb);
            for (int k = 0; k < 29; ++k) vr[k] = va[k] * (1 - f) + vb[k] * f;
            std::memcpy(&p, vr, sizeof vr);
            return p;
        }
        default: return p;
    }
}

namespace {

float _srgb_encode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }

float _smith_g1(float x, float r) {
    // Schlick's form of the Smith term with the remapping for direct light: roughness 1 gives k =
    // 0.5.
    float k = (r + 1) * (r + 1) / 8;
    return x / std::max(k + x * (1 - k), 1e-4f);
}

float _ggx_d(float h, float r) {
    // The width is the squared roughness with a lower bound, which keeps the peak finite for
    // mirror-like surfaces.
    float a = std::max(r * r, 0.002f);
    float a2 = a * a;
    float t = h * h * (a2 - 1) + 1;
    return a2 / std::max(PI * t * t, 1e-5f);
}

// A fitted filmic curve. It levels off near 2.51 / 2.43, slightly above 1, so the caller still has
// to clamp.
float _aces(float x) { return x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f); }

}  // namespace

// Shades one pixel of a ball seen straight on along z: find the surface point, gather the material
// there, then add diffuse light, reflections and the optional layers. The result is already
// encoded for display, so the pixel loop must not encode it again.
Rgb _closure_ball_pixel(const nodes::Node_Graph* graph, nodes::Node_Handle node, float u, float v) {
    const float x = 2 * u - 1, y = 2 * v - 1;
    const float b = _checker_odd(8 * u, 8 * v) ? 0.11f : 0.15f;
    const Rgb background = {b, b, b + 0.01f};
    const float r2 = x * x + y * y;
    // The squared ball radius, 0.84 * 0.84. Leaving here spares the background pixels the whole
    // graph walk.
    if (r2 >= 0.7056f) return background;

    Rgb p = {x / 0.84f, y / 0.84f, std::sqrt(std::max(1 - r2 / (0.84f * 0.84f), 0.0f))};
    Rgb N = scale(p, 1 / std::sqrt(dot(p, p)));
    // Longitude and latitude serve as the texture coordinate; the centre of the ball, where N is
    // (0, 0, 1), gets (0.5, 0.5). The parameters are gathered anew for each pixel, so textures
    // plugged into a closure show on the ball.
    const float puv[2] = {std::atan2(N[0], N[2]) / (2 * PI) + 0.5f, std::asin(std::clamp(N[1], -1.0f, 1.0f)) / PI + 0.5f};
    Closure_Ball_Params P = _extract_closure_ball_params(graph, node, 0, puv);

    // H1 and H2 are the normalised sums of each light direction and the view direction (0, 0, 1).
    // They are precomputed, so moving a light means recomputing its half vector too.
    const Rgb L1 = {0.5192476f, 0.61910295f, 0.5891463f}, H1 = {0.29125777f, 0.34726894f, 0.89138836f};
    const Rgb L2 = {-0.67972815f, -0.21991205f, 0.69972014f}, H2 = {-0.36866468f, -0.11927387f, 0.9218785f};
    const Rgb key_colour = {1.25f, 1.22f, 1.18f}, fill_colour = {0.35f, 0.40f, 0.50f};
    // The view runs along z, so this is simply the z component; the lower bound avoids dividing by
    // zero at the rim.
    const float NV = std::max(N[2], 0.001f);
    const float Fw = std::pow(clamp01(1 - NV), 5.0f);
    const float nl1 = std::max(dot(N, L1), 0.0f), nl2 = std::max(dot(N, L2), 0.0f);
    // A smooth step that gives the impression of a bright sky reflected in the upper part of the
    // ball.
    float st = clamp01((0.2f + 2 * N[1] * N[2]) / 0.6f);
    const float sky = st * st * (3 - 2 * st);
    const float up = 0.5f * N[1] + 0.5f;

    Rgb E = add(add(scale(key_colour, nl1 / PI), scale(fill_colour, nl2 / PI)),
                add(scale({0.22f, 0.24f, 0.28f}, up), scale({0.07f, 0.07f, 0.09f}, 1 - up)));
    Rgb base = _get3(P.base_color);
    // Metal and transmission each remove diffuse light: at 0.5 and 0.5 a quarter of it is left.
    Rgb diffuse = scale(mul(E, base), P.base_weight * (1 - P.metalness) * (1 - P.transmission_weight));
    float f0s = (P.ior - 1) / (P.ior + 1);
    // Reflectance facing the viewer: an ior of 1.5 gives 0.2 squared, or 0.04, while a metal
    // reflects its base colour instead.
    Rgb F0 = add(scale(base, P.metalness), scale(_get3(P.specular_color), P.specular_weight * f0s * f0s * (1 - P.metalness)));
    Rgb F = add(F0, scale(sub(grey(1), F0), Fw));
    Rgb env = scale(add(scale({0.65f, 0.70f, 0.80f}, sky), scale({0.08f, 0.08f, 0.10f}, 1 - sky)),
                    (1 - 0.65f * P.specular_roughness) * (0.25f + 0.75f * P.metalness));
    auto denom = [&](Rgb L) { return std::max(4 * NV * std::max(dot(N, L), 0.001f), 0.001f); };
    float r = P.specular_roughness;
    // The lobe carries the clamped cosine as a factor, so a point facing away from the light gets
    // no highlight at all, whatever the bounds inside the other terms.
    float s1 = nl1 * _smith_g1(std::max(dot(N, L1), 0.001f), r) * _smith_g1(NV, r) * _ggx_d(std::max(dot(N, H1), 0.0f), r) /
               denom(L1) * 1.45f;
    float s2 = nl2 * _smith_g1(std::max(dot(N, L2), 0.001f), r) * _smith_g1(NV, r) * _ggx_d(std::max(dot(N, H2), 0.0f), r) /
               denom(L2) * 0.35f;
    Rgb spec = add(env, add(scale({1, 0.98f, 0.95f}, s1), scale({0.7f, 0.8f, 1.0f}, s2)));
    Rgb C = add(add(scale(_get3(P.emission_color), P.emission_luminance), diffuse), mul(F, spec));
    if (P.transmission_weight > 0.001f) {
        float a = 1 - 1 / std::max(P.ior, 1.01f);
        // Repeats the background checker, shifted along the normal by an amount that grows with
        // the ior, which looks like refraction. At ior 1.5 the factor a is a third.
        float c = _checker_odd(8 * (u - N[0] * a * 0.35f), 8 * (v - N[1] * a * 0.35f)) ? 0.16f : 0.36f;
        float back = std::pow(std::max(-dot(N, L1), 0.0f), 4.0f) * 0.55f + c;
        C = add(C, scale(_get3(P.transmission_color), (1 - P.metalness) * P.transmission_weight * back));
    }
    if (P.coat_weight > 0.001f) {
        float cr = P.coat_roughness;
        float lobe = nl1 * _smith_g1(std::max(dot(N, L1), 0.001f), cr) * _smith_g1(NV, cr) *
                     _ggx_d(std::max(dot(N, H1), 0.0f), cr) / denom(L1) * 1.6f;
        // The coat adds its own highlight with its own roughness, at 4 percent reflectance facing
        // the viewer and rising to full at the rim. It is added on top and does not dim the layers
        // beneath.
        C = add(C, scale(_get3(P.coat_color), (0.04f + 0.96f * Fw) * P.coat_weight * (0.35f * sky + lobe)));
    }
    if (P.fuzz_weight > 0.001f) {
        C = add(C, scale(_get3(P.fuzz_color), (0.4f + 0.6f * nl1) * std::pow(clamp01(1 - NV), 2.5f) * P.fuzz_weight));
    }
    Rgb ball = per_channel([&](int k) { return _srgb_encode(clamp01(_aces(C[k]))); });
    // Fades the ball into the background over the last 1/32 of a unit, which smooths the edge: at
    // 1/64 inside the radius the weight is 0.5.
    float w = clamp01((0.84f - std::sqrt(r2)) * 32);
    return add(scale(background, 1 - w), scale(ball, w));
}

// ---------------------------------------------------------------------------
// [thumbnails]

namespace {

uint8_t _to_byte(float x) {
    float v = std::trunc(x * 255 + 0.5f);
    // The negated test sends NaN as well as zero and negative values to 0. Together with the upper
    // test it keeps the conversion to a byte in range, infinity included: 0.5 becomes 128.
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : (uint8_t)v;
}

float _half_to_float(uint16_t h) {
    const uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    float f;
    // Exponent 0 marks zero and subnormals, which have no implicit leading bit. Normal values do:
    // 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1.
    if (exp == 0) f = std::ldexp((float)mant, -24);
    else if (exp == 31) f = mant ? NAN : INFINITY;
    else f = std::ldexp((float)(mant | 0x400), (int)exp - 25);
    return (h & 0x8000) ? -f : f;
}

}  // namespace

// Identifies a texture by path, data length, three sampled bytes and slot, so the cost does not
// grow with the size of the data. An entry with neither path nor bytes reports failure through ok.
uint64_t _preview_tex_thumb_key(const Texture_Catalog_Entry* entry, bool* ok) {
    *ok = false;
    if (entry->path.empty() && entry->bytes.empty()) return 0;
    uint64_t h = common::fnv1a64(entry->path);
    const size_t len = entry->bytes.size();
    h ^= (uint64_t)len * 0x9E3779B97F4A7C15ull;
    if (len > 7) {
        h ^= (uint64_t)entry->bytes[len / 2] * 256 | (uint64_t)entry->bytes[0] | (uint64_t)entry->bytes[len - 1] * 65536;
        h *= common::FNV1A64_PRIME;
    }
    const uint64_t c = (uint64_t)(entry->slot_index + 1) * 0x517CC1B727220A95ull;
    *ok = true;
    // Equal halves would cancel to 0, so a valid entry is given 1 instead and its key is never 0.
    return h == c ? 1 : h ^ c;
}

Thumb_Result _get_or_decode_preview_tex_thumb(const Texture_Catalog_Entry* entry) {
    bool ok = false;
    const uint64_t key = _preview_tex_thumb_key(entry, &ok);
    if (!ok) return {};
    for (Preview_Tex_Thumb& t : _preview_tex_thumb_cache)
        if (t.valid && t.key == key) return {&t, true};

    image::Image img = {};
    std::pmr::memory_resource* alloc = std::pmr::get_default_resource();
    // Data already in memory takes precedence; the file is read only when the entry carries no
    // bytes.
    bool decoded = entry->bytes.empty() ? image::load_image_from_file_into(entry->path, &img, alloc)
                                        : image::load_image_from_memory_into(entry->bytes, &img, alloc);
    if (!decoded || img.pixels == nullptr || img.width <= 0 || img.height <= 0) {
        image::image_free(&img);
        return {};
    }
    // The slot is claimed only after decoding succeeded, so a broken texture does not push out a
    // good thumbnail.
    const uint32_t slot = _preview_tex_thumb_cursor;
    LMK_ASSERT(slot < (uint32_t)THUMB_SLOTS, "thumbnail slot out of bounds");
    _preview_tex_thumb_cursor = (_preview_tex_thumb_cursor + 1) % THUMB_SLOTS;
    Preview_Tex_Thumb& t = _preview_tex_thumb_cache[slot];
    t.valid = 1;
    t.key = key;
    t.is_linear = entry->is_linear ? 1 : 0;
    const int64_t W = img.width, H = img.height;
    const int64_t channels = img.channels > 0 ? img.channels : 4;
    for (int j = 0; j < PREVIEW_SIZE; ++j) {
        for (int i = 0; i < PREVIEW_SIZE; ++i) {
            // Picks the nearest source pixel without filtering. The products are formed in 64
            // bits, so large images do not overflow.
            const int64_t sx = std::min(W * i / PREVIEW_SIZE, W - 1), sy = std::min(H * j / PREVIEW_SIZE, H - 1);
            const int64_t src = (sy * W + sx) * channels;
            uint8_t* dst = &t.pixels[((size_t)j * PREVIEW_SIZE + (size_t)i) * 4];
            for (int k = 0; k < 4; ++k) {
                // Missing channels: grey replicates, alpha is opaque.
                int64_t ch = k < channels ? k : (k == 3 ? -1 : 0);
                if (ch < 0) {
                    dst[k] = 255;
                    continue;
                }
                switch (img.pixel_type) {
                    case image::Image_Pixel_Type::U16: {
                        uint16_t s;
                        std::memcpy(&s, img.pixels + (src + ch) * 2, 2);
                        // Keeps the high byte of the 16-bit value: 0xABCD becomes 0xAB.
                        dst[k] = (uint8_t)(s >> 8);
                        break;
                    }
                    case image::Image_Pixel_Type::F16: {
                        uint16_t s;
                        std::memcpy(&s, img.pixels + (src + ch) * 2, 2);
                        // Float images are cut to the range 0 to 1 here, so brighter values show
                        // as white.
                        dst[k] = _to_byte(_half_to_float(s));
                        break;
                    }
                    case image::Image_Pixel_Type::F32: {
                        float f;
                        std::memcpy(&f, img.pixels + (src + ch) * 4, 4);
                        dst[k] = _to_byte(f);
                        break;
                    }
                    default: dst[k] = img.pixels[src + ch]; break;
                }
            }
        }
    }
    image::image_free(&img);
    return {&t, true};
}

std::array<float, 4> _sample_preview_tex_thumb(const Preview_Tex_Thumb* thumb, bool non_colour, float u, float v) {
    // Only the fraction of u counts, so the texture repeats: 1.25 gives 0.25 * 63 = 15.75, texel
    // 15 blended three quarters towards 16. The 63 is the last texel index, so it has to change
    // along with the thumbnail size.
    float x = std::clamp((u - std::floor(u)) * 63, 0.0f, 63.0f);
    // v grows upwards while rows are stored from the top, hence the flip: v = 0 reads the bottom
    // row.
    float y = std::clamp((1 - (v - std::floor(v))) * 63, 0.0f, 63.0f);
    // The clamp lets a NaN through, and converting it to an integer index would be undefined.
    if (std::isnan(x)) x = 0;
    if (std::isnan(y)) y = 0;
    const int x0 = (int)x, y0 = (int)y, x1 = std::min(x0 + 1, 63), y1 = std::min(y0 + 1, 63);
    const float fx = x - (float)x0, fy = y - (float)y0;
    const bool decode = !non_colour && !thumb->is_linear;
    auto texel = [&](int tx, int ty) {
        const uint8_t* p = &thumb->pixels[((size_t)ty * PREVIEW_SIZE + (size_t)tx) * 4];
        std::array<float, 4> c;
        for (int k = 0; k < 4; ++k) {
            float f = (float)p[k] / 255.0f;
            // Colours are decoded to linear before they are interpolated, since blending encoded
            // values would darken the transitions. Alpha is linear already and is left alone.
            if (decode && k < 3) f = f <= 0.04045f ? f / 12.92f : std::pow((f + 0.055f) / 1.055f, 2.4f);
            c[k] = f;
        }
        return c;
    };
    auto c00 = texel(x0, y0), c10 = texel(x1, y0), c01 = texel(x0, y1), c11 = texel(x1, y1);
    std::array<float, 4> r;
    for (int k = 0; k < 4; ++k) {
        float top = c00[k] + (c10[k] - c00[k]) * fx;
        float bottom = c01[k] + (c11[k] - c01[k]) * fx;
        r[k] = top + (bottom - top) * fy;
    }
    return r;
}

// ---------------------------------------------------------------------------
// [driver]

bool node_supports_preview(nodes::Node_Type_Id type) {
    static constexpr Node_Type_Id NO_PREVIEW[] = {
        SURFACE_OUTPUT,      MATERIAL_OUTPUT,
        nodes::GROUP_INPUT_TYPE_ID, nodes::GROUP_OUTPUT_TYPE_ID,
        nodes::REROUTE_TYPE_ID,     CONSTANT_FLOAT,
        ADD_FLOAT,           MULTIPLY_FLOAT,
        MATH,                SEPARATE_COLOR,
        MAPPING,             MTLX_MIX_FLOAT,
        MTLX_INVERT_FLOAT,   MTLX_REMAP_FLOAT,
        MTLX_CONTRAST_FLOAT, MTLX_CLAMP_FLOAT,
        MTLX_EXTRACT,        MTLX_SEPARATE3,
        MTLX_COMBINE3,       MTLX_DOT,
        MTLX_NORMALIZE,      MTLX_CONVERT_FLOAT_COLOR3,
        MTLX_CONVERT_COLOR3, node_type_id("mtlx", "ND_place2d_vector2")};
    // Pins the length of the list, so adding or removing a type means changing this number too.
    static_assert(std::size(NO_PREVIEW) == 24);
    if (type == 0) return false;
    return std::find(std::begin(NO_PREVIEW), std::end(NO_PREVIEW), type) == std::end(NO_PREVIEW);
}

// Tells the driver to shade a ball instead of a flat picture. The two output types are listed
// although node_supports_preview rejects them, so this answer alone does not mean a preview is
// drawn.
bool _preview_uses_ball(nodes::Node_Type_Id type) {
    static constexpr Node_Type_Id BALL[] = {SURFACE_OUTPUT,       MATERIAL_OUTPUT,   OPEN_PBR,         CLOSURE_DIFFUSE,
                                            CLOSURE_GGX,          CLOSURE_CONDUCTOR, CLOSURE_TRANSMISSION, CLOSURE_COAT,
                                            CLOSURE_FUZZ,         CLOSURE_THIN_FILM, CLOSURE_EMISSION, CLOSURE_MIX,
                                            CLOSURE_ADD};
    return std::find(std::begin(BALL), std::end(BALL), type) != std::end(BALL);
}

void graph_ui_mark_all_previews_dirty(Graph_UI_Context* graph_ui) {
    LMK_ASSERT(graph_ui != nullptr, "[ui_nodes/graph_ui_mark_all_previews_dirty] graph_ui is nil");
    // Only sets flags; the pictures are redrawn by later driver calls, a few per frame.
    for (Node_UI& v : graph_ui->nodes) v.preview_dirty = true;
}

void graph_ui_mark_downstream_previews_dirty(const nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                             nodes::Node_Handle node) {
    LMK_ASSERT(graph != nullptr, "[ui_nodes/graph_ui_mark_downstream_previews_dirty] graph is nil");
    LMK_ASSERT(graph_ui != nullptr, "[ui_nodes/graph_ui_mark_downstream_previews_dirty] graph_ui is nil");
    const size_t n = graph->nodes.size();
    if (node >= n) return;
    common::Temp_Scope scope;
    std::pmr::vector<uint8_t> visited(n, 0, scope.allocator());
    // A vector read through a moving head index serves as the queue. Nodes are marked visited when
    // they are queued, so each enters once and a loop of links ends.
    std::pmr::vector<nodes::Node_Handle> queue(scope.allocator());
    queue.push_back(node);
    visited[node] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        const nodes::Node_Handle cur = queue[head];
        // The view list can be shorter than the graph's, in which case the node is still walked
        // through to reach the ones after it.
        if (cur < graph_ui->nodes.size()) graph_ui->nodes[cur].preview_dirty = true;
        for (const nodes::Node_Link& l : graph->links) {
            if (l.from_node != cur || l.to_node >= n || visited[l.to_node]) continue;
            visited[l.to_node] = 1;
            queue.push_back(l.to_node);
        }
    }
}

uint64_t _preview_pool_key(const nodes::Node_Graph* graph, nodes::Node_Handle node) {
    // Names the owner of a pool slot by graph address and node index. Slots are compared with this
    // key, and 0 marks a free one.
    return ((uint64_t)(uintptr_t)graph << 16) ^ ((uint64_t)node + 1);
}

void evaluate_node_preview_pixels(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output,
                                  bool ball_mode, uint8_t* pixels) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    common::Temp_Scope scope;
    // A fresh memo for each picture, so values from before an edit are never seen. The evaluator
    // indexes it by node, hence one entry for each.
    std::pmr::vector<Preview_Memo_Entry> memo(graph->nodes.size(), Preview_Memo_Entry{}, scope.allocator());
    _active_preview_memo = std::span<Preview_Memo_Entry>(memo);
    t_depth_cut = false;
    t_link_depth = -1;
    for (int j = 0; j < PREVIEW_SIZE; ++j) {
        for (int k = 0; k < PREVIEW_SIZE; ++k) {
            // Samples pixel centres. Row 0 is the top of the picture, so v starts near 1 and
            // falls.
            const float uv[2] = {((float)k + 0.5f) / PREVIEW_SIZE, 1 - ((float)j + 0.5f) / PREVIEW_SIZE};
            Rgb c;
            if (ball_mode) {
                c = _closure_ball_pixel(graph, node, uv[0], uv[1]);
            } else {
                c = _eval_node_color_at_uv(graph, node, output, uv, 0);
                // Evaluated colours are linear and need encoding for display, unlike those of the
                // ball.
                c = per_channel([&](int i) { return _srgb_encode(clamp01(c[i])); });
            }
            uint8_t* px = pixels + ((size_t)j * PREVIEW_SIZE + (size_t)k) * 4;
            for (int i = 0; i < 3; ++i) px[i] = _to_byte(c[(size_t)i]);
            px[3] = 255;
        }
    }
    // The memo's memory goes away with the scope, so the span must not outlive this call.
    _active_preview_memo = {};
    t_depth_cut = false;
}

// Goes through the nodes once: gives back the slots of hidden previews, points plain image nodes
// at their scene texture, secures a slot for the rest and renders a limited number of outdated
// ones. Returns how many it rendered.
int graph_ui_update_previews(const nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                             const Preview_Texture_Pool* pool, std::span<const Preview_Scene_Texture> scene_textures,
                             std::span<const Texture_Catalog_Entry> catalog) {
    LMK_ASSERT(graph_ui != nullptr, "[ui_nodes/graph_ui_update_previews] graph_ui is nil");
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    if (graph->nodes.empty() || pool == nullptr || pool->keys == nullptr) return 0;
    if (graph_ui->changes.graph_changed) graph_ui_mark_all_previews_dirty(graph_ui);

    auto release = [&](Node_UI& view, uint64_t key) {
        // The slot is cleared only while it still carries this node's key; another node may have
        // taken it over since, and its claim must survive.
        if (view.preview_slot >= 0 && view.preview_slot < PREVIEW_POOL_SLOTS && pool->keys[view.preview_slot] == key)
            pool->keys[view.preview_slot] = 0;
        view.preview_slot = -1;
    };

    int rendered = 0;
    const size_t n = std::min(graph->nodes.size(), graph_ui->nodes.size());
    for (size_t i = 0; i < n; ++i) {
        const nodes::Node_Handle node = (nodes::Node_Handle)i;
        if (!_node_is_live(graph, node)) continue;
        Node_UI& view = graph_ui->nodes[i];
        const Node_Type_Id type = graph->nodes[i].type_id;
        const uint64_t key = _preview_pool_key(graph, node);
        if (!node_supports_preview(type) || !view.show_preview) {
            release(view, key);
            continue;
        }

        if (_is_image_node(type)) {
            nodes::Socket_Handle uv = _preview_find_input(graph, node, "uv");
            bool uv_linked = uv != nodes::INVALID_SOCKET && _link_into(graph, uv).ok;
            if (!uv_linked) {
                // The index comes from the graph: a value outside the table
                // falls through to the CPU preview (placeholder).
                const int32_t index = _preview_resolve_int(graph, node, "texture_index");
                // The scene texture is shown directly, so the node gives up its pool slot and
                // counts as up to date without any CPU work.
                if (index >= 0 && (size_t)index < scene_textures.size() && scene_textures[(size_t)index].present) {
                    view.preview_texture = scene_textures[(size_t)index].bindless_index;
                    release(view, key);
                    view.preview_dirty = false;
                    continue;
                }
            }
            // Without a slot, the stored index can only stem from the direct path above. Clearing
            // it forces a render below, as 0 means nothing has been drawn.
            if (view.preview_slot < 0) view.preview_texture = 0;
        }

        // Pool slot: keep ours, else find our key, else a free slot, else the
        // slot at the round-robin cursor.
        int slot = view.preview_slot;
        // Another node may have taken the slot over, so remembering its number is not enough: the
        // key has to match as well.
        if (slot < 0 || slot >= PREVIEW_POOL_SLOTS || pool->keys[slot] != key) {
            int found = -1;
            for (int s = 0; s < PREVIEW_POOL_SLOTS && found < 0; ++s)
                if (pool->keys[s] == key) found = s;
            // A slot found by its key still holds this node's picture and needs no redraw. A free
            // or taken-over slot has foreign contents, so the node is marked dirty.
            bool fresh = found < 0;
            for (int s = 0; s < PREVIEW_POOL_SLOTS && found < 0; ++s)
                if (pool->keys[s] == 0) found = s;
            if (found < 0) {
                // With the pool full, the slot at the cursor is taken from its owner. The owner
                // notices on its next visit that the key differs and looks for another slot.
                found = (int)(*pool->cursor % PREVIEW_POOL_SLOTS);
                *pool->cursor = (uint32_t)((found + 1) % PREVIEW_POOL_SLOTS);
            }
            pool->keys[found] = key;
            if (fresh) view.preview_dirty = true;
            slot = found;
            view.preview_slot = slot;
        }

        if (!view.preview_dirty && view.preview_texture != 0) continue;
        // Skips the node but goes on with the loop, so later nodes still release or claim their
        // slots. The node stays dirty and gets its turn in a later call.
        if (rendered >= PREVIEWS_PER_FRAME) continue;

        common::Temp_Scope scope;
        auto* pixels = (uint8_t*)scope.allocator()->allocate((size_t)PREVIEW_SIZE * PREVIEW_ROW_BYTES, 16);
        _active_preview_textures = catalog;
        const bool ball = _preview_uses_ball(type);
        std::string_view output;
        // A flat preview shows the node's first output; a ball needs no output name, as it reads
        // the closure inputs.
        if (!ball && !graph->nodes[i].outputs.empty())
            output = nodes::socket_get(graph, graph->nodes[i].outputs[0]).identifier;
        evaluate_node_preview_pixels(graph, node, output, ball, pixels);
        _active_preview_textures = {};
        if (pool->write_region != nullptr) pool->write_region(pool->user, (uint32_t)slot, pixels, PREVIEW_ROW_BYTES);
        // The pool's texture index is published only after the pixels have been handed over, so
        // the card does not show a slot that was never written for it.
        view.preview_texture = pool->bindless[slot];
        view.preview_dirty = false;
        ++rendered;
    }
    return rendered;
}

}  // namespace ui_nodes
