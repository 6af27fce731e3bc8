#pragma once
// Fallback lights: the two lights a scene is shown with when it brings no
// light of its own (no finite and no infinite light), on every road that can
// bring such a scene (USD stages, scene packages and their live link).
//
// They are placed for the camera the image is seen through: a key and a fill
// light at fixed offsets beside and behind the camera's aim point, in the
// camera's own frame (right, up, back), so they light the side the camera
// sees whichever way it looks. The aim point lies `distance` ahead of the
// camera, and the offsets, radii and intensities scale with it, so a scene of
// any size is lit alike.
//
// The distance is the camera's focus distance where the file gave one that
// lies at the subject; else it is taken from what the camera sees: the middle
// of the depths that the bounds of the instances in its view take in front of
// it. A focus distance is not the subject's distance: many files leave it
// out (USD's own default is 0, which the renderer takes as 10 for depth of
// field), give a lens focused at infinity, or give it in other units.

#include <memory_resource>
#include <string>
#include <vector>

#include "ir_scene/gpu/types.h"

namespace gpu_scene {

// Where the fallback lights were aimed.
enum class Fallback_Aim : uint8_t {
    Focus,            // at the camera's focus distance
    No_Focus,         // at what the camera sees: it gives no focus distance
    Focus_Too_Short,  // ... its focus distance lies well short of the subject
    Focus_Too_Far,    // ... or far past it
    Nothing_In_View,  // nothing lies in front of the camera: its focus, or 250 without one
};

struct Fallback_Placement {
    float distance = 0;  // of the aim point ahead of the camera
    Fallback_Aim aim = Fallback_Aim::Focus;
};

// Appends the two fallback lights for `camera` to `lights`, judging what the
// camera sees from `scene`'s instances and curves (and its up axis,
// `scene.up_axis`). Returns where they were aimed.
Fallback_Placement fallback_lights_append(const Scene& scene, const Camera& camera, std::pmr::vector<Light>* lights);

// The scene's finite lights replaced by the fallback lights for `camera`.
Fallback_Placement fallback_lights_replace(Scene* scene, const Camera& camera);

// The log's sentence for fallback lights placed for `camera`, e.g. "The
// scene has no light: two fallback lights stand in, placed for camera 'Cam'
// and aimed 6 units ahead (its focus distance is not given: at the middle of
// what it sees)".
std::string fallback_lights_note(const Camera& camera, const Fallback_Placement& placement);

// Whether fallback lights placed for `a` stand where they would for `b`: the
// same placement, lens and focus.
bool fallback_lights_same_camera(const Camera& a, const Camera& b);

}  // namespace gpu_scene
