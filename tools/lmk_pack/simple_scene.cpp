// The bundled sample scene: a small studio with a curved backdrop, four
// objects in distinct OpenPBR materials, a camera, a point light and a soft
// ambient light.

#include <cmath>

#include "lmk_pack/pack_writer.h"
#include "maths/maths.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace lmk_pack {

namespace {

using V3 = std::array<float, 3>;
// Builds scene descriptions in memory for the package writer: meshes from parametric shapes,
// material graphs from surface presets, and two whole packages put together from them. The shape
// helpers model with +Y up, wind triangles counter-clockwise as seen from the side their normals
// point to, and double the vertices where a UV range wraps round. Meshes keep these axes;
// simple_scene turns its camera, light and instance transforms to +Z up instead. Geometries,
// materials and instances refer to each other by list position and by id, so the order in which
// they are pushed matters.
constexpr double PI = 3.14159265358979323846;

// The casts must be explicit, because narrowing a double to a float inside braces does not
// compile.
V3 _v(double x, double y, double z) { return {(float)x, (float)y, (float)z}; }

// Curved studio backdrop (a cyclorama): flat floor towards the camera that
// bends up into a back wall, extruded along x.
Geometry_Desc _backdrop() {
    // Sweeps a 19-point profile between x = -12 and x = 12: two floor points, 16 arc points and
    // the wall top, which gives 38 vertices and 36 triangles.
    Geometry_Desc g;
    g.name = "Backdrop";
    const double half_width = 12, front = 10, bend_z = -3, radius = 4, wall_top = 9;
    std::vector<std::array<double, 4>> profile;  // z, y, normal z, normal y
    profile.push_back({front, 0, 0, 1});
    profile.push_back({bend_z, 0, 0, 1});
    const int arc = 16;
    // Starts at 1 because angle 0 is the bend_z point already pushed. The arc's centre is z = -3,
    // y = 4 and the normals point to it: i = 8 gives z = -5.83, y = 1.17 with normal (0.71, 0.71),
    // and i = 16 ends at z = -7, y = 4, where the straight wall takes over.
    for (int i = 1; i <= arc; ++i) {
        double a = (PI / 2) * i / arc;
        profile.push_back({bend_z - radius * std::sin(a), radius - radius * std::cos(a), std::sin(a), std::cos(a)});
    }
    profile.push_back({bend_z - radius, wall_top, 1, 0});
    // v follows the running length along the profile, not the point index, so a texture keeps an
    // even scale over floor, bend and wall. The total is about 13 + 6.28 + 5 = 24.28, which puts
    // the start of the bend at v = 0.54.
    double length = 0;
    std::vector<double> v_coord = {0};
    for (size_t i = 1; i < profile.size(); ++i) {
        length += std::hypot(profile[i][0] - profile[i - 1][0], profile[i][1] - profile[i - 1][1]);
        v_coord.push_back(length);
    }
    for (size_t i = 0; i < profile.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
            double x = side ? half_width : -half_width;
            g.positions.push_back(_v(x, profile[i][1], profile[i][0]));
            g.normals.push_back(_v(0, profile[i][3], profile[i][2]));
            g.uv_sets[0].push_back({(float)(side ? 1.0 : 0.0), (float)(v_coord[i] / length)});
        }
    }
    for (uint32_t i = 0; i + 1 < profile.size(); ++i) {
        uint32_t a = 2 * i, b = a + 1, c = a + 2, d = a + 3;  // a,b near; c,d further along the profile
        // On the floor, a to b runs along +X and a to d also goes towards -Z, so their cross
        // product points to +Y like the stored normal. Another order would turn the surface away
        // from the camera.
        g.indices.insert(g.indices.end(), {a, b, d, a, d, c});
    }
    return g;
}

// Gives every face four vertices of its own, 24 in all, since a corner shared by three faces could
// hold just one normal and one UV.
Geometry_Desc _box(float size) {
    Geometry_Desc g;
    g.name = "Cube";
    const float h = size / 2;
    // Each face: normal, tangent u, tangent v (u x v = normal).
    const V3 faces[6][3] = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
                            {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
                            {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}};
    for (const auto& f : faces) {
        uint32_t base = (uint32_t)g.positions.size();
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto& c : corners) {
            V3 p;
            // Steps from the centre to the face along the normal, then to the corner along both
            // tangents. For size 1.1, the first corner of the +X face is 0.55 * (1, -1, 1).
            for (int k = 0; k < 3; ++k) p[k] = h * (f[0][k] + c[0] * f[1][k] + c[1] * f[2][k]);
            g.positions.push_back(p);
            g.normals.push_back(f[0]);
            g.uv_sets[0].push_back({(c[0] + 1) / 2, (c[1] + 1) / 2});
        }
        g.indices.insert(g.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    }
    return g;
}

// Lies flat around the Y axis, centred on the origin. Both loops run one step past the full turn,
// so the seam has separate vertices for UV 0 and 1: 48 segments and 16 sides give 49 * 17 = 833
// vertices.
Geometry_Desc _torus(float major, float minor, int segments, int sides) {
    Geometry_Desc g;
    g.name = "Torus";
    for (int i = 0; i <= segments; ++i) {
        double u = 2 * PI * i / segments;
        for (int j = 0; j <= sides; ++j) {
            double v = 2 * PI * j / sides;
            V3 n = _v(std::cos(v) * std::cos(u), std::sin(v), -std::cos(v) * std::sin(u));
            double ring = major + minor * std::cos(v);
            g.positions.push_back(_v(ring * std::cos(u), minor * std::sin(v), -ring * std::sin(u)));
            g.normals.push_back(n);
            g.uv_sets[0].push_back({(float)i / segments, (float)j / sides});
        }
    }
    const uint32_t row = (uint32_t)sides + 1;
    for (uint32_t i = 0; i < (uint32_t)segments; ++i) {
        for (uint32_t j = 0; j < (uint32_t)sides; ++j) {
            uint32_t a = i * row + j, b = a + 1, c = a + row, d = c + 1;
            // The ring angle turns from +X towards -Z; this order faces outwards only with that
            // direction, so the minus signs on sin(u) and the winding must change together.
            g.indices.insert(g.indices.end(), {a, c, d, a, d, b});
        }
    }
    return g;
}

// Stands on y = 0 and reaches up to height, unlike the other solids, which are centred on the
// origin. The wall has bottom vertices at even indices and top ones at odd indices.
Geometry_Desc _cylinder(float radius, float height, int segments) {
    Geometry_Desc g;
    g.name = "Cylinder";
    for (int i = 0; i <= segments; ++i) {  // side wall
        double a = 2 * PI * i / segments;
        V3 n = _v(std::cos(a), 0, -std::sin(a));
        for (int k = 0; k < 2; ++k) {
            g.positions.push_back({n[0] * radius, k ? height : 0.0f, n[2] * radius});
            g.normals.push_back(n);
            g.uv_sets[0].push_back({(float)i / segments, (float)k});
        }
    }
    for (uint32_t i = 0; i < (uint32_t)segments; ++i) {
        uint32_t a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        g.indices.insert(g.indices.end(), {a, c, d, a, d, b});
    }
    for (int cap = 0; cap < 2; ++cap) {  // bottom (0) and top (1)
        float y = cap ? height : 0.0f;
        V3 n = {0, cap ? 1.0f : -1.0f, 0};
        // The caps repeat the rim because their normals point along Y while the wall's point
        // sideways. With 48 segments the wall takes indices 0 to 97, so the bottom centre is 98
        // and the top centre 148.
        uint32_t centre = (uint32_t)g.positions.size();
        g.positions.push_back({0, y, 0});
        g.normals.push_back(n);
        g.uv_sets[0].push_back({0.5f, 0.5f});
        for (int i = 0; i <= segments; ++i) {
            double a = 2 * PI * i / segments;
            g.positions.push_back(_v(std::cos(a) * radius, y, -std::sin(a) * radius));
            g.normals.push_back(n);
            g.uv_sets[0].push_back({(float)(0.5 + 0.5 * std::cos(a)), (float)(0.5 + 0.5 * std::sin(a))});
        }
        for (uint32_t i = 0; i < (uint32_t)segments; ++i) {
            uint32_t a = centre + 1 + i, b = a + 1;
            // Seen from above, the rim runs counter-clockwise, which suits the top; the bottom
            // swaps a and b to face down.
            if (cap)
                g.indices.insert(g.indices.end(), {centre, a, b});
            else
                g.indices.insert(g.indices.end(), {centre, b, a});
        }
    }
    return g;
}

// Stores the matrix as four groups of four: the images of the x, y and z axes, then the
// translation in elements 12 to 14. A yaw of 30 degrees sends +X to (0.87, 0, -0.5).
std::array<float, 16> _placement(double x, double y, double z, double yaw_degrees) {
    double a = yaw_degrees * PI / 180.0;
    float c = (float)std::cos(a), s = (float)std::sin(a);
    return {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, (float)x, (float)y, (float)z, 1};
}

// The set is modelled with +Y up; the package (like every scene the viewport
// shows) is +Z up. This turns a modelled direction or point into the package's
// axes: +Y becomes +Z and +Z becomes -Y.
V3 _z_up(V3 v) { return {v[0], -v[2], v[1]}; }

// Turns the three axis images and the translation but leaves the fourth element of each group
// alone. The result applies the placement first and the axis change second, so meshes modelled
// with +Y up need no change. A translation of (-2.1, 0.8, 0.2) becomes (-2.1, -0.2, 0.8).
std::array<float, 16> _z_up(const std::array<float, 16>& m) {
    std::array<float, 16> r = m;
    for (int c = 0; c < 4; ++c) {
        V3 v = _z_up(V3{m[c * 4 + 0], m[c * 4 + 1], m[c * 4 + 2]});
        for (int k = 0; k < 3; ++k) r[c * 4 + k] = v[k];
    }
    return r;
}

}  // namespace

// Each pole is a full row of coincident vertices, so that every segment has its own u there. Both
// segments and rings are divisors and must not be zero.
Geometry_Desc uv_sphere_geometry(float radius, int segments, int rings) {
    Geometry_Desc g;
    g.name = "Sphere";
    for (int r = 0; r <= rings; ++r) {
        double theta = PI * r / rings;
        for (int s = 0; s <= segments; ++s) {
            double phi = 2 * PI * s / segments;
            V3 n = _v(std::sin(theta) * std::cos(phi), std::cos(theta), -std::sin(theta) * std::sin(phi));
            g.normals.push_back(n);
            g.positions.push_back({n[0] * radius, n[1] * radius, n[2] * radius});
            g.uv_sets[0].push_back({(float)s / segments, 1.0f - (float)r / rings});
        }
    }
    const uint32_t row = (uint32_t)segments + 1;
    for (uint32_t r = 0; r < (uint32_t)rings; ++r) {
        for (uint32_t s = 0; s < (uint32_t)segments; ++s) {
            uint32_t a = r * row + s, b = a + 1, c = a + row, d = c + 1;
            // In the first row a and b coincide at the pole, and in the last row c and d do, so
            // the triangle using both would have no area and is left out. 48 segments and 24 rings
            // give 48 * 46 = 2208 triangles.
            if (r != 0) g.indices.insert(g.indices.end(), {a, c, b});
            if (r + 1 != (uint32_t)rings) g.indices.insert(g.indices.end(), {b, c, d});
        }
    }
    return g;
}

Graph_Desc pbr_material_graph(const nodes::Pbr_Surface_Preset& preset, const std::vector<Pbr_Input>& inputs) {
    nodes::Node_Graph graph = nodes::build_pbr_surface_preset_graph(preset, nullptr);
    for (const nodes::Node& n : graph.nodes) {
        if (n.type_id != nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id) continue;
        for (const Pbr_Input& e : inputs) {
            nodes::Socket_Handle s = nodes::socket_find_by_identifier(&graph, n.handle, false, e.identifier);
            // An identifier the surface node lacks is skipped silently, so a misspelt input leaves
            // the preset's value in place.
            if (s == nodes::INVALID_SOCKET) continue;
            nodes::socket_get(&graph, s).value = e.colour ? nodes::socket_value_floats(e.value[0], e.value[1], e.value[2])
                                                          : nodes::socket_value_float(e.value[0]);
        }
    }
    // The description has to be taken before the temporary graph is destroyed.
    Graph_Desc desc = graph_from_node_graph(graph);
    nodes::graph_destroy(&graph);
    return desc;
}

Package_Desc minimal_package() {
    Package_Desc p;
    p.world_color = {0.1f, 0.2f, 0.3f};
    p.world_strength = 0.5f;
    Camera_Desc cam;
    cam.id = 11;
    cam.name = "Cam";
    cam.position = {0, 1, 5};
    cam.hfov = 0.8f;
    cam.focal_length = 50;
    p.cameras.push_back(cam);
    Light_Desc light;
    light.id = 21;
    light.name = "Lamp";
    light.file_type = 1;
    light.position = {1, 4, 2};
    light.size_a = 0.25f;
    light.color = {1, 0.5f, 0.25f};
    light.intensity = 10;
    p.lights.push_back(light);
    nodes::Pbr_Surface_Preset preset;
    preset.base_color[0] = 0.9f;
    preset.base_color[1] = 0.1f;
    preset.base_color[2] = 0.1f;
    p.materials.push_back({7, "Red", 0, pbr_material_graph(preset, {})});
    Geometry_Desc g;
    g.id = 31;
    g.name = "Tetra";
    g.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Four outward-facing triangles; for instance 0, 2, 1 lies in the z = 0 plane and faces -Z.
    g.indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    g.submeshes = {{0, 12, 0}};
    // Must come after the positions are set and before push_back, which stores a copy of g.
    geometry_compute_bounds(&g);
    p.geometries.push_back(g);
    Instance_Desc inst;
    inst.id = 41;
    // Matches the geometry's id of 31. The material index below is a position in the list, not the
    // material's id of 7.
    inst.prototype_id = 31;
    inst.name = "Tetra_1";
    inst.material_index = 0;
    inst.transform = _placement(2, 0, 0, 0);
    p.instances.push_back(inst);
    return p;
}

Package_Desc simple_scene() {
    Package_Desc p;
    p.world_color = {0.78f, 0.82f, 0.9f};
    p.world_strength = 0.35f;

    // Camera looking slightly down at the objects.
    Camera_Desc cam;
    cam.id = 1;
    cam.name = "Studio_Camera";
    const maths::Vec3 eye = {0.0f, 2.2f, 7.5f};
    const maths::Vec3 target = {0.0f, 0.7f, 0.0f};
    const maths::Vec3 to_target = target - eye;
    const float distance = maths::length(to_target);
    const maths::Vec3 f = to_target / distance;
    // Has to be normalised because f also tilts down: f is about (0, -0.2, -0.98), so side has
    // length 0.98. A view straight up or down would make that length zero and the division below
    // invalid.
    const maths::Vec3 side = {-f.z, 0.0f, f.x};  // forward x (0, 1, 0)
    const maths::Vec3 r = side / maths::length(side);
    const maths::Vec3 u = maths::cross(r, f);
    cam.position = _z_up(maths::array3(eye));
    cam.forward = _z_up(maths::array3(f));
    cam.up = _z_up(maths::array3(u));
    cam.right = _z_up(maths::array3(r));
    cam.focal_length = 40;
    cam.focus_distance = distance;
    cam.f_stop = 0;
    cam.near_clip = 0.05f;
    cam.far_clip = 500;
    cam.sensor_width = 36;
    cam.sensor_height = 24;
    p.cameras.push_back(cam);

    Light_Desc key;
    key.id = 1;
    key.name = "Key_Light";
    key.file_type = 1;  // sphere
    key.position = _z_up(V3{3.0f, 5.0f, 4.0f});
    key.size_a = 0.6f;
    key.color = {1.0f, 0.95f, 0.88f};
    key.intensity = 80.0f;
    p.lights.push_back(key);

    // Materials: backdrop, gold, red lacquer, teal plastic, brushed steel.
    {
        // The material blocks follow the order of the shapes below, because the loop uses one
        // index for both.
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = m.base_color[1] = m.base_color[2] = 0.62f;
        m.roughness = 0.85f;
        p.materials.push_back({0, "Backdrop_Matte", 0, pbr_material_graph(m, {})});
    }
    {
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = 1.0f;
        m.base_color[1] = 0.78f;
        m.base_color[2] = 0.34f;
        m.metalness = 1.0f;
        m.roughness = 0.22f;
        p.materials.push_back({1, "Gold", 0, pbr_material_graph(m, {})});
    }
    {
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = 0.72f;
        m.base_color[1] = 0.06f;
        m.base_color[2] = 0.05f;
        m.roughness = 0.45f;
        // Just the first number of each value is given, since colour stays false and the input is
        // then written as a single float.
        p.materials.push_back(
            {2, "Red_Lacquer", 0, pbr_material_graph(m, {{"coat_weight", {1.0f}}, {"coat_roughness", {0.05f}}})});
    }
    {
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = 0.05f;
        m.base_color[1] = 0.45f;
        m.base_color[2] = 0.48f;
        m.roughness = 0.35f;
        p.materials.push_back({3, "Teal_Plastic", 0, pbr_material_graph(m, {})});
    }
    {
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = 0.8f;
        m.base_color[1] = 0.8f;
        m.base_color[2] = 0.82f;
        m.metalness = 1.0f;
        m.roughness = 0.4f;
        p.materials.push_back({4, "Brushed_Steel", 0, pbr_material_graph(m, {})});
    }

    std::vector<Geometry_Desc> shapes = {_backdrop(), uv_sphere_geometry(0.8f, 48, 24), _box(1.1f), _torus(0.55f, 0.22f, 48, 16),
                                         _cylinder(0.4f, 1.5f, 48)};
    // One entry per shape, in the same order; a new shape needs a placement and a material too.
    // The heights rest each solid on the floor: 0.8 is the sphere's radius, 0.55 half the cube's
    // size and 0.22 the torus's minor radius, while the cylinder already starts at 0.
    const std::array<float, 16> placements[5] = {
        _placement(0, 0, 0, 0),        _placement(-2.1, 0.8, 0.2, 0), _placement(-0.1, 0.55, -0.9, 30),
        _placement(1.7, 0.22, 0.6, 0), _placement(2.6, 0, -1.6, 0),
    };
    for (uint32_t i = 0; i < shapes.size(); ++i) {
        Geometry_Desc& g = shapes[i];
        g.prototype_index = i;
        g.id = 100 + i;
        g.material_index = i;
        geometry_compute_bounds(&g);
        // g is moved from here, so the instance name below is read from the stored geometry.
        p.geometries.push_back(std::move(g));

        Instance_Desc inst;
        inst.id = 200 + i;
        // Must equal the id given to the geometry above.
        inst.prototype_id = 100 + i;
        inst.name = p.geometries.back().name + "_Instance";
        inst.prototype_index = i;
        inst.material_index = (int32_t)i;
        inst.transform = _z_up(placements[i]);
        p.instances.push_back(inst);
    }
    return p;
}

}  // namespace lmk_pack
