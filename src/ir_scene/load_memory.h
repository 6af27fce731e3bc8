#pragma once
// Reading, composing and converting a scene is refused as a whole when
// memory runs out on the way, as a texture or an upload is: an allocation
// that failed in it (on the reading thread or a worker it handed its scope
// to, thrown or answered with a refusal) counts, what the load made is
// released, and the refusal names the scene and the first thing that could
// not be made. Failures elsewhere in the process while it runs are not its.

#include <string>
#include <string_view>

#include "common/memory.h"

namespace ir_scene {

// A load refused for want of memory: the scene file's name (its last path
// part, as the user named it) and what could not be made ("the layer
// /scenes/b.usda could not be read"). Empty `file`: no refusal.
struct Memory_Refusal {
    std::string file;
    std::string unmade;
};

inline Memory_Refusal memory_refusal(std::string_view path, std::string_view unmade) {
    const size_t slash = path.rfind('/');
    return {std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)), std::string(unmade)};
}

// "out of memory while loading <file>: <what could not be made>", the
// words of the log and the window.
inline std::string memory_refusal_text(const Memory_Refusal& r) {
    return "out of memory while loading " + r.file + ": " + r.unmade;
}

// One load's account: made where the load begins, on its thread, and its
// one verdict taken where it ends.
struct Load_Memory_Watch {
    common::Load_Scope scope;

    bool ran_out() const { return scope.ran_out(); }

    // The refusal of `path`, `otherwise` naming what could not be made when
    // nothing on the way did.
    Memory_Refusal refusal(std::string_view path, std::string_view otherwise) const {
        std::string what = scope.first_unmade();
        return memory_refusal(path, what.empty() ? otherwise : std::string_view(what));
    }
};

}  // namespace ir_scene
