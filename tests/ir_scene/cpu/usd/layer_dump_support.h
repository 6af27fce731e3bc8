#pragma once
// Layer dumps for tests: the plain dump without its layer line, and a
// canonical form (specs sorted by path, fields sorted within each spec) that
// compares layers whose readers wrote the same opinions in another order. Fields
// that state their fallback (custom = false, variability = Varying) are left
// out: one reader writes them, another leaves them to the fallback.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/sdf_dump.h"

namespace usd_test {

inline std::string layer_dump(const usd::Sdf_Layer* layer) {
    std::string out;
    usd::sdf_layer_dump_text(layer, out);
    return out.substr(out.find('\n') + 1);
}

inline std::string canonical_layer_dump(const usd::Sdf_Layer* layer) {
    std::istringstream in(layer_dump(layer));
    std::vector<std::vector<std::string>> specs;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line == "    custom = false" || line == "    variability = Varying") continue;
        if (line[0] != ' ' || specs.empty()) specs.emplace_back();
        specs.back().push_back(line);
    }
    for (auto& s : specs) std::sort(s.begin() + 1, s.end());
    std::sort(specs.begin(), specs.end());
    std::string out;
    for (const auto& s : specs)
        for (const auto& l : s) out += l + "\n";
    return out;
}

}  // namespace usd_test
