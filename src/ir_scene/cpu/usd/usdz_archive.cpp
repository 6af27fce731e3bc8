// Mapped files and zip package indexing.

#include "ir_scene/cpu/usd/usdz_archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/assert.h"
#include "common/bytes.h"
#include "common/file_problem.h"
#include "common/memory.h"
#include "logging/logger.h"

namespace usd {

// Gives read-only access to the bytes of a file and to the members of a zip package held in such
// bytes. A file is mapped or, as a fallback, read into an allocated buffer, and `is_mapped` later
// selects the matching way to free it. Opening a package walks its local headers from offset 0 and
// builds the entry list that the lookups search. Entries are views into the package bytes, so an
// entry, even a copied one, must not be used after those bytes are released. Closing undoes an
// open and leaves a zeroed record.
static constexpr uint32_t _ZIP_LOCAL_HEADER_SIGNATURE = 0x04034B50u;
static constexpr size_t _ZIP_LOCAL_HEADER_SIZE = 30;

// Reads the rest of the open regular file `fd` into a buffer from `allocator`.
static bool _read_whole_file(int fd, std::pmr::memory_resource* allocator, Mapped_File* out) {
    // The bytes are gathered here first because the final buffer is allocated once, at its exact
    // size; that size is needed again to free it.
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    out->allocator = allocator;
    // An empty result keeps `map_address` null, so a later release has nothing to free.
    if (bytes.empty()) return true;
    // The size and the alignment of 16 must match the deallocate call in `mapped_file_release`.
    void* buffer = allocator->allocate(bytes.size(), 16);
    std::memcpy(buffer, bytes.data(), bytes.size());
    out->data = Byte_Slice(static_cast<const uint8_t*>(buffer), bytes.size());
    out->map_address = buffer;
    out->map_length = bytes.size();
    out->is_mapped = false;
    return true;
}

bool mapped_file_open(std::string_view path, std::pmr::memory_resource* allocator, Mapped_File* out) {
    LMK_ASSERT(!path.empty(), "File path must not be empty");
    LMK_ASSERT(out != nullptr, "Mapped_File pointer is nil");
    *out = Mapped_File{};
    std::string cpath(path);  // NUL-terminated copy for the system calls

    // Layer paths come from other layers' asset paths, so they may name
    // anything. Only regular files are layers: a FIFO would block the open (or
    // the read) until some writer appears, and a device such as /dev/zero would
    // be read without end. Such files are refused without waiting.
    int fd = common::open_regular_file(cpath, nullptr);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    // mmap rejects a length of zero, so an empty file is answered here as a success with no data.
    if (st.st_size == 0) {
        ::close(fd);
        out->allocator = allocator;
        return true;
    }
    size_t length = size_t(st.st_size);
    // The mapping stays valid after the descriptor is closed, which is why the success path closes
    // `fd` at once.
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address != MAP_FAILED) {
        ::close(fd);
        out->data = Byte_Slice(static_cast<const uint8_t*>(address), length);
        out->map_address = address;
        out->map_length = length;
        out->is_mapped = true;
        out->allocator = allocator;
        return true;
    }
    // No address space for it: reading it whole would need as much again.
    if (errno == ENOMEM) {
        ::close(fd);
        common::note_allocation_failure();
        return false;
    }
    // Mapping failed: read the file instead.
    bool ok = false;
    // Growing the vector or allocating the buffer may throw; catching it here lets the descriptor
    // still be closed and turns the failure into a false result.
    try {
        ok = _read_whole_file(fd, allocator, out);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
    }
    ::close(fd);
    // After a failure the record is zeroed again, because the read may already have set
    // `allocator` before it threw.
    if (ok) return true;
    *out = Mapped_File{};
    return false;
}

// Zeroing the record makes a second release of the same record do nothing. A copy of the record
// still holds the old address, so only one of the copies may be released.
void mapped_file_release(Mapped_File* file) {
    if (!file) return;
    if (file->is_mapped) {
        if (file->map_address && file->map_length) ::munmap(file->map_address, file->map_length);
    } else if (file->allocator && file->map_address) {
        file->allocator->deallocate(file->map_address, file->map_length, 16);
    }
    *file = Mapped_File{};
}

static void _usdz_zero(Usdz_Archive* archive) { *archive = Usdz_Archive{}; }

// Records why the package is refused (the first reason met is kept) and fails.
template <class... Args>
static bool _refuse(std::string* why, const char* fmt, const Args&... args) {
    if (why != nullptr && why->empty()) *why = common::format(fmt, args...);
    return false;
}

bool usdz_open_from_bytes(Usdz_Archive* archive, Byte_Slice bytes, std::pmr::memory_resource* allocator,
                          std::string* why) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    // The size is tested first so that the four signature bytes exist when they are loaded.
    // Failing here leaves the archive as it was.
    if (bytes.size() < _ZIP_LOCAL_HEADER_SIZE || common::load_le32(bytes.data()) != _ZIP_LOCAL_HEADER_SIGNATURE)
        return _refuse(why, "the file of %d bytes does not begin with a zip member header (%d bytes)", bytes.size(),
                       _ZIP_LOCAL_HEADER_SIZE);

    // The fields are overwritten without freeing what they held, so an archive that is already
    // open must be closed first.
    archive->bytes = bytes;
    // While this is false, `usdz_close` leaves the bytes alone. The error path below relies on
    // that, as its message still reads the member name from them after the close.
    archive->owns_mapping = false;
    archive->allocator = allocator;
    // The vector object itself lives in allocator memory, so `usdz_close` has to run its
    // destructor by hand and then return the block.
    void* mem = allocator->allocate(sizeof(std::pmr::vector<Usdz_Entry>), alignof(std::pmr::vector<Usdz_Entry>));
    archive->entries = new (mem) std::pmr::vector<Usdz_Entry>(allocator);
    archive->entries->reserve(16);

    const uint8_t* base = bytes.data();
    const size_t size = bytes.size();
    size_t offset = 0;
    // Every offset below is checked against the end before it is used, in
    // 64-bit arithmetic, so no stated length can reach past the bytes.
    while (size - offset >= _ZIP_LOCAL_HEADER_SIZE && common::load_le32(base + offset) == _ZIP_LOCAL_HEADER_SIGNATURE) {
        const uint8_t* h = base + offset;
        Usdz_Entry e;
        e.method = common::load_le16(h + 8);
        e.crc32 = common::load_le32(h + 14);
        e.compressed_size = common::load_le32(h + 18);
        e.uncompressed_size = common::load_le32(h + 22);
        uint64_t name_length = common::load_le16(h + 26);
        uint64_t extra_length = common::load_le16(h + 28);
        // The name, the extra field and the data follow the fixed 30 bytes in that order. With a
        // header at 0, a name of 8 bytes and an extra field of 26, the data starts at 30 + 8 + 26
        // = 64, which is a multiple of 64.
        uint64_t name_start = uint64_t(offset) + _ZIP_LOCAL_HEADER_SIZE;
        uint64_t extra_start = name_start + name_length;
        uint64_t data_start = extra_start + extra_length;
        uint64_t data_end = data_start + e.compressed_size;
        if (extra_start > size || data_start > size || data_end > size) {
            // As much of the name as the file holds.
            const uint64_t name_end = std::min<uint64_t>(extra_start, size);
            const std::string_view name(reinterpret_cast<const char*>(base + name_start),
                                        size_t(name_end - name_start));
            usdz_close(archive);
            return _refuse(why, "member %q (header at byte %d) holds %d bytes from byte %d, past the end of the "
                           "package at byte %d", name, uint64_t(offset), uint64_t(e.compressed_size), data_start,
                           uint64_t(size));
        }
        e.name = std::string_view(reinterpret_cast<const char*>(base + name_start), name_length);
        e.data = Byte_Slice(base + data_start, e.compressed_size);
        e.data_offset = int64_t(data_start);
        // Alignment is measured from the start of the package, not from the address in memory.
        e.is_aligned_64 = data_start % 64 == 0;
        archive->entries->push_back(e);
        // The next header is expected directly after this member's data.
        offset = size_t(data_end);
        if (size - offset < _ZIP_LOCAL_HEADER_SIZE) break;
    }
    if (archive->entries->empty()) {
        usdz_close(archive);
        return _refuse(why, "the package holds no member");
    }
    return true;
}

bool usdz_open_from_file(Usdz_Archive* archive, std::string_view path, std::pmr::memory_resource* allocator,
                         std::string* why) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    LMK_ASSERT(!path.empty(), "USDZ file path must not be empty");
    Mapped_File file;
    if (!mapped_file_open(path, allocator, &file))
        return _refuse(why, "the package file cannot be opened, or is not a regular file");
    // Indexing failed, so no entry refers to the bytes any more and the local record still owns
    // them.
    if (!usdz_open_from_bytes(archive, file.data, allocator, why)) {
        mapped_file_release(&file);
        return false;
    }
    // Ownership passes to the archive by plain copy; `file` is deliberately not released here. The
    // entry views stay valid because the address does not change.
    archive->mapping = file;
    archive->owns_mapping = true;
    return true;
}

void usdz_close(Usdz_Archive* archive) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    if (archive->entries) {
        using Vec = std::pmr::vector<Usdz_Entry>;
        // The destructor must run before the block is returned, and both need the `allocator`
        // field, so the record is zeroed last.
        archive->entries->~Vec();
        archive->allocator->deallocate(archive->entries, sizeof(Vec), alignof(Vec));
    }
    if (archive->owns_mapping) mapped_file_release(&archive->mapping);
    _usdz_zero(archive);
}

size_t usdz_entry_count(const Usdz_Archive* archive) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    return archive->entries ? archive->entries->size() : 0;
}

Usdz_Entry usdz_entry_at(const Usdz_Archive* archive, size_t index) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    // An index past the end, or a closed archive, gives a default entry with an empty name and no
    // data.
    if (!archive->entries || index >= archive->entries->size()) return {};
    return (*archive->entries)[index];
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    // Only the last `suffix.size()` characters are compared: for "Scene.USDZ" and ".usdz" the tail
    // starts at index 5. An empty suffix matches every text.
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::pair<Usdz_Entry, bool> usdz_get_root_layer_entry(const Usdz_Archive* archive) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    if (!archive->entries || archive->entries->empty()) return {Usdz_Entry{}, false};
    const Usdz_Entry& first = archive->entries->front();
    if (first.method != ZIP_METHOD_STORED) {
        // A compressed member's data is not the layer: never hand it to a reader.
        logging::warn(logging::Category::USD, "Package member %q is compressed (method %d); it cannot be read",
                      first.name, int(first.method));
        return {Usdz_Entry{}, false};
    }
    // The extension runs from the last dot to the end of the name, so "dir.usd/file" gives
    // ".usd/file", whose 9 characters fail the length test below.
    size_t dot = first.name.rfind('.');
    if (dot == std::string_view::npos) return {Usdz_Entry{}, false};
    std::string_view ext = first.name.substr(dot);
    if (ext.size() != 4 && ext.size() != 5) return {Usdz_Entry{}, false};
    // With the length fixed, the suffix test becomes a comparison of the whole extension. ".usdz"
    // has 5 characters but equals neither accepted form, so a nested package is not a root layer.
    if (ends_with_ignore_case(ext, ".usd") && ext.size() == 4) return {first, true};
    if (ext.size() == 5 && (ends_with_ignore_case(ext, ".usdc") || ends_with_ignore_case(ext, ".usda")))
        return {first, true};
    return {Usdz_Entry{}, false};
}

static std::string_view _strip_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

std::pair<Usdz_Entry, bool> usdz_find_entry(const Usdz_Archive* archive, std::string_view name) {
    LMK_ASSERT(archive != nullptr, "Usdz_Archive pointer is nil");
    // Slashes go first and then a single "./", so "/./tex/a.png" is looked up as "tex/a.png".
    std::string_view query = _strip_leading_slashes(name);
    if (query.size() >= 2 && query[0] == '.' && query[1] == '/') query.remove_prefix(2);
    if (!archive->entries) return {Usdz_Entry{}, false};
    for (const Usdz_Entry& e : *archive->entries) {
        if (_strip_leading_slashes(e.name) != query) continue;
        if (e.method != ZIP_METHOD_STORED) {
            logging::warn(logging::Category::USD, "Package member %q is compressed (method %d); skipped", e.name,
                          int(e.method));
            // The search goes on, so a later stored member with the same name can still answer;
            // among stored duplicates the first one wins.
            continue;
        }
        return {e, true};
    }
    return {Usdz_Entry{}, false};
}

}  // namespace usd
