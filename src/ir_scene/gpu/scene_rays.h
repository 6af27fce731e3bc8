#pragma once
// Scene rays: the one ray query over a scene's geometry that the program's
// own CPU-side questions go through (what lies under a click, what the view's
// middle looks at, what surrounds the camera).
//
// Two levels of bounding volume hierarchies, both built by binned surface
// area splits: one over the instances' world boxes, and one per mesh over its
// triangles in the mesh's own space, built once per mesh and shared by every
// instance of it. A ray is carried into an instance's space by the inverse of
// its transform, its direction not normalised, so distances along it are the
// world's.
//
// Triangles are met by one watertight edge rule, in single precision: the
// ray is sheared so that it runs along an axis, and a triangle is met where
// the three edge functions of its sheared corners do not differ in sign
// (exact zero counts as inside, and is worked out again in double when it
// comes out zero in float). An edge two triangles of a mesh share gives both
// the same function with opposite sign, so a ray through a shared edge or
// vertex of a closed mesh always meets one of them; both faces are met.
//
// Left out: instances whose mask is 0, whose mesh index is out of range, whose
// transform flattens space or cannot be inverted in float, triangles with a
// vertex index out of range or a corner that is not finite, and, in a mesh
// with parts, triangles no part covers (the renderer draws none of them).
// Curves are never met: a cable, a wire, a fence or hair is neither a wall
// around the camera nor an object a click selects (the renderer draws curves
// only as what their material makes of them, and picking never took them).
//
// A built query holds indices into the scene's lists, not copies of them: it
// answers for the scene it was built from while that scene's meshes,
// instances and curves stay as they were. Build it again (or reset the
// worker) whenever they change.
//
// Queries only read, so any number of threads may ask at once.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "ir_scene/gpu/types.h"
#include "maths/maths.h"

namespace gpu_scene {

inline constexpr uint32_t SCENE_RAYS_NONE = 0xffffffffu;

struct Scene_Ray_Hit {
    bool hit = false;
    float distance = INFINITY;  // along the ray, in lengths of its direction
    uint32_t instance = SCENE_RAYS_NONE;
    uint32_t mesh = SCENE_RAYS_NONE;
    int32_t submesh = -1;  // the part met (0 in a mesh without parts)
    uint32_t first_index = 0;  // the triangle met: its first index in the mesh's index list
    // The hit instance's world box: its mesh's triangles' box, turned by its
    // transform (as the scene's framing box takes it).
    maths::Vec3 box_lo = {INFINITY, INFINITY, INFINITY};
    maths::Vec3 box_hi = {-INFINITY, -INFINITY, -INFINITY};
};

// A built query. Empty (no data) means not built: queries through it then walk
// every instance and triangle with the same rule, and give the same answers,
// only slower.
struct Scene_Rays {
    struct Data;
    std::shared_ptr<const Data> data;
};

// Builds the query over `scene` on the calling thread, with helper threads
// for the meshes and the larger trees. Returns an empty query when `cancel`
// turns true while it builds.
Scene_Rays scene_rays_build(const Scene& scene, const std::atomic<bool>* cancel = nullptr);

// Whether `rays` was built over `scene`'s lists: the same instance and mesh
// lists, where they were (a scene moved whole keeps them there), of the same
// lengths. A query that does not fit is not used.
bool scene_rays_fit(const Scene_Rays& rays, const Scene& scene);

// The nearest triangle along the ray from `origin` in `direction` (any
// non-zero length) with a distance strictly between `t_min` and `t_max`.
// `rays` may be null or not built (every instance is then walked).
Scene_Ray_Hit scene_rays_nearest(const Scene& scene, const Scene_Rays* rays, maths::Vec3 origin, maths::Vec3 direction,
                                 float t_min = 0.0f, float t_max = INFINITY);

// The distance to the nearest triangle along the ray, below `t_max`;
// infinity when it meets none.
float scene_rays_distance(const Scene& scene, const Scene_Rays* rays, maths::Vec3 origin, maths::Vec3 direction,
                          float t_max = INFINITY);

// The memory the built query holds, in bytes.
size_t scene_rays_bytes(const Scene_Rays& rays);

// The world box of everything the query can meet (empty when nothing).
void scene_rays_bounds(const Scene_Rays& rays, maths::Vec3* lo, maths::Vec3* hi);

// A query built on a worker thread, for a scene that stays put while it
// builds (the app's scene): started when a scene is adopted, used once ready.
struct Scene_Rays_Worker {
    struct State;
    std::unique_ptr<State> state;
    Scene_Rays_Worker();
    ~Scene_Rays_Worker();  // resets
    Scene_Rays_Worker(const Scene_Rays_Worker&) = delete;
    Scene_Rays_Worker& operator=(const Scene_Rays_Worker&) = delete;
};

// Starts building over `*scene` (reset first). The scene's meshes, instances
// and curves must not change, move or be freed until the worker is reset.
void scene_rays_start(Scene_Rays_Worker* worker, const Scene* scene);
// The built query, or null while it builds (or when none was started).
const Scene_Rays* scene_rays_ready(const Scene_Rays_Worker* worker);
// Waits for the build to end; the built query, or null when none was started.
const Scene_Rays* scene_rays_wait(Scene_Rays_Worker* worker);
// Whether a build was started (or a query kept) and not reset.
bool scene_rays_started(const Scene_Rays_Worker* worker);
// Keeps a query built elsewhere (by an importer, over the scene the worker's
// owner then takes whole) as the worker's, ready at once.
void scene_rays_keep(Scene_Rays_Worker* worker, Scene_Rays rays);
// Stops a build under way, waits for its thread and drops the query. Call it
// before the scene's meshes, instances or curves change or are freed.
void scene_rays_reset(Scene_Rays_Worker* worker);

}  // namespace gpu_scene
