#pragma once
// Procedures of the platform layer used only by its own sources (and tests).
// app_init, create_window, app_deinit and pop_dropped_file (platform.h) are
// the entries other modules call; they forward to the procedures of the same
// names with a leading underscore here.

#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "platform/platform.h"

namespace platform {

// app_init (platform.h).
bool _app_init(Platform* platform, std::string_view app_name = "Lumarek");
// create_window (platform.h).
bool _create_window(Platform* platform, Window* window, std::string_view title, double width, double height);
// app_deinit (platform.h).
void _app_deinit(Platform* platform, Window* window);
// pop_dropped_file (platform.h).
Path_Result _pop_dropped_file(Platform* platform, std::pmr::memory_resource* allocator);
// Stores a dropped or opened path, replacing one still pending. An empty path
// changes nothing; a path longer than the buffer is refused with a warning
// (cutting it would name a different file). Returns whether it was stored.
bool _store_dropped_path(Platform* platform, std::string_view path);
// Stores the local path named by a "file:" URL (percent-decoded). Anything
// else is refused with a warning.
bool _store_dropped_url(Platform* platform, std::string_view url);
// Brings the application and its window back to the front after a modal
// dialog: clears held buttons and pushes Focus_Gained.
void _reactivate_application(Platform* platform);
// The key for a Mac-layout virtual key code (0 to 126); Unknown for any other code.
Key _mac_keycode_to_key(uint16_t keycode);
// Pushes one Character event per Unicode scalar of `utf8`: malformed bytes
// become U+FFFD one byte at a time; control characters, DEL and the private-use
// range U+E000..U+F8FF are dropped.
void _push_characters(Platform* platform, std::string_view utf8, int32_t window_id);

}  // namespace platform
