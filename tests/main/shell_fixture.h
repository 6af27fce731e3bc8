#pragma once
// A small scene for the shell's tests: one mesh of two quads side by side in
// the plane y = 0 (submesh 0 the left quad x in [-4, 0], submesh 1 the right
// quad x in [0, 4], z in [-3, 3]) with materials "Left" and "Right", one
// instance "Panel", and a camera at (0, -10, 0) looking along +Y with +Z up.

#include "ir_scene/gpu/types.h"

namespace shell_test {

inline gpu_scene::Camera fixture_camera() {
    gpu_scene::Camera c;
    c.name = "Front";
    auto& m = c.transform.m;  // m[column][row]
    m[0][0] = 1;              // right +X
    m[1][2] = 1;              // up +Z
    m[2][1] = -1;             // back -Y
    m[3][1] = -10;
    m[3][3] = 1;
    c.focal_length = 35;
    c.horizontal_aperture = 36;
    c.vertical_aperture = 24;
    c.focus_distance = 10;
    c.near_clip = 0.01f;
    c.far_clip = 1000;
    return c;
}

inline gpu_scene::Scene two_quad_scene(bool second_instance = false) {
    gpu_scene::Scene s;
    gpu_scene::Mesh mesh;
    mesh.name = "Quads";
    mesh.positions = {{-4, 0, -3}, {0, 0, -3}, {0, 0, 3}, {-4, 0, 3}, {0, 0, -3}, {4, 0, -3}, {4, 0, 3}, {0, 0, 3}};
    mesh.normals.assign(8, {0, -1, 0});
    mesh.indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    gpu_scene::SubMesh left;
    left.indices_start = 0;
    left.indices_count = 6;
    left.material_index = 0;
    gpu_scene::SubMesh right = left;
    right.indices_start = 6;
    right.material_index = 1;
    mesh.submeshes = {left, right};
    mesh.bounds_min = {-4, 0, -3};
    mesh.bounds_max = {4, 0, 3};
    mesh.bounds_valid = true;
    s.meshes.push_back(std::move(mesh));
    gpu_scene::Instance inst;
    inst.name = "Panel";
    inst.mesh_index = 0;
    for (int i = 0; i < 4; ++i) inst.transform.m[i][i] = 1;
    s.instances.push_back(std::move(inst));
    if (second_instance) {
        // The same mesh again, 20 units behind the first (hidden by it).
        gpu_scene::Instance back;
        back.name = "";
        back.mesh_index = 0;
        for (int i = 0; i < 4; ++i) back.transform.m[i][i] = 1;
        back.transform.m[3][1] = 20;
        s.instances.push_back(std::move(back));
    }
    for (const char* name : {"Left", "Right", "Third"}) {
        gpu_scene::Material m;
        m.name = name;
        m.index = uint32_t(s.materials.size());
        s.materials.push_back(std::move(m));
    }
    s.cameras.push_back(fixture_camera());
    return s;
}

}  // namespace shell_test
