#pragma once
// Map functions: how a composition arc carries paths and times from the
// namespace of its target (the referenced, inherited or specialized prim and
// everything below it) into the namespace of the stage.
//
// A map is a small value record: a list of (source, target) path pairs, a flag
// saying whether paths no pair covers map to themselves, and the time offset
// and scale of the arc (a source time t maps to offset + scale x t). The pairs
// slice belongs to whoever built the map (normally the stage's arena) and is
// never freed on its own; maps are copied freely into sites and nodes.
//
// Rules shared by every lookup:
//   - variant selections are stripped from the path first;
//   - the pair with the deepest covering path wins; on equal depth the earlier
//     pair wins;
//   - a pair whose target is 0 blocks its source subtree, and blocking pairs
//     never map back.
// Lookups are linear scans: a map holds one pair per arc plus the relocations
// of one layer stack.
//
// Relocations of a layer stack are handed in as its relocation map (accepted
// relocations followed by their closure); the stage-level wrappers that read
// it from a layer stack live with the prim index.

#include <cstdint>
#include <memory_resource>
#include <utility>

#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd {

struct Pcp_Path_Pair {
    Path_Id source = 0;
    Path_Id target = 0;  // 0: the source subtree maps to nothing
};

struct Pcp_Map_Function {
    Slice<Pcp_Path_Pair> pairs;
    bool has_root_identity = false;
    double offset = 0.0;
    double scale = 1.0;
};

// The identity map with the given time offset and scale (no pairs).
inline Pcp_Map_Function pcp_map_identity(double offset = 0.0, double scale = 1.0) {
    Pcp_Map_Function m;
    m.has_root_identity = true;
    m.offset = offset;
    m.scale = scale;
    return m;
}

// Path in the arc target's namespace -> path in the stage's namespace.
// (0, false) when no pair covers it (and the map has no identity) or when a
// blocking pair covers it.
std::pair<Path_Id, bool> pcp_map_source_to_target(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path);
// The inverse direction; blocked sources are never produced.
std::pair<Path_Id, bool> pcp_map_target_to_source(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path);
// The map that applies `inner` first and `outer` second. The pair list comes
// from `allocator` (nothing is allocated when both maps have no pairs).
Pcp_Map_Function pcp_map_compose(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* outer,
                                 const Pcp_Map_Function* inner, std::pmr::memory_resource* allocator);

// Map of an arc from `source` (in a layer stack whose relocation map is
// `relocation_map`) onto `target`: the arc pair itself, plus each relocation
// under the source, re-rooted onto the target. From "/" to "/" the map is the
// relocation map alone (the identity comes from `has_root_identity`).
Pcp_Map_Function _pcp_make_relocation_map_function(Sdf_Path_Table* table, Token_Pool* pool,
                                                   Slice<Relocate> relocation_map, Path_Id source,
                                                   Path_Id target, bool has_root_identity, double offset,
                                                   double scale, std::pmr::memory_resource* allocator);

// Applies a relocation map to one path: the deepest relocation source that is
// a prefix of the path moves it to that relocation's target; a relocation to 0
// gives 0 (the path was relocated away). Uncovered paths, and paths whose
// re-rooting fails, come back unchanged. Variant selections are kept.
Path_Id _pcp_apply_relocation_map(Sdf_Path_Table* table, Token_Pool* pool, Slice<Relocate> relocation_map,
                                  Path_Id path);

}  // namespace usd
