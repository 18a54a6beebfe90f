/*
 * Keeps a process-wide registry of named MapFile maps and answers lookups through it.
 * configure_user_maps reads the settings, prunes the names no longer listed, then installs each
 * listed name from a file or from inline text; both ways end in install_user_map, where entries
 * are written. A file map is loaded again only when its path or change stamp differs. The registry
 * has no lock, so a lookup must not run while another thread installs or prunes.
 */
#include "quarlo_utils/records/maps/jovalin_usermap.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "quarlo_platform/files/file_protection.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/line_source.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Map names compare without ASCII case, so "Sites" and "SITES" share one entry.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return stricmp_ascii(a.c_str(), b.c_str()) < 0;
  }
};

struct UserMapEntry {
  std::string name;
  MyString filename;
  int64_t mtime = 0;
  // What tells whether the file changed: the time to the nanosecond and
  // the size, so a rewrite within the same second is seen.
  int64_t mtime_nanoseconds = 0;
  int64_t size = -1;
  std::unique_ptr<MapFile> map;
};

using UserMapRegistry = std::map<std::string, UserMapEntry, NameLess>;

// Null until the first install, and again after a prune by name leaves no map; code that reads it
// tests for null first.
std::unique_ptr<UserMapRegistry> g_user_maps;

struct FileStamp {
  bool valid = false;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t size = -1;
};

// A null or empty path, or one that cannot be examined, gives the default stamp: valid false, size
// -1.
FileStamp stamp_of(const char* path) {
  FileStamp stamp;
  quarlo_platform::FileChangeStamp status{};
  if (path && path[0] && quarlo_platform::path_change_stamp(path, &status) == 0) {
    stamp.valid = true;
    stamp.seconds = status.modification_seconds;
    stamp.nanoseconds = status.modification_nanoseconds;
    stamp.size = status.size;
  }
  return stamp;
}

// A setting's value, NULL when unset or empty.
std::unique_ptr<char, decltype(&free)> setting(const std::string& name) {
  // setting: read by setting
  return {config_string(name.c_str()), &free};
}

}  // namespace

int64_t file_mtime(const char* path) {
  const FileStamp stamp = stamp_of(path);
  return stamp.valid ? stamp.seconds : 0;
}

int install_user_map(const char* name, const char* filename, MapFile* ready_map) {
  if (!g_user_maps) g_user_maps = std::make_unique<UserMapRegistry>();
  const FileStamp stamp = filename ? stamp_of(filename) : FileStamp{};

  auto found = g_user_maps->find(name);
  if (found != g_user_maps->end()) {
    const UserMapEntry& entry = found->second;
    // Reuse needs the same path and an unchanged stamp. If 100 s, 5 ns and 40 bytes are stored, a
    // rewrite at 100 s, 9 ns is loaded again. A ready map skips this test and replaces the entry.
    if (filename && !ready_map && entry.filename == filename && stamp.valid && stamp.seconds != 0 &&
        stamp.seconds == entry.mtime && stamp.nanoseconds == entry.mtime_nanoseconds &&
        stamp.size == entry.size) {
      return 0;
    }
    // Erasing ahead of the load is what leaves a failed name without a map. Neither found nor
    // entry may be used after this.
    g_user_maps->erase(found);
  }

  const int64_t ts = stamp.valid ? stamp.seconds : 0;
  dprintf(D_ALWAYS, "Loading jovalin userMap '%s' ts=%lld from %s\n", name,
          static_cast<long long>(ts), filename ? filename : "knob");

  // A call that brings a ready map skips the load below and so cannot return its error; without
  // one, filename is required.
  std::unique_ptr<MapFile> map(ready_map);
  if (!map) {
    ASSERT(filename);
    map = std::make_unique<MapFile>();
    const int rc = map->loadCanonicalMapFile(filename, true, true);
    if (rc < 0) {
      dprintf(D_ALWAYS, "PARSE ERROR %d in jovalin userMap '%s' from file %s\n", rc, name,
              filename);
      return rc;
    }
  }

  UserMapEntry& entry = (*g_user_maps)[name];
  entry.name = name;
  entry.filename = filename ? filename : "";
  // Without a valid stamp the time stays 0, which the reuse test refuses, so the next call loads
  // the file again.
  entry.mtime = ts;
  entry.mtime_nanoseconds = stamp.valid ? stamp.nanoseconds : 0;
  entry.size = stamp.valid ? stamp.size : -1;
  entry.map = std::move(map);
  return 0;
}

int install_user_map_text(const char* name, const char* text) {
  auto map = std::make_unique<MapFile>();
  MyStringCharSource source(const_cast<char*>(text), false);
  // The parser skips bad lines and returns 0, so text with errors still gives a map of its good
  // lines.
  map->parseCanonicalMap(source, name, true, true);
  const int rc = install_user_map(name, nullptr, map.get());
  if (rc == 0) map.release();  // the registry owns it now
  return rc;
}

void prune_user_maps(StringList* keep) {
  if (!g_user_maps) return;
  if (!keep || keep->isEmpty()) {
    g_user_maps->clear();
    return;
  }
  for (auto it = g_user_maps->begin(); it != g_user_maps->end();) {
    if (keep->hasStringNoCase(it->first.c_str())) {
      ++it;
    } else {
      it = g_user_maps->erase(it);
    }
  }
  if (g_user_maps->empty()) g_user_maps.reset();
}

int drop_user_map(const char* name) {
  if (!g_user_maps) return 0;
  auto found = g_user_maps->find(name);
  if (found == g_user_maps->end()) return 0;
  g_user_maps->erase(found);
  return 1;
}

int configure_user_maps() {
  const std::string subsystem = get_mySubSystem()->configName();
  // setting: <SUBSYS>_JOVALIN_USER_MAP_NAMES
  auto names = setting(subsystem + "_JOVALIN_USER_MAP_NAMES");
  if (!names) {
    prune_user_maps(nullptr);
    return 0;
  }
  StringList keep(names.get(), " ,");
  // Listed maps survive the prune, so install_user_map can compare their stamps and skip a reload.
  prune_user_maps(&keep);

  keep.rewind();
  while (const char* name = keep.next()) {
    // setting: JOVALIN_USER_MAPFILE_<NAME>
    if (auto file = setting(std::string("JOVALIN_USER_MAPFILE_") + name)) {
      // The file setting wins over the data setting. The result is not used, so one failed map
      // does not stop the rest.
      install_user_map(name, file.get(), nullptr);
      // setting: JOVALIN_USER_MAPDATA_<NAME>
    } else if (auto text = setting(std::string("JOVALIN_USER_MAPDATA_") + name)) {
      // Text has no stamp to compare, so it is parsed anew at every call.
      install_user_map_text(name, text.get());
    }
  }
  return g_user_maps ? static_cast<int>(g_user_maps->size()) : 0;
}

bool map_through_user_map(const char* map_and_method, const char* input, MyString& output) {
  if (!g_user_maps) return false;
  std::string name = map_and_method;
  std::string method = "*";
  // Splits at the first dot: "sites.user.x" gives map "sites" and method "user.x".
  const size_t dot = name.find('.');
  if (dot != std::string::npos) {
    method = name.substr(dot + 1);
    name.resize(dot);
  }
  auto found = g_user_maps->find(name);
  if (found == g_user_maps->end() || !found->second.map) return false;
  return found->second.map->mapPrincipal(method.c_str(), input, output) >= 0;
}

}  // namespace quarlo
