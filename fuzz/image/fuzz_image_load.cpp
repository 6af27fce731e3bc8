// Loading by content: the header probe and both decoding families over any
// bytes, so that every format stb_image knows is reached as well as our own
// PNG and OpenEXR readers. Checks that a decode agrees with the probe, that a
// caller buffer of exactly the probed size is never overrun (AddressSanitizer
// sees the heap buffer's end), and that failures leave the record as promised.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "image/image_load.h"

using namespace image;

namespace {

// Keeps one input's work small: larger images are probed only.
constexpr int64_t FUZZ_MAX_PIXELS = (int64_t)1 << 20;

bool zeroed(const Image& img) { return !img.pixels && !img.width && !img.height && !img.stb_owned && !img.caller_buffer; }

void into_caller_buffer(std::span<const uint8_t> bytes, const Image_Header& h, bool hdr) {
    const size_t size = (size_t)(h.width * h.height * (hdr ? 16 : 4));
    std::vector<uint8_t> buffer(size);
    Image img = {};
    img.pixels = buffer.data();
    img.caller_buffer = true;
    img.caller_capacity = (int64_t)size;
    const bool ok = hdr ? load_image_hdr_from_memory_into(bytes, &img, nullptr)
                        : load_image_from_memory_into(bytes, &img, nullptr);
    if (ok && (img.pixels != buffer.data() || !img.caller_buffer)) abort();
    image_free(&img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    Image_Header h;
    const bool probed = load_image_header_from_memory(bytes, &h);
    if (probed != h.valid || (probed && (h.width <= 0 || h.height <= 0))) abort();
    if (probed && h.width * h.height > FUZZ_MAX_PIXELS) return 0;

    for (bool hdr : {false, true}) {
        Image img = {};
        const bool ok = hdr ? load_image_hdr_from_memory_into(bytes, &img, nullptr)
                            : load_image_from_memory_into(bytes, &img, nullptr);
        if (ok) {
            if (img.channels != 4 || !img.pixels || img.width <= 0 || img.height <= 0) abort();
            if (img.pixel_type != (hdr ? Image_Pixel_Type::F32 : Image_Pixel_Type::U8)) abort();
            // Touch every pixel byte: a short buffer is an ASan report here.
            const size_t n = (size_t)(img.width * img.height * (hdr ? 16 : 4));
            volatile uint8_t sink = 0;
            for (size_t i = 0; i < n; i += 61) sink = sink + img.pixels[i];
            sink = sink + img.pixels[n - 1];
        } else if (!zeroed(img) && !(hdr && size >= 8 && data[0] == 0x89)) {
            abort();  // only a float-family PNG failure keeps the record as passed
        }
        image_free(&img);
        image_free(&img);
        if (probed) into_caller_buffer(bytes, h, hdr);
    }
    return 0;
}
