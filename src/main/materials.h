#pragma once
// Material editing in the shell: one node-editor view and one lobe signature
// per scene material, new materials, the texture catalogue and texture loads,
// UDIM siblings, the cheapest correct GPU update per edit, and the live link
// (the per-frame poll of a scene package and its slice steps).
//
// Every GPU-side step waits for the samples in flight first and is skipped
// while the scene is not on the device; the CPU-side change stays and reaches
// the device with the next upload. Main thread only.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "nodes/types.h"
#include "ui/nodes/texture_catalog.h"
#include "ui/core.h"
#include "ui/nodes/ui_types.h"

namespace test {

struct App_State;

// Destroys every view and empties both lists (scene unloading).
void app_destroy_material_views(App_State* app);

struct Texture_Load_Result {
    int32_t index = -1;
    bool ok = false;
    std::string reason;  // when not ok: why, in a user's words
};

// "Wood_1001": at least 6 bytes, "_" fifth from the end, last four a tile
// number 1001..1999.
bool is_udim_tile_name(std::string_view name);

// What the node editor reported for material `m` this frame, turned into the
// cheapest correct update: a structural edit recompiles the material; a
// value edit rewrites its uniform block and recompiles only when the lobe
// signature changed.
void app_material_graph_changed(App_State* app, int32_t m);
// A value edit does not wait for a sample in flight: it is noted and applied
// (newest values, once per material) by `app_apply_pending_material_edits`.
void app_material_values_changed(App_State* app, int32_t m);
// True while a viewport or final-render sample may read the scene.
bool app_samples_in_flight(const App_State* app);
// Moves the noted value edits to the device once no sample is in flight
// (the frame calls it between samples); nothing otherwise.
void app_apply_pending_material_edits(App_State* app);
// After the interface frame: once no widget is held any more (a drag let go,
// a value typed in), a sample in flight that renders values older than the
// noted edits is stopped early, so the newest values start at once.
void app_stop_stale_sample(App_State* app);
// Recompiles one material (-1: all). A failure keeps the last good program
// and is shown in the window (`material_compile_message`); false then.
// `compiled`, when given, receives the number of functions really compiled
// (an unchanged function text keeps its program).
bool app_recompile_material(App_State* app, int32_t m, uint32_t* compiled = nullptr);

// The "Shader Node Editor" tab's content (toolbar and canvas).
void app_draw_node_editor_tab(App_State* app, ui::UI_Context* ctx);
// The toolbar's "Assign to Mesh" / "Assign to Submesh".
void app_assign_editor_material(App_State* app);

// Waits until no sample reads the scene: the viewport's and the final
// render's, however long they take (a busy step: the window keeps drawing).
void app_wait_for_samples(App_State* app);
// For a change that replaces what the viewport shows (a structural material
// edit, a reload): the viewport's accumulation restarts and the sample in
// flight, whose image would be thrown away, is stopped, so that the wait that
// follows is short. A stopped sample neither resolves nor accumulates.
void app_drop_viewport_sample(App_State* app);

// The live link: one poll per frame while a package is followed. It reads
// what the exporter rewrote; changed slices wait for the next point between
// two samples. A changed manifest starts a reload: the package is read beside
// the frames, read again when the manifest changes meanwhile, and the newest
// read is adopted at the next point between two samples; until its first
// sample the viewport keeps showing the image it had. A sample that refines
// an image already shown is stopped for either; the first sample of an image
// runs to its end. While a final render runs everything waits for it.
void app_poll_live_link(App_State* app);
// Between two samples (the frame calls it when no viewport sample is in
// flight): a reload that has been read is adopted, else the slices read since
// the last call go into the running scene and onto the device, each in the
// newest version read. Nothing while a final render runs or a sample reads
// the scene.
void app_apply_live_link_changes(App_State* app);
// Ends a reload under way, waiting for its read (when the scene it would
// replace goes).
void app_cancel_live_link_reload(App_State* app);
// A materials compile of the link that has not gone in is dropped (the
// scene it was for goes).
void app_abandon_live_link_compile(App_State* app);
// A materials compile of the link under way goes in now, waited for with
// the window drawing (a final render shows the materials the scene holds).
void app_take_live_link_compile(App_State* app);
// The outcome of compiling material `m` (-1: the scene's materials): a
// failure is logged and kept for the window, a success clears it.
void app_note_material_compile(App_State* app, int32_t m, renderer::Render_Error err);
// Rebuilds `live_link_message` from the slice errors.
void app_update_live_link_message(App_State* app);

}  // namespace test
