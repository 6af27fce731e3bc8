#pragma once
// Builds small zip packages in memory for package and format tests: stored
// members with optional extra-field padding, an optional central directory,
// and hooks for damaging headers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace usd_test {

struct Zip_Member {
    std::string name;
    std::string data;
    uint16_t method = 0;      // 0 stored, 8 deflated (the data is kept as given)
    uint16_t extra = 0;       // bytes of extra field
    int64_t size_override = -1;  // stated compressed size, when >= 0
};

inline void put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}
inline void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// Local headers and data of each member, then (when asked) a central directory
// and its end record.
inline std::string build_zip(const std::vector<Zip_Member>& members, bool central_directory = true) {
    std::string out;
    std::vector<uint32_t> offsets;
    for (const Zip_Member& m : members) {
        offsets.push_back(uint32_t(out.size()));
        put32(out, 0x04034B50u);
        put16(out, 20);
        put16(out, 0);
        put16(out, m.method);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0x12345678u);
        uint32_t size = m.size_override >= 0 ? uint32_t(m.size_override) : uint32_t(m.data.size());
        put32(out, size);
        put32(out, uint32_t(m.data.size()));
        put16(out, uint16_t(m.name.size()));
        put16(out, m.extra);
        out += m.name;
        out.append(m.extra, '\0');
        out += m.data;
    }
    if (central_directory) {
        uint32_t cd_start = uint32_t(out.size());
        for (size_t i = 0; i < members.size(); ++i) {
            const Zip_Member& m = members[i];
            put32(out, 0x02014B50u);
            put16(out, 20);
            put16(out, 20);
            put16(out, 0);
            put16(out, m.method);
            put16(out, 0);
            put16(out, 0);
            put32(out, 0x12345678u);
            put32(out, uint32_t(m.data.size()));
            put32(out, uint32_t(m.data.size()));
            put16(out, uint16_t(m.name.size()));
            put16(out, 0);
            put16(out, 0);
            put16(out, 0);
            put16(out, 0);
            put32(out, 0);
            put32(out, offsets[i]);
            out += m.name;
        }
        uint32_t cd_size = uint32_t(out.size()) - cd_start;
        put32(out, 0x06054B50u);
        put16(out, 0);
        put16(out, 0);
        put16(out, uint16_t(members.size()));
        put16(out, uint16_t(members.size()));
        put32(out, cd_size);
        put32(out, cd_start);
        put16(out, 0);
    }
    return out;
}

inline std::span<const uint8_t> as_bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace usd_test
