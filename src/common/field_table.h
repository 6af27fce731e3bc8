#pragma once
// Field tables: run-time descriptions of plain settings records.
//
// A record is written once as an X-macro list of its fields; LMK_RECORD turns
// the list into the struct and into a table that names every field with its
// offset, size, kind, the full tag text and, for a nested record, the nested
// table. Enumerations get member tables the same way (common/enum_table.h).
// Readers (the settings diff, the property inspector) walk the tables instead
// of knowing the records.
//
//   #define MY_FIELDS(X)                                         \
//       X(uint32_t, count, "ui:\"label=Count\" render:\"keep\"") \
//       X(Other_Record, nested, "")
//   LMK_RECORD(My_Record, MY_FIELDS)
//
// Tags follow the Go convention: space-separated key:"value" pairs; a value
// may hold any character but an unescaped quote.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/enum_table.h"

namespace common {

enum class Field_Kind : uint8_t {
    Bool = 0,
    Int = 1,     // signed integer of `size` bytes
    Uint = 2,    // unsigned integer of `size` bytes
    Float = 3,   // IEEE float of `size` bytes
    Enum = 4,    // enumeration; see `enumeration`
    Record = 5,  // nested record; see `record`
    Bytes = 6,   // anything else, compared as bytes
};

struct Record_Table;

struct Field_Info {
    const char* name;
    size_t offset;
    size_t size;
    Field_Kind kind;
    const char* tags;                // full tag text, "" when none
    const Record_Table* record;      // nested record table, else null
    const Enum_Table* enumeration;   // member table of an enumeration, else null
    // Arrays (kind Bytes): the element's kind and byte size and the element
    // count; a field that is not an array has count 0.
    Field_Kind element_kind;
    size_t element_size;
    uint32_t element_count;
};

struct Record_Table {
    const char* name;
    const Field_Info* fields;
    uint32_t count;
    size_t size;
};

// The value of `key` in a Go-style tag text; empty when the key is absent.
// `found` (optional) tells an absent key from an empty value.
std::string_view field_tag_lookup(std::string_view tags, std::string_view key, bool* found = nullptr);
inline std::string_view field_tag(const Field_Info& field, std::string_view key, bool* found = nullptr) {
    return field_tag_lookup(field.tags ? field.tags : "", key, found);
}

// The field of a table by name; null when absent.
const Field_Info* record_table_find(const Record_Table& table, std::string_view name);

// Traits the macros specialise. A type without a table has none.
template <class T>
struct Record_Table_Of {
    static constexpr bool defined = false;
    static constexpr const Record_Table* get() { return nullptr; }
};
// Array fields (`using Vec3f = float[3];` then X(Vec3f, name, tags)).
template <class T>
struct Field_Array_Of {
    using element = void;
    static constexpr uint32_t count = 0;
};
template <class E, size_t N>
struct Field_Array_Of<E[N]> {
    using element = E;
    static constexpr uint32_t count = uint32_t(N);
};

template <class T>
constexpr Field_Kind field_kind_of() {
    if constexpr (std::is_same_v<T, bool>) return Field_Kind::Bool;
    else if constexpr (std::is_enum_v<T>) return Field_Kind::Enum;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return Field_Kind::Int;
    else if constexpr (std::is_integral_v<T>) return Field_Kind::Uint;
    else if constexpr (std::is_floating_point_v<T>) return Field_Kind::Float;
    else if constexpr (Record_Table_Of<T>::defined) return Field_Kind::Record;
    else return Field_Kind::Bytes;
}

template <class T>
constexpr Field_Kind field_element_kind_of() {
    if constexpr (Field_Array_Of<T>::count == 0) return Field_Kind::Bytes;
    else return field_kind_of<typename Field_Array_Of<T>::element>();
}
template <class T>
constexpr size_t field_element_size_of() {
    if constexpr (Field_Array_Of<T>::count == 0) return 0;
    else return sizeof(typename Field_Array_Of<T>::element);
}

}  // namespace common

#define LMK_RECORD_MEMBER_(type, name, tags) type name{};
#define LMK_RECORD_FIELD_INFO_(type, name, tags)                                                          \
    ::common::Field_Info{#name,                                                                          \
                         offsetof(Lmk_Record_Self_, name),                                               \
                         sizeof(type),                                                                   \
                         ::common::field_kind_of<type>(),                                                \
                         tags,                                                                           \
                         ::common::Record_Table_Of<type>::get(),                                         \
                         ::common::Enum_Table_Of<type>::get(),                                           \
                         ::common::field_element_kind_of<type>(),                                        \
                         ::common::field_element_size_of<type>(),                                        \
                         ::common::Field_Array_Of<type>::count},

// Defines struct `ns::Name` from FIELDS(X), X(type, name, tags) per field, and
// its table, reachable as `ns::Name_table()` and
// `common::Record_Table_Of<ns::Name>::get()`. Use outside any namespace (the
// traits specialisation lives in `common`). Fields start zeroed.
#define LMK_RECORD_IN(ns, Name, FIELDS)                                                                  \
    namespace ns {                                                                                        \
    struct Name {                                                                                         \
        FIELDS(LMK_RECORD_MEMBER_)                                                                        \
    };                                                                                                    \
    inline const ::common::Record_Table& Name##_table() {                                                 \
        using Lmk_Record_Self_ = Name;                                                                    \
        static const ::common::Field_Info fields[] = {FIELDS(LMK_RECORD_FIELD_INFO_)};                    \
        static const ::common::Record_Table table = {#Name, fields, uint32_t(sizeof(fields) / sizeof(fields[0])), \
                                                     sizeof(Name)};                                       \
        return table;                                                                                     \
    }                                                                                                     \
    }                                                                                                     \
    template <>                                                                                           \
    struct common::Record_Table_Of<ns::Name> {                                                            \
        static constexpr bool defined = true;                                                             \
        static const Record_Table* get() { return &ns::Name##_table(); }                                  \
    };
