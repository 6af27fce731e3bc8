// Live-link watcher: the poll over a fake clock and a fake file system, what
// is stored only once taken, and the slice re-readers on real package files
// (complete, cut short while being written, damaged).

#include "ir_scene/cpu/lmk/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "common/shared_bytes.h"
#include "lmk_pack/pack_writer.h"
#include "nodes/graph.h"

using namespace lmk_pack;

namespace {

constexpr int64_t S = 1'000'000'000;

// A file system of stamps by path.
struct Fake_Files {
    std::map<std::string, lmk::File_Stamp> files;
    static bool stat(const std::string& path, lmk::File_Stamp* out, void* user) {
        auto* self = static_cast<Fake_Files*>(user);
        auto it = self->files.find(path);
        if (it == self->files.end()) return false;
        *out = it->second;
        return true;
    }
    void set(const std::string& name, int64_t mtime, int64_t size = 100) { files["/pkg/" + name] = {mtime, size}; }
};

struct Watcher_Poll : testing::Test {
    Fake_Files fs;
    lmk::Package_Watcher w;
    const int64_t now = 1'800'000'000 * S;
    void SetUp() override {
        for (const char* name : lmk::WATCH_FILE_NAMES) fs.set(name, now - 100 * S);
        w = lmk::make_package_watcher("/pkg", std::pmr::get_default_resource(), Fake_Files::stat, &fs);
    }
    lmk::Watch_Poll poll(int64_t at) { return lmk::poll_package_watcher(w, at, Fake_Files::stat, &fs); }
};

TEST_F(Watcher_Poll, RecordsTheFiveStampsAndSeesNothingNew) {
    EXPECT_TRUE(w.active);
    EXPECT_EQ(w.directory, "/pkg");
    for (const lmk::File_Stamp& st : w.stamps) EXPECT_EQ(st, (lmk::File_Stamp{now - 100 * S, 100}));
    lmk::Watch_Poll p = poll(now);
    EXPECT_FALSE(p.locked);
    EXPECT_EQ(p.changes, 0u);
}

TEST_F(Watcher_Poll, EachFileSetsItsOwnBit) {
    struct Case {
        const char* file;
        uint32_t bit;
    } cases[] = {{"camera.lmk", 1}, {"lights.lmk", 2}, {"instances.lmk", 4}, {"materials.lmk", 8}, {"scene.lmk", 16}};
    for (const Case& c : cases) {
        SetUp();
        fs.set(c.file, now - 1 * S);
        EXPECT_EQ(poll(now).changes, c.bit) << c.file;
        // A rewrite of another length within the same clock tick counts too.
        SetUp();
        fs.set(c.file, now - 100 * S, 101);
        EXPECT_EQ(poll(now).changes, c.bit) << c.file << " (size only)";
    }
}

TEST_F(Watcher_Poll, ManifestAndCameraTogetherCarryTheManifestBit) {
    fs.set("camera.lmk", now - 2 * S);
    fs.set("scene.lmk", now - 1 * S);
    lmk::Watch_Poll p = poll(now);
    EXPECT_EQ(p.changes, lmk::CHANGE_MANIFEST | lmk::CHANGE_CAMERA);
    EXPECT_EQ(p.seen[lmk::WATCH_MANIFEST], (lmk::File_Stamp{now - 1 * S, 100}));
}

TEST_F(Watcher_Poll, AMissingFileSetsNoBit) {
    fs.files.erase("/pkg/camera.lmk");
    EXPECT_EQ(poll(now).changes, 0u);
    // A package whose slice was missing at the start sees it appear.
    lmk::Package_Watcher without = lmk::make_package_watcher("/pkg", nullptr, Fake_Files::stat, &fs);
    EXPECT_EQ(without.stamps[lmk::WATCH_CAMERA], lmk::File_Stamp{});
    fs.set("camera.lmk", now);
    EXPECT_EQ(lmk::poll_package_watcher(without, now, Fake_Files::stat, &fs).changes, lmk::CHANGE_CAMERA);
}

TEST_F(Watcher_Poll, TheLockSuspendsWithinThirtySecondsEitherWay) {
    fs.set("materials.lmk", now - 1 * S);
    struct Case {
        const char* what;
        int64_t lock_age;  // now - lock time
        bool locked;
    } cases[] = {
        {"10 s old", 10 * S, true},
        {"just under 30 s", 30 * S - 1, true},
        {"exactly 30 s", 30 * S, false},
        {"40 s old", 40 * S, false},
        {"5 s in the future", -5 * S, true},
        {"an hour in the future", -3600 * S, false},
    };
    for (const Case& c : cases) {
        fs.set("export.lock", now - c.lock_age);
        lmk::Watch_Poll p = poll(now);
        EXPECT_EQ(p.locked, c.locked) << c.what;
        EXPECT_EQ(p.changes, c.locked ? 0u : lmk::CHANGE_MATERIALS) << c.what;
    }
}

TEST_F(Watcher_Poll, OnlyWhatWasTakenIsStored) {
    fs.set("camera.lmk", now - 2 * S);
    fs.set("materials.lmk", now - 1 * S, 50);
    lmk::Watch_Poll p = poll(now);
    ASSERT_EQ(p.changes, lmk::CHANGE_CAMERA | lmk::CHANGE_MATERIALS);
    // The materials slice did not parse (still being written): only the camera
    // is stored, so the next poll reads the materials again.
    lmk::package_watcher_commit(&w, p, lmk::CHANGE_CAMERA);
    EXPECT_EQ(poll(now).changes, lmk::CHANGE_MATERIALS);
    lmk::package_watcher_commit(&w, poll(now), lmk::CHANGE_MATERIALS);
    EXPECT_EQ(poll(now).changes, 0u);
    EXPECT_EQ(w.stamps[lmk::WATCH_MATERIALS], (lmk::File_Stamp{now - 1 * S, 50}));
}

// A version that could not be taken in costs one read (two when it was still
// fresh: it may have been caught mid-write), is reported once, when its
// failure is final, and any rewrite is read at once.
TEST_F(Watcher_Poll, AFailedVersionIsReadAgainOnlyOnceSettledOrRewritten) {
    struct Case {
        const char* what;
        int64_t age;          // of the failed version when first read
        uint32_t first_final;  // what the first rejection reports
    } cases[] = {
        {"settled when read", 10 * S, lmk::CHANGE_MATERIALS},
        {"fresh when read", 0, 0},
        {"a broken time far ahead", -3600 * S, lmk::CHANGE_MATERIALS},
    };
    for (const Case& c : cases) {
        SetUp();
        fs.set("materials.lmk", now - c.age, 30'000'000);
        lmk::Watch_Poll p = poll(now);
        ASSERT_EQ(p.changes, lmk::CHANGE_MATERIALS) << c.what;
        EXPECT_EQ(lmk::package_watcher_reject(&w, p, lmk::CHANGE_MATERIALS, now), c.first_final) << c.what;
        // The next frames do not read it again while nothing changes.
        EXPECT_EQ(poll(now + S / 100).changes, 0u) << c.what;
        EXPECT_EQ(poll(now + S / 2).changes, 0u) << c.what;
        int64_t later = now + S / 2;
        if (c.first_final == 0) {
            // Left alone for the settle time: read once more, and this time
            // the failure is final and reported.
            later = now + lmk::SLICE_SETTLE_NS;
            lmk::Watch_Poll again = poll(later);
            ASSERT_EQ(again.changes, lmk::CHANGE_MATERIALS) << c.what;
            EXPECT_EQ(lmk::package_watcher_reject(&w, again, lmk::CHANGE_MATERIALS, later), lmk::CHANGE_MATERIALS);
        }
        // Reported once: a further rejection of the same version is silent.
        EXPECT_EQ(poll(later + 60 * S).changes, 0u) << c.what;
        EXPECT_EQ(lmk::package_watcher_reject(&w, p, lmk::CHANGE_MATERIALS, later + 60 * S), 0u) << c.what;
        // A rewrite (another size, same time) is read at once and, taken
        // in, forgets the failure.
        fs.set("materials.lmk", now - c.age, 30'000'001);
        lmk::Watch_Poll fixed = poll(later + 61 * S);
        ASSERT_EQ(fixed.changes, lmk::CHANGE_MATERIALS) << c.what;
        lmk::package_watcher_commit(&w, fixed, lmk::CHANGE_MATERIALS);
        EXPECT_EQ(w.failed[lmk::WATCH_MATERIALS], lmk::File_Stamp{}) << c.what;
        EXPECT_EQ(poll(later + 62 * S).changes, 0u) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Slice re-readers on files.

struct Slice_Reload : testing::Test {
    std::string dir;
    Package_Desc desc = minimal_package();
    lmk::Package_Watcher w;
    lmk::Lmk_Scene package;
    void SetUp() override {
        dir = make_temp_dir("lmk_watcher");
        ASSERT_TRUE(write_package_files(build_package(desc), dir));
        ASSERT_EQ(lmk::parse_custom_file(dir, std::pmr::get_default_resource(), nullptr, &package),
                  lmk::CustomImporterError::None);
        w = lmk::make_package_watcher(dir, std::pmr::get_default_resource());
    }
    void TearDown() override {
        lmk::destroy_scene(&package, nullptr);
        remove_tree(dir);
    }
    void write_slice(const char* name, const Bytes& bytes) { ASSERT_TRUE(write_file(dir + "/" + name, bytes)); }
};

TEST_F(Slice_Reload, CompleteSlicesReplaceTheirPart) {
    desc.cameras[0].name = "Second";
    desc.cameras.push_back(desc.cameras[0]);
    desc.active_camera = 1;
    desc.lights.push_back(desc.lights[0]);
    desc.instances.push_back(desc.instances[0]);
    desc.materials[0].name = "Renamed";
    write_slice("camera.lmk", write_camera_slice(desc));
    write_slice("lights.lmk", write_lights_slice(desc));
    write_slice("instances.lmk", write_instances_slice(desc));
    write_slice("materials.lmk", write_materials_slice(desc));
    ASSERT_TRUE(lmk::reload_camera_slice(w, &package, nullptr));
    EXPECT_EQ(package.cameras.size(), 2u);
    EXPECT_EQ(package.active_camera, 1u);
    ASSERT_TRUE(lmk::reload_lights_slice(w, &package, nullptr));
    EXPECT_EQ(package.lights.size(), 2u);
    ASSERT_TRUE(lmk::reload_instances_slice(w, &package, nullptr));
    EXPECT_EQ(package.instances.size(), 2u);
    ASSERT_TRUE(lmk::reload_materials_slice(w, &package, nullptr));
    ASSERT_EQ(package.materials.size(), 1u);
    EXPECT_EQ(package.materials[0].name, "Renamed");
    EXPECT_FALSE(package.materials[0].graph.nodes.empty());
}

TEST_F(Slice_Reload, AMaterialsSliceCutShortChangesNothing) {
    const std::string before(package.materials[0].name);
    desc.materials[0].name = "Renamed";
    const Bytes whole = write_materials_slice(desc);
    // Every cut between the header and the last byte: an exporter caught
    // mid-write.
    for (size_t cut = 64; cut < whole.size(); cut += (cut < 200 ? 1 : 7)) {
        write_slice("materials.lmk", Bytes(whole.begin(), whole.begin() + long(cut)));
        EXPECT_FALSE(lmk::reload_materials_slice(w, &package, nullptr)) << "cut at " << cut;
        ASSERT_EQ(package.materials.size(), 1u);
        EXPECT_EQ(std::string_view(package.materials[0].name), before) << cut;
    }
    write_slice("materials.lmk", whole);
    EXPECT_TRUE(lmk::reload_materials_slice(w, &package, nullptr));
    EXPECT_EQ(package.materials[0].name, "Renamed");
}

TEST_F(Slice_Reload, DamagedOrMissingSlicesChangeNothingAndSayWhy) {
    const size_t cameras = package.cameras.size();
    lmk::Slice_Error why = lmk::Slice_Error::None;
    Bytes cam = write_camera_slice(desc);
    patch_u32(&cam, CAMERA_COUNT_OFFSET, 1000);  // records past the end
    write_slice("camera.lmk", cam);
    EXPECT_FALSE(lmk::reload_camera_slice(w, &package, nullptr, &why));
    EXPECT_EQ(package.cameras.size(), cameras);
    EXPECT_EQ(why, lmk::Slice_Error::Truncated);

    write_slice("lights.lmk", Bytes(40, 0));  // shorter than the header
    EXPECT_FALSE(lmk::reload_lights_slice(w, &package, nullptr, &why));
    EXPECT_EQ(package.lights.size(), 1u);
    EXPECT_EQ(why, lmk::Slice_Error::Short);

    Bytes mat = write_materials_slice(desc);
    mat[3] = 'X';  // wrong magic
    write_slice("materials.lmk", mat);
    EXPECT_FALSE(lmk::reload_materials_slice(w, &package, nullptr, &why));
    EXPECT_EQ(package.materials.size(), 1u);
    EXPECT_EQ(why, lmk::Slice_Error::Wrong_Magic);

    Bytes cut = write_materials_slice(desc);
    cut.resize(cut.size() - 3);  // a valid header, a body that ends early
    write_slice("materials.lmk", cut);
    EXPECT_FALSE(lmk::reload_materials_slice(w, &package, nullptr, &why));
    EXPECT_EQ(why, lmk::Slice_Error::Truncated);

    std::remove((dir + "/instances.lmk").c_str());
    EXPECT_FALSE(lmk::reload_instances_slice(w, &package, nullptr, &why));
    EXPECT_EQ(package.instances.size(), 1u);
    EXPECT_EQ(why, lmk::Slice_Error::Unreadable);
    EXPECT_STREQ(lmk::slice_error_text(lmk::Slice_Error::Truncated), "it ends before the records it declares");

    write_slice("materials.lmk", write_materials_slice(desc));
    EXPECT_TRUE(lmk::reload_materials_slice(w, &package, nullptr, &why));
    EXPECT_EQ(why, lmk::Slice_Error::None);
}

// A materials slice is read from its file image by image: an embedded image
// the running scene holds (`known`) shares that block; one that differs from
// a known image only in its last byte, or has a size none has, is held as
// read; a file cut inside an image reads as cut short. Images span several of
// the pieces they are compared in.
TEST_F(Slice_Reload, EmbeddedImagesAreReadAgainstTheOnesTheSceneHolds) {
    const auto image = [](size_t size, uint8_t seed) {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 12));
        return b;
    };
    const size_t MIB = size_t(1) << 20;
    const Bytes same = image(3 * MIB + 5, 1), last_differs = image(3 * MIB, 2), new_size = image(2 * MIB + 3, 3);
    Bytes held_other = last_differs;
    held_other.back() ^= 0xFF;
    const common::Shared_Bytes known[] = {std::pmr::vector<uint8_t>(same.begin(), same.end()),
                                          std::pmr::vector<uint8_t>(held_other.begin(), held_other.end())};
    for (const Bytes* b : {&same, &last_differs, &new_size})
        desc.textures.push_back(Texture_Desc{.usage = 1, .kind = 0, .path = "", .data = *b});
    const Bytes whole = write_materials_slice(desc);
    write_slice("materials.lmk", whole);
    lmk::Slice_Error why = lmk::Slice_Error::None;
    ASSERT_TRUE(lmk::reload_materials_slice(w, &package, nullptr, &why, known));
    ASSERT_EQ(package.textures.size(), 3u);
    EXPECT_TRUE(package.textures[0].data.shares(known[0]));
    EXPECT_FALSE(package.textures[1].data.shares(known[1]));
    EXPECT_TRUE(std::ranges::equal(package.textures[1].data.span(), last_differs));
    EXPECT_TRUE(std::ranges::equal(package.textures[2].data.span(), new_size));
    EXPECT_EQ(package.materials.size(), 1u);

    for (const size_t cut : {whole.size() / 2, whole.size() - 100}) {
        write_slice("materials.lmk", Bytes(whole.begin(), whole.begin() + long(cut)));
        EXPECT_FALSE(lmk::reload_materials_slice(w, &package, nullptr, &why, known)) << cut;
        EXPECT_EQ(why, lmk::Slice_Error::Truncated) << cut;
        EXPECT_TRUE(package.textures[0].data.shares(known[0])) << "the last good version stays";
    }
}

TEST_F(Slice_Reload, TheWatcherSeesARealRewrite) {
    desc.lights[0].intensity = 7;
    write_slice("lights.lmk", write_lights_slice(desc));
    Bytes longer = write_lights_slice(desc);
    longer.push_back(0);
    write_slice("lights.lmk", longer);  // same tick or not: the size differs
    lmk::Watch_Poll p = lmk::poll_package_watcher(w, lmk::wall_clock_ns());
    EXPECT_EQ(p.changes, lmk::CHANGE_LIGHTS);
}

}  // namespace

// A reloaded slice resolves its relative texture paths as the first load did.
TEST_F(Slice_Reload, ReloadedSlicesResolveTexturePathsInThePackageFolder) {
    desc.textures.push_back(Texture_Desc{.usage = 1, .kind = 1, .path = "wood.png", .data = {}});
    desc.lights[0].texture_path = "env.exr";
    ASSERT_TRUE(write_file(dir + "/wood.png", Bytes{1}));
    ASSERT_TRUE(write_file(dir + "/env.exr", Bytes{1}));
    write_slice("lights.lmk", write_lights_slice(desc));
    write_slice("materials.lmk", write_materials_slice(desc));
    ASSERT_TRUE(lmk::reload_lights_slice(w, &package, nullptr));
    ASSERT_TRUE(lmk::reload_materials_slice(w, &package, nullptr));
    ASSERT_EQ(package.textures.size(), 1u);
    EXPECT_EQ(std::string_view(package.textures[0].path), dir + "/wood.png");
    EXPECT_EQ(std::string_view(package.lights[0].texture_path), dir + "/env.exr");
}
