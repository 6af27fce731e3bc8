#pragma once
// The swapchain: the window's drawables and their presentation.
//
// A drawable is an RGBA16_Float texture the size of the window's content in
// pixels. Its values are already display-encoded (the interface draws in the
// display's encoding and the viewport texture arrives encoded), so presenting
// only quantises each channel to 8 bits, clamp(v x 255 + 0.5) truncated (NaN
// gives 0), and copies the image into the window's surface. There is no
// further transfer curve. SDL2 has no high-dynamic-range output, so the HDR
// setting is stored and changes nothing. Presentation is paced to the
// display's refresh rate (60 Hz when unknown).
//
// With the headless video driver nothing reaches a screen: presenting still
// converts the image (for read-back) and completes the frame.
//
// Frame order (one frame on the interface queue):
//   swapchain_acquire_next_drawable; queue_wait_swapchain; record and submit
//   the pass that draws into the drawable; queue_signal_swapchain;
//   swapchain_present, which waits for that signal before it reads.
//
// All calls come from the main thread.

#include <vector>

#include "rhi/rhi.h"

namespace platform {
struct Window;
}

namespace rhi {

struct Swapchain {
    Swapchain_Object* layer = nullptr;  // absent: the swapchain is invalid
    Drawable* drawable = nullptr;       // acquired for the current frame, or none
    bool hdr_enabled = false;
};

// Sets the swapchain up over the window and logs "Swapchain initialized"
// (Info, RHI). False (record empty) when the window has no native window.
// Asserts "Device is invalid".
bool swapchain_init(Swapchain* swapchain, Device* device, platform::Window* window);
// Releases the drawables and clears the record; waits for a frame whose
// signal is still pending. Nothing for an empty record.
void swapchain_deinit(Swapchain* swapchain);

// The next drawable: resized first when the window's pixel size is positive
// in both directions and differs from the drawable's (a zero size keeps the
// old one). None when there has never been a positive size.
// Asserts "Swapchain is invalid".
Drawable* swapchain_acquire_next_drawable(Swapchain* swapchain);
// The window's content size in points (the interface lays out in these).
// Asserts "Swapchain is invalid".
void swapchain_get_drawable_size_logical(const Swapchain* swapchain, float* width, float* height);
// Presents the acquired drawable (see above). Nothing without one.
// Asserts "Swapchain is invalid".
void swapchain_present(Swapchain* swapchain);
// Stores the setting. Asserts "Swapchain is invalid".
void swapchain_set_hdr_enabled(Swapchain* swapchain, bool enabled);

// Work on `queue` after this waits for the current drawable. Drawables are
// ready when they are acquired, so nothing needs to wait here.
// Asserts "Queue is invalid", "Swapchain is invalid".
void queue_wait_swapchain(Queue* queue, Swapchain* swapchain);
// Signals the current drawable once the work committed to `queue` so far has
// finished; swapchain_present waits for it (a wait beyond the nominal
// 10,000 ms logs a warning and goes on waiting).
// Asserts "Queue is invalid", "Swapchain is invalid".
void queue_signal_swapchain(Queue* queue, Swapchain* swapchain);

// Presentation pacing (on by default); benchmarks turn it off to time the
// conversion and copy alone.
void swapchain_set_pacing(Swapchain* swapchain, bool pace);
// The refresh rate presentation is paced to.
double swapchain_refresh_rate(const Swapchain* swapchain);
// True when presented frames never reach a screen (the headless video
// driver). Asserts "Swapchain is invalid".
bool swapchain_is_headless(const Swapchain* swapchain);

// Tests: the last presented image as 8-bit RGBA rows (what was, or on a
// screen would have been, copied to the window), its size, and the number of
// presents. False before the first present.
bool swapchain_read_presented(const Swapchain* swapchain, std::vector<u8>* rgba, u32* width, u32* height);
u64 swapchain_present_count(const Swapchain* swapchain);
// Tests: makes acquisition see this window size in pixels (a negative width
// restores the window's own), for sizes a window cannot take, such as zero.
void swapchain_override_pixel_size_for_tests(Swapchain* swapchain, int width, int height);

// The 8-bit value presentation gives a channel value.
u8 swapchain_quantize(float v);

}  // namespace rhi
