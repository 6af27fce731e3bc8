#pragma once
// Reading, composing and converting a scene is refused as a whole when
// memory runs out on the way, as a texture or an upload is: an allocation
// that failed anywhere in it (on the reading thread or a worker, thrown or
// answered with a refusal) counts, what the load made is released, and the
// reason names the scene and the first thing that could not be made.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/memory.h"

namespace ir_scene {

struct Load_Memory_Watch {
    uint64_t before = common::process_allocation_failures();

    bool ran_out() const { return common::process_allocation_failures() != before; }

    // "out of memory while loading <file name>: <what could not be made>",
    // `otherwise` naming it when nothing on the way did.
    std::string reason(std::string_view path, std::string_view otherwise) const {
        const size_t slash = path.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        std::string what = common::first_unmade_since(before);
        if (what.empty()) what = otherwise;
        return "out of memory while loading " + std::string(file) + ": " + what;
    }
};

}  // namespace ir_scene
