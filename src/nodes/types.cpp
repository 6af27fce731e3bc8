// Names of the node-graph enumerations, for logs and dumps ("%v").

#include "nodes/types.h"

namespace nodes {

const char* enum_name(Socket_Type t) {
    switch (t) {
        case Socket_Type::Float: return "Float";
        case Socket_Type::Int: return "Int";
        case Socket_Type::Boolean: return "Boolean";
        case Socket_Type::Enum: return "Enum";
        case Socket_Type::String: return "String";
        case Socket_Type::Vector2: return "Vector2";
        case Socket_Type::Vector3: return "Vector3";
        case Socket_Type::Vector4: return "Vector4";
        case Socket_Type::Color_RGB: return "Color_RGB";
        case Socket_Type::Color_Spectral: return "Color_Spectral";
        case Socket_Type::Closure: return "Closure";
        case Socket_Type::Geometry: return "Geometry";
        case Socket_Type::Image: return "Image";
    }
    return nullptr;  // unnamed value: printed as its number
}

const char* enum_name(Node_Nature n) {
    switch (n) {
        case Node_Nature::Context_Input: return "Context_Input";
        case Node_Nature::Pure_Function: return "Pure_Function";
        case Node_Nature::Texture_Sample: return "Texture_Sample";
        case Node_Nature::Closure_Leaf: return "Closure_Leaf";
        case Node_Nature::Closure_Mix: return "Closure_Mix";
        case Node_Nature::Terminal: return "Terminal";
        case Node_Nature::Custom: return "Custom";
    }
    return nullptr;
}

const char* enum_name(Socket_Hint h) {
    switch (h) {
        case Socket_Hint::Value: return "Value";
        case Socket_Hint::Context_Default: return "Context_Default";
        case Socket_Hint::Texture_Index: return "Texture_Index";
        case Socket_Hint::Closure: return "Closure";
        case Socket_Hint::Inline_Property: return "Inline_Property";
    }
    return nullptr;
}

const char* enum_name(Schema_Dynamic_Kind k) {
    switch (k) {
        case Schema_Dynamic_Kind::None: return "None";
        case Schema_Dynamic_Kind::Variadic: return "Variadic";
        case Schema_Dynamic_Kind::Group: return "Group";
        case Schema_Dynamic_Kind::Custom: return "Custom";
    }
    return nullptr;
}

}  // namespace nodes
