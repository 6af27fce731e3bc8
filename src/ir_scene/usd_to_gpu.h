#pragma once
// USD files as scenes: a stage is opened, lowered into a gpu_scene::Scene by
// the scene bridge and destroyed again, so nothing of the stage outlives one
// load.

#include <memory_resource>
#include <string>
#include <string_view>

#include "ir_scene/cpu/usd/scene_bridge.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/gpu/types.h"
#include "ir_scene/load_memory.h"

namespace ir_scene {

struct Usd_Load_Result {
    gpu_scene::Scene scene;
    bool ok = false;
    std::string reason;  // why the file could not be opened; empty on success
    // Memory ran out while it was read, composed or converted: the load was
    // refused as a whole (nothing of it kept), `refusal` names the file and
    // what could not be made, and `reason` is its text.
    bool out_of_memory = false;
    Memory_Refusal refusal;
};

// Opens the USD file at `path` (.usd, .usda, .usdc, .usdz) and converts it.
// A file that cannot be opened as a stage logs "Failed to open and compose
// USD Stage from: <path>", closes the timed scope as failed and gives an
// empty scene with `ok` false and the reason (`out_of_memory` when memory ran
// out anywhere in the load). An empty path stops the program.
Usd_Load_Result load_and_convert_usd_file(std::string_view path, std::pmr::memory_resource* allocator,
                                          const usd::Bridge_Options& options = {});

// Converts an opened stage into a new scene and logs the summary line
// "Lowered USD stage to GPU IR: ...".
gpu_scene::Scene convert_usd_stage_to_gpu_scene(usd::Usd_Stage* stage, std::pmr::memory_resource* allocator,
                                                const usd::Bridge_Options& options = {});

}  // namespace ir_scene
