#pragma once
// Procedures of the render-hardware interface used only by its own sources
// (and tests). create_device, destroy_device (rhi.h), destroy_queue (queue.h)
// and destroy_tlas (acceleration_structure.h) are the entries other modules
// call; they forward to the procedures of the same names with a leading
// underscore here.

#include <string_view>

#include "rhi/acceleration_structure.h"
#include "rhi/fault_injection.h"
#include "rhi/queue.h"
#include "rhi/rhi.h"

namespace rhi {

// create_device (rhi.h).
bool _create_device(Device* device, Device_Family family = Device_Family::Apple9);
// destroy_device (rhi.h).
void _destroy_device(Device* device);

// destroy_queue (queue.h).
void _destroy_queue(Queue* queue);

// destroy_tlas (acceleration_structure.h).
void _destroy_tlas(TLAS* tlas);

// Called by each creation procedure: true when this creation is to fail.
// `subject` is what is being created from, where that can be named.
bool _fault_injection_should_fail(Fault_Kind kind, std::string_view subject = {});

// Counts one refusal for want of memory (`device_memory_refusals`).
void _note_memory_refusal();

}  // namespace rhi
