#pragma once
// GPU texture upload: encoded images (files or bytes) into placed textures.
//
// The batch loader uploads all textures of a scene at once:
//   1. probe every source's header (size, HDR or not);
//   2. place one texture per source in a single private texture heap;
//   3. lay out one shared staging heap (one 512-byte-aligned range per source
//      that cannot be decoded in place);
//   4. decode the sources, largest first, on the calling thread plus workers
//      (one per CPU this process may use): straight into the texture's pixels
//      when the texture is laid out as tightly packed rows (the CPU device's
//      colour textures), else into their staging ranges;
//   5. copy staging to the remaining textures with one command buffer and one
//      wait.
// A source that cannot be probed, or whose decoded pixels would take more than
// GPU_TEXTURE_MAX_DECODED_BYTES, becomes a 1 x 1 opaque-white texture; one
// that fails to decode (or decodes to another size than probed) becomes opaque
// white at its probed size. When the device cannot give the heaps their
// memory, the largest source is refused the same way and the layout tried
// again. None of these fails the batch; each source's report tells what became
// of it. A decode never writes outside its own staging range (or its texture).
//
// The single-texture loaders do the same for one image in a heap of its own.
//
// Error codes: 0 success, 1 a device object could not be made or the copy
// failed, 2 the image could not be probed or decoded (single loaders only).
// Nothing is logged here; the caller reports.

#include "common/field_table.h"
#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "rhi/rhi.h"

namespace image {

// The most memory one decoded texture may take: width x height x 4 channels x
// the bytes of a channel as the reader delivers it (1 for 8-bit images, 4 for
// high-dynamic-range ones, which are decoded to floats). 512 MiB admits a
// 16384 x 8192 8-bit image and an 8192 x 4096 float one; it is checked from the
// header, before anything is allocated or decoded.
inline constexpr uint64_t GPU_TEXTURE_MAX_DECODED_BYTES = 512ull << 20;

// The bytes decoding an image of this size takes (saturating).
uint64_t gpu_texture_decoded_bytes(int64_t width, int64_t height, bool float_decode);

// What became of one source of the batch loader.
#define LMK_GPU_TEXTURE_STATUS_MEMBERS(X)                                                              \
    X(Decoded, 0)                                                                                      \
    X(Not_Found, 1) /* no file at the path (nor at its fallback), or it cannot be opened */            \
    X(Unreadable, 2) /* no header this loader reads, or a size its reader or the device cannot take */ \
    X(Too_Large, 3) /* decoded it would take more than GPU_TEXTURE_MAX_DECODED_BYTES */                \
    X(Out_Of_Memory, 4) /* the device could not give the batch memory while it held this texture */    \
    X(Undecodable, 5) /* the header read, the pixels did not decode */
LMK_ENUM(Gpu_Texture_Status, uint8_t, LMK_GPU_TEXTURE_STATUS_MEMBERS, "Unknown")

struct Gpu_Texture_Report {
    Gpu_Texture_Status status = Gpu_Texture_Status::Undecodable;
    int64_t width = 0;  // from the header; 0 when none was read
    int64_t height = 0;
    uint64_t decoded_bytes = 0;  // what decoding at that size takes
};

// One source of the batch loader.
struct Gpu_Texture_Source {
    std::string_view path;           // file to load when `bytes` is empty
    std::span<const uint8_t> bytes;  // encoded image; takes precedence over `path`
    uint8_t linear = 0;              // 1: non-colour data (RGBA8_Unorm instead of RGBA8_Srgb)
    uint8_t want_f32 = 0;            // decode to RGBA32_Float whatever the image is
    // For RGBA32_Float sources: when both are set, `*pixels_out` receives a CPU
    // copy of the decoded pixels (width x height x 4 floats) allocated with
    // `pixels_allocator`; the caller owns it.
    std::pmr::memory_resource* pixels_allocator = nullptr;
    std::span<float>* pixels_out = nullptr;
    // When set, receives 1 when the pixels decoded and 0 when the texture holds
    // the opaque white stand-in (missing file, undecodable data).
    uint8_t* decoded_out = nullptr;
    // When set, receives what became of the source and why.
    Gpu_Texture_Report* report_out = nullptr;
};

// The request of the single-texture loaders.
struct Gpu_Texture_Options {
    rhi::Texture_Format format = rhi::Texture_Format::Undefined;  // for 8-bit images; Undefined: RGBA8_Srgb
    bool allow_f16 = false;  // HDR images as RGBA16_Float
    bool want_f32 = false;   // HDR images as RGBA32_Float
    uint32_t usage = 0;      // texture usage; 0 counts as 1
};

// The shared job of one batch call. The arrays live in the calling thread's
// temporary arena for the duration of the call; workers read everything but
// the two counters.
struct Gpu_Decode_Batch {
    std::span<const Gpu_Texture_Source> sources;
    std::span<rhi::_Texture> textures;
    rhi::Texture_Desc* descs = nullptr;
    uint8_t* probed = nullptr;
    uint32_t* order = nullptr;  // decode order: source indexes
    uint8_t* staging_base = nullptr;
    uint64_t* staging_offsets = nullptr;
    uint64_t* staging_sizes = nullptr;
    // Per source: the texture's own pixels when the decode writes them in
    // place (a texture laid out as tightly packed rows), else null (the
    // source decodes into its staging range and is copied).
    uint8_t** direct = nullptr;
    Gpu_Texture_Report* reports = nullptr;  // may be null (no reports kept)
    bool allow_fallback = true;  // a missing ".exr" may load its ".png" sibling
    std::atomic<uint64_t> claim{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> finished{0};  // sources decoded or given up, for progress
};

struct Gpu_Batch_Result {
    int64_t decoded = 0;  // sources whose pixels decoded successfully
    uint32_t error = 0;   // 0 success, else a device failure (textures destroyed, heap empty)
};

// Uploads every source into `out_textures` (same index) placed in `*out_heap`.
// The caller keeps the heap resident and destroys the textures and the heap.
// Asserts "device pointer is nil", "queue is invalid",
// "out_textures slice is smaller than sources slice".
Gpu_Batch_Result load_gpu_textures_from_sources_mt_blit_into(rhi::Device* device, rhi::Queue* queue,
                                                             std::span<const Gpu_Texture_Source> sources,
                                                             std::span<rhi::_Texture> out_textures,
                                                             rhi::Texture_Heap* out_heap);

// One image in a heap of its own. Returns 0, 1 or 2 (an allocation-information
// error of the device is returned as it is; an image over
// GPU_TEXTURE_MAX_DECODED_BYTES is 2); on failure both outputs are empty.
uint32_t load_gpu_texture_from_memory_blit(rhi::Device* device, rhi::Queue* queue, std::span<const uint8_t> bytes,
                                           const Gpu_Texture_Options& options, rhi::_Texture* out_texture,
                                           rhi::Texture_Heap* out_heap);
// The same from a file (with the OpenEXR-to-PNG fallback). A path that does
// not resolve, or a file that cannot be read or is empty, returns 2 without
// touching the device.
uint32_t load_gpu_texture_from_file_blit(rhi::Device* device, rhi::Queue* queue, std::string_view path,
                                         const Gpu_Texture_Options& options, rhi::_Texture* out_texture,
                                         rhi::Texture_Heap* out_heap);

// ---------------------------------------------------------------------------
// The pieces, for the loaders above and their tests.

// Copies each region from the staging heap into its texture with one command
// buffer under the residency set "GPU_Texture_Blit_Residency_Set", and waits.
// 0 on success (also for no regions), 1 when a device object cannot be made.
uint32_t _submit_gpu_texture_blit_regions(rhi::Device* device, rhi::Queue* queue,
                                          const rhi::Texture_Heap& texture_heap, const rhi::Gpu_Heap& staging_heap,
                                          const rhi::Texture_Copy_Region* regions, uint32_t region_count);

// Probes a file: the first 4096 bytes, read on (up to the first image data,
// at most `PROBE_MAX_HEADER_BYTES`) when a PNG or OpenEXR header needs more;
// stb_image by path for every other format.
inline constexpr int64_t PROBE_FIRST_READ_BYTES = 4096;
inline constexpr int64_t PROBE_MAX_HEADER_BYTES = 16ll << 20;
struct Probed_Size {
    int64_t width = 0;
    int64_t height = 0;
    bool hdr = false;
    bool ok = false;
    uint8_t magic[8] = {};  // the file's first bytes, which tell its reader
    uint32_t magic_length = 0;
    bool found = false;  // the file (or its fallback) exists and opens
};
Probed_Size _probe_image_header_and_size_from_file(std::string_view path, bool allow_fallback);

// Whether a probed image of this size can be decoded by the reader that will
// get it (PNG and OpenEXR pixel limits; stb_image's int-sized buffers for
// everything else) into pixels of `decode_bytes_per_pixel` bytes, and placed
// in a texture.
bool _probed_size_within_reader_limits(std::span<const uint8_t> head, int64_t width, int64_t height,
                                       int64_t decode_bytes_per_pixel);

// Bytes per pixel of the staging copy for a format.
uint32_t _gpu_texture_bytes_per_pixel(rhi::Texture_Format format);

// Decoding one source into `length` bytes at `dst` for a texture of width x
// height in `format`. On failure the destination is filled with opaque white.
bool _decode_memory_into_gpu_bytes(std::span<const uint8_t> bytes, uint8_t* dst, uint64_t length, int64_t width,
                                   int64_t height, rhi::Texture_Format format);
bool _decode_file_into_gpu_bytes(std::string_view path, bool allow_fallback, uint8_t* dst, uint64_t length,
                                 int64_t width, int64_t height, rhi::Texture_Format format);
bool _decode_batch_item_into_gpu_bytes(Gpu_Decode_Batch* job, uint32_t source, uint8_t* dst, uint64_t length);
void _fill_opaque_white(uint8_t* dst, uint64_t length, rhi::Texture_Format format);

// Scheduling: the CPUs this process may run on, and the plan for a batch.
// With fewer than 2 sources or CPUs the plan is one worker (the calling
// thread) in source order; otherwise min(sources, CPUs) workers, largest
// decode size first (equal sizes keep source order). Returns the workers.
uint32_t _gpu_decode_cpu_count();
uint32_t _plan_gpu_decode(const uint64_t* decode_sizes, uint32_t count, uint32_t cpus, uint32_t* order);
// Runs the batch's decode on the calling thread plus workers - 1 threads and
// joins them. Returns the threads started.
uint32_t _run_gpu_decode_batch(Gpu_Decode_Batch* job, uint32_t workers);
void _mt_gpu_texture_worker_loop(Gpu_Decode_Batch* job);

// Float to IEEE half, round to nearest even; infinities stay infinite and NaN
// stays NaN (quiet, top payload bits kept). The array form uses the
// processor's conversion instructions where it has them.
uint16_t _float_to_half(float f);
void _convert_f32_to_f16(const float* src, uint16_t* dst, uint64_t count);
void _convert_f32_to_f16_scalar(const float* src, uint16_t* dst, uint64_t count);

}  // namespace image
