#pragma once
// Enumeration member tables: every member's name and value, so that readers
// (enum_name, the settings diff, the property inspector) walk a table instead
// of a hand-written switch. An enumeration is written once as an X-macro list
// of its members; LMK_ENUM turns the list into the enumeration, its table and
// its enum_name. Kept apart from the record tables (common/field_table.h) so
// that the many headers declaring enumerations pull in no more than this.

#include <cstddef>
#include <cstdint>

namespace common {

struct Enum_Member {
    const char* name;
    int64_t value;
};

struct Enum_Table {
    const char* name;
    const Enum_Member* members;
    uint32_t count;
    uint32_t size;  // bytes of the enumeration's storage
};

// The member name of an enumeration value; null when no member has it.
const char* enum_table_name(const Enum_Table& table, int64_t value);

// An enumeration declared with LMK_ENUM has its table through
// `lmk_enum_table` (found by argument-dependent lookup); others may specialise
// this with LMK_ENUM_TABLE.
template <class T>
struct Enum_Table_Of {
    static const Enum_Table* get() {
        if constexpr (requires(T v) { lmk_enum_table(v); }) return &lmk_enum_table(T{});
        else return nullptr;
    }
};

// The member name of `value`, or `fallback` when no member has it. Members
// numbered 0, 1, 2, ... in order are found by position.
inline const char* enum_table_name_or(const Enum_Table& table, int64_t value, const char* fallback) {
    if (value >= 0 && uint64_t(value) < table.count && table.members[value].value == value)
        return table.members[value].name;
    const char* name = enum_table_name(table, value);
    return name ? name : fallback;
}

}  // namespace common

#define LMK_ENUM_MEMBER_INFO_(Type, member) ::common::Enum_Member{#member, int64_t(Type::member)},
#define LMK_ENUM_MEMBER_BIND_(member) LMK_ENUM_MEMBER_INFO_(Lmk_Enum_Self_, member)

// A member table for an existing enumeration `Type` (a qualified name) from
// MEMBERS(X), X(member) per member: `common::Enum_Table_Of<Type>::get()`.
// Use outside any namespace.
#define LMK_ENUM_TABLE(Type, MEMBERS)                                                                        \
    template <>                                                                                              \
    struct common::Enum_Table_Of<Type> {                                                                     \
        static const Enum_Table* get() {                                                                     \
            using Lmk_Enum_Self_ = Type;                                                                     \
            static const Enum_Member members[] = {MEMBERS(LMK_ENUM_MEMBER_BIND_)};                           \
            static const Enum_Table table = {#Type, members, uint32_t(sizeof(members) / sizeof(members[0])), \
                                             uint32_t(sizeof(Type))};                                        \
            return &table;                                                                                   \
        }                                                                                                    \
    };

#define LMK_ENUM_ENUMERATOR_(member, value) member = value,
#define LMK_ENUM_NAMED_MEMBER_(member, value) ::common::Enum_Member{#member, int64_t(value)},

// An enumeration written once as MEMBERS(X), X(member, value) per member:
// LMK_ENUM defines `enum class Name : Underlying` with those members, its member
// table (`common::Enum_Table_Of<Name>::get()`) and `const char* enum_name(Name)`,
// which gives the member's name, or `fallback` for a value no member has. Use
// inside the enumeration's namespace.
//
//   #define MY_KIND_MEMBERS(X) \
//       X(None, 0)             \
//       X(Some, 1) /* what Some means */
//   LMK_ENUM(My_Kind, uint8_t, MY_KIND_MEMBERS, "?")
#define LMK_ENUM(Name, Underlying, MEMBERS, fallback)                                                  \
    enum class Name : Underlying { MEMBERS(LMK_ENUM_ENUMERATOR_) };                                    \
    inline const ::common::Enum_Table& lmk_enum_table(Name) {                                          \
        static constexpr ::common::Enum_Member members[] = {MEMBERS(LMK_ENUM_NAMED_MEMBER_)};          \
        static constexpr ::common::Enum_Table table = {#Name, members,                                 \
                                                       uint32_t(sizeof(members) / sizeof(members[0])), \
                                                       uint32_t(sizeof(Name))};                        \
        return table;                                                                                  \
    }                                                                                                  \
    inline const char* enum_name(Name value) {                                                         \
        return ::common::enum_table_name_or(lmk_enum_table(value), int64_t(value), fallback);          \
    }
