// USD file -> GPU scene.

#include "ir_scene/usd_to_gpu.h"

#include <filesystem>
#include <system_error>

#include "common/assert.h"
#include "logging/logger.h"

namespace ir_scene {

using logging::Category;

gpu_scene::Scene convert_usd_stage_to_gpu_scene(usd::Usd_Stage* stage, std::pmr::memory_resource* allocator,
                                                const usd::Bridge_Options& options) {
    gpu_scene::Scene scene;
    usd::usd_convert_stage_to_gpu_scene(stage, allocator, &scene, options);
    logging::info(Category::USD,
                  "Lowered USD stage to GPU IR: %d meshes, %d instances, %d materials, %d textures, %d lights, %d "
                  "cameras",
                  int(scene.meshes.size()), int(scene.instances.size()), int(scene.materials.size()),
                  int(scene.textures.size()), int(scene.lights.size()), int(scene.cameras.size()));
    return scene;
}

// Why a path does not open as a stage, in words for the window; the log
// holds the reader's own message (line and cause) as well.
static std::string _open_failure_reason(std::string_view path) {
    std::error_code ec;
    const std::filesystem::path p{std::string(path)};
    if (!std::filesystem::exists(p, ec)) return "the file does not exist";
    if (std::filesystem::is_directory(p, ec)) return "the path is a folder";
    return "the file is not a readable USD layer (the log names where and why)";
}

Usd_Load_Result load_and_convert_usd_file(std::string_view path, std::pmr::memory_resource* allocator,
                                          const usd::Bridge_Options& options) {
    LMK_ASSERT(!path.empty(), "USD filepath is empty");
    const size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    logging::Log_Scope scope =
        logging::begin_scope(Category::USD, std::string("Load USD Stage (") + std::string(file) + ")");
    Usd_Load_Result result;
    usd::Usd_Stage stage;
    if (!usd::usd_stage_open(&stage, path, allocator)) {
        logging::error(Category::USD, "Failed to open and compose USD Stage from: %s", path);
        result.reason = _open_failure_reason(path);
        logging::end_scope(scope, false, result.reason);
        return result;
    }
    // Every composition problem is named once; the content it cost is missing
    // from the scene, so the summary line says how many there were.
    const size_t composition_errors = usd::usd_stage_log_errors(&stage);
    result.scene = convert_usd_stage_to_gpu_scene(&stage, allocator, options);
    usd::usd_stage_destroy(&stage);
    result.ok = true;
    logging::end_scope(scope, true,
                       composition_errors == 0 ? std::string()
                       : composition_errors == 1
                           ? std::string("1 composition error (named above)")
                           : common::format("%d composition errors (named above)", int(composition_errors)));
    return result;
}

}  // namespace ir_scene
