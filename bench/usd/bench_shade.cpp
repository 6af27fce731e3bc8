// Material lowering of a stage with 1,000 generated UsdPreviewSurface
// materials, each reading four textures (base colour, roughness, metalness and
// a normal map) through a shared coordinate reader. The cold pass builds every
// material into an empty scene; the warm pass asks for the same materials
// again with the material cache of the cold pass, as the conversion does for
// every further prim bound to a material. Reported per pass, with the ratio
// cold / warm (the cache should make the warm pass at least ten times faster).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "logging/logger.h"

namespace {

// Generated text is opened once as a stage, the paths of its materials are gathered from the prim
// records, and the benchmark then lowers that list twice per iteration. The stage is shared by all
// iterations, while the scene, texture map and material cache are new in each one, so the first
// pass starts empty and the second finds what the first left. Timing is taken by hand around each
// pass and reported through counters, because the library's own time covers both passes together.
constexpr int MATERIAL_COUNT = 1000;

// For m = 3 and file "base" the asset path becomes tex/m3_base.png, so no two materials name the
// same file. The connection targets the St shader of the same material, which the caller must have
// written. Text beyond 511 characters would be cut off by snprintf.
std::string _texture(int m, const char* name, const char* file, const char* space) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "        def Shader \"%s\"\n        {\n            uniform token info:id = \"UsdUVTexture\"\n"
                  "            asset inputs:file = @tex/m%d_%s.png@\n            token inputs:sourceColorSpace = \"%s\"\n"
                  "            float2 inputs:st.connect = </Looks/M%d/St.outputs:result>\n        }\n",
                  name, m, file, space, m);
    return buf;
}

std::string _generate_stage() {
    std::string text = "#usda 1.0\ndef Scope \"Looks\"\n{\n";
    for (int m = 0; m < MATERIAL_COUNT; ++m) {
        char head[1024];
        // The six arguments are all m: the material's own name, then the five absolute connection
        // paths that lead back into it. The text leaves the Material's brace open so that the
        // texture shaders land inside it; the brace is closed after the four calls below.
        std::snprintf(head, sizeof head,
                      "    def Material \"M%d\"\n    {\n"
                      "        token outputs:surface.connect = </Looks/M%d/S.outputs:surface>\n"
                      "        def Shader \"S\"\n        {\n            uniform token info:id = \"UsdPreviewSurface\"\n"
                      "            color3f inputs:diffuseColor.connect = </Looks/M%d/Base.outputs:rgb>\n"
                      "            float inputs:roughness.connect = </Looks/M%d/Rough.outputs:r>\n"
                      "            float inputs:metallic.connect = </Looks/M%d/Metal.outputs:r>\n"
                      "            normal3f inputs:normal.connect = </Looks/M%d/Normal.outputs:rgb>\n"
                      "            token outputs:surface\n        }\n"
                      "        def Shader \"St\"\n        {\n            uniform token info:id = \"UsdPrimvarReader_float2\"\n"
                      "            token inputs:varname = \"st\"\n        }\n",
                      m, m, m, m, m, m);
        text += head;
        text += _texture(m, "Base", "base", "sRGB");
        text += _texture(m, "Rough", "rough", "raw");
        text += _texture(m, "Metal", "metal", "raw");
        text += _texture(m, "Normal", "normal", "raw");
        text += "    }\n";
    }
    return text + "}\n";
}

struct Bench_Stage {
    usd::Usd_Stage stage{};
    std::vector<usd::Path_Id> materials;
    bool ok = false;
};

Bench_Stage& bench_stage() {
    // The static initializer runs once, however often the benchmark function is entered. The
    // object is held by pointer and never deleted, so the stage stays valid until the process
    // ends.
    static Bench_Stage* s = [] {
        auto* out = new Bench_Stage();
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("lumarek_bench_shade_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "looks.usda") << _generate_stage();
        out->ok = usd::usd_stage_open(&out->stage, (dir / "looks.usda").string());
        // Removed whether or not the open succeeded; the caller checks `ok` before using the
        // stage.
        std::filesystem::remove_all(dir);
        if (out->ok)
            for (const usd::Usd_Prim_Record& r : out->stage.prims)
                if (usd::token_to_string(out->stage.token_pool, r.type_name) == "Material")
                    out->materials.push_back(r.path);
        return out;
    }();
    return *s;
}

double _pass_ms(Bench_Stage& s, gpu_scene::Scene* scene, usd::Shade_Texture_Map* textures,
                usd::Bridge_Material_Cache* cache) {
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    const auto start = std::chrono::steady_clock::now();
    for (usd::Path_Id m : s.materials) {
        uint32_t index = usd::_bridge_get_or_compile_material(&s.stage, m, -1, false, "", grey, &scene->textures,
                                                              &scene->materials, textures, cache,
                                                              std::pmr::get_default_resource());
        benchmark::DoNotOptimize(index);
    }
    // Temporary memory is released inside the timed span, so each pass pays for its own release
    // and the second does not start with leftovers of the first.
    common::temp_free_all();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_LowerPreviewSurfaceMaterials(benchmark::State& state) {
    // Missing texture files are expected here; keep the log quiet.
    logging::Log_Config quiet;
    // Set before the stage is first opened, so that messages below Error from opening are dropped
    // as well.
    quiet.min_level = logging::Level::Error;
    logging::set_config_for_tests(quiet);
    Bench_Stage& s = bench_stage();
    if (!s.ok || s.materials.size() != size_t(MATERIAL_COUNT)) {
        state.SkipWithError("the generated stage did not open");
        return;
    }
    double cold = 0, warm = 0;
    for (auto _ : state) {
        gpu_scene::Scene scene;
        // The map and the cache must be used with the scene they were filled for, so all three are
        // created together in each iteration.
        usd::Shade_Texture_Map textures(std::pmr::get_default_resource());
        usd::Bridge_Material_Cache cache(std::pmr::get_default_resource());
        cold += _pass_ms(s, &scene, &textures, &cache);
        warm += _pass_ms(s, &scene, &textures, &cache);
        // Checked after both passes: 1,000 materials and 4 x 1,000 = 4,000 textures mean the warm
        // pass added nothing. Had it built everything again, the counts would be 2,000 and 8,000.
        if (scene.materials.size() != size_t(MATERIAL_COUNT) || scene.textures.size() != size_t(4 * MATERIAL_COUNT))
            state.SkipWithError("unexpected material or texture count");
        gpu_scene::destroy_scene(&scene, nullptr);
    }
    const double n = double(state.iterations());
    state.counters["cold_ms"] = cold / n;
    state.counters["warm_ms"] = warm / n;
    // A ratio of the sums equals the ratio of the means, as both would be divided by the same n.
    // The test avoids a division by zero.
    state.counters["cold_over_warm"] = warm > 0 ? cold / warm : 0;
}
BENCHMARK(BM_LowerPreviewSurfaceMaterials)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
