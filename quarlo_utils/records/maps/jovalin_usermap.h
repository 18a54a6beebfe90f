// Named user maps: MapFile maps that the configuration declares (from a file
// or from text held in a setting) and that record expressions consult by
// "<map>.<method>". configure_user_maps keeps the set in step with the
// configuration at every reconfiguration.
#pragma once

#include <cstdint>

#include "quarlo_utils/records/maps/MapFile.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

// Reads <subsystem>_JOVALIN_USER_MAP_NAMES and the maps' settings; the
// number of maps held afterwards.
int configure_user_maps();
// 0, or the negative result of a failed load (the name then has no map).
// On success the registry owns ready_map.
int install_user_map(const char* name, const char* filename, MapFile* ready_map);
int install_user_map_text(const char* name, const char* text);
// Removes every map whose name is not in keep (all of them without one).
void prune_user_maps(StringList* keep);
// 1 when a map of that name was removed, 0 otherwise.
int drop_user_map(const char* name);
// "<map>.<method>" ("<map>" alone: method "*"); true when the map exists and
// a line matched, the canonical text then appended to output.
bool map_through_user_map(const char* map_and_method, const char* input, MyString& output);
// Modification time of path in seconds; 0 when it cannot be examined.
int64_t file_mtime(const char* path);

}  // namespace quarlo
