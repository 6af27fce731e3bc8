// Options of a run: the command line and the LUMAREK_* environment, read once
// at start into App_Options. A number that cannot be used is named in a
// warning and leaves its default; a switch is on for "1" or "true" alone.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/env_switch.h"
#include "common/format.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"

namespace test {

Env_Value process_env_lookup(std::string_view name, std::pmr::memory_resource* scratch, void*) {
    std::pmr::string key(name, scratch);
    const char* v = std::getenv(key.c_str());
    if (!v) return {};
    size_t n = std::strlen(v);
    char* copy = static_cast<char*>(scratch->allocate(n + 1, 1));
    std::memcpy(copy, v, n + 1);
    return {true, std::string_view(copy, n)};
}

static int _digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

Parsed_Int parse_option_int(std::string_view s, bool allow_minus) {
    Parsed_Int r;
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || (allow_minus && s[i] == '-'))) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (s.size() - i > 2 && s[i] == '0') {
        switch (s[i + 1]) {
            case 'b': base = 2; break;
            case 'o': base = 8; break;
            case 'd': base = 10; break;
            case 'z': base = 12; break;
            case 'x': base = 16; break;
            default: base = 0; break;
        }
        if (base) i += 2;
        else base = 10;
    }
    bool any_digit = false;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < s.size(); ++i) {
        if (s[i] == '_') continue;
        int d = _digit_value(s[i]);
        if (d >= base) break;
        any_digit = true;
        // Accumulation stops before it would leave the 64-bit range.
        if (magnitude > (limit - uint64_t(d)) / uint64_t(base)) {
            i = s.size() + 1;
            break;
        }
        magnitude = magnitude * uint64_t(base) + uint64_t(d);
    }
    r.consumed = any_digit && i == s.size();
    r.value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return r;
}

static int32_t _clamp_i32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

static bool _is_true_switch(const Env_Value& v) { return v.found && common::switch_text_on(v.value); }

// Names a value that cannot be used and the default that stays instead.
static void _warn_unusable(std::string_view name, std::string_view value, std::string_view wanted,
                           std::string_view kept) {
    logging::warn(logging::Category::General, "%s=%q is not %s: kept the default (%s)", name, value, wanted, kept);
}

// An integer of the frame and sample options into `out`: the whole value
// read, else the default (0), with a warning unless the value is empty (which
// stands for the default). A count of 0 or below would stop nothing, so it is
// refused as a value that is not a number is. True when a count was read.
static bool _frame_count(std::string_view name, const Env_Value& v, std::string_view kept, int32_t* out,
                         App_Options* o) {
    *out = 0;
    if (v.value.empty()) return false;
    const Parsed_Int p = parse_option_int(v.value);
    if (!p.consumed || p.value < 1) {
        _warn_unusable(name, v.value, p.consumed ? "a count from 1 up" : "a whole number", kept);
        // The run's own end, when nothing else ends it, names what was set.
        const std::string named = common::format("%s%s=%q", o->unusable_counts.empty() ? "" : " and ", name, v.value);
        o->unusable_counts += std::string_view(named);
        return false;
    }
    *out = _clamp_i32(p.value);
    return true;
}

static float _window_dimension(std::string_view name, const Env_Value& v, float fallback) {
    if (!v.found || v.value.empty()) return fallback;
    std::string text(v.value);
    char* end = nullptr;
    errno = 0;
    float f = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(f) || !(f > 100.0f)) {
        _warn_unusable(name, v.value, "a number above 100", common::format("%g", double(fallback)));
        return fallback;
    }
    return f;
}

static uint32_t _viewport_dimension(std::string_view name, const Env_Value& v) {
    if (!v.found || v.value.empty()) return 0;
    Parsed_Int p = parse_option_int(v.value, false);
    if (!p.consumed || p.value < 17 || p.value > INT32_MAX) {
        _warn_unusable(name, v.value, "a whole number from 17 up", "the render takes the viewport's size");
        return 0;
    }
    return uint32_t(p.value);
}

static Debug_View_Mode _debug_mode(std::string_view s) {
    struct Entry {
        const char* name;
        Debug_View_Mode mode;
    };
    static const Entry TABLE[] = {
        {"1", Debug_View_Mode::World_Normal},     {"normal", Debug_View_Mode::World_Normal},
        {"normals", Debug_View_Mode::World_Normal}, {"world_normal", Debug_View_Mode::World_Normal},
        {"2", Debug_View_Mode::Geometry_Normal},  {"geom_normal", Debug_View_Mode::Geometry_Normal},
        {"geometry_normal", Debug_View_Mode::Geometry_Normal},
        {"3", Debug_View_Mode::Linear_Depth},     {"depth", Debug_View_Mode::Linear_Depth},
        {"linear_depth", Debug_View_Mode::Linear_Depth},
        {"4", Debug_View_Mode::Base_Color},       {"albedo", Debug_View_Mode::Base_Color},
        {"base_color", Debug_View_Mode::Base_Color}, {"color", Debug_View_Mode::Base_Color},
        {"5", Debug_View_Mode::Roughness},        {"rough", Debug_View_Mode::Roughness},
        {"roughness", Debug_View_Mode::Roughness},
        {"6", Debug_View_Mode::Position},         {"pos", Debug_View_Mode::Position},
        {"position", Debug_View_Mode::Position},
        {"7", Debug_View_Mode::Barycentrics},     {"bary", Debug_View_Mode::Barycentrics},
        {"barycentrics", Debug_View_Mode::Barycentrics},
        {"8", Debug_View_Mode::Lobe_Weight},      {"lobe", Debug_View_Mode::Lobe_Weight},
        {"lobe_weight", Debug_View_Mode::Lobe_Weight},
    };
    for (const Entry& e : TABLE)
        if (s == e.name) return e.mode;
    return Debug_View_Mode::Shaded;
}

App_Options _parse_cli_and_env_settings(std::pmr::memory_resource* allocator, std::span<const char* const> argv,
                                        Env_Lookup_Proc lookup, void* lookup_data) {
    App_Options o;
    o.scene_path = std::pmr::string(allocator);
    o.output_path = std::pmr::string(allocator);
    o.unusable_counts = std::pmr::string(allocator);
    std::pmr::memory_resource* scratch = common::temp_allocator();
    auto env = [&](std::string_view name) { return lookup(name, scratch, lookup_data); };

    // 1. Frame limit and benchmark flag: the first variable found decides,
    // and one whose value is not a count from 1 up leaves both at their defaults.
    static constexpr std::string_view NO_LIMIT = "no frame limit";
    if (Env_Value v = env("LUMAREK_FRAME_LIMIT"); v.found) {
        _frame_count("LUMAREK_FRAME_LIMIT", v, NO_LIMIT, &o.frame_limit, &o);
        o.benchmark = false;
    } else if (Env_Value b = env("LUMAREK_BENCHMARK_FRAMES"); b.found) {
        o.benchmark = _frame_count("LUMAREK_BENCHMARK_FRAMES", b, NO_LIMIT, &o.frame_limit, &o);
    } else if (Env_Value m = env("LUMAREK_MAX_FRAMES"); m.found) {
        _frame_count("LUMAREK_MAX_FRAMES", m, NO_LIMIT, &o.frame_limit, &o);
        o.benchmark = false;
    }
    // 2. Target samples.
    std::string_view spp_name = "LUMAREK_SPP";
    Env_Value spp = env(spp_name);
    if (!spp.found) spp = env(spp_name = "LUMAREK_SAMPLES");
    if (spp.found && _frame_count(spp_name, spp, "no sample target", &o.target_spp, &o)) o.benchmark = true;
    // 3-4. Window and viewport sizes.
    auto window = [&](std::string_view name, float fallback) { return _window_dimension(name, env(name), fallback); };
    auto viewport = [&](std::string_view name) { return _viewport_dimension(name, env(name)); };
    o.window_width = window("LUMAREK_WINDOW_WIDTH", 1280.0f);
    o.window_height = window("LUMAREK_WINDOW_HEIGHT", 720.0f);
    o.viewport_width = viewport("LUMAREK_VIEWPORT_WIDTH");
    o.viewport_height = viewport("LUMAREK_VIEWPORT_HEIGHT");
    // 5-8. Modes and switches.
    Env_Value mode = env("LUMAREK_VIEWPORT_MODE");
    if (mode.found && mode.value == "fit_16_9") o.viewport_mode = Viewport_Mode::Fit_16_9;
    else if (mode.found && mode.value == "fixed_720p") o.viewport_mode = Viewport_Mode::Fixed_720p;
    o.split_node_editor = _is_true_switch(env("LUMAREK_SPLIT_NODE_EDITOR"));
    if (Env_Value d = env("LUMAREK_DEBUG_RENDER"); d.found) o.debug_render = _debug_mode(d.value);
    o.capture_viewport = _is_true_switch(env("LUMAREK_CAPTURE_VIEWPORT"));
    o.log_fps = _is_true_switch(env("LUMAREK_LOG_FPS"));
    // 9. Scene path: a non-empty first argument wins over the variable.
    if (argv.size() >= 2 && argv[1] && argv[1][0]) {
        o.scene_path.assign(argv[1]);
    } else if (Env_Value s = env("LUMAREK_SCENE"); s.found && !s.value.empty()) {
        o.scene_path.assign(s.value);
        o.scene_path_from_environment = true;
    }
    // 10. Output image.
    if (Env_Value out = env("LUMAREK_OUTPUT_PATH"); out.found && !out.value.empty()) o.output_path.assign(out.value);
    // 11. The lookups lived in the temporary arena.
    if (scratch != allocator) common::temp_free_all();
    return o;
}

void _destroy_cli_and_env_settings(App_Options* options, std::pmr::memory_resource* allocator) {
    (void)allocator;  // the strings carry their allocator
    if (!options->scene_path.empty()) std::pmr::string(options->scene_path.get_allocator()).swap(options->scene_path);
    if (!options->output_path.empty())
        std::pmr::string(options->output_path.get_allocator()).swap(options->output_path);
    if (!options->unusable_counts.empty())
        std::pmr::string(options->unusable_counts.get_allocator()).swap(options->unusable_counts);
}

}  // namespace test
