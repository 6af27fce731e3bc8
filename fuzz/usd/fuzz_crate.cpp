// Fuzzes the binary crate reader: a crate file (or a package holding one) is
// read into a layer and every field value is decoded, together with the
// samples of time-sampled values and the entries of dictionaries. Inputs that
// are not crate files drive the container codecs (LZ4 frames, integer and
// float array coding) directly.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_layer.h"

namespace {

void decode_all(usd::Sdf_Layer* layer) {
    std::vector<usd::Value_Rep> reps;
    for (const usd::Sdf_Field& f : layer->fields) reps.push_back(f.rep);
    // Nested reps are queued, not recursed into; the queue is capped so that a
    // file with many shared records cannot make this loop the bottleneck.
    for (size_t i = 0; i < reps.size() && i < 200000; ++i) {
        auto [value, ok] = usd::crate_unpack_value_rep(layer, reps[i], common::Src_Loc::current());
        if (!ok) continue;
        if (value.tag == usd::Sdf_Value_Tag::Time_Samples)
            for (usd::Value_Rep r : value.time_samples->value_reps) reps.push_back(r);
        if (value.tag == usd::Sdf_Value_Tag::Dictionary)
            for (const usd::Dictionary_Entry& e : value.dictionary.entries) reps.push_back(e.value_rep);
        if (value.tag == usd::Sdf_Value_Tag::Array_Edit) {
            reps.push_back(value.array_edit.values_rep);
            reps.push_back(value.array_edit.indexes_rep);
        }
    }
}

void drive_codecs(const uint8_t* data, size_t size) {
    if (size < 2) return;
    common::Temp_Scope scope;
    size_t count = data[0] % 40;
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    usd::_crate_decompress_lz4(body, int64_t(length), int64_t(count) * 97, scope.allocator());
    std::vector<int32_t> i32(count + 1);
    std::vector<int64_t> i64(count + 1);
    size_t cursor = 0;
    usd::_crate_read_compressed_ints_32(body, length, &cursor, count, i32.data());
    cursor = 0;
    usd::_crate_read_compressed_ints_64(body, length, &cursor, count, i64.data());
    for (auto kind : {usd::Crate_Float_Kind::F16, usd::Crate_Float_Kind::F32, usd::Crate_Float_Kind::F64}) {
        cursor = 0;
        usd::crate_read_compressed_float_elements(body, length, &cursor, count, kind, scope.allocator());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool crate = size >= 8 && std::memcmp(data, "PXR-USDC", 8) == 0;
    bool package = size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0;
    if (!crate && !package) {
        drive_codecs(data, size);
        return 0;
    }
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) abort();
    if (usd::crate_read_layer_from_bytes(&layer, usd::Byte_Slice(data, size), "fuzz.usdc")) decode_all(&layer);
    usd::sdf_layer_destroy(&layer);
    common::temp_free_all();
    return 0;
}
