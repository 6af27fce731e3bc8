// Reader of scene-package directories.

#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/cpu/lmk/lmk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include "common/bytes.h"
#include "common/counted.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "nodes/graph.h"

namespace lmk {

namespace {

constexpr uint8_t MAGIC_MANIFEST[8] = {'L', 'M', 'K', 'P', 'A', 'C', 'K', 0};
constexpr uint8_t MAGIC_CAMERA[8] = {'L', 'M', 'K', 'C', 'A', 'M', 0, 0};
constexpr uint8_t MAGIC_LIGHTS[8] = {'L', 'M', 'K', 'L', 'G', 'H', 'T', 0};
constexpr uint8_t MAGIC_INSTANCES[8] = {'L', 'M', 'K', 'I', 'N', 'S', 'T', 0};
constexpr uint8_t MAGIC_MATERIALS[8] = {'L', 'M', 'K', 'M', 'A', 'T', 0, 0};
constexpr uint8_t MAGIC_GEOMETRY[8] = {'L', 'M', 'K', 'G', 'E', 'O', 'M', 0};

constexpr size_t MANIFEST_SIZE = 128;
constexpr size_t SLICE_HEADER_SIZE = 64;
constexpr size_t GEOMETRY_HEADER_SIZE = 128;
constexpr uint32_t CAMERA_RECORD_SIZE = 112;
constexpr uint32_t RECORD_SIZE = 96;
constexpr uint32_t BUFFER_DESC_SIZE = 40;
constexpr uint32_t SUBMESH_ROW_SIZE = 16;
constexpr float PI_F = 3.14159274f;

// Smallest encodings of the stream entries, used to bound counts by the bytes
// that remain before a list is allocated.
constexpr uint32_t MIN_TEXTURE_ENTRY = 9;    // usage, kind, length
constexpr uint32_t MIN_SUBGRAPH_ENTRY = 20;  // id, name length, three graph counts
constexpr uint32_t MIN_MATERIAL_ENTRY = 24;  // id, name length, flags, three graph counts
constexpr uint32_t MIN_NODE_ENTRY = 20;      // id, type, subgraph, two socket counts
constexpr uint32_t MIN_SOCKET_ENTRY = 21;    // identifier length, type, value
constexpr uint32_t MIN_LINK_ENTRY = 16;      // two ids, two identifier lengths

Float3 _rd_f32x3(const uint8_t* p) { return {common::load_le_f32(p), common::load_le_f32(p + 4), common::load_le_f32(p + 8)}; }

bool _magic_is(std::span<const uint8_t> bytes, const uint8_t (&magic)[8]) {
    return bytes.size() >= 8 && std::memcmp(bytes.data(), magic, 8) == 0;
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool _range_inside(uint64_t offset, uint64_t size, uint64_t file_size) {
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, size, &end)) return false;
    return end <= file_size;
}

bool _stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }
bool _is_directory(const std::string& path) {
    struct stat st;
    return _stat(path, &st) && S_ISDIR(st.st_mode);
}
bool _exists(const std::string& path) {
    struct stat st;
    return _stat(path, &st);
}

// Reads a whole regular file into memory from `allocator`.
bool _read_file(const std::string& path, std::pmr::memory_resource* allocator, std::pmr::vector<uint8_t>* out) {
    // Only regular files are read: a FIFO in a package directory is refused
    // at once instead of stalling the load (the caller says why).
    int fd = common::open_regular_file(path, nullptr);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    std::pmr::vector<uint8_t> data(allocator);
    try {
        data.resize((size_t)st.st_size);
    } catch (const std::bad_alloc&) {
        // The package's load is refused for it, naming the file.
        ::close(fd);
        common::note_unmade(common::format("the file %s could not be read", path));
        throw;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    ::close(fd);
    data.resize(done);  // a file that shrank while being read keeps what was read
    *out = std::move(data);
    return true;
}

template <class T>
void _adopt(T* dst, T&& src) {
    std::destroy_at(dst);
    std::construct_at(dst, std::move(src));
}

// The table of a record slice: [offset, offset + size) cut at the end of the file.
std::span<const uint8_t> _string_table(std::span<const uint8_t> bytes, uint64_t offset, uint32_t size) {
    if (offset >= bytes.size()) return {};
    uint64_t available = bytes.size() - offset;
    return bytes.subspan((size_t)offset, (size_t)std::min<uint64_t>(available, size));
}

// Whether `count` records of `min_size` bytes, `stride` apart from `first`,
// all lie inside the file.
bool _records_inside(uint64_t first, uint32_t count, uint32_t stride, uint32_t min_size, uint64_t file_size) {
    if (count == 0) return true;
    uint64_t last_start = 0;
    if (__builtin_mul_overflow((uint64_t)(count - 1), (uint64_t)stride, &last_start)) return false;
    if (__builtin_add_overflow(last_start, first, &last_start)) return false;
    return _range_inside(last_start, min_size, file_size);
}

// ---------------------------------------------------------------------------
// Stream cursor of the materials slice: every read past the end yields zero
// and leaves the cursor at the end.
struct Stream {
    std::span<const uint8_t> bytes;
    uint32_t* cursor;
    bool* overran = nullptr;  // set when a read found fewer bytes than it needed

    size_t remaining() const { return *cursor < bytes.size() ? bytes.size() - *cursor : 0; }
    void to_end() {
        *cursor = (uint32_t)std::min<size_t>(bytes.size(), 0xFFFFFFFFu);
        if (overran) *overran = true;
    }
    uint32_t u32() {
        if (remaining() < 4) {
            to_end();
            return 0;
        }
        uint32_t v = common::load_le32(bytes.data() + *cursor);
        *cursor += 4;
        return v;
    }
    uint8_t u8() {
        if (remaining() < 1) {
            to_end();
            return 0;
        }
        return bytes[(*cursor)++];
    }
    // A count bounded by how many entries of `min_entry` bytes can still follow.
    uint32_t count(uint32_t min_entry) {
        uint32_t n = u32();
        size_t fit = remaining() / min_entry;
        if (n > fit && overran) *overran = true;
        return (uint32_t)std::min<size_t>(n, fit);
    }
    // A counted string as a view into the bytes.
    std::string_view string_view() {
        size_t left = remaining();
        if (left < 4) {
            to_end();
            return {};
        }
        uint32_t len = common::load_le32(bytes.data() + *cursor);
        if (left - 4 < len) {
            to_end();
            return {};
        }
        std::string_view s((const char*)bytes.data() + *cursor + 4, len);
        *cursor += 4 + len;
        return s;
    }
    std::pmr::string text(std::pmr::memory_resource* allocator) { return std::pmr::string(string_view(), allocator); }
    // `len` bytes of an embedded image (remaining() >= len): the block of
    // `known` that holds the same bytes, else a copy.
    common::Shared_Bytes image(uint32_t len, std::span<const common::Shared_Bytes> known,
                               std::pmr::memory_resource* allocator);
};

// The stream cursor is 32 bits wide: a stream never reaches past byte 2^32 - 1.
Stream _stream(std::span<const uint8_t> bytes, uint32_t* cursor, bool* overran = nullptr) {
    return Stream{bytes.first(std::min<size_t>(bytes.size(), 0xFFFFFFFFu)), cursor, overran};
}

std::pmr::string _pstring(std::string_view s, std::pmr::memory_resource* allocator) {
    return std::pmr::string(s, allocator);
}

std::string _file_part(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

// Whether a prototype has triangles to draw: a slot no file filled, or one
// whose file lost its positions or indices, leaves the objects placing it
// without geometry.
bool _has_geometry(const Lmk_Geometry_Prototype& p) {
    return p.loaded && !p.positions.empty() && !p.indices.empty();
}

// Prototype slots read with geometry.
uint32_t _prototypes_read(const Lmk_Scene& scene) {
    uint32_t n = 0;
    for (const Lmk_Geometry_Prototype& p : scene.prototypes) n += _has_geometry(p) ? 1 : 0;
    return n;
}

// Prototype slots a geometry file filled, with or without geometry.
uint32_t _prototypes_filled(const Lmk_Scene& scene) {
    uint32_t n = 0;
    for (const Lmk_Geometry_Prototype& p : scene.prototypes) n += p.loaded ? 1 : 0;
    return n;
}

const std::array<float, 16> IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Highest n + 1 over the files "mesh_<n>.geom" of a geometry directory (0 when
// there are none, or when the directory cannot be read: `*problem` then says
// why). A prototype slot beyond it can never be filled.
uint32_t _geometry_file_bound(const std::string& geometry_dir, std::string* problem) {
    DIR* dir = ::opendir(geometry_dir.c_str());
    if (!dir) {
        *problem = errno == ENOTDIR ? std::string("it is not a folder") : common::file_errno_words(errno);
        return 0;
    }
    uint64_t bound = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() <= 10 || name.substr(0, 5) != "mesh_" || name.substr(name.size() - 5) != ".geom") continue;
        std::string_view digits = name.substr(5, name.size() - 10);
        if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) continue;
        uint64_t n = 0;
        bool ok = true;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            n = n * 10 + (uint64_t)(c - '0');
        }
        if (ok && n <= 0x7FFFFFFEu) bound = std::max(bound, n + 1);
    }
    ::closedir(dir);
    return (uint32_t)bound;
}

// Element sizes of the geometry buffer kinds (0: ignored kind).
uint32_t _buffer_element_size(uint16_t kind) {
    switch (kind) {
        case 1:
            return 12;
        case 2:
            return 12;
        case 3:
            return 16;
        case 4:
            return 8;
        case 5:
            return 16;
        case 6:
            return 4;
        default:
            return 0;
    }
}

template <class T>
void _copy_elements(std::pmr::vector<T>* dst, const uint8_t* src, uint32_t count,
                    std::pmr::memory_resource* allocator) {
    std::pmr::vector<T> v(allocator);
    v.resize(count);
    std::memcpy(v.data(), src, (size_t)count * sizeof(T));
    _adopt(dst, std::move(v));
}

// What a geometry file lost to being cut or damaged: the file is read as far
// as it goes, and the loss is named.
struct Geometry_Losses {
    uint32_t submesh_rows = 0;     // rows past the end of the file
    uint32_t descriptors = 0;      // buffer descriptors past the end of the file
    uint32_t buffers = 0;          // buffers whose data lies outside the file (or has a bad kind or channel)
    uint32_t shortened = 0;        // buffers holding fewer elements than they declare
    bool no_positions = false;     // the prototype came out without positions
    bool no_indices = false;       // ... or without triangle indices
    bool any() const { return submesh_rows || descriptors || buffers || shortened; }
    bool no_geometry() const { return no_positions || no_indices; }
};

// What a prototype without geometry lacks.
std::string _missing_geometry_text(const Geometry_Losses& l) {
    return l.no_positions && l.no_indices ? "positions and triangle indices"
           : l.no_positions              ? "positions"
                                         : "triangle indices";
}

std::string _geometry_losses_text(const Geometry_Losses& l) {
    std::string out;
    auto part = [&](uint32_t n, const char* one, const char* many, const char* tail) {
        if (n == 0) return;
        if (!out.empty()) out += ", ";
        out += common::counted(n, one, many) + tail;
    };
    part(l.submesh_rows, "submesh row", "submesh rows", " past its end");
    part(l.descriptors, "buffer descriptor", "buffer descriptors", " past its end");
    part(l.buffers, "buffer", "buffers", " lost (data outside the file, or an unknown kind or channel)");
    part(l.shortened, "buffer", "buffers", " cut short");
    return out;
}

// Fills the prototype slot from a geometry file; false (the slot stays empty)
// when the file is too short for its header or is no geometry file.
bool _parse_geometry_prototype(std::span<const uint8_t> bytes, uint32_t file_number, Lmk_Scene* scene,
                               std::pmr::memory_resource* allocator, Geometry_Losses* losses) {
    if (bytes.size() < GEOMETRY_HEADER_SIZE || !_magic_is(bytes, MAGIC_GEOMETRY)) return false;
    const uint8_t* h = bytes.data();
    const uint64_t file_size = bytes.size();
    const uint32_t n = (uint32_t)scene->prototypes.size();
    uint32_t file_index = common::load_le32(h + 12);
    uint32_t slot = file_index < n ? file_index : file_number;

    Lmk_Geometry_Prototype proto;
    proto.id = common::load_le64(h + 16);
    uint32_t name_offset = common::load_le32(h + 24);
    uint32_t submesh_count = common::load_le32(h + 44);
    uint32_t buffer_count = common::load_le32(h + 48);
    proto.material_index = common::load_le32(h + 52);
    proto.bounds_min = _rd_f32x3(h + 64);
    proto.bounds_max = _rd_f32x3(h + 80);
    uint64_t buffer_table = common::load_le64(h + 96);
    uint64_t submesh_table = common::load_le64(h + 104);
    uint64_t string_table = common::load_le64(h + 112);

    std::span<const uint8_t> table;
    if (string_table < file_size) table = bytes.subspan((size_t)string_table);
    _adopt(&proto.name, read_string_ref_clone(table, name_offset, allocator));
    proto.transform = IDENTITY;
    proto.loaded = 1;

    // Submesh rows: only whole rows that lie inside the file are read.
    if (submesh_count != 0 && submesh_table >= file_size) losses->submesh_rows = submesh_count;
    if (submesh_count != 0 && submesh_table < file_size) {
        uint64_t fit = (file_size - submesh_table) / SUBMESH_ROW_SIZE;
        uint32_t rows = (uint32_t)std::min<uint64_t>(submesh_count, fit);
        losses->submesh_rows = submesh_count - rows;
        std::pmr::vector<Lmk_Submesh> submeshes(allocator);
        submeshes.resize(rows);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* p = h + submesh_table + (uint64_t)r * SUBMESH_ROW_SIZE;
            submeshes[r] = {common::load_le32(p), common::load_le32(p + 4), common::load_le32(p + 8)};
        }
        _adopt(&proto.submeshes, std::move(submeshes));
    }

    // Buffers: only descriptors inside the file; only data ranges inside the
    // file; at most as many elements as the data holds.
    if (buffer_count != 0 && buffer_table >= file_size) losses->descriptors = buffer_count;
    if (buffer_count != 0 && buffer_table < file_size) {
        uint64_t fit = (file_size - buffer_table) / BUFFER_DESC_SIZE;
        uint32_t descriptors = (uint32_t)std::min<uint64_t>(buffer_count, fit);
        losses->descriptors = buffer_count - descriptors;
        for (uint32_t d = 0; d < descriptors; ++d) {
            const uint8_t* p = h + buffer_table + (uint64_t)d * BUFFER_DESC_SIZE;
            uint16_t kind = common::load_le16(p + 8);
            uint16_t channel = common::load_le16(p + 12);
            uint32_t element_count = common::load_le32(p + 20);
            uint64_t data_offset = common::load_le64(p + 24);
            uint64_t data_size = common::load_le64(p + 32);
            uint32_t element_size = _buffer_element_size(kind);
            if (element_count == 0) continue;
            if (element_size == 0 || !_range_inside(data_offset, data_size, file_size) ||
                ((kind == 4 || kind == 5) && channel > 4)) {
                losses->buffers++;
                continue;
            }
            uint32_t count = (uint32_t)std::min<uint64_t>(element_count, data_size / element_size);
            if (count == 0) {
                losses->buffers++;
                continue;
            }
            if (count < element_count) losses->shortened++;
            const uint8_t* src = h + data_offset;
            switch (kind) {
                case 1:
                    _copy_elements(&proto.positions, src, count, allocator);
                    break;
                case 2:
                    _copy_elements(&proto.normals, src, count, allocator);
                    break;
                case 3:
                    _copy_elements(&proto.tangents, src, count, allocator);
                    break;
                case 4:
                    _copy_elements(&proto.uv_sets[channel], src, count, allocator);
                    break;
                case 5:
                    _copy_elements(&proto.color_sets[channel], src, count, allocator);
                    break;
                case 6:
                    _copy_elements(&proto.indices, src, count, allocator);
                    break;
                default:
                    break;
            }
        }
    }
    losses->no_positions = proto.positions.empty();
    losses->no_indices = proto.indices.empty();
    _adopt(&scene->prototypes[slot], std::move(proto));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Strings.

std::pmr::string read_string_clone(std::span<const uint8_t> bytes, uint32_t* cursor,
                                   std::pmr::memory_resource* allocator) {
    Stream s = _stream(bytes, cursor);
    return _pstring(s.string_view(), allocator);
}

std::pmr::string read_string_ref_clone(std::span<const uint8_t> table, uint32_t offset,
                                       std::pmr::memory_resource* allocator) {
    if (offset >= table.size()) return std::pmr::string(allocator);
    const char* start = (const char*)table.data() + offset;
    size_t max = table.size() - offset;
    const void* zero = std::memchr(start, 0, max);
    size_t len = zero ? (size_t)((const char*)zero - start) : max;
    return std::pmr::string(start, len, allocator);
}

// ---------------------------------------------------------------------------
// Record slices.

bool parse_cameras(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator) {
    if (bytes.size() < SLICE_HEADER_SIZE || !_magic_is(bytes, MAGIC_CAMERA)) return false;
    const uint8_t* h = bytes.data();
    uint32_t count = common::load_le32(h + 16);
    uint32_t stride = std::max(common::load_le32(h + 20), CAMERA_RECORD_SIZE);
    uint32_t active = common::load_le32(h + 24);
    float exposure = common::load_le_f32(h + 28);
    if (!std::isfinite(exposure)) exposure = 0;
    uint64_t first = common::load_le64(h + 32);
    std::span<const uint8_t> table = _string_table(bytes, common::load_le64(h + 40), common::load_le32(h + 48));
    // The last record is checked before anything is allocated: a slice whose
    // records run past the end contributes nothing.
    if (!_records_inside(first, count, stride, CAMERA_RECORD_SIZE, bytes.size())) return false;

    std::pmr::vector<Lmk_Camera> cameras(allocator);
    cameras.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* r = h + first + (uint64_t)k * stride;
        Lmk_Camera c{.id = common::load_le64(r), .name = read_string_ref_clone(table, common::load_le32(r + 8), allocator)};
        c.projection = common::load_le16(r + 12) == 0 ? 0 : 1;
        c.position = _rd_f32x3(r + 16);
        c.focal_length = common::load_le_f32(r + 28);
        c.forward = _rd_f32x3(r + 32);
        c.focus_distance = common::load_le_f32(r + 44);
        c.up = _rd_f32x3(r + 48);
        c.f_stop = common::load_le_f32(r + 60);
        c.right = _rd_f32x3(r + 64);
        c.hfov = common::load_le_f32(r + 80);
        c.vfov = common::load_le_f32(r + 84);
        c.near_clip = common::load_le_f32(r + 96);
        c.far_clip = common::load_le_f32(r + 100);
        c.sensor_width = common::load_le_f32(r + 104);
        c.sensor_height = common::load_le_f32(r + 108);
        c.exposure = exposure;
        cameras.push_back(std::move(c));
    }
    _adopt(&out->cameras, std::move(cameras));
    out->active_camera = active;
    return true;
}

namespace {

struct Record_Header {
    uint32_t count;
    uint32_t stride;
    uint64_t first;
    std::span<const uint8_t> table;
};

bool _record_header(std::span<const uint8_t> bytes, const uint8_t (&magic)[8], Record_Header* out) {
    if (bytes.size() < SLICE_HEADER_SIZE || !_magic_is(bytes, magic)) return false;
    const uint8_t* h = bytes.data();
    out->count = common::load_le32(h + 16);
    out->stride = std::max(common::load_le32(h + 20), RECORD_SIZE);
    out->first = common::load_le64(h + 28);
    out->table = _string_table(bytes, common::load_le64(h + 36), common::load_le32(h + 44));
    return _records_inside(out->first, out->count, out->stride, RECORD_SIZE, bytes.size());
}

uint32_t _map_light_type(uint16_t file_type) {
    switch (file_type) {
        case 0:
            return LMK_LIGHT_SUN;
        case 1:
            return LMK_LIGHT_POINT;
        case 2:
            return LMK_LIGHT_RECT;
        case 3:
            return LMK_LIGHT_SPOT;
        case 4:
        case 5:
            return LMK_LIGHT_ELLIPSE;
        case 6:
            return LMK_LIGHT_ENVIRONMENT;
        case 7:
            return LMK_LIGHT_SKY;
        default:
            return LMK_LIGHT_POINT;
    }
}

}  // namespace

bool parse_lights(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator) {
    Record_Header hdr;
    if (!_record_header(bytes, MAGIC_LIGHTS, &hdr)) return false;
    std::pmr::vector<Lmk_Light> lights(allocator);
    lights.reserve(hdr.count);
    for (uint32_t k = 0; k < hdr.count; ++k) {
        const uint8_t* r = bytes.data() + hdr.first + (uint64_t)k * hdr.stride;
        Lmk_Light l{.id = common::load_le64(r), .name = read_string_ref_clone(hdr.table, common::load_le32(r + 8), allocator)};
        uint16_t file_type = common::load_le16(r + 12);
        l.type = _map_light_type(file_type);
        l.flags = common::load_le16(r + 14);
        l.position = _rd_f32x3(r + 16);
        l.size_a = common::load_le_f32(r + 28);
        l.x_axis = _rd_f32x3(r + 32);
        l.size_b = common::load_le_f32(r + 44);
        l.y_axis = _rd_f32x3(r + 48);
        l.spread = common::load_le_f32(r + 60);
        if ((file_type == 2 || file_type == 4 || file_type == 5) && l.spread <= 0) l.spread = PI_F;
        l.color = _rd_f32x3(r + 64);
        l.intensity = common::load_le_f32(r + 76);
        l.temperature = common::load_le_f32(r + 80);
        l.exposure = common::load_le_f32(r + 84);
        l.texture_path = read_string_ref_clone(hdr.table, common::load_le32(r + 88), allocator);
        lights.push_back(std::move(l));
    }
    _adopt(&out->lights, std::move(lights));
    return true;
}

bool parse_instances(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator) {
    Record_Header hdr;
    if (!_record_header(bytes, MAGIC_INSTANCES, &hdr)) return false;
    std::pmr::vector<Lmk_Instance> instances(allocator);
    instances.reserve(hdr.count);
    for (uint32_t k = 0; k < hdr.count; ++k) {
        const uint8_t* r = bytes.data() + hdr.first + (uint64_t)k * hdr.stride;
        Lmk_Instance inst{.id = common::load_le64(r),
                          .prototype_id = common::load_le64(r + 8),
                          .name = read_string_ref_clone(hdr.table, common::load_le32(r + 16), allocator)};
        inst.prototype_index = common::load_le32(r + 20);
        inst.material_index = (int32_t)common::load_le32(r + 24);
        inst.visibility_mask = r[28] == 0 ? 255 : r[28];
        inst.flags = r[29];
        for (int i = 0; i < 16; ++i) inst.transform[i] = common::load_le_f32(r + 32 + 4 * i);
        instances.push_back(std::move(inst));
    }
    _adopt(&out->instances, std::move(instances));
    return true;
}

// ---------------------------------------------------------------------------
// Materials stream.

nodes::Node_Graph _read_node_graph(std::span<const uint8_t> bytes, uint32_t* cursor,
                                   std::pmr::memory_resource* graph_allocator, bool* overran, std::string_view owner) {
    common::Temp_Scope temp;
    std::pmr::memory_resource* scratch = temp.allocator();
    Stream s = _stream(bytes, cursor, overran);
    nodes::Node_Graph graph = nodes::graph_create(graph_allocator);

    uint32_t string_count = s.count(4);
    std::pmr::vector<std::string_view> strings(scratch);
    strings.reserve(string_count);
    for (uint32_t i = 0; i < string_count; ++i) strings.push_back(s.string_view());

    std::pmr::unordered_map<uint32_t, nodes::Node_Handle> by_id(scratch);
    std::pmr::unordered_map<uint32_t, std::string_view> type_by_id(scratch);
    auto read_sockets = [&](nodes::Node_Handle node, bool is_output) {
        uint32_t socket_count = s.count(MIN_SOCKET_ENTRY);
        for (uint32_t i = 0; i < socket_count; ++i) {
            std::string_view identifier = nodes::graph_alloc_string(&graph, s.string_view());
            auto type = (nodes::Socket_Type)s.u8();
            nodes::Socket_Value value = {};
            if (s.remaining() >= 16) {
                std::memcpy(value.u8, bytes.data() + *cursor, 16);
                *cursor += 16;
            } else {
                s.to_end();
            }
            if (type == nodes::Socket_Type::String) {
                // The file's 16 bytes would be a pointer: the value is the string that follows.
                std::string_view text = nodes::graph_alloc_string(&graph, s.string_view());
                value = {};
                if (!text.empty()) value = nodes::socket_value_string(text);
            }
            if (is_output) {
                nodes::node_add_output(&graph, node, type, identifier, value);
            } else {
                nodes::node_add_input(&graph, node, type, identifier, value);
            }
        }
    };

    uint32_t node_count = s.count(MIN_NODE_ENTRY);
    for (uint32_t i = 0; i < node_count; ++i) {
        uint32_t file_id = s.u32();
        uint32_t type_index = s.u32();
        uint32_t subgraph_index = s.u32();
        std::string_view ns = "core";
        std::string_view name;
        if (type_index < strings.size() && !strings[type_index].empty()) {
            std::string_view text = strings[type_index];
            size_t colon = text.find(':');
            if (colon == std::string_view::npos) {
                name = text;
            } else {
                ns = text.substr(0, colon);
                name = text.substr(colon + 1);
            }
        }
        nodes::Node_Handle node = nodes::node_create(&graph, nodes::node_type_id(ns, name));
        nodes::node_get(&graph, node).subgraph_index = subgraph_index;
        by_id[file_id] = node;
        type_by_id[file_id] = type_index < strings.size() ? strings[type_index] : std::string_view();
        read_sockets(node, false);
        read_sockets(node, true);
    }

    auto find_sock = [&](nodes::Node_Handle node, bool is_output, std::string_view identifier) {
        nodes::Socket_Handle sock = nodes::socket_find_by_identifier(&graph, node, is_output, identifier);
        if (sock == nodes::INVALID_SOCKET)
            sock = nodes::socket_find_by_identifier_case_insensitive(&graph, node, is_output, identifier);
        return sock;
    };
    uint32_t link_count = s.count(MIN_LINK_ENTRY);
    for (uint32_t i = 0; i < link_count; ++i) {
        uint32_t from_id = s.u32();
        std::string_view from_ident = s.string_view();
        uint32_t to_id = s.u32();
        std::string_view to_ident = s.string_view();
        // A link the graph cannot hold is dropped, and said: what it fed
        // reads its own value instead (a surface output left unlinked makes
        // the material the default grey), which an exporter needs to hear.
        const auto dropped = [&](const std::string& why) {
            logging::warn(logging::Category::LMK, "%s: the link from node %d's output %q to node %d's input %q is dropped: %s",
                          owner, from_id, from_ident, to_id, to_ident, why);
        };
        const auto node_words = [&](uint32_t id) { return common::format("node %d (%s)", id, type_by_id[id]); };
        auto from = by_id.find(from_id);
        auto to = by_id.find(to_id);
        if (from == by_id.end() || to == by_id.end()) {
            dropped(common::format("the graph has no node %d", from == by_id.end() ? from_id : to_id));
            continue;
        }
        nodes::Socket_Handle from_sock = find_sock(from->second, true, from_ident);
        nodes::Socket_Handle to_sock = find_sock(to->second, false, to_ident);
        if (from_sock == nodes::INVALID_SOCKET) {
            dropped(common::format("%s has no output %q (a node has the outputs the file gives it)", node_words(from_id),
                                   from_ident));
            continue;
        }
        if (to_sock == nodes::INVALID_SOCKET) {
            dropped(common::format("%s has no input %q (a node has the inputs the file gives it)", node_words(to_id),
                                   to_ident));
            continue;
        }
        // A self-link or a link that would close a cycle is dropped: the graph
        // must stay acyclic whatever the file says.
        if (!nodes::link_can_connect(&graph, from->second, to->second)) {
            dropped(from_id == to_id ? "it links a node to itself" : "it would close a cycle");
            continue;
        }
        nodes::link_create(&graph, from->second, from_sock, to->second, to_sock);
    }
    return graph;
}

// The block of `known` whose bytes are `bytes`, or null.
static const common::Shared_Bytes* _known_image(std::span<const uint8_t> bytes,
                                                std::span<const common::Shared_Bytes> known) {
    for (const common::Shared_Bytes& k : known)
        if (k.size() == bytes.size() && std::memcmp(k.data(), bytes.data(), bytes.size()) == 0) return &k;
    return nullptr;
}

common::Shared_Bytes Stream::image(uint32_t len, std::span<const common::Shared_Bytes> known,
                                   std::pmr::memory_resource* allocator) {
    const std::span<const uint8_t> image = bytes.subspan(*cursor, len);
    *cursor += len;
    if (const common::Shared_Bytes* same = _known_image(image, known)) return *same;
    return common::Shared_Bytes(std::pmr::vector<uint8_t>(image.begin(), image.end(), allocator));
}

namespace {

// The reads of Stream over an open file, from `pos` to `size`: an embedded
// image is compared with the blocks of `known` a piece at a time as it is
// read, and held (read again in full) only when none has its bytes. A file
// that ends early (an exporter rewriting it in place) reads as a slice cut
// short.
struct File_Stream {
    int fd = -1;
    uint64_t size = 0;
    uint64_t pos = 0;
    bool* overran = nullptr;

    static constexpr size_t PIECE = size_t(1) << 20;

    size_t remaining() const { return pos < size ? size_t(size - pos) : 0; }
    void to_end() {
        pos = size;
        if (overran) *overran = true;
    }
    // `n` bytes at the read position into `out`; false (at the end) when the
    // file holds fewer.
    bool read(void* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, (uint8_t*)out + done, n - done, off_t(pos + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                to_end();
                return false;
            }
            done += size_t(got);
        }
        pos += n;
        return true;
    }
    uint32_t u32() {
        uint8_t b[4] = {};
        if (remaining() < 4 || !read(b, 4)) {
            to_end();
            return 0;
        }
        return common::load_le32(b);
    }
    uint8_t u8() {
        uint8_t b = 0;
        if (remaining() < 1 || !read(&b, 1)) {
            to_end();
            return 0;
        }
        return b;
    }
    uint32_t count(uint32_t min_entry) {
        uint32_t n = u32();
        size_t fit = remaining() / min_entry;
        if (n > fit && overran) *overran = true;
        return (uint32_t)std::min<size_t>(n, fit);
    }
    std::pmr::string text(std::pmr::memory_resource* allocator) {
        std::pmr::string out(allocator);
        if (remaining() < 4) {
            to_end();
            return out;
        }
        const uint64_t at = pos;
        const uint32_t len = u32();
        if (remaining() < len) {
            pos = at;
            to_end();
            return out;
        }
        out.resize(len);
        if (!read(out.data(), len)) out.clear();
        return out;
    }
    common::Shared_Bytes image(uint32_t len, std::span<const common::Shared_Bytes> known,
                               std::pmr::memory_resource* allocator) {
        std::vector<const common::Shared_Bytes*> same;
        for (const common::Shared_Bytes& k : known)
            if (k.size() == len) same.push_back(&k);
        const uint64_t start = pos;
        std::vector<uint8_t> piece(same.empty() ? 0 : std::min<size_t>(PIECE, len));
        size_t matched = 0;
        while (!same.empty() && matched < len) {
            const size_t n = std::min<size_t>(piece.size(), len - matched);
            if (!read(piece.data(), n)) return {};
            std::erase_if(same, [&](const common::Shared_Bytes* k) {
                return std::memcmp(k->data() + matched, piece.data(), n) != 0;
            });
            matched += n;
        }
        if (!same.empty()) return *same.front();
        // New bytes: what matched a known block so far is read again with the rest.
        pos = start;
        std::pmr::vector<uint8_t> bytes(len, allocator);
        if (!read(bytes.data(), len)) return {};
        return common::Shared_Bytes(std::move(bytes));
    }
};

// The texture list of a materials slice. Embedded images' bytes are held on
// `image_allocator`: a scene made from the package shares them, and may
// outlive the package (and its allocator) as its graphs do.
template <typename S>
std::pmr::vector<Lmk_Texture> _read_texture_list(S& s, std::pmr::memory_resource* allocator,
                                                 std::pmr::memory_resource* image_allocator,
                                                 std::span<const common::Shared_Bytes> known) {
    uint32_t texture_count = s.count(MIN_TEXTURE_ENTRY);
    std::pmr::vector<Lmk_Texture> textures(allocator);
    textures.reserve(texture_count);
    for (uint32_t i = 0; i < texture_count; ++i) {
        Lmk_Texture t{.path = std::pmr::string(allocator), .data = std::pmr::vector<uint8_t>(allocator)};
        t.usage = s.u32();
        t.kind = s.u8();
        if (t.kind != 0) {
            _adopt(&t.path, s.text(allocator));
        } else {
            // read_buffer: embedded image bytes.
            uint32_t len = s.u32();
            if (s.remaining() < len)
                s.to_end();
            else if (len > 0)
                t.data = s.image(len, known, image_allocator);
        }
        textures.push_back(std::move(t));
    }
    return textures;
}

// The node groups and materials of a materials slice from `*cursor`, installed
// in `out` with `textures`.
void _read_groups_and_materials(std::span<const uint8_t> bytes, uint32_t* cursor, bool* overran, Lmk_Scene* out,
                                std::pmr::vector<Lmk_Texture>&& textures, std::pmr::memory_resource* allocator,
                                std::pmr::memory_resource* graph_allocator);

}  // namespace

bool parse_materials_slice(std::span<const uint8_t> bytes, uint32_t* cursor, Lmk_Scene* out,
                           std::pmr::memory_resource* allocator, std::pmr::memory_resource* graph_allocator,
                           std::span<const common::Shared_Bytes> known) {
    if (!graph_allocator) graph_allocator = allocator;
    bool overran = false;
    Stream s = _stream(bytes, cursor, &overran);
    std::pmr::vector<Lmk_Texture> textures = _read_texture_list(s, allocator, graph_allocator, known);
    _read_groups_and_materials(bytes, cursor, &overran, out, std::move(textures), allocator, graph_allocator);
    return !overran;
}

Materials_File read_materials_slice_file(const std::string& path, Lmk_Scene* out,
                                         std::pmr::memory_resource* allocator,
                                         std::pmr::memory_resource* graph_allocator,
                                         std::span<const common::Shared_Bytes> known) {
    if (!graph_allocator) graph_allocator = allocator;
    Materials_File got;
    const int fd = common::open_regular_file(path, nullptr);
    if (fd < 0) return got;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return got;
    }
    got.opened = true;
    got.size = uint64_t(st.st_size);
    bool overran = false;
    File_Stream s{.fd = fd, .size = std::min<uint64_t>(got.size, 0xFFFFFFFFu), .pos = 0, .overran = &overran};
    const size_t head = std::min<size_t>(s.remaining(), sizeof got.header);
    if (!s.read(got.header, head) || head < SLICE_HEADER_SIZE) {
        ::close(fd);
        got.size = std::min<uint64_t>(got.size, head);
        return got;
    }
    got.slice = _magic_is(got.header, MAGIC_MATERIALS);
    if (!got.slice) {
        ::close(fd);
        return got;
    }
    try {
        std::pmr::vector<Lmk_Texture> textures = _read_texture_list(s, allocator, graph_allocator, known);
        // The node groups and materials are small: read whole, then parsed.
        std::pmr::vector<uint8_t> rest(s.remaining(), common::temp_allocator());
        if (!rest.empty() && !s.read(rest.data(), rest.size())) rest.clear();
        uint32_t cursor = 0;
        _read_groups_and_materials(rest, &cursor, &overran, out, std::move(textures), allocator, graph_allocator);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    got.whole = !overran;
    return got;
}

namespace {

void _read_groups_and_materials(std::span<const uint8_t> bytes, uint32_t* cursor, bool* overran_out, Lmk_Scene* out,
                                std::pmr::vector<Lmk_Texture>&& textures, std::pmr::memory_resource* allocator,
                                std::pmr::memory_resource* graph_allocator) {
    bool& overran = *overran_out;
    Stream s = _stream(bytes, cursor, &overran);

    uint32_t subgraph_count = s.count(MIN_SUBGRAPH_ENTRY);
    std::pmr::vector<nodes::Subgraph> subgraphs(graph_allocator);
    subgraphs.reserve(subgraph_count);
    for (uint32_t i = 0; i < subgraph_count; ++i) {
        nodes::Subgraph sg;
        sg.id = s.u32();
        sg.name = std::string(s.string_view());
        sg.graph = _read_node_graph(bytes, cursor, graph_allocator, &overran,
                                    common::format("materials.lmk, node group %q", sg.name));
        subgraphs.push_back(std::move(sg));
    }

    uint32_t material_count = s.count(MIN_MATERIAL_ENTRY);
    std::pmr::vector<Lmk_Material> materials(allocator);
    materials.reserve(material_count);
    for (uint32_t i = 0; i < material_count; ++i) {
        s.u32();  // material id: the position in the list is the index
        Lmk_Material m{.name = _pstring(s.string_view(), allocator)};
        m.flags = s.u32();
        m.graph = _read_node_graph(bytes, cursor, graph_allocator, &overran,
                                   common::format("materials.lmk, material %q", std::string_view(m.name)));
        materials.push_back(std::move(m));
    }

    _adopt(&out->textures, std::move(textures));
    _adopt(&out->subgraphs, std::move(subgraphs));
    _adopt(&out->materials, std::move(materials));
}

}  // namespace

// ---------------------------------------------------------------------------
// Texture paths.

namespace {

// A relative path is taken from the package's folder when the image is there
// (or, for ".exr", the ".png" beside it that the image loader falls back to),
// else left as written for the working directory.
void _resolve_in_package(std::string_view directory, std::pmr::string* path) {
    if (path->empty() || (*path)[0] == '/' || directory.empty()) return;
    const std::string candidate = common::format("%s/%s", directory, std::string_view(*path));
    bool found = _exists(candidate);
    if (!found && candidate.size() > 4 && candidate.compare(candidate.size() - 4, 4, ".exr") == 0)
        found = _exists(candidate.substr(0, candidate.size() - 4) + ".png");
    if (found) {
        logging::debug(logging::Category::LMK, "Texture path %q resolved in the package folder: %s",
                       std::string_view(*path), candidate);
        path->assign(candidate);
    } else {
        logging::debug(logging::Category::LMK,
                       "Texture path %q is not in the package folder %s: resolved against the working directory",
                       std::string_view(*path), directory);
    }
}

}  // namespace

void resolve_package_texture_paths(std::string_view directory, Lmk_Scene* scene) {
    for (Lmk_Texture& t : scene->textures)
        if (t.kind != 0) _resolve_in_package(directory, &t.path);
    for (Lmk_Light& l : scene->lights) _resolve_in_package(directory, &l.texture_path);
}

// ---------------------------------------------------------------------------
// Package loading.

namespace {

// The manifest's fields (offsets into its first MANIFEST_SIZE bytes) and the
// slice flag bits that say which slice files the package holds.
constexpr size_t MANIFEST_VERSION_MAJOR = 8;      // u16
constexpr size_t MANIFEST_VERSION_MINOR = 10;     // u16
constexpr size_t MANIFEST_SLICE_FLAGS = 12;       // u32
constexpr size_t MANIFEST_WORLD_COLOR = 32;       // f32 x 3, linear RGB
constexpr size_t MANIFEST_WORLD_STRENGTH = 44;    // f32
constexpr size_t MANIFEST_PROTOTYPE_COUNT = 48;   // u32: geometry files mesh_<i>.geom
constexpr size_t MANIFEST_INSTANCE_COUNT = 52;    // u32, informational
constexpr size_t MANIFEST_LIGHT_COUNT = 56;       // u32, informational
constexpr size_t MANIFEST_CAMERA_COUNT = 64;      // u32, informational

struct Manifest {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t slice_flags = 0;
    Float3 world_color = {};
    float world_strength = 0;
    uint32_t prototypes = 0;
    uint32_t instances = 0;
    uint32_t lights = 0;
    uint32_t cameras = 0;
};

Manifest _decode_manifest(const uint8_t* m) {
    return Manifest{
        .major = common::load_le16(m + MANIFEST_VERSION_MAJOR),
        .minor = common::load_le16(m + MANIFEST_VERSION_MINOR),
        .slice_flags = common::load_le32(m + MANIFEST_SLICE_FLAGS),
        .world_color = _rd_f32x3(m + MANIFEST_WORLD_COLOR),
        .world_strength = common::load_le_f32(m + MANIFEST_WORLD_STRENGTH),
        .prototypes = common::load_le32(m + MANIFEST_PROTOTYPE_COUNT),
        .instances = common::load_le32(m + MANIFEST_INSTANCE_COUNT),
        .lights = common::load_le32(m + MANIFEST_LIGHT_COUNT),
        .cameras = common::load_le32(m + MANIFEST_CAMERA_COUNT),
    };
}

// One package load: where it reads from and what it fills.
struct Package_Load {
    std::string dir;
    std::pmr::memory_resource* allocator;
    std::pmr::memory_resource* graph_allocator;
    std::pmr::memory_resource* scratch;
    Lmk_Scene* out;
    // Declared slices not read whole, when the caller names them (null: the
    // load names them itself).
    uint32_t* unread;
    // Images a running scene holds, shared by the materials slice's equal ones.
    std::span<const common::Shared_Bytes> known;
};

// A declared slice that was not read whole: noted for the caller, or named
// here (`say`) when the caller does not take it.
template <class Say>
void _slice_unread(const Package_Load& load, uint32_t slice, Say say) {
    if (load.unread)
        *load.unread |= slice;
    else
        say();
}

// A manifest that cannot be used fails the load: `*said` receives the words
// for the log (the load's failed line, the one that names the package's
// refusal) and `*reason` those for the caller.
CustomImporterError _read_manifest(const Package_Load& load, Manifest* manifest, std::string* said,
                                   std::string* reason) {
    const std::string manifest_path = common::format("%s/scene.lmk", load.dir);
    std::pmr::vector<uint8_t> bytes(load.scratch);
    if (!_read_file(manifest_path, load.scratch, &bytes)) {
        std::string problem = common::file_problem(manifest_path);
        if (problem.empty()) problem = "it could not be read";
        *said = common::format("Failed to open manifest: %s (%s)", manifest_path, problem);
        *reason = common::format("its manifest scene.lmk cannot be read (%s)", problem);
        return CustomImporterError::FileFailedToOpen;
    }
    if (bytes.size() < MANIFEST_SIZE) {
        *said = common::format("Manifest header too small in %s (%d bytes of %d)", manifest_path, bytes.size(),
                               MANIFEST_SIZE);
        *reason = common::format("its manifest scene.lmk is too short (%d bytes of %d)", bytes.size(), MANIFEST_SIZE);
        return CustomImporterError::InvalidPackageManifest;
    }
    if (!_magic_is(bytes, MAGIC_MANIFEST)) {
        *said = common::format("Invalid manifest magic 0x%X in %s (it does not start with LMKPACK)",
                               common::load_le64(bytes.data()), manifest_path);
        *reason = "its scene.lmk is not a package manifest (it does not start with LMKPACK)";
        return CustomImporterError::InvalidPackageManifest;
    }
    *manifest = _decode_manifest(bytes.data());
    logging::info(logging::Category::LMK,
                  "Manifest: version=%d.%d, prototypes=%d, instances=%d, lights=%d, cameras=%d, slice_flags=0x%X",
                  manifest->major, manifest->minor, manifest->prototypes, manifest->instances, manifest->lights,
                  manifest->cameras, manifest->slice_flags);
    // Every version is read with the 1.x layout; one written otherwise may be
    // misread, and the user should hear so.
    if (manifest->major != 1)
        logging::warn(logging::Category::LMK, "Manifest version %d.%d of %s is not 1.x: read with the 1.x layout",
                      manifest->major, manifest->minor, manifest_path);
    return CustomImporterError::None;
}

// A slice file that is there but cannot be used is named, not skipped
// silently.
// `head`: the file's first bytes (its header where it has one), `size` its length.
void _warn_unused_slice(const Package_Load& load, const char* file, std::span<const uint8_t> head, uint64_t size) {
    if (head.size() >= SLICE_HEADER_SIZE)
        logging::warn(logging::Category::LMK,
                      "Skipped %s/%s: its header's %d records do not fit in its %d bytes (or it is no %s slice)",
                      load.dir, file, common::load_le32(head.data() + 16), size, file);
    else
        logging::warn(logging::Category::LMK, "Skipped %s/%s: %d bytes are too few for a slice", load.dir, file, size);
}
void _warn_unused_slice(const Package_Load& load, const char* file, std::span<const uint8_t> bytes) {
    _warn_unused_slice(load, file, bytes, bytes.size());
}

// Cameras, lights or instances: read when the file is there; its count is
// logged at `level` whether or not it parsed.
// A declared slice file that cannot be read is named with why (false).
bool _load_record_slice(const Package_Load& load, uint32_t slice, const char* file,
                        bool (*parse)(std::span<const uint8_t>, Lmk_Scene*, std::pmr::memory_resource*),
                        logging::Level level, const char* counted, size_t (*count)(const Lmk_Scene&)) {
    common::Temp_Scope slice_temp;
    std::pmr::vector<uint8_t> bytes(load.scratch);
    const std::string path = common::format("%s/%s", load.dir, file);
    if (!_read_file(path, load.scratch, &bytes)) {
        _slice_unread(load, slice, [&] {
            logging::warn(logging::Category::LMK, "The manifest declares %s, but it cannot be read (%s): no %s are loaded",
                          path, common::file_problem(path), counted);
        });
        return false;
    }
    if (!parse(bytes, load.out, load.allocator))
        _slice_unread(load, slice, [&] { _warn_unused_slice(load, file, bytes); });
    logging::log(level, logging::Category::LMK, "Loaded %d %s from %s", count(*load.out), counted, file);
    return true;
}

void _load_materials(const Package_Load& load) {
    common::Temp_Scope slice_temp;
    const std::string path = common::format("%s/materials.lmk", load.dir);
    const Materials_File file =
        read_materials_slice_file(path, load.out, load.allocator, load.graph_allocator, load.known);
    const bool read = file.opened;
    if (file.slice) {
        logging::info(logging::Category::LMK, "Materials slice: subgraphs=%d, materials=%d, textures=%d",
                      load.out->subgraphs.size(), load.out->materials.size(), load.out->textures.size());
        if (!file.whole)
            _slice_unread(load, SLICE_MATERIALS, [&] {
                logging::warn(logging::Category::LMK,
                              "%s/materials.lmk ends before its contents do (%d bytes): what it lists past its end "
                              "is lost",
                              load.dir, file.size);
            });
    } else if (read) {
        _slice_unread(load, SLICE_MATERIALS, [&] {
            _warn_unused_slice(load, "materials.lmk",
                               std::span<const uint8_t>(file.header, std::min<size_t>(file.size, sizeof file.header)),
                               file.size);
        });
    } else {
        // Declared but absent: every object falls back to the default
        // material, which the user should hear about as lights and cameras
        // are.
        _slice_unread(load, SLICE_MATERIALS, [&] {
            logging::warn(logging::Category::LMK,
                          "The manifest declares %s, but it cannot be read (%s): no materials or textures are "
                          "loaded and every object takes the default material",
                          path, common::file_problem(path));
        });
    }
}

// Reads geometry/mesh_<i>.geom into its slot, naming what the file lost.
void _load_geometry_file(const Package_Load& load, uint32_t i) {
    common::Temp_Scope file_temp;
    const std::string path = common::format("%s/geometry/mesh_%d.geom", load.dir, i);
    std::pmr::vector<uint8_t> bytes(load.scratch);
    if (!_read_file(path, load.scratch, &bytes)) {
        logging::warn(logging::Category::LMK, "Failed to read geometry prototype '%s': %s", path,
                      common::file_problem(path));
        return;
    }
    // A file that is too short or not a geometry file leaves its slot
    // empty, and the objects placing it go missing: say so.
    Geometry_Losses losses;
    if (!_parse_geometry_prototype(bytes, i, load.out, load.allocator, &losses)) {
        if (bytes.size() < GEOMETRY_HEADER_SIZE)
            logging::warn(logging::Category::LMK,
                          "Skipped geometry prototype '%s': its %d bytes are too few for a geometry header", path,
                          bytes.size());
        else
            logging::warn(logging::Category::LMK,
                          "Skipped geometry prototype '%s': it does not start as a geometry file", path);
        return;
    }
    // A file that kept no triangles fills its slot but gives its objects
    // nothing to draw: that is said with the file, and the prototype is not
    // counted as read.
    const std::string empty =
        losses.no_geometry()
            ? common::format("it keeps no %s, so the objects placing it have no geometry",
                             _missing_geometry_text(losses))
            : std::string();
    if (losses.any())
        logging::warn(logging::Category::LMK, "Geometry prototype '%s' is cut or damaged (%d bytes): %s%s%s", path,
                      bytes.size(), _geometry_losses_text(losses), empty.empty() ? "" : "; ", empty);
    else if (!empty.empty())
        logging::warn(logging::Category::LMK, "Geometry prototype '%s' holds no triangles: %s", path, empty);
}

void _load_geometry(const Package_Load& load, uint32_t prototype_count) {
    // The manifest's count is only trusted as far as prototype files exist:
    // a slot past the highest "mesh_<n>.geom" could never be filled.
    std::string unread;
    const uint32_t slots = std::min(prototype_count, _geometry_file_bound(load.dir + "/geometry", &unread));
    if (!unread.empty())
        logging::warn(logging::Category::LMK,
                      "Manifest lists %s, but %s/geometry cannot be read: %s; the objects placing them have no "
                      "geometry",
                      common::counted(prototype_count, "geometry prototype", "geometry prototypes"), load.dir, unread);
    else if (slots < prototype_count)
        logging::warn(logging::Category::LMK, "Manifest lists %s, but %s/geometry holds files for %d: %d kept",
                      common::counted(prototype_count, "geometry prototype", "geometry prototypes"), load.dir, slots,
                      slots);
    std::pmr::vector<Lmk_Geometry_Prototype> prototypes(load.allocator);
    prototypes.resize(slots);
    _adopt(&load.out->prototypes, std::move(prototypes));
    for (uint32_t i = 0; i < slots; ++i) _load_geometry_file(load, i);
    const uint32_t read = _prototypes_read(*load.out);
    const uint32_t filled = _prototypes_filled(*load.out);
    logging::info(logging::Category::LMK, "Loaded %d geometry prototypes", read);
    if (filled < slots)
        logging::warn(logging::Category::LMK,
                      "%d of %d geometry prototypes are missing (no file filled their slots): the objects "
                      "placing them have no geometry",
                      slots - filled, slots);
}

// The manifest's counts are informational; one the package does not bear out
// is worth a word, naming the slice file (the slices' own counts are what was
// loaded). Slices the caller takes over or that were named as unreadable
// (`unread`) are not counted here.
void _warn_manifest_counts(const Manifest& manifest, const Lmk_Scene& scene, uint32_t unread) {
    const struct {
        uint32_t flag, listed;
        size_t loaded;
        const char* what;
        const char* file;
    } counts[] = {{SLICE_CAMERAS, manifest.cameras, scene.cameras.size(), "cameras", "camera.lmk"},
                  {SLICE_LIGHTS, manifest.lights, scene.lights.size(), "lights", "lights.lmk"},
                  {SLICE_INSTANCES, manifest.instances, scene.instances.size(), "instances", "instances.lmk"}};
    for (const auto& c : counts)
        if ((manifest.slice_flags & c.flag) && !(unread & c.flag) && c.listed != c.loaded)
            logging::warn(logging::Category::LMK, "Manifest lists %d %s, %s holds %d", c.listed, c.what, c.file,
                          c.loaded);
}

// Ends a scope that an exception leaves: the scope's failure, said as
// running out of memory (the only exception a load lets through).
struct _End_Scope_When_Thrown {
    const logging::Log_Scope& scope;
    const int thrown = std::uncaught_exceptions();
    ~_End_Scope_When_Thrown() {
        if (std::uncaught_exceptions() > thrown) logging::end_scope(scope, false, "out of memory");
    }
};

}  // namespace

CustomImporterError load_lmk_package(std::string_view directory, std::pmr::memory_resource* allocator,
                                     std::pmr::memory_resource* graph_allocator, Lmk_Scene* out, std::string* why,
                                     uint32_t* unread_slices, std::span<const common::Shared_Bytes> known) {
    common::Temp_Scope temp;
    destroy_scene(out, allocator);
    if (unread_slices) *unread_slices = 0;
    const Package_Load load{std::string(directory), allocator, graph_allocator, temp.allocator(), out, unread_slices,
                            known};
    const std::string scope_label = directory.empty() ? std::string(".") : _file_part(directory);
    logging::Log_Scope scope =
        logging::begin_scope(logging::Category::LMK, common::format("Load LMK Package (%s)", scope_label));
    // Memory that runs out reading a slice refuses the whole load (the
    // caller takes that verdict): the scope ends on the way.
    const _End_Scope_When_Thrown end_when_thrown{scope};
    auto summary = [&]() {
        const uint32_t read = _prototypes_read(*out);
        std::string prototypes = read == out->prototypes.size()
                                     ? common::format("%d prototypes", read)
                                     : common::format("%d of %d prototypes read", read, out->prototypes.size());
        return common::format("%s, %d instances, %d materials, %d textures", prototypes, out->instances.size(),
                              out->materials.size(), out->textures.size());
    };

    // A package refused for its manifest is said in one line, the load's
    // own, with the manifest and why.
    Manifest manifest;
    std::string said, reason;
    const CustomImporterError error = _read_manifest(load, &manifest, &said, &reason);
    if (error != CustomImporterError::None) {
        logging::end_scope(scope, false, said);
        if (why) *why = std::move(reason);
        return error;
    }
    out->world_color = manifest.world_color;
    out->world_strength = manifest.world_strength;

    // The order is fixed: cameras, lights, materials, geometry, instances.
    const uint32_t flags = manifest.slice_flags;
    uint32_t unreadable = 0;
    if ((flags & SLICE_CAMERAS) &&
        !_load_record_slice(load, SLICE_CAMERAS, "camera.lmk", parse_cameras, logging::Level::Debug, "cameras",
                            [](const Lmk_Scene& s) { return s.cameras.size(); }))
        unreadable |= SLICE_CAMERAS;
    if ((flags & SLICE_LIGHTS) &&
        !_load_record_slice(load, SLICE_LIGHTS, "lights.lmk", parse_lights, logging::Level::Debug, "lights",
                            [](const Lmk_Scene& s) { return s.lights.size(); }))
        unreadable |= SLICE_LIGHTS;
    if (flags & SLICE_MATERIALS) _load_materials(load);
    if ((flags & SLICE_GEOMETRY) && manifest.prototypes > 0) _load_geometry(load, manifest.prototypes);
    if ((flags & SLICE_INSTANCES) &&
        !_load_record_slice(load, SLICE_INSTANCES, "instances.lmk", parse_instances, logging::Level::Info,
                            "instances", [](const Lmk_Scene& s) { return s.instances.size(); }))
        unreadable |= SLICE_INSTANCES;
    resolve_package_texture_paths(load.dir, out);
    _warn_manifest_counts(manifest, *out, unreadable | (unread_slices ? *unread_slices : 0));
    logging::end_scope(scope, true, summary());
    return CustomImporterError::None;
}

const char* custom_importer_error_words(CustomImporterError error) {
    switch (error) {
        case CustomImporterError::None: return "no error";
        case CustomImporterError::FileFailedToOpen: return "a file of it could not be opened";
        case CustomImporterError::InvalidPackageManifest: return "its manifest is not a scene package manifest";
        case CustomImporterError::CorruptedSliceHeader: return "a file of it has a damaged header";
        case CustomImporterError::MissingSlice: return "a file its manifest names is missing";
    }
    return "an unknown error";
}

CustomImporterError parse_custom_file(std::string_view path, std::pmr::memory_resource* allocator,
                                      std::pmr::memory_resource* graph_allocator, Lmk_Scene* out, std::string* why,
                                      uint32_t* unread_slices, std::span<const common::Shared_Bytes> known) {
    const std::string p(path);
    std::string dir_part;
    std::string file_part;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        file_part = p;
    } else {
        dir_part = slash == 0 ? std::string("/") : p.substr(0, slash);
        file_part = p.substr(slash + 1);
    }
    if (!p.empty() && _is_directory(p))
        return load_lmk_package(p, allocator, graph_allocator, out, why, unread_slices, known);
    if (file_part == "scene.lmk") {
        // A bare "scene.lmk" names the manifest of the working directory.
        return load_lmk_package(dir_part.empty() ? std::string(".") : dir_part, allocator, graph_allocator, out,
                                why, unread_slices, known);
    }
    const std::string dir = dir_part.empty() ? std::string(".") : dir_part;
    if (_is_directory(dir) && _exists(common::format("%s/scene.lmk", dir))) {
        return load_lmk_package(dir, allocator, graph_allocator, out, why, unread_slices, known);
    }
    const std::string problem = common::file_problem(p);
    const std::string reason =
        problem.empty() ? std::string("it is not in a scene package (no scene.lmk beside it)") : problem;
    logging::error(logging::Category::LMK, "Error: '%s' is not a valid LMK package directory (%s)", p, reason);
    destroy_scene(out, allocator);
    if (why) *why = reason;
    return CustomImporterError::InvalidPackageManifest;
}

bool read_package_file(const std::string& path, std::pmr::memory_resource* allocator, std::pmr::vector<uint8_t>* out) {
    return _read_file(path, allocator, out);
}

// ---------------------------------------------------------------------------
// Lifetime.

void strip_geometry_buffers(Lmk_Scene* scene, std::pmr::memory_resource*) {
    for (Lmk_Geometry_Prototype& p : scene->prototypes) {
        _adopt(&p.positions, std::pmr::vector<Float3>());
        _adopt(&p.normals, std::pmr::vector<Float3>());
        _adopt(&p.tangents, std::pmr::vector<Float4>());
        for (auto& v : p.uv_sets) _adopt(&v, std::pmr::vector<Float2>());
        for (auto& v : p.color_sets) _adopt(&v, std::pmr::vector<Float4>());
        _adopt(&p.indices, std::pmr::vector<uint32_t>());
        _adopt(&p.submeshes, std::pmr::vector<Lmk_Submesh>());
    }
}

void destroy_scene(Lmk_Scene* scene, std::pmr::memory_resource* allocator) {
    strip_geometry_buffers(scene, allocator);
    for (nodes::Subgraph& sg : scene->subgraphs) nodes::graph_destroy(&sg.graph);
    for (Lmk_Material& m : scene->materials) nodes::graph_destroy(&m.graph);
    std::destroy_at(scene);
    std::construct_at(scene);
}

}  // namespace lmk
