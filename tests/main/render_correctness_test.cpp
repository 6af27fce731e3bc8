// Small scenes written with the package writer and rendered by the whole
// program (package import and conversion, material compile, upload, kernels,
// the linear OpenEXR output), checked against what they must show: white
// furnaces, a sun over a plane with its shadow, and sun disks seen directly.
// Each bound is held against the run's own standard error, so that a pass is
// never luck of the noise.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/image_load.h"
#include "image/png_writer.h"
#include "ir_scene/lmk_to_gpu.h"
#include "lmk_pack/pack_writer.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "scripted_run.h"

namespace {

using lmk_pack::Package_Desc;
using V3 = std::array<float, 3>;

constexpr double PI = 3.14159265358979323846;

V3 normalized(V3 v) {
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}
V3 cross(V3 a, V3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

// A pinhole camera at `eye` looking along `forward`, square sensor.
lmk_pack::Camera_Desc camera(V3 eye, V3 forward, V3 up, float focal_length) {
    lmk_pack::Camera_Desc c;
    c.position = eye;
    c.forward = normalized(forward);
    c.right = normalized(cross(c.forward, up));
    c.up = cross(c.right, c.forward);
    c.focal_length = focal_length;
    c.focus_distance = 10;
    c.sensor_width = 24;
    c.sensor_height = 24;
    return c;
}

// A horizontal square of side `size` facing +Z, centred on the origin.
lmk_pack::Geometry_Desc square(float size) {
    lmk_pack::Geometry_Desc g;
    g.name = "Square";
    const float h = size / 2;
    g.positions = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
    g.normals.assign(4, {0, 0, 1});
    g.uv_sets[0] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    g.indices = {0, 1, 2, 0, 2, 3};
    return g;
}

// Adds one object with its own material at `offset`.
void add_object(Package_Desc* p, lmk_pack::Geometry_Desc g, lmk_pack::Graph_Desc material, V3 offset) {
    const uint32_t i = uint32_t(p->geometries.size());
    p->materials.push_back({i, "Material_" + std::to_string(i), 0, std::move(material)});
    g.prototype_index = i;
    g.id = 100 + i;
    g.material_index = i;
    lmk_pack::geometry_compute_bounds(&g);
    p->geometries.push_back(std::move(g));
    lmk_pack::Instance_Desc inst;
    inst.id = 200 + i;
    inst.prototype_id = 100 + i;
    inst.name = "Object_" + std::to_string(i);
    inst.prototype_index = i;
    inst.material_index = int32_t(i);
    inst.transform[12] = offset[0];
    inst.transform[13] = offset[1];
    inst.transform[14] = offset[2];
    p->instances.push_back(inst);
}

nodes::Pbr_Surface_Preset preset(float grey, float roughness) {
    nodes::Pbr_Surface_Preset m;
    m.base_color[0] = m.base_color[1] = m.base_color[2] = grey;
    m.roughness = roughness;
    return m;
}

struct Linear_Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;
    const float* at(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// Writes the package, renders it with `spp` samples into an OpenEXR file and
// reads the file back. `env` adds NAME=value pairs to the run; `adjust`, when
// given, edits the render settings before the first sample.
// `extra_files` are written into the package folder beside its own files.
bool render(const Package_Desc& package, int width, int height, int spp,
            std::vector<std::pair<std::string, std::string>> env, Linear_Image* out,
            const std::function<void(renderer::Render_Settings*)>& adjust = nullptr,
            const std::vector<lmk_pack::Package_File>& extra_files = {}) {
    const std::string dir = lmk_pack::make_temp_dir("lmk_render_check");
    const std::string scene = dir + "/scene.lmk";
    const std::string exr = dir + "/out.exr";
    bool ok = lmk_pack::write_package_files(lmk_pack::build_package(package), scene);
    for (const lmk_pack::Package_File& f : extra_files) {
        std::filesystem::create_directories(std::filesystem::path(scene + "/" + f.path).parent_path());
        ok = ok && lmk_pack::write_file(scene + "/" + f.path, f.bytes);
    }
    EXPECT_TRUE(ok);
    scripted_run::Run_Result r;
    if (ok) {
        env.push_back({"LUMAREK_SPP", std::to_string(spp)});
        env.push_back({"LUMAREK_VIEWPORT_WIDTH", std::to_string(width)});
        env.push_back({"LUMAREK_VIEWPORT_HEIGHT", std::to_string(height)});
        env.push_back({"LUMAREK_OUTPUT_PATH", exr});
        r = scripted_run::run_scripted(env, scene, [&](test::App_State* app, int frame) {
            if (frame == 0 && adjust) adjust(&app->render_settings);
        });
        ok = r.code == 0;
        EXPECT_EQ(r.code, 0) << r.output;
    }
    image::Image img;
    if (ok) {
        ok = image::load_image_hdr_from_file_into(exr, &img, std::pmr::get_default_resource());
        EXPECT_TRUE(ok) << "no OpenEXR image at " << exr << "\n" << r.output;
    }
    if (ok) {
        EXPECT_EQ(img.width, width);
        EXPECT_EQ(img.height, height);
        ok = img.width == width && img.height == height && img.pixel_type == image::Image_Pixel_Type::F32;
    }
    if (ok) {
        out->width = width;
        out->height = height;
        const float* px = reinterpret_cast<const float*>(img.pixels);
        out->rgba.assign(px, px + size_t(width) * size_t(height) * 4);
    }
    image::image_free(&img);
    lmk_pack::remove_tree(dir);
    return ok;
}

// Mean and standard error of a set of pixel values.
struct Estimate {
    double mean = 0;
    double standard_error = 0;
    size_t count = 0;
};

Estimate estimate(const std::vector<double>& values) {
    Estimate e;
    e.count = values.size();
    if (values.empty()) return e;
    for (double v : values) e.mean += v;
    e.mean /= double(values.size());
    double var = 0;
    for (double v : values) var += (v - e.mean) * (v - e.mean);
    if (values.size() > 1) var /= double(values.size() - 1);
    e.standard_error = std::sqrt(var / double(values.size()));
    return e;
}

// The estimate lies within `tolerance` (relative) of `expected`, and its own
// noise is small enough for that bound to mean something.
void expect_within(const Estimate& e, double expected, double tolerance, const std::string& what) {
    ASSERT_GT(e.count, 20u) << what;
    std::printf("  %s: %.4f of %.4f, standard error %.4f, %zu pixels\n", what.c_str(), e.mean / expected, expected,
                e.standard_error / expected, e.count);
    EXPECT_NEAR(e.mean, expected, tolerance * expected)
        << what << " (" << e.count << " pixels, standard error " << e.standard_error << ")";
    EXPECT_LT(4 * e.standard_error, tolerance * expected) << what << ": too noisy for the bound";
}

double luminance(const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// ---------------------------------------------------------------------------
// White furnaces: an object whose every layer is white under a constant white
// world must vanish into it, at every angle of incidence.

struct Furnace_Case {
    const char* name;
    nodes::Pbr_Surface_Preset material;
    std::vector<lmk_pack::Pbr_Input> inputs;
    int samples;
    uint32_t max_bounces;  // 0: the program's own
    double overall_tolerance;
    double rim_tolerance;
};

Package_Desc furnace_scene(const Furnace_Case& c) {
    Package_Desc p;
    p.world_color = {1, 1, 1};
    p.world_strength = 1;
    p.cameras.push_back(camera({0, -8, 0}, {0, 1, 0}, {0, 0, 1}, 50));
    add_object(&p, lmk_pack::uv_sphere_geometry(1.0f, 192, 96), lmk_pack::pbr_material_graph(c.material, c.inputs),
               {0, 0, 0});
    return p;
}

// Pixels that see the sphere (radius 1 about the origin) squarely, with the
// cosine between the surface normal and the direction to the eye.
struct Sphere_Pixel {
    int x, y;
    double cosine;
};

std::vector<Sphere_Pixel> sphere_pixels(const Linear_Image& position, V3 eye) {
    std::vector<Sphere_Pixel> out;
    for (int y = 0; y < position.height; ++y)
        for (int x = 0; x < position.width; ++x) {
            const float* p = position.at(x, y);
            const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
            if (std::fabs(r - 1.0) > 0.01) continue;  // background, or a pixel across the silhouette
            double v[3] = {eye[0] - p[0], eye[1] - p[1], eye[2] - p[2]};
            const double vl = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            out.push_back({x, y, (p[0] * v[0] + p[1] * v[1] + p[2] * v[2]) / (r * vl)});
        }
    return out;
}

TEST(RenderCorrectness, WhiteFurnacesVanishAtEveryAngle) {
    nodes::Pbr_Surface_Preset metal = preset(1.0f, 0.2f);
    metal.metalness = 1.0f;
    nodes::Pbr_Surface_Preset rough_metal = metal;
    rough_metal.roughness = 0.6f;
    nodes::Pbr_Surface_Preset glass = preset(1.0f, 0.4f);
    glass.transmission_weight = 1.0f;
    glass.ior = 1.5f;
    // Light refracted into a rough sphere meets its far side at angles a
    // smooth sphere never produces, and much of it is trapped by total
    // internal reflection: at the program's 12 bounces a rough glass sphere
    // keeps about 3 % of the furnace (7 % at its rim) inside when the path
    // ends. Given the bounces, it vanishes like the rest; its rim may read up to
    // 3 % bright, the tabulated multiple scattering's own excess at grazing
    // incidence.
    const Furnace_Case cases[] = {
        {"white conductor, roughness 0.2", metal, {}, 64, 0, 0.01, 0.02},
        {"white conductor, roughness 0.6", rough_metal, {}, 64, 0, 0.01, 0.02},
        {"rough glass, roughness 0.4", glass, {}, 128, 64, 0.01, 0.04},
    };
    const V3 eye = {0, -8, 0};
    const int W = 96, H = 96;
    Linear_Image position;
    ASSERT_TRUE(render(furnace_scene(cases[0]), W, H, 4, {{"LUMAREK_DEBUG_RENDER", "position"}}, &position));
    const std::vector<Sphere_Pixel> pixels = sphere_pixels(position, eye);
    ASSERT_GT(pixels.size(), 1000u);

    for (const Furnace_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Linear_Image img;
        ASSERT_TRUE(render(furnace_scene(c), W, H, c.samples, {}, &img, [&](renderer::Render_Settings* s) {
            if (c.max_bounces) s->integrator.max_bounces = c.max_bounces;
        }));
        // The world itself reads white in the linear output (the spectral
        // sampling's noise aside).
        std::vector<double> world;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (position.at(x, y)[0] == 0 && position.at(x, y)[1] == 0 && position.at(x, y)[2] == 0)
                    world.push_back(luminance(img.at(x, y)));
        expect_within(estimate(world), 1.0, 0.005, "world");
        std::vector<double> all, rim;
        for (const Sphere_Pixel& px : pixels) {
            if (px.cosine < 0.15) continue;  // the faceted silhouette
            const double v = luminance(img.at(px.x, px.y));
            all.push_back(v);
            if (px.cosine < 0.4) rim.push_back(v);
        }
        expect_within(estimate(all), 1.0, c.overall_tolerance, "whole sphere");
        expect_within(estimate(rim), 1.0, c.rim_tolerance, "rim, incidence cosine 0.15 to 0.4");
    }
}

// ---------------------------------------------------------------------------
// Suns. A package stores, for a sun, the vector that points towards it.

// A white Lambertian ground under a delta sun stored towards `s`, with a black
// square hovering above it; nothing else lights the scene.
Package_Desc sun_over_plane(V3 s, float intensity, float blocker_height) {
    Package_Desc p;
    p.cameras.push_back(camera({0, 0, 10}, {0, 0, -1}, {0, 1, 0}, 50));
    nodes::Pbr_Surface_Preset white = preset(1.0f, 0.0f);
    white.specular_weight = 0.0f;
    nodes::Pbr_Surface_Preset black = preset(0.0f, 0.0f);
    black.specular_weight = 0.0f;
    add_object(&p, square(40), lmk_pack::pbr_material_graph(white, {}), {0, 0, 0});
    add_object(&p, square(1), lmk_pack::pbr_material_graph(black, {}), {0, 0, blocker_height});
    lmk_pack::Light_Desc sun;
    sun.file_type = 0;
    sun.position = s;
    sun.intensity = intensity;
    p.lights.push_back(sun);
    return p;
}

TEST(RenderCorrectness, PackageSunLightsThePlaneFromWhereItIsStored) {
    const V3 s = normalized({1, 0, 1});
    const float intensity = 2, height = 1;
    const int W = 96, H = 96;
    Linear_Image position, img;
    ASSERT_TRUE(render(sun_over_plane(s, intensity, height), W, H, 1, {{"LUMAREK_DEBUG_RENDER", "position"}}, &position));
    ASSERT_TRUE(render(sun_over_plane(s, intensity, height), W, H, 16, {}, &img));
    // Lambert under a sun of irradiance I at incidence cosine s.z.
    const double lit = intensity * s[2] / PI;
    std::vector<double> sunlit, shadow;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float* p = position.at(x, y);
            if (std::fabs(p[2]) > 1e-3f) continue;  // the blocker, or a pixel across its edge
            // Where the ray towards the sun meets the blocker's plane.
            const double t = height / s[2];
            const double bx = p[0] + t * s[0], by = p[1] + t * s[1];
            const double inside = std::fmin(0.5 - std::fabs(bx), 0.5 - std::fabs(by));
            if (std::fabs(inside) < 0.06) continue;  // pixels straddling the shadow's edge
            (inside > 0 ? shadow : sunlit).push_back(luminance(img.at(x, y)));
        }
    expect_within(estimate(sunlit), lit, 0.01, "sunlit ground");
    ASSERT_GT(shadow.size(), 20u) << "the shadow falls where the sun's direction puts it";
    EXPECT_LT(estimate(shadow).mean, 1e-3 * lit) << "shadow";
}

// ---------------------------------------------------------------------------
// Textures of a package are found beside it, whatever the working directory.

TEST(RenderCorrectness, PackageTextureIsFoundInThePackageFolder) {
    // A red image texture on a square, under a white world; the image sits in
    // the package folder and the package names it by a relative path. The
    // working directory of this test is not the package's.
    Package_Desc p;
    p.world_color = {1, 1, 1};
    p.world_strength = 1;
    p.cameras.push_back(camera({0, 0, 5}, {0, 0, -1}, {0, 1, 0}, 50));
    nodes::Node_Graph graph = nodes::build_pbr_surface_preset_graph(preset(0.5f, 0.6f), nullptr);
    nodes::Node_Handle surface = nodes::INVALID_NODE;
    for (const nodes::Node& n : graph.nodes)
        if (n.type_id == nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id) surface = n.handle;
    ASSERT_NE(surface, nodes::INVALID_NODE);
    const nodes::Node_Handle texture = nodes::node_instantiate(&graph, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    nodes::link_create(&graph, texture, nodes::socket_find_by_identifier(&graph, texture, true, "color"), surface,
                       nodes::socket_find_by_identifier(&graph, surface, false, "base_color"));
    add_object(&p, square(2), lmk_pack::graph_from_node_graph(graph), {0, 0, 0});
    nodes::graph_destroy(&graph);
    p.textures.push_back(lmk_pack::Texture_Desc{.usage = 1, .kind = 1, .path = "maps/red.png", .data = {}});

    std::vector<uint8_t> rgba(4 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 220, rgba[i + 1] = 20, rgba[i + 2] = 20, rgba[i + 3] = 255;
    image::Byte_Buffer png;
    ASSERT_TRUE(image::encode_png_to_memory(4, 4, rgba, &png));
    const std::vector<lmk_pack::Package_File> files = {
        {"maps/red.png", lmk_pack::Bytes(png.data, png.data + png.size)}};
    image::byte_buffer_free(&png);
    ASSERT_FALSE(std::filesystem::exists("maps/red.png")) << "the working directory must not hold the image";

    const int W = 32, H = 32;
    Linear_Image img;
    ASSERT_TRUE(render(p, W, H, 4, {}, &img, nullptr, files));
    double red = 0, green = 0;
    for (int y = H / 2 - 4; y < H / 2 + 4; ++y)
        for (int x = W / 2 - 4; x < W / 2 + 4; ++x) red += img.at(x, y)[0], green += img.at(x, y)[1];
    // An image not found would leave the base colour its own grey.
    EXPECT_GT(red, 5 * green) << "the square shows the package's red image";
}

// A camera at the origin looking along `s` with a field of view of about
// 0.02 rad, so that a sun disk of half a degree fills the middle of the frame.
Package_Desc looking_at(V3 s) {
    Package_Desc p;
    const V3 up = std::fabs(s[2]) < 0.9f ? V3{0, 0, 1} : V3{0, 1, 0};
    p.cameras.push_back(camera({0, 0, 0}, s, up, 1200));
    // A package holds at least one mesh: a speck far below, out of sight.
    add_object(&p, square(0.1f), lmk_pack::pbr_material_graph(preset(0.5f, 0.5f), {}), {0, 0, -1000});
    return p;
}

// Mean radiance of the 4 x 4 pixels in the middle of the frame, and the
// brightest corner pixel.
struct Disk_Reading {
    double centre[3] = {0, 0, 0};
    double corner = 0;
};

Disk_Reading read_disk(const Linear_Image& img) {
    Disk_Reading d;
    for (int y = img.height / 2 - 2; y < img.height / 2 + 2; ++y)
        for (int x = img.width / 2 - 2; x < img.width / 2 + 2; ++x)
            for (int c = 0; c < 3; ++c) d.centre[c] += img.at(x, y)[c] / 16.0;
    for (int y : {0, img.height - 1})
        for (int x : {0, img.width - 1}) d.corner = std::fmax(d.corner, luminance(img.at(x, y)));
    return d;
}

double disk_solid_angle(double diameter) { return 2 * PI * (1 - std::cos(diameter / 2)); }

TEST(RenderCorrectness, PackageSunIsSeenWhereItIsStored) {
    const V3 s = normalized({0.3f, -0.5f, 0.6f});
    const float diameter = 0.01f, intensity = 0.5f;
    Package_Desc p = looking_at(s);
    lmk_pack::Light_Desc sun;
    sun.file_type = 0;
    sun.position = s;
    sun.size_a = diameter;
    sun.intensity = intensity;
    p.lights.push_back(sun);
    Linear_Image img;
    ASSERT_TRUE(render(p, 32, 32, 4, {}, &img));
    const Disk_Reading d = read_disk(img);
    // Colour x intensity is the irradiance; the disk spreads it evenly.
    const double radiance = intensity / disk_solid_angle(diameter);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.centre[c], radiance, 0.01 * radiance) << "channel " << c;
    EXPECT_EQ(d.corner, 0.0) << "nothing but the disk shines";
}

// The sky's sun: its disk shows the sky model's sun radiance, its
// irradiance spread over the disk, not that radiance once more divided by the
// disk's solid angle.
TEST(RenderCorrectness, SkySunDiskShowsItsIrradianceOverItsSolidAngle) {
    const V3 s = normalized({-0.4f, 0.7f, 0.8f});
    Package_Desc p = looking_at(s);
    lmk_pack::Light_Desc sky;
    sky.file_type = 7;
    sky.flags = 0x08;  // with its sun
    sky.position = s;
    sky.intensity = 0.05f;  // keeps the disk within half-float range
    p.lights.push_back(sky);

    // The package's own account of the sun: colour x intensity is the
    // irradiance it delivers, over a disk of the sky's angular diameter.
    const std::string dir = lmk_pack::make_temp_dir("lmk_sky_sun");
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(p), dir + "/scene.lmk"));
    ir_scene::Lmk_Load_Result converted =
        ir_scene::load_and_convert_lmk_file(dir + "/scene.lmk", std::pmr::get_default_resource());
    lmk_pack::remove_tree(dir);
    ASSERT_TRUE(converted.ok);
    const Infinite_Light* sun = nullptr;
    for (const Infinite_Light& l : converted.scene.infinite_lights)
        if (l.type == InfiniteLightType::Distant_Sun) sun = &l;
    ASSERT_NE(sun, nullptr);
    const double omega = disk_solid_angle(sun->angular_diameter);
    const double irradiance[3] = {sun->color.x * sun->intensity, sun->color.y * sun->intensity,
                                  sun->color.z * sun->intensity};
    gpu_scene::destroy_scene(&converted.scene, nullptr);

    Linear_Image img;
    ASSERT_TRUE(render(p, 32, 32, 4, {}, &img));
    const Disk_Reading d = read_disk(img);
    const double expected_luminance =
        (0.2126 * irradiance[0] + 0.7152 * irradiance[1] + 0.0722 * irradiance[2]) / omega;
    const double seen_luminance = 0.2126 * d.centre[0] + 0.7152 * d.centre[1] + 0.0722 * d.centre[2];
    EXPECT_NEAR(seen_luminance, expected_luminance, 0.03 * expected_luminance);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(d.centre[c], irradiance[c] / omega, 0.03 * irradiance[c] / omega) << "channel " << c;
    // Outside the disk only the sky remains, orders of magnitude darker.
    EXPECT_GT(d.corner, 0.0);
    EXPECT_LT(d.corner, 1e-3 * expected_luminance);
}

}  // namespace
