#pragma once
// The wavefront kernels and the film resolve compiled as host C++ (so the
// sanitizers see them), with the entry thunks the run-time compiler would
// generate, and the test material function.

#include "rhi/kernel_abi.h"
#include "rhi/prelude/device_views.h"
#include "rhi/prelude/host_services.h"

extern "C" {

void lmk_entry__initialize_rays(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
void lmk_entry__hit_rays(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
void lmk_entry__shade(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
void lmk_entry__prepare_shadow_indirect_args(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin,
                                             Lmk_Uint3 group_end);
void lmk_entry__hit_shadow_rays(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
void lmk_entry__prepare_indirect_args(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
void lmk_entry__resolve_accumulation(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);

// The recursive reference integrator (material sampling only): adds one path
// per pixel to the accumulation; resolve afterwards with the resolve only.
void lmk_entry__reference_paths(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);

// What the loader does for a compiled library.
void wavefront_test_install_services(const Lmk_Host_Services* services);

// The test material (test_materials.msl.h) as a function-table entry.
Lmk_Void_Function wavefront_test_material_function(void);
}
