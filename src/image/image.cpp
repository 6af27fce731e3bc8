// Decoded-image records: sizes, ownership and names.

#include "image/image.h"

#include "common/format.h"

namespace image {

// Takes a sample type to the size of one channel value, not of a pixel: an RGBA image needs four
// times as much. The switch names the four members and has no default, so a value cast from
// outside the enumeration falls through to the 1 below.
int64_t image_pixel_type_bytes(Image_Pixel_Type type) {
    switch (type) {
    case Image_Pixel_Type::U8: return 1;
    case Image_Pixel_Type::U16: return 2;
    case Image_Pixel_Type::F16: return 2;
    case Image_Pixel_Type::F32: return 4;
    }
    return 1;
}

// Multiplies channel size, width, height and channels, checking each step. A 1920 x 1080 F32 image
// with 4 channels gives 4 * 1920 * 1080 * 4 = 33177600. A zero dimension succeeds with 0 bytes; a
// null record fails.
Image_Size_Result image_pixel_bytes(const Image* img) {
    Image_Size_Result r;
    if (!img || img->width < 0 || img->height < 0 || img->channels < 0) return r;
    int64_t bytes = image_pixel_type_bytes(img->pixel_type);
    // The builtin stores the wrapped product even when it reports overflow, so the product stays
    // in the local and reaches `r` only after the last multiplication has passed.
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
    // Tested before `stb_owned`, so a record with that flag set but no pixels owns nothing to
    // release.
    if (!img->pixels) return Image_Pixel_Owner::None;
    if (img->stb_owned) return Image_Pixel_Owner::Stb;
    return Image_Pixel_Owner::Allocator;
}

std::string image_decode_loss_text(const Image_Decode_Loss& loss) {
    std::string text;
    // Puts "; " between parts but not before the first, so a record with no loss keeps the text
    // empty.
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (loss.lost_tiles > 0)
        add(common::format("%d of %d tiles are missing or damaged and decode black", loss.lost_tiles, loss.tiles));
    if (loss.truncated) add("its image data ends before the last interlace pass; the pixels never stored are black");
    if (loss.data_check_failed) add("its image data fails its Adler-32 check: some pixels may not be the ones stored");
    if (loss.data_overlong) add("its image data runs on past the image's size: the pixels may be wrong");
    if (loss.data_unchecked) add("its image data ends before its Adler-32 check value: the pixels could not be checked");
    if (loss.header_crc_wrong) add("its IHDR chunk fails its CRC check (the header was read as it stands)");
    const uint16_t crc = loss.chunks_crc_wrong;
    if (crc & PNG_CRC_WRONG_PLTE) add("its palette (PLTE chunk) fails its CRC check: some colours may be wrong");
    if (crc & PNG_CRC_WRONG_TRNS)
        add("its transparency (tRNS chunk) fails its CRC check: what shows through may be wrong");
    static const struct {
        uint16_t bit;
        const char* name;
    } COLOUR_CHUNKS[] = {{PNG_CRC_WRONG_GAMA, "gAMA"}, {PNG_CRC_WRONG_CHRM, "cHRM"}, {PNG_CRC_WRONG_SRGB, "sRGB"},
                         {PNG_CRC_WRONG_ICCP, "iCCP"}, {PNG_CRC_WRONG_CICP, "cICP"}};
    std::string colour;
    int colour_chunks = 0;
    // Joins the names of the failing colour chunks into one part. With the gAMA and cHRM bits set
    // it builds "gAMA, cHRM" with a count of 2, which also selects the plural "chunks" below.
    for (const auto& c : COLOUR_CHUNKS)
        if (crc & c.bit) colour += (colour_chunks++ ? ", " : "") + std::string(c.name);
    if (colour_chunks)
        add(common::format("its colour space (%s chunk%s) fails its CRC check: its colours may be converted wrongly",
                           colour, colour_chunks > 1 ? "s" : ""));
    if (crc & PNG_CRC_WRONG_EXIF)
        add("its orientation (eXIf chunk) fails its CRC check: the image may be turned the wrong way");
    if (crc & (PNG_CRC_WRONG_IDAT | PNG_CRC_WRONG_FDAT)) {
        const bool both = (crc & PNG_CRC_WRONG_IDAT) && (crc & PNG_CRC_WRONG_FDAT);
        add(common::format("its image data (%s) fails its CRC check: some pixels may be wrong",
                           both ? "IDAT, fdAT chunks" : (crc & PNG_CRC_WRONG_IDAT) ? "IDAT chunk" : "fdAT chunk"));
    }
    if (crc & (PNG_CRC_WRONG_ACTL | PNG_CRC_WRONG_FCTL))
        add("its animation (acTL or fcTL chunk) fails its CRC check: the frames may be put together wrongly");
    if (loss.unused_chunks_crc_wrong == 1)
        add("1 chunk that no pixel depends on fails its CRC check");
    else if (loss.unused_chunks_crc_wrong > 1)
        add(common::format("%d chunks that no pixel depends on fail their CRC check", loss.unused_chunks_crc_wrong));
    if (loss.data_trailing_bytes > 0)
        add(common::format("%d bytes after the end of its compressed image data were not read",
                           loss.data_trailing_bytes));
    return text;
}

// Missing pixels outrank doubtful ones: a truncated image that also fails its Adler-32 is
// "incomplete". A wrong header CRC, unchecked data, trailing bytes or failing unused chunks alone
// return null although the text is not empty, so callers must not take null to mean there is
// nothing to say.
const char* image_decode_loss_kind(const Image_Decode_Loss& loss) {
    if (loss.lost_tiles > 0 || loss.truncated) return "incomplete";
    if (loss.data_check_failed || loss.data_overlong || loss.chunks_crc_wrong) return "damaged";
    return nullptr;
}

// Accepts a null image and then gives the default resource. It does not look at who owns the
// pixels, so ask `image_pixel_owner` first and release through this only for `Allocator`.
std::pmr::memory_resource* image_owning_allocator(const Image* img) {
    if (img && img->allocator) return img->allocator;
    return std::pmr::get_default_resource();
}

}  // namespace image
