#pragma once
// Small scene documents that name one colour texture, for tests of how a
// texture that cannot be loaded is refused.

#include <string>
#include <string_view>

namespace texture_documents {

// A MaterialX document whose one material takes its base colour from the
// image file `file` (as written in the document, relative to it).
inline std::string materialx_with_image(std::string_view file) {
    return std::string(R"(<?xml version="1.0"?>
<materialx version="1.39">
  <image name="colour_map" type="color3"><input name="file" type="filename" value=")") +
           std::string(file) + R"("/></image>
  <open_pbr_surface name="S" type="surfaceshader">
    <input name="base_color" type="color3" nodename="colour_map"/>
  </open_pbr_surface>
  <surfacematerial name="M" type="material"><input name="surfaceshader" type="surfaceshader" nodename="S"/></surfacematerial>
</materialx>
)";
}

}  // namespace texture_documents
