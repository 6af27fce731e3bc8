// ============================================================================
// Scene-level light sampling and multiple importance sampling.
//
// Next-event estimation first picks the group of finite lights (probability
// compute_finite_light_group_prob) or the infinite lights, then one light of
// the group - finite ones through the light tree when there is one, uniformly
// otherwise - and samples it. A BSDF-sampled path that meets an area light
// asks intersect_scene_lights for the emission and the density next-event
// estimation gives that direction, selection included. The two estimates are
// combined with the power heuristic (exponent 2); a density at or below 1e-6 on
// either side, or a delta light, gives the estimate weight 1.
// ============================================================================

// Power-heuristic weight of the strategy with density pdf_this against one with
// density pdf_other. Written as a ratio so that huge densities cannot overflow.
inline float light_mis_power_heuristic(float pdf_this, float pdf_other) {
    if (!(pdf_this > 1e-6f) || !(pdf_other > 1e-6f)) return 1.0f;
    float r = pdf_other / pdf_this;
    return 1.0f / (1.0f + r * r);
}

// Weight of a next-event sample against the BSDF density of the same pair of
// directions; delta lights are never weighted.
inline float light_sample_mis_weight(thread const LightSample& s, float bsdf_pdf) {
    if (s.is_delta) return 1.0f;
    return light_mis_power_heuristic(s.pdf, bsdf_pdf);
}

// Samples one finite light by kind; unknown kinds are sampled as spheres or
// points.
inline bool sample_finite_light(device const Light& light, float3 p, uint64_t textures_buffer_addr,
                                ResourceDescriptorHeap_t ResourceDescriptorHeap, thread Sampler& sampler,
                                thread LightSample& s) {
    switch (light.type) {
        case LightType::Rect_Area:
            return sample_rect_area_light(light, p, textures_buffer_addr, ResourceDescriptorHeap, sampler, s);
        case LightType::Ellipse_Area:
            return sample_ellipse_area_light(light, p, textures_buffer_addr, ResourceDescriptorHeap, sampler, s);
        case LightType::Cylinder_Area: return sample_cylinder_area_light(light, p, sampler, s);
        case LightType::Spot: return sample_spot_light(light, p, sampler, s);
        default: return sample_sphere_point_light(light, p, sampler, s);
    }
}

// Intersects one finite light by kind; spots are never hit, unknown kinds are
// spheres (as they are sampled).
inline bool intersect_finite_light(device const Light& light, float3 o, float3 dir, uint64_t textures_buffer_addr,
                                   ResourceDescriptorHeap_t ResourceDescriptorHeap, thread float& t,
                                   thread float3& Le, thread float& density) {
    switch (light.type) {
        case LightType::Rect_Area:
            return intersect_rect_area_light(light, o, dir, textures_buffer_addr, ResourceDescriptorHeap, t, Le,
                                             density);
        case LightType::Ellipse_Area:
            return intersect_ellipse_area_light(light, o, dir, textures_buffer_addr, ResourceDescriptorHeap, t, Le,
                                                density);
        case LightType::Cylinder_Area: return intersect_cylinder_light(light, o, dir, t, Le, density);
        case LightType::Spot: return false;
        default: return intersect_sphere_light(light, o, dir, t, Le, density);
    }
}

inline bool sample_scene_light(device const Light* lights, uint light_count, device const Infinite_Light* infinite_lights,
                               uint infinite_count, device const Light_Tree_Node* tree_nodes, uint tree_node_count,
                               device const Light_Portal* portals, uint portal_count, uint64_t textures_buffer_addr,
                               ResourceDescriptorHeap_t ResourceDescriptorHeap, float3 p, float3 n,
                               bool allow_backface, thread Sampler& sampler, thread LightSample& s) {
    s.L = float3(0.0f, 0.0f, 1.0f);
    s.distance = 0.0f;
    s.Li = float3(0.0f);
    s.pdf = 0.0f;
    s.is_delta = false;
    if (lights == nullptr) light_count = 0u;
    if (infinite_lights == nullptr) infinite_count = 0u;
    if (light_count == 0u && infinite_count == 0u) return false;

    float u = sampler.next_1d();
    float p_f = compute_finite_light_group_prob(light_count, infinite_count);
    bool ok;
    float selection;
    if (u < p_f && light_count > 0u) {
        float u_f = clamp(u / max(p_f, 1e-6f), 0.0f, LIGHT_U_MAX);
        uint index = 0u;
        float p_t = 0.0f;
        bool from_tree = tree_nodes != nullptr && tree_node_count > 0u &&
                         sample_light_tree_gpu(tree_nodes, tree_node_count, p, u_f, index, p_t) &&
                         index < light_count;
        if (!from_tree) {
            index = min(uint(u_f * float(light_count)), light_count - 1u);
            p_t = 1.0f / float(light_count);
        }
        selection = p_f * p_t;
        ok = sample_finite_light(lights[index], p, textures_buffer_addr, ResourceDescriptorHeap, sampler, s);
    } else if (infinite_count > 0u) {
        float u_i = clamp((u - p_f) / max(1.0f - p_f, 1e-6f), 0.0f, LIGHT_U_MAX);
        uint index = min(uint(u_i * float(infinite_count)), infinite_count - 1u);
        selection = (1.0f - p_f) / float(infinite_count);
        device const Infinite_Light& light = infinite_lights[index];
        if (light.type == InfiniteLightType::Distant_Sun)
            ok = sample_distant_sun_light(light, sampler, s);
        else
            ok = sample_environment_infinite_light(light, p, n, textures_buffer_addr, ResourceDescriptorHeap,
                                                   portals, portal_count, sampler, s, allow_backface);
    } else {
        return false;
    }
    if (!ok) return false;
    if (!allow_backface && !(dot(n, s.L) > 0.0f)) return false;
    s.pdf *= selection;
    return true;
}

inline bool intersect_scene_lights(device const Light* lights, uint light_count, uint infinite_count,
                                   device const Light_Tree_Node* tree_nodes, uint tree_node_count,
                                   device const uint* leaf_map, uint64_t textures_buffer_addr,
                                   ResourceDescriptorHeap_t ResourceDescriptorHeap, float3 origin, float3 direction,
                                   float max_distance, thread float& t, thread float3& Le, thread float& density) {
    t = max_distance;
    Le = float3(0.0f);
    density = 0.0f;
    if (lights == nullptr || light_count == 0u) return false;
    // Every light is tested: the tree bounds the lights' emission, not their
    // shapes along a ray.
    uint hit_index = 0u;
    bool hit = false;
    for (uint i = 0u; i < light_count; ++i) {
        float ti;
        float3 Li;
        float di;
        if (!intersect_finite_light(lights[i], origin, direction, textures_buffer_addr, ResourceDescriptorHeap, ti, Li,
                                    di))
            continue;
        if (!(ti > 0.001f && ti < t)) continue;
        t = ti;
        Le = Li;
        density = di;
        hit_index = i;
        hit = true;
    }
    if (!hit) return false;
    float select = tree_nodes != nullptr && tree_node_count > 0u
                       ? eval_light_tree_select_prob_gpu(tree_nodes, tree_node_count, leaf_map, light_count, hit_index,
                                                         origin)
                       : 1.0f / float(light_count);
    density *= compute_finite_light_group_prob(light_count, infinite_count) * select;
    return true;
}
