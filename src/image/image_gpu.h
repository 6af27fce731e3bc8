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

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "common/enum_table.h"
#include "common/file_problem.h"
#include "image/image.h"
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
    X(Not_Found, 1) /* no file at the path (nor at its fallback), or it cannot be opened (`file` says why) */ \
    X(Unreadable, 2) /* no header this loader reads, or a size its reader or the device cannot take */ \
    X(Too_Large, 3) /* decoded it would take more than GPU_TEXTURE_MAX_DECODED_BYTES */                \
    X(Out_Of_Memory, 4) /* the device could not give the batch memory while it held this texture */    \
    X(Undecodable, 5) /* the header read, the pixels did not decode */                                \
    X(Unsupported, 6) /* a well-formed file of a kind the readers do not take (`unsupported` names it) */ \
    X(Device_Refused, 7) /* the device could not make the texture or copy into it */
LMK_ENUM(Gpu_Texture_Status, uint8_t, LMK_GPU_TEXTURE_STATUS_MEMBERS, "Unknown")

struct Gpu_Texture_Report {
    Gpu_Texture_Status status = Gpu_Texture_Status::Undecodable;
    int64_t width = 0;  // from the header; 0 when none was read
    int64_t height = 0;
    uint64_t decoded_bytes = 0;  // what decoding at that size takes
    const char* format = nullptr;       // "PNG", "OpenEXR", ... when the header was read
    const char* unsupported = nullptr;  // Unsupported: the kind not read ("compression PXR24")
    Image_Decode_Loss loss = {};        // Decoded: what the pixels stand in for (see image.h)
    common::File_Check file = {};       // Not_Found, or an empty file: why the file does not read
};

// Why a source was refused, in words for a message that names it ("24000 x
// 24000 decodes to 2.1 GiB, above the 512 MiB allowed for one texture"); for a
// decoded source, what it lost, or empty.
std::string gpu_texture_report_reason(const Gpu_Texture_Report& report);

// The header check every road takes before anything is decoded or allocated:
// reads only as much of the file as its header needs and answers Not_Found,
// Unreadable, Too_Large or Unsupported, or Decoded when the texture would be
// made (its size and decoded bytes filled in). `float_decode` says whether a
// high-dynamic-range image is decoded to floats (16 bytes a pixel).
Gpu_Texture_Report gpu_texture_check_file(std::string_view path, bool float_decode);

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
    Gpu_Texture_Report* report_out = nullptr;  // when set, receives what became of the image and why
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

}  // namespace image
