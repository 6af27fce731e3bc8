// Fuzzes the text-layer tokenizer and typed-value reader. The first line of the
// input names a value type; the rest is read as a value of that type, then the
// whole input is cut into tokens until the end or the first error. Errors must
// be recorded, never crash or hang.

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>

#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return 0;
    std::pmr::monotonic_buffer_resource scratch(std::pmr::new_delete_resource());
    {
        const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
        size_t type_length = newline ? size_t(newline - data) : size;
        std::string_view type(reinterpret_cast<const char*>(data), type_length);
        usd::Byte_Slice value_text(data + type_length, size - type_length);
        usd::_Usda_Parser p(&layer, value_text, &scratch);
        if (usd::_usda_parser_start(&p)) {
            usd::Sdf_Value value;
            usd::Crate_Value_Type crate;
            bool is_array;
            if (usd::_usda_parse_typed_value(&p, type, &value, &crate, &is_array))
                usd::sdf_layer_store_unpacked_value(&layer, value, crate);
        }
    }
    {
        usd::_Usda_Parser p(&layer, usd::Byte_Slice(data, size), &scratch);
        for (;;) {
            usd::Usda_Token t = usd::_usda_next(&p);
            if (t.kind == usd::Usda_Token_Kind::End_Of_Input || t.kind == usd::Usda_Token_Kind::Error) break;
        }
    }
    usd::sdf_layer_destroy(&layer);
    return 0;
}
