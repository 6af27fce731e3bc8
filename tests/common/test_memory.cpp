#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "support/address_space.h"

TEST(Arena, ThreadsGetDisjointMemory) {
    common::Arena* arena = common::arena_create(1 << 16, 1 << 16, std::pmr::new_delete_resource());
    ASSERT_NE(arena, nullptr);
    constexpr int THREADS = 8, PER_THREAD = 2000;
    std::vector<std::vector<unsigned char*>> got(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                size_t size = 1 + (size_t)((i * 37 + t) % 300);
                auto* p = static_cast<unsigned char*>(common::arena_alloc(arena, size, 16));
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
                std::memset(p, t + 1, size);
                p[0] = (unsigned char)(t + 1);
                got[t].push_back(p);
            }
        });
    for (auto& w : workers) w.join();
    // Every allocation still holds its own thread's pattern: nothing overlapped.
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < PER_THREAD; ++i) {
            size_t size = 1 + (size_t)((i * 37 + t) % 300);
            for (size_t b = 0; b < size; ++b) ASSERT_EQ(got[t][i][b], t + 1);
        }
    // Blocks were chained beyond the first 64 KiB one.
    EXPECT_GT(arena->reserved_total, (size_t)(1 << 16));
    common::arena_destroy(arena, std::pmr::new_delete_resource());
}

TEST(Arena, LargeAllocationAndMarks) {
    common::Arena* arena = common::arena_create(1 << 16, 1 << 16, std::pmr::new_delete_resource());
    common::Arena_Mark mark = common::arena_mark(arena);
    void* big = common::arena_alloc(arena, 10u << 20, 64);  // larger than any block
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xAB, 10u << 20);
    common::arena_release_to(arena, mark);
    EXPECT_EQ(common::arena_mark(arena).used, mark.used);
    // Impossible sizes fail instead of wrapping.
    EXPECT_EQ(common::arena_alloc(arena, SIZE_MAX - 8, 16), nullptr);
    common::arena_destroy(arena, std::pmr::new_delete_resource());
}

// Address space that cannot be had is a failed allocation, counted for the
// caller that needs to say "out of memory"; a block of the usual size that
// cannot be had gives way to one of just what the allocation needs.
TEST(Arena, AddressSpaceThatCannotBeHadFailsSoftlyAndIsCounted) {
    common::Arena* arena = common::arena_create(1 << 16, 1 << 16, std::pmr::new_delete_resource());
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(common::arena_alloc(arena, size_t(1) << 60, 16), nullptr);
    const uint64_t before = common::allocation_failures();
    EXPECT_THROW((void)arena->allocate(size_t(1) << 60, 16), std::bad_alloc);
    EXPECT_EQ(common::allocation_failures(), before + 1);
    common::arena_destroy(arena, std::pmr::new_delete_resource());

    common::Arena* greedy = common::arena_create(1 << 16, size_t(1) << 60, std::pmr::new_delete_resource());
    ASSERT_NE(greedy, nullptr);
    void* p = common::arena_alloc(greedy, 1 << 20, 16);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 1 << 20);
    EXPECT_LT(greedy->reserved_total, size_t(4) << 20);
    common::arena_destroy(greedy, std::pmr::new_delete_resource());
}

// A thread's first use of scratch memory reserves little address space (a
// process with many threads under an address-space limit ran out of it at 64
// MiB each); a thread that needs more keeps one large block between scopes,
// so that the next scope reuses it, pages and all.
TEST(TempArena, ANewThreadReservesLittleAndKeepsOneLargeBlockBetweenScopes) {
    std::thread([] {
        auto* temp = static_cast<common::Arena*>(common::temp_allocator());
        EXPECT_LE(temp->reserved_total, size_t(1) << 20);
        void* first = nullptr;
        size_t reserved = 0;
        for (int round = 0; round < 3; ++round) {
            common::Temp_Scope scope;
            void* p = scope.allocator()->allocate(size_t(8) << 20, 64);
            std::memset(p, round, size_t(8) << 20);
            if (round == 0) {
                first = p;
                reserved = temp->reserved_total;
                EXPECT_GE(reserved, size_t(64) << 20);
            } else {
                EXPECT_EQ(p, first);
                EXPECT_EQ(temp->reserved_total, reserved);
            }
        }
        EXPECT_NE(temp->spare, nullptr);
        common::temp_free_all();
    }).join();
}

TEST(TempArena, ScopeReleasesAndFrameReset) {
    common::Arena* temp = static_cast<common::Arena*>(common::temp_allocator());
    common::Arena_Mark before = common::arena_mark(temp);
    {
        common::Temp_Scope scope;
        std::pmr::vector<int> v(scope.allocator());
        v.resize(100000, 7);
        EXPECT_EQ(v[99999], 7);
        std::pmr::string s("a string long enough to need the heap", scope.allocator());
        EXPECT_EQ(s.size(), 37u);
    }
    EXPECT_EQ(common::arena_mark(temp).used, before.used);
    (void)common::temp_allocator()->allocate(1000, 8);
    common::temp_free_all();
    // A different thread has its own arena.
    std::pmr::memory_resource* other = nullptr;
    std::thread([&] { other = common::temp_allocator(); }).join();
    EXPECT_NE(other, common::temp_allocator());
}

// A thread that starts when no address space is left (the process at its
// `ulimit -v`) cannot have its scratch arena: its scratch allocations fail
// (std::bad_alloc, counted) and the thread ends normally; per-thread holders
// need nothing at their first use that could stop the process. Once memory is
// there again the next thread gets an arena. Run in a child process, whose
// limit is lowered to about what it already holds.
TEST(TempArena, AThreadThatFindsNoMemoryFailsItsWorkNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        std::mutex m;
        std::condition_variable cv;
        bool started = false, go = false;
        int refused = 0, failures = 0;
        std::thread worker([&] {
            // The runtime's own per-thread state (exception globals, the
            // sanitizer's thread storage) is set up before the limit too.
            try {
                throw 0;
            } catch (int) {
            }
            std::unique_lock<std::mutex> lock(m);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
            const uint64_t before = common::allocation_failures();
            for (int round = 0; round < 2; ++round) {
                common::Temp_Scope scope;
                try {
                    (void)scope.allocator()->allocate(4096, 16);
                } catch (const std::bad_alloc&) {
                    refused++;
                }
            }
            failures = int(common::allocation_failures() - before);
        });
        {
            // The thread's own start (stack guard, the sanitizer's signal
            // stack) runs before the limit is lowered: only its work meets it.
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return started; });
        }
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        // A few pages to spare (the sanitizer's own bookkeeping takes pages
        // at a thread's first use of thread storage), not the 64 KiB the
        // smallest arena block needs.
        const rlimit tight{(lmk_test::address_space_kib() + 32) * 1024, old.rlim_max};
        setrlimit(RLIMIT_AS, &tight);
        {
            std::lock_guard<std::mutex> lock(m);
            go = true;
        }
        cv.notify_all();
        worker.join();
        setrlimit(RLIMIT_AS, &old);
        bool later = false;
        std::thread([&] {
            common::Temp_Scope scope;
            std::memset(scope.allocator()->allocate(4096, 16), 1, 4096);
            later = true;
        }).join();
        std::exit(refused == 2 && failures >= 2 && later ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(TrackingAllocator, ReportsOneDeliberateLeak) {
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::new_delete_resource());
    void* kept = tracking.allocate(48, 16);
    void* freed = tracking.allocate(100, 8);
    tracking.deallocate(freed, 100, 8);
    EXPECT_EQ(common::tracking_live_count(&tracking), 1u);
    EXPECT_EQ(common::tracking_live_bytes(&tracking), 48u);

    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(common::tracking_report(&tracking, out), 1u);
    std::rewind(out);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    std::string report(buf, n);
    EXPECT_NE(report.find("Tracking allocator: 1 leaked allocation (48 bytes)"), std::string::npos) << report;
    EXPECT_NE(report.find("48 bytes at"), std::string::npos) << report;

    tracking.deallocate(kept, 48, 16);
    FILE* clean = std::tmpfile();
    EXPECT_EQ(common::tracking_report(&tracking, clean), 0u);
    std::fclose(clean);
    common::tracking_allocator_destroy(&tracking);
}

TEST(TrackingAllocatorDeathTest, BadFreeStopsTheProgram) {
    EXPECT_DEATH(
        {
            common::Tracking_Allocator tracking;
            common::tracking_allocator_init(&tracking, std::pmr::new_delete_resource());
            int local = 0;
            tracking.deallocate(&local, sizeof local, alignof(int));
        },
        "bad free");
}

TEST(PassArena, InitAllocateDestroy) {
    common::Pass_Arena pass;
    ASSERT_TRUE(common::pass_arena_init(&pass, std::pmr::new_delete_resource()));
    ASSERT_NE(pass.allocator, nullptr);
    EXPECT_EQ(pass.arena->min_block_size, 4u << 20);
    {
        std::pmr::vector<double> v(pass.allocator);
        v.assign(1 << 20, 1.5);  // 8 MiB: chains a second block
        EXPECT_EQ(v.back(), 1.5);
    }
    common::pass_arena_destroy(&pass);
    EXPECT_EQ(pass.arena, nullptr);
    EXPECT_EQ(pass.allocator, nullptr);
    EXPECT_EQ(pass.backing, nullptr);
}

TEST(PassArenaDeathTest, NilArena) { EXPECT_DEATH(common::pass_arena_init(nullptr, nullptr), "Pass_Arena pointer is nil"); }

TEST(StringPool, InternsByContent) {
    common::String_Pool pool;
    EXPECT_TRUE(common::string_pool_intern(&pool, "").empty());
    EXPECT_EQ(pool.arena, nullptr);  // the empty string never touches the arena
    EXPECT_EQ(pool.block_size, 0u);

    std::string a = "diffuse_color", b = "diffuse_color";
    std::string_view ca = common::string_pool_intern(&pool, a);
    std::string_view cb = common::string_pool_intern(&pool, b);
    EXPECT_EQ(ca.data(), cb.data());
    EXPECT_NE(ca.data(), a.data());
    EXPECT_EQ(ca, "diffuse_color");
    EXPECT_EQ(pool.block_size, 65536u);
    a = "overwritten!!";  // the caller's bytes are never referenced
    EXPECT_EQ(common::string_pool_intern(&pool, "diffuse_color").data(), ca.data());
    EXPECT_NE(common::string_pool_intern(&pool, "diffuse").data(), ca.data());

    common::string_pool_destroy(&pool);
    EXPECT_EQ(pool.arena, nullptr);
    EXPECT_EQ(common::string_pool_intern(&pool, "again"), "again");  // usable from scratch
    common::string_pool_destroy(&pool);
}

TEST(StringPool, KeepsPresetBlockSizeAndGrows) {
    common::String_Pool pool;
    pool.block_size = 4096;
    std::vector<std::string_view> copies;
    for (int i = 0; i < 20000; ++i) copies.push_back(common::string_pool_intern(&pool, "name_" + std::to_string(i)));
    EXPECT_EQ(pool.block_size, 4096u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(copies[i], "name_" + std::to_string(i));
        ASSERT_EQ(common::string_pool_intern(&pool, copies[i]).data(), copies[i].data());
    }
    common::string_pool_destroy(&pool);
}

TEST(StringPool, SharedUnderOwnersLockAcrossThreads) {
    // A pool is not locked itself; owners that share one wrap it in their own lock.
    common::String_Pool pool;
    std::mutex lock;
    std::vector<std::vector<const char*>> seen(8);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::string s = "token_" + std::to_string(i);
                std::lock_guard<std::mutex> g(lock);
                seen[t].push_back(common::string_pool_intern(&pool, s).data());
            }
        });
    for (auto& w : workers) w.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
    common::string_pool_destroy(&pool);
}

TEST(StringPoolDeathTest, NilPool) { EXPECT_DEATH(common::string_pool_intern(nullptr, "x"), "String_Pool pointer is nil"); }

// Two loads at once on two threads, each with a worker it hands its scope
// to, while a thread that works for no load (a frame being drawn) fails too:
// the failing load counts its own failures and keeps the first of its names;
// the other, still running while all that happens, counts nothing and names
// nothing. Tentative failures count for neither.
TEST(Load_Scope, ALoadCountsAndNamesOnlyItsOwnFailures) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: the quiet load runs; 2: the failing one has failed
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto reach = [&](int s) {
        std::lock_guard<std::mutex> lock(m);
        stage = s;
        cv.notify_all();
    };
    bool quiet_ran_out = true, failing_ran_out = false;
    std::string quiet_named = "?", failing_named;
    std::thread quiet([&] {
        const common::Load_Scope load;
        std::thread worker([&, scope = common::current_load_scope()] {
            const common::Load_Worker_Scope in_load(scope);
            reach(1);
            wait_for(2);
        });
        worker.join();
        quiet_ran_out = load.ran_out();
        quiet_named = load.first_unmade();
    });
    std::thread failing([&] {
        wait_for(1);
        const common::Load_Scope load;
        std::thread([scope = common::current_load_scope()] {
            const common::Load_Worker_Scope in_load(scope);
            {
                const common::Tentative_Allocation_Scope ahead;
                common::note_unmade("the layer ahead.usda could not be read");
            }
            common::note_unmade("the layer first.usda could not be read");
        }).join();
        common::note_allocation_failure();
        common::note_unmade("the layer second.usda could not be read");
        // A frame drawn meanwhile, for no load.
        std::thread([] {
            common::note_allocation_failure();
            common::note_unmade("the viewport's image could not be made");
        }).join();
        failing_ran_out = load.ran_out();
        failing_named = load.first_unmade();
        reach(2);
    });
    quiet.join();
    failing.join();
    EXPECT_FALSE(quiet_ran_out);
    EXPECT_EQ(quiet_named, "");
    EXPECT_TRUE(failing_ran_out);
    EXPECT_EQ(failing_named, "the layer first.usda could not be read");
    // The scope ended with its thread: this one works for no load.
    EXPECT_EQ(common::current_load_scope(), nullptr);
}

// However many things a load could not make, it names the first one (the
// names are not kept in a ring that later ones overwrite); a failure
// without a name before it names nothing, and a long name is cut in the
// middle, not lost: its start and its end stay.
TEST(Load_Scope, ManyFailuresNameTheFirst) {
    struct Case {
        int unnamed_first;
        int named;
        size_t name_length;
    } cases[] = {{0, 20, 30}, {1, 40, 30}, {0, 1, 500}};
    for (const Case& c : cases) {
        const common::Load_Scope load;
        for (int i = 0; i < c.unnamed_first; ++i) common::note_allocation_failure();
        std::vector<std::string> names;
        for (int i = 0; i < c.named; ++i) {
            names.push_back("the layer s" + std::to_string(i) + ".usda could not be read");
            names.back().resize(std::max(names.back().size(), c.name_length), 'x');
            common::note_unmade(names.back());
        }
        EXPECT_TRUE(load.ran_out());
        const std::string first = load.first_unmade();
        EXPECT_FALSE(first.empty());
        EXPECT_GE(first.size(), std::min<size_t>(names[0].size(), 100u)) << first;
        EXPECT_LE(first.size(), 200u) << first;
        if (names[0].size() <= 200) {
            EXPECT_EQ(first, names[0]);
            continue;
        }
        const size_t cut = first.find("...");
        ASSERT_NE(cut, std::string::npos) << first;
        EXPECT_TRUE(names[0].starts_with(first.substr(0, cut))) << first;
        EXPECT_TRUE(names[0].ends_with(first.substr(cut + 3))) << first;
    }
}

// A long name whose characters take several bytes each is cut between
// characters, at both ends of the cut.
TEST(Load_Scope, ALongNameIsCutBetweenCharacters) {
    for (const std::string unit : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB2"}) {
        std::string name = "the layer /";
        while (name.size() < 300) name += unit;
        name += "/board.usda could not be read";
        const common::Load_Scope load;
        common::note_unmade(name);
        const std::string first = load.first_unmade();
        const size_t cut = first.find("...");
        ASSERT_NE(cut, std::string::npos) << first;
        const std::string head = first.substr(0, cut), tail = first.substr(cut + 3);
        EXPECT_TRUE(name.starts_with(head));
        EXPECT_TRUE(tail.ends_with("/board.usda could not be read")) << tail;
        // Whole characters on both sides of the cut.
        EXPECT_EQ((head.size() - std::string("the layer /").size()) % unit.size(), 0u) << head;
        EXPECT_EQ((tail.size() - std::string("/board.usda could not be read").size()) % unit.size(), 0u) << tail;
    }
}
