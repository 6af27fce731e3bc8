#pragma once
// The live link's side of a scene package: a watcher that remembers what the
// package's files looked like when they were last taken in, the per-frame poll
// that tells which of them an exporter has rewritten since, and the re-readers
// of the four record slices.
//
// An exporter rewrites these files while the program reads them. A file is
// "seen" by its modification time and its size together, so a rewrite inside
// one clock tick still counts as a change; and what the poll saw is only
// stored (`package_watcher_commit`) once the caller has taken the file in.
//
// A version of a slice that could not be taken in is remembered
// (`package_watcher_reject`) and not reported again, so a damaged slice costs
// one read, not one a frame. A version that failed while it was fresh (its
// time less than `SLICE_SETTLE_NS` from now, so an exporter may still have
// been writing it) is read once more after it has been left alone that long;
// any rewrite (another time or size) is read at once.
//
// The poll is a pure function of the stored stamps, the wall-clock time and a
// stat procedure, so it can be driven by a fake clock and a fake file system.
//
// A watcher is used by one thread at a time: the main thread, except that a
// live-link reload makes the new package's watcher (`make_package_watcher`,
// which touches no other watcher) on its reader thread.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "ir_scene/cpu/lmk/importer.h"

namespace lmk {

// The watched files, in the order of the watcher's stamps.
enum Watch_File : int {
    WATCH_MANIFEST = 0,
    WATCH_CAMERA = 1,
    WATCH_LIGHTS = 2,
    WATCH_INSTANCES = 3,
    WATCH_MATERIALS = 4,
    WATCH_FILE_COUNT = 5,
};
inline constexpr const char* WATCH_FILE_NAMES[WATCH_FILE_COUNT] = {"scene.lmk", "camera.lmk", "lights.lmk",
                                                                   "instances.lmk", "materials.lmk"};

// Change bits of one poll.
inline constexpr uint32_t CHANGE_CAMERA = 1;
inline constexpr uint32_t CHANGE_LIGHTS = 2;
inline constexpr uint32_t CHANGE_INSTANCES = 4;
inline constexpr uint32_t CHANGE_MATERIALS = 8;
inline constexpr uint32_t CHANGE_MANIFEST = 16;
uint32_t watch_file_change_bit(int file);
static_assert(CHANGE_CAMERA == SLICE_CAMERAS && CHANGE_LIGHTS == SLICE_LIGHTS && CHANGE_INSTANCES == SLICE_INSTANCES &&
                  CHANGE_MATERIALS == SLICE_MATERIALS,
              "a slice's change bit is its manifest flag");

// An exporter holds "export.lock" in the package while it writes; a lock this
// young suspends the link.
inline constexpr int64_t EXPORT_LOCK_FRESH_NS = 30'000'000'000;

// What a file looked like: modification time (nanoseconds since the epoch)
// and size in bytes. Zero for a file that was not found.
struct File_Stamp {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    bool operator==(const File_Stamp&) const = default;
};

// Examines one file; false when it cannot be examined.
using Stat_Proc = bool (*)(const std::string& path, File_Stamp* out, void* user_data);
// The file system's own answer (stat).
bool stat_file_stamp(const std::string& path, File_Stamp* out, void* user_data);

// How long a file must have been left alone before a failed read of it
// counts as final.
inline constexpr int64_t SLICE_SETTLE_NS = 1'000'000'000;

// A file of the package's geometry folder, as the watcher saw it.
struct Geometry_Stamp {
    std::pmr::string name;
    File_Stamp stamp;
    bool operator==(const Geometry_Stamp&) const = default;
};

struct Package_Watcher {
    std::pmr::string directory;
    File_Stamp stamps[WATCH_FILE_COUNT];  // WATCH_MANIFEST first
    // The last version of each file that could not be taken in (zero: none),
    // and whether that failure is final (the version had settled).
    File_Stamp failed[WATCH_FILE_COUNT];
    bool failed_final[WATCH_FILE_COUNT] = {};
    bool active = false;
    // What a rewritten manifest is told against: the manifest's bytes and
    // the geometry folder's files (by name) when the watcher was made.
    std::pmr::string manifest;
    std::pmr::vector<Geometry_Stamp> geometry;
};

// Copies the directory and records the five files' stamps (camera, lights,
// instances, materials, then the manifest; a file that cannot be examined
// records zero), then the manifest's bytes and the geometry folder's files.
Package_Watcher make_package_watcher(std::string_view directory, std::pmr::memory_resource* allocator,
                                     Stat_Proc stat = stat_file_stamp, void* user_data = nullptr);
// Frees the directory copy and leaves an inactive watcher.
void destroy_package_watcher(Package_Watcher* watcher, std::pmr::memory_resource* allocator);

struct Watch_Poll {
    bool locked = false;    // a fresh "export.lock": nothing was examined
    uint32_t changes = 0;   // CHANGE_* bits
    File_Stamp seen[WATCH_FILE_COUNT];  // the stamps of the changed files
};

// One poll at wall-clock time `now_ns`. A lock whose time lies less than 30 s
// before now, or less than 30 s after it (a writer's clock slightly ahead),
// suspends the poll; an older lock, or one further in the future, is ignored.
// A file that cannot be examined sets no bit, nor does a version that was
// rejected, unless that failure was not final and the file has now settled.
Watch_Poll poll_package_watcher(const Package_Watcher& watcher, int64_t now_ns, Stat_Proc stat = stat_file_stamp,
                                void* user_data = nullptr);
// Whether the package `now` saw can be taken in slice by slice over the one
// `before` saw: its manifest differs at most in the world's colour and
// strength and the counts it states for information, and its geometry
// folder holds the same files with the same stamps. Else the package is read
// whole again. (A manifest that could not be read tells nothing: false.)
bool package_geometry_unchanged(const Package_Watcher& before, const Package_Watcher& now);
// The world's colour and strength a manifest's bytes state; false for bytes
// too short to hold them.
bool manifest_world(std::string_view manifest, Float3* color, float* strength);

// Stores the stamps `poll` saw for the files whose bits are in `taken`.
void package_watcher_commit(Package_Watcher* watcher, const Watch_Poll& poll, uint32_t taken);
// Remembers the versions `poll` saw of the files whose bits are in `failed`
// as not taken in, at wall-clock time `now_ns`. Returns the bits whose failure
// became final with this call: each version is reported once, when it has
// settled.
uint32_t package_watcher_reject(Package_Watcher* watcher, const Watch_Poll& poll, uint32_t failed, int64_t now_ns);

// The wall-clock time in nanoseconds since the epoch.
int64_t wall_clock_ns();

// Why a slice could not be taken in.
enum class Slice_Error : uint8_t {
    None,
    Unreadable,   // cannot be opened or read
    Short,        // shorter than its 64-byte header
    Wrong_Magic,  // not a slice of this kind
    Truncated,    // ends before the records or entries it declares
};
// "it cannot be read", "it is shorter than its 64-byte header", ...
const char* slice_error_text(Slice_Error error);

// Slice re-readers: each reads "<directory>/<slice>" whole and, only when it
// parses completely, replaces that part of `package` (lists on `allocator`).
// False, with `package` untouched and the reason in `error` (when given), for
// a file that cannot be read, is shorter than its 64-byte header, carries the
// wrong magic or ends before the records or entries it declares.
bool reload_camera_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                         Slice_Error* error = nullptr);
bool reload_lights_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                         Slice_Error* error = nullptr);
bool reload_instances_slice(const Package_Watcher& watcher, Lmk_Scene* package,
                            std::pmr::memory_resource* allocator, Slice_Error* error = nullptr);
// Replaces the textures, subgraphs and materials (old graphs destroyed).
// An embedded image equal to one of `known` shares its block (see
// parse_materials_slice).
bool reload_materials_slice(const Package_Watcher& watcher, Lmk_Scene* package,
                            std::pmr::memory_resource* allocator, Slice_Error* error = nullptr,
                            std::span<const common::Shared_Bytes> known = {});

// A reload of the whole package that could not read some of its slices whole
// (`unread`, CHANGE_* bits) keeps their last good versions: each is read once
// more (an exporter may have finished it since) and, failing that, `kept`'s
// version of it (cameras with the active index; lights; instances; textures,
// subgraphs and materials) moves into `package`, with the reason in
// `why[file]`. Returns the bits of the slices taken from `kept`.
uint32_t keep_unread_slices(const Package_Watcher& watcher, Lmk_Scene* package, Lmk_Scene* kept, uint32_t unread,
                            std::pmr::memory_resource* allocator, Slice_Error why[WATCH_FILE_COUNT]);

// Reads the slices whose stamps `now` differs in from `before` into `into`
// (each whole, as the re-readers read it, from `now`'s directory); returns
// the CHANGE_* bits of those read. One that cannot be read whole is left out,
// with the reason in `why[file]` (when given).
uint32_t read_changed_slices(const Package_Watcher& before, const Package_Watcher& now, Lmk_Scene* into,
                             std::pmr::memory_resource* allocator, Slice_Error why[WATCH_FILE_COUNT] = nullptr,
                             std::span<const common::Shared_Bytes> known = {});
// Moves the slices `slices` (CHANGE_* bits) of `from` into `into`, the
// graphs they replace destroyed.
void move_slices(Lmk_Scene* into, Lmk_Scene* from, uint32_t slices);

}  // namespace lmk
