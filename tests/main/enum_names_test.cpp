// The names every enumeration gives its values through enum_name: one table of
// names per enumeration, value by value from 0 (null where no member has the
// value), with the name of a value past every member. The names are the ones
// logs, dumps and messages have always printed.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "image/image.h"
#include "image/image_gpu.h"
#include "image/png_reader_internal.h"
#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/resolver.h"
#include "ir_scene/cpu/materialx/types.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "ir_scene/gpu/types.h"
#include "ir_scene/mesh_verifier.h"
#include "logging/types.h"
#include "nodes/types.h"
#include "platform/platform.h"
#include "renderer/material_ir/uniforms.h"
#include "renderer/types.h"
#include "rhi/acceleration_structure.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "ui/theme.h"

namespace {

// Quotes a real name and leaves a null pointer unquoted, so a missing name differs from the text
// "null" in a comparison. The null check has to come first, since a std::string cannot be built
// from a null pointer.
std::string _shown(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Checks enum_name(E(v)) for v = 0, 1, ... against `names`, and for 250 (a
// value no enumeration here has) against `beyond`.
template <class E>
void _expect_names(const char* enumeration, std::initializer_list<const char*> names, const char* beyond) {
    uint64_t v = 0;
    for (const char* expected : names) {
        // Comparing two const char* values with EXPECT_EQ would compare addresses, so both sides
        // become strings first. The unqualified call depends on E, which lets the compiler look
        // for enum_name in the enumeration's own namespace too.
        EXPECT_EQ(_shown(enum_name(E(v))), _shown(expected)) << enumeration << " value " << v;
        ++v;
    }
    // 250 still fits into an unsigned byte, so the cast keeps its value for an enumeration stored
    // in one. An enumeration that grew to 251 values would need another probe here.
    EXPECT_EQ(_shown(enum_name(E(250))), _shown(beyond)) << enumeration << " value 250";
}

}  // namespace

// Readback_Failed is value 10, and the entries for 11 to 13 pin the fallback directly behind it.
// Such a tail makes a newly named value fail the test until the table is extended: a name for
// value 11 has to replace the first "Unknown".
TEST(EnumNames, Renderer) {
    _expect_names<renderer::Render_Error>("Render_Error", {
        "None", "Device_Not_Supported", "Shader_Compilation_Failed", "Pipeline_Creation_Failed",
        "Buffer_Allocation_Failed", "Texture_Allocation_Failed", "AS_Build_Failed", "Residency_Set_Failed",
        "Command_Buffer_Failed", "Invalid_Parameter", "Readback_Failed", "Unknown", "Unknown", "Unknown"}, "Unknown");
}

// The names end at value 3, and the fallback from 4 on is "?" instead of "Unknown". The fallback
// text differs between enumerations, which is why it is passed to the helper separately.
TEST(EnumNames, MaterialCompiler) {
    _expect_names<material_ir::Uniform_Array>("Uniform_Array", {
        "None", "Scalars", "Vectors", "Ints", "?", "?", "?"}, "?");
}

TEST(EnumNames, Interface) {
    _expect_names<ui::UI_Theme_Preset>("UI_Theme_Preset", {
        "Lumarek_Amber_Charcoal", "Slate_Pro", "OLED_Pure_Black", "Classic_Violet", "Unknown", "Unknown",
        "Unknown"}, "Unknown");
}

// The fallback is "?" in this test with two exceptions: Sdf_Path_Node_Kind gives null and
// Usda_Token_Kind gives "Unknown".
TEST(EnumNames, Usd) {
    // "Unknown" is the name of value 0 here, while a value from 5 on gives "?", so the two cases
    // can be told apart in a message.
    _expect_names<usd::Sdf_Format_Kind>("Sdf_Format_Kind", {
        "Unknown", "Usda", "Usdc", "Usdz", "Mtlx", "?", "?", "?"}, "?");
    // "Fallback" is the name of value 6 and has nothing to do with the text for values out of
    // range, which starts at 8.
    _expect_names<usd::Usd_Value_Source>("Usd_Value_Source", {
        "None", "Default", "Default_At_Time", "Time_Samples", "Spline", "Value_Clips", "Fallback",
        "Blocked", "?", "?", "?"}, "?");
    // Fourteen errors follow None, so Target_Out_Of_Scope is value 14 and 15 is the first without
    // a name.
    _expect_names<usd::Usd_Stage_Error_Kind>("Usd_Stage_Error_Kind", {
        "None", "Sublayer_Unreadable", "Sublayer_Cycle", "Sublayer_Offset_Scale", "Reference_Unreadable",
        "Reference_Target", "Arc_Offset_Scale", "Payload_Unreadable", "Payload_Target",
        "Inherit_Variant_Path", "Specialize_Variant_Path", "Arc_Cycle", "Relocate_Invalid",
        "Arc_To_Relocation_Source", "Target_Out_Of_Scope", "?", "?", "?"}, "?");
    // The values follow USD's composition strength from the strongest arc, Local at 0, to the
    // weakest, Specialize at 6.
    _expect_names<usd::Pcp_Arc_Type>("Pcp_Arc_Type", {
        "Local", "Inherit", "Variant", "Relocate", "Reference", "Payload", "Specialize", "?", "?", "?"}, "?");
    _expect_names<usd::Usd_Purpose>("Usd_Purpose", {
        "Default", "Render", "Proxy", "Guide", "?", "?", "?"}, "?");
    _expect_names<usd::Primvar_Interpolation>("Primvar_Interpolation", {
        "Unknown", "Constant", "Uniform", "Vertex", "Face_Varying", "?", "?", "?"}, "?");
    // Values from 10 on give a null pointer, so a caller that prints the name of an unchecked
    // value has to handle null.
    _expect_names<usd::Sdf_Path_Node_Kind>("Sdf_Path_Node_Kind", {
        "Empty", "Root", "Prim_Property", "Prim", "Prim_Variant_Selection", "Target",
        "Relational_Attribute", "Mapper", "Mapper_Arg", "Expression", nullptr, nullptr, nullptr}, nullptr);
    // "Error" at value 1 is a token kind with a name of its own; a value outside the enumeration
    // gives "Unknown" from 19 on.
    _expect_names<usd::Usda_Token_Kind>("Usda_Token_Kind", {
        "End_Of_Input", "Error", "Identifier", "String", "Asset_Ref", "Path_Ref", "Number", "Left_Paren",
        "Right_Paren", "Left_Brace", "Right_Brace", "Left_Bracket", "Right_Bracket", "Equals", "Comma",
        "Colon", "Semicolon", "Dot", "Ampersand", "Unknown", "Unknown", "Unknown"}, "Unknown");
    // The positions are the type codes that binary USD files store, for example Token at 11,
    // Dictionary at 31 and Animation_Block at 60. An entry therefore cannot be moved or inserted
    // in the middle without misnaming the types read from a file.
    _expect_names<usd::Crate_Value_Type>("Crate_Value_Type", {
        "Invalid", "Bool", "UChar", "Int", "UInt", "Int64", "UInt64", "Half", "Float", "Double", "String",
        "Token", "Asset_Path", "Matrix2d", "Matrix3d", "Matrix4d", "Quatd", "Quatf", "Quath", "Vec2d",
        "Vec2f", "Vec2h", "Vec2i", "Vec3d", "Vec3f", "Vec3h", "Vec3i", "Vec4d", "Vec4f", "Vec4h", "Vec4i",
        "Dictionary", "Token_List_Op", "String_List_Op", "Path_List_Op", "Reference_List_Op", "Int_List_Op",
        "Int64_List_Op", "UInt_List_Op", "UInt64_List_Op", "Path_Vector", "Token_Vector", "Specifier",
        "Permission", "Variability", "Variant_Selection_Map", "Time_Samples", "Payload", "Double_Vector",
        "Layer_Offset_Vector", "String_Vector", "Value_Block", "Value", "Unregistered_Value",
        "Unregistered_Value_List_Op", "Payload_List_Op", "Time_Code", "Path_Expression", "Relocates",
        "Spline", "Animation_Block", "?", "?", "?"}, "?");
    // This numbering is separate from Crate_Value_Type: Bool is 3 here and 1 there, so a value of
    // one cannot be cast to the other. Nor is there a fixed distance from a type to its array:
    // Bool at 3 has Bool_Array at 42, while Vec2f at 20 has Vec2f_Array at 54.
    _expect_names<usd::Sdf_Value_Tag>("Sdf_Value_Tag", {
        "None", "Value_Block", "Animation_Block", "Bool", "UChar", "Int", "UInt", "Int64", "UInt64", "Half",
        "Float", "Double", "Time_Code", "Token", "Asset_Path", "Path_Expression", "Path", "Specifier",
        "Permission", "Variability", "Vec2f", "Vec3f", "Vec4f", "Vec2d", "Vec3d", "Vec4d", "Vec2i", "Vec3i",
        "Vec4i", "Vec2h", "Vec3h", "Vec4h", "Quath", "Quatf", "Quatd", "Matrix2d", "Matrix3d", "Matrix4d",
        "Layer_Offset", "Reference", "Payload", "Dictionary", "Bool_Array", "UChar_Array", "Int_Array",
        "UInt_Array", "Int64_Array", "UInt64_Array", "Half_Array", "Float_Array", "Double_Array",
        "Time_Code_Array", "Token_Array", "Path_Array", "Vec2f_Array", "Vec3f_Array", "Vec4f_Array",
        "Vec2d_Array", "Vec3d_Array", "Vec4d_Array", "Vec2i_Array", "Vec3i_Array", "Vec4i_Array",
        "Vec2h_Array", "Vec3h_Array", "Vec4h_Array", "Quath_Array", "Quatf_Array", "Quatd_Array",
        "Matrix2d_Array", "Matrix3d_Array", "Matrix4d_Array", "Layer_Offset_Array", "Relocate_Array",
        "Variant_Selection_Array", "Token_List_Op", "Path_List_Op", "Reference_List_Op", "Payload_List_Op",
        "Int_List_Op", "UInt_List_Op", "Int64_List_Op", "UInt64_List_Op", "Double_List_Op",
        "Value_Rep_List_Op", "Time_Samples", "Spline", "Array_Edit", "?", "?", "?"}, "?");
    // Both "Unknown" at 0 and "Invalid" at 12 are names of values; the fallback "?" begins at 13.
    _expect_names<usd::Spec_Type>("Spec_Type", {
        "Unknown", "Attribute", "Connection", "Expression", "Mapper", "Mapper_Arg", "Prim", "Pseudo_Root",
        "Relationship", "Relationship_Target", "Variant", "Variant_Set", "Invalid", "?", "?", "?"}, "?");
    // Value 0 is a real specifier, Def, so a zeroed variable cannot be told from one that was set.
    // The same holds for Public and Varying in the next two tables.
    _expect_names<usd::Specifier>("Specifier", {
        "Def", "Over", "Class", "?", "?", "?"}, "?");
    _expect_names<usd::Permission>("Permission", {
        "Public", "Private", "?", "?", "?"}, "?");
    _expect_names<usd::Variability>("Variability", {
        "Varying", "Uniform", "?", "?", "?"}, "?");
    _expect_names<usd::Value_Role>("Value_Role", {
        "None", "Color", "Normal", "Point", "Vector", "Frame", "Tex_Coord", "Group", "?", "?", "?"}, "?");
}

TEST(EnumNames, ScenePackage) {
    // The names of this enumeration carry no underscores, and the comparison is exact, so they
    // have to be kept in that spelling.
    _expect_names<lmk::CustomImporterError>("CustomImporterError", {
        "None", "FileFailedToOpen", "InvalidPackageManifest", "CorruptedSliceHeader", "MissingSlice",
        "Unknown", "Unknown", "Unknown"}, "Unknown");
}

TEST(EnumNames, MaterialX) {
    // Mismatched_End_Tag at 8 and Unmatched_End_Tag at 9 are neighbours that differ in a few
    // letters, so take care to keep their order when editing.
    _expect_names<materialx::Xml_Error>("Xml_Error", {
        "None", "Unexpected_End", "Invalid_Name", "Expected_Equals", "Expected_Quote",
        "Duplicate_Attribute", "Invalid_Tag", "Invalid_Reference", "Mismatched_End_Tag",
        "Unmatched_End_Tag", "Text_Outside_Root", "Multiple_Roots", "Invalid_Markup", "Unknown", "Unknown",
        "Unknown"}, "Unknown");
    _expect_names<materialx::Mtlx_Geomprop_Kind>("Mtlx_Geomprop_Kind", {
        "None", "Texcoord", "Normal", "Tangent", "Bitangent", "Position", "Unknown", "Unknown", "Unknown"}, "Unknown");
    // The digit in a name is not its value: Color3 is 4, Vector2 is 6 and Matrix44 is 10.
    _expect_names<materialx::Mtlx_Value_Kind>("Mtlx_Value_Kind", {
        "None", "Float", "Integer", "Boolean", "Color3", "Color4", "Vector2", "Vector3", "Vector4",
        "Matrix33", "Matrix44", "String", "Filename", "Closure", "Unknown", "Unknown", "Unknown"}, "Unknown");
}

TEST(EnumNames, GpuScene) {
    // The suffix is one more than the value: Float32_2 is 1 and Float32_4 is 3, with plain Float32
    // at 0.
    _expect_names<gpu_scene::Attribute_Format>("Attribute_Format", {
        "Float32", "Float32_2", "Float32_3", "Float32_4", "Unknown", "Unknown", "Unknown"}, "Unknown");
}

TEST(EnumNames, SceneLowering) {
    // The position in the list is the value, so an issue added in the middle shifts the names
    // behind it. BBox_Mismatch is the last at 20.
    _expect_names<ir_scene::Mesh_Issue_Type>("Mesh_Issue_Type", {
        "None", "Indices_Not_Divisible_By_3", "Index_Out_Of_Bounds", "Submesh_Out_Of_Bounds",
        "Submesh_Indices_Not_Divisible_By_3", "Degenerate_Triangle_Duplicate_Indices",
        "Degenerate_Triangle_Zero_Area", "Invalid_Position_Value", "Invalid_Normal_Value",
        "Zero_Length_Normal", "Unnormalized_Normal", "Normal_Count_Mismatch", "Invalid_Tangent_Value",
        "Zero_Length_Tangent", "Invalid_Tangent_Sign", "Tangent_Count_Mismatch", "Invalid_UV_Value",
        "UV_Count_Mismatch", "Inconsistent_Winding_Order", "Non_Manifold_Edge", "BBox_Mismatch", "Unknown",
        "Unknown", "Unknown"}, "Unknown");
}

// Two conventions meet in this test: the linking, blend and compare enumerations give "Unknown"
// past their last name, the others a null pointer.
TEST(EnumNames, Rhi) {
    _expect_names<rhi::Geometry_Kind>("Geometry_Kind", {
        "Triangles", "Bounding_Boxes", "Curves", nullptr, nullptr, nullptr}, nullptr);
    _expect_names<rhi::Pipeline_Linking>("Pipeline_Linking", {
        "None", "Static", "Dynamic", "Relinked", "Unknown", "Unknown", "Unknown"}, "Unknown");
    _expect_names<rhi::Blend_Factor>("Blend_Factor", {
        "Zero", "One", "Src_Alpha", "One_Minus_Src_Alpha", "Dst_Alpha", "One_Minus_Dst_Alpha", "Unknown",
        "Unknown", "Unknown"}, "Unknown");
    _expect_names<rhi::Blend_Op>("Blend_Op", {
        "Add", "Subtract", "Min", "Max", "Unknown", "Unknown", "Unknown"}, "Unknown");
    // The order works as a set of bits with Less as 1, Equal as 2 and Greater as 4. Less_Equal is
    // 1 + 2 = 3, Not_Equal is 1 + 4 = 5, Greater_Equal is 2 + 4 = 6, and Always has the three bits
    // set, 7.
    _expect_names<rhi::Compare_Function>("Compare_Function", {
        "Never", "Less", "Equal", "Less_Equal", "Greater", "Not_Equal", "Greater_Equal", "Always",
        "Unknown", "Unknown", "Unknown"}, "Unknown");
    _expect_names<rhi::Heap_Kind>("Heap_Kind", {
        "Upload", "Gpu_Only", "Readback", nullptr, nullptr, nullptr}, nullptr);
    // The BC numbers do not run in step with the values, as there is no BC2 entry: BC1 is 12, BC3
    // is 13 and BC7 is 17.
    _expect_names<rhi::Texture_Format>("Texture_Format", {
        "Undefined", "R8_Unorm", "RGBA8_Unorm", "RGBA8_Srgb", "BGRA8_Unorm", "BGRA8_Srgb", "R16_Float",
        "R32_Float", "RGBA16_Float", "RGBA32_Float", "Depth32_Float", "Depth24_Stencil8", "BC1_RGBA_Unorm",
        "BC3_RGBA_Unorm", "BC4_R_Unorm", "BC5_RG_Unorm", "BC6H_RGB_UFloat", "BC7_RGBA_Unorm", nullptr,
        nullptr, nullptr}, nullptr);
    // "Unknown" is the name of value 3 here and not the fallback, which is null from 4 on. The
    // next two enumerations follow the same pattern.
    _expect_names<rhi::Shader_Error>("Shader_Error", {
        "None", "Compilation_Failed", "Out_Of_Memory", "Unknown", nullptr, nullptr, nullptr}, nullptr);
    _expect_names<rhi::Pipeline_Error>("Pipeline_Error", {
        "None", "Creation_Failed", "Out_Of_Memory", "Unknown", nullptr, nullptr, nullptr}, nullptr);
    _expect_names<rhi::Callable_Table_Error>("Callable_Table_Error", {
        "None", "Creation_Failed", "Out_Of_Memory", "Unknown", nullptr, nullptr, nullptr}, nullptr);
}

TEST(EnumNames, Platform) {
    // The values are not character codes: A is 19. Related keys form unbroken runs, with the
    // digits at 7 to 16, the letters at 19 to 44, F1 to F12 at 68 to 79 and the keypad digits at
    // 80 to 89. An entry put inside a run would shift the names after it.
    _expect_names<platform::Key>("Key", {
        "Unknown", "Space", "Apostrophe", "Comma", "Minus", "Period", "Slash", "Num_0", "Num_1", "Num_2",
        "Num_3", "Num_4", "Num_5", "Num_6", "Num_7", "Num_8", "Num_9", "Semicolon", "Equal", "A", "B", "C",
        "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W",
        "X", "Y", "Z", "Left_Bracket", "Backslash", "Right_Bracket", "Grave_Accent", "Escape", "Enter",
        "Tab", "Backspace", "Insert", "Delete", "Right", "Left", "Down", "Up", "Page_Up", "Page_Down",
        "Home", "End", "Caps_Lock", "Scroll_Lock", "Num_Lock", "Print_Screen", "Pause", "F1", "F2", "F3",
        "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "Keypad_0", "Keypad_1", "Keypad_2",
        "Keypad_3", "Keypad_4", "Keypad_5", "Keypad_6", "Keypad_7", "Keypad_8", "Keypad_9",
        "Keypad_Decimal", "Keypad_Divide", "Keypad_Multiply", "Keypad_Subtract", "Keypad_Add",
        "Keypad_Enter", "Keypad_Equal", "Left_Shift", "Left_Control", "Left_Alt", "Left_Super",
        "Right_Shift", "Right_Control", "Right_Alt", "Right_Super", nullptr, nullptr, nullptr}, nullptr);
    // The null entries at 5, 8, 11 and 14 are gaps in the numbering and must stay in the table.
    // Without the first one, Window_Resized would be checked against value 5 instead of 6.
    _expect_names<platform::Event_Kind>("Event_Kind", {
        "Empty", "App_Launched", "Quit_Requested", "Window_Close_Requested", "Quit", nullptr,
        "Window_Resized", "Framebuffer_Resized", nullptr, "Focus_Gained", "Focus_Lost", nullptr, "Key_Down",
        "Key_Up", nullptr, "Character", "Mouse_Down", "Mouse_Up", "Mouse_Move", "Mouse_Scroll",
        "Trackpad_Pinch", "Trackpad_Rotate", "Menu", nullptr, nullptr, nullptr}, nullptr);
    // The numbered buttons count from one while the values count from zero, so Button_4 is value 3
    // and Button_5 is value 4.
    _expect_names<platform::Mouse_Button>("Mouse_Button", {
        "Left", "Right", "Middle", "Button_4", "Button_5", nullptr, nullptr, nullptr}, nullptr);
}

TEST(EnumNames, Nodes) {
    _expect_names<nodes::Socket_Type>("Socket_Type", {
        "Float", "Int", "Boolean", "Enum", "String", "Vector2", "Vector3", "Vector4", "Color_RGB",
        "Color_Spectral", "Closure", "Geometry", "Image", nullptr, nullptr, nullptr}, nullptr);
    _expect_names<nodes::Node_Nature>("Node_Nature", {
        "Context_Input", "Pure_Function", "Texture_Sample", "Closure_Leaf", "Closure_Mix", "Terminal",
        "Custom", nullptr, nullptr, nullptr}, nullptr);
    // "Closure" is value 3 here but 10 in Socket_Type, so a name alone does not tell which
    // enumeration a printed value came from.
    _expect_names<nodes::Socket_Hint>("Socket_Hint", {
        "Value", "Context_Default", "Texture_Index", "Closure", "Inline_Property", nullptr, nullptr, nullptr}, nullptr);
    _expect_names<nodes::Schema_Dynamic_Kind>("Schema_Dynamic_Kind", {
        "None", "Variadic", "Group", "Custom", nullptr, nullptr, nullptr}, nullptr);
}

TEST(EnumNames, Image) {
    _expect_names<image::Png_Route>("Png_Route", {
        "Fast_RGB", "Fast_Palette", "General", nullptr, nullptr, nullptr}, nullptr);
    // Value 0 means success and is called "Decoded", where other enumerations of results have
    // "None". The names end at 7 with Device_Refused.
    _expect_names<image::Gpu_Texture_Status>("Gpu_Texture_Status", {
        "Decoded", "Not_Found", "Unreadable", "Too_Large", "Out_Of_Memory", "Undecodable", "Unsupported",
        "Device_Refused", "Unknown", "Unknown"}, "Unknown");
    _expect_names<image::Image_Pixel_Type>("Image_Pixel_Type", {
        "U8", "U16", "F16", "F32", nullptr, nullptr, nullptr}, nullptr);
    // Values 5 and 6 have no name although BMP follows at 7, so the two null entries between
    // Radiance_HDR and BMP hold its place.
    _expect_names<image::Image_Format_Kind>("Image_Format_Kind", {
        "Unknown", "PNG", "JPEG", "EXR", "Radiance_HDR", nullptr, nullptr, "BMP", nullptr, nullptr, nullptr}, nullptr);
}

TEST(EnumNames, Logging) {
    // These values are the bit positions in the logger's category mask: USD at 7 is bit 0x80, and
    // the ten names together fill 0x3FF. Moving a category would change which bit it sets.
    _expect_names<logging::Category>("Category", {
        "General", "Platform", "RHI", "Renderer", "Material", "Nodes", "Scene", "USD", "LMK", "UI",
        "Unknown", "Unknown", "Unknown"}, "Unknown");
    // The values rise with severity from Trace at 0 to Fatal at 5.
    _expect_names<logging::Level>("Level", {
        "Trace", "Debug", "Info", "Warn", "Error", "Fatal", "Unknown", "Unknown", "Unknown"}, "Unknown");
    // The values are also the digits the logging variables accept, so "UI:3" asks for Exhaustive
    // and "ALL:0" for Milestone. The logger's default, Overview, is 1 and not 0, so a zeroed
    // verbosity is not the default one.
    _expect_names<logging::Verbosity>("Verbosity", {
        "Milestone", "Overview", "Topology", "Exhaustive", "Unknown", "Unknown", "Unknown"}, "Unknown");
}
