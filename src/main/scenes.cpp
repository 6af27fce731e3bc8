// Scenes in the application: a path becomes a loaded scene through the loader
// of its kind; adoption makes a freshly built gpu_scene::Scene current,
// compiles its materials and uploads it; unloading releases everything a scene
// brought. Main thread only, between frames, except a scene's preparation
// (`app_prepare_scene`, a live-link reload's on its reader thread) and the
// release of a scene swapped out (on a thread of its own).

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "common/assert.h"
#include "common/busy.h"
#include "common/cpu.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "image/image_gpu.h"
#include "image/image_load.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/lmk_to_gpu.h"
#include "ir_scene/load_memory.h"
#include "ir_scene/materialx_to_gpu.h"
#include "ir_scene/usd_to_gpu.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/scene.h"
#include "rhi/queue.h"
#include "rhi/shader.h"


namespace test {

namespace fs = std::filesystem;
using logging::Category;

// ---------------------------------------------------------------------------
// Kinds of paths.

static std::string _lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

static bool _ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

static std::string_view _trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

Scene_Path_Kind scene_path_kind(std::string_view path) {
    if (path.size() < 4) return Scene_Path_Kind::Unsupported;
    std::string l = _lower(path);
    struct Entry {
        const char* ext;
        Scene_Path_Kind kind;
    };
    static const Entry TABLE[] = {
        {".usd", Scene_Path_Kind::USD},        {".usda", Scene_Path_Kind::USD},   {".usdc", Scene_Path_Kind::USD},
        {".usdz", Scene_Path_Kind::USD},       {".mtlx", Scene_Path_Kind::MaterialX},
        {".lmk", Scene_Path_Kind::Lmk},        {".txt", Scene_Path_Kind::Lmk},
        {".png", Scene_Path_Kind::Image},      {".jpg", Scene_Path_Kind::Image},  {".jpeg", Scene_Path_Kind::Image},
        {".exr", Scene_Path_Kind::Image},      {".hdr", Scene_Path_Kind::Image},  {".tga", Scene_Path_Kind::Image},
        {".bmp", Scene_Path_Kind::Image},      {".tif", Scene_Path_Kind::Image},  {".tiff", Scene_Path_Kind::Image},
    };
    for (const Entry& e : TABLE)
        if (_ends_with(l, e.ext)) return e.kind;
    return Scene_Path_Kind::Unsupported;
}

static bool _exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// "" when a name inside the folder `dir` can be looked up (whether or not it
// is there); otherwise why not, in the file check's words ("it is not
// readable (permission denied)").
static std::string _folder_lookup_problem(const std::string& dir) {
    std::error_code ec;
    (void)fs::status(dir + "/scene.lmk", ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return common::file_errno_words(ec.value());
}

// ---------------------------------------------------------------------------
// Images.

std::string image_file_problem(std::string_view path, bool decode_pixels) {
    const std::string p(path);
    // The same check from the header as every scene texture gets, with the
    // same words: nothing is read whole or decoded before it passes.
    const image::Gpu_Texture_Report report = image::gpu_texture_check_file(p, true);
    if (report.status != image::Gpu_Texture_Status::Decoded) return image::gpu_texture_report_reason(report);
    if (!decode_pixels) return {};
    // Without a device nothing else decodes the file: its pixels are tried
    // here, bounded by the check above.
    common::Temp_Scope temp;
    const uint64_t failures_before = common::allocation_failures();
    const bool hdr = report.format && (std::strcmp(report.format, "OpenEXR") == 0 ||
                                       std::strcmp(report.format, "Radiance HDR") == 0);
    image::Image img;
    const bool ok = hdr ? image::load_image_hdr_from_file_into(p, &img, common::temp_allocator())
                        : image::load_image_from_file_into(p, &img, common::temp_allocator());
    image::image_free(&img);
    if (ok) return {};
    image::Gpu_Texture_Report failed = report;
    failed.status = common::allocation_failures() != failures_before ? image::Gpu_Texture_Status::Out_Of_Memory
                                                                     : image::Gpu_Texture_Status::Undecodable;
    return image::gpu_texture_report_reason(failed);
}

// The words a message uses for the road a path came by.
static std::string_view _road_words(Scene_Road road) {
    switch (road) {
        case Scene_Road::Command_Line: return "given on the command line";
        case Scene_Road::Environment: return "named by LUMAREK_SCENE";
        case Scene_Road::Open_Dialog: return "chosen in the Open dialog";
        case Scene_Road::Dropped: break;
    }
    return "dropped";
}

static std::string_view _file_part(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Shows why a scene or image was not taken over the viewport for a while.
static void _show_scene_error(App_State* app, std::string_view text) { app_show_scene_error(app, text); }

// Textures the upload refused, or used with part of the image lost, are said
// over the viewport as well as in the log: how many, and the first with why.
// A scene without any clears the previous scene's notices.
static void _note_texture_troubles(App_State* app) {
    const renderer::Scene_GPU& g = app->scene_gpu;
    std::string text;
    if (g.textures_refused == 1)
        text = "1 texture could not be loaded: " + g.first_refused_texture;
    else if (g.textures_refused > 1)
        text = common::format("%d textures could not be loaded (the log names each and what stands in); the "
                              "first: %s",
                              g.textures_refused, g.first_refused_texture);
    std::pmr::string copy(text, app->texture_notice.get_allocator());
    app->texture_notice.swap(copy);
    app->texture_notice_time_ns = 0;
    app->loss_notices.clear();
    if (g.textures_incomplete == 1)
        app_note_loss(app, "1 texture loaded incomplete: " + g.first_incomplete_texture);
    else if (g.textures_incomplete > 1)
        app_note_loss(app, common::format("%d textures loaded incomplete (the log names each); the first: %s",
                                          g.textures_incomplete, g.first_incomplete_texture));
}

static bool _refuse_image(App_State* app, std::string_view path, std::string_view reason) {
    logging::error(Category::Scene, "Image %q not used as a texture: %s", path, reason);
    _show_scene_error(app, common::format("Could not use %s as a texture: %s", _file_part(path), reason));
    return false;
}

// A card that landed over another card moves to the left of the graph, level
// with its top card, where it covers none (a view not panned yet would
// otherwise put it on the graph's first cards).
static void _keep_card_clear(const nodes::Node_Graph* graph, ui_nodes::Graph_UI_Context* view,
                             nodes::Node_Handle node) {
    ui_nodes::Node_UI& card = view->nodes[node];
    const float w = std::max(card.size[0], 160.0f), h = std::max(card.size[1], 80.0f);
    bool covers = false;
    float left = card.pos[0], top = card.pos[1];
    for (const nodes::Node& n : graph->nodes) {
        if (n.handle == node || n.type_id == 0 || n.handle >= view->nodes.size()) continue;
        const ui_nodes::Node_UI& o = view->nodes[n.handle];
        const float ow = std::max(o.size[0], 160.0f), oh = std::max(o.size[1], 80.0f);
        covers = covers || (card.pos[0] < o.pos[0] + ow && o.pos[0] < card.pos[0] + w && card.pos[1] < o.pos[1] + oh &&
                            o.pos[1] < card.pos[1] + h);
        left = std::min(left, o.pos[0]);
        top = std::min(top, o.pos[1]);
    }
    if (!covers) return;
    card.pos[0] = left - w - 60;
    card.pos[1] = top;
}

// An image becomes a scene texture; with a material shown in the node editor
// an image-texture node holding the texture is placed (not linked) in its
// graph, where the user sees it, and the material is reloaded.
static bool _load_image_path(App_State* app, const std::string& path, Scene_Road road,
                             std::pmr::memory_resource* allocator) {
    // Checked from its header before anything changes; the pixels are
    // decoded once: by the upload to the device, or here when there is no
    // device to upload to.
    const bool uploads = app->scene_gpu_loaded || app->scene_upload.upload != nullptr;
    if (const std::string problem = image_file_problem(path, !uploads); !problem.empty())
        return _refuse_image(app, path, problem);
    if (!app->scene_gpu_loaded) {
        if (!app->scene_loaded) {
            // No scene to hold the texture: the program goes on as it does
            // without a scene, the empty scene with its default material.
            if (!app_load_empty_scene(app, allocator)) return false;
            if (app->scene.materials.empty()) _create_new_scene_material(app, allocator);
        }
    }
    // The refusal is named once, here, as every other refusal of this road.
    const Texture_Load_Result t = _load_texture_from_path(app, path, false);
    if (!t.ok) return _refuse_image(app, path, t.reason.empty() ? "it could not be loaded" : t.reason);
    if (road == Scene_Road::Dropped)
        logging::info(Category::Scene, "[DragDrop] Loaded dropped image file %q into texture slot %d", _file_part(path),
                      t.index);
    else
        logging::info(Category::Scene, "Loaded image file %q %s into texture slot %d", _file_part(path),
                      _road_words(road), t.index);
    const int32_t m = app->editor_material_index;
    if (m < 0 || size_t(m) >= app->scene.materials.size()) return true;
    nodes::Node_Graph* graph = &app->scene.materials[size_t(m)].graph;
    ui_nodes::Graph_UI_Context* view =
        size_t(m) < app->material_graph_uis.size() ? &app->material_graph_uis[size_t(m)] : nullptr;
    const float at[2] = {view ? 120 - view->pan[0] : 120.0f, view ? 120 - view->pan[1] : 120.0f};
    const nodes::Node_Handle node = ui_nodes::node_ui_instantiate(graph, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, view, at);
    if (view && node < view->nodes.size()) {
        _keep_card_clear(graph, view, node);
        // The new card, alone selected, is framed in the canvas: it is where
        // the user looks for the image. A canvas not laid out yet (its tab
        // not shown) frames it when it first shows.
        for (ui_nodes::Node_UI& n : view->nodes) n.selected = false;
        view->nodes[node].selected = true;
        const ui_nodes::Canvas_Rect& r = view->canvas_rect;
        if (r.max[0] > r.min[0] && r.max[1] > r.min[1]) {
            const float size[2] = {r.max[0] - r.min[0], r.max[1] - r.min[1]};
            ui_nodes::graph_ui_frame_all(graph, view, false, size);
            app->editor_framed_material = m;
        } else {
            app->editor_framed_material = -1;
        }
    }
    if (node != nodes::INVALID_NODE) {
        const nodes::Socket_Handle slot = nodes::socket_find_by_identifier(graph, node, false, "texture_index");
        if (slot != nodes::INVALID_SOCKET) graph->sockets[slot].value = nodes::socket_value_int(t.index);
    }
    if (view) view->changes.graph_changed = true;
    app->materials_edited = true;
    // Nothing in the viewport shows the image until the node is linked: the
    // user is told where it went.
    app->viewport_notice = {
        common::format("%s is texture slot %d, in an Image Texture node", _file_part(path), t.index),
        common::format("of material [%d] %s: see the Shader Node Editor", m,
                       std::string_view(app->scene.materials[size_t(m)].name))};
    app->viewport_notice_time_ns = 0;
    if (app->scene_gpu_loaded) {
        app_drop_viewport_sample(app);
        app_wait_for_samples(app);
        if (app->attribute_registry_valid && !app->attribute_registry.entries.empty()) app_recompile_material(app, m);
        app_reset_viewport_accumulation(app);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading by path and kind.

// Reads a scene file into a scene of its own (which nothing else sees until
// it is adopted) with the window drawing under "Loading scene…". The
// specialised kernels still compiling for the current scene are cancelled
// first: they would be thrown away with it, and their compiler ends while the
// file is read instead of holding up the unload.
//
// A live-link reload still reading its package is cancelled and joined
// first: its read and this one are never under way together. Its manifest
// is read again when the scene shown stays (a scene that is adopted ends the
// live link).
//
// Reading, composing and converting is refused as a whole when memory runs
// out in it: each loader takes that verdict once, over its own load, and
// releases what it made. std::bad_alloc that leaves `read` all the same
// (nothing of the read to use) refuses it here: true then, with `escaped`
// naming the file.
static bool _read_scene_file(App_State* app, std::string_view path, const std::function<void()>& read,
                             ir_scene::Memory_Refusal* escaped) {
    if (app->renderer.initialized) renderer::renderer_cancel_specialization(&app->renderer);
    if (app->live_link_reload) {
        app_cancel_live_link_reload(app);
        app->live_link_waiting |= lmk::CHANGE_MANIFEST;
    }
    app->scene_refused_for_memory = {};
    try {
        common::run_busy_step("Loading scene", read);
        return false;
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        *escaped = ir_scene::memory_refusal(path, "it could not be read");
        return true;
    }
}

// Reads a single-file scene into `loaded` through `load`; a read that
// std::bad_alloc left gives a refused result.
template <typename Result, typename Load>
static Result& _read_scene_result(App_State* app, std::string_view path, std::optional<Result>* loaded, Load&& load) {
    ir_scene::Memory_Refusal escaped;
    if (_read_scene_file(app, path, [&] { loaded->emplace(load()); }, &escaped)) {
        loaded->emplace();
        (*loaded)->out_of_memory = true;
        (*loaded)->reason = ir_scene::memory_refusal_text(escaped);
        (*loaded)->refusal = std::move(escaped);
    }
    return **loaded;
}

// A scene refused for want of memory: said over the viewport (the log said
// it as the load ended) in the words the refusal makes, and kept for a run
// without a window, which ends on it. The scene shown before stays.
static void _refused_for_memory(App_State* app, const ir_scene::Memory_Refusal& refusal) {
    // What the load freed goes back to the system, so that the next scene
    // finds the memory it had before this one.
    malloc_trim(0);
    app->scene_refused_for_memory = refusal;
    std::string text = ir_scene::memory_refusal_text(refusal);
    if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    _show_scene_error(app, text);
}

// A running final render keeps the scene it started with: a new one waits
// for its end, and the dialog says so. True when the request was kept.
static bool _wait_for_final_render(App_State* app, std::string_view path, Scene_Road road) {
    if (!app->modal_render.rendering) return false;
    Waiting_Scene& w = app->waiting_scene;
    w.waiting = true;
    w.empty = path.empty();
    w.path.assign(path);
    w.road = road;
    logging::info(Category::Scene, "%s opens when the final render ends",
                  w.empty ? std::string("The new empty scene") : common::format("%q", _file_part(path)));
    return true;
}

void app_open_waiting_scene(App_State* app) {
    if (!app->waiting_scene.waiting || app->modal_render.rendering) return;
    const Waiting_Scene w = std::exchange(app->waiting_scene, Waiting_Scene{});
    if (w.empty)
        app_load_empty_scene(app, app->allocator);
    else
        app_load_scene_from_path(app, w.path, app->allocator, w.road);
}

bool app_load_scene_from_path(App_State* app, std::string_view raw, std::pmr::memory_resource* allocator,
                              Scene_Road road) {
    if (raw.empty()) return false;
    std::string path(_trim(raw));
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
        // A path that is there but cannot be reached (a symbolic link loop or
        // one to nothing, no permission) is said as such.
        std::error_code link_ec;
        const bool nothing_there = fs::symlink_status(path, link_ec).type() == fs::file_type::not_found;
        if (!path.empty() && (ec || !nothing_there)) {
            const std::string problem = common::file_problem(path);
            logging::error(Category::Scene, "Scene path %s cannot be opened: %s", path, problem);
            _show_scene_error(app, "Could not open " + std::string(_file_part(path)) + ": " + problem);
        } else {
            // In the words every other road uses for a missing file.
            logging::error(Category::Scene, "Scene path %s cannot be opened: %s", path.empty() ? raw : path,
                           common::file_errno_words(ENOENT));
            _show_scene_error(app, "Could not open " + (path.empty() ? std::string(raw) : path) +
                                       ": there is nothing at that path");
        }
        return false;
    }
    if (_wait_for_final_render(app, path, road)) return false;
    if (fs::is_directory(path, ec)) {
        if (_ends_with(_lower(path), ".lmk") || _exists(path + "/scene.lmk")) {
            return app_load_lmk_scene(app, path, allocator);
        }
        static const char* const USD_ROOTS[] = {"teapot.usda", "main.usd", "main.usda", "scene.usd", "scene.usda"};
        for (const char* name : USD_ROOTS) {
            std::string candidate = path + "/" + name;
            if (_exists(candidate)) return app_load_usd_scene(app, candidate, allocator);
        }
        // A folder whose entries cannot be looked up (no permission to search
        // it) may well hold a scene: that is said, in the words of every
        // other road, instead of "no scene".
        if (const std::string problem = _folder_lookup_problem(path); !problem.empty()) {
            logging::error(Category::Scene, "Scene path %s cannot be opened: %s", path, problem);
            _show_scene_error(app, "Could not open " + std::string(_file_part(path)) + ": " + problem);
            return false;
        }
        if (road == Scene_Road::Dropped)
            logging::warn(Category::Scene,
                          "Dropped directory does not contain a recognized scene (.lmk or .usd/.usda): %s", path);
        else
            logging::warn(Category::Scene, "Directory %s does not contain a recognized scene (.lmk or .usd/.usda): %s",
                          _road_words(road), path);
        _show_scene_error(app, "Could not open " + std::string(_file_part(path)) +
                                   ": the folder holds no scene (a scene.lmk package, or teapot.usda, main.usd(a) or "
                                   "scene.usd(a))");
        return false;
    }
    switch (scene_path_kind(path)) {
        case Scene_Path_Kind::USD: return app_load_usd_scene(app, path, allocator);
        case Scene_Path_Kind::MaterialX: return app_load_materialx_scene(app, path, allocator);
        case Scene_Path_Kind::Lmk: return app_load_lmk_scene(app, path, allocator);
        case Scene_Path_Kind::Image: return _load_image_path(app, path, road, allocator);
        case Scene_Path_Kind::Unsupported: break;
    }
    // A pipe, a device or an unreadable file is said as what it is, not by
    // its name.
    if (const std::string problem = common::file_problem(path); !problem.empty()) {
        logging::error(Category::Scene, "Scene path %s cannot be opened: %s", path, problem);
        return false;
    }
    logging::warn(Category::Scene, "Unsupported scene file extension: %s", path);
    return false;
}

bool app_load_usd_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator) {
    logging::Log_Scope scope = logging::begin_scope(Category::USD, std::string("Load USD Scene (") + std::string(path) + ")");
    // (Constructed in place: the scene's lists keep the allocator they were
    // made with.)
    std::optional<ir_scene::Usd_Load_Result> loaded;
    ir_scene::Usd_Load_Result& r =
        _read_scene_result(app, path, &loaded, [&] { return ir_scene::load_and_convert_usd_file(path, allocator); });
    bool result = false;
    if (r.ok) {
        // A warehouse stage is walked through with the fly camera.
        const bool fps_camera = path.find("IsaacWarehouse") != std::string_view::npos;
        result = app_load_scene_from_gpu_scene(app, &r.scene, fps_camera, allocator, &r.reason);
        if (result && !fps_camera && !app->scene_cameras.empty()) {
            // The viewport starts on the stage's own camera (the bound one);
            // the free camera starts from its view. A stage without one is
            // seen through the free camera, framed as the importer framed it.
            const size_t active = std::min<size_t>(app->scene.active_camera, app->scene_cameras.size() - 1);
            app->viewport_camera = app_viewport_camera_from(app, app->scene.cameras[active]);
            viewport_camera_update_gpu_transform(&app->viewport_camera);
            app->free_camera = false;
            app->active_scene_camera = int64_t(active);
        }
    } else {
        gpu_scene::destroy_scene(&r.scene, allocator);
    }
    // The window says why this one did not open.
    if (r.out_of_memory)
        _refused_for_memory(app, r.refusal);
    else if (!result)
        _show_scene_error(app, "Could not open " + std::string(_file_part(path)) + ": " + r.reason);
    logging::end_scope(scope, result, result ? std::string() : r.reason);
    return result;
}

bool app_load_materialx_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator) {
    logging::Log_Scope scope =
        logging::begin_scope(Category::Material, std::string("Load MaterialX Scene (") + std::string(path) + ")");
    gpu_scene::Scene scene;
    std::string why;
    std::vector<std::string> skipped;
    bool ok = false;
    ir_scene::Memory_Refusal refusal;
    if (_read_scene_file(
            app, path,
            [&] { ok = ir_scene::load_and_convert_materialx_file(path, allocator, &scene, &why, &skipped, &refusal); },
            &refusal)) {
        ok = false;
        why = ir_scene::memory_refusal_text(refusal);
    }
    bool result = false;
    if (ok) {
        result = app_load_scene_from_gpu_scene(app, &scene, false, allocator, &why);
        // Nodes nothing defines are said where the grey they render as shows.
        if (result && !skipped.empty()) {
            std::string names;
            for (const std::string& c : skipped) names += (names.empty() ? "" : ", ") + c;
            app_note_loss(app, skipped.size() == 1
                                   ? "1 MaterialX node category is not known; its links are left out and the "
                                     "inputs they feed keep their own values: " + names
                                   : common::format("%d MaterialX node categories are not known; their links are "
                                                    "left out and the inputs they feed keep their own values: %s",
                                                    int64_t(skipped.size()), names));
        }
    } else {
        gpu_scene::destroy_scene(&scene, allocator);
    }
    if (!refusal.file.empty())
        _refused_for_memory(app, refusal);
    else if (!result)
        _show_scene_error(app, "Could not open " + std::string(_file_part(path)) + ": " + why);
    logging::end_scope(scope, result, why);
    return result;
}

// Replaces a record by a new one built from `args`, releasing the old one's
// memory with its own allocator (assignment keeps the target's allocator).
template <typename T, typename... A>
static void _reset(T* target, A&&... args) {
    std::destroy_at(target);
    std::construct_at(target, std::forward<A>(args)...);
}

void lmk_package_read(Lmk_Package_Read* out, std::string_view path, std::string_view folder,
                      std::pmr::memory_resource* allocator, std::span<const common::Shared_Bytes> known) {
    LMK_ASSERT(!path.empty(), "LMK filepath is empty");
    // Memory that runs out anywhere in the read refuses it as a whole.
    const ir_scene::Load_Memory_Watch memory;
    const char* step = "the package could not be read";
    try {
        out->path.assign(path);
        out->folder.assign(folder);
        // The files are examined before they are read: a slice rewritten
        // while the package loads is taken in by the first poll.
        out->watcher = lmk::make_package_watcher(folder, allocator);
        std::string unread;
        uint32_t unread_slices = 0;
        out->error = lmk::parse_custom_file(path, allocator, allocator, &out->package, &unread,
                                            out->kept ? &unread_slices : nullptr, known);
        if (out->error == lmk::CustomImporterError::None && unread_slices != 0)
            out->kept_slices = lmk::keep_unread_slices(out->watcher, &out->package, out->kept, unread_slices,
                                                       allocator, out->kept_why);
        if (out->error == lmk::CustomImporterError::None && !memory.ran_out()) {
            step = "the package could not be converted into the scene";
            out->converted = ir_scene::convert_lmk_scene_to_gpu_scene_with_map(&out->package, allocator, &out->scene,
                                                                               &out->map, &out->why);
        }
        if (out->error != lmk::CustomImporterError::None) {
            out->why = unread.empty() ? common::format("the package could not be read (%s)", lmk::custom_importer_error_words(out->error)) : unread;
        } else if (out->converted) {
            lmk::strip_geometry_buffers(&out->package, allocator);
        }
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
    }
    if (memory.ran_out()) {
        out->converted = false;
        out->out_of_memory = true;
        out->refusal = memory.refusal(path, step);
        out->why = ir_scene::memory_refusal_text(out->refusal);
    }
}

void lmk_package_read_free(Lmk_Package_Read* read, std::pmr::memory_resource* allocator) {
    lmk::destroy_scene(&read->package, allocator);
    gpu_scene::destroy_scene(&read->scene, allocator);
    _reset(&read->map);
    lmk::destroy_package_watcher(&read->watcher, allocator);
}

// Adopts a read package and arms the live link on its folder; false, with
// the failure logged and its reason in `why`, when the read failed or the
// scene could not be adopted. The read is freed either way.
static bool _adopt_lmk_package(App_State* app, Lmk_Package_Read* read, std::pmr::memory_resource* allocator,
                               std::string* why) {
    // A package that did not read or convert was named with its reason where
    // that was found.
    if (read->error != lmk::CustomImporterError::None || !read->converted) {
        *why = read->why;
        lmk_package_read_free(read, allocator);
        return false;
    }
    // Adoption unloads the previous scene and its live link first; the folder
    // is copied before that, since a reload may pass the old package path.
    std::pmr::string folder_copy(read->folder, allocator);
    if (!app_load_scene_from_gpu_scene(app, &read->scene, false, allocator, why, read->prepared)) {
        lmk_package_read_free(read, allocator);
        return false;
    }
    _reset(&app->live_link_scene, std::move(read->package));
    _reset(&app->live_link_prototype_meshes, std::move(read->map));
    _reset(&app->live_link_package_path, std::move(folder_copy));
    _reset(&app->live_link_watcher, std::move(read->watcher));
    app->live_link_active = true;
    lmk_package_read_free(read, allocator);
    logging::info(Category::LMK, "Live Link Watcher active for package: %s",
                  std::string_view(app->live_link_package_path));
    return true;
}

static bool _load_lmk_package(App_State* app, std::string_view path, std::string_view folder,
                              std::pmr::memory_resource* allocator, std::string* why,
                              ir_scene::Memory_Refusal* refusal) {
    Lmk_Package_Read read(allocator);
    if (_read_scene_file(app, path, [&] { lmk_package_read(&read, path, folder, allocator); }, &read.refusal)) {
        read.converted = false;
        read.out_of_memory = true;
        read.why = ir_scene::memory_refusal_text(read.refusal);
    }
    if (read.out_of_memory) *refusal = read.refusal;
    return _adopt_lmk_package(app, &read, allocator, why);
}

// The window says why a package did not open: a refusal for want of memory
// in the loader's words.
static void _say_lmk_failure(App_State* app, std::string_view path, const std::string& why,
                             const ir_scene::Memory_Refusal& refusal) {
    if (!refusal.file.empty())
        _refused_for_memory(app, refusal);
    else if (!why.empty())
        _show_scene_error(app, "Could not open " + std::string(_file_part(path)) + ": " + why);
}

bool app_load_lmk_package_read(App_State* app, Lmk_Package_Read* read, std::pmr::memory_resource* allocator) {
    const std::string path = read->path;
    logging::Log_Scope scope = logging::begin_scope(Category::LMK, "Load LMK Scene (" + path + ")");
    std::string why;
    const ir_scene::Memory_Refusal refusal = read->out_of_memory ? read->refusal : ir_scene::Memory_Refusal{};
    const bool result = _adopt_lmk_package(app, read, allocator, &why);
    if (!result) _say_lmk_failure(app, path, why, refusal);
    logging::end_scope(scope, result, why);
    return result;
}

bool app_load_lmk_scene(App_State* app, std::string_view path, std::pmr::memory_resource* allocator) {
    logging::Log_Scope scope = logging::begin_scope(Category::LMK, std::string("Load LMK Scene (") + std::string(path) + ")");
    std::error_code ec;
    std::string p(path);
    bool result = false;
    ir_scene::Memory_Refusal refusal;
    std::string why;
    fs::path fp(p);
    if (fs::is_directory(fp, ec)) {
        result = _load_lmk_package(app, p, p, allocator, &why, &refusal);
    } else if (fp.filename() == "scene.lmk") {
        result = _load_lmk_package(app, p, fp.parent_path().string(), allocator, &why, &refusal);
    } else {
        std::optional<ir_scene::Lmk_Load_Result> loaded;
        ir_scene::Lmk_Load_Result& r =
            _read_scene_result(app, p, &loaded, [&] { return ir_scene::load_and_convert_lmk_file(p, allocator); });
        if (r.out_of_memory) refusal = r.refusal;
        if (r.ok) {
            result = app_load_scene_from_gpu_scene(app, &r.scene, false, allocator, &why);
        } else {
            gpu_scene::destroy_scene(&r.scene, allocator);
            why = r.reason;
        }
    }
    // The window says why this one did not open.
    if (!result) _say_lmk_failure(app, path, why, refusal);
    logging::end_scope(scope, result, why);
    return result;
}

bool app_load_empty_scene(App_State* app, std::pmr::memory_resource* allocator) {
    if (_wait_for_final_render(app, {}, Scene_Road::Open_Dialog)) return false;
    logging::info(Category::Scene, "Loading Empty Scene...");
    gpu_scene::Scene scene;
    return app_load_scene_from_gpu_scene(app, &scene, false, allocator);
}

// ---------------------------------------------------------------------------
// Adoption and unloading.

void app_reset_viewport_accumulation(App_State* app) {
    // The user acted (or another scene came): samples held for want of
    // memory are tried again.
    app->samples_held_for_memory = false;
    if (app->viewport_target.width == 0) return;
    renderer::render_target_reset_accumulation(&app->viewport_target);
}

// Moves the scene record over, lists and their allocator with them (a move
// assignment between different allocators would copy element by element).
static void _take_scene(gpu_scene::Scene* to, gpu_scene::Scene* from) {
    std::destroy_at(to);
    std::construct_at(to, std::move(*from));
    std::destroy_at(from);
    std::construct_at(from);
}

// Why a scene's renderer could not be made, in the words of its reason.
static std::string _renderer_unmade(rhi::Device* device, renderer::Render_Error err, bool ran_out) {
    logging::debug(Category::Renderer, "Failed to initialize renderer for scene: %v", err);
    if (ran_out) return "out of memory: the renderer could not be made for it";
    // The compiler's own reason (a temporary folder it cannot write, say) is
    // what the user can act on.
    if (err == renderer::Render_Error::Shader_Compilation_Failed)
        return "it could not be compiled: " + rhi::shader_library_last_error(device);
    if (err == renderer::Render_Error::Device_Not_Supported) return "no device can render it";
    return "the renderer could not be made for it";
}

// Why a scene could not be put on the device.
static std::string _upload_unmade(const Scene_Upload_Procs& upload, renderer::Render_Error err, bool ran_out) {
    logging::debug(Category::Renderer, "Failed to upload scene to GPU: %v", err);
    if (!upload.upload) return "this build cannot put a scene on the device";
    return std::string(ran_out ? "out of memory: " : "") + renderer::scene_gpu_upload_unmade();
}

static renderer::Render_Error _upload(const Scene_Upload_Procs& upload, renderer::Renderer* r, rhi::Queue* queue,
                                      gpu_scene::Scene* scene, std::pmr::memory_resource* allocator,
                                      const material_ir::Scene_Attribute_Registry* registry,
                                      renderer::Scene_GPU* out) {
    return upload.upload ? upload.upload(r, queue, scene, allocator, registry, out)
                         : renderer::Render_Error::Device_Not_Supported;
}

// The uploaded scene goes on the device's queues; its image starts.
static void _scene_gpu_adopted(App_State* app) {
    app->scene_gpu_loaded = true;
    app->samples_held_for_memory = false;
    app->kernel_error.clear();  // a scene that adopts had its kernels compiled
    _note_texture_troubles(app);
    if (app->ui_queue.queue && app->scene_gpu.residency_set.handle)
        rhi::queue_add_residency_set(&app->ui_queue, app->scene_gpu.residency_set);
    app_reset_viewport_accumulation(app);
}

void app_release_prepared_scene(Prepared_Scene* p, const Scene_Upload_Procs& upload,
                                std::pmr::memory_resource* allocator) {
    if (p->ready && upload.destroy) upload.destroy(&p->scene_gpu, allocator);
    if (p->renderer.initialized) renderer::renderer_deinit(&p->renderer);
    if (p->registry_made) material_ir::scene_attribute_registry_destroy(&p->attribute_registry);
    if (p->queue.queue) rhi::destroy_queue(&p->queue);
    p->registry_made = false;
    p->ready = false;
}

void app_prepare_scene(const Scene_Preparation& in, gpu_scene::Scene* scene, const std::atomic<bool>& cancel,
                       Prepared_Scene* out) {
    const Step_Memory memory;
    const auto fail = [&](std::string why) {
        out->out_of_memory = memory.ran_out();
        out->why = std::move(why);
        app_release_prepared_scene(out, in.upload, in.allocator);
    };
    try {
        // A material without a graph gets the default surface, as adoption
        // gives it, so that it is compiled as it will render.
        for (gpu_scene::Material& m : scene->materials) {
            if (!m.graph.nodes.empty()) continue;
            ui_nodes::Graph_UI_Context view = ui_nodes::graph_ui_context_create(in.allocator);
            nodes::graph_destroy(&m.graph);
            m.graph = nodes::graph_create(in.allocator);
            _populate_default_openpbr_graph(&m.graph, &view);
            ui_nodes::graph_ui_context_destroy(&view);
        }
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return fail("out of memory: the renderer could not be made for it");
    }
    // Memory refused where no error can be returned ends the preparation
    // here, on its own thread, as a refusal.
    renderer::Render_Error err = renderer::Render_Error::None;
    try {
        err = renderer::renderer_init_for_scene(&out->renderer, in.device, scene, in.allocator,
                                                &out->attribute_registry, &out->registry_made, &in.settings);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        err = renderer::Render_Error::Buffer_Allocation_Failed;
    }
    if (err != renderer::Render_Error::None) return fail(_renderer_unmade(in.device, err, memory.ran_out()));
    if (cancel.load(std::memory_order_acquire)) return fail("a newer version came");
    out->queue = rhi::create_queue(in.device, rhi::Queue_Role::Background);
    if (!out->queue.queue) {
        common::note_allocation_failure();
        return fail("out of memory: a queue to put the scene on the device could not be made");
    }
    try {
        const renderer::Texture_Lend_Scope lend(in.lender);
        err = _upload(in.upload, &out->renderer, &out->queue, scene, in.allocator,
                      out->registry_made ? &out->attribute_registry : nullptr, &out->scene_gpu);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        err = renderer::Render_Error::Buffer_Allocation_Failed;
    }
    if (err != renderer::Render_Error::None) {
        const bool ran_out = memory.ran_out();
        fail(_upload_unmade(in.upload, err, ran_out));
        if (ran_out) malloc_trim(0);
        return;
    }
    out->ready = true;
}

// Releases a retired scene: once the queues have finished what they hold
// (the samples and interface work that may still read it), its program, its
// device data and its record.
static void _release_retired(Retired_Scene* old, rhi::Queue* render_queue, rhi::Queue* ui_queue,
                             const Scene_Upload_Procs& upload, std::pmr::memory_resource* allocator) {
    if (render_queue->queue) rhi::queue_wait_idle(render_queue);
    if (ui_queue->queue) rhi::queue_wait_idle(ui_queue);
    if (old->renderer.initialized) renderer::renderer_deinit(&old->renderer);
    if (old->scene_gpu && upload.destroy) upload.destroy(&*old->scene_gpu, allocator);
    old->scene_gpu.reset();
    if (old->scene) gpu_scene::destroy_scene(&*old->scene, allocator);
    old->scene.reset();
    if (old->attribute_registry) material_ir::scene_attribute_registry_destroy(&*old->attribute_registry);
    old->attribute_registry.reset();
    if (old->queue.queue) rhi::destroy_queue(&old->queue);
}

// Releases `old` on a thread of its own, or here when none can be started.
static void _retire(App_State* app, std::unique_ptr<Retired_Scene> old) {
    Retired_Scene* o = old.get();
    try {
        app->retired_scenes.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _release_retired(o, &app->render_queue, &app->ui_queue, app->scene_upload, app->allocator);
        return;
    }
    try {
        o->releaser = std::thread([o, render = &app->render_queue, ui = &app->ui_queue, upload = app->scene_upload,
                                   allocator = app->allocator] {
            common::lower_this_thread_priority();
            _release_retired(o, render, ui, upload, allocator);
            o->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        _release_retired(o, &app->render_queue, &app->ui_queue, app->scene_upload, app->allocator);
        o->done.store(true, std::memory_order_release);
    }
    app->retired_scenes.back() = std::move(old);
}

void app_join_retired_scenes(App_State* app, bool all) {
    auto& list = app->retired_scenes;
    for (auto it = list.begin(); it != list.end();) {
        Retired_Scene* o = it->get();
        if (o && !all && !o->done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        if (o && o->releaser.joinable()) o->releaser.join();
        it = list.erase(it);
    }
}

void app_retire_prepared_scene(App_State* app, std::unique_ptr<Prepared_Scene> p, gpu_scene::Scene* scene) {
    std::unique_ptr<Retired_Scene> old;
    try {
        old = std::make_unique<Retired_Scene>();
        if (p) {
            old->queue = p->queue;
            p->queue = rhi::Queue{};
            old->renderer = std::move(p->renderer);
            p->renderer = renderer::Renderer{};
            if (p->ready) old->scene_gpu.emplace(std::move(p->scene_gpu));
            if (p->registry_made) old->attribute_registry.emplace(std::move(p->attribute_registry));
            p->ready = p->registry_made = false;
        }
        if (scene) {
            old->scene.emplace();
            _take_scene(&*old->scene, scene);
        }
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        if (p) app_release_prepared_scene(p.get(), app->scene_upload, app->allocator);
        if (scene) gpu_scene::destroy_scene(scene, app->allocator);
        return;
    }
    _retire(app, std::move(old));
}

// The running scene, its program and its device data leave the app for a
// thread that releases them (`_release_retired`); false, with nothing moved,
// when there is no memory for the move (unloading then releases them here).
static bool _retire_running_scene(App_State* app) {
    app_drop_viewport_sample(app);
    app_wait_for_samples(app);
    std::unique_ptr<Retired_Scene> old;
    try {
        old = std::make_unique<Retired_Scene>();
        if (app->scene_gpu_loaded) old->scene_gpu.emplace();
        if (app->scene_loaded) old->scene.emplace();
        if (app->attribute_registry_valid) old->attribute_registry.emplace();
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return false;
    }
    if (app->scene_gpu_loaded) {
        if (app->ui_queue.queue && app->scene_gpu.residency_set.handle)
            rhi::queue_remove_residency_set(&app->ui_queue, app->scene_gpu.residency_set);
        std::destroy_at(&*old->scene_gpu);
        std::construct_at(&*old->scene_gpu, std::move(app->scene_gpu));
        std::destroy_at(&app->scene_gpu);
        std::construct_at(&app->scene_gpu);
        app->scene_gpu_loaded = false;
    }
    if (app->renderer.initialized) {
        old->renderer = std::move(app->renderer);
        app->renderer = renderer::Renderer{};
    }
    if (app->scene_loaded) {
        _take_scene(&*old->scene, &app->scene);
        app->scene_loaded = false;
    }
    if (app->attribute_registry_valid) {
        std::destroy_at(&*old->attribute_registry);
        std::construct_at(&*old->attribute_registry, std::move(app->attribute_registry));
        std::destroy_at(&app->attribute_registry);
        std::construct_at(&app->attribute_registry);
        app->attribute_registry_valid = false;
    }
    _retire(app, std::move(old));
    return true;
}

bool app_load_scene_from_gpu_scene(App_State* app, gpu_scene::Scene* incoming, bool fps_camera,
                                   std::pmr::memory_resource* allocator, std::string* why_not,
                                   Prepared_Scene* prepared) {
    logging::Log_Scope scope = logging::begin_scope(Category::Scene, "Prepare Scene for Rendering");
    logging::info(Category::Scene,
                  "Scene statistics: meshes=%d, instances=%d, materials=%d, textures=%d, lights=%d, cameras=%d",
                  int(incoming->meshes.size()), int(incoming->instances.size()), int(incoming->materials.size()),
                  int(incoming->textures.size()), int(incoming->lights.size()), int(incoming->cameras.size()));
    // A scene made ready beside the frames is swapped in: the running one is
    // released beside them too.
    const bool swap = prepared && prepared->ready;
    if (swap) _retire_running_scene(app);
    app_unload_scene(app, allocator);
    _take_scene(&app->scene, incoming);
    app->scene_loaded = true;
    app->scene_box = gpu_scene::scene_framing_box(app->scene);
    // What picking and the free camera's pivot ask of the scene's geometry,
    // built beside the window (what the renderer does next leaves the
    // geometry as it is).
    app->fallback_probe.worker = &app->scene_rays;
    gpu_scene::scene_rays_start(&app->scene_rays, &app->scene);
    // The importer placed the fallback lights for the scene's active camera.
    app->fallback_lights_camera = app->scene.cameras.empty()
                                      ? gpu_scene::Camera{}
                                      : app->scene.cameras[std::min<size_t>(app->scene.active_camera,
                                                                            app->scene.cameras.size() - 1)];
    _init_scene_environment_lighting(app, allocator);

    // Cameras: the scene's own are offered (a camera the importer made for a
    // file without one comes after them and is not); the viewport starts on
    // the free camera, built from the first scene camera, made or not.
    size_t own = 0;
    while (own < app->scene.cameras.size() && !app->scene.cameras[own].program_made) ++own;
    app->scene_cameras = std::span<gpu_scene::Camera>(app->scene.cameras.data(), own);
    app->free_camera = true;
    app->active_scene_camera = 0;
    // The free camera stands on the scene's ground: its up is the scene's.
    const gpu_scene::Up_Axis up = app->scene.up_axis;
    if (fps_camera) {
        app->viewport_camera = viewport_camera_builtin_pose(up);
        viewport_camera_set_mode(&app->viewport_camera, Viewport_Camera_Mode::FPS);
        app->viewport_camera.camera.exposure = -8.0f;
    } else if (!app->scene.cameras.empty()) {
        app->viewport_camera = app_viewport_camera_from(app, app->scene.cameras[0]);
    } else if (app->scene.instances.empty()) {
        // Nothing to look at but the ground grid (the empty scene).
        app->viewport_camera = viewport_camera_ground_pose(up);
    } else {
        app->viewport_camera = viewport_camera_builtin_pose(up);
    }
    app->viewport_camera.scene_size = gpu_scene::framing_box_size(app->scene_box);
    viewport_camera_update_gpu_transform(&app->viewport_camera);
    _sync_scene_material_graph_uis(app, allocator);

    if (swap) {
        app->renderer = std::move(prepared->renderer);
        prepared->renderer = renderer::Renderer{};
        if (prepared->registry_made) {
            std::destroy_at(&app->attribute_registry);
            std::construct_at(&app->attribute_registry, std::move(prepared->attribute_registry));
        }
        app->attribute_registry_valid = prepared->registry_made;
        prepared->registry_made = false;
        std::destroy_at(&app->scene_gpu);
        std::construct_at(&app->scene_gpu, std::move(prepared->scene_gpu));
        prepared->ready = false;
        // Its later edits and its samples go to the render queue; the queue
        // it was put on the device with has finished (the upload waited).
        renderer::Scene_GPU& g = app->scene_gpu;
        if (g.residency_set.handle) {
            rhi::queue_remove_residency_set(&prepared->queue, g.residency_set);
            rhi::queue_add_residency_set(&app->render_queue, g.residency_set);
        }
        g.queue = app->render_queue;
        rhi::destroy_queue(&prepared->queue);
        _scene_gpu_adopted(app);
        logging::end_scope(scope, true, std::string());
        if (why_not) why_not->clear();
        return true;
    }

    bool result = false;
    // The previous scene's program goes first; nothing runs on it any more
    // (unloading waited for the queues). A kernel build of it that was
    // cancelled may still be ending (a compiler check that cannot be cut
    // short): the window keeps drawing meanwhile.
    if (app->renderer.initialized) {
        if (renderer::renderer_specialization_pending(app->renderer))
            common::run_busy_step("Loading scene", [&] { renderer::renderer_deinit(&app->renderer); });
        else
            renderer::renderer_deinit(&app->renderer);
    }
    bool registry_made = false;
    // Memory refused on the way is what made the renderer or the upload fail.
    const Step_Memory memory;
    std::optional<Run_Step> step(std::in_place, "compiling the scene's kernels and materials");
    // The kernels are compiled for the switches these settings and the scene
    // ask for: the first sample needs no second compile.
    renderer::Render_Error err =
        renderer::renderer_init_for_scene(&app->renderer, &app->device, &app->scene, allocator,
                                          &app->attribute_registry, &registry_made, &app->render_settings);
    app->attribute_registry_valid = registry_made;
    std::string why;
    // A failure is said once, in the words of its reason: by the load that
    // asked (`why_not`), else by this step's own line. The renderer's error
    // name is for developers (DEBUG).
    if (err != renderer::Render_Error::None) {
        why = _renderer_unmade(&app->device, err, memory.ran_out());
        app_unload_scene(app, allocator);
    } else {
        step.emplace("uploading the scene to the device");
        renderer::Scene_GPU uploaded;
        err = _upload(app->scene_upload, &app->renderer, &app->render_queue, &app->scene, allocator,
                      app->attribute_registry_valid ? &app->attribute_registry : nullptr, &uploaded);
        app->scene_gpu = std::move(uploaded);
        if (err != renderer::Render_Error::None) {
            const bool out_of_memory = memory.ran_out();
            why = _upload_unmade(app->scene_upload, err, out_of_memory);
            app_unload_scene(app, allocator);
            // The empty scene that follows finds the memory the scene held.
            if (out_of_memory) malloc_trim(0);
        } else {
            _scene_gpu_adopted(app);
            result = true;
        }
    }
    logging::end_scope(scope, result, why_not ? std::string() : why);
    if (!result) app->scene_gpu_missing = why;
    if (why_not) *why_not = std::move(why);
    return result;
}

void app_place_fallback_lights(App_State* app, const gpu_scene::Camera& camera) {
    if (!app->scene.fallback_lights || app->environment.fallback_lights_withdrawn ||
        gpu_scene::fallback_lights_same_camera(app->fallback_lights_camera, camera))
        return;
    const gpu_scene::Fallback_Placement placement =
        gpu_scene::fallback_lights_replace(&app->scene, camera, &app->fallback_probe);
    app->fallback_lights_camera = camera;
    if (app->scene_gpu_loaded)
        renderer::scene_gpu_update_lights(&app->renderer, &app->scene_gpu, app->scene.lights,
                                          app->scene.infinite_lights, &app->scene, app->allocator);
    app_reset_viewport_accumulation(app);
    logging::debug(Category::Scene, "Fallback lights placed again: %s", gpu_scene::fallback_lights_note(camera, placement));
}

void app_unload_scene(App_State* app, std::pmr::memory_resource* allocator) {
    // A reload of the package that goes would adopt it again.
    app_cancel_live_link_reload(app);
    // The viewport's running sample renders the scene that goes: it is
    // stopped (its image is never shown) and what is left of it runs out with
    // the window drawing.
    app_drop_viewport_sample(app);
    app_wait_for_samples(app);
    if (app->render_queue.queue) rhi::queue_wait_idle(&app->render_queue);
    if (app->ui_queue.queue) rhi::queue_wait_idle(&app->ui_queue);
    app_destroy_material_views(app);
    app->selected_instance = -1;
    app->selected_submesh = -1;
    app->editor_material_index = 0;
    app->editor_instance_index = 0;
    app->editor_submesh_index = -1;
    app->render_settings.overlays.selected_instance_id = 0;
    app->render_settings.overlays.selected_submesh_id = 0;
    if (app->scene_gpu_loaded) {
        if (app->ui_queue.queue && app->scene_gpu.residency_set.handle)
            rhi::queue_remove_residency_set(&app->ui_queue, app->scene_gpu.residency_set);
        if (app->scene_upload.destroy) app->scene_upload.destroy(&app->scene_gpu, allocator);
        app->scene_gpu_loaded = false;
    }
    gpu_scene::scene_rays_reset(&app->scene_rays);
    app->viewport_aim_pending = false;
    if (app->scene_loaded) {
        gpu_scene::destroy_scene(&app->scene, allocator);
        app->scene_loaded = false;
    }
    gpu_scene::fallback_probe_reset(&app->fallback_probe);
    _cleanup_scene_environment_lighting(app);
    if (app->attribute_registry_valid) {
        material_ir::scene_attribute_registry_destroy(&app->attribute_registry);
        app->attribute_registry_valid = false;
    }
    app_release_live_link_images(&app->live_link_images);
    app_abandon_live_link_compile(app);
    if (app->live_link_active) {
        lmk::destroy_scene(&app->live_link_scene, allocator);
        _reset(&app->live_link_prototype_meshes);
        lmk::destroy_package_watcher(&app->live_link_watcher, allocator);
        _reset(&app->live_link_package_path);
        app->live_link_active = false;
    }
    for (lmk::Slice_Error& e : app->live_link_slice_errors) e = lmk::Slice_Error::None;
    app->live_link_message.clear();
    app->live_link_waiting = 0;
    app->materials_edited = false;
    app->quit_prompt_open = false;
    // What the viewport shows is the scene that went; what was submitted
    // for it is never shown.
    app->viewport_image_current = false;
    app->viewport_image_pending = false;
    app->free_camera = true;
    app->active_scene_camera = 0;
    app->scene_cameras = {};
    app->scene_camera_aim = {};
    app->scene_box = {};
    app_reset_viewport_accumulation(app);
}

}  // namespace test
