// The Viewport tab, picking, framing the selection and dropping materials
// onto objects.
//
// Selection: `selected_instance` (-1 none) and `selected_submesh` (-1 the
// whole instance) are mirrored into the settings' highlight ids (index + 1,
// 0 none). A drop selects the object it changed, instance and submesh
// together, so the highlight and the selection always name the same object.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "common/memory.h"
#include "ir_scene/gpu/framing.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "maths/maths.h"
#include "renderer/scene.h"
#include "ui/font.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_util.h"

namespace test {

using logging::Category;

// ---------------------------------------------------------------------------
// Selection.

void app_set_selection(App_State* app, int32_t instance, int32_t submesh) {
    app->selected_instance = instance;
    app->selected_submesh = instance >= 0 ? submesh : -1;
    app->render_settings.overlays.selected_instance_id = instance >= 0 ? uint32_t(instance + 1) : 0;
    app->render_settings.overlays.selected_submesh_id =
        instance >= 0 && submesh >= 0 ? uint32_t(submesh + 1) : 0;
}

// ---------------------------------------------------------------------------
// The ground grid's spacing.

// How far ahead along the camera's middle ray the ground lies (0: it lies
// behind, or the camera looks along it).
static float _ground_ahead(const gpu_scene::Camera& camera, gpu_scene::Up_Axis up) {
    const auto& m = camera.transform.m;  // m[column][row]; the camera looks along minus its third column
    const int axis = up == gpu_scene::Up_Axis::Y ? 1 : 2;
    const float back_length = maths::length(maths::load3(m[2]));
    if (!(back_length > 0.0f) || !std::isfinite(back_length)) return 0.0f;
    const float rise = -m[2][axis] / back_length, height = m[3][axis];
    if (!(height * rise < 0.0f)) return 0.0f;
    return -height / rise;
}

float app_grid_distance(App_State* app) {
    const gpu_scene::Camera* camera = app_active_camera(app);
    float look = app->viewport_camera.orbit_distance;
    if (camera != &app->viewport_camera.camera) {
        // The point a scene camera aims at is the one the free camera taken
        // from it orbits: C leaves the grid as it was.
        App_State::Scene_Camera_Aim& aim = app->scene_camera_aim;
        if (aim.camera != camera || aim.focus_distance != camera->focus_distance ||
            std::memcmp(&aim.transform, &camera->transform, sizeof aim.transform) != 0) {
            aim = {camera, camera->transform, camera->focus_distance,
                   app_viewport_camera_from(app, *camera).orbit_distance};
        }
        look = aim.distance;
    }
    const float ground = _ground_ahead(*camera, app->scene.up_axis);
    return ground > 0.0f && ground < look ? ground : look;
}

static std::string _instance_name(const gpu_scene::Scene& scene, int64_t i) {
    const std::pmr::string& n = scene.instances[size_t(i)].name;
    if (!n.empty()) return std::string(n);
    char buf[32];
    std::snprintf(buf, sizeof buf, "Instance_%d", int(i));
    return buf;
}

static std::string_view _material_name(const gpu_scene::Scene& scene, int64_t m) {
    if (m < 0 || size_t(m) >= scene.materials.size()) return "None";
    return scene.materials[size_t(m)].name;
}

// Pointer in window points over the canvas rectangle -> normalised point,
// with the render size the pick uses.
struct Pick_Point {
    uint32_t width = 0, height = 0;
    float x = 0, y = 0;
};

static Pick_Point _pick_point(const App_State* app, const float rect[4], float px, float py) {
    Pick_Point p;
    const float w = std::max(rect[2], 1.0f), h = std::max(rect[3], 1.0f);
    p.width = app->viewport_target.width ? app->viewport_target.width : uint32_t(w);
    p.height = app->viewport_target.height ? app->viewport_target.height : uint32_t(h);
    p.x = std::clamp((px - rect[0]) / w, 0.0f, 1.0f);
    p.y = std::clamp((py - rect[1]) / h, 0.0f, 1.0f);
    return p;
}

// ---------------------------------------------------------------------------
// Picking.

void _handle_viewport_object_pick(App_State* app, const ui::Dock_Node* leaf, bool submesh, float x, float y) {
    if (!app->scene_loaded) return;
    float rect[4];
    if (app->viewport_canvas_rect[2] > 0 && app->viewport_canvas_rect[3] > 0) {
        std::copy(app->viewport_canvas_rect, app->viewport_canvas_rect + 4, rect);
    } else {
        if (!leaf || leaf->rect[2] <= 0 || leaf->rect[3] <= 28) return;
        const float avail_w = leaf->rect[2], avail_h = std::max(leaf->rect[3] - 28, 1.0f);
        const float w = app->viewport_size[0] > 0 ? app->viewport_size[0] : avail_w;
        const float h = app->viewport_size[1] > 0 ? app->viewport_size[1] : avail_h;
        rect[0] = leaf->rect[0] + (avail_w - w) * 0.5f;
        rect[1] = leaf->rect[1] + 28 + (avail_h - h) * 0.5f;
        rect[2] = w;
        rect[3] = h;
    }
    if (x < rect[0] || y < rect[1] || x > rect[0] + rect[2] || y > rect[1] + rect[3]) return;
    // A click on the viewport's own controls is theirs.
    if (viewport_overlays_hold(app->viewport_overlays, x, y)) return;
    const Pick_Point p = _pick_point(app, rect, x, y);
    const gpu_scene::Scene& scene = app->scene;
    const renderer::Pick_Result hit =
        renderer::pick_scene_object(scene, app_active_camera(app), p.width, p.height, p.x, p.y,
                                    gpu_scene::scene_rays_ready(&app->scene_rays));
    if (!hit.hit || hit.instance_index < 0 || size_t(hit.instance_index) >= scene.instances.size()) {
        app_set_selection(app, -1, -1);
        return;
    }
    const int32_t e = int32_t(hit.instance_index);
    const gpu_scene::Instance& inst = scene.instances[size_t(e)];
    app->editor_instance_index = e;
    const auto valid_material = [&](int64_t m) { return m >= 0 && size_t(m) < scene.materials.size(); };
    if (submesh) {
        const int32_t s = int32_t(std::max<int64_t>(hit.submesh_index, 0));
        app->editor_submesh_index = s;
        app_set_selection(app, e, s);
        if (valid_material(hit.material_index)) app->editor_material_index = int32_t(hit.material_index);
        logging::info(Category::Scene, "[Picker] Selected submesh [%d] of instance [%d] %q -> material [%d] %q (t=%.2f)",
                      s, e, _instance_name(scene, e), app->editor_material_index,
                      _material_name(scene, app->editor_material_index), double(hit.distance));
    } else {
        app->editor_submesh_index = -1;
        app_set_selection(app, e, -1);
        int64_t m = -1;
        if (!inst.material_bindings.empty())
            m = inst.material_bindings[0];
        else if (inst.mesh_index < scene.meshes.size() && !scene.meshes[inst.mesh_index].submeshes.empty())
            m = scene.meshes[inst.mesh_index].submeshes[0].material_index;
        else if (hit.material_index >= 0)
            m = hit.material_index;
        if (valid_material(m)) app->editor_material_index = int32_t(m);
        logging::info(Category::Scene, "[Picker] Selected whole mesh instance [%d] %q -> material [%d] %q (t=%.2f)", e,
                      _instance_name(scene, e), app->editor_material_index,
                      _material_name(scene, app->editor_material_index), double(hit.distance));
    }
}

// ---------------------------------------------------------------------------
// Framing.

// The world box of the selected object (its part, when one is selected), of
// the points a camera can frame; false when it has none.
static bool _selection_box(const App_State* app, gpu_scene::Framing_Box* box) {
    const gpu_scene::Scene& scene = app->scene;
    if (app->selected_instance < 0 || size_t(app->selected_instance) >= scene.instances.size()) return false;
    const gpu_scene::Instance& inst = scene.instances[size_t(app->selected_instance)];
    if (inst.mesh_index >= scene.meshes.size()) return false;
    const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];

    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    auto grow = [&](const std::array<float, 3>& v) {
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
        any = true;
    };
    if (app->selected_submesh >= 0 && size_t(app->selected_submesh) < mesh.submeshes.size() &&
        !mesh.positions.empty() && mesh.indices.size() > 2) {
        const gpu_scene::SubMesh& sm = mesh.submeshes[size_t(app->selected_submesh)];
        const size_t end = std::min<size_t>(size_t(sm.indices_start) + sm.indices_count, mesh.indices.size());
        for (size_t i = sm.indices_start; i < end; ++i)
            if (mesh.indices[i] < mesh.positions.size()) grow(mesh.positions[mesh.indices[i]]);
    }
    if (!any) {
        if (mesh.bounds_max[0] >= mesh.bounds_min[0] && mesh.bounds_max[1] >= mesh.bounds_min[1] &&
            mesh.bounds_max[2] >= mesh.bounds_min[2] && (mesh.bounds_valid || !mesh.positions.empty())) {
            grow(mesh.bounds_min);
            grow(mesh.bounds_max);
        } else {
            for (const auto& v : mesh.positions) grow(v);
        }
    }
    if (!any) return false;

    // World bounds of the eight transformed corners, of those a camera can frame.
    const auto& m = inst.transform.m;  // m[column][row]
    for (int c = 0; c < 8; ++c) {
        const float p[3] = {(c & 1) ? hi[0] : lo[0], (c & 2) ? hi[1] : lo[1], (c & 4) ? hi[2] : lo[2]};
        float w[3];
        for (int r = 0; r < 3; ++r) w[r] = m[0][r] * p[0] + m[1][r] * p[1] + m[2][r] * p[2] + m[3][r];
        gpu_scene::framing_box_add(box, {w[0], w[1], w[2]});
    }
    const std::string left_out = gpu_scene::framing_box_problem(*box);
    if (!left_out.empty())
        logging::warn(Category::Scene, "Frame Selected Object %q: %s", _instance_name(scene, app->selected_instance),
                      left_out);
    return true;
}

void app_frame_selected_object(App_State* app) {
    if (!app->scene_loaded) return;
    // With nothing selected, the whole scene is framed.
    gpu_scene::Framing_Box box;
    const bool selection = app->selected_instance >= 0;
    if (selection) {
        if (!_selection_box(app, &box)) return;
    } else {
        box = app->scene_box;
    }
    if (box.taken == 0) {
        if (!selection) logging::info(Category::Scene, "Frame Scene: the scene has no object to frame");
        return;
    }
    const maths::Vec3 size = box.hi - box.lo;
    const float centre[3] = {(box.lo.x + box.hi.x) * 0.5f, (box.lo.y + box.hi.y) * 0.5f, (box.lo.z + box.hi.z) * 0.5f};
    const float r = maths::length(size) * 0.5f;

    const gpu_scene::Camera& cam = app->viewport_camera.camera;
    const float h = cam.vertical_aperture > 0.1f ? cam.vertical_aperture * 0.5f : 12.0f;
    const float f = cam.focal_length > 0.1f ? cam.focal_length : 35.0f;
    const float a = std::atan(h / f);
    const float aspect = (app->viewport_size[0] > 1 && app->viewport_size[1] > 1)
                             ? app->viewport_size[0] / app->viewport_size[1]
                             : 16.0f / 9.0f;
    const float b = std::atan(std::tan(a) * aspect);
    const float L = std::max(std::max(r, 0.05f) / std::max(std::sin(std::min(a, b)), 0.1f) * 1.15f, 0.05f);

    if (!app->free_camera && !app->scene_cameras.empty()) {
        app->viewport_camera = app_viewport_camera_from(app, *app_active_camera(app));
        app->free_camera = true;
    }
    Viewport_Camera& vc = app->viewport_camera;
    if (vc.mode == Viewport_Camera_Mode::FPS) {
        const maths::Vec3 v = viewport_camera_direction(&vc, vc.fps_yaw, vc.fps_pitch);
        const float dir[3] = {v.x, v.y, v.z};
        const float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        for (int k = 0; k < 3; ++k) vc.fps_position[k] = centre[k] - L * dir[k] / (len > 0 ? len : 1);
    }
    for (int k = 0; k < 3; ++k) vc.orbit_target[k] = centre[k];
    vc.orbit_distance = L;
    vc.fps_speed = viewport_camera_fly_speed(L, vc.scene_size);
    viewport_camera_update_gpu_transform(&vc);
    app_reset_viewport_accumulation(app);
    app->pending_changes |= renderer::Settings_Change(1 | 4);
}

// ---------------------------------------------------------------------------
// Material drops.

void _handle_viewport_material_drop(App_State* app, int32_t material, float x, float y) {
    gpu_scene::Scene& scene = app->scene;
    const float* rect = app->viewport_canvas_rect;
    if (!app->scene_loaded || material < 0 || size_t(material) >= scene.materials.size()) return;
    if (rect[2] <= 0 || rect[3] <= 0) return;
    const Pick_Point p = _pick_point(app, rect, x, y);
    const renderer::Pick_Result hit =
        renderer::pick_scene_object(scene, app_active_camera(app), p.width, p.height, p.x, p.y,
                                    gpu_scene::scene_rays_ready(&app->scene_rays));
    if (!hit.hit || hit.instance_index < 0 || size_t(hit.instance_index) >= scene.instances.size()) return;
    const int32_t e = int32_t(hit.instance_index);
    gpu_scene::Instance& inst = scene.instances[size_t(e)];
    // The material goes where it shows. A binding of the object overrides
    // its mesh's parts: one binding for the whole object, or the hit part's
    // own binding among one per part, is rebound ("Assign to Mesh" binds the
    // same way). Where no binding of the object overrides the hit part, the
    // part of the mesh takes the material.
    int32_t selected_submesh = -1;
    const size_t part = size_t(std::max<int64_t>(hit.submesh_index, 0));
    const bool mesh_valid = inst.mesh_index < scene.meshes.size();
    if (hit.submesh_index < 0 || !mesh_valid || inst.material_bindings.size() == 1) {
        if (inst.material_bindings.empty()) inst.material_bindings.resize(1);
        inst.material_bindings[0] = uint32_t(material);
    } else if (inst.material_bindings.size() > part && inst.material_bindings[part] < scene.materials.size()) {
        inst.material_bindings[part] = uint32_t(material);
        selected_submesh = int32_t(part);
    } else {
        gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        if (part < mesh.submeshes.size()) {
            mesh.submeshes[part].material_index = uint32_t(material);
            selected_submesh = int32_t(part);
        }
    }
    app->materials_edited = true;
    app->editor_instance_index = e;
    app->editor_submesh_index = selected_submesh;
    app->editor_material_index = material;
    app_set_selection(app, e, selected_submesh);
    logging::info(Category::Scene, "[DragDrop] Assigned material [%d] %q to object %q (instance %d)", int(material),
                  std::string_view(scene.materials[size_t(material)].name), _instance_name(scene, e), int(e));
    if (app->scene_gpu_loaded) {
        if (app->viewport_target.width) renderer::render_target_wait_idle(&app->viewport_target);
        renderer::scene_gpu_update_instances(&app->renderer, &app->render_queue, &app->scene_gpu, scene);
        if (app->attribute_registry_valid && !app->attribute_registry.entries.empty())
            renderer::renderer_reload_materials(&app->renderer, &scene, &app->scene_gpu, &app->attribute_registry,
                                                material);
        app_reset_viewport_accumulation(app);
    }
}

// ---------------------------------------------------------------------------
// The Viewport tab.

void app_view_along_axis(App_State* app, int32_t axis) {
    app->free_camera = true;
    Viewport_Camera& vc = app->viewport_camera;
    if (vc.mode == Viewport_Camera_Mode::FPS) viewport_camera_set_mode(&vc, Viewport_Camera_Mode::Orbit);
    constexpr float PI = std::numbers::pi_v<float>;
    // The camera's yaw and pitch are about its Z-up frame: a Y-up world's
    // +Y is the frame's +Z, its +Z the frame's -Y.
    static constexpr int32_t Y_UP_FRAME_AXIS[6] = {0, 2, 4, 3, 5, 1};
    if (vc.up == gpu_scene::Up_Axis::Y && axis >= 0 && axis < 6) axis = Y_UP_FRAME_AXIS[axis];
    switch (axis) {
        case 0: vc.orbit_yaw = 0, vc.orbit_pitch = 0; break;
        case 1: vc.orbit_yaw = PI / 2, vc.orbit_pitch = 0; break;
        case 2: vc.orbit_pitch = 1.5f; break;
        case 3: vc.orbit_yaw = PI, vc.orbit_pitch = 0; break;
        case 4: vc.orbit_yaw = -PI / 2, vc.orbit_pitch = 0; break;
        case 5: vc.orbit_pitch = -1.5f; break;
        default: return;
    }
    viewport_camera_update_gpu_transform(&vc);
    app_reset_viewport_accumulation(app);
}

static const char* _mode_label(Viewport_Mode m) {
    switch (m) {
        case Viewport_Mode::Fit_16_9: return "16:9 Fit";
        case Viewport_Mode::Fixed_720p: return "720p Fixed";
        default: return "Dynamic Fill";
    }
}

std::string viewport_progress_text(const App_State* app) {
    const int n = int(app->viewport_target.sample_count);
    const int s = int(app->render_settings.integrator.samples_per_pixel);
    const float pct = s > 0 ? float(n) / float(s) * 100.0f : 0.0f;
    const int W = int(app->viewport_target.width), H = int(app->viewport_target.height);
    const char* label = _mode_label(app->viewport_mode);
    const double fps = app->frame_stats.fps, ms = app->frame_stats.ms_per_sample;
    // Before the first measurement (the frame rate) and before the target
    // exists (its size) a value is not known yet: "...", never a false 0.
    char fps_text[32] = "...", size_text[48] = "...";
    if (fps > 0) std::snprintf(fps_text, sizeof fps_text, "%.0f", fps);
    if (W > 0 && H > 0) std::snprintf(size_text, sizeof size_text, "%dx%d", W, H);
    char buf[256];
    if (n < s && ms > 0)
        std::snprintf(buf, sizeof buf, "SPP: %d/%d (%.0f%%) | %.1f ms/smp | UI: %s FPS | %s (%s)", n, s, double(pct),
                      ms, fps_text, size_text, label);
    else if (n < s)
        std::snprintf(buf, sizeof buf, "SPP: %d/%d (%.0f%%) | ... ms/smp | UI: %s FPS | %s (%s)", n, s, double(pct),
                      fps_text, size_text, label);
    else
        std::snprintf(buf, sizeof buf, "SPP: %d/%d (100%%) | Done | UI: %s FPS | %s (%s)", n, s, fps_text, size_text,
                      label);
    return buf;
}

using ui::wu::fill;
using ui::wu::fixed;

// The overlays float over the image at their corner of the tab, on a
// translucent plate, and take the clicks that land on them.
constexpr uint32_t VIEWPORT_OVERLAY_FLAGS =
    ui::Floating | ui::Draw_Background | ui::Draw_Border | ui::Blocks_Input;

bool viewport_overlays_hold(const Viewport_Overlays& o, float x, float y) {
    for (const float* r : {o.top_controls, o.gizmo, o.badge})
        if (r[2] > 0 && r[3] > 0 && x >= r[0] && y >= r[1] && x <= r[0] + r[2] && y <= r[1] + r[3]) return true;
    return false;
}

// Where an overlay was last laid out (zero before its first layout).
static void _note_overlay_rect(ui::UI_Context* ctx, uint32_t box, float out[4]) {
    const ui::Cache_Lookup last = ui::box_cache_lookup(ctx, ctx->boxes[box].id);
    for (int k = 0; k < 4; ++k) out[k] = last.found ? last.entry.rect[k] : 0.0f;
}

static void _overlay_look(ui::UI_Context* ctx, uint32_t box) {
    ui::UI_Box& b = ctx->boxes[box];
    const ui::UI_Color& bg = ctx->theme.popup_bg;
    b.bg_color[0] = bg.r, b.bg_color[1] = bg.g, b.bg_color[2] = bg.b, b.bg_color[3] = 0.82f;
    b.padding[0] = b.padding[2] = 3;
    b.padding[1] = b.padding[3] = 6;
    b.gap = 8;
}

static void _context_menu(App_State* app, ui::UI_Context* ctx, uint64_t canvas_id) {
    if (!ui::context_menu_begin(ctx, "ViewportContextMenu", canvas_id)) return;
    if (ui::menu_item(ctx, "Viewport Camera", {}, app->free_camera)) {
        app->free_camera = true;
        app_reset_viewport_accumulation(app);
    }
    for (size_t i = 0; i < app->scene_cameras.size(); ++i) {
        ui::push_id(ctx, std::to_string(i));
        if (ui::menu_item(ctx, scene_camera_label(app, i), {},
                          !app->free_camera && app->active_scene_camera == int32_t(i))) {
            app->free_camera = false;
            app->active_scene_camera = int32_t(i);
            app_reset_viewport_accumulation(app);
        }
        ui::pop_id(ctx);
    }
    ui::divider(ctx);
    Viewport_Camera& vc = app->viewport_camera;
    const bool orbit = vc.mode == Viewport_Camera_Mode::Orbit;
    if (ui::menu_item(ctx, "Mode: Orbit / Arcball", {}, app->free_camera && orbit)) {
        app->free_camera = true;
        if (!orbit) viewport_camera_set_mode(&vc, Viewport_Camera_Mode::Orbit);
        app_reset_viewport_accumulation(app);
    }
    if (ui::menu_item(ctx, "Mode: FPS (Fly/Walk)", {}, app->free_camera && !orbit)) {
        app->free_camera = true;
        if (orbit) viewport_camera_set_mode(&vc, Viewport_Camera_Mode::FPS);
        app_reset_viewport_accumulation(app);
    }
    ui::divider(ctx);
    if (ui::menu_item(ctx, "Reset Camera View (R)") && app->free_camera) {
        viewport_camera_reset(&vc);
        app_reset_viewport_accumulation(app);
    }
    if (ui::menu_item(ctx, "Clear Accumulation")) app_reset_viewport_accumulation(app);
    if (app->selected_instance >= 0) {
        ui::divider(ctx);
        if (ui::menu_item(ctx, "Frame Selected Object (F / .)")) app_frame_selected_object(app);
        if (ui::menu_item(ctx, "Clear Object Selection")) app_set_selection(app, -1, -1);
    }
    ui::box_end(ctx);
}

// The viewport image. The render target is the canvas's size cut to whole
// pixels, so the canvas box is up to a point wider or taller than the image:
// the image is drawn at its own size, at the whole point nearest to centring
// it in the box, one texel to a pixel (stretching it over the box's fraction
// of a point would blend every pixel with a part of its neighbour, more the
// farther from the left and top edges). An image that differs from the box
// by more (a fixed render size) fills the box, as any image does: through its
// stretched copy where that was made for the box's size (drawn as the image
// is, a texel to a pixel), else sampled.
static void _draw_viewport_image(ui::UI_Context* ctx, uint32_t box, ui::Painter* p, void* user_data) {
    const App_State* app = static_cast<const App_State*>(user_data);
    // An image of the scene that went is not shown under the new one.
    if (!app->viewport_image_current) return;
    const ui::UI_Box& b = ctx->boxes[box];
    float x = b.rect[0], y = b.rect[1], w = b.rect[2], h = b.rect[3];
    const auto fits = [&](const rhi::_Texture& t) {
        return t.texture && std::fabs(w - float(t.width)) < 1.0f && std::fabs(h - float(t.height)) < 1.0f;
    };
    const rhi::_Texture& shown = !fits(app->viewport_display) && fits(app->viewport_stretched)
                                     ? app->viewport_stretched
                                     : app->viewport_display;
    const float tw = float(shown.width), th = float(shown.height);
    if (std::fabs(w - tw) < 1.0f && std::fabs(h - th) < 1.0f) {
        x = std::round(x + (w - tw) * 0.5f);
        y = std::round(y + (h - th) * 0.5f);
        w = tw, h = th;
    }
    if (!(w > 0 && h > 0) || *p->count >= p->capacity || ui::prim_culled(p->clip, x, y, w, h)) return;
    ui::UI_Prim_GPU* q = &p->prims[(*p->count)++];
    std::memset(q, 0, sizeof *q);
    q->pos[0] = x, q->pos[1] = y, q->size[0] = w, q->size[1] = h;
    q->aux1[0] = q->aux1[1] = 1;
    std::memcpy(q->clip_rect, p->clip, sizeof q->clip_rect);
    q->kind = uint8_t(ui::UI_Prim_Kind::Textured);
    ui::prim_set_texture_slot(q, shown.slot);
    if (b.bg_color[3] > 0.0001f) ui::quantize_color(b.bg_color, q->color0);
    else std::memset(q->color0, 255, 4);
    const float* r = b.corner_radius_resolved;
    if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) r = b.corner_radius;
    for (int k = 0; k < 4; ++k) q->radii_half[k] = ui::quantize_radius(r[k]);
}

void app_draw_viewport_tab(App_State* app, ui::UI_Context* ctx, ui::Dock_Node* leaf) {
    ui::column_begin(ctx, "ViewportCanvas", fill(), fill(), 1, 1);
    // Without a render target (a failed re-creation) there is no canvas.
    uint64_t canvas_id = 0;
    const renderer::Render_Target& t = app->viewport_target;
    if (t.width != 0 && t.texture.texture && app->viewport_display.texture) {
        const uint32_t canvas = ui::image(ctx, app->viewport_display.slot, fixed(app->viewport_size[0]),
                                          fixed(app->viewport_size[1]));
        app->viewport_canvas_box = int32_t(canvas);
        ctx->boxes[canvas].flags &= ~ui::Draw_Image;
        ui::box_equip_custom_draw(ctx, canvas, _draw_viewport_image, app);
        canvas_id = ctx->boxes[canvas].id;
        // The image takes no clicks (picking and the camera read the pointer
        // themselves) but takes material drops over its own rectangle.
        ui::mark_last_item(ctx, canvas);
        ui::Drop_Result<int32_t> drop = ui::drag_drop_target_accept<int32_t>(ctx, "MATERIAL_INDEX");
        if (drop.accepted) _handle_viewport_material_drop(app, drop.payload, ctx->mouse_pos[0], ctx->mouse_pos[1]);
    }

    const std::string text = viewport_progress_text(app);
    Viewport_Overlays& overlays = app->viewport_overlays;
    overlays = {};

    const float top_offset[2] = {-8, 8};
    const uint32_t top = ui::pinned_overlay_begin(ctx, "ViewportTopControls", ui::Overlay_Anchor::Top_Right,
                                                  ui::UI_Size{}, ui::UI_Size{}, VIEWPORT_OVERLAY_FLAGS, top_offset, 6,
                                                  6, 6, 6);
    _overlay_look(ctx, top);
    _note_overlay_rect(ctx, top, overlays.top_controls);
    ctx->boxes[ctx->current_box].layout_axis = ui::Axis::X;
    ctx->boxes[ctx->current_box].child_align = 1;
    static constexpr std::string_view PASSES[9] = {"Shaded (Beauty)", "World Normal",  "Geometry Normal",
                                                   "Linear Depth",    "Base Color",    "Roughness",
                                                   "World Position",  "Barycentrics",  "Lobe Weights"};
    int pass = int(app->render_settings.overlays.debug_mode);
    if (pass >= 9) pass = 0;
    if (ui::dropdown(ctx, "VpAOVDrop", PASSES, 9, &pass, fixed(160)))
        app->render_settings.overlays.debug_mode = Debug_View_Mode(std::clamp(pass, 0, 8));
    ui::checkbox(ctx, "Grid", &app->render_settings.overlays.show_ground_grid);
    ui::box_end(ctx);

    // As wide as its text (at least 340 points) where the panel has the
    // room; in a narrower panel as wide as the panel, its text fitted.
    constexpr float BADGE_INSET = 8, BADGE_TEXT_PAD = 24;
    float badge_w = std::max(ui::measure_text(&ctx->font, text).width + BADGE_TEXT_PAD, 340.0f);
    if (leaf && leaf->rect[2] > 0) badge_w = std::max(std::min(badge_w, leaf->rect[2] - 2 * BADGE_INSET), 0.0f);
    const float badge_offset[2] = {BADGE_INSET, -BADGE_INSET};
    const uint32_t badge = ui::pinned_overlay_begin(ctx, "FPSBadge", ui::Overlay_Anchor::Bottom_Left, fixed(badge_w),
                                                    ui::UI_Size{}, VIEWPORT_OVERLAY_FLAGS, badge_offset, 6, 6, 6, 6);
    _overlay_look(ctx, badge);
    _note_overlay_rect(ctx, badge, overlays.badge);
    ui::label(ctx, ui::cut_text(text, badge_w - BADGE_TEXT_PAD, ui::Text_Cut::Fields,
                                [ctx](std::string_view s) { return ui::measure_text(&ctx->font, s).width; }));
    ui::box_end(ctx);

    if (leaf && ui::viewport_gizmo_rect(leaf->rect, overlays.gizmo)) {
        // The orientation of the camera picking looks through; an axis end
        // turns the free orbit camera to look along it.
        const auto& m = app_active_camera(app)->transform.m;
        ui::View_Rotation rot;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rot.m[r][c] = m[r][c];
        const ui::Gizmo_Result g = ui::viewport_gizmo_axes(ctx, leaf->rect, rot);
        if (g.axis >= 0) app_view_along_axis(app, g.axis);
    }
    if (canvas_id) _context_menu(app, ctx, canvas_id);
    ui::box_end(ctx);
}

}  // namespace test
