#pragma once
// Views of prim indexes for the composition-arc tests: sites and nodes as
// short readable lines, and errors with their site paths.

#include <cstdio>
#include <string>
#include <vector>

#include "stage_test_fixture.h"
#include "support/corpus.h"

namespace usd_test {

inline const char* arc_word(usd::Pcp_Arc_Type arc) {
    switch (arc) {
        case usd::Pcp_Arc_Type::Local: return "local";
        case usd::Pcp_Arc_Type::Inherit: return "inherit";
        case usd::Pcp_Arc_Type::Variant: return "variant";
        case usd::Pcp_Arc_Type::Relocate: return "relocate";
        case usd::Pcp_Arc_Type::Reference: return "reference";
        case usd::Pcp_Arc_Type::Payload: return "payload";
        case usd::Pcp_Arc_Type::Specialize: return "specialize";
    }
    return "?";
}

struct Arc_Fixture : Stage_Fixture {
    // "file path arc" per site, strongest first; a strength above 0 is added
    // as "+n", an inert site is marked "inert", an implied one "implied".
    std::vector<std::string> sites(const usd::Usd_Prim_Record* r) {
        std::vector<std::string> out;
        if (r == nullptr) return out;
        for (const usd::Pcp_Site& s : r->sites) {
            std::string line = file_name(s.layer_stack->root_layer->identifier) + " " + text(s.path) + " " +
                               arc_word(s.arc);
            if (s.strength) line += " +" + std::to_string(s.strength);
            if (s.implied) line += " implied";
            if (s.inert) line += " inert";
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> sites(std::string_view prim_path) { return sites(prim(prim_path)); }

    // "file path" per node, strongest first.
    std::vector<std::string> nodes(const usd::Usd_Prim_Record* r) {
        std::vector<std::string> out;
        if (r == nullptr) return out;
        for (const usd::Pcp_Node& n : r->nodes) out.push_back(file_name(n.layer->identifier) + " " + text(n.path));
        return out;
    }
    std::vector<std::string> nodes(std::string_view prim_path) { return nodes(prim(prim_path)); }

    // "kind prim site: message" per recorded error.
    std::vector<std::string> error_lines() {
        std::vector<std::string> out;
        for (const usd::Usd_Stage_Error& e : stage.errors)
            out.push_back(std::to_string(uint32_t(e.kind)) + " " + text(e.prim_path) + " " + text(e.site_path) + ": " +
                          std::string(e.message));
        return out;
    }

    // "file path" of the strongest spec node of a property, "" when none.
    std::string strongest_spec(std::string_view property_path) {
        auto [record, found] = usd::usd_stage_get_property_by_id(&stage, path(property_path));
        if (!found || record->spec_nodes.empty()) return "";
        return file_name(record->spec_nodes[0].layer->identifier) + " " + text(record->spec_nodes[0].path);
    }
    // Composed targets or connections of a property, space separated.
    std::string targets(std::string_view property_path) {
        auto [record, found] = usd::usd_stage_get_property_by_id(&stage, path(property_path));
        if (!found) return "<no property>";
        return paths(record->target_paths.empty() ? record->connection_paths : record->target_paths);
    }
    // Opens a file of the shared corpus (path below its "usd" directory).
    bool open_corpus(const std::string& relative) {
        return usd::usd_stage_open(&stage, lmk_test::corpus_path("usd/") + relative);
    }
};

}  // namespace usd_test
