#pragma once
// Node previews: a CPU evaluator of colour-producing node graphs, a shaded
// ball for closures, a small cache of texture thumbnails, and the per-frame
// driver that keeps the 64 x 64 preview textures of the shown graph current.
//
// Sections:
//   [evaluator]   _eval_node_color_at_uv and its input resolvers, noise, colour
//                 conversions, rotations
//   [ball]        _extract_closure_ball_params and the studio ball shader
//   [thumbnails]  _get_or_decode_preview_tex_thumb, _sample_preview_tex_thumb
//   [driver]      node_supports_preview, dirty marking, evaluate_node_preview_pixels,
//                 graph_ui_update_previews
//
// The evaluator serves previews only: the preview coordinate stands in for
// every geometric input, textures come from 64 x 64 thumbnails, and node types
// it does not know show a recognisable (u, v, 0.5) gradient. Where a node has
// a library function in the renderer, the preview follows that function, so a
// preview never shows what a render would not.
//
// Main thread only; the memo and the lent catalogue are thread-locals so that
// evaluation would need no locking, the thumbnail cache is a plain global.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "nodes/types.h"
#include "ui/nodes/texture_catalog.h"
#include "ui/nodes/ui_types.h"

namespace ui_nodes {

inline constexpr int PREVIEW_SIZE = 64;
inline constexpr int PREVIEW_ROW_BYTES = PREVIEW_SIZE * 4;
inline constexpr int PREVIEW_POOL_SLOTS = 64;
inline constexpr int PREVIEWS_PER_FRAME = 4;
inline constexpr int PREVIEW_MAX_DEPTH = 12;  // links followed below this depth
inline constexpr int BALL_MAX_DEPTH = 9;
inline constexpr int THUMB_SLOTS = 32;
inline constexpr int RAMP_MAX_STOPS = 32;

using Rgb = std::array<float, 3>;

// ---------------------------------------------------------------------------
// [evaluator]

// The last coordinate and output evaluated for one node during one preview.
// `reach` is how many levels below the node the evaluation followed links
// (-1: none), so that a value is reused only where the depth limit would
// not have cut it.
struct Preview_Memo_Entry {
    float uv[2] = {-1e9f, -1e9f};
    std::string_view output;
    Rgb color = {0, 0, 0};
    int32_t reach = -1;
};

extern thread_local std::span<Preview_Memo_Entry> _active_preview_memo;
extern thread_local std::span<const Texture_Catalog_Entry> _active_preview_textures;

// ---------------------------------------------------------------------------
// [ball]

struct Closure_Ball_Params {
    float base_color[3] = {0.8f, 0.8f, 0.8f};
    float base_weight = 1;
    float base_roughness = 0.2f;
    float metalness = 0;
    float specular_color[3] = {1, 1, 1};
    float specular_weight = 1;
    float specular_roughness = 0.25f;
    float ior = 1.5f;
    float transmission_weight = 0;
    float transmission_color[3] = {1, 1, 1};
    float coat_weight = 0;
    float coat_color[3] = {1, 1, 1};
    float coat_roughness = 0.08f;
    float fuzz_weight = 0;
    float fuzz_color[3] = {1, 1, 1};
    float emission_color[3] = {0, 0, 0};
    float emission_luminance = 0;
};
static_assert(sizeof(Closure_Ball_Params) == 29 * sizeof(float), "ball parameters are 29 floats");

// ---------------------------------------------------------------------------
// [thumbnails]

struct Preview_Tex_Thumb {
    uint8_t valid = 0;
    uint64_t key = 0;
    uint8_t is_linear = 0;
    uint8_t pixels[PREVIEW_SIZE * PREVIEW_SIZE * 4] = {};  // RGBA8, rows top to bottom
};

extern Preview_Tex_Thumb _preview_tex_thumb_cache[THUMB_SLOTS];
extern uint32_t _preview_tex_thumb_cursor;

struct Thumb_Result {
    Preview_Tex_Thumb* thumb = nullptr;
    bool ok = false;
};

// ---------------------------------------------------------------------------
// [driver]

// The interface render context's pool of preview textures: 64 slots of
// 64 x 64 RGBA8 with bindless indices, one key per slot (0 = free) and a
// round-robin cursor. `write_region` copies a 64 x 64 block (rows of
// PREVIEW_ROW_BYTES) to the origin of a slot's texture.
struct Preview_Texture_Pool {
    uint64_t* keys = nullptr;              // PREVIEW_POOL_SLOTS entries
    const uint32_t* bindless = nullptr;    // PREVIEW_POOL_SLOTS entries
    uint32_t* cursor = nullptr;
    void (*write_region)(void* user, uint32_t slot, const uint8_t* pixels, uint32_t row_bytes) = nullptr;
    void* user = nullptr;
};

// One entry of the scene's GPU texture table, indexed by "texture_index".
struct Preview_Scene_Texture {
    bool present = false;
    uint32_t bindless_index = 0;
};

bool node_supports_preview(nodes::Node_Type_Id type);
void graph_ui_mark_all_previews_dirty(Graph_UI_Context* graph_ui);
void graph_ui_mark_downstream_previews_dirty(const nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                             nodes::Node_Handle node);
// Fills one 64 x 64 RGBA8 preview (rows top to bottom) of the node's output.
void evaluate_node_preview_pixels(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output,
                                  bool ball_mode, uint8_t* pixels);
// The per-frame driver: assigns pool slots, shows image textures directly
// and renders at most PREVIEWS_PER_FRAME dirty previews. Returns how many
// it rendered. Without a pool nothing happens.
int graph_ui_update_previews(const nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                             const Preview_Texture_Pool* pool, std::span<const Preview_Scene_Texture> scene_textures,
                             std::span<const Texture_Catalog_Entry> catalog);

}  // namespace ui_nodes
