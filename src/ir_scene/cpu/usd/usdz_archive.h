#pragma once
// File bytes and package archives.
//
// `Mapped_File` holds the bytes of a whole file, mapped read-only when the
// system allows it and read into memory otherwise. `Usdz_Archive` indexes a
// package (a zip archive whose members are stored uncompressed) by walking its
// local file headers; member names and data are views into the archive bytes,
// never copies, so a layer or texture inside a package is used in place.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace usd {

using Byte_Slice = std::span<const uint8_t>;

struct Mapped_File {
    Byte_Slice data;
    void* map_address = nullptr;  // the mapping, or the read buffer
    size_t map_length = 0;
    bool is_mapped = false;
    std::pmr::memory_resource* allocator = nullptr;  // owns the read buffer when not mapped
};

// Maps (or, failing that, reads) the whole file. An empty file succeeds with no
// data. False, with the record zeroed, when the file can be neither mapped nor
// read, and for anything that is not a regular file (directories, devices,
// FIFOs, sockets), which is refused without blocking.
bool mapped_file_open(std::string_view path, std::pmr::memory_resource* allocator, Mapped_File* out);
// Unmaps or frees the bytes and zeroes the record.
void mapped_file_release(Mapped_File* file);

// Zip compression method of members stored as they are.
inline constexpr uint16_t ZIP_METHOD_STORED = 0;

struct Usdz_Entry {
    std::string_view name;  // as stored
    Byte_Slice data;        // the member's stored bytes, `compressed_size` long
    int64_t data_offset = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
    bool is_aligned_64 = false;
};

struct Usdz_Archive {
    Mapped_File mapping;  // the file's bytes when the archive opened the file itself
    bool owns_mapping = false;
    Byte_Slice bytes;     // the whole archive
    std::pmr::vector<Usdz_Entry>* entries = nullptr;  // in archive order
    std::pmr::memory_resource* allocator = nullptr;
};

// Indexes an archive held in memory; the bytes must outlive the archive. False
// (archive untouched) for fewer than 30 bytes or no leading local header; false
// (archive zeroed) when a member runs past the end or none is found.
// On false, `why` (when given and empty) says which check failed at which byte.
bool usdz_open_from_bytes(Usdz_Archive* archive, Byte_Slice bytes, std::pmr::memory_resource* allocator,
                          std::string* why = nullptr);
// Maps or reads the file and indexes it; the archive owns the bytes.
bool usdz_open_from_file(Usdz_Archive* archive, std::string_view path, std::pmr::memory_resource* allocator,
                         std::string* why = nullptr);
// Frees the entry array, releases an owned mapping and zeroes the record.
void usdz_close(Usdz_Archive* archive);

// Number of members (0 for a closed archive) and member i.
size_t usdz_entry_count(const Usdz_Archive* archive);
Usdz_Entry usdz_entry_at(const Usdz_Archive* archive, size_t index);

// The package's root layer: its first member, when that member's name ends in
// ".usd", ".usdc" or ".usda" (any letter case). Members are used in place, so a
// compressed member (method other than stored) is reported in the log and never
// returned by this lookup or by `usdz_find_entry`: its bytes are not the data.
std::pair<Usdz_Entry, bool> usdz_get_root_layer_entry(const Usdz_Archive* archive);

// File-name suffix test with ASCII case folding (".USDZ" ends with ".usdz").
bool ends_with_ignore_case(std::string_view text, std::string_view suffix);
// A member by name; leading "/" (and one leading "./") of the query and leading
// "/" of stored names are ignored; letter case matters.
std::pair<Usdz_Entry, bool> usdz_find_entry(const Usdz_Archive* archive, std::string_view name);

}  // namespace usd
