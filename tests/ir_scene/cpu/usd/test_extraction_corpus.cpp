// Extraction of every gprim of the corpus's geometry test files: each gprim
// extracts on its own with every index below its vertex count, and the files
// give the gprim and triangle counts that counting their faces by hand gives.

#include <gtest/gtest.h>

#include <string>

#include "extraction_test_fixture.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "support/corpus.h"

namespace {

using usd_test::Extraction_Fixture;
using Extraction_Corpus = Extraction_Fixture;

std::string assets_dir() { return lmk_test::corpus_path("usd/test_assets/"); }

// Triangles of the intrinsic shapes at their default tessellation (48
// segments around, 24 rings from pole to pole): bands of 96 triangles less
// the 48 that would collapse onto each pole or apex.
constexpr uint64_t CUBE = 12, SPHERE = 24 * 96 - 2 * 48, CYLINDER = 96 + 2 * 48, CONE = 48 + 48,
                   CAPSULE = 25 * 96 - 2 * 48;

TEST_F(Extraction_Corpus, EveryGprimExtractsWithinBounds) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        uint64_t gprims;     // gprims that extract
        uint64_t triangles;  // sum over faces of (corners - 2)
    } cases[] = {
        {"TextureCoordinateTest/TextureCoordinateTest.usda", 5, 10},
        {"TextureCoordinateTest/TextureCoordinateTestMaterialX.usda", 5, 10},
        {"NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usda", 3, 36},
        {"NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usdz", 3, 36},
        {"schemaTests/usdGeom/extent/inverse_extent.usda", 1, 12},
        {"schemaTests/usdGeom/extent/no_extent.usda", 1, 12},
        {"schemaTests/usdGeom/extent/regular_extent.usda", 1, 12},
        {"schemaTests/usdGeom/extent/scaled_extent.usda", 2, 24},
        {"schemaTests/usdGeom/extent/zero_extent.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/5_face/5_face.usda", 1, 13},
        {"schemaTests/usdGeom/meshes/doubleSided/doubleSided_quad.usda", 2, 4},
        {"schemaTests/usdGeom/meshes/empty_mesh/empty.usda", 0, 0},
        {"schemaTests/usdGeom/meshes/mixed_faceVertexCounts/mixed.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/normals_types/normalsTypes.usda", 17, 204},
        // 16 meshes; only the 8 whose "points" are arrays of three f32 or f64 extract.
        {"schemaTests/usdGeom/meshes/points_types/pointsTypes.usda", 8, 96},
        {"schemaTests/usdGeom/meshes/quad_mesh/quads.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/singleSided/singleSided.usda", 2, 4},
        {"schemaTests/usdGeom/meshes/subdiv_bilinear/subdiv_bilinear.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/subdiv_catmullClark/subdiv_catmullClark.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/subdiv_loop_quads/subdiv_loop_quads.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/subdiv_loop_triangles/subdiv_loop_triangles.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/subdiv_none/subdiv_none.usda", 1, 12},
        {"schemaTests/usdGeom/meshes/triangled_mesh/triangles.usda", 1, 12},
        {"schemaTests/usdGeom/primitives/all_primitives.usda", 5, CAPSULE + CONE + CUBE + CYLINDER + SPHERE},
        {"schemaTests/usdGeom/primitives/capsule.usda", 1, CAPSULE},
        {"schemaTests/usdGeom/primitives/cone.usda", 1, CONE},
        {"schemaTests/usdGeom/primitives/cube.usda", 1, CUBE},
        {"schemaTests/usdGeom/primitives/cylinder.usda", 1, CYLINDER},
        {"schemaTests/usdGeom/primitives/sphere.usda", 1, SPHERE},
        // The transform files also reference _common/axis.usda: three more cubes.
        {"schemaTests/usdGeom/transforms/complex_transform.usda", 1 + 3, 12 + 3 * CUBE},
        {"schemaTests/usdGeom/transforms/matrix_transform.usda", 1 + 3, 12 + 3 * CUBE},
        {"schemaTests/usdGeom/transforms/scopes_and_xforms_nested.usda", 2 + 3, 5 * CUBE},
        {"schemaTests/usdGeom/transforms/simple_transform.usda", 1 + 3, 12 + 3 * CUBE},
        {"schemaTests/usdGeom/transforms/weird_matrix_transform.usda", 1 + 3, 12 + 3 * CUBE},
        {"schemaTests/usdGeom/transforms/xforms_nested.usda", 1 + 3, 4 * CUBE},
    };
    for (const Case& c : cases) {
        usd::usd_stage_destroy(&stage);
        ASSERT_TRUE(usd::usd_stage_open(&stage, assets_dir() + c.file)) << c.file;
        uint64_t gprims = 0, triangles = 0;
        for (size_t i = 0; i < stage.prims.size(); ++i) {
            const usd::Usd_Prim_Record& r = stage.prims[i];
            if (!usd::usd_is_gprim_type(tok(r.type_name))) continue;
            const std::string what = std::string(c.file) + " " + text(r.path);
            usd::usd_extracted_mesh_init(&mesh, tok(r.name), allocator);
            // Placed where the stage puts it, so transforms take the full road.
            usd::Matrix4f world = usd::usd_compute_scene_world_transform_f32(&stage, r.path, nullptr);
            if (usd::usd_append_mesh_prim_to_extracted(&stage, r.path, &mesh, &world, 0, true, allocator)) {
                usd::usd_finalize_extracted_mesh(&mesh);
                usd_test::expect_mesh_invariants(mesh, what);
                EXPECT_EQ(mesh.tangents.size(), mesh.positions.size()) << what;
                for (const auto& n : mesh.normals)
                    ASSERT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-3f) << what;
                ++gprims;
                triangles += mesh.indices.size() / 3;
            }
            usd::usd_extracted_mesh_destroy(&mesh, allocator);
        }
        EXPECT_EQ(gprims, c.gprims) << c.file;
        EXPECT_EQ(triangles, c.triangles) << c.file;
    }
}

}  // namespace
