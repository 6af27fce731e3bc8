#pragma once
// On/off switches of the environment (LUMAREK_LOG_FPS, LUMAREK_DEBUG_MATERIAL,
// LUMAREK_KEEP_LOADED_SHADERS, ...): every one reads its value the same way.
// "1" and "true" switch it on; "0", "false", an empty value, any other text
// and an unset variable leave it off.

#include <cstdlib>
#include <string_view>

namespace common {

inline bool switch_text_on(std::string_view value) { return value == "1" || value == "true"; }

// The switch `name` of the process environment.
inline bool env_switch_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && switch_text_on(v);
}

}  // namespace common
