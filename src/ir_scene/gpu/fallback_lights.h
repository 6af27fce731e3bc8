#pragma once
// Fallback lights: the lights a scene is shown with when it brings no light
// of its own (no finite and no infinite light), on every road that can bring
// such a scene (USD stages, scene packages and their live link).
//
// They stand for the camera the image is seen through, in its own frame
// (right, up, back), and hang on its pose alone: a lens, a focus distance or
// the camera a pose is seen through play no part.
//
// Where the camera looks on from outside (the usual view of an asset), a key
// and a fill light stand at infinity: the key above the view axis and to its
// left, the fill to its right, both on the camera's side, so they light the
// side the camera sees whichever way it looks and never stand under a ground
// it looks across. Being at infinity they light every depth alike: a small
// thing near the camera or a far wall behind the subject changes nothing. A
// surface that faces the key receives an irradiance of 2.3 from it, 0.8 from
// the fill; under them a dim even surround (0.15 of a white dome of
// intensity 1) lights what they do not reach, so nothing in view is black
// for want of a light and a polished metal mirrors something. With the
// surround a light-coloured subject facing the key receives nearly what a
// white dome of intensity 1 gives it (pi): bright but not clipped on a screen
// that shows values up to 1. Both lights have a wide disk, so their shadows
// are soft. The surround and the lights are not seen by camera rays: the
// background stays as it is for a scene lit by its own lights.
//
// Where the camera stands inside an enclosure (a room, a corridor: rays all
// round it meet surfaces; curves are no wall), lights at infinity would not
// reach the view: the key and the fill then stand beside the camera, inside
// too, with no surround, at 1.2 times their level reckoned at the typical
// distance of what surrounds the camera, and no wall ahead gets more than
// half of a light's own level.
//
// Rays about the camera go through the scene's one ray query (scene_rays.h),
// the one picking and the free camera's pivot use: the window's, built beside
// its frames, when the probe is given its worker; else one built the first
// time a ray is cast and kept in the Fallback_Probe. A camera that stands
// outside the box of every mesh in the scene is outside every enclosure: no
// ray is cast for it and nothing is built.

#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "ir_scene/gpu/scene_rays.h"
#include "ir_scene/gpu/types.h"

namespace gpu_scene {

struct Fallback_Placement {
    bool inside = false;    // the camera stands inside an enclosure: the lights stand beside it
    float surround = 0;     // inside: the typical distance of what surrounds it
};

// What the rays about the camera run against, built when first asked and
// kept for later placements of the same scene. Reset it whenever the scene's
// meshes or instances change (a new scene, a live-link reload).
struct Fallback_Probe {
    struct Data;
    std::unique_ptr<Data> data;
    // The query built beside the frames for the scene the probe serves (the
    // window's); null builds one at the first ray.
    Scene_Rays_Worker* worker = nullptr;
    Fallback_Probe();
    ~Fallback_Probe();
    Fallback_Probe(Fallback_Probe&&) noexcept;
    Fallback_Probe& operator=(Fallback_Probe&&) noexcept;
};
void fallback_probe_reset(Fallback_Probe* probe);

// Appends the fallback lights for `camera`: to `lights` the key and fill
// beside a camera inside an enclosure, else to `infinite` the key, the fill
// and the surround; where the camera stands is judged from `scene`'s meshes
// through `probe` (a temporary one when null).
Fallback_Placement fallback_lights_append(const Scene& scene, const Camera& camera, std::pmr::vector<Light>* lights,
                                          std::pmr::vector<Infinite_Light>* infinite,
                                          Fallback_Probe* probe = nullptr);

// The scene's finite and infinite lights replaced by the fallback lights for `camera`.
Fallback_Placement fallback_lights_replace(Scene* scene, const Camera& camera, Fallback_Probe* probe = nullptr);

// The log's sentence for fallback lights placed for `camera`, e.g. "The
// scene has no light: fallback lights stand in, placed for camera 'Cam': a
// key and a fill far off that turn with it, over a dim even surround".
std::string fallback_lights_note(const Camera& camera, const Fallback_Placement& placement);

// Whether fallback lights placed for `a` stand as they would for `b`: the
// same pose.
bool fallback_lights_same_camera(const Camera& a, const Camera& b);

}  // namespace gpu_scene
