#pragma once
// Shared fixture of the stage tests: a private directory of layer files written
// by the test, a stage opened over them, and readable views of what composed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd_test {

namespace fs = std::filesystem;

struct Stage_Fixture : ::testing::Test {
    usd::Usd_Stage stage;
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) /
              ("usd_stage_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        usd::usd_stage_destroy(&stage);
        fs::remove_all(dir);
    }

    // Writes a layer file below the test directory; "#usda 1.0" is added.
    std::string write(const std::string& name, const std::string& body) {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "#usda 1.0\n" << body;
        return p.string();
    }
    bool open(const std::string& name) { return usd::usd_stage_open(&stage, (dir / name).string()); }

    usd::Path_Id path(std::string_view text) {
        auto [id, ok] = usd::sdf_path_parse(stage.path_table, stage.token_pool, text);
        EXPECT_TRUE(ok) << text;
        return id;
    }
    std::string text(usd::Path_Id id) { return std::string(usd::sdf_path_to_string(stage.path_table, stage.token_pool, id)); }
    std::string tok(usd::Token_Id id) { return std::string(usd::token_to_string(stage.token_pool, id)); }
    usd::Token_Id token(std::string_view s) { return usd::token_intern(stage.token_pool, s); }

    const usd::Usd_Prim_Record* prim(std::string_view p) {
        auto [record, found] = usd::usd_stage_get_prim_by_id(&stage, path(p));
        return found ? record : nullptr;
    }
    // Prim paths in composition order, space separated.
    std::string prim_order() {
        std::string out;
        for (const usd::Usd_Prim_Record& r : stage.prims) out += (out.empty() ? "" : " ") + text(r.path);
        return out;
    }
    std::string names(usd::Slice<usd::Token_Id> ids) {
        std::string out;
        for (usd::Token_Id id : ids) out += (out.empty() ? "" : " ") + tok(id);
        return out;
    }
    std::string paths(usd::Slice<usd::Path_Id> ids) {
        std::string out;
        for (usd::Path_Id id : ids) out += (out.empty() ? "" : " ") + text(id);
        return out;
    }
    // File name (without directory) of a layer.
    static std::string file_name(std::string_view identifier) {
        return fs::path(std::string(identifier)).filename().string();
    }
    // "kind:message" per recorded error.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const usd::Usd_Stage_Error& e : stage.errors)
            out.push_back(std::to_string(uint32_t(e.kind)) + ":" + std::string(e.message));
        return out;
    }
    // Layer file names of a stack with their offset and scale: "a.usda(0,1) ...".
    std::string stack_layers(const usd::Pcp_Layer_Stack* s) {
        std::string out;
        for (const usd::Pcp_Layer_Stack_Entry& e : s->layers) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "(%g,%g)", e.offset, e.scale);
            out += (out.empty() ? "" : " ") + file_name(e.layer->identifier) + buf;
        }
        return out;
    }
};

}  // namespace usd_test

namespace usd_test {

// One line per composed prim: "path specifier defined|undefined active|inactive
// [children]", then one line per property: "  .name: layer layer ..." with the
// file names of its spec nodes, strongest first.
inline std::string dump_stage(Stage_Fixture& f) {
    std::string out;
    for (const usd::Usd_Prim_Record& r : f.stage.prims) {
        out += f.text(r.path) + " " + usd::enum_name(r.specifier) + (r.defined ? " defined" : " undefined") +
               (r.active ? " active" : " inactive") + " [" + f.names(r.children) + "]\n";
        for (usd::Token_Id name : r.property_names) {
            auto [pp, ok] = usd::sdf_path_find_property(f.stage.path_table, r.path, name);
            auto [prop, found] = usd::usd_stage_get_property_by_id(&f.stage, pp);
            out += "  ." + f.tok(name) + ":";
            if (ok && found)
                for (const usd::Usd_Property_Node& n : prop->spec_nodes)
                    out += " " + Stage_Fixture::file_name(n.layer->identifier);
            out += "\n";
        }
    }
    return out;
}

}  // namespace usd_test
