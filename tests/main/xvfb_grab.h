#pragma once
// Screen grabs of the program's window on a private X server: find the
// window by its title, read its pixels, count bright (text) pixels.

#include <cstdint>
#include <string>
#include <vector>

#include "image/png_writer.h"

// After the project headers: Xlib defines macros (None, Bool) they use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Grab {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

bool has_name(Display* d, Window w, const char* name) {
    char* got = nullptr;
    bool same = XFetchName(d, w, &got) && got && std::string(got) == name;
    if (got) XFree(got);
    return same;
}

// The viewable window titled `name` (searched two levels below the root).
Window find_window(Display* d, Window parent, const char* name, int depth = 0) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (has_name(d, children[i], name) && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
        else if (depth < 2)
            found = find_window(d, children[i], name, depth + 1);
    }
    if (children) XFree(children);
    return found;
}

bool grab(Display* d, Window w, Grab* out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width <= 0 || a.height <= 0) return false;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    auto channel = [](unsigned long p, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        return uint8_t(((p & mask) >> shift) * 255 / (mask >> shift));
    };
    out->width = uint32_t(a.width), out->height = uint32_t(a.height);
    out->rgb.resize(size_t(out->width) * out->height * 3);
    for (uint32_t y = 0; y < out->height; ++y)
        for (uint32_t x = 0; x < out->width; ++x) {
            const unsigned long p = XGetPixel(img, int(x), int(y));
            uint8_t* o = &out->rgb[(size_t(y) * out->width + x) * 3];
            o[0] = channel(p, img->red_mask), o[1] = channel(p, img->green_mask), o[2] = channel(p, img->blue_mask);
        }
    XDestroyImage(img);
    return true;
}

int luma(const uint8_t* p) { return (p[0] * 3 + p[1] * 6 + p[2]) / 10; }

// Pixels of text (much brighter than the bar behind them) in a strip.
inline int bright_pixels(const Grab& g, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    int n = 0;
    for (uint32_t y = y0; y < y1 && y < g.height; ++y)
        for (uint32_t x = x0; x < x1 && x < g.width; ++x) n += luma(g.at(x, y)) > 140;
    return n;
}

// Writes the grab as an opaque PNG.
inline bool save_grab(const Grab& g, const std::string& path) {
    std::vector<uint8_t> rgba(size_t(g.width) * g.height * 4, 255);
    for (size_t i = 0; i < size_t(g.width) * g.height; ++i)
        for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = g.rgb[i * 3 + k];
    return image::write_png_rgba(path, g.width, g.height, rgba);
}

}  // namespace
