// Creation and destruction of MaterialX documents, and the library-root setting.

#include "ir_scene/cpu/materialx/types.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/stat.h>

namespace materialx {

std::string_view mtlx_payload_string(const Mtlx_Payload& payload, Mtlx_Value_Kind kind) {
    if (kind != Mtlx_Value_Kind::String && kind != Mtlx_Value_Kind::Filename && kind != Mtlx_Value_Kind::Closure)
        return {};
    if (payload.str.data == nullptr) return {};
    return std::string_view(payload.str.data, (size_t)payload.str.size);
}

static constexpr size_t STRING_POOL_BLOCK_SIZE = 64 * 1024;

Mtlx_Document* mtlx_document_create(std::pmr::memory_resource* allocator) {
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    common::Pass_Arena arena;
    if (!common::pass_arena_init(&arena, allocator)) return nullptr;
    void* memory = allocator->allocate(sizeof(Mtlx_Document), alignof(Mtlx_Document));
    Mtlx_Document* doc = new (memory) Mtlx_Document(arena.allocator);
    doc->arena = arena;
    doc->owner = allocator;
    doc->string_pool.backing = arena.allocator;
    doc->string_pool.block_size = STRING_POOL_BLOCK_SIZE;
    doc->version = "1.39";
    doc->colorspace = "lin_rec709_scene";
    return doc;
}

void mtlx_document_destroy(Mtlx_Document* doc) {
    if (doc == nullptr) return;
    common::string_pool_destroy(&doc->string_pool);
    common::Pass_Arena arena = doc->arena;
    std::pmr::memory_resource* owner = doc->owner;
    // The arrays release into the arena (a no-op), so their destructors run
    // before the arena goes away.
    doc->~Mtlx_Document();
    common::pass_arena_destroy(&arena);
    owner->deallocate(doc, sizeof(Mtlx_Document), alignof(Mtlx_Document));
}

std::string_view mtlx_alloc_string(Mtlx_Document* doc, std::string_view s) {
    if (s.empty()) return s;
    return common::string_pool_intern(&doc->string_pool, s);
}

// The library root is configured once at start-up and read by lowerings on any
// thread, so it sits behind a lock.
static std::mutex _library_root_lock;
static std::string _library_root;
static bool _library_root_ready = false;

static bool _is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// MATERIALX_SEARCH_PATH lists directories separated by ':'. The root is the
// first entry that holds the library folders itself, else the "libraries"
// folder of the first entry that has one (an installation's top directory),
// else the first entry as written.
static std::string _library_root_from_search_path(std::string_view list) {
    std::vector<std::string> entries;
    size_t i = 0;
    while (i <= list.size()) {
        size_t end = list.find(':', i);
        if (end == std::string_view::npos) end = list.size();
        if (end > i) entries.emplace_back(list.substr(i, end - i));
        i = end + 1;
    }
    for (const std::string& e : entries)
        if (_is_directory(e + "/stdlib")) return e;
    for (const std::string& e : entries)
        if (_is_directory(e + "/libraries/stdlib")) return e + "/libraries";
    return entries.empty() ? std::string() : entries[0];
}

// Marked ready only once the root is computed: a computation that memory cut
// short (std::bad_alloc leaves) is done again by the next caller instead of
// leaving the libraries unfound for the rest of the run.
static void _library_root_init_locked() {
    if (_library_root_ready) return;
    const char* env = std::getenv("MATERIALX_SEARCH_PATH");
    if (env != nullptr) _library_root = _library_root_from_search_path(env);
    _library_root_ready = true;
}

std::string mtlx_library_root() {
    std::lock_guard<std::mutex> lock(_library_root_lock);
    _library_root_init_locked();
    return _library_root;
}

void mtlx_set_library_root(std::string_view root) {
    std::lock_guard<std::mutex> lock(_library_root_lock);
    _library_root_ready = true;
    _library_root = std::string(root);
}

}  // namespace materialx
