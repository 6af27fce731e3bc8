#pragma once
// Logs a text description of a data structure at the category's verbosity.
//
//     logging::dump(&graph, nodes::node_graph_dump, logging::Category::Nodes, logging::Level::Info);
//
// The dumper writes into `out` (which starts with a single newline) and runs
// without the log lock held, so it may log itself. A dumper that writes nothing
// produces no entry.

#include <string>

#include "common/assert.h"
#include "logging/logger.h"

namespace logging {

template <class T>
void dump(const T* data, void (*dumper)(const T* data, std::string& out, Verbosity verbosity), Category category,
          Level level, common::Src_Loc loc = common::Src_Loc::current()) {
    LMK_ASSERT(data != nullptr, "Dump data pointer must not be nil");
    if (!enabled(category, level)) return;
    std::string out = "\n";
    dumper(data, out, get_category_verbosity(category));
    if (out.size() > 1) write_entry(level, category, out, loc);
}

}  // namespace logging
