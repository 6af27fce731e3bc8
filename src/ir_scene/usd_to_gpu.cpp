// USD file -> GPU scene.

#include "ir_scene/usd_to_gpu.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/format.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/load_memory.h"
#include "logging/logger.h"

namespace ir_scene {

using logging::Category;

namespace {

// Geometry prims meant to be seen: active, visible gprims and curves of the
// default or render purpose outside classes. Prims that only override (no
// definition reaches them) count too: damage that turns a definition into an
// override leaves them undrawn as well.
size_t _drawable_geometry_prims(usd::Usd_Stage* stage) {
    size_t n = 0;
    for (const usd::Usd_Prim_Record& r : stage->prims) {
        if (!r.active || r.abstract) continue;
        const std::string_view type = usd::token_to_string(stage->token_pool, r.type_name);
        if (!usd::usd_is_gprim_type(type) && type != "BasisCurves" && type != "NurbsCurves") continue;
        if (!usd::usd_compute_visibility(stage, r.path)) continue;
        const usd::Usd_Purpose purpose = usd::usd_compute_purpose(stage, r.path);
        if (purpose == usd::Usd_Purpose::Default || purpose == usd::Usd_Purpose::Render) ++n;
    }
    return n;
}

// What the reader saw of a stage, for a scene that came out with nothing to
// draw: how many prims, and of which types ("2 prims: 1 Xform, 1 without a
// type"), the most frequent first.
std::string _stage_prims_text(usd::Usd_Stage* stage) {
    std::map<std::string_view, size_t> by_type;
    size_t prims = 0;
    for (const usd::Usd_Prim_Record& r : stage->prims) {
        if (r.path == usd::PATH_ABSOLUTE_ROOT) continue;
        ++prims;
        ++by_type[usd::token_to_string(stage->token_pool, r.type_name)];
    }
    if (prims == 0) return "it holds no prims";
    std::vector<std::pair<std::string_view, size_t>> types(by_type.begin(), by_type.end());
    std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    constexpr size_t NAMED_TYPES = 6;
    std::string text = common::format("it holds %d %s: ", prims, prims == 1 ? "prim" : "prims");
    for (size_t i = 0; i < types.size() && i < NAMED_TYPES; ++i) {
        if (i > 0) text += ", ";
        if (types[i].first.empty())
            common::format_append(text, "%d without a type", types[i].second);
        else
            common::format_append(text, "%d %s", types[i].second, types[i].first);
    }
    if (types.size() > NAMED_TYPES) {
        size_t rest = 0;
        for (size_t i = NAMED_TYPES; i < types.size(); ++i) rest += types[i].second;
        common::format_append(text, " and %d of %d other types", rest, types.size() - NAMED_TYPES);
    }
    return text;
}

void _log_lowered(const gpu_scene::Scene& scene) {
    logging::info(Category::USD,
                  "Lowered USD stage to GPU IR: %d meshes, %d instances, %d materials, %d textures, %d lights, %d "
                  "cameras",
                  int(scene.meshes.size()), int(scene.instances.size()), int(scene.materials.size()),
                  int(scene.textures.size()), int(scene.lights.size()), int(scene.cameras.size()));
}

}  // namespace

gpu_scene::Scene convert_usd_stage_to_gpu_scene(usd::Usd_Stage* stage, std::pmr::memory_resource* allocator,
                                                const usd::Bridge_Options& options) {
    gpu_scene::Scene scene;
    usd::usd_convert_stage_to_gpu_scene(stage, allocator, &scene, options);
    _log_lowered(scene);
    return scene;
}

namespace {

// What a load has got to, for the words of a refusal for want of memory.
const char* const USD_READING = "its layers could not be read";
const char* const USD_COMPOSING = "its stage could not be composed";
const char* const USD_CONVERTING = "its stage could not be converted into the scene";

// Opens, composes and converts; false when the stage did not open (the
// reason set). `step` follows the load; a load that ran out of memory stops
// at the first place that looks, saying nothing of its own.
bool _open_and_convert(usd::Usd_Stage* stage, std::string_view path, std::pmr::memory_resource* allocator,
                       const usd::Bridge_Options& options, const Load_Memory_Watch& memory, Usd_Load_Result* result,
                       std::string* summary, const char** step) {
    std::string failure;
    if (!usd::usd_stage_open(stage, path, allocator, &failure)) {
        // The reader's own words (where and why) are what the window shows,
        // and the one line that names them here.
        result->reason = failure.empty() ? std::string("the file is not a readable USD layer") : failure;
        return false;
    }
    // A layer that memory kept out is not a composition error of the stage.
    if (memory.ran_out()) return false;
    *step = USD_COMPOSING;
    // Every composition problem is named once; the content it cost is missing
    // from the scene, so the summary line says how many there were.
    const size_t composition_errors = usd::usd_stage_log_errors(stage);
    *step = USD_CONVERTING;
    usd::usd_convert_stage_to_gpu_scene(stage, allocator, &result->scene, options);
    if (memory.ran_out()) return false;
    _log_lowered(result->scene);
    // A stage that lowers to nothing to draw would show an empty scene
    // without a word, whatever the cause (geometry whose points or faces do
    // not read, damage that left prims without their types or no prims at
    // all): the file is named with what the reader saw of it.
    size_t undrawn = 0;
    const bool nothing_to_draw = result->scene.instances.empty() && result->scene.curves.empty();
    if (nothing_to_draw) {
        undrawn = _drawable_geometry_prims(stage);
        if (undrawn > 0)
            logging::warn(Category::USD, "%d geometry %s in %s could not be drawn: the scene has nothing to show (%s)",
                          int(undrawn), undrawn == 1 ? "prim" : "prims", path, _stage_prims_text(stage));
        else
            logging::warn(Category::USD, "%s holds no geometry to draw: the scene has nothing to show (%s)", path,
                          _stage_prims_text(stage));
    }
    // Values are decoded as the conversion reads them: count after it.
    const size_t damaged_values = usd::usd_stage_damaged_value_count(stage);
    auto add = [&](size_t n, const char* one, const char* many) {
        if (n == 0) return;
        if (!summary->empty()) *summary += ", ";
        *summary += n == 1 ? std::string("1 ") + one : common::format("%d %s", int(n), many);
    };
    add(composition_errors, "composition error", "composition errors");
    add(damaged_values, "damaged value left out", "damaged values left out");
    add(undrawn, "geometry prim not drawn", "geometry prims not drawn");
    if (nothing_to_draw && undrawn == 0) *summary += summary->empty() ? "no geometry to draw" : ", no geometry to draw";
    if (!summary->empty()) *summary += " (named above)";
    return true;
}

}  // namespace

Usd_Load_Result load_and_convert_usd_file(std::string_view path, std::pmr::memory_resource* allocator,
                                          const usd::Bridge_Options& options) {
    LMK_ASSERT(!path.empty(), "USD filepath is empty");
    const size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    logging::Log_Scope scope =
        logging::begin_scope(Category::USD, std::string("Load USD Stage (") + std::string(file) + ")");
    Usd_Load_Result result;
    usd::Usd_Stage stage;
    std::string summary;
    const Load_Memory_Watch memory;
    const char* step = USD_READING;
    bool opened = false;
    try {
        opened = _open_and_convert(&stage, path, allocator, options, memory, &result, &summary, &step);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
    }
    usd::usd_stage_destroy(&stage);
    if (memory.ran_out()) {
        // Refused as a whole, with what it made; the caller says it once.
        gpu_scene::destroy_scene(&result.scene, allocator);
        result.ok = false;
        result.out_of_memory = true;
        result.refusal = memory.refusal(path, step);
        result.reason = memory_refusal_text(result.refusal);
        logging::end_scope(scope, false, "out of memory");
        return result;
    }
    result.ok = opened;
    logging::end_scope(scope, opened, opened ? summary : result.reason);
    return result;
}

}  // namespace ir_scene
