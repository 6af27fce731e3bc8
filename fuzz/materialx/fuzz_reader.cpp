// Feeds arbitrary text to the MaterialX reader, then walks what it read through
// definition lookup, input resolution and token substitution, and lowers the
// document into a material graph. Includes resolve against the seed directory
// so that they can reach real files.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/memory.h"
#include "ir_scene/cpu/materialx/converter.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/resolver.h"

using namespace materialx;

static void _walk_node(Mtlx_Document* doc, Mtlx_Nodegraph* graph, Mtlx_Node* node, const Mtlx_Node* instance) {
    Mtlx_Definition def = mtlx_resolve_node_definition(doc, node);
    for (const Mtlx_Input& in : node->inputs) {
        Mtlx_Resolved_Input r;
        mtlx_resolve_node_input(doc, graph, node, in.name, def.bundled_def, instance, &r);
        if (r.has_value) {
            std::string_view text = mtlx_payload_string(r.payload, r.value_kind);
            auto tokens = mtlx_collect_scope_tokens(graph, node, common::temp_allocator());
            mtlx_substitute_tokens(text, tokens, 1001 + (int)text.size() % 40, common::temp_allocator());
        }
    }
}

static int32_t _resolver(std::string_view path, void*) { return (int32_t)(path.size() % 3) - 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text((const char*)data, size);
    Mtlx_Parse_Result r = mtlx_parse_document_from_string(text, FUZZ_SEED_DIR, std::pmr::get_default_resource());
    if (r.ok) {
        Mtlx_Document* doc = r.document;
        for (Mtlx_Node& node : doc->nodes) _walk_node(doc, nullptr, &node, nullptr);
        for (Mtlx_Nodegraph& graph : doc->nodegraphs) {
            // Treat the first top-level node as the compound instance of every graph.
            const Mtlx_Node* instance = doc->nodes.empty() ? nullptr : &doc->nodes[0];
            for (Mtlx_Node& node : graph.nodes) _walk_node(doc, &graph, &node, instance);
        }
        Mtlx_Graph_Result lowered = mtlx_document_to_node_graph(doc, std::pmr::get_default_resource(), _resolver, nullptr);
        if (lowered.ok && lowered.graph.nodes.empty()) __builtin_trap();
        mtlx_document_destroy(doc);
    }
    common::temp_free_all();
    return 0;
}
