// The MaterialX reader: corpus files, document defaults, includes, value
// parsing, type inference, repairs and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/resolver.h"
#include "support/address_space.h"
#include "support/corpus.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
using namespace materialx;

namespace {

// Owns the document of one parse result and destroys it at scope end, also when an ASSERT returns
// early. The result's ok flag and error text are dropped, so a test checks r.ok before the
// handover or compares doc.doc with null after it. Give each result to one Doc only, since every
// Doc destroys the pointer it holds.
struct Doc {
    Mtlx_Document* doc = nullptr;
    explicit Doc(Mtlx_Parse_Result r) : doc(r.document) {}
    ~Doc() { mtlx_document_destroy(doc); }
    Mtlx_Document* operator->() const { return doc; }
};

// The document is allocated on the default memory resource, so the caller has to destroy it,
// usually through Doc. The base is the directory that relative includes would start from; texts
// without includes can leave it at the working directory.
Mtlx_Parse_Result parse(std::string_view text, std::string_view base = ".") {
    return mtlx_parse_document_from_string(text, base, std::pmr::get_default_resource());
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates the parent directories first, so a test can write "lib/defs.mtlx" without making lib
// itself.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// The process id in the name keeps test processes that run side by side out of each other's files.
// Whatever an earlier run left under the same name is removed, so the directory starts empty.
fs::path fresh_dir(const char* name) {
    fs::path dir = fs::path(testing::TempDir()) / (std::string("mtlx_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Counts the children of the root element by a plain scan of the tags,
// independent of the reader: (top-level nodes, nodegraphs, nodedefs).
struct Counts {
    size_t nodes = 0, graphs = 0, defs = 0;
};

// Depth is 0 outside the root and 1 among its direct children, and only tags met at depth 1 are
// counted. For <materialx><a/><nodegraph><b/></nodegraph></materialx> the root raises depth to 1,
// a counts as a node, nodegraph counts as a graph and raises depth to 2, and b is passed over. The
// scan takes the first '>' as the end of a tag, so it relies on files without a raw '>' in
// attribute values.
Counts count_top_level(const std::string& text) {
    // Root children with these names are neither nodes, graphs nor definitions. A name that is not
    // listed counts as a node, which matches the reader keeping an unknown element such as
    // backdrop.
    static const std::vector<std::string> skipped = {
        "implementation", "look",     "lookgroup", "propertyassign", "materialassign", "visibility",
        "collection",     "geominfo", "typedef",   "attributelist",  "cms",            "cmsconfig",
        "comment",        "output",   "input",     "token",          "include",        "xi:include"};
    Counts c;
    int depth = 0;
    size_t i = 0;
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 4, "<!--") == 0) {
            // Jumps past the whole comment, so tags that were commented out change neither the
            // counts nor the depth.
            i = text.find("-->", i) + 3;
            continue;
        }
        if (text.compare(i, 2, "<?") == 0) {
            i = text.find("?>", i) + 2;
            continue;
        }
        size_t end = text.find('>', i);
        std::string tag = text.substr(i + 1, end - i - 1);
        // Moves on before the tag is examined, so that each path through the loop, including the
        // early continue for an end tag, makes progress.
        i = end + 1;
        if (tag[0] == '/') {
            depth--;
            continue;
        }
        bool self_closing = tag.back() == '/';
        // The name ends at the first blank or slash, so "a/" gives "a". In a bare tag such as
        // "look" nothing is found, and substr then takes the whole tag.
        std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        if (depth == 1) {
            if (name == "nodegraph") c.graphs++;
            else if (name == "nodedef") c.defs++;
            else if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) c.nodes++;
        }
        // A self-closing tag has no end tag to bring the depth down again, so it must not raise
        // it.
        if (!self_closing) depth++;
    }
    return c;
}

}  // namespace

// Checks the reader against count_top_level, which shares no code with it, so the expected numbers
// need no upkeep when corpus files are added or changed.
TEST(Materialx_Reader, EveryCorpusFileParsesWithMatchingCounts) {
    LMK_NEED_CORPUS();
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(std::filesystem::path(lmk_test::corpus_path("materialx")))) {
        if (entry.path().extension() != ".mtlx") continue;
        SCOPED_TRACE(entry.path().string());
        files++;
        Counts expected = count_top_level(read_file(entry.path()));
        Mtlx_Parse_Result r = mtlx_parse_document_from_file(entry.path().string(), std::pmr::get_default_resource());
        // Stops the test at the first refused file, because the lines below dereference the
        // document. SCOPED_TRACE names the file in the failure.
        ASSERT_TRUE(r.ok);
        Doc doc(r);
        EXPECT_EQ(doc->nodes.size(), expected.nodes);
        EXPECT_EQ(doc->nodegraphs.size(), expected.graphs);
        EXPECT_EQ(doc->nodedefs.size(), expected.defs);
        EXPECT_TRUE(doc->includes.empty());
    }
    // Without a lower bound, an empty or misplaced corpus directory would let the loop run zero
    // times and the test pass.
    EXPECT_GE(files, 30u);
}

TEST(Materialx_Reader, CorpusDocumentContents) {
    LMK_NEED_CORPUS();
    std::string path = lmk_test::corpus_path("materialx/resources/Materials/Examples/UsdPreviewSurface/usd_preview_surface_brass_tiled.mtlx");
    Mtlx_Parse_Result r = mtlx_parse_document_from_file(path, std::pmr::get_default_resource());
    ASSERT_TRUE(r.ok);
    Doc doc(r);
    EXPECT_EQ(doc->version, "1.39");
    EXPECT_EQ(doc->colorspace, "lin_rec709");
    ASSERT_EQ(doc->nodegraphs.size(), 1u);
    // This reference points into the document's own storage, so doc has to stay alive while g and
    // the inputs taken from it are in use.
    const Mtlx_Nodegraph& g = doc->nodegraphs[0];
    EXPECT_EQ(g.name, "NG_brass1");
    EXPECT_EQ(g.fileprefix, "../../../Images/");
    ASSERT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[0].category, "tiledimage");
    EXPECT_EQ(g.nodes[0].type, "color3");
    const Mtlx_Input& file = g.nodes[0].inputs[0];
    EXPECT_EQ(file.value.kind, Mtlx_Value_Kind::Filename);
    // The file name comes back as written. The graph's fileprefix is stored beside it and is not
    // joined on by the reader.
    EXPECT_EQ(mtlx_payload_string(file.value.payload, file.value.kind), "brass_color.jpg");
    // An input's own colorspace is kept apart from the document's lin_rec709, so a texture can
    // differ from its surroundings.
    EXPECT_EQ(file.colorspace, "srgb_texture");
    const Mtlx_Input& tiling = g.nodes[0].inputs[1];
    EXPECT_EQ(tiling.value.kind, Mtlx_Value_Kind::Vector2);
    EXPECT_EQ(tiling.value.payload.f[0], 1.0f);
    ASSERT_EQ(g.outputs.size(), 2u);
    EXPECT_EQ(g.outputs[1].nodename, "image_roughness");
    ASSERT_EQ(doc->nodes.size(), 2u);
    // A connection to a graph is recorded as two names, the nodegraph and its output, and not as a
    // pointer or index.
    EXPECT_EQ(doc->nodes[0].inputs[0].nodegraph, "NG_brass1");
    EXPECT_EQ(doc->nodes[0].inputs[0].output, "out_color");
    EXPECT_EQ(doc->nodes[1].category, "surfacematerial");
}

// A default fills in for an attribute that is absent, not for one that is empty: without a version
// the document says "1.39", but version='' stays "". The second text also shows that a root
// without children is a valid document.
TEST(Materialx_Reader, RootAttributesAndDefaults) {
    {
        Doc doc(parse("<materialx><foo name='a'/></materialx>"));
        ASSERT_NE(doc.doc, nullptr);
        EXPECT_EQ(doc->version, "1.39");
        EXPECT_EQ(doc->colorspace, "lin_rec709_scene");
        EXPECT_EQ(doc->namespace_, "");
    }
    {
        Doc doc(parse("<materialx version='' colorspace='acescg' namespace='ns' fileprefix='tex/'/>"));
        ASSERT_NE(doc.doc, nullptr);
        EXPECT_EQ(doc->version, "");
        EXPECT_EQ(doc->colorspace, "acescg");
        EXPECT_EQ(doc->namespace_, "ns");
        EXPECT_EQ(doc->fileprefix, "tex/");
    }
    // Destroying null has to be harmless, because Doc calls this in its destructor even when the
    // parse was refused and gave no document.
    mtlx_document_destroy(nullptr);
}

// At the root, output, input, token, look and materialassign are dropped, while the unknown
// backdrop becomes a node. Inside a nodegraph, tokens and outputs are kept in lists of their own
// and do not count as nodes; the token inside the nodedef does not count as an input.
TEST(Materialx_Reader, TopLevelElementsKeptAndDropped) {
    Doc doc(parse(R"(<?xml version="1.0"?>
<!DOCTYPE materialx>
<materialx>
  <!-- a comment -->
  <output name="o" type="color3"/>
  <input name="i" type="float" value="1"/>
  <token name="t" type="string" value="x"/>
  <look name="l"/>
  <materialassign name="ma"/>
  <backdrop name="b"/>
  <nodedef name="ND_x" node="x" type="float"><input name="a" type="float" value="2"/><token name="t"/></nodedef>
  <nodegraph name="g"><constant name="c" type="float"/><token name="t" value="1"/><output name="out" type="float" nodename="c"/></nodegraph>
</materialx>)"));
    ASSERT_NE(doc.doc, nullptr);
    ASSERT_EQ(doc->nodes.size(), 1u);
    EXPECT_EQ(doc->nodes[0].category, "backdrop");
    EXPECT_EQ(doc->nodes[0].name, "b");
    ASSERT_EQ(doc->nodedefs.size(), 1u);
    EXPECT_EQ(doc->nodedefs[0].inputs.size(), 1u);
    // The input of a nodedef keeps its value as text, unlike a node's input, which also carries a
    // parsed kind and payload.
    EXPECT_EQ(doc->nodedefs[0].inputs[0].value, "2");
    ASSERT_EQ(doc->nodegraphs.size(), 1u);
    EXPECT_EQ(doc->nodegraphs[0].nodes.size(), 1u);
    EXPECT_EQ(doc->nodegraphs[0].tokens.size(), 1u);
    EXPECT_EQ(doc->nodegraphs[0].outputs.size(), 1u);
}

// Text that does not fit its declared type is no failure: the value falls back to String with ok
// still true, and the text is kept for the caller. Only blank text gives ok false and kind None.
TEST(Materialx_Reader, ValueParsing) {
    struct Case {
        const char* type;
        const char* text;
        Mtlx_Value_Kind kind;
        std::vector<float> floats;  // expected leading components (or the integer)
    };
    // The rows fix the odd corners of the number rules. Commas, blanks, tabs and semicolons
    // separate components, and a stray "x" is passed over, but a newline between numbers turns the
    // value into a String. Too few components also give a String, while a surplus is ignored:
    // "1;2\t3, 4" as color3 is 1, 2, 3. Integers take base prefixes, so 0z10 is base 12 and gives
    // 12. 4294967297 is 2^32 + 1 and keeps 1, whereas a number too large even for 64 bits becomes
    // a String.
    const Case cases[] = {
        {"color3", "0.1 ,0.2 ,0.3", Mtlx_Value_Kind::Color3, {0.1f, 0.2f, 0.3f}},
        {"color3", "0.1\n0.2, 0.3", Mtlx_Value_Kind::String, {}},
        {"color3", "1.0 x 2.0 3.0", Mtlx_Value_Kind::Color3, {1, 2, 3}},
        {"color3", "1;2\t3, 4", Mtlx_Value_Kind::Color3, {1, 2, 3}},
        {"color3", "1, 2", Mtlx_Value_Kind::String, {}},
        {"vector2", "  0.5, 0.25  ", Mtlx_Value_Kind::Vector2, {0.5f, 0.25f}},
        {"color4", "1,2,3,4", Mtlx_Value_Kind::Color4, {1, 2, 3, 4}},
        {"vector4", "1 2 3 4", Mtlx_Value_Kind::Vector4, {1, 2, 3, 4}},
        {"matrix33", "1,0,0, 0,1,0, 0,0,9", Mtlx_Value_Kind::Matrix33, {1, 0, 0, 0, 1, 0, 0, 0, 9}},
        {"matrix44", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", Mtlx_Value_Kind::Matrix44, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"float", " 2.5 ", Mtlx_Value_Kind::Float, {2.5f}},
        {"float", "+1e2", Mtlx_Value_Kind::Float, {100}},
        {"float", "1.0 2.0", Mtlx_Value_Kind::String, {}},
        {"float", "abc", Mtlx_Value_Kind::String, {}},
        {"boolean", "TRUE", Mtlx_Value_Kind::Boolean, {1}},
        {"boolean", "0", Mtlx_Value_Kind::Boolean, {0}},
        {"boolean", "False", Mtlx_Value_Kind::Boolean, {0}},
        {"boolean", "yes", Mtlx_Value_Kind::String, {}},
        {"integer", "0x10", Mtlx_Value_Kind::Integer, {16}},
        {"integer", "-42", Mtlx_Value_Kind::Integer, {-42}},
        {"integer", "0b101", Mtlx_Value_Kind::Integer, {5}},
        {"integer", "0z10", Mtlx_Value_Kind::Integer, {12}},
        {"integer", "4294967297", Mtlx_Value_Kind::Integer, {1}},  // low 32 bits
        {"integer", "3.5", Mtlx_Value_Kind::String, {}},
        {"integer", "99999999999999999999", Mtlx_Value_Kind::String, {}},
        {"filename", " a/b.png ", Mtlx_Value_Kind::Filename, {}},
        {"BSDF", "x", Mtlx_Value_Kind::Closure, {}},
        {"material", "x", Mtlx_Value_Kind::Closure, {}},
        {"string", "hello", Mtlx_Value_Kind::String, {}},
        {"", "1.0", Mtlx_Value_Kind::String, {}},
        {"wibble", "1.0", Mtlx_Value_Kind::String, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        Mtlx_Parsed_Value v = mtlx_parse_value(c.type, c.text);
        EXPECT_TRUE(v.ok);
        EXPECT_EQ(v.kind, c.kind);
        // Integers and booleans live in the integer member of the payload, so reading them through
        // f would compare bit patterns. The expected numbers are small enough for a float to hold
        // them exactly, so the cast back loses nothing.
        if (c.kind == Mtlx_Value_Kind::Integer || c.kind == Mtlx_Value_Kind::Boolean) {
            EXPECT_EQ(v.payload.i[0], (int32_t)c.floats[0]);
        } else {
            // Rows that expect text leave floats empty, so this loop does nothing for them and the
            // string checks below take over.
            for (size_t k = 0; k < c.floats.size(); k++) EXPECT_FLOAT_EQ(v.payload.f[k], c.floats[k]) << k;
        }
        if (c.kind == Mtlx_Value_Kind::String || c.kind == Mtlx_Value_Kind::Filename ||
            c.kind == Mtlx_Value_Kind::Closure) {
            std::string trimmed(c.text);
            // Works out the expected text by stripping blanks at both ends, so " a/b.png " has to
            // come back as "a/b.png" while blanks inside the text stay.
            trimmed.erase(0, trimmed.find_first_not_of(" \t\n"));
            trimmed.erase(trimmed.find_last_not_of(" \t\n") + 1);
            EXPECT_EQ(mtlx_payload_string(v.payload, v.kind), trimmed);
            // The view points into the text that was parsed.
            EXPECT_GE(v.payload.str.data, c.text);
            // Since the payload is a view and not a copy, the parsed text must outlive the value.
            EXPECT_LE(v.payload.str.data, c.text + std::strlen(c.text));
        }
    }
    for (const char* empty : {"", "   ", "\n\t"}) {
        Mtlx_Parsed_Value v = mtlx_parse_value("float", empty);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.kind, Mtlx_Value_Kind::None);
    }
    float out[4] = {};
    // The result is the number of floats stored and is capped by the last argument: five numbers
    // with room for three give 3, so a caller cannot learn from it that more followed.
    EXPECT_EQ(parse_floats_from_string("1 2 3 4 5", out, 3), 3);
    EXPECT_EQ(out[2], 3.0f);
    // Text made only of separators holds no number and gives 0. The commas do not stand for empty
    // components.
    EXPECT_EQ(parse_floats_from_string(" ,, ", out, 3), 0);
}

// The attribute flags are stricter than boolean values: "true" and "1" set uniform, while "True"
// does not, although mtlx_parse_value accepts "TRUE" and "False" as booleans. The flag
// isdefaultversion likewise refuses "TRUE".
TEST(Materialx_Reader, InputsKeepTextAndFlags) {
    Doc doc(parse(R"(<materialx><constant name="c" type="float">
      <input name="value" type="float" value=" 0.5 " uniform="True"/>
      <input name="other" type="float" value="" uniform="1"/>
      <input name="third" type="float" uniform="true"/>
      <input name="bad" type="float" value="x"/>
    </constant><nodedef name="ND_q" node="q" isdefaultversion="true"/><nodedef name="ND_r" node="r" isdefaultversion="TRUE"/></materialx>)"));
    ASSERT_NE(doc.doc, nullptr);
    const Mtlx_Node& c = doc->nodes[0];
    // The stored text keeps its outer blanks. Trimming happens only when the value is parsed.
    EXPECT_EQ(c.inputs[0].value.text, " 0.5 ");
    EXPECT_TRUE(c.inputs[0].value.has_value);
    EXPECT_FALSE(c.inputs[0].uniform);
    // An empty value attribute counts as no value, the same as a missing one.
    EXPECT_FALSE(c.inputs[1].value.has_value);
    EXPECT_TRUE(c.inputs[1].uniform);
    EXPECT_EQ(c.inputs[2].value.kind, Mtlx_Value_Kind::None);
    EXPECT_TRUE(c.inputs[2].uniform);
    // The text "x" is no float, so the kind drops to String although the declared type is float.
    // Code that uses the payload has to look at the kind, not at the type name.
    EXPECT_EQ(c.inputs[3].value.kind, Mtlx_Value_Kind::String);
    EXPECT_EQ(c.inputs[3].value.text, "x");
    EXPECT_TRUE(doc->nodedefs[0].isdefaultversion);
    EXPECT_FALSE(doc->nodedefs[1].isdefaultversion);
}

// Missing types are filled in while reading, before the value is parsed, because the type decides
// how the text is understood. The nodedef does not enter doc->nodes, so the elements img, m, t,
// early and late have the indices 0 to 4.
TEST(Materialx_Reader, TypeInferenceFromBuiltInDefinitions) {
    Doc doc(parse(R"(<materialx>
      <image name="img"><input name="file" value="tex.png"/><input name="default" value="0.1, 0.2, 0.3"/></image>
      <multiply name="m"><input name="in1" value="1"/></multiply>
      <thing name="t" nodedef="ND_normalmap"/>
      <mynode name="early"><input name="a" value="1.5"/></mynode>
      <nodedef name="ND_mynode" node="mynode" type="float"><input name="a" type="float"/></nodedef>
      <mynode name="late" type="float"><input name="a" value="1.5"/></mynode>
    </materialx>)"));
    ASSERT_NE(doc.doc, nullptr);
    const Mtlx_Node& img = doc->nodes[0];
    EXPECT_EQ(img.type, "color3");
    // With no type written, the text "tex.png" could only become a String. The Filename kind shows
    // that the type found for the input was used to parse it.
    EXPECT_EQ(img.inputs[0].type, "filename");
    EXPECT_EQ(img.inputs[0].value.kind, Mtlx_Value_Kind::Filename);
    EXPECT_EQ(img.inputs[1].type, "color3");
    EXPECT_EQ(img.inputs[1].value.kind, Mtlx_Value_Kind::Color3);
    EXPECT_FLOAT_EQ(img.inputs[1].value.payload.f[2], 0.3f);
    EXPECT_EQ(doc->nodes[1].type, "float");
    EXPECT_EQ(doc->nodes[1].inputs[0].type, "float");
    EXPECT_EQ(doc->nodes[1].inputs[0].value.kind, Mtlx_Value_Kind::Float);
    // No category "thing" is declared anywhere in the text, so the type is found through the
    // definition named in the nodedef attribute.
    EXPECT_EQ(doc->nodes[2].type, "vector3");
    // A document definition only informs nodes that come after it.
    EXPECT_EQ(doc->nodes[3].inputs[0].type, "");
    EXPECT_EQ(doc->nodes[3].inputs[0].value.kind, Mtlx_Value_Kind::String);
    EXPECT_EQ(doc->nodes[4].inputs[0].type, "float");
    EXPECT_EQ(doc->nodes[4].inputs[0].value.kind, Mtlx_Value_Kind::Float);
}

// A tile token that lost its opening '<' gets it back, as "tex.UDIM>.png" becomes
// "tex.<UDIM>.png". The input's type does not matter, since a plain string is repaired too, but
// the letter case does: "UVTILE>" is left alone.
TEST(Materialx_Reader, EntitiesAndTileTokenRepairs) {
    Doc doc(parse(R"(<materialx><image name="i" type="color3">
      <input name="file" type="filename" value="tex.UDIM>.png"/>
      <input name="b" type="filename" value="a.&lt;UDIM&gt;.UDIM>.png"/>
      <input name="c" type="string" value="t.uvtile>.png"/>
      <input name="d" type="string" value="t.UVTILE>.png"/>
      <input name="e" type="string" value="&amp;&quot;&apos;&#65;&#x42;&#xe9;"/>
      <input name="f" type="filename" value="raw.<UDIM>.png"/>
    </image></materialx>)"));
    ASSERT_NE(doc.doc, nullptr);
    const auto& in = doc->nodes[0].inputs;
    EXPECT_EQ(in[0].value.text, "tex.<UDIM>.png");
    // Entities are decoded before the repair looks at the text. The value then already holds a
    // complete <UDIM>, so the second, broken token stays as it is.
    EXPECT_EQ(in[1].value.text, "a.<UDIM>.UDIM>.png");
    EXPECT_EQ(in[2].value.text, "t.<uvtile>.png");
    EXPECT_EQ(in[3].value.text, "t.UVTILE>.png");
    // Numeric references become UTF-8: &#65; is A, &#x42; is B, and &#xe9; takes two bytes.
    EXPECT_EQ(in[4].value.text, "&\"'AB\xC3\xA9");
    // A raw '<' inside an attribute value is accepted, although strict XML forbids it, and the
    // complete token needs no repair.
    EXPECT_EQ(in[5].value.text, "raw.<UDIM>.png");
}

// A refusal has three parts that must agree: no document, a reason in the result and, except for a
// text without any element, one error in the log.
TEST(Materialx_Reader, RefusedDocuments) {
    struct Case {
        const char* text;
        const char* message;  // expected in the log; empty: silent
        const char* error;    // the result's reason
    };
    const Case cases[] = {
        {"", "", "the document holds no element"},
        {"<?xml version='1.0'?><!-- only a comment -->", "", "the document holds no element"},
        {"<notmaterialx/>", "[ERROR] [MATERIAL] Expected root element <materialx>, got <notmaterialx>\n",
         "the root element is <notmaterialx>, not <materialx>"},
    };
    // Compares the whole captured log and not a part of it, so an extra message fails the test as
    // well. The capture is closed before the first check, which keeps gtest's own failure output
    // out of it.
    auto check = [](const std::string& text, const std::string& message, const std::string& error) {
        SCOPED_TRACE(text);
        lmk_test::log_capture_begin();
        Mtlx_Parse_Result r = parse(text);
        std::string err = lmk_test::log_capture_end();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.document, nullptr);
        EXPECT_EQ(err, message);
        EXPECT_EQ(r.error, error);
    };
    for (const Case& c : cases) check(c.text, c.message, c.error);
    // Parse errors say where (line and column, from 1, in bytes, where the
    // reader stood) and what, in words, with no internal error name.
    struct Parse_Case {
        const char* text;
        const char* where;
        const char* words;
    };
    // The column shows where the reader stopped, not always where the mistake began. For a wrong
    // end tag it is the byte after that tag: "  </nodedef>" is 12 bytes, hence column 13. For a
    // bad entity or an unterminated value it is the opening quote: "<materialx a=" is 13 bytes,
    // hence column 14, even when the entity comes later in the value. An unclosed comment is
    // reported where it starts.
    const Parse_Case parse_cases[] = {
        {"<materialx>", "line 1, column 12", "the text ends inside a tag, comment, reference or element"},
        {"<materialx>\n  <nodegraph name='g'>\n  </nodedef>\n</materialx>", "line 3, column 13", "an end tag closes another element than the one open"},
        {"<materialx><a></b></materialx>", "line 1, column 19", "an end tag closes another element than the one open"},
        {"<materialx></materialx></x>", "line 1, column 28", "an end tag closes no open element"},
        {"<materialx/><materialx/>", "line 1, column 23", "a second top-level element"},
        {"junk<materialx/>", "line 1, column 1", "text stands outside the root element"},
        {"<materialx a='1' a='2'/>", "line 1, column 23", "an attribute is given twice in one tag"},
        {"<materialx a=1/>", "line 1, column 14", "an attribute value is not in quotes"},
        {"<materialx a/>", "line 1, column 13", "an attribute name is not followed by '='"},
        {"<materialx a='&bogus;'/>", "line 1, column 14", "an unknown entity or a bad character reference"},
        {"<materialx a='&#0;'/>", "line 1, column 14", "an unknown entity or a bad character reference"},
        {"<materialx a='&#xD800;'/>", "line 1, column 14", "an unknown entity or a bad character reference"},
        {"<materialx a='x&amp'/>", "line 1, column 14", "an unknown entity or a bad character reference"},
        {"<materialx a='1'b='2'/>", "line 1, column 17", "a tag holds something that does not belong (a missing '>'?)"},
        {"<materialx><1a/></materialx>", "line 1, column 13", "a tag or attribute name does not start like a name"},
        {"<materialx><!-- open", "line 1, column 12", "the text ends inside a tag, comment, reference or element"},
        {"<materialx><!ELEMENT x></materialx>", "line 1, column 12", "a malformed comment, CDATA section or declaration"},
        {"<materialx a='unterminated/>", "line 1, column 14", "the text ends inside a tag, comment, reference or element"},
    };
    // Both outputs are built from the same place and words. Only the log line carries the prefix,
    // so a caller can show r.error by itself.
    for (const Parse_Case& c : parse_cases)
        check(c.text,
              std::string("[ERROR] [MATERIAL] MaterialX XML parse error at ") + c.where + ": " + c.words + "\n",
              std::string(c.where) + ": " + c.words);
    lmk_test::log_capture_begin();
    // For a file that cannot be read the log names the path, while the result holds only the
    // reason. Callers that report r.error have to add the path themselves.
    Mtlx_Parse_Result r = mtlx_parse_document_from_file("/nonexistent/dir/x.mtlx", std::pmr::get_default_resource());
    EXPECT_EQ(lmk_test::log_capture_end(),
              "[ERROR] [MATERIAL] Failed to read MaterialX file '/nonexistent/dir/x.mtlx': it does not exist\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "it does not exist");
    // A directory is not a document.
    lmk_test::log_capture_begin();
    r = mtlx_parse_document_from_file(testing::TempDir(), std::pmr::get_default_resource());
    // The captured text is dropped on purpose, because the path of the temporary directory differs
    // between machines. The capture must still be ended.
    lmk_test::log_capture_end();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "it is a folder");
}

// Walks through markup the reader must step over: a byte order mark, the declaration, a DOCTYPE,
// CDATA, loose text, blanks around '=' and before '>', and a comment after the root. The "]>"
// inside the quoted entity value must not end the DOCTYPE early, and the tag inside CDATA must not
// become a node.
TEST(Materialx_Reader, AcceptedMarkup) {
    Doc doc(parse("\xEF\xBB\xBF<?xml version='1.0'?>\n<!DOCTYPE materialx [ <!ENTITY x \"]>\"> ]>\n"
                  "<materialx><![CDATA[ <not-a-node/> ]]>text &amp; more<a name = \"n\" ></a  ></materialx>\n"
                  "<!-- trailing -->\n"));
    ASSERT_NE(doc.doc, nullptr);
    ASSERT_EQ(doc->nodes.size(), 1u);
    EXPECT_EQ(doc->nodes[0].name, "n");
}

// Each tag is checked for repeated attributes. With 20000 of them, comparing every pair would take
// about 200 million comparisons, so a quadratic check would show up here as a very slow test.
TEST(Materialx_Reader, ManyAttributes) {
    std::string many = "<materialx><n name='n'";
    for (int i = 0; i < 20000; i++) many += " a" + std::to_string(i) + "='x'";
    Mtlx_Parse_Result r = parse(many + "/></materialx>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.document->nodes[0].name, "n");
    mtlx_document_destroy(r.document);
    lmk_test::log_capture_begin();
    // Repeats the last of the 20000 names, so the duplicate is found only if the check still
    // covers all of them.
    r = parse(many + " a19999='y'/></materialx>");
    EXPECT_NE(lmk_test::log_capture_end().find("MaterialX XML parse error at line 1, column "), std::string::npos);
    EXPECT_FALSE(r.ok);
}

TEST(Materialx_Reader, XmlTreeShape) {
    // The tree allocates from this buffer, so the buffer is declared first and is destroyed after
    // the tree.
    std::pmr::monotonic_buffer_resource scratch;
    Xml_Tree tree(&scratch);
    ASSERT_EQ(xml_parse("<r a='1&lt;2' b=\"x\">t1<c/>t2<d><e/></d></r>", &tree), Xml_Error::None);
    // Elements are stored in document order across all levels: r, c, d, e.
    ASSERT_EQ(tree.elements.size(), 4u);
    EXPECT_EQ(tree.elements[0].tag, "r");
    ASSERT_EQ(tree.elements[0].attribute_count, 2u);
    EXPECT_EQ(tree.attributes[0].value, "1<2");
    std::vector<std::string> children;
    // Children form a linked list of indices that starts at child_first and ends at XML_NONE. Text
    // and elements share the list, which keeps their order; is_text tells whether to read text or
    // the element index. The element e belongs to d and so does not appear among the children of
    // r.
    for (uint32_t c = tree.elements[0].child_first; c != XML_NONE; c = tree.children[c].next)
        children.push_back(tree.children[c].is_text ? "text:" + std::string(tree.children[c].text)
                                                    : "elem:" + std::string(tree.elements[tree.children[c].element].tag));
    EXPECT_EQ(children, (std::vector<std::string>{"text:t1", "elem:c", "text:t2", "elem:d"}));
}

// ---------------------------------------------------------------------------
// Includes

static std::string doc_with(const std::string& body, const std::string& root_attrs = "") {
    // The attributes are placed directly after the tag name, so root_attrs has to begin with a
    // blank.
    return "<materialx" + root_attrs + ">" + body + "</materialx>";
}

// An include adds the other file's contents, not its root settings: the version, colorspace,
// namespace and fileprefix of defs.mtlx leave the outer document at its defaults. Both spellings,
// include and xi:include, are followed.
TEST(Materialx_Reader, IncludesResolveRelativeAndKeepRootAttributes) {
    fs::path dir = fresh_dir("inc_rel");
    write_file(dir / "main.mtlx", doc_with("<include href='lib/defs.mtlx'/><constant name='main_node' type='float'/>"));
    write_file(dir / "lib/defs.mtlx",
               doc_with("<xi:include href='../lib/./more.mtlx'/><nodedef name='ND_lib' node='lib' type='float'/>",
                        " version='9.9' colorspace='other' namespace='x' fileprefix='p/'"));
    write_file(dir / "lib/more.mtlx", doc_with("<nodegraph name='NG_more'/><constant name='more_node' type='float'/>"));
    lmk_test::log_capture_begin();
    Mtlx_Parse_Result r = mtlx_parse_document_from_file((dir / "main.mtlx").string(), std::pmr::get_default_resource());
    EXPECT_EQ(lmk_test::log_capture_end(), "");
    ASSERT_TRUE(r.ok);
    Doc doc(r);
    EXPECT_EQ(doc->version, "1.39");
    EXPECT_EQ(doc->colorspace, "lin_rec709_scene");
    EXPECT_EQ(doc->namespace_, "");
    EXPECT_EQ(doc->fileprefix, "");
    // A file is listed before the files it includes, so defs comes before more. The second href
    // starts from lib, and "lib/../lib/./more.mtlx" is cleaned to "lib/more.mtlx" before it is
    // recorded.
    ASSERT_EQ(doc->includes.size(), 2u);
    EXPECT_EQ(doc->includes[0], (dir / "lib/defs.mtlx").string());
    EXPECT_EQ(doc->includes[1], (dir / "lib/more.mtlx").string());
    // Reading order: the include's contents come where the include stands.
    ASSERT_EQ(doc->nodes.size(), 2u);
    EXPECT_EQ(doc->nodes[0].name, "more_node");
    EXPECT_EQ(doc->nodes[1].name, "main_node");
    EXPECT_EQ(doc->nodedefs.size(), 1u);
    EXPECT_EQ(doc->nodegraphs.size(), 1u);
}

// A document opened by a bare file name lives in the working directory: its
// relative includes (and theirs) resolve from there.
TEST(Materialx_Reader, BareFileNameResolvesItsIncludes) {
    fs::path dir = fresh_dir("inc_bare");
    write_file(dir / "main.mtlx", doc_with("<include href='lib/defs.mtlx'/><constant name='main_node' type='float'/>"));
    write_file(dir / "lib/defs.mtlx", doc_with("<include href='more.mtlx'/><constant name='defs_node' type='float'/>"));
    write_file(dir / "lib/more.mtlx", doc_with("<constant name='more_node' type='float'/>"));
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    lmk_test::log_capture_begin();
    Mtlx_Parse_Result r = mtlx_parse_document_from_file("main.mtlx", std::pmr::get_default_resource());
    const std::string err = lmk_test::log_capture_end();
    // The working directory belongs to the whole process. It is restored before the first
    // assertion, since an ASSERT that returns early would otherwise leave later tests in this
    // directory.
    fs::current_path(before);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(r.ok);
    Doc doc(r);
    ASSERT_EQ(doc->nodes.size(), 3u);
    EXPECT_EQ(doc->nodes[0].name, "more_node");
    EXPECT_EQ(doc->nodes[1].name, "defs_node");
    EXPECT_EQ(doc->nodes[2].name, "main_node");
    ASSERT_EQ(doc->includes.size(), 2u);
    // The recorded paths stay relative and carry no leading "./", because joining with "." adds
    // nothing.
    EXPECT_EQ(doc->includes[0], "lib/defs.mtlx");
    EXPECT_EQ(doc->includes[1], "lib/more.mtlx");
}

// The file opened first does not count as included, so a cycle may read it one more time before
// the repeat is skipped. That is why self.mtlx gives its node twice.
TEST(Materialx_Reader, IncludeCycles) {
    fs::path dir = fresh_dir("inc_cycle");
    write_file(dir / "self.mtlx", doc_with("<include href='self.mtlx'/><constant name='s' type='float'/>"));
    write_file(dir / "a.mtlx", doc_with("<include href='b.mtlx'/><constant name='a' type='float'/>"));
    write_file(dir / "b.mtlx", doc_with("<include href='a.mtlx'/><constant name='b' type='float'/>"));
    auto names = [](Mtlx_Document* d) {
        std::string s;
        for (const Mtlx_Node& n : d->nodes) s += std::string(n.name);
        return s;
    };
    lmk_test::log_capture_begin();
    {
        Doc doc(mtlx_parse_document_from_file((dir / "self.mtlx").string(), std::pmr::get_default_resource()));
        ASSERT_NE(doc.doc, nullptr);
        EXPECT_EQ(names(doc.doc), "ss");
    }
    {
        Doc doc(mtlx_parse_document_from_file((dir / "a.mtlx").string(), std::pmr::get_default_resource()));
        ASSERT_NE(doc.doc, nullptr);
        // a (root) includes b, which includes a again; that copy's include of b is skipped.
        EXPECT_EQ(names(doc.doc), "aba");
        EXPECT_EQ(doc->includes.size(), 2u);
    }
    // Skipping a repeated include is normal and leaves nothing in the log.
    EXPECT_EQ(lmk_test::log_capture_end(), "");
}

// The chain has 18 files, f0 at depth 0 to f17 at depth 17. Depth 16 is the last one read, so f17
// is refused with an error, yet the document stays valid with the 17 nodes gathered so far.
TEST(Materialx_Reader, IncludeDepthLimit) {
    fs::path dir = fresh_dir("inc_depth");
    for (int i = 0; i < 18; i++) {
        std::string body = "<constant name='n" + std::to_string(i) + "' type='float'/>";
        // Here the include follows the node, so nodes arrive in order of depth and the last one
        // comes from the deepest file read.
        if (i + 1 < 18) body += "<include href='f" + std::to_string(i + 1) + ".mtlx'/>";
        write_file(dir / ("f" + std::to_string(i) + ".mtlx"), doc_with(body));
    }
    lmk_test::log_capture_begin();
    Mtlx_Parse_Result r = mtlx_parse_document_from_file((dir / "f0.mtlx").string(), std::pmr::get_default_resource());
    EXPECT_EQ(lmk_test::log_capture_end(), "[ERROR] [MATERIAL] MaterialX includes nest deeper than 16 files\n");
    ASSERT_TRUE(r.ok);
    Doc doc(r);
    EXPECT_EQ(doc->nodes.size(), 17u);  // depths 0 to 16
    EXPECT_EQ(doc->nodes.back().name, "n16");
}

// A bad include costs only its own contents: the node after all of them is still read and the
// result is ok. An empty or missing href is passed over without a message.
TEST(Materialx_Reader, BadIncludesWarnAndContinue) {
    fs::path dir = fresh_dir("inc_bad");
    write_file(dir / "broken.mtlx", "<materialx><oops></materialx>");
    write_file(dir / "wrongroot.mtlx", "<other/>");
    fs::create_directories(dir / "adir");
    // /dev/zero never reaches an end, so the reader has to refuse it by its file type before
    // reading. The path is absolute and therefore is not joined to the directory of main.mtlx.
    write_file(dir / "main.mtlx", doc_with("<include href='missing.mtlx'/><include href=''/><include/>"
                                           "<include href='adir'/><include href='/dev/zero'/>"
                                           "<include href='broken.mtlx'/><include href='wrongroot.mtlx'/>"
                                           "<constant name='kept' type='float'/>"));
    lmk_test::log_capture_begin();
    Mtlx_Parse_Result r = mtlx_parse_document_from_file((dir / "main.mtlx").string(), std::pmr::get_default_resource());
    std::string err = lmk_test::log_capture_end();
    ASSERT_TRUE(r.ok);
    Doc doc(r);
    // The messages come in the order of the includes. A file that cannot be read is a warning,
    // while one that was read but does not parse or has the wrong root logs the same error as a
    // refused document.
    EXPECT_EQ(err, "[WARN ] [MATERIAL] Failed to include MaterialX file '" + (dir / "missing.mtlx").string() +
                       "': it does not exist\n" + "[WARN ] [MATERIAL] Failed to include MaterialX file '" +
                       (dir / "adir").string() + "': it is a folder\n" +
                       "[WARN ] [MATERIAL] Failed to include MaterialX file '/dev/zero': it is not a regular file (a "
                       "device, pipe or socket)\n" +
                       "[ERROR] [MATERIAL] MaterialX XML parse error at line 1, column 30: an end tag closes another "
                       "element than the one open\n" +
                       "[ERROR] [MATERIAL] Expected root element <materialx>, got <other>\n");
    ASSERT_EQ(doc->nodes.size(), 1u);
    EXPECT_EQ(doc->nodes[0].name, "kept");
    EXPECT_EQ(doc->includes.size(), 2u);  // the two that could be read
}

TEST(Materialx_Reader, AliasedIncludesAreReadOnce) {
    // A directory link to itself lets "l/l/l/.../x.mtlx" name one file in
    // endless spellings; each file is still read once.
    fs::path dir = fresh_dir("inc_alias");
    // The link target "." is relative to the directory of the link, so l, l/l and so on all lead
    // back to dir.
    fs::create_directory_symlink(".", dir / "l");
    write_file(dir / "x.mtlx",
               doc_with("<include href='l/x.mtlx'/><include href='l/l/x.mtlx'/><constant name='x' type='float'/>"));
    write_file(dir / "main.mtlx", doc_with("<include href='x.mtlx'/><include href='l/x.mtlx'/>"));
    Doc doc(mtlx_parse_document_from_file((dir / "main.mtlx").string(), std::pmr::get_default_resource()));
    ASSERT_NE(doc.doc, nullptr);
    // Four includes name x.mtlx, two in main.mtlx and two in x.mtlx itself. One node means that
    // files are matched by what they are and not by how their path is spelled.
    EXPECT_EQ(doc->nodes.size(), 1u);
}

// Joining works on the text of the path; none of these files is created. A ".." removes the part
// before it, so "x/y" with "../z//./a.mtlx" gives "x/z/a.mtlx". A surplus ".." is kept in a
// relative path, giving "../a.mtlx", but dropped at the root, giving "/a.mtlx".
TEST(Materialx_Reader, PathHelpers) {
    EXPECT_EQ(mtlx_path_directory(""), ".");
    EXPECT_EQ(mtlx_path_directory("a.mtlx"), ".");  // a bare name is in the working directory
    EXPECT_EQ(mtlx_path_directory("/a.mtlx"), "/");
    EXPECT_EQ(mtlx_path_directory("x/y/a.mtlx"), "x/y");
    EXPECT_EQ(mtlx_path_join_clean("", "a.mtlx"), "a.mtlx");
    EXPECT_EQ(mtlx_path_join_clean(".", "a.mtlx"), "a.mtlx");
    EXPECT_EQ(mtlx_path_join_clean("/", "a.mtlx"), "/a.mtlx");
    EXPECT_EQ(mtlx_path_join_clean("x/y", "../z//./a.mtlx"), "x/z/a.mtlx");
    EXPECT_EQ(mtlx_path_join_clean("x", "../../a.mtlx"), "../a.mtlx");
    EXPECT_EQ(mtlx_path_join_clean("/x", "../../a.mtlx"), "/a.mtlx");
}

// The preview loader parses on the temporary allocator: the document must
// survive the reader's own scratch use of that allocator.
TEST(Materialx_Reader, DocumentOnTemporaryAllocator) {
    LMK_NEED_CORPUS();
    std::string path = lmk_test::corpus_path("materialx/resources/Materials/Examples/OpenPbr/open_pbr_carpaint.mtlx");
    Mtlx_Parse_Result r = mtlx_parse_document_from_file(path, common::temp_allocator());
    ASSERT_TRUE(r.ok);
    // Scratch taken after the parse must not land on the document.
    void* scratch = common::temp_allocator()->allocate(1 << 20, 16);
    // Writes over one full megabyte. If the allocator had handed out memory that the document
    // still uses, the names and lists checked below would be damaged.
    std::memset(scratch, 0xAB, 1 << 20);
    EXPECT_EQ(r.document->version, "1.39");
    EXPECT_EQ(r.document->owner, common::temp_allocator());
    ASSERT_FALSE(r.document->nodes.empty());
    // Looks at the first and the last node, so both ends of the list are read after the overwrite.
    EXPECT_EQ(r.document->nodes.front().category, "surfacematerial");
    EXPECT_EQ(r.document->nodes.back().category, "open_pbr_surface");
    EXPECT_EQ(r.document->nodes.back().inputs.size(), 6u);
    // The document is destroyed before the allocator gives up all its memory, because destroying
    // it afterwards would touch storage that is no longer its own.
    mtlx_document_destroy(r.document);
    common::temp_free_all();
}

// A search for the library root that memory cuts short (std::bad_alloc
// leaves it) is made again by the next caller, instead of leaving the
// libraries unfound for the rest of the run. In a child of its own: the
// root is searched for once a process. (The sanitizer ends the process on
// an allocation it cannot make instead of throwing: not there.)
TEST(Materialx_Reader, LibraryRootIsSearchedAgainAfterMemoryRanOut) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator does not throw std::bad_alloc";
#endif
#endif
    // This style starts the test program anew for the child instead of only forking, so the child
    // has no library root left over from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from the top. Its process id is different, so it makes and
    // uses a directory of its own.
    const fs::path dir = fresh_dir("libroot_memory");
    fs::create_directories(dir / "install/libraries/stdlib");
    auto child = [&] {
        // An entry far longer than the memory left: it cannot be copied out.
        std::string list(size_t(256) << 20, 'x');
        list += ":" + (dir / "install").string();
        ::setenv("MATERIALX_SEARCH_PATH", list.c_str(), 1);
        list = std::string();
        bool ran_out = false;
        {
            // The limit lives only in this block. It ends before the second search, which needs
            // memory to succeed.
            const lmk_test::Address_Space_Limit limit(16 * 1024);
            try {
                (void)mtlx_library_root();
            } catch (const std::bad_alloc&) {
                ran_out = true;
            }
        }
        ::setenv("MATERIALX_SEARCH_PATH", (dir / "install").string().c_str(), 1);
        // The setting now names only the install directory. A remembered failure from the first
        // call would give some other answer here.
        const std::string root = mtlx_library_root();
        std::fprintf(stderr, "ran out: %d, root: %s\n", int(ran_out), root.c_str());
        // Both conditions count: if memory never ran out, the first search was not cut short and a
        // correct root would prove nothing. The line printed above tells which of the two failed.
        std::exit(ran_out && root == (dir / "install/libraries").string() ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The root is searched for once in a process, so this test needs its first lookup to come after
// the setenv. A root found earlier would hide the setting.
TEST(Materialx_Reader, LibraryRootSetting) {
    fs::path dir = fresh_dir("libroot");
    fs::create_directories(dir / "install/libraries/stdlib");
    ::setenv("MATERIALX_SEARCH_PATH", ("/nonexistent:" + (dir / "install").string()).c_str(), 1);
    // The setting is a list separated by colons. The first entry does not exist and is passed
    // over, and the answer is the libraries folder inside the second, not the entry itself.
    EXPECT_EQ(mtlx_library_root(), (dir / "install/libraries").string());
    // A root set by hand takes the place of the one already found and is returned exactly as
    // given. The test does not put the old root back, so it stays in force for the rest of the
    // process.
    mtlx_set_library_root("/opt/mtlx/libraries");
    EXPECT_EQ(mtlx_library_root(), "/opt/mtlx/libraries");
    ::unsetenv("MATERIALX_SEARCH_PATH");
}
