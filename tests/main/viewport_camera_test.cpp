// The viewport camera: adopting a scene camera, mode switches, reset, lens
// defaults and the per-frame motion rules.

#include <gtest/gtest.h>

#include <cmath>

#include "main/app.h"

namespace {

// Camera at `pos` looking along `dir` (unit), Z up.
gpu_scene::Camera look_camera(const float pos[3], const float z_axis[3], float focus) {
    gpu_scene::Camera c;
    for (int r = 0; r < 3; ++r) {
        c.transform.m[2][r] = z_axis[r];
        c.transform.m[3][r] = pos[r];
    }
    c.transform.m[3][3] = 1.0f;
    c.focus_distance = focus;
    return c;
}

void expect_near3(const float a[3], float x, float y, float z, float tol) {
    EXPECT_NEAR(a[0], x, tol);
    EXPECT_NEAR(a[1], y, tol);
    EXPECT_NEAR(a[2], z, tol);
}

TEST(ViewportCamera, AdoptsASceneCamera) {
    // At (0, -10, 0) looking along +Y (third column -Y), no focus distance:
    // the origin lies ahead, 10 units away.
    const float pos[3] = {0, -10, 0}, z[3] = {0, -1, 0};
    gpu_scene::Camera cam = look_camera(pos, z, 0.0f);
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(&cam);
    EXPECT_EQ(v.mode, test::Viewport_Camera_Mode::Orbit);
    EXPECT_NEAR(v.orbit_distance, 10.0f, 1e-4f);
    expect_near3(v.orbit_target, 0, 0, 0, 1e-4f);
    // Without the scene's size, a second of flight crosses half the distance.
    EXPECT_NEAR(v.fps_speed, 5.0f, 1e-4f);
    // The GPU camera reproduces the view: eye at the camera, looking along +Y.
    const auto& m = v.camera.transform.m;
    expect_near3(m[3], 0, -10, 0, 1e-3f);
    expect_near3(m[2], 0, -1, 0, 1e-4f);
    // The lens defaults fill the zero fields.
    EXPECT_EQ(v.camera.focal_length, 35.0f);
    EXPECT_EQ(v.camera.horizontal_aperture, 36.0f);
    EXPECT_EQ(v.camera.vertical_aperture, 24.0f);
    EXPECT_EQ(v.camera.near_clip, 0.01f);
    EXPECT_EQ(v.camera.far_clip, 100000.0f);
}

TEST(ViewportCamera, DegenerateSceneCameraStaysFinite) {
    const float pos[3] = {1, 2, 3}, zero[3] = {0, 0, 0};
    gpu_scene::Camera cam = look_camera(pos, zero, 0.0f);
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(&cam);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(v.camera.transform.m[c][r])) << c << "," << r;
    EXPECT_TRUE(std::isfinite(v.orbit_yaw) && std::isfinite(v.orbit_pitch) && std::isfinite(v.orbit_distance));
}

TEST(ViewportCamera, BuiltInPoseHalvesAgree) {
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(nullptr);
    // The orbit eye is the FPS position.
    expect_near3(v.fps_position, -1200, -2200, 220, 0.5f);
    expect_near3(v.camera.transform.m[3], -1200, -2200, 220, 0.5f);
}

TEST(ViewportCamera, ModeSwitchesKeepTheView) {
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(nullptr);
    const float target[3] = {v.orbit_target[0], v.orbit_target[1], v.orbit_target[2]};
    test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::FPS);
    test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::Orbit);
    expect_near3(v.orbit_target, target[0], target[1], target[2], 0.5f);

    // A short distance (a tabletop piece's) is kept; a pose without one
    // orbits a point the scene's size ahead.
    struct Case {
        float distance, scene_size, expected;
    } cases[] = {{0.5f, 0.6f, 0.5f}, {0.5f, 0.0f, 0.5f}, {0.0f, 3000.0f, 3000.0f}, {0.0f, 0.0f, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " in a scene of " << c.scene_size);
        v.scene_size = c.scene_size;
        v.orbit_distance = c.distance;
        test::viewport_camera_update_gpu_transform(&v);
        test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::FPS);
        test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::Orbit);
        EXPECT_NEAR(v.orbit_distance, c.expected, 1e-4f * c.expected);
        float dx = v.orbit_target[0] - v.fps_position[0], dy = v.orbit_target[1] - v.fps_position[1],
              dz = v.orbit_target[2] - v.fps_position[2];
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), c.expected, 1e-3f * c.expected);
    }
}

TEST(ViewportCamera, ResetKeepsTheMode) {
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(nullptr);
    test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::FPS);
    test::Camera_Input in;
    in.dt = 1.0f;
    in.forward = true;
    in.buttons = 2;
    in.dx = 40;
    ASSERT_TRUE(test::viewport_camera_apply_input(&v, in));
    test::viewport_camera_reset(&v);
    EXPECT_EQ(v.mode, test::Viewport_Camera_Mode::FPS);
    expect_near3(v.fps_position, v.home_fps_position[0], v.home_fps_position[1], v.home_fps_position[2], 1e-3f);
    EXPECT_FLOAT_EQ(v.fps_yaw, v.home_fps_yaw);
}

TEST(ViewportCamera, Motion) {
    struct Case {
        const char* name;
        test::Viewport_Camera_Mode mode;
        test::Camera_Input in;
        bool changed;
        float moved;  // FPS: distance travelled; < 0 not checked
    };
    auto input = [](auto fill) {
        test::Camera_Input in;
        in.dt = 0.5f;
        fill(in);
        return in;
    };
    const Case cases[] = {
        {"W and S cancel", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.forward = i.back = true; }), false, 0},
        {"W", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.forward = true; }), true, 400},
        {"W with Shift", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.forward = i.shift = true; }), true, 1200},
        {"W and D", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.forward = i.right = true; }), true, 400},
        {"pinch changes speed only", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.pinch = 0.3f; }), false, 0},
        {"wheel changes speed only", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.scroll_y = 2; }), false, 0},
        {"right drag looks", test::Viewport_Camera_Mode::FPS, input([](auto& i) { i.buttons = 2, i.dx = 5; }), true, 0},
        {"left press without drag", test::Viewport_Camera_Mode::Orbit, input([](auto& i) { i.buttons = 1, i.dx = 5; }), false, -1},
        {"left drag orbits", test::Viewport_Camera_Mode::Orbit,
         input([](auto& i) { i.buttons = 1, i.dx = 5, i.click_dragged = true; }), true, -1},
        {"middle drag pans", test::Viewport_Camera_Mode::Orbit, input([](auto& i) { i.buttons = 4, i.dy = 5; }), true, -1},
        {"wheel zooms", test::Viewport_Camera_Mode::Orbit, input([](auto& i) { i.scroll_y = 1; }), true, -1},
        {"trackpad scroll orbits", test::Viewport_Camera_Mode::Orbit,
         input([](auto& i) { i.scroll_x = 3, i.trackpad = true; }), true, -1},
        {"nothing", test::Viewport_Camera_Mode::Orbit, input([](auto&) {}), false, -1},
    };
    for (const Case& c : cases) {
        test::Viewport_Camera v = test::viewport_camera_init_from_camera(nullptr);
        test::viewport_camera_set_mode(&v, c.mode);
        const float p0[3] = {v.fps_position[0], v.fps_position[1], v.fps_position[2]};
        const float speed0 = v.fps_speed;
        EXPECT_EQ(test::viewport_camera_apply_input(&v, c.in), c.changed) << c.name;
        if (c.moved >= 0) {
            float dx = v.fps_position[0] - p0[0], dy = v.fps_position[1] - p0[1], dz = v.fps_position[2] - p0[2];
            EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), c.moved, 0.01f) << c.name;
        }
        if (c.in.pinch != 0 || (c.in.scroll_y != 0 && c.mode == test::Viewport_Camera_Mode::FPS))
            EXPECT_NE(v.fps_speed, speed0) << c.name;
    }
}

TEST(ViewportCamera, ZoomAndPitchStayClamped) {
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(nullptr);
    test::Camera_Input in;
    in.scroll_y = -1000;  // zoom out as far as it goes
    test::viewport_camera_apply_input(&v, in);
    EXPECT_EQ(v.orbit_distance, 50000.0f);
    in = {};
    in.buttons = 1;
    in.click_dragged = true;
    in.dy = 10000;
    test::viewport_camera_apply_input(&v, in);
    EXPECT_EQ(v.orbit_pitch, 1.5f);
}

}  // namespace

// A Y-up scene: the viewport camera adopts the scene camera's view as it is
// (no roll), and every move keeps the scene's +Y up: the view's right stays
// level, an orbit drag turns about the vertical through the target, the fly
// keys' up and down go along Y, and Reset View comes back home.
TEST(ViewportCamera, AYUpSceneStaysUprightThroughEveryMove) {
    // At (0, 3, 15) looking along -Z and a little down, +Y up, no roll.
    const float pitch = -0.2f;
    gpu_scene::Camera cam;
    const float right[3] = {1, 0, 0}, up[3] = {0, std::cos(pitch), std::sin(pitch)},
                back[3] = {0, -std::sin(pitch), std::cos(pitch)}, pos[3] = {0, 3, 15};
    for (int r = 0; r < 3; ++r) {
        cam.transform.m[0][r] = right[r];
        cam.transform.m[1][r] = up[r];
        cam.transform.m[2][r] = back[r];
        cam.transform.m[3][r] = pos[r];
    }
    cam.transform.m[3][3] = 1.0f;
    cam.focus_distance = 15.0f;
    test::Viewport_Camera v = test::viewport_camera_init_from_camera(&cam, gpu_scene::Up_Axis::Y);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(v.camera.transform.m[c][r], cam.transform.m[c][r], 1e-4f) << c << r;

    auto upright = [&](const char* after) {
        const auto& m = v.camera.transform.m;
        EXPECT_NEAR(m[0][1], 0.0f, 1e-5f) << after << ": the view's right is not level";
        EXPECT_GT(m[1][1], 0.0f) << after << ": the view's up points down";
    };
    auto input = [](auto fill) {
        test::Camera_Input in;
        in.dt = 0.01f;
        fill(in);
        return in;
    };
    const float eye_height = v.fps_position[1];
    ASSERT_TRUE(test::viewport_camera_apply_input(
        &v, input([](auto& i) { i.buttons = 1, i.dx = 200, i.click_dragged = true; })));
    upright("a sideways orbit drag");
    EXPECT_NEAR(v.fps_position[1], eye_height, 1e-3f) << "a sideways orbit drag changed the eye's height";
    ASSERT_TRUE(test::viewport_camera_apply_input(&v, input([](auto& i) { i.buttons = 4, i.dx = 30, i.dy = 20; })));
    upright("a pan");

    test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::FPS);
    upright("the switch to fly mode");
    ASSERT_TRUE(test::viewport_camera_apply_input(&v, input([](auto& i) { i.buttons = 2, i.dx = 50, i.dy = -30; })));
    upright("looking around");
    struct Fly {
        const char* name;
        bool up;
        float dy;
    };
    // 15 units from what it looks at, the eye flies 7.5 units a second.
    for (const Fly& f : {Fly{"up", true, 0.075f}, Fly{"down", false, -0.075f}}) {
        const float from[3] = {v.fps_position[0], v.fps_position[1], v.fps_position[2]};
        ASSERT_TRUE(test::viewport_camera_apply_input(&v, input([&](auto& i) { (f.up ? i.up : i.down) = true; })));
        expect_near3(v.fps_position, from[0], from[1] + f.dy, from[2], 1e-5f);
        upright(f.name);
    }
    test::viewport_camera_set_mode(&v, test::Viewport_Camera_Mode::Orbit);
    upright("the switch back to orbit");

    test::viewport_camera_reset(&v);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(v.camera.transform.m[c][r], cam.transform.m[c][r], 1e-4f) << c << r;
}

namespace {

// A box mesh [-0.5, 0.5]^3 placed by scale and translation, as an instance.
void add_box(gpu_scene::Scene* scene, maths::Vec3 size, maths::Vec3 at) {
    if (scene->meshes.empty()) {
        gpu_scene::Mesh box;
        for (int c = 0; c < 8; ++c)
            box.positions.push_back({(c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 0.5f : -0.5f});
        const uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        for (const auto& f : faces)
            for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]}) box.indices.push_back(k);
        box.bounds_min = {-0.5f, -0.5f, -0.5f};
        box.bounds_max = {0.5f, 0.5f, 0.5f};
        box.bounds_valid = true;
        scene->meshes.push_back(std::move(box));
    }
    gpu_scene::Instance inst;
    inst.transform.m[0][0] = size.x, inst.transform.m[1][1] = size.y, inst.transform.m[2][2] = size.z;
    inst.transform.m[3][0] = at.x, inst.transform.m[3][1] = at.y, inst.transform.m[3][2] = at.z;
    inst.transform.m[3][3] = 1.0f;
    scene->instances.push_back(std::move(inst));
}

}  // namespace

// The point the free camera turns about: the middle of a thing the view's
// middle meets; the point met on a ground; and never a point that half a turn
// about the up axis would carry the eye behind a backdrop close behind the
// subject (the eye inside the scene's box stays inside it) or behind a large
// wall met (the eye stays on its side). The built query and the walk agree,
// and a stage in centimetres turns about the same point, scaled.
TEST(ViewportCamera, ThePivotIsTheMiddleOfWhatTheViewMeetsAndHalfATurnStaysBeforeWalls) {
    using maths::Vec3;
    struct Case {
        const char* name;
        float unit;         // 1 for metres, 100 for a stage in centimetres
        int scene;          // 0 a ball-sized box, 1 a cube before a backdrop, 2 a wall, 3 a ground
        Vec3 eye, looking;  // in metres
        float expected;     // the pivot's distance, in metres (0: only the limits below are checked)
        float wall_y;       // the half-turned eye stays short of this y (0: none)
    };
    const Case cases[] = {
        {"a ball-sized box from above turns about its middle", 1, 0, {0, -6, 7}, {0, 6, -6}, 8.485281f, 0},
        {"the same in centimetres", 100, 0, {0, -6, 7}, {0, 6, -6}, 8.485281f, 0},
        {"a cube before a backdrop close behind it", 1, 1, {0, -7.5f, 2.2f}, {0, 0.98f, -0.196f}, 0, 7.0f},
        {"the same in centimetres", 100, 1, {0, -7.5f, 2.2f}, {0, 0.98f, -0.196f}, 0, 7.0f},
        {"a large wall met from outside the scene", 1, 2, {0, -30, 5}, {0, 1, 0}, 0, 10.0f},
        {"a ground seen from above turns about the point met", 1, 3, {0, -50, 50}, {0, 1, -1}, 70.710678f, 0},
        {"nothing met: the middle of the scene's depths", 1, 0, {0, -6, 7}, {0, 1, 1}, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const float u = k.unit;
        gpu_scene::Scene scene;
        switch (k.scene) {
            case 0: add_box(&scene, Vec3{2, 2, 2} * u, Vec3{0, 0, 1} * u); break;
            case 1:
                add_box(&scene, Vec3{24, 17, 0.02f} * u, Vec3{0, -1.5f, -0.01f} * u);  // floor
                add_box(&scene, Vec3{24, 0.2f, 9} * u, Vec3{0, 7.1f, 4.5f} * u);      // wall
                add_box(&scene, Vec3{1.5f, 1.5f, 1.1f} * u, Vec3{0, 0.9f, 0.55f} * u); // cube
                break;
            case 2:
                add_box(&scene, Vec3{100, 1, 40} * u, Vec3{0, 10.5f, 20} * u);
                add_box(&scene, Vec3{1, 1, 1} * u, Vec3{20, 0, 0.5f} * u);
                break;
            case 3:
                add_box(&scene, Vec3{2000, 2000, 1} * u, Vec3{0, 0, -0.5f} * u);
                add_box(&scene, Vec3{1, 1, 1} * u, Vec3{300, 300, 0.5f} * u);
                break;
        }
        const gpu_scene::Framing_Box box = gpu_scene::scene_framing_box(scene);
        const Vec3 dir = maths::normalize(k.looking), eye = k.eye * u;
        const float pos[3] = {eye.x, eye.y, eye.z}, back[3] = {-dir.x, -dir.y, -dir.z};
        gpu_scene::Camera cam = look_camera(pos, back, 0.0f);
        cam.focal_length = 35, cam.horizontal_aperture = 36, cam.vertical_aperture = 24;
        const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
        const float p = test::view_aim_distance(scene, box, cam, &rays, gpu_scene::Up_Axis::Z) / u;
        EXPECT_NEAR(test::view_aim_distance(scene, box, cam, nullptr, gpu_scene::Up_Axis::Z) / u, p, 1e-4f * p);
        if (k.expected > 0) EXPECT_NEAR(p, k.expected, 1e-3f * k.expected);
        if (k.wall_y > 0) {
            // Half a turn about the up axis: the eye moves twice the pivot's
            // distance along the view's level direction.
            const Vec3 level = maths::normalize(Vec3{dir.x, dir.y, 0});
            const float level_share = std::sqrt(dir.x * dir.x + dir.y * dir.y);
            const float turned_y = k.eye.y + 2.0f * p * level_share * level.y;
            EXPECT_LT(turned_y, k.wall_y);
            // ... and still turns about a point well out in front of the eye.
            EXPECT_GT(p, 0.3f * (k.wall_y - k.eye.y));
        }
        if (k.expected == 0 && k.wall_y == 0) {
            // The middle of the depths the ball's box takes along the view.
            EXPECT_GT(p, 0.0f);
            EXPECT_LT(p, 12.0f);
        }
    }
}
