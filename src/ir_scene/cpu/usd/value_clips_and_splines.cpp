// Value clips and splines as attribute resolution sees them. Neither is
// evaluated yet: value clips give no value and a spline gives no answer, so
// resolution goes on with the next source exactly as if neither were authored.

#include "ir_scene/cpu/usd/value_resolve.h"

#include "ir_scene/cpu/usd/crate_codec.h"

namespace usd {

std::pair<Sdf_Value, bool> _usd_try_resolve_value_clips_at_node(Usd_Stage*, Sdf_Layer*, Path_Id, Token_Id, double,
                                                                bool, std::pmr::memory_resource*) {
    return {Sdf_Value{}, false};
}

Spline_Result usd_evaluate_spline(const Spline*, double, bool) { return {}; }

Sdf_Value _convert_spline_f64_to_sdf_value(Spline_Data_Type type, double value) {
    switch (type) {
        case Spline_Data_Type::Float: return sdf_value_f32(float(value));
        case Spline_Data_Type::Half: return sdf_value_f16(Half{crate_f32_to_f16(float(value))});
        case Spline_Data_Type::Time_Code: return sdf_value_time_code(value);
        default: return sdf_value_f64(value);
    }
}

}  // namespace usd
