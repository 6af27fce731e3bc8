#pragma once
// Procedures of the scene lowering used only by its own sources (and tests).

#include "ir_scene/mesh_verifier.h"

namespace ir_scene {

// Records one finding: severity 2 sets has_errors and clears passed, severity 1
// sets has_warnings; the issue itself is kept only while fewer than
// MESH_ISSUE_MAX_KEPT are kept.
void _add_issue(Mesh_Verification_Result* result, Mesh_Issue_Type type, int64_t severity, std::pmr::string&& message,
                int32_t index);

}  // namespace ir_scene
