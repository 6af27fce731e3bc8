// Host code that uses the dialect's types next to its own `device` variables
// and std::thread: the keyword macros are left out.
#define LMK_PRELUDE_NO_KEYWORDS 1
#include "rhi/prelude/prelude.h"

#include <gtest/gtest.h>

#include <thread>

TEST(prelude_host_no_keywords, types_without_keyword_macros) {
    struct Device_Record {
        int id;
    } device{7};
    int constant = 3;
    float4 sum(0.0f);
    std::thread worker([&] { sum = float4(float(device.id), float(constant), 0.0f, 1.0f).zyxw; });
    worker.join();
    EXPECT_EQ(sum.y, 3.0f);
    EXPECT_EQ(sum.z, 7.0f);
#ifdef thread
    ADD_FAILURE() << "keyword macros defined";
#endif
}
