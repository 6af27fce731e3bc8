// Procedural gprims: every solid is closed and outward-facing with area and
// volume within 1% of the true shape; attributes, defaults, axes and
// transforms.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <tuple>

#include "extraction_test_fixture.h"
#include "ir_scene/cpu/usd/schema_geom.h"

namespace {

using usd_test::Extraction_Fixture;
using usd_test::scale_translate;
using Procedural_Shapes = Extraction_Fixture;
constexpr double PI = std::numbers::pi;

struct Solid_Measure {
    double area = 0;
    double volume = 0;        // signed: positive when the triangles face outward
    size_t open_edges = 0;    // directed edges whose reverse is not used exactly once
    size_t degenerate = 0;    // triangles with two corners at one position
    std::array<float, 3> min{1e30f, 1e30f, 1e30f}, max{-1e30f, -1e30f, -1e30f};
};

// Measures the triangles; corners are matched by position (rounded to 1e-4),
// so seams where UVs or normals split a vertex still count as closed.
Solid_Measure measure(const usd::Usd_Extracted_Mesh& m) {
    Solid_Measure out;
    std::map<std::tuple<long, long, long>, int> ids;
    auto id = [&](uint32_t v) {
        const auto& p = m.positions[v];
        auto key = std::make_tuple(std::lround(p[0] * 1e4), std::lround(p[1] * 1e4), std::lround(p[2] * 1e4));
        return ids.emplace(key, int(ids.size())).first->second;
    };
    std::map<std::pair<int, int>, int> directed;
    for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        const auto& a = m.positions[m.indices[i]];
        const auto& b = m.positions[m.indices[i + 1]];
        const auto& c = m.positions[m.indices[i + 2]];
        double e1[3], e2[3];
        for (int k = 0; k < 3; ++k) e1[k] = b[k] - a[k], e2[k] = c[k] - a[k];
        double x[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        out.area += 0.5 * std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        out.volume += (a[0] * x[0] + a[1] * x[1] + a[2] * x[2]) / 6.0;
        int ia = id(m.indices[i]), ib = id(m.indices[i + 1]), ic = id(m.indices[i + 2]);
        if (ia == ib || ib == ic || ia == ic) ++out.degenerate;
        ++directed[{ia, ib}], ++directed[{ib, ic}], ++directed[{ic, ia}];
    }
    for (const auto& [edge, count] : directed) {
        auto reverse = directed.find({edge.second, edge.first});
        if (count != 1 || reverse == directed.end() || reverse->second != 1) ++out.open_edges;
    }
    for (const auto& p : m.positions)
        for (int k = 0; k < 3; ++k) out.min[k] = std::min(out.min[k], p[k]), out.max[k] = std::max(out.max[k], p[k]);
    return out;
}

constexpr const char* SHAPES = R"(
def Cube "Cube" {}
def Cube "Cube3" { double size = 3 }
def Cube "CubeZero" { double size = 0 }
def Sphere "Sphere" {}
def Sphere "Sphere2" { double radius = 2 }
def Sphere "SphereZero" { double radius = 0 }
def Cylinder "Cylinder" {}
def Cylinder "CylinderX" { uniform token axis = "X" double radius = 0.5 double height = 4 }
def Cylinder_1 "Frustum" { double radiusTop = 0.5 double radiusBottom = 1 double height = 1 }
def Cylinder "CylinderZero" { double radius = 0 }
def Cone "Cone" {}
def Cone "ConeY" { uniform token axis = "Y" double radius = 0 double height = 3 }
def Capsule "Capsule" {}
def Capsule_1 "CapsuleY" { uniform token axis = "y" double radius = 1 double height = 2 }
def Capsule "Ball" { double radius = 1 double height = 0 }
def Sphere "LeftSphere" { uniform token orientation = "leftHanded" }
)";

// Closed, outward, and within 1% of the true area and volume, with the extent
// the shape's attributes give.
TEST_F(Procedural_Shapes, ClosedOutwardSolids) {
    stage_from(SHAPES);
    const double capsule_v = PI * 0.25 * 1 + 4.0 / 3 * PI * 0.125;
    struct Case {
        const char* prim;
        double area, volume;
        std::array<float, 3> extent;  // max corner of the bounds (they are symmetric)
    } cases[] = {
        {"/Cube", 24, 8, {1, 1, 1}},
        {"/Cube3", 54, 27, {1.5f, 1.5f, 1.5f}},
        {"/CubeZero", 24, 8, {1, 1, 1}},
        {"/Sphere", 4 * PI, 4.0 / 3 * PI, {1, 1, 1}},
        {"/Sphere2", 16 * PI, 32.0 / 3 * PI, {2, 2, 2}},
        {"/SphereZero", 4 * PI, 4.0 / 3 * PI, {1, 1, 1}},
        {"/Cylinder", 6 * PI, 2 * PI, {1, 1, 1}},
        {"/CylinderX", 2 * PI * 0.5 * 4 + 2 * PI * 0.25, PI * 0.25 * 4, {2, 0.5f, 0.5f}},
        {"/Frustum", PI * 1.5 * std::sqrt(1.25) + PI * 1.25, PI / 3 * (1 + 0.5 + 0.25), {1, 1, 0.5f}},
        {"/Cone", PI * (1 + std::sqrt(5.0)), 2 * PI / 3, {1, 1, 1}},
        {"/ConeY", PI * (1 + std::sqrt(10.0)), PI, {1, 1.5f, 1}},
        {"/Capsule", 2 * PI, capsule_v, {0.5f, 0.5f, 1}},
        {"/CapsuleY", 2 * PI * 2 + 4 * PI, PI * 2 + 4.0 / 3 * PI, {1, 2, 1}},
        {"/Ball", 4 * PI, 4.0 / 3 * PI, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim})) << c.prim;
        ASSERT_EQ(mesh.submeshes.size(), 1u);
        Solid_Measure m = measure(mesh);
        EXPECT_EQ(m.open_edges, 0u) << c.prim;
        EXPECT_EQ(m.degenerate, 0u) << c.prim;
        EXPECT_NEAR(m.area, c.area, 0.01 * c.area) << c.prim;
        EXPECT_NEAR(m.volume, c.volume, 0.01 * c.volume) << c.prim;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(m.max[k], c.extent[k], 1e-5f) << c.prim << " axis " << k;
            EXPECT_NEAR(m.min[k], -c.extent[k], 1e-5f) << c.prim << " axis " << k;
        }
        // Shading normals agree with the outward side.
        usd::usd_finalize_extracted_mesh(&mesh);
        for (size_t i = 0; i < mesh.indices.size(); i += 3) {
            const auto& a = mesh.positions[mesh.indices[i]];
            const auto& n = mesh.normals[mesh.indices[i]];
            float centre_dot = 0;
            for (int k = 0; k < 3; ++k) centre_dot += a[k] * n[k];
            ASSERT_GT(centre_dot, 0.0f) << c.prim << " triangle " << i / 3;
        }
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// "leftHanded" turns a shape inside out, a mirroring transform alone does not
// (its winding is flipped back), and both together do.
TEST_F(Procedural_Shapes, OrientationAndMirroring) {
    stage_from(SHAPES);
    struct Case {
        const char* prim;
        usd::Matrix4f transform;
        double volume_sign;
    } cases[] = {
        {"/Sphere", usd::MATRIX4F_IDENTITY, 1},
        {"/LeftSphere", usd::MATRIX4F_IDENTITY, -1},
        {"/Cube", scale_translate(-1, 1, 1), 1},
        {"/Capsule", scale_translate(1, -2, 1, 3, 0, 0), 1},
        {"/LeftSphere", scale_translate(1, 1, -1), -1},
        {"/Cylinder", scale_translate(2, 0.5f, 3), 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim}, c.transform)) << c.prim;
        Solid_Measure m = measure(mesh);
        EXPECT_EQ(m.open_edges, 0u) << c.prim;
        EXPECT_GT(m.volume * c.volume_sign, 0.0) << c.prim;
        for (const auto& n : mesh.normals) EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-4f) << c.prim;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Planes: one quad by axis facing its normal; width and length halve; any
// axis text but X and Y (either case) is Z.
TEST_F(Procedural_Shapes, PlanesByAxis) {
    stage_from(R"(
def Plane "Default" {}
def Plane "X" { uniform token axis = "X" double width = 4 double length = 6 }
def Plane "y" { uniform token axis = "y" }
def Plane "XY" { uniform token axis = "XY" }
)");
    struct Case {
        const char* prim;
        std::array<float, 3> normal;
        double area;
    } cases[] = {{"/Default", {0, 0, 1}, 4}, {"/X", {1, 0, 0}, 24}, {"/y", {0, 1, 0}, 4}, {"/XY", {0, 0, 1}, 4}};
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim})) << c.prim;
        ASSERT_EQ(mesh.indices.size(), 6u);
        EXPECT_NEAR(measure(mesh).area, c.area, 1e-4) << c.prim;
        for (size_t i = 0; i < 6; i += 3) {
            const auto& a = mesh.positions[mesh.indices[i]];
            const auto& b = mesh.positions[mesh.indices[i + 1]];
            const auto& d = mesh.positions[mesh.indices[i + 2]];
            float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
            std::array<float, 3> g = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                      e1[0] * e2[1] - e1[1] * e2[0]};
            EXPECT_GT(g[0] * c.normal[0] + g[1] * c.normal[1] + g[2] * c.normal[2], 0.0f) << c.prim;
        }
        for (const auto& n : mesh.normals) EXPECT_EQ(n, c.normal) << c.prim;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// A cylinder whose radius is authored as 0 has no surface: nothing is appended.
TEST_F(Procedural_Shapes, ZeroRadiusCylinderAppendsNothing) {
    stage_from(SHAPES);
    EXPECT_FALSE(extract({"/CylinderZero"}));
    EXPECT_TRUE(mesh.indices.empty());
    EXPECT_TRUE(mesh.submeshes.empty());
}

}  // namespace
