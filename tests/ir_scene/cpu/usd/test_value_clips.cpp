// Value clips: stage-to-clip time mapping with jumps, the active clip
// schedule, template clip sets, and hostile template numbers; then clips and
// splines end to end through attribute resolution on small stages.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "crate_writer_for_tests.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/value_clips_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"
#include "usd_test_fixture.h"

namespace {

using usd::Vec2d;

// The table is taken by value, so braced lists can be passed straight in and the tables of the
// test stay as written whatever is done with the copy.
double map(std::vector<Vec2d> pairs, double t) {
    return usd::usd_clip_map_stage_time_to_clip_time(pairs.data(), pairs.size(), t);
}

// Between two pairs the clip time is linear: stage time 5 is halfway from (0, 100) to (10, 110)
// and gives 105. Outside the pairs the nearest end holds, so -3 gives 100 and 12 gives 110.
TEST(ClipTimes, MappingAndJumps) {
    const std::vector<Vec2d> plain = {{{0, 100}}, {{10, 110}}};
    // Two pairs at stage time 10 make the jump. Up to it the first segment applies (9.5 gives
    // 9.5), at 10 the clip restarts at 0, and 15 lies halfway along (10, 0) to (20, 10), which
    // gives 5.
    const std::vector<Vec2d> jump = {{{0, 0}}, {{10, 10}}, {{10, 0}}, {{20, 10}}};
    const std::vector<Vec2d> unsorted = {{{10, 110}}, {{0, 100}}};
    const std::vector<Vec2d> hold = {{{0, 5}}, {{10, 5}}};
    struct Case {
        const char* name;
        const std::vector<Vec2d>* pairs;
        double t;
        double want;
    };
    const Case cases[] = {
        {"between", &plain, 5, 105},
        {"before the first", &plain, -3, 100},
        {"after the last", &plain, 12, 110},
        {"at a pair", &plain, 10, 110},
        {"within the match tolerance", &plain, 10 - 4e-10, 110},
        {"authored out of order", &unsorted, 5, 105},
        {"at the jump: the later pair", &jump, 10, 0},
        {"just before the jump", &jump, 9.5, 9.5},
        {"after the jump", &jump, 15, 5},
        {"held mapping", &hold, 3, 5},
    };
    for (const Case& c : cases) EXPECT_NEAR(map(*c.pairs, c.t), c.want, 1e-6) << c.name;
    // With no pairs at all the stage time passes through unchanged, hence the exact comparison.
    EXPECT_EQ(map({}, 7.5), 7.5);
    // NaN stage times in a file sort after the numbers instead of breaking the sort.
    EXPECT_NEAR(map({{{NAN, 3}}, {{0, 100}}, {{10, 110}}}, 5), 105, 1e-6);
}

// Pairs here are (stage time, clip index). The last pair at or before the time decides, and times
// before the first pair take the first one: -5 and 9.9 give clip 0, 10 gives clip 1.
TEST(ClipTimes, ActiveSchedule) {
    const std::vector<Vec2d> active = {{{0, 0}}, {{10, 1}}};
    struct Case {
        double t;
        uint64_t assets;
        bool ok;
        uint64_t want;
    };
    // A time 1e-13 short of 10 already counts as 10. In the last row the schedule picks index 1
    // while there is just one asset, so the selection is refused instead of clamped to 0.
    const Case cases[] = {
        {-5, 2, true, 0}, {0, 2, true, 0},       {9.9, 2, true, 0}, {10, 2, true, 1},
        {10 - 1e-13, 2, true, 1}, {1e300, 2, true, 1}, {10, 1, false, 0},
    };
    for (const Case& c : cases) {
        auto [index, ok] = usd::_usd_clip_select_active(active.data(), active.size(), c.t, c.assets);
        EXPECT_EQ(ok, c.ok) << c.t;
        // The index has no defined meaning after a refusal, so it is compared for accepted rows
        // alone.
        if (ok) EXPECT_EQ(index, c.want) << c.t;
    }
    // No schedule: clip 0. Indexes from files outside every range are refused
    // before they become integers.
    EXPECT_EQ(usd::_usd_clip_select_active(nullptr, 0, 3, 1), std::make_pair(uint64_t(0), true));
    // With two assets the valid indexes are 0 and 1, so 2.0 is the first one too high. Converting
    // a NaN or an out-of-range double to an integer is undefined behaviour in C++, which is why
    // the range has to be tested on the double.
    for (double bad : {-1.0, 2.0, 1e300, -1e300, double(NAN), 1.0 / 0.0}) {
        Vec2d p{{0, bad}};
        EXPECT_FALSE(usd::_usd_clip_select_active(&p, 1, 5, 2).second) << bad;
    }
    // A fractional index is cut, not rounded: 1.9 becomes 1, where rounding would give 2 and fall
    // outside the two assets.
    Vec2d truncated{{0, 1.9}};
    EXPECT_EQ(usd::_usd_clip_select_active(&truncated, 1, 5, 2).first, 1u);
}

// Assembles a clip dictionary by hand, key by key, and prints the derived clip set as short
// strings, so that a whole list can be compared at once.
struct Template_Test : usd_test::Path_Fixture {
    // The entries point at these values. A deque keeps its elements in place on push_back; a
    // vector could move them as it grows and leave the earlier entries dangling.
    std::deque<usd::Sdf_Value> values;
    std::vector<usd::Dictionary_Entry> entries;
    // Backs the lists of the clip sets made in the tests. It gives memory back only when the
    // fixture is destroyed, so sets built on it must not outlive the test.
    std::pmr::monotonic_buffer_resource arena;

    // Adds an entry without looking for an equal key. A test that wants to change a number
    // therefore clears the entries and sets all keys again.
    void set(const char* key, usd::Sdf_Value v) {
        values.push_back(v);
        entries.push_back({tok(key), {}, &values.back()});
    }
    // Built from the current pointer and size of the entries, so it is called anew after changes:
    // adding an entry may move the vector's storage.
    usd::Dictionary dict() { return {{entries.data(), entries.size()}}; }
    void numbers(double start, double end, double stride) {
        set("templateStartTime", usd::sdf_value_f64(start));
        set("templateEndTime", usd::sdf_value_f64(end));
        set("templateStride", usd::sdf_value_f64(stride));
    }
    // %g drops trailing zeros, so whole times print as integers: (1, 0) for the doubles 1.0 and
    // 0.0.
    std::string pairs(const std::pmr::vector<Vec2d>& v) {
        std::string s;
        for (const Vec2d& p : v) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "(%g, %g)", p.v[0], p.v[1]);
            s += buf;
        }
        return s;
    }
    // A space follows each path, the last one too, which is why the expected strings end in a
    // space.
    std::string paths(const usd::Usd_Clip_Set& set) {
        std::string s;
        for (usd::Token_Id t : set.asset_paths) s += std::string(usd::token_to_string(&pool, t)) + " ";
        return s;
    }
};

TEST_F(Template_Test, FramesActiveAndTimes) {
    set("templateAssetPath", usd::sdf_value_asset_path({tok("clip.###.usd")}));
    // The end is inclusive: 1 to 3 by 1 gives three frames, and the three hashes pad them to 001,
    // 002 and 003.
    numbers(1, 3, 1);
    usd::Usd_Clip_Set out(&arena);
    ASSERT_TRUE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out));
    EXPECT_EQ(paths(out), "clip.001.usd clip.002.usd clip.003.usd ");
    // Frame i starts being active at its own number and refers to the asset at position i in the
    // path list, counted from 0. The times table maps stage time to the same clip time.
    EXPECT_EQ(pairs(out.active), "(1, 0)(2, 1)(3, 2)");
    EXPECT_EQ(pairs(out.times), "(1, 1)(2, 2)(3, 3)");

    set("templateActiveOffset", usd::sdf_value_f32(0.5f));
    // The same output set is filled a second time. The lists expected below hold just the new
    // pairs, so the derivation has to replace what was there and not append to it.
    ASSERT_TRUE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out));
    // The offset moves the switch times alone: clip 0 now starts at 1 + 0.5 = 1.5, while the
    // indexes stay.
    EXPECT_EQ(pairs(out.active), "(1.5, 0)(2.5, 1)(3.5, 2)");
    // With an offset the identity mapping gains a pair at both ends, 1 - 0.5 = 0.5 and 3 + 0.5 =
    // 3.5. Without them the clip time would be held at 1 and 3 over the shifted stretch.
    EXPECT_EQ(pairs(out.times), "(0.5, 0.5)(1, 1)(2, 2)(3, 3)(3.5, 3.5)");
}

// The three numbers may come in differing numeric kinds within one set, and the frame number is
// cut to an integer before it becomes text.
TEST_F(Template_Test, FrameTextAndNumberKinds) {
    struct Case {
        const char* path;
        usd::Sdf_Value start, end, stride;
        const char* want;
    };
    // Frames -2.5, -1.5 and -0.5 are cut toward zero to -2, -1 and 0; the sign counts toward the
    // two-digit width, and the second run of hashes stays as text. From 0.5 by 0.25 up to 1.2 the
    // frames are 0.5, 0.75 and 1, so "0.usd" appears twice and is kept twice. The hash count is a
    // minimum width: 10001 keeps its five digits under four hashes.
    const Case cases[] = {
        {"a.#.usd", usd::sdf_value_i32(8), usd::sdf_value_u64(12), usd::sdf_value_f16({0x4400}), "a.8.usd a.12.usd "},
        {"f##_##.usd", usd::sdf_value_time_code(-2.5), usd::sdf_value_i64(0), usd::sdf_value_u32(1),
         "f-2_##.usd f-1_##.usd f00_##.usd "},
        {"#.usd", usd::sdf_value_f64(0.5), usd::sdf_value_f64(1.2), usd::sdf_value_f64(0.25), "0.usd 0.usd 1.usd "},
        {"x/####", usd::sdf_value_f64(10001), usd::sdf_value_f64(10001), usd::sdf_value_f64(1), "x/10001 "},
    };
    for (const Case& c : cases) {
        // Drops the keys of the previous case. The old values stay in the deque, which does no
        // harm since no entry points at them any more.
        entries.clear();
        set("templateAssetPath", usd::sdf_value_token(tok(c.path)));
        set("templateStartTime", c.start);
        set("templateEndTime", c.end);
        set("templateStride", c.stride);
        usd::Usd_Clip_Set out(&arena);
        ASSERT_TRUE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out)) << c.path;
        EXPECT_EQ(paths(out), c.want) << c.path;
    }
}

// Sets that derive nothing, including hostile numbers that would otherwise
// loop or allocate without bound.
TEST_F(Template_Test, Refused) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* path;  // null: no templateAssetPath
        double start, end, stride;
    };
    // NaN compares false with everything, so a test such as stride <= 0 does not catch it. 1e300 /
    // 1e-300 overflows a double to infinity, so the clip count has to be judged before it is
    // converted. 0 to 100000 by 1 would be 100001 clips.
    const Case cases[] = {
        {"no path", nullptr, 1, 3, 1},
        {"no hash", "clip.usd", 1, 3, 1},
        {"empty path", "", 1, 3, 1},
        {"zero stride", "c.#", 1, 3, 0},
        {"negative stride", "c.#", 1, 3, -1},
        {"start after end", "c.#", 4, 3, 1},
        {"NaN stride", "c.#", 1, 3, NAN},
        {"NaN start", "c.#", NAN, 3, 1},
        {"infinite end", "c.#", 1, inf, 1},
        {"tiny stride over a huge range", "c.#", 0, 1e300, 1e-300},
        {"too many clips", "c.#", 0, 100000, 1},
    };
    for (const Case& c : cases) {
        entries.clear();
        // A null path leaves the key out altogether, which is a different case from the empty
        // string, stored as a token.
        if (c.path) set("templateAssetPath", usd::sdf_value_token(tok(c.path)));
        numbers(c.start, c.end, c.stride);
        usd::Usd_Clip_Set out(&arena);
        EXPECT_FALSE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out)) << c.name;
        // A refusal must leave no partly filled path list behind.
        EXPECT_TRUE(out.asset_paths.empty()) << c.name;
    }
    // A missing number, or one of another kind.
    entries.clear();
    set("templateAssetPath", usd::sdf_value_token(tok("c.#")));
    set("templateStartTime", usd::sdf_value_f64(1));
    set("templateEndTime", usd::sdf_value_token(tok("3")));
    set("templateStride", usd::sdf_value_f64(1));
    // The end time here is a token with the text "3", which is not read as a number. This set is
    // used again for the accepted cases below, so it must still be usable after a refusal.
    usd::Usd_Clip_Set out(&arena);
    EXPECT_FALSE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out));
    // The largest accepted set, and a far frame number that fits no integer.
    entries.clear();
    set("templateAssetPath", usd::sdf_value_token(tok("c.#")));
    // Start equal to end is a valid range of one frame.
    numbers(1e300, 1e300, 1);
    ASSERT_TRUE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out));
    ASSERT_EQ(out.asset_paths.size(), 1u);
    // "c." is 2 characters, and 1e300 written out in full has 301 digits.
    EXPECT_EQ(usd::token_to_string(&pool, out.asset_paths[0]).size(), 2u + 301u);
    entries.clear();
    set("templateAssetPath", usd::sdf_value_token(tok("c.#")));
    // Both ends count, so 0 to 99998 is 99999 clips.
    numbers(0, 99998, 1);
    ASSERT_TRUE(usd::_usd_derive_template_clip_metadata(dict(), &pool, &out));
    EXPECT_EQ(out.asset_paths.size(), 99999u);
}

}  // namespace

// ---------------------------------------------------------------------------
// End to end: layers and clip files written in a temporary directory,
// resolved through attribute resolution at numeric times.

namespace {

// Opens a stage from files the test writes and turns a resolved attribute into one line of text,
// so value, reporting layer and kind of source are checked by a single comparison.
struct Clip_Stage : usd_test::Stage_Fixture {
    // Handed to resolution for its memory. A monotonic buffer frees nothing until it is destroyed,
    // so resolved values stay readable for the rest of the test.
    std::pmr::monotonic_buffer_resource mem;

    // "value@layer source", "none" when resolution found nothing.
    std::string get(std::string_view prim, std::string_view name, double time) {
        usd::Usd_Resolved_Value r =
            usd::usd_resolve_attribute_with_layer_by_id(&stage, path(prim), token(name), time, true, nullptr, &mem);
        // Leaves before the value and the layer are looked at, so an unresolved attribute has no
        // "@" part.
        if (r.source == usd::Usd_Value_Source::None) return "none";
        std::string out;
        usd::sdf_value_dump(out, r.value, stage.token_pool, stage.path_table);
        char buf[32];
        // Doubles are printed again with six significant digits, so that rounding in the last bits
        // of a blend does not show in the expected text. Other kinds keep the dump's form.
        if (r.value.tag == usd::Sdf_Value_Tag::Double) {
            std::snprintf(buf, sizeof buf, "%.6g", r.value.f64);
            out = buf;
        }
        return out + "@" + (r.layer ? file_name(r.layer->identifier) : "") + " " + usd::enum_name(r.source);
    }
};

// The attributes outside /S are declared without a value, so an answer for them has to come from
// clips. /H carries three sets that must all be refused: a range with a vast frame count, a NaN
// stride, and an active index of 1e300. Its frame files do exist, so "none" there cannot come from
// a missing clip.
constexpr const char* ROOT = R"((
    subLayers = [@./clips_layer.usda@]
)
def "A" { double x
    def "B" { double x }
}
def "M" (
    clips = {
        dictionary m = {
            asset[] assetPaths = [@./clip0.usda@]
            string primPath = "/Clip"
            asset manifestAssetPath = @./manifest.usda@
        }
    }
) { double x
    double other
}
def "T" (
    clips = {
        dictionary t = {
            asset templateAssetPath = @./frame.###.usda@
            double templateStartTime = 1
            double templateEndTime = 3
            double templateStride = 1
            string primPath = "/Clip"
        }
    }
) { double v }
def "T2" (
    clips = {
        dictionary t = {
            asset templateAssetPath = @./frame.###.usda@
            double templateStartTime = 1
            double templateEndTime = 3
            double templateStride = 1
            double templateActiveOffset = 0.5
            string primPath = "/Clip"
        }
    }
) { double v }
def "H" (
    clips = {
        dictionary h = {
            asset templateAssetPath = @./frame.###.usda@
            double templateStartTime = 0
            double templateEndTime = 1e300
            double templateStride = 1e-300
            string primPath = "/Clip"
        }
        dictionary n = {
            asset templateAssetPath = @./frame.###.usda@
            double templateStartTime = 0
            double templateEndTime = 3
            double templateStride = nan
            string primPath = "/Clip"
        }
        dictionary z = {
            asset[] assetPaths = [@./clip0.usda@]
            string primPath = "/Clip"
            double2[] active = [(0, 1e300)]
        }
    }
) { double v }
def "C" (
    clips = {
        dictionary c = {
            asset[] assetPaths = [@./clip_crate.usdc@]
            string primPath = "/Clip"
            double2[] times = [(0, 10), (10, 20)]
        }
    }
) { double x }
def "S" {
    double lin.spline = { 0: 0; post linear, 10: 10; post linear, post: linear }
    float rep.spline = { 0: 0; post linear, 10: 4; post linear, post: loop repeat }
    double far.spline = { 0: 0; post linear, 10: 4; post linear, pre: loop oscillate, post: loop repeat }
    half blk.spline = { 0: 1; post linear, 10: 2; post linear, pre: none }
}
)";

// The "clips" of /A live in a sublayer: that layer is the one reported. They
// reach /A/B through its spec in the same layer.
constexpr const char* CLIPS_LAYER = R"(over "A" (
    clips = {
        dictionary b = {
            asset[] assetPaths = [@./clipB.usda@]
            string primPath = "/Clip"
        }
        dictionary a = {
            asset[] assetPaths = [@./clip0.usda@, @./clip1.usda@]
            string primPath = "/Clip"
            double2[] active = [(0, 0), (10, 1)]
            double2[] times = [(0, 0), (20, 40)]
        }
    }
) {
    over "B" {}
}
)";

TEST_F(Clip_Stage, ResolvedThroughClips) {
    // The layers and clips are written before the stage is opened, as the asset paths in them are
    // relative and lead to these files.
    write("root.usda", ROOT);
    write("clips_layer.usda", CLIPS_LAYER);
    // The values tell where an answer came from: x equals the clip time, /Clip/B adds 100, and
    // clip1 adds 1000. Set "a" maps stage 0 to 20 onto clip 0 to 40, so stage 5 reads clip time 10
    // and gives 10 on /A and 110 on /A/B.
    write("clip0.usda", "def \"Clip\" { double x.timeSamples = { 0: 0, 40: 40 }\n"
                        "  def \"B\" { double x.timeSamples = { 0: 100, 40: 140 } } }\n");
    write("clip1.usda", "def \"Clip\" { double x.timeSamples = { 0: 1000, 40: 1040 } }\n");
    // The -1 for x must never show, since set "a" already answers x.
    write("clipB.usda", "def \"Clip\" { double x.timeSamples = { 0: -1 }\n double y.timeSamples = { 0: 77 } }\n");
    // Declares "other" with a default and leaves out x, which clip0 does have samples for.
    write("manifest.usda", "def \"Clip\" { double other = 5 }\n");
    // Each frame file has one sample, at its own number and with ten times that value. A single
    // sample holds at all times, so the result shows which clip was active.
    for (int f = 1; f <= 3; ++f)
        write("frame.00" + std::to_string(f) + ".usda",
              "def \"Clip\" { double v.timeSamples = { " + std::to_string(f) + ": " + std::to_string(10 * f) + " } }\n");
    // A clip file in crate form, written from a text layer.
    {
        const std::string text = "#usda 1.0\ndef \"Clip\" { double x.timeSamples = { 10: 1, 20: 3 } }\n";
        usd::Sdf_Layer layer;
        ASSERT_TRUE(usd::sdf_layer_init(&layer, nullptr, nullptr));
        ASSERT_TRUE(usd::sdf_layer_read_from_bytes(
            &layer, usd::Byte_Slice(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "clip.usda"));
        // Encoding reads the layer, so it comes before the layer is destroyed; from then on just
        // the bytes are used.
        crate_test::Bytes bytes = crate_test::write_layer(&layer);
        usd::sdf_layer_destroy(&layer);
        // Binary mode keeps line-end translation away from the crate bytes. The temporary stream
        // closes at the end of the statement, so the file is complete before the stage is opened.
        std::ofstream(dir / "clip_crate.usdc", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        const char* name;
        double time;
        const char* want;
    };
    // At 2.5, /T is still in clip 2, which holds 20. /T2 switches to clip 2 at 2.5, so 2.2 gives
    // 10 and 2.6 gives 20. The spline "rep" gains 4 per period of 10: at 25 two periods add 8 and
    // half of the third adds 2, which makes 10. "blk" is blocked before its first knot, and at 5
    // it is halfway from 1 to 2.
    const Case cases[] = {
        // Set "a" is tried first; time mapping doubles the time.
        {"/A", "x", 5, "10@clips_layer.usda Value_Clips"},
        {"/A", "x", -5, "0@clips_layer.usda Value_Clips"},
        {"/A", "x", 10, "1020@clips_layer.usda Value_Clips"},
        {"/A", "x", 10 - 1e-13, "1020@clips_layer.usda Value_Clips"},
        // Clip 0 of set "a" has no "y": set "b" answers.
        {"/A", "y", 5, "77@clips_layer.usda Value_Clips"},
        // Clips on /A apply to /A/B as /Clip/B.
        {"/A/B", "x", 5, "110@clips_layer.usda Value_Clips"},
        // A manifest without the attribute: nothing, despite the clip's samples;
        // an attribute the clip lacks takes the manifest's default.
        {"/M", "x", 5, "none"},
        {"/M", "other", 5, "5@root.usda Value_Clips"},
        // Template clips clip.001 to clip.003, with and without the offset.
        {"/T", "v", 2, "20@root.usda Value_Clips"},
        {"/T", "v", 2.5, "20@root.usda Value_Clips"},
        {"/T", "v", 3, "30@root.usda Value_Clips"},
        {"/T2", "v", 2.2, "10@root.usda Value_Clips"},
        {"/T2", "v", 2.6, "20@root.usda Value_Clips"},
        // A crate clip file: stage 5 maps to clip time 15.
        {"/C", "x", 5, "2@root.usda Value_Clips"},
        // Hostile sets give nothing, promptly.
        {"/H", "v", 2, "none"},
        // Splines from text layers.
        {"/S", "lin", 5, "5@root.usda Spline"},
        {"/S", "lin", 20, "20@root.usda Spline"},
        {"/S", "rep", 25, "10@root.usda Spline"},
        {"/S", "blk", -1, "None@root.usda Blocked"},
        {"/S", "blk", 5, "1.5@root.usda Spline"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.prim, c.name, c.time), c.want) << c.prim << "." << c.name << " at " << c.time;
    // Loop modes at times far beyond any integer range still answer.
    for (double t : {1e300, -1e300}) {
        // The period is 10, so 1e300 lies about 1e299 loops away, more than a 64-bit integer can
        // count. The negative time takes the oscillating side and the positive one the repeating
        // side. Just the source is checked, as a double of that size cannot place the time within
        // a period.
        usd::Usd_Resolved_Value r =
            usd::usd_resolve_attribute_with_layer_by_id(&stage, path("/S"), token("far"), t, true, nullptr, &mem);
        EXPECT_EQ(r.source, usd::Usd_Value_Source::Spline) << t;
    }
}

}  // namespace

namespace {

// Clips authored on /M reach /M/Geo, which only a reference brings: the root
// layer has no spec at /M/Geo. /M/Own has its own stronger opinion in the root
// layer and keeps it; /M/Geo.y, which the clips do not carry, falls to the
// reference's default.
TEST_F(Clip_Stage, AncestorClipsReachReferencedChildren) {
    // The root layer has the clips on /M and one opinion below it, Own.x = 7. Everything about Geo
    // has to come through the reference or the clips.
    write("root.usda", R"(def "M" (
    references = @./asset.usda@</Asset>
    clips = {
        dictionary anim = {
            asset[] assetPaths = [@./clip.usda@]
            string primPath = "/Clip"
        }
    }
) {
    over "Own" { double x = 7 }
}
)");
    // The negative defaults mark answers that must not appear: -1 is weaker than the clips, and -2
    // is weaker than the root layer's 7.
    write("asset.usda", R"(def "Asset" {
    def "Geo" { double x = -1
        double y = 3 }
    def "Own" { double x = -2 }
}
)");
    // The set has no times table, so clip time equals stage time and 5 gives 50 on Geo. The 50 on
    // Own is there to lose against the 7.
    write("clip.usda", "def \"Clip\" { def \"Geo\" { double x.timeSamples = { 0: 0, 10: 100 } }\n"
                       "  def \"Own\" { double x.timeSamples = { 0: 50 } } }\n");
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        const char* name;
        double time;
        const char* want;
    };
    // For clip values the layer reported is the one that holds the clips dictionary, root.usda,
    // and neither the clip file nor the referenced asset.
    const Case cases[] = {
        {"/M/Geo", "x", 0, "0@root.usda Value_Clips"},
        {"/M/Geo", "x", 5, "50@root.usda Value_Clips"},
        {"/M/Geo", "x", 10, "100@root.usda Value_Clips"},
        {"/M/Geo", "y", 5, "3@asset.usda Default_At_Time"},
        {"/M/Own", "x", 5, "7@root.usda Default_At_Time"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.prim, c.name, c.time), c.want) << c.prim << "." << c.name << " at " << c.time;
}

}  // namespace
