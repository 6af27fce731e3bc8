// Rasteriser on FreeType, with fontconfig choosing the family and finding
// fallback fonts for characters the main font lacks.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/font_platform_internal.h"

namespace ui {

// Destruction closes the faces by walking by_file, which holds the main face too. The rune_face
// entries repeat those pointers, so closing a face through them would free it twice.
struct Platform_Font {
    FT_Library library = nullptr;
    FT_Face main = nullptr;
    float pixel_size = 0;
    std::vector<FT_Face> fallbacks;                     // opened on demand, owned
    std::unordered_map<std::string, FT_Face> by_file;  // file path -> opened face
    std::unordered_map<uint32_t, FT_Face> rune_face;    // rune -> face that draws it (nullptr: none)
};

static FT_Face _open_face(Platform_Font* f, const std::string& file, int index) {
    // A collection file holds several faces, so the index is part of the key: face 2 of "a.ttc" is
    // kept as "a.ttc#2".
    std::string key = file + "#" + std::to_string(index);
    auto it = f->by_file.find(key);
    if (it != f->by_file.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Face(f->library, file.c_str(), index, &face) != 0) face = nullptr;
    // FreeType takes the size in 26.6 fixed point, and at 72 dpi a point equals a pixel: 26 pixels
    // go in as 1664. A face that can't take the size is closed and counts as not opened.
    if (face && FT_Set_Char_Size(face, 0, (FT_F26Dot6)std::lround(f->pixel_size * 64.0f), 72, 72) != 0) {
        FT_Done_Face(face);
        face = nullptr;
    }
    // A failure is stored as null too, so a bad file is tried once and later calls return null
    // from the map.
    f->by_file[key] = face;
    if (face && face != f->main) f->fallbacks.push_back(face);
    return face;
}

// Asks fontconfig for the best file of `pattern`; fills file and index.
static bool _fc_match(FcPattern* pattern, std::string* file, int* index, std::string* family) {
    // Both substitutions have to run before the match, or the user's font rules and the default
    // properties would not count.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Fontconfig answers with the nearest font it has, so a match doesn't prove that the wanted
    // family or character is there. Callers check that themselves.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (!match) return false;
    FcChar8* path = nullptr;
    bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path;
    // The path belongs to the match and dies with it, so it is copied before the pattern is
    // destroyed. The same holds for the family.
    if (ok) {
        *file = reinterpret_cast<const char*>(path);
        int idx = 0;
        FcPatternGetInteger(match, FC_INDEX, 0, &idx);
        *index = idx;
        FcChar8* fam = nullptr;
        if (family && FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch && fam)
            *family = reinterpret_cast<const char*>(fam);
    }
    FcPatternDestroy(match);
    return ok;
}

// Returns a font the caller must hand to _font_platform_destroy, or null with everything already
// released.
Platform_Font* _font_platform_create(std::string_view family, float pixel_size, const char* font_file) {
    auto* f = new Platform_Font();
    f->pixel_size = pixel_size;
    if (FT_Init_FreeType(&f->library) != 0) {
        delete f;
        return nullptr;
    }
    std::string file;
    int index = 0;
    if (font_file) {
        file = font_file;
    } else if (FcInit()) {
        // The named family when the system has it, the system's sans-serif otherwise.
        std::string want(family), got;
        FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(want.c_str()));
        bool found = p && _fc_match(p, &file, &index, &got);
        if (p) FcPatternDestroy(p);
        // The name has to come back exactly. If "Helvetica" is answered with another family,
        // sans-serif is asked for instead; should that fail too, the nearest match stays in
        // `file`.
        if (!found || got != want) {
            FcPattern* sans = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
            std::string sans_file;
            int sans_index = 0;
            if (sans && _fc_match(sans, &sans_file, &sans_index, nullptr)) {
                file = sans_file;
                index = sans_index;
            }
            if (sans) FcPatternDestroy(sans);
        }
    }
    if (!file.empty()) f->main = _open_face(f, file, index);
    if (!f->main) {
        // Destroying works on a half-built font: the map may be empty or hold only a null face.
        _font_platform_destroy(f);
        return nullptr;
    }
    return f;
}

void _font_platform_destroy(Platform_Font* f) {
    if (!f) return;
    // Faces go before the library, since FT_Done_FreeType closes the faces still open and a later
    // FT_Done_Face would touch freed memory. Null entries are files that failed to open.
    for (auto& [key, face] : f->by_file)
        if (face) FT_Done_Face(face);
    if (f->library) FT_Done_FreeType(f->library);
    delete f;
}

void _font_platform_metrics(Platform_Font* f, float* ascent, float* descent, float* leading) {
    FT_Face face = f->main;
    float height;
    // With 26 pixels and 1000 units per em, an ascender of 800 gives 20.8, a descender of -200
    // gives 5.2 and a height of 1200 gives 31.2, which leaves a leading of 5.2.
    if (FT_IS_SCALABLE(face) && face->units_per_EM > 0) {
        // Design units scaled exactly: the size metrics are rounded to whole pixels.
        const float k = f->pixel_size / (float)face->units_per_EM;
        *ascent = (float)face->ascender * k;
        *descent = (float)-face->descender * k;
        height = (float)face->height * k;
    } else {
        // Bitmap fonts have no design units, so the 26.6 metrics of the chosen size are used.
        const FT_Size_Metrics& m = face->size->metrics;
        *ascent = (float)m.ascender / 64.0f;
        *descent = (float)-m.descender / 64.0f;
        height = (float)m.height / 64.0f;
    }
    *leading = std::max(0.0f, height - (*ascent + *descent));
}

const void* _font_platform_face_for_rune(Platform_Font* f, uint32_t rune, uint16_t* glyph_id) {
    FT_UInt g = FT_Get_Char_Index(f->main, rune);
    // Control characters stay with the main font even without a glyph, which saves a system search
    // for them.
    if (g != 0 || rune < 0x20) {
        *glyph_id = (uint16_t)g;
        return f->main;
    }
    auto it = f->rune_face.find(rune);
    FT_Face face = nullptr;
    // A stored null means the search was already made and found nothing.
    if (it != f->rune_face.end()) {
        face = it->second;
    } else {
        // Ask fontconfig for a font that covers the character.
        FcPattern* p = FcPatternCreate();
        FcCharSet* cs = FcCharSetCreate();
        FcCharSetAddChar(cs, rune);
        FcPatternAddCharSet(p, FC_CHARSET, cs);
        std::string file;
        int index = 0;
        if (FcInit() && _fc_match(p, &file, &index, nullptr)) {
            FT_Face candidate = _open_face(f, file, index);
            // The match is only the nearest font, so the face must prove that it has the rune
            // before it is accepted.
            if (candidate && FT_Get_Char_Index(candidate, rune) != 0) face = candidate;
        }
        FcCharSetDestroy(cs);
        FcPatternDestroy(p);
        f->rune_face[rune] = face;
    }
    if (!face) {  // nothing has it: the main font's missing-glyph box
        *glyph_id = 0;
        return f->main;
    }
    *glyph_id = (uint16_t)FT_Get_Char_Index(face, rune);
    return face;
}

bool _font_platform_glyph_metrics(Platform_Font*, const void* face_ptr, uint16_t glyph_id,
                                  Platform_Glyph_Metrics* out) {
    FT_Face face = (FT_Face)face_ptr;
    // Loading overwrites the face's single glyph slot, so the values are copied out before another
    // load on that face.
    if (FT_Load_Glyph(face, glyph_id, FT_LOAD_NO_HINTING) != 0) return false;
    FT_GlyphSlot slot = face->glyph;
    // This advance is 16.16 fixed point: 851968 is 13 pixels.
    out->advance = (float)slot->linearHoriAdvance / 65536.0f;  // unrounded
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
        FT_BBox box;
        // The control box encloses the curve's control points, so it may be larger than the ink
        // but doesn't cut it off. Its values are 26.6.
        FT_Outline_Get_CBox(&slot->outline, &box);
        out->x = (float)box.xMin / 64.0f;
        out->y = (float)box.yMin / 64.0f;
        out->w = (float)(box.xMax - box.xMin) / 64.0f;
        out->h = (float)(box.yMax - box.yMin) / 64.0f;
    } else {
        // A blank glyph such as a space succeeds with an advance and an empty box.
        out->x = out->y = out->w = out->h = 0;
    }
    return true;
}

bool _font_platform_rasterize(Platform_Font*, const void* face_ptr, uint16_t glyph_id, int W, int H, int pen_x,
                              int pen_y, uint8_t* coverage) {
    FT_Face face = (FT_Face)face_ptr;
    // Hinting is off as in the metrics call, so the rendered shape agrees with the box measured
    // there.
    if (FT_Load_Glyph(face, glyph_id, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) return false;
    const FT_Bitmap& bm = face->glyph->bitmap;
    // Only 8-bit gray bitmaps are copied. Another format counts as success only when the bitmap is
    // empty.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return bm.rows == 0 || bm.width == 0;
    // Row of the baseline in a top-down buffer, then the bitmap's top row.
    const int baseline_row = H - pen_y;
    // In a buffer 20 rows high with pen_y 5 the baseline is row 15; a bitmap_top of 12 puts the
    // first bitmap row at 3.
    const int top = baseline_row - face->glyph->bitmap_top;
    const int left = pen_x + face->glyph->bitmap_left;
    for (unsigned r = 0; r < bm.rows; ++r) {
        int y = top + (int)r;
        if (y < 0 || y >= H) continue;
        // Rows are pitch bytes apart, which can be more than the width.
        const uint8_t* src = bm.buffer + (ptrdiff_t)r * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            int x = left + (int)c;
            if (x < 0 || x >= W) continue;
            uint8_t v = src[c];
            uint8_t& d = coverage[(size_t)y * (size_t)W + (size_t)x];
            // The larger coverage wins, so a glyph doesn't erase what the buffer already holds.
            if (v > d) d = v;
        }
    }
    return true;
}

float _font_platform_kerning(Platform_Font*, const void* face_ptr, uint16_t left, uint16_t right) {
    FT_Face face = (FT_Face)face_ptr;
    if (!FT_HAS_KERNING(face)) return 0;
    FT_Vector k;
    // Unfitted kerning is scaled but not rounded to whole pixels, in 26.6: -32 is half a pixel
    // closer.
    if (FT_Get_Kerning(face, left, right, FT_KERNING_UNFITTED, &k) != 0) return 0;
    return (float)k.x / 64.0f;
}

}  // namespace ui
