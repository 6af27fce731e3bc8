#pragma once
// The shading-language texts embedded into the program at build time.
//
// kernel_source_text(): the path-tracing program as one text: the GPU record
// header, the OpenPBR lookup tables, the sampler and spectral core, the
// node-function library and the BSDF lobes, followed by the later stages of
// the program in the order they are compiled.
//
// material_library_text(): the text that prefixes every material's generated
// function: the two opening defines, the GPU record header, the sampler and
// spectral core and the node-function library (no tables, lobes, lights or
// kernels).
//
// The same source files are compiled straight into the unit tests as host C++.

#include <string_view>

namespace renderer {

std::string_view kernel_source_text();
std::string_view material_library_text();

}  // namespace renderer
