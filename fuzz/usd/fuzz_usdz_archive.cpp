// Fuzzes the package index: every member the walk records must lie inside the
// input, be found again by its name, and the root-layer and format rules must
// answer without reading outside the bytes.

#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string_view>

#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usdz_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usd::Byte_Slice bytes(data, size);
    usd::Usdz_Archive archive;
    if (!usd::usdz_open_from_bytes(&archive, bytes, std::pmr::new_delete_resource())) {
        if (archive.entries != nullptr) abort();  // a failed open keeps nothing
        return 0;
    }
    size_t count = usd::usdz_entry_count(&archive);
    if (count == 0) abort();
    for (size_t i = 0; i < count; ++i) {
        usd::Usdz_Entry e = usd::usdz_entry_at(&archive, i);
        const uint8_t* name = reinterpret_cast<const uint8_t*>(e.name.data());
        if (name < data || name + e.name.size() > data + size) abort();
        if (e.data.size() != e.compressed_size) abort();
        if (e.data.data() != data + e.data_offset || uint64_t(e.data_offset) + e.data.size() > size) abort();
        if (e.is_aligned_64 != (e.data_offset % 64 == 0)) abort();
        auto [found, ok] = usd::usdz_find_entry(&archive, e.name);
        if (ok && (found.data.data() < data || found.data.data() + found.data.size() > data + size)) abort();
        // A stored member is found by its own name (itself or an earlier one of
        // the same name), unless the name, past its slashes, begins with "./":
        // queries drop that prefix, stored names keep it.
        std::string_view bare = e.name;
        while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
        if (e.method == usd::ZIP_METHOD_STORED && !ok && !bare.starts_with("./")) abort();
        auto [outer, inner, is_package] = usd::sdf_split_package_path(e.name);
        (void)outer;
        (void)inner;
        (void)is_package;
        usd::sdf_detect_format(e.data, e.name);
    }
    auto [root, has_root] = usd::usdz_get_root_layer_entry(&archive);
    if (has_root && root.data.data() != usd::usdz_entry_at(&archive, 0).data.data()) abort();
    usd::usdz_close(&archive);
    if (archive.entries != nullptr || archive.bytes.data() != nullptr) abort();
    return 0;
}
