#pragma once
// PNG scanline un-filtering (filter types None, Sub, Up, Average, Paeth) on
// 128-bit vectors.
//
// Besides the one-row dispatcher there are kernels that turn 3-byte RGB rows
// into 4-byte RGBA rows (alpha 255) while un-filtering, so that a 3-channel
// image never needs an un-filtered RGB copy, and "wavefront" kernels that
// un-filter a block of 4 or 8 consecutive Sub, Average or Paeth rows together:
// row r runs one pixel behind row r - 1, so one vector holds the current pixel
// of every row and the serial chain of these filters is shared across rows.
//
// No kernel reads or writes outside its rows: destinations need no slack.
//
// Every kernel has a byte-wise scalar reference (`..._scalar`) with the plain
// definition, which the tests compare against.

#include <cstddef>
#include <cstdint>

namespace image {

// Adam7 passes: x and y origins and steps.
inline constexpr int64_t _ADAM7_X_ORIG[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr int64_t _ADAM7_Y_ORIG[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr int64_t _ADAM7_X_STEP[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr int64_t _ADAM7_Y_STEP[7] = {8, 8, 8, 4, 4, 2, 2};

// Un-filters one row of `row_bytes` bytes with `bpp` bytes per pixel (1 to 8).
// `prior` is the previous un-filtered row (null means a row of zeros: the first
// row of an image or of an Adam7 pass). Destination and source may not
// overlap. False for a filter type above 4.
bool _png_defilter_scanline_simd(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior,
                                 int64_t row_bytes, int64_t bpp);

// Row to row kernels; `len` is the row length in bytes. `prior` must not be null.
void _png_defilter_sub_bpp3_simd(uint8_t* dst, const uint8_t* src, int64_t len);
void _png_defilter_sub_bpp4_simd(uint8_t* dst, const uint8_t* src, int64_t len);
void _png_defilter_sub_bpp8_simd(uint8_t* dst, const uint8_t* src, int64_t len);
void _png_defilter_up_simd16(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);
void _png_defilter_avg_bpp3_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);
void _png_defilter_avg_bpp4_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);
void _png_defilter_paeth_bpp3_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);
void _png_defilter_paeth_bpp4_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);
void _png_defilter_paeth_bpp8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int64_t len);

// RGB row (3 bytes per pixel) to RGBA row (4 bytes, alpha 255); `width` is in
// pixels. The prior row is the previous RGBA output row (its R, G, B bytes are
// used); null means zeros.
void _png_expand_rgb8_row_to_rgba8(uint8_t* dst, const uint8_t* src, int64_t width);
void _png_defilter_sub_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, int64_t width);
void _png_defilter_up_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                         int64_t width);
void _png_defilter_avg_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                          int64_t width);
void _png_defilter_paeth_bpp3_to_rgba8_simd(uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                            int64_t width);
// Dispatcher of the RGB to RGBA kernels (filter 0 expands). False for a filter above 4.
bool _png_defilter_rgb8_to_rgba8(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                 int64_t width);

// Wavefront kernels: 4 or 8 consecutive rows, each filtered with Sub, Average
// or Paeth. `filters` packs the rows' filter bytes, row r in byte r (4 marks
// Paeth, 3 Average, any other value Sub). `prior` is the row above the first one (null for zeros), in
// the destination layout (4 bytes per pixel). `width` is in pixels.
void _png_defilter_serial_bpp4_wavefront4(uint8_t* const dst[4], const uint8_t* const src[4], uint32_t filters,
                                          const uint8_t* prior, int64_t width);
void _png_defilter_serial_bpp4_wavefront8(uint8_t* const dst[8], const uint8_t* const src[8], uint64_t filters,
                                          const uint8_t* prior, int64_t width);
// The same for 3-byte RGB source rows written as RGBA rows (alpha 255).
void _png_defilter_serial_bpp3_wavefront4_rgba8(uint8_t* const dst[4], const uint8_t* const src[4],
                                                uint32_t filters, const uint8_t* prior_rgba, int64_t width);
void _png_defilter_serial_bpp3_wavefront8_rgba8(uint8_t* const dst[8], const uint8_t* const src[8],
                                                uint64_t filters, const uint8_t* prior_rgba, int64_t width);

// Byte-wise references.
bool _png_defilter_scanline_scalar(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior,
                                   int64_t row_bytes, int64_t bpp);
bool _png_defilter_rgb8_to_rgba8_scalar(uint8_t filter, uint8_t* dst, const uint8_t* src, const uint8_t* prior_rgba,
                                        int64_t width);

}  // namespace image
