// The numeric fields' expression language on arbitrary bytes, far longer and
// deeper than a field holds: parsing must end without a crash, with a finite
// value whenever it succeeds, and committing against an old value must never
// write a non-finite value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ui/widgets_numeric.h"
#include "ui/ui_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    float old_value = 8;
    bool is_int = false;
    if (size >= 5) {  // the first bytes pick the old value and the field kind
        std::memcpy(&old_value, data, 4);
        is_int = data[4] & 1;
        data += 5, size -= 5;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ui::Math_Result r = ui::evaluate_expression(text);
    if (r.ok && !std::isfinite(r.value)) std::abort();
    const ui::Math_Result e = ui::_apply_numeric_edit(text, old_value, is_int, -100, 100);
    if (e.ok && (!std::isfinite(e.value) || e.value < -100 || e.value > 100)) std::abort();
    if (e.ok && is_int && e.value != std::round(e.value)) std::abort();
    return 0;
}
