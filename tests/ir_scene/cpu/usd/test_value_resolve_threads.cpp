// Eight threads resolving values, metadata and transforms on one stage at once
// get the answers one thread gets alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"
#include "support/corpus.h"

namespace {

constexpr double DEFAULT_TIME = std::numeric_limits<double>::quiet_NaN();

// Turns everything one stage can answer into a single text, so that comparing strings compares
// sources, values, metadata and matrices at once. Walks, attribute lists and time lists keep a
// fixed order; two walks of the same stage therefore differ only if an answer differs.
struct Threaded_Resolve : usd_test::Stage_Fixture {
    // Every answer this thread gets for the stage's prims, as text.
    std::string answers(const std::vector<double>& times) {
        // Local to the call because a monotonic buffer has no locking: each walk, and so each
        // thread, allocates from its own. Values need to live only until they are dumped; the
        // returned string owns its text.
        std::pmr::monotonic_buffer_resource mem;
        std::string out;
        // A failed query still writes a line, "-", so a missing answer cannot vanish from the
        // comparison.
        auto append = [&](bool ok, const usd::Sdf_Value& v) {
            if (ok) usd::sdf_value_dump(out, v, stage.token_pool, stage.path_table, 64);
            out += ok ? "\n" : "-\n";
        };
        const char* attributes[] = {"xformOpOrder", "points", "extent", "primvars:displayColor", "xformOp:translate",
                                    "xformOp:orient", "xformOp:transform"};
        const char* prim_fields[] = {"kind", "apiSchemas", "customData", "assetInfo", "specifier", "instanceable"};
        for (const usd::Usd_Prim_Record& prim : stage.prims) {
            for (const char* name : attributes)
                for (double t : times) {
                    auto r = usd::usd_resolve_attribute_with_layer_by_id(&stage, prim.path, token(name), t, true,
                                                                         nullptr, &mem);
                    // The source goes in beside the value: the same number from a default and from
                    // a sample must not compare equal.
                    out += usd::enum_name(r.source);
                    append(r.ok, r.value);
                }
            for (const char* field : prim_fields) {
                auto [v, ok] = usd::usd_resolve_prim_metadata_by_id(&stage, prim.path, token(field), &mem);
                append(ok, v);
            }
            for (usd::Token_Id name : prim.property_names) {
                auto [property, found] = usd::sdf_path_find_property(stage.path_table, prim.path, name);
                if (!found) continue;
                auto [v, ok] = usd::usd_resolve_property_metadata_by_id(&stage, property, token("interpolation"), &mem);
                append(ok, v);
            }
            usd::Matrix4f w = usd::usd_compute_scene_world_transform_f32(&stage, prim.path, nullptr);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) out += std::to_string(w.m[r][c]) + " ";
            out += "\n";
        }
        return out;
    }

    // The reference text is finished on the calling thread before any worker starts.
    void check_threads_agree(const std::string& file, const std::vector<double>& times) {
        ASSERT_TRUE(usd::usd_stage_open(&stage, lmk_test::corpus_path("usd/") + file)) << file;
        const std::string expected = answers(times);
        // Guards against an empty walk, whose texts would all agree without testing anything.
        ASSERT_GT(expected.size(), 100u);
        // Sized before the threads start, so the vector never reallocates and each thread writes
        // only its own element, without a lock.
        std::vector<std::string> got(8);
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                // Each thread repeats the walk, so that the threads overlap.
                for (int round = 0; round < 3; ++round) got[i] = answers(times);
                common::temp_free_all();
            });
        for (std::thread& t : threads) t.join();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both whole texts.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected) << file << ": thread " << i;
    }
};

TEST_F(Threaded_Resolve, TextStageAtTheDefaultTime) {
    LMK_NEED_CORPUS();
    check_threads_agree("full_assets/Teapot/DrawModes.usd", {DEFAULT_TIME});
}

TEST_F(Threaded_Resolve, CrateStageAtSeveralTimes) {
    LMK_NEED_CORPUS();
    // Crate values decode on demand, under each layer's lock.
    check_threads_agree("test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", {DEFAULT_TIME, 0.0, 15.0, 45.0, 74.5, 100.0});
}

}  // namespace
