#pragma once
// The textures a node editor may reference, as the application lends them to
// the editor for one frame, and the hook through which the editor asks the
// application to load a new image file.
//
// Header only and free of node-editor types, so that toolkit widgets (the
// texture slot picker) can include it without linking the node editor.

#include <cstdint>
#include <span>
#include <string_view>

namespace ui_nodes {

// One scene texture. Text and bytes are borrowed from the application for the
// frame in which the catalogue is lent.
struct Texture_Catalog_Entry {
    int64_t slot_index = 0;          // the value an image-texture node stores in "texture_index"
    uint32_t gpu_texture_index = 0;  // bindless index of the uploaded texture (drawn as thumbnail)
    std::string_view name;
    std::string_view path;           // empty for embedded data
    std::span<const uint8_t> bytes;  // the encoded image of an embedded texture; empty for files
    bool is_linear = false;          // stored without the sRGB transfer curve
    int32_t width = 0;               // 0: size unknown
    int32_t height = 0;
};

// Result of a load request: the catalogue slot of the loaded texture.
struct Load_Texture_File_Result {
    int64_t slot_index = -1;
    bool ok = false;
};

// Called synchronously when the user asks to load an image from disk; answers
// (-1, false) when nothing was loaded.
using Load_Texture_File_Proc = Load_Texture_File_Result (*)(void* user_data);

}  // namespace ui_nodes
