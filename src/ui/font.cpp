/*
 * Turns UTF-8 text into glyph quads backed by a one-byte-per-pixel atlas, and measures, cuts,
 * wraps and places carets in text. Drawing goes through shape_text, which decodes runes, picks a
 * face, rasterises glyphs not seen before, packs them into the atlas and caches the finished line
 * until font_prune_line_cache drops it. Two glyph caches live in the font: one keyed by rune,
 * which measuring and carets read, and one keyed by face and glyph id, which shaping uses. The
 * platform layer works in device pixels at size times DPI scale, while results handed out are
 * divided by that scale. A font needs font_init and an atlas needs font_atlas_init before glyphs
 * can be drawn, and the prune call belongs between frames, since it frees glyph arrays that
 * earlier calls returned.
 */
#include "ui/font.h"
#include "ui/ui_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "ui/font_platform_internal.h"

namespace ui {

// Each thread has its own pair of pointers, so a font or atlas set on one thread is not seen on
// another; the deinit functions reset the calling thread's pointer only.
thread_local UI_Font* g_default_font = nullptr;
thread_local Font_Atlas* g_font_atlas = nullptr;

// A scale that is zero or negative counts as 1, so the divisions by it further down never meet
// zero.
static float _scale(const UI_Font* font) { return font->dpi_scale > 0 ? font->dpi_scale : 1.0f; }

// ---------------------------------------------------------------------------
// UTF-8

uint32_t utf8_decode(std::string_view s, size_t* i) {
    // Reads s[*i] unchecked, so the caller must keep *i below the size. In return each path moves
    // *i on by at least one byte, which is what ends the decoding loops below.
    const size_t n = s.size();
    const unsigned char c = (unsigned char)s[*i];
    if (c < 0x80) {
        *i += 1;
        return c;
    }
    // The lead byte's high bits give the length. A stray continuation byte or an invalid lead
    // gives 0, and that case, like a sequence running past the end, consumes one byte and yields
    // U+FFFD.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || *i + (size_t)len > n) {
        *i += 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 A6 the value goes 0x2, 0x80, 0x2026.
    uint32_t r = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = (unsigned char)s[*i + (size_t)k];
        // Only the lead byte is skipped, so a valid character that follows a broken sequence is
        // still decoded.
        if ((cc & 0xC0) != 0x80) {
            *i += 1;
            return 0xFFFD;
        }
        r = (r << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80, for example, decodes to
    // 0, below the 0x80 that a two-byte form must reach.
    static const uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < min_for_len[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        *i += 1;
        return 0xFFFD;
    }
    *i += (size_t)len;
    return r;
}

// Returns the number of bytes written, 1 to 4, and adds no terminator. Values that UTF-8 cannot
// carry are written as U+FFFD, which takes three bytes.
int utf8_encode(uint32_t r, char out[4]) {
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
    if (r < 0x80) {
        out[0] = (char)r;
        return 1;
    }
    if (r < 0x800) {
        out[0] = (char)(0xC0 | (r >> 6));
        out[1] = (char)(0x80 | (r & 0x3F));
        return 2;
    }
    if (r < 0x10000) {
        out[0] = (char)(0xE0 | (r >> 12));
        out[1] = (char)(0x80 | ((r >> 6) & 0x3F));
        out[2] = (char)(0x80 | (r & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (r >> 18));
    out[1] = (char)(0x80 | ((r >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((r >> 6) & 0x3F));
    out[3] = (char)(0x80 | (r & 0x3F));
    return 4;
}

// ---------------------------------------------------------------------------
// Creation

void font_init(UI_Font* font, std::pmr::memory_resource* allocator, const char* font_file) {
    // The name, size and DPI scale must be set beforehand, as they decide the platform font made
    // here. Size 14 at scale 2 creates a 28-pixel font, and an ascent of 26 pixels is stored as
    // 13. When creation fails, the three metrics keep the values they had.
    font->allocator = allocator;
    const float scale = _scale(font);
    font->platform_font = _font_platform_create(font->name, font->size * scale, font_file);
    if (font->platform_font) {
        float a = 0, d = 0, l = 0;
        _font_platform_metrics(font->platform_font, &a, &d, &l);
        font->ascent = a / scale;
        font->descent = d / scale;
        font->leading = l / scale;
    }
    font->line_height = font->ascent + font->descent + font->leading;
    // An estimate from the ascent, not a figure the platform reports.
    font->cap_height = font->ascent * 0.7f;
    font->glyphs.reserve(256);
    font->glyph_ids.reserve(512);
    font->shape_cache.reserve(128);
}

static void _free_shaped(UI_Font* font, Shaped_Text& t) {
    // The byte count must equal the one _shape allocated, so glyph_count may not change in
    // between. Clearing the pointer makes a second call do nothing.
    if (t.glyphs && font->allocator)
        font->allocator->deallocate(const_cast<Shaped_Glyph*>(t.glyphs), sizeof(Shaped_Glyph) * (size_t)t.glyph_count,
                                    alignof(Shaped_Glyph));
    t.glyphs = nullptr;
    t.glyph_count = 0;
}

void font_deinit(UI_Font* font) {
    // The glyph arrays belong to the cache, so they must be freed before the entries that point to
    // them are cleared. Shaped text that shape_text returned from this cache is invalid
    // afterwards.
    for (auto& [key, c] : font->shape_cache) _free_shaped(font, c.text);
    font->shape_cache.clear();
    font->glyphs.clear();
    font->glyph_ids.clear();
    _font_platform_destroy(font->platform_font);
    font->platform_font = nullptr;
    if (g_default_font == font) g_default_font = nullptr;
}

bool font_atlas_init(Font_Atlas* atlas, std::pmr::memory_resource* allocator) {
    atlas->allocator = allocator ? allocator : std::pmr::get_default_resource();
    atlas->width = 1024;
    atlas->height = 1024;
    // One byte of coverage per pixel. Width and height must stay unchanged afterwards, because
    // font_atlas_deinit computes the size to free from them.
    const size_t bytes = (size_t)atlas->width * (size_t)atlas->height;
    try {
        atlas->pixels = static_cast<uint8_t*>(atlas->allocator->allocate(bytes, 16));
    } catch (...) {
        // Null pixels mark an atlas without storage; packing then reports that there is no room,
        // and _rune_advance falls back to an estimate.
        atlas->pixels = nullptr;
        return false;
    }
    std::memset(atlas->pixels, 0, bytes);
    // Starting at 1 leaves a zeroed texel along the left and top edges.
    atlas->cursor_x = 1;
    atlas->cursor_y = 1;
    atlas->row_height = 0;
    atlas->dirty = true;
    atlas->full_reported = false;
    return true;
}

void font_atlas_deinit(Font_Atlas* atlas) {
    if (atlas->pixels)
        atlas->allocator->deallocate(atlas->pixels, (size_t)atlas->width * (size_t)atlas->height, 16);
    atlas->pixels = nullptr;
    if (g_font_atlas == atlas) g_font_atlas = nullptr;
}

void font_cache_ascii(Font_Atlas* atlas, UI_Font* font) {
    // Fills the rune cache with the 95 printable ASCII characters, so measure_text finds their
    // advances there. The quads themselves are not needed here, and a glyph that finds no room is
    // just not cached.
    Glyph_Quad q;
    for (uint32_t r = 32; r <= 126; ++r) font_atlas_cache_glyph(atlas, font, r, &q);
}

// ---------------------------------------------------------------------------
// Rasterising and packing

struct _Bitmap_Box {
    int W = 0, H = 0;
    float fx = 0, fy = 0;  // floor of the ink box's left and bottom
};

// Ink box with 4 pixels of margin on every side; blank glyphs get a box as wide
// as their advance and as tall as the font.
static _Bitmap_Box _bitmap_box(const UI_Font* font, Platform_Glyph_Metrics m) {
    const float scale = _scale(font);
    if (m.w <= 0 || m.h <= 0) {
        const float a = font->ascent * scale, d = font->descent * scale;
        // The substitute box runs from the descent below the baseline up to the ascent. Where the
        // advance or the height is not positive, the font's pixel size stands in.
        m.x = 0;
        m.y = -d;
        m.w = m.advance > 0 ? m.advance : font->size * scale;
        m.h = a + d > 0 ? a + d : font->size * scale;
    }
    _Bitmap_Box b;
    b.fx = std::floor(m.x);
    b.fy = std::floor(m.y);
    // Rounding outwards keeps partly covered edge pixels, and the 8 is the margin of both sides.
    // Ink from 0.6 to 8.4 spans columns 0 to 9, which gives a width of 17.
    b.W = (int)(std::ceil(m.x + m.w) - b.fx) + 8;
    b.H = (int)(std::ceil(m.y + m.h) - b.fy) + 8;
    return b;
}

// Packs a W x H coverage bitmap; false when the atlas has no room.
static bool _atlas_pack(Font_Atlas* atlas, const uint8_t* coverage, int W, int H, int* ox, int* oy) {
    // This test also guarantees that the glyph fits a fresh row, so the wrap below happens at most
    // once a call, and a failed call repeated does not push cursor_y further down.
    if (!atlas->pixels || W + 2 >= atlas->width) return false;  // wider than the atlas can ever hold
    // Glyphs are packed in rows, left to right. A full row is closed and the next starts one texel
    // below its tallest glyph: from y 1 with height 20 it moves to y 22.
    if (atlas->cursor_x + W + 1 >= atlas->width) {
        atlas->cursor_x = 1;
        atlas->cursor_y += atlas->row_height + 1;
        atlas->row_height = 0;
    }
    // Nothing is ever evicted, so a glyph of this height stays out, although a lower one may still
    // fit in the remaining strip.
    if (atlas->cursor_y + H + 1 >= atlas->height) return false;
    for (int r = 0; r < H; ++r)
        std::memcpy(atlas->pixels + (size_t)(atlas->cursor_y + r) * (size_t)atlas->width + (size_t)atlas->cursor_x,
                    coverage + (size_t)r * (size_t)W, (size_t)W);
    *ox = atlas->cursor_x;
    *oy = atlas->cursor_y;
    // The extra texel leaves a zeroed column between neighbours.
    atlas->cursor_x += W + 1;
    if (H > atlas->row_height) atlas->row_height = H;
    atlas->dirty = true;
    return true;
}

// Small means the box holds no pixel besides its margin, so nothing is packed; Full means the
// atlas has no room; Failed means the platform did not draw the glyph.
enum class _Raster_Result { Ok, Small, Full, Failed };

// Rasterises one glyph, packs it and builds its quad (advance filled by the caller).
static _Raster_Result _raster_glyph(Font_Atlas* atlas, UI_Font* font, const void* face, uint16_t glyph_id,
                                    const Platform_Glyph_Metrics& m, Glyph_Quad* q) {
    const float scale = _scale(font);
    _Bitmap_Box b = _bitmap_box(font, m);
    // The margins alone take 8 pixels, so less than 9 leaves no column or row of ink. A blank
    // glyph normally passes, because its box was replaced by one with the size of its advance.
    if (b.W < 9 || b.H < 9) return _Raster_Result::Small;
    common::Temp_Scope scratch;
    std::pmr::vector<uint8_t> coverage((size_t)b.W * (size_t)b.H, 0, scratch.allocator());
    // The offsets move the glyph so that the floor of its ink box lands on pixel 4 of both axes.
    // With fx at -2 the shift is 6, and -2 + 6 = 4.
    if (!_font_platform_rasterize(font->platform_font, face, glyph_id, b.W, b.H, 4 - (int)b.fx, 4 - (int)b.fy,
                                  coverage.data()))
        return _Raster_Result::Failed;
    int ox = 0, oy = 0;
    if (!_atlas_pack(atlas, coverage.data(), b.W, b.H, &ox, &oy)) return _Raster_Result::Full;
    q->uv_min[0] = (float)ox / (float)atlas->width;
    q->uv_min[1] = (float)oy / (float)atlas->height;
    q->uv_max[0] = (float)(ox + b.W) / (float)atlas->width;
    q->uv_max[1] = (float)(oy + b.H) / (float)atlas->height;
    q->size[0] = (float)b.W / scale;
    q->size[1] = (float)b.H / scale;
    // Bearings include the margin. The vertical one is the height of the box's top above the
    // baseline: with ink from -3 to 9, H is 20 and 20 - 4 - 3 = 13, the 9 of ink plus 4 of margin.
    q->bearing[0] = (b.fx - 4) / scale;
    q->bearing[1] = ((float)b.H - 4 + b.fy) / scale;
    return _Raster_Result::Ok;
}

bool font_atlas_cache_glyph(Font_Atlas* atlas, UI_Font* font, uint32_t rune, Glyph_Quad* out) {
    // Any result except a full atlas is stored under the rune, failures included, so the platform
    // is asked once per rune. False is returned only for a full atlas, and then `out` is left
    // untouched.
    auto it = font->glyphs.find(rune);
    if (it != font->glyphs.end()) {
        *out = it->second;
        return true;
    }
    if (!font->platform_font) {
        *out = Glyph_Quad{};
        font->glyphs[rune] = *out;
        return true;
    }
    const float scale = _scale(font);
    char utf8[4];
    // The decoder reads no further than the length given by the lead byte, so the unwritten end of
    // the buffer is not looked at. The cache key stays the rune as it was passed in.
    utf8_encode(rune, utf8);  // normalises surrogates and out-of-range values
    size_t at = 0;
    uint32_t normal = utf8_decode(std::string_view(utf8, 4), &at);
    uint16_t glyph_id = 0;
    const void* face = _font_platform_face_for_rune(font->platform_font, normal, &glyph_id);
    Platform_Glyph_Metrics m;
    if (!face || !_font_platform_glyph_metrics(font->platform_font, face, glyph_id, &m)) {
        // Without a face or metrics the rune gets an empty quad half the font size wide, so it
        // takes up room but draws nothing.
        Glyph_Quad q;
        q.advance = font->size * 0.5f;
        font->glyphs[rune] = q;
        *out = q;
        return true;
    }
    Glyph_Quad q;
    switch (_raster_glyph(atlas, font, face, glyph_id, m, &q)) {
        case _Raster_Result::Full:
            // Reported once: a full atlas stays full, and repeating the line every
            // frame would flood the console.
            if (!atlas->full_reported) {
                std::fprintf(stderr, "[UI_ERROR] Font atlas capacity reached (%dx%d). Glyph '%c' (rune %d) dropped.\n",
                             atlas->width, atlas->height, rune < 0x80 ? (char)rune : '?', (int)rune);
                atlas->full_reported = true;
            }
            // Not stored, so the rune is tried again at the next request.
            return false;
        case _Raster_Result::Failed:
            q = Glyph_Quad{};
            q.advance = font->size * 0.5f;
            break;
        case _Raster_Result::Small:
            q = Glyph_Quad{};
            [[fallthrough]];
        case _Raster_Result::Ok:
            // The platform's advance is in device pixels; the cached one is in the font's own
            // units.
            q.advance = m.advance / scale;
            break;
    }
    font->glyphs[rune] = q;
    *out = q;
    return true;
}

// ---------------------------------------------------------------------------
// Shaping

static uint64_t _shape_key(const UI_Font* font, std::string_view text) {
    // FNV-1a over the bytes of the text.
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    // Size and scale enter bit for bit, size in the upper half. Changing either one therefore
    // leads to new entries, and the old lines go at a later prune because nothing refreshes them.
    uint32_t size_bits, scale_bits;
    std::memcpy(&size_bits, &font->size, 4);
    std::memcpy(&scale_bits, &font->dpi_scale, 4);
    return h ^ (((uint64_t)size_bits << 32) | scale_bits);
}

static float _line_height(const UI_Font* font) {
    return font->line_height > 0 ? font->line_height : font->ascent + font->descent;
}

// Shapes one line into `allocator`; glyphs that do not fit the atlas are left out.
static Shaped_Text _shape(Font_Atlas* atlas, UI_Font* font, std::string_view text, std::pmr::memory_resource* allocator) {
    Shaped_Text result;
    result.line_height = _line_height(font);
    // Without a platform font the result has a line height but no glyphs and no width.
    if (!font->platform_font) return result;
    const float scale = _scale(font);
    std::vector<Shaped_Glyph> glyphs;
    glyphs.reserve(text.size());
    // The pen runs in device pixels and is divided by the scale only when a position or the width
    // is stored.
    float pen = 0;
    const void* prev_face = nullptr;
    uint16_t prev_glyph = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t rune = utf8_decode(text, &i);
        uint16_t gid = 0;
        const void* face = _font_platform_face_for_rune(font->platform_font, rune, &gid);
        // Kerning applies only between glyphs of the same face, since a glyph id has no meaning in
        // another one.
        if (face == prev_face && prev_face) pen += _font_platform_kerning(font->platform_font, face, prev_glyph, gid);
        // The face is part of the key because the same id names different glyphs in different
        // faces.
        Glyph_ID_Key key{face, gid};
        auto it = font->glyph_ids.find(key);
        Glyph_Quad q;
        bool have = false;
        if (it != font->glyph_ids.end()) {
            q = it->second;
            have = true;
        } else {
            Platform_Glyph_Metrics m;
            if (_font_platform_glyph_metrics(font->platform_font, face, gid, &m)) {
                switch (_raster_glyph(atlas, font, face, gid, m, &q)) {
                    case _Raster_Result::Ok: q.advance = m.advance / scale; have = true; break;
                    case _Raster_Result::Small: q = Glyph_Quad{}; q.advance = m.advance / scale; have = true; break;
                    case _Raster_Result::Full:
                    case _Raster_Result::Failed:
                        pen += m.advance;  // keep the layout; the glyph is left out
                        break;
                }
                // A glyph that was dropped is not stored, so the next line that needs it tries to
                // rasterise it again.
                if (have) font->glyph_ids[key] = q;
            }
        }
        if (have) {
            Shaped_Glyph g;
            std::memcpy(g.uv_min, q.uv_min, sizeof q.uv_min);
            std::memcpy(g.uv_max, q.uv_max, sizeof q.uv_max);
            std::memcpy(g.size, q.size, sizeof q.size);
            std::memcpy(g.bearing, q.bearing, sizeof q.bearing);
            g.advance = q.advance;
            g.position[0] = pen / scale;
            g.position[1] = 0;
            glyphs.push_back(g);
            // Multiplying the advance by the scale turns it back into pixels, so cached and fresh
            // glyphs move the pen alike.
            pen += q.advance * scale;
        }
        prev_face = face;
        prev_glyph = gid;
    }
    result.width = pen / scale;
    // A line without glyphs allocates nothing, which is why _free_shaped tests the pointer.
    if (!glyphs.empty()) {
        auto* mem = static_cast<Shaped_Glyph*>(
            allocator->allocate(sizeof(Shaped_Glyph) * glyphs.size(), alignof(Shaped_Glyph)));
        std::memcpy(mem, glyphs.data(), sizeof(Shaped_Glyph) * glyphs.size());
        result.glyphs = mem;
        result.glyph_count = (int32_t)glyphs.size();
    }
    return result;
}

Shaped_Text shape_text(Font_Atlas* atlas, UI_Font* font, std::string_view text, std::pmr::memory_resource* allocator) {
    // With a font allocator the glyphs belong to the line cache, `allocator` is ignored, and the
    // result lasts until a prune drops the entry or the font is torn down. Without one the line is
    // shaped anew at each call into `allocator`, or into the temporary allocator when that is
    // null.
    if (text.empty() || !font) return {};
    if (!font->allocator) return _shape(atlas, font, text, allocator ? allocator : common::temp_allocator());
    const uint64_t key = _shape_key(font, text);
    auto it = font->shape_cache.find(key);
    if (it != font->shape_cache.end()) {
        // The fresh stamp carries the entry through the next prune.
        it->second.used = font->shape_generation;
        return it->second.text;
    }
    Shaped_Text t = _shape(atlas, font, text, font->allocator);
    font->shape_cache[key] = UI_Font::Cached_Shape{t, font->shape_generation};
    return t;
}

// Called once a frame, before it is built: the lines the last frame did not
// use go (a line whose text changes every frame, a counter or a timer, would
// otherwise leave one entry a frame behind it), and a frame that shaped more
// than 2047 lines starts the next one with none.
void font_prune_line_cache(UI_Font* font) {
    if (font->shape_cache.size() > 2047) {
        for (auto& [key, c] : font->shape_cache) _free_shaped(font, c.text);
        font->shape_cache.clear();
    } else {
        for (auto it = font->shape_cache.begin(); it != font->shape_cache.end();) {
            // A line used in generation 7 survives the prune that ends it. If generation 8 does
            // not use it, the next prune finds 7 below 8 and frees it.
            if (it->second.used >= font->shape_generation) {
                ++it;
                continue;
            }
            _free_shaped(font, it->second.text);
            it = font->shape_cache.erase(it);
        }
    }
    // Must follow the sweep: raised earlier, it would make the lines of the last frame look stale
    // too.
    font->shape_generation++;
}

// ---------------------------------------------------------------------------
// Measuring and carets

Text_Size measure_text(UI_Font* font, std::string_view text) {
    // Empty text has no height either, whereas a lone newline counts as one line.
    if (!font || text.empty()) return {};
    const float scale = _scale(font);
    float widest = 0;
    int lines = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        float w = 0;
        bool estimated = false;
        for (size_t i = 0; i < line.size();) {
            uint32_t r = utf8_decode(line, &i);
            auto it = font->glyphs.find(r);
            if (it != font->glyphs.end()) {
                w += it->second.advance;
            } else {
                // A guess for a rune not cached yet. It stands only if the platform cannot measure
                // the line below.
                w += font->size * 0.55f;
                estimated = true;
            }
        }
        // One uncached rune is enough to have the whole line measured again by the platform,
        // kerning included. This uses metrics only, so measuring never draws into the atlas.
        if (estimated && font->platform_font) {
            // The typographic width of the line as the rasteriser lays it out.
            float pen = 0;
            const void* prev_face = nullptr;
            uint16_t prev = 0;
            for (size_t i = 0; i < line.size();) {
                uint32_t r = utf8_decode(line, &i);
                uint16_t gid = 0;
                const void* face = _font_platform_face_for_rune(font->platform_font, r, &gid);
                if (face == prev_face && prev_face) pen += _font_platform_kerning(font->platform_font, face, prev, gid);
                Platform_Glyph_Metrics m;
                if (_font_platform_glyph_metrics(font->platform_font, face, gid, &m)) pen += m.advance;
                prev_face = face;
                prev = gid;
            }
            if (pen > 0) w = pen / scale;
        }
        if (w > widest) widest = w;
        ++lines;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        // So "a\n" counts one line and "a\n\n" two.
        if (start == text.size()) break;  // a trailing newline adds no line
    }
    if (lines < 1) lines = 1;
    return {widest, _line_height(font) * (float)lines};
}

Text_Size _measure_default_text(std::string_view text, float size) {
    UI_Font* font = g_default_font;
    Text_Size s = measure_text(font, text);
    // Scales the default font's measurements linearly: with a font of size 14, asking for 28
    // doubles both numbers. A size that is not positive leaves them as measured.
    if (font && size > 0 && font->size > 0) {
        s.width *= size / font->size;
        s.height *= size / font->size;
    }
    return s;
}

static float _rune_advance(UI_Font* font, uint32_t rune) {
    // Unlike measure_text, a miss here rasterises the glyph into this thread's atlas and caches
    // it, so later calls get its real advance. With no atlas, or a full one, the estimate is used.
    auto it = font->glyphs.find(rune);
    if (it != font->glyphs.end()) return it->second.advance;
    Font_Atlas* atlas = g_font_atlas;
    Glyph_Quad q;
    if (atlas && atlas->pixels && font_atlas_cache_glyph(atlas, font, rune, &q)) return q.advance;
    return font->size * 0.55f;
}

// Measuring leaves out kerning, which only narrows: a text this much wider
// than its room still fits.
static constexpr float FIT_SLACK = 0.5f;
// U+2026, one rune of three bytes.
static constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// The byte offsets of `text`'s rune boundaries, 0 and its size included.
static std::vector<size_t> _rune_cuts(std::string_view text) {
    // Holds one more entry than there are runes: a one-byte rune followed by a two-byte one gives
    // 0, 1, 3. Cutting only at these offsets never splits a character.
    std::vector<size_t> cuts{0};
    for (size_t i = 0; i < text.size();) {
        utf8_decode(text, &i);
        cuts.push_back(i);
    }
    return cuts;
}

// The most of `head` that fits with the ellipsis and `tail` after it: its
// first runes, or with `middle` its first and last in equal shares around
// the ellipsis. False when not even the bare ellipsis and `tail` fit.
static bool _cut_head(std::string_view head, std::string_view tail, bool middle, float width,
                      const std::function<float(std::string_view)>& measure, std::string* out) {
    const std::vector<size_t> cuts = _rune_cuts(head);
    auto build = [&](size_t n) {
        // `n` counts the runes kept on both sides together, the odd one going to the front: 5
        // gives 3 and 2. As n never exceeds the rune count, the two parts cannot overlap.
        const size_t first = middle ? (n + 1) / 2 : n, last = middle ? n / 2 : 0;
        std::string_view keep = head.substr(0, cuts[first]);
        while (!keep.empty() && keep.back() == ' ') keep.remove_suffix(1);
        std::string_view end = head.substr(cuts[cuts.size() - 1 - last]);
        while (!end.empty() && end.front() == ' ') end.remove_prefix(1);
        out->assign(keep).append(ELLIPSIS).append(end).append(tail);
        return measure(*out) <= width + FIT_SLACK;
    };
    if (!build(0)) return false;
    size_t lo = 0, hi = cuts.size() - 1;
    while (lo < hi) {
        // Rounds up because `lo` may become `mid`: with lo 3 and hi 4, rounding down would give 3
        // again and again.
        const size_t mid = (lo + hi + 1) / 2;
        if (build(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    // The last probe may have been one that was too wide, so the best cut is built once more into
    // `out`.
    build(lo);
    return true;
}

// The ellipsis and the shortest end of `text` that fits after it, begun at
// its next "/" when one is left.
static bool _cut_start(std::string_view text, float width, const std::function<float(std::string_view)>& measure,
                       std::string* out) {
    const std::vector<size_t> cuts = _rune_cuts(text);
    // `k` is the number of runes dropped from the front, so a larger k gives a shorter string.
    auto build = [&](size_t k) {
        out->assign(ELLIPSIS).append(text.substr(cuts[k]));
        return measure(*out) <= width + FIT_SLACK;
    };
    size_t lo = 0, hi = cuts.size() - 1;  // the first start that fits (the whole end never does)
    if (!build(hi)) return false;
    while (lo < hi) {
        // Rounds down, the mirror of _cut_head, because here `hi` may become `mid`.
        const size_t mid = (lo + hi) / 2;
        if (build(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    size_t start = cuts[lo];
    // Moving on to a slash only shortens the text. If "ocs/a.txt" is the longest end that fits,
    // "/a.txt" is shown after the ellipsis. The size test covers the case where only the bare
    // ellipsis fits.
    if (start < text.size() && text[start] != '/') {
        const size_t slash = text.find('/', start);
        if (slash != std::string_view::npos) start = slash;
    }
    out->assign(ELLIPSIS).append(text.substr(start));
    return true;
}

std::string cut_text(std::string_view text, float width, Text_Cut cut,
                     const std::function<float(std::string_view)>& measure) {
    // Text that fits comes back unchanged; an empty result for text that does not means that not
    // even the ellipsis has room.
    if (measure(text) <= width + FIT_SLACK) return std::string(text);
    std::string out;
    if (cut == Text_Cut::Start) return _cut_start(text, width, measure, &out) ? out : std::string();
    if (cut == Text_Cut::Fields) {
        static constexpr std::string_view SEPARATOR = " | ";
        // Drops whole fields from the end, so "a | b | c" is tried as "a | b" and then as "a",
        // each with an ellipsis. The test for end > 0 keeps end - 1 from wrapping around.
        for (size_t end = text.rfind(SEPARATOR); end != std::string_view::npos && end > 0;
             end = text.rfind(SEPARATOR, end - 1)) {
            out.assign(text.substr(0, end)).append(" ").append(ELLIPSIS);
            if (measure(out) <= width + FIT_SLACK) return out;
        }
        // No shortened list fits, so the first field alone is cut like plain text below.
        text = text.substr(0, text.find(SEPARATOR));
    }
    const bool middle = cut == Text_Cut::Name_Middle;
    const bool named = cut == Text_Cut::Name || cut == Text_Cut::Name_Middle;
    // For the name cuts, the part before ": " gives way and the rest stays whole, as in "Rough…: 2
    // MB". If that rest leaves no room, the text is cut as a single piece instead.
    const size_t colon = named ? text.find(": ") : std::string_view::npos;
    if (colon != std::string_view::npos && colon > 0 &&
        _cut_head(text.substr(0, colon), text.substr(colon), middle, width, measure, &out))
        return out;
    return _cut_head(text, {}, middle, width, measure, &out) ? out : std::string();
}

std::string_view fit_text(UI_Font* font, std::string_view text, float width, std::pmr::memory_resource* allocator,
                          Text_Cut cut) {
    // The result is either the caller's own view or a copy in `allocator`, so it is valid only as
    // long as both live. The copy has no terminator.
    auto measure = [font](std::string_view s) { return measure_text(font, s).width; };
    if (measure(text) <= width + FIT_SLACK) return text;
    const std::string shown = cut_text(text, width, cut, measure);
    if (shown.empty()) return {};
    char* out = static_cast<char*>(allocator->allocate(shown.size(), 1));
    std::memcpy(out, shown.data(), shown.size());
    return {out, shown.size()};
}

std::vector<std::string> wrap_text(UI_Font* font, std::string_view text, float width) {
    // A null font measures everything as 0, so then only newlines break lines.
    return wrap_words(text, width, [font](std::string_view s) { return measure_text(font, s).width; });
}

std::vector<std::string> wrap_words(std::string_view text, float width,
                                    const std::function<float(std::string_view)>& measure) {
    std::vector<std::string> lines;
    // A width of zero or less means no limit.
    auto fits = [&](std::string_view s) { return width <= 0 || measure(s) <= width + FIT_SLACK; };
    size_t start = 0;
    while (true) {
        // Each newline starts a new paragraph, and each paragraph yields at least one line. Empty
        // text thus gives one empty line, and a trailing newline adds one, unlike in measure_text.
        const size_t nl = text.find('\n', start);
        std::string_view paragraph = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string line;
        bool open = false;  // `line` holds a word (it may be empty of bytes)
        size_t at = 0;
        // The `<=` lets the empty word after a trailing space through. Runs of spaces make empty
        // words as well, so "a  b" keeps both spaces when it fits.
        while (at <= paragraph.size()) {
            size_t end = paragraph.find(' ', at);
            if (end == std::string_view::npos) end = paragraph.size();
            std::string_view word = paragraph.substr(at, end - at);
            at = end + 1;
            if (open) {
                std::string wider = line + " " + std::string(word);
                if (fits(wider)) {
                    line = std::move(wider);
                    continue;
                }
                // The space at the break belongs to neither line.
                lines.push_back(std::move(line));
                line.clear();
            }
            // A word alone on its line, cut while it is wider than the line:
            // after the last separator of the longest head that fits (a path
            // breaks after a slash, a name after an underscore) when that
            // keeps at least half of the head, else after the head itself;
            // at least one rune a line.
            while (!fits(word)) {
                size_t cut = 0;
                for (size_t i = 0; i < word.size();) {
                    utf8_decode(word, &i);
                    // The first rune is accepted without measuring, so `cut` is never 0 and each
                    // round shortens the word.
                    if (cut > 0 && !fits(word.substr(0, i))) break;
                    cut = i;
                }
                // Reached when a single rune is wider than the line; it is kept whole, which ends
                // the loop.
                if (cut >= word.size()) break;
                const size_t separator = word.substr(0, cut).find_last_of("/\\_-.,:;");
                // With a head of 10 bytes, a separator at index 6 moves the cut to 7, while one at
                // index 3 is ignored because 4 is less than 5. The separator stays at the end of
                // the upper line.
                if (separator != std::string_view::npos && separator + 1 >= cut / 2) cut = separator + 1;
                lines.emplace_back(word.substr(0, cut));
                word.remove_prefix(cut);
            }
            // What is left of a cut word opens the next line, and following words may still join
            // it.
            line.assign(word);
            open = true;
        }
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

float font_calc_cursor_x(UI_Font* font, std::string_view text, int byte_index) {
    if (!font || text.empty() || byte_index <= 0) return 0;
    // An index past the end is clamped, and one inside a character counts the whole character,
    // because the loop decodes complete runes.
    const size_t end = std::min((size_t)byte_index, text.size());
    float x = 0;
    for (size_t i = 0; i < end;) x += _rune_advance(font, utf8_decode(text, &i));
    return x;
}

int font_calc_cursor_index_from_x(UI_Font* font, std::string_view text, float x) {
    if (!font || text.empty() || x <= 0) return 0;
    float sum = 0;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        float adv = _rune_advance(font, utf8_decode(text, &i));
        // The caret goes to the nearer edge of the rune. With two advances of 10, x below 5 gives
        // the first rune, 5 up to 15 the second, and 15 or more the end. Using the same advances
        // as font_calc_cursor_x keeps the two functions in step.
        if (x < sum + adv * 0.5f) return (int)start;
        sum += adv;
    }
    return (int)text.size();
}

}  // namespace ui
