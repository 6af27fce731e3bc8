#pragma once
// The scene bridge: a composed stage lowered into a gpu_scene::Scene.
//
// One walk over the composed prims sorts them into prototypes (future meshes)
// with their placements (future instances), curves, lights and cameras.
// Prototypes are extracted into meshes on the calling thread plus up to seven
// workers: equal gprims (those that exist only through the same references or
// payloads) are extracted once as templates and then copied under each
// prototype's transforms. Then materials are compiled per submesh, instances,
// curves, lights and cameras are written, and what a renderable scene needs is
// added when the stage has none: a default material, a framing camera and two
// fallback lights.
//
// Time: everything is read at one stage time, the root layer's authored
// "startTimeCode" when there is one (so an asset animated only through time
// samples shows its first frame), else the default time. "metersPerUnit" is
// not applied; the up axis only orients generated cameras and lights.
//
// Threads: the extraction workers only read the stage; the bridge takes no
// lock of its own. Everything else runs on the calling thread.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "ir_scene/gpu/types.h"

namespace usd {

// Extraction threads, the calling thread included.
inline constexpr uint32_t BRIDGE_MAX_THREADS = 8;

// Where one conversion spent its time (milliseconds).
struct Bridge_Timings {
    double walk_ms = 0;        // the walk over the composed prims
    double extraction_ms = 0;  // prototype extraction, both threaded phases
    double total_ms = 0;
};

struct Bridge_Options {
    uint32_t max_threads = BRIDGE_MAX_THREADS;  // 1: everything on the calling thread
    Bridge_Timings* timings = nullptr;          // filled when given
};

// Fills the empty scene `out` from the stage. Everything that ends in the scene
// comes from `allocator`. The conversion has no failure result: a prim that
// cannot be read is skipped, and the scene always has at least one material,
// one material function and one camera.
void usd_convert_stage_to_gpu_scene(Usd_Stage* stage, std::pmr::memory_resource* allocator, gpu_scene::Scene* out,
                                    const Bridge_Options& options = {});

// The stage time the bridge reads at: the root layer's "startTimeCode" when
// authored, else NaN (the default time).
double usd_bridge_read_time(Usd_Stage* stage);

// Moves the arrays of an extracted mesh into a scene mesh (one UV map "st"),
// with bounds over its positions; the extracted record is left zeroed.
gpu_scene::Mesh usd_extracted_mesh_to_gpu_mesh(Usd_Extracted_Mesh* mesh, std::pmr::memory_resource* allocator);

// A Camera prim as a scene camera; false for a path without prim record or a
// prim whose type is not "Camera". A lens value given that cannot be used (a
// focal length or aperture of 1e-5 mm or less) is replaced by its default,
// named in `*replaced` when given ("focal length 1e-30 replaced by 50", ", "
// between parts).
bool usd_extract_camera(Usd_Stage* stage, Path_Id path, double time, std::pmr::memory_resource* allocator,
                        gpu_scene::Camera* out, std::string* replaced = nullptr);

// One kept instance of a point instancer.
struct _Bridge_Point_Instance {
    int64_t prototype = 0;  // index into the "prototypes" targets
    Matrix4f transform{};   // world, column-major
    int64_t id = 0;
};

// The instances of a PointInstancer with their world transforms, and its
// prototype targets. False (with a warning) when the instancer cannot be read.
bool usd_extract_point_instancer(Usd_Stage* stage, Path_Id path, double time,
                                 std::vector<_Bridge_Point_Instance>* instances, Slice<Path_Id>* targets);

// A canonical text dump of a scene (counts, names, indices and FNV checksums
// of every array), for comparing two conversions byte for byte.
std::string usd_bridge_dump_scene(const gpu_scene::Scene& scene);

}  // namespace usd
