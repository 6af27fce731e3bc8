// The MaterialX preview: every shipped example loads into the studio scene
// (with and without the MaterialX library), is classified, and compiles into
// a material function that gives a sensible payload; the studio geometry and
// the texture list; hostile documents.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "common/format.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/materialx_to_gpu.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "support/corpus.h"
#include "../renderer/material_ir/material_run.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Both folder helpers resolve against the corpus root, so the tests that read them check for the
// corpus first.
std::string examples_dir() { return lmk_test::corpus_path("materialx/resources/Materials/Examples"); }
std::string libraries_dir() { return lmk_test::corpus_path("materialx/libraries"); }

// Collects the .mtlx files below the examples folder, at whatever depth. A missing folder gives an
// empty list instead of a filesystem exception, so callers must check for emptiness themselves if
// a pass over nothing would hide a problem.
std::vector<std::string> example_paths() {
    std::vector<std::string> out;
    if (!fs::is_directory(examples_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(examples_dir()))
        if (e.path().extension() == ".mtlx") out.push_back(e.path().string());
    // Directory iteration has no specified order. Sorting keeps the order of the examples, and
    // with it the material numbers that MaterialX_Compiled derives from that order, the same from
    // run to run.
    std::sort(out.begin(), out.end());
    return out;
}

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

// Sets the library root for one scope.
struct Library_Root {
    // The initializer runs before the constructor's body, so this copies the old root before the
    // new one replaces it. The destructor then puts it back, also when a failed ASSERT leaves the
    // test early. Scopes nest properly as long as they end in reverse order, which local variables
    // do.
    std::string saved = materialx::mtlx_library_root();
    explicit Library_Root(std::string_view root) { materialx::mtlx_set_library_root(root); }
    ~Library_Root() { materialx::mtlx_set_library_root(saved); }
};

// The graph NG_<category> that implements `category` with one node of the
// category `uses`.
std::string implementation(const std::string& category, const std::string& uses) {
    return "<nodegraph name=\"NG_" + category + "\"><" + uses +
           " name=\"p\" type=\"color3\"/><output name=\"out\" type=\"color3\" nodename=\"p\"/></nodegraph>";
}

// Wraps a body in the XML declaration and the materialx root element, so the rows of the tests
// hold just the elements they are about.
std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n" + body + "</materialx>\n";
}

// A folder of its own for one scope, removed with its contents at the end. The process id keeps
// test processes running side by side apart, and the object's address keeps two folders alive in
// one test apart, as in the tests that hold both a document folder and a library folder. A copy
// would share the path and remove the folder twice, so pass it by reference.
struct Temp_Dir {
    fs::path path;
    Temp_Dir() {
        path = fs::temp_directory_path() / common::format("lmk_mtlx_%d_%p", (int)::getpid(), (void*)this);
        fs::create_directories(path);
    }
    ~Temp_Dir() { fs::remove_all(path); }
    // Creates the missing parent folders first, so a name such as "bxdf/ping.mtlx" works, and
    // returns the full path for the loader. The stream is a temporary: it is flushed and closed at
    // the end of its statement, before the path is handed back to be read.
    std::string write(const std::string& name, const std::string& text) const {
        fs::path p = path / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
};

// Looks up the schema by the node's type id, because nodes carry the id and not the name. An id
// without a schema gives "?", which makes a comparison fail readably instead of following a null
// pointer. The handle is used as an index into g.nodes, so it must be a valid one.
std::string_view type_name(const nodes::Node_Graph& g, nodes::Node_Handle n) {
    const nodes::Node_Schema* s = nodes::schema_find_by_type_id(g.nodes[n].type_id);
    return s != nullptr ? s->name : std::string_view("?");
}

// The node feeding the surface output's "surface" input.
nodes::Node_Handle surface_source(const nodes::Node_Graph& g) {
    // The match is on the kind of the target node, and the first link that reaches a
    // surface_output decides. A graph without such a link gives INVALID_NODE, which callers must
    // rule out before they index with it.
    for (const nodes::Node_Link& l : g.links)
        if (type_name(g, l.to_node) == "surface_output") return l.from_node;
    return nodes::INVALID_NODE;
}

// Counts how many nodes can be removed in dependency order. For links a->b and b->a both
// in-degrees stay at 1, nothing becomes ready, and 0 of 2 nodes are seen: cyclic. A link from a
// node to itself has the same effect, while an empty graph counts as acyclic.
bool graph_is_acyclic(const nodes::Node_Graph& g) {
    // Kahn's algorithm over live nodes.
    std::vector<int> indegree(g.nodes.size(), 0);
    // Counts links, not distinct sources: two links from a to b give b an in-degree of 2. The loop
    // below also takes off one per link, so such parallel links balance out and b becomes ready
    // once.
    for (const nodes::Node_Link& l : g.links) indegree[l.to_node]++;
    std::vector<uint32_t> ready;
    for (uint32_t i = 0; i < g.nodes.size(); ++i)
        if (indegree[i] == 0) ready.push_back(i);
    size_t seen = 0;
    // The links are scanned again for each node taken, so the cost is nodes times links. A node is
    // pushed at the moment its count reaches 0, which happens once, so seen cannot count it twice.
    while (!ready.empty()) {
        uint32_t n = ready.back();
        ready.pop_back();
        ++seen;
        for (const nodes::Node_Link& l : g.links)
            if (l.from_node == n && --indegree[l.to_node] == 0) ready.push_back(l.to_node);
    }
    // Nodes on a cycle, and those downstream of one, are never taken, so a smaller count means a
    // cycle exists.
    return seen == g.nodes.size();
}

// ---------------------------------------------------------------------------
// Every example, with and without the library.

TEST(MaterialX_Preview, EveryExampleLoadsWithAndWithoutTheLibrary) {
    // Stops here when the corpus is absent. The assertion on the path list below would otherwise
    // fail on a machine that simply lacks the files.
    LMK_NEED_CORPUS();
    std::vector<std::string> paths = example_paths();
    ASSERT_FALSE(paths.empty());
    // The two strings are just a switch: a non-empty one selects the real libraries folder, the
    // empty one sets an empty library root.
    for (const char* root : {"library", ""}) {
        Library_Root lib(root[0] != 0 ? libraries_dir() : std::string());
        for (const std::string& path : paths) {
            SCOPED_TRACE(path + (root[0] ? " with library" : " without library"));
            // Captures the log before the load starts, since the check on the Disney warning below
            // reads what the load wrote.
            lmk_test::Log_Capture log;
            gpu_scene::Scene scene;
            ASSERT_TRUE(ir_scene::load_and_convert_materialx_file(path, nullptr, &scene));
            std::string err = log.text();
            // Index 0 holds the document's own material and index 1 the studio backdrop's,
            // matching the two meshes. This must be an ASSERT, because materials[0] is read right
            // after it.
            ASSERT_EQ(scene.materials.size(), 2u);
            EXPECT_EQ(scene.meshes.size(), 2u);
            EXPECT_EQ(scene.lights.size(), 4u);
            const nodes::Node_Graph& g = scene.materials[0].graph;
            EXPECT_NE(surface_source(g), nodes::INVALID_NODE);
            EXPECT_TRUE(graph_is_acyclic(g));
            // A prefix test: rfind with start position 0 can match at the beginning of the stem or
            // nowhere, so "disney_principled_glass" qualifies and a name with the word further
            // along does not.
            bool disney = stem(path).rfind("disney_principled", 0) == 0;
            if (disney && root[0] == 0) {
                // Without a library the Disney shader has no implementation and
                // is read as an OpenPBR surface.
                EXPECT_NE(err.find("[WARN ] [MATERIAL] MaterialX category 'disney_principled' is not an "
                                   "uber-shader, treating it as generic OpenPBR"),
                          std::string::npos)
                    << err;
                EXPECT_EQ(type_name(g, surface_source(g)), "open_pbr_surface");
            }
            // With the library at hand the shader is lowered through its own implementation, so
            // the generic OpenPBR surface showing up here would mean that the library was not
            // used.
            if (disney && root[0] != 0) EXPECT_NE(type_name(g, surface_source(g)), "open_pbr_surface");
            // The second argument is the allocator that was given to the load, here null for both.
            // The two must match, as the out-of-memory test below shows with its own allocator.
            gpu_scene::destroy_scene(&scene, nullptr);
        }
    }
}

// Checks the classification alone, on the parsed document and without building a scene. Each
// example is expected to set at most one of the three flags.
TEST(MaterialX_Preview, ClassificationOfTheExamples) {
    LMK_NEED_CORPUS();
    struct Row {
        const char* file;
        bool glass, cutout, emissive;
    };
    const Row rows[] = {
        {"OpenPbr/open_pbr_default.mtlx", false, false, false},
        {"OpenPbr/open_pbr_glass.mtlx", true, false, false},
        {"OpenPbr/open_pbr_lightbulb.mtlx", false, false, true},
        {"OpenPbr/open_pbr_honey.mtlx", true, false, false},
        {"UsdPreviewSurface/usd_preview_surface_glass.mtlx", true, false, false},
        {"UsdPreviewSurface/usd_preview_surface_gold.mtlx", false, false, false},
        {"GltfPbr/gltf_pbr_glass.mtlx", true, false, false},
        // Connected inputs read as zero: the texture-fed alpha makes a cut-out,
        // the texture-fed emission is not seen.
        {"GltfPbr/gltf_pbr_boombox.mtlx", false, true, false},
        {"DisneyPrincipled/disney_principled_glass.mtlx", true, false, false},
        {"DisneyPrincipled/disney_principled_default.mtlx", false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        std::string path = examples_dir() + "/" + r.file;
        materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_file(path, nullptr);
        // The parse result must be good before its document is classified; the document is then
        // released by hand at the end of each round, as the result struct does not show up as its
        // owner here.
        ASSERT_TRUE(p.ok);
        ir_scene::Mtlx_Classification c = ir_scene::mtlx_classify_document(p.document, path);
        EXPECT_EQ(c.flags.glass, r.glass);
        EXPECT_EQ(c.flags.cutout, r.cutout);
        EXPECT_EQ(c.flags.emissive, r.emissive);
        materialx::mtlx_document_destroy(p.document);
    }
}

// Small documents that isolate one rule each. A connected opacity counts as 0, and for
// UsdPreviewSurface the ior then decides: without an ior input the surface is glass, with ior 1
// nothing would refract and it is a cut-out. OpenPBR's geometry_opacity of 0.5 gives a cut-out,
// and an emissive colour of 0, 0, 0.5 is enough for emissive, so a single channel above zero
// counts.
TEST(MaterialX_Preview, ClassificationRules) {
    struct Row {
        const char* what;
        const char* body;
        bool glass, cutout, emissive;
    };
    const Row rows[] = {
        {"openpbr without opacity input", "<open_pbr_surface name=\"S\" type=\"surfaceshader\"/>", false, false, false},
        {"openpbr cut-out", "<open_pbr_surface name=\"S\" type=\"surfaceshader\"><input name=\"geometry_opacity\" "
                            "type=\"float\" value=\"0.5\"/></open_pbr_surface>",
         false, true, false},
        {"openpbr named glass", "<open_pbr_surface name=\"Glass_S\" type=\"surfaceshader\"/>", true, false, false},
        {"usd connected opacity, default ior",
         "<constant name=\"k\" type=\"float\"/><UsdPreviewSurface name=\"S\" type=\"surfaceshader\">"
         "<input name=\"opacity\" type=\"float\" nodename=\"k\"/></UsdPreviewSurface>",
         true, false, false},
        {"usd connected opacity, ior 1",
         "<constant name=\"k\" type=\"float\"/><UsdPreviewSurface name=\"S\" type=\"surfaceshader\">"
         "<input name=\"opacity\" type=\"float\" nodename=\"k\"/><input name=\"ior\" type=\"float\" value=\"1\"/>"
         "</UsdPreviewSurface>",
         false, true, false},
        {"usd without opacity", "<UsdPreviewSurface name=\"S\" type=\"surfaceshader\"/>", false, false, false},
        {"gltf emissive", "<gltf_pbr name=\"S\" type=\"surfaceshader\"><input name=\"emissive\" type=\"color3\" "
                          "value=\"0, 0, 0.5\"/></gltf_pbr>",
         false, false, true},
        {"transmissive lobe", "<dielectric_bsdf name=\"D\" type=\"BSDF\"><input name=\"scatter_mode\" "
                              "type=\"string\" value=\"transmit\"/></dielectric_bsdf>",
         true, false, false},
        {"edf", "<uniform_edf name=\"E\" type=\"EDF\"/>", false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_string(doc(r.body), "/", nullptr);
        ASSERT_TRUE(p.ok);
        // The path gives the material its name and can itself lead to glass. A neutral "plain"
        // leaves the row's body as the sole reason for a flag, which matters for the row whose
        // shader is named Glass_S.
        ir_scene::Mtlx_Classification c = ir_scene::mtlx_classify_document(p.document, "/m/plain.mtlx");
        EXPECT_EQ(c.material_name, "plain");
        EXPECT_EQ(c.flags.glass, r.glass);
        EXPECT_EQ(c.flags.cutout, r.cutout);
        EXPECT_EQ(c.flags.emissive, r.emissive);
        materialx::mtlx_document_destroy(p.document);
    }
    // Only the last extension is cut off, so "b.c.mtlx" keeps its inner dot and becomes "b.c". A
    // path that ends in a slash has no file name and gives an empty string.
    EXPECT_EQ(ir_scene::mtlx_material_name_from_path("/a/b.c.mtlx"), "b.c");
    EXPECT_EQ(ir_scene::mtlx_material_name_from_path("/a/"), "");
}

// Memory that runs out while a document is lowered (its scene's allocator
// refuses the n-th allocation, for every n until the load fits): the load is
// refused as a whole, named by its file, with nothing of it kept, and every
// scope it began in the log ends. The same document loads when memory
// suffices.
TEST(MaterialX_Preview, ALoweringThatRunsOutOfMemoryIsRefusedAndEndsItsLogScopes) {
    // An allocator that grants a set number of requests and then refuses, while keeping the
    // balance of bytes it has handed out. Memory that bypasses it, such as strings on the default
    // heap, is neither limited nor counted.
    struct Budget : std::pmr::memory_resource {
        int allow = 0;
        long live = 0;
        void* do_allocate(size_t bytes, size_t align) override {
            // The count is tested before it is lowered: allow = 3 grants three requests and throws
            // on the fourth. It then stays below zero, so later requests are refused too,
            // including those made while the load is backing out.
            if (allow-- <= 0) throw std::bad_alloc();
            live += long(bytes);
            // The aligned form of operator new has to be paired with the aligned delete in
            // do_deallocate, which receives the same alignment back from the caller.
            return ::operator new(bytes, std::align_val_t(align));
        }
        void do_deallocate(void* p, size_t bytes, size_t align) override {
            live -= long(bytes);
            ::operator delete(p, std::align_val_t(align));
        }
        // Identity is the right test here: memory from one Budget must return to the same one, or
        // the live counts of both would be wrong.
        bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    };
    Temp_Dir dir;
    const std::string path = dir.write(
        "look.mtlx", doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"><input name=\"base_color\" "
                         "type=\"color3\" value=\"0.9, 0.15, 0.1\"/></open_pbr_surface>\n<surfacematerial "
                         "name=\"M\" type=\"material\"><input name=\"surfaceshader\" type=\"surfaceshader\" "
                         "nodename=\"S\"/></surfacematerial>\n"));
    bool loaded = false;
    int refused = 0;
    // Goes up by one through 64, so that each early allocation is the failing one once, and then
    // doubles: 64, 128, 256 and so on up to 65536. This reaches a budget that fits without
    // thousands of loads. The bound of 100000 ends the loop if no budget suffices, and the check
    // on loaded after the loop reports it.
    for (int allow = 0; allow < 100000 && !loaded; allow = allow < 64 ? allow + 1 : allow * 2) {
        SCOPED_TRACE(allow);
        // A fresh allocator and scene for each attempt, so nothing a refused load did can carry
        // over. The budget is declared before the scene and therefore outlives it, which the
        // scene's containers need when they are destroyed.
        Budget budget;
        budget.allow = allow;
        gpu_scene::Scene scene;
        std::string why;
        ir_scene::Memory_Refusal refusal;
        lmk_test::Log_Capture log;
        loaded = ir_scene::load_and_convert_materialx_file(path, &budget, &scene, &why, nullptr, &refusal);
        // Pairs the log's opening lines with its closing ones. An exception that skipped the end
        // of a scope would leave begun larger than ended.
        const size_t begun = log.count("] Started"), ended = log.count("] SUCCEEDED") + log.count("] FAILED");
        EXPECT_EQ(begun, ended) << log.text();
        if (!loaded) {
            ++refused;
            EXPECT_EQ(refusal.file, "look.mtlx");
            EXPECT_FALSE(refusal.unmade.empty());
            // The reason given to the caller is put together from the file name and what could not
            // be made, so the text and the structured refusal cannot drift apart.
            EXPECT_EQ(why, "out of memory while loading look.mtlx: " + refusal.unmade);
            EXPECT_TRUE(scene.meshes.empty() && scene.materials.empty() && scene.instances.empty());
        } else {
            EXPECT_EQ(refusal.file, "");
        }
        // Runs after a refused load as well, so destroy_scene has to cope with a scene that holds
        // nothing. It must come before the check on the live bytes, which a successful load leaves
        // above zero until here.
        gpu_scene::destroy_scene(&scene, &budget);
        EXPECT_EQ(budget.live, 0) << "what the load made was released";
    }
    EXPECT_TRUE(loaded);
    // More than one refusal shows that the load really draws on the given allocator and that
    // failures at different depths were tried. A load that ignored it would succeed at allow = 0
    // and make the checks above meaningless.
    EXPECT_GT(refused, 1);
}

// The switch is an exact, case-sensitive comparison: "1" and "true" turn the dump on, "TRUE" and
// "yes" do not. The environment belongs to the whole process, so the old value is put back at the
// end.
TEST(MaterialX_Preview, DebugSwitchTakesOnlyOneAndTrue) {
    Temp_Dir dir;
    std::string path = dir.write("plain.mtlx", doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"/>\n"));
    const char* saved = std::getenv("LUMAREK_DEBUG_MATERIAL");
    // Copied now, since the text getenv points to may change or vanish with the first setenv. The
    // pointer itself is later used just to tell a variable that was unset from one that was set to
    // an empty string.
    std::string saved_value = saved ? saved : "";
    struct Row {
        const char* value;
        bool dumps;
    };
    for (const Row& r : {Row{"1", true}, Row{"true", true}, Row{"TRUE", false}, Row{"yes", false}}) {
        SCOPED_TRACE(r.value);
        ::setenv("LUMAREK_DEBUG_MATERIAL", r.value, 1);
        gpu_scene::Scene scene;
        // The dump goes to standard output, so that is what is captured here and not the log.
        // googletest allows one capture of stdout at a time, so each start needs its matching
        // GetCapturedStdout before the next round.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(ir_scene::load_and_convert_materialx_file(path, nullptr, &scene));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("=== MaterialX Document (version=") != std::string::npos, r.dumps);
        gpu_scene::destroy_scene(&scene, nullptr);
    }
    if (saved) ::setenv("LUMAREK_DEBUG_MATERIAL", saved_value.c_str(), 1);
    else ::unsetenv("LUMAREK_DEBUG_MATERIAL");
}

// ---------------------------------------------------------------------------
// Compiled: every lowered example becomes a working material function.

struct Compiled_Examples {
    // names, scenes and functions run in parallel: index i is the same example in each, and also
    // the number in evaluate_material_<i>. Whatever adds an example must add to names and scenes
    // together.
    std::vector<std::string> names;
    std::vector<gpu_scene::Scene> scenes;
    rhi::Device* device = nullptr;
    rhi::Shader_Library library;
    std::string error;
    // Addresses inside the loaded library, valid until destroy_shader_library. An entry can be
    // null when the symbol was not found, which run() checks.
    std::vector<void*> functions;
};

// Compiles the examples once for the whole suite, as one library, and lets each test run the
// resulting functions. The shared state is built in SetUpTestSuite, where failures are recorded
// and not asserted; SetUp then turns a missing library into a failure of each test, with the
// recorded text.
class MaterialX_Compiled : public ::testing::Test {
protected:
    static inline Compiled_Examples* c = nullptr;

    static void SetUpTestSuite() {
        // Leaves c null without the corpus. SetUp and TearDownTestSuite both account for that.
        if (!lmk_test::corpus_present()) return;
        c = new Compiled_Examples;
        Library_Root lib(libraries_dir());
        // The text starts with the shared material library, and the functions of the examples are
        // appended behind it so that they can use its declarations.
        std::string source(renderer::material_library_text());
        // Keeps the output of loading the examples out of the test log. Both captures are closed
        // before the compiler runs, because stdout is captured again there and two captures cannot
        // overlap.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        for (const std::string& path : example_paths()) {
            gpu_scene::Scene scene;
            if (!ir_scene::load_and_convert_materialx_file(path, nullptr, &scene)) continue;
            // The number passed is the count of names so far, which is the index this example gets
            // two lines later. A load that fails is skipped before this point, so the numbers stay
            // dense: if the third file fails, the fourth becomes material 2. The first test
            // compares the counts and so notices the gap.
            source += material_ir::emit_msl_material(&scene.materials[0].graph, (int32_t)c->names.size(), nullptr,
                                                     nullptr, {});
            c->names.push_back(stem(path));
            // The graph is read by the emitter above, so the move has to come after it; from here
            // on the scene belongs to c until the suite ends.
            c->scenes.push_back(std::move(scene));
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Allocated before it is known whether a device can be created, so the teardown finds an
        // object to delete also after the early return below.
        c->device = new rhi::Device;
        if (!rhi::create_device(c->device)) {
            c->error = "no device";
            return;
        }
        testing::internal::CaptureStdout();
        rhi::Shader_Error e = rhi::create_shader_library(c->device, source, &c->library);
        // What the compiler printed is kept as the message SetUp shows. On success it may hold
        // text as well, so the decision rests on the library pointer and not on this string being
        // empty.
        c->error = testing::internal::GetCapturedStdout();
        if (e != rhi::Shader_Error::None) return;
        // One entry is pushed for each name, null or not, which keeps functions[i] in step with
        // names[i].
        for (size_t i = 0; i < c->names.size(); ++i)
            c->functions.push_back(
                rhi::library_object_symbol(c->library.library, common::format("evaluate_material_%u", (unsigned)i)));
    }
    static void TearDownTestSuite() {
        if (c == nullptr) return;
        // The order matters: the library goes first, as it was made on the device, then the
        // compiler that belongs to the device, then the device itself. The function addresses in c
        // are dead after this line.
        rhi::destroy_shader_library(&c->library);
        if (c->device != nullptr) {
            rhi::destroy_shader_compiler(c->device);
            rhi::destroy_device(c->device);
            delete c->device;
        }
        for (gpu_scene::Scene& s : c->scenes) gpu_scene::destroy_scene(&s, nullptr);
        delete c;
        // Reset so that a second run of the suite in the same process, as with --gtest_repeat,
        // starts from null instead of a dangling pointer.
        c = nullptr;
    }
    void SetUp() override {
        // Has to come before the next line, which dereferences c: without the corpus c is null.
        LMK_NEED_CORPUS();
        ASSERT_NE(c->library.library, nullptr) << c->error;
    }
    // Finds an example by its stem and runs its function with default inputs. Should two examples
    // share a stem, the first with a function answers. A name that is missing or has no function
    // is reported as a failure and gives a default payload, so the caller goes on without a crash.
    static mir_run::Payload run(const std::string& name) {
        for (size_t i = 0; i < c->names.size(); ++i)
            if (c->names[i] == name && c->functions[i] != nullptr) return mir_run::run(c->functions[i], {});
        ADD_FAILURE() << "no compiled material " << name;
        return {};
    }
};

// The payload has room for four lobes, so the loop stops there even if lobe_count claims more, and
// does not read past the array.
bool has_lobe(const mir_run::Payload& p, Lobe_Type type) {
    for (uint32_t i = 0; i < p.lobe_count && i < 4; ++i)
        if (p.lobes[i].type == (uint32_t)type) return true;
    return false;
}

TEST_F(MaterialX_Compiled, EveryExampleGivesAFinitePayloadWithALobe) {
    // Catches examples that SetUpTestSuite skipped because they did not load. The loop below walks
    // the names that made it and would pass without them.
    ASSERT_EQ(c->names.size(), example_paths().size());
    for (const std::string& name : c->names) {
        SCOPED_TRACE(name);
        mir_run::Payload p = run(name);
        ASSERT_GE(p.lobe_count, 1u);
        // Both bounds are asserted before the loop, which uses lobe_count as an index limit for
        // the four-entry array.
        ASSERT_LE(p.lobe_count, 4u);
        for (uint32_t i = 0; i < p.lobe_count; ++i)
            for (float w : p.lobes[i].spectral_weight) EXPECT_TRUE(std::isfinite(w));
        for (float e : p.emission) EXPECT_TRUE(std::isfinite(e));
    }
}

// Checks that the meaning of a look survives the whole way from document to compiled function,
// across several surface models. The lobe may sit at whatever position in the payload, so has_lobe
// searches for it.
TEST_F(MaterialX_Compiled, GlassTransmitsGoldIsAConductorTheBulbEmits) {
    for (const char* name : {"open_pbr_glass", "usd_preview_surface_glass", "gltf_pbr_glass", "disney_principled_glass"})
        EXPECT_TRUE(has_lobe(run(name), Lobe_Type::Microfacet_Transmission)) << name;
    for (const char* name : {"usd_preview_surface_gold", "gltf_pbr_gold", "disney_principled_gold"})
        EXPECT_TRUE(has_lobe(run(name), Lobe_Type::Conductor_F82)) << name;
    mir_run::Payload bulb = run("open_pbr_lightbulb");
    // The sum is enough: one positive entry with the rest at zero shows that light is given off,
    // without tying the test to a colour or strength.
    EXPECT_GT(bulb.emission[0] + bulb.emission[1] + bulb.emission[2] + bulb.emission[3], 0.0f);
}

// ---------------------------------------------------------------------------
// Reviewed lowerings, kept as graph dumps. LMK_UPDATE_GOLDENS=1 rewrites them.

TEST(MaterialX_Preview, ReviewedLoweringsMatchTheirDumps) {
    LMK_NEED_CORPUS();
    // The stored dumps were made with the library in place. With an empty root the Disney example
    // would be lowered as a plain OpenPBR surface and could not match.
    Library_Root lib(libraries_dir());
    const char* files[] = {
        "OpenPbr/open_pbr_default.mtlx",
        "UsdPreviewSurface/usd_preview_surface_glass.mtlx",
        "UsdPreviewSurface/usd_preview_surface_brass_tiled.mtlx",
        "GltfPbr/gltf_pbr_boombox.mtlx",
        "DisneyPrincipled/disney_principled_default.mtlx",
    };
    const char* update = std::getenv("LMK_UPDATE_GOLDENS");
    for (const char* file : files) {
        SCOPED_TRACE(file);
        gpu_scene::Scene scene;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = ir_scene::load_and_convert_materialx_file(examples_dir() + "/" + file, nullptr, &scene);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        std::string dump;
        // The dump is taken at a fixed verbosity, because the stored files depend on the level of
        // detail. It must be made before destroy_scene releases the graph.
        nodes::node_graph_dump(&scene.materials[0].graph, dump, logging::Verbosity::Topology);
        gpu_scene::destroy_scene(&scene, nullptr);
        std::string golden = std::string(LMK_TEST_DATA_DIR "/materialx/lowered/") + stem(file) + ".txt";
        // The value must be exactly "1"; others compare as usual. In this mode the round ends
        // after writing, so a rewriting run says nothing about whether the old dumps matched.
        if (update != nullptr && std::string(update) == "1") {
            fs::create_directories(fs::path(golden).parent_path());
            std::ofstream(golden) << dump;
            continue;
        }
        std::ifstream in(golden);
        // Without this a missing file would read as an empty text and show up as a confusing
        // difference to the whole dump.
        ASSERT_TRUE(in.good()) << "missing " << golden;
        std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(dump, expected);
    }
}

// ---------------------------------------------------------------------------
// Library files alone, and every library node graph reached once.

TEST(MaterialX_Preview, LibraryFilesOpenedAloneFailCleanly) {
    LMK_NEED_CORPUS();
    Library_Root lib("");
    for (const auto& e : fs::recursive_directory_iterator(libraries_dir())) {
        if (e.path().extension() != ".mtlx") continue;
        SCOPED_TRACE(e.path().string());
        testing::internal::CaptureStderr();
        gpu_scene::Scene scene;
        bool ok = ir_scene::load_and_convert_materialx_file(e.path().string(), nullptr, &scene);
        testing::internal::GetCapturedStderr();
        if (ok) {
            EXPECT_EQ(scene.materials.size(), 2u);
            EXPECT_TRUE(graph_is_acyclic(scene.materials[0].graph));
        } else {
            EXPECT_TRUE(scene.materials.empty() && scene.meshes.empty());
        }
        gpu_scene::destroy_scene(&scene, nullptr);
    }
}

// Skips the document loader and calls the lowering directly, so that library graphs which no
// example uses are exercised as well. Two kinds are passed over: graphs that name no definition,
// and graphs whose definition is not in the same file.
TEST(MaterialX_Preview, EveryLibraryGraphLowersThroughANodeOfItsCategory) {
    LMK_NEED_CORPUS();
    Library_Root lib(libraries_dir());
    size_t graphs = 0;
    for (const auto& e : fs::recursive_directory_iterator(libraries_dir())) {
        if (e.path().extension() != ".mtlx") continue;
        materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_file(e.path().string(), nullptr);
        ASSERT_TRUE(p.ok) << e.path();
        for (materialx::Mtlx_Nodegraph& g : p.document->nodegraphs) {
            if (g.nodedef.empty()) continue;
            materialx::Mtlx_Nodedef_Lookup def = materialx::mtlx_document_find_nodedef(p.document, g.nodedef);
            if (!def.found) continue;
            SCOPED_TRACE(std::string(g.name));
            // An instance node of the definition's category with its defaults.
            materialx::Mtlx_Node instance(p.document->allocator);
            instance.name = "instance";
            instance.category = def.def->node;
            instance.type = def.def->type;
            // Naming the definition outright ties the node to this one, since several definitions
            // can share a category and differ in type.
            instance.nodedef = def.def->name;
            // Once through the upstream lowering (which may prefer a native
            // lowering of the category), once straight into this graph.
            for (bool direct : {false, true}) {
                nodes::Node_Graph graph = nodes::graph_create(nullptr);
                // A new context for each pass, so documents or state cached by the first lowering
                // cannot help or hide something in the second.
                materialx::Mtlx_Convert_Context ctx;
                ctx.document = p.document;
                ctx.graph = &graph;
                testing::internal::CaptureStderr();
                if (direct) materialx::convert_compound_nodegraph_instance(&ctx, &instance, &g);
                else materialx::convert_upstream_node(&ctx, &instance, nullptr, "");
                testing::internal::GetCapturedStderr();
                EXPECT_TRUE(graph_is_acyclic(graph));
                // The context holds library documents it opened on the way, and they are let go
                // while the graph and the parsed document still exist.
                materialx::mtlx_context_release_libraries(&ctx);
                nodes::graph_destroy(&graph);
            }
            ++graphs;
        }
        materialx::mtlx_document_destroy(p.document);
    }
    // Guards against a vacuous pass: if the filters above rejected each graph, the loop would end
    // without having checked a thing.
    EXPECT_GT(graphs, 0u);
}

// ---------------------------------------------------------------------------
// Studio geometry and textures.

TEST(MaterialX_Preview, StudioGeometry) {
    gpu_scene::Mesh sphere = ir_scene::generate_uv_sphere_mesh(nullptr);
    ASSERT_EQ(sphere.positions.size(), 2145u);
    EXPECT_EQ(sphere.indices.size(), 11904u);
    using A3 = std::array<float, 3>;
    EXPECT_EQ(sphere.positions[0], (A3{0, 0, 2}));
    // The first row is 65 copies of the north pole. They differ in texture coordinates, with u
    // running from 0 at index 0 to 1 at index 64, so the seam can end at 1 instead of wrapping
    // back to 0.
    EXPECT_EQ(sphere.positions[64], (A3{0, 0, 2}));
    EXPECT_EQ(sphere.uv_maps[0].uvs[0], (std::array<float, 2>{0, 1}));
    EXPECT_EQ(sphere.uv_maps[0].uvs[64], (std::array<float, 2>{1, 1}));
    // The last row begins at 65 * 32 = 2080 and ends at 2144. Its positions are compared exactly
    // with zero, so a rounding residue from sine or cosine at the pole would fail here.
    for (size_t i = 65 * 32; i < 2145; ++i) EXPECT_EQ(sphere.positions[i], (A3{0, 0, 0}));
    for (uint32_t idx : sphere.indices) ASSERT_LT(idx, 2145u);

    gpu_scene::Mesh backdrop = ir_scene::generate_studio_backdrop_mesh(nullptr);
    // The numbers fit a grid of 25 by 17 vertices: 425 points and 24 * 16 = 384 quads, each of two
    // triangles, give 2304 indices.
    ASSERT_EQ(backdrop.positions.size(), 425u);
    EXPECT_EQ(backdrop.indices.size(), 2304u);
    EXPECT_EQ(backdrop.positions[0], (A3{-10, -7, 0}));
    EXPECT_EQ(backdrop.positions[424], (A3{10, 2.5f, 12.5f}));
    EXPECT_EQ(backdrop.bounds_min, (A3{-10, -7, 0}));
    EXPECT_EQ(backdrop.bounds_max, (A3{10, 2.5f, 12.5f}));
    // Material 1 is the studio's backdrop material; slot 0 belongs to the document. The order of
    // the materials in the scene and this index have to change together.
    EXPECT_EQ(backdrop.submeshes[0].material_index, 1u);
    for (uint32_t idx : backdrop.indices) ASSERT_LT(idx, 425u);
}

// The resolver answers with an index into the texture list and adds an entry on first sight.
// Relative names are joined to base_dir and cleaned before they are compared, so
// "./tex/../tex/wood.png" finds the entry of "tex/wood.png", and both give 0. An absolute path
// ignores base_dir and becomes entry 1.
TEST(MaterialX_Preview, TexturesAreCollectedOncePerCleanedPath) {
    std::pmr::vector<gpu_scene::Scene_Texture> textures;
    ir_scene::Mtlx_Studio_Texture_State state;
    state.base_dir = "/assets/mat";
    state.textures = &textures;
    state.allocator = std::pmr::get_default_resource();
    // The messages are at debug level, so the capture has to ask for it. Three calls leave two
    // lines, which shows that a repeated texture is not announced again.
    lmk_test::Log_Capture log(logging::Level::Debug);
    EXPECT_EQ(ir_scene::mtlx_studio_texture_resolver("tex/wood.png", &state), 0);
    EXPECT_EQ(ir_scene::mtlx_studio_texture_resolver("./tex/../tex/wood.png", &state), 0);
    EXPECT_EQ(ir_scene::mtlx_studio_texture_resolver("/abs/stone.exr", &state), 1);
    // Nothing is read here, so nothing is said to have loaded: the upload
    // tells which textures decoded.
    EXPECT_EQ(log.text(),
              "[DEBUG] [MATERIAL] Texture [0] referenced: /assets/mat/tex/wood.png\n"
              "[DEBUG] [MATERIAL] Texture [1] referenced: /abs/stone.exr\n");
    ASSERT_EQ(textures.size(), 2u);
    EXPECT_EQ(textures[0].name, "wood.png");
    EXPECT_EQ(textures[0].from_file, 1);
    // No path or no state: "no texture".
    EXPECT_LT(ir_scene::mtlx_studio_texture_resolver("", &state), 0);
    // The state arrives as a plain pointer, so null has to be answered with a negative index and
    // not followed. Index 0 could not serve as "no texture", since it is a real entry.
    EXPECT_LT(ir_scene::mtlx_studio_texture_resolver("x.png", nullptr), 0);
}

// ---------------------------------------------------------------------------
// Whole-document rules and hostile documents.

TEST(MaterialX_Preview, DocumentRules) {
    Temp_Dir dir;
    // An empty root keeps the outcome dependent on the row's text alone, whatever library is
    // installed or was set by an earlier test.
    Library_Root lib("");
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        const char* material_name;
        bool glass;
        const char* surface_type;
        const char* message;
    };
    const Row rows[] = {
        {"Glass_Ball.mtlx", doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"/>\n"), true, "Glass_Ball", true,
         "open_pbr_surface", ""},
        {"lone_lobe.mtlx",
         doc("<dielectric_bsdf name=\"D\" type=\"BSDF\"><input name=\"scatter_mode\" type=\"string\" value=\"T\"/>"
             "</dielectric_bsdf>\n"),
         true, "lone_lobe", true, "closure_dielectric_transmission", ""},
        {"two.mtlx",
         doc("<gltf_pbr name=\"A\" type=\"surfaceshader\"/><standard_surface name=\"B\" type=\"surfaceshader\"/>"
             "<surfacematerial name=\"First\" type=\"material\"><input name=\"surfaceshader\" type=\"surfaceshader\" "
             "nodename=\"A\"/></surfacematerial>"
             "<surfacematerial name=\"Last\" type=\"material\"><input name=\"surfaceshader\" type=\"surfaceshader\" "
             "nodename=\"B\"/></surfacematerial>\n"),
         true, "Last", false, "open_pbr_surface", ""},
        {"empty.mtlx", doc("<constant name=\"C\" type=\"float\"/>\n"), false, "", false, "",
         "it holds no material or surface shader to render"},
        {"definitions.mtlx",
         doc("<nodedef name=\"ND_a\" node=\"a\"/><nodedef name=\"ND_b\" node=\"b\"/>"
             "<nodegraph name=\"NG_a\" nodedef=\"ND_a\"/>\n"),
         false, "", false, "",
         "it holds no material or surface shader to render (it holds 2 node definitions and 1 node graph, as a "
         "definition library does)"},
        {"unbound.mtlx", doc("<surfacematerial name=\"M\" type=\"material\"/>\n"), false, "", false, "",
         "its material \"M\" has no surface shader connected"},
        {"noedf.mtlx", doc("<surface name=\"S\" type=\"surfaceshader\"/>\n"), false, "", false, "",
         "its surface shader \"S\" (surface) could not be lowered to a node graph"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.write(r.name, r.text);
        gpu_scene::Scene scene;
        lmk_test::Log_Capture log;
        std::string why;
        bool ok = ir_scene::load_and_convert_materialx_file(path, nullptr, &scene, &why);
        std::string err = log.text();
        ASSERT_EQ(ok, r.ok) << err;
        if (!ok) {
            // One line says it, the load's own, with the reason the caller
            // gets for its own line and the window.
            EXPECT_EQ(why, r.message);
            // A refusal has to be a single error line. A second one, say from the parser or the
            // lowering, would report the same failure twice.
            EXPECT_EQ(log.count("[ERROR]"), 1u) << err;
            EXPECT_NE(err.find("<--- [Ingesting MaterialX " + path + "] FAILED after "), std::string::npos) << err;
            EXPECT_NE(err.find(" \u2014 " + why + "\n"), std::string::npos) << err;
            EXPECT_TRUE(scene.materials.empty() && scene.meshes.empty() && scene.lights.empty());
            continue;
        }
        EXPECT_EQ(scene.materials[0].name, r.material_name);
        EXPECT_EQ(scene.materials[0].transmissive, r.glass);
        // The sphere's submesh flag is the opposite of the glass flag: a transmissive material
        // gives false, others true.
        EXPECT_EQ(scene.meshes[0].submeshes[0].source_flag, !r.glass);
        EXPECT_EQ(type_name(scene.materials[0].graph, surface_source(scene.materials[0].graph)), r.surface_type);
        gpu_scene::destroy_scene(&scene, nullptr);
    }
}

// An empty path is treated as a caller's mistake and ends the process, unlike a bad document,
// which is refused with a reason. EXPECT_DEATH runs the call in a child process and matches the
// text against its stderr, so the test itself survives.
TEST(MaterialX_Preview, EmptyPathIsABrokenPrecondition) {
    gpu_scene::Scene scene;
    EXPECT_DEATH(ir_scene::load_and_convert_materialx_file("", nullptr, &scene), "MaterialX filepath is empty");
}

// Pins the fixed part of the scene, which does not depend on the document: backdrop, lights and
// camera. The sizes are asserted before the elements are indexed.
TEST(MaterialX_Preview, StudioContent) {
    Temp_Dir dir;
    std::string path = dir.write("plain.mtlx", doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"/>\n"));
    gpu_scene::Scene scene;
    ASSERT_TRUE(ir_scene::load_and_convert_materialx_file(path, nullptr, &scene));
    ASSERT_EQ(scene.instances.size(), 2u);
    EXPECT_EQ(scene.instances[1].name, "backdrop_instance");
    EXPECT_EQ(scene.instances[1].mesh_index, 1u);
    EXPECT_EQ(scene.materials[1].name, "Studio_Backdrop");
    ASSERT_EQ(scene.material_functions.size(), 2u);
    // The entry name carries the material's index, the same evaluate_material_<i> pattern that
    // MaterialX_Compiled looks up in its library.
    EXPECT_EQ(scene.material_functions[1].entry, "evaluate_material_1");
    EXPECT_EQ(scene.lights[0].intensity, 450.0f);
    EXPECT_EQ(scene.lights[3].size_a, 0.75f);
    ASSERT_EQ(scene.infinite_lights.size(), 1u);
    EXPECT_EQ(scene.infinite_lights[0].flags, 1u);
    ASSERT_EQ(scene.cameras.size(), 1u);
    const gpu_scene::Camera& cam = scene.cameras[0];
    EXPECT_EQ(cam.name, "Studio_Camera");
    // The camera looks from (0, -4.2, 2.2) at the sphere's centre: its
    // backward axis points from the centre to the camera.
    float back[3] = {cam.transform.m[2][0], cam.transform.m[2][1], cam.transform.m[2][2]};
    // The offset from the centre (0, 0, 1) to the camera (0, -4.2, 2.2). Its length is sqrt(17.64
    // + 1.44), about 4.368, which is also where the camera focuses. Divided by it, the backward
    // axis is about (0, -0.962, 0.275).
    float to_cam[3] = {0, -4.2f, 1.2f};
    float len = std::sqrt(to_cam[1] * to_cam[1] + to_cam[2] * to_cam[2]);
    EXPECT_NEAR(len, cam.focus_distance, 1e-5f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], to_cam[i] / len, 1e-5f);
    gpu_scene::destroy_scene(&scene, nullptr);
}

// A geometric stream (here the normal) fed where a closure belongs: the
// material compiler leaves it out of the surface, and its warning names the
// node as the graph dump and the node editor show it (number and kind), not
// by an internal type id.
TEST(MaterialX_Preview, AStreamWhereAClosureBelongsIsNamedByNodeAndKind) {
    Temp_Dir dir;
    const std::string path = dir.write(
        "streams.mtlx", doc("<normal name=\"nrm\" type=\"vector3\"/>\n"
                            "<surface name=\"surf\" type=\"surfaceshader\"><input name=\"bsdf\" type=\"BSDF\" "
                            "nodename=\"nrm\"/></surface>\n"
                            "<surfacematerial name=\"m\" type=\"material\"><input name=\"surfaceshader\" "
                            "type=\"surfaceshader\" nodename=\"surf\"/></surfacematerial>\n"));
    Library_Root lib("");
    gpu_scene::Scene scene;
    lmk_test::Log_Capture log;
    ASSERT_TRUE(ir_scene::load_and_convert_materialx_file(path, nullptr, &scene)) << log.text();
    const nodes::Node_Graph& g = scene.materials[0].graph;
    // Finds the geometry node by kind because its number depends on the order of lowering. The
    // handle found goes into the expected message, so the test holds whichever number the node
    // gets.
    nodes::Node_Handle stream = nodes::INVALID_NODE;
    for (const nodes::Node& n : g.nodes)
        if (n.type_id == nodes::BLENDER_GEOMETRY_SCHEMA.type_id) stream = n.handle;
    ASSERT_NE(stream, nodes::INVALID_NODE);
    // The returned source is dropped, as the warning is what counts. The number 3 is chosen to
    // differ from the material's index 0 in the scene: the message must show the number passed
    // here, and a warning from elsewhere cannot be mistaken for it.
    material_ir::emit_msl_material(&g, 3, nullptr, nullptr, {});
    const std::string& text = log.text();
    EXPECT_EQ(text.find("type_id"), std::string::npos) << text;
    EXPECT_EQ(log.count(common::format("[WARN ] [MATERIAL] Node %d (blender:geometry) of material 3 is not a "
                                       "recognized closure: it is left out of the surface\n",
                                       stream)),
              1u)
        << text;
    gpu_scene::destroy_scene(&scene, nullptr);
}

// Documents with loops in their links, with implementations that lead back to themselves, and with
// a very deep chain. They are expected to load, not to be refused: the offending link is left out
// and the rest is still rendered. A lowering that followed them blindly would not end or would
// exhaust the stack.
TEST(MaterialX_Preview, HostileDocumentsLoadWithoutCycleCrashOrEscape) {
    Temp_Dir dir;
    Temp_Dir library;
    // Library files that name each other's categories, and one whose graph
    // implements its own category.
    library.write("bxdf/ping.mtlx", doc(implementation("ping", "pong")));
    library.write("bxdf/pong.mtlx", doc(implementation("pong", "ping")));
    library.write("bxdf/self.mtlx", doc(implementation("self", "self")));
    // A file a category "../x" could reach from the library folder.
    library.write("x.mtlx", doc("<nodegraph name=\"x\"><constant name=\"k\" type=\"color3\"/>"
                                "<output name=\"out\" type=\"color3\" nodename=\"k\"/></nodegraph>\n"));
    Library_Root lib(library.path.string());

    // The shader comes first so that it is the document's root.
    auto shader_fed_by = [](const std::string& upstream_nodes, const std::string& name) {
        return doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"><input name=\"base_color\" "
                   "type=\"color3\" nodename=\"" +
                   name + "\"/></open_pbr_surface>\n" + upstream_nodes);
    };
    std::string chain;
    // Room for the whole chain up front. An element takes up to 90 characters, so 110 for each of
    // the 100000 is enough and the string does not grow and copy itself on the way.
    chain.reserve(100000 * 110);
    chain += "<constant name=\"n0\" type=\"color3\"/>";
    // Each add reads the one before it, and the shader is fed by n99999. Lowering therefore starts
    // at the far end and would need 100000 nested levels to reach the constant n0.
    for (int i = 1; i < 100000; ++i)
        chain += common::format("<add name=\"n%d\" type=\"color3\"><input name=\"in1\" type=\"color3\" "
                                "nodename=\"n%d\"/></add>",
                                i, i - 1);
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"self_link",
         shader_fed_by("<multiply name=\"m\" type=\"color3\"><input name=\"in1\" type=\"color3\" nodename=\"m\"/>"
                       "</multiply>",
                       "m")},
        {"two_cycle",
         shader_fed_by("<add name=\"a\" type=\"color3\"><input name=\"in1\" type=\"color3\" nodename=\"b\"/></add>"
                       "<add name=\"b\" type=\"color3\"><input name=\"in1\" type=\"color3\" nodename=\"a\"/></add>",
                       "a")},
        {"own_category", shader_fed_by("<self name=\"u\" type=\"color3\"/>", "u")},
        {"library_ping_pong", shader_fed_by("<ping name=\"u\" type=\"color3\"/>", "u")},
        {"document_own_category",
         shader_fed_by("<nodegraph name=\"NG_loop\"><loop name=\"l\" type=\"color3\"/>"
                       "<output name=\"out\" type=\"color3\" nodename=\"l\"/></nodegraph>"
                       "<loop name=\"u\" type=\"color3\"/>",
                       "u")},
        {"long_chain", shader_fed_by(chain, "n99999")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.write(std::string(r.name) + ".mtlx", r.text);
        gpu_scene::Scene scene;
        lmk_test::Log_Capture log;
        bool ok = ir_scene::load_and_convert_materialx_file(path, nullptr, &scene);
        std::string err = log.text();
        ASSERT_TRUE(ok) << err;
        EXPECT_TRUE(graph_is_acyclic(scene.materials[0].graph));
        // The limit is met on the way down and the warning must not be repeated on the way back
        // up. First and last occurrence being the same position means that it appears exactly
        // once.
        if (std::string_view(r.name) == "long_chain") {
            // Deep nesting stops once, with one warning.
            const std::string w = "lowering levels, skipping link";
            EXPECT_NE(err.find(w), std::string::npos);
            EXPECT_EQ(err.find(w), err.rfind(w));
        }
        gpu_scene::destroy_scene(&scene, nullptr);
    }

    // The category "../x" is no file name: nothing outside the library folders is read.
    {
        materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_string(
            doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\"/>"), dir.path.string(), nullptr);
        ASSERT_TRUE(p.ok);
        nodes::Node_Graph graph = nodes::graph_create(nullptr);
        materialx::Mtlx_Convert_Context ctx;
        ctx.document = p.document;
        ctx.graph = &graph;
        // From this folder, "../x" with the extension added would lead to the x.mtlx written
        // above. That file exists and holds a graph named x, so a lookup that followed the path
        // would succeed and the test would notice.
        ctx.search_paths = {library.path.string() + "/bxdf"};
        lmk_test::Log_Capture log;
        materialx::Mtlx_Nodegraph_Find f = materialx::mtlx_resolve_nodegraph_for_category(&ctx, "../x");
        std::string err = log.text();
        EXPECT_FALSE(f.found);
        // No document was opened, which says more than found being false: a file that was read and
        // then rejected would still be listed. The empty log shows that the refusal is silent.
        EXPECT_TRUE(ctx.library_documents.empty());
        EXPECT_TRUE(err.empty()) << err;
        nodes::graph_destroy(&graph);
        materialx::mtlx_document_destroy(p.document);
    }
}

// Implementation graphs that use each other's categories in a ring, of any
// length, in the library or in the document: the ring is named once however
// often and wherever it is entered, the node that closes it is lowered as an
// unsupported one (the input it feeds keeps its value), and nothing nests to
// the lowering depth limit.
TEST(MaterialX_Preview, RingsOfImplementationGraphsAreNamedOnce) {
    Temp_Dir dir;
    Temp_Dir library;
    library.write("bxdf/ping.mtlx", doc(implementation("ping", "pong")));
    library.write("bxdf/pong.mtlx", doc(implementation("pong", "ping")));
    Library_Root lib(library.path.string());
    // NG_r0 uses r1, NG_r1 uses r2, ..., NG_r<n-1> uses r0.
    auto ring = [](int n) {
        std::string graphs;
        for (int i = 0; i < n; ++i)
            graphs += implementation(common::format("r%d", i), common::format("r%d", (i + 1) % n));
        return graphs;
    };
    // Builds a shader with one or two inputs fed by named nodes. An empty second name leaves out
    // the specular_color input, so the ring is entered from one place instead of two.
    auto shader = [](const std::string& base_color_node, const std::string& specular_color_node,
                     const std::string& rest) {
        std::string inputs = "<input name=\"base_color\" type=\"color3\" nodename=\"" + base_color_node + "\"/>";
        if (!specular_color_node.empty())
            inputs += "<input name=\"specular_color\" type=\"color3\" nodename=\"" + specular_color_node + "\"/>";
        return doc("<open_pbr_surface name=\"S\" type=\"surfaceshader\">" + inputs + "</open_pbr_surface>\n" + rest);
    };
    const struct {
        const char* name;
        std::string text;
        const char* ring;
    } rows[] = {
        {"library_ring_of_two", shader("u", "", "<ping name=\"u\" type=\"color3\"/>"), "NG_ping -> NG_pong -> NG_ping"},
        {"document_ring_of_three", shader("u", "", ring(3) + "<r0 name=\"u\" type=\"color3\"/>"),
         "NG_r0 -> NG_r1 -> NG_r2 -> NG_r0"},
        {"document_ring_of_seven_entered_twice",
         shader("u", "v", ring(7) + "<r0 name=\"u\" type=\"color3\"/><r4 name=\"v\" type=\"color3\"/>"),
         nullptr},  // entered at r0 or r4, whichever input is lowered first
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.write(std::string(r.name) + ".mtlx", r.text);
        gpu_scene::Scene scene;
        lmk_test::Log_Capture log;
        ASSERT_TRUE(ir_scene::load_and_convert_materialx_file(path, nullptr, &scene)) << log.text();
        EXPECT_TRUE(graph_is_acyclic(scene.materials[0].graph));
        // One warning per ring, also where two inputs enter the same ring at different graphs, as
        // u at r0 and v at r4 do in the last row.
        EXPECT_EQ(log.count("implement each other in a ring"), 1u) << log.text();
        // With a known entry point the whole path is compared. Otherwise each of the seven names
        // must be followed by an arrow exactly once: the entry graph is printed again at the end,
        // but with a closing bracket behind it, so that second mention does not count.
        if (r.ring)
            EXPECT_EQ(log.count(std::string("[WARN ] [MATERIAL] MaterialX node graphs implement each other in a ring (") +
                                r.ring + "): node "),
                      1u)
                << log.text();
        else
            for (int i = 0; i < 7; ++i) EXPECT_EQ(log.count(common::format("NG_r%d -> ", i)), 1u) << log.text();
        // The ring has to be recognised as such. Stopping at the depth limit would also end the
        // lowering, but only after many useless levels and with a message that does not name the
        // cause.
        EXPECT_EQ(log.count("lowering levels"), 0u) << log.text();
        gpu_scene::destroy_scene(&scene, nullptr);
    }
}

}  // namespace
