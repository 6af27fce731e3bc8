// Loads a shader library compiled from dialect source and checks what the
// loader relies on: unmangled exported entry points and visible functions,
// nothing else exported, and the host services pointer it sets.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rhi/kernel_abi.h"
#include "rhi/prelude/device_views.h"
#include "rhi/prelude/host_services.h"

namespace {

// The kernel finds this block through args.buffers[1], so the field order and sizes have to match
// what it reads. The explicit padding puts the 8-byte address at offset 8.
struct Library_Params {
    uint32_t count;
    uint32_t _pad;
    uint64_t out_addr;
};

// The kind comes first, as it does in Lmk_Function_Table_View. The rest is private to hit_plane,
// which receives the address from heap slot 0.
struct Plane {
    uint32_t kind = LMK_OBJECT_KIND_ACCELERATION_STRUCTURE;
    float height = 4.0f;
};

// Solves origin.y + t * direction.y = height for t. A ray from y = 10 with direction.y = -1 gives
// (10 - 4) / 1 = 6. The origin's x is returned as the instance id, so the test can tell which
// thread's ray produced a hit.
void hit_plane(void*, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit) {
    const Plane* p = static_cast<const Plane*>(structure);
    hit->type = LMK_HIT_TRIANGLE;
    hit->distance = (ray->origin[1] - p->height) / -ray->direction[1];
    hit->instance_id = uint32_t(ray->origin[0]);
}

// Owns the dlopen handle for one test. Symbols fetched from it are valid only while this object
// lives. RTLD_NOW makes unresolved symbols fail at load, and a failed load leaves a null handle
// for the tests to check.
struct Library {
    void* handle = nullptr;
    Library() { handle = dlopen(PRELUDE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
    ~Library() {
        if (handle) dlclose(handle);
    }
};

}  // namespace

TEST(prelude_library, exports_entry_points_by_plain_name) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib.handle, "trace_and_shade"), nullptr);
    EXPECT_NE(dlsym(lib.handle, "evaluate_material_0"), nullptr);
    EXPECT_NE(dlsym(lib.handle, "evaluate_material_1"), nullptr);
    EXPECT_NE(dlsym(lib.handle, "lmk_entry__trace_and_shade"), nullptr);
    EXPECT_NE(dlsym(lib.handle, "lmk_host_services"), nullptr);
    EXPECT_NE(dlsym(lib.handle, "library_fragment"), nullptr);
    EXPECT_EQ(dlsym(lib.handle, "helper_not_exported"), nullptr);
}

TEST(prelude_library, kernel_runs_with_services_and_function_table_from_the_loader) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<Lmk_Kernel_Entry>(dlsym(lib.handle, "lmk_entry__trace_and_shade"));
    // dlsym returns the address of the library's variable, hence a pointer to the services
    // pointer.
    auto services_slot = static_cast<const Lmk_Host_Services**>(dlsym(lib.handle, "lmk_host_services"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(services_slot, nullptr);
    EXPECT_EQ(*services_slot, nullptr);

    Lmk_Host_Services services{};
    services.version = LMK_HOST_SERVICES_VERSION;
    services.struct_size = sizeof(services);
    services.intersect_closest = &hit_plane;
    *services_slot = &services;

    // Table slot 1 resolves to nothing: odd threads get the stub.
    Lmk_Void_Function functions[2] = {reinterpret_cast<Lmk_Void_Function>(dlsym(lib.handle, "evaluate_material_0")),
                                      nullptr};
    Lmk_Function_Table_View table{LMK_OBJECT_KIND_FUNCTION_TABLE, 2, functions};
    Plane plane;
    std::vector<uint64_t> heap(4, 0);
    heap[0] = uint64_t(uintptr_t(&plane));
    heap[1] = uint64_t(uintptr_t(&table));

    const uint32_t count = 6;
    // Each thread owns eight floats, four for the hit and four for the shaded colour. The fill of
    // -7 reveals any value left unwritten.
    std::vector<float> out(count * 2 * 4, -7.0f);
    Library_Params params{count, 0, uint64_t(uintptr_t(out.data()))};
    Lmk_Dispatch_Args args;
    std::memset(&args, 0, sizeof(args));
    args.buffers[0] = uint64_t(uintptr_t(heap.data()));
    args.buffers[1] = uint64_t(uintptr_t(&params));
    args.threads_per_grid = {count, 1, 1};
    args.threads_per_threadgroup = {4, 1, 1};
    // Six threads in groups of four need two groups, the second only half full. Threads 6 and 7
    // must not run, because out has room for six.
    args.threadgroups_per_grid = {2, 1, 1};
    entry(&args, Lmk_Uint3{0, 0, 0}, Lmk_Uint3{2, 1, 1});

    for (uint32_t t = 0; t < count; ++t) {
        const float* hit = &out[t * 8];
        const float* shaded = &out[t * 8 + 4];
        EXPECT_EQ(hit[0], 6.0f) << t;  // from y = 10 down to the plane at 4
        EXPECT_EQ(hit[1], float(t));
        if (t % 2 == 0) {
            // evaluate_material_0: position (0.25, t, 1.5) x 2.
            EXPECT_EQ(shaded[0], 0.5f);
            EXPECT_EQ(shaded[1], 2.0f * float(t));
            EXPECT_EQ(shaded[2], 3.0f);
            EXPECT_EQ(shaded[3], 1.0f);
        } else {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(shaded[i], -7.0f);  // stub left it alone
        }
    }
    *services_slot = nullptr;
}
