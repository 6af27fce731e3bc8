/*
 * Fixes the vocabulary of a log entry: X-macro lists supply each enum's members and numbers, and
 * the name tables repeat that order, so lists and tables must change together.
 */
#pragma once
#include <cstdint>

#include "common/enum_table.h"

namespace logging {

// A category numbered 10 needs CATEGORY_COUNT raised, a name added (a missing one would be null)
// and Log_Config's default mask 0x3FF, bits 0 to 9, widened.
#define LMK_CATEGORY_MEMBERS(X) \
    X(General, 0)               \
    X(Platform, 1)              \
    X(RHI, 2)                   \
    X(Renderer, 3)              \
    X(Material, 4)              \
    X(Nodes, 5)                 \
    X(Scene, 6)                 \
    X(USD, 7)                   \
    X(LMK, 8)                   \
    X(UI, 9)
LMK_ENUM(Category, uint8_t, LMK_CATEGORY_MEMBERS, "Unknown")
inline constexpr int CATEGORY_COUNT = 10;

// Order is severity: with min_level at Info (2), Trace and Debug are suppressed.
#define LMK_LEVEL_MEMBERS(X) \
    X(Trace, 0)              \
    X(Debug, 1)              \
    X(Info, 2)               \
    X(Warn, 3)               \
    X(Error, 4)              \
    X(Fatal, 5)
LMK_ENUM(Level, uint8_t, LMK_LEVEL_MEMBERS, "Unknown")

#define LMK_VERBOSITY_MEMBERS(X) \
    X(Milestone, 0)              \
    X(Overview, 1)               \
    X(Topology, 2)               \
    X(Exhaustive, 3)
LMK_ENUM(Verbosity, uint8_t, LMK_VERBOSITY_MEMBERS, "Unknown")

// Printed names, each exactly eight characters.
inline constexpr const char* CATEGORY_NAMES[CATEGORY_COUNT] = {
    "GENERAL ", "PLATFORM", "RHI     ", "RENDERER", "MATERIAL",
    "NODES   ", "SCENE   ", "USD     ", "LMK     ", "UI      ",
};

// Level tags, each seven characters.
inline constexpr const char* LEVEL_NAMES[6] = {"[TRACE]", "[DEBUG]", "[INFO ]", "[WARN ]", "[ERROR]", "[FATAL]"};

// Values are bit positions, not masks: Log_Config's default 0x0F sets bits 0 to 3, and Show_File
// would add 1 << 4, or 0x10.
enum class Log_Option : uint8_t {
    Show_Level = 0,
    Show_Category = 1,
    Colour = 2,
    Show_Time = 3,
    Show_File = 4,
    Show_Line = 5,
    Show_Procedure = 6,
};

}  // namespace logging
