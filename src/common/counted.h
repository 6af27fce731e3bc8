#pragma once
// A count with its noun in the right number, for messages that say how many
// of something a file lost or a step made: "1 face", "0 faces", "3 faces".

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline std::string counted(uint64_t n, std::string_view one, std::string_view many) {
    std::string out = std::to_string(n);
    out += ' ';
    out.append(n == 1 ? one : many);
    return out;
}

}  // namespace common
