// Scene-package importer: the minimal package, path resolution, the manifest's
// failures, record slices, the materials stream and node graphs, geometry
// prototypes, and a table of damaged packages.

#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/cpu/lmk/lmk_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/memory.h"
#include "lmk_pack/pack_writer.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "support/unprivileged.h"

using namespace lmk_pack;

namespace {

// Collects what the logger prints between begin and end. The calls must come in pairs, since
// GoogleTest allows one capture per stream at a time. The logger settings stay in force after end,
// until the next begin, _quiet or the fixture's TearDown replaces them.
struct Log_Capture {
    void begin(logging::Level level = logging::Level::Debug) {
        logging::Log_Config config;
        config.min_level = level;
        config.options = 0;
        logging::set_config_for_tests(config);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    std::string end() {
        // Standard output comes first and standard error after it, whatever the real order was.
        // Comparing positions in the result therefore tells the order of two lines only if both
        // went to the same stream.
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        return out;
    }
};

// For tests that look at the scene and not at the log, some of which load hundreds of damaged
// packages. A later Log_Capture::begin starts from a fresh Log_Config, so the categories switched
// off here are back for it.
void _quiet() {
    logging::Log_Config config;
    config.categories = 0;
    logging::set_config_for_tests(config);
}

// Each test gets its own temporary directory, removed afterwards. TearDown also puts the default
// logger settings back, because begin and _quiet change settings that would otherwise carry over
// into the next test.
struct Lmk_Importer : testing::Test {
    std::string dir;
    void SetUp() override { dir = make_temp_dir("lmk_importer"); }
    void TearDown() override {
        remove_tree(dir);
        logging::set_config_for_tests(logging::Log_Config{});
    }
    std::string write(const Package_Desc& p) { return write_files(build_package(p)); }
    std::string write_files(const std::vector<Package_File>& files) {
        // The old package goes first, so a file from an earlier write cannot linger and hide that
        // the new one lacks it. The returned path is the same on each call: a path kept from an
        // earlier write names the newest package.
        remove_tree(dir + "/pkg");
        // A non-fatal check, since the fatal ASSERT macros return without a value and so cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(write_package_files(files, dir + "/pkg"));
        return dir + "/pkg";
    }
    lmk::CustomImporterError load(const std::string& path, lmk::Lmk_Scene* out) {
        // Goes through the entry point that accepts the package folder or a file inside it. Tests
        // that need the text for the window, or a package folder under another name, call
        // load_lmk_package themselves.
        return lmk::parse_custom_file(path, std::pmr::get_default_resource(), nullptr, out);
    }
};

// Hands out the bytes inside the list, so a patch made through the result ends up in the package
// that write_files stores. The reference is good only until the list gains or loses an entry.
Bytes& _file(std::vector<Package_File>& files, const std::string& path) {
    for (Package_File& f : files)
        if (f.path == path) return f.bytes;
    ADD_FAILURE() << "no file " << path;
    // An absent path has already been recorded as a failure; the shared empty vector only gives
    // the returned reference something to bind to.
    static Bytes none;
    return none;
}

// Finds a node by type, so the tests need not rely on the order in which the importer stores
// nodes. The handle it returns also serves as the index into the graph's node list.
nodes::Node_Handle _first_node_of(const nodes::Node_Graph& g, nodes::Node_Type_Id type) {
    for (const nodes::Node& n : g.nodes)
        if (n.type_id == type) return n.handle;
    return nodes::INVALID_NODE;
}

}  // namespace

TEST_F(Lmk_Importer, MinimalPackageImportsEveryRecordWithItsLogLines) {
    std::string pkg = write(minimal_package());
    lmk::Lmk_Scene scene;
    Log_Capture capture;
    capture.begin();
    EXPECT_EQ(load(pkg, &scene), lmk::CustomImporterError::None);
    std::string log = capture.end();

    EXPECT_NE(log.find("---> [Load LMK Package (pkg)] Started"), std::string::npos) << log;
    EXPECT_NE(log.find("Manifest: version=1.0, prototypes=1, instances=1, lights=1, cameras=1, slice_flags=0x1F"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Loaded 1 cameras from camera.lmk"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded 1 lights from lights.lmk"), std::string::npos) << log;
    EXPECT_NE(log.find("Materials slice: subgraphs=0, materials=1, textures=0"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded 1 geometry prototypes"), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded 1 instances from instances.lmk"), std::string::npos) << log;
    EXPECT_NE(log.find("1 prototypes, 1 instances, 1 materials, 0 textures"), std::string::npos) << log;
    // Cameras load before lights, lights before materials, geometry before instances.
    EXPECT_LT(log.find("cameras from"), log.find("lights from"));
    // A missing text gives npos, the largest value, which would satisfy the right-hand side of a
    // less-than check. These comparisons mean something only because the same texts were required
    // to be present above.
    EXPECT_LT(log.find("Materials slice"), log.find("geometry prototypes"));
    EXPECT_LT(log.find("geometry prototypes"), log.find("instances from"));

    EXPECT_FLOAT_EQ(scene.world_color[1], 0.2f);
    EXPECT_FLOAT_EQ(scene.world_strength, 0.5f);
    ASSERT_EQ(scene.cameras.size(), 1u);
    const lmk::Lmk_Camera& c = scene.cameras[0];
    EXPECT_EQ(c.id, 11u);
    EXPECT_EQ(c.name, "Cam");
    EXPECT_EQ(c.position, (lmk::Float3{0, 1, 5}));
    EXPECT_EQ(c.forward, (lmk::Float3{0, 0, -1}));
    EXPECT_FLOAT_EQ(c.hfov, 0.8f);
    EXPECT_FLOAT_EQ(c.focal_length, 50);
    EXPECT_FLOAT_EQ(c.sensor_width, 36);

    ASSERT_EQ(scene.lights.size(), 1u);
    EXPECT_EQ(scene.lights[0].name, "Lamp");
    EXPECT_EQ(scene.lights[0].type, lmk::LMK_LIGHT_POINT);
    EXPECT_EQ(scene.lights[0].position, (lmk::Float3{1, 4, 2}));
    EXPECT_FLOAT_EQ(scene.lights[0].intensity, 10);

    ASSERT_EQ(scene.materials.size(), 1u);
    EXPECT_EQ(scene.materials[0].name, "Red");
    const nodes::Node_Graph& g = scene.materials[0].graph;
    // Surface and output are looked up by type and must both exist before their handles are used
    // as indices below; the ASSERT lines stop the test otherwise.
    nodes::Node_Handle pbr = _first_node_of(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id);
    nodes::Node_Handle output = _first_node_of(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA.type_id);
    ASSERT_NE(pbr, nodes::INVALID_NODE);
    ASSERT_NE(output, nodes::INVALID_NODE);
    // The schema keeps inputs and outputs in one socket list. One socket, the surface's output, is
    // not an input, hence the minus one.
    EXPECT_EQ(g.nodes[pbr].inputs.size(), nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.sockets.size() - 1);
    // The boolean picks the side of the node: false searches the inputs, true the outputs.
    nodes::Socket_Handle base = nodes::socket_find_by_identifier(&g, pbr, false, "base_color");
    ASSERT_NE(base, nodes::INVALID_SOCKET);
    EXPECT_FLOAT_EQ(g.sockets[base].value.f32[0], 0.9f);
    ASSERT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.links[0].from_node, pbr);
    EXPECT_EQ(g.links[0].to_node, output);

    ASSERT_EQ(scene.prototypes.size(), 1u);
    const lmk::Lmk_Geometry_Prototype& proto = scene.prototypes[0];
    EXPECT_EQ(proto.loaded, 1);
    EXPECT_EQ(proto.id, 31u);
    EXPECT_EQ(proto.name, "Tetra");
    EXPECT_EQ(proto.positions.size(), 4u);
    // Four triangles of three indices each, all in the single submesh checked below.
    EXPECT_EQ(proto.indices.size(), 12u);
    ASSERT_EQ(proto.submeshes.size(), 1u);
    EXPECT_EQ(proto.submeshes[0].index_count, 12u);
    EXPECT_EQ(proto.bounds_max, (lmk::Float3{1, 1, 1}));
    EXPECT_EQ(proto.transform[0], 1);
    EXPECT_EQ(proto.transform[15], 1);

    ASSERT_EQ(scene.instances.size(), 1u);
    EXPECT_EQ(scene.instances[0].name, "Tetra_1");
    EXPECT_EQ(scene.instances[0].prototype_id, 31u);
    // An index into scene.materials, while prototype_id above is the prototype's own id (31) and
    // not its position in the list.
    EXPECT_EQ(scene.instances[0].material_index, 0);
    EXPECT_FLOAT_EQ(scene.instances[0].transform[12], 2);
    // Destroying the scene must also empty its material list, so that no graph can still be
    // reached through it afterwards.
    lmk::destroy_scene(&scene, nullptr);
    EXPECT_TRUE(scene.materials.empty());
}

TEST_F(Lmk_Importer, PathsToThePackageOrAnyFileInsideItLoadIt) {
    std::string pkg = write(minimal_package());
    // The folder itself, its manifest, another slice, and a spelling that passes through a
    // subfolder and back with \"..\" must all lead to the same package. The last one relies on the
    // geometry folder, which the minimal package has because of its mesh file.
    for (const std::string& path : {pkg, pkg + "/scene.lmk", pkg + "/camera.lmk", pkg + "/geometry/../lights.lmk"}) {
        lmk::Lmk_Scene scene;
        _quiet();
        EXPECT_EQ(load(path, &scene), lmk::CustomImporterError::None) << path;
        EXPECT_EQ(scene.instances.size(), 1u) << path;
    }
    // A file in a directory without a manifest.
    ASSERT_TRUE(write_file(dir + "/loose.bin", {1, 2, 3}));
    // The loose file's own folder holds no scene.lmk, and the result is InvalidPackageManifest. A
    // package folder that has lost its manifest gives FileFailedToOpen instead, as the manifest
    // test checks.
    lmk::Lmk_Scene scene;
    // A value no empty scene has. Finding 0 after the refusal shows that a failed load resets the
    // scene it was given instead of leaving the old contents in place.
    scene.world_strength = 3;
    Log_Capture capture;
    capture.begin();
    EXPECT_EQ(load(dir + "/loose.bin", &scene), lmk::CustomImporterError::InvalidPackageManifest);
    std::string log = capture.end();
    EXPECT_NE(log.find("Error: '" + dir + "/loose.bin' is not a valid LMK package directory"), std::string::npos)
        << log;
    EXPECT_EQ(scene.world_strength, 0);
}

TEST_F(Lmk_Importer, ManifestDecidesSuccess) {
    Package_Desc p = minimal_package();
    // One row per way a manifest is refused. The message field is the start of the cause in the
    // log, and why is the complete text returned to the caller; the two are worded differently and
    // checked separately.
    struct Case {
        const char* name;
        size_t manifest_size;  // 0: keep
        bool bad_magic;
        bool remove;
        lmk::CustomImporterError expected;
        const char* message;
        const char* why;  // the cause for the window
    } cases[] = {
        {"missing", 0, false, true, lmk::CustomImporterError::FileFailedToOpen, "Failed to open manifest: ",
         "its manifest scene.lmk cannot be read (it does not exist)"},
        {"127 bytes", 127, false, false, lmk::CustomImporterError::InvalidPackageManifest,
         "Manifest header too small in ", "its manifest scene.lmk is too short (127 bytes of 128)"},
        {"bad magic", 0, true, false, lmk::CustomImporterError::InvalidPackageManifest,
         "Invalid manifest magic 0x4B434150584D4C in ",
         "its scene.lmk is not a package manifest (it does not start with LMKPACK)"},
    };
    for (const Case& c : cases) {
        std::vector<Package_File> files = build_package(p);
        Bytes& manifest = _file(files, "scene.lmk");
        // 127 is one byte less than the 128-byte header, so this checks the exact boundary of the
        // size test.
        if (c.manifest_size) manifest.resize(c.manifest_size);
        // The file now starts with LMXPACK and a zero byte. Read as a little-endian number the
        // first letter is the lowest byte, which gives the 0x4B434150584D4C of the expected
        // message: 4C is L at the end, 58 the X, 4B the K in front.
        if (c.bad_magic) manifest[2] = 'X';
        std::string pkg = write_files(files);
        // Deleted from disk after writing, because the file list built above contains a manifest
        // in any case.
        if (c.remove) std::remove((pkg + "/scene.lmk").c_str());
        lmk::Lmk_Scene scene;
        Log_Capture capture;
        capture.begin();
        std::string why;
        // Calls the package loader directly since only it takes the extra argument for the cause.
        // The scene must come back empty for each kind of refusal.
        EXPECT_EQ(lmk::load_lmk_package(pkg, std::pmr::get_default_resource(), nullptr, &scene, &why), c.expected)
            << c.name;
        std::string log = capture.end();
        EXPECT_EQ(why, c.why) << c.name;
        // One line names the refusal: the load's own failed line, with why.
        const size_t failed = log.find("<--- [Load LMK Package (pkg)] FAILED after ");
        ASSERT_NE(failed, std::string::npos) << log;
        // Cuts out the one failed line, so that the message has to stand in it and not merely
        // somewhere in the log. Without a line end the count becomes huge and substr stops at the
        // end of the text.
        const std::string line = log.substr(failed, log.find('\n', failed) - failed);
        // The three escaped bytes are the UTF-8 form of the long dash between the elapsed time and
        // the cause.
        EXPECT_NE(line.find(std::string(" \xE2\x80\x94 ") + c.message), std::string::npos) << c.name << "\n" << log;
        // The first and the last occurrence being the same means that the message appears once.
        // The check before it has already ruled out that both are npos.
        EXPECT_EQ(log.find(c.message), log.rfind(c.message)) << log;
        EXPECT_EQ(log.find("0 prototypes"), std::string::npos) << log;
        EXPECT_TRUE(scene.cameras.empty() && scene.prototypes.empty() && scene.materials.empty()) << c.name;
    }

    // The log line of a manifest that cannot be read says why, as the window does.
    {
        // Writing again replaces the damaged package left by the last case, so the missing
        // manifest is the only fault here.
        const std::string pkg = write(p);
        std::remove((pkg + "/scene.lmk").c_str());
        lmk::Lmk_Scene scene;
        Log_Capture capture;
        capture.begin();
        EXPECT_EQ(load(pkg, &scene), lmk::CustomImporterError::FileFailedToOpen);
        const std::string log = capture.end();
        EXPECT_NE(log.find("Failed to open manifest: " + pkg + "/scene.lmk (it does not exist)\n"), std::string::npos)
            << log;
    }

    // Slice flags 0: only the world is read. A version of 99.99 is accepted.
    p.slice_flags = 0;
    p.version_major = 99;
    p.version_minor = 99;
    lmk::Lmk_Scene scene;
    Log_Capture capture;
    capture.begin();
    EXPECT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    std::string log = capture.end();
    EXPECT_NE(log.find("version=99.99"), std::string::npos) << log;
    EXPECT_TRUE(scene.cameras.empty() && scene.lights.empty() && scene.materials.empty() && scene.prototypes.empty() &&
                scene.instances.empty());
    EXPECT_FLOAT_EQ(scene.world_color[2], 0.3f);
}

// The second camera is what tests the stride. With records from byte 64 on, it starts at 64 + 112
// = 176 when they are packed and at 64 + 200 = 264 when they are spaced out; a reader that ignored
// the stride would find the wrong bytes there.
TEST_F(Lmk_Importer, CameraSliceRecordsStrideAndExposure) {
    Package_Desc p = minimal_package();
    Camera_Desc second = p.cameras[0];
    second.name = "Second";
    second.position = {7, 8, 9};
    p.cameras.push_back(second);
    // Out of range for two cameras on purpose. The importer hands the index on without clamping
    // it, so code that uses active_camera has to compare it with the number of cameras first.
    p.active_camera = 7;
    // Must turn into 0 on import. The equality check further down would also fail if the NaN came
    // through, because NaN equals nothing.
    p.camera_exposure = NAN;
    for (uint32_t stride : {0u, 112u, 200u}) {
        p.camera_stride = stride;
        lmk::Lmk_Scene scene;
        _quiet();
        ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
        ASSERT_EQ(scene.cameras.size(), 2u) << stride;
        EXPECT_EQ(scene.cameras[1].name, "Second");
        EXPECT_EQ(scene.cameras[1].position, (lmk::Float3{7, 8, 9}));
        EXPECT_EQ(scene.cameras[0].exposure, 0.0f);  // NaN in the header
        EXPECT_EQ(scene.active_camera, 7u);          // kept as given
    }

    // Count 0: an empty list but the active index is set.
    p.cameras.clear();
    p.active_camera = 3;
    lmk::Lmk_Scene scene;
    _quiet();
    ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    EXPECT_TRUE(scene.cameras.empty());
    EXPECT_EQ(scene.active_camera, 3u);

    // The last record ends one byte past the end of the file: no cameras at all.
    p = minimal_package();
    p.cameras.push_back(p.cameras[0]);
    std::vector<Package_File> files = build_package(p);
    Bytes& cam = _file(files, "camera.lmk");
    // A 64-byte header and two 112-byte records need 288 bytes; the file keeps 287. The first
    // camera lies wholly inside, yet the list must stay empty: a record table that does not fit is
    // refused as a whole.
    cam.resize(64 + 2 * 112 - 1);
    // The string table went with the cut. Offset 0 keeps the header from pointing past the end for
    // that reason as well, leaving the record table as the fault under test.
    patch_u64(&cam, CAMERA_TABLE_OFFSET, 0);
    lmk::Lmk_Scene cut;
    ASSERT_EQ(load(write_files(files), &cut), lmk::CustomImporterError::None);
    EXPECT_TRUE(cut.cameras.empty());
    // The cut costs only the slice it is in; the lights still load.
    EXPECT_EQ(cut.lights.size(), 1u);
}

TEST_F(Lmk_Importer, LightTypesAndSpreads) {
    Package_Desc p = minimal_package();
    p.lights.clear();
    // Pairs the type number in the file with the stored constant, which need not be one to one: 4
    // and 5 both become an ellipse, and 9, which is not a known type, becomes a point light.
    struct Case {
        uint16_t file_type;
        float spread;
        uint32_t stored;
        // For rectangles and ellipses a spread of zero or less means a full half circle, so 0 and
        // -1 become pi while 0.5 is kept. The other types keep the number as written, which is why
        // the spot light still has -1.
        float expected_spread;
    } cases[] = {
        {0, 0, lmk::LMK_LIGHT_SUN, 0},
        {1, 0, lmk::LMK_LIGHT_POINT, 0},
        {2, 0, lmk::LMK_LIGHT_RECT, 3.14159274f},
        {2, -1, lmk::LMK_LIGHT_RECT, 3.14159274f},
        {2, 0.5f, lmk::LMK_LIGHT_RECT, 0.5f},
        {3, -1, lmk::LMK_LIGHT_SPOT, -1},
        {4, 0, lmk::LMK_LIGHT_ELLIPSE, 3.14159274f},
        {5, 0, lmk::LMK_LIGHT_ELLIPSE, 3.14159274f},
        {6, 0, lmk::LMK_LIGHT_ENVIRONMENT, 0},
        {7, 0, lmk::LMK_LIGHT_SKY, 0},
        {9, 0, lmk::LMK_LIGHT_POINT, 0},
    };
    for (const Case& c : cases) {
        Light_Desc l;
        l.file_type = c.file_type;
        l.spread = c.spread;
        // The same flags and texture path go on each type, so the loop at the end also shows that
        // neither depends on what kind of light it is.
        l.flags = 0x48;
        l.texture_path = "env.exr";
        p.lights.push_back(l);
    }
    lmk::Lmk_Scene scene;
    _quiet();
    ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    // A light of unknown type is converted and not dropped, so the counts agree and index i means
    // the same case on both sides.
    ASSERT_EQ(scene.lights.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(scene.lights[i].type, cases[i].stored) << i;
        EXPECT_FLOAT_EQ(scene.lights[i].spread, cases[i].expected_spread) << i;
        EXPECT_EQ(scene.lights[i].flags, 0x48);
        EXPECT_EQ(scene.lights[i].texture_path, "env.exr");
    }
}

TEST_F(Lmk_Importer, InstanceMaskZeroMeansAll) {
    Package_Desc p = minimal_package();
    // Taken literally, a mask without bits would hide the instance from everything, so 0 is read
    // as \"not set\" and becomes 255, all eight bits. The flags have no such special value and
    // come through as written.
    p.instances[0].mask = 0;
    p.instances[0].flags = 6;
    lmk::Lmk_Scene scene;
    _quiet();
    ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    ASSERT_EQ(scene.instances.size(), 1u);
    EXPECT_EQ(scene.instances[0].visibility_mask, 255);
    EXPECT_EQ(scene.instances[0].flags, 6);
}

TEST_F(Lmk_Importer, NodeGraphTypesSocketsAndLinks) {
    Graph_Desc g;
    // A node's type is an index into these strings, split at the colon into namespace and name.
    // Without a colon the namespace is \"core\"; a leading colon gives an empty namespace. An
    // index past the table acts like an empty string, as node 14 with type 99 shows.
    g.strings = {"mtlx:ND_add_float", "add_float", ":odd", "", "lumarek:open_pbr_surface"};
    // All nodes get the same sockets, so a link in this test is refused only for the reason given
    // beside it and not because a socket happens to be absent.
    auto node = [](uint32_t id, uint32_t type) {
        Node_Entry n{.id = id, .type = type};
        n.inputs = {socket_float("in1", 1), socket_string("label", "hello"), socket_float("base_color", 0)};
        n.outputs = {socket_typed("out", 0)};
        return n;
    };
    // Links in the file name nodes by id (10 to 15), while the imported graph uses positions (0 to
    // 5). The link to id 15 therefore has to show up with to_node 5.
    g.nodes = {node(10, 0), node(11, 1), node(12, 2), node(13, 3), node(14, 99), node(15, 4)};
    g.nodes[1].subgraph_index = 5;
    // The order matters: the link from 15 to 10 closes a cycle only because the two before it have
    // been accepted. Were it listed first, it would be kept and a later one dropped.
    g.links = {
        {10, "out", 11, "in1"},         // plain link
        {11, "OUT", 15, "BASE_COLOR"},  // other letter case
        {15, "out", 10, "in1"},         // would close the cycle 10 -> 11 -> 15 -> 10: dropped
        {12, "out", 12, "in1"},         // self-link: dropped
        {12, "nope", 13, "in1"},        // unknown socket: dropped
        {99, "out", 13, "in1"},         // unknown node: dropped
    };
    Byte_Writer w;
    // Puts the section at byte 64 instead of 0, so a reader that counted from the start of the
    // buffer and not from the cursor would fail.
    w.zeros(64);
    Bytes section = write_graph_section(g);
    w.raw(section.data(), section.size());
    uint32_t cursor = 64;
    nodes::Node_Graph graph = lmk::_read_node_graph(w.bytes, &cursor, nullptr);
    // The cursor has to end exactly behind the section, since in a materials stream the next entry
    // starts there; being one byte off would garble what follows.
    EXPECT_EQ(cursor, w.size());
    ASSERT_EQ(graph.nodes.size(), 6u);
    EXPECT_EQ(graph.nodes[0].type_id, nodes::node_type_id("mtlx", "ND_add_float"));
    EXPECT_EQ(graph.nodes[1].type_id, nodes::node_type_id("core", "add_float"));
    EXPECT_EQ(graph.nodes[2].type_id, nodes::node_type_id("", "odd"));
    EXPECT_EQ(graph.nodes[3].type_id, nodes::node_type_id("core", ""));
    EXPECT_EQ(graph.nodes[4].type_id, nodes::node_type_id("core", ""));  // type index past the table
    EXPECT_EQ(graph.nodes[5].type_id, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id);
    EXPECT_EQ(graph.nodes[1].subgraph_index, 5u);
    nodes::Socket_Handle label = nodes::socket_find_by_identifier(&graph, 0, false, "label");
    ASSERT_NE(label, nodes::INVALID_SOCKET);
    EXPECT_EQ(graph.sockets[label].type, nodes::Socket_Type::String);
    EXPECT_EQ(nodes::socket_value_get_string(graph.sockets[label].value), "hello");
    EXPECT_FLOAT_EQ(graph.sockets[graph.nodes[0].inputs[0]].value.f32[0], 1.0f);
    // Two of six links survive. They keep their file order, which is what allows the checks by
    // position below.
    ASSERT_EQ(graph.links.size(), 2u);
    EXPECT_EQ(graph.links[0].from_node, 0u);
    EXPECT_EQ(graph.links[0].to_node, 1u);
    EXPECT_EQ(graph.links[1].from_node, 1u);
    EXPECT_EQ(graph.links[1].to_node, 5u);
    // The file spells this socket in capitals. The link must hold the handle of the existing
    // input, not of a new one made for the other spelling.
    EXPECT_EQ(graph.links[1].to_socket, nodes::socket_find_by_identifier(&graph, 5, false, "base_color"));
    // The graph was read outside a scene, so no destroy_scene call will release it.
    nodes::graph_destroy(&graph);
}

TEST_F(Lmk_Importer, MaterialsStreamCutInTheSecondMaterial) {
    Package_Desc p = minimal_package();
    // One texture refers to a file (kind 1), the other carries its bytes in the stream (kind 0).
    // Together with the subgraph they show that what is stored ahead of the cut arrives complete.
    p.textures = {{.usage = 1, .kind = 1, .path = "tex/a.png"}, {.usage = 0, .kind = 0, .data = {1, 2, 3, 4, 5}}};
    p.subgraphs = {{.id = 3, .name = "Group", .graph = p.materials[0].graph}};
    Material_Desc second = p.materials[0];
    second.name = "Second";
    second.flags = 3;
    p.materials.push_back(second);
    std::vector<Package_File> files = build_package(p);
    Bytes& mat = _file(files, "materials.lmk");
    const size_t full = mat.size();
    // The size of the second material as written: 6 is the length of the name Second, the fours
    // are the fixed-size fields around it, and the graph is measured by writing it again. The cut
    // below keeps 18 bytes of fields and 40 of the graph. Changing the name means changing the 6
    // in both places.
    const size_t second_size = 4 + 4 + 6 + 4 + write_graph_section(second.graph).size();
    // Cut after the second material's name, flags and part of its graph.
    mat.resize(full - second_size + 4 + 4 + 6 + 4 + 40);

    lmk::Lmk_Scene scene;
    Log_Capture capture;
    capture.begin();
    ASSERT_EQ(load(write_files(files), &scene), lmk::CustomImporterError::None);
    std::string log = capture.end();
    EXPECT_NE(log.find("Materials slice: subgraphs=1, materials=2, textures=2"), std::string::npos) << log;
    ASSERT_EQ(scene.textures.size(), 2u);
    EXPECT_EQ(scene.textures[0].path, "tex/a.png");
    EXPECT_EQ(scene.textures[0].usage, 1u);
    EXPECT_EQ(scene.textures[1].kind, 0);
    EXPECT_EQ(scene.textures[1].data, (common::Shared_Bytes{1, 2, 3, 4, 5}));
    ASSERT_EQ(scene.subgraphs.size(), 1u);
    EXPECT_EQ(scene.subgraphs[0].name, "Group");
    EXPECT_EQ(scene.subgraphs[0].graph.nodes.size(), 2u);
    // The half-read material stays in the list with its name and flags. Dropping it would also be
    // possible for a reader, but then an instance whose material_index is 1 would point past the
    // list.
    ASSERT_EQ(scene.materials.size(), 2u);
    EXPECT_EQ(scene.materials[0].graph.nodes.size(), 2u);
    EXPECT_EQ(scene.materials[0].graph.links.size(), 1u);
    EXPECT_EQ(scene.materials[1].name, "Second");
    EXPECT_EQ(scene.materials[1].flags, 3u);
    // Forty bytes of the graph section are too few for its links, and at most one node may have
    // been recovered from them.
    EXPECT_TRUE(scene.materials[1].graph.links.empty());
    EXPECT_LE(scene.materials[1].graph.nodes.size(), 1u);
    // The rest of the package still loads.
    EXPECT_EQ(scene.instances.size(), 1u);
    EXPECT_EQ(scene.prototypes.size(), 1u);
}

// Three geometry files claim the slots 0, 7 and 0. The second falls back to its own position 1,
// the third overwrites the first, and nobody is left to fill slot 2.
TEST_F(Lmk_Importer, GeometryPrototypeSlotsAndBuffers) {
    Package_Desc p = minimal_package();
    p.geometries.push_back(p.geometries[0]);
    p.geometries.push_back(p.geometries[0]);
    p.geometries[1].name = "One";
    p.geometries[1].prototype_index = 7;  // out of range: fills its own slot
    p.geometries[2].name = "Two";
    p.geometries[2].prototype_index = 0;  // refills slot 0
    // Added after the copies were made, so only the first file has a second UV set. When the third
    // file refills slot 0, that set must be gone: a slot is replaced, not merged with what was
    // there.
    p.geometries[0].uv_sets[1] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Four descriptors that are each wrong in one way. The last claims 1000 elements over 12 bytes
    // and is cut to what is there: 12 / 4 = 3 indices, which replace the 12 of the regular index
    // buffer.
    p.geometries[1].extra_buffers = {
        {.kind = 4, .channel = 5, .element_count = 1, .data = Bytes(8, 0)},      // channel past 4
        {.kind = 2, .channel = 0, .element_count = 0, .data = Bytes(12, 0)},     // no elements
        {.kind = 9, .channel = 0, .element_count = 1, .data = Bytes(12, 0)},     // unknown kind
        {.kind = 6, .channel = 0, .element_count = 1000, .data = Bytes(12, 0)},  // more elements than bytes
    };
    lmk::Lmk_Scene scene;
    Log_Capture capture;
    capture.begin();
    ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    std::string log = capture.end();
    // Slot 2 was filled by no file: what was read is counted, and the gap named.
    EXPECT_NE(log.find("Loaded 2 geometry prototypes"), std::string::npos) << log;
    EXPECT_NE(log.find("1 of 3 geometry prototypes are missing"), std::string::npos) << log;
    EXPECT_NE(log.find("2 of 3 prototypes read"), std::string::npos) << log;
    // The unfilled slot stays in the list so that the positions of the others do not shift. Code
    // that walks the prototypes has to look at loaded before using an entry.
    ASSERT_EQ(scene.prototypes.size(), 3u);
    EXPECT_EQ(scene.prototypes[0].name, "Two");
    EXPECT_TRUE(scene.prototypes[0].uv_sets[1].empty());
    EXPECT_EQ(scene.prototypes[1].name, "One");
    EXPECT_TRUE(scene.prototypes[1].normals.empty());
    for (const auto& set : scene.prototypes[1].uv_sets) EXPECT_TRUE(set.empty());
    EXPECT_EQ(scene.prototypes[1].indices.size(), 3u);  // the later index buffer, cut to its bytes
    EXPECT_EQ(scene.prototypes[2].loaded, 0);           // nobody filled slot 2
    EXPECT_TRUE(scene.prototypes[2].name.empty());

    // A missing geometry file is reported with a warning.
    std::string pkg = write(p);
    // Files are named after their position in the list, so this takes away the one called \"One\".
    // A missing mesh is not fatal: the load still returns None and only the log tells.
    std::remove((pkg + "/geometry/mesh_1.geom").c_str());
    lmk::Lmk_Scene again;
    // The same capture object can be started again, because end has released both streams.
    capture.begin();
    ASSERT_EQ(load(pkg, &again), lmk::CustomImporterError::None);
    log = capture.end();
    EXPECT_NE(log.find("Failed to read geometry prototype '" + pkg + "/geometry/mesh_1.geom': it does not exist"),
              std::string::npos)
        << log;
}

// ---------------------------------------------------------------------------
// Damaged packages: every one loads or fails cleanly, with nothing read out of
// bounds (the test build runs under the address sanitizer).

struct Damage {
    const char* name;
    void (*apply)(std::vector<Package_File>* files);
    lmk::CustomImporterError expected;
    // Runs after a refused load too, so it must not assume that the scene has any entries.
    void (*check)(const lmk::Lmk_Scene& scene);
};

// Two outcomes recur: a record table that cannot fit empties its whole list, while a bad string
// offset costs only the name. Except for a bad manifest, the load itself succeeds either way.
TEST_F(Lmk_Importer, DamagedPackagesTable) {
    const Damage table[] = {
        {"camera count larger than the file",
         [](auto* f) { patch_u32(&_file(*f, "camera.lmk"), CAMERA_COUNT_OFFSET, 0xFFFFFFFFu); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.cameras.empty()); }},
        {"camera stride overflowing",
         [](auto* f) {
             // 0x10000 records of 0xFFFFFFFF bytes make 2^48 - 65536 bytes, far more than 32 bits
             // can hold. The size has to be worked out in a wider type for the comparison with the
             // file size to mean anything.
             patch_u32(&_file(*f, "camera.lmk"), CAMERA_COUNT_OFFSET, 0x10000u);
             patch_u32(&_file(*f, "camera.lmk"), CAMERA_STRIDE_OFFSET, 0xFFFFFFFFu);
         },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.cameras.empty()); }},
        {"camera records past the end",
         [](auto* f) { patch_u64(&_file(*f, "camera.lmk"), CAMERA_FIRST_OFFSET, 0xFFFFFFFFFFFFFFF0ull); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.cameras.empty()); }},
        {"camera string table past the end",
         [](auto* f) { patch_u64(&_file(*f, "camera.lmk"), CAMERA_TABLE_OFFSET, 1ull << 40); },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             // Fatal on purpose: the next line indexes the list, and an empty one would crash the
             // test instead of failing it.
             ASSERT_EQ(s.cameras.size(), 1u);
             EXPECT_TRUE(s.cameras[0].name.empty());
         }},
        {"light count larger than the file",
         [](auto* f) { patch_u32(&_file(*f, "lights.lmk"), RECORD_COUNT_OFFSET, 1000u); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.lights.empty()); }},
        {"light name offset past its table", [](auto* f) { patch_u32(&_file(*f, "lights.lmk"), 64 + 8, 1u << 30); },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             ASSERT_EQ(s.lights.size(), 1u);
             EXPECT_TRUE(s.lights[0].name.empty());
         }},
        {"instance records past the end",
         [](auto* f) { patch_u64(&_file(*f, "instances.lmk"), RECORD_FIRST_OFFSET, 0xFFFFFFFFFFFFFFFFull); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.instances.empty()); }},
        {"instances wrong magic", [](auto* f) { _file(*f, "instances.lmk")[0] = 'X'; }, lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             EXPECT_TRUE(s.instances.empty());
             EXPECT_EQ(s.cameras.size(), 1u);
         }},
        {"materials wrong magic", [](auto* f) { _file(*f, "materials.lmk")[7] = 1; }, lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.materials.empty()); }},
        {"texture count larger than the file", [](auto* f) { patch_u32(&_file(*f, "materials.lmk"), 64, 0xFFFFFFF0u); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_LT(s.textures.size(), 1000u); }},
        {"geometry wrong magic", [](auto* f) { _file(*f, "geometry/mesh_0.geom")[3] = 0; },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             // The slot exists because the manifest announced it; the file that should fill it was
             // refused, so loaded stays 0.
             ASSERT_EQ(s.prototypes.size(), 1u);
             EXPECT_EQ(s.prototypes[0].loaded, 0);
         }},
        {"geometry buffer count larger than the file",
         [](auto* f) { patch_u32(&_file(*f, "geometry/mesh_0.geom"), GEOMETRY_BUFFER_COUNT_OFFSET, 0xFFFFFFFFu); },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             // Unlike the camera count, an exaggerated buffer count does not empty the list: the
             // descriptors that are really there are still used, and all four positions arrive.
             ASSERT_EQ(s.prototypes.size(), 1u);
             EXPECT_EQ(s.prototypes[0].positions.size(), 4u);
         }},
        {"geometry submesh count larger than the file",
         [](auto* f) { patch_u32(&_file(*f, "geometry/mesh_0.geom"), GEOMETRY_SUBMESH_COUNT_OFFSET, 0x7FFFFFFFu); },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             ASSERT_EQ(s.prototypes.size(), 1u);
             // Only an upper bound, as bytes behind the real table may also pass for submesh rows.
             // What counts is that the list does not grow towards the two billion entries the
             // header claims.
             EXPECT_LE(s.prototypes[0].submeshes.size(), 4u);
         }},
        {"geometry tables past the end",
         [](auto* f) {
             // Three kinds of bad offset in one file: one so close to 2^64 that adding a small
             // size wraps, one exactly at the end of the file where no byte is left, and one at
             // 2^63 that turns negative if held in a signed type.
             Bytes& g = _file(*f, "geometry/mesh_0.geom");
             patch_u64(&g, GEOMETRY_BUFFER_TABLE_OFFSET, 0xFFFFFFFFFFFFFFF8ull);
             patch_u64(&g, GEOMETRY_SUBMESH_TABLE_OFFSET, g.size());
             patch_u64(&g, GEOMETRY_STRING_TABLE_OFFSET, 1ull << 63);
         },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             ASSERT_EQ(s.prototypes.size(), 1u);
             // The header was readable, so the prototype counts as loaded although it has no name,
             // positions or submeshes. loaded alone therefore does not promise any geometry.
             EXPECT_EQ(s.prototypes[0].loaded, 1);
             EXPECT_TRUE(s.prototypes[0].positions.empty());
             EXPECT_TRUE(s.prototypes[0].submeshes.empty());
             EXPECT_TRUE(s.prototypes[0].name.empty());
         }},
        {"geometry data offset wrapping",
         [](auto* f) {
             // Offset 0xFFFFFFFFFFFFFFF0 plus size 0x20 wraps around to 0x10, which looks like a
             // place inside the file. A check on the sum alone would let it through; offset and
             // size have to be compared with the file size without wrapping.
             Bytes& g = _file(*f, "geometry/mesh_0.geom");
             patch_u64(&g, 128 + 24, 0xFFFFFFFFFFFFFFF0ull);  // first descriptor: offset
             patch_u64(&g, 128 + 32, 0x20);                   // and size: the sum wraps
         },
         lmk::CustomImporterError::None,
         [](const lmk::Lmk_Scene& s) {
             ASSERT_EQ(s.prototypes.size(), 1u);
             EXPECT_TRUE(s.prototypes[0].positions.empty());
             // The second descriptor was left alone, so its index buffer must still be read: one
             // bad buffer does not cost the others.
             EXPECT_EQ(s.prototypes[0].indices.size(), 12u);
         }},
        {"manifest prototype count without files",
         [](auto* f) { patch_u32(&_file(*f, "scene.lmk"), MANIFEST_PROTOTYPE_COUNT_OFFSET, 0xFFFFFFFFu); },
         lmk::CustomImporterError::None, [](const lmk::Lmk_Scene& s) { EXPECT_EQ(s.prototypes.size(), 1u); }},
        {"manifest wrong magic", [](auto* f) { _file(*f, "scene.lmk")[0] = 'l'; },
         lmk::CustomImporterError::InvalidPackageManifest,
         [](const lmk::Lmk_Scene& s) { EXPECT_TRUE(s.prototypes.empty()); }},
    };
    for (const Damage& d : table) {
        // The check functions do not know which row they belong to; this adds the row's name to
        // any failure they report.
        SCOPED_TRACE(d.name);
        // Built anew for each row, so one kind of damage never mixes with the next.
        std::vector<Package_File> files = build_package(minimal_package());
        d.apply(&files);
        lmk::Lmk_Scene scene;
        _quiet();
        EXPECT_EQ(load(write_files(files), &scene), d.expected);
        d.check(scene);
    }
}

// Damage that loses data or cannot be trusted still loads what it can, but is
// named in a warning; an intact package warns about nothing.
TEST_F(Lmk_Importer, DamageThatLosesDataIsNamed) {
    // A null warning marks the intact package. For it the log is searched for all the phrases the
    // damage cases use, so a warning that fires on a sound package is caught as well.
    struct Case {
        const char* name;
        void (*apply)(std::vector<Package_File>*);
        const char* warning;
    };
    const Case cases[] = {
        {"intact", [](std::vector<Package_File>*) {}, nullptr},
        {"materials slice cut short", [](auto* f) { _file(*f, "materials.lmk").resize(_file(*f, "materials.lmk").size() - 9); },
         "materials.lmk ends before its contents do"},
        {"unknown manifest version",
         [](auto* f) {
             // The two numbers at bytes 8 and 10 are the major and minor version, printed as
             // 254.65280. A version like this is warned about but not refused.
             patch_u16(&_file(*f, "scene.lmk"), 8, 254);
             patch_u16(&_file(*f, "scene.lmk"), 10, 65280);
         },
         "Manifest version 254.65280"},
        {"manifest light count", [](auto* f) { patch_u32(&_file(*f, "scene.lmk"), 56, 4278190334u); },
         "Manifest lists 4278190334 lights, lights.lmk holds 1"},
        {"light records that do not fit",
         [](auto* f) { patch_u32(&_file(*f, "lights.lmk"), RECORD_COUNT_OFFSET, 4278190334u); },
         "lights.lmk: its header's 4278190334 records do not fit"},
        {"prototype count without files",
         [](auto* f) { patch_u32(&_file(*f, "scene.lmk"), MANIFEST_PROTOTYPE_COUNT_OFFSET, 0xFFFFFFFFu); },
         "Manifest lists 4294967295 geometry prototypes"},
        // A geometry file cut or damaged loses its object: the file is named,
        // and the count says what was read.
        {"geometry file cut after its header",
         [](auto* f) { _file(*f, "geometry/mesh_0.geom").resize(200); },
         "/geometry/mesh_0.geom' is cut or damaged (200 bytes): 1 submesh row past its end, 1 buffer descriptor "
         "past its end, 1 buffer lost (data outside the file, or an unknown kind or channel)"},
        {"geometry file cut inside its last table",
         [](auto* f) { _file(*f, "geometry/mesh_0.geom").resize(_file(*f, "geometry/mesh_0.geom").size() - 20); },
         "/geometry/mesh_0.geom' is cut or damaged (307 bytes): 1 submesh row past its end"},
        // A geometry folder that cannot be read is named with why.
        {"geometry folder missing",
         [](auto* f) {
             // Leaving the file out of the list is only half of the damage; the loop below then
             // deals with the folder itself on disk.
             std::erase_if(*f, [](const Package_File& file) { return file.path == "geometry/mesh_0.geom"; });
         },  // removed below
         "Manifest lists 1 geometry prototype, but PKG/geometry cannot be read: it does not exist; the objects "
         "placing them have no geometry\n"},
        {"geometry folder a file",
         [](auto* f) {
             std::erase_if(*f, [](const Package_File& file) { return file.path == "geometry/mesh_0.geom"; });
         },  // made a file below
         "Manifest lists 1 geometry prototype, but PKG/geometry cannot be read: it is not a folder; the objects "
         "placing them have no geometry\n"},
        {"geometry file cut inside its header", [](auto* f) { _file(*f, "geometry/mesh_0.geom").resize(100); },
         "/geometry/mesh_0.geom': its 100 bytes are too few for a geometry header"},
        {"geometry file of another kind", [](auto* f) { _file(*f, "geometry/mesh_0.geom")[3] = 0; },
         "/geometry/mesh_0.geom': it does not start as a geometry file"},
        {"geometry file the count leaves out", [](auto* f) { _file(*f, "geometry/mesh_0.geom")[3] = 0; },
         "Loaded 0 geometry prototypes"},
        {"geometry summary", [](auto* f) { _file(*f, "geometry/mesh_0.geom")[3] = 0; },
         "1 of 1 geometry prototypes are missing"},
        // A declared materials slice that is not there is named, as missing
        // lights and cameras are.
        {"materials slice missing",
         [](auto* f) {
             std::erase_if(*f, [](const Package_File& file) { return file.path == "materials.lmk"; });
         },
         "/materials.lmk, but it cannot be read (it does not exist): no materials or textures are loaded and every "
         "object takes the default material"},
        {"materials slice a folder",
         [](auto* f) {
             std::erase_if(*f, [](const Package_File& file) { return file.path == "materials.lmk"; });
             // An empty placeholder is written first and swapped for a folder afterwards, since
             // the file list can describe only regular files.
             f->push_back({"materials.lmk", {}});  // replaced by a folder below
         },
         "/materials.lmk, but it cannot be read (it is a folder)"},
        {"materials slice a device",
         [](auto* f) {
             std::erase_if(*f, [](const Package_File& file) { return file.path == "materials.lmk"; });
             f->push_back({"materials.lmk", {}});  // replaced by a link to /dev/null below
         },
         "/materials.lmk, but it cannot be read (it is not a regular file (a device, pipe or socket))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Package_File> files = build_package(minimal_package());
        c.apply(&files);
        lmk::Lmk_Scene scene;
        const std::string pkg = write_files(files);
        const std::string slice = pkg + "/materials.lmk";
        // Some damage can be made only on disk, after writing. These steps are chosen by the name
        // of the case, so renaming a case in the table without changing it here would silently
        // skip its step.
        if (std::string(c.name) == "materials slice a folder") {
            std::filesystem::remove(slice);
            std::filesystem::create_directory(slice);
        } else if (std::string(c.name) == "materials slice a device") {
            std::filesystem::remove(slice);
            // The link can be opened and reads as empty, so only a look at the file's type can
            // give the cause expected here, \"not a regular file\".
            std::filesystem::create_symlink("/dev/null", slice);
        } else if (std::string(c.name) == "geometry folder missing") {
            std::filesystem::remove_all(pkg + "/geometry");
        } else if (std::string(c.name) == "geometry folder a file") {
            std::filesystem::remove_all(pkg + "/geometry");
            write_file(pkg + "/geometry", {'n', 'o'});
        }
        Log_Capture capture;
        capture.begin();
        EXPECT_EQ(load(pkg, &scene), lmk::CustomImporterError::None);
        const std::string log = capture.end();
        if (c.warning) {
            std::string warning = c.warning;
            // The temporary folder is known only at run time, so the table writes PKG and the real
            // path goes in here. Only the first occurrence is replaced, and no text in the table
            // has more than one.
            if (const size_t at = warning.find("PKG"); at != std::string::npos) warning.replace(at, 3, pkg);
            EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
        }
        else
            for (const char* quiet : {"Manifest lists", "Manifest version", "Skipped", "ends before", "cut or damaged",
                                      "are missing", "cannot be read", "prototypes read"})
                EXPECT_EQ(log.find(quiet), std::string::npos) << log;
        // Some cases claim over four billion prototypes or lights. The lists must follow what the
        // files hold, not what the headers say.
        EXPECT_LE(scene.prototypes.size(), 1u);
        EXPECT_LE(scene.lights.size(), 1u);
    }
}

// A geometry folder the process may not read is named with why, as a
// missing one is (a process of root reads it whatever its mode: the load runs
// as a user).
TEST_F(Lmk_Importer, AGeometryFolderWithoutReadPermissionIsNamedWithWhy) {
    const std::string pkg = write(minimal_package());
    // The other user must be able to pass through the parent folder, or the load would fail there
    // and not at the geometry folder, whose mode is set to 0 next.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((pkg + "/geometry").c_str(), 0), 0);
    Log_Capture capture;
    capture.begin();
    // The load runs in a child process, so its scene cannot be inspected here. The lambda folds
    // both conditions into the exit code, 0 for success, and the child's log text arrives through
    // the captured streams.
    const int code = lmk_test::run_unprivileged([&] {
        lmk::Lmk_Scene scene;
        return load(pkg, &scene) == lmk::CustomImporterError::None && scene.prototypes.empty() ? 0 : 1;
    });
    const std::string log = capture.end();
    ::chmod((pkg + "/geometry").c_str(), 0755);
    // Comes after the folder's mode has been restored, so TearDown can remove the tree on a
    // skipped run as well.
    if (code == lmk_test::UNPRIVILEGED_REFUSED) GTEST_SKIP() << "this process may not run a child as the user nobody";
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find("Manifest lists 1 geometry prototype, but " + pkg +
                       "/geometry cannot be read: it is not readable (permission denied); the objects placing them "
                       "have no geometry\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("holds files for"), std::string::npos) << log;
}

TEST_F(Lmk_Importer, CyclicLinkInAMaterialIsDropped) {
    Package_Desc p = minimal_package();
    // A reference into the package description, so the additions below end up in the file that
    // gets written.
    Graph_Desc& g = p.materials[0].graph;
    // A second link back from the output's node to the surface: a cycle.
    ASSERT_EQ(g.links.size(), 1u);
    Link_Entry back = {g.links[0].to_node, "surface", g.links[0].from_node, "base_weight"};
    // The output node has no such output of its own. Without the extra socket the link would be
    // dropped for naming an unknown socket, and the cycle check would never be reached.
    for (Node_Entry& n : g.nodes)
        if (n.id == g.links[0].to_node) n.outputs.push_back(socket_typed("surface", 10));
    g.links.push_back(back);

    lmk::Lmk_Scene scene;
    Log_Capture capture;
    // Only warnings and above are let through, so finding the message also proves that it is
    // logged at least as a warning.
    capture.begin(logging::Level::Warn);
    ASSERT_EQ(load(write(p), &scene), lmk::CustomImporterError::None);
    const std::string log = capture.end();
    ASSERT_EQ(scene.materials.size(), 1u);
    const nodes::Node_Graph& graph = scene.materials[0].graph;
    EXPECT_EQ(graph.links.size(), 1u);
    EXPECT_NE(log.find("is dropped: it would close a cycle"), std::string::npos) << log;
    // Both sockets of the refused link exist: only the cycle check kept it out.
    nodes::Node_Handle out = _first_node_of(graph, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA.type_id);
    nodes::Node_Handle pbr = _first_node_of(graph, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id);
    EXPECT_NE(nodes::socket_find_by_identifier(&graph, out, true, "surface"), nodes::INVALID_SOCKET);
    EXPECT_NE(nodes::socket_find_by_identifier(&graph, pbr, false, "base_weight"), nodes::INVALID_SOCKET);
}

// Cuts each file of the package at each possible length, from empty to one byte short, while the
// other files stay whole. A cut manifest must be refused; a cut slice must cost no more than its
// own contents.
TEST_F(Lmk_Importer, TruncatedAtEveryByteOfEverySlice) {
    const std::vector<Package_File> original = build_package(minimal_package());
    const std::string pkg = dir + "/cut";
    ASSERT_TRUE(write_package_files(original, pkg));
    _quiet();
    for (const Package_File& file : original) {
        for (size_t cut = 0; cut < file.bytes.size(); ++cut) {
            ASSERT_TRUE(write_file(pkg + "/" + file.path, Bytes(file.bytes.begin(), file.bytes.begin() + cut)));
            lmk::Lmk_Scene scene;
            // Calls the package loader directly, as the folder is already known and the files are
            // rewritten in place instead of through write_files.
            lmk::CustomImporterError e = lmk::load_lmk_package(pkg, std::pmr::get_default_resource(), nullptr, &scene);
            if (file.path == "scene.lmk") {
                // Even an empty manifest counts as invalid and not as unreadable: the file is
                // there and opens. No prefix is accepted, however much of it is present.
                EXPECT_EQ(e, lmk::CustomImporterError::InvalidPackageManifest) << cut;
                continue;
            }
            EXPECT_EQ(e, lmk::CustomImporterError::None) << file.path << " " << cut;
            // Instances survive the loss of the geometry or materials they refer to, so a
            // prototype or material they name may be absent from the scene.
            if (file.path != "instances.lmk") EXPECT_EQ(scene.instances.size(), 1u) << file.path << " " << cut;
            if (file.path != "camera.lmk") EXPECT_EQ(scene.cameras.size(), 1u) << file.path << " " << cut;
            // The stream's first count takes bytes 64 to 67, right after the header. Below 68
            // bytes not even that can be read, so there can be no materials.
            if (file.path == "materials.lmk" && cut < 68) EXPECT_TRUE(scene.materials.empty()) << cut;
        }
        // Puts the whole file back before the next one is cut; otherwise the checks on the
        // untouched slices would fail for the wrong reason.
        ASSERT_TRUE(write_file(pkg + "/" + file.path, file.bytes));
    }
}

// ---------------------------------------------------------------------------
// Texture paths: a relative path is looked for in the package's own folder
// first (so a package renders wherever it is opened from), then left for the
// working directory; the choice is logged at Debug.

TEST_F(Lmk_Importer, RelativeTexturePathsResolveInThePackageFolderFirst) {
    Package_Desc p = minimal_package();
    const std::string pkg = dir + "/pkg";
    // The rows are also the texture list of the package, in the same order, so position i in the
    // scene is compared with row i. The embedded texture is added last and accounts for the extra
    // one in the count.
    struct Row {
        const char* written;
        std::string resolved;
    } rows[] = {
        {"tex/albedo.png", pkg + "/tex/albedo.png"},  // in the package
        {"elsewhere.png", "elsewhere.png"},             // not there: the working directory's
        {"/abs/rough.png", "/abs/rough.png"},           // absolute: as written
        {"sky.exr", pkg + "/sky.exr"},                  // its ".png" stand-in is in the package
        {"../outside.png", pkg + "/../outside.png"},    // beside the package, relative to it
    };
    for (const Row& r : rows) p.textures.push_back(Texture_Desc{.usage = 1, .kind = 1, .path = r.written, .data = {}});
    p.textures.push_back(Texture_Desc{.usage = 1, .kind = 0, .path = "", .data = {1, 2, 3}});  // embedded: no path
    // Light textures must follow the same rule as those in the materials slice.
    p.lights[0].texture_path = "tex/env.hdr";
    // Has to come before the texture files are created, because write deletes the package folder
    // and would take them with it.
    write(p);
    std::filesystem::create_directories(pkg + "/tex");
    ASSERT_TRUE(write_file(pkg + "/tex/albedo.png", Bytes{1}));
    ASSERT_TRUE(write_file(pkg + "/tex/env.hdr", Bytes{1}));
    ASSERT_TRUE(write_file(pkg + "/sky.png", Bytes{1}));
    // Lies beside the package folder. The result is the folder and the written path joined as they
    // are, with the \"..\" left in.
    ASSERT_TRUE(write_file(dir + "/outside.png", Bytes{1}));

    Log_Capture log;
    log.begin(logging::Level::Debug);
    lmk::Lmk_Scene s;
    const lmk::CustomImporterError e = load(pkg, &s);
    const std::string text = log.end();
    ASSERT_EQ(e, lmk::CustomImporterError::None);
    ASSERT_EQ(s.textures.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(std::string_view(s.textures[i].path), rows[i].resolved) << rows[i].written;
    EXPECT_TRUE(s.textures.back().path.empty());
    EXPECT_EQ(std::string_view(s.lights[0].texture_path), pkg + "/tex/env.hdr");
    EXPECT_NE(text.find("Texture path \"tex/albedo.png\" resolved in the package folder: " + pkg + "/tex/albedo.png"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Texture path \"elsewhere.png\" is not in the package folder " + pkg +
                        ": resolved against the working directory"),
              std::string::npos)
        << text;
    // For an absolute path there is no choice of folder, so nothing about it may appear in the
    // log.
    EXPECT_EQ(text.find("/abs/rough.png"), std::string::npos) << text;
    lmk::destroy_scene(&s, nullptr);
}
