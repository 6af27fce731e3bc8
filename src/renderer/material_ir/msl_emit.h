#pragma once
// The material compiler: one material node graph becomes one shading-language
// function. This header gathers the compiler's parts.

#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/registry.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/scene_attributes.h"
#include "renderer/material_ir/signature.h"
#include "renderer/material_ir/uniforms.h"
