// Text and crate readers agree: every text layer of the corpus (and a text
// that uses the value kinds the corpus lacks) is written as crate bytes by the
// test writer and read back by the crate reader; both layers give the same
// canonical dump (specs by path, fields by name, values decoded in full).
//
// Named exceptions, where the crate format has no place for the text form:
// - list ops of f64 items are a list op of undecoded value reps in crate
//   layers; the dump decodes each rep before printing;
// - splines: the blob version exists only in crate layers and is not
//   printed; crate blobs always carry both extrapolation modes, so the dump
//   prints the mode evaluation uses (an unwritten one holds); knot values and slopes print at the
//   spline's data width (crate layers store float and half splines narrowed),
//   tangent widths only for Bezier splines (Hermite splines store none);
// - a half too large for f16 is kept by text layers as f32 and written as a
//   float (see the writer).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crate_writer_for_tests.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "support/corpus.h"
#include "usd_test_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Agree_Test : usd_test::Path_Fixture {
    usd::Sdf_Layer text_layer;
    usd::Sdf_Layer crate_layer;
    bool have_layers = false;

    void TearDown() override {
        drop();
        Path_Fixture::TearDown();
    }
    void drop() {
        if (!have_layers) return;
        usd::sdf_layer_destroy(&crate_layer);
        usd::sdf_layer_destroy(&text_layer);
        have_layers = false;
    }

    std::string value_text(usd::Sdf_Layer* layer, const usd::Sdf_Value& v) {
        std::string out;
        switch (v.tag) {
            case usd::Sdf_Value_Tag::Time_Samples: {
                // Sample values decoded from their reps on both sides.
                out += "timeSamples{";
                for (uint64_t i = 0; i < v.time_samples->times.count; ++i) {
                    out += (i ? ", " : "") + std::to_string(v.time_samples->times[i]) + ": ";
                    auto [s, ok] = usd::sdf_layer_unpack_value_rep(layer, v.time_samples->value_reps[i]);
                    out += ok ? value_text(layer, s) : "<undecoded>";
                }
                return out + "}";
            }
            case usd::Sdf_Value_Tag::Value_Rep_List_Op: {
                // Exception: the crate form of an f64 list op.
                const auto* op = v.value_rep_list_op;
                usd::List_Op<double> d;
                std::vector<std::vector<double>> keep;
                auto conv = [&](usd::Slice<usd::Value_Rep> reps) {
                    keep.emplace_back();
                    for (usd::Value_Rep r : reps) {
                        auto [x, ok] = usd::sdf_layer_unpack_value_rep(layer, r);
                        keep.back().push_back(ok && x.tag == usd::Sdf_Value_Tag::Double ? x.f64 : -999.25);
                    }
                    return usd::Slice<double>{keep.back().data(), keep.back().size()};
                };
                keep.reserve(6);
                d.is_explicit = op->is_explicit;
                d.explicit_items = conv(op->explicit_items);
                d.prepended_items = conv(op->prepended_items);
                d.appended_items = conv(op->appended_items);
                d.deleted_items = conv(op->deleted_items);
                d.added_items = conv(op->added_items);
                d.ordered_items = conv(op->ordered_items);
                usd::sdf_value_dump(out, usd::sdf_value_double_list_op(&d), &pool, &table);
                return out;
            }
            case usd::Sdf_Value_Tag::Spline: {
                const usd::Spline& s = *v.spline;
                char buf[256];
                // Extrapolation as evaluation sees it: unwritten holds.
                const int pre = s.has_pre_extrap ? int(s.pre_extrap_mode) : int(usd::Spline_Extrap_Mode::Held);
                const int post = s.has_post_extrap ? int(s.post_extrap_mode) : int(usd::Spline_Extrap_Mode::Held);
                std::snprintf(buf, sizeof buf, "spline(type %d tv %d curve %d pre %d %.17g post %d %.17g",
                              int(s.data_type), int(s.time_valued), int(s.curve_type), pre, s.pre_extrap_slope, post,
                              s.post_extrap_slope);
                out += buf;
                std::snprintf(buf, sizeof buf, " bounds %d %.17g %d %.17g", int(s.has_pre_loop_boundary),
                              s.pre_loop_boundary_time, int(s.has_post_loop_boundary), s.post_loop_boundary_time);
                out += buf;
                const usd::Spline_Loop_Params& l = s.loop_params;
                std::snprintf(buf, sizeof buf, " loop %d %.17g %.17g %d %d %.17g", int(l.looping), l.proto_start,
                              l.proto_end, l.num_pre_loops, l.num_post_loops, l.value_offset);
                out += buf;
                auto narrow = [&](double x) {
                    if (s.data_type == usd::Spline_Data_Type::Float) return double(float(x));
                    if (s.data_type == usd::Spline_Data_Type::Half)
                        return crate_test::Layer_Packer::widen(usd::Half{crate_test::Layer_Packer::narrow_to_half(x)});
                    return x;
                };
                const bool bezier = s.curve_type == usd::Spline_Curve_Type::Bezier;
                for (const usd::Spline_Knot& k : s.knots) {
                    std::snprintf(buf, sizeof buf,
                                  "; %.17g=%.17g dual %d %.17g w %.17g %.17g s %.17g %.17g interp %d curve %d maya %d %d alg %d %d",
                                  k.time, narrow(k.value), int(k.dual_valued), narrow(k.pre_value),
                                  bezier ? k.pre_tan_width : 0.0, bezier ? k.post_tan_width : 0.0,
                                  narrow(k.pre_tan_slope), narrow(k.post_tan_slope), int(k.next_interp), int(k.curve_type),
                                  int(k.pre_tan_maya_form), int(k.post_tan_maya_form), int(k.pre_tan_algorithm),
                                  int(k.post_tan_algorithm));
                    out += buf;
                }
                return out + ")";
            }
            default: usd::sdf_value_dump(out, v, &pool, &table); return out;
        }
    }

    // Specs sorted by path text, fields by name.
    std::string canonical(usd::Sdf_Layer* layer) {
        std::vector<std::string> specs;
        for (const usd::Sdf_Spec& spec : layer->specs) {
            std::vector<std::string> fields;
            uint64_t end = uint64_t(spec.fieldset_start) + spec.field_count;
            for (uint64_t i = spec.fieldset_start; i < end && i < layer->fieldsets.count; ++i) {
                uint32_t index = layer->fieldsets[i];
                if (index == usd::SDF_FIELDSET_END || index >= layer->fields.count) break;
                const usd::Sdf_Field& f = layer->fields[index];
                auto [v, ok] = usd::sdf_layer_unpack_value_rep(layer, f.rep);
                fields.push_back("  " + std::string(usd::token_to_string(&pool, f.name)) + " = " +
                                 (ok ? value_text(layer, v) : "<undecoded>"));
            }
            std::sort(fields.begin(), fields.end());
            std::string s = text(spec.path) + " " + usd::enum_name(spec.spec_type) + "\n";
            for (const auto& f : fields) s += f + "\n";
            specs.push_back(s);
        }
        std::sort(specs.begin(), specs.end());
        std::string out;
        for (const auto& s : specs) out += s;
        return out;
    }

    // Reads `bytes` through the format registry, writes the layer as crate
    // bytes and reads those back; the two canonical dumps.
    std::pair<std::string, std::string> round_trip(const std::string& bytes, const std::string& identifier,
                                                   crate_test::Bytes* crate_out = nullptr) {
        drop();
        EXPECT_TRUE(usd::sdf_layer_init(&text_layer, &pool, &table));
        EXPECT_TRUE(usd::sdf_layer_init(&crate_layer, &pool, &table));
        have_layers = true;
        usd::Byte_Slice in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!usd::sdf_layer_read_from_bytes(&text_layer, in, identifier)) {
            ADD_FAILURE() << "text read failed: " << identifier;
            return {};
        }
        EXPECT_EQ(text_layer.format, usd::Sdf_Format_Kind::Usda) << identifier;
        std::vector<std::string> problems;
        crate_bytes = crate_test::write_layer(&text_layer, &problems);
        for (const auto& p : problems) ADD_FAILURE() << identifier << ": writer could not pack " << p;
        if (crate_out) *crate_out = crate_bytes;
        if (!usd::crate_read_layer_from_bytes(&crate_layer, usd::Byte_Slice(crate_bytes.data(), crate_bytes.size()),
                                              identifier)) {
            ADD_FAILURE() << "crate read failed: " << identifier;
            return {};
        }
        EXPECT_EQ(crate_layer.specs.count, text_layer.specs.count) << identifier;
        return {canonical(&text_layer), canonical(&crate_layer)};
    }
    crate_test::Bytes crate_bytes;  // must outlive the crate layer
};

std::string read_file(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(Agree_Test, CorpusTextLayers) {
    LMK_NEED_CORPUS();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(std::filesystem::path(lmk_test::corpus_path("usd")))) {
        std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".usda" && ext != ".usd")) continue;
        if (read_file(e.path()).rfind("#usda", 0) == 0) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    files.push_back(std::filesystem::path(lmk_test::corpus_path("usd/test_assets/NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usdz")));
    ASSERT_GT(files.size(), 100u);
    for (const fs::path& f : files) {
        auto [text, crate] = round_trip(read_file(f), f.string());
        ASSERT_FALSE(text.empty()) << f;
        EXPECT_EQ(text, crate) << f;
    }
}

// Value kinds and records the corpus does not use, each in the forms the crate
// format packs differently: inlined, stored, compressed as integers or through
// a table, plain.
TEST_F(Agree_Test, EveryValueKind) {
    const std::string text = R"(#usda 1.0
(
    subLayers = [@a.usda@ (offset = 2; scale = 0.5), @b.usda@]
    relocates = { </A/B>: </A/C> }
    customLayerData = { dictionary d = { int i = -3; double big = 1e300; string s = "x" }; half h = 2 }
    timeCodesPerSecond = 24.5
)

def Xform "A" (
    prepend references = [@r.usda@</R> (offset = 1.5; scale = 2), </Local>]
    payload = @p.usda@</P> (offset = 3)
    variants = { string v = "x" }
    prepend variantSets = "v"
    prepend double w = [0.5, 1e300, 3]
    delete int64 big = [5000000000, -7]
    append uint64 ubig = [18000000000000000000]
    prepend token tl = [a, b]
    permission = private
    kind = "component"
)
{
    half h = 0.5
    half hbig = 100000
    half3 h3 = (1, -2, 0.25)
    half2 h2 = (0.5, 0)
    half2 h2b = (1, 2)
    float f = 0.1
    double d = 0.1
    double di = 2
    int64 i64 = -5000000000
    uint64 u64 = 5000000000
    uchar uc = 200
    uint ui = 4000000000
    bool b = true
    matrix4d m4 = ((1, 0, 0, 0), (0, 2, 0, 0), (0, 0, -3, 0), (0, 0, 0, 1))
    matrix4d m4b = ((1, 0.5, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (10, 20, 30, 1))
    matrix3d m3 = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
    matrix2d m2 = ((1, 2), (3, 4))
    quatf q = (1, 0, 0, 0)
    quatd qd = (0.5, 0.5, 0.5, 0.5)
    quath qh = (0.25, 0, 1, 0)
    float3 big3 = (1000, 0, 0)
    double3 neg0 = (-0, 0, 1)
    int3 i3 = (1, -300, 3)
    int[] ints = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 1000, 100000, -5, -5, -5, 70000]
    int64[] i64s = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 5000000000]
    uint[] uis = [4000000000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]
    float[] whole = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -17]
    float[] few = [0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25]
    float[] many = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7]
    double[] dmany = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7]
    double[] dfew = [-0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]
    half[] hs = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5]
    half[] hwhole = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]
    timecode[] tcs = [1, 2.5]
    timecode tc = 1.25
    bool[] bs = [true, false, true]
    uchar[] ucs = [1, 2, 255]
    string[] ss = ["a", "b"]
    asset[] as = [@x.png@, @y.png@]
    token[] ts = [x, y]
    matrix2d[] m2s = [((1, 2), (3, 4))]
    quath[] qhs = [(1, 0, 0, 0)]
    half3[] h3s = [(1, 2, 3)]
    int[] empty = []
    string s = "text"
    asset a = @tex.png@
    token t = "tok"
    uniform token u = "un"
    custom float c = 1
    float blocked = None
    double3 xf.timeSamples = {
        2: (1, 2, 3),
        1: (0.5, 0, 0),
        3: None,
    }
    float[] fs.timeSamples = { 0: [1, 2], 1: [] }
    string str.timeSamples = { 0: "a" }
    double sp.spline = {
        bezier,
        pre: sloped(0.5),
        post: held,
        loop: (1, 5, 2, 3, 0.75),
        1: 2 & 3; pre (1, 2); post curve (0.5, 1),
        5: 4; post linear,
        7: 1; post held,
    }
    float spf.spline = { hermite, post: linear, 0: 0.1; post curve (0.3), 2: 1.7 }
    half sph.spline = { 0: 0.1; post linear, 1: 1000 }
    timecode spt.spline = { 0: 1, 4: 9 }
    rel r = [</A.b>, </A/C>]
    rel empty_rel
    float conn.connect = </A.f>
    int[] ids (
        customData = { int x = 1 }
        doc = "documented"
        displayGroup = "g"
    )

    def "C" { }
    over "O" { }
    class "K" { }
    variantSet "v" = {
        "x" (kind = "subcomponent") {
            def "In" { float g = 1 }
        }
        "y" { }
    }
}
)";
    auto [t, c] = round_trip(text, "every.usda");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t, c);
    // The writer's own choices are seen in the file: compressed arrays and
    // inlined scalars, so the crate reader's decoders were really exercised.
    uint64_t compressed = 0, inlined = 0, stored = 0;
    for (const usd::Sdf_Field& f : crate_layer.fields) {
        compressed += f.rep.is_compressed;
        inlined += f.rep.is_inlined;
        stored += !f.rep.is_inlined;
    }
    EXPECT_GT(compressed, 5u);
    EXPECT_GT(inlined, 20u);
    EXPECT_GT(stored, 20u);
}

}  // namespace
