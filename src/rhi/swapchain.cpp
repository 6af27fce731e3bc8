// The swapchain on an SDL2 window (see rhi/swapchain.h).

#include "rhi/swapchain.h"

#include <SDL.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/assert.h"
#include "common/cpu.h"
#include "logging/logger.h"
#include "platform/platform.h"
#include "rhi/fence.h"
#include "rhi/prelude/half.h"
#include "rhi/queue_cpu.h"
#include "rhi/raster_cpu.h"
#include "rhi/texture.h"

namespace rhi {

struct Swapchain_Object {
    Device* device = nullptr;
    SDL_Window* window = nullptr;
    bool headless = false;  // the dummy video driver: nothing reaches a screen
    // The drawable and the heap its pixels live in.
    Drawable drawable;
    Texture_Heap heap;
    u32 width = 0, height = 0;
    u64 frames = 0;  // acquisitions so far
    // Signalled with a drawable's frame number once the queue has drawn it.
    Shared_Event* rendered = nullptr;
    u64 signal_requested = 0;  // frame whose signal is on a queue (0: none)
    // Pacing.
    bool pace = true;
    double refresh_hz = 60.0;
    std::chrono::steady_clock::time_point last_present{};
    bool presented_once = false;
    // The last presented image, 8-bit RGBA.
    std::vector<u8> presented;
    u32 presented_width = 0, presented_height = 0;
    u64 present_count = 0;
    SDL_Surface* last_surface = nullptr;  // the window surface last copied into
    std::vector<SDL_Rect> rects;          // scratch: the regions updated
    // Tests: a window pixel size to report instead of the window's (< 0: none).
    int size_override[2] = {-1, -1};
    // Tiles of the drawable drawn since the last present (raster_take_damage;
    // empty: all of them), and whether the window needs the whole image
    // (shown, exposed or resized since).
    std::vector<u8> damage;
    u32 damage_tiles_x = 0;
    std::atomic<bool> window_dirty{true};
    u32 window_id = 0;
};

// Marks the window for a whole update when the window system asks for one.
static int _watch_window(void* user, SDL_Event* e) {
    Swapchain_Object* s = (Swapchain_Object*)user;
    if (e->type == SDL_WINDOWEVENT && e->window.windowID == s->window_id) s->window_dirty = true;
    return 0;
}

// The pixel columns [x0, x1) of tile row `ty` to bring up to date, one run
// after another; `each(x0, x1)` is called per run of drawn tiles (the whole
// width when every tile counts).
template <class Each>
static void _damaged_runs(const Swapchain_Object* s, u32 ty, u32 width, Each each) {
    if (s->damage.empty()) {
        each(0u, width);
        return;
    }
    const u32 tiles_x = s->damage_tiles_x;
    for (u32 tx = 0; tx < tiles_x;) {
        if (!s->damage[(size_t)ty * tiles_x + tx]) {
            ++tx;
            continue;
        }
        u32 end = tx;
        while (end < tiles_x && s->damage[(size_t)ty * tiles_x + end]) ++end;
        each(tx * RASTER_TILE_SIZE, std::min(end * RASTER_TILE_SIZE, width));
        tx = end;
    }
}

u8 swapchain_quantize(float v) {
    float q = v * 255.0f + 0.5f;
    if (!(q > 0.0f)) return 0;  // negative or NaN
    if (q >= 255.0f) return 255;
    return (u8)q;
}

// Every half-float bit pattern's 8-bit value.
struct Quantize_Table {
    u8 value[65536];
    Quantize_Table() {
        for (u32 h = 0; h < 65536; ++h) value[h] = swapchain_quantize(metal::lmk_detail::half_bits_to_float((uint16_t)h));
    }
};
static const Quantize_Table& _quantize_table() {
    static const Quantize_Table table;
    return table;
}

static void _assert_swapchain(const Swapchain* swapchain) {
    LMK_ASSERT(swapchain != nullptr && swapchain->layer != nullptr, "Swapchain is invalid");
}

static void _release_drawable(Swapchain_Object* s) {
    destroy_texture(&s->drawable.texture);
    destroy_texture_heap(&s->heap);
    s->width = s->height = 0;
}

// Waits until the queue has drawn the frame whose signal was requested.
static void _wait_rendered(Swapchain_Object* s) {
    if (s->signal_requested == 0) return;
    if (!shared_event_wait(s->rendered, s->signal_requested, QUEUE_WAIT_TIMEOUT_MS)) {
        logging::warn(logging::Category::RHI, "Swapchain: the drawable is still being drawn after %d ms; waiting for it",
                      QUEUE_WAIT_TIMEOUT_MS);
        while (!shared_event_wait(s->rendered, s->signal_requested, QUEUE_WAIT_TIMEOUT_MS)) {
        }
    }
    s->signal_requested = 0;
}

static bool _make_drawable(Swapchain_Object* s, u32 width, u32 height) {
    Texture_Desc desc;
    desc.width = width;
    desc.height = height;
    desc.format = Texture_Format::RGBA16_Float;
    desc.usage = TEXTURE_USAGE_SHADER_READ | TEXTURE_USAGE_RENDER_TARGET;
    desc.memory = Heap_Kind::Upload;
    Texture_Allocation_Info info = get_texture_allocation_info(s->device, desc);
    if (info.error != 0) return false;
    if (create_texture_heap(s->device, info.size, false, &s->heap)) return false;
    if (create_placed_texture(s->device, &s->heap, 0, &desc, &s->drawable.texture) != 0) {
        destroy_texture_heap(&s->heap);
        return false;
    }
    s->width = width;
    s->height = height;
    return true;
}

static void _pixel_size(const Swapchain_Object* s, int* w, int* h) {
    if (s->size_override[0] >= 0) {
        *w = s->size_override[0];
        *h = s->size_override[1];
        return;
    }
    *w = *h = 0;
    SDL_GetWindowSizeInPixels(s->window, w, h);
}

bool swapchain_init(Swapchain* swapchain, Device* device, platform::Window* window) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    *swapchain = Swapchain{};
    if (!window || !window->sdl_window) return false;
    Swapchain_Object* s = new (std::nothrow) Swapchain_Object();
    if (!s) return false;
    s->rendered = shared_event_create();
    if (!s->rendered) {
        delete s;
        return false;
    }
    s->device = device;
    s->window = window->sdl_window;
    // The window's surface is a plain image in memory: without this SDL backs
    // it with a GPU renderer, loading a whole graphics driver to copy pixels.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const char* driver = SDL_GetCurrentVideoDriver();
    s->headless = !driver || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
    SDL_DisplayMode mode;
    int display = SDL_GetWindowDisplayIndex(s->window);
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
        s->refresh_hz = mode.refresh_rate;
    s->window_id = SDL_GetWindowID(s->window);
    SDL_AddEventWatch(_watch_window, s);
    swapchain->layer = s;
    swapchain->drawable = nullptr;
    swapchain->hdr_enabled = true;
    logging::info(logging::Category::RHI, "Swapchain initialized");
    return true;
}

void swapchain_deinit(Swapchain* swapchain) {
    if (!swapchain || !swapchain->layer) return;
    Swapchain_Object* s = swapchain->layer;
    _wait_rendered(s);
    SDL_DelEventWatch(_watch_window, s);
    _release_drawable(s);
    shared_event_release(s->rendered);
    delete s;
    *swapchain = Swapchain{};
}

Drawable* swapchain_acquire_next_drawable(Swapchain* swapchain) {
    _assert_swapchain(swapchain);
    Swapchain_Object* s = swapchain->layer;
    _wait_rendered(s);
    int w = 0, h = 0;
    _pixel_size(s, &w, &h);
    if (w > 0 && h > 0 && ((u32)w != s->width || (u32)h != s->height)) {
        _release_drawable(s);
        if (!_make_drawable(s, (u32)w, (u32)h)) {
            logging::error(logging::Category::RHI, "Swapchain: no drawable of %dx%d pixels can be made", w, h);
            swapchain->drawable = nullptr;
            return nullptr;
        }
    }
    if (!s->drawable.texture.texture) {
        swapchain->drawable = nullptr;
        return nullptr;
    }
    s->drawable.swapchain = s;
    s->drawable.frame = ++s->frames;
    swapchain->drawable = &s->drawable;
    return swapchain->drawable;
}

void swapchain_get_drawable_size_logical(const Swapchain* swapchain, float* width, float* height) {
    _assert_swapchain(swapchain);
    int w = 0, h = 0;
    SDL_GetWindowSize(swapchain->layer->window, &w, &h);
    *width = float(w);
    *height = float(h);
}

// Quantises `n` half channels (a whole number of pixels) as swapchain_quantize
// does, four pixels at a time where the processor converts halves: v x 255 +
// 0.5, NaN and below zero to 0, clamped to 255, truncated.
__attribute__((target("avx,f16c"))) static inline __m128i _quantize_pixel_f16c(const uint16_t* p) {
    __m128 v = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)p));
    v = _mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));  // max gives 0 for NaN
    return _mm_cvttps_epi32(v);
}
__attribute__((target("avx,f16c"))) static void _quantize_halves_f16c(const uint16_t* src, u8* dst, u32 n) {
    const auto q = _quantize_pixel_f16c;
    u32 i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_packus_epi32(q(src + i), q(src + i + 4));
        const __m128i b = _mm_packus_epi32(q(src + i + 8), q(src + i + 12));
        _mm_storeu_si128((__m128i*)(dst + i), _mm_packus_epi16(a, b));
    }
    for (; i < n; i += 4) {
        const __m128i a = _mm_packus_epi32(q(src + i), _mm_setzero_si128());
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(a, _mm_setzero_si128()));
        std::memcpy(dst + i, &bytes, 4);
    }
}

static const bool HAS_F16C = common::cpu_features().f16c;

// The drawable as 8-bit RGBA (the drawn tiles only, when they are known).
static void _convert(Swapchain_Object* s, const Texture_Object* t) {
    const Quantize_Table& q = _quantize_table();
    u32 w = t->view.width, h = t->view.height;
    if (s->presented_width != w || s->presented_height != h) s->damage.clear();
    s->presented.resize((size_t)w * h * 4);
    for (u32 y = 0; y < h; ++y) {
        const uint16_t* src = (const uint16_t*)(t->view.data + (u64)y * t->view.row_pitch);
        u8* dst = s->presented.data() + (size_t)y * w * 4;
        _damaged_runs(s, y / RASTER_TILE_SIZE, w, [&](u32 x0, u32 x1) {
            if (HAS_F16C) {
                _quantize_halves_f16c(src + x0 * 4, dst + x0 * 4, (x1 - x0) * 4);
                return;
            }
            for (u32 i = x0 * 4; i < x1 * 4; ++i) dst[i] = q.value[src[i]];
        });
    }
    s->presented_width = w;
    s->presented_height = h;
}

// Copies the converted image into the window's surface.
static void _copy_to_window(Swapchain_Object* s) {
    SDL_Surface* surface = SDL_GetWindowSurface(s->window);
    if (!surface) {
        logging::debug(logging::Category::RHI, "Swapchain: the window has no surface: %s", SDL_GetError());
        return;
    }
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    u32 w = std::min<u32>(s->presented_width, (u32)surface->w);
    u32 h = std::min<u32>(s->presented_height, (u32)surface->h);
    // A window that was shown, exposed or resized (or a new surface) takes
    // the whole image; otherwise only the drawn tiles change.
    if (s->window_dirty.exchange(false) || surface != s->last_surface) s->damage.clear();
    s->last_surface = surface;
    const SDL_PixelFormat* f = surface->format;
    bool packed32 = f->BytesPerPixel == 4 && f->Rloss == 0 && f->Gloss == 0 && f->Bloss == 0;
    // Channels on whole bytes (the usual 32-bit surfaces): four pixels at a
    // time by a byte shuffle.
    const bool bytes = packed32 && f->Rshift % 8 == 0 && f->Gshift % 8 == 0 && f->Bshift % 8 == 0;
    alignas(16) uint8_t shuffle[16];
    if (bytes) {
        std::memset(shuffle, 0x80, sizeof shuffle);  // 0x80: a zero byte
        for (int p = 0; p < 4; ++p) {
            shuffle[4 * p + f->Rshift / 8] = (uint8_t)(4 * p + 0);
            shuffle[4 * p + f->Gshift / 8] = (uint8_t)(4 * p + 1);
            shuffle[4 * p + f->Bshift / 8] = (uint8_t)(4 * p + 2);
        }
    }
    std::vector<SDL_Rect>& rects = s->rects;
    rects.clear();
    for (u32 y = 0; y < h; ++y) {
        const u8* src = s->presented.data() + (size_t)y * s->presented_width * 4;
        u8* row = (u8*)surface->pixels + (size_t)y * surface->pitch;
        const u32 ty = y / RASTER_TILE_SIZE;
        _damaged_runs(s, ty, w, [&](u32 x0, u32 x1) {
            if (y % RASTER_TILE_SIZE == 0 && x0 < x1)
                rects.push_back(SDL_Rect{(int)x0, (int)y, (int)(x1 - x0), (int)std::min<u32>(RASTER_TILE_SIZE, h - y)});
            if (packed32) {
                uint32_t* dst = (uint32_t*)row;
                uint32_t alpha_bits = f->Amask;  // the window shows the image opaque
                u32 x = x0;
                if (bytes) {
                    const __m128i order = _mm_load_si128((const __m128i*)shuffle);
                    const __m128i alpha = _mm_set1_epi32((int)alpha_bits);
                    for (; x + 4 <= x1; x += 4) {
                        const __m128i px = _mm_loadu_si128((const __m128i*)(src + 4 * x));
                        _mm_storeu_si128((__m128i*)(dst + x), _mm_or_si128(_mm_shuffle_epi8(px, order), alpha));
                    }
                }
                for (; x < x1; ++x)
                    dst[x] = (uint32_t)src[4 * x] << f->Rshift | (uint32_t)src[4 * x + 1] << f->Gshift |
                             (uint32_t)src[4 * x + 2] << f->Bshift | alpha_bits;
            } else {
                for (u32 x = x0; x < x1; ++x) {
                    uint32_t pixel = SDL_MapRGB(f, src[4 * x], src[4 * x + 1], src[4 * x + 2]);
                    std::memcpy(row + (size_t)x * f->BytesPerPixel, &pixel, f->BytesPerPixel);
                }
            }
        });
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    if (s->damage.empty())
        SDL_UpdateWindowSurface(s->window);
    else if (!rects.empty())
        SDL_UpdateWindowSurfaceRects(s->window, rects.data(), (int)rects.size());
}

void swapchain_present(Swapchain* swapchain) {
    _assert_swapchain(swapchain);
    Swapchain_Object* s = swapchain->layer;
    if (!swapchain->drawable || !swapchain->drawable->texture.texture) return;
    _wait_rendered(s);
    if (!raster_take_damage(swapchain->drawable->texture.texture, &s->damage, &s->damage_tiles_x)) s->damage.clear();
    _convert(s, swapchain->drawable->texture.texture);
    if (!s->headless) _copy_to_window(s);
    s->present_count++;
    if (s->pace) {
        auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / s->refresh_hz));
        auto now = std::chrono::steady_clock::now();
        if (s->presented_once && now < s->last_present + period) {
            std::this_thread::sleep_until(s->last_present + period);
            now = s->last_present + period;
        }
        s->last_present = now;
        s->presented_once = true;
    }
}

void swapchain_set_hdr_enabled(Swapchain* swapchain, bool enabled) {
    _assert_swapchain(swapchain);
    swapchain->hdr_enabled = enabled;
}

void queue_wait_swapchain(Queue* queue, Swapchain* swapchain) {
    LMK_ASSERT(queue != nullptr && queue->queue != nullptr, "Queue is invalid");
    _assert_swapchain(swapchain);
}

void queue_signal_swapchain(Queue* queue, Swapchain* swapchain) {
    LMK_ASSERT(queue != nullptr && queue->queue != nullptr, "Queue is invalid");
    _assert_swapchain(swapchain);
    Swapchain_Object* s = swapchain->layer;
    if (!swapchain->drawable) return;
    s->signal_requested = swapchain->drawable->frame;
    queue_object_signal(queue->queue, s->rendered, swapchain->drawable->frame);
}

void swapchain_set_pacing(Swapchain* swapchain, bool pace) {
    _assert_swapchain(swapchain);
    swapchain->layer->pace = pace;
}

double swapchain_refresh_rate(const Swapchain* swapchain) {
    _assert_swapchain(swapchain);
    return swapchain->layer->refresh_hz;
}

bool swapchain_is_headless(const Swapchain* swapchain) {
    _assert_swapchain(swapchain);
    return swapchain->layer->headless;
}

bool swapchain_read_presented(const Swapchain* swapchain, std::vector<u8>* rgba, u32* width, u32* height) {
    _assert_swapchain(swapchain);
    const Swapchain_Object* s = swapchain->layer;
    if (s->present_count == 0) return false;
    *rgba = s->presented;
    *width = s->presented_width;
    *height = s->presented_height;
    return true;
}

void swapchain_override_pixel_size_for_tests(Swapchain* swapchain, int width, int height) {
    _assert_swapchain(swapchain);
    swapchain->layer->size_override[0] = width;
    swapchain->layer->size_override[1] = height;
}

u64 swapchain_present_count(const Swapchain* swapchain) {
    _assert_swapchain(swapchain);
    return swapchain->layer->present_count;
}

}  // namespace rhi
