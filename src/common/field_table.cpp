/*
 * Linear searches over the tag texts and member tables that the record and enumeration macros
 * build. Results point into what the caller passed, so they live only as long as it does, and the
 * first match wins when a key, name or value repeats.
 */
#include "common/field_table.h"

#include <cstring>

namespace common {

static bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view field_tag_lookup(std::string_view tags, std::string_view key, bool* found) {
    if (found) *found = false;
    size_t i = 0;
    const size_t n = tags.size();
    while (i < n) {
        while (i < n && _is_space(tags[i])) ++i;
        // The key runs to the colon; a key holds no space, quote or colon.
        size_t key_start = i;
        while (i < n && tags[i] > ' ' && tags[i] != ':' && tags[i] != '"') ++i;
        // Malformed text ends the search, so pairs after it are not found. Trailing spaces also
        // end here, as an empty key.
        if (i == key_start || i + 1 >= n || tags[i] != ':' || tags[i + 1] != '"') break;
        std::string_view name = tags.substr(key_start, i - key_start);
        i += 2;
        size_t value_start = i;
        while (i < n && tags[i] != '"') {
            // Skips the escaped character, so \" does not close the value; the backslash stays in
            // the returned view.
            if (tags[i] == '\\' && i + 1 < n) ++i;
            ++i;
        }
        if (i >= n) break;  // unterminated value: the rest is not a tag
        std::string_view value = tags.substr(value_start, i - value_start);
        ++i;
        if (name == key) {
            if (found) *found = true;
            return value;
        }
    }
    return {};
}

const Field_Info* record_table_find(const Record_Table& table, std::string_view name) {
    for (uint32_t i = 0; i < table.count; ++i)
        if (name == table.fields[i].name) return &table.fields[i];
    return nullptr;
}

const char* enum_table_name(const Enum_Table& table, int64_t value) {
    for (uint32_t i = 0; i < table.count; ++i)
        if (table.members[i].value == value) return table.members[i].name;
    return nullptr;
}

}  // namespace common
