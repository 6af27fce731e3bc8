#pragma once
// Shared fixture: small text layers written into a fresh temporary directory
// and opened as a stage, with helpers that name prims, properties and tokens
// by their text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd_test {

struct Stage_Files_Fixture : ::testing::Test {
    std::filesystem::path dir;
    usd::Usd_Stage stage{};
    bool opened = false;

    void SetUp() override {
        static int counter = 0;
        dir = std::filesystem::temp_directory_path() /
              ("lmk_stage_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        close();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void write(const std::string& name, std::string_view text) {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
    }
    // Opens `root` (a file written before); false when the stage does not open.
    bool open(const std::string& root) {
        close();
        opened = usd::usd_stage_open(&stage, (dir / root).string());
        return opened;
    }
    bool open_path(const std::string& path) {
        close();
        opened = usd::usd_stage_open(&stage, path);
        return opened;
    }
    void close() {
        if (opened) usd::usd_stage_destroy(&stage);
        opened = false;
    }

    usd::Path_Id path(std::string_view text) {
        auto [id, ok] = usd::sdf_path_parse(stage.path_table, stage.token_pool, text);
        EXPECT_TRUE(ok) << text;
        return id;
    }
    usd::Token_Id tok(std::string_view text) { return usd::token_intern(stage.token_pool, text); }
    std::string text(usd::Token_Id id) { return std::string(usd::token_to_string(stage.token_pool, id)); }
    // The identifier's file name, or "" for no layer.
    std::string layer_name(const usd::Sdf_Layer* layer) {
        if (!layer) return "";
        return std::filesystem::path(std::string(layer->identifier)).filename().string();
    }
};

}  // namespace usd_test
