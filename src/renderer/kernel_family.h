#pragma once
// The kernel libraries of the renderer, one per switch family.
//
// A kernel library holds no scene material: the family's text is the
// switches' defines (none for the generic family, which serves every key), the
// kernels and a stand-in `evaluate_material_0`. Its library is compiled once,
// kept in the shader cache and shared by every scene; a scene's materials are
// libraries of their own (compiled in parallel, as many as the processors the
// kernel compile leaves, and each edited material alone), reaching the kernels
// through the material table. A scene loads the family for the key its
// settings ask for when the cache has it, else the generic family when the
// cache has that (the key's own kernels then build off the main thread while
// the generic ones render), else compiles the key's family beside its
// materials. The build compiles the generic family into the cache
// (lmk_kernel_warm), so a fresh install starts warm.

#include <string>

#include "renderer/types.h"

namespace renderer {

// The kernel text of the key's family (the generic family for null).
std::string kernel_family_source(const Kernel_Specialization_Key* key);

}  // namespace renderer
