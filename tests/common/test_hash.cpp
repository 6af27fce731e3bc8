// The one FNV-1a of the tree and the processor probe. Hashes are stored in
// files and caches (node type keys, material text hashes, shader cache keys),
// so their values are pinned here: a change would silently invalidate them.

#include <gtest/gtest.h>

#include <string>

#include "common/cpu.h"
#include "common/hash.h"

namespace {

TEST(fnv1a, PublishedValuesAndContinuation) {
    // Test vectors published with the algorithm.
    struct Case {
        const char* text;
        uint32_t h32;
        uint64_t h64;
    };
    const Case cases[] = {
        {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
        {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
        {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::fnv1a32(c.text), c.h32);
        EXPECT_EQ(common::fnv1a64(c.text), c.h64);
        EXPECT_EQ(common::fnv1a64_bytes(c.text, std::string(c.text).size()), c.h64);
    }
    // Hashing in pieces continues from the previous result.
    EXPECT_EQ(common::fnv1a64("bar", common::fnv1a64("foo")), common::fnv1a64("foobar"));
    EXPECT_EQ(common::fnv1a32("bar", common::fnv1a32("foo")), common::fnv1a32("foobar"));
    // Bytes above 0x7f count as unsigned.
    EXPECT_EQ(common::fnv1a32("\xff"), (0x811c9dc5u ^ 0xffu) * 0x01000193u);
    // One step over a whole word.
    EXPECT_EQ(common::fnv1a64_step(common::FNV1A64_OFFSET, 7), (0xcbf29ce484222325ull ^ 7) * 0x100000001b3ull);
    static_assert(common::fnv1a32("core") == 0xdd5e607eu, "usable in constant expressions");
}

TEST(cpu_probe, FeaturesAreConsistentAndTheIdentityIsStable) {
    const common::Cpu_Features& f = common::cpu_features();
    EXPECT_EQ(&f, &common::cpu_features()) << "probed once";
    if (f.avx2 || f.fma || f.f16c || f.avx512f) EXPECT_TRUE(f.avx) << "the wider extensions need the system's AVX";
    const std::string id = common::cpu_identity();
    EXPECT_EQ(id.rfind("cpu ", 0), 0u) << id;
    EXPECT_EQ(id, common::cpu_identity());
#if defined(__x86_64__)
    EXPECT_NE(id.find(" 1:"), std::string::npos) << id;
#endif
}

}  // namespace
