// The material compiler over graphs built from arbitrary bytes: emission
// never crashes, always writes the function, gives equal text for an equal
// graph and never lets scene text into the generated code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "random_graph.h"
#include "renderer/material_ir/msl_emit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    nodes::Node_Graph graph = mir_random::random_graph(bytes, size == 0 || (data[0] & 0x80) == 0);
    const std::pmr::string text = material_ir::emit_msl_material(&graph, 7, nullptr, nullptr, {});
    if (!mir_random::text_is_clean(text)) std::abort();
    if (text.find("[[visible]] void evaluate_material_7(\n") == std::pmr::string::npos) std::abort();
    if (text.find("payload.lobes[idx].type = ") == std::pmr::string::npos) std::abort();
    if (material_ir::emit_msl_material(&graph, 7, nullptr, nullptr, {}) != text) std::abort();
    return 0;
}
