#pragma once
// What a scene shows in place of a texture that could not be loaded, in
// words for the warning that names the texture.

#include <cstddef>
#include <span>
#include <string>

#include "ir_scene/gpu/types.h"

namespace renderer {

// What stands in for the scene textures `entries` (the entries of one file):
// "its fallback (0, 0, 0, 1) stands in" for an image node that gives one, "the
// inputs it feeds keep their own values" for one that gives none, "the
// surface keeps its own normal" for a normal map's image and "the light
// shines its plain colour" for a light's image; several different ones are
// joined with "; ". Empty when nothing in the scene reads them.
std::string texture_stand_in_text(const gpu_scene::Scene& scene, std::span<const size_t> entries);

}  // namespace renderer
