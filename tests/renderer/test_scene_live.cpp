// Live edits of an uploaded scene: appended textures, light and sky edits,
// instance edits and material uniform blocks.
#include <fstream>

#include "image/crc32_internal.h"
#include "image/png_writer.h"
#include "rhi/fault_injection.h"
#include "scene_upload_fixture.h"

namespace {

using renderer::Render_Error;
using upload_test::Upload_Fixture;

using scene_live = Upload_Fixture;

// Reads the whole heap as 4-byte entries, so the spare entries past the last texture come back
// too. A 4096-byte heap gives 1024 values whatever the number of textures in use.
std::vector<uint32_t> table_of(const renderer::Scene_GPU& g) {
    return upload_test::records<uint32_t>(g.texture_table_heap, g.texture_table_heap.size / 4);
}

// Checks the table over its full length, not just the used part, so a stale slot left in the spare
// room after a growth would show. The ASSERT macros return from this helper alone: the calling
// test goes on after a mismatch, though it is marked as failed.
void expect_table_matches(const renderer::Scene_GPU& g) {
    const std::vector<uint32_t> table = table_of(g);
    ASSERT_GE(table.size(), g.textures.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // The && binds tighter than the ?: and stops early, so textures[i] is not read for a spare
        // entry. A texture that did not load is expected to look like a spare entry, with all bits
        // set, while still taking up its index.
        const uint32_t want = i < g.textures.size() && g.textures[i].texture ? g.textures[i].slot : 0xFFFFFFFFu;
        ASSERT_EQ(table[i], want) << "entry " << i;
    }
}

// The 1024th texture still fits the table the upload made; the 1025th grows it.
TEST_F(scene_live, appended_textures_fill_the_table_and_grow_it_past_1024) {
    const std::vector<uint8_t> png = upload_test::png_bytes(2, 2, 255, 0, 0);
    // One fewer than 1024, so that the first append lands on index 1023, the last entry of the
    // table, and the second has to grow it.
    for (int i = 0; i < 1023; ++i) cpu.textures.push_back(upload_test::embedded_texture(png));
    ASSERT_EQ(upload(), Render_Error::None);
    const rhi::Cpu_Buffer* first_table = scene.texture_table_heap.buffer;
    // 1024 entries of 4 bytes.
    ASSERT_EQ(scene.texture_table_heap.size, 4096u);

    // The argument after the bytes chooses the pixel format: 1 here ends as RGBA8_Srgb, and 0 in
    // the file append further down ends as RGBA8_Unorm.
    renderer::Texture_Append_Result a =
        renderer::scene_gpu_append_texture_from_memory(&r, &queue, &scene, png, 1, nullptr, false);
    ASSERT_EQ(a.error, Render_Error::None);
    EXPECT_EQ(a.index, 1023);
    EXPECT_EQ(scene.texture_table_heap.buffer, first_table) << "rewritten in place";
    EXPECT_EQ(scene.textures[1023].format, rhi::Texture_Format::RGBA8_Srgb);
    expect_table_matches(scene);

    // From a file, as linear data. The grown table replaces the old one in the
    // residency set (counted: a freed block's address may come back at once).
    const uint32_t resident = rhi::residency_set_allocation_count(scene.residency_set);
    const std::string path = wf_test::output_path("lmk_scene_live_append.png");
    // 3 x 2 pixels of 4 bytes. The odd width of 3 differs from the 2 x 2 textures already there,
    // so the width check below can tell that the file itself was read.
    const std::vector<uint8_t> px(3 * 2 * 4, 128);
    ASSERT_TRUE(image::write_png_rgba(path, 3, 2, px));
    upload_test::Log_Capture log;
    renderer::Texture_Append_Result b = renderer::scene_gpu_append_texture(&r, &queue, &scene, path, 0, nullptr, false);
    const std::string text = log.text();
    ASSERT_EQ(b.error, Render_Error::None);
    EXPECT_EQ(b.index, 1024);
    // 1025 entries need 4100 bytes, and the next multiple of 256 is 4352, which gives 1088
    // entries. The 63 spare ones must read as unbound, which the table check below covers.
    EXPECT_EQ(scene.texture_table_heap.size, 4352u);
    EXPECT_EQ(scene.textures[1024].format, rhi::Texture_Format::RGBA8_Unorm);
    EXPECT_EQ(scene.textures[1024].width, 3u);
    // Each append so far has brought a heap of its own, beside the heap that the upload shares
    // among its textures.
    EXPECT_EQ(scene.extra_texture_heaps.size(), 2u);
    EXPECT_TRUE(rhi::residency_set_contains(scene.residency_set, scene.texture_table_heap.buffer));
    // The new table takes the place of the old one, a net change of zero, so the whole difference
    // comes from the heap of the second appended texture. Had the old table stayed resident, the
    // count would be up by two.
    EXPECT_EQ(rhi::residency_set_allocation_count(scene.residency_set), resident + 1) << "one more texture heap";
    EXPECT_NE(text.find("Dynamically uploaded texture [1024]"), std::string::npos) << text;
    expect_table_matches(scene);

    // Failures append nothing, and say why: a file over the bound is refused
    // from its header, not read whole and called a device failure.
    std::vector<uint8_t> huge = upload_test::png_bytes(4, 4, 1, 2, 3);
    // A PNG keeps its width at bytes 16 to 19 and its height at 20 to 23, after the 8-byte
    // signature and the length and type of the IHDR chunk, high byte first. 24000 is 0x5DC0, so
    // the shifts of 24, 16, 8 and 0 write 00 00 5D C0 into both fields.
    for (int k = 0; k < 4; k++) huge[16 + k] = huge[20 + k] = uint8_t(24000u >> (24 - 8 * k));
    // The chunk CRC covers the 4 type bytes and the 13 data bytes, 17 from offset 12, and is
    // stored at offset 29. It has to be computed after the size is patched; that way the claimed
    // size is what the header is refused for, not a failed checksum.
    const uint32_t crc = image::_fast_crc32_simd(huge.data() + 12, 17, 0);
    for (int k = 0; k < 4; k++) huge[29 + k] = uint8_t(crc >> (24 - 8 * k));
    const std::string huge_path = wf_test::output_path("lmk_scene_live_huge.png");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before an append opens it.
    std::ofstream(huge_path, std::ios::binary).write(reinterpret_cast<const char*>(huge.data()), std::streamsize(huge.size()));
    // The number of bytes selects the call made in the loop: none means append from the path,
    // exactly one means append an empty byte vector, and more means append those bytes. An empty
    // reason means that the text is not compared.
    struct Bad {
        const char* name;
        std::string path;
        std::vector<uint8_t> bytes;
        Render_Error want;
        std::string reason;
    };
    const Bad bad[] = {
        {"empty path", "", {}, Render_Error::Invalid_Parameter, ""},
        {"missing file", "/nonexistent/lmk/texture.png", {}, Render_Error::Texture_Allocation_Failed, "it does not exist"},
        {"file over the bound", huge_path, {}, Render_Error::Texture_Allocation_Failed,
         "24000 x 24000 decodes to 2.1 GiB, above the 512 MiB allowed for one texture"},
        {"empty bytes", "", {1}, Render_Error::Invalid_Parameter, ""},
        {"bytes that are no image", "", {1, 2, 3, 4, 5, 6, 7, 8}, Render_Error::Texture_Allocation_Failed,
         "its content is not an image format this program decodes (PNG, OpenEXR, JPEG, Radiance HDR, BMP, TGA)"},
        {"bytes over the bound", "", huge, Render_Error::Texture_Allocation_Failed,
         "24000 x 24000 decodes to 2.1 GiB, above the 512 MiB allowed for one texture"},
    };
    // The cases share one scene and run one after another, so the counts at the end of each pass
    // also show that the earlier refusals left nothing behind. At 4 bytes a pixel, 24000 x 24000
    // comes to 2,304,000,000 bytes, the 2.1 GiB named in the reasons.
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        renderer::Texture_Append_Result res;
        // The single byte in the "empty bytes" case is a marker and is never passed on. It is
        // needed because an empty vector already stands for the path cases.
        if (c.bytes.empty())
            res = renderer::scene_gpu_append_texture(&r, &queue, &scene, c.path, 1, nullptr, false);
        else if (c.bytes.size() == 1)
            res = renderer::scene_gpu_append_texture_from_memory(&r, &queue, &scene, {}, 1, nullptr, false);
        else
            res = renderer::scene_gpu_append_texture_from_memory(&r, &queue, &scene, c.bytes, 1, nullptr, false);
        EXPECT_EQ(res.error, c.want);
        if (!c.reason.empty()) EXPECT_EQ(image::gpu_texture_report_reason(res.report), c.reason);
        EXPECT_EQ(res.index, -1);
        EXPECT_EQ(scene.textures.size(), 1025u);
        EXPECT_EQ(scene.extra_texture_heaps.size(), 2u);
    }
}

struct Sky_Fixture : Upload_Fixture {
    // A scene under an unbaked sky, uploaded (which bakes it).
    void SetUp() override {
        // The base fixture goes first, since the scene, renderer and device used below are its
        // members. If an ASSERT here fails, gtest does not run the test body.
        Upload_Fixture::SetUp();
        cpu.meshes.push_back(upload_test::quad_mesh(1));
        cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
        cpu.infinite_lights.push_back(upload_test::unbaked_sky());
        ASSERT_EQ(upload(), Render_Error::None);
        ASSERT_TRUE(scene.has_baked_sky);
    }
    // Submits a sky as if it had never been baked: the texture index, table address and flag bit 2
    // are cleared on a copy. A reused bake can therefore come only from comparing the settings
    // with the last bake, not from fields carried in by the light. The finite light list is empty,
    // so these edits also leave the scene without finite lights.
    void edit(Infinite_Light sky) {
        sky.texture_index = -1;
        sky.cdf_buffer_addr = 0;
        sky.flags &= ~2u;
        std::vector<Infinite_Light> lights = {sky};
        renderer::scene_gpu_update_lights(&r, &scene, {}, lights, &cpu, nullptr);
    }
    // Reads the record back from the heap on each call, so it shows what a kernel would read after
    // the latest edit and not a saved copy.
    Infinite_Light uploaded_sky() { return upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0]; }
};
using scene_live_sky = Sky_Fixture;

// Takes note of the baked index, the shared heap and the table address after the upload, then
// edits with equal settings and with changed ones. The index must hold in both halves, because the
// lights and the texture table refer to the sky through it.
TEST_F(scene_live_sky, identical_settings_reuse_the_bake_and_changed_ones_replace_it_in_place) {
    const uint32_t baked = scene.baked_sky_texture;
    const rhi::Cpu_Buffer* shared_heap = scene.texture_heap.heap;
    const uint64_t first_table = uploaded_sky().cdf_buffer_addr;
    ASSERT_NE(first_table, 0u);

    // The same settings twice: no new bake, no new texture, the table kept.
    for (int i = 0; i < 2; ++i) {
        // Going through edit() means the light arrives without its index or table, so both values
        // checked below had to be filled in again by the update.
        edit(upload_test::unbaked_sky());
        EXPECT_EQ(cpu.textures.size(), 1u);
        EXPECT_EQ(scene.textures.size(), 1u);
        EXPECT_EQ(uploaded_sky().texture_index, int32_t(baked));
        EXPECT_EQ(uploaded_sky().cdf_buffer_addr, first_table);
        EXPECT_EQ(cpu.infinite_lights[0].texture_index, int32_t(baked)) << "the scene keeps the baked index";
    }

    // Changed settings, a few times in a row: the texture is replaced at the
    // same index, the previous replacement's heap is released, and the
    // upload's shared heap stays.
    for (int step = 0; step < 3; ++step) {
        // The passes use turbidity 3, 4 and 5, so each differs from the one before it and cannot
        // be served by the previous bake.
        Infinite_Light sky = upload_test::unbaked_sky();
        sky.transform[3][0] = 3.0f + float(step);  // turbidity
        edit(sky);
        EXPECT_EQ(cpu.textures.size(), 1u);
        EXPECT_EQ(scene.textures.size(), 1u);
        EXPECT_EQ(uploaded_sky().texture_index, int32_t(baked));
        EXPECT_EQ(scene.baked_sky_params.turbidity, 3.0f + float(step));
        EXPECT_EQ(scene.extra_texture_heaps.size(), 1u) << "one heap for the current bake only";
        EXPECT_EQ(scene.texture_heap.heap, shared_heap);
        // The index stays the same but the texture behind it is new, so its slot may differ. The
        // table entry has to follow it, or shaders would sample through the slot of a released
        // texture.
        EXPECT_EQ(table_of(scene)[baked], scene.textures[baked].slot);
        EXPECT_EQ(uploaded_sky().flags & 2u, 2u) << "the rebaked sky's table was rebuilt";
        // The heap may have been replaced by the edit, so its address is taken anew in each pass.
        // With a single environment light the table starts right at the beginning of the heap.
        const uint64_t base = rhi::gpu_heap_range(scene.env_cdf_heap).address;
        EXPECT_EQ(uploaded_sky().cdf_buffer_addr, base);
    }
}

// Makes the creation of the new bake's heap fail and checks that the old bake is still in place.
// The replacement must therefore be created before the current texture is let go, or the sky would
// be left with nothing to sample.
TEST_F(scene_live_sky, a_rebake_that_cannot_reach_the_gpu_keeps_the_cached_texture_and_warns) {
    Infinite_Light sky = upload_test::unbaked_sky();
    sky.transform[3][0] = 6.0f;
    upload_test::Log_Capture log;
    // The 1 makes the very next texture heap creation fail. Arming comes after the fixture's
    // upload, which creates texture heaps too and would otherwise use up the fault.
    rhi::fault_injection_arm(rhi::Fault_Kind::Texture_Heap, 1);
    edit(sky);
    // Shows that the edit did try to create a heap. Without this check the test would also pass if
    // the changed turbidity were ignored and no bake were attempted.
    EXPECT_TRUE(rhi::fault_injection_fired());
    rhi::fault_injection_disarm();
    const std::string text = log.text();
    EXPECT_NE(text.find("could not be loaded"), std::string::npos) << text;
    EXPECT_EQ(uploaded_sky().texture_index, int32_t(scene.baked_sky_texture));
    EXPECT_TRUE(scene.textures[scene.baked_sky_texture].texture);
    EXPECT_EQ(scene.textures.size(), 1u);
}

// Environment tables: a light added with a texture that already has a table
// takes its fields; a table in a released heap is never pointed at.
TEST_F(scene_live, environment_tables_are_reused_and_never_left_pointing_at_a_released_heap) {
    gpu_scene::Scene_Texture t = upload_test::embedded_texture(upload_test::png_bytes(8, 4, 200, 150, 100), false);
    t.keep_float_pixels = 1;
    cpu.textures.push_back(std::move(t));
    Infinite_Light env = upload_test::ambient(1, 1, 1);
    env.type = InfiniteLightType::Environment_Map;
    env.texture_index = 0;
    cpu.infinite_lights.push_back(env);
    ASSERT_EQ(upload(), Render_Error::None);
    // This copy carries the table address, size, weight and flag that the upload filled in,
    // whereas env still has none of them. The two lights below thus differ in exactly what the
    // update must copy across.
    const Infinite_Light first = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0];
    ASSERT_NE(first.cdf_buffer_addr, 0u);
    const rhi::Cpu_Buffer* env_heap = scene.env_cdf_heap.buffer;

    // A second light on the same texture, without a table.
    std::vector<Infinite_Light> lights = {first, env};
    lights[1].intensity = 0.5f;
    renderer::scene_gpu_update_lights(&r, &scene, {}, lights, &cpu, nullptr);
    std::vector<Infinite_Light> up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 2);
    // The same heap pointer means that the first light's address is still valid. A rebuild would
    // have moved the table and made the copied address wrong.
    EXPECT_EQ(scene.env_cdf_heap.buffer, env_heap) << "copied, not rebuilt";
    EXPECT_EQ(up[1].cdf_buffer_addr, first.cdf_buffer_addr);
    EXPECT_EQ(up[1].width, first.width);
    EXPECT_EQ(up[1].total_weight, first.total_weight);
    EXPECT_EQ(up[1].flags & 2u, 2u);
    EXPECT_EQ(scene.infinite_light_count, 2u);

    // A sky rebake rebuilds the tables into a new heap; a record whose
    // texture is gone but which still points into the old heap is cleared.
    Infinite_Light stale = first;
    stale.texture_index = -1;
    // The order fixes the records checked below: 0 is the old environment map, 1 is the sky that
    // forces the rebuild, and 2 is the light whose texture index is gone but whose address and
    // flag still look valid.
    lights = {first, upload_test::unbaked_sky(), stale};
    renderer::scene_gpu_update_lights(&r, &scene, {}, lights, &cpu, nullptr);
    up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 3);
    const uint64_t base = rhi::gpu_heap_range(scene.env_cdf_heap).address;
    // Two tables now share the heap, so each address is checked against its range, with the end
    // excluded, instead of against an exact offset.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(up[i].flags & 2u, 2u) << i;
        EXPECT_GE(up[i].cdf_buffer_addr, base) << i;
        EXPECT_LT(up[i].cdf_buffer_addr, base + scene.env_cdf_heap.size) << i;
    }
    EXPECT_EQ(up[2].cdf_buffer_addr, 0u);
    EXPECT_EQ(up[2].flags & 2u, 0u);
    EXPECT_EQ(cpu.textures.size(), 2u) << "the sky was appended as a new texture";
    EXPECT_EQ(scene.textures.size(), 2u);
}

// Textures the scene gained after the upload are loaded by the light edit at
// the same index; one that cannot load keeps its place with no slot.
TEST_F(scene_live, textures_added_to_the_scene_keep_their_index_on_the_gpu) {
    cpu.textures.push_back(upload_test::embedded_texture(upload_test::png_bytes(2, 2, 9, 9, 9)));
    ASSERT_EQ(upload(), Render_Error::None);
    gpu_scene::Scene_Texture broken;
    broken.name = "broken";
    // Eight bytes that are no image format, so the decode fails. The texture goes in at index 1,
    // between two good ones, to make any shift of the later index visible.
    broken.data = {1, 2, 3, 4, 5, 6, 7, 8};
    cpu.textures.push_back(std::move(broken));
    cpu.textures.push_back(upload_test::embedded_texture(upload_test::png_bytes(8, 4, 90, 160, 250), false));
    Infinite_Light a = upload_test::ambient(1, 1, 1), b = a;
    a.type = b.type = InfiniteLightType::Environment_Map;
    a.texture_index = 1;
    b.texture_index = 2;
    std::vector<Infinite_Light> lights = {a, b};
    renderer::scene_gpu_update_lights(&r, &scene, {}, lights, &cpu, nullptr);
    // The broken texture still takes up an entry. If it were left out, the 8 x 4 image would move
    // to index 1 and light b, which asks for index 2, would point past the end.
    ASSERT_EQ(scene.textures.size(), 3u);
    EXPECT_FALSE(scene.textures[1].texture);
    ASSERT_TRUE(scene.textures[2].texture);
    EXPECT_EQ(scene.textures[2].width, 8u);
    expect_table_matches(scene);
    const std::vector<Infinite_Light> up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 2);
    EXPECT_EQ(up[0].flags & 2u, 0u) << "an undecodable texture gets no table";
    EXPECT_EQ(up[1].flags & 2u, 2u);
    EXPECT_EQ(up[1].width, 8u);
    // Light a gets no table, so the table of light b is the only one in the heap and starts at its
    // first byte.
    EXPECT_EQ(up[1].cdf_buffer_addr, rhi::gpu_heap_range(scene.env_cdf_heap).address);
}

// Starts from a scene without lights, so the first edit has to grow the light heap and make a
// tree, and the second has to bring the counts back to zero.
TEST_F(scene_live, lights_grow_their_heaps_and_rebuild_the_tree) {
    ASSERT_EQ(upload(), Render_Error::None);
    std::vector<Light> lights;
    for (int i = 0; i < 40; ++i)
        lights.push_back(wf_test::rect_light({float(i), 3, 0}, {1, 0, 0}, {0, 0, 1}, 1, 1, {1, 1, 1}, 5));
    lights[7].texture_index = 99;  // no such texture
    renderer::scene_gpu_update_lights(&r, &scene, lights, {}, &cpu, nullptr);
    EXPECT_EQ(scene.light_count, 40u);
    // 40 records of 128 bytes, above the 4096 bytes that a small scene starts with.
    EXPECT_EQ(scene.lights_heap.size, 5120u);
    // A binary tree with one light in each of its 40 leaves has 2 * 40 - 1 = 79 nodes. At 64 bytes
    // each the nodes end at byte 5056, where the leaf list begins with one 4-byte entry for each
    // light.
    EXPECT_EQ(scene.light_tree_node_count, 79u);
    EXPECT_EQ(scene.light_tree_leaf_offset, 79u * 64u);
    EXPECT_GE(scene.light_tree_heap.size, 79u * 64u + 40u * 4u);
    // An index with no texture behind it is replaced by -1 in the uploaded record, so no shader
    // looks up entry 99 of the table.
    EXPECT_EQ(upload_test::records<Light>(scene.lights_heap, 40)[7].texture_index, -1);
    EXPECT_TRUE(rhi::residency_set_contains(scene.residency_set, scene.lights_heap.buffer));
    // An empty list must also reset the node count. A tree left over from the 40 lights would
    // otherwise send the sampler to lights that are no longer there.
    renderer::scene_gpu_update_lights(&r, &scene, {}, {}, &cpu, nullptr);
    EXPECT_EQ(scene.light_count, 0u);
    EXPECT_EQ(scene.light_tree_node_count, 0u);
}

// 128 instances beyond the upload's fit; 129 are refused with nothing changed.
TEST_F(scene_live, instance_edits_fit_128_more_and_patch_submesh_materials_in_place) {
    cpu.meshes.push_back(upload_test::quad_mesh(1));
    // Materials 0 to 2 are valid, so the bindings 9 and 40 used below name none.
    for (int i = 0; i < 3; ++i) cpu.materials.push_back(upload_test::material("m"));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(3, 0, 0)));
    ASSERT_EQ(upload(), Render_Error::None);
    // Kept from before the edits, to show later that the submesh records stayed at the same
    // address.
    const Mesh_GPU mesh = upload_test::records<Mesh_GPU>(scene.meshes_heap, 1)[0];

    struct Case {
        uint32_t extra;
        Render_Error want;
    };
    // The refused count has to come first: the heap then still holds the upload's two instances,
    // and any partial write would show against them. With those two, the lists have 131 and 130
    // entries.
    for (const Case c : {Case{129, Render_Error::Buffer_Allocation_Failed}, Case{128, Render_Error::None}}) {
        SCOPED_TRACE(c.extra);
        // Copies the whole heap, spare room included, because a refused edit could also leave
        // traces past the two live records.
        const std::vector<uint8_t> before = [&] {
            rhi::Heap_Mapping m = rhi::gpu_heap_cpu_range(scene.instances_heap);
            return std::vector<uint8_t>(m.bytes, m.bytes + m.length);
        }();
        const uint32_t count_before = scene.instance_count;
        std::pmr::vector<gpu_scene::Instance> list;
        // Instance 5 names mesh 77, odd instances bind material 1 and even ones bind 9. The single
        // list thus holds valid records next to both kinds of bad index.
        for (uint32_t i = 0; i < 2 + c.extra; ++i)
            list.push_back(upload_test::instance(i == 5 ? 77 : 0, upload_test::translation(float(i), 0, 0),
                                                 {i % 2 ? 1u : 9u}));
        // The CPU scene takes the new list even when the GPU update is then refused, so the
        // comparisons in the refused case look at the GPU heap and its count alone.
        gpu_scene::replace_scene_instances(&cpu, std::move(list));
        EXPECT_EQ(renderer::scene_gpu_update_instances(&r, &queue, &scene, cpu), c.want);
        if (c.want != Render_Error::None) {
            rhi::Heap_Mapping m = rhi::gpu_heap_cpu_range(scene.instances_heap);
            EXPECT_EQ(std::vector<uint8_t>(m.bytes, m.bytes + m.length), before);
            EXPECT_EQ(scene.instance_count, count_before);
            continue;
        }
        EXPECT_EQ(scene.instance_count, 130u);
        const std::vector<Instance_GPU> rec = upload_test::records<Instance_GPU>(scene.instances_heap, 130);
        EXPECT_EQ(rec[3].material_index, 1u);
        EXPECT_EQ(rec[2].material_index, 0xFFFFFFFFu) << "binding 9 names no material";
        EXPECT_EQ(rec[5].mesh_index, 0u) << "mesh 77 does not exist";
        EXPECT_FLOAT_EQ(rec[129].transform[3][0], 129.0f);
    }

    // A submesh's material changes in place.
    cpu.meshes[0].submeshes[1].material_index = 2;
    cpu.meshes[0].submeshes[0].material_index = 40;  // no such material
    ASSERT_EQ(renderer::scene_gpu_update_instances(&r, &queue, &scene, cpu), Render_Error::None);
    const Mesh_GPU after = upload_test::records<Mesh_GPU>(scene.meshes_heap, 1)[0];
    // An equal address shows that the materials were patched where they are, without moving the
    // geometry.
    EXPECT_EQ(after.submeshes_addr, mesh.submeshes_addr);
    const std::vector<SubMesh_GPU> subs = upload_test::at_address<SubMesh_GPU>(after.submeshes_addr, 2);
    EXPECT_EQ(subs[1].material_index, 2u);
    // A submesh has to have some material, so 40 falls back to 0 here. An instance binding that
    // names no material becomes 0xFFFFFFFF instead and leaves the choice to the submesh.
    EXPECT_EQ(subs[0].material_index, 0u);
    const std::vector<float> px = render(16, 12, gpu_scene::Camera(Loop_Fixture::camera()), 1);
    for (float v : px) ASSERT_TRUE(std::isfinite(v));

    // An instance bound part by part carries one material per submesh; an
    // unknown binding leaves that submesh its own material.
    std::pmr::vector<gpu_scene::Instance> parts;
    // The quad has two submeshes, so two bindings need an array of their own, reached through
    // material_bindings_addr. The single binding of the next instance fits in material_index and
    // needs no array.
    parts.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0), {2u, 9u}));
    parts.push_back(upload_test::instance(0, upload_test::translation(3, 0, 0), {1u}));
    gpu_scene::replace_scene_instances(&cpu, std::move(parts));
    ASSERT_EQ(renderer::scene_gpu_update_instances(&r, &queue, &scene, cpu), Render_Error::None);
    const std::vector<Instance_GPU> rec = upload_test::records<Instance_GPU>(scene.instances_heap, 2);
    ASSERT_NE(rec[0].material_bindings_addr, 0u);
    EXPECT_EQ(upload_test::at_address<uint32_t>(rec[0].material_bindings_addr, 2),
              (std::vector<uint32_t>{2u, 0xFFFFFFFFu}));
    EXPECT_EQ(rec[1].material_bindings_addr, 0u);
    EXPECT_EQ(rec[1].material_index, 1u);
}

// Uniform blocks: one block, all blocks, and growth past the spare room.
TEST_F(scene_live, uniform_updates_rewrite_one_block_or_all_and_grow_the_heap) {
    for (int i = 0; i < 10; ++i) cpu.materials.push_back(upload_test::material("m"));
    ASSERT_EQ(upload(), Render_Error::None);
    // The 10 materials plus 64 spare blocks.
    ASSERT_EQ(scene.material_capacity, 74u);
    // Maps the heap again on each call. The growth further down replaces the heap, and a pointer
    // kept from before it would refer to the old memory.
    auto blocks = [&] {
        rhi::Heap_Mapping m = rhi::gpu_heap_cpu_range(scene.material_uniforms_heap);
        return m;
    };
    auto mark = [&] { std::memset(blocks().bytes, 0xAB, blocks().length); };
    // Blocks are 2688 bytes apart. One byte near the start of each is enough to tell a write,
    // because mark() fills the whole heap with 0xAB first and these materials do not put that
    // value there.
    auto touched = [&](uint32_t i) { return blocks().bytes[size_t(i) * 2688 + 7] != 0xAB; };
    struct Case {
        int32_t index;
        std::vector<uint32_t> rewritten;
    };
    // Index 3 rewrites one block and -1 rewrites all of them. Index 10 is one past the last of the
    // ten materials and is treated like -1.
    const Case cases[] = {{3, {3}}, {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        mark();
        renderer::scene_gpu_update_material_uniforms(&r, &scene, cpu, c.index);
        // Goes two blocks past the ten materials, to show that a full rewrite leaves the spare
        // blocks alone.
        for (uint32_t i = 0; i < 12; ++i) {
            const bool want = std::find(c.rewritten.begin(), c.rewritten.end(), i) != c.rewritten.end();
            EXPECT_EQ(touched(i), want) << "block " << i;
        }
    }
    // Brings the count to 75, one more than the capacity of 74.
    for (int i = 0; i < 65; ++i) cpu.materials.push_back(upload_test::material("m"));
    const uint32_t resident = rhi::residency_set_allocation_count(scene.residency_set);
    // Only block 3 is asked for, but a new heap starts without the other blocks, so the growth has
    // to write them all.
    renderer::scene_gpu_update_material_uniforms(&r, &scene, cpu, 3);
    EXPECT_EQ(rhi::residency_set_allocation_count(scene.residency_set), resident) << "the grown heap replaces the old";
    // Twice the former capacity of 74.
    EXPECT_EQ(scene.material_capacity, 148u);
    EXPECT_EQ(scene.material_uniforms_heap.size, 148u * 2688u);
    EXPECT_TRUE(rhi::residency_set_contains(scene.residency_set, scene.material_uniforms_heap.buffer));
    // Every one of the 75 blocks was written after growing.
    const Material_Uniforms zero = {};
    for (uint32_t i = 0; i < 75; ++i)
        ASSERT_EQ(std::memcmp(blocks().bytes + size_t(i) * 2688, &zero, 16), 0) << "block " << i;
}

}  // namespace
