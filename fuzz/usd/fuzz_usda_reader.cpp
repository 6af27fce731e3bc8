// Fuzzes the whole text-layer reader: the input is read as a text layer and,
// when it reads, every field value is decoded and the layer dumped. Failures
// must be recorded errors with no specs published; no crash, hang or runaway
// allocation.

#include <cstdint>
#include <string>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usda_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return 0;
    usd::Usda_Read_Error error;
    if (usd::usda_read_layer_from_bytes_with_error(&layer, usd::Byte_Slice(data, size), "fuzz.usda", &error)) {
        std::string out;
        usd::sdf_layer_dump_text(&layer, out, 8);
    } else if (layer.specs.count != 0 || error.message == nullptr || error.message[0] == 0) {
        __builtin_trap();  // a failure must publish nothing and say why
    }
    usd::sdf_layer_destroy(&layer);
    return 0;
}
