/*
 * Builds small CPU scenes by hand, uploads them and renders them, so tests can check pixels, GPU
 * records, log lines and device counts. A test fills the fixture's cpu scene from the builders,
 * calls upload(), then reads buffers through records() and at_address() or calls render(). Upload
 * has to come before render, which draws the uploaded scene and not cpu. Log_Capture and
 * Device_Snapshot are independent of the fixture and bracket whichever steps a test watches.
 */
#pragma once
// Scenes built in place for the upload and live-edit tests, a fixture that
// uploads them with the renderer's own procedure and renders with the kernels
// built into the test, and readers of the uploaded buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/deflate.h"
#include "image/png_writer.h"
#include "logging/logger.h"
#include "loop_fixture.h"
#include "renderer/scene.h"
#include "rhi/heap.h"

namespace upload_test {

// Maps a point p to scale * p + (x, y, z), with the offset held in m[3]: at scale 2 and x = 5, a
// point at x = 1 lands on 7. Entries off the diagonal and outside m[3] stay as Mat4 leaves them.
inline maths::Mat4 translation(float x, float y, float z, float scale = 1.0f) {
    maths::Mat4 m;
    for (int i = 0; i < 3; ++i) m.m[i][i] = scale;
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    m.m[3][3] = 1.0f;
    return m;
}

// A UV sphere as a scene mesh, with normals, one UV map and one submesh.
inline gpu_scene::Mesh sphere_mesh(float radius, uint32_t rings = 12, uint32_t segments = 24) {
    const wf_test::Mesh w = wf_test::make_sphere({0, 0, 0}, radius, rings, segments);
    gpu_scene::Mesh m;
    m.name = "sphere";
    const size_t n = w.positions.size() / 3;
    m.positions.resize(n);
    m.normals.resize(n);
    // The source holds flat floats, three to a vertex, so the mesh's vector type must be 12 packed
    // bytes.
    std::memcpy(m.positions.data(), w.positions.data(), n * 12);
    std::memcpy(m.normals.data(), w.normals.data(), n * 12);
    gpu_scene::UV_Map uv;
    uv.name = "st";
    // Every vertex shares one UV, so the whole sphere looks up a single point of a texture.
    uv.uvs.assign(n, {0.5f, 0.5f});
    m.uv_maps.push_back(std::move(uv));
    m.indices.assign(w.indices.begin(), w.indices.end());
    m.submeshes.push_back({0, uint32_t(m.indices.size()), 0});
    return m;
}

// Two triangles in the plane y = 0, split into two submeshes.
inline gpu_scene::Mesh quad_mesh(float half) {
    gpu_scene::Mesh m;
    m.name = "quad";
    m.positions = {{-half, 0, -half}, {half, 0, -half}, {half, 0, half}, {-half, 0, half}};
    // Both triangles wind so that (b - a) x (c - a) points to +y.
    m.indices = {0, 2, 1, 0, 3, 2};
    m.submeshes.push_back({0, 3, 0});
    m.submeshes.push_back({3, 3, 0});
    return m;
}

inline gpu_scene::Instance instance(uint32_t mesh, maths::Mat4 transform, std::vector<uint32_t> bindings = {}) {
    gpu_scene::Instance in;
    in.mesh_index = mesh;
    in.transform = transform;
    in.material_bindings.assign(bindings.begin(), bindings.end());
    return in;
}

inline gpu_scene::Material material(const char* name) {
    gpu_scene::Material m;
    m.name = name;
    return m;
}

// A small encoded PNG of one colour.
inline std::vector<uint8_t> png_bytes(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    image::Byte_Buffer out;
    EXPECT_TRUE(image::encode_png_to_memory(w, h, px, &out));
    // Copied out first, since the encoder's buffer is freed next.
    std::vector<uint8_t> bytes(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return bytes;
}

inline gpu_scene::Scene_Texture embedded_texture(const std::vector<uint8_t>& bytes, bool color = true) {
    gpu_scene::Scene_Texture t;
    t.name = "embedded";
    t.data.assign(bytes.begin(), bytes.end());
    t.is_color = color ? 1 : 0;
    return t;
}

inline Infinite_Light ambient(float r, float g, float b) {
    Infinite_Light l = wf_test::ambient_light(r, g, b);
    return l;
}

inline Infinite_Light unbaked_sky() {
    Infinite_Light l;
    std::memset(&l, 0, sizeof l);
    l.type = InfiniteLightType::Procedural_Sky;
    l.texture_index = -1;
    for (int i = 0; i < 4; ++i) {
        l.transform[i][i] = 1.0f;
        // Both matrices are identity and so inverses of each other; a test that turns the sky must
        // change them together.
        l.world_to_light[i][i] = 1.0f;
    }
    l.color = packed_float3{1, 1, 1};
    l.intensity = 1.0f;
    return l;
}

// Records of an uploaded heap.
template <class T>
std::vector<T> records(const rhi::Gpu_Heap& heap, size_t count) {
    std::vector<T> out(count);
    if (count == 0) return out;
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(heap);
    EXPECT_GE(map.length, count * sizeof(T));
    // A short mapping fails the expectation above, yet the copy stays inside it and the remaining
    // records keep their value-initialised contents.
    std::memcpy(out.data(), map.bytes, std::min<uint64_t>(map.length, count * sizeof(T)));
    return out;
}
// Reads the address as a host pointer with no length to check, so the caller must know that count
// records lie there.
template <class T>
std::vector<T> at_address(uint64_t address, size_t count) {
    std::vector<T> out(count);
    if (count) std::memcpy(out.data(), reinterpret_cast<const void*>(uintptr_t(address)), count * sizeof(T));
    return out;
}

// Log lines written while the object lives (both streams, in that order).
struct Log_Capture {
    // Cleared by the first text() call, which ends the capture; later calls return an empty
    // string. GoogleTest allows one capture per stream at a time, so two open objects must not
    // overlap.
    bool open = true;
    Log_Capture() {
        logging::set_config_for_tests(logging::Log_Config{});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Log_Capture() { text(); }
    std::string text() {
        if (!open) return {};
        open = false;
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
};

struct Upload_Fixture : loop_test::Loop_Fixture {
    gpu_scene::Scene cpu;

    void TearDown() override {
        // Submitted samples may still be using the scene, so the wait comes before anything is
        // destroyed.
        renderer::render_target_wait_idle(&target);
        renderer::scene_gpu_destroy(&scene, nullptr);
        loop_test::Loop_Fixture::TearDown();
        gpu_scene::destroy_scene(&cpu, nullptr);
    }

    renderer::Render_Error upload(const material_ir::Scene_Attribute_Registry* registry = nullptr) {
        return renderer::scene_gpu_upload(&r, &queue, &cpu, nullptr, registry, &scene);
    }

    // Renders `samples` samples of w x h from `cam` and returns linear RGBA.
    std::vector<float> render(uint32_t w, uint32_t h, const gpu_scene::Camera& cam, uint32_t samples,
                              uint32_t bounces = 3) {
        if (target.width != w || target.height != h) {
            renderer::render_target_destroy(&target);
            EXPECT_EQ(renderer::render_target_create(&r, w, h, rhi::Texture_Format::RGBA16_Float, &target),
                      renderer::Render_Error::None);
        }
        // Without this, samples from an earlier render of the same size would count towards the
        // new total.
        renderer::render_target_reset_accumulation(&target);
        renderer::Render_Settings s = settings(bounces);
        while (target.sample_count < samples) {
            renderer::render_sample_async(&r, &queue, &pool, scene, &target, &cam, s);
            renderer::render_target_wait_idle(&target);
        }
        return read_back();
    }
};

// Whether the device's buffer registry, resource slots and the queue's
// residency sets are back where they were.
struct Device_Snapshot {
    // Only sizes are compared, so equal snapshots show that as many entries exist, not that they
    // are the same ones.
    size_t buffers = 0, free_slots = 0, sets = 0;
    static Device_Snapshot of(const rhi::Device& d, const rhi::Queue& q) {
        return {d.buffer_registry.size(), d.resource_free_list.size(), rhi::queue_attached_residency_set_count(&q)};
    }
    bool operator==(const Device_Snapshot&) const = default;
};

}  // namespace upload_test
