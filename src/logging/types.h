#pragma once
#include <cstdint>

namespace logging {

enum class Category : uint8_t { General, Platform, RHI, Renderer, Material, Nodes, Scene, USD, LMK, UI };
inline constexpr int CATEGORY_COUNT = 10;

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Fatal };

enum class Verbosity : uint8_t { Milestone, Overview, Topology, Exhaustive };

// Printed names, each exactly eight characters.
inline constexpr const char* CATEGORY_NAMES[CATEGORY_COUNT] = {
    "GENERAL ", "PLATFORM", "RHI     ", "RENDERER", "MATERIAL",
    "NODES   ", "SCENE   ", "USD     ", "LMK     ", "UI      ",
};

// Level tags, each seven characters.
inline constexpr const char* LEVEL_NAMES[6] = {"[TRACE]", "[DEBUG]", "[INFO ]", "[WARN ]", "[ERROR]", "[FATAL]"};

enum class Log_Option : uint8_t {
    Show_Level = 0,
    Show_Category = 1,
    Colour = 2,
    Show_Time = 3,
    Show_File = 4,
    Show_Line = 5,
    Show_Procedure = 6,
};

const char* enum_name(Category c);
const char* enum_name(Level l);
const char* enum_name(Verbosity v);

}  // namespace logging
