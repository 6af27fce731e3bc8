/*
 * Lets tests write and compare list edits as short strings. The builder turns text into an
 * operation, and `show` turns an operation back into text with its parts in a fixed order, so
 * "a:b;p:a" reads back as "p:a;a:b". Item storage comes from the builder's arena, so the builder
 * has to outlive the operations it parsed.
 */
#pragma once
// List operations of letters written as text, for tests: "x:a,b" explicit,
// "p:" prepend, "a:" append, "d:" delete, "+:" add, "o:" reorder; parts
// separated by ';'. Items are letters.

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd_test {

using Op = usd::List_Op<uint32_t>;

struct Op_Text_Builder {
    std::pmr::monotonic_buffer_resource mem{std::pmr::new_delete_resource()};

    // Takes each character except the comma as one item with its character code as the value, so
    // "a,b" and "ab" both give 97, 98.
    usd::Slice<uint32_t> items(std::string_view list) {
        std::vector<uint32_t> v;
        for (char c : list)
            if (c != ',') v.push_back(uint32_t(c));
        return usd::slice_clone(v.data(), v.size(), &mem);
    }
    Op parse(std::string_view text) {
        Op op;
        while (!text.empty()) {
            size_t semi = text.find(';');
            std::string_view part = text.substr(0, semi);
            text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
            char kind = part[0];
            // Skips the kind letter and its colon; "x:" alone is valid and gives an empty list.
            auto list = items(part.substr(2));
            switch (kind) {
                // The flag is set even for an empty list, which keeps "x:" distinct from an
                // operation without opinions.
                case 'x': op.is_explicit = true; op.explicit_items = list; break;
                case 'p': op.prepended_items = list; break;
                case 'a': op.appended_items = list; break;
                case 'd': op.deleted_items = list; break;
                case '+': op.added_items = list; break;
                case 'o': op.ordered_items = list; break;
            }
        }
        return op;
    }
};

inline std::string show_items(usd::Slice<uint32_t> s) {
    std::string out;
    for (uint64_t i = 0; i < s.count; ++i) {
        if (i) out += ',';
        out += char(s[i]);
    }
    return out;
}
inline std::string show(const Op& op) {
    std::string out;
    auto part = [&](const char* k, usd::Slice<uint32_t> s, bool always) {
        if (!always && s.empty()) return;
        if (!out.empty()) out += ';';
        out += k;
        out += show_items(s);
    };
    // Printed even when empty, so an explicit empty list shows as "x:" and not as "none".
    if (op.is_explicit) part("x:", op.explicit_items, true);
    part("p:", op.prepended_items, false);
    part("a:", op.appended_items, false);
    part("d:", op.deleted_items, false);
    part("+:", op.added_items, false);
    part("o:", op.ordered_items, false);
    return out.empty() ? "none" : out;
}

}  // namespace usd_test
