// The kernel text's wavefront and film sections compiled as host C++. This
// file sees only the prelude and the shading sources, as a compiled library
// does.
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
#include "renderer/shaders/default_material.msl.h"
#include "renderer/shaders/wavefront_common.msl.h"
#include "renderer/shaders/film.msl.h"
#include "renderer/shaders/wavefront.msl.h"
#include "test_materials.msl.h"
#include "wavefront_kernels_host.h"

// --- Generated entry thunks --------------------------------------------------

#define WAVEFRONT_TEST_THUNK(name, id_type)                                                                  \
    extern "C" [[gnu::visibility("default")]] void lmk_entry__##name(const Lmk_Dispatch_Args* args,           \
                                                                      Lmk_Uint3 begin, Lmk_Uint3 end) {       \
        lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {              \
            name(lmk_prelude::buffer_argument<ResourceDescriptorHeap_t>(args, 0),                             \
                 lmk_prelude::buffer_argument<constant Bounce_Push_Constants&>(args, 1),                      \
                 lmk_prelude::thread_argument<id_type>(ids.thread_position_in_grid));                         \
        });                                                                                                    \
    }

WAVEFRONT_TEST_THUNK(initialize_rays, uint2)
WAVEFRONT_TEST_THUNK(hit_rays, uint)
WAVEFRONT_TEST_THUNK(shade, uint)
WAVEFRONT_TEST_THUNK(prepare_shadow_indirect_args, uint2)
WAVEFRONT_TEST_THUNK(hit_shadow_rays, uint)
WAVEFRONT_TEST_THUNK(prepare_indirect_args, uint2)
WAVEFRONT_TEST_THUNK(resolve_accumulation, uint2)

extern "C" void wavefront_test_install_services(const Lmk_Host_Services* services) { lmk_host_services = services; }

extern "C" Lmk_Void_Function wavefront_test_material_function(void) {
    return reinterpret_cast<Lmk_Void_Function>(&test_material);
}
