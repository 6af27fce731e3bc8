// Fuzz target for the OpenEXR reader.
//
// Every input is probed, then decoded to float into a fresh buffer, to float
// into a caller buffer of exactly the probed size, and to 8-bit; the two float
// decodes must agree bit for bit, and the probe must agree with the decode.
// Images above 4 Mi pixels are skipped so that the run stays within the
// fuzzer's memory limit (the reader itself accepts up to EXR_MAX_PIXELS).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "image/exr_internal.h"

using namespace image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Image_Header header;
    bool probed = _parse_exr_header_and_metadata(data, (int64_t)size, &header);
    int64_t pixels = 0;
    if (probed && (__builtin_mul_overflow(header.width, header.height, &pixels) || pixels > ((int64_t)1 << 22)))
        return 0;

    std::pmr::memory_resource* mr = std::pmr::get_default_resource();
    Image a = {};
    bool ok = _decode_exr_from_memory_into(data, (int64_t)size, &a, true, mr);
    if (ok && !probed) abort();  // a decodable file always probes
    if (!ok) {
        if (a.pixels || a.width || a.caller_buffer) abort();  // failures leave the record zeroed
        return 0;
    }
    if (a.width != header.width || a.height != header.height || a.channels != 4) abort();

    const size_t floats = (size_t)(a.width * a.height * 4);
    std::vector<float> buffer(floats);
    Image b = {};
    b.pixels = (uint8_t*)buffer.data();
    b.caller_capacity = (int64_t)(floats * sizeof(float));
    b.caller_buffer = true;
    if (!_decode_exr_from_memory_into(data, (int64_t)size, &b, true, mr)) abort();
    if (!b.caller_buffer || b.pixels != (uint8_t*)buffer.data()) abort();
    if (std::memcmp(a.pixels, buffer.data(), floats * 4) != 0) abort();
    mr->deallocate(a.pixels, floats * 4, alignof(std::max_align_t));

    Image c = {};
    if (!_decode_exr_from_memory_into(data, (int64_t)size, &c, false, mr)) abort();
    mr->deallocate(c.pixels, floats, alignof(std::max_align_t));
    return 0;
}
