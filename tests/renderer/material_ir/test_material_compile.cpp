// Compiled material functions at work: a corpus of graphs (every value node
// with every output read, the registry keys that have no schema, every
// closure, preset graphs and the bundled sample scene) is emitted into one
// library, compiled with the run-time compiler after the material library,
// and every function is called at a fixed hit point. The payloads are checked
// against values the same library computes on the host.

#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "material_ir_test_util.h"
#include "material_run.h"

#include "ir_scene/lmk_to_gpu.h"
#include "logging/logger.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

namespace {

using namespace mir_test;
using nodes::Node_Graph;
using nodes::Node_Handle;
using nodes::Socket_Type;

// Builds graphs, turns each into a shader function and compares what the function writes with
// host-computed expectations. The build_ functions fill a Corpus, and SetUpTestSuite then emits
// its materials in order, extracts their uniform blocks, compiles the joined source once and looks
// up one function per material. A material's position in the corpus is the number in its
// function's name, so the list must not change between emission and lookup. The tests share that
// corpus, device and library, and call functions by material name through run, which hands over a
// Hit and returns the filled Payload.
struct Material {
    std::string name;
    // Held by pointer so that a graph keeps its address when the vector of materials grows;
    // references returned by add_graph stay valid across later additions.
    std::unique_ptr<Node_Graph> graph;
    // Values extracted from the graph's sockets. run passes its address to the function unless the
    // hit brings a block of its own.
    Material_Uniforms block{};
    // Points into the compiled library, so it is null before compilation and must not be called
    // after the library is destroyed.
    void* function = nullptr;
};

// Every material of the corpus, emitted into one library.
struct Corpus {
    std::vector<Material> materials;
    std::map<std::string, size_t> by_name;

    // Adds an empty graph for the caller to fill. Names should be unique: a repeated name would
    // redirect the lookup to the newer material while the older one is still emitted and run under
    // the same name.
    Node_Graph& add_graph(const std::string& name) {
        Material m;
        m.name = name;
        m.graph = std::make_unique<Node_Graph>(nodes::graph_create(nullptr));
        // Taken before the push, when the size equals the index the new material is about to get.
        by_name[name] = materials.size();
        materials.push_back(std::move(m));
        return *materials.back().graph;
    }
    // Uses at for both steps, so a mistyped name throws; the map's own operator[] would insert
    // index 0 and quietly return the first material.
    Material& operator[](const std::string& name) { return materials.at(by_name.at(name)); }
};

// surface_output <- diffuse; returns the diffuse node.
Node_Handle diffuse_material(Node_Graph& g) {
    const Node_Handle out = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle d = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    link(g, d, "bsdf", out, "surface");
    return d;
}

// A closure node fed into the output.
Node_Handle closure_material(Node_Graph& g, const nodes::Node_Schema& schema) {
    // The output is created first and the closure second, which gives the closure handle 1.
    // BlockEditsChangeThePayloadWithoutRecompiling relies on that number.
    const Node_Handle out = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle n = add(g, schema);
    // Linked by position because closure outputs differ in name: the diffuse node calls its output
    // "bsdf", the coat node "closure".
    nodes::link_create(&g, n, g.nodes[n].outputs[0], out, in(g, out, "surface"));
    return n;
}

// Tells whether a node's outputs can feed a colour input. Closures and terminals are ruled out by
// their nature, reroutes and the group nodes by their type id, since they have no computation of
// their own to test.
bool is_value_schema(const nodes::Node_Schema& s) {
    using N = nodes::Node_Nature;
    return s.nature != N::Closure_Leaf && s.nature != N::Closure_Mix && s.nature != N::Terminal &&
           s.type_id != nodes::REROUTE_TYPE_ID && s.type_id != nodes::GROUP_INSTANCE_TYPE_ID &&
           s.type_id != nodes::GROUP_INPUT_TYPE_ID && s.type_id != nodes::GROUP_OUTPUT_TYPE_ID;
}

void build_value_nodes(Corpus& c) {
    // Each output of each value node feeds a diffuse colour.
    for (const nodes::Node_Schema* s : nodes::STANDARD_SCHEMAS) {
        if (!is_value_schema(*s)) continue;
        // The loop has no bound of its own. A throwaway graph holds one instance of the node, and
        // its output count ends the loop, so a schema with three outputs gives three materials and
        // one with none gives none.
        for (size_t k = 0;; ++k) {
            Node_Graph probe = nodes::graph_create(nullptr);
            const Node_Handle p = add(probe, *s);
            if (k >= probe.nodes[p].outputs.size()) break;
            const std::string output(nodes::socket_get(&probe, probe.nodes[p].outputs[k]).identifier);
            // The name joins namespace, node and output, as in "core:constant_color/color", which
            // a later test looks up by that text.
            Node_Graph& g = c.add_graph(common::format("%s:%s/%s", s->namespace_, s->name, output));
            const Node_Handle d = diffuse_material(g);
            const Node_Handle n = add(g, *s);
            // Index k means the same output here as in the probe, because both nodes were added
            // from the same schema.
            nodes::link_create(&g, n, g.nodes[n].outputs[k], d, in(g, d, "color"));
        }
    }
    // The registry keys whose node types no schema describes.
    struct Keyed {
        const char* ns;
        const char* name;
        const char* a;
        const char* b;
        const char* output;
    };
    const Keyed keyed[] = {
        {"mtlx", "ND_add_float", "in1", "in2", "out"},       {"blender", "math_add", "value1", "value2", "value"},
        {"mtlx", "ND_multiply_float", "in1", "in2", "out"}, {"blender", "math_mul", "value1", "value2", "value"},
    };
    for (const Keyed& k : keyed) {
        Node_Graph& g = c.add_graph(common::format("%s:%s", k.ns, k.name));
        const Node_Handle d = diffuse_material(g);
        // A node created from a bare type id gets its sockets by hand below, and their names have
        // to be the ones in the table.
        const Node_Handle n = nodes::node_create(&g, nodes::node_type_id(k.ns, k.name));
        // With 0.25 and 0.5 a sum gives 0.75 and a product 0.125, so the two operations cannot be
        // mistaken for each other.
        nodes::node_add_input(&g, n, Socket_Type::Float, k.a, nodes::socket_value_float(0.25f));
        nodes::node_add_input(&g, n, Socket_Type::Float, k.b, nodes::socket_value_float(0.5f));
        const nodes::Socket_Handle o = nodes::node_add_output(&g, n, Socket_Type::Float, k.output, {});
        nodes::link_create(&g, n, o, d, in(g, d, "color"));
    }
    for (const char* name : {"ND_image_color3", "ND_image_float"}) {
        Node_Graph& g = c.add_graph(common::format("mtlx:%s", name));
        const Node_Handle d = diffuse_material(g);
        const Node_Handle n = nodes::node_create(&g, nodes::node_type_id("mtlx", name));
        nodes::node_add_input(&g, n, Socket_Type::Vector2, "texcoord", {});
        nodes::node_add_input(&g, n, Socket_Type::Int, "texture_index", nodes::socket_value_int(0));
        // Both image nodes get a colour output here, the float one included.
        const nodes::Socket_Handle o = nodes::node_add_output(&g, n, Socket_Type::Color_RGB, "out", {});
        nodes::link_create(&g, n, o, d, in(g, d, "color"));
    }
}

// Value nodes with values whose result the host can tell.
void build_known_values(Corpus& c) {
    {
        Node_Graph& g = c.add_graph("known:math");
        // 0.5 * 0.8 = 0.4, and the single float linked into a colour is expected in all three
        // channels.
        const Node_Handle m = math(g, 2, 0.5f, 0.8f);  // multiply
        link(g, m, "value", diffuse_material(g), "color");
    }
    {
        Node_Graph& g = c.add_graph("known:multiply_color3");
        const Node_Handle n = add(g, nodes::MTLX_MULTIPLY_COLOR3_SCHEMA);
        // The channels differ, so swapped or repeated channels would show; halved they give 0.1,
        // 0.2 and 0.3.
        value(g, n, "in1") = nodes::socket_value_floats(0.2f, 0.4f, 0.6f);
        value(g, n, "in2") = nodes::socket_value_floats(0.5f, 0.5f, 0.5f);
        link(g, n, "out", diffuse_material(g), "color");
    }
    {
        Node_Graph& g = c.add_graph("known:texture");
        // The texture index stays at the schema's default, and the test expects a real texture
        // read from it.
        const Node_Handle n = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
        link(g, n, "color", diffuse_material(g), "color");
    }
    {
        Node_Graph& g = c.add_graph("known:no_texture");
        const Node_Handle n = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
        // An index of -1 stands for no texture.
        value(g, n, "texture_index") = nodes::socket_value_int(-1);
        link(g, n, "color", diffuse_material(g), "color");
    }
    // Images that give a fallback of their own: no texture, and a texture.
    for (const char* name : {"known:no_texture_fallback", "known:texture_fallback"}) {
        Node_Graph& g = c.add_graph(name);
        const Node_Handle n = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
        if (std::string_view(name) == "known:no_texture_fallback")
            value(g, n, "texture_index") = nodes::socket_value_int(-1);
        // Chosen away from the diffuse input's own 0.8 grey, so the result shows which of the two
        // values was used.
        const float fallback[3] = {0.1f, 0.2f, 0.3f};
        nodes::image_texture_set_fallback(&g, n, fallback, nullptr);
        link(g, n, "color", diffuse_material(g), "color");
    }
    {
        Node_Graph& g = c.add_graph("known:random");
        const Node_Handle n = add(g, nodes::BLENDER_OBJECT_INFO_SCHEMA);
        link(g, n, "random", diffuse_material(g), "color");
    }
    // These outputs depend on the hit: the tangent is read at the default hit, back-facing at a
    // front and at a back hit.
    for (const char* output : {"backfacing", "tangent"}) {
        Node_Graph& g = c.add_graph(common::format("known:%s", output));
        const Node_Handle n = add(g, nodes::BLENDER_GEOMETRY_SCHEMA);
        link(g, n, output, diffuse_material(g), "color");
    }
}

void build_closures(Corpus& c) {
    // One closure under the output with some inputs set.
    struct Setting {
        const char* id;
        nodes::Socket_Value value;
    };
    struct Leaf {
        const char* name;
        const nodes::Node_Schema& schema;
        std::vector<Setting> settings;
    };
    using nodes::socket_value_float;
    using nodes::socket_value_floats;
    // Inputs not listed keep their schema defaults, and ClosuresFillTheirLobes expects some of
    // those, such as roughness 0.2 for closure:ggx. A changed default therefore shows up in that
    // table.
    const Leaf leaves[] = {
        {"closure:diffuse", nodes::CORE_CLOSURE_DIFFUSE_SCHEMA,
         {{"color", socket_value_floats(0.2f, 0.5f, 0.8f)}, {"roughness", socket_value_float(0.3f)}}},
        {"closure:ggx", nodes::CORE_CLOSURE_MICROFACET_GGX_SCHEMA, {{"ior", socket_value_float(1.7f)}}},
        {"closure:conductor", nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA, {{"f82_tint", socket_value_floats(0.9f, 0.8f, 0.7f)}}},
        {"closure:dielectric", nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA,
         {{"ior", socket_value_float(1.33f)},
          {"roughness", socket_value_float(0.1f)},
          {"dispersion_scale", socket_value_float(0.5f)}}},
        {"closure:coat", nodes::CORE_CLOSURE_COAT_SCHEMA, {{"weight", socket_value_float(0.6f)}}},
        {"closure:fuzz", nodes::CORE_CLOSURE_FUZZ_SCHEMA, {{"weight", socket_value_float(0.7f)}}},
        {"closure:thin_film", nodes::CORE_CLOSURE_THIN_FILM_SCHEMA,
         {{"thickness", socket_value_float(400.0f)}, {"ior", socket_value_float(1.3f)}}},
        {"closure:emission", nodes::CORE_CLOSURE_EMISSION_SCHEMA,
         {{"color", socket_value_floats(1.0f, 0.5f, 0.25f)}, {"luminance", socket_value_float(2.0f)}}},
        {"pbr:seven", nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA,
         {{"fuzz_weight", socket_value_float(0.5f)},
          {"coat_weight", socket_value_float(0.5f)},
          {"thin_film_weight", socket_value_float(0.5f)},
          {"base_metalness", socket_value_float(0.5f)},
          {"transmission_weight", socket_value_float(0.5f)}}},
        {"pbr:opacity", nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA, {{"geometry_opacity", socket_value_float(0.5f)}}},
    };
    for (const Leaf& leaf : leaves) {
        Node_Graph& g = c.add_graph(leaf.name);
        const Node_Handle n = closure_material(g, leaf.schema);
        for (const Setting& set : leaf.settings) value(g, n, set.id) = set.value;
    }
    {
        Node_Graph& g = c.add_graph("closure:mix");
        const Node_Handle n = closure_material(g, nodes::CORE_CLOSURE_MIX_SCHEMA);
        // The factor is the share of closure_b, so b gets 0.25 and a gets 0.75. An uneven factor
        // makes swapped inputs visible.
        value(g, n, "factor") = nodes::socket_value_float(0.25f);
        const Node_Handle a = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        const Node_Handle b = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        link(g, a, "bsdf", n, "closure_a");
        link(g, b, "bsdf", n, "closure_b");
    }
    {
        Node_Graph& g = c.add_graph("closure:add");
        const Node_Handle n = closure_material(g, nodes::CORE_CLOSURE_ADD_SCHEMA);
        const Node_Handle a = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        // A different closure from a, so the order of the two lobes can be read from their types.
        const Node_Handle b = add(g, nodes::CORE_CLOSURE_COAT_SCHEMA);
        link(g, a, "bsdf", n, "closure_a");
        link(g, b, "closure", n, "closure_b");
    }
}

void build_presets(Corpus& c) {
    nodes::Pbr_Surface_Preset plain;
    plain.roughness = 0.25f;
    // Assigns into the graph that the corpus already owns; the empty graph made by add_graph is
    // replaced in place.
    c.add_graph("preset:plain") = nodes::build_pbr_surface_preset_graph(plain, nullptr);
    nodes::Pbr_Surface_Preset textured;
    textured.base_color_texture = 0;
    textured.metallic_roughness_texture = 0;
    textured.normal_texture = 0;
    textured.emission_texture = 0;
    textured.emission_luminance = 1.5f;
    textured.opacity = 0.5f;
    // Without some transmission there would be no transmission lobe to carry the thin-walled flag
    // that the test looks for.
    textured.transmission_weight = 0.25f;
    textured.thin_walled = true;
    c.add_graph("preset:textured") = nodes::build_pbr_surface_preset_graph(textured, nullptr);
    nodes::Pbr_Surface_Preset separate;
    // Roughness and metalness come from two separate inputs here, unlike the combined texture of
    // the preset above.
    separate.roughness_texture = 0;
    separate.metalness_texture = 0;
    c.add_graph("preset:separate_textures") = nodes::build_pbr_surface_preset_graph(separate, nullptr);
}

void build_sample_scene(Corpus& c) {
    logging::Log_Config quiet;
    // Silences the log while the scene loads. The default configuration is put back right after
    // the load and ahead of the assertions, so a failed load cannot leave logging off.
    quiet.categories = 0;
    logging::set_config_for_tests(quiet);
    ir_scene::Lmk_Load_Result r = ir_scene::load_and_convert_lmk_file(
        std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", std::pmr::get_default_resource());
    logging::set_config_for_tests(logging::Log_Config{});
    // A failed assertion leaves just this function. The suite's setup goes on and compiles the
    // corpus without the scene's materials.
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.scene.materials.size(), 5u);
    for (gpu_scene::Material& m : r.scene.materials) {
        // The graph is moved out of the load result, which is local and dies at the end of this
        // function.
        c.add_graph("scene:" + std::string(m.name)) = std::move(m.graph);
    }
}

class MaterialIR_Compiled : public ::testing::Test {
protected:
    // Static because compiling the library is the slow part and is done once for the suite. Tests
    // must leave this shared state as they found it.
    static inline Corpus* corpus = nullptr;
    static inline rhi::Device* device = nullptr;
    static inline rhi::Shader_Library library;
    static inline std::string compile_error;

    static void SetUpTestSuite() {
        // The builders have to finish before anything below runs, since the attribute registry and
        // the function numbers both depend on the complete list.
        corpus = new Corpus;
        build_value_nodes(*corpus);
        build_known_values(*corpus);
        build_closures(*corpus);
        build_presets(*corpus);
        build_sample_scene(*corpus);
        // The scene's attribute registry, filled from every material as scene
        // adoption fills it, so the attribute readers write their mesh reads.
        material_ir::Scene_Attribute_Registry attributes = material_ir::scene_attribute_registry_create(nullptr);
        // A pass of its own before emission, so that the first material is already written against
        // the complete registry.
        for (Material& m : corpus->materials) material_ir::collect_requested_attributes(m.graph.get(), &attributes);
        std::string source(renderer::material_library_text());
        for (size_t i = 0; i < corpus->materials.size(); ++i) {
            Material& m = corpus->materials[i];
            // The index passed here becomes the number in evaluate_material_<i>, the name looked
            // up after compilation.
            source += material_ir::emit_msl_material(m.graph.get(), (int32_t)i, nullptr, &attributes, {});
            material_ir::material_uniforms_extract(m.graph.get(), &m.block);
        }
        // Without these checks the attribute readers could be emitted without any mesh read and
        // the later tests would still run.
        EXPECT_NE(source.find("sample_mesh_attribute_float4(ctx, "), std::string::npos);
        EXPECT_NE(source.find("sample_mesh_attribute_float(ctx, "), std::string::npos) << "pointiness";
        // Emission was the registry's last reader, as the source text is complete by now.
        material_ir::scene_attribute_registry_destroy(&attributes);
        device = new rhi::Device;
        if (!rhi::create_device(device)) {
            compile_error = "no device";
            // The library stays null on this path, so SetUp fails each test with the message
            // stored above.
            return;
        }
        // Messages printed to standard output during compilation are captured, so that SetUp can
        // show them as the reason for a failure.
        testing::internal::CaptureStdout();
        const rhi::Shader_Error e = rhi::create_shader_library(device, source, &library);
        compile_error = testing::internal::GetCapturedStdout();
        // The function pointers stay null when compilation fails.
        if (e != rhi::Shader_Error::None) return;
        for (size_t i = 0; i < corpus->materials.size(); ++i) {
            corpus->materials[i].function =
                rhi::library_object_symbol(library.library, common::format("evaluate_material_%u", i));
        }
    }
    static void TearDownTestSuite() {
        // The library goes first, then the shader compiler, and the device last, because the first
        // two were made through the device.
        rhi::destroy_shader_library(&library);
        // The null check covers a setup that ended before the device was allocated.
        if (device != nullptr) {
            rhi::destroy_shader_compiler(device);
            rhi::destroy_device(device);
        }
        delete device;
        delete corpus;
        device = nullptr;
        corpus = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test calls into a library that
    // was not built.
    void SetUp() override { ASSERT_NE(library.library, nullptr) << compile_error; }

    // Runs one material and returns its payload. The hit is a copy, so filling in the block does
    // not change the caller's. A null block always means the material's own here; running with no
    // block at all has to go through mir_run::run directly.
    static mir_run::Payload run(const std::string& name, mir_run::Hit hit = {}) {
        Material& m = (*corpus)[name];
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty payload is returned.
        EXPECT_NE(m.function, nullptr) << name;
        if (m.function == nullptr) return {};
        if (hit.uniforms == nullptr) hit.uniforms = &m.block;
        return mir_run::run(m.function, hit);
    }
};

// Compares a lobe's four spectral lanes with an RGB colour. The host's uplift turns the three
// channels into four lanes, and the weight is applied afterwards, as it scales the spectrum and
// not the RGB input.
void expect_spectral(const mir_run::Lobe& lobe, const float rgb[3], float weight, const std::string& what) {
    float s[4];
    mir_run::uplift(rgb, s);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(lobe.spectral_weight[i], s[i] * weight, 1e-5f) << what << " lane " << i;
}

bool finite(const mir_run::Payload& p) {
    bool ok = std::isfinite(p.opacity);
    // Stops at four lobes whatever the payload claims, since the count may itself be wrong when
    // this is called.
    for (uint32_t i = 0; i < p.lobe_count && i < 4; ++i)
        for (float v : p.lobes[i].spectral_weight) ok = ok && std::isfinite(v);
    return ok;
}

// Expects no particular colours, just a payload that can be used: one to four lobes, finite
// weights and known types. Even a pure emitter passes the lower bound, through its default lobe.
TEST_F(MaterialIR_Compiled, EveryFunctionRunsAndFillsAValidPayload) {
    for (const Material& m : corpus->materials) {
        const mir_run::Payload p = run(m.name);
        EXPECT_GE(p.lobe_count, 1u) << m.name;
        EXPECT_LE(p.lobe_count, 4u) << m.name;
        EXPECT_TRUE(finite(p)) << m.name;
        // The count is bounded again because the checks above do not stop the test. Types run from
        // 0, diffuse, to 6, thin film.
        for (uint32_t i = 0; i < p.lobe_count && i < 4; ++i) EXPECT_LE(p.lobes[i].type, 6u) << m.name;
    }
}

TEST_F(MaterialIR_Compiled, ValueNodesComputeWhatTheLibraryComputes) {
    struct Case {
        const char* name;
        float rgb[3];
    };
    // The diffuse closure's default colour, which shows through where the linked node gives no
    // value.
    const float grey = 0.8f;
    const Case cases[] = {
        {"known:math", {0.4f, 0.4f, 0.4f}},
        {"known:multiply_color3", {0.1f, 0.2f, 0.3f}},
        {"known:tangent", {1.0f, 0.0f, 0.0f}},
        // An image without a fallback leaves the input it feeds at its own
        // value; one with a fallback gives that.
        {"known:no_texture", {grey, grey, grey}},
        {"known:no_texture_fallback", {0.1f, 0.2f, 0.3f}},
        {"mtlx:ND_add_float", {0.75f, 0.75f, 0.75f}},
        {"blender:math_mul", {0.125f, 0.125f, 0.125f}},
        {"core:constant_color/color", {grey, grey, grey}},
    };
    for (const Case& k : cases) {
        const mir_run::Payload p = run(k.name);
        ASSERT_EQ(p.lobe_count, 1u) << k.name;
        expect_spectral(p.lobes[0], k.rgb, 1.0f, k.name);
    }
    // The texture read at the hit's uv; where no image is bound, the input's
    // own value, or the image's fallback when it gives one.
    float t[4];
    // The host has to sample at the uv that the default hit carries, because the runs below do not
    // set one.
    const float uv[2] = {0.3f, 0.6f};
    mir_run::texture_sample(uv, t);
    expect_spectral(run("known:texture").lobes[0], t, 1.0f, "texture");
    expect_spectral(run("known:texture_fallback").lobes[0], t, 1.0f, "texture with a fallback");
    mir_run::Hit bare;
    // Takes the textures away from the hit while the graph still asks for one, which is a
    // different case from the index of -1 above.
    bare.textures = false;
    const float white[3] = {1, 1, 1}, own[3] = {grey, grey, grey}, fallback[3] = {0.1f, 0.2f, 0.3f};
    expect_spectral(run("known:texture", bare).lobes[0], own, 1.0f, "no table");
    expect_spectral(run("known:texture_fallback", bare).lobes[0], fallback, 1.0f, "no table, a fallback");

    mir_run::Hit instance;
    // A chosen instance id, so the host can compute the same random number from it.
    instance.instance_id = 4;
    const float r = mir_run::object_random(4);
    const float random_rgb[3] = {r, r, r};
    expect_spectral(run("known:random", instance).lobes[0], random_rgb, 1.0f, "random");

    mir_run::Hit back;
    // The flag reads as 1 on a back face and 0 on a front face, so the colour turns white or
    // black.
    back.back_facing = true;
    expect_spectral(run("known:backfacing", back).lobes[0], white, 1.0f, "back-facing");
    const float black[3] = {0, 0, 0};
    expect_spectral(run("known:backfacing").lobes[0], black, 1.0f, "front-facing");
}

TEST_F(MaterialIR_Compiled, ClosuresFillTheirLobes) {
    struct Case {
        const char* name;
        uint32_t type;
        float rgb[3];
        float weight;
        float roughness;
        float ior;
        float extra[4];
        uint32_t flags;
    };
    // The rows mix the settings from build_closures with schema defaults. For closure:thin_film,
    // 400 and 1.3 were set there, while 0.05 and 1.5 were not.
    const Case cases[] = {
        {"closure:diffuse", 0, {0.2f, 0.5f, 0.8f}, 1.0f, 0.3f, 1.0f, {0, 0, 0, 0}, 0},
        {"closure:ggx", 1, {1, 1, 1}, 1.0f, 0.2f, 1.7f, {0, 0, 0, 0}, 0},
        {"closure:conductor", 3, {1.0f, 0.8f, 0.5f}, 1.0f, 0.1f, 0.0f, {0.9f, 0.8f, 0.7f, 0}, 0},
        {"closure:dielectric", 2, {1, 1, 1}, 1.0f, 0.1f, 1.33f, {0.5f, 20.0f, 0, 0}, 1},
        {"closure:coat", 4, {1, 1, 1}, 0.6f, 0.0f, 1.5f, {1.0f, 0, 0, 0}, 0},
        {"closure:fuzz", 5, {1, 1, 1}, 0.7f, 0.5f, 1.0f, {0, 0, 0, 0}, 0},
        {"closure:thin_film", 6, {1, 1, 1}, 1.0f, 0.05f, 1.3f, {400.0f, 1.3f, 1.5f, 0}, 0},
    };
    for (const Case& k : cases) {
        const mir_run::Payload p = run(k.name);
        ASSERT_EQ(p.lobe_count, 1u) << k.name;
        const mir_run::Lobe& l = p.lobes[0];
        EXPECT_EQ(l.type, k.type) << k.name;
        expect_spectral(l, k.rgb, k.weight, k.name);
        // For a single closure, the weight used for sampling equals the weight that scales the
        // spectrum.
        EXPECT_NEAR(l.sample_weight, k.weight, 1e-6f) << k.name;
        EXPECT_NEAR(l.roughness[0], k.roughness, 1e-6f) << k.name;
        // Both roughness values must agree, as none of these closures asks for anisotropy.
        EXPECT_NEAR(l.roughness[1], k.roughness, 1e-6f) << k.name;
        EXPECT_NEAR(l.ior, k.ior, 1e-6f) << k.name;
        // The conductor's F82 tint is read per wavelength, as its F0 is.
        float extra[4] = {k.extra[0], k.extra[1], k.extra[2], k.extra[3]};
        // The uplift reads three values and writes four lanes, so the fourth value in the
        // conductor's row is replaced before the comparison.
        if (k.type == 3) mir_run::uplift(k.extra, extra);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(l.extra_data[i], extra[i], 1e-5f) << k.name << " extra " << i;
        EXPECT_EQ(l.flags, k.flags) << k.name;
        EXPECT_FLOAT_EQ(l.normal[2], 1.0f) << k.name;
        EXPECT_EQ(p.opacity, 1.0f) << k.name;
    }
    // Emission alone: the grey default lobe and the emitted spectrum.
    const mir_run::Payload e = run("closure:emission");
    ASSERT_EQ(e.lobe_count, 1u);
    const float grey[3] = {0.8f, 0.8f, 0.8f};
    expect_spectral(e.lobes[0], grey, 1.0f, "default lobe");
    float s[4];
    const float rgb[3] = {1.0f, 0.5f, 0.25f};
    mir_run::uplift(rgb, s);
    // The luminance of 2 scales the spectrum after the uplift, just as a lobe's weight does.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(e.emission[i], 2.0f * s[i], 1e-5f);

    const mir_run::Payload mix = run("closure:mix");
    ASSERT_EQ(mix.lobe_count, 2u);
    // The mix factor is 0.25: closure_a keeps 1 - 0.25 = 0.75 and closure_b gets 0.25.
    EXPECT_NEAR(mix.lobes[0].sample_weight, 0.75f, 1e-6f);
    EXPECT_NEAR(mix.lobes[1].sample_weight, 0.25f, 1e-6f);
    const mir_run::Payload sum = run("closure:add");
    ASSERT_EQ(sum.lobe_count, 2u);
    EXPECT_EQ(sum.lobes[0].type, 0u);
    EXPECT_EQ(sum.lobes[1].type, 4u);
}

TEST_F(MaterialIR_Compiled, LayeredSurfaceWeightsAndTheFourSlots) {
    // Defaults with roughness 0.25: specular then diffuse, each of weight 1.
    const mir_run::Payload plain = run("preset:plain");
    ASSERT_EQ(plain.lobe_count, 2u);
    EXPECT_EQ(plain.lobes[0].type, 1u);
    EXPECT_EQ(plain.lobes[1].type, 0u);
    EXPECT_NEAR(plain.lobes[0].ior, 1.5f, 1e-6f);
    EXPECT_NEAR(plain.lobes[0].extra_data[0], 1.0f, 1e-6f) << "specular weight";
    EXPECT_NEAR(plain.lobes[0].extra_data[3], 1.0f, 1e-6f) << "marker";
    // The preset's roughness reaches the diffuse lobe as well; 0.25 is the value set in
    // build_presets.
    EXPECT_NEAR(plain.lobes[1].roughness[0], 0.25f, 1e-6f);

    // Seven lobe types: only the first four take the payload's slots.
    const mir_run::Payload seven = run("pbr:seven");
    ASSERT_EQ(seven.lobe_count, 4u);
    // The order is fuzz, coat, thin film, conductor. It decides what survives, because lobes that
    // come after the fourth are dropped.
    EXPECT_EQ(seven.lobes[0].type, 5u);
    EXPECT_EQ(seven.lobes[1].type, 4u);
    EXPECT_EQ(seven.lobes[2].type, 6u);
    EXPECT_EQ(seven.lobes[3].type, 3u);
    EXPECT_NEAR(seven.lobes[3].sample_weight, 0.5f, 1e-6f) << "metal: metalness 0.5 x base weight 1";

    const mir_run::Payload textured = run("preset:textured");
    EXPECT_NEAR(textured.opacity, 0.5f, 1e-6f);
    std::string lobes;
    bool thin_walled = false;
    for (uint32_t i = 0; i < textured.lobe_count; ++i) {
        // Collects type and flags of each lobe so that a failure shows what was there, for example
        // "2/3 " for a transmission lobe with both low flag bits set.
        lobes += common::format("%u/%u ", textured.lobes[i].type, textured.lobes[i].flags);
        // Bit 2 marks thin walls and is separate from bit 1, which the plain dielectric closure
        // carries too.
        thin_walled |= textured.lobes[i].type == 2u && (textured.lobes[i].flags & 2u) != 0;
    }
    EXPECT_TRUE(thin_walled) << lobes;
}

TEST_F(MaterialIR_Compiled, ShadowQueriesReturnBeforeEmissionAndLobes) {
    mir_run::Hit shadow;
    shadow.shadow_query = true;
    const mir_run::Payload opaque = run("closure:diffuse", shadow);
    EXPECT_EQ(opaque.opacity, 1.0f);
    // The marker value shows that the function never wrote the count. An opaque material can
    // answer a shadow query with opacity 1 and nothing else.
    EXPECT_EQ(opaque.lobe_count, mir_run::UNTOUCHED) << "returned at the top";
    const mir_run::Payload cutout = run("pbr:opacity", shadow);
    EXPECT_NEAR(cutout.opacity, 0.5f, 1e-6f);
    // This material has to evaluate its opacity first, so it gets further than the opaque one: it
    // writes a lobe count of 0 and then returns before emission.
    EXPECT_EQ(cutout.lobe_count, 0u);
    EXPECT_EQ(cutout.emission[0], mir_run::UNTOUCHED_F) << "emission not evaluated";
    // The same material gives the same opacity in an ordinary query, so shadows and camera hits
    // agree.
    EXPECT_EQ(run("pbr:opacity").opacity, 0.5f);
}

TEST_F(MaterialIR_Compiled, BlockEditsChangeThePayloadWithoutRecompiling) {
    Material& m = (*corpus)["closure:diffuse"];
    // Edits a copy, since the corpus and its blocks are shared with the other tests.
    Material_Uniforms edited = m.block;
    // The closure is the second node that closure_material adds, which makes its handle 1.
    const Node_Handle d = 1;
    // A slot is an index into one of the block's two arrays: the colour's slot goes with vectors,
    // the roughness slot with scalars.
    const material_ir::Uniform_Slot colour = material_ir::material_uniform_find_socket_slot(m.graph.get(), in(*m.graph, d, "color"));
    const material_ir::Uniform_Slot rough = material_ir::material_uniform_find_socket_slot(m.graph.get(), in(*m.graph, d, "roughness"));
    ASSERT_TRUE(colour.found && rough.found);
    edited.vectors[colour.slot] = packed_float4(0.9f, 0.1f, 0.4f, 1.0f);
    edited.scalars[rough.slot] = 0.75f;
    mir_run::Hit hit;
    // A block set here is kept by run, which fills in the material's own block just when the hit
    // has none.
    hit.uniforms = &edited;
    const mir_run::Payload p = run("closure:diffuse", hit);
    const float rgb[3] = {0.9f, 0.1f, 0.4f};
    expect_spectral(p.lobes[0], rgb, 1.0f, "edited colour");
    EXPECT_NEAR(p.lobes[0].roughness[0], 0.75f, 1e-6f);
}

TEST_F(MaterialIR_Compiled, WithoutABlockTheLiteralsStandIn) {
    // Stored values are written with three decimals; the block holds them exactly.
    for (const Material& m : corpus->materials) {
        const mir_run::Payload with = run(m.name);
        mir_run::Hit none;
        none.uniforms = nullptr;
        // Calls the function directly, because run would replace the null block with the
        // material's own.
        const mir_run::Payload without = mir_run::run(m.function, none);
        // Fatal, because lobes are compared pair by pair below and unequal counts would pair
        // unrelated ones.
        ASSERT_EQ(with.lobe_count, without.lobe_count) << m.name;
        for (uint32_t i = 0; i < with.lobe_count && i < 4; ++i) {
            for (int k = 0; k < 4; ++k) {
                // Rounding to three decimals moves a value by at most 0.0005, which is the
                // tolerance used throughout this test.
                EXPECT_NEAR(with.lobes[i].spectral_weight[k], without.lobes[i].spectral_weight[k], 5e-4f) << m.name;
                EXPECT_NEAR(with.lobes[i].extra_data[k], without.lobes[i].extra_data[k], 5e-4f) << m.name;
            }
            EXPECT_NEAR(with.lobes[i].ior, without.lobes[i].ior, 5e-4f) << m.name;
            EXPECT_NEAR(with.lobes[i].roughness[0], without.lobes[i].roughness[0], 5e-4f) << m.name;
        }
        EXPECT_NEAR(with.opacity, without.opacity, 5e-4f) << m.name;
    }
}

}  // namespace
