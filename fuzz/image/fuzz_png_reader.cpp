// Fuzz target for the PNG and APNG reader.
//
// Every input is probed and decoded to 8-bit and to float output. The 8-bit
// decode also runs into a caller buffer of exactly the size the probe
// promises (so any write past it is caught), and for still images through the
// general route, which must agree with the route the reader chose pixel for
// pixel.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "image/png_reader_internal.h"

using namespace image;

namespace {

// Keeps one input's work small: larger images are probed only.
constexpr int64_t FUZZ_MAX_PIXELS = (int64_t)1 << 20;

void release(Image* img) {
    if (img->pixels && !img->caller_buffer) {
        const int64_t bytes = img->width * img->height * (img->pixel_type == Image_Pixel_Type::F32 ? 16 : 4);
        std::pmr::get_default_resource()->deallocate(img->pixels, (size_t)bytes, 16);
    }
    *img = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int64_t n = (int64_t)size;
    Image_Header header;
    if (!_parse_png_header_and_metadata(data, n, &header)) return 0;
    if (header.width * header.height > FUZZ_MAX_PIXELS) return 0;

    Image chosen = {};
    const bool ok = _decode_png_from_memory_into(data, n, &chosen, false, nullptr);
    if (ok && (chosen.width != header.width || chosen.height != header.height || chosen.channels != 4))
        __builtin_trap();

    // Into a caller buffer of the promised size.
    std::vector<uint8_t> buffer((size_t)(header.width * header.height * 4));
    Image into = {};
    into.pixels = buffer.data();
    into.caller_capacity = (int64_t)buffer.size();
    into.caller_buffer = true;
    const bool ok_into = _decode_png_from_memory_into(data, n, &into, false, nullptr);
    if (ok_into != ok || (ok && std::memcmp(buffer.data(), chosen.pixels, buffer.size()) != 0)) __builtin_trap();

    // The general route gives the same pixels as the chosen one.
    if (!header.png.has_actl) {
        Image general = {};
        const bool ok_general = _decode_png_from_memory_simd_into(data, n, &general, false, nullptr, true);
        if (ok_general != ok || (ok && std::memcmp(general.pixels, chosen.pixels, buffer.size()) != 0))
            __builtin_trap();
        release(&general);
    }
    release(&chosen);

    Image hdr = {};
    if (_decode_png_from_memory_into(data, n, &hdr, true, nullptr) &&
        (hdr.width != header.width || hdr.pixel_type != Image_Pixel_Type::F32))
        __builtin_trap();
    release(&hdr);
    return 0;
}
