// Fuzzes MaterialX documents read as layers: the input is read with the
// MaterialX-as-layer reader under a nameless identifier (so no include is read
// from disk), and when it reads, the layer is dumped and its dependencies
// collected. No crash, hang or runaway allocation.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/sdf_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return 0;
    if (usd::mtlx_read_layer_from_bytes(&layer, usd::Byte_Slice(data, size), "")) {
        std::string out;
        usd::sdf_layer_dump_text(&layer, out, 8);
        std::pmr::monotonic_buffer_resource scratch;
        std::pmr::vector<std::string_view> deps(&scratch);
        usd::mtlx_collect_layer_deps(&layer, &deps, &scratch);
    }
    usd::sdf_layer_destroy(&layer);
    return 0;
}
