// PNG writer: scanline filtering (Sub or Up per row), chunk framing and the
// crash-safe file replacement shared with the OpenEXR writer.

#include "image/png_writer.h"
#include "image/image_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "common/memory.h"
#include "image/crc32_internal.h"

namespace image {

static constexpr uint32_t _chunk_type(const char (&s)[5]) {
    return (uint32_t)(uint8_t)s[0] | ((uint32_t)(uint8_t)s[1] << 8) | ((uint32_t)(uint8_t)s[2] << 16) |
           ((uint32_t)(uint8_t)s[3] << 24);
}

static inline void _store_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t _crc_of_type(uint32_t chunk_type) {
    if (_crc32_slicing8_ready.load(std::memory_order_acquire) == 0) _init_crc32_slicing8_tables();
    uint32_t c = 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) c = _crc32_slicing8_tables[0][(c ^ (chunk_type >> (8 * k))) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool _png_write_chunk(Byte_Buffer* out, uint32_t chunk_type, const void* data, size_t length) {
    if (length > 0x7FFFFFFFu) return false;
    if (!byte_buffer_reserve_extra(out, length + 12)) return false;
    uint8_t* p = out->data + out->size;
    _store_be32(p, (uint32_t)length);
    std::memcpy(p + 4, &chunk_type, 4);
    if (length) std::memcpy(p + 8, data, length);
    uint32_t crc = _fast_crc32_simd(data, length, _crc_of_type(chunk_type));
    _store_be32(p + 8 + length, crc);
    out->size += length + 12;
    return true;
}

// ---------------------------------------------------------------------------
// Scanline filtering. Only Sub and Up are used: they are cheap to produce and,
// on rendered images, close to the best of the five filters.

static inline uint32_t _magnitude(uint8_t filtered) {
    int v = (int8_t)filtered;
    return (uint32_t)(v < 0 ? -v : v);
}

static void _filter_sub(const uint8_t* row, size_t row_bytes, uint8_t* dst) {
    dst[0] = 1;
    std::memcpy(dst + 1, row, 4);
    for (size_t j = 4; j < row_bytes; ++j) dst[1 + j] = (uint8_t)(row[j] - row[j - 4]);
}

static void _filter_up(const uint8_t* row, const uint8_t* prev, size_t row_bytes, uint8_t* dst) {
    dst[0] = 2;
    for (size_t j = 0; j < row_bytes; ++j) dst[1 + j] = (uint8_t)(row[j] - prev[j]);
}

static inline void _cost_window(const uint8_t* row, const uint8_t* prev, size_t start, size_t count, uint32_t* sub,
                                uint32_t* up) {
    uint32_t s = 0, u = 0;
    for (size_t j = start; j < start + count; ++j) {
        s += _magnitude((uint8_t)(row[j] - row[j - 4]));
        u += _magnitude((uint8_t)(row[j] - prev[j]));
    }
    *sub += s;
    *up += u;
}

// Writes (row bytes + 1) x height bytes: per row the filter type, then the
// filtered bytes. Row 0 is Sub; later rows of a one-pixel-wide image are Up;
// other rows take Sub when its estimated cost (sum of |filtered byte| as signed
// 8-bit over sampled 16-byte windows) is strictly below Up's.
static void _png_filter_scanlines(const uint8_t* rgba, size_t width, size_t height, uint8_t* out) {
    const size_t R = width * 4;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba + y * R;
        uint8_t* dst = out + y * (R + 1);
        if (y == 0) {
            _filter_sub(row, R, dst);
            continue;
        }
        const uint8_t* prev = row - R;
        if (width == 1) {
            _filter_up(row, prev, R, dst);
            continue;
        }
        uint32_t sub = 0, up = 0;
        if (width <= 4) {
            _cost_window(row, prev, 4, R - 4, &sub, &up);
        } else {
            const size_t S = std::max<size_t>(16, (R - 4) / 16);
            for (size_t k = 0;; ++k) {
                const size_t start = 4 + k * S;
                _cost_window(row, prev, start, 16, &sub, &up);
                if (k >= 15 || start + S > R - 16) break;
            }
        }
        if (sub < up) _filter_sub(row, R, dst);
        else _filter_up(row, prev, R, dst);
    }
}

// ---------------------------------------------------------------------------

static bool _png_arguments_ok(int64_t width, int64_t height, std::span<const uint8_t> rgba8) {
    if (width <= 0 || height <= 0 || rgba8.empty()) return false;
    // IHDR holds each dimension as a 31-bit value.
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
    const uint64_t row = (uint64_t)width * 4;
    if ((uint64_t)height > SIZE_MAX / (row + 1)) return false;
    return (uint64_t)rgba8.size() >= row * (uint64_t)height;
}

bool encode_png_to_memory(int64_t width, int64_t height, std::span<const uint8_t> rgba8, Byte_Buffer* out) {
    if (!_png_arguments_ok(width, height, rgba8)) return false;
    const size_t R = (size_t)width * 4;
    const size_t filtered_size = (R + 1) * (size_t)height;
    const size_t start = out->size;

    // Everything the file can need is reserved up front, so `out` never grows
    // while the scratch scope below is open (it may itself live in the
    // temporary allocator).
    const size_t zlib_bound = 2 + filtered_size + filtered_size / 4 + 256 + 4;
    if (zlib_bound > SIZE_MAX - 128) return false;
    if (!byte_buffer_reserve_extra(out, 8 + 25 + 12 + zlib_bound + 12)) return false;

    // A scope releases the filtered rows; when `out` itself lives in the
    // temporary allocator the caller's frame releases them instead.
    std::pmr::memory_resource* temp = common::temp_allocator();
    std::optional<common::Temp_Scope> scope;
    if (out->allocator != temp) scope.emplace();

    uint8_t* filtered = nullptr;
    try {
        filtered = static_cast<uint8_t*>(temp->allocate(filtered_size, 64));
    } catch (const std::bad_alloc&) {
        filtered = nullptr;
    }
    bool ok = filtered != nullptr;
    if (ok) {
        _png_filter_scanlines(rgba8.data(), (size_t)width, (size_t)height, filtered);

        static constexpr uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        uint8_t ihdr[13];
        _store_be32(ihdr, (uint32_t)width);
        _store_be32(ihdr + 4, (uint32_t)height);
        ihdr[8] = 8;   // bit depth
        ihdr[9] = 6;   // colour type RGBA
        ihdr[10] = 0;  // deflate
        ihdr[11] = 0;  // adaptive filtering
        ihdr[12] = 0;  // not interlaced
        ok = byte_buffer_append(out, SIGNATURE, sizeof SIGNATURE) &&
             _png_write_chunk(out, _chunk_type("IHDR"), ihdr, sizeof ihdr);
    }
    if (ok) {
        // One IDAT: the length is patched in once the stream is written.
        const size_t idat = out->size;
        static constexpr uint8_t IDAT_HEADER[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
        ok = byte_buffer_append(out, IDAT_HEADER, 8) && _png_zlib_compress_into({filtered, filtered_size}, out, 0);
        const size_t data_len = ok ? out->size - idat - 8 : 0;
        ok = ok && data_len <= 0x7FFFFFFFu;  // a chunk holds at most 2^31 - 1 bytes
        if (ok) {
            _store_be32(out->data + idat, (uint32_t)data_len);
            uint8_t crc_be[4];
            _store_be32(crc_be, _fast_crc32_simd(out->data + idat + 4, data_len + 4, 0));
            ok = byte_buffer_append(out, crc_be, 4) && _png_write_chunk(out, _chunk_type("IEND"), nullptr, 0);
        }
    }
    if (!ok) out->size = start;
    return ok;
}

bool write_png_rgba(std::string_view path, int64_t width, int64_t height, std::span<const uint8_t> rgba8,
                    int* write_errno) {
    if (write_errno) *write_errno = 0;
    if (path.empty() || !_png_arguments_ok(width, height, rgba8)) return false;
    common::Temp_Scope scope;
    Byte_Buffer bytes;
    bytes.allocator = scope.allocator();
    if (!encode_png_to_memory(width, height, rgba8, &bytes)) return false;
    return _write_file_replacing(path, bytes.data, bytes.size, write_errno);
}

// ---------------------------------------------------------------------------
// File replacement.

static bool _write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        size_t chunk = size < ((size_t)1 << 30) ? size : ((size_t)1 << 30);
        ssize_t n = ::write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;  // a write that takes nothing: no room left
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// `_write_file_replacing`, its names made in memory that may run out (every
// allocation comes before the temporary file is made).
static bool _write_file_replacing_named(std::string_view path, const uint8_t* data, size_t size, int& err) {
    std::string target(path);

    // Follow a symbolic link so that the file it names is replaced, not the link.
    struct stat st;
    bool existing = false;
    mode_t existing_mode = 0;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
            return false;
        }
        existing = true;
        existing_mode = st.st_mode & 07777;
    }

    // The temporary lives next to the target so that the final rename stays
    // within one file system and is atomic.
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    static std::atomic<uint32_t> counter{0};
    std::string temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp_path = dir + ".lmk-save-" + std::to_string((long)::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            err = errno;
            return false;
        }
    }
    if (fd < 0) {
        err = EEXIST;
        return false;
    }

    // The first step that fails says why.
    bool ok = _write_all(fd, data, size);
    if (ok && existing) ok = ::fchmod(fd, existing_mode) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    if (!ok) err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp_path.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) ::unlink(temp_path.c_str());
    return ok;
}

bool _write_file_replacing(std::string_view path, const uint8_t* data, size_t size, int* write_errno) {
    int scratch = 0;
    int& err = write_errno ? *write_errno : scratch;
    err = 0;
    if (path.empty()) {
        err = ENOENT;
        return false;
    }
    try {
        return _write_file_replacing_named(path, data, size, err);
    } catch (const std::bad_alloc&) {
        // No room for the file's names: refused as the encoding is, for want
        // of memory.
        common::note_allocation_failure();
        err = 0;
        return false;
    }
}

}  // namespace image
