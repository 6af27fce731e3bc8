#pragma once
// Call-site location captured through default arguments.
//
// Use it as a defaulted last parameter:
//     void widget(const char* label, common::Src_Loc loc = common::Src_Loc::current());
// and the caller's file, line, column and procedure arrive without any macro.

namespace common {

struct Src_Loc {
    const char* file = "";
    int line = 0;
    int column = 0;
    const char* procedure = "";

    static constexpr Src_Loc current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                     int column = __builtin_COLUMN(),
                                     const char* procedure = __builtin_FUNCTION()) {
        return Src_Loc{file, line, column, procedure};
    }
};

}  // namespace common
