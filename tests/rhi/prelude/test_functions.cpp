// Visible function tables and [[visible]] functions, the way the shading
// kernel calls material functions.
#include <gtest/gtest.h>

#include "rhi/prelude/prelude.h"

// The read-only input of a material call. Each of the two test functions copies a different field
// into the payload, so the emission shows both which slot ran and that its arguments arrived
// intact.
struct Test_Context {
    float3 normal;
    uint flags;
};
struct Test_Payload {
    float4 emission;
    uint lobe_count;
};
// A function type, not a pointer type, used as the table's template argument. Table entries are
// cast to Lmk_Void_Function, so the compiler cannot check them against this signature: change it
// together with both functions below.
typedef void Material_Func(thread const Test_Context& ctx, thread Test_Payload& payload,
                           ResourceDescriptorHeap_t ResourceDescriptorHeap);

[[visible]] void prelude_test_material_0(thread const Test_Context& ctx, thread Test_Payload& payload,
                                         ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    payload.emission = float4(ctx.normal, 1.0f);
    payload.lobe_count = 1;
}

[[visible]] void prelude_test_material_1(thread const Test_Context& ctx, thread Test_Payload& payload,
                                         ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    payload.emission = float4(float(ctx.flags));
    payload.lobe_count = 2;
}

typedef int Counter_Func(int);

namespace {

// Starts the payload at values that neither material function writes (-1 and 99). A lobe_count of
// 99 afterwards therefore means that the stub ran. The flags value 7 is what material 1 turns into
// its emission.
Test_Payload call_slot(visible_function_table<Material_Func> table, uint index) {
    Test_Context ctx{float3(0.0f, 1.0f, 0.0f), 7u};
    Test_Payload payload{float4(-1.0f), 99u};
    table[index](ctx, payload, ResourceDescriptorHeap_t(nullptr));
    return payload;
}

}  // namespace

TEST(prelude_functions, table_calls_slots_and_stubs_empty_ones) {
    // Slot 1 could not be resolved: the table holds a null entry there.
    Lmk_Void_Function entries[3] = {reinterpret_cast<Lmk_Void_Function>(&prelude_test_material_0), nullptr,
                                    reinterpret_cast<Lmk_Void_Function>(&prelude_test_material_1)};
    Lmk_Function_Table_View view{LMK_OBJECT_KIND_FUNCTION_TABLE, 3, entries};
    // A heap slot holds just the address of the view as a 64-bit integer, so view and entries must
    // outlive each call made through the table.
    BindlessResource slots[1] = {BindlessResource{uint64_t(uintptr_t(&view))}};
    ResourceDescriptorHeap_t heap(slots);
    visible_function_table<Material_Func> table = heap[0];
    EXPECT_EQ(table.size(), 3u);

    Test_Payload p0 = call_slot(table, 0);
    EXPECT_EQ(p0.lobe_count, 1u);
    EXPECT_EQ(p0.emission.y, 1.0f);

    Test_Payload empty = call_slot(table, 1);  // harmless: the payload is untouched
    EXPECT_EQ(empty.lobe_count, 99u);
    EXPECT_EQ(empty.emission.x, -1.0f);

    Test_Payload p2 = call_slot(table, 2);
    EXPECT_EQ(p2.lobe_count, 2u);
    EXPECT_EQ(p2.emission.x, 7.0f);

    // Indices past the end are clamped to the last slot.
    EXPECT_EQ(call_slot(table, 3).lobe_count, 2u);
    // The largest uint shows that the clamp does not depend on index + 1, which would wrap to 0
    // here.
    EXPECT_EQ(call_slot(table, 0xFFFFFFFFu).lobe_count, 2u);
}

TEST(prelude_functions, missing_and_dead_tables_call_the_stub) {
    Lmk_Function_Table_View dead{};
    Lmk_Function_Table_View no_entries{LMK_OBJECT_KIND_FUNCTION_TABLE, 0, nullptr};
    const Lmk_Function_Table_View* views[] = {nullptr, &dead, &no_entries};
    // Covers no view at all, a value-initialised view without the function-table kind, and a
    // proper table of size 0, where clamping to a last slot is impossible.
    for (const Lmk_Function_Table_View* view : views) {
        visible_function_table<Material_Func> table{view};
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(call_slot(table, 0).lobe_count, 99u);
        EXPECT_EQ(call_slot(table, 5).lobe_count, 99u);
        // Functions with a result return a zero value from an empty slot.
        visible_function_table<Counter_Func> counters{view};
        EXPECT_EQ(counters[2](41), 0);
    }
}
