// Decoded-image records: sizes, ownership and names.

#include "image/image.h"

namespace image {

int64_t image_pixel_type_bytes(Image_Pixel_Type type) {
    switch (type) {
    case Image_Pixel_Type::U8: return 1;
    case Image_Pixel_Type::U16: return 2;
    case Image_Pixel_Type::F16: return 2;
    case Image_Pixel_Type::F32: return 4;
    }
    return 1;
}

Image_Size_Result image_pixel_bytes(const Image* img) {
    Image_Size_Result r;
    if (!img || img->width < 0 || img->height < 0 || img->channels < 0) return r;
    int64_t bytes = image_pixel_type_bytes(img->pixel_type);
    if (__builtin_mul_overflow(bytes, img->width, &bytes)) return r;
    if (__builtin_mul_overflow(bytes, img->height, &bytes)) return r;
    if (__builtin_mul_overflow(bytes, img->channels, &bytes)) return r;
    r.bytes = bytes;
    r.ok = true;
    return r;
}

Image_Pixel_Owner image_pixel_owner(const Image* img) {
    if (!img) return Image_Pixel_Owner::None;
    // The caller's buffer is never ours, whatever the other fields say.
    if (img->caller_buffer) return Image_Pixel_Owner::Caller;
    if (!img->pixels) return Image_Pixel_Owner::None;
    if (img->stb_owned) return Image_Pixel_Owner::Stb;
    return Image_Pixel_Owner::Allocator;
}

std::pmr::memory_resource* image_owning_allocator(const Image* img) {
    if (img && img->allocator) return img->allocator;
    return std::pmr::get_default_resource();
}

const char* enum_name(Image_Pixel_Type type) {
    switch (type) {
    case Image_Pixel_Type::U8: return "U8";
    case Image_Pixel_Type::U16: return "U16";
    case Image_Pixel_Type::F16: return "F16";
    case Image_Pixel_Type::F32: return "F32";
    }
    return nullptr;
}

const char* enum_name(Image_Format_Kind kind) {
    switch (kind) {
    case Image_Format_Kind::Unknown: return "Unknown";
    case Image_Format_Kind::PNG: return "PNG";
    case Image_Format_Kind::JPEG: return "JPEG";
    case Image_Format_Kind::EXR: return "EXR";
    case Image_Format_Kind::Radiance_HDR: return "Radiance_HDR";
    case Image_Format_Kind::BMP: return "BMP";
    }
    return nullptr;
}

}  // namespace image
