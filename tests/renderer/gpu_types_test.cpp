// The shared record header: sizes, alignments and field offsets as the kernels
// expect them, checked on the host and again inside kernel-dialect source
// compiled the way the run-time shader compiler compiles it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "renderer/shaders/gpu_types.h"
#include "support/kernel_text.h"

namespace {

// Checks one set of layout numbers from two sides. Two tables pair what the host compiler measures
// for the header's records with literal numbers written beside it. The layout tests compare the
// two columns, and the kernel test then turns the literal column into static assertions behind the
// header's own text and compiles that as kernel source. A changed record therefore needs its table
// row changed too, and that one edit moves both checks. The remaining tests cover what sizes and
// offsets cannot show: the width of trailing fields, enumerator values, type aliases and zeroed
// bytes.
struct Record_Case {
    // Spelled exactly as the type, because it is pasted into the generated kernel assertions as
    // well as shown in failure traces.
    const char* name;
    size_t size;
    // The literal from the table. The kernel assertions are built from this number and not from
    // the host's measured size, so both compilers answer to the same figure.
    size_t expected_size;
    // Has no expected column beside it: the tests hold each record to 16.
    size_t align;
};

// Stringizes and measures the same argument, so the name cannot drift from the type. REC(Light,
// 128) becomes {"Light", sizeof(Light), 128, alignof(Light)}. The order must follow the struct,
// since three of the four members are size_t and a swap would still compile.
#define REC(T, bytes) Record_Case{#T, sizeof(T), bytes, alignof(T)}

// In the order the header declares them.
const Record_Case RECORDS[] = {
    REC(Light, 128),
    REC(Infinite_Light, 192),
    REC(Light_Portal, 64),
    REC(Material_Uniforms, 2688),
    REC(Ray, 128),
    REC(Hit, 32),
    REC(Shadow_Ray, 64),
    REC(SubMesh_GPU, 16),
    REC(Attribute_Stream_GPU, 16),
    REC(Mesh_GPU, 80),
    REC(LobeClosure, 64),
    REC(MaterialPayload, 288),
    REC(ShadingContext, 176),
    REC(Instance_GPU, 144),
    REC(Light_Tree_Node, 64),
    REC(Integrator_Uniforms, 48),
    REC(Film_Uniforms, 48),
    REC(Frame_Uniforms, 320),
    REC(Bounce_Push_Constants, 64),
};
#undef REC

// One field's measured and required offset. Offsets are kept apart from sizes because two fields
// of equal width can trade places without changing the record's size.
struct Field_Case {
    const char* record;
    const char* field;
    size_t offset;
    // Used twice: against the host's offsetof and inside the generated kernel assertion.
    size_t expected;
};

// FLD(Light, color, 80) becomes {"Light", "color", offsetof(Light, color), 80}; the last two
// values are the measured and the required offset.
#define FLD(T, f, off) Field_Case{#T, #f, offsetof(T, f), off}

// Nested records tie rows together. In Frame_Uniforms, integrator starts at 224 and film at 272,
// exactly the 48 bytes of Integrator_Uniforms later; film's own 48 bytes then end at 320, the size
// of the whole record. Growing either inner record means updating these rows too.
const Field_Case FIELDS[] = {
    FLD(Light, type, 0), FLD(Light, transform, 16), FLD(Light, color, 80), FLD(Light, intensity, 92),
    FLD(Light, exposure, 96), FLD(Light, size_a, 100), FLD(Light, size_b, 104), FLD(Light, texture_index, 108),
    FLD(Light, spread, 112), FLD(Light, _pad1, 116),

    FLD(Infinite_Light, type, 0), FLD(Infinite_Light, texture_index, 4), FLD(Infinite_Light, width, 8),
    FLD(Infinite_Light, height, 12), FLD(Infinite_Light, transform, 16), FLD(Infinite_Light, world_to_light, 80),
    FLD(Infinite_Light, color, 144), FLD(Infinite_Light, intensity, 156), FLD(Infinite_Light, exposure, 160),
    FLD(Infinite_Light, angular_diameter, 164), FLD(Infinite_Light, total_weight, 168),
    FLD(Infinite_Light, flags, 172), FLD(Infinite_Light, cdf_buffer_addr, 176), FLD(Infinite_Light, _pad0, 184),

    FLD(Light_Portal, center, 0), FLD(Light_Portal, width, 12), FLD(Light_Portal, right, 16),
    FLD(Light_Portal, height, 28), FLD(Light_Portal, up, 32), FLD(Light_Portal, _pad0, 44),
    FLD(Light_Portal, normal, 48), FLD(Light_Portal, _pad1, 60),

    FLD(Material_Uniforms, scalars, 0), FLD(Material_Uniforms, vectors, 512), FLD(Material_Uniforms, ints, 2560),

    FLD(Ray, origin, 0), FLD(Ray, direction, 16), FLD(Ray, throughput, 32), FLD(Ray, radiance, 48),
    FLD(Ray, wavelengths, 64), FLD(Ray, wavelength_pdf, 80), FLD(Ray, pixel_id, 96), FLD(Ray, min_distance, 104),
    FLD(Ray, max_distance, 108), FLD(Ray, bounce_left, 112), FLD(Ray, rng_state, 116), FLD(Ray, _pad, 120),

    FLD(Hit, t, 0), FLD(Hit, primitive_id, 4), FLD(Hit, instance_id, 8), FLD(Hit, type, 12),
    FLD(Hit, barycentrics, 16), FLD(Hit, geometry_id, 24), FLD(Hit, _pad, 28),

    FLD(Shadow_Ray, origin, 0), FLD(Shadow_Ray, direction, 16), FLD(Shadow_Ray, contribution, 32),
    FLD(Shadow_Ray, ray_idx, 48), FLD(Shadow_Ray, flags, 52), FLD(Shadow_Ray, _pad, 56),

    FLD(SubMesh_GPU, indices_start, 0), FLD(SubMesh_GPU, indices_count, 4), FLD(SubMesh_GPU, material_index, 8),
    FLD(SubMesh_GPU, _pad, 12),

    FLD(Attribute_Stream_GPU, data_addr, 0), FLD(Attribute_Stream_GPU, attribute_id, 8),
    FLD(Attribute_Stream_GPU, format, 12), FLD(Attribute_Stream_GPU, stride, 14),

    FLD(Mesh_GPU, positions_addr, 0), FLD(Mesh_GPU, normals_addr, 8), FLD(Mesh_GPU, indices_addr, 16),
    FLD(Mesh_GPU, uvs_addr, 24), FLD(Mesh_GPU, tangents_addr, 32), FLD(Mesh_GPU, submeshes_addr, 40),
    FLD(Mesh_GPU, attribute_streams_addr, 48), FLD(Mesh_GPU, attribute_count, 56), FLD(Mesh_GPU, vertex_count, 60),
    FLD(Mesh_GPU, triangle_count, 64), FLD(Mesh_GPU, submesh_count, 68), FLD(Mesh_GPU, _pad, 72),

    FLD(LobeClosure, spectral_weight, 0), FLD(LobeClosure, extra_data, 16), FLD(LobeClosure, normal, 32),
    FLD(LobeClosure, roughness, 44), FLD(LobeClosure, ior, 52), FLD(LobeClosure, sample_weight, 56),
    FLD(LobeClosure, type, 60), FLD(LobeClosure, flags, 61), FLD(LobeClosure, reserved, 62),

    FLD(MaterialPayload, lobes, 0), FLD(MaterialPayload, emission, 256), FLD(MaterialPayload, lobe_count, 272),
    FLD(MaterialPayload, flags, 276), FLD(MaterialPayload, opacity, 280), FLD(MaterialPayload, _pad, 284),

    FLD(ShadingContext, position, 0), FLD(ShadingContext, _pad0, 12), FLD(ShadingContext, normal, 16),
    FLD(ShadingContext, _pad1, 28), FLD(ShadingContext, geom_normal, 32), FLD(ShadingContext, _pad2, 44),
    FLD(ShadingContext, wo, 48), FLD(ShadingContext, _pad3, 60), FLD(ShadingContext, tangent, 64),
    FLD(ShadingContext, uv, 80), FLD(ShadingContext, barycentrics, 88), FLD(ShadingContext, wavelengths, 96),
    FLD(ShadingContext, vertex_indices, 112), FLD(ShadingContext, primitive_id, 124),
    FLD(ShadingContext, instance_id, 128), FLD(ShadingContext, mesh_index, 132),
    FLD(ShadingContext, submesh_index, 136), FLD(ShadingContext, flags, 140),
    FLD(ShadingContext, mesh_gpu_addr, 144), FLD(ShadingContext, instance_gpu_addr, 152),
    FLD(ShadingContext, textures_buffer_addr, 160), FLD(ShadingContext, uniforms_addr, 168),

    FLD(Instance_GPU, transform, 0), FLD(Instance_GPU, normal_matrix, 64), FLD(Instance_GPU, mesh_index, 128),
    FLD(Instance_GPU, material_index, 132), FLD(Instance_GPU, material_bindings_addr, 136),

    FLD(Light_Tree_Node, bbox_min, 0), FLD(Light_Tree_Node, energy, 12), FLD(Light_Tree_Node, bbox_max, 16),
    FLD(Light_Tree_Node, theta_o, 28), FLD(Light_Tree_Node, axis, 32), FLD(Light_Tree_Node, theta_e, 44),
    FLD(Light_Tree_Node, child_or_light_idx, 48), FLD(Light_Tree_Node, light_count, 52),
    FLD(Light_Tree_Node, parent_idx, 56), FLD(Light_Tree_Node, _pad, 60),

    FLD(Integrator_Uniforms, max_bounces, 0), FLD(Integrator_Uniforms, rr_min_bounces, 4),
    FLD(Integrator_Uniforms, light_count, 8), FLD(Integrator_Uniforms, infinite_light_count, 12),
    FLD(Integrator_Uniforms, light_tree_node_count, 16), FLD(Integrator_Uniforms, portal_count, 20),
    FLD(Integrator_Uniforms, clamp_radiance, 24), FLD(Integrator_Uniforms, debug_mode, 28),
    FLD(Integrator_Uniforms, shadow_flags, 32), FLD(Integrator_Uniforms, use_light_tree, 36),
    FLD(Integrator_Uniforms, transparent_shadow_steps, 40), FLD(Integrator_Uniforms, _pad, 44),

    FLD(Film_Uniforms, tonemap_mode, 0), FLD(Film_Uniforms, show_ground_grid, 4),
    FLD(Film_Uniforms, exposure_scale, 8), FLD(Film_Uniforms, gamma_inv, 12), FLD(Film_Uniforms, contrast, 16),
    FLD(Film_Uniforms, saturation, 20), FLD(Film_Uniforms, selected_instance_id, 24),
    FLD(Film_Uniforms, selected_submesh_id, 28), FLD(Film_Uniforms, grid_spacing, 32),

    FLD(Frame_Uniforms, mvp, 0), FLD(Frame_Uniforms, out_texture_idx, 64), FLD(Frame_Uniforms, tlas_idx, 68),
    FLD(Frame_Uniforms, callables_idx, 72), FLD(Frame_Uniforms, intersections_idx, 76),
    FLD(Frame_Uniforms, vertex_buffer_addr, 80), FLD(Frame_Uniforms, ray_buffer_addr, 88),
    FLD(Frame_Uniforms, hit_buffer_addr, 96), FLD(Frame_Uniforms, indirect_args_addr, 104),
    FLD(Frame_Uniforms, accum_buffer_addr, 112), FLD(Frame_Uniforms, lights_buffer_addr, 120),
    FLD(Frame_Uniforms, infinite_lights_buffer_addr, 128), FLD(Frame_Uniforms, instances_buffer_addr, 136),
    FLD(Frame_Uniforms, meshes_buffer_addr, 144), FLD(Frame_Uniforms, shadow_ray_buffer_addr, 152),
    FLD(Frame_Uniforms, shadow_counter_addr, 160), FLD(Frame_Uniforms, shadow_indirect_args_addr, 168),
    FLD(Frame_Uniforms, textures_buffer_addr, 176), FLD(Frame_Uniforms, material_uniforms_addr, 184),
    FLD(Frame_Uniforms, light_tree_buffer_addr, 192), FLD(Frame_Uniforms, light_tree_leaf_addr, 200),
    FLD(Frame_Uniforms, portals_buffer_addr, 208), FLD(Frame_Uniforms, _pad_addr, 216),
    FLD(Frame_Uniforms, integrator, 224), FLD(Frame_Uniforms, film, 272),

    FLD(Bounce_Push_Constants, frame_uniforms_addr, 0), FLD(Bounce_Push_Constants, current_queue_addr, 8),
    FLD(Bounce_Push_Constants, next_queue_addr, 16), FLD(Bounce_Push_Constants, current_counter_addr, 24),
    FLD(Bounce_Push_Constants, next_counter_addr, 32), FLD(Bounce_Push_Constants, sample_index, 40),
    FLD(Bounce_Push_Constants, bounce_index, 44), FLD(Bounce_Push_Constants, resolve_flags, 48),
    FLD(Bounce_Push_Constants, _pad0, 52),
};
#undef FLD

TEST(GpuTypes_Layout, RecordSizesAndAlignment) {
    for (const Record_Case& r : RECORDS) {
        // Names the record in the failure message, since the expectations below print just
        // numbers. They do not stop the loop, so one run reports each wrong record.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.size, r.expected_size);
        // Checked separately because size alone would not reveal a lost alignment: a 16-byte
        // record can still measure 16 bytes with a weaker alignment.
        EXPECT_EQ(r.align, 16u);
    }
}

TEST(GpuTypes_Layout, FieldOffsets) {
    for (const Field_Case& f : FIELDS) {
        // Labels a failure as, for example, "Light.color".
        SCOPED_TRACE(std::string(f.record) + "." + f.field);
        EXPECT_EQ(f.offset, f.expected);
    }
}

// An offset shows where a field starts, not where the last one ends. A final field could widen
// into the tail padding and leave each size and offset above unchanged, so these widths are pinned
// on their own.
TEST(GpuTypes_Layout, FieldWidthsAtRecordEnds) {
    // Light's named fields end at 124 and alignment alone fills the record.
    EXPECT_EQ(offsetof(Light, _pad1) + sizeof(Light{}._pad1), 124u);
    // Format and stride share the last four bytes of an attribute stream.
    EXPECT_EQ(sizeof(Attribute_Stream_Format), 2u);
    // Stride starts at offset 14, so two bytes end it exactly at the record's 16.
    EXPECT_EQ(sizeof(Attribute_Stream_GPU{}.stride), 2u);
    // The lobe type and its flags are single bytes.
    EXPECT_EQ(sizeof(Lobe_Type), 1u);
    EXPECT_EQ(sizeof(LobeClosure{}.flags), 1u);
    // Light relies on this: color at 80 plus 12 bytes puts intensity at 92. A 16-byte vector would
    // push it to 96.
    EXPECT_EQ(sizeof(packed_float3), 12u);
    // Fixes the field that follows a matrix: Light's transform at 16 plus 64 gives color at 80.
    EXPECT_EQ(sizeof(float4x4), 64u);
}

// These values are stored in records as plain numbers, so both sides must agree on them. Where
// enumerators count up from their predecessor, checking a later one also catches an insertion or
// removal before it.
TEST(GpuTypes_Layout, EnumValuesAndAliases) {
    EXPECT_EQ((uint32_t)LightType::Spot, 4u);
    EXPECT_EQ((uint32_t)InfiniteLightType::Shader_Node_Sky, 4u);
    EXPECT_EQ((uint32_t)Tonemap_Mode::Filmic, 3u);
    EXPECT_EQ((uint32_t)Postprocess_Quality::High_Quality, 2u);
    EXPECT_EQ((uint32_t)Debug_View_Mode::Lobe_Weight, 8u);
    EXPECT_EQ((uint16_t)Attribute_Stream_Format::Float32_4, 3u);
    EXPECT_EQ((uint8_t)Lobe_Type::Thin_Film, 6u);
    // The alias must name the very same type; a separate struct with an identical layout would
    // pass the size checks but fail here. The inner parentheses keep the comma in the template
    // arguments from splitting the macro's argument.
    EXPECT_TRUE((std::is_same_v<ShadowRay, Shadow_Ray>));
    EXPECT_TRUE((std::is_same_v<MeshDescriptor, Mesh_GPU>));
    EXPECT_TRUE((std::is_same_v<InstanceDescriptor, Instance_GPU>));
    EXPECT_TRUE((std::is_same_v<SubMeshDescriptor, SubMesh_GPU>));
    EXPECT_TRUE((std::is_same_v<renderer::Light_Tree_Node, Light_Tree_Node>));
    // Value-initialised records are all zero, the state the host writes padding in.
    Frame_Uniforms fu{};
    // Reads raw bytes instead of fields, so gaps between fields and the tail are covered as well.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&fu);
    // ASSERT stops at the first nonzero byte and prints its offset, instead of reporting up to 320
    // failures.
    for (size_t i = 0; i < sizeof(fu); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// Kernel source embeds the header text after the force-included prelude; the
// same layout must come out there. Compiles the header that way, with every
// size and offset of the tables above as a static assertion.
TEST(GpuTypes_Kernel, HeaderCompilesAsKernelSourceWithSameLayout) {
    // The source directory comes from a macro joined to the path as a string literal, so the test
    // does not depend on the working directory.
    std::ifstream in(LMK_SOURCE_DIR "/src/renderer/shaders/gpu_types.h");
    // Without this stop, an unopened file would leave assertions about undeclared records and bury
    // the real cause in compile errors.
    ASSERT_TRUE(in.good());
    std::stringstream header;
    header << in.rdbuf();

    std::string src = header.str();
    // Provides offsetof for the assertions below. The leading newline keeps the directive on a
    // line of its own even if the header text does not end in one.
    src += "\n#include <stddef.h>\n";
    // Makes the compile fail if the prelude was not included first, so the assertions cannot pass
    // in a setup the kernels do not use.
    src += "#ifndef LMK_PRELUDE\n#error prelude missing\n#endif\n";
    // For Light this writes: static_assert(sizeof(Light) == 128 && alignof(Light) == 16, "record
    // Light"); the message names the record in the compile error.
    for (const Record_Case& r : RECORDS)
        src += "static_assert(sizeof(" + std::string(r.name) + ") == " + std::to_string(r.expected_size) +
               " && alignof(" + r.name + ") == 16, \"record " + r.name + "\");\n";
    // Yields lines such as static_assert(offsetof(Light, color) == 80, "Light.color"); these need
    // the included offsetof.
    for (const Field_Case& f : FIELDS)
        src += "static_assert(offsetof(" + std::string(f.record) + ", " + f.field + ") == " +
               std::to_string(f.expected) + ", \"" + f.record + "." + f.field + "\");\n";
    // The dialect uses the records as the kernels will.
    src += "kernel void probe(device Light* lights, device Ray* rays, uint tid) {\n"
           "    float3 p = lights[tid].transform[3].xyz;\n"
           "    rays[tid].origin = float4(p + float3(lights[tid].color), 1.0f);\n"
           "    rays[tid].bounce_left = (uint)lights[tid].type == (uint)LightType::Spot ? 1u : 0u;\n"
           "}\n";

    // Compares the returned text with an empty string instead of testing a flag, so a failure
    // prints that text.
    EXPECT_EQ(lmk_test::check_kernel_text(src, "kernel"), "");
}

}  // namespace
