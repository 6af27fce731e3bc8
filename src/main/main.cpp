// Lumarek: interactive spectral path tracer and look-development tool.

#include <cstdio>
#include <memory_resource>

#include "common/memory.h"
#include "logging/logger.h"

int main(int argc, char** argv) {
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::get_default_resource());
    std::pmr::memory_resource* previous = std::pmr::set_default_resource(&tracking);
    (void)common::temp_allocator();

    logging::init_from_env();
    const char* scene = argc > 1 && argv[1][0] ? argv[1] : "";
    logging::info(logging::Category::General, "Lumarek starting%s%s", scene[0] ? ", scene " : "", scene);

    logging::shutdown();
    common::temp_free_all();
    std::pmr::set_default_resource(previous);
    common::tracking_report(&tracking, stdout);
    common::tracking_allocator_destroy(&tracking);
    return 0;
}
