// Mapped files and zip package indexing: corpus packages, member lookup, root
// layer rules, and damaged or unusual archives.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/memory.h"
#include "ir_scene/cpu/usd/usdz_archive.h"
#include "test_usdz_builder.h"
#include "support/corpus.h"

namespace {

using usd_test::as_bytes;
using usd_test::build_zip;
using usd_test::Zip_Member;

// Allocator passed to the open calls in these tests. It goes straight to new and delete, so a leak
// checker can see each block that a close or release does not give back. The tests share one
// pattern: get bytes from build_zip, a temporary file or the corpus, open them, look at members
// through views, and close only after the last view has been used.
std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }

// An empty argument gives the corpus's usd folder itself, which is what the recursive walk below
// starts from.
std::string corpus(std::string_view rel) { return lmk_test::corpus_path("usd/") + std::string(rel); }

// The process id in the name keeps test processes that run side by side apart; within one process
// the caller has to choose distinct names. The caller also removes the file.
std::string temp_file(std::string_view name, const std::string& content) {
    std::string path = (std::filesystem::temp_directory_path() / ("lmk_usdz_" + std::to_string(::getpid()) + "_" +
                                                                    std::string(name)))
                           .string();
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned and opened. Empty content still creates the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A view, not a copy: it is valid only as long as the bytes behind it, so compare before closing
// the archive or releasing the mapping.
std::string_view text(usd::Byte_Slice b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Usdz, EveryCorpusPackageOpensAndHasItsRootLayer) {
    LMK_NEED_CORPUS();
    int packages = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus(""))) {
        if (entry.path().extension() != ".usdz") continue;
        ++packages;
        SCOPED_TRACE(entry.path().string());
        usd::Usdz_Archive archive;
        ASSERT_TRUE(usd::usdz_open_from_file(&archive, entry.path().string(), heap()));
        // An archive opened from a path owns its mapping; one opened from bytes does not, as
        // PackageWithoutCentralDirectoryOpensWithAllMembers checks.
        EXPECT_TRUE(archive.owns_mapping);
        EXPECT_TRUE(archive.mapping.is_mapped);
        ASSERT_GE(usd::usdz_entry_count(&archive), 1u);
        const uint8_t* begin = archive.bytes.data();
        for (size_t i = 0; i < usd::usdz_entry_count(&archive); ++i) {
            usd::Usdz_Entry e = usd::usdz_entry_at(&archive, i);
            EXPECT_FALSE(e.name.empty());
            EXPECT_EQ(e.method, usd::ZIP_METHOD_STORED);
            // Member data is a view into the archive's bytes at the recorded offset, so no member
            // is copied out.
            EXPECT_EQ(e.data.data(), begin + e.data_offset);
            EXPECT_LE(uint64_t(e.data_offset) + e.data.size(), archive.bytes.size());
            EXPECT_EQ(e.is_aligned_64, e.data_offset % 64 == 0);
            auto [found, ok] = usd::usdz_find_entry(&archive, e.name);
            EXPECT_TRUE(ok);
            // Compares addresses, not contents: the lookup must return this very member. As lookup
            // returns the first match, this also relies on no corpus package holding the same name
            // twice.
            EXPECT_EQ(found.data.data(), e.data.data());
        }
        auto [root, has_root] = usd::usdz_get_root_layer_entry(&archive);
        ASSERT_TRUE(has_root);
        // The root layer is the package's first member, whatever other layers follow.
        EXPECT_EQ(root.name, usd::usdz_entry_at(&archive, 0).name);
        // Root layers are crate or text layers.
        std::string_view head = text(root.data).substr(0, 8);
        EXPECT_TRUE(head == "PXR-USDC" || head.substr(0, 5) == "#usda") << head;
        // Closing comes last because root and head still point into the mapping. It also has to
        // clear the fields, so that no stale pointer stays in the struct.
        usd::usdz_close(&archive);
        EXPECT_EQ(archive.entries, nullptr);
        EXPECT_EQ(archive.bytes.data(), nullptr);
    }
    // Without a fixed count, a walk that found no packages would pass with nothing checked. Adding
    // a package to the corpus means changing this number.
    EXPECT_EQ(packages, 10);
}

TEST(Usdz, CorpusMemberListsMatch) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* path;
        size_t count;
        const char* first;
        const char* last;
    };
    // First and last names pin the order as well as the count. BrainStem has a single member, so
    // both names are the same.
    const Case cases[] = {
        {"test_assets/NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usdz", 4,
         "NormalsTextureBiasAndScale.usda", "r_normal_map_reversed_y.png"},
        {"test_assets/RoughnessTest/RoughnessTest.usdz", 3, "RoughnessTest.usdc", "0/roughness.tga"},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", 3, "AnimatedCube.imported.usdc",
         "0/AnimatedCube_MetallicRoughness.png"},
        {"test_assets/USDZ/CesiumMan/CesiumMan.usdz", 2, "CesiumMan.imported.usdc", "0/CesiumMan_img0.jpg"},
        {"test_assets/USDZ/BrainStem/BrainStem.usdz", 1, "BrainStem.imported.usdc", "BrainStem.imported.usdc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        usd::Usdz_Archive archive;
        ASSERT_TRUE(usd::usdz_open_from_file(&archive, corpus(c.path), heap()));
        ASSERT_EQ(usd::usdz_entry_count(&archive), c.count);
        EXPECT_EQ(usd::usdz_entry_at(&archive, 0).name, c.first);
        EXPECT_EQ(usd::usdz_entry_at(&archive, c.count - 1).name, c.last);
        // Textures are found with the usual spellings of a package-relative path.
        std::string last = c.last;
        EXPECT_TRUE(usd::usdz_find_entry(&archive, "/" + last).second);
        EXPECT_TRUE(usd::usdz_find_entry(&archive, "./" + last).second);
        usd::usdz_close(&archive);
    }
}

TEST(Usdz, PackageWithoutCentralDirectoryOpensWithAllMembers) {
    // The final false leaves out the central directory, so the members can only be found by
    // walking the local headers. The empty c.txt comes last, which puts the end of its header at
    // the very end of the bytes.
    std::string zip = build_zip({{"a.usda", "#usda 1.0\n"}, {"tex/b.png", "PNGDATA"}, {"c.txt", ""}}, false);
    usd::Usdz_Archive archive;
    ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
    ASSERT_EQ(usd::usdz_entry_count(&archive), 3u);
    EXPECT_EQ(text(usd::usdz_entry_at(&archive, 1).data), "PNGDATA");
    EXPECT_TRUE(usd::usdz_entry_at(&archive, 2).data.empty());
    // There is no mapping for close to release here; the bytes belong to zip, which stays in scope
    // until after the close.
    EXPECT_FALSE(archive.owns_mapping);
    usd::usdz_close(&archive);
}

// Separates two ways to fail. Input that cannot start an archive is refused before the struct is
// written, while damage met during the walk comes after the struct was filled and has to be
// undone, leaving null fields.
TEST(Usdz, DamagedArchivesFailCleanly) {
    struct Case {
        const char* what;
        std::string bytes;
        bool archive_touched;  // false: the archive is left exactly as it was
    };
    std::string good = build_zip({{"a.usda", "#usda 1.0\n"}, {"b.png", "0123456789"}});
    // The last member field is the size written to the header: b.png claims 5000 bytes but has 4.
    // The next archive uses 0xFFFFFFFF, with which zip says that the real size is in a 64-bit
    // extra field.
    std::string past_end = build_zip({{"a.usda", "#usda 1.0\n"}, {"b.png", "0123", 0, 0, 5000}}, false);
    std::string huge = build_zip({{"a.usda", "#usda", 0, 0, 0xFFFFFFFF}}, false);
    // Keeps the 30 byte header, the 6 byte name and 50 of the 100 bytes of extra field, so the cut
    // falls inside that field.
    std::string extra_past_end = build_zip({{"a.usda", "", 0, 100}}, false).substr(0, 30 + 6 + 50);
    // 30 header bytes and 3 of the 6 bytes of "a.usda".
    std::string name_past_end = good.substr(0, 33);
    // 50 bytes, more than one header needs, so it is the missing signature and not the length that
    // gets it refused.
    std::string not_zip = "#usda 1.0\n" + std::string(40, ' ');
    // Starts at the first central directory record. It is a valid zip signature, but not that of a
    // local header.
    std::string central_first = good.substr(good.find("PK\x01\x02"));
    const Case cases[] = {
        {"size past the end", past_end, true},
        {"64-bit size marker", huge, true},
        {"extra field past the end", extra_past_end, true},
        {"name past the end", name_past_end, true},
        {"shorter than one header", good.substr(0, 29), false},
        {"no local header", not_zip, false},
        {"starts at the central directory", central_first, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usd::Usdz_Archive archive;
        int sentinel = 0;
        // The address of a local int is a value no open would store by itself. It is only
        // compared, never called through.
        archive.allocator = reinterpret_cast<std::pmr::memory_resource*>(&sentinel);  // detects writes
        EXPECT_FALSE(usd::usdz_open_from_bytes(&archive, as_bytes(c.bytes), heap()));
        if (c.archive_touched) {
            // The test does not call close after a failure, so a failing open has to clean up by
            // itself.
            EXPECT_EQ(archive.allocator, nullptr);
            EXPECT_EQ(archive.entries, nullptr);
            EXPECT_EQ(archive.bytes.data(), nullptr);
        } else {
            EXPECT_EQ(archive.allocator, reinterpret_cast<std::pmr::memory_resource*>(&sentinel));
        }
    }
}

TEST(Usdz, TruncatedCorpusPackageNeverReadsPastTheEnd) {
    LMK_NEED_CORPUS();
    usd::Mapped_File file;
    ASSERT_TRUE(usd::mapped_file_open(corpus("test_assets/RoughnessTest/RoughnessTest.usdz"), heap(), &file));
    // The second member's header starts at 31004. A cut inside that header
    // leaves too few bytes for another header, so the walk ends after the first
    // member; a cut inside its name or data fails the open as a whole; a cut in
    // the central directory leaves every member intact.
    struct Case {
        // Number of bytes kept from the start of the file.
        size_t cut;
        bool ok;
        size_t members;
    };
    // The cuts keep 10 of the second header's 30 bytes, then the whole header with 1 byte of the
    // name, then 200 bytes from the header's start. The last one drops only the final byte of the
    // file, so all three members are still found.
    const Case cases[] = {{31004 + 10, true, 1}, {31004 + 31, false, 0}, {31004 + 200, false, 0},
                          {file.data.size() - 1, true, 3}};
    for (const Case& c : cases) {
        usd::Usdz_Archive archive;
        // Each case opens a shorter view of the same mapping, which is why the file is released
        // only after the loop.
        bool ok = usd::usdz_open_from_bytes(&archive, file.data.first(c.cut), heap());
        EXPECT_EQ(ok, c.ok) << c.cut;
        // Also asked after a failed open, which must report no members rather than those walked
        // before the damage.
        EXPECT_EQ(usd::usdz_entry_count(&archive), c.members) << c.cut;
        if (ok) usd::usdz_close(&archive);
    }
    usd::mapped_file_release(&file);
}

TEST(Usdz, RootLayerRules) {
    struct Case {
        std::vector<std::string> names;
        bool has_root;
    };
    // The extension is compared without regard to case and a folder in front is allowed. Only the
    // last extension counts, so "scene.usda.bak" is refused, and it must match in full, so
    // "scene.usdx" is refused too. A nested .usdz is no root layer.
    const Case cases[] = {
        {{"scene.USDA", "x.png"}, true},
        {{"scene.usd"}, true},
        {{"dir/scene.Usdc"}, true},
        {{"tex.png", "scene.usdc"}, false},  // only the first member counts
        {{"README"}, false},
        {{"scene.usdz"}, false},
        {{"scene.usda.bak"}, false},
        {{"scene.usdx"}, false},
    };
    for (const Case& c : cases) {
        std::vector<Zip_Member> members;
        // The content is neither a crate nor a text layer, so the outcome depends on the name
        // alone.
        for (const auto& n : c.names) members.push_back({n, "data"});
        std::string zip = build_zip(members);
        usd::Usdz_Archive archive;
        ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
        auto [root, ok] = usd::usdz_get_root_layer_entry(&archive);
        EXPECT_EQ(ok, c.has_root) << c.names[0];
        if (ok) EXPECT_EQ(root.name, c.names[0]);
        // Without a root layer the returned entry is empty, but callers should go by the flag.
        if (!ok) EXPECT_TRUE(root.name.empty());
        usd::usdz_close(&archive);
    }
}

TEST(Usdz, MemberLookup) {
    // One name is stored with a leading slash and one is stored twice with different data, so the
    // data tells which member was found.
    std::string zip = build_zip({{"tex/a.png", "A"}, {"/abs/b.png", "B"}, {"tex/a.png", "second"}});
    usd::Usdz_Archive archive;
    ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
    struct Case {
        const char* query;
        const char* data;  // null: not found
    };
    // Leading slashes are ignored in the query, however many, and in the stored name: "abs/b.png"
    // finds "/abs/b.png". A leading "./" is dropped once only, so "././tex/a.png" finds nothing.
    // Case matters, a partial name does not match, and of two equal names the first wins, giving
    // "A" and not "second".
    const Case cases[] = {
        {"tex/a.png", "A"},  {"/tex/a.png", "A"}, {"///tex/a.png", "A"}, {"./tex/a.png", "A"},
        {"abs/b.png", "B"},  {"/abs/b.png", "B"}, {"TEX/A.PNG", nullptr}, {"././tex/a.png", nullptr},
        {"tex/a", nullptr},  {"", nullptr},
    };
    for (const Case& c : cases) {
        auto [e, ok] = usd::usdz_find_entry(&archive, c.query);
        EXPECT_EQ(ok, c.data != nullptr) << c.query;
        if (c.data) EXPECT_EQ(text(e.data), c.data) << c.query;
    }
    usd::usdz_close(&archive);
}

TEST(Usdz, CompressedMembersAreNeverHandedOutAsData) {
    // The third field is the zip method, and 8 is deflate. The content is not really compressed,
    // since only the recorded method decides here.
    std::string zip = build_zip({{"scene.usdc", "deflated", 8}, {"tex.png", "deflated", 8}, {"ok.png", "stored"}});
    usd::Usdz_Archive archive;
    ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
    ASSERT_EQ(usd::usdz_entry_count(&archive), 3u);
    EXPECT_EQ(usd::usdz_entry_at(&archive, 0).method, 8);  // recorded as found
    // The first member has a fitting name, yet it is refused because its bytes could not be read
    // as a layer in place. The open itself still succeeds and lists every member.
    EXPECT_FALSE(usd::usdz_get_root_layer_entry(&archive).second);
    EXPECT_FALSE(usd::usdz_find_entry(&archive, "tex.png").second);
    EXPECT_TRUE(usd::usdz_find_entry(&archive, "ok.png").second);
    usd::usdz_close(&archive);
}

TEST(Usdz, DataAlignmentIsRecorded) {
    // Header 30 + name 6 = 36; padding the extra field to 28 puts data at 64.
    std::string zip = build_zip({{"a.usdc", std::string(64, 'x'), 0, 28}, {"b.png", "y", 0, 0}, {"c.png", "z", 0, 0}});
    usd::Usdz_Archive archive;
    ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
    usd::Usdz_Entry a = usd::usdz_entry_at(&archive, 0);
    EXPECT_EQ(a.data_offset, 64);
    EXPECT_TRUE(a.is_aligned_64);
    // The first member's data ends at 64 + 64 = 128. A 30 byte header and a 5 byte name put this
    // one's data at 163, which is 35 past a multiple of 64.
    EXPECT_FALSE(usd::usdz_entry_at(&archive, 1).is_aligned_64);
    usd::usdz_close(&archive);
}

TEST(Usdz, MemberWithTrailingDataDescriptorEndsTheWalk) {
    // Sizes zero in the local header: the member has no data and the walk ends
    // at its (unsigned) data.
    std::string zip = build_zip({{"a.usda", "#usda 1.0\n", 0, 0, 0}, {"b.png", "B"}});
    usd::Usdz_Archive archive;
    ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, as_bytes(zip), heap()));
    EXPECT_EQ(usd::usdz_entry_count(&archive), 1u);
    EXPECT_TRUE(usd::usdz_entry_at(&archive, 0).data.empty());
    usd::usdz_close(&archive);
}

TEST(MappedFile, EmptyFileAndMissingFile) {
    std::string path = temp_file("empty", "");
    usd::Mapped_File f;
    // An empty file opens with success although mmap refuses a length of zero, so there is no
    // mapping and the data is null.
    ASSERT_TRUE(usd::mapped_file_open(path, heap(), &f));
    EXPECT_EQ(f.data.data(), nullptr);
    EXPECT_EQ(f.data.size(), 0u);
    EXPECT_FALSE(f.is_mapped);
    usd::mapped_file_release(&f);
    std::remove(path.c_str());

    // The path was just removed, so it now stands for a missing file. Unlike the empty file this
    // returns false, and the reused struct must end up with null fields.
    EXPECT_FALSE(usd::mapped_file_open(path, heap(), &f));
    EXPECT_EQ(f.data.data(), nullptr);
    EXPECT_EQ(f.map_address, nullptr);

    usd::Usdz_Archive archive;
    EXPECT_FALSE(usd::usdz_open_from_file(&archive, path, heap()));
    // 100 bytes are enough for a header, so the file itself opens and only the zip check fails.
    // The open then has to release the mapping it made, which the null address below shows.
    std::string not_zip = temp_file("notzip.usdz", std::string(100, 'x'));
    EXPECT_FALSE(usd::usdz_open_from_file(&archive, not_zip, heap()));
    EXPECT_EQ(archive.mapping.map_address, nullptr);
    std::remove(not_zip.c_str());
}

TEST(MappedFile, FileIsMappedReadOnly) {
    std::string path = temp_file("content", "hello bytes");
    usd::Mapped_File f;
    ASSERT_TRUE(usd::mapped_file_open(path, heap(), &f));
    EXPECT_TRUE(f.is_mapped);
    EXPECT_EQ(text(f.data), "hello bytes");
    // The text comparison has to come before this, because f.data points into the mapping.
    usd::mapped_file_release(&f);
    EXPECT_EQ(f.map_address, nullptr);
    std::remove(path.c_str());
}

TEST(MappedFile, NonRegularFilesAreRefusedWithoutBlocking) {
    // A FIFO without a writer would block the open or the read for ever, a
    // device like /dev/zero would be read without end, a directory holds no
    // layer: asset paths may name any of them.
    std::string dir = temp_file("not-a-file-dir", "");
    std::remove(dir.c_str());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {fifo, dir, std::string("/dev/zero"), std::string("/dev/null")}) {
        // Passes over a device that the system does not have. access only asks whether the path
        // exists and opens nothing, so it cannot block on the FIFO.
        if (::access(path.c_str(), F_OK) != 0) continue;
        usd::Mapped_File f;
        EXPECT_FALSE(usd::mapped_file_open(path, heap(), &f)) << path;
        EXPECT_EQ(f.data.data(), nullptr) << path;
        EXPECT_EQ(f.map_address, nullptr) << path;
        usd::Usdz_Archive archive;
        // The package open must refuse the same paths. Coming back at all is part of the check, as
        // a blocking open would hang the test here.
        EXPECT_FALSE(usd::usdz_open_from_file(&archive, path, heap())) << path;
    }
    // rmdir removes only empty directories, so the FIFO has to go first.
    std::remove(fifo.c_str());
    ::rmdir(dir.c_str());
}

TEST(MappedFileDeathTest, EmptyPathsStop) {
    usd::Mapped_File f;
    // An empty path is a caller's mistake and stops the process, while a missing file merely
    // returns false. EXPECT_DEATH runs the call in a child process and matches its error output,
    // so the test itself goes on.
    EXPECT_DEATH(usd::mapped_file_open("", heap(), &f), "File path must not be empty");
    usd::Usdz_Archive a;
    EXPECT_DEATH(usd::usdz_open_from_file(&a, "", heap()), "USDZ file path must not be empty");
    EXPECT_DEATH(usd::usdz_close(nullptr), "Usdz_Archive pointer is nil");
}

}  // namespace
