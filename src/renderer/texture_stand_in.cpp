/*
 * Gathers one clause for each distinct effect that the given texture entries have on a scene, and
 * joins them into one phrase. Material graphs are scanned first, then subgraph graphs, then both
 * kinds of light, and this order decides the order of the clauses. The clause list is shared by
 * all the scans, so an effect found in several places is reported once.
 */
#include "renderer/texture_stand_in.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace renderer {

namespace {

// The sign test comes first because a negative index, cast to size_t, would turn into a huge entry
// number.
bool _reads(std::span<const size_t> entries, int64_t index) {
    return index >= 0 && std::find(entries.begin(), entries.end(), size_t(index)) != entries.end();
}

void _add(std::vector<std::string>* clauses, std::string clause) {
    if (std::find(clauses->begin(), clauses->end(), clause) == clauses->end()) clauses->push_back(std::move(clause));
}

// Whether a normal map takes its colour from `image`, through any nodes
// between them.
bool _feeds_normal_map(const nodes::Node_Graph& graph, nodes::Node_Handle image) {
    // Walks the links downstream from the image with an explicit stack. The image starts out in
    // `seen`, so a cycle in the graph cannot keep the walk going. Links count whichever sockets
    // they join, and the walk stays inside this one graph.
    std::vector<nodes::Node_Handle> open = {image}, seen = {image};
    while (!open.empty()) {
        const nodes::Node_Handle from = open.back();
        open.pop_back();
        for (const nodes::Node_Link& l : graph.links) {
            if (l.from_node != from || std::find(seen.begin(), seen.end(), l.to_node) != seen.end()) continue;
            // Node handles serve as indices into `graph.nodes`, so this bound must hold before the
            // lookup below.
            if (l.to_node >= graph.nodes.size()) continue;
            if (graph.nodes[l.to_node].type_id == nodes::BLENDER_NORMAL_MAP_SCHEMA.type_id) return true;
            seen.push_back(l.to_node);
            open.push_back(l.to_node);
        }
    }
    return false;
}

void _graph_clauses(const nodes::Node_Graph& graph, std::span<const size_t> entries,
                    std::vector<std::string>* clauses) {
    for (const nodes::Node& n : graph.nodes) {
        if (n.type_id != nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA.type_id || n.handle == nodes::INVALID_NODE) continue;
        const nodes::Socket_Handle index = nodes::socket_find_by_identifier(&graph, n.handle, false, "texture_index");
        if (index == nodes::INVALID_SOCKET || !_reads(entries, nodes::socket_get(&graph, index).value.i32[0]))
            continue;
        // Tested before the fallback: an image that reaches a normal map gets only this clause,
        // even if it also feeds other inputs.
        if (_feeds_normal_map(graph, n.handle)) {
            _add(clauses, "the surface keeps its own normal");
            continue;
        }
        const nodes::Socket_Handle fallback = nodes::socket_find_by_identifier(&graph, n.handle, false, "fallback");
        if (fallback == nodes::INVALID_SOCKET) {
            _add(clauses, "the inputs it feeds keep their own values");
            continue;
        }
        const float* c = nodes::socket_get(&graph, fallback).value.f32;
        const nodes::Socket_Handle alpha =
            nodes::socket_find_by_identifier(&graph, n.handle, false, "fallback_alpha");
        // Duplicates are compared as printed text, so fallbacks of 0.1234567 and 0.1234568 both
        // read 0.123457 and share one clause.
        _add(clauses, alpha == nodes::INVALID_SOCKET
                          ? common::format("its fallback (%g, %g, %g) stands in", c[0], c[1], c[2])
                          : common::format("its fallback (%g, %g, %g, %g) stands in", c[0], c[1], c[2],
                                           nodes::socket_get(&graph, alpha).value.f32[0]));
    }
}

}  // namespace

std::string texture_stand_in_text(const gpu_scene::Scene& scene, std::span<const size_t> entries) {
    std::vector<std::string> clauses;
    for (const gpu_scene::Material& m : scene.materials) _graph_clauses(m.graph, entries, &clauses);
    for (const nodes::Subgraph& s : scene.subgraphs) _graph_clauses(s.graph, entries, &clauses);
    const bool light = std::any_of(scene.lights.begin(), scene.lights.end(),
                                   [&](const Light& l) { return _reads(entries, l.texture_index); }) ||
                       std::any_of(scene.infinite_lights.begin(), scene.infinite_lights.end(),
                                   [&](const Infinite_Light& l) { return _reads(entries, l.texture_index); });
    if (light) _add(&clauses, "the light shines its plain colour");
    std::string text;
    for (const std::string& c : clauses) text += (text.empty() ? "" : "; ") + c;
    return text;
}

}  // namespace renderer
