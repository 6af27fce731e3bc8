// Layer preload: before composition (which runs on one thread) every layer file
// that the opened layers name is opened in parallel waves, so composition finds
// it registered. Each wave scans the layers registered so far, queues the new
// asset paths they name, and opens the queue on up to eight threads that take
// identifiers through one atomic counter. A wave of one asset runs on the
// calling thread, so a chain of single references starts no thread.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "common/memory.h"
#include "common/workers.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd {

namespace {

struct _Wavefront_Work {
    Layer_Registry* registry = nullptr;
    const std::string_view* paths = nullptr;
    int count = 0;
    std::atomic<int> next{0};
};

using _Queue = std::pmr::vector<std::string_view>;
using _Queued_Set = std::pmr::unordered_set<std::string_view>;

// Opens queued identifiers until none is left. The reads are ahead of need: a
// layer that memory kept out here is read again when composition asks for
// it, so the failure is tentative, however many layers the wave holds and on
// whichever thread it runs. A thread that runs out of memory stops there,
// and nothing ends the process.
void _open_queued(_Wavefront_Work* work) {
    const common::Tentative_Allocation_Scope tentative;
    common::run_counting_allocation_failure([work] {
        for (;;) {
            int i = work->next.fetch_add(1, std::memory_order_relaxed);
            if (i >= work->count) break;
            (void)layer_registry_get_or_open(work->registry, nullptr, work->paths[i]);
        }
    });
}

void _wavefront_worker_proc(_Wavefront_Work* work) {
    _open_queued(work);
    common::temp_free_all();
}

// Queues one asset path met in `anchor`. Assets of a layer read from a package
// are resolved inside the package when composition asks for them.
void _try_queue_external_asset(Layer_Registry* registry, Sdf_Layer* anchor, std::string_view asset_path,
                               _Queue* queue, _Queued_Set* queued) {
    if (asset_path.empty() || anchor->has_archive) return;
    // Members registered from a package's bytes carry the package path in
    // their identifier rather than an open archive.
    if (std::get<2>(sdf_split_package_path(anchor->identifier))) return;
    auto [identifier, ok] =
        layer_registry_resolve_asset_path(registry, anchor, asset_path, common::temp_allocator());
    if (!ok || identifier.empty()) return;
    if (queued->count(identifier) != 0) return;
    {
        std::shared_lock lock(registry->lock);
        if (registry->by_identifier->count(identifier) != 0) return;
    }
    queued->insert(identifier);
    queue->push_back(identifier);
}

template <typename T, typename Fn>
void _for_each_listed(const List_Op<T>& op, Fn&& fn) {
    for (const Slice<T>* items : {&op.explicit_items, &op.prepended_items, &op.appended_items, &op.added_items})
        for (const T& item : *items) fn(item);
}

bool _first_field(Sdf_Layer* layer, const Sdf_Spec& spec, Well_Known_Token field, Sdf_Value* out) {
    auto [rep, has] = sdf_spec_get_field_rep(layer, spec, token_id(field));
    if (!has) return false;
    auto [value, ok] = sdf_layer_unpack_value_rep(layer, rep);
    if (!ok) return false;
    *out = value;
    return true;
}

void _scan_layer(Layer_Registry* registry, Sdf_Layer* layer, _Queue* queue, _Queued_Set* queued) {
    Token_Pool* pool = registry->token_pool;
    auto queue_token = [&](Token_Id asset) {
        if (asset != 0) _try_queue_external_asset(registry, layer, token_to_string(pool, asset), queue, queued);
    };
    for (const Sdf_Spec& spec : layer->specs) {
        Sdf_Value v;
        switch (spec.spec_type) {
            case Spec_Type::Prim:
            case Spec_Type::Variant:
                if (_first_field(layer, spec, Well_Known_Token::References, &v) &&
                    v.tag == Sdf_Value_Tag::Reference_List_Op && v.reference_list_op != nullptr)
                    _for_each_listed(*v.reference_list_op, [&](const Reference& r) { queue_token(r.asset_path); });
                if (_first_field(layer, spec, Well_Known_Token::Payload, &v)) {
                    if (v.tag == Sdf_Value_Tag::Payload_List_Op && v.payload_list_op != nullptr)
                        _for_each_listed(*v.payload_list_op, [&](const Payload& p) { queue_token(p.asset_path); });
                    else if (v.tag == Sdf_Value_Tag::Payload)
                        queue_token(v.payload.asset_path);
                }
                break;
            case Spec_Type::Pseudo_Root:
                if (_first_field(layer, spec, Well_Known_Token::Sub_Layers, &v) &&
                    v.tag == Sdf_Value_Tag::Token_Array)
                    for (Token_Id t : v.token_array) queue_token(t);
                break;
            default: break;
        }
    }
    for (const Sdf_Format_Info& row : SDF_FORMAT_REGISTRY) {
        if (row.kind != layer->format || row.collect_deps == nullptr) continue;
        std::pmr::vector<std::string_view> deps(common::temp_allocator());
        deps.reserve(4);
        row.collect_deps(layer, &deps, common::temp_allocator());
        for (std::string_view d : deps) _try_queue_external_asset(registry, layer, d, queue, queued);
    }
}

}  // namespace

void layer_registry_preload_wavefront(Layer_Registry* registry, Sdf_Layer* root_layer, uint32_t max_threads,
                                      Pcp_Preload_Stats* stats) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    (void)root_layer;  // the registry already holds it; every registered layer is scanned
    if (max_threads == 0) max_threads = 1;
    if (max_threads > PCP_PRELOAD_MAX_THREADS) max_threads = PCP_PRELOAD_MAX_THREADS;
    Pcp_Preload_Stats local;
    Pcp_Preload_Stats* out = stats != nullptr ? stats : &local;
    *out = Pcp_Preload_Stats{};

    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    std::pmr::unordered_set<Sdf_Layer*> scanned(temp);
    scanned.reserve(32);
    _Queue queue(temp);
    queue.reserve(16);
    _Queued_Set queued(temp);
    queued.reserve(32);
    std::pmr::vector<Sdf_Layer*> snapshot(temp);

    for (uint32_t wave = 0; wave < PCP_PRELOAD_MAX_WAVES; ++wave) {
        queue.clear();
        {
            std::shared_lock lock(registry->lock);
            snapshot.assign(registry->layers->begin(), registry->layers->end());
        }
        for (Sdf_Layer* layer : snapshot) {
            if (layer == nullptr || !scanned.insert(layer).second) continue;
            _scan_layer(registry, layer, &queue, &queued);
        }
        const size_t n = queue.size();
        if (n == 0) break;
        ++out->waves;
        out->queued += uint32_t(n);
        _Wavefront_Work work;
        work.registry = registry;
        work.paths = queue.data();
        work.count = int(n);
        if (n == 1) {
            _open_queued(&work);
            ++out->opened_on_caller;
            continue;
        }
        const size_t thread_count = std::min<size_t>(n, max_threads);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < thread_count; ++t)
            if (!common::start_worker(&threads, [&work] { _wavefront_worker_proc(&work); }))
                break;  // run with the threads we have
        // Without any worker the calling thread drains the queue itself.
        if (threads.empty()) _open_queued(&work);
        for (std::thread& t : threads) t.join();
        out->threads_started += uint32_t(threads.size());
    }
}

}  // namespace usd
