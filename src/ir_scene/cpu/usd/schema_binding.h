#pragma once
// Material bindings of a composed stage: which Material prim a prim is bound to.
//
// The rules are those of the shading schema as far as this system reads them:
// direct bindings ("material:binding", "material:binding:<purpose>") and
// collection bindings ("material:binding:collection:[<purpose>:]<name>"), the
// purposes "full" and "preview" ahead of the all-purpose binding, inheritance
// down the namespace with the nearest binding winning, and the strength
// "bindMaterialAs" = "strongerThanDescendants". Only composed data is read;
// nothing is written to the stage.

#include <cstdint>
#include <utility>

#include "common/src_loc.h"
#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd {

// Ancestors examined by a binding search: the prim and its 31 nearest
// ancestors. A deeper prim logs one warning per process when the cap cuts.
inline constexpr uint32_t USD_BINDING_MAX_CHAIN = 32;

// (material prim path, true) for the material `prim` is bound to; (0, false)
// when none. A nil stage stops the program ("Usd_Stage pointer is nil"), a
// stage without a path table as well ("Sdf_Path_Table pointer is nil").
std::pair<Path_Id, bool> usd_resolve_material_binding(Usd_Stage* stage, Path_Id prim,
                                                      common::Src_Loc loc = common::Src_Loc::current());

}  // namespace usd
