// Fuzzes gprim extraction: the input is one text layer, composed as a stage;
// every gprim is then asked for its visibility, purpose and material binding
// and extracted (with and without the UDIM split, placed by a mirroring
// transform the second time) and finished. Whatever the counts, indices,
// primvars and subsets say, extraction must keep every index below the vertex
// count, without crash, sanitizer report or runaway allocation.

#include <cstdint>
#include <cstdlib>
#include <memory_resource>

#include "ir_scene/cpu/usd/schema_binding.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "logging/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        logging::Log_Config config;
        config.min_level = logging::Level::Error;  // bad meshes warn; the fuzzer needs no output
        logging::set_config_for_tests(config);
        return true;
    }();
    (void)quiet;
    usd::Usd_Stage stage;
    if (!usd::usd_stage_init(&stage, std::pmr::new_delete_resource())) return 0;
    auto [root, ok] = usd::layer_registry_register_from_bytes(&stage.registry, "/fuzz/a.usda", usd::Byte_Slice(data, size));
    if (ok) {
        usd::usd_stage_populate_from_layer(&stage, root);
        usd::Matrix4f mirror = usd::MATRIX4F_IDENTITY;
        mirror.m[0][0] = -2.0f;
        mirror.m[3][1] = 1.0f;
        std::pmr::memory_resource* mem = std::pmr::new_delete_resource();
        for (size_t i = 0; i < stage.prims.size(); ++i) {
            const usd::Path_Id prim = stage.prims[i].path;
            usd::usd_compute_visibility(&stage, prim);
            usd::usd_compute_purpose(&stage, prim);
            usd::usd_resolve_material_binding(&stage, prim);
            if (!usd::usd_is_gprim_type(usd::token_to_string(stage.token_pool, stage.prims[i].type_name))) continue;
            usd::Usd_Extracted_Mesh mesh;
            usd::usd_extracted_mesh_init(&mesh, "fuzz", mem);
            usd::usd_append_mesh_prim_to_extracted(&stage, prim, &mesh, &usd::MATRIX4F_IDENTITY, 0, false, mem);
            usd::usd_append_mesh_prim_to_extracted(&stage, prim, &mesh, &mirror, 0, true, mem);
            for (uint32_t index : mesh.indices)
                if (index >= mesh.positions.size()) std::abort();
            for (const gpu_scene::ColorAttribute& c : mesh.color_attributes)
                if (c.colors.size() != mesh.positions.size()) std::abort();
            if (!mesh.indices.empty()) usd::usd_finalize_extracted_mesh(&mesh);
            usd::usd_extracted_mesh_destroy(&mesh, mem);
        }
    }
    usd::usd_stage_destroy(&stage);
    return 0;
}
