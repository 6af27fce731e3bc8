// The live link: a scene package that an exporter keeps rewriting is polled
// once per frame; a changed manifest reloads the package, a changed slice is
// re-read and patched into the running scene (cameras, lights, materials,
// instances).
//
// A slice is only taken in once it parses completely: one still being
// written is read again on the next poll. The poll only reads: the scene and
// the device take the slices between two samples, when no sample reads them,
// so the frame never waits for a sample; a burst of versions written between
// two samples is taken in once, in its newest version. A reload reads the
// whole package on a thread of its own while the frames go on, and on that
// thread makes a second scene ready beside the running one (its renderer, its
// kernels and materials compiled, its meshes, structures and textures on the
// device) while the first keeps sampling; between two samples the new scene
// is swapped in within one frame, keeping the image shown until its own first
// sample, and the old one is released on a thread of its own once the queues
// have finished with it. A newer manifest stops a reload at its next step,
// and the package is read again: the newest version wins, and none goes in
// half made. A scene that cannot be made ready (memory, a compile) leaves the
// running one as it was, said once. A running final render keeps its scene:
// everything the exporter writes meanwhile waits for the render's end.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <chrono>
#include <thread>

#include "common/busy.h"
#include "common/cpu.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/lmk_to_gpu.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "renderer/material_ir/signature.h"
#include "renderer/material_ir/uniforms.h"
#include "renderer/scene.h"
#include "rhi/queue.h"
#include "ui/nodes/node_preview.h"

namespace test {

using logging::Category;

bool _is_image_texture_node(nodes::Node_Type_Id type);

namespace {

void _reload_package(App_State* app) {
    std::string path(app->live_link_package_path);
    app_load_lmk_scene(app, path, app->allocator);
}

void _camera_step(App_State* app) {
    const gpu_scene::Camera old = *app_active_camera(app);
    std::pmr::vector<gpu_scene::Camera> cameras =
        ir_scene::convert_lmk_cameras_to_gpu_cameras(app->live_link_scene.cameras, app->allocator);
    gpu_scene::replace_scene_cameras(&app->scene, std::move(cameras));
    gpu_scene::Scene& scene = app->scene;
    app->scene_cameras = std::span<gpu_scene::Camera>(scene.cameras.data(), scene.cameras.size());
    if (!scene.cameras.empty()) {
        const size_t i =
            size_t(std::clamp<int64_t>(app->active_scene_camera, 0, int64_t(scene.cameras.size()) - 1));
        app->viewport_camera = app_viewport_camera_from(app, scene.cameras[i]);
        viewport_camera_update_gpu_transform(&app->viewport_camera);
    }
    const renderer::Settings_Change diff =
        renderer::renderer_diff_settings(app->render_settings, app->render_settings, app_active_camera(app), &old);
    app->pending_changes |= diff;
    if (diff & renderer::SETTINGS_RESET_ACCUM) app_reset_viewport_accumulation(app);
    // The package does not record what wrote it: it is named by its folder.
    logging::info(Category::LMK, "[Live Link] Camera synchronized from package: %s",
                  std::string_view(app->live_link_package_path));
}

// The exporter's lights are the scene's own: they become what Scene Default
// shows. The environment mode the user picked stays, its own lights over the
// exporter's (and the fallback lights never come under it); under Scene
// Default the exporter's lights show, the fallback lights when it has none.
void _lights_step(App_State* app) {
    const lmk::Lmk_Scene& pkg = app->live_link_scene;
    std::pmr::vector<Light> finite(app->allocator);
    std::pmr::vector<Infinite_Light> infinite = ir_scene::convert_lmk_lights_to_gpu_lights(
        pkg.lights, app->allocator, &app->scene, &finite, pkg.world_color[0], pkg.world_color[1], pkg.world_color[2],
        pkg.world_strength);
    Environment_Lighting_Settings& env = app->environment;
    const bool none = finite.empty() && infinite.empty();
    env.saved_lights.assign(finite.begin(), finite.end());
    env.saved_infinite_lights.assign(infinite.begin(), infinite.end());
    if (env.mode != 0) {
        app->scene.fallback_lights = none;
        _apply_environment_lighting(app, app->allocator);
        logging::info(Category::LMK, "[Live Link] Lights synchronized (%d finite, %d infinite) under the window's "
                      "environment mode", int(finite.size()), int(infinite.size()));
        return;
    }
    gpu_scene::replace_scene_lights(&app->scene, std::move(finite));
    gpu_scene::replace_scene_infinite_lights(&app->scene, std::move(infinite));
    // A package left with no light is shown with the fallback lights, placed
    // for the camera the viewport looks through; said when they come.
    if (none) {
        const gpu_scene::Camera& camera = *app_active_camera(app);
        const gpu_scene::Fallback_Placement placement =
            gpu_scene::fallback_lights_replace(&app->scene, camera, &app->fallback_probe);
        app->fallback_lights_camera = camera;
        if (!app->scene.fallback_lights)
            logging::info(Category::LMK, "[Live Link] %s", gpu_scene::fallback_lights_note(camera, placement));
    }
    app->scene.fallback_lights = none;
    env.fallback_lights_withdrawn = false;
    if (app->scene_gpu_loaded)
        renderer::scene_gpu_update_lights(&app->renderer, &app->scene_gpu, app->scene.lights,
                                          app->scene.infinite_lights, &app->scene, app->allocator);
    app_reset_viewport_accumulation(app);
    logging::info(Category::LMK, "[Live Link] Lights synchronized (%d finite, %d infinite)",
                  int(app->scene.lights.size()), int(app->scene.infinite_lights.size()));
}

// False when the device refused the instances (the package was reloaded).
bool _instances_step(App_State* app) {
    const lmk::Lmk_Scene& pkg = app->live_link_scene;
    std::pmr::vector<gpu_scene::Instance> instances = ir_scene::convert_lmk_instances_to_gpu_instances(
        pkg.instances, app->live_link_prototype_meshes, app->allocator, pkg.prototypes,
        uint32_t(app->scene.materials.size()));
    gpu_scene::scene_rays_reset(&app->scene_rays);
    gpu_scene::replace_scene_instances(&app->scene, std::move(instances));
    app->scene_box = gpu_scene::scene_framing_box(app->scene);
    app->scene_camera_aim = {};  // what a scene camera looks at moved
    gpu_scene::fallback_probe_reset(&app->fallback_probe);
    app->fallback_probe.worker = &app->scene_rays;
    gpu_scene::scene_rays_start(&app->scene_rays, &app->scene);
    const int32_t count = int32_t(app->scene.instances.size());
    if (app->selected_instance >= count) app_set_selection(app, -1, -1);
    if (app->scene_gpu_loaded &&
        renderer::scene_gpu_update_instances(&app->renderer, &app->render_queue, &app->scene_gpu, app->scene) !=
            renderer::Render_Error::None) {
        _reload_package(app);
        return false;
    }
    app_reset_viewport_accumulation(app);
    logging::info(Category::LMK, "[Live Link] Instances synchronized (%d instances, TLAS rebuilt)", count);
    return true;
}

// Slices read in clear their message; slices whose failure just became final
// log it once and show it in the menu bar until they are read in.
void _note_slice_results(App_State* app, const lmk::Watch_Poll& poll, uint32_t read, uint32_t final_failures,
                         const lmk::Slice_Error* why) {
    bool changed = false;
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f) {
        const uint32_t bit = lmk::watch_file_change_bit(f);
        if (read & bit) {
            changed |= app->live_link_slice_errors[f] != lmk::Slice_Error::None;
            app->live_link_slice_errors[f] = lmk::Slice_Error::None;
        }
        if (!(final_failures & bit)) continue;
        logging::warn(Category::LMK, "[Live Link] %s could not be read: %s (%d bytes); it is read again when it changes",
                      lmk::WATCH_FILE_NAMES[f], lmk::slice_error_text(why[f]), poll.seen[f].size);
        app->live_link_slice_errors[f] = why[f];
        changed = true;
    }
    if (changed) app_update_live_link_message(app);
}

}  // namespace

void app_update_live_link_message(App_State* app) {
    std::string text;
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f) {
        const lmk::Slice_Error e = app->live_link_slice_errors[f];
        if (e == lmk::Slice_Error::None) continue;
        text += text.empty() ? "Live Link: " : "; ";
        text += common::format("%s could not be read (%s)", lmk::WATCH_FILE_NAMES[f], lmk::slice_error_text(e));
    }
    app->live_link_message = std::move(text);
}

// ---------------------------------------------------------------------------
// Reloads of the whole package.

namespace {

void _free_reload(App_State* app) {
    Live_Link_Reload* r = app->live_link_reload.get();
    if (!r) return;
    r->cancel.store(true, std::memory_order_release);
    if (!r->joined && r->reader.joinable()) r->reader.join();
    // A scene made ready that does not go in is released beside the frames,
    // as a scene swapped out is.
    if (r->prepared && r->prepared->ready) app_retire_prepared_scene(app, std::move(r->prepared), &r->read.scene);
    lmk_package_read_free(&r->read, app->allocator);
    lmk::destroy_scene(&r->kept, app->allocator);
    lmk::destroy_scene(&r->slices, app->allocator);
    app->live_link_reload.reset();
}

// A copy of a graph on `allocator`: the same handles, its texts in its own pool.
nodes::Node_Graph _copy_graph(const nodes::Node_Graph& from, std::pmr::memory_resource* allocator) {
    nodes::Node_Graph g = nodes::graph_create(allocator);
    for (const nodes::Node& n : from.nodes)
        g.nodes.push_back(nodes::Node{
            .handle = n.handle,
            .type_id = n.type_id,
            .inputs = std::pmr::vector<nodes::Socket_Handle>(n.inputs.begin(), n.inputs.end(), allocator),
            .outputs = std::pmr::vector<nodes::Socket_Handle>(n.outputs.begin(), n.outputs.end(), allocator),
            .subgraph_index = n.subgraph_index});
    for (nodes::Node_Socket socket : from.sockets) {
        socket.identifier = nodes::graph_alloc_string(&g, socket.identifier);
        if (socket.type == nodes::Socket_Type::String) {
            const std::string_view text = nodes::graph_alloc_string(&g, nodes::socket_value_get_string(socket.value));
            socket.value = text.empty() ? nodes::Socket_Value{} : nodes::socket_value_string(text);
        }
        g.sockets.push_back(socket);
    }
    g.links.assign(from.links.begin(), from.links.end());
    return g;
}

// The last good version of every slice, for a reload that cannot read one
// whole: the cameras, lights and instances the link last took in, and the
// running scene's materials with their textures (a material's graph went
// into the scene when it was taken in; its image nodes name the scene's
// textures, so those are its textures here). Nothing large is copied: the
// textures' bytes are shared with the scene, and the materials stand empty,
// named and flagged, for `_take_kept_graphs` to fill at adoption when the
// reload did keep them (their graphs are the main thread's, and the scene
// may still edit them while the package is read).
lmk::Lmk_Scene _last_good_slices(const App_State* app, std::pmr::memory_resource* allocator) {
    const lmk::Lmk_Scene& pkg = app->live_link_scene;
    const gpu_scene::Scene& scene = app->scene;
    lmk::Lmk_Scene kept;
    kept.cameras.assign(pkg.cameras.begin(), pkg.cameras.end());
    kept.active_camera = pkg.active_camera;
    kept.lights.assign(pkg.lights.begin(), pkg.lights.end());
    kept.instances.assign(pkg.instances.begin(), pkg.instances.end());
    kept.textures.reserve(scene.textures.size());
    for (const gpu_scene::Scene_Texture& t : scene.textures)
        kept.textures.push_back(lmk::Lmk_Texture{
            .kind = t.from_file, .path = std::pmr::string(t.path, allocator), .data = t.data, .usage = t.is_color});
    kept.materials.reserve(scene.materials.size());
    for (const gpu_scene::Material& m : scene.materials)
        kept.materials.push_back(lmk::Lmk_Material{.name = std::pmr::string(m.name, allocator),
                                                   .flags = (m.transparent ? 1u : 0u) | (m.transmissive ? 2u : 0u)});
    return kept;
}

// A reload that kept the last good materials takes their graphs and node
// groups from the running scene as it is now, just before it goes: copied
// only here, where the materials slice could not be read.
void _take_kept_graphs(const App_State* app, Lmk_Package_Read* read, std::pmr::memory_resource* allocator) {
    if (!(read->kept_slices & lmk::watch_file_change_bit(lmk::WATCH_MATERIALS))) return;
    const gpu_scene::Scene& from = app->scene;
    gpu_scene::Scene& to = read->scene;
    for (size_t i = 0; i < to.materials.size() && i < from.materials.size(); ++i) {
        nodes::graph_destroy(&to.materials[i].graph);
        to.materials[i].graph = _copy_graph(from.materials[i].graph, allocator);
    }
    for (nodes::Subgraph& sg : to.subgraphs) nodes::graph_destroy(&sg.graph);
    to.subgraphs.clear();
    for (const nodes::Subgraph& sg : from.subgraphs)
        to.subgraphs.push_back(nodes::Subgraph{.id = sg.id, .name = sg.name, .graph = _copy_graph(sg.graph, allocator)});
}

// The scene's embedded images, for a read to share its unchanged ones with.
void _note_scene_images(const App_State* app, Live_Link_Reload* r) {
    for (const gpu_scene::Scene_Texture& t : app->scene.textures)
        if (t.from_file == 0 && !t.data.empty()) r->images.push_back(t.data);
}

// The images a reader loaded, for the materials step, when the materials
// slice goes in (`read`: the CHANGE_* bits of what goes in); else they go
// with the reader's record.
void _take_loaded_images(App_State* app, Live_Link_Reload* r, uint32_t read) {
    if (!(read & lmk::CHANGE_MATERIALS) || r->images_loaded.empty()) return;
    try {
        for (Live_Link_Image& i : r->images_loaded) app->live_link_images.push_back(std::move(i));
        r->images_loaded.clear();
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();  // the step decodes what it lacks itself
    }
}

// On a reader's thread: the changed slices' embedded images that the scene
// does not hold, decoded and put on the device there (on a queue of the
// reader's own), for the materials step to take in between two samples. An
// image that cannot be loaded here is left to that step, which says why.
void _load_new_images(Live_Link_Reload* r, rhi::Device* device) {
    if (!device || r->slices.textures.empty()) return;
    rhi::Queue queue;
    for (const lmk::Lmk_Texture& t : r->slices.textures) {
        if (t.kind != 0 || t.data.empty() || r->cancel.load(std::memory_order_acquire)) continue;
        const auto held = [&t](const common::Shared_Bytes& b) { return b.shares(t.data); };
        if (std::any_of(r->images.begin(), r->images.end(), held)) continue;
        const uint32_t color = t.usage != 0 ? 1u : 0u;
        const auto same = [&](const Live_Link_Image& i) { return i.color == color && i.data.shares(t.data); };
        if (std::any_of(r->images_loaded.begin(), r->images_loaded.end(), same)) continue;
        if (!queue.queue) queue = rhi::create_queue(device, rhi::Queue_Role::Background);
        if (!queue.queue) return;
        Live_Link_Image image{.data = t.data, .color = color};
        if (!renderer::scene_gpu_load_texture(device, &queue, t.data, color, false, &image.loaded)) continue;
        r->images_loaded.push_back(std::move(image));
    }
    rhi::destroy_queue(&queue);
}

// On the reload's thread: a package whose geometry did not change gives
// only the slices that changed since the link took them (none for a manifest
// written again as it was); any other is read whole.
void _read_reload(Live_Link_Reload* r, const std::string& folder, std::pmr::memory_resource* allocator) {
    try {
        r->now = lmk::make_package_watcher(folder, allocator);
        if (lmk::package_geometry_unchanged(r->before, r->now)) {
            uint32_t changed = 0;
            for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f)
                if (f != lmk::WATCH_MANIFEST && r->now.stamps[f] != r->before.stamps[f])
                    changed |= lmk::watch_file_change_bit(f);
            r->slices_read = lmk::read_changed_slices(r->before, r->now, &r->slices, allocator, nullptr, r->images);
            // A slice that cannot be read whole is kept in its last good
            // version, and said, as a whole read does it.
            r->in_place = r->slices_read == changed;
            if (r->in_place) {
                _load_new_images(r, r->preparation.device);
                return;
            }
            lmk::destroy_scene(&r->slices, allocator);
            r->slices_read = 0;
        }
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        lmk::destroy_scene(&r->slices, allocator);
        r->in_place = false;
        r->slices_read = 0;
    }
    lmk_package_read(&r->read, folder, folder, allocator, r->images);
    // The package read whole is made ready here, beside the frames, while the
    // running scene keeps sampling. A reload that kept the last good
    // materials takes their graphs from the running scene when it goes in:
    // it is made ready then.
    const uint32_t kept_materials = lmk::watch_file_change_bit(lmk::WATCH_MATERIALS);
    if (r->prepared && r->read.error == lmk::CustomImporterError::None && r->read.converted &&
        !(r->read.kept_slices & kept_materials) && !r->cancel.load(std::memory_order_acquire)) {
        app_prepare_scene(r->preparation, &r->read.scene, r->cancel, r->prepared.get());
        r->read.prepared = r->prepared.get();
    }
}

// A reload that does not go in: said once, in the log and over the
// viewport; the scene, its image and its samples stay. The manifest is read
// again when it is rewritten.
void _say_reload_refused(App_State* app, std::string_view why) {
    logging::warn(Category::LMK, "[Live Link] The package could not be reloaded (%s): the scene is kept; the "
                  "manifest is read again when it changes", why);
    app_show_scene_error(app, common::format("Live Link: the package could not be reloaded (%s): the scene is kept",
                                             why));
}

// Reads the package on a thread of its own; the version it reads is the
// newest until the manifest changes again. A reload that cannot be set up
// for want of memory, or whose reader thread cannot start, is skipped like a
// reload whose manifest does not load.
void _start_reload(App_State* app) {
    logging::info(Category::LMK, "[Live Link] Package manifest modified, reading the package beside the frames...");
    app->live_link_waiting &= ~lmk::CHANGE_MANIFEST;
    // Kernels still being specialised for the scene that goes would be thrown
    // away with it: their compiler ends while the package is read (and none
    // starts until the reload is in, `_act_on_changes`).
    if (app->renderer.initialized) renderer::renderer_cancel_specialization(&app->renderer);
    const char* why = nullptr;
    try {
        app->live_link_reload = std::make_unique<Live_Link_Reload>(app->allocator);
        Live_Link_Reload* r = app->live_link_reload.get();
        r->kept = _last_good_slices(app, app->allocator);
        r->read.kept = &r->kept;
        r->before = app->live_link_watcher;
        r->prepared = std::make_unique<Prepared_Scene>();
        if (app->scene_gpu_loaded) renderer::texture_lender_make(app->scene_gpu, app->scene, &r->lender);
        r->preparation = Scene_Preparation{.device = &app->device,
                                           .upload = app->scene_upload,
                                           .settings = app->render_settings,
                                           .allocator = app->allocator,
                                           .lender = &r->lender};
        _note_scene_images(app, r);
        std::string folder(app->live_link_package_path);
        std::pmr::memory_resource* allocator = app->allocator;
        r->reader = std::thread([r, folder = std::move(folder), allocator] {
            common::lower_this_thread_priority();
            _read_reload(r, folder, allocator);
            r->done.store(true, std::memory_order_release);
        });
        return;
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        why = "out of memory: the reload could not be prepared";
    } catch (const std::system_error&) {
        why = "out of memory: a thread to read the package could not be started";
    }
    _free_reload(app);
    _say_reload_refused(app, why);
}

// A reload whose read has ended, joined; null while none has.
Live_Link_Reload* _finished_reload(App_State* app) {
    Live_Link_Reload* r = app->live_link_reload.get();
    if (!r || !r->done.load(std::memory_order_acquire)) return nullptr;
    if (!r->joined) {
        r->reader.join();
        r->joined = true;
    }
    return r;
}

// Once a frame: a read that ended behind a newer manifest is dropped, and the
// newest version is read when no read runs. Nothing starts while a final
// render runs (a read that ends meanwhile waits with the rest).
void _step_reload(App_State* app) {
    if (_finished_reload(app) && (app->live_link_waiting & lmk::CHANGE_MANIFEST)) {
        logging::debug(Category::LMK, "[Live Link] The manifest changed while the package was read: read again");
        _free_reload(app);
    }
    if (!app->live_link_reload && (app->live_link_waiting & lmk::CHANGE_MANIFEST) && !app->modal_render.rendering)
        _start_reload(app);
}

// Whether a reload that has been read cannot be adopted: its manifest did
// not load, or the package could not be converted.
bool _reload_refused(const Live_Link_Reload& r) {
    if (r.in_place) return false;
    return r.read.error != lmk::CustomImporterError::None || !r.read.converted ||
           (r.read.prepared && !r.read.prepared->ready);
}

// A reload whose manifest did not load (or whose package did not convert)
// leaves the scene as it was, its image and samples with it; said once, in
// the log and over the viewport. The manifest is read again when rewritten.
// A read refused for want of memory is said as a scene load's.
void _refuse_reload(App_State* app) {
    Live_Link_Reload* r = app->live_link_reload.get();
    if (r->read.out_of_memory) {
        std::unique_ptr<Live_Link_Reload> gone = std::move(app->live_link_reload);
        app_load_lmk_package_read(app, &gone->read, app->allocator);
        lmk::destroy_scene(&gone->kept, app->allocator);
        return;
    }
    // A scene that could not be made ready (memory ran out, or it did not
    // compile) leaves the running one as it was.
    _say_reload_refused(app, r->read.prepared && !r->read.prepared->ready ? r->read.prepared->why : r->read.why);
    _free_reload(app);
}

// Slices the reload took from the last good versions: named in the menu bar
// until a good version comes, and once in the log, except those whose
// version the link had already named as unreadable (`named`, the stamps of
// the versions it had named).
void _note_kept_slices(App_State* app, const Lmk_Package_Read& read,
                       const lmk::File_Stamp (&named)[lmk::WATCH_FILE_COUNT]) {
    std::string said;
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f) {
        if (!(read.kept_slices & lmk::watch_file_change_bit(f))) continue;
        app->live_link_slice_errors[f] = read.kept_why[f];
        if (named[f] == app->live_link_watcher.stamps[f]) continue;
        said += common::format("%s%s (%s)", said.empty() ? "" : ", ", lmk::WATCH_FILE_NAMES[f],
                               lmk::slice_error_text(read.kept_why[f]));
    }
    if (!said.empty())
        logging::warn(Category::LMK, "[Live Link] The package was reloaded keeping the last good %s; it is read "
                      "again when it changes", said);
    app_update_live_link_message(app);
}

// Adopts the package a finished reload read. The image the viewport shows
// stays up until the reloaded scene's first sample replaces it: it shows the
// same package a version earlier.
// Takes in a reload the geometry did not need: the slices it read go where
// the link's own slice reads go (`live_link_waiting`), each unless the link
// read a newer version of it meanwhile, and the world's colour and strength
// the manifest states go in with the lights. A manifest written again with
// nothing else changed changes nothing.
// The slices an in-place reload read that go in: each unless the link took
// a newer version of it meanwhile.
uint32_t _in_place_slices(const App_State* app, const Live_Link_Reload& r) {
    uint32_t read = 0;
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f) {
        const uint32_t bit = lmk::watch_file_change_bit(f);
        if ((r.slices_read & bit) && app->live_link_watcher.stamps[f] == r.before.stamps[f]) read |= bit;
    }
    return read;
}

// Whether the world's colour and strength an in-place reload's manifest
// states differ from the scene's (given in `color` and `strength`).
bool _in_place_world_changed(const App_State* app, const Live_Link_Reload& r, lmk::Float3* color, float* strength) {
    const lmk::Lmk_Scene& pkg = app->live_link_scene;
    return lmk::manifest_world(r.now.manifest, color, strength) &&
           (*color != pkg.world_color || *strength != pkg.world_strength);
}

// Whether an in-place reload brings anything to take in.
bool _in_place_changes(const App_State* app, const Live_Link_Reload& r) {
    lmk::Float3 color{};
    float strength = 0;
    return _in_place_slices(app, r) != 0 || _in_place_world_changed(app, r, &color, &strength);
}

void _adopt_in_place(App_State* app) {
    lmk::Package_Watcher& w = app->live_link_watcher;
    lmk::Lmk_Scene& pkg = app->live_link_scene;
    const uint32_t read = _in_place_slices(app, *app->live_link_reload);
    uint32_t take = read;
    lmk::Float3 color{};
    float strength = 0;
    if (_in_place_world_changed(app, *app->live_link_reload, &color, &strength)) {
        pkg.world_color = color;
        pkg.world_strength = strength;
        take |= lmk::CHANGE_LIGHTS;
    }
    std::unique_ptr<Live_Link_Reload> r = std::move(app->live_link_reload);
    _take_loaded_images(app, r.get(), read);
    lmk::move_slices(&pkg, &r->slices, read);
    lmk::destroy_scene(&r->slices, app->allocator);
    lmk::destroy_scene(&r->kept, app->allocator);
    lmk::Watch_Poll seen;
    seen.changes = read;
    std::copy(std::begin(r->now.stamps), std::end(r->now.stamps), std::begin(seen.seen));
    lmk::package_watcher_commit(&w, seen, read);
    std::swap(w.manifest, r->now.manifest);
    const lmk::Slice_Error none[lmk::WATCH_FILE_COUNT] = {};
    _note_slice_results(app, seen, read, 0, none);
    app->live_link_waiting |= take;
    if (take == 0)
        logging::info(Category::LMK, "[Live Link] The manifest was written again with nothing changed: the scene is "
                      "kept as it is");
    else
        logging::info(Category::LMK, "[Live Link] The package's geometry is unchanged: only its changed slices are "
                      "taken in");
}

// A reloaded package is the same scene to the user: the environment mode
// picked for it stays, over the reloaded package's own lights (which Scene
// Default shows), its map read again into the new scene.
void _keep_environment_mode(App_State* app, int32_t mode, const std::string& map) {
    if (mode == 0) return;
    Environment_Lighting_Settings& env = app->environment;
    if (mode == 1 && !map.empty()) _ensure_env_hdri_loaded(app, map, app->allocator);
    env.mode = mode;
    _apply_environment_lighting(app, app->allocator);
}

void _adopt_reload(App_State* app) {
    if (app->live_link_reload->in_place) {
        _adopt_in_place(app);
        return;
    }
    if (_reload_refused(*app->live_link_reload)) {
        _refuse_reload(app);
        return;
    }
    // The reloaded package brings its own compiled materials.
    app_abandon_live_link_compile(app);
    std::unique_ptr<Live_Link_Reload> r = std::move(app->live_link_reload);
    const bool shown = app->viewport_image_current;
    // The versions the link has named as unreadable already.
    lmk::File_Stamp named[lmk::WATCH_FILE_COUNT] = {};
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f)
        if (app->live_link_watcher.failed_final[f]) named[f] = app->live_link_watcher.failed[f];
    try {
        _take_kept_graphs(app, &r->read, app->allocator);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _say_reload_refused(app, "out of memory: the last good materials could not be kept");
        app->live_link_reload = std::move(r);
        _free_reload(app);
        return;
    }
    const int32_t mode = app->environment.mode;
    const std::string map(app->environment.hdri_path);
    const bool adopted = app_load_lmk_package_read(app, &r->read, app->allocator);
    lmk::destroy_scene(&r->kept, app->allocator);
    if (!adopted) return;
    _keep_environment_mode(app, mode, map);
    app->viewport_image_current = shown;
    // The camera the reloaded scene brings is not a move of the view to be
    // diffed against the previous scene's: its first sample is the reloaded
    // scene's already.
    app->last_camera = *app_active_camera(app);
    if (r->read.kept_slices != 0) _note_kept_slices(app, r->read, named);
}

}  // namespace

namespace {

// Reads the changed slices into the kept package; only complete ones go
// further. A version that does not parse is remembered and reported once (in
// the log and in the menu bar); it is not read again until the exporter
// rewrites it. A slice read again before the scene took the previous version
// replaces it there. `read` and `failed` (CHANGE_* bits) are what the read
// found of `poll`'s changes, the read slices in `slices`.
void _take_slices(App_State* app, const lmk::Watch_Poll& poll, lmk::Lmk_Scene* slices, uint32_t read, uint32_t failed,
                  const lmk::Slice_Error* why) {
    lmk::Package_Watcher& w = app->live_link_watcher;
    lmk::move_slices(&app->live_link_scene, slices, read);
    lmk::package_watcher_commit(&w, poll, read);
    const uint32_t final_failures = lmk::package_watcher_reject(&w, poll, failed, lmk::wall_clock_ns());
    _note_slice_results(app, poll, read, final_failures, why);
    app->live_link_waiting |= read;
}

// The link's watcher with the stamps `poll` saw of the slices it found changed.
lmk::Package_Watcher _seen_by(const lmk::Package_Watcher& w, const lmk::Watch_Poll& poll) {
    lmk::Package_Watcher now = w;
    for (int f = 0; f < lmk::WATCH_FILE_COUNT; ++f)
        if (f != lmk::WATCH_MANIFEST && (poll.changes & lmk::watch_file_change_bit(f))) now.stamps[f] = poll.seen[f];
    return now;
}

// The slices a poll found changed, read on a thread of their own. Where no
// thread can be had they are read here, at once.
void _start_slice_read(App_State* app, const lmk::Watch_Poll& poll) {
    try {
        app->live_link_reload = std::make_unique<Live_Link_Reload>(app->allocator);
        Live_Link_Reload* r = app->live_link_reload.get();
        r->slices_only = true;
        r->in_place = true;
        r->poll = poll;
        r->before = app->live_link_watcher;
        r->now = _seen_by(app->live_link_watcher, poll);
        _note_scene_images(app, r);
        std::pmr::memory_resource* allocator = app->allocator;
        rhi::Device* device = app->scene_gpu_loaded ? &app->device : nullptr;
        r->reader = std::thread([r, allocator, device] {
            common::lower_this_thread_priority();
            try {
                r->slices_read = lmk::read_changed_slices(r->before, r->now, &r->slices, allocator, r->why, r->images);
                _load_new_images(r, device);
            } catch (const std::bad_alloc&) {
                common::note_allocation_failure();
                lmk::destroy_scene(&r->slices, allocator);
                r->slices_read = 0;
                for (lmk::Slice_Error& e : r->why) e = lmk::Slice_Error::Unreadable;
            }
            r->done.store(true, std::memory_order_release);
        });
        return;
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
    } catch (const std::system_error&) {
    }
    _free_reload(app);
    lmk::Lmk_Scene slices;
    lmk::Slice_Error why[lmk::WATCH_FILE_COUNT] = {};
    const uint32_t read = lmk::read_changed_slices(app->live_link_watcher, _seen_by(app->live_link_watcher, poll),
                                                   &slices, app->allocator, why);
    _take_slices(app, poll, &slices, read, (poll.changes & ~lmk::CHANGE_MANIFEST) & ~read, why);
    lmk::destroy_scene(&slices, app->allocator);
}

// Takes the slices a finished slice read read.
void _finish_slice_read(App_State* app) {
    std::unique_ptr<Live_Link_Reload> r = std::move(app->live_link_reload);
    _take_loaded_images(app, r.get(), r->slices_read);
    const uint32_t changed = r->poll.changes & ~lmk::CHANGE_MANIFEST;
    _take_slices(app, r->poll, &r->slices, r->slices_read, changed & ~r->slices_read, r->why);
    lmk::destroy_scene(&r->slices, app->allocator);
}

}  // namespace

void app_cancel_live_link_reload(App_State* app) {
    Live_Link_Reload* r = app->live_link_reload.get();
    if (!r) return;
    r->cancel.store(true, std::memory_order_release);
    // A read takes a moment (it parses and converts the whole package): the
    // window keeps drawing while it ends.
    if (!r->joined && !r->done.load(std::memory_order_acquire)) {
        common::run_busy_step("Loading scene", [r] { r->reader.join(); });
        r->joined = true;
    }
    _free_reload(app);
}

void app_poll_live_link(App_State* app) {
    lmk::Package_Watcher& w = app->live_link_watcher;
    if (!app->live_link_active || !w.active || w.directory.empty()) return;
    const int64_t now = lmk::wall_clock_ns();
    const lmk::Watch_Poll poll = lmk::poll_package_watcher(w, now);
    app_join_retired_scenes(app, false);
    if (!poll.locked && (poll.changes & lmk::CHANGE_MANIFEST)) {
        // Stored before the reload: a manifest that does not load is reported
        // once, and read again when the exporter writes it anew.
        lmk::package_watcher_commit(&w, poll, lmk::CHANGE_MANIFEST);
        app->live_link_waiting |= lmk::CHANGE_MANIFEST;
        // The newest version wins: a reload still reading or making its scene
        // ready stops at its next step, and is dropped.
        if (Live_Link_Reload* r = app->live_link_reload.get(); r && !r->slices_only)
            r->cancel.store(true, std::memory_order_release);
    } else if (!poll.locked && poll.changes != 0 && !app->live_link_reload) {
        // The changed slices are read beside the frames (`_finish_slice_read`
        // takes them); while any read runs, the slices wait for it.
        _start_slice_read(app, poll);
    }
    if (Live_Link_Reload* r = _finished_reload(app);
        r && r->slices_only && !(app->live_link_waiting & lmk::CHANGE_MANIFEST))
        _finish_slice_read(app);
    _step_reload(app);
    // A final render keeps its scene until it ends (its dialog lists what
    // waits); the exporter's newer versions are still read meanwhile.
    if (app->modal_render.rendering) return;
    const bool manifest_newer = (app->live_link_waiting & lmk::CHANGE_MANIFEST) != 0;
    // A reload that cannot be adopted changes nothing that a sample reads:
    // it is dealt with at once, and the image goes on refining (the slices
    // read meanwhile go in as any slice does).
    if (const Live_Link_Reload* r = _finished_reload(app); r && !manifest_newer && _reload_refused(*r))
        _refuse_reload(app);
    // (A reload that brings nothing to take in stops no sample.)
    const Live_Link_Reload* r = app->live_link_reload.get();
    const bool ready = (r && !r->slices_only
                            ? _finished_reload(app) && !manifest_newer && (!r->in_place || _in_place_changes(app, *r))
                            : (app->live_link_waiting & ~lmk::CHANGE_MANIFEST) != 0) ||
                       renderer::renderer_material_compile_done(app->live_link_compile);
    if (!ready) return;
    // Slices and a reload that has been read go in between two samples
    // (`app_apply_live_link_changes`). A sample that refines an image the
    // viewport already shows renders a scene that is about to change: it is
    // stopped. The first sample of an image runs to its end, so that an
    // exporter writing faster than a sample takes still shows an image a
    // sample.
    if (app->viewport_target.in_flight && app->viewport_target.sample_count > 0) app_drop_viewport_sample(app);
}

namespace {

// The slices read since they last went in, into the scene and onto the device.
void _apply_slices(App_State* app) {
    const uint32_t read = app->live_link_waiting & ~lmk::CHANGE_MANIFEST;
    if (read == 0) return;
    app->live_link_waiting &= lmk::CHANGE_MANIFEST;
    if (read & lmk::CHANGE_CAMERA) _camera_step(app);
    if (read & lmk::CHANGE_LIGHTS) _lights_step(app);
    if (read & lmk::CHANGE_MATERIALS) _sync_live_link_materials(app);
    if (read & lmk::CHANGE_INSTANCES) _instances_step(app);
}

}  // namespace

namespace {
void _finish_materials_compile(App_State* app);
}  // namespace

void app_apply_live_link_changes(App_State* app) {
    if (app->modal_render.rendering || app_samples_in_flight(app)) return;
    _finish_materials_compile(app);
    if (app->live_link_reload && !app->live_link_reload->slices_only) {
        // The reloaded package holds every slice the exporter wrote before it
        // was read, and its watcher reads the later ones again: slices read
        // meanwhile wait, and go into the running scene only when the reload
        // fails. A read that ended behind a newer manifest is not adopted.
        if (!_finished_reload(app) || (app->live_link_waiting & lmk::CHANGE_MANIFEST)) return;
        const bool in_place = app->live_link_reload->in_place;
        _adopt_reload(app);
        if (!in_place) return;
        // As a reload read whole, the image shown stays up until the new
        // version's first sample replaces it.
        const bool shown = app->viewport_image_current;
        _apply_slices(app);
        app->viewport_image_current = shown;
        return;
    }
    _apply_slices(app);
}

// ---------------------------------------------------------------------------
// Materials.

namespace {

bool _texture_matches(const lmk::Lmk_Texture& p, const gpu_scene::Scene_Texture& s) {
    if ((p.usage != 0) != (s.is_color != 0)) return false;
    if (p.kind != 0) return s.from_file != 0 && std::string_view(s.path) == std::string_view(p.path);
    // Embedded images are told apart by their bytes: a changed image of the
    // same size is a new texture.
    return s.from_file == 0 && s.keep_float_pixels == 0 && s.data == p.data;
}

bool _texture_empty(const lmk::Lmk_Texture& p) { return p.kind != 0 ? p.path.empty() : p.data.empty(); }

bool _gpu_has_texture(const App_State* app, size_t i) {
    return i < app->scene_gpu.textures.size() && app->scene_gpu.textures[i].texture;
}

gpu_scene::Scene_Texture _scene_texture_from(const lmk::Lmk_Texture& p, size_t index,
                                             std::pmr::polymorphic_allocator<> a) {
    std::string_view path = p.path;
    size_t slash = path.rfind('/');
    std::string name = p.kind != 0 ? std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))
                                   : common::format("Texture_%d", index);
    return gpu_scene::Scene_Texture{.name = std::pmr::string(name, a),
                                    .reserved = 0,
                                    .from_file = p.kind,
                                    .keep_float_pixels = 0,
                                    .path = std::pmr::string(p.path, a),
                                    .data = p.data,
                                    .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a),
                                    .is_color = p.usage != 0 ? 1u : 0u};
}

// The scene texture a package texture stands for, uploading and appending
// it when the scene has none. Either way the package's bytes end up shared
// with the scene's texture: a version that brings the same image again
// holds it once.
uint32_t _map_texture(App_State* app, lmk::Lmk_Texture& p, uint32_t i) {
    gpu_scene::Scene& scene = app->scene;
    if (_texture_empty(p)) return i;
    const auto same = [&p](const gpu_scene::Scene_Texture& t) {
        if (!_texture_matches(p, t)) return false;
        if (p.kind == 0) p.data = t.data;
        return true;
    };
    if (i < scene.textures.size() && same(scene.textures[i])) return i;
    for (size_t j = 0; j < scene.textures.size(); ++j)
        if ((!app->scene_gpu_loaded || _gpu_has_texture(app, j)) && same(scene.textures[j])) return uint32_t(j);
    if (app->scene_gpu_loaded) {
        // The device list first catches up with the scene's, so the new
        // texture takes the same index in both.
        renderer::scene_gpu_sync_textures(&app->renderer, &app->scene_gpu, &scene, app->allocator);
        const uint32_t color = p.usage != 0 ? 1u : 0u;
        // An embedded image the slice's reader loaded goes in as it is.
        auto& loaded = app->live_link_images;
        const auto it = std::find_if(loaded.begin(), loaded.end(), [&](const Live_Link_Image& i) {
            return p.kind == 0 && i.color == color && i.data.shares(p.data);
        });
        renderer::Texture_Append_Result up =
            it != loaded.end() ? renderer::scene_gpu_append_loaded_texture(&app->renderer, &app->render_queue,
                                                                          &app->scene_gpu, &it->loaded)
            : p.kind != 0      ? renderer::scene_gpu_append_texture(&app->renderer, &app->render_queue,
                                                                    &app->scene_gpu, p.path, color, app->allocator,
                                                                    false)
                               : renderer::scene_gpu_append_texture_from_memory(&app->renderer, &app->render_queue,
                                                                                &app->scene_gpu, p.data, color,
                                                                                app->allocator, false);
        if (it != loaded.end()) loaded.erase(it);
        if (up.error != renderer::Render_Error::None) return i;
    }
    const size_t index = scene.textures.size();
    scene.textures.push_back(_scene_texture_from(p, index, scene.textures.get_allocator()));
    return uint32_t(index);
}

// Blocks compared as the kernels read them: the float part by value (+0
// equals -0, a NaN differs from itself), the integers bit for bit.
bool _uniforms_equal(const Material_Uniforms& a, const Material_Uniforms& b) {
    static_assert(sizeof(a.scalars) + sizeof(a.vectors) == 2560, "640 floats, then the integers");
    float fa[640], fb[640];
    std::memcpy(fa, &a, sizeof fa);
    std::memcpy(fb, &b, sizeof fb);
    for (size_t k = 0; k < 640; ++k)
        if (!(fa[k] == fb[k])) return false;
    return std::memcmp(a.ints, b.ints, sizeof(a.ints)) == 0;
}


// Node groups: expanded into the package's materials, and the scene's list
// replaced by the package's.
void _sync_node_groups(lmk::Lmk_Scene& pkg, gpu_scene::Scene& scene) {
    if (!pkg.subgraphs.empty())
        for (lmk::Lmk_Material& m : pkg.materials)
            if (!m.graph.nodes.empty()) nodes::node_group_expand(&m.graph, pkg.subgraphs);
    for (nodes::Subgraph& sg : scene.subgraphs) nodes::graph_destroy(&sg.graph);
    scene.subgraphs.clear();
    if (!pkg.subgraphs.empty()) {
        for (nodes::Subgraph& sg : pkg.subgraphs) scene.subgraphs.push_back(std::move(sg));
        pkg.subgraphs.clear();
    }
}

// The package's textures as the scene's (uploaded where the scene has none),
// and the image-texture nodes' references turned into the scene's indices.
void _sync_textures(App_State* app, lmk::Lmk_Scene& pkg) {
    common::Temp_Scope temp;
    std::pmr::vector<uint32_t> map(temp.allocator());
    for (size_t i = 0; i < pkg.textures.size(); ++i) map.push_back(_map_texture(app, pkg.textures[i], uint32_t(i)));
    for (lmk::Lmk_Material& m : pkg.materials)
        for (nodes::Node& n : m.graph.nodes) {
            if (!_is_image_texture_node(n.type_id)) continue;
            nodes::Socket_Handle s = nodes::socket_find_by_identifier(&m.graph, n.handle, false, "texture_index");
            if (s == nodes::INVALID_SOCKET) continue;
            int32_t& v = m.graph.sockets[s].value.i32[0];
            if (v >= 0 && size_t(v) < map.size()) v = int32_t(map[size_t(v)]);
        }
}

// The scene's material lists (and their views and signatures) grow to
// `count`; nothing shrinks.
void _grow_material_lists(App_State* app, size_t count, std::pmr::memory_resource* allocator) {
    gpu_scene::Scene& scene = app->scene;
    if (scene.materials.size() < count) {
        scene.materials.resize(count);
        auto a = scene.material_functions.get_allocator();
        while (scene.material_functions.size() < count) {
            std::string fn = common::format("evaluate_material_%d", scene.material_functions.size());
            scene.material_functions.push_back(
                gpu_scene::Material_Function{.name = std::pmr::string(fn, a), .entry = std::pmr::string(fn, a)});
        }
    }
    while (app->material_graph_uis.size() < count)
        app->material_graph_uis.push_back(ui_nodes::graph_ui_context_create(allocator));
    while (app->material_lobe_signatures.size() < count) app->material_lobe_signatures.push_back(0);
}

// What taking in a material's new version asks of the device.
enum class Material_Change : uint8_t {
    None,       // the same graph with the same values
    Values,     // new values in the uniform block
    Structure,  // another graph: its function is compiled again
};

// Takes material `i` of the package into the scene (`existed`: the scene had
// it before), with its node editor view following it.
Material_Change _take_material(App_State* app, size_t i, bool existed, std::pmr::memory_resource* allocator) {
    lmk::Lmk_Material& src = app->live_link_scene.materials[i];
    gpu_scene::Material& dst = app->scene.materials[i];
    ui_nodes::Graph_UI_Context& view = app->material_graph_uis[i];
    uint32_t signature = material_ir::material_compute_lobe_signature(&src.graph);
    const uint32_t old_signature = existed ? app->material_lobe_signatures[i] : 0;
    Material_Uniforms new_block{}, old_block{};
    material_ir::material_uniforms_extract(&src.graph, &new_block);
    size_t old_counts[3] = {};
    if (existed) {
        material_ir::material_uniforms_extract(&dst.graph, &old_block);
        old_counts[0] = dst.graph.nodes.size();
        old_counts[1] = dst.graph.sockets.size();
        old_counts[2] = dst.graph.links.size();
    }
    dst.name = std::pmr::string(src.name, dst.name.get_allocator());
    dst.index = uint32_t(i);
    dst.transparent = (src.flags & 1) != 0;
    dst.transmissive = (src.flags & 2) != 0;
    nodes::graph_destroy(&dst.graph);
    dst.graph = std::move(src.graph);
    src.graph = nodes::Node_Graph();
    if (dst.graph.nodes.empty()) {
        nodes::graph_destroy(&dst.graph);
        dst.graph = nodes::graph_create(allocator);
        ui_nodes::graph_ui_context_destroy(&view);
        view = ui_nodes::graph_ui_context_create(allocator);
        _populate_default_openpbr_graph(&dst.graph, &view);
        signature = material_ir::material_compute_lobe_signature(&dst.graph);
    }
    const bool structural = !existed || dst.graph.nodes.size() != old_counts[0] ||
                            dst.graph.sockets.size() != old_counts[1] || dst.graph.links.size() != old_counts[2] ||
                            signature != old_signature;
    const bool values = !structural && !_uniforms_equal(new_block, old_block);
    if (!structural) {
        ui_nodes::graph_ui_sync(&dst.graph, &view);
        if (!values) return Material_Change::None;
    } else {
        view.nodes.clear();
        view.pins.clear();
        view.draw_order.clear();
        view.layout_done = false;
        ui_nodes::graph_ui_sync(&dst.graph, &view);
        ui_nodes::graph_ui_auto_layout(&dst.graph, &view);
        _show_terminal_feed_preview(&dst.graph, &view);
    }
    view.changes = {};
    ui_nodes::graph_ui_mark_all_previews_dirty(&view);
    app->material_lobe_signatures[i] = signature;
    return structural ? Material_Change::Structure : Material_Change::Values;
}

// Whether any material lets light through now; a change asks for the
// kernels' transparency switch.
void _sync_transparency(App_State* app, bool was_transparent) {
    bool transparent = false;
    for (const gpu_scene::Material& m : app->scene.materials)
        if (m.transparent || material_ir::material_has_transparency(&m.graph)) {
            transparent = true;
            break;
        }
    app->scene_gpu.has_transparency = transparent;
    if (transparent != was_transparent) app->pending_changes |= renderer::SETTINGS_SPECIALIZE;
}

// Says what the renderer did with the materials `recompile` of the `count`
// the package has (`ok`: they compiled, `compiled` of them anew: a changed
// material whose function text came out the same keeps its program). A
// failed compile kept the previous programs: the next slice or edit of these
// materials recompiles them again.
void _say_materials_compiled(App_State* app, bool ok, uint32_t compiled, std::span<const int32_t> recompile,
                             size_t count) {
    const int P = int(count);
    if (!ok) {
        for (int32_t i : recompile)
            if (size_t(i) < app->material_lobe_signatures.size()) app->material_lobe_signatures[size_t(i)] = 0;
        logging::warn(Category::LMK,
                      "[Live Link] Materials synchronized (0/%d material shaders recompiled: the compile failed, "
                      "the previous programs are kept)",
                      P);
    } else if (size_t(compiled) < recompile.size()) {
        logging::info(Category::LMK,
                      "[Live Link] Materials synchronized (%d/%d material shaders recompiled, %d unchanged "
                      "(program kept))",
                      int(compiled), P, int(recompile.size() - compiled));
    } else {
        logging::info(Category::LMK, "[Live Link] Materials synchronized (%d/%d material shaders recompiled)",
                      int(compiled), P);
    }
}

// A structural change of materials the scene already had compiles beside the
// frames: the old programs keep rendering (their uniform blocks as they were)
// until it is put in between two samples (`_finish_materials_compile`). False
// when it cannot start (another one runs, or no thread): then it is compiled
// at once.
bool _begin_materials_compile(App_State* app, size_t count, std::span<const int32_t> recompile,
                              std::span<const int32_t> uniforms) {
    if (app->live_link_compile) return false;
    renderer::Material_Compile* c = renderer::renderer_material_compile_begin(
        &app->renderer, app->scene, app->attribute_registry_valid ? &app->attribute_registry : nullptr, recompile);
    if (!c) return false;
    try {
        app->live_link_compile_materials.assign(recompile.begin(), recompile.end());
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        renderer::renderer_material_compile_abandon(c);
        return false;
    }
    app->live_link_compile = c;
    app->live_link_compile_count = count;
    // The materials whose values alone changed go in now.
    for (int32_t i : uniforms) renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, app->scene, i);
    return true;
}

// The device takes the materials: `recompile` compiled again (or all of them
// when the count changed), else the uniform blocks of `uniforms` written.
// `count` materials came with the package; the scene had `before`. False when
// what the image shows has not changed yet (a compile runs beside the frames
// and no value changed).
bool _send_materials_to_device(App_State* app, size_t count, size_t before, std::span<const int32_t> recompile,
                               std::span<const int32_t> uniforms) {
    const gpu_scene::Scene& scene = app->scene;
    if (count == before && !recompile.empty() && _begin_materials_compile(app, count, recompile, uniforms))
        return !uniforms.empty();
    if (count != before || !recompile.empty()) {
        renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, scene, -1);
        const int32_t only = recompile.size() == 1 ? recompile[0] : -1;
        uint32_t compiled = 0;
        const bool ok = app_recompile_material(app, only, &compiled);
        _say_materials_compiled(app, ok, compiled, recompile, count);
    } else {
        for (int32_t i : uniforms) renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, scene, i);
        if (uniforms.empty()) renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, scene, -1);
        logging::info(Category::LMK,
                      "[Live Link] Materials synchronized via GPU uniform buffer (%d updated, 0 shaders recompiled)",
                      std::max<int>(int(uniforms.size()), 1));
    }
    return true;
}

// A materials compile that has finished goes in, between two samples: the
// new programs and their uniform blocks together, and the image restarts.
void _finish_materials_compile(App_State* app) {
    renderer::Material_Compile* c = app->live_link_compile;
    if (!c || !renderer::renderer_material_compile_done(c)) return;
    app->live_link_compile = nullptr;
    const std::vector<int32_t> recompile = std::move(app->live_link_compile_materials);
    app->live_link_compile_materials.clear();
    const int32_t only = recompile.size() == 1 ? recompile[0] : -1;
    renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, app->scene, -1);
    uint32_t compiled = 0;
    const renderer::Render_Error e = renderer::renderer_material_compile_finish(
        &app->renderer, &app->scene, &app->scene_gpu, app->attribute_registry_valid ? &app->attribute_registry : nullptr,
        c, only, &compiled);
    app_note_material_compile(app, only, e);
    _say_materials_compiled(app, e == renderer::Render_Error::None, compiled, recompile, app->live_link_compile_count);
    app_reset_viewport_accumulation(app);
    app->pending_changes |= renderer::SETTINGS_RESET_ACCUM;
}

}  // namespace

void _sync_live_link_materials(App_State* app) {
    lmk::Lmk_Scene& pkg = app->live_link_scene;
    std::pmr::memory_resource* allocator = app->allocator ? app->allocator : std::pmr::get_default_resource();
    _sync_node_groups(pkg, app->scene);
    _sync_textures(app, pkg);
    // Images the readers loaded that no texture took are let go.
    app_release_live_link_images(&app->live_link_images);
    // Nothing else without materials.
    const size_t count = pkg.materials.size();
    const size_t before = app->scene.materials.size();
    if (count == 0) return;
    _grow_material_lists(app, count, allocator);

    common::Temp_Scope temp;
    std::pmr::vector<int32_t> recompile(temp.allocator());
    std::pmr::vector<int32_t> uniforms(temp.allocator());
    const bool was_transparent = app->scene_gpu.has_transparency;
    for (size_t i = 0; i < count; ++i) {
        switch (_take_material(app, i, i < before, allocator)) {
            case Material_Change::None: break;
            case Material_Change::Values: uniforms.push_back(int32_t(i)); break;
            case Material_Change::Structure: recompile.push_back(int32_t(i)); break;
        }
    }
    _sync_transparency(app, was_transparent);
    const bool restart = !app->scene_gpu_loaded || _send_materials_to_device(app, count, before, recompile, uniforms);

    // The image restarts with the new materials.
    if (!restart) return;
    app_reset_viewport_accumulation(app);
    app->pending_changes |= renderer::SETTINGS_RESET_ACCUM;
}

void app_take_live_link_compile(App_State* app) {
    renderer::Material_Compile* c = app->live_link_compile;
    if (!c) return;
    if (!renderer::renderer_material_compile_done(c))
        common::run_busy_step("Compiling materials", [c] {
            while (!renderer::renderer_material_compile_done(c)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    _finish_materials_compile(app);
}

void app_abandon_live_link_compile(App_State* app) {
    renderer::renderer_material_compile_abandon(app->live_link_compile);
    app->live_link_compile = nullptr;
    app->live_link_compile_materials.clear();
}

void app_release_live_link_images(std::vector<Live_Link_Image>* images) {
    for (Live_Link_Image& i : *images) renderer::scene_gpu_loaded_texture_destroy(&i.loaded);
    images->clear();
}

}  // namespace test
