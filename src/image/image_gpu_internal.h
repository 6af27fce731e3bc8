#pragma once
// The pieces of the GPU texture loaders (image_gpu.h), for the loaders and
// their tests: the blit submission, the header probe, the decode into staging
// bytes, the decode scheduling and the half-float conversion.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/file_problem.h"
#include "image/image_gpu.h"

namespace image {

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
    common::File_Check file = {};  // why it does not open (or `Empty`)
    const char* unsupported = nullptr;  // the header's: a kind the readers do not take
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
// `report`, when given, receives Decoded with what the decode lost, or
// Undecodable, or Out_Of_Memory when memory the decode asked for could not be
// had.
bool _decode_memory_into_gpu_bytes(std::span<const uint8_t> bytes, uint8_t* dst, uint64_t length, int64_t width,
                                   int64_t height, rhi::Texture_Format format, Gpu_Texture_Report* report = nullptr);
bool _decode_file_into_gpu_bytes(std::string_view path, bool allow_fallback, uint8_t* dst, uint64_t length,
                                 int64_t width, int64_t height, rhi::Texture_Format format,
                                 Gpu_Texture_Report* report = nullptr);
// Judges a probed source against the readers' limits and the one bound of
// GPU_TEXTURE_MAX_DECODED_BYTES, filling the report (Decoded when it may be
// decoded); true when it may.
bool _judge_probed_source(const Probed_Size& probe, std::span<const uint8_t> head, bool float_decode,
                          Gpu_Texture_Report* report);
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
