// Material editing in the shell: per-material views and signatures, new
// materials, the texture catalogue and texture loads, UDIM siblings and the
// GPU update that follows an edit.

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/busy.h"
#include "common/format.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "platform/platform.h"
#include "renderer/material_ir/signature.h"
#include "renderer/scene.h"
#include "rhi/fence.h"
#include "ui/nodes/node_preview.h"

namespace test {

using logging::Category;

namespace {

// Keeps each scene material in step with its editor view, its lobe signature and its compiled
// program on the device. The view and signature lists are indexed like the scene's materials, so a
// material is added to all of them together. An edit enters as a graph change, which recompiles,
// or as a value change, which rewrites uniforms and recompiles only when the signature moved;
// either then spreads to the sibling UDIM tiles. Device data is changed only after running samples
// have been waited for, and the accumulated image is restarted. Texture loads likewise keep the
// scene's list and the device's list on the same indices.
constexpr nodes::Node_Type_Id OPEN_PBR_SURFACE = nodes::node_type_id("lumarek", "open_pbr_surface");
constexpr nodes::Node_Type_Id SURFACE_OUTPUT = nodes::node_type_id("lumarek", "surface_output");
constexpr nodes::Node_Type_Id BLENDER_MATERIAL_OUTPUT = nodes::node_type_id("blender", "material_output");
constexpr nodes::Node_Type_Id REROUTE = nodes::node_type_id("core", "reroute");
constexpr nodes::Node_Type_Id IMAGE_TEXTURE = nodes::node_type_id("lumarek", "image_texture");
constexpr nodes::Node_Type_Id MTLX_IMAGE_COLOR3 = nodes::node_type_id("mtlx", "ND_image_color3");
constexpr nodes::Node_Type_Id MTLX_IMAGE_FLOAT = nodes::node_type_id("mtlx", "ND_image_float");

// Returns a view into `path`, so it lives no longer than the caller's string. "maps/wood.png"
// gives "wood.png", a path without a slash comes back whole, and one ending in a slash gives an
// empty name.
std::string_view _file_part(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Decides for which nodes the UDIM copy leaves the "texture_index" input alone, so a node type
// that picks its texture through that socket has to be listed here.
bool _is_image_texture_node(nodes::Node_Type_Id type) {
    return type == IMAGE_TEXTURE || type == MTLX_IMAGE_COLOR3 || type == MTLX_IMAGE_FLOAT;
}

// ---------------------------------------------------------------------------
// Views.

void _populate_default_openpbr_graph(nodes::Node_Graph* graph, ui_nodes::Graph_UI_Context* view) {
    if (!graph || !view) return;
    const nodes::Node_Schema* pbr_schema = nodes::schema_find_by_type_id(OPEN_PBR_SURFACE);
    const nodes::Node_Schema* out_schema = nodes::schema_find_by_type_id(SURFACE_OUTPUT);
    // Both schemas are looked up before anything is created, so a missing one leaves the graph
    // untouched instead of holding a lone node.
    if (!pbr_schema || !out_schema) return;
    const float origin[2] = {0, 0};
    nodes::Node_Handle pbr = ui_nodes::node_ui_instantiate(graph, pbr_schema, view, origin);
    nodes::Node_Handle out = ui_nodes::node_ui_instantiate(graph, out_schema, view, origin);
    if (pbr == nodes::INVALID_NODE || out == nodes::INVALID_NODE) return;
    nodes::Socket_Handle from = nodes::socket_find_by_identifier(graph, pbr, true, "surface");
    nodes::Socket_Handle to = nodes::socket_find_by_identifier(graph, out, false, "surface");
    if (from != nodes::INVALID_SOCKET && to != nodes::INVALID_SOCKET) nodes::link_create(graph, pbr, from, out, to);
    // The view's node list is indexed by node handle, and the bound is checked because the view
    // may hold fewer entries than the graph. The layout comes last, since both nodes were created
    // at the same origin.
    if (pbr < view->nodes.size()) view->nodes[pbr].show_preview = true;
    ui_nodes::graph_ui_auto_layout(graph, view);
}

// Takes the first terminal in node order, finds the link into its "surface" input and walks
// upstream from there. Where the chain breaks (no terminal, no such socket, no link, a reroute
// without inputs) it returns and no preview is opened.
void _show_terminal_feed_preview(const nodes::Node_Graph* graph, ui_nodes::Graph_UI_Context* view) {
    nodes::Node_Handle terminal = nodes::INVALID_NODE;
    for (const nodes::Node& n : graph->nodes) {
        // Slots with an invalid handle or a type of 0 hold no node and are passed over.
        if (n.handle == nodes::INVALID_NODE || n.type_id == 0) continue;
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        if (n.type_id == SURFACE_OUTPUT || n.type_id == BLENDER_MATERIAL_OUTPUT ||
            (schema && schema->nature == nodes::Node_Nature::Terminal)) {
            terminal = n.handle;
            break;
        }
    }
    if (terminal == nodes::INVALID_NODE) return;
    nodes::Socket_Handle input = nodes::socket_find_by_identifier(graph, terminal, false, "surface");
    if (input == nodes::INVALID_SOCKET) return;
    // Scans all links and returns the first one that ends in the socket, or null when the socket
    // is unconnected.
    auto link_into = [&](nodes::Socket_Handle socket) -> const nodes::Node_Link* {
        for (const nodes::Node_Link& l : graph->links)
            if (l.to_socket == socket) return &l;
        return nullptr;
    };
    const nodes::Node_Link* link = link_into(input);
    if (!link) return;
    nodes::Node_Handle node = link->from_node;
    // The step count bounds the walk: a chain without a loop visits each node at most once, so
    // with 5 nodes 6 rounds are enough, and reroutes linked in a circle end the loop instead of
    // hanging the window.
    for (size_t step = 0; step <= graph->nodes.size(); ++step) {
        if (node >= graph->nodes.size()) return;
        const nodes::Node& n = graph->nodes[node];
        if (n.type_id != REROUTE) {
            if (node < view->nodes.size()) view->nodes[node].show_preview = true;
            return;
        }
        if (n.inputs.empty()) return;
        link = link_into(n.inputs[0]);
        if (!link) return;
        node = link->from_node;
    }
}

void app_destroy_material_views(App_State* app) {
    // The noted edits are material indices into the scene being left; kept, they would be applied
    // to whichever materials take those indices next.
    app->pending_value_edits.clear();
    for (ui_nodes::Graph_UI_Context& v : app->material_graph_uis) ui_nodes::graph_ui_context_destroy(&v);
    // Destroying and constructing the vector again gives its storage back, which `clear()` would
    // not do. The views are destroyed one by one before this, as `graph_ui_context_destroy` needs
    // them still alive.
    std::destroy_at(&app->material_graph_uis);
    std::construct_at(&app->material_graph_uis);
    std::destroy_at(&app->material_lobe_signatures);
    std::construct_at(&app->material_lobe_signatures);
}

// Destroys the old views first, then adds one view and one signature per material in scene order,
// so that index i means the same material in all three lists. Afterwards the editor's selection is
// reset, because its indices belonged to the previous scene.
void _sync_scene_material_graph_uis(App_State* app, std::pmr::memory_resource* allocator) {
    if (!allocator) allocator = std::pmr::get_default_resource();
    app_destroy_material_views(app);
    app->material_graph_uis = std::pmr::vector<ui_nodes::Graph_UI_Context>(allocator);
    app->material_lobe_signatures = std::pmr::vector<uint32_t>(allocator);
    for (gpu_scene::Material& m : app->scene.materials) {
        ui_nodes::Graph_UI_Context view = ui_nodes::graph_ui_context_create(allocator);
        if (!m.graph.nodes.empty()) {
            ui_nodes::graph_ui_sync(&m.graph, &view);
            ui_nodes::graph_ui_auto_layout(&m.graph, &view);
            _show_terminal_feed_preview(&m.graph, &view);
        } else {
            nodes::graph_destroy(&m.graph);
            m.graph = nodes::graph_create(allocator);
            _populate_default_openpbr_graph(&m.graph, &view);
        }
        ui_nodes::graph_ui_mark_all_previews_dirty(&view);
        app->material_graph_uis.push_back(std::move(view));
        // Computed after an empty graph has received its default nodes, so the signature describes
        // the graph that will be compiled.
        app->material_lobe_signatures.push_back(material_ir::material_compute_lobe_signature(&m.graph));
    }
    app->editor_material_index = 0;
    app->editor_instance_index = 0;
    app->editor_submesh_index = -1;
    app->editor_framed_material = -1;
    app_set_selection(app, -1, -1);
    const gpu_scene::Scene& scene = app->scene;
    if (!scene.instances.empty()) {
        const gpu_scene::Instance& inst = scene.instances[0];
        // Opens the editor on the material of the first instance: its own first binding wins,
        // otherwise the first submesh of its mesh decides. An index beyond the material list is
        // ignored and the editor stays on material 0.
        uint32_t material = 0;
        if (!inst.material_bindings.empty())
            material = inst.material_bindings[0];
        else if (inst.mesh_index < scene.meshes.size() && !scene.meshes[inst.mesh_index].submeshes.empty())
            material = scene.meshes[inst.mesh_index].submeshes[0].material_index;
        if (material < scene.materials.size()) app->editor_material_index = int32_t(material);
    }
}

// Returns once neither the viewport nor the final render has a sample on the device. A target that
// does not exist (width 0, or not valid) becomes null and is skipped, so this may be called at any
// time.
void app_wait_for_samples(App_State* app) {
    renderer::Render_Target* targets[2] = {app->viewport_target.width ? &app->viewport_target : nullptr,
                                           app->modal_render.target_valid ? &app->modal_render.target : nullptr};
    // A sample still running may take a while on a slow machine: the window
    // keeps drawing meanwhile. One already over is only booked.
    bool running = false;
    for (renderer::Render_Target* t : targets)
        running |= t && t->in_flight && rhi::fence_signaled_value(&t->fence) < t->wait_value;
    // The busy step's helper only waits for the device; the targets are
    // booked here, on the main thread, once it is over.
    if (running)
        common::run_busy_step("Finishing the running sample", [&] {
            for (const renderer::Render_Target* t : targets)
                if (t) renderer::render_target_wait_device(t);
        });
    // Runs even when nothing was still running, because a finished sample stays marked in flight
    // until its target is booked.
    for (renderer::Render_Target* t : targets)
        if (t) renderer::render_target_wait_idle(t);
}

// Touches the viewport only; a sample of the final render is not stopped and has to be waited out
// by `app_wait_for_samples`. Callers drop first and wait second, so the wait concerns a sample
// already told to stop.
void app_drop_viewport_sample(App_State* app) {
    if (app->viewport_target.width == 0) return;
    app_reset_viewport_accumulation(app);
    renderer::render_target_stop_sample(&app->viewport_target);
}

// `app_recompile_material`; a failure is said (logged and kept for the
// window) only with `say_failure`.
static bool _recompile_material(App_State* app, int32_t m, uint32_t* compiled, bool say_failure) {
    renderer::Render_Error err = renderer::renderer_reload_materials(
        &app->renderer, &app->scene, &app->scene_gpu, app->attribute_registry_valid ? &app->attribute_registry : nullptr,
        m, compiled);
    // Success is passed on whatever `say_failure` is, because that is what clears the message left
    // by an earlier failed compile.
    if (err == renderer::Render_Error::None || say_failure) app_note_material_compile(app, m, err);
    return err == renderer::Render_Error::None;
}

// Turns a compile result into the window's message. Success empties it; a failure names the
// material, or the scene's materials as a whole when `m` is negative or out of range, and is
// logged as well.
void app_note_material_compile(App_State* app, int32_t m, renderer::Render_Error err) {
    if (err == renderer::Render_Error::None) {
        app->material_compile_message.clear();
        return;
    }
    std::string which = "the scene's materials";
    if (m >= 0 && size_t(m) < app->scene.materials.size())
        which = common::format("material [%d] %q", m, std::string_view(app->scene.materials[size_t(m)].name));
    app->material_compile_message = common::format("Could not compile %s: the previous version is shown", which);
    logging::error(Category::Renderer, "%s", app->material_compile_message);
}

bool app_recompile_material(App_State* app, int32_t m, uint32_t* compiled) {
    return _recompile_material(app, m, compiled, true);
}

bool _create_new_scene_material(App_State* app, std::pmr::memory_resource* allocator, bool say_failure) {
    if (!allocator) allocator = std::pmr::get_default_resource();
    gpu_scene::Scene& scene = app->scene;
    // Taken before the material is appended, so it is the new material's index: with three
    // materials present the new one is index 3, "Material_3", with the function
    // "evaluate_material_3".
    const size_t index = scene.materials.size();
    ui_nodes::Graph_UI_Context view = ui_nodes::graph_ui_context_create(allocator);
    gpu_scene::Material m;
    m.name = std::pmr::string(common::format("Material_%d", index), scene.materials.get_allocator());
    m.index = uint32_t(index);
    m.graph = nodes::graph_create(allocator);
    _populate_default_openpbr_graph(&m.graph, &view);
    // Building the default graph is not a user edit; any change flags it left in the view are
    // cleared so that they are not handled as one.
    view.changes = {};
    ui_nodes::graph_ui_mark_all_previews_dirty(&view);
    const uint32_t signature = material_ir::material_compute_lobe_signature(&m.graph);
    scene.materials.push_back(std::move(m));
    // The renderer names material i's function by its index; keep one entry
    // per material.
    while (scene.material_functions.size() < scene.materials.size()) {
        std::string fn = common::format("evaluate_material_%d", scene.material_functions.size());
        auto a = scene.material_functions.get_allocator();
        scene.material_functions.push_back(
            gpu_scene::Material_Function{.name = std::pmr::string(fn, a), .entry = std::pmr::string(fn, a)});
    }
    app->scene_loaded = true;
    app->material_graph_uis.push_back(std::move(view));
    app->material_lobe_signatures.push_back(signature);
    app->editor_material_index = int32_t(index);
    // Without a scene on the device there is nothing to compile, and that counts as success.
    if (!app->scene_gpu_loaded) return true;
    app_drop_viewport_sample(app);
    app_wait_for_samples(app);
    // A failed compile does not undo the creation: the material, its view and its signature stay
    // in their lists and it remains selected.
    if (!_recompile_material(app, int32_t(index), nullptr, say_failure)) return false;
    app_reset_viewport_accumulation(app);
    return true;
}

// ---------------------------------------------------------------------------
// Textures.

std::pmr::vector<ui_nodes::Texture_Catalog_Entry> _build_scene_texture_catalog(App_State* app,
                                                                               std::pmr::memory_resource* allocator) {
    const auto& textures = app->scene.textures;
    const auto& gpu = app->scene_gpu.textures;
    // The two lists can differ in length, and every slot of the longer one gets an entry. With 2
    // scene textures and 3 on the device the catalogue has 3 entries, the last named "Texture_2"
    // and without a path.
    const size_t count = std::max(textures.size(), app->scene_gpu_loaded ? gpu.size() : size_t(0));
    std::pmr::vector<ui_nodes::Texture_Catalog_Entry> catalog(allocator);
    catalog.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        ui_nodes::Texture_Catalog_Entry e;
        e.slot_index = int64_t(i);
        if (i < textures.size()) {
            const gpu_scene::Scene_Texture& t = textures[i];
            e.path = t.path;
            e.bytes = t.data;
            // Codes 0 and 3 are listed as linear; a texture added by `_load_texture_from_path`
            // carries 1 and so is not.
            e.is_linear = t.is_color == 0 || t.is_color == 3;
            e.name = !t.name.empty() ? std::string_view(t.name) : _file_part(t.path);
        }
        if (e.name.empty()) {
            const std::string text = common::format("Texture_%d", i);
            // The generated name is stored in the caller's allocator because `text` ends with this
            // block. Nothing here frees it, so it lasts as long as that memory does.
            e.name = *std::pmr::polymorphic_allocator<>(allocator).new_object<std::pmr::string>(std::string_view(text));
        }
        // A slot whose device texture is absent keeps the entry's default device index and size.
        if (app->scene_gpu_loaded && i < gpu.size() && gpu[i].texture) {
            e.gpu_texture_index = gpu[i].slot;
            e.width = int32_t(gpu[i].width);
            e.height = int32_t(gpu[i].height);
        }
        catalog.push_back(e);
    }
    return catalog;
}

static bool _gpu_texture_present(const App_State* app, size_t i) {
    return app->scene_gpu_loaded && i < app->scene_gpu.textures.size() && app->scene_gpu.textures[i].texture;
}

// With a scene on the device the file is uploaded first and added to the scene's list only if that
// worked, so a failure leaves the scene's list as it was. Without one, only the path is recorded
// and the file is not read here. An empty path gives the default result with no reason.
Texture_Load_Result _load_texture_from_path(App_State* app, std::string_view path, bool say_failure) {
    if (path.empty()) return {};
    gpu_scene::Scene& scene = app->scene;
    // A path is reused only if its device texture exists. With no scene on the device this never
    // matches, and `append_scene_texture` settles the index instead.
    for (size_t i = 0; i < scene.textures.size(); ++i)
        if (scene.textures[i].path == path && _gpu_texture_present(app, i)) return {int32_t(i), true, {}};
    if (app->scene_gpu_loaded) {
        // The device list may lag behind the scene's (textures appended while
        // nothing was uploaded); catch it up first so that the new texture gets
        // the same index in both lists.
        app_wait_for_samples(app);
        renderer::scene_gpu_sync_textures(&app->renderer, &app->scene_gpu, &scene, app->allocator);
        renderer::Texture_Append_Result up = renderer::scene_gpu_append_texture(
            &app->renderer, &app->render_queue, &app->scene_gpu, path, 1, app->allocator, false);
        if (up.error != renderer::Render_Error::None) {
            std::string reason = image::gpu_texture_report_reason(up.report);
            // Status `Decoded` means the file itself was read properly, so the report has no
            // fitting reason and the failure is put down to the device.
            if (up.report.status == image::Gpu_Texture_Status::Decoded)
                reason = "the texture could not be made on the device";
            if (say_failure)
                logging::error(Category::Renderer, "Failed to load texture from disk: %s: %s", path, reason);
            return {-1, false, std::move(reason)};
        }
    }
    auto a = scene.textures.get_allocator();
    gpu_scene::Scene_Texture t{.name = std::pmr::string(_file_part(path), a),
                               .reserved = 0,
                               .from_file = 1,
                               .keep_float_pixels = 0,
                               .path = std::pmr::string(path, a),
                               .data = std::pmr::vector<uint8_t>(a),
                               .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a),
                               .is_color = 1};
    // On the device the new texture took the next index of both lists (a path
    // already in the scene without a loaded texture gets a second entry rather
    // than an index whose device slot is empty).
    gpu_scene::Append_Texture_Result r;
    if (app->scene_gpu_loaded) {
        r = {uint32_t(scene.textures.size()), true};
        scene.textures.push_back(std::move(t));
    } else {
        r = gpu_scene::append_scene_texture(&scene, std::move(t), app->allocator);
        // The all-ones index is how the append reports that nothing was added; the caller gets the
        // default result.
        if (r.index == 0xFFFFFFFFu) return {};
    }
    app->scene_loaded = true;
    const int32_t m = app->editor_material_index;
    // Refreshes the catalogue of the material being edited, so the new image can be picked at
    // once. The vector is created in temporary memory because the view goes on using it after this
    // function has returned.
    if (m >= 0 && size_t(m) < app->material_graph_uis.size()) {
        std::pmr::vector<ui_nodes::Texture_Catalog_Entry>* catalog =
            std::pmr::polymorphic_allocator<>(common::temp_allocator())
                .new_object<std::pmr::vector<ui_nodes::Texture_Catalog_Entry>>(
                    _build_scene_texture_catalog(app, common::temp_allocator()));
        app->material_graph_uis[size_t(m)].texture_catalog = *catalog;
    }
    return {int32_t(r.index), true, {}};
}

ui_nodes::Load_Texture_File_Result _on_node_editor_load_texture_file(void* user_data) {
    if (!user_data) return {};
    auto* app = static_cast<App_State*>(user_data);
    // Static, so that the list is still there if the dialog outlives this call.
    static const std::string_view EXTENSIONS[] = {"png", "jpg", "jpeg", "exr", "hdr", "tga", "bmp", "tif", "tiff"};
    // Remembered to recognise an answer given during the call: if the list held 4 textures and now
    // holds 5, the new one has index 4. An image already loaded does not lengthen the list and is
    // answered as "nothing yet".
    const size_t count = app->scene.textures.size();
    app_begin_file_dialog(
        app, File_Request::Image_Texture,
        {.kind = platform::Dialog_Kind::Open, .title = "Select Image Texture", .extensions = EXTENSIONS});
    // A chooser that answered at once (a scripted one) has added the image.
    if (!app_file_dialog_running(app) && app->scene.textures.size() == count + 1) return {int32_t(count), true};
    return {};
}

// ---------------------------------------------------------------------------
// UDIM siblings.

bool is_udim_tile_name(std::string_view name) {
    // At least one character must stand before the underscore and the four digits: "Wood_1001"
    // passes, "_1001" with its 5 characters does not.
    if (name.size() < 6 || name[name.size() - 5] != '_') return false;
    int tile = 0;
    for (char c : name.substr(name.size() - 4)) {
        if (c < '0' || c > '9') return false;
        tile = tile * 10 + (c - '0');
    }
    // Compared as a number: "Wood_1999" is a tile, while "Wood_0999" and "Wood_2000" are not.
    return tile >= 1001 && tile <= 1999;
}

// Uses the same handle in both graphs, which holds only for graphs of the same shape; the caller
// compares them first. A handle outside either graph is skipped.
static void _copy_socket_values(const nodes::Node_Graph& from, nodes::Node_Graph* to,
                                std::span<const nodes::Socket_Handle> sockets, bool skip_texture_index) {
    for (nodes::Socket_Handle s : sockets) {
        if (s >= from.sockets.size() || s >= to->sockets.size()) continue;
        const nodes::Node_Socket& src = from.sockets[s];
        if (skip_texture_index && src.identifier == "texture_index") continue;
        to->sockets[s].value = src.value;
        to->sockets[s].link_count = src.link_count;
    }
}

// Callers must have waited for running samples, as the tiles' uniforms are rewritten here. The
// edited material itself is left to the caller, and tiles are recompiled directly rather than
// through the edit handlers, so one edit does not set off further rounds.
void _sync_udim_sibling_material_params(App_State* app, int32_t material, bool recompile) {
    gpu_scene::Scene& scene = app->scene;
    if (!app->scene_gpu_loaded || material < 0 || size_t(material) >= scene.materials.size()) return;
    const gpu_scene::Material& src = scene.materials[size_t(material)];
    std::string_view name = src.name;
    if (!is_udim_tile_name(name)) return;
    // The prefix keeps its underscore. For "Wood_1001" it is "Wood_", which "Wood_1002" matches;
    // "Woods_1002" fails on its length and "Rock_1002" on its prefix.
    const std::string_view prefix = name.substr(0, name.size() - 4);
    for (size_t j = 0; j < scene.materials.size(); ++j) {
        if (j == size_t(material)) continue;
        gpu_scene::Material& dst = scene.materials[j];
        std::string_view other = dst.name;
        if (other.size() != name.size() || other.substr(0, prefix.size()) != prefix) continue;
        if (dst.graph.nodes.size() != src.graph.nodes.size() || dst.graph.sockets.size() != src.graph.sockets.size())
            continue;
        for (const nodes::Node& n : src.graph.nodes) {
            if (n.type_id == 0) continue;
            // On image texture nodes the texture index is held back, otherwise every tile would
            // show the source tile's image.
            _copy_socket_values(src.graph, &dst.graph, n.inputs, _is_image_texture_node(n.type_id));
            _copy_socket_values(src.graph, &dst.graph, n.outputs, false);
        }
        if (recompile) dst.graph.links.assign(src.graph.links.begin(), src.graph.links.end());
        renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, scene, int32_t(j));
        // The copied values can switch a lobe of this tile on or off (the
        // source's metalness onto a plastic tile) even when the source's own
        // structure stayed: the tile's program was compiled for its old
        // structure, so it is recompiled whenever its own signature moved.
        const uint32_t signature = material_ir::material_compute_lobe_signature(&dst.graph);
        const bool known = j < app->material_lobe_signatures.size();
        if (recompile || !known || signature != app->material_lobe_signatures[j]) {
            // The signature is recorded only after a successful compile. After a failure the old
            // one stays, so the next edit sees a difference and tries again.
            if (app_recompile_material(app, int32_t(j)) && known) app->material_lobe_signatures[j] = signature;
        }
        if (j < app->material_graph_uis.size()) ui_nodes::graph_ui_mark_all_previews_dirty(&app->material_graph_uis[j]);
    }
}

// ---------------------------------------------------------------------------
// Edits reported by the node editor.

void app_material_graph_changed(App_State* app, int32_t m) {
    if (m < 0 || size_t(m) >= app->scene.materials.size()) return;
    app->materials_edited = true;
    if (size_t(m) < app->material_graph_uis.size()) {
        ui_nodes::Graph_UI_Context& v = app->material_graph_uis[size_t(m)];
        // Cleared before any early return below, so that the same edit is not reported again in
        // the next frame.
        v.changes = {};
        ui_nodes::graph_ui_mark_all_previews_dirty(&v);
    }
    if (!app->scene_gpu_loaded) return;
    // A change that renders nothing new (a node that feeds nothing added or
    // moved) leaves the device and the accumulating image alone.
    if (renderer::renderer_material_current(app->renderer, app->scene,
                                            app->attribute_registry_valid ? &app->attribute_registry : nullptr, m))
        return;
    app_drop_viewport_sample(app);
    app_wait_for_samples(app);
    renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, app->scene, m);
    const bool ok = app_recompile_material(app, m);
    // Done before `ok` is looked at, so the sibling tiles follow the edit even when this material
    // failed to compile.
    _sync_udim_sibling_material_params(app, m, true);
    if (!ok) return;
    if (size_t(m) < app->material_lobe_signatures.size())
        app->material_lobe_signatures[size_t(m)] =
            material_ir::material_compute_lobe_signature(&app->scene.materials[size_t(m)].graph);
    app_reset_viewport_accumulation(app);
}

// Reads the marks rather than the fences, so a sample that has finished but is not yet booked
// still counts.
bool app_samples_in_flight(const App_State* app) {
    return app->viewport_target.in_flight || (app->modal_render.target_valid && app->modal_render.target.in_flight);
}

// The device update of a value edit, once no sample reads the material.
static void _apply_material_values(App_State* app, int32_t m) {
    // Checked again although the caller did so, because a noted edit is applied later, when the
    // scene may have changed.
    if (m < 0 || size_t(m) >= app->scene.materials.size() || !app->scene_gpu_loaded) return;
    app_wait_for_samples(app);
    renderer::scene_gpu_update_material_uniforms(&app->renderer, &app->scene_gpu, app->scene, m);
    const uint32_t s = material_ir::material_compute_lobe_signature(&app->scene.materials[size_t(m)].graph);
    // With no recorded signature there is nothing to compare, so only the values are sent.
    if (size_t(m) >= app->material_lobe_signatures.size()) {
        _sync_udim_sibling_material_params(app, m, false);
    } else if (s == app->material_lobe_signatures[size_t(m)]) {
        _sync_udim_sibling_material_params(app, m, false);
    } else {
        // The values switched a lobe on or off, so the compiled program no longer fits. The
        // signature is kept only if the compile succeeded, and the siblings are recompiled too.
        if (app_recompile_material(app, m)) app->material_lobe_signatures[size_t(m)] = s;
        _sync_udim_sibling_material_params(app, m, true);
    }
    app_reset_viewport_accumulation(app);
}

// A value edit never waits for a sample: while one is in flight the edit is
// noted (the graph already holds the value) and the accumulation restarts, so
// the running sample is not counted; the newest values of every noted
// material go to the device as soon as no sample reads them
// (`app_apply_pending_material_edits`).
void app_material_values_changed(App_State* app, int32_t m) {
    if (m < 0 || size_t(m) >= app->scene.materials.size()) return;
    app->materials_edited = true;
    // Clears the value flag alone; a structural change reported at the same time stays set for its
    // own handler.
    if (size_t(m) < app->material_graph_uis.size()) app->material_graph_uis[size_t(m)].changes.values_changed = false;
    if (!app->scene_gpu_loaded) return;
    if (!app_samples_in_flight(app)) {
        _apply_material_values(app, m);
        return;
    }
    auto& pending = app->pending_value_edits;
    // Each material is noted once, since the graph already holds its newest values: edits to 2, 5
    // and 2 during one sample leave 2 and 5.
    if (std::find(pending.begin(), pending.end(), m) == pending.end()) pending.push_back(m);
    app_reset_viewport_accumulation(app);
}

// Does nothing while a sample is in flight and keeps the list, so it has to be called repeatedly
// until the edits have gone through.
void app_apply_pending_material_edits(App_State* app) {
    if (app->pending_value_edits.empty() || app_samples_in_flight(app)) return;
    // Taken first: an apply may recompile, and nothing it calls adds edits.
    std::vector<int32_t> edits;
    edits.swap(app->pending_value_edits);
    for (int32_t m : edits) _apply_material_values(app, m);
}

// Stops the viewport's sample when edits are waiting for it to end, but only while no interface
// item is active. Otherwise the sample is left to run on, and the edits wait for it.
void app_stop_stale_sample(App_State* app) {
    if (app->pending_value_edits.empty() || app->ui.active_id != 0) return;
    renderer::render_target_stop_sample(&app->viewport_target);
}

}  // namespace test
