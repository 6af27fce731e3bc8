#pragma once
// Procedures of the application shell used only by its own sources (and
// tests): settings from the command line, clipboard, scene materials, the
// modal render and preferences dialogs, viewport picking and drops, and the
// environment lighting.

#include "common/memory.h"
#include "main/app.h"
#include "main/materials.h"
#include "main/shell.h"

namespace test {

// Reads the command line (argv[0] is the program) and the environment.
// Never fails: a value that cannot be used leaves its default.
App_Options _parse_cli_and_env_settings(std::pmr::memory_resource* allocator, std::span<const char* const> argv,
                                        Env_Lookup_Proc lookup = process_env_lookup, void* lookup_data = nullptr);
void _destroy_cli_and_env_settings(App_Options* options, std::pmr::memory_resource* allocator);
// The clipboard hooks the shell installs in the interface.
std::string_view _clipboard_get_text(void* user_data, std::pmr::memory_resource* allocator);
void _clipboard_set_text(void* user_data, std::string_view text);

// Rebuilds every view and signature from the scene's materials (after a
// scene is adopted); an empty graph gets the default OpenPBR graph.
void _sync_scene_material_graph_uis(App_State* app, std::pmr::memory_resource* allocator);
// Appends "Material_%d" with the default graph, selects it and compiles it;
// false when the compile failed. The failure is said as every failed compile
// is unless `say_failure` is false: a caller that names it itself passes
// false, so that it is named once.
bool _create_new_scene_material(App_State* app, std::pmr::memory_resource* allocator, bool say_failure = true);
// An OpenPBR surface linked into a surface output, laid out; nothing for null.
void _populate_default_openpbr_graph(nodes::Node_Graph* graph, ui_nodes::Graph_UI_Context* view);
// Opens the preview of the node that feeds the graph's terminal (reroutes
// passed through).
void _show_terminal_feed_preview(const nodes::Node_Graph* graph, ui_nodes::Graph_UI_Context* view);
// One entry per texture slot (max of scene and device textures).
std::pmr::vector<ui_nodes::Texture_Catalog_Entry> _build_scene_texture_catalog(App_State* app,
                                                                               std::pmr::memory_resource* allocator);
// Loads an image file as a scene texture. A failure is logged ("Failed to
// load texture from disk") unless `say_failure` is false: a caller that names
// the refusal itself passes false, so that it is named once.
Texture_Load_Result _load_texture_from_path(App_State* app, std::string_view path, bool say_failure = true);
// The texture picker's "load from disk": starts the file dialog and answers
// "nothing yet"; the chosen image joins the scene's textures (and so the
// picker's gallery) in the frame that reads the answer.
ui_nodes::Load_Texture_File_Result _on_node_editor_load_texture_file(void* user_data);
// Copies a tile material's values (with `recompile` also its links) to the
// other tiles of its set whose graphs have the same shape, each keeping its
// own texture. A tile is recompiled when `recompile` is set or when its own
// lobe signature moved; otherwise only its uniform block is rewritten.
void _sync_udim_sibling_material_params(App_State* app, int32_t material, bool recompile);
// Moves the re-read materials slice of the live-link package into the scene.
void _sync_live_link_materials(App_State* app);
// The memory account of one step the shell takes (handing a scene to the
// device, making a render target, saving an image): while it lives, the
// refusals for want of memory of the calling thread (the device's and the
// arenas'), of the workers the step hands its work to and of the command
// buffers it waits for. A step that fails says "out of memory" where memory
// was its cause; a failure elsewhere in the process meanwhile (another
// thread's load, a sample on the render queue, a frame drawn while the step
// waits) is not charged to it.
struct Step_Memory {
    common::Load_Scope account;
    bool ran_out() const { return account.ran_out(); }
};

void _draw_preferences_dialog(App_State* app, ui::UI_Context* ctx);
void _modal_render_open_dialog(App_State* app);
void _modal_render_set_default_path(App_State* app);
void _modal_render_sync_extension(App_State* app);
void _modal_render_start(App_State* app);
// Writes the file; false with `save_message` naming the reason.
bool _modal_render_save_output(App_State* app);
void _modal_render_destroy_target(App_State* app);
// Cancel: waits for the sample in flight and stops rendering.
void _modal_render_cancel(App_State* app);
// Once per frame: advances a running final render by at most one sample, and
// stops and frees it when the dialog was closed.
void _modal_render_frame_step(App_State* app);
void _draw_modal_render_dialog(App_State* app, ui::UI_Context* ctx);
void _handle_viewport_object_pick(App_State* app, const ui::Dock_Node* leaf, bool submesh, float x, float y);
// A "MATERIAL_INDEX" payload `material` released at window position (x, y)
// over the canvas rectangle.
void _handle_viewport_material_drop(App_State* app, int32_t material, float x, float y);
// Scene-specific part of the environment at adoption and at unloading.
void _init_scene_environment_lighting(App_State* app, std::pmr::memory_resource* allocator);
void _cleanup_scene_environment_lighting(App_State* app);
void _apply_environment_lighting(App_State* app, std::pmr::memory_resource* allocator);
bool _ensure_env_hdri_loaded(App_State* app, std::string_view path, std::pmr::memory_resource* allocator);
// Starts the environment map's file dialog; its answer goes to
// `_load_env_hdri_answer`, which loads the map and shows it.
void _prompt_and_load_env_hdri(App_State* app, std::pmr::memory_resource* allocator);
void _load_env_hdri_answer(App_State* app, std::string_view path, std::pmr::memory_resource* allocator);

}  // namespace test
