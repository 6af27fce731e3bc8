#pragma once
// Importance-sampling distributions of latitude-longitude environment images.
//
// The distribution is piecewise constant over the pixels, each weighted by its
// luminance times sin(theta) of its row (rows are rings of the sphere that
// shrink towards the poles). It is stored as one marginal cumulative table over
// the rows followed by one conditional cumulative table over the columns of
// each row:
//   data[0 .. H]                               marginal, H + 1 values from 0 to 1
//   data[(H + 1) + r (W + 1) .. + W]           row r's conditional, W + 1 values from 0 to 1
// The last entry of every table is exactly 1.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

namespace image {
struct Image;
}

namespace renderer {

struct Env_CDF_Table {
    uint32_t width = 0;
    uint32_t height = 0;
    float total_weight = 0;  // mean of luminance x sin(theta) over the image, at least 1e-6
    uint32_t reserved = 0;
    std::pmr::vector<float> data;
};

struct Env_CDF_Result {
    Env_CDF_Table table;
    bool ok = false;
};

// Builds the tables from width x height RGBA f32 pixels (rows top to bottom).
// Pixels with a NaN or infinite colour channel weigh like black ones, so a few
// broken pixels cannot spoil the distribution. The data is allocated on
// `allocator` (the default resource when null); false when it cannot be.
// Asserts "Environment map width must be positive", "Environment map height
// must be positive", "pixels_rgba slice is smaller than width * height * 4".
Env_CDF_Result build_env_cdf_from_rgba_f32(std::span<const float> pixels_rgba, int32_t width, int32_t height,
                                           std::pmr::memory_resource* allocator);

// Builds the tables from a decoded image of any pixel type and channel count
// (one or two channels read as grey, three or more as RGB). False for an image
// without pixels, with a size that is not positive or too large, or when
// memory cannot be had.
Env_CDF_Result build_env_cdf_from_loaded_image(const image::Image* img, std::pmr::memory_resource* allocator);

}  // namespace renderer
