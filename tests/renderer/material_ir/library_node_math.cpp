// The material library's node_math compiled as host C++, in a translation
// unit of its own (the shading prelude's keyword macros stay here).

#include <cmath>
#include <cstdint>

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"

float library_node_math(float a, float b, int op, bool clamp_result) { return node_math(a, b, op, clamp_result); }
