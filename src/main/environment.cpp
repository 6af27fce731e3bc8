// Environment lighting and the Render Settings tab.
//
// The environment settings live for the whole run; a scene brings its own
// lights, which are saved at adoption so that Scene Default restores exactly
// what was imported. Any other mode rebuilds the scene's infinite lights (a
// constant colour, an environment map, or a procedural sky with its sun) and
// pushes lights and infinite lights to the uploaded scene at once.
//
// Environment maps: a file that exists but does not decode is refused with a
// warning (the mode then renders the constant colour), and the default map
// (a clear sky the build bakes) is looked up beside the program, never in the
// working folder.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/memory.h"
#include "image/image.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/gpu/framing.h"
#include "image/image_load.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "maths/maths.h"
#include "renderer/scene.h"
#include "renderer/sky.h"
#include "ui/property_inspector.h"
#include "ui/widgets.h"
#include "ui/widgets_color.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace test {

using logging::Category;

static std::string_view _file_name(std::string_view p) {
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Scene adoption and unloading.

void _init_scene_environment_lighting(App_State* app, std::pmr::memory_resource* allocator) {
    Environment_Lighting_Settings& env = app->environment;
    if (!app->environment_initialized) {
        app->environment_initialized = true;
        std::pmr::string path(env.hdri_path.get_allocator());
        env = Environment_Lighting_Settings{};
        env.hdri_path = std::move(path);
    }
    const gpu_scene::Scene& scene = app->scene;
    // Fallback lights (and their surround) are not the scene's: Scene
    // Default places them again for the camera of the moment.
    if (scene.fallback_lights)
        env.saved_lights = std::pmr::vector<Light>(allocator);
    else
        env.saved_lights = std::pmr::vector<Light>(scene.lights.begin(), scene.lights.end(), allocator);
    if (scene.fallback_lights)
        env.saved_infinite_lights = std::pmr::vector<Infinite_Light>(allocator);
    else
        env.saved_infinite_lights =
            std::pmr::vector<Infinite_Light>(scene.infinite_lights.begin(), scene.infinite_lights.end(), allocator);
    for (const Infinite_Light& l : scene.infinite_lights) {
        if (l.type != InfiniteLightType::Environment_Map || l.texture_index < 0 ||
            size_t(l.texture_index) >= scene.textures.size())
            continue;
        env.hdri_texture_index = l.texture_index;
        env.hdri_problem.clear();
        const std::pmr::string& p = scene.textures[size_t(l.texture_index)].path;
        if (!p.empty()) env.hdri_path = std::pmr::string(p, allocator);
        break;
    }
}

void _cleanup_scene_environment_lighting(App_State* app) {
    Environment_Lighting_Settings& env = app->environment;
    std::pmr::vector<Light>(env.saved_lights.get_allocator()).swap(env.saved_lights);
    std::pmr::vector<Infinite_Light>(env.saved_infinite_lights.get_allocator()).swap(env.saved_infinite_lights);
    std::pmr::string(env.hdri_path.get_allocator()).swap(env.hdri_path);
    env.hdri_texture_index = -1;
    env.hdri_problem.clear();
    env.mode = 0;
    env.fallback_lights_withdrawn = false;
}

// ---------------------------------------------------------------------------
// The infinite lights of a mode.
//
// They are laid out in a frame with Z up: the sun's azimuth turns from +X
// towards +Y and its elevation rises from the XY ground; a map's pole (the top
// of its image) stands on +Z with the image's middle along +X. On a Y-up
// scene the frame's X, Y and Z become the scene's Z, X and Y. That is the turn
// between a latitude-longitude image read with its pole on Z and the same
// image read with its pole on Y, as a Y-up stage's dome light reads its image:
// a map then shows its middle along +Z, and the map, the sky baked from the
// same settings and its sun keep their places against one another and the
// ground.

static maths::Vec3 _to_scene(gpu_scene::Up_Axis up, maths::Vec3 v) {
    return up == gpu_scene::Up_Axis::Y ? maths::Vec3{v.y, v.z, v.x} : v;
}

// The flag that puts a latitude-longitude image's pole on Z (else on Y).
static uint32_t _pole_flag(gpu_scene::Up_Axis up) {
    return up == gpu_scene::Up_Axis::Y ? 0u : renderer::PROCEDURAL_SKY_FLAG_POLE_Z;
}

static void _identity(float4x4* m) {
    *m = float4x4{};
    for (int i = 0; i < 4; ++i) (*m)[i][i] = 1.0f;
}

// A light's rotation from its three columns, and the world-to-light rotation
// (the transposed one).
static void _set_rotation(Infinite_Light* l, maths::Vec3 x, maths::Vec3 y, maths::Vec3 z) {
    const maths::Vec3 columns[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
        const maths::Vec3 c = columns[k];
        l->transform[k] = float4(c.x, c.y, c.z, 0.0f);
        l->world_to_light[0][k] = c.x;
        l->world_to_light[1][k] = c.y;
        l->world_to_light[2][k] = c.z;
    }
}

static Infinite_Light _blank(InfiniteLightType type, const Environment_Lighting_Settings& env,
                             gpu_scene::Up_Axis up) {
    Infinite_Light l{};
    l.type = type;
    l.texture_index = -1;
    _identity(&l.transform);
    _identity(&l.world_to_light);
    l.color = packed_float3{1, 1, 1};
    l.intensity = env.intensity;
    l.exposure = env.exposure;
    l.flags = _pole_flag(up);
    return l;
}

static Infinite_Light _constant_colour(const Environment_Lighting_Settings& env, gpu_scene::Up_Axis up) {
    Infinite_Light l = _blank(InfiniteLightType::Solid_Ambient, env, up);
    l.color = packed_float3{env.ambient_color[0], env.ambient_color[1], env.ambient_color[2]};
    return l;
}

// The map, turned by the dome rotation about the up axis: where its image's
// middle, its quarter (u = 1/4) and its top look, as the light's columns in
// the order its pole asks.
static Infinite_Light _environment_map(const Environment_Lighting_Settings& env, gpu_scene::Up_Axis up) {
    Infinite_Light l = _blank(InfiniteLightType::Environment_Map, env, up);
    l.texture_index = env.hdri_texture_index;
    const float r = env.dome_rotation * 0.017453292f, c = std::cos(r), s = std::sin(r);
    const maths::Vec3 middle = _to_scene(up, {c, s, 0}), quarter = _to_scene(up, {-s, c, 0}),
                      top = _to_scene(up, {0, 0, 1});
    if (up == gpu_scene::Up_Axis::Y) _set_rotation(&l, quarter, top, middle);
    else _set_rotation(&l, middle, quarter, top);
    return l;
}

struct Sky_Model_Row {
    uint32_t flags;
    float intensity_factor;
    float model_slot;
};
static constexpr Sky_Model_Row SKY_MODELS[4] = {
    {33, 1.0f, 0.3f},   // Hosek-Wilkie
    {49, 1.0f, 0.3f},   // Preetham
    {37, 0.03f, 1.0f},  // Nishita (single scattering)
    {41, 0.03f, 1.0f},  // Hillaire (multiple scattering)
};

static void _append_sky(const Environment_Lighting_Settings& env, gpu_scene::Up_Axis up,
                        std::pmr::vector<Infinite_Light>* out) {
    constexpr float DEG = 0.017453292f;
    const float e = std::clamp(env.sun_elevation, -5.0f, 90.0f) * DEG, a = env.sun_azimuth * DEG;
    // The frame is divided by its lengths (not normalize's reciprocal
    // product): the sky has always been placed so.
    const maths::Vec3 d0 =
        maths::normalize_by_division({std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e)});
    const maths::Vec3 h = {std::fabs(d0.z) < 0.999f ? 0.0f : 1.0f, 0.0f, std::fabs(d0.z) < 0.999f ? 1.0f : 0.0f};
    const maths::Vec3 R0 = maths::normalize_by_division(maths::cross(h, d0));
    const maths::Vec3 U0 = maths::normalize_by_division(maths::cross(d0, R0));
    const maths::Vec3 d = _to_scene(up, d0), R = _to_scene(up, R0), U = _to_scene(up, U0);
    const Sky_Model_Row& row = SKY_MODELS[env.sky_model >= 0 && env.sky_model < 4 ? env.sky_model : 0];
    const float t = std::clamp(env.turbidity, 1.0f, 10.0f);

    Infinite_Light sky = _blank(InfiniteLightType::Procedural_Sky, env, up);
    sky.transform[0] = float4(R.x, R.y, R.z, 1.0f);
    sky.transform[1] = float4(U.x, U.y, U.z, 0.0f);
    sky.transform[2] = float4(d.x, d.y, d.z, 1.0f);
    sky.transform[3] = float4(t, 1.0f, row.model_slot, 0.3f);
    sky.intensity = row.intensity_factor * env.intensity;
    sky.angular_diameter = 0.009512044f;
    sky.flags = (row.flags & ~renderer::PROCEDURAL_SKY_FLAG_POLE_Z) | _pole_flag(up);
    out->push_back(sky);

    if (env.solar_disc_nee && env.sun_elevation > -0.25f) {
        Infinite_Light sun = _blank(InfiniteLightType::Distant_Sun, env, up);
        _set_rotation(&sun, R, U, d);
        sun.intensity = row.intensity_factor * env.intensity;
        sun.angular_diameter = 0.009512044f;
        sun.flags = 64;
        out->push_back(sun);
    }
}

std::pmr::vector<Infinite_Light> environment_infinite_lights(const Environment_Lighting_Settings& env,
                                                             size_t texture_count,
                                                             std::pmr::memory_resource* allocator,
                                                             gpu_scene::Up_Axis up) {
    std::pmr::vector<Infinite_Light> out(allocator);
    switch (env.mode) {
        case 0: out.assign(env.saved_infinite_lights.begin(), env.saved_infinite_lights.end()); break;
        case 1:
            if (env.hdri_texture_index >= 0 && size_t(env.hdri_texture_index) < texture_count)
                out.push_back(_environment_map(env, up));
            else
                out.push_back(_constant_colour(env, up));
            break;
        case 2: out.push_back(_constant_colour(env, up)); break;
        case 3: _append_sky(env, up, &out); break;
        default: break;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Applying.

void _apply_environment_lighting(App_State* app, std::pmr::memory_resource* allocator) {
    if (!app->scene_loaded) return;
    Environment_Lighting_Settings& env = app->environment;
    gpu_scene::Scene& scene = app->scene;
    std::pmr::vector<Light> lights(allocator);
    if (env.mode == 0 || env.keep_analytical_lights) lights.assign(env.saved_lights.begin(), env.saved_lights.end());
    if (env.mode == 1 && (env.hdri_texture_index < 0 || size_t(env.hdri_texture_index) >= scene.textures.size())) {
        const std::string fallback = default_environment_map_path();
        if (fallback.empty()) {
            logging::warn(Category::Scene,
                          "Default environment map %s not found beside the program; using the constant colour",
                          DEFAULT_ENVIRONMENT_MAP);
            env.hdri_problem =
                "the default map " + std::string(_file_name(DEFAULT_ENVIRONMENT_MAP)) + " is not beside the program";
        } else {
            _ensure_env_hdri_loaded(app, fallback, allocator);
        }
    }
    std::pmr::vector<Infinite_Light> infinite =
        environment_infinite_lights(env, scene.textures.size(), allocator, scene.up_axis);
    // A scene that brought no light: its fallback lights and their surround
    // stand in under Scene Default alone, placed for the camera the viewport
    // looks through now; any other mode brings its own light and they all
    // stay away (Keep Analytical Lights keeps the scene's own lights only).
    env.fallback_lights_withdrawn = scene.fallback_lights && env.mode != 0;
    if (scene.fallback_lights && env.mode == 0) {
        const gpu_scene::Camera& camera = *app_active_camera(app);
        gpu_scene::fallback_lights_append(scene, camera, &lights, &infinite, &app->fallback_probe);
        app->fallback_lights_camera = camera;
    }
    gpu_scene::replace_scene_lights(&scene, std::move(lights));
    gpu_scene::replace_scene_infinite_lights(&scene, std::move(infinite));
    if (app->scene_gpu_loaded) {
        if (app->viewport_target.width) renderer::render_target_wait_idle(&app->viewport_target);
        renderer::scene_gpu_update_lights(&app->renderer, &app->scene_gpu, scene.lights, scene.infinite_lights, &scene,
                                          app->allocator);
    }
    if (app->viewport_target.width) app_reset_viewport_accumulation(app);
}

// ---------------------------------------------------------------------------
// Environment map files.

std::string default_environment_map_path() {
    std::filesystem::path dir = program_folder();
    // The program's folder and the folders above it, as far as a build tree
    // places the program below the sources.
    for (int up = 0; up < 5 && !dir.empty(); ++up) {
        std::filesystem::path candidate = dir / std::string(DEFAULT_ENVIRONMENT_MAP);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return {};
}

// What lights the scene when a chosen map cannot be used: the map in use
// stays (a working environment is not thrown away for one that fails); with
// none, the constant colour stands in.
static std::string _what_stands_in(const App_State* app) {
    const int32_t index = app->environment.hdri_texture_index;
    if (index >= 0 && size_t(index) < app->scene.textures.size())
        return "the map in use, " + environment_map_slot_text(app) + ", stays";
    return "the constant colour stands in";
}

bool _ensure_env_hdri_loaded(App_State* app, std::string_view path, std::pmr::memory_resource* allocator) {
    if (path.empty()) return false;
    Environment_Lighting_Settings& env = app->environment;
    // A file that cannot be decoded would reach the upload as a texture that
    // fails there; it is refused here, and what stands in is said. The path
    // gets the check every reader makes (a missing file, a folder, a pipe or
    // a device, a loop of links, a name too long: each said as what it is,
    // a pipe never waited on), then its header, as every image's is, so that
    // a file declaring a huge size is never decoded.
    std::string why = image_file_problem(path);
    image::Image probe;
    if (!why.empty() || !image::load_image_hdr_from_file_into(path, &probe, common::temp_allocator())) {
        if (why.empty()) why = image_file_problem(path, true);
        if (why.empty()) why = "its pixels could not be decoded as a float image";
        const std::string instead = _what_stands_in(app);
        logging::warn(Category::Scene, "Environment map %s could not be loaded: %s; %s", path, why, instead);
        env.hdri_problem = std::string(_file_name(path)) + " could not be loaded: " + why + "; " + instead;
        return false;
    }
    // A map that decodes with part of the image lost (missing tiles decode
    // black) or possibly wrong (a damaged palette) is used, and the loss is
    // said where the user looks.
    const std::string lost = image::image_decode_loss_text(probe.loss);
    const char* kind = image::image_decode_loss_kind(probe.loss);
    image::image_free(&probe);
    gpu_scene::Scene& scene = app->scene;
    gpu_scene::Scene_Texture tex;
    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    tex.name = std::pmr::string(name, allocator);
    tex.from_file = 1;
    tex.keep_float_pixels = 1;
    tex.path = std::pmr::string(path, allocator);
    tex.is_color = 0;
    const gpu_scene::Append_Texture_Result r = gpu_scene::append_scene_texture(&scene, std::move(tex), allocator);
    if (r.index == 0xFFFFFFFFu) return false;
    app->environment.hdri_texture_index = int32_t(r.index);
    app->environment.hdri_problem.clear();
    app->scene_loaded = true;
    app->environment.hdri_path = std::pmr::string(path, app->environment.hdri_path.get_allocator());
    if (!lost.empty())
        app_note_loss(app, kind ? common::format("Environment map %s loaded %s: %s", _file_name(path), kind, lost)
                                : common::format("Environment map %s loaded with every pixel, but %s",
                                                 _file_name(path), lost));
    return true;
}

std::string environment_map_slot_text(const App_State* app) {
    const Environment_Lighting_Settings& env = app->environment;
    const auto& textures = app->scene.textures;
    if (env.hdri_texture_index >= 0 && size_t(env.hdri_texture_index) < textures.size()) {
        const gpu_scene::Scene_Texture& t = textures[size_t(env.hdri_texture_index)];
        if (!t.name.empty()) return std::string(t.name);
        if (!t.path.empty()) return std::string(_file_name(t.path));
        return "Texture_" + std::to_string(env.hdri_texture_index);
    }
    return "none \xE2\x80\x94 constant colour";
}

void _prompt_and_load_env_hdri(App_State* app, std::pmr::memory_resource*) {
    static constexpr std::string_view EXTENSIONS[] = {"hdr", "exr", "png", "jpg", "jpeg", "tif", "tiff"};
    app_begin_file_dialog(app, File_Request::Environment_Map,
                          {.kind = platform::Dialog_Kind::Open,
                           .title = "Select Environment Map (HDRI / EXR)",
                           .extensions = EXTENSIONS});
}

void _load_env_hdri_answer(App_State* app, std::string_view path, std::pmr::memory_resource* allocator) {
    if (_ensure_env_hdri_loaded(app, path, allocator)) {
        app->environment.mode = 1;
        _apply_environment_lighting(app, allocator);
    }
}

// ---------------------------------------------------------------------------
// Settings defaults.

renderer::Render_Settings builtin_render_settings() {
    // The start-up defaults with no options given, at an interactive sample
    // count and path depth.
    renderer::Render_Settings s = default_render_settings(App_Options{});
    s.integrator.samples_per_pixel = 16;
    s.integrator.max_bounces = 4;
    return s;
}

// ---------------------------------------------------------------------------
// The Render Settings tab.

using ui::wu::fill;
using ui::wu::fixed;

// The label column of the tab's own rows starts this narrow and widens to its
// longest label, leaving the values as much of a narrow panel as it can.
constexpr float LABEL_COLUMN = 96;


static bool _drag_row(ui::UI_Context* ctx, std::string_view row, std::string_view id, float* value, const char* format,
                      float speed, float min, float max, float def) {
    bool reset = false;
    ui::property_row_begin(ctx, row, *value != def, &reset, LABEL_COLUMN);
    bool changed = ui::drag_float(ctx, id, value, format, fill(), speed, min, max, 0, def);
    if (reset) {
        *value = def;
        changed = true;
    }
    ui::property_row_end(ctx);
    return changed;
}

static bool _slider_row(ui::UI_Context* ctx, std::string_view row, std::string_view id, float* value,
                        const char* format, float min, float max, float step, float def) {
    bool reset = false;
    ui::property_row_begin(ctx, row, *value != def, &reset, LABEL_COLUMN);
    bool changed = ui::slider_float(ctx, id, value, format, fill(), false, min, max, step, def);
    if (reset) {
        *value = def;
        changed = true;
    }
    ui::property_row_end(ctx);
    return changed;
}

static bool _environment_section(App_State* app, ui::UI_Context* ctx) {
    Environment_Lighting_Settings& env = app->environment;
    bool changed = false, reset = false;
    static constexpr std::string_view MODES[4] = {"Scene Default", "Environment Map (HDRI)", "Constant Color",
                                                  "Procedural Sky"};
    ui::property_row_begin(ctx, "Mode", false, &reset, LABEL_COLUMN);
    int mode = env.mode;
    if (ui::dropdown(ctx, "EnvLightModeDrop", MODES, 4, &mode)) {
        env.mode = std::clamp(mode, 0, 3);
        changed = true;
    }
    ui::property_row_end(ctx);
    if (env.mode != 0) {
        ui::property_row_begin(ctx, "Scene Lights", false, &reset, LABEL_COLUMN);
        changed |= ui::checkbox(ctx, "Keep Analytical Lights", &env.keep_analytical_lights);
        ui::tooltip(ctx, "Keep finite scene lights (point/area/spot) active alongside environment lighting");
        ui::property_row_end(ctx);
        changed |= _drag_row(ctx, "Intensity", "##EnvIntensity", &env.intensity, "%.2f", 0.05f, 0, 100, 1);
        changed |= _drag_row(ctx, "Exposure", "##EnvExposure", &env.exposure, "%+.1f EV", 0.1f, -16, 16, 0);
    }
    if (env.mode == 1) {
        // The slot names the map the scene holds; without one it says that the
        // constant colour stands in, and why. The load button sits below.
        static const float MUTED[4] = {0.62f, 0.64f, 0.70f, 1.0f};
        static const float WARNING[4] = {1.0f, 0.62f, 0.35f, 1.0f};
        const bool loaded = env.hdri_texture_index >= 0 && size_t(env.hdri_texture_index) < app->scene.textures.size();
        const float h = ctx->theme.property_row_height;
        ui::property_row_begin(ctx, "HDRI File", false, &reset, LABEL_COLUMN);
        const uint32_t column = ui::column_begin(ctx, "EnvHdriSlotColumn", fill(), ui::UI_Size{}, 0, 0, 0, 2);
        const ui::Cache_Lookup last = ui::box_cache_lookup(ctx, ctx->boxes[column].id);
        ui::row_begin(ctx, "EnvHdriSlotRow", fill(), fixed(h), 1);
        ui::label_fitted(ctx, "###EnvHdriSlot", environment_map_slot_text(app), fill(), loaded ? nullptr : MUTED);
        ui::box_end(ctx);
        if (!env.hdri_problem.empty()) {
            const float width = last.found && last.entry.rect[2] > 0 ? last.entry.rect[2] : 0;
            int line = 0;
            for (const std::string& text : ui::wrap_label_lines(ctx, "\xE2\x9A\xA0 " + env.hdri_problem, width)) {
                ui::push_id(ctx, std::to_string(line++));
                ui::label_fitted(ctx, "###EnvHdriProblem", text, fill(), WARNING);
                ui::pop_id(ctx);
            }
        }
        if (ui::button(ctx, "Load HDRI...", fill(), fixed(h)))
            _prompt_and_load_env_hdri(app, app->allocator);
        ui::tooltip(ctx, loaded ? "Loaded: " + std::string(app->scene.textures[size_t(env.hdri_texture_index)].path) +
                                      " (choose another: HDR, EXR, PNG, JPEG)"
                                : std::string("Choose an environment map (HDR, EXR, PNG, JPEG)"));
        ui::box_end(ctx);  // column
        ui::property_row_end(ctx);
        changed |= _slider_row(ctx, "Dome Rotation", "##EnvRotation", &env.dome_rotation, "%.0f°", -180, 180, 1, 0);
    }
    if (env.mode == 2) {
        ui::property_row_begin(ctx, "Ambient Color", false, &reset, LABEL_COLUMN);
        changed |= ui::color_edit3(ctx, "##EnvSolidColor", env.ambient_color);
        ui::property_row_end(ctx);
    }
    if (env.mode == 3) {
        static constexpr std::string_view MODELS[4] = {"Hosek-Wilkie", "Preetham", "Nishita (Single)",
                                                       "Hillaire (Multi)"};
        ui::property_row_begin(ctx, "Sky Model", false, &reset, LABEL_COLUMN);
        int model = env.sky_model;
        if (ui::dropdown(ctx, "EnvSkyModelDrop", MODELS, 4, &model)) {
            env.sky_model = std::clamp(model, 0, 3);
            changed = true;
        }
        ui::property_row_end(ctx);
        changed |= _slider_row(ctx, "Sun Elevation", "##EnvSunElev", &env.sun_elevation, "%.1f°", -5, 90, 1, 40);
        changed |= _slider_row(ctx, "Sun Azimuth", "##EnvSunAzim", &env.sun_azimuth, "%.0f°", 0, 360, 1, 45);
        changed |= _slider_row(ctx, "Turbidity", "##EnvTurbidity", &env.turbidity, "%.1f", 1, 10, 0.1f, 2.5f);
        ui::property_row_begin(ctx, "Direct Sun", false, &reset, LABEL_COLUMN);
        changed |= ui::checkbox(ctx, "Enable Solar Disc NEE", &env.solar_disc_nee);
        ui::property_row_end(ctx);
    }
    return changed;
}

static void _camera_section(App_State* app, ui::UI_Context* ctx) {
    // Before a scene is adopted (the first load) there is no camera: its
    // rows would read zeros.
    if (!app->scene_loaded) {
        static const float MUTED[4] = {0.62f, 0.64f, 0.70f, 1.0f};
        ui::label(ctx, "No scene loaded yet.", {}, {}, 0, MUTED);
        return;
    }
    gpu_scene::Camera* cam = const_cast<gpu_scene::Camera*>(app_active_camera(app));
    _drag_row(ctx, "Focal Length", "##CamFocalLength", &cam->focal_length, "%.1f mm", 0.25f, 1, 500, 35);
    _drag_row(ctx, "Sensor Size", "##CamSensorW", &cam->horizontal_aperture, "W: %.1f mm", 0.1f, 1, 100, 36);
    _drag_row(ctx, "Sensor Size##H", "##CamSensorH", &cam->vertical_aperture, "H: %.1f mm", 0.1f, 1, 100, 24);
    // The exposure reaches as far as a camera keeps: a light kept at the
    // brightest can be brought into view.
    _drag_row(ctx, "Exposure", "##CamExposureOptics", &cam->exposure, "%+.1f EV", 0.1f, -gpu_scene::EXPOSURE_LIMIT,
              gpu_scene::EXPOSURE_LIMIT, 0);
    bool clip_changed =
        _drag_row(ctx, "Clip Range", "##CamClipStart", &cam->near_clip, "Near: %.3f", 0.01f, 0.0001f, 1000, 0.01f);
    clip_changed |= _drag_row(ctx, "Clip Range##Far", "##CamClipEnd", &cam->far_clip, "Far: %.0f", 10, 1, 10000000,
                              100000);
    // A range set here is judged as one read from a file: a reversed one is
    // named, once while it stays reversed (a drag past the far end gives a
    // new value each frame).
    static bool reversed_named = false;
    if (clip_changed) {
        const std::string judged = gpu_scene::camera_clip_range_make_sane(cam);
        if (!judged.empty() && !reversed_named)
            logging::warn(Category::Scene, "Camera %q: %s", std::string_view(cam->name), judged);
        reversed_named = !judged.empty();
    }
    _drag_row(ctx, "Focus / f-Stop", "##CamFocusDist", &cam->focus_distance, "Dist: %.2f", 0.1f, 0.05f, 100000, 10);
    _drag_row(ctx, "Focus / f-Stop##F", "##CamFStop", &cam->f_stop, "f/%.1f", 0.1f, 0, 64, 0);
}

void app_draw_render_settings_tab(App_State* app, ui::UI_Context* ctx) {
    const float no_bg[4] = {0, 0, 0, 0};
    // Rows keep their labels' and values' smallest widths: a panel narrower
    // than that scrolls sideways.
    const uint32_t scroll = ui::scroll_area_begin(ctx, "RenderSettingsScroll", fill(), fill(), 6, 8, 10, 8, 10, no_bg);
    ctx->boxes[scroll].flags |= ui::Scroll_X;
    ui::row_begin(ctx, "RenderSettingsPresetToolbar", fill(), ui::UI_Size{}, 1);
    if (ui::button(ctx, "Reset All Settings", fixed(150), fixed(26))) {
        renderer::Render_Settings s = builtin_render_settings();
        s.overlays.selected_instance_id = app->render_settings.overlays.selected_instance_id;
        s.overlays.selected_submesh_id = app->render_settings.overlays.selected_submesh_id;
        app->render_settings = s;
    }
    ui::box_end(ctx);
    if (ui::collapsing_section_begin(ctx, "Environment Lighting")) {
        if (_environment_section(app, ctx)) _apply_environment_lighting(app, app->allocator);
        ui::collapsing_section_end(ctx);
    }
    if (ui::collapsing_section_begin(ctx, "Camera Optics & Frustum")) {
        _camera_section(app, ctx);
        ui::collapsing_section_end(ctx);
    }
    // Rows, sections, ranges and labels come from the settings' field tags;
    // the frame driver's settings diff decides what a change costs.
    static const renderer::Render_Settings defaults = builtin_render_settings();
    ui::property_struct(ctx, &app->render_settings.integrator, &defaults.integrator);
    ui::property_struct(ctx, &app->render_settings.film, &defaults.film);
    ui::box_end(ctx);
}

}  // namespace test
