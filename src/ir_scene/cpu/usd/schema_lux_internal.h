#pragma once
// UsdLux lights: which prims are lights, and the parameters of one light.
//
// Light attributes are read raw from the layers of a prim's composition,
// strongest first: only authored default values count (time samples, splines
// and connections are not consulted), the first opinion wins and a value block
// hides every weaker opinion. What is not authored keeps the schema default.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd {

enum class Usd_Lux_Light_Kind : uint8_t {
    None = 0,
    Sphere = 1,
    Rect = 2,
    Disk = 3,
    Cylinder = 4,
    Distant = 5,
    Dome = 6,
    Geometry = 7,
    Portal = 8,
    Mesh_Light = 9,
    Volume_Light = 10,
};

// Bit 8 of `usd_prim_is_lux_light`'s answer: the prim is a light.
inline constexpr uint16_t USD_LUX_IS_LIGHT = 0x100;

// Low byte: the kind; bit 8 set for a light. 0 for a path without prim record
// or a prim that is no light. Light types are matched by name; otherwise the
// prim's applied schemas decide ("MeshLightAPI", "VolumeLightAPI", "LightAPI",
// each also with an instance name after ":").
uint16_t usd_prim_is_lux_light(Usd_Stage* stage, Path_Id path);

enum class Usd_Lux_Pole_Axis : uint8_t { Scene = 0, Y = 1, Z = 2 };

// The parameters of one light, schema defaults where nothing is authored.
struct Usd_Lux_Light {
    Usd_Lux_Light_Kind kind = Usd_Lux_Light_Kind::None;
    float intensity = 1.0f;  // 50000 for a distant light
    float exposure = 0.0f;
    bool normalize = false;
    std::array<float, 3> color = {1.0f, 1.0f, 1.0f};
    bool enable_color_temperature = false;
    float color_temperature = 6500.0f;
    float radius = 0.5f;
    bool treat_as_point = false;
    float width = 1.0f;
    float height = 1.0f;
    float length = 1.0f;
    bool treat_as_line = false;
    float angle = 0.53f;            // degrees
    std::string_view texture_path;  // resolved; empty for none
    Usd_Lux_Pole_Axis pole_axis = Usd_Lux_Pole_Axis::Scene;
    float cone_angle = 90.0f;       // half angle, degrees
    bool cone_angle_authored = false;
    float cone_softness = 0.0f;
    bool cone_softness_authored = false;
};

// Classifies the prim and reads its parameters; false (nothing read) when the
// prim is no light. The texture path text comes from `allocator`.
bool usd_extract_lux_light(Usd_Stage* stage, Path_Id path, std::pmr::memory_resource* allocator,
                           Usd_Lux_Light* out);

// The first authored default of `primary` (then `secondary`, may be empty)
// over the prim's composed nodes, strongest first, and the layer that holds
// it. A value block ends the search as not authored; a name that no layer
// mentions is skipped.
bool _lux_resolve_attr_value(Usd_Stage* stage, Path_Id prim, std::string_view primary, std::string_view secondary,
                             Sdf_Value* out, Sdf_Layer** out_layer);
// float3, double3 and half3 values as f32.
std::pair<std::array<float, 3>, bool> _lux_resolve_vec3f(Usd_Stage* stage, Path_Id prim, std::string_view primary,
                                                         std::string_view secondary);
// An asset path as authored in `layer` (null: the root layer) resolved to an
// identifier; the text itself when it is absolute or the layer has no
// identifier. A path that names no file is still anchored on the layer.
std::string_view _lux_resolve_asset_path_string(Usd_Stage* stage, Sdf_Layer* layer, std::string_view asset,
                                                std::pmr::memory_resource* allocator);

// The linear sRGB colour of a black body (clamped to 1000..10000 K) scaled to
// luminance 1.
std::array<float, 3> blackbody_temperature_to_rgb(float kelvin);

}  // namespace usd
