#pragma once
// Fallback lights: the two lights a scene is shown with when it brings no
// light of its own (no finite and no infinite light), on every road that can
// bring such a scene (USD stages, scene packages and their live link).
//
// They are placed for the camera the image is seen through: a key and a fill
// light beside and behind the camera's aim point, in the camera's own frame
// (right, up, back), the key above the view axis, so they light the side the
// camera sees whichever way it looks and never stand under a ground it looks
// across. The aim point lies `distance` ahead of the camera; the offsets,
// radii and intensities scale with it, so a scene of any size is lit alike:
// a surface at the aim point that faces the key receives an irradiance of
// 2.7 from it and 0.9 from the fill, about what a white dome of intensity 1
// gives it (pi), so a light-coloured subject is bright but not clipped on a
// screen that shows values up to 1.
//
// The distance comes from what the image is of: a small grid of probe rays
// through the view finds what lies under the image's middle, else the depth
// most of the view's covered area sits at. The camera's focus distance is
// taken where the file gave one that lies at that subject; it is not the
// subject's distance in general: many files leave it out (USD's own default
// is 0, which the renderer takes as 10 for depth of field), give a lens
// focused at infinity, or give it in other units.
//
// When most probe rays sent around the camera meet geometry near it (a room,
// a corridor), the camera stands inside something: the lights then stand
// beside the camera, inside it too, at about a third of the level, where
// they light the walls without clipping them.
//
// The probe rays run against a bounding volume hierarchy over the instances'
// world boxes, then over the triangles of the meshes they meet, built the
// first time they are needed and kept in a Fallback_Probe, so placing the
// lights again for a moved camera costs the same whatever the instance count.

#include <memory>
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
    Nothing_In_View,  // nothing lies in its view: the depth of the middle of the scene's bounds
                      // when that lies ahead, else its focus, or 250 without one
};

struct Fallback_Placement {
    float distance = 0;  // of the aim point ahead of the camera
    Fallback_Aim aim = Fallback_Aim::Focus;
    bool inside = false;  // the camera stands inside geometry: the lights stand beside it
};

// The probe rays' view of a scene's geometry, built when first asked and kept
// for later placements of the same scene. Reset it whenever the scene's
// meshes, instances or curves change (a new scene, a live-link reload).
struct Fallback_Probe {
    struct Data;
    std::unique_ptr<Data> data;
    Fallback_Probe();
    ~Fallback_Probe();
    Fallback_Probe(Fallback_Probe&&) noexcept;
    Fallback_Probe& operator=(Fallback_Probe&&) noexcept;
};
void fallback_probe_reset(Fallback_Probe* probe);

// Appends the two fallback lights for `camera` to `lights`, judging what the
// camera sees from `scene`'s instances and curves through `probe` (a
// temporary one when null). Returns where they were aimed.
Fallback_Placement fallback_lights_append(const Scene& scene, const Camera& camera, std::pmr::vector<Light>* lights,
                                          Fallback_Probe* probe = nullptr);

// The scene's finite lights replaced by the fallback lights for `camera`.
Fallback_Placement fallback_lights_replace(Scene* scene, const Camera& camera, Fallback_Probe* probe = nullptr);

// The log's sentence for fallback lights placed for `camera`, e.g. "The
// scene has no light: two fallback lights stand in, placed for camera 'Cam'
// and aimed 6 units ahead (its focus distance is not given: at what lies
// under the image's middle)".
std::string fallback_lights_note(const Camera& camera, const Fallback_Placement& placement);

// Whether fallback lights placed for `a` stand where they would for `b`: the
// same placement, lens and focus.
bool fallback_lights_same_camera(const Camera& a, const Camera& b);

}  // namespace gpu_scene
