#pragma once
// Small scene documents that name one colour texture, for tests of how a
// texture that cannot be loaded is refused.

#include <string>
#include <string_view>
#include <vector>

namespace texture_documents {

// The start of a Y-up USD stage: a ball of radius 1 bound to the material
// </Mat> (which the caller writes next), under a white dome of intensity 1,
// seen by the camera "Cam" from 6 units along +Z.
inline std::string usda_ball_under_dome() {
    return R"(#usda 1.0
(
    upAxis = "Y"
)
def Sphere "Ball"
{
    double radius = 1
    rel material:binding = </Mat>
}
def DomeLight "Dome" { float inputs:intensity = 1 }
def Camera "Cam"
{
    float focusDistance = 6
    double3 xformOp:translate = (0, 0, 6)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)";
}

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

// A USD stage with one quad per colour texture (its own material takes the
// texture as its diffuse colour: an 8-bit image) and one dome light per sky
// map (a float image); the files as written in the layer.
inline std::string usda_with_textures(const std::vector<std::string>& colours, const std::vector<std::string>& skies) {
    std::string usda = "#usda 1.0\ndef Xform \"World\" {\n";
    for (size_t i = 0; i < colours.size(); i++) {
        const std::string n = std::to_string(i), mat = "/World/Mat" + n;
        usda += R"(    def Mesh "Quad)" + n + R"(" {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
        texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1)] (interpolation = "vertex")
        rel material:binding = <)" + mat + R"(>
    }
    def Material "Mat)" + n + R"(" {
        token outputs:surface.connect = <)" + mat + R"(/Surface.outputs:surface>
        def Shader "Surface" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = <)" + mat + R"(/Tex.outputs:rgb>
            token outputs:surface
        }
        def Shader "Tex" {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @)" + colours[i] + R"(@
            float3 outputs:rgb
        }
    }
)";
    }
    for (size_t i = 0; i < skies.size(); i++)
        usda += "    def DomeLight \"Dome" + std::to_string(i) + "\" {\n        asset inputs:texture:file = @" + skies[i] +
                "@\n    }\n";
    return usda + "}\n";
}

// The ball of usda_ball_under_dome() with a preview surface (grey diffuse
// colour unless `input` is the colour) whose input `input` (of USD type
// `type`) takes the output `output` of a UsdUVTexture reading `file`, with
// the lines `extra` authored on the texture; or, when `value` is given, the
// input set to `value` and no texture.
inline std::string usda_textured_ball(const std::string& type, const std::string& input, const std::string& output,
                          const std::string& file, const std::string& extra, const std::string& value = "") {
    std::string s = usda_ball_under_dome() + R"(def Material "Mat"
{
    token outputs:surface.connect = </Mat/Surface.outputs:surface>
    def Shader "Surface"
    {
        uniform token info:id = "UsdPreviewSurface"
)";
    if (input != "diffuseColor") s += "        color3f inputs:diffuseColor = (0.5, 0.5, 0.5)\n";
    if (!value.empty())
        return s + "        " + type + " inputs:" + input + " = " + value + "\n        token outputs:surface\n    }\n}\n";
    return s + "        " + type + " inputs:" + input + ".connect = </Mat/Tex.outputs:" + output + ">\n" +
           "        token outputs:surface\n    }\n    def Shader \"Tex\"\n    {\n"
           "        uniform token info:id = \"UsdUVTexture\"\n        asset inputs:file = @" + file + "@\n" +
           extra +
           "        float3 outputs:rgb\n        float outputs:r\n        float outputs:g\n"
           "        float outputs:b\n        float outputs:a\n    }\n}\n";
}

}  // namespace texture_documents
