// The identity of the running program: its subsystem name, type, class and
// optional local name, held in one process-wide record created on first use
// as "TOOL". Declared here, below every room that asks; defined with the
// configuration (config/identity/), since a change of identity changes
// what every knob lookup answers.
#pragma once

namespace quarlo {

enum SubsystemType {
  SUBSYSTEM_TYPE_INVALID = 0,
  SUBSYSTEM_TYPE_MASTER = 2,
  SUBSYSTEM_TYPE_COLLECTOR = 3,
  SUBSYSTEM_TYPE_NEGOTIATOR = 4,
  SUBSYSTEM_TYPE_SCHEDD = 5,
  SUBSYSTEM_TYPE_SHADOW = 6,
  SUBSYSTEM_TYPE_STARTD = 7,
  SUBSYSTEM_TYPE_STARTER = 8,
  SUBSYSTEM_TYPE_GAHP = 9,
  SUBSYSTEM_TYPE_PLEXUM = 10,
  SUBSYSTEM_TYPE_SHARED_PORT = 11,
  SUBSYSTEM_TYPE_DAEMON = 12,
  SUBSYSTEM_TYPE_TOOL = 13,
  SUBSYSTEM_TYPE_SUBMIT = 14,
  SUBSYSTEM_TYPE_JOB = 15,
  SUBSYSTEM_TYPE_BY_NAME = 16,
};

enum SubsystemClass {
  SUBSYSTEM_CLASS_NONE = 0,
  SUBSYSTEM_CLASS_DAEMON = 1,
  SUBSYSTEM_CLASS_CLIENT = 2,
  SUBSYSTEM_CLASS_JOB = 3,
};

struct SubsystemKind {
  int type;
  int klass;
  const char* name;
  const char* match_text;  // null: match by name
  bool match(int t) const { return type == t; }
};

class SubsystemKindTable {
 public:
  SubsystemKindTable();
  ~SubsystemKindTable();
  SubsystemKindTable(const SubsystemKindTable&) = delete;
  SubsystemKindTable& operator=(const SubsystemKindTable&) = delete;

  void add(int type, int klass, const char* name, const char* match_text);
  const SubsystemKind* at(int index) const;
  const SubsystemKind* validAt(int index) const;
  const SubsystemKind* findByName(const char* name) const;
  const SubsystemKind* findByType(int type) const;
  const SubsystemKind* findByClass(int klass) const;

 private:
  void clear();
  int m_Size = 32;
  int m_Count = 0;
  const SubsystemKind* m_Invalid = nullptr;
  SubsystemKind* m_Table[32] = {};
};

class SubsystemInfo {
 public:
  SubsystemInfo(const char* name, int type);
  ~SubsystemInfo();
  SubsystemInfo(const SubsystemInfo&) = delete;
  SubsystemInfo& operator=(const SubsystemInfo&) = delete;

  const char* getName() const { return m_Name; }
  // The alias when one is set, else the name.
  const char* configName() const { return m_Alias ? m_Alias : m_Name; }
  const char* getAlias() const { return m_Alias; }
  bool nameGiven() const { return m_NameGiven; }
  int getType() const { return m_Type; }
  const char* getTypeName() const { return m_TypeName; }
  int getClass() const { return m_Class; }
  const char* getClassName() const { return m_ClassName; }
  const SubsystemKind* getKind() const { return m_Kind; }
  const char* getLocalName() const { return m_LocalName; }
  const char* localNameOr(const char* fallback) const {
    return m_LocalName ? m_LocalName : fallback;
  }

  const char* assignLocalName(const char* text);
  const char* assignAlias(const char* text);
  void clearAlias();
  const char* assignName(const char* text);
  int setTypeByNumber(int type, const char* type_name);
  int setTypeByName(const char* name);
  int applyKind(const SubsystemKind* kind, const char* type_name);

  const char* describe() const;
  void printDescription() const;
  void logDescription(unsigned int category) const;

 private:
  char* m_Name = nullptr;
  char* m_Alias = nullptr;
  bool m_NameGiven = false;
  int m_Type = SUBSYSTEM_TYPE_INVALID;
  const char* m_TypeName = nullptr;
  int m_Class = SUBSYSTEM_CLASS_NONE;
  const SubsystemKind* m_Kind = nullptr;
  SubsystemKindTable m_KindTable;
  const char* m_ClassName = nullptr;
  char* m_LocalName = nullptr;
};

// The process-wide identity, created as ("TOOL", SUBSYSTEM_TYPE_TOOL) when
// none is installed.
SubsystemInfo* get_mySubSystem();
SubsystemInfo* peek_mySubSystem();
// Replaces the process-wide identity; pointers into the old one die.
SubsystemInfo* replace_mySubSystem(const char* name, int type);
// The configuration name of the running program (alias, else name).
const char* my_subsystem_name();
int my_subsystem_type();

// A second numbering of the known subsystems, independent of the type
// numbers above (MASTER 1, COLLECTOR 2, ..., GAHP 25; UNKNOWN 0).
struct KnownSubsystemRow {
  const char* name;
  int number;
  // Whether text names this row, ignoring ASCII case.
  bool matches(const char* text) const;
};

// The number of a subsystem name: its row's number, else 25 (GAHP) when the
// text from the name's first underscore begins with "_GAHP", else 0.
int known_subsystem_number(const char* name);
// The name of numbers 0 to 16; NULL for any other number.
const char* known_subsystem_name(int number);
// The 26 rows, sorted by ASCII case-blind order of their names.
const KnownSubsystemRow* known_subsystem_rows(int* count);

}  // namespace quarlo
