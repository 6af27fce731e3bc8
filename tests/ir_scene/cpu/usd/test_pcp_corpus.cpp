// Composition arcs on the public sample assets. Every expectation below was
// written by hand from the README beside the case and the strength order of
// arcs (local, inherits, variants, references, payloads, specializes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arc_test_fixture.h"
#include "support/corpus.h"

namespace {

using Strings = std::vector<std::string>;
using Corpus_Arcs = usd_test::Arc_Fixture;

// Sites and nodes are compared separately because they answer different questions: which arcs were
// followed and in what order, and which layers hold specs there. The strongest "radius" then
// follows from the node order, and shows which opinion a viewer of the stage would get.
TEST_F(Corpus_Arcs, CompositionPuzzles) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        const char* prim;
        // Written as root layer of the site's layer stack, path and arc. A site is listed even if
        // no layer has a spec there, as for the local site of puzzle_2.usda, whose specs all sit
        // in sublayers.
        Strings sites;
        // Written as layer and path, one entry per layer with a spec. One site can give several:
        // the local site in puzzle 2 yields ball_variants.usda and ball_defaults.usda, both ahead
        // of the variant.
        Strings nodes;
        const char* radius;  // strongest spec of "radius"
    } cases[] = {
        // A local opinion beats the variant authored beside it.
        {"docs/CompositionPuzzles/VariantSetAndLocal1/puzzle_1.usda",
         "/World/Sphere",
         {"puzzle_1.usda /World/Sphere local", "puzzle_1.usda /World/Sphere{size=small} variant"},
         {"puzzle_1.usda /World/Sphere", "puzzle_1.usda /World/Sphere{size=small}"},
         "puzzle_1.usda /World/Sphere.radius"},
        // Splitting the layer stack does not change that: local opinions of
        // every sublayer come before the variant.
        {"docs/CompositionPuzzles/VariantSetAndLocal2/puzzle_2.usda",
         "/World/Sphere",
         {"puzzle_2.usda /World/Sphere local", "puzzle_2.usda /World/Sphere{size=small} variant"},
         {"ball_variants.usda /World/Sphere", "ball_defaults.usda /World/Sphere",
          "ball_variants.usda /World/Sphere{size=small}"},
         "ball_defaults.usda /World/Sphere.radius"},
        // The default moved behind a reference: the variant wins.
        {"docs/CompositionPuzzles/VariantSetAndLocal3/puzzle_3.usda",
         "/World/Sphere",
         {"puzzle_3.usda /World/Sphere local", "puzzle_3.usda /World/Sphere{size=small} variant",
          "ball_defaults.usda /Ball reference"},
         {"puzzle_3.usda /World/Sphere", "puzzle_3.usda /World/Sphere{size=small}", "ball_defaults.usda /Ball"},
         "puzzle_3.usda /World/Sphere{size=small}.radius"},
        // Reference and payload in one layer stack: the reference wins.
        {"docs/CompositionPuzzles/PayloadAndReference/problem/shot.usda",
         "/World/Character",
         {"shot.usda /World/Character local", "model.usda /Ball reference", "animCache.usda /Ball payload"},
         {"animation.usda /World/Character", "layout.usda /World/Character", "model.usda /Ball",
          "animCache.usda /Ball"},
         "model.usda /Ball.radius"},
        // Each in a layer stack of its own, referenced in order: the payload
        // under the stronger reference wins.
        {"docs/CompositionPuzzles/PayloadAndReference/solution/shot.usda",
         "/World/Character",
         {"shot.usda /World/Character local", "animation.usda /World/Character reference",
          "animCache.usda /Ball payload", "layout.usda /World/Character reference", "model.usda /Ball reference"},
         {"animation.usda /World/Character", "animCache.usda /Ball", "layout.usda /World/Character",
          "model.usda /Ball"},
         "animCache.usda /Ball.radius"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(open_corpus(c.file));
        EXPECT_EQ(sites(c.prim), c.sites);
        EXPECT_EQ(nodes(c.prim), c.nodes);
        // This need not be the first node, only the first that authors the property. In puzzle 2
        // ball_variants.usda is the strongest node, yet the radius comes from ball_defaults.usda,
        // the next one.
        EXPECT_EQ(strongest_spec(std::string(c.prim) + ".radius"), c.radius);
        EXPECT_EQ(error_lines(), Strings{});
        // The fixture has a single stage, so it is released before the next case opens another
        // file into it.
        usd::usd_stage_destroy(&stage);
    }
}

// Both arcs bring in opinions from elsewhere in the same layer stack, but at opposite ends of the
// strength order. The second half shows how they behave when the prims that hold them are
// referenced.
TEST_F(Corpus_Arcs, ClassInheritAndSpecialize) {
    LMK_NEED_CORPUS();
    const std::string dir = "test_assets/foundation/stage_composition/";
    ASSERT_TRUE(open_corpus(dir + "class_inherit.usda"));
    // The class is a sibling of /World and not a child, so the inherited site keeps its own root
    // path beside the local one.
    EXPECT_EQ(sites("/World/cubeWithoutSetColor"), (Strings{"class_inherit.usda /World/cubeWithoutSetColor local",
                                                            "class_inherit.usda /_myClass inherit"}));
    // Without a local color the class supplies it; the cube with its own color below keeps the
    // local opinion, since local is stronger than inherit.
    EXPECT_EQ(strongest_spec("/World/cubeWithoutSetColor.primvars:displayColor"),
              "class_inherit.usda /_myClass.primvars:displayColor");
    EXPECT_EQ(strongest_spec("/World/cubeWithSetColor.primvars:displayColor"),
              "class_inherit.usda /World/cubeWithSetColor.primvars:displayColor");
    // A class counts as defined, and the abstract flag is what sets it apart from an ordinary
    // prim.
    EXPECT_TRUE(prim("/_myClass")->defined);
    EXPECT_TRUE(prim("/_myClass")->abstract);
    usd::usd_stage_destroy(&stage);

    ASSERT_TRUE(open_corpus(dir + "inherit_and_specialize.usda"));
    // The trailing space makes this a ready prefix for the "file path" lines below.
    const std::string f = "inherit_and_specialize.usda ";
    // In place, the inherited source is as strong as the prim's own arcs,
    // the specialized one weaker than all of them.
    EXPECT_EQ(sites("/World/cubeScene/inherits"),
              (Strings{f + "/World/cubeScene/inherits local", f + "/World/cubeScene/source inherit"}));
    // With nothing but local and specialize present, the order looks just like the inherit case
    // above. The difference in strength shows only once a reference joins in, as in the copy
    // below.
    EXPECT_EQ(sites("/World/cubeScene/specializes"),
              (Strings{f + "/World/cubeScene/specializes local", f + "/World/cubeScene/source specialize +1"}));
    // In the referenced copy the arcs also imply the copy's own "source"
    // (green there). The implied inherit answers at the referencing prim and
    // is stronger than the internal reference that brought it: the inherits
    // copy turns green. The implied specialize stays weaker than everything
    // else: the specializes copy keeps the referenced yellow.
    EXPECT_EQ(sites("/World/cubeSceneReferenced/inherits"),
              (Strings{f + "/World/cubeSceneReferenced/inherits local",
                       f + "/World/cubeSceneReferenced/source inherit implied",
                       f + "/World/cubeScene/inherits reference", f + "/World/cubeScene/source inherit"}));
    // Three nodes for four sites: the copy has no local spec of its own. With the implied source
    // now first, its color decides.
    EXPECT_EQ(nodes("/World/cubeSceneReferenced/inherits"),
              (Strings{f + "/World/cubeSceneReferenced/source", f + "/World/cubeScene/inherits",
                       f + "/World/cubeScene/source"}));
    // The reference maps /World/cubeScene to /World/cubeSceneReferenced, so the specialized
    // /World/cubeScene/source implies /World/cubeSceneReferenced/source as well. Both come after
    // the reference, the implied one ahead of the original.
    EXPECT_EQ(sites("/World/cubeSceneReferenced/specializes"),
              (Strings{f + "/World/cubeSceneReferenced/specializes local", f + "/World/cubeScene/specializes reference",
                       f + "/World/cubeSceneReferenced/source specialize +1 implied",
                       f + "/World/cubeScene/source specialize +1"}));
    // Again the local site has no spec. The referenced prim leads here, in contrast to the
    // inherits copy, where the implied source does.
    EXPECT_EQ(nodes("/World/cubeSceneReferenced/specializes"),
              (Strings{f + "/World/cubeScene/specializes", f + "/World/cubeSceneReferenced/source",
                       f + "/World/cubeScene/source"}));
    // These two lookups use the same scene and the same two source prims, and differ only in the
    // arc: the inherit picks the copy's source, the specialize the referenced prim itself.
    EXPECT_EQ(strongest_spec("/World/cubeSceneReferenced/inherits.primvars:displayColor"),
              f + "/World/cubeSceneReferenced/source.primvars:displayColor");
    EXPECT_EQ(strongest_spec("/World/cubeSceneReferenced/specializes.primvars:displayColor"),
              f + "/World/cubeScene/specializes.primvars:displayColor");
    // The copy's source has a local color, which beats the one its ancestor's reference brings for
    // the same prim.
    EXPECT_EQ(strongest_spec("/World/cubeSceneReferenced/source.primvars:displayColor"),
              f + "/World/cubeSceneReferenced/source.primvars:displayColor");
    EXPECT_EQ(error_lines(), Strings{});
}

// Relative asset paths are resolved against the layer that authors them, so the same kind of arc
// is tried in the same, a child and a parent folder. The failing cases check that a broken arc
// leaves an error and no site.
TEST_F(Corpus_Arcs, ReferencesAndPayloadsAcrossFolders) {
    LMK_NEED_CORPUS();
    const std::string dir = "test_assets/foundation/stage_composition/";
    struct Case {
        const char* file;
        const char* prim;
        // An arc that cannot be resolved adds nothing here, so prims with a broken reference or
        // payload are left with their local site alone.
        Strings sites;
        // A line starts with a number, then two paths and a message. For a missing file both paths
        // are the prim holding the arc; for a missing target prim the second path is that target.
        // References and payloads to a missing file differ in the number.
        Strings errors;
    } cases[] = {
        {"references/reference_same_folder.usda",
         "/World/Cube",
         {"reference_same_folder.usda /World/Cube local", "_stage.usda /World/Cube reference"},
         {}},
        {"references/reference_child_folder.usda",
         "/World/Cube",
         {"reference_child_folder.usda /World/Cube local", "_child_stage.usda /World/Cube reference"},
         {}},
        {"references/reference_parent_folder.usda",
         "/World/Cube",
         {"reference_parent_folder.usda /World/Cube local", "_parent_stage.usda /World/Cube reference"},
         {}},
        {"references/reference_invalid.usda",
         "/World/invalid_reference",
         {"reference_invalid.usda /World/invalid_reference local"},
         {"4 /World/invalid_reference /World/invalid_reference: file_does_not_exist.usda"}},
        {"payload/payload_same_folder.usda",
         "/World/Cube",
         {"payload_same_folder.usda /World/Cube local", "_stage.usda /World/Cube payload"},
         {}},
        {"payload/payload_child_folder.usda",
         "/World/Cube",
         {"payload_child_folder.usda /World/Cube local", "_child_stage.usda /World/Cube payload"},
         {}},
        {"payload/payload_parent_folder.usda",
         "/World/Cube",
         {"payload_parent_folder.usda /World/Cube local", "_parent_stage.usda /World/Cube payload"},
         {}},
        {"payload/payload_invalid.usda",
         "/World/invalid_payload",
         {"payload_invalid.usda /World/invalid_payload local"},
         {"7 /World/invalid_payload /World/invalid_payload: file_does_not_exist.usda"}},
        {"references_prim/reference_prim_in_other_file.usda",
         "/World/Cube_with_reference",
         {"reference_prim_in_other_file.usda /World/Cube_with_reference local", "_stage.usda /World/Cube reference"},
         {"5 /World/Cube_invalid_reference /World/Cube_does_not_exist: Unresolved subroot reference/payload prim path",
          "4 /World/Cube_invalid_file_reference /World/Cube_invalid_file_reference: file_does_not_exist.usda"}},
        // </World/cube> is not /World/Cube.
        {"references_prim/reference_prim_in_same_file.usda",
         "/World/Cube_with_reference",
         {"reference_prim_in_same_file.usda /World/Cube_with_reference local"},
         {"5 /World/Cube_with_reference /World/cube: Unresolved subroot reference/payload prim path",
          "5 /World/Cube_with_invalid_reference /World/cube_does_not_exist: Unresolved subroot reference/payload "
          "prim path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(open_corpus(dir + c.file));
        EXPECT_EQ(sites(c.prim), c.sites);
        // The list covers the whole stage, not just the inspected prim. In
        // reference_prim_in_other_file.usda the inspected cube resolves well, and both errors come
        // from other prims.
        EXPECT_EQ(error_lines(), c.errors);
        usd::usd_stage_destroy(&stage);
    }
    // The invalid arc skips only itself: the cube beside it still composes.
    ASSERT_TRUE(open_corpus(dir + "references/reference_invalid.usda"));
    EXPECT_NE(prim("/World/cube"), nullptr);
}

// A target path written in a referenced layer is translated into the namespace of the prim that
// references it. When the translation has no counterpart there, the target cannot be kept; the
// cases below do have one.
TEST_F(Corpus_Arcs, RelationshipTargetsThroughReferences) {
    LMK_NEED_CORPUS();
    const std::string dir = "test_assets/RelationshipEncapsulationTests/";
    // The binding of a mesh referenced on its own points outside what the
    // reference brings: it is dropped with an error.
    ASSERT_TRUE(open_corpus(dir + "ExternalReferenceBadTargetTest.usda"));
    // An empty result means that no target is left, while the washer itself still reports the lost
    // one through the error that follows.
    EXPECT_EQ(targets("/World/washer.material:binding"), "");
    EXPECT_EQ(error_lines(), (Strings{"14 /World/washer /World/Looks/metal: Target/connection path refers to an "
                                      "object outside the scope of the reference"}));
    usd::usd_stage_destroy(&stage);

    // Internal references keep targets outside the referenced prim.
    struct Case {
        const char* file;
        const char* property;
        // Also looked up as a prim path below, so an entry must hold exactly one target. The two
        // assembly cases expect it beneath their own assembly prim, not directly under /World.
        const char* targets;
    } cases[] = {
        {"InternalReferenceTest.usda", "/World/bolt_01/bolt.material:binding", "/World/Looks/metal"},
        {"InternalReferenceTest.usda", "/World/washer_03/washer.material:binding", "/World/Looks/metal"},
        {"SublayeredInternalReferenceTest.usda", "/World/bolt_02/bolt.material:binding", "/World/Looks/metal"},
        {"SublayeredInternalReferenceTest.usda", "/World/washer_01/washer.material:binding", "/World/Looks/metal"},
        {"ReferencedAssembliesWithInternalReferencesTest.usda", "/World/Unencapsulated/bolt_01/bolt.material:binding",
         "/World/Unencapsulated/Looks/metal"},
        {"ReferencedAssembliesWithInternalReferencesTest.usda", "/World/Encapsulated/washer_02/washer.material:binding",
         "/World/Encapsulated/Looks/metal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        ASSERT_TRUE(open_corpus(dir + c.file));
        EXPECT_EQ(targets(c.property), c.targets);
        // A translated path can look right and still lead nowhere, so the target must also exist
        // as a composed prim.
        EXPECT_NE(prim(c.targets), nullptr);
        EXPECT_EQ(error_lines(), Strings{});
        usd::usd_stage_destroy(&stage);
    }
}

// The chain crosses references, payloads and nested variants over several files, and must come out
// identical for every copy of a teapot. The selections on the prim are checked too, since they
// decide which variant sites appear.
TEST_F(Corpus_Arcs, TeapotDrawModes) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(open_corpus("full_assets/Teapot/DrawModes.usd"));
    EXPECT_EQ(error_lines(), Strings{});
    struct Case {
        // Also names the copy with suffix 0, which the other copies of the same group reference.
        const char* base;     // prim name without the "_k" suffix
        const char* model;    // modelVariant selection
        const char* shading;  // shadingVariant selection
    } cases[] = {
        {"FancyTeapot", "Fancy", "PorcelainFlowers"},   {"UtahTeapot_CeramicBlack", "Utah", "CeramicBlack"},
        {"UtahTeapot_CeramicBlue", "Utah", "CeramicBlue"}, {"UtahTeapot_CeramicLimeGreen", "Utah", "CeramicLimeGreen"},
        {"UtahTeapot_CeramicOrange", "Utah", "CeramicOrange"}, {"UtahTeapot_CeramicRed", "Utah", "CeramicRed"},
        {"UtahTeapot_CeramicWhite", "Utah", "CeramicWhite"},
    };
    for (const Case& c : cases) {
        const std::string model = std::string("{modelVariant=") + c.model + "}";
        // Gives both the file and its prim: "Fancy" becomes FancyTeapot.usd with the prim
        // /FancyTeapot.
        const std::string geo = std::string(c.model) + "Teapot";
        // The asset: its reference with the model variant, the payload with
        // the variant and the shading variant nested in it, the geometry
        // layer's variant and the referenced geometry.
        const Strings asset = {
            "Teapot.usd /Teapot reference",
            "Teapot.usd /Teapot" + model + " variant",
            "Teapot_Payload.usd /Teapot payload",
            "Teapot_Payload.usd /Teapot" + model + " variant",
            "Teapot_Payload.usd /Teapot" + model + "{shadingVariant=" + c.shading + "} variant",
            "Teapot_Geometry.usd /Teapot reference",
            "Teapot_Geometry.usd /Teapot" + model + " variant",
            geo + ".usd /" + geo + " reference",
        };
        // Each group has copies 0 to 4. Copy 0 expects nine sites, its local one and the eight of
        // the asset; the others expect ten, because of the extra internal reference.
        for (int k = 0; k < 5; ++k) {
            const std::string name = std::string(c.base) + "_" + std::to_string(k);
            SCOPED_TRACE(name);
            // The local site leads, as the strongest arc. For UtahTeapot_CeramicRed_3 the list
            // goes on with /World/UtahTeapot_CeramicRed_0 as a reference, then with the asset.
            Strings want = {"DrawModes.usd /World/" + name + " local"};
            // Copies 1 to 4 reference copy 0 inside the same file.
            if (k > 0) want.push_back("DrawModes.usd /World/" + std::string(c.base) + "_0 reference");
            // The asset's sites keep their order behind the internal reference: a copy reaches
            // them through copy 0, so they are weaker than copy 0 itself.
            want.insert(want.end(), asset.begin(), asset.end());
            EXPECT_EQ(sites("/World/" + name), want);
            const usd::Usd_Prim_Record* r = prim("/World/" + name);
            ASSERT_NE(r, nullptr);
            // Joined as "set=selection " with a space after every entry, so the expected text ends
            // with a space as well. The comparison also fixes the order, modelVariant before
            // shadingVariant, and rules out further sets.
            std::string selections;
            for (const usd::Variant_Selection_Entry& e : r->variant_selections)
                selections += tok(e.variant_set) + "=" + tok(e.variant_selection) + " ";
            EXPECT_EQ(selections, std::string("modelVariant=") + c.model + " shadingVariant=" + c.shading + " ");
        }
    }
}

TEST_F(Corpus_Arcs, NodeOrderDoesNotDependOnPreloadThreads) {
    LMK_NEED_CORPUS();
    // Layers registered by one or by eight preload threads (in whatever order
    // they finish) compose to the same sites and nodes for every prim.
    const std::string file = lmk_test::corpus_path("usd/full_assets/Teapot/DrawModes.usd");
    // Returns the whole composition as one flat list, so a single comparison covers prim order,
    // sites and nodes. The checks inside use EXPECT because ASSERT returns without a value, which
    // a lambda returning a list does not allow.
    auto compose = [&](uint32_t threads) {
        EXPECT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource()));
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, file);
        EXPECT_TRUE(ok);
        // Preloading has to come before population: it fills the registry in an order that depends
        // on the threads, and composition must not let that order through.
        usd::layer_registry_preload_wavefront(&stage.registry, root, threads);
        usd::usd_stage_populate_from_layer(&stage, root);
        Strings out;
        // Each prim writes its path first, so sites or nodes that slip from one prim to another
        // change the list.
        for (const usd::Usd_Prim_Record& r : stage.prims) {
            out.push_back(text(r.path));
            for (const std::string& line : sites(&r)) out.push_back(line);
            for (const std::string& line : nodes(&r)) out.push_back(line);
        }
        // Destroying the stage also drops its registry, so the second call loads the layers anew
        // with its own number of threads.
        usd::usd_stage_destroy(&stage);
        return out;
    };
    Strings one = compose(1);
    // Guards the comparison below: two runs that both failed to compose would give equal, nearly
    // empty lists.
    EXPECT_GT(one.size(), 1000u);
    EXPECT_EQ(compose(8), one);
}

// The path is followed from end to end: from a mesh's binding to the material, from its surface
// outputs to their connections, and from there to a property that must exist on the stage.
TEST_F(Corpus_Arcs, MaterialXLayerReferencedBelowItsRoot) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(open_corpus("test_assets/TextureCoordinateTest/TextureCoordinateTestMaterialX.usda"));
    EXPECT_EQ(error_lines(), Strings{});
    int bindings = 0;
    // Walks every composed property instead of naming prims, so the count at the end is what shows
    // that the bindings were really found.
    for (const usd::Usd_Property_Record& p : stage.properties) {
        if (tok(p.name) != "material:binding") continue;
        ++bindings;
        SCOPED_TRACE(text(p.path));
        // Asserted and not just expected, because the first target is read on the next line.
        ASSERT_EQ(p.target_paths.count, 1u);
        const usd::Usd_Prim_Record* material = prim(text(p.target_paths[0]));
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(tok(material->type_name), "Material");
        // The material's surface output connects to a composed property.
        int surfaces = 0;
        for (usd::Token_Id name : material->property_names) {
            std::string n = tok(name);
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test. "outputs:surface" passes both conditions, "outputs:displacement" fails the
            // second and "inputs:surface" the first.
            if (n.rfind("outputs:", 0) != 0 || n.find("surface") == std::string::npos) continue;
            auto [connections, ok] = usd::usd_resolve_connections_by_id(&stage, material->path, name);
            ASSERT_TRUE(ok) << n;
            for (usd::Path_Id c : connections) {
                // A connection path can be translated without anything existing at its end, for
                // instance when part of the referenced layer was not brought in. Looking it up in
                // the stage catches that.
                EXPECT_TRUE(usd::usd_stage_get_property_by_id(&stage, c).second) << text(c);
                ++surfaces;
            }
        }
        // Counts connections, not outputs. Without this check a material lacking a connected
        // surface output would pass, as the loops above would have nothing to test.
        EXPECT_GE(surfaces, 1);
    }
    // Without a fixed count the test would also succeed on a stage where no binding was composed.
    EXPECT_EQ(bindings, 5);
}

}  // namespace
