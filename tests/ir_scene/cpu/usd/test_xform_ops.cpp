// Transform operations: kinds from attribute names, the matrix of each
// operation and of its inverse, and the general inverse that refuses singular
// matrices.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace {

using usd::Matrix4d;
using usd::Sdf_Value;
using usd::Xform_Op_Kind;

// The fourth coordinate is not stored; `apply` supplies it as 1.
struct P3 {
    double x, y, z;
};

// p' = p M for a row vector (x, y, z, 1).
P3 apply(const Matrix4d& m, P3 p) {
    // The trailing 1 adds row 3 of the matrix in full, so a translation sits in m[3][0..2]. The
    // fourth column is not read and there is no division by w, which is right for affine matrices
    // only.
    double in[4] = {p.x, p.y, p.z, 1.0}, out[3];
    for (int c = 0; c < 3; ++c) out[c] = in[0] * m.m[0][c] + in[1] * m.m[1][c] + in[2] * m.m[2][c] + in[3] * m.m[3][c];
    return {out[0], out[1], out[2]};
}

// The tolerance is absolute and suits coordinates of a few units: a quarter turn given in radians
// can leave a residue near 6e-17 where the exact answer is 0. The checks are not fatal, so one bad
// coordinate does not hide the others.
void expect_point(const Matrix4d& m, P3 p, P3 expected, const char* what) {
    P3 r = apply(m, p);
    EXPECT_NEAR(r.x, expected.x, 1e-12) << what;
    EXPECT_NEAR(r.y, expected.y, 1e-12) << what;
    EXPECT_NEAR(r.z, expected.z, 1e-12) << what;
}

// A tolerance of 0.0 asks for equal elements. A NaN on either side fails, because its difference
// compares false with any tolerance.
void expect_matrix_near(const Matrix4d& a, const Matrix4d& b, double tolerance, const char* what) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], tolerance) << what << " [" << r << "][" << c << "]";
}

// Compares exactly, without a tolerance: it is meant for operations that must contribute nothing,
// where a product that merely rounds close to the identity would be wrong. A NaN element makes it
// return false.
bool is_identity(const Matrix4d& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m.m[r][c] != (r == c ? 1.0 : 0.0)) return false;
    return true;
}

TEST(Xform_Op_Kind, FromAttributeNames) {
    struct Case {
        const char* name;
        Xform_Op_Kind kind;
    };
    // Text after a second colon is a free suffix and does not change the kind, so
    // "translate:pivot" is still Translate. The match is case-sensitive, and a bare prefix or an
    // empty name gives Unknown rather than an error.
    const Case cases[] = {
        {"xformOp:translate", Xform_Op_Kind::Translate},
        {"xformOp:translate:pivot", Xform_Op_Kind::Translate},
        {"xformOp:scale:a:b", Xform_Op_Kind::Scale},
        {"xformOp:rotateX", Xform_Op_Kind::Rotate_X},
        {"xformOp:rotateZYX:spin", Xform_Op_Kind::Rotate_ZYX},
        {"xformOp:rotateYZX", Xform_Op_Kind::Rotate_YZX},
        {"xformOp:orient", Xform_Op_Kind::Orient},
        {"xformOp:transform", Xform_Op_Kind::Transform},
        {"xformOp:shear", Xform_Op_Kind::Unknown},
        {"xformOp:", Xform_Op_Kind::Unknown},
        {"xformOp:Translate", Xform_Op_Kind::Unknown},
        {"", Xform_Op_Kind::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(usd::usd_xform_op_kind(c.name), c.kind) << c.name;
}

TEST(Xform_Op_Matrix, SingleOperationsMapPoints) {
    // 1, 2 and 3 are exact in 16 bits, so the half row can expect the same result as the wider
    // kinds.
    auto half = [](float f) { return usd::Half{usd::crate_f32_to_f16(f)}; };
    struct Case {
        const char* what;
        Xform_Op_Kind kind;
        Sdf_Value value;
        bool inverted;
        P3 point, expected;
    };
    // The rotated points lie off the axis of rotation, so the sense of the turn shows: +90 about Z
    // takes (1, 0, 0) to (0, 1, 0), and the inverse takes it back. The inverted scale of (2, 0, 4)
    // gives 1/2, 1 and 1/4, the zero axis counting as 1 so that nothing is divided by zero.
    // Quaternions hold the real part last: (0, 0, 2, 2) normalises to (0, 0, 0.707, 0.707), a half
    // angle of 45 degrees about Z.
    const Case cases[] = {
        {"translate f64", Xform_Op_Kind::Translate, usd::sdf_value_vec3d({{1, 2, 3}}), false, {0, 0, 0}, {1, 2, 3}},
        {"translate i32", Xform_Op_Kind::Translate, usd::sdf_value_vec3i({{1, 2, 3}}), false, {1, 1, 1}, {2, 3, 4}},
        {"translate f16", Xform_Op_Kind::Translate, usd::sdf_value_vec3h({{half(1), half(2), half(3)}}), false,
         {0, 0, 0}, {1, 2, 3}},
        {"inverted translate", Xform_Op_Kind::Translate, usd::sdf_value_vec3f({{1, 2, 3}}), true, {0, 0, 0},
         {-1, -2, -3}},
        {"scale", Xform_Op_Kind::Scale, usd::sdf_value_vec3f({{2, 3, 4}}), false, {1, 1, 1}, {2, 3, 4}},
        {"inverted scale, zero axis unscaled", Xform_Op_Kind::Scale, usd::sdf_value_vec3d({{2, 0, 4}}), true,
         {1, 1, 1}, {0.5, 1, 0.25}},
        {"rotateZ 90", Xform_Op_Kind::Rotate_Z, usd::sdf_value_f64(90.0), false, {1, 0, 0}, {0, 1, 0}},
        {"rotateZ 90 as an integer", Xform_Op_Kind::Rotate_Z, usd::sdf_value_i32(90), false, {1, 0, 0}, {0, 1, 0}},
        {"rotateX 90 as f32", Xform_Op_Kind::Rotate_X, usd::sdf_value_f32(90.0f), false, {0, 1, 0}, {0, 0, 1}},
        {"rotateY 90", Xform_Op_Kind::Rotate_Y, usd::sdf_value_f64(90.0), false, {0, 0, 1}, {1, 0, 0}},
        {"inverted rotateZ 90", Xform_Op_Kind::Rotate_Z, usd::sdf_value_f64(90.0), true, {0, 1, 0}, {1, 0, 0}},
        // A unit quaternion of 90 degrees about Z written at twice its length.
        {"orient, normalised first", Xform_Op_Kind::Orient, usd::sdf_value_quatd({{0, 0, 2, 2}}), false, {1, 0, 0},
         {0, 1, 0}},
        {"inverted orient", Xform_Op_Kind::Orient, usd::sdf_value_quatf({{0, 0, 1, 1}}), true, {0, 1, 0}, {1, 0, 0}},
        {"orient (0, 0, 0, 0)", Xform_Op_Kind::Orient, usd::sdf_value_quatd({{0, 0, 0, 0}}), false, {1, 2, 3},
         {1, 2, 3}},
        // Kinds the operation does not accept contribute nothing.
        {"translate of one number", Xform_Op_Kind::Translate, usd::sdf_value_f64(5.0), false, {1, 2, 3}, {1, 2, 3}},
        {"rotateZ of a vector", Xform_Op_Kind::Rotate_Z, usd::sdf_value_vec3f({{90, 0, 0}}), false, {1, 0, 0},
         {1, 0, 0}},
        {"scale of f32[2]", Xform_Op_Kind::Scale, usd::sdf_value_vec2f({{2, 2}}), false, {1, 1, 1}, {1, 1, 1}},
        {"orient of f32[4]", Xform_Op_Kind::Orient, usd::sdf_value_vec4f({{0, 0, 1, 1}}), false, {1, 0, 0},
         {1, 0, 0}},
        {"unknown operation", Xform_Op_Kind::Unknown, usd::sdf_value_vec3d({{1, 2, 3}}), false, {1, 0, 0}, {1, 0, 0}},
    };
    // A row that expects its own point back shows only that this point is left alone; the stricter
    // `is_identity` is used for the matrix operation further down.
    for (const Case& c : cases)
        expect_point(usd::usd_xform_op_matrix(c.kind, &c.value, c.inverted), c.point, c.expected, c.what);
}

TEST(Xform_Op_Matrix, ThreeAxisRotationsAreProductsAndTheirInversesAreExact) {
    // Three different angles, one of them negative, so that a swapped axis, order or sign changes
    // the product.
    const double a = 30.0, b = -45.0, c = 70.0;
    // The vector holds the angles as x, y, z whatever the order in the kind's name: under
    // Rotate_ZYX the Z turn is still 70 degrees and comes from the third component.
    Sdf_Value angles = usd::sdf_value_vec3d({{a, b, c}});
    Sdf_Value ax = usd::sdf_value_f64(a), by = usd::sdf_value_f64(b), cz = usd::sdf_value_f64(c);
    Matrix4d rx = usd::usd_xform_op_matrix(Xform_Op_Kind::Rotate_X, &ax, false);
    Matrix4d ry = usd::usd_xform_op_matrix(Xform_Op_Kind::Rotate_Y, &by, false);
    Matrix4d rz = usd::usd_xform_op_matrix(Xform_Op_Kind::Rotate_Z, &cz, false);
    // Each order is the product of the single-axis rotations in name order,
    // every axis with its own angle.
    struct Case {
        Xform_Op_Kind kind;
        const Matrix4d *r1, *r2, *r3;
    };
    const Case cases[] = {
        {Xform_Op_Kind::Rotate_XYZ, &rx, &ry, &rz}, {Xform_Op_Kind::Rotate_XZY, &rx, &rz, &ry},
        {Xform_Op_Kind::Rotate_YXZ, &ry, &rx, &rz}, {Xform_Op_Kind::Rotate_YZX, &ry, &rz, &rx},
        {Xform_Op_Kind::Rotate_ZXY, &rz, &rx, &ry}, {Xform_Op_Kind::Rotate_ZYX, &rz, &ry, &rx},
    };
    for (const Case& k : cases) {
        Matrix4d m = usd::usd_xform_op_matrix(k.kind, &angles, false);
        // With row vectors the left factor acts first, so Rotate_XYZ turns a point about X, then
        // Y, then Z.
        Matrix4d expected = usd::matrix4d_multiply(usd::matrix4d_multiply(*k.r1, *k.r2), *k.r3);
        expect_matrix_near(m, expected, 1e-15, "product in name order");
        // 1e-15 is under five times the spacing of doubles at 1, tighter than the 1e-14 granted to
        // the general inverse in the next test.
        Matrix4d inv = usd::usd_xform_op_matrix(k.kind, &angles, true);
        expect_matrix_near(usd::matrix4d_multiply(m, inv), usd::MATRIX4D_IDENTITY, 1e-15, "inverse");
    }
}

TEST(Xform_Op_Matrix, InvertedMatricesUseTheGeneralInverseOrNothing) {
    // A general affine matrix: the inverse undoes it.
    Matrix4d m = {{{2, 0, 0, 0}, {1, 3, 0, 0}, {0, 0, 4, 0}, {5, 6, 7, 1}}};
    // The value is made from a pointer, so the matrix is kept in scope for as long as the value is
    // read.
    Sdf_Value v = usd::sdf_value_matrix4d(&m);
    // The last row of this inverse is (-1.5, -2, -1.75). For x, the product's last row then gives
    // 5 * 0.5 + 6 * (-1/6) - 1.5 = 0, so the translation is undone after the shear and the scale.
    Matrix4d inv = usd::usd_xform_op_matrix(Xform_Op_Kind::Transform, &v, true);
    expect_matrix_near(usd::matrix4d_multiply(m, inv), usd::MATRIX4D_IDENTITY, 1e-14, "m inv");
    expect_matrix_near(usd::usd_xform_op_matrix(Xform_Op_Kind::Transform, &v, false), m, 0.0, "as authored");

    // Matrices without inverse contribute the identity instead of infinities.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // In the last row 1e-200 * 1e-200 is 1e-400, below the smallest double, so a determinant
    // formed by multiplying comes to 0 although no element is 0.
    Matrix4d singular[] = {
        {{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},   // a flattened axis
        {{{1, 2, 3, 0}, {2, 4, 6, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},   // dependent rows
        {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},   // all zero
        {{{nan, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},  // not finite
        {{{inf, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
        {{{1e-200, 0, 0, 0}, {0, 1e-200, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},  // inverse overflows
    };
    for (Matrix4d& s : singular) {
        Sdf_Value sv = usd::sdf_value_matrix4d(&s);
        EXPECT_TRUE(is_identity(usd::usd_xform_op_matrix(Xform_Op_Kind::Transform, &sv, true)));
        // Both levels are checked because they report differently: `matrix4d_inverse` says so in
        // its flag, while `usd_xform_op_matrix` returns a plain matrix, and its caller cannot tell
        // a refusal from a real identity.
        EXPECT_FALSE(usd::matrix4d_inverse(s).second);
    }
    // A "transform" that holds no 4 x 4 matrix contributes nothing.
    usd::Matrix3d m3 = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
    // The scale of 2 would show in the result if the 3 x 3 values were copied into the upper
    // corner of the matrix.
    Sdf_Value v3 = usd::sdf_value_matrix3d(&m3);
    EXPECT_TRUE(is_identity(usd::usd_xform_op_matrix(Xform_Op_Kind::Transform, &v3, false)));
    Sdf_Value null_matrix = usd::sdf_value_matrix4d(nullptr);
    EXPECT_TRUE(is_identity(usd::usd_xform_op_matrix(Xform_Op_Kind::Transform, &null_matrix, true)));
}

TEST(Sdf_Value_To_Vec3d, WidensTheVectorKindsOnly) {
    // Starts at 9, a value that neither call should leave behind.
    double out[3] = {9, 9, 9};
    Sdf_Value i = usd::sdf_value_vec3i({{-1, 2, 3}});
    EXPECT_TRUE(usd::_sdf_value_to_vec3d(&i, out));
    EXPECT_EQ(out[0], -1.0);
    EXPECT_EQ(out[2], 3.0);
    // Four components are refused even though the first three would fit. `out` still holds -1, 2,
    // 3 from the call before, so the zeros below show that a refusal clears it.
    Sdf_Value d4 = usd::sdf_value_vec4d({{1, 2, 3, 4}});
    EXPECT_FALSE(usd::_sdf_value_to_vec3d(&d4, out));
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
}

}  // namespace
