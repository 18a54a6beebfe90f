// The configuration commands: values and their origins asked for by name
// (CONFIG_VAL, DC_CONFIG_VAL with its "?" queries), and settings given from
// outside (DC_CONFIG_PERSIST, DC_CONFIG_RUNTIME) once the peer may set them.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/administration/admin_replies.h"
#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/config/expansion/knob_references.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/persistent_config.h"
#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/Regex.h"

namespace quarlo {

namespace {

// A null text goes to the stream as it is, so the callers can send a missing value without turning
// it into an empty one. The caller supplies the whole log line, including its newline.
bool send_null_able(Stream* stream, const char* text, const char* failure_text) {
  if (stream->emit_nullstr(text)) return true;
  dprintf(D_ALWAYS, "%s", failure_text);
  return false;
}

// The DC_CONFIG_VAL answers finish through this, whichever kind of query was asked, so a failure
// at the end of the message is logged in one place.
bool end_config_val_reply(Stream* stream) {
  if (stream->end_of_message()) return true;
  dprintf(D_ALWAYS, "Can't send end of message for DC_CONFIG_VAL\n");
  return false;
}

// The cast to unsigned char comes first because toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sends a single text: the value, or the words "Not defined" for an unknown name. Both count as
// answered and return 1; 0 means that the sending failed.
int answer_config_val(Stream* stream, const std::string& name) {
  // A name the client picks: any setting, with a row or not.
  char* value = config_string_any(name.c_str());
  std::string reply;
  if (value) {
    reply = value;
    // The looked-up value belongs to this function, so it is copied into the reply and freed
    // before anything is sent. No later return has to care about it.
    std::free(value);
  } else {
    dprintf(D_FULLDEBUG, "Got CONFIG_VAL request for unknown parameter (%s)\n", name.c_str());
    reply = "Not defined";
  }
  if (!send_reply_text(stream, reply, "Can't send reply for CONFIG_VAL\n")) return 0;
  if (!stream->end_of_message()) {
    dprintf(D_ALWAYS, "Can't send end of message for CONFIG_VAL\n");
    return 0;
  }
  return 1;
}

// The five values of a known parameter, or the null marker.
int answer_parameter(Stream* stream, const std::string& name) {
  // The lookup is made with this daemon's own local name and subsystem name, so the answer is the
  // setting as this daemon sees it. The local name may be null, which is why the expansion below
  // replaces it with an empty text.
  const SubsystemInfo* subsystem = get_mySubSystem();
  const char* local_name = subsystem->getLocalName();
  MyString name_used;
  const char* default_text = nullptr;
  const KnobMeta* meta = nullptr;
  const char* raw = lookup_knob_with_origin(name.c_str(), local_name, subsystem->getName(),
                                            name_used, &default_text, &meta);
  // The lookup reports success through name_used, not through raw: a known parameter may have no
  // raw value. An unknown one gets a single null-able text and the end of the message, not the
  // five texts sent further down.
  if (name_used.isEmpty()) {
    dprintf(D_FULLDEBUG, "Got DC_CONFIG_VAL request for unknown parameter (%s)\n", name.c_str());
    if (!send_null_able(stream, raw, "Can't send reply for DC_CONFIG_VAL\n")) return 0;
    return end_config_val_reply(stream) ? 1 : 0;
  }
  dprintf(D_CONFIG | D_VERBOSE, "DC_CONFIG_VAL(%s) def: %s = %s\n", name.c_str(), name_used.c_str(),
          default_text ? default_text : "NULL");
  // The metadata and the default are valid until the next lookup: take
  // copies before the expansion looks anything up.
  const std::string default_copy = default_text ? default_text : "";
  // The copy of the default is empty both for no default and for an empty one, so this flag keeps
  // the two apart until the reply is sent.
  const bool has_default = default_text != nullptr;
  MyString origin;
  if (meta) describe_knob_origin(*meta, origin);
  // Built while meta is still valid, before the expansion below. A parameter without metadata
  // reports "0".
  const std::string use_count =
      meta ? config_val_use_count_text(meta->uses, meta->references) : "0";
  // Shows the name under which the setting was found, in upper case, with the text before
  // expansion. A name_used of foo with the raw value $(BAR)/x gives "FOO = $(BAR)/x"; a null raw
  // value leaves nothing after the equals sign.
  const std::string raw_line =
      upper_case(name_used.c_str()) + " = " + (raw ? std::string(raw) : std::string());
  char* expanded =
      raw ? expand_knob_references(raw, local_name ? local_name : "", subsystem->getName(), 0)
          : nullptr;
  // The client reads these five by position: expanded value, raw line, origin, default, use count.
  // The chain stops at the first failed send, and keeping the result in a variable lets the
  // expanded text be freed on success and failure alike.
  const bool sent =
      send_null_able(stream, expanded, "Can't send reply for DC_CONFIG_VAL\n") &&
      send_reply_text(stream, raw_line, "Can't send raw reply for DC_CONFIG_VAL\n") &&
      send_reply_text(stream, origin.c_str() ? origin.c_str() : "",
                      "Can't send filename reply for DC_CONFIG_VAL\n") &&
      send_null_able(stream, has_default ? default_copy.c_str() : nullptr,
                     "Can't send default reply for DC_CONFIG_VAL\n") &&
      send_reply_text(stream, use_count, "Can't send use count reply for DC_CONFIG_VAL\n");
  std::free(expanded);
  if (!sent) return 0;
  return end_config_val_reply(stream) ? 1 : 0;
}

// Answers with one text for each knob name that matches the expression, without regard to case. No
// count is sent ahead; the end of the message closes the list.
int answer_names(Stream* stream, const std::string& expression) {
  Regex pattern;
  const char* error = nullptr;
  int offset = 0;
  if (!pattern.compilePattern(MyString(expression.c_str()), &error, &offset, PCRE_CASELESS)) {
    dprintf(D_ALWAYS, "Can't compile regex for DC_CONFIG_VAL ?names query\n");
    // The text must be followed by the end of the message: closing the
    // stream drops output that was never flushed.
    if (!send_reply_text(stream, config_val_regex_error_text(offset, error),
                         "and remote side disconnected from use\n")) {
      return 0;
    }
    // The client gets the error text as a complete message, yet the handler still returns 0, since
    // the query itself failed.
    end_config_val_reply(stream);
    return 0;
  }
  std::vector<std::string> names;
  collect_knob_names_matching(pattern, names);
  // With no match the list becomes one empty name, so the client still receives one text before
  // the end of the message.
  if (names.empty()) names.emplace_back();
  for (const std::string& found : names) {
    if (!send_reply_text(stream, found, "Can't send ?names reply for DC_CONFIG_VAL\n")) return 0;
  }
  return end_config_val_reply(stream) ? 1 : 0;
}

// Sends the sum returned by knob_table_stats as decimal text, then the single figures as a record.
// The attribute names are what the receiver looks up, so they are part of the protocol.
int answer_stats(Stream* stream) {
  KnobTableStats stats{};
  const int sum = knob_table_stats(stats);
  jovalin::Jovalin record;
  record.InsertInt("Macros", stats.knobs);
  record.InsertInt("Used", stats.used_knobs);
  record.InsertInt("Referenced", stats.referenced_knobs);
  record.InsertInt("Files", stats.sources);
  record.InsertInt("StringBytes", stats.string_bytes);
  record.InsertInt("TablesBytes", stats.table_bytes);
  record.InsertInt("Sorted", stats.sorted);
  if (!send_reply_text(stream, std::to_string(sum), "Can't send param stats for DC_CONFIG_VAL\n")) {
    return 0;
  }
  if (!emitJovalin(*stream, record)) {
    dprintf(D_ALWAYS, "Can't send param stats ad for DC_CONFIG_VAL\n");
    return 0;
  }
  return end_config_val_reply(stream) ? 1 : 0;
}

}  // namespace

// Both commands carry the same request, one name and the end of the message. It must be read
// completely before the stream is switched to encode for the answer.
int handle_config_val(int command, Stream* stream) {
  std::string name;
  stream->decode();
  if (!stream->code(name)) {
    dprintf(D_ALWAYS, "Can't read parameter name\n");
    return 0;
  }
  if (!stream->end_of_message()) {
    dprintf(D_ALWAYS, "Can't read end_of_message\n");
    return 0;
  }
  stream->encode();
  // CONFIG_VAL takes the name literally and leaves before the classification, so the special
  // queries exist only for the other command.
  if (command == CONFIG_VAL) return answer_config_val(stream, name);

  const ConfigValQuery query = classify_config_val_query(name);
  switch (query.kind) {
    case ConfigValQueryKind::Parameter: return answer_parameter(stream, query.argument);
    case ConfigValQueryKind::Names: return answer_names(stream, query.argument);
    case ConfigValQueryKind::Stats: return answer_stats(stream);
    case ConfigValQueryKind::Unsupported: break;
  }
  if (!send_reply_text(stream, config_val_unsupported_text(query.argument),
                       "Can't send reply for DC_CONFIG_VAL\n")) {
    return 0;
  }
  return end_config_val_reply(stream) ? 1 : 0;
}

// Reads the two texts, checks the name, applies the setting and replies with an integer. A refused
// name is answered too, with the initial -1.
int handle_config(int command, Stream* stream) {
  std::string admin;
  std::string config;
  stream->decode();
  if (!stream->code(admin)) {
    dprintf(D_ALWAYS, "Can't read admin string\n");
    return 0;
  }
  if (!stream->code(config)) {
    dprintf(D_ALWAYS, "Can't read configuration string\n");
    return 0;
  }
  if (!stream->end_of_message()) {
    dprintf(D_ALWAYS, "handle_config: failed to read end of message\n");
    return 0;
  }

  // The name to check is derived from both texts together. No value means none could be
  // determined, and the test below rejects that before it looks at the characters.
  const std::optional<std::string> name = config_name_to_check(admin, config);
  bool accepted = false;
  int result = -1;
  DaemonCore* core = DaemonCore::current();
  if (!name || !is_knob_name(name->c_str())) {
    dprintf(D_ALWAYS, "Rejecting attempt to set param with invalid name (%s)\n",
            name ? name->c_str() : "(null)");
  } else if (core && core->CheckRemoteConfigNames(name->c_str(), stream)) {
    // Says only that the peer may set this name. When the setting itself fails, its code travels
    // in result and the handler still returns 1.
    accepted = true;
    // Both texts pass to the setting, which frees them.
    char* admin_copy = strdup(admin.c_str());
    char* config_copy = strdup(config.c_str());
    if (command == DC_CONFIG_PERSIST) {
      result = set_persistent_config(admin_copy, config_copy);
    } else if (command == DC_CONFIG_RUNTIME) {
      result = record_runtime_setting(admin_copy, config_copy);
    } else {
      // Neither setting function took the copies on this branch, so they are freed here.
      std::free(admin_copy);
      std::free(config_copy);
      dprintf(D_ALWAYS, "unknown DC_CONFIG command!\n");
      return 0;
    }
  }

  stream->encode();
  if (!send_reply_int(stream, result, "Failed to send rval for DC_CONFIG.\n")) return 0;
  if (!stream->end_of_message()) {
    dprintf(D_ALWAYS, "Can't send end of message for DC_CONFIG.\n");
    return 0;
  }
  return accepted ? 1 : 0;
}

}  // namespace quarlo
