// Concurrent interning: threads that intern the same new tokens and paths at
// the same time must agree on every id, and the tables must never hold one text
// twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "usd_test_fixture.h"

namespace {

using usd::Path_Id;
using usd::Token_Id;

// Also the count of each start latch, so every started thread has to arrive there or the others
// wait forever.
constexpr int THREADS = 8;

// Returns a permutation of 0 to n-1 fixed by the seed. Threads pass different seeds, so they reach
// the same text at different moments and take turns at being first.
std::vector<size_t> shuffled_order(size_t n, unsigned seed) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

// Eight threads intern the same 3000 texts in different orders while also reading them back.
// Afterwards the ids have to match across threads, and the pool must have grown by one entry per
// text.
TEST(UsdConcurrency, ThreadsAgreeOnNewTokens) {
    usd::Token_Pool pool;
    ASSERT_TRUE(usd::token_pool_init(&pool, std::pmr::new_delete_resource(), 64));
    std::vector<std::string> texts;
    // 3001 is prime and does not divide 7919, so the 3000 texts are all distinct but not in
    // numeric order: i = 1 gives "token_1917", i = 2 gives "token_833".
    for (int i = 0; i < 3000; ++i) texts.push_back("token_" + std::to_string(i * 7919 % 3001));
    // Sized before the threads start, and each thread writes to its own row, so the results need
    // no lock.
    std::vector<std::vector<Token_Id>> ids(THREADS, std::vector<Token_Id>(texts.size()));
    std::vector<std::vector<std::string_view>> views(THREADS, std::vector<std::string_view>(texts.size()));
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<size_t> order = shuffled_order(texts.size(), 1000 + t);
            // Waits until all threads have finished shuffling, so that the interning overlaps as
            // much as possible.
            start.arrive_and_wait();
            for (size_t i : order) {
                ids[t][i] = usd::token_intern(&pool, texts[i]);
                // Readers run alongside the writers.
                views[t][i] = usd::token_to_string(&pool, ids[t][i]);
                EXPECT_TRUE(usd::token_find(&pool, texts[i]).second);
            }
        });
    }
    // Joining makes the threads' writes visible here, so the checks below can read the results
    // without further synchronisation.
    for (auto& th : threads) th.join();

    for (int t = 1; t < THREADS; ++t) EXPECT_EQ(ids[t], ids[0]) << "thread " << t;
    // The test expects 80 entries ahead of its own, hence 3080 in total. A higher count would mean
    // that racing threads stored one text twice.
    EXPECT_EQ(pool.ids->size(), 80u + texts.size());
    std::set<Token_Id> distinct(ids[0].begin(), ids[0].end());
    EXPECT_EQ(distinct.size(), texts.size());
    // The set is ordered, so its first element is the smallest new id, which has to follow
    // directly after the 80 earlier entries.
    EXPECT_EQ(*distinct.begin(), 80u);
    for (size_t i = 0; i < texts.size(); ++i) {
        // These views were taken while the pool was still growing; comparing them now shows that
        // growth did not move or overwrite the text. It has to happen before the pool is
        // destroyed.
        for (int t = 0; t < THREADS; ++t) ASSERT_EQ(views[t][i], texts[i]);
    }
    usd::token_pool_destroy(&pool);
}

using UsdConcurrencyPaths = usd_test::Path_Fixture;

// Does the same for paths, where one parse can create several nodes and tokens, and adds
// operations that derive new paths from the parsed ones.
TEST_F(UsdConcurrencyPaths, ThreadsAgreeOnNewPaths) {
    std::vector<std::string> texts;
    // The small moduli make many texts share parents, so threads compete for inner nodes as well
    // as leaves. For i = 17 the group is "/root/g1" and the third text is
    // "/root/g1{v=a2}c17.rel[/root/g1/item17]".
    for (int i = 0; i < 300; ++i) {
        std::string g = "/root/g" + std::to_string(i % 16);
        std::string item = g + "/item" + std::to_string(i);
        texts.push_back(item);
        texts.push_back(item + ".attr");
        texts.push_back(g + "{v=a" + std::to_string(i % 3) + "}c" + std::to_string(i) + ".rel[" + item + "]");
        texts.push_back("../up" + std::to_string(i % 7) + "/x" + std::to_string(i) + ".p");
        texts.push_back(item + ".p.mapper[" + g + "{w=b}].arg");
        texts.push_back(item + ".r[/root/t" + std::to_string(i % 5) + ".q[" + g + "]].expression");
    }
    const size_t n = texts.size();
    // One thread's results, indexed like `texts` whatever order the thread worked in, so whole
    // vectors can be compared between threads.
    struct Result {
        std::vector<Path_Id> parsed, stripped, joined, moved, children;
        std::vector<std::string> printed;
    };
    std::vector<Result> results(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            Result& r = results[t];
            r.parsed.assign(n, 0);
            r.stripped.assign(n, 0);
            r.joined.assign(n, 0);
            r.moved.assign(n, 0);
            r.children.assign(n, 0);
            r.printed.assign(n, "");
            std::vector<size_t> order = shuffled_order(n, 77 + t);
            // Prepared before the latch, so the loop starts with the contended texts.
            Path_Id root = usd::sdf_path_parse(&table, &pool, "/root").first;
            Path_Id moved_root = usd::sdf_path_parse(&table, &pool, "/moved").first;
            Token_Id leaf = usd::token_intern(&pool, "leaf");
            start.arrive_and_wait();
            for (size_t i : order) {
                auto [id, ok] = usd::sdf_path_parse(&table, &pool, texts[i]);
                EXPECT_TRUE(ok) << texts[i];
                r.parsed[i] = id;
                r.printed[i] = std::string(usd::sdf_path_to_string(&table, &pool, id));
                r.stripped[i] = usd::sdf_path_strip_all_variant_selections(&table, &pool, id);
                // Fails alike on every thread for relative paths.
                Path_Id anchor = usd::sdf_path_get_prim_path(&table, r.stripped[i]);
                r.joined[i] = usd::sdf_path_join(&table, &pool, anchor, "n/o.p").first;
                Path_Id prim = usd::sdf_path_get_prim_path(&table, id);
                // Moves "/root/g1/item17" to "/moved/g1/item17". The success flag is dropped here;
                // what counts is that all threads get the same id.
                r.moved[i] = usd::sdf_path_replace_prefix(&table, &pool, id, root, moved_root).first;
                // Where the prim part is not a prim path, no child is appended and the entry keeps
                // its initial 0, alike on each thread.
                if (usd::sdf_path_is_prim_path(&table, prim))
                    r.children[i] = usd::sdf_path_append_child(&table, &pool, prim, leaf).first;
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 1; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(results[t].parsed, results[0].parsed);
        EXPECT_EQ(results[t].printed, results[0].printed);
        EXPECT_EQ(results[t].stripped, results[0].stripped);
        EXPECT_EQ(results[t].joined, results[0].joined);
        EXPECT_EQ(results[t].moved, results[0].moved);
        EXPECT_EQ(results[t].children, results[0].children);
    }

    // Asking again on one thread finds everything and creates nothing.
    size_t nodes = node_count();
    // Both counts are taken after the joins and before the repeated parsing, so any growth comes
    // from the loop below.
    size_t tokens = pool.ids->size();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(usd::sdf_path_parse(&table, &pool, texts[i]).first, results[0].parsed[i]);
        // Parsing the printed form must lead back to the same id, which checks that printing loses
        // nothing.
        EXPECT_EQ(usd::sdf_path_parse(&table, &pool, results[0].printed[i]).first, results[0].parsed[i]);
    }
    EXPECT_EQ(node_count(), nodes);
    EXPECT_EQ(pool.ids->size(), tokens);

    // No two nodes share a text, and no text was interned twice.
    std::set<std::string> seen;
    // Starts at 1 because id 0 stands for no path. `insert` reports false for a text already seen,
    // which exposes two nodes that print alike.
    for (Path_Id id = 1; id < node_count(); ++id) EXPECT_TRUE(seen.insert(text(id)).second) << text(id);
    std::set<std::string_view> token_texts;
    // The set compares contents, not addresses, so a text stored twice would collapse into one
    // element and leave the set smaller than the pool.
    for (uint32_t i = 0; i < pool.ids->size(); ++i) token_texts.insert((*pool.ids)[i]);
    EXPECT_EQ(token_texts.size(), pool.ids->size());
}

}  // namespace
