// lumarek_ui_sandbox: a window of docked widget panels for trying the
// interface toolkit by hand.
//
//     lumarek_ui_sandbox [--frames N] [--size WxH] [--threads N]

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "sandbox.h"

// Reads the command line, opens the sandbox and runs its frame loop until the frame limit or a
// quit request. Numbers must be plain decimals up to 100000000; empty text, trailing characters
// and larger values are refused. A missing or refused value is treated like an unknown option:
// usage text and exit code 2.
static bool _parse_u32(const char* text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!text[0] || *end || v > 100000000ul) return false;
    *out = (uint32_t)v;
    return true;
}

int main(int argc, char** argv) {
    logging::init_from_env();
    sandbox::Options options;
    // A negative count means no limit. With --frames 0 the sandbox is set up and torn down without
    // running a frame.
    int64_t frames = -1;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t v = 0;
        if (!std::strcmp(a, "--frames") && next && _parse_u32(next, &v)) {
            frames = v;
            ++i;
        } else if (!std::strcmp(a, "--threads") && next && _parse_u32(next, &v)) {
            options.threads = v;
            ++i;
        } else if (!std::strcmp(a, "--size") && next &&
                   std::sscanf(next, "%ux%u", &options.width, &options.height) == 2 && options.width > 0 &&
                   options.height > 0 && options.width <= 16384 && options.height <= 16384) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: lumarek_ui_sandbox [--frames N] [--size WxH] [--threads N]\n");
            return 2;
        }
    }
    sandbox::Sandbox sb;
    // On failure sandbox_init has already shut the platform down, so sandbox_deinit is not called.
    if (!sandbox::sandbox_init(&sb, options)) {
        std::fprintf(stderr, "lumarek_ui_sandbox: the window could not be opened\n");
        return 1;
    }
    for (int64_t f = 0; frames < 0 || f < frames; ++f)
        if (!sandbox::sandbox_frame(&sb)) break;
    sandbox::sandbox_deinit(&sb);
    logging::shutdown();
    return 0;
}
