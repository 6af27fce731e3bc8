// Image loading by content: sniffing, the two decoding families, the header
// probe, file reading and the OpenEXR-to-PNG path fallback.

#include "image/image_load.h"
#include "image/image_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <stb/stb_image.h>

#include "common/bytes.h"
#include "common/memory.h"
#include "image/exr_internal.h"
#include "image/png_reader_internal.h"

namespace image {

static constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
static constexpr uint8_t EXR_MAGIC[4] = {0x76, 0x2F, 0x31, 0x01};

static bool _is_png(std::span<const uint8_t> b) {
    return b.size() >= 8 && std::memcmp(b.data(), PNG_SIGNATURE, 8) == 0;
}
static bool _is_exr(std::span<const uint8_t> b) {
    return b.size() >= 8 && std::memcmp(b.data(), EXR_MAGIC, 4) == 0;
}

bool _png_stb_fallback_allowed(std::span<const uint8_t> bytes) {
    if (!_is_png(bytes)) return false;
    // A file whose header our reader takes was refused for its image data:
    // damaged or cut, a zlib stream the format does not allow, or memory that
    // could not be had. That verdict stands, as on the float road: stb_image
    // checks neither the Adler-32 nor where the stream ends, and would give
    // the pixels of a damaged stream without a word.
    Image_Header header;
    if (_parse_png_header_and_metadata(bytes.data(), (int64_t)bytes.size(), &header)) return false;
    const uint32_t CGBI = 0x43674249u, IEND = 0x49454E44u;
    uint64_t pos = 8;
    while (pos + 8 <= bytes.size()) {
        const uint32_t len = common::load_be32(bytes.data() + pos);
        const uint32_t type = common::load_be32(bytes.data() + pos + 4);
        if (type == CGBI) return false;
        if (type == IEND) return true;  // stb_image stops at the IEND header
        if (pos + 12 + (uint64_t)len > bytes.size()) return false;
        pos += 12 + (uint64_t)len;
    }
    return false;  // no IEND: stb_image fails on the missing chunk
}

// ---------------------------------------------------------------------------
// JPEG Huffman tables
//
// stb_image (the packaged version) writes past a fixed 257-entry table when a
// Huffman table declares more than 256 codes. Before a JPEG reaches it, we
// walk its markers the way stb_image does and look at every table it would
// build.

namespace {
struct Jpeg_Walk {
    std::span<const uint8_t> b;
    uint64_t pos = 0;
    bool eof() const { return pos >= b.size(); }
    uint32_t get8() { return pos < b.size() ? b[pos++] : 0; }
    uint32_t get16() {
        const uint32_t hi = get8();
        return hi << 8 | get8();
    }
    void skip(int64_t n) { pos = n < 0 || (uint64_t)n > b.size() - std::min<uint64_t>(pos, b.size()) ? b.size() : pos + (uint64_t)n; }
    // A marker: 0xFF, fill bytes, the code; 0xFF (none) when the next byte is not 0xFF.
    uint32_t marker() {
        uint32_t x = get8();
        if (x != 0xFF) return 0xFF;
        while (x == 0xFF && !eof()) x = get8();
        return x == 0xFF ? 0 : x;
    }
};
enum class Marker_Result { Ok, Fails, Unsafe };

Marker_Result _jpeg_marker(Jpeg_Walk* w, uint32_t m) {
    if (m == 0xDD) return w->get16() == 4 ? (w->skip(2), Marker_Result::Ok) : Marker_Result::Fails;
    if (m == 0xDB) {
        int64_t L = (int64_t)w->get16() - 2;
        while (L > 0) {
            const uint32_t q = w->get8(), p = q >> 4, t = q & 15;
            if (p > 1 || t > 3) return Marker_Result::Fails;
            w->skip(p ? 128 : 64);
            L -= p ? 129 : 65;
        }
        return L == 0 ? Marker_Result::Ok : Marker_Result::Fails;
    }
    if (m == 0xC4) {
        int64_t L = (int64_t)w->get16() - 2;
        while (L > 0) {
            const uint32_t q = w->get8();
            if ((q >> 4) > 1 || (q & 15) > 3) return Marker_Result::Fails;
            int64_t n = 0;
            for (int i = 0; i < 16; i++) n += w->get8();
            if (n > 256) return Marker_Result::Unsafe;
            w->skip(n);
            L -= 17 + n;
        }
        return L == 0 ? Marker_Result::Ok : Marker_Result::Fails;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        const int64_t L = w->get16();
        if (L < 2) return Marker_Result::Fails;
        w->skip(L - 2);
        return Marker_Result::Ok;
    }
    return Marker_Result::Fails;
}

bool _is_sof(uint32_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }
}  // namespace

Jpeg_Check _check_jpeg_for_stb(std::span<const uint8_t> bytes, bool header_only) {
    Jpeg_Walk w{bytes};
    if (w.marker() != 0xD8) return Jpeg_Check::Safe;  // not a JPEG to stb_image
    uint32_t m = w.marker();
    while (!_is_sof(m)) {
        if (w.eof()) return Jpeg_Check::Incomplete;
        const Marker_Result r = _jpeg_marker(&w, m);
        if (r == Marker_Result::Unsafe) return Jpeg_Check::Unsafe;
        if (r == Marker_Result::Fails) return w.eof() ? Jpeg_Check::Incomplete : Jpeg_Check::Safe;
        m = w.marker();
        while (m == 0xFF) {
            if (w.eof()) return Jpeg_Check::Incomplete;
            m = w.marker();
        }
    }
    const int64_t frame = w.get16();
    w.skip(frame - 2);
    if (w.eof()) return Jpeg_Check::Incomplete;
    if (header_only) return Jpeg_Check::Safe;
    m = w.marker();
    while (m != 0xD9) {
        if (m == 0xDA) {
            w.skip((int64_t)w.get16() - 2);
            // Entropy-coded data up to the next marker that is not a restart.
            m = 0xFF;
            while (!w.eof()) {
                if (w.get8() != 0xFF) continue;
                uint32_t c = w.get8();
                while (c == 0xFF && !w.eof()) c = w.get8();
                if (c != 0 && c != 0xFF && !(c >= 0xD0 && c <= 0xD7)) {
                    m = c;
                    break;
                }
            }
            if (m == 0xFF) return Jpeg_Check::Safe;  // the data ends inside the scan
            continue;
        }
        if (m == 0xDC) {
            w.skip(4);
        } else {
            const Marker_Result r = _jpeg_marker(&w, m);
            if (r == Marker_Result::Unsafe) return Jpeg_Check::Unsafe;
            if (r == Marker_Result::Fails) return Jpeg_Check::Safe;
        }
        if (w.eof()) return Jpeg_Check::Safe;
        m = w.marker();
    }
    return Jpeg_Check::Safe;
}

// ---------------------------------------------------------------------------
// stb_image

// stb_image takes an int length.
static bool _stb_length_ok(std::span<const uint8_t> b) { return !b.empty() && b.size() <= (size_t)INT_MAX; }

// The packaged stb_image converts a 16-bit PNM to four channels as if its
// samples were bytes and then reads twice the buffer it made: such files are
// not handed to it for decoding (their header still probes).
static bool _is_16_bit_pnm(std::span<const uint8_t> b) {
    return b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6') &&
           stbi_is_16_bit_from_memory(b.data(), (int)b.size());
}

// Decodes through stb_image into the record: into the caller's buffer when it
// has one (when the result fits), else adopting stb_image's buffer.
static bool _stb_decode_into(std::span<const uint8_t> bytes, Image* out, bool want_hdr) {
    const bool into_caller = out->caller_buffer && out->pixels;
    uint8_t* caller_pixels = out->pixels;
    const int64_t caller_capacity = out->caller_capacity;
    int w = 0, h = 0, n = 0;
    void* pixels = nullptr;
    if (_stb_length_ok(bytes) && _check_jpeg_for_stb(bytes, false) != Jpeg_Check::Unsafe &&
        !_is_16_bit_pnm(bytes)) {
        if (want_hdr)
            pixels = stbi_loadf_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
        else
            pixels = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    }
    *out = {};
    if (!pixels) {
        const char* why = stbi_failure_reason();
        if (why && std::strcmp(why, "outofmem") == 0) common::note_allocation_failure();
        return false;
    }
    if (w <= 0 || h <= 0) {
        stbi_image_free(pixels);
        return false;
    }
    const int64_t bytes_per_pixel = want_hdr ? 16 : 4;
    if (into_caller) {
        const int64_t size = (int64_t)w * h * bytes_per_pixel;  // stb_image keeps w * h * 16 within int range
        if (size > caller_capacity) {
            stbi_image_free(pixels);
            return false;
        }
        std::memcpy(caller_pixels, pixels, (size_t)size);
        stbi_image_free(pixels);
        out->pixels = caller_pixels;
        out->caller_buffer = true;
        out->caller_capacity = caller_capacity;
    } else {
        out->pixels = (uint8_t*)pixels;
        out->stb_owned = true;
    }
    out->width = w;
    out->height = h;
    out->channels = 4;
    out->source_channels = n;
    out->pixel_type = want_hdr ? Image_Pixel_Type::F32 : Image_Pixel_Type::U8;
    return true;
}

// ---------------------------------------------------------------------------
// Memory entries

bool load_image_from_memory_into(std::span<const uint8_t> bytes, Image* out, std::pmr::memory_resource* allocator) {
    if (!out) return false;
    if (bytes.empty()) {
        *out = {};
        return false;
    }
    if (_is_png(bytes)) {
        if (_decode_png_from_memory_into(bytes.data(), (int64_t)bytes.size(), out, false, allocator)) return true;
        if (!_png_stb_fallback_allowed(bytes)) {
            *out = {};
            return false;
        }
    } else if (_is_exr(bytes)) {
        return _decode_exr_from_memory_into(bytes.data(), (int64_t)bytes.size(), out, false, allocator);
    }
    return _stb_decode_into(bytes, out, false);
}

bool load_image_hdr_from_memory_into(std::span<const uint8_t> bytes, Image* out,
                                     std::pmr::memory_resource* allocator) {
    if (!out) return false;
    if (bytes.empty()) {
        *out = {};
        return false;
    }
    if (_is_exr(bytes)) return _decode_exr_from_memory_into(bytes.data(), (int64_t)bytes.size(), out, true, allocator);
    if (_is_png(bytes)) return _decode_png_from_memory_into(bytes.data(), (int64_t)bytes.size(), out, true, allocator);
    return _stb_decode_into(bytes, out, true);
}

// ---------------------------------------------------------------------------
// Path entries

using Memory_Entry = bool (*)(std::span<const uint8_t>, Image*, std::pmr::memory_resource*);

static bool _load_from_file(std::string_view path, Image* out, std::pmr::memory_resource* allocator,
                            Memory_Entry decode) {
    if (!out) return false;
    if (path.empty()) {
        *out = {};
        return false;
    }
    // Pixels decoded into the temporary arena itself must outlive the call, so
    // no region is opened then (the file bytes stay until the arena is reset).
    std::optional<common::Temp_Scope> scope;
    if (allocator != common::temp_allocator()) scope.emplace();
    Resolved_Path resolved = _resolve_image_file_path(path, true);
    if (!resolved.ok) {
        *out = {};
        return false;
    }
    File_Read_Result file = _read_file_non_zeroed(resolved.path, common::temp_allocator());
    if (!file.ok || file.bytes.empty()) {
        *out = {};
        return false;
    }
    return decode(file.bytes, out, allocator);
}

bool load_image_from_file_into(std::string_view path, Image* out, std::pmr::memory_resource* allocator) {
    return _load_from_file(path, out, allocator, load_image_from_memory_into);
}

bool load_image_hdr_from_file_into(std::string_view path, Image* out, std::pmr::memory_resource* allocator) {
    return _load_from_file(path, out, allocator, load_image_hdr_from_memory_into);
}

// ---------------------------------------------------------------------------
// Header probe

bool load_image_header_from_memory(std::span<const uint8_t> bytes, Image_Header* out) {
    if (!out) return false;
    *out = {};
    if (bytes.size() < 8) return false;
    if (_is_exr(bytes)) return _parse_exr_header_and_metadata(bytes.data(), (int64_t)bytes.size(), out);
    if (_is_png(bytes)) return _parse_png_header_and_metadata(bytes.data(), (int64_t)bytes.size(), out);

    if (!_stb_length_ok(bytes) || _check_jpeg_for_stb(bytes, true) == Jpeg_Check::Unsafe) return false;
    const int len = (int)bytes.size();
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n)) return false;
    Image_Header hd = {};
    hd.is_16_bit = stbi_is_16_bit_from_memory(bytes.data(), len) != 0;
    hd.is_hdr = stbi_is_hdr_from_memory(bytes.data(), len) != 0;
    const uint8_t* b = bytes.data();
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        hd.format = Image_Format_Kind::JPEG;
    else if (bytes.size() >= 10 && std::memcmp(b, "#?RADIANCE", 10) == 0)
        hd.format = Image_Format_Kind::Radiance_HDR;
    else if (b[0] == 'B' && b[1] == 'M')
        hd.format = Image_Format_Kind::BMP;
    hd.width = w;
    hd.height = h;
    hd.channels = n;
    hd.bit_depth = hd.is_hdr ? 32 : (hd.is_16_bit ? 16 : 8);
    hd.valid = w > 0 && h > 0;
    *out = hd;
    return hd.valid;
}

// ---------------------------------------------------------------------------
// Freeing

void image_free(Image* img) {
    if (!img || !img->pixels) return;
    switch (image_pixel_owner(img)) {
    case Image_Pixel_Owner::Caller:
    case Image_Pixel_Owner::None: break;
    case Image_Pixel_Owner::Stb: stbi_image_free(img->pixels); break;
    case Image_Pixel_Owner::Allocator: {
        Image_Size_Result size = image_pixel_bytes(img);
        const size_t bytes = size.ok && size.bytes > 0 ? (size_t)size.bytes : 0;
        image_owning_allocator(img)->deallocate(img->pixels, bytes, 16);
        break;
    }
    }
    img->pixels = nullptr;
}

// ---------------------------------------------------------------------------
// Files

File_Read_Result read_file_non_zeroed(std::string_view path, std::pmr::memory_resource* allocator) {
    return _read_file_non_zeroed(path, allocator);
}

File_Read_Result _read_file_non_zeroed(std::string_view path, std::pmr::memory_resource* allocator) {
    File_Read_Result r;
    const int fd = common::open_regular_file(path, &r.check);
    if (fd < 0) return r;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size > (uint64_t)PTRDIFF_MAX) {
        r.check = {common::File_Problem::Empty, 0};
        ::close(fd);
        return r;
    }
    const int64_t size = (int64_t)st.st_size;
    if (!allocator) allocator = std::pmr::get_default_resource();
    uint8_t* buffer = nullptr;
    try {
        buffer = static_cast<uint8_t*>(allocator->allocate((size_t)size, 16));
    } catch (...) {
        common::note_allocation_failure();
        buffer = nullptr;
    }
    if (!buffer) {
        ::close(fd);
        return r;
    }
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, (size_t)(size - done));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            r.check = {common::File_Problem::Other, errno};
            allocator->deallocate(buffer, (size_t)size, 16);
            ::close(fd);
            return r;
        }
        done += n;
    }
    ::close(fd);
    r.bytes = std::span<uint8_t>(buffer, (size_t)done);
    r.allocated = size;
    r.ok = done > 0;
    if (!r.ok) r.check = {common::File_Problem::Empty, 0};
    return r;
}

static bool _exists(std::string_view path) {
    const std::string p(path);
    return ::access(p.c_str(), F_OK) == 0;
}

// A zero-terminated copy in the temporary arena.
static std::string_view _temp_string(const std::string& s) {
    char* p = static_cast<char*>(common::temp_allocator()->allocate(s.size() + 1, 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return std::string_view(p, s.size());
}

// Splits at the last '/': a '/' at position 0 gives the directory "/", none
// gives an empty directory.
static void _split_dir(std::string_view path, std::string_view* dir, std::string_view* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        *dir = {};
        *name = path;
    } else {
        *dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

Resolved_Path resolve_image_file_path(std::string_view path, bool allow_fallback) {
    return _resolve_image_file_path(path, allow_fallback);
}

Resolved_Path _resolve_image_file_path(std::string_view path, bool allow_fallback) {
    if (_exists(path)) return Resolved_Path{path, true};
    if (!allow_fallback || path.size() < 4 || path.substr(path.size() - 4) != ".exr") return {};

    std::string candidate(path.substr(0, path.size() - 4));
    candidate += ".png";
    if (_exists(candidate)) return Resolved_Path{_temp_string(candidate), true};

    std::string_view dir, name;
    _split_dir(path, &dir, &name);
    std::string_view parent = ".";
    if (!dir.empty()) {
        std::string_view parent_dir, unused;
        _split_dir(dir, &parent_dir, &unused);
        if (!parent_dir.empty()) parent = parent_dir;
    }
    candidate.assign(parent);
    candidate += '/';
    candidate += name.substr(0, name.size() - 4);
    candidate += ".png";
    if (_exists(candidate)) return Resolved_Path{_temp_string(candidate), true};
    return {};
}

}  // namespace image
