#pragma once
// The kernel library compiled as host C++ for the tests: the shading prelude,
// the GPU record header and the library's shading sources, in the order of
// the embedded kernel text. The default material (an exported function) is
// included only by the test that runs it. Standard and test headers come
// first, since the prelude's address-space words are macros.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"
#include "renderer/shaders/bsdf.msl.h"
#include "renderer/shaders/openpbr_layering.msl.h"
#include "renderer/shaders/lights.msl.h"
#include "renderer/shaders/infinite_lights.msl.h"
#include "renderer/shaders/scene_lights.msl.h"
