#pragma once
// The rasteriser: runs a recorded render pass on the CPU device.
//
// A pass runs in three steps:
//   1. vertices: every draw's vertex function runs once per index (in
//      parallel), giving one stage record per index;
//   2. set-up and binning: each triangle (three consecutive indices) is
//      clipped (w > 0 and a guard band around the render area, so fixed-point
//      set-up cannot overflow; triangles with a non-finite position are
//      dropped), snapped to 1/256 pixel and appended, in submission order, to
//      the bins of the screen tiles its bounds touch;
//   3. tiles: each tile is shaded by one thread in bin order, so blending
//      happens in primitive order and the image does not depend on how many
//      threads run. A tile's attachments live in float scratch for the pass:
//      loaded, cleared or left as they are, every blended value rounded to the
//      attachment's format as it is written, and stored at the end (colour
//      only; depth is never stored).
// Coverage follows the top-left rule at pixel centres; fragments are shaded in
// 2 x 2 quads (helper lanes write nothing). Tiles go through the device's
// pool as priority work, ahead of compute dispatches from other queues.

#include <vector>

#include "rhi/command_cpu.h"

namespace rhi {

// Tile edge in pixels. Even, so a 2 x 2 quad never straddles two tiles.
inline constexpr u32 RASTER_TILE_SIZE = 64;
static_assert(RASTER_TILE_SIZE % 2 == 0, "quads must not straddle tiles");
// Sub-pixel precision of the fixed-point set-up.
inline constexpr u32 RASTER_SUBPIXEL_BITS = 8;
// Triangles are clipped to this many pixels around the origin, so snapped
// coordinates stay below 2^29 and edge functions (products of two coordinate
// differences, summed) below 2^62.
inline constexpr double RASTER_GUARD_PIXELS = double(1 << 20);
static_assert((1ll << 20) * (1 << RASTER_SUBPIXEL_BITS) * 2 < (1ll << 30), "guard band keeps coordinates in 30 bits");

// Whether a texture of this format can be a colour attachment.
bool raster_color_format_supported(Texture_Format format);

// Runs the pass on the calling thread and the device's pool.
void raster_run_pass(Cpu_Device* device, Raster_Pass* pass);

// Rounds a colour to what an attachment of the format stores (and reads back):
// half floats rounded to nearest even, 8-bit unorm rounded to nearest, sRGB
// formats encoded and decoded, missing channels as a read gives them (0 for
// green and blue, 1 for alpha). Exposed for tests.
void raster_round_to_format(Texture_Format format, float rgba[4]);

// A 64-bit hash of bytes, continuing from `seed`.
u64 raster_hash_bytes(const void* data, size_t size, u64 seed);

// The tiles (RASTER_TILE_SIZE square, row by row, `tiles_x` per row) that
// passes reusing unchanged tiles drew into `target` since the last call:
// 1 drawn, 0 kept. False when that is not known (another target, or the
// target was written otherwise): then take every tile as drawn.
bool raster_take_damage(const Texture_Object* target, std::vector<u8>* tiles, u32* tiles_x);

// Kept fragments. In a pass reusing unchanged tiles, a tile drawn again only
// where a texture its fragments read changed (an image that landed) blends
// the colours its other draws' fragments gave in the last pass instead of
// shading them again: the fragment stage of such a pass reads nothing but its
// stage input, the constants and textures, so a fragment's colour does not
// depend on what lies below it. Same pixels, bit for bit. On by default;
// tests and benchmarks turn it off to compare with shading again.
void raster_set_reuse_fragments(bool on);
// Fragments blended from kept colours instead of shaded since the program
// started. For tests.
u64 raster_kept_fragments_blended();

}  // namespace rhi
