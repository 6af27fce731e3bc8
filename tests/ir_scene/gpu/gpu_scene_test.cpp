// The GPU scene container: texture deduplication, list replacement, scene
// destruction, the derived "Pointiness" attribute, and the values a camera, a
// placement and a light may hold.

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "common/memory.h"
#include "ir_scene/gpu/derived_attributes.h"
#include "ir_scene/gpu/framing.h"
#include "ir_scene/gpu/types.h"
#include "nodes/graph.h"

namespace {

using gpu_scene::Scene;
using gpu_scene::Scene_Texture;

// Counts the allocations still live in one memory resource. Declare it before whatever allocates
// from `tracker`: locals are destroyed in reverse order, and the tracker must outlast the memory
// it handed out.
struct Tracked {
    common::Tracking_Allocator tracker;
    Tracked() { common::tracking_allocator_init(&tracker, std::pmr::new_delete_resource()); }
    ~Tracked() { common::tracking_allocator_destroy(&tracker); }
    size_t live() const { return common::tracking_live_count(&tracker); }
};

// Builds a record whose strings and bytes come from `r`, so that a tracker passed in sees them.
// `bytes` is measured with strlen: "PNGDATA" gives 7 bytes without the terminator, and content
// holding a zero byte would be cut short there.
Scene_Texture make_texture(std::pmr::memory_resource* r, const char* name, const char* path, uint8_t keep = 0,
                           const char* bytes = "") {
    if (r == nullptr) r = std::pmr::get_default_resource();
    Scene_Texture t;
    t.name = std::pmr::string(name, r);
    t.path = std::pmr::string(path, r);
    t.data = std::pmr::vector<uint8_t>(bytes, bytes + std::strlen(bytes), r);
    // An empty path marks an embedded texture, one that lives only in `data`.
    t.from_file = path[0] != 0;
    t.keep_float_pixels = keep;
    return t;
}

TEST(GpuScene_Texture, DeduplicatesByExactPathOnly) {
    Scene scene;
    // Long names so the strings live on the heap and ownership is visible.
    const char* path = "/textures/some/rather/long/directory/name/albedo_texture.png";
    // The result pairs the index to use with whether the list grew. A duplicate gives the index of
    // the record already there, so the index is valid in both cases.
    auto a = gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "first", path), nullptr);
    EXPECT_EQ(a.index, 0u);
    EXPECT_TRUE(a.appended);

    Scene_Texture second = make_texture(nullptr, "second texture with a long display name", path);
    // std::move is only a cast here. The callee takes the record's contents if it appends it,
    // which is why `second` may be read afterwards in this duplicate case.
    auto b = gpu_scene::append_scene_texture(&scene, std::move(second), nullptr);
    EXPECT_EQ(b.index, 0u);
    EXPECT_FALSE(b.appended);
    // The duplicate stays with the caller, untouched.
    EXPECT_EQ(second.name, "second texture with a long display name");
    EXPECT_EQ(second.path, path);
    EXPECT_EQ(scene.textures[0].name, "first");

    // A path differing only by its last byte or its length is another texture.
    std::string shorter(path, std::strlen(path) - 1);
    // This path lacks only the final "g", so a comparison that stopped at the shorter length would
    // take the two for the same file.
    auto c = gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "c", shorter.c_str()), nullptr);
    EXPECT_EQ(c.index, 1u);
    EXPECT_TRUE(c.appended);
    // Fatal, because the next line indexes element 1.
    ASSERT_EQ(scene.textures.size(), 2u);
    EXPECT_EQ(std::string_view(scene.textures[1].path), shorter);

    // Embedded textures (empty path) with identical bytes are never merged.
    auto d = gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "e0", "", 0, "PNGDATA"), nullptr);
    // Two empty paths are equal as strings, so the empty path has to be exempt from the path
    // comparison, or this record would be merged into the one before it.
    auto e = gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "e1", "", 0, "PNGDATA"), nullptr);
    EXPECT_EQ(d.index, 2u);
    EXPECT_EQ(e.index, 3u);
    EXPECT_TRUE(d.appended && e.appended);
    gpu_scene::destroy_scene(&scene, nullptr);
}

TEST(GpuScene_Texture, KeepFloatPixelsIsOnlyEverRaised) {
    struct Case {
        uint8_t first, second, expected;
    };
    // The four combinations behave as a logical or. In the row {0, 1, 1} the duplicate is dropped,
    // yet its request for float pixels reaches the stored record; in {1, 0, 1} a later user
    // without that need does not take it away.
    const Case cases[] = {{0, 1, 1}, {1, 0, 1}, {0, 0, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.first) << " then " << int(c.second));
        Scene scene;
        gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "env", "sky.exr", c.first), nullptr);
        auto r = gpu_scene::append_scene_texture(&scene, make_texture(nullptr, "env2", "sky.exr", c.second), nullptr);
        EXPECT_FALSE(r.appended);
        ASSERT_EQ(scene.textures.size(), 1u);
        EXPECT_EQ(scene.textures[0].keep_float_pixels, c.expected);
        // Of the duplicate only the flag is merged; the name remains that of the first record.
        EXPECT_EQ(scene.textures[0].name, "env");
    }
}

// A resource that refuses every allocation.
struct Refusing_Resource : std::pmr::memory_resource {
    // A memory resource reports failure by throwing; returning null would break the contract that
    // the pmr containers rely on.
    void* do_allocate(size_t, size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, size_t, size_t) override {}
    // Only the same object counts as equal, so a container does not take over memory from another
    // instance.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(GpuScene_Texture, FailedGrowthKeepsListAndRecord) {
    // Declared before the scene, whose list may stay bound to this resource until the scene is
    // destroyed.
    Refusing_Resource refusing;
    Scene scene;
    // An empty list is placed on the given resource, which then refuses.
    Scene_Texture t = make_texture(nullptr, "a texture whose name is long enough", "a/long/path/to/a/texture.png");
    // The refusal is caught inside the call and comes back as a result. `appended` is false for a
    // duplicate as well, so a caller tells the two apart by the index: 0xFFFFFFFF stands for
    // failure and must not be used to look up a texture.
    auto r = gpu_scene::append_scene_texture(&scene, std::move(t), &refusing);
    EXPECT_EQ(r.index, 0xFFFFFFFFu);
    EXPECT_FALSE(r.appended);
    EXPECT_TRUE(scene.textures.empty());
    // The record was not consumed, so a caller could try again with it.
    EXPECT_EQ(t.name, "a texture whose name is long enough");
}

// A scene with something in every list, all on `r`.
void fill_scene(Scene* scene, std::pmr::memory_resource* r) {
    gpu_scene::destroy_scene(scene, r);  // binds the empty lists to r

    gpu_scene::Mesh mesh;
    // Names in this function are long because short strings are stored inside the string object
    // and would not show up in an allocation count.
    mesh.name = std::pmr::string("a mesh with a long name, long enough", r);
    mesh.positions = std::pmr::vector<std::array<float, 3>>({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, r);
    mesh.normals = std::pmr::vector<std::array<float, 3>>(3, {0, 0, 1}, r);
    mesh.indices = std::pmr::vector<uint32_t>({0, 1, 2}, r);
    mesh.submeshes = std::pmr::vector<gpu_scene::SubMesh>(1, gpu_scene::SubMesh{0, 3, 0}, r);
    mesh.uv_maps = std::pmr::vector<gpu_scene::UV_Map>(r);
    mesh.uv_maps.push_back({std::pmr::string("UVMap with a long name to be on the heap", r),
                            std::pmr::vector<std::array<float, 2>>(3, {0.5f, 0.5f}, r)});
    // Elements are moved in, not copied: a copied pmr string or vector falls back to the default
    // resource, and its memory would escape the tracker.
    scene->meshes.push_back(std::move(mesh));
    // Runs once the mesh is in the scene, so the derived stream is also among the memory that
    // destruction has to return.
    ir_scene::attach_mesh_pointiness(&scene->meshes[0], r);

    gpu_scene::Curves curves;
    curves.name = std::pmr::string("curves with a long name, long enough", r);
    curves.points = std::pmr::vector<std::array<float, 3>>(4, {1, 2, 3}, r);
    curves.radii = std::pmr::vector<float>(4, 0.1f, r);
    scene->curves.push_back(std::move(curves));

    gpu_scene::Instance inst;
    inst.name = std::pmr::string("an instance with a long name, long enough", r);
    inst.material_bindings = std::pmr::vector<uint32_t>(1, 0u, r);
    scene->instances.push_back(std::move(inst));

    gpu_scene::Material mat;
    mat.name = std::pmr::string("a material with a long name, long enough", r);
    mat.graph = nodes::graph_create(r);
    // A node and a pooled string are added so that the graph owns memory of its own beyond the
    // material's lists.
    nodes::node_create(&mat.graph, nodes::CONSTANT_FLOAT_TYPE_ID);
    nodes::graph_alloc_string(&mat.graph, "pooled text");
    mat.texture_indices = std::pmr::vector<uint32_t>(1, 0u, r);
    scene->materials.push_back(std::move(mat));

    nodes::Subgraph group;
    group.name = "a group";
    group.graph = nodes::graph_create(r);
    nodes::node_create(&group.graph, nodes::CONSTANT_FLOAT_TYPE_ID);
    scene->subgraphs.push_back(std::move(group));

    scene->material_functions.push_back({std::pmr::string("evaluate_material_0 ...........", r),
                                         std::pmr::string("evaluate_material_0 ...........", r)});
    scene->bytes = std::pmr::vector<uint8_t>(100, 7, r);
    gpu_scene::append_scene_texture(scene, make_texture(r, "Texture_0 with a long name", "tex/a/b/c/d/e/f.png"), r);
    scene->lights.push_back(Light{});
    scene->infinite_lights.push_back(Infinite_Light{});
    scene->portals.push_back(Light_Portal{});
    gpu_scene::Camera cam;
    cam.name = std::pmr::string("a camera with a long name, long enough", r);
    scene->cameras.push_back(std::move(cam));
    scene->active_camera = 0;
}

// Covers the twelve lists and the active camera index. A list added to Scene has to be added here
// and in `fill_scene`, otherwise the destroy tests would not notice that it was left behind.
bool scene_is_empty(const Scene& s) {
    return s.meshes.empty() && s.curves.empty() && s.instances.empty() && s.materials.empty() &&
           s.subgraphs.empty() && s.material_functions.empty() && s.bytes.empty() && s.textures.empty() &&
           s.lights.empty() && s.infinite_lights.empty() && s.portals.empty() && s.cameras.empty() &&
           s.active_camera == 0;
}

TEST(GpuScene_Destroy, FreesEverythingAndTwiceIsHarmless) {
    Tracked t;
    {
        // The inner block ends the scene's lifetime before the last count, so its destructor is
        // checked too: it must neither free twice nor leave anything behind.
        Scene scene;
        fill_scene(&scene, &t.tracker);
        scene.active_camera = 0;
        // Shows that the scene really allocated from the tracker; without this the zero counts
        // below would prove nothing.
        EXPECT_GT(t.live(), 10u);
        gpu_scene::destroy_scene(&scene, &t.tracker);
        EXPECT_EQ(t.live(), 0u);
        EXPECT_TRUE(scene_is_empty(scene));
        gpu_scene::destroy_scene(&scene, &t.tracker);
        EXPECT_EQ(t.live(), 0u);
        EXPECT_TRUE(scene_is_empty(scene));
    }
    EXPECT_EQ(t.live(), 0u);
}

TEST(GpuScene_Destroy, EmptySceneAllocatesNothing) {
    Tracked t;
    Scene scene;
    // Destroying also binds the empty lists to the given resource, and that must not cost an
    // allocation.
    gpu_scene::destroy_scene(&scene, &t.tracker);
    EXPECT_TRUE(scene_is_empty(scene));
    EXPECT_EQ(t.live(), 0u);
    // A moved-from scene is empty too and destroys cleanly.
    fill_scene(&scene, &t.tracker);
    Scene adopted = std::move(scene);
    // Passing null here still brings the tracker to 0, because each container returns memory to
    // the resource it was built with. The argument does not choose where memory is freed.
    gpu_scene::destroy_scene(&scene, nullptr);
    gpu_scene::destroy_scene(&adopted, nullptr);
    EXPECT_EQ(t.live(), 0u);
}

TEST(GpuScene_Replace, AdoptsNewListsWithTheirMemory) {
    // Two trackers separate the memory of the old scene from that of the replacement lists, so
    // each can be seen to go at the right moment.
    Tracked scene_mem, list_mem;
    Scene scene;
    fill_scene(&scene, &scene_mem.tracker);
    size_t before = scene_mem.live();

    std::pmr::vector<gpu_scene::Instance> instances(&list_mem.tracker);
    for (int i = 0; i < 3; ++i) {
        gpu_scene::Instance inst;
        inst.name = std::pmr::string("replacement instance with a long name", &list_mem.tracker);
        inst.mesh_index = 0;
        instances.push_back(std::move(inst));
    }
    // Taken before the move, for comparison afterwards. A plain move assignment between pmr
    // vectors on different resources moves element by element into a new buffer, since the
    // allocator does not travel with it. An equal pointer therefore shows that the list came over
    // together with its resource.
    const gpu_scene::Instance* data = instances.data();
    gpu_scene::replace_scene_instances(&scene, std::move(instances));
    ASSERT_EQ(scene.instances.size(), 3u);
    EXPECT_EQ(scene.instances.data(), data);  // adopted, not copied
    // The new instances live in `list_mem`, so a drop in this count can come only from the
    // instance that was replaced.
    EXPECT_LT(scene_mem.live(), before);      // the old instance and its strings are gone

    std::pmr::vector<Light> lights(2, Light{}, &list_mem.tracker);
    lights[1].type = LightType::Spot;
    gpu_scene::replace_scene_lights(&scene, std::move(lights));
    ASSERT_EQ(scene.lights.size(), 2u);
    EXPECT_EQ(scene.lights[1].type, LightType::Spot);

    // An empty list is a valid replacement and clears what was there.
    gpu_scene::replace_scene_infinite_lights(&scene, std::pmr::vector<Infinite_Light>(&list_mem.tracker));
    EXPECT_TRUE(scene.infinite_lights.empty());
    gpu_scene::replace_scene_portals(&scene, std::pmr::vector<Light_Portal>(3, Light_Portal{}, &list_mem.tracker));
    EXPECT_EQ(scene.portals.size(), 3u);
    std::pmr::vector<gpu_scene::Camera> cams(&list_mem.tracker);
    cams.emplace_back();
    cams.emplace_back();
    gpu_scene::replace_scene_cameras(&scene, std::move(cams));
    EXPECT_EQ(scene.cameras.size(), 2u);

    gpu_scene::replace_scene_instances(&scene, std::pmr::vector<gpu_scene::Instance>());
    EXPECT_TRUE(scene.instances.empty());

    // By now the scene holds lists from both trackers and from the default resource; one call must
    // return each to its own.
    gpu_scene::destroy_scene(&scene, nullptr);
    EXPECT_EQ(scene_mem.live(), 0u);
    EXPECT_EQ(list_mem.live(), 0u);
}

TEST(GpuScene_Pointiness, AttachesOneStreamOfHalves) {
    gpu_scene::Mesh mesh;
    // Positions without indices: a vertex that belongs to no triangle still gets a value, the
    // neutral 0.5. The other stream's 36 bytes are 3 vertices of 12 bytes.
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.attribute_streams.push_back({std::pmr::string("other"), gpu_scene::Attribute_Format::Float32_3,
                                      std::pmr::vector<uint8_t>(36, 0)});
    // The second run must find the stream made by the first and replace it, so the count stays at
    // 2 instead of growing to 3.
    for (int run = 0; run < 2; ++run) {
        ir_scene::attach_mesh_pointiness(&mesh, nullptr);
        ASSERT_EQ(mesh.attribute_streams.size(), 2u);
        const gpu_scene::Attribute_Stream& s = mesh.attribute_streams[1];
        EXPECT_EQ(s.name, "Pointiness");
        EXPECT_EQ(s.format, gpu_scene::Attribute_Format::Float32);
        ASSERT_EQ(s.data.size(), 12u);
        float v[3];
        // The stream is raw bytes, 3 vertices times 4, so the floats are copied out rather than
        // read through a cast pointer.
        std::memcpy(v, s.data.data(), 12);
        EXPECT_EQ(v[0], 0.5f);
        EXPECT_EQ(v[1], 0.5f);
        EXPECT_EQ(v[2], 0.5f);
    }
    EXPECT_EQ(mesh.attribute_streams[0].data.size(), 36u);  // others untouched
}

TEST(GpuScene_Pointiness, ReplacesAStreamOfTheSameNameAndSkipsEmptyMeshes) {
    gpu_scene::Mesh mesh;
    // Neither a mesh without positions nor a null mesh is an error; both calls return without
    // adding a stream.
    ir_scene::attach_mesh_pointiness(&mesh, nullptr);
    ir_scene::attach_mesh_pointiness(nullptr, nullptr);
    EXPECT_TRUE(mesh.attribute_streams.empty());

    mesh.positions = {{0, 0, 0}, {1, 0, 0}};
    // Stale on purpose: 2 vertices of Float32_4 take 32 bytes, and bytes of 0xFF read as NaN, so
    // anything left over would fail the checks on 0.5. The new stream must take the same slot with
    // 2 * 4 = 8 bytes.
    mesh.attribute_streams.push_back({std::pmr::string("Pointiness"), gpu_scene::Attribute_Format::Float32_4,
                                      std::pmr::vector<uint8_t>(32, 0xFF)});
    // Names are matched with case, so this one is a different attribute and survives; that is why
    // the count remains 2.
    mesh.attribute_streams.push_back({std::pmr::string("pointiness"), gpu_scene::Attribute_Format::Float32,
                                      std::pmr::vector<uint8_t>(8, 0)});
    ir_scene::attach_mesh_pointiness(&mesh, nullptr);
    ASSERT_EQ(mesh.attribute_streams.size(), 2u);
    EXPECT_EQ(mesh.attribute_streams[0].format, gpu_scene::Attribute_Format::Float32);
    ASSERT_EQ(mesh.attribute_streams[0].data.size(), 8u);
    float v[2];
    std::memcpy(v, mesh.attribute_streams[0].data.data(), 8);
    EXPECT_EQ(v[0], 0.5f);
    EXPECT_EQ(v[1], 0.5f);
}

TEST(GpuScene_Format, StridesAndNames) {
    using gpu_scene::Attribute_Format;
    EXPECT_EQ(gpu_scene::attribute_format_stride(Attribute_Format::Float32), 4u);
    EXPECT_EQ(gpu_scene::attribute_format_stride(Attribute_Format::Float32_2), 8u);
    EXPECT_EQ(gpu_scene::attribute_format_stride(Attribute_Format::Float32_3), 12u);
    EXPECT_EQ(gpu_scene::attribute_format_stride(Attribute_Format::Float32_4), 16u);
    // The two enums must agree in number as well as in name wherever a value is cast from one to
    // the other.
    EXPECT_EQ((uint16_t)Attribute_Format::Float32_4, (uint16_t)Attribute_Stream_Format::Float32_4);
    EXPECT_STREQ(gpu_scene::enum_name(Attribute_Format::Float32_2), "Float32_2");
}

TEST(GpuScene_DeathTest, ElementDestroyersRefuseNull) {
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the abort
    // does not end the test program. Null is a programming error for these functions, whereas
    // `attach_mesh_pointiness` accepts it.
    EXPECT_DEATH(gpu_scene::destroy_mesh(nullptr), "Mesh is nil");
    EXPECT_DEATH(gpu_scene::destroy_instance(nullptr), "Instance is nil");
    EXPECT_DEATH(gpu_scene::destroy_camera(nullptr), "Camera is nil");
}

// What a camera, a placement or a light makes is judged where the renderer
// uses it: values a float renderer can use are left as they are, bit for bit;
// the rest are brought to the nearest usable value, or refused, and named.
gpu_scene::Camera plain_camera() {
    // An ordinary lens that needs no correction, so whatever a test row reports comes from the
    // row's own change.
    gpu_scene::Camera c{.focal_length = 50, .horizontal_aperture = 36, .vertical_aperture = 24, .focus_distance = 5,
                        .near_clip = 0.1f, .far_clip = 1000};
    for (int k = 0; k < 4; ++k) c.transform.m[k][k] = 1.0f;
    c.transform.m[3][2] = 5.0f;  // at z 5, looking down -z
    return c;
}

TEST(GpuScene_Values, CamerasKeepUsableValuesAndNameTheRest) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(gpu_scene::Camera*);
        const char* said;  // "" for no change
        bool usable;
    };
    // The field of view depends on aperture over focal length, kept between 0.0002 and 2000. With
    // the 24 mm aperture the longest lens is 24 / 0.0002 = 120000, and with the 50 mm lens the
    // largest aperture is 50 * 2000 = 100000. The 100 m lens has 24 / 100000 = 0.00024 and the
    // fisheye 24 / 0.02 = 1200, so both pass unchanged.
    const Case cases[] = {
        {"plain", [](gpu_scene::Camera*) {}, "", true},
        {"a 100 m lens", [](gpu_scene::Camera* c) { c->focal_length = 100000; }, "", true},
        {"fisheye", [](gpu_scene::Camera* c) { c->focal_length = 0.02f; }, "", true},
        {"axes of length 1e-30 and 1e20",
         [](gpu_scene::Camera* c) {
             // Both lengths fit in a float but their squares do not: 1e-60 becomes 0 and 1e40
             // becomes infinity. The message names just the first of the two axes.
             c->transform.m[1][1] = 1e-30f;
             c->transform.m[2][2] = 1e20f;
         },
         "transform scale 1e-30 brought to 1", true},
        {"a focal length of 1e38", [](gpu_scene::Camera* c) { c->focal_length = 1e38f; },
         "focal length 1e+38 brought to 120000 (a field of view of 0.01146 degrees, the narrowest kept)", true},
        // The value at fault is the one brought, not the ordinary lens.
        {"a vertical aperture of 1e38", [](gpu_scene::Camera* c) { c->vertical_aperture = 1e38f; },
         "vertical aperture 1e+38 brought to 100000 (a field of view of 179.9 degrees, the widest kept)", true},
        {"a horizontal aperture of 1e38 without a vertical one",
         [](gpu_scene::Camera* c) {
             // With no vertical aperture the horizontal one sets the field of view, and so becomes
             // the value to correct.
             c->vertical_aperture = 0;
             c->horizontal_aperture = 1e38f;
         },
         "horizontal aperture 1e+38 brought to 100000 (a field of view of 179.9 degrees, the widest kept)", true},
        {"a focal length of 1e6 behind a 1 mm aperture",
         [](gpu_scene::Camera* c) {
             // The limit follows the ratio, not a fixed length: 1 / 0.0002 = 5000 here, against
             // 120000 behind the 24 mm aperture.
             c->vertical_aperture = 1;
             c->focal_length = 1e6f;
         },
         "focal length 1e+06 brought to 5000 (a field of view of 0.01146 degrees, the narrowest kept)", true},
        {"focus and exposure beyond their limits",
         [](gpu_scene::Camera* c) {
             c->focus_distance = 1e30f;
             c->exposure = -1e30f;
         },
         "focus distance 1e+30 brought to 2e+11, exposure -1e+30 brought to -64", true},
        {"a near clip at the far clip", [](gpu_scene::Camera* c) { c->near_clip = 1000; },
         "clipping range (1000, 1000) is reversed: used (0.01, 1000)", true},
        {"a near clip beyond the far clip as kept",
         [](gpu_scene::Camera* c) {
             // The far end is limited first, to 2e+11, and only then does the near end lie beyond
             // it. The message says so, because the range as given, 1e20 to 1e21, was in order.
             c->near_clip = 1e20f;
             c->far_clip = 1e21f;
         },
         "clipping range (1e+20, 1e+21) is reversed once its far end is brought to 2e+11: used (0.01, 2e+11)", true},
        {"a far clip of 0.05 and a near clip beyond it",
         [](gpu_scene::Camera* c) {
             c->near_clip = 1;
             c->far_clip = 0.05f;
         },
         "clipping range (1, 0.05) is reversed: used (0.0001, 0.05)", true},
        {"an up axis along the view",
         [](gpu_scene::Camera* c) {
             // Row 1, the up axis, becomes (0, 0, 1), parallel to row 2 along which the camera
             // looks. No sideways direction can be derived from the two, and no nearby value is
             // the obvious one, so the camera is refused.
             c->transform.m[1][1] = 0;
             c->transform.m[1][2] = 1;
         },
         "its transform gives it no direction to look along (an axis is zero or the up axis lies along the view)",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gpu_scene::Camera c = plain_camera();
        k.change(&c);
        // Copied after the row's change and before the call, so the comparison is between what
        // went in and what came out.
        const gpu_scene::Camera given = c;
        bool usable = false;
        EXPECT_EQ(gpu_scene::camera_make_sane(&c, &usable), k.said);
        EXPECT_EQ(usable, k.usable);
        if (k.said[0] == 0) {
            EXPECT_EQ(std::memcmp(&c.transform, &given.transform, sizeof c.transform), 0);
            // Compares eight consecutive floats from `focal_length` on, so this depends on the
            // order of the fields in Camera. Comparing bytes also catches a change from -0 to 0,
            // which == would miss.
            EXPECT_EQ(std::memcmp(&c.focal_length, &given.focal_length, 8 * sizeof(float)), 0);
        }
        if (!usable) continue;
        // The renderer's field of view and axes are usable.
        const float scale = gpu_scene::camera_fov_scale(c, 16, 9);
        // The factors 0.9 and 2.0 leave some room around the two limits. A NaN scale fails both
        // comparisons.
        EXPECT_TRUE(scale >= 0.9f * gpu_scene::FOV_SCALE_MIN && scale <= 2.0f * gpu_scene::FOV_SCALE_MAX) << scale;
        // Rows 1 and 2 are the up and the view axis. A normalised axis has a dot product of about
        // 1 with itself; one whose length overflowed to infinity would be divided down to 0 and
        // fail.
        for (int col = 1; col < 3; ++col) {
            const maths::Vec3 axis = maths::load3(c.transform.m[col]);
            EXPECT_GT(maths::dot(maths::normalize_by_division(axis), maths::normalize_by_division(axis)), 0.5f);
        }
    }
}

TEST(GpuScene_Values, PlacementsWhoseInverseOverflowsAreNamed) {
    const struct {
        float scale;
        float z;
        const char* said;
    } cases[] = {
        {1, 0, ""},
        {1e12f, 1e9f, ""},
        {0, 0, ""},  // a flattening: the caller's to place
        {1e13f, 0, "its transform overflows a float: it scales by 1e+13, and the inverse rays need cannot be made"},
        {1e20f, -50, "its transform overflows a float: it scales by 1e+20, and the inverse rays need cannot be made"},
        {NAN, 0, "its transform is not finite"},
    };
    for (const auto& k : cases) {
        maths::Mat4 m = {};
        for (int i = 0; i < 3; ++i) m.m[i][i] = k.scale;
        m.m[3][2] = k.z;
        // The matrix starts as zeros, so the corner must be set to 1 for it to be a placement.
        m.m[3][3] = 1;
        EXPECT_EQ(gpu_scene::instance_transform_overflow(m), k.said) << k.scale;
    }
}

// A white light of `type` with every axis of length `scale`, placed at x.
Light white_light(LightType type, float scale, float x, float intensity, float size_a, float size_b) {
    Light l{};
    l.type = type;
    const float s = scale;
    // Rows are the axes and the fourth row is the position, which puts x at element 12.
    const float t[16] = {s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, x, 0, 0, 1};
    // Copied as raw bytes: the transform must be 16 floats row by row, the layout in which the
    // size and brightness test reads it back.
    std::memcpy((void*)&l.transform, t, sizeof t);
    const float white[3] = {1, 1, 1};
    std::memcpy((void*)&l.color, white, sizeof white);
    l.intensity = intensity;
    l.size_a = size_a;
    l.size_b = size_b;
    return l;
}

TEST(GpuScene_Values, LightsKeepUsableValuesAndNameTheRest) {
    struct Case {
        const char* name;
        LightType type;
        float size_a, size_b;
        float x, intensity;
        const char* said;
        bool usable;
        // Sizes expected after the call; they are compared only for lights that stay usable.
        float used_a, used_b;
    };
    // What the sizes mean depends on the type: radius for a sphere, width and height for a
    // rectangle or ellipse, radius and length for a cylinder, and a beam angle in `size_b` for a
    // spot. An ellipse height of 0 is a valid way to say "same as the width" and stays 0 unnamed,
    // while -1 is named and replaced by the width, 2. A rectangle of width 0 keeps its sizes; only
    // the area it shines from is raised.
    const Case cases[] = {
        {"plain sphere", LightType::Sphere_Point, 0.25f, 0, 3, 10, "", true, 0.25f, 0},
        {"sphere radius nan", LightType::Sphere_Point, NAN, 0, 3, 10, "radius nan replaced by 0.5", true, 0.5f, 0},
        {"sphere radius -1", LightType::Sphere_Point, -1, 0, 3, 10, "radius -1 replaced by 0.5", true, 0.5f, 0},
        {"ellipse without a height of its own", LightType::Ellipse_Area, 2, 0, 3, 10, "", true, 2, 0},
        {"ellipse of height -1", LightType::Ellipse_Area, 2, -1, 3, 10, "height -1 replaced by its width 2", true, 2,
         2},
        {"rectangle of width 0", LightType::Rect_Area, 0, 1, 3, 10,
         "its area is 0 (width 0, height 1): it shines from the smallest area kept, 0.0001", true, 0, 1},
        {"cylinder of length 0", LightType::Cylinder_Area, 0.5f, 0, 3, 10,
         "its area is 0 (radius 0.5, length 0): it shines from the smallest area kept, 0.0001", true, 0.5f, 0},
        {"rectangle of infinite width and 1e30 height", LightType::Rect_Area, INFINITY, 1e30f, 3, 10,
         "width inf replaced by 1, height 1e+30 brought to 2e+09", true, 1, 2e9f},
        {"cylinder length nan", LightType::Cylinder_Area, 0.1f, NAN, 3, 10, "length nan replaced by 1", true, 0.1f, 1},
        {"spot beam nan", LightType::Spot, 0.1f, NAN, 3, 10, "beam angle nan replaced by 0", true, 0.1f, 0},
        {"placed at 1e30", LightType::Sphere_Point, 0.25f, 0, 1e30f, 10,
         "its placement is not finite or lies beyond 2e+11", false, 0, 0},
        {"intensity nan", LightType::Sphere_Point, 0.25f, 0, 3, NAN, "its intensity nan is not finite", false, 0, 0},
        // A light at 0 (how exporters write one that is off) gives no light,
        // unnamed; a negative one is named.
        {"intensity 0", LightType::Rect_Area, 1, 1, 3, 0, "", false, 0, 0},
        {"intensity -30", LightType::Sphere_Point, 0.25f, 0, 3, -30, "intensity -30: the light gives no light", false,
         0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Light l = white_light(k.type, 1, k.x, k.intensity, k.size_a, k.size_b);
        bool usable = false;
        EXPECT_EQ(gpu_scene::light_make_sane(&l, &usable), k.said);
        EXPECT_EQ(usable, k.usable);
        if (!usable) continue;
        // Exact comparison, since a usable size must come through unrounded and a replacement is a
        // set value.
        EXPECT_EQ(l.size_a, k.used_a);
        EXPECT_EQ(l.size_b, k.used_b);
    }
}

// A light whose intensity is a radiance (USD's without normalize) is given
// the power its area sends; one without area, or whose area sends less than
// any exposure kept can show, gives no light and cannot be used.
TEST(GpuScene_Values, ALightWhoseIntensityIsARadianceGivesThePowerOfItsArea) {
    const float pi = 3.14159265f;
    // A flat or closed surface sends pi * area * radiance. The unit rectangle gives pi; a sphere
    // of radius 0.5 has area 4 * pi * 0.25 = pi and so gives pi * pi. The small rectangle's 1e-6
    // is raised to the smallest area, 1e-4. A point has no area to multiply by and gets 4 * pi.
    const struct {
        const char* name;
        LightType type;
        float scale, size_a, size_b;
        const char* said;
        float power;  // per unit of intensity; 0: not usable
    } cases[] = {
        {"unit rectangle", LightType::Rect_Area, 1, 1, 1, "", pi},
        {"rectangle of 1e-6 square (the renderer's smallest area)", LightType::Rect_Area, 1, 1e-3f, 1e-3f, "",
         pi * 1e-4f},
        {"sphere of radius 0.5", LightType::Sphere_Point, 1, 0.5f, 0, "", pi * pi},
        {"point", LightType::Sphere_Point, 1, 0, 0, "", 4 * pi},
        {"rectangle of width 0", LightType::Rect_Area, 1, 0, 1, "its area is 0 (width 0, height 1): it gives no light",
         0},
        {"disk of radius 0", LightType::Ellipse_Area, 1, 0, 0, "its area is 0 (width 0, height 0): it gives no light",
         0},
        {"cylinder of radius 0", LightType::Cylinder_Area, 1, 0, 1,
         "its area is 0 (radius 0, length 1): it gives no light", 0},
        {"sphere scaled by 1e-20", LightType::Sphere_Point, 1e-20f, 0.5f, 0,
         "its intensity 1 over its area 3.14e-40 comes to 1e-40, below 5.4e-20, the dimmest kept: it gives no light",
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Light l = white_light(k.type, k.scale, 3, 1, k.size_a, k.size_b);
        bool usable = false;
        // The `true` says that the intensity is a radiance. In that reading a rectangle of width 0
        // sends no power and is refused, whereas `light_make_sane` above lets it shine from the
        // smallest area.
        EXPECT_EQ(gpu_scene::light_emission_make_sane(&l, true, nullptr, &usable), k.said);
        EXPECT_EQ(usable, k.power > 0);
        // The lights are made with intensity 1, so the resulting intensity is itself the power per
        // unit. The tolerance is relative, as the powers run from about 3e-4 to 13.
        if (usable) EXPECT_NEAR(l.intensity, k.power, 1e-5f * k.power);
    }
}

// Lights at infinity: a colour, intensity or exposure that is not finite
// leaves one out; one brighter than the renderer keeps (a sun's over its disk)
// is brought to the brightest kept; a sun whose intensity is a radiance sends
// the power of its disk.
TEST(GpuScene_Values, LightsAtInfinityAreJudgedByTheBrightnessTheRendererMakes) {
    const float sun = 0.53f * 0.017453292f;  // the real sun's diameter
    // The limit of 1.8e+19 is 2^64, and the exposure is what gets lowered to meet it. An intensity
    // of 1e38 is about 2^126.24, so the exposure becomes 64 - 126.24 = -62.24. The sun's disk
    // covers about 6.7e-5 steradians, so 1e16 over it comes to 1.5e+20. A radiance is already per
    // steradian and is not divided again: 20000 is 2^14.29, which leaves 64 - 14.29 = 49.71.
    const struct {
        const char* name;
        InfiniteLightType type;
        float diameter, intensity, exposure;
        bool radiance;
        const char* said;
        bool usable;
    } cases[] = {
        {"plain dome", InfiniteLightType::Solid_Ambient, 0, 1, 0, false, "", true},
        {"dome at exposure 130", InfiniteLightType::Solid_Ambient, 0, 1, 130, false,
         "exposure 130 brought to 64 (intensity x 2^exposure comes to 1.4e+39, beyond 1.8e+19, the brightest kept)",
         true},
        {"environment of intensity 1e38", InfiniteLightType::Environment_Map, 0, 1e38f, 0, false,
         "exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38, beyond 1.8e+19, the brightest kept)",
         true},
        {"sky of exposure nan", InfiniteLightType::Procedural_Sky, 0, 1, NAN, false,
         "its exposure nan is not finite", false},
        {"point sun at exposure 64, the brightest kept", InfiniteLightType::Distant_Sun, 0, 1, 64, false, "", true},
        {"sun of intensity 1e16 over its disk", InfiniteLightType::Distant_Sun, sun, 1e16f, 0, false,
         "exposure 0 brought to -3.02 (intensity x 2^exposure over its disk comes to 1.5e+20, beyond 1.8e+19, the "
         "brightest kept)",
         true},
        {"sun of radiance 20000 at exposure 130", InfiniteLightType::Distant_Sun, sun, 20000, 130, true,
         "exposure 130 brought to 49.71 (intensity x 2^exposure over its disk comes to 2.7e+43, beyond 1.8e+19, the "
         "brightest kept)",
         true},
        {"sun of intensity inf", InfiniteLightType::Distant_Sun, sun, INFINITY, 0, false,
         "its intensity inf is not finite", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Infinite_Light l{};
        l.type = k.type;
        const float white[3] = {1, 1, 1};
        std::memcpy((void*)&l.color, white, sizeof white);
        l.angular_diameter = k.diameter;
        l.intensity = k.intensity;
        l.exposure = k.exposure;
        bool usable = false;
        EXPECT_EQ(gpu_scene::infinite_light_make_sane(&l, k.radiance, &usable), k.said);
        EXPECT_EQ(usable, k.usable);
        if (!usable) continue;
        // The radiance the renderer makes stays within the brightest kept.
        const double disk = gpu_scene::sun_solid_angle(l.angular_diameter);
        // Works in doubles, because the brightness before correction can pass the largest float. A
        // light without a disk is divided by 1, and a disk wider than one steradian is capped at
        // 1, so that its size does not make the light look dimmer than the limit sees it.
        const double radiance = double(l.intensity) * std::exp2(double(l.exposure)) / (disk > 0 ? std::min(disk, 1.0) : 1.0);
        EXPECT_LE(radiance, double(gpu_scene::LIGHT_BRIGHTNESS_LIMIT));
    }
}

// The axes that scale a light and the brightness it is given, as the
// renderer takes them: axes whose float length fails are brought to length
// one with their lengths in the sizes, a size they scale past the limit
// leaves the light out, and an exposure that makes the light brighter than
// the renderer keeps is brought to the brightest kept.
TEST(GpuScene_Values, LightsAreJudgedByTheSizeAndBrightnessTheRendererMakes) {
    struct Case {
        const char* name;
        LightType type;
        float scale;  // of every axis
        float size_a, size_b, intensity, exposure;
        const char* said;
        bool usable;
    };
    // The small sphere shows the sum: its area is 4 * pi * 1e-6 = 1.26e-5, and 1e15 / (pi *
    // 1.26e-5) = 2.5e+19, so the exposure drops by log2(2.5 / 1.8), about 0.46. The turned
    // rectangle ends a hair over 2e9 and still passes, so the size limit allows for rounding. An
    // intensity of 0 is silent, but 1 at exposure -200 is named, since 2^-200 is too small for a
    // float and the light is lost unintentionally.
    const Case cases[] = {
        {"plain rectangle", LightType::Rect_Area, 1, 1, 1, 40, 0, "", true},
        {"rectangle at the size limit, turned", LightType::Rect_Area, 1.0000001f, 2e9f, 2e9f, 40, 0, "", true},
        {"rectangle scaled by 1e-20", LightType::Rect_Area, 1e-20f, 1, 1, 40, 0,
         "transform scale 1e-20 brought to 1 (width 1 used as 1e-20, height 1 as 1e-20)", true},
        {"ellipse scaled by 1e-20, its height its width", LightType::Ellipse_Area, 1e-20f, 2, 0, 40, 0,
         "transform scale 1e-20 brought to 1 (width 2 used as 2e-20, height 2 as 2e-20)", true},
        {"cylinder scaled by 1e-25", LightType::Cylinder_Area, 1e-25f, 0.5f, 1, 40, 0,
         "transform scale 1e-25 brought to 1 (radius 0.5 used as 5e-26, length 1 as 1e-25)", true},
        {"rectangle scaled by 1e20", LightType::Rect_Area, 1e20f, 1, 1, 40, 0,
         "its transform scales its width 1 to 1e+20, beyond 2e+09", false},
        {"rectangle scaled by 1e10", LightType::Rect_Area, 1e10f, 1, 1, 40, 0,
         "its transform scales its width 1 to 1e+10, beyond 2e+09", false},
        {"spot without a direction", LightType::Spot, 0, 0.1f, 1, 40, 0,
         "its transform gives it no direction to shine along", false},
        {"sphere at exposure 130", LightType::Sphere_Point, 1, 0.5f, 0, 1, 130,
         "exposure 130 brought to 64 (intensity x 2^exposure comes to 1.4e+39, beyond 1.8e+19, the brightest kept)",
         true},
        {"small sphere of intensity 1e15", LightType::Sphere_Point, 1, 1e-3f, 0, 1e15f, 0,
         "exposure 0 brought to -0.46 (intensity x 2^exposure over its area comes to 2.5e+19, beyond 1.8e+19, the "
         "brightest kept)",
         true},
        {"point at exposure 64, the brightest kept", LightType::Sphere_Point, 1, 0, 0, 1, 64, "", true},
        {"no intensity at exposure 200 (no light)", LightType::Sphere_Point, 1, 0, 0, 0, 200, "", false},
        {"intensity 1 at exposure -200 (comes to 0)", LightType::Sphere_Point, 1, 0, 0, 1, -200,
         "intensity 1 at exposure -200 comes to 0: the light gives no light", false},
        // A sphere's axes scale its radius.
        {"sphere scaled by 1e20", LightType::Sphere_Point, 1e20f, 0.5f, 0, 40, 0,
         "its transform scales its radius 0.5 to 5e+19, beyond 2e+09", false},
        {"sphere scaled by 1e-20", LightType::Sphere_Point, 1e-20f, 0.5f, 0, 40, 0,
         "transform scale 1e-20 makes its radius 0.5 5e-21: it shines as a point", true},
    };
    // A sphere scaled by 2 shines from twice its radius, its axes at length one.
    {
        Light twice = white_light(LightType::Sphere_Point, 2, 3, 40, 0.5f, 0);
        bool usable = false;
        // Moving the scale from the axes into the radius changes nothing that can be seen, so it
        // is not reported.
        EXPECT_EQ(gpu_scene::light_make_sane(&twice, &usable), "");
        EXPECT_TRUE(usable);
        // Radius 0.5 times scale 2 is 1, and `light_area` then gives 4 * pi * 1 * 1 without
        // applying the scale a second time.
        EXPECT_FLOAT_EQ(twice.size_a, 1.0f);
        EXPECT_DOUBLE_EQ(gpu_scene::light_area(twice), 4.0 * 3.14159265358979323846);
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Light l = white_light(k.type, k.scale, 3, k.intensity, k.size_a, k.size_b);
        // `white_light` leaves the exposure at 0, so it is set here.
        l.exposure = k.exposure;
        bool usable = false;
        EXPECT_EQ(gpu_scene::light_make_sane(&l, &usable), k.said);
        EXPECT_EQ(usable, k.usable);
        if (!usable) continue;
        // The renderer's power, and a sphere's radiance, are within the
        // limit, and the axes it reads have float lengths.
        const float power = k.intensity * std::exp2(l.exposure);
        const float pi = 3.14159265f;
        // Up to a radius of 1e-4 the sphere is treated as a point, whose power is compared
        // directly; dividing by so small an area would say little.
        const bool sphere = k.type == LightType::Sphere_Point && l.size_a > 1e-4f;
        EXPECT_LE(power, gpu_scene::LIGHT_BRIGHTNESS_LIMIT);
        // Power over pi times the sphere's area, 4 * pi * r * r, is its radiance, the quantity
        // limited in the rows with a radius.
        EXPECT_LE(sphere ? power / (pi * 4 * pi * l.size_a * l.size_a) : power, gpu_scene::LIGHT_BRIGHTNESS_LIMIT);
        // A sphere looks the same from each side and its scale is already in the radius, so its
        // axes need no check.
        if (k.type == LightType::Sphere_Point) continue;
        float t[16];
        std::memcpy(t, (const void*)&l.transform, sizeof t);
        // A spot is read along row 2, the direction it shines in; for the other shapes left here
        // row 0 is checked, the axis of the width.
        const int read = k.type == LightType::Spot ? 2 : 0;
        const maths::Vec3 axis = {t[4 * read], t[4 * read + 1], t[4 * read + 2]};
        EXPECT_GT(maths::dot(maths::normalize_by_division(axis), maths::normalize_by_division(axis)), 0.5f);
    }
}

}  // namespace
