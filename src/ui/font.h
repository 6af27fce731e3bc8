#pragma once
// The interface font, its glyph atlas, text shaping and measuring.
//
// All text is drawn from one font and one 1024 x 1024 single-channel coverage
// atlas. Glyphs are rasterised on demand and packed row by row; the atlas keeps
// a dirty flag that the interface draw uses to upload it. Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ui {

struct Glyph_Quad {
    float uv_min[2] = {0, 0};  // left, top texture coordinate
    float uv_max[2] = {0, 0};  // right, bottom
    float size[2] = {0, 0};    // bitmap width and height in points
    float bearing[2] = {0, 0}; // pen to bitmap left edge; bitmap top above the baseline
    float advance = 0;         // pen advance in points
};

// A glyph of a shaped run: the font it came from (the main font or a fallback)
// and its glyph index in that font.
struct Glyph_ID_Key {
    const void* font_ptr = nullptr;
    uint16_t glyph_id = 0;
    bool operator==(const Glyph_ID_Key& o) const { return font_ptr == o.font_ptr && glyph_id == o.glyph_id; }
};

struct Glyph_ID_Key_Hash {
    size_t operator()(const Glyph_ID_Key& k) const {
        return std::hash<const void*>()(k.font_ptr) ^ ((size_t)k.glyph_id * 0x9E3779B97F4A7C15ull);
    }
};

struct Shaped_Glyph {
    float uv_min[2];
    float uv_max[2];
    float size[2];
    float bearing[2];
    float advance;
    float position[2];  // glyph origin relative to the start of the line, in points
};

struct Shaped_Text {
    const Shaped_Glyph* glyphs = nullptr;
    int32_t glyph_count = 0;
    float width = 0;        // typographic width of the line in points
    float line_height = 0;  // the font's line height (ascent + descent when that is not positive)
};

struct Platform_Font;  // the rasteriser's font (FreeType face with fontconfig fallbacks)

struct UI_Font {
    std::string_view name = "Helvetica";
    float size = 13;
    float dpi_scale = 2.0f;  // <= 0 counts as 1 wherever it is used
    float ascent = 0, descent = 0, leading = 0;
    float line_height = 0;
    float cap_height = 0;
    std::unordered_map<uint32_t, Glyph_Quad> glyphs;
    std::unordered_map<Glyph_ID_Key, Glyph_Quad, Glyph_ID_Key_Hash> glyph_ids;
    // Shaped lines by text, each with the prune generation in which it was
    // last shaped or looked up (see font_prune_line_cache).
    struct Cached_Shape {
        Shaped_Text text;
        uint64_t used = 0;
    };
    std::unordered_map<uint64_t, Cached_Shape> shape_cache;
    uint64_t shape_generation = 0;  // prunes so far
    std::pmr::memory_resource* allocator = nullptr;  // owns cached shaped glyphs; none: nothing cached
    Platform_Font* platform_font = nullptr;          // none when creation failed
};

struct Font_Atlas {
    int width = 1024;
    int height = 1024;
    uint8_t* pixels = nullptr;  // width x height coverage bytes, row 0 at the top
    int cursor_x = 1;
    int cursor_y = 1;
    int row_height = 0;
    bool dirty = true;
    bool full_reported = false;  // the capacity message has been printed
    std::pmr::memory_resource* allocator = nullptr;
};

// The current context's font and atlas, for code without a context at hand.
extern thread_local UI_Font* g_default_font;
extern thread_local Font_Atlas* g_font_atlas;

// Creates the platform font ("Helvetica" at size x dpi_scale, falling back to
// the system's sans-serif) and fills the metrics. `font_file`, when given, pins
// a font file instead of asking the system (tests).
void font_init(UI_Font* font, std::pmr::memory_resource* allocator, const char* font_file = nullptr);
void font_deinit(UI_Font* font);
bool font_atlas_init(Font_Atlas* atlas, std::pmr::memory_resource* allocator);
void font_atlas_deinit(Font_Atlas* atlas);
// Caches printable ASCII 32..126 in the rune cache.
void font_cache_ascii(Font_Atlas* atlas, UI_Font* font);

bool font_atlas_cache_glyph(Font_Atlas* atlas, UI_Font* font, uint32_t rune, Glyph_Quad* out);
Shaped_Text shape_text(Font_Atlas* atlas, UI_Font* font, std::string_view text, std::pmr::memory_resource* allocator);
// Empties the shape cache when it holds more than 2047 entries (start of a frame).
void font_prune_line_cache(UI_Font* font);

struct Text_Size {
    float width = 0;
    float height = 0;
};
Text_Size measure_text(UI_Font* font, std::string_view text);

// How a text too wide for its room is shortened; "…" marks the cut.
enum class Text_Cut : uint8_t {
    End,          // keeps the start
    Name,         // as End; a "name: value" text keeps ": value" whole and cuts the name
    Name_Middle,  // as Name; the name keeps its start and its end in equal shares, so
                  // names that differ only at the end stay apart
    Start,        // keeps the end, from a "/" where one is left: a path keeps its file
                  // name and as many of its last folders as there is room for
    Fields,       // a line of fields (" | " between them) keeps as many of its first
                  // fields whole as there is room for, "…" after them; a first field
                  // wider than the room is cut as End
};

// The one cut: `text` as it fits in `width` points, widths told by `measure`
// (points a text takes on one line): the text itself when it fits, else cut
// at rune boundaries as `cut` says, with "…" where the cut is (spaces beside
// it dropped); a "name: value" cut falls back to the whole text's when not
// even ": value" fits. Empty when not even the ellipsis fits.
std::string cut_text(std::string_view text, float width, Text_Cut cut,
                     const std::function<float(std::string_view)>& measure);
// The same measured with `font`; the result lives in `allocator` (or is
// `text` itself when it fits).
std::string_view fit_text(UI_Font* font, std::string_view text, float width, std::pmr::memory_resource* allocator,
                          Text_Cut cut = Text_Cut::Name);

// `text` in lines of at most `width` points: broken at its line breaks and
// between words, and inside a word that is wider than a line on its own
// (after a separator such as "/" or "_" near the line's end, else at a rune
// boundary; never less than one rune a line). The spaces a break falls on are
// dropped; every other byte stays, in order. A width that is not positive
// keeps each line of the text whole.
std::vector<std::string> wrap_text(UI_Font* font, std::string_view text, float width);
// The same with widths told by `measure` (points a text takes on one line).
std::vector<std::string> wrap_words(std::string_view text, float width,
                                    const std::function<float(std::string_view)>& measure);

float font_calc_cursor_x(UI_Font* font, std::string_view text, int byte_index);
int font_calc_cursor_index_from_x(UI_Font* font, std::string_view text, float x);

// UTF-8 helpers: decodes one rune at `*i` and advances it (invalid bytes give
// U+FFFD and advance by one); encodes a rune (surrogates and values past
// U+10FFFF become U+FFFD).
uint32_t utf8_decode(std::string_view text, size_t* i);
int utf8_encode(uint32_t rune, char out[4]);

}  // namespace ui
