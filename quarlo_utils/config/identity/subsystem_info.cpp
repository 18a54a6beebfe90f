/*
 * Works out what kind of subsystem the process is and keeps that in one SubsystemInfo, created on
 * demand or replaced as a whole. A name or type number is looked up in SubsystemKindTable, and
 * applyKind copies the kind found into the object's type, class and name fields together. Changing
 * the name, local name or alias through the assign methods also counts a knob table change, since
 * configuration lookups depend on them. The known-subsystem tables at the end are a separate
 * mapping between names and numbers that does not consult the object.
 */
#include "quarlo_utils/settings/subsystem_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/config/defaults/name_bisect.h"
#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

const char* const class_names[5] = {"None", "DAEMON", "CLIENT", "JOB", nullptr};
constexpr int class_count = 4;  // highest valid class number

SubsystemInfo* the_subsystem = nullptr;

// Case-blind "needle occurs in haystack".
bool contains_no_case(const char* haystack, const char* needle) {
  const size_t n = strlen(needle);
  for (const char* p = haystack; *p; ++p) {
    if (strnicmp_ascii(p, needle, n) == 0) return true;
  }
  return false;
}

// Must stay sorted by name without regard to case, because known_subsystem_number bisects it. The
// numbers need no order.
const KnownSubsystemRow known_subsystems[] = {
    {"BASTELD", 24},  {"COLLECTOR", 2},    {"CREDD", 8},   {"DEFRAG", 18},      {"GAHP", 25},
    {"GANGLIAD", 19}, {"GRIDMANAGER", 10}, {"HAD", 11},    {"JOB_ROUTER", 17},  {"KBDD", 9},
    {"MASTER", 1},    {"NEGOTIATOR", 3},   {"PANDAD", 20}, {"PLEXUM", 21},      {"REPLICATION", 12},
    {"ROOSTER", 15},  {"SCHEDD", 4},       {"SHADOW", 5},  {"SHARED_PORT", 16}, {"STARTD", 6},
    {"STARTER", 7},   {"SUBMIT", 23},      {"TOOL", 22},   {"TRANSFERD", 14},   {"TRANSFERER", 13},
    {"UNKNOWN", 0},
};
constexpr int known_subsystem_count = sizeof known_subsystems / sizeof known_subsystems[0];
constexpr int gahp_number = 25;

// Indexed by the numbers of the rows above, so the order is fixed: SCHEDD has number 4 and stands
// at index 4. Only 0 to 16 are present; known_subsystem_name answers NULL for higher numbers such
// as 17, JOB_ROUTER.
const char* const known_subsystem_names[] = {
    "UNKNOWN",     "MASTER",     "COLLECTOR", "NEGOTIATOR", "SCHEDD",      "SHADOW",
    "STARTD",      "STARTER",    "CREDD",     "KBDD",       "GRIDMANAGER", "HAD",
    "REPLICATION", "TRANSFERER", "TRANSFERD", "ROOSTER",    "SHARED_PORT",
};

}  // namespace

// The order of the rows matters, as the finders return the first match. DAEMON carries an empty
// match text that fits any non-empty name, so it must follow every specific kind. INVALID must
// come last, because validAt stops the searches there and a row after it would never be found.
SubsystemKindTable::SubsystemKindTable() {
  add(SUBSYSTEM_TYPE_MASTER, SUBSYSTEM_CLASS_DAEMON, "MASTER", nullptr);
  add(SUBSYSTEM_TYPE_COLLECTOR, SUBSYSTEM_CLASS_DAEMON, "COLLECTOR", nullptr);
  add(SUBSYSTEM_TYPE_NEGOTIATOR, SUBSYSTEM_CLASS_DAEMON, "NEGOTIATOR", nullptr);
  add(SUBSYSTEM_TYPE_SCHEDD, SUBSYSTEM_CLASS_DAEMON, "SCHEDD", nullptr);
  add(SUBSYSTEM_TYPE_SHADOW, SUBSYSTEM_CLASS_DAEMON, "SHADOW", nullptr);
  add(SUBSYSTEM_TYPE_STARTD, SUBSYSTEM_CLASS_DAEMON, "STARTD", nullptr);
  add(SUBSYSTEM_TYPE_STARTER, SUBSYSTEM_CLASS_DAEMON, "STARTER", nullptr);
  add(SUBSYSTEM_TYPE_GAHP, SUBSYSTEM_CLASS_CLIENT, "GAHP", nullptr);
  add(SUBSYSTEM_TYPE_PLEXUM, SUBSYSTEM_CLASS_CLIENT, "PLEXUM", nullptr);
  add(SUBSYSTEM_TYPE_SHARED_PORT, SUBSYSTEM_CLASS_DAEMON, "SHARED_PORT", nullptr);
  add(SUBSYSTEM_TYPE_TOOL, SUBSYSTEM_CLASS_CLIENT, "TOOL", nullptr);
  add(SUBSYSTEM_TYPE_SUBMIT, SUBSYSTEM_CLASS_CLIENT, "SUBMIT", nullptr);
  add(SUBSYSTEM_TYPE_JOB, SUBSYSTEM_CLASS_JOB, "JOB", nullptr);
  add(SUBSYSTEM_TYPE_DAEMON, SUBSYSTEM_CLASS_DAEMON, "DAEMON", "");
  add(SUBSYSTEM_TYPE_INVALID, SUBSYSTEM_CLASS_NONE, "INVALID", nullptr);
  if (!m_Invalid) EXCEPT("Assertion ERROR on (%s)", "m_Invalid != 0");
  if (!m_Invalid->match(SUBSYSTEM_TYPE_INVALID)) {
    EXCEPT("Assertion ERROR on (%s)", "m_Invalid->match(SUBSYSTEM_TYPE_INVALID)");
  }
}

SubsystemKindTable::~SubsystemKindTable() { clear(); }

// Afterwards the finders return NULL, as m_Invalid is gone too, and every SubsystemKind pointer
// handed out earlier is dangling.
void SubsystemKindTable::clear() {
  for (int i = 0; i < m_Size && m_Table[i]; ++i) {
    delete m_Table[i];
    m_Table[i] = nullptr;
  }
  m_Count = 0;
  m_Invalid = nullptr;
}

void SubsystemKindTable::add(int type, int klass, const char* name, const char* match_text) {
  auto* kind = new SubsystemKind{type, klass, name, match_text};
  m_Table[m_Count++] = kind;
  if (type == SUBSYSTEM_TYPE_INVALID) m_Invalid = kind;
  // Keeping one slot free after each store means the next call's store is still within the table.
  if (!(m_Count < m_Size)) EXCEPT("Assertion ERROR on (%s)", "m_Count < m_Size");
}

const SubsystemKind* SubsystemKindTable::at(int index) const {
  return (index < 0 || index >= m_Count) ? nullptr : m_Table[index];
}

const SubsystemKind* SubsystemKindTable::validAt(int index) const {
  const SubsystemKind* kind = at(index);
  return (kind && kind->type != SUBSYSTEM_TYPE_INVALID) ? kind : nullptr;
}

// An exact name wins over a partial one, so the substring pass runs only when the first pass
// fails. "SCHEDD_EAST" then yields SCHEDD, while "CREDD" contains no listed name and falls to
// DAEMON. An empty name yields the INVALID kind; name must not be NULL.
const SubsystemKind* SubsystemKindTable::findByName(const char* name) const {
  for (int i = 0; const SubsystemKind* k = validAt(i); ++i) {
    if (stricmp_ascii(k->name, name) == 0) return k;
  }
  if (*name) {
    for (int i = 0; const SubsystemKind* k = validAt(i); ++i) {
      if (contains_no_case(name, k->match_text ? k->match_text : k->name)) return k;
    }
  }
  return m_Invalid;
}

// An unknown number yields the INVALID kind rather than NULL, so applyKind can use the result
// directly.
const SubsystemKind* SubsystemKindTable::findByType(int type) const {
  for (int i = 0; const SubsystemKind* k = validAt(i); ++i) {
    if (k->match(type)) return k;
  }
  return m_Invalid;
}

// Several kinds share a class, and the first one added stands for it: MASTER for the daemon class,
// GAHP for the client class.
const SubsystemKind* SubsystemKindTable::findByClass(int klass) const {
  for (int i = 0; const SubsystemKind* k = validAt(i); ++i) {
    if (k->klass == klass) return k;
  }
  return m_Invalid;
}

SubsystemInfo::SubsystemInfo(const char* name, int type) {
  // The name is stored before the type is set, because setTypeByName falls back on m_Name when
  // name is NULL. That name is then "UNKNOWN", which ends up as the DAEMON kind.
  assignName(name);
  if (type == SUBSYSTEM_TYPE_BY_NAME) {
    setTypeByName(name);
  } else {
    setTypeByNumber(type, nullptr);
  }
}

SubsystemInfo::~SubsystemInfo() {
  free(m_Name);
  free(m_Alias);
  free(m_LocalName);
}

const char* SubsystemInfo::assignName(const char* text) {
  count_knob_table_change();  // lookups by subsystem answer anew
  // The old copy goes before the new one is made, so text must not point at the stored name. The
  // same holds for the local name and the alias below.
  free(m_Name);
  m_Name = strdup(text ? text : "UNKNOWN");
  // Tells a caller's own "UNKNOWN" from the one filled in for NULL.
  m_NameGiven = text != nullptr;
  return m_Name;
}

const char* SubsystemInfo::assignLocalName(const char* text) {
  count_knob_table_change();  // lookups by local name answer anew
  free(m_LocalName);
  m_LocalName = text ? strdup(text) : nullptr;
  return m_LocalName;
}

const char* SubsystemInfo::assignAlias(const char* text) {
  count_knob_table_change();
  free(m_Alias);
  m_Alias = text ? strdup(text) : nullptr;
  return m_Alias;
}

void SubsystemInfo::clearAlias() {
  free(m_Alias);
  m_Alias = nullptr;
}

int SubsystemInfo::setTypeByNumber(int type, const char* type_name) {
  return applyKind(m_KindTable.findByType(type), type_name);
}

int SubsystemInfo::setTypeByName(const char* name) {
  if (!name) name = m_Name;
  if (!name) return setTypeByNumber(SUBSYSTEM_TYPE_DAEMON, nullptr);
  // The name given is kept as the type name, even where only part of it matched: "SCHEDD_EAST" has
  // type SCHEDD but type name "SCHEDD_EAST".
  return applyKind(m_KindTable.findByName(name), name);
}

// Sets the type, class and kind fields in one place so that they agree. kind must not be NULL, and
// m_Kind goes on pointing into the kind table.
int SubsystemInfo::applyKind(const SubsystemKind* kind, const char* type_name) {
  m_Type = kind->type;
  m_Class = kind->klass;
  if (!(m_Class >= 0 && m_Class <= class_count)) {
    EXCEPT("Assertion ERROR on (%s)", "( m_Class >= 0 ) && ( m_Class <= _num )");
  }
  m_ClassName = class_names[m_Class];
  m_Kind = kind;
  m_TypeName = type_name ? type_name : kind->name;
  return m_Type;
}

const char* SubsystemInfo::describe() const {
  // One buffer serves all objects: the next call overwrites the text, and anything beyond 127
  // characters is cut off.
  static char buffer[128];
  snprintf(buffer, sizeof buffer, "SubsystemInfo: name=%s type=%s(%d) class=%s(%d)", m_Name,
           m_Kind ? m_Kind->name : "UNKNOWN", m_Type, m_ClassName, m_Class);
  return buffer;
}

void SubsystemInfo::printDescription() const { printf("%s\n", describe()); }

void SubsystemInfo::logDescription(unsigned int category) const {
  dprintf(category, "%s\n", describe());
}

SubsystemInfo* get_mySubSystem() {
  if (!the_subsystem) the_subsystem = new SubsystemInfo("TOOL", SUBSYSTEM_TYPE_TOOL);
  return the_subsystem;
}

// Unlike get_mySubSystem, creates nothing and returns NULL before the first use.
SubsystemInfo* peek_mySubSystem() { return the_subsystem; }

SubsystemInfo* replace_mySubSystem(const char* name, int type) {
  // Pointers obtained earlier, and strings owned by the old object, end here. name is read only
  // after this, so it must not come from that object.
  delete the_subsystem;
  the_subsystem = new SubsystemInfo(name, type);
  return the_subsystem;
}

const char* my_subsystem_name() { return get_mySubSystem()->configName(); }

int my_subsystem_type() { return get_mySubSystem()->getType(); }

bool KnownSubsystemRow::matches(const char* text) const {
  return text && stricmp_ascii(name, text) == 0;
}

int known_subsystem_number(const char* name) {
  if (!name) return 0;
  const KnownSubsystemRow* row =
      bisect_rows_by_name(known_subsystems, known_subsystem_count, name, stricmp_ascii);
  if (row) return row->number;
  // Only the first underscore is tried: "C_GAHP" gives 25, but "MY_C_GAHP" gives 0, the same
  // answer as for UNKNOWN or NULL.
  const char* underscore = strchr(name, '_');
  if (underscore && strnicmp_ascii(underscore, "_GAHP", 5) == 0) return gahp_number;
  return 0;
}

const char* known_subsystem_name(int number) {
  const int count = sizeof known_subsystem_names / sizeof known_subsystem_names[0];
  return (number < 0 || number >= count) ? nullptr : known_subsystem_names[number];
}

const KnownSubsystemRow* known_subsystem_rows(int* count) {
  if (count) *count = known_subsystem_count;
  return known_subsystems;
}

}  // namespace quarlo
