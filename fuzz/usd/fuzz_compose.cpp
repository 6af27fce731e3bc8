// Fuzzes stage composition: the input is split at NUL bytes into up to four
// text layers, registered from bytes as /fuzz/a.usda, /fuzz/b.usda, ... (no
// such files exist, so only these layers can be found), and a stage is
// composed from the first one. Every arc kind, relocation, sublayer and
// variant the text can name is followed; composition must finish with its
// errors recorded, without crash, hang, stack overflow or runaway allocation.

#include <cstdint>
#include <memory_resource>
#include <string>

#include "ir_scene/cpu/usd/usd_stage.h"

namespace {

constexpr int MAX_LAYERS = 4;
constexpr const char* NAMES[MAX_LAYERS] = {"/fuzz/a.usda", "/fuzz/b.usda", "/fuzz/c.usda", "/fuzz/d.usda"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usd::Usd_Stage stage;
    if (!usd::usd_stage_init(&stage, std::pmr::new_delete_resource())) return 0;

    usd::Sdf_Layer* root = nullptr;
    size_t start = 0;
    for (int k = 0; k < MAX_LAYERS && start <= size; ++k) {
        size_t end = start;
        while (end < size && data[end] != 0) ++end;
        if (k == MAX_LAYERS - 1) end = size;
        auto [layer, ok] = usd::layer_registry_register_from_bytes(&stage.registry, NAMES[k],
                                                                   usd::Byte_Slice(data + start, end - start));
        if (k == 0) root = ok ? layer : nullptr;
        if (k == 0 && root == nullptr) break;
        start = end + 1;
    }
    if (root != nullptr) {
        usd::usd_stage_populate_from_layer(&stage, root);
        // Read what composed: every prim's subtree walk and its connections.
        for (const usd::Usd_Prim_Record& prim : stage.prims)
            for (usd::Token_Id name : prim.property_names) usd::usd_resolve_connections_by_id(&stage, prim.path, name);
        usd::usd_collect_subtree_prim_ids(&stage, usd::PATH_ABSOLUTE_ROOT, stage.allocator);
    }
    usd::usd_stage_destroy(&stage);
    return 0;
}
