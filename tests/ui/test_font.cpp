/*
 * Exercises the UI font layer from end to end: glyph metrics and atlas packing, measuring and
 * wrapping, caret lookup, the cache of shaped lines, UTF-8 coding, and the results when no font
 * file can be opened. The shared fixture loads one pinned font, installs it and its atlas as the
 * library's globals and caches printable ASCII, so its tests can take expected values either from
 * the font's design units or from the cached advances. Tests that provoke an error message divert
 * stderr around the calls. The last test scans the interface's own sources for string literals and
 * asks the platform font about each rune beyond ASCII.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/font.h"
#include "ui/ui_internal.h"
#include "ui/font_platform_internal.h"

namespace {

// Pinned so that metrics do not depend on the machine's font configuration.
const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// DejaVu Sans design units: 2048 per em, ascender 1901, descender -483.
constexpr float EM = 2048.0f;

// GoogleTest still runs TearDown when SetUp skips or fails an assertion, so both deinit calls
// there must accept a font or atlas that was never initialised.
struct Font_Fixture : ::testing::Test {
    ui::UI_Font font;
    ui::Font_Atlas atlas;
    void SetUp() override {
        if (access(DEJAVU, R_OK) != 0) GTEST_SKIP() << "fonts-dejavu-core is not installed";
        ui::font_init(&font, std::pmr::new_delete_resource(), DEJAVU);
        ASSERT_NE(font.platform_font, nullptr);
        ASSERT_TRUE(ui::font_atlas_init(&atlas, std::pmr::new_delete_resource()));
        // Calls such as font_calc_cursor_x and _measure_default_text take no atlas or no font
        // argument and reach them through these globals, so they must be set before a test body
        // runs.
        ui::g_default_font = &font;
        ui::g_font_atlas = &atlas;
        ui::font_cache_ascii(&atlas, &font);
    }
    void TearDown() override {
        ui::font_deinit(&font);
        ui::font_atlas_deinit(&atlas);
    }
    // Converts font design units to the font's size. At a size of 16, the ascender of 1901 units
    // would give 1901 / 2048 * 16 = 14.85.
    float units(float u) const { return u / EM * font.size; }
};

// Diverts file descriptor 2 itself into a temporary file, so text is caught however it reaches
// stderr. Call finish() exactly once per object: it puts the old descriptor back, closes both
// files and returns the text.
struct Stderr_Capture {
    int saved;
    FILE* file;
    Stderr_Capture() {
        // Anything still buffered from before must leave now, or it would end up in the captured
        // text.
        fflush(stderr);
        file = tmpfile();
        saved = dup(2);
        dup2(fileno(file), 2);
    }
    std::string finish() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        // The duplicated descriptor shares its file offset with this stream, so after the writes
        // the position is at the end and a read without the rewind would find nothing.
        rewind(file);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        fclose(file);
        return out;
    }
};

}  // namespace

TEST_F(Font_Fixture, LineMetricsAndAdvances) {
    EXPECT_NEAR(font.ascent, units(1901), 1e-3);
    // The descent is kept as a positive distance although the font's own descender is -483, which
    // is why the line height below adds it.
    EXPECT_NEAR(font.descent, units(483), 1e-3);
    EXPECT_NEAR(font.line_height, font.ascent + font.descent + font.leading, 1e-5);
    EXPECT_LT(font.line_height, 16.0f);
    // The cap height is expected to be 0.7 of the ascent, not a value read from the font.
    EXPECT_NEAR(font.cap_height, font.ascent * 0.7f, 1e-5);
    struct {
        uint32_t rune;
        float design_advance;
    } cases[] = {{' ', 651}, {'a', 1255}, {'M', 1767}, {'0', 1303}, {'i', 569}};
    for (auto c : cases) {
        ui::Glyph_Quad q;
        ASSERT_TRUE(ui::font_atlas_cache_glyph(&atlas, &font, c.rune, &q));
        EXPECT_NEAR(q.advance, units(c.design_advance), 1e-3) << (char)c.rune;
    }
}

TEST_F(Font_Fixture, AtlasAfterCreationAndQuadGeometry) {
    EXPECT_TRUE(atlas.dirty);
    // Runes 32 to 126 inclusive are 126 - 32 + 1 = 95 glyphs, and nothing else may be in the table
    // yet.
    EXPECT_EQ(font.glyphs.size(), 95u);
    for (uint32_t r = 32; r <= 126; ++r) EXPECT_EQ(font.glyphs.count(r), 1u) << r;
    for (uint32_t r = 32; r <= 126; ++r) {
        const ui::Glyph_Quad& q = font.glyphs[r];
        // Multiplying the UV span by the atlas size gives the glyph's size in atlas pixels. It
        // must be a whole number, and dividing it by the DPI scale must give the quad's size.
        const float w = (q.uv_max[0] - q.uv_min[0]) * atlas.width, h = (q.uv_max[1] - q.uv_min[1]) * atlas.height;
        EXPECT_NEAR(w, std::round(w), 1e-3);
        EXPECT_NEAR(w / font.dpi_scale, q.size[0], 1e-4) << r;
        EXPECT_NEAR(h / font.dpi_scale, q.size[1], 1e-4) << r;
        // The margins take 4 pixels on each side, so 9 is the 8 pixels of margin plus at least one
        // for the glyph.
        EXPECT_GE(w, 9.0f);
    }
    // The space is packed as a blank bitmap: advance wide, ascent + descent tall, plus margins.
    const ui::Glyph_Quad& space = font.glyphs[' '];
    const float s = font.dpi_scale;
    EXPECT_GT(space.advance, 0);
    // With an advance of 5.09 pixels, for instance, the bitmap is ceil(5.09) = 6 wide and 6 + 8 =
    // 14 with its margins.
    EXPECT_NEAR(space.size[0] * s, std::ceil(space.advance * s) + 8, 1e-3);
    const float d = font.descent * s, a = font.ascent * s;
    // The bottom edge is rounded down and the top edge up. With a = 14.85 and d = 3.77 that is 15
    // - (-4) + 8 = 27. In floating point -d + a + d can differ from a in the last bit, which
    // matters when the sum is next to a whole number.
    EXPECT_NEAR(space.size[1] * s, std::ceil(-d + a + d) - std::floor(-d) + 8, 1e-3);
    // Ink of 'l' lies inside its quad, away from the 4-pixel margin.
    const ui::Glyph_Quad& l = font.glyphs['l'];
    int x0 = (int)std::lround(l.uv_min[0] * atlas.width), y0 = (int)std::lround(l.uv_min[1] * atlas.height);
    int W = (int)std::lround(l.size[0] * s), H = (int)std::lround(l.size[1] * s);
    int ink = 0, margin_ink = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The atlas holds one byte per pixel in rows of atlas.width bytes, so the glyph's own
            // x and y are offset by its corner in the atlas.
            uint8_t v = atlas.pixels[(size_t)(y0 + y) * atlas.width + (size_t)(x0 + x)];
            ink += v > 0;
            // Only the outer 3 of the 4 margin pixels are checked, which leaves one pixel of
            // tolerance next to the glyph.
            if (x < 3 || y < 3 || x >= W - 3 || y >= H - 3) margin_ink += v > 0;
        }
    EXPECT_GT(ink, 20);
    EXPECT_EQ(margin_ink, 0);
}

TEST_F(Font_Fixture, MeasuringMixedText) {
    const float a = font.glyphs['a'].advance, b = font.glyphs['b'].advance;
    ui::Text_Size one = ui::measure_text(&font, "ab");
    EXPECT_NEAR(one.width, a + b, 1e-4);
    EXPECT_NEAR(one.height, font.line_height, 1e-5);
    // The width is that of the widest line, here the four letters of the second, while the height
    // counts lines.
    ui::Text_Size two = ui::measure_text(&font, "ab\naaaa\r\n");
    EXPECT_NEAR(two.width, 4 * a, 1e-4);  // trailing newline adds no line; the CR is dropped
    EXPECT_NEAR(two.height, 2 * font.line_height, 1e-5);
    // 'é' (2 bytes) and '€' (3 bytes) are not cached: the line is laid out by the rasteriser.
    ui::Text_Size mixed = ui::measure_text(&font, "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_NEAR(mixed.width, units(1255) + units(1255) + units(1303), 0.05);
    EXPECT_EQ(ui::measure_text(&font, "").width, 0);
    EXPECT_EQ(ui::measure_text(nullptr, "x").width, 0);
    // The default-font hook scales to the requested size.
    ui::Text_Size big = ui::_measure_default_text("ab", font.size * 2);
    EXPECT_NEAR(big.width, 2 * (a + b), 1e-4);
}

// Wrapping breaks between words where it can and inside a word only where
// the word alone is wider than a line; it loses no byte but the spaces it
// breaks on, and every line fits.
TEST_F(Font_Fixture, WrappingKeepsEveryByteAndFitsEachLine) {
    const float a = font.glyphs['a'].advance, space = font.glyphs[' '].advance;
    const std::string euro = "\xE2\x82\xAC", euro3 = euro + euro + euro;  // 3-byte runes
    struct Case {
        const char* what;
        std::string text;
        float width;
        std::vector<std::string> lines;
    };
    // The widths are sums of advances, so each case sits at a known limit. In the second, 5a +
    // space holds "aa aa" (4a + space) but not the next word. In the cut word, 3a + 0.1 takes
    // three letters at a time, so seven become 3, 3 and 1. In the first path case the break after
    // the slash leaves "aaaaaa", exactly 6a. In the second it would leave only "a/" on the line,
    // so the word is cut where the line is full.
    const Case cases[] = {
        {"fits whole", "aa aa", 5 * a + space, {"aa aa"}},
        {"breaks between words", "aa aa aaa", 5 * a + space, {"aa aa", "aaa"}},
        {"keeps line breaks", "aa\n\naa", 10 * a, {"aa", "", "aa"}},
        {"a word wider than a line is cut", "aa aaaaaaa", 3 * a + 0.1f, {"aa", "aaa", "aaa", "a"}},
        {"a word is cut at rune boundaries", "a" + euro3, a + 1, {"a", euro, euro, euro}},
        {"a path breaks after a separator", "aa/aaaaaa", 6 * a, {"aa/", "aaaaaa"}},
        {"unless that leaves most of the line empty", "a/aaaaaaaaa", 6 * a, {"a/aaaa", "aaaaa"}},
        {"a line narrower than one rune still advances", "aaa", 1, {"a", "a", "a"}},
        {"no width keeps lines whole", "aa aa\naa", 0, {"aa aa", "aa"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> lines = ui::wrap_text(&font, c.text, c.width);
        EXPECT_EQ(lines, c.lines);
        std::string kept, given;
        for (const std::string& l : lines) {
            // A line of more than one rune fits (a single rune stands alone
            // on a line too narrow for it).
            size_t runes = 0;
            // utf8_decode moves i past a whole rune, so the loop's own increment counts runes and
            // not bytes.
            for (size_t i = 0; i < l.size(); ++runes) ui::utf8_decode(l, &i);
            if (c.width > 0 && runes > 1) EXPECT_LE(ui::measure_text(&font, l).width, c.width + 0.5f) << l;
            for (char ch : l)
                if (ch != ' ') kept += ch;
        }
        // Spaces and line breaks are left out of both sides, because wrapping drops the spaces it
        // breaks on and the newlines survive only as the division into lines. What remains must
        // match byte for byte and in order.
        for (char ch : c.text)
            if (ch != ' ' && ch != '\n') given += ch;
        EXPECT_EQ(kept, given);
    }
}

TEST_F(Font_Fixture, CaretPositions) {
    const float a = font.glyphs['a'].advance;
    EXPECT_EQ(ui::font_calc_cursor_x(&font, "aaa", 0), 0);
    EXPECT_NEAR(ui::font_calc_cursor_x(&font, "aaa", 2), 2 * a, 1e-4);
    // An index past the end is clamped to the end of the text, so 99 gives the same x as 3.
    EXPECT_NEAR(ui::font_calc_cursor_x(&font, "aaa", 99), 3 * a, 1e-4);
    // The caret goes to the nearer side of a glyph: just left of the middle of the first 'a' gives
    // index 0, the middle itself gives 1.
    EXPECT_EQ(ui::font_calc_cursor_index_from_x(&font, "aaa", a * 0.5f - 0.01f), 0);
    EXPECT_EQ(ui::font_calc_cursor_index_from_x(&font, "aaa", a * 0.5f), 1);  // strictly less than
    EXPECT_EQ(ui::font_calc_cursor_index_from_x(&font, "aaa", 100), 3);
    // Multi-byte runes: the index lands on rune boundaries and caches the rune.
    std::string text = "\xC3\xA9z";
    // This call has to come before the next lines, since font.glyphs.at throws for a rune that is
    // not cached yet.
    EXPECT_GT(ui::font_calc_cursor_x(&font, text, 2), 0);  // caches the rune through the current atlas
    // Three quarters across the first glyph is past its middle, so the caret goes after it. The
    // index counts bytes, so that is 2, not 1.
    int idx = ui::font_calc_cursor_index_from_x(&font, text, font.glyphs.at(0xE9).advance * 0.75f);
    EXPECT_EQ(idx, 2);
}

TEST_F(Font_Fixture, ShapingIsCachedAndPruned) {
    ui::Shaped_Text t1 = ui::shape_text(&atlas, &font, "Hello", nullptr);
    ui::Shaped_Text t2 = ui::shape_text(&atlas, &font, "Hello", nullptr);
    ASSERT_EQ(t1.glyph_count, 5);
    // Equal glyph pointers show that the second call returned the cached shaping instead of making
    // a new one.
    EXPECT_EQ(t1.glyphs, t2.glyphs);
    EXPECT_NEAR(t1.width, ui::measure_text(&font, "Hello").width, 0.2);
    for (int i = 1; i < 5; ++i) EXPECT_GT(t1.glyphs[i].position[0], t1.glyphs[i - 1].position[0]);
    EXPECT_TRUE(ui::shape_text(&atlas, &font, "", nullptr).glyph_count == 0);
    // No prune runs in between, so 2100 distinct strings pile up. The single prune that follows
    // empties a cache this large completely, whereas the small one in the next test keeps the
    // lines of the last frame.
    for (int i = 0; i < 2100; ++i) ui::shape_text(&atlas, &font, std::to_string(i), nullptr);
    EXPECT_GT(font.shape_cache.size(), 2047u);
    ui::font_prune_line_cache(&font);
    EXPECT_EQ(font.shape_cache.size(), 0u);
}

// A line whose text changes every frame (a counter, a timer) leaves nothing
// behind: over thousands of frames the cache holds what the last frame drew,
// and a line drawn every frame keeps its one shaping.
TEST_F(Font_Fixture, LinesTheLastFrameDidNotDrawLeaveTheCache) {
    const ui::Shaped_Text kept = ui::shape_text(&atlas, &font, "Viewport", nullptr);
    for (int frame = 0; frame < 3000; ++frame) {
        // The prune marks the start of a frame: it drops what the previous frame did not draw, so
        // it runs before this frame's lines are shaped.
        ui::font_prune_line_cache(&font);
        EXPECT_EQ(ui::shape_text(&atlas, &font, "Viewport", nullptr).glyphs, kept.glyphs);
        ui::shape_text(&atlas, &font, "Sample " + std::to_string(frame) + " of 5000", nullptr);
    }
    // Three entries can remain: "Viewport", the line of frame 2999, and that of frame 2998, which
    // was still the last frame's line when the final prune ran.
    EXPECT_LE(font.shape_cache.size(), 3u);
}

TEST_F(Font_Fixture, PackingUntilFullReportsOnce) {
    Stderr_Capture err;
    int packed = 0;
    uint32_t first_dropped = 0;
    // Starting above ASCII means that none of these runes is cached by the fixture. Zero can stand
    // for "nothing dropped yet" because the range begins at 0x100.
    for (uint32_t r = 0x100; r < 0x2000 && !first_dropped; ++r) {
        ui::Glyph_Quad q;
        if (ui::font_atlas_cache_glyph(&atlas, &font, r, &q)) ++packed;
        else first_dropped = r;
    }
    ASSERT_NE(first_dropped, 0u) << "atlas never filled";
    ui::Glyph_Quad q;
    // Asks for the dropped rune a second time. It must fail again without a second message, which
    // the exact comparison of the captured text below checks.
    EXPECT_FALSE(ui::font_atlas_cache_glyph(&atlas, &font, first_dropped, &q));
    EXPECT_EQ(font.glyphs.count(first_dropped), 0u);  // never cached, so later requests retry
    std::string e = err.finish();
    EXPECT_EQ(e, "[UI_ERROR] Font atlas capacity reached (1024x1024). Glyph '?' (rune " +
                     std::to_string(first_dropped) + ") dropped.\n");
    EXPECT_GT(packed, 300);
    // The refused glyph must not have moved the packing cursor past the bottom of the atlas.
    EXPECT_LT(atlas.cursor_y, atlas.height);
}

TEST_F(Font_Fixture, GlyphWiderThanTheAtlasIsRefused) {
    ui::UI_Font huge;
    // The size has to be set before font_init, which prepares the font at that size. The atlas
    // still has room, so the refusal below comes from the glyph's own width.
    huge.size = 700;
    ui::font_init(&huge, std::pmr::new_delete_resource(), DEJAVU);
    Stderr_Capture err;
    ui::Glyph_Quad q;
    EXPECT_FALSE(ui::font_atlas_cache_glyph(&atlas, &huge, 'W', &q));
    // The text is not checked; the call is needed to put stderr back.
    err.finish();
    ui::font_deinit(&huge);
}

TEST(Font, Utf8RoundTrip) {
    // These need 1, 2, 3, 4 and 4 bytes, the last being the highest code point of Unicode. The
    // buffer gets no terminator, so the decoder is given the length explicitly.
    const uint32_t runes[] = {0x24, 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
    for (uint32_t r : runes) {
        char buf[4];
        int n = ui::utf8_encode(r, buf);
        size_t i = 0;
        EXPECT_EQ(ui::utf8_decode(std::string_view(buf, (size_t)n), &i), r);
        EXPECT_EQ(i, (size_t)n);
    }
    char buf[4];
    size_t i = 0;
    int n = ui::utf8_encode(0xD800, buf);  // surrogate
    EXPECT_EQ(ui::utf8_decode(std::string_view(buf, (size_t)n), &i), 0xFFFDu);
    i = 0;
    EXPECT_EQ(ui::utf8_decode("\xC3", &i), 0xFFFDu);  // truncated
    // A bad sequence must still move the index forward, or loops that decode until the end of a
    // string would never finish.
    EXPECT_EQ(i, 1u);
    i = 0;
    EXPECT_EQ(ui::utf8_decode("\xC0\x80", &i), 0xFFFDu);  // overlong
}

// With a font that cannot be opened, caching a glyph still succeeds but gives a zero advance, and
// shaping gives no glyphs, so callers can go on drawing without a special case.
TEST(Font, MissingFontDegrades) {
    ui::UI_Font font;
    ui::font_init(&font, std::pmr::new_delete_resource(), "/nonexistent/font.ttf");
    ui::Font_Atlas atlas;
    ASSERT_TRUE(ui::font_atlas_init(&atlas, std::pmr::new_delete_resource()));
    EXPECT_EQ(font.platform_font, nullptr);
    ui::Glyph_Quad q;
    EXPECT_TRUE(ui::font_atlas_cache_glyph(&atlas, &font, 'a', &q));
    EXPECT_EQ(q.advance, 0);
    EXPECT_EQ(ui::shape_text(&atlas, &font, "abc", nullptr).glyph_count, 0);
    ui::font_deinit(&font);
    ui::font_atlas_deinit(&atlas);
}

// ---------------------------------------------------------------------------
// Every rune beyond ASCII that the interface's sources put in a string
// literal (icons, arrows, marks) has a glyph in the bundled font itself: a
// rune it lacks would draw as a missing-glyph box, or in whatever other font
// a machine happens to have.

namespace {

struct Literal_Rune {
    uint32_t rune;
    std::string where;  // file:line
};

// Returns the value of a hex digit ('b' gives 11) or -1 for any other character, which is how the
// \x loop below finds its end.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of the string literals of a C++ source (comments and character
// literals skipped; escapes decoded), then their runes beyond ASCII.
void literal_runes(const std::string& src, const std::string& file, std::vector<Literal_Rune>* out) {
    int line = 1;
    size_t i = 0;
    const size_t n = src.size();
    // Decodes a literal only once all its bytes are gathered, because one rune may be spelled as
    // several escapes. A malformed sequence decodes to 0xFFFD and is therefore recorded too. The
    // line passed in is the one where the literal starts.
    auto flush = [&](const std::string& bytes, int at) {
        for (size_t k = 0; k < bytes.size();) {
            const uint32_t r = ui::utf8_decode(bytes, &k);
            if (r >= 0x80) out->push_back({r, file + ":" + std::to_string(at)});
        }
    };
    while (i < n) {
        const char c = src[i];
        if (c == '\n') {
            ++line, ++i;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(src[i] == '*' && src[i + 1] == '/')) line += src[i++] == '\n';
            i += 2;
        } else if (c == '\'') {
            // Character literals must be skipped as a unit, since '"' would otherwise open a
            // string. The inner step over a backslash keeps '\'' from ending early.
            for (++i; i < n && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
        } else if (c == '"') {
            std::string bytes;
            const int at = line;
            for (++i; i < n && src[i] != '"';) {
                if (src[i] != '\\') {
                    bytes += src[i++];
                    continue;
                }
                const char e = src[i + 1];
                i += 2;
                if (e == 'x') {
                    // Takes as many hex digits as follow, as C++ does, and keeps one byte: \xE2
                    // gives 14 * 16 + 2 = 226.
                    int v = 0;
                    while (i < n && hex_value(src[i]) >= 0) v = v * 16 + hex_value(src[i++]);
                    bytes += char(v);
                } else if (e == 'u' || e == 'U') {
                    uint32_t v = 0;
                    for (int d = 0; d < (e == 'u' ? 4 : 8) && i < n; ++d) v = v * 16 + uint32_t(hex_value(src[i++]));
                    char enc[4];
                    bytes.append(enc, size_t(ui::utf8_encode(v, enc)));
                } else if (e >= '0' && e <= '7') {
                    // An octal escape has at most three digits and the first is already read: \101
                    // gives 1, then 8, then 65.
                    int v = e - '0';
                    for (int d = 0; d < 2 && i < n && src[i] >= '0' && src[i] <= '7'; ++d) v = v * 8 + (src[i++] - '0');
                    bytes += char(v);
                } else {
                    bytes += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            }
            ++i;
            flush(bytes, at);
        } else {
            ++i;
        }
    }
}

}  // namespace

// Gathers the runes first, then checks that a few known ones were found, since an empty scan would
// let the final loop pass without testing anything.
TEST_F(Font_Fixture, EveryGlyphTheInterfaceWritesIsInTheBundledFont) {
    namespace fs = std::filesystem;
    std::vector<Literal_Rune> runes;
    for (const char* dir : {"/src/ui", "/src/main"}) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(std::string(LMK_SOURCE_DIR) + dir)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            literal_runes(text.str(), e.path().lexically_relative(LMK_SOURCE_DIR).string(), &runes);
        }
    }
    // The scan sees the interface's own marks (the ellipsis, the dropdown
    // arrow, the check mark).
    for (uint32_t known : {0x2026u, 0x25BEu, 0x2713u})
        EXPECT_TRUE(std::any_of(runes.begin(), runes.end(), [&](const Literal_Rune& r) { return r.rune == known; }))
            << std::hex << known;
    uint16_t glyph = 0;
    // The face that serves 'A' stands for the bundled font. A rune passes only if it comes from
    // that same face with a glyph index other than 0, the index of the missing-glyph box, so a
    // fallback font does not count.
    const void* main_face = ui::_font_platform_face_for_rune(font.platform_font, 'A', &glyph);
    ASSERT_NE(main_face, nullptr);
    for (const Literal_Rune& r : runes) {
        const void* face = ui::_font_platform_face_for_rune(font.platform_font, r.rune, &glyph);
        EXPECT_TRUE(face == main_face && glyph != 0)
            << r.where << ": U+" << std::hex << std::uppercase << r.rune << " is not in DejaVu Sans";
    }
}
