#pragma once
// Shader libraries, binary functions, compute and render pipelines, and
// callable tables.
//
// A library is shading source compiled at run time into a loaded shared object
// (rhi/shader_compiler.h). A binary function is one named function of a
// library. A compute pipeline runs a kernel of a library and may link extra
// functions into it:
//   - statically, by name from source libraries;
//   - dynamically, from binary functions;
//   - by re-linking an existing pipeline that accepts binary functions.
// A callable table is the function table kernels index through a bindless slot
// of the resource heap: slot i calls function i; a function the pipeline cannot
// give a handle for leaves its slot calling a harmless stub.
//
// Render pipelines are records of the raster state (functions, blending,
// depth) that the raster pass reads.
//
// Reference counting: a library record holds one reference to its library and
// one to its binary function; pipelines, binary functions and tables hold their
// own, so a library stays loaded while anything built from it exists.

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "rhi/rhi.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Libraries and binary functions.

// Compiles the source into a library. On failure prints one line
// "Shader Compilation Error: %s\n" with the compiler's message on standard
// output and returns Compilation_Failed with an empty record. The record's
// binary function is always none. `control` (rhi/shader_compiler.h) can keep
// the compiler from running or cancel it; a library it leaves unmade fails
// without the line.
// Asserts "Device is nil", "Device is invalid", "Shader source code string must not be empty".
struct Shader_Compile_Control;
Shader_Error create_shader_library(Device* device, std::string_view source, Shader_Library* library,
                                   const Shader_Compile_Control* control = nullptr);
// The reason the device's last failed compile gave (the compiler's message,
// or why the compiler could not run, such as a temporary folder that cannot
// be made); empty while none has failed. Compiles on other threads may
// replace it at any time.
std::string shader_library_last_error(const Device* device);
// Releases the binary function the record holds, then resolves the named
// function of the library into a new binary function stored in the record
// (none when the library has no such function).
// Asserts "Device is nil", "Device is invalid", "Shader Library is invalid", "Function name must not be empty".
void compile_shader_binary_function(Device* device, Shader_Library* library, std::string_view name);
// One more reference to the record's library (a second record sharing it).
void shader_library_retain(const Shader_Library& library);
// Releases the record's binary function and its library reference and clears
// the record. Nothing for an empty record.
void destroy_shader_library(Shader_Library* library);

// ---------------------------------------------------------------------------
// Compute pipelines.

enum class Linked_Function_Kind : u32 { Source = 0, Binary = 1 };

// One function to link into a pipeline or to place in a callable table.
struct Linked_Function {
    Library_Object* library = nullptr;  // none: the pipeline's own library
    Binary_Function_Object* binary_function = nullptr;
    std::string name;
    Linked_Function_Kind kind = Linked_Function_Kind::Source;
};

struct Compute_Pipeline_Desc {
    Shader_Library lib;
    std::string entry_point;
    std::vector<Linked_Function> linked_functions;
    // An existing pipeline state to re-link with binary functions, or none.
    Compute_Pipeline_State* base_pipeline = nullptr;
    // Make the pipeline accept binary functions later even when none are linked now.
    bool force_binary_linking = false;
};

// How a pipeline's functions were linked.
#define LMK_PIPELINE_LINKING_MEMBERS(X) \
    X(None, 0)                          \
    X(Static, 1)                        \
    X(Dynamic, 2)                       \
    X(Relinked, 3)
LMK_ENUM(Pipeline_Linking, u32, LMK_PIPELINE_LINKING_MEMBERS, "Unknown")

// Builds a compute pipeline. Linking roads, in order: when every linked
// function is binary, re-link the base pipeline (when given and it accepts
// binary functions), else link the binaries dynamically; when that fails or
// not every function is binary, link every function statically by name.
// Creation_Failed with an empty record when the entry point or a function
// cannot be found.
// Asserts "Device is nil", "Device is invalid", "Desc.lib is invalid", "Entry point string must not be empty".
Pipeline_Error create_compute_pipeline_desc(Device* device, const Compute_Pipeline_Desc& desc,
                                            Compute_Pipeline* pipeline);
// The short form: every name linked from the library by name (statically).
// Asserts "Device is invalid", "Shader Library is invalid", "Entry point string must not be empty".
Pipeline_Error create_compute_pipeline(Device* device, const Shader_Library& library, std::string_view entry_point,
                                       std::span<const std::string> function_names, Compute_Pipeline* pipeline);

// What a pipeline was built with (None for a pipeline without a library).
Pipeline_Linking compute_pipeline_linking(const Compute_Pipeline& pipeline);
bool compute_pipeline_accepts_binary_functions(const Compute_Pipeline& pipeline);
u32 compute_pipeline_linked_function_count(const Compute_Pipeline& pipeline);

// ---------------------------------------------------------------------------
// Render pipelines.

#define LMK_BLEND_FACTOR_MEMBERS(X) \
    X(Zero, 0)                      \
    X(One, 1)                       \
    X(Src_Alpha, 2)                 \
    X(One_Minus_Src_Alpha, 3)       \
    X(Dst_Alpha, 4)                 \
    X(One_Minus_Dst_Alpha, 5)
LMK_ENUM(Blend_Factor, u32, LMK_BLEND_FACTOR_MEMBERS, "Unknown")
#define LMK_BLEND_OP_MEMBERS(X) \
    X(Add, 0)                   \
    X(Subtract, 1)              \
    X(Min, 2)                   \
    X(Max, 3)
LMK_ENUM(Blend_Op, u32, LMK_BLEND_OP_MEMBERS, "Unknown")
#define LMK_COMPARE_FUNCTION_MEMBERS(X) \
    X(Never, 0)                         \
    X(Less, 1)                          \
    X(Equal, 2)                         \
    X(Less_Equal, 3)                    \
    X(Greater, 4)                       \
    X(Not_Equal, 5)                     \
    X(Greater_Equal, 6)                 \
    X(Always, 7)
LMK_ENUM(Compare_Function, u32, LMK_COMPARE_FUNCTION_MEMBERS, "Unknown")

// The device's reading of out-of-range values: a factor above 5 is One, an
// operation above 3 is Add, a compare function above 7 is Less, a colour
// format outside 1 to 17 is Undefined (invalid).
Blend_Factor device_blend_factor(Blend_Factor factor);
Blend_Op device_blend_op(Blend_Op op);
Compare_Function device_compare_function(u32 compare);
Texture_Format device_color_format(Texture_Format format);

struct Render_Pipeline_Desc {
    Shader_Library lib;
    std::string vertex_function;
    std::string fragment_function;
    bool blending_enabled = false;
    Blend_Factor src_rgb_factor = Blend_Factor::One;
    Blend_Factor dst_rgb_factor = Blend_Factor::Zero;
    Blend_Op rgb_op = Blend_Op::Add;
    Blend_Factor src_alpha_factor = Blend_Factor::One;
    Blend_Factor dst_alpha_factor = Blend_Factor::Zero;
    Blend_Op alpha_op = Blend_Op::Add;
    bool depth_write_enabled = false;
    u32 depth_compare = u32(Compare_Function::Less);  // values of Compare_Function; above 7 means Less
    Texture_Format color_format = Texture_Format::Undefined;
    u32 color_attachment_count = 0;  // 0: no colour attachment
    bool depth_enabled = false;      // makes a depth-stencil state
};

struct Blend_State {
    bool enabled = false;
    Blend_Factor src_rgb = Blend_Factor::One;
    Blend_Factor dst_rgb = Blend_Factor::Zero;
    Blend_Op rgb_op = Blend_Op::Add;
    Blend_Factor src_alpha = Blend_Factor::One;
    Blend_Factor dst_alpha = Blend_Factor::Zero;
    Blend_Op alpha_op = Blend_Op::Add;
};

// What the raster pass runs: the two functions of the library (the fragment
// function may be absent), their generated entries and stage-record layouts
// (rhi/kernel_abi.h), and the colour attachment's state.
struct Render_Pipeline_State {
    std::atomic<u32> refs{1};
    Library_Object* library = nullptr;  // retained
    void* vertex_function = nullptr;
    void* fragment_function = nullptr;
    Lmk_Vertex_Entry vertex_entry = nullptr;
    Lmk_Fragment_Entry fragment_entry = nullptr;  // null without a fragment function
    Lmk_Stage_Layout vertex_layout = {};
    Lmk_Stage_Layout fragment_layout = {};
    std::string vertex_name;
    std::string fragment_name;
    bool has_color_attachment = false;
    Texture_Format color_format = Texture_Format::Undefined;
    Blend_State blend;
};

struct Depth_Stencil_State {
    Compare_Function compare = Compare_Function::Less;
    bool write_enabled = false;
};

struct Render_Pipeline {
    Render_Pipeline_State* state = nullptr;        // absent: the pipeline is invalid
    Depth_Stencil_State* depth_stencil = nullptr;  // none when depth is off
};

// Creation_Failed with an empty record when the vertex function is missing, a
// named function cannot be found or was not declared `vertex` / `fragment`,
// or the fragment function's [[stage_in]] record is not the size of the vertex
// function's result.
// Asserts "Device is invalid", "Shader Library is invalid".
Pipeline_Error create_render_pipeline(Device* device, const Render_Pipeline_Desc& desc, Render_Pipeline* pipeline);
// Releases the state and the depth-stencil state; nothing for an empty record.
void destroy_render_pipeline(Render_Pipeline* pipeline);
void render_pipeline_state_retain(Render_Pipeline_State* state);
void render_pipeline_state_release(Render_Pipeline_State* state);

// Blends a source colour over the destination colour (RGBA) with the state.
// With blending off the source replaces the destination. Min and max ignore
// the factors. The rasteriser blends with the inline form, so the two agree to
// the bit.
void blend_colors(const Blend_State& blend, const float src[4], const float dst[4], float out[4]);

[[gnu::always_inline]] inline float blend_factor_value(Blend_Factor f, float src_alpha, float dst_alpha) {
    switch (f) {
        case Blend_Factor::Zero: return 0.0f;
        case Blend_Factor::One: return 1.0f;
        case Blend_Factor::Src_Alpha: return src_alpha;
        case Blend_Factor::One_Minus_Src_Alpha: return 1.0f - src_alpha;
        case Blend_Factor::Dst_Alpha: return dst_alpha;
        case Blend_Factor::One_Minus_Dst_Alpha: return 1.0f - dst_alpha;
    }
    return 1.0f;  // beyond the table: One
}

[[gnu::always_inline]] inline float blend_combine(Blend_Op op, float s, float d, float sf, float df) {
    switch (op) {
        case Blend_Op::Add: return s * sf + d * df;
        case Blend_Op::Subtract: return s * sf - d * df;
        case Blend_Op::Min: return s < d ? s : d;
        case Blend_Op::Max: return s > d ? s : d;
    }
    return s * sf + d * df;  // beyond the table: Add
}

[[gnu::always_inline]] inline void blend_colors_inline(const Blend_State& blend, const float src[4], const float dst[4], float out[4]) {
    if (!blend.enabled) {
        for (int i = 0; i < 4; ++i) out[i] = src[i];
        return;
    }
    float sa = src[3], da = dst[3];
    float src_rgb = blend_factor_value(blend.src_rgb, sa, da), dst_rgb = blend_factor_value(blend.dst_rgb, sa, da);
    float src_a = blend_factor_value(blend.src_alpha, sa, da), dst_a = blend_factor_value(blend.dst_alpha, sa, da);
    for (int i = 0; i < 3; ++i) out[i] = blend_combine(blend.rgb_op, src[i], dst[i], src_rgb, dst_rgb);
    out[3] = blend_combine(blend.alpha_op, sa, da, src_a, dst_a);
}

// ---------------------------------------------------------------------------
// Callable tables.

// The object a callable table's resource slot points at: the table view that
// shading code reads, then what the host keeps.
struct Callable_Table_Object {
    Lmk_Function_Table_View view;  // kind LMK_OBJECT_KIND_FUNCTION_TABLE
    std::vector<Lmk_Void_Function> functions;
    Compute_Pipeline_State* pipeline = nullptr;  // retained: keeps the functions loaded
};

struct Callable_Table {
    Device* device = nullptr;
    Callable_Table_Object* table = nullptr;  // absent: the table is invalid
    u32 slot = 0;                            // index into the resource descriptor heap
};

// Slot i holds function i: a binary function the pipeline was linked with, or
// the named function of the entry's library (the pipeline's library when the
// entry has none) when the pipeline was linked with it; otherwise the slot stays
// empty. Creation_Failed with an empty record when no resource slot is free.
// Asserts "Device is nil", "Device is invalid", "Pipeline is invalid", "Functions list must not be empty".
Callable_Table_Error create_callable_table_desc(Device* device, const Compute_Pipeline& pipeline,
                                                std::span<const Linked_Function> functions, Callable_Table* table);
// The short form: one source entry per name with the pipeline's library and
// binary function.
// Asserts "Device is invalid", "Compute Pipeline is invalid", "Function names list must not be empty",
// "Pipeline library reference is invalid".
Callable_Table_Error create_callable_table(Device* device, const Compute_Pipeline& pipeline,
                                           std::span<const std::string> function_names, Callable_Table* table);
// Gives the slot back, releases the table and clears the record. The caller
// has let the queues that read the table go idle. Nothing for an empty table.
void destroy_callable_table(Callable_Table* table);

// Residency of a table's allocation (its view object).
// Assert "Residency_Set is invalid", "Callable_Table is invalid".
void residency_set_add_callable_table(Residency_Set set, const Callable_Table& table);
void residency_set_remove_callable_table(Residency_Set set, const Callable_Table& table);

}  // namespace rhi
