// The live-link watcher of a scene package and its slice re-readers.

#include "ir_scene/cpu/lmk/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/format.h"
#include "common/memory.h"
#include "nodes/graph.h"

namespace lmk {

// The bits do not follow the file index: WATCH_MANIFEST is index 0 but bit 16, WATCH_CAMERA is
// index 1 and bit 1. Go through this function instead of shifting by the index. An unknown index
// gives 0, which matches no mask.
uint32_t watch_file_change_bit(int file) {
    switch (file) {
        case WATCH_CAMERA: return CHANGE_CAMERA;
        case WATCH_LIGHTS: return CHANGE_LIGHTS;
        case WATCH_INSTANCES: return CHANGE_INSTANCES;
        case WATCH_MATERIALS: return CHANGE_MATERIALS;
        case WATCH_MANIFEST: return CHANGE_MANIFEST;
        default: return 0;
    }
}

// On failure `out` stays as the caller left it, so callers start from a zeroed File_Stamp.
bool stat_file_stamp(const std::string& path, File_Stamp* out, void*) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Widened to 64 bits before the multiplication. 5 s and 250 ns become 5000000250.
    out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->size = int64_t(st.st_size);
    return true;
}

// Uses the realtime clock because file times count from the same epoch; a monotonic clock could
// not be subtracted from them to give an age.
int64_t wall_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// The order in which the files are examined: the slices, then the manifest.
constexpr int EXAMINE_ORDER[WATCH_FILE_COUNT] = {WATCH_CAMERA, WATCH_LIGHTS, WATCH_INSTANCES, WATCH_MATERIALS,
                                                 WATCH_MANIFEST};

// A file whose time lies at least the settle time before now (or as far
// after it: a broken clock must not keep it fresh for good).
bool _settled(const File_Stamp& st, int64_t now_ns) {
    // With a settle time of 1 s, a file written 0.4 s ago is not settled, one written exactly 1 s
    // ago is, and so is one dated 5 s ahead of the clock (age -5 s).
    const int64_t age = now_ns - st.mtime_ns;
    return age >= SLICE_SETTLE_NS || age <= -SLICE_SETTLE_NS;
}

std::string _path(std::string_view directory, std::string_view name) {
    return common::format("%s/%s", directory, name);
}

// Replaces `*dst` by destroying it and move-constructing it anew. A pmr container's move
// assignment keeps the destination's memory resource and may have to move element by element;
// construction takes over the source's storage together with its resource. `src` must be another
// object than `*dst`, which is already gone when `src` is read.
template <class T>
void _adopt(T* dst, T&& src) {
    std::destroy_at(dst);
    std::construct_at(dst, std::move(src));
}

}  // namespace

Package_Watcher make_package_watcher(std::string_view directory, std::pmr::memory_resource* allocator, Stat_Proc stat,
                                     void* user_data) {
    if (!allocator) allocator = std::pmr::get_default_resource();
    Package_Watcher w{.directory = std::pmr::string(directory, allocator)};
    // The stamps are taken before any content is read below. A manifest rewritten in between then
    // differs from its stored stamp, and the next poll reports it; the other order could pair old
    // bytes with a new stamp. A file that cannot be examined keeps the zero stamp, so its later
    // appearance also counts as a change.
    for (int f : EXAMINE_ORDER) {
        File_Stamp st;
        if (stat(_path(directory, WATCH_FILE_NAMES[f]), &st, user_data)) w.stamps[f] = st;
    }
    w.active = true;
    // Only a real folder has a manifest to read and geometry to list.
    if (stat != stat_file_stamp) return w;
    w.manifest = std::pmr::string(allocator);
    w.geometry = std::pmr::vector<Geometry_Stamp>(allocator);
    if (std::ifstream in(_path(directory, WATCH_FILE_NAMES[WATCH_MANIFEST]), std::ios::binary); in) {
        // The last read usually falls short and fails the stream, yet gcount still tells what
        // arrived. A manifest of 1000 bytes comes in as 512, then 488 from the failed read, then
        // 0, which ends the loop.
        char chunk[512];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) w.manifest.append(chunk, size_t(in.gcount()));
    }
    // The error code keeps the iterator from throwing. A package with no geometry folder yields an
    // empty list, and an error on the way ends the listing with what was gathered so far.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(_path(directory, "geometry"), ec), end; !ec && it != end;
         it.increment(ec)) {
        File_Stamp st;
        const std::string name = it->path().filename().string();
        if (stat(it->path().string(), &st, nullptr))
            w.geometry.push_back(Geometry_Stamp{.name = std::pmr::string(name, allocator), .stamp = st});
    }
    // Directory iteration has no defined order. Sorting by name lets package_geometry_unchanged
    // compare two lists element by element.
    std::sort(w.geometry.begin(), w.geometry.end(),
              [](const Geometry_Stamp& a, const Geometry_Stamp& b) { return a.name < b.name; });
    return w;
}

namespace {

// The manifest's world colour and strength, and the counts it states for
// information only (instances, lights, materials, cameras): the bytes a
// rewrite may change without a reload.
constexpr size_t MANIFEST_WORLD_BEGIN = 32, MANIFEST_WORLD_END = 48;
constexpr size_t MANIFEST_COUNTS_BEGIN = 52, MANIFEST_COUNTS_END = 68;

bool _manifest_same_but_world(std::string_view a, std::string_view b) {
    // Manifests shorter than 68 bytes are refused, two empty ones included: equal emptiness proves
    // nothing about the package. The check also keeps the substr offsets below within range, where
    // they would otherwise throw.
    if (a.size() != b.size() || a.size() < MANIFEST_COUNTS_END) return false;
    // Three ranges must match: bytes 0 to 31, 48 to 51 and everything from 68 on. The four bytes
    // between the world values and the counts are compared as well, so a change there asks for a
    // full reload.
    return a.substr(0, MANIFEST_WORLD_BEGIN) == b.substr(0, MANIFEST_WORLD_BEGIN) &&
           a.substr(MANIFEST_WORLD_END, MANIFEST_COUNTS_BEGIN - MANIFEST_WORLD_END) ==
               b.substr(MANIFEST_WORLD_END, MANIFEST_COUNTS_BEGIN - MANIFEST_WORLD_END) &&
           a.substr(MANIFEST_COUNTS_END) == b.substr(MANIFEST_COUNTS_END);
}

}  // namespace

// Works on what make_package_watcher captured and reads no files. A watcher made with a stat
// procedure of its own has no manifest bytes, so the answer is then false.
bool package_geometry_unchanged(const Package_Watcher& before, const Package_Watcher& now) {
    return _manifest_same_but_world(before.manifest, now.manifest) && before.geometry == now.geometry;
}

bool manifest_world(std::string_view manifest, Float3* color, float* strength) {
    // Needs just the first 48 bytes, fewer than the comparison above. On false neither output is
    // written.
    if (manifest.size() < MANIFEST_WORLD_END) return false;
    float v[4];
    // Copied rather than cast, since the bytes of a string view need not be aligned for floats.
    // The four floats fill bytes 32 to 47 exactly.
    std::memcpy(v, manifest.data() + MANIFEST_WORLD_BEGIN, sizeof v);
    *color = Float3{v[0], v[1], v[2]};
    *strength = v[3];
    return true;
}

void destroy_package_watcher(Package_Watcher* watcher, std::pmr::memory_resource*) {
    // Rebuilding the object in place resets every field to its default, so `active` is false and
    // all stamps are zero, and the watcher can be assigned or destroyed as usual afterwards.
    std::destroy_at(watcher);
    std::construct_at(watcher);
}

// Changes nothing in the watcher. The caller reads the reported files and then passes this same
// poll to package_watcher_commit or package_watcher_reject; until it does, the next poll reports
// the same changes again.
Watch_Poll poll_package_watcher(const Package_Watcher& watcher, int64_t now_ns, Stat_Proc stat, void* user_data) {
    Watch_Poll poll;
    File_Stamp lock;
    if (stat(_path(watcher.directory, "export.lock"), &lock, user_data)) {
        // Differences of more than 30 s either way mean the lock was left
        // behind (or carries a broken time): it must not stop the link for good.
        const int64_t age = now_ns - lock.mtime_ns;
        // A lock 10 s old suspends the poll; one exactly 30 s old no longer does. Both bounds are
        // exclusive.
        if (age < EXPORT_LOCK_FRESH_NS && age > -EXPORT_LOCK_FRESH_NS) {
            poll.locked = true;
            return poll;
        }
    }
    for (int f : EXAMINE_ORDER) {
        File_Stamp st;
        // A file that has vanished is not a change: what was last taken in stays in use, and its
        // old stamp stays for comparison when the file returns.
        if (!stat(_path(watcher.directory, WATCH_FILE_NAMES[f]), &st, user_data)) continue;
        if (st == watcher.stamps[f]) continue;
        // A version that could not be taken in is read again only when its
        // failure may have caught it mid-write and it has settled since.
        if (st == watcher.failed[f] && (watcher.failed_final[f] || !_settled(st, now_ns))) continue;
        // Kept so that commit and reject record the version seen here, not whatever is on disk by
        // the time they run. A rewrite during the read is thereby noticed at the next poll.
        poll.seen[f] = st;
        poll.changes |= watch_file_change_bit(f);
    }
    return poll;
}

void package_watcher_commit(Package_Watcher* watcher, const Watch_Poll& poll, uint32_t taken) {
    for (int f = 0; f < WATCH_FILE_COUNT; ++f) {
        const uint32_t bit = watch_file_change_bit(f);
        // A file is stored if the poll saw it change and the caller took it in. A bit in `taken`
        // that the poll did not report has no stamp in `seen`; storing it would put zero over a
        // good stamp.
        if (!(poll.changes & bit) || !(taken & bit)) continue;
        watcher->stamps[f] = poll.seen[f];
        // Forgets an earlier failure, so poll_package_watcher no longer holds back a version that
        // matches it.
        watcher->failed[f] = {};
        watcher->failed_final[f] = false;
    }
}

// Leaves `stamps` alone, so the file still differs from the last good version and the `failed`
// entry alone keeps the poll quiet. Take a file written at 10.0 s: rejected at 10.4 s, it is not
// final and 0 is returned; the poll stays silent until 11.0 s and then reports it again; rejected
// at 11.1 s, it is final, its bit is returned, and this version is not polled again.
uint32_t package_watcher_reject(Package_Watcher* watcher, const Watch_Poll& poll, uint32_t failed, int64_t now_ns) {
    uint32_t became_final = 0;
    for (int f = 0; f < WATCH_FILE_COUNT; ++f) {
        const uint32_t bit = watch_file_change_bit(f);
        if (!(poll.changes & bit) || !(failed & bit)) continue;
        const File_Stamp& st = poll.seen[f];
        // Must be read before the two assignments below overwrite it. It keeps a second rejection
        // of the same version from being reported as newly final.
        const bool was_final = watcher->failed[f] == st && watcher->failed_final[f];
        const bool settled = _settled(st, now_ns);
        watcher->failed[f] = st;
        watcher->failed_final[f] = settled;
        if (settled && !was_final) became_final |= bit;
    }
    return became_final;
}

// The texts are string literals that begin with "it", to be set after a file's name in a message.
// The return after the switch covers a value outside the enumeration.
const char* slice_error_text(Slice_Error error) {
    switch (error) {
        case Slice_Error::None: return "it was read";
        case Slice_Error::Unreadable: return "it cannot be read";
        case Slice_Error::Short: return "it is shorter than its 64-byte header";
        case Slice_Error::Wrong_Magic: return "it does not start with the magic of its kind";
        case Slice_Error::Truncated: return "it ends before the records it declares";
    }
    return "it cannot be read";
}

// ---------------------------------------------------------------------------
// Slice re-readers.

namespace {

// slice_error_text spells this size out in its message, so the two must change together.
constexpr size_t SLICE_HEADER_BYTES = 64;
// The magic of each watched file, at its index.
constexpr uint8_t SLICE_MAGICS[WATCH_FILE_COUNT][8] = {{'L', 'M', 'K', 'P', 'A', 'C', 'K', 0},
                                                       {'L', 'M', 'K', 'C', 'A', 'M', 0, 0},
                                                       {'L', 'M', 'K', 'L', 'G', 'H', 'T', 0},
                                                       {'L', 'M', 'K', 'I', 'N', 'S', 'T', 0},
                                                       {'L', 'M', 'K', 'M', 'A', 'T', 0, 0}};

// Returns false so that a caller can record the reason and fail in one statement; `out` may be
// null.
bool _fail(Slice_Error* out, Slice_Error why) {
    if (out) *out = why;
    return false;
}

// Reads one slice of the package into temporary memory; empty, with the
// reason in `error`, when it cannot be read, is shorter than its header or
// does not carry its magic.
std::pmr::vector<uint8_t> _read_slice(const Package_Watcher& watcher, int file, Slice_Error* error) {
    // The bytes live in temporary memory, so the caller must hold a Temp_Scope open for as long as
    // it uses them.
    std::pmr::vector<uint8_t> bytes(common::temp_allocator());
    if (!read_package_file(_path(watcher.directory, WATCH_FILE_NAMES[file]), common::temp_allocator(), &bytes))
        _fail(error, Slice_Error::Unreadable);
    else if (bytes.size() < SLICE_HEADER_BYTES)
        _fail(error, Slice_Error::Short);
    else if (std::memcmp(bytes.data(), SLICE_MAGICS[file], 8) != 0)
        _fail(error, Slice_Error::Wrong_Magic);
    else
        return bytes;
    // An empty result is the failure mark. It cannot be mistaken for a slice, since one that
    // passes the checks holds at least 64 bytes.
    bytes.clear();
    return bytes;
}

// Parses a record slice into a scratch package and, on success, hands the
// parsed list to `install`.
template <class Parse, class Install>
bool _reload_records(const Package_Watcher& watcher, int file, std::pmr::memory_resource* allocator,
                     Slice_Error* error, Parse parse, Install install) {
    // Declared before `bytes`, so the buffer is destroyed before the scope that holds its memory
    // closes.
    common::Temp_Scope temp;
    if (!allocator) allocator = std::pmr::get_default_resource();
    std::pmr::vector<uint8_t> bytes = _read_slice(watcher, file, error);
    if (bytes.empty()) return false;
    Lmk_Scene fresh;
    // Parsing goes into `fresh`, so a slice cut short leaves the caller's package as it was;
    // `install` runs after the whole slice has parsed.
    if (!parse(std::span<const uint8_t>(bytes), &fresh, allocator)) return _fail(error, Slice_Error::Truncated);
    install(&fresh);
    if (error) *error = Slice_Error::None;
    return true;
}

}  // namespace

bool reload_camera_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                         Slice_Error* error) {
    // The active index goes over together with the list it points into; the old index could name a
    // camera that the new list does not have.
    return _reload_records(watcher, WATCH_CAMERA, allocator, error, parse_cameras, [&](Lmk_Scene* fresh) {
        _adopt(&package->cameras, std::move(fresh->cameras));
        package->active_camera = fresh->active_camera;
    });
}

bool reload_lights_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                         Slice_Error* error) {
    return _reload_records(watcher, WATCH_LIGHTS, allocator, error, parse_lights, [&](Lmk_Scene* fresh) {
        // Done on the fresh scene, before the move, so the package receives lights whose paths are
        // already resolved against the watcher's directory.
        resolve_package_texture_paths(watcher.directory, fresh);
        _adopt(&package->lights, std::move(fresh->lights));
    });
}

bool reload_instances_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                            Slice_Error* error) {
    return _reload_records(watcher, WATCH_INSTANCES, allocator, error, parse_instances,
                           [&](Lmk_Scene* fresh) { _adopt(&package->instances, std::move(fresh->instances)); });
}

bool reload_materials_slice(const Package_Watcher& watcher, Lmk_Scene* package, std::pmr::memory_resource* allocator,
                            Slice_Error* error, std::span<const common::Shared_Bytes> known) {
    common::Temp_Scope temp;
    if (!allocator) allocator = std::pmr::get_default_resource();
    Lmk_Scene fresh;
    const Materials_File file = read_materials_slice_file(_path(watcher.directory, WATCH_FILE_NAMES[WATCH_MATERIALS]),
                                                          &fresh, allocator, allocator, known);
    // The order of the tests picks the reason: the magic is looked at once the file is known to
    // hold a full header, and missing records are reported for a file of the right kind.
    const Slice_Error refused = !file.opened                       ? Slice_Error::Unreadable
                                : file.size < SLICE_HEADER_BYTES   ? Slice_Error::Short
                                : std::memcmp(file.header, SLICE_MAGICS[WATCH_MATERIALS], 8) != 0
                                    ? Slice_Error::Wrong_Magic
                                : !file.whole ? Slice_Error::Truncated
                                              : Slice_Error::None;
    if (refused != Slice_Error::None) {
        // The reader may have filled part of the scene before it failed; that part is released
        // here, and `package` has not been touched yet.
        destroy_scene(&fresh, allocator);
        return _fail(error, refused);
    }
    if (error) *error = Slice_Error::None;
    resolve_package_texture_paths(watcher.directory, &fresh);
    // The old graphs are destroyed while the lists still hold them; after the moves below nothing
    // would lead to them any more.
    for (nodes::Subgraph& sg : package->subgraphs) nodes::graph_destroy(&sg.graph);
    for (Lmk_Material& m : package->materials) nodes::graph_destroy(&m.graph);
    _adopt(&package->textures, std::move(fresh.textures));
    _adopt(&package->subgraphs, std::move(fresh.subgraphs));
    _adopt(&package->materials, std::move(fresh.materials));
    return true;
}

namespace {

using Reload = bool (*)(const Package_Watcher&, Lmk_Scene*, std::pmr::memory_resource*, Slice_Error*);
// Ties a slice's file index to the way it is read from disk and the way it is moved between two
// scenes, so the functions below can loop over slices.
struct Slice {
    int file;
    Reload reload;
    void (*move)(Lmk_Scene* into, Lmk_Scene* from);
};
constexpr Slice SLICES[] = {
    {WATCH_CAMERA, reload_camera_slice,
     [](Lmk_Scene* into, Lmk_Scene* from) {
         _adopt(&into->cameras, std::move(from->cameras));
         into->active_camera = from->active_camera;
     }},
    {WATCH_LIGHTS, reload_lights_slice,
     [](Lmk_Scene* into, Lmk_Scene* from) { _adopt(&into->lights, std::move(from->lights)); }},
    {WATCH_INSTANCES, reload_instances_slice,
     [](Lmk_Scene* into, Lmk_Scene* from) { _adopt(&into->instances, std::move(from->instances)); }},
    {WATCH_MATERIALS,
     [](const Package_Watcher& w, Lmk_Scene* p, std::pmr::memory_resource* a, Slice_Error* e) {
         // The wrapper is needed because a default argument is no part of a function's type:
         // reload_materials_slice, with its fifth parameter, does not fit `Reload` directly.
         return reload_materials_slice(w, p, a, e);
     },
     [](Lmk_Scene* into, Lmk_Scene* from) {
         // As in reload_materials_slice, the replaced graphs must go before their lists do.
         for (nodes::Subgraph& sg : into->subgraphs) nodes::graph_destroy(&sg.graph);
         for (Lmk_Material& m : into->materials) nodes::graph_destroy(&m.graph);
         _adopt(&into->textures, std::move(from->textures));
         _adopt(&into->subgraphs, std::move(from->subgraphs));
         _adopt(&into->materials, std::move(from->materials));
     }},
};

}  // namespace

// `why` must point to an array here, unlike in read_changed_slices. Example: with `unread` 10
// (lights and materials), if the lights now read and the materials fail again, the materials move
// over from `kept` and 8 is returned. `kept` loses what is moved.
uint32_t keep_unread_slices(const Package_Watcher& watcher, Lmk_Scene* package, Lmk_Scene* kept, uint32_t unread,
                            std::pmr::memory_resource* allocator, Slice_Error why[WATCH_FILE_COUNT]) {
    uint32_t taken = 0;
    for (const Slice& s : SLICES) {
        const uint32_t bit = watch_file_change_bit(s.file);
        // The reload is a side effect of this test: for a wanted slice it runs first, and on
        // success `package` is already up to date and the slice counts as not taken from `kept`.
        if (!(unread & bit) || s.reload(watcher, package, allocator, &why[s.file])) continue;
        s.move(package, kept);
        taken |= bit;
    }
    return taken;
}

uint32_t read_changed_slices(const Package_Watcher& before, const Package_Watcher& now, Lmk_Scene* into,
                             std::pmr::memory_resource* allocator, Slice_Error why[WATCH_FILE_COUNT],
                             std::span<const common::Shared_Bytes> known) {
    uint32_t read = 0;
    for (const Slice& s : SLICES) {
        // Unchanged slices are passed over and their `why` entry is not written. A file that could
        // be examined before but not now has a zero stamp, so it differs and is tried.
        if (now.stamps[s.file] == before.stamps[s.file]) continue;
        Slice_Error* error = why ? &why[s.file] : nullptr;
        // Materials bypass the table because its reload signature has no room for `known`.
        const bool ok = s.file == WATCH_MATERIALS ? reload_materials_slice(now, into, allocator, error, known)
                                                  : s.reload(now, into, allocator, error);
        if (ok) read |= watch_file_change_bit(s.file);
    }
    return read;
}

// Bits without a slice, such as CHANGE_MANIFEST, are ignored. `from` is left with moved-from lists
// for the slices named.
void move_slices(Lmk_Scene* into, Lmk_Scene* from, uint32_t slices) {
    for (const Slice& s : SLICES)
        if (slices & watch_file_change_bit(s.file)) s.move(into, from);
}

}  // namespace lmk
