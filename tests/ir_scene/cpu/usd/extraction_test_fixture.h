#pragma once
// Shared fixture of the mesh extraction tests: a stage written by the test,
// one extracted mesh, transforms, and the invariants every extraction keeps.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/schema_geom.h"
#include "stage_test_fixture.h"

namespace usd_test {

inline usd::Matrix4f scale_translate(float sx, float sy, float sz, float tx = 0, float ty = 0, float tz = 0) {
    usd::Matrix4f m = usd::MATRIX4F_IDENTITY;
    m.m[0][0] = sx;
    m.m[1][1] = sy;
    m.m[2][2] = sz;
    m.m[3][0] = tx;
    m.m[3][1] = ty;
    m.m[3][2] = tz;
    return m;
}

// The invariants of an extracted mesh after any sequence of appends: parallel
// vertex arrays, every index below the vertex count, whole triangles,
// submeshes tiling the index list, and a colour attribute (if any) one colour
// per vertex. Failures name `what`.
inline void expect_mesh_invariants(const usd::Usd_Extracted_Mesh& m, const std::string& what) {
    const size_t v = m.positions.size();
    EXPECT_EQ(m.normals.size(), v) << what;
    EXPECT_EQ(m.uvs.size(), v) << what;
    EXPECT_EQ(m.indices.size() % 3, 0u) << what;
    size_t bad = 0;
    for (uint32_t i : m.indices) bad += i >= v;
    EXPECT_EQ(bad, 0u) << what << ": indices at or beyond the vertex count " << v;
    EXPECT_EQ(m.submesh_materials.size(), m.submeshes.size()) << what;
    EXPECT_EQ(m.submesh_udim_tiles.size(), m.submeshes.size()) << what;
    uint64_t next = 0;
    for (const gpu_scene::SubMesh& s : m.submeshes) {
        EXPECT_EQ(s.indices_start, next) << what;
        EXPECT_GT(s.indices_count, 0u) << what;
        next = uint64_t(s.indices_start) + s.indices_count;
    }
    EXPECT_EQ(next, m.indices.size()) << what;
    EXPECT_LE(m.color_attributes.size(), 1u) << what;
    for (const gpu_scene::ColorAttribute& c : m.color_attributes) {
        EXPECT_EQ(c.name, "displayColor") << what;
        EXPECT_EQ(c.colors.size(), v) << what;
    }
}

struct Extraction_Fixture : Stage_Fixture {
    usd::Usd_Extracted_Mesh mesh;
    std::pmr::memory_resource* allocator = std::pmr::get_default_resource();

    void TearDown() override {
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
        Stage_Fixture::TearDown();
    }

    // Opens `body` as a stage (once per call; the previous stage is released).
    void stage_from(const std::string& body) {
        usd::usd_stage_destroy(&stage);
        write("s.usda", body);
        ASSERT_TRUE(open("s.usda"));
    }

    // A fresh mesh with the given gprims appended; the result of the last append.
    bool extract(std::vector<std::string> prims, const usd::Matrix4f& transform = usd::MATRIX4F_IDENTITY,
                 bool udim_split = false, usd::Path_Id default_material = 0) {
        usd::usd_extracted_mesh_init(&mesh, "proto", allocator);
        bool result = false;
        for (const std::string& p : prims)
            result = usd::usd_append_mesh_prim_to_extracted(&stage, path(p), &mesh, &transform, default_material,
                                                            udim_split, allocator);
        expect_mesh_invariants(mesh, prims.empty() ? "" : prims.back());
        return result;
    }
    std::vector<uint32_t> indices() const { return {mesh.indices.begin(), mesh.indices.end()}; }
};

}  // namespace usd_test
