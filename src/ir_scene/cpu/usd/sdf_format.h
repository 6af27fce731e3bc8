#pragma once
// Format registry: the layer formats this system reads (zip packages, binary
// crate, text, MaterialX documents), the choice of format for given bytes and
// identifier (content first, then extension), the reading entry point that
// dispatches to a format's reader, the package readers, and the two small
// parsers of identifier syntax: format arguments after ":SDF_FORMAT_ARGS:" and
// package paths ("pkg.usdz[member]" or "pkg.usdz::member").

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/src_loc.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd {

inline constexpr std::string_view SDF_FORMAT_ARGS_MARKER = ":SDF_FORMAT_ARGS:";

using Sdf_Probe_Fn = bool (*)(Byte_Slice bytes, std::string_view identifier);
using Sdf_Read_From_Bytes_Fn = bool (*)(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
using Sdf_Open_From_File_Fn = bool (*)(Sdf_Layer* layer, std::string_view path);
using Sdf_Unpack_Value_Rep_Fn = std::pair<Sdf_Value, bool> (*)(Sdf_Layer* layer, Value_Rep rep, common::Src_Loc loc);
using Sdf_Eval_Time_Samples_Fn = std::pair<Sdf_Value, bool> (*)(Sdf_Layer* layer, Value_Rep rep, double time,
                                                                 common::Src_Loc loc);
using Sdf_Collect_Deps_Fn = void (*)(Sdf_Layer* layer, std::pmr::vector<std::string_view>* out,
                                     std::pmr::memory_resource* allocator);
using Sdf_Destroy_Fn = void (*)(Sdf_Layer* layer);

struct Sdf_Format_Info {
    Sdf_Format_Kind kind = Sdf_Format_Kind::Unknown;
    std::string_view name;
    Slice<const std::string_view> extensions;  // each with its leading "."
    Sdf_Probe_Fn probe = nullptr;
    Sdf_Read_From_Bytes_Fn read_from_bytes = nullptr;
    // Opens and reads a file by itself; null means "map the file, then read
    // from the bytes".
    Sdf_Open_From_File_Fn open_from_file = nullptr;
    Sdf_Unpack_Value_Rep_Fn unpack_value_rep = nullptr;
    Sdf_Eval_Time_Samples_Fn eval_time_samples = nullptr;
    // Asset paths of further files the layer depends on.
    Sdf_Collect_Deps_Fn collect_deps = nullptr;
    Sdf_Destroy_Fn destroy = nullptr;
};

// Package, crate, text, MaterialX: also the order of extension matching (".usd"
// names both the crate and the text row; the crate row wins).
inline constexpr uint32_t SDF_FORMAT_COUNT = 4;
extern const Sdf_Format_Info SDF_FORMAT_REGISTRY[SDF_FORMAT_COUNT];

// Registry row for the data: by content first, then by the extension of the
// identifier (or of the package member it names); (null, false) when neither
// tells.
std::pair<const Sdf_Format_Info*, bool> sdf_detect_format(Byte_Slice bytes, std::string_view identifier);

// Reads bytes into an initialised layer with the reader of their format. Format
// arguments in the identifier are parsed onto the layer; data of unknown form is
// tried as a text layer.
// On failure the layer's `read_failure` says why, where the reader could tell.
bool sdf_layer_read_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
// Reads a member of the layer's open package as the layer; a failure names the
// member and the byte of the package its data starts at before the reason.
bool sdf_layer_read_package_member(Sdf_Layer* layer, const Usdz_Entry& member, std::string_view identifier);

// "a=1&b=2" -> (a, 1), (b, 2), copied with `allocator`; malformed pieces are
// skipped one by one.
Slice<Sdf_Format_Arg> sdf_parse_format_args(std::string_view text, std::pmr::memory_resource* allocator);

// (outer, inner, true) for "outer[inner]" and "outer::inner"; (path, "", false)
// for anything else.
std::tuple<std::string_view, std::string_view, bool> sdf_split_package_path(std::string_view path);

// ---------------------------------------------------------------------------
// Readers of the text and MaterialX formats (their own files).
bool usda_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
bool mtlx_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
void mtlx_collect_layer_deps(Sdf_Layer* layer, std::pmr::vector<std::string_view>* out,
                             std::pmr::memory_resource* allocator);

}  // namespace usd
