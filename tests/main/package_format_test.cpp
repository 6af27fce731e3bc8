// A scene package written from docs/package-format.md alone, by a writer of
// this test's own, opened by the program and then followed by its live link.
// The running scene holds what was written (camera, light, objects,
// materials, world colour), a light slice rewritten by the same writer goes
// in, and the saved image shows a red object left and a blue one right.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_load.h"
#include "image/png_writer.h"
#include "main/app.h"
#include "scripted_run.h"
#include "support/test_sandbox.h"

namespace {

// Little-endian, packed.
struct Bytes_Out {
    std::vector<uint8_t> b;
    size_t size() const { return b.size(); }
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) { for (int i = 0; i < 2; ++i) u8(uint8_t(v >> (8 * i))); }
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i))); }
    void u64(uint64_t v) { for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * i))); }
    void f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f32x3(float x, float y, float z) { f32(x), f32(y), f32(z); }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    void text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void counted(const std::string& s) { u32(uint32_t(s.size())), text(s); }
    void magic(const char* letters) {
        const size_t n = std::strlen(letters);
        text(letters);
        zeros(8 - n);
    }
    void put_u32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
    void put_u64(size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
};

// A string table: each string followed by a zero byte; `add` gives its offset.
struct String_Table {
    std::string bytes;
    uint32_t add(const std::string& s) {
        const uint32_t at = uint32_t(bytes.size());
        bytes += s;
        bytes += '\0';
        return at;
    }
};

void save(const std::filesystem::path& path, const Bytes_Out& out) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.b.data()), std::streamsize(out.b.size()));
    ASSERT_TRUE(f.good()) << path;
}

constexpr float WORLD[3] = {0.02f, 0.03f, 0.04f};
constexpr float WORLD_STRENGTH = 0.5f;

Bytes_Out manifest() {
    Bytes_Out m;
    m.magic("LMKPACK");
    m.u16(1), m.u16(0);       // version 1.0
    m.u32(0x1F);              // every slice, geometry too
    m.zeros(16);              // 16..31
    m.f32x3(WORLD[0], WORLD[1], WORLD[2]);
    m.f32(WORLD_STRENGTH);    // 44
    m.u32(1);                 // 48: one prototype
    m.u32(2), m.u32(1);       // 52 instances, 56 lights
    m.u32(0);                 // 60
    m.u32(1);                 // 64 cameras
    m.zeros(128 - m.size());
    return m;
}

// The header shared by the lights and instances slices, records from byte 64.
void record_header(Bytes_Out* s, const char* magic, uint32_t count) {
    s->magic(magic);
    s->zeros(8);
    s->u32(count), s->u32(96);  // 16 count, 20 stride
    s->zeros(4);                // 24
    s->u64(64);                 // 28 first record
    s->u64(0), s->u32(0);       // 36 table offset, 44 table size: patched
    s->zeros(64 - s->size());
}
void end_with_table(Bytes_Out* s, size_t offset_at, size_t size_at, const String_Table& t) {
    s->put_u64(offset_at, s->size());
    s->put_u32(size_at, uint32_t(t.bytes.size()));
    s->text(t.bytes);
}

// A camera seven units in front of the origin (-Y), looking along +Y, +Z up.
Bytes_Out camera_slice() {
    Bytes_Out s;
    String_Table t;
    s.magic("LMKCAM");
    s.zeros(8);
    s.u32(1), s.u32(112), s.u32(0), s.f32(0);  // count, stride, active, exposure
    s.u64(64), s.u64(0), s.u32(0);             // first record; table patched
    s.zeros(64 - s.size());
    s.u64(7);
    s.u32(t.add("Document camera"));
    s.u16(0), s.u16(0);                     // perspective
    s.f32x3(0, -7, 0), s.f32(50);           // position, focal length
    s.f32x3(0, 1, 0), s.f32(7);             // forward, focus distance
    s.f32x3(0, 0, 1), s.f32(0);             // up, f-stop
    s.f32x3(1, 0, 0), s.f32(0);             // right
    s.f32(0), s.f32(0), s.zeros(8);         // fields of view from the sensor
    s.f32(0.1f), s.f32(100), s.f32(36), s.f32(24);
    end_with_table(&s, 40, 48, t);
    return s;
}

// A point light of radius 0.25 beside the camera.
Bytes_Out lights_slice(float intensity, float x) {
    Bytes_Out s;
    String_Table t;
    record_header(&s, "LMKLGHT", 1);
    s.u64(3);
    s.u32(t.add("Document key"));
    s.u16(1), s.u16(0);                   // point, no flags
    s.f32x3(x, -6, 1), s.f32(0.25f);      // position, size A
    s.f32x3(1, 0, 0), s.f32(0);           // X axis, size B
    s.f32x3(0, 1, 0), s.f32(0);           // Y axis, spread
    s.f32x3(1, 1, 1), s.f32(intensity);   // colour, intensity
    s.f32(0), s.f32(0);                   // temperature, exposure
    s.u32(t.add(""));                     // no texture
    s.zeros(4);
    end_with_table(&s, 36, 44, t);
    return s;
}

// Two copies of the prototype: left in material 0, right in material 1.
constexpr float PLACED_X[2] = {-1.2f, 1.2f};
Bytes_Out instances_slice() {
    Bytes_Out s;
    String_Table t;
    record_header(&s, "LMKINST", 2);
    for (int k = 0; k < 2; ++k) {
        s.u64(100 + k), s.u64(55);
        s.u32(t.add(k == 0 ? "Left panel" : "Right panel"));
        s.u32(0), s.u32(uint32_t(k));  // prototype 0, material k
        s.u8(255), s.u8(0), s.u16(0);
        const float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, PLACED_X[k], 0, 0, 1};
        for (float v : transform) s.f32(v);
    }
    end_with_table(&s, 36, 44, t);
    return s;
}

// Socket values: 16 bytes.
void floats16(Bytes_Out* s, float r, float g, float b) { s->f32x3(r, g, b), s->zeros(4); }

// An OpenPBR surface of one base colour feeding the surface output. Inputs
// left out read as zero: the base weight and the opacity are written. An
// exporter may leave out the surface node's `surface` output (`with_output`
// false): the link from it then has nothing to start from.
void surface_graph(Bytes_Out* s, float r, float g, float b, bool with_output = true) {
    s->u32(2);
    s->counted("lumarek:open_pbr_surface");
    s->counted("lumarek:surface_output");
    s->u32(2);
    // node 10: the surface
    s->u32(10), s->u32(0), s->u32(0);
    s->u32(3);
    s->counted("base_weight"), s->u8(0), floats16(s, 1, 0, 0);        // Float
    s->counted("base_color"), s->u8(8), floats16(s, r, g, b);         // Color_RGB
    s->counted("geometry_opacity"), s->u8(0), floats16(s, 1, 0, 0);   // Float
    if (with_output)
        s->u32(1), s->counted("surface"), s->u8(10), s->zeros(16);        // Closure
    else
        s->u32(0);
    // node 20: the output
    s->u32(20), s->u32(1), s->u32(0);
    s->u32(1), s->counted("surface"), s->u8(10), s->zeros(16);
    s->u32(0);
    // one link
    s->u32(1);
    s->u32(10), s->counted("surface"), s->u32(20), s->counted("surface");
}

Bytes_Out materials_slice(bool blue_output = true) {
    Bytes_Out s;
    s.magic("LMKMAT");
    s.zeros(64 - s.size());
    s.u32(0);  // textures
    s.u32(0);  // node groups
    s.u32(2);
    s.u32(0), s.counted("Red"), s.u32(0), surface_graph(&s, 0.8f, 0.02f, 0.02f);
    s.u32(1), s.counted("Blue"), s.u32(0), surface_graph(&s, 0.02f, 0.02f, 0.8f, blue_output);
    return s;
}

// A 2 x 2 panel in the XZ plane facing -Y (the camera), with normals, and
// with texture coordinates from (0, 0) at its lower left corner to (1, 1) at
// its upper right when `with_uvs`.
Bytes_Out geometry(bool with_uvs = false) {
    Bytes_Out g;
    String_Table t;
    const float positions[4][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    g.magic("LMKGEOM");
    g.zeros(4);
    g.u32(0), g.u64(55), g.u32(t.add("Panel"));  // 12 slot, 16 id, 24 name
    g.zeros(16);                                   // 28..43
    g.u32(0), g.u32(3), g.u32(0);                  // 44 submeshes, 48 buffers, 52 material
    g.zeros(8);
    g.f32x3(-1, 0, -1), g.zeros(4);                // 64 bounds
    g.f32x3(1, 0, 1), g.zeros(4);                  // 80
    const uint32_t buffers = with_uvs ? 4 : 3;
    g.put_u32(48, buffers);
    g.u64(128), g.u64(0), g.u64(0), g.zeros(8);    // 96 descriptors, 104 rows, 112 table (patched)
    const size_t descriptors = g.size();
    g.zeros(buffers * 40);
    const auto data = [&](int d, uint16_t kind, uint32_t count, const void* bytes, size_t size) {
        const size_t at = descriptors + size_t(d) * 40;
        g.b[at + 8] = uint8_t(kind);
        g.put_u32(at + 20, count);
        g.put_u64(at + 24, g.size());
        g.put_u64(at + 32, size);
        const auto* p = static_cast<const uint8_t*>(bytes);
        g.b.insert(g.b.end(), p, p + size);
    };
    const float normals[4][3] = {{0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}};
    data(0, 1, 4, positions, sizeof positions);
    data(1, 2, 4, normals, sizeof normals);
    data(2, 6, 6, indices, sizeof indices);
    const float uvs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    if (with_uvs) data(3, 4, 4, uvs, sizeof uvs);
    g.put_u64(112, g.size());
    g.text(t.bytes);
    return g;
}

// Where a light stands: column 3 of its transform.
float light_x(const Light& l) {
    float m[16];
    std::memcpy(m, &l.transform, sizeof m);
    return m[12];
}

// The mean colour of a block of the image.
std::array<double, 3> mean_rgb(const image::Image& img, int x0, int y0, int x1, int y1) {
    std::array<double, 3> sum = {};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c)
                sum[size_t(c)] += img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4 + size_t(c)];
    for (double& v : sum) v /= double((x1 - x0) * (y1 - y0));
    return sum;
}

// Writes the document's package into `dir`: every slice, the Blue material
// with or without its surface node's output.
void write_package(const std::filesystem::path& dir, bool blue_output = true) {
    std::filesystem::create_directories(dir / "geometry");
    save(dir / "geometry/mesh_0.geom", geometry());
    save(dir / "camera.lmk", camera_slice());
    save(dir / "lights.lmk", lights_slice(500, 0));
    save(dir / "instances.lmk", instances_slice());
    save(dir / "materials.lmk", materials_slice(blue_output));
    save(dir / "scene.lmk", manifest());
}

// A run of a small viewport that writes its image to `png` at the end.
std::vector<std::pair<std::string, std::string>> small_image_run(const std::string& png) {
    return {{"LUMAREK_FRAME_LIMIT", "4000"},
            {"LUMAREK_VIEWPORT_WIDTH", "96"},
            {"LUMAREK_VIEWPORT_HEIGHT", "64"},
            {"LUMAREK_OUTPUT_PATH", png}};
}

TEST(Package_Format, APackageWrittenFromTheDocumentOpensAndFollowsTheLiveLink) {
    const std::filesystem::path dir = lmk_test::fresh_dir("documented_package");
    write_package(dir);
    const std::string png = lmk_test::output_file("documented_package.png");

    struct {
        int stage = 0, frame_written = 0;
        size_t meshes = 0, triangles = 0, instances = 0, cameras = 0, lights = 0, infinite = 0;
        std::string camera_name, material_names, instance_names;
        float camera_position[3] = {}, placed_x[2] = {}, light_intensity = 0, light_x = 0, world[3] = {};
        uint32_t bindings[2] = {99, 99};
        float rewritten_intensity = 0, rewritten_x = 0;
    } s;
    const scripted_run::Run_Result r = scripted_run::run_scripted(
        small_image_run(png),
        dir.string(), [&](test::App_State* app, int frame) {
            const gpu_scene::Scene& scene = app->scene;
            const uint32_t samples = app->viewport_target.sample_count;
            if (frame > 3500) {
                ADD_FAILURE() << "the run did not get through its steps (stage " << s.stage << ")";
                test::app_request_quit(app);
                return;
            }
            switch (s.stage) {
                case 0:  // opened: what the program holds
                    if (samples < 2) return;
                    s.meshes = scene.meshes.size();
                    if (!scene.meshes.empty()) s.triangles = scene.meshes[0].indices.size() / 3;
                    s.instances = scene.instances.size();
                    for (size_t k = 0; k < scene.instances.size() && k < 2; ++k) {
                        s.placed_x[k] = scene.instances[k].transform.m[3][0];
                        s.instance_names += std::string(scene.instances[k].name) + ";";
                        if (!scene.instances[k].material_bindings.empty())
                            s.bindings[k] = scene.instances[k].material_bindings[0];
                    }
                    for (const gpu_scene::Material& m : scene.materials) s.material_names += std::string(m.name) + ";";
                    s.cameras = scene.cameras.size();
                    if (!scene.cameras.empty()) {
                        s.camera_name = scene.cameras[0].name;
                        for (int i = 0; i < 3; ++i) s.camera_position[i] = scene.cameras[0].transform.m[3][i];
                    }
                    s.lights = scene.lights.size();
                    if (!scene.lights.empty()) {
                        s.light_intensity = scene.lights[0].intensity;
                        s.light_x = light_x(scene.lights[0]);
                    }
                    s.infinite = scene.infinite_lights.size();
                    if (!scene.infinite_lights.empty())
                        std::memcpy(s.world, &scene.infinite_lights[0].color, sizeof s.world);
                    // The exporter moves the light and makes it brighter.
                    save(dir / "lights.lmk", lights_slice(750, 0.5f));
                    s.frame_written = frame;
                    s.stage = 1;
                    return;
                case 1:  // the live link takes the rewritten slice in
                    if (scene.lights.empty() || scene.lights[0].intensity != 750.0f) {
                        if (frame > s.frame_written + 600) {
                            ADD_FAILURE() << "the rewritten lights slice did not go in";
                            test::app_request_quit(app);
                        }
                        return;
                    }
                    s.rewritten_intensity = scene.lights[0].intensity;
                    s.rewritten_x = light_x(scene.lights[0]);
                    s.stage = 2;
                    return;
                case 2:  // an image to look at
                    if (samples < 12) return;
                    test::app_request_quit(app);
                    s.stage = 3;
                    return;
                default: return;
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 3) << r.output;
    EXPECT_NE(r.output.find("Live Link Watcher active for package"), std::string::npos) << r.output;

    EXPECT_EQ(s.meshes, 1u);
    EXPECT_EQ(s.triangles, 2u);
    ASSERT_EQ(s.instances, 2u) << r.output;
    EXPECT_EQ(s.instance_names, "Left panel;Right panel;");
    EXPECT_FLOAT_EQ(s.placed_x[0], PLACED_X[0]);
    EXPECT_FLOAT_EQ(s.placed_x[1], PLACED_X[1]);
    EXPECT_EQ(s.bindings[0], 0u);
    EXPECT_EQ(s.bindings[1], 1u);
    EXPECT_EQ(s.material_names, "Red;Blue;");
    ASSERT_EQ(s.cameras, 1u);
    EXPECT_EQ(s.camera_name, "Document camera");
    EXPECT_FLOAT_EQ(s.camera_position[0], 0);
    EXPECT_FLOAT_EQ(s.camera_position[1], -7);
    EXPECT_FLOAT_EQ(s.camera_position[2], 0);
    EXPECT_EQ(s.lights, 1u);
    EXPECT_FLOAT_EQ(s.light_intensity, 500);
    EXPECT_FLOAT_EQ(s.light_x, 0);
    ASSERT_EQ(s.infinite, 1u) << "the world colour";
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(s.world[i], WORLD[i]);
    EXPECT_FLOAT_EQ(s.rewritten_intensity, 750);
    EXPECT_FLOAT_EQ(s.rewritten_x, 0.5f);

    // Red panel left, blue panel right, the dim world between and around.
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(png, &img, std::pmr::get_default_resource())) << r.output;
    const int w = img.width, h = img.height;
    const std::array<double, 3> left = mean_rgb(img, w / 4 - 3, h / 2 - 3, w / 4 + 3, h / 2 + 3);
    const std::array<double, 3> right = mean_rgb(img, 3 * w / 4 - 3, h / 2 - 3, 3 * w / 4 + 3, h / 2 + 3);
    const std::array<double, 3> corner = mean_rgb(img, 0, 0, 4, 4);
    image::image_free(&img);
    EXPECT_GT(left[0], 3 * left[2]) << "left " << left[0] << " " << left[1] << " " << left[2];
    EXPECT_GT(left[0], 3 * left[1]);
    EXPECT_GT(right[2], 3 * right[0]) << "right " << right[0] << " " << right[1] << " " << right[2];
    EXPECT_GT(right[2], 3 * right[1]);
    const double background = std::max({corner[0], corner[1], corner[2]});
    EXPECT_GT(left[0], 1.5 * background) << "the red panel is not lit";
    EXPECT_GT(right[2], 1.5 * background) << "the blue panel is not lit";
    std::filesystem::remove_all(dir);
}

// A surface node written without its `surface` output: the link from it is
// dropped, which the log says (naming the material, the link and why), and
// the material renders as the default grey while the other keeps its red.
TEST(Package_Format, ALinkFromAnOutputLeftOutIsSaidAndItsMaterialGoesGrey) {
    const std::filesystem::path dir = lmk_test::fresh_dir("output_left_out");
    write_package(dir, false);
    const std::string png = lmk_test::output_file("output_left_out.png");
    const scripted_run::Run_Result r = scripted_run::run_scripted(
        small_image_run(png),
        dir.string(), [&](test::App_State* app, int frame) {
            if (app->viewport_target.sample_count >= 12 || frame > 3500) test::app_request_quit(app);
        });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("materials.lmk, material \"Blue\": the link from node 10's output \"surface\" to node "
                            "20's input \"surface\" is dropped: node 10 (lumarek:open_pbr_surface) has no output "
                            "\"surface\""),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("material \"Red\""), std::string::npos) << r.output;

    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(png, &img, std::pmr::get_default_resource())) << r.output;
    const int w = img.width, h = img.height;
    const std::array<double, 3> left = mean_rgb(img, w / 4 - 3, h / 2 - 3, w / 4 + 3, h / 2 + 3);
    const std::array<double, 3> right = mean_rgb(img, 3 * w / 4 - 3, h / 2 - 3, 3 * w / 4 + 3, h / 2 + 3);
    image::image_free(&img);
    EXPECT_GT(left[0], 3 * left[2]) << "left " << left[0] << " " << left[1] << " " << left[2];
    const double brightest = std::max({right[0], right[1], right[2]}), darkest = std::min({right[0], right[1], right[2]});
    EXPECT_GT(darkest, 0.02) << "the panel of the dropped link is not lit";
    EXPECT_LT(brightest, 1.5 * darkest) << "the panel of the dropped link is not grey: " << right[0] << " " << right[1]
                                        << " " << right[2];
    std::filesystem::remove_all(dir);
}

// What opens the package, as the document says: the folder and its
// scene.lmk open it and arm the live link, another .lmk file beside them
// opens it once, a geometry file does not open it. A slice the manifest
// declares and that is missing is named in the log, with the file.
TEST(Package_Format, WhatOpensAPackageAndAMissingSliceNamed) {
    const std::filesystem::path dir = lmk_test::fresh_dir("opened_by_path");
    write_package(dir);
    std::filesystem::remove(dir / "lights.lmk");
    const struct {
        std::string path;
        bool opened, live_link;
    } cases[] = {{dir.string(), true, true},
                 {(dir / "scene.lmk").string(), true, true},
                 {(dir / "camera.lmk").string(), true, false},
                 {(dir / "geometry/mesh_0.geom").string(), false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        size_t instances = 0;
        bool live_link = false;
        const scripted_run::Run_Result r = scripted_run::run_scripted(
            {{"LUMAREK_FRAME_LIMIT", "4000"}, {"LUMAREK_VIEWPORT_WIDTH", "32"}, {"LUMAREK_VIEWPORT_HEIGHT", "32"}},
            c.path, [&](test::App_State* app, int frame) {
                if (app->viewport_target.sample_count < 1 && frame < 3500) return;  // the scene in place
                instances = app->scene.instances.size();
                live_link = app->live_link_active;
                test::app_request_quit(app);
            });
        EXPECT_EQ(instances, c.opened ? 2u : 0u) << r.output;
        EXPECT_EQ(live_link, c.live_link) << r.output;
        if (!c.opened) {
            EXPECT_NE(r.output.find("Unsupported scene file extension: " + c.path), std::string::npos) << r.output;
            continue;
        }
        EXPECT_NE(r.output.find("The manifest declares " + (dir / "lights.lmk").string() +
                                ", but it cannot be read (it does not exist): no lights are loaded"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("the package holds"), std::string::npos) << r.output;
    }
    std::filesystem::remove_all(dir);
}

// A lights slice of one environment light at intensity 1 around the default
// axes: of the image at `texture` (none: an even colour), times `grey`.
Bytes_Out environment_slice(float grey, const std::string& texture) {
    Bytes_Out s;
    String_Table t;
    record_header(&s, "LMKLGHT", 1);
    s.u64(4);
    s.u32(t.add("Around"));
    s.u16(6), s.u16(0);                 // environment
    s.f32x3(0, 0, 0), s.f32(0);         // position, size A
    s.f32x3(1, 0, 0), s.f32(0);         // X axis, size B
    s.f32x3(0, 1, 0), s.f32(0);         // Y axis, spread
    s.f32x3(grey, grey, grey), s.f32(1);  // colour, intensity
    s.f32(0), s.f32(0);                 // temperature, exposure
    s.u32(t.add(texture));
    s.zeros(4);
    end_with_table(&s, 36, 44, t);
    return s;
}

// The environment image lies around its light as the document says: its top
// is up (+Z), its middle looks along the light's X axis (+X), and seen from
// inside it is not mirrored (facing its middle, the part just right of the
// middle is to the right). The image (5 degrees a pixel): a pale band above 25
// degrees, black below -25, grey between with a red block on the middle and a
// blue one 20 to 45 degrees right of it. A wide camera above the panels looks
// along +X, level.
TEST(Package_Format, AnEnvironmentImageLiesAsTheDocumentSays) {
    const std::filesystem::path dir = lmk_test::fresh_dir("environment_image");
    write_package(dir);
    constexpr int W = 72, H = 36;
    std::vector<uint8_t> rgba(size_t(W) * H * 4, 255);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &rgba[(size_t(y) * W + x) * 4];
            const bool band = y >= 13 && y <= 22, red = band && y >= 15 && y <= 20 && x >= 34 && x <= 37,
                       blue = band && x >= 40 && x <= 44;
            const uint8_t c[3] = {uint8_t(y < 13 ? 230 : red ? 255 : band && !blue ? 60 : 0),
                                  uint8_t(y < 13 ? 230 : band && !red && !blue ? 60 : 0),
                                  uint8_t(y < 13 ? 200 : blue ? 255 : band && !red ? 60 : 0)};
            std::copy_n(c, 3, p);
        }
    ASSERT_TRUE(image::write_png_rgba((dir / "around.png").string(), W, H, rgba));
    save(dir / "lights.lmk", environment_slice(1, "around.png"));
    {
        Bytes_Out s;
        String_Table t;
        s.magic("LMKCAM");
        s.zeros(8);
        s.u32(1), s.u32(112), s.u32(0), s.f32(0);
        s.u64(64), s.u64(0), s.u32(0);
        s.zeros(64 - s.size());
        s.u64(8);
        s.u32(t.add("Along X"));
        s.u16(0), s.u16(0);
        s.f32x3(0, 0, 50), s.f32(18);        // high above the panels; 90 by 67 degrees
        s.f32x3(1, 0, 0), s.f32(7);          // forward
        s.f32x3(0, 0, 1), s.f32(0);          // up
        s.f32x3(0, -1, 0), s.f32(0);         // right
        s.f32(0), s.f32(0), s.zeros(8);
        s.f32(0.1f), s.f32(1000), s.f32(36), s.f32(24);
        end_with_table(&s, 40, 48, t);
        save(dir / "camera.lmk", s);
    }
    const std::string png = lmk_test::output_file("environment_image.png");
    const scripted_run::Run_Result r =
        scripted_run::run_scripted(small_image_run(png), dir.string(), [&](test::App_State* app, int frame) {
            if (frame > 3500 || app->viewport_target.sample_count >= 8) test::app_request_quit(app);
        });
    ASSERT_EQ(r.code, 0) << r.output;
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(png, &img, std::pmr::get_default_resource())) << r.output;
    const int w = img.width, h = img.height;
    // Where a direction (degrees right of and above the view's middle) lands.
    const auto at = [&](double right, double up) {
        const double x = 0.5 + 0.5 * std::tan(right * M_PI / 180), y = 0.5 - 0.5 * std::tan(up * M_PI / 180) / (2.0 / 3);
        const int px = int(x * w), py = int(y * h);
        return mean_rgb(img, std::max(px - 1, 0), std::max(py - 1, 0), std::min(px + 2, w), std::min(py + 2, h));
    };
    const auto middle = at(0, 0), right = at(32, 0), left = at(-32, 0), above = at(0, 30), below = at(0, -30);
    image::image_free(&img);
    const auto text = [](const std::array<double, 3>& c) {
        return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
    };
    EXPECT_GT(middle[0], 3 * std::max(middle[1], middle[2])) << "the middle, red: " << text(middle);
    EXPECT_GT(right[2], 3 * std::max(right[0], right[1])) << "right of it, blue: " << text(right);
    EXPECT_LT(left[2], 2 * left[0]) << "left of it, grey: " << text(left);
    // (The film's glow spreads the blocks' colour a little into the black.)
    EXPECT_GT(above[1], 3 * std::max(left[1], below[1])) << "above, pale: " << text(above) << "; below " << text(below);
    EXPECT_LT(below[0] + below[1] + below[2], 0.3 * (above[0] + above[1] + above[2])) << "below, dark: " << text(below);
    std::filesystem::remove_all(dir);
}

// An image node between an image and an OpenPBR surface's base colour, the
// image the slice's texture 0 at `uv` (unlinked).
void textured_graph(Bytes_Out* s, float u, float v) {
    s->u32(3);
    s->counted("lumarek:open_pbr_surface");
    s->counted("lumarek:surface_output");
    s->counted("lumarek:image_texture");
    s->u32(3);
    s->u32(10), s->u32(0), s->u32(0);
    s->u32(3);
    s->counted("base_weight"), s->u8(0), floats16(s, 1, 0, 0);
    s->counted("base_color"), s->u8(8), floats16(s, 1, 1, 1);
    s->counted("geometry_opacity"), s->u8(0), floats16(s, 1, 0, 0);
    s->u32(1), s->counted("surface"), s->u8(10), s->zeros(16);
    s->u32(20), s->u32(1), s->u32(0);
    s->u32(1), s->counted("surface"), s->u8(10), s->zeros(16);
    s->u32(0);
    s->u32(30), s->u32(2), s->u32(0);
    s->u32(3);
    s->counted("uv"), s->u8(5), s->f32(u), s->f32(v), s->zeros(8);  // Vector2
    s->counted("texture_index"), s->u8(1), s->zeros(16);             // Int 0
    s->counted("colorspace"), s->u8(4), s->zeros(16), s->counted("srgb_rec709_scene");
    s->u32(2);
    s->counted("color"), s->u8(8), floats16(s, 1, 1, 1);
    s->counted("alpha"), s->u8(0), floats16(s, 1, 0, 0);
    s->u32(2);
    s->u32(10), s->counted("surface"), s->u32(20), s->counted("surface");
    s->u32(30), s->counted("color"), s->u32(10), s->counted("base_color");
}

// Every pixel of a `width` x `height` PNG one colour, or the upper half of
// its rows `upper` and the lower half `lower`.
void write_rows_png(const std::filesystem::path& path, int width, int height, std::array<uint8_t, 3> upper,
                    std::array<uint8_t, 3> lower) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4, 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy_n((2 * y < height ? upper : lower).data(), 3, &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]);
    ASSERT_TRUE(image::write_png_rgba(path.string(), width, height, rgba));
}

// An image lies on a mesh's texture coordinates as the document says: its
// first rows at v = 1, the top of the panel. An image node's `uv` left at
// (0, 0) stands for those coordinates (the left panel shows both halves of
// the image); any other value is one point of the image for the whole
// surface (the right panel, at the border of the halves, is one even mix).
TEST(Package_Format, AnImageLiesOnTheTextureCoordinatesAsTheDocumentSays) {
    const std::filesystem::path dir = lmk_test::fresh_dir("image_on_uvs");
    write_package(dir);
    save(dir / "geometry/mesh_0.geom", geometry(true));
    write_rows_png(dir / "rows.png", 2, 4, {255, 0, 0}, {0, 0, 255});  // first rows red, last blue
    {
        Bytes_Out s;
        s.magic("LMKMAT");
        s.zeros(64 - s.size());
        s.u32(1);
        s.u32(1), s.u8(1), s.counted("rows.png");  // sRGB colour, by path
        s.u32(0);
        s.u32(2);
        s.u32(0), s.counted("Mapped"), s.u32(0), textured_graph(&s, 0, 0);
        s.u32(1), s.counted("One point"), s.u32(0), textured_graph(&s, 0.5f, 0.5f);
        save(dir / "materials.lmk", s);
    }
    const std::string png = lmk_test::output_file("image_on_uvs.png");
    const scripted_run::Run_Result r =
        scripted_run::run_scripted(small_image_run(png), dir.string(), [&](test::App_State* app, int frame) {
            if (app->viewport_target.sample_count >= 12 || frame > 3500) test::app_request_quit(app);
        });
    ASSERT_EQ(r.code, 0) << r.output;
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(png, &img, std::pmr::get_default_resource())) << r.output;
    const int w = img.width, h = img.height;
    // The panels span the middle 60 % of the rows; their upper and lower parts.
    const auto part = [&](int column, int sign) {
        const int y0 = sign < 0 ? h / 2 - h / 5 : h / 2 + h / 10;
        return mean_rgb(img, column - 3, y0, column + 3, y0 + h / 10);
    };
    const auto mapped_top = part(w / 4, -1), mapped_bottom = part(w / 4, 1);
    const auto point_top = part(3 * w / 4, -1), point_bottom = part(3 * w / 4, 1);
    image::image_free(&img);
    const auto text = [](const std::array<double, 3>& c) {
        return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
    };
    EXPECT_GT(mapped_top[0], 3 * mapped_top[2]) << "the top of the mapped panel, red: " << text(mapped_top);
    EXPECT_GT(mapped_bottom[2], 3 * mapped_bottom[0]) << "its bottom, blue: " << text(mapped_bottom);
    for (const auto& c : {point_top, point_bottom}) {
        EXPECT_GT(std::min(c[0], c[2]), 0.5 * std::max(c[0], c[2])) << "an even mix of both: " << text(c);
    }
    const double top_ratio = point_top[0] / std::max(point_top[2], 1.0);
    const double bottom_ratio = point_bottom[0] / std::max(point_bottom[2], 1.0);
    EXPECT_NEAR(top_ratio, bottom_ratio, 0.15 * bottom_ratio)
        << "the one-point panel is not one colour: top " << text(point_top) << ", bottom " << text(point_bottom);
    std::filesystem::remove_all(dir);
}

// An environment image is light of its decoded value: at intensity 1 a PNG
// of one grey, 128, lights the panels as an environment of colour 0.216
// without an image does, and is seen as 128 in the background of the image
// the program writes (default view: linear, clipped at 1); the red panel's
// base colour of 0.8 under it as 115.
TEST(Package_Format, AnEnvironmentImageGivesItsDecodedValueAtIntensityOne) {
    struct Seen {
        std::array<double, 3> background, panel;
    };
    const auto render = [](bool with_image) -> Seen {
        const std::filesystem::path dir = lmk_test::fresh_dir(with_image ? "grey_map" : "grey_colour");
        write_package(dir);
        Bytes_Out m = manifest();
        const float no_strength = 0;
        uint32_t bits;
        std::memcpy(&bits, &no_strength, 4);
        m.put_u32(44, bits);  // no world light: the environment alone
        save(dir / "scene.lmk", m);
        write_rows_png(dir / "grey.png", 8, 4, {128, 128, 128}, {128, 128, 128});
        // 0.2158605 is 128 decoded from sRGB.
        save(dir / "lights.lmk", with_image ? environment_slice(1, "grey.png") : environment_slice(0.2158605f, ""));
        const std::string png = lmk_test::output_file(with_image ? "grey_map.png" : "grey_colour.png");
        const scripted_run::Run_Result r =
            scripted_run::run_scripted(small_image_run(png), dir.string(), [&](test::App_State* app, int frame) {
                if (app->viewport_target.sample_count >= 16 || frame > 3500) test::app_request_quit(app);
            });
        EXPECT_EQ(r.code, 0) << r.output;
        image::Image img;
        Seen seen{};
        EXPECT_TRUE(image::load_image_from_file_into(png, &img, std::pmr::get_default_resource())) << r.output;
        if (img.pixels) {
            seen.background = mean_rgb(img, 0, 0, 6, 6);
            seen.panel = mean_rgb(img, img.width / 4 - 3, img.height / 2 - 3, img.width / 4 + 3, img.height / 2 + 3);
            image::image_free(&img);
        }
        std::filesystem::remove_all(dir);
        return seen;
    };
    const Seen map = render(true), colour = render(false);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(map.background[size_t(c)], 128, 4) << "channel " << c;
        EXPECT_NEAR(colour.background[size_t(c)], 128, 4) << "channel " << c;
        EXPECT_NEAR(map.panel[size_t(c)], colour.panel[size_t(c)], 4) << "channel " << c;
    }
    EXPECT_NEAR(map.panel[0], 115, 5);
}

}  // namespace
