// MaterialX documents read as layers: the /MaterialX layout, names, values,
// connections, file prefixes and tokens, shader identifiers, includes and the
// dependency hook; the corpus documents read with their layouts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/mtlx_reader_internal.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "layer_dump_support.h"
#include "support/corpus.h"
#include "usd_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// Feeds small MaterialX documents, built as strings, through the reader and checks the resulting
// layer by its text dump. This helper wraps a body in the XML header and root element, and the
// fixture's read() parses the result into the one layer it owns. dump(), spec() and deps() then
// look at that layer, so each of them needs a read() first. A further read() replaces the layer,
// which lets one test go through a table of documents. The last two tests take their documents
// from corpus files instead, and the final one compares against a dump stored on disk.
std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n" + body + "</materialx>\n";
}

// Opens in binary mode so that line endings reach the reader and the golden comparison unchanged.
// A file that cannot be opened gives "", so a missing golden file shows up as a mismatch with the
// dump.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Mtlx_Layer_Test : usd_test::Path_Fixture {
    usd::Sdf_Layer layer;
    // Set once read() has initialised the layer. TearDown() and the next read() test it so that
    // they do not destroy a layer that was not set up.
    bool have_layer = false;
    // Owns the text of the current layer. Callers mostly pass temporaries from doc(), so the slice
    // given to the reader points in here and stays valid after read() returns.
    std::string bytes;

    // The layer goes first because it was initialised with pointers to the base fixture's pool and
    // table, and the base teardown must not run while the layer still uses them.
    void TearDown() override {
        if (have_layer) usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }
    // Returns the reader's own result. After a false return the layer is still initialised and is
    // destroyed as usual. The identifier stands for the document's location, and includes are
    // resolved against it.
    bool read(const std::string& text, std::string_view identifier = "/doc/m.mtlx") {
        // The old layer is destroyed before bytes is overwritten, so it does not outlive the text
        // it was read from.
        if (have_layer) usd::sdf_layer_destroy(&layer);
        EXPECT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
        have_layer = true;
        bytes = text;
        return usd::mtlx_read_layer_from_bytes(
            &layer, usd::Byte_Slice(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), identifier);
    }
    std::string dump() { return usd_test::layer_dump(&layer); }
    // The dump of one spec (its line and fields), "" when absent.
    std::string spec(const std::string& p) {
        std::string d = dump();
        // A header line is the path in angle brackets, a space and the spec kind. The closing
        // bracket stops /MaterialX/Materials/M from matching its child M/SR, and the space passes
        // over a connection or reference target, which the dump follows with "]".
        size_t at = d.find("<" + p + "> ");
        if (at == std::string::npos) return "";
        // Field lines are indented, so a line break followed directly by "<" is the start of the
        // next spec.
        size_t end = d.find("\n<", at);
        // The end + 1 keeps the final line break, so a test can match a whole last field such as
        // "default = 3\n". The last spec in the dump runs to the end of the string.
        return d.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    // Returns the dependencies as owned strings, in the order the collector reports them.
    std::vector<std::string> deps() {
        std::pmr::vector<std::string_view> out;
        usd::mtlx_collect_layer_deps(&layer, &out, std::pmr::new_delete_resource());
        std::vector<std::string> r;
        for (auto s : out) {
            r.emplace_back(s);
            // The collector took the characters from the resource passed above, so they go back to
            // that same resource with their length and alignment 1. The copy in r has to be made
            // before this.
            std::pmr::new_delete_resource()->deallocate(const_cast<char*>(s.data()), s.size(), 1);
        }
        return r;
    }
};

// A surface shader with one input and no material. One test adds a material that uses it and
// another reads it alone.
const char* const SURFACE_DOC =
    "  <standard_surface name=\"SR\" type=\"surfaceshader\">\n"
    "    <input name=\"base\" type=\"float\" value=\"0.8\" />\n"
    "  </standard_surface>\n";

// Hand-checked against the layout: shared shader under Shaders, the material
// holding NodeGraphs then SR, SR referencing the shared shader and holding the
// inputs, both surface outputs connected to SR.outputs:surface.
TEST_F(Mtlx_Layer_Test, ShaderAndMaterialGolden) {
    ASSERT_TRUE(read(doc(std::string(SURFACE_DOC) +
                         "  <surfacematerial name=\"M\" type=\"material\">\n"
                         "    <input name=\"surfaceshader\" type=\"surfaceshader\" nodename=\"SR\" />\n"
                         "  </surfacematerial>\n")));
    // Compares the whole dump, so the order of specs, children and properties is checked as well
    // as the values. The inputs appear only on the material's SR, not on the shared one. The
    // authored 0.8 is stored as a float and printed with nine digits, hence 0.800000012.
    EXPECT_EQ(dump(),
              "</> Pseudo_Root\n    defaultPrim = \"MaterialX\"\n    primChildren = [\"MaterialX\"]\n"
              "</MaterialX> Prim\n    specifier = Def\n    typeName = \"Scope\"\n"
              "    primChildren = [\"Materials\", \"Shaders\", \"NodeGraphs\"]\n"
              "</MaterialX/Materials> Prim\n    specifier = Def\n    typeName = \"Scope\"\n    primChildren = [\"M\"]\n"
              "</MaterialX/Shaders> Prim\n    specifier = Def\n    typeName = \"Scope\"\n    primChildren = [\"SR\"]\n"
              "</MaterialX/NodeGraphs> Prim\n    specifier = Def\n    typeName = \"NodeGraph\"\n"
              "</MaterialX/Shaders/SR> Prim\n    specifier = Def\n    typeName = \"Shader\"\n"
              "    propertyChildren = [\"info:id\", \"outputs:surface\", \"outputs:out\"]\n"
              "</MaterialX/Shaders/SR.info:id> Attribute\n    typeName = \"token\"\n    variability = Uniform\n"
              "    custom = false\n    default = \"ND_standard_surface_surfaceshader\"\n"
              "</MaterialX/Shaders/SR.outputs:surface> Attribute\n    typeName = \"token\"\n"
              "    variability = Varying\n    custom = false\n"
              "</MaterialX/Shaders/SR.outputs:out> Attribute\n    typeName = \"token\"\n    variability = Varying\n"
              "    custom = false\n"
              "</MaterialX/Materials/M> Prim\n    specifier = Def\n    typeName = \"Material\"\n"
              "    primChildren = [\"NodeGraphs\", \"SR\"]\n"
              "    propertyChildren = [\"config:mtlx:version\", \"config:mtlx:colorspace\", \"outputs:mtlx:surface\", "
              "\"outputs:surface\"]\n"
              "</MaterialX/Materials/M.config:mtlx:version> Attribute\n    typeName = \"string\"\n"
              "    variability = Uniform\n    custom = false\n    default = \"1.39\"\n"
              "</MaterialX/Materials/M.config:mtlx:colorspace> Attribute\n    typeName = \"string\"\n"
              "    variability = Uniform\n    custom = false\n    default = \"lin_rec709_scene\"\n"
              "</MaterialX/Materials/M/NodeGraphs> Prim\n    specifier = Def\n    typeName = \"NodeGraph\"\n"
              "    references = listop(prepend [@@</MaterialX/NodeGraphs>])\n"
              "</MaterialX/Materials/M/SR> Prim\n    specifier = Def\n    typeName = \"Shader\"\n"
              "    references = listop(prepend [@@</MaterialX/Shaders/SR>])\n"
              "    propertyChildren = [\"info:id\", \"outputs:surface\", \"inputs:base\"]\n"
              "</MaterialX/Materials/M/SR.info:id> Attribute\n    typeName = \"token\"\n    variability = Uniform\n"
              "    custom = false\n    default = \"ND_standard_surface_surfaceshader\"\n"
              "</MaterialX/Materials/M/SR.outputs:surface> Attribute\n    typeName = \"token\"\n"
              "    variability = Varying\n    custom = false\n"
              "</MaterialX/Materials/M/SR.inputs:base> Attribute\n    typeName = \"float\"\n"
              "    variability = Varying\n    custom = false\n    default = 0.800000012\n"
              "</MaterialX/Materials/M.outputs:mtlx:surface> Attribute\n    typeName = \"token\"\n"
              "    variability = Varying\n    custom = false\n"
              "    connectionPaths = listop(prepend [</MaterialX/Materials/M/SR.outputs:surface>])\n"
              "</MaterialX/Materials/M.outputs:surface> Attribute\n    typeName = \"token\"\n"
              "    variability = Varying\n    custom = false\n"
              "    connectionPaths = listop(prepend [</MaterialX/Materials/M/SR.outputs:surface>])\n");
}

TEST_F(Mtlx_Layer_Test, LooseShaderGetsAMaterialAndEmptyDocumentKeepsTheScopes) {
    // With no surfacematerial in the document, the shader SR gets a material of the same name,
    // which holds the shader as a child: Materials/SR/SR.
    ASSERT_TRUE(read(doc(SURFACE_DOC)));
    EXPECT_NE(spec("/MaterialX/Materials/SR"), "");
    EXPECT_NE(spec("/MaterialX/Materials/SR/SR"), "");
    EXPECT_NE(spec("/MaterialX/Materials/SR.outputs:surface").find("</MaterialX/Materials/SR/SR.outputs:surface>"),
              std::string::npos);
    ASSERT_TRUE(read(doc("")));
    // The five specs are the pseudo root, /MaterialX and its Materials, Shaders and NodeGraphs
    // children, present even when the document is empty.
    EXPECT_EQ(layer.specs.count, 5u) << dump();
    EXPECT_NE(spec("/").find("defaultPrim = \"MaterialX\""), std::string::npos);
    // Two ways to fail: XML that breaks off inside a tag, and well-formed XML whose root element
    // is not materialx.
    EXPECT_FALSE(read("<materialx"));
    EXPECT_FALSE(read("<usda/>"));
}

TEST_F(Mtlx_Layer_Test, NamesWithColonsAndCollisionsNeverMerge) {
    // A colon becomes two underscores in a prim name, so ns:foo and ns__foo both ask for the prim
    // ns__foo. The differing types, float and color3, show which element got it.
    ASSERT_TRUE(read(doc("  <constant name=\"ns:foo\" type=\"float\"><input name=\"value\" type=\"float\" value=\"1\"/>"
                         "</constant>\n"
                         "  <constant name=\"ns__foo\" type=\"color3\"/>\n"
                         "  <add name=\"sum\" type=\"float\"><input name=\"in1\" type=\"float\" nodename=\"ns:foo\"/>"
                         "</add>\n"
                         "  <standard_surface name=\"NodeGraphs\" type=\"surfaceshader\"/>\n"
                         "  <surfacematerial name=\"M\" type=\"material\">\n"
                         "    <input name=\"surfaceshader\" type=\"surfaceshader\" nodename=\"NodeGraphs\" />\n"
                         "  </surfacematerial>\n")));
    std::string foo = spec("/MaterialX/NodeGraphs/ns__foo");
    EXPECT_NE(foo.find("\"inputs:value\""), std::string::npos) << "the first element keeps the prim: " << foo;
    EXPECT_EQ(spec("/MaterialX/NodeGraphs/ns__foo.outputs:out").find("color3f"), std::string::npos)
        << "the later element is skipped, not merged";
    // The connection names the node as ns:foo, so the target path must go through the same
    // renaming as the prim.
    EXPECT_NE(spec("/MaterialX/NodeGraphs/sum.inputs:in1").find("</MaterialX/NodeGraphs/ns__foo.outputs:out>"),
              std::string::npos);
    // The shader named like the material's graphs prim is skipped there.
    EXPECT_EQ(spec("/MaterialX/Materials/M/NodeGraphs").find("Shader"), std::string::npos);
    // The material's only shader was skipped, which leaves nothing to connect, so the surface
    // output is not authored at all.
    EXPECT_EQ(spec("/MaterialX/Materials/M.outputs:surface"), "");
}

TEST_F(Mtlx_Layer_Test, FileNamesTakePrefixesAndTokens) {
    struct Case {
        const char* prefix;
        const char* value;
        const char* asset;
    };
    // A slash is added between prefix and name only where one is missing, and an absolute path
    // ignores the prefix. With size = "2k", the forms [size], <size> and %size are all replaced,
    // while <UDIM> and <UVTILE> stay as written because they are not tokens of the document.
    const Case cases[] = {
        {"textures", "tex.png", "@textures/tex.png@"},
        {"textures/", "tex.png", "@textures/tex.png@"},
        {"textures", "/abs/tex.png", "@/abs/tex.png@"},
        {"", "t.<UDIM>.png", "@t.<UDIM>.png@"},
        {"", "t.<UVTILE>.[size].png", "@t.<UVTILE>.2k.png@"},
        {"", "a_<size>_%size.png", "@a_2k_2k.png@"},
    };
    for (const Case& c : cases) {
        // The prefix sits on the nodegraph and the token on the image inside it, so the file input
        // has to pick up both from the elements around it.
        ASSERT_TRUE(read(doc(std::string("  <nodegraph name=\"G\" fileprefix=\"") + c.prefix +
                             "\">\n"
                             "    <image name=\"img\" type=\"color3\">\n"
                             "      <token name=\"size\" type=\"string\" value=\"2k\"/>\n"
                             "      <input name=\"file\" type=\"filename\" value=\"" +
                             c.value + "\" colorspace=\"srgb_texture\"/>\n"
                             "    </image>\n  </nodegraph>\n")))
            << c.value;
        std::string file = spec("/MaterialX/NodeGraphs/G/img.inputs:file");
        // The expected text includes the closing @, so extra characters after the file name would
        // fail the match.
        EXPECT_NE(file.find(std::string("default = ") + c.asset), std::string::npos) << c.value << "\n" << file;
        EXPECT_NE(file.find("colorSpace = \"srgb_texture\""), std::string::npos) << file;
        // The color space is given twice: as colorSpace metadata on the file input and as an input
        // of its own.
        EXPECT_NE(spec("/MaterialX/NodeGraphs/G/img.inputs:sourceColorSpace"), "");
    }
}

TEST_F(Mtlx_Layer_Test, InputTypesDefaultsAndConnections) {
    ASSERT_TRUE(read(doc("  <constant name=\"c\" type=\"color3\"/>\n"
                         "  <foo name=\"n\" type=\"color3\">\n"
                         "    <input name=\"i\" type=\"integer\" value=\"3\"/>\n"
                         "    <input name=\"m\" type=\"matrix44\" value=\"1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1\"/>\n"
                         "    <input name=\"col\" type=\"color3\" value=\"0.5, 0.25, 1\" nodename=\"c\"/>\n"
                         "    <input name=\"s\" type=\"string\" value=\"hello\" uniform=\"true\"/>\n"
                         "  </foo>\n")));
    struct Case {
        const char* attr;
        const char* contains;
        const char* absent;
    };
    // The matrix input keeps its type but gets no default although the document gives a value. The
    // col input has both a value and a nodename and ends up with both a default and a connection.
    const Case cases[] = {
        {"inputs:i", "typeName = \"int\"\n    variability = Varying\n    custom = false\n    default = 3\n", ""},
        {"inputs:m", "typeName = \"matrix4d\"", "default"},
        {"inputs:col", "default = (0.5, 0.25, 1)", ""},
        {"inputs:col", "connectionPaths = listop(prepend [</MaterialX/NodeGraphs/c.outputs:out>])", ""},
        {"inputs:s", "variability = Uniform\n    custom = false\n    default = \"hello\"", ""},
        {"info:id", "default = \"ND_foo_color3\"", ""},
    };
    for (const Case& c : cases) {
        std::string s = spec(std::string("/MaterialX/NodeGraphs/n.") + c.attr);
        EXPECT_NE(s.find(c.contains), std::string::npos) << c.attr << "\n" << s;
        // An empty string means there is nothing to rule out. It must be skipped, since find("")
        // matches at position 0 and the check would fail.
        if (*c.absent) EXPECT_EQ(s.find(c.absent), std::string::npos) << c.attr << "\n" << s;
    }
}

TEST_F(Mtlx_Layer_Test, ShaderIdentifiers) {
    struct Case {
        const char* node;
        const char* id;
    };
    // The identifier is normally ND_, the element name and the type. The surfaceshader, BSDF, EDF,
    // VDF and multioutput types are left out of it. A nodedef attribute on the node replaces the
    // built name, and so does a nodedef element in the document that matches node and type.
    const Case cases[] = {
        {"<foo name=\"n\" type=\"color3\"/>", "ND_foo_color3"},
        {"<foo name=\"n\" type=\"surfaceshader\"/>", "ND_foo"},
        {"<foo name=\"n\" type=\"BSDF\"/>", "ND_foo"},
        {"<foo name=\"n\" type=\"EDF\"/>", "ND_foo"},
        {"<foo name=\"n\" type=\"VDF\"/>", "ND_foo"},
        {"<foo name=\"n\" type=\"multioutput\"/>", "ND_foo"},
        {"<foo name=\"n\" nodedef=\"ND_mine\" type=\"float\"/>", "ND_mine"},
        {"<nodedef name=\"ND_doc_foo\" node=\"foo\" type=\"vector3\"><output name=\"o\" type=\"vector3\"/></nodedef>"
         "<foo name=\"n\" type=\"vector3\"/>",
         "ND_doc_foo"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(read(doc(c.node))) << c.node;
        // Shader types land under Shaders, other nodes under NodeGraphs.
        std::string id = spec("/MaterialX/NodeGraphs/n.info:id") + spec("/MaterialX/Shaders/n.info:id");
        EXPECT_NE(id.find(std::string("default = \"") + c.id + "\""), std::string::npos) << c.node;
    }
    // Still looks at the layer of the last case, whose nodedef names its output "o" with type
    // vector3. The port takes that name instead of "out", and vector3 becomes float3.
    EXPECT_NE(spec("/MaterialX/NodeGraphs/n.outputs:o").find("float3"), std::string::npos)
        << "a document definition gives the output ports";
}

// Includes: resolved against the identifier's directory (format arguments cut
// off); a package member has no directory, so its includes are not read but
// are still reported for the preload.
TEST_F(Mtlx_Layer_Test, IncludesAndDependencies) {
    fs::path dir = fs::path(::testing::TempDir()) / "mtlx_layer_includes";
    fs::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before the read below.
    std::ofstream(dir / "a.mtlx") << doc("  <constant name=\"fromA\" type=\"float\"/>\n");
    std::ofstream(dir / "b.mtlx") << doc("  <constant name=\"fromB\" type=\"float\"/>\n");
    const std::string text = doc("  <xi:include href=\"a.mtlx\"/>\n  <xi:include href=\"b.mtlx\"/>\n");

    ASSERT_TRUE(read(text, (dir / "m.mtlx").string() + ":SDF_FORMAT_ARGS:x=1"));
    EXPECT_NE(spec("/MaterialX/NodeGraphs/fromA"), "");
    EXPECT_NE(spec("/MaterialX/NodeGraphs/fromB"), "");
    // With a directory known, dependencies come back as joined paths in document order.
    EXPECT_EQ(deps(), (std::vector<std::string>{(dir / "a.mtlx").string(), (dir / "b.mtlx").string()}));

    // Two spellings of a package member and an empty identifier. None gives a directory, so the
    // hrefs are reported just as written.
    for (std::string_view id : {"pkg.usdz::m.mtlx", "pkg.usdz[m.mtlx]", ""}) {
        ASSERT_TRUE(read(text, id)) << id;
        EXPECT_EQ(spec("/MaterialX/NodeGraphs/fromA"), "") << id;
        EXPECT_EQ(deps(), (std::vector<std::string>{"a.mtlx", "b.mtlx"})) << id;
    }
    // Reading a document without includes leaves no dependencies behind from the layers read
    // before it.
    ASSERT_TRUE(read(doc("")));
    EXPECT_TRUE(deps().empty());
    fs::remove_all(dir);
}

// Corpus documents read as layers through the format registry.
TEST_F(Mtlx_Layer_Test, CorpusDocuments) {
    LMK_NEED_CORPUS();
    std::vector<fs::path> files = {std::filesystem::path(lmk_test::corpus_path("usd/test_assets/TextureCoordinateTest/TextureCoordinateTest.mtlx"))};
    // The iterator's order is unspecified, which does not matter here because each file is read
    // into a fresh layer and checked on its own.
    for (const auto& e : fs::recursive_directory_iterator(std::filesystem::path(lmk_test::corpus_path("materialx/resources"))))
        if (e.path().extension() == ".mtlx") files.push_back(e.path());
    for (const fs::path& f : files) {
        std::string text = slurp(f);
        // The real path serves as identifier, so a document's includes resolve next to it.
        ASSERT_TRUE(read(text, f.string())) << f;
        EXPECT_EQ(layer.format, usd::Sdf_Format_Kind::Mtlx);
        EXPECT_NE(spec("/MaterialX/Materials"), "") << f;
        EXPECT_NE(spec("/MaterialX/Materials").find("primChildren"), std::string::npos)
            << "every corpus document has a material: " << f;
    }
}

// The golden dump of the corpus texture-coordinate document, hand-checked.
TEST_F(Mtlx_Layer_Test, TextureCoordinateGolden) {
    LMK_NEED_CORPUS();
    fs::path f = std::filesystem::path(lmk_test::corpus_path("usd/test_assets/TextureCoordinateTest/TextureCoordinateTest.mtlx"));
    ASSERT_TRUE(read(slurp(f), f.string()));
    fs::path golden = fs::path(LMK_TEST_DATA_DIR) / "usd/texture_coordinate_mtlx.dump";
    // Only the presence of the variable counts. The file is written and closed before the
    // comparison reads it back, so the run that updates the golden passes against its own output,
    // and the new dump has to be checked by hand.
    if (std::getenv("LMK_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << dump();
    EXPECT_EQ(dump(), slurp(golden));
}

}  // namespace
