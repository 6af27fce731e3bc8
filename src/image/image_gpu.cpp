// GPU texture upload: the batch loader, the single-texture loaders, the copy
// submission, decoding into staging memory and the half conversion.
//
// Sections: limits and formats / probing / decoding one source / scheduling /
// copy submission / batch loader / single-texture loaders / half conversion.

#include "image/image_gpu.h"
#include "image/image_gpu_internal.h"
#include "image/image_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "common/assert.h"
#include "common/busy.h"
#include "common/bytes.h"
#include "common/cpu.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "image/exr_internal.h"
#include "image/image_load.h"
#include "image/png_reader_internal.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/command.h"
#include "rhi/texture.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace image {

using rhi::Texture_Format;

// Start offsets of textures within the staging heap are rounded up to this.
static constexpr uint64_t STAGING_SOURCE_ALIGNMENT = 512;
// The size of a staging heap, as opposed to the offsets within it, is rounded up to this.
static constexpr uint64_t STAGING_SIZE_GRANULE = 256;
// Floor for texture heaps and staging heaps, so a batch of 1 x 1 textures still asks the device
// for a heap of this size.
static constexpr uint64_t MIN_HEAP_BYTES = 4096;

// Also decides which pixel limit applies and which header parser runs, so it must give the same
// answer for a whole file and for the few first bytes a probe keeps.
static bool _is_png(std::span<const uint8_t> b) {
    static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}
// Compares four bytes but asks for eight, so a file that ends right after the magic is not taken
// for OpenEXR.
static bool _is_exr(std::span<const uint8_t> b) {
    static const uint8_t magic[4] = {0x76, 0x2F, 0x31, 0x01};
    return b.size() >= 8 && std::memcmp(b.data(), magic, 4) == 0;
}

// ---------------------------------------------------------------------------
// Limits and formats

uint32_t _gpu_texture_bytes_per_pixel(Texture_Format format) {
    // Sizes staging ranges, row pitches and the test for decoding in place. A format added to the
    // loaders needs its own case here, because an unlisted one counts as 4 bytes and its buffers
    // would be sized for that.
    switch (format) {
    case Texture_Format::R8_Unorm: return 1;
    case Texture_Format::RGBA8_Unorm:
    case Texture_Format::RGBA8_Srgb:
    case Texture_Format::BGRA8_Unorm:
    case Texture_Format::BGRA8_Srgb: return 4;
    case Texture_Format::R16_Float: return 2;
    case Texture_Format::R32_Float: return 4;
    case Texture_Format::RGBA16_Float: return 8;
    case Texture_Format::RGBA32_Float: return 16;
    default: return 4;
    }
}

bool _probed_size_within_reader_limits(std::span<const uint8_t> head, int64_t width, int64_t height,
                                       int64_t decode_bytes_per_pixel) {
    // The upper bound matters because the sizes are later cast to uint32_t for the texture
    // description. Two values near UINT32_MAX still overflow a signed 64-bit product, hence the
    // checked multiplication next.
    if (width <= 0 || height <= 0 || width > (int64_t)UINT32_MAX || height > (int64_t)UINT32_MAX) return false;
    int64_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels)) return false;
    if (_is_png(head)) return pixels <= PNG_MAX_PIXELS;
    if (_is_exr(head)) return pixels <= EXR_MAX_PIXELS;
    // stb_image sizes its buffers with int arithmetic.
    int64_t bytes = 0;
    // At 4 bytes per pixel, 23170 x 23170 needs 2147395600 bytes and passes, while 23171 x 23171
    // needs 2147580964, above INT_MAX, and is refused.
    return !__builtin_mul_overflow(pixels, decode_bytes_per_pixel, &bytes) && bytes <= (int64_t)INT_MAX;
}

// Size of the four-channel decode: 1920 x 1080 gives 8294400 bytes at 8 bits and 33177600 as
// floats. Overflow saturates to UINT64_MAX, so the comparison with the per-texture limit refuses
// such an image instead of seeing a small wrapped number.
uint64_t gpu_texture_decoded_bytes(int64_t width, int64_t height, bool float_decode) {
    if (width <= 0 || height <= 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow((uint64_t)width, (uint64_t)height, &bytes) ||
        __builtin_mul_overflow(bytes, float_decode ? 16ull : 4ull, &bytes))
        return UINT64_MAX;
    return bytes;
}

// Stands in for pixels that could not be decoded, so that a texture shows plain white and not
// whatever the memory held. `length` is in bytes and should be a whole number of samples; a
// remainder shorter than one float sample is left as it was.
void _fill_opaque_white(uint8_t* dst, uint64_t length, Texture_Format format) {
    if (!dst || length == 0) return;
    if (format == Texture_Format::RGBA16_Float) {
        // 1.0 as a half float: exponent field 15, mantissa 0. The copy goes through memcpy because
        // `dst` is a plain byte pointer.
        const uint16_t one = 0x3C00;
        for (uint64_t i = 0; i + 2 <= length; i += 2) std::memcpy(dst + i, &one, 2);
    } else if (format == Texture_Format::RGBA32_Float) {
        const float one = 1.0f;
        for (uint64_t i = 0; i + 4 <= length; i += 4) std::memcpy(dst + i, &one, 4);
    } else {
        // In the 8-bit normalised formats 255 is 1.0, with or without the sRGB curve, so one fill
        // covers colour and alpha.
        std::memset(dst, 255, (size_t)length);
    }
}

// ---------------------------------------------------------------------------
// Probing a file

// Reads up to `want` bytes at the start of the file into `head`.
static void _read_head(int fd, int64_t want, std::vector<uint8_t>* head) {
    // `head` must hold the file's first bytes from offset 0, because reading goes on at the offset
    // equal to its present size. Callers can therefore grow the same vector step by step without
    // reading anything twice.
    const size_t have = head->size();
    if ((int64_t)have >= want) return;
    head->resize((size_t)want);
    size_t done = have;
    while ((int64_t)done < want) {
        // `pread` leaves the descriptor's own position at the start of the file, which the
        // stb_image path relies on when it later wraps the same descriptor in a FILE.
        const ssize_t n = ::pread(fd, head->data() + done, (size_t)want - done, (off_t)done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    // End of file and a read error both stop the loop, and the vector shrinks to what arrived.
    // Callers recognise either case by `head` not having grown.
    head->resize(done);
}

// How many bytes a PNG's header chunks need: 0 when the chunk walk reaches the
// first image data (or the end, or a CgBI chunk) within `head`, else the
// length that shows the next chunk header.
static int64_t _png_header_bytes_needed(std::span<const uint8_t> head) {
    const uint32_t IDAT = 0x49444154u, IEND = 0x49454E44u, CGBI = 0x43674249u;
    // Chunks start after the 8-byte signature.
    int64_t pos = 8;
    for (;;) {
        // With a 13-byte IHDR the next chunk starts at 8 + 12 + 13 = 33, so a head of 40 bytes
        // returns 41: enough to see that chunk's length and type.
        if (pos + 8 > (int64_t)head.size()) return pos + 8;
        const uint32_t len = common::load_be32(head.data() + pos);
        const uint32_t type = common::load_be32(head.data() + pos + 4);
        if (type == IDAT || type == IEND || type == CGBI) return 0;
        // The 12 covers the length, type and CRC fields around the payload. The sum is 64-bit, so
        // a stored length near 4 GiB cannot wrap; it only yields a need beyond the probe's limit.
        pos += 12 + (int64_t)len;
    }
}

// The format a file's first bytes name, for messages; null when none this
// program reads.
static const char* _format_name(std::span<const uint8_t> head) {
    // `starts` compares by the view's length, which is why the TIFF marks below are built with an
    // explicit length of 4: they contain a zero byte that would end an ordinary literal early.
    auto starts = [&](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    if (_is_png(head)) return "PNG";
    if (_is_exr(head)) return "OpenEXR";
    if (starts("\xff\xd8\xff")) return "JPEG";
    if (starts("#?RADIANCE") || starts("#?RGBE")) return "Radiance HDR";
    if (starts("BM")) return "BMP";
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "TIFF";
    return nullptr;
}

// Opens the file once and works on that descriptor, so the size comes from the same file that
// passed the regular-file check. PNG and OpenEXR go through the own header parsers, reading
// further as needed; anything those do not accept is offered to stb_image. `found` with `ok` false
// means the file opened but gave no usable size.
Probed_Size _probe_image_header_and_size_from_file(std::string_view path, bool allow_fallback) {
    Probed_Size r;
    // A path that does not resolve is said as it was given: what is wrong
    // with it (missing, a loop, a name too long) is what the user sees.
    Resolved_Path resolved = _resolve_image_file_path(path, allow_fallback);
    const std::string p(resolved.ok ? resolved.path : path);
    const int fd = common::open_regular_file(p, &r.file);
    if (fd < 0) return r;
    r.found = true;
    std::vector<uint8_t> head;
    _read_head(fd, PROBE_FIRST_READ_BYTES, &head);
    if (head.empty()) {
        r.file = {common::File_Problem::Empty, 0};
        ::close(fd);
        return r;
    }
    // Kept so that the format can still be named, and its reader's limit chosen, after the file is
    // closed.
    r.magic_length = (uint32_t)std::min<size_t>(head.size(), sizeof r.magic);
    std::memcpy(r.magic, head.data(), r.magic_length);
    Image_Header h;
    bool parsed = false;
    if (_is_png(head)) {
        // Read on while the header chunks run past what we have.
        for (;;) {
            const int64_t need = _png_header_bytes_needed(head);
            // A header that claims more than the limit ends the reading, and the parser then
            // judges the bytes at hand.
            if (need == 0 || need > PROBE_MAX_HEADER_BYTES) break;
            const size_t before = head.size();
            _read_head(fd, need, &head);
            if (head.size() == before) break;  // the file ends here
        }
        parsed = _parse_png_header_and_metadata(head.data(), (int64_t)head.size(), &h);
    } else if (_is_exr(head)) {
        for (;;) {
            // The OpenEXR parser does not say how much it lacks, so the head is doubled and parsed
            // again until it succeeds, reaches the limit or the file ends. A damaged header
            // therefore costs reads up to that limit.
            parsed = _parse_exr_header_and_metadata(head.data(), (int64_t)head.size(), &h);
            if (parsed || (int64_t)head.size() >= PROBE_MAX_HEADER_BYTES) break;
            const size_t before = head.size();
            _read_head(fd, std::min<int64_t>(2 * (int64_t)before, PROBE_MAX_HEADER_BYTES), &head);
            if (head.size() == before) break;
        }
    }
    // A JPEG's header is checked before stb_image reads it (see
    // _check_jpeg_for_stb); read on while the check needs more of the file.
    const bool jpeg = head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8;
    Jpeg_Check jpeg_check = Jpeg_Check::Safe;
    if (!parsed && jpeg) {
        for (;;) {
            jpeg_check = _check_jpeg_for_stb(head, true);
            if (jpeg_check != Jpeg_Check::Incomplete || (int64_t)head.size() >= PROBE_MAX_HEADER_BYTES) break;
            const size_t before = head.size();
            _read_head(fd, std::min<int64_t>(2 * (int64_t)before, PROBE_MAX_HEADER_BYTES), &head);
            if (head.size() == before) break;
        }
    }
    if (parsed) {
        ::close(fd);
        // An unsupported kind also keeps its size and `ok`, so that `_judge_probed_source` can
        // report both the dimensions and the feature that is not read.
        r.width = h.width;
        r.height = h.height;
        r.hdr = h.is_hdr;
        r.unsupported = h.unsupported;
        r.ok = h.width > 0 && h.height > 0;
        return r;
    }
    int w = 0, hh = 0, n = 0;
    if (jpeg) {
        ::close(fd);
        // stb_image gets exactly the bytes the check went through, not the file again, so both see
        // the same content. The size test protects the cast to int.
        if (jpeg_check == Jpeg_Check::Unsafe || head.size() > (size_t)INT_MAX ||
            !stbi_info_from_memory(head.data(), (int)head.size(), &w, &hh, &n))
            return r;
        r.hdr = false;
    } else {
        // stb_image reads the file already opened (and checked), not the path again.
        FILE* f = ::fdopen(fd, "rb");
        if (!f) {
            ::close(fd);
            return r;
        }
        // stb_image puts the file position back after reading the info, so the HDR test that
        // follows starts at the first byte again.
        const bool info = stbi_info_from_file(f, &w, &hh, &n) != 0;
        r.hdr = info && stbi_is_hdr_from_file(f) != 0;
        std::fclose(f);
        if (!info) return r;
    }
    r.width = w;
    r.height = hh;
    r.ok = w > 0 && hh > 0;
    return r;
}

// Turns a probe into a yes or a filled-in refusal. The order matters: size fields are set before
// the later refusals so that their messages can quote them, and an unsupported kind is named
// before its size is judged. On true the status is left as it was, and the caller or the decode
// sets it. `float_decode` must say what the reader produces, 16 or 4 bytes per pixel, not what the
// texture stores.
bool _judge_probed_source(const Probed_Size& probe, std::span<const uint8_t> head, bool float_decode,
                          Gpu_Texture_Report* report) {
    report->format = _format_name(head);
    report->file = probe.file;
    if (!probe.ok || probe.width <= 0 || probe.height <= 0) {
        report->status = probe.found ? Gpu_Texture_Status::Unreadable : Gpu_Texture_Status::Not_Found;
        return false;
    }
    report->width = probe.width;
    report->height = probe.height;
    report->decoded_bytes = gpu_texture_decoded_bytes(probe.width, probe.height, float_decode);
    // `unsupported` is a pointer to text, null when the kind is read; the report passes the same
    // pointer on to `gpu_texture_report_reason`.
    if (probe.unsupported) {
        report->status = Gpu_Texture_Status::Unsupported;
        report->unsupported = probe.unsupported;
        return false;
    }
    if (report->decoded_bytes > GPU_TEXTURE_MAX_DECODED_BYTES) {
        report->status = Gpu_Texture_Status::Too_Large;
        return false;
    }
    if (!_probed_size_within_reader_limits(head, probe.width, probe.height, float_decode ? 16 : 4)) {
        report->status = Gpu_Texture_Status::Unreadable;
        return false;
    }
    return true;
}

// Runs the probe and the judgement of the real loaders without decoding a pixel, so `Decoded` here
// means only that the header and size pass. The path is taken as given, without the fallback, and
// float size is counted only when the file is HDR.
Gpu_Texture_Report gpu_texture_check_file(std::string_view path, bool float_decode) {
    const Probed_Size probe = _probe_image_header_and_size_from_file(path, false);
    Gpu_Texture_Report report;
    const bool hdr_as_float = float_decode && probe.hdr;
    if (_judge_probed_source(probe, std::span<const uint8_t>(probe.magic, probe.magic_length), hdr_as_float, &report))
        report.status = Gpu_Texture_Status::Decoded;
    return report;
}

// Words for the status, written to follow a file name. For `Decoded` it returns the loss text,
// which is empty when nothing was lost.
std::string gpu_texture_report_reason(const Gpu_Texture_Report& r) {
    // Picks the largest unit that the size reaches: 33177600 bytes is at least 1 MiB but below 1
    // GiB and reads "31.6 MiB".
    const std::string size = r.decoded_bytes >= (1ull << 30)   ? common::format("%.1f GiB", double(r.decoded_bytes) / 1073741824.0)
                             : r.decoded_bytes >= (1ull << 20) ? common::format("%.1f MiB", double(r.decoded_bytes) / 1048576.0)
                                                               : common::format("%.1f KiB", double(r.decoded_bytes) / 1024.0);
    switch (r.status) {
    case Gpu_Texture_Status::Not_Found:
        return r.file.problem != common::File_Problem::None ? common::file_check_words(r.file)
                                                             : "it does not exist";
    case Gpu_Texture_Status::Unreadable:
        // A problem with the file itself, such as its being empty, says more than anything about
        // its format and comes first. A known width then means that the header was read and the
        // reader's limits refused the size.
        if (r.file.problem != common::File_Problem::None) return common::file_check_words(r.file);
        if (r.width > 0) return "not an image of a kind and size this program reads";
        // No header was read: what the file's first bytes say it is.
        if (r.format && std::strcmp(r.format, "TIFF") == 0)
            return "TIFF images are not decoded by this program (PNG, OpenEXR, JPEG, Radiance HDR, BMP and TGA are)";
        if (r.format) return common::format("its %s header is damaged", r.format);
        return "its content is not an image format this program decodes (PNG, OpenEXR, JPEG, Radiance HDR, BMP, "
               "TGA)";
    case Gpu_Texture_Status::Too_Large:
        return common::format("%d x %d decodes to %s, above the %d MiB allowed for one texture", r.width, r.height,
                              size, GPU_TEXTURE_MAX_DECODED_BYTES >> 20);
    case Gpu_Texture_Status::Out_Of_Memory:
        return common::format("out of memory: its %d x %d pixels need %s decoded", r.width, r.height, size);
    case Gpu_Texture_Status::Undecodable:
        if (r.format && (std::strcmp(r.format, "PNG") == 0 || std::strcmp(r.format, "OpenEXR") == 0))
            return common::format("its %s pixel data is damaged", r.format);
        if (r.format) return common::format("its %s pixel data is damaged or of a kind not read", r.format);
        return "its pixels could not be decoded";
    case Gpu_Texture_Status::Unsupported:
        return common::format("%s with %s is not read", r.format ? r.format : "an image", r.unsupported);
    case Gpu_Texture_Status::Device_Refused:
        return common::format("the device could not make its %d x %d texture", r.width, r.height);
    case Gpu_Texture_Status::Decoded: return image_decode_loss_text(r.loss);
    }
    return "unknown reason";
}

// ---------------------------------------------------------------------------
// Decoding one source

bool _decode_memory_into_gpu_bytes(std::span<const uint8_t> bytes, uint8_t* dst, uint64_t length, int64_t width,
                                   int64_t height, Texture_Format format, Gpu_Texture_Report* report) {
    bool ok = false;
    // The failure count is compared before and after the decode, because the loaders return only
    // false: a changed count marks the failure as lack of memory, which is what makes the batch
    // loader try again.
    const uint64_t failures_before = common::allocation_failures();
    Image_Decode_Loss loss;
    common::Temp_Scope scope;
    // Half textures cannot take the decode in place: the reader produces 32-bit floats, so they go
    // to scratch memory first and are converted into `dst` at 8 bytes per pixel.
    if (format == Texture_Format::RGBA16_Float) {
        Image img = {};
        if (load_image_hdr_from_memory_into(bytes, &img, scope.allocator())) {
            // The size is compared with the probe's because the texture was made from the probe; a
            // file that changed in between must not fill a texture of another shape. The
            // conversion runs only after the byte count is known to fit.
            ok = img.width == width && img.height == height && img.pixel_type == Image_Pixel_Type::F32 &&
                 (uint64_t)(width * height) * 8 <= length;
            if (ok) _convert_f32_to_f16((const float*)img.pixels, (uint16_t*)dst, (uint64_t)(width * height) * 4);
            loss = img.loss;
            image_free(&img);
        }
    } else {
        const bool hdr = format == Texture_Format::RGBA32_Float;
        Image img = {};
        // Hands `dst` to the decoder as a caller buffer, so 8-bit and 32-bit float pixels land
        // there without a second copy. The capacity makes a decode that would not fit fail before
        // it writes.
        img.pixels = dst;
        img.caller_buffer = true;
        img.caller_capacity = (int64_t)length;
        const bool decoded = hdr ? load_image_hdr_from_memory_into(bytes, &img, scope.allocator())
                                 : load_image_from_memory_into(bytes, &img, scope.allocator());
        // The pointer test confirms that the pixels went into `dst`; an image that came back in
        // memory of its own is not counted as decoded and is freed below.
        ok = decoded && img.pixels == dst && img.width == width && img.height == height;
        loss = img.loss;
        if (decoded && img.pixels != dst) image_free(&img);
    }
    // Covers partial output too: a decoder may have written some rows before it failed.
    if (!ok) _fill_opaque_white(dst, length, format);
    if (report) {
        report->status = ok                                                  ? Gpu_Texture_Status::Decoded
                         : common::allocation_failures() != failures_before ? Gpu_Texture_Status::Out_Of_Memory
                                                                            : Gpu_Texture_Status::Undecodable;
        // Loss is reported only with pixels that were delivered; a failed decode clears what an
        // earlier attempt may have left.
        report->loss = ok ? loss : Image_Decode_Loss{};
    }
    return ok;
}

bool _decode_file_into_gpu_bytes(std::string_view path, bool allow_fallback, uint8_t* dst, uint64_t length,
                                 int64_t width, int64_t height, Texture_Format format, Gpu_Texture_Report* report) {
    // Holds the file's bytes, which the decode below reads, so it must last until that call
    // returns.
    common::Temp_Scope scope;
    const uint64_t failures_before = common::allocation_failures();
    Resolved_Path resolved = _resolve_image_file_path(path, allow_fallback);
    File_Read_Result file = _read_file_non_zeroed(resolved.ok ? resolved.path : path, scope.allocator());
    if (!file.ok || file.bytes.empty()) {
        _fill_opaque_white(dst, length, format);
        if (report) {
            report->file = file.check;
            // Lack of memory is tested first, since a read that failed for memory would otherwise
            // be put down to the file.
            report->status = common::allocation_failures() != failures_before ? Gpu_Texture_Status::Out_Of_Memory
                             : file.check.problem != common::File_Problem::None ? Gpu_Texture_Status::Not_Found
                                                                                 : Gpu_Texture_Status::Undecodable;
        }
        return false;
    }
    return _decode_memory_into_gpu_bytes(file.bytes, dst, length, width, height, format, report);
}

// Decodes one source into its range. In-memory bytes win over a path when a source has both. A
// source refused by the probe has a 1 x 1 texture and gets a white texel; its report keeps the
// reason set earlier.
bool _decode_batch_item_into_gpu_bytes(Gpu_Decode_Batch* job, uint32_t source, uint8_t* dst, uint64_t length) {
    const rhi::Texture_Desc& desc = job->descs[source];
    if (!job->probed[source]) {
        _fill_opaque_white(dst, length, desc.format);
        return false;
    }
    const Gpu_Texture_Source& src = job->sources[source];
    Gpu_Texture_Report* report = job->reports ? &job->reports[source] : nullptr;
    if (!src.bytes.empty())
        return _decode_memory_into_gpu_bytes(src.bytes, dst, length, desc.width, desc.height, desc.format, report);
    if (!src.path.empty())
        return _decode_file_into_gpu_bytes(src.path, job->allow_fallback, dst, length, desc.width, desc.height,
                                           desc.format, report);
    _fill_opaque_white(dst, length, desc.format);
    return false;
}

// ---------------------------------------------------------------------------
// Scheduling

uint32_t _gpu_decode_cpu_count() {
    return common::usable_cpu_count();
}

// Fills `order` and returns how many workers to use, the calling thread included. Starting with
// the largest keeps a long decode from being left to the end while other threads idle. Sizes {10,
// 40, 40, 5} with 3 CPUs give the order 1, 2, 0, 3 and 3 workers; the strict comparison keeps
// equal sizes in source order.
uint32_t _plan_gpu_decode(const uint64_t* decode_sizes, uint32_t count, uint32_t cpus, uint32_t* order) {
    for (uint32_t i = 0; i < count; i++) order[i] = i;
    // With one source or one CPU there is nothing to balance, so the order stays as given. A count
    // of 0 also returns 1.
    if (count < 2 || cpus < 2) return 1;
    // Stable insertion sort, largest first.
    for (uint32_t i = 1; i < count; i++) {
        const uint32_t v = order[i];
        uint32_t j = i;
        while (j > 0 && decode_sizes[order[j - 1]] < decode_sizes[v]) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = v;
    }
    return count < cpus ? count : cpus;
}

// Decodes one source of the batch. Memory the thread cannot get for it (its
// scratch arena, a path's copy) refuses that source for memory, white; the
// other sources and the process go on.
static bool _decode_batch_item_or_refuse(Gpu_Decode_Batch* job, uint32_t source, uint8_t* dst) {
    // This runs on worker threads, where an exception leaving the thread function would end the
    // process. The failure is added to the common count and recorded in the source's report, where
    // the retry looks for it.
    try {
        return _decode_batch_item_into_gpu_bytes(job, source, dst, job->staging_sizes[source]);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _fill_opaque_white(dst, job->staging_sizes[source], job->descs[source].format);
        if (job->reports) {
            job->reports[source].status = Gpu_Texture_Status::Out_Of_Memory;
            job->reports[source].loss = Image_Decode_Loss{};
        }
        return false;
    }
}

// Run by each thread of the batch, the calling one included. Threads share the job and take
// sources by claiming positions in `order`; since a position is handed out once, no two threads
// write the same texture range, report or `decoded_out`.
void _mt_gpu_texture_worker_loop(Gpu_Decode_Batch* job) {
    const uint64_t count = job->sources.size();
    uint64_t local = 0;
    for (;;) {
        // Threads that find no work also advance the counter, so it ends above `count`. It must be
        // set back to 0 before the job can run again.
        const uint64_t position = job->claim.fetch_add(1, std::memory_order_acq_rel);
        if (position >= count) break;
        const uint32_t source = job->order[position];
        // One scope per source, so scratch memory is given back before the next is claimed and
        // does not add up over a worker's share.
        common::Temp_Scope scope;
        uint8_t* dst = job->direct && job->direct[source] ? job->direct[source]
                                                           : job->staging_base + job->staging_offsets[source];
        const bool decoded = _decode_batch_item_or_refuse(job, source, dst);
        if (decoded) local++;
        if (job->sources[source].decoded_out) *job->sources[source].decoded_out = decoded ? 1 : 0;
        // Counts failures as well, because it drives the progress display, unlike `succeeded`.
        job->finished.fetch_add(1, std::memory_order_relaxed);
    }
    job->succeeded.fetch_add(local, std::memory_order_acq_rel);
}

static void _mt_gpu_texture_thread_proc(Gpu_Decode_Batch* job) { _mt_gpu_texture_worker_loop(job); }

// A decode refused for memory while the other workers held theirs is tried
// once more alone, on the calling thread, once the workers have given their
// scratch memory back.
static void _retry_decodes_refused_for_memory(Gpu_Decode_Batch* job) {
    // Refusals for memory are recognised by the report's status alone, so without reports there is
    // nothing to go by.
    if (!job->reports) return;
    for (uint32_t source = 0; source < (uint32_t)job->sources.size(); source++) {
        if (!job->probed[source] || job->reports[source].status != Gpu_Texture_Status::Out_Of_Memory) continue;
        uint8_t* dst = job->direct && job->direct[source] ? job->direct[source]
                                                           : job->staging_base + job->staging_offsets[source];
        if (!_decode_batch_item_or_refuse(job, source, dst)) continue;
        if (job->sources[source].decoded_out) *job->sources[source].decoded_out = 1;
        // `finished` is not raised again: the worker already counted this source when its first
        // attempt failed.
        job->succeeded.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Starts `workers` - 1 threads, works on the calling thread as well and returns how many threads
// were started. If none can be started, the calling thread decodes the whole batch by itself.
// After the joins no other thread touches the job, so the caller may read its plain fields.
uint32_t _run_gpu_decode_batch(Gpu_Decode_Batch* job, uint32_t workers) {
    std::vector<std::thread> threads;
    for (uint32_t i = 1; i < workers; i++) {
        try {
            threads.emplace_back(_mt_gpu_texture_thread_proc, job);
        } catch (...) {
            // A thread that cannot be started is skipped; the others take its share.
        }
    }
    _mt_gpu_texture_worker_loop(job);
    for (std::thread& t : threads) t.join();
    return (uint32_t)threads.size();
}

// ---------------------------------------------------------------------------
// Copy submission

uint32_t _submit_gpu_texture_blit_regions(rhi::Device* device, rhi::Queue* queue,
                                          const rhi::Texture_Heap& texture_heap, const rhi::Gpu_Heap& staging_heap,
                                          const rhi::Texture_Copy_Region* regions, uint32_t region_count) {
    // Returns before the heaps are looked at: when each texture took its decode in place, no
    // staging heap was made and the assertion on it below would stop the program.
    if (region_count == 0) return 0;
    rhi::Cmd_Pool pool;
    if (rhi::create_cmd_pool(device, &pool) != 0) return 1;
    rhi::Residency_Set set;
    if (rhi::create_residency_set(device, "GPU_Texture_Blit_Residency_Set", &set)) {
        rhi::destroy_cmd_pool(&pool);
        return 1;
    }
    LMK_ASSERT(texture_heap.heap != nullptr, "Texture_Heap is invalid");
    LMK_ASSERT(staging_heap.buffer != nullptr, "Src_heap is invalid");
    // Both heaps go into a residency set that is committed and attached to the queue before the
    // copy is recorded, so that the source and the destination are resident while it runs.
    rhi::residency_set_add_texture_heap(set, texture_heap);
    rhi::residency_set_add_gpu_heap(set, staging_heap);
    rhi::residency_set_commit(set);
    rhi::queue_add_residency_set(queue, set);

    rhi::_Cmd_Buffer cmd;
    const bool begun = rhi::cmd_buffer_begin(&pool, &cmd) == 0;
    if (begun) {
        rhi::cmd_bind_residency_set(&cmd, set);
        rhi::cmd_copy_memory_to_textures_batch(&cmd, staging_heap,
                                               std::span<const rhi::Texture_Copy_Region>(regions, region_count));
        rhi::cmd_buffer_end(&cmd);
        // Waits for the copy to finish, which is what lets the callers destroy the staging heap as
        // soon as this function returns.
        rhi::queue_submit_and_wait(queue, &cmd);
    }
    // Undone in the reverse order of setup; the set leaves the queue before it is destroyed. This
    // also runs when the command buffer could not be started.
    rhi::queue_remove_residency_set(queue, set);
    rhi::destroy_residency_set(&set);
    rhi::destroy_cmd_pool(&pool);
    return begun ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Batch loader

static void _check_device_and_queue(rhi::Device* device, rhi::Queue* queue) {
    LMK_ASSERT(device != nullptr, "device pointer is nil");
    LMK_ASSERT(queue != nullptr && queue->queue != nullptr, "queue is invalid");
}

// Destroys textures [0, count) newest first, so that their descriptor slots
// return to the free list in the order they were taken.
static void _destroy_textures(std::span<rhi::_Texture> textures, size_t count) {
    // The decrement happens in the test, so a count of 3 visits 2, 1, 0 and a count of 0 visits
    // nothing, without the unsigned index wrapping into the body.
    for (size_t i = count; i-- > 0;) rhi::destroy_texture(&textures[i]);
}

namespace {

// One batch upload: the decode job the workers share and the layout of the
// textures in their heap, one entry per source, on the temporary arena.
struct Batch_Upload {
    rhi::Device* device = nullptr;
    std::span<const Gpu_Texture_Source> sources;
    std::span<rhi::_Texture> textures;
    uint32_t count = 0;
    Gpu_Decode_Batch* job = nullptr;
    // Byte offset of each texture within `heap`, recomputed on each pass of `_create_batch_heaps`.
    uint64_t* texture_offsets = nullptr;
    // Sizes and alignments as the device gives them for the current description;
    // `_describe_batch_texture` must refresh them whenever a source changes to 1 x 1.
    uint64_t* texture_sizes = nullptr;
    uint64_t* texture_alignments = nullptr;
    // Weight of each source for the scheduler; 0 for a refused one, which puts it at the end of
    // the order.
    uint64_t* decode_sizes = nullptr;
    // Whether the file holds HDR data. Set once by the probe, since the format is chosen again
    // each time a source is described.
    uint8_t* hdr = nullptr;
    rhi::Texture_Heap heap;
    rhi::Gpu_Heap staging;
    uint32_t staged = 0;  // sources decoded into the staging heap (not in place)
};

// The device objects of a batch, newest first.
void _destroy_batch_objects(Batch_Upload* b) {
    // Textures go before the heap they are placed in. The staging heap exists only if this round
    // staged something.
    _destroy_textures(b->textures, b->count);
    rhi::destroy_texture_heap(&b->heap);
    if (b->staged) rhi::destroy_gpu_heap(&b->staging);
}

Texture_Format _batch_format(const Batch_Upload& b, uint32_t i, bool probed) {
    const Gpu_Texture_Source& src = b.sources[i];
    if (src.want_f32) return Texture_Format::RGBA32_Float;
    if (probed && b.hdr[i]) return Texture_Format::RGBA16_Float;
    return src.linear == 1 ? Texture_Format::RGBA8_Unorm : Texture_Format::RGBA8_Srgb;
}

// The texture of source i at its probed size, or 1 x 1 when unprobed. A
// probed source the device cannot describe is unprobed; false when not even
// 1 x 1 can be described.
bool _describe_batch_texture(Batch_Upload* b, uint32_t i) {
    Gpu_Decode_Batch& job = *b->job;
    rhi::Texture_Desc& desc = job.descs[i];
    // At most two passes: the probed size first, then 1 x 1 after the device turned it down.
    for (int attempt = 0; attempt < 2; attempt++) {
        const bool probed = job.probed[i] != 0;
        desc.width = probed ? (uint32_t)job.reports[i].width : 1;
        desc.height = probed ? (uint32_t)job.reports[i].height : 1;
        desc.format = _batch_format(*b, i, probed);
        rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(b->device, desc);
        const uint64_t align = info.alignment < 1 ? 1 : info.alignment;
        // Besides the error, the size and alignment must be usable: a zero size or an alignment
        // that is not a power of two would spoil the heap layout.
        if (info.error == 0 && info.size > 0 && (align & (align - 1)) == 0) {
            b->texture_sizes[i] = info.size;
            b->texture_alignments[i] = align;
            return true;
        }
        if (!probed) return false;
        // Clearing `probed` makes the next pass describe a 1 x 1 texture and keeps the decode from
        // reading the source.
        job.probed[i] = 0;
        job.reports[i].status = Gpu_Texture_Status::Unreadable;
    }
    return false;
}

// Probes every source and chooses its format; false when a texture cannot
// even be described at 1 x 1.
bool _probe_batch_sources(Batch_Upload* b) {
    // Walks the sources once, filling the description, HDR flag, verdict and report of each. Bad
    // files do not fail the batch: they keep their index as a 1 x 1 texture, so the outputs still
    // line up with the sources.
    Gpu_Decode_Batch& job = *b->job;
    for (uint32_t i = 0; i < b->count; i++) {
        const Gpu_Texture_Source& src = b->sources[i];
        Probed_Size probe;
        // For a source in memory the judgement sees all its bytes; for a path only the first few
        // that the probe kept. Both are enough to tell the format.
        std::span<const uint8_t> head = src.bytes;
        if (!src.bytes.empty()) {
            probe.found = true;
            Image_Header h;
            if (load_image_header_from_memory(src.bytes, &h)) {
                probe.width = h.width;
                probe.height = h.height;
                probe.hdr = h.is_hdr;
                probe.unsupported = h.unsupported;
                probe.ok = true;
            }
        } else if (!src.path.empty()) {
            probe = _probe_image_header_and_size_from_file(src.path, job.allow_fallback);
            head = std::span<const uint8_t>(probe.magic, probe.magic_length);
        }
        rhi::Texture_Desc& desc = job.descs[i];
        desc.depth = 1;
        desc.mip_levels = 1;
        desc.usage = 1;
        desc.memory = rhi::Heap_Kind::Gpu_Only;
        // Must be stored before the call to `_batch_format` below, which reads it.
        b->hdr[i] = probe.hdr ? 1 : 0;
        // What the reader decodes into before any conversion: floats for the
        // float formats.
        const Texture_Format wanted = _batch_format(*b, i, true);
        const bool float_decode = wanted == Texture_Format::RGBA32_Float || wanted == Texture_Format::RGBA16_Float;
        job.probed[i] = _judge_probed_source(probe, head, float_decode, &job.reports[i]) ? 1 : 0;
        if (!_describe_batch_texture(b, i)) return false;
    }
    return true;
}

// When the device cannot give the heaps their memory, the source that takes
// the most is refused (it becomes 1 x 1) and the layout is made again; false
// when every source is refused already.
bool _refuse_largest(Batch_Upload* b) {
    Gpu_Decode_Batch& job = *b->job;
    int64_t largest = -1;
    uint64_t largest_bytes = 0;
    for (uint32_t i = 0; i < b->count; i++) {
        if (!job.probed[i]) continue;
        // What refusing this source would give back: its texture, plus its staging range unless it
        // decodes in place. When the texture heap itself failed, `direct` is still null for each
        // source, so both parts count.
        const uint64_t bytes = b->texture_sizes[i] + (job.direct[i] ? 0 : job.staging_sizes[i]);
        if (largest < 0 || bytes > largest_bytes) {
            largest = i;
            largest_bytes = bytes;
        }
    }
    if (largest < 0) return false;
    // One source is dropped per call and the caller lays everything out again, so a batch that is
    // slightly too big loses as few images as possible. As each call clears one `probed` flag, the
    // retries come to an end.
    job.probed[largest] = 0;
    job.reports[largest].status = Gpu_Texture_Status::Out_Of_Memory;
    return _describe_batch_texture(b, (uint32_t)largest);
}

// A source whose decode found no memory even alone is refused and the layout
// made again without it, so that the memory its texture held goes to the
// others (and to what the program needs after the upload).
bool _refuse_largest_refused_for_memory(Batch_Upload* b) {
    // These sources still have `probed` set, because the device accepted their textures and only
    // the decode lacked memory; the report's status tells them apart. Only the largest is dropped,
    // and the next round gives the others another try.
    Gpu_Decode_Batch& job = *b->job;
    int64_t largest = -1;
    for (uint32_t i = 0; i < b->count; i++)
        if (job.probed[i] && job.reports[i].status == Gpu_Texture_Status::Out_Of_Memory &&
            (largest < 0 || b->texture_sizes[i] > b->texture_sizes[largest]))
            largest = i;
    if (largest < 0) return false;
    job.probed[largest] = 0;
    return _describe_batch_texture(b, (uint32_t)largest);
}

// Lays the textures out in one heap, makes the heap and its textures, and the
// staging heap for the textures that cannot take their decode in place. A
// heap the device cannot give refuses the largest source and tries again.
// 0, or the device's error (nothing is left made).
uint32_t _create_batch_heaps(Batch_Upload* b) {
    Gpu_Decode_Batch& job = *b->job;
    const uint32_t count = b->count;
    for (;;) {
        // Texture heap layout.
        uint64_t heap_offset = 0;
        // Packs the textures one after another at the alignment each needs. Sizes 5000 and 300,
        // both aligned to 4096, get offsets 0 and 8192, and the heap takes 8492 bytes.
        for (uint32_t i = 0; i < count; i++) {
            b->texture_offsets[i] = common::align_up(heap_offset, b->texture_alignments[i]);
            heap_offset = b->texture_offsets[i] + b->texture_sizes[i];
        }
        const uint64_t heap_size = heap_offset > MIN_HEAP_BYTES ? heap_offset : MIN_HEAP_BYTES;
        for (uint32_t i = 0; i < count; i++) {
            const rhi::Texture_Desc& desc = job.descs[i];
            // Tightly packed size of the texture's pixels: 100 x 50 in half floats is 100 * 50 * 8
            // = 40000. A refused source counts its one texel here, which still has to be filled
            // with white, but weighs nothing in `decode_sizes`.
            job.staging_sizes[i] = (uint64_t)desc.width * desc.height * _gpu_texture_bytes_per_pixel(desc.format);
            b->decode_sizes[i] = job.probed[i] ? job.staging_sizes[i] : 0;
            // Cleared on each pass, since a pointer from an earlier pass would point into a
            // texture that has been destroyed.
            job.direct[i] = nullptr;
        }

        // Device objects: the heap and its textures.
        if (rhi::create_texture_heap(b->device, heap_size, true, &b->heap)) {
            if (_refuse_largest(b)) continue;
            return 1;
        }
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t error =
                rhi::create_placed_texture(b->device, &b->heap, b->texture_offsets[i], &job.descs[i], &b->textures[i]);
            if (error != 0) {
                // Only the textures before `i` were made. A failure here ends the batch with the
                // device's error; unlike a heap that cannot be had, it refuses no source and
                // starts no new pass.
                _destroy_textures(b->textures, i);
                rhi::destroy_texture_heap(&b->heap);
                return error;
            }
        }

        // Staging layout: textures whose pixels are tightly packed rows take
        // their decode in place (no staging range, no copy).
        uint64_t staging_offset = 0;
        b->staged = 0;
        for (uint32_t i = 0; i < count; i++) {
            const rhi::Texture_Desc& desc = job.descs[i];
            const uint32_t bpp = _gpu_texture_bytes_per_pixel(desc.format);
            rhi::Texture_Object* t = b->textures[i].texture;
            const rhi::Texture_Region_Layout layout = rhi::texture_region_layout(t, desc.width, desc.height);
            // Decoders write rows back to back, so in-place decoding needs a linear layout whose
            // pixel stride and row pitch have no padding, with as many rows as the image and
            // memory the CPU can reach. Anything else is staged.
            if (!layout.block && layout.stride == bpp && layout.pitch == (uint64_t)desc.width * bpp &&
                layout.rows == desc.height && t->view.data) {
                job.direct[i] = t->view.data;
                job.staging_offsets[i] = 0;
                continue;
            }
            // Two 100 x 100 RGBA8 textures need 40000 bytes each: the second starts at 40448, the
            // next multiple of 512. The ranges end at 80448, and the heap size below is rounded up
            // to 80640, a multiple of 256.
            staging_offset = common::align_up(staging_offset, STAGING_SOURCE_ALIGNMENT);
            job.staging_offsets[i] = staging_offset;
            staging_offset += job.staging_sizes[i];
            b->staged++;
        }
        const uint64_t staging_size =
            common::align_up(staging_offset > MIN_HEAP_BYTES ? staging_offset : MIN_HEAP_BYTES, STAGING_SIZE_GRANULE);
        // Made only when something is staged. If the device cannot give it, the texture heap is
        // undone as well before the largest source is dropped, because the next pass lays out and
        // makes both again.
        if (b->staged && rhi::create_gpu_heap(b->device, staging_size, rhi::Heap_Kind::Upload, &b->staging)) {
            _destroy_textures(b->textures, count);
            rhi::destroy_texture_heap(&b->heap);
            if (_refuse_largest(b)) continue;
            return 1;
        }
        // Tells the texture object of the write before the decode starts;
        // `_batch_copy_regions_and_float_copies` does so again once the pixels are in.
        for (uint32_t i = 0; i < count; i++)
            if (job.direct[i]) rhi::texture_note_written(b->textures[i].texture);
        job.staging_base = b->staged ? rhi::gpu_heap_cpu_range(b->staging).bytes : nullptr;
        return 0;
    }
}

// Decodes every probed source into its texture or staging range, on as many
// threads as the plan gives; the interface thread keeps drawing meanwhile,
// with the count shown.
void _decode_batch(Batch_Upload* b) {
    Gpu_Decode_Batch& job = *b->job;
    // Planned anew for each round, since a source dropped in between now has a decode size of 0.
    const uint32_t workers = _plan_gpu_decode(b->decode_sizes, b->count, _gpu_decode_cpu_count(), job.order);
    common::run_busy_step(
        "Uploading textures",
        [&] {
            // The retry makes sense only if other threads ran: a source that failed while decoding
            // alone already had the memory to itself.
            if (_run_gpu_decode_batch(&job, workers) > 0) _retry_decodes_refused_for_memory(&job);
        },
        [&](uint64_t* done, uint64_t* total) {
            *done = job.finished.load(std::memory_order_relaxed);
            *total = b->count;
        });
}

// The copy regions of the staged sources (into `regions`; returns how many),
// and the CPU float copies the sources ask for.
uint32_t _batch_copy_regions_and_float_copies(Batch_Upload* b, rhi::Texture_Copy_Region* regions) {
    Gpu_Decode_Batch& job = *b->job;
    uint32_t region_count = 0;
    for (uint32_t i = 0; i < b->count; i++) {
        const rhi::Texture_Desc& desc = job.descs[i];
        // Where the decode went, in place or staged. The float copy further down reads from here,
        // so this must run before the staging heap is destroyed.
        uint8_t* pixels = job.direct[i] ? job.direct[i] : job.staging_base + job.staging_offsets[i];
        if (job.direct[i]) {
            rhi::texture_note_written(b->textures[i].texture);
        } else {
            rhi::Texture_Copy_Region& region = regions[region_count++];
            region.source_offset = job.staging_offsets[i];
            // Rows are tightly packed in staging, as the decoders wrote them; only the start of
            // each texture is aligned.
            region.bytes_per_row = _gpu_texture_bytes_per_pixel(desc.format) * desc.width;
            region.width = desc.width;
            region.height = desc.height;
            region.depth = 1;
            region.texture = &b->textures[i];
        }

        const Gpu_Texture_Source& src = b->sources[i];
        const uint64_t float_bytes = (uint64_t)desc.width * desc.height * 16;
        // The copy is for 32-bit float textures whose source was accepted. If such a source failed
        // to decode, the copy holds the white fill, so callers should look at the report as well.
        if (desc.format != Texture_Format::RGBA32_Float || !job.probed[i] || !src.pixels_out ||
            !src.pixels_allocator || float_bytes > job.staging_sizes[i])
            continue;
        void* copy = nullptr;
        // The copy is an extra: when the allocator throws or returns null, `pixels_out` stays
        // untouched and the upload goes on.
        try {
            copy = src.pixels_allocator->allocate((size_t)float_bytes, 4);
        } catch (...) {
            copy = nullptr;
        }
        if (!copy) continue;
        std::memcpy(copy, pixels, (size_t)float_bytes);
        *src.pixels_out = std::span<float>((float*)copy, (size_t)(float_bytes / 4));
    }
    return region_count;
}

}  // namespace

// Probes the sources, makes the heaps, decodes on several threads and copies the staged pixels to
// their textures. The result holds the number of decoded sources and a device error; a bad source
// alone gives no error, only a white 1 x 1 texture and its report. On success the caller owns the
// textures and `out_heap`; on an error the heap stays empty.
Gpu_Batch_Result load_gpu_textures_from_sources_mt_blit_into(rhi::Device* device, rhi::Queue* queue,
                                                             std::span<const Gpu_Texture_Source> sources,
                                                             std::span<rhi::_Texture> out_textures,
                                                             rhi::Texture_Heap* out_heap) {
    _check_device_and_queue(device, queue);
    LMK_ASSERT(out_textures.size() >= sources.size(), "out_textures slice is smaller than sources slice");
    *out_heap = rhi::Texture_Heap{};
    const uint32_t count = (uint32_t)sources.size();
    if (count == 0) return {};
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    // Gives raw memory from the temporary arena, with no constructor run. Types with default
    // member values are therefore built by placement new, while the plain arrays hold nothing
    // meaningful until the probe or the layout fills them.
    auto alloc = [temp](size_t n, size_t size, size_t align) { return temp->allocate(n * size, align); };

    Gpu_Decode_Batch job;
    job.sources = sources;
    job.textures = out_textures;
    job.descs = new (alloc(count, sizeof(rhi::Texture_Desc), alignof(rhi::Texture_Desc))) rhi::Texture_Desc[count];
    job.probed = (uint8_t*)alloc(count, 1, 1);
    job.order = (uint32_t*)alloc(count, 4, 4);
    job.staging_offsets = (uint64_t*)alloc(count, 8, 8);
    job.staging_sizes = (uint64_t*)alloc(count, 8, 8);
    job.reports = new (alloc(count, sizeof(Gpu_Texture_Report), alignof(Gpu_Texture_Report))) Gpu_Texture_Report[count];
    job.direct = (uint8_t**)alloc(count, sizeof(uint8_t*), alignof(uint8_t*));
    for (uint32_t i = 0; i < count; i++) job.direct[i] = nullptr;
    // Every report goes out however the call ends.
    struct Reports_Out {
        // Declared after `scope`, so its destructor copies the reports out while the arena that
        // holds them is still alive. It covers the early returns below as well as the normal end.
        const Gpu_Decode_Batch& job;
        ~Reports_Out() {
            for (size_t i = 0; i < job.sources.size(); i++)
                if (job.sources[i].report_out) *job.sources[i].report_out = job.reports[i];
        }
    } reports_out{job};

    Batch_Upload b;
    b.device = device;
    b.sources = sources;
    b.textures = out_textures;
    b.count = count;
    b.job = &job;
    b.texture_offsets = (uint64_t*)alloc(count, 8, 8);
    b.texture_sizes = (uint64_t*)alloc(count, 8, 8);
    b.texture_alignments = (uint64_t*)alloc(count, 8, 8);
    b.decode_sizes = (uint64_t*)alloc(count, 8, 8);
    b.hdr = (uint8_t*)alloc(count, 1, 1);

    if (!_probe_batch_sources(&b)) return Gpu_Batch_Result{0, 1};
    // A source refused for memory during the decode is dropped and the heaps
    // made again without it.
    for (;;) {
        // On failure this has already released what it made, so returning needs no cleanup here.
        if (const uint32_t error = _create_batch_heaps(&b)) return Gpu_Batch_Result{0, error};
        _decode_batch(&b);
        if (!_refuse_largest_refused_for_memory(&b)) break;
        // `_refuse_largest_refused_for_memory` has changed only descriptions and flags, so the old
        // device objects are still there and must go before the new layout is made.
        _destroy_batch_objects(&b);
        // The workers are joined, so plain stores are enough. A claim counter left at its old
        // value would make each worker of the next round stop at once, and the old success count
        // would be added to the new one.
        job.claim.store(0);
        job.succeeded.store(0);
        job.finished.store(0);
    }

    // Room for the worst case, in which each texture is staged; only the first `region_count`
    // entries are used.
    rhi::Texture_Copy_Region* regions =
        new (alloc(count, sizeof(rhi::Texture_Copy_Region), alignof(rhi::Texture_Copy_Region)))
            rhi::Texture_Copy_Region[count];
    const uint32_t region_count = _batch_copy_regions_and_float_copies(&b, regions);
    // Each texture is destroyed here, those decoded in place included, so that on an error the
    // caller receives none of the batch.
    if (_submit_gpu_texture_blit_regions(device, queue, b.heap, b.staging, regions, region_count) != 0) {
        _destroy_textures(out_textures, count);
        rhi::destroy_texture_heap(&b.heap);
        rhi::destroy_gpu_heap(&b.staging);
        return Gpu_Batch_Result{0, 1};
    }
    rhi::destroy_gpu_heap(&b.staging);
    *out_heap = b.heap;
    return Gpu_Batch_Result{(int64_t)job.succeeded.load(std::memory_order_acquire), 0};
}

// ---------------------------------------------------------------------------
// Single-texture loaders

uint32_t load_gpu_texture_from_memory_blit(rhi::Device* device, rhi::Queue* queue, std::span<const uint8_t> bytes,
                                           const Gpu_Texture_Options& options, rhi::_Texture* out_texture,
                                           rhi::Texture_Heap* out_heap) {
    // Loads one image through a staging heap, in this order: header, judgement, device objects,
    // decode, copy. Returns 0 on success, 2 when the source is at fault, else 1 or the device's
    // error. Unlike the batch loader it leaves no white texture behind: on failure both outputs
    // stay empty and the report says why.
    _check_device_and_queue(device, queue);
    *out_texture = rhi::_Texture{};
    *out_heap = rhi::Texture_Heap{};
    // Stands in when the caller wants no report, so the code below can write to `report` without
    // testing a pointer.
    Gpu_Texture_Report scratch_report;
    Gpu_Texture_Report& report = options.report_out ? *options.report_out : scratch_report;
    report = Gpu_Texture_Report{};
    Image_Header header;
    Probed_Size probe;
    probe.found = true;
    if (load_image_header_from_memory(bytes, &header)) {
        probe.width = header.width;
        probe.height = header.height;
        probe.hdr = header.is_hdr;
        probe.unsupported = header.unsupported;
        probe.ok = true;
    }

    Texture_Format format = options.format;
    // Float formats are chosen here only for HDR files, and `want_f32` wins over `allow_f16`.
    // Other files, and HDR files with neither option, keep the requested format, or sRGB when it
    // is undefined.
    if (header.is_hdr) {
        if (options.want_f32)
            format = Texture_Format::RGBA32_Float;
        else if (options.allow_f16)
            format = Texture_Format::RGBA16_Float;
    }
    if (format == Texture_Format::Undefined) format = Texture_Format::RGBA8_Srgb;
    const bool float_decode = format == Texture_Format::RGBA32_Float || format == Texture_Format::RGBA16_Float;
    if (!_judge_probed_source(probe, bytes, float_decode, &report)) return 2;

    rhi::Texture_Desc desc;
    desc.width = (uint32_t)header.width;
    desc.height = (uint32_t)header.height;
    desc.depth = 1;
    desc.mip_levels = 1;
    desc.format = format;
    desc.usage = options.usage ? options.usage : 1;
    desc.memory = rhi::Heap_Kind::Gpu_Only;
    const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(device, desc);
    // Set ahead of the device calls so that the returns for a refused description or texture need
    // not set it; the heap failures overwrite it, and so does the decode.
    report.status = Gpu_Texture_Status::Device_Refused;
    if (info.error != 0) return info.error;

    // The device's memory is the process's: a heap that cannot be made is
    // memory that cannot be had.
    rhi::Texture_Heap heap;
    // The texture is placed at offset 0, so the heap only needs the texture's own size, raised to
    // the minimum.
    if (rhi::create_texture_heap(device, info.size > MIN_HEAP_BYTES ? info.size : MIN_HEAP_BYTES, true, &heap)) {
        report.status = Gpu_Texture_Status::Out_Of_Memory;
        return 1;
    }
    rhi::_Texture texture;
    if (rhi::create_placed_texture(device, &heap, 0, &desc, &texture) != 0) {
        rhi::destroy_texture_heap(&heap);
        return 1;
    }
    const uint64_t bpp = _gpu_texture_bytes_per_pixel(format);
    const uint64_t pixel_bytes = (uint64_t)desc.width * desc.height * bpp;
    rhi::Gpu_Heap staging;
    if (rhi::create_gpu_heap(device,
                             common::align_up(pixel_bytes > MIN_HEAP_BYTES ? pixel_bytes : MIN_HEAP_BYTES,
                                              STAGING_SIZE_GRANULE),
                             rhi::Heap_Kind::Upload, &staging)) {
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);
        report.status = Gpu_Texture_Status::Out_Of_Memory;
        return 1;
    }
    // The decode fills staging with white on failure, but here that is thrown away: the objects
    // are released and the status set by the decode stays in the report.
    if (!_decode_memory_into_gpu_bytes(bytes, rhi::gpu_heap_cpu_range(staging).bytes, pixel_bytes, header.width,
                                       header.height, format, &report)) {
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);
        rhi::destroy_gpu_heap(&staging);
        return 2;
    }
    rhi::Texture_Copy_Region region;
    region.source_offset = 0;
    region.bytes_per_row = (uint32_t)(bpp * desc.width);
    region.width = desc.width;
    region.height = desc.height;
    region.depth = 1;
    region.texture = &texture;
    // The region points at the local `texture`, which is sound because the submission waits before
    // it returns; the record is copied to the caller afterwards.
    if (_submit_gpu_texture_blit_regions(device, queue, heap, staging, &region, 1) != 0) {
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);
        rhi::destroy_gpu_heap(&staging);
        report.status = Gpu_Texture_Status::Device_Refused;
        return 1;
    }
    rhi::destroy_gpu_heap(&staging);
    *out_texture = texture;
    *out_heap = heap;
    return 0;
}

uint32_t load_gpu_texture_from_file_blit(rhi::Device* device, rhi::Queue* queue, std::string_view path,
                                         const Gpu_Texture_Options& options, rhi::_Texture* out_texture,
                                         rhi::Texture_Heap* out_heap) {
    _check_device_and_queue(device, queue);
    *out_texture = rhi::_Texture{};
    *out_heap = rhi::Texture_Heap{};
    // Keeps the file's bytes alive through the call to the memory loader at the end, which decodes
    // from them.
    common::Temp_Scope scope;
    const uint64_t failures_before = common::allocation_failures();
    Resolved_Path resolved = _resolve_image_file_path(path, true);
    File_Read_Result file = _read_file_non_zeroed(resolved.ok ? resolved.path : path, scope.allocator());
    if (!file.ok || file.bytes.empty()) {
        if (options.report_out) {
            *options.report_out = Gpu_Texture_Report{};
            options.report_out->file = file.check;
            // Why the read failed: lack of memory first, then an empty file, which exists but
            // holds nothing to read, and otherwise not found. The details of the file check go
            // into the report too.
            options.report_out->status = common::allocation_failures() != failures_before
                                             ? Gpu_Texture_Status::Out_Of_Memory
                                         : file.check.problem == common::File_Problem::Empty
                                             ? Gpu_Texture_Status::Unreadable
                                             : Gpu_Texture_Status::Not_Found;
        }
        return 2;
    }
    return load_gpu_texture_from_memory_blit(device, queue, file.bytes, options, out_texture, out_heap);
}

// ---------------------------------------------------------------------------
// Half conversion

uint16_t _float_to_half(float f) {
    // Converts by integer work on the float's bits, rounding to nearest with ties to even. The
    // sign is set aside first, so the comparisons below see the magnitude, whose bit patterns sort
    // in the same order as the values.
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
    x &= 0x7FFFFFFFu;
    if (x >= 0x7F800000u) {  // infinity or NaN
        if (x == 0x7F800000u) return sign | 0x7C00;
        // Sets the quiet bit and keeps the top payload bits. Without that bit, a NaN whose payload
        // lies only in the low 13 bits would turn into infinity.
        return sign | 0x7E00 | (uint16_t)((x >> 13) & 0x3FF);
    }
    if (x >= 0x477FF000u) return sign | 0x7C00;  // 65520 and above round to infinity
    if (x < 0x38800000u) {                        // below 2^-14: subnormal half or zero
        if (x < 0x33000000u) return sign;          // below 2^-25: zero (2^-25 itself ties to even zero)
        const uint32_t e = x >> 23;
        const uint32_t m = (x & 0x7FFFFFu) | 0x800000u;
        // Moves the 24-bit mantissa so that one unit is 2^-24, the smallest half. For 2^-24 itself
        // e is 103, the shift is 23 and 0x800000 >> 23 gives 1, the half 0x0001.
        const uint32_t shift = 126 - e;  // 14 to 24
        uint32_t q = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // Rounds up above the midpoint, or at it when `q` is odd. A value just below 2^-14 goes
        // from 0x3FF to 0x400, which is the bit pattern of the smallest normal half, so the carry
        // needs no special case.
        if (rest > half || (rest == half && (q & 1))) q++;
        return sign | (uint16_t)q;
    }
    // Changes the exponent bias from 127 to 15 by subtracting 112 << 23, then drops 13 mantissa
    // bits. For 1.0, 0x3F800000 becomes 0x07800000, and shifted that is 0x3C00.
    uint32_t q = (x - 0x38000000u) >> 13;
    const uint32_t rest = x & 0x1FFFu;
    // A carry out of the mantissa raises the exponent, as it should: the float just below 2.0
    // gives 0x3FFF and rounds to 0x4000, which is 2.0. It cannot reach infinity here, since 65520
    // and above were handled earlier.
    if (rest > 0x1000u || (rest == 0x1000u && (q & 1))) q++;
    return sign | (uint16_t)q;
}

// `count` is in samples, not pixels, so an RGBA image passes four times its pixel count. It also
// finishes the tail of the vector version.
void _convert_f32_to_f16_scalar(const float* src, uint16_t* dst, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) dst[i] = _float_to_half(src[i]);
}

#if defined(__x86_64__)
// The attribute lets this one function use AVX and F16C instructions while the rest of the file is
// built for the baseline, so it may be called only after the CPU check in `_convert_f32_to_f16`.
__attribute__((target("avx,f16c"))) static void _convert_f32_to_f16_f16c(const float* src, uint16_t* dst,
                                                                         uint64_t count) {
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(src + i);
        // Unaligned loads and stores, so neither buffer needs special alignment. The rounding mode
        // is given explicitly and matches the scalar code, so a value converts the same whether it
        // falls in a block of eight or in the tail.
        _mm_storeu_si128((__m128i*)(dst + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    // Converts the 0 to 7 samples left over: for a count of 20 the loop stops at i = 16 and 4 go
    // through here.
    _convert_f32_to_f16_scalar(src + i, dst + i, count - i);
}
#endif

void _convert_f32_to_f16(const float* src, uint16_t* dst, uint64_t count) {
#if defined(__x86_64__)
    // Checked at run time, so the same program also works on x86-64 processors without F16C; other
    // architectures compile only the scalar path.
    if (common::cpu_features().f16c) {
        _convert_f32_to_f16_f16c(src, dst, count);
        return;
    }
#endif
    _convert_f32_to_f16_scalar(src, dst, count);
}

}  // namespace image
