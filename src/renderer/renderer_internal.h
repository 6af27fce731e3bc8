#pragma once
// Procedures of the renderer used only by its own sources (and tests):
// material function reloads, specialised pipelines, the frame uniforms and the
// reflected-field diff.

#include "renderer/renderer.h"

namespace renderer {

// The compile-and-relink step of the reload: texts[i] is material i's function
// text, or empty to leave material i as it is. `recompiled` counts the
// libraries compiled. On failure nothing of the renderer changes.
Render_Error _reload_material_functions(Renderer* renderer, std::span<const std::string> texts, Scene_GPU* scene_gpu,
                                        uint32_t* recompiled);
void _activate_specialized_pipeline_entry(Renderer* renderer, Specialized_Pipeline_Entry* entry,
                                          Scene_GPU* scene_gpu);
void _deactivate_specialized_pipeline(Renderer* renderer, Scene_GPU* scene_gpu);
uint64_t _upload_frame_uniforms(const Renderer& renderer, const Scene_GPU& scene_gpu, Render_Target* target,
                                const gpu_scene::Camera* camera, const Render_Settings& settings);
Settings_Change _diff_reflected_struct_fields(const void* current, const void* previous,
                                              const common::Record_Table& table);

}  // namespace renderer
