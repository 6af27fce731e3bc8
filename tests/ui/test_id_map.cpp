#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ui/id_map.h"

// The flat map against std::map under random inserts and erasures, with keys
// chosen to collide in a small table so that probe runs wrap around its end.
TEST(UiIdMap, MatchesAReferenceMapUnderInsertAndErase) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        ui::Id_Map<int> map;
        map.init(std::pmr::new_delete_resource(), 8);
        std::map<uint64_t, int> ref;
        for (int step = 0; step < 2000; ++step) {
            uint64_t key = 1 + rng() % 97;
            if (rng() % 3) {
                bool inserted = false;
                int* v = map.find_or_insert(key, &inserted);
                EXPECT_EQ(inserted, ref.count(key) == 0);
                if (inserted) EXPECT_EQ(*v, 0);
                *v = (int)step;
                ref[key] = (int)step;
            } else {
                uint64_t cut = rng() % 97;
                map.erase_if([&](uint64_t k, int) { return k % 5 == cut % 5; });
                for (auto it = ref.begin(); it != ref.end();) it = it->first % 5 == cut % 5 ? ref.erase(it) : ++it;
            }
            ASSERT_EQ(map.size(), ref.size());
        }
        for (uint64_t k = 1; k <= 97; ++k) {
            const int* v = map.find(k);
            auto it = ref.find(k);
            ASSERT_EQ(v != nullptr, it != ref.end()) << k;
            if (v) EXPECT_EQ(*v, it->second);
        }
        EXPECT_EQ(map.find(0), nullptr);
    }
}
