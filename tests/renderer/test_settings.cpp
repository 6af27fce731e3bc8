// Settings diff, read-back conversions, picking, the camera block and the
// frame uniforms a settings block produces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "renderer/renderer.h"
#include "renderer/renderer_internal.h"
#include "rhi/heap.h"

namespace {

using renderer::Render_Settings;

// The shared starting point for the diff, uniform and key tests. The values are chosen so that the
// edits in the table below really change something: the light tree is on, the clamp is 10 and the
// shadow steps are 4. Changing a value here can turn one of those edits into no change at all.
Render_Settings typical_settings() {
    Render_Settings s;
    s.integrator.samples_per_pixel = 256;
    s.integrator.use_light_tree = true;
    s.integrator.max_bounces = 8;
    s.integrator.rr_min_bounces = 3;
    s.integrator.transparent_shadow_steps = 4;
    s.integrator.clamp_radiance = 10.0f;
    s.film.tonemap_mode = Tonemap_Mode::AgX;
    s.film.gamma = 2.2f;
    s.film.contrast = 1.0f;
    s.film.saturation = 1.0f;
    return s;
}

// The aperture of 24 and focus distance of 5 are part of the expected numbers further down. With
// the default focal length of 50, half the picture height at distance d is d * 12 / 50, which is
// 1.2 at distance 5; the picking tests rely on that extent.
gpu_scene::Camera look_at(maths::Vec3 eye, maths::Vec3 target, float focal = 50.0f) {
    gpu_scene::Camera c;
    c.transform = maths::matrix4_camera_to_world(eye, target, {0, 1, 0});
    c.focal_length = focal;
    c.vertical_aperture = 24.0f;
    c.focus_distance = 5.0f;
    return c;
}

// Each case edits a fresh copy of one base block and compares the whole result, so an extra action
// fails as surely as a missing one. The results are bit sets: 3 is 1 + 2, 5 is 1 + 4 and 13 is 1 +
// 4 + 8. The fields that give 13 are the light tree, the shadow steps, the clamp and the debug
// view, which the specialisation key test also reads.
TEST(settings_diff, every_field_reports_the_actions_of_its_tag) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(Render_Settings*);
        renderer::Settings_Change want;
    };
    // The two clamp cases sit on either side of the tolerance. Near 10 neighbouring floats are
    // about 9.5e-7 apart, so adding 1e-6 does change the stored value by one step, and the 0 comes
    // from the compare and not from rounding. The last case shows that actions combine by or: 3 |
    // 5 is 7.
    const Case cases[] = {
        {"nothing", [](Render_Settings*) {}, 0},
        {"samples", [](Render_Settings* s) { s->integrator.samples_per_pixel = 512; }, 1},
        {"light tree", [](Render_Settings* s) { s->integrator.use_light_tree = false; }, 13},
        {"bounces", [](Render_Settings* s) { s->integrator.max_bounces = 2; }, 5},
        {"rr", [](Render_Settings* s) { s->integrator.rr_min_bounces = 1; }, 5},
        {"shadow steps", [](Render_Settings* s) { s->integrator.transparent_shadow_steps = 0; }, 13},
        {"clamp by 1e-6", [](Render_Settings* s) { s->integrator.clamp_radiance += 1e-6f; }, 0},
        {"clamp by 1e-4", [](Render_Settings* s) { s->integrator.clamp_radiance += 1e-4f; }, 13},
        {"view transform", [](Render_Settings* s) { s->film.tonemap_mode = Tonemap_Mode::ACES; }, 3},
        {"quality", [](Render_Settings* s) { s->film.postprocess_quality = Postprocess_Quality::High_Quality; }, 3},
        {"hdr", [](Render_Settings* s) { s->film.hdr_viewport = true; }, 3},
        {"exposure", [](Render_Settings* s) { s->film.exposure_ev = 1.0f; }, 3},
        {"gamma", [](Render_Settings* s) { s->film.gamma = 1.8f; }, 3},
        {"debug view", [](Render_Settings* s) { s->overlays.debug_mode = Debug_View_Mode::World_Normal; }, 13},
        {"grid", [](Render_Settings* s) { s->overlays.show_ground_grid = true; }, 3},
        {"selection", [](Render_Settings* s) { s->overlays.selected_instance_id = 4; }, 3},
        {"grid and bounces", [](Render_Settings* s) {
             s->overlays.show_ground_grid = true;
             s->integrator.max_bounces = 3;
         }, 7},
    };
    const Render_Settings before = typical_settings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied anew for each case, otherwise the edits would pile up and later cases would
        // report the actions of earlier ones.
        Render_Settings after = before;
        c.edit(&after);
        // The new block goes first and the old one second. Null cameras keep the camera compare
        // out of the result.
        EXPECT_EQ(renderer::renderer_diff_settings(after, before, nullptr, nullptr), c.want);
    }
}

// The same settings are passed on both sides, so the result comes from the cameras alone. Position
// and focal length give 5, while exposure gives 3, the value the film exposure has in the settings
// table.
TEST(settings_diff, camera_changes_restart_or_resolve) {
    const Render_Settings s = typical_settings();
    const gpu_scene::Camera a = look_at({0, 1, 5}, {0, 0, 0});
    gpu_scene::Camera moved = a;
    // Row 3 of the matrix holds the translation, so this moves the eye along x by 0.01.
    moved.transform.m[3][0] += 0.01f;
    gpu_scene::Camera zoomed = a;
    zoomed.focal_length = 35.0f;
    gpu_scene::Camera brighter = a;
    brighter.exposure = 1.0f;
    gpu_scene::Camera nudged = a;
    // The eye has x = 0, so the sum is stored as about 1e-6 and is not lost to rounding. The
    // expected 0 therefore tests the tolerance of the transform compare.
    nudged.transform.m[3][0] += 1e-6f;
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &moved, &a), 5);
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &zoomed, &a), 5);
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &brighter, &a), 3);
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &nudged, &a), 0);
    // Without both cameras only the settings count.
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &moved, nullptr), 0);
    // A moved camera together with an exposure change is a restart.
    brighter.transform = moved.transform;
    // The result is 5 and not 7: unlike the grid and bounces case above, the exposure's bit 2 is
    // not added when the camera also moved.
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &brighter, &a), 5);
}

// A camera value that is not finite restarts the image when it changes, and
// only then: read as changed at every compare, it restarted the image at
// every frame and no sample was ever finished.
TEST(settings_diff, values_that_are_not_finite_restart_only_when_they_change) {
    const Render_Settings s = typical_settings();
    const gpu_scene::Camera a = look_at({0, 1, 5}, {0, 0, 0});
    struct Case {
        const char* name;
        // A pointer to member lets one loop set a different float field for each case.
        float gpu_scene::Camera::*field;
        float before, after;
        renderer::Settings_Change want;
    };
    // Neither value survives a simple compare: NaN differs from itself, and infinity minus
    // infinity is NaN, so a test on the size of the difference cannot tell that two infinities are
    // equal.
    const float inf = INFINITY, nan = NAN;
    // The cases cover both directions, a value that stays and one that crosses between finite and
    // not finite. Exposure keeps its own result of 3 even when it was NaN before, while the clip
    // planes and the focus distance give 5.
    const Case cases[] = {
        {"far clip stays infinite", &gpu_scene::Camera::far_clip, inf, inf, 0},
        {"near clip stays not a number", &gpu_scene::Camera::near_clip, nan, nan, 0},
        {"focus stays at minus infinity", &gpu_scene::Camera::focus_distance, -inf, -inf, 0},
        {"far clip becomes infinite", &gpu_scene::Camera::far_clip, 1000, inf, 5},
        {"far clip becomes finite", &gpu_scene::Camera::far_clip, inf, 1000, 5},
        {"focus becomes a number", &gpu_scene::Camera::focus_distance, nan, 10, 5},
        {"focus stops being a number", &gpu_scene::Camera::focus_distance, 10, nan, 5},
        {"exposure stays infinite", &gpu_scene::Camera::exposure, inf, inf, 0},
        {"exposure becomes a number", &gpu_scene::Camera::exposure, nan, 1, 3},
    };
    for (const Case& c : cases) {
        // Both start from the same camera, so the one field set below is the only possible
        // difference.
        gpu_scene::Camera before = a, after = a;
        before.*c.field = c.before;
        after.*c.field = c.after;
        EXPECT_EQ(renderer::renderer_diff_settings(s, s, &after, &before), c.want) << c.name;
    }
    // A transform with an infinite position, the same in both.
    gpu_scene::Camera far = a;
    // Infinity in one matrix element checks that the transform compare follows the same rule as
    // the single fields. The same object is passed as new and old camera.
    far.transform.m[3][1] = inf;
    EXPECT_EQ(renderer::renderer_diff_settings(s, s, &far, &far), 0) << "infinite position";
}

TEST(settings_tables, carry_the_inspector_tags) {
    const common::Record_Table& t = renderer::Render_Settings_table();
    // The three entries are nested records and not single values, which is why the lookups below
    // go through a record pointer first.
    ASSERT_EQ(t.count, 3u);
    const common::Field_Info* film = common::record_table_find(t, "film");
    ASSERT_NE(film, nullptr);
    // Checked with ASSERT because the next lookup dereferences the pointer, and a failed EXPECT
    // would carry on into it.
    ASSERT_NE(film->record, nullptr);
    const common::Field_Info* mode = common::record_table_find(*film->record, "tonemap_mode");
    ASSERT_NE(mode, nullptr);
    // The tag is compared as a whole string, so reordering its parts or changing a label in the
    // settings struct fails here.
    EXPECT_EQ(common::field_tag(*mode, "ui"), "section=Color Management,label=View Transform,widget=dropdown");
    ASSERT_NE(mode->enumeration, nullptr);
    // Ties the number 3 to its name, so inserting or moving an enumerator before it is noticed.
    EXPECT_STREQ(common::enum_table_name(*mode->enumeration, 3), "Filmic");
    const common::Field_Info* spp =
        common::record_table_find(*common::record_table_find(t, "integrator")->record, "samples_per_pixel");
    EXPECT_EQ(common::field_tag(*spp, "ui"),
              "section=Sampling,label=Target Samples,min=1,max=65536,soft_max=4096,scale=log");
    // This tag goes with the samples case of the diff table, where a new sample count gives only 1
    // and lacks the bit 4 that the bounces have.
    EXPECT_EQ(common::field_tag(*spp, "render"), "keep_accum");
}

// ---------------------------------------------------------------------------
// Read-back.

renderer::Render_Target target_of(uint32_t w, uint32_t h, rhi::Texture_Format f) {
    renderer::Render_Target t;
    t.width = w;
    t.height = h;
    t.format = f;
    return t;
}

// One table of bit patterns drives both converters. The float side keeps negative values and turns
// infinities into plus or minus 65504, and the byte side clamps to 0 and 1 and then scales by 255.
// NaN becomes 0 in both.
TEST(readback, half_floats_convert_in_both_directions) {
    struct Case {
        uint16_t half;
        float as_float;
        uint8_t as_byte;
    };
    // As an example, 0x3555 has exponent bits 13 and mantissa 341, so it is (1 + 341 / 1024) / 4 =
    // 0.33325, and times 255 that is 84.98, rounded to 85. 0.5 gives 127.5 and rounds up to 128,
    // so no sRGB curve is applied. 0x0001 and 0x03ff are the smallest and largest subnormals, and
    // 0x0400 is the smallest normal number.
    const Case cases[] = {
        {0x0000, 0.0f, 0},           {0x8000, -0.0f, 0},        {0x3c00, 1.0f, 255},
        {0x3800, 0.5f, 128},         {0x3555, 0.333251953f, 85}, {0xc000, -2.0f, 0},
        {0x7bff, 65504.0f, 255},     {0x0001, 5.9604645e-8f, 0}, {0x03ff, 6.0975552e-5f, 0},
        {0x0400, 6.1035156e-5f, 0},  {0x7c00, 65504.0f, 255},    {0xfc00, -65504.0f, 0},
        {0x7e00, 0.0f, 0},           {0xfe01, 0.0f, 0},
    };
    std::vector<uint8_t> bytes;
    for (const Case& c : cases) {
        uint8_t b[2];
        // memcpy keeps the byte order of the machine and avoids reading the half through a pointer
        // of another type.
        std::memcpy(b, &c.half, 2);
        bytes.insert(bytes.end(), b, b + 2);
    }
    // The first twelve halves are three pixels.
    const renderer::Render_Target t2 = target_of(3, 1, rhi::Texture_Format::RGBA16_Float);
    // The buffer holds all fourteen halves, 28 bytes, while three pixels need 24. Input that is
    // longer than needed is accepted and the rest is left alone.
    auto f = renderer::convert_readback_to_rgba_f32(t2, bytes, nullptr);
    auto b = renderer::convert_readback_to_rgba8(t2, bytes, nullptr);
    ASSERT_TRUE(f.ok);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(f.pixels.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        // An exact compare is possible because every finite half has an exact float value. Minus
        // zero equals zero here, so its sign is not checked.
        EXPECT_EQ(f.pixels[i], cases[i].as_float);
        EXPECT_EQ(b.pixels[i], cases[i].as_byte);
    }
    // The last two cases (NaN) in a target of their own.
    std::vector<uint8_t> nan_pixel(8, 0);
    // The two NaNs go into red and green, so the float check below reads element 0 and the byte
    // check element 1. Blue and alpha stay zero.
    std::memcpy(nan_pixel.data(), &cases[12].half, 2);
    std::memcpy(nan_pixel.data() + 2, &cases[13].half, 2);
    const renderer::Render_Target one = target_of(1, 1, rhi::Texture_Format::RGBA16_Float);
    EXPECT_EQ(renderer::convert_readback_to_rgba_f32(one, nan_pixel, nullptr).pixels[0], 0.0f);
    EXPECT_EQ(renderer::convert_readback_to_rgba8(one, nan_pixel, nullptr).pixels[1], 0);
}

// Bytes are taken as sRGB when floats are wanted: 128 / 255 is 0.502 and decodes to about 0.2159.
// Alpha has no curve, so the same byte gives 0.502 there.
TEST(readback, eight_bit_pixels_decode_colour_but_not_alpha) {
    const renderer::Render_Target t = target_of(1, 1, rhi::Texture_Format::RGBA8_Unorm);
    const std::vector<uint8_t> px = {255, 128, 0, 128};
    auto f = renderer::convert_readback_to_rgba_f32(t, px, nullptr);
    ASSERT_TRUE(f.ok);
    EXPECT_FLOAT_EQ(f.pixels[0], 1.0f);
    EXPECT_NEAR(f.pixels[1], 0.2159f, 1e-4f);
    EXPECT_EQ(f.pixels[2], 0.0f);
    EXPECT_NEAR(f.pixels[3], 128.0f / 255.0f, 1e-6f);
    auto b = renderer::convert_readback_to_rgba8(t, px, nullptr);
    ASSERT_TRUE(b.ok);
    // From bytes to bytes nothing is converted, so the pixels must come back unchanged.
    EXPECT_EQ(std::vector<uint8_t>(b.pixels.begin(), b.pixels.end()), px);
}

// The needed size is width * height * bytes per pixel. One half float pixel and two 8-bit pixels
// both need 8 bytes, so the same buffers of 7 and 8 bytes test the limit for both formats. A zero
// width or height is refused even when there are bytes.
TEST(readback, refuses_empty_or_short_input) {
    const std::vector<uint8_t> seven(7, 0), eight(8, 0);
    struct Case {
        uint32_t w, h;
        rhi::Texture_Format f;
        const std::vector<uint8_t>* bytes;
        bool ok;
    };
    const std::vector<uint8_t> none;
    const Case cases[] = {
        {1, 1, rhi::Texture_Format::RGBA16_Float, &eight, true},
        {1, 1, rhi::Texture_Format::RGBA16_Float, &seven, false},
        {2, 1, rhi::Texture_Format::RGBA8_Unorm, &seven, false},
        {2, 1, rhi::Texture_Format::RGBA8_Unorm, &eight, true},
        {0, 1, rhi::Texture_Format::RGBA8_Unorm, &eight, false},
        {1, 0, rhi::Texture_Format::RGBA8_Unorm, &eight, false},
        {1, 1, rhi::Texture_Format::RGBA8_Unorm, &none, false},
    };
    for (const Case& c : cases) {
        const renderer::Render_Target t = target_of(c.w, c.h, c.f);
        auto f = renderer::convert_readback_to_rgba_f32(t, *c.bytes, nullptr);
        auto b = renderer::convert_readback_to_rgba8(t, *c.bytes, nullptr);
        EXPECT_EQ(f.ok, c.ok);
        EXPECT_EQ(b.ok, c.ok);
        // A refused read-back must leave no pixels behind, so a caller can't mistake part of an
        // image for a result.
        if (!c.ok) EXPECT_TRUE(f.pixels.empty() && b.pixels.empty());
    }
}

// ---------------------------------------------------------------------------
// Picking.

maths::Mat4 identity() {
    // Only the diagonal is written, so this relies on a new Mat4 starting out as zeros.
    maths::Mat4 m;
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    return m;
}

// A unit quad in the z = 0 plane made of two triangles sharing the diagonal
// from (-1,-1) to (1,1); submesh k holds triangle k.
gpu_scene::Mesh quad_mesh(bool two_submeshes) {
    gpu_scene::Mesh m;
    m.positions = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    m.indices = {0, 1, 2, 0, 2, 3};
    if (two_submeshes) {
        // The values are first index, index count and material. Submesh k uses material k + 1,
        // which keeps material 0 free to show the fallback for a binding out of range.
        m.submeshes.push_back({0, 3, 1});
        m.submeshes.push_back({3, 3, 2});
    }
    // The bounds repeat the extent of the four positions and are flat in z. They must be changed
    // together with the positions.
    m.bounds_min = {-1, -1, 0};
    m.bounds_max = {1, 1, 0};
    m.bounds_valid = true;
    return m;
}

gpu_scene::Scene quad_scene() {
    gpu_scene::Scene s;
    s.meshes.push_back(quad_mesh(true));
    // Three materials make 0 to 2 valid, so the binding 7 used below is out of range and the
    // binding 2 is not.
    s.materials.resize(3);
    gpu_scene::Instance inst;
    inst.transform = identity();
    s.instances.push_back(std::move(inst));
    return s;
}

TEST(picking, hits_the_nearest_instance_and_its_submesh_material) {
    gpu_scene::Scene s = quad_scene();
    // The view is square and shows 1.2 units to each side at the quad. So 0.54 lands at 0.08 * 1.2
    // = 0.096 right of and below the centre, inside triangle 0, and 0.95 lands at x = 1.08, just
    // past the edge at 1.
    const gpu_scene::Camera cam = look_at({0, 0, 5}, {0, 0, 0});
    // Straight ahead lies on the shared diagonal: one of the two triangles.
    renderer::Pick_Result centre = renderer::pick_scene_object(s, &cam, 100, 100, 0.5f, 0.5f);
    ASSERT_TRUE(centre.hit);
    EXPECT_EQ(centre.instance_index, 0);
    EXPECT_NEAR(centre.distance, 5.0f, 1e-4f);
    EXPECT_NEAR(centre.position[2], 0.0f, 1e-4f);
    EXPECT_TRUE(centre.submesh_index == 0 || centre.submesh_index == 1);
    // Holds for either triangle, because the submesh index and its material differ by one.
    EXPECT_EQ(centre.material_index, centre.submesh_index + 1);
    // Lower right (y down) is triangle 0, upper left triangle 1.
    renderer::Pick_Result lower_right = renderer::pick_scene_object(s, &cam, 100, 100, 0.54f, 0.54f);
    ASSERT_TRUE(lower_right.hit);
    EXPECT_EQ(lower_right.submesh_index, 0);
    EXPECT_EQ(lower_right.material_index, 1);
    renderer::Pick_Result upper_left = renderer::pick_scene_object(s, &cam, 100, 100, 0.46f, 0.46f);
    EXPECT_EQ(upper_left.submesh_index, 1);
    // Outside the quad.
    EXPECT_FALSE(renderer::pick_scene_object(s, &cam, 100, 100, 0.95f, 0.5f).hit);

    // A second instance in front wins; a binding overrides the submeshes and
    // an out-of-range one becomes material 0.
    gpu_scene::Instance front;
    front.transform = identity();
    // Moves the copy one unit towards the eye at z = 5, so its distance is about 4 against 5 for
    // the first quad.
    front.transform.m[3][2] = 1.0f;
    front.material_bindings = {7};
    s.instances.push_back(std::move(front));
    renderer::Pick_Result p = renderer::pick_scene_object(s, &cam, 100, 100, 0.54f, 0.54f);
    EXPECT_EQ(p.instance_index, 1);
    EXPECT_NEAR(p.position[2], 1.0f, 1e-4f);
    EXPECT_LT(p.distance, centre.distance);
    EXPECT_EQ(p.material_index, 0);
    // The same binding slot with a valid index shows that the 0 above came from the range check
    // and not from ignoring the binding.
    s.instances[1].material_bindings = {2};
    EXPECT_EQ(renderer::pick_scene_object(s, &cam, 100, 100, 0.54f, 0.54f).material_index, 2);
    // A masked instance is invisible to picking.
    s.instances[1].mask = 0;
    EXPECT_EQ(renderer::pick_scene_object(s, &cam, 100, 100, 0.54f, 0.54f).instance_index, 0);
}

TEST(picking, skips_what_cannot_be_hit) {
    const gpu_scene::Camera cam = look_at({0, 0, 5}, {0, 0, 0});
    gpu_scene::Scene empty;
    renderer::Pick_Result none = renderer::pick_scene_object(empty, &cam, 100, 100, 0.5f, 0.5f);
    EXPECT_FALSE(none.hit);
    // A miss reports -1 and not 0, since 0 is a valid instance and material index.
    EXPECT_EQ(none.instance_index, -1);
    EXPECT_EQ(none.material_index, -1);

    // The edits from here on build up on one scene, so each check also depends on the state the
    // earlier ones left.
    gpu_scene::Scene s = quad_scene();
    // With no width there is no aspect ratio to build a ray from, so the pick reports a miss.
    EXPECT_FALSE(renderer::pick_scene_object(s, &cam, 0, 100, 0.5f, 0.5f).hit);
    // Zero scale: the transform is singular.
    s.instances[0].transform.m[0][0] = 0.0f;
    EXPECT_FALSE(renderer::pick_scene_object(s, &cam, 100, 100, 0.5f, 0.5f).hit);
    // Scaled by two in x: the quad reaches further right.
    s.instances[0].transform.m[0][0] = 2.0f;
    // The ray meets the plane at x = 0.2 * 1.2 = 0.24, which is 0.12 in the quad's own space. The
    // hit also shows that the miss before came from the singular transform.
    EXPECT_TRUE(renderer::pick_scene_object(s, &cam, 100, 100, 0.6f, 0.5f).hit);
    // Indices beyond the vertices are skipped, not read.
    s.meshes[0].indices = {0, 1, 9, 0, 2, 3};
    // The index 9 spoils triangle 0 only, and 0.54 points into that triangle, so the intact
    // triangle 1 can't give a hit here.
    EXPECT_FALSE(renderer::pick_scene_object(s, &cam, 100, 100, 0.54f, 0.54f).hit);
    // A mesh index beyond the list.
    s.instances[0].mesh_index = 5;
    // 0.46 points into triangle 1, whose indices are still good, so the miss must come from the
    // mesh index.
    EXPECT_FALSE(renderer::pick_scene_object(s, &cam, 100, 100, 0.46f, 0.46f).hit);
}

// ---------------------------------------------------------------------------
// Camera block and frame uniforms.

TEST(camera_block, with_and_without_a_camera) {
    float4x4 none = renderer::compute_camera_push_constants(nullptr, 64, 32);
    // By rows: eye position, look-at point, up vector and exposure scale with the near and far
    // planes. The last element of row 2 is the focal term. Without a camera the view goes from the
    // origin along -z.
    const float want_none[16] = {0, 0, 0, 1, 0, 0, -10, 0, 0, 1, 0, 1, 1, 0.001f, 100000, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(none[i / 4][i % 4], want_none[i]) << i;

    // The target is 3 units away but the focus distance is 5, so the look-at point in row 1 lies
    // beyond the target, at z = -2.
    gpu_scene::Camera cam = look_at({1, 2, 3}, {1, 2, 0}, 50.0f);
    cam.near_clip = 1e-6f;  // raised to 1e-4
    cam.far_clip = 50.0f;
    cam.exposure = 2.0f;
    float4x4 m = renderer::compute_camera_push_constants(&cam, 64, 32);
    EXPECT_EQ(m[0][0], 1.0f);
    EXPECT_EQ(m[0][3], 1.0f);
    EXPECT_NEAR(m[1][2], 3.0f - 5.0f, 1e-5f);  // look-at at the focus distance
    EXPECT_NEAR(m[2][1], 1.0f, 1e-6f);
    // The focal length over half the vertical aperture: 50 / (24 / 2) = 4.167.
    EXPECT_NEAR(m[2][3], 50.0f / 12.0f, 1e-5f);
    // Exposure counts in stops, so 2 becomes the factor 2^2 = 4.
    EXPECT_EQ(m[3][0], 4.0f);
    EXPECT_EQ(m[3][1], 1e-4f);
    EXPECT_EQ(m[3][2], 50.0f);
    // Vertical aperture from the horizontal one and the aspect; then 24 mm.
    cam.vertical_aperture = 0.0f;
    cam.horizontal_aperture = 36.0f;
    // 36 wide at an aspect of 64 / 32 gives a height of 18, and half of that is 9.
    EXPECT_NEAR(renderer::compute_camera_push_constants(&cam, 64, 32)[2][3], 50.0f / 9.0f, 1e-5f);
    cam.horizontal_aperture = 0.0f;
    EXPECT_NEAR(renderer::compute_camera_push_constants(&cam, 64, 32)[2][3], 50.0f / 12.0f, 1e-5f);
    cam.focal_length = 0.0f;
    // A focal length of zero falls back to 1, the value used without a camera.
    EXPECT_EQ(renderer::compute_camera_push_constants(&cam, 64, 32)[2][3], 1.0f);
    // A far plane not beyond the near one, tiny exposure.
    cam.far_clip = 1e-5f;
    cam.exposure = 1e-6f;
    EXPECT_EQ(renderer::compute_camera_push_constants(&cam, 64, 32)[3][2], 100000.0f);
    // 2^1e-6 would still differ from 1 as a float, so the exact 1 shows that a tiny exposure is
    // treated as none.
    EXPECT_EQ(renderer::compute_camera_push_constants(&cam, 64, 32)[3][0], 1.0f);
}

TEST(frame_uniforms, an_all_zero_settings_block_takes_the_defaults) {
    // Default-built objects are enough because no device is created, and the addresses and indices
    // checked below stay at their values for an empty scene.
    renderer::Renderer r;
    renderer::Scene_GPU scene;
    scene.light_tree_node_count = 3;
    scene.has_transparency = true;
    renderer::Render_Target t = target_of(8, 8, rhi::Texture_Format::RGBA16_Float);
    Render_Settings zero;
    Frame_Uniforms fu = renderer::frame_uniforms_for(r, scene, t, nullptr, zero);
    EXPECT_EQ(fu.film.tonemap_mode, Tonemap_Mode::Linear);
    // A gamma of zero becomes 2.2, stored as its inverse 1 / 2.2 = 0.4545. Contrast and saturation
    // of zero become 1, which avoids a division by zero and a flat grey image.
    EXPECT_FLOAT_EQ(fu.film.gamma_inv, 0.45454544f);
    EXPECT_EQ(fu.film.contrast, 1.0f);
    EXPECT_EQ(fu.film.saturation, 1.0f);
    EXPECT_EQ(fu.film.show_ground_grid, 2u);  // extended range
    EXPECT_EQ(fu.film.exposure_scale, 1.0f);
    // The camera block travels in mvp, so this is its exposure element, and it must agree with
    // exposure_scale.
    EXPECT_EQ(fu.mvp[3][0], 1.0f);
    EXPECT_EQ(fu.integrator.use_light_tree, 1u);
    // Zero steps become 4 here because the whole block is zero. In a block that is set up, zero
    // switches transparent shadows off, as the key test below shows.
    EXPECT_EQ(fu.integrator.transparent_shadow_steps, 4u);
    EXPECT_EQ(fu.integrator.shadow_flags, 1u);
    EXPECT_EQ(fu.callables_idx, 0xFFFFFFFFu);
    EXPECT_EQ(fu.tlas_idx, 0u);
    EXPECT_EQ(fu.lights_buffer_addr, 0u);
    EXPECT_EQ(fu.light_tree_leaf_addr, 0u);

    // A set-up block is copied; the light tree needs nodes; the quality bit
    // follows the sample count.
    Render_Settings s = typical_settings();
    s.integrator.transparent_shadow_steps = 40;
    s.overlays.show_ground_grid = true;
    s.film.exposure_ev = -1.0f;
    fu = renderer::frame_uniforms_for(r, scene, t, nullptr, s);
    EXPECT_EQ(fu.film.tonemap_mode, Tonemap_Mode::AgX);
    // The requested 40 is limited to 16.
    EXPECT_EQ(fu.integrator.transparent_shadow_steps, 16u);
    // The field is a set of flags: 1 is the grid and 4 the quality bit. The extended range bit 2
    // from the zero block is gone.
    EXPECT_EQ(fu.film.show_ground_grid, 1u | 4u);
    EXPECT_EQ(fu.film.exposure_scale, 0.5f);
    EXPECT_EQ(fu.mvp[3][0], 0.5f);
    t.sample_count = 1;
    EXPECT_EQ(renderer::frame_uniforms_for(r, scene, t, nullptr, s).film.show_ground_grid, 1u);
    scene.light_tree_node_count = 0;
    // The setting still asks for the light tree, but the scene now has no nodes to walk.
    EXPECT_EQ(renderer::frame_uniforms_for(r, scene, t, nullptr, s).integrator.use_light_tree, 0u);
    // Camera exposure and film exposure cancel to exactly 1.
    gpu_scene::Camera cam = look_at({0, 0, 1}, {0, 0, 0});
    cam.exposure = 1.0f;
    // The stops add up before or after the power just the same: 2^1 * 2^-1 = 1.
    EXPECT_EQ(renderer::frame_uniforms_for(r, scene, t, &cam, s).film.exposure_scale, 1.0f);
}

TEST(specialisation_key, follows_the_settings_and_the_scene) {
    renderer::Scene_GPU scene;
    Render_Settings zero;
    const renderer::Kernel_Specialization_Key none = renderer::renderer_build_specialization_key(zero, scene);
    // With zero settings and an empty scene the key must equal the default key.
    EXPECT_EQ(none, renderer::Kernel_Specialization_Key{});
    scene.light_tree_node_count = 5;
    scene.infinite_light_count = 1;
    scene.has_transparency = true;
    // The uniforms turn the light tree and transparent shadows on for a block
    // that is not set up; the key must not compile that code out.
    const renderer::Kernel_Specialization_Key defaults = renderer::renderer_build_specialization_key(zero, scene);
    EXPECT_TRUE(defaults.use_light_tree);
    EXPECT_TRUE(defaults.has_transparency);
    EXPECT_TRUE(defaults.has_infinite_lights);
    Render_Settings s = typical_settings();
    s.overlays.debug_mode = Debug_View_Mode::Roughness;
    // Zero steps must clear has_transparency in the key although the scene does have transparent
    // surfaces.
    s.integrator.transparent_shadow_steps = 0;
    const renderer::Kernel_Specialization_Key k = renderer::renderer_build_specialization_key(s, scene);
    EXPECT_EQ(k.debug_mode, 5);
    EXPECT_TRUE(k.use_light_tree);
    EXPECT_TRUE(k.use_radiance_clamp);
    EXPECT_FALSE(k.has_portals);
    EXPECT_FALSE(k.has_transparency);
    // The text is compared exactly, including its order. Features that are off are written as 0
    // instead of being left out.
    EXPECT_EQ(renderer::specialization_defines(k),
              "#define CUSTOM_EVALUATE_MATERIAL_0 1\n#define LUMAREK_SPECIALIZED 1\n"
              "#define LUMAREK_SPEC_DEBUG_MODE 5u\n#define LUMAREK_SPEC_USE_LIGHT_TREE 1\n"
              "#define LUMAREK_SPEC_USE_RADIANCE_CLAMP 1\n#define LUMAREK_SPEC_HAS_INFINITE_LIGHTS 1\n"
              "#define LUMAREK_SPEC_HAS_PORTALS 0\n#define LUMAREK_SPEC_HAS_TRANSPARENCY 0\n");
}

TEST(material_texts, hash_and_fallback) {
    // The order matters: FNV-1a mixes the byte in by xor before it multiplies, and the reverse
    // order gives another value for the same text.
    EXPECT_EQ(renderer::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(renderer::fnv1a64(""), 0xcbf29ce484222325ull);
    const std::string f = renderer::fallback_material_function("evaluate_material_3");
    // rfind with position 0 looks only at the start of the string, so this means that the text
    // begins with the signature.
    EXPECT_EQ(f.rfind("[[visible]] void evaluate_material_3(thread const ShadingContext& ctx, thread "
                      "MaterialPayload& payload, ResourceDescriptorHeap_t ResourceDescriptorHeap) {",
                      0),
              0u);
    EXPECT_NE(f.find("lobe.ior = 1.0f;"), std::string::npos);
    // The default is the fallback under the name for material 0, with a line break in front.
    EXPECT_EQ(renderer::default_material_function(), "\n" + renderer::fallback_material_function("evaluate_material_0"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Material uniform blocks of an uploaded scene.

TEST(material_uniforms, one_block_or_all_and_growth) {
    rhi::Device device;
    ASSERT_TRUE(rhi::create_device(&device));
    renderer::Scene_GPU scene_gpu;
    // Set by hand to match the two blocks allocated next. The update compares the material count
    // with this number to decide whether the heap must grow.
    scene_gpu.material_capacity = 2;
    ASSERT_FALSE(rhi::create_gpu_heap(&device, 2 * renderer::MATERIAL_UNIFORMS_BLOCK_BYTES, rhi::Heap_Kind::Upload,
                                      &scene_gpu.material_uniforms_heap));
    // Asks for the address at each use, because growing replaces the heap and a kept pointer would
    // refer to the old one.
    auto bytes = [&] { return rhi::gpu_heap_cpu_range(scene_gpu.material_uniforms_heap).bytes; };
    const size_t B = renderer::MATERIAL_UNIFORMS_BLOCK_BYTES;
    // A pattern that is not zero lets the checks tell blocks that were written from blocks that
    // were left alone.
    std::memset(bytes(), 0xAB, 2 * B);
    gpu_scene::Scene scene;
    scene.materials.resize(2);
    // Index 1: only block 1 is rewritten (a graph without nodes has all-zero uniforms).
    renderer::scene_gpu_update_material_uniforms(nullptr, &scene_gpu, scene, 1);
    EXPECT_EQ(bytes()[0], 0xAB);
    EXPECT_EQ(bytes()[B - 1], 0xAB);
    EXPECT_EQ(bytes()[B], 0);
    EXPECT_EQ(bytes()[2 * B - 1], 0);
    // An index past the count means all.
    renderer::scene_gpu_update_material_uniforms(nullptr, &scene_gpu, scene, 7);
    EXPECT_EQ(bytes()[0], 0);
    // More materials than blocks: the heap grows to max(2 x capacity, count + 64).
    scene.materials.resize(3);
    renderer::scene_gpu_update_material_uniforms(nullptr, &scene_gpu, scene, 0);
    // max(2 * 2, 3 + 64) = 67.
    EXPECT_EQ(scene_gpu.material_capacity, 67u);
    // The byte size is rounded up to a multiple of 256.
    EXPECT_EQ(scene_gpu.material_uniforms_heap.size, (67 * B + 255) / 256 * 256);
    // Nothing happens without a heap or without materials.
    renderer::Scene_GPU none;
    // The scene still has three materials, so it is the missing heap that stops the update.
    renderer::scene_gpu_update_material_uniforms(nullptr, &none, scene, -1);
    EXPECT_EQ(none.material_uniforms_heap.buffer, nullptr);
    // The heap goes before the device it was created from.
    rhi::destroy_gpu_heap(&scene_gpu.material_uniforms_heap);
    rhi::destroy_device(&device);
}

}  // namespace
