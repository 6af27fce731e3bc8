// Hostile graphs: whatever a graph holds (any schema, any link the graph
// allows, NaN and huge values, identifiers and strings of arbitrary bytes,
// socket types that no schema uses), the compiler writes a text that the
// run-time compiler accepts and that carries no scene text.

#include <cstdio>
#include <cstdlib>
#include <random>

#include "material_ir_test_util.h"
#include "random_graph.h"

#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
}

TEST(MaterialIR_Random, EveryGraphCompilesAndCarriesNoSceneText) {
    constexpr int GRAPHS = 128;  // one library: a compiler run costs far more than a function in it
    // LMK_MIR_SEED picks another set of graphs (a longer hunt by hand).
    const char* seed = std::getenv("LMK_MIR_SEED");
    std::mt19937 rng(seed != nullptr ? (uint32_t)std::strtoul(seed, nullptr, 10) : 20261214u);
    std::string source(renderer::material_library_text());
    testing::internal::CaptureStderr();  // unhandled nodes and closures warn
    for (int i = 0; i < GRAPHS; ++i) {
        const std::vector<uint8_t> bytes = random_bytes(rng, 256 + rng() % 1024);
        nodes::Node_Graph g = mir_random::random_graph(bytes);
        const std::pmr::string text = material_ir::emit_msl_material(&g, i, nullptr, nullptr, {});
        EXPECT_TRUE(mir_random::text_is_clean(text)) << "graph " << i << ":\n" << text;
        EXPECT_EQ(text, material_ir::emit_msl_material(&g, i, nullptr, nullptr, {})) << "graph " << i;
        source += text;
    }
    testing::internal::GetCapturedStderr();

    if (const char* dump = std::getenv("LMK_MIR_DUMP")) {
        FILE* f = std::fopen(dump, "wb");
        if (f != nullptr) {
            std::fwrite(source.data(), 1, source.size(), f);
            std::fclose(f);
        }
    }
    rhi::Device device;
    ASSERT_TRUE(rhi::create_device(&device));
    rhi::Shader_Library library;
    testing::internal::CaptureStdout();
    const rhi::Shader_Error e = rhi::create_shader_library(&device, source, &library);
    const std::string message = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e, rhi::Shader_Error::None) << message.substr(0, 4000);
    for (int i = 0; i < GRAPHS && e == rhi::Shader_Error::None; ++i) {
        EXPECT_NE(rhi::library_object_symbol(library.library, common::format("evaluate_material_%d", i)), nullptr);
    }
    rhi::destroy_shader_library(&library);
    rhi::destroy_shader_compiler(&device);
    rhi::destroy_device(&device);
}

}  // namespace
