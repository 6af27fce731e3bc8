// Built-in definitions, definition lookup, input resolution and file-name
// token substitution.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/format.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/resolver.h"
#include "support/corpus.h"

using namespace materialx;

namespace {

// Holds one parsed document for the length of a test and destroys it with the scope, so node and
// graph pointers taken from it must not outlive it. Keep exactly one Doc per document, since the
// destructor destroys whatever pointer it holds. The pointer can be null after a failed parse,
// which is why tests assert on doc.doc before going further.
struct Doc {
    Mtlx_Document* doc = nullptr;
    explicit Doc(std::string_view text) {
        Mtlx_Parse_Result r = mtlx_parse_document_from_string(text, ".", std::pmr::get_default_resource());
        doc = r.document;
    }
    // Takes over the document of a parse that has already run. The comparison with the standard
    // libraries needs this form because it parses from files, not from text.
    explicit Doc(Mtlx_Parse_Result r) : doc(r.document) {}
    ~Doc() { mtlx_document_destroy(doc); }
    Mtlx_Document* operator->() const { return doc; }
};

// Searches only the document's top-level nodes, in order, and returns the first match or null.
// Nodes inside a node graph are not seen here; tests reach those through the graph.
Mtlx_Node* top_node(Mtlx_Document* doc, std::string_view name) {
    for (Mtlx_Node& n : doc->nodes)
        if (n.name == name) return &n;
    return nullptr;
}

// Same search over the node graphs. Several callers use the result unchecked, so the name they
// pass must exist in the test's own document text.
Mtlx_Nodegraph* graph(Mtlx_Document* doc, std::string_view name) {
    for (Mtlx_Nodegraph& g : doc->nodegraphs)
        if (g.name == name) return &g;
    return nullptr;
}

// Flattens a lookup into one string so that a table of cases can state its result. The "doc:"
// prefix tells a definition from the document apart from a built-in row. The order of the tests
// matters: bundled_def is read only once found is true and document_def is null.
std::string def_name(const Mtlx_Definition& d) {
    if (!d.found) return "<none>";
    if (d.document_def) return "doc:" + std::string(d.document_def->name);
    return std::string(d.bundled_def->name);
}

}  // namespace

// ---------------------------------------------------------------------------
// The built-in table

TEST(Materialx_Definitions, TableRowsInOrder) {
    // The order is behaviour, not just layout: a lookup by category alone returns the earliest
    // row. ND_mix_bsdf at index 14 comes before ND_mix_float at 63, so "mix" without a type means
    // the closure, and ND_image_color3 at 23 comes before the float and vector3 images. Moving a
    // row can change what untyped nodes resolve to.
    const char* expected[] = {
        "ND_open_pbr_surface_surfaceshader", "ND_standard_surface_surfaceshader", "ND_UsdPreviewSurface_surfaceshader",
        "ND_gltf_pbr_surfaceshader", "ND_surfacematerial", "ND_dielectric_bsdf", "ND_conductor_bsdf",
        "ND_oren_nayar_diffuse_bsdf", "ND_burley_diffuse_bsdf", "ND_sheen_bsdf", "ND_thin_film_bsdf",
        "ND_generalized_schlick_bsdf", "ND_subsurface_bsdf", "ND_layer_bsdf", "ND_mix_bsdf", "ND_add_bsdf",
        "ND_uniform_edf", "ND_generalized_schlick_edf", "ND_disney_principled", "ND_surface",
        "ND_roughness_anisotropy", "ND_roughness_dual", "ND_artistic_ior", "ND_image_color3", "ND_image_float",
        "ND_image_vector3", "ND_tiledimage_color3", "ND_tiledimage_float", "ND_tiledimage_vector3", "ND_normalmap",
        "ND_texcoord_vector2", "ND_add_float", "ND_add_color3", "ND_add_vector2", "ND_add_vector3", "ND_add_vector4",
        "ND_subtract_float", "ND_subtract_color3", "ND_subtract_vector3", "ND_multiply_float", "ND_multiply_color3",
        "ND_multiply_color3FA", "ND_multiply_vector2", "ND_multiply_vector3", "ND_multiply_vector3FA",
        "ND_multiply_vector4", "ND_divide_float", "ND_divide_color3", "ND_divide_vector3", "ND_power_float",
        "ND_power_color3", "ND_power_color3FA", "ND_ln_float", "ND_ln_vector3", "ND_exp_float", "ND_exp_vector3",
        "ND_asin_float", "ND_absval_float", "ND_absval_vector3", "ND_dotproduct_vector3", "ND_normalize_vector3",
        "ND_normal_vector3", "ND_viewdirection_vector3", "ND_mix_float", "ND_mix_color3", "ND_mix_color3_color3",
        "ND_mix_vector3", "ND_remap_float", "ND_remap_color3", "ND_remap_vector3", "ND_contrast_float",
        "ND_contrast_color3", "ND_contrast_color3FA", "ND_clamp_float", "ND_clamp_color3", "ND_clamp_vector3",
        "ND_invert_float", "ND_invert_color3", "ND_extract_color3", "ND_extract_vector3", "ND_convert_float_vector2",
        "ND_convert_float_color3", "ND_convert_float_vector3", "ND_convert_color3_vector3", "ND_convert_vector3_color3",
        "ND_separate3_color3", "ND_combine2_vector2", "ND_combine3_color3", "ND_combine3_vector3",
        "ND_constant_float", "ND_constant_color3", "ND_constant_vector3",
    };
    // The loop below uses one index for both arrays, so their lengths must match. A row added to
    // the table stops the build until its name is added here at the same position.
    static_assert(sizeof(expected) / sizeof(expected[0]) == BUNDLED_NODEDEF_COUNT);
    for (size_t i = 0; i < BUNDLED_NODEDEF_COUNT; i++) EXPECT_EQ(BUNDLED_NODEDEFS[i].name, expected[i]) << i;

    // Named constants point at their rows.
    EXPECT_EQ(&STATIC_OPEN_PBR_SURFACE_DEF, &BUNDLED_NODEDEFS[0]);
    // Comparing addresses shows that the constant is the table row itself and not a copy.
    // BundledLookups depends on that, since it compares lookup results with the addresses of these
    // constants.
    EXPECT_EQ(&STATIC_SURFACEMATERIAL_DEF, &BUNDLED_NODEDEFS[4]);
    EXPECT_EQ(STATIC_DIFFUSE_BSDF_DEF.name, "ND_oren_nayar_diffuse_bsdf");
    EXPECT_EQ(STATIC_TEXCOORD_DEF.name, "ND_texcoord_vector2");
    EXPECT_EQ(STATIC_MULTIPLY_COLOR3FA_DEF.name, "ND_multiply_color3FA");
    EXPECT_EQ(STATIC_CONSTANT_VECTOR3_DEF.name, "ND_constant_vector3");
    // With 92 rows this is the last index, so the check also ties the end of the table to its
    // constant.
    EXPECT_EQ(&STATIC_CONSTANT_VECTOR3_DEF, &BUNDLED_NODEDEFS[91]);

    // Spot checks of categories, types and ports that do not follow the name.
    EXPECT_EQ(STATIC_LAYER_BSDF_DEF.node, "layer");
    EXPECT_EQ(STATIC_MIX_COLOR3_COLOR3_DEF.node, "mix");
    // The third port separates this row from ND_mix_color3, which shares its category, so the type
    // is checked by position.
    EXPECT_EQ(STATIC_MIX_COLOR3_COLOR3_DEF.inputs[2].type, "color3");
    EXPECT_EQ(STATIC_EXTRACT_COLOR3_DEF.type, "float");
    EXPECT_EQ(STATIC_CONVERT_COLOR3_VECTOR3_DEF.node, "convert");
    EXPECT_EQ(STATIC_CONVERT_COLOR3_VECTOR3_DEF.type, "vector3");
    EXPECT_EQ(STATIC_CONVERT_COLOR3_VECTOR3_DEF.inputs[0].type, "color3");
    // "multioutput" stands in for a single type when a definition has several outputs; the real
    // types are then in outputs. The comparison with the libraries builds the same word for
    // definitions that do not have exactly one output.
    EXPECT_EQ(STATIC_ARTISTIC_IOR_DEF.type, "multioutput");
    EXPECT_EQ(STATIC_ARTISTIC_IOR_DEF.outputs.size(), 2u);
    EXPECT_EQ(STATIC_SEPARATE3_COLOR3_DEF.outputs.size(), 3u);
    // These counts fix the size of the large shader rows. A port added to or removed from one of
    // them has to be matched here.
    EXPECT_EQ(STATIC_OPEN_PBR_SURFACE_DEF.inputs.size(), 41u);
    EXPECT_EQ(STATIC_STANDARD_SURFACE_DEF.inputs.size(), 33u);
    EXPECT_EQ(STATIC_GLTF_PBR_DEF.inputs.size(), 26u);
    EXPECT_EQ(STATIC_IMAGE_VECTOR3_DEF.inputs.size(), 5u);
    // NodeInputs relies on this default: a texcoord input with neither connection nor value ends
    // up as Texcoord with index 0 because of it.
    EXPECT_EQ(STATIC_IMAGE_COLOR3_DEF.inputs[3].defaultgeomprop, "UV0");
    EXPECT_TRUE(STATIC_IMAGE_COLOR3_DEF.inputs[0].uniform);
}

// Every default is a value of its port's type, and single-output rows have one
// output "out" of the row's type.
TEST(Materialx_Definitions, DefaultsParseWithTheirTypes) {
    for (const Mtlx_Static_Nodedef& def : BUNDLED_NODEDEFS) {
        // The checks inside print only the port name, and names such as "in1" occur in many rows,
        // so the trace adds the row to each failure.
        SCOPED_TRACE(std::string(def.name));
        for (const Mtlx_Port_Def& port : def.inputs) {
            // Empty text means that the port has no default, so there is nothing to parse.
            if (port.value.empty()) continue;
            Mtlx_Parsed_Value v = mtlx_parse_value(port.type, port.value);
            EXPECT_TRUE(v.ok) << port.name;
            // Kind String is expected for ports of type "string" and for no others, so a filename
            // default must come back as a different kind. The check is needed beside ok because
            // text that does not fit a numeric type can also surface as a String, as "not a
            // number" does in CompoundInstances.
            bool textual = port.type == "string" || port.type == "filename";
            EXPECT_EQ(v.kind == Mtlx_Value_Kind::String, textual && port.type == "string") << port.name;
        }
        if (def.type != "multioutput") {
            // Fatal on purpose, because the next two lines index the first output.
            ASSERT_EQ(def.outputs.size(), 1u);
            EXPECT_EQ(def.outputs[0].name, "out");
            EXPECT_EQ(def.outputs[0].type, def.type);
        }
    }
}

// The built-in rows against the definitions of the MaterialX standard
// libraries: same categories, output types, ports, defaults (as values),
// geometric defaults and uniform flags, except the differences listed here.
TEST(Materialx_Definitions, RowsAgreeWithStandardLibraries) {
    LMK_NEED_CORPUS();
    const char* files[] = {"stdlib/stdlib_defs.mtlx", "pbrlib/pbrlib_defs.mtlx", "bxdf/open_pbr_surface.mtlx",
                           "bxdf/standard_surface.mtlx", "bxdf/usd_preview_surface.mtlx", "bxdf/gltf_pbr.mtlx",
                           "bxdf/disney_principled.mtlx"};
    // Held by pointer because Doc destroys its document when it goes away. A vector of Doc values
    // would copy them as it grew, and destroying the old copies would take documents that are
    // still in use.
    std::vector<Doc*> docs;
    for (const char* f : files) {
        std::string path = lmk_test::corpus_path("materialx/libraries/") + f;
        docs.push_back(new Doc(mtlx_parse_document_from_file(path, std::pmr::get_default_resource())));
        ASSERT_NE(docs.back()->doc, nullptr) << path;
    }
    std::vector<std::string> differences;
    // Compares defaults as values, so "1, 1, 1" and "1.0, 1.0, 1.0" agree. An empty default
    // matches only another empty one: a port without a default differs from a port whose default
    // is zero.
    auto same_value = [](const Mtlx_Port_Def& a, const Mtlx_Port_Def& b) {
        if (a.value.empty() || b.value.empty()) return a.value.empty() == b.value.empty();
        Mtlx_Parsed_Value va = mtlx_parse_value(a.type, a.value), vb = mtlx_parse_value(b.type, b.value);
        if (va.kind != vb.kind) return false;
        // Text is compared as text through the payload accessor, which needs the kind as well; the
        // float comparison below applies to the remaining kinds.
        if (va.kind == Mtlx_Value_Kind::String || va.kind == Mtlx_Value_Kind::Filename)
            return mtlx_payload_string(va.payload, va.kind) == mtlx_payload_string(vb.payload, vb.kind);
        // Goes over sixteen floats whatever the kind, so a shorter value such as a color3 matches
        // only if the slots it does not use agree too. The tolerance of 1e-6 absorbs rounding
        // between different spellings of a number.
        for (int k = 0; k < 16; k++)
            if (std::fabs(va.payload.f[k] - vb.payload.f[k]) > 1e-6f) return false;
        return true;
    };
    for (const Mtlx_Static_Nodedef& row : BUNDLED_NODEDEFS) {
        // Tries the library documents in the order of files and returns the first hit, or null
        // when none has the name. The pointer leads into one of those documents, so it is good
        // only until they are deleted after the loop.
        auto find = [&](std::string_view name) -> const Mtlx_Nodedef* {
            for (Doc* d : docs) {
                Mtlx_Nodedef_Lookup l = mtlx_document_find_nodedef(d->doc, name);
                if (l.found) return l.def;
            }
            return nullptr;
        };
        std::string n(row.name);
        // The libraries renamed the normal map by its scale type.
        const Mtlx_Nodedef* lib = find(n == "ND_normalmap" ? "ND_normalmap_float" : n);
        // A row without a counterpart leaves one entry and skips the port checks, which would
        // otherwise dereference null. ND_thin_film_bsdf therefore appears just once in the
        // expected list.
        if (lib == nullptr) {
            differences.push_back(n + ": not in the libraries");
            continue;
        }
        // Version 1.0.1 of standard_surface inherits its ports from 1.0.0.
        const Mtlx_Nodedef* base = find(n + "_100");
        // Category and node group are read from the definition itself and never from base; only
        // outputs and ports fall back to the inherited definition.
        if (lib->node != row.node) differences.push_back(n + ": node " + std::string(lib->node));
        if (lib->nodegroup != row.nodegroup) differences.push_back(n + ": nodegroup " + std::string(lib->nodegroup));
        // The inherited outputs are used only when the definition lists none of its own. Without
        // this, a derived definition would count zero outputs and be reported as "multioutput".
        const auto& outputs = lib->outputs.empty() && base != nullptr ? base->outputs : lib->outputs;
        std::string lib_type = outputs.size() == 1 ? std::string(outputs[0].type) : "multioutput";
        if (lib_type != row.type) differences.push_back(n + ": type " + lib_type);
        for (const Mtlx_Port_Def& port : row.inputs) {
            const Mtlx_Port_Def* other = nullptr;
            // The definition's own ports are searched first and base is consulted only if that
            // finds nothing, so a port that the derived definition declares again hides the
            // inherited one.
            for (const Mtlx_Port_Def& p : lib->inputs)
                if (p.name == port.name) other = &p;
            if (other == nullptr && base != nullptr)
                for (const Mtlx_Port_Def& p : base->inputs)
                    if (p.name == port.name) other = &p;
            std::string where = n + "." + std::string(port.name);
            // With no counterpart there is nothing to compare, so the remaining checks for this
            // port are skipped and it leaves a single entry.
            if (other == nullptr) {
                differences.push_back(where + ": not in the library");
                continue;
            }
            // A type mismatch suppresses the default check, since values of different types are
            // not comparable. Each entry records the library's side: "default 0.3" for the sheen
            // roughness is the library's value, not the row's.
            if (other->type != port.type) differences.push_back(where + ": type " + std::string(other->type));
            else if (!same_value(port, *other)) differences.push_back(where + ": default " + std::string(other->value));
            // Runs independently of the type and default checks, so one port can leave several
            // entries, as the normal of ND_UsdPreviewSurface_surfaceshader does. An entry that
            // ends after "geomprop " means that the library port has no geometric default.
            if (other->defaultgeomprop != port.defaultgeomprop)
                differences.push_back(where + ": geomprop " + std::string(other->defaultgeomprop));
            if (other->uniform != port.uniform) differences.push_back(where + ": uniform " + (other->uniform ? "true" : "false"));
        }
    }
    // Safe to do before the comparison because differences holds its own strings; lib, base and
    // other do not outlive the loop.
    for (Doc* d : docs) delete d;
    // The rows carry the ports the lowering reads (library-only ports are not
    // compared). These are the deliberate differences: older defaults the
    // lowering was tuned with, rows kept from earlier library versions, and
    // ports the lowering reads that the libraries dropped.
    const std::vector<std::string> expected = {
        "ND_standard_surface_surfaceshader.thin_walled: uniform false",
        "ND_UsdPreviewSurface_surfaceshader.normal: default 0, 0, 1",
        "ND_UsdPreviewSurface_surfaceshader.normal: geomprop ",
        "ND_gltf_pbr_surfaceshader.attenuation_distance: default ",
        "ND_sheen_bsdf.roughness: default 0.3",
        "ND_sheen_bsdf.mode: default conty_kulla",
        "ND_thin_film_bsdf: not in the libraries",
        "ND_generalized_schlick_bsdf.base: not in the library",
        "ND_mix_bsdf.mix: default 0.0",
        "ND_artistic_ior.reflectivity: default 0.944, 0.776, 0.373",
        "ND_artistic_ior.edge_color: default 0.998, 0.981, 0.751",
        "ND_normalmap: nodegroup math",
        "ND_normalmap.space: not in the library",
        "ND_divide_float.in1: default 0.0",
        "ND_divide_color3.in1: default 0.0, 0.0, 0.0",
        "ND_divide_vector3.in1: default 0.0, 0.0, 0.0",
        "ND_normalize_vector3.in: default 0.0, 0.0, 0.0",
        "ND_normal_vector3.space: default object",
        "ND_viewdirection_vector3: not in the libraries",
        "ND_mix_float.mix: default 0.0",
        "ND_mix_color3.mix: default 0.0",
        "ND_mix_color3_color3.mix: default 0.0, 0.0, 0.0",
        "ND_mix_vector3.mix: default 0.0",
    };
    // Compares the order as well as the contents. Entries follow the table's rows, then the ports
    // of a row, then type or default, geometric default and uniform flag. When a row is brought
    // into line with the libraries, its entry must leave the list, or this fails.
    EXPECT_EQ(differences, expected);
}

TEST(Materialx_Definitions, BundledLookups) {
    EXPECT_EQ(mtlx_defs_find_bundled_by_name("ND_image_float").def, &STATIC_IMAGE_FLOAT_DEF);
    EXPECT_FALSE(mtlx_defs_find_bundled_by_name("ND_nope").found);
    // An empty type accepts the first row of the category, here the color3 image. A type that is
    // given must match exactly: "vector4" below finds nothing and does not fall back to another
    // image row.
    EXPECT_EQ(mtlx_defs_find_bundled("image", "").def, &STATIC_IMAGE_COLOR3_DEF);
    EXPECT_EQ(mtlx_defs_find_bundled("mix", "color3").def, &STATIC_MIX_COLOR3_DEF);
    EXPECT_EQ(mtlx_defs_find_bundled("mix", "").def, &STATIC_MIX_BSDF_DEF);
    EXPECT_FALSE(mtlx_defs_find_bundled("image", "vector4").found);
    // Categories are matched with regard to case.
    EXPECT_FALSE(mtlx_defs_find_bundled("Image", "").found);
    // The answer depends on the category name alone. "translucent_bsdf" counts although the table
    // has no such row, and "mix" and "add" count although both also have float and color rows, so
    // a caller that must tell a closure mix from a color mix has to look at the type too.
    for (const char* c : {"oren_nayar_diffuse_bsdf", "translucent_bsdf", "layer", "mix", "add", "surface",
                          "uniform_edf", "generalized_schlick_edf", "thin_film_bsdf"})
        EXPECT_TRUE(mtlx_defs_is_bsdf_closure(c)) << c;
    for (const char* c : {"standard_surface", "image", "Layer", "", "surfacematerial"})
        EXPECT_FALSE(mtlx_defs_is_bsdf_closure(c)) << c;
}

TEST(Materialx_Resolve, NodeDefinitions) {
    // Each node exercises one step of the lookup: a nodedef name found in the document or the
    // table, a document definition matched by category, type and input types, then the built-in
    // rows. An unknown nodedef name is not an error; "unknown_def" goes on to its category and
    // type and gets the float image.
    Doc doc(R"(<materialx>
      <multiply name="fa" type="color3"><input name="in1" type="color3" value="1,1,1"/><input name="in2" type="float" value="2"/></multiply>
      <multiply name="cc" type="color3"><input name="in1" type="color3" value="1,1,1"/><input name="in2" type="color3" value="2,2,2"/></multiply>
      <multiply name="untyped"><input name="in1" type="color3" value="1,1,1"/><input name="in2" type="color3" value="2,2,2"/></multiply>
      <multiply name="vfa" type="vector3"><input name="in1" type="vector3" value="1,1,1"/><input name="in2" type="float" value="2"/></multiply>
      <image name="unknown_def" type="float" nodedef="ND_missing"/>
      <thing name="builtin_def" nodedef="ND_normalmap"/>
      <mix name="mixc" type="color3"><input name="fg" type="color3"/><input name="mix" type="color3"/></mix>
      <convert_float name="named_fallback" type="vector2"/>
      <extract name="category_fallback" type="color3"/>
      <nothing_known name="none" type="float"/>
      <nodedef name="ND_doc_multiply" node="multiply" type="vector2"><input name="in1" type="vector2"/><input name="in2" type="vector2"/></nodedef>
      <multiply name="doc_first" type="vector2"><input name="in1" type="vector2"/><input name="in2" type="vector2"/></multiply>
      <multiply name="doc_hint_miss" type="vector2"><input name="in1" type="vector2"/><input name="in2" type="float"/></multiply>
      <thing name="doc_by_name" nodedef="ND_doc_multiply"/>
    </materialx>)");
    ASSERT_NE(doc.doc, nullptr);
    struct Case {
        const char* node;
        const char* def;
    };
    // In "fa" and "cc" only the type of in2 differs, and that picks the FA row. "named_fallback"
    // has a category no row uses, but "ND_" + "convert_float" + "_" + "vector2" is a row name.
    // "category_fallback" gets a row whose output is float although the node says color3.
    // "doc_hint_miss" has a float in2 where the document definition wants vector2, so the built-in
    // row answers.
    const Case cases[] = {
        {"fa", "ND_multiply_color3FA"},
        {"cc", "ND_multiply_color3"},
        {"untyped", "ND_multiply_float"},
        {"vfa", "ND_multiply_vector3FA"},
        {"unknown_def", "ND_image_float"},
        {"builtin_def", "ND_normalmap"},
        {"mixc", "ND_mix_color3"},  // the hint compares the row's second port ("bg")
        {"named_fallback", "ND_convert_float_vector2"},
        {"category_fallback", "ND_extract_color3"},
        {"none", "<none>"},
        {"doc_first", "doc:ND_doc_multiply"},
        {"doc_hint_miss", "ND_multiply_vector2"},
        {"doc_by_name", "doc:ND_doc_multiply"},
    };
    for (const Case& c : cases) {
        Mtlx_Node* n = top_node(doc.doc, c.node);
        ASSERT_NE(n, nullptr) << c.node;
        EXPECT_EQ(def_name(mtlx_resolve_node_definition(doc.doc, n)), c.def) << c.node;
    }
    // The markup gives this node no type, yet it reads "float" by now. That is why it resolved to
    // ND_multiply_float in spite of its color3 inputs, and why the cases below build nodes by hand
    // to get an empty type.
    EXPECT_EQ(top_node(doc.doc, "untyped")->type, "float");

    // Nodes without a type: the category implies it.
    struct Untyped {
        const char* category;
        const char* def;
    };
    const Untyped untyped[] = {
        {"surfacematerial", "ND_surfacematerial"},
        {"texcoord", "ND_texcoord_vector2"},
        {"normalmap", "ND_normalmap"},
        {"standard_surface", "ND_standard_surface_surfaceshader"},
        {"layer", "ND_layer_bsdf"},
        {"mix", "ND_mix_bsdf"},
        {"constant", "ND_constant_float"},
    };
    // The nodes have neither type nor inputs and the document is null, so only the category and
    // the built-in table can decide. "mix" gives the closure row and "constant" the float row,
    // each the first of its category.
    for (const Untyped& u : untyped) {
        Mtlx_Node n(std::pmr::get_default_resource());
        n.category = u.category;
        EXPECT_EQ(def_name(mtlx_resolve_node_definition(nullptr, &n)), u.def) << u.category;
    }
    {
        // Without a type, the first input's type stands in.
        Mtlx_Node n(std::pmr::get_default_resource());
        n.category = "constant";
        Mtlx_Input in;
        in.name = "value";
        in.type = "vector3";
        n.inputs.push_back(in);
        EXPECT_EQ(def_name(mtlx_resolve_node_definition(nullptr, &n)), "ND_constant_vector3");
    }
    // A null node is reported as not found, just as an unknown one is.
    EXPECT_FALSE(mtlx_resolve_node_definition(doc.doc, nullptr).found);

    // When both definitions are passed, the document's port wins: in2 is vector2 there and color3
    // in the built-in row. The built-in row answers in the next call, where the document
    // definition is null.
    Mtlx_Port_Lookup port = mtlx_nodedef_get_port_def(&doc->nodedefs[0], &STATIC_MULTIPLY_COLOR3_DEF, "in2");
    EXPECT_EQ(port.port.type, "vector2");
    ASSERT_TRUE(port.found);
    EXPECT_EQ(port.port.value, "");  // the document definition's port, without a default
    port = mtlx_nodedef_get_port_def(nullptr, &STATIC_MULTIPLY_COLOR3_DEF, "in2");
    EXPECT_EQ(port.port.value, "1, 1, 1");
    // Only input ports are searched, so the name of an output is not found.
    EXPECT_FALSE(mtlx_nodedef_get_port_def(nullptr, &STATIC_MULTIPLY_COLOR3_DEF, "out").found);
    EXPECT_FALSE(mtlx_nodedef_get_port_def(nullptr, nullptr, "in1").found);
}

TEST(Materialx_Resolve, InterfaceChains) {
    // The limit counts the inputs visited, including the one the search starts from. With a limit
    // of 8, a1 reaches a8 on the eighth visit, b2 reaches b9 on the eighth, and b1 would need a
    // ninth and fails.
    std::string inputs;
    // Chain a1 -> a2 -> ... -> a8 (terminal): eight links.
    for (int i = 1; i <= 8; i++)
        inputs += common::format("<input name='a%d' type='float' %s/>", i,
                                 i < 8 ? common::format("interfacename='a%d'", i + 1) : std::string("value='8'"));
    // Chain b1 -> ... -> b9 (terminal): nine links.
    for (int i = 1; i <= 9; i++)
        inputs += common::format("<input name='b%d' type='float' %s/>", i,
                                 i < 9 ? common::format("interfacename='b%d'", i + 1) : std::string("value='9'"));
    // Neither loop has an input without an interface name, so the search has no natural end here;
    // the visit limit is what stops it, and the result is "not found".
    inputs += "<input name='loop1' type='float' interfacename='loop2'/><input name='loop2' type='float' interfacename='loop1'/>";
    inputs += "<input name='self' type='float' interfacename='self'/>";
    Doc doc("<materialx><nodegraph name='g'>" + inputs + "</nodegraph></materialx>");
    ASSERT_NE(doc.doc, nullptr);
    Mtlx_Nodegraph* g = graph(doc.doc, "g");
    Mtlx_Interface_Lookup r = mtlx_resolve_interface_input(g, "a1", 8);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.input->name, "a8");
    EXPECT_EQ(r.graph, g);
    EXPECT_TRUE(mtlx_resolve_interface_input(g, "b2", 8).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "b1", 8).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "loop1", 8).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "self", 8).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "missing", 8).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "", 8).found);
    // a8 needs no further step, yet a limit of 0 does not allow even the visit to the starting
    // input.
    EXPECT_FALSE(mtlx_resolve_interface_input(g, "a8", 0).found);
    EXPECT_FALSE(mtlx_resolve_interface_input(nullptr, "a1", 8).found);
}

// The resolution table: where an input's connection or value comes from.
TEST(Materialx_Resolve, NodeInputs) {
    // Each input of "n" and "t" carries one case. They borrow the port names of an image so that
    // the same calls can be made with or without the image definition behind them. Some nodes are
    // fetched by position below, so new nodes belong after the present ones.
    Doc doc(R"(<materialx>
      <constant name="top" type="float"><input name="value" type="float" value="3"/></constant>
      <nodegraph name="NG_out">
        <constant name="inner" type="color3"/>
        <output name="first" type="color3" nodename="inner"/>
        <output name="second" type="color3" nodename="inner" output="outx"/>
        <output name="dangling" type="color3" nodename="gone"/>
        <output name="via_interface" type="color3"/>
      </nodegraph>
      <nodegraph name="g">
        <input name="iv" type="float" value="0.25" colorspace="srgb_texture"/>
        <input name="iempty" type="vector2" defaultgeomprop="UV1"/>
        <input name="iconn" type="float" nodename="top"/>
        <input name="ichain" type="float" interfacename="iconn"/>
        <constant name="sibling" type="float"/>
        <image name="n" type="color3">
          <input name="file" type="filename" nodename="sibling" value="x.png"/>
          <input name="default" type="color3" interfacename="iv"/>
          <input name="texcoord" type="vector2" interfacename="iempty"/>
          <input name="layer" type="string" interfacename="nowhere" value="own"/>
          <input name="uaddressmode" interfacename="nowhere"/>
          <input name="vaddressmode" type="string" interfacename="iconn"/>
          <input name="filtertype" type="string" interfacename="ichain"/>
        </image>
      </nodegraph>
      <image name="t" type="color3">
        <input name="file" type="filename" nodegraph="NG_out"/>
        <input name="layer" type="string" nodegraph="NG_out" output="second"/>
        <input name="default" type="color3" nodegraph="NG_out" output="dangling" value="0.5, 0.5, 0.5"/>
        <input name="texcoord" type="vector2" nodegraph="NG_out" output="via_interface"/>
        <input name="uaddressmode" type="string" nodegraph="NG_missing"/>
        <input name="vaddressmode" type="string" nodename="top" output="other" unit="meter" colorspace="raw"/>
        <input name="filtertype" type="string" interfacename="x" nodename="top"/>
      </image>
    </materialx>)");
    ASSERT_NE(doc.doc, nullptr);
    Mtlx_Nodegraph* g = graph(doc.doc, "g");
    Mtlx_Nodegraph* ng_out = graph(doc.doc, "NG_out");
    // By position: "sibling" is node 0 of the graph and "n" is node 1.
    Mtlx_Node* n = &g->nodes[1];
    Mtlx_Node* t = top_node(doc.doc, "t");
    Mtlx_Node* top = top_node(doc.doc, "top");
    // One result serves the whole test. A value, connection or geometric default left from an
    // earlier call would upset later checks, so the test also relies on each call replacing the
    // previous state.
    Mtlx_Resolved_Input r;

    // Connected inside the graph, with a value that is ignored.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, "file", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_TRUE(r.is_connected);
    EXPECT_EQ(r.upstream_node, &g->nodes[0]);
    // The input names no output, and "out" is filled in.
    EXPECT_EQ(r.upstream_output, "out");
    EXPECT_EQ(r.upstream_nodegraph, g);
    EXPECT_FALSE(r.has_value);
    EXPECT_EQ(r.geomprop, Mtlx_Geomprop_Kind::None);

    // Interface value, with the interface's colour space.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, "default", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_FALSE(r.is_connected);
    EXPECT_TRUE(r.has_value);
    // The kind describes the value that was found, a float from the interface, while type stays
    // the color3 of the node's own input. Code that reads the payload must go by value_kind and
    // not by type.
    EXPECT_EQ(r.value_kind, Mtlx_Value_Kind::Float);
    EXPECT_EQ(r.payload.f[0], 0.25f);
    EXPECT_EQ(r.type, "color3");
    EXPECT_EQ(r.colorspace, "srgb_texture");

    // An interface input with no value hands down its geometric default; then
    // the definition default is looked up (none for texcoord).
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, "texcoord", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_FALSE(r.has_value);
    // The interface's UV1 takes precedence over the UV0 of the image definition, so the index is 1
    // and not 0.
    EXPECT_EQ(r.defaultgeomprop, "UV1");
    EXPECT_EQ(r.geomprop, Mtlx_Geomprop_Kind::Texcoord);
    EXPECT_EQ(r.geomprop_index, 1u);

    // No interface of that name: the input's own value.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, "layer", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_EQ(r.value_kind, Mtlx_Value_Kind::String);
    EXPECT_EQ(mtlx_payload_string(r.payload, r.value_kind), "own");

    // No interface and no own value: the definition default, with its type.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, "uaddressmode", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_EQ(r.type, "string");
    EXPECT_EQ(mtlx_payload_string(r.payload, r.value_kind), "periodic");
    // ...and without a definition nothing resolves.
    EXPECT_FALSE(mtlx_resolve_node_input(doc.doc, g, n, "uaddressmode", nullptr, nullptr, &r));
    // The result carries the requested name even when the call returns false.
    EXPECT_EQ(r.name, "uaddressmode");

    // An interface input that is itself connected, directly and through a chain.
    for (const char* name : {"vaddressmode", "filtertype"}) {
        // No definition is passed, so only the connection can answer. "filtertype" goes through
        // ichain and iconn to the top-level node. The connection of an interface input leads
        // outside the graph, hence the null upstream graph, whereas a node's own connection above
        // stayed inside it.
        ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, n, name, nullptr, nullptr, &r)) << name;
        EXPECT_TRUE(r.is_connected) << name;
        EXPECT_EQ(r.upstream_node, top) << name;
        EXPECT_EQ(r.upstream_nodegraph, nullptr) << name;
    }

    // An input missing on the node: only the definition answers.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "file", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_TRUE(r.is_connected);
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, top, "value", &STATIC_CONSTANT_FLOAT_DEF, nullptr, &r));
    EXPECT_EQ(r.payload.f[0], 3.0f);
    Mtlx_Node* inner = &ng_out->nodes[0];
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, ng_out, inner, "value", &STATIC_CONSTANT_COLOR3_DEF, nullptr, &r));
    // "inner" lists no inputs at all, so both the type and the value come from the definition row.
    EXPECT_EQ(r.type, "color3");
    EXPECT_EQ(r.value_kind, Mtlx_Value_Kind::Color3);
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "texcoord", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    EXPECT_FALSE(r.is_connected);  // the graph output names no node
    EXPECT_EQ(r.geomprop, Mtlx_Geomprop_Kind::Texcoord);
    // With no interface in between, the definition's own UV0 is used, hence index 0 where the case
    // in the graph gave 1.
    EXPECT_EQ(r.geomprop_index, 0u);

    // Connections into a node graph: first output, a named output, a dangling one.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "file", nullptr, nullptr, &r));
    EXPECT_EQ(r.upstream_node, inner);
    EXPECT_EQ(r.upstream_output, "out");
    // The upstream graph is the one entered, not the caller's scope (null here). A caller that
    // goes on to resolve the inputs of "inner" has to pass it as the graph.
    EXPECT_EQ(r.upstream_nodegraph, ng_out);
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "layer", nullptr, nullptr, &r));
    // The input asks for the graph output "second", but the result holds the name that "second"
    // itself gives for the output of "inner". Graph output names do not reach the caller.
    EXPECT_EQ(r.upstream_output, "outx");
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "default", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    // The graph output names a node that does not exist, which counts as no connection; the
    // input's own 0.5 is used before the definition is asked.
    EXPECT_FALSE(r.is_connected);
    EXPECT_EQ(r.payload.f[0], 0.5f);
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "uaddressmode", &STATIC_IMAGE_COLOR3_DEF, nullptr, &r));
    // A node graph that does not exist is treated the same way. This input has no value of its
    // own, so the definition's default fills in.
    EXPECT_FALSE(r.is_connected);
    EXPECT_EQ(mtlx_payload_string(r.payload, r.value_kind), "periodic");

    // A top-level connection keeps the named output, unit and colour space.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "vaddressmode", nullptr, nullptr, &r));
    EXPECT_EQ(r.upstream_node, top);
    // The output name is passed on as written: "top" is a constant that declares no output called
    // "other", and the call still succeeds.
    EXPECT_EQ(r.upstream_output, "other");
    EXPECT_EQ(r.unit, "meter");
    EXPECT_EQ(r.colorspace, "raw");
    // A top-level input with an interface name follows its other attributes.
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, nullptr, t, "filtertype", nullptr, nullptr, &r));
    EXPECT_EQ(r.upstream_node, top);

    // Both lookups accept a null owner and report "not found", so callers can chain them without a
    // check.
    EXPECT_FALSE(mtlx_node_find_input(nullptr, "x").found);
    EXPECT_FALSE(mtlx_nodegraph_find_node(nullptr, "x").found);
}

// Inside the implementation graph of a compound node (the instance), the
// instance's inputs come first, then the graph interface, then the
// definition the graph implements.
TEST(Materialx_Resolve, CompoundInstances) {
    // "amount" is given three times with different numbers, 0.5 on the instance, 0.1 on the graph
    // and 0.75 on the definition, so the value that comes back shows which level answered. The
    // other interface names are each left out at one or more levels to force the search onwards.
    Doc doc(R"(<materialx>
      <nodedef name="ND_mycomp" node="mycomp" type="float">
        <input name="amount" type="float" value="0.75"/>
        <input name="scale" type="float" value="not a number"/>
        <input name="bias" type="float"/>
      </nodedef>
      <constant name="src" type="float"/>
      <mycomp name="inst" type="float">
        <input name="amount" type="float" value="0.5" colorspace="acescg"/>
        <input name="wired" type="float" nodename="src" output="out"/>
        <input name="novalue" type="float"/>
      </mycomp>
      <mycomp name="bare" type="float"/>
      <nodegraph name="NG_mycomp" nodedef="ND_mycomp">
        <input name="amount" type="float" value="0.1"/>
        <input name="bias" type="float" value="0.2"/>
        <constant name="c" type="float">
          <input name="value" type="float" interfacename="amount"/>
        </constant>
        <constant name="w" type="float"><input name="value" type="float" interfacename="wired"/></constant>
        <constant name="d" type="float"><input name="value" interfacename="scale" value="4"/></constant>
        <constant name="b" type="float"><input name="value" interfacename="bias"/></constant>
        <constant name="nv" type="float"><input name="value" interfacename="novalue"/></constant>
      </nodegraph>
      <nodegraph name="NG_plain">
        <constant name="p" type="float"><input name="value" interfacename="amount"/></constant>
      </nodegraph>
    </materialx>)");
    ASSERT_NE(doc.doc, nullptr);
    Mtlx_Nodegraph* g = graph(doc.doc, "NG_mycomp");
    Mtlx_Node* inst = top_node(doc.doc, "inst");
    Mtlx_Node* bare = top_node(doc.doc, "bare");
    auto node = [&](const char* name) { return mtlx_nodegraph_find_node(g, name).node; };
    Mtlx_Resolved_Input r;

    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, node("c"), "value", nullptr, inst, &r));
    EXPECT_EQ(r.payload.f[0], 0.5f);
    // The colour space comes from the same instance input as the value, so the two stay a matching
    // pair.
    EXPECT_EQ(r.colorspace, "acescg");
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, node("c"), "value", nullptr, bare, &r));
    EXPECT_EQ(r.payload.f[0], 0.1f);  // the graph interface
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, node("w"), "value", nullptr, inst, &r));
    // The graph declares no interface input called "wired"; finding it on the instance is enough.
    // The source is looked up where the instance stands, at the top level, so the upstream graph
    // is null although the node being resolved is inside NG_mycomp.
    EXPECT_TRUE(r.is_connected);
    EXPECT_EQ(r.upstream_node, top_node(doc.doc, "src"));
    EXPECT_EQ(r.upstream_nodegraph, nullptr);
    // The definition's default comes before the input's own value; text that
    // is not a number is still a value (of kind String).
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, node("d"), "value", nullptr, inst, &r));
    // Code that expects a number has to check value_kind before it reads floats. The input's own 4
    // is not used even though the definition's text is unusable as a number.
    EXPECT_EQ(r.value_kind, Mtlx_Value_Kind::String);
    EXPECT_EQ(mtlx_payload_string(r.payload, r.value_kind), "not a number");
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, g, node("b"), "value", nullptr, inst, &r));
    // Neither the instance nor the definition has a value for "bias", so the 0.2 of the graph
    // interface is the only one available.
    EXPECT_EQ(r.payload.f[0], 0.2f);
    // The instance has the input but no value: the graph has no such
    // interface, and the definition has no such port.
    EXPECT_FALSE(mtlx_resolve_node_input(doc.doc, g, node("nv"), "value", nullptr, inst, &r));

    // A graph without a definition name takes the definition from the
    // instance's category ("ND_" + category).
    Mtlx_Nodegraph* plain = graph(doc.doc, "NG_plain");
    ASSERT_TRUE(mtlx_resolve_node_input(doc.doc, plain, &plain->nodes[0], "value", nullptr, bare, &r));
    // "bare" has category "mycomp", which leads to ND_mycomp and its 0.75; neither the instance
    // nor this graph offers "amount".
    EXPECT_EQ(r.payload.f[0], 0.75f);
    EXPECT_EQ(r.type, "float");
    // Without an instance there is no category to build a definition name from, so nothing
    // resolves.
    EXPECT_FALSE(mtlx_resolve_node_input(doc.doc, plain, &plain->nodes[0], "value", nullptr, nullptr, &r));
}

TEST(Materialx_Resolve, GeometricProperties) {
    struct Case {
        const char* text;
        Mtlx_Geomprop_Kind kind;
        uint64_t index;
    };
    // After "UV" a missing or non-numeric suffix gives index 0, so "UVx" and "UV0" are the same.
    // For the other kinds the index stays 0. World and object forms share one kind, so code that
    // needs the space must keep the original text. A bare "N" and the lower-case "uv0" are not
    // recognised.
    const Case cases[] = {
        {"UV0", Mtlx_Geomprop_Kind::Texcoord, 0}, {"UV", Mtlx_Geomprop_Kind::Texcoord, 0},
        {"UV1", Mtlx_Geomprop_Kind::Texcoord, 1}, {"UV3", Mtlx_Geomprop_Kind::Texcoord, 3},
        {"UVx", Mtlx_Geomprop_Kind::Texcoord, 0}, {"Nworld", Mtlx_Geomprop_Kind::Normal, 0},
        {"Nobject", Mtlx_Geomprop_Kind::Normal, 0}, {"Tworld", Mtlx_Geomprop_Kind::Tangent, 0},
        {"Bobject", Mtlx_Geomprop_Kind::Bitangent, 0}, {"Pobject", Mtlx_Geomprop_Kind::Position, 0},
        {"Pworld", Mtlx_Geomprop_Kind::Position, 0}, {"N", Mtlx_Geomprop_Kind::None, 0},
        {"uv0", Mtlx_Geomprop_Kind::None, 0}, {"", Mtlx_Geomprop_Kind::None, 0},
    };
    for (const Case& c : cases) {
        Mtlx_Geomprop g = mtlx_classify_geomprop(c.text);
        EXPECT_EQ(g.kind, c.kind) << c.text;
        EXPECT_EQ(g.index, c.index) << c.text;
    }
}

TEST(Materialx_Tokens, SubstituteFileNames) {
    // The token with an empty name must be ignored: if it matched, "a<>b" would become "azzzb". An
    // empty value is different, because that token still matches and its marker is removed, which
    // turns "a<empty>b[empty]c" into "abc".
    std::vector<Mtlx_Token> tokens = {{"res", "string", "2k"}, {"", "string", "zzz"}, {"empty", "string", ""}};
    struct Case {
        const char* path;
        int udim;
        const char* expected;
    };
    // UDIM numbers are padded to four digits, so 7 gives "0007". For UVTILE, 1023 - 1001 = 22
    // gives u = 22 % 10 + 1 = 3 and v = 22 / 10 + 1 = 3; 1011 gives 10, hence u1_v2. A number
    // below 1001, such as 999, falls back to u1_v1. The built-in markers depend on case, and named
    // tokens work in the forms <res>, [res] and %res, the last without a closing mark.
    const Case cases[] = {
        {"", 1001, ""},
        {"tex.<UDIM>.png", 1001, "tex.1001.png"},
        {"tex.%UDIM.<UDIM>.png", 7, "tex.0007.0007.png"},
        {"tex.<UVTILE>.png", 1023, "tex.u3_v3.png"},
        {"tex.%UVTILE.png", 1011, "tex.u1_v2.png"},
        {"tex.<UVTILE>.png", 1002, "tex.u2_v1.png"},
        {"tex.<UVTILE>.png", 999, "tex.u1_v1.png"},
        {"tex.<udim>.<uvtile>.png", 1001, "tex.<udim>.<uvtile>.png"},
        {"a_[res]_%res_<res>.png", 1001, "a_2k_2k_2k.png"},
        {"a<empty>b[empty]c", 1001, "abc"},
        {"a<>b", 1001, "a<>b"},
    };
    for (const Case& c : cases) {
        std::pmr::string out = mtlx_substitute_tokens(c.path, tokens, c.udim, std::pmr::get_default_resource());
        EXPECT_EQ(out, c.expected) << c.path << " " << c.udim;
    }
}

TEST(Materialx_Tokens, ScopeTokensMerge) {
    Doc doc(R"(<materialx><nodegraph name="g">
        <token name="a" type="string" value="ga"/><token name="b" type="filename" value="gb"/>
        <image name="i" type="color3"><token name="b" type="string" value="nb"/><token name="c" value="nc"/></image>
      </nodegraph></materialx>)");
    ASSERT_NE(doc.doc, nullptr);
    Mtlx_Nodegraph* g = graph(doc.doc, "g");
    std::pmr::vector<Mtlx_Token> t = mtlx_collect_scope_tokens(g, &g->nodes[0], std::pmr::get_default_resource());
    // Fatal, since the checks below index all three entries. The graph's tokens come first in
    // their order, and a token found only on the node is appended, so "c" is third.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].value, "ga");
    EXPECT_EQ(t[1].name, "b");
    EXPECT_EQ(t[1].value, "nb");
    // The node's "b" replaces only the value, in the slot the graph's token already had. The type
    // stays "filename" although the node's token says "string".
    EXPECT_EQ(t[1].type, "filename");
    EXPECT_EQ(t[2].name, "c");
    // A null graph contributes nothing, which leaves the node's own "b" and "c".
    t = mtlx_collect_scope_tokens(nullptr, &g->nodes[0], std::pmr::get_default_resource());
    EXPECT_EQ(t.size(), 2u);
}
