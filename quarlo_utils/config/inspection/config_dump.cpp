// Writing the knob table back out as a configuration file.
#include <cstring>
#include <string>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

inline constexpr uint32_t kLeftOutBits = KNOB_EQUALS_DEFAULT | KNOB_INTERNAL | KNOB_FROM_DEFAULTS;

// A here-document end tag that no line of the value can be mistaken for.
std::string here_document_tag(const std::string& value) {
  std::string tag = "END";
  for (int n = 1; value.find(tag) != std::string::npos; ++n) tag = "END" + std::to_string(n);
  return tag;
}

void write_entry(FILE* out, const char* name, const char* value, const KnobMeta* meta,
                 unsigned options) {
  const std::string text = value;
  const bool multiline =
      (meta && (meta->bits & KNOB_MULTILINE)) || text.find_first_of("\r\n") != std::string::npos;
  if (multiline) {
    const std::string tag = here_document_tag(text);
    fprintf(out, "%s @=%s\n%s\n@%s\n", name, tag.c_str(), text.c_str(), tag.c_str());
  } else {
    fprintf(out, "%s = %s\n", name, text.c_str());
  }
  if (!(options & KNOB_DUMP_ORIGINS) || !meta) return;
  const char* source = knob_source_name(meta->source);
  if (!source) source = "";
  if (meta->line >= 0) {
    fprintf(out, " # at: %s, line %d\n", source, meta->line);
  } else if (meta->source == KNOB_SOURCE_DEFAULT) {
    fprintf(out, " # at: %s, item %d\n", source, meta->default_index);
  } else {
    fprintf(out, " # at: %s\n", source);
  }
}

// Whether the stream is a regular file, so that a failed dump may remove it
// (a device such as /dev/null or /dev/full never is).
bool is_regular_file(FILE* out) {
  quarlo_platform::FileStat status{};
  const int fd = quarlo_platform::stream_descriptor(out);
  return fd >= 0 && quarlo_platform::stat_descriptor(fd, &status) == 0 &&
         (status.mode & 0xF000) == 0x8000;
}

}  // namespace

int write_knob_table_file(const char* path, unsigned options) {
  FILE* out = safe_fopen(path, "w", 0644);
  if (!out) {
    dprintf(D_ALWAYS, "Failed to create configuration file %s.\n", path);
    return -1;
  }
  const bool regular = is_regular_file(out);
  std::string last_name;
  bool have_last = false;
  KnobTable& table = config_knob_table();
  if (table.sorted_count < table.count) sort_knob_table(table);
  KnobIterator walk(table, KNOB_WALK_KEEP_DUPLICATES);
  for (; !walk.at_end() && !ferror(out); walk.next()) {
    const KnobMeta* meta = walk.metadata();
    if (!(options & KNOB_DUMP_EVERYTHING) && meta && (meta->bits & kLeftOutBits)) continue;
    // A known knob without a compiled-in default has nothing to write; an
    // empty line would read back as a setting of its own.
    if (!walk.value()) continue;
    const char* name = walk.key();
    if (have_last && stricmp_ascii(name, last_name.c_str()) == 0) continue;
    write_entry(out, name, walk.value(), meta, options);
    last_name = name;
    have_last = true;
  }
  // A full disk shows at the flush or the close as often as at a write.
  bool failed = fflush(out) != 0;
  failed = ferror(out) != 0 || failed;
  failed = fclose(out) != 0 || failed;
  if (failed) {
    dprintf(D_ALWAYS, "Error closing new configuration file %s.\n", path);
    if (regular) quarlo_platform::remove_file(path);
    return -1;
  }
  return 0;
}

}  // namespace quarlo
