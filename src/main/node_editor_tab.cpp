// The "Shader Node Editor" dock tab: the toolbar (mesh, submesh and material
// selectors, the material drag handle, assignment, new material, layout and
// recompile) and the node canvas of the chosen material, whose edits become
// the cheapest correct GPU update (materials.cpp).

#include <algorithm>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/memory.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "renderer/scene.h"
#include "rhi/texture.h"
#include "ui/nodes/node_editor.h"
#include "ui/nodes/node_preview.h"
#include "ui/widgets.h"
#include "ui/widgets_util.h"

namespace test {

using ui::wu::fill;
using ui::wu::fixed;

namespace {

// The material an instance shows for part `s` (-1: the whole instance).
uint32_t _instance_material(const gpu_scene::Scene& scene, const gpu_scene::Instance& inst, int32_t s) {
    // The search runs from the instance's own binding for the part, to its first binding, to the
    // mesh's submesh material, and ends at 0. A part of -1 is read as part 0, so a whole instance
    // reports its first material. With bindings {7} and part 2 the answer is 7, whatever the
    // submesh holds.
    const size_t part = size_t(std::max(s, 0));
    if (inst.material_bindings.size() > part) return inst.material_bindings[part];
    if (!inst.material_bindings.empty()) return inst.material_bindings[0];
    if (inst.mesh_index < scene.meshes.size() && part < scene.meshes[inst.mesh_index].submeshes.size())
        return scene.meshes[inst.mesh_index].submeshes[part].material_index;
    // This 0 comes back even when the scene has no materials, so callers compare the result with
    // the material count before using it.
    return 0;
}

std::string _instance_label(const gpu_scene::Scene& scene, size_t i) {
    // The name falls back from the instance to its mesh and then to the mesh number; an unnamed
    // instance 3 of an unnamed mesh 5 reads "[3] Mesh #5". The index in front keeps entries apart
    // when names repeat.
    const gpu_scene::Instance& inst = scene.instances[i];
    std::string_view name = inst.name;
    if (name.empty() && inst.mesh_index < scene.meshes.size()) name = scene.meshes[inst.mesh_index].name;
    if (!name.empty()) return common::format("[%d] %s", i, name);
    return common::format("[%d] Mesh #%d", i, inst.mesh_index);
}

std::string _material_label(const gpu_scene::Scene& scene, size_t i) {
    std::string_view name = scene.materials[i].name;
    return common::format("[%d] %s", i, name.empty() ? std::string_view("Unnamed") : name);
}

// Items of a dropdown as views into owned strings.
struct Items {
    std::vector<std::string> text;
    std::vector<std::string_view> views;
    // Call this after the last push into `text`. A later push may reallocate the vector and move
    // the strings, which leaves the views pointing at freed memory.
    void finish() {
        views.clear();
        for (const std::string& t : text) views.push_back(t);
    }
};

// The selectors' dropdowns are this wide at most; a narrow tab shrinks them
// (by `squeeze`) before anything leaves its edge.
constexpr float MESH_DROP = 130, SUBMESH_DROP = 130, MATERIAL_DROP = 140;

void _mesh_selector(App_State* app, ui::UI_Context* ctx, float squeeze) {
    gpu_scene::Scene& scene = app->scene;
    const int32_t count = int32_t(scene.instances.size());
    // Needs at least one instance, or the upper bound falls below the lower one; the tab calls
    // this selector only when there is one.
    app->editor_instance_index = std::clamp(app->editor_instance_index, 0, count - 1);
    Items items;
    for (size_t i = 0; i < scene.instances.size(); ++i) items.text.push_back(_instance_label(scene, i));
    items.finish();
    ui::label(ctx, "Mesh:", fixed(40));
    int k = app->editor_instance_index;
    if (ui::dropdown(ctx, "InstanceSelectorDrop", items.views.data(), int(items.views.size()), &k,
                     fixed(MESH_DROP * squeeze)) &&
        k >= 0 && k < count) {
        app->editor_instance_index = k;
        // A submesh number means nothing on another mesh, so a new pick starts at the whole
        // instance.
        app->editor_submesh_index = -1;
        app_set_selection(app, k, -1);
        // The canvas follows the picked object by switching to the material it shows. An index
        // past the material list leaves the current choice alone.
        const uint32_t m = _instance_material(scene, scene.instances[size_t(k)], -1);
        if (m < scene.materials.size()) app->editor_material_index = int32_t(m);
    }
}

void _submesh_selector(App_State* app, ui::UI_Context* ctx, float squeeze) {
    gpu_scene::Scene& scene = app->scene;
    const gpu_scene::Instance& inst = scene.instances[size_t(app->editor_instance_index)];
    const int32_t parts =
        inst.mesh_index < scene.meshes.size() ? int32_t(scene.meshes[inst.mesh_index].submeshes.size()) : 0;
    // A mesh with a single part needs no dropdown, but it stays while a submesh is still chosen,
    // so the user can get back to the whole mesh. app_draw_node_editor_tab repeats this condition
    // when it measures the toolbar.
    if (parts <= 1 && app->editor_submesh_index < 0) return;
    app->editor_submesh_index = std::clamp(app->editor_submesh_index, -1, std::max(parts - 1, 0));
    Items items;
    items.text.push_back("All (Whole Mesh)");
    for (int32_t s = 0; s < parts; ++s) items.text.push_back(common::format("Submesh #%d", s));
    items.finish();
    // Row 0 is the whole mesh, so rows run one ahead of submesh numbers: submesh 2 sits on row 3,
    // and picking row 3 stores 2.
    int j = app->editor_submesh_index + 1;
    if (ui::dropdown(ctx, "SubmeshSelectorDrop", items.views.data(), int(items.views.size()), &j,
                     fixed(SUBMESH_DROP * squeeze)) &&
        j >= 0 && j < int(items.views.size())) {
        app->editor_submesh_index = j - 1;
        app_set_selection(app, app->editor_instance_index, j - 1);
        const uint32_t m = _instance_material(scene, inst, j - 1);
        if (m < scene.materials.size()) app->editor_material_index = int32_t(m);
    }
}

void _material_selector(App_State* app, ui::UI_Context* ctx, float squeeze) {
    gpu_scene::Scene& scene = app->scene;
    // Leaves before the clamp below, whose upper bound would be -1 for an empty list.
    if (scene.materials.empty()) {
        ui::label(ctx, "No materials in scene");
        return;
    }
    const int32_t count = int32_t(scene.materials.size());
    app->editor_material_index = std::clamp(app->editor_material_index, 0, count - 1);
    Items items;
    for (size_t i = 0; i < scene.materials.size(); ++i) items.text.push_back(_material_label(scene, i));
    items.finish();
    ui::label(ctx, "Material:", fixed(62));
    int m = app->editor_material_index;
    if (ui::dropdown(ctx, "MaterialSelectorDrop", items.views.data(), int(items.views.size()), &m,
                     fixed(MATERIAL_DROP * squeeze), true) &&
        m >= 0 && m < count)
        app->editor_material_index = m;
    // The handle drags the material onto an object in the viewport.
    ui::button(ctx, ":: Drag##MatDrag", fixed(64));
    // Reads the index again because the dropdown above may just have changed it; rows and material
    // indices match one to one.
    std::string preview = items.text[size_t(app->editor_material_index)];
    if (preview.size() > 64) preview.resize(64);
    const int32_t payload = app->editor_material_index;
    ui::drag_drop_source_begin(ctx, "MATERIAL_INDEX", &payload, int(sizeof payload), preview);
}

}  // namespace

// Assigns the chosen material to the chosen instance (whole) or submesh.
void app_assign_editor_material(App_State* app) {
    // An assignment lives either in the instance's bindings or in the mesh's submeshes, and
    // _instance_material looks at the bindings first. Both branches below keep to that order, so
    // the new material is the one shown.
    gpu_scene::Scene& scene = app->scene;
    if (scene.instances.empty()) return;
    app->materials_edited = true;
    const int32_t e = std::clamp(app->editor_instance_index, 0, int32_t(scene.instances.size()) - 1);
    gpu_scene::Instance& inst = scene.instances[size_t(e)];
    const uint32_t material = uint32_t(app->editor_material_index);
    const bool mesh_valid = inst.mesh_index < scene.meshes.size();
    // An instance without a valid mesh has no submesh to write to, so it takes the whole-instance
    // path even when a submesh is chosen.
    if (app->editor_submesh_index < 0 || !mesh_valid) {
        if (inst.material_bindings.empty()) inst.material_bindings.resize(1);
        inst.material_bindings[0] = material;
        // The count includes this instance, so 1 means nobody else uses the mesh and its submeshes
        // can take the material too. With a second user only the binding changes, since other
        // instances may be reading their materials from those submeshes.
        size_t sharing = 0;
        for (const gpu_scene::Instance& other : scene.instances) sharing += other.mesh_index == inst.mesh_index;
        if (sharing <= 1 && mesh_valid)
            for (gpu_scene::SubMesh& sm : scene.meshes[inst.mesh_index].submeshes) sm.material_index = material;
    } else {
        gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        // A remaining binding would hide the submesh's new material. The first binding is
        // therefore copied down to all submeshes before the bindings go, which keeps the other
        // parts looking the same: binding {5} on three submeshes, with 8 assigned to submesh 1,
        // ends as 5, 8, 5.
        if (!inst.material_bindings.empty()) {
            const uint32_t whole = inst.material_bindings[0];
            for (gpu_scene::SubMesh& sm : mesh.submeshes) sm.material_index = whole;
            inst.material_bindings.clear();
            inst.material_bindings.shrink_to_fit();
        }
        if (size_t(app->editor_submesh_index) < mesh.submeshes.size())
            mesh.submeshes[size_t(app->editor_submesh_index)].material_index = material;
    }
    // Without a loaded GPU scene the change to the scene data is all there is to do.
    if (!app->scene_gpu_loaded) return;
    // Pending sample work is dropped and waited for before the instance data changes, so that no
    // sample is still using the old data during the update.
    app_drop_viewport_sample(app);
    app_wait_for_samples(app);
    renderer::scene_gpu_update_instances(&app->renderer, &app->render_queue, &app->scene_gpu, scene);
    if (app->attribute_registry_valid && !app->attribute_registry.entries.empty())
        app_recompile_material(app, app->editor_material_index);
    // Samples gathered with the old material must not be averaged with new ones.
    app_reset_viewport_accumulation(app);
}

namespace {

// The interface's 64 preview textures as the preview driver sees them.
struct Preview_Pool_View {
    uint32_t bindless[ui::UI_PREVIEW_COUNT] = {};
    uint32_t cursor = 0;
    // Holds pointers to `bindless` and `cursor` above, so the struct must stay where it is and
    // outlive the update call that uses the pool.
    ui_nodes::Preview_Texture_Pool pool;
};

void _write_preview(void* user, uint32_t slot, const uint8_t* pixels, uint32_t row_bytes) {
    // `user` is the render context that _editor_canvas stores as the pool's last field.
    auto* rc = static_cast<ui::UI_Render_Context*>(user);
    if (slot >= ui::UI_PREVIEW_COUNT || !rc->previews[slot].texture) return;
    rhi::texture_write_data(&rc->previews[slot], pixels, row_bytes, ui::UI_PREVIEW_SIZE, ui::UI_PREVIEW_SIZE);
}

void _editor_canvas(App_State* app, ui::UI_Context* ctx, int32_t m) {
    // `m` must be a valid index into both the materials and their graph views; the tab checks this
    // as `has_view`.
    nodes::Node_Graph* graph = &app->scene.materials[size_t(m)].graph;
    ui_nodes::Graph_UI_Context* view = &app->material_graph_uis[size_t(m)];
    std::pmr::vector<ui_nodes::Texture_Catalog_Entry> catalog =
        _build_scene_texture_catalog(app, common::temp_allocator());
    view->texture_catalog = catalog;
    view->load_texture_file = _on_node_editor_load_texture_file;
    view->load_texture_user_data = app;
    // This runs before the draw below, so it acts on a graph change recorded earlier, and the
    // preview update that follows already sees the previews as dirty.
    if (view->changes.graph_changed) ui_nodes::graph_ui_mark_all_previews_dirty(view);
    if (!graph->nodes.empty() && app->ui_render_ready) {
        Preview_Pool_View pv;
        ui::UI_Render_Context& rc = app->ui_render;
        // Pool entry i stands for preview texture i, the same number _write_preview receives as
        // its slot.
        for (uint32_t i = 0; i < ui::UI_PREVIEW_COUNT; ++i) pv.bindless[i] = rc.previews[i].slot;
        // The cursor is copied in here and back after the update, so the next update goes on from
        // where this one stopped.
        pv.cursor = uint32_t(rc.preview_cursor);
        pv.pool = {rc.preview_keys, pv.bindless, &pv.cursor, _write_preview, &rc};
        // Missing textures get an entry too, flagged false, so positions stay equal to those in
        // the GPU scene's texture list.
        std::pmr::vector<ui_nodes::Preview_Scene_Texture> textures(common::temp_allocator());
        if (app->scene_gpu_loaded)
            for (const rhi::_Texture& t : app->scene_gpu.textures)
                textures.push_back({t.texture != nullptr, t.slot});
        ui_nodes::graph_ui_update_previews(graph, view, &pv.pool, textures, view->texture_catalog);
        rc.preview_cursor = pv.cursor;
    }
    const ui_nodes::Node_Editor_Changes changes =
        ui_nodes::node_editor_draw(ctx, graph, view, common::format("MaterialNodeEditor_%d", m));
    // Once the canvas has its size, a material shown for the first time is
    // framed in it (the layout framed it for a default size): its selected
    // cards when it has any (a card placed while the tab was hidden), at a
    // zoom that keeps the cards' words (Frame All shows a large graph whole).
    const ui_nodes::Canvas_Rect& r = view->canvas_rect;
    if (app->editor_framed_material != m && r.max[0] > r.min[0] && r.max[1] > r.min[1]) {
        const float size[2] = {r.max[0] - r.min[0], r.max[1] - r.min[1]};
        ui_nodes::graph_ui_frame_all(graph, view, false, size, ui_nodes::GRAPH_UI_READABLE_ZOOM);
        // Only the last framed material is remembered: going from 2 to 5 and back to 2 frames
        // material 2 again.
        app->editor_framed_material = m;
    }
    // A texture loaded during the call may have replaced the catalogue; the
    // view holds none outside the editor's own call.
    if (changes.graph_changed)
        app_material_graph_changed(app, m);
    else if (changes.values_changed)
        app_material_values_changed(app, m);
    // The view is looked up afresh with a size check, because the calls above could have resized
    // the vector and left `view` dangling.
    if (size_t(m) < app->material_graph_uis.size()) app->material_graph_uis[size_t(m)].texture_catalog = {};
}

}  // namespace

// The toolbar's widths: the selectors' and the action buttons' fixed sizes,
// the gaps between them and the row's padding.
constexpr float TOOLBAR_GAP = 6, TOOLBAR_PADDING = 16;

static float _toolbar_width(std::initializer_list<float> widths) {
    // The loop adds a gap after each control, one more than there are spaces between them, so one
    // gap is taken off at the start. A width of 0 marks an absent control and adds no gap: {110,
    // 0, 90} gives 10 + 116 + 96 = 222, which is 16 + 110 + 6 + 90.
    float w = TOOLBAR_PADDING - TOOLBAR_GAP;
    for (float x : widths) w += x + (x > 0 ? TOOLBAR_GAP : 0);
    return w;
}

void app_draw_node_editor_tab(App_State* app, ui::UI_Context* ctx) {
    gpu_scene::Scene& scene = app->scene;
    const uint32_t panel = ui::column_begin(ctx, "ShaderNodeEditorPanel", fill(), fill());
    // Taken before the selectors run, so `m` and `has_view` agree throughout the call; a material
    // picked in the toolbar reaches the canvas on the next call.
    const int32_t m = app->editor_material_index;
    const bool has_view = !scene.materials.empty() && m >= 0 && size_t(m) < app->material_graph_uis.size() &&
                          size_t(m) < scene.materials.size();
    // A tab too narrow for the whole toolbar puts the action buttons on a
    // row of their own under the selectors, so every one stays in reach.
    const bool objects = !scene.instances.empty();
    bool parts = false;
    if (objects) {
        const gpu_scene::Instance& inst =
            scene.instances[size_t(std::clamp(app->editor_instance_index, 0, int32_t(scene.instances.size()) - 1))];
        // Must match the condition under which _submesh_selector draws its dropdown, or the
        // measured width is wrong.
        parts = app->editor_submesh_index >= 0 ||
                (inst.mesh_index < scene.meshes.size() && scene.meshes[inst.mesh_index].submeshes.size() > 1);
    }
    const float drops = (objects ? MESH_DROP : 0) + (parts ? SUBMESH_DROP : 0) + MATERIAL_DROP;
    const float selectors = _toolbar_width(
        {objects ? 40.0f : 0, objects ? MESH_DROP : 0, parts ? SUBMESH_DROP : 0, 62, MATERIAL_DROP, 64});
    const float actions = _toolbar_width({objects ? 120.0f : 0, 110, has_view ? 90.0f : 0, has_view ? 110.0f : 0});
    // The width comes from the cached layout, as this panel is still being built. With no entry it
    // is 0, which gives one row at full size.
    const ui::Cache_Lookup last = ui::box_cache_lookup(ctx, ctx->boxes[panel].id);
    const float panel_w = last.found ? last.entry.rect[2] : 0;
    // Both sums include the row's padding. A shared row has it once, plus a gap between the two
    // groups.
    const bool two_rows = panel_w > 0 && panel_w < selectors + actions - TOOLBAR_PADDING + TOOLBAR_GAP;
    // Only the dropdowns shrink; labels, handle and gaps keep their size. With everything shown
    // the selectors need 612 and the dropdowns 400 of that, so a panel of 512 gives (512 - 612 +
    // 400) / 400 = 0.75. The floor of 0.5 is reached at 412.
    const float squeeze =
        panel_w > 0 && panel_w < selectors ? std::max((panel_w - selectors + drops) / drops, 0.5f) : 1.0f;
    const uint32_t toolbar =
        ui::row_begin(ctx, "ShaderNodeEditorToolbar", fill(), fixed(32), 1, 0, 0, TOOLBAR_GAP, 4, 8, 4, 8);
    if (!scene.instances.empty()) {
        _mesh_selector(app, ctx, squeeze);
        _submesh_selector(app, ctx, squeeze);
    }
    _material_selector(app, ctx, squeeze);
    if (two_rows) {
        // Closes the selectors' row and opens another in its place, so one row is open either way
        // for the single box_end after the buttons.
        ui::box_end(ctx);
        ui::row_begin(ctx, "ShaderNodeEditorActions", fill(), fixed(32), 1, 0, 0, TOOLBAR_GAP, 0, 8, 4, 8);
    }
    if (!scene.instances.empty() && !scene.materials.empty() &&
        ui::button(ctx, app->editor_submesh_index < 0 ? "Assign to Mesh" : "Assign to Submesh", fixed(120)))
        app_assign_editor_material(app);
    if (ui::button(ctx, "+ New Material", fixed(110))) {
        // Adding a material may move the list's elements, so the code below indexes it by `m`
        // again instead of holding a reference.
        _create_new_scene_material(app, app->allocator);
        app->materials_edited = true;
    }
    // An empty row that takes the spare width and pushes the buttons after it to the right end.
    ui::row_begin(ctx, "###Spacer", fill(), fixed(1));
    ui::box_end(ctx);
    if (has_view) {
        if (ui::button(ctx, "Auto-Layout", fixed(90)))
            ui_nodes::graph_ui_auto_layout(&scene.materials[size_t(m)].graph, &app->material_graph_uis[size_t(m)]);
        // The button comes first in the condition, so it is drawn even when no GPU scene is loaded
        // and a click does nothing.
        if (ui::button(ctx, "Recompile Shader", fixed(120)) && app->scene_gpu_loaded) {
            app_drop_viewport_sample(app);
            app_wait_for_samples(app);
            const bool ok = app_recompile_material(app, m);
            _sync_udim_sibling_material_params(app, m, true);
            // A failed compile keeps the picture accumulated so far.
            if (ok) app_reset_viewport_accumulation(app);
        }
    }
    // A narrow tab cuts the toolbar's texts to their boxes with an ellipsis.
    for (size_t i = toolbar; i < ctx->boxes.size(); ++i)
        if (ctx->boxes[i].flags & ui::Draw_Text) ctx->boxes[i].flags |= ui::Fit_Text;
    ui::box_end(ctx);
    if (has_view) _editor_canvas(app, ctx, m);
    ui::box_end(ctx);
}

}  // namespace test
