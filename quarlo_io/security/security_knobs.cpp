// Requirement and action names, and the security knobs read along a
// level's configuration fall-back chain.
#include <cctype>
#include <cstdlib>
#include <string>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Indexed by the enum's own value, so the order must follow SecRequirement. Each row is 10 chars
// wide because "UNDEFINED" and "PREFERRED" take 9 letters and a terminator; a longer name needs a
// wider row.
const char sec_requirement_names[6][10] = {"UNDEFINED", "INVALID",   "NEVER",
                                           "OPTIONAL",  "PREFERRED", "REQUIRED"};
const char sec_action_names[5][10] = {"UNDEFINED", "INVALID", "FAIL", "YES", "NO"};

// The range check comes before the indexing, so a number outside the enum yields "INVALID" instead
// of a read past the table.
const char* sec_requirement_name(int requirement) {
  if (requirement < SEC_REQ_UNDEFINED || requirement > SEC_REQ_REQUIRED) {
    return sec_requirement_names[SEC_REQ_INVALID];
  }
  return sec_requirement_names[requirement];
}

const char* sec_action_name(int action) {
  if (action < SEC_ACT_UNDEFINED || action > SEC_ACT_NO) return sec_action_names[SEC_ACT_INVALID];
  return sec_action_names[action];
}

// Only the first letter decides, in either case: "yes", "True" and "REQUIRED" all give
// SEC_REQ_REQUIRED, while "False" and "no" give SEC_REQ_NEVER. Null means not set (UNDEFINED); an
// empty text falls to the default and is INVALID.
SecRequirement sec_requirement_from_text(const char* text) {
  if (text == nullptr) return SEC_REQ_UNDEFINED;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  switch (std::toupper(static_cast<unsigned char>(text[0]))) {
    case 'F':
    case 'N': return SEC_REQ_NEVER;
    case 'O': return SEC_REQ_OPTIONAL;
    case 'P': return SEC_REQ_PREFERRED;
    case 'R':
    case 'T':
    case 'Y': return SEC_REQ_REQUIRED;
    default: return SEC_REQ_INVALID;
  }
}

SecAction sec_action_from_text(const char* text) {
  if (text == nullptr) return SEC_ACT_UNDEFINED;
  switch (std::toupper(static_cast<unsigned char>(text[0]))) {
    // Here 'F' means FAIL, whereas sec_requirement_from_text takes it as NEVER, so the two parsers
    // are not interchangeable.
    case 'F': return SEC_ACT_FAIL;
    case 'Y': return SEC_ACT_YES;
    case 'N': return SEC_ACT_NO;
    default: return SEC_ACT_INVALID;
  }
}

SecRequirement SecMan::requirementLevelOf(const jovalin::Jovalin& record, const char* attr) {
  std::string value;
  const bool found = record.ComputeAttrString(attr, value);
  // Reported whether or not the attribute was found, hence before the early return.
  peer_attribute_evaluated(attr);
  if (!found) return SEC_REQ_UNDEFINED;
  return sec_requirement_from_text(value.c_str());
}

SecAction SecMan::featureActionOf(const jovalin::Jovalin& record, const char* attr) {
  std::string value;
  const bool found = record.ComputeAttrString(attr, value);
  peer_attribute_evaluated(attr);
  if (!found) return SEC_ACT_UNDEFINED;
  return sec_action_from_text(value.c_str());
}

SecAction SecMan::negotiationAction(SecRequirement requirement) {
  // UNDEFINED and INVALID give SEC_ACT_NO, the same as NEVER and OPTIONAL.
  return requirement == SEC_REQ_PREFERRED || requirement == SEC_REQ_REQUIRED ? SEC_ACT_YES
                                                                             : SEC_ACT_NO;
}

bool SecMan::isNegotiable(SecRequirement requirement) {
  // UNDEFINED and INVALID count as negotiable, since only the two fixed wishes are excluded.
  return requirement != SEC_REQ_REQUIRED && requirement != SEC_REQ_NEVER;
}

namespace {

// The format with its first "%s" replaced by text (inserted as it is) and
// every "%%" made a single '%'. Other '%' sequences stay as written.
std::string fill_level_slot(const char* format, const char* text) {
  std::string out;
  bool filled = false;
  for (const char* p = format; *p; ++p) {
    // Tested before "%s", so "%%s" becomes the literal text "%s" and does not use up the slot. The
    // extra ++p steps over the second character of the pair.
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (!filled && p[0] == '%' && p[1] == 's') {
      out += text;
      filled = true;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

// Walks from the level along its fall-back chain and stops at the first name the probe accepts. At
// each level the suffixed name is tried before the plain one, so a plain knob at a nearer level
// still beats a suffixed knob further along. found_name, when given, gains the accepted name only,
// and is left alone when nothing matches.
bool SecMan::lookupSecurityKnob(const char* format, PermissionLevel level, MyString* found_name,
                                const char* suffix,
                                const std::function<bool(const char* knob)>& probe) {
  const PermissionHierarchy hierarchy(level);
  for (const PermissionLevel* chain = hierarchy.configFallbackLevels();
       *chain != PERMISSION_LEVEL_END; ++chain) {
    const std::string plain = fill_level_slot(format, permission_level_name(*chain));
    if (suffix != nullptr) {
      const std::string suffixed = plain + "_" + suffix;
      if (probe(suffixed.c_str())) {
        if (found_name) found_name->appendListItem(suffixed.c_str(), ",");
        return true;
      }
    }
    if (probe(plain.c_str())) {
      if (found_name) found_name->appendListItem(plain.c_str(), ",");
      return true;
    }
  }
  return false;
}

// Returns the first non-null config_string along the chain, or null when there is none. The caller
// owns the text and must release it, as requirementSetting does through OwnedCString.
char* SecMan::securityKnobString(const char* format, PermissionLevel level, MyString* found_name,
                                 const char* suffix) {
  char* value = nullptr;
  lookupSecurityKnob(format, level, found_name, suffix, [&value](const char* knob) {
    // setting: read by securityKnobString
    value = config_string(knob);
    return value != nullptr;
  });
  return value;
}

// On false *value is left as it was, so a caller can load its default first and ignore the result.
// A name whose value config_int_checked turns down does not end the search; the next name is
// tried.
bool SecMan::securityKnobInt(const char* format, PermissionLevel level, int* value,
                             MyString* found_name, const char* suffix) {
  return lookupSecurityKnob(format, level, found_name, suffix, [value](const char* knob) {
    int read = 0;
    // setting: read by securityKnobInt
    if (!config_int_checked(knob, &read, false, 0, false, 0, 0)) return false;
    *value = read;
    return true;
  });
}

SecRequirement SecMan::requirementSetting(const char* format, PermissionLevel level,
                                          SecRequirement default_value) {
  // setting: read by requirementSetting
  OwnedCString value(securityKnobString(format, level));
  // The default stands in only for a missing setting; a setting that is present but unreadable
  // ends in the EXCEPT below.
  if (!value) return default_value;
  const SecRequirement requirement = sec_requirement_from_text(value.get());
  if (requirement >= SEC_REQ_NEVER && requirement <= SEC_REQ_REQUIRED) return requirement;

  // The second lookup runs just to learn which knob along the chain supplied the bad value, so
  // that the message can name it.
  MyString knob;
  // setting: read by requirementSetting
  OwnedCString again(securityKnobString(format, level, &knob));
  EXCEPT("SECMAN: %s=%s is invalid!", knob.c_str(), value.get());
}

int SecMan::authenticationTimeoutFor(PermissionLevel level) {
  // Asked for on every new session: each level's answer is kept until the
  // configuration changes, under the lock that serializes its readers.
  struct Kept {
    // The knob_table_changes() count under which timeout was read; a different count makes the
    // entry stale.
    unsigned long long read_at = 0;
    int timeout = -1;
  };
  static Kept kept[PERMISSION_LEVEL_END];
  // Guards the index into kept: a level outside the array is looked up afresh on each call.
  const bool keepable = level >= 0 && level < PERMISSION_LEVEL_END;
  // Taken before the knob is read: if the configuration changes in between, the answer is stored
  // under the older count and the next call reads again.
  const unsigned long long now = knob_table_changes();
  if (keepable && kept[level].read_at == now) return kept[level].timeout;
  int timeout = -1;
  // With no knob set the answer is -1, and that is kept like any other answer.
  if (!securityKnobInt("SEC_%s_AUTHENTICATION_TIMEOUT", level, &timeout)) timeout = -1;
  if (keepable) kept[level] = Kept{now, timeout};
  return timeout;
}

}  // namespace quarlo
