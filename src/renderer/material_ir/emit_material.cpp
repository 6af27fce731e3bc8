// Material function assembly: one graph becomes the text of one function
// "evaluate_material_<N>" that the shade kernel calls through the material
// function table. The closure tree is lowered into lobes, reduced to at most
// four where lobes of one type can be merged, and written as one guarded block
// per lobe after the intermediate lines, the opacity and the emission.
//
// Equal graphs give byte-identical text: callers cache compiled functions by
// the hash of the text.

#include <memory_resource>
#include <unordered_map>

#include "common/assert.h"
#include "common/format.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"
#include "renderer/material_ir/resolve.h"

namespace material_ir {

namespace {

// Turns one node graph into the text of a Metal function. emit_msl_material finds the output node,
// follows its surface link back past reroutes, and has collect_lobes_from_node fill lobes,
// emission and intermediate lines that the Emit_Context also points to. merge_lobes then shortens
// the lobe list, a grey diffuse lobe stands in when the list is empty, and the pieces are written
// in a fixed order. Shader expressions are plain strings throughout, so comparing two of them
// compares spelling, not value. The dump functions at the end read a finished text and describe it
// for the log.
constexpr nodes::Node_Type_Id SURFACE_OUTPUT_TYPE_ID = nodes::node_type_id("lumarek", "surface_output");
constexpr nodes::Node_Type_Id MATERIAL_OUTPUT_TYPE_ID = nodes::node_type_id("blender", "material_output");

// The name is pasted after "Lobe_Type::" in the generated text, so each string must be spelled
// like the shader's own enumerator. A value outside the enum falls through to the diffuse name.
const char* _lobe_type_name(Lobe_Type type) {
    switch (type) {
        case Lobe_Type::Diffuse_EON: return "Diffuse_EON";
        case Lobe_Type::Microfacet_Reflection: return "Microfacet_Reflection";
        case Lobe_Type::Microfacet_Transmission: return "Microfacet_Transmission";
        case Lobe_Type::Conductor_F82: return "Conductor_F82";
        case Lobe_Type::Coat: return "Coat";
        case Lobe_Type::Fuzz_LTC: return "Fuzz_LTC";
        case Lobe_Type::Thin_Film: return "Thin_Film";
    }
    return "Diffuse_EON";
}

// The three ways to qualify have equal rank: with two output nodes in a graph, the one stored
// first in graph->nodes wins. INVALID_NODE makes the caller skip the closure walk and end up with
// the default lobe.
nodes::Node_Handle _find_output_node(const nodes::Node_Graph* graph) {
    for (const nodes::Node& n : graph->nodes) {
        if (n.type_id == 0 || n.handle == nodes::INVALID_NODE) continue;
        if (n.type_id == SURFACE_OUTPUT_TYPE_ID || n.type_id == MATERIAL_OUTPUT_TYPE_ID) return n.handle;
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        if (schema != nullptr && schema->nature == nodes::Node_Nature::Terminal) return n.handle;
    }
    return nodes::INVALID_NODE;
}

// An empty weight text counts as full weight, which keeps the sums and the emitted initialiser
// valid expressions.
std::string _weight_or_one(const std::string& w) { return w.empty() ? std::string("1.0f") : w; }

// Lobe j folded into lobe i: weights add, the other texts blend by j's share.
void _merge_into(Lobe_Desc& a, const Lobe_Desc& b) {
    const std::string wa = _weight_or_one(a.weight);
    const std::string wb = _weight_or_one(b.weight);
    const std::string w = common::format("((%s) + (%s))", wa, wb);
    // Share of b in the sum: weights 0.3 and 0.1 give w = 0.4 and t = 0.25, so the merged colour
    // is three quarters a and one quarter b. The floor of 1e-5 keeps the shader from dividing by
    // zero when both weights are 0.
    const std::string t = common::format("clamp((%s) / max(%s, 1e-5f), 0.0f, 1.0f)", wb, w);
    // Identical texts are left alone, which saves a needless mix and keeps the expressions from
    // growing with every merge.
    if (a.color != b.color) a.color = common::format("mix(%s, %s, %s)", a.color, b.color, t);
    if (a.roughness != b.roughness) {
        // These two types keep the x roughness of both lobes side by side, a's in x and b's in y,
        // where the other types get one blended pair.
        if (a.type == Lobe_Type::Microfacet_Reflection || a.type == Lobe_Type::Conductor_F82) {
            a.roughness = common::format("float2((%s).x, (%s).x)", a.roughness, b.roughness);
        } else {
            a.roughness = common::format("mix(%s, %s, %s)", a.roughness, b.roughness, t);
        }
    }
    if (a.normal != b.normal) {
        // "ctx.normal" stands for an unmodified normal here. If just one lobe has its own normal,
        // that one is taken whole instead of being blended toward the plain one; two different
        // custom normals are mixed and normalised again.
        if (a.normal == "ctx.normal") {
            a.normal = b.normal;
        } else if (b.normal != "ctx.normal") {
            a.normal = common::format("normalize(mix(%s, %s, %s))", a.normal, b.normal, t);
        }
    }
    if (a.extra_data_expr != b.extra_data_expr) {
        // Two expressions are blended, but a single one is taken over unchanged, since an empty
        // text cannot be an argument of mix.
        if (!a.extra_data_expr.empty() && !b.extra_data_expr.empty()) {
            a.extra_data_expr = common::format("mix(%s, %s, %s)", a.extra_data_expr, b.extra_data_expr, t);
        } else if (a.extra_data_expr.empty()) {
            a.extra_data_expr = b.extra_data_expr;
        }
    }
    // Assigned last, and to both fields with the same text: _append_lobe_block compares the two
    // and then reuses its weight variable instead of pasting the long sum again.
    a.weight = w;
    a.sample_weight = w;
}

// One merge pass: joins the first pair of equal types, rescanning from the
// start after each merge, until four lobes remain or no pair is left.
void _merge_pass(std::vector<Lobe_Desc>& lobes, bool include_conductors) {
    bool merged = true;
    // Each round either removes one lobe or leaves merged false, so the loop ends. Six lobes of
    // types A B A B C B become A B C B: the A pair joins first, then the first B pair, and at four
    // lobes the remaining B pair is left alone.
    while (lobes.size() > 4 && merged) {
        merged = false;
        for (size_t i = 0; i < lobes.size() && !merged; ++i) {
            // Testing lobe i is enough, because a partner j must have the same type.
            if (!include_conductors && lobes[i].type == Lobe_Type::Conductor_F82) continue;
            for (size_t j = i + 1; j < lobes.size(); ++j) {
                if (lobes[j].type != lobes[i].type) continue;
                _merge_into(lobes[i], lobes[j]);
                // The erase has to follow the merge, which reads lobes[j] by reference. It also
                // shifts later elements, so both loops stop here and the scan starts afresh.
                lobes.erase(lobes.begin() + (std::ptrdiff_t)j);
                merged = true;
                break;
            }
        }
    }
}

// Used when the walk yields no lobe, for example without an output node or with an unlinked
// surface input, so the generated function has at least one lobe block.
Lobe_Desc _default_lobe() {
    Lobe_Desc lobe;
    lobe.type = Lobe_Type::Diffuse_EON;
    lobe.weight = "1.0f";
    lobe.color = "float3(0.8f, 0.8f, 0.8f)";
    lobe.roughness = "float2(0.0f, 0.0f)";
    lobe.ior = 1.0f;
    lobe.sample_weight = "1.0f";
    return lobe;
}

// Writes one lobe as a block that decides at run time whether it takes a payload slot. k numbers
// the block in the text while idx is the slot: if lobe 1 has weight 0, lobe 2 lands in slot 1. The
// lobe_count test is needed because merge_lobes can leave more than four blocks when their types
// differ; then the first four that pass the weight test are kept, so list order matters.
void _append_lobe_block(std::pmr::string& out, const Lobe_Desc& lobe, size_t k) {
    const std::string weight_var = common::format("lobe_%u_weight", (unsigned)k);
    out += common::format("    // Lobe %u\n", (unsigned)k);
    // Declared outside the guard because the guard itself reads it, and the spectral weight below
    // uses it again.
    out += common::format("    float %s = (%s);\n", weight_var, _weight_or_one(lobe.weight));
    out += common::format("    if (%s > 0.001f && payload.lobe_count < 4) {\n", weight_var);
    out += "        uint idx = payload.lobe_count++;\n";
    out += common::format("        payload.lobes[idx].type = Lobe_Type::%s;\n", _lobe_type_name(lobe.type));
    out += common::format(
        "        payload.lobes[idx].spectral_weight = uplift_rgb_to_spectrum(%s, ctx.wavelengths) * (%s);\n",
        lobe.color, weight_var);
    if (lobe.normal.empty() || lobe.normal == "ctx.normal") {
        out += "        payload.lobes[idx].normal = ctx.normal;\n";
    } else {
        // Normalised here because a normal expression from the graph need not have unit length.
        out += common::format("        payload.lobes[idx].normal = normalize(%s);\n", lobe.normal);
    }
    out += common::format("        payload.lobes[idx].roughness = %s;\n", lobe.roughness);
    // An expression can take any value at run time, so it is clamped to 1.01..3.0. The stored
    // number is written as it is, which lets the default lobe keep its ior of 1.0.
    if (!lobe.ior_expr.empty()) {
        out += common::format("        payload.lobes[idx].ior = clamp(%s, 1.01f, 3.0f);\n", lobe.ior_expr);
    } else {
        out += common::format("        payload.lobes[idx].ior = %s;\n", f32_literal(lobe.ior));
    }
    // Equal texts, including two empty ones, share the variable computed above.
    out += common::format("        payload.lobes[idx].sample_weight = (%s);\n",
                          lobe.sample_weight == lobe.weight ? weight_var : lobe.sample_weight);
    // Without an expression the four stored numbers become a literal float4.
    std::string extra = lobe.extra_data_expr;
    if (extra.empty()) {
        extra = common::format("float4(%s, %s, %s, %s)", f32_literal(lobe.extra_data[0]),
                               f32_literal(lobe.extra_data[1]), f32_literal(lobe.extra_data[2]),
                               f32_literal(lobe.extra_data[3]));
    }
    // Done after the choice above, so the uplift covers both the expression and the literal form.
    if (lobe.type == Lobe_Type::Conductor_F82) {
        // The conductor's F82 tint is a colour the lobe reads per wavelength,
        // like its F0: it takes the same uplift to the path's four wavelengths.
        extra = common::format("uplift_rgb_to_spectrum((%s).xyz, ctx.wavelengths)", extra);
    }
    out += common::format("        payload.lobes[idx].extra_data = %s;\n", extra);
    if (!lobe.flags_expr.empty()) {
        out += common::format("        payload.lobes[idx].flags = %s;\n", lobe.flags_expr);
    } else {
        out += common::format("        payload.lobes[idx].flags = %d;\n", (int)lobe.flags);
    }
    // The payload belongs to the caller, so the reserved words are set explicitly and carry
    // nothing over from earlier use.
    out += "        payload.lobes[idx].reserved[0] = 0;\n";
    out += "        payload.lobes[idx].reserved[1] = 0;\n";
    out += "    }\n\n";
}

}  // namespace

// Conductors are merged only as a last resort. With types A, B, C and two conductors, the first
// pass finds no pair and the second joins the conductors, giving four. Five or more distinct types
// stay above four; the run-time guard in each block deals with those. A null or short list is left
// untouched.
void merge_lobes(std::vector<Lobe_Desc>* lobes) {
    if (lobes == nullptr || lobes->size() <= 4) return;
    _merge_pass(*lobes, false);
    if (lobes->size() > 4) _merge_pass(*lobes, true);
}

// The closure walk must finish before any text is written, because it decides which lines, opacity
// and emission exist. The allocator serves the returned string only; the working containers use
// the default heap. A null allocator selects the default resource.
std::pmr::string emit_msl_material(const nodes::Node_Graph* graph, int32_t material_index,
                                   std::pmr::memory_resource* allocator, const Scene_Attribute_Registry* attributes,
                                   std::span<const gpu_scene::Mesh> meshes) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();

    const Material_Node_Registry registry = material_node_registry_create_default(nullptr);
    std::vector<Lobe_Desc> lobes;
    Emission_Desc emission;
    std::vector<std::string> lines;
    std::unordered_map<nodes::Socket_Handle, std::string> socket_cache;
    std::unordered_map<nodes::Node_Handle, std::string> node_cache;
    socket_cache.reserve(32);
    node_cache.reserve(16);

    // Holds plain pointers to the locals above, so it is valid only during this call.
    Emit_Context ctx;
    ctx.graph = graph;
    ctx.registry = &registry;
    ctx.attributes = attributes;
    ctx.meshes = meshes;
    ctx.material_index = material_index;
    // Makes emitters write run-time reads and tests for settings such as texture indices instead
    // of fixing their current values in the text.
    ctx.use_uniforms = true;
    ctx.lobes = &lobes;
    ctx.emission = &emission;
    ctx.weight = "1.0f";
    ctx.lines = &lines;
    ctx.socket_cache = &socket_cache;
    ctx.node_cache = &node_cache;

    const nodes::Node_Handle output = _find_output_node(graph);
    // Each failed step below simply leaves lobes and emission empty, so a graph with no usable
    // surface still yields a complete function.
    if (output != nodes::INVALID_NODE) {
        const nodes::Socket_Handle surface = nodes::socket_find_by_identifier(graph, output, false, "surface");
        if (surface != nodes::INVALID_SOCKET) {
            const nodes::Link_Result connected = nodes::socket_get_connected_link(graph, surface);
            if (connected.ok && connected.link.to_socket == surface) {
                // Reroutes are stepped over first, so the walk starts at the node that really
                // feeds the surface.
                const nodes::Link_Result resolved = nodes::graph_resolve_reroute_link(graph, connected.link);
                if (resolved.ok) {
                    collect_lobes_from_node(&ctx, graph, resolved.link.from_node, "1.0f", &lobes, &emission);
                }
            }
        }
    }
    merge_lobes(&lobes);
    if (lobes.empty()) lobes.push_back(_default_lobe());

    std::pmr::string out(allocator);
    out.reserve(4096);
    const char* rule = "// ============================================================================\n";
    out += rule;
    out += common::format("// JIT Generated Material [[visible]] Function: evaluate_material_%d\n", material_index);
    out += rule;
    out += "\n";
    out += common::format("[[visible]] void evaluate_material_%d(\n", material_index);
    out += "    thread const ShadingContext& ctx,\n";
    out += "    thread MaterialPayload& payload,\n";
    out += "    ResourceDescriptorHeap_t ResourceDescriptorHeap\n";
    out += ") {\n";
    // When bit 2 of ctx.flags is set, the function returns once the opacity is written. With no
    // opacity expression the value is known to be 1, so this exit can precede the intermediate
    // lines and skip their cost. Otherwise the exit comes further down, since the opacity may name
    // variables those lines declare.
    if (emission.opacity.empty()) out += "    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }\n";
    if (!lines.empty()) {
        out += "    // --- SSA Intermediate Node Evaluations ---\n";
        // Lines are appended unchanged, so each must bring its own indentation and line break.
        for (const std::string& line : lines) out += line;
        out += "\n";
    }
    // Must precede the lobe blocks, which increment this counter and test it against 4.
    out += "    payload.lobe_count = 0;\n";
    out += "    payload.flags = 0;\n";
    if (!emission.opacity.empty()) {
        out += common::format("    payload.opacity = %s;\n", emission.opacity);
        out += "    if ((ctx.flags & 2u) != 0u) return;\n";
    } else {
        out += "    payload.opacity = 1.0f;\n";
    }
    // An empty strength marks a material without emission; the payload then gets an explicit zero.
    if (!emission.strength.empty()) {
        out += common::format("    payload.emission = uplift_rgb_to_spectrum(%s, ctx.wavelengths) * (%s);\n\n",
                              emission.color, emission.strength);
    } else {
        out += "    payload.emission = float4(0.0f);\n\n";
    }
    for (size_t k = 0; k < lobes.size(); ++k) _append_lobe_block(out, lobes[k], k);
    out += "}\n";
    return out;
}

// ---------------------------------------------------------------------------
// Log text.

std::string msl_shader_dump_text(int32_t material_index, std::string_view material_name,
                                 std::string_view function_name, std::string_view text, logging::Verbosity verbosity) {
    const std::string title = common::format("Material %d (%s) - %s", material_index, material_name, function_name);
    if (verbosity == logging::Verbosity::Milestone) {
        return common::format("[Material shader: %s | %u bytes]\n", title, (unsigned long long)text.size());
    }
    if (verbosity == logging::Verbosity::Overview) {
        // These count lines of text, not run-time events: a line with two texture calls adds one
        // lookup, and a lobe block counts even if its weight turns out to be 0.
        unsigned lobes = 0, lookups = 0;
        size_t start = 0;
        // The last line may lack a line break, in which case end is set to the text size and the
        // break below ends the scan. An empty text passes through once and counts nothing.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find("payload.lobes[idx].type =") != std::string_view::npos) ++lobes;
            if (line.find("sample_scene_texture(") != std::string_view::npos) ++lookups;
            if (end == text.size()) break;
            start = end + 1;
        }
        return common::format("[Material shader: %s | %u bytes | %u active lobes | %u texture lookups]\n", title,
                              (unsigned long long)text.size(), lobes, lookups);
    }
    // Every other verbosity gets the full text, framed by bars of 80 signs.
    const std::string bar(80, '=');
    return common::format("%s\n=== %s ===\n%s\n%s\n%s\n", bar, title, bar, text, bar);
}

std::string msl_shader_dump(int32_t material_index, std::string_view material_name, std::string_view function_name,
                            std::string_view text) {
    std::string message = msl_shader_dump_text(material_index, material_name, function_name, text,
                                               logging::get_category_verbosity(logging::Category::Material));
    // Passed as an argument rather than as the format, so percent signs inside the shader text are
    // not read as directives.
    logging::info(logging::Category::Material, "%s", message);
    return message;
}

}  // namespace material_ir
