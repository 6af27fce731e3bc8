// Lowering of MaterialX nodes into material graphs: images and coordinates,
// closures, maths and utility nodes, surface shaders, value writing, the memo,
// implementation graphs and the library search.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/format.h"
#include "ir_scene/cpu/materialx/converter.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/printer.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "support/corpus.h"
#include "support/log_capture.h"

namespace {

using materialx::Mtlx_Convert_Result;
using nodes::INVALID_NODE;
using nodes::Node_Handle;

// Wraps a body of elements in a version 1.39 root element. The root attributes are pasted straight
// after the version attribute, so the text has to begin with a space, as in "
// fileprefix=\"/root\"".
std::string doc(const std::string& body, const std::string& root_attributes = "") {
    return "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\"" + root_attributes + ">\n" + body + "\n</materialx>\n";
}

// One parsed document with a lowering context over an empty graph. The
// texture resolver records every path it is asked for.
struct Lowering {
    // Owned by this object and freed in the destructor. find() hands out pointers into its node
    // vectors, so they are good only while the Lowering lives and the vectors are not resized.
    materialx::Mtlx_Document* document = nullptr;
    nodes::Node_Graph graph = nodes::graph_create(nullptr);
    // Carries the memo, the loaded library documents and the set of categories already warned
    // about. All of it lasts from one lower() call to the next, so the order of calls within a
    // test can change what a later call returns or logs. It also points at graph and at this
    // object, so a Lowering must stay where it was built.
    materialx::Mtlx_Convert_Context ctx;
    // One entry for each resolver call, in call order; tests compare entries by position.
    std::vector<std::string> paths;

    // The index returned is the number of paths so far plus 6: the first path gives 7 and the
    // fourth gives 10. No index is then 0, so a resolved index cannot be mistaken for a zeroed
    // socket.
    static int32_t record(std::string_view path, void* user) {
        auto* self = static_cast<Lowering*>(user);
        self->paths.emplace_back(path);
        return (int32_t)self->paths.size() + 6;
    }

    // The base directory is what relative include references start from, so a test with included
    // files passes its own folder. With resolver false the context keeps its default resolver
    // fields. The parse is checked with EXPECT because the fatal ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit Lowering(const std::string& text, bool resolver = true, const std::string& base_dir = "/doc") {
        materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_string(text, base_dir, nullptr);
        EXPECT_TRUE(p.ok) << text;
        document = p.document;
        ctx.document = document;
        ctx.graph = &graph;
        if (resolver) {
            ctx.texture_resolver = record;
            ctx.texture_user_data = this;
        }
    }
    // The context goes first because it refers to the document; the document is destroyed once
    // nothing held by the context can need it.
    ~Lowering() {
        materialx::mtlx_context_release_libraries(&ctx);
        materialx::mtlx_document_destroy(document);
    }

    // A node by name: top level first, then inside node graphs.
    std::pair<materialx::Mtlx_Node*, materialx::Mtlx_Nodegraph*> find(std::string_view name) {
        // The first match wins, so a top-level node hides a node of the same name inside a graph.
        // The second half of the pair is the enclosing graph, null at top level; the converters
        // need it to resolve interface names and inherited attributes such as fileprefix.
        for (materialx::Mtlx_Node& n : document->nodes)
            if (n.name == name) return {&n, nullptr};
        for (materialx::Mtlx_Nodegraph& g : document->nodegraphs)
            for (materialx::Mtlx_Node& n : g.nodes)
                if (n.name == name) return {&n, &g};
        ADD_FAILURE() << "no node " << name;
        return {nullptr, nullptr};
    }
    // Goes through the general entry point, which covers closures, images, maths and
    // implementation graphs alike. An empty output name asks for the node's default output. An
    // unknown name has already failed the test in find() and comes back as not handled.
    Mtlx_Convert_Result lower(std::string_view name, std::string_view output = "") {
        auto [node, g] = find(name);
        if (node == nullptr) return materialx::MTLX_NOT_HANDLED;
        return materialx::convert_upstream_node(&ctx, node, g, output);
    }
    // Calls the surface converter for the category directly, without the general entry point that
    // lower() uses. A category that matches none of the three comparisons goes to the glTF
    // converter, so a test for another kind of shader needs its own branch here.
    Mtlx_Convert_Result shader(std::string_view name) {
        auto [node, g] = find(name);
        std::string_view c = node->category;
        if (c == "open_pbr_surface") return materialx::convert_open_pbr_surface(&ctx, node, g);
        if (c == "standard_surface") return materialx::convert_standard_surface(&ctx, node, g);
        if (c == "UsdPreviewSurface") return materialx::convert_usd_preview_surface(&ctx, node, g);
        return materialx::convert_gltf_pbr(&ctx, node, g);
    }

    std::string type(Node_Handle n) const {
        if (n == INVALID_NODE) return "<none>";
        const nodes::Node_Schema* s = nodes::schema_find_by_type_id(graph.nodes[n].type_id);
        return s ? common::format("%s:%s", s->namespace_, s->name) : std::string("?");
    }
    std::string socket_name(nodes::Socket_Handle s) const {
        return s == nodes::INVALID_SOCKET ? std::string("<none>") : std::string(graph.sockets[s].identifier);
    }
    // Reads the value stored on the input socket and does not look at links; use source() to learn
    // what feeds an input. A missing socket fails the test but still returns a shared dummy, so
    // the caller can go on reading without a null check.
    nodes::Socket_Value& in(Node_Handle n, std::string_view id) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&graph, n, false, id);
        EXPECT_NE(s, nodes::INVALID_SOCKET) << type(n) << " has no input " << id;
        static nodes::Socket_Value none{};
        return s == nodes::INVALID_SOCKET ? none : nodes::socket_get(&graph, s).value;
    }
    // The same lookup on the output side. Constant nodes keep their number here, under "value" for
    // core:constant_float and "color" for core:constant_color.
    nodes::Socket_Value& out(Node_Handle n, std::string_view id) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&graph, n, true, id);
        EXPECT_NE(s, nodes::INVALID_SOCKET) << type(n) << " has no output " << id;
        static nodes::Socket_Value none{};
        return s == nodes::INVALID_SOCKET ? none : nodes::socket_get(&graph, s).value;
    }
    // Reads one float component, the first by default. Integer sockets such as "operation" and
    // "texture_index" have to be read through in() and i32 instead.
    float f(Node_Handle n, std::string_view id, int i = 0) { return in(n, id).f32[i]; }
    std::string str(Node_Handle n, std::string_view id) { return std::string(nodes::socket_value_get_string(in(n, id))); }
    // The link arriving at an input: (source node, source socket name).
    std::pair<Node_Handle, std::string> source(Node_Handle n, std::string_view id) {
        // An unlinked input and a socket that does not exist both give INVALID_NODE, and unlike
        // in() this reports no failure. A test that expects no link therefore depends on the
        // identifier being spelled as in the schema.
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&graph, n, false, id);
        if (s == nodes::INVALID_SOCKET) return {INVALID_NODE, ""};
        for (const nodes::Node_Link& l : graph.links)
            if (l.to_socket == s) return {l.from_node, socket_name(l.from_socket)};
        return {INVALID_NODE, ""};
    }
    size_t count(const std::string& type_name) const {
        size_t k = 0;
        // The comparison yields 0 or 1, so the sum is the number of nodes whose full
        // "namespace:name" matches.
        for (uint32_t i = 0; i < graph.nodes.size(); ++i) k += type(i) == type_name;
        return k;
    }
};

// Compares the first three components of an input's stored value. A tolerance of 0 asks for exact
// equality, which some tests use to show that a factor was left out and not merely close to one.
void expect_rgb(Lowering& L, Node_Handle n, std::string_view id, float r, float g, float b, float tol = 1e-5f) {
    EXPECT_NEAR(L.f(n, id, 0), r, tol) << id;
    EXPECT_NEAR(L.f(n, id, 1), g, tol) << id;
    EXPECT_NEAR(L.f(n, id, 2), b, tol) << id;
}

// ---------------------------------------------------------------------------
// Images and coordinates.

TEST(MaterialX_Lowering, ImageColourSpaces) {
    struct Row {
        const char* node;
        const char* expected;
    };
    // The root declares lin_ap1, so any row that ends up with another space shows a rule that
    // outranks the document's. The last node has an empty type and can only be known as a colour
    // image from its ND_image_color4 category.
    Lowering L(doc(R"(
        <image name="c3" type="color3"><input name="file" type="filename" value="a.png"/></image>
        <image name="f" type="float"><input name="file" type="filename" value="a.png"/></image>
        <image name="own" type="color3"><input name="file" type="filename" value="a.png" colorspace="acescg"/></image>
        <image name="nodecs" type="float" colorspace="srgb_texture"><input name="file" type="filename" value="a.png"/></image>
        <ND_image_color4 name="byname" type=""><input name="file" type="filename" value="a.png"/></ND_image_color4>)",
                   " colorspace=\"lin_ap1\""));
    // The space on the file input is used for "own" and the one on the node for "nodecs", even
    // though that image is a float. Without either, a colour image gets srgb_rec709_scene in spite
    // of the root attribute, while a float image takes the root's lin_ap1.
    const Row rows[] = {{"c3", "srgb_rec709_scene"}, {"f", "lin_ap1"}, {"own", "acescg"},
                        {"nodecs", "srgb_texture"},  {"byname", "srgb_rec709_scene"}};
    for (const Row& r : rows) {
        Mtlx_Convert_Result res = L.lower(r.node);
        ASSERT_TRUE(materialx::mtlx_result_valid(res)) << r.node;
        EXPECT_EQ(L.type(res.node), "lumarek:image_texture");
        EXPECT_EQ(L.str(res.node, "colorspace"), r.expected) << r.node;
    }
}

TEST(MaterialX_Lowering, ImagePathsPrefixesUdimAndOutputs) {
    // Two prefixes are nested here, "/root" on the document and "tex" on the graph. They join from
    // the outside in with slashes, so a.png becomes /root/tex/a.png, while an absolute file path
    // ignores both.
    Lowering L(doc(R"(
        <nodegraph name="g" fileprefix="tex">
          <image name="rel" type="color3"><input name="file" type="filename" value="a.png"/></image>
          <image name="abs" type="color3"><input name="file" type="filename" value="/x/b.png"/></image>
          <image name="udim" type="color3"><input name="file" type="filename" value="t.<UDIM>.png"/></image>
        </nodegraph>
        <image name="nofile" type="color3"/>)",
                   " fileprefix=\"/root\""));
    // The order of these four calls fixes the positions in L.paths checked below. The results of
    // "abs" and "udim" are dropped because only their resolved paths matter.
    Mtlx_Convert_Result rel = L.lower("rel");
    L.lower("abs");
    L.lower("udim");
    Mtlx_Convert_Result nofile = L.lower("nofile");
    ASSERT_EQ(L.paths.size(), 4u);
    EXPECT_EQ(L.paths[0], "/root/tex/a.png");
    EXPECT_EQ(L.paths[1], "/x/b.png");
    // The UDIM token is replaced by tile 1001 before the resolver sees the path, so the resolver
    // is asked for a concrete file.
    EXPECT_EQ(L.paths[2], "/root/tex/t.1001.png");
    // The first recorded path, so 1 + 6 = 7.
    EXPECT_EQ(L.in(rel.node, "texture_index").i32[0], 7);
    // An empty path becomes the prefix itself and is resolved like any path.
    EXPECT_EQ(L.paths[3], "/root");
    // The fourth recorded path, so 4 + 6 = 10.
    EXPECT_EQ(L.in(nofile.node, "texture_index").i32[0], 10);

    // Output names.
    EXPECT_EQ(L.socket_name(L.lower("rel", "outa").socket), "alpha");
    // Only the alpha output has a socket of its own. A single colour channel such as outr lands on
    // the whole "color" socket, the same as the plain output.
    EXPECT_EQ(L.socket_name(L.lower("rel", "outr").socket), "color");
    EXPECT_EQ(L.socket_name(L.lower("rel", "out").socket), "color");
    // Asking for another output changes the socket, not the node: the image lowered at the start
    // of the test is reused.
    EXPECT_EQ(L.lower("rel", "outa").node, rel.node);

    // Without a resolver an image gets "no texture".
    Lowering bare(doc(R"(<image name="i" type="color3"><input name="file" type="filename" value="a.png"/></image>)"),
                  false);
    // A negative index is how "no texture" reads; 0 would be an ordinary index.
    EXPECT_LT(bare.in(bare.lower("i").node, "texture_index").i32[0], 0);
}

// What an included document defines keeps that document's own fileprefix;
// the including document's prefix stays with its own elements and with those
// of an include that has none.
TEST(MaterialX_Lowering, IncludedDocumentsKeepTheirOwnFilePrefix) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / ("mtlx_prefix_" + std::to_string(::getpid()));
    // The "lib" folder has to exist before the first write, since fopen does not create
    // directories.
    std::filesystem::create_directories(dir / "lib");
    // The ASSERT inside returns from the lambda only, so after a failed open the test itself
    // carries on.
    auto write = [&](const char* name, const std::string& text) {
        FILE* f = std::fopen((dir / name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    // The library has a prefix of its own and a graph with a further one. The image inside the
    // graph must therefore collect "/libtex" and "graph", both from its own document.
    write("lib/library.mtlx", doc(R"(
        <image name="lib_img" type="color3"><input name="file" type="filename" value="a.png"/></image>
        <nodegraph name="lg" fileprefix="graph">
          <image name="lib_graph_img" type="color3"><input name="file" type="filename" value="b.png"/></image>
        </nodegraph>)",
                                  " fileprefix=\"/libtex\""));
    // This include declares no prefix, so its image is expected to take the one of the including
    // document.
    write("plain.mtlx", doc(R"(<image name="plain_img" type="color3"><input name="file" type="filename" value="c.png"/></image>)"));
    // The includes are relative, so the temporary folder is passed as the base directory.
    Lowering L(doc(R"(
        <xi:include href="lib/library.mtlx"/>
        <xi:include href="plain.mtlx"/>
        <image name="main_img" type="color3"><input name="file" type="filename" value="d.png"/></image>)",
                   " fileprefix=\"/maintex\""),
               true, dir.string());
    // The order of this list is the order of the recorded paths compared next.
    for (const char* name : {"lib_img", "lib_graph_img", "plain_img", "main_img"})
        ASSERT_TRUE(materialx::mtlx_result_valid(L.lower(name))) << name;
    // The root prefix "/maintex" must not appear in front of "/libtex": the two library images
    // show replacement between documents, and the second also shows joining within one document.
    EXPECT_EQ(L.paths, (std::vector<std::string>{"/libtex/a.png", "/libtex/graph/b.png", "/maintex/c.png",
                                                 "/maintex/d.png"}));
    std::filesystem::remove_all(dir);
}

TEST(MaterialX_Lowering, CoordinatesAndTiling) {
    // The first texcoord has no index, which counts as coordinate set 0; the second asks for set
    // 2. The other nodes each test how one input or output is carried over.
    Lowering L(doc(R"(
        <texcoord name="uv0" type="vector2"/>
        <texcoord name="uv2" type="vector2"><input name="index" type="integer" value="2"/></texcoord>
        <tiledimage name="tiled" type="color3">
          <input name="file" type="filename" value="a.png"/>
          <input name="uvtiling" type="vector2" value="2, 3"/>
        </tiledimage>
        <normalmap name="nm" type="vector3"><input name="scale" type="float" value="0.5"/></normalmap>
        <viewdirection name="view" type="vector3"/>)"));
    Mtlx_Convert_Result uv0 = L.lower("uv0");
    EXPECT_EQ(L.type(uv0.node), "blender:tex_coord");
    EXPECT_EQ(L.socket_name(uv0.socket), "uv");
    // Only set 0 comes from the texture coordinate node. A higher set is read as a named
    // attribute, with the name made of "uv" and the index, so index 2 gives "uv2".
    Mtlx_Convert_Result uv2 = L.lower("uv2");
    EXPECT_EQ(L.type(uv2.node), "lumarek:attribute");
    EXPECT_EQ(L.str(uv2.node, "attribute_name"), "uv2");
    EXPECT_EQ(L.socket_name(uv2.socket), "vector");

    // The tiling becomes a mapping node placed between the coordinates and the image. The two
    // given factors fill x and y, and z stays 1 so that the third component is unchanged.
    Mtlx_Convert_Result tiled = L.lower("tiled");
    auto [mapping, mapping_out] = L.source(tiled.node, "uv");
    ASSERT_EQ(L.type(mapping), "blender:mapping");
    expect_rgb(L, mapping, "scale", 2, 3, 1);
    EXPECT_EQ(L.type(L.source(mapping, "vector").first), "blender:tex_coord");

    // The MaterialX scale arrives as the strength of the normal map node, without rescaling.
    Mtlx_Convert_Result nm = L.lower("nm");
    EXPECT_EQ(L.type(nm.node), "blender:normal_map");
    EXPECT_FLOAT_EQ(L.f(nm.node, "strength"), 0.5f);
    EXPECT_EQ(L.socket_name(L.lower("view").socket), "incoming");
}

// ---------------------------------------------------------------------------
// Memo, compound instances and the library search.

TEST(MaterialX_Lowering, MemoAndCompoundInstances) {
    // The graph implements the category "tint" through its name NG_tint alone, with no nodedef.
    // Its "amount" defaults to 1, so 2 and 3 read inside the instances can only have come from the
    // nodes that use it.
    Lowering L(doc(R"(
        <nodegraph name="NG_tint">
          <input name="amount" type="float" value="1"/>
          <multiply name="m" type="color3">
            <input name="in1" type="color3" value="1, 0.5, 0.25"/>
            <input name="in2" type="float" interfacename="amount"/>
          </multiply>
          <output name="out" type="color3" nodename="m"/>
        </nodegraph>
        <tint name="a" type="color3"><input name="amount" type="float" value="2"/></tint>
        <tint name="b" type="color3"><input name="amount" type="float" value="3"/></tint>
        <constant name="k" type="color3"><input name="value" type="color3" value="0.2, 0.4, 0.6"/></constant>)"));
    // Lowering the same node first with no output name and then with "out" must give one graph
    // node. "out" is no socket of that node, so it maps to its "color" output.
    Mtlx_Convert_Result k1 = L.lower("k");
    Mtlx_Convert_Result k2 = L.lower("k", "out");
    EXPECT_EQ(k1.node, k2.node);
    EXPECT_EQ(L.socket_name(k2.socket), "color");

    // Two instances of one implementation graph with different inputs lower apart.
    Mtlx_Convert_Result a = L.lower("a");
    Mtlx_Convert_Result b = L.lower("b");
    ASSERT_TRUE(materialx::mtlx_result_valid(a) && materialx::mtlx_result_valid(b));
    EXPECT_NE(a.node, b.node);
    // The value travels from the instance's amount through the interface name to the in2 input of
    // the multiply inside the graph. Reading 1 would mean that the graph's default was used
    // instead.
    EXPECT_FLOAT_EQ(L.f(a.node, "in2", 0), 2.0f);
    EXPECT_FLOAT_EQ(L.f(b.node, "in2", 0), 3.0f);
    // Lowering "a" again after "b" still finds the node made for "a", so the memo keeps instances
    // apart and does not simply hold the latest one.
    EXPECT_EQ(L.lower("a").node, a.node);
}

// A folder that is removed when it goes out of scope, also when an ASSERT leaves the test early.
// The path depends on the process alone, so two of these must not be alive at once in one process:
// they would share the folder, and the first to go would delete the other's files.
struct Temp_Dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / common::format("lmk_mtlx_conv_%d", (int)::getpid());
    Temp_Dir() { std::filesystem::create_directories(path); }
    ~Temp_Dir() { std::filesystem::remove_all(path); }
    // Creates the parent folders first, so a name such as "lib/blackbody.mtlx" works. The stream
    // is a temporary that closes at the end of the statement, so the file is complete when this
    // returns.
    void write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories((path / name).parent_path());
        std::ofstream(path / name) << text;
    }
};

TEST(MaterialX_Lowering, LibrarySearch) {
    Temp_Dir dir;
    // The search goes by file name, so the file is called after the category, and the graph inside
    // it is NG_ plus the category.
    dir.write("first/shiny.mtlx", doc(R"(<nodegraph name="NG_shiny"><constant name="k" type="float"/>
                                         <output name="out" type="float" nodename="k"/></nodegraph>)"));
    // The library root is shared by the whole process. It is saved here and put back at the end,
    // since otherwise later tests would resolve categories against the wrong folder.
    std::string saved = materialx::mtlx_library_root();
    materialx::mtlx_set_library_root("");
    Lowering L(doc(R"(<shiny name="s1" type="float"/><shiny name="s2" type="float"/>
                      <ghost name="g1" type="float"/><ghost name="g2" type="float"/>)"));
    // The "second" folder is never created. It must still be named in the warning as a place that
    // was looked in.
    L.ctx.search_paths = {(dir.path / "first").string(), (dir.path / "second").string()};
    lmk_test::log_capture_begin();
    // The shiny nodes are lowered before the ghosts, so shiny.mtlx is already loaded when the
    // warning for "ghost" is put together and is listed there among the searched documents.
    Mtlx_Convert_Result s1 = L.lower("s1");
    L.lower("s2");
    Mtlx_Convert_Result g1 = L.lower("g1");
    L.lower("g2");
    std::string err = lmk_test::log_capture_end();
    EXPECT_EQ(L.type(s1.node), "core:constant_float");
    // Two nodes share the one loaded file, and the failed probes for "ghost" add no entry.
    ASSERT_EQ(L.ctx.library_documents.size(), 1u);
    EXPECT_FALSE(g1.ok);
    // Looking for a file that is not there is no error: the category that
    // stays unresolved is one warning, however many nodes use it, saying
    // where it was looked for.
    EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
    const std::string first = (dir.path / "first").string(), second = (dir.path / "second").string();
    // The whole log is compared, so a second line for g2 or a message about a missing file would
    // fail the test as well.
    EXPECT_EQ(err, "[WARN ] [MATERIAL] Unsupported MaterialX upstream node category 'ghost' (no graph in the "
                   "document or in " + first + "/shiny.mtlx implements it; " + first + "/ghost.mtlx and " + second +
                       "/ghost.mtlx are not there): its links are skipped and the inputs they feed keep their own "
                       "values\n");
    // An empty library root searches no folder; only plain identifiers name files.
    EXPECT_EQ(err.find("/bxdf/"), std::string::npos) << err;
    // A category is turned into a file name for the search, so a text with path separators must
    // not count as a plain identifier, and neither must an empty one.
    EXPECT_FALSE(materialx::mtlx_is_plain_identifier("../x"));
    EXPECT_FALSE(materialx::mtlx_is_plain_identifier("a/b"));
    EXPECT_FALSE(materialx::mtlx_is_plain_identifier(""));
    EXPECT_TRUE(materialx::mtlx_is_plain_identifier("open_pbr_surface"));
    materialx::mtlx_set_library_root(saved);
}

// A document that uses a category outside the vocabulary, read against the
// library folders as shipped: probing bxdf, pbrlib and stdlib for it is
// silent, and the one warning names it and what happens instead.
TEST(MaterialX_Lowering, OutsideCategoryAgainstTheLibraryIsOneWarning) {
    LMK_NEED_CORPUS();
    std::string saved = materialx::mtlx_library_root();
    // The root is the parent folder; the search itself goes through its bxdf, pbrlib and stdlib
    // subfolders, as the paths in the expected warning show.
    materialx::mtlx_set_library_root(lmk_test::corpus_path("materialx/libraries"));
    // Two nodes of the unknown category feed two different inputs of one surface. That is enough
    // to tell one warning per category from one per node or one per link.
    const std::string text = doc(R"(
      <brick_texture name="bricks" type="color3"><input name="scale" type="float" value="4"/></brick_texture>
      <brick_texture name="mortar" type="color3"/>
      <standard_surface name="surface" type="surfaceshader">
        <input name="base_color" type="color3" nodename="bricks"/>
        <input name="specular_color" type="color3" nodename="mortar"/>
      </standard_surface>
      <surfacematerial name="material" type="material">
        <input name="surfaceshader" type="surfaceshader" nodename="surface"/>
      </surfacematerial>)");
    // No Lowering is used here because the whole-document entry point makes a graph of its own.
    // That graph and the document are therefore released by hand at the end.
    materialx::Mtlx_Parse_Result p = materialx::mtlx_parse_document_from_string(text, "/doc", nullptr);
    ASSERT_TRUE(p.ok);
    // Capturing from the Info level makes the exact comparison below stricter: even an
    // informational line about a probed file would show up.
    lmk_test::log_capture_begin(logging::Level::Info);
    materialx::Mtlx_Graph_Result lowered =
        materialx::mtlx_document_to_node_graph(p.document, nullptr, nullptr, nullptr);
    const std::string log = lmk_test::log_capture_end();
    // An unresolved texture does not fail the document. The surface is still lowered, and the two
    // inputs keep their own values.
    EXPECT_TRUE(lowered.ok) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    const std::string lib = lmk_test::corpus_path("materialx/libraries");
    EXPECT_EQ(log, "[WARN ] [MATERIAL] Unsupported MaterialX upstream node category 'brick_texture' (no graph in the "
                   "document implements it; " + lib + "/bxdf/brick_texture.mtlx, " + lib +
                       "/pbrlib/brick_texture.mtlx and " + lib + "/stdlib/brick_texture.mtlx are not there): its "
                       "links are skipped and the inputs they feed keep their own values\n");
    nodes::graph_destroy(&lowered.graph);
    materialx::mtlx_document_destroy(p.document);
    materialx::mtlx_set_library_root(saved);
}

// A category defined in the library folders, but in a file named otherwise
// (place2d lives in stdlib_ng.mtlx): the warning names the files that were
// looked in instead of saying the library has no definition.
TEST(MaterialX_Lowering, UnresolvedCategoryNamesTheFilesLookedIn) {
    LMK_NEED_CORPUS();
    const std::string lib = lmk_test::corpus_path("materialx/libraries");
    std::string saved = materialx::mtlx_library_root();
    materialx::mtlx_set_library_root(lib);
    Lowering L(doc(R"(<place2d name="p" type="vector2"><input name="scale" type="vector2" value="2, 2"/></place2d>)"));
    lmk_test::log_capture_begin(logging::Level::Info);
    // The result has to say that it failed. A result that is ok with an invalid node means
    // something else, namely a closure that gives nothing on purpose.
    EXPECT_FALSE(L.lower("p").ok);
    const std::string log = lmk_test::log_capture_end();
    // Restored as soon as the lowering is done; the checks that follow only use the captured text.
    materialx::mtlx_set_library_root(saved);
    EXPECT_EQ(log, "[WARN ] [MATERIAL] Unsupported MaterialX upstream node category 'place2d' (no graph in the "
                   "document implements it; " + lib + "/bxdf/place2d.mtlx, " + lib + "/pbrlib/place2d.mtlx and " +
                       lib + "/stdlib/place2d.mtlx are not there): its links are skipped and the inputs they feed "
                       "keep their own values\n");
    EXPECT_EQ(log.find("no definition"), std::string::npos);

    // No folder at all to look in is said as such.
    materialx::mtlx_set_library_root("");
    // A new context is needed: the categories already named are remembered in it, so lowering
    // place2d again through L would log nothing.
    Lowering bare(doc(R"(<place2d name="p" type="vector2"/>)"));
    lmk_test::log_capture_begin(logging::Level::Info);
    bare.lower("p");
    const std::string alone = lmk_test::log_capture_end();
    materialx::mtlx_set_library_root(saved);
    // Only the middle of the message is searched for, up to the colon. What happens to the links
    // is compared in full above.
    EXPECT_NE(alone.find("'place2d' (no graph in the document implements it; no library folder is set "
                         "(MATERIALX_SEARCH_PATH)): "),
              std::string::npos)
        << alone;
}

// A document whose own graph NG_<category> uses <category> inside it: the
// graph does not implement the node inside itself (which nested the lowering
// to its depth limit); the node is resolved as if the graph were not there,
// by a library graph when there is one and otherwise as an unresolved
// category, in one warning.
TEST(MaterialX_Lowering, AGraphNeverImplementsANodeInsideItself) {
    // The graph's name makes it the candidate for the category blackbody, and the node inside it
    // has just that category. Taking the graph for its own node would start the same lowering
    // again and again.
    const std::string text = doc(R"(
      <nodegraph name="NG_blackbody">
        <blackbody name="bb" type="color3"><input name="temperature" type="float" value="3000"/></blackbody>
        <output name="out" type="color3" nodename="bb"/>
      </nodegraph>
      <standard_surface name="surface" type="surfaceshader">
        <input name="base_color" type="color3" nodegraph="NG_blackbody" output="out"/>
      </standard_surface>
      <surfacematerial name="material" type="material">
        <input name="surfaceshader" type="surfaceshader" nodename="surface"/>
      </surfacematerial>)");
    std::string saved = materialx::mtlx_library_root();
    // With an empty root, the first block has no library to fall back on. The second block adds a
    // folder through the context's search paths, which work without a root.
    materialx::mtlx_set_library_root("");
    {
        Lowering L(text);
        lmk_test::log_capture_begin(logging::Level::Info);
        Mtlx_Convert_Result bb = L.lower("bb");
        const std::string log = lmk_test::log_capture_end();
        EXPECT_FALSE(bb.ok);
        // "nested deeper" belongs to the message for reaching the depth limit. Finding it would
        // mean that the graph had been entered for its own node.
        EXPECT_EQ(log.find("nested deeper"), std::string::npos) << log;
        EXPECT_EQ(log, "[WARN ] [MATERIAL] Unsupported MaterialX upstream node category 'blackbody' (no graph in the "
                       "document implements it; no library folder is set (MATERIALX_SEARCH_PATH)): its links are "
                       "skipped and the inputs they feed keep their own values\n");
        // A category that cannot be resolved must leave no half-built nodes behind.
        EXPECT_TRUE(L.graph.nodes.empty());
    }
    {
        // A library graph for the category is the one used.
        Temp_Dir dir;
        // The library graph has the same name as the graph in the document. The lookup has to pass
        // over the document's one, because the node lies inside it, and still accept this one.
        dir.write("lib/blackbody.mtlx", doc(R"(<nodegraph name="NG_blackbody">
              <constant name="k" type="color3"><input name="value" type="color3" value="1, 0.5, 0.25"/></constant>
              <output name="out" type="color3" nodename="k"/></nodegraph>)"));
        Lowering L(text);
        L.ctx.search_paths = {(dir.path / "lib").string()};
        lmk_test::log_capture_begin(logging::Level::Info);
        Mtlx_Convert_Result bb = L.lower("bb");
        const std::string log = lmk_test::log_capture_end();
        ASSERT_TRUE(materialx::mtlx_result_valid(bb)) << log;
        EXPECT_EQ(L.type(bb.node), "core:constant_color");
        EXPECT_EQ(log, "");
        // Only the library's constant is created. The graph around it leaves no node of its own.
        EXPECT_EQ(L.graph.nodes.size(), 1u);
    }
    materialx::mtlx_set_library_root(saved);
}

// ---------------------------------------------------------------------------
// Writing values.

TEST(MaterialX_Lowering, ValuesAreConvertedByTheSocketType) {
    using K = materialx::Mtlx_Value_Kind;
    using T = nodes::Socket_Type;
    // The graph is passed to each assignment because a string value is copied into storage that
    // belongs to it.
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    // The payload holds text as a pointer and a length, so the size has to be set along with the
    // data. The payload does not say which member is filled; the kind passed beside it does.
    materialx::Mtlx_Payload text{};
    text.str.data = "hello";
    text.str.size = 5;
    materialx::Mtlx_Payload integer{};
    integer.i[0] = 3;
    materialx::Mtlx_Payload scalar{};
    scalar.f[0] = 0.25f;
    materialx::Mtlx_Payload rgb{};
    rgb.f[0] = 1, rgb.f[1] = 2, rgb.f[2] = 3;
    // One assignment: the payload and its kind, the type the caller expects, the type of the
    // socket, and the value wanted afterwards. A 9 in the float columns marks a component that
    // must keep its starting value.
    struct Row {
        const char* what;
        const materialx::Mtlx_Payload* payload;
        K kind;
        materialx::Mtlx_Expected_Type expected;
        T socket;
        float f[3];
        int32_t i;
    };
    // Text never touches a float socket. A number expected as a float writes the first component
    // only, even into a colour socket, hence {3, 9, 9}. The same kind of number expected as a
    // colour fills all three: 0.25 becomes {0.25, 0.25, 0.25}. A colour going into a float socket
    // gives its first component.
    const Row rows[] = {
        {"text into float", &text, K::String, materialx::MTLX_EXPECT_NONE, T::Float, {9, 9, 9}, 0},
        {"text expected float", &text, K::Filename, materialx::MTLX_EXPECT_FLOAT, T::Float, {9, 9, 9}, 0},
        {"integer into float", &integer, K::Integer, materialx::MTLX_EXPECT_NONE, T::Float, {3, 9, 9}, 0},
        {"integer expected float", &integer, K::Integer, materialx::MTLX_EXPECT_FLOAT, T::Color_RGB, {3, 9, 9}, 0},
        {"integer into int", &integer, K::Integer, materialx::MTLX_EXPECT_NONE, T::Int, {}, 3},
        {"float splat", &scalar, K::Float, materialx::MTLX_EXPECT_COLOR, T::Color_RGB, {0.25f, 0.25f, 0.25f}, 0},
        {"colour into float", &rgb, K::Color3, materialx::MTLX_EXPECT_FLOAT, T::Float, {1, 9, 9}, 0},
        {"colour copy", &rgb, K::Color3, materialx::MTLX_EXPECT_NONE, T::Color_RGB, {1, 2, 3}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from 9, 9, 9, a value that no payload contains, so a component that was
        // wrongly written or wrongly skipped can be seen.
        nodes::Socket_Value v = nodes::socket_value_floats(9, 9, 9);
        if (r.socket == T::Int) v = nodes::socket_value_int(0);
        materialx::assign_socket_value(&v, &g, *r.payload, r.kind, r.expected, r.socket);
        if (r.socket == T::Int) {
            EXPECT_EQ(v.i32[0], r.i);
        } else {
            // Exact comparison is fine here: 0.25 and the small whole numbers have exact float
            // representations.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(v.f32[i], r.f[i]) << i;
        }
    }
    nodes::Socket_Value v{};
    materialx::assign_socket_value(&v, &g, text, K::String, materialx::MTLX_EXPECT_NONE, T::String);
    EXPECT_EQ(nodes::socket_value_get_string(v), "hello");
    EXPECT_NE(v.str.data, text.str.data);  // the graph's own copy
    // Destroyed last, because the string in v lives in this graph's storage.
    nodes::graph_destroy(&g);
}

// ---------------------------------------------------------------------------
// Closures.

TEST(MaterialX_Lowering, DielectricWeightsAndScatterModes) {
    // The weights sit on both sides of two limits. 0.0001 still counts as no closure at all while
    // 0.00011 does not, and 1.000005 is close enough to one to be dropped as a factor.
    Lowering L(doc(R"(
        <dielectric_bsdf name="w0" type="BSDF"><input name="weight" type="float" value="0"/></dielectric_bsdf>
        <dielectric_bsdf name="w1e4" type="BSDF"><input name="weight" type="float" value="0.0001"/></dielectric_bsdf>
        <dielectric_bsdf name="w11e5" type="BSDF"><input name="weight" type="float" value="0.00011"/>
          <input name="tint" type="color3" value="1, 1, 1"/></dielectric_bsdf>
        <dielectric_bsdf name="wone" type="BSDF"><input name="weight" type="float" value="1.000005"/>
          <input name="tint" type="color3" value="0.5, 0.5, 0.5"/></dielectric_bsdf>
        <mix name="mixed" type="BSDF"><input name="bg" type="BSDF" nodename="w0"/></mix>
        <dielectric_bsdf name="T" type="BSDF"><input name="scatter_mode" type="string" value="T"/></dielectric_bsdf>
        <dielectric_bsdf name="RT" type="BSDF"><input name="scatter_mode" type="string" value="RT"/></dielectric_bsdf>
        <dielectric_bsdf name="R" type="BSDF"><input name="scatter_mode" type="string" value="R"/></dielectric_bsdf>
        <dielectric_bsdf name="TR" type="BSDF"><input name="scatter_mode" type="string" value="TR"/></dielectric_bsdf>
        <dielectric_bsdf name="rt" type="BSDF"><input name="scatter_mode" type="string" value="rt"/></dielectric_bsdf>
        <dielectric_bsdf name="absent" type="BSDF"/>)"));
    // A closure without weight is a success that makes no node. Callers must check the node as
    // well as the flag before they link to the result.
    for (const char* name : {"w0", "w1e4"}) {
        Mtlx_Convert_Result r = L.lower(name);
        EXPECT_TRUE(r.ok && r.node == INVALID_NODE) << name;
    }
    Mtlx_Convert_Result small = L.lower("w11e5");
    EXPECT_EQ(L.type(small.node), "core:closure_microfacet_ggx");
    // The expected colour is weight times tint, 0.00011 * 1. The default tolerance of 1e-5 would
    // be almost a tenth of that, so a much tighter one is given.
    expect_rgb(L, small.node, "color", 0.00011f, 0.00011f, 0.00011f, 1e-9f);
    // With tolerance 0 the tint has to come through untouched. Multiplying by the weight would
    // give about 0.5000025 and fail.
    expect_rgb(L, L.lower("wone").node, "color", 0.5f, 0.5f, 0.5f, 0);
    // The background input of a mix feeds closure_a. Its closure has weight 0, so the mix is still
    // made and that side simply stays unlinked.
    Mtlx_Convert_Result mixed = L.lower("mixed");
    EXPECT_EQ(L.source(mixed.node, "closure_a").first, INVALID_NODE);

    struct Row {
        const char* node;
        const char* type;
    };
    // Only the exact strings "T" and "RT" select transmission. A different letter order, lower
    // case or a missing input all fall back to reflection.
    const Row rows[] = {{"T", "core:closure_dielectric_transmission"}, {"RT", "core:closure_dielectric_transmission"},
                        {"R", "core:closure_microfacet_ggx"},          {"TR", "core:closure_microfacet_ggx"},
                        {"rt", "core:closure_microfacet_ggx"},         {"absent", "core:closure_microfacet_ggx"}};
    for (const Row& r : rows) EXPECT_EQ(L.type(L.lower(r.node).node), r.type) << r.node;
}

TEST(MaterialX_Lowering, ConductorsAndSchlickForms) {
    // "warm" and "my_coat" have the same color0 and differ only in name, and "grey" differs from
    // "warm" only in color0. Each pair therefore isolates one of the things that decide which
    // closure is chosen.
    Lowering L(doc(R"(
        <conductor_bsdf name="plain" type="BSDF"/>
        <artistic_ior name="art" type="multioutput"/>
        <conductor_bsdf name="artistic" type="BSDF">
          <input name="ior" type="color3" nodename="art" output="ior"/>
          <input name="extinction" type="color3" nodename="art" output="extinction"/>
        </conductor_bsdf>
        <generalized_schlick_bsdf name="warm" type="BSDF"><input name="color0" type="color3" value="0.9, 0.6, 0.2"/></generalized_schlick_bsdf>
        <generalized_schlick_bsdf name="grey" type="BSDF"><input name="color0" type="color3" value="0.04, 0.04, 0.04"/></generalized_schlick_bsdf>
        <generalized_schlick_bsdf name="my_coat" type="BSDF"><input name="color0" type="color3" value="0.9, 0.6, 0.2"/></generalized_schlick_bsdf>
        <multiply name="spec" type="float"><input name="in1" type="float" value="0.5"/><input name="in2" type="float" value="0.08"/></multiply>
        <generalized_schlick_bsdf name="dielectric_spec" type="BSDF">
          <input name="color0" type="color3" value="1, 1, 1"/><input name="weight" type="float" nodename="spec"/>
        </generalized_schlick_bsdf>
        <generalized_schlick_bsdf name="g9995" type="BSDF"><input name="color0" type="color3" value="1, 1, 1"/>
          <input name="weight" type="float" value="0.9995"/></generalized_schlick_bsdf>
        <generalized_schlick_bsdf name="g998" type="BSDF"><input name="color0" type="color3" value="1, 1, 1"/>
          <input name="weight" type="float" value="0.998"/></generalized_schlick_bsdf>)"));
    Mtlx_Convert_Result plain = L.lower("plain");
    EXPECT_EQ(L.type(plain.node), "core:closure_conductor");
    // A conductor with no inputs takes the MaterialX defaults, turned into reflectance at normal
    // incidence. For red, with ior 0.183 and extinction 3.424, ((0.183 - 1)^2 + 3.424^2) / ((0.183
    // + 1)^2 + 3.424^2) is about 0.944.
    expect_rgb(L, plain.node, "color", 0.944f, 0.776f, 0.373f, 0.001f);

    Mtlx_Convert_Result art = L.lower("artistic");
    // When ior and extinction come from an artistic_ior node they are linked and not computed: its
    // "ior" output feeds the colour and its "extinction" output feeds the edge tint.
    auto [c_src, c_out] = L.source(art.node, "color");
    auto [t_src, t_out] = L.source(art.node, "f82_tint");
    EXPECT_EQ(L.type(c_src), "mtlx:ND_artistic_ior");
    EXPECT_EQ(c_src, t_src);  // lowered once
    EXPECT_EQ(c_out, "ior");
    EXPECT_EQ(t_out, "extinction");

    // A coloured color0 is read as metal and an even grey of 0.04 as a plain glossy layer. The
    // name "my_coat" outweighs the colour, which alone would have made a conductor.
    EXPECT_EQ(L.type(L.lower("warm").node), "core:closure_conductor");
    EXPECT_EQ(L.type(L.lower("grey").node), "core:closure_microfacet_ggx");
    EXPECT_EQ(L.type(L.lower("my_coat").node), "core:closure_coat");

    Mtlx_Convert_Result spec = L.lower("dielectric_spec");
    // The linked weight is the product 0.5 * 0.08 = 0.04, taken as the reflectance at normal
    // incidence. Its square root is 0.2, and (1 + 0.2) / (1 - 0.2) = 1.5.
    EXPECT_NEAR(L.f(spec.node, "ior"), 1.5f, 1e-5f);
    expect_rgb(L, spec.node, "color", 1, 1, 1, 0);
    // The weight now lives in the ior, so the colour must stay white and unlinked. Applying the
    // weight there too would count it twice.
    EXPECT_EQ(L.source(spec.node, "color").first, INVALID_NODE);
    // A weight of 0.9995 is treated as exactly one, and the next row shows that 0.998 is already
    // multiplied into the colour.
    expect_rgb(L, L.lower("g9995").node, "color", 1, 1, 1, 0);
    expect_rgb(L, L.lower("g998").node, "color", 0.998f, 0.998f, 0.998f);
}

TEST(MaterialX_Lowering, LayersMixesAndSurfaces) {
    Lowering L(doc(R"(
        <dielectric_bsdf name="clear" type="BSDF"><input name="scatter_mode" type="string" value="T"/></dielectric_bsdf>
        <generalized_schlick_bsdf name="topcoat" type="BSDF"><input name="color0" type="color3" value="0.04, 0.04, 0.04"/></generalized_schlick_bsdf>
        <layer name="over_glass" type="BSDF">
          <input name="top" type="BSDF" nodename="topcoat"/><input name="base" type="BSDF" nodename="clear"/>
        </layer>
        <oren_nayar_diffuse_bsdf name="diffuse" type="BSDF"/>
        <dielectric_bsdf name="dead" type="BSDF"><input name="weight" type="float" value="0"/></dielectric_bsdf>
        <mix name="half" type="BSDF"><input name="bg" type="BSDF" nodename="topcoat"/><input name="fg" type="BSDF" nodename="dead"/></mix>
        <layer name="through" type="BSDF">
          <input name="top" type="BSDF" nodename="half"/><input name="base" type="BSDF" nodename="diffuse"/>
        </layer>
        <uniform_edf name="glow" type="EDF"><input name="color" type="color3" value="1, 0, 0"/></uniform_edf>
        <surface name="emit_only" type="surfaceshader"><input name="edf" type="EDF" nodename="glow"/></surface>
        <mix name="colour_mix" type="color3"/>)"));
    // A reflective layer over a transmitting base gives the transmission closure itself, with no
    // mix or add node around it.
    Mtlx_Convert_Result glass = L.lower("over_glass");
    EXPECT_EQ(L.type(glass.node), "core:closure_dielectric_transmission");

    // The top is a mix whose foreground has weight 0, so its closure_b is left open. The layer
    // puts its base, the diffuse closure, into that open side; this is why no add node is needed.
    Mtlx_Convert_Result through = L.lower("through");
    EXPECT_EQ(L.type(through.node), "core:closure_mix");
    EXPECT_EQ(L.type(L.source(through.node, "closure_b").first), "core:closure_diffuse");
    EXPECT_EQ(L.count("core:closure_add"), 0u);

    // With only an emission input there is nothing to combine, so the surface is the emission node
    // itself.
    Mtlx_Convert_Result emit = L.lower("emit_only");
    EXPECT_EQ(L.type(emit.node), "core:closure_emission");

    // The category "mix" serves both closures and colours. The closure converter has to decline a
    // color3 mix so that the general path can lower it as a colour node.
    auto [node, g] = L.find("colour_mix");
    EXPECT_FALSE(materialx::convert_closure_node(&L.ctx, node, g).ok);
    EXPECT_EQ(L.type(L.lower("colour_mix").node), "mtlx:ND_mix_color3");
}

// A surface whose closures give nothing is named for what is wrong with it
// (its input could not be lowered, and why), never as a category this
// program does not know: `surface` is one it knows. A closure of weight 0
// gives nothing on purpose and is said by no one.
TEST(MaterialX_Lowering, SurfacesWhoseClosuresDoNotLowerSayWhy) {
    std::string saved = materialx::mtlx_library_root();
    materialx::mtlx_set_library_root("");
    // The surfaces differ only in which inputs are connected and whether those give a closure: an
    // unknown category, that category beside a working emission, no inputs, and a closure of
    // weight 0.
    Lowering L(doc(R"(
        <ghost name="g" type="BSDF"/>
        <uniform_edf name="glow" type="EDF"/>
        <dielectric_bsdf name="dead" type="BSDF"><input name="weight" type="float" value="0"/></dielectric_bsdf>
        <surface name="haunted" type="surfaceshader"><input name="bsdf" type="BSDF" nodename="g"/></surface>
        <surface name="lit" type="surfaceshader"><input name="bsdf" type="BSDF" nodename="g"/>
          <input name="edf" type="EDF" nodename="glow"/></surface>
        <surface name="bare" type="surfaceshader"/>
        <surface name="dark" type="surfaceshader"><input name="bsdf" type="BSDF" nodename="dead"/></surface>)"));
    // The log is the complete text expected for this one surface, so an empty string demands
    // silence.
    struct Case {
        const char* surface;
        const char* lowered_to;  // the node the surface lowers to
        std::string log;
    };
    const std::string ghost_line =
        "[WARN ] [MATERIAL] Unsupported MaterialX upstream node category 'ghost' (no graph in the document "
        "implements it; no library folder is set (MATERIALX_SEARCH_PATH)): its links are skipped and the inputs they "
        "feed keep their own values\n";
    // The order of the rows matters because they share one context. "haunted" is the first to
    // reach the ghost node and gets the category warning as well as its own line; "lit" comes
    // later and gets only its own.
    const Case cases[] = {
        {"dark", "<none>", ""},
        {"haunted", "<none>",
         ghost_line + "[WARN ] [MATERIAL] MaterialX surface 'haunted': its bsdf input (node 'g', category 'ghost') "
                      "could not be lowered: no implementation of its category was found; the surface is left "
                      "empty\n"},
        // The category was named once already; the surface still says why.
        {"lit", "core:closure_emission",
         "[WARN ] [MATERIAL] MaterialX surface 'lit': its bsdf input (node 'g', category 'ghost') could not be "
         "lowered: no implementation of its category was found; the surface keeps its edf alone\n"},
        {"bare", "<none>",
         "[WARN ] [MATERIAL] MaterialX surface 'bare' has neither its bsdf nor its edf input connected: the surface "
         "is left empty\n"},
    };
    for (const Case& c : cases) {
        // A new capture for each surface, so that every row is compared with its own messages
        // only.
        lmk_test::log_capture_begin(logging::Level::Info);
        const Mtlx_Convert_Result r = L.lower(c.surface);
        const std::string log = lmk_test::log_capture_end();
        EXPECT_EQ(L.type(r.node), c.lowered_to) << c.surface;
        EXPECT_EQ(log, c.log) << c.surface;
    }
    // The surfaces themselves never enter this set. Their category is known, and only the category
    // of their input is not.
    EXPECT_EQ(L.ctx.unresolved_named, (std::set<std::string>{"ghost"}));
    materialx::mtlx_set_library_root(saved);
}

// ---------------------------------------------------------------------------
// Maths and utility nodes.

TEST(MaterialX_Lowering, MathsAndUtilityNodes) {
    // Many of these nodes leave inputs or even the type out on purpose, because the defaults
    // filled in by the lowering are part of what is checked.
    Lowering L(doc(R"(
        <multiply name="vmul" type="vector3"><input name="in2" type="float" value="2"/></multiply>
        <multiply name="fmul" type="float"/>
        <multiply name="cmul" type="color3"/>
        <subtract name="fsub" type="float"><input name="in1" type="float" value="1"/></subtract>
        <divide name="fdiv" type="float"/>
        <subtract name="vsub" type="vector3"/>
        <min name="cmin" type="color3"/>
        <ln name="ln" type="float"/>
        <sin name="sin" type="float"/>
        <invert name="inv" type=""/>
        <separate3 name="sep" type="multioutput"/>
        <roughness_dual name="dual_linked" type="vector2"><input name="roughness" type="vector2" nodename="k"/></roughness_dual>
        <constant name="k" type="vector2"/>
        <roughness_dual name="dual" type="vector2"/>
        <roughness_anisotropy name="aniso" type="vector2"><input name="roughness" type="float" value="0.4"/></roughness_anisotropy>
        <constant name="cc" type="color3"><input name="value" type="color3" value="0.2, 0.4, 0.6"/></constant>
        <constant name="ci" type="integer"><input name="value" type="integer" value="7"/></constant>
        <ND_convert_float_color3 name="conv_f" type="color3"/>
        <convert name="conv_v" type="color3"><input name="in" type="float" value="0.5"/></convert>
        <convert name="conv_c" type="color3"><input name="in" type="vector3" value="1, 2, 3"/></convert>)"));
    Mtlx_Convert_Result vmul = L.lower("vmul");
    EXPECT_EQ(L.type(vmul.node), "blender:mapping");
    expect_rgb(L, vmul.node, "scale", 2, 2, 2);  // a scalar factor scales every component

    // The math node selects its function by number, and the numbers are compared as such: multiply
    // is 2, subtract 1, min 10, ln 5 and sin 27. A change to the numbering in the schema has to be
    // made here as well.
    Mtlx_Convert_Result fmul = L.lower("fmul");
    EXPECT_EQ(L.type(fmul.node), "core:math");
    EXPECT_EQ(L.in(fmul.node, "operation").i32[0], 2);
    EXPECT_EQ(L.f(fmul.node, "value1"), 0.0f);
    EXPECT_EQ(L.f(fmul.node, "value2"), 1.0f);
    // The missing operands are the same as for floats, spread over three components: black for in1
    // and white for in2.
    Mtlx_Convert_Result cmul = L.lower("cmul");
    expect_rgb(L, cmul.node, "in1", 0, 0, 0, 0);
    expect_rgb(L, cmul.node, "in2", 1, 1, 1, 0);

    // MaterialX defaults where the node leaves an operand out.
    Mtlx_Convert_Result fsub = L.lower("fsub");
    EXPECT_EQ(L.in(fsub.node, "operation").i32[0], 1);
    EXPECT_EQ(L.f(fsub.node, "value1"), 1.0f);
    EXPECT_EQ(L.f(fsub.node, "value2"), 0.0f);
    // A divisor that was left out has to be 1; 0 would turn the node into a division by zero.
    EXPECT_EQ(L.f(L.lower("fdiv").node, "value2"), 1.0f);

    // A vector3 subtraction shares the color3 node, since both work on three components. A colour
    // min goes to the scalar math node instead.
    EXPECT_EQ(L.type(L.lower("vsub").node), "mtlx:ND_subtract_color3");
    Mtlx_Convert_Result cmin = L.lower("cmin");
    EXPECT_EQ(L.type(cmin.node), "core:math");
    EXPECT_EQ(L.in(cmin.node, "operation").i32[0], 10);
    Mtlx_Convert_Result ln = L.lower("ln");
    EXPECT_EQ(L.in(ln.node, "operation").i32[0], 5);
    // The logarithm takes its base from value2, so the natural logarithm needs e written there.
    EXPECT_FLOAT_EQ(L.f(ln.node, "value2"), 2.7182817f);
    EXPECT_EQ(L.in(L.lower("sin").node, "operation").i32[0], 27);
    // An invert without a type is treated as a float.
    EXPECT_EQ(L.type(L.lower("inv").node), "mtlx:ND_invert_float");

    // Vector output names map to colour channels, so outy becomes outg. A separate3 has no fourth
    // channel, and the unknown outa falls back to the first one.
    EXPECT_EQ(L.socket_name(L.lower("sep", "outy").socket), "outg");
    EXPECT_EQ(L.socket_name(L.lower("sep", "outa").socket), "outr");

    Mtlx_Convert_Result k = L.lower("k");
    // A linked roughness is passed straight through: no node is made and the result is the
    // constant that feeds it.
    EXPECT_EQ(L.lower("dual_linked").node, k.node);
    Mtlx_Convert_Result dual = L.lower("dual");
    // Without a link the node becomes a constant, 0 when no roughness is given. The value is
    // carried over as it stands: 0.4 stays 0.4 and is not squared to 0.16.
    EXPECT_EQ(L.type(dual.node), "core:constant_float");
    EXPECT_EQ(L.out(dual.node, "value").f32[0], 0.0f);
    EXPECT_FLOAT_EQ(L.out(L.lower("aniso").node, "value").f32[0], 0.4f);

    Mtlx_Convert_Result cc = L.lower("cc");
    EXPECT_EQ(L.type(cc.node), "core:constant_color");
    EXPECT_FLOAT_EQ(L.out(cc.node, "color").f32[2], 0.6f);
    // An integer constant is a number, not its bit pattern.
    EXPECT_EQ(L.out(L.lower("ci").node, "value").f32[0], 7.0f);

    // The source type comes from the category name for the first node and from the input's type
    // for the second. Both reach the float to colour conversion, while a vector3 input takes a
    // different node.
    EXPECT_EQ(L.type(L.lower("conv_f").node), "mtlx:ND_convert_float_color3");
    EXPECT_EQ(L.type(L.lower("conv_v").node), "mtlx:ND_convert_float_color3");
    EXPECT_EQ(L.type(L.lower("conv_c").node), "mtlx:ND_convert_color3");
}

TEST(MaterialX_Lowering, UntypedMixIsAColourMix) {
    // The reader gives an untyped mix the type BSDF, so the node is built here.
    Lowering L(doc("<constant name=\"holder\" type=\"float\"/>"));
    // Made with the document's allocator but never added to the document, so the reader cannot
    // fill in a type. The type stays empty, which is the case under test.
    materialx::Mtlx_Node mix(L.document->allocator);
    mix.name = "m";
    mix.category = "mix";
    Mtlx_Convert_Result r = materialx::convert_upstream_node(&L.ctx, &mix, nullptr, "");
    EXPECT_EQ(L.type(r.node), "mtlx:ND_mix_color3");
}

// ---------------------------------------------------------------------------
// Surface shaders.

TEST(MaterialX_Lowering, OpenPbrAndStandardSurfaceRules) {
    // The thin film values bracket the point at which the thickness is rescaled. The other nodes
    // check which input wins when two could set the same socket, and how names are carried over to
    // the common surface node.
    Lowering L(doc(R"(
        <open_pbr_surface name="tf05" type="surfaceshader"><input name="thin_film_thickness" type="float" value="0.5"/></open_pbr_surface>
        <open_pbr_surface name="tf20" type="surfaceshader"><input name="thin_film_thickness" type="float" value="20"/></open_pbr_surface>
        <open_pbr_surface name="tf205" type="surfaceshader"><input name="thin_film_thickness" type="float" value="20.5"/></open_pbr_surface>
        <open_pbr_surface name="tf0" type="surfaceshader"><input name="thin_film_thickness" type="float" value="0"/></open_pbr_surface>
        <open_pbr_surface name="tfneg" type="surfaceshader"><input name="thin_film_thickness" type="float" value="-1"/></open_pbr_surface>
        <open_pbr_surface name="diffrough" type="surfaceshader"><input name="base_diffuse_roughness" type="float" value="0.7"/></open_pbr_surface>
        <open_pbr_surface name="both" type="surfaceshader"><input name="base_roughness" type="float" value="0.2"/>
          <input name="base_diffuse_roughness" type="float" value="0.7"/></open_pbr_surface>
        <normal name="n" type="vector3"/>
        <open_pbr_surface name="geonormal" type="surfaceshader"><input name="geometry_normal" type="vector3" nodename="n"/></open_pbr_surface>
        <standard_surface name="ss_thin" type="surfaceshader"><input name="thin_film_thickness" type="float" value="0.0005"/></standard_surface>
        <standard_surface name="ss_film" type="surfaceshader"><input name="thin_film_thickness" type="float" value="0.002"/>
          <input name="sheen" type="float" value="0.7"/><input name="coat_IOR" type="float" value="1.6"/></standard_surface>)"));
    struct Row {
        const char* node;
        float thickness;
    };
    // A positive thickness up to 20 is multiplied by 1000, so 0.5 becomes 500 and 20 becomes
    // 20000. A larger one such as 20.5 is kept, as are 0 and negative values.
    const Row rows[] = {{"tf05", 500}, {"tf20", 20000}, {"tf205", 20.5f}, {"tf0", 0}, {"tfneg", -1}};
    for (const Row& r : rows) EXPECT_FLOAT_EQ(L.f(L.shader(r.node).node, "thin_film_thickness"), r.thickness) << r.node;
    // base_diffuse_roughness fills base_roughness only when the document does not set the latter.
    // With both given, as in the next check, 0.2 wins over 0.7.
    EXPECT_FLOAT_EQ(L.f(L.shader("diffrough").node, "base_roughness"), 0.7f);
    EXPECT_FLOAT_EQ(L.f(L.shader("both").node, "base_roughness"), 0.2f);
    // The input is called geometry_normal in the document and "normal" on the lowered node, so the
    // link has to be looked up under the new name.
    EXPECT_EQ(L.type(L.source(L.shader("geonormal").node, "normal").first), "blender:geometry");

    // Standard surface has no film weight here, so the weight is taken from the thickness: 0.0005
    // is too thin to count and gives 0, while 0.002 gives 1.
    EXPECT_EQ(L.f(L.shader("ss_thin").node, "thin_film_weight"), 0.0f);
    Node_Handle film = L.shader("ss_film").node;
    EXPECT_EQ(L.f(film, "thin_film_weight"), 1.0f);
    // Sheen and coat_IOR are stored under the names the common surface node uses, with their
    // values unchanged.
    EXPECT_FLOAT_EQ(L.f(film, "fuzz_weight"), 0.7f);
    EXPECT_FLOAT_EQ(L.f(film, "coat_ior"), 1.6f);
}

TEST(MaterialX_Lowering, UsdPreviewSurfaceAndGltfRules) {
    // The first group varies opacity together with ior and diffuse colour, since these decide
    // between glass and a cut-out. The rest check how emission strength is chosen when the
    // document gives one, gives none, or gives a black colour.
    Lowering L(doc(R"(
        <UsdPreviewSurface name="glass" type="surfaceshader"><input name="opacity" type="float" value="0.3"/>
          <input name="ior" type="float" value="1.5"/><input name="diffuseColor" type="color3" value="0.2, 0.3, 0.4"/></UsdPreviewSurface>
        <UsdPreviewSurface name="noior" type="surfaceshader"><input name="opacity" type="float" value="0.3"/></UsdPreviewSurface>
        <UsdPreviewSurface name="cutout" type="surfaceshader"><input name="opacity" type="float" value="0.3"/>
          <input name="ior" type="float" value="1.0"/></UsdPreviewSurface>
        <UsdPreviewSurface name="black" type="surfaceshader"><input name="opacity" type="float" value="0.3"/>
          <input name="diffuseColor" type="color3" value="0, 0, 0"/></UsdPreviewSurface>
        <UsdPreviewSurface name="nearly" type="surfaceshader"><input name="opacity" type="float" value="0.9995"/></UsdPreviewSurface>
        <UsdPreviewSurface name="emit" type="surfaceshader"><input name="emissiveColor" type="color3" value="2, 1, 0.5"/></UsdPreviewSurface>
        <UsdPreviewSurface name="dark" type="surfaceshader"><input name="emissiveColor" type="color3" value="0, 0, 0"/></UsdPreviewSurface>
        <gltf_pbr name="g_nostrength" type="surfaceshader"><input name="emissive" type="color3" value="1, 0.5, 0"/></gltf_pbr>
        <gltf_pbr name="g_four" type="surfaceshader"><input name="emissive" type="color3" value="1, 0.5, 0"/>
          <input name="emissive_strength" type="float" value="4"/></gltf_pbr>
        <gltf_pbr name="g_zero" type="surfaceshader"><input name="emissive" type="color3" value="1, 0.5, 0"/>
          <input name="emissive_strength" type="float" value="0"/></gltf_pbr>
        <gltf_pbr name="g_sheen" type="surfaceshader"><input name="sheen_color" type="color3" value="0, 0, 0"/></gltf_pbr>)"));
    struct Row {
        const char* node;
        float transmission, opacity;
        std::array<float, 3> tcolor;
    };
    // Opacity 0.3 is read as glass: transmission is 1 - 0.3 = 0.7 and the geometry stays fully
    // opaque. An ior of 1.0 keeps it as a cut-out with opacity 0.3, and 0.9995 is too near one to
    // count as glass. The diffuse colour tints the transmission, 0.18 grey when absent, but a
    // black one is replaced by white.
    const Row rows[] = {
        {"glass", 0.7f, 1.0f, {0.2f, 0.3f, 0.4f}}, {"noior", 0.7f, 1.0f, {0.18f, 0.18f, 0.18f}},
        {"cutout", 0.0f, 0.3f, {1, 1, 1}},          {"black", 0.7f, 1.0f, {1, 1, 1}},
        {"nearly", 0.0f, 0.9995f, {1, 1, 1}},
    };
    for (const Row& r : rows) {
        // expect_rgb reports only the socket name on failure, so the trace adds which surface the
        // row was about.
        SCOPED_TRACE(r.node);
        Node_Handle n = L.shader(r.node).node;
        EXPECT_NEAR(L.f(n, "transmission_weight"), r.transmission, 1e-6f);
        EXPECT_NEAR(L.f(n, "geometry_opacity"), r.opacity, 1e-6f);
        expect_rgb(L, n, "transmission_color", r.tcolor[0], r.tcolor[1], r.tcolor[2]);
    }
    // The emissive colour is emitted as given, at luminance 1.
    Node_Handle emit = L.shader("emit").node;
    expect_rgb(L, emit, "emission_color", 2, 1, 0.5f);
    EXPECT_EQ(L.f(emit, "emission_luminance"), 1.0f);
    // A black emissive colour turns the luminance off, although the input is present in the
    // document.
    EXPECT_EQ(L.f(L.shader("dark").node, "emission_luminance"), 0.0f);

    // An emissive colour without a strength counts as strength 1. A strength that is given is
    // taken as it is, including 0.
    EXPECT_EQ(L.f(L.shader("g_nostrength").node, "emission_luminance"), 1.0f);
    EXPECT_EQ(L.f(L.shader("g_four").node, "emission_luminance"), 4.0f);
    EXPECT_EQ(L.f(L.shader("g_zero").node, "emission_luminance"), 0.0f);  // the document's own strength stays
    // A black sheen colour leaves the fuzz layer without weight.
    EXPECT_EQ(L.f(L.shader("g_sheen").node, "fuzz_weight"), 0.0f);
}

// ---------------------------------------------------------------------------
// Whole documents.

TEST(MaterialX_Lowering, CyclesAreLeftOutWithAWarning) {
    // There are two shapes of cycle: a node that feeds itself, and two nodes that feed each other.
    Lowering L(doc(R"(
        <multiply name="self" type="color3"><input name="in1" type="color3" nodename="self"/></multiply>
        <add name="a" type="color3"><input name="in1" type="color3" nodename="b"/></add>
        <add name="b" type="color3"><input name="in1" type="color3" nodename="a"/></add>)"));
    lmk_test::log_capture_begin();
    Mtlx_Convert_Result self = L.lower("self");
    // Lowering "a" goes on to "b", which asks for "a" while it is still under way. Starting from
    // "b" would leave out the other link, so this order decides which of the checks below hold.
    Mtlx_Convert_Result a = L.lower("a");
    std::string err = lmk_test::log_capture_end();
    EXPECT_EQ(L.source(self.node, "in1").first, INVALID_NODE);
    // b (lowered inside a) takes a; the link back from b into a is left out.
    Node_Handle b = L.lower("b").node;
    EXPECT_EQ(L.source(b, "in1").first, a.node);
    EXPECT_EQ(L.source(a.node, "in1").first, INVALID_NODE);
    // The document has three connections, and only the one from "a" into "b" can be kept without a
    // cycle.
    EXPECT_EQ(L.graph.links.size(), 1u);
    EXPECT_NE(err.find("[WARN ] [MATERIAL] MaterialX connection would close a cycle"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Debug dump of a parsed document.

TEST(MaterialX_Printer, DocumentDump) {
    // Nothing is lowered in this test; the Lowering only parses the document and owns it. The
    // sample has one of each kind of input the dump has to tell apart: a literal value, a link to
    // a node and an interface name.
    Lowering L(doc(R"(
        <nodegraph name="NG_x" nodedef="ND_x">
          <input name="amount" type="float" value="0.5"/>
          <constant name="k" type="float"><input name="value" type="float" interfacename="amount"/></constant>
          <output name="out" type="float" nodename="k"/>
        </nodegraph>
        <x name="use" type="float"><input name="amount" type="float" value="2"/></x>
        <multiply name="m" type="float"><input name="in1" type="float" nodename="use" output="out"/></multiply>)"));
    // The dump goes to standard output, not through the logger, so it is captured with the test
    // framework's own stdout capture.
    testing::internal::CaptureStdout();
    materialx::mtlx_document_print(L.document);
    // Printing a null node must write nothing. It runs inside the capture, so any text from it
    // would break the comparison below.
    materialx::mtlx_node_print(nullptr, "  ");
    std::string text = testing::internal::GetCapturedStdout();
    // Parentheses matter here: they give 80 equals signs, while braces would build a string of two
    // characters.
    const std::string rule(80, '=');
    // The root sets no colour space, so the header shows the default lin_rec709_scene. The count
    // of NodeDefs is 0 although the graph names ND_x, because naming a nodedef does not define
    // one. An output left out of a connection is printed as an empty string.
    EXPECT_EQ(text, rule + "\n"
                    "=== MaterialX Document (version=\"1.39\", colorspace=\"lin_rec709_scene\") ===\n"
                    "=== Top-level Nodes: 2, Nodegraphs: 1, NodeDefs: 0 ===\n" +
                        rule +
                        "\n"
                        "Top-level Nodes (2):\n"
                        "  Node: \"use\" (category=\"x\", type=\"float\")\n"
                        "    Inputs (1):\n"
                        "      - amount (float) value=\"2\"\n"
                        "  Node: \"m\" (category=\"multiply\", type=\"float\")\n"
                        "    Inputs (1):\n"
                        "      - in1 (float) <--- [connected to nodename=\"use\".out]\n"
                        "\n"
                        "Nodegraphs (1):\n"
                        "  Nodegraph: \"NG_x\" (implements nodedef=\"ND_x\") (Nodes: 1, Inputs: 1, Outputs: 1)\n"
                        "    Interface Inputs (1):\n"
                        "      - amount (float) default=\"0.5\"\n"
                        "    Interface Outputs (1):\n"
                        "      - out (float) <--- [nodename=\"k\", output=\"\"]\n"
                        "    Node: \"k\" (category=\"constant\", type=\"float\")\n"
                        "      Inputs (1):\n"
                        "        - value (float) <--- [interface: \"amount\"]\n" +
                        rule + "\n");
}

}  // namespace
