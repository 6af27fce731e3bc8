#pragma once
// Layer registry: turns asset paths written in layers into layer identifiers
// and opens each identifier once, shared by everyone who names it, even when
// several preload threads ask for the same file at once.
//
// Resolution is lexical plus existence tests of regular files: relative paths
// are anchored at the directory of the layer that wrote them, paths inside a
// package stay inside it, and a missing ".usd", ".usda" or ".usdc" file is also
// looked for under the other two extensions. Asset paths come from files: they
// are only joined, cleaned, tested and opened, never expanded or handed on.

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ir_scene/cpu/usd/sdf_layer.h"

namespace usd {

// Why a layer could not be read. A file that cannot be read at all (no
// permission, not a regular file) is said by whoever asked for it, in the
// words of the file check; a file whose content does not read is named once
// in the log with its reader's words, unless its failure goes to the caller
// instead (the stage's root layer).
struct Layer_Failure {
    std::string why;
    bool file = false;   // the file itself cannot be read: `why` holds the file check's words
    bool named = false;  // `why` was logged with the layer's name
    bool memory = false;  // memory ran out while it was read: `why` says so
};

struct Layer_Registry {
    Token_Pool* token_pool = nullptr;
    Sdf_Path_Table* path_table = nullptr;
    std::pmr::unordered_map<std::string_view, Sdf_Layer*>* by_identifier = nullptr;
    std::pmr::vector<Sdf_Layer*>* layers = nullptr;  // registration order
    std::shared_mutex lock;                          // over `by_identifier` and `layers`
    std::pmr::memory_resource* allocator = nullptr;  // layer records and identifier keys; thread-safe
    // Layers opened in parallel with an identical one that registered first.
    std::atomic<uint32_t> duplicates_destroyed{0};
    // Identifiers whose layer could not be read: read once, later requests
    // fail at once (under `lock`).
    std::pmr::unordered_map<std::string_view, Layer_Failure>* failed = nullptr;
};

// Prepares the registry over the stage's pools; false when memory cannot be had.
bool layer_registry_init(Layer_Registry* registry, Token_Pool* token_pool, Sdf_Path_Table* path_table,
                         std::pmr::memory_resource* allocator);
// Destroys every registered layer and the tables, and zeroes the record.
void layer_registry_destroy(Layer_Registry* registry);

// The identifier for `asset_path` written in `anchor` (null: not anchored), in
// `allocator`. On failure the string is the best candidate or empty.
std::pair<std::string_view, bool> layer_registry_resolve_asset_path(Layer_Registry* registry, Sdf_Layer* anchor,
                                                                    std::string_view asset_path,
                                                                    std::pmr::memory_resource* allocator);
// The registered layer for the asset path, opened and registered on first use.
std::pair<Sdf_Layer*, bool> layer_registry_get_or_open(Layer_Registry* registry, Sdf_Layer* anchor,
                                                       std::string_view asset_path);
// The same for the root layer of a stage: a root whose content does not read
// is not named in the log here; its reason is the stage's failure
// (`layer_registry_open_problem`).
std::pair<Sdf_Layer*, bool> layer_registry_open_root(Layer_Registry* registry, std::string_view file_path);
// Why `layer_registry_get_or_open` gives no layer for the asset path, in words
// after "could not be opened: " ("it does not exist", "its symbolic links form
// a loop", "it is not readable (permission denied)", "its content cannot be
// read (named above)", or for the root "its content cannot be read (line 3:
// ...)").
std::string layer_registry_open_problem(Layer_Registry* registry, Sdf_Layer* anchor, std::string_view asset_path);
// Registers a layer read from bytes the caller keeps alive as long as the
// registry (a package member).
std::pair<Sdf_Layer*, bool> layer_registry_register_from_bytes(Layer_Registry* registry, std::string_view identifier,
                                                               Byte_Slice bytes);

}  // namespace usd
