/*
 * Creates, builds and destroys the two levels of ray-tracing structure on the CPU device. Creating
 * a bottom-level structure turns device addresses into host pointers and keeps them in a
 * descriptor; creating a top-level one allocates its instance buffer and takes a descriptor slot.
 * Recording a build then packs what it needs into a heap context that holds its own references, so
 * creation has to come first. That context goes either to the legacy queue at once or into the
 * command buffer, and its release callback drops the references and frees it. Structures are
 * reference-counted, so a recorded build keeps its structures alive after their owners let go.
 */
#include "rhi/acceleration_structure.h"
#include "rhi/rhi_internal.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/queue_cpu.h"
#include "rhi/residency_set.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Sizes the device reports for a structure. Embree keeps its own memory; these
// figures give the records the sizes a GPU structure of that content would
// have, and the scratch buffers their length.

static constexpr u64 BOTTOM_BYTES_PER_PRIMITIVE = 96;
static constexpr u64 BOTTOM_SCRATCH_BYTES_PER_PRIMITIVE = 48;
static constexpr u64 TOP_BYTES_PER_INSTANCE = 128;
static constexpr u64 TOP_SCRATCH_BYTES_PER_INSTANCE = 64;
// Added to every size, so a structure with no primitives or instances still asks for 256 bytes
// instead of an empty buffer. A bottom level of 1,000 primitives reports 1,000 * 96 + 256 = 96,256
// bytes and gets 48,256 bytes of scratch.
static constexpr u64 STRUCTURE_BASE_BYTES = 256;

// a * b + c, saturating at the largest u64 (such a size then fails to allocate).
static u64 _size(u64 a, u64 b, u64 c) {
    // The limit is tested by division because the product itself could already have wrapped. The
    // test on `a` keeps a count of zero from dividing by zero.
    if (a != 0 && b > (~0ull - c) / a) return ~0ull;
    return a * b + c;
}

// Compares before adding, since an unsigned sum would wrap to a small number. A sum clamped here
// stays clamped when _size multiplies it, so an absurd primitive count can't end as a small
// allocation.
static u64 _saturating_add(u64 a, u64 b) { return a > ~0ull - b ? ~0ull : a + b; }

// ---------------------------------------------------------------------------
// Bottom-level structures.

// Resolves [address, address + bytes) to host memory inside one registered
// heap. An absent range (address or byte count 0) resolves to nothing.
static bool _resolve_range(const Device* device, u64 address, u64 bytes, u32 geometry, const char* what,
                           const u8** pointer, u64* length, Cpu_Buffer** buffer) {
    *pointer = nullptr;
    *length = 0;
    *buffer = nullptr;
    // Absence counts as success, so a geometry without indices passes. Later code recognises an
    // absent range by its null pointer.
    if (address == 0 || bytes == 0) return true;
    Registry_Lookup found = buffer_registry_find(device, address);
    if (!found.buffer) {
        logging::error(logging::Category::RHI,
                       "Acceleration structure geometry %d: %s range at 0x%x lies outside every buffer heap", geometry,
                       what, address);
        return false;
    }
    // Subtracting the offset from the length avoids `offset + bytes`, which could wrap for a huge
    // byte count. With a heap of 1,000 bytes and an offset of 900, a range of 100 bytes passes and
    // one of 101 is refused.
    if (bytes > found.buffer->length - found.offset) {
        logging::error(logging::Category::RHI,
                       "Acceleration structure geometry %d: %s range of %d bytes at 0x%x reaches past its buffer heap",
                       geometry, what, bytes, address);
        return false;
    }
    *pointer = found.buffer->contents + found.offset;
    *length = bytes;
    *buffer = found.buffer;
    return true;
}

// Starts from a blank source, so fields that a kind doesn't use keep their defaults. The lookups
// are chained with &&, so the first bad range ends them and only that one is logged. Strides and
// counts are filled in even then, which does no harm because the caller drops the whole descriptor
// on false.
static bool _resolve_geometry(const Device* device, const Geometry_Desc& g, u32 id, Geometry_Source* s) {
    *s = Geometry_Source{};
    s->kind = g.kind;
    bool ok = true;
    switch (g.kind) {
        case Geometry_Kind::Triangles: {
            const Triangle_Geometry& t = g.triangles;
            ok = _resolve_range(device, t.vertex_address, t.vertex_bytes, id, "vertex", &s->primary, &s->primary_bytes,
                                &s->buffers[0]) &&
                 _resolve_range(device, t.index_address, t.index_bytes, id, "index", &s->index, &s->index_bytes,
                                &s->buffers[1]);
            s->primary_stride = t.vertex_stride;
            // Any index type other than U16 is read as 32-bit.
            s->index_32 = t.index_type != Index_Type::U16;
            s->count = t.triangle_count;
            break;
        }
        case Geometry_Kind::Bounding_Boxes: {
            const Box_Geometry& b = g.boxes;
            ok = _resolve_range(device, b.box_address, b.box_bytes, id, "bounding box", &s->primary, &s->primary_bytes,
                                &s->buffers[0]);
            s->primary_stride = b.box_stride;
            s->count = b.box_count;
            break;
        }
        case Geometry_Kind::Curves: {
            const Curve_Geometry& c = g.curves;
            ok = _resolve_range(device, c.control_point_address, c.control_point_bytes, id, "control point",
                                &s->primary, &s->primary_bytes, &s->buffers[0]) &&
                 _resolve_range(device, c.index_address, c.index_bytes, id, "index", &s->index, &s->index_bytes,
                                &s->buffers[1]) &&
                 _resolve_range(device, c.radius_address, c.radius_bytes, id, "radius", &s->radius, &s->radius_bytes,
                                &s->buffers[2]);
            s->primary_stride = c.control_point_stride;
            s->radius_stride = c.radius_stride;
            s->index_32 = c.index_type != Index_Type::U16;
            s->count = c.segment_count;
            s->control_point_count = c.control_point_count;
            s->curve_type = c.curve_type == 1 ? 1u : 0u;
            // Clamped in 64 bits before narrowing, so an out-of-range basis such as 9 becomes 5.
            // In the same way, a curve type other than 1 becomes 0 above.
            s->curve_basis = (u32)std::min<u64>(c.curve_basis, 5);
            break;
        }
        default:
            logging::error(logging::Category::RHI, "Acceleration structure geometry %d: unknown kind %d", id,
                           (u32)g.kind);
            ok = false;
            break;
    }
    return ok;
}

// Returns 0 on success, 1 when a geometry can't be resolved or a record can't be created, and 2
// when the scratch buffer can't be allocated. `blas` is filled only after the last step that can
// fail, so on an error it stays empty and owns nothing. Nothing is built here: the structure has
// no content until cmd_build_blas.
u32 create_blas(Device* device, const BLAS_Desc& desc, BLAS* blas) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(!desc.geometries.empty(), "BLAS must contain at least one geometry descriptor");
    *blas = BLAS{};
    Primitive_Descriptor* descriptor = new (std::nothrow) Primitive_Descriptor();
    if (!descriptor) return 1;
    descriptor->flags = desc.flags;
    descriptor->geometries.resize(desc.geometries.size());
    u64 primitives = 0;
    for (size_t i = 0; i < desc.geometries.size(); ++i) {
        if (!_resolve_geometry(device, desc.geometries[i], (u32)i, &descriptor->geometries[i])) {
            delete descriptor;
            return 1;
        }
        // The total over all geometries decides both sizes below: 300 triangles and 200 boxes are
        // sized as 500 primitives.
        primitives = _saturating_add(primitives, descriptor->geometries[i].count);
    }
    Accel_Object* structure = accel_object_create(Accel_Level::Bottom);
    if (!structure) {
        delete descriptor;
        return 1;
    }
    structure->size = _size(primitives, BOTTOM_BYTES_PER_PRIMITIVE, STRUCTURE_BASE_BYTES);
    Cpu_Buffer* scratch = cpu_buffer_create(_size(primitives, BOTTOM_SCRATCH_BYTES_PER_PRIMITIVE, STRUCTURE_BASE_BYTES), true);
    if (!scratch) {
        accel_object_release(structure);
        delete descriptor;
        return 2;
    }
    scratch->label = "BLAS_Build_Scratch_Buffer";
    blas->structure = structure;
    blas->descriptor = descriptor;
    blas->scratch_buffer = scratch;
    return 0;
}

// An empty label is ignored, so it can't be used to clear an earlier one.
void blas_set_label(BLAS* blas, std::string_view label) {
    if (!blas || !blas->structure || label.empty()) return;
    blas->structure->label.assign(label);
}

void destroy_blas(BLAS* blas) {
    if (!blas) return;
    cpu_buffer_destroy(blas->scratch_buffer);
    // Drops only this owner's reference. A build already recorded holds another one and its own
    // copy of the descriptor, so it doesn't depend on this BLAS any more.
    accel_object_release(blas->structure);
    delete blas->descriptor;
    *blas = BLAS{};
}

// ---------------------------------------------------------------------------
// Build roads.

static void _assert_cmd(const _Cmd_Buffer* cmd) {
    LMK_ASSERT(cmd != nullptr && cmd->cmd != nullptr && cmd->pool != nullptr && !cmd->cmd->ended, "Cmd is invalid");
}

// On the legacy family the build runs at once on the legacy queue (after the
// work already committed to it) and the context is released right after;
// otherwise it is recorded into the command buffer, inside its open compute
// pass or a pass of its own, and released with the command buffer.
static void _build(_Cmd_Buffer* cmd, Host_Call_Proc proc, Host_Call_Proc release, void* context) {
    Device* device = cmd->pool->device;
    // Both conditions must hold: a device without a legacy queue takes the recorded road even if
    // it lacks the family. On the legacy road the build runs before the commands in `cmd`, which
    // is still being recorded, so it can't use what those commands would produce.
    if (device && !device->supports_apple9_family && device->legacy_queue) {
        if (!queue_object_run_and_wait(device->legacy_queue, proc, context))
            logging::error(logging::Category::RHI, "Acceleration structure build could not be run on the legacy queue");
        // Reached whether or not the run succeeded, so the context is freed exactly once on this
        // road too.
        release(context);
        return;
    }
    // Remembered before a pass is begun, because afterwards the encoder no longer tells who opened
    // it. A pass the caller opened is left open.
    const bool own_pass = cmd->compute_encoder == nullptr;
    if (own_pass) cmd_begin_compute_pass(cmd, "");
    // From here the command buffer owns the context; touching it after this call would race with
    // its release.
    cmd_record_host_call(cmd, proc, context, release);
    if (own_pass) cmd_end_compute_pass(cmd);
}

namespace {
// Holds a copy of the descriptor, not a pointer to it, because destroy_blas deletes the original
// and may be called before the build runs.
struct Bottom_Build {
    Accel_Object* structure = nullptr;  // one reference held
    Primitive_Descriptor descriptor;
};

// `structures` lists each distinct bottom level once, while `has_structure` has one entry per
// instance, `count` in all. The entries are bytes because the build takes a plain pointer to them,
// which a vector of bool can't give.
struct Top_Build {
    Accel_Object* structure = nullptr;               // one reference held
    std::vector<Accel_Object*> structures;           // one reference held on each
    std::vector<u8> has_structure;
    u32 count = 0;
};
}  // namespace

static void _bottom_build_run(void* context) {
    Bottom_Build* b = static_cast<Bottom_Build*>(context);
    accel_build_bottom(b->structure, b->descriptor);
}

static void _bottom_build_release(void* context) {
    Bottom_Build* b = static_cast<Bottom_Build*>(context);
    accel_object_release(b->structure);
    delete b;
}

static void _top_build_run(void* context) {
    Top_Build* b = static_cast<Top_Build*>(context);
    accel_build_top(b->structure, b->structures.data(), (u32)b->structures.size(), b->has_structure.data(), b->count);
}

static void _top_build_release(void* context) {
    Top_Build* b = static_cast<Top_Build*>(context);
    // Gives back the references that cmd_build_tlas took, one for each distinct structure, not one
    // for each instance.
    for (Accel_Object* s : b->structures) accel_object_release(s);
    accel_object_release(b->structure);
    delete b;
}

// Whether the geometry still lies in registered heaps (a heap destroyed since
// creation would leave the build reading freed memory).
static bool _geometry_still_resident(const Device* device, const Primitive_Descriptor& d) {
    // Without a device there is no registry to ask, so the geometry is taken as present.
    if (!device) return true;
    for (const Geometry_Source& s : d.geometries) {
        const std::pair<const u8*, u64> ranges[3] = {{s.primary, s.primary_bytes}, {s.index, s.index_bytes},
                                                     {s.radius, s.radius_bytes}};
        for (const auto& r : ranges) {
            if (!r.first) continue;
            // The stored host pointer is looked up as if it were a device address, so this relies
            // on the two being the same number on this device.
            Registry_Lookup found = buffer_registry_find(device, (u64)(uintptr_t)r.first);
            if (!found.buffer || r.second > found.buffer->length - found.offset) return false;
        }
    }
    return true;
}

// If a heap is gone, the build is logged and skipped, and the structure keeps whatever it held
// before. The heaps are checked while recording, so they must stay alive until the build has run.
void cmd_build_blas(_Cmd_Buffer* cmd, BLAS* blas) {
    _assert_cmd(cmd);
    LMK_ASSERT(blas != nullptr && blas->structure != nullptr && blas->descriptor != nullptr, "Blas is invalid");
    if (!_geometry_still_resident(cmd->pool->device, *blas->descriptor)) {
        logging::error(logging::Category::RHI,
                       "Acceleration structure %q not built: its geometry heaps were destroyed",
                       blas->structure->label);
        return;
    }
    Bottom_Build* b = new Bottom_Build();
    // This reference belongs to the context; _bottom_build_release gives it back.
    accel_object_retain(blas->structure);
    b->structure = blas->structure;
    b->descriptor = *blas->descriptor;
    _build(cmd, _bottom_build_run, _bottom_build_release, b);
}

// ---------------------------------------------------------------------------
// Top-level structures.

u32 create_tlas(Device* device, u32 max_instances, TLAS* tlas) {
    // Returns 1 when the structure or a descriptor slot can't be had, and 2 when a buffer can't be
    // allocated. Zero instances are allowed: the minimum sizes below still give every buffer a
    // length.
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    *tlas = TLAS{};
    const u32 n = max_instances;
    Accel_Object* structure = accel_object_create(Accel_Level::Top);
    if (!structure) return 1;
    Cpu_Buffer* instances =
        cpu_buffer_create(std::max<u64>(TLAS_MIN_INSTANCE_BUFFER_BYTES, (u64)INSTANCE_DESCRIPTOR_BYTES * n), false);
    if (!instances) {
        accel_object_release(structure);
        return 2;
    }
    instances->label = "TLAS_Instance_Buffer";
    structure->instance_buffer = instances;  // owned by the structure from here on
    // The floor is computed in 32 bits, as the device does: it wraps for 65,536
    // instances and more.
    u32 floor = TLAS_BYTES_PER_INSTANCE_FLOOR * n;
    // Zero instances make the product 0; this raises it to the floor of a single instance.
    floor = std::max<u32>(floor, TLAS_BYTES_PER_INSTANCE_FLOOR);
    structure->size = std::max<u64>(_size(n, TOP_BYTES_PER_INSTANCE, STRUCTURE_BASE_BYTES), floor);
    Cpu_Buffer* scratch =
        cpu_buffer_create(std::max<u64>(_size(n, TOP_SCRATCH_BYTES_PER_INSTANCE, STRUCTURE_BASE_BYTES), floor), true);
    if (!scratch) {
        // The instance buffer isn't destroyed separately here, since the structure already owns it
        // and it would be freed twice.
        accel_object_release(structure);
        return 2;
    }
    scratch->label = "TLAS_Build_Scratch_Buffer";
    u32 slot = 0;
    // Taken after every allocation has succeeded, so no later failure has to give the slot back.
    if (!descriptor_slot_take(device, Descriptor_Heap_Kind::Resources, &slot)) {
        logging::error(logging::Category::RHI, "No resource descriptor slot left for a top-level acceleration structure");
        cpu_buffer_destroy(scratch);
        accel_object_release(structure);
        return 1;
    }
    descriptor_slot_write(device, Descriptor_Heap_Kind::Resources, slot, structure);
    tlas->device = device;
    tlas->structure = structure;
    tlas->scratch_buffer = scratch;
    tlas->instance_buffer = instances;
    tlas->max_instances = n;
    tlas->slot = slot;
    return 0;
}

// Turns the row-major 3 x 4 matrix into four columns of three, so the x translation at
// `in.transform[0][3]` lands in `d.transform[3][0]`. Only the two flags tested below are carried
// over; other bits are dropped.
static Instance_Descriptor _instance_descriptor(const Instance_Desc& in, u32 structure_index) {
    Instance_Descriptor d;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row) d.transform[column][row] = in.transform[row][column];
    d.options = ((in.flags & INSTANCE_FLAG_DISABLE_TRIANGLE_CULLING) ? INSTANCE_OPTION_DISABLE_TRIANGLE_CULLING : 0u) |
                ((in.flags & INSTANCE_FLAG_OPAQUE) ? INSTANCE_OPTION_OPAQUE : 0u);
    d.mask = in.mask;
    d.intersection_function_table_offset = in.intersection_function_table_offset;
    d.acceleration_structure_index = structure_index;
    return d;
}

// The instance records are written into the TLAS's buffer during this call, not when the build
// runs. A second call for the same TLAS therefore overwrites the records of a build that is still
// waiting.
void cmd_build_tlas(_Cmd_Buffer* cmd, TLAS* tlas, const Instance_Desc* instances, u32 count) {
    _assert_cmd(cmd);
    LMK_ASSERT(tlas != nullptr && tlas->structure != nullptr, "Tlas is invalid");
    // Instances beyond the capacity are dropped without a message: 5 instances for a TLAS made for
    // 4 build the first 4.
    const u32 n = std::min(count, tlas->max_instances);
    LMK_ASSERT(n == 0 || instances != nullptr, "Instances pointer is nil");

    Top_Build* b = new Top_Build();
    b->count = n;
    b->has_structure.assign(n, 0);
    {
        // The distinct structures in order of first appearance.
        common::Temp_Scope scope;
        std::pmr::vector<Accel_Object*> distinct(scope.allocator());
        std::pmr::unordered_map<const Accel_Object*, u32> position(scope.allocator());
        u8* bytes = tlas->instance_buffer ? tlas->instance_buffer->contents : nullptr;
        for (u32 i = 0; i < n; ++i) {
            const Instance_Desc& in = instances[i];
            // Index 0 also names the first real structure, so an instance without one is told
            // apart only by its zero in `has_structure`.
            u32 index = 0;
            if (in.blas.structure) {
                // A repeated structure keeps the index of its first appearance. Instances of A, B
                // and A give the list A, B and the indices 0, 1 and 0.
                auto [it, added] = position.try_emplace(in.blas.structure, (u32)distinct.size());
                if (added) distinct.push_back(in.blas.structure);
                index = it->second;
                b->has_structure[i] = 1;
            }
            if (bytes) {
                Instance_Descriptor d = _instance_descriptor(in, index);
                std::memcpy(bytes + (u64)i * INSTANCE_DESCRIPTOR_BYTES, &d, sizeof d);
            }
        }
        // Copied into the context's own vector because `distinct` lives in temporary memory that
        // ends with this block, while the build may run much later.
        b->structures.reserve(distinct.size());
        for (Accel_Object* s : distinct) {
            accel_object_retain(s);
            b->structures.push_back(s);
        }
    }
    // Set while recording, so tlas_instanced_structure_count reports the new number before the
    // build has run.
    tlas->structure->instanced_structure_count = (u32)b->structures.size();
    accel_object_retain(tlas->structure);
    b->structure = tlas->structure;
    _build(cmd, _top_build_run, _top_build_release, b);
}

void tlas_set_label(TLAS* tlas, std::string_view label) {
    if (!tlas || !tlas->structure || label.empty()) return;
    tlas->structure->label.assign(label);
}

void destroy_tlas(TLAS* tlas) { _destroy_tlas(tlas); }

void _destroy_tlas(TLAS* tlas) {
    // A TLAS that is empty or already destroyed has no structure, so a repeated call does nothing.
    if (!tlas || !tlas->structure) return;
    // The slot is returned while the structure written into it is still referenced here.
    if (tlas->device) descriptor_slot_give_back(tlas->device, Descriptor_Heap_Kind::Resources, tlas->slot);
    cpu_buffer_destroy(tlas->scratch_buffer);
    // The instance buffer goes with the structure's last reference.
    accel_object_release(tlas->structure);
    *tlas = TLAS{};
}

u32 tlas_instanced_structure_count(const TLAS& tlas) {
    return tlas.structure ? tlas.structure->instanced_structure_count : 0;
}

// ---------------------------------------------------------------------------
// Residency and facts.

void residency_set_add_blas(Residency_Set set, const BLAS& blas) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    LMK_ASSERT(blas.structure != nullptr, "BLAS is invalid");
    residency_set_add_allocation(set, blas.structure);
    residency_set_add_allocation(set, blas.scratch_buffer);
}

// Adds only the TLAS's own three allocations. The bottom-level structures it instances aren't
// included and need residency_set_add_blas.
void residency_set_add_tlas(Residency_Set set, const TLAS& tlas) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    LMK_ASSERT(tlas.structure != nullptr, "TLAS is invalid");
    residency_set_add_allocation(set, tlas.structure);
    residency_set_add_allocation(set, tlas.scratch_buffer);
    residency_set_add_allocation(set, tlas.instance_buffer);
}

u64 acceleration_structure_size(const Accel_Object* structure) { return structure ? structure->size : 0; }

std::string_view acceleration_structure_label(const Accel_Object* structure) {
    return structure ? std::string_view(structure->label) : std::string_view();
}

// Having a scene is what counts as built; a null structure is reported as not built.
bool acceleration_structure_is_built(const Accel_Object* structure) {
    return structure && structure->scene != nullptr;
}

// ---------------------------------------------------------------------------
// Ray-query services.

static const Lmk_Host_Services RAY_QUERY_SERVICES = {
    LMK_HOST_SERVICES_VERSION, sizeof(Lmk_Host_Services), nullptr, accel_intersect_closest, accel_intersect_any,
    accel_intersect_closest_group, accel_intersect_any_group,
};

// The table is static and constant, so the pointer stays valid for the whole run and callers don't
// free it.
const Lmk_Host_Services* ray_query_host_services() { return &RAY_QUERY_SERVICES; }

}  // namespace rhi
