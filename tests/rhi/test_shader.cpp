// Shader libraries compiled at run time: kernels dispatched through the
// device, functions linked on each road and called through callable tables,
// compile errors, the library cache, and render pipeline records.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rhi/fault_injection.h"
#include "rhi/residency_set.h"
#include "rhi/rhi_internal.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "rhi_test_util.h"
#include "support/log_capture.h"
#include "support/test_sandbox.h"

namespace {

// One kernel calling table slots 0 and 1, and two visible functions.
const char* const TABLE_SOURCE = R"(
struct Table_Params {
    ulong out_addr;
    uint table_slot;
    uint count;
};

[[visible]] float add_one(float x) { return x + 1.0f; }
[[visible]] float twice(float x) { return x * 2.0f; }

kernel void run_table(ResourceDescriptorHeap_t heap [[buffer(0)]],
                      constant Table_Params& p [[buffer(1)]],
                      uint tid [[thread_position_in_grid]]) {
    if (tid >= p.count) return;
    visible_function_table<float(float)> table = heap[p.table_slot];
    device float* out = (device float*)p.out_addr;
    out[tid] = table[0](float(tid)) + 100.0f * table[1](float(tid));
}
)";

// Host copy of the shader's struct of the same name. The bytes go to the kernel unchanged, so the
// order and sizes have to agree: 8 + 4 + 4 = 16 bytes.
struct Table_Params {
    uint64_t out_addr;
    uint32_t table_slot;
    uint32_t count;
};

// Callback for nftw; returning 0 continues the walk. remove() deletes a directory only when it is
// empty, so the walk has to visit contents before their directory.
int _remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Adds an empty library cache and a few shader helpers to the device fixture. The compiler belongs
// to the device and is made on first use, so a test can destroy it and go on with a fresh one
// whose counters start at 0; several cache tests rely on this.
struct Shader_Fixture : rhi_test::Device_Fixture {
    // As a member it exists before SetUp runs and goes after TearDown, so it covers the whole life
    // of the compiler.
    lmk_test::Shader_Cache cache;  // empty at the start of each test

    void TearDown() override {
        // The compiler hangs on the device, so it goes before the base class takes the device
        // down. A test may have destroyed it already; the call is then made a second time.
        rhi::destroy_shader_compiler(&device);
        rhi_test::Device_Fixture::TearDown();
    }

    // Failure is recorded but does not stop the test, so callers that use the library check its
    // pointer first. The returned record holds a reference that the caller gives back with
    // destroy_shader_library.
    rhi::Shader_Library compile(const char* source) {
        rhi::Shader_Library lib;
        EXPECT_EQ(rhi::create_shader_library(&device, source, &lib), rhi::Shader_Error::None);
        return lib;
    }

    // Reads the counters of the device's current compiler. If there is none, the call makes one,
    // with counters at 0.
    rhi::Shader_Compiler_Stats stats() { return rhi::shader_compiler_stats(rhi::shader_compiler_get(&device)); }

    // Dispatches run_table over `count` threads with the table and returns the output.
    std::vector<float> run_table(const rhi::Compute_Pipeline& pipeline, const rhi::Callable_Table& table,
                                 uint32_t count = 16) {
        // One float per thread, in memory the host can read back after the dispatch.
        rhi::Gpu_Heap heap = make_heap(count * sizeof(float), rhi::Heap_Kind::Readback);
        // The kernel gets the output as a plain address and the table as its slot in the resource
        // heap; it looks the table up itself.
        Table_Params params{rhi::gpu_heap_range(heap).address, table.slot, count};
        rhi::_Cmd_Buffer cmd;
        EXPECT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
        rhi::cmd_begin_compute_pass(&cmd, "Table");
        rhi::cmd_set_compute_pipeline(&cmd, pipeline);
        rhi::cmd_dispatch_with_constants(&cmd, params, count, 1, 1);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        // The wait comes before the mapping is read: until the submission is done the results are
        // not there.
        rhi::queue_submit_and_wait(&queue, &cmd);
        rhi::Heap_Mapping m = rhi::gpu_heap_cpu_range(heap);
        std::vector<float> out(count);
        // The values are copied out because the mapping goes with the heap, destroyed on the next
        // line.
        memcpy(out.data(), m.bytes, count * sizeof(float));
        rhi::destroy_gpu_heap(&heap);
        // Resetting the pool after the finished submission lets a test call run_table again and
        // again.
        rhi::cmd_pool_reset(&pool);
        return out;
    }

    static void expect_both_functions(const std::vector<float>& out) {
        // For i = 3 the kernel gives add_one(3) + 100 * twice(3) = 4 + 600 = 604. The factor 100
        // keeps the two results apart: with the slots swapped it would be 6 + 400 = 406.
        for (uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(i + 1) + 100.0f * float(2 * i)) << i;
    }
};

using rhi_shader_linking = Shader_Fixture;
using rhi_shader_kernels = Shader_Fixture;
using rhi_shader_errors = Shader_Fixture;
using rhi_shader_cache = Shader_Fixture;
using rhi_shader_render = Shader_Fixture;
using rhi_shader_death = rhi_test::Device_Fixture;  // no cache: the death children leave nothing behind
using rhi_shader_services = Shader_Fixture;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// need content check the size.
std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Replaces the whole content. The ASSERT leaves this helper only; the calling test goes on after a
// failure to open.
void write_all(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// ---------------------------------------------------------------------------
// Linking roads and callable tables.

TEST_F(rhi_shader_linking, kernel_calls_visible_functions_on_each_linking_road) {
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    ASSERT_NE(lib.library, nullptr);
    // Compiling a source makes the library but selects no function in it; that is a separate step
    // below.
    EXPECT_EQ(lib.binary_function, nullptr);
    const std::vector<std::string> names = {"add_one", "twice"};

    // Static: linked from source by name; the table short form.
    rhi::Compute_Pipeline static_pipeline;
    ASSERT_EQ(rhi::create_compute_pipeline(&device, lib, "run_table", names, &static_pipeline),
              rhi::Pipeline_Error::None);
    EXPECT_EQ(rhi::compute_pipeline_linking(static_pipeline), rhi::Pipeline_Linking::Static);
    EXPECT_FALSE(rhi::compute_pipeline_accepts_binary_functions(static_pipeline));
    rhi::Callable_Table static_table;
    // The order of the names is the order of the slots, so slot 0 is add_one and slot 1 twice, as
    // the kernel expects. The other ways of linking below keep the same order and can share one
    // check.
    ASSERT_EQ(rhi::create_callable_table(&device, static_pipeline, names, &static_table),
              rhi::Callable_Table_Error::None);
    expect_both_functions(run_table(static_pipeline, static_table));

    // Binary functions, one per record sharing the library.
    rhi::Shader_Library bin_add = lib, bin_twice = lib;
    // These records are plain copies that point to the same library.
    bin_add.binary_function = bin_twice.binary_function = nullptr;
    // Copying a record does not add a reference. One retain per copy balances the three destroy
    // calls at the end of the test.
    rhi::shader_library_retain(lib);
    rhi::shader_library_retain(lib);
    rhi::compile_shader_binary_function(&device, &bin_add, "add_one");
    rhi::compile_shader_binary_function(&device, &bin_twice, "twice");
    ASSERT_NE(bin_add.binary_function, nullptr);
    ASSERT_NE(bin_twice.binary_function, nullptr);
    std::vector<rhi::Linked_Function> binaries = {
        {bin_add.library, bin_add.binary_function, "add_one", rhi::Linked_Function_Kind::Binary},
        {bin_twice.library, bin_twice.binary_function, "twice", rhi::Linked_Function_Kind::Binary},
    };

    // Dynamic: the binaries linked into a new pipeline.
    rhi::Compute_Pipeline_Desc dynamic_desc;
    dynamic_desc.lib = lib;
    dynamic_desc.entry_point = "run_table";
    // The functions are given as binary records instead of names, which is what makes this
    // pipeline link dynamically.
    dynamic_desc.linked_functions = binaries;
    rhi::Compute_Pipeline dynamic_pipeline;
    ASSERT_EQ(rhi::create_compute_pipeline_desc(&device, dynamic_desc, &dynamic_pipeline), rhi::Pipeline_Error::None);
    EXPECT_EQ(rhi::compute_pipeline_linking(dynamic_pipeline), rhi::Pipeline_Linking::Dynamic);
    rhi::Callable_Table dynamic_table;
    ASSERT_EQ(rhi::create_callable_table_desc(&device, dynamic_pipeline, binaries, &dynamic_table),
              rhi::Callable_Table_Error::None);
    expect_both_functions(run_table(dynamic_pipeline, dynamic_table));

    // Re-link: a base without functions that accepts binaries later.
    rhi::Compute_Pipeline_Desc base_desc;
    base_desc.lib = lib;
    base_desc.entry_point = "run_table";
    // Without this flag a pipeline without functions would give no sign that binaries are to be
    // added later; with it, the base can be extended though it has none linked.
    base_desc.force_binary_linking = true;
    rhi::Compute_Pipeline base;
    ASSERT_EQ(rhi::create_compute_pipeline_desc(&device, base_desc, &base), rhi::Pipeline_Error::None);
    EXPECT_TRUE(rhi::compute_pipeline_accepts_binary_functions(base));
    EXPECT_EQ(rhi::compute_pipeline_linked_function_count(base), 0u);
    rhi::Compute_Pipeline_Desc relink_desc = dynamic_desc;
    // The only difference from the dynamic pipeline's description is the base, so the change to
    // Relinked comes from that field.
    relink_desc.base_pipeline = base.state;
    rhi::Compute_Pipeline relinked;
    ASSERT_EQ(rhi::create_compute_pipeline_desc(&device, relink_desc, &relinked), rhi::Pipeline_Error::None);
    EXPECT_EQ(rhi::compute_pipeline_linking(relinked), rhi::Pipeline_Linking::Relinked);
    // The base goes first: the re-linked pipeline keeps what it needs.
    rhi::destroy_compute_pipeline(&base);
    rhi::Callable_Table relinked_table;
    ASSERT_EQ(rhi::create_callable_table_desc(&device, relinked, binaries, &relinked_table),
              rhi::Callable_Table_Error::None);
    expect_both_functions(run_table(relinked, relinked_table));

    // A base that refuses binary functions: linked dynamically instead.
    relink_desc.base_pipeline = static_pipeline.state;
    rhi::Compute_Pipeline refused;
    ASSERT_EQ(rhi::create_compute_pipeline_desc(&device, relink_desc, &refused), rhi::Pipeline_Error::None);
    EXPECT_EQ(rhi::compute_pipeline_linking(refused), rhi::Pipeline_Linking::Dynamic);

    // Mixed kinds go the static road and the table still resolves every slot.
    rhi::Compute_Pipeline_Desc mixed_desc = dynamic_desc;
    // Removing one binary leaves add_one as a binary and twice as a bare name. One such entry is
    // enough to send the whole set the static way.
    mixed_desc.linked_functions[1].binary_function = nullptr;
    rhi::Compute_Pipeline mixed;
    ASSERT_EQ(rhi::create_compute_pipeline_desc(&device, mixed_desc, &mixed), rhi::Pipeline_Error::None);
    EXPECT_EQ(rhi::compute_pipeline_linking(mixed), rhi::Pipeline_Linking::Static);
    EXPECT_TRUE(rhi::compute_pipeline_accepts_binary_functions(mixed));
    rhi::Callable_Table mixed_table;
    ASSERT_EQ(rhi::create_callable_table_desc(&device, mixed, mixed_desc.linked_functions, &mixed_table),
              rhi::Callable_Table_Error::None);
    expect_both_functions(run_table(mixed, mixed_table));

    // Every table owns a distinct slot; destroying gives it back.
    EXPECT_NE(static_table.slot, dynamic_table.slot);
    // The number is kept because destroying the table clears the record.
    uint32_t freed = mixed_table.slot;
    rhi::destroy_callable_table(&mixed_table);
    EXPECT_EQ(mixed_table.table, nullptr);
    // A freed slot does not keep pointing to the old table; it holds the shared dead object until
    // it is used again.
    EXPECT_EQ(rhi::descriptor_slot_read(&device, rhi::Descriptor_Heap_Kind::Resources, freed),
              rhi::dead_slot_object());
    EXPECT_EQ(device.resource_free_list.back(), freed);

    // Tables go before the pipelines they were made from, and the library records last.
    for (rhi::Callable_Table* t : {&static_table, &dynamic_table, &relinked_table}) rhi::destroy_callable_table(t);
    for (rhi::Compute_Pipeline* p : {&static_pipeline, &dynamic_pipeline, &relinked, &refused, &mixed})
        rhi::destroy_compute_pipeline(p);
    rhi::destroy_shader_library(&bin_add);
    rhi::destroy_shader_library(&bin_twice);
    rhi::destroy_shader_library(&lib);
    EXPECT_EQ(lib.library, nullptr);
}

TEST_F(rhi_shader_linking, callable_table_slots_without_a_handle_call_the_stub) {
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    ASSERT_NE(lib.library, nullptr);
    // Only add_one is linked, though the library also contains twice.
    const std::vector<std::string> linked = {"add_one"};
    rhi::Compute_Pipeline pipeline;
    ASSERT_EQ(rhi::create_compute_pipeline(&device, lib, "run_table", linked, &pipeline), rhi::Pipeline_Error::None);

    // For each name, whether the pipeline can supply a function. The expected output follows from
    // it: with slot 0 filled and slot 1 not, thread 3 gives 4 + 100 * 0 = 4; the other way round
    // it gives 400.
    struct Case {
        std::vector<std::string> names;
        std::vector<bool> filled;
    };
    const Case cases[] = {
        {{"add_one", "does_not_exist"}, {true, false}},
        // In the library, but not linked into the pipeline: no handle.
        {{"add_one", "twice"}, {true, false}},
        {{"does_not_exist", "add_one", "add_one"}, {false, true, true}},
    };
    for (const Case& c : cases) {
        rhi::Callable_Table table;
        // A name that cannot be resolved does not fail the creation. The slot is still there, so
        // the later names keep their positions.
        ASSERT_EQ(rhi::create_callable_table(&device, pipeline, c.names, &table), rhi::Callable_Table_Error::None);
        ASSERT_EQ(table.table->view.count, c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(table.table->functions[i] != nullptr, bool(c.filled[i])) << c.names[i];
        // The kernel calls slots 0 and 1 whatever they hold, so an empty slot has to be callable
        // and return 0.
        std::vector<float> out = run_table(pipeline, table, 8);
        for (uint32_t t = 0; t < out.size(); ++t) {
            float slot0 = c.filled[0] ? float(t + 1) : 0.0f;
            float slot1 = c.filled[1] ? float(t + 1) : 0.0f;
            EXPECT_EQ(out[t], slot0 + 100.0f * slot1) << t;
        }
        // A table takes part in residency through the address of its view. Adding and removing
        // take effect with a commit, so each is followed by one before the check.
        rhi::Residency_Set set;
        ASSERT_FALSE(rhi::create_residency_set(&device, "Tables", &set));
        rhi::residency_set_add_callable_table(set, table);
        rhi::residency_set_commit(set);
        EXPECT_TRUE(rhi::residency_set_contains(set, &table.table->view));
        // Removed before the table is destroyed, so that the set does not keep an address of freed
        // memory.
        rhi::residency_set_remove_callable_table(set, table);
        rhi::residency_set_commit(set);
        EXPECT_FALSE(rhi::residency_set_contains(set, &table.table->view));
        rhi::destroy_residency_set(&set);
        rhi::destroy_callable_table(&table);
    }
    rhi::destroy_compute_pipeline(&pipeline);
    rhi::destroy_shader_library(&lib);
}

TEST_F(rhi_shader_linking, pipelines_fail_for_missing_entry_points_and_functions) {
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    ASSERT_NE(lib.library, nullptr);
    rhi::Compute_Pipeline pipeline;
    const std::vector<std::string> none, missing = {"add_one", "not_there"};
    // A visible function is not a kernel: it has no entry thunk.
    EXPECT_EQ(rhi::create_compute_pipeline(&device, lib, "add_one", none, &pipeline),
              rhi::Pipeline_Error::Creation_Failed);
    EXPECT_EQ(pipeline.state, nullptr);
    EXPECT_EQ(rhi::create_compute_pipeline(&device, lib, "no_kernel", none, &pipeline),
              rhi::Pipeline_Error::Creation_Failed);
    // One unknown name among valid ones fails the pipeline as a whole. A callable table, in
    // contrast, leaves such a slot empty.
    EXPECT_EQ(rhi::create_compute_pipeline(&device, lib, "run_table", missing, &pipeline),
              rhi::Pipeline_Error::Creation_Failed);
    EXPECT_EQ(pipeline.state, nullptr);

    // Binary functions: a missing name leaves none; a new one replaces the old.
    rhi::compile_shader_binary_function(&device, &lib, "not_there");
    EXPECT_EQ(lib.binary_function, nullptr);
    rhi::compile_shader_binary_function(&device, &lib, "twice");
    ASSERT_NE(lib.binary_function, nullptr);
    // The functions are host code with C calling conventions, so a test can call them through a
    // plain function pointer without a dispatch.
    auto twice = reinterpret_cast<float (*)(float)>(lib.binary_function->function);
    EXPECT_EQ(twice(4.0f), 8.0f);
    rhi::compile_shader_binary_function(&device, &lib, "add_one");
    ASSERT_NE(lib.binary_function, nullptr);
    EXPECT_EQ(lib.binary_function->name, "add_one");
    // The library outlives the compiler that made it.
    rhi::destroy_shader_compiler(&device);
    // The pointer was found before the compiler went, and 4 + 1 = 5 shows that its code is still
    // loaded.
    EXPECT_EQ(reinterpret_cast<float (*)(float)>(lib.binary_function->function)(4.0f), 5.0f);
    rhi::destroy_shader_library(&lib);
}

// ---------------------------------------------------------------------------
// Kernels and their entry thunks.

TEST_F(rhi_shader_kernels, entry_thunk_maps_thread_ids_and_skips_conditional_kernels) {
    // The kernel writes what it was told about its own thread into the cell of that thread, so the
    // host can compare the thread values with the formulas below. The text also has a kernel
    // removed by the preprocessor and one inside a comment; neither may get an entry.
    const char* source = R"(
#define USE_GRID 1
struct Grid_Params { ulong out_addr; };
struct Cell { uint x, y, group_x, group_y, local_index, visits; };

kernel void fill_grid(constant Grid_Params& p [[buffer(1)]],
                      uint2 gid [[thread_position_in_grid]],
                      uint2 grid [[threads_per_grid]],
                      uint2 group [[threadgroup_position_in_grid]],
                      uint index [[thread_index_in_threadgroup]]) {
    device Cell* cells = (device Cell*)p.out_addr;
    device Cell& c = cells[gid.y * grid.x + gid.x];
    c.x = gid.x;
    c.y = gid.y;
    c.group_x = group.x;
    c.group_y = group.y;
    c.local_index = index;
    c.visits += 1;
}

#if !USE_GRID
// Compiled out: its types do not even exist.
kernel void unused(device Missing_Type* m [[buffer(0)]]) {}
#endif
/* kernel void in_a_comment(device float* x [[buffer(7)]]) */
)";
    rhi::Shader_Library lib = compile(source);
    ASSERT_NE(lib.library, nullptr);
    rhi::Compute_Pipeline pipeline;
    ASSERT_EQ(rhi::create_compute_pipeline(&device, lib, "fill_grid", {}, &pipeline), rhi::Pipeline_Error::None);
    // Must match the shader's struct: six 32-bit values, 24 bytes, without padding.
    struct Cell {
        uint32_t x, y, group_x, group_y, local_index, visits;
    };
    // Neither size is a multiple of the 8 x 8 group: 21 = 2 * 8 + 5 and 10 = 8 + 2. The last
    // groups are cut on the right and at the bottom, and threads outside the grid must not write.
    const uint32_t W = 21, H = 10;
    rhi::Gpu_Heap heap = make_heap(W * H * sizeof(Cell), rhi::Heap_Kind::Readback);
    struct {
        uint64_t out_addr;
    } params{rhi::gpu_heap_range(heap).address};
    rhi::_Cmd_Buffer cmd;
    ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
    rhi::cmd_begin_compute_pass(&cmd, "Grid");
    rhi::cmd_set_compute_pipeline(&cmd, pipeline);
    rhi::cmd_dispatch_with_constants(&cmd, params, W, H, 1);
    rhi::cmd_end_compute_pass(&cmd);
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(&queue, &cmd);
    // The pointer leads into the heap's mapping, so the heap is destroyed only after the loop.
    const Cell* cells = reinterpret_cast<const Cell*>(rhi::gpu_heap_cpu_range(heap).bytes);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const Cell& c = cells[y * W + x];
            // The kernel adds 1 to a counter that starts at 0 in the fresh heap, so 0 means that
            // the thread was missed and 2 that it ran twice.
            ASSERT_EQ(c.visits, 1u) << x << "," << y;
            EXPECT_EQ(c.x, x);
            EXPECT_EQ(c.y, y);
            EXPECT_EQ(c.group_x, x / rhi::DISPATCH_GROUP_WIDTH);
            EXPECT_EQ(c.group_y, y / rhi::DISPATCH_GROUP_HEIGHT);
            // The index runs along the rows of the group: cell (20, 9) is in group (2, 1) and has
            // index 1 * 8 + 4 = 12.
            EXPECT_EQ(c.local_index, (y % 8) * 8 + (x % 8));
        }
    // The symbol must be missing: the entries are made from the text after preprocessing, where
    // this kernel no longer exists.
    EXPECT_EQ(rhi::library_object_symbol(lib.library, "lmk_entry__unused"), nullptr);
    // The pipeline keeps the library loaded after the record goes.
    rhi::destroy_shader_library(&lib);
    rhi::destroy_compute_pipeline(&pipeline);
    rhi::destroy_gpu_heap(&heap);
}

TEST(rhi_shader_scan, reads_kernel_signatures) {
    // The scanner looks for the marker word lmk_kernel_marker_. This text holds a declaration
    // repeated by its definition, an ordinary function with < and >, commas inside template
    // arguments, an attribute before void, a marker inside a string, and an attribute list with an
    // unknown name.
    const char* text = R"(
lmk_kernel_marker_ void a(texture2d<float, access::write> t [[buffer(3)]], constant P& p [[buffer(1 + 1)]],
                          uint tid [[thread_position_in_grid]]);
int unrelated(int x) { return x < 2 && x > 0; }
lmk_kernel_marker_ [[max_total_threads_per_threadgroup(64)]] void b(void) {}
lmk_kernel_marker_ void a(texture2d<float, access::write> t [[buffer(3)]], constant P& p [[buffer(1 + 1)]],
                          uint tid [[thread_position_in_grid]]) { }
const char* s = "lmk_kernel_marker_ void c(int x) {}";
lmk_kernel_marker_ void d(ushort2 l [[thread_position_in_threadgroup, something_else]], uint3 n [[threadgroups_per_grid]]) {}
)";
    std::vector<rhi::Kernel_Signature> kernels;
    std::string error;
    ASSERT_TRUE(rhi::scan_kernel_signatures(text, &kernels, &error)) << error;
    // The repeated kernel a counts once and the one in the string not at all, which leaves a, b
    // and d.
    ASSERT_EQ(kernels.size(), 3u);
    EXPECT_EQ(kernels[0].name, "a");
    ASSERT_EQ(kernels[0].params.size(), 3u);
    EXPECT_EQ(kernels[0].params[0].source, rhi::Kernel_Param_Source::Buffer);
    EXPECT_EQ(kernels[0].params[0].buffer_index, "3");
    // The index is kept as text, without its spaces, and not evaluated. It may be an expression,
    // and the compiler works it out when it reads the thunk.
    EXPECT_EQ(kernels[0].params[1].buffer_index, "1+1");
    EXPECT_EQ(kernels[0].params[2].source, rhi::Kernel_Param_Source::Thread_Position_In_Grid);
    EXPECT_EQ(kernels[1].name, "b");
    EXPECT_TRUE(kernels[1].params.empty());
    EXPECT_EQ(kernels[2].name, "d");
    // The thread attribute is found although an unknown one follows it in the same list.
    EXPECT_EQ(kernels[2].params[0].source, rhi::Kernel_Param_Source::Thread_Position_In_Threadgroup);
    EXPECT_EQ(kernels[2].params[1].source, rhi::Kernel_Param_Source::Threadgroups_Per_Grid);
    std::string thunks = rhi::generate_entry_thunks(kernels);
    EXPECT_NE(thunks.find("void lmk_entry__a(const Lmk_Dispatch_Args* args"), std::string::npos);
    // Parameter 1 is fetched by its type in the kernel's own signature and its index expression,
    // put in parentheses so that an operator in it cannot bind to the text around it.
    EXPECT_NE(thunks.find("buffer_argument<lmk_entry_param<1, F>>(args, (1+1))"), std::string::npos);

    // Pairs a bad signature with a part of the message it must cause.
    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {"lmk_kernel_marker_ void k(device float* x) {}", "parameter 1 has no [[buffer(n)]] or thread attribute"},
        {"lmk_kernel_marker_ void k(float4 p [[stage_in]]) {}", "attribute [[stage_in]] is not supported"},
        {"lmk_kernel_marker_ float k() {}", "must return void"},
        {"lmk_kernel_marker_ void k(uint a [[thread_position_in_grid, buffer(0)]]) {}", "two value attributes"},
        {"lmk_kernel_marker_ void k(uint a [[buffer(0)]]", "unterminated"},
    };
    // A scan that fails returns false and explains why in error, so a bad kernel is reported
    // before the compiler sees a thunk for it.
    for (const Bad& b : bad) {
        EXPECT_FALSE(rhi::scan_kernel_signatures(b.text, &kernels, &error)) << b.text;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
    // A quick test for the whole word kernel outside comments and strings. A macro that stands for
    // it counts too, because the word appears in its definition; kernels, a longer word, does not.
    EXPECT_TRUE(rhi::source_mentions_kernel("kernel void k() {}"));
    EXPECT_TRUE(rhi::source_mentions_kernel("#define K kernel\nK void k() {}"));
    EXPECT_FALSE(rhi::source_mentions_kernel("// kernel\n[[visible]] float kernels(float x) { return x; } "
                                             "const char* s = \"kernel\";"));
}

// ---------------------------------------------------------------------------
// Compile errors.

TEST_F(rhi_shader_errors, failing_compile_prints_exactly_one_error_line) {
    // The failures come from different stages: names unknown to the compiler, a parameter without
    // an attribute, and a function that is declared and called but defined nowhere, which parses
    // without error.
    const char* sources[] = {
        "[[visible]] float broken(float x) {\n    return x + undeclared_name;\n}\n",
        "kernel void k(device float* x [[buffer(0)]], uint t [[thread_position_in_grid]]) { x[t] = missing(); }\n",
        "kernel void k(device float* x) { }\n",             // refused by the thunk generator
        "[[visible]] float declared_only(float x);\n[[visible]] float f(float x) { return declared_only(x); }\n",
    };
    for (const char* source : sources) {
        rhi::Shader_Library lib;
        // The capture starts before the compile and lives for one source, so the line count below
        // belongs to that source alone.
        lmk_test::Log_Capture log;
        rhi::Shader_Error e = rhi::create_shader_library(&device, source, &lib);
        std::string out = log.text();
        EXPECT_EQ(e, rhi::Shader_Error::Compilation_Failed) << source;
        EXPECT_EQ(lib.library, nullptr);
        EXPECT_EQ(lib.binary_function, nullptr);
        // One error of the log.
        EXPECT_EQ(out.rfind("[ERROR] [RHI     ] Shader Compilation Error: ", 0), 0u) << out;
        // A compiler may report over several lines; the log entry has to bring them into one.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.back(), '\n');
        // The compiler's own message, without the private directory's name.
        EXPECT_EQ(out.find("/lumarek-shader-"), std::string::npos) << out;
    }
    rhi::Shader_Compiler_Stats s = stats();
    // A failed compile adds to failures and not to compiles, whichever stage refused it.
    EXPECT_EQ(s.failures, 4u);
    EXPECT_EQ(s.compiles, 0u);
}

TEST_F(rhi_shader_errors, compile_error_names_the_source_line) {
    rhi::Shader_Library lib;
    lmk_test::Log_Capture log;
    rhi::create_shader_library(&device, "[[visible]] float f(float x) {\n  return x +;\n}\n", &lib);
    std::string out = log.text();
    // The faulty line is the second of the text passed in, so whatever is put before the source
    // when compiling must not shift the numbers.
    EXPECT_NE(out.find("program_source:2:"), std::string::npos) << out;
    EXPECT_NE(out.find("error:"), std::string::npos) << out;
}

// The failure seam armed for one text fails that text alone, once, whatever
// else compiles beside it; a cache-only look-up never counts.
TEST_F(rhi_shader_errors, a_fault_armed_for_one_text_fails_that_text_alone) {
    // The two texts differ only in a comment at the end. They are separate libraries for the
    // cache, and the last words are what the fault is matched against.
    const std::string other = std::string(TABLE_SOURCE) + "\n// another text\n";
    const std::string target = std::string(TABLE_SOURCE) + "\n// the faulted text\n";
    rhi::Shader_Compile_Control cached;
    cached.cache_only = true;
    struct Step {
        const std::string* source;
        const rhi::Shader_Compile_Control* control;
        bool fails;
        bool fired_after;
    };
    // The order matters: the cache-only step comes while the target has never been compiled, so it
    // finds nothing, and the last step repeats the failed one to show that the fault is used up.
    const Step steps[] = {
        {&other, nullptr, false, false},   // not the text: not counted
        {&target, &cached, false, false},  // a look-up (finds nothing): not counted
        {&target, nullptr, true, true},    // the first counted creation
        {&target, nullptr, false, true},   // one-shot
    };
    // Armed for the first creation whose source contains this text.
    rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, "// the faulted text");
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.source == &target ? "target" : "other")
                                        << (step.control ? " cache-only" : ""));
        rhi::Shader_Library lib;
        const rhi::Shader_Error e = rhi::create_shader_library(&device, *step.source, &lib, step.control);
        // A step succeeds if the fault does not hit it and it is allowed to compile. The
        // cache-only step fails too, but fired_after shows that the fault was not the cause.
        EXPECT_EQ(e == rhi::Shader_Error::None, !step.fails && !step.control);
        EXPECT_EQ(rhi::fault_injection_fired(), step.fired_after);
        rhi::destroy_shader_library(&lib);
    }
    // The fault is not tied to the device, so it is switched off before another test can meet it.
    rhi::fault_injection_disarm();
}

// ---------------------------------------------------------------------------
// The cache.

TEST_F(rhi_shader_cache, second_compile_is_served_from_the_cache) {
    rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device);
    EXPECT_EQ(rhi::shader_compiler_cache_dir(compiler), cache.shaders().string());
    rhi::Shader_Library a = compile(TABLE_SOURCE);
    rhi::Shader_Library b = compile(TABLE_SOURCE);
    ASSERT_NE(a.library, nullptr);
    EXPECT_EQ(a.library, b.library);  // the loaded library is shared
    rhi::Shader_Compiler_Stats s = stats();
    EXPECT_EQ(s.compiles, 1u);
    EXPECT_EQ(s.memory_hits, 1u);
    // The path depends on the source text, so the entry can be found without asking for the
    // library.
    std::string path = rhi::shader_compiler_cache_path(compiler, TABLE_SOURCE);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // Both references have to go: while one is held the library stays loaded, and the next compile
    // would be another memory hit and not a disk hit.
    rhi::destroy_shader_library(&a);
    rhi::destroy_shader_library(&b);

    // Unloaded: the disk entry serves the next compile, also for a new compiler.
    rhi::Shader_Library c = compile(TABLE_SOURCE);
    EXPECT_EQ(stats().disk_hits, 1u);
    rhi::destroy_shader_library(&c);
    // A new compiler has no loaded libraries and new counters, so a result of 0 compiles and 1
    // disk hit can only come from the files.
    rhi::destroy_shader_compiler(&device);
    rhi::Shader_Library d = compile(TABLE_SOURCE);
    s = stats();
    EXPECT_EQ(s.compiles, 0u);
    EXPECT_EQ(s.disk_hits, 1u);
    EXPECT_EQ(s.precompiled_headers, 0u);  // the precompiled prelude is reused too
    rhi::compile_shader_binary_function(&device, &d, "twice");
    ASSERT_NE(d.binary_function, nullptr);
    // The loaded library is called, not just opened: 3 * 2 = 6.
    EXPECT_EQ(reinterpret_cast<float (*)(float)>(d.binary_function->function)(3.0f), 6.0f);
    rhi::destroy_shader_library(&d);

    // A different source is a different entry.
    std::string other = std::string(TABLE_SOURCE) + "\n// edited\n";
    EXPECT_NE(rhi::shader_compiler_cache_path(rhi::shader_compiler_get(&device), other), path);
}

TEST_F(rhi_shader_cache, damaged_cache_entries_are_rebuilt) {
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    ASSERT_NE(lib.library, nullptr);
    // Released before the file is touched. A loaded library would be handed out from memory and
    // the damaged file would not be read.
    rhi::destroy_shader_library(&lib);
    std::string path = rhi::shader_compiler_cache_path(rhi::shader_compiler_get(&device), TABLE_SOURCE);
    const std::string good = read_all(path);
    // Guards the offsets used below, such as the one counted back from the end of the file.
    ASSERT_GT(good.size(), 1000u);

    // Damage of several kinds: missing parts, changed content of the right length, and an entry
    // whose recorded key belongs to another text. The length alone therefore cannot decide whether
    // an entry is sound.
    struct Damage {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    // Flips one bit in the middle of the file and leaves the length as it was.
    flipped[flipped.size() / 2] ^= 0x40;
    std::string other_key = good;
    other_key[other_key.size() - 64 + 3] ^= 1;  // the key recorded in the trailer
    const Damage damages[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"trailer cut", good.substr(0, good.size() - 5)},
        {"empty", ""},
        {"byte flipped", flipped},
        {"another key", other_key},
    };
    // The expected counters are raised by one for each case, so an entry that was accepted, or one
    // that was compiled twice, shows up at the case that caused it.
    uint64_t rejected = 0, compiles = stats().compiles;
    for (const Damage& d : damages) {
        write_all(path, d.bytes);
        rhi::Shader_Library again = compile(TABLE_SOURCE);
        ASSERT_NE(again.library, nullptr) << d.what;
        EXPECT_EQ(stats().disk_rejected, ++rejected) << d.what;
        EXPECT_EQ(stats().compiles, ++compiles) << d.what;
        // The rebuilt file has the same bytes as the first one, so compiling this text gives
        // repeatable output.
        EXPECT_EQ(read_all(path), good) << d.what;  // rebuilt in place
        rhi::compile_shader_binary_function(&device, &again, "add_one");
        ASSERT_NE(again.binary_function, nullptr);
        EXPECT_EQ(reinterpret_cast<float (*)(float)>(again.binary_function->function)(1.0f), 2.0f);
        // Unloaded again, so that the next case also has to read from the disk.
        rhi::destroy_shader_library(&again);
    }
}

// A compile that may only load: a missing entry and a damaged one (removed,
// as any damaged entry is) both leave it unmade, silently, without a run of
// the compiler; a sound entry serves it.
TEST_F(rhi_shader_cache, a_cache_only_compile_never_runs_the_compiler) {
    rhi::Shader_Compile_Control control;
    control.cache_only = true;
    // Runs the restricted compile under its own log capture, so the check for silence does not see
    // output of the ordinary compiles between the calls.
    auto load = [&](rhi::Shader_Library* lib) {
        lmk_test::Log_Capture log;
        rhi::Shader_Error e = rhi::create_shader_library(&device, TABLE_SOURCE, lib, &control);
        // No compile ran, so no compile error is told (a damaged entry is
        // warned about by the cache itself).
        EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
        return e;
    };
    rhi::Shader_Library lib;
    // An absent entry gives the same error code as a compile that went wrong; the counters, both
    // still 0, tell the two apart.
    EXPECT_EQ(load(&lib), rhi::Shader_Error::Compilation_Failed);
    EXPECT_EQ(lib.library, nullptr);
    EXPECT_EQ(stats().compiles, 0u);
    EXPECT_EQ(stats().failures, 0u);

    // An ordinary compile fills the cache, and the release unloads the library so that the next
    // load has to come from the disk.
    lib = compile(TABLE_SOURCE);
    rhi::destroy_shader_library(&lib);
    ASSERT_EQ(load(&lib), rhi::Shader_Error::None);
    EXPECT_NE(lib.library, nullptr);
    EXPECT_EQ(stats().disk_hits, 1u);
    rhi::destroy_shader_library(&lib);

    const std::string path = rhi::shader_compiler_cache_path(rhi::shader_compiler_get(&device), TABLE_SOURCE);
    const std::string good = read_all(path);
    // Half of a valid file: it exists, so the cache has to open it to find the damage.
    write_all(path, good.substr(0, good.size() / 2));
    EXPECT_EQ(load(&lib), rhi::Shader_Error::Compilation_Failed);
    EXPECT_EQ(stats().disk_rejected, 1u);
    // Still the one ordinary compile from above: the damaged entry was not rebuilt.
    EXPECT_EQ(stats().compiles, 1u);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

// A cancelled compile ends at once, whether it is cancelled before it starts
// or while the compiler runs, and leaves no cache entry; the same source
// compiles later as usual.
TEST_F(rhi_shader_cache, a_cancelled_compile_leaves_no_cache_entry) {
    rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device);
    rhi::shader_compiler_program(compiler);  // set-up (and the precompiled prelude) before the cancels
    // Another source is compiled once so that later counts and timings do not include first-time
    // work. Its text differs from TABLE_SOURCE, so it leaves no entry that could serve the compile
    // to be cancelled.
    rhi::Shader_Library warm = compile("[[visible]] int warm_up(int x) { return x; }\n");
    rhi::destroy_shader_library(&warm);
    // The baseline after warming up; the cancelled compiles must not move it.
    const uint64_t compiles = stats().compiles;
    const std::string path = rhi::shader_compiler_cache_path(compiler, TABLE_SOURCE);
    struct stat st;
    for (const bool while_running : {false, true}) {
        SCOPED_TRACE(while_running ? "while the compiler runs" : "before it starts");
        // The worker holds a pointer to this object, so it must live until the join below.
        rhi::Shader_Compile_Cancel cancel;
        rhi::Shader_Compile_Control control;
        control.cancel = &cancel;
        if (!while_running) rhi::shader_compile_cancel(&cancel);
        rhi::Shader_Library lib;
        // Starts as Unknown, so the value checked later must have been written by the worker.
        rhi::Shader_Error error = rhi::Shader_Error::Unknown;
        lmk_test::Log_Capture log;
        std::thread worker([&] { error = rhi::create_shader_library(&device, TABLE_SOURCE, &lib, &control); });
        if (while_running) {
            // Waits until the compiler process exists, so that the cancel hits a running one. The
            // child field is shared with the worker and read under its mutex. The limit is 60000
            // sleeps of a millisecond, about a minute, after which the cancel is sent anyway and
            // the test cannot hang here.
            for (int i = 0; i < 60000; ++i) {
                {
                    std::lock_guard<std::mutex> lock(cancel.mutex);
                    if (cancel.child != 0) break;
                }
                usleep(1000);
            }
            rhi::shader_compile_cancel(&cancel);
        }
        // The result, the library record and the log are written by the worker, so they are read
        // only after it has ended.
        worker.join();
        // A cancel is not an error to report, so the log stays empty.
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(error, rhi::Shader_Error::Compilation_Failed);
        EXPECT_EQ(lib.library, nullptr);
        EXPECT_NE(stat(path.c_str(), &st), 0);
        EXPECT_EQ(stats().compiles, compiles);
    }
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    EXPECT_NE(lib.library, nullptr);
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    rhi::destroy_shader_library(&lib);
}

TEST_F(rhi_shader_cache, separate_libraries_compile_concurrently) {
    rhi::shader_compiler_program(rhi::shader_compiler_get(&device));  // set-up before the threads start
    const int N = 4;
    // Both vectors have their final size before the threads start, and each thread writes its own
    // elements, so they need no lock.
    std::vector<rhi::Shader_Library> libs(N);
    std::vector<rhi::Shader_Error> errors(N, rhi::Shader_Error::Unknown);
    std::vector<std::thread> threads;
    std::vector<std::string> sources;
    for (int i = 0; i < N; ++i)
        sources.push_back("[[visible]] int value_of(int x) { return x * " + std::to_string(i + 2) + "; }\n");
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] { errors[i] = rhi::create_shader_library(&device, sources[i], &libs[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(errors[i], rhi::Shader_Error::None);
        // The four libraries export the same name and are loaded together. A lookup that went
        // beyond the given library could return another one's function, and f(10) would then not
        // be 10 * (i + 2).
        auto f = reinterpret_cast<int (*)(int)>(rhi::library_object_symbol(libs[i].library, "value_of"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f(10), 10 * (i + 2));
        rhi::destroy_shader_library(&libs[i]);
    }
    // Each text was compiled once, with none lost or counted twice by threads working side by
    // side.
    EXPECT_EQ(stats().compiles, uint64_t(N));
}

// Compiles on several threads may be the device's first: they share one
// compiler, made once.
TEST_F(rhi_shader_cache, first_uses_on_several_threads_share_one_compiler) {
    // More threads and many rounds make it likelier that several of them really meet in the first
    // call.
    const int threads = 8;
    for (int round = 0; round < 50; ++round) {
        // Without this, the compiler of the round before would still exist and there would be no
        // first use to race for.
        rhi::destroy_shader_compiler(&device);
        std::atomic<int> ready{0};
        std::vector<rhi::Shader_Compiler*> got(threads, nullptr);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&, i] {
                ready.fetch_add(1);
                // A spin barrier: the threads wait until all eight have arrived and then make the
                // call at nearly the same moment.
                while (ready.load() < threads) {
                }
                got[i] = rhi::shader_compiler_get(&device);
            });
        for (std::thread& t : pool) t.join();
        // If two threads had each made a compiler, at least one of the pointers would differ from
        // the one the device now returns.
        for (int i = 0; i < threads; ++i) ASSERT_EQ(got[i], rhi::shader_compiler_get(&device)) << "round " << round;
    }
}

TEST_F(rhi_shader_cache, damaged_precompiled_prelude_is_rebuilt) {
    rhi::Shader_Library lib = compile(TABLE_SOURCE);
    // Unloaded so that the later compile of this text is served from the disk and not from memory.
    rhi::destroy_shader_library(&lib);
    EXPECT_EQ(stats().precompiled_headers, 1u);
    std::string dir = rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device));
    // Find the precompiled header beside the prelude headers and cut it short.
    std::string pch;
    // nftw passes no user data to its callback, and the lambda must not capture if it is to become
    // a function pointer. The path is therefore handed back through an environment variable,
    // removed again once it has been read.
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            std::string p = path;
            if (p.size() > 4 && p.compare(p.size() - 4, 4, ".pch") == 0) setenv("LMK_TEST_FOUND_PCH", path, 1);
            return 0;
        },
        16, FTW_PHYS);
    // Without a found file the rest of the test would damage nothing.
    ASSERT_NE(getenv("LMK_TEST_FOUND_PCH"), nullptr);
    pch = getenv("LMK_TEST_FOUND_PCH");
    unsetenv("LMK_TEST_FOUND_PCH");
    std::string bytes = read_all(pch);
    write_all(pch, bytes.substr(0, bytes.size() / 3));
    // The damage has to be noticed by a compiler that did not make the file itself, as after a
    // restart.
    rhi::destroy_shader_compiler(&device);
    // A start that only loads cached libraries leaves the prelude alone.
    rhi::Shader_Library cached = compile(TABLE_SOURCE);
    ASSERT_NE(cached.library, nullptr);
    rhi::destroy_shader_library(&cached);
    EXPECT_EQ(stats().compiles, 0u);
    EXPECT_EQ(stats().precompiled_headers, 0u);
    // The file is still a third of its size, so the start neither repaired nor replaced it.
    EXPECT_EQ(read_all(pch).size(), bytes.size() / 3);
    // A text without an entry needs a real compile, and with it the prelude, so this is the point
    // where the damage must be discovered.
    rhi::Shader_Library again = compile("[[visible]] float after_damage(float x) { return x; }\n");
    ASSERT_NE(again.library, nullptr);
    EXPECT_EQ(stats().precompiled_headers, 1u);  // made again by the new compiler
    EXPECT_EQ(read_all(pch).size(), bytes.size());
    rhi::destroy_shader_library(&again);
}

// A prefix that many sources begin with is precompiled once (with the
// prelude) and each compile parses only the rest; the libraries, their
// messages and their cache entries are those of the whole texts. A prefix
// that does not begin the source or that declares a kernel is not used; a
// damaged precompiled prefix is made again.
TEST_F(rhi_shader_cache, a_shared_prefix_is_precompiled_once) {
    // A macro, an inline function and a template: things that the rest of a source can use only if
    // the precompiled form carries them completely.
    const std::string prefix = "#define SCALE 3.0f\n"
                               "inline float scaled(float x) { return x * SCALE; }\n"
                               "template <typename T> T shared_twice(T x) { return x + x; }\n";
    // Has to match the number of lines in prefix; the expected error line is worked out from it.
    const size_t prefix_lines = 3;
    rhi::Shader_Compile_Control control;
    // The control names the prefix; the source is still passed whole. The two have to agree at the
    // start for the prefix to be used.
    control.shared_prefix = prefix;
    struct Case {
        const char* what;
        std::string source;
        const char* function;  // null: the compile fails
        float at_two;
        uint64_t headers_made;  // precompiled headers the compile makes
    };
    // The cases run in this order on one compiler, so the first pays for both headers and the
    // later ones find them made. The values at x = 2 follow from SCALE: 2 * 3 + 1 = 7, then 6 + 6
    // = 12, then 6 and 2.
    const Case cases[] = {
        {"first text: the prelude and the prefix are precompiled",
         prefix + "[[visible]] float fa(float x) { return scaled(x) + 1.0f; }\n", "fa", 7.0f, 2},
        {"second text: the prefix is reused", prefix + "[[visible]] float fb(float x) { return shared_twice(scaled(x)); }\n",
         "fb", 12.0f, 0},
        {"an error in the rest keeps the whole text's line numbers",
         prefix + "\n[[visible]] float bad(float x) {\n  return x +;\n}\n", nullptr, 0, 0},
        {"a prefix that does not begin the text is not used",
         "// first\n" + prefix + "[[visible]] float fc(float x) { return scaled(x); }\n", "fc", 6.0f, 0},
        {"a prefix with a kernel is not precompiled", std::string(TABLE_SOURCE) + "[[visible]] float fd(float x) { return x; }\n",
         "fd", 2.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rhi::Shader_Compile_Control kernel_prefix;
        kernel_prefix.shared_prefix = TABLE_SOURCE;
        // The source that begins with TABLE_SOURCE gets a prefix that really is its beginning, so
        // the kernel inside is the one reason left for not using it.
        const bool kernel_case = c.source.starts_with(TABLE_SOURCE);
        const uint64_t before = stats().precompiled_headers;
        lmk_test::Log_Capture log;
        rhi::Shader_Library lib;
        const rhi::Shader_Error e =
            rhi::create_shader_library(&device, c.source, &lib, kernel_case ? &kernel_prefix : &control);
        // Compared as a difference, because the compiler and its counters are kept over all cases.
        EXPECT_EQ(stats().precompiled_headers - before, c.headers_made);
        if (!c.function) {
            EXPECT_NE(e, rhi::Shader_Error::None);
            const std::string line = "program_source:" + std::to_string(prefix_lines + 3) + ":";
            EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
            // The failed compile left no library to call or release.
            continue;
        }
        ASSERT_EQ(e, rhi::Shader_Error::None) << log.text();
        rhi::compile_shader_binary_function(&device, &lib, c.function);
        ASSERT_NE(lib.binary_function, nullptr);
        EXPECT_EQ(reinterpret_cast<float (*)(float)>(lib.binary_function->function)(2.0f), c.at_two);
        rhi::destroy_shader_library(&lib);
    }

    // The entry is the text's: a new compiler that is not told of the prefix
    // loads it from the disk.
    rhi::destroy_shader_compiler(&device);
    rhi::Shader_Library again;
    // No control is passed here, and the entry is still found: the prefix is not part of what
    // identifies it.
    ASSERT_EQ(rhi::create_shader_library(&device, cases[0].source, &again), rhi::Shader_Error::None);
    EXPECT_EQ(stats().compiles, 0u);
    EXPECT_EQ(stats().disk_hits, 1u);
    rhi::destroy_shader_library(&again);

    // A damaged precompiled prefix (cut short) is made again, and serves.
    const std::string dir = rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device));
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            const std::string p = path;
            // The prelude has a precompiled header in the same tree, so the path must also contain
            // the prefix's own name part.
            if (p.find("/prefix-") != std::string::npos && p.ends_with(".pch")) setenv("LMK_TEST_FOUND_PCH", path, 1);
            return 0;
        },
        16, FTW_PHYS);
    ASSERT_NE(getenv("LMK_TEST_FOUND_PCH"), nullptr);
    const std::string pch = getenv("LMK_TEST_FOUND_PCH");
    unsetenv("LMK_TEST_FOUND_PCH");
    const std::string bytes = read_all(pch);
    write_all(pch, bytes.substr(0, bytes.size() / 3));
    rhi::destroy_shader_compiler(&device);
    rhi::Shader_Library fresh;
    // A text not seen before, since a cached library would be loaded without needing the prefix at
    // all.
    ASSERT_EQ(rhi::create_shader_library(&device, prefix + "[[visible]] float fe(float x) { return scaled(x) - 1.0f; }\n",
                                         &fresh, &control),
              rhi::Shader_Error::None);
    EXPECT_EQ(stats().precompiled_headers, 1u);  // the prefix's only: the prelude's was sound
    // The full size again, so the file was written anew and not merely ignored.
    EXPECT_EQ(read_all(pch).size(), bytes.size());
    rhi::compile_shader_binary_function(&device, &fresh, "fe");
    ASSERT_NE(fresh.binary_function, nullptr);
    // 2 * 3 - 1 = 5, so the rebuilt prefix works as well.
    EXPECT_EQ(reinterpret_cast<float (*)(float)>(fresh.binary_function->function)(2.0f), 5.0f);
    rhi::destroy_shader_library(&fresh);
}

TEST_F(rhi_shader_cache, leftovers_of_dead_processes_are_swept) {
    std::string dir = cache.shaders().string();
    // The compiler has not been made yet, so its directory has to be created for the files to be
    // in place before it starts.
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // A process id that cannot be running (above the kernel's limit).
    const std::string dead = "2147483000";
    // A file is to go only if its name carries a process id, that process is dead, and the file is
    // old. Each of the files that must stay fails one of these conditions.
    struct Leftover {
        std::string name;
        bool old;
        bool removed;
    };
    const Leftover leftovers[] = {
        {".lmk-load-" + dead + "-3.so", true, true},
        {"0123abcd.so.tmp." + dead + ".0", true, true},
        {".lmk-load-" + dead + "-4.so", false, false},  // too recent
        {".lmk-load-" + std::to_string(getpid()) + "-5.so", true, false},  // a live process
        {"0123abcd.so", true, false},  // an entry
    };
    for (const Leftover& l : leftovers) {
        std::string path = dir + "/" + l.name;
        write_all(path, "partial");
        // Moves both file times back by 3600 seconds; the other file keeps the present time.
        if (l.old) {
            struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    // Asking for the compiler creates it, and the sweep happens then.
    EXPECT_EQ(rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device)), dir);
    for (const Leftover& l : leftovers) {
        struct stat st;
        EXPECT_EQ(stat((dir + "/" + l.name).c_str(), &st) != 0, l.removed) << l.name;
    }
}

TEST_F(rhi_shader_cache, works_without_a_usable_cache_directory) {
    // A cache "home" that is a file: nothing can be made below it.
    std::string file = cache.root().string() + "/not_a_directory";
    write_all(file, "x");
    // Set before the first use of the compiler, which chooses its directory when it is made.
    setenv("XDG_CACHE_HOME", file.c_str(), 1);
    rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device);
    // An empty path says that there is no lasting cache. It is not an error, and compiling still
    // works.
    EXPECT_EQ(rhi::shader_compiler_cache_dir(compiler), "");
    rhi::Shader_Library a = compile(TABLE_SOURCE);
    rhi::Shader_Library b = compile(TABLE_SOURCE);
    ASSERT_NE(a.library, nullptr);
    // Sharing a loaded library does not depend on the disk.
    EXPECT_EQ(a.library, b.library);
    rhi::destroy_shader_library(&a);
    rhi::destroy_shader_library(&b);
    rhi::Shader_Library c = compile(TABLE_SOURCE);
    ASSERT_NE(c.library, nullptr);
    // The first text was compiled once for a and b and again for c, after the release of both had
    // unloaded it.
    EXPECT_EQ(stats().compiles, 2u);  // nothing on disk to serve it
    EXPECT_EQ(stats().disk_hits, 0u);
    rhi::destroy_shader_library(&c);
}

TEST_F(rhi_shader_cache, a_cache_others_can_write_is_not_used) {
    // Each directory from below XDG_CACHE_HOME down to the cache in turn
    // opened to the group or to everyone: the compiler then keeps its
    // libraries in a private temporary directory.
    struct Case {
        const char* level;
        mode_t mode;
    };
    // The modes open the upper directory to the group, and the lower one to others and then to
    // both. Checking only the last directory would miss the first case.
    const Case cases[] = {{"/lumarek", 0770}, {"/lumarek/shaders", 0707}, {"/lumarek/shaders", 0777}};
    ASSERT_EQ(system(("mkdir -p " + cache.shaders().string()).c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(chmod((cache.root().string() + c.level).c_str(), c.mode), 0);
        EXPECT_EQ(rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device)), "");
        // The directory is judged when a compiler is made, so each case needs a new one.
        rhi::destroy_shader_compiler(&device);
        // Closed again, so that in each case one level alone is open and causes the refusal.
        ASSERT_EQ(chmod((cache.root().string() + c.level).c_str(), 0700), 0);
    }
    // Private again: used.
    EXPECT_EQ(rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device)), cache.shaders().string());
}

TEST_F(rhi_shader_cache, a_symbolic_link_in_the_cache_is_not_followed) {
    rhi::Shader_Compiler* compiler = rhi::shader_compiler_get(&device);
    const std::string path = rhi::shader_compiler_cache_path(compiler, TABLE_SOURCE);
    ASSERT_FALSE(path.empty());
    // A valid entry made elsewhere, reached only through a link.
    rhi::Shader_Library a = compile(TABLE_SOURCE);
    rhi::destroy_shader_library(&a);
    // Removes the compiler that wrote the entry; the next one has to judge the file from the disk,
    // with its counters at 0.
    rhi::destroy_shader_compiler(&device);
    const std::string moved = cache.root().string() + "/elsewhere.so";
    // The file keeps its content and stays on the same file system, so the link is the only thing
    // that makes this entry different from a good one.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
    rhi::Shader_Library b = compile(TABLE_SOURCE);
    ASSERT_NE(b.library, nullptr);
    EXPECT_EQ(stats().disk_hits, 0u);
    // The entry is passed over and the library compiled instead, so a link costs a compile but
    // does not fail the caller.
    EXPECT_EQ(stats().compiles, 1u);
    rhi::destroy_shader_library(&b);
}

// Works without the fixture because it sets the cache variables itself and needs a new device and
// compiler for each setting.
TEST(rhi_shader_cache_dir, follows_xdg_cache_home_and_home) {
    const std::string root = lmk_test::fresh_dir("cache_dirs").string();
    struct Case {
        const char* xdg;  // null: unset
        const char* expected;
    };
    const Case cases[] = {
        {"/xdg", "/xdg/lumarek/shaders"},
        {nullptr, "/home/.cache/lumarek/shaders"},
        {"relative/dir", "/home/.cache/lumarek/shaders"},  // not absolute: ignored
    };
    // The old values are kept as copies, since setenv may invalidate the pointers that getenv
    // returned. The flag records whether the variable was set at all, which an empty string could
    // not tell.
    const std::string old_xdg = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
    const bool had_xdg = getenv("XDG_CACHE_HOME") != nullptr;
    const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    for (const Case& c : cases) {
        // Absolute values are moved below the test's own directory; the relative one is passed on
        // unchanged, as the case is about its form.
        if (c.xdg) setenv("XDG_CACHE_HOME", c.xdg[0] == '/' ? (root + c.xdg).c_str() : c.xdg, 1);
        else unsetenv("XDG_CACHE_HOME");
        setenv("HOME", (root + "/home").c_str(), 1);
        rhi::Device device;
        ASSERT_TRUE(rhi::_create_device(&device));
        std::string expected = root + c.expected;
        EXPECT_EQ(rhi::shader_compiler_cache_dir(rhi::shader_compiler_get(&device)), expected);
        struct stat st;
        ASSERT_EQ(stat(expected.c_str(), &st), 0);
        // The directory was made by the compiler with access for its owner alone, which is also
        // what a later start demands of it.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        rhi::destroy_shader_compiler(&device);
        // The compiler goes before its device, in the same order as in the fixture.
        rhi::_destroy_device(&device);
    }
    if (had_xdg) setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    setenv("HOME", old_home.c_str(), 1);
    // FTW_DEPTH visits the contents before their directory, which the callback needs, and FTW_PHYS
    // keeps the walk from leaving the tree through a link.
    nftw(root.c_str(), _remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------------------
// Host services (ray queries answered by the host).

const char* const TRACE_SOURCE = R"(
using namespace metal::raytracing;
[[visible]] float trace_distance(const void* structure) {
    instance_acceleration_structure as;
    as.object_ = structure;
    intersector<triangle_data, instancing> query;
    auto hit = query.intersect(ray(float3(0.0f), float3(0.0f, 1.0f, 0.0f)), as);
    return hit.type == intersection_type::triangle ? hit.distance : -1.0f;
}
)";

// Stands in for a built acceleration structure. The shader passes it on as an opaque pointer; it
// starts with its object kind, and the distance is for the callback below.
struct Fake_Structure {
    uint32_t kind = LMK_OBJECT_KIND_ACCELERATION_STRUCTURE;
    float distance = 0.0f;
};

// Reports a hit whatever the ray, at the distance stored in the structure. The value returned by
// the shader thus proves that the right pointer arrived and the answer came back.
void fake_closest(void*, const void* structure, const Lmk_Ray_Desc*, Lmk_Ray_Hit* hit) {
    hit->type = LMK_HIT_TRIANGLE;
    hit->distance = static_cast<const Fake_Structure*>(structure)->distance;
}

TEST_F(rhi_shader_services, installed_in_libraries_loaded_before_and_after) {
    // Loaded before any services exist, so it can get them only if installing also reaches
    // libraries already loaded.
    rhi::Shader_Library before = compile(TRACE_SOURCE);
    Lmk_Host_Services services{};
    // The version and size tell the receiver which form of the struct it is given.
    services.version = LMK_HOST_SERVICES_VERSION;
    services.struct_size = sizeof(services);
    services.intersect_closest = &fake_closest;
    rhi::shader_compiler_set_host_services(&device, &services);
    // The added comment makes this a different text. The same text would return the library loaded
    // above, and the test would see one library twice.
    rhi::Shader_Library after = compile((std::string(TRACE_SOURCE) + "// another library\n").c_str());
    ASSERT_NE(before.library, nullptr);
    ASSERT_NE(after.library, nullptr);
    Fake_Structure structure;
    structure.distance = 7.5f;
    // In each round the services are taken away and put back, so the second library starts under
    // the same conditions as the first. The function pointer is looked up once and stays valid
    // while the services change around it.
    for (rhi::Shader_Library* lib : {&before, &after}) {
        auto trace = reinterpret_cast<float (*)(const void*)>(rhi::library_object_symbol(lib->library, "trace_distance"));
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace(&structure), 7.5f);
        rhi::shader_compiler_set_host_services(&device, nullptr);
        EXPECT_EQ(trace(&structure), -1.0f);  // no services: every query misses
        rhi::shader_compiler_set_host_services(&device, &services);
    }
    rhi::destroy_shader_library(&before);
    rhi::destroy_shader_library(&after);
}

// ---------------------------------------------------------------------------
// Render pipelines.

TEST_F(rhi_shader_render, render_pipeline_records_blend_and_depth_state) {
    const char* source = R"(
struct Vertex_Out { float4 position [[position]]; float4 color; };
vertex Vertex_Out ui_vertex(uint vid [[vertex_id]]) { Vertex_Out o; o.position = float4(float(vid)); o.color = float4(1.0f); return o; }
fragment float4 ui_fragment(Vertex_Out in [[stage_in]]) { return in.color; }
)";
    rhi::Shader_Library lib = compile(source);
    ASSERT_NE(lib.library, nullptr);
    // The same description is changed and used again for the later cases, so fields that are not
    // mentioned there keep their values from here.
    rhi::Render_Pipeline_Desc desc;
    desc.lib = lib;
    desc.vertex_function = "ui_vertex";
    desc.fragment_function = "ui_fragment";
    desc.blending_enabled = true;
    // Given as numbers to fix the mapping: 2 must arrive as Src_Alpha and 3 as
    // One_Minus_Src_Alpha.
    desc.src_rgb_factor = rhi::Blend_Factor(2);
    desc.dst_rgb_factor = rhi::Blend_Factor(3);
    desc.src_alpha_factor = rhi::Blend_Factor::One;
    desc.dst_alpha_factor = rhi::Blend_Factor(9);  // above 5: One
    desc.alpha_op = rhi::Blend_Op(7);              // above 3: Add
    desc.color_format = rhi::Texture_Format::BGRA8_Unorm;
    desc.color_attachment_count = 1;
    rhi::Render_Pipeline p;
    ASSERT_EQ(rhi::create_render_pipeline(&device, desc, &p), rhi::Pipeline_Error::None);
    ASSERT_NE(p.state, nullptr);
    // Depth is off in this description, so no depth state is made.
    EXPECT_EQ(p.depth_stencil, nullptr);
    EXPECT_NE(p.state->vertex_function, nullptr);
    EXPECT_NE(p.state->fragment_function, nullptr);
    EXPECT_EQ(p.state->color_format, rhi::Texture_Format::BGRA8_Unorm);
    EXPECT_TRUE(p.state->blend.enabled);
    EXPECT_EQ(p.state->blend.src_rgb, rhi::Blend_Factor::Src_Alpha);
    EXPECT_EQ(p.state->blend.dst_rgb, rhi::Blend_Factor::One_Minus_Src_Alpha);
    EXPECT_EQ(p.state->blend.dst_alpha, rhi::Blend_Factor::One);
    EXPECT_EQ(p.state->blend.alpha_op, rhi::Blend_Op::Add);
    // With source alpha 0.25 the colours are src * 0.25 + dst * 0.75: green gives 0.125 + 0.75 =
    // 0.875. Alpha uses One for both and gives 0.25 + 1 = 1.25; blend_colors does not clamp it,
    // which is left to the format that stores it.
    const float src[4] = {1.0f, 0.5f, 0.0f, 0.25f}, dst[4] = {0.0f, 1.0f, 1.0f, 1.0f};
    float out[4];
    rhi::blend_colors(p.state->blend, src, dst, out);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], 0.125f + 0.75f);
    EXPECT_FLOAT_EQ(out[2], 0.75f);
    EXPECT_FLOAT_EQ(out[3], 1.25f);
    rhi::destroy_render_pipeline(&p);
    EXPECT_EQ(p.state, nullptr);

    // Depth on, no colour attachment, out-of-range compare and format.
    desc.color_attachment_count = 0;
    desc.depth_enabled = true;
    desc.depth_write_enabled = true;
    // Outside the eight compare functions; the pipeline is still made, and Less takes its place.
    desc.depth_compare = 12;
    ASSERT_EQ(rhi::create_render_pipeline(&device, desc, &p), rhi::Pipeline_Error::None);
    ASSERT_NE(p.depth_stencil, nullptr);
    EXPECT_EQ(p.depth_stencil->compare, rhi::Compare_Function::Less);
    EXPECT_TRUE(p.depth_stencil->write_enabled);
    // A pipeline for depth alone is valid although blending and a colour format are still set in
    // the description.
    EXPECT_FALSE(p.state->has_color_attachment);
    rhi::destroy_render_pipeline(&p);
    EXPECT_EQ(rhi::device_color_format(rhi::Texture_Format(40)), rhi::Texture_Format::Undefined);
    EXPECT_EQ(rhi::device_compare_function(6), rhi::Compare_Function::Greater_Equal);

    // Missing functions fail with an empty record.
    desc.fragment_function = "not_there";
    // The record was filled by the pipelines before, so both of its pointers have to be null after
    // the failure and not left over.
    EXPECT_EQ(rhi::create_render_pipeline(&device, desc, &p), rhi::Pipeline_Error::Creation_Failed);
    EXPECT_EQ(p.state, nullptr);
    EXPECT_EQ(p.depth_stencil, nullptr);
    // An empty name fails like an unknown one, now for the vertex function while the fragment
    // function is valid again.
    desc.vertex_function = "";
    desc.fragment_function = "ui_fragment";
    EXPECT_EQ(rhi::create_render_pipeline(&device, desc, &p), rhi::Pipeline_Error::Creation_Failed);
    rhi::destroy_shader_library(&lib);
}

TEST_F(rhi_shader_death, assertions) {
    // An empty record serves as the invalid library in the second check; the first stops at the
    // empty source before using it.
    rhi::Shader_Library empty;
    EXPECT_DEATH(rhi::create_shader_library(&device, "", &empty), "Shader source code string must not be empty");
    EXPECT_DEATH(rhi::compile_shader_binary_function(&device, &empty, "f"), "Shader Library is invalid");
    rhi::Compute_Pipeline no_pipeline;
    const std::vector<std::string> names = {"f"};
    // Never created, so it is the invalid table in the three residency checks.
    rhi::Callable_Table table;
    EXPECT_DEATH(rhi::create_callable_table(&device, no_pipeline, names, &table), "Compute Pipeline is invalid");
    rhi::Residency_Set set;
    ASSERT_FALSE(rhi::create_residency_set(&device, "Tables", &set));
    EXPECT_DEATH(rhi::residency_set_add_callable_table(set, table), "Callable_Table is invalid");
    EXPECT_DEATH(rhi::residency_set_remove_callable_table(set, table), "Callable_Table is invalid");
    // Both arguments are invalid here, and the message names the set, so the set is checked before
    // the table.
    EXPECT_DEATH(rhi::residency_set_add_callable_table(rhi::Residency_Set{}, table), "Residency_Set is invalid");
    rhi::destroy_residency_set(&set);
}

}  // namespace
